// What every Quorin process (the desktop application and the test host) makes first, in this
// order: the thread pools and the file store, the one gateway, the remote-control server with
// its address and status text, and what the commands run with (the application state).
#pragma once

#include <chrono>
#include <functional>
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
// Making one also removes the temporary files that saves of a run killed mid-write left.
// Destroying a Process stops the server, then waits for the commands under way, and only then
// drops the file store they write through.
struct Process {
    Process();
    // Stops the thread pools and waits for their jobs before anything those jobs use (the
    // gateway, the command context) is destroyed.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    FileStore store;
    Runtime runtime;
    std::shared_ptr<Gateway> gateway;
    server::HostedRemoteControl remote;
    CommandContext commands;
};

// How long an ending process waits for the calls and commands under way, and after that for
// the saves under way.
inline constexpr std::chrono::milliseconds kCallsGrace{1000};
inline constexpr std::chrono::milliseconds kSavesGrace{3000};

// Ends a process promptly even while a command runs for long (an auto focus on the CPU
// renderer can take minutes). On a thread of its own it runs `stop_serving` (when given), stops
// the remote-control server (which waits for its calls under way) and then the thread pools
// (which wait for their jobs under way), and waits for that at most kCallsGrace. When it is
// done in time this returns, and `process` can be destroyed in order. Otherwise it refuses
// further saves, waits for the saves under way up to kSavesGrace longer, and ends the process
// with status 0 at once, abandoning the rest. The commands abandoned that way had not changed
// any file: every save replaces its file whole, so an interrupted one leaves the previous file.
void stop_promptly(Process& process, const std::function<void()>& stop_serving = {});

}  // namespace quorin::app
