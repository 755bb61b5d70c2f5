// Draw layer: a frame's drawing collected as instanced batches grouped into passes and
// executed at the frame's end with the OpenGL back end's programs and buffers.
#pragma once

#include "common/common_arena.h"
#include "common/common_math.h"
#include "draw/draw_camera.h"
#include "render/opengl/render_opengl_core.h"

struct GfxWindow;

// Topology codes: index into the GL primitive table.
enum DrawTopology : u32 {
    DRAW_TOPOLOGY_TRIANGLES_0 = 0,
    DRAW_TOPOLOGY_POINTS = 1,
    DRAW_TOPOLOGY_LINES = 2,
    DRAW_TOPOLOGY_LINE_STRIP = 3,
    DRAW_TOPOLOGY_TRIANGLES = 4,
    DRAW_TOPOLOGY_TRIANGLE_STRIP = 5,
    DRAW_TOPOLOGY_QUADS = 6,  // not in a core context; never used
    DRAW_TOPOLOGY_COUNT = 7,
};

enum DrawPassKind : i32 {
    DRAW_PASS_SCENE = 0,
    DRAW_PASS_DEBUG = 1,
    DRAW_PASS_BACK_FACES = 2,  // clockwise front faces, normals flipped in the shader
};

#define DRAW_BUCKET_COUNT 1024u
#define DRAW_CHUNK_INSTANCES 128u

// ---- records --------------------------------------------------------------------

struct InstanceChunk {
    InstanceChunk *next;
    u8 *data;
    u64 used;      // bytes
    u64 capacity;  // 128 instances
};

struct DrawBatch {
    DrawBatch *next;  // bucket chain
    u64 hash;
    InstanceChunk *first_chunk;
    InstanceChunk *last_chunk;
    u64 chunk_count;
    u64 instance_bytes;   // total over all chunks
    u64 instance_stride;  // bytes per instance
    GpuBuffer vertex_buffer;
    u32 vertex_format;
    GpuBuffer index_buffer;  // name 0: draw without indices
    u32 topology;
    u32 program;
};

struct PassParams {
    f32 viewport[4];  // x, y, width, height
    f32 scissor[4];
    Mat4 view;
    Mat4 projection;
    DrawBatch **buckets;
    u64 bucket_count;  // 0 until the first submission
};

struct DrawPass {
    DrawPass *next;
    i32 kind;  // DrawPassKind
    PassParams *params;
};

struct DrawState {
    Arena *arena;
    DrawPass *first_pass;
    DrawPass *last_pass;
    u64 pass_count;
};

// Null until the first windowed frame; runs without a window never have one, and their
// submissions are dropped.
extern thread_local DrawState *draw_state;

// ---- operations -----------------------------------------------------------------

void draw_frame_begin();
void draw_begin_pass(const GfxWindow *window, Camera *camera, u32 layer, i32 back_faces);
void draw_instance(GpuBuffer vertex_buffer, u32 vertex_format, GpuBuffer index_buffer, u32 topology,
                   u32 program, const void *instance, u64 instance_size, u32 layer, i32 back_faces);
void draw_flush();

// The batch key's hash (djb2 over the 32-byte key).
u64 draw_batch_hash(GpuBuffer vertex_buffer, u32 vertex_format, GpuBuffer index_buffer, u32 topology,
                    u32 program);

// ---- camera ---------------------------------------------------------------------

// Perspective projection and its inverse from fov_y, aspect and the planes.
void camera_update_projection(Camera *camera);
// View matrix from eye and target, and its inverse.
void camera_update_view(Camera *camera);
