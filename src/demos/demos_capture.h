// Pictures, video and recordings of the running scene: the headless picture sequence
// drawn offscreen, the recording of every n-th step, and the viewer's P key.
#pragma once

#include "capture/capture_record.h"
#include "capture/capture_sequence.h"
#include "capture/capture_settings.h"
#include "os/gfx/x11/os_gfx_x11.h"
#include "render/opengl/render_opengl_offscreen.h"

struct AppState;
struct DrawState;

struct AppCapture {
    Arena *arena;
    CaptureSettings settings;
    u64 frame;          // steps taken so far: the number of the frame being drawn
    u64 picture_frame;  // the frame a captured picture shows
    i32 pictures_on;    // headless sequence running
    RenderTarget target;
    CaptureSequence sequence;
    GfxWindow view;          // stands in for a window: the picture size the passes use
    DrawState *parked_draw;  // the draw layer's state between captured frames
    GfxWindow *app_window;   // the application's window, put back after a captured frame
    i32 record_on;
    CaptureRecord record;
    f32 *positions;  // particle_count * 3, gathered for each recorded frame
    f32 *velocities;
    u32 particle_count;
    u64 views_saved;  // P key
};

// The process's capture state, created on first use.
AppCapture *app_capture();

// Reads the settings. Call before the GL context is made: it says whether a headless run
// needs an offscreen context.
void app_capture_configure(AppCapture *cap, u32 window_width, u32 window_height);
bool app_capture_wants_pictures(const AppCapture *cap);
// After the scene is built: starts the picture sequence (headless, with a context) and
// the recording.
void app_capture_start(AppCapture *cap, AppState *app, i32 headless, i32 have_gl);

// Headless frames: when this frame is one to capture, binds the offscreen target and
// opens a draw-layer frame so that the scene update's drawing is kept; returns whether
// it did. The end draws the passes, reads the picture and writes it.
bool app_capture_picture_begin(AppCapture *cap, AppState *app);
void app_capture_picture_end(AppCapture *cap, AppState *app);

// The state the scene update just drew and published, as one recorded frame (every
// n-th step). Call before the step; counts the step.
void app_capture_step(AppCapture *cap, AppState *app);

// The viewer's P key: the window's back buffer as a PNG in the capture folder (the
// current folder when unset); prints its path. Call after the flush, before the swap.
void app_capture_save_view(AppCapture *cap, const GfxWindow *window);

// Closes the recording, then ends the video; files are complete afterwards. After a stop
// signal a stopped or stalled encoder is not waited for.
void app_capture_finish(AppCapture *cap);
// "N pictures in DIR, VIDEO (N frames), RECORDING (N frames)" or "none", on the arena:
// the files there to be used, with what they hold.
const char *app_capture_files_text(const AppCapture *cap, Arena *arena);
