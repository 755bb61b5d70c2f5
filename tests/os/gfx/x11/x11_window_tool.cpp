// Test tool: finds the program's window on an X display and plays the window manager.
//   x11_window_tool wait SECONDS   prints the id of the mapped 800 x 400 top-level window
//                                  once it exists (exit 1 when it does not appear in time)
//   x11_window_tool close          sends it WM_DELETE_WINDOW as a close button would
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static Window find_window(Display *display) {
    Window root = DefaultRootWindow(display), parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; i++) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(display, children[i], &a)) continue;
        if (a.map_state == IsViewable && a.width == 800 && a.height == 400) found = children[i];
    }
    if (children) XFree(children);
    return found;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s wait SECONDS | close\n", argv[0]);
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "cannot open display\n");
        return 2;
    }
    if (strcmp(argv[1], "wait") == 0) {
        double seconds = argc > 2 ? atof(argv[2]) : 10.0;
        for (double waited = 0; waited <= seconds; waited += 0.1) {
            Window w = find_window(display);
            if (w) {
                printf("0x%lx\n", (unsigned long)w);
                return 0;
            }
            usleep(100000);
        }
        return 1;
    }
    if (strcmp(argv[1], "close") == 0) {
        Window w = find_window(display);
        if (!w) return 1;
        XEvent e = {};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, w, False, NoEventMask, &e);
        XSync(display, False);
        return 0;
    }
    return 2;
}
