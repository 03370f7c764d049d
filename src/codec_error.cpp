/*
 * Builds CodecError values and renders them as English messages. Each private helper sets `kind`
 * and exactly one payload field (raw bytes, text or number), and each public factory calls the
 * helper matching its kind's payload. The sink form of codec_error_text switches on `kind` and
 * appends to the caller's string, and the string-returning form wraps it. Raw header bytes are
 * printed only when all of them form well-formed UTF-8; otherwise each byte becomes '?'.
 */
#include "codec_error.hpp"

#include <algorithm>
#include <string_view>

#include "codec_limits.hpp"

namespace quorvanet {
namespace {

// Callers pass spans of fixed extent 4 or 2, so the copy always fits the 4-byte `raw` array and
// raw_len ends up 2 or 4.
CodecError with_raw(CodecErrorKind kind, std::span<const std::uint8_t> bytes) {
    CodecError e;
    e.kind = kind;
    std::copy(bytes.begin(), bytes.end(), e.raw.begin());
    e.raw_len = static_cast<std::uint8_t>(bytes.size());
    return e;
}

CodecError with_text(CodecErrorKind kind, std::string text) {
    CodecError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

CodecError with_number(CodecErrorKind kind, std::uint64_t number) {
    CodecError e;
    e.kind = kind;
    e.number = number;
    return e;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// stray continuation byte, no sequence cut off by the end.
bool is_well_formed_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        std::size_t len;
        // Only the second byte's allowed range depends on the lead byte. For example, lead 0xE0
        // narrows it to A0..BF, which rejects three-byte encodings of code points below U+0800.
        std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;  // overlong
            if (b == 0xED) hi = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;  // overlong
            if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // The length is checked before any continuation byte is read, so a cut-off sequence fails
        // instead of reading past the end. For example, E2 82 at the end gives len 3 with 2 bytes
        // left, so the result is false.
        if (s.size() - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

// The bytes as the text they spell, or one '?' per byte; never in part.
void append_raw(const CodecError& e, std::string& sink) {
    // raw_len bounds the span. Kinds without raw bytes leave it 0, so nothing would be appended
    // for them.
    std::span<const std::uint8_t> bytes(e.raw.data(), e.raw_len);
    if (is_well_formed_utf8(bytes)) {
        sink.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
        sink.append(bytes.size(), '?');
    }
}

}  // namespace

CodecError CodecError::invalid_method_code(std::span<const std::uint8_t, 4> b) {
    return with_raw(CodecErrorKind::InvalidMethodCode, b);
}
CodecError CodecError::invalid_magic(std::span<const std::uint8_t, 4> b) {
    return with_raw(CodecErrorKind::InvalidMagic, b);
}
CodecError CodecError::invalid_method_prefix(std::span<const std::uint8_t, 2> b) {
    return with_raw(CodecErrorKind::InvalidMethodPrefix, b);
}
CodecError CodecError::invalid_header_version(std::span<const std::uint8_t, 2> b) {
    return with_raw(CodecErrorKind::InvalidHeaderVersion, b);
}
CodecError CodecError::transform_failed(std::string t) {
    return with_text(CodecErrorKind::TransformFailed, std::move(t));
}
CodecError CodecError::io(std::string t) { return with_text(CodecErrorKind::Io, std::move(t)); }
CodecError CodecError::out_of_memory(std::uint64_t count) { return with_number(CodecErrorKind::OutOfMemory, count); }
CodecError CodecError::invalid_header() {
    CodecError e;
    e.kind = CodecErrorKind::InvalidHeader;
    return e;
}
CodecError CodecError::unsupported_configuration(std::string t) {
    return with_text(CodecErrorKind::UnsupportedConfiguration, std::move(t));
}
CodecError CodecError::decompression_failed(std::string t) {
    return with_text(CodecErrorKind::DecompressionFailed, std::move(t));
}
CodecError CodecError::unsupported_scale(std::uint8_t scale) {
    return with_number(CodecErrorKind::UnsupportedScale, scale);
}
CodecError CodecError::unknown_entropy_coder(std::uint8_t coder) {
    return with_number(CodecErrorKind::UnknownEntropyCoder, coder);
}

void codec_error_text(const CodecError& e, std::string& sink) {
    using K = CodecErrorKind;
    // Every case returns, and there is no default, so a kind value outside the enum appends
    // nothing.
    switch (e.kind) {
        case K::InvalidMethodCode:
        case K::InvalidMethodPrefix:
            sink += "Invalid compression method '";
            append_raw(e, sink);
            sink += "'";
            return;
        case K::InvalidMagic:
            sink += "Magic should be 'QVRN' but it was '";
            append_raw(e, sink);
            sink += "'";
            return;
        case K::InvalidHeaderVersion:
            sink += "Invalid header version '";
            append_raw(e, sink);
            sink += "'";
            return;
        case K::TransformFailed:
        case K::Io:
            sink += e.text;
            return;
        case K::OutOfMemory:
            sink += "Out of memory, can't allocate additional ";
            // The count is appended as a bare decimal number with no unit after it.
            sink += std::to_string(e.number);
            return;
        case K::InvalidHeader:
            sink += "Header is invalid";
            return;
        case K::UnsupportedConfiguration:
            sink += "Unsupported compression configuration '";
            sink += e.text;
            sink += "'";
            return;
        case K::DecompressionFailed:
            sink += "Can't decompress data, reason: ";
            sink += e.text;
            return;
        case K::UnsupportedScale:
            sink += "Only scaled ";
            // The message states the accepted range from codec_limits.hpp, then the rejected scale
            // byte, which was widened into `number`.
            sink += std::to_string(MIN_SCALE);
            sink += "..";
            sink += std::to_string(MAX_SCALE);
            sink += " is supported, but it was ";
            sink += std::to_string(e.number);
            return;
        case K::UnknownEntropyCoder:
            sink += "Unknown entropy coder ";
            sink += std::to_string(e.number);
            return;
    }
}

std::string codec_error_text(const CodecError& error) {
    std::string s;
    // Appending to an empty string makes the result exactly the message.
    codec_error_text(error, s);
    return s;
}

}  // namespace quorvanet
