// Mechanics of pieces held by the needle or lying on the sample. For now only the load
// record of a carried piece on its weld.
#pragma once

#include "core/json.hpp"

namespace quorin::mechanics {

// Load of a carried piece on its weld.
struct Load {
    double mass = 0;             // kg
    double weight = 0;           // N
    double force_capacity = 0;   // N
    double moment_capacity = 0;  // N·m
    double force = 0;            // N
    double moment = 0;           // N·m
    double swung = 0;            // rad, swing about the weld since lift-out

    bool operator==(const Load&) const = default;
};

}  // namespace quorin::mechanics

template <>
struct quorin::json::Fields<quorin::mechanics::Load> {
    static constexpr auto list = std::make_tuple(
        field("mass", &mechanics::Load::mass), field("weight", &mechanics::Load::weight),
        field("force_capacity", &mechanics::Load::force_capacity),
        field("moment_capacity", &mechanics::Load::moment_capacity), field("force", &mechanics::Load::force),
        field("moment", &mechanics::Load::moment), field("swung", &mechanics::Load::swung));
};
