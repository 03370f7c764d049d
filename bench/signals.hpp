// The fixed signals of the benchmarks: recorded ones (an ECG, speech) tiled
// to length, and synthetic ones (three sines plus noise, a random walk,
// white noise). All are deterministic.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvanet::bench {

struct NamedSignal {
    std::string name;
    std::vector<float> samples;
};

// The record repeated to n samples, copy k scaled by 1 + 0.05 sin(2.4 k), so
// that no copy repeats another exactly.
std::vector<float> tile_with_gains(const std::vector<float>& record, std::size_t n);

// The ECG of `data_dir`/ecg_360hz.u16 in millivolts, or nothing when absent.
std::vector<float> load_ecg(const std::filesystem::path& data_dir);

// 16-bit mono PCM of every *.wav under `dir` (sorted by name), scaled to
// [-1, 1) and concatenated; nothing when the folder holds none.
std::vector<float> load_speech(const std::filesystem::path& dir);

std::vector<float> three_sines_and_noise(std::size_t n);
std::vector<float> random_walk(std::size_t n);
std::vector<float> white_noise(std::size_t n);

// Every signal that can be had here at n samples, in a fixed order: ecg,
// speech, sines, walk, noise.
std::vector<NamedSignal> benchmark_signals(std::size_t n, const std::filesystem::path& data_dir,
                                           const std::filesystem::path& speech_dir);

}  // namespace quorvanet::bench
