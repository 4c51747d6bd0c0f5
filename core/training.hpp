// The training scenarios: their fixed descriptions and the operations that prepare the
// instrument for each. How a session is judged against a scenario is in evaluation.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/operation.hpp"

namespace quorin {

enum class ScenarioId : std::uint8_t { Eucentric, Lamella, LiftOut };
inline constexpr std::array<ScenarioId, 3> kScenarios{ScenarioId::Eucentric, ScenarioId::Lamella, ScenarioId::LiftOut};

// What the training tab shows of a scenario.
struct ScenarioInfo {
    ScenarioId id = ScenarioId::Eucentric;
    std::string title;
    std::string goal;
    std::vector<std::string> hints;  // the suggested steps, in order
    double par_seconds = 0;          // s; the time score is full up to here
};

namespace training {

// The description of a scenario.
ScenarioInfo info(ScenarioId id);
// The operations that prepare a scenario, in order. Whoever starts the scenario puts a
// set_machine with the instrument's machine in front of them.
std::vector<Operation> setup(ScenarioId id);

}  // namespace training
}  // namespace quorin

template <>
struct quorin::json::EnumNames<quorin::ScenarioId> {
    static constexpr std::array<std::string_view, 3> names{"eucentric", "lamella", "lift_out"};
};
// Read by name, or as an object holding the name as its only key with a null value.
template <>
struct quorin::json::Codec<quorin::ScenarioId> {
    static Json write(quorin::ScenarioId v) { return std::string(name_of(v)); }
    static Status read(const Json& j, quorin::ScenarioId& out) { return read_unit_variant(j, out); }
};
template <>
struct quorin::json::Fields<quorin::ScenarioInfo> {
    using T = quorin::ScenarioInfo;
    static constexpr auto list = std::make_tuple(field("id", &T::id), field("title", &T::title),
                                                 field("goal", &T::goal), field("hints", &T::hints),
                                                 field("par_seconds", &T::par_seconds));
};
