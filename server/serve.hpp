// Serving the methods on a listen address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/server.h>

#include "server/pool.hpp"
#include "server/service.hpp"

namespace quorin::server {

// Whether a server takes new connections, as a new client finds it.
struct ListenerHealth {
    enum class Kind {
        Answered,       // it accepted and spoke HTTP/2
        NoDescriptors,  // this process cannot open a connection (out of file descriptors)
        Closed,         // it accepted and closed the connection without a word
        Silent,         // nothing accepted: refused, or left waiting until the timeout
    } kind = Kind::Answered;
    int error = 0;  // the operating system's error, where one was seen
};

struct ServeOptions {
    // Serve an address that is not loopback (remote control has no authentication).
    bool allow_remote = false;
    WorkPool::Limits pool;
    // A call whose request does not arrive, or whose reply is not taken, within these is
    // cancelled (an image reply gives its image slot back).
    CallLimits calls;
    // The bytes gRPC may hold for all calls and connections together.
    std::int64_t memory_quota = std::int64_t{256} << 20;
    // A connection that has not begun to speak HTTP/2 this long after it was accepted is
    // closed, so idle connections cannot hold descriptors for long.
    std::chrono::milliseconds handshake_limit{10000};
    // How often a listening server is checked to take new connections, and how long the check
    // waits for its answer.
    std::chrono::milliseconds health_interval{2000};
    std::chrono::milliseconds health_timeout{10000};
    // How the listener is checked, given its bound address and the timeout: `check_listener`
    // when empty.
    std::function<ListenerHealth(std::string_view, std::chrono::milliseconds)> check{};
};

// A server that listens and serves until it is shut down or fails.
class RunningServer {
public:
    RunningServer(std::vector<Method> methods, const ServeOptions& options);
    // Shuts down (if not yet): waits for every call to end.
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    // The address it listens on, the port resolved ("127.0.0.1:41234").
    const std::string& bound_address() const { return bound_; }
    int port() const { return port_; }
    // Blocks until the server has been shut down.
    void wait();
    // Stops listening and accepting calls, and waits until the calls under way have ended
    // with their true results: as long as their work takes, and for what their clients owe
    // no longer than the call limits. Safe from any thread, once or more.
    void shutdown();

private:
    friend struct ServerStart;
    std::unique_ptr<WorkPool> pool_;
    MicroscopeService service_;
    std::unique_ptr<grpc::Server> server_;
    std::string bound_;
    int port_ = 0;
    std::once_flag shutdown_once_;
};

// A started server, or why it could not start.
struct ServerStart {
    std::unique_ptr<RunningServer> server;
    std::string error;

    // Parses `address` (an IP address and port, never a host name), refuses an address that
    // is not loopback unless `options.allow_remote`, binds it without port sharing and starts
    // serving `methods` in the background.
    static ServerStart start(std::string_view address, std::vector<Method> methods, const ServeOptions& options);
};

// The operating system's message for `err` with its number: "Too many open files (os error
// 24)".
std::string os_error_message(int err);

// Keeps the gRPC and protobuf libraries from writing to standard error. Idempotent.
void silence_library_logging();

// Opens a connection to `bound_address` (an address with its port, as bound_address() gives
// it), sends the HTTP/2 connection preface and waits up to `timeout` for the server's first
// bytes.
ListenerHealth check_listener(std::string_view bound_address, std::chrono::milliseconds timeout);

}  // namespace quorin::server
