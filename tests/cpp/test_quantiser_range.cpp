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
#include "deflate.hpp"
#include "reference_pipelines.hpp"
#include "wavelet.hpp"

using namespace quorvanet;

namespace {

// Order matters: DigestRow::method and the loop in ScaleTwelveIsNoWorseThanEleven pick a method by
// its position here, and METHOD_NAMES must list the same four methods in the same order.
const WaveletMethod METHODS[] = {WaveletMethod::Cdf53, WaveletMethod::Cdf97, WaveletMethod::Db4, WaveletMethod::Sym4};
// Labels for failure messages only, indexed in step with METHODS.
const char* const METHOD_NAMES[] = {"cdf53", "cdf97", "db4", "sym4"};

// 64-bit FNV-1a.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes, std::uint64_t h = 0xcbf29ce484222325u) {
    // Each byte is folded in by xor and then a multiply that wraps around in 64 bits. Passing an
    // earlier result as h carries one digest on across several buffers, which is how digest_of
    // covers three coders with one value.
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3u;
    return h;
}

// Deterministic noise in [0, 1), independent of the standard library's
// distributions.
struct Xorshift {
    // Must start nonzero: the three shift-xor steps map zero to zero, so a zero state would give
    // 0.0f forever.
    std::uint32_t state;
    float next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The top 24 bits of the new state times 2^-24 give a value a float holds exactly, from 0
        // up to 1 - 2^-24, and never 1.
        return static_cast<float>(state >> 8) * 0x1p-24f;
    }
};

// Builds a named test signal from fixed formulas and a fixed-seed generator, so every call with
// the same name returns the same bits. An unknown name matches none of the branches below and
// gives an empty vector.
std::vector<float> make_signal(const std::string& name) {
    std::vector<float> v;
    // Seeded again on each call, so the "noise" signal does not depend on earlier calls.
    Xorshift rng{0x9e3779b9u};
    // Each element is computed from its index as a double and then narrowed to float by the
    // formula's lambda.
    auto fill = [&](std::size_t n, auto f) {
        v.resize(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = f(static_cast<double>(i));
    };
    // Noise in [-3, 5): a range that is not centred on zero.
    if (name == "noise") fill(2560, [&](double) { return rng.next() * 8.0f - 3.0f; });
    if (name == "sines") fill(3001, [](double t) { return float(std::sin(t * 0.3) + 0.5 * std::sin(t * 0.05)); });
    if (name == "chirp") fill(20000, [](double t) { return float(std::sin(t * t * 4e-5) * 0.4 + 2.0); });
    // Stays within about 5 ± 0.001, a very narrow range; its DIGESTS rows pair it with a
    // multiplier of 100.
    if (name == "narrow") fill(1000, [](double t) { return float(5.0 + 1e-3 * std::sin(t * 0.2)); });
    if (name == "short") fill(9, [](double t) { return float(t * t - 3.0 * t); });
    // A step from 0 to 1 at index 819 of 8192; its rows hold the only zero cells in DIGESTS.
    if (name == "plateau") fill(8192, [](double t) { return t < 819.0 ? 0.0f : 1.0f; });
    // A single sample, the smallest input; its DIGESTS rows use a multiplier of 1e6.
    if (name == "one") fill(1, [](double) { return 5.0f; });
    return v;
}

// An empty quant_multiplier keeps the multiplier the scale gives. The scale lookup is dereferenced
// without a check, so callers pass only scale bytes that scale_from_byte accepts, 6 to 12 in this
// file.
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
    // Inputs shorter than the filter are extended with periodic_pad_tail up to the filter length
    // before the transform; the one-sample "one" signal, for example, gains filter_length() - 1
    // values.
    if (values.size() < t.filter_length()) {
        const auto tail = periodic_pad_tail(values, t.filter_length() - values.size());
        values.insert(values.end(), tail.begin(), tail.end());
    }
    // The level count comes from the original sample count, not the padded length. The results of
    // normalize_samples and decompose are dereferenced without a check.
    const auto levels = t.decompose(values, choose_dwt_levels(samples.size(), method));
    float largest = 0.0f;
    // The last level holds the coarsest approximation. Starting at 0 means empty bands add
    // nothing, and std::max keeps the running value when c is NaN, so a NaN coefficient never
    // becomes M.
    for (float c : levels->back().approximation) largest = std::max(largest, std::abs(c));
    for (const auto& level : *levels) {
        for (float c : level.details) largest = std::max(largest, std::abs(c));
    }
    return largest;
}

// Whether roundf(M * m) passes 32767, the largest quantised value.
bool reaches_clamp(float largest, float m) { return std::roundf(largest * m) > 32767.0f; }

// One row: a signal and a method, with the digest of the three coders'
// containers (Deflate, Arans, Cmodel, in that order; Deflate as its header
// and inflated coefficients) at each scale 6..12.
struct DigestRow {
    const char* signal;
    // A position in METHODS and METHOD_NAMES, not an enum value.
    int method;
    CutoffLevel cutoff;
    // Passed to all three coders' options; empty means the scale's own multiplier.
    std::optional<float> quant_multiplier;
    // One digest per scale at index scale - 6, so index 0 is scale 6 and index 6 is scale 12.
    std::array<std::uint64_t, 7> digests;
};

std::uint64_t digest_of(const std::vector<float>& samples, WaveletMethod method, int scale, CutoffLevel cutoff,
                        std::optional<float> quant_multiplier) {
    // The same start value as fnv1a's default, so the first coder's bytes begin a fresh digest and
    // the other two continue it.
    std::uint64_t h = 0xcbf29ce484222325u;
    for (EntropyCoder coder : {EntropyCoder::Deflate, EntropyCoder::Arans, EntropyCoder::Cmodel}) {
        auto container = compress_samples(samples, options_for(method, scale, cutoff, coder, quant_multiplier));
        // A failed compression or inflation returns 0, the value that marks clamp cells. Only
        // nonzero table cells are compared, so a failure in one of them shows up as a mismatch.
        if (!container) return 0;
        if (coder == EntropyCoder::Deflate) {
            // The two DEFLATE writers make different streams of the same
            // coefficients: the digest takes the inflated coefficients and
            // the header without its payload length.
            auto inflated = quorvanet::testing::inflate_raw(std::span(*container).subspan(CONTAINER_HEADER_SIZE));
            if (!inflated) return 0;
            // Truncating to the header and then appending the inflated bytes swaps the compressed
            // payload for its contents. Zeroing the length field removes the one header value that
            // follows the compressed size.
            container->resize(CONTAINER_HEADER_SIZE);
            std::fill_n(container->begin() + HEADER_PAYLOAD_LENGTH.offset, HEADER_PAYLOAD_LENGTH.width,
                        std::uint8_t{0});
            container->insert(container->end(), inflated->begin(), inflated->end());
        }
        // The coder order Deflate, Arans, Cmodel is part of the digest: swapping two of them would
        // change every expected value.
        h = fnv1a(*container, h);
    }
    return h;
}

// Digests of containers written before the multiplier could be lowered, for
// cells whose coefficients never reach the 16-bit clamp; 0 marks a cell that
// reaches it.
const DigestRow DIGESTS[] = {
    {"noise",
     0,
     CutoffLevel::Low,
     std::nullopt,
     {0xce0579ee55fe5336u, 0x8c9dd0626404cb85u, 0xb43dd48c337f1747u, 0xa358d9119d943dfdu, 0xaf96c38122271ae2u,
      0xd7e8c7eb3838e688u, 0x1ac6e81f3254522au}},
    {"noise",
     1,
     CutoffLevel::Low,
     std::nullopt,
     {0x04aa26f2408f7a87u, 0x0db2774da9c09794u, 0xe5178344dc25a68au, 0x043368856619a9cfu, 0x3fbe6b293e3be566u,
      0x32440218ef494ffeu, 0x7fb112d4a3240486u}},
    {"noise",
     2,
     CutoffLevel::Low,
     std::nullopt,
     {0xc90a7eaae62275d6u, 0x62c49479fb99c1adu, 0xf94b469f2ac70514u, 0xb6147f42e0deadcdu, 0x790f8007fc56cecdu,
      0xcfe971e3ab4c35c4u, 0xb0a4d3fc115ad35fu}},
    {"noise",
     3,
     CutoffLevel::Low,
     std::nullopt,
     {0xb8a451b314ae8f5fu, 0x8e03bed3c4c8ccfeu, 0x713b93ec1ce82d4cu, 0x59489e464aacda50u, 0xe4492b390d5e35d1u,
      0x8c25b0f0b048eac5u, 0x29b70e655cd5b302u}},
    {"sines",
     0,
     CutoffLevel::Medium,
     std::nullopt,
     {0xdaa16d8b651cca40u, 0xde9c1b36c9b0cc71u, 0x70f62d4060f11777u, 0xe1133a17dcaba82eu, 0x4809f26ee89c25f8u,
      0xcee7714621e222cau, 0x297c55d922c1e30du}},
    {"sines",
     1,
     CutoffLevel::Medium,
     std::nullopt,
     {0xf98a1be802ae5a3bu, 0xcde45b44a27299bau, 0xcbeedbf20b871206u, 0xa99c8870849ded32u, 0xec2fc86eda57d753u,
      0x27d9cdf32dcf7539u, 0xf3e3bac646b39ac5u}},
    {"sines",
     2,
     CutoffLevel::Medium,
     std::nullopt,
     {0xba22898a7f534c60u, 0xe4c328aeaecc4c29u, 0x37eeecc5753809aeu, 0xe7820642e8537fffu, 0xca1eadc747d7536eu,
      0xb4d3311553355f93u, 0xb04e5c6822076917u}},
    {"sines",
     3,
     CutoffLevel::Medium,
     std::nullopt,
     {0x8f36c535609c7961u, 0xa49d00e5faa3d653u, 0xe2c8d6262ce4d53du, 0xb35681baf1e3ff95u, 0xb7ee47d4c63276cbu,
      0x19280568f0834ee9u, 0xa493f2e344935d66u}},
    {"chirp",
     0,
     CutoffLevel::High,
     std::nullopt,
     {0xe8bae57805752c72u, 0xf5c31b56c8fdc346u, 0x8cfbc1c56a845e06u, 0x0d5a4a2751d9bfddu, 0x1ec5025e1f5b6f0eu,
      0xb3d19a5f858b14deu, 0xede2bf40a6547c3du}},
    {"chirp",
     1,
     CutoffLevel::High,
     std::nullopt,
     {0x7e83d161ff07488bu, 0xf4c2d55833e95db3u, 0xe64bcef34e6bc9a0u, 0x366c3a52ce3d9621u, 0xbf8646f4200f5869u,
      0xaa6c35fe1a82d577u, 0x46fba4c0676ed5b7u}},
    {"chirp",
     2,
     CutoffLevel::High,
     std::nullopt,
     {0x8c14f653e7b077efu, 0xeefef0183e774f2cu, 0x3f3908d05d8d1fcdu, 0x8e3c424eb43dc6b2u, 0x14429020bca77b5fu,
      0x10189e2fae7bd405u, 0xe2fd876dfbf8af11u}},
    {"chirp",
     3,
     CutoffLevel::High,
     std::nullopt,
     {0xea30b3c2de818794u, 0x44a3101052295c30u, 0xea3d88cb88ddae40u, 0x409c10f032f7dfadu, 0xf382ca2bce1345ddu,
      0x2ea8f2f6b62dff5fu, 0xffe03c7158ad84cbu}},
    {"narrow",
     0,
     CutoffLevel::Low,
     100.0f,
     {0x8d62a7458dace2ebu, 0x7e35b6ce9bb249c6u, 0x95670f8fc2d2665du, 0xfe010b84b7b8d868u, 0xe91a54b56c0fd9f3u,
      0x80eddde631b85c5au, 0xf07c3452cb3f84b0u}},
    {"narrow",
     1,
     CutoffLevel::Low,
     100.0f,
     {0x0d08ef0d9ee34b7eu, 0x000a4f7731d8eb4du, 0x812571379d749b50u, 0x697bb9d2d4c4551fu, 0xc4b7dc0cf7c8d73du,
      0x97e52f3a704b07fau, 0xe811952fe3187635u}},
    {"narrow",
     2,
     CutoffLevel::Low,
     100.0f,
     {0xb97fe7d8b248f140u, 0xf4bf97e0b3b937e3u, 0x87373650c248486eu, 0x76b591931bbb7279u, 0xf489e6b4801ff36eu,
      0xfeafad8b25c43fa5u, 0xaee3ca732a3d8ca8u}},
    {"narrow",
     3,
     CutoffLevel::Low,
     100.0f,
     {0xef25763edb3ba819u, 0xf2c21d5d372dd766u, 0x0d76f9e1ec9da223u, 0xf11b832525c434b8u, 0x92281606107958f6u,
      0xb7a3da70cb2a8b39u, 0x9ebd059f1a8d8d04u}},
    {"short",
     0,
     CutoffLevel::High,
     std::nullopt,
     {0x1f93062ccdb6c1fdu, 0x430ed1ec1eb384c3u, 0xa55560c32b3444b8u, 0xa2e78ff45bc4069du, 0x3bee5fc036a0c2aau,
      0xe92d3da6dcef29ceu, 0xe3e984c970014fd8u}},
    {"short",
     1,
     CutoffLevel::High,
     std::nullopt,
     {0x7d7b2643f9509486u, 0xb75ff7681c719d2cu, 0x6304c8bd5eb569a4u, 0x894f4575c145bdbdu, 0x5b8a0e1b01ae81a0u,
      0x43cc2edf2893d275u, 0xac26abbf74d4c9c6u}},
    {"short",
     2,
     CutoffLevel::High,
     std::nullopt,
     {0x38944356a131ebefu, 0x4c6ec204c3c271ceu, 0xf6c5f4ffc05bc04bu, 0x608a5e7748184a73u, 0x61860e28d437a39fu,
      0x6a6a4cbde7be5569u, 0x5a7b5bd98301b6e9u}},
    {"short",
     3,
     CutoffLevel::High,
     std::nullopt,
     {0x358ee2ca18b18fe5u, 0x0f24223b93907795u, 0x894fbd5bd1adca47u, 0x74e2647f28933eccu, 0xbd34c84030290570u,
      0x700833fd0e8280d5u, 0x41d0d00646ac740bu}},
    {"one",
     0,
     CutoffLevel::Low,
     1e6f,
     {0x078cc65a3bfc3c3cu, 0xbd4773e7cf65defdu, 0xd3a59119afa74262u, 0x1ea927ee7dd50cbbu, 0xc6429f200c6de508u,
      0xc195e110fd7b09a9u, 0x0bbaeadb48ca36feu}},
    {"one",
     1,
     CutoffLevel::Low,
     1e6f,
     {0x3078400a00183807u, 0xb8889c7e3beefd2eu, 0x66ee479c6bbc3981u, 0xb3bfbb265ebc5430u, 0x2e8723dbee30770bu,
      0xaf06e73de566b282u, 0xcb487db921f08a15u}},
    {"one",
     2,
     CutoffLevel::Low,
     1e6f,
     {0xe08cb4dce6275253u, 0x67b468a3e276a352u, 0x2ef045a9d656971du, 0xeb9c82733487c514u, 0x4e5063af471991ffu,
      0x7ed74a8c15befbbeu, 0xbbe19f284033b939u}},
    {"one",
     3,
     CutoffLevel::Low,
     1e6f,
     {0x374ca931c1e6b1b2u, 0x3f86da9b4ec08907u, 0x2bf8209d910f3d0cu, 0x682939a94e565e01u, 0x57e9c51bc736770eu,
      0xfcb712b511694383u, 0xdf92634473d17548u}},
    {"plateau",
     0,
     CutoffLevel::Medium,
     std::nullopt,
     {0xdb0dc45266d89c47u, 0xe0fbbdd311b6bdbfu, 0x88ed740c1f861f7du, 0x4e8c23fc185ee121u, 0x36646eeb2b29c4c1u,
      0xcf1b8136cae3ba70u, 0x17e689837269874du}},
    {"plateau",
     1,
     CutoffLevel::Medium,
     std::nullopt,
     {0x21d1eb3176e01403u, 0x79f445f44aeea09bu, 0x3b2b0ea4cde387bbu, 0x793f2982d891da31u, 0x4b4fc3d2a8f74f43u,
      0xa9c919ea4496e6fau, 0x0000000000000000u}},
    {"plateau",
     2,
     CutoffLevel::Medium,
     std::nullopt,
     {0x2d68081802665e9bu, 0x93e41e083a360d90u, 0x2b78e0ef01047845u, 0x2865a7af82c07980u, 0x27568bb2e8b3ccc3u,
      0x0000000000000000u, 0x0000000000000000u}},
    {"plateau",
     3,
     CutoffLevel::Medium,
     std::nullopt,
     {0x010d838f1bcc98b5u, 0x16b210fc2298f606u, 0xa1877dd564e2338au, 0x0000105a538dee3du, 0x8428f4cbfa0d1440u,
      0xc535c879c185b463u, 0x0000000000000000u}},
};

// A container written before the multiplier could be lowered: 24 samples of
// 3 sin(0.4 i), plus 2 from i = 13 on, with cdf97, scale 11, cmodel and
// quant_multiplier 1e6, so that most coefficients were clamped. Decoding it
// must give the same samples as it always did.
const char OLD_CLAMPED_CONTAINER[] =
    "5156524e0102663363663937020b0200180000007c433fc078fa9e40aeaf113f38000000002474490000000000000000"
    "0000000003101010ff7f02005bf09fae2651e3fe5c9001e9015adcd5c7d2fe18ad2b09104316842bc547034fdfb4b08d"
    "e58c1fff4f6b345a6488f30d";
// The decoded samples as bit patterns, compared exactly rather than as floats, so a change in any
// low bit fails the test.
const std::uint32_t OLD_CLAMPED_DECODED[] = {
    0x3f876354u, 0x3fc86e78u, 0x3fcde12cu, 0x3fd111f0u, 0x3fc42a34u, 0x3fd89244u, 0x3fe040e4u, 0x3fce6f64u,
    0x3fb310b0u, 0x3f9e578cu, 0x3f939bf8u, 0x3f9d85b4u, 0x3fa4e0d0u, 0x3fe8ed58u, 0x3fd69b50u, 0x3fbc393cu,
    0x3fc81430u, 0x3fddfa30u, 0x3feecf50u, 0x3fe5fb14u, 0x3fccf1a0u, 0x3fdf203cu, 0x3fc1ce50u, 0x3f98af28u};

// Reads two hex digits per byte. A trailing odd digit is dropped, and a pair that is not hex makes
// std::stoul throw.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The largest absolute difference, with each float widened to double before subtracting so the
// difference is exact. b must be at least as long as a, since only a's length is checked.
double max_error(std::span<const float> a, std::span<const float> b) {
    double e = 0;
    for (std::size_t i = 0; i < a.size(); ++i) e = std::max(e, std::abs(static_cast<double>(a[i]) - b[i]));
    return e;
}

// The first n / 2 samples are 0 and the rest are 1; for n = 65536 the jump is at index 32768.
std::vector<float> step_signal(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i < n / 2 ? 0.0f : 1.0f;
    return v;
}

std::vector<float> square_signal(std::size_t n) {
    std::vector<float> v(n);
    // Blocks of 4096 samples alternate 0 and 1: indices 0..4095 are 0, 4096..8191 are 1, and so
    // on. With 65536 samples that gives 16 blocks and 15 jumps.
    for (std::size_t i = 0; i < n; ++i) v[i] = (i / 4096) % 2 ? 1.0f : 0.0f;
    return v;
}

}  // namespace

TEST(QuantiserRange, ContainersBelowTheClampKeepEveryByte) {
    for (const DigestRow& row : DIGESTS) {
        const auto samples = make_signal(row.signal);
        const WaveletMethod method = METHODS[row.method];
        // M depends only on the signal and the method, so it is found once and used for all seven
        // scales.
        const float largest = largest_coefficient(samples, method);
        for (int scale = 6; scale <= 12; ++scale) {
            // For a zero cell the check is that 2^scale makes M round past 32767; an M of 8 at
            // scale 12, for example, gives 8 × 4096 = 32768. This uses the scale's multiplier even
            // though a row can carry quant_multiplier, but only the plateau rows have zero cells
            // and none of them carries one.
            if (row.digests[scale - 6] == 0) {
                // Cells left out of the table are those that reach the clamp.
                EXPECT_TRUE(reaches_clamp(largest, std::ldexp(1.0f, scale))) << row.signal << " " << scale;
                continue;
            }
            // A change to any header or coefficient byte from any of the three coders changes the
            // digest and fails here.
            EXPECT_EQ(digest_of(samples, method, scale, row.cutoff, row.quant_multiplier), row.digests[scale - 6])
                << row.signal << " " << METHOD_NAMES[row.method] << " scale " << scale;
        }
    }
}

// Calls clamp_free_multiplier with M first and the requested multiplier second, and checks the
// value it returns.
TEST(QuantiserRange, ClampFreeMultiplierKnownAnswers) {
    // 32767 / 4096 and its successor give products that round to 32767: kept.
    const float at_limit = 32767.0f / 4096.0f;
    EXPECT_EQ(clamp_free_multiplier(at_limit, 4096.0f), 4096.0f);
    EXPECT_EQ(clamp_free_multiplier(std::nextafter(at_limit, 9.0f), 4096.0f), 4096.0f);
    // A product of exactly 32767.5 would round to 32768: lowered.
    const float half_over = 32767.5f / 4096.0f;
    // roundf sends halves away from zero, so 32767.5 becomes 32768. Both 32767.5 and its quotient
    // by 4096 are exact in float, and the expected result is the single f32 division 32767 / M.
    EXPECT_EQ(clamp_free_multiplier(half_over, 4096.0f), 32767.0f / half_over);
    EXPECT_LT(clamp_free_multiplier(half_over, 4096.0f), 4096.0f);
    // Nothing to quantise, or nothing large: kept.
    EXPECT_EQ(clamp_free_multiplier(0.0f, 1e30f), 1e30f);
    EXPECT_EQ(clamp_free_multiplier(1.0f, 32767.0f), 32767.0f);
    // The largest finite multiplier, down to the smallest M it can clamp.
    const float flt_max = std::numeric_limits<float>::max();
    // Every M here clamps with FLT_MAX: even 1e-34 × FLT_MAX is about 34028, past 32767, and the
    // larger M give products far beyond that. Each must come back as exactly 32767 / M.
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
    // Set when a recorded quotient times M, worked in double, lands above 32767. That is the case
    // where the f32 division rounded up and roundf must still stay at 32767.
    bool quotient_rounded_up = false;
    for (const Case& c : cases) {
        const auto options =
            options_for(c.method, c.scale, CutoffLevel::Low, EntropyCoder::Deflate, c.quant_multiplier);
        const auto container = compress_samples(c.samples, options);
        ASSERT_TRUE(container) << c.name;
        // The multiplier the compressor wrote into the header, which can differ from the one
        // requested.
        const float recorded = parse_container_header(*container)->multiplier;
        const float largest = largest_coefficient(c.samples, c.method);
        const float requested = c.quant_multiplier ? *c.quant_multiplier : std::ldexp(1.0f, c.scale);
        // Each case is chosen so that the requested multiplier would clamp; without this check the
        // bit comparison below could pass without testing anything.
        ASSERT_TRUE(reaches_clamp(largest, requested)) << c.name;
        // m' = 32767 / M as one f32 division; no positive finite M makes the
        // product of that quotient round past 32767, so no step follows.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(recorded), std::bit_cast<std::uint32_t>(32767.0f / largest)) << c.name;
        EXPECT_LE(std::roundf(largest * recorded), 32767.0f) << c.name;
        quotient_rounded_up |= static_cast<double>(recorded) * largest > 32767.0;

        const auto decoded = decompress_container(*container);
        ASSERT_TRUE(decoded) << c.name;
        // Even the case that requested FLT_MAX must decode to finite samples only.
        for (float v : *decoded) ASSERT_TRUE(std::isfinite(v)) << c.name;
    }
    // Guards the case list: if no case rounds up, the bit-exact check above never meets the case
    // where a later step might seem needed.
    EXPECT_TRUE(quotient_rounded_up) << "no case where 32767 / M rounds up";
}

TEST(QuantiserRange, ScaleTwelveIsNoWorseThanEleven) {
    const std::size_t n = 65536;
    // Both signals have hard jumps between 0 and 1 across 65536 samples, for every method in
    // METHODS.
    for (const auto& [name, samples] : {std::pair{"step", step_signal(n)}, std::pair{"square", square_signal(n)}}) {
        for (int k = 0; k < 4; ++k) {
            // error[0] holds scale 11 and error[1] holds scale 12, indexed by scale - 11.
            double error[2];
            for (int scale : {11, 12}) {
                const auto o = options_for(METHODS[k], scale, CutoffLevel::Low, EntropyCoder::Cmodel);
                const auto container = compress_samples(samples, o);
                ASSERT_TRUE(container);
                const auto decoded = decompress_container(*container);
                ASSERT_TRUE(decoded);
                error[scale - 11] = max_error(*decoded, samples);
            }
            // Raising the scale must not make the worst sample error larger, even where the
            // multiplier has to be lowered, and scale 11 must already stay below 0.01.
            EXPECT_LE(error[1], error[0]) << name << " " << METHOD_NAMES[k];
            EXPECT_LT(error[0], 0.01) << name << " " << METHOD_NAMES[k];
        }
    }
}

TEST(QuantiserRange, ContainersWrittenBeforeDecodeAsBefore) {
    const auto container = from_hex(OLD_CLAMPED_CONTAINER);
    // A stored container whose coefficients were clamped when it was written; its decoded bits
    // must match the table exactly.
    const auto decoded = decompress_container(container);
    ASSERT_TRUE(decoded);
    // The sample count must match before the element loop, so indexing OLD_CLAMPED_DECODED by i
    // stays in range.
    ASSERT_EQ(decoded->size(), std::size(OLD_CLAMPED_DECODED));
    for (std::size_t i = 0; i < decoded->size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>((*decoded)[i]), OLD_CLAMPED_DECODED[i]) << i;
    }
}
