// Conversions between the simulator's records and the wire messages of quorin.v1.
//
// Core to wire: every number goes out as the core holds it (NaN and infinities included);
// an enumeration goes out as its index + 1 (0 meaning none), except the heater state and the
// grid's film and load, which go as plain indices; preset, ion source, vacuum state,
// material, busy-process kind and touched hardware go as their JSON names.
#pragma once

#include <grpcpp/support/status.h>

#include "core/column.hpp"
#include "core/error.hpp"
#include "core/state.hpp"
#include "server/proto/quorin.pb.h"

namespace quorin::server {

namespace pb = ::quorin::v1;

namespace convert {

// ---- core to wire ----

void state_to_pb(const MicroscopeState& state, pb::MicroscopeState& out);
pb::MicroscopeState state_to_pb(const MicroscopeState& state);
pb::Presets presets_to_pb(const Presets& presets);
pb::Coating layer_to_pb(const Layer& layer);

// ---- errors ----

// OUT_OF_RANGE for a value out of its bounds, FAILED_PRECONDITION for the other refusals;
// the message is the error's display text.
grpc::Status to_status(const SimError& error);

// A client's text as it may be quoted in an error: at most 200 bytes, cut at a character
// boundary and ended with "…" when cut.
std::string quoted(std::string_view text);

}  // namespace convert
}  // namespace quorin::server
