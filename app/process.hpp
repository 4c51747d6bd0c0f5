// What every Quorin process (the desktop application and the test host) creates first.
#pragma once

#include <memory>

#include "core/gateway.hpp"

namespace quorin::app {

// The one gateway of the process around the default instrument created now, with the GPU
// renderer when the build has one (QUORIN_RENDERER=cpu still forces the CPU path).
std::shared_ptr<Gateway> create_gateway();

}  // namespace quorin::app
