// The option values shared by the codec and the Python module.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "codec_error.hpp"
#include "codec_limits.hpp"

namespace quorvanet {

enum class WaveletMethod : std::uint8_t { Cdf53 = 0, Cdf97 = 1, Db4 = 2, Sym4 = 3 };
enum class CutoffLevel : std::uint8_t { Low = 0, Medium = 1, High = 2 };
// `Auto` encodes exactly as `Cmodel`; a container records 0..2 only.
enum class EntropyCoder : std::uint8_t { Deflate = 0, Arans = 1, Cmodel = 2, Auto = 3 };
static_assert(static_cast<std::uint8_t>(EntropyCoder::Cmodel) == MAX_RECORDED_CODER);

// A quantiser scale, always within MIN_SCALE..MAX_SCALE (6..12); 2^scale is
// the default multiplier.
class Scale {
public:
    constexpr std::uint8_t value() const { return value_; }
    friend constexpr bool operator==(Scale, Scale) = default;

private:
    friend std::expected<Scale, CodecError> scale_from_byte(std::uint8_t);
    friend struct CompressionOptions;
    constexpr explicit Scale(std::uint8_t v) : value_(v) {}
    std::uint8_t value_;
};

// Accepts MIN_SCALE..MAX_SCALE (b - MIN_SCALE, taken as an unsigned byte, is
// below SCALE_COUNT).
[[nodiscard]] inline std::expected<Scale, CodecError> scale_from_byte(std::uint8_t b) {
    if (static_cast<std::uint8_t>(b - MIN_SCALE) < SCALE_COUNT) return Scale(b);
    return std::unexpected(CodecError::unsupported_scale(b));
}

struct CompressionOptions {
    WaveletMethod method = WaveletMethod::Cdf97;
    Scale scale = Scale(11);
    CutoffLevel cutoff = CutoffLevel::Low;
    EntropyCoder coder = EntropyCoder::Auto;
    // Never validated; compression uses it only when > 0 and finite.
    std::optional<float> quant_multiplier;
};

}  // namespace quorvanet
