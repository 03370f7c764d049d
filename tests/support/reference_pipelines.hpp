// Reference forms of the codec's pipelines for the tests and the benchmarks:
// each step of compression and decompression on its own, in the plain order
// and with a buffer of its own, built from the codec's stage functions. The
// shipping pipelines fuse and reorder these steps for speed; these forms say
// what they must produce, byte for byte and bit for bit.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "compress_stages.hpp"
#include "io_error.hpp"
#include "types.hpp"
#include "wavelet.hpp"

namespace quorvanet::testing {

// One signal taken step by step through compression, every stage's result
// kept.
struct CompressionStages {
    std::uint64_t levels = 0;
    NormalizedSignal normalized;  // min, max, mean and the normalised values
    std::vector<float> signal;    // the working signal that is transformed (padded to the filter length)
    std::vector<DecompositionLevel> decomposition;
    float multiplier = 0.0f;                       // the clamp-free multiplier
    std::vector<std::vector<std::int16_t>> bands;  // QuantizedBands, dead zone applied
};

// The stages of compress_samples for `samples` (which compress_samples must
// accept): M in a pass of its own, every band quantised into a vector of its
// own with quantize_coefficient and quantize_detail_bands, the dead zone in a
// second pass with apply_dead_zone.
CompressionStages run_compression_stages(std::span<const float> samples, const CompressionOptions& options);

// dead_zone_coefficient of every value of `band`, in place: the dead zone as
// a pass of its own, which the shipping quantiser fuses into its loop.
void apply_dead_zone(std::span<std::int16_t> band, std::uint16_t threshold);

// Read-only views of `bands`, in their order.
std::vector<std::span<const std::int16_t>> band_views(const std::vector<std::vector<std::int16_t>>& bands);

// The flat coefficient bytes: the bands appended into one vector, then
// coefficients_to_le_bytes.
std::vector<std::uint8_t> flat_coefficient_bytes(const std::vector<std::vector<std::int16_t>>& bands);

// The container of compress_samples from run_compression_stages, the coder
// run on the bands or the flat bytes, and the header written field by field.
std::vector<std::uint8_t> plain_compress(std::span<const float> samples, const CompressionOptions& options);

// decompress_container from the plain steps: a joined flat vector, or
// bytes_to_i16_le of the whole decoded bytes; one scalar dequantisation loop
// per band vector; a scalar denormalisation loop. Failures come back as text.
[[nodiscard]] std::expected<std::vector<float>, std::string> plain_decompress(std::span<const std::uint8_t> input);

// The whole output of a raw DEFLATE stream (inflate_raw_prefix keeping
// everything): memory grows with the stream.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> inflate_raw(std::span<const std::uint8_t> payload);

}  // namespace quorvanet::testing
