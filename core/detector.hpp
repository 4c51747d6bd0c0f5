// Detectors, signal modes, the pairs each column offers and the per-material signal tables
// image formation shades with.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "core/beam.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/materials.hpp"

namespace quorin {

enum class Detector : std::uint8_t { Etd, Tld, Ice };
enum class SignalMode : std::uint8_t { Se, Bse, Si };

using DetectorPair = std::pair<Detector, SignalMode>;

// The signal one material gives for a column and mode: `topographic` is multiplied by the
// surface-tilt term, `flat` is added without it.
struct MaterialSignal {
    double topographic = 0;
    double flat = 0;

    bool operator==(const MaterialSignal&) const = default;
};

using MaterialSignals = std::array<MaterialSignal, kMaterialCount>;

namespace detector {

// The detector and mode pairs a column offers, in listing order.
std::span<const DetectorPair> offered(Beam beam);

// Success when the column offers the pair, else the fixed refusal of an unknown pair.
Status check_detector(Beam beam, Detector detector, SignalMode mode);

// The 15 signals in material order for the column and mode.
MaterialSignals material_signals(Beam beam, SignalMode mode);

}  // namespace detector
}  // namespace quorin

template <>
struct quorin::json::EnumNames<quorin::Detector> {
    static constexpr std::array<std::string_view, 3> names{"etd", "tld", "ice"};
};
template <>
struct quorin::json::EnumNames<quorin::SignalMode> {
    static constexpr std::array<std::string_view, 3> names{"se", "bse", "si"};
};
