// World creation and destruction.
#include "physics/core/physics_world.h"

#include <cstdlib>
#include <cstring>

#include "physics/solver/physics_solver.h"

#define PHYS_ARENA_TAG "src/physics/physics_core"

PhysWorld *phys_world_create(PhysWorldDesc desc) {
    Arena *arena = arena_create(1024, PHYS_ARENA_TAG, __LINE__);
    // The world record lies in the arena it points to, so the two end together. Zeroing matters:
    // the step buffers start as null data with 0 bytes, the state that phys_buffer_grow and the
    // frees in phys_world_destroy rely on.
    PhysWorld *w = arena_push_struct_zero<PhysWorld>(arena);
    w->arena = arena;
    w->frame_arena = arena_create(1024 * 1024, PHYS_ARENA_TAG, __LINE__);
    // A substep of the cloth scene records some 6,000 contact nodes: few, large blocks.
    w->substep_arena = arena_create(256 * 1024, PHYS_ARENA_TAG, __LINE__);
    w->geometry_arena = arena_create(1024, PHYS_ARENA_TAG, __LINE__);

    // Defaults for the three fields whose descriptor value replaces them only when it is nonzero.
    w->settings.particle_cell_size = 0.01f;
    w->settings.particle_radius_max = 0.01f;
    w->settings.speed_limit_factor = 1.0f;

    w->settings.substeps = desc.substeps ? desc.substeps : 16;
    w->settings.gravity_y = desc.gravity_y;
    w->settings.speed_limit_length = desc.speed_limit_length;
    // Only zero keeps the default; a NaN compares unequal to zero and is stored as given.
    if (desc.particle_cell_size != 0.0f || desc.particle_cell_size != desc.particle_cell_size)
        w->settings.particle_cell_size = desc.particle_cell_size;
    if (desc.particle_radius_max != 0.0f || desc.particle_radius_max != desc.particle_radius_max)
        w->settings.particle_radius_max = desc.particle_radius_max;
    w->settings.restitution_combine = desc.restitution_combine;
    w->settings.static_friction_combine = desc.static_friction_combine;
    w->settings.dynamic_friction_combine = desc.dynamic_friction_combine;
    w->settings.solver = desc.solver;
    w->settings.iterations = desc.iterations ? desc.iterations : 1;
    w->settings.ground_enabled = desc.ground_enabled;
    w->settings.ground_height = desc.ground_height;
    w->settings.damping = desc.damping;
    w->settings.record_contacts = desc.record_contacts;
    w->settings.position_residuals = desc.position_residuals;
    w->settings.particle_grid_fit = desc.particle_grid_fit;
    if (desc.speed_limit_factor != 0.0f) w->settings.speed_limit_factor = desc.speed_limit_factor;
    phys_random_seed(&w->random, desc.seed);
    w->diagnostics.profile_step = phys_env_flag("TORV_PROFILE_PHYS_STEP") ? 1u : 0u;
    w->diagnostics.substep_trace = phys_env_flag("TORV_PHYS_SUBSTEP_TRACE") ? 1u : 0u;

    pool_init(&w->bodies, 16, 2, sizeof(PhysBody), arena_create(1024, PHYS_ARENA_TAG, __LINE__));
    pool_init(&w->shapes, 16, 2, sizeof(PhysShape), arena_create(1024, PHYS_ARENA_TAG, __LINE__));
    pool_init(&w->constraints, 16, 2, sizeof(PhysConstraint), arena_create(1024, PHYS_ARENA_TAG, __LINE__));
    pool_init(&w->joint_params, 16, 2, sizeof(PhysJointParam), arena_create(1024, PHYS_ARENA_TAG, __LINE__));
    // A pool that cannot be allocated comes back null, which needs no check here:
    // phys_threads_count then reports 1 and the parallel calls run on the calling thread.
    w->threads = phys_threads_create(desc.threads);
    return w;
}

void phys_world_destroy(PhysWorld *world) {
    if (!world) return;
    // Joins the workers first, so no pool thread is left running when the memory below goes.
    phys_threads_destroy(world->threads);
    pool_release(&world->joint_params);
    pool_release(&world->constraints);
    pool_release(&world->shapes);
    pool_release(&world->bodies);
    phys_world_coloring_free(world);
    free(world->pins.bodies);
    free(world->pins.inverse_masses);
    free(world->pins.gravity_disabled);
    for (PhysStepBuffer &b : world->step.buffers) free(b.data);
    // Walks worker_threads, the largest count ever reserved, not the pool's present count, so
    // buffers made before the count was lowered are freed too.
    for (u32 i = 0; i < PHYS_WORKER_BUFFER_COUNT * world->step.worker_threads; i++)
        free(world->step.worker_buffers[i].data);
    free(world->step.worker_buffers);
    arena_destroy(world->geometry_arena);
    arena_destroy(world->substep_arena);
    arena_destroy(world->frame_arena);
    // Last, since the world record itself is on this arena and the lines above still read it.
    arena_destroy(world->arena);
}

void phys_world_configure(PhysWorld *world, const PhysWorldSettings *settings) {
    world->settings = *settings;
}

void phys_world_set_threads(PhysWorld *world, u32 thread_count) {
    phys_threads_set_count(world->threads, thread_count);
}

u32 phys_world_threads(const PhysWorld *world) { return phys_threads_count(world->threads); }

void phys_world_fit_particle_radius(PhysWorld *world, f32 radius) {
    f32 diameter = 2.0f * radius;
    if (world->settings.particle_cell_size < diameter) world->settings.particle_cell_size = diameter;
    if (world->settings.particle_radius_max < diameter) world->settings.particle_radius_max = diameter;
}

void phys_world_fit_particle_shapes(PhysWorld *world, const PhysHandle *shapes, u32 count) {
    if (!world->settings.particle_grid_fit) return;
    for (u32 k = 0; k < count; k++) {
        const PhysShape *s = (const PhysShape *)pool_get(&world->shapes, shapes[k]);
        if (s) phys_world_fit_particle_radius(world, s->radius);
    }
}

u32 phys_world_body_count(const PhysWorld *world) {
    u32 live = 0;
    for (u32 i = 0; i < world->bodies.count; i++) live += pool_is_live(&world->bodies, i) ? 1u : 0u;
    return live;
}

// A request that fits returns the same block with its contents, whatever `keep` says. Growth may
// move the block, so pointers from earlier calls are then stale. A first request for 1000 bytes
// allocates 1500; 1400 then fits, and 1600 reallocates to 2400.
static void *phys_buffer_grow(PhysStepBuffer *b, u64 bytes, bool keep) {
    if (bytes <= b->bytes) return b->data;
    // Half again as much, so a slowly growing need does not reallocate every step.
    u64 size = bytes + bytes / 2;
    // Without `keep`, a fresh block spares the copy that realloc may make of contents nobody
    // needs.
    void *grown = keep ? realloc(b->data, size) : malloc(size);
    if (!grown) abort();
    if (!keep) free(b->data);
    b->data = grown;
    b->bytes = size;
    return grown;
}

void *phys_step_buffer(PhysWorld *world, u32 id, u64 bytes, bool keep) {
    return phys_buffer_grow(&world->step.buffers[id], bytes, keep);
}

// Must run outside a job: realloc may move the record array while workers index it. It only grows,
// so lowering the thread count keeps the extra records and their memory.
void phys_worker_buffers_reserve(PhysWorld *world) {
    PhysStepScratch *step = &world->step;
    const u32 threads = phys_world_threads(world);
    if (threads <= step->worker_threads) return;
    PhysStepBuffer *grown = (PhysStepBuffer *)realloc(
        step->worker_buffers, sizeof(PhysStepBuffer) * PHYS_WORKER_BUFFER_COUNT * threads);
    if (!grown) abort();
    // realloc leaves the added tail unset, and a garbage pointer or size there would be used or
    // freed later. Going from 2 to 4 threads, records 10 to 19 are cleared.
    memset(grown + PHYS_WORKER_BUFFER_COUNT * step->worker_threads, 0,
           sizeof(PhysStepBuffer) * PHYS_WORKER_BUFFER_COUNT * (threads - step->worker_threads));
    step->worker_buffers = grown;
    step->worker_threads = threads;
}

void phys_worker_buffers_match(PhysWorld *world, u32 id, u64 bytes) {
    phys_worker_buffers_reserve(world);
    for (u32 w = 0; w < world->step.worker_threads; w++) {
        // Records lie thread by thread, five to each: worker 2's buffer 3 is record 13.
        PhysStepBuffer *b = &world->step.worker_buffers[w * PHYS_WORKER_BUFFER_COUNT + id];
        if (bytes <= b->bytes) continue;
        void *grown = malloc(bytes);
        if (!grown) abort();
        free(b->data);
        b->data = grown;
        b->bytes = bytes;
    }
}

// Touches only the worker's own record, so workers can grow their buffers at the same time without
// a lock. The index is not checked: phys_worker_buffers_reserve must have covered this worker
// before the job began.
void *phys_worker_buffer(PhysWorld *world, u32 worker, u32 id, u64 bytes, bool keep) {
    return phys_buffer_grow(&world->step.worker_buffers[worker * PHYS_WORKER_BUFFER_COUNT + id], bytes, keep);
}
