// Constraint projections and the two solver orders.
//
// Gauss-Seidel projections accumulate their multiplier but never read it (no alpha*lambda
// term), so warm starting changes no motion there. The Jacobi distance projection is
// full XPBD: it reads and writes `lambda` and works on `jacobi_base` / `jacobi_delta`.
#include "physics/physics_solver.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/common_thread.h"
#include "physics/physics_collision.h"
#include "physics/physics_profile.h"
#include "physics/physics_rigid.h"

// ---- helpers -------------------------------------------------------------------

[[noreturn]] void phys_stale_handle_abort(const char *record_kind, u32 record_slot, PhysHandle handle) {
    fprintf(stderr, "[phys_world_step] %s slot %u refers to a stale body handle (slot %u, generation %u)\n",
            record_kind, record_slot, handle_index(handle), handle_generation(handle));
    // abort() need not flush open streams, so the message is pushed out first.
    fflush(stderr);
    abort();
}

// Zero, negative and NaN inverse masses all fail the comparison and count as 0, which makes the
// body immovable to the projections that use this.
static inline f32 solver_w(const PhysBody *b) { return b->inverse_mass > 0.0f ? b->inverse_mass : 0.0f; }

// The slot comes from the pointer's distance to the pool's first item, so c must point into the
// pool itself; a copy of a constraint would give a meaningless number.
static inline u32 solver_constraint_slot(const PhysWorld *world, const PhysConstraint *c) {
    return (u32)(((const u8 *)c - world->constraints.items) / sizeof(PhysConstraint));
}

static inline PhysBody *solver_body(PhysWorld *world, const PhysConstraint *c, PhysHandle h) {
    // The generation check keeps a constraint from moving whichever body has since taken over the
    // slot of the one it was made for.
    if (!phys_body_handle_live(world, h)) phys_stale_handle_abort("constraint", solver_constraint_slot(world, c), h);
    return (PhysBody *)pool_at(&world->bodies, handle_index(h));
}

static inline PhysJointParam *solver_joint_param(PhysWorld *world, const PhysConstraint *c, PhysHandle h) {
    // The same stop as for a stale body, with its own message because the handle names a joint
    // parameter record here.
    if (!phys_pool_handle_live(&world->joint_params, h)) {
        fprintf(stderr, "[phys_world_step] constraint slot %u refers to a stale joint parameter (slot %u, generation %u)\n",
                solver_constraint_slot(world, c), handle_index(h), handle_generation(h));
        fflush(stderr);
        abort();
    }
    return (PhysJointParam *)pool_at(&world->joint_params, handle_index(h));
}

static inline bool solver_both_asleep(const PhysBody *a, const PhysBody *b) {
    // Both ends must be sleeping particles. With one end awake the link is still projected, so an
    // awake particle goes on pulling its sleeping neighbour.
    return a->is_particle && b->is_particle && a->asleep && b->asleep;
}

// ---- kind 0: distance ----------------------------------------------------------

// The hot path of cloth: kept inline so the slot loop stays tight. Both the slot loop
// and the scheduled pass (which works on a copy of the constraint's fields) use it.
static inline void solver_distance_project(f32 rest, u32 push_only, f32 compliance, f32 *lambda, PhysBody *a,
                                           PhysBody *b, f32 alpha_factor) {
    f32 wa = solver_w(a), wb = solver_w(b);
    f32 w = wa + wb;
    // The tests here are written as !(x > 0) so that a NaN takes the early exit too, as do two
    // immovable bodies, for which there is nothing to share the correction between.
    if (!(w > 0.0f)) return;
    Vec3 d = vec3_sub(b->position, a->position);
    f32 len = sqrtf(d.x * d.x + d.y * d.y + d.z * d.z);
    // Two bodies at the same point give no direction to move along, and the division by len below
    // would produce NaN.
    if (!(len > 0.0f)) return;
    // A push-only link acts while it is shorter than its rest length and lets go once it is
    // longer, which suits a minimum spacing.
    if (push_only) {
        if (!(len < rest)) return;
    } else if (len == rest) {
        return;
    }
    // With both inverse masses 1, rest 1 and bodies at x = 0 and 1.5, zero compliance gives dl =
    // 0.5 / 2 = 0.25, so they end at 0.25 and 1.25, exactly at rest length. If compliance *
    // alpha_factor is 2, dl = 0.5 / 4 = 0.125 and the gap ends at 1.25, half the error left. A
    // stretched link adds a positive dl to the multiplier, the opposite sign to the projections
    // that divide -cval.
    f32 dl = (len - rest) / (w + compliance * alpha_factor);
    *lambda += dl;
    Vec3 n = Vec3{d.x / len, d.y / len, d.z / len};
    // Each body takes a share in proportion to its inverse mass, so the heavier one moves less and
    // an immovable one stays exactly where it is.
    f32 sa = wa * dl, sb = wb * dl;
    a->position = Vec3{a->position.x + sa * n.x, a->position.y + sa * n.y, a->position.z + sa * n.z};
    b->position = Vec3{b->position.x - sb * n.x, b->position.y - sb * n.y, b->position.z - sb * n.z};
}

static inline void solver_distance_bodies(PhysConstraint *c, PhysBody *a, PhysBody *b, f32 alpha_factor) {
    solver_distance_project(c->distance.rest_length, c->distance.push_only, c->compliance, &c->lambda, a, b,
                            alpha_factor);
}

// Looks both bodies up (stopping on a stale handle) and applies the sleep skip.
static inline void solver_distance(PhysWorld *world, PhysConstraint *c, f32 alpha_factor, u32 sleep) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    // The handles are resolved before the sleep test, so a stale handle stops the step even if the
    // other end is asleep.
    if (sleep && solver_both_asleep(a, b)) return;
    solver_distance_bodies(c, a, b, alpha_factor);
}

// ---- kind 1: anchor ------------------------------------------------------------

static void solver_anchor(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    const PhysAnchorPayload *p = &c->anchor;
    // The anchors are stored in each body's own frame. Rotating them gives the lever arms in world
    // space, which both the generalized inverse mass and the correction need later.
    Vec3 r_a = quat_rotate(a->orientation, p->anchor_a);
    Vec3 r_b = quat_rotate(b->orientation, p->anchor_b);
    Vec3 pa = vec3_add(a->position, r_a);
    Vec3 pb = vec3_add(b->position, r_b);
    // u points from B's anchor towards A's; C > 0 means too far apart.
    Vec3 u;
    f32 cval;
    if (p->use_axis) {
        Vec3 n = quat_rotate(a->orientation, p->axis);
        // Along an axis fixed to A the separation has a sign, and flipping n lets the rest of the
        // function treat both sides alike. With s = -3 and rest length 1, u is -n and cval is 2.
        f32 s = vec3_dot(n, pa) - vec3_dot(n, pb);
        u = s >= 0.0f ? n : vec3_neg(n);
        cval = fabsf(s) - p->rest_length;
    } else {
        Vec3 d = vec3_sub(pa, pb);
        f32 len = vec3_length(d);
        // Coincident anchors have no direction, yet a positive rest length must still push them
        // apart, so the x axis stands in: at len = 0 and rest 1, cval is -1.
        u = len > 0.0f ? Vec3{d.x / len, d.y / len, d.z / len} : Vec3{1, 0, 0};
        cval = len - p->rest_length;
    }
    // A pull-only anchor behaves like a rope, free to go slack and acting once the distance
    // exceeds the rest length.
    if (p->pull_only) {
        if (!(cval > 0.0f)) return;
    } else if (cval == 0.0f) {
        return;
    }
    // The effective inverse mass at the anchors along u depends on the lever arms as well as the
    // two masses, so it has to be computed for this direction and these arms.
    f32 w = phys_generalized_inverse_mass(a, b, r_a, r_b, u);
    if (!(w > 0.0f)) return;
    // Being too far apart makes dl negative here. The correction takes u and dl together, so
    // changing the sign of one without the other would drive the anchors apart.
    f32 dl = -cval / (w + c->compliance * alpha_factor);
    c->lambda += dl;
    phys_point_correction(a, b, r_a, r_b, u, dl);
}

// ---- kind 2: box limit ---------------------------------------------------------

static void solver_box_limit(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    f32 wa = solver_w(a), wb = solver_w(b);
    if (!(wa + wb > 0.0f)) return;
    const PhysBoxLimitPayload *p = &c->box_limit;
    // The box is fixed to A and turns with it; what it confines is B's position relative to A's.
    Vec3 axes[3] = {quat_rotate(a->orientation, p->axis_1), quat_rotate(a->orientation, p->axis_2),
                    quat_rotate(a->orientation, p->axis_3)};
    f32 lo[3] = {p->min_1, p->min_2, p->min_3};
    f32 hi[3] = {p->max_1, p->max_2, p->max_3};
    Vec3 rel = vec3_sub(b->position, a->position);
    Vec3 v = Vec3{0, 0, 0};
    for (u32 i = 0; i < 3; i++) {
        f32 x = vec3_dot(axes[i], rel);
        // The excess on an axis is what clamping removes. With limits -1 to 2, x = 3 clamps to 2
        // and leaves e = 1, x = -1.5 leaves -0.5, and a value inside the limits leaves 0.
        f32 clamped = x < lo[i] ? lo[i] : (x > hi[i] ? hi[i] : x);
        f32 e = x - clamped;
        // A tiny excess counts as inside, so rounding noise on a face of the box does not start a
        // correction.
        if (fabsf(e) < 1.1920929e-7f) e = 0.0f;
        v = vec3_madd(v, axes[i], e);
    }
    // The excesses of the three axes are joined into one vector and removed by a single projection
    // along it, so leaving through an edge or corner is corrected in a straight line rather than
    // axis by axis.
    f32 len = vec3_length(v);
    if (!(len > 0.0f)) return;
    f32 dl = -len / (wa + wb + c->compliance * alpha_factor);
    c->lambda += dl;
    Vec3 n = Vec3{v.x / len, v.y / len, v.z / len};
    // dl is negative, so A moves along n after B while B moves back along -n. With both inverse
    // masses 1, no compliance and an excess of 1, dl is -0.5 and each body moves 0.5. Only
    // positions change; A keeps its orientation, and so the box keeps its axes.
    a->position = vec3_sub(a->position, vec3_scale(n, wa * dl));
    b->position = vec3_add(b->position, vec3_scale(n, wb * dl));
}

// ---- kind 3: tetrahedron volume ------------------------------------------------

static void solver_tet_volume(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *p[4] = {solver_body(world, c, c->body_a), solver_body(world, c, c->body_b),
                      solver_body(world, c, c->tet_volume.body_c), solver_body(world, c, c->tet_volume.body_d)};
    Vec3 e2 = vec3_sub(p[1]->position, p[0]->position);
    Vec3 e3 = vec3_sub(p[2]->position, p[0]->position);
    Vec3 e4 = vec3_sub(p[3]->position, p[0]->position);
    // This volume has a sign: swapping two of the four bodies flips it. The rest volume must
    // therefore come from the same body order, or the constraint would drive the tetrahedron
    // towards its mirror image.
    f32 cval = vec3_dot(vec3_cross(e2, e3), e4) / 6.0f - c->tet_volume.rest_volume;
    if (cval == 0.0f) return;
    Vec3 g[4];
    g[1] = vec3_cross(e3, e4);
    g[2] = vec3_cross(e4, e2);
    g[3] = vec3_cross(e2, e3);
    // The four gradients sum to zero because moving all corners together leaves the volume alone.
    // If all four bodies are movable, the correction therefore keeps their centre of mass in
    // place.
    g[0] = vec3_neg(vec3_add(vec3_add(g[1], g[2]), g[3]));
    f32 s = 0.0f;
    for (u32 i = 0; i < 4; i++) s += solver_w(p[i]) * vec3_length_sq(g[i]);
    // Zero when no corner with a nonzero gradient can move, as with four immovable bodies or a
    // tetrahedron collapsed onto a line.
    if (!(s > 0.0f)) return;
    f32 dl = -cval / (s + c->compliance * alpha_factor);
    c->lambda += dl;
    for (u32 i = 0; i < 4; i++) p[i]->position = vec3_madd(p[i]->position, g[i], solver_w(p[i]) * dl);
}

// ---- kind 4: closed-mesh volume ------------------------------------------------

static void solver_mesh_volume(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    const PhysMeshVolumePayload *m = &c->mesh_volume;
    u32 n = m->particle_count;
    if (n == 0 || !m->particles) return;
    ScratchScope scratch;
    PhysBody **bodies = arena_push_array<PhysBody *>(scratch.arena(), n);
    // Zeroed because each triangle adds to the gradients of its corners, and a particle is usually
    // shared by several triangles.
    Vec3 *grad = arena_push_array_zero<Vec3>(scratch.arena(), n);
    // All handles are resolved before anything moves, so a stale one stops the step with the mesh
    // untouched.
    for (u32 i = 0; i < n; i++) bodies[i] = solver_body(world, c, m->particles[i]);
    f32 six_volume = 0.0f;
    // The bound t + 2 drops a trailing incomplete triangle instead of reading indices beyond the
    // list.
    for (u32 t = 0; t + 2 < m->triangle_index_count; t += 3) {
        u32 ia = m->triangles[t], ib = m->triangles[t + 1], ic = m->triangles[t + 2];
        if (ia >= n || ib >= n || ic >= n) continue;  // malformed triangle: never index past the list
        Vec3 pa = bodies[ia]->position, pb = bodies[ib]->position, pc = bodies[ic]->position;
        // A triangle adds six times the signed volume of the tetrahedron it forms with the world
        // origin, and a corner's gradient is the cross product of the other two corners. Over a
        // closed, consistently wound mesh the parts outside cancel, so the sum does not depend on
        // where the origin lies.
        grad[ia] = vec3_add(grad[ia], vec3_cross(pb, pc));
        grad[ib] = vec3_add(grad[ib], vec3_cross(pc, pa));
        grad[ic] = vec3_add(grad[ic], vec3_cross(pa, pb));
        six_volume += vec3_dot(vec3_cross(pa, pb), pc);
    }
    // Compared at six times the volume, to match the gradients above, which leave out the factor
    // 1/6. Pressure scales the target: 1 holds the rest volume and 1.2 inflates the mesh towards
    // 1.2 times it.
    f32 cval = six_volume - 6.0f * m->pressure * m->rest_volume;
    if (cval == 0.0f) return;
    f32 s = 0.0f;
    for (u32 i = 0; i < n; i++) s += solver_w(bodies[i]) * vec3_length_sq(grad[i]);
    if (!(s > 0.0f)) return;
    f32 dl = -cval / (c->compliance * alpha_factor + s);
    c->lambda += dl;
    // The gradients were all taken before this loop, so every particle moves according to the same
    // shape and the order of the loop does not matter.
    for (u32 i = 0; i < n; i++) bodies[i]->position = vec3_madd(bodies[i]->position, grad[i], solver_w(bodies[i]) * dl);
}

// ---- kinds 5-8: orientation, hinge, angle and twist limits ---------------------

static void solver_orientation(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    // The rotation that takes B's orientation to A's, in world space; it is the identity when the
    // two agree.
    Quat dq = quat_mul(a->orientation, quat_conjugate(b->orientation));
    // For a small error, twice the vector part is close to the rotation axis times the angle in
    // radians: 0.1 rad gives 2 * sin(0.05), about 0.09996.
    Vec3 e = Vec3{2.0f * dq.x, 2.0f * dq.y, 2.0f * dq.z};
    phys_angular_correction(&c->lambda, a, b, c->compliance, alpha_factor, e);
}

static void solver_hinge(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    const PhysHingePayload *h = &c->hinge;
    // Joint parameters are looked up before anything moves: a stale one stops the step.
    PhysJointParam *drive = h->drive ? solver_joint_param(world, c, h->drive) : nullptr;
    // The drive and the limit are optional, and a zero handle means the hinge has none. Each keeps
    // its own compliance, angles and multiplier in its joint parameter record.
    PhysJointParam *limit = h->limit ? solver_joint_param(world, c, h->limit) : nullptr;
    Vec3 axis_a = quat_rotate(a->orientation, h->axis_a);
    Vec3 axis_b = quat_rotate(b->orientation, h->axis_b);
    // The correction turns A by -e and B by +e (as the orientation error's convention
    // needs), so the rotation that takes B's axis onto A's is b x a, not a x b.
    phys_angular_correction(&c->lambda, a, b, c->compliance, alpha_factor, vec3_cross(axis_b, axis_a));
    if (drive) {
        // A quaternion holds half the rotation angle. The target is A's reference direction turned
        // by angle_a about the hinge axis: a drive angle of pi/2 gives half = pi/4 and sine and
        // cosine parts near 0.7071.
        f32 half = 0.5f * drive->angle_a;
        f32 sh = sinf(half);
        Quat r = Quat{sh * axis_a.x, sh * axis_a.y, sh * axis_a.z, cosf(half)};
        Vec3 target = quat_rotate(r, quat_rotate(a->orientation, h->ref_a));
        // The references are rotated here rather than beside the axes at the top, because the
        // alignment just above may have turned both bodies.
        Vec3 ref_b = quat_rotate(b->orientation, h->ref_b);
        phys_angular_correction(&drive->lambda, a, b, drive->compliance, alpha_factor, vec3_cross(ref_b, target));
    }
    if (limit) {
        // The limit comes after the drive, so it acts on the orientations the drive leaves and has
        // the last word when the two disagree. In this role angle_a is the lower bound and angle_b
        // the upper one.
        phys_angle_limit(&limit->lambda, a, b, limit->compliance, alpha_factor, axis_a,
                         quat_rotate(a->orientation, h->ref_a), quat_rotate(b->orientation, h->ref_b),
                         limit->angle_a, limit->angle_b);
    }
}

static void solver_angle_limit(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    const PhysAngleLimitPayload *p = &c->angle_limit;
    // Each axis is stored in its own body's frame, so both go to world space before they can be
    // compared.
    Vec3 va = quat_rotate(a->orientation, p->axis_a);
    Vec3 vb = quat_rotate(b->orientation, p->axis_b);
    // About the unit normal of the two axes, the measured angle is their unsigned angle.
    Vec3 n = vec3_normalize(vec3_cross(va, vb));
    phys_angle_limit(&c->lambda, a, b, c->compliance, alpha_factor, n, va, vb, p->min_angle, p->max_angle);
}

static void solver_twist_limit(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    const PhysTwistLimitPayload *p = &c->twist_limit;
    Vec3 axis_a = quat_rotate(a->orientation, p->axis_a);
    Vec3 ref_a = quat_rotate(a->orientation, p->ref_a);
    Vec3 axis_b = quat_rotate(b->orientation, p->axis_b);
    Vec3 ref_b = quat_rotate(b->orientation, p->ref_b);
    f32 denom = vec3_length(axis_a) + vec3_length(axis_b);
    // Two zero-length axes would make the division below 0 / 0.
    if (!(denom > 0.0f)) return;
    Vec3 sum = vec3_add(axis_a, axis_b);
    Vec3 n = Vec3{sum.x / denom, sum.y / denom, sum.z / denom};
    // The part of each reference along the shared axis is taken out before the angle is measured,
    // since twist shows in the parts across it.
    Vec3 pa = vec3_sub(ref_a, vec3_scale(n, vec3_dot(ref_a, n)));
    Vec3 pb = vec3_sub(ref_b, vec3_scale(n, vec3_dot(ref_b, n)));
    phys_angle_limit(&c->lambda, a, b, c->compliance, alpha_factor, n, pa, pb, p->min_angle, p->max_angle);
}

// ---- dispatch ------------------------------------------------------------------

// `sleep` is the world's particle_sleep flag: the sleep skip applies to kind 0 only.
static inline void solver_project(PhysConstraint *c, PhysWorld *world, f32 alpha_factor, u32 sleep) {
    switch (c->kind) {
    // Distance is the one kind that receives the sleep flag, because its two bodies are the whole
    // of what it touches and both can be tested cheaply.
    case PHYS_CONSTRAINT_DISTANCE: solver_distance(world, c, alpha_factor, sleep); break;
    case PHYS_CONSTRAINT_ANCHOR: solver_anchor(world, c, alpha_factor); break;
    case PHYS_CONSTRAINT_BOX_LIMIT: solver_box_limit(world, c, alpha_factor); break;
    case PHYS_CONSTRAINT_TET_VOLUME: solver_tet_volume(world, c, alpha_factor); break;
    case PHYS_CONSTRAINT_MESH_VOLUME: solver_mesh_volume(world, c, alpha_factor); break;
    case PHYS_CONSTRAINT_ORIENTATION: solver_orientation(world, c, alpha_factor); break;
    case PHYS_CONSTRAINT_HINGE: solver_hinge(world, c, alpha_factor); break;
    case PHYS_CONSTRAINT_ANGLE_LIMIT: solver_angle_limit(world, c, alpha_factor); break;
    case PHYS_CONSTRAINT_TWIST_LIMIT: solver_twist_limit(world, c, alpha_factor); break;
    default: break;  // unknown kinds are ignored
    }
}

void phys_constraint_project(PhysConstraint *c, PhysWorld *world, f32 alpha_factor) {
    // Passing 0 for sleep means a direct call projects a distance constraint even between two
    // sleeping particles.
    solver_project(c, world, alpha_factor, 0);
}

// ---- slot-order pass -----------------------------------------------------------

// Every live constraint in slot order, skipping flagged slots when `flags` is given.
static void solver_pass_slots(PhysWorld *world, f32 alpha_factor, const u32 *flags, u32 flag_count) {
    Pool *pool = &world->constraints;
    PhysConstraint *items = (PhysConstraint *)pool->items;
    const i32 *gens = pool->generations;
    u32 count = pool->count;
    u32 sleep = world->particle_sleep;
    // Distance constraints dominate: look bodies up directly here with a cheap
    // generation check; everything else goes through the dispatch.
    PhysBody *bodies = (PhysBody *)world->bodies.items;
    const i32 *body_gens = world->bodies.generations;
    u32 body_count = world->bodies.count;
    for (u32 i = 0; i < count; i++) {
        // A generation of zero or less marks a slot that holds no live constraint.
        if (gens[i] <= 0) continue;
        // The flag array was sized when the colouring was built. A constraint added later can have
        // a slot beyond it; that slot counts as unflagged and is solved here.
        if (flags && i < flag_count && flags[i]) continue;
        PhysConstraint *c = &items[i];
        if (c->kind == PHYS_CONSTRAINT_DISTANCE) {
            u32 ia = handle_index(c->body_a), ib = handle_index(c->body_b);
            // The same test as solver_body, written out. The index is compared with the count
            // first, so a bad handle cannot read past the generation array.
            if (ia >= body_count || body_gens[ia] != (i32)handle_generation(c->body_a) || body_gens[ia] <= 0)
                phys_stale_handle_abort("constraint", i, c->body_a);
            if (ib >= body_count || body_gens[ib] != (i32)handle_generation(c->body_b) || body_gens[ib] <= 0)
                phys_stale_handle_abort("constraint", i, c->body_b);
            PhysBody *a = &bodies[ia];
            PhysBody *b = &bodies[ib];
            if (sleep && solver_both_asleep(a, b)) continue;
            solver_distance_bodies(c, a, b, alpha_factor);
        } else {
            solver_project(c, world, alpha_factor, sleep);
        }
    }
}

// ---- Jacobi --------------------------------------------------------------------

static inline void solver_jacobi_distance(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    if (world->particle_sleep && solver_both_asleep(a, b)) return;
    f32 wa = solver_w(a), wb = solver_w(b);
    if (!(wa + wb > 0.0f)) return;
    u32 ia = handle_index(c->body_a), ib = handle_index(c->body_b);
    // Distances are measured between the positions frozen at the start of the iteration, not the
    // live ones, so no constraint sees what another did and the order of the list affects rounding
    // at most.
    Vec3 d = vec3_sub(world->jacobi_base[ib], world->jacobi_base[ia]);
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
    // The term at * lambda is what lets repeated iterations settle instead of growing stiffer.
    // With both inverse masses 1, at = 2 and an error of 0.4, the first dl is 0.4 / 4 = 0.1 and
    // each body moves 0.1. The next iteration finds an error of 0.2 and a multiplier of 0.1, so dl
    // = (0.2 - 0.2) / 4 = 0 and the link has balanced.
    f32 dl = (cval - at * c->lambda) / (wa + wb + at);
    c->lambda += dl;
    Vec3 n = Vec3{d.x / len, d.y / len, d.z / len};
    // The deltas are not yet scaled by inverse mass. Several constraints add to the same body, and
    // solver_jacobi multiplies the sum by the body's inverse mass once, when it applies it.
    world->jacobi_delta[ia] = vec3_madd(world->jacobi_delta[ia], n, dl);
    world->jacobi_delta[ib] = vec3_madd(world->jacobi_delta[ib], n, -dl);
}

static void solver_jacobi_colouring_set(PhysWorld *world, f32 alpha_factor) {
    if (!world->coloring_valid) return;
    Pool *pool = &world->constraints;
    const PhysHandle *list = world->colored_constraints;
    u32 count = world->colored_count;
    if (world->jacobi_color && world->constraint_colors && world->color_count > 0) {
        // Colours are taken in turn, each with a full scan of the list. Because every projection
        // reads the frozen positions, colouring changes the order in which deltas are added, not
        // what each constraint computes.
        for (u32 colour = 0; colour < world->color_count; colour++) {
            for (u32 i = 0; i < count; i++) {
                if (world->constraint_colors[i] != colour) continue;
                // The list keeps handles from when the colouring was built, so a constraint
                // removed since is skipped here instead of stopping the step.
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
    if (n <= world->jacobi_body_count && world->jacobi_base) return;
    // The larger buffers come from the frame arena, so the pointers in the world are good for as
    // long as that arena is not reset.
    Vec3 *base = arena_push_array_zero<Vec3>(world->frame_arena, n);
    Vec3 *delta = arena_push_array_zero<Vec3>(world->frame_arena, n);
    if (world->jacobi_base) {
        // Old buffers get this far only when n exceeds their count, so the copy fits, and the
        // entries beyond it stay zero.
        memcpy(base, world->jacobi_base, sizeof(Vec3) * world->jacobi_body_count);
        memcpy(delta, world->jacobi_delta, sizeof(Vec3) * world->jacobi_body_count);
    }
    world->jacobi_base = base;
    world->jacobi_delta = delta;
    world->jacobi_body_count = n;
}

static void solver_jacobi(PhysWorld *world, f32 alpha_factor) {
    Pool *pool = &world->constraints;
    if (world->coloring_valid) {
        // The multipliers add up over the iterations of this call and must start from zero: the
        // Jacobi formula subtracts them, so a leftover value would weaken or reverse the first
        // correction.
        for (u32 i = 0; i < world->colored_count; i++) {
            PhysHandle h = world->colored_constraints[i];
            if (phys_pool_handle_live(pool, h)) ((PhysConstraint *)pool_at(pool, handle_index(h)))->lambda = 0.0f;
        }
    }
    if (world->bodies.count > 0) {
        solver_jacobi_fit_buffers(world);
        PhysBody *bodies = (PhysBody *)world->bodies.items;
        const i32 *gens = world->bodies.generations;
        u32 body_count = world->bodies.count;
        for (u32 iter = 0; iter < world->jacobi_iterations; iter++) {
            for (u32 i = 0; i < body_count; i++) {
                if (gens[i] <= 0) continue;
                // The snapshot and the cleared delta must come before both the constraints and the
                // contacts of the iteration, since this is what the constraints measure from and
                // add to.
                world->jacobi_base[i] = bodies[i].position;
                world->jacobi_delta[i] = Vec3{0, 0, 0};
            }
            solver_jacobi_colouring_set(world, alpha_factor);
            if (world->jacobi_contact) phys_world_jacobi_contacts(world, alpha_factor);
            for (u32 i = 0; i < body_count; i++) {
                if (gens[i] <= 0) continue;
                PhysBody *b = &bodies[i];
                f32 w = b->inverse_mass;
                // An immovable body is left unwritten, so its position keeps its exact value.
                if (!(w > 0.0f)) continue;
                Vec3 d = world->jacobi_delta[i];
                Vec3 base = world->jacobi_base[i];
                // The result is built from the snapshot rather than the live position, so a direct
                // change to a body's position during the iteration would be lost here. Code that
                // runs between the snapshot and this loop has to go through the deltas.
                b->position = Vec3{base.x + w * d.x, base.y + w * d.y, base.z + w * d.z};
            }
        }
    }
    // Everything outside the colouring set, Gauss-Seidel style, then pairs, ground last.
    if (world->coloring_valid)
        solver_pass_slots(world, alpha_factor, world->colored_flags, world->colored_flags_count);
    else
        solver_pass_slots(world, alpha_factor, nullptr, 0);
    phys_world_collide_pairs(world, alpha_factor);
    if (world->ground_enabled) phys_world_collide_ground(world, alpha_factor);
}

// ---- Gauss-Seidel --------------------------------------------------------------

static void solver_gauss_seidel(PhysWorld *world, f32 alpha_factor) {
    f64 t0 = phys_phase_begin(&world->phase_times);
    // This path solves the coloured list in its own order before everything else. A Gauss-Seidel
    // projection sees the moves of those before it, so the result can differ from that of the
    // plain slot order.
    if (world->gs_cloth_fast && world->coloring_valid) {
        Pool *pool = &world->constraints;
        u32 sleep = world->particle_sleep;
        for (u32 i = 0; i < world->colored_count; i++) {
            PhysHandle h = world->colored_constraints[i];
            if (!phys_pool_handle_live(pool, h)) continue;
            solver_project((PhysConstraint *)pool_at(pool, handle_index(h)), world, alpha_factor, sleep);
        }
        solver_pass_slots(world, alpha_factor, world->colored_flags, world->colored_flags_count);
    } else {
        solver_pass_slots(world, alpha_factor, nullptr, 0);
    }
    phys_phase_end(&world->phase_times, PHYS_PHASE_CONSTRAINTS, t0);
    f64 t1 = phys_phase_begin(&world->phase_times);
    // The ground comes before the pairs here, the reverse of the Jacobi order, so a pair contact
    // has the last word on a position.
    if (world->ground_enabled) phys_world_collide_ground(world, alpha_factor);
    phys_world_collide_pairs(world, alpha_factor);
    phys_phase_end(&world->phase_times, PHYS_PHASE_COLLISIONS, t1);
}

// ---- dependency schedule -------------------------------------------------------

PhysSolveSchedule *phys_solve_schedule_build(PhysWorld *world, Arena *arena) {
    // A schedule reproduces the plain slot-order pass. The Jacobi solver and the fast cloth path
    // use other orders, so they get none.
    if (world->solver != 0 || (world->gs_cloth_fast && world->coloring_valid)) return nullptr;
    // A substep callback could add, remove or edit constraints during the step, and a schedule
    // built beforehand would not notice.
    if (world->pre_substep || world->post_substep) return nullptr;
    Pool *pool = &world->constraints;
    u32 count = pool->count;
    if (count == 0) return nullptr;
    const PhysConstraint *items = (const PhysConstraint *)pool->items;
    u32 body_count = world->bodies.count;
    const i32 *body_gens = world->bodies.generations;

    ScratchScope scratch(arena);
    // For each body, the level of the latest distance constraint that touches it; 0 means none so
    // far.
    u32 *last = arena_push_array_zero<u32>(scratch.arena(), body_count ? body_count : 1);
    u32 *level = arena_push_array<u32>(scratch.arena(), count);
    u32 max_level = 0, barrier = 0, scheduled = 0;
    for (u32 i = 0; i < count; i++) {
        level[i] = 0;
        // Level 0 means not scheduled, which covers free slots and unknown kinds. Real levels
        // start at 1.
        if (pool->generations[i] <= 0 || items[i].kind > PHYS_CONSTRAINT_TWIST_LIMIT) continue;
        const PhysConstraint *c = &items[i];
        u32 lv;
        if (c->kind == PHYS_CONSTRAINT_DISTANCE) {
            u32 ia = handle_index(c->body_a), ib = handle_index(c->body_b);
            bool live_a = ia < body_count && body_gens[ia] == (i32)handle_generation(c->body_a) && body_gens[ia] > 0;
            bool live_b = ib < body_count && body_gens[ib] == (i32)handle_generation(c->body_b) && body_gens[ib] > 0;
            // Giving up here leaves the stale handle to the plain pass, which runs when there is
            // no schedule and stops with a message naming the slot.
            if (!live_a || !live_b) return nullptr;
            // A constraint goes one level above the latest one on either of its bodies, so two
            // constraints that share a body keep their slot order. For the links 0-1, 1-2, 2-3 and
            // 4-5 the levels are 1, 2, 3 and 1, and the solve order becomes 0-1, 4-5, 1-2, 2-3.
            // The result is unchanged because 4-5 shares no body with the links it passes.
            lv = last[ia] > last[ib] ? last[ia] : last[ib];
            if (lv < barrier) lv = barrier;
            lv++;
            last[ia] = last[ib] = lv;
        } else {
            // Other kinds may touch more bodies than the two in their record, so each gets a level
            // of its own above all before it, and the barrier keeps later constraints above it.
            // None is moved across it in either direction.
            lv = ++max_level;
            barrier = lv;
        }
        if (lv > max_level) max_level = lv;
        level[i] = lv;
        scheduled++;
    }

    // Counting sort by level keeps slot order inside each level.
    u32 *start = arena_push_array_zero<u32>(scratch.arena(), (u64)max_level + 2);
    for (u32 i = 0; i < count; i++)
        if (level[i]) start[level[i] + 1]++;
    // Counts sit one place up, so after the running sum start[l] is the first output index of
    // level l. Slots with levels 1, 2, 1 give start[1] = 0 and start[2] = 2: slots 0 and 2 take
    // places 0 and 1, and slot 1 takes place 2. The highest index used is max_level + 1, hence the
    // array size.
    for (u32 l = 1; l <= max_level + 1; l++) start[l] += start[l - 1];
    PhysSolveSchedule *sched = arena_push_struct_zero<PhysSolveSchedule>(arena);
    // The entries go in the caller's arena because they outlive this function, while the working
    // arrays are released with the scratch scope.
    sched->entries = arena_push_array<PhysScheduleEntry>(arena, scheduled ? scheduled : 1);
    sched->count = scheduled;
    sched->two_body_only = 1;
    for (u32 i = 0; i < count; i++) {
        if (!level[i]) continue;
        PhysScheduleEntry *e = &sched->entries[start[level[i]]++];
        const PhysConstraint *c = &items[i];
        e->slot = i;
        e->kind = c->kind;
        e->body_a = handle_index(c->body_a);
        e->body_b = handle_index(c->body_b);
        // Rest length, compliance and the push-only flag are copies, so an edit to the constraint
        // after the build does not reach the scheduled pass. They are used for distance entries
        // alone; other kinds are solved from their own record through the slot.
        e->rest_length = c->distance.rest_length;
        e->compliance = c->compliance;
        e->push_only = c->distance.push_only;
        // The multiplier is copied too. It keeps adding up in the entry from pass to pass and is
        // written back to the constraint at the end of each one.
        e->lambda = c->lambda;
        // These two kinds move more than body_a and body_b. The compact pass refreshes just those
        // two, so a single such constraint rules it out for the whole schedule.
        if (c->kind == PHYS_CONSTRAINT_TET_VOLUME || c->kind == PHYS_CONSTRAINT_MESH_VOLUME) sched->two_body_only = 0;
    }
    // Groups that touch no body twice give the same results in any order, so also all at once.
    u32 groups = scheduled / 4;
    sched->independent4 = arena_push_array<u8>(arena, groups ? groups : 1);
    for (u32 g = 0; g < groups; g++) {
        const PhysScheduleEntry *ge = &sched->entries[4 * g];
        u32 ids[8];
        bool ok = true;
        // The loop stops at the first entry of another kind, leaving later ids unset; they are not
        // read, because the comparison below runs only while ok holds.
        for (u32 j = 0; j < 4 && ok; j++) {
            ok = ge[j].kind == PHYS_CONSTRAINT_DISTANCE;
            ids[2 * j] = ge[j].body_a;
            ids[2 * j + 1] = ge[j].body_b;
        }
        // Compares all 28 pairs of the eight ids. A repeated body would need the result of one
        // lane inside another, which solving them together cannot give.
        for (u32 x = 0; x < 8 && ok; x++)
            for (u32 y = x + 1; y < 8 && ok; y++) ok = ids[x] != ids[y];
        sched->independent4[g] = ok ? 1 : 0;
    }
    return sched;
}

static inline void solver_distance_entry(PhysScheduleEntry *e, PhysBody *a, PhysBody *b, f32 alpha_factor) {
    solver_distance_project(e->rest_length, e->push_only, e->compliance, &e->lambda, a, b, alpha_factor);
}

// A body as the distance projections need it: 16 bytes instead of a 120-byte record.
struct SolverPoint {
    // Position and inverse mass are adjacent so that one four-float load fetches both.
    Vec3 position;
    f32 w;                        // solver_w of the body
};
// The vector loads and stores move 16 bytes per point, so padding or a further field would make
// them read or overwrite the wrong data.
static_assert(sizeof(SolverPoint) == 16, "solver point layout");

#if defined(__SSE2__)
// Four distance projections on eight different bodies, a lane each: every lane runs the
// single projection's operations in its order, and only lanes that would project write.
static inline void solver_distance_group4(PhysScheduleEntry *g, SolverPoint *pts, const u8 *resting, u32 sleep,
                                          f32 alpha_factor) {
    // Each load brings in one body as x, y, z and inverse mass. The transposes turn four bodies
    // into one register per component, which leaves the four inverse masses in aw and bw.
    __m128 ax = _mm_loadu_ps(&pts[g[0].body_a].position.x), ay = _mm_loadu_ps(&pts[g[1].body_a].position.x);
    __m128 az = _mm_loadu_ps(&pts[g[2].body_a].position.x), aw = _mm_loadu_ps(&pts[g[3].body_a].position.x);
    __m128 bx = _mm_loadu_ps(&pts[g[0].body_b].position.x), by = _mm_loadu_ps(&pts[g[1].body_b].position.x);
    __m128 bz = _mm_loadu_ps(&pts[g[2].body_b].position.x), bw = _mm_loadu_ps(&pts[g[3].body_b].position.x);
    _MM_TRANSPOSE4_PS(ax, ay, az, aw);
    _MM_TRANSPOSE4_PS(bx, by, bz, bw);
    const __m128 w = _mm_add_ps(aw, bw);
    const __m128 dx = _mm_sub_ps(bx, ax), dy = _mm_sub_ps(by, ay), dz = _mm_sub_ps(bz, az);
    const __m128 len = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz)));
    const __m128 rest = _mm_setr_ps(g[0].rest_length, g[1].rest_length, g[2].rest_length, g[3].rest_length);
    const __m128 push = _mm_castsi128_ps(_mm_setr_epi32(g[0].push_only ? -1 : 0, g[1].push_only ? -1 : 0,
                                                        g[2].push_only ? -1 : 0, g[3].push_only ? -1 : 0));
    // A lane is switched off when sleeping is enabled and both its bodies rest, the same rule as
    // solver_both_asleep.
    const __m128 awake = _mm_castsi128_ps(
        _mm_setr_epi32((sleep && resting[g[0].body_a] && resting[g[0].body_b]) ? 0 : -1,
                       (sleep && resting[g[1].body_a] && resting[g[1].body_b]) ? 0 : -1,
                       (sleep && resting[g[2].body_a] && resting[g[2].body_b]) ? 0 : -1,
                       (sleep && resting[g[3].body_a] && resting[g[3].body_b]) ? 0 : -1));
    const __m128 zero = _mm_setzero_ps();
    // push-only: project while shorter than rest; otherwise while not exactly at rest.
    const __m128 length_test =
        _mm_or_ps(_mm_and_ps(push, _mm_cmplt_ps(len, rest)), _mm_andnot_ps(push, _mm_cmpneq_ps(len, rest)));
    // The early exits of the single projection become one mask. A NaN length fails the
    // greater-than test and switches its lane off as well.
    const __m128 active =
        _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(w, zero), _mm_cmpgt_ps(len, zero)), _mm_and_ps(length_test, awake));
    const u32 mask = (u32)_mm_movemask_ps(active);
    if (!mask) return;
    const __m128 compliance = _mm_setr_ps(g[0].compliance, g[1].compliance, g[2].compliance, g[3].compliance);
    // A lane that is switched off may divide by zero here. Its infinity or NaN does no harm
    // because the write loop below passes over it.
    const __m128 dl = _mm_div_ps(_mm_sub_ps(len, rest), _mm_add_ps(w, _mm_mul_ps(compliance, _mm_set1_ps(alpha_factor))));
    const __m128 nx = _mm_div_ps(dx, len), ny = _mm_div_ps(dy, len), nz = _mm_div_ps(dz, len);
    const __m128 sa = _mm_mul_ps(aw, dl), sb = _mm_mul_ps(bw, dl);
    __m128 pax = _mm_add_ps(ax, _mm_mul_ps(sa, nx)), pay = _mm_add_ps(ay, _mm_mul_ps(sa, ny));
    // The inverse mass goes along unchanged in the fourth register, so storing a whole point puts
    // the same value back.
    __m128 paz = _mm_add_ps(az, _mm_mul_ps(sa, nz)), paw = aw;
    __m128 pbx = _mm_sub_ps(bx, _mm_mul_ps(sb, nx)), pby = _mm_sub_ps(by, _mm_mul_ps(sb, ny));
    __m128 pbz = _mm_sub_ps(bz, _mm_mul_ps(sb, nz)), pbw = bw;
    _MM_TRANSPOSE4_PS(pax, pay, paz, paw);
    _MM_TRANSPOSE4_PS(pbx, pby, pbz, pbw);
    alignas(16) f32 dls[4];
    _mm_store_ps(dls, dl);
    const __m128 new_a[4] = {pax, pay, paz, paw}, new_b[4] = {pbx, pby, pbz, pbw};
    for (u32 j = 0; j < 4; j++) {
        // Skipping an inactive lane leaves its two points and its multiplier bit for bit as they
        // were.
        if (!(mask & (1u << j))) continue;
        g[j].lambda += dls[j];
        _mm_storeu_ps(&pts[g[j].body_a].position.x, new_a[j]);
        _mm_storeu_ps(&pts[g[j].body_b].position.x, new_b[j]);
    }
}
#endif

// The scheduled pass on a compact copy of the bodies. Only this pass moves bodies while it
// runs, so the copy is exact: other kinds see their two bodies written back before they
// project and read again after, and every position goes back at the end.
static void solver_pass_compact(PhysWorld *world, f32 alpha_factor, PhysSolveSchedule *sched) {
    PhysConstraint *items = (PhysConstraint *)world->constraints.items;
    PhysBody *bodies = (PhysBody *)world->bodies.items;
    const i32 *gens = world->bodies.generations;
    const u32 body_count = world->bodies.count;
    const u32 sleep = world->particle_sleep;
    SolverPoint *pts = (SolverPoint *)phys_step_buffer(world, PHYS_STEP_BUFFER_SOLVER_POINTS,
                                                       (sizeof(SolverPoint) + 1) * (u64)body_count);
    u8 *resting = (u8 *)(pts + body_count);  // a sleeping particle
    for (u32 i = 0; i < body_count; i++) {
        const PhysBody *b = &bodies[i];
        pts[i] = SolverPoint{b->position, solver_w(b)};
        // Both conditions of the sleep test are folded into one byte, so the loop need not touch
        // the large body records. Sleep states must therefore not change during the pass.
        resting[i] = (u8)(b->is_particle && b->asleep);
    }
    PhysScheduleEntry *e = sched->entries;
    const u32 n = sched->count;
    for (u32 i = 0; i < n; i++) {
#if defined(__SSE2__)
        // Groups start at multiples of four, matching how independent4 was filled, and i + 4 <= n
        // keeps i / 4 inside that array. The one to three entries left at the end are solved
        // singly.
        if ((i & 3) == 0 && i + 4 <= n && sched->independent4[i / 4]) {
            solver_distance_group4(&e[i], pts, resting, sleep, alpha_factor);
            // With the loop's own increment this advances by four.
            i += 3;
            continue;
        }
#endif
        const u32 ia = e[i].body_a, ib = e[i].body_b;
        if (e[i].kind != PHYS_CONSTRAINT_DISTANCE) {
            // While the pass runs, the current positions are in the points, so the record has to
            // be refreshed before a projection that reads it, and the point afterwards. The
            // indices are tested because the builder checks handles for distance constraints
            // alone; a bad handle is reported inside the projection.
            if (ia < body_count) bodies[ia].position = pts[ia].position;
            if (ib < body_count) bodies[ib].position = pts[ib].position;
            solver_project(&items[e[i].slot], world, alpha_factor, sleep);
            if (ia < body_count) pts[ia].position = bodies[ia].position;
            if (ib < body_count) pts[ib].position = bodies[ib].position;
            continue;
        }
        if (sleep && resting[ia] && resting[ib]) continue;
        SolverPoint *a = &pts[ia], *b = &pts[ib];
#if defined(__SSE2__)
        // The same arithmetic lane by lane; the three components of the direction and the
        // multiplier share one division instruction instead of four.
        {
            const f32 wa = a->w, wb = b->w;
            const f32 w = wa + wb;
            if (!(w > 0.0f)) continue;
            const __m128 pa = _mm_loadu_ps(&a->position.x), pb = _mm_loadu_ps(&b->position.x);
            const __m128 d = _mm_sub_ps(pb, pa);
            alignas(16) f32 dv[4];
            _mm_store_ps(dv, d);
            const f32 len = sqrtf(dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2]);
            if (!(len > 0.0f)) continue;
            const f32 rest = e[i].rest_length;
            if (e[i].push_only) {
                if (!(len < rest)) continue;
            } else if (len == rest) {
                continue;
            }
            // Three lanes divide the offset by the length and the fourth divides the error by the
            // compliant mass sum, so q holds the direction and then dl. For an offset of (3, 0,
            // 4), rest 4, mass sum 2 and no compliance, q is (0.6, 0, 0.8, 0.5).
            const __m128 q = _mm_div_ps(_mm_setr_ps(dv[0], dv[1], dv[2], len - rest),
                                        _mm_setr_ps(len, len, len, w + e[i].compliance * alpha_factor));
            const f32 dl = _mm_cvtss_f32(_mm_shuffle_ps(q, q, _MM_SHUFFLE(3, 3, 3, 3)));
            e[i].lambda += dl;
            const f32 sa = wa * dl, sb = wb * dl;
            _mm_storeu_ps(&a->position.x, _mm_add_ps(pa, _mm_mul_ps(_mm_set1_ps(sa), q)));
            _mm_storeu_ps(&b->position.x, _mm_sub_ps(pb, _mm_mul_ps(_mm_set1_ps(sb), q)));
            a->w = wa;  // the fourth lane carried the multiplier
            b->w = wb;
            continue;
        }
#endif
        // The same arithmetic as solver_distance_entry.
        f32 wa = a->w, wb = b->w;
        f32 w = wa + wb;
        if (!(w > 0.0f)) continue;
        Vec3 d = vec3_sub(b->position, a->position);
        f32 len = sqrtf(d.x * d.x + d.y * d.y + d.z * d.z);
        if (!(len > 0.0f)) continue;
        f32 rest = e[i].rest_length;
        if (e[i].push_only) {
            if (!(len < rest)) continue;
        } else if (len == rest) {
            continue;
        }
        f32 dl = (len - rest) / (w + e[i].compliance * alpha_factor);
        e[i].lambda += dl;
        Vec3 nrm = Vec3{d.x / len, d.y / len, d.z / len};
        f32 sa = wa * dl, sb = wb * dl;
        a->position = Vec3{a->position.x + sa * nrm.x, a->position.y + sa * nrm.y, a->position.z + sa * nrm.z};
        b->position = Vec3{b->position.x - sb * nrm.x, b->position.y - sb * nrm.y, b->position.z - sb * nrm.z};
    }
    for (u32 i = 0; i < body_count; i++)
        if (gens[i] > 0) bodies[i].position = pts[i].position;
    for (u32 i = 0; i < n; i++)
        if (e[i].kind == PHYS_CONSTRAINT_DISTANCE) items[e[i].slot].lambda = e[i].lambda;
}

static void solver_pass_scheduled(PhysWorld *world, f32 alpha_factor, PhysSolveSchedule *sched) {
    // With only two-body kinds present, the compact pass gives the same result with less memory
    // traffic. A volume constraint needs the bodies' real records, which the loop below works on
    // directly.
    if (sched->two_body_only) {
        solver_pass_compact(world, alpha_factor, sched);
        return;
    }
    PhysConstraint *items = (PhysConstraint *)world->constraints.items;
    PhysBody *bodies = (PhysBody *)world->bodies.items;
    u32 sleep = world->particle_sleep;
    PhysScheduleEntry *e = sched->entries;
    u32 n = sched->count;
    for (u32 i = 0; i < n; i++) {
        if (e[i].kind == PHYS_CONSTRAINT_DISTANCE) {
            PhysBody *a = &bodies[e[i].body_a];
            PhysBody *b = &bodies[e[i].body_b];
            if (sleep && solver_both_asleep(a, b)) continue;
            solver_distance_entry(&e[i], a, b, alpha_factor);
        } else {
            solver_project(&items[e[i].slot], world, alpha_factor, sleep);
        }
    }
    for (u32 i = 0; i < n; i++)
        if (e[i].kind == PHYS_CONSTRAINT_DISTANCE) items[e[i].slot].lambda = e[i].lambda;
}

void phys_world_solve_positions_scheduled(PhysWorld *world, f32 alpha_factor, PhysSolveSchedule *schedule) {
    // A null schedule is a normal outcome of the builder, not an error, and the plain solver takes
    // over.
    if (!schedule) {
        phys_world_solve_positions(world, alpha_factor);
        return;
    }
    f64 t0 = phys_phase_begin(&world->phase_times);
    solver_pass_scheduled(world, alpha_factor, schedule);
    phys_phase_end(&world->phase_times, PHYS_PHASE_CONSTRAINTS, t0);
    f64 t1 = phys_phase_begin(&world->phase_times);
    // Contacts are not part of the schedule. They run after it in the same order as in the plain
    // Gauss-Seidel solver, which keeps the two paths equivalent.
    if (world->ground_enabled) phys_world_collide_ground(world, alpha_factor);
    phys_world_collide_pairs(world, alpha_factor);
    phys_phase_end(&world->phase_times, PHYS_PHASE_COLLISIONS, t1);
}

void phys_world_solve_positions(PhysWorld *world, f32 alpha_factor) {
    // Values other than 1 select Gauss-Seidel here.
    if (world->solver == 1)
        solver_jacobi(world, alpha_factor);
    else
        solver_gauss_seidel(world, alpha_factor);
}

// ---- colouring -----------------------------------------------------------------

void phys_world_build_coloring(PhysWorld *world, PhysHandle *handles, u32 count) {
    world->coloring_valid = 1;
    // The pointer is kept and the handles are not copied, so the caller's array must stay alive
    // and unchanged for as long as this colouring is in use.
    world->colored_constraints = handles;
    world->colored_count = count;

    Pool *pool = &world->constraints;
    u32 slots = pool->count;
    if (world->colored_flags_count < slots || !world->colored_flags) {
        // The old flags need not be carried over, because the whole array is cleared and refilled
        // below.
        free(world->colored_flags);
        world->colored_flags = (u32 *)malloc(sizeof(u32) * (slots ? slots : 1));
        if (!world->colored_flags) abort();
        world->colored_flags_count = slots;
    }
    // Clears the full capacity, which can exceed the present slot count, so no flag from an
    // earlier colouring remains.
    memset(world->colored_flags, 0, sizeof(u32) * world->colored_flags_count);
    for (u32 i = 0; i < count; i++) {
        u32 index = handle_index(handles[i]);
        if (index < slots) world->colored_flags[index] = 1;
    }

    if (!world->jacobi_color) return;
    u32 body_slots = world->bodies.count;
    // One byte per body, where bit k means a constraint of colour k already touches that body.
    u8 *masks = arena_push_array_zero<u8>(world->arena, body_slots ? body_slots : 1);
    u8 *colours = arena_push_array_zero<u8>(world->arena, count ? count : 1);
    world->constraint_colors = colours;
    u32 highest = 0;
    for (u32 i = 0; i < count; i++) {
        if (!phys_pool_handle_live(pool, handles[i])) continue;
        PhysConstraint *c = (PhysConstraint *)pool_at(pool, handle_index(handles[i]));
        if (c->kind != PHYS_CONSTRAINT_DISTANCE) continue;
        u32 ia = handle_index(c->body_a), ib = handle_index(c->body_b);
        // Colours used at either end are ruled out. With masks 011 and 001 the union is 011, so
        // the constraint gets colour 2 and both bodies gain bit 2.
        u8 m = (u8)((ia < body_slots ? masks[ia] : 0) | (ib < body_slots ? masks[ib] : 0));
        // Colours 0 to 6 are given so that no two constraints of one colour share a body. When all
        // seven are taken, colour 7 collects the rest without that promise: nine links on one body
        // get 0 to 6, then 7 and 7. The Jacobi pass tolerates this because it reads frozen
        // positions and sums the deltas one after another.
        u32 colour = 7;
        for (u32 bit = 0; bit < 7; bit++) {
            if (!(m & (1u << bit))) {
                colour = bit;
                break;
            }
        }
        colours[i] = (u8)colour;
        if (ia < body_slots) masks[ia] |= (u8)(1u << colour);
        if (ib < body_slots) masks[ib] |= (u8)(1u << colour);
        if (colour > highest) highest = colour;
    }
    world->color_count = highest + 1;
}

// ---- multipliers and release ---------------------------------------------------

void phys_world_reset_lambdas(PhysWorld *world) {
    Pool *cp = &world->constraints;
    PhysConstraint *cs = (PhysConstraint *)cp->items;
    for (u32 i = 0; i < cp->count; i++)
        if (cp->generations[i] > 0) cs[i].lambda = 0.0f;
    // Hinge drives and limits keep their multipliers in the joint parameters, so clearing the
    // constraints alone would leave those behind.
    Pool *jp = &world->joint_params;
    PhysJointParam *js = (PhysJointParam *)jp->items;
    for (u32 i = 0; i < jp->count; i++)
        if (jp->generations[i] > 0) js[i].lambda = 0.0f;
}

void phys_bodies_release(PhysWorld *world, const PhysHandle *handles, u32 count) {
    for (u32 i = 0; i < count; i++) {
        // A body removed while it was held is passed over, so a caller may hand in an old list of
        // handles.
        if (!phys_body_handle_live(world, handles[i])) continue;
        PhysBody *b = (PhysBody *)pool_at(&world->bodies, handle_index(handles[i]));
        b->held = 0;
        // A released body is also woken. Left asleep, a particle would have its links to other
        // sleeping particles skipped when particle sleep is on.
        b->asleep = 0;
    }
}
