// Bending stencils of cloth made from a material.
#include "physics/solver/physics_solver_internal.h"

// ---- kind 9: bend --------------------------------------------------------------

// C = |v| - rest with v = sum_i k_i x_i, so grad_i C = k_i n (n = v / |v|) and the
// generalized inverse mass is sum_i w_i k_i^2. At |v| = 0 the direction is undefined,
// but so is any need to move: a flat stencil with a flat rest does nothing.
void solver_bend(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    const PhysBendPayload *p = &c->bend;
    PhysBody *bodies[4] = {solver_body(world, c, c->body_a), solver_body(world, c, c->body_b),
                           solver_body(world, c, p->body_c),
                           p->body_d ? solver_body(world, c, p->body_d) : nullptr};
    const u32 n = bodies[3] ? 4u : 3u;
    Vec3 v = {0, 0, 0};
    f32 w = 0.0f;
    for (u32 i = 0; i < n; i++) {
        v = vec3_madd(v, bodies[i]->position, p->weights[i]);
        w += solver_w(bodies[i]) * p->weights[i] * p->weights[i];
    }
    const f32 len = vec3_length(v);
    const f32 cval = len - p->rest;
    if (!(len > 0.0f) || cval == 0.0f || !(w > 0.0f)) return;
    const f32 dl = -cval / (w + c->compliance * alpha_factor);
    c->lambda += dl;
    const Vec3 dir = vec3_scale(v, 1.0f / len);
    for (u32 i = 0; i < n; i++)
        bodies[i]->position = vec3_madd(bodies[i]->position, dir, solver_w(bodies[i]) * p->weights[i] * dl);
}
