// Hosting the server in a process: the address from the environment, the status text and
// the report when serving ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>

#include "server/hosting.hpp"
#include "server/proto/quorin.pb.h"
#include "tests/server/client.hpp"

namespace quorin::server {
namespace {

TEST(Hosting, ReadsTheListenAddressFromTheEnvironment) {
    struct Case {
        const char* value;  // null: unset
        std::string address;
    };
    const Case cases[] = {
        {nullptr, "127.0.0.1:50051"},
        {"127.0.0.1:7000", "127.0.0.1:7000"},
        {"", ""},
        {" localhost:1 ", " localhost:1 "},
        {"[::1]:\xff", "127.0.0.1:50051"},  // not valid UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        if (c.value)
            ::setenv("QUORIN_GRPC_ADDR", c.value, 1);
        else
            ::unsetenv("QUORIN_GRPC_ADDR");
        EXPECT_EQ(listen_address_from_environment(), c.address);
    }
    ::unsetenv("QUORIN_GRPC_ADDR");

    for (const auto& [value, allowed] : std::vector<std::pair<const char*, bool>>{
             {nullptr, false}, {"1", true}, {"0", false}, {"true", false}, {"1 ", false}, {"", false}}) {
        if (value)
            ::setenv("QUORIN_GRPC_ALLOW_REMOTE", value, 1);
        else
            ::unsetenv("QUORIN_GRPC_ALLOW_REMOTE");
        EXPECT_EQ(remote_allowed_by_environment(), allowed) << (value ? value : "unset");
    }
    ::unsetenv("QUORIN_GRPC_ALLOW_REMOTE");
}

TEST(Hosting, ComposesTheStatusTexts) {
    EXPECT_EQ(starting_status("127.0.0.1:50051", "CPU"), "gRPC 127.0.0.1:50051 · CPU");
    EXPECT_EQ(starting_status("", "GPU llvmpipe"), "gRPC  · GPU llvmpipe");
    EXPECT_EQ(failed_status("localhost:1", "invalid socket address syntax"),
              "gRPC localhost:1 未启动：invalid socket address syntax");
    EXPECT_EQ(failure_line("localhost:1", "invalid socket address syntax"),
              "gRPC server on localhost:1 stopped: invalid socket address syntax\n");
}

TEST(Hosting, TheStartingTextFollowsTheRendererUntilServingEnds) {
    // The renderer's description is asked on every read: a GPU lost while serving shows.
    std::string renderer = "GPU llvmpipe";
    StatusText status("127.0.0.1:50051", [&] { return renderer; });
    EXPECT_EQ(status.get(), "gRPC 127.0.0.1:50051 · GPU llvmpipe");
    renderer = "CPU（GPU llvmpipe 设备丢失，改用 CPU 出图）";
    EXPECT_EQ(status.get(), "gRPC 127.0.0.1:50051 · CPU（GPU llvmpipe 设备丢失，改用 CPU 出图）");
    // Once replaced the text stays as it was set.
    status.set(failed_status("127.0.0.1:50051", "server shut down"));
    renderer = "GPU other";
    EXPECT_EQ(status.get(), "gRPC 127.0.0.1:50051 未启动：server shut down");
}

TEST(Hosting, ReportsServingThatCannotStart) {
    struct Case {
        const char* address;
        bool allow_remote;
        std::string error;
        std::string warning;
    };
    const Case cases[] = {
        {"localhost:50051", false, "invalid socket address syntax", ""},
        {"0.0.0.0:0", false,
         "0.0.0.0:0 is not a loopback address and remote control has no authentication; set "
         "QUORIN_GRPC_ALLOW_REMOTE=1 to serve other hosts",
         ""},
        {"192.0.2.1:0", true, "transport error: failed to listen on 192.0.2.1:0: Cannot assign requested address (os error 99)",
         remote_warning_line("192.0.2.1:0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto status = std::make_shared<StatusText>(starting_status(c.address, "CPU"));
        ::testing::internal::CaptureStderr();
        {
            RemoteControl rc(c.address, {}, status, ServeOptions{.allow_remote = c.allow_remote, .pool = {}, .calls = {}});
            EXPECT_FALSE(rc.wait_listening());
            EXPECT_EQ(status->get(), failed_status(c.address, c.error));
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning + failure_line(c.address, c.error));
    }
}

TEST(Hosting, AnyEndOfServingIsReported) {
    auto status = std::make_shared<StatusText>(starting_status("127.0.0.1:0", "CPU"));
    ::testing::internal::CaptureStderr();
    {
        RemoteControl rc("127.0.0.1:0", {}, status, {});
        const auto bound = rc.wait_listening();
        ASSERT_TRUE(bound);
        EXPECT_TRUE(bound->starts_with("127.0.0.1:"));
        EXPECT_NE(*bound, "127.0.0.1:0");
        EXPECT_EQ(status->get(), "gRPC 127.0.0.1:0 · CPU");  // the configured text, not the bound one
        testing::RawClient client(*bound);
        EXPECT_EQ(client.call("/quorin.v1.Microscope/GetState", "").status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
        rc.stop();
        EXPECT_EQ(status->get(), "gRPC 127.0.0.1:0 未启动：server shut down");
        EXPECT_FALSE(rc.wait_listening());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "gRPC server on 127.0.0.1:0 stopped: server shut down\n");
}

TEST(Hosting, AReplacedServerLetsItsCallsUnderWayEndWithTheirResults) {
    using namespace std::chrono_literals;
    const std::string service = "/quorin.v1.Microscope/";
    // A quick method, and a long one whose work runs until released.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> long_started{0};
    auto reply = [] {
        grpc::Slice slice(std::string("done"));
        return Outcome{grpc::Status::OK, grpc::ByteBuffer(&slice, 1)};
    };
    std::vector<Method> methods;
    methods.push_back({service + "GetState", &v1::GetStateRequest::default_instance(),
                       [reply](const google::protobuf::Message&) { return Prepared{{}, reply}; }});
    methods.push_back({service + "GrabImage", &v1::GrabImageRequest::default_instance(),
                       [&, reply](const google::protobuf::Message&) {
                           return Prepared{{}, [&, reply] {
                                               ++long_started;
                                               released.wait();
                                               return reply();
                                           }};
                       }});
    // Once both calls are under way, a listener check that gets no time for its answer finds
    // the listener silent: every two checks the server is replaced, again and again. Until
    // then the listener answers, so the server of the two calls is the first one.
    auto status = std::make_shared<StatusText>(starting_status("127.0.0.1:0", "CPU"));
    const std::string why = "the listener stopped accepting connections; starting it again";
    std::atomic<bool> calls_under_way{false};
    const auto check = [&](std::string_view bound, std::chrono::milliseconds timeout) {
        return calls_under_way ? check_listener(bound, timeout) : ListenerHealth{};
    };
    auto run = [&] {
        RemoteControl rc("127.0.0.1:0", methods, status,
                         ServeOptions{.pool = {},
                                      .calls = {.request = 2s},
                                      .health_interval = 50ms,
                                      .health_timeout = 0ms,
                                      .check = check});
        // The long call is released when this ends, however it ends, before the server stops.
        struct ReleaseAtEnd {
            std::promise<void>& release;
            ~ReleaseAtEnd() {
                try {
                    release.set_value();
                } catch (const std::future_error&) {
                }
            }
        } release_at_end{release};
        const auto bound = rc.wait_listening();
        ASSERT_TRUE(bound);
        // On one connection: the long call, and a call whose request never comes.
        const auto connection = testing::StalledCall::connection(*bound);
        testing::StalledCall long_call(connection, service + "GrabImage");
        ASSERT_TRUE(long_call.started());
        ASSERT_TRUE(testing::wait_until([&] { return long_started == 1; }));
        testing::StalledCall unsent(connection, service + "GetState", false);
        ASSERT_TRUE(unsent.started());
        calls_under_way = true;

        // The server is replaced, and new connections are served meanwhile.
        EXPECT_TRUE(testing::wait_until([&] { return status->get() == failed_status("127.0.0.1:0", why); }));
        EXPECT_TRUE(testing::wait_until([&] {
            return testing::RawClient(*bound).call(service + "GetState", "", 2s).status.ok();
        }));
        // The call without its request ends by its limit, 2 s after it began: by then the
        // server of both calls has been replaced, and has been shutting down for a while. The
        // long call is still under way there, and ends with its result once its work is done.
        EXPECT_NE(unsent.status().error_code(), grpc::StatusCode::OK);
        EXPECT_EQ(long_started, 1);
        release.set_value();
        EXPECT_TRUE(long_call.replied());
        EXPECT_TRUE(long_call.status().ok());
    };
    ::testing::internal::CaptureStderr();
    run();
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(failure_line("127.0.0.1:0", why), 0), 0u);
}

}  // namespace
}  // namespace quorin::server
