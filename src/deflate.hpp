// Raw DEFLATE (RFC 1951, no zlib or gzip framing): the writer that makes the
// coder-0 payload and the reader that decodes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quorvanet {

// An I/O error of the DEFLATE writer or reader; `message` is its display text.
struct IoError {
    std::string message;
};

inline constexpr int DEFLATE_LEVEL = 6;
inline constexpr std::size_t DEFLATE_STAGING_SIZE = 32768;

// Raw DEFLATE of all of `data` at level 6. The build chooses the writer:
// libdeflate compresses the whole buffer in one pass; zlib's deflate takes
// the input in pieces and writes through a 32768-byte staging buffer. Both
// streams are valid raw DEFLATE that inflate_raw reads back to `data`, but
// their bytes differ. Throws std::bad_alloc when the compressor's state
// cannot be allocated. Errors: "deflate compression error" should either
// compressor report failure while finishing; with zlib, "corrupt deflate
// stream" should it fail while taking input and "failed to write whole
// buffer" should it take no byte.
std::expected<std::vector<std::uint8_t>, IoError> deflate_raw(std::span<const std::uint8_t> data);

// Reads a raw DEFLATE stream (zlib's streaming inflater, input offered 32768
// bytes at a time) to its end or to the end of `payload`, whichever comes
// first: bytes after the final block are ignored and a stream cut short just
// ends the output. "corrupt deflate stream" for a malformed stream, "out of
// memory" when the output cannot grow. The output grows geometrically and
// the inflater writes into it directly.
std::expected<std::vector<std::uint8_t>, IoError> inflate_raw(std::span<const std::uint8_t> payload);

}  // namespace quorvanet
