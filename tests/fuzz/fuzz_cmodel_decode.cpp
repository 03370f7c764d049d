// cmodel_decode on arbitrary streams and band lengths.
//
// Input: one byte whose value mod 12 is the number of band lengths (so that
// counts that differ from the stream's band count occur too), that many u32
// LE band lengths, then the stream.
//
// Properties: no crash, no out-of-bounds access, no allocation beyond what
// the stream can fill; every decoded band has the length asked for; decoded
// bands encode again to a stream that decodes to the same bands.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cmodel.hpp"
#include "fuzz_input.hpp"

using namespace quorvanet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputReader in(data, size);
    std::vector<std::uint64_t> lengths(in.byte() % 12);
    for (std::uint64_t& length : lengths) length = in.u32();

    const auto bands = cmodel_decode(in.rest(), lengths);
    if (!bands) return 0;
    QV_FUZZ_CHECK(bands->size() == lengths.size());
    for (std::size_t i = 0; i < lengths.size(); ++i) QV_FUZZ_CHECK((*bands)[i].size() == lengths[i]);

    const std::vector<std::span<const std::int16_t>> views(bands->begin(), bands->end());
    const auto again = cmodel_decode(cmodel_encode(views), lengths);
    QV_FUZZ_CHECK(again && *again == *bands);
    return 0;
}
