/*
 * Checks a wavelet library's level choice, band sizes, tail padding, decomposition, reconstruction
 * and error texts for the Cdf53, Cdf97, Db4 and Sym4 methods, mostly through tables of cases run
 * as parameterised GoogleTest suites. Part of the file is a plain scalar reference: ref_forward
 * and ref_inverse do one level, either by lifting steps on the even and odd samples or by an 8-tap
 * periodic convolution. ref_decompose feeds each level's approximation into the next, and
 * ref_reconstruct walks the levels from the coarsest to the finest. The library's output must
 * match this reference bit for bit. round_trip pads short input the way the encoder does, then
 * decomposes, checks the band sizes against recorded_band_sizes and reconstructs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "wavelet.hpp"

namespace quorvanet {
namespace {

using Taps = std::array<float, 8>;

// The method list that the EveryMethod suite and the zero-level loop iterate over.
constexpr WaveletMethod ALL_METHODS[] = {WaveletMethod::Cdf53, WaveletMethod::Cdf97, WaveletMethod::Db4,
                                         WaveletMethod::Sym4};

// Db4 and Sym4 take the convolution path in the reference. They also follow their own length
// rules: an odd input comes back one value longer after a round trip.
bool is_fir8(WaveletMethod m) { return m == WaveletMethod::Db4 || m == WaveletMethod::Sym4; }

// The names become GoogleTest parameter suffixes and failure labels, so each enumerator needs a
// distinct alphanumeric name. "?" is reached only for a value outside the four enumerators.
std::string name_of(WaveletMethod m) {
    switch (m) {
        case WaveletMethod::Cdf53:
            return "cdf53";
        case WaveletMethod::Cdf97:
            return "cdf97";
        case WaveletMethod::Db4:
            return "db4";
        case WaveletMethod::Sym4:
            return "sym4";
    }
    return "?";
}

// Published scaling filters, as 64-bit values.
constexpr std::array<double, 8> DAUBECHIES4 = {0.2303778133088965,    0.7148465705529157,   0.6308807679298589,
                                               -0.027983769416859854, -0.18703481171909309, 0.030841381835560764,
                                               0.0328830116668852,    -0.010597401785069032};
constexpr std::array<double, 8> SYMLET4 = {0.0322231006040427,   -0.012603967262037833, -0.09921954357684722,
                                           0.29785779560527736,  0.8037387518059161,    0.49761866763201545,
                                           -0.02963552764599851, -0.07576571478927333};

// Any method other than Db4 gets the Sym4 table, so callers pass only Db4 or Sym4. Each tap is
// rounded to float once, so every sum the reference forms uses the same 32-bit taps that the
// bit-exact comparisons require.
Taps float_taps(WaveletMethod m) {
    const auto& src = m == WaveletMethod::Db4 ? DAUBECHIES4 : SYMLET4;
    Taps h{};
    for (int j = 0; j < 8; ++j) h[j] = static_cast<float>(src[j]);
    return h;
}

// Builds g[j] = (-1)^j h[7 - j], for example g[0] = h[7], g[1] = -h[6] and g[7] = -h[0]. Only
// signs change, so no rounding enters.
Taps highpass(const Taps& h) {
    Taps g{};
    for (int j = 0; j < 8; ++j) g[j] = (j % 2 == 0) ? h[7 - j] : -h[7 - j];
    return g;
}

// Draws each value uniformly from [-1, 1). Callers seed the generator, so every test sees the same
// signals on every run.
std::vector<float> random_signal(std::mt19937& rng, std::size_t n) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// Each span borrows the storage of one inner vector, so the vector of vectors must outlive the
// returned spans and must not be resized while they are in use.
std::vector<std::span<const float>> views(const std::vector<std::vector<float>>& bands) {
    return {bands.begin(), bands.end()};
}

// ---- Plain scalar reference, written straight from the formulas ------------

struct RefLevel {
    std::vector<float> approximation, details;
};

// Reinterprets a 32-bit pattern as a float, so each lifting weight below is exactly the float the
// code multiplies by, with no decimal-to-binary rounding.
float f(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// Adds w times the sum of the even neighbours e[i] and e[i+1] to each odd sample o[i]. The right
// neighbour is clamped to the last even sample. For 0..5 with w = -0.5, e = {0, 2, 4} and o = {1,
// 3, 5} become o = {0, 0, 1}: the last one is 5 + (4 + 4) * -0.5. The float rounding follows the
// written order (sum, multiply, add), which the bit comparisons depend on. o must not be longer
// than e.
void ref_predict(const std::vector<float>& e, std::vector<float>& o, float w) {
    const std::int64_t A = static_cast<std::int64_t>(e.size());
    for (std::size_t i = 0; i < o.size(); ++i) {
        const std::int64_t next = std::min<std::int64_t>(static_cast<std::int64_t>(i) + 1, A - 1);
        o[i] = ((e[i] + e[next]) * w) + o[i];
    }
}

// Adds w times (o[i-1] + o[i]) to each even sample, with both indices clamped into [0, D - 1], so
// at least one odd sample is needed. Continuing the ramp 0..5 with w = 0.25 and o = {0, 0, 1}:
// e[2] = 4 + (0 + 1) * 0.25 = 4.25, giving {0, 2, 4.25} as the Ramp6 case expects.
void ref_update(std::vector<float>& e, const std::vector<float>& o, float w) {
    const std::int64_t D = static_cast<std::int64_t>(o.size());
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(e.size()); ++i) {
        const float left = o[std::clamp<std::int64_t>(i - 1, 0, D - 1)];
        const float right = o[std::clamp<std::int64_t>(i, 0, D - 1)];
        e[i] = ((left + right) * w) + e[i];
    }
}

// The lifting path splits x by index parity, so the even band has ceil(m/2) values and the odd
// band floor(m/2). Cdf53 then does one predict and one update. Cdf97 does four alternating steps
// and then scales each band by its own constant. The 8-tap path gives (m + 7) / 2 values per band.
// Output k is a periodic dot product of the taps with x starting at position 2k - 6.
RefLevel ref_forward(WaveletMethod method, const std::vector<float>& x) {
    const std::int64_t m = static_cast<std::int64_t>(x.size());
    if (!is_fir8(method)) {
        std::vector<float> e, o;
        for (std::int64_t i = 0; i < m; ++i) (i % 2 == 0 ? e : o).push_back(x[i]);
        if (method == WaveletMethod::Cdf53) {
            ref_predict(e, o, -0.5f);
            ref_update(e, o, 0.25f);
        } else {
            ref_predict(e, o, f(0xbfcb0673));
            ref_update(e, o, f(0xbd5901ae));
            ref_predict(e, o, f(0x3f620676));
            ref_update(e, o, f(0x3ee31355));
            for (auto& v : e) v = v * f(0x3f93263d);
            for (auto& v : o) v = v * f(0x3f5eaf70);
        }
        return {e, o};
    }
    const Taps h = float_taps(method), g = highpass(h);
    // For example m = 200 gives 103, m = 9 gives 8, and m = 8 or m = 7 gives 7, so 7 is a fixed
    // point of repeated levels.
    const std::int64_t n = (m + 7) / 2;
    RefLevel out{std::vector<float>(n), std::vector<float>(n)};
    // Sums run in float in tap order, one product added at a time. Reordering them would change
    // the rounding and break bit equality with the library.
    for (std::int64_t k = 0; k < n; ++k) {
        float sa = 0.0f, sd = 0.0f;
        for (std::int64_t j = 0; j < 8; ++j) {
            // The double modulo maps the negative positions near the start into [0, m). For m = 8
            // and k = 0, j = 0 reads x[2] and j = 6 reads x[0]. m must be positive.
            const float v = x[(((2 * k - 6 + j) % m) + m) % m];
            sa = sa + h[j] * v;
            sd = sd + g[j] * v;
        }
        out.approximation[k] = sa;
        out.details[k] = sd;
    }
    return out;
}

// Undoes ref_forward. The lifting path runs the steps in reverse order with negated weights. For
// Cdf97 it first multiplies each band by the constant the forward pass applied to the other band.
// It then interleaves the two bands, starting with an even value, so an even band one longer than
// the odd band gives an odd-length result.
std::vector<float> ref_inverse(WaveletMethod method, const std::vector<float>& a, const std::vector<float>& d) {
    if (!is_fir8(method)) {
        std::vector<float> e = a, o = d;
        if (method == WaveletMethod::Cdf53) {
            ref_update(e, o, -0.25f);
            ref_predict(e, o, 0.5f);
        } else {
            for (auto& v : e) v = v * f(0x3f5eaf70);
            for (auto& v : o) v = v * f(0x3f93263d);
            ref_update(e, o, f(0xbee31355));
            ref_predict(e, o, f(0xbf620676));
            ref_update(e, o, f(0x3d5901ae));
            ref_predict(e, o, f(0x3fcb0673));
        }
        std::vector<float> y;
        for (std::size_t i = 0; i < e.size(); ++i) {
            y.push_back(e[i]);
            if (i < o.size()) y.push_back(o[i]);
        }
        return y;
    }
    const Taps h = float_taps(method), g = highpass(h);
    const std::int64_t A = static_cast<std::int64_t>(a.size());
    // The transpose of the forward convolution covers 2A - 6 positions: 7 coefficients per band
    // give 8 values and 8 give 10. A must be at least 3 for N to be positive, which matches the
    // library's "shorter than 3" rejection.
    const std::int64_t N = 2 * A - 6;
    std::vector<float> y(N, 0.0f);
    for (std::int64_t k = 0; k < A; ++k) {
        for (std::int64_t j = 0; j < 8; ++j) {
            const std::int64_t p = 2 * k - 6 + j;
            // Each coefficient pair scatters into positions 2k - 6 + j. Positions outside [0, N)
            // are dropped rather than wrapped. The detail product is added before the
            // approximation product, in k order, for bit-exact sums.
            if (p >= 0 && p < N) y[p] = (y[p] + g[j] * d[k]) + h[j] * a[k];
        }
    }
    return y;
}

// Level i > 0 transforms the previous level's approximation. The call finishes before push_back,
// so the reference into out is not held across a reallocation. Zero levels give an empty result.
std::vector<RefLevel> ref_decompose(WaveletMethod method, const std::vector<float>& x, std::uint64_t levels) {
    std::vector<RefLevel> out;
    for (std::uint64_t i = 0; i < levels; ++i) {
        out.push_back(ref_forward(method, i == 0 ? x : out.back().approximation));
    }
    return out;
}

// Starts from the coarsest details (the last entry) and the approximation, then applies each finer
// level in turn. details must not be empty.
std::vector<float> ref_reconstruct(WaveletMethod method, const std::vector<std::vector<float>>& details,
                                   const std::vector<float>& approximation) {
    std::vector<float> current = ref_inverse(method, approximation, details.back());
    // The post-decrement visits i = size - 2 down to 0 and stops without wrapping the unsigned
    // index.
    for (std::size_t i = details.size() - 1; i-- > 0;) {
        // An 8-tap inverse of A values gives 2A - 6, which can exceed the finer level's band by
        // one. For Sym4 at 200 samples, 55 coefficients give 104 values, trimmed to the 103
        // recorded for the finer level.
        if (is_fir8(method)) current.resize(details[i].size());
        current = ref_inverse(method, current, details[i]);
    }
    return current;
}

// Compares bit patterns, so 0.0 against -0.0 counts as a mismatch. ASSERT stops at the first
// differing index, so each call reports at most one value.
void expect_bits_equal(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
            << what << " at " << i << ": " << got[i] << " vs " << want[i];
    }
}

// ---- Level count and sizes -------------------------------------------------

TEST(WaveletLevels, CountsAtTheirBoundaries) {
    struct Case {
        WaveletMethod method;
        std::uint64_t n, levels;
    };
    using M = WaveletMethod;
    // The counts are not monotonic in n: Cdf97 gives 4 levels at 79 but 3 at 80. The pairs sit on
    // both sides of each jump, and the largest uint64 checks that the rule does not overflow.
    const Case cases[] = {
        {M::Cdf97, 1, 1},    {M::Cdf97, 19, 1},      {M::Cdf97, 20, 2},
        {M::Cdf97, 39, 2},   {M::Cdf97, 40, 3},      {M::Cdf97, 59, 3},
        {M::Cdf97, 60, 4},   {M::Cdf97, 79, 4},      {M::Cdf97, 80, 3},
        {M::Cdf97, 159, 3},  {M::Cdf97, 160, 4},     {M::Cdf97, 2559, 7},
        {M::Cdf97, 2560, 8}, {M::Cdf97, 1000000, 8}, {M::Cdf97, std::numeric_limits<std::uint64_t>::max(), 8},
        {M::Cdf53, 19, 1},   {M::Cdf53, 79, 4},      {M::Cdf53, 80, 3},
        {M::Cdf53, 95, 3},   {M::Cdf53, 96, 4},      {M::Cdf53, 1535, 7},
        {M::Cdf53, 1536, 8}, {M::Db4, 79, 4},        {M::Db4, 80, 3},
        {M::Db4, 159, 4},    {M::Db4, 2047, 7},      {M::Db4, 2048, 8},
        {M::Sym4, 159, 4},   {M::Sym4, 2047, 7},     {M::Sym4, 2048, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_dwt_levels(c.n, c.method), c.levels) << name_of(c.method) << " n=" << c.n;
    }
}

TEST(WaveletSizes, TransformProperties) {
    struct Case {
        WaveletMethod method;
        std::uint64_t filter, shortest;
    };
    // filter is the length round_trip pads short inputs up to. shortest is the fewest values
    // decompose accepts at a level.
    const Case cases[] = {{WaveletMethod::Cdf53, 6, 3},
                          {WaveletMethod::Cdf97, 10, 4},
                          {WaveletMethod::Db4, 8, 8},
                          {WaveletMethod::Sym4, 8, 8}};
    for (const auto& c : cases) {
        const WaveletTransform t = make_wavelet_transform(c.method);
        EXPECT_EQ(t.method(), c.method);
        EXPECT_EQ(t.filter_length(), c.filter) << name_of(c.method);
        EXPECT_EQ(t.shortest_input(), c.shortest) << name_of(c.method);
    }
}

TEST(WaveletSizes, BandSizesIncludingLowerBounds) {
    struct Case {
        WaveletMethod method;
        std::uint64_t m;
        BandSize size;
    };
    using M = WaveletMethod;
    constexpr std::uint64_t LARGEST = std::numeric_limits<std::uint64_t>::max();
    // Lifting sizes are ceil(m/2) and floor(m/2), for example 5 gives {3, 2}, with small m held at
    // a minimum ({2, 1} for Cdf53 and {2, 2} for Cdf97). For the 8-tap methods, (m + 7) / 2 at m =
    // LARGEST is exactly 2^63 + 3 = LARGEST / 2 + 4. The expected values there check that the sum
    // does not wrap.
    const Case cases[] = {
        {M::Cdf53, 0, {2, 1}},
        {M::Cdf53, 1, {2, 1}},
        {M::Cdf53, 2, {2, 1}},
        {M::Cdf53, 3, {2, 1}},
        {M::Cdf53, 4, {2, 2}},
        {M::Cdf53, 5, {3, 2}},
        {M::Cdf53, 100, {50, 50}},
        {M::Cdf97, 0, {2, 2}},
        {M::Cdf97, 3, {2, 2}},
        {M::Cdf97, 4, {2, 2}},
        {M::Cdf97, 5, {3, 2}},
        {M::Cdf97, 9, {5, 4}},
        {M::Db4, 0, {3, 3}},
        {M::Db4, 1, {4, 4}},
        {M::Db4, 7, {7, 7}},
        {M::Db4, 8, {7, 7}},
        {M::Db4, 9, {8, 8}},
        {M::Sym4, 200, {103, 103}},
        {M::Cdf53, LARGEST, {LARGEST / 2 + 1, LARGEST / 2}},
        {M::Db4, LARGEST, {LARGEST / 2 + 4, LARGEST / 2 + 4}},
        {M::Sym4, LARGEST - 1, {LARGEST / 2 + 3, LARGEST / 2 + 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make_wavelet_transform(c.method).band_sizes(c.m), c.size) << name_of(c.method) << " m=" << c.m;
    }
}

// Sizes are computed from the unpadded length. Db4 at n = 5 gives {7, 7} because 5 is first padded
// to the 8-tap length, and 8 becomes 7. Db4 at 8 stays at {7, 7} for all ten levels. Cdf53 at 6
// reaches {2, 1} and holds there.
TEST(WaveletSizes, RecordedBandSizes) {
    struct Case {
        WaveletMethod method;
        std::uint64_t n, levels;
        std::vector<BandSize> sizes;
    };
    using M = WaveletMethod;
    const Case cases[] = {
        {M::Db4, 5, 1, {{7, 7}}},
        {M::Cdf53, 5, 1, {{3, 3}}},
        {M::Cdf97, 9, 1, {{5, 5}}},
        {M::Cdf53, 6, 3, {{3, 3}, {2, 1}, {2, 1}}},
        {M::Cdf97, 10, 3, {{5, 5}, {3, 2}, {2, 2}}},
        {M::Db4, 8, 10, std::vector<BandSize>(10, {7, 7})},
        {M::Sym4, 200, 8, {{103, 103}, {55, 55}, {31, 31}, {19, 19}, {13, 13}, {10, 10}, {8, 8}, {7, 7}}},
        {M::Cdf53, 101, 2, {{51, 50}, {26, 25}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recorded_band_sizes(make_wavelet_transform(c.method), c.n, c.levels), c.sizes)
            << name_of(c.method) << " n=" << c.n;
    }
}

// The tail repeats the input from its start for as many values as requested. A zero count or an
// empty input gives an empty tail.
TEST(WaveletSizes, PeriodicPadTail) {
    const std::vector<float> three = {1.5f, -2.0f, 3.25f};
    EXPECT_EQ(periodic_pad_tail(three, 7), (std::vector<float>{1.5f, -2.0f, 3.25f, 1.5f, -2.0f, 3.25f, 1.5f}));
    EXPECT_EQ(periodic_pad_tail(std::vector<float>{4.0f}, 7), std::vector<float>(7, 4.0f));
    EXPECT_TRUE(periodic_pad_tail(three, 0).empty());
    EXPECT_TRUE(periodic_pad_tail({}, 5).empty());
}

// ---- Values ------------------------------------------------------------------

struct Cdf53Case {
    const char* name;
    std::vector<float> x, approximation, details;
};

// Prints only the case name, so GoogleTest failure messages name the case instead of dumping the
// struct's bytes.
std::ostream& operator<<(std::ostream& os, const Cdf53Case& c) { return os << c.name; }

class Cdf53ExactVectors : public ::testing::TestWithParam<Cdf53Case> {};

TEST_P(Cdf53ExactVectors, OneLevel) {
    const Cdf53Case& c = GetParam();
    const auto levels = make_wavelet_transform(WaveletMethod::Cdf53).decompose(c.x, 1);
    ASSERT_TRUE(levels.has_value()) << levels.error();
    ASSERT_EQ(levels->size(), 1u);
    EXPECT_EQ((*levels)[0].approximation, c.approximation);
    EXPECT_EQ((*levels)[0].details, c.details);
}

// The constant inputs give zero details exactly: -0.5 * (c + c) + c is 0 in float, and the update
// then adds 0.25 * 0 to each even value.
INSTANTIATE_TEST_SUITE_P(WaveletValues, Cdf53ExactVectors,
                         ::testing::Values(Cdf53Case{"Ramp6", {0, 1, 2, 3, 4, 5}, {0, 2, 4.25f}, {0, 0, 1}},
                                           Cdf53Case{"Ramp5", {0, 1, 2, 3, 4}, {0, 2, 4}, {0, 0}},
                                           Cdf53Case{"Constant7", std::vector<float>(7, -0.75f),
                                                     std::vector<float>(4, -0.75f), std::vector<float>(3, 0.0f)},
                                           Cdf53Case{"Constant6", std::vector<float>(6, 1.0f),
                                                     std::vector<float>(3, 1.0f), std::vector<float>(3, 0.0f)}),
                         [](const auto& info) { return std::string(info.param.name); });

// The 8-tap filters checked by identities that hold for the published
// filters and for no wrong table: computed in double from the 32-bit taps,
// each within the bound that the rounding of the taps to 32 bits allows
// (every tap within a relative 2^-24 of its exact value).
constexpr double TAP_ROUNDING = 0x1p-24;
// Absorbs the rounding of the double-precision sums themselves, which TAP_ROUNDING does not cover.
constexpr double DOUBLE_SLACK = 1e-15;

// Members are initialised in declaration order. h and g refer into t, so t must stay declared
// first.
class EightTapFilters : public ::testing::TestWithParam<WaveletMethod> {
protected:
    const WaveletTransform t = make_wavelet_transform(GetParam());
    const Taps& h = t.lowpass();
    const Taps& g = t.highpass();
};

TEST_P(EightTapFilters, LowPassSumsToSqrt2AndHighPassToZero) {
    double sum_h = 0, sum_g = 0, magnitude = 0;
    for (int k = 0; k < 8; ++k) {
        sum_h += h[k];
        sum_g += g[k];
        magnitude += std::abs(double{h[k]});
    }
    // Each tap is off by at most 2^-24 of its size, so a sum of taps is off by at most 2^-24 times
    // the sum of their magnitudes. g has the same magnitudes as h, so one bound serves both sums.
    const double tolerance = TAP_ROUNDING * magnitude + DOUBLE_SLACK;
    EXPECT_NEAR(sum_h, std::sqrt(2.0), tolerance);
    EXPECT_NEAR(sum_g, 0.0, tolerance);
}

TEST_P(EightTapFilters, OrthonormalUnderEvenShifts) {
    // sum_k x[k] y[k + 2m] = delta(m) for x, y both h or both g, and 0 for
    // h against g, at every shift that overlaps.
    auto correlation = [](const Taps& x, const Taps& y, int shift, double& magnitude) {
        double sum = 0;
        magnitude = 0;
        for (int k = 0; k < 8; ++k) {
            if (k + shift < 0 || k + shift >= 8) continue;
            sum += double{x[k]} * y[k + shift];
            magnitude += std::abs(double{x[k]} * y[k + shift]);
        }
        return sum;
    };
    // Shifts of -6..6 cover every even offset at which two 8-tap filters overlap.
    for (int m = -3; m <= 3; ++m) {
        double magnitude = 0;
        // Each product of two rounded taps is off by a relative (1 + 2^-24)^2 - 1 = 2 * 2^-24 +
        // 2^-48 at most.
        const double products = 2 * TAP_ROUNDING + TAP_ROUNDING * TAP_ROUNDING;
        const double hh = correlation(h, h, 2 * m, magnitude);
        EXPECT_NEAR(hh, m == 0 ? 1.0 : 0.0, products * magnitude + DOUBLE_SLACK) << "h h, m=" << m;
        const double gg = correlation(g, g, 2 * m, magnitude);
        EXPECT_NEAR(gg, m == 0 ? 1.0 : 0.0, products * magnitude + DOUBLE_SLACK) << "g g, m=" << m;
        const double hg = correlation(h, g, 2 * m, magnitude);
        EXPECT_NEAR(hg, 0.0, products * magnitude + DOUBLE_SLACK) << "h g, m=" << m;
    }
}

TEST_P(EightTapFilters, HighPassIsTheAlternatingFlipOfTheLowPass) {
    // g[k] = (-1)^k h[7 - k], made by sign changes alone: exact.
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(g[k]), std::bit_cast<std::uint32_t>(k % 2 == 0 ? h[7 - k] : -h[7 - k]))
            << k;
    }
}

TEST_P(EightTapFilters, FourVanishingMoments) {
    // sum_k (-1)^k k^p h[k] = 0 for p = 0..3: the high-pass band of any cubic
    // is zero.
    for (int p = 0; p < 4; ++p) {
        double sum = 0, magnitude = 0;
        for (int k = 0; k < 8; ++k) {
            // std::pow(0, 0) is 1, so the p = 0 moment is the plain alternating sum of the taps.
            const double term = (k % 2 == 0 ? 1.0 : -1.0) * std::pow(k, p) * h[k];
            sum += term;
            magnitude += std::abs(term);
        }
        EXPECT_NEAR(sum, 0.0, TAP_ROUNDING * magnitude + DOUBLE_SLACK) << "moment " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(WaveletValues, EightTapFilters, ::testing::Values(WaveletMethod::Db4, WaveletMethod::Sym4),
                         [](const auto& info) { return name_of(info.param); });

TEST(WaveletValues, Db4AndSym4AreTheTwoPhasesOfOneFilter) {
    const Taps db4 = make_wavelet_transform(WaveletMethod::Db4).lowpass();
    const Taps sym4 = make_wavelet_transform(WaveletMethod::Sym4).lowpass();
    // The order of each table, fixed by its ends.
    EXPECT_EQ(db4[0], static_cast<float>(0.2303778133088965));
    EXPECT_EQ(db4[1], static_cast<float>(0.7148465705529157));
    EXPECT_EQ(db4[7], static_cast<float>(-0.010597401785069032));
    EXPECT_EQ(sym4[0], static_cast<float>(0.0322231006040427));
    EXPECT_EQ(sym4[1], static_cast<float>(-0.012603967262037833));
    EXPECT_EQ(sym4[7], static_cast<float>(-0.07576571478927333));
    // Four vanishing moments at length 8 fix |H|, so both filters have the
    // same autocorrelation at every lag, odd lags included.
    for (int lag = 0; lag < 8; ++lag) {
        double a = 0, b = 0, magnitude = 0;
        for (int k = 0; k + lag < 8; ++k) {
            a += double{db4[k]} * db4[k + lag];
            b += double{sym4[k]} * sym4[k + lag];
            magnitude += std::abs(double{db4[k]} * db4[k + lag]) + std::abs(double{sym4[k]} * sym4[k + lag]);
        }
        EXPECT_NEAR(a, b, 3 * TAP_ROUNDING * magnitude + DOUBLE_SLACK) << "lag " << lag;
    }
    // Db4 is the extremal-phase root: among filters of that |H| its energy
    // comes first, so every prefix of it holds at least the energy of the
    // same prefix of Sym4, and the first three hold more than twice as much.
    double db4_energy = 0, sym4_energy = 0;
    for (int k = 0; k < 7; ++k) {
        db4_energy += double{db4[k]} * db4[k];
        sym4_energy += double{sym4[k]} * sym4[k];
        if (k < 3) {
            EXPECT_GT(db4_energy, 2 * sym4_energy) << k;
        } else {
            // After the first three prefixes only a plain ordering is required, with 1e-6 of room
            // for the float rounding of the taps.
            EXPECT_GE(db4_energy, sym4_energy - 1e-6) << k;
        }
    }
    // A lifting method is expected to expose an all-zero tap table.
    EXPECT_EQ(make_wavelet_transform(WaveletMethod::Cdf97).lowpass(), Taps{});
}

// A unit impulse in 8 samples gives 7 outputs per band. Output k picks the tap j with 2k - 6 + j ≡
// 0 (mod 8): j = 6, 4, 2, 0, and then 6 again at k = 4 as the period wraps.
TEST_P(EightTapFilters, ImpulseResponsesAreTheTaps) {
    std::vector<float> x(8, 0.0f);
    x[0] = 1.0f;
    const auto at0 = t.decompose(x, 1);
    ASSERT_TRUE(at0.has_value());
    EXPECT_EQ((*at0)[0].approximation, (std::vector<float>{h[6], h[4], h[2], h[0], h[6], h[4], h[2]}));
    EXPECT_EQ((*at0)[0].details, (std::vector<float>{g[6], g[4], g[2], g[0], g[6], g[4], g[2]}));
    // g6, g4, g2, g0 are h1, h3, h5, h7.
    EXPECT_EQ((*at0)[0].details, (std::vector<float>{h[1], h[3], h[5], h[7], h[1], h[3], h[5]}));
    x[0] = 0.0f;
    // Moving the impulse to position 1 shifts the picked taps to the odd indices 7, 5, 3, 1.
    x[1] = 1.0f;
    const auto at1 = t.decompose(x, 1);
    ASSERT_TRUE(at1.has_value());
    EXPECT_EQ((*at1)[0].approximation, (std::vector<float>{h[7], h[5], h[3], h[1], h[7], h[5], h[3]}));
}

TEST(WaveletDecompose, BandLengthsAndLevelCount) {
    std::mt19937 rng(7);
    // For Db4, 200 samples shrink by (m + 7) / 2 at each level: 103, 55, 31, 19, 13, 10, 8, 7.
    const auto db4 = make_wavelet_transform(WaveletMethod::Db4).decompose(random_signal(rng, 200), 8);
    ASSERT_TRUE(db4.has_value()) << db4.error();
    const std::vector<std::size_t> db4_lengths = {103, 55, 31, 19, 13, 10, 8, 7};
    ASSERT_EQ(db4->size(), db4_lengths.size());
    for (std::size_t i = 0; i < db4_lengths.size(); ++i) {
        EXPECT_EQ((*db4)[i].approximation.size(), db4_lengths[i]);
        EXPECT_EQ((*db4)[i].details.size(), db4_lengths[i]);
    }

    // For Cdf53, 100 samples split by ceil and floor at each level: 25 gives {13, 12}, 13 gives
    // {7, 6} and 7 gives {4, 3}.
    const auto cdf = make_wavelet_transform(WaveletMethod::Cdf53).decompose(random_signal(rng, 100), 5);
    ASSERT_TRUE(cdf.has_value()) << cdf.error();
    const std::vector<BandSize> cdf_sizes = {{50, 50}, {25, 25}, {13, 12}, {7, 6}, {4, 3}};
    ASSERT_EQ(cdf->size(), cdf_sizes.size());
    for (std::size_t i = 0; i < cdf_sizes.size(); ++i) {
        EXPECT_EQ((BandSize{(*cdf)[i].approximation.size(), (*cdf)[i].details.size()}), cdf_sizes[i]);
    }

    // Zero levels are expected to act as one level: a single level with the same bands.
    for (WaveletMethod m : ALL_METHODS) {
        const auto signal = random_signal(rng, 50);
        const WaveletTransform t = make_wavelet_transform(m);
        const auto zero = t.decompose(signal, 0), one = t.decompose(signal, 1);
        ASSERT_TRUE(zero.has_value() && one.has_value());
        ASSERT_EQ(zero->size(), 1u);
        EXPECT_EQ((*zero)[0].approximation, (*one)[0].approximation);
        EXPECT_EQ((*zero)[0].details, (*one)[0].details);
    }
}

struct ShortInputCase {
    const char* name;
    WaveletMethod method;
    std::size_t n;
    std::uint64_t levels;
    std::string text;
};

std::ostream& operator<<(std::ostream& os, const ShortInputCase& c) { return os << c.name; }

class InputsBelowTheShortest : public ::testing::TestWithParam<ShortInputCase> {};

// A long level count is not rejected up front. decompose runs until a level's input is too short,
// then names that level and its length. For Cdf53, 1000 halves through 500, 250, 125, 63, 32, 16,
// 8 and 4 to 2 at level 10.
TEST_P(InputsBelowTheShortest, FailWithTheLevelAndItsLength) {
    const ShortInputCase& c = GetParam();
    const std::vector<float> x(c.n, 0.5f);
    const auto r = make_wavelet_transform(c.method).decompose(x, c.levels);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    WaveletDecompose, InputsBelowTheShortest,
    ::testing::Values(ShortInputCase{"Cdf53_2_Level1", WaveletMethod::Cdf53, 2, 1,
                                     "Input of level 1 holds 2 values, fewer than the 3 that one level needs"},
                      ShortInputCase{"Cdf53_4_Level2", WaveletMethod::Cdf53, 4, 2,
                                     "Input of level 2 holds 2 values, fewer than the 3 that one level needs"},
                      ShortInputCase{"Cdf97_3_Level1", WaveletMethod::Cdf97, 3, 1,
                                     "Input of level 1 holds 3 values, fewer than the 4 that one level needs"},
                      ShortInputCase{"Cdf97_6_Level2", WaveletMethod::Cdf97, 6, 2,
                                     "Input of level 2 holds 3 values, fewer than the 4 that one level needs"},
                      ShortInputCase{"Db4_7_Level1", WaveletMethod::Db4, 7, 1,
                                     "Input of level 1 holds 7 values, fewer than the 8 that one level needs"},
                      ShortInputCase{"Sym4_9_Level3", WaveletMethod::Sym4, 9, 3,
                                     "Input of level 3 holds 7 values, fewer than the 8 that one level needs"},
                      ShortInputCase{"Db4_Empty", WaveletMethod::Db4, 0, 1,
                                     "Input of level 1 holds 0 values, fewer than the 8 that one level needs"},
                      ShortInputCase{"Cdf53_1000_Levels2p20", WaveletMethod::Cdf53, 1000, 1u << 20,
                                     "Input of level 10 holds 2 values, fewer than the 3 that one level needs"},
                      ShortInputCase{"Cdf97_100_LevelsMax", WaveletMethod::Cdf97, 100,
                                     std::numeric_limits<std::uint64_t>::max(),
                                     "Input of level 7 holds 2 values, fewer than the 4 that one level needs"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each input is the smallest whose second level still meets the shortest input: Cdf53 has 6 → 3,
// Cdf97 has 8 → 4 and Db4 has 9 → 8.
TEST(WaveletDecompose, LargestLevelCountsThatFit) {
    using M = WaveletMethod;
    EXPECT_TRUE(make_wavelet_transform(M::Cdf53).decompose(std::vector<float>(6, 1.0f), 2));
    EXPECT_TRUE(make_wavelet_transform(M::Cdf97).decompose(std::vector<float>(8, 1.0f), 2));
    EXPECT_TRUE(make_wavelet_transform(M::Db4).decompose(std::vector<float>(9, 1.0f), 2));
}

// ---- Round trips ---------------------------------------------------------------

// Pads as the encoder does, decomposes, checks the band sizes against the
// recorded-signal rule, reconstructs and returns the result.
std::vector<float> round_trip(const WaveletTransform& t, std::vector<float> y, std::uint64_t levels) {
    // n is recorded before padding, and recorded_band_sizes receives that unpadded length. Padding
    // goes up to filter_length, not shortest_input: for Cdf53 that is 6, not 3. The helper returns
    // a value, so it uses EXPECT, because ASSERT may only appear in functions returning void.
    const std::uint64_t n = y.size();
    if (n < t.filter_length()) {
        const auto tail = periodic_pad_tail(y, t.filter_length() - n);
        y.insert(y.end(), tail.begin(), tail.end());
    }
    const auto levels_out = t.decompose(y, levels);
    EXPECT_TRUE(levels_out.has_value()) << levels_out.error();
    if (!levels_out) return {};
    const auto sizes = recorded_band_sizes(t, n, levels);
    EXPECT_EQ(levels_out->size(), sizes.size());
    std::vector<std::vector<float>> details;
    for (std::size_t i = 0; i < levels_out->size(); ++i) {
        const auto& level = (*levels_out)[i];
        EXPECT_EQ((BandSize{level.approximation.size(), level.details.size()}), sizes[i]);
        details.push_back(level.details);
    }
    const auto dv = views(details);
    const auto out = t.reconstruct(dv, levels_out->back().approximation);
    EXPECT_TRUE(out.has_value()) << out.error();
    return out ? *out : std::vector<float>{};
}

class EveryMethod : public ::testing::TestWithParam<WaveletMethod> {};

INSTANTIATE_TEST_SUITE_P(Wavelet, EveryMethod, ::testing::ValuesIn(ALL_METHODS),
                         [](const auto& info) { return name_of(info.param); });

TEST_P(EveryMethod, RoundTripAtEveryLevelCount) {
    const WaveletMethod m = GetParam();
    std::mt19937 rng(42);
    const std::size_t lengths[] = {1,  2,  3,  5,  7,   8,   9,    10,   11,   19,   20,
                                   33, 64, 79, 80, 101, 255, 1000, 1537, 2049, 2561, 4099};
    const WaveletTransform t = make_wavelet_transform(m);
    for (std::size_t n : lengths) {
        const auto signal = random_signal(rng, n);
        // Short inputs come back at the padded length. The 8-tap methods add one more value when
        // that length is odd: Db4 at n = 9 returns 10, while n = 1 is padded to 8 and returns 8.
        const std::uint64_t m1 = std::max<std::uint64_t>(n, t.filter_length());
        const std::uint64_t expected_length = is_fir8(m) ? m1 + m1 % 2 : m1;
        for (std::uint64_t levels = 1; levels <= choose_dwt_levels(n, m); ++levels) {
            SCOPED_TRACE("n=" + std::to_string(n) + " levels=" + std::to_string(levels));
            const auto out = round_trip(t, signal, levels);
            // One failing length or level count does not hide the others.
            if (out.size() != expected_length) {
                ADD_FAILURE() << "length " << out.size() << ", expected " << expected_length;
                continue;
            }
            std::size_t worst = 0;
            // Only the first n values are checked against the signal, since the padded tail has no
            // original. The single worst index keeps one message per case.
            for (std::size_t i = 0; i < n; ++i) {
                if (std::abs(out[i] - signal[i]) > std::abs(out[worst] - signal[worst])) worst = i;
            }
            EXPECT_NEAR(out[worst], signal[worst], 1e-6) << "worst at " << worst;
            // An odd 8-tap length gets one more value: the periodic
            // continuation, the first sample.
            if (is_fir8(m) && m1 % 2 == 1) {
                EXPECT_NEAR(out.back(), signal[0], 1e-6);
            }
        }
    }
}

TEST(WaveletReconstruct, EightTapLengthRules) {
    std::mt19937 rng(3);
    const WaveletTransform t = make_wavelet_transform(WaveletMethod::Db4);
    // 9 values: one level gives 10 values, the last close to the first.
    const auto nine = random_signal(rng, 9);
    const auto out = round_trip(t, nine, 1);
    ASSERT_EQ(out.size(), 10u);
    EXPECT_NEAR(out[9], nine[0], 1e-6);

    // Eight samples recorded at ten levels: ten bands of 7 and 7.
    std::vector<std::vector<float>> details(10, random_signal(rng, 7));
    const auto approximation = random_signal(rng, 7);
    const auto dv = views(details);
    const auto ten = t.reconstruct(dv, approximation);
    ASSERT_TRUE(ten.has_value()) << ten.error();
    EXPECT_EQ(ten->size(), 8u);
}

struct TooManyLevelsCase {
    const char* name;
    WaveletMethod method;
    std::uint64_t n, levels;
    std::string text;
};

std::ostream& operator<<(std::ostream& os, const TooManyLevelsCase& c) { return os << c.name; }

class TooManyLevels : public ::testing::TestWithParam<TooManyLevelsCase> {};

TEST_P(TooManyLevels, FailWithTheSizeTexts) {
    const TooManyLevelsCase& c = GetParam();
    const WaveletTransform t = make_wavelet_transform(c.method);
    // The recorded sizes at these level counts end below the shortest input ({2, 1} for Cdf53 at
    // 6, {2, 2} for Cdf97 at 10). Reconstruct must refuse them even though the bands match the
    // recorded rule.
    const auto sizes = recorded_band_sizes(t, c.n, c.levels);
    std::vector<std::vector<float>> details;
    for (const auto& s : sizes) details.emplace_back(s.details, 0.25f);
    const std::vector<float> approximation(sizes.back().approximation, 0.5f);
    const auto dv = views(details);
    const auto r = t.reconstruct(dv, approximation);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.text);
}

INSTANTIATE_TEST_SUITE_P(WaveletReconstruct, TooManyLevels,
                         ::testing::Values(TooManyLevelsCase{"Cdf53_6_Levels3", WaveletMethod::Cdf53, 6, 3,
                                                             "Approximate size 2 does not match required size 3"},
                                           TooManyLevelsCase{"Cdf97_10_Levels3", WaveletMethod::Cdf97, 10, 3,
                                                             "Approximate size 3 does not match required size 4"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MalformedBandsCase {
    const char* name;
    WaveletMethod method;
    std::vector<std::size_t> details;  // finest first
    std::size_t approximation;
    std::string text;
};

std::ostream& operator<<(std::ostream& os, const MalformedBandsCase& c) { return os << c.name; }

class MalformedBands : public ::testing::TestWithParam<MalformedBandsCase> {};

TEST_P(MalformedBands, FailWithTheirTexts) {
    const MalformedBandsCase& c = GetParam();
    std::vector<std::vector<float>> details;
    for (std::size_t d : c.details) details.emplace_back(d, 0.5f);
    const std::vector<float> approximation(c.approximation, 0.5f);
    const auto dv = views(details);
    const auto r = make_wavelet_transform(c.method).reconstruct(dv, approximation);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    WaveletReconstruct, MalformedBands,
    ::testing::Values(
        MalformedBandsCase{"NoLevel", WaveletMethod::Cdf53, {}, 3, "Cannot reconstruct without detail bands"},
        MalformedBandsCase{
            "EmptyApproximation", WaveletMethod::Cdf53, {3}, 0, "Cannot reconstruct from an empty approximation"},
        MalformedBandsCase{
            "EightTapEmptyApproximation", WaveletMethod::Db4, {7}, 0, "Cannot reconstruct from an empty approximation"},
        // An accepted approximation with the wrong details.
        MalformedBandsCase{
            "Cdf53WrongDetails", WaveletMethod::Cdf53, {0}, 2, "Details size 0 does not match required size 1"},
        MalformedBandsCase{
            "Cdf97WrongDetails", WaveletMethod::Cdf97, {1}, 2, "Details size 1 does not match required size 2"},
        MalformedBandsCase{"ApproximationTooShortForItsDetails",
                           WaveletMethod::Cdf53,
                           {5},
                           3,
                           "Approximate size 4 does not match required size 3"},
        MalformedBandsCase{"EightTapUnequalBands",
                           WaveletMethod::Db4,
                           {7},
                           8,
                           "Approximation of 8 values and details of 7 values differ in length"},
        MalformedBandsCase{"EightTapBandsShorterThan3",
                           WaveletMethod::Sym4,
                           {2},
                           2,
                           "Bands of 2 values at level 1 are shorter than 3"},
        MalformedBandsCase{"ReconstructionShorterThanFinerDetails",
                           WaveletMethod::Db4,
                           {9, 7},
                           7,
                           "Reconstruction of 8 values is shorter than the 9 details of level 1"},
        MalformedBandsCase{"FinerDetailsShorterThan3",
                           WaveletMethod::Db4,
                           {2, 7},
                           7,
                           "Bands of 2 values at level 1 are shorter than 3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaveletAllocation, UnreservableOutputsGiveTheAllocationText) {
    // The lengths below exceed what a float vector can hold, so the output
    // allocation fails before any sample is read; the views never reach
    // their (nonexistent) data.
    static const float dummy[1] = {0.0f};
    // 2^62 floats cannot be held in a std::vector. The static one-element array gives the span a
    // valid pointer that is never read through.
    const std::uint64_t huge = std::uint64_t{1} << 62;
    const std::span<const float> signal(dummy, huge);
    const auto d = make_wavelet_transform(WaveletMethod::Cdf53).decompose(signal, 1);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), "Cannot allocate 2305843009213693952 bytes to vector");

    const std::span<const float> half(dummy, huge / 2);
    const std::span<const float> bands[] = {half};
    const auto r = make_wavelet_transform(WaveletMethod::Cdf97).reconstruct(bands, half);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Cannot allocate 4611686018427387904 bytes to vector");
}

// ---- The vectorised paths against the scalar reference -------------------------

std::vector<float> awkward_signal(std::mt19937& rng, std::size_t n, int kind) {
    std::vector<float> v = random_signal(rng, n);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_real_distribution<float> exponent(-40.0f, 30.0f);
    for (auto& x : v) {
        switch (kind) {
            case 0:
                break;
            case 1:
                x = std::ldexp(x, static_cast<int>(exponent(rng)));
                break;
            case 2:  // zeros of both signs, subnormals and plain values mixed
                switch (pick(rng)) {
                    case 0:
                        x = -0.0f;
                        break;
                    case 1:
                        x = 0.0f;
                        break;
                    case 2:
                        // A value of at most 1 times 1e-39 lies below the smallest normal float,
                        // so it is stored as a subnormal or zero.
                        x = x * 1e-39f;
                        break;
                    default:
                        break;
                }
                break;
            default:
                x = pick(rng) % 2 == 0 ? 0.0f : -0.0f;
                break;  // signed zeros only
        }
    }
    return v;
}

TEST_P(EveryMethod, BitIdenticalToScalarReference) {
    const WaveletMethod m = GetParam();
    std::mt19937 rng(2024);
    // Random lengths start at 8, which is at least every method's shortest input, so decompose is
    // expected to succeed.
    std::uniform_int_distribution<std::size_t> length(8, 9000);
    const WaveletTransform t = make_wavelet_transform(m);
    // Short inputs, inputs around the multiples of 2048 (where the
    // transforms' internal blocks of outputs end), and random ones.
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n < 40; ++n) lengths.push_back(t.shortest_input() + n);
    for (std::size_t edge : {2048u, 4096u, 6144u}) {
        for (std::size_t n = edge - 9; n <= edge + 9; ++n) lengths.push_back(n);
    }
    for (int i = 0; i < 40; ++i) lengths.push_back(length(rng));
    for (std::size_t trial = 0; trial < lengths.size(); ++trial) {
        const std::size_t n = lengths[trial];
        // trial % 4 cycles through the four signal kinds across successive lengths.
        const auto x = awkward_signal(rng, n, trial % 4);
        const std::uint64_t levels = choose_dwt_levels(n, m);
        const auto got = t.decompose(x, levels);
        ASSERT_TRUE(got.has_value()) << got.error();
        const auto want = ref_decompose(m, x, levels);
        ASSERT_EQ(got->size(), want.size());
        const std::string what = name_of(m) + " n=" + std::to_string(n);
        for (std::size_t i = 0; i < want.size(); ++i) {
            expect_bits_equal((*got)[i].approximation, want[i].approximation, what + " A");
            expect_bits_equal((*got)[i].details, want[i].details, what + " D");
        }

        // Reconstruct random bands of the recorded sizes, not only
        // forward outputs, so every inverse operation is exercised: all
        // levels, and the finest level alone (its inputs then stay as
        // awkward as drawn).
        const auto sizes = recorded_band_sizes(t, n, levels);
        // used = 1 reconstructs just the finest level, from its recorded approximation size, with
        // freshly drawn bands. The full count checks the chaining and trimming between levels.
        for (const std::size_t used : {sizes.size(), std::size_t{1}}) {
            std::vector<std::vector<float>> details;
            for (std::size_t i = 0; i < used; ++i) {
                details.push_back(awkward_signal(rng, sizes[i].details, trial % 4));
            }
            const auto approximation = awkward_signal(rng, sizes[used - 1].approximation, trial % 4);
            const auto dv = views(details);
            const auto rec = t.reconstruct(dv, approximation);
            ASSERT_TRUE(rec.has_value()) << rec.error();
            expect_bits_equal(*rec, ref_reconstruct(m, details, approximation), what + " R");
        }
    }
}

}  // namespace
}  // namespace quorvanet
