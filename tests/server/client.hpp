// A raw gRPC client for the server tests: any path, any request bytes.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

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

}  // namespace quorin::server::testing
