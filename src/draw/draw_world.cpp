// Bodies by their shapes, surfaces over particles.
#include "draw/draw_world.h"

#include <cmath>
#include <cstring>

#include "common/common_thread.h"
#include "draw/draw_mesh.h"
#include "physics/core/physics_particle_view.h"
#include "physics/core/physics_world.h"
#include "render/opengl/render_opengl_procs.h"

// The sphere mesh has at most 12 * 24 * 2 = 576 triangles. The 24 degenerate ones at each pole are
// dropped, so 528 are uploaded.
#define DRAW_SPHERE_RINGS 12u
#define DRAW_SPHERE_SEGMENTS 24u
#define DRAW_VERTEX_FLOATS 8u  // position and normal, 16 bytes each

static const u32 kDrawLitFormat = RENDER_VERTEX_POSITION | RENDER_VERTEX_NORMAL;

// Writes one vertex of DRAW_VERTEX_FLOATS floats. The unused fourth float of position and of
// normal is set too, because callers pass memory from arena_push_array without clearing it first.
static void draw_put_vertex(f32 *v, Vec3 p, Vec3 n) {
    v[0] = p.x, v[1] = p.y, v[2] = p.z, v[3] = 0.0f;
    v[4] = n.x, v[5] = n.y, v[6] = n.z, v[7] = 0.0f;
}

// A buffer of this frame holding `bytes` of `data`.
static GpuBuffer draw_frame_buffer(const void *data, u64 bytes) {
    // The upload below goes to whatever buffer is bound to GL_ARRAY_BUFFER, so this relies on
    // render_temp_buffer leaving its new buffer bound there. Index data takes the same route.
    GpuBuffer b = {render_temp_buffer(bytes), (u32)bytes};
    gl.BufferSubData(GL_ARRAY_BUFFER, 0, (GLsizeiptr)bytes, data);
    return b;
}

// Triangles of a polyhedron in its body frame, one flat normal per face, wound
// counter-clockwise seen from outside whatever order the face lists its corners in.
static GpuBuffer draw_polyhedron_buffer(Arena *arena, const PhysShape *s) {
    u32 per_face = s->face_vertex_count;
    // Without a triangle to draw the result is a zeroed GpuBuffer; draw_world tests its name and
    // skips the shape.
    if (per_face < 3 || s->face_count == 0) return GpuBuffer{};
    // A face with n corners splits into n - 2 triangles. A box with 6 faces of 4 corners gives 12
    // triangles, 36 vertices and 1152 bytes.
    u32 triangles = s->face_count * (per_face - 2);
    f32 *vertices = arena_push_array<f32>(arena, (u64)triangles * 3 * DRAW_VERTEX_FLOATS);
    f32 *v = vertices;
    for (u32 f = 0; f < s->face_count; f++) {
        // The faces share one corner count, so the corners of face f start at f * per_face in the
        // flat index list.
        const u32 *corner = s->face_indices + (u64)f * per_face;
        Vec3 n = s->face_normals[f];
        // A fan around corner 0: a quad gives (0, 1, 2) and (0, 2, 3). This covers the face
        // correctly as long as the face is convex.
        for (u32 k = 1; k + 1 < per_face; k++) {
            Vec3 a = s->vertices[corner[0]], b = s->vertices[corner[k]], c = s->vertices[corner[k + 1]];
            // The stored face normal decides which side is outside. With a = (0,0,0), b = (0,1,0),
            // c = (1,0,0) and n = (0,0,1) the cross product is (0,0,-1), the dot product is
            // negative, and b and c are swapped.
            if (vec3_dot(vec3_cross(vec3_sub(b, a), vec3_sub(c, a)), n) < 0.0f) {
                Vec3 t = b;
                b = c;
                c = t;
            }
            draw_put_vertex(v, a, n);
            draw_put_vertex(v + DRAW_VERTEX_FLOATS, b, n);
            draw_put_vertex(v + 2 * DRAW_VERTEX_FLOATS, c, n);
            v += 3 * DRAW_VERTEX_FLOATS;
        }
    }
    return draw_frame_buffer(vertices, (u64)triangles * 3 * DRAW_VERTEX_FLOATS * 4);
}

// A unit sphere as a triangle list (rings of latitude), outward normals.
static GpuBuffer draw_sphere_buffer(Arena *arena) {
    // An upper bound used for the allocation; `written` counts the triangles that are really
    // stored.
    u32 triangles = DRAW_SPHERE_SEGMENTS * DRAW_SPHERE_RINGS * 2;
    f32 *vertices = arena_push_array<f32>(arena, (u64)triangles * 3 * DRAW_VERTEX_FLOATS);
    f32 *v = vertices;
    // Ring 0 is the pole at +y and ring 12 the one at -y. The minus sign on z makes (a, b, c)
    // below run counter-clockwise seen from outside; dropping it would turn the sphere inside out.
    auto point = [](u32 ring, u32 segment) {
        f32 theta = MATH_PI * (f32)ring / (f32)DRAW_SPHERE_RINGS;
        f32 phi = 2.0f * MATH_PI * (f32)segment / (f32)DRAW_SPHERE_SEGMENTS;
        return Vec3{sinf(theta) * cosf(phi), cosf(theta), -sinf(theta) * sinf(phi)};
    };
    u32 written = 0;
    for (u32 r = 0; r < DRAW_SPHERE_RINGS; r++) {
        for (u32 s = 0; s < DRAW_SPHERE_SEGMENTS; s++) {
            // a and d lie on the upper ring, b and c on the lower one. For the last segment s + 1
            // is 24, a full turn, which closes the sphere without wrapping the index.
            Vec3 a = point(r, s), b = point(r + 1, s), c = point(r + 1, s + 1), d = point(r, s + 1);
            const Vec3 tri[2][3] = {{a, b, c}, {a, c, d}};
            for (const auto &t : tri) {
                // The pole rows have one degenerate triangle each; they are skipped.
                if (vec3_length_sq(vec3_cross(vec3_sub(t[1], t[0]), vec3_sub(t[2], t[0]))) < 1e-12f) continue;
                // On a unit sphere centred at the origin a point is its own outward normal, so p
                // is passed twice.
                for (const Vec3 &p : t) draw_put_vertex(v, p, p), v += DRAW_VERTEX_FLOATS;
                written++;
            }
        }
    }
    return draw_frame_buffer(vertices, (u64)written * 3 * DRAW_VERTEX_FLOATS * 4);
}

static void draw_world_instance(GpuBuffer vertices, GpuBuffer indices, const Mat4 &model, const f32 color[3],
                                f32 roughness, f32 specular, i32 label, u32 mode, i32 back_faces) {
    // The label program takes its label as a float, which holds integers exactly up to 16777216.
    // Colour, roughness and specular have no effect in this mode.
    if (mode == DRAW_WORLD_LABELS) {
        DrawLabelInstance inst = {model, (f32)label};
        draw_instance(vertices, kDrawLitFormat, indices, DRAW_TOPOLOGY_TRIANGLES, RENDER_PROGRAM_LABEL, &inst,
                      sizeof inst, DRAW_PASS_SCENE, back_faces);
        return;
    }
    DrawPbrInstance inst = {};
    inst.model = model;
    memcpy(inst.albedo, color, sizeof inst.albedo);
    inst.roughness = roughness;
    inst.specular[0] = inst.specular[1] = inst.specular[2] = specular;
    draw_instance(vertices, kDrawLitFormat, indices, DRAW_TOPOLOGY_TRIANGLES, RENDER_PROGRAM_PBR, &inst,
                  sizeof inst, DRAW_PASS_SCENE, back_faces);
}

struct DrawSurfaceBuffers {
    GpuBuffer vertices;
    GpuBuffer indices;
};

static DrawSurfaceBuffers draw_surface_buffers(Arena *arena, const PhysWorld *world, const DrawSurface *s) {
    DrawSurfaceBuffers out = {};
    // The zeroed buffer names make draw_world leave the surface out of both passes.
    if (s->particle_count == 0 || s->index_count < 3) return out;
    // The loop below stores x, y and z alone, so the zeroing supplies the padding floats and the
    // initial normals.
    f32 *vertices = arena_push_array_zero<f32>(arena, (u64)s->particle_count * DRAW_VERTEX_FLOATS);
    PhysParticleView view = phys_particle_view(world, s->particles, s->particle_count);
    for (u32 k = 0; k < s->particle_count; k++) {
        Vec3 p = phys_particle_position(view, k);
        f32 *v = vertices + (u64)k * DRAW_VERTEX_FLOATS;
        v[0] = p.x, v[1] = p.y, v[2] = p.z;
    }
    // A vertex normal depends on the neighbouring vertices, so this has to wait until every
    // position is in place.
    cloth_mesh_compute_normals(vertices, s->particle_count, DRAW_VERTEX_FLOATS, s->indices, s->index_count);
    out.vertices = draw_frame_buffer(vertices, (u64)s->particle_count * DRAW_VERTEX_FLOATS * 4);
    // Rounds down to whole triangles: 8 indices upload 6 of them, 24 bytes.
    out.indices = draw_frame_buffer(s->indices, (u64)(s->index_count / 3 * 3) * 4);
    return out;
}

void draw_world(const PhysWorld *world, const DrawWorldView *view, const GfxWindow *window, Camera *camera,
                u32 mode) {
    if (!draw_state || !render_state || !world) return;
    ScratchScope scratch;
    Arena *arena = scratch.arena();
    draw_begin_pass(window, camera, DRAW_PASS_SCENE, 0);

    // Which look each body slot has, if any.
    u32 slots = world->bodies.count;
    // Maps a body slot to its index in view->bodies, with -1 for a body that is not drawn. An
    // empty pool still gets one element.
    i32 *look_of = arena_push_array<i32>(arena, slots ? slots : 1);
    for (u32 i = 0; i < slots; i++) look_of[i] = -1;
    for (u32 i = 0; i < view->body_count; i++) {
        PhysHandle h = view->bodies[i].body;
        // The range test comes first because the slot indexes look_of. If two entries name the
        // same body, the later one wins.
        if (handle_index(h) < slots && phys_body_view(world, h)) look_of[handle_index(h)] = (i32)i;
    }

    GpuBuffer sphere = {};
    const Pool &shapes = world->shapes;
    for (u32 i = 0; i < shapes.count; i++) {
        // The loop walks shapes rather than bodies, so a body with several shapes gets one
        // instance per shape. Pool slots that are not live hold no shape to read.
        if (!pool_is_live(&shapes, i)) continue;
        const PhysShape *s = (const PhysShape *)shapes.items + i;
        u32 slot = handle_index(s->body);
        if (slot >= slots || look_of[slot] < 0) continue;
        // The slot match above compares indices alone; this checks that the shape's own handle
        // still names a body.
        const PhysBody *body = phys_body_view(world, s->body);
        if (!body) continue;
        const DrawBodyLook &look = view->bodies[look_of[slot]];
        Quat q = quat_normalize(body->orientation);
        if (s->kind == PHYS_SHAPE_POLYHEDRON) {
            GpuBuffer b = draw_polyhedron_buffer(arena, s);
            if (!b.name) continue;
            // Polyhedron vertices are already at full size in the body frame, hence the unit
            // scale.
            Mat4 model = mat4_from_pose(body->position, q, Vec3{1, 1, 1});
            draw_world_instance(b, GpuBuffer{}, model, look.color, look.roughness, 0.1f, look.label, mode, 0);
        } else if (s->kind == PHYS_SHAPE_SPHERE) {
            // Built when the first sphere turns up and shared by the later ones, which differ only
            // in their model matrix: the unit mesh is scaled by the radius.
            if (!sphere.name) sphere = draw_sphere_buffer(arena);
            Mat4 model = mat4_from_pose(body->position, q, Vec3{s->radius, s->radius, s->radius});
            draw_world_instance(sphere, GpuBuffer{}, model, look.color, look.roughness, 0.1f, look.label,
                                mode, 0);
        }
    }

    // Keeps the buffers of the first pass so that the second can draw them again without
    // recomputing or uploading. The extra element avoids an empty request when there are no
    // surfaces.
    DrawSurfaceBuffers *buffers = arena_push_array_zero<DrawSurfaceBuffers>(arena, view->surface_count + 1);
    // Surface vertices are copied from particle positions in world space, so they need no further
    // transform.
    const Mat4 identity = mat4_identity();
    for (u32 i = 0; i < view->surface_count; i++) {
        const DrawSurface *s = &view->surfaces[i];
        buffers[i] = draw_surface_buffers(arena, world, s);
        if (buffers[i].vertices.name)
            draw_world_instance(buffers[i].vertices, buffers[i].indices, identity, s->color, 1.0f, 0.0f,
                                s->label, mode, 0);
    }
    // The surfaces are submitted a second time for their back faces. Bodies are not, as they are
    // drawn in the first pass alone.
    draw_begin_pass(window, camera, DRAW_PASS_SCENE, 1);
    for (u32 i = 0; i < view->surface_count; i++) {
        const DrawSurface *s = &view->surfaces[i];
        if (buffers[i].vertices.name)
            draw_world_instance(buffers[i].vertices, buffers[i].indices, identity, s->color, 1.0f, 0.0f,
                                s->label, mode, 1);
    }
}
