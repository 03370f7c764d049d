// Google Benchmark suite for the codec stages on fixed signals.
//
// Extra flags (taken before Google Benchmark's own):
//   --samples=N   length of every signal (default 1000000)
// Counters: samples/s and time/sample for every stage; for the entropy coders
// also time/decision, decisions/sample and, for cmodel, the per-sample time
// budget that its targets allow (3.5 ns per decision + 1.5 ns per sample to
// decode, 5 ns per decision + 2 ns per sample to encode).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arans.hpp"
#include "cmodel.hpp"
#include "compress_stages.hpp"
#include "compressor.hpp"
#include "decompressor.hpp"
#include "deflate.hpp"
#include "reference_pipelines.hpp"
#include "signals.hpp"
#include "wavelet.hpp"

namespace quorvanet::bench {
namespace {

// METHODS and METHOD_NAMES are parallel arrays: entry k of one names the wavelet in entry k of the
// other, and register_transform_benchmarks reads both at the same index, so a new method must go
// into both at the same position.
constexpr WaveletMethod METHODS[] = {WaveletMethod::Cdf53, WaveletMethod::Cdf97, WaveletMethod::Db4,
                                     WaveletMethod::Sym4};
constexpr const char* METHOD_NAMES[] = {"cdf53", "cdf97", "db4", "sym4"};

// One signal taken through the compression stages at default options.
struct Prepared {
    std::string name;
    std::vector<float> samples;
    std::vector<float> normalized;  // the working signal that is transformed
    // The decomposition depth chosen by run_compression_stages; the transform benchmarks reuse it,
    // so every wavelet decomposes to the same depth.
    std::uint64_t levels = 0;
    // One entry per level; the quantise benchmark counts its detail lengths as the samples it
    // handles.
    std::vector<DecompositionLevel> decomposition;
    std::vector<std::vector<std::int16_t>> bands;  // QuantizedBands order
    float multiplier = 0.0f;                       // what quantised them
    // The quantised bands as flattened by flat_coefficient_bytes. The coder benchmarks take half
    // its size as the coefficient count, and both arans and deflate code these same bytes, so
    // their results compare on one input.
    std::vector<std::uint8_t> flat_bytes;
    // The three streams are encoded once during setup, so the decode benchmarks have valid input
    // to read.
    std::vector<std::uint8_t> cmodel_stream;
    std::vector<std::uint8_t> arans_stream;
    std::vector<std::uint8_t> deflate_stream;
    // Fixed for each signal; it feeds the time/decision, decisions/sample and budget counters of
    // both cmodel benchmarks.
    std::uint64_t cmodel_decisions = 0;
};

// Setup errors end the process with status 2 before any benchmark runs; this is distinct from the
// status 1 that main returns for unrecognised arguments.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", what.c_str());
    std::exit(2);
}

// The length of each band, in band order; cmodel_decode receives these alongside the stream.
std::vector<std::uint64_t> lengths(const std::vector<std::vector<std::int16_t>>& bands) {
    std::vector<std::uint64_t> out;
    for (const auto& b : bands) out.push_back(b.size());
    return out;
}

// One decision per coefficient, 1 + w more per non-zero one.
std::uint64_t count_cmodel_decisions(const std::vector<std::vector<std::int16_t>>& bands) {
    // The decision count depends on one magnitude width per band, taken from the same views that
    // cmodel_encode receives.
    const auto v = testing::band_views(bands);
    const std::vector<std::uint32_t> widths = band_magnitude_widths(v);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < bands.size(); ++i) {
        // For example, in a band of width 3 the coefficients {0, 5, -2} cost 1 + 5 + 5 = 11
        // decisions.
        for (std::int16_t c : bands[i]) total += c != 0 ? 2 + widths[i] : 1;
    }
    return total;
}

// The signal is taken by value and its name and samples are moved out. Every stage runs once at
// default options, and any failure ends setup with the signal's name in the message.
Prepared prepare(NamedSignal signal) {
    Prepared p;
    p.name = std::move(signal.name);
    p.samples = std::move(signal.samples);
    const CompressionOptions options;
    // A signal whose length plan_compression rejects at default options ends setup here.
    if (!plan_compression(p.samples.size(), options)) fail(p.name + ": plan");
    testing::CompressionStages stages = testing::run_compression_stages(p.samples, options);
    p.levels = stages.levels;
    p.normalized = std::move(stages.signal);
    p.decomposition = std::move(stages.decomposition);
    p.bands = std::move(stages.bands);
    p.multiplier = stages.multiplier;
    p.flat_bytes = testing::flat_coefficient_bytes(p.bands);

    // cmodel codes per-band views of the coefficients, while arans and deflate code the flattened
    // bytes.
    p.cmodel_stream = cmodel_encode(testing::band_views(p.bands));
    p.cmodel_decisions = count_cmodel_decisions(p.bands);
    p.arans_stream = arans_encode(p.flat_bytes);
    auto deflated = deflate_raw(p.flat_bytes);
    if (!deflated) fail(p.name + ": deflate");
    p.deflate_stream = std::move(*deflated);
    return p;
}

using benchmark::Counter;

// kIsIterationInvariantRate multiplies n by the iteration count and divides by the elapsed time;
// kInvert turns that into time per sample. For example, n = 1,000,000 at 10 ms per iteration shows
// 1e8 samples/s and 10 ns per sample.
void count_samples(benchmark::State& state, double n) {
    state.counters["samples/s"] = Counter(n, Counter::kIsIterationInvariantRate);
    // Inverted rates: seconds per sample, printed as e.g. "55.8ns".
    state.counters["time/sample"] = Counter(n, Counter::kIsIterationInvariantRate | Counter::kInvert);
}

void count_decisions(benchmark::State& state, double n, double decisions) {
    count_samples(state, n);
    state.counters["time/decision"] = Counter(decisions, Counter::kIsIterationInvariantRate | Counter::kInvert);
    // decisions/sample is a plain ratio, not a rate: 2,500,000 decisions over 1,000,000 samples
    // shows 2.5.
    state.counters["decisions/sample"] = Counter(decisions / n);
}

// Every benchmark is registered with millisecond units. The bodies capture their Prepared by
// reference, so each one must outlive the run, which main ensures with a static vector.
template <class F>
void add(const std::string& name, F&& body) {
    benchmark::RegisterBenchmark(name.c_str(), std::forward<F>(body))->Unit(benchmark::kMillisecond);
}

void register_transform_benchmarks(const Prepared& p) {
    for (std::size_t k = 0; k < std::size(METHODS); ++k) {
        const WaveletTransform transform = make_wavelet_transform(METHODS[k]);
        // One decomposition is made at registration time, both to fail early and to give the
        // inverse benchmark real levels to reconstruct.
        auto levels = transform.decompose(p.normalized, p.levels);
        if (!levels) fail("decompose");
        auto forward = [&p, transform](benchmark::State& state) {
            for (auto _ : state) {
                auto out = transform.decompose(p.normalized, p.levels);
                benchmark::DoNotOptimize(out);
            }
            count_samples(state, static_cast<double>(p.normalized.size()));
        };
        add(std::string("wavelet_forward/") + METHOD_NAMES[k] + "/" + p.name, forward);

        // The inverse body owns the levels. The detail spans are built before the timed loop and
        // point into that owned copy, so only reconstruct is timed.
        auto inverse = [&p, transform, levels = std::move(*levels)](benchmark::State& state) {
            std::vector<std::span<const float>> details;
            for (const auto& level : levels) details.emplace_back(level.details);
            for (auto _ : state) {
                // Reconstruction takes every level's details plus the approximation of the deepest
                // level, which is levels.back().
                auto out = transform.reconstruct(details, levels.back().approximation);
                benchmark::DoNotOptimize(out);
            }
            count_samples(state, static_cast<double>(p.normalized.size()));
        };
        add(std::string("wavelet_inverse/") + METHOD_NAMES[k] + "/" + p.name, inverse);
    }
}

void register_quantisation_benchmarks(const Prepared& p) {
    add("quantize/" + p.name, [&p](benchmark::State& state) {
        for (auto _ : state) {
            // Uses the same multiplier that setup quantised with, so each pass repeats the setup's
            // quantisation exactly.
            auto bands = quantize_detail_bands(p.decomposition, p.multiplier);
            benchmark::DoNotOptimize(bands);
        }
        std::uint64_t count = 0;
        // The sample count here is the total number of detail coefficients, not the signal length.
        for (const auto& level : p.decomposition) count += level.details.size();
        count_samples(state, static_cast<double>(count));
    });
    add("dead_zone/" + p.name, [&p](benchmark::State& state) {
        // The dead zone is idempotent: every pass does the same work.
        auto bands = p.bands;
        std::uint64_t count = 0;
        for (auto _ : state) {
            count = 0;
            // Band 0 is skipped, and the count covers only the bands that are processed.
            for (std::size_t i = 1; i < bands.size(); ++i) {
                testing::apply_dead_zone(bands[i], 2);
                count += bands[i].size();
            }
            // ClobberMemory keeps the compiler from treating the writes to bands as dead, so the
            // passes are not optimised away.
            benchmark::ClobberMemory();
        }
        count_samples(state, static_cast<double>(count));
    });
}

void register_coder_benchmarks(const Prepared& p) {
    // Every coder reports its rates against the signal length, even though it codes coefficients.
    const double n = static_cast<double>(p.samples.size());
    const double coefficients = static_cast<double>(p.flat_bytes.size() / 2);
    add("cmodel_encode/" + p.name, [&p, n](benchmark::State& state) {
        const auto v = testing::band_views(p.bands);
        for (auto _ : state) {
            auto out = cmodel_encode(v);
            benchmark::DoNotOptimize(out);
        }
        const double d = static_cast<double>(p.cmodel_decisions);
        count_decisions(state, n, d);
        // For example, at 2.5 decisions per sample the encode budget is 5 × 2.5 + 2 = 14.5 ns per
        // sample.
        state.counters["budget_ns/sample"] = Counter(5.0 * d / n + 2.0);
    });
    add("cmodel_decode/" + p.name, [&p, n](benchmark::State& state) {
        // The band lengths are computed once, outside the timed loop.
        const auto l = lengths(p.bands);
        for (auto _ : state) {
            auto out = cmodel_decode(p.cmodel_stream, l);
            // A decode failure is reported as this benchmark's error instead of ending the
            // process, unlike the setup failures.
            if (!out) state.SkipWithError("cmodel_decode failed");
            benchmark::DoNotOptimize(out);
        }
        const double d = static_cast<double>(p.cmodel_decisions);
        count_decisions(state, n, d);
        // At 2.5 decisions per sample the decode budget is 3.5 × 2.5 + 1.5 = 10.25 ns per sample.
        state.counters["budget_ns/sample"] = Counter(3.5 * d / n + 1.5);
    });
    // Eight decisions per byte of each of the two planes.
    const double arans_decisions = 16.0 * coefficients;
    add("arans_encode/" + p.name, [&p, n, arans_decisions](benchmark::State& state) {
        for (auto _ : state) {
            auto out = arans_encode(p.flat_bytes);
            benchmark::DoNotOptimize(out);
        }
        count_decisions(state, n, arans_decisions);
    });
    add("arans_decode/" + p.name, [&p, n, arans_decisions](benchmark::State& state) {
        for (auto _ : state) {
            auto out = arans_decode(p.arans_stream);
            if (!out) state.SkipWithError("arans_decode failed");
            benchmark::DoNotOptimize(out);
        }
        count_decisions(state, n, arans_decisions);
    });
    // The deflate benchmarks report only sample rates; no decision counters are set for them.
    add("deflate_write/" + p.name, [&p, n](benchmark::State& state) {
        for (auto _ : state) {
            auto out = deflate_raw(p.flat_bytes);
            if (!out) state.SkipWithError("deflate_raw failed");
            benchmark::DoNotOptimize(out);
        }
        count_samples(state, n);
    });
    add("deflate_read/" + p.name, [&p, n](benchmark::State& state) {
        for (auto _ : state) {
            auto out = testing::inflate_raw(p.deflate_stream);
            if (!out) state.SkipWithError("inflate_raw failed");
            benchmark::DoNotOptimize(out);
        }
        count_samples(state, n);
    });
}

void register_pipeline_benchmarks(const Prepared& p, bool all_coders) {
    const double n = static_cast<double>(p.samples.size());
    struct Coder {
        EntropyCoder coder;
        const char* name;
    };
    const Coder coders[] = {{EntropyCoder::Auto, "default"},
                            {EntropyCoder::Deflate, "deflate"},
                            {EntropyCoder::Arans, "arans"}};
    for (const Coder& c : coders) {
        // When all_coders is false, only the Auto coder (named "default") is registered.
        if (!all_coders && c.coder != EntropyCoder::Auto) continue;
        CompressionOptions options;
        options.coder = c.coder;
        // Compressing once at registration checks that the options work and produces the container
        // that the decompress benchmark reads.
        auto container = compress_samples(p.samples, options);
        if (!container) fail(p.name + ": compress");
        add(std::string("compress_samples/") + c.name + "/" + p.name, [&p, n, options](benchmark::State& state) {
            for (auto _ : state) {
                auto out = compress_samples(p.samples, options);
                if (!out) state.SkipWithError("compress_samples failed");
                benchmark::DoNotOptimize(out);
            }
            count_samples(state, n);
        });
        add(std::string("decompress_container/") + c.name + "/" + p.name,
            [n, container = std::move(*container)](benchmark::State& state) {
                for (auto _ : state) {
                    auto out = decompress_container(container);
                    if (!out) state.SkipWithError("decompress_container failed");
                    benchmark::DoNotOptimize(out);
                }
                count_samples(state, n);
                // Each input sample is a 4-byte float, so 1,000,000 samples in a 500,000-byte
                // container show a ratio of 8.
                state.counters["ratio"] = Counter(4.0 * n / static_cast<double>(container.size()));
            });
    }
}

}  // namespace
}  // namespace quorvanet::bench

int main(int argc, char** argv) {
    using namespace quorvanet::bench;
    std::size_t samples = 1000000;
    std::vector<char*> rest;
    // The loop starts at 0, so argv[0] stays first in rest, as benchmark::Initialize expects. A
    // later --samples overrides an earlier one.
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--samples=")) {
            // strtoull gives 0 for text that is not a number, and the check below rejects that.
            samples = std::strtoull(argv[i] + std::strlen("--samples="), nullptr, 10);
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (samples == 0) fail("--samples must be positive");
    int rest_count = static_cast<int>(rest.size());
    // Initialize removes the flags it recognises and lowers rest_count. Anything left after the
    // program name is reported as unrecognised and makes the program exit with status 1.
    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;

    // Prepared signals live until the benchmarks have run: the registered
    // bodies refer to them.
    static std::vector<Prepared> prepared;
    // The ECG and speech signals appear only when their files are found, so the set of signals and
    // which one comes first can vary.
    for (NamedSignal& s : benchmark_signals(samples, QV_BENCH_DATA_DIR, "/usr/share/sounds/alsa")) {
        prepared.push_back(prepare(std::move(s)));
    }
    // The synthetic signals are always present, so front() is valid. It is the ECG when its file
    // exists, otherwise speech or sines; the transform and quantisation benchmarks run on that
    // signal only.
    register_transform_benchmarks(prepared.front());
    register_quantisation_benchmarks(prepared.front());
    for (const Prepared& p : prepared) register_coder_benchmarks(p);
    // Only the first signal gets all three pipeline coders; every other signal gets only the
    // default coder.
    for (std::size_t i = 0; i < prepared.size(); ++i) register_pipeline_benchmarks(prepared[i], i == 0);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
