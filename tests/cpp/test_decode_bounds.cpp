// The decoders refuse work that their stream cannot hold before they
// allocate for it. These tests show the bound they use is never too small
// (streams that decode still decode) and that claims beyond it fail as the
// decode would have failed.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "arans.hpp"
#include "cmodel.hpp"
#include "rans.hpp"

using namespace quorvanet;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Decisions decoded at one slot before the stream runs dry.
std::uint64_t decisions_until_dry(const Bytes& stream) {
    auto decoder = RansDecoder::open(stream);
    EXPECT_TRUE(decoder.has_value());
    BitProbabilities table(1);
    std::uint64_t count = 0;
    while (decoder->decode_bit(table, 0)) ++count;
    return count;
}

}  // namespace

// The cheapest decisions there are: one bit value repeated at one slot,
// whose probability settles at 4081/4096. Every stream of them stays within
// the bound for its length.
TEST(DecodeBounds, CheapestDecisionsStayWithinTheBound) {
    for (const std::uint32_t bit : {0u, 1u}) {
        for (const std::uint64_t count : {1ull, 3000ull, 100000ull, 3000000ull}) {
            BitProbabilities table(1);
            RansEncoder encoder;
            for (std::uint64_t i = 0; i < count; ++i) encoder.encode_bit(table, 0, bit);
            const Bytes stream = std::move(encoder).finish(0);
            EXPECT_LE(count, rans_decision_bound(stream.size())) << "bit " << bit << ", " << count;
        }
    }
}

// Whatever the bytes, decoding runs dry within the bound: the largest
// initial state, words that refill it to the top, and the smallest ones.
TEST(DecodeBounds, NoStreamOutlastsTheBound) {
    for (const std::uint8_t fill : {0xFF, 0x00, 0x80}) {
        for (const std::size_t length : {4, 5, 6, 100, 4001}) {
            const Bytes stream(length, fill);
            EXPECT_LE(decisions_until_dry(stream), rans_decision_bound(length)) << int{fill} << ", " << length;
        }
    }
    EXPECT_EQ(rans_decision_bound(0), rans_decision_bound(4));
    EXPECT_EQ(rans_decision_bound(UINT64_MAX), UINT64_MAX);
}

// A plane that its coded bytes cannot fill fails as running dry would, at
// once; beyond the largest plane arans_decode accepts it is a length fault.
// Planes that the bytes do hold decode as before.
TEST(DecodeBounds, AransPlaneLengthsBeyondTheStream) {
    const Bytes fresh_state = {0x00, 0x00, 0x01, 0x00};
    EXPECT_EQ(decode_byte_plane(fresh_state, ARANS_MAX_PLANE_LENGTH, 8).error(), AransError::Truncated);
    EXPECT_EQ(decode_byte_plane(fresh_state, ARANS_MAX_PLANE_LENGTH + 1, 8).error(),
              AransError::InconsistentOrOversizedLength);
    // Plane length 2^28 and 2^28 - 1 with a short coded plane, in whole streams.
    for (const Bytes& field : {Bytes{0x80, 0x80, 0x80, 0x80, 0x01}, Bytes{0xFF, 0xFF, 0xFF, 0x7F}}) {
        Bytes stream = {0x00, 0x08};
        stream.insert(stream.end(), field.begin(), field.end());
        stream.push_back(0x04);
        stream.insert(stream.end(), {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00});
        EXPECT_EQ(arans_decode(stream).error(), AransError::Truncated);
    }

    // The most compressible planes, with both context widths, still decode.
    for (const std::size_t length : {6u, 16382u, 16384u, 1u << 21}) {
        const Bytes zeros(length, 0);
        const auto decoded = arans_decode(arans_encode(zeros));
        ASSERT_TRUE(decoded.has_value()) << length;
        EXPECT_EQ(*decoded, zeros);
    }
}

// Band lengths a short stream cannot fill (a header claiming 2^31 - 1
// samples, lengths whose sum overflows) fail as the decode would, before
// any band is allocated; the most compressible bands still decode.
TEST(DecodeBounds, CmodelBandLengthsBeyondTheStream) {
    const std::vector<std::int16_t> small = {0, 3, -1, 0};
    const std::vector<std::span<const std::int16_t>> one_band = {small, small};
    const Bytes stream = cmodel_encode(one_band);
    const std::vector<std::vector<std::uint64_t>> claims = {
        {2147483647, 4}, {4, 2147483647}, {UINT64_MAX, UINT64_MAX}, {UINT64_MAX / 2 + 2, UINT64_MAX / 2 + 2}};
    for (const auto& lengths : claims) {
        EXPECT_EQ(cmodel_decode(stream, lengths).error(), CmodelError::Truncated) << lengths[0];
    }

    const std::vector<std::int16_t> zeros(std::size_t{1} << 22, 0);
    const std::vector<std::span<const std::int16_t>> zero_bands = {zeros, std::span(zeros).first(3)};
    const auto decoded = cmodel_decode(cmodel_encode(zero_bands), std::vector<std::uint64_t>{zeros.size(), 3});
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ((*decoded)[0], zeros);
}
