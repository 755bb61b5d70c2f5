// The schedule of the Gauss-Seidel constraint pass and the passes that run from it, phase
// by phase, a phase's bundles side by side: on a compact copy of the bodies (distances four
// at a time where they touch no body twice) or on the records themselves.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "physics/solver/physics_solver_internal.h"

// ---- schedule -------------------------------------------------------

static const u32 SCHEDULE_NOT_SCHEDULED = 0xFFFFFFFFu;

// The key's `records` hashes every record the constraint touches (a bend's third body, a
// hinge's parameters), which a caller may change in place too.
static PhysScheduleSlotKey schedule_slot_key(const PhysWorld *world, u32 i) {
    const Pool *pool = &world->constraints;
    const PhysConstraint *c = &((const PhysConstraint *)pool->items)[i];
    u64 h = 1469598103934665603ull;
    if (pool->generations[i] > 0)
        solver_constraint_records(c, world->bodies.count, [&](u32 r) { h = (h ^ r) * 1099511628211ull; });
    return PhysScheduleSlotKey{pool->generations[i], c->kind, c->body_a, c->body_b, h};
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

// A step's multipliers start at zero.
static void schedule_entry_values(PhysScheduleEntry *e, const PhysConstraint *c) {
    e->rest_length = c->distance.rest_length;
    e->compliance = c->compliance;
    e->push_only = c->distance.push_only;
    e->lambda = 0.0f;
}

static void schedule_lane_values(PhysScheduleGroup4 *group, u32 j, const PhysConstraint *c) {
    group->rest_length[j] = c->distance.rest_length;
    group->compliance[j] = c->compliance;
    group->push_only[j] = c->distance.push_only ? ~0u : 0u;
    group->lambda[j] = 0.0f;
}

// The values of slot i (scheduled at entry `at`) where the pass reads them: its group's
// lane, or its entry.
static void schedule_slot_values(PhysSolveSchedule *sched, u32 at, const PhysConstraint *c) {
    const u32 lane = sched->entry_group[at];
    if (lane != SCHEDULE_NOT_SCHEDULED)
        schedule_lane_values(&sched->groups[lane / 4], lane % 4, c);
    else
        schedule_entry_values(&sched->entries[at], c);
}

// The records whose multipliers the step accumulates in place (those the schedule does
// not carry) start at zero too.
static void schedule_reset_record_lambdas(PhysWorld *world, const PhysSolveSchedule *sched) {
    const Pool *pool = &world->constraints;
    PhysConstraint *items = (PhysConstraint *)pool->items;
    for (u32 i = 0; i < pool->count; i++) {
        if (pool->generations[i] <= 0) continue;
        const u32 at = sched->slot_entry[i];
        if (at == SCHEDULE_NOT_SCHEDULED || sched->entries[at].kind != PHYS_CONSTRAINT_DISTANCE)
            items[i].lambda = 0.0f;
    }
}

// Splits each bundle of the compact pass into runs of groups and single entries: walking
// the bundle, the next four entries form a group when they may (distances on eight
// different bodies), else the next entry runs alone and the walk goes on from the one
// after it. Only four-lane builds group: elsewhere every entry runs alone, in the same
// order.
static void schedule_groups(PhysSolveSchedule *sched) {
    u32 group_count = 0, run_count = 0;
    for (u32 k = 0; k < sched->bundle_count; k++) {
        PhysScheduleBundle *bundle = &sched->bundles[k];
        bundle->run_begin = run_count;
        PhysScheduleRun *run = &sched->runs[run_count];
        *run = PhysScheduleRun{group_count, group_count, bundle->entry_begin, bundle->entry_begin};
#if defined(__SSE2__)
        // A group holds its points' byte offsets in 32 bits.
        const u32 slot_limit = 0xFFFFFFFFu / (u32)sizeof(PhysSolverPoint);
        for (u32 at = bundle->entry_begin; at + 4 <= bundle->entry_end;) {
            const PhysScheduleEntry *ge = &sched->entries[at];
            u32 ids[8];
            bool ok = true;
            for (u32 j = 0; j < 4 && ok; j++) {
                ok = ge[j].kind == PHYS_CONSTRAINT_DISTANCE && ge[j].body_a < slot_limit &&
                     ge[j].body_b < slot_limit;
                ids[2 * j] = ge[j].body_a;
                ids[2 * j + 1] = ge[j].body_b;
            }
            for (u32 x = 0; x < 8 && ok; x++)
                for (u32 y = x + 1; y < 8 && ok; y++) ok = ids[x] != ids[y];
            if (!ok) {
                run->entry_end = ++at;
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
                sched->entry_group[at + j] = 4 * group_count + j;
            }
            sched->group_entry[group_count++] = at;
            run->group_end = group_count;
            at += 4;
            run->entry_begin = run->entry_end = at;
        }
#endif
        run->entry_end = bundle->entry_end;
        run_count = (u32)(run - sched->runs) + 1;
        bundle->run_end = run_count;
    }
    sched->group_count = group_count;
    sched->run_count = run_count;
}

template <class T>
static T *schedule_carve(u8 **cursor, u64 count) {
    T *at = (T *)*cursor;
    *cursor += (count * sizeof(T) + 15) & ~(u64)15;
    return at;
}

// Components of a phase are bundled in the order they began until a bundle holds this
// many constraints: enough to be worth a thread's while, and enough components side by
// side that each level's fours do not wait on the level before (a bundle of a few rows
// would make every four depend on the four just before it).
#define SCHEDULE_BUNDLE_SIZE 2048u

// A new order. Walking the slots, a constraint joins the component of the earlier
// constraints of this phase that touch its records, at the level after theirs; one that
// would join two components begins a new phase instead. Each phase's components are then
// bundled, and the entries sorted by phase, bundle and level (slot order within a level).
// Null when a distance constraint has a stale body handle.
static PhysSolveSchedule *schedule_make(PhysWorld *world, Arena *arena) {
    const Pool *pool = &world->constraints;
    const u32 count = pool->count;
    const PhysConstraint *items = (const PhysConstraint *)pool->items;
    const u32 body_count = world->bodies.count;
    const u32 resources = body_count + world->joint_params.count;

    // The working arrays go on the step's arena: a thread's scratch arena has small
    // blocks, and a rewind gives its extra blocks back to the heap every step.
    // Per record: the phase (from 1) that last touched it, and there its component and level.
    u32 *r_phase = arena_push_array_zero<u32>(arena, resources ? resources : 1);
    u32 *r_comp = arena_push_array<u32>(arena, resources ? resources : 1);
    u32 *r_level = arena_push_array<u32>(arena, resources ? resources : 1);
    u32 *comp_of = arena_push_array<u32>(arena, count ? count : 1);
    u32 *level = arena_push_array<u32>(arena, count ? count : 1);
    u32 *comp_phase = arena_push_array<u32>(arena, count ? count : 1);
    u32 *comp_size = arena_push_array_zero<u32>(arena, count ? count : 1);
    u32 phase = 1, comps = 0, max_level = 0, scheduled = 0;
    for (u32 i = 0; i < count; i++) {
        level[i] = 0;
        if (!schedule_is_scheduled(schedule_slot_key(world, i))) continue;
        const PhysConstraint *c = &items[i];
        if (c->kind == PHYS_CONSTRAINT_DISTANCE && !schedule_bodies_live(world, c)) return nullptr;
        u32 comp = SCHEDULE_NOT_SCHEDULED, lv = 0;
        bool joins_two = false;
        solver_constraint_records(c, body_count, [&](u32 r) {
            if (r >= resources || r_phase[r] != phase) return;
            if (comp == SCHEDULE_NOT_SCHEDULED) comp = r_comp[r];
            joins_two |= r_comp[r] != comp;
            if (r_level[r] > lv) lv = r_level[r];
        });
        if (joins_two) phase++, comp = SCHEDULE_NOT_SCHEDULED, lv = 0;
        if (comp == SCHEDULE_NOT_SCHEDULED) comp_phase[comp = comps++] = phase;
        lv++;
        solver_constraint_records(c, body_count, [&](u32 r) {
            if (r >= resources) return;
            r_phase[r] = phase, r_comp[r] = comp, r_level[r] = lv;
        });
        comp_of[i] = comp;
        level[i] = lv;
        comp_size[comp]++;
        if (lv > max_level) max_level = lv;
        scheduled++;
    }

    // Bundles: consecutive components of one phase.
    u32 *comp_bundle = arena_push_array<u32>(arena, comps ? comps : 1);
    u32 *bundle_size = arena_push_array_zero<u32>(arena, comps ? comps : 1);
    u32 bundles = 0, phases = 0;
    for (u32 k = 0; k < comps; k++) {
        const bool new_phase = k == 0 || comp_phase[k] != comp_phase[k - 1];
        if (new_phase || bundle_size[bundles - 1] >= SCHEDULE_BUNDLE_SIZE) bundles++;
        phases += new_phase;
        comp_bundle[k] = bundles - 1;
        bundle_size[bundles - 1] += comp_size[k];
    }

    // Everything the next steps reuse goes into the schedule's step buffer.
    const u32 aligned = scheduled / 4;
    const u64 bytes = 16 * 10 + sizeof(PhysSolveSchedule) + sizeof(PhysScheduleEntry) * (u64)scheduled +
                      (sizeof(PhysScheduleGroup4) + sizeof(u32)) * (u64)aligned +
                      sizeof(PhysScheduleRun) * ((u64)aligned + bundles + 1) +
                      sizeof(PhysScheduleBundle) * (u64)bundles + sizeof(u32) * ((u64)phases + 1) +
                      (sizeof(PhysScheduleSlotKey) + sizeof(u32)) * (u64)count + sizeof(u32) * (u64)scheduled;
    u8 *cursor = (u8 *)phys_step_buffer(world, PHYS_STEP_BUFFER_SOLVE_SCHEDULE, bytes);
    PhysSolveSchedule *sched = schedule_carve<PhysSolveSchedule>(&cursor, 1);
    *sched = PhysSolveSchedule{};
    sched->entries = schedule_carve<PhysScheduleEntry>(&cursor, scheduled);
    sched->groups = schedule_carve<PhysScheduleGroup4>(&cursor, aligned);
    sched->group_entry = schedule_carve<u32>(&cursor, aligned);
    sched->runs = schedule_carve<PhysScheduleRun>(&cursor, (u64)aligned + bundles + 1);
    sched->bundles = schedule_carve<PhysScheduleBundle>(&cursor, bundles);
    sched->phase_bundles = schedule_carve<u32>(&cursor, (u64)phases + 1);
    sched->slot_keys = schedule_carve<PhysScheduleSlotKey>(&cursor, count);
    sched->slot_entry = schedule_carve<u32>(&cursor, count);
    sched->entry_group = schedule_carve<u32>(&cursor, scheduled);
    sched->slot_count = count;
    sched->count = scheduled;
    sched->two_body_only = 1;
    sched->bundle_count = bundles;
    sched->phase_count = phases;

    // By level first, then (stably) by bundle: slot order stays inside each level.
    u32 *by_level = arena_push_array<u32>(arena, scheduled ? scheduled : 1);
    u32 *start = arena_push_array_zero<u32>(arena, (u64)max_level + 2);
    for (u32 i = 0; i < count; i++)
        if (level[i]) start[level[i] + 1]++;
    for (u32 l = 1; l <= max_level + 1; l++) start[l] += start[l - 1];
    for (u32 i = 0; i < count; i++)
        if (level[i]) by_level[start[level[i]]++] = i;
    u32 *bundle_start = arena_push_array_zero<u32>(arena, (u64)bundles + 1);
    for (u32 k = 0; k < bundles; k++) bundle_start[k + 1] = bundle_start[k] + bundle_size[k];
    for (u32 k = 0; k < bundles; k++)
        sched->bundles[k] = PhysScheduleBundle{bundle_start[k], bundle_start[k + 1], 0, 0};
    // Each phase's first bundle.
    for (u32 k = 0, at = 0; k < comps; k++)
        if (k == 0 || comp_phase[k] != comp_phase[k - 1]) sched->phase_bundles[at++] = comp_bundle[k];
    sched->phase_bundles[phases] = bundles;
    for (u32 i = 0; i < count; i++) {
        sched->slot_keys[i] = schedule_slot_key(world, i);
        sched->slot_entry[i] = SCHEDULE_NOT_SCHEDULED;
    }
    for (u32 n = 0; n < scheduled; n++) {
        sched->entry_group[n] = SCHEDULE_NOT_SCHEDULED;
        const u32 i = by_level[n];
        const u32 at = bundle_start[comp_bundle[comp_of[i]]]++;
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
        for (u32 i = 0; i < count; i++)
            if (sched->slot_entry[i] != SCHEDULE_NOT_SCHEDULED)
                schedule_slot_values(sched, sched->slot_entry[i], &items[i]);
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
        const PhysScheduleSlotKey key = schedule_slot_key(world, i);
        const PhysScheduleSlotKey &kept = sched->slot_keys[i];
        if (key.generation != kept.generation || key.kind != kept.kind || key.body_a != kept.body_a ||
            key.body_b != kept.body_b || key.records != kept.records)
            return SCHEDULE_CHANGED;
        const u32 at = sched->slot_entry[i];
        if (at == SCHEDULE_NOT_SCHEDULED) continue;
        if (key.kind == PHYS_CONSTRAINT_DISTANCE && !schedule_bodies_live(world, &items[i]))
            return SCHEDULE_STALE_BODY;
        schedule_slot_values(sched, at, &items[i]);
    }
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
    schedule_reset_record_lambdas(world, sched);
    phys_world_reset_joint_lambdas(world);
    sched->points = nullptr;
    sched->points_filled = 0;
    sched->group_offsets = nullptr;
    if (sched->two_body_only) {
        const u32 body_count = world->bodies.count;
        sched->points = (PhysSolverPoint *)phys_step_buffer(world, PHYS_STEP_BUFFER_SOLVER_POINTS,
                                                            sizeof(PhysSolverPoint) * (u64)body_count);
        if (sched->points != sched->group_masses_points) sched->group_masses_valid = 0;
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
// The groups' lanes take their points' inverse masses.
static void schedule_group_masses(PhysSolveSchedule *sched) {
    const u8 *base = (const u8 *)sched->points;
    for (u32 k = 0; k < sched->group_count; k++) {
        PhysScheduleGroup4 *g = &sched->groups[k];
        for (u32 j = 0; j < 4; j++) {
            g->w_a[j] = ((const PhysSolverPoint *)(base + g->point_a[j]))->w;
            g->w_b[j] = ((const PhysSolverPoint *)(base + g->point_b[j]))->w;
        }
    }
}

// One lane's two points moved. Each lane is written out by name: moves and addresses in
// arrays indexed by lane would go through the stack. The points are read again, as
// keeping all eight in registers through the projection would not leave it enough.
[[gnu::always_inline]] static inline void group4_move(f32 *pa, __m128 move_a, f32 *pb, __m128 move_b) {
    _mm_storeu_ps(pa, _mm_add_ps(_mm_loadu_ps(pa), move_a));
    _mm_storeu_ps(pb, _mm_sub_ps(_mm_loadu_ps(pb), move_b));
}

// Four distance projections on eight different bodies, a lane each: every lane runs the
// single projection's operations in its order, and only lanes that would project write.
// The points' differences go into lanes, the inverse masses come from the group; the moves
// come back as (x, y, z, 0) vectors added to the points. With kOffsets the points are
// displacements from the bodies' origins and the lanes add the origins' offsets to their
// differences (as solver_distance_displaced).
template <bool kOffsets, bool kEqualMasses>
[[gnu::always_inline]] static inline void group4_project(PhysScheduleGroup4 *g, PhysSolverPoint *pts,
                                                         const PhysScheduleOffsets4 *off, LaneF4 wa,
                                                         LaneF4 wb, LaneF4 alpha_factor) {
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
    if (kOffsets) {
        dx = LaneF4{_mm_loadu_ps(off->x)} + dx;
        dy = LaneF4{_mm_loadu_ps(off->y)} + dy;
        dz = LaneF4{_mm_loadu_ps(off->z)} + dz;
    }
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
    const __m128 ma0 = _mm_movelh_ps(ea0, fa0), ma1 = _mm_movehl_ps(fa0, ea0);
    const __m128 ma2 = _mm_movelh_ps(ea1, fa1), ma3 = _mm_movehl_ps(fa1, ea1);
    __m128 mb0 = ma0, mb1 = ma1, mb2 = ma2, mb3 = ma3;  // equal masses: b's move is a's, bit for bit
    if (!kEqualMasses) {
        const __m128 eb0 = _mm_unpacklo_ps(s.move_bx.v, s.move_by.v),
                     eb1 = _mm_unpackhi_ps(s.move_bx.v, s.move_by.v);
        const __m128 fb0 = _mm_unpacklo_ps(s.move_bz.v, zero), fb1 = _mm_unpackhi_ps(s.move_bz.v, zero);
        mb0 = _mm_movelh_ps(eb0, fb0), mb1 = _mm_movehl_ps(fb0, eb0);
        mb2 = _mm_movelh_ps(eb1, fb1), mb3 = _mm_movehl_ps(fb1, eb1);
    }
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

// Lanes whose two inverse masses are equal on every lane (the usual cloth) move both
// points by one vector.
template <bool kOffsets>
[[gnu::always_inline]] static inline void solver_distance_group4(PhysScheduleGroup4 *g, PhysSolverPoint *pts,
                                                                 const PhysScheduleOffsets4 *off,
                                                                 LaneF4 alpha_factor) {
    const LaneF4 wa{_mm_loadu_ps(g->w_a)}, wb{_mm_loadu_ps(g->w_b)};
    if (_mm_movemask_ps(_mm_cmpeq_ps(wa.v, wb.v)) == 0xF)
        group4_project<kOffsets, true>(g, pts, off, wa, wb, alpha_factor);
    else
        group4_project<kOffsets, false>(g, pts, off, wa, wb, alpha_factor);
}
#endif

// ---- the passes ------------------------------------------------------------------

// What a pass over the schedule works on. A phase's bundles share no record, so they may
// run side by side; the phases run one after another.
struct SchedulePass {
    PhysWorld *world;
    PhysSolveSchedule *sched;
    f32 alpha_factor;
    PhysConstraint *items;
    PhysBody *bodies;
    const i32 *gens;
    u32 body_count;
    PhysSolverPoint *pts;
    PhysResidual *res;
    const PhysScheduleOffsets4 *offsets;
    PhysResidualMark *marks;
    u32 phase_bundle;  // the current phase's first bundle
};

// A phase of fewer constraints than this runs on the calling thread: handing it out costs
// more than it does (some microseconds a job, about what 2000 projections take). Where it
// runs changes no bit.
#define SCHEDULE_PHASE_SHARED 4096u

static void schedule_phases(SchedulePass *p, SolverRangeFn fn) {
    const PhysSolveSchedule *sched = p->sched;
    for (u32 k = 0; k < sched->phase_count; k++) {
        const u32 b0 = sched->phase_bundles[k], b1 = sched->phase_bundles[k + 1];
        p->phase_bundle = b0;
        const u32 size = sched->bundles[b1 - 1].entry_end - sched->bundles[b0].entry_begin;
        // One stretch of neighbouring bundles per thread: bundles of a column family
        // interleave in memory, and threads taking turns at them would share every cache
        // line. How the bundles are split changes no bit.
        const u32 threads = phys_threads_count(p->world->threads);
        if (size < SCHEDULE_PHASE_SHARED || threads < 2)
            fn(p, 0, b1 - b0);
        else
            solver_for(p->world, b1 - b0, (b1 - b0 + threads - 1) / threads, fn, p);
    }
}

// A body's position for a projection on the records, and its displacement back after.
static inline void compact_to_body(const SchedulePass *p, u32 i) {
    if (i < p->body_count)
        p->bodies[i].position =
            p->res ? phys_residual_place(&p->res[i], p->pts[i].position) : p->pts[i].position;
}
static inline void compact_from_body(const SchedulePass *p, u32 i) {
    if (i < p->body_count)
        p->pts[i].position =
            p->res ? phys_residual_displacement(p->res[i], p->bodies[i].position) : p->bodies[i].position;
}

static void compact_fill_range(void *ctx, u32 begin, u32 end) {
    const SchedulePass *p = (const SchedulePass *)ctx;
    for (u32 i = begin; i < end; i++) {
        p->pts[i] = phys_solver_point(&p->bodies[i]);
        if (p->res) p->pts[i].position = phys_residual_displacement(p->res[i], p->bodies[i].position);
    }
}

// Bundles [begin, end) of the current phase on the compact copy.
static void compact_bundle_range(void *ctx, u32 begin, u32 end) {
    const SchedulePass *p = (const SchedulePass *)ctx;
    const PhysSolveSchedule *sched = p->sched;
    PhysScheduleEntry *e = sched->entries;
    const PhysResidual *res = p->res;
#if defined(__SSE2__)
    PhysScheduleGroup4 *groups = sched->groups;
    const LaneF4 alpha4 = lane_f4(p->alpha_factor);
#endif
    const u32 r0 = sched->bundles[p->phase_bundle + begin].run_begin;
    const u32 r1 = sched->bundles[p->phase_bundle + end - 1].run_end;
    for (u32 r = r0; r < r1; r++) {
        const PhysScheduleRun run = sched->runs[r];
#if defined(__SSE2__)
        if (p->offsets)
            for (u32 k = run.group_begin; k < run.group_end; k++)
                solver_distance_group4<true>(&groups[k], p->pts, &p->offsets[k], alpha4);
        else
            for (u32 k = run.group_begin; k < run.group_end; k++)
                solver_distance_group4<false>(&groups[k], p->pts, nullptr, alpha4);
#endif
        for (u32 i = run.entry_begin; i < run.entry_end; i++) {
            const u32 ia = e[i].body_a, ib = e[i].body_b;
            if (e[i].kind != PHYS_CONSTRAINT_DISTANCE) {
                compact_to_body(p, ia);
                compact_to_body(p, ib);
                solver_project(&p->items[e[i].slot], p->world, p->alpha_factor);
                compact_from_body(p, ia);
                compact_from_body(p, ib);
                continue;
            }
            PhysSolverPoint *a = &p->pts[ia], *b = &p->pts[ib];
            const Vec3 offset = res ? vec3_sub(res[ib].origin, res[ia].origin) : Vec3{0, 0, 0};
            solver_distance_displaced(&a->position, a->w, &b->position, b->w, res ? &offset : nullptr,
                                      e[i].rest_length, e[i].push_only, e[i].compliance, &e[i].lambda,
                                      p->alpha_factor);
        }
    }
}

// Every body back where the pass left it; with residuals (marks) that is marked for the
// velocities.
static void compact_back_range(void *ctx, u32 begin, u32 end) {
    const SchedulePass *p = (const SchedulePass *)ctx;
    if (p->res && p->marks) {
        for (u32 i = begin; i < end; i++) {
            if (p->gens[i] <= 0) continue;
            const LaneV3 at = phys_residual_place(&p->res[i], lane_v3_load_over(&p->pts[i].position));
            lane_v3_store(&p->bodies[i].position, at);
            lane_v3_store_over(&p->marks[i].placed, at);
        }
        return;
    }
    for (u32 i = begin; i < end; i++) {
        if (p->gens[i] <= 0) continue;
        compact_to_body(p, i);
        if (p->marks) p->marks[i].placed = p->bodies[i].position;
    }
}

// The scheduled pass on a compact copy of the bodies. Only this pass moves bodies while it
// runs, so the copy is exact: other kinds see their two bodies written back before they
// project and read again after, and every position goes back at the end. With residuals
// the copy holds displacements from the bodies' origins (physics_residual.h), made from
// position and residual before the pass and turned back into them after it.
static void solver_pass_compact(SchedulePass *p) {
    PhysSolveSchedule *sched = p->sched;
    p->pts = sched->points;
    p->res = p->world->step.residuals;
    p->offsets = p->res ? sched->group_offsets : nullptr;
    if (p->res && !p->offsets) p->res = nullptr;  // no origins for this schedule: positions as they are
    if (!sched->points_filled) {
        solver_for(p->world, p->body_count, SOLVER_BODIES_PER_CHUNK, compact_fill_range, p);
        sched->group_masses_valid = 0;
    }
    sched->points_filled = 0;
#if defined(__SSE2__)
    if (!sched->group_masses_valid || sched->point_masses_changed) {
        schedule_group_masses(sched);
        sched->group_masses_valid = 1;
        sched->point_masses_changed = 0;
        sched->group_masses_points = sched->points;
    }
#endif
    schedule_phases(p, compact_bundle_range);
    p->marks = p->world->step.residual_marks;
    solver_for(p->world, p->body_count, SOLVER_BODIES_PER_CHUNK, compact_back_range, p);
}

// Bundles [begin, end) of the current phase on the records.
static void records_bundle_range(void *ctx, u32 begin, u32 end) {
    const SchedulePass *p = (const SchedulePass *)ctx;
    const PhysSolveSchedule *sched = p->sched;
    PhysScheduleEntry *e = sched->entries;
    const u32 i0 = sched->bundles[p->phase_bundle + begin].entry_begin;
    const u32 i1 = sched->bundles[p->phase_bundle + end - 1].entry_end;
    for (u32 i = i0; i < i1; i++) {
        if (e[i].kind == PHYS_CONSTRAINT_DISTANCE)
            solver_distance_entry(p->world, &e[i], &p->bodies[e[i].body_a], &p->bodies[e[i].body_b],
                                  p->alpha_factor);
        else
            solver_project(&p->items[e[i].slot], p->world, p->alpha_factor);
    }
}

void solver_pass_scheduled(PhysWorld *world, f32 alpha_factor, PhysSolveSchedule *sched) {
    SchedulePass p{};
    p.world = world;
    p.sched = sched;
    p.alpha_factor = alpha_factor;
    p.items = (PhysConstraint *)world->constraints.items;
    p.bodies = (PhysBody *)world->bodies.items;
    p.gens = world->bodies.generations;
    p.body_count = world->bodies.count;
    if (sched->two_body_only) {
        solver_pass_compact(&p);
        return;
    }
    schedule_phases(&p, records_bundle_range);
    phys_residuals_mark_placed(world);
}

void phys_solve_schedule_finish(PhysWorld *world, PhysSolveSchedule *sched) {
    PhysConstraint *items = (PhysConstraint *)world->constraints.items;
    const PhysScheduleEntry *e = sched->entries;
    for (u32 k = 0; k < sched->group_count; k++) {
        const PhysScheduleEntry *ge = &e[sched->group_entry[k]];
        for (u32 j = 0; j < 4; j++) items[ge[j].slot].lambda = sched->groups[k].lambda[j];
    }
    for (u32 at = 0; at < sched->count; at++)
        if (e[at].kind == PHYS_CONSTRAINT_DISTANCE && sched->entry_group[at] == SCHEDULE_NOT_SCHEDULED)
            items[e[at].slot].lambda = e[at].lambda;
}
