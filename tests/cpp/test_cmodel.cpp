/*
 * Tests a coder for bands of 16-bit coefficients. Its stream is a band-count byte, one
 * magnitude-width byte per band, then rANS bytes. Those bytes code binary decisions against a
 * probability table whose slots band_model_layout assigns. Band lengths are not stored and must be
 * given to the decoder. The encoder is checked against exact bytes and, through craft, against the
 * decision sequence it should code; the decoder is checked for the order of its errors, for cut
 * and extended streams, and by random round trips.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <span>
#include <vector>

#include "cmodel.hpp"
#include "rans.hpp"

using namespace quorvanet;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Band = std::vector<std::int16_t>;
using Bands = std::vector<Band>;

// One coded binary decision: the table slot whose probability it uses, and the bit.
struct Decision {
    std::size_t slot;
    std::uint32_t bit;
};

Bytes encode(const Bands& bands) {
    std::vector<std::span<const std::int16_t>> views(bands.begin(), bands.end());
    return cmodel_encode(views);
}

// The decoder needs every band's length from the caller, since the stream does not record them.
std::vector<std::uint64_t> lengths_of(const Bands& bands) {
    std::vector<std::uint64_t> lengths;
    for (const Band& b : bands) lengths.push_back(b.size());
    return lengths;
}

std::expected<Bands, CmodelError> decode(const Bytes& stream, const std::vector<std::uint64_t>& lengths) {
    return cmodel_decode(stream, lengths);
}

// A stream with the given width bytes whose rANS part codes exactly the
// given decisions against a table laid out for those widths.
Bytes craft(const std::vector<std::uint32_t>& widths, const std::vector<Decision>& decisions) {
    // At least one slot, so a layout of no bands still gets a table.
    BitProbabilities table(std::max<std::uint64_t>(band_model_layout(widths).total_slots, 1));
    RansEncoder encoder(0);
    // Decisions go through one table in the given order, so the result equals the codec's bytes
    // only if every slot and bit match in sequence.
    for (const Decision& d : decisions) encoder.encode_bit(table, d.slot, d.bit);
    const Bytes rans = std::move(encoder).finish(0);
    // Band count, then one width byte per band, then the rANS bytes, the layout the exact-stream
    // cases confirm.
    Bytes out{static_cast<std::uint8_t>(widths.size())};
    for (std::uint32_t w : widths) out.push_back(static_cast<std::uint8_t>(w));
    out.insert(out.end(), rans.begin(), rans.end());
    return out;
}

}  // namespace

TEST(Cmodel, ErrorTexts) {
    EXPECT_EQ(cmodel_error_text(CmodelError::Truncated), "Stream truncated");
    EXPECT_EQ(cmodel_error_text(CmodelError::InconsistentLength), "Inconsistent length in coefficient stream");
    // The numeric values of the errors are fixed, as well as their texts.
    EXPECT_EQ(static_cast<int>(CmodelError::Truncated), 0);
    EXPECT_EQ(static_cast<int>(CmodelError::InconsistentLength), 1);
}

TEST(Cmodel, WidthsAndLayout) {
    const Bands bands{{}, {0, 0, 0}, {1, -1}, {4}, {-4}, {3, 0}, {32767}, {-32768}, {-32767, 12}, {2}};
    std::vector<std::span<const std::int16_t>> views(bands.begin(), bands.end());
    // A band's width is the bit length of its largest magnitude, at least 1: {4} gives 3, {3, 0}
    // gives 2, -32768 (magnitude 32768) gives 16, and an empty or all-zero band gives 1.
    EXPECT_EQ(band_magnitude_widths(views), (std::vector<std::uint32_t>{1, 1, 1, 3, 3, 2, 15, 16, 15, 2}));

    const BandModelLayout layout = band_model_layout(std::vector<std::uint32_t>{1, 2, 16, 0});
    // Each band takes 3 + 2^width slots: widths 1, 2, 16 and 0 take 5, 7, 65539 and 4, so bands
    // start at the running sums 0, 5, 12 and 65551, and the total is 65555.
    EXPECT_EQ(layout.first_slots, (std::vector<std::uint64_t>{0, 5, 12, 65551}));
    EXPECT_EQ(layout.widths, (std::vector<std::uint32_t>{1, 2, 16, 0}));
    EXPECT_EQ(layout.total_slots, 65555u);
    EXPECT_EQ(band_model_layout({}).total_slots, 0u);
}

namespace {

struct ExactStream {
    const char* name;
    Bands bands;
    Bytes stream;
};

std::ostream& operator<<(std::ostream& os, const ExactStream& c) { return os << c.name; }

std::vector<ExactStream> exact_streams() {
    return {
        {"ZeroThenThreeCoefficients", {{0}, {3, -1, 0}}, {0x02, 0x01, 0x02, 0x80, 0x54, 0xd7, 0x04}},
        {"TwoEmptyBands", {{}, {}}, {0x02, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00}},
        {"NoBands", {}, {0x00, 0x00, 0x00, 0x01, 0x00}},
        {"MostNegative", {{-32768}}, {0x01, 0x10, 0xff, 0x1b, 0x04, 0x00, 0x00, 0xf8}},
        {"Four", {{4}}, {0x01, 0x03, 0x00, 0xc8, 0x20, 0x00}},
    };
}

}  // namespace

class ExactStreams : public ::testing::TestWithParam<ExactStream> {};

TEST_P(ExactStreams, EncodeAndDecode) {
    const ExactStream& c = GetParam();
    // The encoder must produce these bytes exactly, and decoding them with the bands' lengths must
    // give the bands back.
    EXPECT_EQ(encode(c.bands), c.stream);
    auto decoded = decode(c.stream, lengths_of(c.bands));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.bands);
}

INSTANTIATE_TEST_SUITE_P(Cmodel, ExactStreams, ::testing::ValuesIn(exact_streams()),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct DecisionCase {
    const char* name;
    Bands bands;
    std::vector<Decision> decisions;
};

std::ostream& operator<<(std::ostream& os, const DecisionCase& c) { return os << c.name; }

std::vector<DecisionCase> decision_cases() {
    // With f the band's first slot: f + 0 is the zero flag at the band start or after a zero, f +
    // 1 the flag after a non-zero, f + 2 the sign, and f + 3 + h tree node h. In the first case
    // band 1 has width 2 and f = 5. The value 3 codes flag 1 at 5 and sign 0 at 7, then m = 2 as
    // bit 1 at node 1 (slot 9) and bit 0 at node 3 (slot 11); the -1 after it uses flag slot 6.
    return {
        {"ZeroThenThreeCoefficients",
         {{0}, {3, -1, 0}},
         {{0, 0}, {5, 1}, {7, 0}, {9, 1}, {11, 0}, {6, 1}, {7, 1}, {9, 0}, {10, 0}, {6, 0}}},
        {"AllZeroBand", {{0, 0, 0, 0, 0}}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
        // Band 0 ends non-zero; band 1 (first slot 11) still starts at f + 0.
        {"ContextsResetAtEveryBand",
         {{5}, {3}},
         {{0, 1}, {2, 0}, {4, 1}, {6, 0}, {9, 0}, {11, 1}, {13, 0}, {15, 1}, {17, 0}}},
        {"MixedUnitMagnitudes",
         {{0, 1, 1, 0, 0, -1}},
         {{0, 0}, {0, 1}, {2, 0}, {4, 0}, {1, 1}, {2, 0}, {4, 0}, {1, 0}, {0, 0}, {0, 1}, {2, 1}, {4, 0}}},
    };
}

}  // namespace

// The slot sequence behind a stream: contexts reset at every band, an
// all-zero band costs one decision per coefficient at its first slot, and
// the tree walks m = |v| - 1 most significant bit first.
class EncoderDecisions : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(EncoderDecisions, CodesTheseDecisions) {
    const DecisionCase& c = GetParam();
    std::vector<std::span<const std::int16_t>> views(c.bands.begin(), c.bands.end());
    const Bytes expected = craft(band_magnitude_widths(views), c.decisions);
    EXPECT_EQ(encode(c.bands), expected);
    auto decoded = decode(expected, lengths_of(c.bands));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.bands);
}

INSTANTIATE_TEST_SUITE_P(Cmodel, EncoderDecisions, ::testing::ValuesIn(decision_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct DecoderCheck {
    const char* name;
    Bytes stream;
    std::vector<std::uint64_t> lengths;
    CmodelError expected;
};

std::ostream& operator<<(std::ostream& os, const DecoderCheck& c) { return os << c.name; }

std::vector<DecoderCheck> decoder_checks() {
    using enum CmodelError;
    // The exact stream of two empty bands, reused with lengths it does not match.
    const Bytes two_empty{0x02, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00};
    return {
        {"Empty", {}, {}, Truncated},
        {"EmptyWithBands", {}, {0, 0}, Truncated},
        {"CountBelow", two_empty, {0}, InconsistentLength},
        {"CountAbove", two_empty, {0, 0, 0}, InconsistentLength},
        {"CountBeforeLength", {0x05}, {0}, InconsistentLength},
        {"256BandsNeverMatch", Bytes{0x00, 0x00, 0x01, 0x00}, std::vector<std::uint64_t>(256, 0), InconsistentLength},
        {"NoWidth", {0x02}, {0, 0}, Truncated},
        {"WidthsIncomplete", {0x02, 0x01}, {0, 0}, Truncated},
        {"IncompleteBeforeTooWide", {0x02, 0x11}, {0, 0}, Truncated},
        {"NothingAfterWidths", {0x02, 0x01, 0x01}, {0, 0}, Truncated},
        {"Width17ShortState", {0x01, 0x11}, {0}, InconsistentLength},
        {"Width17Second", {0x02, 0x01, 0x11, 0x00, 0x00, 0x01, 0x00}, {0, 0}, InconsistentLength},
        {"Width255", {0x01, 0xff, 0x00, 0x00, 0x01, 0x00}, {0}, InconsistentLength},
        {"ThreeStateBytes", {0x01, 0x01, 0x00, 0x00, 0x01}, {0}, Truncated},
        {"State0NeedsAWord", {0x01, 0x01, 0x00, 0x00, 0x00, 0x00}, {1}, Truncated},
        {"LengthsNoStreamCanFill", two_empty, {0, std::numeric_limits<std::uint64_t>::max()}, Truncated},
    };
}

}  // namespace

class DecoderChecks : public ::testing::TestWithParam<DecoderCheck> {};

// Several cases fail more than one check, and the expected error is the first one the decoder
// reaches. A band count that differs from the lengths is caught before a short stream. A width of
// 17 is reported as InconsistentLength before missing state bytes, but missing width bytes are
// reported as Truncated before a width of 17.
TEST_P(DecoderChecks, RunInOrder) {
    const DecoderCheck& c = GetParam();
    auto decoded = decode(c.stream, c.lengths);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cmodel, DecoderChecks, ::testing::ValuesIn(decoder_checks()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Cmodel, WidthSixteenWithNoStateWordIsAccepted) {
    // Width 16 is accepted where 17 is refused, here with a zero-length band and four rANS bytes.
    auto decoded = decode(Bytes{0x01, 0x10, 0x00, 0x00, 0x01, 0x00}, {0});
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, Bands{{}});
}

TEST(Cmodel, WidthZeroDecodesUnitMagnitudes) {
    // Width 0: four slots, and a non-zero coefficient has no tree decision.
    const Bytes stream = craft({0}, {{0, 1}, {2, 0}, {1, 1}, {2, 1}, {1, 0}, {0, 1}, {2, 0}});
    auto decoded = decode(stream, {4});
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, (Bands{{1, -1, 0, 1}}));
}

TEST(Cmodel, LargeTreeValuesKeepTheirLow16Bits) {
    // Width 16: the zero flag, the sign, then sixteen tree bits of m.
    auto single = [](std::uint32_t negative, std::uint32_t m) {
        std::vector<Decision> decisions{{0, 1}, {2, negative}};
        std::size_t h = 1;
        // Node h starts at 1 and its child is 2h + b, so sixteen bits of m visit slots 3 + h from
        // 4 up to at most 3 + 65535, most significant bit first.
        for (int k = 15; k >= 0; --k) {
            const std::uint32_t b = (m >> k) & 1;
            decisions.push_back({3 + h, b});
            h = 2 * h + b;
        }
        return craft({16}, decisions);
    };
    struct Case {
        std::uint32_t negative;
        std::uint32_t m;
        std::int16_t value;
    };
    // The decoded value is the sign applied to m + 1, kept to its low 16 bits. m = 32767 gives
    // 32768, read as -32768; m = 65535 gives 65536, read as 0; m = 40000 gives 40001, read as
    // -25535.
    for (const Case& c : {Case{0, 32766, 32767}, Case{0, 32767, -32768}, Case{0, 65535, 0}, Case{0, 40000, -25535},
                          Case{1, 32767, -32768}, Case{1, 65535, 0}, Case{1, 0, -1}}) {
        EXPECT_EQ(decode(single(c.negative, c.m), {1}), Bands{{c.value}}) << c.negative << " " << c.m;
    }
}

TEST(Cmodel, CutStreamsTruncateAndAppendedBytesChangeNothing) {
    std::mt19937 rng(11);
    Bands bands{{0, 0, 7, -3, 0, 1}, {}, {-32768, 32767, 0, 0, 0, 2}, Band(300, 0), {1, -1, 1, -1}};
    // About one coefficient in seven of the 300-long band gets a value from -30 to 30.
    for (std::int16_t& v : bands[3]) v = rng() % 7 == 0 ? static_cast<std::int16_t>(rng() % 61 - 30) : 0;
    const Bytes stream = encode(bands);
    const auto lengths = lengths_of(bands);

    // Every proper prefix, the empty one included, must fail as Truncated and not decode to
    // something shorter.
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
        auto decoded = decode(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)), lengths);
        ASSERT_FALSE(decoded.has_value()) << cut;
        EXPECT_EQ(decoded.error(), CmodelError::Truncated) << cut;
    }

    for (const Bytes& tail : {Bytes{0x00}, Bytes{0xff, 0xff, 0xff}, Bytes{0x12, 0x34, 0x56, 0x78, 0x9a}}) {
        Bytes longer = stream;
        longer.insert(longer.end(), tail.begin(), tail.end());
        auto decoded = decode(longer, lengths);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, bands);
    }
}

TEST(Cmodel, RandomBandsRoundTrip) {
    std::mt19937_64 rng(0xc0de);
    auto draw = [&](std::size_t length, double density, int max_bits) {
        Band band(length, 0);
        std::bernoulli_distribution nonzero(density);
        for (std::int16_t& v : band) {
            if (!nonzero(rng)) continue;
            // A magnitude of 1 to max_bits bits. At 16 bits the raw value is cast without a sign
            // choice, so it may wrap to a negative.
            const int bits = 1 + static_cast<int>(rng() % static_cast<std::uint64_t>(max_bits));
            const auto raw = static_cast<std::uint16_t>(rng() & ((1u << bits) - 1));
            v = static_cast<std::int16_t>(bits == 16 ? raw : (rng() & 1 ? -raw : raw));
        }
        return band;
    };
    const std::size_t lengths[] = {0, 1, 2, 17, 1000, 40000};
    const double densities[] = {0.0, 0.02, 0.3, 1.0};
    for (int trial = 0; trial < 60; ++trial) {
        Bands bands(1 + rng() % 9);
        for (Band& b : bands) {
            b = draw(lengths[rng() % std::size(lengths)], densities[rng() % std::size(densities)],
                     1 + static_cast<int>(rng() % 16));
        }
        // Every tenth trial ends with -32768, forcing a width of 16.
        if (trial % 10 == 0) bands.back().push_back(-32768);
        const Bytes stream = encode(bands);
        // At least the count byte, one width byte per band and four rANS bytes.
        ASSERT_GE(stream.size(), 1 + bands.size() + 4);
        EXPECT_EQ(stream[0], bands.size());
        auto decoded = decode(stream, lengths_of(bands));
        ASSERT_TRUE(decoded.has_value()) << trial;
        ASSERT_EQ(*decoded, bands) << trial;
    }
}

TEST(Cmodel, LongZeroRunsFromFewWords) {
    // Saturated zero flags cost about 0.005 bits each: the cheapest stream
    // there is. Its decode must not be refused for claiming too much.
    const Bands bands{Band(3'000'000, 0), Band(5, 0)};
    const Bytes stream = encode(bands);
    auto decoded = decode(stream, lengths_of(bands));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bands);

    // One coefficient more than was coded in the last band must be refused as Truncated.
    auto longer = decode(stream, {3'000'000, 6});
    ASSERT_FALSE(longer.has_value());
    EXPECT_EQ(longer.error(), CmodelError::Truncated);
}

TEST(Cmodel, ArbitraryStreamsDecodeOrFailCleanly) {
    // Any widths 0..16 (the last band included, where a read past the band
    // would leave the table) and any rANS bytes: a result of the asked
    // lengths or Truncated, never a read outside the stream or the table.
    std::mt19937 rng(99);
    for (int trial = 0; trial < 3000; ++trial) {
        const std::size_t band_count = 1 + rng() % 4;
        Bytes stream{static_cast<std::uint8_t>(band_count)};
        std::vector<std::uint64_t> lengths;
        for (std::size_t i = 0; i < band_count; ++i) {
            // Widths 0 to 16 and lengths under 50, followed by up to 39 random rANS bytes.
            stream.push_back(static_cast<std::uint8_t>(rng() % 17));
            lengths.push_back(rng() % 50);
        }
        const std::size_t rans_length = rng() % 40;
        for (std::size_t i = 0; i < rans_length; ++i) stream.push_back(static_cast<std::uint8_t>(rng()));
        auto decoded = decode(stream, lengths);
        // Success must give exactly the asked lengths. Any failure must be Truncated, since these
        // streams have the right band count and no width above 16.
        if (decoded.has_value()) {
            ASSERT_EQ(decoded->size(), band_count);
            for (std::size_t i = 0; i < band_count; ++i) EXPECT_EQ((*decoded)[i].size(), lengths[i]);
        } else {
            EXPECT_EQ(decoded.error(), CmodelError::Truncated);
        }
    }
}
