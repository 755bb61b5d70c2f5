// A closed hollow box of six static inward-facing walls, each a one-face polyhedron.
#pragma once

#include "physics/core/physics_world.h"

struct PhysBoxContainerDesc {
    Vec3 position = {};                 // centre of the box
    Quat orientation = {0, 0, 0, 1};    // the walls take it too
    Vec3 half_extents = {};             // centre-to-wall distances along the box axes
    f32 restitution = 0.0f;             // copied to every wall body
    u32 collision_group = 0xFFFFFFFFu;  // group and mask both 0 also mean all ones
    u32 collision_mask = 0xFFFFFFFFu;
};

// Wall w = 2i + s: axis i (0 x, 1 y, 2 z); side 0 sits at +h_i facing -axis,
// side 1 at -h_i facing +axis.
struct PhysBoxContainer {
    PhysHandle shapes[6];
    PhysHandle bodies[6];
};

PhysBoxContainer phys_add_box_container(PhysBoxContainer *out, PhysWorld *world, PhysBoxContainerDesc desc);
// Releases the six shapes, then the six bodies, by slot index.
void phys_remove_box_container(PhysWorld *world, PhysBoxContainer c);
