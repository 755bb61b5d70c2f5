// Fixtures for the physics core tests: bare bodies without shapes, so that only the
// integrator and the constraints act on them.
#pragma once

#include "physics/build/physics_build.h"
#include "physics/solver/physics_solver.h"
#include "physics_test_util.h"

inline PhysHandle core_add_particle(PhysWorld *w, Vec3 p, f32 inverse_mass, u32 gravity_disabled = 0) {
    PhysBody b = phys_particle_body(p, Vec3{0, 0, 0}, inverse_mass, 0.0f);
    b.gravity_disabled = gravity_disabled;
    return phys_body_add(w, b);
}

inline PhysHandle core_add_distance(PhysWorld *w, PhysHandle a, PhysHandle b, f32 rest, f32 compliance = 0.0f,
                                    u32 push_only = 0) {
    PhysHandle h = phys_add_distance(w, a, b, rest, compliance);
    phys_constraint_get(w, h)->distance.push_only = push_only;
    return h;
}

inline PhysBody *core_body(PhysWorld *w, PhysHandle h) { return phys_body_get(w, h); }

// Both lookups are dereferenced unchecked, so pass handles of bodies still in the world.
inline f32 core_dist(PhysWorld *w, PhysHandle a, PhysHandle b) {
    return vec3_length(vec3_sub(core_body(w, b)->position, core_body(w, a)->position));
}
