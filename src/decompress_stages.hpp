// The decompression pipeline's stages, for decompressor.cpp and its tests:
// decompress_payload and its companions. Callers of the codec use
// decompress_container (decompressor.hpp).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <vector>

#include "codec_error.hpp"
#include "codec_limits.hpp"
#include "io_error.hpp"
#include "types.hpp"
#include "wavelet.hpp"

namespace quorvanet {

// Per level, finest first: (approximation length, details length).
using BandSizes = std::vector<BandSize>;

// K + 1 lengths in band order: the coarsest approximation, then the details
// of levels 1 (finest) to K.
std::vector<std::uint64_t> band_lengths(const BandSizes& sizes);

// The payload decoded with the recorded coder, dequantised, reconstructed
// and denormalised into exactly n samples. `q` is positive and finite.
// Failures: DecompressionFailed (n above MAX_SAMPLE_COUNT, a level count
// below MIN_LEVEL_COUNT or above MAX_DECODED_LEVELS, the coder's failure,
// fewer coefficients than the bands need) and TransformFailed. Other failed
// allocations throw std::bad_alloc.
[[nodiscard]] std::expected<std::vector<float>, CodecError> decompress_payload(std::span<const std::uint8_t> payload,
                                                                               WaveletMethod method,
                                                                               std::uint64_t levels, std::uint64_t n,
                                                                               float min, float max, float mean,
                                                                               float q, EntropyCoder coder);

// The coefficient at `bytes`, two bytes little-endian (low byte first): the
// one reader of flat coefficient bytes, inline so that the loops calling it
// vectorise.
inline std::int16_t le_bytes_to_i16(const std::uint8_t* bytes) {
    std::int16_t v;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, bytes, 2);
    } else {
        v = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8));
    }
    return v;
}

// Little-endian 16-bit values, one per two bytes; `bytes` has even length.
std::vector<std::int16_t> bytes_to_i16_le(std::span<const std::uint8_t> bytes);

// DecompressionFailed carrying the error's text.
CodecError io_error_to_decompress_error(IoError&& error);

}  // namespace quorvanet
