// Debug draw: coloured line segments and round points collected during a physics step
// and drawn as two instanced draws in the debug pass (draw layer 1).
//
// Primitives live from one dbgdraw_reset to the next, so a paused simulation keeps
// showing the last step's set. Submission works without a window; only the flush draws.
#pragma once

#include "common/common_arena.h"
#include "common/common_math.h"
#include "render/opengl/render_opengl_core.h"

#define DBGDRAW_CHUNK_CAPACITY 1024u
#define DBGDRAW_LINE_VERTEX_SIZE 32u   // position, colour; 16 bytes each
#define DBGDRAW_POINT_VERTEX_SIZE 48u  // position, radius, colour; 16 bytes each
#define DBGDRAW_LINE_FORMAT (RENDER_VERTEX_POSITION | RENDER_VERTEX_COLOR)
#define DBGDRAW_POINT_FORMAT (RENDER_VERTEX_POSITION | RENDER_VERTEX_TEXCOORD | RENDER_VERTEX_COLOR)
#define DBGDRAW_TOPOLOGY_POINTS 1u
#define DBGDRAW_TOPOLOGY_LINES 2u
#define DBGDRAW_LAYER 1u

struct DebugChunk {
    DebugChunk *next;
    Vec3 positions[DBGDRAW_CHUNK_CAPACITY];
    Vec3 colours[DBGDRAW_CHUNK_CAPACITY];   // linear RGB 0..1
    f32 radii[2 * DBGDRAW_CHUNK_CAPACITY];  // half width, half height (view units); points only
    u32 count;
};

// The GPU side of a flush. The default goes to GL and the draw layer; tests put a
// recorder here to see what would be uploaded and drawn.
struct DebugDrawGpu {
    // A new stream buffer holding `size` bytes of `data`.
    GpuBuffer (*buffer_create)(const void *data, u32 size);
    // Replaces the first `size` bytes of an existing buffer.
    void (*buffer_update)(GpuBuffer buffer, const void *data, u32 size);
    void (*buffer_delete)(GpuBuffer buffer);
    void (*submit)(GpuBuffer vertices, u32 vertex_format, u32 topology, u32 program, const void *instance,
                   u32 instance_size, u32 layer);
};

struct DebugDraw {
    Arena *arena;           // chunks and upload staging
    GpuBuffer line_buffer;  // name 0 until first used
    u32 line_capacity;      // bytes
    GpuBuffer point_buffer;
    u32 point_capacity;
    DebugChunk *first_line_chunk, *last_line_chunk;
    u64 line_vertex_count;  // since the last reset
    DebugChunk *first_point_chunk, *last_point_chunk;
    u64 point_count;
    // Chunks of earlier steps, kept for reuse: a busy overlay fills thousands of chunks
    // every step, and fresh memory for each would cost more than the copies themselves.
    DebugChunk *free_chunks;
    DebugDrawGpu gpu;
};

// The thread's debug draw, null before the first dbgdraw_reset.
DebugDraw *dbgdraw_state();
// The first call creates the state; later calls drop every primitive (their chunks are
// kept for the next step). GPU buffers stay.
void dbgdraw_reset();
// n line vertices, in pairs (2k, 2k + 1 are one segment); n at most 1024.
void dbgdraw_lines(const Vec3 *positions, const Vec3 *colours, u32 n);
// n points with two radii each; n at most 1024.
void dbgdraw_points(const Vec3 *positions, const Vec3 *colours, const f32 *radii, u32 n);
// Uploads and submits both kinds to layer 1; call after beginning pass 1.
void dbgdraw_flush();

// Interleaved vertices of a chunk list, pushed 16-byte aligned on `arena`.
// Returns the staged bytes; `size` receives their count.
u8 *dbgdraw_stage_lines(Arena *arena, const DebugChunk *first, u64 count, u32 *size);
u8 *dbgdraw_stage_points(Arena *arena, const DebugChunk *first, u64 count, u32 *size);

// GL buffers and the draw layer.
DebugDrawGpu dbgdraw_gpu_default();
