// Volumetric soft body from a tetrahedral mesh: one particle per vertex, a distance
// constraint per edge, a volume constraint per tetrahedron, and collision spheres on
// the listed (surface) vertices only.
#pragma once

#include "physics/core/physics_world.h"

struct PhysSoftBodyDesc {
    f32 mass = 0.0f;  // total mass, spread by volume share
    Vec3 position = {};
    Quat orientation = {0, 0, 0, 1};  // all zero also means the identity
    Vec3 scale = {1, 1, 1};           // (0, 0, 0) also means unscaled; applied before rotating
    Vec3 velocity = {};
    f32 edge_compliance = 0.0f;
    f32 volume_compliance = 0.0f;
    const Vec3 *vertices = nullptr;
    u32 vertex_count = 0;
    const u32 *edges = nullptr;             // pairs
    u32 edge_index_count = 0;               // odd trailing entry ignored
    const u32 *tetrahedra = nullptr;        // four indices each
    u32 tetrahedron_index_count = 0;        // trailing partial tetrahedron ignored
    const u32 *surface_vertices = nullptr;  // vertices that get a sphere
    u32 surface_vertex_count = 0;
    // Where the record's handle arrays go: null puts them on the world's geometry arena,
    // kept until the world goes; an owner that removes and adds content repeatedly passes
    // an arena of its own and destroys it after the removal.
    Arena *arena = nullptr;
};

// Arrays live on the desc's arena. particles[k] is vertex k, shapes[k] is
// surface_vertices[k], edge_constraints[k] edge k, volume_constraints[k] tetrahedron k.
struct PhysSoftBody {
    u32 particle_count;
    PhysHandle *particles;
    u32 shape_count;
    PhysHandle *shapes;
    u32 edge_count;
    PhysHandle *edge_constraints;
    u32 tetrahedron_count;
    PhysHandle *volume_constraints;
};

// A mesh whose masses would not be finite and positive (zero total volume, a vertex
// in no tetrahedron, a vertex whose volume share is zero or of the wrong sign) gets
// one line on the engine log and builds nothing: `out` comes back all zero.
PhysSoftBody phys_add_soft_body(PhysSoftBody *out, PhysWorld *world, PhysSoftBodyDesc desc);
// Removes volume constraints, edge constraints, shapes, then particles, by slot index.
void phys_remove_soft_body(PhysWorld *world, PhysSoftBody body);
