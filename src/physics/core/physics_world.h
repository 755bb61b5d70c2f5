// The physics world and the records it owns.
//
// A particle is a body: cloth and soft-body vertices are PhysBody records with
// `is_particle` set, those that collide carrying a sphere PhysShape (phys_is_particle).
// All bodies share one pool, one integrator and one velocity update. Every pass walks
// the pools' slots in order and skips dead slots; that order (creation order, reused
// slots in their old places) is the order constraints are projected in.
#pragma once

#include "common/common_arena.h"
#include "common/common_math.h"
#include "common/common_pool.h"
#include "physics/core/physics_profile.h"
#include "physics/core/physics_random.h"
#include "physics/core/physics_threads.h"

// ---- records in the pools ------------------------------------------------------

struct PhysBody {            // 120 bytes
    Vec3 position;           // centre of mass, world frame
    Vec3 previous_position;  // position at the start of the current substep
    Vec3 velocity;
    u32 is_particle;  // particles never integrate orientation
    Quat orientation;
    Quat previous_orientation;
    Vec3 angular_velocity;  // world frame, rad/s
    u32 gravity_disabled;
    u32 held;              // held by a gripper
    u32 reserved;          // keeps the record at its documented 120 bytes
    f32 inverse_mass;      // <= 0: kinematic or static
    u32 rotates;           // has an inertia tensor
    Vec3 inverse_inertia;  // diagonal, body frame
    f32 restitution;
};
static_assert(sizeof(PhysBody) == 120, "body record layout");

enum PhysShapeKind : u32 {
    PHYS_SHAPE_SPHERE = 0,
    PHYS_SHAPE_POLYHEDRON = 1,
};

struct PhysShape {  // 96 bytes
    u32 kind;       // PhysShapeKind
    PhysHandle body;
    f32 radius;  // sphere radius, or bounding radius around the body centre
    f32 static_friction;
    f32 dynamic_friction;  // also the ground friction
    u32 collision_group;
    u32 collision_mask;
    u32 face_vertex_count;  // vertices per face (4 for a box)
    Vec3 *vertices;         // body frame, on geometry_arena
    u32 vertex_count;
    u32 *face_indices;
    u32 face_index_count;
    Vec3 *face_normals;  // outward unit normals, body frame
    u32 face_count;
    u8 reserved[8];  // keeps the record at its documented 96 bytes
};
static_assert(sizeof(PhysShape) == 96, "shape record layout");

// What a particle is, the one test for it: a body flagged `is_particle` (a point mass that
// never turns; made by phys_particle_body), colliding through a sphere on it. A rigid
// sphere is none, however small. The step's particle grid is another matter: it lists every
// shape no wider than `particle_radius_max` (phys_shape_in_particle_grid), particles and
// small rigid parts (a gripper's fingers) alike, and the passes ask this test of each.
inline bool phys_is_particle(const PhysBody *body, const PhysShape *shape) {
    return body->is_particle && shape->kind == PHYS_SHAPE_SPHERE;
}

// The collision filter, the one test every pass and query uses: each side's mask must
// accept the other's group.
inline bool phys_filter_accepts(u32 group_a, u32 mask_a, u32 group_b, u32 mask_b) {
    return (mask_a & group_b) != 0 && (group_a & mask_b) != 0;
}

enum PhysConstraintKind : u32 {
    PHYS_CONSTRAINT_DISTANCE = 0,
    PHYS_CONSTRAINT_ANCHOR = 1,
    PHYS_CONSTRAINT_BOX_LIMIT = 2,
    PHYS_CONSTRAINT_TET_VOLUME = 3,
    PHYS_CONSTRAINT_MESH_VOLUME = 4,
    PHYS_CONSTRAINT_ORIENTATION = 5,
    PHYS_CONSTRAINT_HINGE = 6,
    PHYS_CONSTRAINT_ANGLE_LIMIT = 7,
    PHYS_CONSTRAINT_TWIST_LIMIT = 8,
    PHYS_CONSTRAINT_BEND = 9,
};

struct PhysDistancePayload {
    f32 rest_length;
    u32 push_only;  // acts only when closer than rest_length
};
struct PhysAnchorPayload {
    Vec3 anchor_a;  // body A frame
    Vec3 anchor_b;  // body B frame
    u32 use_axis;
    Vec3 axis;  // body A frame
    f32 rest_length;
    u32 pull_only;  // acts only when farther apart than rest_length
};
struct PhysBoxLimitPayload {
    Vec3 axis_1, axis_2, axis_3;  // body A frame
    f32 min_1, max_1, min_2, max_2, min_3, max_3;
};
struct PhysTetVolumePayload {
    PhysHandle body_c;
    PhysHandle body_d;
    f32 rest_volume;
};
struct PhysHingePayload {
    Vec3 axis_a, ref_a;  // body A frame
    Vec3 axis_b, ref_b;  // body B frame
    PhysHandle limit;    // joint parameter, 0 = none
    PhysHandle drive;    // joint parameter, 0 = none
};
struct PhysAngleLimitPayload {
    Vec3 axis_a;  // body A frame
    Vec3 axis_b;  // body B frame
    f32 min_angle;
    f32 max_angle;
};
struct PhysTwistLimitPayload {
    Vec3 axis_a, ref_a;  // body A frame
    Vec3 axis_b, ref_b;  // body B frame
    f32 min_angle;
    f32 max_angle;
};
// Bending of a cloth: a stencil of three or four particles (a, b, c and, when d is
// nonzero, d) whose weighted sum v = k_a x_a + k_b x_b + k_c x_c + k_d x_d is a discrete
// curvature; the constraint keeps |v| at its rest value. The weights sum to zero, so the
// stencil ignores translation; being a length, |v| ignores rotation too.
struct PhysBendPayload {
    PhysHandle body_c;
    PhysHandle body_d;  // 0: a three-particle stencil
    f32 weights[4];
    f32 rest;
};
// The mesh-volume payload replaces the header's two body handles (it starts at
// offset 16) and continues into the payload words.
struct PhysMeshVolumePayload {
    f32 pressure;
    f32 rest_volume;
    PhysHandle *particles;
    u32 particle_count;
    u32 *triangles;  // three indices into `particles` per triangle
    u32 triangle_index_count;
};

struct PhysConstraint {  // 96 bytes
    u32 kind;            // PhysConstraintKind; other values are ignored
    f32 lambda;          // accumulated multiplier
    f32 compliance;      // inverse stiffness; 0 = rigid
    union {
        struct {
            PhysHandle body_a;
            PhysHandle body_b;
            union {
                PhysDistancePayload distance;
                PhysAnchorPayload anchor;
                PhysBoxLimitPayload box_limit;
                PhysTetVolumePayload tet_volume;
                PhysHingePayload hinge;
                PhysAngleLimitPayload angle_limit;
                PhysTwistLimitPayload twist_limit;
                PhysBendPayload bend;
                u32 words[16];
            };
        };
        PhysMeshVolumePayload mesh_volume;
    };
};
static_assert(sizeof(PhysConstraint) == 96, "constraint record layout");

struct PhysJointParam {  // 16 bytes
    f32 lambda;
    f32 compliance;
    f32 angle_a;  // drive: target angle; limit: lower bound
    f32 angle_b;  // limit: upper bound
};
static_assert(sizeof(PhysJointParam) == 16, "joint parameter record layout");

// ---- per-step and per-substep scratch ------------------------------------------

struct PhysParticleEntry {
    Vec3 position;  // the shape's body position at the start of the step
    PhysHandle shape;
};

// A listed particle's body and sphere as the passes over particles need them (the
// polyhedron loop and the pair pass). `body` is null when the particle must take the
// general pair path: its shape is not a sphere or its body not a particle.
struct PhysParticleRef {  // 32 bytes
    PhysBody *body;
    f32 radius;
    u32 collision_group;
    u32 collision_mask;
    f32 static_friction;
    f32 dynamic_friction;
    u32 still;  // a particle body that does not rotate: contacts move its position only
};
static_assert(sizeof(PhysParticleRef) == 32, "particle reference layout");

struct PhysParticleGrid {
    Arena *arena;
    f32 cell_size;
    u32 particle_count;
    u32 *sorted;  // particle indices sorted by hash bucket
    u32 bucket_count;
    u32 *bucket_start;  // bucket_count + 1 entries
};

struct PhysNeighborLists {
    u32 *offsets;  // particle_count + 1 entries
    u32 particle_count;
    PhysHandle *handles;  // neighbour shape handles
    u32 total;
};

// Grow-only buffers kept across steps, named by their use.
enum PhysStepBufferId : u32 {
    PHYS_STEP_BUFFER_BUCKET_OF = 0,
    PHYS_STEP_BUFFER_SEARCH_BOX,
    PHYS_STEP_BUFFER_PARTICLE_CELL,
    PHYS_STEP_BUFFER_CELL_TABLE,
    PHYS_STEP_BUFFER_CELL_ENTRIES,
    PHYS_STEP_BUFFER_CELL_COUNTS,
    PHYS_STEP_BUFFER_CELL_PLANES,
    PHYS_STEP_BUFFER_CANDIDATES,
    PHYS_STEP_BUFFER_NEIGHBOR_HANDLES,
    PHYS_STEP_BUFFER_NEIGHBOR_INDEX,
    PHYS_STEP_BUFFER_PARTICLE_REFS,
    PHYS_STEP_BUFFER_PAIR_POINTS,
    PHYS_STEP_BUFFER_SOLVER_POINTS,
    PHYS_STEP_BUFFER_NEAR_REFERENCE,
    PHYS_STEP_BUFFER_NEAR_OFFSETS,
    PHYS_STEP_BUFFER_NEAR_PAIRS,
    PHYS_STEP_BUFFER_PARTICLE_OF_BODY,
    PHYS_STEP_BUFFER_JOINED_OFFSETS,
    PHYS_STEP_BUFFER_JOINED,
    PHYS_STEP_BUFFER_NEAR_ON_SHEET_OFFSETS,
    PHYS_STEP_BUFFER_NEAR_ON_SHEET,
    PHYS_STEP_BUFFER_NEAR_ON_SHEET_MARK,
    PHYS_STEP_BUFFER_SOLVE_SCHEDULE,
    PHYS_STEP_BUFFER_MOVE_REGION,
    PHYS_STEP_BUFFER_MOVE_REGION_BOXES,
    PHYS_STEP_BUFFER_RESIDUALS,
    PHYS_STEP_BUFFER_RESIDUAL_MARKS,
    PHYS_STEP_BUFFER_NEIGHBOR_OFFSETS,
    PHYS_STEP_BUFFER_NEIGHBOR_MADE_AT,
    PHYS_STEP_BUFFER_NEIGHBOR_ORDER,
    PHYS_STEP_BUFFER_SOLVER_OFFSETS,
    PHYS_STEP_BUFFER_CELL_SORT,
    PHYS_STEP_BUFFER_CELL_PAIRS,
    PHYS_STEP_BUFFER_SHEET_OFFSETS,
    PHYS_STEP_BUFFER_SHEET_LINKS,
    PHYS_STEP_BUFFER_SHEET_OF,
    PHYS_STEP_BUFFER_SHEET_LINK_REST,
    PHYS_STEP_BUFFER_SHEET_CROSS_PAIRS,
    PHYS_STEP_BUFFER_STILL_NODES,
    PHYS_STEP_BUFFER_COUNT = 39,
};
struct PhysStepBuffer {
    void *data;
    u64 bytes;
};
struct PhysWorld;
// At least `bytes` of the buffer `id`; the contents survive only with `keep`.
void *phys_step_buffer(PhysWorld *world, u32 id, u64 bytes, bool keep = false);

// Grow-only buffers each thread of the world's pool has of its own (worker index of
// phys_parallel_for_workers), named by their use.
enum PhysWorkerBufferId : u32 {
    PHYS_WORKER_BUFFER_CANDIDATES = 0,
    PHYS_WORKER_BUFFER_NEAR_MARK,
    PHYS_WORKER_BUFFER_FOUND_INDEX,
    PHYS_WORKER_BUFFER_FOUND,
    PHYS_WORKER_BUFFER_CELL_ENTRIES,
    PHYS_WORKER_BUFFER_COUNT = 5,
};
// Makes room for the buffers of the pool's threads; called before a job that uses them.
void phys_worker_buffers_reserve(PhysWorld *world);
// Every thread's buffer `id` to at least `bytes`, to the byte (no room to spare), its
// contents not kept; from the stepping thread, outside a job.
void phys_worker_buffers_match(PhysWorld *world, u32 id, u64 bytes);
// Worker `worker`'s buffer `id`, as phys_step_buffer; safe from that worker's thread.
void *phys_worker_buffer(PhysWorld *world, u32 worker, u32 id, u64 bytes, bool keep = false);

struct PhysBody;
struct PhysContactNode {
    PhysContactNode *next;
    f32 dynamic_friction;  // combined; friction applies only when > 0
    PhysBody *body_a;
    PhysBody *body_b;
    Vec3 r_a;
    Vec3 r_b;
    Vec3 normal;
    f32 normal_force;     // normal multiplier times 1/sdt^2
    f32 normal_velocity;  // relative contact-point velocity along the normal, before the solve
    f32 restitution;      // combined
    u32 friction_only;    // a rigid pair's friction: at zero lever arms, no normal part
    u32 held;             // 1 (A) or 2 (B): a particle a still surface holds, immovable here
};

struct PhysWorld;
typedef void (*PhysSubstepFn)(PhysWorld *world, u32 substep_index, u32 substep_count, f32 substep_dt,
                              void *user);

// ---- world ---------------------------------------------------------------------

struct PhysWorldDesc {
    u64 substeps = 16;                // 0 takes 16
    f32 gravity_y = -10.0f;           // any finite value, 0 included
    f32 speed_limit_length = 0.0f;    // 0 = no clamp
    f32 particle_cell_size = 0.01f;   // 0 takes 0.01
    f32 particle_radius_max = 0.01f;  // 0 takes 0.01
    u32 restitution_combine = 0;      // 0 min, 1 max, 2 mean, other: first body's
    u32 static_friction_combine = 0;
    u32 dynamic_friction_combine = 0;
    u32 solver = 0;      // PhysSolver
    u32 iterations = 1;  // constraint sweeps per substep (either order); 0 takes 1
    u32 seed = 1;        // the world's jitter generator; 0 takes 1
    u32 ground_enabled = 0;
    f32 ground_height = 0.0f;
    f32 damping = 0.0f;  // per substep, used only when 0 < d < 1
    u32 record_contacts = 0;
    f32 speed_limit_factor = 1.0f;  // 0 takes 1
    u32 position_residuals = 1;     // see PhysWorldSettings
    u32 particle_grid_fit = 0;      // see PhysWorldSettings
    u32 stretch_solve = 0;          // PhysStretchSolve; refused as phys_world_configure refuses it
    u32 threads = 0;  // threads a step runs on, the caller's included; 0: every core the process may use
};

// What the world's behaviour is set by: the descriptor, the settings parser, or a caller
// handing them back whole between steps (phys_world_configure).
struct PhysWorldSettings {
    u64 substeps;
    f32 gravity_y;
    u32 ground_enabled;
    u32 record_contacts;
    f32 ground_height;
    f32 damping;  // per substep, used only when 0 < d < 1
    u32 restitution_combine;
    u32 static_friction_combine;
    u32 dynamic_friction_combine;
    f32 speed_limit_length;
    f32 speed_limit_factor;
    f32 particle_cell_size;
    f32 particle_radius_max;
    u32 solver;  // PhysSolver
    // Constraint sweeps per substep. Past the first, each sweep carries the multipliers the
    // substep gathered so far (full XPBD), so more sweeps converge to the compliance and
    // never stiffen it; 1 is the single pass.
    u32 iterations;
    // Carry what float32 rounding leaves out of the positions through each step
    // (physics_residual.h), so that compliant constraints settle where their load puts
    // them and bodies at rest keep no velocity of a float step per substep. On by default;
    // off, the step rounds every move to the positions as they are.
    u32 position_residuals;
    // Nonzero: the particle grid's cells and largest radius widen to the diameter of every
    // particle the builders add (phys_world_fit_particle_shapes), so particles of any size
    // meet; zero: they stay as set.
    u32 particle_grid_fit;
    // How the stretch of compliant links between particles is solved (PhysStretchSolve).
    u32 stretch_solve;
};

// Whether the step lists a shape in its particle grid (neighbour lists, pair pass) rather
// than with the other shapes (each pair tested): a broad-phase choice by size alone.
inline bool phys_shape_in_particle_grid(const PhysWorldSettings *settings, const PhysShape *shape) {
    return settings->particle_radius_max >= shape->radius;
}

// The order of the position solve.
enum PhysSolver : u32 {
    PHYS_SOLVER_GAUSS_SEIDEL = 0,  // every constraint in slot order (by the schedule's phases)
    PHYS_SOLVER_JACOBI = 1,        // distances by colour (physics_solver_jacobi.cpp), then the rest
};

// How each substep solves the compliant distance constraints between particles (a cloth's
// stretch and shear links). One sweep of projections leaves each link yielding
// alpha + w h^2 where its material says alpha: under a steady load a finer cloth (larger w)
// or fewer substeps (larger h) hang softer. The global solve (physics_solver_global.cpp)
// moves them all at once by one linear solve over the whole network, whose rest state under
// a steady load is the material's at any resolution and substep count.
// The global solve projects the other constraints once a substep in slot order: it takes
// the Gauss-Seidel order and one iteration, and the settings refuse it with any other.
enum PhysStretchSolve : u32 {
    PHYS_STRETCH_SOLVE_SWEEPS = 0,  // with the other constraints, in the world's solver order
    PHYS_STRETCH_SOLVE_GLOBAL = 1,  // one sparse solve a substep, then the other constraints
};

// The constraint colours (physics_solver_coloring.cpp): every live constraint, greedily in
// slot order, in the lowest colour none of its bodies and joint parameters has yet, so that
// no two of one colour share a record they write. The Jacobi order takes its distances
// from them. Kept while the world's structure stays as it was. Arrays on the general heap.
#define PHYS_COLOUR_NONE 0xFFFFFFFFu
// What colours were made from, per constraint slot (a caller may change a record in place):
// its generation, kind and a hash of the bodies and joint parameters it touches.
struct PhysColouringKey {
    i32 generation;
    u32 kind;
    u64 touched;
};
struct PhysConstraintColoring {
    u32 version;          // topology_version + 1 they were made for; 0 none
    u32 slot_count;       // constraint slots they were made for
    u32 body_slot_count;  // body and joint parameter slots they were made for
    u32 param_slot_count;
    PhysHandle *constraints;  // the constraints by colour, slot order within one
    u32 count;
    u32 *colour_start;  // color_count + 1 offsets into `constraints`
    u32 color_count;
    u32 *colour_of;  // per constraint slot: its colour, PHYS_COLOUR_NONE for a dead slot
    u32 *flags;      // per constraint slot: 1 for a distance, which the Jacobi order projects by colour
    u32 flags_count;
    PhysColouringKey *keys;  // per constraint slot
};

// What a step derives from the records and works in: made again every step (or
// substep), on the frame and substep arenas or in grow-only buffers kept between steps.
struct PhysStepScratch {
    PhysParticleGrid particle_grid;
    PhysNeighborLists neighbors;
    u32 particle_count;
    PhysParticleEntry *particles;
    u32 other_shape_count;
    PhysHandle *other_shapes;
    // `particles` resolved to their bodies and spheres. Inside a step without substep
    // callbacks nothing adds, removes or changes shapes, so they are resolved once and
    // serve every substep (`refs_for_step`); otherwise at every use.
    PhysParticleRef *particle_refs;  // null: not resolved yet
    u32 refs_for_step;
    u32 refs_distinct_bodies;         // no body carries two listed shapes
    PhysContactNode *contacts;        // this substep's, for the velocity pass
    PhysContactNode *rigid_contacts;  // this substep's rigid contact points, for the same
    // Contact points of rigid bodies (polyhedra with polyhedra and with the ground), found
    // once a step with a margin and measured again in every substep.
    struct PhysRigidPoint *rigid_points;
    u32 rigid_point_count;
    u32 rigid_points_found;  // set inside a step, once its points are found
    // Per body slot, this substep: the outward normal of what holds a particle (a still
    // surface it was pushed out of: the ground, a static body; or a held particle), zero
    // for none. Null while the world has no particles.
    Vec3 *particle_support;
    u32 particle_support_count;
    // Per body slot, kept beside `particle_support`: the tethers that held a particle at its
    // length in this substep's constraint pass (see PhysTetherHold).
    struct PhysTetherHold *particle_tethers;
    // While the pair pass meets a dynamic rigid body's particles: their contacts, gathered
    // to be solved together (physics_collision_body_particles.cpp); else null.
    struct PhysBodyParticleBatch *body_particles;
    // Per body slot while a step runs, else null: what rounding left out of the positions
    // (physics_residual.h).
    struct PhysResidual *residuals;
    struct PhysResidualMark *residual_marks;
    u32 residual_count;  // body slots they cover
    // The constraint pass's schedule, kept in its step buffer from one step to the next
    // while the constraints it was made from stay the same (checked every step).
    struct PhysSolveSchedule *schedule;  // null: none made yet
    // The global stretch solve's links and factor (physics_solver_global.h), kept while
    // what they were made from stays the same (checked every step); null: none made yet.
    struct PhysGlobalStretch *global_stretch;
    // Working memory the step reuses from one step to the next (grow-only, general heap),
    // so the hot passes never fault fresh pages in. Freed by phys_world_destroy.
    PhysStepBuffer buffers[PHYS_STEP_BUFFER_COUNT];
    // The same per thread of the pool: PHYS_WORKER_BUFFER_COUNT for each of `worker_threads`.
    PhysStepBuffer *worker_buffers;
    u32 worker_threads;
    // Neighbour i of the lists as a particle index, valid while `neighbors.handles` is
    // `neighbor_index_of` (lists built by the step itself, not set from outside).
    u32 *neighbor_index;
    const PhysHandle *neighbor_index_of;
    // The lists' search radius, and whether the particle pass's list of near pairs still
    // belongs to them (cleared whenever the lists are built again).
    f32 neighbor_search_radius;
    // Lists searched with less than the speed limit's reach hold while no particle has
    // moved by `neighbor_skin` from where they were made (its entry in `particles`): the
    // step checks before each substep and makes them again once one has. 0: they serve
    // the whole step, as the speed limit bounds the travel.
    f32 neighbor_skin;
    // Lists made with a skin outlive their step: the next one keeps them while they hold
    // and its particles are those they were made for (PHYS_STEP_BUFFER_NEIGHBOR_MADE_AT,
    // which the kept lists' `particles` then point to). `neighbors_kept_version`:
    // topology_version + 1 they were made for, 0 none to keep.
    u32 neighbors_kept_version;
    f32 neighbors_kept_radius_largest;
    // Lists made with a skin also split the particles' box into cubic regions of this
    // side, each particle's region kept (PHYS_STEP_BUFFER_MOVE_REGION), so that the check
    // can tell close pairs' moves from far ones'. 0 dims: no regions.
    f32 move_region_size;
    u32 move_region_dims[3];
    // How far the listed particles' velocities spread when the lists were made: half the
    // diagonal of their bounding box, m/s. Particles moving together (a falling cloth)
    // keep their distances, whatever their speed.
    f32 particle_speed_spread;
    f32 particle_radius_largest;  // of the listed shapes
    u32 near_pairs_valid;
    // Particles' contact-node slots of the passes against still polyhedra
    // (PHYS_STEP_BUFFER_STILL_NODES): taken so far in this substep's pair pass, and the most
    // any pair pass wanted, which the buffer is grown to before the next one begins.
    u32 still_nodes_taken;
    u32 still_nodes_wanted;
    // Passes the near pairs served since they were made, and passes still to run on the
    // whole lists: near pairs that fail on their first reuse (particles moving their margin
    // every substep) cost a pass over the lists each time for nothing.
    u32 near_pairs_served;
    u32 near_pairs_rest;
    u32 near_on_sheet_version;  // topology_version + 1 the lists were made for; 0 = none
    u32 near_on_sheet_count;    // particle count they were made for
    // The listed particles' links (physics_collision_sheet.cpp), and their least radius:
    // the topology_version + 1 and the particle count each was made for (0: none).
    u32 sheet_links_version;
    u32 sheet_links_count;
    u32 sheet_radius_least_version;
    u32 sheet_radius_least_count;
    f32 sheet_radius_least;
    // The listed pairs whose particles are on different sheets, for the lists of build
    // `sheet_cross_build` (diagnostics.neighbor_builds + 1; 0: none) and topology
    // `sheet_cross_version` (topology_version + 1).
    u64 sheet_cross_build;
    u32 sheet_cross_version;
    u32 sheet_cross_count;
    // diagnostics.neighbor_builds as the last swept pass found it: lists made since were
    // made within the substep.
    u64 sheet_swept_builds;
    // Fast pairs the pair pass left to the swept pass, particle then bead (substep arena).
    u32 *sheet_deferred;
    u32 sheet_deferred_count;
    u32 sheet_deferred_cap;
};

// Switched by TORV_PROFILE_PHYS_STEP and TORV_PHYS_SUBSTEP_TRACE as they were when the
// world was created; the step itself never reads the environment.
struct PhysWorldDiagnostics {
    u32 profile_step;            // add each step's wall time to the shared profile totals
    u32 substep_trace;           // a log line on the first, last and every 8th substep
    PhysPhaseTimes phase_times;  // off unless a benchmark enables it
    u64 neighbor_builds;         // neighbour lists made, counted for benchmarks
};

// Particles held still by phys_particle_pin, with what unpinning gives back. Kept on the
// general heap, freed with the world.
struct PhysPinTable {
    PhysHandle *bodies;
    f32 *inverse_masses;
    u32 *gravity_disabled;
    u32 count;
    u32 capacity;
};

struct PhysWorld {
    Arena *arena;           // persistent; holds this record
    Arena *frame_arena;     // reset at the start of every step
    Arena *substep_arena;   // reset at the start of every substep
    Arena *geometry_arena;  // persistent shape geometry and content handle arrays
    PhysWorldSettings settings;
    // The records. Particles are bodies with `is_particle` and a sphere shape; rigid
    // bodies are the other bodies, with their shapes, constraints and joint parameters.
    Pool bodies;        // PhysBody
    Pool shapes;        // PhysShape
    Pool constraints;   // PhysConstraint
    Pool joint_params;  // PhysJointParam
    // The ground plane as a body: static, at y = ground_height, never moving, so contacts
    // with it take the same path as contacts with any other static surface.
    PhysBody ground_body;
    // Counts additions and removals made through the construction functions, so that what
    // the step derives from the world's structure (which particles are near each other on
    // a sheet) is made again only when the structure changed.
    u32 topology_version;
    // Draws of the builders' jitter, seeded from the descriptor.
    PhysRandom random;
    PhysConstraintColoring coloring;
    PhysPinTable pins;
    // Called before and after every substep, with the user pointer.
    PhysSubstepFn pre_substep;
    void *pre_substep_user;
    PhysSubstepFn post_substep;
    void *post_substep_user;
    PhysStepScratch step;
    PhysWorldDiagnostics diagnostics;
    // The threads the step's passes run on (physics_threads.h); null runs them on the
    // stepping thread.
    PhysThreadPool *threads;
};

// Needs no set-up by the caller: any thread can create, fill and step a world, and
// worlds on different threads share nothing but the optional step profile's totals
// (TORV_PROFILE_PHYS_STEP), which sum over all worlds under a lock. The diagnostic
// switches TORV_PROFILE_PHYS_STEP and TORV_PHYS_SUBSTEP_TRACE are read here, once.
PhysWorld *phys_world_create(PhysWorldDesc desc);
void phys_world_destroy(PhysWorld *world);
void phys_world_step(PhysWorld *world, f32 dt);
// Settings a caller changes between steps: the whole record at once (read it from
// world->settings, change what is wanted, hand it back). Settings that do not go together
// (phys_world_settings_check) are refused: false, one logged line, nothing changed.
bool phys_world_configure(PhysWorld *world, const PhysWorldSettings *settings);
// Whether the settings go together; false with one line saying why in `error`. Only the
// stretch solve has a condition: 'global' with solver 'gauss_seidel' and iterations 1. A
// descriptor that asks for it otherwise makes a world whose stretch is solved by sweeps,
// with the same line logged.
bool phys_world_settings_check(const PhysWorldSettings *settings, char *error, u64 error_size);
// The threads a step runs on, the caller's included (0: every core the process may use,
// at most PHYS_THREADS_MAX). Results do not depend on it. Call between steps.
void phys_world_set_threads(PhysWorld *world, u32 thread_count);
u32 phys_world_threads(const PhysWorld *world);
// Widens the particle grid's cells and its largest particle radius to a particle of this
// radius's diameter where they are smaller; never narrows them.
void phys_world_fit_particle_radius(PhysWorld *world, f32 radius);
// With `particle_grid_fit` set, fits the grid to each of these particle spheres (null or
// dead handles are skipped); otherwise does nothing. The builders call it for what they add.
void phys_world_fit_particle_shapes(PhysWorld *world, const PhysHandle *shapes, u32 count);
// Live bodies, particles included.
u32 phys_world_body_count(const PhysWorld *world);
