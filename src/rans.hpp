// Adaptive binary model and rANS coder shared by the cmodel and arans coders.
//
// Every decision is coded against one slot of a BitProbabilities table; the
// encoder records one symbol per decision in a forward (modelling) pass and
// writes the stream in a backward pass, so that the decoder reads it forwards.
//
// Stream layout: u32 LE final encoder state, then u16 LE renormalisation
// words in the order the decoder reads them. No length, no end marker.
//
// Exact unsigned 32-bit arithmetic only: encoder and decoder agree bit for bit
// on every machine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace quorvanet {

inline constexpr std::uint32_t PROBABILITY_BITS = 12;
inline constexpr std::uint32_t PROBABILITY_ONE = 1u << PROBABILITY_BITS;  // 4096
inline constexpr std::uint16_t INITIAL_PROBABILITY = 2048;                // one half
inline constexpr std::uint32_t ADAPTATION_SHIFT = 4;                      // rate 1/16
inline constexpr std::uint32_t RANS_LOWER_BOUND = 1u << 16;               // 65536

// Probabilities that the next bit at a slot is 0, in units of 1/4096.
// Starting from 2048 the update keeps every slot within 15..4081.
class BitProbabilities {
public:
    explicit BitProbabilities(std::size_t slot_count)
        : slots_(std::max<std::size_t>(slot_count, 1), INITIAL_PROBABILITY) {}

    std::uint16_t probability(std::size_t slot) const { return slots_[slot]; }

    void update(std::size_t slot, std::uint32_t bit) {
        std::uint32_t p = slots_[slot];
        std::uint32_t next = bit == 0 ? p + ((PROBABILITY_ONE - p) >> ADAPTATION_SHIFT)
                                      : p - (p >> ADAPTATION_SHIFT);
        std::uint16_t clamped = static_cast<std::uint16_t>(next);
        // Never changes a value reached from 2048; kept so that both
        // sub-intervals stay non-empty whatever the history.
        if (clamped == 0) clamped = 1;
        if (clamped >= PROBABILITY_ONE - 1) clamped = PROBABILITY_ONE - 1;
        slots_[slot] = clamped;
    }

    std::size_t slot_count() const { return slots_.size(); }
    std::span<const std::uint16_t> slots() const { return slots_; }

private:
    std::vector<std::uint16_t> slots_;
};

// The encoder's record of one decision.
struct RansSymbol {
    std::uint32_t frequency;  // 1..4095
    std::uint32_t start;      // start + frequency <= 4096
};

class RansEncoder {
public:
    explicit RansEncoder(std::size_t record_capacity = 0) { records_.reserve(record_capacity); }

    // Records the decision from the slot's value before the update, then
    // adapts the slot.
    void encode_bit(BitProbabilities& table, std::size_t slot, std::uint32_t bit) {
        std::uint32_t p = table.probability(slot);
        records_.push_back(bit == 0 ? RansSymbol{p, 0} : RansSymbol{PROBABILITY_ONE - p, p});
        table.update(slot, bit);
    }

    std::size_t decision_count() const { return records_.size(); }

    // Writes the stream: symbols last to first, then reverses the buffer.
    std::vector<std::uint8_t> finish(std::size_t output_capacity) && {
        std::vector<std::uint8_t> out;
        out.reserve(output_capacity);
        std::uint32_t x = RANS_LOWER_BOUND;
        for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
            const std::uint32_t f = it->frequency;
            // x < 2^32 <= f << 20 ... after one shift x < 2^16: one pass at most.
            if (x >= (f << 20)) {
                out.push_back(static_cast<std::uint8_t>(x >> 8));
                out.push_back(static_cast<std::uint8_t>(x));
                x >>= 16;
            }
            x = ((x / f) << PROBABILITY_BITS) + (x % f) + it->start;  // x = C(s, x)
        }
        out.push_back(static_cast<std::uint8_t>(x >> 24));
        out.push_back(static_cast<std::uint8_t>(x >> 16));
        out.push_back(static_cast<std::uint8_t>(x >> 8));
        out.push_back(static_cast<std::uint8_t>(x));
        std::reverse(out.begin(), out.end());
        records_.clear();
        records_.shrink_to_fit();
        return out;
    }

private:
    std::vector<RansSymbol> records_;
};

// The decoder's single failure: the stream ran dry. Carries nothing.
struct RansOutOfData {};

class RansDecoder {
public:
    // Fails when the stream holds fewer than 4 bytes. Any state is accepted.
    static std::expected<RansDecoder, RansOutOfData> open(std::span<const std::uint8_t> stream) {
        if (stream.size() < 4) return std::unexpected(RansOutOfData{});
        std::uint32_t x = static_cast<std::uint32_t>(stream[0]) |
                          static_cast<std::uint32_t>(stream[1]) << 8 |
                          static_cast<std::uint32_t>(stream[2]) << 16 |
                          static_cast<std::uint32_t>(stream[3]) << 24;
        return RansDecoder(stream, x);
    }

    std::expected<std::uint32_t, RansOutOfData> decode_bit(BitProbabilities& table,
                                                            std::size_t slot) {
        const std::uint32_t p = table.probability(slot);
        const std::uint32_t v = x_ & (PROBABILITY_ONE - 1);
        const std::uint32_t bit = v >= p ? 1 : 0;
        const std::uint32_t frequency = bit ? PROBABILITY_ONE - p : p;
        const std::uint32_t start = bit ? p : 0;
        x_ = frequency * (x_ >> PROBABILITY_BITS) + v - start;  // s, x = D(x)
        // A state below 2^16 takes a word on every pass, so decoding always ends.
        while (x_ < RANS_LOWER_BOUND) {
            if (stream_.size() - position_ < 2) return std::unexpected(RansOutOfData{});
            x_ = (x_ << 16) | static_cast<std::uint32_t>(stream_[position_]) |
                 static_cast<std::uint32_t>(stream_[position_ + 1]) << 8;
            position_ += 2;
        }
        table.update(slot, bit);
        return bit;
    }

    std::uint32_t state() const { return x_; }
    std::size_t position() const { return position_; }

private:
    RansDecoder(std::span<const std::uint8_t> stream, std::uint32_t x)
        : stream_(stream), x_(x), position_(4) {}

    std::span<const std::uint8_t> stream_;
    std::uint32_t x_;
    std::size_t position_;
};

// Upper bound on the decisions a RansDecoder can decode from a stream of
// `stream_length` bytes before it runs dry; callers refuse, before they
// allocate anything sized from it, an amount of work that the stream cannot
// hold (the decode would end out of data anyway, so results are unchanged).
//
// Why it holds: every slot lies within 15..4081, and a decision at state x
// with q = x >> 12 lowers x by (4096 - p) * q for bit 0 and by p * (q + 1)
// for bit 1, so by at least 15 * q > 15 * (x - 4095) / 4096. For x >= 2^16
// that gives x' < x * (1 - 225/65536). A state below 2^32 therefore stays
// at or above 2^16 for at most 3224 decisions, so at most 3225 decisions
// fall between two refills (the first decision from an initial state below
// 2^16 takes a refill at once). Each refill takes one of the
// (length - 4) / 2 words, so at most words + 1 such runs exist.
inline constexpr std::uint64_t RANS_DECISIONS_PER_REFILL = 3226;

constexpr std::uint64_t rans_decision_bound(std::uint64_t stream_length) {
    const std::uint64_t words = stream_length < 4 ? 0 : (stream_length - 4) / 2;
    if (words >= UINT64_MAX / RANS_DECISIONS_PER_REFILL - 1) return UINT64_MAX;
    return (words + 1) * RANS_DECISIONS_PER_REFILL;
}

}  // namespace quorvanet
