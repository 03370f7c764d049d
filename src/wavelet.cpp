#include "wavelet.hpp"

#include "buffers.hpp"
#include "codec_limits.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

// Every float operation below is rounded on its own, in the order written
// (the build forbids contraction into fused multiply-adds). The loops are
// shaped so that the compiler can evaluate several output elements at once;
// that never changes the operations one element goes through, so one input
// gives the same bits on every machine and build.

namespace quorvanet {
namespace {

using Taps = std::array<float, 8>;

// Lifting constants, fixed by their bit patterns.
constexpr float CDF53_PREDICT = std::bit_cast<float>(0xbf000000u);  // -0.5
constexpr float CDF53_UPDATE = std::bit_cast<float>(0x3e800000u);   // 0.25
constexpr float CDF97_ALPHA = std::bit_cast<float>(0xbfcb0673u);
constexpr float CDF97_BETA = std::bit_cast<float>(0xbd5901aeu);
constexpr float CDF97_GAMMA = std::bit_cast<float>(0x3f620676u);
constexpr float CDF97_DELTA = std::bit_cast<float>(0x3ee31355u);
constexpr float CDF97_SCALE = std::bit_cast<float>(0x3f93263du);
// The nearest float to the exact reciprocal; 1.0f / CDF97_SCALE is one unit lower.
constexpr float CDF97_INV_SCALE = std::bit_cast<float>(0x3f5eaf70u);

// Published scaling filters (taps add up to sqrt(2)), in synthesis order.
constexpr std::array<double, 8> DAUBECHIES4 = {0.2303778133088965,    0.7148465705529157,   0.6308807679298589,
                                               -0.027983769416859854, -0.18703481171909309, 0.030841381835560764,
                                               0.0328830116668852,    -0.010597401785069032};
constexpr std::array<double, 8> SYMLET4 = {0.0322231006040427,   -0.012603967262037833, -0.09921954357684722,
                                           0.29785779560527736,  0.8037387518059161,    0.49761866763201545,
                                           -0.02963552764599851, -0.07576571478927333};

bool is_lifting(WaveletMethod method) { return method == WaveletMethod::Cdf53 || method == WaveletMethod::Cdf97; }

bool is_fir8(WaveletMethod method) { return method == WaveletMethod::Db4 || method == WaveletMethod::Sym4; }

std::string unknown_method_text(WaveletMethod method) {
    return "Unknown wavelet method " + std::to_string(static_cast<unsigned>(method));
}

std::string allocation_text(std::uint64_t count) {
    return "Cannot allocate " + std::to_string(count) + " bytes to vector";
}

// A vector of `count` floats, or the allocation failure text. The level
// outputs of both transforms are the stage's only allocations whose failure
// is reported (as that text, which names the count of values, not bytes);
// every other allocation lets std::bad_alloc propagate to the caller.
[[nodiscard]] std::expected<std::vector<float>, std::string> allocate_floats(std::uint64_t count) {
    std::vector<float> v;
    if (!try_reserve_buffer(v, count)) return std::unexpected(allocation_text(count));
    v.resize(static_cast<std::size_t>(count));  // within the reserved capacity
    return v;
}

// Both transforms run block by block: a block of up to BLOCK outputs is
// computed in small local windows that stay in the first-level cache, so
// each level reads its input and writes its outputs once, and needs no
// working memory beyond the stack.
constexpr std::uint64_t BLOCK = 1024;

// ---- Lifting --------------------------------------------------------------
//
// e holds the a even-indexed values, o the d odd-indexed ones, with
// a = ceil(m/2), d = floor(m/2) >= 1. The end rules are the whole-sample
// symmetric extension: e[a] stands for e[a-1], o[-1] for o[0] and o[d] for
// o[d-1]. Each step element is ((sum of the two neighbours) * w) + itself,
// three roundings.
//
// A block of outputs [lo, hi) is computed in windows that reach HALO
// values further on each side (clipped at the signal's ends). Inside the
// signal the window's own edges stand in for the true neighbours, which
// spoils values near an inner window edge: the four steps of CDF 9/7 spoil
// at most two of each kind at either edge, so the block's values, HALO
// away from it, are exactly those of a whole-signal pass. At the signal's
// ends the window edges are the true ends, and the same clamping is the
// symmetric extension itself.
constexpr std::uint64_t HALO = 4;
constexpr std::uint64_t WINDOW = BLOCK + 2 * HALO;

// o[i] = ((e[i] + e[i+1]) * w) + o[i] for i < d; a is d or d + 1.
void lift_predict(const float* __restrict e, std::uint64_t a, float* __restrict o, std::uint64_t d, float w) {
    const std::uint64_t inner = a > d ? d : d - 1;
    for (std::uint64_t i = 0; i < inner; ++i) o[i] = ((e[i] + e[i + 1]) * w) + o[i];
    if (a == d) o[d - 1] = ((e[d - 1] + e[d - 1]) * w) + o[d - 1];
}

// e[i] = ((o[i-1] + o[i]) * w) + e[i] for i < a; a is d or d + 1.
void lift_update(float* __restrict e, std::uint64_t a, const float* __restrict o, std::uint64_t d, float w) {
    e[0] = ((o[0] + o[0]) * w) + e[0];
    for (std::uint64_t i = 1; i < d; ++i) e[i] = ((o[i - 1] + o[i]) * w) + e[i];
    if (a > d) e[d] = ((o[d - 1] + o[d - 1]) * w) + e[d];
}

void lift_steps(WaveletMethod method, bool inverse, float* e, std::uint64_t a, float* o, std::uint64_t d) {
    if (method == WaveletMethod::Cdf53) {
        if (!inverse) {
            lift_predict(e, a, o, d, CDF53_PREDICT);
            lift_update(e, a, o, d, CDF53_UPDATE);
        } else {
            lift_update(e, a, o, d, -CDF53_UPDATE);
            lift_predict(e, a, o, d, -CDF53_PREDICT);
        }
    } else if (!inverse) {
        lift_predict(e, a, o, d, CDF97_ALPHA);
        lift_update(e, a, o, d, CDF97_BETA);
        lift_predict(e, a, o, d, CDF97_GAMMA);
        lift_update(e, a, o, d, CDF97_DELTA);
    } else {
        lift_update(e, a, o, d, -CDF97_DELTA);
        lift_predict(e, a, o, d, -CDF97_GAMMA);
        lift_update(e, a, o, d, -CDF97_BETA);
        lift_predict(e, a, o, d, -CDF97_ALPHA);
    }
}

void copy_scaled(const float* __restrict src, float* __restrict dst, std::uint64_t n, bool scale, float factor) {
    if (scale) {
        for (std::uint64_t i = 0; i < n; ++i) dst[i] = src[i] * factor;
    } else {
        std::copy_n(src, n, dst);
    }
}

// The window of a block over a even and d odd values: it starts at
// `start` and holds `evens` and `odds` values (evens is odds or odds + 1).
struct LiftWindow {
    std::uint64_t start, evens, odds;
};

// Calls body(lo, hi, window, e, o) for the blocks [lo, hi) of the a output
// positions, e and o being window buffers of WINDOW values each.
template <typename Body>
void for_each_lift_block(std::uint64_t a, std::uint64_t d, Body body) {
    float e[WINDOW];
    float o[WINDOW];
    for (std::uint64_t lo = 0; lo < a; lo += BLOCK) {
        const std::uint64_t hi = std::min(lo + BLOCK, a);
        const std::uint64_t start = lo - std::min(lo, HALO);
        const LiftWindow w{start, std::min(hi + HALO, a) - start, std::min(hi + HALO, d) - start};
        body(lo, hi, w, e, o);
    }
}

// One forward lifting level of x[0..m), m >= 3, into approx (ceil(m/2)
// values) and details (floor(m/2) values).
void lifting_forward(WaveletMethod method, const float* __restrict x, std::uint64_t m, float* __restrict approx,
                     float* __restrict details) {
    const std::uint64_t a = m - m / 2;
    const std::uint64_t d = m / 2;
    const bool scale = method == WaveletMethod::Cdf97;
    for_each_lift_block(
        a, d, [&](std::uint64_t lo, std::uint64_t hi, const LiftWindow& w, float* __restrict e, float* __restrict o) {
            const float* src = x + 2 * w.start;
            for (std::uint64_t j = 0; j < w.odds; ++j) {
                e[j] = src[2 * j];
                o[j] = src[2 * j + 1];
            }
            if (w.evens > w.odds) e[w.odds] = src[2 * w.odds];
            lift_steps(method, false, e, w.evens, o, w.odds);
            const std::uint64_t skip = lo - w.start;
            copy_scaled(e + skip, approx + lo, hi - lo, scale, CDF97_SCALE);
            if (lo < d) copy_scaled(o + skip, details + lo, std::min(hi, d) - lo, scale, CDF97_INV_SCALE);
        });
}

// One inverse lifting level of approx (a values) and details (d values),
// with a = ceil(n/2) and d = floor(n/2) >= 1, into y[0..n).
void lifting_inverse(WaveletMethod method, const float* __restrict approx, std::uint64_t a,
                     const float* __restrict details, std::uint64_t d, float* __restrict y) {
    const bool scale = method == WaveletMethod::Cdf97;
    for_each_lift_block(
        a, d, [&](std::uint64_t lo, std::uint64_t hi, const LiftWindow& w, float* __restrict e, float* __restrict o) {
            copy_scaled(approx + w.start, e, w.evens, scale, CDF97_INV_SCALE);
            copy_scaled(details + w.start, o, w.odds, scale, CDF97_SCALE);
            lift_steps(method, true, e, w.evens, o, w.odds);
            const std::uint64_t skip = lo - w.start;
            const std::uint64_t pairs = lo < d ? std::min(hi, d) - lo : 0;
            const float* __restrict ev = e + skip;
            const float* __restrict od = o + skip;
            float* __restrict out = y + 2 * lo;
            for (std::uint64_t i = 0; i < pairs; ++i) {
                out[2 * i] = ev[i];
                out[2 * i + 1] = od[i];
            }
            if (hi == a && a > d) y[2 * d] = e[d - w.start];
        });
}

// ---- 8-tap filter banks ----------------------------------------------------

// An inverse 8-tap level of d-value bands yields 2d - 6 values, so no band
// of an 8-tap reconstruction is shorter than this.
constexpr std::uint64_t FIR8_MIN_BAND_LENGTH = 3;

// xe[t - lo] = x[(2t - 6) mod m] and xo[t - lo] = x[(2t - 5) mod m] for
// t in [lo, end), m >= 8, the remainder taken non-negative.
void fir8_split(const float* __restrict x, std::uint64_t m, std::uint64_t lo, std::uint64_t end, float* __restrict xe,
                float* __restrict xo) {
    // x[i mod m] for i in [-6, m + 6): one correction brings i into [0, m).
    const std::int64_t mm = static_cast<std::int64_t>(m);
    const auto periodic = [x, mm](std::int64_t i) {
        if (i < 0) return x[i + mm];
        if (i >= mm) return x[i - mm];
        return x[i];
    };
    const auto split_at = [&](std::uint64_t t) {
        const std::int64_t i = 2 * static_cast<std::int64_t>(t) - 6;
        xe[t - lo] = periodic(i);
        xo[t - lo] = periodic(i + 1);
    };
    // t in [3, 3 + m/2) reads x[0..m) directly.
    const std::uint64_t direct_lo = std::clamp<std::uint64_t>(3, lo, end);
    const std::uint64_t direct_hi = std::clamp<std::uint64_t>(3 + m / 2, direct_lo, end);
    for (std::uint64_t t = lo; t < direct_lo; ++t) split_at(t);
    const float* __restrict src = x + 2 * direct_lo - 6;
    float* __restrict de = xe + (direct_lo - lo);
    float* __restrict dodd = xo + (direct_lo - lo);
    for (std::uint64_t j = 0; j < direct_hi - direct_lo; ++j) {
        de[j] = src[2 * j];
        dodd[j] = src[2 * j + 1];
    }
    for (std::uint64_t t = direct_hi; t < end; ++t) split_at(t);
}

// approx[k] = sum_j h[j] * x[(2k - 6 + j) mod m] and details[k] likewise
// with g, for k < count, each from +0.0 with the eight products added one
// by one in ascending j. xe and xo are the split of fir8_split.
void fir8_filter(const float* __restrict xe, const float* __restrict xo, std::uint64_t count, const Taps& h,
                 const Taps& g, float* __restrict approx, float* __restrict details) {
    const float h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3];
    const float h4 = h[4], h5 = h[5], h6 = h[6], h7 = h[7];
    const float g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3];
    const float g4 = g[4], g5 = g[5], g6 = g[6], g7 = g[7];
    for (std::uint64_t k = 0; k < count; ++k) {
        const float e0 = xe[k], e1 = xe[k + 1], e2 = xe[k + 2], e3 = xe[k + 3];
        const float o0 = xo[k], o1 = xo[k + 1], o2 = xo[k + 2], o3 = xo[k + 3];
        approx[k] = 0.0f + h0 * e0 + h1 * o0 + h2 * e1 + h3 * o1 + h4 * e2 + h5 * o2 + h6 * e3 + h7 * o3;
        details[k] = 0.0f + g0 * e0 + g1 * o0 + g2 * e1 + g3 * o1 + g4 * e2 + g5 * o2 + g6 * e3 + g7 * o3;
    }
}

// One forward 8-tap level of x[0..m), m >= 8, into n = floor((m+7)/2)
// values per band. Output k reads the split values k..k+3 only, so within
// a block no index wraps around.
void fir8_forward(const float* __restrict x, std::uint64_t m, std::uint64_t n, const Taps& h, const Taps& g,
                  float* __restrict approx, float* __restrict details) {
    float xe[BLOCK + 3];
    float xo[BLOCK + 3];
    for (std::uint64_t lo = 0; lo < n; lo += BLOCK) {
        const std::uint64_t hi = std::min(lo + BLOCK, n);
        fir8_split(x, m, lo, hi + 3, xe, xo);
        fir8_filter(xe, xo, hi - lo, h, g, approx + lo, details + lo);
    }
}

// One inverse 8-tap level of a and d (n >= 3 values each) into y[0..2n-6).
// Output p collects, from +0.0 and in ascending k, g[j]*d[k] and then
// h[j]*a[k] for every (k, j) with 2k - 6 + j = p; contributions outside
// [0, 2n-6) are dropped, so every output has exactly four pairs.
void fir8_inverse(const float* __restrict a, const float* __restrict d, std::uint64_t n, const Taps& h, const Taps& g,
                  float* __restrict y) {
    const std::uint64_t half = n - 3;
    // Taps in locals, so that the stores to y cannot be taken to change them.
    const float h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3];
    const float h4 = h[4], h5 = h[5], h6 = h[6], h7 = h[7];
    const float g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3];
    const float g4 = g[4], g5 = g[5], g6 = g[6], g7 = g[7];
    for (std::uint64_t q = 0; q < half; ++q) {
        y[2 * q] = 0.0f + g6 * d[q] + h6 * a[q] + g4 * d[q + 1] + h4 * a[q + 1] + g2 * d[q + 2] + h2 * a[q + 2] +
                   g0 * d[q + 3] + h0 * a[q + 3];
        y[2 * q + 1] = 0.0f + g7 * d[q] + h7 * a[q] + g5 * d[q + 1] + h5 * a[q + 1] + g3 * d[q + 2] + h3 * a[q + 2] +
                       g1 * d[q + 3] + h1 * a[q + 3];
    }
}

Taps to_float_taps(const std::array<double, 8>& taps) {
    Taps out{};
    for (std::size_t j = 0; j < 8; ++j) out[j] = static_cast<float>(taps[j]);
    return out;
}

// g[j] = (-1)^j h[7-j], by sign changes only.
Taps highpass_of(const Taps& h) {
    Taps g{};
    for (std::size_t j = 0; j < 8; ++j) g[j] = (j % 2 == 0) ? h[7 - j] : -h[7 - j];
    return g;
}

// The band lengths of a lifting reconstruction, coarsest level first: each
// level's approximation must have the length that its own and the finer
// details' lengths require. Ok, or the failure text of the first misfit.
[[nodiscard]] std::expected<void, std::string> check_lifting_band_lengths(
    WaveletMethod method, std::span<const std::span<const float>> details, std::uint64_t approximation_length) {
    const std::uint64_t min_details = method == WaveletMethod::Cdf53 ? 1 : 2;
    std::uint64_t current = approximation_length;
    for (std::uint64_t i = details.size(); i-- > 0;) {
        const std::uint64_t d = details[i].size();
        const std::uint64_t n = current + d;
        const std::uint64_t required = std::max<std::uint64_t>(n - n / 2, 2);
        if (required != current) {
            return std::unexpected("Approximate size " + std::to_string(required) + " does not match required size " +
                                   std::to_string(current));
        }
        const std::uint64_t required_details = std::max(n / 2, min_details);
        if (required_details != d) {
            return std::unexpected("Details size " + std::to_string(d) + " does not match required size " +
                                   std::to_string(required_details));
        }
        current = n;
    }
    return {};
}

// The band lengths of an 8-tap reconstruction: the coarsest details as long
// as the approximation, every band at least FIR8_MIN_BAND_LENGTH long, and
// every level's reconstruction (2d - 6 values) at least as long as the next
// finer details. Ok, or the failure text of the first misfit.
[[nodiscard]] std::expected<void, std::string> check_fir8_band_lengths(std::span<const std::span<const float>> details,
                                                                       std::uint64_t approximation_length) {
    std::uint64_t current = approximation_length;
    if (details.back().size() != current) {
        return std::unexpected("Approximation of " + std::to_string(current) + " values and details of " +
                               std::to_string(details.back().size()) + " values differ in length");
    }
    for (std::uint64_t i = details.size(); i-- > 0;) {
        const std::uint64_t d = details[i].size();
        if (current < d) {
            return std::unexpected("Reconstruction of " + std::to_string(current) + " values is shorter than the " +
                                   std::to_string(d) + " details of level " + std::to_string(i + 1));
        }
        if (d < FIR8_MIN_BAND_LENGTH) {
            return std::unexpected("Bands of " + std::to_string(d) + " values at level " + std::to_string(i + 1) +
                                   " are shorter than " + std::to_string(FIR8_MIN_BAND_LENGTH));
        }
        current = 2 * d - 6;
    }
    return {};
}

// One inverse level of the current reconstruction `coarse` and one level's
// details into a new vector, or the allocation failure text. The band
// lengths have been checked. The level loops stay whole inside the two
// inverse functions, which this only sizes and calls.
[[nodiscard]] std::expected<std::vector<float>, std::string> inverse_level(WaveletMethod method, const Taps& h,
                                                                           const Taps& g, std::span<const float> coarse,
                                                                           std::span<const float> details) {
    if (is_lifting(method)) {
        auto y = allocate_floats(coarse.size() + details.size());
        if (!y) return y;
        lifting_inverse(method, coarse.data(), coarse.size(), details.data(), details.size(), y->data());
        return y;
    }
    // An 8-tap level reads as many approximation values as there are details.
    auto y = allocate_floats(2 * details.size() - 6);
    if (!y) return y;
    fir8_inverse(coarse.data(), details.data(), details.size(), h, g, y->data());
    return y;
}

}  // namespace

WaveletTransform::WaveletTransform(WaveletMethod method) : method_(method) {
    if (method == WaveletMethod::Db4) h_ = to_float_taps(DAUBECHIES4);
    if (method == WaveletMethod::Sym4) h_ = to_float_taps(SYMLET4);
    if (is_fir8(method)) g_ = highpass_of(h_);
}

std::uint64_t WaveletTransform::filter_length() const {
    switch (method_) {
        case WaveletMethod::Cdf53:
            return 6;
        case WaveletMethod::Cdf97:
            return 10;
        case WaveletMethod::Db4:
        case WaveletMethod::Sym4:
            return 8;
    }
    return 0;
}

std::uint64_t WaveletTransform::shortest_input() const {
    switch (method_) {
        case WaveletMethod::Cdf53:
            return 3;
        case WaveletMethod::Cdf97:
            return 4;
        case WaveletMethod::Db4:
        case WaveletMethod::Sym4:
            return 8;
    }
    return 0;
}

BandSize WaveletTransform::band_sizes(std::uint64_t m) const {
    const std::uint64_t floor_half = m / 2;
    const std::uint64_t ceil_half = m - floor_half;
    switch (method_) {
        case WaveletMethod::Cdf53:
            return {std::max<std::uint64_t>(ceil_half, 2), std::max<std::uint64_t>(floor_half, 1)};
        case WaveletMethod::Cdf97:
            return {std::max<std::uint64_t>(ceil_half, 2), std::max<std::uint64_t>(floor_half, 2)};
        case WaveletMethod::Db4:
        case WaveletMethod::Sym4: {
            // floor((m + 7) / 2) without overflow for any m.
            const std::uint64_t n = floor_half + (m % 2 + 7) / 2;
            return {n, n};
        }
    }
    return {0, 0};
}

std::expected<std::vector<DecompositionLevel>, std::string> WaveletTransform::decompose(std::span<const float> signal,
                                                                                        std::uint64_t levels) const {
    if (!is_lifting(method_) && !is_fir8(method_)) {
        return std::unexpected(unknown_method_text(method_));
    }
    const std::uint64_t count = std::max<std::uint64_t>(levels, 1);
    const std::uint64_t shortest = shortest_input();

    // Every level's input length follows from the signal length alone, so a
    // level count too large for the signal fails before any work. Each level
    // shortens its input, so this loop ends after a few dozen steps at most.
    std::uint64_t m = signal.size();
    for (std::uint64_t i = 1; i <= count; ++i) {
        if (m < shortest) {
            return std::unexpected("Input of level " + std::to_string(i) + " holds " + std::to_string(m) +
                                   " values, fewer than the " + std::to_string(shortest) + " that one level needs");
        }
        m = band_sizes(m).approximation;
    }

    // The list holds a few dozen levels at most (the loop above bounds it);
    // its allocation, like every other one here but the level outputs, lets
    // std::bad_alloc propagate.
    std::vector<DecompositionLevel> result;
    result.reserve(count);

    for (std::uint64_t i = 0; i < count; ++i) {
        const std::span<const float> input = i == 0 ? signal : std::span<const float>(result.back().approximation);
        const BandSize size = band_sizes(input.size());
        auto approximation = allocate_floats(size.approximation);
        if (!approximation) return std::unexpected(std::move(approximation.error()));
        auto details = allocate_floats(size.details);
        if (!details) return std::unexpected(std::move(details.error()));
        if (is_lifting(method_)) {
            lifting_forward(method_, input.data(), input.size(), approximation->data(), details->data());
        } else {
            fir8_forward(input.data(), input.size(), size.approximation, h_, g_, approximation->data(),
                         details->data());
        }
        result.push_back({std::move(*approximation), std::move(*details)});
    }
    return result;
}

std::expected<std::vector<float>, std::string> WaveletTransform::reconstruct(
    std::span<const std::span<const float>> details, std::span<const float> approximation) const {
    if (!is_lifting(method_) && !is_fir8(method_)) {
        return std::unexpected(unknown_method_text(method_));
    }
    if (details.empty()) return std::unexpected("Cannot reconstruct without detail bands");
    if (approximation.empty()) {
        return std::unexpected("Cannot reconstruct from an empty approximation");
    }
    // The length of every intermediate reconstruction follows from the band
    // lengths alone: check them all before any work.
    auto fitting = is_lifting(method_) ? check_lifting_band_lengths(method_, details, approximation.size())
                                       : check_fir8_band_lengths(details, approximation.size());
    if (!fitting) return std::unexpected(std::move(fitting.error()));

    // At most two reconstructions are held at once: the coarser one is
    // released as soon as the next finer one has been computed from it.
    std::vector<float> signal;
    std::span<const float> coarse = approximation;
    for (std::uint64_t i = details.size(); i-- > 0;) {
        auto finer = inverse_level(method_, h_, g_, coarse, details[i]);
        if (!finer) return std::unexpected(std::move(finer.error()));
        signal = std::move(*finer);
        coarse = signal;
    }
    return signal;
}

WaveletTransform make_wavelet_transform(WaveletMethod method) { return WaveletTransform(method); }

std::uint64_t choose_dwt_levels(std::uint64_t n, WaveletMethod method) {
    if (n < 20) return 1;
    if (n < 40) return 2;
    if (n < 60) return 3;
    if (n < 80) return 4;
    const std::uint64_t length = make_wavelet_transform(method).filter_length();
    if (length == 0 || n < length) return 1;
    const std::uint64_t q = n / length;
    if (q <= 1) return 1;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(std::bit_width(q)) - 1, MAX_ENCODED_LEVELS);
}

std::vector<float> periodic_pad_tail(std::span<const float> y, std::uint64_t count) {
    std::vector<float> out;
    if (y.empty()) return out;
    out.reserve(count);
    while (out.size() < count) {
        const std::uint64_t take = std::min<std::uint64_t>(y.size(), count - out.size());
        out.insert(out.end(), y.begin(), y.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return out;
}

std::vector<BandSize> recorded_band_sizes(const WaveletTransform& transform, std::uint64_t n, std::uint64_t levels) {
    std::vector<BandSize> sizes;
    sizes.reserve(levels);
    std::uint64_t m = std::max(n, transform.filter_length());
    for (std::uint64_t i = 0; i < levels; ++i) {
        sizes.push_back(transform.band_sizes(m));
        m = sizes.back().approximation;
    }
    return sizes;
}

}  // namespace quorvanet
