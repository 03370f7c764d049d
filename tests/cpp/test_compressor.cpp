/*
 * Tests the compression front end and its helpers. plan_compression and compress_samples check the
 * sample count first and then each option field, and also refuse arans inputs over its plane
 * limit; recordable_payload_length refuses payloads the length field cannot hold. Each refusal
 * carries the text callers see. normalize_samples maps samples to their range, removes the mean
 * and sanitises non-finite values, with a fixed summation and lane order that the results depend
 * on bit for bit. The rest covers quantising coefficients to int16, dead-zone thresholds,
 * little-endian coefficient bytes and the raw deflate round trip with its error conversions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>

#include "arans.hpp"
#include "compress_stages.hpp"
#include "compressor.hpp"
#include "container.hpp"
#include "decompress_stages.hpp"
#include "deflate.hpp"
#include "reference_pipelines.hpp"

using namespace quorvanet;
using quorvanet::testing::apply_dead_zone;
using quorvanet::testing::inflate_raw;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// The full rendered text, template included, as a caller would see it.
std::string message(const CodecError& e) { return codec_error_text(e); }

CompressionOptions with_coder(EntropyCoder coder) {
    CompressionOptions o;
    o.coder = coder;
    return o;
}

// Comparing bit patterns tells +0.0 from -0.0, which == does not.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

}  // namespace

TEST(CompressSamples, RefusesCountsOutsideTheContainerRange) {
    auto empty = compress_samples({}, CompressionOptions{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(message(empty.error()), "Unsupported compression configuration 'Can't compress empty data'");

    // 2^31 samples are one too many; 2^31 - 1 is still planned.
    auto big = plan_compression(2147483648u, CompressionOptions{});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, CodecErrorKind::UnsupportedConfiguration);
    EXPECT_EQ(big.error().text, "Can't compress data bigger than 2147483647, but data was 2147483648");
    EXPECT_EQ(plan_compression(2147483647u, CompressionOptions{}), 8u);
}

TEST(CompressSamples, RefusesAransBeyondItsPlaneLimitFromTheCountAlone) {
    // A lifting transform yields exactly n coefficients; the 8-tap transforms
    // pad every level, so they reach the limit with fewer samples.
    const auto arans = with_coder(EntropyCoder::Arans);
    // For Cdf97 the coefficient count equals the sample count, so exactly the limit passes and one
    // more sample fails.
    EXPECT_EQ(coefficient_count(WaveletMethod::Cdf97, ARANS_MAX_PLANE_LENGTH, 8), ARANS_MAX_PLANE_LENGTH);
    EXPECT_TRUE(plan_compression(ARANS_MAX_PLANE_LENGTH, arans));
    auto over = plan_compression(ARANS_MAX_PLANE_LENGTH + 1, arans);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, CodecErrorKind::UnsupportedConfiguration);
    EXPECT_EQ(over.error().text, "Can't code 268435457 coefficients with the arans coder, its limit is 268435456");

    auto db4 = arans;
    db4.method = WaveletMethod::Db4;
    // Db4 padding pushes 20 samples under the limit over it, and the refusal comes from the count
    // alone, before any sample exists.
    const std::uint64_t n = ARANS_MAX_PLANE_LENGTH - 20;
    ASSERT_GT(coefficient_count(WaveletMethod::Db4, n, 8), ARANS_MAX_PLANE_LENGTH);
    EXPECT_FALSE(plan_compression(n, db4));
    // The other coders have no such limit.
    EXPECT_TRUE(plan_compression(2147483647u, with_coder(EntropyCoder::Deflate)));
    EXPECT_TRUE(plan_compression(2147483647u, with_coder(EntropyCoder::Cmodel)));
}

TEST(CompressSamples, RefusesPayloadsTheLengthFieldCannotHold) {
    // The length field holds up to 2^32 - 1 bytes.
    EXPECT_EQ(recordable_payload_length(4294967295u), 4294967295u);
    auto over = recordable_payload_length(4294967296u);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, CodecErrorKind::UnsupportedConfiguration);
    EXPECT_EQ(over.error().text, "Can't record a payload of 4294967296 bytes, the limit is 4294967295");
}

TEST(CompressSamples, RefusesAValueRangeThatOverflowsFloat) {
    const float big = std::numeric_limits<float>::max();
    // Both ranges exceed the largest float: max - (-max) overflows, and so does 3e38 - (-3e38).
    for (auto samples : {std::vector<float>{-big, big}, std::vector<float>{3e38f, 1.0f, -3e38f}}) {
        const auto r = compress_samples(samples, CompressionOptions{});
        EXPECT_EQ(r ? std::string("compressed") : message(r.error()),
                  "Unsupported compression configuration 'Can't compress data whose value range (max - min) "
                  "overflows a 32-bit float'");
    }
    // +inf is sanitised to 1.0, so this range is finite.
    EXPECT_TRUE(normalize_samples(std::vector<float>{INF, -big}));
}

// A record assembled from raw memory (as a Python object that skipped its
// constructor holds) fails with a CodecError before any field indexes a
// table; one bad field at a time, at each end of its range.
struct BadFieldCase {
    const char* name;
    std::size_t field;  // 0 method, 1 scale, 2 cutoff, 3 coder
    std::uint8_t value;
    const char* message;
};

class CompressSamplesBadField : public ::testing::TestWithParam<BadFieldCase> {};

TEST_P(CompressSamplesBadField, FailsWithACodecError) {
    const BadFieldCase& c = GetParam();
    CompressionOptions o;
    // Writes one raw byte over the start of the chosen field, bypassing the enum and scale
    // constructors to reach values the option types would not produce.
    void* fields[] = {&o.method, &o.scale, &o.cutoff, &o.coder};
    std::memcpy(fields[c.field], &c.value, 1);
    // A non-empty, ordinary input, so only the bad field can cause the refusal.
    const std::vector<float> samples(300, 0.5f);
    auto r = compress_samples(samples, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecErrorKind::UnsupportedConfiguration);
    EXPECT_EQ(message(r.error()), c.message);
    // The sample count is checked before any field.
    auto empty = compress_samples({}, o);
    ASSERT_FALSE(empty);
    EXPECT_EQ(message(empty.error()), "Unsupported compression configuration 'Can't compress empty data'");
    auto too_many = plan_compression(2147483648u, o);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(message(too_many.error()),
              "Unsupported compression configuration 'Can't compress data bigger than 2147483647, but data was "
              "2147483648'");
}

// Each field just past an end of its accepted range: scale below 6 and above 12, method 4, cutoff
// 3 and coder 4, plus 255 for scale, method and coder.
INSTANTIATE_TEST_SUITE_P(
    Fields, CompressSamplesBadField,
    ::testing::Values(BadFieldCase{"scale_zero", 1, 0, "Unsupported compression configuration 'scale 0'"},
                      BadFieldCase{"scale_5", 1, 5, "Unsupported compression configuration 'scale 5'"},
                      BadFieldCase{"scale_13", 1, 13, "Unsupported compression configuration 'scale 13'"},
                      BadFieldCase{"scale_255", 1, 255, "Unsupported compression configuration 'scale 255'"},
                      BadFieldCase{"method_4", 0, 4, "Unsupported compression configuration 'wavelet method 4'"},
                      BadFieldCase{"method_255", 0, 255, "Unsupported compression configuration 'wavelet method 255'"},
                      BadFieldCase{"cutoff_3", 2, 3, "Unsupported compression configuration 'cutoff level 3'"},
                      BadFieldCase{"coder_4", 3, 4, "Unsupported compression configuration 'entropy coder 4'"},
                      BadFieldCase{"coder_255", 3, 255, "Unsupported compression configuration 'entropy coder 255'"}),
    [](const ::testing::TestParamInfo<BadFieldCase>& info) { return std::string(info.param.name); });

TEST(CompressSamples, AcceptsEveryFieldAtTheEndsOfItsRange) {
    const std::vector<float> samples(300, 0.5f);
    // Scales 6 and 12, the ends of the range, pass together with Sym4, the High cutoff and
    // Deflate.
    for (std::uint8_t scale : {6, 12}) {
        CompressionOptions o;
        std::memcpy(&o.scale, &scale, 1);
        o.method = WaveletMethod::Sym4;
        o.cutoff = CutoffLevel::High;
        o.coder = EntropyCoder::Deflate;
        EXPECT_TRUE(compress_samples(samples, o)) << int(scale);
    }
}

TEST(NormalizeSamples, FlatSignalsBecomeZero) {
    // A single sample has a zero range: min and max keep the sample, while the mean and the value
    // are exactly +0.0.
    auto one = normalize_samples(std::vector<float>{5.0f});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->min, 5.0f);
    EXPECT_EQ(one->max, 5.0f);
    EXPECT_EQ(bits(one->mean), 0u);
    EXPECT_EQ(bits(one->values.at(0)), 0u);

    // Zero and subnormal ranges are flat; from the smallest normal float on
    // the signal is normalised, 1.0e-5 included.
    const float smallest_normal = std::numeric_limits<float>::min();
    const float largest_subnormal = std::nextafter(smallest_normal, 0.0f);
    const float denorm = std::numeric_limits<float>::denorm_min();
    const std::vector<std::vector<float>> flat = {
        {3.0f, 3.0f, 3.0f}, {0.0f, largest_subnormal}, {-denorm, denorm}, {1e-39f, -1e-39f, 0.0f}};
    for (const auto& samples : flat) {
        auto r = normalize_samples(samples);
        ASSERT_TRUE(r);
        // Each value is exactly zero, yet max still reports the raw maximum.
        EXPECT_EQ(r->values, std::vector<float>(samples.size(), 0.0f)) << samples[1];
        EXPECT_EQ(bits(r->mean), 0u);
        EXPECT_EQ(r->max, *std::max_element(samples.begin(), samples.end()));
    }
    for (float range : {smallest_normal, 1.0e-30f, 1.0e-5f}) {
        // 0 and range normalise to 0 and 1, so the mean is 0.5 and the values are -0.5 and 0.5.
        auto r = normalize_samples(std::vector<float>{0.0f, range});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->mean, 0.5f) << range;
        EXPECT_EQ(r->values, (std::vector<float>{-0.5f, 0.5f})) << range;
    }
}

TEST(NormalizeSamples, NormalisesToTheRangeAndRemovesTheMean) {
    auto two = normalize_samples(std::vector<float>{0.0f, 2.0e-5f});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->mean, 0.5f);
    EXPECT_EQ(two->values, (std::vector<float>{-0.5f, 0.5f}));

    // (v - 1) / 3 gives 0, 1/3, 2/3 and 1, mean 0.5, and each value minus 0.5 as rounded in f32.
    auto four = normalize_samples(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f});
    ASSERT_TRUE(four);
    EXPECT_EQ(four->mean, 0.5f);
    EXPECT_EQ(four->values, (std::vector<float>{-0.5f, 0.33333334f - 0.5f, 0.6666667f - 0.5f, 0.5f}));

    // The sum runs in index order in f32: 1 + 2^-24 rounds back to 1 every
    // time, where a pairwise or lane-wise sum would first add the small ones.
    const float half_ulp = std::ldexp(1.0f, -24);
    // Eight samples already in [0, 1] normalise to themselves; the running sum stays 1.0, so the
    // mean is 1/8.
    auto seq =
        normalize_samples(std::vector<float>{1.0f, half_ulp, half_ulp, half_ulp, half_ulp, half_ulp, half_ulp, 0.0f});
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->mean, 0.125f);
}

TEST(NormalizeSamples, SanitisesNonFiniteSamples) {
    // A NaN with its sign bit set and a payload must still be sanitised like a plain NaN.
    const float negative_nan = -std::bit_cast<float>(0x7FC01234u);
    auto r = normalize_samples(std::vector<float>{NaN, INF, -INF, 2.0f, negative_nan});
    ASSERT_TRUE(r);
    // min and max come from the sanitised values, not from the infinities.
    EXPECT_EQ(r->min, 0.0f);
    EXPECT_EQ(r->max, 2.0f);
    // Working values 0, 1, 0, 2, 0 normalised: 0, 0.5, 0, 1, 0, mean 0.3.
    EXPECT_EQ(r->mean, 1.5f / 5.0f);
    EXPECT_EQ(r->values[1], 0.5f - r->mean);
    EXPECT_EQ(r->values[4], -r->mean);
}

TEST(NormalizeSamples, SignOfAZeroExtremeFollowsTheLaneOrder) {
    // signbit is the only way to see which zero was kept, since -0.0 == 0.0.
    auto min_of = [](std::vector<float> v) { return std::signbit(normalize_samples(v)->min); };
    auto max_of = [](std::vector<float> v) { return std::signbit(normalize_samples(v)->max); };
    // With fewer than eight samples, the first of two equal zeros stays the minimum.
    EXPECT_TRUE(min_of({-0.0f, 0.0f, 1.0f}));
    EXPECT_FALSE(min_of({0.0f, -0.0f, 1.0f}));
    // Lane 0 meets lane 4 and lane 4 is kept on a tie.
    EXPECT_TRUE(min_of({0.0f, 1, 1, 1, -0.0f, 1, 1, 1}));
    EXPECT_FALSE(min_of({-0.0f, 1, 1, 1, 0.0f, 1, 1, 1}));
    // The folded lanes keep the running result on a tie.
    EXPECT_FALSE(min_of({0.0f, -0.0f, 1, 1, 1, 1, 1, 1}));
    // The tail does not replace an equal result.
    EXPECT_FALSE(min_of({0.0f, 1, 1, 1, 1, 1, 1, 1, -0.0f}));
    // The maximum follows the same rule: of lanes 0 and 4, lane 4 wins the tie.
    EXPECT_FALSE(max_of({-0.0f, -1, -1, -1, 0.0f, -1, -1, -1}));
    EXPECT_TRUE(max_of({0.0f, -1, -1, -1, -0.0f, -1, -1, -1}));
}

TEST(Quantize, RoundsHalfAwayFromZeroAndClamps) {
    // Halves go away from zero, and 0.49999997 (the float just below 0.5) goes to 0. Out-of-range
    // values and infinities clamp to the int16 ends, NaN goes to 32767 and -0.0 to 0.
    const std::vector<std::pair<float, int>> table = {
        {2.5f, 3},    {-2.5f, -3},       {0.5f, 1},         {-0.5f, -1},         {0.49999997f, 0},
        {1.5f, 2},    {32766.5f, 32767}, {40000.0f, 32767}, {-40000.0f, -32768}, {-32767.5f, -32768},
        {NaN, 32767}, {INF, 32767},      {-INF, -32768},    {-0.0f, 0},
    };
    for (auto [p, q] : table) EXPECT_EQ(quantize_coefficient(p, 1.0f), q) << p;
    // The second argument multiplies: 0.25 × 2048 = 512.
    EXPECT_EQ(quantize_coefficient(0.25f, 2048.0f), 512);

    // Against roundf then clamping, on arbitrary bit patterns.
    auto reference = [](float p) {
        // roundf rounds halves away from zero; both comparisons fail for NaN, so it ends at 32767
        // as the table expects.
        float r = std::roundf(p);
        r = r < 32767.0f ? r : 32767.0f;
        r = r > -32768.0f ? r : -32768.0f;
        return static_cast<int>(r);
    };
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) {
        // Any bit pattern, NaN and infinities included.
        const float p = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        ASSERT_EQ(quantize_coefficient(p, 1.0f), reference(p)) << p;
        const float near = std::uniform_real_distribution<float>(-40000.0f, 40000.0f)(rng);
        const float half = std::floor(near) + 0.5f;
        // Each half-integer and its two neighbouring floats probe the rounding boundary.
        for (float v : {near, half, std::nextafter(half, 0.0f), std::nextafter(half, 1e9f)}) {
            ASSERT_EQ(quantize_coefficient(v, 1.0f), reference(v)) << v;
        }
    }
}

TEST(DeadZone, ThresholdsByScaleAndCutoff) {
    // Rows are cutoff levels 0 to 2 and columns scales 6 to 12. Every two scale steps add 1, 3 or
    // 7 by cutoff, so scale 10 at cutoff 1 gives 2 × 3 = 6.
    const int expected[3][7] = {{0, 0, 1, 1, 2, 2, 3}, {0, 0, 3, 3, 6, 6, 9}, {0, 0, 7, 7, 14, 14, 21}};
    for (int c = 0; c < 3; ++c) {
        for (int s = 6; s <= 12; ++s) {
            EXPECT_EQ(dead_zone_threshold(*scale_from_byte(static_cast<std::uint8_t>(s)), static_cast<CutoffLevel>(c)),
                      expected[c][s - 6])
                << s << " " << c;
        }
    }
    std::vector<std::int16_t> band = {1, -1, 2, -2, 13, -13, 14, -14, -32768, 32767, 0};
    auto low = band;
    // Threshold 2 zeroes magnitudes below 2 and keeps 2 itself.
    apply_dead_zone(low, 2);
    EXPECT_EQ(low, (std::vector<std::int16_t>{0, 0, 2, -2, 13, -13, 14, -14, -32768, 32767, 0}));
    auto high = band;
    // Threshold 14 zeroes magnitudes up to 13 and keeps 14; the int16 extremes, -32768 included,
    // survive.
    apply_dead_zone(high, 14);
    EXPECT_EQ(high, (std::vector<std::int16_t>{0, 0, 0, 0, 0, 0, 14, -14, -32768, 32767, 0}));
    auto none = band;
    apply_dead_zone(none, 0);
    EXPECT_EQ(none, band);
}

TEST(FlatCoefficients, TwoLittleEndianBytesEach) {
    // Low byte first: -2 is FE FF, and 0x1234 is 34 12.
    EXPECT_EQ(coefficients_to_le_bytes({-2, 1, -32768, 32767, 0x1234}),
              (std::vector<std::uint8_t>{0xFE, 0xFF, 0x01, 0x00, 0x00, 0x80, 0xFF, 0x7F, 0x34, 0x12}));
    EXPECT_EQ(bytes_to_i16_le(std::vector<std::uint8_t>{0xFE, 0xFF, 0x00, 0x80}),
              (std::vector<std::int16_t>{-2, -32768}));
}

TEST(Deflate, RoundTripsAndEndsAtTheStreamOrThePayload) {
    std::mt19937 rng(3);
    for (std::size_t size : {0u, 1u, 1000u, 32768u, 100000u}) {
        std::vector<std::uint8_t> data(size);
        // Mostly a rising pattern, with every seventh byte random.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i % 7 == 0 ? rng() : i);
        const auto stream = deflate_raw(data);
        ASSERT_TRUE(stream);
        EXPECT_EQ(inflate_raw(*stream), data) << size;
        // Bytes after the final block are ignored.
        auto trailed = *stream;
        trailed.insert(trailed.end(), {0xDE, 0xAD, 0xBE, 0xEF});
        EXPECT_EQ(inflate_raw(trailed), data);
        // A stream cut short is no error: its output is a prefix.
        if (size >= 1000) {
            const auto cut = inflate_raw(std::span(*stream).first(stream->size() / 2));
            ASSERT_TRUE(cut);
            EXPECT_LT(cut->size(), data.size());
            EXPECT_TRUE(std::equal(cut->begin(), cut->end(), data.begin()));
        }
    }
    // Streams that expand a thousandfold: the reader's output outgrows its
    // first reservation many times over and must come back whole.
    for (std::size_t size : {(std::size_t{1} << 18) + 3, std::size_t{5} << 20}) {
        std::vector<std::uint8_t> runs(size);
        // One non-zero byte every 65537 positions and the rest zero, at sizes 2^18 + 3 and 5 MiB.
        for (std::size_t i = 0; i < size; i += 65537) runs[i] = static_cast<std::uint8_t>(i >> 16 | 1);
        const auto stream = deflate_raw(runs);
        ASSERT_TRUE(stream);
        // The stream must be under 1/500 of the data.
        EXPECT_LT(stream->size() * 500, size);
        EXPECT_EQ(inflate_raw(*stream), runs) << size;
    }
    // A one-byte stream the reader refuses with this exact message.
    auto reserved = inflate_raw(std::vector<std::uint8_t>{0x07});
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error().message, "corrupt deflate stream");
    // An I/O failure while deflating maps to the Io kind.
    EXPECT_EQ(codec_error_from_io(IoError{"deflate compression error"}).kind, CodecErrorKind::Io);
    // On the decompression side, the I/O message is wrapped in the decompression-failed template.
    EXPECT_EQ(message(io_error_to_decompress_error(IoError{"out of memory"})),
              "Can't decompress data, reason: out of memory");
}
