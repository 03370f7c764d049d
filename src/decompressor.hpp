// Decompression: the decompress entry and the decompression pipeline.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codec_error.hpp"

namespace quorvanet {

// Container bytes of any length in, exactly the recorded number of samples out.
std::expected<std::vector<float>, CodecError> decompress_container(
    std::span<const std::uint8_t> input);

}  // namespace quorvanet
