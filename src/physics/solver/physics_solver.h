// Position-level solve of one substep: projection of the nine constraint kinds, the
// Gauss-Seidel and Jacobi orders, the constraint colouring and multiplier handling.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "physics/core/physics_world.h"

// Projects one constraint with the current positions and orientations.
// `alpha_factor` is 1/sdt^2; each record's compliance is multiplied by it.
void phys_constraint_project(PhysConstraint *c, PhysWorld *world, f32 alpha_factor);
// The constraint colours (physics_solver_coloring.cpp): every live constraint, greedily in
// slot order, takes the lowest colour none of its bodies and joint parameters has yet. The
// passes make them again when the world's structure or a record's kind or bodies changed.
void phys_world_build_coloring(PhysWorld *world);
bool phys_world_coloring_current(const PhysWorld *world);
void phys_world_coloring_free(PhysWorld *world);
void phys_world_reset_lambdas(PhysWorld *world);
void phys_world_reset_joint_lambdas(PhysWorld *world);  // the joint parameters' only
// Clears `held` of every valid body in the list.
void phys_bodies_release(PhysWorld *world, const PhysHandle *handles, u32 count);

// ---- schedule of the Gauss-Seidel constraint pass ---------------------------------

// The slot-order pass is one long chain through shared bodies. Any order in which every
// constraint still comes after each earlier constraint that touches one of its records
// gives bit-identical positions and multipliers. The schedule cuts the slot order into
// phases, stretches of consecutive slots in which the constraints fall into components
// that share no record (a cloth's rows, its columns, its diagonals: each family of a grid
// is a set of chains). A phase's components may run side by side, on any number of
// threads, each in its own dependency order, with the slot order's bits; the phases run
// one after another. Inside a component, constraints of one dependency level overlap in
// the CPU, four distances at a time.
// A distance constraint's fields are copied in, so the pass reads one compact array; its
// multiplier accumulates here and is written back to the record after every pass.
struct PhysScheduleEntry {  // 32 bytes
    u32 slot;
    u32 kind;    // distance, or another kind projected from its record
    u32 body_a;  // body slot indices, checked when the schedule was built
    u32 body_b;
    f32 rest_length;
    f32 compliance;
    u32 push_only;
    f32 lambda;
};
static_assert(sizeof(PhysScheduleEntry) == 32, "schedule entry layout");
// A body as the compact pass's distance projections need it: 16 bytes instead of a
// 120-byte record.
struct PhysSolverPoint {
    Vec3 position;
    f32 w;  // inverse mass, 0 for a body that corrections do not move
};
static_assert(sizeof(PhysSolverPoint) == 16, "solver point layout");
inline PhysSolverPoint phys_solver_point(const PhysBody *b) {
    return PhysSolverPoint{b->position, b->inverse_mass > 0.0f ? b->inverse_mass : 0.0f};
}

// Four distance entries on eight different bodies, projected side by side: where their
// bodies' solver points are and their constants as the four lanes take them, and their
// multipliers while the step runs (given back to the entries by phys_solve_schedule_finish).
// The points' inverse masses are kept here as lanes too, copied from the points whenever
// one of them changed (PhysSolveSchedule::group_masses_valid), so that the projection
// loads them instead of picking them out of the eight points.
struct PhysScheduleGroup4 {  // 128 bytes
    u32 point_a[4];          // byte offsets into the solver points, 16 per body slot
    u32 point_b[4];
    f32 rest_length[4];
    f32 compliance[4];
    u32 push_only[4];  // all ones where the entry acts only when closer than rest
    f32 lambda[4];
    f32 w_a[4];  // the points' inverse masses, as in the points
    f32 w_b[4];
};
static_assert(sizeof(PhysScheduleGroup4) == 128, "schedule group layout");

// A group's four constraints' offsets between their bodies' origins, body_b's less
// body_a's, for the step (the compact pass with residuals, physics_residual.h).
struct PhysScheduleOffsets4 {
    f32 x[4], y[4], z[4];
};

// A stretch of the compact pass: groups [group_begin, group_end), then the entries
// [entry_begin, entry_end) one at a time.
struct PhysScheduleRun {
    u32 group_begin, group_end;
    u32 entry_begin, entry_end;
};

// Components of one phase run together as a bundle: its entries [entry_begin, entry_end),
// through its runs [run_begin, run_end) in the compact pass.
struct PhysScheduleBundle {
    u32 entry_begin, entry_end;
    u32 run_begin, run_end;
};

// What a schedule was made from, per constraint slot.
struct PhysScheduleSlotKey {
    i32 generation;
    u32 kind;
    PhysHandle body_a, body_b;
    u64 records;  // hash of every record it touches
};

struct PhysSolveSchedule {
    PhysScheduleEntry *entries;  // by phase, bundle and level, slot order within a level
    u32 count;
    u32 two_body_only;  // every entry moves only its body_a and body_b
    // Compact pass only: aligned fours of a bundle's entries that are distance constraints
    // on eight different bodies give the same results in any order, so also all at once;
    // they run as groups (`group_entry` is each group's first entry), the rest one by one,
    // in runs.
    PhysScheduleGroup4 *groups;
    u32 *group_entry;
    u32 group_count;
    PhysScheduleRun *runs;
    u32 run_count;
    PhysScheduleBundle *bundles;
    u32 bundle_count;
    u32 *phase_bundles;  // phase_count + 1 offsets into `bundles`
    u32 phase_count;
    // One per group while the step keeps residuals (else null), made when they begin.
    PhysScheduleOffsets4 *group_offsets;
    // The compact pass's copy of the bodies, one point per body slot (two-body schedules
    // only, else null). The prediction fills it as it moves each body and sets
    // `points_filled`, so the pass need not read the records again; the pass clears it.
    PhysSolverPoint *points;
    u32 points_filled;
    // The groups' w_a, w_b are those of `group_masses_points` while this is set. A step's
    // first prediction sets `point_masses_changed` when it gives a point another inverse
    // mass than the point had; a new order, a new points buffer and a fill from the records
    // also make the pass copy them again.
    u32 group_masses_valid;
    u32 point_masses_changed;
    const PhysSolverPoint *group_masses_points;
    // What the order was made from, per constraint slot (generation, kind, both body
    // handles), and where each slot's entry is, so the next step can check the order
    // still holds and take the slots' values into their entries.
    u32 slot_count;
    PhysScheduleSlotKey *slot_keys;
    u32 *slot_entry;  // UINT32_MAX: not scheduled
    // Per entry, where a grouped one's values and multiplier are: its group times 4 plus
    // its lane (UINT32_MAX: in the entry itself).
    u32 *entry_group;
};

// The schedule for this step, or null when the plain slot pass must run (another solver
// order, substep callbacks that may edit records, or a stale handle, which the slot pass
// reports). The order is kept in a step buffer and made again only when the constraints'
// slots, kinds or bodies changed; their values (rest lengths, compliances) are read every
// step. The step's multipliers start at zero: a schedule's own, and those of the records
// it does not carry and of the joint parameters, which it resets (without a schedule,
// phys_world_reset_lambdas does). `arena` holds the working arrays of a new order.
PhysSolveSchedule *phys_solve_schedule_build(PhysWorld *world, Arena *arena);
// The groups' origin offsets for the step whose residuals just began (phys_residuals_begin).
void phys_solve_schedule_offsets(PhysWorld *world, PhysSolveSchedule *schedule);
// The distance constraints accumulate their multipliers in the schedule while the step
// runs (nothing reads them in between); this gives them back to the records.
void phys_solve_schedule_finish(PhysWorld *world, PhysSolveSchedule *schedule);
// The constraint projections of one substep in the world's solver order; a Gauss-Seidel
// pass takes its order from `schedule` (null: the slot order). Contacts come after it
// (phys_world_solve_contacts).
void phys_world_solve_constraints(PhysWorld *world, f32 alpha_factor, PhysSolveSchedule *schedule);

// ---- stale handles -------------------------------------------------------------

// A record that names a body no longer in its slot is a caller error: say which record
// and stop, rather than read through the handle.
[[noreturn]] void phys_stale_handle_abort(const char *record_kind, u32 record_slot, PhysHandle handle);

inline bool phys_body_handle_live(const PhysWorld *world, PhysHandle h) {
    u32 index = handle_index(h);
    return index < world->bodies.count && world->bodies.generations[index] == (i32)handle_generation(h) &&
           world->bodies.generations[index] > 0;
}

inline PhysBody *phys_body_require(PhysWorld *world, PhysHandle h, const char *record_kind, u32 record_slot) {
    if (!phys_body_handle_live(world, h)) phys_stale_handle_abort(record_kind, record_slot, h);
    return (PhysBody *)pool_at(&world->bodies, handle_index(h));
}

inline bool phys_pool_handle_live(const Pool *pool, PhysHandle h) {
    u32 index = handle_index(h);
    return index < pool->count && pool->generations[index] == (i32)handle_generation(h) &&
           pool->generations[index] > 0;
}
