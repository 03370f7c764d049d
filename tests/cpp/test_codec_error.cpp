#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "codec_error.hpp"
#include "types.hpp"

using namespace quorvanet;

namespace {

std::string text4(std::array<std::uint8_t, 4> b) {
    return codec_error_text(CodecError::invalid_magic(b));
}
std::string text2(std::array<std::uint8_t, 2> b) {
    return codec_error_text(CodecError::invalid_header_version(b));
}

}  // namespace

TEST(CodecError, RawBytesShowAsUtf8OrQuestionMarks) {
    EXPECT_EQ(text4({0, 0, 0, 0}), std::string("Magic should be 'QVRN' but it was '\0\0\0\0'", 40));
    EXPECT_EQ(text4({0xFF, 0xFF, 0xFF, 0xFF}), "Magic should be 'QVRN' but it was '????'");
    EXPECT_EQ(text2({2, 2}), "Invalid header version '\x02\x02'");
    EXPECT_EQ(text2({0xC3, 0xA9}), "Invalid header version '\xC3\xA9'");
    EXPECT_EQ(text2({0xFF, 0x41}), "Invalid header version '??'");
    // Not strictly well-formed: overlong, surrogate, cut off, above U+10FFFF.
    EXPECT_EQ(text2({0xC0, 0x80}), "Invalid header version '??'");
    EXPECT_EQ(text4({0xED, 0xA0, 0x80, 0x41}), "Magic should be 'QVRN' but it was '????'");
    EXPECT_EQ(text4({0x41, 0x41, 0x41, 0xC3}), "Magic should be 'QVRN' but it was '????'");
    EXPECT_EQ(text4({0xF4, 0x90, 0x80, 0x80}), "Magic should be 'QVRN' but it was '????'");
    EXPECT_EQ(text4({0xF0, 0x9F, 0x98, 0x80}), "Magic should be 'QVRN' but it was '\xF0\x9F\x98\x80'");
    EXPECT_EQ(codec_error_text(CodecError::invalid_method_code(std::array<std::uint8_t, 4>{'C', 'F', '9', '7'})),
              "Invalid compression method 'CF97'");
    EXPECT_EQ(codec_error_text(CodecError::invalid_method_prefix(std::array<std::uint8_t, 2>{'F', '3'})),
              "Invalid compression method 'F3'");
}

TEST(CodecError, EveryKindRendersItsTemplate) {
    EXPECT_EQ(codec_error_text(CodecError::transform_failed("boom")), "boom");
    EXPECT_EQ(codec_error_text(CodecError::io("failed to write whole buffer")), "failed to write whole buffer");
    EXPECT_EQ(codec_error_text(CodecError::out_of_memory(18446744073709551615ull)),
              "Out of memory, can't allocate additional 18446744073709551615");
    EXPECT_EQ(codec_error_text(CodecError::invalid_header()), "Header is invalid");
    EXPECT_EQ(codec_error_text(CodecError::unsupported_configuration("Can't compress empty data")),
              "Unsupported compression configuration 'Can't compress empty data'");
    EXPECT_EQ(codec_error_text(CodecError::decompression_failed("x")), "Can't decompress data, reason: x");
    EXPECT_EQ(codec_error_text(CodecError::unsupported_scale(255)), "Only scaled 6..12 is supported, but it was 255");
    EXPECT_EQ(codec_error_text(CodecError::unknown_entropy_coder(3)), "Unknown entropy coder 3");
    std::string sink = "prefix: ";
    codec_error_text(CodecError::unsupported_scale(0), sink);
    EXPECT_EQ(sink, "prefix: Only scaled 6..12 is supported, but it was 0");
}

TEST(Scale, AcceptsSixToTwelve) {
    for (int b = 0; b < 256; ++b) {
        auto s = scale_from_byte(static_cast<std::uint8_t>(b));
        EXPECT_EQ(s.has_value(), b >= 6 && b <= 12) << b;
        if (s) {
            EXPECT_EQ(s->value(), b);
        } else {
            EXPECT_EQ(s.error().kind, CodecErrorKind::UnsupportedScale);
            EXPECT_EQ(s.error().number, static_cast<std::uint64_t>(b));
        }
    }
    EXPECT_EQ(CompressionOptions{}.scale.value(), 11);
}
