// GPU meshes, body meshes and the cloth's render mesh.
#include "draw/draw_mesh.h"

#include <cmath>
#include <cstring>

#include "physics/core/physics_particle_view.h"
#include "render/opengl/render_opengl_procs.h"

// ---- meshes ---------------------------------------------------------------------

GpuMesh gpu_mesh_create(const f32 *vertices, u32 vertex_count, u32 vertex_format, const u32 *indices,
                        u32 index_count, u32 topology) {
    GpuMesh mesh = {};
    // The array buffer takes stride x vertex_count bytes straight from `vertices`, so the array
    // must already be laid out as `vertex_format` describes.
    mesh.vertex_buffer = gpu_buffer_create(GPU_BUFFER_STATIC, GPU_BUFFER_ARRAY,
                                           render_vertex_stride(vertex_format) * vertex_count, vertices);
    mesh.index_buffer = gpu_buffer_create(GPU_BUFFER_STATIC, GPU_BUFFER_ELEMENT, 4 * index_count, indices);
    mesh.vertex_format = vertex_format;
    mesh.topology = topology;
    return mesh;
}

// Writes 6 indices per grid cell and returns how many it wrote; `indices` must have room for 6 x
// (columns - 1) x (rows - 1). Comparing row + 1 with rows, rather than row with rows - 1, keeps a
// zero dimension from wrapping round: such a grid yields no indices.
u32 cloth_mesh_build_indices(u32 *indices, u32 columns, u32 rows) {
    u32 n = 0;
    for (u32 row = 0; row + 1 < rows; row++) {
        for (u32 column = 0; column + 1 < columns; column++) {
            // The cell's first corner. With 34 columns, row 1 and column 2 give a = 36 and the
            // triangles (36, 70, 71) and (71, 37, 36): they share the diagonal 36-71 and wind the
            // same way, so their normals agree.
            u32 a = row * columns + column;
            indices[n++] = a;
            indices[n++] = a + columns;
            indices[n++] = a + columns + 1;
            indices[n++] = a + columns + 1;
            indices[n++] = a + 1;
            indices[n++] = a;
        }
    }
    return n;
}

// The arrays live on `arena`. Without `with_gpu` both buffer names stay 0, which makes draw_cloth
// return at once.
ClothGpuMesh cloth_mesh_create(Arena *arena, u32 columns, u32 rows, i32 with_gpu) {
    ClothGpuMesh mesh = {};
    mesh.topology = DRAW_TOPOLOGY_TRIANGLES;
    mesh.vertex_format = RENDER_VERTEX_POSITION | RENDER_VERTEX_NORMAL;
    mesh.vertex_count = columns * rows;
    // Guards the unsigned subtraction, which would wrap for a zero dimension. A 34 x 66 grid has
    // 33 x 65 = 2145 cells, hence 12870 indices.
    u32 quads = (columns > 0 && rows > 0) ? (columns - 1) * (rows - 1) : 0;
    mesh.indices = arena_push_array<u32>(arena, (u64)quads * 6);
    mesh.index_count = cloth_mesh_build_indices(mesh.indices, columns, rows);
    u32 vertex_bytes = render_vertex_stride(mesh.vertex_format) * mesh.vertex_count;
    mesh.vertices = (f32 *)arena_push_aligned(arena, vertex_bytes, 16);
    memset(mesh.vertices, 0, vertex_bytes);
    if (with_gpu) {
        mesh.index_buffer =
            gpu_buffer_create(GPU_BUFFER_STATIC, GPU_BUFFER_ELEMENT, 4 * mesh.index_count, mesh.indices);
        // Only storage is reserved here; draw_cloth fills it on each call and uploads exactly this
        // many bytes.
        mesh.vertex_buffer = gpu_buffer_create(GPU_BUFFER_STREAM, GPU_BUFFER_ARRAY, vertex_bytes, nullptr);
    }
    return mesh;
}

// ---- normals --------------------------------------------------------------------

static Vec3 draw_load3(const f32 *p) { return Vec3{p[0], p[1], p[2]}; }

// Rebuilds the normals in place from the positions: clear, add up each triangle's share at its
// corners, normalise. The normal starts 4 floats into a vertex.
void cloth_mesh_compute_normals(f32 *vertices, u32 vertex_count, u32 stride_floats, const u32 *indices,
                                u32 index_count) {
    for (u32 i = 0; i < vertex_count; i++) memset(vertices + i * stride_floats + 4, 0, 3 * sizeof(f32));
    for (u32 t = 0; t + 2 < index_count; t += 3) {
        u32 i0 = indices[t], i1 = indices[t + 1], i2 = indices[t + 2];
        // One index out of range drops the whole triangle, so no write lands outside the array.
        if (i0 >= vertex_count || i1 >= vertex_count || i2 >= vertex_count) continue;
        Vec3 p0 = draw_load3(vertices + i0 * stride_floats);
        Vec3 p1 = draw_load3(vertices + i1 * stride_floats);
        Vec3 p2 = draw_load3(vertices + i2 * stride_floats);
        Vec3 u01 = vec3_normalize(vec3_sub(p1, p0));
        Vec3 u02 = vec3_normalize(vec3_sub(p2, p0));
        Vec3 u12 = vec3_normalize(vec3_sub(p2, p1));
        // Its length is the sine of the corner angle at p0: larger triangles of equal
        // angles weigh the same, sliver triangles little.
        Vec3 n = vec3_cross(u01, u02);
        // Rounding can push the dot product of two unit vectors just past 1, where acosf returns
        // NaN; that would spread to the normals of the triangle's corners.
        f32 a0 = acosf(fminf(fmaxf(vec3_dot(u01, u02), -1.0f), 1.0f));
        // The angle at p2 lies between -u02 and -u12; the two signs cancel. For p0 (0,0,0), p1
        // (1,0,0), p2 (0,1,0) this gives a0 = 90 and a2 = 45 degrees, leaving 45 for a1.
        f32 a2 = acosf(fminf(fmaxf(vec3_dot(u02, u12), -1.0f), 1.0f));
        f32 a1 = MATH_PI - a0 - a2;
        const u32 corner[3] = {i0, i1, i2};
        const f32 angle[3] = {a0, a1, a2};
        for (u32 c = 0; c < 3; c++) {
            f32 *normal = vertices + corner[c] * stride_floats + 4;
            normal[0] += angle[c] * n.x;
            normal[1] += angle[c] * n.y;
            normal[2] += angle[c] * n.z;
        }
    }
    for (u32 i = 0; i < vertex_count; i++) {
        f32 *normal = vertices + i * stride_floats + 4;
        Vec3 n = vec3_normalize(draw_load3(normal));
        normal[0] = n.x;
        normal[1] = n.y;
        normal[2] = n.z;
    }
}

// ---- drawing --------------------------------------------------------------------

void draw_body_mesh(const PhysWorld *world, PhysHandle body_handle, GpuBuffer vertex_buffer,
                    u32 vertex_format, GpuBuffer index_buffer, u32 topology, f32 albedo_r, f32 albedo_g,
                    f32 albedo_b) {
    if (!draw_state || vertex_buffer.name == 0 || !world) return;
    const PhysBody *pose = phys_body_view(world, body_handle);
    if (!pose) return;
    const PhysBody &body = *pose;
    DrawPbrInstance instance = {};
    // The orientation is normalised first so that a quaternion off unit length cannot scale or
    // skew the mesh.
    instance.model = mat4_from_pose(body.position, quat_normalize(body.orientation), Vec3{1, 1, 1});
    instance.albedo[0] = albedo_r;
    instance.albedo[1] = albedo_g;
    instance.albedo[2] = albedo_b;
    instance.roughness = 0.8f;
    instance.specular[0] = instance.specular[1] = instance.specular[2] = 0.1f;
    draw_instance(vertex_buffer, vertex_format, index_buffer, topology, RENDER_PROGRAM_PBR, &instance,
                  sizeof(instance), DRAW_PASS_SCENE, 0);
}

void draw_cloth(ClothGpuMesh *mesh, const PhysWorld *world, const PhysHandle *particles, u32 particle_count,
                i32 back_faces) {
    if (!draw_state || !mesh || mesh->vertex_buffer.name == 0 || !world) return;
    u32 stride_floats = render_vertex_stride(mesh->vertex_format) / 4;
    // Particle i moves vertex i. Vertices beyond the particles keep their earlier positions, zero
    // at first, and are still uploaded and drawn.
    u32 count = particle_count < mesh->vertex_count ? particle_count : mesh->vertex_count;
    PhysParticleView view = phys_particle_view(world, particles, count);
    for (u32 i = 0; i < count; i++) {
        Vec3 p = phys_particle_position(view, i);
        f32 *v = mesh->vertices + i * stride_floats;
        v[0] = p.x;
        v[1] = p.y;
        v[2] = p.z;
    }
    // Needs the new positions, and must come before the upload, which sends positions and normals
    // together.
    cloth_mesh_compute_normals(mesh->vertices, mesh->vertex_count, stride_floats, mesh->indices,
                               mesh->index_count);

    gl.BindBuffer(GL_ARRAY_BUFFER, mesh->vertex_buffer.name);
    gl.BufferSubData(GL_ARRAY_BUFFER, 0, (GLsizeiptr)mesh->vertex_count * stride_floats * 4, mesh->vertices);

    DrawPbrInstance instance = {};
    // Particle positions go into the vertices untransformed, so the model matrix has nothing to
    // add.
    instance.model = mat4_identity();
    instance.albedo[0] = 0.86f;
    instance.albedo[1] = 0.28f;
    instance.albedo[2] = 0.28f;
    instance.roughness = 1.0f;
    draw_instance(mesh->vertex_buffer, mesh->vertex_format, mesh->index_buffer, mesh->topology,
                  RENDER_PROGRAM_PBR, &instance, sizeof(instance), DRAW_PASS_SCENE, back_faces);
}
