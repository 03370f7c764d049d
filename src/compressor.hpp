// Compression: the compress entry and the compression pipeline.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codec_error.hpp"
#include "deflate.hpp"
#include "types.hpp"
#include "wavelet.hpp"

namespace quorvanet {

// n float32 samples (n may be 0) in, one container (52-byte header and the
// payload) out. A record whose scale, method, cutoff or coder lies outside
// its range (one not built by the option parser) fails first, with
// UnsupportedScale, UnsupportedConfiguration or UnknownEntropyCoder.
std::expected<std::vector<std::uint8_t>, CodecError> compress_samples(
    std::span<const float> samples, const CompressionOptions& options);

// Largest sample count a container records.
inline constexpr std::uint64_t MAX_SAMPLE_COUNT = 2147483647;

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

// The refusals decided from the sample count and the options alone, before
// any sample is read; on success the level count for n samples.
std::expected<std::uint64_t, CodecError> plan_compression(std::uint64_t n, const CompressionOptions& options);

// Number of quantised coefficients of n samples at `levels` levels.
std::uint64_t coefficient_count(WaveletMethod method, std::uint64_t n, std::uint64_t levels);

// The payload length as the header's 32-bit field, or a refusal.
std::expected<std::uint32_t, CodecError> recordable_payload_length(std::uint64_t size);

// The sanitised, normalised working signal (mean removed) with its extremes.
struct NormalizedSignal {
    std::vector<float> values;
    float min = 0.0f;
    float max = 0.0f;
    float mean = 0.0f;
};

// Sanitising, extremes, flat test, normalisation and mean removal. Refuses a
// signal whose value range overflows f32. Reserves room for `capacity` values.
std::expected<NormalizedSignal, CodecError> normalize_samples(std::span<const float> samples,
                                                              std::size_t capacity = 0);

std::expected<EncodedSignal, CodecError> encode_signal(std::span<const float> samples,
                                                       const CompressionOptions& options,
                                                       std::uint64_t levels);

// The multiplier quantisation starts from: `quant_multiplier` when it is
// given, positive, finite and 1.0 / m is finite; else 2^scale.
float requested_multiplier(const CompressionOptions& options);

// The multiplier that quantises coefficients of magnitude at most `largest`
// (M) without clamping. When M > 0 and roundf(M * m) > 32767: m' = 32767 / M
// (one f32 division), stepped toward zero while roundf(M * m') > 32767.
// Otherwise m unchanged. Multiplication by a positive float is monotonic in
// |c|, so no coefficient quantised with the result clamps.
float clamp_free_multiplier(float largest, float m);

// roundf(c * m) clamped to -32768..32767 (NaN and +inf give 32767).
std::int16_t quantize_coefficient(float c, float m);

// One quantised band per level's details, finest first.
std::vector<std::vector<std::int16_t>> quantize_detail_bands(std::span<const DecompositionLevel> levels,
                                                             float multiplier);

// Base dead-zone threshold for the scales 6..12.
inline constexpr std::array<std::uint16_t, 7> DEAD_ZONE_THRESHOLDS = {0, 0, 1, 1, 2, 2, 3};

// The base threshold times 1, 3 or 7 for Low, Medium, High.
std::uint16_t dead_zone_threshold(Scale scale, CutoffLevel cutoff);

// Zeroes every q with |q| < threshold, |q| as an unsigned 16-bit value, so
// -32768 is never zeroed.
void apply_dead_zone(std::span<std::int16_t> band, std::uint16_t threshold);

// Two bytes per coefficient, low byte first.
std::vector<std::uint8_t> coefficients_to_le_bytes(std::vector<std::int16_t>&& coefficients);

CodecError codec_error_from_io(IoError&& error);

}  // namespace quorvanet
