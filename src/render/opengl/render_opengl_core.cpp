// OpenGL back end: EGL context, programs, shared buffers, window surface and frames.
#include "render/opengl/render_opengl_core.h"

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <cstdio>

#include "render/opengl/render_opengl_procs.h"

// The record lives outside its arena: the arena is reset at every frame end.
static thread_local RenderState render_state_record;
// Set at the end of a successful render_context_create and cleared by render_shutdown, in both
// cases for the calling thread only.
thread_local RenderState *render_state = nullptr;
// Shared by all threads, unlike `render_state`. A non-null `egl_library` is what render_shutdown
// takes as the sign that there is something to shut down.
EglState egl_state = {};

// ---- start-up -------------------------------------------------------------------

static void render_egl_release() {
    // Runs after a start that failed at any stage as well as at shutdown, so handles and entry
    // points are tested before use. The library is closed last because the calls above go through
    // pointers into it.
    if (egl_state.egl_display) {
        if (egl.MakeCurrent)
            egl.MakeCurrent(egl_state.egl_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (egl_state.egl_context && egl.DestroyContext)
            egl.DestroyContext(egl_state.egl_display, egl_state.egl_context);
        if (egl.Terminate) egl.Terminate(egl_state.egl_display);
    }
    if (egl.ReleaseThread) egl.ReleaseThread();
    if (egl_state.egl_library) dlclose(egl_state.egl_library);
    // The tables are emptied as well, since their pointers may now lead into unloaded code.
    egl_state = EglState{};
    egl = RenderEglProcs{};
    gl = RenderGlProcs{};
}

// Reports, releases whatever the start had acquired and returns null, so a caller can fail in one
// return statement. With label "Viewer" and an empty tail it prints "Viewer unavailable: no EGL
// display".
static RenderState *render_init_fail(const RenderInitText *text, const char *what) {
    fprintf(stderr, "%s unavailable: %s%s\n", text->label, what, text->tail);
    render_egl_release();
    return nullptr;
}

// Expands to one test per entry of the list. An entry named CullFace yields "glCullFace". Version
// and extension are ignored, so every listed entry is required.
#define RENDER_GL_CHECK(type, name, version, extension) \
    if (!gl.name) return "gl" #name;
// Name of the first entry point the program needs but the driver did not give, or null.
static const char *render_gl_missing() {
    RENDER_GL_PROCS(RENDER_GL_CHECK)
    return nullptr;
}
#undef RENDER_GL_CHECK

bool render_library_load(const RenderInitText *text) {
    static const char *const names[] = {"libEGL.so.1", "libEGL.so"};
    i32 which = -1;
    egl_state.egl_library = render_library_open(names, 2, &which);
    // render_init_fail returns null in every case, so the comparison turns its result into false.
    if (!egl_state.egl_library)
        return render_init_fail(text, "no EGL library (libEGL.so.1, libEGL.so)") != nullptr;
    if (!render_egl_load(egl_state.egl_library, EGL_NO_DISPLAY))
        return render_init_fail(text, "the EGL library lacks its basic entry points") != nullptr;
    return true;
}

// Needs a successful render_library_load first, as it calls through `egl`. A null return means the
// library has been closed too, so another attempt has to start from the load.
RenderState *render_context_create(void *display, const i32 *config_attribs, i32 pbuffer_fallback,
                                   const RenderInitText *text) {
    EGLDisplay egl_display = (EGLDisplay)display;
    if (egl_display == EGL_NO_DISPLAY) return render_init_fail(text, "no EGL display");
    // Stored before anything can fail, so that the cleanup in render_init_fail finds the display.
    egl_state.egl_display = egl_display;
    if (!egl.Initialize || !egl.Initialize(egl_display, nullptr, nullptr))
        return render_init_fail(text, "EGL display could not be initialised");
    // The load in render_library_load had no display to pass. It is repeated here because a
    // display's extensions can be queried only once it is initialised.
    render_egl_load(egl_state.egl_library, egl_display);
    // EGL's default API is OpenGL ES, so this has to precede the context's creation.
    if (!egl.BindAPI || !egl.BindAPI(EGL_OPENGL_API))
        return render_init_fail(text, "EGL has no desktop OpenGL");

    EGLConfig config = nullptr;
    EGLint config_count = 0;
    // The call also succeeds when nothing matches, reporting a count of 0, so the count is tested
    // as well.
    if (!egl.ChooseConfig(egl_display, config_attribs, &config, 1, &config_count) || config_count != 1)
        return render_init_fail(text, "no EGL configuration for RGBA8 OpenGL with depth 24 and stencil 8");
    egl_state.egl_config = config;

    const EGLint context_attribs[] = {
        EGL_CONTEXT_MAJOR_VERSION,
        3,
        EGL_CONTEXT_MINOR_VERSION,
        3,
        EGL_CONTEXT_OPENGL_PROFILE_MASK,
        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
        EGL_NONE,
    };
    EGLContext context = egl.CreateContext(egl_display, config, EGL_NO_CONTEXT, context_attribs);
    if (context == EGL_NO_CONTEXT) return render_init_fail(text, "no OpenGL 3.3 core context");
    egl_state.egl_context = context;

    // Current without a surface, so buffers can be made before any window exists. A
    // driver without surfaceless contexts gets a tiny pbuffer where that is allowed.
    bool current = egl.MakeCurrent(egl_display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
    if (!current && pbuffer_fallback && egl.CreatePbufferSurface) {
        const EGLint pbuffer_attribs[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
        EGLSurface pbuffer = egl.CreatePbufferSurface(egl_display, config, pbuffer_attribs);
        if (pbuffer != EGL_NO_SURFACE) {
            // Recorded so that render_shutdown destroys it along with the window surfaces.
            egl_state.surfaces[0] = pbuffer;
            egl_state.surface_count += 1;
            current = egl.MakeCurrent(egl_display, pbuffer, pbuffer, context);
        }
    }
    if (!current) return render_init_fail(text, "the OpenGL context cannot be made current without a window");
    // From here on entry points are called without null tests; the check that follows is what
    // permits that.
    render_gl_load(egl_state.egl_library);
    if (const char *missing = render_gl_missing()) {
        fprintf(stderr, "%s unavailable: OpenGL entry point %s is missing%s\n", text->label, missing,
                text->tail);
        render_egl_release();
        return nullptr;
    }

    Arena *arena = arena_create(1024, "src/render/opengl/render_opengl_core", 40);
    // Assigning a fresh record drops object names left by an earlier context on this thread, which
    // mean nothing in the new one.
    RenderState *r = &render_state_record;
    *r = RenderState{};
    r->arena = arena;
    // A core profile context has no usable default vertex array. This one must be bound before the
    // programs are built, because render_program_build enables attributes on it.
    gl.GenVertexArrays(1, &r->vao);
    gl.BindVertexArray(r->vao);

    for (u32 kind = 0; kind < RENDER_PROGRAM_COUNT; kind++)
        r->programs[kind] = render_program_build(render_program_desc(kind));

    r->instance_buffer_size = 65536;
    gl.GenBuffers(1, &r->instance_buffer);
    gl.BindBuffer(GL_ARRAY_BUFFER, r->instance_buffer);
    gl.BufferData(GL_ARRAY_BUFFER, (GLsizeiptr)r->instance_buffer_size, nullptr, GL_DYNAMIC_DRAW);

    // Chooses which faces count as back faces. Culling itself is off by default in OpenGL and is
    // not enabled here.
    gl.CullFace(GL_BACK);
    gl.FrontFace(GL_CCW);
    gl.Enable(GL_BLEND);
    gl.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

    render_state = r;
    return r;
}

RenderState *render_init(Display *display) {
    static const RenderInitText text = {"Viewer", ""};
    if (!render_library_load(&text)) return nullptr;
    // Sizes and samples are minimums, so the chosen configuration may offer more.
    const EGLint config_attribs[] = {
        EGL_SURFACE_TYPE,
        EGL_WINDOW_BIT,
        EGL_CONFORMANT,
        EGL_OPENGL_BIT,
        EGL_RENDERABLE_TYPE,
        EGL_OPENGL_BIT,
        EGL_COLOR_BUFFER_TYPE,
        EGL_RGB_BUFFER,
        EGL_SAMPLES,
        2,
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
    // The fallback is 0 because the configuration is asked for window support only, which promises
    // no pbuffers.
    return render_context_create(egl.GetDisplay((EGLNativeDisplayType)display), config_attribs, 0, &text);
}

// ---- programs -------------------------------------------------------------------

static GLuint render_shader_compile(GLenum type, RenderText source, const char *label, u64 kind) {
    // A failed compile is logged and the shader name is returned all the same; the failure then
    // shows again when the program is linked.
    GLuint shader = gl.CreateShader(type);
    const GLchar *text = source.text;
    // Passing the length means the source need not end in a zero byte.
    GLint length = (GLint)source.length;
    gl.ShaderSource(shader, 1, &text, &length);
    gl.CompileShader(shader);
    GLint ok = 0;
    gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[512] = {};
        gl.GetShaderInfoLog(shader, sizeof(log), nullptr, log);
        fprintf(stderr, "[%s shader %d] %s\n", label, (int)kind, log);
    }
    return shader;
}

// Returns the program's name even when linking fails; stderr is the only place the failure is
// reported.
u32 render_program_build(const ProgramDesc *desc) {
    GLuint vs = render_shader_compile(GL_VERTEX_SHADER, desc->vertex_source, "Vertex", desc->kind);
    GLuint fs = render_shader_compile(GL_FRAGMENT_SHADER, desc->fragment_source, "Fragment", desc->kind);
    GLuint gs = 0;
    if (desc->geometry_source.text)
        gs = render_shader_compile(GL_GEOMETRY_SHADER, desc->geometry_source, "Geometry", desc->kind);

    // Enabled arrays belong to the bound vertex array, not to the program. Programs built under
    // the same vertex array therefore add up: one using locations 0 and 1 and another using 0 to 3
    // leave 0 to 3 enabled for both.
    for (u64 i = 0; i < desc->vertex_attrib_count; i++)
        gl.EnableVertexAttribArray(desc->vertex_attribs[i].location);
    for (u64 i = 0; i < desc->instance_attrib_count; i++)
        gl.EnableVertexAttribArray(desc->instance_attribs[i].location);

    GLuint program = gl.CreateProgram();
    gl.AttachShader(program, vs);
    gl.AttachShader(program, fs);
    if (gs) gl.AttachShader(program, gs);
    gl.LinkProgram(program);
    GLint ok = 0;
    gl.GetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[512] = {};
        gl.GetProgramInfoLog(program, sizeof(log), nullptr, log);
        fprintf(stderr, "[Linking shader %d] %s\n", (int)desc->kind, log);
    }
    // Only marks the shaders for deletion: they stay attached, so OpenGL keeps them until the
    // program goes.
    gl.DeleteShader(vs);
    gl.DeleteShader(fs);
    if (gs) gl.DeleteShader(gs);
    return program;
}

// ---- buffers --------------------------------------------------------------------

GpuBuffer gpu_buffer_create(u32 usage, u32 target, u32 size, const void *data) {
    // `usage` and `target` are indices into these tables, not OpenGL constants: usage 2 with
    // target 1 makes a stream-draw index buffer. Neither is range-checked.
    static const GLenum usages[] = {GL_STATIC_DRAW, GL_DYNAMIC_DRAW, GL_STREAM_DRAW};
    static const GLenum targets[] = {GL_ARRAY_BUFFER, GL_ELEMENT_ARRAY_BUFFER};
    GpuBuffer buffer = {0, size};
    gl.GenBuffers(1, &buffer.name);
    // The buffer stays bound on return. An index buffer's binding is also part of the bound vertex
    // array, so creating one replaces that array's index buffer.
    gl.BindBuffer(targets[target], buffer.name);
    gl.BufferData(targets[target], (GLsizeiptr)size, data, usages[usage]);
    return buffer;
}

// The buffer belongs to the current frame: render_frame_release deletes it, so the caller must
// neither delete the name nor keep it longer. It comes back bound to GL_ARRAY_BUFFER, with
// undefined contents.
u32 render_temp_buffer(u64 size) {
    RenderState *r = render_state;
    GLuint name = 0;
    gl.GenBuffers(1, &name);
    gl.BindBuffer(GL_ARRAY_BUFFER, name);
    gl.BufferData(GL_ARRAY_BUFFER, (GLsizeiptr)size, nullptr, GL_DYNAMIC_DRAW);
    RenderTempBuffer *node = arena_push_struct_zero<RenderTempBuffer>(r->arena);
    node->name = name;
    node->next = r->temp_buffers;
    r->temp_buffers = node;
    return name;
}

// ---- window surface and frames --------------------------------------------------

void *render_window_equip(u64 xwindow) {
    const EGLint attribs[] = {EGL_GL_COLORSPACE, EGL_GL_COLORSPACE_SRGB, EGL_NONE};
    EGLSurface surface = egl.CreateWindowSurface(egl_state.egl_display, egl_state.egl_config,
                                                 (EGLNativeWindowType)xwindow, attribs);
    egl_state.surface_count += 1;
    if (surface == EGL_NO_SURFACE) {
        fprintf(stderr, "Viewer unavailable: no EGL window surface (error 0x%x)\n", (unsigned)egl.GetError());
        return nullptr;
    }
    // Iterates by reference so that the assignment reaches the array, where render_shutdown looks
    // for surfaces to destroy.
    for (void *&slot : egl_state.surfaces) {
        if (!slot) {
            slot = surface;
            break;
        }
    }
    // Works together with the sRGB colour space requested above: linear shader output is encoded
    // as it is written to the surface.
    gl.Enable(GL_FRAMEBUFFER_SRGB);
    gl.Enable(GL_MULTISAMPLE);
    return surface;
}

void render_window_begin(void *surface, const f32 window_size[2]) {
    // Comes first because the calls below act on whichever context and surface are current.
    egl.MakeCurrent(egl_state.egl_display, surface, surface, egl_state.egl_context);
    // A context first made current without a surface starts with no draw buffer, so the back
    // buffer is selected explicitly.
    gl.DrawBuffer(GL_BACK);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.ClearColor(1.0f, 1.0f, 1.0f, 1.0f);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // The casts drop fractions: a width of 799.6 gives 799 pixels.
    gl.Viewport(0, 0, (GLsizei)window_size[0], (GLsizei)window_size[1]);
}

// The names must be deleted before the reset, because the list nodes lie on the arena. Clearing
// the head keeps the next frame from following nodes that no longer exist. Anything else pushed on
// this arena ends here too.
void render_frame_release() {
    RenderState *r = render_state;
    for (RenderTempBuffer *node = r->temp_buffers; node; node = node->next) gl.DeleteBuffers(1, &node->name);
    r->temp_buffers = nullptr;
    arena_reset(r->arena);
}

void render_window_end(void *surface) {
    // The frame's draws have already been issued, and OpenGL completes them even though their
    // buffers are deleted before the swap.
    render_frame_release();
    egl.SwapBuffers(egl_state.egl_display, surface);
}

// A second call, or one after a failed start, returns at once because the library handle is null.
// Programs and buffers are not deleted one by one; they go with the context.
void render_shutdown() {
    if (!egl_state.egl_library) return;
    // Release the context from this thread first: a context still current would keep
    // the library's per-thread state alive after it is unloaded.
    egl.MakeCurrent(egl_state.egl_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    egl.DestroyContext(egl_state.egl_display, egl_state.egl_context);
    egl_state.egl_context = nullptr;
    for (void *&slot : egl_state.surfaces) {
        if (slot) egl.DestroySurface(egl_state.egl_display, slot);
        slot = nullptr;
    }
    egl.Terminate(egl_state.egl_display);
    // With the display cleared, render_egl_release skips its display block, so nothing is
    // destroyed twice. It still releases the thread's EGL state, closes the library and empties
    // the tables.
    egl_state.egl_display = nullptr;
    render_egl_release();
    render_state = nullptr;
}
