/*
 * Runs the gRPC server on a thread owned by RemoteControl and keeps the status text and the
 * standard-error lines in step with it. The constructor starts host, which starts the server,
 * publishes its bound address and stays in watch until a stop is requested; ended reports both a
 * failed start and a finished run. Callers and the serving thread share phase_, bound_ and
 * stop_requested_ through mutex_, and changed_ signals a new phase as well as a stop request.
 */
#include "server/hosting.hpp"

#include <sys/resource.h>

#include <algorithm>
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

namespace {

// One line on standard error, at once.
void print_line(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// ServerStart::start, with a fault inside it as its error.
ServerStart start_serving(std::string_view address, const std::vector<Method>& methods, const ServeOptions& options) {
    // This runs on the serving thread, where an escaping exception would end the process through
    // std::terminate. A std::exception becomes the error of a start without a server, which host
    // and watch already handle.
    try {
        return ServerStart::start(address, methods, options);
    } catch (const std::exception& e) {
        return {nullptr, e.what()};
    }
}

}  // namespace

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // With a hard limit of 4096 the ceiling is 4096; with 524288 or no limit it is 65536. A soft
    // limit already at the ceiling or above it is left alone, so this never lowers one.
    const rlim_t ceiling = limit.rlim_max == RLIM_INFINITY ? kDescriptorCeiling
                                                           : std::min<rlim_t>(limit.rlim_max, kDescriptorCeiling);
    if (limit.rlim_cur >= ceiling) return;
    limit.rlim_cur = ceiling;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

RemoteControl::RemoteControl(std::string address, std::vector<Method> methods, std::shared_ptr<StatusText> status,
                             ServeOptions options)
    : address_(std::move(address)), status_(std::move(status)) {
    // Started in the body, once the other members are constructed, because host uses them from its
    // first steps.
    thread_ = std::thread([this, m = std::move(methods), options]() mutable { host(std::move(m), options); });
}

RemoteControl::~RemoteControl() { stop(); }

std::optional<std::string> RemoteControl::wait_listening() {
    std::unique_lock lock(mutex_);
    // Waits on the phase itself, so a call made after the change returns at once. After the end it
    // gives nothing, even though bound_ may still hold an address.
    changed_.wait(lock, [this] { return phase_ != Phase::Starting; });
    if (phase_ == Phase::Listening) return bound_;
    return std::nullopt;
}

void RemoteControl::stop() {
    {
        // The flag changes under the mutex so that a wait that has just tested it cannot miss the
        // notification. A stop during start-up takes effect only when watch first tests the flag.
        std::lock_guard lock(mutex_);
        stop_requested_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool RemoteControl::stop_requested_within(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, pause, [this] { return stop_requested_; });
}

void RemoteControl::outage(std::optional<std::string>& current, const std::string& why) {
    // Reasons A, A, B within one outage give one standard-error line and two status changes.
    if (current == why) return;
    if (!current) print_line(failure_line(address_, why));
    current = why;
    status_->set(failed_status(address_, why));
}

void RemoteControl::ended(const std::string& error) {
    // The report comes before the phase change, so a caller that wait_listening releases because
    // serving ended finds the failed status already in place.
    print_line(failure_line(address_, error));
    status_->set(failed_status(address_, error));
    std::lock_guard lock(mutex_);
    phase_ = Phase::Ended;
    changed_.notify_all();
}

void RemoteControl::host(std::vector<Method> methods, ServeOptions options) {
    if (const auto a = parse_socket_address(address_); a && !a->loopback() && options.allow_remote)
        print_line(remote_warning_line(address_));
    ServerStart start = start_serving(address_, methods, options);
    if (!start.server) {
        ended(start.error);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Set before the phase, under the same lock, so whoever sees Listening also sees the
        // address. watch reads bound_ without the lock, which works because only this thread
        // writes it.
        bound_ = start.server->bound_address();
        phase_ = Phase::Listening;
    }
    changed_.notify_all();
    std::unique_ptr<RunningServer> last = watch(std::move(start.server), methods, options);
    last.reset();  // shuts it down; every call under way has finished
    ended("server shut down");
}

std::unique_ptr<RunningServer> RemoteControl::watch(std::unique_ptr<RunningServer> server,
                                                    const std::vector<Method>& methods, const ServeOptions& options) {
    using Kind = ListenerHealth::Kind;
    std::optional<std::string> down;  // why it cannot take new connections, while it cannot
    int failed_checks = 0;            // in a row
    bool exhausted = false;           // descriptors ran out during this outage
    // Servers being shut down: a replaced server waits for its calls under way on a thread of
    // its own while the new one serves.
    std::vector<std::thread> retiring;
    while (!stop_requested_within(options.health_interval)) {
        // Starts on bound_, not address_, so that a port chosen at the first start is kept.
        if (!server) {
            // A replacement that could not start: try again.
            ServerStart again = start_serving(bound_, methods, options);
            if (!again.server) {
                outage(down, again.error);
                continue;
            }
            server = std::move(again.server);
        }
        const ListenerHealth health = options.check ? options.check(bound_, options.health_timeout)
                                                     : check_listener(bound_, options.health_timeout);
        if (health.kind == Kind::Answered) {
            // A single unanswered check followed by an answer was never reported, so there is
            // nothing to restore.
            if (down) status_->restore();
            down.reset();
            failed_checks = 0;
            exhausted = false;
            continue;
        }
        ++failed_checks;
        if (health.kind == Kind::NoDescriptors) {
            exhausted = true;
            outage(down, "cannot take new connections: " + os_error_message(health.error));
            continue;
        }
        // One check without an answer may be a moment of overload; two in a row, or one after
        // the descriptors ran out (when gRPC's listener gives up), mean it has stopped.
        if (failed_checks < 2 && !exhausted) continue;
        if (health.kind == Kind::Closed) {
            outage(down, "new connections are closed unanswered");
            continue;
        }
        outage(down, "the listener stopped accepting connections; starting it again");
        // The move leaves server null, which the loop below relies on to know that a replacement
        // is still needed.
        retiring.emplace_back([old = std::move(server)]() mutable { old.reset(); });
        // The old listener closes as its shutdown begins; until then the port is taken.
        for (int attempt = 0; attempt < 50 && !server; ++attempt) {
            ServerStart again = start_serving(bound_, methods, options);
            if (again.server) server = std::move(again.server);
            else if (stop_requested_within(std::chrono::milliseconds(100))) break;
        }
        failed_checks = 0;
        exhausted = false;
    }
    // Destroying a joinable std::thread would terminate the process, and joining also holds back
    // the end report until the replaced servers are gone.
    for (std::thread& t : retiring) t.join();
    return server;
}

HostedRemoteControl host_remote_control(std::shared_ptr<Gateway> gateway) {
    raise_descriptor_limit();
    HostedRemoteControl h;
    h.address = listen_address_from_environment();
    // The lambda takes its own copy of gateway here, before the pointer is moved into the backend
    // below.
    h.status = std::make_shared<StatusText>(h.address, [gateway] { return gateway->renderer(); });
    ServeOptions options;
    options.allow_remote = remote_allowed_by_environment();
    h.server = std::make_unique<RemoteControl>(h.address, microscope_methods(gateway_backend(std::move(gateway))),
                                               h.status, options);
    return h;
}

}  // namespace quorin::server
