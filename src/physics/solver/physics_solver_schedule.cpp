// The schedule of the Gauss-Seidel constraint pass and the passes that run from it, colour
// by colour: on a compact copy of the bodies (distances four at a time, which a colour
// keeps on eight different bodies) or on the records themselves.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "physics/solver/physics_solver_internal.h"

// ---- schedule -------------------------------------------------------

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

// Groups each colour's leading distances in fours for the compact pass: a colour's run is
// its groups, then its other entries one at a time. The colours keep the fours on eight
// different bodies; the check stays, as a group of a constraint on one body twice would
// lose a move. Only four-lane builds group: elsewhere every entry runs alone.
static void schedule_groups(PhysSolveSchedule *sched) {
    u32 group_count = 0;
    for (u32 r = 0; r < sched->run_count; r++) {
        PhysScheduleRun *run = &sched->runs[r];
        run->group_begin = run->group_end = group_count;
#if defined(__SSE2__)
        // A group holds its points' byte offsets in 32 bits.
        const u32 slot_limit = 0xFFFFFFFFu / (u32)sizeof(PhysSolverPoint);
        while (run->entry_begin + 4 <= run->entry_end) {
            const PhysScheduleEntry *ge = &sched->entries[run->entry_begin];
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
            if (!ok) break;
            PhysScheduleGroup4 *group = &sched->groups[group_count];
            for (u32 j = 0; j < 4; j++) {
                group->point_a[j] = (u32)sizeof(PhysSolverPoint) * ge[j].body_a;
                group->point_b[j] = (u32)sizeof(PhysSolverPoint) * ge[j].body_b;
            }
            sched->group_entry[group_count++] = run->entry_begin;
            run->entry_begin += 4;
        }
#endif
        run->group_end = group_count;
    }
    sched->group_count = group_count;
}

template <class T>
static T *schedule_carve(u8 **cursor, u64 count) {
    T *at = (T *)*cursor;
    *cursor += (count * sizeof(T) + 15) & ~(u64)15;
    return at;
}

// A new order: the constraints colour by colour (physics_solver_coloring.cpp, made again
// here), each colour's distances first, then its other kinds, slot order within each. No
// two of a colour touch one body, so their order within it changes no bit. Null when a
// distance constraint has a stale body handle.
static PhysSolveSchedule *schedule_make(PhysWorld *world, Arena *arena) {
    const Pool *pool = &world->constraints;
    const u32 count = pool->count;
    const PhysConstraint *items = (const PhysConstraint *)pool->items;
    phys_world_build_coloring(world);
    const PhysConstraintColoring *col = &world->coloring;
    const u32 colours = col->color_count;

    // Sort keys: twice the colour, plus one for a kind other than a distance.
    u32 *key = arena_push_array<u32>(arena, count ? count : 1);
    u32 scheduled = 0;
    for (u32 i = 0; i < count; i++) {
        key[i] = PHYS_COLOUR_NONE;
        if (!schedule_is_scheduled(schedule_slot_key(pool, items, i))) continue;
        const PhysConstraint *c = &items[i];
        if (c->kind == PHYS_CONSTRAINT_DISTANCE && !schedule_bodies_live(world, c)) return nullptr;
        key[i] = 2 * col->colour_of[i] + (c->kind != PHYS_CONSTRAINT_DISTANCE);
        scheduled++;
    }

    // Everything the next steps reuse goes into the schedule's step buffer.
    const u32 aligned = scheduled / 4;
    const u64 bytes = 16 * 8 + sizeof(PhysSolveSchedule) + sizeof(PhysScheduleEntry) * (u64)scheduled +
                      (sizeof(PhysScheduleGroup4) + sizeof(u32)) * (u64)aligned +
                      sizeof(PhysScheduleRun) * ((u64)colours + 1) +
                      (sizeof(PhysScheduleSlotKey) + sizeof(u32)) * (u64)count;
    u8 *cursor = (u8 *)phys_step_buffer(world, PHYS_STEP_BUFFER_SOLVE_SCHEDULE, bytes);
    PhysSolveSchedule *sched = schedule_carve<PhysSolveSchedule>(&cursor, 1);
    *sched = PhysSolveSchedule{};
    sched->entries = schedule_carve<PhysScheduleEntry>(&cursor, scheduled);
    sched->groups = schedule_carve<PhysScheduleGroup4>(&cursor, aligned);
    sched->group_entry = schedule_carve<u32>(&cursor, aligned);
    sched->runs = schedule_carve<PhysScheduleRun>(&cursor, (u64)colours + 1);
    sched->slot_keys = schedule_carve<PhysScheduleSlotKey>(&cursor, count);
    sched->slot_entry = schedule_carve<u32>(&cursor, count);
    sched->slot_count = count;
    sched->count = scheduled;
    sched->two_body_only = 1;

    // Counting sort by key keeps slot order inside each colour's two parts.
    const u64 keys = 2 * (u64)colours;
    u32 *start = arena_push_array_zero<u32>(arena, keys + 1);
    for (u32 i = 0; i < count; i++)
        if (key[i] != PHYS_COLOUR_NONE) start[key[i] + 1]++;
    for (u64 k = 1; k <= keys; k++) start[k] += start[k - 1];
    for (u32 c = 0; c < colours; c++) sched->runs[c] = PhysScheduleRun{0, 0, start[2 * c], start[2 * c + 2]};
    sched->run_count = colours;
    for (u32 i = 0; i < count; i++) {
        sched->slot_keys[i] = schedule_slot_key(pool, items, i);
        sched->slot_entry[i] = SCHEDULE_NOT_SCHEDULED;
        if (key[i] == PHYS_COLOUR_NONE) continue;
        const u32 at = start[key[i]]++;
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
    ScheduleCheck check = sched ? schedule_refresh(world, sched) : SCHEDULE_CHANGED;
    if (check == SCHEDULE_STALE_BODY) return nullptr;
    // A record changed in place to touch other bodies (a bend's third) needs new colours.
    if (check == SCHEDULE_HOLDS && !phys_world_coloring_current(world)) check = SCHEDULE_CHANGED;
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

// ---- the passes ------------------------------------------------------------------

// What a pass over the schedule's colours works on. One colour's entries (its run) are
// independent of one another, so a colour may be split into ranges run side by side; the
// colours run one after another.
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
    PhysScheduleRun run;  // the colour being projected
};

// A colour's work items: its groups, then its single entries.
static inline u32 schedule_run_items(const PhysScheduleRun &run) {
    return (run.group_end - run.group_begin) + (run.entry_end - run.entry_begin);
}

// Ranges of a colour's items below this many run on the calling thread: handing them out
// costs more than they do. Where they run changes no bit.
#define SCHEDULE_GRAIN 256u

static void schedule_colours(SchedulePass *p, SolverRangeFn fn) {
    for (u32 r = 0; r < p->sched->run_count; r++) {
        p->run = p->sched->runs[r];
        solver_for(p->world, schedule_run_items(p->run), SCHEDULE_GRAIN, fn, p);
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

// Items [begin, end) of the current colour on the compact copy.
static void compact_colour_range(void *ctx, u32 begin, u32 end) {
    const SchedulePass *p = (const SchedulePass *)ctx;
    const PhysScheduleRun run = p->run;
    const u32 group_items = run.group_end - run.group_begin;
    u32 k = begin;
#if defined(__SSE2__)
    PhysScheduleGroup4 *groups = p->sched->groups;
    const LaneF4 alpha4 = lane_f4(p->alpha_factor);
    const u32 group_stop = end < group_items ? end : group_items;
    if (p->offsets)
        for (; k < group_stop; k++) {
            const u32 g = run.group_begin + k;
            solver_distance_group4(&groups[g], p->pts, &p->offsets[g], alpha4);
        }
    else
        for (; k < group_stop; k++)
            solver_distance_group4(&groups[run.group_begin + k], p->pts, nullptr, alpha4);
#else
    (void)group_items;
#endif
    PhysScheduleEntry *e = p->sched->entries;
    const PhysResidual *res = p->res;
    for (; k < end; k++) {
        const u32 i = run.entry_begin + (k - group_items);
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

// Bodies per range of the passes over every body.
#define SCHEDULE_BODY_GRAIN 1024u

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
    if (!sched->points_filled)
        solver_for(p->world, p->body_count, SCHEDULE_BODY_GRAIN, compact_fill_range, p);
    sched->points_filled = 0;
    schedule_colours(p, compact_colour_range);
    p->marks = p->world->step.residual_marks;
    solver_for(p->world, p->body_count, SCHEDULE_BODY_GRAIN, compact_back_range, p);
}

// Items [begin, end) of the current colour on the records.
static void records_colour_range(void *ctx, u32 begin, u32 end) {
    const SchedulePass *p = (const SchedulePass *)ctx;
    PhysScheduleEntry *e = p->sched->entries;
    for (u32 i = p->run.entry_begin + begin; i < p->run.entry_begin + end; i++) {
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
    schedule_colours(&p, records_colour_range);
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
