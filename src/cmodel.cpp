#include "cmodel.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>

#include "buffers.hpp"
#include "rans.hpp"

namespace quorvanet {
namespace {

// Slots of one band, relative to its first slot.
constexpr std::size_t ZERO_AFTER_ZERO = 0;  // first coefficient, or after a zero
constexpr std::size_t ZERO_AFTER_NONZERO = 1;
static_assert(ZERO_AFTER_NONZERO == ZERO_AFTER_ZERO + 1, "the context selects between adjacent slots");
constexpr std::size_t SIGN = 2;
constexpr std::size_t TREE = 3;  // node h of the magnitude tree is TREE + h, h >= 1

constexpr std::uint32_t MAX_WIDTH = 16;
// The stream's band count is one byte.
constexpr std::size_t MAX_BAND_COUNT = 255;

std::uint64_t slots_for_width(std::uint32_t width) { return (std::uint64_t{1} << width) + TREE; }

// Exact number of decisions that coding the bands takes: one per zero,
// 2 + w per non-zero coefficient.
std::size_t decision_count(std::span<const std::span<const std::int16_t>> bands,
                           std::span<const std::uint32_t> widths) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < bands.size(); ++i) {
        std::size_t nonzero = 0;
        for (std::int16_t v : bands[i]) nonzero += v != 0 ? 1 : 0;
        total += bands[i].size() + nonzero * (1 + widths[i]);
    }
    return total;
}

}  // namespace

std::string cmodel_error_text(CmodelError error) {
    switch (error) {
        case CmodelError::Truncated:
            return "Stream truncated";
        case CmodelError::InconsistentLength:
            return "Inconsistent length in coefficient stream";
    }
    return "Stream truncated";
}

std::vector<std::uint32_t> band_magnitude_widths(std::span<const std::span<const std::int16_t>> bands) {
    std::vector<std::uint32_t> widths;
    widths.reserve(bands.size());
    for (std::span<const std::int16_t> band : bands) {
        // Largest magnitude from the extremes, so that |-32768| = 32768 needs
        // no special case and the scan vectorises.
        std::int32_t lowest = 0;
        std::int32_t highest = 0;
        for (std::int16_t v : band) {
            lowest = std::min<std::int32_t>(lowest, v);
            highest = std::max<std::int32_t>(highest, v);
        }
        const auto magnitude = static_cast<std::uint32_t>(std::max(highest, -lowest));
        widths.push_back(std::max<std::uint32_t>(std::bit_width(magnitude), 1));
    }
    return widths;
}

BandModelLayout band_model_layout(std::span<const std::uint32_t> widths) {
    BandModelLayout layout;
    layout.first_slots.reserve(widths.size());
    layout.widths.assign(widths.begin(), widths.end());
    for (std::uint32_t w : widths) {
        layout.first_slots.push_back(layout.total_slots);
        layout.total_slots += slots_for_width(w);
    }
    return layout;
}

std::vector<std::uint8_t> cmodel_encode(std::span<const std::span<const std::int16_t>> bands) {
    const std::vector<std::uint32_t> widths = band_magnitude_widths(bands);
    const BandModelLayout layout = band_model_layout(widths);
    BitProbabilities table(std::max<std::uint64_t>(layout.total_slots, 1));
    RansEncoder encoder(decision_count(bands, widths));

    for (std::size_t i = 0; i < bands.size(); ++i) {
        const std::size_t f = layout.first_slots[i];
        const std::uint32_t w = widths[i];
        // The zero flags and the sign are kept in registers through the band:
        // runs of zeros code one decision after another at the same slot.
        std::uint16_t zero_after_zero = table.probability(f + ZERO_AFTER_ZERO);
        std::uint16_t zero_after_nonzero = table.probability(f + ZERO_AFTER_NONZERO);
        std::uint16_t sign = table.probability(f + SIGN);
        std::uint32_t after_nonzero = 0;
        for (std::int16_t v : bands[i]) {
            // The context selects the slot without a branch of its own.
            const std::uint32_t context = after_nonzero;
            std::uint16_t p = context != 0 ? zero_after_nonzero : zero_after_zero;
            after_nonzero = v != 0 ? 1 : 0;
            encoder.encode_bit_with(table, f + ZERO_AFTER_ZERO + context, after_nonzero, p);
            zero_after_zero = context != 0 ? zero_after_zero : p;
            zero_after_nonzero = context != 0 ? p : zero_after_nonzero;
            if (after_nonzero == 0) continue;
            encoder.encode_bit_with(table, f + SIGN, v < 0 ? 1 : 0, sign);
            // -32768 has magnitude 32768, so m = 32767.
            const std::uint32_t m = static_cast<std::uint32_t>(v < 0 ? -std::int32_t{v} : v) - 1;
            std::size_t h = 1;
            for (std::uint32_t k = w; k-- > 0;) {
                const std::uint32_t b = (m >> k) & 1;
                encoder.encode_bit(table, f + TREE + h, b);
                h = 2 * h + b;
            }
        }
    }

    const std::size_t decisions = encoder.decision_count();
    const std::vector<std::uint8_t> rans = std::move(encoder).finish(decisions);

    std::vector<std::uint8_t> out(1 + bands.size() + rans.size());
    out[0] = static_cast<std::uint8_t>(bands.size());
    for (std::size_t i = 0; i < widths.size(); ++i) out[1 + i] = static_cast<std::uint8_t>(widths[i]);
    std::copy(rans.begin(), rans.end(), out.begin() + 1 + static_cast<std::ptrdiff_t>(bands.size()));
    return out;
}

// One function, in four steps: the stream's head (checks 1 to 4), the rANS
// stream opened (check 5) and bounded against the band lengths, the table,
// then the bands. It is kept whole on purpose: the register allocation of
// its band loop is fragile. Against the whole function, on the four
// cmodel_decode benchmarks (fastest of 40 runs, the builds alternated): the
// band loop as a function of its own 1 to 14 % slower inlined and 11 to 15 %
// out of line (the decoder's state then lives in memory); the head checks as
// a helper returning the widths in a std::expected 0 to 4 %; the bound and
// the table size as helpers -3 to +1 %, no cost these benchmarks tell from
// noise; all three splits together, which would bring it under 60 lines, 2
// to 5 %.
std::expected<std::vector<std::vector<std::int16_t>>, CmodelError> cmodel_decode(
    std::span<const std::uint8_t> stream, std::span<const std::uint64_t> band_lengths) {
    // The head, checks 1 to 4: the band count byte, then the width bytes.
    if (stream.empty()) return std::unexpected(CmodelError::Truncated);
    const std::size_t band_count = band_lengths.size();
    if (band_count > MAX_BAND_COUNT || stream[0] != band_count) {
        return std::unexpected(CmodelError::InconsistentLength);
    }
    if (stream.size() <= band_count) return std::unexpected(CmodelError::Truncated);
    const std::span<const std::uint8_t> width_bytes = stream.subspan(1, band_count);
    if (std::ranges::any_of(width_bytes, [](std::uint8_t w) { return w > MAX_WIDTH; })) {
        return std::unexpected(CmodelError::InconsistentLength);
    }
    const std::vector<std::uint32_t> widths(width_bytes.begin(), width_bytes.end());
    const BandModelLayout layout = band_model_layout(widths);

    // The rANS stream: check 5, then the bound on the band lengths.
    const std::span<const std::uint8_t> rans = stream.subspan(1 + band_count);
    auto opened = RansDecoder::open(rans);
    if (!opened) return std::unexpected(CmodelError::Truncated);
    RansDecoder decoder = *opened;

    // Every coefficient costs at least one decision. Lengths that the stream
    // cannot possibly fill would end in Truncated anyway; saying so now avoids
    // allocating bands that a short stream claims to be huge (a container's
    // header may claim 2^31 - 1 samples over a few bytes of payload).
    const std::uint64_t max_decisions = rans_decision_bound(rans.size());
    std::uint64_t claimed = 0;
    for (std::uint64_t length : band_lengths) {
        if (length > max_decisions - claimed) return std::unexpected(CmodelError::Truncated);
        claimed += length;
    }

    // The table. The tree walk reads both children of every node it visits,
    // those of the last level (and the root of a tree of width 0) included:
    // they lie below tree + 2^(w + 1), past the band's own slots. The table
    // reaches that far for every band; the extra slots are read and never
    // used.
    std::uint64_t read_slots = layout.total_slots;
    for (std::size_t i = 0; i < band_count; ++i) {
        read_slots = std::max(read_slots, layout.first_slots[i] + TREE + (std::uint64_t{2} << widths[i]));
    }
    BitProbabilities table(read_slots);
    const std::uint16_t* const slots = table.slots().data();
    std::vector<std::vector<std::int16_t>> result;
    result.reserve(band_count);

    // The bands, one after the other; check 6 (the stream ran dry) inside.
    for (std::size_t i = 0; i < band_count; ++i) {
        const std::size_t f = layout.first_slots[i];
        const std::uint32_t w = widths[i];
        const std::size_t leaf_base = std::size_t{1} << w;
        std::vector<std::int16_t> band = make_buffer<std::int16_t>(band_lengths[i]);
        // As in the encoder, the zero flags and the sign stay in registers.
        std::uint16_t zero_after_zero = slots[f + ZERO_AFTER_ZERO];
        std::uint16_t zero_after_nonzero = slots[f + ZERO_AFTER_NONZERO];
        std::uint16_t sign = slots[f + SIGN];
        const std::size_t tree = f + TREE;
        const std::uint16_t* const nodes = slots + tree;
        std::uint32_t after_nonzero = 0;
        for (std::int16_t& value : band) {
            // An exhausted decoder returns 0 bits, so every coefficient ends
            // on one of the two checks below.
            const std::uint32_t context = after_nonzero;
            std::uint16_t p = context != 0 ? zero_after_nonzero : zero_after_zero;
            after_nonzero = decoder.decode_bit_with(table, f + ZERO_AFTER_ZERO + context, p);
            zero_after_zero = context != 0 ? zero_after_zero : p;
            zero_after_nonzero = context != 0 ? p : zero_after_nonzero;
            if (after_nonzero == 0) {
                if (decoder.exhausted()) return std::unexpected(CmodelError::Truncated);
                continue;
            }
            const std::uint32_t negative = decoder.decode_bit_with(table, f + SIGN, sign);
            // The tree walk: the slot of each bit depends on the bit before,
            // so both children of a node are read while the node's own bit
            // is decoded (the table is sized for the children of the last
            // level). After w steps h reaches the leaves, 2^w <= h < 2^(w+1).
            std::size_t h = 1;
            p = nodes[1];
            while (h < leaf_base) {
                const std::uint16_t left = nodes[2 * h];
                const std::uint16_t right = nodes[2 * h + 1];
                const std::uint32_t b = decoder.decode_bit_with(table, tree + h, p);
                h = 2 * h + b;
                p = static_cast<std::uint16_t>(left ^ ((left ^ right) & (0u - b)));
            }
            if (decoder.exhausted()) return std::unexpected(CmodelError::Truncated);
            // After w steps h = 2^w + m.
            const auto m = static_cast<std::uint32_t>(h - leaf_base);
            // Only the low 16 bits are kept: m + 1, or its negation ~m.
            value = static_cast<std::int16_t>(static_cast<std::uint16_t>(negative != 0 ? ~m : m + 1));
        }
        result.push_back(std::move(band));
    }
    return result;
}

}  // namespace quorvanet
