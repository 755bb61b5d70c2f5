// Offscreen context, framebuffer targets and pixel read-back.
#include "render/opengl/render_opengl_offscreen.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "render/opengl/render_opengl_procs.h"

#ifndef EGL_PLATFORM_SURFACELESS_MESA
#define EGL_PLATFORM_SURFACELESS_MESA 0x31DD
#endif

// Creates a GL context without a window, provides framebuffers to draw into and copies their
// pixels to memory. The calls run in the order render_init_offscreen, create, begin, the draw
// passes, read, destroy, and all of them go through the egl and gl tables, so the loaders must
// have run. Picture targets are multisampled and need a resolve before reading, while label
// targets hold one exact value per pixel and are read directly. Reading either target binds
// framebuffer 0 again and releases the frame's temporary buffers, so it closes the frame.
typedef EGLDisplay (*RenderGetPlatformDisplayFn)(EGLenum platform, void *native, const void *attribs);

// ---- context --------------------------------------------------------------------

static EGLDisplay render_offscreen_display() {
    // Client extensions are listed on no display at all.
    const char *client = egl.QueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    // A library without client extensions answers null and raises an error. The error is dropped
    // here, and the null list counts as listing nothing.
    egl.GetError();
    if (render_extension_listed(client, "EGL_MESA_platform_surfaceless")) {
        // The 1.5 entry point takes attributes of another width than the extension's;
        // passing none makes either one right.
        RenderGetPlatformDisplayFn get = nullptr;
        if (render_extension_listed(client, "EGL_EXT_platform_base"))
            get = (RenderGetPlatformDisplayFn)render_egl_proc(egl_state.egl_library,
                                                              "eglGetPlatformDisplayEXT");
        // Tried when the extension is not listed or its function did not resolve.
        if (!get)
            get = (RenderGetPlatformDisplayFn)render_egl_proc(egl_state.egl_library, "eglGetPlatformDisplay");
        if (get) {
            EGLDisplay display = get(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
            if (display != EGL_NO_DISPLAY) return display;
        }
    }
    // Reached when the surfaceless platform is not listed, has no entry point or yields no
    // display. The result is not initialised yet; render_context_create does that.
    return egl.GetDisplay(EGL_DEFAULT_DISPLAY);
}

RenderState *render_init_offscreen() {
    static const RenderInitText text = {"Pictures", "; the run goes on without them"};
    // Must come first: choosing the display uses the egl table and the library handle that this
    // call sets up.
    if (!render_library_load(&text)) return nullptr;
    // The window system's surfaces are not needed: the picture lives in a framebuffer
    // object, so the configuration asks for pbuffers only (also the fallback surface).
    const EGLint config_attribs[] = {
        EGL_SURFACE_TYPE,
        EGL_PBUFFER_BIT,
        EGL_CONFORMANT,
        EGL_OPENGL_BIT,
        EGL_RENDERABLE_TYPE,
        EGL_OPENGL_BIT,
        EGL_COLOR_BUFFER_TYPE,
        EGL_RGB_BUFFER,
        EGL_RED_SIZE,
        8,
        EGL_GREEN_SIZE,
        8,
        EGL_BLUE_SIZE,
        8,
        EGL_ALPHA_SIZE,
        8,
        EGL_DEPTH_SIZE,
        24,
        EGL_STENCIL_SIZE,
        8,
        EGL_NONE,
    };
    // The 1 allows the pbuffer fallback, which is why the configuration above must support
    // pbuffers.
    return render_context_create(render_offscreen_display(), config_attribs, 1, &text);
}

// ---- targets --------------------------------------------------------------------

static u32 render_renderbuffer(GLenum format, u32 width, u32 height, u32 samples) {
    GLuint name = 0;
    gl.GenRenderbuffers(1, &name);
    gl.BindRenderbuffer(GL_RENDERBUFFER, name);
    // With 0 samples this allocates ordinary single-sampled storage, so one helper serves
    // multisampled, resolve and label buffers.
    gl.RenderbufferStorageMultisample(GL_RENDERBUFFER, (GLsizei)samples, format, (GLsizei)width,
                                      (GLsizei)height);
    return name;
}

bool render_target_create(RenderTarget *target, u32 width, u32 height, u32 samples) {
    *target = RenderTarget{};
    target->width = width;
    target->height = height;
    target->samples = samples;
    // sRGB storage, as the window's surface: the same passes give the same picture.
    target->color = render_renderbuffer(GL_SRGB8_ALPHA8, width, height, samples);
    // Takes the same sample count as the colour buffer; attachments with differing counts make the
    // framebuffer incomplete.
    target->depth_stencil = render_renderbuffer(GL_DEPTH24_STENCIL8, width, height, samples);
    gl.GenFramebuffers(1, &target->framebuffer);
    gl.BindFramebuffer(GL_FRAMEBUFFER, target->framebuffer);
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, target->color);
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                               target->depth_stencil);
    // The status belongs to the framebuffer bound now, so it is taken before the resolve
    // framebuffer is bound. It is judged later, together with the second one.
    GLenum status = gl.CheckFramebufferStatus(GL_FRAMEBUFFER);

    // Has no depth buffer, as only colour is copied into it.
    target->resolve_color = render_renderbuffer(GL_SRGB8_ALPHA8, width, height, 0);
    gl.GenFramebuffers(1, &target->resolve_framebuffer);
    gl.BindFramebuffer(GL_FRAMEBUFFER, target->resolve_framebuffer);
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, target->resolve_color);
    GLenum resolve_status = gl.CheckFramebufferStatus(GL_FRAMEBUFFER);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE || resolve_status != GL_FRAMEBUFFER_COMPLETE) {
        fprintf(stderr, "Pictures unavailable: the driver refuses a %ux%u framebuffer (status 0x%x)\n", width,
                height, (unsigned)(status != GL_FRAMEBUFFER_COMPLETE ? status : resolve_status));
        // Frees both framebuffers and their storage and leaves the target zeroed, so the caller
        // has nothing to clean up after a false return.
        render_target_destroy(target);
        return false;
    }
    return true;
}

void render_target_destroy(RenderTarget *target) {
    // Names of 0 are skipped and the record is zeroed at the end, so destroying a zeroed target or
    // destroying one twice does nothing.
    if (target->framebuffer) gl.DeleteFramebuffers(1, &target->framebuffer);
    if (target->resolve_framebuffer) gl.DeleteFramebuffers(1, &target->resolve_framebuffer);
    const GLuint renderbuffers[3] = {target->color, target->depth_stencil, target->resolve_color};
    for (GLuint name : renderbuffers)
        if (name) gl.DeleteRenderbuffers(1, &name);
    *target = RenderTarget{};
}

void render_target_begin(const RenderTarget *target) {
    gl.BindFramebuffer(GL_FRAMEBUFFER, target->framebuffer);
    // Makes GL encode the shaders' linear colours as sRGB when writing; without it the picture
    // would come out too dark.
    gl.Enable(GL_FRAMEBUFFER_SRGB);
    if (target->samples > 1) gl.Enable(GL_MULTISAMPLE);
    gl.ClearColor(1.0f, 1.0f, 1.0f, 1.0f);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    gl.Viewport(0, 0, (GLsizei)target->width, (GLsizei)target->height);
}

// GL rows run bottom to top; pictures are stored top to bottom.
static void render_flip_rows(u8 *pixels, u32 height, u64 row) {
    // Swaps rows in place from both ends. With height 5, rows 0 and 4 and rows 1 and 3 change
    // places and row 2 stays. Height 0 skips the loop, so height - 1 is not evaluated.
    for (u32 y = 0; y < height / 2; y++) {
        u8 *a = pixels + (u64)y * row;
        u8 *b = pixels + (u64)(height - 1 - y) * row;
        for (u64 i = 0; i < row; i++) {
            u8 t = a[i];
            a[i] = b[i];
            b[i] = t;
        }
    }
}

static void render_read_rows(u32 width, u32 height, u8 *rgb) {
    // The default alignment of 4 would pad rows: width 5 needs 15 bytes but would take 16,
    // slanting the picture and writing past a buffer of width * height * 3 bytes.
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.ReadPixels(0, 0, (GLsizei)width, (GLsizei)height, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    render_flip_rows(rgb, height, (u64)width * 3);
}

void render_target_read(const RenderTarget *target, u8 *rgb) {
    GLint w = (GLint)target->width, h = (GLint)target->height;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, target->framebuffer);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, target->resolve_framebuffer);
    // ReadPixels cannot read a multisampled framebuffer, so the blit first averages the samples
    // into the resolve buffer. Source and destination rectangles must be the same size for that.
    gl.BlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    // The blit left the multisampled framebuffer bound for reading, so the resolved one has to
    // replace it.
    gl.BindFramebuffer(GL_FRAMEBUFFER, target->resolve_framebuffer);
    gl.ReadBuffer(GL_COLOR_ATTACHMENT0);
    render_read_rows(target->width, target->height, rgb);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    render_frame_release();
}

void render_window_read(u32 width, u32 height, u8 *rgb) {
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    // After a swap the back buffer's content is undefined, so the frame must still be unpresented.
    // Unlike the target reads, this leaves the temporary buffers alone.
    gl.ReadBuffer(GL_BACK);
    render_read_rows(width, height, rgb);
}

// ---- label targets --------------------------------------------------------------

bool label_target_create(LabelTarget *target, u32 width, u32 height) {
    *target = LabelTarget{};
    target->width = width;
    target->height = height;
    target->depth_values = render_renderbuffer(GL_R32F, width, height, 0);
    target->labels = render_renderbuffer(GL_R32I, width, height, 0);
    // A real depth buffer is still needed for the depth test; the R32F attachment is a colour
    // output and hides nothing.
    target->depth_stencil = render_renderbuffer(GL_DEPTH24_STENCIL8, width, height, 0);
    gl.GenFramebuffers(1, &target->framebuffer);
    gl.BindFramebuffer(GL_FRAMEBUFFER, target->framebuffer);
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, target->depth_values);
    // Attachment 1 holds labels and 0 holds depth; label_target_begin and label_target_read rely
    // on this order.
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_RENDERBUFFER, target->labels);
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                               target->depth_stencil);
    GLenum status = gl.CheckFramebufferStatus(GL_FRAMEBUFFER);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        fprintf(stderr,
                "Depth and labels unavailable: the driver refuses a %ux%u framebuffer (status 0x%x)\n", width,
                height, (unsigned)status);
        label_target_destroy(target);
        return false;
    }
    return true;
}

void label_target_destroy(LabelTarget *target) {
    if (target->framebuffer) gl.DeleteFramebuffers(1, &target->framebuffer);
    const GLuint renderbuffers[3] = {target->depth_values, target->labels, target->depth_stencil};
    for (GLuint name : renderbuffers)
        if (name) gl.DeleteRenderbuffers(1, &name);
    *target = LabelTarget{};
}

void label_target_begin(const LabelTarget *target) {
    gl.BindFramebuffer(GL_FRAMEBUFFER, target->framebuffer);
    const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    // A new framebuffer draws to attachment 0 only, so without this call the labels would not be
    // written.
    gl.DrawBuffers(2, buffers);
    gl.Disable(GL_BLEND);
    const GLfloat far_away[4] = {INFINITY, 0.0f, 0.0f, 0.0f};
    const GLint nothing[4] = {-1, 0, 0, 0};
    // The clears are split by type because glClear cannot properly clear an integer buffer. The
    // index is the position in the draw buffer list: 0 is depth, 1 is labels. Pixels that nothing
    // covers read back as infinity and -1.
    gl.ClearBufferfv(GL_COLOR, 0, far_away);
    gl.ClearBufferiv(GL_COLOR, 1, nothing);
    gl.Clear(GL_DEPTH_BUFFER_BIT);
    gl.Viewport(0, 0, (GLsizei)target->width, (GLsizei)target->height);
}

void label_target_read(const LabelTarget *target, f32 *depth, i32 *labels) {
    gl.BindFramebuffer(GL_FRAMEBUFFER, target->framebuffer);
    // Both formats take 4 bytes per pixel, so rows stay tightly packed: width 5 gives 20 bytes.
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    u64 row = (u64)target->width * 4;
    if (depth) {
        gl.ReadBuffer(GL_COLOR_ATTACHMENT0);
        gl.ReadPixels(0, 0, (GLsizei)target->width, (GLsizei)target->height, GL_RED, GL_FLOAT, depth);
        // The flip moves whole rows byte by byte, so each 4-byte value keeps its byte order.
        render_flip_rows((u8 *)depth, target->height, row);
    }
    if (labels) {
        gl.ReadBuffer(GL_COLOR_ATTACHMENT1);
        // An integer buffer must be read with an integer format; plain GL_RED would be an error
        // here.
        gl.ReadPixels(0, 0, (GLsizei)target->width, (GLsizei)target->height, GL_RED_INTEGER, GL_INT, labels);
        render_flip_rows((u8 *)labels, target->height, row);
    }
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    // Blending is switched on whatever its state was before label_target_begin, so each begin
    // needs this call afterwards, even with both arrays null.
    gl.Enable(GL_BLEND);
    render_frame_release();
}
