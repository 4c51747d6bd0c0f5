#include "server/serve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>

#include <google/protobuf/stubs/logging.h>

#include "server/address.hpp"

namespace quorin::server {
namespace {

// While set, the error lines the gRPC library logs on this thread are kept here instead of
// being dropped (they explain a failed bind).
thread_local std::string* t_library_errors = nullptr;

void keep_or_drop(gpr_log_func_args* args) {
    if (t_library_errors && args->severity == GPR_LOG_SEVERITY_ERROR && args->message) {
        if (!t_library_errors->empty()) *t_library_errors += "; ";
        *t_library_errors += args->message;
    }
}

// The socket address of `a`, with its length.
struct RawAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
RawAddress raw_address(const SocketAddress& a) {
    RawAddress r;
    if (a.v6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&r.storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(a.port);
        ::inet_pton(AF_INET6, a.ip.c_str(), &sa->sin6_addr);
        r.length = sizeof *sa;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&r.storage);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(a.port);
        ::inet_pton(AF_INET, a.ip.c_str(), &sa->sin_addr);
        r.length = sizeof *sa;
    }
    return r;
}

// Why binding `a` failed: the operating system's answer to the same bind, else what the
// library said.
std::string bind_failure(const SocketAddress& a, const std::string& library_errors) {
    const std::string prefix = "transport error: failed to listen on " + a.text();
    const int fd = ::socket(a.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const RawAddress raw = raw_address(a);
        if (::bind(fd, raw.get(), raw.length) != 0) err = errno;
        ::close(fd);
    }
    if (err != 0) return prefix + ": " + os_error_message(err);
    return library_errors.empty() ? prefix : prefix + ": " + library_errors;
}

}  // namespace

std::string os_error_message(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

void silence_library_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        gpr_set_log_function(keep_or_drop);
        google::protobuf::SetLogHandler(nullptr);
    });
}

RunningServer::RunningServer(std::vector<Method> methods, const ServeOptions& options)
    : pool_(std::make_unique<WorkPool>(options.pool)), service_(std::move(methods), *pool_, options.calls) {}

RunningServer::~RunningServer() {
    shutdown();
    server_.reset();
    pool_.reset();  // every call has finished; the workers are idle
}

void RunningServer::wait() {
    if (server_) server_->Wait();
}

void RunningServer::shutdown() {
    if (!server_) return;
    // No deadline: past one, gRPC would cancel calls whose work still runs to its end, and
    // their clients, told they failed, might repeat what was done.
    std::call_once(shutdown_once_, [this] { server_->Shutdown(); });
}

ServerStart ServerStart::start(std::string_view address, std::vector<Method> methods, const ServeOptions& options) {
    silence_library_logging();
    const std::optional<SocketAddress> parsed = parse_socket_address(address);
    if (!parsed) return {nullptr, std::string(kInvalidAddress)};
    if (!parsed->loopback() && !options.allow_remote)
        return {nullptr, parsed->text() +
                             " is not a loopback address and remote control has no authentication; set "
                             "QUORIN_GRPC_ALLOW_REMOTE=1 to serve other hosts"};

    auto running = std::make_unique<RunningServer>(std::move(methods), options);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort(parsed->text(), grpc::InsecureServerCredentials(), &port);
    // A second server on the same port must fail, not share it.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // Requests are accepted uncompressed only.
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    builder.RegisterCallbackGenericService(&running->service_);
    // Messages in flight, in and out, count against one quota, so a burst of calls cannot
    // hold more than that.
    grpc::ResourceQuota quota("quorin-remote-control");
    quota.Resize(static_cast<std::size_t>(options.memory_quota));
    builder.SetResourceQuota(quota);
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, static_cast<int>(options.handshake_limit.count()));

    std::string library_errors;
    t_library_errors = &library_errors;
    running->server_ = builder.BuildAndStart();
    t_library_errors = nullptr;
    if (!running->server_ || port == 0) {
        running->server_.reset();
        return {nullptr, bind_failure(*parsed, library_errors)};
    }
    running->port_ = port;
    running->bound_ = parsed->with_port(static_cast<std::uint16_t>(port));
    return {std::move(running), {}};
}

ListenerHealth check_listener(std::string_view bound_address, std::chrono::milliseconds timeout) {
    using Kind = ListenerHealth::Kind;
    const std::optional<SocketAddress> a = parse_socket_address(bound_address);
    if (!a) return {Kind::Silent, EINVAL};
    const int fd = ::socket(a->v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return {Kind::NoDescriptors, errno};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Waits until `events` or the deadline; the events seen (0 at the deadline).
    auto await = [&](short events) -> short {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return 0;
            pollfd p{fd, events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n > 0) return p.revents;
            if (n < 0 && errno != EINTR) return POLLERR;
        }
    };
    const ListenerHealth health = [&]() -> ListenerHealth {
        const RawAddress raw = raw_address(*a);
        if (::connect(fd, raw.get(), raw.length) != 0) {
            if (errno != EINPROGRESS) return {Kind::Silent, errno};
            if (await(POLLOUT) == 0) return {Kind::Silent, ETIMEDOUT};
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) return {Kind::Silent, err};
        }
        // The client's connection preface and an empty SETTINGS frame: a server that took the
        // connection answers with its own SETTINGS.
        static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0";
        if (::send(fd, kPreface, sizeof kPreface - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kPreface - 1))
            return {Kind::Closed, errno};
        if (await(POLLIN) == 0) return {Kind::Silent, ETIMEDOUT};
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n > 0) return {Kind::Answered, 0};
        return {Kind::Closed, n < 0 ? errno : 0};
    }();
    ::close(fd);
    return health;
}

}  // namespace quorin::server
