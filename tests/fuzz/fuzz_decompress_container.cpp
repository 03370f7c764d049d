// decompress_container on arbitrary bytes.
//
// Properties: no crash, no out-of-bounds access, no hang, no allocation out
// of proportion to the input (the fuzzer's malloc limit); a decoded container
// yields exactly the sample count its header records.
#include <cstddef>
#include <cstdint>
#include <span>

#include "decompressor.hpp"
#include "fuzz_input.hpp"

using namespace quorvanet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto samples = decompress_container(std::span<const std::uint8_t>(data, size));
    if (!samples) return 0;
    fuzz::InputReader in(data + 16, size - 16);  // a decoded input holds the 52 header bytes
    QV_FUZZ_CHECK(samples->size() == in.u32());
    return 0;
}
