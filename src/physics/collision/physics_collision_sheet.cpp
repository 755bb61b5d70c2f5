// A particle meeting another sheet fast: contact with the sheet's surface, not its beads.
//
// A sheet of touching particles is a surface only while nothing crosses it faster than its
// beads can close ranks. A particle coming at it fast meets the beads with normals along
// their lines of centres, which between beads point sideways: the contact spreads the light
// beads apart and the particle passes through the gap before the sheet's links draw them
// back, or it passes in one substep without touching a bead at either end. So a pair whose
// relative motion in the substep is a fair part of its contact distance, or whose paths met
// during the substep, meets the surface of the sheet instead: of the triangles of nearest
// linked beads around the bead it met, the one its path crosses most squarely, from the side
// it started on. The contact keeps the particle the beads' radius plus its own from the
// triangle's plane, on that side, and shares the correction between the particle and the
// triangle's three beads by their barycentric weights, as a point on the surface would. It
// carries no friction and goes to no velocity pass: the velocities follow the positions.
// Pairs on one sheet (joined by links, however far apart) and held particles, which go
// where their gripper puts them, keep the beads' contact.
#include <cfloat>
#include <cmath>

#include "physics/collision/physics_collision.h"
#include "physics/collision/physics_collision_inline.h"

// Each listed particle's linked particles (distance constraints), by list index, made again
// when the world's structure changes.
struct SheetLinks {
    const u32 *offsets;  // n + 1
    const u32 *links;
    const u32 *sheet;  // per particle: the least list index of the particles its links join it to
};

static SheetLinks sheet_links(PhysWorld *world) {
    PhysStepScratch *st = &world->step;
    const u32 n = st->particle_count;
    const bool valid = st->sheet_links_version == world->topology_version + 1 && st->sheet_links_count == n;
    u32 *offsets =
        (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_SHEET_OFFSETS, sizeof(u32) * ((u64)n + 1), valid);
    u32 *sheet = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_SHEET_OF, sizeof(u32) * ((u64)n + 1), valid);
    if (valid) {
        const u32 *links = (const u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_SHEET_LINKS,
                                                         sizeof(u32) * ((u64)offsets[n] + 1), true);
        return SheetLinks{offsets, links, sheet};
    }
    const PhysParticleRef *refs = phys_particle_refs(world);
    const u32 body_slots = world->bodies.count;
    const PhysBody *body_base = (const PhysBody *)world->bodies.items;
    u32 *of_body = arena_push_array<u32>(world->frame_arena, (u64)body_slots + 1);
    memset(of_body, 0xFF, sizeof(u32) * body_slots);
    for (u32 m = 0; m < n; m++)
        if (refs[m].body) of_body[refs[m].body - body_base] = m;
    memset(offsets, 0, sizeof(u32) * ((u64)n + 1));
    const Pool *pool = &world->constraints;
    const PhysConstraint *items = (const PhysConstraint *)pool->items;
    auto ends = [&](u32 i, u32 *a, u32 *b) -> bool {
        if (!pool_is_live(pool, i) || items[i].kind != PHYS_CONSTRAINT_DISTANCE ||
            items[i].distance.push_only)
            return false;
        const u32 sa = handle_index(items[i].body_a), sb = handle_index(items[i].body_b);
        if (sa >= body_slots || sb >= body_slots) return false;
        *a = of_body[sa];
        *b = of_body[sb];
        return *a != ~0u && *b != ~0u && *a != *b;
    };
    // The sheet's surface is its triangles of nearest links: a particle's links longer than
    // half as long again as the shortest at either end (bending links across two edges)
    // span triangles with other beads inside them.
    f32 *shortest = arena_push_array<f32>(world->frame_arena, (u64)n + 1);
    for (u32 m = 0; m < n; m++) shortest[m] = INFINITY;
    for (u32 i = 0; i < pool->count; i++) {
        u32 a, b;
        if (!ends(i, &a, &b)) continue;
        const f32 rest = items[i].distance.rest_length;
        if (rest < shortest[a]) shortest[a] = rest;
        if (rest < shortest[b]) shortest[b] = rest;
    }
    auto near_link = [&](u32 i, u32 *a, u32 *b) -> bool {
        if (!ends(i, a, b)) return false;
        const f32 least = shortest[*a] < shortest[*b] ? shortest[*a] : shortest[*b];
        return items[i].distance.rest_length <= 1.5f * least;
    };
    u32 total = 0;
    for (u32 i = 0; i < pool->count; i++) {
        u32 a, b;
        if (!near_link(i, &a, &b)) continue;
        offsets[a]++;
        offsets[b]++;
        total += 2;
    }
    u32 *pairs = arena_push_array<u32>(world->frame_arena, (u64)total + 1);
    u32 k = 0;
    for (u32 i = 0; i < pool->count; i++) {
        u32 a, b;
        if (!near_link(i, &a, &b)) continue;
        pairs[k++] = a;
        pairs[k++] = b;
    }
    u32 sum = 0;
    for (u32 m = 0; m < n; m++) {
        sum += offsets[m];
        offsets[m] = sum;
    }
    offsets[n] = total;
    u32 *links = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_SHEET_LINKS, sizeof(u32) * ((u64)total + 1));
    for (u32 j = 0; j < total; j += 2) {
        links[--offsets[pairs[j]]] = pairs[j + 1];
        links[--offsets[pairs[j + 1]]] = pairs[j];
    }
    // Which sheet each particle is on: the links of every kind, joined.
    for (u32 m = 0; m < n; m++) sheet[m] = m;
    auto root = [&](u32 m) {
        while (sheet[m] != m) m = sheet[m] = sheet[sheet[m]];
        return m;
    };
    for (u32 i = 0; i < pool->count; i++) {
        u32 a, b;
        if (!ends(i, &a, &b)) continue;
        const u32 ra = root(a), rb = root(b);
        if (ra < rb)
            sheet[rb] = ra;
        else
            sheet[ra] = rb;
    }
    for (u32 m = 0; m < n; m++) sheet[m] = root(m);
    st->sheet_links_version = world->topology_version + 1;
    st->sheet_links_count = n;
    return SheetLinks{offsets, links, sheet};
}

static inline bool linked(const SheetLinks &s, u32 a, u32 b) {
    for (u32 k = s.offsets[a]; k < s.offsets[a + 1]; k++)
        if (s.links[k] == b) return true;
    return false;
}

// The smallest triangle of linked beads around bead q whose plane the particle's path
// (`from` to `to`, in the sheet's present frame) crosses or ends near, within its edges.
struct SheetTriangle {
    u32 v[3];
    f32 weight[3];  // barycentric, of the point the path meets
    Vec3 normal;    // unit, towards the side the particle came from
};

static bool sheet_triangle(const SheetLinks &s, const PhysParticleRef *refs, u32 q, const PhysBody *particle,
                           f32 thickness, SheetTriangle *out) {
    f32 best = -1.0f;
    const PhysBody *b0 = refs[q].body;
    const Vec3 x0 = b0->position, p0 = b0->previous_position, to = particle->position;
    for (u32 i = s.offsets[q]; i < s.offsets[q + 1]; i++) {
        const u32 q1 = s.links[i];
        const PhysBody *b1 = refs[q1].body;
        if (!b1) continue;
        for (u32 j = i + 1; j < s.offsets[q + 1]; j++) {
            const u32 q2 = s.links[j];
            const PhysBody *b2 = refs[q2].body;
            if (!b2 || !linked(s, q1, q2)) continue;
            const Vec3 e1 = vec3_sub(b1->position, x0), e2 = vec3_sub(b2->position, x0);
            const Vec3 cross = vec3_cross(e1, e2);
            const f32 area2 = vec3_length(cross);
            // Beads in a line (a bending link beside two stretch links) span no surface.
            if (!(area2 > 0.25f * vec3_length(e1) * vec3_length(e2))) continue;
            Vec3 n = phys_vec3_div(cross, area2);
            // The particle's start seen from the triangle as it is now: the triangle's motion
            // in the substep taken out.
            const Vec3 moved = vec3_scale(
                vec3_add(vec3_sub(x0, p0), vec3_add(vec3_sub(b1->position, b1->previous_position),
                                                    vec3_sub(b2->position, b2->previous_position))),
                1.0f / 3.0f);
            const Vec3 from = vec3_add(particle->previous_position, moved);
            const Vec3 motion = vec3_sub(to, from);
            // Of the triangles around q the path meets, the one it meets most squarely: a
            // bead the sheet's links have not drawn back yet tilts the others.
            const f32 square = fabsf(vec3_dot(n, motion));
            if (!(square > best)) continue;
            // The side it came from: where it started against the triangle as it was then,
            // unless it started within rounding of its plane, where the way it moves says (a
            // fast pair moves well along n).
            const Vec3 then =
                vec3_cross(vec3_sub(b1->previous_position, p0), vec3_sub(b2->previous_position, p0));
            const f32 then_len = vec3_length(then);
            const f32 d_then = then_len > 0.0f
                                   ? vec3_dot(vec3_sub(particle->previous_position, p0), then) / then_len
                                   : vec3_dot(vec3_sub(from, x0), n);
            const f32 d_from = vec3_dot(vec3_sub(from, x0), n), d_to = vec3_dot(vec3_sub(to, x0), n);
            const bool behind = fabsf(d_then) > 0.1f * thickness ? d_then < 0.0f : d_to > d_from;
            if (behind) n = vec3_neg(n);
            // Where the path meets the plane, or where it ends when it does not reach it.
            Vec3 at = to;
            if ((d_from < 0.0f) != (d_to < 0.0f) && d_from != d_to)
                at = vec3_lerp(from, to, d_from / (d_from - d_to));
            const Vec3 rel = vec3_sub(at, x0);
            // Barycentric weights of the point's projection.
            const f32 d11 = vec3_dot(e1, e1), d12 = vec3_dot(e1, e2), d22 = vec3_dot(e2, e2);
            const f32 r1 = vec3_dot(rel, e1), r2 = vec3_dot(rel, e2);
            const f32 det = d11 * d22 - d12 * d12;
            if (!(det > 0.0f)) continue;
            const f32 w1 = (d22 * r1 - d12 * r2) / det, w2 = (d11 * r2 - d12 * r1) / det;
            const f32 slack = -0.25f;
            if (!(w1 >= slack && w2 >= slack && 1.0f - w1 - w2 >= slack)) continue;
            best = square;
            out->v[0] = q;
            out->v[1] = q1;
            out->v[2] = q2;
            f32 w[3] = {1.0f - w1 - w2, w1, w2}, sum = 0.0f;
            for (u32 c = 0; c < 3; c++) sum += (w[c] = w[c] < 0.0f ? 0.0f : w[c]);
            for (u32 c = 0; c < 3; c++) out->weight[c] = w[c] / sum;
            out->normal = n;
        }
    }
    return best >= 0.0f;
}

// Particle p against the sheet of bead q, its path from its place at the substep's start
// seen from q's triangle as it is now. True when the sheet's surface took the contact (it
// may have needed no correction); false: no triangle of q's lies on the path.
static bool sheet_contact(const SheetLinks &s, const PhysParticleRef *refs, u32 p, u32 q,
                          u32 *moved = nullptr) {
    PhysBody *bp = refs[p].body;
    if (s.offsets[q] == s.offsets[q + 1]) return false;
    SheetTriangle t{};
    if (!sheet_triangle(s, refs, q, bp, refs[p].radius + refs[q].radius, &t)) return false;
    if (moved) moved[0] = p, moved[1] = t.v[0], moved[2] = t.v[1], moved[3] = t.v[2];
    Vec3 surface{0, 0, 0};
    f32 w = bp->inverse_mass > 0.0f ? bp->inverse_mass : 0.0f;
    f32 thickness = 0.0f;
    for (u32 i = 0; i < 3; i++) {
        const PhysBody *b = refs[t.v[i]].body;
        surface = vec3_madd(surface, b->position, t.weight[i]);
        thickness += t.weight[i] * refs[t.v[i]].radius;
        if (b->inverse_mass > 0.0f) w += t.weight[i] * t.weight[i] * b->inverse_mass;
    }
    const f32 depth = refs[p].radius + thickness - vec3_dot(vec3_sub(bp->position, surface), t.normal);
    if (!(depth > 0.0f) || !(w > 0.0f)) return true;
    const f32 dl = depth / w;
    if (bp->inverse_mass > 0.0f) bp->position = vec3_madd(bp->position, t.normal, dl * bp->inverse_mass);
    for (u32 i = 0; i < 3; i++) {
        PhysBody *b = refs[t.v[i]].body;
        if (b->inverse_mass > 0.0f)
            b->position = vec3_madd(b->position, t.normal, -dl * t.weight[i] * b->inverse_mass);
    }
    return true;
}

bool phys_sheet_pair_contact(PhysWorld *world, u32 a, u32 b, u32 moved[4]) {
    const PhysParticleRef *refs = phys_particle_refs(world);
    if (!refs[a].body || !refs[b].body) return false;
    const SheetLinks s = sheet_links(world);
    if (s.sheet[a] == s.sheet[b]) return false;
    // The bead with links is the sheet; with both on sheets, B's surface is met first.
    return sheet_contact(s, refs, a, b, moved) || sheet_contact(s, refs, b, a, moved);
}

// Whether the paths of a and b, straight through the substep, came within their contact
// distance though their ends are apart.
static bool paths_met(const PhysBody *a, const PhysBody *b, f32 contact) {
    const Vec3 d0 = vec3_sub(b->previous_position, a->previous_position);
    const Vec3 d1 = vec3_sub(b->position, a->position);
    const Vec3 m = vec3_sub(d1, d0);
    const f32 mm = vec3_dot(m, m);
    if (!(mm > 0.0f)) return false;
    f32 t = -vec3_dot(d0, m) / mm;
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    const Vec3 closest = vec3_madd(d0, m, t);
    return vec3_dot(closest, closest) < contact * contact && vec3_dot(d1, d1) >= contact * contact;
}

void phys_sheet_swept_pass(PhysWorld *world, f32 sdt) {
    PhysStepScratch *st = &world->step;
    const u32 n = st->neighbors.particle_count;
    if (n == 0 || n != st->particle_count || !st->neighbor_index ||
        st->neighbor_index_of != st->neighbors.handles)
        return;
    const PhysParticleRef *refs = phys_particle_refs(world);
    // No pair can move by a fair part of the smallest contact distance in a substep when
    // the particles' speeds, as the step began, are that close: nothing to look for.
    if (!(st->sheet_radius_least_version == world->topology_version + 1 &&
          st->sheet_radius_least_count == n)) {
        f32 least = INFINITY;
        for (u32 m = 0; m < n; m++)
            if (refs[m].body && refs[m].radius < least) least = refs[m].radius;
        st->sheet_radius_least = least;
        st->sheet_radius_least_version = world->topology_version + 1;
        st->sheet_radius_least_count = n;
    }
    const f32 dt = fabsf(sdt) * (f32)world->settings.substeps;
    const f32 bound = (2.0f * st->particle_speed_spread + fabsf(world->settings.gravity_y) * dt) * fabsf(sdt);
    if (!(bound > PHYS_SHEET_FAST_SHARE * 2.0f * st->sheet_radius_least)) return;
    u8 *fast = arena_push_array_zero<u8>(world->substep_arena, n);
    bool any = false;
    for (u32 m = 0; m < n; m++) {
        const PhysBody *b = refs[m].body;
        if (!b) continue;
        const Vec3 d = vec3_sub(b->position, b->previous_position);
        const f32 reach = PHYS_SHEET_FAST_SHARE * refs[m].radius;
        if (vec3_dot(d, d) > reach * reach) fast[m] = 1, any = true;
    }
    if (!any) return;
    const SheetLinks s = sheet_links(world);
    const u32 *offsets = st->neighbors.offsets;
    for (u32 m = 0; m < n; m++) {
        for (u32 k = offsets[m]; k < offsets[m + 1]; k++) {
            const u32 f = st->neighbor_index[k];
            if (!(fast[m] | fast[f]) || !refs[m].body || !refs[f].body ||
                refs[m].body->held | refs[f].body->held)
                continue;
            if (!phys_filter_accepts(refs[m].collision_group, refs[m].collision_mask, refs[f].collision_group,
                                     refs[f].collision_mask))
                continue;
            if (s.sheet[m] == s.sheet[f]) continue;
            if (!paths_met(refs[m].body, refs[f].body, refs[m].radius + refs[f].radius)) continue;
            if (!sheet_contact(s, refs, m, f)) sheet_contact(s, refs, f, m);
        }
    }
}
