/*
 * Builds a hollow box from six immovable bodies, each carrying one quad, and takes it down again.
 * Each pass of the double loop adds a body, places its quad in the world's geometry arena, then
 * adds a shape that holds the body's handle. The caller's container receives the handles and must
 * be kept for the removal call.
 */
#include "physics/build/physics_box_container.h"

#include "physics/build/physics_build.h"

PhysBoxContainer phys_add_box_container(PhysBoxContainer *out, PhysWorld *world, PhysBoxContainerDesc desc) {
    // Resolved once up front because the same rotation places the walls and orients them;
    // phys_body_add would only replace the stored orientation, not the offsets.
    Quat q = phys_orientation_or_identity(desc.orientation);
    u32 group = desc.collision_group;
    u32 mask = desc.collision_mask;
    if (group == 0 && mask == 0) group = mask = 0xFFFFFFFFu;
    Vec3 h = desc.half_extents;

    for (int i = 0; i < 3; i++) {
        int ia = (i + 1) % 3;
        int ib = (i + 2) % 3;
        f32 ha = vec3_get(h, ia);
        f32 hb = vec3_get(h, ib);
        for (int s = 0; s < 2; s++) {
            f32 e = s == 0 ? -1.0f : 1.0f;
            f32 offset[3] = {0, 0, 0};
            // The wall sits opposite to its normal. With half extents (1, 2, 3), i = 1 and s = 0,
            // e is -1, so the wall is at y = +2 with normal (0, -1, 0).
            offset[i] = -e * vec3_get(h, i);

            // The walls share the box's orientation so that the six planes stay closed
            // around a rotated box; their geometry is given in that rotated frame.
            PhysBody body{};
            body.position = vec3_add(desc.position, quat_rotate(q, Vec3{offset[0], offset[1], offset[2]}));
            body.orientation = q;
            body.inverse_mass = 0.0f;
            body.gravity_disabled = 1;
            body.restitution = desc.restitution;
            PhysHandle body_handle = phys_body_add(world, body);

            Vec3 *vertices = arena_push_array<Vec3>(world->geometry_arena, 4);
            u32 *indices = arena_push_array<u32>(world->geometry_arena, 4);
            Vec3 *normal = arena_push_array<Vec3>(world->geometry_arena, 1);
            // The sign of e flips the corner order, so the quad winds counter-clockwise seen from
            // the side its normal points to, on both walls of an axis.
            const f32 in_plane[4][2] = {{-ha, -hb}, {e * ha, -e * hb}, {ha, hb}, {-e * ha, e * hb}};
            for (int k = 0; k < 4; k++) {
                f32 v[3] = {0, 0, 0};
                v[ia] = in_plane[k][0];
                v[ib] = in_plane[k][1];
                vertices[k] = Vec3{v[0], v[1], v[2]};
                indices[k] = (u32)k;
            }
            f32 n[3] = {0, 0, 0};
            n[i] = e;
            normal[0] = Vec3{n[0], n[1], n[2]};

            PhysShape shape{};
            shape.kind = PHYS_SHAPE_POLYHEDRON;
            shape.body = body_handle;
            shape.radius = sqrtf(ha * ha + hb * hb);
            shape.collision_group = group;
            shape.collision_mask = mask;
            shape.face_vertex_count = 4;
            shape.vertices = vertices;
            shape.vertex_count = 4;
            shape.face_indices = indices;
            shape.face_index_count = 4;
            shape.face_normals = normal;
            shape.face_count = 1;
            PhysHandle shape_handle = phys_shape_add(world, shape);

            out->shapes[2 * i + s] = shape_handle;
            out->bodies[2 * i + s] = body_handle;
        }
    }
    return *out;
}

// Only slot indices are used, so the container must still be live.
void phys_remove_box_container(PhysWorld *world, PhysBoxContainer c) {
    for (PhysHandle h : c.shapes) phys_shape_remove(world, handle_index(h));
    for (PhysHandle h : c.bodies) phys_body_remove(world, handle_index(h));
}
