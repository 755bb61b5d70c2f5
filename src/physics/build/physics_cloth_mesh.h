// Cloth from any triangle mesh, given as vertices and an edge list.
//
// Which vertex pairs are joined, and how softly, comes from walking the edge graph a
// few rings outward from every vertex and matching the direction to each reached
// vertex against that ring's templates: ring 1 gives stretch, further rings shear and
// bend, axis templates give directional (warp/weft) stiffness.
#pragma once

#include "physics/build/physics_cloth.h"

struct PhysConstraintTemplate {
    f32 compliance;     // added to every pair it matches
    u32 any_direction;  // nonzero: matches every pair of its ring
    Vec3 axis;          // otherwise: matches when the unscaled direction is this axis
};

struct PhysClothMeshDesc {
    f32 mass = 0.0f;  // total, split evenly; must be > 0
    Vec3 position = {};
    Quat orientation = {0, 0, 0, 1};  // all zero also means the identity
    Vec3 scale = {1, 1, 1};           // (0, 0, 0) also means unscaled; applied before rotating
    Vec3 velocity = {};
    u32 radius_mode = 0;    // 0 fixed; 1 half the shortest, 2 half the longest incident rest length
    f32 radius = 0.0f;      // mode 0 with 0: the world's speed_limit_length
    f32 max_radius = 0.0f;  // clamp for modes 1 and 2
    f32 min_radius = 0.0f;
    u32 collision_group = 0;  // only decide whether the cloth collides with itself
    u32 collision_mask = 0;
    const Vec3 *vertices = nullptr;
    u32 vertex_count = 0;
    const u32 *edges = nullptr;  // pairs
    u32 edge_index_count = 0;
    const PhysConstraintTemplate *const *ring_templates = nullptr;  // one array per ring
    const i32 *ring_template_counts = nullptr;
    i32 ring_count = 0;           // capped at PHYS_CLOTH_MAX_RINGS
    i32 buckets_per_vertex = 0;   // below 1 counts as 1
    f32 static_friction = 0.0f;   // every particle's sphere
    f32 dynamic_friction = 0.0f;  // also its ground friction
    f32 restitution = 0.0f;       // every particle
    // Where the record's handle arrays go: null puts them on the world's geometry arena,
    // kept until the world goes; an owner that removes and adds content repeatedly passes
    // an arena of its own and destroys it after the removal.
    Arena *arena = nullptr;
    // Null: the fields above. Otherwise the fabric: it replaces mass, radius (mode 0 with
    // its thickness), frictions, restitution, the edge list and the ring templates. The
    // constraints then come from `triangles`: a stretch constraint per edge with
    // alpha = L^2 / (k A_e) (A_e a third of the adjacent triangles' area), and a bending
    // stencil across every edge shared by two triangles; the triangles' edges carry the
    // shear, so the material's shear stiffness is not used. Vertices weigh a third of
    // their triangles' area. The caller checks it first (phys_cloth_material_check).
    const PhysClothMaterial *material = nullptr;
    const u32 *triangles = nullptr;  // three vertex indices per triangle, all below vertex_count
    u32 triangle_index_count = 0;
};

// The make-up most meshes without a fabric take: ring 1 (the triangles' edges) stretches
// at `stretch_compliance`, and with `bends` ring 2 (vertices two edges apart) bends at
// `bend_compliance`; four pair buckets a vertex. Points `desc` into `rings`, which must
// outlive the build.
struct PhysClothMeshRings {
    PhysConstraintTemplate stretch[1];
    PhysConstraintTemplate bend[1];
    const PhysConstraintTemplate *rings[2];
    i32 counts[2];
};
void phys_cloth_mesh_stretch_and_bend(PhysClothMeshDesc *desc, PhysClothMeshRings *rings,
                                      f32 stretch_compliance, bool bends, f32 bend_compliance);

// The walk enumerates every path up to ring_count steps: cost grows as degree^rings.
#define PHYS_CLOTH_MAX_RINGS 8

// Unordered vertex pair with its accumulated compliance.
struct PhysPairEntry {
    PhysPairEntry *next;
    u32 a;  // order of the first insertion
    u32 b;
    f32 compliance;
};

struct PhysPairTable {
    Arena *arena;
    PhysPairEntry **buckets;
    u32 bucket_count;
    u32 count;
};

// djb2 over the four bytes of x, least significant first, in 64-bit arithmetic.
u64 phys_pair_hash(u32 x);
// Finds (a, b) or (b, a), or inserts (a, b) at the head of its bucket with compliance 0.
PhysPairEntry *phys_pair_table_get(PhysPairTable *t, u32 a, u32 b);

struct PhysAdjacencyNode {
    PhysAdjacencyNode *next;
    u32 index;
};

struct PhysClothWalk {
    const PhysClothMeshDesc *desc;
    PhysAdjacencyNode **adjacency;  // per vertex, newest neighbour first
    PhysPairTable *pairs;
    i32 ring_count;
};

// Walks from x, d rings out from root a, adding matching templates' compliances to (a, e).
void phys_cloth_walk(PhysClothWalk *w, u32 a, u32 x, i32 d);

// Particle k and shape k belong to vertex k. Fills `out` and returns it. Each vertex is
// jittered by up to 1% of `radius` per axis from the world's generator (three draws,
// the last one on x).
PhysCloth phys_add_cloth_mesh(PhysCloth *out, PhysWorld *world, PhysClothMeshDesc desc);
