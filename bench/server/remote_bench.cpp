// Remote-control server end to end: the real gateway behind the real server on loopback,
// called through the generated C++ stub.
#include <benchmark/benchmark.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/gateway.hpp"
#include "server/methods.hpp"
#include "server/proto/quorin.grpc.pb.h"
#include "server/serve.hpp"

namespace {

using namespace quorin;
using namespace quorin::server;
namespace pb = ::quorin::v1;

// One gateway and one server for the whole run.
struct Remote {
    std::shared_ptr<Gateway> gateway = Gateway::create();
    std::unique_ptr<RunningServer> server;
    Remote() {
        // With the ion beam imaging, its damage changes the scene at every settle and a grab
        // would trace afresh whenever the clock has moved; blanked, the scene stays as it is
        // and every timed grab, remote or direct, finds its signal in the cache.
        ColumnUpdate blank;
        blank.blanked = true;
        if (!gateway->submit(op::SetBeam{Beam::Ion, blank})) throw std::runtime_error("blanking the ion beam failed");
        ServerStart s = ServerStart::start("127.0.0.1:0", microscope_methods(gateway_backend(gateway)), {});
        if (!s.server) throw std::runtime_error(s.error);
        server = std::move(s.server);
    }
    // A client with a connection of its own.
    std::unique_ptr<pb::Microscope::Stub> client() const {
        grpc::ChannelArguments args;
        args.SetMaxReceiveMessageSize(-1);
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        return pb::Microscope::NewStub(
            grpc::CreateCustomChannel(server->bound_address(), grpc::InsecureChannelCredentials(), args));
    }
};

Remote& remote() {
    static Remote r;
    return r;
}

// A GrabImage round trip, and beside it the same grab submitted to the gateway directly: the
// difference is what the server adds (decoding, the pool, encoding, transport).
void BM_GrabImageOverhead(benchmark::State& st) {
    Remote& r = remote();
    auto stub = r.client();
    const auto side = static_cast<std::uint32_t>(st.range(0));
    pb::GrabImageRequest request;
    request.set_beam(pb::BEAM_ELECTRON);
    request.set_width(side);
    request.set_height(side);
    // One grab first, so that every timed grab finds the same traced signal in the cache and
    // both roads only add noise to it.
    {
        grpc::ClientContext ctx;
        pb::Image image;
        if (!stub->GrabImage(&ctx, request, &image).ok()) st.SkipWithError("first grab failed");
    }
    double remote_s = 0, direct_s = 0;
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        grpc::ClientContext ctx;
        pb::Image image;
        const grpc::Status s = stub->GrabImage(&ctx, request, &image);
        auto t1 = std::chrono::steady_clock::now();
        if (!s.ok()) st.SkipWithError(s.error_message().c_str());
        Result<Reply> direct = r.gateway->submit(op::GrabImage{ImageRequest{Beam::Electron, side, side, {}, {}}});
        auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(direct);
        remote_s += std::chrono::duration<double>(t1 - t0).count();
        direct_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(st.iterations());
    st.counters["remote_ms"] = remote_s / n * 1e3;
    st.counters["render_ms"] = direct_s / n * 1e3;
    st.counters["overhead_ms"] = (remote_s - direct_s) / n * 1e3;
}
BENCHMARK(BM_GrabImageOverhead)->Arg(64)->Arg(512)->Arg(2048)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Small calls from many clients at once: GetState round trips, each client on its own
// connection; items per second is the server's throughput.
void BM_SmallCalls(benchmark::State& st) {
    static std::mutex m;
    std::unique_ptr<pb::Microscope::Stub> stub;
    {
        std::lock_guard l(m);
        stub = remote().client();
    }
    pb::GetStateRequest request;
    for (auto _ : st) {
        grpc::ClientContext ctx;
        pb::MicroscopeState reply;
        const grpc::Status s = stub->GetState(&ctx, request, &reply);
        if (!s.ok()) st.SkipWithError(s.error_message().c_str());
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SmallCalls)->Threads(1)->Threads(32)->UseRealTime();

}  // namespace
