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
#include <memory>
#include <span>
#include <vector>

#include "buffers.hpp"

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

    void update(std::size_t slot, std::uint32_t bit) { slots_[slot] = adapted(slots_[slot], bit); }

    std::size_t slot_count() const { return slots_.size(); }
    std::span<const std::uint16_t> slots() const { return slots_; }

    // The value a slot holding p takes after `bit` was coded there:
    // p + ((4096 - p) >> 4) after a 0 and p - (p >> 4) after a 1, taken as
    // 16 bits and clamped to 1..4095. For 0 <= p <= 4096 both steps are
    // p + ((target - p) >> 4) with an arithmetic shift, target 4096 after a 0
    // and 15 after a 1 (floor((15 - p) / 16) = -floor(p / 16)), which keeps
    // the chain from one decision to the next at the same slot short.
    static std::uint16_t adapted(std::uint32_t p, std::uint32_t bit) {
        const std::uint32_t one = 0u - (bit != 0 ? 1u : 0u);
        const auto target = static_cast<std::int32_t>(PROBABILITY_ONE - ((PROBABILITY_ONE - 15) & one));
        const std::int32_t step = (target - static_cast<std::int32_t>(p)) >> ADAPTATION_SHIFT;
        std::uint32_t next = static_cast<std::uint16_t>(p + static_cast<std::uint32_t>(step));
        // Never taken for a value reached from 2048 (they stay within
        // 15..4081); kept so that both sub-intervals stay non-empty whatever
        // the history.
        if (next - 1 >= PROBABILITY_ONE - 2) [[unlikely]]
            next = next == 0 ? 1 : PROBABILITY_ONE - 1;
        return static_cast<std::uint16_t>(next);
    }

    // adapted(p, bit) for p within 15..4081, the only values a slot can
    // hold (the table starts at 2048 and changes only through adapted(),
    // which maps that range into itself, so the clamp there never acts).
    // Takes the target ready-made, 4096 after a 0 and 15 after a 1, so that
    // a decoder can choose it with the same comparison that chooses the bit.
    static std::uint32_t adapted_towards(std::uint32_t p, std::uint32_t target) {
        const std::int32_t step =
            (static_cast<std::int32_t>(target) - static_cast<std::int32_t>(p)) >> ADAPTATION_SHIFT;
        return p + static_cast<std::uint32_t>(step);
    }

private:
    friend class RansEncoder;
    friend class RansDecoder;
    void assign(std::size_t slot, std::uint16_t p) { slots_[slot] = p; }

    std::vector<std::uint16_t> slots_;
};

// The encoder's record of one decision.
struct RansSymbol {
    std::uint32_t frequency;  // 1..4095
    std::uint32_t start;      // start + frequency <= 4096
};

namespace rans_detail {

// M = (2^64 - 1) / f + 1 for every frequency f in 2..4096: floor(2^64 / f) + 1,
// or 2^64 / f for a power of two. For any 32-bit x the high half of the
// 128-bit product x * M is then exactly x / f: the error
// x * (M - 2^64 / f) / 2^64 stays below 2^-32 < 1 / f. Frequency 1 cannot
// occur (slots stay within 15..4081) and has an unused entry; the table
// covers every index a record can produce.
struct Reciprocals {
    std::uint64_t value[PROBABILITY_ONE + 1];
};

inline constexpr Reciprocals RECIPROCALS = [] {
    Reciprocals r{};
    for (std::uint32_t f = 2; f <= PROBABILITY_ONE; ++f) r.value[f] = ~std::uint64_t{0} / f + 1;
    return r;
}();

__extension__ typedef unsigned __int128 Wide;

// x / f for f >= 2, given RECIPROCALS.value[f], without a division instruction.
inline std::uint32_t divide(std::uint32_t x, std::uint64_t reciprocal) {
    return static_cast<std::uint32_t>((static_cast<Wide>(x) * reciprocal) >> 64);
}

}  // namespace rans_detail

class RansEncoder {
public:
    explicit RansEncoder(std::size_t record_capacity = 0) { reserve_buffer(records_, record_capacity); }

    // Records the decision from the slot's value before the update, then
    // adapts the slot.
    void encode_bit(BitProbabilities& table, std::size_t slot, std::uint32_t bit) {
        std::uint16_t p = table.probability(slot);
        encode_bit_with(table, slot, bit, p);
    }

    // The same, for a caller that keeps the slot's value in hand:
    // `probability` is table.probability(slot) on entry and its adapted value
    // on return. A run of decisions at one slot then chains through a
    // register instead of a store and a reload of the table.
    void encode_bit_with(BitProbabilities& table, std::size_t slot, std::uint32_t bit, std::uint16_t& probability) {
        const std::uint32_t p = probability;
        // The slot's value (below 4096) and the bit determine the symbol:
        // {p, 0} for a 0, {4096 - p, p} for a 1. Two bytes hold both.
        records_.push_back(static_cast<std::uint16_t>(p | (bit != 0 ? RECORD_BIT_ONE : 0)));
        probability = BitProbabilities::adapted(p, bit);
        table.assign(slot, probability);
    }

    std::size_t decision_count() const { return records_.size(); }

    // Writes the stream: symbols last to first. Each symbol adds at most one
    // word, so the words are laid down from the end of a buffer sized for
    // all of them, which leaves them in the order the decoder reads them.
    std::vector<std::uint8_t> finish(std::size_t output_capacity) && {
        const std::size_t count = records_.size();
        // One spare word: the word of every symbol is stored before it is
        // known whether the symbol emits it.
        std::unique_ptr<std::uint16_t[]> words(new std::uint16_t[count + 1]);
        advise_huge_pages(words.get(), (count + 1) * sizeof(std::uint16_t));
        std::uint16_t* const end = words.get() + count + 1;
        std::uint16_t* next = end;  // words in [next, end) are final
        std::uint32_t x = RANS_LOWER_BOUND;
        for (std::size_t i = count; i-- > 0;) {
            const RansSymbol s = symbol(records_[i]);
            const std::uint64_t reciprocal = rans_detail::RECIPROCALS.value[s.frequency];
            const std::uint32_t complement = PROBABILITY_ONE - s.frequency;
            // x = C(s, x) = ((x / f) << 12) + (x mod f) + start
            //             = x + start + (x / f) * (4096 - f),
            // from x as it is or from x >> 16 after a word was emitted (at
            // most once: after one shift x < 2^16 <= f << 20). Both are
            // computed ahead of the choice; the unused one may wrap and is
            // dropped. (A select by mask was measured slower than the branch:
            // words go out rarely enough for it to predict well.)
            const std::uint32_t kept = x + s.start + rans_detail::divide(x, reciprocal) * complement;
            const std::uint32_t shifted = x >> 16;
            const std::uint32_t renormalised =
                shifted + s.start + rans_detail::divide(shifted, reciprocal) * complement;
            const bool emit = x >= (s.frequency << 20);
            next[-1] = static_cast<std::uint16_t>(x);
            next -= emit ? 1 : 0;
            x = emit ? renormalised : kept;
        }
        records_.clear();
        records_.shrink_to_fit();

        const std::size_t word_count = static_cast<std::size_t>(end - next);
        std::vector<std::uint8_t> out;
        out.reserve(std::max(output_capacity, 4 + 2 * word_count));
        out.resize(4 + 2 * word_count);
        std::uint8_t* o = out.data();
        for (int k = 0; k < 4; ++k) *o++ = static_cast<std::uint8_t>(x >> (8 * k));
        for (const std::uint16_t* w = next; w != end; ++w) {
            *o++ = static_cast<std::uint8_t>(*w);
            *o++ = static_cast<std::uint8_t>(*w >> 8);
        }
        return out;
    }

private:
    static constexpr std::uint16_t RECORD_BIT_ONE = 0x8000;

    // Branch-free, as the bits are close to random: all-ones mask for a 1.
    static RansSymbol symbol(std::uint16_t record) {
        const std::uint32_t p = record & (PROBABILITY_ONE - 1);
        const std::uint32_t one = 0u - (static_cast<std::uint32_t>(record) >> 15);
        return RansSymbol{p + ((PROBABILITY_ONE - 2 * p) & one), p & one};
    }

    std::vector<std::uint16_t> records_;
};

// The decoder's single failure: the stream ran dry. Carries nothing.
struct RansOutOfData {};

class RansDecoder {
public:
    // Fails when the stream holds fewer than 4 bytes. Any state is accepted.
    [[nodiscard]] static std::expected<RansDecoder, RansOutOfData> open(std::span<const std::uint8_t> stream) {
        if (stream.size() < 4) return std::unexpected(RansOutOfData{});
        std::uint32_t x = static_cast<std::uint32_t>(stream[0]) | static_cast<std::uint32_t>(stream[1]) << 8 |
                          static_cast<std::uint32_t>(stream[2]) << 16 | static_cast<std::uint32_t>(stream[3]) << 24;
        return RansDecoder(stream, x);
    }

    [[nodiscard]] std::expected<std::uint32_t, RansOutOfData> decode_bit(BitProbabilities& table, std::size_t slot) {
        std::uint16_t p = table.probability(slot);
        const std::uint32_t bit = decode_bit_with(table, slot, p);
        if (exhausted_) return std::unexpected(RansOutOfData{});
        return bit;
    }

    // The same for a caller that keeps the slot's value in hand (read ahead,
    // so that the load is off the chain from one bit to the next):
    // `probability` is table.probability(slot) on entry and its adapted value
    // on return. Out-of-data does not come back with each bit: the decoder
    // becomes exhausted() for good, the bits it returns from then on mean
    // nothing and the table is left alone. The caller checks exhausted()
    // before it uses any of them. Nothing is ever read past the stream.
    [[gnu::always_inline]] std::uint32_t decode_bit_with(BitProbabilities& table, std::size_t slot,
                                                         std::uint16_t& probability) {
        const std::uint32_t p = probability;
        const std::uint32_t v = x_ & (PROBABILITY_ONE - 1);
        const std::uint32_t bit = v >= p ? 1 : 0;
        // s, x = D(x): x = f * (x >> 12) + v - start, with {f, start} = {p, 0}
        // for a 0 and {4096 - p, p} for a 1. Both outcomes share the product
        // p * (x >> 12) (for a 1: 4096 * (x >> 12) + v = x), so the bit only
        // selects between two ready values, with no branch to mispredict.
        const std::uint32_t shared = p * (x_ >> PROBABILITY_BITS);
        std::uint32_t next = shared + v;
        std::uint32_t target = PROBABILITY_ONE;
        select_if_one(v, p, next, (x_ - p) - shared, target, 15);
        x_ = next;
        // A state below 2^16 takes a word on every pass, so decoding always ends.
        // From a state of at least 2^16 one word is enough; only a corrupt
        // initial state can need more.
        if (x_ < RANS_LOWER_BOUND && !refill()) return 0;
        probability = static_cast<std::uint16_t>(BitProbabilities::adapted_towards(p, target));
        table.assign(slot, probability);
        return bit;
    }

    bool exhausted() const { return exhausted_; }
    std::uint32_t state() const { return x_; }
    std::size_t position() const { return position_; }

private:
    // When v >= p (the decoded bit is 1): a = a_one and b = b_one; otherwise
    // both stay. Conditional moves on one comparison: the bit is close to
    // random, so a branch would mispredict about every other decision, and
    // masks cost three operations per value where this costs one.
    [[gnu::always_inline]] static void select_if_one(std::uint32_t v, std::uint32_t p, std::uint32_t& a,
                                                     std::uint32_t a_one, std::uint32_t& b, std::uint32_t b_one) {
#if defined(__x86_64__) || defined(__i386__)
        __asm__("cmpl %[p], %[v]\n\tcmovael %[a_one], %[a]\n\tcmovael %[b_one], %[b]"
                : [a] "+r"(a), [b] "+r"(b)
                : [p] "r"(p), [v] "r"(v), [a_one] "r"(a_one), [b_one] "r"(b_one)
                : "cc");
#else
        const std::uint32_t one = 0u - (v >= p ? 1u : 0u);
        a ^= (a ^ a_one) & one;
        b ^= (b ^ b_one) & one;
#endif
    }

    // Takes words until the state is normalised again; false, with the
    // decoder exhausted, when a word is missing.
    [[gnu::always_inline]] bool refill() {
        do {
            if (size_ - position_ < 2) [[unlikely]] {
                exhausted_ = true;
                return false;
            }
            x_ = (x_ << 16) | static_cast<std::uint32_t>(data_[position_]) |
                 static_cast<std::uint32_t>(data_[position_ + 1]) << 8;
            position_ += 2;
        } while (x_ < RANS_LOWER_BOUND);
        return true;
    }

    RansDecoder(std::span<const std::uint8_t> stream, std::uint32_t x)
        : data_(stream.data()), size_(stream.size()), x_(x), position_(4) {}

    const std::uint8_t* data_;
    std::size_t size_;
    std::uint32_t x_;
    std::size_t position_;
    bool exhausted_ = false;
};

// Upper bound on the decisions a RansDecoder can decode from a stream of
// `stream_length` bytes before it runs dry; callers refuse, before they
// allocate anything sized from it, an amount of work that the stream cannot
// hold (the decode would end out of data anyway, so results are unchanged).
//
// Why it holds: every slot lies within 15..4081, and a decision at state x
// with q = x >> 12 lowers x by (4096 - p) * q for bit 0 and by p * (q + 1)
// for bit 1, so by at least 15 * q >= 15 * (x - 4095) / 4096. For x >= 2^16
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
