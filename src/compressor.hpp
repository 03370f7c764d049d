// Compression: the compress entry and the compression pipeline.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codec_error.hpp"
#include "types.hpp"

namespace quorvanet {

// n float32 samples (n may be 0) in, one container (52-byte header and the
// payload) out.
std::expected<std::vector<std::uint8_t>, CodecError> compress_samples(
    std::span<const float> samples, const CompressionOptions& options);

}  // namespace quorvanet
