#include "app/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/process.hpp"
#include "app/store.hpp"
#include "app/window.hpp"

namespace quorin::app {

namespace {

[[noreturn]] void fail_with_line(const std::string& line) {
    std::string text = line + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
    ::_exit(101);
}

// The folder of the web view's persistent data, created; none when the data folder is unusable.
std::optional<std::filesystem::path> website_data_dir() {
    auto base = data_dir_path();
    if (!base) return std::nullopt;
    auto dir = *base / "webview";
    if (!create_dirs(dir)) return std::nullopt;
    return dir;
}

}  // namespace

int run() {
    // The gateway, the address and status text, the server's task, the application state and
    // the command handler.
    Process process;

    int thread_error = 0;
    auto context = build_context_on_own_thread(thread_error);
    if (thread_error != 0)
        fail_with_line("failed to spawn the context thread with an 8 MiB stack: " + os_error_text(thread_error));
    if (!context) fail_with_line(std::string(kContextFailedLine));
    if (!gtk_init_check(nullptr, nullptr)) fail_with_line(std::string(kContextFailedLine));

    MainWindow window = open_window(*context, process.commands, website_data_dir());
    g_signal_connect(window.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_main();

    // The window is gone: end without lingering over a long command (it keeps no window and
    // holds the server's port).
    stop_promptly(process);
    return 0;
}

}  // namespace quorin::app
