// Limits that the container format sets: what a container can record, and so
// what the compressor accepts and the decompressor decodes. Every check of
// one of these bounds, and every message that states one, uses its name here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace quorvanet {

// Largest sample count a container records (the header's 32-bit count is
// read as a signed 31-bit one).
inline constexpr std::uint64_t MAX_SAMPLE_COUNT = 2147483647;
static_assert(MAX_SAMPLE_COUNT == std::numeric_limits<std::int32_t>::max());

// Level counts: the compressor writes MIN_LEVEL_COUNT to MAX_ENCODED_LEVELS
// levels, the decompressor reads MIN_LEVEL_COUNT to MAX_DECODED_LEVELS.
inline constexpr std::uint64_t MIN_LEVEL_COUNT = 1;
inline constexpr std::uint64_t MAX_ENCODED_LEVELS = 8;
inline constexpr std::uint64_t MAX_DECODED_LEVELS = 10;
static_assert(MAX_ENCODED_LEVELS <= MAX_DECODED_LEVELS, "every written container must be readable");
static_assert(MAX_DECODED_LEVELS <= std::numeric_limits<std::uint8_t>::max(), "the header's level count is one byte");

// Quantiser scales, MIN_SCALE to MAX_SCALE; 2^scale is the default multiplier.
inline constexpr std::uint8_t MIN_SCALE = 6;
inline constexpr std::uint8_t MAX_SCALE = 12;
inline constexpr std::size_t SCALE_COUNT = MAX_SCALE - MIN_SCALE + 1;

// Largest coder byte a container records: 0 Deflate, 1 Arans, 2 Cmodel.
inline constexpr std::uint8_t MAX_RECORDED_CODER = 2;

// Longest payload the header's 32-bit length field records, in bytes.
inline constexpr std::uint64_t MAX_PAYLOAD_LENGTH = std::numeric_limits<std::uint32_t>::max();

// The arans decoder refuses byte planes longer than this (2^28). Each plane
// holds one byte per coefficient, so it bounds the coefficients of a
// container coded with arans.
inline constexpr std::uint64_t ARANS_MAX_PLANE_LENGTH = std::uint64_t{1} << 28;

}  // namespace quorvanet
