// Pointer interaction of the viewer: dragging a body with the left button, and the orbit
// camera (left-drag orbit, right-drag pan, wheel zoom). Also the start-up switch that
// turns physics overlay parts on from the environment.
#pragma once

#include "common/common_arena.h"
#include "common/common_math.h"
#include "common/common_pool.h"
#include "draw/draw_camera.h"

struct AppState;
struct InputState;
struct PhysWorld;
struct PhysDebugState;

// A drag adds a kinematic target body and an anchor constraint that pulls the picked
// body towards it; both live only while the left button is held.
struct MouseDrag {
    Arena *arena;
    i32 active;
    Vec3 pick_direction;    // unit picking direction at the grab: the drag plane's normal
    PhysHandle constraint;  // the anchor constraint it added
    PhysHandle target;      // the body it added
};

// Query filter of a pick: group 0xFFFFFFFE, mask all ones. Shapes whose mask has only
// bit 0 (the grippers) are not pickable.
#define MOUSE_PICK_FILTER 0xFFFFFFFFFFFFFFFEull
#define MOUSE_DRAG_COMPLIANCE 0.001f
// Nearest and farthest the zoom brings the eye to the target.
#define CAMERA_ZOOM_MIN 1.1920929e-7f
#define CAMERA_ZOOM_MAX 100.0f

// The process's drag state, created on first use.
MouseDrag *mouse_drag_state();
// One frame of dragging on explicit inputs; returns whether a drag is active afterwards.
i32 mouse_drag_step(MouseDrag *drag, PhysWorld *world, const Camera *camera, const InputState *input,
                    const f32 window_size[2]);
// The frame loop's drag step; when it returns 1 the camera step is skipped.
i32 mouse_drag_update(AppState *app);
// The world the drag lives in is being destroyed: its body and constraint go with it, so
// the drag ends without removing anything (from the next world either).
void mouse_drag_forget(MouseDrag *drag);

// One frame of orbit, pan and zoom on explicit inputs.
void camera_control_step(Camera *camera, const InputState *input, const f32 window_size[2], f32 frame_dt);
void camera_control_update(AppState *app, f32 frame_dt);

// Turns on the overlay switches named in a comma-separated list (shapes, bodies,
// constraints, normals, contacts, polyhedron_contacts, limits, all). Null or empty
// changes nothing; unknown names are reported on standard error and skipped.
// Returns the number of names recognised.
u32 debug_overlay_from_env(PhysDebugState *state, const char *value);
