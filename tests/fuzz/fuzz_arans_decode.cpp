// arans_decode on arbitrary streams, and decode_byte_plane on arbitrary coded
// bytes with an arbitrary plane length and context-bits value.
//
// Input for the plane decoder: u32 LE plane length, one byte whose value
// mod 10 is the context bits (9 is refused by the decoder), then the coded
// bytes. The whole input is also decoded as one arans stream.
//
// Properties: no crash, no out-of-bounds access, no allocation beyond what
// the stream can fill; a decoded plane has exactly the length asked for; a
// decoded stream encodes again to a stream that decodes to the same bytes;
// keeping a prefix (its length taken from the input) gives the same failure,
// or the start of the same output and its full length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "arans.hpp"
#include "fuzz_input.hpp"

using namespace quorvanet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> stream(data, size);
    const auto decoded = arans_decode(stream);
    if (decoded) {
        const auto again = arans_decode(arans_encode(*decoded));
        QV_FUZZ_CHECK(again && *again == *decoded);
    }
    const std::uint64_t keep = size >= 2 ? (data[size - 1] | data[size - 2] << 8) : 0;
    const auto prefix = arans_decode_prefix(stream, keep);
    QV_FUZZ_CHECK(prefix.has_value() == decoded.has_value());
    if (decoded) {
        QV_FUZZ_CHECK(prefix->produced == decoded->size());
        QV_FUZZ_CHECK(std::equal(prefix->bytes.begin(), prefix->bytes.end(), decoded->begin()) &&
                      prefix->bytes.size() == std::min<std::uint64_t>(keep, decoded->size()));
    } else {
        QV_FUZZ_CHECK(prefix.error() == decoded.error());
    }

    fuzz::InputReader in(data, size);
    const std::uint64_t plane_length = in.u32();
    const std::uint32_t context_bits = in.byte() % 10;
    const auto plane = decode_byte_plane(in.rest(), plane_length, context_bits);
    if (plane) QV_FUZZ_CHECK(plane->size() == plane_length);
    return 0;
}
