// The pipelines' fast paths (one flat buffer quantised with the dead zone in
// one pass, coder bytes read in place, dequantisation into uninitialised
// buffers, the vectorised loops) against the reference pipelines of the test
// support library, built from the stage operations step by step in the
// plain order: every container byte and every decoded bit must agree.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compressor.hpp"
#include "container.hpp"
#include "decompressor.hpp"
#include "reference_pipelines.hpp"

using namespace quorvanet;
using namespace quorvanet::testing;

namespace {

const WaveletMethod METHODS[] = {WaveletMethod::Cdf53, WaveletMethod::Cdf97, WaveletMethod::Db4, WaveletMethod::Sym4};
const EntropyCoder CODERS[] = {EntropyCoder::Deflate, EntropyCoder::Arans, EntropyCoder::Cmodel, EntropyCoder::Auto};

std::vector<float> test_signal(std::size_t n, unsigned kind, std::mt19937& rng) {
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> v(n);
    float walk = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i);
        switch (kind % 4) {
            case 0:
                v[i] = noise(rng) * 40.0f;
                break;  // large coefficients, widths up to 16
            case 1:
                v[i] = std::sin(t * 0.02f) + 0.01f * noise(rng);
                break;
            case 2:
                v[i] = walk += noise(rng);
                break;
            default:
                v[i] = (i % 97 == 0) ? 1.0e4f : 0.001f * noise(rng);
                break;  // spikes saturate
        }
    }
    if (kind % 5 == 4 && n > 3) {
        v[1] = std::numeric_limits<float>::quiet_NaN();
        v[2] = std::numeric_limits<float>::infinity();
    }
    return v;
}

std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
    std::vector<std::uint32_t> out;
    for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
    return out;
}

void expect_same_decoding(std::span<const std::uint8_t> container, const std::string& label) {
    const auto fast = decompress_container(container);
    const auto plain = plain_decompress(container);
    ASSERT_EQ(fast.has_value(), plain.has_value()) << label;
    if (fast) {
        EXPECT_EQ(bits_of(*fast), bits_of(*plain)) << label;
    }
}

}  // namespace

TEST(FastPaths, ContainersAndDecodedBitsMatchThePlainPipelines) {
    std::mt19937 rng(11);
    const float multipliers[] = {0.0f, 10.0f, 3000.5f, 0.37f};
    unsigned kind = 0;
    for (std::size_t n : {1u, 2u, 7u, 9u, 33u, 100u, 1000u, 4097u, 20000u}) {
        for (WaveletMethod method : METHODS) {
            for (EntropyCoder coder : CODERS) {
                ++kind;
                CompressionOptions options;
                options.method = method;
                options.coder = coder;
                options.scale = *scale_from_byte(static_cast<std::uint8_t>(6 + kind % 7));
                options.cutoff = static_cast<CutoffLevel>(kind % 3);
                if (kind % 3 == 0) options.quant_multiplier = multipliers[kind % 4];
                const std::vector<float> signal = test_signal(n, kind, rng);
                const std::string label = "n=" + std::to_string(n) + " kind=" + std::to_string(kind);

                const auto fast = compress_samples(signal, options);
                ASSERT_TRUE(fast) << label;
                ASSERT_EQ(*fast, plain_compress(signal, options)) << label;
                expect_same_decoding(*fast, label);
                // Damaged forms decode, or fail, alike: a payload cut short,
                // and a payload whose every eleventh byte is flipped.
                std::vector<std::uint8_t> cut(
                    fast->begin(),
                    fast->end() - static_cast<std::ptrdiff_t>((fast->size() - CONTAINER_HEADER_SIZE) / 3));
                const std::uint32_t cut_length = static_cast<std::uint32_t>(cut.size() - CONTAINER_HEADER_SIZE);
                std::memcpy(cut.data() + 32, &cut_length, 4);
                expect_same_decoding(cut, label + " cut");
                std::vector<std::uint8_t> flipped = *fast;
                for (std::size_t i = CONTAINER_HEADER_SIZE; i < flipped.size(); i += 11) flipped[i] ^= 0x5A;
                expect_same_decoding(flipped, label + " flipped");
            }
        }
    }
}

TEST(FastPaths, FusedDeadZoneEqualsTheTwoPasses) {
    // Products on both sides of every rounding and clamping edge, through
    // every threshold that a scale and cutoff can give.
    std::vector<float> values;
    for (int i = -40000; i <= 40000; i += 7) values.push_back(static_cast<float>(i) / 2048.0f);
    for (float edge : {0.5f, 1.5f, 2.5f, 13.5f, 14.5f, 32766.5f, 32767.5f, 40000.0f}) {
        for (float sign : {1.0f, -1.0f}) {
            values.push_back(sign * edge / 2048.0f);
            values.push_back(std::nextafter(sign * edge, 0.0f) / 2048.0f);
        }
    }
    values.push_back(std::numeric_limits<float>::quiet_NaN());
    values.push_back(-std::numeric_limits<float>::infinity());
    for (std::uint8_t s = 6; s <= 12; ++s) {
        for (CutoffLevel cutoff : {CutoffLevel::Low, CutoffLevel::Medium, CutoffLevel::High}) {
            CompressionOptions options;
            options.scale = *scale_from_byte(s);
            options.cutoff = cutoff;
            options.coder = EntropyCoder::Deflate;
            // A full compression of these values as a signal compares the
            // fused quantiser through the flat bytes.
            ASSERT_EQ(*compress_samples(values, options), plain_compress(values, options)) << int{s};
        }
    }
}
