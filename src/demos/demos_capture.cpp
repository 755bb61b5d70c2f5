// The scene's pictures, video and recording.
#include "demos/demos_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "capture/capture_png.h"
#include "common/common_thread.h"
#include "demos/demos_scene.h"
#include "demos/demos_signals.h"
#include "draw/draw.h"
#include "physics/build/physics_build.h"
#include "physics/core/physics_particle_view.h"
#include "physics/core/physics_world.h"

// Created on the first call and kept for the rest of the run. The record lives in the arena it
// points to, and it starts zeroed, so pictures and recording are both off until app_capture_start
// turns them on.
AppCapture *app_capture() {
    static AppCapture *cap = nullptr;
    if (!cap) {
        Arena *arena = arena_create(1 << 16, "src/demos/demos_capture", 15);
        cap = arena_push_struct_zero<AppCapture>(arena);
        cap->arena = arena;
    }
    return cap;
}

// Has to run before app_capture_start, which takes the paths and picture size from these settings.
void app_capture_configure(AppCapture *cap, u32 window_width, u32 window_height) {
    cap->settings = capture_settings_from_env(window_width, window_height);
}

bool app_capture_wants_pictures(const AppCapture *cap) { return cap->settings.dir != nullptr; }

// ---- recording ----------------------------------------------------------------------

static void app_capture_gather(AppCapture *cap, PhysWorld *world, const GripperScene *scene) {
    PhysParticleView cloth = phys_cloth_particle_view(world, &scene->cloth);
    // Counts by the capture's own particle count, which sized the buffers, so callers must make
    // sure that the scene still has that many.
    for (u32 i = 0; i < cap->particle_count; i++) {
        Vec3 p = phys_particle_position(cloth, i), v = phys_particle_velocity(cloth, i);
        // Particle i fills floats 3i to 3i + 2, so particle 2 lands at 6, 7 and 8. This relies on
        // Vec3 being three packed f32 values.
        memcpy(cap->positions + 3 * i, &p, sizeof(Vec3));
        memcpy(cap->velocities + 3 * i, &v, sizeof(Vec3));
    }
}

// Sets up the recording from the world as built. It must run before the first step, because the
// positions gathered here are written as the rest state.
static void app_capture_record_open(AppCapture *cap, AppState *app) {
    PhysWorld *world = app->world;
    GripperScene *scene = gripper_scene();
    SceneMeshes *meshes = app_scene_meshes();
    cap->particle_count = scene->cloth.particle_count;
    // An early return leaves record_on at 0, so the run continues without a recording.
    if (cap->particle_count == 0 || !capture_make_parent_dirs(cap->settings.record_path)) return;
    // Allocated once and refilled for each recorded frame.
    cap->positions = arena_push_array<f32>(cap->arena, 3ull * cap->particle_count);
    cap->velocities = arena_push_array<f32>(cap->arena, 3ull * cap->particle_count);
    // The state at the build is the rest state.
    app_capture_gather(cap, world, scene);

    // The first particle and its shape speak for the whole cloth, so the attributes assume that
    // radius, mass and friction are uniform. The particle count was checked above, so entry 0
    // exists.
    const PhysBody *particle = phys_body_at(world, handle_index(scene->cloth.particles[0]));
    const PhysShape *sphere = phys_shape_at(world, handle_index(scene->cloth.shapes[0]));
    const PhysShape *table = phys_shape_at(world, handle_index(scene->table_shape));
    // Mass is stored as the inverse of inverse_mass, and an inverse mass of 0 is written as 0
    // instead of dividing by zero.
    const CaptureAttribute attributes[] = {
        {"dt", APP_FRAME_DT, 0},
        {"substeps", (f64)world->settings.substeps, 1},
        {"gravity_y", world->settings.gravity_y, 0},
        {"particle_radius", sphere->radius, 0},
        {"particle_mass", particle->inverse_mass > 0.0f ? 1.0 / (f64)particle->inverse_mass : 0.0, 0},
        {"cloth_static_friction", sphere->static_friction, 0},
        {"cloth_dynamic_friction", sphere->dynamic_friction, 0},
        {"table_static_friction", table->static_friction, 0},
        {"table_dynamic_friction", table->dynamic_friction, 0},
        {"static_friction_combine", (f64)world->settings.static_friction_combine, 1},
        {"dynamic_friction_combine", (f64)world->settings.dynamic_friction_combine, 1},
        {"record_every", (f64)cap->settings.record_every, 1},
    };
    // Vertex i of the render mesh is particle i, so its triangles index the particles.
    CaptureRecordDesc desc = {};
    desc.particle_count = cap->particle_count;
    desc.rest_positions = cap->positions;
    // Without a render mesh of matching size its indices would not name particles, so the
    // recording then gets no triangles.
    desc.triangle_count =
        meshes->cloth.vertex_count == cap->particle_count ? meshes->cloth.index_count / 3 : 0;
    desc.triangles = meshes->cloth.indices;
    desc.attributes = attributes;
    desc.attribute_count = sizeof attributes / sizeof attributes[0];
    cap->record_on = capture_record_open(&cap->record, cap->settings.record_path, &desc);
}

void app_capture_step(AppCapture *cap, AppState *app) {
    // Counts every call, recording or not, because the picture schedule and the names of saved
    // views use the same counter. With record_every = 4, frames 0, 4 and 8 are recorded.
    u64 frame = cap->frame++;
    if (!cap->record_on || frame % cap->settings.record_every != 0) return;
    PhysWorld *world = app->world;
    const GripperScene *scene = gripper_scene();
    // A scene rebuilt with another particle count no longer fits the buffers or the opened
    // recording, so its frames are skipped.
    if (scene->cloth.particle_count != cap->particle_count) return;
    app_capture_gather(cap, world, scene);
    CaptureRecordFrame f = {};
    f.time = app->sim_time;
    f.positions = cap->positions;
    f.velocities = cap->velocities;
    const PhysHandle palms[2] = {scene->gripper1.palm, scene->gripper2.palm};
    for (u32 g = 0; g < 2; g++) {
        const PhysBody *palm = phys_body_at(world, handle_index(palms[g]));
        memcpy(f.gripper_positions[g], &palm->position, sizeof(Vec3));
        const Quat q = palm->orientation;
        // Copied by name so that the recorded order is x, y, z, w however Quat lays out its
        // members.
        f.gripper_orientations[g][0] = q.x;
        f.gripper_orientations[g][1] = q.y;
        f.gripper_orientations[g][2] = q.z;
        f.gripper_orientations[g][3] = q.w;
    }
    f.state = scene->grip_state;
    // An append may flush the file's structure: a second Ctrl-C waits for that.
    app_signals_hold_exit();
    // A failed append ends the recording for good but not the run. Clearing record_on also keeps
    // app_capture_finish from closing it a second time.
    if (!capture_record_append(&cap->record, &f)) {
        capture_record_close(&cap->record);
        cap->record_on = 0;
    }
    // Reached after success and failure alike; a return placed between hold and release would
    // leave the exit held.
    app_signals_release_exit();
}

// ---- pictures -----------------------------------------------------------------------

void app_capture_start(AppCapture *cap, AppState *app, i32 headless, i32 have_gl) {
    // Pictures need a headless run, a folder and a GL context, while the recording at the end
    // needs only its path.
    const CaptureSettings *s = &cap->settings;
    if (headless && s->dir && have_gl) {
        // Two samples, as the window's configuration asks for: the same edges.
        if (render_target_create(&cap->target, s->width, s->height, 2)) {
            cap->pictures_on = capture_sequence_open(&cap->sequence, cap->arena, s);
            // The render target is kept only together with an open sequence, so pictures_on alone
            // tells whether both are usable.
            if (!cap->pictures_on) render_target_destroy(&cap->target);
        }
        cap->view = GfxWindow{};
        cap->view.size[0] = (f32)s->width;
        cap->view.size[1] = (f32)s->height;
    } else if (headless && s->video_path && !s->dir) {
        fprintf(stderr, "QEL_PBD_CAPTURE_VIDEO needs QEL_PBD_CAPTURE_DIR for its pictures; no video\n");
    }
    if (s->record_path) app_capture_record_open(cap, app);
}

// On true the caller must finish with app_capture_picture_end, which restores the window and the
// draw state. On false nothing has been changed and the end must not be called.
bool app_capture_picture_begin(AppCapture *cap, AppState *app) {
    if (!cap->pictures_on || !capture_sequence_due(&cap->sequence, cap->frame)) return false;
    // Between captured frames the draw layer has no frame, so the update's submissions
    // are dropped as in any headless frame and cost nothing.
    cap->picture_frame = cap->frame;
    // Brings back the draw state parked by the previous picture; for the first picture this is
    // null.
    draw_state = cap->parked_draw;
    draw_frame_begin();
    render_target_begin(&cap->target);
    // The scene update begins its own passes with the application's window: for this
    // frame that is the picture.
    cap->app_window = app->window;
    // Swapped only after the application's own pointer is saved, so the end can put it back.
    app->window = &cap->view;
    draw_begin_pass(app->window, &app->camera, 0, 0);
    return true;
}

// The order matters: the flush draws what the frame submitted, the read copies the finished image
// into the sequence's pixels, and the write takes it from there.
void app_capture_picture_end(AppCapture *cap, AppState *app) {
    draw_flush();
    render_target_read(&cap->target, cap->sequence.pixels);
    // Parked rather than dropped, so the next picture continues with the same draw state. The null
    // left behind is what makes submissions between pictures cost nothing.
    cap->parked_draw = draw_state;
    draw_state = nullptr;
    app->window = cap->app_window;
    capture_sequence_write(&cap->sequence, cap->picture_frame);
}

void app_capture_save_view(AppCapture *cap, const GfxWindow *window) {
    u32 w = (u32)window->size[0], h = (u32)window->size[1];
    // A window with no area has no pixels to read, so nothing is saved.
    if (w == 0 || h == 0) return;
    const char *dir = cap->settings.dir ? cap->settings.dir : ".";
    if (!capture_make_dirs(dir)) return;
    // Both the pixels and the path live in scratch memory, which the scope gives back on every way
    // out.
    ScratchScope scratch;
    u8 *rgb = arena_push_array<u8>(scratch.arena(), (u64)w * h * 3);
    render_window_read(w, h, rgb);
    // Frame numbers repeat while paused; a suffix keeps earlier views. The name after the
    // folder takes at most "/view_" and two numbers of 20 digits.
    const u64 path_size = strlen(dir) + 64;
    char *path = arena_push_array<char>(scratch.arena(), path_size), error[160];
    snprintf(path, path_size, "%s/view_%06llu.png", dir, (unsigned long long)cap->frame);
    // Tries _2, _3 and so on until a name is free: if view_000120.png exists, the next is
    // view_000120_2.png. The search ends at _999, which is then used even if it exists.
    for (u32 k = 2; access(path, F_OK) == 0 && k < 1000; k++)
        snprintf(path, path_size, "%s/view_%06llu_%u.png", dir, (unsigned long long)cap->frame, k);
    if (capture_png_write(path, rgb, w, h, error, sizeof error)) {
        cap->views_saved += 1;
        fprintf(stderr, "Saved the view to %s\n", path);
    } else {
        fprintf(stderr, "Cannot save the view to %s (%s)\n", path, error);
    }
}

// ---- end ----------------------------------------------------------------------------

void app_capture_finish(AppCapture *cap) {
    // The recording first: it is quick to finish, and the video may have to be waited for.
    if (cap->record_on) {
        app_signals_hold_exit();
        capture_record_close(&cap->record);
        app_signals_release_exit();
        // Cleared so that a second call does not close the recording again. pictures_on stays set
        // because app_capture_files_text still reads it.
        cap->record_on = 0;
    }
    if (cap->pictures_on) capture_sequence_close(&cap->sequence, app_signals_stop_requested);
}

// Meant for after app_capture_finish, when the counts are final. The text belongs to `arena` and
// lasts as long as its memory there.
const char *app_capture_files_text(const AppCapture *cap, Arena *arena) {
    const CaptureSettings *s = &cap->settings;
    // Each item takes its path and at most 40 more characters.
    const char *paths[3] = {s->dir, s->video_path, s->record_path};
    u64 size = 16;
    // The room has to cover the longest result, because snprintf returns the length it wanted. If
    // a line were cut, `used` could pass `size` and size - used would wrap around. The longest
    // fixed part, ", " with 20 digits and " pictures in ", is 35 characters.
    for (const char *path : paths) size += (path ? strlen(path) : 0) + 48;
    char *out = arena_push_array<char>(arena, size);
    u64 used = 0;
    // Reads `used` by reference, so the first item written gets no comma, whichever of the three
    // it is.
    auto separator = [&] { return used ? ", " : ""; };
    if (cap->pictures_on) {
        used += (u64)snprintf(out + used, size - used, "%s%llu pictures in %s", separator(),
                              (unsigned long long)cap->sequence.pictures, cap->sequence.dir);
        // Only a video the encoder finished and exited well from is there to be played.
        const CaptureVideo *video = &cap->sequence.video;
        if (video->ok && video->frames)
            used += (u64)snprintf(out + used, size - used, "%s%s (%llu frames)", separator(), s->video_path,
                                  (unsigned long long)video->frames);
    }
    // Tests the frames written rather than record_on, which is already 0 once the recording is
    // closed.
    if (s->record_path && cap->record.frames)
        used += (u64)snprintf(out + used, size - used, "%s%s (%llu frames)", separator(), s->record_path,
                              (unsigned long long)cap->record.frames);
    if (!used) snprintf(out, size, "none");
    return out;
}
