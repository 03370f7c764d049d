#include "container.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace quorvanet {
namespace {

constexpr std::array<std::array<std::uint8_t, 4>, 4> METHOD_CODES = {{
    {'c', 'f', '5', '3'},
    {'c', 'f', '9', '7'},
    {'d', 'b', '0', '4'},
    {'s', 'y', 'm', '4'},
}};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_f32(std::vector<std::uint8_t>& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }

std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
    return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
           static_cast<std::uint32_t>(in[at + 2]) << 16 | static_cast<std::uint32_t>(in[at + 3]) << 24;
}

float get_f32(std::span<const std::uint8_t> in, std::size_t at) {
    return std::bit_cast<float>(get_u32(in, at));
}

// Finite when the exponent bits are not all ones: zeros and subnormals pass.
bool finite_bits(std::uint32_t bits) { return (bits & 0x7F800000u) != 0x7F800000u; }

template <std::size_t N>
std::array<std::uint8_t, N> take(std::span<const std::uint8_t> in, std::size_t at) {
    std::array<std::uint8_t, N> a{};
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), N, a.begin());
    return a;
}

}  // namespace

std::array<std::uint8_t, 4> method_code(WaveletMethod method) {
    return METHOD_CODES[static_cast<std::size_t>(method)];
}

std::optional<WaveletMethod> method_from_code(std::span<const std::uint8_t, 4> code) {
    for (std::size_t i = 0; i < METHOD_CODES.size(); ++i) {
        if (std::equal(code.begin(), code.end(), METHOD_CODES[i].begin())) {
            return static_cast<WaveletMethod>(i);
        }
    }
    return std::nullopt;
}

float default_multiplier(Scale scale) { return std::ldexp(1.0f, scale.value()); }

float multiplier_or_default(float m, Scale scale) {
    return (m > 0.0f && std::isfinite(m)) ? m : default_multiplier(scale);
}

void write_container_header(const ContainerHeader& h, std::vector<std::uint8_t>& out) {
    out.insert(out.end(), h.magic.begin(), h.magic.end());
    out.insert(out.end(), h.version.begin(), h.version.end());
    out.insert(out.end(), h.method_prefix.begin(), h.method_prefix.end());
    out.insert(out.end(), h.method_code.begin(), h.method_code.end());
    out.push_back(h.level_count);
    out.push_back(h.scale.value());
    out.push_back(h.coder);
    out.push_back(h.reserved);
    put_u32(out, h.sample_count);
    put_f32(out, h.min);
    put_f32(out, h.max);
    put_f32(out, h.mean);
    put_u32(out, h.payload_length);
    put_f32(out, h.multiplier);
    out.insert(out.end(), h.reserved_tail.begin(), h.reserved_tail.end());
}

std::expected<ContainerHeader, CodecError> parse_container_header(std::span<const std::uint8_t> in) {
    // 1. Length.
    if (in.size() < CONTAINER_HEADER_SIZE) return std::unexpected(CodecError::invalid_header());
    // 2. Magic.
    const auto magic = take<4>(in, 0);
    if (magic != CONTAINER_MAGIC) return std::unexpected(CodecError::invalid_magic(magic));
    // 3. Version: byte 4 only; byte 5 is never tested.
    const auto version = take<2>(in, 4);
    if (version[0] != CONTAINER_VERSION[0]) return std::unexpected(CodecError::invalid_header_version(version));
    // 4. Method prefix.
    const auto prefix = take<2>(in, 6);
    if (prefix != CONTAINER_METHOD_PREFIX) return std::unexpected(CodecError::invalid_method_prefix(prefix));
    // 5. Method code.
    const auto code = take<4>(in, 8);
    if (!method_from_code(code)) return std::unexpected(CodecError::invalid_method_code(code));
    // 6. Scale.
    const auto scale = scale_from_byte(in[13]);
    if (!scale) return std::unexpected(scale.error());
    // 7. Coder.
    if (in[14] >= 3) return std::unexpected(CodecError::unknown_entropy_coder(in[14]));
    // 8.-10. Minimum, maximum, mean finite.
    for (std::size_t at : {20u, 24u, 28u}) {
        if (!finite_bits(get_u32(in, at))) return std::unexpected(CodecError::invalid_header());
    }
    return ContainerHeader{
        .magic = magic,
        .version = version,
        .method_prefix = prefix,
        .method_code = code,
        .level_count = in[12],
        .scale = *scale,
        .coder = in[14],
        .reserved = in[15],
        .sample_count = get_u32(in, 16),
        .min = get_f32(in, 20),
        .max = get_f32(in, 24),
        .mean = get_f32(in, 28),
        .payload_length = get_u32(in, 32),
        .multiplier = get_f32(in, 36),
        .reserved_tail = take<12>(in, 40),
    };
}

}  // namespace quorvanet
