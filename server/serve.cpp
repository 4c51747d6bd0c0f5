#include "server/serve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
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

// Why binding `a` failed: the operating system's answer to the same bind, else what the
// library said.
std::string bind_failure(const SocketAddress& a, const std::string& library_errors) {
    const std::string prefix = "transport error: failed to listen on " + a.text();
    const int fd = ::socket(a.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int r = 0;
        if (a.v6) {
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_port = htons(a.port);
            ::inet_pton(AF_INET6, a.ip.c_str(), &sa.sin6_addr);
            r = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        } else {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(a.port);
            ::inet_pton(AF_INET, a.ip.c_str(), &sa.sin_addr);
            r = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        }
        if (r != 0) err = errno;
        ::close(fd);
    }
    if (err != 0) return prefix + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
    return library_errors.empty() ? prefix : prefix + ": " + library_errors;
}

}  // namespace

void silence_library_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        gpr_set_log_function(keep_or_drop);
        google::protobuf::SetLogHandler(nullptr);
    });
}

RunningServer::RunningServer(std::vector<Method> methods, const ServeOptions& options)
    : pool_(std::make_unique<WorkPool>(options.pool)), service_(std::move(methods), *pool_, options.reply_send_limit) {}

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
    std::call_once(shutdown_once_, [this] { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); });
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

}  // namespace quorin::server
