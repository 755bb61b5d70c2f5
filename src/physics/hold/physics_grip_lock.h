// Particle locking: cloth particles near a gripper's finger tips are taken out of the
// simulation and carried rigidly with the palm, instead of being held by contacts.
#pragma once

#include "physics/hold/physics_gripper.h"

#define GRIP_LOCK_CAPACITY 256
#define GRIP_LOCK_RADIUS 0.3f

struct GripLock {
    u32 indices[GRIP_LOCK_CAPACITY];         // positions in the cloth particle list
    u32 count;                               // 0: nothing locked
    Vec3 offsets[GRIP_LOCK_CAPACITY];        // from the palm, world axes
    f32 inverse_masses[GRIP_LOCK_CAPACITY];  // as they were when locked, given back on release
};

// Once per grip: with `lock->count` 0, takes (in list order, at most 256) the particles
// closer than the lock radius to the finger tips' midpoint, records their offsets from
// `anchor` (the palm's position), marks them held and logs the count under `label`
// (a null label: no line).
void gripper_lock_particles(PhysWorld *world, const PhysGripper *gripper, GripLock *lock,
                            const PhysHandle *particles, u32 particle_count, const char *label, Vec3 anchor);

// Grasping with any gripper, as the fold scene does: gripper_lock_particles once, then
// gripper_move_locked_particles before every step while it holds, then
// gripper_release_particles.

// Places every locked particle at the palm's position plus its offset, at rest and
// with inverse mass 0.
void gripper_move_locked_particles(PhysWorld *world, PhysHandle palm, const GripLock *lock,
                                   const PhysHandle *particles);

// Gives every locked particle back to the simulation (its inverse mass as it was when
// locked, no longer held) and empties the lock.
void gripper_release_particles(PhysWorld *world, GripLock *lock, const PhysHandle *particles);

// A grasp by any gripper in a world whose particles may be held otherwise too. It locks
// as gripper_lock_particles does, but leaves out particles without mass and those
// `holds` marks (by cloth index; null: none), which stay as they were; the particles it
// keeps have no gravity while held (whether they had it is kept in `had_gravity`), so a
// hanging cloth does not buckle under the grip, and are put at the palm. Returns how many
// it holds. gripper_grasp_release gives them back with their gravity.
enum GripperHold : u8 {
    GRIPPER_HOLD_NONE = 0,
    GRIPPER_HOLD_PINNED = 1,    // stays held by its pin
    GRIPPER_HOLD_ATTACHED = 2,  // hangs from a body: not held
};
u32 gripper_grasp(PhysWorld *world, const PhysGripper *gripper, GripLock *lock, u8 *had_gravity,
                  const PhysHandle *particles, u32 particle_count, const u8 *holds);
void gripper_grasp_release(PhysWorld *world, GripLock *lock, const u8 *had_gravity,
                           const PhysHandle *particles);
