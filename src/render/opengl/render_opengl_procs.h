// The EGL and GL entry points the program uses, resolved at run time.
//
// Each list entry is (function-pointer type, name without its prefix, version that
// introduced it as major * 10 + minor, extension that provides it or 0 for core). The
// loader resolves an entry when the running version reaches it or its extension is
// listed. Add an entry here and the call `gl.Name(...)` / `egl.Name(...)` exists.
#pragma once

#define EGL_EGL_PROTOTYPES 0
#include <EGL/egl.h>
#include <GL/glcorearb.h>

#include "common/common_types.h"

#define RENDER_EGL_PROCS(X)                                        \
    X(PFNEGLGETERRORPROC, GetError, 10, 0)                         \
    X(PFNEGLGETDISPLAYPROC, GetDisplay, 10, 0)                     \
    X(PFNEGLGETCURRENTDISPLAYPROC, GetCurrentDisplay, 10, 0)       \
    X(PFNEGLQUERYSTRINGPROC, QueryString, 10, 0)                   \
    X(PFNEGLINITIALIZEPROC, Initialize, 10, 0)                     \
    X(PFNEGLTERMINATEPROC, Terminate, 10, 0)                       \
    X(PFNEGLCHOOSECONFIGPROC, ChooseConfig, 10, 0)                 \
    X(PFNEGLGETCONFIGATTRIBPROC, GetConfigAttrib, 10, 0)           \
    X(PFNEGLCREATECONTEXTPROC, CreateContext, 10, 0)               \
    X(PFNEGLDESTROYCONTEXTPROC, DestroyContext, 10, 0)             \
    X(PFNEGLMAKECURRENTPROC, MakeCurrent, 10, 0)                   \
    X(PFNEGLCREATEWINDOWSURFACEPROC, CreateWindowSurface, 10, 0)   \
    X(PFNEGLCREATEPBUFFERSURFACEPROC, CreatePbufferSurface, 10, 0) \
    X(PFNEGLDESTROYSURFACEPROC, DestroySurface, 10, 0)             \
    X(PFNEGLSWAPBUFFERSPROC, SwapBuffers, 10, 0)                   \
    X(PFNEGLBINDAPIPROC, BindAPI, 12, 0)                           \
    X(PFNEGLRELEASETHREADPROC, ReleaseThread, 12, 0)

#define RENDER_GL_PROCS(X)                                                            \
    X(PFNGLGETSTRINGPROC, GetString, 10, 0)                                           \
    X(PFNGLGETINTEGERVPROC, GetIntegerv, 10, 0)                                       \
    X(PFNGLGETERRORPROC, GetError, 10, 0)                                             \
    X(PFNGLCLEARCOLORPROC, ClearColor, 10, 0)                                         \
    X(PFNGLCLEARPROC, Clear, 10, 0)                                                   \
    X(PFNGLVIEWPORTPROC, Viewport, 10, 0)                                             \
    X(PFNGLSCISSORPROC, Scissor, 10, 0)                                               \
    X(PFNGLENABLEPROC, Enable, 10, 0)                                                 \
    X(PFNGLDISABLEPROC, Disable, 10, 0)                                               \
    X(PFNGLCULLFACEPROC, CullFace, 10, 0)                                             \
    X(PFNGLFRONTFACEPROC, FrontFace, 10, 0)                                           \
    X(PFNGLBLENDFUNCPROC, BlendFunc, 10, 0)                                           \
    X(PFNGLDRAWBUFFERPROC, DrawBuffer, 10, 0)                                         \
    X(PFNGLREADPIXELSPROC, ReadPixels, 10, 0)                                         \
    X(PFNGLREADBUFFERPROC, ReadBuffer, 10, 0)                                         \
    X(PFNGLDRAWBUFFERSPROC, DrawBuffers, 20, 0)                                       \
    X(PFNGLCLEARBUFFERFVPROC, ClearBufferfv, 30, 0)                                   \
    X(PFNGLCLEARBUFFERIVPROC, ClearBufferiv, 30, 0)                                   \
    X(PFNGLPIXELSTOREIPROC, PixelStorei, 10, 0)                                       \
    X(PFNGLFINISHPROC, Finish, 10, 0)                                                 \
    X(PFNGLGENBUFFERSPROC, GenBuffers, 15, 0)                                         \
    X(PFNGLBINDBUFFERPROC, BindBuffer, 15, 0)                                         \
    X(PFNGLBUFFERDATAPROC, BufferData, 15, 0)                                         \
    X(PFNGLBUFFERSUBDATAPROC, BufferSubData, 15, 0)                                   \
    X(PFNGLDELETEBUFFERSPROC, DeleteBuffers, 15, 0)                                   \
    X(PFNGLISBUFFERPROC, IsBuffer, 15, 0)                                             \
    X(PFNGLCREATESHADERPROC, CreateShader, 20, 0)                                     \
    X(PFNGLSHADERSOURCEPROC, ShaderSource, 20, 0)                                     \
    X(PFNGLCOMPILESHADERPROC, CompileShader, 20, 0)                                   \
    X(PFNGLGETSHADERIVPROC, GetShaderiv, 20, 0)                                       \
    X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog, 20, 0)                             \
    X(PFNGLDELETESHADERPROC, DeleteShader, 20, 0)                                     \
    X(PFNGLCREATEPROGRAMPROC, CreateProgram, 20, 0)                                   \
    X(PFNGLATTACHSHADERPROC, AttachShader, 20, 0)                                     \
    X(PFNGLLINKPROGRAMPROC, LinkProgram, 20, 0)                                       \
    X(PFNGLGETPROGRAMIVPROC, GetProgramiv, 20, 0)                                     \
    X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog, 20, 0)                           \
    X(PFNGLUSEPROGRAMPROC, UseProgram, 20, 0)                                         \
    X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation, 20, 0)                         \
    X(PFNGLUNIFORMMATRIX4FVPROC, UniformMatrix4fv, 20, 0)                             \
    X(PFNGLUNIFORM1FPROC, Uniform1f, 20, 0)                                           \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, EnableVertexAttribArray, 20, 0)               \
    X(PFNGLVERTEXATTRIBPOINTERPROC, VertexAttribPointer, 20, 0)                       \
    X(PFNGLGETSTRINGIPROC, GetStringi, 30, 0)                                         \
    X(PFNGLGENVERTEXARRAYSPROC, GenVertexArrays, 30, 0)                               \
    X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray, 30, 0)                               \
    X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer, 30, 0)                               \
    X(PFNGLGENFRAMEBUFFERSPROC, GenFramebuffers, 30, 0)                               \
    X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers, 30, 0)                         \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, CheckFramebufferStatus, 30, 0)                 \
    X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, FramebufferRenderbuffer, 30, 0)               \
    X(PFNGLGENRENDERBUFFERSPROC, GenRenderbuffers, 30, 0)                             \
    X(PFNGLDELETERENDERBUFFERSPROC, DeleteRenderbuffers, 30, 0)                       \
    X(PFNGLBINDRENDERBUFFERPROC, BindRenderbuffer, 30, 0)                             \
    X(PFNGLRENDERBUFFERSTORAGEMULTISAMPLEPROC, RenderbufferStorageMultisample, 30, 0) \
    X(PFNGLBLITFRAMEBUFFERPROC, BlitFramebuffer, 30, 0)                               \
    X(PFNGLDRAWARRAYSINSTANCEDPROC, DrawArraysInstanced, 31, 0)                       \
    X(PFNGLDRAWELEMENTSINSTANCEDPROC, DrawElementsInstanced, 31, 0)                   \
    X(PFNGLVERTEXATTRIBDIVISORPROC, VertexAttribDivisor, 33, 0)

#define RENDER_PROC_FIELD(type, name, version, extension) type name;
struct RenderEglProcs {
    RENDER_EGL_PROCS(RENDER_PROC_FIELD)
};
struct RenderGlProcs {
    RENDER_GL_PROCS(RENDER_PROC_FIELD)
};
#undef RENDER_PROC_FIELD

// The resolved entry points; null where the running library lacks one.
extern RenderEglProcs egl;
extern RenderGlProcs gl;

// One entry of a list, as the loader walks it.
struct RenderProcEntry {
    const char *name;       // full name, with its prefix
    u32 version;            // major * 10 + minor
    const char *extension;  // null for core
    void **slot;            // where the address goes
};

// ---- loader ---------------------------------------------------------------------

// dlopen (lazy) of the first name that opens; `which` receives its position (-1: none).
void *render_library_open(const char *const *names, u32 count, i32 *which);

// "%d.%d" after any OpenGL ES / SC prefix; false when the text has no version.
bool render_gl_parse_version(const char *text, i32 *major, i32 *minor);
// True when `name` is a whole word of the space-separated list.
bool render_extension_listed(const char *list, const char *name);

// One run of the EGL loader against `display` (EGL_NO_DISPLAY: the current or the
// default display). False when the basic entry points are missing.
bool render_egl_load(void *library, EGLDisplay display);
// One EGL entry point by name: the library's own symbol, else eglGetProcAddress.
void *render_egl_proc(void *library, const char *name);
// Resolves the GL entry points through eglGetProcAddress; needs a current context.
// Returns major * 10000 + minor, 0 on failure.
i32 render_gl_load(void *library);
