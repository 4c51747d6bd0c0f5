// What the window tests ask of the X server directly, kept apart from the tests themselves
// because Xlib's macros (Status, None, Bool) collide with names the tests use.
#pragma once

#include <sys/types.h>

namespace quorin::app::testing {

// Asks the shown top-level windows of process `pid` to close, as a window manager does when a
// user clicks the close button (the WM_DELETE_WINDOW protocol). The number of windows asked;
// 0 when the display cannot be opened or the process shows no window.
int close_windows_of(pid_t pid);

}  // namespace quorin::app::testing
