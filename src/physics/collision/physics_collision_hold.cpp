// What holds a particle against a dynamic rigid body pressing on it: a still surface
// behind it, or tethers at their length. A body thousands of times heavier than the
// particles it lies on moves only its tiny share of each contact correction, so unless the
// particles are held in the same substep, one pass cannot carry its weight to whatever
// bears it; it drives them through the surface, or apart, and falls through.
#include <cmath>

#include "physics/collision/physics_collision.h"
#include "physics/collision/physics_collision_inline.h"

PhysParticleHold phys_particle_hold(const PhysWorld *world, const PhysBody *particle, Vec3 push, f32 depth) {
    PhysParticleHold hold{1.0f, push, false};
    const Vec3 *support = phys_particle_support_of(world, particle);
    if (!support) return hold;
    if (phys_particle_held_against(support, push)) return PhysParticleHold{0.0f, Vec3{0, 0, 0}, true};
    const PhysTetherHold *holds = world->step.particle_tethers;
    if (!holds) return hold;
    const PhysTetherHold *h = &holds[support - world->step.particle_support];
    // Gram-Schmidt over the directions of the tethers the push would bring to their length.
    Vec3 basis[3];
    u32 rank = 0;
    for (u32 k = 0; k < h->count && rank < 3; k++) {
        Vec3 u = h->towards[k];
        const f32 along = -vec3_dot(u, push);  // how fast the push lengthens it
        if (!(along > 0.0f) || h->slack[k] > depth * along) continue;
        for (u32 j = 0; j < rank; j++) u = vec3_madd(u, basis[j], -vec3_dot(u, basis[j]));
        const f32 len = vec3_length(u);
        if (!(len > 1e-3f)) continue;  // (nearly) in the span already
        basis[rank++] = phys_vec3_div(u, len);
    }
    for (u32 j = 0; j < rank; j++) hold.free = vec3_madd(hold.free, basis[j], -vec3_dot(hold.free, basis[j]));
    hold.share = vec3_dot(hold.free, push);
    return hold;
}
