// Jacobi particle contacts: gathered from `jacobi_base` over the three pair sets in every
// Jacobi iteration and solved into `jacobi_delta`, so their order does not change the
// positions an iteration produces.
#include <cmath>

#include "physics/physics_collision.h"
#include "physics/physics_collision_inline.h"
#include "physics/physics_lane.h"

// Finds overlapping sphere pairs between particle bodies and turns each overlap into a pair of
// opposite corrections along the line of centres. `phys_world_jacobi_contacts` sizes a scratch
// array in the substep arena, feeds candidate pairs through `jacobi_pair`, and walks the accepted
// contacts only once gathering is done. Centres are read from `jacobi_base` alone and corrections
// are summed in `jacobi_delta`, both indexed by body slot.
struct PhysJacobiContact {  // 72 bytes
    PhysHandle shape_a;
    PhysHandle shape_b;
    Vec3 r_a;
    // Points against `normal`, from B's centre to B's surface on the side facing A.
    Vec3 r_b;
    Vec3 normal;  // unit, from A's centre to B's
    f32 depth;
    f32 static_friction;
    f32 dynamic_friction;
    u32 valid;
};
static_assert(sizeof(PhysJacobiContact) == 72, "Jacobi contact layout");

// Growing replaces `items` with a larger arena block and leaves the old one behind, so a pointer
// into the array must not be kept across `jacobi_pair` calls.
struct JacobiGather {
    PhysWorld *world;
    PhysJacobiContact *items;
    u32 count;
    u32 capacity;
};

// Appends at most one contact. Pairs with an unresolved handle, a shape that is not a sphere, a
// body that is not a particle, or a collision filter against them are dropped before any distance
// is computed.
static void jacobi_pair(JacobiGather *g, PhysHandle ha, PhysHandle hb) {
    PhysWorld *world = g->world;
    PhysShape *sa = (PhysShape *)pool_get(&world->shapes, ha);
    PhysShape *sb = (PhysShape *)pool_get(&world->shapes, hb);
    if (!sa || !sb || sa->kind != PHYS_SHAPE_SPHERE || sb->kind != PHYS_SHAPE_SPHERE) return;
    u32 ia = handle_index(sa->body), ib = handle_index(sb->body);
    PhysBody *ba = (PhysBody *)pool_get(&world->bodies, sa->body);
    PhysBody *bb = (PhysBody *)pool_get(&world->bodies, sb->body);
    if (!ba || !bb || !ba->is_particle || !bb->is_particle) return;
    if (!phys_shapes_may_collide(sa, sb)) return;
    Vec3 d = vec3_sub(world->step.jacobi_base[ib], world->step.jacobi_base[ia]);
    f32 d2 = vec3_dot(d, d);
    f32 rs = sa->radius + sb->radius;
    if (!lane_sphere_overlap(d2, rs)) return;  // d2 is never negative: the same as 0 < d2 < rs^2
    // Doubles when full; the 64 covers a gather that starts with no storage.
    if (g->count == g->capacity) {
        u32 grown_capacity = g->capacity ? g->capacity * 2 : 64;
        PhysJacobiContact *grown = arena_push_array<PhysJacobiContact>(world->substep_arena, grown_capacity);
        if (g->count) memcpy(grown, g->items, sizeof(PhysJacobiContact) * g->count);
        g->items = grown;
        g->capacity = grown_capacity;
    }
    f32 dist = sqrtf(d2);
    PhysJacobiContact &c = g->items[g->count++];
    c.shape_a = ha;
    c.shape_b = hb;
    // The overlap test has already rejected coincident centres, so `dist` is not zero here.
    c.normal = Vec3{d.x / dist, d.y / dist, d.z / dist};
    c.r_a = vec3_scale(c.normal, sa->radius);
    c.r_b = vec3_scale(c.normal, -sb->radius);
    // Positive for an accepted pair: radii of 0.5 each with centres 0.8 apart give 0.2.
    c.depth = rs - dist;
    c.static_friction =
        phys_combine(world->settings.static_friction_combine, sa->static_friction, sb->static_friction);
    c.dynamic_friction =
        phys_combine(world->settings.dynamic_friction_combine, sa->dynamic_friction, sb->dynamic_friction);
    c.valid = 1;
}

// Does nothing unless both arrays are set, in which case the recorded contact list is also left as
// it was.
void phys_world_jacobi_contacts(PhysWorld *world, f32 alpha_factor) {
    if (!world->step.jacobi_base || !world->step.jacobi_delta) return;
    JacobiGather g{world, nullptr, 0, 0};
    // A starting guess, not a limit: 100 particles with 1000 neighbour entries start at 1000
    // rather than 800.
    u32 initial = 8u * world->step.particle_count;
    if (world->step.neighbors.total > initial) initial = world->step.neighbors.total;
    if (initial < 64) initial = 64;
    g.items = arena_push_array<PhysJacobiContact>(world->substep_arena, initial);
    g.capacity = initial;

    // The same three pair sets, in the same order, as the Gauss-Seidel narrow phase.
    u32 other_count = world->step.other_shape_count;
    const PhysHandle *others = world->step.other_shapes;
    // Starting `j` after `i` visits each unordered pair once and never pairs a shape with itself.
    for (u32 i = 0; i < other_count; i++)
        for (u32 j = i + 1; j < other_count; j++) jacobi_pair(&g, others[i], others[j]);
    for (u32 i = 0; i < other_count; i++)
        for (u32 p = 0; p < world->step.particle_count; p++)
            jacobi_pair(&g, others[i], world->step.particles[p].shape);
    const PhysNeighborLists *nl = &world->step.neighbors;
    // The lists are indexed by particle position, so a differing count means they do not describe
    // the current particles and these pairs are skipped.
    if (nl->particle_count == world->step.particle_count) {
        for (u32 m = 0; m < nl->particle_count; m++)
            for (u32 k = nl->offsets[m]; k < nl->offsets[m + 1]; k++)
                jacobi_pair(&g, world->step.particles[m].shape, nl->handles[k]);
    }

    // Every iteration starts a fresh list: only the last iteration's contacts stay recorded.
    world->step.contacts = nullptr;
    for (u32 i = 0; i < g.count; i++) {
        const PhysJacobiContact &c = g.items[i];
        if (!c.valid) continue;
        PhysShape *sa = (PhysShape *)pool_get(&world->shapes, c.shape_a);
        PhysShape *sb = (PhysShape *)pool_get(&world->shapes, c.shape_b);
        u32 ia = handle_index(sa->body), ib = handle_index(sb->body);
        PhysBody *ba = (PhysBody *)pool_at(&world->bodies, ia);
        PhysBody *bb = (PhysBody *)pool_at(&world->bodies, ib);
        // A negative or NaN inverse mass fails the comparison and counts as immovable.
        f32 wa = ba->inverse_mass > 0.0f ? ba->inverse_mass : 0.0f;
        f32 wb = bb->inverse_mass > 0.0f ? bb->inverse_mass : 0.0f;
        // Two immovable particles get no correction and a zero normal force.
        f32 h = 0.0f;
        if (wa + wb > 0.0f) {
            // A depth of 0.2 with inverse masses 1 and 1 gives -0.1: A's delta moves back along
            // the normal and B's forward by the same amount. Neither body's own inverse mass is
            // multiplied in here.
            h = -c.depth / (wa + wb);
            // Added to the existing delta, since one particle may touch several others.
            world->step.jacobi_delta[ia] = vec3_madd(world->step.jacobi_delta[ia], c.normal, h);
            world->step.jacobi_delta[ib] = vec3_madd(world->step.jacobi_delta[ib], c.normal, -h);
        }
        // Both relative motions are A minus B along the normal, so they are positive when the
        // particles approach.
        if (world->settings.record_contacts) {
            PhysContact contact{};
            contact.r_a = c.r_a;
            contact.r_b = c.r_b;
            contact.normal = c.normal;
            phys_contact_node_push(
                world, c.dynamic_friction, ba, bb, &contact, h * alpha_factor,
                phys_contact_impact_speed(
                    vec3_dot(vec3_sub(ba->velocity, bb->velocity), c.normal),
                    vec3_dot(vec3_sub(vec3_sub(world->step.jacobi_base[ia], ba->previous_position),
                                      vec3_sub(world->step.jacobi_base[ib], bb->previous_position)),
                             c.normal),
                    c.depth));
        }
    }
}
