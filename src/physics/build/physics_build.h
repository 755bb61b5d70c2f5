// Construction interface: add / look up / remove records, and the primitive builders.
//
// Records move when a pool grows: keep handles, never pointers, across any add.
// A removed record's handle stops resolving (`*_get` returns null) for good: a reused
// slot, at the end of its pool too, takes the generation after the removed one (see
// common_pool.h).
// Builders need no set-up: no thread context, no seeding; the cloth builders draw
// their jitter from the world's own generator (PhysWorldDesc::seed).
#pragma once

#include "physics/core/physics_world.h"

struct PhysBodyShape {
    PhysHandle body;
    PhysHandle shape;
};

struct PhysSphereDesc {
    f32 mass = 0.0f;  // > 0 dynamic, otherwise static
    Vec3 position = {};
    Vec3 velocity = {};
    f32 radius = 0.0f;
    u32 rotates = 0;  // with mass > 0: solid-sphere inertia (never for a particle)
    u32 is_particle = 0;
    f32 restitution = 0.0f;
    f32 dynamic_friction = 0.0f;
    f32 static_friction = 0.0f;
};

struct PhysBoxDesc {
    f32 mass = 0.0f;  // > 0 dynamic, otherwise static
    Vec3 position = {};
    Quat orientation = {0, 0, 0, 1};
    Vec3 velocity = {};
    Vec3 angular_velocity = {};
    Vec3 half_extents = {};
    u32 gravity_disabled = 0;
    u32 collision_group = 0xFFFFFFFFu;  // group and mask both 0 also mean all ones
    u32 collision_mask = 0xFFFFFFFFu;
    f32 restitution = 0.0f;
    f32 dynamic_friction = 0.0f;
    f32 static_friction = 0.0f;
};

// The one rule for an orientation left unset: a quaternion too short to name a rotation
// (quat_is_degenerate, all zero included) is the identity; any other is used as given. A scale of (0, 0, 0)
// is unscaled. Descriptors default to both; the rule keeps zero-filled records working.
Quat phys_orientation_or_identity(Quat q);
Vec3 phys_scale_or_unit(Vec3 s);

PhysHandle phys_body_add(PhysWorld *world, PhysBody rec);
// Room for `extra` bodies beyond the slots in use, so that adding them moves no record;
// false, changing nothing, when that passes the pool's 2^32 slots. The old record array is
// handed back in `*old` (null if nothing moved) for a caller whose views still point into
// it; it frees it with free() once they are gone.
bool phys_world_reserve_bodies(PhysWorld *world, u32 extra, void **old);
PhysBody *phys_body_at(PhysWorld *world, u32 index);
PhysBody *phys_body_get(PhysWorld *world, PhysHandle h);
void phys_body_remove(PhysWorld *world, u32 index);

// Pose and motion set by a caller between steps (a live handle). Setting a position or a
// velocity wakes the body.
void phys_body_set_position(PhysWorld *world, PhysHandle body, Vec3 position);
void phys_body_set_velocity(PhysWorld *world, PhysHandle body, Vec3 velocity);
void phys_body_set_orientation(PhysWorld *world, PhysHandle body, Quat orientation);
void phys_body_set_angular_velocity(PhysWorld *world, PhysHandle body, Vec3 angular_velocity);
// A kinematic body its owner moves: it comes from where it was, with no motion of its
// own, so contacts see it travel from there to `position` in the next step.
void phys_body_move_kinematic(PhysWorld *world, PhysHandle body, Vec3 position);

PhysHandle phys_shape_add(PhysWorld *world, PhysShape rec);
PhysShape *phys_shape_at(PhysWorld *world, u32 index);
PhysShape *phys_shape_get(PhysWorld *world, PhysHandle h);
void phys_shape_remove(PhysWorld *world, u32 index);

PhysHandle phys_constraint_add(PhysWorld *world, PhysConstraint rec);
PhysConstraint *phys_constraint_at(PhysWorld *world, u32 index);
PhysConstraint *phys_constraint_get(PhysWorld *world, PhysHandle h);
void phys_constraint_remove(PhysWorld *world, u32 index);

PhysHandle phys_joint_param_add(PhysWorld *world, PhysJointParam rec);
PhysJointParam *phys_joint_param_at(PhysWorld *world, u32 index);
PhysJointParam *phys_joint_param_get(PhysWorld *world, PhysHandle h);
void phys_joint_param_remove(PhysWorld *world, u32 index);

// The two joints most builders make, as records filled in one place.
// Bodies a and b kept `rest_length` apart (0 compliance: rigid).
PhysHandle phys_add_distance(PhysWorld *world, PhysHandle a, PhysHandle b, f32 rest_length, f32 compliance);
// A point of body A (`anchor_a`, its frame) held `rest_length` from a point of body B
// (`anchor_b`, its frame): 0 joins the points; with `pull_only` it acts only when they are
// farther apart (a tether).
struct PhysAnchorDesc {
    PhysHandle body_a = 0;
    PhysHandle body_b = 0;
    Vec3 anchor_a = {};
    Vec3 anchor_b = {};
    f32 rest_length = 0.0f;
    u32 pull_only = 0;
    f32 compliance = 0.0f;
};
PhysHandle phys_add_anchor(PhysWorld *world, PhysAnchorDesc d);

// Group in the low 32 bits, mask in the high 32 bits of each word.
bool phys_filter_test(u64 a, u64 b);
bool phys_handle_equal(PhysHandle a, PhysHandle b);

void phys_set_pre_substep_callback(PhysWorld *world, PhysSubstepFn fn, void *user);
void phys_clear_pre_substep_callback(PhysWorld *world);
void phys_set_post_substep_callback(PhysWorld *world, PhysSubstepFn fn, void *user);
void phys_clear_post_substep_callback(PhysWorld *world);

PhysHandle phys_add_static_point(PhysWorld *world, Vec3 p);
// The one way a particle is made: a body with `is_particle` set that never turns, and, for
// one that collides, a sphere on it that collides with everything (also the sphere of
// phys_add_sphere).
PhysBody phys_particle_body(Vec3 position, Vec3 velocity, f32 inverse_mass, f32 restitution);
PhysHandle phys_add_sphere_shape(PhysWorld *world, PhysHandle body, f32 radius, f32 static_friction,
                                 f32 dynamic_friction);
// A colliding particle: its body, then its sphere (phys_particle_body, phys_add_sphere_shape).
struct PhysParticleDesc {
    Vec3 position = {};
    Vec3 velocity = {};
    f32 inverse_mass = 0.0f;  // 0: held still
    f32 restitution = 0.0f;
    f32 radius = 0.0f;
    f32 static_friction = 0.0f;
    f32 dynamic_friction = 0.0f;  // also its ground friction
};
PhysBodyShape phys_add_particle(PhysWorld *world, PhysParticleDesc d);
PhysBodyShape phys_add_sphere(PhysWorld *world, PhysSphereDesc d);
PhysBodyShape phys_add_box(PhysWorld *world, PhysBoxDesc d);
void phys_remove_body_shape(PhysWorld *world, PhysBodyShape pair);
