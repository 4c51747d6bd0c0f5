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
#include "core/machine.hpp"
#include "core/patterning.hpp"
#include "core/specimen/specimen.hpp"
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

// ---- wire to core ----
//
// A conversion reads only its message, checks no ranges and passes every number on as it
// came. It fails, with INVALID_ARGUMENT, only where a wire value names nothing in the core:
// a name is compared byte for byte with the core's JSON names, a number is the core's index
// plus one (the grid's film and load: the index itself).

// Never fails: a species, detector or mode number outside its table leaves that field
// absent, and a resolution needs both its width and its height.
ColumnUpdate column_update_from_pb(const pb::SetBeamRequest& request);
// "unknown pattern shape", "unknown application file {}".
grpc::Status pattern_from_pb(const pb::Pattern& wire, Pattern& out);
// "unknown preset {}", "unknown ion source {}"; an empty preset is "custom", an empty ion
// source "plasma".
grpc::Status machine_from_pb(const pb::Machine& wire, Machine& out);
// "both grids are required", "unknown film", "unknown load" (the first grid checked
// completely before the second).
grpc::Status samples_from_pb(const pb::SpecimenConfig& wire, SpecimenConfig& out);
// "unknown pending kind {}" for the first name that is no kind; repeated names stay.
grpc::Status pending_from_pb(const google::protobuf::RepeatedPtrField<std::string>& which,
                             std::vector<Pending>& out);

// INVALID_ARGUMENT with `text`.
grpc::Status invalid(std::string text);

// ---- errors ----

// OUT_OF_RANGE for a value out of its bounds, FAILED_PRECONDITION for the other refusals;
// the message is the error's display text.
grpc::Status to_status(const SimError& error);

// A client's text as it may be quoted in an error: at most 200 bytes, cut at a character
// boundary and ended with "…" when cut.
std::string echoed(std::string_view text);

}  // namespace convert
}  // namespace quorin::server
