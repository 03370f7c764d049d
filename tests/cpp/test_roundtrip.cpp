// Whole containers: compress_samples then decompress_container.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "cmodel.hpp"
#include "compress_stages.hpp"
#include "compressor.hpp"
#include "container.hpp"
#include "decompressor.hpp"
#include "wavelet.hpp"

using namespace quorvanet;

namespace {

const WaveletMethod METHODS[] = {WaveletMethod::Cdf53, WaveletMethod::Cdf97, WaveletMethod::Db4, WaveletMethod::Sym4};

// Short lengths, the level-count boundaries of every method, and a few longer.
const std::size_t LENGTHS[] = {1,  2,  3,  5,  7,  8,   9,   10,   11,   19,   20,   39,   40,   59,
                               60, 79, 80, 95, 96, 159, 160, 1535, 1536, 2047, 2048, 2559, 2560, 3001};

std::vector<float> random_signal(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-3.0f, 5.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

std::vector<float> smooth_signal(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        v[i] = static_cast<float>(2.0 * std::sin(t * 0.01) + 0.1 * std::sin(t * 0.3) + 1.0);
    }
    return v;
}

CompressionOptions options(WaveletMethod method, int scale, int cutoff, EntropyCoder coder) {
    CompressionOptions o;
    o.method = method;
    o.scale = *scale_from_byte(static_cast<std::uint8_t>(scale));
    o.cutoff = static_cast<CutoffLevel>(cutoff);
    o.coder = coder;
    return o;
}

// Bound on the error of one inverse level's output, in the normalised
// domain, from bounds on its approximation (ea) and details (ed) errors.
// The inverse is linear, so each output is bounded by the sum of the
// magnitudes of the weights that feed it times the error bounds.
double inverse_level_gain(const WaveletTransform& t, double ea, double ed) {
    switch (t.method()) {
        case WaveletMethod::Cdf53: {
            const double e = ea + 2 * 0.25 * ed;  // update(-0.25)
            const double o = ed + 2 * 0.5 * e;    // predict(0.5)
            return std::max(e, o);
        }
        case WaveletMethod::Cdf97: {
            const double k = std::bit_cast<float>(0x3f93263du), inv_k = std::bit_cast<float>(0x3f5eaf70u);
            const double alpha = 1.58613431, beta = 0.0529801175, gamma = 0.882911086, delta = 0.443506867;
            double e = ea * inv_k, o = ed * k;
            e += 2 * delta * o;
            o += 2 * gamma * e;
            e += 2 * beta * o;
            o += 2 * alpha * e;
            return std::max(e, o);
        }
        default: {
            // Output p takes the taps j of p's parity from four coefficient pairs.
            double worst = 0;
            for (int parity = 0; parity < 2; ++parity) {
                double sum = 0;
                for (int j = parity; j < 8; j += 2)
                    sum += std::abs(t.lowpass()[j]) * ea + std::abs(t.highpass()[j]) * ed;
                worst = std::max(worst, sum);
            }
            return worst;
        }
    }
}

struct Bound {
    double max_error;    // in sample units
    bool saturates;      // some coefficient clamps to the 16-bit range
};

// Rounding moves a coefficient by at most half a quantiser step 1/m; the
// dead zone zeroes |q| <= T - 1, i.e. |c| < (T - 0.5)/m. These errors pass
// through the K inverse levels (coarsest first) and are scaled back by the
// value range. Slack covers the transforms' and the denormalisation's own
// float rounding. m is the multiplier the container records; clamping to
// 16 bits would be outside this bound, and the caller checks that none does.
Bound error_bound(std::span<const float> samples, const CompressionOptions& o, std::uint64_t levels, float m) {
    const WaveletTransform t = make_wavelet_transform(o.method);
    auto norm = *normalize_samples(samples);
    if (norm.values.size() < t.filter_length()) {
        const auto tail = periodic_pad_tail(norm.values, t.filter_length() - norm.values.size());
        norm.values.insert(norm.values.end(), tail.begin(), tail.end());
    }
    const auto decomposed = *t.decompose(norm.values, levels);
    bool saturates = false;
    auto check = [&](const std::vector<float>& band) {
        for (float c : band) saturates |= std::abs(std::roundf(c * m)) > 32767.0f;
    };
    check(decomposed.back().approximation);
    for (const auto& level : decomposed) check(level.details);

    const double ea = 0.5 / m;
    const double ed = std::max(0.5, dead_zone_threshold(o.scale, o.cutoff) - 0.5) / m;
    double e = ea;
    for (std::size_t i = 0; i < decomposed.size(); ++i) e = inverse_level_gain(t, e, ed);
    const double range = static_cast<double>(norm.max) - norm.min;
    const double magnitude = std::max(std::abs(norm.min), std::abs(norm.max));
    return {(e + 1e-5) * range + 4 * magnitude * std::ldexp(1.0, -24), saturates};
}

}  // namespace

TEST(RoundTrip, DeflateStaysWithinTheQuantiserBound) {
    int checked = 0, saturated = 0;
    for (WaveletMethod method : METHODS) {
        for (std::size_t n : LENGTHS) {
            const std::vector<std::vector<float>> signals = {random_signal(n, static_cast<unsigned>(n)),
                                                             smooth_signal(n)};
            for (const auto& samples : signals) {
                for (int scale = 6; scale <= 12; ++scale) {
                    for (int cutoff = 0; cutoff < 3; ++cutoff) {
                        const auto o = options(method, scale, cutoff, EntropyCoder::Deflate);
                        const auto container = compress_samples(samples, o);
                        ASSERT_TRUE(container);
                        ASSERT_EQ((*container)[14], 0);
                        const auto decoded = decompress_container(*container);
                        ASSERT_TRUE(decoded) << codec_error_text(decoded.error());
                        ASSERT_EQ(decoded->size(), n);
                        const Bound bound =
                            error_bound(samples, o, (*container)[12], parse_container_header(*container)->multiplier);
                        if (bound.saturates) {
                            ++saturated;
                            continue;
                        }
                        ++checked;
                        for (std::size_t i = 0; i < n; ++i) {
                            ASSERT_LE(std::abs(static_cast<double>((*decoded)[i]) - samples[i]), bound.max_error)
                                << "method " << int(method) << " n " << n << " scale " << scale << " cutoff " << cutoff
                                << " at " << i;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 20 * saturated);
    EXPECT_EQ(saturated, 0);
}

// Decodes within the quantiser's bound for the multiplier the container
// records, or fails the test with the label.
void expect_within_bound(std::span<const float> samples, const CompressionOptions& o, const std::string& label) {
    const auto container = compress_samples(samples, o);
    ASSERT_TRUE(container) << label;
    const auto header = parse_container_header(*container);
    ASSERT_TRUE(header) << label;
    const auto decoded = decompress_container(*container);
    ASSERT_TRUE(decoded) << label;
    ASSERT_EQ(decoded->size(), samples.size()) << label;
    const Bound bound = error_bound(samples, o, header->level_count, header->multiplier);
    ASSERT_FALSE(bound.saturates) << label;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_LE(std::abs(static_cast<double>((*decoded)[i]) - samples[i]), bound.max_error) << label << " at " << i;
    }
}

TEST(RoundTrip, RandomWalkStaysWithinTheBoundOfTheRecordedMultiplier) {
    // Long enough for eight levels, whose coarsest approximation of a walk
    // passes 32767 / 4096 and so needs a lower multiplier at the top scales.
    std::mt19937 rng(3);
    std::normal_distribution<float> step(0.0f, 1.0f);
    std::vector<float> walk(1 << 17);
    float x = 0.0f;
    for (float& v : walk) v = x += step(rng);
    for (WaveletMethod method : METHODS) {
        for (int scale = 6; scale <= 12; ++scale) {
            expect_within_bound(walk, options(method, scale, 0, EntropyCoder::Cmodel),
                                "method " + std::to_string(int(method)) + " scale " + std::to_string(scale));
        }
    }
}

TEST(RoundTrip, SmallRangesAreNotFlattened) {
    // 4e-6 sin(i / 40): a range of 8e-6 in 4096 distinct values, and the
    // same shape scaled to ranges from 1e-30 to 1e-5.
    for (float amplitude : {4e-6f, 5e-31f, 5e-20f, 5e-12f, 5e-6f}) {
        std::vector<float> samples(4096);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = amplitude * static_cast<float>(std::sin(static_cast<double>(i) / 40.0));
        }
        for (WaveletMethod method : METHODS) {
            const std::string label =
                "amplitude " + std::to_string(amplitude) + " method " + std::to_string(int(method));
            expect_within_bound(samples, options(method, 11, 0, EntropyCoder::Cmodel), label);
        }
    }
}

TEST(RoundTrip, DefaultOptionsHeaderOfAThousandSamples) {
    const auto container = compress_samples(smooth_signal(1000), CompressionOptions{});
    ASSERT_TRUE(container);
    const std::vector<std::uint8_t> head(container->begin(), container->begin() + 20);
    EXPECT_EQ(head, (std::vector<std::uint8_t>{'Q', 'V', 'R',  'N',  0x01, 0x02, 'f',  '3',  'c',  'f',
                                               '9', '7', 0x06, 0x0B, 0x02, 0x00, 0xE8, 0x03, 0x00, 0x00}));
    EXPECT_EQ(std::vector<std::uint8_t>(container->begin() + 36, container->begin() + 40),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x45}));
    EXPECT_EQ(std::vector<std::uint8_t>(container->begin() + 40, container->begin() + 52),
              std::vector<std::uint8_t>(12, 0));
    const auto header = parse_container_header(*container);
    ASSERT_TRUE(header);
    EXPECT_EQ(container->size(), 52u + header->payload_length);
}

TEST(RoundTrip, EveryCoderDecodesToTheSameSamples) {
    const std::uint8_t recorded[] = {0, 1, 2, 2};
    for (WaveletMethod method : METHODS) {
        for (std::size_t n : {1u, 9u, 80u, 1000u, 2560u, 20000u}) {
            const auto samples = n % 2 ? random_signal(n, 5) : smooth_signal(n);
            std::vector<std::vector<std::uint8_t>> containers;
            std::vector<std::vector<float>> decoded;
            for (int c = 0; c < 4; ++c) {
                const auto container = compress_samples(samples, options(method, 11, 1, static_cast<EntropyCoder>(c)));
                ASSERT_TRUE(container);
                EXPECT_EQ((*container)[14], recorded[c]);
                const auto d = decompress_container(*container);
                ASSERT_TRUE(d) << codec_error_text(d.error());
                containers.push_back(*container);
                decoded.push_back(*d);
            }
            EXPECT_EQ(containers[2], containers[3]) << "Auto and Cmodel";
            for (int c = 1; c < 4; ++c) EXPECT_EQ(decoded[c], decoded[0]) << int(method) << " " << n << " " << c;
        }
    }
}

TEST(RoundTrip, QuantMultiplierIsUsedOnlyWhenPositiveAndFinite) {
    const auto samples = smooth_signal(300);
    auto multiplier_of = [&](std::optional<float> qm) {
        CompressionOptions o;
        o.quant_multiplier = qm;
        const auto c = compress_samples(samples, o);
        return parse_container_header(*c)->multiplier;
    };
    EXPECT_EQ(multiplier_of(100.0f), 100.0f);
    // 3e-39 is subnormal but has a finite reciprocal, so it is used.
    EXPECT_EQ(multiplier_of(3e-39f), 3e-39f);
    // Below about 2.9e-39 the reciprocal, the decoder's step, overflows.
    for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      1e-39f, 2.9e-39f, std::numeric_limits<float>::denorm_min()}) {
        EXPECT_EQ(multiplier_of(bad), 2048.0f) << bad;
    }
    for (float tiny : {1e-39f, 3e-39f}) {
        CompressionOptions o;
        o.quant_multiplier = tiny;
        const auto decoded = decompress_container(*compress_samples(samples, o));
        ASSERT_TRUE(decoded);
        for (float v : *decoded) ASSERT_TRUE(std::isfinite(v)) << tiny;
    }
    EXPECT_EQ(multiplier_of(std::nullopt), 2048.0f);
}

TEST(RoundTrip, CmodelPayloadForAnotherLevelCountFails) {
    auto container = *compress_samples(smooth_signal(1000), CompressionOptions{});
    container[12] = 5;
    const auto r = decompress_container(container);
    ASSERT_FALSE(r);
    EXPECT_EQ(codec_error_text(r.error()),
              "Can't decompress data, reason: " + cmodel_error_text(CmodelError::InconsistentLength));
}
