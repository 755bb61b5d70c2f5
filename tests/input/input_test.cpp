/*
 * Checks how one frame's window events become key, mouse and scroll state. A test chains events
 * onto a Frame, applies it through input_update and reads the InputState. Held keys and the mouse
 * position carry over from frame to frame, while press counts, motion and scroll start afresh,
 * which is why several tests end by applying an empty frame.
 */
#include "input/input.h"

#include <gtest/gtest.h>

#include <vector>

// Builds a frame's event list in arrival order.
struct Frame {
    // The events stay unlinked while the frame is being built, because push_back may move them and
    // leave next and prev dangling.
    std::vector<GfxEvent> events;
    Frame &press(u32 key) { return add(GFX_EVENT_PRESS, key); }
    Frame &release(u32 key) { return add(GFX_EVENT_RELEASE, key); }
    Frame &motion(f32 x, f32 y) {
        add(GFX_EVENT_MOTION, 0);
        events.back().position[0] = x;
        events.back().position[1] = y;
        return *this;
    }
    Frame &wheel(f32 y) {
        add(GFX_EVENT_SCROLL, 0);
        events.back().scroll[1] = y;
        return *this;
    }
    Frame &add(u32 kind, u32 key) {
        GfxEvent e = {};
        e.kind = kind;
        e.key = key;
        events.push_back(e);
        return *this;
    }
    // Links the events in arrival order. The pointers lead into the vector, so the list holds only
    // while this Frame lives and gains no more events; an empty frame gives null.
    const GfxEvent *list() {
        for (size_t i = 0; i < events.size(); i++) {
            events[i].next = i + 1 < events.size() ? &events[i + 1] : nullptr;
            events[i].prev = i > 0 ? &events[i - 1] : nullptr;
        }
        return events.empty() ? nullptr : &events[0];
    }
};

class Input : public ::testing::Test {
   protected:
    void SetUp() override { input = input_init(); }
    void TearDown() override { arena_destroy(input->arena); }
    // The frame is taken by value, so the list is linked inside this copy and is gone once the
    // call returns.
    void apply(Frame f) { input_update(input, f.list()); }
    InputState *input;
};

TEST_F(Input, PressCountsOnceWhileHeld) {
    apply(Frame().press(GFX_KEY_SPACE));
    EXPECT_EQ(input->key_pressed[GFX_KEY_SPACE], 1);
    EXPECT_EQ(input->key_down[GFX_KEY_SPACE], 1);
    apply(Frame().press(GFX_KEY_SPACE));  // auto-repeat while held
    EXPECT_EQ(input->key_pressed[GFX_KEY_SPACE], 0);
    EXPECT_EQ(input->key_down[GFX_KEY_SPACE], 1);
    apply(Frame());
    EXPECT_EQ(input->key_pressed[GFX_KEY_SPACE], 0);
    apply(Frame().release(GFX_KEY_SPACE));
    EXPECT_EQ(input->key_down[GFX_KEY_SPACE], 0);
}

// The press count has to outlive the release, since a caller looking only at key_down would miss
// the tap entirely.
TEST_F(Input, TapWithinOneFrameIsPressedButNotHeld) {
    apply(Frame().press(GFX_KEY_MOUSE_LEFT).release(GFX_KEY_MOUSE_LEFT));
    EXPECT_EQ(input->key_pressed[GFX_KEY_MOUSE_LEFT], 1);
    EXPECT_EQ(input->key_down[GFX_KEY_MOUSE_LEFT], 0);
    apply(Frame());
    EXPECT_EQ(input->key_pressed[GFX_KEY_MOUSE_LEFT], 0);
    EXPECT_EQ(input->key_down[GFX_KEY_MOUSE_LEFT], 0);
}

TEST_F(Input, EveryTapOfASlowFrameCounts) {
    apply(Frame()
              .press(GFX_KEY_PERIOD)
              .release(GFX_KEY_PERIOD)
              .press(GFX_KEY_PERIOD)
              .release(GFX_KEY_PERIOD)
              .press(GFX_KEY_PERIOD));
    // Each release lets the next press count again, giving three; no release follows the third, so
    // the key ends up held.
    EXPECT_EQ(input->key_pressed[GFX_KEY_PERIOD], 3);
    EXPECT_EQ(input->key_down[GFX_KEY_PERIOD], 1);
}

// The key is held both before and after the second frame, so comparing key_down between frames
// would show no change. Only handling the events in order reveals the new press.
TEST_F(Input, ReleaseThenPressInOneFrameEndsHeld) {
    apply(Frame().press(GFX_KEY_PERIOD));
    apply(Frame().release(GFX_KEY_PERIOD).press(GFX_KEY_PERIOD));
    EXPECT_EQ(input->key_pressed[GFX_KEY_PERIOD], 1);
    EXPECT_EQ(input->key_down[GFX_KEY_PERIOD], 1);
}

TEST_F(Input, MotionAddsUpAndEndsAtNewestPosition) {
    apply(Frame().motion(0, 10));  // first position: no delta yet
    EXPECT_EQ(input->mouse_valid, 1);
    EXPECT_EQ(input->mouse_delta[0], 0.0f);
    apply(Frame().motion(10, 10).motion(20, 10));
    EXPECT_EQ(input->mouse_moved, 1);
    // The position was (0, 10), so the two motions add 10 + 10 = 20 in x and nothing in y.
    EXPECT_EQ(input->mouse_delta[0], 20.0f);
    EXPECT_EQ(input->mouse_delta[1], 0.0f);
    EXPECT_EQ(input->mouse_position[0], 20.0f);
    apply(Frame().motion(25, 12));
    EXPECT_EQ(input->mouse_delta[0], 5.0f);
    EXPECT_EQ(input->mouse_delta[1], 2.0f);
    apply(Frame());
    EXPECT_EQ(input->mouse_moved, 0);
    EXPECT_EQ(input->mouse_delta[0], 0.0f);
    // An empty frame clears the movement but keeps the position, which the next motion is measured
    // from.
    EXPECT_EQ(input->mouse_position[0], 25.0f);
}

TEST_F(Input, WheelCountsForOneFrame) {
    apply(Frame().wheel(1).wheel(1).wheel(-1));
    // This is a flag and not a count: three wheel events still give 1, while the amounts add up to
    // 1 + 1 - 1 = 1.
    EXPECT_EQ(input->scrolled, 1);
    EXPECT_EQ(input->scroll[1], 1.0f);
    apply(Frame());
    EXPECT_EQ(input->scrolled, 0);
    EXPECT_EQ(input->scroll[1], 0.0f);
}

// These events carry key 0 and position (0, 0), so treating them as key or motion events would
// press key 0 or make the mouse position valid.
TEST_F(Input, CloseAndResizeLeaveKeysAlone) {
    apply(Frame().add(GFX_EVENT_CLOSE, 0).add(GFX_EVENT_RESIZE, 0));
    for (u32 k = 0; k < GFX_KEY_COUNT; k++) {
        EXPECT_EQ(input->key_down[k], 0);
        EXPECT_EQ(input->key_pressed[k], 0);
    }
    EXPECT_EQ(input->mouse_valid, 0);
}
