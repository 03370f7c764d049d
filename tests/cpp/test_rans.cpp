/*
 * Tests a binary rANS coder whose probabilities adapt per slot. It checks exact bytes for tiny
 * streams, round trips of random decisions, the fixed points of the adaptation, truncated or
 * padded input, and agreement between the clamped and unclamped update rules. Each bit's
 * probability depends on every earlier update of its slot. So every encoder and decoder here
 * starts from a fresh table of the same slot count and replays decisions in the same order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "rans.hpp"

using namespace quorvanet;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One coded bit, plus the slot whose adaptive probability codes it and is then updated by it.
struct Decision {
    std::size_t slot;
    std::uint32_t bit;
};

// Encodes with a fresh table and zero arguments to the constructor and finish, the same setup the
// exact-byte expectations below depend on.
Bytes encode(std::size_t slot_count, const std::vector<Decision>& decisions) {
    BitProbabilities table(slot_count);
    RansEncoder encoder(0);
    for (const Decision& d : decisions) encoder.encode_bit(table, d.slot, d.bit);
    return std::move(encoder).finish(0);
}

}  // namespace

TEST(Rans, SmallStreamsAreExactAndDecode) {
    // With no decisions the stream is just four bytes of final state.
    EXPECT_EQ(encode(1, {}), (Bytes{0x00, 0x00, 0x01, 0x00}));

    struct Case {
        std::uint32_t bit;
        Bytes stream;
    };
    for (const Case& c : {Case{0, {0x00, 0x00, 0x02, 0x00}}, Case{1, {0x00, 0x08, 0x02, 0x00}}}) {
        SCOPED_TRACE(c.bit);
        EXPECT_EQ(encode(1, {{0, c.bit}}), c.stream);
        auto decoder = RansDecoder::open(c.stream);
        ASSERT_TRUE(decoder.has_value());
        BitProbabilities table(1);
        auto bit = decoder->decode_bit(table, 0);
        ASSERT_TRUE(bit.has_value());
        EXPECT_EQ(*bit, c.bit);
        // One decision brings the decoder back to the lower-bound state after reading all four
        // bytes, so the stream has nothing extra.
        EXPECT_EQ(decoder->state(), RANS_LOWER_BOUND);
        EXPECT_EQ(decoder->position(), 4u);
        // The slot starts at 2048: bit 0 gives 2048 + (2048 >> 4) = 2176 and bit 1 gives 2048 -
        // 128 = 1920, and the decoder's table must match.
        EXPECT_EQ(table.probability(0), c.bit == 0 ? 2176 : 1920);
    }
}

TEST(Rans, RandomDecisionsRoundTripWithIdenticalTables) {
    std::mt19937_64 rng(0x5eed);
    for (int trial = 0; trial < 40; ++trial) {
        // Up to 64 slots and up to 19999 decisions, possibly none, per trial.
        const std::size_t slot_count = 1 + rng() % 64;
        const std::size_t count = rng() % 20000;
        // Skewed bits per slot so that slots drift towards both fixed points.
        std::vector<double> bias(slot_count);
        for (double& b : bias) b = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        std::vector<Decision> decisions(count);
        for (Decision& d : decisions) {
            d.slot = rng() % slot_count;
            d.bit = std::bernoulli_distribution(bias[d.slot])(rng) ? 1 : 0;
        }

        BitProbabilities enc_table(slot_count);
        // The constructor and finish arguments switch between 0 and count across trials; every mix
        // must still decode to the same decisions.
        RansEncoder encoder(trial % 2 == 0 ? 0 : count);
        for (const Decision& d : decisions) encoder.encode_bit(enc_table, d.slot, d.bit);
        const Bytes stream = std::move(encoder).finish(trial % 3 == 0 ? 0 : count);
        // Output is whole 16-bit words, so its length is even.
        ASSERT_EQ(stream.size() % 2, 0u);

        BitProbabilities dec_table(slot_count);
        auto decoder = RansDecoder::open(stream);
        ASSERT_TRUE(decoder.has_value());
        for (std::size_t j = 0; j < count; ++j) {
            auto bit = decoder->decode_bit(dec_table, decisions[j].slot);
            ASSERT_TRUE(bit.has_value()) << "trial " << trial << " decision " << j;
            ASSERT_EQ(*bit, decisions[j].bit) << "trial " << trial << " decision " << j;
        }
        EXPECT_EQ(decoder->state(), RANS_LOWER_BOUND);
        EXPECT_EQ(decoder->position(), stream.size());
        // The two tables must end identical; any divergence would already have broken the bit
        // checks above.
        EXPECT_TRUE(std::ranges::equal(enc_table.slots(), dec_table.slots()));
        for (std::uint16_t p : dec_table.slots()) {
            // 15 and 4081 are the fixed points: at 4081 a 0 adds (4096 - 4081) >> 4 = 0, and at 15
            // a 1 subtracts 15 >> 4 = 0.
            EXPECT_GE(p, 15);
            EXPECT_LE(p, 4081);
        }
    }
}

TEST(Rans, RepeatedBitsStopAtTheFixedPoints) {
    for (std::uint32_t bit : {0u, 1u}) {
        BitProbabilities table(1);
        std::uint16_t previous = table.probability(0);
        for (int i = 0; i < 400; ++i) {
            table.update(0, bit);
            const std::uint16_t p = table.probability(0);
            // Monotonic, and never leaves 1..4095.
            EXPECT_TRUE(bit == 0 ? p >= previous : p <= previous);
            EXPECT_GE(p, 1);
            EXPECT_LE(p, 4095);
            previous = p;
        }
        // 400 repeats are enough for the slot to settle on its fixed point from 2048.
        EXPECT_EQ(previous, bit == 0 ? 4081 : 15);
    }
}

TEST(Rans, RunsOutOfDataInsteadOfReadingPastTheEnd) {
    // Fewer than four bytes cannot hold the initial state.
    EXPECT_FALSE(RansDecoder::open(Bytes{0x00, 0x00, 0x01}).has_value());
    EXPECT_FALSE(RansDecoder::open(Bytes{}).has_value());

    // Four bytes: decisions decode until the first renormalisation, which
    // needs a word that is not there.
    for (const Bytes& stream : {Bytes{0xff, 0xff, 0xff, 0xff}, Bytes{0x00, 0x00, 0x00, 0x00}}) {
        auto decoder = RansDecoder::open(stream);
        ASSERT_TRUE(decoder.has_value());
        BitProbabilities table(1);
        int decoded = 0;
        bool failed = false;
        while (decoded < 100000) {
            if (!decoder->decode_bit(table, 0).has_value()) {
                failed = true;
                break;
            }
            ++decoded;
        }
        EXPECT_TRUE(failed);
        // After a failure the decoder stays failed, and its position has not moved past the four
        // bytes it had.
        EXPECT_TRUE(decoder->exhausted());
        EXPECT_FALSE(decoder->decode_bit(table, 0).has_value());
        EXPECT_EQ(decoder->position(), 4u);
        // State 0 needs a word at once; the largest state lasts a while.
        EXPECT_EQ(decoded == 0, stream[0] == 0);
    }

    // A word cut in half is missing too.
    std::vector<Decision> decisions(3000, Decision{0, 1});
    Bytes stream = encode(1, decisions);
    ASSERT_GT(stream.size(), 4u);
    // Dropping the last byte leaves half of the last word.
    stream.pop_back();
    auto decoder = RansDecoder::open(stream);
    ASSERT_TRUE(decoder.has_value());
    BitProbabilities table(1);
    bool failed = false;
    for (std::size_t j = 0; j < decisions.size() && !failed; ++j) failed = !decoder->decode_bit(table, 0).has_value();
    EXPECT_TRUE(failed);
    // A failed read never advances past the end.
    EXPECT_LE(decoder->position(), stream.size());
}

TEST(Rans, AppendedBytesChangeNothing) {
    std::mt19937 rng(7);
    std::vector<Decision> decisions(5000);
    for (Decision& d : decisions) d = {rng() % 5, rng() % 3 == 0 ? 1u : 0u};
    Bytes stream = encode(5, decisions);
    const std::size_t length = stream.size();
    // Nine random bytes after the real end must not be read, so the position stops at the original
    // length.
    for (int i = 0; i < 9; ++i) stream.push_back(static_cast<std::uint8_t>(rng()));

    auto decoder = RansDecoder::open(stream);
    ASSERT_TRUE(decoder.has_value());
    BitProbabilities table(5);
    for (const Decision& d : decisions) {
        auto bit = decoder->decode_bit(table, d.slot);
        ASSERT_TRUE(bit.has_value());
        ASSERT_EQ(*bit, d.bit);
    }
    EXPECT_EQ(decoder->position(), length);
}

TEST(Rans, UpdateFollowsThePlainRuleForEveryValue) {
    // The plain rule, for every value a slot can hold and both bits.
    for (std::uint32_t p = 1; p < PROBABILITY_ONE; ++p) {
        for (std::uint32_t bit : {0u, 1u}) {
            std::uint32_t expected = bit == 0 ? p + ((4096 - p) >> 4) : p - (p >> 4);
            // The result is cut to 16 bits and then clamped to 1..4095; for p in 1..4095 neither
            // step changes anything unless the raw value falls outside that range.
            expected = std::clamp<std::uint32_t>(expected & 0xFFFF, 1, 4095);
            ASSERT_EQ(BitProbabilities::adapted(p, bit), expected) << p << " " << bit;
        }
    }
}

TEST(Rans, UnclampedUpdateAgreesWithinTheReachableRange) {
    // The decoder's update skips the clamp: within 15..4081 it must give the
    // plain rule's value and stay within that range.
    for (std::uint32_t p = 15; p <= 4081; ++p) {
        for (std::uint32_t bit : {0u, 1u}) {
            // A 0 bit moves towards PROBABILITY_ONE and a 1 bit towards 15 rather than 0, so
            // within 15..4081 no clamp is needed to match adapted.
            const std::uint32_t fast = BitProbabilities::adapted_towards(p, bit == 0 ? PROBABILITY_ONE : 15);
            ASSERT_EQ(fast, BitProbabilities::adapted(p, bit)) << p << " " << bit;
            ASSERT_GE(fast, 15u);
            ASSERT_LE(fast, 4081u);
        }
    }
}
