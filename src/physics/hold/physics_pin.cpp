#include "physics/hold/physics_pin.h"

#include <cmath>
#include <cstdlib>
#include <queue>
#include <utility>
#include <vector>

#include "physics/build/physics_build.h"
#include "physics/solver/physics_solver.h"

// ---- pins ---------------------------------------------------------------------------

static i32 pin_find(const PhysWorld *world, PhysHandle body) {
    for (u32 i = 0; i < world->pins.count; i++)
        if (world->pins.bodies[i] == body) return (i32)i;
    return -1;
}

static bool pin_grow(PhysPinTable *t) {
    if (t->count < t->capacity) return true;
    u32 capacity = t->capacity ? 2 * t->capacity : 16;
    PhysHandle *bodies = (PhysHandle *)realloc(t->bodies, sizeof(PhysHandle) * capacity);
    if (bodies) t->bodies = bodies;
    f32 *masses = (f32 *)realloc(t->inverse_masses, sizeof(f32) * capacity);
    if (masses) t->inverse_masses = masses;
    u32 *gravity = (u32 *)realloc(t->gravity_disabled, sizeof(u32) * capacity);
    if (gravity) t->gravity_disabled = gravity;
    if (!bodies || !masses || !gravity) return false;
    t->capacity = capacity;
    return true;
}

bool phys_particle_pin(PhysWorld *world, PhysHandle body) {
    if (!phys_body_handle_live(world, body)) return false;
    if (pin_find(world, body) >= 0) return true;
    PhysPinTable *t = &world->pins;
    if (!pin_grow(t)) return false;
    PhysBody *b = phys_body_get(world, body);
    t->bodies[t->count] = body;
    t->inverse_masses[t->count] = b->inverse_mass;
    t->gravity_disabled[t->count] = b->gravity_disabled;
    t->count++;
    b->inverse_mass = 0.0f;
    b->gravity_disabled = 1;
    b->velocity = Vec3{0, 0, 0};
    b->previous_position = b->position;
    b->held = 1;
    return true;
}

bool phys_particle_unpin(PhysWorld *world, PhysHandle body) {
    i32 at = pin_find(world, body);
    if (at < 0) return false;
    PhysPinTable *t = &world->pins;
    if (phys_body_handle_live(world, body)) {
        PhysBody *b = phys_body_get(world, body);
        b->inverse_mass = t->inverse_masses[at];
        b->gravity_disabled = t->gravity_disabled[at];
        b->held = 0;
    }
    // Order in the table carries no meaning: the last entry fills the gap.
    t->count--;
    t->bodies[at] = t->bodies[t->count];
    t->inverse_masses[at] = t->inverse_masses[t->count];
    t->gravity_disabled[at] = t->gravity_disabled[t->count];
    return true;
}

bool phys_particle_pinned(const PhysWorld *world, PhysHandle body) { return pin_find(world, body) >= 0; }

// ---- attachments --------------------------------------------------------------------

PhysHandle phys_particle_attach(PhysWorld *world, PhysHandle particle, PhysHandle body) {
    if (!phys_body_handle_live(world, particle) || !phys_body_handle_live(world, body)) return 0;
    const PhysBody *p = phys_body_get(world, particle);
    const PhysBody *b = phys_body_get(world, body);
    return phys_add_anchor(world, PhysAnchorDesc{.body_a = body,
                                                 .body_b = particle,
                                                 .anchor_a = quat_rotate_inverse(
                                                     b->orientation, vec3_sub(p->position, b->position))});
}

// ---- tethers ------------------------------------------------------------------------

void phys_tethers_clear(PhysWorld *world, PhysTetherSet *set) {
    for (u32 i = 0; i < set->count; i++)
        if (phys_pool_handle_live(&world->constraints, set->constraints[i]))
            phys_constraint_remove(world, handle_index(set->constraints[i]));
    free(set->constraints);
    *set = PhysTetherSet{};
}

struct TetherLink {
    u32 to;
    f32 length;
    f32 compliance;
};

// A link's compliance as the stretch estimate sees it: the cloth's load runs along its
// stretch links (warp and weft, the stiffest per squared length, boundary ones at half
// width included), not through shear or bending links many times softer, which would
// let it stretch as far as shearing allows. Those are kept only as a faint path, so no
// particle is cut off.
static void tether_link_compliances(std::vector<std::vector<TetherLink>> &links) {
    f64 stiffest = INFINITY;  // smallest compliance per squared length
    for (const auto &ls : links)
        for (const TetherLink &l : ls)
            if (l.length > 0.0f) stiffest = fmin(stiffest, (f64)l.compliance / ((f64)l.length * l.length));
    if (!std::isfinite(stiffest)) return;
    for (auto &ls : links)
        for (TetherLink &l : ls)
            if ((f64)l.compliance > 4.0 * stiffest * l.length * l.length) l.compliance *= 1e6f;
}

// The stretch of the cloth's links under its weight, as a resistor network: each
// particle's weight flows to the held particles through links of resistance alpha, and
// the potential is how much the links on the way lengthen. For a chain that is the sum of
// alpha times load over the links above; in a sheet the load spreads over parallel paths
// as it does in the cloth. Solved by conjugate gradients; held particles (dist 0) stay 0,
// particles no path reaches too.
static std::vector<f64> tether_stretch(const std::vector<std::vector<TetherLink>> &links,
                                       const std::vector<f64> &dist, const std::vector<f64> &weight) {
    const u32 n = (u32)links.size();
    std::vector<f64> e(n, 0.0);
    f64 largest = 0.0;
    for (const auto &ls : links)
        for (const TetherLink &l : ls) largest = fmax(largest, (f64)l.compliance);
    if (!(largest > 0.0)) return e;  // rigid links do not stretch
    const f64 floor = largest * 1e-9;
    auto free_particle = [&](u32 k) { return dist[k] > 0.0 && std::isfinite(dist[k]); };
    auto apply = [&](const std::vector<f64> &x, std::vector<f64> &y) {
        for (u32 k = 0; k < n; k++) {
            y[k] = 0.0;
            if (!free_particle(k)) continue;
            for (const TetherLink &l : links[k]) {
                const f64 c = 1.0 / fmax((f64)l.compliance, floor);
                y[k] += c * (x[k] - (free_particle(l.to) ? x[l.to] : 0.0));
            }
        }
    };
    std::vector<f64> r(n), p(n), ap(n);
    f64 rr = 0.0, bb = 0.0;
    for (u32 k = 0; k < n; k++) {
        r[k] = free_particle(k) ? weight[k] : 0.0;
        p[k] = r[k];
        rr += r[k] * r[k];
    }
    bb = rr;
    for (u32 it = 0; it < 4 * n + 16 && rr > 1e-24 * bb; it++) {
        apply(p, ap);
        f64 pap = 0.0;
        for (u32 k = 0; k < n; k++) pap += p[k] * ap[k];
        if (!(pap > 0.0)) break;
        const f64 a = rr / pap;
        f64 next = 0.0;
        for (u32 k = 0; k < n; k++) {
            e[k] += a * p[k];
            r[k] -= a * ap[k];
            next += r[k] * r[k];
        }
        for (u32 k = 0; k < n; k++) p[k] = r[k] + (next / rr) * p[k];
        rr = next;
    }
    return e;
}

void phys_tethers_build(PhysWorld *world, const PhysCloth *cloth, const u32 *held, u32 held_count,
                        PhysTetherSet *set, const PhysHandle *held_bodies, const Vec3 *held_offsets) {
    phys_tethers_clear(world, set);
    const u32 n = cloth->particle_count;
    if (n == 0 || held_count == 0) return;

    // The cloth as a graph: body slot to particle index, then each distance constraint's
    // two ends.
    std::vector<u32> index_of(world->bodies.count, UINT32_MAX);
    for (u32 k = 0; k < n; k++)
        if (phys_body_handle_live(world, cloth->particles[k]))
            index_of[handle_index(cloth->particles[k])] = k;
    std::vector<std::vector<TetherLink>> links(n);
    for (u32 i = 0; i < cloth->constraint_count; i++) {
        const PhysConstraint *c = phys_constraint_get(world, cloth->constraints[i]);
        if (!c || c->kind != PHYS_CONSTRAINT_DISTANCE || c->distance.push_only) continue;
        if (!phys_body_handle_live(world, c->body_a) || !phys_body_handle_live(world, c->body_b)) continue;
        u32 a = index_of[handle_index(c->body_a)], b = index_of[handle_index(c->body_b)];
        if (a == UINT32_MAX || b == UINT32_MAX) continue;
        links[a].push_back(TetherLink{b, c->distance.rest_length, c->compliance});
        links[b].push_back(TetherLink{a, c->distance.rest_length, c->compliance});
    }

    tether_link_compliances(links);

    // Held particles joined by a link hold together (a clip, a grasp): each such group
    // gets its own tether from every particle, so a particle between two groups is held
    // back from both, as the cloth between them would hold it.
    std::vector<u32> held_entry(n, UINT32_MAX), group(n, UINT32_MAX);
    std::vector<u32> held_list;
    for (u32 h = 0; h < held_count; h++) {
        u32 k = held[h];
        if (k >= n || held_entry[k] != UINT32_MAX) continue;
        held_entry[k] = h;
        held_list.push_back(k);
    }
    u32 group_count = 0;
    for (u32 k : held_list) {
        if (group[k] != UINT32_MAX) continue;
        std::vector<u32> stack{k};
        group[k] = group_count;
        while (!stack.empty()) {
            u32 x = stack.back();
            stack.pop_back();
            for (const TetherLink &l : links[x])
                if (held_entry[l.to] != UINT32_MAX && group[l.to] == UINT32_MAX) {
                    group[l.to] = group_count;
                    stack.push_back(l.to);
                }
        }
        group_count++;
    }
    // Past a few groups one tether each (to the nearest) keeps the count linear.
    const u32 passes = group_count <= PHYS_TETHER_MAX_GROUPS ? group_count : 1;

    // Shortest paths from the held particles (of one group, or all), with each particle's
    // nearest held particle.
    typedef std::pair<f64, u32> Item;
    auto shortest_paths = [&](u32 only_group, std::vector<f64> &dist, std::vector<u32> &root) {
        dist.assign(n, INFINITY);
        root.assign(n, UINT32_MAX);
        std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
        for (u32 k : held_list) {
            if (only_group != UINT32_MAX && group[k] != only_group) continue;
            dist[k] = 0.0;
            root[k] = k;
            queue.push(Item{0.0, k});
        }
        std::vector<u8> done(n, 0);
        while (!queue.empty()) {
            Item top = queue.top();
            queue.pop();
            u32 k = top.second;
            if (done[k]) continue;
            done[k] = 1;
            for (const TetherLink &l : links[k]) {
                f64 d = dist[k] + (f64)l.length;
                if (d < dist[l.to]) {
                    dist[l.to] = d;
                    root[l.to] = root[k];
                    queue.push(Item{d, l.to});
                }
            }
        }
        // In a flat convex cloth the straight line to the nearest held particle of the
        // group runs inside it: shorter than any path over the links (up to 8 % on a grid
        // with diagonals, enough to leave most of a sheet untethered), and still the cloth's
        // own length.
        const Vec3 *rest = cloth->flat_rest_positions;
        if (!rest) return;
        for (u32 k = 0; k < n; k++) {
            if (root[k] == UINT32_MAX || held_entry[k] != UINT32_MAX) continue;
            for (u32 h : held_list) {
                if (only_group != UINT32_MAX && group[h] != only_group) continue;
                const f64 d = (f64)vec3_length(vec3_sub(rest[k], rest[h]));
                if (d < dist[k]) dist[k] = d, root[k] = h;
            }
        }
    };

    // How far each particle may stretch away from the held ones under the cloth's weight.
    std::vector<f64> dist;
    std::vector<u32> root;
    shortest_paths(UINT32_MAX, dist, root);
    std::vector<f64> weight(n, 0.0);
    const f64 g = fabs((f64)world->settings.gravity_y);
    for (u32 k = 0; k < n; k++) {
        const PhysBody *b = phys_body_get(world, cloth->particles[k]);
        if (b && b->inverse_mass > 0.0f && held_entry[k] == UINT32_MAX) weight[k] = g / (f64)b->inverse_mass;
    }
    std::vector<f64> held_dist(n);
    for (u32 k = 0; k < n; k++) held_dist[k] = held_entry[k] != UINT32_MAX ? 0.0 : dist[k];
    const std::vector<f64> stretch = tether_stretch(links, held_dist, weight);

    set->constraints = (PhysHandle *)malloc(sizeof(PhysHandle) * ((u64)n * passes + 1));
    if (!set->constraints) return;
    for (u32 pass = 0; pass < passes; pass++) {
        if (passes > 1) shortest_paths(pass, dist, root);
        for (u32 k = 0; k < n; k++) {
            if (held_entry[k] != UINT32_MAX || root[k] == UINT32_MAX) continue;
            const PhysBody *b = phys_body_get(world, cloth->particles[k]);
            if (!b || !(b->inverse_mass > 0.0f)) continue;
            PhysAnchorDesc tether{.body_a = cloth->particles[root[k]],
                                  .body_b = cloth->particles[k],
                                  .rest_length = (f32)(dist[k] + fmax(stretch[k], 0.0)),
                                  .pull_only = 1};
            const u32 entry = held_entry[root[k]];
            if (held_bodies && held_bodies[entry] && phys_body_handle_live(world, held_bodies[entry])) {
                tether.body_a = held_bodies[entry];
                tether.anchor_a = held_offsets[entry];
            }
            set->constraints[set->count++] = phys_add_anchor(world, tether);
        }
    }
}
