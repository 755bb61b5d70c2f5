// Run-time loader for EGL and GL entry points, driven by the lists in the procs header.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "render/opengl/render_opengl_procs.h"

// Fills the global tables egl and gl with function addresses at run time. The lists in the procs
// header expand into entry arrays that pair each name, version and extension with the slot to
// write, and the two load functions walk those arrays. EGL comes first and can run before a
// display is initialised. GL needs a current context, because the driver's version string decides
// which entries are resolved. An entry that is not wanted leaves its slot untouched, so a slot
// that was never resolved stays null.
RenderEglProcs egl;
RenderGlProcs gl;

#define RENDER_EGL_ENTRY(type, name, version, extension) \
    {"egl" #name, version, extension, (void **)&egl.name},
// One token yields both the name string and the slot, so they cannot drift apart: ClearColor gives
// "glClearColor" and &gl.ClearColor.
#define RENDER_GL_ENTRY(type, name, version, extension) {"gl" #name, version, extension, (void **)&gl.name},
static RenderProcEntry render_egl_entries[] = {RENDER_EGL_PROCS(RENDER_EGL_ENTRY)};
static RenderProcEntry render_gl_entries[] = {RENDER_GL_PROCS(RENDER_GL_ENTRY)};
#undef RENDER_EGL_ENTRY
#undef RENDER_GL_ENTRY

// ---- helpers --------------------------------------------------------------------

void *render_library_open(const char *const *names, u32 count, i32 *which) {
    *which = -1;
    for (u32 i = 0; i < count; i++) {
        void *library = dlopen(names[i], RTLD_LAZY);
        if (library) {
            *which = (i32)i;
            return library;
        }
    }
    return nullptr;
}

bool render_gl_parse_version(const char *text, i32 *major, i32 *minor) {
    *major = 0;
    *minor = 0;
    if (!text) return false;
    static const char *const prefixes[] = {"OpenGL ES-CM ", "OpenGL ES-CL ", "OpenGL ES ", "OpenGL SC "};
    for (const char *prefix : prefixes) {
        size_t n = strlen(prefix);
        if (strncmp(text, prefix, n) == 0) {
            text += n;
            break;
        }
    }
    // "OpenGL ES 3.2 x" loses its prefix and gives 3 and 2; "4.6.0 x" gives 4 and 6, the rest
    // being ignored. A lone "4" returns false but leaves major at 4.
    return sscanf(text, "%d.%d", major, minor) == 2;
}

bool render_extension_listed(const char *list, const char *name) {
    if (!list || !name || !name[0]) return false;
    size_t n = strlen(name);
    // A hit inside a longer name is skipped and the search goes on behind it, so a later
    // whole-word match is still found.
    for (const char *p = list; (p = strstr(p, name)) != nullptr; p += n) {
        // The test for the list's start comes first, so p[-1] is not read in front of the string.
        bool starts = p == list || p[-1] == ' ';
        bool ends = p[n] == ' ' || p[n] == '\0';
        if (starts && ends) return true;
    }
    return false;
}

typedef void *(*RenderGetProcFn)(const char *);

static RenderGetProcFn render_get_proc(void *library) {
    return (RenderGetProcFn)dlsym(library, "eglGetProcAddress");
}

// EGL functions come from the library's own symbols first; only what it does not
// export is asked of eglGetProcAddress.
static void *render_egl_symbol(void *library, RenderGetProcFn get_proc, const char *name) {
    void *address = dlsym(library, name);
    if (!address && get_proc) address = get_proc(name);
    return address;
}

// ---- EGL ------------------------------------------------------------------------

void *render_egl_proc(void *library, const char *name) {
    return render_egl_symbol(library, render_get_proc(library), name);
}

bool render_egl_load(void *library, EGLDisplay display) {
    RenderGetProcFn get_proc = render_get_proc(library);
    if (!get_proc) return false;
    // These four are resolved by hand because the table walk below depends on them to learn the
    // version and extensions.
    egl.GetDisplay = (PFNEGLGETDISPLAYPROC)render_egl_symbol(library, get_proc, "eglGetDisplay");
    egl.GetCurrentDisplay =
        (PFNEGLGETCURRENTDISPLAYPROC)render_egl_symbol(library, get_proc, "eglGetCurrentDisplay");
    egl.QueryString = (PFNEGLQUERYSTRINGPROC)render_egl_symbol(library, get_proc, "eglQueryString");
    egl.GetError = (PFNEGLGETERRORPROC)render_egl_symbol(library, get_proc, "eglGetError");
    if (!egl.GetDisplay || !egl.GetCurrentDisplay || !egl.QueryString || !egl.GetError) return false;

    if (display == EGL_NO_DISPLAY) display = egl.GetCurrentDisplay();
    if (display == EGL_NO_DISPLAY) display = egl.GetDisplay(EGL_DEFAULT_DISPLAY);
    // A display that is not initialised yet has no version string: count it as 1.0.
    const char *version = egl.QueryString(display, EGL_VERSION);
    // Clears the error a failed query leaves, so that a later GetError does not report it.
    egl.GetError();
    i32 major = 1, minor = 0;
    // The reset also covers a half-read version, where sscanf has already changed major.
    if (!version || sscanf(version, "%d.%d", &major, &minor) != 2) major = 1, minor = 0;
    const char *extensions = egl.QueryString(display, EGL_EXTENSIONS);
    egl.GetError();

    // 1.5 becomes 15. An uninitialised display counts as 10, so BindAPI (12) is resolved only by a
    // run against a display that reports at least 1.2.
    i32 found = major * 10 + minor;
    for (RenderProcEntry &entry : render_egl_entries) {
        bool wanted = (entry.extension == nullptr && (i32)entry.version <= found) ||
                      (entry.extension != nullptr && render_extension_listed(extensions, entry.extension));
        if (wanted) *entry.slot = render_egl_symbol(library, get_proc, entry.name);
    }
    return true;
}

// ---- GL -------------------------------------------------------------------------

static bool render_gl_extension_present(const char *name) {
    // A core profile rejects GL_EXTENSIONS in glGetString, so the indexed query is preferred; the
    // single string serves contexts older than 3.0.
    if (gl.GetIntegerv && gl.GetStringi) {
        GLint count = 0;
        gl.GetIntegerv(GL_NUM_EXTENSIONS, &count);
        for (GLint i = 0; i < count; i++) {
            const char *ext = (const char *)gl.GetStringi(GL_EXTENSIONS, (GLuint)i);
            if (ext && strcmp(ext, name) == 0) return true;
        }
        return false;
    }
    return render_extension_listed((const char *)gl.GetString(GL_EXTENSIONS), name);
}

i32 render_gl_load(void *library) {
    RenderGetProcFn get_proc = render_get_proc(library);
    if (!get_proc) return 0;
    gl.GetString = (PFNGLGETSTRINGPROC)get_proc("glGetString");
    if (!gl.GetString) return 0;
    i32 major = 0, minor = 0;
    if (!render_gl_parse_version((const char *)gl.GetString(GL_VERSION), &major, &minor)) return 0;

    // Desktop versions run 1.0 ... 4.6; every one not above the running version counts.
    i32 found = major * 10 + minor;
    if (found > 46) found = 46;
    for (RenderProcEntry &entry : render_gl_entries) {
        // The version gate matters because eglGetProcAddress may return a non-null address for a
        // function the context does not support.
        if (entry.extension == nullptr && (i32)entry.version <= found) *entry.slot = get_proc(entry.name);
    }
    // A second pass, since the extension test calls GetIntegerv and GetStringi, which the first
    // pass fills.
    for (RenderProcEntry &entry : render_gl_entries) {
        if (entry.extension != nullptr && render_gl_extension_present(entry.extension))
            *entry.slot = get_proc(entry.name);
    }
    // Uses the version as reported, not the capped one: 3.3 gives 30003.
    return major * 10000 + minor;
}
