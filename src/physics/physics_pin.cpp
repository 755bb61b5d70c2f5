#include "physics/physics_pin.h"

#include <cmath>
#include <cstdlib>
#include <queue>
#include <utility>
#include <vector>

#include "physics/physics_build.h"
#include "physics/physics_solver.h"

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
    b->asleep = 0;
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
        b->asleep = 0;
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
    PhysConstraint c = {};
    c.kind = PHYS_CONSTRAINT_ANCHOR;
    c.body_a = body;
    c.body_b = particle;
    c.anchor.anchor_a = quat_rotate_inverse(b->orientation, vec3_sub(p->position, b->position));
    return phys_constraint_add(world, c);
}

// ---- tethers ------------------------------------------------------------------------

void phys_tethers_clear(PhysWorld *world, PhysTetherSet *set) {
    for (u32 i = 0; i < set->count; i++)
        if (phys_pool_handle_live(&world->constraints, set->constraints[i]))
            phys_constraint_remove(world, handle_index(set->constraints[i]));
    free(set->constraints);
    free(set->paths);
    *set = PhysTetherSet{};
}

struct TetherLink {
    u32 to;
    f32 length;
    f32 compliance;
    PhysHandle constraint;
    u8 stiff;  // a stretch link: the cloth's load runs along these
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
            if ((f64)l.compliance > 4.0 * stiffest * l.length * l.length)
                l.compliance *= 1e6f;
            else
                l.stiff = 1;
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
        links[a].push_back(TetherLink{b, c->distance.rest_length, c->compliance, cloth->constraints[i], 0});
        links[b].push_back(TetherLink{a, c->distance.rest_length, c->compliance, cloth->constraints[i], 0});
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
    // nearest held particle, the link it is reached by and the order they settle in.
    typedef std::pair<f64, u32> Item;
    std::vector<u32> from(n), order;
    std::vector<PhysHandle> by_link(n);
    auto shortest_paths = [&](u32 only_group, bool stiff_only, std::vector<f64> &dist,
                              std::vector<u32> &root) {
        dist.assign(n, INFINITY);
        root.assign(n, UINT32_MAX);
        from.assign(n, UINT32_MAX);
        by_link.assign(n, 0);
        order.clear();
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
            order.push_back(k);
            for (const TetherLink &l : links[k]) {
                if (stiff_only && !l.stiff) continue;
                f64 d = dist[k] + (f64)l.length;
                if (d < dist[l.to]) {
                    dist[l.to] = d;
                    root[l.to] = root[k];
                    from[l.to] = k;
                    by_link[l.to] = l.constraint;
                    queue.push(Item{d, l.to});
                }
            }
        }
        // In a flat convex cloth the straight line to the nearest held particle of the
        // group runs inside it: shorter than any path over the links, and still the
        // cloth's own length.
        const Vec3 *rest = cloth->flat_rest_positions;
        if (!rest || stiff_only) return;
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
    shortest_paths(UINT32_MAX, false, dist, root);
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
    set->paths = (PhysTetherPath *)malloc(sizeof(PhysTetherPath) * ((u64)n * passes + 1));
    if (!set->constraints || !set->paths) {
        free(set->constraints);
        free(set->paths);
        *set = PhysTetherSet{};
        return;
    }
    std::vector<u32> tether_of(n);
    for (u32 pass = 0; pass < passes; pass++) {
        // The load's path (over stretch links, for the strain), then the tether's own length
        // and end.
        const u32 only = passes > 1 ? pass : UINT32_MAX;
        shortest_paths(only, true, dist, root);
        std::vector<u32> load_order = order, load_from = from;
        std::vector<PhysHandle> load_link = by_link;
        shortest_paths(only, false, dist, root);
        for (u32 k = 0; k < n; k++)
            if (load_from[k] == UINT32_MAX && held_entry[k] == UINT32_MAX) load_order.push_back(k);
        tether_of.assign(n, UINT32_MAX);
        for (u32 k : load_order) {  // parents first
            if (held_entry[k] != UINT32_MAX || root[k] == UINT32_MAX) continue;
            const PhysBody *b = phys_body_get(world, cloth->particles[k]);
            if (!b || !(b->inverse_mass > 0.0f)) continue;
            PhysConstraint c = {};
            c.kind = PHYS_CONSTRAINT_ANCHOR;
            c.body_a = cloth->particles[root[k]];
            c.body_b = cloth->particles[k];
            const u32 entry = held_entry[root[k]];
            if (held_bodies && held_bodies[entry] && phys_body_handle_live(world, held_bodies[entry])) {
                c.body_a = held_bodies[entry];
                c.anchor.anchor_a = held_offsets[entry];
            }
            c.anchor.rest_length = (f32)(dist[k] + fmax(stretch[k], 0.0));
            c.anchor.pull_only = 1;
            PhysTetherPath path = {};
            path.unloaded = (f32)dist[k];
            path.least_stretch = (f32)fmax(stretch[k], 0.0);
            path.parent = load_from[k] != UINT32_MAX ? tether_of[load_from[k]] : UINT32_MAX;
            path.link = load_from[k] != UINT32_MAX ? load_link[k] : 0;
            tether_of[k] = set->count;
            set->paths[set->count] = path;
            set->constraints[set->count++] = phys_constraint_add(world, c);
        }
    }
}

static const f64 kTetherFollowRate = 0.25;

void phys_tethers_follow(PhysWorld *world, PhysTetherSet *set, f32 dt) {
    if (world->settings.lambda_warmstart || !(dt > 0.0f) || set->count == 0) return;
    // The multipliers sum a step's substep corrections: force = lambda / (substeps h^2).
    const f64 h = (f64)dt / (f64)world->settings.substeps;
    const f64 to_force = 1.0 / ((f64)world->settings.substeps * h * h);
    const u32 count = set->count;
    // What each tether carries, then (children after parents) what the tethers beyond
    // each link take off it.
    std::vector<f64> beyond(count, 0.0), strain_sum(count, 0.0), length_sum(count, 0.0);
    for (u32 t = 0; t < count; t++) {
        const PhysConstraint *c = phys_constraint_get(world, set->constraints[t]);
        if (c) beyond[t] = fmax(-(f64)c->lambda * to_force, 0.0);
    }
    for (u32 t = count; t-- > 0;)
        if (set->paths[t].parent != UINT32_MAX) beyond[set->paths[t].parent] += beyond[t];
    for (u32 t = 0; t < count; t++) {
        const PhysTetherPath &p = set->paths[t];
        f64 stretch = 0.0, length = 0.0;
        if (p.parent != UINT32_MAX) stretch = strain_sum[p.parent], length = length_sum[p.parent];
        const PhysConstraint *link = p.link ? phys_constraint_get(world, p.link) : nullptr;
        if (link && link->kind == PHYS_CONSTRAINT_DISTANCE) {
            const f64 force = (f64)link->lambda * to_force + beyond[t];
            stretch += (f64)link->compliance * fmax(force, 0.0);
            length += (f64)link->distance.rest_length;
        }
        strain_sum[t] = stretch;
        length_sum[t] = length;
        PhysConstraint *c = phys_constraint_get(world, set->constraints[t]);
        if (!c) continue;
        const f64 strain = length > 0.0 ? stretch / length : 0.0;
        const f64 target = (f64)p.unloaded + fmax((f64)p.least_stretch, (f64)p.unloaded * strain);
        // A longer tether carries less, and its links more: moved a part of the way each
        // step, the length settles where the two agree instead of swinging about it.
        c->anchor.rest_length += (f32)(kTetherFollowRate * (target - (f64)c->anchor.rest_length));
    }
}
