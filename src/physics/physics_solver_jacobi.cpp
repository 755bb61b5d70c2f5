// The Jacobi order: the colouring set's distances (full XPBD, reading and writing
// `lambda`) and the contacts projected from one base position per iteration, then
// everything else in slot order.
#include <cstring>

#include "physics/physics_collision.h"
#include "physics/physics_solver_internal.h"

// ---- Jacobi --------------------------------------------------------------------

static inline void solver_jacobi_distance(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    if (world->settings.particle_sleep && solver_both_asleep(a, b)) return;
    f32 wa = solver_w(a), wb = solver_w(b);
    if (!(wa + wb > 0.0f)) return;
    u32 ia = handle_index(c->body_a), ib = handle_index(c->body_b);
    Vec3 d = vec3_sub(world->step.jacobi_base[ib], world->step.jacobi_base[ia]);
    f32 len = sqrtf(d.x * d.x + d.y * d.y + d.z * d.z);
    if (!(len > 0.0f)) return;
    f32 rest = c->distance.rest_length;
    f32 cval = len - rest;
    if (c->distance.push_only) {
        if (rest - len <= 0.0f) return;
    } else if (cval == 0.0f) {
        return;
    }
    f32 at = c->compliance * alpha_factor;
    f32 dl = (cval - at * c->lambda) / (wa + wb + at);
    c->lambda += dl;
    Vec3 n = Vec3{d.x / len, d.y / len, d.z / len};
    world->step.jacobi_delta[ia] = vec3_madd(world->step.jacobi_delta[ia], n, dl);
    world->step.jacobi_delta[ib] = vec3_madd(world->step.jacobi_delta[ib], n, -dl);
}

static void solver_jacobi_colouring_set(PhysWorld *world, f32 alpha_factor) {
    if (!world->coloring.valid) return;
    Pool *pool = &world->constraints;
    const PhysHandle *list = world->coloring.constraints;
    u32 count = world->coloring.count;
    if (world->settings.jacobi_color && world->coloring.colors && world->coloring.color_count > 0) {
        for (u32 colour = 0; colour < world->coloring.color_count; colour++) {
            for (u32 i = 0; i < count; i++) {
                if (world->coloring.colors[i] != colour) continue;
                if (!phys_pool_handle_live(pool, list[i])) continue;
                PhysConstraint *c = (PhysConstraint *)pool_at(pool, handle_index(list[i]));
                if (c->kind == PHYS_CONSTRAINT_DISTANCE) solver_jacobi_distance(world, c, alpha_factor);
            }
        }
        return;
    }
    for (u32 i = 0; i < count; i++) {
        if (!phys_pool_handle_live(pool, list[i])) continue;
        PhysConstraint *c = (PhysConstraint *)pool_at(pool, handle_index(list[i]));
        if (c->kind == PHYS_CONSTRAINT_DISTANCE) solver_jacobi_distance(world, c, alpha_factor);
    }
}

// Bodies added by a substep callback after the buffers were made get entries too.
static void solver_jacobi_fit_buffers(PhysWorld *world) {
    u32 n = world->bodies.count;
    if (n <= world->step.jacobi_body_count && world->step.jacobi_base) return;
    Vec3 *base = arena_push_array_zero<Vec3>(world->frame_arena, n);
    Vec3 *delta = arena_push_array_zero<Vec3>(world->frame_arena, n);
    if (world->step.jacobi_base) {
        memcpy(base, world->step.jacobi_base, sizeof(Vec3) * world->step.jacobi_body_count);
        memcpy(delta, world->step.jacobi_delta, sizeof(Vec3) * world->step.jacobi_body_count);
    }
    world->step.jacobi_base = base;
    world->step.jacobi_delta = delta;
    world->step.jacobi_body_count = n;
}

void solver_jacobi(PhysWorld *world, f32 alpha_factor) {
    Pool *pool = &world->constraints;
    if (world->coloring.valid) {
        for (u32 i = 0; i < world->coloring.count; i++) {
            PhysHandle h = world->coloring.constraints[i];
            if (phys_pool_handle_live(pool, h))
                ((PhysConstraint *)pool_at(pool, handle_index(h)))->lambda = 0.0f;
        }
    }
    if (world->bodies.count > 0) {
        solver_jacobi_fit_buffers(world);
        PhysBody *bodies = (PhysBody *)world->bodies.items;
        const i32 *gens = world->bodies.generations;
        u32 body_count = world->bodies.count;
        for (u32 iter = 0; iter < world->settings.jacobi_iterations; iter++) {
            for (u32 i = 0; i < body_count; i++) {
                if (gens[i] <= 0) continue;
                world->step.jacobi_base[i] = bodies[i].position;
                world->step.jacobi_delta[i] = Vec3{0, 0, 0};
            }
            solver_jacobi_colouring_set(world, alpha_factor);
            if (world->settings.jacobi_contact) phys_world_jacobi_contacts(world, alpha_factor);
            for (u32 i = 0; i < body_count; i++) {
                if (gens[i] <= 0) continue;
                PhysBody *b = &bodies[i];
                f32 w = b->inverse_mass;
                if (!(w > 0.0f)) continue;
                Vec3 d = world->step.jacobi_delta[i];
                Vec3 base = world->step.jacobi_base[i];
                b->position = Vec3{base.x + w * d.x, base.y + w * d.y, base.z + w * d.z};
            }
        }
    }
    // Everything outside the colouring set, Gauss-Seidel style.
    if (world->coloring.valid)
        solver_pass_slots(world, alpha_factor, world->coloring.flags, world->coloring.flags_count);
    else
        solver_pass_slots(world, alpha_factor, nullptr, 0);
}
