// Writes the seed corpora of the fuzz targets: valid streams and containers
// of every wavelet method and every coder, in the input layout of each
// target. Deterministic: the same files on every run.
//
//   fuzz_make_corpus tests/fuzz/corpus
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "arans.hpp"
#include "cmodel.hpp"
#include "compressor.hpp"
#include "decompress_stages.hpp"
#include "decompressor.hpp"
#include "wavelet.hpp"

using namespace quorvanet;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Corpus root, set by main from its argument; every write puts its file under root/target, so main
// must set it before any generator runs.
fs::path root;

// Creates the target's directory, parents included, on each call, then writes the bytes in binary
// mode; a repeated name replaces the file, which keeps reruns identical.
void write(const std::string& target, const std::string& name, std::span<const std::uint8_t> bytes) {
    const fs::path dir = root / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian, low byte first, the order InputReader::u32 reads back; for example 0x12345678
// becomes 78 56 34 12.
void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Copies the floats' native-order bytes, the order the roundtrip target memcpys them back in.
void put_floats(Bytes& out, std::span<const float> samples) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(samples.data());
    out.insert(out.end(), p, p + samples.size_bytes());
}

// A smooth oscillation with a step and small pseudo-random noise.
std::vector<float> signal(std::size_t n) {
    std::vector<float> out(n);
    // Fixed seed, so every run writes the same samples.
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state divided by 2^24 give [0, 1); subtracting 0.5 gives [-0.5,
        // 0.5), so the added noise stays within ±0.01.
        const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        // The 0.7 step starts after the midpoint; with n = 7, n / 2 is 3, so samples 4 to 6 are
        // raised.
        out[i] = std::sin(0.11f * static_cast<float>(i)) + (i > n / 2 ? 0.7f : 0.0f) + 0.02f * noise;
    }
    return out;
}

// Indexed by the same integers that options_for casts to the enums, so the file names match the
// options used.
const char* const method_names[] = {"cdf53", "cdf97", "db4", "sym4"};
const char* const coder_names[] = {"deflate", "arans", "cmodel", "auto"};

// The scale optional is dereferenced, so callers pass only bytes from 6 to 12, the range the
// roundtrip target can produce.
CompressionOptions options_for(int method, int coder, std::uint8_t scale, int cutoff) {
    CompressionOptions o;
    o.method = static_cast<WaveletMethod>(method);
    o.coder = static_cast<EntropyCoder>(coder);
    o.scale = *scale_from_byte(scale);
    o.cutoff = static_cast<CutoffLevel>(cutoff);
    return o;
}

// compress_roundtrip input: option bytes, multiplier flag and bits, samples.
Bytes roundtrip_input(const CompressionOptions& o, std::span<const float> samples) {
    // The scale is stored as value - 6 so that the target's 6 + byte % 7 restores it; scale 11
    // gives byte 5, and 6 + 5 = 11. The multiplier bits are written even when absent, as zero,
    // because the target always reads them.
    Bytes in = {static_cast<std::uint8_t>(o.method), static_cast<std::uint8_t>(o.scale.value() - 6),
                static_cast<std::uint8_t>(o.cutoff), static_cast<std::uint8_t>(o.coder),
                static_cast<std::uint8_t>(o.quant_multiplier ? 1 : 0)};
    std::uint32_t bits = 0;
    if (o.quant_multiplier) std::memcpy(&bits, &*o.quant_multiplier, 4);
    put_u32(in, bits);
    put_floats(in, samples);
    return in;
}

// cmodel_decode input: band count, u32 band lengths, stream.
Bytes cmodel_input(std::span<const std::uint64_t> lengths, std::span<const std::uint8_t> stream) {
    // The count byte passes the target's mod 12 unchanged only for up to 11 bands; lengths are cut
    // to u32.
    Bytes in = {static_cast<std::uint8_t>(lengths.size())};
    for (std::uint64_t l : lengths) put_u32(in, static_cast<std::uint32_t>(l));
    in.insert(in.end(), stream.begin(), stream.end());
    return in;
}

void containers_and_payloads() {
    const std::size_t lengths[] = {1, 7, 64, 300};
    for (int method = 0; method < 4; ++method) {
        // Coders 0 to 2 only; Auto is recorded as Cmodel, so it would repeat those containers.
        for (int coder = 0; coder < 3; ++coder) {
            for (std::size_t n : lengths) {
                const std::vector<float> samples = signal(n);
                const CompressionOptions o = options_for(method, coder, 11, 0);
                const auto container = compress_samples(samples, o);
                if (!container) continue;
                const std::string name =
                    std::string(method_names[method]) + "-" + coder_names[coder] + "-" + std::to_string(n);
                write("decompress_container", name, *container);
                // The payload follows the 52-byte header.
                const std::span<const std::uint8_t> payload = std::span(*container).subspan(52);
                if (coder == 1) write("arans_decode", name, payload);
                if (coder == 2) {
                    const WaveletTransform t = make_wavelet_transform(o.method);
                    // Byte 12 goes where plain_decompress passes the header's level count, so the
                    // seed carries the band lengths a decoder would derive.
                    const auto bands = band_lengths(recorded_band_sizes(t, n, (*container)[12]));
                    write("cmodel_decode", name, cmodel_input(bands, payload));
                }
            }
        }
    }
}

void roundtrip_inputs() {
    const std::vector<float> samples = signal(200);
    for (int method = 0; method < 4; ++method) {
        for (int coder = 0; coder < 4; ++coder) {
            const std::string name = std::string(method_names[method]) + "-" + coder_names[coder];
            write("compress_roundtrip", name, roundtrip_input(options_for(method, coder, 11, 0), samples));
        }
    }
    // Lowest scale with cutoff 2, through Auto.
    CompressionOptions o = options_for(1, 3, 6, 2);
    write("compress_roundtrip", "scale6-high", roundtrip_input(o, samples));
    o = options_for(2, 1, 12, 1);
    o.quant_multiplier = 100.0f;
    write("compress_roundtrip", "multiplier100", roundtrip_input(o, samples));
    // The target sanitises these to 0, 1 and 0, but 3e38 and -3e38 span 6e38, which overflows f32,
    // so this seed exercises the refused case.
    const float odd[] = {NAN, INFINITY, -INFINITY, 2.0f, -0.0f, 1e-45f, 3e38f, -3e38f};
    write("compress_roundtrip", "non-finite", roundtrip_input(options_for(0, 2, 9, 0), odd));
    // A single sample, the NaN, which sanitises to 0.
    write("compress_roundtrip", "single", roundtrip_input(options_for(3, 0, 7, 0), std::span(odd).first(1)));
    // A range that reaches the end of f32: decoding may round past it.
    const float extreme[] = {1.17e-38f, 3.76e-37f, 0.0f, -1.5e23f, -3.3946e38f};
    // The span of about 3.39e38 stays finite, so compression accepts it, but the values exceed
    // 1e30, so the target does not require finite output.
    write("compress_roundtrip", "extreme-range", roundtrip_input(options_for(3, 0, 7, 0), extreme));
}

void arans_streams() {
    // Includes the empty input, so the encoding of zero bytes is seeded too.
    const Bytes inputs[] = {{}, {'a', 'b', 'c'}, Bytes(6, 0), {0, 1, 2, 3, 4, 5, 6}};
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        write("arans_decode", "small-" + std::to_string(i), arans_encode(inputs[i]));
    }
    // 16384 bytes and more take the whole previous byte as the context.
    Bytes wide(16385);
    // (i * i) >> 7 cut to a byte spreads values across the byte range, so contexts vary.
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::uint8_t>((i * i) >> 7);
    write("arans_decode", "wide-context", arans_encode(wide));
    // Plane-decoder layout: plane length, context bits, one coded plane.
    for (std::uint32_t k : {0u, 3u, 8u}) {
        const Bytes plane(std::begin(wide), std::begin(wide) + 100);
        Bytes in;
        put_u32(in, static_cast<std::uint32_t>(plane.size()));
        in.push_back(static_cast<std::uint8_t>(k));
        const Bytes coded = encode_byte_plane(plane, k);
        in.insert(in.end(), coded.begin(), coded.end());
        write("arans_decode", "plane-k" + std::to_string(k), in);
    }
}

void cmodel_streams() {
    // Cover no bands, empty bands, the smallest int16 value and a long run of zeros.
    const std::vector<std::vector<std::int16_t>> cases[] = {
        {},
        {{}, {}},
        {{0}, {3, -1, 0}},
        {{-32768}},
        {{4, 0, 0, -7, 12000}, {1, 1, 0, 0, 0, 0, -1}, std::vector<std::int16_t>(500, 0)},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::vector<std::span<const std::int16_t>> views(cases[i].begin(), cases[i].end());
        std::vector<std::uint64_t> lengths;
        for (const auto& band : cases[i]) lengths.push_back(band.size());
        write("cmodel_decode", "bands-" + std::to_string(i), cmodel_input(lengths, cmodel_encode(views)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Exits with 2 before writing anything when the directory argument is missing.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    containers_and_payloads();
    roundtrip_inputs();
    arans_streams();
    cmodel_streams();
    return 0;
}
