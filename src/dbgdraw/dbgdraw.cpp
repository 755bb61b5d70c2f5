/*
 * Collects line vertices and points in per-thread lists of fixed-size chunks, then packs each list
 * into one vertex buffer and submits it. Appending only copies into chunks and raises the running
 * totals; the flush sizes its staging memory from those totals. State, chunks and staging share
 * one arena, with staging rewound after each upload. Nothing is recorded until dbgdraw_reset has
 * run once on the thread, and a flush leaves the lists as they are.
 */
#include "dbgdraw/dbgdraw.h"

#include <cassert>
#include <cstring>

// ---- state ---------------------------------------------------------------------

static thread_local DebugDraw *dbgdraw_current = nullptr;

DebugDraw *dbgdraw_state() { return dbgdraw_current; }

void dbgdraw_reset() {
    DebugDraw *dd = dbgdraw_current;
    if (!dd) {
        Arena *arena = arena_create(1024, "src/dbgdraw/dbgdraw", 4);
        dd = arena_push_struct_zero<DebugDraw>(arena);
        // The state lives inside the arena it points to, so destroying that arena would free the
        // state as well.
        dd->arena = arena;
        dd->gpu = dbgdraw_gpu_default();
        dbgdraw_current = dd;
        return;
    }
    // Puts the whole list in front of the free list by relinking its tail, so the cost doesn't
    // depend on how many chunks were filled.
    if (dd->last_line_chunk) {
        dd->last_line_chunk->next = dd->free_chunks;
        dd->free_chunks = dd->first_line_chunk;
    }
    if (dd->last_point_chunk) {
        dd->last_point_chunk->next = dd->free_chunks;
        dd->free_chunks = dd->first_point_chunk;
    }
    dd->first_line_chunk = dd->last_line_chunk = nullptr;
    dd->first_point_chunk = dd->last_point_chunk = nullptr;
    dd->line_vertex_count = 0;
    dd->point_count = 0;
}

// ---- appending -----------------------------------------------------------------

// One call's primitives always land in one chunk. Only a chunk's link and count need
// clearing: its arrays are read up to `count` alone.
static DebugChunk *chunk_for(DebugDraw *dd, DebugChunk **first, DebugChunk **last, u32 n) {
    // A call that doesn't fit starts a new chunk and leaves the rest of the old one unused: with
    // 1000 entries present, adding 30 opens a new chunk. Staging stops at each chunk's count, so
    // the gap is never uploaded.
    if (!*last || (*last)->count + n > DBGDRAW_CHUNK_CAPACITY) {
        DebugChunk *chunk = dd->free_chunks;
        if (chunk)
            dd->free_chunks = chunk->next;
        else
            chunk = arena_push_array<DebugChunk>(dd->arena, 1);
        chunk->next = nullptr;
        chunk->count = 0;
        if (*last)
            (*last)->next = chunk;
        else
            *first = chunk;
        *last = chunk;
    }
    return *last;
}

void dbgdraw_lines(const Vec3 *positions, const Vec3 *colours, u32 n) {
    DebugDraw *dd = dbgdraw_current;
    if (!dd || n == 0) return;
    assert(n <= DBGDRAW_CHUNK_CAPACITY);
    // With asserts compiled out, the excess entries are dropped instead of running past the
    // chunk's arrays.
    if (n > DBGDRAW_CHUNK_CAPACITY) n = DBGDRAW_CHUNK_CAPACITY;
    DebugChunk *c = chunk_for(dd, &dd->first_line_chunk, &dd->last_line_chunk, n);
    memcpy(c->positions + c->count, positions, sizeof(Vec3) * n);
    memcpy(c->colours + c->count, colours, sizeof(Vec3) * n);
    c->count += n;
    dd->line_vertex_count += n;
}

void dbgdraw_points(const Vec3 *positions, const Vec3 *colours, const f32 *radii, u32 n) {
    DebugDraw *dd = dbgdraw_current;
    if (!dd || n == 0) return;
    assert(n <= DBGDRAW_CHUNK_CAPACITY);
    if (n > DBGDRAW_CHUNK_CAPACITY) n = DBGDRAW_CHUNK_CAPACITY;
    DebugChunk *c = chunk_for(dd, &dd->first_point_chunk, &dd->last_point_chunk, n);
    memcpy(c->positions + c->count, positions, sizeof(Vec3) * n);
    memcpy(c->colours + c->count, colours, sizeof(Vec3) * n);
    // Two radii belong to each point, so both the offset and the length are doubled.
    memcpy(c->radii + 2 * c->count, radii, sizeof(f32) * 2 * n);
    c->count += n;
    dd->point_count += n;
}

// ---- staging -------------------------------------------------------------------

u8 *dbgdraw_stage_lines(Arena *arena, const DebugChunk *first, u64 count, u32 *size) {
    *size = (u32)(count * DBGDRAW_LINE_VERTEX_SIZE);
    // count must equal the sum of the chunk counts: it alone sets the allocation size, while the
    // loop below writes whatever the chunks hold. Two vertices take 64 bytes, with positions at 0
    // and 32 and colours at 16 and 48.
    u8 *stage = (u8 *)arena_push_aligned(arena, *size, 16);
    memset(stage, 0, *size);  // the pads are uploaded too
    u8 *v = stage;
    for (const DebugChunk *c = first; c; c = c->next) {
        for (u32 i = 0; i < c->count; i++, v += DBGDRAW_LINE_VERTEX_SIZE) {
            memcpy(v, &c->positions[i], sizeof(Vec3));
            memcpy(v + 16, &c->colours[i], sizeof(Vec3));
        }
    }
    return stage;
}

u8 *dbgdraw_stage_points(Arena *arena, const DebugChunk *first, u64 count, u32 *size) {
    *size = (u32)(count * DBGDRAW_POINT_VERTEX_SIZE);
    u8 *stage = (u8 *)arena_push_aligned(arena, *size, 16);
    memset(stage, 0, *size);
    u8 *v = stage;
    for (const DebugChunk *c = first; c; c = c->next) {
        for (u32 i = 0; i < c->count; i++, v += DBGDRAW_POINT_VERTEX_SIZE) {
            memcpy(v, &c->positions[i], sizeof(Vec3));
            // Radii fill only the first 8 bytes of their 16-byte slot; the colour follows at
            // offset 32, and the zeroed pads stay in between.
            memcpy(v + 16, &c->radii[2 * i], 2 * sizeof(f32));
            memcpy(v + 32, &c->colours[i], sizeof(Vec3));
        }
    }
    return stage;
}

// ---- flushing ------------------------------------------------------------------

// The buffer grows when a frame needs more room and is never shrunk.
static void upload(const DebugDrawGpu *gpu, GpuBuffer *buffer, u32 *capacity, const u8 *data, u32 size) {
    if (*capacity < size) {
        // Name 0 means no buffer has been made yet, so there is nothing to delete on first use.
        if (buffer->name) gpu->buffer_delete(*buffer);
        *buffer = gpu->buffer_create(data, size);
        *capacity = size;
    } else {
        gpu->buffer_update(*buffer, data, size);
    }
}

// Identity model matrix and white: the vertices carry their own colours.
struct DebugInstance {  // 76 bytes
    Mat4 model;
    f32 colour[3];
};
static_assert(sizeof(DebugInstance) == 76, "instance record of the unlit programs");

// Handles either kind by picking its totals, chunks, buffer and capacity. An empty kind returns
// early and submits nothing.
static void flush_kind(DebugDraw *dd, bool lines) {
    u64 count = lines ? dd->line_vertex_count : dd->point_count;
    if (count == 0) return;
    u64 mark = arena_position(dd->arena);
    u32 size = 0;
    u8 *stage = lines ? dbgdraw_stage_lines(dd->arena, dd->first_line_chunk, count, &size)
                      : dbgdraw_stage_points(dd->arena, dd->first_point_chunk, count, &size);
    GpuBuffer *buffer = lines ? &dd->line_buffer : &dd->point_buffer;
    u32 *capacity = lines ? &dd->line_capacity : &dd->point_capacity;
    upload(&dd->gpu, buffer, capacity, stage, size);
    // The staged bytes are needed only during the upload. Nothing that must last, such as a chunk,
    // may be pushed on this arena between the mark and this rewind.
    arena_rewind(dd->arena, mark);

    DebugInstance instance = {mat4_identity(), {1.0f, 1.0f, 1.0f}};
    // Carries this flush's size instead of the buffer's capacity, since bytes past it can be left
    // over from a larger earlier flush.
    GpuBuffer vertices = {buffer->name, size};
    if (lines) {
        // The instance is a local variable, so submit must not keep the pointer after it returns.
        dd->gpu.submit(vertices, DBGDRAW_LINE_FORMAT, DBGDRAW_TOPOLOGY_LINES, RENDER_PROGRAM_UNLIT_COLOR,
                       &instance, sizeof instance, DBGDRAW_LAYER);
    } else {
        dd->gpu.submit(vertices, DBGDRAW_POINT_FORMAT, DBGDRAW_TOPOLOGY_POINTS, RENDER_PROGRAM_POINT_SPRITES,
                       &instance, sizeof instance, DBGDRAW_LAYER);
    }
}

void dbgdraw_flush() {
    DebugDraw *dd = dbgdraw_current;
    if (!dd) return;
    flush_kind(dd, true);
    flush_kind(dd, false);
}
