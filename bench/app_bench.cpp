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
//   Http/small, Http/json700k
//                       the same calls through the test host's loopback HTTP layer (one
//                       kept-alive connection), as the page tests reach the commands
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/frame_reply.hpp"
#include "app/http_host.hpp"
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

// ---- what the round-trip rows run against ------------------------------------------------

// The positions list of the json700k rows: numbered positions, as few as make its compact JSON
// text at least kPositionsBytes long. Each item's text is measured once as it is added (the
// array's text is its items' texts, a comma between each two and the brackets), so building
// it takes time in proportion to its size.
constexpr std::size_t kPositionsBytes = 700000;
nlohmann::json positions_list() {
    nlohmann::json items = nlohmann::json::array();
    std::size_t text_bytes = 2;  // []
    while (text_bytes < kPositionsBytes) {
        nlohmann::json item = {
            {"name", "位置 " + std::to_string(items.size())},
            {"data", {{"x", 0.00123456789}, {"y", -0.0009876543}, {"z", 0.004}, {"tilt", 0.6}, {"rotation", 3.1}}}};
        text_bytes += item.dump().size() + (items.empty() ? 0 : 1);
        items.push_back(std::move(item));
    }
    return items;
}

// A command context with its own data folder (XDG_DATA_HOME, removed afterwards) holding the
// saved positions list.
struct BenchData {
    BenchData() {
        char dir_template[] = "/tmp/quorin-bench-XXXXXX";
        if (const char* made = ::mkdtemp(dir_template)) folder = made;
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
        positions_saved = !folder.empty() && library_save(store, "positions", positions_list());
    }
    ~BenchData() {
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
    BenchData(const BenchData&) = delete;
    BenchData& operator=(const BenchData&) = delete;

    std::filesystem::path folder;
    Runtime runtime;
    FileStore store;
    CommandContext commands{Shared{Gateway::create(), std::make_shared<server::StatusText>("gRPC bench")}, runtime, store};
    bool positions_saved = false;
};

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
    BenchData bench;
    if (!bench.positions_saved) {
        state.SkipWithError("could not save the list");
        return;
    }
    auto context = build_context();
    if (!context) {
        state.SkipWithError("no context");
        return;
    }
    MainWindow window = open_window(*context, bench.commands, std::nullopt);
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

// ---- the test host's HTTP layer -------------------------------------------------------------

// One POST on a kept-alive connection; the body's length (0 when the answer was not 200).
std::size_t http_call(int fd, const std::string& request) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    std::string in;
    char buf[1 << 16];
    std::size_t head_end = std::string::npos, length = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return 0;
        in.append(buf, static_cast<std::size_t>(n));
        if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
            const auto at = in.find("Content-Length: ");
            length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        }
        if (head_end != std::string::npos && in.size() >= head_end + 4 + length) break;
    }
    return in.compare(0, 12, "HTTP/1.1 200") == 0 ? length : 0;
}

void Http(benchmark::State& state, const char* command, const char* args) {
    BenchData bench;
    if (!bench.positions_saved) {
        state.SkipWithError("could not save the list");
        return;
    }
    auto host = HttpHost::start(bench.commands, 0, "bench");
    if (!host) {
        state.SkipWithError("no host");
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((*host)->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("cannot connect");
        ::close(fd);
        return;
    }
    const std::string body = args;
    const std::string request = "POST /invoke/" + std::string(command) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorin-Token: bench\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = http_call(fd, request);
        if (bytes == 0) {
            state.SkipWithError("the call failed");
            break;
        }
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    ::close(fd);
    (*host)->stop();
}
BENCHMARK_CAPTURE(Http, small, "grpc_status", "{}")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(Http, json700k, "library_load", R"({"list":"positions"})")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
