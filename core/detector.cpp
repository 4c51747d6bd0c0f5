/*
 * Defines which detector and signal pairs each column offers and how strongly each material shows
 * in a given signal. `offered` is the single source of the pairs: `check_detector` searches it to
 * accept or refuse a choice. `material_signals` does no such check and simply picks a table from
 * beam and mode.
 */
#include "core/detector.hpp"

namespace quorin::detector {

namespace {

constexpr std::array<DetectorPair, 4> kElectronPairs{{
    {Detector::Etd, SignalMode::Se},
    {Detector::Etd, SignalMode::Bse},
    {Detector::Tld, SignalMode::Se},
    {Detector::Tld, SignalMode::Bse},
}};
constexpr std::array<DetectorPair, 3> kIonPairs{{
    {Detector::Etd, SignalMode::Se},
    {Detector::Ice, SignalMode::Se},
    {Detector::Ice, SignalMode::Si},
}};

// Per-material values in material order.
using Table = std::array<double, kMaterialCount>;
// Secondary-electron signal of the electron column.
constexpr Table kElectronSe{1.0, 1.3, 1.8, 0.8, 0, 1.2, 0.7, 0.75, 1.0, 1.2, 1.4, 1.6, 1.4, 1.5, 2.6};
// Backscatter yield.
constexpr Table kElectronBse{0.17, 0.15, 0.5, 0.15, 0, 0.3, 0.06, 0.06, 0.09, 0.11, 0.08, 0.45, 0.3, 0.48, 0.14};
// Secondary-electron signal of the ion column.
constexpr Table kIonSe{1.0, 0.6, 0.75, 1.25, 0, 0.9, 0.6, 1.4, 1.15, 1.0, 1.3, 0.8, 0.9, 0.8, 1.8};
// Secondary-ion signal.
constexpr Table kIonSi{1.0, 3.0, 0.3, 2.0, 0, 0.5, 0.4, 1.5, 1.2, 1.1, 1.0, 0.4, 0.5, 0.3, 0.8};

// Backscatter yield of silicon, the reference of material contrast.
constexpr double kSiliconBackscatter = 0.17;

}  // namespace

// The span views a constant table, so it stays valid for the whole program.
std::span<const DetectorPair> offered(Beam beam) {
    if (beam == Beam::Ion) return kIonPairs;
    return kElectronPairs;
}

Status check_detector(Beam beam, Detector detector, SignalMode mode) {
    for (const auto& p : offered(beam))
        if (p.first == detector && p.second == mode) return {};
    return SimError::refused("这个镜筒没有这种探测器/信号组合");
}

MaterialSignals material_signals(Beam beam, SignalMode mode) {
    const bool is_ion = beam == Beam::Ion;
    MaterialSignals out{};
    // The tables are indexed by material, so all four must follow the same order. A table with too
    // few values still compiles and reads 0 for the missing ones.
    for (std::size_t i = 0; i < kMaterialCount; ++i) {
        if (is_ion && mode == SignalMode::Si) {
            double t = kIonSi[i];
            out[i] = {0.3 * t, 0.7 * t};
        } else if (is_ion) {
            // Ion modes other than Si land here, even Bse, which the ion column does not offer.
            out[i] = {kIonSe[i], 0};
        } else if (mode == SignalMode::Se) {
            out[i] = {kElectronSe[i], 0};
        } else {
            // Dividing by silicon's yield makes silicon 1, split into 0.3 and 0.7. A yield of 0.5
            // gives about 2.94, split into 0.88 and 2.06.
            double t = kElectronBse[i] / kSiliconBackscatter;
            out[i] = {0.3 * t, 0.7 * t};
        }
    }
    return out;
}

}  // namespace quorin::detector
