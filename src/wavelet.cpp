#include "wavelet.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <new>
#include <stdexcept>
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
constexpr float kCdf53Predict = std::bit_cast<float>(0xbf000000u);  // -0.5
constexpr float kCdf53Update = std::bit_cast<float>(0x3e800000u);   // 0.25
constexpr float kAlpha = std::bit_cast<float>(0xbfcb0673u);
constexpr float kBeta = std::bit_cast<float>(0xbd5901aeu);
constexpr float kGamma = std::bit_cast<float>(0x3f620676u);
constexpr float kDelta = std::bit_cast<float>(0x3ee31355u);
constexpr float kScale = std::bit_cast<float>(0x3f93263du);
// The nearest float to the exact reciprocal; 1.0f / kScale is one unit lower.
constexpr float kInvScale = std::bit_cast<float>(0x3f5eaf70u);

// Published scaling filters (taps add up to sqrt(2)), in synthesis order.
constexpr std::array<double, 8> kDaubechies4 = {
    0.2303778133088965,   0.7148465705529157,  0.6308807679298589,
    -0.027983769416859854, -0.18703481171909309, 0.030841381835560764,
    0.0328830116668852,   -0.010597401785069032};
constexpr std::array<double, 8> kSymlet4 = {
    0.0322231006040427,  -0.012603967262037833, -0.09921954357684722,
    0.29785779560527736, 0.8037387518059161,    0.49761866763201545,
    -0.02963552764599851, -0.07576571478927333};

bool is_lifting(WaveletMethod method) {
    return method == WaveletMethod::Cdf53 || method == WaveletMethod::Cdf97;
}

bool is_fir8(WaveletMethod method) {
    return method == WaveletMethod::Db4 || method == WaveletMethod::Sym4;
}

std::string unknown_method_text(WaveletMethod method) {
    return "Unknown wavelet method " + std::to_string(static_cast<unsigned>(method));
}

std::string allocation_text(std::uint64_t count) {
    return "Cannot allocate " + std::to_string(count) + " bytes to vector";
}

// A vector of `count` floats, or the allocation failure text.
std::expected<std::vector<float>, std::string> allocate_floats(std::uint64_t count) {
    try {
        return std::vector<float>(count);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return std::unexpected(allocation_text(count));
}

// Uninitialised working memory for `count` floats (every value is written
// before it is read), or the allocation failure text.
using Scratch = std::unique_ptr<float[]>;
std::expected<Scratch, std::string> allocate_scratch(std::uint64_t count) {
    if (count > std::vector<float>().max_size()) return std::unexpected(allocation_text(count));
    try {
        return std::make_unique_for_overwrite<float[]>(count);
    } catch (const std::bad_alloc&) {
    }
    return std::unexpected(allocation_text(count));
}

// ---- Lifting --------------------------------------------------------------
//
// e holds the a even-indexed values, o the d odd-indexed ones, with
// a = ceil(m/2) and d = floor(m/2) >= 1. The end rules are the whole-sample
// symmetric extension: e[a] stands for e[a-1], o[-1] for o[0] and o[d] for
// o[d-1]. Each step element is ((sum of the two neighbours) * w) + prior,
// three roundings. `prior(i)` yields the element's value before the step
// (read in place, or from an input band, scaled or not), so that copies and
// scalings fuse into the step that first needs them without changing any
// operation.

const auto kIdentity = [](float v) { return v; };

// e[i] = finish(((o[i-1] + o[i]) * w) + prior(i)) for i < a.
template <typename Prior, typename Finish>
void lift_update(float* __restrict e, std::uint64_t a, const float* __restrict o,
                 std::uint64_t d, float w, Prior prior, Finish finish) {
    e[0] = finish(((o[0] + o[0]) * w) + prior(0));
    for (std::uint64_t i = 1; i < d; ++i) e[i] = finish(((o[i - 1] + o[i]) * w) + prior(i));
    if (a > d) e[d] = finish(((o[d - 1] + o[d - 1]) * w) + prior(d));
}

void lift_update(float* __restrict e, std::uint64_t a, const float* __restrict o,
                 std::uint64_t d, float w) {
    lift_update(e, a, o, d, w, [e](std::uint64_t i) { return e[i]; }, kIdentity);
}

// store(i, ((e[i] + e[i+1]) * w) + prior(i)) for i < d.
template <typename Prior, typename Store>
void lift_predict(const float* __restrict e, std::uint64_t a, std::uint64_t d, float w,
                  Prior prior, Store store) {
    const std::uint64_t inner = a > d ? d : d - 1;
    for (std::uint64_t i = 0; i < inner; ++i) store(i, ((e[i] + e[i + 1]) * w) + prior(i));
    if (a == d) store(d - 1, ((e[d - 1] + e[d - 1]) * w) + prior(d - 1));
}

void lift_predict(const float* __restrict e, std::uint64_t a, float* __restrict o,
                  std::uint64_t d, float w) {
    lift_predict(
        e, a, d, w, [o](std::uint64_t i) { return o[i]; },
        [o](std::uint64_t i, float v) { o[i] = v; });
}

// The last predict of an inverse level, written straight into the
// interleaved output: y[2i] = e[i], y[2i+1] = the predicted odd value.
template <typename Prior>
void lift_predict_interleave(const float* __restrict e, std::uint64_t a, std::uint64_t d,
                             float w, Prior prior, float* __restrict y) {
    lift_predict(e, a, d, w, prior, [e, y](std::uint64_t i, float v) {
        y[2 * i] = e[i];
        y[2 * i + 1] = v;
    });
    if (a > d) y[2 * d] = e[d];
}

// One forward lifting level of x[0..m), m >= 3, into e (ceil(m/2) values)
// and o (floor(m/2) values). The even/odd split is fused into the first
// predict, which reads x directly.
void lifting_forward(WaveletMethod method, const float* __restrict x, std::uint64_t m,
                     float* __restrict e, float* __restrict o) {
    const std::uint64_t a = m - m / 2;
    const std::uint64_t d = m / 2;
    const float w = method == WaveletMethod::Cdf53 ? kCdf53Predict : kAlpha;
    const std::uint64_t inner = a > d ? d : d - 1;
    for (std::uint64_t i = 0; i < inner; ++i) {
        e[i] = x[2 * i];
        o[i] = ((x[2 * i] + x[2 * i + 2]) * w) + x[2 * i + 1];
    }
    if (a > d) {
        e[d] = x[2 * d];
    } else {
        e[d - 1] = x[2 * d - 2];
        o[d - 1] = ((x[2 * d - 2] + x[2 * d - 2]) * w) + x[2 * d - 1];
    }
    if (method == WaveletMethod::Cdf53) {
        lift_update(e, a, o, d, kCdf53Update);
        return;
    }
    lift_update(e, a, o, d, kBeta);
    lift_predict(e, a, o, d, kGamma);
    lift_update(
        e, a, o, d, kDelta, [e](std::uint64_t i) { return e[i]; },
        [](float v) { return v * kScale; });
    for (std::uint64_t i = 0; i < d; ++i) o[i] = o[i] * kInvScale;
}

// One inverse lifting level: approx (a values) and details (d values), with
// a = ceil(n/2), d = floor(n/2) >= 1, into y[0..n). e and o are scratch of at
// least a and d values (o is used by CDF 9/7 only).
void lifting_inverse(WaveletMethod method, const float* __restrict approx,
                     std::uint64_t a, const float* __restrict details, std::uint64_t d,
                     float* __restrict e, float* __restrict o, float* __restrict y) {
    if (method == WaveletMethod::Cdf53) {
        lift_update(
            e, a, details, d, -kCdf53Update, [approx](std::uint64_t i) { return approx[i]; },
            kIdentity);
        lift_predict_interleave(
            e, a, d, -kCdf53Predict, [details](std::uint64_t i) { return details[i]; }, y);
        return;
    }
    for (std::uint64_t i = 0; i < d; ++i) o[i] = details[i] * kScale;
    lift_update(
        e, a, o, d, -kDelta, [approx](std::uint64_t i) { return approx[i] * kInvScale; },
        kIdentity);
    lift_predict(e, a, o, d, -kGamma);
    lift_update(e, a, o, d, -kBeta);
    lift_predict_interleave(e, a, d, -kAlpha, [o](std::uint64_t i) { return o[i]; }, y);
}

// ---- 8-tap filter banks ----------------------------------------------------

// Periodic split of x[0..m), m >= 8, for an output of n = floor((m+7)/2)
// values: xe[t] = x[(2t - 6) mod m] and xo[t] = x[(2t - 5) mod m] for
// t = 0..n+2, the remainder taken non-negative. Output k then reads
// xe[k..k+3] and xo[k..k+3] only, with no wrap-around in its loop.
void fir8_split(const float* __restrict x, std::uint64_t m, std::uint64_t n,
                float* __restrict xe, float* __restrict xo) {
    // x[i mod m] for i in [-6, m + 6): one correction brings i into [0, m).
    const std::int64_t mm = static_cast<std::int64_t>(m);
    const auto periodic = [x, mm](std::int64_t i) {
        if (i < 0) return x[i + mm];
        if (i >= mm) return x[i - mm];
        return x[i];
    };
    const auto split_at = [&](std::uint64_t t) {
        const std::int64_t i = 2 * static_cast<std::int64_t>(t) - 6;
        xe[t] = periodic(i);
        xo[t] = periodic(i + 1);
    };
    // t in [3, 3 + m/2) reads x[0..m) directly.
    const std::uint64_t direct_end = 3 + m / 2;
    for (std::uint64_t t = 0; t < 3; ++t) split_at(t);
    for (std::uint64_t t = 3; t < direct_end; ++t) {
        xe[t] = x[2 * t - 6];
        xo[t] = x[2 * t - 5];
    }
    for (std::uint64_t t = direct_end; t < n + 3; ++t) split_at(t);
}

// One forward 8-tap level of n outputs per band:
// approx[k] = sum_j h[j] * x[(2k - 6 + j) mod m], details[k] likewise with g,
// each from +0.0 with the eight products added one by one in ascending j.
void fir8_forward(const float* __restrict xe, const float* __restrict xo, std::uint64_t n,
                  const Taps& h, const Taps& g, float* __restrict approx,
                  float* __restrict details) {
    const float h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3];
    const float h4 = h[4], h5 = h[5], h6 = h[6], h7 = h[7];
    const float g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3];
    const float g4 = g[4], g5 = g[5], g6 = g[6], g7 = g[7];
    for (std::uint64_t k = 0; k < n; ++k) {
        const float e0 = xe[k], e1 = xe[k + 1], e2 = xe[k + 2], e3 = xe[k + 3];
        const float o0 = xo[k], o1 = xo[k + 1], o2 = xo[k + 2], o3 = xo[k + 3];
        approx[k] = 0.0f + h0 * e0 + h1 * o0 + h2 * e1 + h3 * o1 + h4 * e2 + h5 * o2 +
                    h6 * e3 + h7 * o3;
        details[k] = 0.0f + g0 * e0 + g1 * o0 + g2 * e1 + g3 * o1 + g4 * e2 + g5 * o2 +
                     g6 * e3 + g7 * o3;
    }
}

// One inverse 8-tap level of a and d (n >= 3 values each) into y[0..2n-6).
// Output p collects, from +0.0 and in ascending k, g[j]*d[k] and then
// h[j]*a[k] for every (k, j) with 2k - 6 + j = p; contributions outside
// [0, 2n-6) are dropped, so every output has exactly four pairs.
void fir8_inverse(const float* __restrict a, const float* __restrict d, std::uint64_t n,
                  const Taps& h, const Taps& g, float* __restrict y) {
    const std::uint64_t half = n - 3;
    // Taps in locals, so that the stores to y cannot be taken to change them.
    const float h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3];
    const float h4 = h[4], h5 = h[5], h6 = h[6], h7 = h[7];
    const float g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3];
    const float g4 = g[4], g5 = g[5], g6 = g[6], g7 = g[7];
    for (std::uint64_t q = 0; q < half; ++q) {
        y[2 * q] = 0.0f + g6 * d[q] + h6 * a[q] + g4 * d[q + 1] + h4 * a[q + 1] +
                   g2 * d[q + 2] + h2 * a[q + 2] + g0 * d[q + 3] + h0 * a[q + 3];
        y[2 * q + 1] = 0.0f + g7 * d[q] + h7 * a[q] + g5 * d[q + 1] + h5 * a[q + 1] +
                       g3 * d[q + 2] + h3 * a[q + 2] + g1 * d[q + 3] + h1 * a[q + 3];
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

}  // namespace

WaveletTransform::WaveletTransform(WaveletMethod method) : method_(method) {
    if (method == WaveletMethod::Db4) h_ = to_float_taps(kDaubechies4);
    if (method == WaveletMethod::Sym4) h_ = to_float_taps(kSymlet4);
    if (is_fir8(method)) g_ = highpass_of(h_);
}

std::uint64_t WaveletTransform::filter_length() const {
    switch (method_) {
        case WaveletMethod::Cdf53: return 6;
        case WaveletMethod::Cdf97: return 10;
        case WaveletMethod::Db4:
        case WaveletMethod::Sym4: return 8;
    }
    return 0;
}

std::uint64_t WaveletTransform::shortest_input() const {
    switch (method_) {
        case WaveletMethod::Cdf53: return 3;
        case WaveletMethod::Cdf97: return 4;
        case WaveletMethod::Db4:
        case WaveletMethod::Sym4: return 8;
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

std::expected<std::vector<DecompositionLevel>, std::string> WaveletTransform::decompose(
    std::span<const float> signal, std::uint64_t levels) const {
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
            return std::unexpected("Input of level " + std::to_string(i) + " holds " +
                                   std::to_string(m) + " values, fewer than the " +
                                   std::to_string(shortest) + " that one level needs");
        }
        m = band_sizes(m).approximation;
    }

    std::vector<DecompositionLevel> result;
    try {
        result.reserve(count);
    } catch (const std::bad_alloc&) {
        return std::unexpected(allocation_text(count));
    }

    // Periodic split buffers of the 8-tap transforms, sized for level 1 and
    // reused by every coarser level.
    Scratch xe, xo;
    if (is_fir8(method_)) {
        const std::uint64_t split = band_sizes(signal.size()).approximation + 3;
        auto e = allocate_scratch(split);
        if (!e) return std::unexpected(std::move(e.error()));
        auto o = allocate_scratch(split);
        if (!o) return std::unexpected(std::move(o.error()));
        xe = std::move(*e);
        xo = std::move(*o);
    }

    for (std::uint64_t i = 0; i < count; ++i) {
        const std::span<const float> input =
            i == 0 ? signal : std::span<const float>(result.back().approximation);
        const BandSize size = band_sizes(input.size());
        auto approximation = allocate_floats(size.approximation);
        if (!approximation) return std::unexpected(std::move(approximation.error()));
        auto details = allocate_floats(size.details);
        if (!details) return std::unexpected(std::move(details.error()));
        if (is_lifting(method_)) {
            lifting_forward(method_, input.data(), input.size(), approximation->data(),
                            details->data());
        } else {
            fir8_split(input.data(), input.size(), size.approximation, xe.get(), xo.get());
            fir8_forward(xe.get(), xo.get(), size.approximation, h_, g_,
                         approximation->data(), details->data());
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
    const std::uint64_t levels = details.size();

    // The length of every intermediate reconstruction follows from the band
    // lengths alone: check them all before any work and find the largest
    // level, which sizes the lifting scratch.
    std::uint64_t current = approximation.size();
    std::uint64_t largest = 0;
    if (is_lifting(method_)) {
        const std::uint64_t min_details = method_ == WaveletMethod::Cdf53 ? 1 : 2;
        for (std::uint64_t i = levels; i-- > 0;) {
            const std::uint64_t d = details[i].size();
            const std::uint64_t n = current + d;
            const std::uint64_t required = std::max<std::uint64_t>(n - n / 2, 2);
            if (required != current) {
                return std::unexpected("Approximate size " + std::to_string(required) +
                                       " does not match required size " +
                                       std::to_string(current));
            }
            const std::uint64_t required_details = std::max(n / 2, min_details);
            if (required_details != d) {
                return std::unexpected("Details size " + std::to_string(d) +
                                       " does not match required size " +
                                       std::to_string(required_details));
            }
            current = n;
            largest = std::max(largest, n);
        }
    } else {
        if (details.back().size() != current) {
            return std::unexpected("Approximation of " + std::to_string(current) +
                                   " values and details of " +
                                   std::to_string(details.back().size()) +
                                   " values differ in length");
        }
        for (std::uint64_t i = levels; i-- > 0;) {
            const std::uint64_t d = details[i].size();
            if (current < d) {
                return std::unexpected("Reconstruction of " + std::to_string(current) +
                                       " values is shorter than the " + std::to_string(d) +
                                       " details of level " + std::to_string(i + 1));
            }
            if (d < 3) {
                return std::unexpected("Bands of " + std::to_string(d) + " values at level " +
                                       std::to_string(i + 1) + " are shorter than 3");
            }
            current = 2 * d - 6;
        }
    }

    // Lifting scratch: the even values of the largest level, then (CDF 9/7
    // only) its odd values.
    Scratch scratch;
    if (is_lifting(method_)) {
        auto s = allocate_scratch(method_ == WaveletMethod::Cdf53 ? largest - largest / 2
                                                                   : largest);
        if (!s) return std::unexpected(std::move(s.error()));
        scratch = std::move(*s);
    }

    // At most two reconstructions are held at once: the coarser one is
    // released as soon as the next finer one has been computed from it.
    std::vector<float> signal;
    std::span<const float> coarse = approximation;
    for (std::uint64_t i = levels; i-- > 0;) {
        const std::span<const float> d = details[i];
        std::vector<float> finer;
        if (is_lifting(method_)) {
            const std::uint64_t n = coarse.size() + d.size();
            auto y = allocate_floats(n);
            if (!y) return std::unexpected(std::move(y.error()));
            finer = std::move(*y);
            const std::uint64_t a = coarse.size();
            lifting_inverse(method_, coarse.data(), a, d.data(), d.size(), scratch.get(),
                            scratch.get() + a, finer.data());
        } else {
            const std::span<const float> a = coarse.first(d.size());
            auto y = allocate_floats(2 * d.size() - 6);
            if (!y) return std::unexpected(std::move(y.error()));
            finer = std::move(*y);
            fir8_inverse(a.data(), d.data(), d.size(), h_, g_, finer.data());
        }
        signal = std::move(finer);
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
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(std::bit_width(q)) - 1, 8);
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

std::vector<BandSize> recorded_band_sizes(const WaveletTransform& transform, std::uint64_t n,
                                          std::uint64_t levels) {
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
