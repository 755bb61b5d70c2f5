// The debug draw's GPU side: stream buffers through GL, instances through the draw layer.
#include "dbgdraw/dbgdraw.h"
#include "draw/draw.h"
#include "render/opengl/render_opengl_procs.h"

static GpuBuffer dbgdraw_gl_buffer_create(const void *data, u32 size) {
    return gpu_buffer_create(GPU_BUFFER_STREAM, GPU_BUFFER_ARRAY, size, data);
}

// Rewrites the start of the existing storage and leaves the buffer bound to GL_ARRAY_BUFFER.
// BufferSubData can't enlarge a buffer, so size must fit what was created; upload checks that
// before calling.
static void dbgdraw_gl_buffer_update(GpuBuffer buffer, const void *data, u32 size) {
    gl.BindBuffer(GL_ARRAY_BUFFER, buffer.name);
    gl.BufferSubData(GL_ARRAY_BUFFER, 0, (GLsizeiptr)size, data);
}

static void dbgdraw_gl_buffer_delete(GpuBuffer buffer) { gl.DeleteBuffers(1, &buffer.name); }

static void dbgdraw_draw_submit(GpuBuffer vertices, u32 vertex_format, u32 topology, u32 program,
                                const void *instance, u32 instance_size, u32 layer) {
    draw_instance(vertices, vertex_format, GpuBuffer{0, 0}, topology, program, instance, instance_size, layer,
                  0);
}

// The entries are positional and must follow the field order of DebugDrawGpu. The first
// dbgdraw_reset on a thread copies this table into its state.
DebugDrawGpu dbgdraw_gpu_default() {
    return DebugDrawGpu{dbgdraw_gl_buffer_create, dbgdraw_gl_buffer_update, dbgdraw_gl_buffer_delete,
                        dbgdraw_draw_submit};
}
