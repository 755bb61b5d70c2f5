// What holds one cloth's particles besides its own constraints: pins, attachments to rigid
// bodies and gripper grasps, kept together so that the tethers from the rest of the cloth
// (physics_pin.h) always start from every held particle. Every change makes the tethers
// again; before each step phys_cloth_holds_before_step drops what names a removed body or
// gripper and carries the grasped particles with their palms.
#pragma once

#include "physics/hold/physics_grip_lock.h"
#include "physics/hold/physics_pin.h"

struct PhysClothGrasp {
    PhysGripper gripper;
    GripLock lock;
    u8 had_gravity[GRIP_LOCK_CAPACITY];  // per locked particle, given back on release
};

// Per-particle arrays on the general heap, freed by phys_cloth_holds_free.
struct PhysClothHolds {
    PhysCloth cloth;
    u8 *pinned;
    PhysHandle *attachments;  // the anchor constraint, 0 for none
    PhysHandle *attached_to;  // the body it joins
    PhysClothGrasp *grasps;   // in the order they were made
    u32 grasp_count;
    u32 grasp_capacity;
    PhysTetherSet tethers;
};

// Why a change was refused (nothing changed then).
enum PhysHoldRefusal : u32 {
    PHYS_HOLD_DONE = 0,
    PHYS_HOLD_IS_ATTACHED,    // the particle is attached to a body
    PHYS_HOLD_IS_GRASPED,     // the particle is held by a gripper
    PHYS_HOLD_IS_PINNED,      // the particle is pinned
    PHYS_HOLD_IS_NOT_PINNED,  // unpinning a particle that is not pinned
    PHYS_HOLD_GRIPPER_HOLDS,  // the gripper already holds this cloth
    PHYS_HOLD_NO_SUCH_BODY,   // the body's handle is stale
};

void phys_cloth_holds_init(PhysClothHolds *holds, const PhysCloth *cloth);
// Frees the record's memory; what it made in the world stays (see phys_cloth_holds_clear).
void phys_cloth_holds_free(PhysClothHolds *holds);
// Removes the attachments and the tethers and unpins; for a cloth about to be removed,
// while its particles are still there.
void phys_cloth_holds_clear(PhysWorld *world, PhysClothHolds *holds);

// Each checks every index (into the cloth, in range) before it changes anything: on a
// refusal `*refused` is the first particle refused.
// Pins: refused for particles attached or grasped.
PhysHoldRefusal phys_cloth_holds_pin(PhysWorld *world, PhysClothHolds *holds, const u32 *indices, u32 count,
                                     u32 *refused);
PhysHoldRefusal phys_cloth_holds_unpin(PhysWorld *world, PhysClothHolds *holds, const u32 *indices, u32 count,
                                       u32 *refused);
// Joins the particles to `body` where they are: refused for particles pinned or attached.
PhysHoldRefusal phys_cloth_holds_attach(PhysWorld *world, PhysClothHolds *holds, const u32 *indices,
                                        u32 count, PhysHandle body, u32 *refused);
// Locks the cloth's particles between the gripper's fingers (gripper_grasp; pinned and
// attached ones stay as they are); `*kept` is how many it took, and with none no grasp is
// kept. Refused when the gripper already holds this cloth.
PhysHoldRefusal phys_cloth_holds_grasp(PhysWorld *world, PhysClothHolds *holds, const PhysGripper *gripper,
                                       u32 *kept);
// Gives back every particle the gripper holds of this cloth; returns how many.
u32 phys_cloth_holds_release(PhysWorld *world, PhysClothHolds *holds, const PhysGripper *gripper);

// Before every step: attachments to removed bodies and grasps of removed grippers go
// (the tethers are made again if anything went), and grasped particles move with their palms.
void phys_cloth_holds_before_step(PhysWorld *world, PhysClothHolds *holds);
