// The HTTP host's request handling: arbitrary bytes sent by a client over loopback to a real
// host, which must answer with an HTTP/1.1 status line or close the connection, and must go on
// serving the next client.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/http_host.hpp"
#include "app/fuzz/data_folder.hpp"
#include "app/store.hpp"

namespace {

using namespace quorin;
using namespace quorin::app;

struct World {
    World() {
        auto started = HttpHost::start(context, 0, "token", HttpLimits{.connections = 8, .idle_seconds = 2});
        if (!started) std::abort();
        host = std::move(*started);
    }
    ~World() { host.reset(); }
    fuzzing::DataFolder data;  // first: the store below lives in it
    Runtime runtime;
    FileStore store;
    CommandContext context{Shared{Gateway::create(), std::make_shared<server::StatusText>("gRPC · CPU")}, runtime, store};
    std::unique_ptr<HttpHost> host;
};

// Sends `bytes` on a new connection, ends the sending side and reads until the host closes.
// libFuzzer's -timeout alarm interrupts blocking calls now and then (EINTR): each is carried on
// where it stopped, since an interrupted call says nothing about the host.
std::string exchange(std::uint16_t port, const std::uint8_t* data, std::size_t size) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // An interrupted connect goes on by itself; wait until it is done.
        if (errno != EINTR) std::abort();
        pollfd ready{fd, POLLOUT, 0};
        while (::poll(&ready, 1, -1) < 0)
            if (errno != EINTR) std::abort();
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) std::abort();
    }
    const timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // the host has closed: what it answered is read below
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string in;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            in.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno == ECONNRESET) {
            break;
        } else if (errno != EINTR) {
            std::abort();  // the host neither answered nor closed
        }
    }
    ::close(fd);
    return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    const std::string answer = exchange(world.host->port(), data, size);
    if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0) std::abort();
    const std::uint8_t probe[] = "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (exchange(world.host->port(), probe, sizeof probe - 1).rfind("HTTP/1.1 200 ", 0) != 0) std::abort();
    return 0;
}
