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

// The payload offered to the inflater INFLATE_INPUT_CHUNK bytes at a time:
// the next chunk once the inflater has taken all of the one before.
class ChunkedInput {
public:
    explicit ChunkedInput(std::span<const std::uint8_t> payload) : payload_(payload) {}

    // Points the stream's input at the next chunk when it has taken the last
    // one and the payload has more.
    void offer(z_stream& s) {
        if (s.avail_in != 0 || fed_ >= payload_.size()) return;
        const std::size_t chunk = std::min(payload_.size() - fed_, INFLATE_INPUT_CHUNK);
        s.next_in = const_cast<Bytef*>(payload_.data() + fed_);
        s.avail_in = static_cast<uInt>(chunk);
        fed_ += chunk;
    }

    // Every payload byte offered and taken.
    bool used_up(const z_stream& s) const { return s.avail_in == 0 && fed_ == payload_.size(); }

private:
    std::span<const std::uint8_t> payload_;
    std::size_t fed_ = 0;
};

// Where the inflater writes: the kept bytes while fewer than `keep` have been
// produced, then a scratch buffer whose bytes are only counted.
// out_[0, produced_) is inflated data while produced_ <= keep_; the rest of
// out_ is room.
class KeptOutput {
public:
    explicit KeptOutput(std::size_t keep) : keep_(keep) {}

    // One allocation that never moves when a payload of `payload_size` bytes
    // can fill the kept bytes. Should it fail, a smaller start that grows is
    // tried: a stream shorter than its header claims never needs the full
    // length. False when neither can be had.
    [[nodiscard]] bool reserve_for(std::size_t payload_size) {
        const std::size_t guess =
            std::min(keep_, std::clamp(payload_size * OUTPUT_RESERVE_FACTOR, MIN_OUTPUT_RESERVE, MAX_OUTPUT_RESERVE));
        const bool fillable = keep_ <= max_inflated_size(payload_size);
        return (fillable && try_reserve_buffer(out_, keep_)) || try_reserve_buffer(out_, guess);
    }

    // Points the stream's output at the next room: in the kept bytes while
    // they are not all produced, else in the scratch buffer. False when the
    // memory for it cannot be had.
    [[nodiscard]] bool offer_room(z_stream& s) {
        const bool offered = produced_ < keep_ ? offer_kept_room(s) : offer_scratch(s);
        if (offered) s.avail_out = static_cast<uInt>(room_);
        return offered;
    }

    // Counts what the inflater wrote into the room last offered.
    void count_written(const z_stream& s) { produced_ += room_ - s.avail_out; }

    // The first min(produced, keep) bytes and the count of all of them.
    DecodedPrefix finish() && {
        out_.resize(std::min<std::uint64_t>(produced_, keep_));
        return DecodedPrefix{std::move(out_), produced_};
    }

private:
    // The kept bytes after those produced. Once the zero-filled ones are
    // used up, another chunk is zero-filled, within the capacity, which
    // doubles (up to `keep`) when it is full.
    [[nodiscard]] bool offer_kept_room(z_stream& s) {
        if (produced_ == out_.size()) {
            if (out_.size() == out_.capacity() && !try_reserve_buffer(out_, std::min(keep_, 2 * out_.capacity()))) {
                return false;
            }
            out_.resize(std::min(out_.capacity(), out_.size() + OUTPUT_CHUNK));  // within capacity
        }
        room_ = std::min(out_.size() - produced_, MAX_ZLIB_SPAN);
        s.next_out = out_.data() + produced_;
        return true;
    }

    // The whole scratch buffer, allocated on first use.
    [[nodiscard]] bool offer_scratch(z_stream& s) {
        if (!scratch_) {
            scratch_ = try_allocate<std::uint8_t>(INFLATE_SCRATCH_SIZE);
            if (!scratch_) return false;
        }
        room_ = INFLATE_SCRATCH_SIZE;
        s.next_out = scratch_.get();
        return true;
    }

    std::size_t keep_;
    std::vector<std::uint8_t> out_;
    std::uint64_t produced_ = 0;
    std::unique_ptr<std::uint8_t[]> scratch_;
    std::size_t room_ = 0;  // the size of the room last offered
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

    KeptOutput out(keep);
    if (!out.reserve_for(payload.size())) return std::unexpected(out_of_memory);
    ChunkedInput in(payload);
    for (;;) {
        in.offer(s);
        if (!out.offer_room(s)) return std::unexpected(out_of_memory);
        const int rc = inflate(&s, Z_NO_FLUSH);
        out.count_written(s);
        if (rc == Z_STREAM_END) break;
        if (rc == Z_MEM_ERROR) return std::unexpected(out_of_memory);
        if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(IoError{CORRUPT_STREAM});
        // The payload is used up and the inflater has nothing left to give:
        // the stream was cut short, which simply ends the output.
        if (in.used_up(s) && s.avail_out != 0) break;
    }
    return std::move(out).finish();
}

}  // namespace quorvanet
