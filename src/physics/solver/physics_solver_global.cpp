// The global stretch solve (physics_solver_global.h): the links it takes, their matrix's
// factor (Eigen's sparse LDL^T in a fill-reducing order), and the substep's solve.
#include "physics/solver/physics_solver_global.h"

#include <Eigen/SparseCholesky>
#include <cmath>
#include <cstring>
#include <vector>

#include "physics/core/physics_profile.h"
#include "physics/solver/physics_solver_internal.h"

// ---- records -----------------------------------------------------------------------

static const u32 GLOBAL_FIXED = 0xFFFFFFFFu;  // a link end with no inverse mass
static const f64 GLOBAL_PRESS_KEEP = 0.8;     // of a row's recent pushes, what a substep keeps

struct GlobalLink {
    u32 slot;            // the distance constraint's
    u32 body_a, body_b;  // body slots
    u32 node_a, node_b;  // rows of the matrix, GLOBAL_FIXED for an end that does not move
    u32 end_a, end_b;    // into PhysGlobalStretch::end_body
    f64 stiffness;       // h^2 / alpha: the spring's stiffness over the substep, in kg
};

// A dynamic body's reach in a substep: its centre and squared radius.
struct GlobalSphere {
    Vec3 centre;
    f32 radius_sq;
};

// What the factor was made from: `pattern` decides the matrix's nonzeros (which links,
// between which bodies, which ends move), `values` the entries in them (compliances,
// inverse masses, the substep).
struct GlobalSignature {
    u64 pattern, values;
};

struct PhysGlobalStretch {
    GlobalSignature signature;
    u32 made;
    u32 analysed;  // the factor's ordering and structure fit signature.pattern
    u32 factored;  // the last factorisation succeeded: the solve takes its links
    f32 sdt;
    std::vector<GlobalLink> links;
    std::vector<u32> flags;           // per constraint slot: 1 when the solve takes it
    std::vector<u32> node_body;       // per row, its body slot
    std::vector<u32> end_body;        // the links' ends: the rows' bodies, then the fixed ones
    std::vector<f64> end_at;          // per end, each substep: x, y, z, then undropped x, y, z
    Eigen::SparseMatrix<f64> matrix;  // lower triangle of M + h^2 sum_k k A_k^T A_k
    // AMD order (the default) keeps the factor of a cloth grid near n log n entries.
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<f64>> factor;
    Eigen::Matrix<f64, Eigen::Dynamic, 3> rhs, move;  // a row per node: x, y, z
    // The contacts' pushes (global_contacts_*): per row, the push of this substep's
    // contacts (an impulse, kg m), the size of the recent ones and their response, the
    // inverse mass a contact meets there, and where the contacts found the particle.
    Eigen::Matrix<f64, Eigen::Dynamic, 3> push;
    Eigen::VectorXd pressed, reach;
    std::vector<f32> node_w, contact_w;
    std::vector<Vec3> before;
    std::vector<u8> near;               // per row: within reach of a dynamic body this substep
    std::vector<GlobalSphere> spheres;  // the dynamic bodies' reach
    u32 any_pressed, reached;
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

static GlobalSignature global_signature(PhysWorld *world, f32 sdt) {
    const Pool *pool = &world->constraints;
    const PhysConstraint *items = (const PhysConstraint *)pool->items;
    GlobalSignature s{global_mix(0xcbf29ce484222325ull, pool->count), global_bits(sdt)};
    for (u32 i = 0; i < pool->count; i++) {
        if (pool->generations[i] <= 0 || !global_takes(world, &items[i])) continue;
        const PhysConstraint *c = &items[i];
        const PhysBody *a = (const PhysBody *)pool_at(&world->bodies, handle_index(c->body_a));
        const PhysBody *b = (const PhysBody *)pool_at(&world->bodies, handle_index(c->body_b));
        s.pattern = global_mix(s.pattern, i);
        s.pattern = global_mix(s.pattern, c->body_a);
        s.pattern = global_mix(s.pattern, c->body_b);
        s.pattern = global_mix(s.pattern, (solver_w(a) > 0.0f ? 1u : 0u) | (solver_w(b) > 0.0f ? 2u : 0u));
        s.values = global_mix(s.values, global_bits(c->compliance));
        s.values = global_mix(s.values, global_bits(solver_w(a)));
        s.values = global_mix(s.values, global_bits(solver_w(b)));
    }
    for (u32 i = 0; i < pool->count; i++)
        if (pool->generations[i] > 0 && global_tether(world, &items[i]))
            s.pattern = global_mix(s.pattern, ~(u64)i);
    return s;
}

// ---- the factor -----------------------------------------------------------------------

// The links, their rows and the matrix, then its factor: the ordering and the symbolic
// factor again only when the pattern changed. A failed factorisation (the matrix is
// positive definite by its masses, so only rounding gone wrong can fail it) leaves every
// link to the sweeps until the signature changes.
static void global_make(PhysWorld *world, PhysGlobalStretch *g, f32 sdt, bool same_pattern) {
    const Pool *pool = &world->constraints;
    const PhysConstraint *items = (const PhysConstraint *)pool->items;
    g->sdt = sdt;
    g->links.clear();
    g->node_body.clear();
    g->flags.assign(pool->count, 0);
    std::vector<u32> node_of(world->bodies.count, GLOBAL_FIXED);
    auto node = [&](u32 body) {
        const PhysBody *b = (const PhysBody *)pool_at(&world->bodies, body);
        if (!(solver_w(b) > 0.0f)) return GLOBAL_FIXED;
        if (node_of[body] == GLOBAL_FIXED)
            node_of[body] = (u32)g->node_body.size(), g->node_body.push_back(body);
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
    }
    const u32 n = (u32)g->node_body.size();
    g->end_body = g->node_body;
    std::vector<u32> end_of(world->bodies.count, GLOBAL_FIXED);
    for (u32 i = 0; i < n; i++) end_of[g->node_body[i]] = i;
    auto end = [&](u32 body) {
        if (end_of[body] == GLOBAL_FIXED) end_of[body] = (u32)g->end_body.size(), g->end_body.push_back(body);
        return end_of[body];
    };
    for (GlobalLink &l : g->links) {
        l.end_a = end(l.body_a);
        l.end_b = end(l.body_b);
    }
    g->end_at.assign(6 * g->end_body.size(), 0.0);
    std::vector<Eigen::Triplet<f64>> entries;
    entries.reserve(n + 3 * g->links.size());
    for (u32 i = 0; i < n; i++)
        entries.emplace_back(i, i,
                             1.0 / (f64)solver_w((const PhysBody *)pool_at(&world->bodies, g->node_body[i])));
    for (const GlobalLink &l : g->links) {
        if (l.node_a != GLOBAL_FIXED) entries.emplace_back(l.node_a, l.node_a, l.stiffness);
        if (l.node_b != GLOBAL_FIXED) entries.emplace_back(l.node_b, l.node_b, l.stiffness);
        if (l.node_a == GLOBAL_FIXED || l.node_b == GLOBAL_FIXED) continue;
        const u32 hi = l.node_a > l.node_b ? l.node_a : l.node_b, lo = l.node_a + l.node_b - hi;
        entries.emplace_back(hi, lo, -l.stiffness);
    }
    g->node_w.resize(n);
    for (u32 i = 0; i < n; i++)
        g->node_w[i] = solver_w((const PhysBody *)pool_at(&world->bodies, g->node_body[i]));
    g->contact_w = g->node_w;
    g->before.resize(n);
    g->near.assign(n, 0);
    g->reached = 0;
    g->push.setZero(n, 3);
    g->pressed.setZero(n);
    g->reach.setZero(n);
    g->any_pressed = 0;
    g->matrix.resize(n, n);
    g->matrix.setFromTriplets(entries.begin(), entries.end());
    g->rhs.resize(n, 3);
    g->move.resize(n, 3);
    g->factored = 1;
    if (n > 0) {
        if (!same_pattern || !g->analysed) g->factor.analyzePattern(g->matrix);
        g->analysed = g->factor.info() == Eigen::Success ? 1 : 0;
        if (g->analysed) g->factor.factorize(g->matrix);
        if (!g->analysed || g->factor.info() != Eigen::Success) {
            g->factored = 0;
            g->analysed = 0;
            phys_log(
                PHYS_LOG_WARNING,
                "[phys_world_step] the global stretch solve could not factor its matrix of %u particles; "
                "their links are projected by sweeps until the links, pins or substep change",
                n);
        }
    }
    if (!g->factored) return;
    for (const GlobalLink &l : g->links) g->flags[l.slot] = 1;
    for (u32 i = 0; i < pool->count; i++)
        if (pool->generations[i] > 0 && global_tether(world, &items[i])) g->flags[i] = 1;
}

// ---- the substep ----------------------------------------------------------------------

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

// ---- contacts -------------------------------------------------------------------------
//
// A light particle of a cloth under a heavy body: a contact between them shares its depth
// by their inverse masses, so the particle alone (a thousand times lighter) would take
// nearly all of it, and its links, moved by this solve before the contacts, would answer
// only in the next substep: the body never meets the cloth's tension and sinks through.
// Over a substep the cloth does not meet a push as its particle's mass but as the whole
// network's: an impulse f on the rows moves them by A^-1 f (A the solve's matrix). So the
// contacts meet each particle with the inverse mass the network shows there, and their
// pushes go through the factor: the particles move by A^-1 f, the body by its own share of
// the same impulses, and the cloth's tension balances the body's weight exactly at rest.
//
// The inverse mass at a row is its move per impulse when every row is pushed as the
// contacts have lately pushed them (a contact patch is pushed alike from substep to
// substep): (A^-1 p)_i / p_i, p the sizes of the recent pushes, each substep's weighed in
// at GLOBAL_PRESS_KEEP's complement, so a particle on the patch's rim that a contact takes
// every other substep stays in the pattern. A^-1 has no negative entries, so for pushes
// that all point one way this is no less than the row's move per impulse under them:
// a contact asks for no more impulse than its depth needs, and gives the body no energy
// (taken along each push's own direction instead, the estimate lets a patch whose
// pushes turn ask too much and throw the body). It is at least the particle's own share
// (A^-1)_ii and, A^-1 M having rows that sum to at most one, at most its inverse mass. A
// row no recent contact pushed meets its next contact with the particle's own inverse mass.
static void global_contact_masses(PhysGlobalStretch *g) {
    const u32 n = (u32)g->node_body.size();
    if (!g->any_pressed) {
        g->contact_w = g->node_w;
        return;
    }
    g->reach = g->factor.solve(g->pressed);
    for (u32 i = 0; i < n; i++) {
        f64 w = g->node_w[i];
        if (g->pressed(i) > 0.0) {
            const f64 r = g->reach(i) / g->pressed(i);
            if (r > 0.0 && r < w) w = r;
        }
        g->contact_w[i] = (f32)w;
    }
}

// One local-global iteration from the prediction x~: the move of every row that balances
// the inertia against the springs' forces h^2 k (e - L u) on the ends of each link
// e = x_b - x_a, u its direction, through the factored matrix. Each link's direction is
// taken where the particles' own motion carries them, without the substep's drop under
// gravity: at rest under a load that is the rest state's own direction, so a settled cloth
// stays where its springs balance the load. Taken where the drop puts them, every link to
// a particle that does not drop (a pin) would tilt by the drop, and the matrix, as stiff
// across a link as along it, would hold the cloth up by that tilt.
static void global_move(PhysWorld *world, PhysGlobalStretch *g) {
    const PhysConstraint *items = (const PhysConstraint *)world->constraints.items;
    PhysBody *bodies = (PhysBody *)world->bodies.items;
    g->rhs.setZero();
    const f64 drop = (f64)world->settings.gravity_y * (f64)g->sdt * (f64)g->sdt;
    f64 *at = g->end_at.data();
    for (u32 e = 0; e < (u32)g->end_body.size(); e++) {
        global_position(world, g->end_body[e], at + 6 * e);
        global_undropped(world, g->end_body[e], drop, at + 6 * e + 3);
    }
    for (const GlobalLink &l : g->links) {
        const f64 *pa = at + 6 * l.end_a, *pb = at + 6 * l.end_b, *da = pa + 3, *db = pb + 3;
        const f64 d[3] = {db[0] - da[0], db[1] - da[1], db[2] - da[2]};
        const f64 len = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (!(len > 0.0)) continue;
        const f64 rest = (f64)items[l.slot].distance.rest_length / len;
        for (u32 k = 0; k < 3; k++) {
            const f64 f = l.stiffness * ((pb[k] - pa[k]) - rest * d[k]);
            if (l.node_a != GLOBAL_FIXED) g->rhs(l.node_a, k) += f;
            if (l.node_b != GLOBAL_FIXED) g->rhs(l.node_b, k) -= f;
        }
    }
    g->move = g->factor.solve(g->rhs);
    global_contact_masses(g);
    for (u32 i = 0; i < (u32)g->node_body.size(); i++) {
        const u32 body = g->node_body[i];
        const Vec3 move{(f32)g->move(i, 0), (f32)g->move(i, 1), (f32)g->move(i, 2)};
        Vec3 *r = phys_residual_of(world, body);
        bodies[body].position =
            r ? phys_add_kept(bodies[body].position, move, r) : vec3_add(bodies[body].position, move);
    }
}

void phys_global_stretch_begin_step(PhysWorld *world, f32 sdt) {
    PhysGlobalStretch *g = world->step.global_stretch;
    if (!g) g = world->step.global_stretch = new PhysGlobalStretch{};
    const GlobalSignature s = global_signature(world, sdt);
    const bool same_pattern = g->made && g->signature.pattern == s.pattern;
    if (same_pattern && g->signature.values == s.values) return;
    global_make(world, g, sdt, same_pattern);
    g->signature = s;
    g->made = 1;
}

// Only a dynamic rigid body presses a particle many times lighter than itself: a still
// surface places the particles it meets, and particles meet particles of their own
// weight. So the rows the contacts take as the network are those within reach of a
// dynamic body's shape this substep (its bounding sphere, widened by the widest particle
// and the body's move); the others meet every contact as before. A world without such a
// body pays nothing here.
void phys_global_contacts_begin(PhysWorld *world) {
    PhysGlobalStretch *g = world->step.global_stretch;
    g = g && g->factored && !g->links.empty() ? g : nullptr;
    if (g) g->reached = 0;
    if (!g) return;
    PhysBody *bodies = (PhysBody *)world->bodies.items;
    g->spheres.clear();
    for (u32 k = 0; k < world->step.other_shape_count; k++) {
        const PhysShape *shape = (const PhysShape *)pool_get(&world->shapes, world->step.other_shapes[k]);
        if (!shape || !phys_body_handle_live(world, shape->body)) continue;
        const PhysBody *body = &bodies[handle_index(shape->body)];
        if (body->is_particle || !(body->inverse_mass > 0.0f)) continue;
        const f32 reach = shape->radius + 2.0f * world->step.particle_radius_largest +
                          vec3_length(vec3_sub(body->position, body->previous_position));
        g->spheres.push_back(GlobalSphere{body->position, reach * reach});
    }
    if (g->spheres.empty()) return;
    for (u32 i = 0; i < (u32)g->node_body.size(); i++) {
        PhysBody *b = &bodies[g->node_body[i]];
        g->near[i] = 0;
        for (const GlobalSphere &c : g->spheres) {
            const Vec3 d = vec3_sub(b->position, c.centre);
            if (vec3_dot(d, d) <= c.radius_sq) {
                g->near[i] = 1;
                break;
            }
        }
        if (!g->near[i]) continue;
        g->before[i] = b->position;
        b->inverse_mass = g->contact_w[i];
        g->reached = 1;
    }
}

// The contacts' moves of the rows within reach, as impulses through the factor. A particle
// no contact moved takes its share of the others' pushes with what rounding drops kept, and still
// counts as placed by the constraint pass (physics_residual.h); one a contact moved is
// placed where the network's response puts it.
void phys_global_contacts_end(PhysWorld *world) {
    PhysGlobalStretch *g = world->step.global_stretch;
    if (!g || !g->factored || g->links.empty()) return;
    const u32 n = (u32)g->node_body.size();
    if (!g->reached) {
        // No body within reach: the next one to come starts a pattern of its own.
        if (g->any_pressed) g->pressed.setZero();
        g->any_pressed = 0;
        return;
    }
    PhysBody *bodies = (PhysBody *)world->bodies.items;
    u32 any = 0, remembered = 0;
    for (u32 i = 0; i < n; i++) {
        PhysBody *b = &bodies[g->node_body[i]];
        if (g->near[i]) b->inverse_mass = g->node_w[i];
        const Vec3 d = g->near[i] ? vec3_sub(b->position, g->before[i]) : Vec3{0, 0, 0};
        const f64 w = (f64)g->contact_w[i];
        g->push(i, 0) = (f64)d.x / w;
        g->push(i, 1) = (f64)d.y / w;
        g->push(i, 2) = (f64)d.z / w;
        g->pressed(i) = GLOBAL_PRESS_KEEP * g->pressed(i) + (1.0 - GLOBAL_PRESS_KEEP) * g->push.row(i).norm();
        any |= d.x != 0.0f || d.y != 0.0f || d.z != 0.0f ? 1u : 0u;
        remembered |= g->pressed(i) > 0.0 ? 1u : 0u;
    }
    g->any_pressed = remembered;
    if (!any) return;
    g->move = g->factor.solve(g->push);
    PhysResidualMark *marks = world->step.residual_marks;
    for (u32 i = 0; i < n; i++) {
        const u32 body = g->node_body[i];
        PhysBody *b = &bodies[body];
        const Vec3 move{(f32)g->move(i, 0), (f32)g->move(i, 1), (f32)g->move(i, 2)};
        if (g->push.row(i).squaredNorm() > 0.0) {
            b->position = vec3_add(g->before[i], move);
            continue;
        }
        Vec3 *r = phys_residual_of(world, body);
        const Vec3 at = marks ? marks[body].placed : Vec3{0, 0, 0};
        const bool unplaced =
            marks && at.x == b->position.x && at.y == b->position.y && at.z == b->position.z;
        b->position = r ? phys_add_kept(b->position, move, r) : vec3_add(b->position, move);
        if (unplaced) marks[body].placed = b->position;
    }
}

void phys_world_solve_constraints_global(PhysWorld *world, f32 alpha_factor) {
    f64 t0 = phys_phase_begin(&world->diagnostics.phase_times);
    PhysGlobalStretch *g = world->step.global_stretch;
    // Substep callbacks may change the records between substeps.
    if (g && (world->pre_substep || world->post_substep)) phys_global_stretch_begin_step(world, g->sdt);
    const bool factored = g && g->factored;
    // One iteration: the settings refuse this solve with more (phys_world_settings_check).
    if (factored && !g->links.empty()) global_move(world, g);
    solver_pass_slots(world, alpha_factor, factored ? g->flags.data() : nullptr,
                      factored ? (u32)g->flags.size() : 0);
    phys_residuals_mark_placed(world);
    phys_phase_end(&world->diagnostics.phase_times, PHYS_PHASE_CONSTRAINTS, t0);
}

void phys_global_stretch_free(PhysWorld *world) {
    delete world->step.global_stretch;
    world->step.global_stretch = nullptr;
}
