// The page and the commands over HTTP on the loopback interface, for page tests and scripts on
// a machine without a display (the test host serves it; the desktop application never does).
//
//   GET /                 the index page, with the invoke script injected before the page's
//                         own scripts; its token comes from the page URL's `token` parameter
//   GET /KEY              the embedded asset KEY, with the same content types as the window
//   POST /invoke/NAME     body: the JSON arguments; header X-Quorin-Token must hold the token.
//                         The answer is the command route's (route.hpp); 403, running nothing,
//                         for a missing or wrong token
//
// Anything else is 404 (unknown path) or 405 (other methods). The HTTP work is libmicrohttpd's:
// every request's head is checked before any of its body is read (framing: two differing
// Content-Length headers or a transfer coding are 400; then the token; then the declared
// length against the argument limit, 413), and a request refused there closes its connection
// unread. Heads are bounded in size, connections in number (each served on a thread of its
// own), and a connection that stays silent, or does not take its reply, for the idle timeout
// is closed. A request must also, within the request deadline of its connection's opening (or
// of the end of the request before it on that connection), show the token or be answered: a
// client trickling a head byte by byte, or taking a page asset that slowly, is closed then,
// so that such clients cannot hold every connection for long. A new connection beyond the
// bound displaces the connection whose request without the token has waited longest (or is
// closed itself when every other one runs a command with the token), so that clients without
// the token, however many and however quick to come again, cannot keep out one that shows it.
// Running out of file descriptors stops accepting only until a connection ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/commands.hpp"
#include "core/error.hpp"

struct MHD_Daemon;

namespace quorin::app {

// How much the host takes on at once.
struct HttpLimits {
    unsigned connections = 64;   // open connections; a new one beyond them displaces one (above)
    unsigned idle_seconds = 10;  // a connection silent this long is closed
    // A request that has not shown the token, nor been answered, this long after its
    // connection opened or the request before it ended is closed with its connection.
    unsigned request_seconds = 10;
};

class HttpHost {
public:
    // Binds 127.0.0.1:`port` (0 picks a free port) and starts serving with `commands`, which
    // must outlive the host. An empty `token` is replaced by a random one.
    static Result<std::unique_ptr<HttpHost>> start(CommandContext& commands, std::uint16_t port, std::string token,
                                                   HttpLimits limits = {});

    HttpHost(const HttpHost&) = delete;
    HttpHost& operator=(const HttpHost&) = delete;
    // Stops serving and waits for the connections' threads.
    ~HttpHost();

    std::uint16_t port() const { return port_; }
    const std::string& token() const;
    // "http://127.0.0.1:PORT/?token=TOKEN"
    std::string url() const;

    // Closes the listening socket and every open connection; a call still waiting for its
    // command is abandoned at once, its connection closed without an answer. Idempotent.
    void stop();

    struct Serving;  // what the request handler reads

private:
    HttpHost(std::uint16_t port, std::unique_ptr<Serving> serving);

    std::uint16_t port_ = 0;
    std::unique_ptr<Serving> serving_;
    MHD_Daemon* daemon_ = nullptr;
};

}  // namespace quorin::app
