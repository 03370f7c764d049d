#include "compressor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "arans.hpp"
#include "buffers.hpp"
#include "cmodel.hpp"
#include "codec_limits.hpp"
#include "compress_stages.hpp"
#include "container.hpp"
#include "deflate.hpp"

namespace quorvanet {
namespace {

// The smallest normal f32 (about 1.18e-38). A range below it (zero or
// subnormal) is flat; from it on 1.0 / range is finite and the normalisation
// is exact as written.
const float SMALLEST_NORMAL = std::bit_cast<float>(0x00800000u);

// The largest quantised value; a product that rounds beyond it would clamp.
constexpr float LARGEST_QUANTISED = 32767.0f;

constexpr float INF = std::numeric_limits<float>::infinity();

// Finite values unchanged (bit for bit); NaN -> 0, +inf -> 1, -inf -> 0.
inline float sanitize(float x) {
    if (std::isnan(x)) return 0.0f;
    if (x == INF) return 1.0f;
    if (x == -INF) return 0.0f;
    return x;
}

// A value replaces the running extreme only when strictly beyond it.
inline float keep_min(float running, float v) { return v < running ? v : running; }
inline float keep_max(float running, float v) { return v > running ? v : running; }

struct Extremes {
    float min;
    float max;
};

// One pass: sanitised copy into `out` and the extremes. Eight lanes take the
// values of whole blocks of eight (value i feeding lane i mod 8), lane j then
// meets lane j+4 (lane j+4 kept on a tie), the four results fold in order
// 0..3 (the running one kept on a tie), and the tail updates the result in
// index order. The visiting order matters only for the sign of a zero.
Extremes sanitize_and_find_extremes(std::span<const float> in, float* out) {
    constexpr std::size_t LANES = 8;
    std::array<float, LANES> lo, hi;
    lo.fill(INF);
    hi.fill(-INF);
    const std::size_t n = in.size();
    const std::size_t blocked = n / LANES * LANES;
    for (std::size_t i = 0; i < blocked; i += LANES) {
        for (std::size_t j = 0; j < LANES; ++j) {
            const float v = sanitize(in[i + j]);
            out[i + j] = v;
            lo[j] = keep_min(lo[j], v);
            hi[j] = keep_max(hi[j], v);
        }
    }
    Extremes e{INF, -INF};
    for (std::size_t j = 0; j < LANES / 2; ++j) {
        // Lane j replaces lane j+4 only when strictly beyond it.
        e.min = keep_min(e.min, keep_min(lo[j + 4], lo[j]));
        e.max = keep_max(e.max, keep_max(hi[j + 4], hi[j]));
    }
    for (std::size_t i = blocked; i < n; ++i) {
        const float v = sanitize(in[i]);
        out[i] = v;
        e.min = keep_min(e.min, v);
        e.max = keep_max(e.max, v);
    }
    return e;
}

// Whether roundf(c * m) passes 32767 (or NaN): |c * m| at least 32767.5,
// whose bit pattern is 46ffff00. A signed compare of the magnitude's bits,
// so that the loops calling it stay vectorised.
inline std::uint32_t passes_largest(float c, float m) {
    const std::uint32_t magnitude = std::bit_cast<std::uint32_t>(c * m) & 0x7FFFFFFFu;
    return static_cast<std::int32_t>(magnitude) >= 0x46FFFF00 ? 1u : 0u;
}

// The quantising loops below stay whole, one pass per band that quantises,
// applies the dead zone and notes clamping together: split into passes of
// their own they would read every band two or three times.

// quantize_coefficient of every value into `out`; true when some |c * m|
// rounds past 32767 (found in the same pass), which the rule for the
// multiplier tests. Inlined into each caller: compiled as one shared copy,
// the loop ran about 12 % slower in the quantize benchmark.
[[gnu::always_inline]] inline bool quantize_band_into(std::span<const float> band, float m, std::int16_t* out) {
    std::uint32_t clamped = 0;
    for (std::size_t i = 0; i < band.size(); ++i) {
        out[i] = quantize_coefficient(band[i], m);
        clamped |= passes_largest(band[i], m);
    }
    return clamped != 0;
}

// quantize_band_into into a band of its own.
std::vector<std::int16_t> quantize_band(std::span<const float> band, float m) {
    std::vector<std::int16_t> q(band.size());
    quantize_band_into(band, m, q.data());
    return q;
}

// quantize_coefficient and dead_zone_coefficient in one pass: the values of
// quantize_detail_bands, each then put through dead_zone_coefficient. True
// when some |c * m| rounds past 32767, as quantize_band_into.
bool quantize_detail_band_into(std::span<const float> band, float m, std::uint16_t threshold, std::int16_t* out) {
    std::uint32_t clamped = 0;
    for (std::size_t i = 0; i < band.size(); ++i) {
        out[i] = dead_zone_coefficient(quantize_coefficient(band[i], m), threshold);
        clamped |= passes_largest(band[i], m);
    }
    return clamped != 0;
}

// Quantises the coarsest approximation and every level's details into the
// flat buffer at `out`, in band order, with the dead zone on the details.
// True when some |c * m| rounds past 32767.
bool quantize_all_into(std::span<const DecompositionLevel> levels, float m, std::uint16_t threshold,
                       std::int16_t* out) {
    bool clamped = quantize_band_into(levels.back().approximation, m, out);
    out += levels.back().approximation.size();
    for (const DecompositionLevel& level : levels) {
        clamped |= quantize_detail_band_into(level.details, m, threshold, out);
        out += level.details.size();
    }
    return clamped;
}

// M, the largest |c| over the coefficients that quantize_all_into quantises.
// Bit patterns of magnitudes order as the magnitudes do.
float largest_magnitude(std::span<const DecompositionLevel> levels) {
    auto largest_of = [](std::span<const float> band, std::uint32_t largest) {
        for (float c : band) largest = std::max(largest, std::bit_cast<std::uint32_t>(c) & 0x7FFFFFFFu);
        return largest;
    };
    std::uint32_t largest = largest_of(levels.back().approximation, 0);
    for (const DecompositionLevel& level : levels) largest = largest_of(level.details, largest);
    return std::bit_cast<float>(largest);
}

// QuantizedBands laid out back to back, as the flat coefficient buffer: the
// coarsest approximation, then the details of levels 1 to K. Allocated once
// at its final size and left uninitialised: every value is written once, by
// the quantiser.
struct FlatCoefficients {
    std::unique_ptr<std::int16_t[]> values;
    std::size_t size = 0;
    std::vector<std::span<const std::int16_t>> bands;  // views into `values`
    float multiplier = 0.0f;                           // what quantised them
};

template <class T>
void release(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

// Steps 1 to 5 up to the transform: the normalised working signal, grown by
// its periodic continuation to the filter length when shorter.
[[nodiscard]]
std::expected<NormalizedSignal, CodecError> working_signal(std::span<const float> samples,
                                                           std::uint64_t filter_length) {
    const std::size_t n = samples.size();
    auto normalized = normalize_samples(samples, std::max<std::uint64_t>(n, filter_length));
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    std::vector<float>& signal = normalized->values;
    if (n < filter_length) {
        const std::vector<float> tail = periodic_pad_tail(signal, filter_length - n);
        signal.insert(signal.end(), tail.begin(), tail.end());
    }
    return normalized;
}

// The transform of the working signal, which it consumes: released as soon
// as the levels exist.
[[nodiscard]]
std::expected<std::vector<DecompositionLevel>, CodecError> decompose_signal(const WaveletTransform& transform,
                                                                            std::vector<float>&& signal,
                                                                            std::uint64_t levels) {
    std::vector<float> consumed = std::move(signal);
    auto decomposed = transform.decompose(consumed, levels);
    release(consumed);
    if (!decomposed) return std::unexpected(CodecError::transform_failed(std::move(decomposed.error())));
    if (decomposed->empty()) {
        return std::unexpected(
            CodecError::transform_failed("Internal DWT returned zero levels, what shouldn't happen"));
    }
    return std::move(*decomposed);
}

// Steps 6 to 8 into the flat buffer, sized once at A + D coefficients;
// failing to get it is the OutOfMemory of the D coefficients beyond band 0.
// The quantising pass also tells whether some product rounds past 32767,
// that is whether roundf(M * m) > 32767 for M the largest |c|. Only then is
// M found and are the bands quantised again with the lowered multiplier; the
// dead-zone threshold stays that of the scale.
[[nodiscard]]
std::expected<FlatCoefficients, CodecError> quantize_to_flat(std::span<const DecompositionLevel> levels,
                                                             float requested, std::uint16_t threshold) {
    const std::uint64_t approximation_count = levels.back().approximation.size();
    std::uint64_t detail_count = 0;
    for (const DecompositionLevel& level : levels) detail_count += level.details.size();
    FlatCoefficients flat;
    flat.size = approximation_count + detail_count;
    flat.values = try_allocate<std::int16_t>(flat.size);
    if (!flat.values) return std::unexpected(CodecError::out_of_memory(detail_count));

    flat.multiplier = requested;
    if (quantize_all_into(levels, requested, threshold, flat.values.get())) {
        flat.multiplier = clamp_free_multiplier(largest_magnitude(levels), requested);
        if (flat.multiplier != requested) quantize_all_into(levels, flat.multiplier, threshold, flat.values.get());
    }
    std::int16_t* next = flat.values.get();
    flat.bands.reserve(levels.size() + 1);
    flat.bands.emplace_back(next, approximation_count);
    next += approximation_count;
    for (const DecompositionLevel& level : levels) {
        flat.bands.emplace_back(next, level.details.size());
        next += level.details.size();
    }
    return flat;
}

struct CodedPayload {
    std::vector<std::uint8_t> bytes;
    EntropyCoder coder;  // the one used: Auto is coded as Cmodel
};

// Step 9: exactly one coder over the quantised bands.
[[nodiscard]]
std::expected<CodedPayload, CodecError> entropy_code(const FlatCoefficients& flat, EntropyCoder coder) {
    if (coder == EntropyCoder::Cmodel || coder == EntropyCoder::Auto) {
        return CodedPayload{cmodel_encode(flat.bands), EntropyCoder::Cmodel};
    }
    std::vector<std::uint8_t> converted;  // big-endian machines only
    const std::span<const std::uint8_t> bytes = coefficients_to_le_view({flat.values.get(), flat.size}, converted);
    if (coder == EntropyCoder::Arans) return CodedPayload{arans_encode(bytes), EntropyCoder::Arans};
    auto deflated = deflate_raw(bytes);
    if (!deflated) return std::unexpected(codec_error_from_io(std::move(deflated.error())));
    return CodedPayload{std::move(*deflated), EntropyCoder::Deflate};
}

}  // namespace

std::expected<NormalizedSignal, CodecError> normalize_samples(std::span<const float> samples, std::size_t capacity) {
    const std::size_t n = samples.size();
    NormalizedSignal s;
    reserve_buffer(s.values, std::max(n, capacity));
    s.values.resize(n);
    float* w = s.values.data();

    // Pass 1: sanitise, copy, extremes.
    const Extremes e = sanitize_and_find_extremes(samples, w);
    s.min = e.min;
    s.max = e.max;
    const float range = e.max - e.min;
    if (std::isinf(range)) {
        return std::unexpected(CodecError::unsupported_configuration(
            "Can't compress data whose value range (max - min) overflows a 32-bit float"));
    }
    if (!(range >= SMALLEST_NORMAL)) {
        std::fill(s.values.begin(), s.values.end(), 0.0f);
        s.mean = 0.0f;
        return s;
    }
    // Pass 2: normalise to the range and sum in index order.
    const float inv = 1.0f / range;
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float y = (w[i] - e.min) * inv;
        w[i] = y;
        sum += y;
    }
    s.mean = sum / static_cast<float>(n);
    // Pass 3: remove the mean.
    const float mean = s.mean;
    for (std::size_t i = 0; i < n; ++i) w[i] -= mean;
    return s;
}

float requested_multiplier(const CompressionOptions& options) {
    if (options.quant_multiplier) {
        const float m = *options.quant_multiplier;
        // Below about 2.9e-39 the decoder's step 1.0 / m would be infinite.
        if (m > 0.0f && std::isfinite(m) && std::isfinite(1.0f / m)) return m;
    }
    return default_multiplier(options.scale);
}

float clamp_free_multiplier(float largest, float m) {
    if (!(largest > 0.0f) || !(std::roundf(largest * m) > LARGEST_QUANTISED)) return m;
    // One f32 division. Its rounding can put largest * m' a little above
    // 32767, so the loop steps toward zero until the product rounds to 32767
    // or below. A check of every positive finite f32 `largest` found none
    // that needs a step; the loop keeps the guarantee independent of that.
    float lowered = LARGEST_QUANTISED / largest;
    while (std::roundf(largest * lowered) > LARGEST_QUANTISED) lowered = std::nextafter(lowered, 0.0f);
    return lowered;
}

std::vector<std::vector<std::int16_t>> quantize_detail_bands(std::span<const DecompositionLevel> levels,
                                                             float multiplier) {
    std::vector<std::vector<std::int16_t>> bands;
    bands.reserve(levels.size());
    for (const DecompositionLevel& level : levels) bands.push_back(quantize_band(level.details, multiplier));
    return bands;
}

std::uint16_t dead_zone_threshold(Scale scale, CutoffLevel cutoff) {
    static constexpr std::array<std::uint16_t, 3> FACTORS = {1, 3, 7};
    return static_cast<std::uint16_t>(DEAD_ZONE_THRESHOLDS[scale.value() - unsigned{MIN_SCALE}] *
                                      FACTORS[static_cast<std::size_t>(cutoff)]);
}

std::span<const std::uint8_t> coefficients_to_le_view(std::span<const std::int16_t> coefficients,
                                                      std::vector<std::uint8_t>& converted) {
    if constexpr (std::endian::native == std::endian::little) {
        return {reinterpret_cast<const std::uint8_t*>(coefficients.data()), 2 * coefficients.size()};
    } else {
        converted.resize(2 * coefficients.size());
        for (std::size_t i = 0; i < coefficients.size(); ++i) {
            const auto u = static_cast<std::uint16_t>(coefficients[i]);
            converted[2 * i] = static_cast<std::uint8_t>(u);
            converted[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
        }
        return converted;
    }
}

std::vector<std::uint8_t> coefficients_to_le_bytes(std::vector<std::int16_t>&& coefficients) {
    const std::vector<std::int16_t> c = std::move(coefficients);
    std::vector<std::uint8_t> converted;
    const std::span<const std::uint8_t> bytes = coefficients_to_le_view(c, converted);
    return converted.empty() ? std::vector<std::uint8_t>(bytes.begin(), bytes.end()) : converted;
}

CodecError codec_error_from_io(IoError&& error) {
    IoError e = std::move(error);
    return CodecError::io(std::move(e.message));
}

std::uint64_t coefficient_count(WaveletMethod method, std::uint64_t n, std::uint64_t levels) {
    const WaveletTransform transform = make_wavelet_transform(method);
    const std::vector<BandSize> sizes = recorded_band_sizes(transform, n, levels);
    std::uint64_t count = sizes.empty() ? 0 : sizes.back().approximation;
    for (const BandSize& s : sizes) count += s.details;
    return count;
}

namespace {

// Every field that indexes a table, within its range. A record made by the
// option parser always passes; one assembled from raw memory may not, and
// must never reach a table lookup. A field out of range is a configuration
// the codec does not support.
std::optional<CodecError> check_option_fields(const CompressionOptions& options) {
    const auto refused = [](const char* field, unsigned value) {
        return CodecError::unsupported_configuration(std::string(field) + " " + std::to_string(value));
    };
    const std::uint8_t scale = options.scale.value();
    if (!scale_from_byte(scale)) return refused("scale", scale);
    const auto method = static_cast<unsigned>(options.method);
    if (method > static_cast<unsigned>(WaveletMethod::Sym4)) return refused("wavelet method", method);
    const auto cutoff = static_cast<unsigned>(options.cutoff);
    if (cutoff > static_cast<unsigned>(CutoffLevel::High)) return refused("cutoff level", cutoff);
    const auto coder = static_cast<unsigned>(options.coder);
    if (coder > static_cast<unsigned>(EntropyCoder::Auto)) return refused("entropy coder", coder);
    return std::nullopt;
}

}  // namespace

std::expected<void, CodecError> check_sample_count(std::uint64_t n) {
    if (n == 0) return std::unexpected(CodecError::unsupported_configuration("Can't compress empty data"));
    if (n > MAX_SAMPLE_COUNT) {
        return std::unexpected(CodecError::unsupported_configuration("Can't compress data bigger than " +
                                                                     std::to_string(MAX_SAMPLE_COUNT) +
                                                                     ", but data was " + std::to_string(n)));
    }
    return {};
}

std::expected<std::uint64_t, CodecError> plan_compression(std::uint64_t n, const CompressionOptions& options) {
    if (const auto counted = check_sample_count(n); !counted) return std::unexpected(counted.error());
    if (auto invalid = check_option_fields(options)) return std::unexpected(std::move(*invalid));
    const std::uint64_t levels = choose_dwt_levels(n, options.method);
    // The arans decoder refuses byte planes longer than its limit, and each
    // plane holds one byte per coefficient.
    if (options.coder == EntropyCoder::Arans) {
        const std::uint64_t count = coefficient_count(options.method, n, levels);
        if (count > ARANS_MAX_PLANE_LENGTH) {
            return std::unexpected(CodecError::unsupported_configuration(
                "Can't code " + std::to_string(count) + " coefficients with the arans coder, its limit is " +
                std::to_string(ARANS_MAX_PLANE_LENGTH)));
        }
    }
    return levels;
}

std::expected<std::uint32_t, CodecError> recordable_payload_length(std::uint64_t size) {
    if (size > MAX_PAYLOAD_LENGTH) {
        return std::unexpected(CodecError::unsupported_configuration("Can't record a payload of " +
                                                                     std::to_string(size) + " bytes, the limit is " +
                                                                     std::to_string(MAX_PAYLOAD_LENGTH)));
    }
    return static_cast<std::uint32_t>(size);
}

std::expected<EncodedSignal, CodecError> encode_signal(std::span<const float> samples,
                                                       const CompressionOptions& options, std::uint64_t levels) {
    const WaveletTransform transform = make_wavelet_transform(options.method);
    auto normalized = working_signal(samples, transform.filter_length());
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    auto decomposed = decompose_signal(transform, std::move(normalized->values), levels);
    if (!decomposed) return std::unexpected(std::move(decomposed.error()));
    auto flat = quantize_to_flat(*decomposed, requested_multiplier(options),
                                 dead_zone_threshold(options.scale, options.cutoff));
    if (!flat) return std::unexpected(std::move(flat.error()));
    release(*decomposed);
    auto coded = entropy_code(*flat, options.coder);
    if (!coded) return std::unexpected(std::move(coded.error()));
    return EncodedSignal{
        .payload = std::move(coded->bytes),
        .min = normalized->min,
        .max = normalized->max,
        .mean = normalized->mean,
        .multiplier = flat->multiplier,
        .scale = options.scale.value(),
        .coder = static_cast<std::uint8_t>(coded->coder),
    };
}

std::expected<std::vector<std::uint8_t>, CodecError> compress_samples(std::span<const float> samples,
                                                                      const CompressionOptions& options) {
    const auto levels = plan_compression(samples.size(), options);
    if (!levels) return std::unexpected(levels.error());
    auto encoded = encode_signal(samples, options, *levels);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    const auto payload_length = recordable_payload_length(encoded->payload.size());
    if (!payload_length) return std::unexpected(payload_length.error());

    const ContainerHeader header{
        .method_code = method_code(options.method),
        .level_count = static_cast<std::uint8_t>(*levels),
        .scale = options.scale,
        .coder = encoded->coder,
        .sample_count = static_cast<std::uint32_t>(samples.size()),
        .min = encoded->min,
        .max = encoded->max,
        .mean = encoded->mean,
        .payload_length = *payload_length,
        .multiplier = encoded->multiplier,
    };
    std::vector<std::uint8_t> container;
    container.reserve(CONTAINER_HEADER_SIZE + encoded->payload.size());
    write_container_header(header, container);
    container.insert(container.end(), encoded->payload.begin(), encoded->payload.end());
    return container;
}

}  // namespace quorvanet
