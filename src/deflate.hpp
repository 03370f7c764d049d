// Raw DEFLATE (RFC 1951, no zlib or gzip framing): the writer that makes the
// coder-0 payload and the reader that decodes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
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

// Streaming raw DEFLATE compressor at level 6 writing into a growing vector
// through a 32768-byte output staging buffer. Throws std::bad_alloc when zlib
// cannot allocate its state.
class DeflateWriter {
public:
    DeflateWriter();
    ~DeflateWriter();
    DeflateWriter(const DeflateWriter&) = delete;
    DeflateWriter& operator=(const DeflateWriter&) = delete;

    // Takes some bytes of `data` and returns how many (0 only when no
    // progress was possible); "corrupt deflate stream" when the compressor
    // reports an error while taking input.
    std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> data);
    // Flushes the final block; "deflate compression error" on failure.
    std::expected<std::vector<std::uint8_t>, IoError> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Writes all of `data` and finishes the stream. A write that takes nothing
// fails with "failed to write whole buffer".
std::expected<std::vector<std::uint8_t>, IoError> deflate_raw(std::span<const std::uint8_t> data);

// Reads a raw DEFLATE stream to its end or to the end of `payload`, whichever
// comes first: bytes after the final block are ignored and a stream cut short
// just ends the output. "corrupt deflate stream" for a malformed stream,
// "out of memory" when the output cannot grow.
std::expected<std::vector<std::uint8_t>, IoError> inflate_raw(std::span<const std::uint8_t> payload);

}  // namespace quorvanet
