/*
 * Tests the decompression pipeline from container bytes to samples. The sample count must be at
 * most 2^31 - 1 and is checked before the level count, which must be 1 to 10. The payload is
 * bounded by the header's length field after the header checks and before the count checks. Both
 * byte coders must decode enough little-endian coefficients for the bands. Errors from the wavelet
 * transform pass through in its own words. Containers are built with make_container from the
 * fixture, and results are compared as strings through failure() or as whole float vectors.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>

#include "arans.hpp"
#include "codec_fixture.hpp"
#include "compress_stages.hpp"
#include "compressor.hpp"
#include "decompress_stages.hpp"
#include "decompressor.hpp"
#include "wavelet.hpp"

using namespace quorvanet;
using namespace quorvanet::testing;

namespace {

// Maps success to "decoded" so a test can compare an expected error text with one EXPECT_EQ.
std::string failure(const std::expected<std::vector<float>, CodecError>& r) {
    return r ? std::string("decoded") : codec_error_text(r.error());
}

// A Deflate container of n samples at `levels` levels whose coefficients are
// `coefficients` (zero-filled up to the count the bands need when shorter
// than it and `exact` is false).
std::vector<std::uint8_t> deflate_container(HeaderFields f, std::vector<std::int16_t> coefficients,
                                            bool exact = false) {
    // Taking the max only pads with zeros and never shrinks, so an explicit list longer than the
    // bands need is kept whole.
    if (!exact)
        coefficients.resize(std::max<std::size_t>(coefficients.size(), coefficient_count(f.method, f.n, f.levels)));
    // Forces the coder field to 0 so the header matches the Deflate stream built on the next line,
    // whatever f carried.
    f.coder = 0;
    return make_container(f, deflate_coefficients(std::move(coefficients)));
}

// Comparing bit patterns tells apart values that float == would treat as equal, such as 0.0f and
// -0.0f, so the check is exact.
std::vector<std::uint32_t> bit_patterns(const std::vector<float>& v) {
    std::vector<std::uint32_t> b;
    for (float x : v) b.push_back(std::bit_cast<std::uint32_t>(x));
    return b;
}

}  // namespace

TEST(DecompressPayload, ChecksSampleCountThenLevelCount) {
    struct Case {
        std::uint64_t n, levels;
        std::string message;
    };
    // The sample count is checked first: 2147483648 with level 11 reports the count, while
    // 2147483647 with level 11 reports the level. Zero levels fails the minimum only once the
    // count passes.
    const std::vector<Case> cases = {
        {2147483648u, 11,
         "Can't decompress data, reason: Can't decompress data bigger than 2147483647, but data was 2147483648"},
        {4294967295u, 0,
         "Can't decompress data, reason: Can't decompress data bigger than 2147483647, but data was 4294967295"},
        {2147483647u, 11, "Can't decompress data, reason: Max supported level is 10 but it was 11"},
        {5, 255, "Can't decompress data, reason: Max supported level is 10 but it was 255"},
        {5, 0, "Can't decompress data, reason: Min supported level is 1 but it was 0"},
    };
    for (const Case& c : cases) {
        // The empty payload shows that these checks run before any coefficient data is read.
        const auto r = decompress_payload({}, WaveletMethod::Cdf97, c.levels, c.n, 0.0f, 1.0f, 0.0f, 2048.0f,
                                          EntropyCoder::Deflate);
        EXPECT_EQ(failure(r), c.message) << c.n << " " << c.levels;
    }
    // The same through the header's u32 count field.
    HeaderFields f;
    // 4000000000 still fits the header's u32 field but is over the 2147483647 limit, so the same
    // message comes through the container path.
    f.n = 4000000000u;
    f.levels = 3;
    EXPECT_EQ(failure(decompress_container(make_container(f, {}))),
              "Can't decompress data, reason: Can't decompress data bigger than 2147483647, but data was 4000000000");
}

TEST(DecompressPayload, LevelCountsTheTransformCannotRebuildFailWithItsText) {
    HeaderFields cdf53{.method = WaveletMethod::Cdf53, .levels = 3, .n = 6};
    // The transform's own text is returned without the "Can't decompress data" prefix, and its
    // kind is TransformFailed.
    EXPECT_EQ(failure(decompress_container(deflate_container(cdf53, {}))),
              "Approximate size 2 does not match required size 3");
    HeaderFields cdf97{.method = WaveletMethod::Cdf97, .levels = 3, .n = 10};
    const auto r = decompress_container(deflate_container(cdf97, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecErrorKind::TransformFailed);
    EXPECT_EQ(codec_error_text(r.error()), "Approximate size 3 does not match required size 4");
    // Nine and ten levels decode like any other count.
    HeaderFields db4{.method = WaveletMethod::Db4, .levels = 10, .n = 8, .min = 2.0f, .max = 3.0f};
    // With all coefficients zero, ten levels over eight Db4 samples rebuild every sample as the
    // minimum, 2.0.
    EXPECT_EQ(decompress_container(deflate_container(db4, {})), std::vector<float>(8, 2.0f));
}

// The two byte coders take the same flat coefficient bytes and follow the
// same length rules.
class ByteCoderLengthRules : public ::testing::TestWithParam<EntropyCoder> {
protected:
    // Cdf53, n = 6, one level: bands of 3 and 3, six coefficients.
    HeaderFields fields() const {
        // The coder field is the test parameter's enum value, so one fixture drives both Deflate
        // and Arans containers.
        return {.method = WaveletMethod::Cdf53,
                .levels = 1,
                .coder = static_cast<std::uint8_t>(GetParam()),
                .n = 6,
                .min = -1.0f,
                .max = 3.0f,
                .mean = 0.25f};
    }
    std::vector<std::uint8_t> coded(const std::vector<std::uint8_t>& bytes) const {
        // Both coders get identical flat coefficient bytes. Only the entropy stage differs between
        // them.
        return GetParam() == EntropyCoder::Arans ? arans_encode(bytes) : *deflate_raw(bytes);
    }
    std::expected<std::vector<float>, CodecError> decode(const std::vector<std::uint8_t>& bytes, HeaderFields f) const {
        return decompress_container(make_container(f, coded(bytes)));
    }
    std::expected<std::vector<float>, CodecError> decode(const std::vector<std::uint8_t>& bytes) const {
        return decode(bytes, fields());
    }

    // Six int16 values, stored as twelve little-endian bytes, fill the two three-value bands
    // exactly.
    const std::vector<std::uint8_t> bytes = coefficients_to_le_bytes({900, -300, 1200, 40, -7, 0});
};

// Thirteen bytes hold six whole coefficients. The odd byte is ignored and the output is
// bit-for-bit the same.
TEST_P(ByteCoderLengthRules, OddLastByteIsDropped) {
    const auto exact = decode(bytes);
    ASSERT_TRUE(exact) << codec_error_text(exact.error());
    ASSERT_EQ(exact->size(), 6u);
    auto odd = bytes;
    odd.push_back(0x55);
    EXPECT_EQ(decode(odd), *exact);
}

TEST_P(ByteCoderLengthRules, SurplusCoefficientsChangeNothing) {
    const auto exact = decode(bytes);
    ASSERT_TRUE(exact) << codec_error_text(exact.error());
    auto surplus = bytes;
    surplus.insert(surplus.end(), {1, 2, 3, 4, 5, 6});
    // Values beyond the six the bands need are never read, so six extra values and then an odd
    // byte leave the output unchanged.
    EXPECT_EQ(decode(surplus), *exact);
    surplus.push_back(7);  // and an odd byte behind them
    EXPECT_EQ(decode(surplus), *exact);
}

TEST_P(ByteCoderLengthRules, OneCoefficientShortFails) {
    auto short_one = bytes;
    // Ten bytes are five coefficients, one fewer than the six the bands need, so decoding fails.
    short_one.resize(10);
    EXPECT_EQ(failure(decode(short_one)),
              "Can't decompress data, reason: Coefficient data holds 5 values, but the bands need 6");
    // Eleven bytes still count as five coefficients, because a half coefficient is dropped before
    // the count is compared.
    short_one.push_back(0);  // 5.5 coefficients: 5 after the odd byte is dropped
    EXPECT_EQ(failure(decode(short_one)),
              "Can't decompress data, reason: Coefficient data holds 5 values, but the bands need 6");
}

// A damaged count is refused from the decoded length, before anything is
// sized from it.
TEST_P(ByteCoderLengthRules, DamagedCountFailsFromTheDecodedLength) {
    // The count check compares the decoded value count, 6, with what the bands need, 2147483647,
    // so nothing is allocated from the huge claim.
    HeaderFields huge = fields();
    huge.method = WaveletMethod::Cdf97;
    huge.levels = 8;
    huge.n = 2147483647;
    EXPECT_EQ(failure(decode(bytes, huge)),
              "Can't decompress data, reason: Coefficient data holds 6 values, but the bands need 2147483647");
}

INSTANTIATE_TEST_SUITE_P(DecompressPayload, ByteCoderLengthRules,
                         ::testing::Values(EntropyCoder::Deflate, EntropyCoder::Arans), [](const auto& info) {
                             return std::string(info.param == EntropyCoder::Arans ? "Arans" : "Deflate");
                         });

TEST(DecompressPayload, DeflateEndsAtTheFinalBlock) {
    HeaderFields f{.method = WaveletMethod::Cdf53, .levels = 1, .n = 6, .min = -1.0f, .max = 3.0f, .mean = 0.25f};
    const auto stream = deflate_coefficients({900, -300, 1200, 40, -7, 0});
    const auto exact = decompress_container(make_container(f, stream));
    ASSERT_TRUE(exact) << codec_error_text(exact.error());
    // Bytes after the stream's final block.
    auto trailed = stream;
    trailed.insert(trailed.end(), 10, 0xAB);
    EXPECT_EQ(decompress_container(make_container(f, trailed)), *exact);

    // A one-byte payload that the inflater rejects shows that Deflate errors surface as "corrupt
    // deflate stream".
    auto reserved = make_container(f, std::vector<std::uint8_t>{0x07});
    EXPECT_EQ(failure(decompress_container(reserved)), "Can't decompress data, reason: corrupt deflate stream");
}

TEST(DecompressPayload, CutShortStreamDecodesWhileItYieldsEveryCoefficient) {
    HeaderFields f{.method = WaveletMethod::Cdf97, .levels = 1, .n = 100};
    std::vector<std::int16_t> coefficients(100);
    std::mt19937 rng(11);
    for (auto& c : coefficients) c = static_cast<std::int16_t>(rng() % 200) - 100;
    auto bytes = coefficients_to_le_bytes(std::vector<std::int16_t>(coefficients));
    // The random surplus keeps the stream from compressing, so the first half of the stream still
    // holds all 200 coefficient bytes.
    for (int i = 0; i < 40000; ++i) bytes.push_back(static_cast<std::uint8_t>(rng()));  // incompressible surplus
    const auto stream = *deflate_raw(bytes);
    const auto whole = decompress_container(make_container(f, stream));
    ASSERT_TRUE(whole);
    // A stream cut mid-way still decodes, because inflation yields the leading coefficient bytes
    // before the cut.
    EXPECT_EQ(decompress_container(make_container(f, std::span(stream).first(stream.size() / 2))), *whole);
    // Three bytes yield fewer than 100 coefficients. rfind at position 0 matches only the message
    // prefix, since the held count depends on how much inflated.
    EXPECT_EQ(failure(decompress_container(make_container(f, std::span(stream).first(3))))
                  .rfind("Can't decompress data, reason: Coefficient data holds ", 0),
              0u);
}

TEST(DecompressPayload, DequantisesWithOneReciprocal) {
    // One Cdf53 level with zero details gives back the approximation.
    HeaderFields f{.method = WaveletMethod::Cdf53, .levels = 1, .n = 6, .min = 0.0f, .max = 1.0f, .multiplier = 10.0f};
    const auto r = decompress_container(deflate_container(f, {9, 9, 9}));
    ASSERT_TRUE(r);
    const float step = 1.0f / 10.0f;
    // Dequantisation multiplies by one reciprocal: 9 * 0.1f lands one ulp above 0.9f, where 9 / 10
    // would give 0.9f itself.
    EXPECT_EQ(r->at(0), 9.0f * step);
    EXPECT_EQ(r->at(0), std::nextafter(0.9f, 1.0f));
}

TEST(DecompressPayload, AllZeroCoefficientsDecodeToTheMinimum) {
    for (int m = 0; m < 4; ++m) {
        for (std::uint32_t n : {1u, 5u, 9u, 100u, 1001u}) {
            // Loops over method codes 0 to 3, with levels picked by choose_dwt_levels for each
            // count. Zero coefficients must rebuild every sample as min = -3.5.
            const auto method = static_cast<WaveletMethod>(m);
            HeaderFields f{.method = method,
                           .levels = static_cast<std::uint8_t>(choose_dwt_levels(n, method)),
                           .n = n,
                           .min = -3.5f,
                           .max = 7.0f};
            EXPECT_EQ(decompress_container(deflate_container(f, {})), std::vector<float>(n, -3.5f)) << m << " " << n;
        }
    }
}

TEST(DecompressContainer, BoundsThePayload) {
    // The payload is a valid stream followed by filler, 100 bytes in all.
    HeaderFields f{.method = WaveletMethod::Db4, .levels = 1, .n = 8, .min = 1.0f, .max = 2.0f};
    auto payload = deflate_coefficients(std::vector<std::int16_t>(coefficient_count(f.method, f.n, 1), 0));
    ASSERT_LT(payload.size(), 100u);
    payload.resize(100, 0xEE);
    auto container = make_container(f, payload);
    // The total of 152 bytes is the 52-byte header plus the 100-byte payload the length field
    // records.
    ASSERT_EQ(container.size(), 152u);
    // One byte less than the header plus the recorded length fails before decoding starts.
    EXPECT_EQ(failure(decompress_container(std::span(container).first(151))),
              "Can't decompress data, reason: Minimum data size is 152, but it was 151");
    const auto at_152 = decompress_container(container);
    ASSERT_TRUE(at_152);
    EXPECT_EQ(*at_152, std::vector<float>(8, 1.0f));
    container.resize(200, 0x07);  // would be a corrupt stream if it were read
    // Bytes past the recorded length are never read. Otherwise the 0x07 filler would have failed
    // the Deflate decode.
    EXPECT_EQ(decompress_container(container), *at_152);
}

// The payload bound comes after the header checks and before the count
// checks of the pipeline: a container that fails both the bound and a
// count check reports the bound.
namespace {

// name labels the generated test. fields and complete give the container and its error when the
// payload is whole.
struct BoundOrderCase {
    const char* name;
    HeaderFields fields;
    std::string complete;  // the message when the payload is complete
    bool header_first;     // a header check, which comes before the bound
};

std::ostream& operator<<(std::ostream& os, const BoundOrderCase& c) { return os << c.name; }

}  // namespace

class PayloadBoundOrder : public ::testing::TestWithParam<BoundOrderCase> {};

TEST_P(PayloadBoundOrder, BoundBeforeTheCountChecks) {
    const BoundOrderCase& c = GetParam();
    const std::vector<std::uint8_t> payload(10, 0x07);
    EXPECT_EQ(failure(decompress_container(make_container(c.fields, payload))), c.complete);
    // The length field claims one byte more than the container holds.
    const auto short_one = make_container(c.fields, payload, 11);
    ASSERT_EQ(short_one.size(), 62u);
    EXPECT_EQ(failure(decompress_container(short_one)),
              c.header_first ? c.complete : "Can't decompress data, reason: Minimum data size is 63, but it was 62");
}

INSTANTIATE_TEST_SUITE_P(
    DecompressContainer, PayloadBoundOrder,
    ::testing::Values(
        BoundOrderCase{"SampleCount2p31",
                       {.levels = 3, .n = 2147483648u},
                       "Can't decompress data, reason: Can't decompress data bigger than 2147483647, but data was "
                       "2147483648",
                       false},
        BoundOrderCase{"SampleCountMax",
                       {.levels = 3, .n = 4294967295u},
                       "Can't decompress data, reason: Can't decompress data bigger than 2147483647, but data was "
                       "4294967295",
                       false},
        BoundOrderCase{
            "Level11", {.levels = 11}, "Can't decompress data, reason: Max supported level is 10 but it was 11", false},
        BoundOrderCase{
            "Level0", {.levels = 0}, "Can't decompress data, reason: Min supported level is 1 but it was 0", false},
        BoundOrderCase{"Coder3", {.coder = 3, .n = 2147483648u}, "Unknown entropy coder 3", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecompressContainer, MultiplierFieldFallsBackToTwoToTheScale) {
    HeaderFields f{.method = WaveletMethod::Cdf53, .levels = 1, .n = 6, .min = 0.0f, .max = 1.0f};
    const std::vector<std::int16_t> coefficients = {512, -1024, 300, 5, 0, -9};
    f.multiplier = 2048.0f;
    // An explicit 2048 is the reference that each invalid multiplier must decode to once it falls
    // back.
    const auto reference = decompress_container(deflate_container(f, coefficients));
    ASSERT_TRUE(reference);
    for (float m :
         {0.0f, -0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        f.multiplier = m;
        // Zero, negative zero, -1, infinity and NaN all give output identical to the reference.
        EXPECT_EQ(decompress_container(deflate_container(f, coefficients)), *reference) << m;
    }
    // The smallest subnormal is used as recorded: its reciprocal overflows,
    // so the samples are no longer finite, and that is no error.
    f.multiplier = std::numeric_limits<float>::denorm_min();
    const auto tiny = decompress_container(deflate_container(f, coefficients));
    ASSERT_TRUE(tiny);
    EXPECT_FALSE(std::isfinite(tiny->at(0)));
}

TEST(DecompressPayload, LongerReconstructionIsCutToTheCount) {
    // Db4 at 9 samples reconstructs 10 values; the result holds the first 9.
    HeaderFields f{.method = WaveletMethod::Db4, .levels = 1, .n = 9, .min = 0.5f, .max = 1.5f};
    const auto r = decompress_container(deflate_container(f, {}));
    // Db4 rebuilds ten values for nine samples. Comparing bit patterns shows that exactly nine
    // remain, each exactly the minimum.
    EXPECT_EQ(bit_patterns(*r), bit_patterns(std::vector<float>(9, 0.5f)));
}
