// Limits that both pipelines share: what a container can record, and so what
// the compressor accepts and the decompressor decodes.
#pragma once

#include <cstdint>

namespace quorvanet {

// Largest sample count a container records (the header's 32-bit count is
// read as a signed 31-bit one).
inline constexpr std::uint64_t MAX_SAMPLE_COUNT = 2147483647;

}  // namespace quorvanet
