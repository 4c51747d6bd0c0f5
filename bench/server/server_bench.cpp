// Remote-control server: encoding replies.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/state.hpp"
#include "server/convert.hpp"
#include "server/reply.hpp"

namespace {

using namespace quorin;
using namespace quorin::server;

// Times turning core state and images into gRPC byte buffers. The snapshot comes from a microscope
// created, settled and read at one instant, so no simulated time passes in it. Both image
// benchmarks wrap it in equal images and send them by different routes, with image building
// outside the timed span so that their figures compare.
MicroscopeState fresh_state() {
    const Instant t0 = Instant{} + std::chrono::hours(10);
    Microscope m = Microscope::create(t0);
    m.settle(t0);
    return m.snapshot(t0);
}

// A full state reply: core snapshot to message to one encoded buffer.
void BM_EncodeState(benchmark::State& st) {
    const MicroscopeState s = fresh_state();
    std::size_t bytes = 0;
    for (auto _ : st) {
        const grpc::ByteBuffer b = encode(convert::state_to_pb(s));
        bytes = b.Length();
        benchmark::DoNotOptimize(bytes);
    }
    st.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeState);

Image image_of(std::uint32_t side, const MicroscopeState& s) {
    Image img;
    img.state = s;
    img.width = img.height = side;
    img.pixel_size = 1e-9;
    img.beam = Beam::Ion;
    // Widening side before multiplying keeps the product out of 32-bit arithmetic, where a side of
    // 65536 would wrap to 0.
    img.pixels.assign(std::size_t{side} * side, 128);
    return img;
}

// The image reply as sent: the pixel buffer handed over, never copied.
void BM_ImageReply(benchmark::State& st) {
    const auto side = static_cast<std::uint32_t>(st.range(0));
    const MicroscopeState s = fresh_state();
    for (auto _ : st) {
        st.PauseTiming();
        // The reply consumes the image by move, so each pass needs a new one, built while the
        // clock is stopped.
        Image img = image_of(side, s);
        st.ResumeTiming();
        grpc::ByteBuffer b = image_reply(std::move(img));
        benchmark::DoNotOptimize(b.Length());
        st.PauseTiming();
        // Clearing here drops the buffer's contents while timing is paused; left to the
        // destructor, that release would run after timing resumes.
        b.Clear();
        st.ResumeTiming();
    }
    // Counts pixel bytes only, one per pixel: a side of 1024 gives 1,048,576 bytes per pass,
    // without the state or framing.
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * side * side);
}
BENCHMARK(BM_ImageReply)->Arg(1024)->Arg(4096)->Arg(8192)->Iterations(10)->Unit(benchmark::kMillisecond);

// For comparison: the generated message with its bytes field, serialised (two copies).
void BM_ImageReplyViaMessage(benchmark::State& st) {
    const auto side = static_cast<std::uint32_t>(st.range(0));
    const MicroscopeState s = fresh_state();
    for (auto _ : st) {
        st.PauseTiming();
        Image img = image_of(side, s);
        st.ResumeTiming();
        pb::Image m;
        m.set_beam(pb::BEAM_ION);
        m.set_width(img.width);
        m.set_height(img.height);
        // The first copy is made here, from the pixel vector into a string; encode makes the
        // second.
        m.set_pixels(std::string(img.pixels.begin(), img.pixels.end()));
        m.set_pixel_size(img.pixel_size);
        *m.mutable_state() = convert::state_to_pb(img.state);
        grpc::ByteBuffer b = encode(m);
        benchmark::DoNotOptimize(b.Length());
        st.PauseTiming();
        b.Clear();
        m.Clear();
        st.ResumeTiming();
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * side * side);
}
BENCHMARK(BM_ImageReplyViaMessage)->Arg(1024)->Arg(4096)->Arg(8192)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
