// arans: lossless adaptive byte coder. Splits the input into two byte planes
// (even and odd offsets) and codes each plane bitwise against an adaptive
// model whose context is the previous byte of the same plane.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "buffers.hpp"
#include "codec_limits.hpp"  // ARANS_MAX_PLANE_LENGTH, the decoder's plane limit

namespace quorvanet {

enum class AransError : std::uint8_t { Truncated = 0, InconsistentOrOversizedLength = 1 };

std::string arans_error_text(AransError error);

std::vector<std::uint8_t> arans_encode(std::span<const std::uint8_t> input);
// Refuses a stream only as its steps say; a plane or output buffer that
// cannot be reserved is InconsistentOrOversizedLength. Other allocations
// (the model table, a stored-form copy) throw std::bad_alloc.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AransError> arans_decode(std::span<const std::uint8_t> stream);

// arans_decode, with the same checks in the same order and the same
// failures, keeping only the first `keep` output bytes: both planes are
// decoded to their end, but each stores only the bytes that the kept output
// takes, so memory stays bounded by `keep` whatever length the stream
// claims. The reservations that fail as length faults are those of the kept
// bytes.
[[nodiscard]] std::expected<DecodedPrefix, AransError> arans_decode_prefix(std::span<const std::uint8_t> stream,
                                                                           std::uint64_t keep);

// `bytes` has even length; returns plane 0 (even offsets) and plane 1 (odd).
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> split_byte_planes(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encode_byte_plane(std::span<const std::uint8_t> plane, std::uint32_t context_bits);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, AransError> decode_byte_plane(
    std::span<const std::uint8_t> coded, std::uint64_t plane_length, std::uint32_t context_bits);

// decode_byte_plane that decodes all `plane_length` bytes but stores only the
// first min(plane_length, keep).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AransError> decode_byte_plane_prefix(
    std::span<const std::uint8_t> coded, std::uint64_t plane_length, std::uint32_t context_bits, std::uint64_t keep);

// Unsigned LEB128, at most ten bytes; advances `position` past what it read.
[[nodiscard]] std::expected<std::uint64_t, AransError> read_leb128(std::span<const std::uint8_t> data,
                                                                   std::uint64_t& position);

}  // namespace quorvanet
