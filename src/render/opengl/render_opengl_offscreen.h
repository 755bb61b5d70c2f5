// Drawing without a window: an EGL context on no display at all, framebuffer targets
// the draw layer's passes render into, and reading pixels back.
#pragma once

#include "render/opengl/render_opengl_core.h"

// A multisampled framebuffer the size of the picture, and a single-sampled one the
// samples are resolved into before reading.
struct RenderTarget {
    u32 framebuffer;
    u32 color;          // renderbuffer, sRGB, `samples` samples
    u32 depth_stencil;  // renderbuffer
    u32 resolve_framebuffer;
    u32 resolve_color;  // renderbuffer, sRGB, one sample
    u32 width;
    u32 height;
    u32 samples;
};

// A context that needs no X display: Mesa's surfaceless platform when the library offers
// it, else the default display with a pbuffer. Failure: one line ("Pictures
// unavailable: ..."), null.
RenderState *render_init_offscreen();

// Needs a current context. False (after one line) when the driver refuses the target.
bool render_target_create(RenderTarget *target, u32 width, u32 height, u32 samples);
void render_target_destroy(RenderTarget *target);
// Binds the target, clears it to opaque white and sets the viewport, as a window frame
// begins.
void render_target_begin(const RenderTarget *target);
// Resolves the samples and reads the picture as RGB bytes, rows top to bottom
// (width * height * 3 bytes); ends the frame's temporaries.
void render_target_read(const RenderTarget *target, u8 *rgb);
// The window's back buffer as RGB bytes, rows top to bottom; call before the swap.
void render_window_read(u32 width, u32 height, u8 *rgb);

// A single-sampled framebuffer of view depth (R32F) and object labels (R32I) for the
// label program: exact values per pixel, no multisample resolve to blend them.
struct LabelTarget {
    u32 framebuffer;
    u32 depth_values;  // renderbuffer, R32F
    u32 labels;        // renderbuffer, R32I
    u32 depth_stencil;
    u32 width;
    u32 height;
};

bool label_target_create(LabelTarget *target, u32 width, u32 height);
void label_target_destroy(LabelTarget *target);
// Binds the target, clears depth values to +infinity, labels to -1 and the depth buffer,
// and turns blending off (the values are written as they are).
void label_target_begin(const LabelTarget *target);
// Reads rows top to bottom into either array (null: not read), turns blending back on
// and ends the frame's temporaries.
void label_target_read(const LabelTarget *target, f32 *depth, i32 *labels);
