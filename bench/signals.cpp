/*
 * Builds the benchmark signals: it loads recorded data from disk (a raw 16-bit little-endian ECG
 * file, and 16-bit mono PCM WAV files parsed chunk by chunk), stretches each recording to the
 * requested length with per-copy gains, and generates three synthetic signals. benchmark_signals
 * is the entry point that calls the others. A missing or unreadable file yields an empty vector,
 * and benchmark_signals then leaves that signal out instead of failing. Each synthetic generator
 * seeds its own mt19937_64 with a distinct constant, so repeated runs with the same n produce the
 * same samples.
 */
#include "signals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>

namespace quorvanet::bench {
namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector, which every
// caller treats as "absent".
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Assembles four bytes, least significant first; for example the bytes 10 00 00 00 give 16.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Appends the samples of one 16-bit mono PCM WAV file; other formats add nothing.
void append_wav(const std::vector<std::uint8_t>& file, std::vector<float>& out) {
    // Only the first four characters of each literal are compared, so the terminating NUL plays no
    // part; files too short for the 12-byte RIFF/WAVE header add nothing.
    if (file.size() < 12 || !std::equal(file.begin(), file.begin() + 4, "RIFF") ||
        !std::equal(file.begin() + 8, file.begin() + 12, "WAVE")) {
        return;
    }
    bool pcm16_mono = false;
    // Each chunk is an 8-byte header (a four-character id, then a 32-bit little-endian body size)
    // followed by its body; the walk stops once fewer than 8 bytes remain for a header.
    for (std::size_t at = 12; at + 8 <= file.size();) {
        const std::uint32_t size = le32(&file[at + 4]);
        const std::size_t body = at + 8;
        // The end is clamped to the file length, so a truncated data chunk still yields the
        // samples that are present.
        const std::size_t end = std::min<std::size_t>(file.size(), body + size);
        // A fmt body needs at least 16 bytes so that the format tag, the channel count and the
        // bits per sample can be read at offsets 0, 2 and 14.
        if (std::equal(file.begin() + at, file.begin() + at + 4, "fmt ") && size >= 16) {
            const unsigned format = file[body] | file[body + 1] << 8;
            const unsigned channels = file[body + 2] | file[body + 3] << 8;
            const unsigned bits = file[body + 14] | file[body + 15] << 8;
            // Format tag 1 is integer PCM in WAV. A later fmt chunk overwrites the flag, and a
            // data chunk that comes before any fmt chunk is skipped because the flag is still
            // false.
            pcm16_mono = format == 1 && channels == 1 && bits == 16;
        } else if (std::equal(file.begin() + at, file.begin() + at + 4, "data") && pcm16_mono) {
            // The i + 1 < end condition drops an odd trailing byte instead of reading past the
            // chunk.
            for (std::size_t i = body; i + 1 < end; i += 2) {
                const auto v = static_cast<std::int16_t>(file[i] | file[i + 1] << 8);
                // Dividing by 32768 maps -32768..32767 onto [-1, 1); for example 16384 becomes
                // 0.5.
                out.push_back(static_cast<float>(v) / 32768.0f);
            }
        }
        // Chunk bodies are padded to an even length, so a 7-byte body advances the walk by 8 + 7 +
        // 1 = 16 bytes.
        at = body + size + (size & 1);
    }
}

}  // namespace

// Copies the record whole until the next copy would pass n; the last copy is cut short. Copy 0 has
// gain 1.0, and copy 1 about 1 + 0.05 × 0.675 ≈ 1.034. An empty record or n = 0 gives an empty
// result.
std::vector<float> tile_with_gains(const std::vector<float>& record, std::size_t n) {
    std::vector<float> out;
    if (record.empty()) return out;
    out.reserve(n);
    for (std::size_t k = 0; out.size() < n; ++k) {
        const double gain = 1.0 + 0.05 * std::sin(2.4 * static_cast<double>(k));
        for (std::size_t i = 0; i < record.size() && out.size() < n; ++i) {
            out.push_back(static_cast<float>(gain * record[i]));
        }
    }
    return out;
}

std::vector<float> load_ecg(const std::filesystem::path& data_dir) {
    const std::vector<std::uint8_t> raw = read_file(data_dir / "ecg_360hz.u16");
    std::vector<float> mv(raw.size() / 2);
    for (std::size_t i = 0; i < mv.size(); ++i) {
        // Each sample is two little-endian bytes, and an odd trailing byte is ignored through
        // raw.size() / 2. For example, a raw value of 1224 becomes (1224 − 1024) / 200 = 1.0.
        const int v = raw[2 * i] | raw[2 * i + 1] << 8;
        mv[i] = static_cast<float>((v - 1024) / 200.0);
    }
    return mv;
}

std::vector<float> load_speech(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With the error_code overload, a missing or unreadable directory gives no entries instead of
    // throwing, so no speech signal is produced.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() == ".wav") files.push_back(entry.path());
    }
    // Sorting makes the concatenation order independent of the order in which the directory lists
    // its files.
    std::sort(files.begin(), files.end());
    std::vector<float> out;
    for (const auto& f : files) append_wav(read_file(f), out);
    return out;
}

std::vector<float> three_sines_and_noise(std::size_t n) {
    std::mt19937_64 rng(1);
    std::normal_distribution<double> noise(0.0, 0.05);
    constexpr double TAU = 2.0 * std::numbers::pi;
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        // Three sines, with frequencies given in cycles per sample, plus Gaussian noise with a
        // standard deviation of 0.05.
        out[i] = static_cast<float>(std::sin(TAU * 0.00361 * t) + 0.5 * std::sin(TAU * 0.0173 * t + 1.0) +
                                    0.25 * std::sin(TAU * 0.131 * t + 2.0) + noise(rng));
    }
    return out;
}

std::vector<float> random_walk(std::size_t n) {
    std::mt19937_64 rng(2);
    std::normal_distribution<double> step(0.0, 1.0);
    std::vector<float> out(n);
    double x = 0.0;
    // Each output is the running sum of unit-normal steps, so the walk starts one step away from
    // 0.
    for (float& v : out) v = static_cast<float>(x += step(rng));
    return out;
}

std::vector<float> white_noise(std::size_t n) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> value(0.0, 1.0);
    std::vector<float> out(n);
    for (float& v : out) v = static_cast<float>(value(rng));
    return out;
}

std::vector<NamedSignal> benchmark_signals(std::size_t n, const std::filesystem::path& data_dir,
                                           const std::filesystem::path& speech_dir) {
    std::vector<NamedSignal> out;
    // The recorded signals are added only when their loaders return data. The three synthetic ones
    // are always added, so the result never holds fewer than three signals.
    if (auto ecg = load_ecg(data_dir); !ecg.empty()) out.push_back({"ecg", tile_with_gains(ecg, n)});
    if (auto speech = load_speech(speech_dir); !speech.empty()) {
        out.push_back({"speech", tile_with_gains(speech, n)});
    }
    out.push_back({"sines", three_sines_and_noise(n)});
    out.push_back({"walk", random_walk(n)});
    out.push_back({"noise", white_noise(n)});
    return out;
}

}  // namespace quorvanet::bench
