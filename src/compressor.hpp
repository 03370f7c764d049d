// Compression: the compress entry. The pipeline's stages are in
// compress_stages.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codec_error.hpp"
#include "types.hpp"

namespace quorvanet {

// The sample-count check that `compress_samples` makes first, for a caller
// that must refuse a count before it prepares the samples (a conversion
// that would copy them all).
[[nodiscard]] std::expected<void, CodecError> check_sample_count(std::uint64_t n);

// n float32 samples (n may be 0) in, one container (52-byte header and the
// payload) out. Reads the samples and the options only.
//
// Failures, in the order they are checked:
// - n = 0 or n > MAX_SAMPLE_COUNT (`check_sample_count`), before any other
//   work: UnsupportedConfiguration;
// - a record whose scale, method, cutoff or coder lies outside its range
//   (one not built by the option parser): UnsupportedConfiguration;
// - with coder Arans, more coefficients than its decoder accepts:
//   UnsupportedConfiguration;
// - a value range (max - min) that overflows f32: UnsupportedConfiguration;
// - the transform's failure: TransformFailed;
// - the flat coefficient buffer that cannot be allocated: OutOfMemory with
//   the number of detail coefficients;
// - the DEFLATE writer's failure: Io;
// - a payload too long for the header's 32-bit field:
//   UnsupportedConfiguration.
// Any other allocation that fails throws std::bad_alloc.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CodecError> compress_samples(std::span<const float> samples,
                                                                                    const CompressionOptions& options);

}  // namespace quorvanet
