#include "app/process.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <unistd.h>

#ifdef QUORIN_HAVE_GPU
#include "core/gpu/open.hpp"
#endif

namespace quorin::app {

std::shared_ptr<Gateway> create_gateway() {
#ifdef QUORIN_HAVE_GPU
    return Gateway::create(gpu::open_renderer);
#else
    return Gateway::create();
#endif
}

Process::Process()
    : gateway(create_gateway()),
      remote(server::host_remote_control(gateway)),
      commands{Shared{gateway, remote.status}, runtime, store} {
    // Saves of an earlier run that died mid-write left their temporary files.
    remove_stale_temporaries();
}

Process::~Process() { runtime.stop_and_join(); }

void stop_promptly(Process& process, const std::function<void()>& stop_serving) {
    // The stopping thread outlives this call when it is abandoned: what it shares with the
    // caller lives as long as either needs it.
    struct Stopping {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto stopping = std::make_shared<Stopping>();
    std::thread([stopping, stop_serving, &process] {
        if (stop_serving) stop_serving();
        process.remote.server->stop();
        process.runtime.stop_and_join();
        std::lock_guard g(stopping->mutex);
        stopping->done = true;
        stopping->changed.notify_all();
    }).detach();
    const auto now = std::chrono::steady_clock::now();
    {
        std::unique_lock g(stopping->mutex);
        if (stopping->changed.wait_until(g, now + kCallsGrace, [&] { return stopping->done; })) return;
    }
    // A command is still running: abandon it, but never a save.
    process.store.close(now + kCallsGrace + kSavesGrace);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

}  // namespace quorin::app
