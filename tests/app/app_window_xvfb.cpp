// The real window under a virtual X server (run through xvfb-run): the page from the app's
// scheme, the invoke bridge with JSON, binary and text answers, the navigation lock, website
// data that survives a restart, zoom keys, the window's sizes, a screenshot, and the
// `quorin` process itself: its window, and how it ends when the window is closed or it gets
// SIGTERM, SIGINT or SIGHUP.
#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "app/assets.hpp"
#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/process.hpp"
#include "app/store.hpp"
#include "app/window.hpp"
#include "app_test_support.hpp"
#include "app_x11_windows.hpp"
#include "core/session.hpp"
#include "server/proto/quorin.grpc.pb.h"

extern char** environ;

namespace quorin::app {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// How long a wait for the window, the page or the process may take before the test gives up:
// generous, because a loaded machine starts WebKit's processes slowly. Waits end as soon as
// what they wait for has happened.
constexpr double kPatience = 180;

// Runs the main loop until `done` holds or `seconds` pass; returns whether it held.
bool spin_until(const std::function<bool()>& done, double seconds = kPatience) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void spin_for(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    spin_until([&] { return std::chrono::steady_clock::now() > end; }, seconds + 1);
}

// Runs `body` as the body of an async function in the page and returns what it returns, as
// JSON (undefined as null). A script error fails the test.
nlohmann::json run_js(WebKitWebView* view, const std::string& body) {
    struct Result {
        bool done = false;
        std::string text, error;
    } result;
    const std::string wrapped =
        "const value = await (async () => {" + body + "})(); return JSON.stringify(value === undefined ? null : value);";
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<Result*>(data);
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (v) {
                char* s = jsc_value_to_string(v);
                r->text = s;
                g_free(s);
                g_object_unref(v);
            } else {
                r->error = error ? error->message : "unknown error";
                if (error) g_error_free(error);
            }
            r->done = true;
        },
        &result);
    if (!spin_until([&] { return result.done; })) {
        ADD_FAILURE() << "script did not finish: " << body;
        return nullptr;
    }
    if (!result.error.empty()) {
        ADD_FAILURE() << "script failed: " << result.error << "\n" << body;
        return nullptr;
    }
    return nlohmann::json::parse(result.text);
}

// The number of distinct colours in every other pixel of every other row.
std::size_t colours_of(const unsigned char* data, int width, int height, int stride, int channels) {
    std::set<std::uint32_t> colours;
    for (int y = 0; y < height; y += 2)
        for (int x = 0; x < width; x += 2) {
            const unsigned char* p = data + y * stride + channels * x;
            colours.insert(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16);
        }
    return colours.size();
}

// True when the picture shows at least two separate beam images: areas of at least
// `min_blocks` connected 24 × 24 blocks, each block nearly all neutral grey pixels of many
// levels. The page's own colours are tinted, and its flat areas have few levels, so only the
// images of the beams count; a frame not yet drawn leaves its pane in the page's colours.
bool shows_two_beam_images(GdkPixbuf* pixbuf, int min_blocks = 12) {
    constexpr int kBlock = 24;
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    const unsigned char* data = gdk_pixbuf_get_pixels(pixbuf);
    const int bw = width / kBlock, bh = height / kBlock;
    std::vector<char> image(static_cast<std::size_t>(bw * bh), 0);
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            int neutral = 0;
            std::set<int> levels;
            for (int y = by * kBlock; y < (by + 1) * kBlock; ++y)
                for (int x = bx * kBlock; x < (bx + 1) * kBlock; ++x) {
                    const unsigned char* p = data + y * stride + channels * x;
                    if (std::abs(p[0] - p[1]) <= 2 && std::abs(p[1] - p[2]) <= 2) {
                        ++neutral;
                        levels.insert(p[1]);
                    }
                }
            image[static_cast<std::size_t>(by * bw + bx)] = neutral * 10 >= kBlock * kBlock * 9 && levels.size() >= 8;
        }
    // connected areas of image blocks, by flood fill
    int areas = 0;
    std::vector<int> stack;
    for (int start = 0; start < bw * bh; ++start) {
        if (image[static_cast<std::size_t>(start)] != 1) continue;
        int size = 0;
        stack.assign(1, start);
        image[static_cast<std::size_t>(start)] = 2;
        while (!stack.empty()) {
            const int b = stack.back();
            stack.pop_back();
            ++size;
            const int bx = b % bw, by = b / bw;
            static constexpr std::pair<int, int> kSteps[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
            for (auto [dx, dy] : kSteps) {
                const int nx = bx + dx, ny = by + dy;
                if (nx < 0 || ny < 0 || nx >= bw || ny >= bh || image[static_cast<std::size_t>(ny * bw + nx)] != 1) continue;
                image[static_cast<std::size_t>(ny * bw + nx)] = 2;
                stack.push_back(ny * bw + nx);
            }
        }
        if (size >= min_blocks) ++areas;
    }
    return areas >= 2;
}

// True when some file under `dir` holds `text` as UTF-8 or UTF-16LE bytes.
bool some_file_holds(const fs::path& dir, const std::string& text) {
    std::string utf16;
    for (char c : text) utf16 += std::string{c, '\0'};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string bytes = testing::read_bytes(it->path());
        if (bytes.find(text) != std::string::npos || bytes.find(utf16) != std::string::npos) return true;
    }
    return false;
}

// Lets the page lay out and paint: resolves after two animation frames.
constexpr const char* kTwoFrames = "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;";

// True once the page has finished starting: both beam views hold a whole frame (every pixel of
// the canvas drawn, and an image of many grey levels rather than a flat fill).
constexpr const char* kBeamFramesShown = R"(
    const shown = (id) => {
      const c = document.querySelector('#' + id + ' > canvas');
      if (!c || c.width === 0 || c.height === 0) return false;
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const levels = new Set();
      for (let i = 0; i < d.length; i += 4 * 31) {
        if (d[i + 3] !== 255) return false;
        levels.add(d[i]);
      }
      return levels.size >= 16;
    };
    return shown('sem') && shown('fib');)";

bool loaded(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && !webkit_web_view_is_loading(view);
}

// Destroys a window and runs the main loop until its web view's WebKit context has gone, and
// with it what the app's scheme handler keeps of the window's command context.
void close_window(const MainWindow& window) {
    if (!window.window) return;
    gpointer context = window.view ? webkit_web_view_get_context(window.view) : nullptr;
    if (context) g_object_add_weak_pointer(G_OBJECT(context), &context);
    gtk_widget_destroy(window.window);
    EXPECT_TRUE(spin_until([&] { return context == nullptr; })) << "the window's web context outlived it";
    if (context) g_object_remove_weak_pointer(G_OBJECT(context), &context);
}

// One window with its command context, in a temporary data folder.
struct Session {
    explicit Session(const fs::path& data) {
        env.set("XDG_DATA_HOME", data.string());
        auto built = build_context();
        EXPECT_TRUE(built);
        if (!built) return;
        context = std::move(*built);
        window = open_window(context, commands, data / "Quorin" / "webview");
        EXPECT_TRUE(spin_until([&] { return loaded(window.view); }));
        // the page's own script has run once the bridge answered it
        EXPECT_TRUE(spin_until([&] { return run_js(window.view, "return document.readyState;") == "complete"; }));
    }
    // As a Process ends: the pools' jobs use the command context (and through it the gateway and
    // the store), so they have all ended before any of those go.
    ~Session() {
        close_window(window);
        runtime.stop_and_join();
    }
    EnvGuard env;
    Runtime runtime;
    FileStore store;
    CommandContext commands{Shared{Gateway::create(), std::make_shared<server::StatusText>("gRPC 127.0.0.1:50051 · CPU")}, runtime, store};
    AppContext context;
    MainWindow window;
};

class Window : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp = new TempDir;
        session = new Session(tmp->path() / "xdg");
    }
    static void TearDownTestSuite() {
        delete session;
        delete tmp;
    }
    static WebKitWebView* view() { return session->window.view; }
    static nlohmann::json js(const std::string& body) { return run_js(view(), body); }

    static inline TempDir* tmp = nullptr;
    static inline Session* session = nullptr;
};

TEST_F(Window, PageLoadsFromTheAppSchemeWithItsAssets) {
    EXPECT_STREQ(webkit_web_view_get_uri(view()), "quorin://app/index.html");
    EXPECT_EQ(js("return document.title;"), "Quorin");
    EXPECT_EQ(js("return [location.origin, window.isSecureContext, document.characterSet];"),
              nlohmann::json::parse(R"(["quorin://app", true, "UTF-8"])"));
    // every embedded asset is served whole with its content type
    for (const auto& asset : embedded_assets()) {
        SCOPED_TRACE(std::string(asset.key));
        auto got = js("const r = await fetch('" + std::string(asset.key) +
                      "'); const b = await r.arrayBuffer(); return [r.status, r.headers.get('Content-Type'), b.byteLength];");
        EXPECT_EQ(got, nlohmann::json::array({200, std::string(mime_type(asset.key)), asset.original_size}));
    }
    // the style sheet applies and the script ran: the live page differs from the served markup
    EXPECT_EQ(js("return [...document.styleSheets].some(s => s.href && s.href.endsWith('/assets/index-DAc54lnX.css') && "
                 "s.cssRules.length > 0);"),
              true);
    EXPECT_EQ(js("const served = new DOMParser().parseFromString(await (await fetch('/index.html')).text(), 'text/html');"
                 "return served.body.innerHTML !== document.body.innerHTML;"),
              true);
}

TEST_F(Window, UnknownAssetsAreNotFound) {
    for (std::string path : {"/nope.js", "/INDEX.HTML", "/assets/", "/assets/index-qyu10mds.js", "/invoke/grpc_status",
                             "quorin://other/index.html"}) {
        auto got = js("try { const r = await fetch('" + path + "'); return r.status; } catch (e) { return 'error'; }");
        EXPECT_TRUE(got == 404 || got == "error") << path << ": " << got;
    }
}

TEST_F(Window, InvokeAnswersWithJsonAndRejectsWithPlainText) {
    EXPECT_EQ(js("const d = Object.getOwnPropertyDescriptor(window, 'invoke'); return [typeof invoke, d.writable, d.configurable];"),
              nlohmann::json::parse(R"(["function", false, false])"));
    EXPECT_EQ(js("return await invoke('grpc_status');"), "gRPC 127.0.0.1:50051 · CPU");
    session->commands.shared.grpc_status_text->set("gRPC 127.0.0.1:50051 未启动：in use");
    EXPECT_EQ(js("return await invoke('grpc_status', {});"), "gRPC 127.0.0.1:50051 未启动：in use");

    struct Case {
        std::string call, text;
    };
    const std::vector<Case> rejections = {
        {"invoke('library_load', {list: 'Positions'})", "unknown list Positions"},
        {"invoke('no_such_command')", "command no_such_command not found"},
        {"invoke('Grpc_status')", "command Grpc_status not found"},
        {"invoke('library_save', {list: 'positions'})",
         "invalid args `items` for command `library_save`: command library_save missing required key items"},
        {"invoke('grpc_status', 5)", "invalid args for command `grpc_status`: expected an object of named arguments"},
    };
    for (const auto& c : rejections) {
        auto got = js("try { await " + c.call + "; return 'resolved'; } catch (e) { return [typeof e, e]; }");
        EXPECT_EQ(got, nlohmann::json::array({"string", c.text})) << c.call;
    }
    auto bigint = js("try { await invoke('grpc_status', {n: 1n}); return 'resolved'; } catch (e) { return typeof e; }");
    EXPECT_EQ(bigint, "string");

    EXPECT_EQ(js("return await invoke('library_save', {list: 'positions', items: [{name: '位置 1', data: {x: 0.001}}]});"),
              nullptr);
    EXPECT_EQ(js("return await invoke('library_load', {list: 'positions'});"),
              nlohmann::json::parse(R"([{"data":{"x":0.001},"name":"位置 1"}])"));
    EXPECT_TRUE(fs::exists(tmp->path() / "xdg" / "Quorin" / "positions.json"));
}

TEST_F(Window, ImagesArriveAsArrayBuffers) {
    for (std::string name : {"grab_image", "grab_preview"}) {
        auto got = js("const b = await invoke('" + name +
                      "', {request: {beam: 'electron', width: 16, height: 16, dwell_time: null}});"
                      "const n = new DataView(b).getUint32(0, true);"
                      "const h = JSON.parse(new TextDecoder().decode(new Uint8Array(b, 4, n)));"
                      "return [b instanceof ArrayBuffer, b.byteLength - 4 - n, h.beam, h.width, h.height, typeof h.state];");
        EXPECT_EQ(got, nlohmann::json::parse(R"([true, 256, "electron", 16, 16, "object"])")) << name;
        auto refused = js("try { await invoke('" + name +
                          "', {request: {beam: 'ion', width: 8, height: 16}}); return 'resolved'; }"
                          "catch (e) { return [typeof e, e.startsWith('width = 8 ')]; }");
        EXPECT_EQ(refused, nlohmann::json::parse(R"(["string", true])")) << name;
    }
    auto state = js("const s = await invoke('operate', {op: {op: 'get_state'}}); return Object.keys(s)[0];");
    EXPECT_EQ(state, "stage");
}

TEST_F(Window, CommandRequestsWithoutTheWindowsTokenAreRefused) {
    for (std::string headers : {"{}", "{'X-Quorin-Token': 'guess'}", "{'X-Quorin-Token': ''}"}) {
        auto got = js("const r = await fetch('/invoke/grpc_status', {method: 'POST', headers: " + headers +
                      ", body: '{}'}); return [r.status, await r.text()];");
        EXPECT_EQ(got, nlohmann::json::parse(R"([403, "forbidden"])")) << headers;
    }
}

// The navigations the web view asks its policy handlers about, and those of them that the
// window's handler lets through: a handler connected after the window's runs only when the
// window's has not decided (a handler that decides ends the emission).
class NavigationWatch {
public:
    explicit NavigationWatch(WebKitWebView* view)
        : view_(view),
          signal_(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW)),
          hook_(g_signal_add_emission_hook(signal_, 0, &NavigationWatch::on_asked, this, nullptr)),
          handler_(g_signal_connect(view, "decide-policy", G_CALLBACK(&NavigationWatch::on_let_through), this)) {}
    ~NavigationWatch() {
        g_signal_handler_disconnect(view_, handler_);
        g_signal_remove_emission_hook(signal_, hook_);
    }
    NavigationWatch(const NavigationWatch&) = delete;
    NavigationWatch& operator=(const NavigationWatch&) = delete;

    int asked() const { return asked_; }
    // The pages outside the app that the window let a frame navigate to.
    const std::vector<std::string>& let_through() const { return let_through_; }

private:
    static const char* target(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return nullptr;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    }
    static gboolean on_asked(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
        auto* self = static_cast<NavigationWatch*>(data);
        if (g_value_get_object(&values[0]) == self->view_ &&
            g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
            ++self->asked_;
        return TRUE;  // stay installed
    }
    static gboolean on_let_through(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
        const char* uri = target(decision, type);
        if (uri && !is_app_uri(uri)) static_cast<NavigationWatch*>(data)->let_through_.push_back(uri);
        return FALSE;  // WebKit's own handling goes on
    }

    WebKitWebView* view_;
    guint signal_;
    gulong hook_;
    gulong handler_;
    int asked_ = 0;
    std::vector<std::string> let_through_;
};

// Page script that lets a navigation it has just started reach its decision: the navigation's
// own task, queued first, has run once a task queued after it runs, and the decision it asked
// for is on its way to the window ahead of this script's result.
constexpr const char* kAfterTheNavigationsTask = " await new Promise(r => setTimeout(r, 0)); return null;";

TEST_F(Window, NavigationStaysOnTheAppScheme) {
    NavigationWatch watch(view());
    struct Case {
        std::string target;
        bool asks_the_window;  // false: WebKit refuses a local file to the app's pages itself
    };
    const std::vector<Case> cases = {
        {"file:///etc/hostname", false}, {"https://example.com/", true}, {"data:text/html,<p>x</p>", true}, {"about:blank", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const int asked = watch.asked();
        js("window.marker = 'still here'; location.href = '" + c.target + "';" + kAfterTheNavigationsTask);
        EXPECT_EQ(watch.asked() > asked, c.asks_the_window);
        EXPECT_EQ(js("return window.marker;"), "still here");
        EXPECT_STREQ(webkit_web_view_get_uri(view()), "quorin://app/index.html");
        EXPECT_EQ(js("return window.open('" + c.target + "');"), nullptr);
    }
    // a frame cannot be navigated off the scheme either: it stays blank (or is never made)
    for (const Case& c : std::vector<Case>(cases.begin(), cases.end() - 1)) {
        SCOPED_TRACE(c.target);
        const int asked = watch.asked();
        js("const f = document.createElement('iframe'); f.id = 'probe'; f.src = '" + c.target +
           "'; document.body.appendChild(f);" + kAfterTheNavigationsTask);
        EXPECT_EQ(watch.asked() > asked, c.asks_the_window);
        auto frame = js("const f = document.getElementById('probe');"
                        "let where; try { where = f.contentWindow ? f.contentWindow.location.href : 'no frame'; }"
                        "catch (e) { where = 'left the app'; } f.remove(); return where;");
        EXPECT_TRUE(frame == "about:blank" || frame == "no frame") << frame;
    }
    EXPECT_EQ(watch.let_through(), std::vector<std::string>{});
    // within the app, navigation works and the bridge comes back with the page
    js("window.marker = 'old page'; location.href = 'quorin://app/index.html'; return null;");
    ASSERT_TRUE(spin_until([&] { return js("return window.marker === undefined && document.readyState;") == "complete"; }));
    EXPECT_EQ(js("return await invoke('grpc_status');"), session->commands.shared.grpc_status_text->get());
}

TEST_F(Window, ZoomStaysAtOne) {
    // what a zoom key would do
    for (double level : {1.25, 0.5, 3.0}) {
        webkit_web_view_set_zoom_level(view(), level);  // put back at once, inside the call
        EXPECT_EQ(webkit_web_view_get_zoom_level(view()), 1.0) << level;
    }
    EXPECT_EQ(js("return window.devicePixelRatio;"), 1);
}

TEST_F(Window, OpensAtItsSizeWithItsTitleAndMinimum) {
    GtkWindow* window = GTK_WINDOW(session->window.window);
    EXPECT_STREQ(gtk_window_get_title(window), "Quorin");
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    EXPECT_EQ(w, 1440);
    EXPECT_EQ(h, 900);
    EXPECT_NE(gtk_window_get_icon(window), nullptr);

    // asked for less than the minimum, it settles at the minimum
    auto size_is = [&](int want_w, int want_h) {
        return spin_until([&] {
            gtk_window_get_size(window, &w, &h);
            return w == want_w && h == want_h;
        });
    };
    gtk_window_resize(window, 600, 400);
    EXPECT_TRUE(size_is(1000, 640)) << w << "x" << h;
    gtk_window_resize(window, 1440, 900);
    EXPECT_TRUE(size_is(1440, 900)) << w << "x" << h;
}

// The visible part of the page as WebKit paints it.
cairo_surface_t* snapshot(WebKitWebView* view) {
    struct Shot {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* s = static_cast<Shot*>(data);
            s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
            s->done = true;
        },
        &shot);
    if (!spin_until([&] { return shot.done; })) ADD_FAILURE() << "no snapshot";
    return shot.surface;
}

TEST_F(Window, ScreenshotOfThePage) {
    // what a user sees once start-up has finished: the first SEM and FIB frames
    ASSERT_TRUE(spin_until([] { return js(kBeamFramesShown) == true; })) << "the beam views never showed a frame";
    js(kTwoFrames);
    // the page drew something: more than a handful of colours (painting may trail the frames)
    cairo_surface_t* surface = nullptr;
    std::size_t colours = 0;
    spin_until([&] {
        if (surface) cairo_surface_destroy(surface);
        surface = snapshot(view());
        if (!surface) return true;
        cairo_surface_flush(surface);
        colours = colours_of(cairo_image_surface_get_data(surface), cairo_image_surface_get_width(surface),
                             cairo_image_surface_get_height(surface), cairo_image_surface_get_stride(surface), 4);
        return colours > 8;
    });
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(cairo_surface_write_to_png(surface, "app_window_page.png"), CAIRO_STATUS_SUCCESS);
    EXPECT_GT(colours, 8u);
    EXPECT_GE(cairo_image_surface_get_width(surface), 1000);
    cairo_surface_destroy(surface);

    // the whole window as the X server shows it, once it shows the page
    GdkWindow* gdk = gtk_widget_get_window(session->window.window);
    GdkPixbuf* pixbuf = nullptr;
    spin_until([&] {
        if (pixbuf) g_object_unref(pixbuf);
        pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
        return !pixbuf || shows_two_beam_images(pixbuf);
    });
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_TRUE(shows_two_beam_images(pixbuf));  // what the process test waits for holds here
    EXPECT_TRUE(gdk_pixbuf_save(pixbuf, "app_window.png", "png", nullptr, nullptr));
    g_object_unref(pixbuf);
}

// Work another thread hands to the main thread (a command's reply) runs there, from the main
// loop, and is destroyed there, even when the main thread is not in its loop at the time (between
// two iterations, or waiting for the pools at shutdown); handed over on the main thread inside
// the loop it runs at once.
TEST(MainThread, JobsOfOtherThreadsRunAndEndOnTheMainLoop) {
    const std::thread::id main_id = std::this_thread::get_id();
    std::thread::id ran, destroyed;
    {
        std::shared_ptr<int> probe(new int(0), [&](int* p) {
            destroyed = std::this_thread::get_id();
            delete p;
        });
        std::thread other([&, probe = std::move(probe)]() mutable {
            run_on_main_thread([&ran, probe = std::move(probe)] { ran = std::this_thread::get_id(); });
        });
        other.join();
    }
    EXPECT_EQ(ran, std::thread::id{}) << "ran on the thread that handed it over";
    EXPECT_EQ(destroyed, std::thread::id{}) << "destroyed on the thread that handed it over";
    EXPECT_TRUE(spin_until([&] { return ran != std::thread::id{}; }));
    EXPECT_EQ(ran, main_id);
    EXPECT_EQ(destroyed, main_id);

    struct Inside {
        bool ran = false, ran_before_return = false, done = false;
    } inside;
    g_idle_add(
        [](gpointer p) -> gboolean {
            auto& in = *static_cast<Inside*>(p);
            run_on_main_thread([&in] { in.ran = true; });
            in.ran_before_return = in.ran;
            in.done = true;
            return G_SOURCE_REMOVE;
        },
        &inside);
    ASSERT_TRUE(spin_until([&] { return inside.done; }));
    EXPECT_TRUE(inside.ran_before_return);
}

TEST(WindowRestart, LocalStorageSurvivesARestart) {
    TempDir tmp;
    const std::string value = "kept-across-restarts";
    {
        Session first(tmp.path() / "xdg");
        EXPECT_EQ(first.window.view ? run_js(first.window.view, "const old = localStorage.getItem('quorin-layout-v1');"
                                                                "localStorage.setItem('quorin-layout-v1', '" + value + "'); return old;")
                                    : "no window",
                  nullptr);
        // WebKit writes local storage on its own schedule: the value is on disk before the window goes
        EXPECT_TRUE(spin_until([&] { return some_file_holds(tmp.path() / "xdg" / "Quorin" / "webview", value); }));
    }
    Session second(tmp.path() / "xdg");
    ASSERT_NE(second.window.view, nullptr);
    EXPECT_EQ(run_js(second.window.view, "return localStorage.getItem('quorin-layout-v1');"), value);
    EXPECT_TRUE(fs::is_directory(tmp.path() / "xdg" / "Quorin" / "webview"));
}

TEST(WindowStartup, TheStatusTextShowsAServerThatCouldNotStart) {
    TempDir tmp;
    EnvGuard env;
    env.set("XDG_DATA_HOME", (tmp.path() / "xdg").string());
    env.set("QUORIN_GRPC_ADDR", "localhost:50051");
    env.set("QUORIN_RENDERER", "cpu");
    Process process;
    auto context = build_context();
    ASSERT_TRUE(context);
    MainWindow window = open_window(*context, process.commands, std::nullopt);
    ASSERT_TRUE(spin_until([&] { return loaded(window.view); }));
    // the page works although remote control does not
    EXPECT_TRUE(spin_until([&] {
        return run_js(window.view, "return await invoke('grpc_status');") ==
               "gRPC localhost:50051 未启动：invalid socket address syntax";
    }));
    EXPECT_EQ(run_js(window.view, "return Object.keys(await invoke('operate', {op: {op: 'get_state'}}))[0];"), "stage");
    close_window(window);
}

// ---- the process --------------------------------------------------------------------------

// A `quorin` process with its data in `dir`/xdg, the environment of this test with `settings`
// ("NAME=value") in place of the same names, and its standard error in `dir`/stderr. A process
// still running at the end is killed.
class QuorinProcess {
public:
    QuorinProcess(const fs::path& dir, const std::vector<std::string>& settings) : stderr_path_(dir / "stderr") {
        std::vector<std::string> env_strings;
        std::vector<std::string> all = settings;
        all.push_back("XDG_DATA_HOME=" + (dir / "xdg").string());
        for (char** e = environ; *e; ++e) {
            const std::string s = *e;
            const bool replaced = std::any_of(all.begin(), all.end(), [&](const std::string& setting) {
                return s.rfind(setting.substr(0, setting.find('=') + 1), 0) == 0;
            });
            if (!replaced) env_strings.push_back(s);
        }
        env_strings.insert(env_strings.end(), all.begin(), all.end());
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = (fs::canonical("/proc/self/exe").parent_path() / "quorin").string();
        char* argv[] = {exe.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The stop signals as a user's session delivers them, whatever this test inherited (a
        // background job of a shell ignores SIGINT).
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t stop_signals, none;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGTERM);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGHUP);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &stop_signals);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        if (posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~QuorinProcess() { kill(); }
    QuorinProcess(const QuorinProcess&) = delete;
    QuorinProcess& operator=(const QuorinProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool ended() const { return ended_; }
    int status() const { return status_; }
    std::string stderr_text() const { return testing::read_bytes(stderr_path_); }

    // Ends a process still running, at once.
    void kill() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            ended_ = true;
        }
    }
    // Reaps the process if it has ended; whether it has.
    bool poll() {
        if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
        return ended_;
    }
    // Waits at most `seconds` for the process to end; whether it did.
    bool wait(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!poll() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return ended_;
    }
    // Waits until the window is up: the web view's data folder appears once the page runs.
    // False when the process ended first or the wait ran out.
    bool wait_for_window(const fs::path& dir) {
        const fs::path webview = dir / "xdg" / "Quorin" / "webview";
        spin_until([&] { return poll() || fs::is_directory(webview / "localstorage") || fs::is_directory(webview / "storage"); });
        return !ended_ && (fs::is_directory(webview / "localstorage") || fs::is_directory(webview / "storage"));
    }

private:
    fs::path stderr_path_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = -1;  // no exit status until the process is reaped
};

TEST(WindowProcess, StartsShowsTheWindowAndRunsUntilStopped) {
    TempDir tmp;
    QuorinProcess quorin(tmp.path(), {"QUORIN_GRPC_ADDR=localhost:50051"});
    ASSERT_GT(quorin.pid(), 0);
    EXPECT_TRUE(quorin.wait_for_window(tmp.path())) << "exit status " << quorin.status();
    if (!quorin.ended()) {
        // the server's report, as one whole line among whatever else was written
        const std::string line = "\ngRPC server on localhost:50051 stopped: invalid socket address syntax\n";
        std::string stderr_text;
        EXPECT_TRUE(spin_until([&] {
            stderr_text = "\n" + quorin.stderr_text();
            return stderr_text.find(line) != std::string::npos;
        })) << stderr_text;
        // what the X server shows: the process's window over the (black) root window, once the
        // page has finished starting and shows the first SEM and FIB frames
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* shot = nullptr;
        EXPECT_TRUE(spin_until([&] {
            if (shot) g_object_unref(shot);
            shot = gdk_pixbuf_get_from_window(root, 0, 0, 1440, 900);
            if (shot && shows_two_beam_images(shot)) return true;
            spin_for(0.5);  // a frame takes seconds on the CPU renderer: look again later
            return !shot;
        })) << "the window never showed the SEM and FIB frames";
        ASSERT_NE(shot, nullptr);
        EXPECT_TRUE(gdk_pixbuf_save(shot, "app_process_window.png", "png", nullptr, nullptr));
        g_object_unref(shot);
        EXPECT_FALSE(quorin.poll()) << "the process ended by itself";
        ::kill(quorin.pid(), SIGTERM);
        ASSERT_TRUE(quorin.wait(kPatience));
        EXPECT_TRUE(WIFEXITED(quorin.status()) && WEXITSTATUS(quorin.status()) == 0) << quorin.status();
    }
}

// A port of 127.0.0.1 that nothing listens on now, or 0.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// Whether a connection to 127.0.0.1:`port` is accepted, and whether a new listener can take
// the port (as a restarted server does: with SO_REUSEADDR, which only a listener still there
// prevents).
struct PortUse {
    bool connects = false, listenable = false;
};
PortUse port_use(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    PortUse use;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    use.connects = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    use.listenable = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return use;
}

// Watches a folder for new hidden files: the temporary file a save writes before it replaces
// its target.
class SaveWatch {
public:
    explicit SaveWatch(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SaveWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    SaveWatch(const SaveWatch&) = delete;
    SaveWatch& operator=(const SaveWatch&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Waits at most `seconds` for a hidden file to be created in the folder (or to have been
    // created since the watch began); its name, or "" when none came.
    std::string wait(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        alignas(inotify_event) char buf[4096];
        while (fd_ >= 0 && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->len > 0 && e->name[0] == '.') return e->name;
            }
        }
        return "";
    }

private:
    int fd_;
};

// One way the process is asked to end.
struct Ending {
    std::string name;
    std::function<bool(pid_t)> ask;  // true when the request went out
    // Asked the moment the page's autosave (30 s after the page starts) has begun writing.
    bool during_a_save;
};

// Starts a process with auto functions running over remote control, asks it to end as
// `ending` says, and checks that it ends at once with status 0, gives its port back, abandons
// the runs and leaves every file whole.
void end_while_auto_functions_run(const Ending& ending) {
    TempDir tmp;
    const std::uint16_t port = free_port();
    ASSERT_NE(port, 0);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const fs::path recordings = tmp.path() / "xdg" / "Quorin" / "recordings";
    fs::create_directories(recordings);
    SaveWatch saves(recordings);
    ASSERT_TRUE(saves.ok());
    QuorinProcess quorin(tmp.path(), {"QUORIN_GRPC_ADDR=" + address, "QUORIN_RENDERER=cpu"});
    ASSERT_GT(quorin.pid(), 0);
    ASSERT_TRUE(quorin.wait_for_window(tmp.path())) << "exit status " << quorin.status() << "\n" << quorin.stderr_text();
    // what the X server shows: the process's window, once the page has finished starting and
    // shows the first SEM and FIB frames
    auto screen = [] { return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, 1440, 900); };
    EXPECT_TRUE(spin_until([&] {
        GdkPixbuf* shot = screen();
        const bool shown = shot && shows_two_beam_images(shot);
        if (shot) g_object_unref(shot);
        if (!shown) spin_for(0.5);  // a frame takes seconds on the CPU renderer: look again later
        return shown;
    })) << "the window never showed the SEM and FIB frames";

    // The remote-control server answers a real client.
    auto stub = quorin::v1::Microscope::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    grpc::Status state_status;
    EXPECT_TRUE(spin_until([&] {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        context.set_wait_for_ready(true);
        quorin::v1::MicroscopeState state;
        state_status = stub->GetState(&context, quorin::v1::GetStateRequest{}, &state);
        return state_status.ok();
    })) << state_status.error_message() << "\n" << quorin.stderr_text();
    EXPECT_TRUE(port_use(port).connects);

    // Stigmator runs of both beams on the CPU renderer, each beam far out of focus so that its
    // trial frames blur widely and take long; each beam's runs follow one another until the
    // process ends, so that runs are under way when it is asked to, however fast the machine.
    for (auto beam : {quorin::v1::BEAM_ELECTRON, quorin::v1::BEAM_ION}) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        quorin::v1::MicroscopeState state;
        ASSERT_TRUE(stub->GetState(&context, quorin::v1::GetStateRequest{}, &state).ok());
        const auto& b = beam == quorin::v1::BEAM_ION ? state.ion() : state.electron();
        grpc::ClientContext set_context;
        set_context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        quorin::v1::SetBeamRequest far;
        far.set_beam(beam);
        far.set_working_distance(b.sample_distance() + 0.003);
        ASSERT_TRUE(stub->SetBeam(&set_context, far, &state).ok());
    }
    struct Run {
        quorin::v1::MicroscopeState reply;
        grpc::Status status;                // of the last call
        std::atomic<bool> calling{false};   // a call is out
        std::atomic<bool> going{true};      // false once a call ended without an answer
        std::thread thread;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (auto beam : {quorin::v1::BEAM_ELECTRON, quorin::v1::BEAM_ION}) {
        auto run = std::make_unique<Run>();
        quorin::v1::RunAutoFunctionRequest request;
        request.set_beam(beam);
        request.set_function(quorin::v1::AUTO_FUNCTION_STIGMATOR);
        run->thread = std::thread([&stub, r = run.get(), request] {
            for (;;) {
                grpc::ClientContext context;
                context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
                r->calling = true;
                r->status = stub->RunAutoFunction(&context, request, &r->reply);
                r->calling = false;
                if (!r->status.ok()) break;
            }
            r->going = false;
        });
        runs.push_back(std::move(run));
    }
    // The runs are under way: each has a call out (or has ended, which the checks below report).
    EXPECT_TRUE(spin_until([&] {
        return std::all_of(runs.begin(), runs.end(), [](const auto& run) { return run->calling || !run->going; });
    }));

    // What the user sees as the process is asked to end.
    GdkPixbuf* shot = screen();
    ASSERT_NE(shot, nullptr);
    EXPECT_TRUE(shows_two_beam_images(shot));
    EXPECT_TRUE(gdk_pixbuf_save(shot, ("app_process_ending_" + ending.name + ".png").c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);

    if (ending.during_a_save) {
        EXPECT_NE(saves.wait(kPatience), "") << "the page never autosaved";
    }
    // The process ends at once, and in order, and gives the port back. (The runs alone would
    // take far longer than the wait allows.)
    for (const auto& run : runs) EXPECT_TRUE(run->going) << "a run ended without an answer before the process was asked to end";
    ASSERT_TRUE(ending.ask(quorin.pid()));
    EXPECT_TRUE(quorin.wait(30)) << "still running 30 s after it was asked to end";
    quorin.kill();  // a process that lingers would hold the runs up for minutes
    EXPECT_TRUE(WIFEXITED(quorin.status()) && WEXITSTATUS(quorin.status()) == 0)
        << (WIFSIGNALED(quorin.status()) ? "ended by signal " + std::to_string(WTERMSIG(quorin.status()))
                                         : "status " + std::to_string(quorin.status()));
    const PortUse use = port_use(port);
    EXPECT_FALSE(use.connects);
    EXPECT_TRUE(use.listenable);
    // The runs were abandoned: their calls end without an answer.
    for (const auto& run : runs) {
        run->thread.join();
        EXPECT_FALSE(run->status.ok()) << "an auto function finished before the process ended";
    }
    // The save under way was finished: the autosave recording is whole, and no temporary file
    // is left beside it.
    if (ending.during_a_save) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(recordings)) names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{std::string(kAutosaveName) + ".json"});
        const auto saved = session::parse_recording(testing::read_bytes(recordings / (std::string(kAutosaveName) + ".json")));
        EXPECT_TRUE(saved) << (saved ? "" : saved.error().display());
    }
}

TEST(WindowProcess, EndsPromptlyWhenClosedOrSignalledWhileAutoFunctionsRun) {
    const std::vector<Ending> endings = {
        {"closed", [](pid_t pid) { return testing::close_windows_of(pid) == 1; }, false},
        {"sigterm", [](pid_t pid) { return ::kill(pid, SIGTERM) == 0; }, true},
        {"sigint", [](pid_t pid) { return ::kill(pid, SIGINT) == 0; }, false},
        {"sighup", [](pid_t pid) { return ::kill(pid, SIGHUP) == 0; }, false},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        end_while_auto_functions_run(ending);
    }
}

}  // namespace
}  // namespace quorin::app

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display: run this under xvfb-run\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
