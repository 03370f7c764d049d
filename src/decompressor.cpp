#include "decompressor.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <string>

#include "arans.hpp"
#include "buffers.hpp"
#include "cmodel.hpp"
#include "codec_limits.hpp"
#include "container.hpp"
#include "decompress_stages.hpp"
#include "deflate.hpp"

namespace quorvanet {
namespace {

std::unexpected<CodecError> failed(std::string reason) {
    return std::unexpected(CodecError::decompression_failed(std::move(reason)));
}

// The dequantising loops stay whole, one pass per band from where the coder
// left its output into the band's final place: a 16-bit copy of the
// coefficients first would add a pass and a buffer.

// v * step for every coefficient: one rounded multiplication each.
void dequantize(std::span<const std::int16_t> band, float step, float* out) {
    for (std::size_t i = 0; i < band.size(); ++i) out[i] = static_cast<float>(band[i]) * step;
}

// The same for `count` coefficients stored as little-endian byte pairs, read
// in place: no 16-bit copy of the coefficients is made.
void dequantize_le_bytes(const std::uint8_t* bytes, std::size_t count, float step, float* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(le_bytes_to_i16(bytes + 2 * i)) * step;
}

// Dequantised bands in QuantizedBands order (the coarsest approximation,
// then the details of levels 1 to K), back to back in one buffer that is
// allocated once, after the coder has decoded, and left uninitialised until
// the dequantisation writes it: each page is touched once, by that write.
// Its allocation is not one reported as a value: it throws std::bad_alloc.
struct DequantizedBands {
    std::unique_ptr<float[]> values;
    std::vector<std::span<const float>> bands;

    DequantizedBands() = default;
    explicit DequantizedBands(std::uint64_t total) : values(new float[total]) {
        advise_huge_pages(values.get(), total * sizeof(float));
    }
};

DequantizedBands dequantize_bands(const std::vector<std::vector<std::int16_t>>& bands, std::uint64_t total,
                                  float step) {
    DequantizedBands out(total);
    out.bands.reserve(bands.size());
    float* next = out.values.get();
    for (const auto& band : bands) {
        dequantize(band, step, next);
        out.bands.emplace_back(next, band.size());
        next += band.size();
    }
    return out;
}

// The decoded bytes of a byte coder, cut into bands of `lengths` and
// dequantised. `decoded` holds the start of the coder's output, at least the
// 2 * `total` bytes the bands take whenever the whole output does. An odd
// last byte and values beyond the bands are ignored; an output short of the
// bands fails.
[[nodiscard]]
std::expected<DequantizedBands, CodecError> dequantize_byte_bands(const DecodedPrefix& decoded,
                                                                  std::span<const std::uint64_t> lengths,
                                                                  std::uint64_t total, float step) {
    const std::uint64_t available = decoded.produced / 2;
    if (available < total) {
        return failed("Coefficient data holds " + std::to_string(available) + " values, but the bands need " +
                      std::to_string(total));
    }
    DequantizedBands out(total);
    out.bands.reserve(lengths.size());
    std::uint64_t offset = 0;
    for (std::uint64_t length : lengths) {
        float* const band = out.values.get() + offset;
        dequantize_le_bytes(decoded.bytes.data() + 2 * offset, length, step, band);
        out.bands.emplace_back(band, length);
        offset += length;
    }
    return out;
}

// Step 1: the recorded counts, checked before anything is allocated.
[[nodiscard]] std::optional<CodecError> check_recorded_counts(std::uint64_t n, std::uint64_t levels) {
    if (n > MAX_SAMPLE_COUNT) {
        return CodecError::decompression_failed("Can't decompress data bigger than " +
                                                std::to_string(MAX_SAMPLE_COUNT) + ", but data was " +
                                                std::to_string(n));
    }
    if (levels > MAX_DECODED_LEVELS) {
        return CodecError::decompression_failed("Max supported level is " + std::to_string(MAX_DECODED_LEVELS) +
                                                " but it was " + std::to_string(levels));
    }
    if (levels < MIN_LEVEL_COUNT) {
        return CodecError::decompression_failed("Min supported level is " + std::to_string(MIN_LEVEL_COUNT) +
                                                " but it was " + std::to_string(levels));
    }
    return std::nullopt;
}

// Steps 4 and 5: the payload decoded with the recorded coder into the bands
// of `lengths` (`total` coefficients), each dequantised with `step`. Each
// coder's output is dequantised straight from where it was decoded, and
// released before this returns.
[[nodiscard]]
std::expected<DequantizedBands, CodecError> decode_and_dequantize(std::span<const std::uint8_t> payload,
                                                                  EntropyCoder coder,
                                                                  std::span<const std::uint64_t> lengths,
                                                                  std::uint64_t total, float step) {
    switch (coder) {
        case EntropyCoder::Cmodel:
        case EntropyCoder::Auto: {
            auto decoded = cmodel_decode(payload, lengths);
            if (!decoded) return failed(cmodel_error_text(decoded.error()));
            return dequantize_bands(*decoded, total, step);
        }
        case EntropyCoder::Arans: {
            // Both planes are decoded to their end, so a truncated stream
            // fails wherever it is cut, but only the bytes the bands take are
            // stored: a long plane behind a short header costs time, not
            // memory.
            auto decoded = arans_decode_prefix(payload, 2 * total);
            if (!decoded) return failed(arans_error_text(decoded.error()));
            return dequantize_byte_bands(*decoded, lengths, total, step);
        }
        case EntropyCoder::Deflate:
            break;
    }
    // Deflate. The stream is read to its end, so damage anywhere in it
    // fails, but only the bytes the bands take are kept: what it inflates to
    // beyond them is counted, never stored.
    auto inflated = inflate_raw_prefix(payload, 2 * total);
    if (!inflated) return std::unexpected(io_error_to_decompress_error(std::move(inflated.error())));
    return dequantize_byte_bands(*inflated, lengths, total, step);
}

// Steps 7 and 8: three separately rounded operations per sample; surplus
// samples are dropped first, and samples added to reach n stay 0.0.
void denormalize_to_count(std::vector<float>& signal, std::uint64_t n, float min, float max, float mean) {
    const float range = max - min;
    signal.resize(std::min<std::uint64_t>(signal.size(), n));
    for (float& y : signal) y = ((y + mean) * range) + min;
    signal.resize(n, 0.0f);
}

}  // namespace

std::vector<std::uint64_t> band_lengths(const BandSizes& sizes) {
    std::vector<std::uint64_t> lengths;
    lengths.reserve(sizes.size() + 1);
    lengths.push_back(sizes.empty() ? 0 : sizes.back().approximation);
    for (const BandSize& s : sizes) lengths.push_back(s.details);
    return lengths;
}

std::vector<std::int16_t> bytes_to_i16_le(std::span<const std::uint8_t> bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = le_bytes_to_i16(bytes.data() + 2 * i);
    return out;
}

CodecError io_error_to_decompress_error(IoError&& error) {
    IoError e = std::move(error);
    return CodecError::decompression_failed(std::move(e.message));
}

std::expected<std::vector<float>, CodecError> decompress_payload(std::span<const std::uint8_t> payload,
                                                                 WaveletMethod method, std::uint64_t levels,
                                                                 std::uint64_t n, float min, float max, float mean,
                                                                 float q, EntropyCoder coder) {
    if (auto refused = check_recorded_counts(n, levels)) return std::unexpected(std::move(*refused));

    const WaveletTransform transform = make_wavelet_transform(method);
    const std::vector<std::uint64_t> lengths = band_lengths(recorded_band_sizes(transform, n, levels));
    const std::uint64_t total = std::accumulate(lengths.begin(), lengths.end(), std::uint64_t{0});

    // One reciprocal for the whole call, the same for every band.
    auto bands = decode_and_dequantize(payload, coder, lengths, total, 1.0f / q);
    if (!bands) return std::unexpected(std::move(bands.error()));

    const std::span<const std::span<const float>> details = std::span(bands->bands).subspan(1);
    auto reconstructed = transform.reconstruct(details, bands->bands[0]);
    *bands = DequantizedBands();
    if (!reconstructed) return std::unexpected(CodecError::transform_failed(std::move(reconstructed.error())));
    std::vector<float> out = std::move(*reconstructed);
    denormalize_to_count(out, n, min, max, mean);
    return out;
}

std::expected<std::vector<float>, CodecError> decompress_container(std::span<const std::uint8_t> input) {
    const auto header = parse_container_header(input);
    if (!header) return std::unexpected(header.error());
    const std::uint64_t available = input.size() - CONTAINER_HEADER_SIZE;
    if (available < header->payload_length) {
        return failed("Minimum data size is " + std::to_string(CONTAINER_HEADER_SIZE + header->payload_length) +
                      ", but it was " + std::to_string(input.size()));
    }
    const WaveletMethod method = *method_from_code(header->method_code);
    const float q = multiplier_or_default(header->multiplier, header->scale);
    return decompress_payload(input.subspan(CONTAINER_HEADER_SIZE, header->payload_length), method, header->level_count,
                              header->sample_count, header->min, header->max, header->mean, q,
                              static_cast<EntropyCoder>(header->coder));
}

}  // namespace quorvanet
