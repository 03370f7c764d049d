// The DEFLATE path keeps only the bytes the bands take. What a stream
// inflates to beyond them is read to its end but only counted, so every
// outcome (samples, or the exact message) is the one the whole output gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "arans.hpp"
#include "codec_fixture.hpp"
#include "compress_stages.hpp"
#include "compressor.hpp"
#include "decompress_stages.hpp"
#include "decompressor.hpp"
#include "deflate.hpp"
#include "reference_pipelines.hpp"

using namespace quorvanet;
using namespace quorvanet::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(count);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// `data` as stored DEFLATE blocks (written out by hand, independent of the
// compressor), the last one final when `final` is set.
Bytes stored_blocks(const Bytes& data, bool final) {
    Bytes out;
    std::size_t at = 0;
    do {
        const std::size_t len = std::min<std::size_t>(data.size() - at, 65535);
        const bool last = at + len == data.size();
        out.push_back(final && last ? 0x01 : 0x00);  // BFINAL, BTYPE 00, padding to the byte
        out.insert(out.end(), {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                               static_cast<std::uint8_t>(~len), static_cast<std::uint8_t>(~len >> 8)});
        out.insert(out.end(), data.begin() + at, data.begin() + at + len);
        at += len;
    } while (at < data.size());
    return out;
}

// How the decoder ended: the samples, or the message.
std::string outcome(const std::expected<std::vector<float>, CodecError>& r) {
    if (!r) return codec_error_text(r.error());
    return "decoded " + std::to_string(r->size()) +
           " samples: " + std::string(reinterpret_cast<const char*>(r->data()), r->size() * sizeof(float));
}

// The outcome of the whole output, as the reader gave it before it was
// bounded: the full inflated bytes, dequantised by the byte-coder path
// (through an arans container of the same bytes) or the reader's failure.
std::string whole_output_outcome(HeaderFields f, const Bytes& payload) {
    const auto whole = inflate_raw(payload);
    if (!whole) return codec_error_text(io_error_to_decompress_error(IoError{whole.error()}));
    f.coder = 1;
    return outcome(decompress_container(make_container(f, arans_encode(*whole))));
}

struct StreamCase {
    const char* name;
    // The payload, given the bytes the bands take.
    std::function<Bytes(const Bytes& needed)> payload;
    // "decoded", or the start of the message.
    std::string expected;
};

const char* const SHORT = "Can't decompress data, reason: Coefficient data holds ";
const char* const CORRUPT = "Can't decompress data, reason: corrupt deflate stream";

Bytes with(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes first(const Bytes& a, std::size_t count) { return Bytes(a.begin(), a.begin() + std::min(count, a.size())); }

const StreamCase STREAMS[] = {
    {"exact", [](const Bytes& b) { return *deflate_raw(b); }, "decoded"},
    {"odd_byte", [](const Bytes& b) { return *deflate_raw(with(b, {0x5A})); }, "decoded"},
    {"surplus", [](const Bytes& b) { return *deflate_raw(with(b, random_bytes(100000, 2))); }, "decoded"},
    {"surplus_zeros_4mib", [](const Bytes& b) { return *deflate_raw(with(b, Bytes(4 << 20, 0))); }, "decoded"},
    {"bytes_after_final_block", [](const Bytes& b) { return with(*deflate_raw(b), {0xDE, 0xAD}); }, "decoded"},
    {"one_short", [](const Bytes& b) { return *deflate_raw(first(b, b.size() - 2)); }, SHORT},
    {"one_short_odd", [](const Bytes& b) { return *deflate_raw(first(b, b.size() - 1)); }, SHORT},
    {"truncated_within_needed", [](const Bytes& b) { return first(stored_blocks(b, true), b.size() / 2); }, SHORT},
    {"truncated_beyond_needed",
     [](const Bytes& b) {
         const Bytes s = stored_blocks(with(b, random_bytes(70000, 3)), true);
         return first(s, s.size() - 1000);
     },
     "decoded"},
    {"reserved_block_type_beyond_needed",
     [](const Bytes& b) { return with(stored_blocks(with(b, random_bytes(70000, 4)), false), {0x07}); }, CORRUPT},
    {"bad_stored_lengths_beyond_needed",
     [](const Bytes& b) {
         return with(stored_blocks(with(b, Bytes(5000, 1)), false), {0x01, 0x10, 0x00, 0x10, 0x00, 0x42});
     },
     CORRUPT},
    {"zeros_then_reserved_block_type",
     [](const Bytes& b) { return with(stored_blocks(with(b, Bytes(300000, 0)), false), {0x07}); }, CORRUPT},
    {"empty", [](const Bytes&) { return Bytes{}; }, SHORT},
    {"reserved_block_type_first", [](const Bytes&) { return Bytes{0x07}; }, CORRUPT},
    {"garbage", [](const Bytes&) { return Bytes(64, 0xFF); }, CORRUPT},
};

struct Layout {
    const char* name;
    WaveletMethod method;
    std::uint8_t levels;
    std::uint32_t n;
};

const Layout LAYOUTS[] = {
    {"cdf97_n1", WaveletMethod::Cdf97, 1, 1},           {"cdf53_n1000", WaveletMethod::Cdf53, 3, 1000},
    {"db4_n5000", WaveletMethod::Db4, 4, 5000},         {"sym4_n70001", WaveletMethod::Sym4, 5, 70001},
    {"cdf97_n300000", WaveletMethod::Cdf97, 6, 300000},
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class BoundedDeflate : public ::testing::TestWithParam<std::tuple<Layout, StreamCase>> {};

TEST_P(BoundedDeflate, SameOutcomeAsTheWholeOutput) {
    const auto& [layout, stream] = GetParam();
    const HeaderFields f{.method = layout.method,
                         .levels = layout.levels,
                         .coder = 0,
                         .n = layout.n,
                         .min = -2.0f,
                         .max = 5.0f,
                         .mean = 0.125f};
    std::vector<std::int16_t> coefficients(coefficient_count(layout.method, layout.n, layout.levels));
    std::mt19937 rng(layout.n);
    for (auto& c : coefficients) c = static_cast<std::int16_t>(static_cast<int>(rng() % 601) - 300);
    const Bytes needed = coefficients_to_le_bytes(std::move(coefficients));
    const Bytes payload = stream.payload(needed);

    const std::string bounded = outcome(decompress_container(make_container(f, payload)));
    EXPECT_EQ(bounded, whole_output_outcome(f, payload));
    EXPECT_EQ(bounded.rfind(stream.expected, 0), 0u) << bounded.substr(0, 120);
}

INSTANTIATE_TEST_SUITE_P(Streams, BoundedDeflate,
                         ::testing::Combine(::testing::ValuesIn(LAYOUTS), ::testing::ValuesIn(STREAMS)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace

// The reader itself: whatever is kept, the bytes are the output's start and
// the count is the whole output's, across the growth steps of the kept bytes.
TEST(InflatePrefix, KeepsTheStartAndCountsTheWhole) {
    Bytes data = random_bytes(700000, 7);
    for (std::size_t i = 0; i < data.size(); i += 3) data[i] = 0;  // compressible, beyond the first reservation
    const Bytes stream = *deflate_raw(data);
    for (const std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{262145},
                                   data.size() - 1, data.size(), data.size() + 1, SIZE_MAX}) {
        const auto r = inflate_raw_prefix(stream, keep);
        ASSERT_TRUE(r) << keep;
        EXPECT_EQ(r->produced, data.size()) << keep;
        EXPECT_EQ(r->bytes, first(data, keep)) << keep;
    }
    // Far more output than is kept, damaged after it: the damage is found.
    const Bytes zeros(std::size_t{64} << 20, 0);
    const auto bomb = inflate_raw_prefix(*deflate_raw(zeros), 10);
    ASSERT_TRUE(bomb);
    EXPECT_EQ(bomb->produced, zeros.size());
    EXPECT_EQ(bomb->bytes, Bytes(10, 0));
    const auto damaged = inflate_raw_prefix(with(stored_blocks(Bytes(200000, 9), false), {0x07}), 10);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message, "corrupt deflate stream");
}
