// Two-finger parallel gripper: a kinematic palm and two fingers hinged to its underside.
//
// The owner moves the palm by writing its position and opens or closes the fingers by
// rewriting the hinge limit and drive parameters (reached through the hinge records).
#pragma once

#include "physics/physics_world.h"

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

// Adds 3 bodies, 3 shapes, 4 constraints and 4 joint parameters.
void phys_add_gripper(PhysWorld *world, PhysGripper *out, Vec3 palm_position);
