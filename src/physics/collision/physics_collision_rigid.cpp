// Rigid contact points: polyhedra against polyhedra and against the ground plane.
//
// The points are found once a step, from the poses the step starts with, including pairs
// still apart by less than the step's motion (a margin). Each point keeps its two anchors
// in the frames of its bodies and the normal; every substep measures its depth again from
// the current poses and, while it is closed, corrects it with the point's own generalized
// inverse masses (linear and angular parts), so the points under a body share its weight
// and cancel each other's torques. Static friction holds each point inside its own cone:
// it undoes the tangential slip of the two anchors since the step began. Each closed point
// goes to the velocity pass (its own node list, swept more than once) with its own lever
// arms for its normal velocity; a pair's dynamic friction acts once, at its closed points'
// mean (see rigid_pair_finish).
#include <cmath>

#include "common/common_thread.h"
#include "physics/collision/physics_collision.h"
#include "physics/collision/physics_collision_inline.h"
#include "physics/core/physics_polyhedron.h"
#include "physics/core/physics_rigid.h"

struct PhysRigidPoint {
    PhysHandle body_a;
    PhysHandle body_b;  // PHYS_RIGID_GROUND: the ground plane
    Vec3 local_a, local_b;
    Vec3 normal;  // unit, from A towards B
    f32 static_friction;
    f32 dynamic_friction;
    // This substep's: the bodies, the normal multiplier and the speed to bounce from.
    PhysBody *a, *b;
    f32 lambda;
    f32 speed;
};

#define PHYS_RIGID_GROUND 0xFFFFFFFFFFFFFFFFull
#define PHYS_RIGID_MAX_POINTS_PER_PAIR 16u

// How far a body's points may move in one frame: its speed and its spin at the bounding
// radius, and what gravity adds.
static f32 body_reach(const PhysBody *body, const PhysShape *shape, f32 dt, f32 gravity) {
    if (!(body->inverse_mass > 0.0f)) return 0.0f;
    f32 speed = vec3_length(body->velocity) + vec3_length(body->angular_velocity) * shape->radius;
    return (speed + fabsf(gravity) * dt) * dt;
}

// A growing list of points on an arena.
struct RigidPointList {
    Arena *arena;
    PhysRigidPoint *points;
    u32 count, cap;
};

static void rigid_point_push(RigidPointList *list, PhysHandle ha, PhysHandle hb, const PhysBody *a,
                             const PhysBody *b, Vec3 normal, Vec3 on_a, Vec3 on_b, f32 mu_s, f32 mu_d) {
    if (list->count == list->cap) {
        u32 grown = list->cap ? list->cap * 2 : 64;
        PhysRigidPoint *more = arena_push_array<PhysRigidPoint>(list->arena, grown);
        if (list->count) memcpy(more, list->points, sizeof(PhysRigidPoint) * list->count);
        list->points = more;
        list->cap = grown;
    }
    PhysRigidPoint *p = &list->points[list->count++];
    *p = PhysRigidPoint{};
    p->body_a = ha;
    p->body_b = hb;
    p->local_a = quat_rotate_inverse(a->orientation, vec3_sub(on_a, a->position));
    p->local_b = quat_rotate_inverse(b->orientation, vec3_sub(on_b, b->position));
    p->normal = normal;
    p->static_friction = mu_s;
    p->dynamic_friction = mu_d;
}

// Every vertex of polyhedron `sa` on body `a` within `margin` of the ground plane.
static void rigid_ground_points(RigidPointList *list, PhysWorld *world, const PhysShape *sa,
                                const PhysBody *a, f32 margin) {
    const f32 plane = world->settings.ground_height;
    if (!(a->position.y - sa->radius < plane + margin)) return;
    for (u32 v = 0; v < sa->vertex_count; v++) {
        Vec3 p = vec3_add(a->position, quat_rotate(a->orientation, sa->vertices[v]));
        if (!(p.y < plane + margin)) continue;
        rigid_point_push(list, sa->body, PHYS_RIGID_GROUND, a, &world->ground_body, Vec3{0.0f, -1.0f, 0.0f},
                         p, Vec3{p.x, plane, p.z}, sa->static_friction, sa->dynamic_friction);
    }
}

// The points of two polyhedra within `margin` of each other, with their combined frictions.
static void rigid_pair_points(RigidPointList *list, PhysWorld *world, const PhysShape *sa,
                              const PhysShape *sb, const PhysBody *a, const PhysBody *b, f32 margin) {
    if (vec3_length(vec3_sub(a->position, b->position)) > sa->radius + sb->radius + margin) return;
    Vec3 n, on_a[PHYS_RIGID_MAX_POINTS_PER_PAIR], on_b[PHYS_RIGID_MAX_POINTS_PER_PAIR];
    u32 count =
        phys_polyhedron_manifold(a, b, sa, sb, margin, &n, on_a, on_b, PHYS_RIGID_MAX_POINTS_PER_PAIR);
    f32 mu_s =
        phys_combine(world->settings.static_friction_combine, sa->static_friction, sb->static_friction);
    f32 mu_d =
        phys_combine(world->settings.dynamic_friction_combine, sa->dynamic_friction, sb->dynamic_friction);
    for (u32 k = 0; k < count; k++)
        rigid_point_push(list, sa->body, sb->body, a, b, n, on_a[k], on_b[k], mu_s, mu_d);
}

void phys_rigid_contacts_find(PhysWorld *world, f32 dt) {
    PhysStepScratch *st = &world->step;
    st->particle_support = nullptr;
    st->particle_support_count = 0;
    st->particle_tethers = nullptr;
    RigidPointList list{world->frame_arena, nullptr, 0, 0};
    const f32 h = fabsf(dt), g = world->settings.gravity_y;
    bool any_dynamic = false;
    phys_ground_body_place(world);
    for (u32 i = 0; i < st->other_shape_count; i++) {
        const PhysShape *sa = (const PhysShape *)pool_get(&world->shapes, st->other_shapes[i]);
        if (!sa) continue;
        PhysBody *a = (PhysBody *)pool_get(&world->bodies, sa->body);
        if (!a) continue;
        if (a->inverse_mass > 0.0f) any_dynamic = true;
        if (sa->kind != PHYS_SHAPE_POLYHEDRON) continue;
        const f32 reach_a = body_reach(a, sa, h, g);
        if (world->settings.ground_enabled && a->inverse_mass > 0.0f)
            rigid_ground_points(&list, world, sa, a, reach_a + 0.02f * sa->radius);
        for (u32 j = i + 1; j < st->other_shape_count; j++) {
            const PhysShape *sb = (const PhysShape *)pool_get(&world->shapes, st->other_shapes[j]);
            if (!sb || sb->kind != PHYS_SHAPE_POLYHEDRON || !phys_shapes_may_collide(sa, sb)) continue;
            PhysBody *b = (PhysBody *)pool_get(&world->bodies, sb->body);
            if (!b || a == b || (!(a->inverse_mass > 0.0f) && !(b->inverse_mass > 0.0f))) continue;
            rigid_pair_points(&list, world, sa, sb, a, b,
                              reach_a + body_reach(b, sb, h, g) +
                                  0.02f * (sa->radius < sb->radius ? sa->radius : sb->radius));
        }
    }
    st->rigid_points = list.points;
    st->rigid_point_count = list.count;
    st->rigid_points_found = 1;
    if (st->particle_count) {
        st->particle_support_count = world->bodies.count;
        st->particle_support = arena_push_array<Vec3>(world->frame_arena, world->bodies.count);
        if (any_dynamic)
            st->particle_tethers = arena_push_array<PhysTetherHold>(world->frame_arena, world->bodies.count);
    }
}

void phys_rigid_contacts_begin_substep(PhysWorld *world) {
    PhysStepScratch *st = &world->step;
    if (st->particle_support) memset(st->particle_support, 0, sizeof(Vec3) * st->particle_support_count);
    if (st->particle_tethers)
        memset(st->particle_tethers, 0, sizeof(PhysTetherHold) * st->particle_support_count);
}

static PhysBody *rigid_point_body(PhysWorld *world, PhysHandle h) {
    if (h == PHYS_RIGID_GROUND) return &world->ground_body;
    return (PhysBody *)pool_get(&world->bodies, h);
}

// The points are solved together, several sweeps over all of them in alternating order,
// so that the correction ends near the points' joint solution and not the order they were
// taken in (which would leave a turn to the bodies every substep), and a stack passes its
// weight down within one substep.
#define PHYS_RIGID_SWEEPS 8u

static inline void rigid_point_arms(const PhysRigidPoint *p, const PhysBody *a, const PhysBody *b,
                                    PhysContact *c) {
    c->normal = p->normal;
    c->r_a = quat_rotate(a->orientation, p->local_a);
    c->r_b = quat_rotate(b->orientation, p->local_b);
    c->depth = vec3_dot(vec3_sub(vec3_add(a->position, c->r_a), vec3_add(b->position, c->r_b)), p->normal);
}

// A pair's points after the normal sweeps. Static friction holds each closed point inside
// its own cone: it undoes the tangential slip of the point's anchors since the contact was
// found. Each closed point goes to the velocity pass for its normal velocity (restitution,
// no friction), and the pair's dynamic friction acts once, at the closed points' mean with
// their summed normal multiplier, on translation only: applied point by point at their
// lever arms it would tip a sliding body over its leading edge, press that edge harder and
// brake the body beyond Coulomb's bound.
static void rigid_pair_finish(PhysWorld *world, PhysRigidPoint *points, u32 count, f32 alpha_factor) {
    f32 lambda_sum = 0.0f;
    Vec3 mean_a{0, 0, 0}, mean_b{0, 0, 0};
    u32 closed = 0;
    PhysBody *a = points[0].a, *b = points[0].b;
    if (!a || !b) return;
    if (b == &world->ground_body) b->restitution = a->restitution;
    for (u32 k = 0; k < count; k++) {
        PhysRigidPoint *p = &points[k];
        if (!(p->lambda < 0.0f)) continue;
        PhysContact c;
        rigid_point_arms(p, a, b, &c);
        if (p->static_friction > 0.0f) {
            Vec3 d = vec3_sub(vec3_add(a->position, c.r_a), vec3_add(b->position, c.r_b));
            Vec3 d_t = vec3_sub(d, vec3_scale(c.normal, vec3_dot(d, c.normal)));
            f32 len = vec3_length(d_t);
            if (len > 0.0f) {
                Vec3 t = phys_vec3_div(d_t, len);
                f32 w_t = phys_contact_inverse_mass(a, b, c.r_a, c.r_b, t);
                if (w_t > 0.0f && len / w_t <= p->static_friction * -p->lambda) {
                    phys_contact_point_correction(a, b, c.r_a, c.r_b, t, -len / w_t);
                    rigid_point_arms(p, a, b, &c);
                }
            }
        }
        phys_contact_node_push_to(world, &world->step.rigid_contacts, 0.0f, a, b, &c,
                                  p->lambda * alpha_factor, p->speed);
        lambda_sum += p->lambda;
        mean_a = vec3_add(mean_a, c.r_a);
        mean_b = vec3_add(mean_b, c.r_b);
        closed++;
    }
    if (!closed || !(points[0].dynamic_friction > 0.0f)) return;
    PhysContact mean{};
    mean.normal = points[0].normal;
    mean.r_a = vec3_scale(mean_a, 1.0f / (f32)closed);
    mean.r_b = vec3_scale(mean_b, 1.0f / (f32)closed);
    phys_contact_node_push_to(world, &world->step.rigid_contacts, points[0].dynamic_friction, a, b, &mean,
                              lambda_sum * alpha_factor, 0.0f)
        ->friction_only = 1;
}

static void rigid_points_solve(PhysWorld *world, PhysRigidPoint *points, u32 count, f32 alpha_factor) {
    bool any = false;
    for (u32 k = 0; k < count; k++) {
        PhysRigidPoint *p = &points[k];
        p->lambda = 0.0f;
        p->speed = 0.0f;
        PhysBody *a = rigid_point_body(world, p->body_a), *b = rigid_point_body(world, p->body_b);
        p->a = a;
        p->b = b;
        if (!a || !b) continue;  // removed by a substep callback
        PhysContact c;
        rigid_point_arms(p, a, b, &c);
        if (!(c.depth > 0.0f)) continue;
        p->speed = phys_contact_point_impact_speed(a, b, c.r_a, c.r_b, c.normal, c.depth);
        any = true;
    }
    if (!any) return;  // every point still open: they wait
    for (u32 sweep = 0; sweep < PHYS_RIGID_SWEEPS; sweep++) {
        for (u32 i = 0; i < count; i++) {
            PhysRigidPoint *p = &points[(sweep & 1) ? count - 1 - i : i];
            if (!p->a || !p->b) continue;
            PhysContact c;
            rigid_point_arms(p, p->a, p->b, &c);
            // A point may give back what it pushed in earlier sweeps (its multiplier stays
            // a push), so the sweeps settle on the points' joint solution instead of the
            // sum of their overshoots.
            if (!(c.depth > 0.0f) && !(p->lambda < 0.0f)) continue;
            f32 w = phys_contact_inverse_mass(p->a, p->b, c.r_a, c.r_b, c.normal);
            if (!(w > 0.0f)) continue;
            f32 dl = -c.depth / w;
            if (p->lambda + dl > 0.0f) dl = -p->lambda;
            if (dl == 0.0f) continue;
            phys_contact_point_correction(p->a, p->b, c.r_a, c.r_b, c.normal, dl);
            p->lambda += dl;
        }
    }
    // Each pair's closed points, together: static friction per point, the points' normal
    // nodes, and one friction node for the pair.
    u32 i = 0;
    while (i < count) {
        u32 end = i + 1;
        while (end < count && points[end].body_a == points[i].body_a &&
               points[end].body_b == points[i].body_b)
            end++;
        rigid_pair_finish(world, &points[i], end - i, alpha_factor);
        i = end;
    }
}

void phys_rigid_contacts_solve(PhysWorld *world, f32 alpha_factor) {
    rigid_points_solve(world, world->step.rigid_points, world->step.rigid_point_count, alpha_factor);
}

void phys_rigid_contact_now(PhysWorld *world, const PhysShape *sa, const PhysShape *sb, f32 alpha_factor) {
    PhysBody *a = (PhysBody *)pool_get(&world->bodies, sa->body);
    if (!a || sa->kind != PHYS_SHAPE_POLYHEDRON) return;
    ScratchScope scratch;
    RigidPointList list{scratch.arena(), nullptr, 0, 0};
    if (sb) {
        PhysBody *b = (PhysBody *)pool_get(&world->bodies, sb->body);
        if (!b || sb->kind != PHYS_SHAPE_POLYHEDRON) return;
        rigid_pair_points(&list, world, sa, sb, a, b, 0.0f);
    } else {
        phys_ground_body_place(world);
        rigid_ground_points(&list, world, sa, a, 0.0f);
    }
    rigid_points_solve(world, list.points, list.count, alpha_factor);
}
