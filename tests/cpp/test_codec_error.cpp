#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "codec_error.hpp"
#include "decompressor.hpp"
#include "header_cases.hpp"
#include "types.hpp"

using namespace quorvanet;
using namespace quorvanet::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Raw header bytes as the UTF-8 text they spell, when they are well-formed
// by the strict rule, else one '?' per byte.
struct Utf8Case {
    std::string name;
    Bytes bytes;  // 2 or 4 bytes: the width of the header field they fill
    bool well_formed;
};

std::string hex(std::uint8_t b) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[b >> 4], digits[b & 15]};
}

std::vector<Utf8Case> utf8_cases() {
    constexpr std::uint8_t A = 'A';
    std::vector<Utf8Case> cases = {
        // Two-byte forms: C2 80 is the first, DF BF the last; C0 and C1 can
        // only start overlongs.
        {"TwoByte_Min_C2_80", {0xC2, 0x80, A, A}, true},
        {"TwoByte_Max_DF_BF", {0xDF, 0xBF, A, A}, true},
        {"TwoByte_E9", {0xC3, 0xA9, A, A}, true},
        {"Error_Overlong2_C0_80", {0xC0, 0x80, A, A}, false},
        {"Error_Overlong2_C1_BF", {0xC1, 0xBF, A, A}, false},
        // Three-byte forms: E0 A0 80 is the first, below it overlongs.
        {"ThreeByte_Min_E0_A0_80", {0xE0, 0xA0, 0x80, A}, true},
        {"Error_Overlong3_E0_80_80", {0xE0, 0x80, 0x80, A}, false},
        {"Error_Overlong3_E0_9F_BF", {0xE0, 0x9F, 0xBF, A}, false},
        {"ThreeByte_E2_82_AC", {A, 0xE2, 0x82, 0xAC}, true},
        // Surrogates U+D800..U+DFFF are ED A0 80..ED BF BF.
        {"ThreeByte_BelowSurrogates_ED_9F_BF", {0xED, 0x9F, 0xBF, A}, true},
        {"Error_Surrogate_ED_A0_80", {0xED, 0xA0, 0x80, A}, false},
        {"Error_Surrogate_ED_BF_BF", {0xED, 0xBF, 0xBF, A}, false},
        {"ThreeByte_AboveSurrogates_EE_80_80", {0xEE, 0x80, 0x80, A}, true},
        {"ThreeByte_Max_EF_BF_BF", {0xEF, 0xBF, 0xBF, A}, true},
        // Four-byte forms: F0 90 80 80 to F4 8F BF BF (U+10FFFF).
        {"FourByte_Min_F0_90_80_80", {0xF0, 0x90, 0x80, 0x80}, true},
        {"Error_Overlong4_F0_80_80_80", {0xF0, 0x80, 0x80, 0x80}, false},
        {"Error_Overlong4_F0_8F_BF_BF", {0xF0, 0x8F, 0xBF, 0xBF}, false},
        {"FourByte_F0_9F_98_80", {0xF0, 0x9F, 0x98, 0x80}, true},
        {"FourByte_Max_F4_8F_BF_BF", {0xF4, 0x8F, 0xBF, 0xBF}, true},
        {"Error_AboveMax_F4_90_80_80", {0xF4, 0x90, 0x80, 0x80}, false},
        {"Error_Lead_F5_80_80_80", {0xF5, 0x80, 0x80, 0x80}, false},
        {"Error_Lead_F8_88_80_80", {0xF8, 0x88, 0x80, 0x80}, false},
        {"Error_Lead_FF", {0xFF, A, A, A}, false},
        // Cut off by the end of the field, and their complete neighbours.
        {"Error_Cut2_C3", {A, A, A, 0xC3}, false},
        {"Error_Cut3_E2", {A, A, A, 0xE2}, false},
        {"Error_Cut3_E2_82", {A, A, 0xE2, 0x82}, false},
        {"Error_Cut4_F0", {A, A, A, 0xF0}, false},
        {"Error_Cut4_F0_9F_98", {A, 0xF0, 0x9F, 0x98}, false},
        {"TwoByte_AtEnd_C3_A9", {A, A, 0xC3, 0xA9}, true},
        // A lead byte followed by something other than a continuation.
        {"Error_Interrupted2_C3_41", {0xC3, A, A, A}, false},
        {"Error_Interrupted3_E2_82_41", {0xE2, 0x82, A, A}, false},
        {"Error_Interrupted4_F0_9F_98_41", {0xF0, 0x9F, 0x98, A}, false},
        {"Error_LeadAfterLead_E2_C3_A9", {0xE2, 0xC3, 0xA9, A}, false},
        // One continuation too many.
        {"Error_Surplus_C3_A9_80", {0xC3, 0xA9, 0x80, A}, false},
        {"Error_StrayFirst_80", {0x80, A, A, A}, false},
        {"Error_StrayFirst_BF", {0xBF, A, A, A}, false},
        // Plain ASCII, NUL and control characters included.
        {"Ascii_Controls", {0x00, 0x01, 0x1F, 0x7F}, true},
        // Two-byte fields.
        {"TwoByte_Field_C3_A9", {0xC3, 0xA9}, true},
        {"TwoByte_Field_Min_C2_80", {0xC2, 0x80}, true},
        {"TwoByte_Field_Max_DF_BF", {0xDF, 0xBF}, true},
        {"Ascii_Field_02_02", {0x02, 0x02}, true},
        {"Error_Field_Overlong2_C0_80", {0xC0, 0x80}, false},
        {"Error_Field_Overlong2_C1_BF", {0xC1, 0xBF}, false},
        {"Error_Field_Cut2_C3", {A, 0xC3}, false},
        {"Error_Field_Cut3_E0_A0", {0xE0, 0xA0}, false},
        {"Error_Field_Cut3_ED_9F", {0xED, 0x9F}, false},
        {"Error_Field_Cut4_F0_90", {0xF0, 0x90}, false},
        {"Error_Field_StrayFirst_80", {0x80, A}, false},
        {"Error_Field_StrayLast_BF", {A, 0xBF}, false},
        {"Error_Field_Lead_FF", {0xFF, A}, false},
    };
    // Every continuation byte on its own, after three ASCII letters.
    for (int b = 0x80; b <= 0xBF; ++b) {
        const auto c = static_cast<std::uint8_t>(b);
        cases.push_back({"Error_Stray_" + hex(c), {A, A, A, c}, false});
    }
    return cases;
}

// A header field that carries its raw bytes into the message.
struct RawField {
    const char* name;
    std::size_t at, width;
    const char* before;  // the message up to the opening quote of the bytes
};

constexpr RawField RAW_FIELDS[] = {
    {"Magic", 0, 4, "Magic should be 'QVRN' but it was '"},
    {"Version", 4, 2, "Invalid header version '"},
    {"Prefix", 6, 2, "Invalid compression method '"},
    {"Code", 8, 4, "Invalid compression method '"},
};

struct RawFieldCase {
    RawField field;
    Utf8Case bytes;
    friend std::ostream& operator<<(std::ostream& os, const RawFieldCase& c) {
        return os << c.field.name << "_" << c.bytes.name;
    }
};

std::vector<RawFieldCase> raw_field_cases() {
    std::vector<RawFieldCase> out;
    for (const RawField& field : RAW_FIELDS) {
        for (const Utf8Case& c : utf8_cases()) {
            if (c.bytes.size() == field.width) out.push_back({field, c});
        }
    }
    return out;
}

std::string decode_message(const Bytes& container) {
    const auto r = decompress_container(container);
    return r ? std::string("decoded") : codec_error_text(r.error());
}

}  // namespace

// The bytes go into a header field, through the whole decoder to the
// rendered message, which shows them unchanged or as question marks.
class RawHeaderBytes : public ::testing::TestWithParam<RawFieldCase> {};

TEST_P(RawHeaderBytes, ShowAsStrictUtf8OrQuestionMarks) {
    const RawFieldCase& c = GetParam();
    const Bytes& b = c.bytes.bytes;
    const std::string shown = c.bytes.well_formed ? std::string(b.begin(), b.end()) : std::string(b.size(), '?');
    EXPECT_EQ(decode_message(header_with(c.field.at, b)), c.field.before + shown + "'");
}

INSTANTIATE_TEST_SUITE_P(CodecError, RawHeaderBytes, ::testing::ValuesIn(raw_field_cases()), [](const auto& info) {
    return std::string(info.param.field.name) + "_" + info.param.bytes.name;
});

// The decoder returns the header reader's error unchanged.
class HeaderMessages : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderMessages, ReachTheCallerUnchanged) {
    const HeaderCase& c = GetParam();
    EXPECT_EQ(decode_message(header_with(c.at, c.bytes)), c.message);
}

INSTANTIATE_TEST_SUITE_P(CodecError, HeaderMessages, ::testing::ValuesIn(rejected_header_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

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
