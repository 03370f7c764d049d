// The pipelines' fast paths (one flat buffer quantised with the dead zone in
// one pass, coder bytes read in place, dequantisation into uninitialised
// buffers, the vectorised loops) against the plain forms built here from the
// unit-level operations, step by step in the reference order: every
// container byte and every decoded bit must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "arans.hpp"
#include "cmodel.hpp"
#include "compressor.hpp"
#include "container.hpp"
#include "decompressor.hpp"
#include "deflate.hpp"
#include "wavelet.hpp"

using namespace quorvanet;

namespace {

const WaveletMethod METHODS[] = {WaveletMethod::Cdf53, WaveletMethod::Cdf97, WaveletMethod::Db4, WaveletMethod::Sym4};
const EntropyCoder CODERS[] = {EntropyCoder::Deflate, EntropyCoder::Arans, EntropyCoder::Cmodel, EntropyCoder::Auto};

// The container of compress_samples built from the plain steps: quantise
// every band into a vector of its own, apply the dead zone in a second pass,
// build the flat buffer by appending and convert it with
// coefficients_to_le_bytes. The multiplier comes from a separate pass for M.
std::vector<std::uint8_t> plain_compress(std::span<const float> samples, const CompressionOptions& options) {
    const std::uint64_t levels = *plan_compression(samples.size(), options);
    const WaveletTransform transform = make_wavelet_transform(options.method);
    const std::size_t filter_length = transform.filter_length();
    auto normalized = *normalize_samples(samples);
    std::vector<float> signal = normalized.values;
    if (signal.size() < filter_length) {
        const std::vector<float> tail = periodic_pad_tail(signal, filter_length - signal.size());
        signal.insert(signal.end(), tail.begin(), tail.end());
    }
    const auto decomposed = *transform.decompose(signal, levels);
    // M over every coefficient that is quantised, in a pass of its own.
    float largest = 0.0f;
    for (float c : decomposed.back().approximation) largest = std::max(largest, std::abs(c));
    for (const auto& level : decomposed) {
        for (float c : level.details) largest = std::max(largest, std::abs(c));
    }
    const float m = clamp_free_multiplier(largest, requested_multiplier(options));
    std::vector<std::vector<std::int16_t>> bands;
    bands.emplace_back();
    for (float c : decomposed.back().approximation) bands[0].push_back(quantize_coefficient(c, m));
    for (auto& band : quantize_detail_bands(decomposed, m)) {
        apply_dead_zone(band, dead_zone_threshold(options.scale, options.cutoff));
        bands.push_back(std::move(band));
    }

    std::vector<std::uint8_t> payload;
    std::uint8_t coder = static_cast<std::uint8_t>(EntropyCoder::Cmodel);
    if (options.coder == EntropyCoder::Cmodel || options.coder == EntropyCoder::Auto) {
        const std::vector<std::span<const std::int16_t>> views(bands.begin(), bands.end());
        payload = cmodel_encode(views);
    } else {
        std::vector<std::int16_t> flat;
        for (const auto& band : bands) flat.insert(flat.end(), band.begin(), band.end());
        const std::vector<std::uint8_t> bytes = coefficients_to_le_bytes(std::move(flat));
        coder = static_cast<std::uint8_t>(options.coder);
        payload = options.coder == EntropyCoder::Arans ? arans_encode(bytes) : *deflate_raw(bytes);
    }
    const ContainerHeader header{
        .method_code = method_code(options.method),
        .level_count = static_cast<std::uint8_t>(levels),
        .scale = options.scale,
        .coder = coder,
        .sample_count = static_cast<std::uint32_t>(samples.size()),
        .min = normalized.min,
        .max = normalized.max,
        .mean = normalized.mean,
        .payload_length = static_cast<std::uint32_t>(payload.size()),
        .multiplier = m,
    };
    std::vector<std::uint8_t> container;
    write_container_header(header, container);
    container.insert(container.end(), payload.begin(), payload.end());
    return container;
}

// decompress_container from the plain steps: a joined flat vector, or
// bytes_to_i16_le of the decoded bytes; one scalar dequantisation loop per
// band vector; a scalar denormalisation loop. Failures come back as text.
std::expected<std::vector<float>, std::string> plain_decompress(std::span<const std::uint8_t> input) {
    const auto header = parse_container_header(input);
    if (!header) return std::unexpected(codec_error_text(header.error()));
    if (input.size() - CONTAINER_HEADER_SIZE < header->payload_length) return std::unexpected("bounds");
    const auto payload = input.subspan(CONTAINER_HEADER_SIZE, header->payload_length);
    const WaveletTransform transform = make_wavelet_transform(*method_from_code(header->method_code));
    const auto lengths = band_lengths(recorded_band_sizes(transform, header->sample_count, header->level_count));
    const std::uint64_t total = std::accumulate(lengths.begin(), lengths.end(), std::uint64_t{0});

    std::vector<std::int16_t> flat;
    if (header->coder == 2) {
        auto bands = cmodel_decode(payload, lengths);
        if (!bands) return std::unexpected(cmodel_error_text(bands.error()));
        for (const auto& band : *bands) flat.insert(flat.end(), band.begin(), band.end());
    } else {
        std::vector<std::uint8_t> bytes;
        if (header->coder == 1) {
            auto decoded = arans_decode(payload);
            if (!decoded) return std::unexpected(arans_error_text(decoded.error()));
            bytes = std::move(*decoded);
        } else {
            auto decoded = inflate_raw(payload);
            if (!decoded) return std::unexpected(decoded.error().message);
            bytes = std::move(*decoded);
        }
        if (bytes.size() / 2 < total) return std::unexpected("short");
        flat = bytes_to_i16_le(std::span(bytes).first(2 * total));
    }

    const float step = 1.0f / multiplier_or_default(header->multiplier, header->scale);
    std::vector<std::vector<float>> bands;
    std::uint64_t offset = 0;
    for (std::uint64_t length : lengths) {
        std::vector<float> band;
        for (std::uint64_t i = 0; i < length; ++i) band.push_back(static_cast<float>(flat[offset + i]) * step);
        bands.push_back(std::move(band));
        offset += length;
    }
    const std::vector<std::span<const float>> details(bands.begin() + 1, bands.end());
    auto reconstructed = transform.reconstruct(details, bands[0]);
    if (!reconstructed) return std::unexpected(reconstructed.error());
    std::vector<float> out;
    const float range = header->max - header->min;
    for (std::size_t i = 0; i < header->sample_count; ++i) {
        if (i >= reconstructed->size()) {
            out.push_back(0.0f);
            continue;
        }
        const float shifted = (*reconstructed)[i] + header->mean;
        const float scaled = shifted * range;
        out.push_back(scaled + header->min);
    }
    return out;
}

std::vector<float> test_signal(std::size_t n, unsigned kind, std::mt19937& rng) {
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> v(n);
    float walk = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i);
        switch (kind % 4) {
            case 0: v[i] = noise(rng) * 40.0f; break;  // large coefficients, widths up to 16
            case 1: v[i] = std::sin(t * 0.02f) + 0.01f * noise(rng); break;
            case 2: v[i] = walk += noise(rng); break;
            default: v[i] = (i % 97 == 0) ? 1.0e4f : 0.001f * noise(rng); break;  // spikes saturate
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
                std::vector<std::uint8_t> cut(fast->begin(), fast->end() - static_cast<std::ptrdiff_t>(
                                                                        (fast->size() - CONTAINER_HEADER_SIZE) / 3));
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
