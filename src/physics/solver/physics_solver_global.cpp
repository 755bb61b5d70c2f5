// The global stretch solve (physics_solver_global.h): the links it takes, their matrix's
// envelope factor, and the substep's solve.
#include "physics/solver/physics_solver_global.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "physics/core/physics_profile.h"
#include "physics/solver/physics_solver_internal.h"

// ---- records -----------------------------------------------------------------------

static const u32 GLOBAL_FIXED = 0xFFFFFFFFu;  // a link end with no inverse mass

struct GlobalLink {
    u32 slot;            // the distance constraint's
    u32 body_a, body_b;  // body slots
    u32 node_a, node_b;  // rows of the matrix, GLOBAL_FIXED for an end that does not move
    f64 stiffness;       // h^2 / alpha: the spring's stiffness over the substep, in kg
};

struct PhysGlobalStretch {
    u64 signature;  // of what the links and the factor were made from
    u32 made;
    f32 sdt;
    std::vector<GlobalLink> links;
    std::vector<u32> flags;      // per constraint slot: 1 when the solve takes it
    std::vector<u32> node_body;  // per row, its body slot
    // The factor L of the matrix (L L^T), row by row: row i holds columns first[i]..i,
    // from row_start[i] on. The envelope (every row from its first nonzero to the
    // diagonal) holds every nonzero of L.
    std::vector<u32> first;
    std::vector<u64> row_start;
    std::vector<f64> factor;
    // The factor in float32 for the substeps' solves: half the bytes to stream twice a
    // substep, and the solve's relative error (1e-7 times the matrix's condition, some 2e3
    // at 80 x 80 cotton) stays far below the moves it gives.
    std::vector<f32> solve_factor;
    std::vector<f64> rhs;  // three per row: the substep's right side, then its solution
};

// ---- which links ---------------------------------------------------------------------

// A compliant two-way distance between two particles of which at least one moves.
static bool global_takes(PhysWorld *world, const PhysConstraint *c) {
    if (c->kind != PHYS_CONSTRAINT_DISTANCE || c->distance.push_only) return false;
    if (!(c->compliance > 0.0f) || !std::isfinite(c->compliance)) return false;
    if (!phys_body_handle_live(world, c->body_a) || !phys_body_handle_live(world, c->body_b)) return false;
    if (handle_index(c->body_a) == handle_index(c->body_b)) return false;
    const PhysBody *a = (const PhysBody *)pool_at(&world->bodies, handle_index(c->body_a));
    const PhysBody *b = (const PhysBody *)pool_at(&world->bodies, handle_index(c->body_b));
    return a->is_particle && b->is_particle && (solver_w(a) > 0.0f || solver_w(b) > 0.0f);
}

// A tether (physics_pin.h): a one-sided anchor from a held particle to another particle of
// its cloth, as long as an estimate of how far the cloth's weight stretches it there. It
// stands in for the convergence a projection sweep lacks. The global solve holds the
// stretch itself, and where the estimate falls short of the true stretch (the top edge
// between two clips, which hangs by the folds it forms) a tether would hold the cloth up
// as an inextensible one: the solve leaves them out.
static bool global_tether(PhysWorld *world, const PhysConstraint *c) {
    if (c->kind != PHYS_CONSTRAINT_ANCHOR || !c->anchor.pull_only) return false;
    if (!phys_body_handle_live(world, c->body_b)) return false;
    return ((const PhysBody *)pool_at(&world->bodies, handle_index(c->body_b)))->is_particle != 0;
}

static u64 global_mix(u64 h, u64 v) { return (h ^ v) * 0x100000001b3ull; }

static u64 global_bits(f32 v) {
    u32 bits;
    memcpy(&bits, &v, sizeof bits);
    return bits;
}

// What the links and the factor depend on: which slots are taken, their bodies and
// compliances, the bodies' inverse masses and the substep.
static u64 global_signature(PhysWorld *world, f32 sdt) {
    const Pool *pool = &world->constraints;
    const PhysConstraint *items = (const PhysConstraint *)pool->items;
    u64 h = global_mix(0xcbf29ce484222325ull, pool->count);
    h = global_mix(h, global_bits(sdt));
    for (u32 i = 0; i < pool->count; i++) {
        if (pool->generations[i] <= 0 || !global_takes(world, &items[i])) continue;
        const PhysConstraint *c = &items[i];
        const PhysBody *a = (const PhysBody *)pool_at(&world->bodies, handle_index(c->body_a));
        const PhysBody *b = (const PhysBody *)pool_at(&world->bodies, handle_index(c->body_b));
        h = global_mix(h, i);
        h = global_mix(h, c->body_a);
        h = global_mix(h, c->body_b);
        h = global_mix(h, global_bits(c->compliance));
        h = global_mix(h, global_bits(solver_w(a)));
        h = global_mix(h, global_bits(solver_w(b)));
    }
    for (u32 i = 0; i < pool->count; i++)
        if (pool->generations[i] > 0 && global_tether(world, &items[i])) h = global_mix(h, ~(u64)i);
    return h;
}

// ---- order and factor -----------------------------------------------------------------

// Reverse Cuthill-McKee over the links between moving particles: breadth first from a
// particle of least degree at the far end of its component (from its first particle), neighbours by rising
// degree, then reversed. On a grid it keeps every row within about one grid row of the diagonal.
static std::vector<u32> global_order(u32 n, const std::vector<GlobalLink> &links) {
    std::vector<u32> degree(n, 0), start(n + 1, 0), adjacent;
    for (const GlobalLink &l : links)
        if (l.node_a != GLOBAL_FIXED && l.node_b != GLOBAL_FIXED) degree[l.node_a]++, degree[l.node_b]++;
    for (u32 i = 0; i < n; i++) start[i + 1] = start[i] + degree[i];
    adjacent.resize(start[n]);
    std::vector<u32> fill(start.begin(), start.end() - 1);
    for (const GlobalLink &l : links)
        if (l.node_a != GLOBAL_FIXED && l.node_b != GLOBAL_FIXED)
            adjacent[fill[l.node_a]++] = l.node_b, adjacent[fill[l.node_b]++] = l.node_a;
    std::vector<u8> seen(n, 0);
    std::vector<u32> order;
    order.reserve(n);
    std::vector<u32> level(n, 0);
    // Breadth first from `root` over the unseen; appends to `out`, returns the last node of
    // least degree in the deepest level.
    auto sweep = [&](u32 root, std::vector<u32> &out, bool keep) {
        const size_t begin = out.size();
        out.push_back(root);
        seen[root] = 1;
        level[root] = 0;
        for (size_t q = begin; q < out.size(); q++) {
            const u32 x = out[q];
            const size_t first = out.size();
            for (u32 k = start[x]; k < start[x + 1]; k++)
                if (!seen[adjacent[k]]) {
                    seen[adjacent[k]] = 1;
                    level[adjacent[k]] = level[x] + 1;
                    out.push_back(adjacent[k]);
                }
            // Neighbours by rising degree (insertion sort: a handful each).
            for (size_t a = first + 1; a < out.size(); a++)
                for (size_t b = a; b > first && degree[out[b]] < degree[out[b - 1]]; b--)
                    std::swap(out[b], out[b - 1]);
        }
        u32 far = out.back();
        for (size_t q = begin; q < out.size(); q++)
            if (level[out[q]] == level[out.back()] && degree[out[q]] < degree[far]) far = out[q];
        if (!keep) {
            for (size_t q = begin; q < out.size(); q++) seen[out[q]] = 0;
            out.resize(begin);
        }
        return far;
    };
    for (u32 i = 0; i < n; i++) {
        if (seen[i]) continue;
        const u32 root = sweep(i, order, false);
        sweep(root, order, true);
    }
    std::vector<u32> rank(n);
    for (u32 k = 0; k < n; k++) rank[order[n - 1 - k]] = k;
    return rank;
}

// Row-wise Cholesky inside the envelope: every entry of row i is its matrix entry less
// the dot product of rows i and j over the columns both reach, over L_jj.
static void global_factor(PhysGlobalStretch *g) {
    const u32 n = (u32)g->first.size();
    f64 *factor = g->factor.data();
    for (u32 i = 0; i < n; i++) {
        const u32 fi = g->first[i];
        f64 *li = factor + g->row_start[i] - fi;  // li[j]: entry (i, j)
        for (u32 j = fi; j < i; j++) {
            const u32 fj = g->first[j];
            const f64 *lj = factor + g->row_start[j] - fj;
            f64 s = li[j];
            for (u32 k = fi > fj ? fi : fj; k < j; k++) s -= li[k] * lj[k];
            li[j] = s / lj[j];
        }
        f64 d = li[i];
        for (u32 k = fi; k < i; k++) d -= li[k] * li[k];
        li[i] = sqrt(d);  // > 0: the masses alone make the matrix positive definite
    }
}

static void global_make(PhysWorld *world, PhysGlobalStretch *g, f32 sdt) {
    const Pool *pool = &world->constraints;
    const PhysConstraint *items = (const PhysConstraint *)pool->items;
    g->sdt = sdt;
    g->links.clear();
    g->flags.assign(pool->count, 0);
    std::vector<u32> node_of(world->bodies.count, GLOBAL_FIXED), body_of;
    auto node = [&](u32 body) {
        const PhysBody *b = (const PhysBody *)pool_at(&world->bodies, body);
        if (!(solver_w(b) > 0.0f)) return GLOBAL_FIXED;
        if (node_of[body] == GLOBAL_FIXED) node_of[body] = (u32)body_of.size(), body_of.push_back(body);
        return node_of[body];
    };
    const f64 h2 = (f64)sdt * (f64)sdt;
    for (u32 i = 0; i < pool->count; i++) {
        if (pool->generations[i] <= 0 || !global_takes(world, &items[i])) continue;
        const PhysConstraint *c = &items[i];
        GlobalLink l;
        l.slot = i;
        l.body_a = handle_index(c->body_a);
        l.body_b = handle_index(c->body_b);
        l.node_a = node(l.body_a);
        l.node_b = node(l.body_b);
        l.stiffness = h2 / (f64)c->compliance;
        g->links.push_back(l);
        g->flags[i] = 1;
    }
    for (u32 i = 0; i < pool->count; i++)
        if (pool->generations[i] > 0 && global_tether(world, &items[i])) g->flags[i] = 1;
    const u32 n = (u32)body_of.size();
    const std::vector<u32> rank = global_order(n, g->links);
    g->node_body.assign(n, 0);
    for (u32 k = 0; k < n; k++) g->node_body[rank[k]] = body_of[k];
    g->first.resize(n);
    for (u32 i = 0; i < n; i++) g->first[i] = i;
    for (GlobalLink &l : g->links) {
        if (l.node_a != GLOBAL_FIXED) l.node_a = rank[l.node_a];
        if (l.node_b != GLOBAL_FIXED) l.node_b = rank[l.node_b];
        if (l.node_a == GLOBAL_FIXED || l.node_b == GLOBAL_FIXED) continue;
        const u32 hi = l.node_a > l.node_b ? l.node_a : l.node_b, lo = l.node_a + l.node_b - hi;
        if (lo < g->first[hi]) g->first[hi] = lo;
    }
    g->row_start.resize(n + 1);
    g->row_start[0] = 0;
    for (u32 i = 0; i < n; i++) g->row_start[i + 1] = g->row_start[i] + (i - g->first[i] + 1);
    g->factor.assign(g->row_start[n], 0.0);
    auto entry = [&](u32 i, u32 j) -> f64 & { return g->factor[g->row_start[i] + (j - g->first[i])]; };
    for (u32 i = 0; i < n; i++) {
        const PhysBody *b = (const PhysBody *)pool_at(&world->bodies, g->node_body[i]);
        entry(i, i) = 1.0 / (f64)solver_w(b);
    }
    for (const GlobalLink &l : g->links) {
        if (l.node_a != GLOBAL_FIXED) entry(l.node_a, l.node_a) += l.stiffness;
        if (l.node_b != GLOBAL_FIXED) entry(l.node_b, l.node_b) += l.stiffness;
        if (l.node_a == GLOBAL_FIXED || l.node_b == GLOBAL_FIXED) continue;
        const u32 hi = l.node_a > l.node_b ? l.node_a : l.node_b, lo = l.node_a + l.node_b - hi;
        entry(hi, lo) -= l.stiffness;
    }
    global_factor(g);
    g->solve_factor.assign(g->factor.begin(), g->factor.end());
    g->rhs.assign(3 * (size_t)n, 0.0);
}

// ---- the substep ----------------------------------------------------------------------

// L L^T x = b for three right sides at once, in place.
static void global_solve(const PhysGlobalStretch *g, f64 *x) {
    const u32 n = (u32)g->first.size();
    const f32 *factor = g->solve_factor.data();
    for (u32 i = 0; i < n; i++) {
        const u32 fi = g->first[i];
        const f32 *li = factor + g->row_start[i] - fi;
        // Two sums a side, the even and the odd columns: each row's dot product is a chain
        // of dependent additions, and two chains run side by side.
        f64 sx = x[3 * i], sy = x[3 * i + 1], sz = x[3 * i + 2], ox = 0.0, oy = 0.0, oz = 0.0;
        u32 k = fi;
        for (; k + 1 < i; k += 2) {
            const f64 a = li[k], b = li[k + 1];
            sx -= a * x[3 * k], sy -= a * x[3 * k + 1], sz -= a * x[3 * k + 2];
            ox += b * x[3 * k + 3], oy += b * x[3 * k + 4], oz += b * x[3 * k + 5];
        }
        if (k < i) sx -= li[k] * x[3 * k], sy -= li[k] * x[3 * k + 1], sz -= li[k] * x[3 * k + 2];
        x[3 * i] = (sx - ox) / li[i], x[3 * i + 1] = (sy - oy) / li[i], x[3 * i + 2] = (sz - oz) / li[i];
    }
    for (u32 i = n; i-- > 0;) {
        const u32 fi = g->first[i];
        const f32 *li = factor + g->row_start[i] - fi;
        const f64 xx = x[3 * i] / li[i], xy = x[3 * i + 1] / li[i], xz = x[3 * i + 2] / li[i];
        x[3 * i] = xx, x[3 * i + 1] = xy, x[3 * i + 2] = xz;
        for (u32 k = fi; k < i; k++)
            x[3 * k] -= li[k] * xx, x[3 * k + 1] -= li[k] * xy, x[3 * k + 2] -= li[k] * xz;
    }
}

// A body's whole position, what rounding left out of it included.
static void global_position(PhysWorld *world, u32 body, f64 out[3]) {
    const PhysBody *b = (const PhysBody *)pool_at(&world->bodies, body);
    const Vec3 *r = phys_residual_of(world, body);
    out[0] = (f64)b->position.x + (r ? (f64)r->x : 0.0);
    out[1] = (f64)b->position.y + (r ? (f64)r->y : 0.0);
    out[2] = (f64)b->position.z + (r ? (f64)r->z : 0.0);
}

// Where the substep's gravity would not have moved the body: the prediction less its drop
// (the prediction gives every body that moves and has gravity the same drop g h^2).
static void global_undropped(PhysWorld *world, u32 body, f64 drop, f64 out[3]) {
    const PhysBody *b = (const PhysBody *)pool_at(&world->bodies, body);
    global_position(world, body, out);
    if ((b->is_particle || solver_w(b) > 0.0f) && !b->gravity_disabled) out[1] -= drop;
}

// One local-global iteration: the move of every row that balances the inertia
// M (x~ - x) against the springs' forces h^2 k (e - L u) on the ends of each link
// e = x_b - x_a, u its direction, through the factored matrix. The first iteration takes
// each link's direction where the particles' own motion carries them, without the
// substep's drop under gravity: at rest under a load that is the rest state's own
// direction, so a settled cloth stays where its springs balance the load. Taken where the
// drop puts them, every link to a particle that does not drop (a pin) would tilt by the
// drop, and the matrix, as stiff across a link as along it, would hold the cloth up by
// that tilt. Later iterations take the directions where the last one left the particles.
static void global_move(PhysWorld *world, PhysGlobalStretch *g, f64 *moved, bool first) {
    const PhysConstraint *items = (const PhysConstraint *)world->constraints.items;
    f64 *rhs = g->rhs.data();
    // Past the first iteration the inertia pulls back towards the prediction:
    // -M (x - x~), with x - x~ what the earlier iterations moved.
    PhysBody *bodies = (PhysBody *)world->bodies.items;
    for (u32 i = 0; i < (u32)g->node_body.size(); i++) {
        const f64 m = 1.0 / (f64)solver_w(&bodies[g->node_body[i]]);
        for (u32 k = 0; k < 3; k++) rhs[3 * i + k] = -m * moved[3 * i + k];
    }
    const f64 drop = (f64)world->settings.gravity_y * (f64)g->sdt * (f64)g->sdt;
    for (const GlobalLink &l : g->links) {
        f64 pa[3], pb[3], da[3], db[3];
        global_position(world, l.body_a, pa);
        global_position(world, l.body_b, pb);
        if (first) {
            global_undropped(world, l.body_a, drop, da);
            global_undropped(world, l.body_b, drop, db);
        } else {
            for (u32 k = 0; k < 3; k++) da[k] = pa[k], db[k] = pb[k];
        }
        const f64 d[3] = {db[0] - da[0], db[1] - da[1], db[2] - da[2]};
        const f64 len = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (!(len > 0.0)) continue;
        const f64 rest = (f64)items[l.slot].distance.rest_length / len;
        for (u32 k = 0; k < 3; k++) {
            const f64 f = l.stiffness * ((pb[k] - pa[k]) - rest * d[k]);
            if (l.node_a != GLOBAL_FIXED) rhs[3 * l.node_a + k] += f;
            if (l.node_b != GLOBAL_FIXED) rhs[3 * l.node_b + k] -= f;
        }
    }
    global_solve(g, rhs);
    for (u32 i = 0; i < (u32)g->node_body.size(); i++) {
        const u32 body = g->node_body[i];
        for (u32 k = 0; k < 3; k++) moved[3 * i + k] += rhs[3 * i + k];
        const Vec3 move{(f32)rhs[3 * i], (f32)rhs[3 * i + 1], (f32)rhs[3 * i + 2]};
        Vec3 *r = phys_residual_of(world, body);
        bodies[body].position =
            r ? phys_add_kept(bodies[body].position, move, r) : vec3_add(bodies[body].position, move);
    }
}

void phys_global_stretch_begin_step(PhysWorld *world, f32 sdt) {
    PhysGlobalStretch *g = world->step.global_stretch;
    if (!g) g = world->step.global_stretch = new PhysGlobalStretch{};
    const u64 signature = global_signature(world, sdt);
    if (g->made && g->signature == signature) return;
    global_make(world, g, sdt);
    g->signature = signature;
    g->made = 1;
}

void phys_world_solve_constraints_global(PhysWorld *world, f32 alpha_factor) {
    f64 t0 = phys_phase_begin(&world->diagnostics.phase_times);
    PhysGlobalStretch *g = world->step.global_stretch;
    // Substep callbacks may change the records between substeps.
    if (g && (world->pre_substep || world->post_substep)) phys_global_stretch_begin_step(world, g->sdt);
    if (g && !g->links.empty()) {
        const u32 n = (u32)g->node_body.size();
        f64 *moved = arena_push_array_zero<f64>(world->substep_arena, 3 * (u64)n);
        const u32 iterations = world->settings.iterations ? world->settings.iterations : 1;
        for (u32 it = 0; it < iterations; it++) global_move(world, g, moved, it == 0);
    }
    solver_pass_slots(world, alpha_factor, g ? g->flags.data() : nullptr, g ? (u32)g->flags.size() : 0);
    phys_residuals_mark_placed(world);
    phys_phase_end(&world->diagnostics.phase_times, PHYS_PHASE_CONSTRAINTS, t0);
}

void phys_global_stretch_free(PhysWorld *world) {
    delete world->step.global_stretch;
    world->step.global_stretch = nullptr;
}
