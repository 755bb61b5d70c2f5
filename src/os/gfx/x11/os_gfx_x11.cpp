// Window system on Xlib: display, the application window, event translation.
#include "os/gfx/x11/os_gfx_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>

// Connects to the X server, keeps a linked list of windows and turns X events into the program's
// own event list. gfx_init returns a state even when the connection fails; its display is then
// null, and opening, showing and polling do no X work. gfx_poll_events empties the event list,
// then passes each waiting X event through gfx_translate_event and, if that yields something,
// gfx_event_push, with the nodes in the caller's arena. Translation also updates the stored window
// sizes and the quit flag.
GfxState *gfx_state = nullptr;

// ---- state ----------------------------------------------------------------------

GfxState *gfx_init() {
    Arena *arena = arena_create(1024, "src/os/gfx/x11/os_gfx_x11", 231);
    GfxState *gfx = arena_push_struct_zero<GfxState>(arena);
    gfx->arena = arena;
    gfx->display = XOpenDisplay(nullptr);
    gfx_state = gfx;
    return gfx;
}

void gfx_close_display(GfxState *gfx) {
    if (!gfx->display) return;
    XCloseDisplay(gfx->display);
    // Null marks the connection as closed, so gfx_shutdown can follow without closing it twice.
    // The window records stay in the list.
    gfx->display = nullptr;
}

void gfx_shutdown(GfxState *gfx) {
    gfx_close_display(gfx);
    // Closing the connection already made the server destroy the windows. Their records are on the
    // heap, outside the arena, and are freed one by one.
    GfxWindow *window = gfx->first_window;
    while (window) {
        GfxWindow *next = window->next;
        free(window);
        window = next;
    }
    // The state itself lies in this arena, so its fields are out of reach from here on; only its
    // address is compared below.
    arena_destroy(gfx->arena);
    if (gfx_state == gfx) gfx_state = nullptr;
}

// ---- windows --------------------------------------------------------------------

GfxWindow *gfx_window_open(GfxState *gfx) {
    Display *display = gfx->display;
    if (!display) return nullptr;
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    Visual *visual = DefaultVisual(display, screen);

    XSetWindowAttributes attributes = {};
    attributes.colormap = XCreateColormap(display, root, visual, AllocNone);
    // StructureNotifyMask brings the ConfigureNotify events that resize detection relies on; the
    // close message needs no mask.
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | ExposureMask | StructureNotifyMask;
    Window xid = XCreateWindow(display, root, 0, 0, 800, 400, 0, DefaultDepth(display, screen), InputOutput,
                               visual, CWColormap | CWEventMask, &attributes);
    // The window holds its own reference to the colormap.
    XFreeColormap(display, attributes.colormap);

    // With the protocol registered, a window manager's close button sends a client
    // message instead of killing the connection.
    Atom wm_delete = XInternAtom(display, "WM_DELETE_WINDOW", False);
    gfx->wm_delete_window = wm_delete;
    XSetWMProtocols(display, xid, &wm_delete, 1);

    GfxWindow *window = (GfxWindow *)calloc(1, sizeof(GfxWindow));
    window->xid = xid;
    window->prev = gfx->last_window;
    if (gfx->last_window)
        gfx->last_window->next = window;
    else
        gfx->first_window = window;
    gfx->last_window = window;
    return window;
}

void gfx_window_show(GfxState *gfx, GfxWindow *window) {
    if (!gfx->display || !window) return;
    XMapWindow(gfx->display, (Window)window->xid);
    // Storing the size now means that a later ConfigureNotify with the same size is not reported
    // as a resize.
    XWindowAttributes attributes = {};
    XGetWindowAttributes(gfx->display, (Window)window->xid, &attributes);
    window->size[0] = (f32)attributes.width;
    window->size[1] = (f32)attributes.height;
}

void gfx_window_close(GfxState *gfx, GfxWindow *window) {
    if (!window) return;
    // After gfx_close_display only the record is left to unlink and free.
    if (gfx->display) XDestroyWindow(gfx->display, (Window)window->xid);
    if (window->prev)
        window->prev->next = window->next;
    else
        gfx->first_window = window->next;
    if (window->next)
        window->next->prev = window->prev;
    else
        gfx->last_window = window->prev;
    free(window);
}

// ---- events ---------------------------------------------------------------------

bool gfx_translate_event(GfxState *gfx, XEvent *xevent, GfxEvent *out) {
    *out = GfxEvent{};
    switch (xevent->type) {
        case KeyPress:
        case KeyRelease: {
            // Index 0 is the unshifted symbol, so a key gives the same code with or without Shift.
            KeySym keysym = XLookupKeysym(&xevent->xkey, 0);
            u32 key = gfx_key_from_keysym((u64)keysym);
            if (key == GFX_KEY_NONE) return false;
            out->kind = xevent->type == KeyPress ? GFX_EVENT_PRESS : GFX_EVENT_RELEASE;
            out->key = key;
            return true;
        }
        case ButtonPress:
        case ButtonRelease: {
            u32 button = xevent->xbutton.button;
            bool press = xevent->type == ButtonPress;
            if (button >= 1 && button <= 3) {
                out->kind = press ? GFX_EVENT_PRESS : GFX_EVENT_RELEASE;
                // Relies on consecutive key codes: buttons 1, 2 and 3 become GFX_KEY_MOUSE_LEFT +
                // 0, + 1 and + 2.
                out->key = GFX_KEY_MOUSE_LEFT + (button - 1);
                out->position[0] = (f32)xevent->xbutton.x;
                out->position[1] = (f32)xevent->xbutton.y;
                return true;
            }
            // Wheel notches come as press / release pairs; the press alone counts.
            if ((button == 4 || button == 5) && press) {
                out->kind = GFX_EVENT_SCROLL;
                out->scroll[1] = button == 4 ? 1.0f : -1.0f;
                return true;
            }
            return false;
        }
        case MotionNotify:
            out->kind = GFX_EVENT_MOTION;
            out->position[0] = (f32)xevent->xmotion.x;
            out->position[1] = (f32)xevent->xmotion.y;
            return true;
        case ClientMessage:
            // The atom is 0 until a window has been opened; without the second test, a message
            // carrying 0 would then count as a close.
            if ((u64)xevent->xclient.data.l[0] != gfx->wm_delete_window || gfx->wm_delete_window == 0)
                return false;
            // The flag covers the whole state, whichever window the message was for; the window
            // itself stays open.
            gfx->quit = 1;
            out->kind = GFX_EVENT_CLOSE;
            return true;
        case ConfigureNotify: {
            GfxWindow *window = gfx->first_window;
            while (window && window->xid != (u64)xevent->xconfigure.window) window = window->next;
            if (!window) return false;
            f32 w = (f32)xevent->xconfigure.width, h = (f32)xevent->xconfigure.height;
            // ConfigureNotify also reports moves, which leave the size unchanged and produce no
            // event.
            if (w == window->size[0] && h == window->size[1]) return false;
            window->size[0] = w;
            window->size[1] = h;
            out->kind = GFX_EVENT_RESIZE;
            out->position[0] = w;
            out->position[1] = h;
            return true;
        }
        default:
            return false;
    }
}

void gfx_event_push(GfxState *gfx, Arena *arena, const GfxEvent &event) {
    GfxEvent *node = arena_push_struct_zero<GfxEvent>(arena);
    *node = event;
    // The copied links do not belong to this list, so both are set afresh.
    node->next = nullptr;
    node->prev = gfx->last_event;
    if (gfx->last_event)
        gfx->last_event->next = node;
    else
        gfx->first_event = node;
    gfx->last_event = node;
    gfx->event_count += 1;
}

void gfx_poll_events(GfxState *gfx, Arena *arena) {
    // The old nodes are dropped, not freed: they belong to the arena given to the earlier poll.
    // The list is emptied even when there is no display, so stale events are not read twice.
    gfx->first_event = nullptr;
    gfx->last_event = nullptr;
    gfx->event_count = 0;
    if (!gfx->display) return;
    // XPending flushes buffered requests and counts the waiting events. The test has to come
    // first, because XNextEvent blocks on an empty queue.
    while (XPending(gfx->display)) {
        XEvent xevent;
        XNextEvent(gfx->display, &xevent);
        GfxEvent event;
        if (gfx_translate_event(gfx, &xevent, &event)) gfx_event_push(gfx, arena, event);
    }
}
