#include "deflate.hpp"

#include "buffers.hpp"

#if QV_DEFLATE_WRITER_LIBDEFLATE
#include <libdeflate.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

namespace quorvanet {
namespace {

// Raw streams: negative window bits select no header and no trailer.
constexpr int RAW_WINDOW_BITS = -15;

const char* const CORRUPT_STREAM = "corrupt deflate stream";
const char* const COMPRESSION_ERROR = "deflate compression error";
const char* const OUT_OF_MEMORY = "out of memory";

#if QV_DEFLATE_WRITER_LIBDEFLATE
struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
#else
// zlib's default memory level: with level 6 and a 32 KiB window, the
// parameters of zlib's own deflateInit.
constexpr int ZLIB_MEM_LEVEL = 8;

struct Deflater {
    z_stream stream{};
    bool open = false;
    ~Deflater() {
        if (open) deflateEnd(&stream);
    }
};
#endif

// The kept output: reserved at its full length when the payload can fill
// it, else from the payload's size (deflated coefficients rarely shrink more
// than fourfold) and doubled when full; zero-filled only a chunk ahead of
// the inflater.
constexpr std::size_t OUTPUT_RESERVE_FACTOR = 4;
constexpr std::size_t MIN_OUTPUT_RESERVE = std::size_t{1} << 16;
constexpr std::size_t MAX_OUTPUT_RESERVE = std::size_t{1} << 28;
constexpr std::size_t OUTPUT_CHUNK = std::size_t{1} << 18;
// zlib counts in 32-bit unsigned.
constexpr std::size_t MAX_ZLIB_SPAN = std::numeric_limits<uInt>::max();

// About the most a DEFLATE stream of `size` bytes can inflate to: a code
// takes at least one bit, so a match of 258 bytes (a length code and a
// distance code) costs at least two, 1032 bytes per input byte; 258 bytes of
// slack on top. It only chooses how the kept output is reserved: output
// beyond it would still be kept, by growing.
std::uint64_t max_inflated_size(std::size_t size) {
    constexpr std::uint64_t MAX_EXPANSION = 258 * 8 / 2;
    return MAX_EXPANSION * size + 258;
}

struct Inflater {
    z_stream stream{};
    bool open = false;
    ~Inflater() {
        if (open) inflateEnd(&stream);
    }
};

}  // namespace

#if QV_DEFLATE_WRITER_LIBDEFLATE
std::expected<std::vector<std::uint8_t>, IoError> deflate_raw(std::span<const std::uint8_t> data) {
    const std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(DEFLATE_LEVEL));
    // Not one of the allocations reported as a value (codec_error.hpp).
    if (!compressor) throw std::bad_alloc();
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), data.size());
    // Left uninitialised: only the pages that the compressor writes are touched.
    const std::unique_ptr<std::uint8_t[]> staging(new std::uint8_t[bound]);
    static const std::uint8_t EMPTY_INPUT = 0;
    const std::size_t size = libdeflate_deflate_compress(compressor.get(), data.empty() ? &EMPTY_INPUT : data.data(),
                                                         data.size(), staging.get(), bound);
    // A buffer of the bound always suffices, so this is not expected to happen.
    if (size == 0) return std::unexpected(IoError{COMPRESSION_ERROR});
    return std::vector<std::uint8_t>(staging.get(), staging.get() + size);
}
#else
std::expected<std::vector<std::uint8_t>, IoError> deflate_raw(std::span<const std::uint8_t> data) {
    Deflater def;
    const int init =
        deflateInit2(&def.stream, DEFLATE_LEVEL, Z_DEFLATED, RAW_WINDOW_BITS, ZLIB_MEM_LEVEL, Z_DEFAULT_STRATEGY);
    // Not one of the allocations reported as a value (codec_error.hpp).
    if (init == Z_MEM_ERROR) throw std::bad_alloc();
    if (init != Z_OK) return std::unexpected(IoError{COMPRESSION_ERROR});
    def.open = true;
    z_stream& s = def.stream;

    // The compressor writes into the staging buffer; each time it has
    // written, the staged bytes are appended to the output.
    const std::unique_ptr<std::uint8_t[]> staging(new std::uint8_t[DEFLATE_OUTPUT_STAGING_SIZE]);
    std::vector<std::uint8_t> out;
    const auto run = [&](int flush) {
        s.next_out = staging.get();
        s.avail_out = static_cast<uInt>(DEFLATE_OUTPUT_STAGING_SIZE);
        const int rc = deflate(&s, flush);
        out.insert(out.end(), staging.get(), staging.get() + (DEFLATE_OUTPUT_STAGING_SIZE - s.avail_out));
        return rc;
    };

    // Every input byte is offered until the compressor has taken it; a
    // pass that makes no progress (Z_BUF_ERROR) took no byte.
    std::size_t fed = 0;
    while (fed < data.size() || s.avail_in != 0) {
        if (s.avail_in == 0) {
            const std::size_t chunk = std::min(data.size() - fed, MAX_ZLIB_SPAN);
            s.next_in = const_cast<Bytef*>(data.data() + fed);
            s.avail_in = static_cast<uInt>(chunk);
            fed += chunk;
        }
        const int rc = run(Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR) return std::unexpected(IoError{"failed to write whole buffer"});
        if (rc != Z_OK) return std::unexpected(IoError{CORRUPT_STREAM});
    }
    // Finishing flushes the final block; it may take several passes.
    for (;;) {
        const int rc = run(Z_FINISH);
        if (rc == Z_STREAM_END) break;
        // With fresh room each pass, anything but progress is a failure.
        if (rc != Z_OK) return std::unexpected(IoError{COMPRESSION_ERROR});
    }
    return out;
}
#endif

std::expected<DecodedPrefix, IoError> inflate_raw_prefix(std::span<const std::uint8_t> payload, std::size_t keep) {
    const IoError out_of_memory{OUT_OF_MEMORY};
    Inflater inf;
    const int init = inflateInit2(&inf.stream, RAW_WINDOW_BITS);
    if (init == Z_MEM_ERROR) return std::unexpected(out_of_memory);
    if (init != Z_OK) return std::unexpected(IoError{CORRUPT_STREAM});
    inf.open = true;
    z_stream& s = inf.stream;

    // out[0, produced) is inflated data while produced <= keep, the rest of
    // out is room. Beyond keep, output goes to the scratch buffer and is
    // only counted.
    std::vector<std::uint8_t> out;
    std::uint64_t produced = 0;
    std::unique_ptr<std::uint8_t[]> scratch;
    // One allocation that never moves when the stream can fill the kept
    // bytes. Should it fail, a smaller start that grows is tried: a stream
    // shorter than its header claims never needs the full length.
    const std::size_t guess = std::min(
        keep, std::clamp(payload.size() * OUTPUT_RESERVE_FACTOR, MIN_OUTPUT_RESERVE, MAX_OUTPUT_RESERVE));
    const bool fillable = keep <= max_inflated_size(payload.size());
    if (!(fillable && try_reserve_buffer(out, keep)) && !try_reserve_buffer(out, guess)) {
        return std::unexpected(out_of_memory);
    }
    std::size_t fed = 0;
    for (;;) {
        if (s.avail_in == 0 && fed < payload.size()) {
            const std::size_t chunk = std::min(payload.size() - fed, INFLATE_INPUT_CHUNK);
            s.next_in = const_cast<Bytef*>(payload.data() + fed);
            s.avail_in = static_cast<uInt>(chunk);
            fed += chunk;
        }
        std::size_t room;
        if (produced < keep) {
            if (produced == out.size()) {
                if (out.size() == out.capacity() && !try_reserve_buffer(out, std::min(keep, 2 * out.capacity()))) {
                    return std::unexpected(out_of_memory);
                }
                out.resize(std::min(out.capacity(), out.size() + OUTPUT_CHUNK));  // within capacity
            }
            room = std::min(out.size() - produced, MAX_ZLIB_SPAN);
            s.next_out = out.data() + produced;
        } else {
            if (!scratch) {
                scratch = try_allocate<std::uint8_t>(INFLATE_SCRATCH_SIZE);
                if (!scratch) return std::unexpected(out_of_memory);
            }
            room = INFLATE_SCRATCH_SIZE;
            s.next_out = scratch.get();
        }
        s.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&s, Z_NO_FLUSH);
        produced += room - s.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc == Z_MEM_ERROR) return std::unexpected(out_of_memory);
        if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(IoError{CORRUPT_STREAM});
        // The payload is used up and the inflater has nothing left to give:
        // the stream was cut short, which simply ends the output.
        if (s.avail_in == 0 && fed == payload.size() && s.avail_out != 0) break;
    }
    out.resize(std::min<std::uint64_t>(produced, keep));
    return DecodedPrefix{std::move(out), produced};
}

}  // namespace quorvanet
