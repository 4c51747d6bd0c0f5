// The service frame and serving, over loopback with a real gRPC client. The methods here are
// small fixtures that show the frame's rules: routing, decoding, refusals, faults, the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include <grpcpp/generic/generic_stub.h>

#include "server/address.hpp"
#include "server/proto/quorin.pb.h"
#include "server/reply.hpp"
#include "server/serve.hpp"
#include "tests/server/client.hpp"
#include "tests/server/wire_bytes.hpp"

namespace quorin::server {
namespace {

namespace pb = ::quorin::v1;
using namespace std::chrono_literals;
using testing::RawClient;
using testing::RawReply;
using testing::StalledCall;
using testing::wait_until;

const std::string kService = "/quorin.v1.Microscope/";

// Shared by the fixture methods and the tests.
struct Probe {
    std::promise<void> release_promise;
    std::shared_future<void> released = release_promise.get_future().share();
    std::atomic<int> blocked_done{0};
    std::atomic<int> started{0};
    std::atomic<int> grabs_received{0};  // grab requests decoded and queued by the server
    std::atomic<int> reads_done{0};
    std::atomic<int> large_made{0};
};

Outcome holder_reply(const std::string& name, double pretilt) {
    pb::Holder h;
    h.set_name(name);
    h.set_pretilt(pretilt);
    return {grpc::Status::OK, encode(h)};
}

std::vector<Method> fixture_methods(std::shared_ptr<Probe> probe) {
    std::vector<Method> m;
    m.push_back({kService + "GetState", &pb::GetStateRequest::default_instance(),
                 [](const google::protobuf::Message&) { return Prepared{{}, [] { return holder_reply("state", 0); }}; }});
    m.push_back({kService + "SetPretilt", &pb::SetPretiltRequest::default_instance(),
                 [](const google::protobuf::Message& msg) {
                     const double p = static_cast<const pb::SetPretiltRequest&>(msg).pretilt();
                     if (p < 0) return Prepared{grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "negative pretilt"), {}};
                     if (p > 100)
                         return Prepared{{}, [] {
                                             return Outcome{grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "too much"), {}};
                                         }};
                     return Prepared{{}, [p] { return holder_reply("pretilt", p); }};
                 }});
    m.push_back({kService + "LinkZ", &pb::LinkZRequest::default_instance(),
                 [](const google::protobuf::Message&) -> Prepared { throw std::runtime_error("prepare broke"); }});
    m.push_back({kService + "StopStage", &pb::StopStageRequest::default_instance(),
                 [](const google::protobuf::Message&) {
                     return Prepared{{}, []() -> Outcome { throw std::runtime_error("work broke"); }};
                 }});
    m.push_back({kService + "StopPatterning", &pb::StopPatterningRequest::default_instance(),
                 [](const google::protobuf::Message&) {
                     return Prepared{{}, []() -> Outcome { throw std::bad_alloc(); }};
                 }});
    m.push_back({kService + "GrabImage", &pb::GrabImageRequest::default_instance(),
                 [probe](const google::protobuf::Message&) {
                     ++probe->grabs_received;
                     return Prepared{{},
                                     [probe] {
                                         ++probe->started;
                                         probe->released.wait();
                                         ++probe->blocked_done;
                                         return holder_reply("image", 0);
                                     },
                                     WorkPool::Lane::Image};
                 }});
    m.push_back({kService + "GetPresets", &pb::GetPresetsRequest::default_instance(),
                 [probe](const google::protobuf::Message&) {
                     return Prepared{{},
                                     [probe] {
                                         ++probe->reads_done;
                                         return holder_reply("presets", 0);
                                     },
                                     WorkPool::Lane::General, true};
                 }});
    // A large image reply (32 MiB).
    m.push_back({kService + "SputterCoat", &pb::SputterCoatRequest::default_instance(),
                 [probe](const google::protobuf::Message&) {
                     return Prepared{{},
                                     [probe] {
                                         Outcome o = holder_reply(std::string(std::size_t{32} << 20, 'x'), 0);
                                         ++probe->large_made;
                                         return o;
                                     },
                                     WorkPool::Lane::Image};
                 }});
    // A large reply of the general lane (32 MiB).
    m.push_back({kService + "SetMachine", &pb::SetMachineRequest::default_instance(),
                 [probe](const google::protobuf::Message&) {
                     return Prepared{{}, [probe] {
                                         Outcome o = holder_reply(std::string(std::size_t{32} << 20, 'x'), 0);
                                         ++probe->large_made;
                                         return o;
                                     }};
                 }});
    return m;
}

class Frame : public ::testing::Test {
protected:
    void start(WorkPool::Limits limits = {}, CallLimits calls = {}) {
        ServeOptions options;
        options.pool = limits;
        options.calls = calls;
        ServerStart s = ServerStart::start("127.0.0.1:0", fixture_methods(probe), options);
        ASSERT_TRUE(s.server) << s.error;
        server = std::move(s.server);
        client = std::make_unique<RawClient>(server->bound_address());
    }
    void TearDown() override {
        try {
            probe->release_promise.set_value();
        } catch (const std::future_error&) {
        }
        client.reset();
        server.reset();
    }
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    std::unique_ptr<RunningServer> server;
    std::unique_ptr<RawClient> client;
};

TEST_F(Frame, RoutesByTheExactPath) {
    start();
    struct Case {
        std::string path;
        bool routed;
    };
    const Case cases[] = {
        {kService + "GetState", true},
        {kService + "GetState?trace=1&x=%2F", true},
        {kService + "GetState?", true},
        {kService + "getstate", false},
        {kService + "GetState/", false},
        {kService + "GetStat", false},
        {kService + "GetStateX", false},
        {kService, false},
        {"/quorin.v1.microscope/GetState", false},
        {"/quorin.v2.Microscope/GetState", false},
        {"/grpc.health.v1.Health/Check", false},
        {"/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = client->call(c.path, "");
        if (c.routed) {
            ASSERT_TRUE(r.status.ok()) << r.status.error_message();
            pb::Holder h;
            ASSERT_TRUE(h.ParseFromString(r.bytes));
            EXPECT_EQ(h.name(), "state");
        } else {
            EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
            EXPECT_EQ(r.status.error_message(), "");
            EXPECT_EQ(r.bytes, "");
        }
    }
}

TEST_F(Frame, EndsEachCallWithItsOutcome) {
    start();
    using grpc::StatusCode;
    struct Case {
        const char* what;
        std::string path;
        std::string body;
        StatusCode code;
        std::string message;
    };
    const Case cases[] = {
        {"accepted", kService + "SetPretilt", wire::df(1, 0.5), StatusCode::OK, ""},
        {"decode error", kService + "SetPretilt", wire::vf(1, 5), StatusCode::INTERNAL,
         "failed to decode Protobuf message: SetPretiltRequest.pretilt: invalid wire type: Varint (expected SixtyFourBit)"},
        {"method's refusal", kService + "SetPretilt", wire::df(1, -1), StatusCode::INVALID_ARGUMENT, "negative pretilt"},
        {"work's status", kService + "SetPretilt", wire::df(1, 101), StatusCode::FAILED_PRECONDITION, "too much"},
        {"fault while preparing", kService + "LinkZ", "", StatusCode::INTERNAL, "prepare broke"},
        {"fault in the work", kService + "StopStage", "", StatusCode::INTERNAL, "work broke"},
        {"allocation failure", kService + "StopPatterning", "", StatusCode::INTERNAL, "out of memory"},
        {"served after the faults", kService + "GetState", "", StatusCode::OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = client->call(c.path, c.body);
        EXPECT_EQ(r.status.error_code(), c.code);
        EXPECT_EQ(r.status.error_message(), c.message);
        EXPECT_EQ(r.status.error_details(), "");
        if (c.code == StatusCode::OK) {
            EXPECT_FALSE(r.bytes.empty());
        }
    }
}

TEST_F(Frame, IgnoresRequestMetadataAndSendsNone) {
    start();
    const auto r = client->call(kService + "SetPretilt", wire::df(1, 0.25), 20s,
                                {{"authorization", "Bearer x"}, {"x-custom", "1"}, {"x-bin-bin", "\x01\x02"}});
    ASSERT_TRUE(r.status.ok());
    pb::Holder h;
    ASSERT_TRUE(h.ParseFromString(r.bytes));
    EXPECT_EQ(h.pretilt(), 0.25);
    for (const auto* md : {&r.initial_metadata, &r.trailing_metadata})
        for (const auto& [k, v] : *md) EXPECT_TRUE(k.rfind("grpc-", 0) == 0) << k;
}

TEST_F(Frame, RefusesCallsBeyondTheQueueAndFinishesAbandonedWork) {
    start({.workers = 1, .queue = 2, .image_slots = 1});
    // One call runs (holding the only worker), two wait; their clients give up before the
    // work is released. The deadline only has to outlast the busy call below: were one of the
    // three to give up first, its place in the queue would take the busy call in. It is long
    // enough for all four to reach the server on a loaded machine under the sanitizers.
    std::vector<std::thread> callers;
    std::atomic<int> deadline_exceeded{0};
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&] {
            const auto r = client->call(kService + "GrabImage", "", 30s);
            if (r.status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) ++deadline_exceeded;
        });
        const bool arrived = wait_until([&] { return probe->grabs_received > i; }) &&
                             (i > 0 || wait_until([&] { return probe->started == 1; }));
        if (!arrived) {
            probe->release_promise.set_value();
            for (auto& t : callers) t.join();
            FAIL() << "grab " << i << " never reached the server";
        }
    }
    const auto busy = client->call(kService + "GrabImage", "");
    EXPECT_EQ(busy.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(busy.status.error_message(), kBusy);
    for (auto& t : callers) t.join();
    EXPECT_EQ(deadline_exceeded, 3);
    // The abandoned work still runs to its end once it may.
    probe->release_promise.set_value();
    EXPECT_TRUE(wait_until([&] { return probe->blocked_done == 3; }));
    EXPECT_EQ(probe->blocked_done, 3);
    EXPECT_TRUE(client->call(kService + "GetState", "").status.ok());
}

TEST_F(Frame, AnImageReplyHoldsItsSlotUntilItHasBeenSent) {
    // A send limit far beyond the test: the slot can come back only by the reply's being sent
    // or its client's giving up.
    start({.workers = 2, .queue = 8, .image_slots = 1}, {.send = std::chrono::hours(1)});
    probe->release_promise.set_value();  // the fixture grabs answer at once
    // A client that asks for a large image and does not read the reply, on a connection of
    // its own that takes in little before it is read.
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 << 10);
    auto channel = grpc::CreateCustomChannel(server->bound_address(), grpc::InsecureChannelCredentials(), args);
    grpc::GenericStub stub(channel);
    grpc::CompletionQueue cq;
    grpc::ClientContext context;
    auto stalled = stub.PrepareCall(&context, kService + "SputterCoat", &cq);
    auto step = [&cq](int tag) {
        void* got = nullptr;
        bool ok = false;
        EXPECT_TRUE(cq.Next(&got, &ok));
        EXPECT_EQ(got, reinterpret_cast<void*>(static_cast<std::intptr_t>(tag)));
        EXPECT_TRUE(ok);
    };
    stalled->StartCall(reinterpret_cast<void*>(1));
    step(1);
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1);
    stalled->WriteLast(request, grpc::WriteOptions(), reinterpret_cast<void*>(2));
    step(2);
    ASSERT_TRUE(wait_until([&] { return probe->large_made == 1; }));
    // While that reply waits for its reader, no other image work starts; small calls go on.
    EXPECT_EQ(client->call(kService + "GrabImage", "", 1s).status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(probe->started, 0);
    EXPECT_TRUE(client->call(kService + "GetState", "").status.ok());
    // Once that client gives up, the slot is free again.
    context.TryCancel();
    EXPECT_TRUE(client->call(kService + "GrabImage", "").status.ok());
    EXPECT_EQ(probe->started, 2);  // the grab given up above ran too (it is not a read)
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
}

TEST_F(Frame, ClientsThatNeverReadGiveTheirImageSlotsBackAfterTheSendLimit) {
    start({.workers = 4, .queue = 8, .image_slots = 2}, {.send = 1s});
    StalledCall first(server->bound_address(), kService + "SputterCoat");
    StalledCall second(server->bound_address(), kService + "SputterCoat");
    ASSERT_TRUE(first.started() && second.started());
    ASSERT_TRUE(wait_until([&] { return probe->large_made == 2; }));
    // Both slots are held by replies nobody reads. Two grabs of other clients still run side
    // by side once the send limit has passed: both slots have been given back.
    const auto asked = std::chrono::steady_clock::now();
    std::vector<std::thread> grabs;
    std::atomic<int> grabbed{0};
    for (int i = 0; i < 2; ++i)
        grabs.emplace_back([&] {
            RawClient other(server->bound_address());
            if (other.call(kService + "GrabImage", "", 20s).status.ok()) ++grabbed;
        });
    EXPECT_TRUE(wait_until([&] { return probe->started == 2; }));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    probe->release_promise.set_value();
    for (auto& g : grabs) g.join();
    EXPECT_EQ(grabbed, 2);
    // The stalled calls ended without their replies.
    EXPECT_FALSE(first.replied());
    EXPECT_FALSE(second.replied());
}

TEST_F(Frame, ShuttingDownWaitsForTheWorkUnderWayButNotForClientsThatStall) {
    start({.workers = 2, .queue = 8, .image_slots = 1}, {.request = 1s, .send = 1s});
    // A call whose work takes long (the fixture grab, until released).
    auto long_call = std::async(std::launch::async, [&] { return client->call(kService + "GrabImage", "", 60s); });
    ASSERT_TRUE(wait_until([&] { return probe->started == 1; }));
    // A client that never sends its request, and one that never takes its reply (not an image).
    StalledCall unsent(server->bound_address(), kService + "GetState", false);
    StalledCall unread(server->bound_address(), kService + "SetMachine");
    ASSERT_TRUE(unsent.started() && unread.started());
    ASSERT_TRUE(wait_until([&] { return probe->large_made == 1; }));

    std::thread stopping([&] { server->shutdown(); });
    // The stalled calls end by their limits (cancelled, which their clients see as cancelled
    // or unavailable), not by the shutdown's ending every call.
    for (StalledCall* stalled : {&unsent, &unread}) {
        const grpc::StatusCode code = stalled->status().error_code();
        EXPECT_TRUE(code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::UNAVAILABLE) << code;
    }
    // The long call is still under way and ends with its own result.
    EXPECT_EQ(probe->blocked_done, 0);
    probe->release_promise.set_value();
    const RawReply r = long_call.get();
    stopping.join();
    ASSERT_TRUE(r.status.ok()) << r.status.error_code() << " " << r.status.error_message();
    pb::Holder h;
    ASSERT_TRUE(h.ParseFromString(r.bytes));
    EXPECT_EQ(h.name(), "image");
}

TEST_F(Frame, SkipsReadsWhoseClientsHaveGone) {
    start({.workers = 1, .queue = 8, .image_slots = 1});
    std::thread holder([&] { client->call(kService + "GrabImage", ""); });
    if (!wait_until([&] { return probe->started == 1; })) {
        probe->release_promise.set_value();
        holder.join();
        FAIL() << "the holding grab never started";
    }
    // Queued behind the held worker, given up before they start.
    EXPECT_EQ(client->call(kService + "GetPresets", "", 2s).status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(client->call(kService + "GrabImage", "", 2s).status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_TRUE(wait_until([&] { return probe->grabs_received == 2; }));
    probe->release_promise.set_value();
    holder.join();
    // The queue has drained once a fresh call behind it is answered.
    EXPECT_TRUE(client->call(kService + "GetPresets", "").status.ok());
    EXPECT_EQ(probe->reads_done, 1);  // only the last read ran
    // Work that is not a read runs to its end: the given-up grab, on the image lane, may still
    // be finishing when the read on the general lane has been answered.
    EXPECT_TRUE(wait_until([&] { return probe->blocked_done == 2; }));
    EXPECT_EQ(probe->blocked_done, 2);
}

TEST(Serve, RefusesAddressesItMustNotServe) {
    struct Case {
        const char* address;
        bool allow_remote;
        std::string error;
    };
    const Case cases[] = {
        {"localhost:50051", false, "invalid socket address syntax"},
        {"localhost:50051", true, "invalid socket address syntax"},
        {"", false, "invalid socket address syntax"},
        {"127.0.0.1", false, "invalid socket address syntax"},
        {"0.0.0.0:0", false,
         "0.0.0.0:0 is not a loopback address and remote control has no authentication; set "
         "QUORIN_GRPC_ALLOW_REMOTE=1 to serve other hosts"},
        {"[::]:0", false,
         "[::]:0 is not a loopback address and remote control has no authentication; set "
         "QUORIN_GRPC_ALLOW_REMOTE=1 to serve other hosts"},
        // Allowed, but not an address of this machine (TEST-NET-1): the bind itself fails.
        {"192.0.2.1:0", true,
         "transport error: failed to listen on 192.0.2.1:0: Cannot assign requested address (os error 99)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        ServeOptions options;
        options.allow_remote = c.allow_remote;
        const ServerStart s = ServerStart::start(c.address, {}, options);
        EXPECT_FALSE(s.server);
        EXPECT_EQ(s.error, c.error);
    }
}

TEST(Serve, ASecondServerOnTheSamePortFails) {
    for (const char* any_port : {"127.0.0.1:0", "[::1]:0"}) {
        SCOPED_TRACE(any_port);
        ServerStart first = ServerStart::start(any_port, {}, {});
        ASSERT_TRUE(first.server) << first.error;
        const std::string taken = first.server->bound_address();
        ASSERT_NE(first.server->port(), 0);
        EXPECT_EQ(parse_socket_address(taken)->port, first.server->port());
        const ServerStart second = ServerStart::start(taken, {}, {});
        EXPECT_FALSE(second.server);
        EXPECT_EQ(second.error, "transport error: failed to listen on " + taken + ": Address already in use (os error 98)");
        // The first one still answers (with UNIMPLEMENTED: it serves no methods).
        RawClient client(taken);
        EXPECT_EQ(client.call("/quorin.v1.Microscope/GetState", "").status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    }
}

}  // namespace
}  // namespace quorin::server
