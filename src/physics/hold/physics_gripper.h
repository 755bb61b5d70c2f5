// Two-finger parallel gripper: a kinematic palm and two fingers hinged to its underside.
//
// The owner moves the palm (phys_gripper_move) and opens or closes the fingers
// (phys_gripper_set_opening, which rewrites the hinges' limit and drive parameters).
#pragma once

#include "physics/core/physics_world.h"

struct PhysGripper {
    PhysHandle palm;
    PhysHandle palm_shape;
    PhysHandle finger_a;
    PhysHandle finger_a_shape;
    PhysHandle finger_b;
    PhysHandle finger_b_shape;
    PhysHandle hinge_a;
    PhysHandle pivot_a;
    PhysHandle hinge_b;
    PhysHandle pivot_b;
};

#define PHYS_GRIPPER_OPEN_ANGLE 0.9424779f  // 54 degrees, also the fingers' initial tilt
#define PHYS_GRIPPER_CLOSED_ANGLE 0.05f     // smallest opening the limits allow

// What a gripper is made of; the geometry (palm, fingers, hinges) is fixed. Zero frictions,
// restitution and compliance are kept as given.
struct PhysGripperDesc {
    Vec3 palm_position = {};
    f32 finger_mass = 0.05f;  // each; > 0 (the palm is kinematic)
    f32 palm_static_friction = 1.0f;
    f32 palm_dynamic_friction = 0.8f;
    f32 finger_static_friction = 3.0f;
    f32 finger_dynamic_friction = 2.5f;
    f32 restitution = 0.1f;        // palm and fingers
    f32 drive_compliance = 5e-5f;  // of the finger drives (the limits are rigid)
    // The parts' filter. Group 0: they touch nothing until the owner sets the fingers'
    // (phys_gripper_set_finger_filters); group and mask both 0 mean all ones, as for any shape.
    u32 collision_group = 0;
    u32 collision_mask = 1;
};

// Adds 3 bodies, 3 shapes, 4 constraints and 4 joint parameters; the fingers start open.
void phys_add_gripper(PhysWorld *world, PhysGripper *out, PhysGripperDesc desc);
// Removes everything phys_add_gripper added.
void phys_remove_gripper(PhysWorld *world, const PhysGripper *g);
// The palm is kinematic: this is its only motion (see phys_body_move_kinematic).
void phys_gripper_move(PhysWorld *world, const PhysGripper *g, Vec3 palm_position);
// Each finger's angle from the palm's vertical (radians, CLOSED..OPEN): the hinge limits
// and drives both follow it. An angle outside that range (or not a number) changes
// nothing and gives false.
bool phys_gripper_set_opening(PhysWorld *world, const PhysGripper *g, f32 angle);
// Where the palm is (its centre, world frame).
Vec3 phys_gripper_palm_position(const PhysWorld *world, const PhysGripper *g);
// The opening the finger drives move toward: the last one set (or restored with a state).
f32 phys_gripper_opening(PhysWorld *world, const PhysGripper *g);
// The fingers' collision filter (what they touch while they close or stay open).
void phys_gripper_set_finger_filters(PhysWorld *world, const PhysGripper *g, u32 group, u32 mask);
