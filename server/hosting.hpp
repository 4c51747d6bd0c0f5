// Hosting the remote-control server inside a process: the listen address from the
// environment, the status text shared with the desktop commands, serving on a thread of its
// own, and the report when serving ends.
//
// The status text has two forms: "gRPC {address} · {renderer}" from start-up on, and
// "gRPC {address} 未启动：{error}" once serving has ended. Any end counts, a requested stop
// included: the text never claims a server that is gone. The end is also written to standard
// error as the one line "gRPC server on {address} stopped: {error}".
//
// A server that listens is watched: when it cannot take new connections (the process has run
// out of file descriptors, or the listener has stopped accepting, as gRPC's does after one
// failed accept), the failed form says why, with the same standard-error line, until it serves
// again; a listener that has stopped is replaced by a new server on the same address and port,
// which takes the new connections while the old one lets its calls under way end with their
// results.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/gateway.hpp"
#include "server/serve.hpp"
#include "server/service.hpp"

namespace quorin::server {

inline constexpr std::string_view kDefaultAddress = "127.0.0.1:50051";

std::string starting_status(std::string_view address, std::string_view renderer);
std::string failed_status(std::string_view address, std::string_view error);

// The server status text behind its own mutex; held only to copy or replace the text.
class StatusText {
public:
    explicit StatusText(std::string text) : text_(std::move(text)) {}
    // The starting form for `address`, with the renderer's description asked afresh each time
    // (it changes when the GPU device is lost), until the text is replaced.
    StatusText(std::string address, std::function<std::string()> renderer)
        : address_(std::move(address)), renderer_(std::move(renderer)) {}
    std::string get() const {
        std::string address;
        std::function<std::string()> renderer;
        {
            std::lock_guard lock(mutex_);
            if (!renderer_) return text_;
            address = address_;
            renderer = renderer_;
        }
        return starting_status(address, renderer());
    }
    void set(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
        renderer_ = nullptr;
    }
    // Back to the text it was made with (the server serves again).
    void restore() {
        std::lock_guard lock(mutex_);
        text_ = initial_text_;
        renderer_ = initial_renderer_;
    }

private:
    mutable std::mutex mutex_;
    // The starting form's address and renderer while `renderer_` is set; otherwise the whole text.
    std::string address_;
    std::function<std::string()> renderer_;
    std::string text_;
    const std::string initial_text_ = text_;
    const std::function<std::string()> initial_renderer_ = renderer_;
};

// QUORIN_GRPC_ADDR as it is (an empty value stays empty), or kDefaultAddress when it is
// missing or not valid UTF-8.
std::string listen_address_from_environment();
// True when QUORIN_GRPC_ALLOW_REMOTE is exactly "1".
bool remote_allowed_by_environment();

// The standard-error line (with its line break) for serving that ended with `error`.
std::string failure_line(std::string_view address, std::string_view error);
// The standard-error line (with its line break) printed before serving a non-loopback address.
std::string remote_warning_line(std::string_view address);

// Raises the soft limit of open file descriptors to the hard one (at most kDescriptorCeiling),
// so that a burst of connections exhausts them much later. Run at start-up.
inline constexpr unsigned long kDescriptorCeiling = 65536;
void raise_descriptor_limit();

// The server hosted on a thread of its own. Start-up does not wait for it to listen.
class RemoteControl {
public:
    // Starts serving `address` with `methods`. When serving ends, for whatever reason, writes
    // failure_line to standard error and the failed form into `status`; so does an outage
    // (above), and `status` gets its starting form back once the server serves again.
    RemoteControl(std::string address, std::vector<Method> methods, std::shared_ptr<StatusText> status,
                  ServeOptions options);
    // Stops serving (an end like any other) and joins the thread.
    ~RemoteControl();
    RemoteControl(const RemoteControl&) = delete;
    RemoteControl& operator=(const RemoteControl&) = delete;

    // Blocks until the server listens or serving has ended: the bound address with its port
    // resolved ("127.0.0.1:43127"), or nothing when it has ended.
    std::optional<std::string> wait_listening();
    // Shuts the server down, waits for the calls under way and for the report. Idempotent.
    void stop();

private:
    void host(std::vector<Method> methods, ServeOptions options);
    // Watches the listening server until a stop is requested, replacing it when its listener
    // has stopped; returns the server then serving (none when a replacement could not start).
    std::unique_ptr<RunningServer> watch(std::unique_ptr<RunningServer> server, const std::vector<Method>& methods,
                                         const ServeOptions& options);
    // Puts the failed form with `why` into the status; the failure line is written once for an
    // outage (`current` empty until then), whatever its reasons until it serves again.
    void outage(std::optional<std::string>& current, const std::string& why);
    // Waits up to `pause`; true when a stop has been requested.
    bool stop_requested_within(std::chrono::milliseconds pause);
    void ended(const std::string& error);

    const std::string address_;
    const std::shared_ptr<StatusText> status_;
    std::mutex mutex_;
    std::condition_variable changed_;
    enum class Phase { Starting, Listening, Ended } phase_ = Phase::Starting;
    std::string bound_;
    bool stop_requested_ = false;
    std::thread thread_;
};

// Remote control of `gateway` hosted as every Quorin process hosts it: the address from
// QUORIN_GRPC_ADDR, a non-loopback address only with QUORIN_GRPC_ALLOW_REMOTE=1, and the
// status text "gRPC {address} · {renderer}" from the start.
struct HostedRemoteControl {
    std::string address;                  // as configured (shown in the status text)
    std::shared_ptr<StatusText> status;   // read by the desktop command grpc_status
    std::unique_ptr<RemoteControl> server;
};
HostedRemoteControl host_remote_control(std::shared_ptr<Gateway> gateway);

}  // namespace quorin::server
