// Conversion of binary64 values to the nearest binary32 value.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <string>

namespace quorvanet {

// The IEEE 754 conversion, rounding to nearest with ties to even: values
// beyond the float range become infinities of their sign, NaNs stay NaNs.
// Written out for the overflow case, where a plain C++ conversion of an
// out-of-range value has no defined result.
inline float nearest_float(double value) {
    // The midpoint between FLT_MAX and 2^128: from here on, and at the tie
    // itself (FLT_MAX's last significand bit is odd), the result is infinite.
    constexpr double OVERFLOW_THRESHOLD = 0x1.ffffffp127;
    if (std::fabs(value) >= OVERFLOW_THRESHOLD) {
        return std::signbit(value) ? -std::numeric_limits<float>::infinity()
                                   : std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

// The first finite sample that the conversion would turn into an infinity.
struct NarrowingOverflow {
    std::size_t index;
    double value;
};

// "Can't compress float64 value {value} at index {index}, ...": the value in
// its shortest round-trip form, as Python's repr writes it.
inline std::string narrowing_overflow_text(const NarrowingOverflow& overflow) {
    std::array<char, 32> digits;
    const auto end =
        std::to_chars(digits.data(), digits.data() + digits.size(), overflow.value).ptr;
    return "Can't compress float64 value " + std::string(digits.data(), end) + " at index " +
           std::to_string(overflow.index) +
           ", it is beyond the float32 range and would become infinite";
}

// A new buffer holding each of `samples` converted by `nearest_float`, in
// order; nothing is allocated for no samples. A finite sample whose
// conversion is infinite is refused, in the same pass, with its index and
// value: only an infinity of the input may become one. Throws std::bad_alloc
// when the buffer cannot be allocated.
[[nodiscard]] inline std::expected<std::unique_ptr<float[]>, NarrowingOverflow> narrow_to_f32(
    std::span<const double> samples) {
    if (samples.empty()) return nullptr;
    auto narrowed = std::make_unique_for_overwrite<float[]>(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float f = nearest_float(samples[i]);
        if (std::isinf(f) && !std::isinf(samples[i]))
            return std::unexpected(NarrowingOverflow{i, samples[i]});
        narrowed[i] = f;
    }
    return narrowed;
}

}  // namespace quorvanet
