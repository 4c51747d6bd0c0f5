// The page and the commands over HTTP on the loopback interface, for page tests and scripts on
// a machine without a display (the test host serves it; the desktop application never does).
//
//   GET /                 the index page, with the invoke script injected before the page's
//                         own scripts; its token comes from the page URL's `token` parameter
//   GET /KEY              the embedded asset KEY, with the same content types as the window
//   POST /invoke/NAME     body: the JSON arguments; header X-Quorin-Token must hold the token.
//                         200 application/json, 200 application/octet-stream (the binary
//                         image reply) or 422 text/plain (the failure text); 404 for an
//                         unknown command; 403, running nothing, for a missing or wrong token
//
// Anything else is 404 (unknown path) or 405 (other methods). Bodies larger than the argument
// limit are refused with 413 before they are read. Connections are kept alive; each is served
// on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/commands.hpp"
#include "core/error.hpp"

namespace quorin::app {

class HttpHost {
public:
    // Binds 127.0.0.1:`port` (0 picks a free port) and starts serving with `commands`, which
    // must outlive the host. An empty `token` is replaced by a random one.
    static Result<std::unique_ptr<HttpHost>> start(CommandContext& commands, std::uint16_t port, std::string token);

    HttpHost(const HttpHost&) = delete;
    HttpHost& operator=(const HttpHost&) = delete;
    // Stops serving and waits for the connections' threads.
    ~HttpHost();

    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    // "http://127.0.0.1:PORT/?token=TOKEN"
    std::string url() const;

    // Closes the listening socket and every open connection, then joins the threads.
    // Idempotent.
    void stop();

private:
    struct Connection {
        int fd;
        std::thread thread;
        bool done = false;  // set by the connection's thread, under mutex_, as it ends
    };

    HttpHost(CommandContext& commands, int listener, std::uint16_t port, std::string token);
    void accept_loop();
    void serve_connection(Connection& connection);

    CommandContext& commands_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::string token_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::list<Connection> connections_;
    std::thread acceptor_;
};

}  // namespace quorin::app
