// Collision detection and contacts: the per-step particle hash and neighbour lists,
// the narrow-phase dispatch, contact resolution, the ground plane and the contact
// velocity pass.
#pragma once

#include "physics/core/physics_world.h"

// Narrow-phase result, zeroed before each test.
struct PhysContact {
    Vec3 r_a;  // contact point on A relative to A's centre, world frame
    Vec3 r_b;
    Vec3 normal;  // unit, from A towards B
    f32 depth;    // > 0
    u32 face_a;
    u32 face_b;
};

// Narrow-phase test: returns 1 and fills `contact` when the shapes touch.
typedef u32 (*PhysCollideTestFn)(PhysContact *contact, PhysBody *body_a, PhysBody *body_b, PhysShape *shape_a,
                                 PhysShape *shape_b);

// Builds `particle_grid` and `neighbors` from `particles`. `dt` is the frame time of the
// step: the search radius covers the longest travel the speed limit allows in one frame.
// What a reader of the lists must allow for:
// - Duplicate pairs: cells are hashed into buckets, and two cells of one search box that
//   share a bucket list its particles twice, so a neighbour can appear more than once
//   in a particle's list (its contact is then resolved more than once); not in lists
//   made with a skin (see phys_neighbors_keep).
// - Candidate cap: a particle gathers at most `particle_count` candidates (whole buckets,
//   in search order) before the distance test; in a very dense clump the later cells of
//   its box are not searched.
// - Each pair is listed once, under the particle with the higher index.
void phys_world_build_neighbors(PhysWorld *world, f32 dt);
// At a step's start, with `particles` just listed: keeps the last step's lists if they
// were made with a skin, a build now would make them with one too, and they were made for
// the same particles (the step's substeps check that they still hold). Lists with a skin
// list each pair once, in index order, so kept lists resolve the pairs as new ones would.
bool phys_neighbors_keep(PhysWorld *world, f32 dt);
// The next step makes its lists anew.
void phys_neighbors_forget(PhysWorld *world);
// Whether lists made with a skin still hold once the listed particles have moved by
// `moves` (one per particle, from where the lists were made): no pair left out can have
// come within contact.
bool phys_neighbors_hold(PhysWorld *world, const Vec3 *moves);
void phys_shape_pair_collide(PhysHandle a, PhysHandle b, PhysWorld *world, f32 alpha_factor);
void phys_world_collide_ground(PhysWorld *world, f32 alpha_factor);
// The position-level contact passes of one substep, after the constraints: rigid contact
// points, the ground plane, then every shape pair from the neighbour lists.
void phys_world_solve_contacts(PhysWorld *world, f32 alpha_factor);
// Every listed particle's body and sphere (`step.particles` order), resolved on first use
// in a step and kept for its substeps when no substep callback runs; null `body` for a
// listed shape that is not a particle sphere. Valid until the world changes.
const PhysParticleRef *phys_particle_refs(PhysWorld *world);
void phys_world_contact_velocities(PhysWorld *world, f32 sdt);

// Rigid contact points (polyhedra with polyhedra and with the ground): found once a step
// from the poses it starts with, within the margin of the frame's motion `dt`; the
// substep's start clears the particles' supports; the solve measures every point again
// and corrects the closed ones. While a step has found its points (`rigid_points_found`),
// the ground and pair passes leave these pairs to them.
void phys_rigid_contacts_find(PhysWorld *world, f32 dt);
void phys_rigid_contacts_begin_substep(PhysWorld *world);
void phys_rigid_contacts_solve(PhysWorld *world, f32 alpha_factor);
// Outside a step: the contact points of polyhedron `sa` with polyhedron `sb` (null: with
// the ground plane), found from the poses as they are and solved at once.
void phys_rigid_contact_now(PhysWorld *world, const PhysShape *sa, const PhysShape *sb, f32 alpha_factor);
// Places the ground body at the plane's height, at rest.
void phys_ground_body_place(PhysWorld *world);
// A pool body's entry in `particle_support`; null while the step keeps no supports.
inline Vec3 *phys_particle_support_of(const PhysWorld *world, const PhysBody *body) {
    Vec3 *support = world->step.particle_support;
    if (!support) return nullptr;
    u64 slot = (u64)(body - (const PhysBody *)world->bodies.items);
    return slot < world->step.particle_support_count ? &support[slot] : nullptr;
}
// Whether a particle's support entry (null: none kept) holds it against a push along
// `push`: what holds it lies that way.
inline bool phys_particle_held_against(const Vec3 *support, Vec3 push) {
    return support && vec3_dot(*support, push) < 0.0f;
}
// Records that a particle was pushed out of a still surface with outward normal `n`.
inline void phys_particle_support_mark(PhysWorld *world, const PhysBody *body, Vec3 n) {
    if (Vec3 *s = phys_particle_support_of(world, body)) *s = n;
}
// The tethers of one particle in this substep, as the constraint pass left them: the
// direction of each, from the particle towards its held end, and how far it is from its
// length. A tether at its length holds the particle from moving away from that end, as a
// still surface holds it from moving into the surface. The least slack ones are kept.
#define PHYS_TETHER_HOLD_MAX 4u
struct PhysTetherHold {  // 68 bytes
    Vec3 towards[PHYS_TETHER_HOLD_MAX];
    f32 slack[PHYS_TETHER_HOLD_MAX];
    u32 count;
};
static_assert(sizeof(PhysTetherHold) == 68, "a tether hold is four directions, four slacks and a count");
inline void phys_particle_tether_mark(PhysWorld *world, const PhysBody *particle, Vec3 towards, f32 slack) {
    PhysTetherHold *holds = world->step.particle_tethers;
    if (!holds) return;
    u64 slot = (u64)(particle - (const PhysBody *)world->bodies.items);
    if (slot >= world->step.particle_support_count) return;
    PhysTetherHold *h = &holds[slot];
    u32 k = h->count;
    if (k == PHYS_TETHER_HOLD_MAX) {  // replaces the slackest, if slacker than this one
        k = 0;
        for (u32 j = 1; j < PHYS_TETHER_HOLD_MAX; j++)
            if (h->slack[j] > h->slack[k]) k = j;
        if (!(h->slack[k] > slack)) return;
    } else {
        h->count++;
    }
    h->towards[k] = towards;
    h->slack[k] = slack;
}

// What holds a particle that a contact pushes along `push` (unit) by up to `depth`.
struct PhysParticleHold {
    f32 share;     // of the particle's inverse mass left along `push`: 0 held outright, 1 free
    Vec3 free;     // the motion the push may give it: `push` less what its taut tethers forbid
    bool surface;  // held outright by a still surface behind it
};
// A still surface the particle was pushed out of holds it outright against a push into
// it. Tethers the push would bring to their length forbid motion along their span: what is left
// of the push is its part outside the span, and the inverse mass along `push` of a
// particle that keeps those tethers' lengths is the squared length of that part.
PhysParticleHold phys_particle_hold(const PhysWorld *world, const PhysBody *particle, Vec3 push, f32 depth);

// A particle meeting another sheet fast meets the sheet's surface, not its beads
// (physics_collision_sheet.cpp): pairs whose relative motion in the substep passes this
// share of their contact distance, neither held by a gripper.
#define PHYS_SHEET_FAST_SHARE 0.25f
inline bool phys_pair_fast(const PhysBody *a, const PhysBody *b, f32 contact) {
    // A held particle goes where its gripper puts it: its move is no path.
    if (a->held | b->held) return false;
    const Vec3 d =
        vec3_sub(vec3_sub(a->position, a->previous_position), vec3_sub(b->position, b->previous_position));
    const f32 reach = PHYS_SHEET_FAST_SHARE * contact;
    return vec3_dot(d, d) > reach * reach;
}
// Listed particles a and b, in contact and fast: their contact with the surface of the
// sheet of either (false: both on one sheet, or neither's sheet lies on the path; the
// beads' contact decides). `moved`: the four particles the contact may have moved, the
// particle and the triangle's three beads.
bool phys_sheet_pair_contact(PhysWorld *world, u32 a, u32 b, u32 moved[4]);
// After the pair pass: pairs on different sheets, one of them fast, whose paths met during
// the substep (found along the whole path, however long) meet the sheet's surface; where the
// contact has driven a triangle's beads ahead of their neighbours, the links around it are
// solved again with the contact.
void phys_sheet_swept_pass(PhysWorld *world, f32 sdt);

// A dynamic rigid body's contacts with particles, solved together: begin before the pass
// over the particles, which hands each such contact to gather (false: not one, resolve it
// now), and solve after it.
struct PhysBodyParticleBatch {
    struct PhysBodyParticleContact *contacts;
    u32 count, cap;
    const PhysShape *shape;  // the body's polyhedron the pass meets the particles with
};
void phys_body_particles_begin(PhysWorld *world, const PhysShape *shape);
bool phys_body_particles_gather(PhysWorld *world, PhysBody *a, PhysBody *b, const PhysContact *contact,
                                f32 static_friction, f32 dynamic_friction, f32 speed);
void phys_body_particles_solve(PhysWorld *world, f32 alpha_factor);

// The collision filter: each shape's mask must accept the other's group.
inline bool phys_shapes_may_collide(const PhysShape *a, const PhysShape *b) {
    return phys_filter_accepts(a->collision_group, a->collision_mask, b->collision_group, b->collision_mask);
}
// The speed a contact at lever arms r_a, r_b along n bounces from (see
// phys_contact_impact_speed), taken before the contact is solved.
f32 phys_contact_point_impact_speed(const PhysBody *a, const PhysBody *b, Vec3 r_a, Vec3 r_b, Vec3 n,
                                    f32 depth);

// The three pair sets of one substep, in their order: other x other (i < j),
// other x particles, particle x neighbours; each pair is resolved at once, whatever the
// solver order of the constraints before them.
void phys_world_collide_pairs(PhysWorld *world, f32 alpha_factor);

// ---- pieces shared by the collision files (and reachable from tests) --------------

// Hash of grid cell (i, j, k) before the bucket modulo.
u32 phys_cell_hash(i32 i, i32 j, i32 k);
// Friction / restitution combine rule: 0 min, 1 max, 2 mean, anything else A's value.
inline f32 phys_combine(u32 rule, f32 a, f32 b) {
    switch (rule) {
        case 0:
            return a < b ? a : b;  // equal values take this branch too
        case 1:
            return a > b ? a : b;
        case 2:
            return (a + b) * 0.5f;
        default:
            return a;
    }
}
u32 phys_sphere_sphere_test(PhysContact *contact, PhysBody *body_a, PhysBody *body_b, PhysShape *shape_a,
                            PhysShape *shape_b);
// Contact between two particles: no compliance; static and sliding friction in the
// position solve (the node carries none); the node is pushed only when the world records
// contacts.
void phys_particle_contact(PhysWorld *world, PhysBody *a, PhysBody *b, const PhysContact *contact,
                           f32 alpha_factor, f32 static_friction, f32 dynamic_friction);
// Contact involving a rigid body, with static friction from the contact points' motion;
// always pushes a node.
void phys_point_contact(PhysWorld *world, PhysBody *a, PhysBody *b, const PhysContact *contact,
                        f32 alpha_factor, f32 static_friction, f32 dynamic_friction);
// A particle A's point contact with a body B of no inverse mass (the ground): its
// correction, with its node filled into `node` and left unlinked, so that particles meeting
// B may be resolved side by side. Nothing gathers or holds such a pair, so the bits are
// phys_point_contact's (which also draws the contact when the overlay asks).
void phys_point_contact_fixed(PhysWorld *world, PhysBody *a, PhysBody *b, const PhysContact *contact,
                              f32 alpha_factor, f32 static_friction, f32 dynamic_friction,
                              PhysContactNode *node);
