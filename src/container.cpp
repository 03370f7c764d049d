/*
 * Writes and reads the fixed-size container header, placing each field at the offset and width
 * given by its HeaderField, with numbers in little-endian order. It also maps each wavelet method
 * to a four-byte code by its index in a table. write_container_header appends the header bytes to
 * an output vector. parse_container_header runs its checks in a fixed order and returns the first
 * failure, or else a filled-in header. The multiplier helpers fall back to 2^scale when the
 * recorded multiplier is not positive and finite.
 */
#include "container.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "codec_limits.hpp"

namespace quorvanet {
namespace {

// The row index is the WaveletMethod's numeric value in both directions: method_code indexes by it
// and method_from_code returns the matching row's index, so reordering rows changes which method
// each code means.
constexpr std::array<std::array<std::uint8_t, 4>, 4> METHOD_CODES = {{
    {'c', 'f', '5', '3'},
    {'c', 'f', '9', '7'},
    {'d', 'b', '0', '4'},
    {'s', 'y', 'm', '4'},
}};

using HeaderBytes = std::span<std::uint8_t, CONTAINER_HEADER_SIZE>;
using ConstHeaderBytes = std::span<const std::uint8_t, CONTAINER_HEADER_SIZE>;

// Field writers and readers, each for a field of its width; numbers are
// little-endian and an f32 is its four bits.
template <HeaderField F, std::size_t N>
void write_bytes(HeaderBytes out, const std::array<std::uint8_t, N>& bytes) {
    // Checking the width at compile time means a writer used with the wrong field fails to build
    // instead of spilling into the next field.
    static_assert(F.width == N);
    std::copy(bytes.begin(), bytes.end(), out.begin() + F.offset);
}

template <HeaderField F>
void write_u8(HeaderBytes out, std::uint8_t v) {
    static_assert(F.width == 1);
    out[F.offset] = v;
}

template <HeaderField F>
void write_u32(HeaderBytes out, std::uint32_t v) {
    static_assert(F.width == 4);
    // Byte k takes bits 8k to 8k+7, so 0x01020304 is stored as 04 03 02 01.
    for (std::size_t k = 0; k < 4; ++k) out[F.offset + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

template <HeaderField F>
void write_f32(HeaderBytes out, float v) {
    // bit_cast stores the float's exact bits, so negative zero and NaN bit patterns round-trip
    // unchanged.
    write_u32<F>(out, std::bit_cast<std::uint32_t>(v));
}

template <HeaderField F>
std::array<std::uint8_t, F.width> read_bytes(ConstHeaderBytes in) {
    std::array<std::uint8_t, F.width> bytes{};
    std::copy_n(in.begin() + F.offset, F.width, bytes.begin());
    return bytes;
}

template <HeaderField F>
std::uint8_t read_u8(ConstHeaderBytes in) {
    static_assert(F.width == 1);
    return in[F.offset];
}

template <HeaderField F>
std::uint32_t read_u32(ConstHeaderBytes in) {
    static_assert(F.width == 4);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(in[F.offset + k]) << (8 * k);
    return v;
}

template <HeaderField F>
float read_f32(ConstHeaderBytes in) {
    return std::bit_cast<float>(read_u32<F>(in));
}

// Finite when the exponent bits are not all ones: zeros and subnormals pass.
bool finite_bits(std::uint32_t bits) { return (bits & 0x7F800000u) != 0x7F800000u; }

}  // namespace

std::array<std::uint8_t, 4> method_code(WaveletMethod method) { return METHOD_CODES[static_cast<std::size_t>(method)]; }

std::optional<WaveletMethod> method_from_code(std::span<const std::uint8_t, 4> code) {
    for (std::size_t i = 0; i < METHOD_CODES.size(); ++i) {
        // A linear scan over the four rows; the first row equal byte for byte wins.
        if (std::equal(code.begin(), code.end(), METHOD_CODES[i].begin())) {
            return static_cast<WaveletMethod>(i);
        }
    }
    return std::nullopt;
}

// ldexp scales by an exact power of two, so scale 8 gives exactly 256.0f.
float default_multiplier(Scale scale) { return std::ldexp(1.0f, scale.value()); }

float multiplier_or_default(float m, Scale scale) {
    // NaN fails m > 0 and infinity fails isfinite, so zero, negative, NaN and infinite values all
    // fall back; for example m = 0 at scale 10 gives 1024.
    return (m > 0.0f && std::isfinite(m)) ? m : default_multiplier(scale);
}

void write_container_header(const ContainerHeader& h, std::vector<std::uint8_t>& out) {
    // The span is built after the resize, because the resize may move the vector's storage.
    const std::size_t at = out.size();
    out.resize(at + CONTAINER_HEADER_SIZE);
    const HeaderBytes bytes(out.data() + at, CONTAINER_HEADER_SIZE);
    write_bytes<HEADER_MAGIC>(bytes, h.magic);
    write_bytes<HEADER_VERSION>(bytes, h.version);
    write_bytes<HEADER_METHOD_PREFIX>(bytes, h.method_prefix);
    write_bytes<HEADER_METHOD_CODE>(bytes, h.method_code);
    write_u8<HEADER_LEVEL_COUNT>(bytes, h.level_count);
    write_u8<HEADER_SCALE>(bytes, h.scale.value());
    write_u8<HEADER_CODER>(bytes, h.coder);
    write_u8<HEADER_RESERVED>(bytes, h.reserved);
    write_u32<HEADER_SAMPLE_COUNT>(bytes, h.sample_count);
    write_f32<HEADER_MIN>(bytes, h.min);
    write_f32<HEADER_MAX>(bytes, h.max);
    write_f32<HEADER_MEAN>(bytes, h.mean);
    write_u32<HEADER_PAYLOAD_LENGTH>(bytes, h.payload_length);
    write_f32<HEADER_MULTIPLIER>(bytes, h.multiplier);
    write_bytes<HEADER_RESERVED_TAIL>(bytes, h.reserved_tail);
}

std::expected<ContainerHeader, CodecError> parse_container_header(std::span<const std::uint8_t> input) {
    // 1. Length.
    if (input.size() < CONTAINER_HEADER_SIZE) return std::unexpected(CodecError::invalid_header());
    // Only the first 52 bytes are viewed; any payload bytes after them are ignored here.
    const ConstHeaderBytes in = input.first<CONTAINER_HEADER_SIZE>();
    // 2. Magic.
    const auto magic = read_bytes<HEADER_MAGIC>(in);
    if (magic != CONTAINER_MAGIC) return std::unexpected(CodecError::invalid_magic(magic));
    // 3. Version: byte 4 only; byte 5 is never tested.
    const auto version = read_bytes<HEADER_VERSION>(in);
    // Both version bytes are still returned, in the header and in the error.
    if (version[0] != CONTAINER_VERSION[0]) return std::unexpected(CodecError::invalid_header_version(version));
    // 4. Method prefix.
    const auto prefix = read_bytes<HEADER_METHOD_PREFIX>(in);
    if (prefix != CONTAINER_METHOD_PREFIX) return std::unexpected(CodecError::invalid_method_prefix(prefix));
    // 5. Method code.
    const auto code = read_bytes<HEADER_METHOD_CODE>(in);
    // decompress_container dereferences method_from_code on this same code, relying on this check
    // having passed.
    if (!method_from_code(code)) return std::unexpected(CodecError::invalid_method_code(code));
    // 6. Scale.
    const auto scale = scale_from_byte(read_u8<HEADER_SCALE>(in));
    if (!scale) return std::unexpected(scale.error());
    // 7. Coder.
    const std::uint8_t coder = read_u8<HEADER_CODER>(in);
    // Refusing larger values means the later cast to EntropyCoder only sees recorded coder
    // numbers.
    if (coder > MAX_RECORDED_CODER) return std::unexpected(CodecError::unknown_entropy_coder(coder));
    // 8.-10. Minimum, maximum, mean finite, tested from their bits.
    if (!finite_bits(read_u32<HEADER_MIN>(in)) || !finite_bits(read_u32<HEADER_MAX>(in)) ||
        !finite_bits(read_u32<HEADER_MEAN>(in))) {
        // Finiteness is tested on the raw bits, before any float is formed.
        return std::unexpected(CodecError::invalid_header());
    }
    // Level count, sample count, payload length, multiplier and the reserved bytes pass unchecked;
    // decompress_payload checks the counts, and multiplier_or_default replaces an unusable
    // multiplier.
    return ContainerHeader{
        .magic = magic,
        .version = version,
        .method_prefix = prefix,
        .method_code = code,
        .level_count = read_u8<HEADER_LEVEL_COUNT>(in),
        .scale = *scale,
        .coder = coder,
        .reserved = read_u8<HEADER_RESERVED>(in),
        .sample_count = read_u32<HEADER_SAMPLE_COUNT>(in),
        .min = read_f32<HEADER_MIN>(in),
        .max = read_f32<HEADER_MAX>(in),
        .mean = read_f32<HEADER_MEAN>(in),
        .payload_length = read_u32<HEADER_PAYLOAD_LENGTH>(in),
        .multiplier = read_f32<HEADER_MULTIPLIER>(in),
        .reserved_tail = read_bytes<HEADER_RESERVED_TAIL>(in),
    };
}

}  // namespace quorvanet
