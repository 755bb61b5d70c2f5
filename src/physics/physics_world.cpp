// World creation and destruction.
#include "physics/physics_world.h"

#include <cstdlib>

// Builds a world from its descriptor, takes it down again and hands out its step buffers. The
// world record lies in an arena of its own, next to separate arenas for frame, substep and
// geometry data, and each pool gets another. Step buffers are heap blocks picked by id; they grow
// on demand and stay until the world is destroyed.
#define PHYS_ARENA_TAG "src/physics/physics_core"

PhysWorld *phys_world_create(PhysWorldDesc desc) {
    Arena *arena = arena_create(1024, PHYS_ARENA_TAG, __LINE__);
    PhysWorld *w = arena_push_struct_zero<PhysWorld>(arena);
    w->arena = arena;
    w->frame_arena = arena_create(1024 * 1024, PHYS_ARENA_TAG, __LINE__);
    // A substep of the cloth scene records some 6,000 contact nodes: few, large blocks.
    w->substep_arena = arena_create(256 * 1024, PHYS_ARENA_TAG, __LINE__);
    w->geometry_arena = arena_create(1024, PHYS_ARENA_TAG, __LINE__);

    // Defaults come first; the matching descriptor fields below replace them only when nonzero, so
    // a zero there means the default.
    w->particle_cell_size = 0.01f;
    w->particle_radius_max = 0.01f;
    w->speed_limit_factor = 1.0f;
    w->particle_sleep_velocity = 0.02f;

    w->substeps = desc.substeps ? desc.substeps : 16;
    // Only an exact zero takes the default: NaN and tiny values are the caller's choice.
    w->gravity_y = desc.gravity_y == 0.0f ? -10.0f : desc.gravity_y;
    w->speed_limit_length = desc.speed_limit_length;
    // A NaN differs from zero, so it is copied like any other nonzero value; only 0 keeps the 0.01
    // set above.
    if (desc.particle_cell_size != 0.0f || desc.particle_cell_size != desc.particle_cell_size)
        w->particle_cell_size = desc.particle_cell_size;
    if (desc.particle_radius_max != 0.0f || desc.particle_radius_max != desc.particle_radius_max)
        w->particle_radius_max = desc.particle_radius_max;
    w->restitution_combine = desc.restitution_combine;
    w->static_friction_combine = desc.static_friction_combine;
    w->dynamic_friction_combine = desc.dynamic_friction_combine;
    w->solver = desc.solver;
    w->jacobi_iterations = desc.jacobi_iterations ? desc.jacobi_iterations : 1;
    w->omp_threads = desc.omp_threads;
    w->parallel = desc.parallel;
    w->jacobi_contact = desc.jacobi_contact;
    w->jacobi_color = desc.jacobi_color;
    w->ground_enabled = desc.ground_enabled;
    w->ground_height = desc.ground_height;
    w->damping = desc.damping;
    w->particle_sleep = desc.particle_sleep;
    if (desc.particle_sleep_velocity != 0.0f) w->particle_sleep_velocity = desc.particle_sleep_velocity;
    w->lambda_warmstart = desc.lambda_warmstart;
    w->record_contacts = desc.record_contacts;
    if (desc.speed_limit_factor != 0.0f) w->speed_limit_factor = desc.speed_limit_factor;
    phys_random_seed(&w->random, desc.seed);
    w->profile_step = phys_env_flag("TORV_PROFILE_PHYS_STEP") ? 1u : 0u;
    w->substep_trace = phys_env_flag("TORV_PHYS_SUBSTEP_TRACE") ? 1u : 0u;

    pool_init(&w->bodies, 16, 2, sizeof(PhysBody), arena_create(1024, PHYS_ARENA_TAG, __LINE__));
    pool_init(&w->shapes, 16, 2, sizeof(PhysShape), arena_create(1024, PHYS_ARENA_TAG, __LINE__));
    pool_init(&w->constraints, 16, 2, sizeof(PhysConstraint), arena_create(1024, PHYS_ARENA_TAG, __LINE__));
    pool_init(&w->joint_params, 16, 2, sizeof(PhysJointParam), arena_create(1024, PHYS_ARENA_TAG, __LINE__));
    return w;
}

void phys_world_destroy(PhysWorld *world) {
    if (!world) return;
    pool_release(&world->joint_params);
    pool_release(&world->constraints);
    pool_release(&world->shapes);
    pool_release(&world->bodies);
    // The colouring flags come from the general heap (they outgrow arenas on rebuild).
    free(world->colored_flags);
    // Buffers never asked for are still null from the zeroed world, which free accepts.
    for (PhysStepBuffer &b : world->step_buffers) free(b.data);
    arena_destroy(world->geometry_arena);
    arena_destroy(world->substep_arena);
    arena_destroy(world->frame_arena);
    // The world record itself lies in this arena, so it goes last: the lines above read their
    // pointers through it.
    arena_destroy(world->arena);
}

// Growing can move the block, so pointers from an earlier call with the same id may no longer
// hold. `keep` carries the old contents over; added bytes are not zeroed. A first request for 1000
// bytes allocates 1500, and later ones up to 1500 get the same block back.
void *phys_step_buffer(PhysWorld *world, u32 id, u64 bytes, bool keep) {
    PhysStepBuffer *b = &world->step_buffers[id];
    if (bytes <= b->bytes) return b->data;
    // Half again as much, so a slowly growing need does not reallocate every step.
    u64 size = bytes + bytes / 2;
    void *grown = keep ? realloc(b->data, size) : malloc(size);
    if (!grown) abort();
    if (!keep) free(b->data);
    b->data = grown;
    b->bytes = size;
    return grown;
}
