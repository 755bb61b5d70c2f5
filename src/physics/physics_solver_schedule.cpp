// The dependency schedule of the Gauss-Seidel constraint pass and the passes that run
// from it: on a compact copy of the bodies (distances four at a time where they touch
// no body twice) or on the records themselves.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "physics/physics_solver_internal.h"

// ---- dependency schedule -------------------------------------------------------

PhysSolveSchedule *phys_solve_schedule_build(PhysWorld *world, Arena *arena) {
    // A null result means no schedule exists for this step. It comes back for any solver setting
    // other than 0, when fast cloth has a valid colouring, when either substep hook is set, when
    // there are no constraint slots, or when a distance names a dead body.
    if (world->settings.solver != 0 || (world->settings.gs_cloth_fast && world->coloring.valid))
        return nullptr;
    // Entries hold copies of rest length, compliance and lambda taken once in this build, so a
    // change a hook made to a record between substeps would not reach the distance projections.
    if (world->pre_substep || world->post_substep) return nullptr;
    Pool *pool = &world->constraints;
    u32 count = pool->count;
    if (count == 0) return nullptr;
    const PhysConstraint *items = (const PhysConstraint *)pool->items;
    u32 body_count = world->bodies.count;
    const i32 *body_gens = world->bodies.generations;

    // The working arrays go on the step's arena too: a thread's scratch arena has small
    // blocks, and a rewind gives its extra blocks back to the heap every step.
    u32 *last = arena_push_array_zero<u32>(arena, body_count ? body_count : 1);
    // Level 0 marks a slot that gets no entry; real levels start at 1. The array is not zeroed
    // because the loop below writes each element before anything reads it.
    u32 *level = arena_push_array<u32>(arena, count);
    u32 max_level = 0, barrier = 0, scheduled = 0;
    for (u32 i = 0; i < count; i++) {
        level[i] = 0;
        if (pool->generations[i] <= 0 || items[i].kind > PHYS_CONSTRAINT_TWIST_LIMIT) continue;
        const PhysConstraint *c = &items[i];
        u32 lv;
        if (c->kind == PHYS_CONSTRAINT_DISTANCE) {
            u32 ia = handle_index(c->body_a), ib = handle_index(c->body_b);
            // The passes index bodies straight from the entry without looking at the handle again,
            // so one dead or out-of-range distance handle gives up the whole schedule. The test
            // also has to come before `last` is indexed.
            bool live_a =
                ia < body_count && body_gens[ia] == (i32)handle_generation(c->body_a) && body_gens[ia] > 0;
            bool live_b =
                ib < body_count && body_gens[ib] == (i32)handle_generation(c->body_b) && body_gens[ib] > 0;
            if (!live_a || !live_b) return nullptr;
            // One past the later of the two bodies' last levels. With slots A-B, C-D, B-C the
            // levels are 1, 1, 2: distances of one level share no body, and two that do share one
            // keep their slot order.
            lv = last[ia] > last[ib] ? last[ia] : last[ib];
            if (lv < barrier) lv = barrier;
            lv++;
            last[ia] = last[ib] = lv;
        } else {
            // Any other kind gets a level to itself, above everything so far, and the barrier
            // lifts all later distances over it. After distances at levels 1 and 2 an anchor gets
            // 3, and a following distance gets 4 even if its bodies were untouched until then.
            lv = ++max_level;
            barrier = lv;
        }
        if (lv > max_level) max_level = lv;
        level[i] = lv;
        scheduled++;
    }

    // Counting sort by level keeps slot order inside each level.
    u32 *start = arena_push_array_zero<u32>(arena, (u64)max_level + 2);
    // Counts go one place up, so after the running sum start[l] is the index of the first entry of
    // level l. Levels 1, 1, 2 give start[1] = 0, start[2] = 2 and start[3] = 3, which is why the
    // array needs max_level + 2 elements.
    for (u32 i = 0; i < count; i++)
        if (level[i]) start[level[i] + 1]++;
    for (u32 l = 1; l <= max_level + 1; l++) start[l] += start[l - 1];
    PhysSolveSchedule *sched = arena_push_struct_zero<PhysSolveSchedule>(arena);
    sched->entries = arena_push_array<PhysScheduleEntry>(arena, scheduled ? scheduled : 1);
    sched->count = scheduled;
    sched->two_body_only = 1;
    for (u32 i = 0; i < count; i++) {
        if (!level[i]) continue;
        // The post-increment turns start[l] into the write cursor of its level; from here on it no
        // longer marks where the level begins.
        PhysScheduleEntry *e = &sched->entries[start[level[i]]++];
        const PhysConstraint *c = &items[i];
        e->slot = i;
        e->kind = c->kind;
        e->body_a = handle_index(c->body_a);
        e->body_b = handle_index(c->body_b);
        // The passes use these copied values for distance entries only; other kinds are projected
        // from their record, found through `slot`.
        e->rest_length = c->distance.rest_length;
        e->compliance = c->compliance;
        e->push_only = c->distance.push_only;
        e->lambda = c->lambda;
        // The compact pass brings only body_a and body_b up to date around a projection, so one
        // schedule entry of these kinds sends the whole schedule to the pass on the records.
        if (c->kind == PHYS_CONSTRAINT_TET_VOLUME || c->kind == PHYS_CONSTRAINT_MESH_VOLUME)
            sched->two_body_only = 0;
    }
    // Groups that touch no body twice give the same results in any order, so also all at once.
    u32 groups = scheduled / 4;
    // Groups are fixed runs of four entries. With 10 entries there are two groups, and entries 8
    // and 9 are left to be projected singly.
    sched->independent4 = arena_push_array<u8>(arena, groups ? groups : 1);
    sched->group_lanes = arena_push_array<PhysScheduleGroupLanes>(arena, groups ? groups : 1);
    for (u32 g = 0; g < groups; g++) {
        const PhysScheduleEntry *ge = &sched->entries[4 * g];
        u32 ids[8];
        bool ok = true;
        for (u32 j = 0; j < 4 && ok; j++) {
            ok = ge[j].kind == PHYS_CONSTRAINT_DISTANCE;
            ids[2 * j] = ge[j].body_a;
            ids[2 * j + 1] = ge[j].body_b;
        }
        // All eight indices must differ, which also rules out a distance with the same body at
        // both ends. Levels are not consulted: a group may span two of them, since without a
        // shared body order does not matter.
        for (u32 x = 0; x < 8 && ok; x++)
            for (u32 y = x + 1; y < 8 && ok; y++) ok = ids[x] != ids[y];
        sched->independent4[g] = ok ? 1 : 0;
        PhysScheduleGroupLanes *lanes = &sched->group_lanes[g];
        for (u32 j = 0; j < 4; j++) {
            lanes->rest_length[j] = ge[j].rest_length;
            lanes->compliance[j] = ge[j].compliance;
            // All bits set or none, so the value can serve directly as a lane mask.
            lanes->push_only[j] = ge[j].push_only ? ~0u : 0u;
        }
    }
    if (sched->two_body_only) {
        // One buffer holds both arrays: body_count points, then one resting byte per body, hence
        // the + 1 in the element size.
        sched->points = (PhysSolverPoint *)phys_step_buffer(world, PHYS_STEP_BUFFER_SOLVER_POINTS,
                                                            (sizeof(PhysSolverPoint) + 1) * (u64)body_count);
        sched->resting = (u8 *)(sched->points + body_count);
    }
    return sched;
}

static inline void solver_distance_entry(PhysScheduleEntry *e, PhysBody *a, PhysBody *b, f32 alpha_factor) {
    solver_distance_project(e->rest_length, e->push_only, e->compliance, &e->lambda, a, b, alpha_factor);
}

#if defined(__SSE2__)
// Four distance projections on eight different bodies, a lane each: every lane runs the
// single projection's operations in its order, and only lanes that would project write.
// `sleep` is a template argument: without sleep, no lane is ever skipped as resting.
template <bool sleep>
static inline void solver_distance_group4(PhysScheduleEntry *g, const PhysScheduleGroupLanes *lanes,
                                          PhysSolverPoint *pts, const u8 *resting, f32 alpha_factor) {
    // Each load takes four floats starting at position.x, so `w` must directly follow the position
    // in PhysSolverPoint. Until the transpose, `ax` is the whole point of lane 0; afterwards it is
    // the x of all four lanes, and `aw` their w.
    __m128 ax = _mm_loadu_ps(&pts[g[0].body_a].position.x), ay = _mm_loadu_ps(&pts[g[1].body_a].position.x);
    __m128 az = _mm_loadu_ps(&pts[g[2].body_a].position.x), aw = _mm_loadu_ps(&pts[g[3].body_a].position.x);
    __m128 bx = _mm_loadu_ps(&pts[g[0].body_b].position.x), by = _mm_loadu_ps(&pts[g[1].body_b].position.x);
    __m128 bz = _mm_loadu_ps(&pts[g[2].body_b].position.x), bw = _mm_loadu_ps(&pts[g[3].body_b].position.x);
    _MM_TRANSPOSE4_PS(ax, ay, az, aw);
    _MM_TRANSPOSE4_PS(bx, by, bz, bw);
    const __m128 rest = _mm_loadu_ps(lanes->rest_length);
    const __m128 push = _mm_loadu_ps((const f32 *)lanes->push_only);
    // A lane is switched off only when both its bodies rest, the same test the single path makes.
    const __m128 awake =
        sleep ? _mm_castsi128_ps(_mm_setr_epi32((resting[g[0].body_a] && resting[g[0].body_b]) ? 0 : -1,
                                                (resting[g[1].body_a] && resting[g[1].body_b]) ? 0 : -1,
                                                (resting[g[2].body_a] && resting[g[2].body_b]) ? 0 : -1,
                                                (resting[g[3].body_a] && resting[g[3].body_b]) ? 0 : -1))
              : _mm_castsi128_ps(_mm_set1_epi32(-1));
    const __m128 compliance = _mm_loadu_ps(lanes->compliance);
    const LaneDistanceStep<LaneF4, LaneM4> s = lane_distance_step<LaneF4, LaneM4>(
        LaneF4{ax}, LaneF4{ay}, LaneF4{az}, LaneF4{aw}, LaneF4{bx}, LaneF4{by}, LaneF4{bz}, LaneF4{bw},
        LaneF4{rest}, LaneM4{push}, LaneF4{compliance}, lane_f4(alpha_factor));
    const u32 mask = lane_bits(lane_and(s.active, LaneM4{awake}));
    if (!mask) return;
    // The w lanes go back in as they were loaded, because the stores below write four floats per
    // body and would otherwise overwrite w.
    __m128 pax = s.ax.v, pay = s.ay.v, paz = s.az.v, paw = aw;
    __m128 pbx = s.bx.v, pby = s.by.v, pbz = s.bz.v, pbw = bw;
    _MM_TRANSPOSE4_PS(pax, pay, paz, paw);
    _MM_TRANSPOSE4_PS(pbx, pby, pbz, pbw);
    alignas(16) f32 dls[4];
    _mm_store_ps(dls, s.dl.v);
    const __m128 new_a[4] = {pax, pay, paz, paw}, new_b[4] = {pbx, pby, pbz, pbw};
    for (u32 j = 0; j < 4; j++) {
        // Bit j of the mask is lane j; a lane left out keeps its lambda and both its points
        // untouched.
        if (!(mask & (1u << j))) continue;
        g[j].lambda += dls[j];
        _mm_storeu_ps(&pts[g[j].body_a].position.x, new_a[j]);
        _mm_storeu_ps(&pts[g[j].body_b].position.x, new_b[j]);
    }
}
#endif

// The scheduled pass on a compact copy of the bodies. Only this pass moves bodies while it
// runs, so the copy is exact: other kinds see their two bodies written back before they
// project and read again after, and every position goes back at the end.
static void solver_pass_compact(PhysWorld *world, f32 alpha_factor, PhysSolveSchedule *sched) {
    PhysConstraint *items = (PhysConstraint *)world->constraints.items;
    PhysBody *bodies = (PhysBody *)world->bodies.items;
    const i32 *gens = world->bodies.generations;
    const u32 body_count = world->bodies.count;
    const u32 sleep = world->settings.particle_sleep;
    PhysSolverPoint *pts = sched->points;
    u8 *resting = sched->resting;
    // When the flag is set, the points and resting bytes are already in place and the copy is
    // skipped. It is cleared right after, so it holds for one pass only.
    if (!sched->points_filled) {
        for (u32 i = 0; i < body_count; i++) {
            pts[i] = phys_solver_point(&bodies[i]);
            resting[i] = phys_solver_resting(&bodies[i]);
        }
    }
    sched->points_filled = 0;
    PhysScheduleEntry *e = sched->entries;
    const u32 n = sched->count;
    for (u32 i = 0; i < n; i++) {
#if defined(__SSE2__)
        // Groups start only at multiples of four, matching how independent4 was built. If a group
        // fails the test, its four entries go one by one. The i + 4 <= n test keeps the tail from
        // reading past the last group.
        if ((i & 3) == 0 && i + 4 <= n && sched->independent4[i / 4]) {
            if (sleep)
                solver_distance_group4<true>(&e[i], &sched->group_lanes[i / 4], pts, resting, alpha_factor);
            else
                solver_distance_group4<false>(&e[i], &sched->group_lanes[i / 4], pts, resting, alpha_factor);
            // Together with the loop's own increment this moves on by four.
            i += 3;
            continue;
        }
#endif
        const u32 ia = e[i].body_a, ib = e[i].body_b;
        if (e[i].kind != PHYS_CONSTRAINT_DISTANCE) {
            // Only distance handles were checked during the build, so another kind's index may lie
            // outside the body array and has to be tested before each copy.
            if (ia < body_count) bodies[ia].position = pts[ia].position;
            if (ib < body_count) bodies[ib].position = pts[ib].position;
            solver_project(&items[e[i].slot], world, alpha_factor, sleep);
            if (ia < body_count) pts[ia].position = bodies[ia].position;
            if (ib < body_count) pts[ib].position = bodies[ib].position;
            continue;
        }
        // One awake end is enough for the distance to be projected, and that can move the resting
        // end too.
        if (sleep && resting[ia] && resting[ib]) continue;
        PhysSolverPoint *a = &pts[ia], *b = &pts[ib];
        solver_distance_points(&a->position, a->w, &b->position, b->w, e[i].rest_length, e[i].push_only,
                               e[i].compliance, &e[i].lambda, alpha_factor);
    }
    // The copy covers every slot, but only live bodies get their position back.
    for (u32 i = 0; i < body_count; i++)
        if (gens[i] > 0) bodies[i].position = pts[i].position;
}

void solver_pass_scheduled(PhysWorld *world, f32 alpha_factor, PhysSolveSchedule *sched) {
    if (sched->two_body_only) {
        solver_pass_compact(world, alpha_factor, sched);
        return;
    }
    PhysConstraint *items = (PhysConstraint *)world->constraints.items;
    PhysBody *bodies = (PhysBody *)world->bodies.items;
    u32 sleep = world->settings.particle_sleep;
    PhysScheduleEntry *e = sched->entries;
    u32 n = sched->count;
    for (u32 i = 0; i < n; i++) {
        if (e[i].kind == PHYS_CONSTRAINT_DISTANCE) {
            // Indexing without a check relies on the build having verified both handles, so bodies
            // must not be freed while the schedule is in use.
            PhysBody *a = &bodies[e[i].body_a];
            PhysBody *b = &bodies[e[i].body_b];
            if (sleep && solver_both_asleep(a, b)) continue;
            solver_distance_entry(&e[i], a, b, alpha_factor);
        } else {
            solver_project(&items[e[i].slot], world, alpha_factor, sleep);
        }
    }
}

void phys_solve_schedule_finish(PhysWorld *world, const PhysSolveSchedule *sched) {
    PhysConstraint *items = (PhysConstraint *)world->constraints.items;
    const PhysScheduleEntry *e = sched->entries;
    // Distance multipliers gather in the entries during the passes and reach the records only
    // here. Other kinds are skipped because they are projected on the record itself, and their
    // entry still holds the value from the build.
    for (u32 i = 0; i < sched->count; i++)
        if (e[i].kind == PHYS_CONSTRAINT_DISTANCE) items[e[i].slot].lambda = e[i].lambda;
}
