// Input state: keys, mouse buttons, pointer and wheel, built from each frame's events.
#pragma once

#include "os/gfx/x11/os_gfx_x11.h"

struct InputState {
    Arena *arena;           // also holds each frame's GfxEvent nodes
    i32 mouse_valid;        // 1 once a motion event was seen
    i32 mouse_moved;        // 1 if a motion event arrived this frame
    f32 mouse_position[2];  // newest applied motion position
    f32 mouse_delta[2];     // sum of this frame's motion steps
    i32 scrolled;
    f32 scroll[2];                   // sum of this frame's wheel amounts
    i32 key_down[GFX_KEY_COUNT];     // held
    i32 key_pressed[GFX_KEY_COUNT];  // times it went down this frame (a slow frame may see several)
};

// The process's input state, null before input_init.
extern InputState *input_state;

InputState *input_init();
// Clears the per-frame fields and applies the events from `first_event` on, oldest first.
void input_update(InputState *input, const GfxEvent *first_event);
