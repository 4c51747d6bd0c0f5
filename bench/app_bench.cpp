// Desktop application benchmarks.
//
//   FrameResponse/W/H   packing the binary image reply of a W × H frame with a full state (and
//                       the number of allocations it makes, header text included)
//   Bridge/small        round trip of a tiny reply (grpc_status) through the window's invoke
//                       bridge: page → app scheme → command → page, p50 and p90
//   Bridge/json700k     the same with a ~700 KB JSON reply (library_load)
//   Bridge/grab1024     the same with the ~700 KB binary reply of a 1024 × 683 SEM frame
//                       (grab_image; after the first frame the signal comes from the cache, so
//                       a frame is mostly noise, packing and transport)
//
// The bridge benchmark needs a display: run the program under xvfb-run (without one it is
// skipped).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/frame_reply.hpp"
#include "app/window.hpp"
#include "core/state.hpp"

// Every allocation of the program is counted, so that the packing benchmark can report how
// many one reply takes.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_large_allocations{0};  // of 64 KiB or more: pixel-sized buffers
}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (size >= 65536) g_large_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The replacement pair is matched (malloc in new, free in delete); GCC cannot see that once it
// inlines them into the library code that called new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace quorin;
using namespace quorin::app;

Image bench_frame(std::uint32_t w, std::uint32_t h) {
    const Instant now{};
    Image img;
    img.state = Microscope::create(now).snapshot(now);
    img.width = w;
    img.height = h;
    img.pixel_size = 1e-8;
    img.pixels.assign(static_cast<std::size_t>(w) * h, 128);
    return img;
}

void FrameResponse(benchmark::State& state) {
    const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
    const Image frame = bench_frame(w, h);
    std::size_t bytes = 0;
    std::uint64_t allocations = 0, large = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Image copy = frame;  // frame_response takes the image by value, as the command does
        const std::uint64_t before = g_allocations.load(), large_before = g_large_allocations.load();
        state.ResumeTiming();
        Bytes reply = frame_response(std::move(copy));
        state.PauseTiming();
        allocations = g_allocations.load() - before;
        large = g_large_allocations.load() - large_before;
        state.ResumeTiming();
        bytes = reply.size;
        benchmark::DoNotOptimize(reply.data.get());
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["large_allocations"] = static_cast<double>(large);
    state.counters["header_bytes"] = static_cast<double>(frame_header(frame).size());
}
BENCHMARK(FrameResponse)->Args({1024, 683})->Args({512, 342})->Unit(benchmark::kMicrosecond);

void FrameHeader(benchmark::State& state) {
    const Image frame = bench_frame(16, 16);
    for (auto _ : state) benchmark::DoNotOptimize(frame_header(frame));
}
BENCHMARK(FrameHeader)->Unit(benchmark::kMicrosecond);

// ---- the bridge ---------------------------------------------------------------------------

bool spin_until(const std::function<bool()>& done, double seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Runs an async function body in the page and returns its JSON result text ("" on failure).
std::string run_js(WebKitWebView* view, const std::string& body) {
    struct Out {
        bool done = false;
        std::string text;
    } out;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* o = static_cast<Out*>(data);
            if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr)) {
                char* s = jsc_value_to_string(v);
                o->text = s;
                g_free(s);
                g_object_unref(v);
            }
            o->done = true;
        },
        &out);
    spin_until([&] { return out.done; }, 600);
    return out.text;
}

void Bridge(benchmark::State& state, const char* call, int calls) {
    if (!gtk_init_check(nullptr, nullptr)) {
        state.SkipWithError("no display: run under xvfb-run");
        return;
    }
    char dir_template[] = "/tmp/quorin-bench-XXXXXX";
    const std::filesystem::path data = ::mkdtemp(dir_template);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    Runtime runtime;
    FileStore store;
    CommandContext commands{Shared{Gateway::create(), std::make_shared<server::StatusText>("gRPC bench")}, runtime, store};
    auto context = build_context();
    if (!context) {
        state.SkipWithError("no context");
        return;
    }
    // ~700 KB of saved positions
    nlohmann::json items = nlohmann::json::array();
    while (items.dump().size() < 700000)
        items.push_back({{"name", "位置 " + std::to_string(items.size())},
                         {"data", {{"x", 0.00123456789}, {"y", -0.0009876543}, {"z", 0.004}, {"tilt", 0.6}, {"rotation", 3.1}}}});
    if (!library_save(store, "positions", items)) {
        state.SkipWithError("could not save the list");
        return;
    }
    MainWindow window = open_window(*context, commands, std::nullopt);
    spin_until([&] { return webkit_web_view_get_uri(window.view) && !webkit_web_view_is_loading(window.view); });
    std::vector<double> all;
    for (auto _ : state) {
        const std::string text = run_js(window.view, "const t = []; for (let i = 0; i < " + std::to_string(calls) + "; ++i) {"
                                                                 "const t0 = performance.now(); await " +
                                                         call + "; t.push(performance.now() - t0); } return JSON.stringify(t);");
        for (double t : nlohmann::json::parse(text.empty() ? "[]" : text)) all.push_back(t);
    }
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
        state.counters["p50_ms"] = all[all.size() / 2];
        state.counters["p90_ms"] = all[all.size() * 9 / 10];
    }
    gtk_widget_destroy(window.window);
    std::filesystem::remove_all(data);
}
BENCHMARK_CAPTURE(Bridge, small, "invoke('grpc_status')", 40)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Bridge, json700k, "invoke('library_load', {list: 'positions'})", 40)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Bridge, grab1024, "invoke('grab_image', {request: {beam: 'electron', width: 1024, height: 683}})", 15)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
