// arans_decode on arbitrary streams, and decode_byte_plane on arbitrary coded
// bytes with an arbitrary plane length and context-bits value.
//
// Input for the plane decoder: u32 LE plane length, one byte whose value
// mod 10 is the context bits (9 is refused by the decoder), then the coded
// bytes. The whole input is also decoded as one arans stream.
//
// Properties: no crash, no out-of-bounds access, no allocation beyond what
// the stream can fill; a decoded plane has exactly the length asked for; a
// decoded stream encodes again to a stream that decodes to the same bytes.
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

    fuzz::InputReader in(data, size);
    const std::uint64_t plane_length = in.u32();
    const std::uint32_t context_bits = in.byte() % 10;
    const auto plane = decode_byte_plane(in.rest(), plane_length, context_bits);
    if (plane) QV_FUZZ_CHECK(plane->size() == plane_length);
    return 0;
}
