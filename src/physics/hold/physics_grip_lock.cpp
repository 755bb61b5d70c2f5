/*
 * Takes the particles near a gripper's finger tips out of the simulation and carries them with its
 * palm. The GripLock is the state the functions share: parallel arrays of index, offset and former
 * inverse mass, where a count above 0 blocks another locking until release. gripper_grasp builds
 * on the plain locking, thins out the list and saves gravity flags, so what it took must go back
 * through gripper_grasp_release.
 */
#include "physics/hold/physics_grip_lock.h"

#include "physics/build/physics_build.h"
#include "physics/core/physics_log.h"

static const Vec3 grip_lock_tip = {0.0f, -0.02f, 0.0f};  // finger frame

void gripper_lock_particles(PhysWorld *world, const PhysGripper *gripper, GripLock *lock,
                            const PhysHandle *particles, u32 particle_count, const char *label, Vec3 anchor) {
    if (lock->count != 0) return;

    const PhysBody *fa = phys_body_at(world, handle_index(gripper->finger_a));
    const PhysBody *fb = phys_body_at(world, handle_index(gripper->finger_b));
    Vec3 tip_a = vec3_add(fa->position, quat_rotate(fa->orientation, grip_lock_tip));
    Vec3 tip_b = vec3_add(fb->position, quat_rotate(fb->orientation, grip_lock_tip));
    Vec3 centre = vec3_scale(vec3_add(tip_a, tip_b), 0.5f);

    // Stops at capacity in list order, so with more than 256 particles in reach the earliest win,
    // not the nearest. A particle exactly at the radius is left out.
    for (u32 i = 0; i < particle_count && lock->count < GRIP_LOCK_CAPACITY; ++i) {
        PhysBody *b = phys_body_at(world, handle_index(particles[i]));
        if (vec3_length(vec3_sub(b->position, centre)) < GRIP_LOCK_RADIUS) {
            lock->indices[lock->count] = i;
            // Measured from the anchor, not from the centre used for the search, because the move
            // adds the palm's position back.
            lock->offsets[lock->count] = vec3_sub(b->position, anchor);
            lock->inverse_masses[lock->count] = b->inverse_mass;
            b->held = 1;
            lock->count += 1;
        }
    }
    if (label)
        phys_log(PHYS_LOG_INFO, "%s: %u particles locked (radius=%.3f)", label, lock->count,
                 (double)GRIP_LOCK_RADIUS);
}

void gripper_move_locked_particles(PhysWorld *world, PhysHandle palm_handle, const GripLock *lock,
                                   const PhysHandle *particles) {
    PhysBody *bodies = (PhysBody *)world->bodies.items;
    Vec3 palm = bodies[handle_index(palm_handle)].position;
    for (u32 k = 0; k < lock->count; ++k) {
        PhysBody *b = &bodies[handle_index(particles[lock->indices[k]])];
        // The palm is kinematic with identity orientation: offsets stay in world axes.
        b->position = vec3_add(palm, lock->offsets[k]);
        // Equal positions and zero velocity keep the jump to the palm from counting as motion.
        b->previous_position = b->position;
        b->velocity = Vec3{0, 0, 0};
        b->inverse_mass = 0.0f;
    }
}

// Leaves position and velocity alone, so a particle goes on from where the last move put it.
void gripper_release_particles(PhysWorld *world, GripLock *lock, const PhysHandle *particles) {
    for (u32 k = 0; k < lock->count; ++k) {
        PhysBody *b = phys_body_at(world, handle_index(particles[lock->indices[k]]));
        b->held = 0;
        b->inverse_mass = lock->inverse_masses[k];
    }
    lock->count = 0;
}

u32 gripper_grasp(PhysWorld *world, const PhysGripper *gripper, GripLock *lock, u8 *had_gravity,
                  const PhysHandle *particles, u32 particle_count, const u8 *holds) {
    const Vec3 palm = phys_body_get(world, gripper->palm)->position;
    gripper_lock_particles(world, gripper, lock, particles, particle_count, nullptr, palm);
    u32 kept = 0;
    // Compacts the lock in place; kept never passes k, so no entry is overwritten before it is
    // read. With 3 locked and the second pinned, entry 2 moves to slot 1 and kept ends at 2.
    for (u32 k = 0; k < lock->count; k++) {
        u32 i = lock->indices[k];
        PhysBody *b = phys_body_get(world, particles[i]);
        u8 hold = holds ? holds[i] : (u8)GRIPPER_HOLD_NONE;
        if (hold != GRIPPER_HOLD_NONE || !(lock->inverse_masses[k] > 0.0f)) {
            // Locking marked this particle held; a pinned one keeps the mark for its pin.
            if (hold != GRIPPER_HOLD_PINNED) b->held = 0;
            continue;
        }
        lock->indices[kept] = i;
        lock->offsets[kept] = lock->offsets[k];
        lock->inverse_masses[kept] = lock->inverse_masses[k];
        had_gravity[kept] = b->gravity_disabled ? 0 : 1;
        b->gravity_disabled = 1;
        kept++;
    }
    lock->count = kept;
    if (kept > 0) gripper_move_locked_particles(world, gripper->palm, lock, particles);
    return kept;
}

void gripper_grasp_release(PhysWorld *world, GripLock *lock, const u8 *had_gravity,
                           const PhysHandle *particles) {
    // Has to run before gripper_release_particles, which sets the count to 0.
    for (u32 k = 0; k < lock->count; k++)
        phys_body_get(world, particles[lock->indices[k]])->gravity_disabled = !had_gravity[k];
    gripper_release_particles(world, lock, particles);
}
