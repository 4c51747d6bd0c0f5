// quorin-host: the simulator without a window, for tests and scripts.
//
//   quorin-host [--http PORT] [--token TOKEN]
//
// Runs the same gateway, the same remote-control server and the same command layer as the
// desktop process, started the same way (QUORIN_GRPC_ADDR, QUORIN_GRPC_ALLOW_REMOTE,
// QUORIN_RENDERER, XDG_DATA_HOME/HOME; the same status text and the same standard-error line
// when serving ends). With --http it also serves the page and the commands on 127.0.0.1:PORT
// (0 picks a free port) behind a token (--token, else a random one). When ready it prints one
// line to standard output, with the parts that are present:
//
//   quorin-host http=http://127.0.0.1:PORT/?token=TOKEN grpc=ADDRESS status=STATUS-TEXT
//
// (grpc= only while the server listens; ADDRESS with its port resolved), then runs until
// SIGTERM, SIGINT or the end of standard input, stops serving and exits 0.
//
// Stopping is prompt even while a command runs for long (an auto focus on the CPU renderer can
// take minutes): the host stops serving and waits for the commands under way for a moment
// only; then it refuses further saves, waits for the saves under way to end, and exits without
// waiting for the rest. The commands abandoned that way had not changed any file: every save
// replaces its file whole, so an interrupted one leaves the previous file.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/http_host.hpp"
#include "app/process.hpp"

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

struct Options {
    std::optional<std::uint16_t> http_port;
    std::string token;
};

// The options, or nothing (after a usage line on standard error) when they do not parse.
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    auto usage = [&](const std::string& why) -> std::optional<Options> {
        std::fprintf(stderr, "usage: %s [--http PORT] [--token TOKEN]\n(%s)\n", argv[0], why.c_str());
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg != "--http" && arg != "--token") return usage("unknown argument " + std::string(arg));
        if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
        const std::string_view value = argv[++i];
        if (arg == "--token") {
            if (value.empty()) return usage("an empty token");
            o.token = value;
            continue;
        }
        unsigned port = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
        if (ec != std::errc{} || end != value.data() + value.size() || port > 65535)
            return usage("not a port: " + std::string(value));
        o.http_port = static_cast<std::uint16_t>(port);
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = parse_options(argc, argv);
    if (!options) return 2;
    const sigset_t stop_signals = block_stop_signals();

    quorin::app::Process process;
    const std::optional<std::string> bound = process.remote.server->wait_listening();

    std::unique_ptr<quorin::app::HttpHost> http;
    if (options->http_port) {
        auto started = quorin::app::HttpHost::start(process.commands, *options->http_port, options->token);
        if (!started) {
            std::fprintf(stderr, "quorin-host: cannot serve HTTP on 127.0.0.1:%u: %s\n", unsigned{*options->http_port},
                         started.error().display().c_str());
            return 1;
        }
        http = std::move(*started);
    }

    std::string line = "quorin-host";
    if (http) line += " http=" + http->url();
    if (bound) line += " grpc=" + *bound;
    line += " status=" + process.remote.status->get() + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);

    // The end of standard input stops the host like a signal.
    const pthread_t main_thread = pthread_self();
    std::thread([main_thread] {
        char buf[256];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the end, or standard input is unusable: stop either way
        }
        pthread_kill(main_thread, SIGUSR1);
    }).detach();

    int signal = 0;
    sigwait(&stop_signals, &signal);

    // Stopping is bounded: a command still running after a moment is abandoned (never a save).
    quorin::app::stop_promptly(process, [http = http.get()] {
        if (http) http->stop();
    });
    return 0;
}
