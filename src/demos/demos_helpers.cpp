/*
 * Turns mouse input into dragging of simulated bodies and into camera movement, and reads debug
 * drawing switches from a comma-separated text. For both mouse tools an update function takes
 * input, window and camera from the application and hands them to a step function that works on
 * its arguments alone. A press casts a ray and ties the nearest hit to a static point, mouse
 * motion slides that point, and letting go removes point and tie. The left button also orbits the
 * camera, so the drag functions return whether a drag is active for the caller to choose between
 * them.
 */
#include "demos/demos_helpers.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/common_thread.h"
#include "demos/demos_app.h"
#include "draw/draw.h"
#include "input/input.h"
#include "os/gfx/x11/os_gfx_x11.h"
#include "physics/build/physics_build.h"
#include "physics/core/physics_ray.h"
#include "physics/debug/physics_debug.h"

// ---- mouse drag ----------------------------------------------------------------

static MouseDrag *mouse_drag = nullptr;

// Created on first use and then kept, so callers share one drag. The struct lives on the arena it
// points to, which also serves as the base for scratch memory while picking.
MouseDrag *mouse_drag_state() {
    if (!mouse_drag) {
        Arena *arena = arena_create(1024, "src/demos/demos_helpers", 117);
        mouse_drag = arena_push_struct_zero<MouseDrag>(arena);
        mouse_drag->arena = arena;
    }
    return mouse_drag;
}

static bool window_usable(const f32 size[2]) { return size[0] > 0.0f && size[1] > 0.0f; }

static Vec3 picking_ray(const Camera *camera, const InputState *input, const f32 window_size[2]) {
    return unproject_ray(camera->inv_projection, camera->inv_view, camera->eye, input->mouse_position[0],
                         input->mouse_position[1], window_size[0], window_size[1]);
}

static bool vec3_finite(Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The constraint goes first because it refers to the target body. Each full handle is looked up
// before its bare index is used, since the index alone cannot tell whether the slot still holds
// the same object.
static void drag_release(MouseDrag *drag, PhysWorld *world) {
    // Only what this drag added, and only while it is still there.
    if (phys_constraint_get(world, drag->constraint))
        phys_constraint_remove(world, handle_index(drag->constraint));
    if (phys_body_get(world, drag->target)) phys_body_remove(world, handle_index(drag->target));
    mouse_drag_forget(drag);
}

// Moves the target within the plane through it whose normal is the grab direction.
static void drag_slide(MouseDrag *drag, PhysWorld *world, Vec3 eye, Vec3 d) {
    Vec3 n = drag->pick_direction;
    f32 dn = vec3_dot(d, n);
    if (dn == 0.0f) return;  // parallel to the plane: stay for this frame
    const PhysBody *target = phys_body_get(world, drag->target);
    if (!target) return;
    // Distance along the ray to the plane. With the eye at (0, 0, 5), the target at the origin, n
    // = (0, 0, -1) and d = (0.6, 0, -0.8), s = 5 / 0.8 = 6.25 and the target moves to (3.75, 0,
    // 0), still at z = 0.
    f32 s = vec3_dot(vec3_sub(target->position, eye), n) / dn;
    phys_body_set_position(world, drag->target, vec3_madd(eye, d, s));
}

static void drag_pick(MouseDrag *drag, PhysWorld *world, Vec3 eye, Vec3 d) {
    // The hit list lives in scratch memory, so nothing from it may be kept after this function
    // returns.
    ScratchScope scratch(drag->arena);
    PhysRayHitList hits;
    phys_ray_hits_init(&hits, scratch.arena());
    phys_ray_cast(world, MOUSE_PICK_FILTER, &hits, eye, d);
    PhysRayHit *hit = phys_ray_hits_nearest(&hits);
    if (!hit) return;

    Vec3 h = vec3_madd(eye, d, hit->t);
    const PhysShape *shape = phys_shape_at(world, handle_index(hit->shape));
    PhysHandle picked = shape->body;
    const PhysBody *body_a = phys_body_at(world, handle_index(picked));
    // The anchor is kept in body A's frame; for a particle (identity orientation) that is
    // the world offset itself.
    Vec3 anchor_a = quat_rotate_inverse(body_a->orientation, vec3_sub(h, body_a->position));

    // Fixed for the whole drag as the normal of the plane that drag_slide moves in, so the grabbed
    // point keeps its depth along this direction even if the camera turns.
    drag->pick_direction = d;
    drag->active = 1;

    // The static point is placed exactly on the hit, where the anchor on the body also lies, so
    // the constraint starts without any pull.
    drag->target = phys_add_static_point(world, h);  // only this code moves it
    drag->constraint = phys_add_anchor(world, PhysAnchorDesc{.body_a = picked,
                                                             .body_b = drag->target,
                                                             .anchor_a = anchor_a,
                                                             .compliance = MOUSE_DRAG_COMPLIANCE});
}

i32 mouse_drag_step(MouseDrag *drag, PhysWorld *world, const Camera *camera, const InputState *input,
                    const f32 window_size[2]) {
    if (!world) return drag->active;
    // Checked before the window size, so that letting go ends the drag even while the window has
    // no area.
    if (!input->key_down[GFX_KEY_MOUSE_LEFT] && drag->active) {
        drag_release(drag, world);
        return 0;
    }
    if (!window_usable(window_size)) return drag->active;
    if (drag->active && input->mouse_moved) {
        Vec3 d = picking_ray(camera, input, window_size);
        if (vec3_finite(d)) drag_slide(drag, world, camera->eye, d);
    }
    // Comes after the slide, so a point picked in this call is not moved until a later one.
    if (!drag->active && input->key_pressed[GFX_KEY_MOUSE_LEFT]) {
        Vec3 d = picking_ray(camera, input, window_size);
        if (vec3_finite(d) && vec3_length_sq(d) > 0.0f) drag_pick(drag, world, camera->eye, d);
    }
    return drag->active;
}

i32 mouse_drag_update(AppState *app) {
    MouseDrag *drag = mouse_drag_state();
    if (!input_state || !app->window) return drag->active;
    return mouse_drag_step(drag, app->world, &app->camera, input_state, app->window->size);
}

// Clears the record without touching the world, which lets a drag be dropped when its world is
// gone. To take the target and constraint out of a live world, drag_release has to do the removal
// first.
void mouse_drag_forget(MouseDrag *drag) {
    drag->active = 0;
    drag->constraint = 0;
    drag->target = 0;
}

// ---- orbit camera --------------------------------------------------------------

// Half-angle sine and cosine in double precision.
static Quat camera_axis_angle(Vec3 axis, f64 angle) {
    // The axis must have unit length, or the result is not a unit quaternion and would scale what
    // it rotates.
    f32 s = (f32)sin(0.5 * angle);
    f32 c = (f32)cos(0.5 * angle);
    return Quat{axis.x * s, axis.y * s, axis.z * s, c};
}

void camera_control_step(Camera *camera, const InputState *input, const f32 window_size[2], f32 frame_dt) {
    if (!window_usable(window_size)) return;
    Vec3 o = vec3_sub(camera->eye, camera->target);
    f32 dist = vec3_length(o);
    // Written as a negation so that a NaN distance is turned away as well.
    if (!(dist > 0.0f)) return;  // a camera that was never set up has no orbit
    Vec3 D = vec3_scale(o, 1.0f / dist);
    // D points from the target to the eye, so R points to the viewer's left: for D = (0, 0, 1), R
    // is (-1, 0, 0) and U is (0, 1, 0). The signs used for turning and shifting below rely on
    // this.
    Vec3 R = vec3_normalize(vec3_cross(D, Vec3{0, 1, 0}));
    Vec3 U = vec3_cross(R, D);
    f32 dx = input->mouse_delta[0] / window_size[0];
    f32 dy = input->mouse_delta[1] / window_size[1];
    bool left = input->key_down[GFX_KEY_MOUSE_LEFT] != 0;
    bool right = input->key_down[GFX_KEY_MOUSE_RIGHT] != 0;
    bool changed = false;

    if (input->mouse_moved && left) {
        // Near a pole, motion that would carry the eye further towards it is dropped, so
        // the eye never crosses the up axis (where the view is undefined). Moving the
        // mouse up (dy < 0) raises the eye.
        if ((D.y > 0.95f && dy < 0.0f) || (D.y < -0.95f && dy > 0.0f)) dy = 0.0f;
        // Moving across the full window width turns the eye once around, and the full height half
        // a turn; a quarter of the width gives 90 degrees.
        Vec3 r = quat_rotate(camera_axis_angle(U, -2.0 * (f64)MATH_PI * (f64)dx), o);
        r = quat_rotate(camera_axis_angle(R, -(f64)MATH_PI * (f64)dy), r);
        camera->eye = vec3_add(camera->target, r);
        changed = true;
    } else if (input->mouse_moved && right) {
        // Mouse right moves the camera left and mouse down moves it up, so the scene follows the
        // pointer. Scaling by the distance keeps the apparent motion similar near and far.
        Vec3 shift = vec3_scale(vec3_add(vec3_scale(R, dx), vec3_scale(U, dy)), dist);
        camera->eye = vec3_add(camera->eye, shift);
        camera->target = vec3_add(camera->target, shift);
        changed = true;
    }

    if (input->scrolled) {
        // Taken again because an orbit in this same call may have moved the eye; the old offset
        // would undo that turn.
        o = vec3_sub(camera->eye, camera->target);
        dist = vec3_length(o);
        if (dist > 0.0f) {
            f32 s = input->scroll[1];
            // Scrolling up moves closer, and faster from further away. At distance 10 with s = 1
            // and a frame of 1/60 second, the step is (1.822 + 1) * 2 / 60, about 0.094.
            f32 new_dist = dist - (expf(0.06f * dist) + 1.0f) * 2.0f * s * frame_dt;
            // A large step could make the distance negative and throw the eye through the target;
            // the negated test also sends NaN to the minimum.
            if (!(new_dist >= CAMERA_ZOOM_MIN)) new_dist = CAMERA_ZOOM_MIN;
            if (new_dist > CAMERA_ZOOM_MAX) new_dist = CAMERA_ZOOM_MAX;
            camera->eye = vec3_add(camera->target, vec3_scale(o, new_dist / dist));
            changed = true;
        }
    }

    if (changed) camera_update_view(camera);
}

void camera_control_update(AppState *app, f32 frame_dt) {
    if (!input_state || !app->window) return;
    camera_control_step(&app->camera, input_state, app->window->size, frame_dt);
}

// ---- overlay switches from the environment ---------------------------------------

u32 debug_overlay_from_env(PhysDebugState *state, const char *value) {
    // Switches are only turned on here, so flags that are not named keep their value.
    if (!state || !value) return 0;
    struct Switch {
        const char *name;
        u32 *flag;
    };
    const Switch switches[] = {
        {"shapes", &state->draw_shapes},           {"bodies", &state->draw_bodies},
        {"constraints", &state->draw_constraints}, {"normals", &state->draw_face_normals},
        {"contacts", &state->draw_point_contacts}, {"polyhedron_contacts", &state->draw_polyhedron_contacts},
        {"limits", &state->draw_angle_limits},
    };
    // Counts recognised words, not flags: "all" adds one, and a repeated name adds one each time.
    u32 recognised = 0;
    const char *p = value;
    while (*p) {
        const char *end = strchr(p, ',');
        if (!end) end = p + strlen(p);
        // Trim blanks around the name.
        const char *a = p, *b = end;
        while (a < b && (*a == ' ' || *a == '\t')) a++;
        while (b > a && (b[-1] == ' ' || b[-1] == '\t')) b--;
        u64 len = (u64)(b - a);
        if (len > 0) {
            bool known = false;
            if (len == 3 && strncasecmp(a, "all", 3) == 0) {
                for (const Switch &s : switches) *s.flag = 1;
                known = true;
            }
            for (const Switch &s : switches) {
                // The name in the text is not zero-terminated, so the lengths have to match first;
                // comparing three letters alone would let "con" pass for both "constraints" and
                // "contacts".
                if (strlen(s.name) == len && strncasecmp(a, s.name, len) == 0) {
                    *s.flag = 1;
                    known = true;
                }
            }
            if (known)
                recognised++;
            else
                fprintf(stderr, "QEL_PBD_DEBUG_OVERLAY: unknown switch \"%.*s\" ignored\n", (int)len, a);
        }
        // Steps over the comma but not over the terminating zero. Empty entries, as in
        // "shapes,,bodies", have length 0 and are passed over silently.
        p = *end ? end + 1 : end;
    }
    return recognised;
}
