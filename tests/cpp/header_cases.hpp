// One table of header corruptions: each case overwrites some bytes of a valid
// 52-byte header and names the message that the header reader gives for the
// result ("accepted" where the reader does not test the field). The
// container tests run it through parse_container_header, the message tests
// through decompress_container.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "codec_fixture.hpp"

namespace quorvanet::testing {

inline constexpr const char* HEADER_ACCEPTED = "accepted";

struct HeaderCase {
    const char* name;  // a test name: letters, digits and underscores
    std::size_t at;    // offset of the first overwritten byte
    std::vector<std::uint8_t> bytes;
    std::string message;

    bool rejected() const { return message != HEADER_ACCEPTED; }
    friend std::ostream& operator<<(std::ostream& os, const HeaderCase& c) { return os << c.name; }
};

// A valid header of a Cdf97, Deflate, one-sample container with no payload.
inline std::vector<std::uint8_t> valid_header() { return make_container(HeaderFields{}, {}); }

// The valid header with `bytes` written at `at`.
inline std::vector<std::uint8_t> header_with(std::size_t at, const std::vector<std::uint8_t>& bytes) {
    auto h = valid_header();
    std::copy(bytes.begin(), bytes.end(), h.begin() + static_cast<std::ptrdiff_t>(at));
    return h;
}

inline std::vector<std::uint8_t> ascii(const std::string& s) { return {s.begin(), s.end()}; }

inline const std::vector<HeaderCase>& header_cases() {
    static const std::vector<HeaderCase> cases = {
        {"MagicNul", 0, {0, 0, 0, 0}, std::string("Magic should be 'QVRN' but it was '\0\0\0\0'", 40)},
        {"MagicFF", 0, {0xFF, 0xFF, 0xFF, 0xFF}, "Magic should be 'QVRN' but it was '????'"},
        {"MagicLowerCase", 0, ascii("qvrn"), "Magic should be 'QVRN' but it was 'qvrn'"},
        {"Version2_2", 4, {2, 2}, "Invalid header version '\x02\x02'"},
        {"VersionC3A9", 4, {0xC3, 0xA9}, "Invalid header version '\xC3\xA9'"},
        {"VersionFF", 4, {0xFF}, "Invalid header version '??'"},
        {"PrefixCapitalF3", 6, ascii("F3"), "Invalid compression method 'F3'"},
        {"CodeCapitals", 8, ascii("CF97"), "Invalid compression method 'CF97'"},
        {"CodeUnknown", 8, ascii("cf99"), "Invalid compression method 'cf99'"},
        {"Scale5", 13, {5}, "Only scaled 6..12 is supported, but it was 5"},
        {"Scale13", 13, {13}, "Only scaled 6..12 is supported, but it was 13"},
        {"Scale255", 13, {255}, "Only scaled 6..12 is supported, but it was 255"},
        {"Coder3", 14, {3}, "Unknown entropy coder 3"},
        {"MinNaN", 20, {0, 0, 0xC0, 0x7F}, "Header is invalid"},
        {"MaxPlusInf", 24, {0, 0, 0x80, 0x7F}, "Header is invalid"},
        {"MeanMinusInf", 28, {0, 0, 0x80, 0xFF}, "Header is invalid"},
        // Fields the header reader does not test.
        {"Byte5", 5, {0xFF}, HEADER_ACCEPTED},
        {"Level0", 12, {0}, HEADER_ACCEPTED},
        {"Level11", 12, {11}, HEADER_ACCEPTED},
        {"CountAbove2p31", 16, {0xFF, 0xFF, 0xFF, 0xFF}, HEADER_ACCEPTED},
        {"Reserved", 40, {1, 2, 3}, HEADER_ACCEPTED},
        {"SubnormalMin", 20, {1, 0, 0, 0}, HEADER_ACCEPTED},
        {"NegativeZeroMax", 24, {0, 0, 0, 0x80}, HEADER_ACCEPTED},
        {"ZeroMultiplier", 36, {0, 0, 0, 0}, HEADER_ACCEPTED},
    };
    return cases;
}

inline std::vector<HeaderCase> rejected_header_cases() {
    std::vector<HeaderCase> out;
    for (const HeaderCase& c : header_cases()) {
        if (c.rejected()) out.push_back(c);
    }
    return out;
}

}  // namespace quorvanet::testing
