#include "server/service.hpp"

#include <atomic>
#include <mutex>
#include <exception>
#include <new>

#include <grpcpp/alarm.h>

#include "server/decoder.hpp"

namespace quorin::server {
namespace {

// The text of a fault caught inside a call.
std::string fault_text(std::exception_ptr fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown fault";
    }
}

// One call. It lives from CreateReactor until gRPC reports it done (OnDone), and finishes
// exactly once, whatever happens in between.
class Call final : public grpc::ServerGenericBidiReactor {
public:
    Call(grpc::CallbackServerContext* context, const Method* method, WorkPool& pool, const CallLimits& limits)
        : context_(context), method_(method), pool_(pool), limits_(limits) {
        if (!method_) {
            finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
            return;
        }
        cancel_after(request_alarm_, limits_.request);
        StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
        request_alarm_.Cancel();
        if (!ok) {
            finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
            return;
        }
        grpc::Status refusal;
        try {
            refusal = start();
        } catch (...) {
            refusal = grpc::Status(grpc::StatusCode::INTERNAL, fault_text(std::current_exception()));
        }
        if (!refusal.ok()) finish(refusal);
    }

    void OnDone() override {
        {
            std::lock_guard g(watch_->mutex);
            watch_->done = true;
            watch_->slot.release();
        }
        request_alarm_.Cancel();
        send_alarm_.Cancel();
        delete this;
    }

private:
    // Decodes and prepares the request and queues its work. A status that is not OK ends
    // the call; OK means the work owns the call now.
    grpc::Status start() {
        std::vector<grpc::Slice> slices;
        request_.Dump(&slices).IgnoreError();
        std::string joined;
        std::string_view bytes;
        if (slices.size() == 1) {
            bytes = std::string_view(reinterpret_cast<const char*>(slices[0].begin()), slices[0].size());
        } else {
            for (const grpc::Slice& s : slices) joined.append(reinterpret_cast<const char*>(s.begin()), s.size());
            bytes = joined;
        }
        std::unique_ptr<google::protobuf::Message> message(method_->request->New());
        if (auto error = decode(bytes, *message)) return grpc::Status(grpc::StatusCode::INTERNAL, error->text());
        Prepared prepared = method_->prepare(*message);
        if (!prepared.work) return prepared.refusal;
        auto work = std::make_shared<std::function<Outcome()>>(std::move(prepared.work));
        const bool read_only = prepared.read_only;
        const bool queued = pool_.submit(prepared.lane, [this, work, read_only](ImageSlot slot) {
            if (read_only && context_->IsCancelled()) {
                finish(grpc::Status(grpc::StatusCode::CANCELLED, "call abandoned"));
                return;
            }
            run(*work, std::move(slot));
        });
        if (!queued) return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(kBusy));
        return grpc::Status::OK;
    }

    // On the pool: runs the work and finishes the call with its outcome.
    void run(const std::function<Outcome()>& work, ImageSlot slot) {
        Outcome outcome;
        try {
            outcome = work();
        } catch (...) {
            outcome = Outcome{grpc::Status(grpc::StatusCode::INTERNAL, fault_text(std::current_exception())), {}};
        }
        if (!outcome.status.ok()) {
            finish(outcome.status);
            return;
        }
        if (finished_.exchange(true)) return;
        reply_ = std::move(outcome.reply);
        // An image reply keeps its slot until gRPC is done with it (OnDone); a reply not sent
        // within the send limit cancels its call, which gives the slot back.
        {
            std::lock_guard g(watch_->mutex);
            watch_->slot = std::move(slot);
        }
        cancel_after(send_alarm_, limits_.send);
        StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
    }

    // Cancels the call once `limit` has passed, unless `alarm` is cancelled first or the call
    // has ended.
    void cancel_after(grpc::Alarm& alarm, std::chrono::milliseconds limit) {
        alarm.Set(std::chrono::system_clock::now() + limit, [watch = watch_](bool expired) {
            if (!expired) return;
            std::lock_guard g(watch->mutex);
            if (watch->done) return;
            watch->slot.release();
            watch->context->TryCancel();
        });
    }

    void finish(const grpc::Status& status) {
        if (finished_.exchange(true)) return;
        Finish(status);
    }

    // What the limits' alarms reach, which may fire as the call ends: `done` (set by OnDone)
    // tells them the context is gone. `slot` is an image reply's, while it is sent.
    struct Watch {
        explicit Watch(grpc::CallbackServerContext* call) : context(call) {}
        grpc::CallbackServerContext* context;
        std::mutex mutex;
        ImageSlot slot;
        bool done = false;
    };

    grpc::CallbackServerContext* context_;
    const Method* method_;
    WorkPool& pool_;
    const CallLimits& limits_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
    std::atomic<bool> finished_{false};
    std::shared_ptr<Watch> watch_ = std::make_shared<Watch>(context_);
    grpc::Alarm request_alarm_;
    grpc::Alarm send_alarm_;
};

}  // namespace

MicroscopeService::MicroscopeService(std::vector<Method> methods, WorkPool& pool, CallLimits limits)
    : methods_(std::move(methods)), pool_(pool), limits_(limits) {
    for (const Method& m : methods_) by_path_.emplace(m.path, &m);
}

const Method* MicroscopeService::route(std::string_view path) const {
    if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    const auto it = by_path_.find(path);
    return it == by_path_.end() ? nullptr : it->second;
}

grpc::ServerGenericBidiReactor* MicroscopeService::CreateReactor(grpc::GenericCallbackServerContext* context) {
    return new Call(context, route(context->method()), pool_, limits_);
}

}  // namespace quorin::server
