// The quantiser's range: the multiplier is lowered just enough that no
// coefficient clamps to 16 bits, a multiplier whose reciprocal overflows is
// not used, and only ranges below the smallest normal float are flat.
// Containers that none of this touches keep every byte they had before.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compress_stages.hpp"
#include "compressor.hpp"
#include "container.hpp"
#include "decompressor.hpp"
#include "wavelet.hpp"

using namespace quorvanet;

namespace {

const WaveletMethod METHODS[] = {WaveletMethod::Cdf53, WaveletMethod::Cdf97, WaveletMethod::Db4, WaveletMethod::Sym4};
const char* const METHOD_NAMES[] = {"cdf53", "cdf97", "db4", "sym4"};

// 64-bit FNV-1a.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes, std::uint64_t h = 0xcbf29ce484222325u) {
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3u;
    return h;
}

// Deterministic noise in [0, 1), independent of the standard library's
// distributions.
struct Xorshift {
    std::uint32_t state;
    float next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float>(state >> 8) * 0x1p-24f;
    }
};

std::vector<float> make_signal(const std::string& name) {
    std::vector<float> v;
    Xorshift rng{0x9e3779b9u};
    auto fill = [&](std::size_t n, auto f) {
        v.resize(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = f(static_cast<double>(i));
    };
    if (name == "noise") fill(2560, [&](double) { return rng.next() * 8.0f - 3.0f; });
    if (name == "sines") fill(3001, [](double t) { return float(std::sin(t * 0.3) + 0.5 * std::sin(t * 0.05)); });
    if (name == "chirp") fill(20000, [](double t) { return float(std::sin(t * t * 4e-5) * 0.4 + 2.0); });
    if (name == "narrow") fill(1000, [](double t) { return float(5.0 + 1e-3 * std::sin(t * 0.2)); });
    if (name == "short") fill(9, [](double t) { return float(t * t - 3.0 * t); });
    if (name == "plateau") fill(8192, [](double t) { return t < 819.0 ? 0.0f : 1.0f; });
    if (name == "one") fill(1, [](double) { return 5.0f; });
    return v;
}

CompressionOptions options_for(WaveletMethod method, int scale, CutoffLevel cutoff, EntropyCoder coder,
                               std::optional<float> quant_multiplier = std::nullopt) {
    CompressionOptions o;
    o.method = method;
    o.scale = *scale_from_byte(static_cast<std::uint8_t>(scale));
    o.cutoff = cutoff;
    o.coder = coder;
    o.quant_multiplier = quant_multiplier;
    return o;
}

// M: the largest |c| over every coefficient that is quantised (the coarsest
// approximation and every level's details), found from the public stages.
float largest_coefficient(const std::vector<float>& samples, WaveletMethod method) {
    const WaveletTransform t = make_wavelet_transform(method);
    auto values = normalize_samples(samples)->values;
    if (values.size() < t.filter_length()) {
        const auto tail = periodic_pad_tail(values, t.filter_length() - values.size());
        values.insert(values.end(), tail.begin(), tail.end());
    }
    const auto levels = t.decompose(values, choose_dwt_levels(samples.size(), method));
    float largest = 0.0f;
    for (float c : levels->back().approximation) largest = std::max(largest, std::abs(c));
    for (const auto& level : *levels) {
        for (float c : level.details) largest = std::max(largest, std::abs(c));
    }
    return largest;
}

// Whether roundf(M * m) passes 32767, the largest quantised value.
bool reaches_clamp(float largest, float m) { return std::roundf(largest * m) > 32767.0f; }

// One row: a signal and a method, with the digest of the three coders'
// containers (Deflate, Arans, Cmodel, in that order) at each scale 6..12.
struct DigestRow {
    const char* signal;
    int method;
    CutoffLevel cutoff;
    std::optional<float> quant_multiplier;
    std::array<std::uint64_t, 7> digests;
};

std::uint64_t digest_of(const std::vector<float>& samples, WaveletMethod method, int scale, CutoffLevel cutoff,
                        std::optional<float> quant_multiplier) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (EntropyCoder coder : {EntropyCoder::Deflate, EntropyCoder::Arans, EntropyCoder::Cmodel}) {
        const auto container = compress_samples(samples, options_for(method, scale, cutoff, coder, quant_multiplier));
        if (!container) return 0;
        h = fnv1a(*container, h);
    }
    return h;
}

// Digests of containers written before the multiplier could be lowered, for
// cells whose coefficients never reach the 16-bit clamp; 0 marks a cell that
// reaches it.
const DigestRow DIGESTS[] = {
    {"noise", 0, CutoffLevel::Low, std::nullopt,
     {0x70c306ee9a0beb51u, 0xc072dc513d402c41u, 0xcfef34d2ade48306u, 0x77b7ef50943bcefcu,
      0xa5b1a528f0c0888bu, 0x61b28dcdba3a43f8u, 0xdeb0fdb6d2ad5e33u}},
    {"noise", 1, CutoffLevel::Low, std::nullopt,
     {0x2699d025465b6b43u, 0xa4014b50907c9a36u, 0x80caf59445a50501u, 0x0a933ca626f91384u,
      0x07cfcbebef4b5650u, 0x3ff8b600e4cf309du, 0xe6b1ba47b60b5474u}},
    {"noise", 2, CutoffLevel::Low, std::nullopt,
     {0x1c402d721d23e666u, 0xb27f60ff3e6bd48du, 0x17374c5668143462u, 0x699d55a9ae4f5f47u,
      0x1780a087646f4158u, 0x6f1b7c62511f12e9u, 0x6da1f3f90691ba39u}},
    {"noise", 3, CutoffLevel::Low, std::nullopt,
     {0x43e35df04753e8f6u, 0xb31f7058af17cd2fu, 0x62441c9d1001c10cu, 0x7182ead08ed60005u,
      0xce9af5fcac3275d1u, 0x6357f3d16b0b50ddu, 0x429d1047790c7a3fu}},
    {"sines", 0, CutoffLevel::Medium, std::nullopt,
     {0xe1e24fa7087fa0b8u, 0x6a7e56aecbfd08e6u, 0xbaec8ae757d21551u, 0x6aa1d368b6ca253du,
      0x29d49d64480834c2u, 0x086f1d0e907adf82u, 0xf4b18e8f470b95e5u}},
    {"sines", 1, CutoffLevel::Medium, std::nullopt,
     {0x1f621ee65451432cu, 0xabb9500a94cd1684u, 0x42b08664d92ee8a1u, 0x63c8f15324f9873cu,
      0x95348d2822fe5ad4u, 0x4cbe2805c133418eu, 0x1a55530511a8cb19u}},
    {"sines", 2, CutoffLevel::Medium, std::nullopt,
     {0x49ff9be69e28fc5bu, 0xbe4fdaa500a36643u, 0xd8b3a089fa4ed59bu, 0x58838635fcb1a735u,
      0x3505356dd1ef1265u, 0x870d532f6b380052u, 0xd5ceeeb889165a93u}},
    {"sines", 3, CutoffLevel::Medium, std::nullopt,
     {0x2a9c00845d59263du, 0x1130723c9c2fe459u, 0x531b2239fff612adu, 0x8ea3c654ebaa8fedu,
      0x87c0dcdcbe0c6f7eu, 0x31ef755282a60f15u, 0x76d52a2b905ae586u}},
    {"chirp", 0, CutoffLevel::High, std::nullopt,
     {0xbab07dad8b101541u, 0x4e03cfb13f330f6cu, 0x92cebbc0d074ef9du, 0x286bd0aa15fb729cu,
      0xac2e3ee6a030b6a7u, 0x4b1784a1be15106du, 0x3151e52c692d53ecu}},
    {"chirp", 1, CutoffLevel::High, std::nullopt,
     {0x4800a11f0dca2a97u, 0xcd23480cccc9d992u, 0x1e3630c7afe49e24u, 0x6d6339688e3328cau,
      0x337323834e822604u, 0x06c58fd85682f278u, 0x37822a82193e716cu}},
    {"chirp", 2, CutoffLevel::High, std::nullopt,
     {0x143501b0444c1472u, 0x4b10268e92cfe384u, 0x3f26b1d5fd7367bcu, 0x0046bac431672692u,
      0x42ce5459db5534d1u, 0xe2db7bb93e59bec3u, 0xdebe37f88d23dca0u}},
    {"chirp", 3, CutoffLevel::High, std::nullopt,
     {0x4190df108d84ed00u, 0xe973264ac83c32c4u, 0xca8aafb1a1b47e91u, 0xba1cced59b4e09f7u,
      0xe380aacce45372cau, 0x476c0b44b7ce37b9u, 0xbf318420aa99f668u}},
    {"narrow", 0, CutoffLevel::Low, 100.0f,
     {0x1bb2dd0786f9b8deu, 0x25f315caf1a0e101u, 0x09fc2b5e1b2d4d38u, 0x7fe03fe56bee52a3u,
      0xdd1abb2a0c30f5c3u, 0xf2a7f736ffa0ec72u, 0x63ce1f18b7742915u}},
    {"narrow", 1, CutoffLevel::Low, 100.0f,
     {0x4269d6a2c50b2d0cu, 0x8459405a4c4d4213u, 0x293a256c4929cbe6u, 0xddcd5265ca507cddu,
      0x3cc6ee95c4a6323cu, 0x735398ea6a374467u, 0x465aec0f5e5f6df6u}},
    {"narrow", 2, CutoffLevel::Low, 100.0f,
     {0x71e5cd234a6d503bu, 0x371eb565239136eau, 0x9d58389438ba5dd1u, 0x37dee71d66b0cc98u,
      0xede56d60de088de9u, 0x58c65ff16510c4ceu, 0xe96bfbe45cd69d64u}},
    {"narrow", 3, CutoffLevel::Low, 100.0f,
     {0xacc6efea2c6ca4c4u, 0xfa1d87c81057711bu, 0xe31413a2eaf52436u, 0x30751054db9b024du,
      0x4a1ee6998dcecbf3u, 0xe2a5cf41068d681cu, 0x4e076d4d0458c2aeu}},
    {"short", 0, CutoffLevel::High, std::nullopt,
     {0x3d111d0a18321da7u, 0xf5fb7d7fb2c5335du, 0x09b9fdd241e6e30cu, 0xdd483a58403eb555u,
      0x18b8a52a55f34ff8u, 0x4b203fd6e30d2244u, 0x2194611cfc3d13a0u}},
    {"short", 1, CutoffLevel::High, std::nullopt,
     {0x096e6770a2a3fefau, 0xcdf57236c012e5dcu, 0x0b055bd75842c93au, 0xad5bb82be8f5d52fu,
      0x17a93fed3b387ce4u, 0xe16a3d11e402f5fdu, 0x36bad63e1b69fb0cu}},
    {"short", 2, CutoffLevel::High, std::nullopt,
     {0xc3f050d53717ea54u, 0xf0abca57fcf22f29u, 0xf7f2ae5fa951b007u, 0x9c704b7a69f948d0u,
      0x34917ea20085e1beu, 0x47ede692c1f44d61u, 0x41396bdf9a304e25u}},
    {"short", 3, CutoffLevel::High, std::nullopt,
     {0xbd4a880fecf69611u, 0x968dd343636e1d0cu, 0xd8fd72640dd2285bu, 0xc704d0594dc1cd78u,
      0x6eb1528ae3a7c897u, 0xfd71f222139386dcu, 0xd4f220fc7c87f9b5u}},
    {"one", 0, CutoffLevel::Low, 1e6f,
     {0xf7225a36ee55aa02u, 0x561ac6806b038061u, 0xf9ab3c40c295ca54u, 0xe45f81d0eb7b7f43u,
      0x4d83e0e67830030eu, 0xefbfe347b2809c05u, 0x7f460c2a8f6af5d0u}},
    {"one", 1, CutoffLevel::Low, 1e6f,
     {0x1eb103567285ae39u, 0xa7186559ed0227fau, 0x4d6a9f8c8f318447u, 0x9070adf1fccff9c0u,
      0x6cf4d005e58f3a0du, 0x4b1832afbec78b26u, 0x44e57e27d56a594bu}},
    {"one", 2, CutoffLevel::Low, 1e6f,
     {0x7244198c69b950efu, 0x5bc98ffdf3eb8fc4u, 0x66c87a503ccbd90du, 0x7ff6fee581839f5au,
      0x8b8deb84a8e2a243u, 0xc82d7c0f6fca1a60u, 0xae6cf881227e0671u}},
    {"one", 3, CutoffLevel::Low, 1e6f,
     {0x4636ed418f0a1f74u, 0xfde4efa16b35722bu, 0xed20cc94a4822d52u, 0x0dd0c910b3480069u,
      0xb88929054268b460u, 0xfee903f8822a3c9fu, 0xcf8271669f38b6ceu}},
    {"plateau", 0, CutoffLevel::Medium, std::nullopt,
     {0x39d5e6df9a375cf0u, 0xe82054e8c35247dau, 0x9e13d8f4da44a5deu, 0x5c2b1470f57c8377u,
      0x6baed8ae81d34384u, 0x8bd2734087750811u, 0xfa065987b152b565u}},
    {"plateau", 1, CutoffLevel::Medium, std::nullopt,
     {0xb3ad00a7ef362ee9u, 0x213c10097401d19cu, 0x9b7c8477427fb564u, 0x9d66a85cbde65021u,
      0x80db0bcf7da7c8c3u, 0x3f0b621c927f7c12u, 0x0000000000000000u}},
    {"plateau", 2, CutoffLevel::Medium, std::nullopt,
     {0x33bb5cc0cbe501aau, 0xd97e7fb01241c206u, 0x486476eb7f08fd89u, 0x3e9532bf699c07e2u,
      0x64078c609f6faab9u, 0x0000000000000000u, 0x0000000000000000u}},
    {"plateau", 3, CutoffLevel::Medium, std::nullopt,
     {0xdfab5d923b69c50eu, 0xee61e5bb36d6ad8eu, 0x43e44dc7f0f04047u, 0x2e0e97460846237du,
      0xf3dded8ffa247adbu, 0xb550f7ea16f847a2u, 0x0000000000000000u}},
};

// A container written before the multiplier could be lowered: 24 samples of
// 3 sin(0.4 i), plus 2 from i = 13 on, with cdf97, scale 11, cmodel and
// quant_multiplier 1e6, so that most coefficients were clamped. Decoding it
// must give the same samples as it always did.
const char OLD_CLAMPED_CONTAINER[] =
    "5156524e0102663363663937020b0200180000007c433fc078fa9e40aeaf113f38000000002474490000000000000000"
    "0000000003101010ff7f02005bf09fae2651e3fe5c9001e9015adcd5c7d2fe18ad2b09104316842bc547034fdfb4b08d"
    "e58c1fff4f6b345a6488f30d";
const std::uint32_t OLD_CLAMPED_DECODED[] = {
    0x3f876354u, 0x3fc86e78u, 0x3fcde12cu, 0x3fd111f0u, 0x3fc42a34u, 0x3fd89244u,
    0x3fe040e4u, 0x3fce6f64u, 0x3fb310b0u, 0x3f9e578cu, 0x3f939bf8u, 0x3f9d85b4u,
    0x3fa4e0d0u, 0x3fe8ed58u, 0x3fd69b50u, 0x3fbc393cu, 0x3fc81430u, 0x3fddfa30u,
    0x3feecf50u, 0x3fe5fb14u, 0x3fccf1a0u, 0x3fdf203cu, 0x3fc1ce50u, 0x3f98af28u};

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

double max_error(std::span<const float> a, std::span<const float> b) {
    double e = 0;
    for (std::size_t i = 0; i < a.size(); ++i) e = std::max(e, std::abs(static_cast<double>(a[i]) - b[i]));
    return e;
}

std::vector<float> step_signal(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i < n / 2 ? 0.0f : 1.0f;
    return v;
}

std::vector<float> square_signal(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = (i / 4096) % 2 ? 1.0f : 0.0f;
    return v;
}

}  // namespace

TEST(QuantiserRange, ContainersBelowTheClampKeepEveryByte) {
    for (const DigestRow& row : DIGESTS) {
        const auto samples = make_signal(row.signal);
        const WaveletMethod method = METHODS[row.method];
        const float largest = largest_coefficient(samples, method);
        for (int scale = 6; scale <= 12; ++scale) {
            if (row.digests[scale - 6] == 0) {
                // Cells left out of the table are those that reach the clamp.
                EXPECT_TRUE(reaches_clamp(largest, std::ldexp(1.0f, scale))) << row.signal << " " << scale;
                continue;
            }
            EXPECT_EQ(digest_of(samples, method, scale, row.cutoff, row.quant_multiplier), row.digests[scale - 6])
                << row.signal << " " << METHOD_NAMES[row.method] << " scale " << scale;
        }
    }
}

TEST(QuantiserRange, ClampFreeMultiplierKnownAnswers) {
    // 32767 / 4096 and its successor give products that round to 32767: kept.
    const float at_limit = 32767.0f / 4096.0f;
    EXPECT_EQ(clamp_free_multiplier(at_limit, 4096.0f), 4096.0f);
    EXPECT_EQ(clamp_free_multiplier(std::nextafter(at_limit, 9.0f), 4096.0f), 4096.0f);
    // A product of exactly 32767.5 would round to 32768: lowered.
    const float half_over = 32767.5f / 4096.0f;
    EXPECT_EQ(clamp_free_multiplier(half_over, 4096.0f), 32767.0f / half_over);
    EXPECT_LT(clamp_free_multiplier(half_over, 4096.0f), 4096.0f);
    // Nothing to quantise, or nothing large: kept.
    EXPECT_EQ(clamp_free_multiplier(0.0f, 1e30f), 1e30f);
    EXPECT_EQ(clamp_free_multiplier(1.0f, 32767.0f), 32767.0f);
    // The largest finite multiplier, down to the smallest M it can clamp.
    const float flt_max = std::numeric_limits<float>::max();
    for (float largest : {1e-34f, 1.0f, 10.5f, 3.0e4f, 1e30f}) {
        const float lowered = clamp_free_multiplier(largest, flt_max);
        EXPECT_EQ(lowered, 32767.0f / largest) << largest;
        EXPECT_LE(std::roundf(largest * lowered), 32767.0f) << largest;
    }
}

TEST(QuantiserRange, RecordedMultiplierIsTheRulesAndNothingClamps) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        WaveletMethod method;
        int scale;
        std::optional<float> quant_multiplier;
    };
    const std::vector<Case> cases = {
        {"plateau db4 11", make_signal("plateau"), WaveletMethod::Db4, 11, std::nullopt},
        {"plateau cdf97 12", make_signal("plateau"), WaveletMethod::Cdf97, 12, std::nullopt},
        {"plateau sym4 12", make_signal("plateau"), WaveletMethod::Sym4, 12, std::nullopt},
        {"step db4 12", step_signal(65536), WaveletMethod::Db4, 12, std::nullopt},
        {"sines 1e6", make_signal("sines"), WaveletMethod::Cdf97, 11, 1e6f},
        {"noise 1e6", make_signal("noise"), WaveletMethod::Cdf53, 6, 1e6f},
        {"chirp max", make_signal("chirp"), WaveletMethod::Sym4, 9, std::numeric_limits<float>::max()},
        {"short 1e30", make_signal("short"), WaveletMethod::Db4, 8, 1e30f},
    };
    bool quotient_rounded_up = false;
    for (const Case& c : cases) {
        const auto options = options_for(c.method, c.scale, CutoffLevel::Low, EntropyCoder::Deflate,
                                         c.quant_multiplier);
        const auto container = compress_samples(c.samples, options);
        ASSERT_TRUE(container) << c.name;
        const float recorded = parse_container_header(*container)->multiplier;
        const float largest = largest_coefficient(c.samples, c.method);
        const float requested = c.quant_multiplier ? *c.quant_multiplier : std::ldexp(1.0f, c.scale);
        ASSERT_TRUE(reaches_clamp(largest, requested)) << c.name;
        // m' = 32767 / M as one f32 division; no positive finite M makes the
        // product of that quotient round past 32767, so no step follows.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(recorded), std::bit_cast<std::uint32_t>(32767.0f / largest))
            << c.name;
        EXPECT_LE(std::roundf(largest * recorded), 32767.0f) << c.name;
        quotient_rounded_up |= static_cast<double>(recorded) * largest > 32767.0;

        const auto decoded = decompress_container(*container);
        ASSERT_TRUE(decoded) << c.name;
        for (float v : *decoded) ASSERT_TRUE(std::isfinite(v)) << c.name;
    }
    EXPECT_TRUE(quotient_rounded_up) << "no case where 32767 / M rounds up";
}

TEST(QuantiserRange, ScaleTwelveIsNoWorseThanEleven) {
    const std::size_t n = 65536;
    for (const auto& [name, samples] : {std::pair{"step", step_signal(n)}, std::pair{"square", square_signal(n)}}) {
        for (int k = 0; k < 4; ++k) {
            double error[2];
            for (int scale : {11, 12}) {
                const auto o = options_for(METHODS[k], scale, CutoffLevel::Low, EntropyCoder::Cmodel);
                const auto container = compress_samples(samples, o);
                ASSERT_TRUE(container);
                const auto decoded = decompress_container(*container);
                ASSERT_TRUE(decoded);
                error[scale - 11] = max_error(*decoded, samples);
            }
            EXPECT_LE(error[1], error[0]) << name << " " << METHOD_NAMES[k];
            EXPECT_LT(error[0], 0.01) << name << " " << METHOD_NAMES[k];
        }
    }
}

TEST(QuantiserRange, ContainersWrittenBeforeDecodeAsBefore) {
    const auto container = from_hex(OLD_CLAMPED_CONTAINER);
    const auto decoded = decompress_container(container);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), std::size(OLD_CLAMPED_DECODED));
    for (std::size_t i = 0; i < decoded->size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>((*decoded)[i]), OLD_CLAMPED_DECODED[i]) << i;
    }
}
