// Raw DEFLATE (RFC 1951, no zlib or gzip framing): the writer that makes the
// coder-0 payload and the reader that decodes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "buffers.hpp"
#include "io_error.hpp"

namespace quorvanet {

inline constexpr int DEFLATE_LEVEL = 6;
// The zlib writer's output staging buffer.
inline constexpr std::size_t DEFLATE_OUTPUT_STAGING_SIZE = 32768;
// The reader offers its input to the inflater this many bytes at a time.
inline constexpr std::size_t INFLATE_INPUT_CHUNK = 32768;
// Where the reader inflates output beyond the bytes it keeps.
inline constexpr std::size_t INFLATE_SCRATCH_SIZE = std::size_t{1} << 16;

// Raw DEFLATE of all of `data` at level 6. The build chooses the writer:
// libdeflate compresses the whole buffer in one pass; zlib's deflate takes
// the input in pieces and writes through a 32768-byte staging buffer. Both
// streams are valid raw DEFLATE that inflate_raw_prefix reads back, but
// their bytes differ. Throws std::bad_alloc when the compressor's state
// cannot be allocated. Errors: "deflate compression error" should either
// compressor report failure while finishing; with zlib, "corrupt deflate
// stream" should it fail while taking input and "failed to write whole
// buffer" should it take no byte.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> deflate_raw(std::span<const std::uint8_t> data);

// Reads a raw DEFLATE stream (zlib's streaming inflater, input offered 32768
// bytes at a time) to its end or to the end of `payload`, whichever comes
// first: bytes after the final block are ignored and a stream cut short just
// ends the output. "corrupt deflate stream" for a malformed stream anywhere
// in it, "out of memory" when the kept output cannot grow or any other
// memory of the reader (its scratch, zlib's state) cannot be had. Only the
// first `keep` bytes are kept; the rest is inflated into a fixed scratch
// buffer of INFLATE_SCRATCH_SIZE bytes and only counted, so memory stays bounded by
// `keep` whatever the stream inflates to. The kept bytes are reserved at
// once when the payload could fill them; otherwise they grow geometrically
// up to `keep`. The inflater writes into them directly.
[[nodiscard]] std::expected<DecodedPrefix, IoError> inflate_raw_prefix(std::span<const std::uint8_t> payload,
                                                                       std::size_t keep);

}  // namespace quorvanet
