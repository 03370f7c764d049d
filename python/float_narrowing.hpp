// Conversion of binary64 values to the nearest binary32 value.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <span>

namespace quorvanet {

// The IEEE 754 conversion, rounding to nearest with ties to even: values
// beyond the float range become infinities of their sign, NaNs stay NaNs.
// Written out for the overflow case, where a plain C++ conversion of an
// out-of-range value has no defined result.
inline float nearest_float(double value) {
    // The midpoint between FLT_MAX and 2^128: from here on, and at the tie
    // itself (FLT_MAX's last significand bit is odd), the result is infinite.
    constexpr double overflow = 0x1.ffffffp127;
    if (std::fabs(value) >= overflow) {
        return std::signbit(value) ? -std::numeric_limits<float>::infinity()
                                   : std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

// A new buffer holding each of `samples` converted by `nearest_float`, in
// order; nothing is allocated for no samples. Throws std::bad_alloc when the
// buffer cannot be allocated.
inline std::unique_ptr<float[]> narrow_to_f32(std::span<const double> samples) {
    if (samples.empty()) return nullptr;
    auto narrowed = std::make_unique_for_overwrite<float[]>(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) narrowed[i] = nearest_float(samples[i]);
    return narrowed;
}

}  // namespace quorvanet
