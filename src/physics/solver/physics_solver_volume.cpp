// Volume constraints: the tetrahedron and the closed mesh under pressure.
#include "common/common_thread.h"
#include "physics/core/physics_rigid.h"
#include "physics/solver/physics_solver_internal.h"

// ---- kind 3: tetrahedron volume ------------------------------------------------

void solver_tet_volume(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *p[4] = {solver_body(world, c, c->body_a), solver_body(world, c, c->body_b),
                      solver_body(world, c, c->tet_volume.body_c),
                      solver_body(world, c, c->tet_volume.body_d)};
    Vec3 e2 = vec3_sub(p[1]->position, p[0]->position);
    Vec3 e3 = vec3_sub(p[2]->position, p[0]->position);
    Vec3 e4 = vec3_sub(p[3]->position, p[0]->position);
    // A signed volume: unit edges along x, y and z give 1/6, and swapping two corners flips the
    // sign, so rest_volume must be measured in the same body order.
    f32 cval = vec3_dot(vec3_cross(e2, e3), e4) / 6.0f - c->tet_volume.rest_volume;
    if (cval == 0.0f) return;
    Vec3 g[4];
    g[1] = vec3_cross(e3, e4);
    g[2] = vec3_cross(e4, e2);
    g[3] = vec3_cross(e2, e3);
    // The four gradients sum to zero, so the weighted moves leave the centre of mass of four
    // movable bodies where it was.
    g[0] = vec3_neg(vec3_add(vec3_add(g[1], g[2]), g[3]));
    f32 s = 0.0f;
    for (u32 i = 0; i < 4; i++) s += solver_w(p[i]) * vec3_length_sq(g[i]);
    // Zero when no body has weight or the corners are collinear; the negated test also stops a NaN
    // before it reaches the positions.
    if (!(s > 0.0f)) return;
    f32 dl = -cval / (s + c->compliance * alpha_factor);
    c->lambda += dl;
    for (u32 i = 0; i < 4; i++) p[i]->position = vec3_madd(p[i]->position, g[i], solver_w(p[i]) * dl);
}

// ---- kind 4: closed-mesh volume ------------------------------------------------

void solver_mesh_volume(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    const PhysMeshVolumePayload *m = &c->mesh_volume;
    u32 n = m->particle_count;
    if (n == 0 || !m->particles) return;
    ScratchScope scratch;
    PhysBody **bodies = arena_push_array<PhysBody *>(scratch.arena(), n);
    // Zeroed because each triangle adds its share to its three corners.
    Vec3 *grad = arena_push_array_zero<Vec3>(scratch.arena(), n);
    for (u32 i = 0; i < n; i++) bodies[i] = solver_body(world, c, m->particles[i]);
    f32 six_volume = 0.0f;
    // One or two leftover indices are ignored: 7 indices give two triangles.
    for (u32 t = 0; t + 2 < m->triangle_index_count; t += 3) {
        u32 ia = m->triangles[t], ib = m->triangles[t + 1], ic = m->triangles[t + 2];
        if (ia >= n || ib >= n || ic >= n) continue;  // malformed triangle: never index past the list
        Vec3 pa = bodies[ia]->position, pb = bodies[ib]->position, pc = bodies[ic]->position;
        grad[ia] = vec3_add(grad[ia], vec3_cross(pb, pc));
        grad[ib] = vec3_add(grad[ib], vec3_cross(pc, pa));
        grad[ic] = vec3_add(grad[ic], vec3_cross(pa, pb));
        // Six times the signed volume of the tetrahedron from the origin to this triangle; over a
        // closed, consistently wound mesh the sum doesn't depend on the origin.
        six_volume += vec3_dot(vec3_cross(pa, pb), pc);
    }
    // Kept at six times the volume to match the gradients: pressure 1.5 and rest volume 2 give a
    // target of 18, a volume of 3.
    f32 cval = six_volume - 6.0f * m->pressure * m->rest_volume;
    if (cval == 0.0f) return;
    f32 s = 0.0f;
    for (u32 i = 0; i < n; i++) s += solver_w(bodies[i]) * vec3_length_sq(grad[i]);
    if (!(s > 0.0f)) return;
    f32 dl = -cval / (c->compliance * alpha_factor + s);
    c->lambda += dl;
    for (u32 i = 0; i < n; i++)
        bodies[i]->position = vec3_madd(bodies[i]->position, grad[i], solver_w(bodies[i]) * dl);
}
