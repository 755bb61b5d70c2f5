// Inline forms of the rigid-body operations for the contact hot paths. For bodies that do
// not rotate they do exactly what the out-of-line operations do (same operations in the
// same order, so the same bits) without the calls; rotating bodies take the real ones.
#pragma once

#include <cmath>
#include <cstring>

#include "physics/collision/physics_collision.h"
#include "physics/core/physics_rigid.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Each component divided by s. Division is exact per component, so one packed division
// gives the bits of three scalar ones, at a third of the divider's time.
inline Vec3 phys_vec3_div(Vec3 v, f32 s) {
#if defined(__SSE2__)
    alignas(16) f32 out[4];
    _mm_store_ps(out, _mm_div_ps(_mm_setr_ps(v.x, v.y, v.z, 0.0f), _mm_set1_ps(s)));
    return Vec3{out[0], out[1], out[2]};
#else
    return Vec3{v.x / s, v.y / s, v.z / s};
#endif
}

inline bool phys_quat_is_identity_bits(Quat q) {
    const Quat one = quat_identity();
    return memcmp(&q, &one, sizeof(Quat)) == 0;
}

// Rotating a finite component by the identity there and back gives it back exactly, except
// that a zero may change sign; a zero lever arm component added to a non-zero previous
// position gives the same sum either way. So a body that did not turn from the identity
// (a static table) may skip both rotations when no such zero meets a zero position.
[[gnu::always_inline]] inline bool phys_point_motion_unrotated(const PhysBody *body, Vec3 r) {
    if (!phys_quat_is_identity_bits(body->orientation) ||
        !phys_quat_is_identity_bits(body->previous_orientation))
        return false;
    const f32 rc[3] = {r.x, r.y, r.z};
    const f32 pc[3] = {body->previous_position.x, body->previous_position.y, body->previous_position.z};
    for (u32 i = 0; i < 3; i++) {
        if (!(fabsf(rc[i]) < INFINITY)) return false;
        if (rc[i] == 0.0f && pc[i] == 0.0f) return false;
    }
    return true;
}

// Motion of a body-fixed point during this substep; r is the current world lever arm.
[[gnu::always_inline]] inline Vec3 phys_contact_point_motion(const PhysBody *body, Vec3 r) {
    Vec3 r_prev = r;
    if (!body->is_particle && !phys_point_motion_unrotated(body, r))
        r_prev = quat_rotate(body->previous_orientation, quat_rotate(quat_conjugate(body->orientation), r));
    return vec3_sub(vec3_add(body->position, r), vec3_add(body->previous_position, r_prev));
}

inline f32 phys_contact_inverse_mass(const PhysBody *a, const PhysBody *b, Vec3 r_a, Vec3 r_b, Vec3 n) {
    if (!a->rotates && !b->rotates) return a->inverse_mass + b->inverse_mass;
    return phys_generalized_inverse_mass(a, b, r_a, r_b, n);
}

inline void phys_contact_point_correction(PhysBody *a, PhysBody *b, Vec3 r_a, Vec3 r_b, Vec3 n,
                                          f32 delta_lambda) {
    if (a->rotates || b->rotates) {
        phys_point_correction(a, b, r_a, r_b, n, delta_lambda);
        return;
    }
    Vec3 p = vec3_scale(n, delta_lambda);
    if (a->inverse_mass > 0.0f) a->position = vec3_madd(a->position, p, a->inverse_mass);
    if (b->inverse_mass > 0.0f) b->position = vec3_madd(b->position, p, -b->inverse_mass);
}

inline void phys_contact_angular_impulse(PhysBody *body, Vec3 impulse, Vec3 r) {
    if (body->rotates) phys_body_angular_impulse(body, impulse, r);
}

// Nodes are most of the substep arena's traffic: bump the current block inline while it
// has room (8-byte aligned, positions from the block start, as the arena does), and let
// the arena handle the rest.
inline PhysContactNode *phys_contact_node_alloc(Arena *arena) {
    Arena *cur = arena->current;
    u64 off = (cur->pos + 7) & ~7ull;
    if (off + sizeof(PhysContactNode) <= cur->size) {
        cur->pos = off + sizeof(PhysContactNode);
        return (PhysContactNode *)((u8 *)cur + off);
    }
    return arena_push_array<PhysContactNode>(arena, 1);
}

// Fills a contact node for the velocity pass (its link aside).
inline void phys_contact_node_fill(PhysWorld *world, PhysContactNode *node, f32 dynamic_friction, PhysBody *a,
                                   PhysBody *b, const PhysContact *c, f32 normal_force, f32 normal_velocity) {
    node->dynamic_friction = dynamic_friction;
    node->body_a = a;
    node->body_b = b;
    node->r_a = c->r_a;
    node->r_b = c->r_b;
    node->normal = c->normal;
    node->normal_force = normal_force;
    node->normal_velocity = normal_velocity;
    node->restitution = phys_combine(world->settings.restitution_combine, a->restitution, b->restitution);
    node->friction_only = 0;
    node->held = 0;
}

// Pushes a contact node for the velocity pass at the head of `list` (one of the step's
// node lists).
inline PhysContactNode *phys_contact_node_push_to(PhysWorld *world, PhysContactNode **list,
                                                  f32 dynamic_friction, PhysBody *a, PhysBody *b,
                                                  const PhysContact *c, f32 normal_force,
                                                  f32 normal_velocity) {
    PhysContactNode *node = phys_contact_node_alloc(world->substep_arena);
    phys_contact_node_fill(world, node, dynamic_friction, a, b, c, normal_force, normal_velocity);
    node->next = *list;
    *list = node;
    return node;
}

// Pushes a contact node for the velocity pass, at the head of `contacts`.
inline PhysContactNode *phys_contact_node_push(PhysWorld *world, f32 dynamic_friction, PhysBody *a,
                                               PhysBody *b, const PhysContact *c, f32 normal_force,
                                               f32 normal_velocity) {
    return phys_contact_node_push_to(world, &world->step.contacts, dynamic_friction, a, b, c, normal_force,
                                     normal_velocity);
}

// The speed a contact bounces from: the approach speed its points had before the solve
// (`speed`, from the velocities the prediction left), but only for an impact, a contact
// that was open when the substep began: its depth less its points' approach in this
// substep so far (`approach`, a distance) below zero. A contact already closed then is
// resting, however hard gravity, constraints or other contacts press on it, and takes no
// bounce: otherwise a velocity the last bounce left, taken back by the constraints that
// hold the body, would be bounced again in every substep and feed energy without end. The
// margin keeps rounding from reopening a contact the last substep left exactly touching.
#define PHYS_CONTACT_MARGIN 1e-5f
inline f32 phys_contact_impact_speed(f32 speed, f32 approach, f32 depth) {
    return depth - approach < -PHYS_CONTACT_MARGIN ? speed : 0.0f;
}
