// A dynamic rigid body's contacts with particles, solved together.
//
// A body lying on particles that something holds (a still surface behind them, tethers at
// their length) meets what holds them through each particle: at each contact it takes
// nearly the whole depth itself. Taken one contact at a time, each correction turns the
// body from the pose the previous ones left, so the order the particles come in tilts it
// (and a body dropped level onto the middle of a symmetric cloth starts to spin and slides
// off). So the pass over the particles only gathers a body's contacts; they are then solved
// together, several sweeps in alternating order with each depth measured again from the
// current poses, as rigid contact points are, so the body ends near their joint solution
// whatever the order. The particles keep what holds them: each moves only along what its
// holds leave it, with that share of its inverse mass.
#include <cmath>

#include "physics/collision/physics_collision.h"
#include "physics/collision/physics_collision_inline.h"
#include "physics/core/physics_polyhedron.h"
#include "physics/core/physics_rigid.h"

struct PhysBodyParticleContact {
    PhysBody *a, *b;
    PhysBody *particle;  // a or b
    PhysContact contact;
    Vec3 local_a, local_b;  // the contact points in their bodies' frames
    f32 static_friction, dynamic_friction;
    f32 speed;  // to bounce from, taken as the contact was found
    f32 made;   // of the depth, what the particle's own move in this substep made
    // The particle's hold along the push and its multiplier in this substep.
    PhysParticleHold hold;
    f32 particle_inverse_mass;
    f32 lambda;
    Vec3 friction;  // the friction's multiplier in this substep, as a push on A
    bool slides;    // past its cone: its friction was the sliding one
};

void phys_body_particles_begin(PhysWorld *world, const PhysShape *shape) {
    world->step.body_particles = arena_push_struct_zero<PhysBodyParticleBatch>(world->substep_arena);
    world->step.body_particles->shape = shape;
}

// The depth the particle made by its own move in this substep, against the body as it is
// now (the body's own approach is the body's to stop): at least what the move gained along
// the contact's normal, and at least what it gained in the particle's least depth in the
// body. Along the normal alone, a particle drawn in sideways (through a side face, ending
// nearer the bottom one) would seem to have made none of it, and the body would take that
// whole depth as from a wall: a cloth's pull drawing a particle a few millimetres round a
// box's edge in one substep would throw the box.
static f32 contact_made(const PhysBodyParticleBatch *batch, const PhysBody *body, const PhysBody *particle,
                        const PhysContact *contact, Vec3 push) {
    f32 made = -vec3_dot(vec3_sub(particle->position, particle->previous_position), push);
    if (batch->shape) {
        const f32 gained = phys_polyhedron_point_depth(body, batch->shape, particle->position) -
                           phys_polyhedron_point_depth(body, batch->shape, particle->previous_position);
        made = gained > made ? gained : made;
    }
    return made > 0.0f ? (made < contact->depth ? made : contact->depth) : 0.0f;
}

bool phys_body_particles_gather(PhysWorld *world, PhysBody *a, PhysBody *b, const PhysContact *contact,
                                f32 static_friction, f32 dynamic_friction, f32 speed) {
    PhysBodyParticleBatch *batch = world->step.body_particles;
    if (!batch) return false;
    PhysBody *particle = a->is_particle ? a : b;
    const PhysBody *body = particle == a ? b : a;
    if (particle->is_particle == body->is_particle || !(body->inverse_mass > 0.0f)) return false;
    if (batch->count == batch->cap) {
        const u32 grown = batch->cap ? 2 * batch->cap : 64;
        PhysBodyParticleContact *more =
            arena_push_array<PhysBodyParticleContact>(world->substep_arena, grown);
        if (batch->count) memcpy(more, batch->contacts, sizeof(PhysBodyParticleContact) * batch->count);
        batch->contacts = more;
        batch->cap = grown;
    }
    PhysBodyParticleContact *k = &batch->contacts[batch->count++];
    k->a = a;
    k->b = b;
    k->particle = particle;
    k->contact = *contact;
    k->local_a = quat_rotate_inverse(a->orientation, contact->r_a);
    k->local_b = quat_rotate_inverse(b->orientation, contact->r_b);
    k->static_friction = static_friction;
    k->dynamic_friction = dynamic_friction;
    k->speed = speed;
    k->lambda = 0.0f;
    k->friction = Vec3{0, 0, 0};
    k->slides = false;
    // A correction moves A along -n and B along +n.
    const Vec3 push = particle == a ? vec3_neg(contact->normal) : contact->normal;
    k->made = contact_made(batch, body, particle, contact, push);
    return true;
}

// The contact's lever arms and depth from the current poses (its points fixed on the
// bodies, its normal as found).
static inline void contact_arms(PhysBodyParticleContact *k) {
    PhysContact *c = &k->contact;
    c->r_a = quat_rotate(k->a->orientation, k->local_a);
    c->r_b = quat_rotate(k->b->orientation, k->local_b);
    c->depth =
        vec3_dot(vec3_sub(vec3_add(k->a->position, c->r_a), vec3_add(k->b->position, c->r_b)), c->normal);
}

// The correction dl of one contact: the body by its generalized inverse mass, the particle
// along what its holds leave it.
static inline void contact_correct(PhysBodyParticleContact *k, f32 dl) {
    PhysBody *p = k->particle;
    p->inverse_mass = 0.0f;
    phys_contact_point_correction(k->a, k->b, k->contact.r_a, k->contact.r_b, k->contact.normal, dl);
    p->inverse_mass = k->particle_inverse_mass;
    p->position = vec3_madd(p->position, k->hold.free, -dl * k->particle_inverse_mass);
}

#define PHYS_BODY_PARTICLE_SWEEPS 8u

// Static friction undoes the contact points' tangential motion in this substep while the
// contact stays inside its cone (|friction| <= mu_s |lambda_n|); past it the surfaces
// slide and friction is the dynamic one, mu_d |lambda_n|, against the slip. Each contact's
// multiplier is accumulated over sweeps in alternating order and measured again from the
// current poses, as the depths are. Bounded this way, friction changes by as little as
// the normal multipliers do: beads pulled apart under a body by their tethers (at depths
// that the grid's jitter sets a little apart) pull it by their cones' worth each, and
// those pulls cancel. Cut off at the cone instead, the contacts on one side would pull
// while those on the other let go, and the body would be dragged off sideways.
static void friction_solve(PhysBodyParticleContact *ks, u32 count) {
    for (u32 sweep = 0; sweep < PHYS_BODY_PARTICLE_SWEEPS; sweep++) {
        for (u32 i = 0; i < count; i++) {
            PhysBodyParticleContact *k = &ks[(sweep & 1) ? count - 1 - i : i];
            if (!(k->static_friction > 0.0f) || !(k->lambda < 0.0f)) continue;
            contact_arms(k);
            const Vec3 n = k->contact.normal;
            const Vec3 dp = vec3_sub(phys_contact_point_motion(k->a, k->contact.r_a),
                                     phys_contact_point_motion(k->b, k->contact.r_b));
            const Vec3 dp_t = vec3_madd(dp, n, -vec3_dot(dp, n));
            const f32 len = vec3_length(dp_t);
            PhysBody *p = k->particle;
            p->inverse_mass = k->particle_inverse_mass * k->hold.share;
            Vec3 want = k->friction;
            if (len > 0.0f) {
                const Vec3 t = phys_vec3_div(dp_t, len);
                const f32 w_t = phys_contact_inverse_mass(k->a, k->b, k->contact.r_a, k->contact.r_b, t);
                if (w_t > 0.0f) want = vec3_madd(want, t, -len / w_t);
            }
            const f32 normal = -k->lambda;
            const f32 size = vec3_length(want);
            k->slides = size > k->static_friction * normal;
            if (k->slides) want = vec3_scale(want, k->dynamic_friction * normal / size);
            const Vec3 change = vec3_sub(want, k->friction);
            const f32 amount = vec3_length(change);
            if (amount > 0.0f) {
                // A correction moves A along +dir by dl times its inverse mass.
                phys_contact_point_correction(k->a, k->b, k->contact.r_a, k->contact.r_b,
                                              phys_vec3_div(change, amount), amount);
                k->friction = want;
            }
            p->inverse_mass = k->particle_inverse_mass;
        }
    }
}

void phys_body_particles_solve(PhysWorld *world, f32 alpha_factor) {
    PhysBodyParticleBatch *batch = world->step.body_particles;
    world->step.body_particles = nullptr;
    if (!batch || !batch->count) return;
    PhysBodyParticleContact *ks = batch->contacts;
    const u32 count = batch->count;
    for (u32 i = 0; i < count; i++) {
        PhysBodyParticleContact *k = &ks[i];
        PhysBody *p = k->particle;
        // A correction moves A along -n and B along +n.
        const Vec3 push = p == k->a ? vec3_neg(k->contact.normal) : k->contact.normal;
        k->particle_inverse_mass = p->inverse_mass;
        k->hold = phys_particle_hold(world, p, push, k->contact.depth);
        if (!(k->hold.share < 1.0f)) continue;
        // Only the depth the particle did not make by its own move in this substep is held:
        // a held particle is a wall to the body, and a moving wall would push it (with the
        // particle's own speed, which a tether's pull can make large). That part is shared
        // as between two free bodies, first.
        const f32 own = k->made;
        if (!(own > 0.0f)) continue;
        const f32 w =
            phys_contact_inverse_mass(k->a, k->b, k->contact.r_a, k->contact.r_b, k->contact.normal);
        if (!(w > 0.0f)) continue;
        const f32 dl = -own / w;
        phys_contact_point_correction(k->a, k->b, k->contact.r_a, k->contact.r_b, k->contact.normal, dl);
        k->lambda = dl;
        contact_arms(k);
    }
    // Each contact's inverse mass: the body's at its point, the particle's share.
    for (u32 sweep = 0; sweep < PHYS_BODY_PARTICLE_SWEEPS; sweep++) {
        for (u32 i = 0; i < count; i++) {
            PhysBodyParticleContact *k = &ks[(sweep & 1) ? count - 1 - i : i];
            contact_arms(k);
            // A contact may give back what it pushed in earlier sweeps (its multiplier
            // stays a push), so the sweeps settle on the joint solution.
            if (!(k->contact.depth > 0.0f) && !(k->lambda < 0.0f)) continue;
            PhysBody *p = k->particle;
            p->inverse_mass = 0.0f;
            const f32 w_body =
                phys_contact_inverse_mass(k->a, k->b, k->contact.r_a, k->contact.r_b, k->contact.normal);
            p->inverse_mass = k->particle_inverse_mass;
            const f32 w = w_body + k->particle_inverse_mass * k->hold.share;
            if (!(w > 0.0f)) continue;
            f32 dl = -k->contact.depth / w;
            if (k->lambda + dl > 0.0f) dl = -k->lambda;
            if (dl == 0.0f) continue;
            contact_correct(k, dl);
            k->lambda += dl;
        }
    }
    // Friction, solved together as the depths are (one contact at a time, each held
    // particle a wall that moved, the last one would drag the body wherever it went), then
    // each contact to the velocity pass.
    friction_solve(ks, count);
    for (u32 i = 0; i < count; i++) {
        PhysBodyParticleContact *k = &ks[i];
        contact_arms(k);
        PhysBody *p = k->particle;
        // A contact that slid had its dynamic friction in the position solve.
        PhysContactNode *node = phys_contact_node_push(world, k->slides ? 0.0f : k->dynamic_friction, k->a,
                                                       k->b, &k->contact, k->lambda * alpha_factor, k->speed);
        // In the velocity pass only a still surface keeps a particle immovable: a tether's
        // particle moves, and matching the body to its speed would hand the body the
        // tether's pulls.
        if (k->hold.share < 1.0f && k->hold.surface) node->held = p == k->a ? 1u : 2u;
    }
}
