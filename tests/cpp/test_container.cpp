/*
 * Tests that the container header round-trips through write and parse, that each parse check fails
 * with its own message, and that the checks run in a fixed order with the earliest failure
 * reported. It also tests the rule that falls back to a default multiplier. parse_message turns
 * any parse result into one string, so accepted and rejected headers are compared the same way.
 * The header cases and the valid header come from the shared test helpers.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "container.hpp"
#include "header_cases.hpp"

using namespace quorvanet;
using namespace quorvanet::testing;

namespace {

// Writes the float's raw bit pattern in host byte order at offset `at`. The caller must keep at +
// 4 within the buffer, because the vector is never grown.
void put_f32(std::vector<std::uint8_t>& h, std::size_t at, float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    std::memcpy(h.data() + at, &bits, 4);
}

// Success maps to HEADER_ACCEPTED, so the table cases can expect acceptance with the same string
// comparison they use for errors.
std::string parse_message(std::span<const std::uint8_t> bytes) {
    auto parsed = parse_container_header(bytes);
    return parsed ? std::string(HEADER_ACCEPTED) : codec_error_text(parsed.error());
}

}  // namespace

TEST(ContainerHeader, WritesAndParsesEveryField) {
    const ContainerHeader written{
        .method_code = method_code(WaveletMethod::Sym4),
        .level_count = 7,
        .scale = *scale_from_byte(9),
        .coder = 1,
        .sample_count = 123456,
        .min = -1.5f,
        .max = 2.25f,
        .mean = 0.125f,
        .payload_length = 77,
        .multiplier = 300.0f,
    };
    std::vector<std::uint8_t> bytes;
    write_container_header(written, bytes);
    // The header has a fixed size whatever its field values are, so the writer must fill exactly
    // CONTAINER_HEADER_SIZE bytes.
    ASSERT_EQ(bytes.size(), CONTAINER_HEADER_SIZE);
    // Only the leading text bytes are compared raw: the magic, the two version bytes and the
    // method text. The numeric fields are checked by parsing them back below.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 12), std::string("QVRN\x01\x02"
                                                                          "f3sym4",
                                                                          12));
    const auto parsed = parse_container_header(bytes);
    // ASSERT stops the test here, so the field reads below never dereference a failed result.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->level_count, 7);
    EXPECT_EQ(parsed->scale.value(), 9);
    EXPECT_EQ(parsed->coder, 1);
    EXPECT_EQ(parsed->sample_count, 123456u);
    EXPECT_EQ(parsed->min, -1.5f);
    EXPECT_EQ(parsed->max, 2.25f);
    EXPECT_EQ(parsed->mean, 0.125f);
    EXPECT_EQ(parsed->payload_length, 77u);
    EXPECT_EQ(parsed->multiplier, 300.0f);
    EXPECT_EQ(method_from_code(parsed->method_code), WaveletMethod::Sym4);
}

class HeaderChecks : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderChecks, EveryCheckAndItsMessage) {
    const HeaderCase& c = GetParam();
    EXPECT_EQ(parse_message(header_with(c.at, c.bytes)), c.message);
}

INSTANTIATE_TEST_SUITE_P(ContainerHeader, HeaderChecks, ::testing::ValuesIn(header_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every value of byte 5 is accepted, even though the version error message at h[4] still prints
// byte 5 beside byte 4.
TEST(ContainerHeader, Byte5IsNeverTested) {
    for (int v = 0; v < 256; ++v) {
        auto h = valid_header();
        h[5] = static_cast<std::uint8_t>(v);
        EXPECT_TRUE(parse_container_header(h)) << v;
    }
}

TEST(ContainerHeader, ShortInputsAreInvalid) {
    const auto h = valid_header();
    // One byte short of the full header, and an empty span, both fail with the generic message
    // before any field is examined.
    EXPECT_EQ(parse_message(std::span(h).first(51)), "Header is invalid");
    EXPECT_EQ(parse_message({}), "Header is invalid");
}

TEST(ContainerHeader, TheEarliestFailingCheckWins) {
    // Each step breaks one more field, from the last check back to the first;
    // the message always names the earliest broken one.
    auto h = valid_header();
    // A NaN float at offset 28 is the last check in the chain, so it yields only the generic
    // invalid message.
    put_f32(h, 28, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(parse_message(h), "Header is invalid");
    h[14] = 7;
    EXPECT_EQ(parse_message(h), "Unknown entropy coder 7");
    h[13] = 1;
    EXPECT_EQ(parse_message(h), "Only scaled 6..12 is supported, but it was 1");
    h[8] = 'X';
    EXPECT_EQ(parse_message(h), "Invalid compression method 'Xf97'");
    h[6] = 'g';
    EXPECT_EQ(parse_message(h), "Invalid compression method 'g3'");
    h[4] = 'v';
    EXPECT_EQ(parse_message(h), "Invalid header version 'v\x02'");
    h[0] = 'q';
    EXPECT_EQ(parse_message(h), "Magic should be 'QVRN' but it was 'qVRN'");
    // Truncation outranks even a broken magic, so the length check runs before every field check.
    EXPECT_EQ(parse_message(std::span(h).first(51)), "Header is invalid");
}

TEST(ContainerHeader, MultiplierFallsBackToTwoToTheScale) {
    const Scale s11 = *scale_from_byte(11);
    const float smallest_subnormal = std::numeric_limits<float>::denorm_min();
    for (float m : {0.0f, -0.0f, -1.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
        // Zero, negative zero, negative values, infinities and NaN all fall back to 2^scale, which
        // is 2048 for scale 11.
        EXPECT_EQ(multiplier_or_default(m, s11), 2048.0f) << m;
    }
    // Any positive finite value is kept as it is, even the smallest subnormal.
    EXPECT_EQ(multiplier_or_default(smallest_subnormal, s11), smallest_subnormal);
    EXPECT_EQ(multiplier_or_default(10.0f, s11), 10.0f);
    for (int s = 6; s <= 12; ++s) {
        // The default is 1 << s for each supported scale, from 64 at scale 6 to 4096 at scale 12.
        EXPECT_EQ(default_multiplier(*scale_from_byte(static_cast<std::uint8_t>(s))), static_cast<float>(1 << s));
    }
}
