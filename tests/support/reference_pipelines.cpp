/*
 * Rebuilds the compression and decompression pipelines from the library's separate stage
 * functions, so tests can compare the library's output against them step by step.
 * run_compression_stages normalises the samples, pads a short signal to the filter length,
 * decomposes it, picks the multiplier from the largest quantised coefficient, then quantises the
 * approximation band and the dead-zoned detail bands. plain_compress entropy-codes those bands and
 * writes the header in front of them. plain_decompress reverses this: it parses the header,
 * decodes the payload into one flat int16 sequence, splits it into bands, dequantises,
 * reconstructs and undoes the normalisation. Its failures come back as text rather than error
 * codes.
 */
#include "reference_pipelines.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "arans.hpp"
#include "cmodel.hpp"
#include "container.hpp"
#include "decompress_stages.hpp"
#include "deflate.hpp"

namespace quorvanet::testing {

CompressionStages run_compression_stages(std::span<const float> samples, const CompressionOptions& options) {
    CompressionStages s;
    // Dereferenced unchecked: the samples and options must be ones plan_compression accepts.
    s.levels = *plan_compression(samples.size(), options);
    const WaveletTransform transform = make_wavelet_transform(options.method);
    const std::size_t filter_length = transform.filter_length();
    s.normalized = *normalize_samples(samples);
    s.signal = s.normalized.values;
    // The decomposition needs at least filter_length values, so a shorter signal is extended
    // periodically by the difference.
    if (s.signal.size() < filter_length) {
        const std::vector<float> tail = periodic_pad_tail(s.signal, filter_length - s.signal.size());
        s.signal.insert(s.signal.end(), tail.begin(), tail.end());
    }
    s.decomposition = *transform.decompose(s.signal, s.levels);
    // M over every coefficient that is quantised, in a pass of its own.
    float largest = 0.0f;
    for (float c : s.decomposition.back().approximation) largest = std::max(largest, std::abs(c));
    for (const auto& level : s.decomposition) {
        for (float c : level.details) largest = std::max(largest, std::abs(c));
    }
    s.multiplier = clamp_free_multiplier(largest, requested_multiplier(options));
    s.bands.emplace_back();
    // The approximation becomes bands[0] and receives no dead zone; only the detail bands do.
    for (float c : s.decomposition.back().approximation) s.bands[0].push_back(quantize_coefficient(c, s.multiplier));
    for (auto& band : quantize_detail_bands(s.decomposition, s.multiplier)) {
        apply_dead_zone(band, dead_zone_threshold(options.scale, options.cutoff));
        s.bands.push_back(std::move(band));
    }
    return s;
}

void apply_dead_zone(std::span<std::int16_t> band, std::uint16_t threshold) {
    for (std::int16_t& q : band) q = dead_zone_coefficient(q, threshold);
}

// The views borrow from bands, which must outlive them.
std::vector<std::span<const std::int16_t>> band_views(const std::vector<std::vector<std::int16_t>>& bands) {
    return {bands.begin(), bands.end()};
}

// Concatenates the bands in order; each coefficient becomes two little-endian bytes.
std::vector<std::uint8_t> flat_coefficient_bytes(const std::vector<std::vector<std::int16_t>>& bands) {
    std::vector<std::int16_t> flat;
    for (const auto& band : bands) flat.insert(flat.end(), band.begin(), band.end());
    return coefficients_to_le_bytes(std::move(flat));
}

std::vector<std::uint8_t> plain_compress(std::span<const float> samples, const CompressionOptions& options) {
    const CompressionStages s = run_compression_stages(samples, options);
    std::vector<std::uint8_t> payload;
    // Both Cmodel and Auto record the Cmodel coder, matching what the roundtrip target expects.
    std::uint8_t coder = static_cast<std::uint8_t>(EntropyCoder::Cmodel);
    if (options.coder == EntropyCoder::Cmodel || options.coder == EntropyCoder::Auto) {
        payload = cmodel_encode(band_views(s.bands));
    } else {
        const std::vector<std::uint8_t> bytes = flat_coefficient_bytes(s.bands);
        coder = static_cast<std::uint8_t>(options.coder);
        payload = options.coder == EntropyCoder::Arans ? arans_encode(bytes) : *deflate_raw(bytes);
    }
    const ContainerHeader header{
        .method_code = method_code(options.method),
        .level_count = static_cast<std::uint8_t>(s.levels),
        .scale = options.scale,
        .coder = coder,
        .sample_count = static_cast<std::uint32_t>(samples.size()),
        .min = s.normalized.min,
        .max = s.normalized.max,
        .mean = s.normalized.mean,
        .payload_length = static_cast<std::uint32_t>(payload.size()),
        .multiplier = s.multiplier,
    };
    std::vector<std::uint8_t> container;
    write_container_header(header, container);
    container.insert(container.end(), payload.begin(), payload.end());
    return container;
}

std::expected<std::vector<float>, std::string> plain_decompress(std::span<const std::uint8_t> input) {
    const auto header = parse_container_header(input);
    if (!header) return std::unexpected(codec_error_text(header.error()));
    // Bytes after payload_length are ignored by the subspan below.
    if (input.size() - CONTAINER_HEADER_SIZE < header->payload_length) return std::unexpected("bounds");
    const auto payload = input.subspan(CONTAINER_HEADER_SIZE, header->payload_length);
    const WaveletTransform transform = make_wavelet_transform(*method_from_code(header->method_code));
    // Band lengths follow from the recorded sample count and level count, the same layout the
    // encoder produced.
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
        // Two bytes per coefficient; extra bytes are dropped, so 7 bytes for 3 coefficients pass
        // and the first 6 are used.
        if (bytes.size() / 2 < total) return std::unexpected("short");
        flat = bytes_to_i16_le(std::span(bytes).first(2 * total));
    }

    // The step is the reciprocal of the recorded multiplier, or of the scale's default.
    const float step = 1.0f / multiplier_or_default(header->multiplier, header->scale);
    std::vector<std::vector<float>> bands;
    std::uint64_t offset = 0;
    for (std::uint64_t length : lengths) {
        std::vector<float> band;
        for (std::uint64_t i = 0; i < length; ++i) band.push_back(static_cast<float>(flat[offset + i]) * step);
        bands.push_back(std::move(band));
        offset += length;
    }
    // bands[0] is the approximation; the remaining bands are details, in encoding order.
    const std::vector<std::span<const float>> details(bands.begin() + 1, bands.end());
    auto reconstructed = transform.reconstruct(details, bands[0]);
    if (!reconstructed) return std::unexpected(reconstructed.error());
    std::vector<float> out;
    const float range = header->max - header->min;
    // Always yields sample_count values: padded extras are dropped and missing positions become 0.
    for (std::size_t i = 0; i < header->sample_count; ++i) {
        if (i >= reconstructed->size()) {
            out.push_back(0.0f);
            continue;
        }
        // Computed as ((y + mean) * range) + min, the order whose rounding can pass the largest
        // float near the ends of the range.
        const float shifted = (*reconstructed)[i] + header->mean;
        const float scaled = shifted * range;
        out.push_back(scaled + header->min);
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, IoError> inflate_raw(std::span<const std::uint8_t> payload) {
    // Passing the largest size_t lets the prefix inflater run without an output cap.
    auto inflated = inflate_raw_prefix(payload, std::numeric_limits<std::size_t>::max());
    if (!inflated) return std::unexpected(std::move(inflated.error()));
    return std::move(inflated->bytes);
}

}  // namespace quorvanet::testing
