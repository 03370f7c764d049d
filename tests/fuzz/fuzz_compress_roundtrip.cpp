// compress_samples, then decompress_container on every container it writes.
//
// Input: four option bytes (method mod 4, scale 6 + value mod 7, cutoff
// mod 3, coder mod 4), a byte whose bit 0 says whether quant_multiplier is
// given, its f32 bits (u32 LE, read either way), then the samples as f32
// (native byte order; a partial last sample is dropped).
//
// Properties:
// - compression refuses only an empty input and one whose value range
//   (after NaN -> 0, +inf -> 1, -inf -> 0) overflows f32;
// - the header records the sample count and the coder used (Auto as Cmodel);
// - every container written decodes, to exactly n samples;
// - the recorded multiplier's reciprocal, the decoder's step, is finite (a
//   caller multiplier whose reciprocal overflows is not used);
// - the decoded samples are all finite whenever the sanitised samples lie
//   within +-1e30. A dequantised coefficient is 0 or
//   at most twice the coefficient, so the reconstruction stays within a
//   fixed multiple of the normalised range; near the ends of the f32 range,
//   though, ((y + mean) * range) + min may round past the largest float
//   even for a small reconstruction error, as the container's arithmetic
//   defines.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "compressor.hpp"
#include "decompressor.hpp"
#include "fuzz_input.hpp"

using namespace quorvanet;

namespace {

float sanitized(float x) {
    if (std::isnan(x)) return 0.0f;
    if (std::isinf(x)) return x > 0 ? 1.0f : 0.0f;
    return x;
}

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    fuzz::InputReader in(bytes.data() + offset, 4);
    return in.u32();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputReader in(data, size);
    CompressionOptions options;
    options.method = static_cast<WaveletMethod>(in.byte() % 4);
    options.scale = *scale_from_byte(static_cast<std::uint8_t>(6 + in.byte() % 7));
    options.cutoff = static_cast<CutoffLevel>(in.byte() % 3);
    options.coder = static_cast<EntropyCoder>(in.byte() % 4);
    const bool has_multiplier = (in.byte() & 1) != 0;
    float multiplier = 0.0f;
    const std::uint32_t multiplier_bits = in.u32();
    std::memcpy(&multiplier, &multiplier_bits, sizeof multiplier);
    if (has_multiplier) options.quant_multiplier = multiplier;

    const std::span<const std::uint8_t> raw = in.rest();
    std::vector<float> samples(raw.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));

    float lo = std::numeric_limits<float>::infinity();
    float hi = -lo;
    bool moderate = true;
    for (float x : samples) {
        lo = std::fmin(lo, sanitized(x));
        hi = std::fmax(hi, sanitized(x));
        moderate = moderate && std::fabs(sanitized(x)) <= 1e30f;
    }
    const bool refusable = samples.empty() || std::isinf(hi - lo);

    const auto container = compress_samples(samples, options);
    if (!container) {
        QV_FUZZ_CHECK(refusable && container.error().kind == CodecErrorKind::UnsupportedConfiguration);
        return 0;
    }
    QV_FUZZ_CHECK(!refusable);
    QV_FUZZ_CHECK(le32(*container, 16) == samples.size());
    const std::uint8_t expected_coder =
        options.coder == EntropyCoder::Auto ? 2 : static_cast<std::uint8_t>(options.coder);
    QV_FUZZ_CHECK((*container)[14] == expected_coder);

    const auto decoded = decompress_container(*container);
    QV_FUZZ_CHECK(decoded.has_value());
    QV_FUZZ_CHECK(decoded->size() == samples.size());

    float recorded = 0.0f;
    const std::uint32_t recorded_bits = le32(*container, 36);
    std::memcpy(&recorded, &recorded_bits, sizeof recorded);
    QV_FUZZ_CHECK(recorded > 0.0f && std::isfinite(1.0f / recorded));
    if (moderate) {
        for (float y : *decoded) QV_FUZZ_CHECK(std::isfinite(y));
    }
    return 0;
}
