/*
 * Tests the arans byte coder through its public functions: fixed streams that must encode and
 * decode byte for byte, hand-made streams that probe each decoder check, prefix decoding, the
 * LEB128 reader, the plane helpers, the header fields the encoder picks, and round trips of random
 * and coefficient-like data. As the cases show it, a coded stream is a flags byte whose bit 0
 * marks an odd length, a context-bit byte, the plane length and the plane-0 length as LEB128, the
 * two coded planes, then the odd trailing byte. Each table is a vector of named cases that a
 * parameterized suite runs, using each case name as its test name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "arans.hpp"

using namespace quorvanet;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Six zero bytes, coded: flags, k, plane length 3, plane-0 length 6, then
// the same six bytes for each plane of three zeros.
const Bytes ZERO_PLANE = {0xF4, 0x07, 0x3C, 0x00, 0x70, 0xA0};
// The 16-byte stream that most hand-made cases alter: the header takes bytes 0..3, plane 0 bytes
// 4..9 and plane 1 bytes 10..15, which the cut cases below shorten.
const Bytes SIX_ZEROS_STREAM = cat(cat({0x00, 0x03, 0x03, 0x06}, ZERO_PLANE), ZERO_PLANE);
const Bytes SIX_ZEROS(6, 0);

Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
}

Bytes first(const Bytes& b, std::size_t count) { return Bytes(b.begin(), b.begin() + count); }

// Bytes 0, 1, 2, ... (wrapping at 256), used for the ramp inputs.
Bytes iota(std::size_t count) {
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

}  // namespace

namespace {

// An input and the exact stream arans_encode must return for it, which arans_decode must turn back
// into the input.
struct KnownStream {
    const char* name;
    Bytes input;
    Bytes stream;
};

std::ostream& operator<<(std::ostream& os, const KnownStream& c) { return os << c.name; }

// Inputs of zero, three and five bytes come out unchanged, while six bytes already take the coded
// form; ramp_7 is ramp_6's stream with flags 01 and the seventh input byte 06 appended as the
// trailing byte.
std::vector<KnownStream> known_streams() {
    return {
        {"empty", {}, {}},
        {"stored_abc", {'a', 'b', 'c'}, {'a', 'b', 'c'}},
        {"stored_five", {0xFF, 0x00, 0x80, 0x01, 0x7F}, {0xFF, 0x00, 0x80, 0x01, 0x7F}},
        {"six_zeros", SIX_ZEROS, SIX_ZEROS_STREAM},
        {"ramp_6",
         iota(6),
         {0x00, 0x03, 0x03, 0x06, 0x04, 0x04, 0x78, 0x00, 0x50, 0xE7, 0x36, 0x07, 0x78, 0x00, 0x88, 0x8F}},
        {"ramp_7",
         iota(7),
         {0x01, 0x03, 0x03, 0x06, 0x04, 0x04, 0x78, 0x00, 0x50, 0xE7, 0x36, 0x07, 0x78, 0x00, 0x88, 0x8F, 0x06}},
    };
}

}  // namespace

class KnownStreams : public ::testing::TestWithParam<KnownStream> {};

// Checks both directions, so any change to the stream format fails here even if encoder and
// decoder still agree with each other.
TEST_P(KnownStreams, EncodeAndDecode) {
    const KnownStream& c = GetParam();
    EXPECT_EQ(arans_encode(c.input), c.stream);
    const auto decoded = arans_decode(c.stream);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.input);
}

INSTANTIATE_TEST_SUITE_P(Arans, KnownStreams, ::testing::ValuesIn(known_streams()),
                         [](const auto& info) { return std::string(info.param.name); });

// The decode tests print these texts when a decode fails unexpectedly.
TEST(Arans, ErrorTexts) {
    EXPECT_EQ(arans_error_text(AransError::Truncated), "Stream truncated");
    EXPECT_EQ(arans_error_text(AransError::InconsistentOrOversizedLength),
              "Inconsistent or oversized length in stream");
}

namespace {

// A stream and either the exact bytes it must decode to or the error kind it must fail with.
struct DecodeCase {
    const char* name;
    Bytes stream;
    std::variant<Bytes, AransError> expected;
};

std::ostream& operator<<(std::ostream& os, const DecodeCase& c) { return os << c.name; }

// The plane-length cases follow the LEB128 rules tested below. plane_length_2p28_plus_1 reads 81
// 80 80 80 01 as 1 + 2^28 and fails before len0 is read, while 80 80 80 80 01, exactly 2^28,
// passes that check and only then runs out of data. stored_any_five shows that a five-byte stream
// decodes to itself even with 9 as its second byte, which in a longer stream is a context-bit
// fault.
std::vector<DecodeCase> decode_cases() {
    constexpr auto T = AransError::Truncated;
    constexpr auto L = AransError::InconsistentOrOversizedLength;
    // Twelve bytes of plane data follow each hand-made header, so len0 of 0x0C leaves plane 1
    // empty and 0x0D overruns the stream.
    const Bytes planes = cat(ZERO_PLANE, ZERO_PLANE);
    return {
        {"stored_any_five", {0x00, 0x09, 0xFF, 0xFF, 0xFF}, Bytes{0x00, 0x09, 0xFF, 0xFF, 0xFF}},
        // Context bits: 0..8 decode (all contexts of zeros coincide), 9 does not.
        {"k0", with_byte(SIX_ZEROS_STREAM, 1, 0), SIX_ZEROS},
        {"k8", with_byte(SIX_ZEROS_STREAM, 1, 8), SIX_ZEROS},
        {"k9", with_byte(SIX_ZEROS_STREAM, 1, 9), L},
        {"k9_before_leb_truncation", {0x00, 0x09, 0x83, 0x80, 0x80, 0x80}, L},
        {"k9_with_empty_planes", {0x00, 0x09, 0x00, 0x00, 0x55, 0x66}, L},
        // Plane-length field.
        {"plane_length_truncated", {0x00, 0x03, 0x83, 0x80, 0x80, 0x80}, T},
        {"plane_length_long_form",
         cat({0x00, 0x03, 0x83, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 0x06}, planes), SIX_ZEROS},
        {"plane_length_tenth_byte_bit7",
         cat({0x00, 0x03, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x06}, planes), L},
        {"plane_length_bit63",
         cat({0x00, 0x03, 0x83, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x06}, planes), L},
        {"plane_length_2p28_plus_1", cat({0x00, 0x03, 0x81, 0x80, 0x80, 0x80, 0x01, 0x06}, planes), L},
        {"plane_length_2p28_plus_1_before_len0", {0x00, 0x03, 0x81, 0x80, 0x80, 0x80, 0x01}, L},
        {"plane_length_2p28_runs_dry", cat({0x00, 0x03, 0x80, 0x80, 0x80, 0x80, 0x01, 0x06}, planes), T},
        // Plane-0 length field.
        {"len0_truncated", {0x00, 0x03, 0x03, 0x86, 0x80, 0x80}, T},
        {"len0_overflows_offset",
         cat({0x00, 0x03, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, planes), L},
        {"len0_beyond_stream", cat({0x00, 0x03, 0x03, 0x0D}, planes), T},
        {"len0_reaches_into_trailing_byte", cat({0x01, 0x03, 0x03, 0x0C}, planes), T},
        {"len0_takes_all_of_plane1", cat({0x00, 0x03, 0x03, 0x0C}, planes), T},
        {"len0_beyond_empty_planes", {0x00, 0x03, 0x00, 0x09, 0x55, 0x66}, T},
        // Cut short: plane 1 runs dry, or holds fewer than 4 bytes.
        {"cut_15", first(SIX_ZEROS_STREAM, 15), T},
        {"cut_12", first(SIX_ZEROS_STREAM, 12), T},
        {"cut_10", first(SIX_ZEROS_STREAM, 10), T},
        {"plane0_runs_dry", cat(cat({0x00, 0x03, 0x03, 0x05}, first(ZERO_PLANE, 5)), ZERO_PLANE), T},
        // Ignored: appended bytes, flag bits 1 to 7, data of empty planes.
        {"appended", cat(SIX_ZEROS_STREAM, {0x11, 0x22, 0x33}), SIX_ZEROS},
        {"flags_03_trailing_77", cat(with_byte(SIX_ZEROS_STREAM, 0, 0x03), {0x77}), Bytes{0, 0, 0, 0, 0, 0, 0x77}},
        {"flags_FE_even", with_byte(SIX_ZEROS_STREAM, 0, 0xFE), SIX_ZEROS},
        {"empty_planes_odd", {0x01, 0x03, 0x00, 0x00, 0x55, 0x66, 0x77}, Bytes{0x77}},
        {"empty_planes_even", {0x00, 0x03, 0x00, 0x02, 0x55, 0x66, 0x77}, Bytes{}},
    };
}

}  // namespace

// Hand-made streams: each decoder check in turn, and what it must not reject.
class DecodeCases : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeCases, DecodeOrFailAsExpected) {
    const DecodeCase& c = GetParam();
    const auto got = arans_decode(c.stream);
    // A case expecting bytes must decode, printing the error text if it does not; a case expecting
    // an error must fail with exactly that kind.
    if (const Bytes* want = std::get_if<Bytes>(&c.expected)) {
        ASSERT_TRUE(got.has_value()) << arans_error_text(got.error());
        EXPECT_EQ(*got, *want);
    } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), std::get<AransError>(c.expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Arans, DecodeCases, ::testing::ValuesIn(decode_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Keeping only a prefix changes neither the outcome nor the checks: the same
// failure, or the first `keep` bytes of the same output and its full length.
class DecodePrefixCases : public ::testing::TestWithParam<DecodeCase> {};

// Decodes `stream` with several keep limits and checks each against the whole decode: `produced`
// is the full output length, `bytes` only its first min(keep, size) bytes. For six zeros and keep
// 3, produced is 6 and bytes is three zeros.
void expect_prefix_of(std::span<const std::uint8_t> stream, const std::variant<Bytes, AransError>& whole) {
    // The small limits fall inside and just past the six- and seven-byte outputs, 1001 and 40001
    // lie at or just past the longer coded inputs, and ~0 keeps everything.
    for (std::uint64_t keep : {0ull, 1ull, 2ull, 3ull, 5ull, 6ull, 7ull, 1001ull, 40001ull, ~0ull}) {
        SCOPED_TRACE("keep=" + std::to_string(keep));
        const auto got = arans_decode_prefix(stream, keep);
        if (const Bytes* want = std::get_if<Bytes>(&whole)) {
            ASSERT_TRUE(got.has_value()) << arans_error_text(got.error());
            EXPECT_EQ(got->produced, want->size());
            EXPECT_EQ(got->bytes, Bytes(want->begin(), want->begin() + std::min<std::uint64_t>(keep, want->size())));
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), std::get<AransError>(whole));
        }
    }
}

TEST_P(DecodePrefixCases, SameOutcomeAsTheWholeOutput) { expect_prefix_of(GetParam().stream, GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Arans, DecodePrefixCases, ::testing::ValuesIn(decode_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Arans, DecodePrefixOfCodedStreams) {
    // Narrow and wide contexts, odd and even lengths; then each stream cut
    // short inside plane 1, which must fail whatever is kept.
    std::mt19937 rng(7);
    // The fixed seed makes the inputs repeatable, and values 0..6 keep them skewed. 16383 and
    // 40000 fall either side of the 16384-byte context switch shown in HeaderFields, and odd n
    // adds a trailing byte.
    for (std::size_t n : {6u, 7u, 1000u, 16383u, 40000u, 40001u}) {
        SCOPED_TRACE("n=" + std::to_string(n));
        Bytes input(n);
        for (auto& b : input) b = static_cast<std::uint8_t>(rng() % 7);
        const Bytes stream = arans_encode(input);
        expect_prefix_of(stream, input);
        // Drops the trailing byte for odd n plus three bytes more, so the cut always lands inside
        // plane 1: for n = 7, four bytes go.
        expect_prefix_of(std::span(stream).first(stream.size() - 3 - n % 2), AransError::Truncated);
    }
}

namespace {

// One read_leb128 call: the data, the position to start at, the value or error expected, and where
// the position must end on success.
struct Leb128Case {
    const char* name;
    Bytes data;
    std::uint64_t start;
    std::variant<std::uint64_t, AransError> expected;
    std::uint64_t end;  // position afterwards
};

std::ostream& operator<<(std::ostream& os, const Leb128Case& c) { return os << c.name; }

// ten_bytes_max: nine 0xFF bytes fill bits 0..62 and the tenth byte's bit 0 sets bit 63, giving
// UINT64_MAX after ten bytes. at_offset starts at position 1 on 80 01, reads 0 + 1 * 128 = 128 and
// stops at 3.
std::vector<Leb128Case> leb128_cases() {
    return {
        {"one_byte", {0x7F}, 0, std::uint64_t{127}, 1},
        {"long_form", {0x83, 0x00}, 0, std::uint64_t{3}, 2},
        {"at_offset", {0xAA, 0x80, 0x01, 0xBB}, 1, std::uint64_t{128}, 3},
        {"ten_bytes_max", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0, UINT64_MAX, 10},
        {"tenth_bits_1_to_6_ignored",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7E},
         0,
         std::uint64_t{0},
         10},
        {"tenth_byte_bit7",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
         0,
         AransError::InconsistentOrOversizedLength,
         10},
        {"empty", {}, 0, AransError::Truncated, 0},
        {"cut_in_ninth", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 0, AransError::Truncated, 8},
        {"cut_before_tenth", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 0, AransError::Truncated, 9},
        {"start_past_end", {0x01}, 5, AransError::Truncated, 5},
    };
}

}  // namespace

class ReadLeb128 : public ::testing::TestWithParam<Leb128Case> {};

// The reader takes the position by reference and must leave it just past the last byte read; it is
// compared only when a value is expected.
TEST_P(ReadLeb128, ValueAndPosition) {
    const Leb128Case& c = GetParam();
    std::uint64_t position = c.start;
    const auto got = read_leb128(c.data, position);
    if (const auto* want = std::get_if<std::uint64_t>(&c.expected)) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, *want);
        EXPECT_EQ(position, c.end);
    } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), std::get<AransError>(c.expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Arans, ReadLeb128, ::testing::ValuesIn(leb128_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Even-indexed bytes go to plane 0 and odd-indexed ones to plane 1, so the two bytes of each
// 16-bit little-endian value land in different planes.
TEST(Arans, PlaneHelpers) {
    const auto [p0, p1] = split_byte_planes(Bytes{1, 2, 3, 4, 5, 6});
    EXPECT_EQ(p0, (Bytes{1, 3, 5}));
    EXPECT_EQ(p1, (Bytes{2, 4, 6}));

    // An empty plane codes to nothing, and three zeros with three context bits code to the same
    // six bytes as each plane of SIX_ZEROS_STREAM.
    EXPECT_TRUE(encode_byte_plane({}, 3).empty());
    EXPECT_EQ(encode_byte_plane(Bytes{0, 0, 0}, 3), ZERO_PLANE);
    // An empty plane needs no data at all.
    const auto empty = decode_byte_plane({}, 0, 8);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // A nonempty plane needs at least four bytes of coded data; three fail as Truncated.
    EXPECT_EQ(decode_byte_plane(Bytes{0, 0, 1}, 1, 3).error(), AransError::Truncated);
    // A fresh encoder state with no words: decodes until a word is needed.
    EXPECT_EQ(decode_byte_plane(Bytes{0, 0, 1, 0}, 100, 3).error(), AransError::Truncated);
}

// A plane length whose output cannot be reserved is a length fault, not an
// exception. The first cannot even be asked for; the second is refused by
// the allocator (not under the address sanitizer, which aborts on it).
TEST(Arans, UnreservablePlaneIsLengthError) {
    const Bytes coded = {0x00, 0x00, 0x01, 0x00};
    EXPECT_EQ(decode_byte_plane(coded, UINT64_MAX, 8).error(), AransError::InconsistentOrOversizedLength);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(decode_byte_plane(coded, std::uint64_t{1} << 62, 8).error(), AransError::InconsistentOrOversizedLength);
#endif
}

TEST(Arans, HeaderFields) {
    // Context bits switch on the whole input length.
    EXPECT_EQ(arans_encode(Bytes(16383, 7))[1], 3);
    EXPECT_EQ(arans_encode(Bytes(16384, 7))[1], 8);
    // The plane-length field widens from n = 128.
    const Bytes s255 = arans_encode(Bytes(255, 1));
    // For 255 bytes the flag is odd and the plane length 255 / 2 = 127 fits one LEB128 byte, 0x7F;
    // for 256 bytes the flag is even and 128 takes two, 0x80 then 0x01.
    EXPECT_EQ(s255[0], 1);
    EXPECT_EQ(s255[2], 0x7F);
    const Bytes s256 = arans_encode(Bytes(256, 1));
    EXPECT_EQ(s256[0], 0);
    EXPECT_EQ(s256[2], 0x80);
    EXPECT_EQ(s256[3], 0x01);
}

TEST(Arans, RoundTrips) {
    std::mt19937_64 rng(20261216);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 64; ++n) lengths.push_back(n);
    // After every length 0..64, lengths on each side of the boundaries seen above: the two-byte
    // plane length from 256, the 16384-byte context switch, and odd against even.
    for (std::size_t n : {127, 128, 255, 256, 257, 1000, 1001, 4095, 16382, 16383, 16384, 16385, 40000, 40001})
        lengths.push_back(n);

    // Random bytes, and coefficient-like bytes: small signed 16-bit values.
    for (const std::size_t n : lengths) {
        Bytes random(n), coefficients(n);
        for (auto& b : random) b = static_cast<std::uint8_t>(rng());
        for (std::size_t i = 0; i + 1 < n; i += 2) {
            // rng() % 7 - 3 yields -3..3; as uint16, -3 becomes 0xFFFD, stored low byte first as
            // FD FF.
            const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(rng() % 7) - 3);
            coefficients[i] = static_cast<std::uint8_t>(v);
            coefficients[i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        // An odd length leaves the last byte unpaired; 0xA5 fills it, and it travels as the
        // trailing byte.
        if (n & 1) coefficients[n - 1] = 0xA5;
        for (const Bytes* input : {&random, &coefficients}) {
            SCOPED_TRACE(std::to_string(n) + (input == &random ? " random" : " coefficients"));
            const Bytes stream = arans_encode(*input);
            const auto decoded = arans_decode(stream);
            ASSERT_TRUE(decoded.has_value()) << arans_error_text(decoded.error());
            EXPECT_EQ(*decoded, *input);
        }
    }
}

TEST(Arans, AdaptsToSkewedData) {
    // Coefficient-like data costs a small fraction of its size; random bytes
    // cost little more than their size.
    std::mt19937_64 rng(7);
    Bytes skewed(40000), random(40000);
    for (std::size_t i = 0; i < skewed.size(); i += 2) skewed[i] = static_cast<std::uint8_t>(rng() % 4);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    // skewed holds zeros in every odd byte and 0..3 in the even ones, so it must shrink below 6000
    // of its 40000 bytes, while random data may grow by less than 1000 bytes.
    EXPECT_LT(arans_encode(skewed).size(), 6000u);
    EXPECT_LT(arans_encode(random).size(), 41000u);
    // A slot saturates at 4081/4096, about 0.0053 bits per decision: some
    // 110 bytes per plane of 20000 zeros.
    EXPECT_LT(arans_encode(Bytes(40000, 0)).size(), 300u);
}
