// The compression pipeline's stages, for compressor.cpp and its tests:
// encode_signal and the steps it is made of. Callers of the codec use
// compress_samples (compressor.hpp).
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codec_error.hpp"
#include "codec_limits.hpp"
#include "io_error.hpp"
#include "types.hpp"
#include "wavelet.hpp"

namespace quorvanet {

// What the header records of one encoded signal.
struct EncodedSignal {
    std::vector<std::uint8_t> payload;
    float min = 0.0f;
    float max = 0.0f;
    float mean = 0.0f;        // mean of the normalised samples; +0.0 when flat
    float multiplier = 0.0f;  // positive and finite, with a finite reciprocal; what quantisation used
    std::uint8_t scale = 0;
    std::uint8_t coder = 0;   // 0 Deflate, 1 Arans, 2 Cmodel
};

// Sanitises, normalises, transforms, quantises and entropy-codes 1 to
// MAX_SAMPLE_COUNT samples at `levels` levels. Failures:
// UnsupportedConfiguration (a value range that overflows f32),
// TransformFailed, OutOfMemory (the flat coefficient buffer, with the number
// of detail coefficients), Io (the DEFLATE writer). Other failed allocations
// throw std::bad_alloc.
[[nodiscard]] std::expected<EncodedSignal, CodecError> encode_signal(std::span<const float> samples,
                                                                     const CompressionOptions& options,
                                                                     std::uint64_t levels);

// The refusals decided from the sample count and the options alone, before
// any sample is read, in this order: the count (`check_sample_count`), the
// record's fields, the arans coder's coefficient limit. On success the
// level count for n samples.
[[nodiscard]] std::expected<std::uint64_t, CodecError> plan_compression(std::uint64_t n,
                                                                        const CompressionOptions& options);

// Number of quantised coefficients of n samples at `levels` levels.
std::uint64_t coefficient_count(WaveletMethod method, std::uint64_t n, std::uint64_t levels);

// The payload length as the header's 32-bit field, or a refusal.
[[nodiscard]] std::expected<std::uint32_t, CodecError> recordable_payload_length(std::uint64_t size);

// The sanitised, normalised working signal (mean removed) with its extremes.
struct NormalizedSignal {
    std::vector<float> values;
    float min = 0.0f;
    float max = 0.0f;
    float mean = 0.0f;
};

// Sanitising, extremes, flat test, normalisation and mean removal. Refuses a
// signal whose value range overflows f32. Reserves room for `capacity` values.
[[nodiscard]] std::expected<NormalizedSignal, CodecError> normalize_samples(std::span<const float> samples,
                                                                            std::size_t capacity = 0);

// The multiplier quantisation starts from: `quant_multiplier` when it is
// given, positive, finite and 1.0 / m is finite; else 2^scale.
float requested_multiplier(const CompressionOptions& options);

// The multiplier that quantises coefficients of magnitude at most `largest`
// (M) without clamping. When M > 0 and roundf(M * m) > 32767: m' = 32767 / M
// (one f32 division), stepped toward zero while roundf(M * m') > 32767.
// Otherwise m unchanged. Multiplication by a positive float is monotonic in
// |c|, so no coefficient quantised with the result clamps.
float clamp_free_multiplier(float largest, float m);

// roundf(c * m) clamped to -32768..32767 (NaN and +inf give 32767): the one
// quantiser of every coefficient, inline so that the loops calling it
// vectorise. Written with integer selects only: a select that fed the float
// to integer conversion would keep the compiler from speculating it.
inline std::int16_t quantize_coefficient(float c, float m) {
    const float p = c * m;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(p);
    const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
    // |p| < 32768 (so neither infinite nor NaN); others convert 0.0 instead.
    const bool in_range = magnitude < 0x47000000u;
    const float safe = std::bit_cast<float>(bits & (0u - static_cast<std::uint32_t>(in_range)));
    // Halfway cases away from zero. safe - trunc(safe) is exact and lies in
    // (-1, 1); its bit pattern compares with those of +0.5 and -0.5.
    const std::int32_t t = static_cast<std::int32_t>(safe);
    const auto frac = std::bit_cast<std::int32_t>(safe - static_cast<float>(t));
    const std::int32_t up = frac >= 0x3F000000 ? 1 : 0;
    const std::int32_t down = static_cast<std::uint32_t>(frac) >= 0xBF000000u ? 1 : 0;
    const std::int32_t r = t + up - down;
    // Out of range: -inf and finite negatives give -32768; +inf, NaN of
    // either sign and finite positives give 32767.
    const bool negative = ((bits >> 31) != 0) & (magnitude <= 0x7F800000u);
    return static_cast<std::int16_t>(in_range ? (r < 32767 ? r : 32767) : (negative ? -32768 : 32767));
}

// One quantised band per level's details, finest first.
std::vector<std::vector<std::int16_t>> quantize_detail_bands(std::span<const DecompositionLevel> levels,
                                                             float multiplier);

// Base dead-zone threshold for the scales MIN_SCALE..MAX_SCALE (6..12).
inline constexpr std::array<std::uint16_t, SCALE_COUNT> DEAD_ZONE_THRESHOLDS = {0, 0, 1, 1, 2, 2, 3};

// The base threshold times 1, 3 or 7 for Low, Medium, High.
std::uint16_t dead_zone_threshold(Scale scale, CutoffLevel cutoff);

// The dead zone of one coefficient: q, or 0 when |q| < threshold, |q| taken
// as an unsigned 16-bit value, so -32768 is never zeroed.
inline std::int16_t dead_zone_coefficient(std::int16_t q, std::uint16_t threshold) {
    const auto magnitude = static_cast<std::uint16_t>(q < 0 ? -static_cast<std::int32_t>(q) : q);
    return magnitude < threshold ? std::int16_t{0} : q;
}

// The flat coefficient bytes of `coefficients`, two per value, low byte
// first, as the byte coders read them: on a little-endian machine the
// coefficients' own memory; elsewhere `converted`, filled here.
std::span<const std::uint8_t> coefficients_to_le_view(std::span<const std::int16_t> coefficients,
                                                      std::vector<std::uint8_t>& converted);

// The same bytes as a vector of their own.
std::vector<std::uint8_t> coefficients_to_le_bytes(std::vector<std::int16_t>&& coefficients);

// Io carrying the error's text.
CodecError codec_error_from_io(IoError&& error);

}  // namespace quorvanet
