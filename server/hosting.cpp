#include "server/hosting.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>

#include "server/address.hpp"
#include "server/decoder.hpp"
#include "server/methods.hpp"

namespace quorin::server {

std::string listen_address_from_environment() {
    const char* v = std::getenv("QUORIN_GRPC_ADDR");
    if (!v) return std::string(kDefaultAddress);
    const std::string_view text(v);
    if (!valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
        return std::string(kDefaultAddress);
    return std::string(text);
}

bool remote_allowed_by_environment() {
    const char* v = std::getenv("QUORIN_GRPC_ALLOW_REMOTE");
    return v && std::string_view(v) == "1";
}

std::string starting_status(std::string_view address, std::string_view renderer) {
    return "gRPC " + std::string(address) + " · " + std::string(renderer);
}

std::string failed_status(std::string_view address, std::string_view error) {
    return "gRPC " + std::string(address) + " 未启动：" + std::string(error);
}

std::string failure_line(std::string_view address, std::string_view error) {
    return "gRPC server on " + std::string(address) + " stopped: " + std::string(error) + "\n";
}

std::string remote_warning_line(std::string_view address) {
    return "warning: remote control on " + std::string(address) +
           " has no authentication: any host that reaches this port can drive the simulator\n";
}

RemoteControl::RemoteControl(std::string address, std::vector<Method> methods, std::shared_ptr<StatusText> status,
                             ServeOptions options)
    : address_(std::move(address)), status_(std::move(status)) {
    thread_ = std::thread([this, m = std::move(methods), options]() mutable { host(std::move(m), options); });
}

RemoteControl::~RemoteControl() { stop(); }

std::optional<std::string> RemoteControl::wait_listening() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return phase_ != Phase::Starting; });
    if (phase_ == Phase::Listening) return bound_;
    return std::nullopt;
}

void RemoteControl::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_requested_ = true;
        if (server_) server_->shutdown();
    }
    if (thread_.joinable()) thread_.join();
}

void RemoteControl::ended(const std::string& error) {
    const std::string line = failure_line(address_, error);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    status_->set(failed_status(address_, error));
    std::lock_guard lock(mutex_);
    phase_ = Phase::Ended;
    changed_.notify_all();
}

void RemoteControl::host(std::vector<Method> methods, ServeOptions options) {
    if (const auto a = parse_socket_address(address_); a && !a->loopback() && options.allow_remote) {
        const std::string line = remote_warning_line(address_);
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    ServerStart start;
    try {
        start = ServerStart::start(address_, std::move(methods), options);
    } catch (const std::exception& e) {
        start.error = e.what();
    }
    if (!start.server) {
        ended(start.error);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        server_ = start.server.get();
        bound_ = start.server->bound_address();
        phase_ = Phase::Listening;
        if (stop_requested_) server_->shutdown();
    }
    changed_.notify_all();
    start.server->wait();
    {
        std::lock_guard lock(mutex_);
        server_ = nullptr;
    }
    start.server.reset();  // every call under way has finished
    ended("server shut down");
}

HostedRemoteControl host_remote_control(std::shared_ptr<Gateway> gateway) {
    HostedRemoteControl h;
    h.address = listen_address_from_environment();
    h.status = std::make_shared<StatusText>(h.address, [gateway] { return gateway->renderer(); });
    ServeOptions options;
    options.allow_remote = remote_allowed_by_environment();
    h.server = std::make_unique<RemoteControl>(h.address, microscope_methods(gateway_backend(std::move(gateway))),
                                               h.status, options);
    return h;
}

}  // namespace quorin::server
