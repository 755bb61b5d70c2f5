// The world step: per-step lists, then substeps of predict, project, velocities,
// damping and contact velocities, then the debug overlay and profiling.
#include <cfloat>
#include <cmath>

#include "physics/collision/physics_collision.h"
#include "physics/core/physics_log.h"
#include "physics/core/physics_profile.h"
#include "physics/core/physics_rigid.h"
#include "physics/core/physics_spread.h"
#include "physics/debug/physics_debug.h"
#include "physics/solver/physics_residual.h"
#include "physics/solver/physics_solver.h"
#include "physics/solver/physics_solver_global.h"
#include "physics/solver/physics_solver_internal.h"

// ---- per-step lists ------------------------------------------------------------

static void step_partition_shapes(PhysWorld *world) {
    Pool *pool = &world->shapes;
    u32 fallback = pool->count / 2;
    if (fallback < 1) fallback = 1;
    u32 particle_cap = world->step.particle_count ? world->step.particle_count : fallback;
    u32 other_cap = world->step.other_shape_count ? world->step.other_shape_count : fallback;
    PhysParticleEntry *particles = arena_push_array<PhysParticleEntry>(world->frame_arena, particle_cap);
    PhysHandle *others = arena_push_array<PhysHandle>(world->frame_arena, other_cap);
    u32 particle_count = 0, other_count = 0;
    const PhysShape *shapes = (const PhysShape *)pool->items;
    PhysSpread spread = phys_spread_empty();
    f32 radius_largest = 0.0f;
    for (u32 i = 0; i < pool->count; i++) {
        i32 gen = pool->generations[i];
        if (gen <= 0) continue;
        const PhysShape *s = &shapes[i];
        PhysHandle h = handle_make(i, (u32)gen);
        if (phys_shape_in_particle_grid(&world->settings, s)) {
            if (particle_count == particle_cap) {
                particle_cap *= 2;
                PhysParticleEntry *grown =
                    arena_push_array<PhysParticleEntry>(world->frame_arena, particle_cap);
                memcpy(grown, particles, sizeof(PhysParticleEntry) * particle_count);
                particles = grown;
            }
            PhysBody *body = phys_body_require(world, s->body, "shape", i);
            particles[particle_count++] = PhysParticleEntry{body->position, h};
            spread.add(body->velocity);
            radius_largest = s->radius > radius_largest ? s->radius : radius_largest;
        } else {
            if (other_count == other_cap) {
                other_cap *= 2;
                PhysHandle *grown = arena_push_array<PhysHandle>(world->frame_arena, other_cap);
                memcpy(grown, others, sizeof(PhysHandle) * other_count);
                others = grown;
            }
            others[other_count++] = h;
        }
    }
    world->step.particles = particles;
    world->step.particle_count = particle_count;
    world->step.particle_speed_spread = spread.half_diagonal();
    world->step.particle_radius_largest = radius_largest;
    world->step.other_shapes = others;
    world->step.other_shape_count = other_count;
}

// Empties a per-step or per-substep arena. One that outgrew its first block is made again
// as one block half as large again as all it held, so that a scene's steady load is served
// without the heap: the arena's parked blocks are reused only top first, which a load that
// varies from step to step defeats.
static void step_arena_reset(Arena **arena) {
    Arena *a = *arena;
    if (a->current == a) {
        arena_reset(a);
        return;
    }
    u64 used = arena_position(a);
    const char *file = a->file;
    i32 line = a->line;
    arena_destroy(a);
    *arena = arena_create(used + used / 2, file, line);
}

// ---- substep phases ------------------------------------------------------------

struct PredictParams {
    bool clamp;
    f32 vmax, vmax_sq;
    LaneV3 gravity;  // the velocity's change: gravity times the substep on y, -0 (no change) on x and z
    LaneV3 sdt;
};

// One body's prediction: gravity, the speed clamp and the move by its velocity; gives the
// new position. With residuals (kResiduals) the move takes the residual with it (what
// rounding left out so far), what this rounding leaves out becomes the residual, and
// `mark` keeps the residual the substep began with.
template <bool kResiduals>
[[gnu::always_inline]] static inline LaneV3 step_predict_body(PhysBody *b, const PredictParams &p, f32 sdt,
                                                              PhysResidual *res, PhysResidualMark *mark) {
    const LaneV3 x = lane_v3_load_over(&b->position);
    lane_v3_store(&b->previous_position, x);
    b->previous_orientation = b->orientation;
    LaneV3 kept{};
    if (kResiduals) {
        kept = lane_v3_load_over(&res->r);
        lane_v3_store_over(&mark->at_start, kept);
    }
    bool has_mass = b->inverse_mass > 0.0f;
    if (!b->is_particle && !has_mass) return x;
    LaneV3 v = lane_v3_load(&b->velocity);
    if (!b->gravity_disabled) v = v + p.gravity;
    if (p.clamp) {
        f32 v2 = lane_v3_length_sq(v);
        if (v2 > p.vmax_sq) v = v * lane_v3_splat(p.vmax / sqrtf(v2));
    }
    lane_v3_store(&b->velocity, v);
    if (b->rotates) phys_body_gyroscopic(b, sdt);
    LaneV3 at;
    if (kResiduals) {
        LaneV3 dropped = lane_v3_splat(0.0f);
        at = phys_add_kept(x, kept + v * p.sdt, &dropped);
        lane_v3_store_over(&res->r, dropped);
    } else {
        at = x + v * p.sdt;
    }
    lane_v3_store(&b->position, at);
    if (!b->is_particle) phys_body_integrate_orientation(b, sdt);
    return at;
}

// A solver point from a position (or displacement) and an inverse mass.
static inline void step_point_store(PhysSolverPoint *point, LaneV3 at, f32 w) {
#if defined(__SSE2__)
    const __m128 zw = _mm_unpackhi_ps(at.v, _mm_set1_ps(w));  // z, w, ., w
    _mm_storeu_ps(&point->position.x, _mm_shuffle_ps(at.v, zw, _MM_SHUFFLE(1, 0, 1, 0)));
#else
    *point = PhysSolverPoint{lane_v3_vec3(at), w};
#endif
}

// Every body's prediction over slots [begin, end), and with kPoints each body's solver
// point while the body is at hand; with kOffsets (residuals and the groups' origin
// offsets) the points are displacements (physics_residual.h). One loop per combination,
// so that the hot one tests nothing per body beyond the body itself.
struct PredictJob {
    PhysWorld *world;
    PredictParams p;
    f32 sdt;
    PhysSolverPoint *points;
    u32 *masses_changed;  // set when a point's inverse mass changes (see PhysSolveSchedule)
};

template <bool kResiduals, bool kPoints, bool kOffsets, bool kMassCheck>
static void step_predict_bodies(void *ctx, u32 begin, u32 end) {
    const PredictJob *job = (const PredictJob *)ctx;
    PhysWorld *world = job->world;
    const PredictParams &p = job->p;
    const f32 sdt = job->sdt;
    PhysSolverPoint *points = job->points;
    PhysBody *bodies = (PhysBody *)world->bodies.items;
    const i32 *gens = world->bodies.generations;
    PhysResidual *res = world->step.residuals;
    PhysResidualMark *marks = world->step.residual_marks;
    bool masses_changed = false;
    for (u32 i = begin; i < end; i++) {
        if (gens[i] <= 0) continue;
        PhysBody *b = &bodies[i];
        const LaneV3 at = step_predict_body<kResiduals>(b, p, sdt, kResiduals ? &res[i] : nullptr,
                                                        kResiduals ? &marks[i] : nullptr);
        if (!kPoints) continue;
        const f32 w = b->inverse_mass > 0.0f ? b->inverse_mass : 0.0f;
        // Never a NaN or -0, so comparing values compares bits.
        if (kMassCheck) masses_changed |= points[i].w != w;
        step_point_store(&points[i], kOffsets ? phys_residual_displacement(res[i], at) : at, w);
    }
    if (kMassCheck && masses_changed) __atomic_store_n(job->masses_changed, 1u, __ATOMIC_RELAXED);
}

// Inverse masses change between steps only (the passes that hold a particle still give it
// its mass back before they return), so the first substep's prediction is the one that
// looks for a changed mass.
static void step_predict(PhysWorld *world, f32 sdt, PhysSolveSchedule *schedule, bool first_substep) {
    PredictParams p;
    p.clamp = world->settings.speed_limit_length != 0.0f;
    // A length, so never negative, even for a backward step.
    p.vmax = fabsf(world->settings.speed_limit_length * world->settings.speed_limit_factor / sdt);
    p.vmax_sq = p.vmax * p.vmax;
    p.gravity = lane_v3(-0.0f, world->settings.gravity_y * sdt, -0.0f);
    p.sdt = lane_v3_splat(sdt);
    const bool res = world->step.residuals != nullptr;
    PhysSolverPoint *points = schedule ? schedule->points : nullptr;
    PredictJob job{world, p, sdt, points, points ? &schedule->point_masses_changed : nullptr};
    PhysParallelFn fn;
    if (!points)
        fn = res ? step_predict_bodies<true, false, false, false>
                 : step_predict_bodies<false, false, false, false>;
    else if (res && schedule->group_offsets)
        fn = first_substep ? step_predict_bodies<true, true, true, true>
                           : step_predict_bodies<true, true, true, false>;
    else if (res)
        fn = first_substep ? step_predict_bodies<true, true, false, true>
                           : step_predict_bodies<true, true, false, false>;
    else
        fn = first_substep ? step_predict_bodies<false, true, false, true>
                           : step_predict_bodies<false, true, false, false>;
    phys_parallel_for(world->threads, world->bodies.count, SOLVER_BODIES_PER_CHUNK, fn, &job);
    if (points) schedule->points_filled = 1;
}

// Velocities from the substep's motion, then damping, one body at a time: each body's
// result depends on that body alone. The vertical component is damped less, so cloth
// still falls at a natural pace. The motion is the whole motion, residuals included (a
// move below the position's float step is motion too), unless a contact placed the body
// after the constraint pass: then it is where the contact put it, and the residual goes
// back to where the substep began.
struct VelocityJob {
    PhysWorld *world;
    f32 sdt;
};

template <bool kResiduals>
static void step_velocities_bodies(void *ctx, u32 begin, u32 end) {
    const VelocityJob *job = (const VelocityJob *)ctx;
    PhysWorld *world = job->world;
    const f32 sdt = job->sdt;
    f32 d = world->settings.damping;
    const bool damp = d > 0.0f && d < 1.0f;
    const f32 horizontal = 1.0f - d;
    const f32 vertical = 1.0f - 0.3f * d;
    const LaneV3 damping = lane_v3(horizontal, vertical, horizontal);
    const LaneV3 h = lane_v3_splat(sdt);
    PhysBody *bodies = (PhysBody *)world->bodies.items;
    const i32 *gens = world->bodies.generations;
    PhysResidual *res = world->step.residuals;
    const PhysResidualMark *marks = world->step.residual_marks;
    for (u32 i = begin; i < end; i++) {
        if (gens[i] <= 0) continue;
        PhysBody *b = &bodies[i];
        if (!(b->inverse_mass > 0.0f)) continue;
        const LaneV3 x = lane_v3_load_over(&b->position);
        LaneV3 moved = x - lane_v3_load_over(&b->previous_position);
        if (kResiduals) {
            const PhysResidualMark &mark = marks[i];
            const LaneV3 at_start = lane_v3_load_over(&mark.at_start);
            LaneV3 kept = lane_v3_load_over(&res[i].r);
            if (lane_v3_differ(x, lane_v3_load_over(&mark.placed))) {
                kept = at_start;
                lane_v3_store_over(&res[i].r, kept);
            }
            moved = moved + (kept - at_start);
        }
        LaneV3 v = moved / h;
        if (damp) v = v * damping;
        lane_v3_store(&b->velocity, v);
        if (!b->is_particle) phys_body_angular_velocity_from_orientation(b, sdt);
    }
}

static void step_velocities(PhysWorld *world, f32 sdt) {
    VelocityJob job{world, sdt};
    phys_parallel_for(world->threads, world->bodies.count, SOLVER_BODIES_PER_CHUNK,
                      world->step.residuals ? step_velocities_bodies<true> : step_velocities_bodies<false>,
                      &job);
}

// Lists made with a skin (see PhysStepScratch::neighbor_skin) are made again, from where
// the particles are now, once a pair left out may have come within contact.
static void step_neighbors_refresh(PhysWorld *world, f32 dt) {
    const PhysParticleRef *refs = phys_particle_refs(world);
    PhysParticleEntry *particles = world->step.particles;
    const u32 n = world->step.particle_count;
    // Listed shapes other than particle spheres are looked up.
    auto body_of = [&](u32 m) -> const PhysBody * {
        if (refs[m].body) return refs[m].body;
        const PhysShape *shape = (const PhysShape *)pool_get(&world->shapes, particles[m].shape);
        return phys_body_require(world, shape->body, "shape", handle_index(particles[m].shape));
    };
    Vec3 *moves = arena_push_array<Vec3>(world->substep_arena, n);
    for (u32 m = 0; m < n; m++) moves[m] = vec3_sub(body_of(m)->position, particles[m].position);
    if (phys_neighbors_hold(world, moves)) return;
    PhysSpread velocities = phys_spread_empty();
    for (u32 m = 0; m < n; m++) {
        const PhysBody *body = body_of(m);
        particles[m].position = body->position;
        velocities.add(body->velocity);
    }
    world->step.particle_speed_spread = velocities.half_diagonal();
    phys_world_build_neighbors(world, dt);
}

static void step_substep(PhysWorld *world, f32 dt, f32 sdt, PhysSolveSchedule *schedule, bool first) {
    step_arena_reset(&world->substep_arena);
    if (world->step.residuals) phys_residuals_cover(world);
    world->step.contacts = nullptr;
    world->step.rigid_contacts = nullptr;
    // Clamped so that a zero compliance times the factor stays zero for tiny substeps.
    f32 alpha_factor = 1.0f / (sdt * sdt);
    if (!(alpha_factor <= FLT_MAX)) alpha_factor = FLT_MAX;
    f64 t0 = phys_phase_begin(&world->diagnostics.phase_times);
    phys_rigid_contacts_begin_substep(world);
    step_predict(world, sdt, schedule, first);
    phys_phase_end(&world->diagnostics.phase_times, PHYS_PHASE_PREDICT, t0);
    // Checked where the particles are about to meet: after the substep's free move.
    if (world->step.neighbor_skin > 0.0f) {
        f64 t2 = phys_phase_begin(&world->diagnostics.phase_times);
        step_neighbors_refresh(world, dt);
        phys_phase_end(&world->diagnostics.phase_times, PHYS_PHASE_NEIGHBORS, t2);
    }
    // The constraint pass: with the global stretch solve the links it takes move first, all
    // at once, then the other constraints.
    if (world->settings.stretch_solve == PHYS_STRETCH_SOLVE_GLOBAL)
        phys_world_solve_constraints_global(world, alpha_factor);
    else
        phys_world_solve_constraints(world, alpha_factor, schedule);
    f64 t3 = phys_phase_begin(&world->diagnostics.phase_times);
    // With the global stretch solve, the contacts meet its particles as the network they
    // belong to, and their pushes move it through the solve's factor.
    const bool global = world->settings.stretch_solve == PHYS_STRETCH_SOLVE_GLOBAL;
    if (global) phys_global_contacts_begin(world);
    phys_world_solve_contacts(world, alpha_factor);
    if (global) phys_global_contacts_end(world);
    phys_phase_end(&world->diagnostics.phase_times, PHYS_PHASE_COLLISIONS, t3);
    f64 t1 = phys_phase_begin(&world->diagnostics.phase_times);
    step_velocities(world, sdt);
    phys_world_contact_velocities(world, sdt);
    phys_phase_end(&world->diagnostics.phase_times, PHYS_PHASE_VELOCITIES, t1);
}

// ---- the step ------------------------------------------------------------------

void phys_world_step(PhysWorld *world, f32 dt) {
    bool profile = world->diagnostics.profile_step != 0;
    f64 start = profile ? phys_profile_now_seconds() : 0.0;

    step_arena_reset(&world->frame_arena);
    world->step.particle_grid = PhysParticleGrid{};
    // The step's passes come microseconds apart: the workers wait for them spinning.
    phys_threads_hold(world->threads, true);
    u64 substeps = world->settings.substeps;
    f32 sdt = dt / (f32)substeps;

    f64 t0 = phys_phase_begin(&world->diagnostics.phase_times);
    step_partition_shapes(world);
    phys_rigid_contacts_find(world, dt);
    // Substep callbacks may change shapes and bodies between substeps: then the passes
    // resolve the particles at every use.
    world->step.particle_refs = nullptr;
    world->step.refs_for_step = !world->pre_substep && !world->post_substep;
    if (!phys_neighbors_keep(world, dt)) phys_world_build_neighbors(world, dt);
    phys_phase_end(&world->diagnostics.phase_times, PHYS_PHASE_NEIGHBORS, t0);

    // A zero (or non-finite) substep length has no velocities to derive: bodies stay put.
    bool move = sdt != 0.0f && std::isfinite(sdt);
    // The global stretch solve keeps no schedule: the other constraints run in slot order.
    const bool global = world->settings.stretch_solve == PHYS_STRETCH_SOLVE_GLOBAL;
    // A schedule starts the step's multipliers at zero itself, as it reads the records.
    PhysSolveSchedule *schedule =
        move && substeps && !global ? phys_solve_schedule_build(world, world->frame_arena) : nullptr;
    if (!schedule) phys_world_reset_lambdas(world);
    if (move && substeps && global) phys_global_stretch_begin_step(world, sdt);
    const bool residuals = move && world->settings.position_residuals;
    if (residuals) phys_residuals_begin(world);
    if (schedule) phys_solve_schedule_offsets(world, schedule);
    for (u64 k = 0; k < substeps; k++) {
        if (world->diagnostics.substep_trace && (k == 0 || k == substeps - 1 || k % 8 == 0)) {
            phys_log(PHYS_LOG_DEBUG, "[phys_world_step] substep %u/%u sdt=%.6f", (u32)(k + 1), (u32)substeps,
                     (f64)sdt);
        }
        if (world->pre_substep)
            world->pre_substep(world, (u32)k, (u32)substeps, sdt, world->pre_substep_user);
        if (move) step_substep(world, dt, sdt, schedule, k == 0);
        if (world->post_substep)
            world->post_substep(world, (u32)k, (u32)substeps, sdt, world->post_substep_user);
    }
    if (schedule) phys_solve_schedule_finish(world, schedule);
    if (residuals) phys_residuals_end(world);
    // Callers between steps may change the world: nothing resolved outlives the step.
    world->step.particle_refs = nullptr;
    world->step.refs_for_step = 0;
    world->step.rigid_points = nullptr;
    world->step.rigid_point_count = 0;
    world->step.rigid_points_found = 0;
    world->step.particle_support = nullptr;
    world->step.particle_support_count = 0;
    world->step.particle_tethers = nullptr;

    phys_threads_hold(world->threads, false);
    phys_world_debug_overlay(world);

    if (profile) phys_profile_record(phys_profile_now_seconds() - start, dt, (u32)substeps);
}
