#include "decompressor.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <string>

#include "arans.hpp"
#include "cmodel.hpp"
#include "compressor.hpp"
#include "container.hpp"

namespace quorvanet {
namespace {

std::unexpected<CodecError> failed(std::string reason) {
    return std::unexpected(CodecError::decompression_failed(std::move(reason)));
}

// The flat coefficient vector of the Cmodel bands, allocated once.
std::vector<std::int16_t> join_bands(const std::vector<std::vector<std::int16_t>>& bands,
                                     std::uint64_t total) {
    std::vector<std::int16_t> flat;
    flat.reserve(total);
    for (const auto& band : bands) flat.insert(flat.end(), band.begin(), band.end());
    return flat;
}

// The decoded bytes of a byte coder as the flat coefficient vector. An odd
// last byte is dropped; values beyond `needed` are never converted. A vector
// short of `needed` fails before anything is sized from the header.
std::expected<std::vector<std::int16_t>, CodecError> coefficients_from_bytes(std::vector<std::uint8_t>&& bytes,
                                                                             std::uint64_t needed) {
    const std::vector<std::uint8_t> owned = std::move(bytes);
    const std::uint64_t available = owned.size() / 2;
    if (available < needed) {
        return failed("Coefficient data holds " + std::to_string(available) + " values, but the bands need " +
                      std::to_string(needed));
    }
    return bytes_to_i16_le(std::span(owned).first(2 * needed));
}

std::vector<float> dequantize(std::span<const std::int16_t> band, float step) {
    std::vector<float> out(band.size());
    for (std::size_t i = 0; i < band.size(); ++i) out[i] = static_cast<float>(band[i]) * step;
    return out;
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
    if constexpr (std::endian::native == std::endian::little) {
        if (!out.empty()) std::memcpy(out.data(), bytes.data(), 2 * out.size());
    } else {
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
        }
    }
    return out;
}

CodecError io_error_to_decompress_error(IoError&& error) {
    IoError e = std::move(error);
    return CodecError::decompression_failed(std::move(e.message));
}

std::expected<std::vector<float>, CodecError> decompress_payload(std::span<const std::uint8_t> payload,
                                                                 WaveletMethod method, std::uint64_t levels,
                                                                 std::uint64_t n, float min, float max,
                                                                 float mean, float q, EntropyCoder coder) {
    if (n > MAX_SAMPLE_COUNT) {
        return failed("Can't decompress data bigger than " + std::to_string(MAX_SAMPLE_COUNT) +
                      ", but data was " + std::to_string(n));
    }
    if (levels > MAX_DECODED_LEVELS) return failed("Max supported level is 10 but it was " + std::to_string(levels));
    if (levels == 0) return failed("Min supported level is 1 but it was " + std::to_string(levels));

    const WaveletTransform transform = make_wavelet_transform(method);
    const BandSizes sizes = recorded_band_sizes(transform, n, levels);
    const std::vector<std::uint64_t> lengths = band_lengths(sizes);
    const std::uint64_t total = std::accumulate(lengths.begin(), lengths.end(), std::uint64_t{0});

    std::vector<std::int16_t> flat;
    switch (coder) {
        case EntropyCoder::Cmodel:
        case EntropyCoder::Auto: {
            auto bands = cmodel_decode(payload, lengths);
            if (!bands) return failed(cmodel_error_text(bands.error()));
            flat = join_bands(*bands, total);
            break;
        }
        case EntropyCoder::Arans: {
            auto bytes = arans_decode(payload);
            if (!bytes) return failed(arans_error_text(bytes.error()));
            auto coefficients = coefficients_from_bytes(std::move(*bytes), total);
            if (!coefficients) return std::unexpected(std::move(coefficients.error()));
            flat = std::move(*coefficients);
            break;
        }
        case EntropyCoder::Deflate: {
            auto bytes = inflate_raw(payload);
            if (!bytes) return std::unexpected(io_error_to_decompress_error(std::move(bytes.error())));
            auto coefficients = coefficients_from_bytes(std::move(*bytes), total);
            if (!coefficients) return std::unexpected(std::move(coefficients.error()));
            flat = std::move(*coefficients);
            break;
        }
    }

    // One reciprocal for the whole call, the same for every band.
    const float step = 1.0f / q;
    const std::span<const std::int16_t> all(flat);
    const std::vector<float> approximation = dequantize(all.first(lengths[0]), step);
    std::vector<std::vector<float>> details;
    details.reserve(sizes.size());
    std::uint64_t offset = lengths[0];
    for (std::size_t j = 1; j < lengths.size(); ++j) {
        details.push_back(dequantize(all.subspan(offset, lengths[j]), step));
        offset += lengths[j];
    }
    std::vector<std::int16_t>().swap(flat);

    const std::vector<std::span<const float>> detail_views(details.begin(), details.end());
    auto reconstructed = transform.reconstruct(detail_views, approximation);
    if (!reconstructed) return std::unexpected(CodecError::transform_failed(std::move(reconstructed.error())));
    std::vector<float> out = std::move(*reconstructed);

    // Three separately rounded operations per sample; surplus samples are
    // dropped first, and samples added to reach n stay 0.0.
    const float range = max - min;
    out.resize(std::min<std::uint64_t>(out.size(), n));
    for (float& y : out) y = ((y + mean) * range) + min;
    out.resize(n, 0.0f);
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
    return decompress_payload(input.subspan(CONTAINER_HEADER_SIZE, header->payload_length), method,
                              header->level_count, header->sample_count, header->min, header->max,
                              header->mean, q, static_cast<EntropyCoder>(header->coder));
}

}  // namespace quorvanet
