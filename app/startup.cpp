#include "app/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <glib-unix.h>
#include <signal.h>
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

// The window a stop signal closes: cleared once the window is gone.
struct SignalClose {
    GtkWidget* window = nullptr;
};

// The window is gone: the main loop ends.
void on_window_destroyed(GtkWidget*, gpointer data) {
    static_cast<SignalClose*>(data)->window = nullptr;
    gtk_main_quit();
}

// SIGTERM, SIGINT and SIGHUP (the terminal it was started from went away) close the window, so
// that the process ends the way closing it ends it.
// GLib only notes the signal in its handler; this runs later on the main loop.
gboolean on_stop_signal(gpointer data) {
    auto& close = *static_cast<SignalClose*>(data);
    if (GtkWidget* window = close.window) gtk_widget_destroy(window);
    return G_SOURCE_CONTINUE;
}

// Routes the stop signals to the main loop. A signal this process inherited as ignored (as a
// shell's background job ignores SIGINT) stays ignored. The routes are never removed: once the
// main loop has ended they are never dispatched again, and a repeated signal while the process
// ends is absorbed instead of killing it half-way through a save.
void route_stop_signals(SignalClose& close) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        g_unix_signal_add(signal, on_stop_signal, &close);
    }
}

}  // namespace

int run() {
    // From here on a stop signal waits for the main loop, which closes the window (a signal
    // during start-up closes it as soon as it is shown).
    SignalClose signal_close;
    route_stop_signals(signal_close);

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
    signal_close.window = window.window;
    g_signal_connect(window.window, "destroy", G_CALLBACK(on_window_destroyed), &signal_close);
    gtk_main();

    // The window is gone (closed, or a stop signal closed it): end without lingering over a
    // long command (it keeps no window and holds the server's port).
    stop_promptly(process);
    return 0;
}

}  // namespace quorin::app
