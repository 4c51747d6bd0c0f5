// The desktop process from its first instruction to the end of its event loop.
#pragma once

namespace quorin::app {

// Start-up in order: the gateway, the remote-control address and status text, the server's
// task, the application state, the command handler, the application context (built on its own
// thread with an 8 MiB stack), then the window and its event loop on the main thread. Returns
// once the window is closed and what ran has stopped; a command still running a moment after
// the window closed is abandoned and the process ends with status 0 at once (stop_promptly).
// SIGTERM, SIGINT and SIGHUP close the window, with the same ending.
// Without a display it writes the fixed line to standard error and ends the process with
// status 101.
int run();

}  // namespace quorin::app
