// Cloth: the result record shared by the cloth builders, the grid builder and removal.
//
// A cloth is nothing but ordinary bodies, shapes and distance constraints; this record
// names them so that the owner can find (and remove) them again.
#pragma once

#include "physics/core/physics_material.h"
#include "physics/core/physics_world.h"

struct PhysCloth {
    u32 particle_count;
    PhysHandle *particles;  // builder's vertex / grid order; on the desc's arena
    u32 shape_count;        // == particle_count
    PhysHandle *shapes;     // entry k is particle k's sphere
    u32 constraint_count;
    PhysHandle *constraints;  // creation order
    // Where each particle was built, when the cloth was built flat and convex (a grid): a
    // straight line between two of them then runs inside the cloth, so their distance
    // along it is the distance between these. Null otherwise (the tethers then measure
    // along the constraints). On the desc's arena.
    Vec3 *flat_rest_positions;
};

struct PhysClothGridDesc {
    f32 mass = 0.0f;  // total, split evenly; must be > 0
    Vec3 position = {};
    Quat orientation = {0, 0, 0, 1};  // all zero also means the identity
    Vec3 scale = {1, 1, 1};           // (0, 0, 0) also means unscaled
    Vec3 velocity = {};
    f32 radius = 0.0f;   // collision sphere of every particle
    f32 spacing = 0.0f;  // before scaling
    u32 rows = 0;        // first grid index (local x)
    u32 columns = 0;     // second grid index (local y)
    f32 stretch_compliance = 0.0f;
    f32 shear_compliance = 0.0f;
    f32 bend_compliance = 0.0f;
    u32 centered = 0;             // nonzero: centred on both axes
    f32 static_friction = 0.0f;   // every particle's sphere
    f32 dynamic_friction = 0.0f;  // also its ground friction
    f32 restitution = 0.0f;       // every particle
    // Where the record's handle arrays go: null puts them on the world's geometry arena,
    // kept until the world goes; an owner that removes and adds content repeatedly passes
    // an arena of its own and destroys it after the removal.
    Arena *arena = nullptr;
    // Null: the fields above. Otherwise the fabric, which replaces mass, radius (its
    // thickness), compliances, frictions and restitution: each particle weighs its share
    // of the area, stretch and shear compliances follow each edge's length and area share,
    // and bending uses three-particle curvature stencils along rows and columns. The
    // caller checks it first (phys_cloth_material_check).
    const PhysClothMaterial *material = nullptr;
};

// Particle (r, c) is entry r * columns + c. Fills `out` and returns it. Each particle
// is placed with a jitter of up to 1% of the radius on each axis (three draws of the
// world's generator, for z, y, x), so the same seed builds the same cloth.
PhysCloth phys_add_cloth_grid(PhysCloth *out, PhysWorld *world, PhysClothGridDesc desc);

// Constraints first, then shapes, then bodies, each by slot index.
void phys_remove_cloth(PhysWorld *world, PhysCloth cloth);
