// The compressed container: a 52-byte little-endian header followed by the
// entropy coder's payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "codec_error.hpp"
#include "types.hpp"

namespace quorvanet {

inline constexpr std::size_t CONTAINER_HEADER_SIZE = 52;

// Where a header field lies: its first byte and its width in bytes.
struct HeaderField {
    std::size_t offset;
    std::size_t width;
};

// The header, field by field in byte order. The writer and the parser both
// take every offset and width from here.
inline constexpr HeaderField HEADER_MAGIC{0, 4};
inline constexpr HeaderField HEADER_VERSION{4, 2};
inline constexpr HeaderField HEADER_METHOD_PREFIX{6, 2};
inline constexpr HeaderField HEADER_METHOD_CODE{8, 4};
inline constexpr HeaderField HEADER_LEVEL_COUNT{12, 1};
inline constexpr HeaderField HEADER_SCALE{13, 1};
inline constexpr HeaderField HEADER_CODER{14, 1};
inline constexpr HeaderField HEADER_RESERVED{15, 1};
inline constexpr HeaderField HEADER_SAMPLE_COUNT{16, 4};
inline constexpr HeaderField HEADER_MIN{20, 4};
inline constexpr HeaderField HEADER_MAX{24, 4};
inline constexpr HeaderField HEADER_MEAN{28, 4};
inline constexpr HeaderField HEADER_PAYLOAD_LENGTH{32, 4};
inline constexpr HeaderField HEADER_MULTIPLIER{36, 4};
inline constexpr HeaderField HEADER_RESERVED_TAIL{40, 12};

inline constexpr std::array<HeaderField, 15> HEADER_FIELDS = {
    HEADER_MAGIC, HEADER_VERSION, HEADER_METHOD_PREFIX,  HEADER_METHOD_CODE,  HEADER_LEVEL_COUNT,
    HEADER_SCALE, HEADER_CODER,   HEADER_RESERVED,       HEADER_SAMPLE_COUNT, HEADER_MIN,
    HEADER_MAX,   HEADER_MEAN,    HEADER_PAYLOAD_LENGTH, HEADER_MULTIPLIER,   HEADER_RESERVED_TAIL,
};

// The fields tile the header: each starts where the one before ends, and
// their widths add up to the header size.
static_assert(
    [] {
        std::size_t end = 0;
        for (const HeaderField& field : HEADER_FIELDS) {
            if (field.offset != end || field.width == 0) return false;
            end += field.width;
        }
        return end == CONTAINER_HEADER_SIZE;
    }(),
    "the header fields must tile the 52 header bytes");

inline constexpr std::array<std::uint8_t, 4> CONTAINER_MAGIC = {'Q', 'V', 'R', 'N'};
inline constexpr std::array<std::uint8_t, 2> CONTAINER_VERSION = {0x01, 0x02};
inline constexpr std::array<std::uint8_t, 2> CONTAINER_METHOD_PREFIX = {'f', '3'};

// The header's fields in the order and widths of HEADER_FIELDS, numbers
// decoded from little-endian. A parsed header has the fixed magic, byte 4 and
// prefix, one of the four method codes, a valid scale, a coder of 0..2 and a
// finite minimum, maximum and mean; level count, sample count, payload length
// and multiplier are raw.
struct ContainerHeader {
    std::array<std::uint8_t, 4> magic = CONTAINER_MAGIC;
    std::array<std::uint8_t, 2> version = CONTAINER_VERSION;
    std::array<std::uint8_t, 2> method_prefix = CONTAINER_METHOD_PREFIX;
    std::array<std::uint8_t, 4> method_code{};
    std::uint8_t level_count = 0;
    Scale scale;
    std::uint8_t coder = 0;
    std::uint8_t reserved = 0;
    std::uint32_t sample_count = 0;
    float min = 0.0f;
    float max = 0.0f;
    float mean = 0.0f;
    std::uint32_t payload_length = 0;
    float multiplier = 0.0f;
    std::array<std::uint8_t, 12> reserved_tail{};
};

// "cf53", "cf97", "db04", "sym4".
std::array<std::uint8_t, 4> method_code(WaveletMethod method);
// The method of one of the four codes (compared byte for byte), else nothing.
[[nodiscard]] std::optional<WaveletMethod> method_from_code(std::span<const std::uint8_t, 4> code);

// 2^scale as an exact f32: 64 .. 4096.
float default_multiplier(Scale scale);
// `m` when it is positive and finite (subnormals included), else 2^scale.
float multiplier_or_default(float m, Scale scale);

// Appends the 52 header bytes to `out`.
void write_container_header(const ContainerHeader& header, std::vector<std::uint8_t>& out);

// Runs the ten header checks in order; the first failure decides the error.
[[nodiscard]] std::expected<ContainerHeader, CodecError> parse_container_header(std::span<const std::uint8_t> input);

}  // namespace quorvanet
