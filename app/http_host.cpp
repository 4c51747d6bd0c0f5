#include "app/http_host.hpp"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/assets.hpp"
#include "app/bridge.hpp"
#include "app/route.hpp"
#include "app/store.hpp"

namespace quorin::app {

struct HttpHost::Serving {
    // The calls waiting for their commands: one lock and one condition for all of them, shared
    // with the responders, which may answer after the host is gone.
    struct Waits {
        std::mutex mutex;
        std::condition_variable changed;
        bool stopping = false;
    };

    // One open connection and the instant by which it must have shown the token or ended its
    // request; none while a command with the token runs on it, or once it is being closed.
    struct Connection {
        int fd;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        bool closing = false;  // its socket is shut down; the library is closing it
    };

    // The request deadline and the connection bound. A thread shuts down the socket of every
    // connection past its deadline, which makes the library close that connection. A new
    // connection beyond `connections` displaces the connection without the token whose request
    // has waited longest (the new one itself when every other runs a command with the token),
    // so clients without the token can never keep one that shows it out. A connection is in
    // `open` from the library's start notice to its close notice, which comes before the
    // library closes the descriptor, so a socket shut down under `mutex` is always still this
    // connection's.
    struct Deadlines {
        std::chrono::seconds limit;
        unsigned connections;
        std::mutex mutex;
        std::condition_variable changed;
        std::set<Connection*> open;
        bool stopping = false;
        std::thread thread;
    };

    CommandContext& commands;
    std::string token;
    std::shared_ptr<Waits> waits = std::make_shared<Waits>();
    Deadlines deadlines;
};

namespace {

// Request heads larger than this are refused (431) by the library.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::string_view kBadRequestText = "bad request";
// The library takes this many times the connection bound, so that a new connection is taken
// in (and displaces one, above) while the connections displaced before are still closing; past
// it the library closes new connections as they arrive.
constexpr unsigned kLibraryConnections = 2;

// One accepted request while its body arrives (only a command's has one).
struct Upload {
    bool invoke = false;
    std::string body;
};

MHD_Result send(MHD_Connection* connection, RouteReply reply) {
    MHD_Response* response = nullptr;
    if (reply.is_binary) {
        const std::size_t size = reply.binary.size;
        response = MHD_create_response_from_buffer_with_free_callback(
            size, reply.binary.data.release(), [](void* p) { delete[] static_cast<std::uint8_t*>(p); });
    } else {
        response = MHD_create_response_from_buffer(reply.text.size(), reply.text.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!response) return MHD_NO;
    const std::string type(reply.content_type);
    MHD_add_response_header(response, "Content-Type", type.c_str());
    MHD_add_response_header(response, "Cache-Control", "no-store");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result send_text(MHD_Connection* connection, int status, std::string_view text) {
    return send(connection, RouteReply::of_text(status, text));
}

// Framing the library would otherwise settle its own way: two Content-Length headers that
// differ, or a transfer coding (the commands take plain bodies only).
bool framing_is_sound(MHD_Connection* connection) {
    struct Seen {
        std::optional<std::string> length;
        bool conflict = false;
        bool coding = false;
    } seen;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
            auto& s = *static_cast<Seen*>(cls);
            const std::string v = value ? value : "";
            if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
                if (s.length && *s.length != v) s.conflict = true;
                s.length = v;
            } else if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0 && strcasecmp(v.c_str(), "identity") != 0) {
                s.coding = true;
            }
            return MHD_YES;
        },
        &seen);
    return !seen.conflict && !seen.coding;
}

// The declared body length; nothing when none is declared.
std::optional<unsigned long long> declared_length(MHD_Connection* connection) {
    const char* v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!v) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (errno != 0 || end == v) return ~0ull;
    return n;
}

using Clock = std::chrono::steady_clock;

// Shuts down a connection's socket, which makes the library close it; under the deadlines'
// mutex.
void cut(HttpHost::Serving::Connection& c) {
    ::shutdown(c.fd, SHUT_RDWR);
    c.deadline.reset();
    c.closing = true;
}

// Shuts down the sockets of the connections past their deadline and waits for the next one.
void enforce_deadlines(HttpHost::Serving::Deadlines& d) {
    std::unique_lock lock(d.mutex);
    while (!d.stopping) {
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        for (HttpHost::Serving::Connection* c : d.open) {
            if (!c->deadline) continue;
            if (*c->deadline <= now) {
                cut(*c);
            } else if (!next || *c->deadline < *next) {
                next = c->deadline;
            }
        }
        if (next) d.changed.wait_until(lock, *next);
        else d.changed.wait(lock);
    }
}

// Starts the deadline of a connection's next request now (`start`), or lifts it.
void set_deadline(HttpHost::Serving& host, MHD_Connection* connection, bool start) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* c = info ? static_cast<HttpHost::Serving::Connection*>(info->socket_context) : nullptr;
    if (!c) return;
    auto& d = host.deadlines;
    std::lock_guard g(d.mutex);
    if (c->closing) return;
    if (start) c->deadline = Clock::now() + d.limit;
    else c->deadline.reset();
    d.changed.notify_all();
}

void on_connection(void* cls, MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code) {
    auto& d = static_cast<HttpHost::Serving*>(cls)->deadlines;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!info) return;
        auto* c = new HttpHost::Serving::Connection{info->connect_fd, Clock::now() + d.limit};
        std::lock_guard g(d.mutex);
        d.open.insert(c);
        *socket_context = c;
        // Beyond the bound: the request without the token that has waited longest gives way.
        std::size_t live = 0;
        HttpHost::Serving::Connection* longest = nullptr;
        for (HttpHost::Serving::Connection* o : d.open) {
            if (o->closing) continue;
            ++live;
            if (o->deadline && (!longest || *o->deadline < *longest->deadline)) longest = o;
        }
        if (live > d.connections && longest) cut(*longest);
        d.changed.notify_all();
        return;
    }
    auto* c = static_cast<HttpHost::Serving::Connection*>(*socket_context);
    if (!c) return;
    {
        std::lock_guard g(d.mutex);
        d.open.erase(c);
    }
    delete c;
    *socket_context = nullptr;
}

// Runs a command through the route and waits for its reply; nothing when the host stops
// first (the call is abandoned and its connection ends without an answer).
std::optional<RouteReply> invoke(HttpHost::Serving& host, std::string_view name, std::string body) {
    auto waits = host.waits;
    auto slot = std::make_shared<std::optional<RouteReply>>();
    route_invoke(host.commands, name, std::move(body), [waits, slot](RouteReply reply) {
        std::lock_guard g(waits->mutex);
        *slot = std::move(reply);
        waits->changed.notify_all();
    });
    std::unique_lock lock(waits->mutex);
    waits->changed.wait(lock, [&] { return slot->has_value() || waits->stopping; });
    if (!slot->has_value()) return std::nullopt;
    return std::move(*slot);
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                      const char* upload_data, std::size_t* upload_size, void** request_state) {
    auto& host = *static_cast<HttpHost::Serving*>(cls);
    const std::string_view path = url ? url : "";
    const std::string_view verb = method ? method : "";
    auto* upload = static_cast<Upload*>(*request_state);

    if (!upload) {
        // The head only: everything below is decided before any of the body is read. A reply
        // given now closes the connection after it (the body stays unread); an accepted
        // request is answered on a later call, which keeps the connection alive.
        if (!framing_is_sound(connection)) return send_text(connection, 400, kBadRequestText);
        auto fresh = std::make_unique<Upload>();
        if (verb == "POST" && path.starts_with(kInvokePrefix)) {
            const std::string key(kTokenHeader);
            const char* token = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, key.c_str());
            if (!token || host.token != token) return send_text(connection, 403, kForbiddenText);
            // A command may run for minutes; its client has shown the token.
            set_deadline(host, connection, false);
            const auto length = declared_length(connection);
            if (length && *length > kMaxJsonBytes) return send_text(connection, 413, too_large_text());
            if (length) fresh->body.reserve(static_cast<std::size_t>(*length));
            fresh->invoke = true;
        } else if (verb != "GET") {
            return send_text(connection, 405, kMethodNotAllowedText);
        } else if (const auto length = declared_length(connection); length && *length != 0) {
            return send_text(connection, 400, kBadRequestText);  // a GET carries no body
        }
        *request_state = fresh.release();
        return MHD_YES;
    }
    if (*upload_size != 0) {
        // Only a command has a body, bounded by its declared length.
        upload->body.append(upload_data, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    if (upload->invoke) {
        auto reply = invoke(host, path.substr(kInvokePrefix.size()), std::move(upload->body));
        return reply ? send(connection, std::move(*reply)) : MHD_NO;
    }
    const std::string key = path == "/" ? "/index.html" : std::string(path);
    auto asset = read_asset(key);
    if (!asset) return send_text(connection, 404, kNotFoundText);
    if (key == "/index.html")
        *asset = inject_script(*asset, bridge_script(kInvokePrefix, "new URLSearchParams(location.search).get('token') || ''"));
    return send(connection, RouteReply{200, mime_type(key), std::move(*asset), {}, false});
}

void on_completed(void* cls, MHD_Connection* connection, void** request_state, MHD_RequestTerminationCode) {
    delete static_cast<Upload*>(*request_state);
    *request_state = nullptr;
    // The next request on a kept-alive connection owes its head from now.
    set_deadline(*static_cast<HttpHost::Serving*>(cls), connection, true);
}

// The library's own diagnostics stay out of the process's standard error.
void quiet(void*, const char*, va_list) {}

}  // namespace

HttpHost::HttpHost(std::uint16_t port, std::unique_ptr<Serving> serving) : port_(port), serving_(std::move(serving)) {}

const std::string& HttpHost::token() const { return serving_->token; }

Result<std::unique_ptr<HttpHost>> HttpHost::start(CommandContext& commands, std::uint16_t port, std::string token,
                                                  HttpLimits limits) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SimError::message(os_error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        int err = errno;
        ::close(fd);
        return SimError::message(os_error_text(err));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (token.empty()) token = random_token();
    std::unique_ptr<HttpHost> host(
        new HttpHost(ntohs(addr.sin_port), std::unique_ptr<Serving>(new Serving{commands, std::move(token), std::make_shared<Serving::Waits>(), {}})));
    Serving& serving = *host->serving_;
    serving.deadlines.limit = std::chrono::seconds(limits.request_seconds);
    serving.deadlines.connections = limits.connections;
    serving.deadlines.thread = std::thread([&d = serving.deadlines] { enforce_deadlines(d); });
    host->daemon_ = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ERROR_LOG, 0, nullptr,
        nullptr, &on_request, &serving, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, kLibraryConnections * limits.connections,
        MHD_OPTION_CONNECTION_TIMEOUT, limits.idle_seconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMaxHeadBytes,
        MHD_OPTION_NOTIFY_COMPLETED, &on_completed, &serving, MHD_OPTION_NOTIFY_CONNECTION, &on_connection, &serving,
        MHD_OPTION_EXTERNAL_LOGGER, &quiet, nullptr, MHD_OPTION_END);
    if (!host->daemon_) {
        ::close(fd);
        host->stop();
        return SimError::message("the HTTP server could not start on 127.0.0.1:" + std::to_string(host->port_));
    }
    return host;
}

HttpHost::~HttpHost() { stop(); }

std::string HttpHost::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + serving_->token; }

void HttpHost::stop() {
    if (daemon_) {
        {
            std::lock_guard g(serving_->waits->mutex);
            serving_->waits->stopping = true;
            serving_->waits->changed.notify_all();
        }
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
    // Every connection is closed now.
    auto& d = serving_->deadlines;
    if (d.thread.joinable()) {
        {
            std::lock_guard g(d.mutex);
            d.stopping = true;
            d.changed.notify_all();
        }
        d.thread.join();
    }
}

}  // namespace quorin::app
