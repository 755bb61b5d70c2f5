// gtest first: Xlib defines macros (None, Bool) that clash with its names.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include "os/gfx/x11/os_gfx_x11.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <set>

#include "common/common_thread.h"

// Letters start at 3 in alphabetical order and ignore case, so r, 17 places after a, is 3 + 17 =
// 20. Digits follow from 29 (9 gives 38), then F1 to F12 from 39 to 50. The left and right
// versions of a modifier share one index, and Meta shares 53 with Alt.
TEST(GfxKeys, TableMapsKeysymsToIndices) {
    struct Case {
        u64 keysym;
        u32 key;
    };
    const Case cases[] = {
        {XK_a, 3},
        {XK_A, 3},
        {XK_d, 6},
        {XK_F, 8},
        {XK_r, 20},
        {XK_z, 28},
        {XK_Z, 28},
        {XK_0, 29},
        {XK_9, 38},
        {XK_F1, 39},
        {XK_F12, 50},
        {XK_Shift_L, 51},
        {XK_Shift_R, 51},
        {XK_Control_L, 52},
        {XK_Control_R, 52},
        {XK_Meta_L, 53},
        {XK_Meta_R, 53},
        {XK_Alt_L, 53},
        {XK_Alt_R, 53},
        {XK_Super_L, 54},
        {XK_Super_R, 54},
        {XK_Hyper_L, 54},
        {XK_Hyper_R, 54},
        {XK_Up, 55},
        {XK_Down, 56},
        {XK_Left, 57},
        {XK_Right, 58},
        {XK_Home, 59},
        {XK_End, 60},
        {XK_Page_Up, 61},
        {XK_Page_Down, 62},
        {XK_space, 63},
        {XK_Return, 64},
        {XK_Escape, 65},
        {XK_BackSpace, 66},
        {XK_Tab, 67},
        {XK_Delete, 68},
        {XK_Insert, 69},
        {XK_comma, 70},
        {XK_period, 71},
        {XK_semicolon, 72},
        {XK_apostrophe, 73},
        {XK_grave, 74},
        {XK_minus, 75},
        {XK_equal, 76},
        {XK_slash, 77},
        {XK_backslash, 78},
        {XK_bracketleft, 79},
        {XK_bracketright, 80},
        // Keys without an index produce no event.
        {XK_Caps_Lock, GFX_KEY_NONE},
        {XK_braceleft, GFX_KEY_NONE},
        {XK_F13, GFX_KEY_NONE},
        {XK_KP_Enter, GFX_KEY_NONE},
        {XK_exclam, GFX_KEY_NONE},
        {XK_at, GFX_KEY_NONE},
    };
    // The keysym is printed in hex, the form used in the X header, so a failing row can be found
    // there.
    for (const Case &c : cases) EXPECT_EQ(gfx_key_from_keysym(c.keysym), c.key) << std::hex << c.keysym;
}

// Sweeps the 16-bit keysyms instead of a list. The set merges keysyms that share an index, such as
// a and A at 3. As each stored index lies between 3 and GFX_KEY_COUNT - 1, a set of full size
// proves there is no gap.
TEST(GfxKeys, EveryKeyboardIndexIsReachable) {
    std::set<u32> seen;
    for (u64 keysym = 0; keysym <= 0xffff; keysym++) {
        u32 key = gfx_key_from_keysym(keysym);
        if (key == GFX_KEY_NONE) continue;
        // Indices 0 to 2 are what gfx_translate_event gives for mouse buttons, so a keysym that
        // mapped there would look like a click.
        ASSERT_GE(key, 3u);
        ASSERT_LT(key, GFX_KEY_COUNT);
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), (size_t)GFX_KEY_COUNT - 3);  // every index but the three buttons
}

// Translation of X events that carry no keysym, on a state without a display.
class GfxTranslate : public ::testing::Test {
   protected:
    // Builds by hand just the parts of the state that the translation tests read, so they run
    // without an X server. The window is a fixture member, not arena memory, and is both head and
    // tail of the window list.
    void SetUp() override {
        arena = arena_create(4096, __FILE__, __LINE__);
        gfx = arena_push_struct_zero<GfxState>(arena);
        gfx->arena = arena;
        // An arbitrary atom value; the close test sends 76 as a miss and 77 as a hit.
        gfx->wm_delete_window = 77;
        window = GfxWindow{};
        window.xid = 1234;
        window.size[0] = 800;
        window.size[1] = 400;
        gfx->first_window = gfx->last_window = &window;
    }
    // The state was pushed onto this arena, so it goes away with it and needs no release of its
    // own.
    void TearDown() override { arena_destroy(arena); }
    // XEvent is a union whose members all begin with the type, so setting e.type also sets the
    // type seen through e.xbutton.
    XEvent button(int type, unsigned b, int x, int y) {
        XEvent e = {};
        e.type = type;
        e.xbutton.button = b;
        e.xbutton.x = x;
        e.xbutton.y = y;
        return e;
    }
    Arena *arena;
    GfxState *gfx;
    GfxWindow window;
};

TEST_F(GfxTranslate, MouseButtonsBecomeKeysWithPosition) {
    GfxEvent out;
    for (unsigned b = 1; b <= 3; b++) {
        XEvent e = button(ButtonPress, b, 10, 20);
        ASSERT_TRUE(gfx_translate_event(gfx, &e, &out));
        EXPECT_EQ(out.kind, (u32)GFX_EVENT_PRESS);
        // X counts buttons from 1 and the key indices from 0, so buttons 1, 2 and 3 give keys 0, 1
        // and 2.
        EXPECT_EQ(out.key, b - 1);
        EXPECT_EQ(out.position[0], 10.0f);
        EXPECT_EQ(out.position[1], 20.0f);
        e = button(ButtonRelease, b, 11, 21);
        ASSERT_TRUE(gfx_translate_event(gfx, &e, &out));
        EXPECT_EQ(out.kind, (u32)GFX_EVENT_RELEASE);
        EXPECT_EQ(out.key, b - 1);
    }
    // Button 8 is neither one of the three keys nor a wheel direction, so it must be refused
    // instead of becoming key 7.
    XEvent e = button(ButtonPress, 8, 0, 0);
    EXPECT_FALSE(gfx_translate_event(gfx, &e, &out));
}

// X reports a wheel notch as a press and a release of button 4 (up) or 5 (down). Scrolling on the
// press alone keeps one notch at one step; an event for the release too would count it twice.
TEST_F(GfxTranslate, WheelPressesScrollAndReleasesAreDropped) {
    GfxEvent out;
    XEvent up = button(ButtonPress, 4, 5, 5);
    ASSERT_TRUE(gfx_translate_event(gfx, &up, &out));
    EXPECT_EQ(out.kind, (u32)GFX_EVENT_SCROLL);
    EXPECT_EQ(out.scroll[0], 0.0f);
    EXPECT_EQ(out.scroll[1], 1.0f);
    XEvent down = button(ButtonPress, 5, 5, 5);
    ASSERT_TRUE(gfx_translate_event(gfx, &down, &out));
    EXPECT_EQ(out.scroll[1], -1.0f);
    XEvent release = button(ButtonRelease, 4, 5, 5);
    EXPECT_FALSE(gfx_translate_event(gfx, &release, &out));
}

// The decision rests on the first data word matching wm_delete_window. The message type stays 0
// here, so the translation has to accept the close request without it.
TEST_F(GfxTranslate, OnlyTheDeleteMessageQuits) {
    GfxEvent out;
    XEvent e = {};
    e.type = ClientMessage;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 76;
    EXPECT_FALSE(gfx_translate_event(gfx, &e, &out));
    // A refused message must also leave the quit flag alone, not just return false.
    EXPECT_EQ(gfx->quit, 0);
    e.xclient.data.l[0] = 77;
    ASSERT_TRUE(gfx_translate_event(gfx, &e, &out));
    EXPECT_EQ(out.kind, (u32)GFX_EVENT_CLOSE);
    EXPECT_EQ(gfx->quit, 1);
}

TEST_F(GfxTranslate, ConfigureChangesSizeOnlyWhenItDiffers) {
    GfxEvent out;
    XEvent e = {};
    e.type = ConfigureNotify;
    e.xconfigure.window = 1234;
    e.xconfigure.width = 800;
    e.xconfigure.height = 400;
    EXPECT_FALSE(gfx_translate_event(gfx, &e, &out));  // same size: no event
    e.xconfigure.width = 640;
    e.xconfigure.height = 480;
    ASSERT_TRUE(gfx_translate_event(gfx, &e, &out));
    EXPECT_EQ(out.kind, (u32)GFX_EVENT_RESIZE);
    // A resize event has its new width and height in the position field.
    EXPECT_EQ(out.position[0], 640.0f);
    EXPECT_EQ(out.position[1], 480.0f);
    // The window record is updated along with the event; the next notification is compared with
    // these stored values.
    EXPECT_EQ(window.size[0], 640.0f);
    EXPECT_EQ(window.size[1], 480.0f);
    e.xconfigure.window = 999;  // not ours: ignored
    e.xconfigure.width = 10;
    EXPECT_FALSE(gfx_translate_event(gfx, &e, &out));
    // The foreign window's width of 10 must not leak into the record of our window.
    EXPECT_EQ(window.size[0], 640.0f);
}

TEST_F(GfxTranslate, EventsAppendInArrivalOrder) {
    GfxEvent a = {}, b = {};
    a.kind = GFX_EVENT_MOTION;
    b.kind = GFX_EVENT_SCROLL;
    gfx_event_push(gfx, arena, a);
    gfx_event_push(gfx, arena, b);
    ASSERT_EQ(gfx->event_count, 2u);
    EXPECT_EQ(gfx->first_event->kind, (u32)GFX_EVENT_MOTION);
    // Both links are checked, since the list can be walked from either end.
    EXPECT_EQ(gfx->first_event->next, gfx->last_event);
    EXPECT_EQ(gfx->last_event->prev, gfx->first_event);
    EXPECT_EQ(gfx->last_event->kind, (u32)GFX_EVENT_SCROLL);
    // A new frame starts from an empty list (no display: nothing pending).
    gfx_poll_events(gfx, arena);
    EXPECT_EQ(gfx->first_event, nullptr);
    EXPECT_EQ(gfx->event_count, 0u);
}

TEST(GfxWindowSystem, NoDisplayGivesAStateWithoutWindows) {
    thread_ctx_init_current();
    // An unreachable display: the state still exists for headless runs.
    setenv("DISPLAY", ":4711", 1);
    GfxState *gfx = gfx_init();
    ASSERT_NE(gfx, nullptr);
    EXPECT_EQ(gfx->display, nullptr);
    // Opening a window without a display returns null, so callers have to check the result even
    // when gfx_init succeeded.
    EXPECT_EQ(gfx_window_open(gfx), nullptr);
    // gfx_init also publishes the state through the global gfx_state, and gfx_shutdown sets that
    // back to null.
    EXPECT_EQ(gfx_state, gfx);
    gfx_shutdown(gfx);
    EXPECT_EQ(gfx_state, nullptr);
}
