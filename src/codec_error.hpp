// CodecError: the codec's single error type. Every codec operation returns
// its result or one of these; nothing in the codec throws on bad input.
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
