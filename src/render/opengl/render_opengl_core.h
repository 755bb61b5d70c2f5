// OpenGL back end: the EGL context, the shader programs, the shared vertex array and
// instance buffer, the frame's temporary buffers and the window surface.
#pragma once

#include "common/common_arena.h"

typedef struct _XDisplay Display;

// ---- shared records -------------------------------------------------------------

// A GL buffer name and its size in bytes.
struct GpuBuffer {
    u32 name;
    u32 size;
};

// Vertex-format bits: each present attribute takes a 16-byte slot, interleaved in bit order.
enum RenderVertexBit : u32 {
    RENDER_VERTEX_POSITION = 1,
    RENDER_VERTEX_NORMAL = 2,
    RENDER_VERTEX_TEXCOORD = 4,  // also a point's radius
    RENDER_VERTEX_COLOR = 8,
};

inline u32 render_vertex_stride(u32 format) { return 16u * (u32)__builtin_popcount(format & 15u); }
inline u32 render_vertex_offset(u32 format, u32 bit) {
    return 16u * (u32)__builtin_popcount(format & 15u & (bit - 1u));
}

enum RenderProgramKind : u32 {
    RENDER_PROGRAM_LIT_COLOR = 0,
    RENDER_PROGRAM_PBR = 1,
    RENDER_PROGRAM_UNLIT_COLOR = 2,
    RENDER_PROGRAM_POINT_SPRITES = 3,
    RENDER_PROGRAM_LABEL = 4,  // view depth and object label into two float / int targets
    RENDER_PROGRAM_COUNT = 5,
};

struct RenderText {
    const char *text;
    u64 length;
};

struct AttribDesc {
    u32 location;
    u32 components;
    u64 format_bit_or_offset;  // per-vertex: its format bit; per-instance: byte offset
    u32 type;                  // GL component type
    u32 normalized;
    RenderText name;
};

struct ProgramDesc {
    u64 kind;
    RenderText vertex_source;
    RenderText fragment_source;
    RenderText geometry_source;  // text null when the program has none
    const AttribDesc *vertex_attribs;
    u64 vertex_attrib_count;
    const AttribDesc *instance_attribs;
    u64 instance_attrib_count;
    u32 no_depth_test;
};

// The constant row of a program kind.
const ProgramDesc *render_program_desc(u32 kind);

// ---- state ----------------------------------------------------------------------

struct RenderTempBuffer {
    RenderTempBuffer *next;
    u32 name;
};

struct RenderState {
    Arena *arena;  // temporary-buffer list; reset at every frame end
    u32 vao;
    u32 programs[RENDER_PROGRAM_COUNT];
    u32 instance_buffer;
    u64 instance_buffer_size;  // fixed 64 KiB
    RenderTempBuffer *temp_buffers;
};

struct EglState {
    void *egl_display;
    void *egl_context;
    void *egl_config;
    void *surfaces[2];
    u64 surface_count;
    void *egl_library;  // dlopen handle
};

// Main thread only; null until render_init succeeded.
extern thread_local RenderState *render_state;
extern EglState egl_state;

// ---- operations -----------------------------------------------------------------

// Loads EGL, creates the display, configuration and 3.3 core context on the X display,
// loads GL, builds the programs and shared objects. On failure prints one line naming
// what failed, releases what it made and returns null.
RenderState *render_init(Display *display);
// The window's EGL surface (null on failure, with one line on standard error).
void *render_window_equip(u64 xwindow);
void render_window_begin(void *surface, const f32 window_size[2]);
// A buffer of `size` bytes for this frame only, bound as the array buffer.
u32 render_temp_buffer(u64 size);
void render_window_end(void *surface);
// Deletes the frame's temporary buffers and resets the renderer's arena: the end of a
// frame without the present.
void render_frame_release();
void render_shutdown();

enum GpuBufferUsage : u32 { GPU_BUFFER_STATIC = 0, GPU_BUFFER_DYNAMIC = 1, GPU_BUFFER_STREAM = 2 };
enum GpuBufferTarget : u32 { GPU_BUFFER_ARRAY = 0, GPU_BUFFER_ELEMENT = 1 };
// The buffer stays bound.
GpuBuffer gpu_buffer_create(u32 usage, u32 target, u32 size, const void *data);

// Compiles and links one program; failures print their log line. Returns the program.
u32 render_program_build(const ProgramDesc *desc);

// ---- context creation, shared by the window and the offscreen start-up ---------

// How a failed start-up is reported: "<label> unavailable: <what><tail>".
struct RenderInitText {
    const char *label;
    const char *tail;
};
// Opens the EGL library and runs the loader without a display; false after one line.
bool render_library_load(const RenderInitText *text);
// Initialises `display` (an EGLDisplay), chooses one configuration with the attribute
// list, creates the 3.3 core context and makes it current without a surface (with
// `pbuffer_fallback`, on a 16 x 16 pbuffer when that fails), loads GL and builds the
// programs and shared objects. On failure: one line, everything released, null.
RenderState *render_context_create(void *display, const i32 *config_attribs, i32 pbuffer_fallback,
                                   const RenderInitText *text);
