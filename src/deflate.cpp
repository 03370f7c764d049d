#include "deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <limits>
#include <new>
#include <stdexcept>

namespace quorvanet {
namespace {

// Raw streams: negative window bits select no header and no trailer.
constexpr int RAW_WINDOW_BITS = -15;
constexpr int MEMORY_LEVEL = 8;
// zlib counts in 32-bit unsigned; longer inputs are offered piecewise.
constexpr std::size_t MAX_ZLIB_CHUNK = std::numeric_limits<uInt>::max();

const char* const CORRUPT_STREAM = "corrupt deflate stream";

}  // namespace

struct DeflateWriter::State {
    z_stream stream{};
    std::array<std::uint8_t, DEFLATE_STAGING_SIZE> staging{};
    std::vector<std::uint8_t> out;

    // Runs deflate once into the staging buffer and moves what it produced
    // into `out`; returns zlib's code.
    int step(int flush) {
        stream.next_out = staging.data();
        stream.avail_out = static_cast<uInt>(staging.size());
        const int rc = deflate(&stream, flush);
        const std::size_t produced = staging.size() - stream.avail_out;
        out.insert(out.end(), staging.begin(), staging.begin() + static_cast<std::ptrdiff_t>(produced));
        return rc;
    }
};

DeflateWriter::DeflateWriter() : state_(std::make_unique<State>()) {
    // Level, method and window bits are fixed and valid, so the only failure
    // left is memory.
    if (deflateInit2(&state_->stream, DEFLATE_LEVEL, Z_DEFLATED, RAW_WINDOW_BITS, MEMORY_LEVEL,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
}

DeflateWriter::~DeflateWriter() { deflateEnd(&state_->stream); }

std::expected<std::size_t, IoError> DeflateWriter::write(std::span<const std::uint8_t> data) {
    z_stream& s = state_->stream;
    const std::size_t offered = std::min(data.size(), MAX_ZLIB_CHUNK);
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(offered);
    while (s.avail_in > 0) {
        const uInt before_in = s.avail_in;
        const int rc = state_->step(Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR && s.avail_in == before_in) break;  // no progress possible
        if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(IoError{CORRUPT_STREAM});
    }
    const std::size_t taken = offered - s.avail_in;
    s.next_in = nullptr;
    s.avail_in = 0;
    return taken;
}

std::expected<std::vector<std::uint8_t>, IoError> DeflateWriter::finish() {
    for (;;) {
        const uLong before_out = state_->stream.total_out;
        const int rc = state_->step(Z_FINISH);
        if (rc == Z_STREAM_END) break;
        const bool stalled = state_->stream.total_out == before_out;
        if ((rc != Z_OK && rc != Z_BUF_ERROR) || stalled) {
            return std::unexpected(IoError{"deflate compression error"});
        }
    }
    return std::move(state_->out);
}

std::expected<std::vector<std::uint8_t>, IoError> deflate_raw(std::span<const std::uint8_t> data) {
    DeflateWriter writer;
    while (!data.empty()) {
        auto taken = writer.write(data);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (*taken == 0) return std::unexpected(IoError{"failed to write whole buffer"});
        data = data.subspan(*taken);
    }
    return writer.finish();
}

namespace {

struct Inflater {
    z_stream stream{};
    bool open = false;
    ~Inflater() {
        if (open) inflateEnd(&stream);
    }
};

}  // namespace

std::expected<std::vector<std::uint8_t>, IoError> inflate_raw(std::span<const std::uint8_t> payload) {
    const IoError out_of_memory{"out of memory"};
    Inflater inf;
    const int init = inflateInit2(&inf.stream, RAW_WINDOW_BITS);
    if (init == Z_MEM_ERROR) return std::unexpected(out_of_memory);
    if (init != Z_OK) return std::unexpected(IoError{CORRUPT_STREAM});
    inf.open = true;
    z_stream& s = inf.stream;

    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, DEFLATE_STAGING_SIZE> staging;
    std::size_t fed = 0;
    for (;;) {
        // Input is offered at most 32768 bytes at a time.
        if (s.avail_in == 0 && fed < payload.size()) {
            const std::size_t chunk = std::min(payload.size() - fed, DEFLATE_STAGING_SIZE);
            s.next_in = const_cast<Bytef*>(payload.data() + fed);
            s.avail_in = static_cast<uInt>(chunk);
            fed += chunk;
        }
        s.next_out = staging.data();
        s.avail_out = static_cast<uInt>(staging.size());
        const int rc = inflate(&s, Z_NO_FLUSH);
        const std::size_t produced = staging.size() - s.avail_out;
        try {
            out.insert(out.end(), staging.begin(), staging.begin() + static_cast<std::ptrdiff_t>(produced));
        } catch (const std::bad_alloc&) {
            return std::unexpected(out_of_memory);
        } catch (const std::length_error&) {
            return std::unexpected(out_of_memory);
        }
        if (rc == Z_STREAM_END) break;
        if (rc == Z_MEM_ERROR) return std::unexpected(out_of_memory);
        if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(IoError{CORRUPT_STREAM});
        // The payload is used up and the inflater has nothing left to give:
        // the stream was cut short, which simply ends the output.
        if (s.avail_in == 0 && fed == payload.size() && s.avail_out != 0) break;
    }
    return out;
}

}  // namespace quorvanet
