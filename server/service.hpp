// The service frame: routing of a call by its path, reading and decoding its one request,
// handing the work to the pool and finishing the call exactly once.
//
// Everything that reaches the server comes through here as raw bytes and a path:
// - a path that is not one of the methods' (compared byte for byte after dropping a query
//   part) is answered UNIMPLEMENTED with no message, without reading the request;
// - a call whose stream ends before its first message gets INTERNAL "Missing request
//   message."; bytes that do not decode get INTERNAL with the decoder's text;
// - a method's own refusal is sent as it is; accepted work runs on the pool, never on gRPC's
//   threads, and its reply or status finishes the call; work that only reads is skipped when
//   its client has gone before it starts; an image reply keeps its image slot until gRPC is
//   done sending it;
// - a call whose request has not arrived within the request limit, or whose reply has not been
//   sent within the send limit, is cancelled (and an image reply's slot given back): a client
//   that never sends or never reads cannot hold the image lane, nor keep a server that shuts
//   down (which waits for its calls) from ending;
// - a fault inside a call (an exception anywhere) ends that call with INTERNAL and the
//   fault's text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <google/protobuf/message.h>

#include "server/pool.hpp"

namespace quorin::server {

// The end of one call: a status, and the reply body when the status is OK.
struct Outcome {
    grpc::Status status;
    grpc::ByteBuffer reply;
};

// What a method makes of its decoded request: either a refusal, or work for the pool.
struct Prepared {
    grpc::Status refusal;          // used when `work` is empty
    std::function<Outcome()> work;  // runs on the pool
    WorkPool::Lane lane = WorkPool::Lane::General;
    // The work only reads: when its call has been abandoned before the work starts, it is
    // skipped (work that changes the simulator always runs to its end).
    bool read_only = false;
};

struct Method {
    std::string path;                          // "/quorin.v1.Microscope/GetState"
    const google::protobuf::Message* request;  // the request type's default instance
    // Checks the request and builds the work; runs on the thread that read the request.
    std::function<Prepared(const google::protobuf::Message&)> prepare;
};

// How long a call may take for what its client owes: its request, and the taking of its reply.
struct CallLimits {
    std::chrono::milliseconds request{10000};
    std::chrono::milliseconds send{10000};
};

// The text of the status sent when the pool's queue is full.
inline constexpr std::string_view kBusy = "server busy: too many calls waiting";

// A generic service with a decoder of its own, not the generated one: a request that does not
// decode is answered with this server's exact texts, which the generated code would not give.
class MicroscopeService final : public grpc::CallbackGenericService {
public:
    // `pool` must outlive every call.
    MicroscopeService(std::vector<Method> methods, WorkPool& pool, CallLimits limits);

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

    // The method a path names (a query part is dropped first); null for none.
    const Method* route(std::string_view path) const;

private:
    std::vector<Method> methods_;
    std::unordered_map<std::string_view, const Method*> by_path_;
    WorkPool& pool_;
    CallLimits limits_;
};

}  // namespace quorin::server
