// The 21 methods of quorin.v1.Microscope: each request's checks, the operation it becomes and
// the reply made of what the simulator answers.
//
// Checks run in a fixed order and refuse with INVALID_ARGUMENT and an English text; nothing
// refused reaches the simulator. A number that is not finite and would go into an operation
// is refused with "{field} must be finite" (the field named as in the request, e.g.
// "patterns[1].centre.x"), so the session log never holds one; the mappings of a missing
// value stay (a `speed` that is NaN or not positive means 1, a GrabImage `dwell_time` that is
// NaN or not positive means the beam's own).
//
// Every call's simulator work, GetPresets included, runs on the server's pool; image grabs
// and auto functions in its image lane.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/column.hpp"
#include "core/error.hpp"
#include "core/gateway.hpp"
#include "core/operation.hpp"
#include "server/service.hpp"

namespace quorin::server {

// What the methods need of the simulator.
struct Backend {
    std::function<Result<Reply>(Operation)> submit;
    std::function<Result<Presets>(Beam)> presets;
};

// The backend of a gateway (shared with the methods' work).
Backend gateway_backend(std::shared_ptr<Gateway> gateway);

// The 21 methods in the order of the service definition, with their paths.
std::vector<Method> microscope_methods(Backend backend);

}  // namespace quorin::server
