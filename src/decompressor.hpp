// Decompression: the decompress entry and the decompression pipeline.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codec_error.hpp"
#include "deflate.hpp"
#include "types.hpp"
#include "wavelet.hpp"

namespace quorvanet {

// Container bytes of any length in, exactly the recorded number of samples out.
std::expected<std::vector<float>, CodecError> decompress_container(
    std::span<const std::uint8_t> input);

// Largest level count a container may record.
inline constexpr std::uint64_t MAX_DECODED_LEVELS = 10;

// Per level, finest first: (approximation length, details length).
using BandSizes = std::vector<BandSize>;

// K + 1 lengths in band order: the coarsest approximation, then the details
// of levels 1 (finest) to K.
std::vector<std::uint64_t> band_lengths(const BandSizes& sizes);

// The payload decoded with the recorded coder, dequantised, reconstructed
// and denormalised into exactly n samples. `q` is positive and finite.
std::expected<std::vector<float>, CodecError> decompress_payload(std::span<const std::uint8_t> payload,
                                                                 WaveletMethod method, std::uint64_t levels,
                                                                 std::uint64_t n, float min, float max,
                                                                 float mean, float q, EntropyCoder coder);

// Little-endian 16-bit values, one per two bytes; `bytes` has even length.
std::vector<std::int16_t> bytes_to_i16_le(std::span<const std::uint8_t> bytes);

CodecError io_error_to_decompress_error(IoError&& error);

}  // namespace quorvanet
