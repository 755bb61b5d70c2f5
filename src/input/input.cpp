// Input state built from the frame's platform events.
#include "input/input.h"

#include <cstring>

InputState *input_state = nullptr;

InputState *input_init() {
    Arena *arena = arena_create(1024, "src/input/input", 3);
    InputState *input = arena_push_struct_zero<InputState>(arena);
    input->arena = arena;
    input_state = input;
    return input;
}

// Events are applied in the order they happened: a press and release inside one frame
// then ends with the key up (still counted as pressed this frame), and the pointer ends
// at its newest position.
void input_update(InputState *input, const GfxEvent *first_event) {
    memset(input->key_pressed, 0, sizeof(input->key_pressed));
    input->mouse_moved = 0;
    input->mouse_delta[0] = input->mouse_delta[1] = 0.0f;
    input->scrolled = 0;
    input->scroll[0] = input->scroll[1] = 0.0f;

    for (const GfxEvent *event = first_event; event; event = event->next) {
        switch (event->kind) {
            case GFX_EVENT_MOTION:
                if (input->mouse_valid) {
                    input->mouse_delta[0] += event->position[0] - input->mouse_position[0];
                    input->mouse_delta[1] += event->position[1] - input->mouse_position[1];
                }
                input->mouse_position[0] = event->position[0];
                input->mouse_position[1] = event->position[1];
                input->mouse_valid = 1;
                input->mouse_moved = 1;
                break;
            case GFX_EVENT_PRESS:
                if (event->key >= GFX_KEY_COUNT) break;
                if (!input->key_down[event->key]) input->key_pressed[event->key] += 1;
                input->key_down[event->key] = 1;
                break;
            case GFX_EVENT_RELEASE:
                if (event->key >= GFX_KEY_COUNT) break;
                input->key_down[event->key] = 0;
                break;
            case GFX_EVENT_SCROLL:
                input->scrolled = 1;
                input->scroll[0] += event->scroll[0];
                input->scroll[1] += event->scroll[1];
                break;
            default:
                break;
        }
    }
}
