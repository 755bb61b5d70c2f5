// The step's residuals: zero when a step begins, marked after each constraint pass and
// rounded into the positions when the step ends.
#include "physics/solver/physics_residual.h"

#include <cstring>

// Keeps a rounding remainder and a mark for each body slot while a step runs, in the world's step
// buffers. Beginning sets the count to zero so that covering fills every slot afresh; covering
// again later fills only slots added since. Ending adds the remainders to the positions and drops
// the pointers.
void phys_residuals_begin(PhysWorld *world) {
    world->step.residual_count = 0;
    phys_residuals_cover(world);
}

// With 100 slots covered and 120 bodies now, slots 0 to 99 keep their values and 100 to 119 are
// set up. Growth may move both arrays, so earlier pointers from phys_residual_of must be fetched
// again.
void phys_residuals_cover(PhysWorld *world) {
    const u32 had = world->step.residual_count, n = world->bodies.count;
    if (n <= had && world->step.residuals) return;
    PhysResidual *res = (PhysResidual *)phys_step_buffer(world, PHYS_STEP_BUFFER_RESIDUALS,
                                                         sizeof(PhysResidual) * (u64)(n ? n : 1), true);
    PhysResidualMark *marks = (PhysResidualMark *)phys_step_buffer(
        world, PHYS_STEP_BUFFER_RESIDUAL_MARKS, sizeof(PhysResidualMark) * (u64)(n ? n : 1), true);
    const PhysBody *bodies = (const PhysBody *)world->bodies.items;
    for (u32 i = had; i < n; i++) res[i] = PhysResidual{Vec3{0, 0, 0}, 0.0f, bodies[i].position, 0.0f};
    memset((void *)(marks + had), 0, sizeof(PhysResidualMark) * (u64)(n - had));
    world->step.residuals = res;
    world->step.residual_marks = marks;
    world->step.residual_count = n;
}

void phys_residuals_mark_placed(PhysWorld *world) {
    const PhysBody *bodies = (const PhysBody *)world->bodies.items;
    PhysResidualMark *marks = world->step.residual_marks;
    // The Gauss-Seidel pass calls this even in a step without residuals.
    if (!marks) return;
    const u32 n =
        world->step.residual_count < world->bodies.count ? world->step.residual_count : world->bodies.count;
    for (u32 i = 0; i < n; i++) marks[i].placed = bodies[i].position;
}

void phys_residuals_end(PhysWorld *world) {
    PhysBody *bodies = (PhysBody *)world->bodies.items;
    const i32 *gens = world->bodies.generations;
    const PhysResidual *res = world->step.residuals;
    const u32 n =
        world->step.residual_count < world->bodies.count ? world->step.residual_count : world->bodies.count;
    // A slot whose generation is not positive holds no live body and is skipped.
    for (u32 i = 0; i < n; i++)
        if (gens[i] > 0) bodies[i].position = vec3_add(bodies[i].position, res[i].r);
    world->step.residuals = nullptr;
    world->step.residual_marks = nullptr;
    world->step.residual_count = 0;
}
