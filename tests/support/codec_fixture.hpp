// Hand-built containers for the container and decompressor tests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "compress_stages.hpp"
#include "container.hpp"
#include "deflate.hpp"
#include "types.hpp"

namespace quorvanet::testing {

struct HeaderFields {
    WaveletMethod method = WaveletMethod::Cdf97;
    std::uint8_t levels = 1;
    std::uint8_t scale = 11;
    std::uint8_t coder = 0;
    std::uint32_t n = 1;
    float min = 0.0f;
    float max = 1.0f;
    float mean = 0.0f;
    float multiplier = 2048.0f;
};

// A container of `fields` whose payload is `payload`, the length field
// recording `payload.size()` unless `payload_length` says otherwise.
inline std::vector<std::uint8_t> make_container(const HeaderFields& f, std::span<const std::uint8_t> payload,
                                                std::int64_t payload_length = -1) {
    const ContainerHeader header{
        .method_code = method_code(f.method),
        .level_count = f.levels,
        .scale = *scale_from_byte(f.scale),
        .coder = f.coder,
        .sample_count = f.n,
        .min = f.min,
        .max = f.max,
        .mean = f.mean,
        .payload_length = static_cast<std::uint32_t>(payload_length < 0 ? payload.size() : payload_length),
        .multiplier = f.multiplier,
    };
    std::vector<std::uint8_t> out;
    write_container_header(header, out);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A raw DEFLATE stream of the coefficients' little-endian bytes.
inline std::vector<std::uint8_t> deflate_coefficients(std::vector<std::int16_t> coefficients) {
    return *deflate_raw(coefficients_to_le_bytes(std::move(coefficients)));
}

}  // namespace quorvanet::testing
