// Shape pairs: the filter and skips, the dispatch table, the combine rules, sphere-sphere
// contact, the particle and point contact resolutions, and the three pair sets of a
// substep.
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "physics/collision/physics_collision.h"
#include "physics/collision/physics_collision_inline.h"
#include "physics/core/physics_lane.h"
#include "physics/core/physics_polyhedron.h"
#include "physics/core/physics_rigid.h"
#include "physics/debug/physics_debug.h"

// ---- dispatch table --------------------------------------------------------------

struct PhysCollideEntry {
    PhysCollideTestFn test;
    u32 rigid_path;  // polyhedron contact point, resolved as a point contact
    u32 swap;        // exchange A and B before building the contact point
};

// Indexed by 2 * kind of A + kind of B. Constant, so it needs no lazy set-up.
static const PhysCollideEntry kDispatch[4] = {
    {phys_sphere_sphere_test, 0, 0},
    {phys_sat_sphere_polyhedron, 1, 1},
    {phys_sat_polyhedron_sphere, 1, 0},
    {phys_sat_polyhedron_polyhedron, 1, 0},
};

// ---- sphere-sphere -------------------------------------------------------------

// Shared by the dispatch entry and the particle fast path so both give the same bits.
static inline u32 sphere_contact(PhysContact *c, Vec3 xa, Vec3 xb, f32 ra, f32 rb) {
    Vec3 d = vec3_sub(xb, xa);
    f32 d2 = vec3_dot(d, d);
    f32 rs = ra + rb;
    if (!lane_sphere_overlap(d2, rs)) return 0;
    f32 dist = sqrtf(d2);
    Vec3 n = phys_vec3_div(d, dist);
    c->normal = n;
    c->r_a = vec3_scale(n, ra);
    c->r_b = vec3_scale(n, -rb);
    c->depth = rs - dist;
    return 1;
}

u32 phys_sphere_sphere_test(PhysContact *contact, PhysBody *body_a, PhysBody *body_b, PhysShape *shape_a,
                            PhysShape *shape_b) {
    return sphere_contact(contact, body_a->position, body_b->position, shape_a->radius, shape_b->radius);
}

// ---- resolution ----------------------------------------------------------------

// What a still surface holds of a particle in a pair contact: the surface's normal `s`,
// along which the particle cannot be pushed back into it. The surface bears only what a
// correction does along `s`; the rest, in the surface's plane, the particle shares with
// the other by inverse mass as ever, so a contact between two particles pushes them along
// the surface only equally and oppositely and cannot set the pair moving by itself.
struct PairHold {
    u32 side;  // 0: neither particle held; 1: A; 2: B
    Vec3 s;    // unit normal of what holds the held one
};

// `w_held` times the share of motion along `v` (of length squared `v2`) that the hold
// takes away, to subtract from the pair's inverse mass along `v`.
[[gnu::always_inline]] static inline f32 held_take(f32 w_held, f32 along, f32 v2) {
    return w_held * along * along / v2;
}

// A pair's move along `v` (of length squared `v2`) as each particle takes it: the held one
// only in its surface's plane. Returns the pair's inverse mass along `v`.
[[gnu::always_inline]] static inline f32 pair_hold_split(Vec3 v, f32 v2, const PairHold &hold, f32 wa, f32 wb,
                                                         Vec3 *va, Vec3 *vb) {
    *va = v;
    *vb = v;
    f32 w = wa + wb;
    if (hold.side) {
        const f32 along = vec3_dot(v, hold.s);
        const Vec3 free = vec3_madd(v, hold.s, -along);
        if (hold.side == 1) {
            *va = free;
            w -= held_take(wa, along, v2);
        } else {
            *vb = free;
            w -= held_take(wb, along, v2);
        }
    }
    return w;
}

// Friction between two particles, at the position level: what is left of their relative
// tangential motion in this substep is undone, shared by inverse mass, while it stays
// inside the static cone (a slip no longer than mu_s times the depth just corrected, that
// is |dl_t| <= mu_s |dl_n|). Outside it they slide, and the slip shrinks by mu_d times the
// depth: Coulomb's bound on the impulse, |dl_t| <= mu_d |dl_n|. Both laws act here, not in
// the velocity pass, so a pair on the edge of its cone does not switch between holding and
// sliding from one substep to the next. A held particle moves only in its surface's plane.
[[gnu::always_inline]] static inline void particle_friction(PhysBody *a, PhysBody *b, Vec3 n, f32 wa, f32 wb,
                                                            const PairHold &hold, f32 depth,
                                                            f32 static_friction, f32 dynamic_friction) {
    Vec3 dp =
        vec3_sub(vec3_sub(a->position, a->previous_position), vec3_sub(b->position, b->previous_position));
    Vec3 dp_t = vec3_madd(dp, n, -vec3_dot(dp, n));
    f32 slip2 = vec3_dot(dp_t, dp_t);
    if (!(slip2 > 0.0f)) return;
    Vec3 move_a, move_b;
    const f32 w = pair_hold_split(dp_t, slip2, hold, wa, wb, &move_a, &move_b);
    if (hold.side && !(w > 0.0f)) return;
    f32 share = 1.0f / w;
    const f32 cone = static_friction * depth;
    if (!(slip2 <= cone * cone)) {
        const f32 slide = dynamic_friction * depth;
        if (!(slide > 0.0f)) return;
        share *= slide / sqrtf(slip2);
    }
    a->position = vec3_madd(a->position, move_a, -wa * share);
    b->position = vec3_madd(b->position, move_b, wb * share);
}

// A particle that something still holds in this substep (a surface it was pushed out of,
// or a particle held so) and that the contact would push back into it does not give way
// along the surface's normal: the surface bears that part of the correction, and the
// other particle, pushed out of it, is held in turn along the contact's normal. So a pile
// of cloth layers rests on the table through every layer in one pass, instead of each
// layer sinking into the one below by its share and springing back the next substep,
// which keeps the pile trembling and lets it creep.
[[gnu::always_inline]] static inline PairHold particle_pair_support(PhysWorld *world, const PhysBody *a,
                                                                    const PhysBody *b, Vec3 n, f32 wa,
                                                                    f32 wb) {
    // A correction moves A along -n and B along +n.
    const Vec3 *support_a = phys_particle_support_of(world, a);
    if (!support_a) return PairHold{0, Vec3{0, 0, 0}};
    const Vec3 *support_b = phys_particle_support_of(world, b);
    const bool a_held = phys_particle_held_against(support_a, vec3_neg(n));
    const bool b_held = phys_particle_held_against(support_b, n);
    if (a_held && !b_held && wb > 0.0f) {
        phys_particle_support_mark(world, b, n);
        return PairHold{1, *support_a};
    }
    if (b_held && !a_held && wa > 0.0f) {
        phys_particle_support_mark(world, a, vec3_neg(n));
        return PairHold{2, *support_b};
    }
    return PairHold{0, Vec3{0, 0, 0}};
}

// The neighbour loop's contact, inline there; phys_particle_contact is the same code.
[[gnu::always_inline]] static inline void particle_contact(PhysWorld *world, PhysBody *a, PhysBody *b,
                                                           const PhysContact *contact, f32 alpha_factor,
                                                           f32 static_friction, f32 dynamic_friction) {
    const f32 wa = a->inverse_mass > 0.0f ? a->inverse_mass : 0.0f;
    const f32 wb = b->inverse_mass > 0.0f ? b->inverse_mass : 0.0f;
    const Vec3 n = contact->normal;
    const PairHold hold = particle_pair_support(world, a, b, n, wa, wb);
    // Each particle moves along the part of the normal its hold leaves free.
    Vec3 na, nb;
    const f32 w = pair_hold_split(n, 1.0f, hold, wa, wb, &na, &nb);
    // The speed to bounce from, taken before this contact moves the particles.
    f32 vn = 0.0f;
    if (world->settings.record_contacts) {
        Vec3 motion = vec3_sub(vec3_sub(a->position, a->previous_position),
                               vec3_sub(b->position, b->previous_position));
        vn = phys_contact_impact_speed(vec3_dot(vec3_sub(a->velocity, b->velocity), n), vec3_dot(motion, n),
                                       contact->depth);
    }
    // Two immovable particles: nothing moves and the recorded normal force is 0.
    f32 delta_lambda = 0.0f;
    if (w > 0.0f) {
        delta_lambda = -contact->depth / w;
        a->position = vec3_madd(a->position, na, wa * delta_lambda);
        b->position = vec3_madd(b->position, nb, -(wb * delta_lambda));
        particle_friction(a, b, n, wa, wb, hold, contact->depth, static_friction, dynamic_friction);
    }
    if (world->settings.record_contacts)
        phys_contact_node_push(world, 0.0f, a, b, contact, delta_lambda * alpha_factor, vn);
}

void phys_particle_contact(PhysWorld *world, PhysBody *a, PhysBody *b, const PhysContact *contact,
                           f32 alpha_factor, f32 static_friction, f32 dynamic_friction) {
    particle_contact(world, a, b, contact, alpha_factor, static_friction, dynamic_friction);
}

// The overlay's batches are large: keep them out of the contact function's frame.
[[gnu::noinline]] static void debug_point_contact(PhysDebugState *st, PhysBody *a, PhysBody *b,
                                                  const PhysContact *c) {
    Vec3 pa = vec3_add(a->position, c->r_a);
    Vec3 pb = vec3_add(b->position, c->r_b);
    PhysDebugPointBatch points;
    phys_debug_points_begin(&points, st);
    phys_debug_point(&points, pa, PhysDebugColour{1, 0.5f, 0}, st->size4);
    phys_debug_point(&points, pb, PhysDebugColour{0, 0.5f, 1}, st->size4);
    phys_debug_points_end(&points);
    PhysDebugLineBatch lines;
    phys_debug_lines_begin(&lines, st);
    phys_debug_line(&lines, pa, vec3_madd(pa, c->normal, 10.0f * c->depth), PhysDebugColour{1, 1, 0});
    phys_debug_lines_end(&lines);
}

// How far a contact's two points approached each other along n in this substep so far,
// and how fast they approached before the solve.
[[gnu::always_inline]] static inline f32 contact_approach(const PhysBody *a, const PhysBody *b, Vec3 r_a,
                                                          Vec3 r_b, Vec3 n) {
    return vec3_dot(vec3_sub(phys_contact_point_motion(a, r_a), phys_contact_point_motion(b, r_b)), n);
}
[[gnu::always_inline]] static inline f32 contact_speed(const PhysBody *a, const PhysBody *b, Vec3 r_a,
                                                       Vec3 r_b, Vec3 n) {
    Vec3 va = vec3_add(a->velocity, vec3_cross(a->angular_velocity, r_a));
    Vec3 vb = vec3_add(b->velocity, vec3_cross(b->angular_velocity, r_b));
    return vec3_dot(vec3_sub(va, vb), n);
}
// The contact's speed to bounce from.
[[gnu::always_inline]] static inline f32 contact_impact_speed(const PhysBody *a, const PhysBody *b, Vec3 r_a,
                                                              Vec3 r_b, Vec3 n, f32 depth) {
    return phys_contact_impact_speed(contact_speed(a, b, r_a, r_b, n), contact_approach(a, b, r_a, r_b, n),
                                     depth);
}

f32 phys_contact_point_impact_speed(const PhysBody *a, const PhysBody *b, Vec3 r_a, Vec3 r_b, Vec3 n,
                                    f32 depth) {
    return contact_impact_speed(a, b, r_a, r_b, n, depth);
}

// The position part of a point contact; returns the normal multiplier. The normal
// correction comes first; static friction then undoes what is left of the contact points'
// tangential motion in this substep, but only inside the friction cone
// (|dl_t| <= mu_s |dl_n|). Outside it the surfaces slide, and dynamic friction acts in the
// velocity pass. Both bodies immovable (w <= 0): no correction and a zero multiplier.
[[gnu::always_inline]] static inline void static_friction_solve(PhysBody *a, PhysBody *b, Vec3 r_a, Vec3 r_b,
                                                                Vec3 n, f32 dl_n, f32 static_friction) {
    Vec3 dp = vec3_sub(phys_contact_point_motion(a, r_a), phys_contact_point_motion(b, r_b));
    Vec3 dp_t = vec3_sub(dp, vec3_scale(n, vec3_dot(dp, n)));
    f32 len = vec3_length(dp_t);
    if (!(len > 0.0f)) return;
    Vec3 t = phys_vec3_div(dp_t, len);
    f32 w_t = phys_contact_inverse_mass(a, b, r_a, r_b, t);
    if (!(w_t > 0.0f)) return;
    f32 dl_t = -len / w_t;
    if (-dl_t <= static_friction * -dl_n) phys_contact_point_correction(a, b, r_a, r_b, t, dl_t);
}

[[gnu::always_inline]] static inline f32 normal_solve(PhysBody *a, PhysBody *b, const PhysContact *contact) {
    f32 w = phys_contact_inverse_mass(a, b, contact->r_a, contact->r_b, contact->normal);
    if (!(w > 0.0f)) return 0.0f;
    f32 dl_n = -contact->depth / w;
    phys_contact_point_correction(a, b, contact->r_a, contact->r_b, contact->normal, dl_n);
    return dl_n;
}

[[gnu::always_inline]] static inline f32 point_contact_solve(PhysBody *a, PhysBody *b,
                                                             const PhysContact *contact,
                                                             f32 static_friction) {
    f32 dl_n = normal_solve(a, b, contact);
    if (static_friction > 0.0f && dl_n != 0.0f)
        static_friction_solve(a, b, contact->r_a, contact->r_b, contact->normal, dl_n, static_friction);
    return dl_n;
}

void phys_point_contact_fixed(PhysWorld *world, PhysBody *a, PhysBody *b, const PhysContact *contact,
                              f32 alpha_factor, f32 static_friction, f32 dynamic_friction,
                              PhysContactNode *node) {
    const f32 normal_velocity =
        contact_impact_speed(a, b, contact->r_a, contact->r_b, contact->normal, contact->depth);
    const f32 dl_n = point_contact_solve(a, b, contact, static_friction);
    phys_contact_node_fill(world, node, dynamic_friction, a, b, contact, dl_n * alpha_factor,
                           normal_velocity);
}

void phys_point_contact(PhysWorld *world, PhysBody *a, PhysBody *b, const PhysContact *contact,
                        f32 alpha_factor, f32 static_friction, f32 dynamic_friction) {
    PhysDebugState *dbg = phys_debug_state();
    if (dbg && dbg->draw_point_contacts) debug_point_contact(dbg, a, b, contact);
    f32 normal_velocity =
        contact_impact_speed(a, b, contact->r_a, contact->r_b, contact->normal, contact->depth);
    if (phys_body_particles_gather(world, a, b, contact, static_friction, dynamic_friction, normal_velocity))
        return;
    // A dynamic body pressing a particle that a still surface or its taut tethers hold
    // meets what holds it through the particle, so a heavy body rests on the particles
    // instead of driving them, thousands of times lighter, through what holds them. A
    // correction moves A along -n and B along +n.
    PhysBody *held = nullptr;
    PhysParticleHold hold{1.0f, Vec3{0, 0, 0}, false};
    if (a->is_particle && !b->is_particle && b->inverse_mass > 0.0f) {
        hold = phys_particle_hold(world, a, vec3_neg(contact->normal), contact->depth);
        if (hold.share < 1.0f) held = a;
    } else if (b->is_particle && !a->is_particle && a->inverse_mass > 0.0f) {
        hold = phys_particle_hold(world, b, contact->normal, contact->depth);
        if (hold.share < 1.0f) held = b;
    }
    f32 dl_n;
    if (!held) {
        dl_n = point_contact_solve(a, b, contact, static_friction);
    } else {
        // The body moves by its share of the depth as against the particle's inverse mass
        // along the push, and the particle only along the motion its holds leave it, so
        // the contact lengthens no taut tether (whose pull back would throw the body).
        // Only the depth the particle did not make by coming at the body in this substep
        // is held: a held particle is a wall to the body, and a moving wall would push it
        // (with the particle's own speed, which a tether's pull can make large). The rest
        // is shared as between two free bodies.
        const f32 particle_inverse_mass = held->inverse_mass;
        const Vec3 push = held == a ? vec3_neg(contact->normal) : contact->normal;
        const f32 came = -vec3_dot(vec3_sub(held->position, held->previous_position), push);
        const f32 own = came > 0.0f ? (came < contact->depth ? came : contact->depth) : 0.0f;
        dl_n = 0.0f;
        if (own > 0.0f) {
            PhysContact part = *contact;
            part.depth = own;
            dl_n = normal_solve(a, b, &part);
        }
        held->inverse_mass = 0.0f;
        const f32 w_body = phys_contact_inverse_mass(a, b, contact->r_a, contact->r_b, contact->normal);
        const f32 w = w_body + particle_inverse_mass * hold.share;
        const f32 dl_held = w > 0.0f ? -(contact->depth - own) / w : 0.0f;
        phys_contact_point_correction(a, b, contact->r_a, contact->r_b, contact->normal, dl_held);
        held->position = vec3_madd(held->position, hold.free, -dl_held * particle_inverse_mass);
        dl_n += dl_held;
        held->inverse_mass = particle_inverse_mass * hold.share;
        if (static_friction > 0.0f && dl_n != 0.0f)
            static_friction_solve(a, b, contact->r_a, contact->r_b, contact->normal, dl_n, static_friction);
        held->inverse_mass = particle_inverse_mass;
    }
    PhysContactNode *node =
        phys_contact_node_push(world, dynamic_friction, a, b, contact, dl_n * alpha_factor, normal_velocity);
    // In the velocity pass only a still surface keeps a particle immovable: a tether's
    // particle moves, and matching the body to its speed would hand the body the tether's pulls.
    if (held && hold.surface) node->held = held == a ? 1u : 2u;
}

// ---- the listed particles, resolved -------------------------------------------

// Resolves every listed particle's shape and body, once a step where the step allows it.
const PhysParticleRef *phys_particle_refs(PhysWorld *world) {
    PhysStepScratch *step = &world->step;
    if (step->particle_refs) return step->particle_refs;
    const u32 n = step->particle_count;
    const u32 body_slots = world->bodies.count;
    PhysParticleRef *refs =
        (PhysParticleRef *)phys_step_buffer(world, PHYS_STEP_BUFFER_PARTICLE_REFS,
                                            sizeof(PhysParticleRef) * (u64)n + sizeof(u32) * (u64)body_slots);
    u32 *owner = (u32 *)(refs + n);
    memset(owner, 0xFF, sizeof(u32) * body_slots);
    const PhysBody *body_base = (const PhysBody *)world->bodies.items;
    u32 distinct = 1;
    for (u32 m = 0; m < n; m++) {
        PhysParticleRef &r = refs[m];
        r = PhysParticleRef{};
        const PhysShape *s = (const PhysShape *)pool_get(&world->shapes, step->particles[m].shape);
        if (!s) continue;
        PhysBody *b = (PhysBody *)pool_get(&world->bodies, s->body);
        if (!b) continue;
        const u32 slot = (u32)(b - body_base);
        if (owner[slot] != ~0u) distinct = 0;
        owner[slot] = m;
        if (!phys_is_particle(b, s)) continue;
        r.body = b;
        r.radius = s->radius;
        r.collision_group = s->collision_group;
        r.collision_mask = s->collision_mask;
        r.static_friction = s->static_friction;
        r.dynamic_friction = s->dynamic_friction;
        r.still = !b->rotates;
    }
    step->refs_distinct_bodies = distinct;
    if (step->refs_for_step) step->particle_refs = refs;
    return refs;
}

// ---- one pair ------------------------------------------------------------------

// A sphere that moved further than its radius in this substep, relative to a polyhedron,
// may have crossed a thin one or ended past its middle, where the test at the end of the
// move sees no contact or pushes it out of the far side. The face its path came in
// through then decides the contact. `hit` and `c` are the test's result, kept when the
// sphere moved less or came in through the face the test found.
static u32 swept_sphere_contact(PhysContact *c, u32 hit, const PhysBody *ba, const PhysBody *bb,
                                const PhysShape *sa, const PhysShape *sb) {
    const bool sphere_a = sa->kind == PHYS_SHAPE_SPHERE;
    const PhysBody *sphere = sphere_a ? ba : bb, *poly = sphere_a ? bb : ba;
    const PhysShape *ss = sphere_a ? sa : sb, *ps = sphere_a ? sb : sa;
    const Vec3 to = sphere->position;
    // Where the sphere started, seen from the polyhedron as it is now.
    const Vec3 start = quat_rotate_inverse(poly->previous_orientation,
                                           vec3_sub(sphere->previous_position, poly->previous_position));
    const Vec3 from = vec3_add(poly->position, quat_rotate(poly->orientation, start));
    const Vec3 move = vec3_sub(to, from);
    if (!(vec3_dot(move, move) > ss->radius * ss->radius)) return hit;
    Vec3 n;
    f32 depth;
    u32 face;
    if (!phys_swept_sphere_polyhedron(poly, ps, from, to, ss->radius, &n, &depth, &face)) return hit;
    const Vec3 normal = sphere_a ? vec3_neg(n) : n;  // from A towards B
    if (hit && vec3_dot(c->normal, normal) > 0.999f) return hit;
    c->normal = normal;
    c->depth = depth;
    // A sphere's side selector: A touches with its side along the normal, B with the other.
    c->face_a = sphere_a ? 1u : face;
    c->face_b = sphere_a ? face : 0u;
    return 1;
}

// `cache`, when given, serves polyhedron-sphere tests (table entry 2) of one pass.
static void pair_collide(PhysHandle ha, PhysHandle hb, PhysWorld *world, f32 alpha_factor,
                         PhysPolyAxisCache *cache = nullptr) {
    if (ha == hb) return;
    PhysShape *sa = (PhysShape *)pool_get(&world->shapes, ha);
    PhysShape *sb = (PhysShape *)pool_get(&world->shapes, hb);
    if (!sa || !sb) return;
    if (!phys_shapes_may_collide(sa, sb)) return;
    if (sa->kind > 1 || sb->kind > 1) return;
    const u32 entry_index = 2 * sa->kind + sb->kind;
    const PhysCollideEntry &entry = kDispatch[entry_index];
    PhysBody *ba = (PhysBody *)pool_get(&world->bodies, sa->body);
    PhysBody *bb = (PhysBody *)pool_get(&world->bodies, sb->body);
    if (!entry.test || !ba || !bb) return;
    if (!ba->is_particle && !bb->is_particle) {
        if (!(ba->inverse_mass > 0.0f) && !(bb->inverse_mass > 0.0f)) return;
        // Two polyhedra meet through rigid contact points: the step's, found once for all
        // its substeps, or, outside a step, found and solved here.
        if (sa->kind == PHYS_SHAPE_POLYHEDRON && sb->kind == PHYS_SHAPE_POLYHEDRON) {
            if (!world->step.rigid_points_found) phys_rigid_contact_now(world, sa, sb, alpha_factor);
            return;
        }
    }
    PhysContact c{};
    u32 hit = cache && entry_index == 2 ? phys_sat_polyhedron_sphere_cached(cache, &c, ba, bb, sa, sb)
                                        : entry.test(&c, ba, bb, sa, sb);
    if (entry_index == 1 || entry_index == 2) hit = swept_sphere_contact(&c, hit, ba, bb, sa, sb);
    if (!hit) return;
    f32 mu_s =
        phys_combine(world->settings.static_friction_combine, sa->static_friction, sb->static_friction);
    f32 mu_d =
        phys_combine(world->settings.dynamic_friction_combine, sa->dynamic_friction, sb->dynamic_friction);
    if (entry.rigid_path) {
        if (entry.swap) {
            PhysBody *tb = ba;
            ba = bb;
            bb = tb;
            PhysShape *ts = sa;
            sa = sb;
            sb = ts;
            phys_contact_swap(&c, sa, sb);
        }
        phys_polyhedron_contact(&c, ba, bb, sa, sb, world, alpha_factor, mu_s, mu_d);
    } else if (ba->is_particle && bb->is_particle) {
        phys_particle_contact(world, ba, bb, &c, alpha_factor, mu_s, mu_d);
    } else {
        phys_point_contact(world, ba, bb, &c, alpha_factor, mu_s, mu_d);
    }
}

// A particle's still-surface contact resolved by the lane kernel: the particle moves to
// `moved`, and the contact goes to the velocity pass acting at the sphere's deepest point
// and the point `depth` back along the normal n on A.
static inline void still_contact_finish(PhysWorld *world, PhysBody *ba, const PhysShape *sa,
                                        const PhysParticleRef *rb, Vec3 n, f32 depth, Vec3 moved, f32 dl_n,
                                        f32 impact_speed, f32 alpha_factor, PhysContactNode *node) {
    PhysBody *b = rb->body;
    PhysContact c{};
    c.normal = n;
    c.depth = depth;
    const Vec3 on_b = vec3_madd(b->position, n, -rb->radius);
    const Vec3 on_a = vec3_madd(on_b, n, depth);
    c.r_a = vec3_sub(on_a, ba->position);
    c.r_b = vec3_sub(on_b, b->position);
    b->position = moved;
    phys_particle_support_mark(world, b, n);
    const f32 mu_d =
        phys_combine(world->settings.dynamic_friction_combine, sa->dynamic_friction, rb->dynamic_friction);
    phys_contact_node_fill(world, node, mu_d, ba, b, &c, dl_n * alpha_factor, impact_speed);
}

// Particles per range of the still-polyhedron pass (a multiple of four), enough work to
// pay for handing a range to another thread. Finer ranges lose more than they gain here:
// the particles a worker moves are in its cache, and the serial passes that follow on the
// calling thread (a garment's prediction and velocities are one chunk) fetch them back.
// Each particle's contact is its own, so the ranges do not change the result.
#define STILL_GRAIN 2048u

// A range's contact nodes linked in its particle order (`first` the first linked, `last`
// the head), and whether a particle of it is left to the general path.
struct StillRangeNodes {
    PhysContactNode *first;
    PhysContactNode *last;
    u32 general;
};

// The still-polyhedron pass's ranges of particles: each moves only its own particles and
// fills their contact nodes, one slot per particle (`state` 1); a particle that must take
// the general path is marked (`state` 2) and left to the walk after the ranges, which
// resolves those and links the nodes in particle order, as the particles come one by one.
struct StillPass {
    PhysWorld *world;
    PhysHandle ha;
    PhysBody *ba;
    const PhysShape *sa;
    const PhysParticleRef *refs;
    f32 alpha_factor;
#if defined(__SSE2__)
    PhysPolyFaces4 faces4;
#else
    PhysPolyFaces faces;
#endif
    PhysContactNode *nodes;
    u8 *state;
    StillRangeNodes *ranges;  // per range of STILL_GRAIN particles, when not serial
    // One range on the calling thread (a body carries two of the particles): each contact
    // is resolved and linked at once, in particle order, as the general path would.
    bool serial;
    PhysPolyAxisCache *cache;
};
enum : u8 { STILL_NONE = 0, STILL_NODE = 1, STILL_GENERAL = 2 };

static inline void still_node_done(const StillPass &sp, u32 at) {
    if (!sp.serial) {
        sp.state[at] = STILL_NODE;
        return;
    }
    sp.nodes[at].next = sp.world->step.contacts;
    sp.world->step.contacts = &sp.nodes[at];
}

#if !defined(__SSE2__)
// A particle's sphere touching a still body A (static, not rotating), through the lane
// kernel for a particle on a still surface, for builds without four-lane arithmetic.
static void still_contact(const StillPass &sp, const PhysParticleRef *rb, PhysContact *c) {
    PhysWorld *world = sp.world;
    PhysBody *ba = sp.ba;
    const PhysShape *sa = sp.sa;
    const f32 alpha_factor = sp.alpha_factor;
    const PhysBody *b = rb->body;
    const Vec3 n = c->normal;
    const f32 mu_s =
        phys_combine(world->settings.static_friction_combine, sa->static_friction, rb->static_friction);
    const LaneStillContact<f32> r = lane_still_contact<f32, bool>(
        b->position.x, b->position.y, b->position.z, b->previous_position.x, b->previous_position.y,
        b->previous_position.z, b->velocity.x, b->velocity.y, b->velocity.z, b->inverse_mass, n.x, n.y, n.z,
        c->depth, vec3_dot(ba->velocity, n), mu_s, PHYS_CONTACT_MARGIN);
    const u32 at = (u32)(rb - sp.refs);
    still_contact_finish(world, ba, sa, rb, n, c->depth, Vec3{r.x, r.y, r.z}, r.dl_n, r.impact_speed,
                         alpha_factor, &sp.nodes[at]);
    still_node_done(sp, at);
}
#endif

#if defined(__SSE2__)
// Up to four plain particles (lane j used when bit j of `lanes` is set; the others repeat a
// used lane) against a still polyhedron: the face test and the contact of a particle on a
// still surface, straight from the bodies into lanes and back, with the single lane's
// operations. A contact moves only its own particle; the contacts go to the velocity pass
// in lane order.
static void still_particles4(const StillPass &sp, const PhysParticleRef *const *rb, u32 lanes) {
    PhysWorld *world = sp.world;
    PhysBody *ba = sp.ba;
    const PhysShape *sa = sp.sa;
    const PhysPolyFaces4 *faces = &sp.faces4;
    const f32 alpha_factor = sp.alpha_factor;
    static_assert(offsetof(PhysBody, previous_position) == 12 && offsetof(PhysBody, velocity) == 24,
                  "a body's position, previous position and velocity lie back to back");
    const PhysBody *b[4] = {rb[0]->body, rb[1]->body, rb[2]->body, rb[3]->body};
    // Position and previous x, then previous y, z and velocity x, y: two loads a body.
    __m128 px = _mm_loadu_ps(&b[0]->position.x), py = _mm_loadu_ps(&b[1]->position.x);
    __m128 pz = _mm_loadu_ps(&b[2]->position.x), qx = _mm_loadu_ps(&b[3]->position.x);
    _MM_TRANSPOSE4_PS(px, py, pz, qx);
    __m128 qy = _mm_loadu_ps(&b[0]->previous_position.y), qz = _mm_loadu_ps(&b[1]->previous_position.y);
    __m128 vx = _mm_loadu_ps(&b[2]->previous_position.y), vy = _mm_loadu_ps(&b[3]->previous_position.y);
    _MM_TRANSPOSE4_PS(qy, qz, vx, vy);
    const LaneF4 vz{_mm_setr_ps(b[0]->velocity.z, b[1]->velocity.z, b[2]->velocity.z, b[3]->velocity.z)};
    const LaneF4 w{
        _mm_setr_ps(b[0]->inverse_mass, b[1]->inverse_mass, b[2]->inverse_mass, b[3]->inverse_mass)};
    const LaneF4 radius{_mm_setr_ps(rb[0]->radius, rb[1]->radius, rb[2]->radius, rb[3]->radius)};
    const LanePolySphere<LaneF4, LaneM4, LaneU4> hit =
        lane_poly_faces_sphere<LaneF4, LaneM4, LaneU4>(*faces, LaneF4{px}, LaneF4{py}, LaneF4{pz}, radius);
    const u32 hits = lane_bits(hit.alive) & lanes;
    if (!hits) return;
    // A's velocity along the normal, summed as a dot product is.
    const LaneF4 vn_a = lane_f4(ba->velocity.x) * hit.nx + lane_f4(ba->velocity.y) * hit.ny +
                        lane_f4(ba->velocity.z) * hit.nz;
    const u32 rule_s = world->settings.static_friction_combine;
    const LaneF4 mu_s{_mm_setr_ps(phys_combine(rule_s, sa->static_friction, rb[0]->static_friction),
                                  phys_combine(rule_s, sa->static_friction, rb[1]->static_friction),
                                  phys_combine(rule_s, sa->static_friction, rb[2]->static_friction),
                                  phys_combine(rule_s, sa->static_friction, rb[3]->static_friction))};
    const LaneStillContact<LaneF4> r = lane_still_contact<LaneF4, LaneM4>(
        LaneF4{px}, LaneF4{py}, LaneF4{pz}, LaneF4{qx}, LaneF4{qy}, LaneF4{qz}, LaneF4{vx}, LaneF4{vy}, vz, w,
        hit.nx, hit.ny, hit.nz, hit.depth, vn_a, mu_s, lane_f4(PHYS_CONTACT_MARGIN));
    alignas(16) f32 x[4], y[4], z[4], dl_n[4], impact[4], nx[4], ny[4], nz[4], depth[4];
    _mm_store_ps(x, r.x.v);
    _mm_store_ps(y, r.y.v);
    _mm_store_ps(z, r.z.v);
    _mm_store_ps(dl_n, r.dl_n.v);
    _mm_store_ps(impact, r.impact_speed.v);
    _mm_store_ps(nx, hit.nx.v);
    _mm_store_ps(ny, hit.ny.v);
    _mm_store_ps(nz, hit.nz.v);
    _mm_store_ps(depth, hit.depth.v);
    for (u32 j = 0; j < 4; j++)
        if (hits >> j & 1) {
            const u32 at = (u32)(rb[j] - sp.refs);
            still_contact_finish(world, ba, sa, rb[j], Vec3{nx[j], ny[j], nz[j]}, depth[j],
                                 Vec3{x[j], y[j], z[j]}, dl_n[j], impact[j], alpha_factor, &sp.nodes[at]);
            still_node_done(sp, at);
        }
}
#endif

// Particle p's reference for the still-polyhedron pass; null when the pair is filtered out
// or must take the general path (`general` set).
static const PhysParticleRef *still_lookup(const StillPass &sp, u32 p, bool *general) {
    *general = false;
    const PhysParticleRef *r = &sp.refs[p];
    // A particle that moved further than its radius may have crossed the polyhedron:
    // the general path follows its path.
    if (r->body &&
        vec3_length_sq(vec3_sub(r->body->position, r->body->previous_position)) > r->radius * r->radius) {
        *general = true;
        return nullptr;
    }
    if (!r->body || !r->still) {
        // Not a plain particle sphere: the general path decides, as for any pair.
        *general = sp.world->step.particles[p].shape != sp.ha;
        return nullptr;
    }
    if (!phys_filter_accepts(sp.sa->collision_group, sp.sa->collision_mask, r->collision_group,
                             r->collision_mask))
        return nullptr;
    return r;
}

static void still_one(const StillPass &sp, u32 p) {
    bool general;
    const PhysParticleRef *r = still_lookup(sp, p, &general);
    if (general && sp.serial) {
        pair_collide(sp.ha, sp.world->step.particles[p].shape, sp.world, sp.alpha_factor, sp.cache);
        return;
    }
    if (general) {
        sp.state[p] = STILL_GENERAL;
        return;
    }
    if (!r) return;
#if defined(__SSE2__)
    const PhysParticleRef *rb[4] = {r, r, r, r};
    still_particles4(sp, rb, 1u);
#else
    PhysContact c{};
    if (phys_sat_poly_faces_sphere(&sp.faces, &c, r->body->position, r->radius)) still_contact(sp, r, &c);
#endif
}

// Particles [begin, end); `begin` is a multiple of four.
static void still_range(void *ctx, u32 begin, u32 end) {
    const StillPass &sp = *(const StillPass *)ctx;
    u32 p = begin;
#if defined(__SSE2__)
    // Four particles at a time when all four are plain particle spheres on different
    // bodies: a contact moves only its own particle, so the four tests may all run
    // before the contacts.
    for (; p + 4 <= end; p += 4) {
        const PhysParticleRef *rb[4];
        bool plain = true;
        for (u32 j = 0; j < 4 && plain; j++) {
            bool general;
            rb[j] = still_lookup(sp, p + j, &general);
            plain = rb[j] != nullptr;
        }
        plain = plain &&
                (sp.world->step.refs_distinct_bodies ||
                 (rb[0]->body != rb[1]->body && rb[0]->body != rb[2]->body && rb[0]->body != rb[3]->body &&
                  rb[1]->body != rb[2]->body && rb[1]->body != rb[3]->body && rb[2]->body != rb[3]->body));
        if (!plain) {
            for (u32 j = 0; j < 4; j++) still_one(sp, p + j);
            continue;
        }
        still_particles4(sp, rb, 0xFu);
    }
#endif
    for (; p < end; p++) still_one(sp, p);
    if (sp.serial) return;
    StillRangeNodes r{nullptr, nullptr, 0};
    for (p = begin; p < end; p++) {
        if (sp.state[p] == STILL_NODE) {
            sp.nodes[p].next = r.last;
            r.last = &sp.nodes[p];
            if (!r.first) r.first = r.last;
        }
        r.general |= sp.state[p] == STILL_GENERAL;
    }
    sp.ranges[begin / STILL_GRAIN] = r;
}

// Every particle against a polyhedron that no contact can move: a static body that does
// not rotate (corrections skip bodies with no inverse mass, rotations skip bodies that do
// not rotate). Its face axes and intervals are then fixed for the whole loop, and the
// particles' contacts with it are those of a particle on a still surface
// (still_particles4), four at a time, each moving its own particle only: ranges of
// particles run side by side when no body carries two of them. Particles that are not
// plain spheres take pair_collide, in particle order after the ranges. Returns false,
// having done nothing, when the shape does not qualify.
static bool static_polyhedron_particles(PhysHandle ha, PhysWorld *world, f32 alpha_factor,
                                        PhysPolyAxisCache *cache) {
    PhysShape *sa = (PhysShape *)pool_get(&world->shapes, ha);
    if (!sa || sa->kind != PHYS_SHAPE_POLYHEDRON) return false;
    PhysBody *ba = (PhysBody *)pool_get(&world->bodies, sa->body);
    if (!ba || ba->is_particle || ba->rotates || ba->inverse_mass > 0.0f) return false;
    // Drawn contacts take the general path, which draws them.
    PhysDebugState *dbg = phys_debug_state();
    if (dbg && (dbg->draw_point_contacts || dbg->draw_polyhedron_contacts)) return false;
    PhysPolyFaces faces;
    if (!phys_poly_faces_prepare(&faces, ba, sa)) return false;
    const u32 count = world->step.particle_count;
    StillPass sp{};
    sp.world = world;
    sp.ha = ha;
    sp.ba = ba;
    sp.sa = sa;
    sp.refs = phys_particle_refs(world);
    sp.alpha_factor = alpha_factor;
#if defined(__SSE2__)
    phys_poly_faces4_make(&sp.faces4, faces);
#else
    sp.faces = faces;
#endif
    // Slots from the step buffer the pair pass grew to what earlier passes wanted; nodes of
    // a pass that finds it full (a first one, a new peak) come from the substep's arena.
    PhysStepScratch *st = &world->step;
    const u32 slots = count ? count : 1;
    const u32 cap = st->still_nodes_wanted;
    st->still_nodes_taken += slots;
    if (st->still_nodes_taken <= cap) {
        u8 *base = (u8 *)st->buffers[PHYS_STEP_BUFFER_STILL_NODES].data;
        sp.nodes = (PhysContactNode *)base + (st->still_nodes_taken - slots);
        sp.state = base + sizeof(PhysContactNode) * (u64)cap + (st->still_nodes_taken - slots);
        memset(sp.state, 0, slots);
    } else {
        sp.nodes = arena_push_array<PhysContactNode>(world->substep_arena, slots);
        sp.state = arena_push_array_zero<u8>(world->substep_arena, slots);
    }
    sp.cache = cache;
    sp.serial = !world->step.refs_distinct_bodies;
    if (sp.serial) {
        still_range(&sp, 0, count);
        return true;
    }
    const u32 range_count = phys_parallel_chunk_count(count, STILL_GRAIN);
    sp.ranges = arena_push_array<StillRangeNodes>(world->substep_arena, range_count ? range_count : 1);
    phys_parallel_for(world->threads, count, STILL_GRAIN, still_range, &sp);
    // Each range's nodes as one piece, in range order, while no particle takes the general
    // path between them; otherwise particle by particle.
    bool general = false;
    for (u32 r = 0; r < range_count; r++) general |= sp.ranges[r].general != 0;
    if (!general) {
        for (u32 r = 0; r < range_count; r++) {
            if (!sp.ranges[r].first) continue;
            sp.ranges[r].first->next = world->step.contacts;
            world->step.contacts = sp.ranges[r].last;
        }
        return true;
    }
    for (u32 p = 0; p < count; p++) {
        if (sp.state[p] == STILL_GENERAL) {
            pair_collide(ha, world->step.particles[p].shape, world, alpha_factor, cache);
        } else if (sp.state[p] == STILL_NODE) {
            sp.nodes[p].next = world->step.contacts;
            world->step.contacts = &sp.nodes[p];
        }
    }
    return true;
}

void phys_shape_pair_collide(PhysHandle a, PhysHandle b, PhysWorld *world, f32 alpha_factor) {
    pair_collide(a, b, world, alpha_factor);
}

// ---- the three pair sets -------------------------------------------------------

struct PairPoint {  // 16 bytes
    Vec3 position;
    f32 radius;
};
static_assert(sizeof(PairPoint) == 16, "pair point layout");

// Lanes of four pairs of particle m (neighbour particle indices f4[0..3]) that may touch,
// checked on the mirrored positions and radii with the sphere test's own operations in its
// order. A lane whose radius is infinite (a shape off the fast path) always passes.
[[gnu::always_inline]] static inline u32 pair_check4(const PairPoint *points, u32 m, const u32 *f4) {
    const Vec3 xa = points[m].position;
    const f32 ra = points[m].radius;
#if defined(__SSE2__)
    __m128 qx = _mm_loadu_ps(&points[f4[0]].position.x);
    __m128 qy = _mm_loadu_ps(&points[f4[1]].position.x);
    __m128 qz = _mm_loadu_ps(&points[f4[2]].position.x);
    __m128 qr = _mm_loadu_ps(&points[f4[3]].position.x);
    _MM_TRANSPOSE4_PS(qx, qy, qz, qr);
    const __m128 dx = _mm_sub_ps(qx, _mm_set1_ps(xa.x));
    const __m128 dy = _mm_sub_ps(qy, _mm_set1_ps(xa.y));
    const __m128 dz = _mm_sub_ps(qz, _mm_set1_ps(xa.z));
    const LaneF4 d2 = lane_length_sq(LaneF4{dx}, LaneF4{dy}, LaneF4{dz});
    const LaneF4 rs = LaneF4{_mm_add_ps(_mm_set1_ps(ra), qr)};
    const LaneM4 off_path = LaneM4{_mm_cmpnle_ps(rs.v, _mm_set1_ps(FLT_MAX))};
    return lane_bits(lane_or(lane_sphere_overlap(d2, rs), off_path));
#else
    u32 mask = 0;
    for (u32 j = 0; j < 4; j++) {
        const PairPoint &q = points[f4[j]];
        Vec3 d = vec3_sub(q.position, xa);
        f32 d2 = vec3_dot(d, d);
        f32 rs = ra + q.radius;
        mask |= ((u32)lane_sphere_overlap(d2, rs) | (u32) !(rs <= FLT_MAX)) << j;
    }
    return mask;
#endif
}

// The near pairs: the pairs of the neighbour lists whose spheres were closer than their
// radii plus twice a margin when the list was made, with the positions and radii of that
// moment. While no particle has moved by the margin since, a pair left out is still
// apart, so its sphere test would fail and its visit would do nothing: the pass visits the
// near pairs only, in their order in the lists, and gets the same result.
struct NearPairs {
    PairPoint *reference;  // per particle
    u32 *offsets;          // per particle, n + 1; then the lists' total and n
    u32 *pairs;            // index into the neighbour lists
    u32 *particle;         // the neighbour's particle index
};

// The margin: an eighth of the search radius (the whole frame's travel at the speed
// limit), so that a list usually serves many substeps while holding few pairs.
static inline f32 near_margin(const PhysWorld *world) { return world->step.neighbor_search_radius * 0.125f; }

// Moves are compared against 0.9 of the margin: the rest absorbs the rounding of the
// distances, so a left-out pair is apart by more than rounding can hide.
static inline bool near_moved_too_far(const NearPairs &near, const PairPoint *points, u32 i, f32 limit_sq) {
    Vec3 d = vec3_sub(points[i].position, near.reference[i].position);
    return !(vec3_dot(d, d) < limit_sq) || points[i].radius != near.reference[i].radius;
}

// Near pairs that failed before serving a second pass are left alone for this many passes:
// making them costs about what a pass over the whole lists does, and motion of the margin
// every substep lasts a while.
#define NEAR_PAIRS_REST_PASSES 4u

static void near_pairs_fail(PhysWorld *world) {
    world->step.near_pairs_valid = 0;
    if (world->step.near_pairs_served < 2) world->step.near_pairs_rest = NEAR_PAIRS_REST_PASSES;
}

// Particles per range of the near pairs' passes over the particles: the still-polyhedron
// pass's ranges, so that a particle stays with one thread across the passes.
#define NEAR_GRAIN 2048u

struct NearCheck {
    NearPairs near;
    const PairPoint *points;
    f32 limit_sq;
    u8 *moved;  // per range: a particle of it moved by the limit
};

static void near_check_range(void *ctx, u32 begin, u32 end) {
    const NearCheck &c = *(const NearCheck *)ctx;
    u8 moved = 0;
    for (u32 i = begin; i < end && !moved; i++) moved = near_moved_too_far(c.near, c.points, i, c.limit_sq);
    c.moved[begin / NEAR_GRAIN] = moved;
}

// Making the near pairs by ranges of particles: each range first packs its kept pairs at
// the start of its own span of the lists (which holds them all), and the spans are then
// moved down, in range order, to follow one another.
struct NearMake {
    NearPairs near;
    const PairPoint *points;
    const u32 *offsets;
    const u32 *neighbor_index;
    f32 margin2;
    u32 *kept;  // per range: its kept pairs; then, for the second pass, where they start
};

static void near_make_range(void *ctx, u32 begin, u32 end) {
    const NearMake &mk = *(const NearMake *)ctx;
    const NearPairs &near = mk.near;
    const PairPoint *points = mk.points;
    const u32 start = mk.offsets[begin];
    u32 count = start;
    for (u32 m = begin; m < end; m++) {
        near.offsets[m] = count;
        const Vec3 xa = points[m].position;
        for (u32 k = mk.offsets[m], last = mk.offsets[m + 1]; k < last; k++) {
            const u32 f = mk.neighbor_index[k];
            Vec3 d = vec3_sub(points[f].position, xa);
            f32 reach = points[m].radius + points[f].radius + mk.margin2;
            // Written so that a NaN distance keeps the pair. Its slot is written either way
            // and taken back when the pair is dropped: it lies inside the range's span, at
            // or before the pair's own list slot.
            u32 keep = (u32) !(vec3_dot(d, d) >= reach * reach);
            near.pairs[count] = k;
            near.particle[count] = f;
            count += keep;
        }
    }
    mk.kept[begin / NEAR_GRAIN] = count - start;
}

// Second pass: a range's offsets, from its span's start to where its pairs now start.
static void near_shift_range(void *ctx, u32 begin, u32 end) {
    const NearMake &mk = *(const NearMake *)ctx;
    const u32 shift = mk.offsets[begin] - mk.kept[begin / NEAR_GRAIN];
    for (u32 m = begin; m < end; m++) mk.near.offsets[m] -= shift;
}

// The near pairs for this pass; false: the pass takes the whole lists.
static bool near_pairs_prepare(NearPairs *out, PhysWorld *world, const PairPoint *points, u32 n,
                               const u32 *offsets, const u32 *neighbor_index, f32 limit_sq) {
    u64 total = offsets[n];
    const u32 ranges = phys_parallel_chunk_count(n, NEAR_GRAIN);
    NearPairs near;
    near.reference = (PairPoint *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEAR_REFERENCE,
                                                   sizeof(PairPoint) * (u64)n, world->step.near_pairs_valid);
    // The offsets, the lists' total and n, then a word per range.
    near.offsets = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEAR_OFFSETS,
                                           sizeof(u32) * ((u64)n + 3 + ranges), world->step.near_pairs_valid);
    u32 *per_range = near.offsets + n + 3;
    u32 *pairs = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEAR_PAIRS, sizeof(u32) * 2 * (total + 1),
                                         world->step.near_pairs_valid);
    near.pairs = pairs;
    near.particle = pairs + total + 1;
    // Lists changed from outside since the near pairs were made are not theirs.
    if (world->step.near_pairs_valid && near.offsets[n + 1] == total && near.offsets[n + 2] == n) {
        NearCheck check{near, points, limit_sq, (u8 *)per_range};
        phys_parallel_for(world->threads, n, NEAR_GRAIN, near_check_range, &check);
        bool still = true;
        for (u32 r = 0; r < ranges && still; r++) still = !check.moved[r];
        *out = near;
        if (still) {
            world->step.near_pairs_served++;
            return true;
        }
        near_pairs_fail(world);
        if (world->step.near_pairs_rest) return false;
    }
    memcpy(near.reference, points, sizeof(PairPoint) * (u64)n);
    NearMake make{near, points, offsets, neighbor_index, 2.0f * near_margin(world), per_range};
    phys_parallel_for(world->threads, n, NEAR_GRAIN, near_make_range, &make);
    u32 count = 0;
    for (u32 r = 0; r < ranges; r++) {
        const u32 from = offsets[r * NEAR_GRAIN], kept = per_range[r];
        if (from != count) {
            memmove(near.pairs + count, near.pairs + from, sizeof(u32) * kept);
            memmove(near.particle + count, near.particle + from, sizeof(u32) * kept);
        }
        per_range[r] = count;
        count += kept;
    }
    if (count != total) phys_parallel_for(world->threads, n, NEAR_GRAIN, near_shift_range, &make);
    near.offsets[n] = count;
    near.offsets[n + 1] = (u32)total;
    near.offsets[n + 2] = n;
    world->step.near_pairs_valid = 1;
    world->step.near_pairs_served = 1;
    *out = near;
    return true;
}

// ---- the particle pair pass: phases ---------------------------------------------

// Particle x neighbours. Handles are resolved once per call instead of once per pair:
// nothing inside the pair loop adds, removes or re-filters shapes or bodies, so a pair
// decided here is decided exactly as the general path would decide it.
struct PairPass {
    PhysWorld *world;
    f32 alpha_factor;
    bool mirror;  // `points` mirror the bodies (see pair_pass_mirror)
    u32 friction_rule;
    u32 static_friction_rule;
    u32 n;
    const PhysParticleEntry *particles;
    const u32 *offsets;
    const PhysHandle *handles;
    const u32 *neighbor_index;  // the lists' particle indices; null: look slots up
    const PhysParticleRef *cache;
    PairPoint *points;
    u32 *slot_to_particle;  // only for lists set from outside
    // A listed polyhedron (a gripper's finger) meets its whole list in one pose: its face
    // axes and intervals are worked out once for the list, not once per neighbour.
    PhysPolyAxisCache *poly_axes;
};

// Every listed particle's reference, and for lists set from outside a map from shape
// slot to particle.
static void pair_pass_resolve(PairPass *p) {
    PhysWorld *world = p->world;
    const u32 n = p->n;
    p->cache = phys_particle_refs(world);
    const u64 slots = p->neighbor_index ? 0 : world->shapes.count;
    p->points = (PairPoint *)phys_step_buffer(world, PHYS_STEP_BUFFER_PAIR_POINTS,
                                              sizeof(PairPoint) * (u64)n + sizeof(u32) * slots);
    p->slot_to_particle = (u32 *)(p->points + n);
    if (!p->neighbor_index)
        for (u32 m = 0; m < n; m++) p->slot_to_particle[handle_index(p->particles[m].shape)] = m;
}

// Positions and radii side by side for the distance checks. They mirror the bodies
// exactly: only this pass's own contacts move bodies, each resolving two shapes, and
// after each the particles of those two shapes are written back. That covers every
// moved particle only while no body carries two of the listed shapes; otherwise the
// checks read the bodies. Shapes off the fast path get an infinite radius, which the
// check always passes on to the full test.
static void pair_mirror_range(void *ctx, u32 begin, u32 end) {
    const PairPass *p = (const PairPass *)ctx;
    for (u32 m = begin; m < end; m++) {
        const PhysBody *b = p->cache[m].body;
        p->points[m] = b ? PairPoint{b->position, p->cache[m].radius} : PairPoint{Vec3{0, 0, 0}, INFINITY};
    }
}

static void pair_pass_mirror(PairPass *p) {
    p->mirror = p->neighbor_index != nullptr && p->world->step.refs_distinct_bodies;
    if (p->mirror) phys_parallel_for(p->world->threads, p->n, NEAR_GRAIN, pair_mirror_range, p);
}

// After a contact between particle list entries a and b, mirror their new positions.
static inline void pair_write_back(const PairPass &p, u32 a, u32 b) {
    if (p.cache[a].body) p.points[a].position = p.cache[a].body->position;
    if (p.cache[b].body) p.points[b].position = p.cache[b].body->position;
}

// Pair k of particle m, in full; false when it certainly moved nothing. `others`, when
// given, is set when the contact also moved particles other than the pair's two (a sheet's
// surface took it: the triangle's beads move too).
static inline bool pair_visit(const PairPass &p, u32 m, u32 k, bool *others = nullptr) {
    // Lists the step built carry each neighbour's particle index: no slot lookup.
    const u32 f = p.neighbor_index ? p.neighbor_index[k] : p.slot_to_particle[handle_index(p.handles[k])];
    const PhysParticleRef &pa = p.cache[m];
    const PhysParticleRef &pb = p.cache[f];
    if (!pb.body) {
        pair_collide(p.particles[m].shape, p.handles[k], p.world, p.alpha_factor, p.poly_axes);
        if (p.mirror) pair_write_back(p, m, f);
        return true;
    }
    if (!phys_filter_accepts(pa.collision_group, pa.collision_mask, pb.collision_group, pb.collision_mask))
        return false;
    PhysBody *ba = pa.body, *bb = pb.body;
    PhysContact c;
    if (!sphere_contact(&c, ba->position, bb->position, pa.radius, pb.radius)) return false;
    c.face_a = c.face_b = 0;
    u32 moved[4];
    if (phys_pair_fast(ba, bb, pa.radius + pb.radius) && phys_sheet_pair_contact(p.world, m, f, moved)) {
        if (p.mirror) {
            pair_write_back(p, m, f);
            for (u32 j = 0; j < 4; j++)
                if (p.cache[moved[j]].body) p.points[moved[j]].position = p.cache[moved[j]].body->position;
        }
        if (others) *others = true;
        return true;
    }
    particle_contact(p.world, ba, bb, &c, p.alpha_factor,
                     phys_combine(p.static_friction_rule, pa.static_friction, pb.static_friction),
                     phys_combine(p.friction_rule, pa.dynamic_friction, pb.dynamic_friction));
    if (p.mirror) pair_write_back(p, m, f);
    return true;
}

// Pairs `from` to the end of particle m's list.
static void pair_run_list(const PairPass &p, u32 m, u32 from) {
    const u32 last = p.offsets[m + 1];
    if (!p.cache[m].body) {
        for (u32 k = from; k < last; k++) {
            pair_collide(p.particles[m].shape, p.handles[k], p.world, p.alpha_factor, p.poly_axes);
            if (p.mirror) pair_write_back(p, m, p.neighbor_index[k]);
        }
        return;
    }
    u32 k = from;
    // Groups of four: most neighbours are apart, and a branch-free distance check of
    // four at a time passes them with one well-predicted branch. The check is the
    // sphere test's own on positions nothing has changed yet, so a group it passes
    // holds no contact; from the first possible contact on, pairs run one by one,
    // since each contact moves A and B.
    if (p.mirror) {
        for (; k + 4 <= last; k += 4) {
            const u32 mask = pair_check4(p.points, m, p.neighbor_index + k);
            if (!mask) continue;
            for (u32 j = (u32)__builtin_ctz(mask); j < 4; j++) pair_visit(p, m, k + j);
        }
    }
    const PhysBody *ba = p.cache[m].body;
    const f32 ra = p.cache[m].radius;
    for (; k + 4 <= last; k += 4) {
        const PhysParticleRef *pb[4];
        bool simple = true;
        for (u32 j = 0; j < 4; j++) {
            pb[j] = &p.cache[p.neighbor_index ? p.neighbor_index[k + j]
                                              : p.slot_to_particle[handle_index(p.handles[k + j])]];
            simple &= pb[j]->body != nullptr;
        }
        if (!simple) {
            for (u32 j = 0; j < 4; j++) pair_visit(p, m, k + j);
            continue;
        }
        Vec3 xa = ba->position;
        u32 hit[4];
        for (u32 j = 0; j < 4; j++) {
            Vec3 d = vec3_sub(pb[j]->body->position, xa);
            hit[j] = (u32)lane_sphere_overlap(vec3_dot(d, d), ra + pb[j]->radius);
        }
        if (!(hit[0] | hit[1] | hit[2] | hit[3])) continue;
        u32 j0 = hit[0] ? 0 : hit[1] ? 1 : hit[2] ? 2 : 3;
        for (u32 j = j0; j < 4; j++) pair_visit(p, m, k + j);
    }
    for (; k < last; k++) pair_visit(p, m, k);
}

// Visits near pair j of particle m; false when a particle of the pair moved too far.
// Shapes off the fast path have an infinite radius: all their pairs are near.
static inline bool pair_visit_near(const PairPass &p, const NearPairs &near, f32 limit_sq, u32 m, u32 j) {
    const u32 k = near.pairs[j], f = near.particle[j];
    if (!p.cache[m].body) {
        pair_collide(p.particles[m].shape, p.handles[k], p.world, p.alpha_factor, p.poly_axes);
        pair_write_back(p, m, f);
    } else {
        // Particles beyond the pair moved: the near pairs' check does not cover them.
        bool others = false;
        if (!pair_visit(p, m, k, &others)) return true;
        if (others) return false;
    }
    return !near_moved_too_far(near, p.points, m, limit_sq) &&
           !near_moved_too_far(near, p.points, f, limit_sq);
}

// With a search radius to take a margin from, the pass may visit the near pairs only.
// When a contact moves a particle by the margin, the rest of the pass takes the whole
// lists, from the pair after that contact on, and the near pairs are made again next
// time. Returns the first particle whose whole list is still to run.
static u32 pair_pass_near(const PairPass &p) {
    PhysWorld *world = p.world;
    const u32 n = p.n;
    const f32 margin = near_margin(world);
    u32 m = 0;
    if (!(p.mirror && margin > 0.0f && margin < INFINITY)) return m;
    if (world->step.near_pairs_rest) {
        world->step.near_pairs_rest--;
        world->step.near_pairs_valid = 0;
        return m;
    }
    const f32 limit = 0.9f * margin, limit_sq = limit * limit;
    NearPairs near;
    if (!near_pairs_prepare(&near, world, p.points, n, p.offsets, p.neighbor_index, limit_sq)) return m;
    u32 resume = ~0u;
    for (; m < n && resume == ~0u; m++) {
        u32 j = near.offsets[m];
        const u32 last = near.offsets[m + 1];
        for (; j + 4 <= last && resume == ~0u; j += 4) {
            const u32 mask = pair_check4(p.points, m, near.particle + j);
            if (!mask) continue;
            for (u32 l = (u32)__builtin_ctz(mask); l < 4; l++) {
                if (!pair_visit_near(p, near, limit_sq, m, j + l)) {
                    resume = near.pairs[j + l] + 1;
                    break;
                }
            }
        }
        for (; j < last && resume == ~0u; j++)
            if (!pair_visit_near(p, near, limit_sq, m, j)) resume = near.pairs[j] + 1;
        if (resume != ~0u) {
            near_pairs_fail(world);
            pair_run_list(p, m, resume);
        }
    }
    return m;
}

static void collide_neighbor_pairs(PhysWorld *world, f32 alpha_factor, PhysPolyAxisCache *poly_axes) {
    u32 n = world->step.neighbors.particle_count;
    if (n == 0 || n != world->step.particle_count) return;
    PairPass p = {};
    p.world = world;
    p.alpha_factor = alpha_factor;
    p.friction_rule = world->settings.dynamic_friction_combine;
    p.static_friction_rule = world->settings.static_friction_combine;
    p.n = n;
    p.particles = world->step.particles;
    p.offsets = world->step.neighbors.offsets;
    p.handles = world->step.neighbors.handles;
    p.neighbor_index = world->step.neighbor_index_of == p.handles ? world->step.neighbor_index : nullptr;
    p.poly_axes = poly_axes;
    pair_pass_resolve(&p);
    pair_pass_mirror(&p);
    for (u32 m = pair_pass_near(p); m < n; m++) pair_run_list(p, m, p.offsets[m]);
    phys_sheet_swept_pass(world, 1.0f / sqrtf(alpha_factor));
}

// A polyhedron on a body that contacts move: its contacts with particles are solved
// together (physics_collision_body_particles.cpp).
static bool shape_is_dynamic_polyhedron(PhysWorld *world, PhysHandle h) {
    const PhysShape *s = (const PhysShape *)pool_get(&world->shapes, h);
    if (!s || s->kind != PHYS_SHAPE_POLYHEDRON) return false;
    const PhysBody *b = (const PhysBody *)pool_get(&world->bodies, s->body);
    return b && !b->is_particle && b->inverse_mass > 0.0f;
}

void phys_world_collide_pairs(PhysWorld *world, f32 alpha_factor) {
    // The still-polyhedron passes' node slots, grown (before any node is linked) to the most
    // an earlier pass took.
    PhysStepScratch *st = &world->step;
    if (st->still_nodes_taken > st->still_nodes_wanted) st->still_nodes_wanted = st->still_nodes_taken;
    st->still_nodes_taken = 0;
    if (st->still_nodes_wanted)
        phys_step_buffer(world, PHYS_STEP_BUFFER_STILL_NODES,
                         (sizeof(PhysContactNode) + 1) * (u64)st->still_nodes_wanted);
    u32 other_count = world->step.other_shape_count;
    const PhysHandle *others = world->step.other_shapes;
    for (u32 i = 0; i < other_count; i++)
        for (u32 j = i + 1; j < other_count; j++) pair_collide(others[i], others[j], world, alpha_factor);
    // One face-axis cache serves the pass: it checks the polyhedron's pose at every use.
    PhysPolyAxisCache *cache = phys_poly_axis_cache_create(world->substep_arena);
    if (other_count && world->step.particle_count) {
        for (u32 i = 0; i < other_count; i++) {
            if (static_polyhedron_particles(others[i], world, alpha_factor, cache)) continue;
            const bool together = shape_is_dynamic_polyhedron(world, others[i]);
            if (together)
                phys_body_particles_begin(world, (const PhysShape *)pool_get(&world->shapes, others[i]));
            for (u32 p = 0; p < world->step.particle_count; p++)
                pair_collide(others[i], world->step.particles[p].shape, world, alpha_factor, cache);
            if (together) phys_body_particles_solve(world, alpha_factor);
        }
    }
    collide_neighbor_pairs(world, alpha_factor, cache);
}
