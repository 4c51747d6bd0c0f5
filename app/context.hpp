// The application context: who the application is, its one window, the page that window
// shows and the icon, all constants of the build. Built once, on a thread of its own, before
// the window exists; never changed afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"

namespace quorin::app {

// The one window.
struct WindowSpec {
    std::string label = "main";
    std::string title = "Quorin";
    std::string start_page = "/index.html";  // asset key
    int width = 1440, height = 900;
    int min_width = 1000, min_height = 640;
    bool resizable = true;
    bool zoom_hotkeys = false;
    bool file_drop = true;  // dropping is allowed; navigation to what was dropped is not
};

// Version, identifier, package name, description and script hashes are read by nothing in the
// process: the record is the application's whole description as built, not only the window's.
struct AppContext {
    std::string product_name = "Quorin";
    std::string version = "0.1.0";
    std::string identifier = "org.quorin.desktop";
    std::string package_name = "quorin-app";
    std::string description = "FIB-SEM simulator desktop app";
    WindowSpec window;
    std::span<const EmbeddedAsset> assets;
    std::vector<std::string> script_hashes;
    // The window icon: 32 × 32 RGBA pixels, row by row (4096 bytes).
    std::vector<std::uint8_t> icon_rgba;
};

inline constexpr int kIconSize = 32;

// The line written to standard error, before exit status 101, when the context cannot be
// built or the window cannot be opened (no display).
inline constexpr std::string_view kContextFailedLine =
    "Quorin: the application context could not be created: no display to open the window on (DISPLAY or "
    "WAYLAND_DISPLAY)";

// The built-in window icon: a dark rounded square with two light-grey columns, one upright and
// one inclined, meeting above a stage.
std::vector<std::uint8_t> window_icon();

// Builds the context. Nothing when there is no display to show the window on (neither DISPLAY
// nor WAYLAND_DISPLAY is set to a non-empty value) or the start page is not among the assets.
std::optional<AppContext> build_context();

// Runs `build_context` on a new thread with an 8 MiB stack and waits for it. When the thread
// cannot be created, `thread_error` receives the operating system's error number.
std::optional<AppContext> build_context_on_own_thread(int& thread_error);

// The stack a process's main thread gets by default: the context is built the same way whatever
// the stack of the thread that asks for it.
inline constexpr std::size_t kContextThreadStack = 8u << 20;

}  // namespace quorin::app
