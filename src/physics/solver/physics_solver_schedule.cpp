// The dependency schedule of the Gauss-Seidel constraint pass and the passes that run
// from it: on a compact copy of the bodies (distances four at a time where they touch
// no body twice) or on the records themselves.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "physics/solver/physics_solver_internal.h"

// ---- dependency schedule -------------------------------------------------------

static const u32 SCHEDULE_NOT_SCHEDULED = 0xFFFFFFFFu;

static PhysScheduleSlotKey schedule_slot_key(const Pool *pool, const PhysConstraint *items, u32 i) {
    return PhysScheduleSlotKey{pool->generations[i], items[i].kind, items[i].body_a, items[i].body_b};
}

static bool schedule_is_scheduled(const PhysScheduleSlotKey &k) {
    return k.generation > 0 && k.kind <= PHYS_CONSTRAINT_BEND;
}

// A distance constraint may be scheduled only while both its bodies live.
static bool schedule_bodies_live(const PhysWorld *world, const PhysConstraint *c) {
    const u32 body_count = world->bodies.count;
    const i32 *gens = world->bodies.generations;
    const u32 ia = handle_index(c->body_a), ib = handle_index(c->body_b);
    return ia < body_count && gens[ia] == (i32)handle_generation(c->body_a) && gens[ia] > 0 &&
           ib < body_count && gens[ib] == (i32)handle_generation(c->body_b) && gens[ib] > 0;
}

static void schedule_entry_values(PhysScheduleEntry *e, const PhysConstraint *c) {
    e->rest_length = c->distance.rest_length;
    e->compliance = c->compliance;
    e->push_only = c->distance.push_only;
    e->lambda = c->lambda;
}

static void schedule_group_values(PhysSolveSchedule *sched) {
    for (u32 k = 0; k < sched->group_count; k++) {
        PhysScheduleGroup4 *group = &sched->groups[k];
        const PhysScheduleEntry *ge = &sched->entries[sched->group_entry[k]];
        for (u32 j = 0; j < 4; j++) {
            group->rest_length[j] = ge[j].rest_length;
            group->compliance[j] = ge[j].compliance;
            group->push_only[j] = ge[j].push_only ? ~0u : 0u;
            group->lambda[j] = ge[j].lambda;
        }
    }
}

// Splits the compact pass into runs of groups and single entries. Only four-lane builds
// group: elsewhere every entry runs alone, in the same order.
static void schedule_groups(PhysSolveSchedule *sched) {
    const u32 aligned = sched->count / 4;
    PhysScheduleRun *run = &sched->runs[0];
    *run = PhysScheduleRun{};
    u32 group_count = 0;
#if defined(__SSE2__)
    for (u32 g = 0; g < aligned; g++) {
        const PhysScheduleEntry *ge = &sched->entries[4 * g];
        u32 ids[8];
        bool ok = true;
        // A group holds its points' byte offsets in 32 bits.
        const u32 slot_limit = 0xFFFFFFFFu / (u32)sizeof(PhysSolverPoint);
        for (u32 j = 0; j < 4 && ok; j++) {
            ok = ge[j].kind == PHYS_CONSTRAINT_DISTANCE && ge[j].body_a < slot_limit &&
                 ge[j].body_b < slot_limit;
            ids[2 * j] = ge[j].body_a;
            ids[2 * j + 1] = ge[j].body_b;
        }
        for (u32 x = 0; x < 8 && ok; x++)
            for (u32 y = x + 1; y < 8 && ok; y++) ok = ids[x] != ids[y];
        if (!ok) {
            run->entry_end = 4 * g + 4;
            continue;
        }
        if (run->entry_end != run->entry_begin) {  // singles came after this run's groups
            ++run;
            *run = PhysScheduleRun{group_count, group_count, 0, 0};
        }
        PhysScheduleGroup4 *group = &sched->groups[group_count];
        for (u32 j = 0; j < 4; j++) {
            group->point_a[j] = (u32)sizeof(PhysSolverPoint) * ge[j].body_a;
            group->point_b[j] = (u32)sizeof(PhysSolverPoint) * ge[j].body_b;
        }
        sched->group_entry[group_count++] = 4 * g;
        run->group_end = group_count;
        run->entry_begin = run->entry_end = 4 * g + 4;
    }
#else
    (void)aligned;
#endif
    run->entry_end = sched->count;
    sched->group_count = group_count;
    sched->run_count = (u32)(run - sched->runs) + 1;
}

template <class T>
static T *schedule_carve(u8 **cursor, u64 count) {
    T *at = (T *)*cursor;
    *cursor += (count * sizeof(T) + 15) & ~(u64)15;
    return at;
}

// A new order: distance constraints by dependency level (the earliest level after both
// bodies' last constraint), every other kind a barrier of its own; slot order inside a
// level. Null when a distance constraint has a stale body handle.
static PhysSolveSchedule *schedule_make(PhysWorld *world, Arena *arena) {
    const Pool *pool = &world->constraints;
    const u32 count = pool->count;
    const PhysConstraint *items = (const PhysConstraint *)pool->items;
    const u32 body_count = world->bodies.count;

    // The working arrays go on the step's arena: a thread's scratch arena has small
    // blocks, and a rewind gives its extra blocks back to the heap every step.
    u32 *last = arena_push_array_zero<u32>(arena, body_count ? body_count : 1);
    u32 *level = arena_push_array<u32>(arena, count);
    u32 max_level = 0, barrier = 0, scheduled = 0;
    for (u32 i = 0; i < count; i++) {
        level[i] = 0;
        if (!schedule_is_scheduled(schedule_slot_key(pool, items, i))) continue;
        const PhysConstraint *c = &items[i];
        u32 lv;
        if (c->kind == PHYS_CONSTRAINT_DISTANCE) {
            if (!schedule_bodies_live(world, c)) return nullptr;
            const u32 ia = handle_index(c->body_a), ib = handle_index(c->body_b);
            lv = last[ia] > last[ib] ? last[ia] : last[ib];
            if (lv < barrier) lv = barrier;
            lv++;
            last[ia] = last[ib] = lv;
        } else {
            lv = ++max_level;
            barrier = lv;
        }
        if (lv > max_level) max_level = lv;
        level[i] = lv;
        scheduled++;
    }

    // Everything the next steps reuse goes into the schedule's step buffer.
    const u32 aligned = scheduled / 4;
    const u64 bytes = 16 * 8 + sizeof(PhysSolveSchedule) + sizeof(PhysScheduleEntry) * (u64)scheduled +
                      (sizeof(PhysScheduleGroup4) + sizeof(u32)) * (u64)aligned +
                      sizeof(PhysScheduleRun) * ((u64)aligned + 1) +
                      (sizeof(PhysScheduleSlotKey) + sizeof(u32)) * (u64)count;
    u8 *cursor = (u8 *)phys_step_buffer(world, PHYS_STEP_BUFFER_SOLVE_SCHEDULE, bytes);
    PhysSolveSchedule *sched = schedule_carve<PhysSolveSchedule>(&cursor, 1);
    *sched = PhysSolveSchedule{};
    sched->entries = schedule_carve<PhysScheduleEntry>(&cursor, scheduled);
    sched->groups = schedule_carve<PhysScheduleGroup4>(&cursor, aligned);
    sched->group_entry = schedule_carve<u32>(&cursor, aligned);
    sched->runs = schedule_carve<PhysScheduleRun>(&cursor, (u64)aligned + 1);
    sched->slot_keys = schedule_carve<PhysScheduleSlotKey>(&cursor, count);
    sched->slot_entry = schedule_carve<u32>(&cursor, count);
    sched->slot_count = count;
    sched->count = scheduled;
    sched->two_body_only = 1;

    // Counting sort by level keeps slot order inside each level.
    u32 *start = arena_push_array_zero<u32>(arena, (u64)max_level + 2);
    for (u32 i = 0; i < count; i++)
        if (level[i]) start[level[i] + 1]++;
    for (u32 l = 1; l <= max_level + 1; l++) start[l] += start[l - 1];
    for (u32 i = 0; i < count; i++) {
        sched->slot_keys[i] = schedule_slot_key(pool, items, i);
        sched->slot_entry[i] = SCHEDULE_NOT_SCHEDULED;
        if (!level[i]) continue;
        const u32 at = start[level[i]]++;
        sched->slot_entry[i] = at;
        PhysScheduleEntry *e = &sched->entries[at];
        const PhysConstraint *c = &items[i];
        e->slot = i;
        e->kind = c->kind;
        e->body_a = handle_index(c->body_a);
        e->body_b = handle_index(c->body_b);
        schedule_entry_values(e, c);
        if (c->kind == PHYS_CONSTRAINT_TET_VOLUME || c->kind == PHYS_CONSTRAINT_MESH_VOLUME ||
            c->kind == PHYS_CONSTRAINT_BEND)
            sched->two_body_only = 0;
    }
    if (sched->two_body_only) {
        schedule_groups(sched);
        schedule_group_values(sched);
    }
    return sched;
}

// Whether the kept order still holds: every slot has the generation, kind and bodies it
// had (and a distance constraint's bodies still live); if so its values go to its entry.
// A changed slot stops the walk, and the order is made again from the start.
enum ScheduleCheck { SCHEDULE_HOLDS, SCHEDULE_CHANGED, SCHEDULE_STALE_BODY };
static ScheduleCheck schedule_refresh(PhysWorld *world, PhysSolveSchedule *sched) {
    const Pool *pool = &world->constraints;
    const PhysConstraint *items = (const PhysConstraint *)pool->items;
    if (sched->slot_count != pool->count) return SCHEDULE_CHANGED;
    for (u32 i = 0; i < pool->count; i++) {
        const PhysScheduleSlotKey key = schedule_slot_key(pool, items, i);
        const PhysScheduleSlotKey &kept = sched->slot_keys[i];
        if (key.generation != kept.generation || key.kind != kept.kind || key.body_a != kept.body_a ||
            key.body_b != kept.body_b)
            return SCHEDULE_CHANGED;
        const u32 at = sched->slot_entry[i];
        if (at == SCHEDULE_NOT_SCHEDULED) continue;
        if (key.kind == PHYS_CONSTRAINT_DISTANCE && !schedule_bodies_live(world, &items[i]))
            return SCHEDULE_STALE_BODY;
        schedule_entry_values(&sched->entries[at], &items[i]);
    }
    if (sched->two_body_only) schedule_group_values(sched);
    return SCHEDULE_HOLDS;
}

PhysSolveSchedule *phys_solve_schedule_build(PhysWorld *world, Arena *arena) {
    if (world->settings.solver != 0) return nullptr;
    if (world->settings.iterations > 1) return nullptr;  // swept in slot order, on the records
    if (world->pre_substep || world->post_substep) return nullptr;
    if (world->constraints.count == 0) return nullptr;
    PhysSolveSchedule *sched = world->step.schedule;
    const ScheduleCheck check = sched ? schedule_refresh(world, sched) : SCHEDULE_CHANGED;
    if (check == SCHEDULE_STALE_BODY) return nullptr;
    if (check == SCHEDULE_CHANGED) {
        world->step.schedule = nullptr;
        sched = schedule_make(world, arena);
        if (!sched) return nullptr;
        world->step.schedule = sched;
    }
    sched->points = nullptr;
    sched->points_filled = 0;
    sched->group_offsets = nullptr;
    if (sched->two_body_only) {
        const u32 body_count = world->bodies.count;
        sched->points = (PhysSolverPoint *)phys_step_buffer(world, PHYS_STEP_BUFFER_SOLVER_POINTS,
                                                            sizeof(PhysSolverPoint) * (u64)body_count);
    }
    return sched;
}

static inline void solver_distance_entry(PhysWorld *world, PhysScheduleEntry *e, PhysBody *a, PhysBody *b,
                                         f32 alpha_factor) {
    solver_distance_project(e->rest_length, e->push_only, e->compliance, &e->lambda, a, b, alpha_factor,
                            phys_residual_of(world, e->body_a), phys_residual_of(world, e->body_b));
}

void phys_solve_schedule_offsets(PhysWorld *world, PhysSolveSchedule *sched) {
    sched->group_offsets = nullptr;
    const PhysResidual *res = world->step.residuals;
    if (!sched->two_body_only || !res) return;
    PhysScheduleOffsets4 *offsets = (PhysScheduleOffsets4 *)phys_step_buffer(
        world, PHYS_STEP_BUFFER_SOLVER_OFFSETS, sizeof(PhysScheduleOffsets4) * (u64)(sched->group_count + 1));
    for (u32 k = 0; k < sched->group_count; k++) {
        const PhysScheduleEntry *ge = &sched->entries[sched->group_entry[k]];
        for (u32 j = 0; j < 4; j++) {
            const Vec3 d = vec3_sub(res[ge[j].body_b].origin, res[ge[j].body_a].origin);
            offsets[k].x[j] = d.x, offsets[k].y[j] = d.y, offsets[k].z[j] = d.z;
        }
    }
    sched->group_offsets = offsets;
}

#if defined(__SSE2__)
// One lane's two points moved. Each lane is written out by name: moves and addresses in
// arrays indexed by lane would go through the stack. The points are read again, as
// keeping all eight in registers through the projection would not leave it enough.
[[gnu::always_inline]] static inline void group4_move(f32 *pa, __m128 move_a, f32 *pb, __m128 move_b) {
    _mm_storeu_ps(pa, _mm_add_ps(_mm_loadu_ps(pa), move_a));
    _mm_storeu_ps(pb, _mm_sub_ps(_mm_loadu_ps(pb), move_b));
}

// Four distance projections on eight different bodies, a lane each: every lane runs the
// single projection's operations in its order, and only lanes that would project write.
// The points' differences and inverse masses go into lanes; the moves come back as
// (x, y, z, 0) vectors added to the points. With `off` the points are displacements from
// the bodies' origins and the lanes add the origins' offsets to their differences (as
// solver_distance_displaced).
[[gnu::always_inline]] static inline void solver_distance_group4(PhysScheduleGroup4 *g, PhysSolverPoint *pts,
                                                                 const PhysScheduleOffsets4 *off,
                                                                 LaneF4 alpha_factor) {
    u8 *base = (u8 *)pts;
    f32 *pa0 = (f32 *)(base + g->point_a[0]), *pa1 = (f32 *)(base + g->point_a[1]);
    f32 *pa2 = (f32 *)(base + g->point_a[2]), *pa3 = (f32 *)(base + g->point_a[3]);
    f32 *pb0 = (f32 *)(base + g->point_b[0]), *pb1 = (f32 *)(base + g->point_b[1]);
    f32 *pb2 = (f32 *)(base + g->point_b[2]), *pb3 = (f32 *)(base + g->point_b[3]);
    const __m128 a0 = _mm_loadu_ps(pa0), a1 = _mm_loadu_ps(pa1), a2 = _mm_loadu_ps(pa2),
                 a3 = _mm_loadu_ps(pa3);
    const __m128 b0 = _mm_loadu_ps(pb0), b1 = _mm_loadu_ps(pb1), b2 = _mm_loadu_ps(pb2),
                 b3 = _mm_loadu_ps(pb3);
    const __m128 d0 = _mm_sub_ps(b0, a0), d1 = _mm_sub_ps(b1, a1), d2 = _mm_sub_ps(b2, a2),
                 d3 = _mm_sub_ps(b3, a3);
    const __m128 t0 = _mm_unpacklo_ps(d0, d1), t1 = _mm_unpackhi_ps(d0, d1);  // x0 x1 y0 y1 | z0 z1 . .
    const __m128 t2 = _mm_unpacklo_ps(d2, d3), t3 = _mm_unpackhi_ps(d2, d3);
    LaneF4 dx{_mm_movelh_ps(t0, t2)}, dy{_mm_movehl_ps(t2, t0)}, dz{_mm_movelh_ps(t1, t3)};
    if (off) {
        dx = LaneF4{_mm_loadu_ps(off->x)} + dx;
        dy = LaneF4{_mm_loadu_ps(off->y)} + dy;
        dz = LaneF4{_mm_loadu_ps(off->z)} + dz;
    }
    const LaneF4 wa{_mm_movehl_ps(_mm_unpackhi_ps(a2, a3), _mm_unpackhi_ps(a0, a1))};
    const LaneF4 wb{_mm_movehl_ps(_mm_unpackhi_ps(b2, b3), _mm_unpackhi_ps(b0, b1))};
    const LaneDistanceStep<LaneF4, LaneM4> s = lane_distance_step<LaneF4, LaneM4>(
        dx, dy, dz, wa, wb, LaneF4{_mm_loadu_ps(g->rest_length)},
        LaneM4{_mm_loadu_ps((const f32 *)g->push_only)}, LaneF4{_mm_loadu_ps(g->compliance)}, alpha_factor);
    const LaneM4 act = s.active;
    const u32 mask = lane_bits(act);
    const LaneF4 lambda{_mm_loadu_ps(g->lambda)};
    // Moves as (x, y, z, 0): the points' inverse masses (never -0) stay as they are.
    const __m128 zero = _mm_setzero_ps();
    const __m128 ea0 = _mm_unpacklo_ps(s.move_ax.v, s.move_ay.v),
                 ea1 = _mm_unpackhi_ps(s.move_ax.v, s.move_ay.v);
    const __m128 fa0 = _mm_unpacklo_ps(s.move_az.v, zero), fa1 = _mm_unpackhi_ps(s.move_az.v, zero);
    const __m128 eb0 = _mm_unpacklo_ps(s.move_bx.v, s.move_by.v),
                 eb1 = _mm_unpackhi_ps(s.move_bx.v, s.move_by.v);
    const __m128 fb0 = _mm_unpacklo_ps(s.move_bz.v, zero), fb1 = _mm_unpackhi_ps(s.move_bz.v, zero);
    const __m128 ma0 = _mm_movelh_ps(ea0, fa0), mb0 = _mm_movelh_ps(eb0, fb0);
    const __m128 ma1 = _mm_movehl_ps(fa0, ea0), mb1 = _mm_movehl_ps(fb0, eb0);
    const __m128 ma2 = _mm_movelh_ps(ea1, fa1), mb2 = _mm_movelh_ps(eb1, fb1);
    const __m128 ma3 = _mm_movehl_ps(fa1, ea1), mb3 = _mm_movehl_ps(fb1, eb1);
    if (mask == 0xF) {  // the usual case: no branch per lane
        _mm_storeu_ps(g->lambda, (lambda + s.dl).v);
        group4_move(pa0, ma0, pb0, mb0), group4_move(pa1, ma1, pb1, mb1);
        group4_move(pa2, ma2, pb2, mb2), group4_move(pa3, ma3, pb3, mb3);
        return;
    }
    _mm_storeu_ps(g->lambda, lane_select(act, lambda + s.dl, lambda).v);
    if (mask & 1) group4_move(pa0, ma0, pb0, mb0);
    if (mask & 2) group4_move(pa1, ma1, pb1, mb1);
    if (mask & 4) group4_move(pa2, ma2, pb2, mb2);
    if (mask & 8) group4_move(pa3, ma3, pb3, mb3);
}
#endif

// The scheduled pass on a compact copy of the bodies. Only this pass moves bodies while it
// runs, so the copy is exact: other kinds see their two bodies written back before they
// project and read again after, and every position goes back at the end. With residuals
// the copy holds displacements from the bodies' origins (physics_residual.h), made from
// position and residual before the pass and turned back into them after it.
static void solver_pass_compact(PhysWorld *world, f32 alpha_factor, PhysSolveSchedule *sched) {
    PhysConstraint *items = (PhysConstraint *)world->constraints.items;
    PhysBody *bodies = (PhysBody *)world->bodies.items;
    const i32 *gens = world->bodies.generations;
    const u32 body_count = world->bodies.count;
    PhysSolverPoint *pts = sched->points;
    PhysResidual *res = world->step.residuals;
    const PhysScheduleOffsets4 *offsets = res ? sched->group_offsets : nullptr;
    if (res && !offsets) res = nullptr;  // no origins for this schedule: positions as they are
    if (!sched->points_filled) {
        for (u32 i = 0; i < body_count; i++) {
            pts[i] = phys_solver_point(&bodies[i]);
            if (res) pts[i].position = phys_residual_displacement(res[i], bodies[i].position);
        }
    }
    sched->points_filled = 0;
    // A body's position for a projection on the records, and its displacement back after.
    auto to_body = [&](u32 i) {
        if (i < body_count)
            bodies[i].position = res ? phys_residual_place(&res[i], pts[i].position) : pts[i].position;
    };
    auto from_body = [&](u32 i) {
        if (i < body_count)
            pts[i].position =
                res ? phys_residual_displacement(res[i], bodies[i].position) : bodies[i].position;
    };
    PhysScheduleEntry *e = sched->entries;
#if defined(__SSE2__)
    const LaneF4 alpha4 = lane_f4(alpha_factor);
#endif
    for (u32 r = 0; r < sched->run_count; r++) {
        const PhysScheduleRun run = sched->runs[r];
#if defined(__SSE2__)
        PhysScheduleGroup4 *groups = sched->groups;
        const u32 begin = run.group_begin, end = run.group_end;
        if (offsets)
            for (u32 k = begin; k < end; k++) solver_distance_group4(&groups[k], pts, &offsets[k], alpha4);
        else
            for (u32 k = begin; k < end; k++) solver_distance_group4(&groups[k], pts, nullptr, alpha4);
#endif
        for (u32 i = run.entry_begin; i < run.entry_end; i++) {
            const u32 ia = e[i].body_a, ib = e[i].body_b;
            if (e[i].kind != PHYS_CONSTRAINT_DISTANCE) {
                to_body(ia);
                to_body(ib);
                solver_project(&items[e[i].slot], world, alpha_factor);
                from_body(ia);
                from_body(ib);
                continue;
            }
            PhysSolverPoint *a = &pts[ia], *b = &pts[ib];
            const Vec3 offset = res ? vec3_sub(res[ib].origin, res[ia].origin) : Vec3{0, 0, 0};
            solver_distance_displaced(&a->position, a->w, &b->position, b->w, res ? &offset : nullptr,
                                      e[i].rest_length, e[i].push_only, e[i].compliance, &e[i].lambda,
                                      alpha_factor);
        }
    }
    // Every body back where the pass left it; with residuals (marks) that is marked for the
    // velocities.
    PhysResidualMark *marks = world->step.residual_marks;
    if (res && marks) {
        for (u32 i = 0; i < body_count; i++) {
            if (gens[i] <= 0) continue;
            const LaneV3 at = phys_residual_place(&res[i], lane_v3_load_over(&pts[i].position));
            lane_v3_store(&bodies[i].position, at);
            lane_v3_store_over(&marks[i].placed, at);
        }
        return;
    }
    for (u32 i = 0; i < body_count; i++) {
        if (gens[i] <= 0) continue;
        to_body(i);
        if (marks) marks[i].placed = bodies[i].position;
    }
}

void solver_pass_scheduled(PhysWorld *world, f32 alpha_factor, PhysSolveSchedule *sched) {
    if (sched->two_body_only) {
        solver_pass_compact(world, alpha_factor, sched);
        return;
    }
    PhysConstraint *items = (PhysConstraint *)world->constraints.items;
    PhysBody *bodies = (PhysBody *)world->bodies.items;
    PhysScheduleEntry *e = sched->entries;
    u32 n = sched->count;
    for (u32 i = 0; i < n; i++) {
        if (e[i].kind == PHYS_CONSTRAINT_DISTANCE) {
            PhysBody *a = &bodies[e[i].body_a];
            PhysBody *b = &bodies[e[i].body_b];
            solver_distance_entry(world, &e[i], a, b, alpha_factor);
        } else {
            solver_project(&items[e[i].slot], world, alpha_factor);
        }
    }
    phys_residuals_mark_placed(world);
}

void phys_solve_schedule_finish(PhysWorld *world, PhysSolveSchedule *sched) {
    PhysConstraint *items = (PhysConstraint *)world->constraints.items;
    PhysScheduleEntry *e = sched->entries;
    for (u32 k = 0; k < sched->group_count; k++)
        for (u32 j = 0; j < 4; j++) e[sched->group_entry[k] + j].lambda = sched->groups[k].lambda[j];
    for (u32 i = 0; i < sched->count; i++)
        if (e[i].kind == PHYS_CONSTRAINT_DISTANCE) items[e[i].slot].lambda = e[i].lambda;
}
