// quorin-host: the simulator without a window, for tests and scripts.
//
//   quorin-host
//
// Runs the same gateway and the same remote-control server as the desktop process, started
// the same way (QUORIN_GRPC_ADDR, QUORIN_GRPC_ALLOW_REMOTE, the same status text and the same
// standard-error line when serving ends). When ready it prints one line to standard output:
//
//   quorin-host grpc=ADDRESS status=STATUS-TEXT
//
// (grpc= only while the server listens; ADDRESS with its port resolved), then runs until
// SIGTERM, SIGINT or the end of standard input, stops the server and exits 0.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "core/gateway.hpp"
#include "server/hosting.hpp"
#ifdef QUORIN_HAVE_GPU
#include "core/gpu/open.hpp"
#endif

namespace {

// Blocks the stop signals in this thread and every thread started after it, so that only
// sigwait sees them.
sigset_t block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);  // the end of standard input
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s\n(unknown argument %s)\n", argv[0], argv[1]);
        return 2;
    }
    const sigset_t stop_signals = block_stop_signals();

    // The renderer is chosen as the desktop process chooses it (QUORIN_RENDERER=cpu forces the
    // CPU path).
#ifdef QUORIN_HAVE_GPU
    auto gateway = quorin::Gateway::create(quorin::gpu::open_renderer);
#else
    auto gateway = quorin::Gateway::create();
#endif
    quorin::server::HostedRemoteControl remote = quorin::server::host_remote_control(gateway);
    const std::optional<std::string> bound = remote.server->wait_listening();

    std::string line = "quorin-host";
    if (bound) line += " grpc=" + *bound;
    line += " status=" + remote.status->get() + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);

    // The end of standard input stops the host like a signal.
    const pthread_t main_thread = pthread_self();
    std::thread([main_thread] {
        char buf[256];
        while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
        }
        pthread_kill(main_thread, SIGUSR1);
    }).detach();

    int signal = 0;
    sigwait(&stop_signals, &signal);
    remote.server->stop();
    return 0;
}
