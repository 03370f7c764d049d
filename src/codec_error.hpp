// CodecError: the codec's single error type. Every codec operation returns
// its result or one of these; nothing in the codec throws on bad input.
//
// Allocation failure, one rule for the whole codec. Buffers are allocated
// with throwing `new` and std::vector, and a failed allocation propagates as
// std::bad_alloc to the caller of the entry point (the Python module's call
// guard turns it into MemoryError). Exactly these allocations are reported
// as values instead, each through the try_ helpers of buffers.hpp, never by
// a catch of their own:
// - the flat coefficient buffer (compression; it holds the quantised bands
//   for every coder): OutOfMemory carrying D, the number of coefficients
//   asked for beyond band 0;
// - the DEFLATE reader's memory (its output, its scratch, zlib's state):
//   DecompressionFailed with "out of memory";
// - the arans decoder's plane and output buffers: its
//   InconsistentOrOversizedLength, wrapped as DecompressionFailed;
// - the wavelet transform's level outputs (forward and inverse): its
//   "Cannot allocate {} bytes to vector", wrapped as TransformFailed.
// A C library that reports its own allocation failure (zlib's Z_MEM_ERROR,
// a null libdeflate compressor) outside these places throws std::bad_alloc,
// as `new` would.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quorvanet {

// Declaration order is part of the contract (kinds are numbered from 0).
enum class CodecErrorKind : std::uint8_t {
    InvalidMethodCode = 0,      // 4 raw header bytes (8..11)
    InvalidMagic = 1,           // 4 raw header bytes (0..3)
    InvalidMethodPrefix = 2,    // 2 raw header bytes (6, 7)
    InvalidHeaderVersion = 3,   // 2 raw header bytes (4, 5)
    TransformFailed = 4,        // text
    Io = 5,                     // text
    OutOfMemory = 6,            // count
    InvalidHeader = 7,          // nothing
    UnsupportedConfiguration = 8,  // text
    DecompressionFailed = 9,    // text
    UnsupportedScale = 10,      // byte
    UnknownEntropyCoder = 11,   // byte
};

// A tagged value: `kind` says which of the payload fields is meaningful.
struct CodecError {
    CodecErrorKind kind{};
    std::array<std::uint8_t, 4> raw{};  // header bytes (kinds 0..3)
    std::uint8_t raw_len = 0;           // 2 or 4 for kinds 0..3
    std::uint64_t number = 0;           // count (6) or byte (10, 11)
    std::string text;                   // kinds 4, 5, 8, 9

    static CodecError invalid_method_code(std::span<const std::uint8_t, 4> bytes);
    static CodecError invalid_magic(std::span<const std::uint8_t, 4> bytes);
    static CodecError invalid_method_prefix(std::span<const std::uint8_t, 2> bytes);
    static CodecError invalid_header_version(std::span<const std::uint8_t, 2> bytes);
    static CodecError transform_failed(std::string text);
    static CodecError io(std::string text);
    static CodecError out_of_memory(std::uint64_t count);
    static CodecError invalid_header();
    static CodecError unsupported_configuration(std::string text);
    static CodecError decompression_failed(std::string text);
    static CodecError unsupported_scale(std::uint8_t scale);
    static CodecError unknown_entropy_coder(std::uint8_t coder);
};

// Appends the error's English message to `sink`. Reads nothing but `error`.
void codec_error_text(const CodecError& error, std::string& sink);

// Convenience: the message as a new string.
std::string codec_error_text(const CodecError& error);

}  // namespace quorvanet
