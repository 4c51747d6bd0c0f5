// A raw gRPC client for the server tests: any path, any request bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

namespace quorin::server::testing {

struct RawReply {
    grpc::Status status;
    std::string bytes;
    std::multimap<std::string, std::string> initial_metadata;
    std::multimap<std::string, std::string> trailing_metadata;
};

class RawClient {
public:
    explicit RawClient(const std::string& address, int max_receive = -1) {
        grpc::ChannelArguments args;
        args.SetMaxReceiveMessageSize(max_receive);
        channel_ = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
        stub_ = std::make_unique<grpc::GenericStub>(channel_);
    }

    RawReply call(const std::string& path, const std::string& body,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20),
                  const std::vector<std::pair<std::string, std::string>>& metadata = {}) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + deadline);
        for (const auto& [k, v] : metadata) context.AddMetadata(k, v);
        grpc::Slice slice(body);
        grpc::ByteBuffer request(&slice, 1);
        grpc::ByteBuffer response;
        std::promise<grpc::Status> done;
        stub_->UnaryCall(&context, path, grpc::StubOptions(), &request, &response,
                         [&done](grpc::Status s) { done.set_value(std::move(s)); });
        RawReply r;
        r.status = done.get_future().get();
        std::vector<grpc::Slice> slices;
        if (response.Valid() && response.Dump(&slices).ok())
            for (const auto& s : slices) r.bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
        for (const auto& [k, v] : context.GetServerInitialMetadata())
            r.initial_metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
        for (const auto& [k, v] : context.GetServerTrailingMetadata())
            r.trailing_metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
        return r;
    }

private:
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<grpc::GenericStub> stub_;
};

// Waits until `ready()` holds, for at most 30 s; false when it never did.
template <class Ready>
bool wait_until(Ready ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A call that asks for `method` and never reads the reply until told to, on a connection that
// takes in little before it is read; or, with `send_request` false, a call whose request never
// comes.
class StalledCall {
public:
    // A connection of its own, for one stalled call or several.
    static std::shared_ptr<grpc::Channel> connection(const std::string& address) {
        grpc::ChannelArguments args;
        args.SetMaxReceiveMessageSize(-1);
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
        args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 << 10);
        return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    }

    StalledCall(const std::string& address, const std::string& method, bool send_request = true)
        : StalledCall(connection(address), method, send_request) {}
    StalledCall(std::shared_ptr<grpc::Channel> channel, const std::string& method, bool send_request = true)
        : channel_(std::move(channel)), stub_(std::make_unique<grpc::GenericStub>(channel_)) {
        call_ = stub_->PrepareCall(&context_, method, &cq_);
        call_->StartCall(tag(1));
        ok_ = next(1);
        if (!send_request) return;
        grpc::Slice empty("");
        grpc::ByteBuffer request(&empty, 1);
        call_->WriteLast(request, grpc::WriteOptions(), tag(2));
        ok_ = ok_ && next(2);
    }
    ~StalledCall() {
        context_.TryCancel();
        cq_.Shutdown();
        void* got = nullptr;
        bool ok = false;
        while (cq_.Next(&got, &ok)) {
        }
    }
    bool started() const { return ok_; }
    // Whether a reply arrives, now that the client reads at last (waits at most 10 s).
    bool replied() {
        grpc::ByteBuffer reply;
        call_->Read(&reply, tag(3));
        return next(3);
    }
    // The call's final status (waits at most 10 s for it: then UNKNOWN "no status").
    grpc::Status status() {
        grpc::Status status;
        call_->Finish(&status, tag(4));
        return next(4) ? status : grpc::Status(grpc::StatusCode::UNKNOWN, "no status");
    }

private:
    static void* tag(int n) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(n)); }
    bool next(int n) {
        void* got = nullptr;
        bool ok = false;
        const auto status = cq_.AsyncNext(&got, &ok, std::chrono::system_clock::now() + std::chrono::seconds(10));
        return status == grpc::CompletionQueue::GOT_EVENT && got == tag(n) && ok;
    }
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<grpc::GenericStub> stub_;
    grpc::CompletionQueue cq_;
    grpc::ClientContext context_;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
    bool ok_ = false;
};

}  // namespace quorin::server::testing
