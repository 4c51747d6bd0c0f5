// What every Quorin process (the desktop application and the test host) makes first, in this
// order: the thread pools and the file store, the one gateway, the remote-control server with
// its address and status text, and what the commands run with (the application state).
#pragma once

#include <memory>

#include "app/commands.hpp"
#include "app/runtime.hpp"
#include "app/store.hpp"
#include "core/gateway.hpp"
#include "server/hosting.hpp"

namespace quorin::app {

// The gateway around the default instrument created now, with the GPU renderer when the build
// has one (QUORIN_RENDERER=cpu still forces the CPU path).
std::shared_ptr<Gateway> create_gateway();

// The process's shared parts. The thread pools exist before anything runs on them; the
// server is started, not awaited: a remote call can arrive before the commands exist.
// Destroying a Process stops the server, then waits for the commands under way, and only then
// drops the file store they write through.
struct Process {
    Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    FileStore store;
    Runtime runtime;
    std::shared_ptr<Gateway> gateway;
    server::HostedRemoteControl remote;
    CommandContext commands;
};

}  // namespace quorin::app
