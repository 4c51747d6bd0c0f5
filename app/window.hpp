// The desktop window: GTK 3 with one WebKitGTK web view showing the embedded page from the
// app's own URI scheme, quorin://app/.
//
// - The scheme is registered secure and CORS-enabled. GET quorin://app/KEY answers the asset
//   KEY with its content type; anything else is 404.
// - The page reaches the commands through the `invoke` script (app/bridge.hpp), added to the
//   top frame at document start: POST quorin://app/invoke/NAME with the JSON arguments and the
//   window's random token. Only requests of this web view, while it shows an app page, with
//   the right token, are answered: 200 application/json, 200 application/octet-stream (the
//   binary image reply) or 422 text/plain (the failure text); 404 for an unknown command, 403
//   for anything not from the app. Every answer is delivered on the main thread.
// - Navigation of any frame, and new windows, are allowed only to quorin://app/ pages, so a
//   dropped file or a link never replaces the page with the bridge attached.
// - Website data (the page's local storage) persists in the data folder's "webview" folder.
// - No zoom hotkeys; the zoom level stays 1.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "app/commands.hpp"
#include "app/context.hpp"

namespace quorin::app {

inline constexpr std::string_view kAppScheme = "quorin";
inline constexpr std::string_view kAppOrigin = "quorin://app";

// The window and its web view; both belong to GTK (destroying the window destroys the view).
struct MainWindow {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

// Opens the window of `context` showing its start page. GTK must be initialised; `commands`
// must outlive the window. `website_data` is the folder for the web view's persistent data;
// without one the data lives in memory only.
MainWindow open_window(const AppContext& context, CommandContext& commands,
                       const std::optional<std::filesystem::path>& website_data);

// Runs `job` on the main thread, the one that runs the default main context (GTK's loop): at
// once when called there while it runs the loop, otherwise from the loop's next iteration, and
// never on the calling thread. The job is destroyed on the main thread as well. WebKit and GTK
// objects are used only this way from other threads.
void run_on_main_thread(std::function<void()> job);

// True when `uri` is a page of the app (quorin://app/…).
bool is_app_uri(std::string_view uri);

}  // namespace quorin::app
