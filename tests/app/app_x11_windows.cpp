/*
 * Asks a process's windows to close by sending them WM_DELETE_WINDOW messages, leaving the
 * response to the process. close_windows_of walks the root window's direct children and uses
 * pid_of to match the viewable ones. It returns the number of requests sent, not windows closed,
 * and 0 also when no display opens.
 */
#include "app_x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quorin::app::testing {

namespace {

// The _NET_WM_PID of `window`, or 0 when it has none.
unsigned long pid_of(Display* display, Window window, Atom pid_atom) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long pid = 0;
    // Xlib returns format 32 items as longs, even where long is 64 bits, hence the unsigned long
    // read below.
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && type == XA_CARDINAL && format == 32 && count == 1)
        pid = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return pid;
}

}  // namespace

int close_windows_of(pid_t pid) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    int asked = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
            // A window without a usable pid property gives 0 and so is skipped for a nonzero pid.
            if (pid_of(display, children[i], pid_atom) != static_cast<unsigned long>(pid)) continue;
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = children[i];
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(delete_window);
            event.xclient.data.l[1] = CurrentTime;
            // With an empty event mask, the event goes to the client that created the window.
            if (XSendEvent(display, children[i], False, NoEventMask, &event)) ++asked;
        }
        if (children) XFree(children);
    }
    // XSendEvent only queues requests; this waits until the server has processed them.
    XSync(display, False);
    XCloseDisplay(display);
    return asked;
}

}  // namespace quorin::app::testing
