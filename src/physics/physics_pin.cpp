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
    *set = PhysTetherSet{};
}

struct TetherLink {
    u32 to;
    f32 length;
    f32 compliance;
};

void phys_tethers_build(PhysWorld *world, const PhysCloth *cloth, const u32 *held, u32 held_count,
                        PhysTetherSet *set) {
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

    // Shortest paths from the nearest held particle.
    std::vector<f64> dist(n, INFINITY);
    std::vector<u32> root(n, UINT32_MAX), parent(n, UINT32_MAX), order;
    std::vector<f32> parent_compliance(n, 0.0f);
    typedef std::pair<f64, u32> Item;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
    for (u32 h = 0; h < held_count; h++) {
        u32 k = held[h];
        if (k >= n || dist[k] == 0.0) continue;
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
            f64 d = dist[k] + (f64)l.length;
            if (d < dist[l.to]) {
                dist[l.to] = d;
                root[l.to] = root[k];
                parent[l.to] = k;
                parent_compliance[l.to] = l.compliance;
                queue.push(Item{d, l.to});
            }
        }
    }

    // Each link of the tree carries the weight below it; its stretch adds up from the root.
    const f64 g = fabs((f64)world->settings.gravity_y);
    std::vector<f64> load(n, 0.0), stretch(n, 0.0);
    for (u32 i = (u32)order.size(); i-- > 0;) {
        u32 k = order[i];
        const PhysBody *b = phys_body_get(world, cloth->particles[k]);
        if (b && b->inverse_mass > 0.0f) load[k] += g / (f64)b->inverse_mass;
        if (parent[k] != UINT32_MAX) load[parent[k]] += load[k];
    }
    for (u32 k : order)
        if (parent[k] != UINT32_MAX) stretch[k] = stretch[parent[k]] + (f64)parent_compliance[k] * load[k];

    set->constraints = (PhysHandle *)malloc(sizeof(PhysHandle) * (order.size() ? order.size() : 1));
    if (!set->constraints) return;
    for (u32 k : order) {
        if (parent[k] == UINT32_MAX) continue;  // a held particle
        const PhysBody *b = phys_body_get(world, cloth->particles[k]);
        if (!b || !(b->inverse_mass > 0.0f)) continue;
        PhysConstraint c = {};
        c.kind = PHYS_CONSTRAINT_ANCHOR;
        c.body_a = cloth->particles[root[k]];
        c.body_b = cloth->particles[k];
        c.anchor.rest_length = (f32)(dist[k] + stretch[k]);
        c.anchor.pull_only = 1;
        set->constraints[set->count++] = phys_constraint_add(world, c);
    }
}
