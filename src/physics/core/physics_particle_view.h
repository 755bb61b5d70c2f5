// A read-only view of particles for the layers above the physics (drawing, recording,
// publishing, scripted scenes): they read particle state through it, never through the
// body pool, so the physics may change how it stores particles.
//
// The view names particles by handle, in the caller's order (a cloth's vertex order),
// and stays valid while the world lives; it reads the state as it is at the call.
#pragma once

#include "physics/build/physics_cloth.h"

struct PhysParticleView {
    const PhysWorld *world;
    const PhysHandle *particles;
    u32 count;
};

inline PhysParticleView phys_particle_view(const PhysWorld *world, const PhysHandle *particles, u32 count) {
    return PhysParticleView{world, particles, count};
}
inline PhysParticleView phys_cloth_particle_view(const PhysWorld *world, const PhysCloth *cloth) {
    return PhysParticleView{world, cloth->particles, cloth->particle_count};
}

// False when entry i's handle no longer names a body (the particle was removed).
inline bool phys_particle_live(PhysParticleView view, u32 i) {
    PhysHandle h = view.particles[i];
    return view.world->bodies.generations[handle_index(h)] == (i32)handle_generation(h);
}

// Entry i's state. The handle is not checked: ask phys_particle_live first where a
// particle may have been removed.
inline Vec3 phys_particle_position(PhysParticleView view, u32 i) {
    return ((const PhysBody *)view.world->bodies.items)[handle_index(view.particles[i])].position;
}
inline Vec3 phys_particle_velocity(PhysParticleView view, u32 i) {
    return ((const PhysBody *)view.world->bodies.items)[handle_index(view.particles[i])].velocity;
}

// The view's positions or velocities as one strided array, for callers that hand out
// zero-copy views (the Python module): entry i at `(const u8 *)first + i * stride`. Null
// `first` when the entries do not lie in one run (slots reused after removals, or the
// view empty); read them one at a time then. Valid until the world adds bodies.
struct PhysParticleArray {
    const Vec3 *first;
    u64 stride;  // bytes
};
inline PhysParticleArray phys_particle_array(PhysParticleView view, bool velocities) {
    if (view.count == 0) return PhysParticleArray{nullptr, sizeof(PhysBody)};
    u32 first = handle_index(view.particles[0]);
    for (u32 k = 1; k < view.count; k++)
        if (handle_index(view.particles[k]) != first + k) return PhysParticleArray{nullptr, sizeof(PhysBody)};
    const PhysBody *b = (const PhysBody *)view.world->bodies.items + first;
    return PhysParticleArray{velocities ? &b->velocity : &b->position, sizeof(PhysBody)};
}

// The pose of a rigid body by handle, for drawing it: null when the handle is stale.
inline const PhysBody *phys_body_view(const PhysWorld *world, PhysHandle body) {
    if (world->bodies.generations[handle_index(body)] != (i32)handle_generation(body)) return nullptr;
    return (const PhysBody *)world->bodies.items + handle_index(body);
}
