#include "arans.hpp"

#include <algorithm>

#include "buffers.hpp"
#include "rans.hpp"

namespace quorvanet {
namespace {

// Inputs of fewer than this many bytes are stored unchanged. A coded stream is
// at least 12 bytes long, so the decoder tells the forms apart by length alone.
constexpr std::size_t STORED_FORM_LIMIT = 6;

// From this input length on, the whole previous byte is the context.
constexpr std::size_t WIDE_CONTEXT_THRESHOLD = 16384;
constexpr std::uint32_t NARROW_CONTEXT_BITS = 3;
constexpr std::uint32_t MAX_CONTEXT_BITS = 8;

// Slots per context: the nodes 1..255 of the bitwise tree (0 is never used).
constexpr std::size_t SLOTS_PER_CONTEXT = 256;

// Decoded planes are reserved for at least this many bytes.
constexpr std::size_t MIN_PLANE_RESERVE = 8;

constexpr std::size_t LEB128_MAX_BYTES = 10;

void write_leb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

std::string arans_error_text(AransError error) {
    switch (error) {
        case AransError::Truncated:
            return "Stream truncated";
        case AransError::InconsistentOrOversizedLength:
            break;
    }
    return "Inconsistent or oversized length in stream";
}

std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> split_byte_planes(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size() / 2;
    std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> planes;
    planes.first.reserve(n);
    planes.second.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        planes.first.push_back(bytes[2 * i]);
        planes.second.push_back(bytes[2 * i + 1]);
    }
    return planes;
}

// Context bits above 8 are coded as 8: the context is never more than the
// whole previous byte.
std::vector<std::uint8_t> encode_byte_plane(std::span<const std::uint8_t> plane, std::uint32_t context_bits) {
    if (plane.empty()) return {};
    const std::uint32_t k = std::min(context_bits, MAX_CONTEXT_BITS);
    const std::uint32_t context_shift = MAX_CONTEXT_BITS - k;

    BitProbabilities table(SLOTS_PER_CONTEXT << k);
    // All records of the plane in one piece: 8 decisions per byte.
    RansEncoder encoder(plane.size() * 8);

    std::uint32_t prev = 0;
    for (const std::uint8_t b : plane) {
        const std::size_t base = static_cast<std::size_t>(prev >> context_shift) * SLOTS_PER_CONTEXT;
        std::uint32_t h = 1;
        for (int i = 7; i >= 0; --i) {
            const std::uint32_t bit = (static_cast<std::uint32_t>(b) >> i) & 1u;
            encoder.encode_bit(table, base + h, bit);
            h = 2 * h + bit;
        }
        prev = b;
    }
    return std::move(encoder).finish(plane.size());
}

std::expected<std::vector<std::uint8_t>, AransError> decode_byte_plane(std::span<const std::uint8_t> coded,
                                                                       std::uint64_t plane_length,
                                                                       std::uint32_t context_bits) {
    return decode_byte_plane_prefix(coded, plane_length, context_bits, plane_length);
}

std::expected<std::vector<std::uint8_t>, AransError> decode_byte_plane_prefix(std::span<const std::uint8_t> coded,
                                                                              std::uint64_t plane_length,
                                                                              std::uint32_t context_bits,
                                                                              std::uint64_t keep) {
    if (plane_length == 0) return std::vector<std::uint8_t>{};
    if (coded.size() < 4) return std::unexpected(AransError::Truncated);
    // No stream written by the encoder has more; a larger value would index
    // past the table.
    if (context_bits > MAX_CONTEXT_BITS) {
        return std::unexpected(AransError::InconsistentOrOversizedLength);
    }
    // Every byte costs 8 decisions. A plane longer than the coded bytes can
    // hold would run dry, so it ends here, before room is reserved for it: a
    // short stream claiming up to 2^28 bytes allocates nothing of that size.
    // A length beyond what arans_decode accepts stays a length fault, as
    // when its reservation fails.
    if (plane_length > rans_decision_bound(coded.size()) / 8) {
        return std::unexpected(plane_length > ARANS_MAX_PLANE_LENGTH ? AransError::InconsistentOrOversizedLength
                                                                     : AransError::Truncated);
    }
    const std::uint32_t context_shift = MAX_CONTEXT_BITS - context_bits;

    BitProbabilities table(SLOTS_PER_CONTEXT << context_bits);
    // A reservation that cannot be made is a length fault of the stream.
    const std::uint64_t kept = std::min(plane_length, keep);
    std::vector<std::uint8_t> out;
    if (!try_reserve(out, std::max<std::uint64_t>(kept, MIN_PLANE_RESERVE))) {
        return std::unexpected(AransError::InconsistentOrOversizedLength);
    }

    auto opened = RansDecoder::open(coded);
    if (!opened) return std::unexpected(AransError::Truncated);
    RansDecoder decoder = *opened;

    std::uint32_t prev = 0;
    for (std::uint64_t j = 0; j < plane_length; ++j) {
        const std::size_t base = static_cast<std::size_t>(prev >> context_shift) * SLOTS_PER_CONTEXT;
        std::uint32_t h = 1;
        for (int i = 0; i < 8; ++i) {
            const auto bit = decoder.decode_bit(table, base + h);
            if (!bit) return std::unexpected(AransError::Truncated);
            h = 2 * h + *bit;
        }
        prev = h - 256;
        // Bytes beyond the kept ones are decoded all the same (a truncated
        // stream still fails, and each byte is the next one's context), but
        // not stored.
        if (j < kept) out.push_back(static_cast<std::uint8_t>(prev));
    }
    return out;
}

std::expected<std::uint64_t, AransError> read_leb128(std::span<const std::uint8_t> data, std::uint64_t& position) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i + 1 < LEB128_MAX_BYTES; ++i) {
        if (position >= data.size()) return std::unexpected(AransError::Truncated);
        const std::uint8_t b = data[position++];
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (b < 0x80) return value;
    }
    // The tenth byte carries bit 63 alone; its bits 1 to 6 are ignored, and
    // it may not announce an eleventh byte.
    if (position >= data.size()) return std::unexpected(AransError::Truncated);
    const std::uint8_t b = data[position++];
    if (b >= 0x80) return std::unexpected(AransError::InconsistentOrOversizedLength);
    return value | static_cast<std::uint64_t>(b & 1) << 63;
}

std::vector<std::uint8_t> arans_encode(std::span<const std::uint8_t> input) {
    const std::size_t n_total = input.size();
    if (n_total < STORED_FORM_LIMIT) return {input.begin(), input.end()};

    const std::size_t odd = n_total & 1;
    const auto [plane0, plane1] = split_byte_planes(input.first(n_total - odd));
    const std::uint32_t k = n_total < WIDE_CONTEXT_THRESHOLD ? NARROW_CONTEXT_BITS : MAX_CONTEXT_BITS;
    const std::vector<std::uint8_t> coded0 = encode_byte_plane(plane0, k);
    const std::vector<std::uint8_t> coded1 = encode_byte_plane(plane1, k);

    std::vector<std::uint8_t> out;
    out.reserve(coded0.size() + coded1.size() + 16);
    out.push_back(static_cast<std::uint8_t>(odd));
    out.push_back(static_cast<std::uint8_t>(k));
    write_leb128(out, plane0.size());
    write_leb128(out, coded0.size());
    out.insert(out.end(), coded0.begin(), coded0.end());
    out.insert(out.end(), coded1.begin(), coded1.end());
    if (odd) out.push_back(input.back());
    return out;
}

std::expected<std::vector<std::uint8_t>, AransError> arans_decode(std::span<const std::uint8_t> stream) {
    auto decoded = arans_decode_prefix(stream, UINT64_MAX);
    if (!decoded) return std::unexpected(decoded.error());
    return std::move(decoded->bytes);
}

std::expected<DecodedPrefix, AransError> arans_decode_prefix(std::span<const std::uint8_t> stream, std::uint64_t keep) {
    const std::uint64_t length = stream.size();
    if (length < STORED_FORM_LIMIT) {
        const auto stored = stream.first(static_cast<std::size_t>(std::min(length, keep)));
        return DecodedPrefix{std::vector<std::uint8_t>(stored.begin(), stored.end()), length};
    }

    const std::uint32_t k = stream[1];
    if (k > MAX_CONTEXT_BITS) return std::unexpected(AransError::InconsistentOrOversizedLength);

    std::uint64_t position = 2;
    const auto n = read_leb128(stream, position);
    if (!n) return std::unexpected(n.error());
    if (*n > ARANS_MAX_PLANE_LENGTH) return std::unexpected(AransError::InconsistentOrOversizedLength);

    const auto len0 = read_leb128(stream, position);
    if (!len0) return std::unexpected(len0.error());
    if (*len0 > UINT64_MAX - position) return std::unexpected(AransError::InconsistentOrOversizedLength);
    const std::uint64_t end0 = position + *len0;

    const std::uint64_t odd = stream[0] & 1u;
    // position <= end0 <= length - odd once this holds.
    if (end0 > length - odd) return std::unexpected(AransError::Truncated);

    // Output byte 2i is byte i of plane 0 and 2i + 1 byte i of plane 1, so
    // the first `keep` output bytes take the first ceil(keep / 2) of each
    // plane; the odd byte comes last and is kept only when all of both
    // planes are.
    const std::uint64_t plane_keep = keep / 2 + keep % 2;
    const auto plane0 = decode_byte_plane_prefix(stream.subspan(position, end0 - position), *n, k, plane_keep);
    if (!plane0) return std::unexpected(plane0.error());
    const auto plane1 = decode_byte_plane_prefix(stream.subspan(end0, length - odd - end0), *n, k, plane_keep);
    if (!plane1) return std::unexpected(plane1.error());

    const std::uint64_t produced = 2 * *n + odd;
    const std::uint64_t kept = std::min(produced, keep);
    std::vector<std::uint8_t> out;
    if (!try_reserve(out, kept)) {
        return std::unexpected(AransError::InconsistentOrOversizedLength);
    }
    // Exactly `kept` bytes, within the reservation: whole pairs, then either
    // half a pair (an odd `keep` inside the planes) or the odd byte.
    const std::uint64_t pairs = kept / 2;
    for (std::uint64_t i = 0; i < pairs; ++i) {
        out.push_back((*plane0)[i]);
        out.push_back((*plane1)[i]);
    }
    if (out.size() < kept) out.push_back(pairs < *n ? (*plane0)[pairs] : stream[length - 1]);
    return DecodedPrefix{std::move(out), produced};
}

}  // namespace quorvanet
