// Applying one operation to the instrument: the one place where an Operation changes a
// Microscope. The caller settles the instrument at `now` before and after; apply itself
// neither settles nor reads a clock nor logs.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/operation.hpp"
#include "core/state.hpp"
#include "core/time.hpp"

namespace quorin::session {

// The refusal of an automatic adjustment, which needs trial frames and runs in the gateway.
inline constexpr std::string_view kAutoFunctionRefused = "自动功能要经过网关运行";

// Applies `op` at `now`. get_state, fast_forward and grab_image change nothing and succeed
// (the gateway answers them itself; met in a replay, the settling around them does the work);
// auto_function is always refused. Refusals made here change nothing; a refusal of a called
// method leaves what that method leaves.
Status apply(Microscope& m, const Operation& op, Instant now);

}  // namespace quorin::session
