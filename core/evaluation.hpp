// Judging a training session: pass/fail checks and a score out of 100 from the state of the
// instrument and the session's log. Keeps nothing and reads nothing else.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/session.hpp"
#include "core/state.hpp"
#include "core/training.hpp"

namespace quorin {

struct Check {
    std::string label;
    bool ok = false;
    std::string detail;  // may be empty
};

struct ScoreItem {
    std::string label;
    double points = 0;
    double max = 0;
    std::string detail;
};

struct Evaluation {
    bool done = false;               // every check passed
    std::vector<Check> checks;       // in the scenario's order
    std::vector<ScoreItem> score;    // the scenario's own item, then time, safety, operation
    double total = 0;                // the sum of the points
};

namespace training {

// Judges the log `log` and the snapshot `state` against scenario `id`. Never fails.
Evaluation evaluate(ScenarioId id, const MicroscopeState& state, std::span<const Recorded> log);

}  // namespace training
}  // namespace quorin

template <>
struct quorin::json::Fields<quorin::Check> {
    using T = quorin::Check;
    static constexpr auto list = std::make_tuple(field("label", &T::label), field("ok", &T::ok), field("detail", &T::detail));
};
template <>
struct quorin::json::Fields<quorin::ScoreItem> {
    using T = quorin::ScoreItem;
    static constexpr auto list = std::make_tuple(field("label", &T::label), field("points", &T::points),
                                                 field("max", &T::max), field("detail", &T::detail));
};
template <>
struct quorin::json::Fields<quorin::Evaluation> {
    using T = quorin::Evaluation;
    static constexpr auto list = std::make_tuple(field("done", &T::done), field("checks", &T::checks),
                                                 field("score", &T::score), field("total", &T::total));
};
