// Window system on Xlib: the display, the application window and the per-frame list of
// platform events translated from X events.
#pragma once

#include "common/common_arena.h"

typedef struct _XDisplay Display;
union _XEvent;
typedef union _XEvent XEvent;

// ---- key indices ----------------------------------------------------------------

#define GFX_KEY_COUNT 81u
#define GFX_KEY_NONE 0xffffffffu

enum GfxKey : u32 {
    GFX_KEY_MOUSE_LEFT = 0,
    GFX_KEY_MOUSE_MIDDLE = 1,
    GFX_KEY_MOUSE_RIGHT = 2,
    GFX_KEY_A = 3,    // ... GFX_KEY_A + 25 = Z
    GFX_KEY_0 = 29,   // ... GFX_KEY_0 + 9 = 9
    GFX_KEY_F1 = 39,  // ... GFX_KEY_F1 + 11 = F12
    GFX_KEY_SHIFT = 51,
    GFX_KEY_CONTROL = 52,
    GFX_KEY_ALT = 53,
    GFX_KEY_SUPER = 54,
    GFX_KEY_UP = 55,
    GFX_KEY_DOWN = 56,
    GFX_KEY_LEFT = 57,
    GFX_KEY_RIGHT = 58,
    GFX_KEY_HOME = 59,
    GFX_KEY_END = 60,
    GFX_KEY_PAGE_UP = 61,
    GFX_KEY_PAGE_DOWN = 62,
    GFX_KEY_SPACE = 63,
    GFX_KEY_RETURN = 64,
    GFX_KEY_ESCAPE = 65,
    GFX_KEY_BACKSPACE = 66,
    GFX_KEY_TAB = 67,
    GFX_KEY_DELETE = 68,
    GFX_KEY_INSERT = 69,
    GFX_KEY_COMMA = 70,
    GFX_KEY_PERIOD = 71,
    GFX_KEY_SEMICOLON = 72,
    GFX_KEY_APOSTROPHE = 73,
    GFX_KEY_GRAVE = 74,
    GFX_KEY_MINUS = 75,
    GFX_KEY_EQUALS = 76,
    GFX_KEY_SLASH = 77,
    GFX_KEY_BACKSLASH = 78,
    GFX_KEY_BRACKET_LEFT = 79,
    GFX_KEY_BRACKET_RIGHT = 80,
};

#define GFX_KEY_LETTER(c) (GFX_KEY_A + (u32)((c) - 'A'))

// Key index of an unshifted keysym, GFX_KEY_NONE when the key has no index.
u32 gfx_key_from_keysym(u64 keysym);

// ---- records --------------------------------------------------------------------

enum GfxEventKind : u32 {
    GFX_EVENT_PRESS = 0,
    GFX_EVENT_RELEASE = 1,
    GFX_EVENT_MOTION = 2,
    GFX_EVENT_SCROLL = 3,
    GFX_EVENT_CLOSE = 4,
    GFX_EVENT_RESIZE = 5,
};

struct GfxWindow {
    GfxWindow *next;
    GfxWindow *prev;
    u64 xid;      // the X Window
    f32 size[2];  // width, height in pixels; 0 while never mapped
};

struct GfxEvent {
    GfxEvent *next;
    GfxEvent *prev;
    u32 kind;         // GfxEventKind
    u32 key;          // key index for press / release
    f32 position[2];  // window pixels from the top-left; new size for a resize
    f32 scroll[2];
};

struct GfxState {
    Arena *arena;
    Display *display;      // null when no display could be opened
    u64 wm_delete_window;  // Atom
    GfxWindow *first_window;
    GfxWindow *last_window;
    i32 quit;  // the frame loop ends once this is set
    GfxEvent *first_event;
    GfxEvent *last_event;
    u64 event_count;
};

// The process's window system, null before gfx_init and after gfx_shutdown.
extern GfxState *gfx_state;

// ---- operations -----------------------------------------------------------------

// Creates the state and opens the default display. The state exists even when the
// display cannot be opened (then `display` is null), so the quit flag and the event
// list work in runs without a window.
GfxState *gfx_init();
// Null when there is no display.
GfxWindow *gfx_window_open(GfxState *gfx);
void gfx_window_show(GfxState *gfx, GfxWindow *window);
// Clears the event list and translates every pending X event into a node on `arena`.
void gfx_poll_events(GfxState *gfx, Arena *arena);
void gfx_window_close(GfxState *gfx, GfxWindow *window);
void gfx_close_display(GfxState *gfx);
void gfx_shutdown(GfxState *gfx);

// Translates one X event; false when it produces no platform event. May set `quit`
// and update a window's size.
bool gfx_translate_event(GfxState *gfx, XEvent *xevent, GfxEvent *out);
// Appends a copy of `event` to the state's list, the node pushed on `arena`.
void gfx_event_push(GfxState *gfx, Arena *arena, const GfxEvent &event);
