// GPU meshes: the static OBJ meshes, the cloth's render mesh, and drawing them at the
// pose of simulated bodies.
#pragma once

#include "common/common_pool.h"
#include "draw/draw.h"

struct PhysWorld;

struct GpuMesh {
    GpuBuffer vertex_buffer;  // static
    GpuBuffer index_buffer;   // static
    u32 vertex_format;        // vertex-format bits
    u32 topology;             // DrawTopology
};

// The cloth's render mesh: a fixed grid whose vertex i follows cloth particle i.
struct ClothGpuMesh {
    GpuBuffer index_buffer;   // static
    GpuBuffer vertex_buffer;  // stream, refilled at every cloth draw
    f32 *vertices;            // vertex_count interleaved vertices (position, normal)
    u32 vertex_count;
    u32 *indices;
    u32 index_count;
    u32 topology;
    u32 vertex_format;
};

// A mesh from interleaved vertices and 32-bit indices; needs a current GL context.
GpuMesh gpu_mesh_create(const f32 *vertices, u32 vertex_count, u32 vertex_format, const u32 *indices,
                        u32 index_count, u32 topology);

// Grid indices for `columns` x `rows` vertices: per quad (a, a + columns, a + columns + 1)
// and (a + columns + 1, a + 1, a), a = row * columns + column. Fills and returns the count.
u32 cloth_mesh_build_indices(u32 *indices, u32 columns, u32 rows);
// The CPU arrays on `arena`; the GPU buffers only when `with_gpu` (a GL context exists).
ClothGpuMesh cloth_mesh_create(Arena *arena, u32 columns, u32 rows, i32 with_gpu);

// Angle-weighted vertex normals of a triangle list; vertices hold position then normal,
// `stride_floats` floats apart.
void cloth_mesh_compute_normals(f32 *vertices, u32 vertex_count, u32 stride_floats, const u32 *indices,
                                u32 index_count);

// One mesh instance at the body's pose, physically based, in the scene pass; nothing
// for a stale handle.
void draw_body_mesh(const PhysWorld *world, PhysHandle body, GpuBuffer vertex_buffer, u32 vertex_format,
                    GpuBuffer index_buffer, u32 topology, f32 albedo_r, f32 albedo_g, f32 albedo_b);
// Updates the cloth mesh from the particles (particle i feeds vertex i), recomputes its
// normals, uploads it and draws it; with back_faces into the back-faces pass.
void draw_cloth(ClothGpuMesh *mesh, const PhysWorld *world, const PhysHandle *particles, u32 particle_count,
                i32 back_faces);

// Instance record of the physically based program.
struct DrawPbrInstance {  // 92 bytes
    Mat4 model;
    f32 albedo[3];
    f32 roughness;
    f32 specular[3];
};
static_assert(sizeof(DrawPbrInstance) == 92, "physically based instance layout");
