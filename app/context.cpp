/*
 * Builds the record the application starts from: the window's settings, the embedded assets, the
 * script hashes and an icon drawn in code. build_context first checks that a display is configured
 * and the start page is embedded, and gives nothing otherwise. The own-thread variant runs it with
 * a fixed stack size, waits for it and hands the result over through a slot on the caller's stack.
 */
#include "app/context.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <pthread.h>

namespace quorin::app {

namespace {

bool set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// Distance from p to the segment a–b.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
    double dx = bx - ax, dy = by - ay;
    // `t` is the nearest point's place along the segment, clamped to its ends; a and b must
    // differ, or this divides by zero. For (20, 12) and the segment (16, 5)–(16, 19), t = 98 / 196
    // = 0.5 and the distance is 4.
    double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

std::vector<std::uint8_t> window_icon() {
    constexpr int n = kIconSize;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(n * n * 4), 0);
    // Blends colour only; the pixel's alpha, set from the square, is left alone.
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, double alpha) {
        auto* p = &rgba[static_cast<std::size_t>((y * n + x) * 4)];
        double a = std::clamp(alpha, 0.0, 1.0);
        // over the square's colour
        p[0] = static_cast<std::uint8_t>(std::lround(p[0] * (1 - a) + r * a));
        p[1] = static_cast<std::uint8_t>(std::lround(p[1] * (1 - a) + g * a));
        p[2] = static_cast<std::uint8_t>(std::lround(p[2] * (1 - a) + b * a));
    };
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            double cx = x + 0.5, cy = y + 0.5;
            // rounded square, radius 6
            double qx = std::max(std::abs(cx - 16.0) - 10.0, 0.0), qy = std::max(std::abs(cy - 16.0) - 10.0, 0.0);
            double outside = std::hypot(qx, qy) - 6.0;
            // Turns distance into an edge one pixel wide. Pixel (0, 16) has outside = 5.5 - 6 =
            // -0.5 and full cover; corner (0, 0) has about 1.78 and none.
            double cover = std::clamp(0.5 - outside, 0.0, 1.0);
            auto* p = &rgba[static_cast<std::size_t>((y * n + x) * 4)];
            p[0] = 0x1c, p[1] = 0x23, p[2] = 0x2b;
            p[3] = static_cast<std::uint8_t>(std::lround(255 * cover));
            if (cover <= 0) continue;
            // upright column and inclined column meeting at (16, 20), the stage below them
            double upright = segment_distance(cx, cy, 16, 5, 16, 19) - 2.0;
            double inclined = segment_distance(cx, cy, 25, 7, 17.5, 19) - 1.8;
            double stage = segment_distance(cx, cy, 8, 24.5, 24, 24.5) - 1.5;
            // The smallest distance joins the three shapes into one, so overlaps are not blended
            // twice.
            double shape = std::min({upright, inclined, stage});
            put(x, y, 0xc8, 0xcd, 0xd2, 0.5 - shape);
        }
    }
    return rgba;
}

std::optional<AppContext> build_context() {
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return std::nullopt;
    AppContext c;
    c.assets = embedded_assets();
    if (std::none_of(c.assets.begin(), c.assets.end(), [&](const EmbeddedAsset& a) { return a.key == c.window.start_page; }))
        return std::nullopt;
    c.script_hashes = script_hashes(c.window.start_page);
    c.icon_rgba = window_icon();
    return c;
}

std::optional<AppContext> build_context_on_own_thread(int& thread_error) {
    thread_error = 0;
    struct Slot {
        std::optional<AppContext> context;
    } slot;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextThreadStack);
    pthread_t thread;
    // Without captures the lambda converts to the plain function pointer pthread_create takes, so
    // the slot travels as the void pointer.
    auto body = [](void* p) -> void* {
        auto* s = static_cast<Slot*>(p);
        try {
            // An exception leaving a thread's entry function would end the process; it becomes an
            // empty context instead.
            s->context = build_context();
        } catch (...) {
            s->context.reset();
        }
        return nullptr;
    };
    int err = pthread_create(&thread, &attr, body, &slot);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        // An empty result with `thread_error` still 0 means the build itself gave nothing.
        thread_error = err;
        return std::nullopt;
    }
    // Linux allows 15 characters for a thread name; this one has 14. It is set before the join,
    // after which the handle is no longer valid.
    pthread_setname_np(thread, "quorin-context");
    // The thread writes into `slot` on this stack, so the function must not return or read it
    // before the join.
    pthread_join(thread, nullptr);
    return std::move(slot.context);
}

}  // namespace quorin::app
