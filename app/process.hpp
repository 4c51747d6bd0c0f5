// What every Quorin process (the desktop application and the test host) makes first, in this
// order: the one gateway, the remote-control server with its status text, and what the
// commands run with (the application state, the thread pools and the file store).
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

// The process's shared parts. The server is started, not awaited: a remote call can arrive
// before anything else exists. Destroying a Process waits for the commands under way, then
// stops the server.
struct Process {
    Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    std::shared_ptr<Gateway> gateway;
    server::HostedRemoteControl remote;
    Runtime runtime;
    FileStore store;
    CommandContext commands;
};

}  // namespace quorin::app
