// Decompression: the decompress entry. The pipeline's stages are in
// decompress_stages.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codec_error.hpp"

namespace quorvanet {

// Container bytes of any length in, exactly the recorded number of samples
// out. Reads the input only, in place.
//
// Failures, in the order they are checked:
// - the header checks: InvalidHeader (fewer than 52 bytes, a minimum,
//   maximum or mean that is not finite), InvalidMagic, InvalidHeaderVersion,
//   InvalidMethodPrefix, InvalidMethodCode, UnsupportedScale,
//   UnknownEntropyCoder;
// - DecompressionFailed: a payload shorter than recorded; a sample count
//   above MAX_SAMPLE_COUNT; a level count below MIN_LEVEL_COUNT (1) or
//   above MAX_DECODED_LEVELS (10); the coder's failure (the cmodel or arans
//   decoder's text, "corrupt deflate stream", "out of memory" of the DEFLATE
//   reader); fewer coefficients than the bands need;
// - the inverse transform's failure: TransformFailed.
// Any other allocation that fails (the decoded bands, the dequantised
// coefficients, the result) throws std::bad_alloc.
[[nodiscard]] std::expected<std::vector<float>, CodecError> decompress_container(std::span<const std::uint8_t> input);

}  // namespace quorvanet
