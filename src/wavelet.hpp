// The wavelet stage: level-count rule, band sizes, and the multi-level
// forward and inverse transforms. Band sizes, sample alignment, border
// handling and values are part of the container format.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "types.hpp"

namespace quorvanet {

struct BandSize {
    std::uint64_t approximation;
    std::uint64_t details;
    friend bool operator==(const BandSize&, const BandSize&) = default;
};

// One level of a forward transform.
struct DecompositionLevel {
    std::vector<float> approximation;
    std::vector<float> details;
};

// Immutable transform for one WaveletMethod. Holds no samples. decompose and
// reconstruct report a level output that cannot be allocated as the text
// "Cannot allocate {} bytes to vector" ({} the count of values); any other
// allocation that fails throws std::bad_alloc.
class WaveletTransform {
public:
    explicit WaveletTransform(WaveletMethod method);

    WaveletMethod method() const { return method_; }
    std::uint64_t filter_length() const;
    // Pure arithmetic, defined for every m (also below the shortest input).
    BandSize band_sizes(std::uint64_t m) const;
    // Shortest input one level accepts (3, 4 or 8).
    std::uint64_t shortest_input() const;

    // max(levels, 1) levels, finest first; or a failure text.
    [[nodiscard]] std::expected<std::vector<DecompositionLevel>, std::string> decompose(std::span<const float> signal,
                                                                                        std::uint64_t levels) const;

    // details: K >= 1 bands, finest first; approximation: the coarsest.
    [[nodiscard]] std::expected<std::vector<float>, std::string> reconstruct(
        std::span<const std::span<const float>> details, std::span<const float> approximation) const;

    // 32-bit taps of the 8-tap filter banks (zero for the lifting methods).
    const std::array<float, 8>& lowpass() const { return h_; }
    const std::array<float, 8>& highpass() const { return g_; }

private:
    WaveletMethod method_;
    std::array<float, 8> h_{};
    std::array<float, 8> g_{};
};

WaveletTransform make_wavelet_transform(WaveletMethod method);

// Level count for n samples (MIN_LEVEL_COUNT..MAX_ENCODED_LEVELS, 1..8).
// Pure; never fails.
std::uint64_t choose_dwt_levels(std::uint64_t n, WaveletMethod method);

// The c values y[j mod n], j = 0..c-1 (y must not be empty).
std::vector<float> periodic_pad_tail(std::span<const float> y, std::uint64_t count);

// Band sizes of a recorded signal of n samples at `levels` levels, finest
// first: level 1 is sized from max(n, L), level i+1 from level i's
// approximation length.
std::vector<BandSize> recorded_band_sizes(const WaveletTransform& transform, std::uint64_t n, std::uint64_t levels);

}  // namespace quorvanet
