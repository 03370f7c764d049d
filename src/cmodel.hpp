// cmodel: context-model coefficient coder. Codes QuantizedBands band by band
// (zero flag with two contexts, sign, fixed-depth magnitude tree per band)
// through one adaptive table and one rANS stream.
//
// Stream: u8 band count B, B width bytes, then one rANS stream.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quorvanet {

enum class CmodelError : std::uint8_t { Truncated = 0, InconsistentLength = 1 };

std::string cmodel_error_text(CmodelError error);

struct BandModelLayout {
    std::vector<std::uint64_t> first_slots;
    std::vector<std::uint32_t> widths;
    std::uint64_t total_slots = 0;
};

// Bit length of each band's largest magnitude (|-32768| = 32768); 1 for an
// empty or all-zero band.
std::vector<std::uint32_t> band_magnitude_widths(std::span<const std::span<const std::int16_t>> bands);

BandModelLayout band_model_layout(std::span<const std::uint32_t> widths);

// Never fails. At most 255 bands.
std::vector<std::uint8_t> cmodel_encode(std::span<const std::span<const std::int16_t>> bands);

// Vector i holds exactly band_lengths[i] values. The band vectors are
// allocated at those lengths; an allocation that fails throws
// std::bad_alloc (no CmodelError stands for it), as do the encoder's.
[[nodiscard]] std::expected<std::vector<std::vector<std::int16_t>>, CmodelError> cmodel_decode(
    std::span<const std::uint8_t> stream, std::span<const std::uint64_t> band_lengths);

}  // namespace quorvanet
