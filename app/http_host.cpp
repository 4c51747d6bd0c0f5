#include "app/http_host.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/assets.hpp"
#include "app/bridge.hpp"
#include "app/store.hpp"

namespace quorin::app {

namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::string_view kInvokePrefix = "/invoke/";

struct Request {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    const std::string* header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return &v;
        return nullptr;
    }
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    default: return "Error";
    }
}

bool respond(int fd, int status, std::string_view type, std::string_view body, bool keep_alive) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " +
                       std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-store\r\n" + (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
    return send_all(fd, head) && send_all(fd, body);
}

bool respond_text(int fd, int status, std::string_view text, bool keep_alive) {
    return respond(fd, status, "text/plain; charset=utf-8", text, keep_alive);
}

// Reads from the socket into `buffer` until it holds at least `size` bytes.
bool fill(int fd, std::string& buffer, std::size_t size) {
    char chunk[1 << 16];
    while (buffer.size() < size) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

enum class ReadResult { Ok, Closed, Bad, TooLarge };

// Reads one request; `buffer` keeps what arrived beyond it.
ReadResult read_request(int fd, std::string& buffer, Request& req) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeaderBytes) return ReadResult::Bad;
        if (!fill(fd, buffer, buffer.size() + 1)) return ReadResult::Closed;
    }
    std::string_view head(buffer.data(), end);
    auto line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return ReadResult::Bad;
    req = Request{};
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(first.substr(sp2 + 1));
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return ReadResult::Bad;
        req.headers.emplace_back(lower(std::string(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }
    buffer.erase(0, end + 4);
    if (const auto* te = req.header("transfer-encoding"); te && lower(*te) != "identity") return ReadResult::Bad;
    std::size_t length = 0;
    if (const auto* cl = req.header("content-length")) {
        if (cl->empty() || cl->find_first_not_of("0123456789") != std::string::npos || cl->size() > 18) return ReadResult::Bad;
        length = std::stoull(*cl);
    }
    if (length > kMaxJsonBytes) return ReadResult::TooLarge;
    if (!fill(fd, buffer, length)) return ReadResult::Closed;
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return ReadResult::Ok;
}

}  // namespace

HttpHost::HttpHost(CommandContext& commands, int listener, std::uint16_t port, std::string token)
    : commands_(commands), listener_(listener), port_(port), token_(std::move(token)) {
    acceptor_ = std::thread([this] { accept_loop(); });
}

Result<std::unique_ptr<HttpHost>> HttpHost::start(CommandContext& commands, std::uint16_t port, std::string token) {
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
    return std::unique_ptr<HttpHost>(new HttpHost(commands, fd, ntohs(addr.sin_port), std::move(token)));
}

HttpHost::~HttpHost() { stop(); }

std::string HttpHost::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_; }

void HttpHost::stop() {
    if (stopping_.exchange(true)) {
        if (acceptor_.joinable()) acceptor_.join();
        return;
    }
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    std::list<Connection> connections;
    {
        std::lock_guard g(mutex_);
        for (auto& c : connections_)
            if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
        connections.swap(connections_);
    }
    for (auto& c : connections) c.thread.join();
}

void HttpHost::accept_loop() {
    while (!stopping_) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // the listener was shut down
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::list<Connection> finished;
        {
            std::lock_guard g(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            for (auto it = connections_.begin(); it != connections_.end();) {
                auto next = std::next(it);
                if (it->done) finished.splice(finished.end(), connections_, it);
                it = next;
            }
            connections_.push_back(Connection{fd, {}, false});
            Connection& c = connections_.back();
            c.thread = std::thread([this, &c] { serve_connection(c); });
        }
        for (auto& c : finished) c.thread.join();
    }
}

void HttpHost::serve_connection(Connection& connection) {
    const int fd = connection.fd;
    std::string buffer;
    for (;;) {
        Request req;
        auto read = read_request(fd, buffer, req);
        if (read == ReadResult::Closed) break;
        if (read == ReadResult::Bad) {
            respond_text(fd, 400, "bad request", false);
            break;
        }
        if (read == ReadResult::TooLarge) {
            respond_text(fd, 413, "request body larger than " + std::to_string(kMaxJsonBytes) + " bytes", false);
            break;
        }
        bool keep_alive = req.version == "HTTP/1.1";
        if (const auto* c = req.header("connection")) {
            std::string v = lower(*c);
            if (v == "close") keep_alive = false;
            else if (v == "keep-alive") keep_alive = true;
        }
        std::string path = req.target.substr(0, req.target.find('?'));
        bool ok = true;
        if (req.method == "POST" && path.starts_with(kInvokePrefix)) {
            const auto* token = req.header("x-quorin-token");
            if (!token || *token != token_) {
                ok = respond_text(fd, 403, "forbidden", keep_alive);
            } else {
                std::string name = percent_decode(std::string_view(path).substr(kInvokePrefix.size()));
                std::promise<Answer> promise;
                auto future = promise.get_future();
                auto shared = std::make_shared<std::promise<Answer>>(std::move(promise));
                if (!dispatch(commands_, name, std::move(req.body), [shared](Answer a) { shared->set_value(std::move(a)); })) {
                    ok = respond_text(fd, 404, "command " + name + " not found", keep_alive);
                } else {
                    Answer a = future.get();
                    switch (a.kind) {
                    case Answer::Kind::Json: ok = respond(fd, 200, "application/json", a.text, keep_alive); break;
                    case Answer::Kind::Binary:
                        ok = respond(fd, 200, "application/octet-stream",
                                     std::string_view(reinterpret_cast<const char*>(a.bytes.data.get()), a.bytes.size),
                                     keep_alive);
                        break;
                    case Answer::Kind::Failure: ok = respond_text(fd, 422, a.text, keep_alive); break;
                    }
                }
            }
        } else if (req.method == "GET") {
            const std::string key = path == "/" ? "/index.html" : path;
            auto asset = read_asset(key);
            if (!asset) {
                ok = respond_text(fd, 404, "not found", keep_alive);
            } else {
                if (key == "/index.html")
                    *asset = inject_script(*asset, bridge_script("/invoke/", "new URLSearchParams(location.search).get('token') || ''"));
                ok = respond(fd, 200, mime_type(key), *asset, keep_alive);
            }
        } else {
            ok = respond_text(fd, 405, "method not allowed", keep_alive);
        }
        if (!ok || !keep_alive) break;
    }
    std::lock_guard g(mutex_);
    ::close(fd);
    connection.done = true;
}

}  // namespace quorin::app
