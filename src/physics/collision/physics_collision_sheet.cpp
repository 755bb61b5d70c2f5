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
//
// After the pair pass, the swept pass looks at the fast particles only: those that moved in
// the substep by a fair part of their radius more than the particles' common motion. Their
// pairs across sheets come from the neighbour lists while the lists hold every pair whose
// paths met, else from a hash of the fast paths, so a path longer than the lists' reach
// still meets the sheet it crossed. Where a contact finds the triangle's beads driven
// ahead of their neighbours, the links around all the pass's contacts are solved again
// with them, all together.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "physics/collision/physics_collision.h"
#include "physics/collision/physics_collision_inline.h"
#include "physics/core/physics_lane.h"
#include "physics/core/physics_spread.h"

// Each listed particle's linked particles (distance constraints), by list index, made again
// when the world's structure changes.
struct SheetLinks {
    const u32 *offsets;  // n + 1
    const u32 *links;
    const f32 *rest;   // per link: its rest length, then (past `offsets[n]`) its compliance
    const u32 *sheet;  // per particle: the least list index of the particles its links join it to
    u32 sheets;        // sheets, a particle on none counted as one; counted up to two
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
        const f32 *rest = (const f32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_SHEET_LINK_REST,
                                                        sizeof(f32) * (2 * (u64)offsets[n] + 1), true);
        return SheetLinks{offsets, links, rest, sheet, sheet[n]};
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
    u32 *of_pair = arena_push_array<u32>(world->frame_arena, (u64)total / 2 + 1);
    u32 k = 0;
    for (u32 i = 0; i < pool->count; i++) {
        u32 a, b;
        if (!near_link(i, &a, &b)) continue;
        of_pair[k / 2] = i;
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
    f32 *rest =
        (f32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_SHEET_LINK_REST, sizeof(f32) * (2 * (u64)total + 1));
    for (u32 j = 0; j < total; j += 2) {
        const PhysConstraint &c = items[of_pair[j / 2]];
        for (u32 e = 0; e < 2; e++) {
            const u32 at = --offsets[pairs[j + e]];
            links[at] = pairs[j + 1 - e];
            rest[at] = c.distance.rest_length;
            rest[total + at] = c.compliance;
        }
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
    u32 sheets = 0;
    for (u32 m = 0; m < n; m++) {
        sheet[m] = root(m);
        if (refs[m].body && sheet[m] == m && sheets < 2) sheets++;
    }
    sheet[n] = sheets;
    st->sheet_links_version = world->topology_version + 1;
    st->sheet_links_count = n;
    return SheetLinks{offsets, links, rest, sheet, sheets};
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
    f32 start;      // how far from the triangle's plane the particle began, along `normal`
};

static bool sheet_triangle(const SheetLinks &s, const PhysParticleRef *refs, u32 q, const PhysBody *particle,
                           f32 thickness, const Vec3 *side, SheetTriangle *out) {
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
            // The side a contact of this substep put it on, where one did: a sheet torn
            // open tilts its triangles so that where it started tells no side.
            const bool behind = side                               ? vec3_dot(n, *side) < 0.0f
                                : fabsf(d_then) > 0.1f * thickness ? d_then < 0.0f
                                                                   : d_to > d_from;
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
            out->start = behind ? -d_from : d_from;
        }
    }
    return best >= 0.0f;
}

// Keeps particle p the beads' radius plus its own from triangle t's plane, on its side,
// the correction shared between p and the beads by their barycentric weights.
static void sheet_triangle_push(const PhysParticleRef *refs, u32 p, const SheetTriangle &t) {
    PhysBody *bp = refs[p].body;
    Vec3 surface{0, 0, 0};
    f32 w = bp->inverse_mass > 0.0f ? bp->inverse_mass : 0.0f;
    f32 thickness = 0.0f;
    for (u32 i = 0; i < 3; i++) {
        const PhysBody *b = refs[t.v[i]].body;
        surface = vec3_madd(surface, b->position, t.weight[i]);
        thickness += t.weight[i] * refs[t.v[i]].radius;
        if (b->inverse_mass > 0.0f) w += t.weight[i] * t.weight[i] * b->inverse_mass;
    }
    // No further out than it began, nor behind the plane from behind it: the contact stops
    // the particle's approach and gives it no speed away from the sheet, however deep it
    // was found.
    f32 keep = refs[p].radius + thickness;
    keep = keep < t.start ? keep : (t.start > 0.0f ? t.start : 0.0f);
    const f32 depth = keep - vec3_dot(vec3_sub(bp->position, surface), t.normal);
    if (!(depth > 0.0f) || !(w > 0.0f)) return;
    const f32 dl = depth / w;
    if (bp->inverse_mass > 0.0f) bp->position = vec3_madd(bp->position, t.normal, dl * bp->inverse_mass);
    for (u32 i = 0; i < 3; i++) {
        PhysBody *b = refs[t.v[i]].body;
        if (b->inverse_mass > 0.0f)
            b->position = vec3_madd(b->position, t.normal, -dl * t.weight[i] * b->inverse_mass);
    }
}

// Particle p against the sheet of bead q, its path from its place at the substep's start
// seen from q's triangle as it is now. True when the sheet's surface took the contact (it
// may have needed no correction); false: no triangle of q's lies on the path.
static bool sheet_contact(const SheetLinks &s, const PhysParticleRef *refs, u32 p, u32 q,
                          SheetTriangle *taken = nullptr, const Vec3 *side = nullptr) {
    if (s.offsets[q] == s.offsets[q + 1]) return false;
    SheetTriangle t{};
    if (!sheet_triangle(s, refs, q, refs[p].body, refs[p].radius + refs[q].radius, side, &t)) return false;
    sheet_triangle_push(refs, p, t);
    if (taken) *taken = t;
    return true;
}

// The pair pass meets fast pairs with a sheet's surface but leaves the contact to the swept
// pass after it: the first push of a fast particle may drive the beads it meets ahead of
// their neighbours, and only the swept pass solves the links around them with it. The pair
// is resolved there, from the sheet as it is then; here nothing moves.
bool phys_sheet_pair_contact(PhysWorld *world, u32 a, u32 b, u32 moved[4]) {
    const PhysParticleRef *refs = phys_particle_refs(world);
    if (!refs[a].body || !refs[b].body) return false;
    const SheetLinks s = sheet_links(world);
    if (s.sheet[a] == s.sheet[b]) return false;
    // The bead with links is the sheet; with both on sheets, B's surface is met first.
    SheetTriangle t;
    u32 particle = a, bead = b;
    if (s.offsets[b] == s.offsets[b + 1] ||
        !sheet_triangle(s, refs, b, refs[a].body, refs[a].radius + refs[b].radius, nullptr, &t)) {
        if (s.offsets[a] == s.offsets[a + 1] ||
            !sheet_triangle(s, refs, a, refs[b].body, refs[a].radius + refs[b].radius, nullptr, &t))
            return false;
        particle = b, bead = a;
    }
    PhysStepScratch *st = &world->step;
    if (st->sheet_deferred_count == st->sheet_deferred_cap) {
        const u32 cap = st->sheet_deferred_cap ? 2 * st->sheet_deferred_cap : 64;
        u32 *grown = arena_push_array<u32>(world->substep_arena, 2 * (u64)cap);
        if (st->sheet_deferred_count)
            memcpy(grown, st->sheet_deferred, sizeof(u32) * 2 * st->sheet_deferred_count);
        st->sheet_deferred = grown;
        st->sheet_deferred_cap = cap;
    }
    st->sheet_deferred[2 * st->sheet_deferred_count] = particle;
    st->sheet_deferred[2 * st->sheet_deferred_count + 1] = bead;
    st->sheet_deferred_count++;
    moved[0] = moved[2] = a;
    moved[1] = moved[3] = b;
    return true;
}

// Whether the paths of a and b, straight through the substep, came within their contact
// distance, and whether their ends are within it.
static bool paths_met(const PhysBody *a, const PhysBody *b, f32 contact, bool *ends_met) {
    const Vec3 d0 = vec3_sub(b->previous_position, a->previous_position);
    const Vec3 d1 = vec3_sub(b->position, a->position);
    *ends_met = vec3_dot(d1, d1) < contact * contact;
    if (*ends_met) return true;
    const Vec3 m = vec3_sub(d1, d0);
    const f32 mm = vec3_dot(m, m);
    if (!(mm > 0.0f)) return false;
    f32 t = -vec3_dot(d0, m) / mm;
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    const Vec3 closest = vec3_madd(d0, m, t);
    return vec3_dot(closest, closest) < contact * contact;
}

// ---- the sheet around a fast contact ------------------------------------------------

// A fast particle's contact drives the triangle's three light beads ahead of their
// neighbours by centimetres in one substep, further than one pass of the sheet's links a
// substep draws them back, and the sheet would open around the particle. Once a link of
// the triangle's beads is longer than its rest length by this share, the links around it
// are solved again with the contact, so the push is shared with the sheet around the hit
// as its links share it in time.
#define SHEET_OPEN_STRAIN 0.1f
// Rings of links around the triangle: as many as the beads lead their neighbours by rest
// lengths, and a few more, at most this many; and sweeps over them with the contact, at
// most this many, until no link moves its beads by more than this share of its length.
#define SHEET_SETTLE_RINGS_MAX 8u
#define SHEET_SETTLE_SWEEPS 256u
#define SHEET_SETTLE_TOLERANCE 0.01f

// Scratch of one swept pass: a stamp per particle and the rings reached.
struct SheetSettleScratch {
    u32 *stamp;  // per particle
    u8 *ring;    // per particle, valid where `stamp` is the call's
    u32 *region;
    u32 next_stamp;
};

// How far the links of the triangle's beads are longer than their rest lengths, at most,
// in rest lengths (0: none stretched past SHEET_OPEN_STRAIN).
static f32 sheet_opened(const SheetLinks &s, const PhysParticleRef *refs, const SheetTriangle &t) {
    f32 most = 0.0f;
    for (u32 c = 0; c < 3; c++) {
        const u32 a = t.v[c];
        const Vec3 x = refs[a].body->position;
        for (u32 k = s.offsets[a]; k < s.offsets[a + 1]; k++) {
            const PhysBody *b = refs[s.links[k]].body;
            const f32 rest = s.rest[k];
            if (!b || !(rest > 0.0f)) continue;
            const f32 strain = vec3_length(vec3_sub(b->position, x)) / rest - 1.0f;
            if (strain > most) most = strain;
        }
    }
    return most > SHEET_OPEN_STRAIN ? most : 0.0f;
}

// A particle that began the substep closer to a triangle's bead than their radii (pressing
// into the sheet rather than crossing it) comes no closer to it while the links settle:
// the plane alone lets it slide along a tilted triangle towards the bead the pocket is
// deepest at, nearer every substep, and out past it. Only a push that keeps it on its side
// of the triangle (`side`, the contact's normal), along their line of centres and by their
// masses, and never apart further than they began: no momentum made, no speed away.
static void sheet_bead_push(const PhysParticleRef *refs, u32 p, u32 q, Vec3 side) {
    PhysBody *a = refs[p].body, *b = refs[q].body;
    const f32 wa = a->inverse_mass > 0.0f ? a->inverse_mass : 0.0f;
    const f32 wb = b->inverse_mass > 0.0f ? b->inverse_mass : 0.0f;
    if (!(wa + wb > 0.0f)) return;
    const f32 full = refs[p].radius + refs[q].radius;
    const f32 began = vec3_length(vec3_sub(a->previous_position, b->previous_position));
    if (!(began < full)) return;
    const Vec3 d = vec3_sub(a->position, b->position);
    const f32 len = vec3_length(d);
    if (!(len > 0.0f) || !(len < began)) return;
    const Vec3 n = phys_vec3_div(d, len);
    if (!(vec3_dot(n, side) > 0.0f)) return;
    const f32 dl = (began - len) / (wa + wb);
    a->position = vec3_madd(a->position, n, dl * wa);
    b->position = vec3_madd(b->position, n, -dl * wb);
}

// A fast particle's contact with a triangle of another sheet, kept through the pass.
struct SheetContact {
    u32 p;
    SheetTriangle t;
};

// The contacts' particles and triangles' beads and the beads within a few rings of links
// around them; then sweeps over all the contacts and all the region's links together until
// no link moves its beads by more than the tolerance. Contacts next to each other share
// beads and links: solved one region after another, each undoes the last where they meet,
// and a cloth meeting a cloth all at once ends inside it. A particle many times a bead
// drives the beads ahead faster than the links pass the push on, one ring a sweep: it
// takes sweeps of the order of the rings' count squared and the mass ratio. Every
// projection moves its two beads by their masses along their line, and every contact moves
// its particle and beads by theirs along its normal: the momentum the particles give is
// shared, none made.
static void sheet_settle(PhysWorld *world, const SheetLinks &s, const PhysParticleRef *refs,
                         SheetSettleScratch *scratch, const SheetContact *contacts, u32 contact_count,
                         f32 opened, f32 alpha_factor) {
    const u32 stamp = ++scratch->next_stamp;
    u32 rings = (u32)ceilf(opened) + 2u;
    rings = rings < SHEET_SETTLE_RINGS_MAX ? rings : SHEET_SETTLE_RINGS_MAX;
    u32 count = 0;
    auto seed = [&](u32 a) {
        if (scratch->stamp[a] == stamp) return;
        scratch->stamp[a] = stamp;
        scratch->ring[a] = 0;
        scratch->region[count++] = a;
    };
    for (u32 i = 0; i < contact_count; i++) {
        seed(contacts[i].p);
        for (u32 c = 0; c < 3; c++) seed(contacts[i].t.v[c]);
    }
    for (u32 i = 0; i < count; i++) {
        const u32 a = scratch->region[i];
        if (scratch->ring[a] + 1u >= rings) continue;
        for (u32 k = s.offsets[a]; k < s.offsets[a + 1]; k++) {
            const u32 b = s.links[k];
            if (scratch->stamp[b] == stamp || !refs[b].body) continue;
            scratch->stamp[b] = stamp;
            scratch->ring[b] = (u8)(scratch->ring[a] + 1u);
            scratch->region[count++] = b;
        }
    }
    // Each link once, from its end nearer the contacts (the region's last ring reaches out
    // to the beads past it); the substep's multiplier of each carried through the sweeps.
    u32 link_count = 0;
    for (u32 i = 0; i < count; i++)
        link_count += s.offsets[scratch->region[i] + 1] - s.offsets[scratch->region[i]];
    u32 *order = arena_push_array<u32>(world->substep_arena, (u64)link_count + 1);
    f32 *lambda = arena_push_array_zero<f32>(world->substep_arena, (u64)link_count + 1);
    u32 *from = arena_push_array<u32>(world->substep_arena, (u64)link_count + 1);
    link_count = 0;
    for (u32 i = 0; i < count; i++) {
        const u32 a = scratch->region[i];
        for (u32 k = s.offsets[a]; k < s.offsets[a + 1]; k++) {
            const u32 b = s.links[k];
            if (!refs[b].body) continue;
            if (scratch->stamp[b] == stamp &&
                (scratch->ring[b] < scratch->ring[a] || (scratch->ring[b] == scratch->ring[a] && b < a)))
                continue;
            from[link_count] = a;
            order[link_count++] = k;
        }
    }
    const u32 total = s.offsets[world->step.particle_count];
    auto push_all = [&]() {
        for (u32 i = 0; i < contact_count; i++) {
            sheet_triangle_push(refs, contacts[i].p, contacts[i].t);
            for (u32 c = 0; c < 3; c++)
                sheet_bead_push(refs, contacts[i].p, contacts[i].t.v[c], contacts[i].t.normal);
        }
    };
    bool moving = true;
    for (u32 sweep = 0; sweep < SHEET_SETTLE_SWEEPS && moving; sweep++) {
        moving = false;
        push_all();
        for (u32 j = 0; j < link_count; j++) {
            const u32 k = order[j];
            PhysBody *a = refs[from[j]].body, *b = refs[s.links[k]].body;
            const f32 compliance = s.rest[total + k];
            const f32 wa = a->inverse_mass > 0.0f ? a->inverse_mass : 0.0f;
            const f32 wb = b->inverse_mass > 0.0f ? b->inverse_mass : 0.0f;
            const Vec3 d = vec3_sub(b->position, a->position);
            const f32 then = vec3_length(vec3_sub(b->previous_position, a->previous_position));
            const f32 rest = then > s.rest[k] ? then : s.rest[k];
            const LaneDistanceStep<f32, bool> step = lane_distance_step<f32, bool>(
                d.x, d.y, d.z, wa, wb, rest + compliance * alpha_factor * lambda[j], false, compliance,
                alpha_factor);
            if (!step.active) continue;
            lambda[j] += step.dl;
            moving |= fabsf(step.dl) * (wa + wb) > SHEET_SETTLE_TOLERANCE * s.rest[k];
            a->position = vec3_add(a->position, Vec3{step.move_ax, step.move_ay, step.move_az});
            b->position = vec3_sub(b->position, Vec3{step.move_bx, step.move_by, step.move_bz});
        }
    }
}

// ---- the swept pass -----------------------------------------------------------------

// The pairs of the step's neighbour lists whose particles are on different sheets, two list
// indices a pair, made again when the lists or the sheets are.
static const u32 *sheet_cross_pairs(PhysWorld *world, const SheetLinks &s) {
    PhysStepScratch *st = &world->step;
    const u64 build = world->diagnostics.neighbor_builds + 1;
    const bool valid =
        st->sheet_cross_build == build && st->sheet_cross_version == world->topology_version + 1;
    u32 *cross = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_SHEET_CROSS_PAIRS,
                                         sizeof(u32) * (2 * (u64)st->sheet_cross_count + 2), valid);
    if (valid) return cross;
    const PhysParticleRef *refs = phys_particle_refs(world);
    const u32 n = st->neighbors.particle_count;
    const u32 *offsets = st->neighbors.offsets;
    u32 count = 0;
    for (u32 m = 0; m < n; m++) {
        if (!refs[m].body) continue;
        for (u32 k = offsets[m]; k < offsets[m + 1]; k++) {
            const u32 f = st->neighbor_index[k];
            count += refs[f].body && s.sheet[m] != s.sheet[f];
        }
    }
    cross = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_SHEET_CROSS_PAIRS,
                                    sizeof(u32) * (2 * (u64)count + 2));
    count = 0;
    for (u32 m = 0; m < n; m++) {
        if (!refs[m].body) continue;
        for (u32 k = offsets[m]; k < offsets[m + 1]; k++) {
            const u32 f = st->neighbor_index[k];
            if (!refs[f].body || s.sheet[m] == s.sheet[f]) continue;
            cross[2 * count] = m;
            cross[2 * count + 1] = f;
            count++;
        }
    }
    st->sheet_cross_count = count;
    st->sheet_cross_build = build;
    st->sheet_cross_version = world->topology_version + 1;
    return cross;
}

// The fast particles' paths in cells of a hash, each path in the cells its box covers.
struct SweptCell {
    i32 i, j, k;
    u32 fast;  // index into the fast list
    u32 next;  // ~0u: end of the cell's chain
};

static inline i32 swept_cell_coord(f32 v) {
    const f32 f = floorf(v);
    if (!(f >= -1073741824.0f)) return -1073741824;
    if (f >= 1073741824.0f) return 1073741824;
    return (i32)f;
}

// A fast pair's contact with a sheet's surface in the swept pass, and the links around the
// triangle solved again with it where it drove the beads ahead of their neighbours. The
// scratch is made on the first contact.
struct SweptSurface {
    PhysWorld *world;
    const PhysParticleRef *refs;
    SheetLinks s;
    f32 alpha_factor;
    SheetSettleScratch scratch;
    Vec3 *side;  // per particle: the side of the sheet its first contact in the pass found it on
    u8 *has_side;
    SheetContact *contacts;  // the pass's contacts, solved together at its end
    u32 contact_count, contact_cap;
    f32 opened;  // the most a contact found its triangle's links stretched (see sheet_opened)
};

static SweptSurface swept_surface(PhysWorld *world, const PhysParticleRef *refs, const SheetLinks &s,
                                  f32 sdt) {
    SweptSurface c{};
    c.world = world;
    c.refs = refs;
    c.s = s;
    c.alpha_factor = 1.0f / (sdt * sdt);
    return c;
}

// Particle m against the sheet of bead f, else f against m's; false: neither's triangles
// lie on the path.
static bool swept_surface_meet(SweptSurface *c, u32 m, u32 f) {
    const u32 n = c->world->step.particle_count;
    if (!c->side) {
        Arena *arena = c->world->substep_arena;
        c->scratch.stamp = arena_push_array_zero<u32>(arena, n);
        c->scratch.ring = arena_push_array<u8>(arena, n);
        c->scratch.region = arena_push_array<u32>(arena, n);
        c->side = arena_push_array<Vec3>(arena, n);
        c->has_side = arena_push_array_zero<u8>(arena, n);
    }
    SheetTriangle t;
    u32 particle = m;
    if (!sheet_contact(c->s, c->refs, m, f, &t, c->has_side[m] ? &c->side[m] : nullptr)) {
        if (!sheet_contact(c->s, c->refs, f, m, &t, c->has_side[f] ? &c->side[f] : nullptr)) return false;
        particle = f;
    }
    if (!c->has_side[particle]) {
        c->side[particle] = t.normal;
        c->has_side[particle] = 1;
    }
    const f32 opened = sheet_opened(c->s, c->refs, t);
    c->opened = opened > c->opened ? opened : c->opened;
    if (c->contact_count == c->contact_cap) {
        const u32 cap = c->contact_cap ? 2 * c->contact_cap : 16;
        SheetContact *grown = arena_push_array<SheetContact>(c->world->substep_arena, cap);
        if (c->contact_count) memcpy(grown, c->contacts, sizeof(SheetContact) * c->contact_count);
        c->contacts = grown;
        c->contact_cap = cap;
    }
    c->contacts[c->contact_count++] = SheetContact{particle, t};
    return true;
}

// The pass's contacts with the links around them, where one found its triangle's beads
// driven ahead of their neighbours.
static void swept_surface_finish(SweptSurface *c) {
    if (c->opened > 0.0f)
        sheet_settle(c->world, c->s, c->refs, &c->scratch, c->contacts, c->contact_count, c->opened,
                     c->alpha_factor);
}

static void swept_pass_find(PhysWorld *world, f32 sdt, SweptSurface &surface, bool &surface_made) {
    PhysStepScratch *st = &world->step;
    const u32 n = st->particle_count;
    const u32 deferred = st->sheet_deferred_count;
    st->sheet_deferred_count = st->sheet_deferred_cap = 0;
    if (n == 0) return;
    const PhysParticleRef *refs = phys_particle_refs(world);
    // The fast pairs the pair pass met with a sheet's surface, whatever the rest finds.
    if (deferred) {
        surface = swept_surface(world, refs, sheet_links(world), sdt);
        surface_made = true;
        for (u32 j = 0; j < deferred; j++)
            swept_surface_meet(&surface, st->sheet_deferred[2 * j], st->sheet_deferred[2 * j + 1]);
    }
    st->sheet_deferred = nullptr;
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
    const SheetLinks s = sheet_links(world);
    // Particles of one sheet meet its beads, never its surface.
    if (s.sheets < 2) return;
    // The particles' moves in the substep, and the middle of their spread: a pair moves
    // apart by at most what both moved from it, so only a particle that moved from it by a
    // fair part of its radius can be in a fast pair (a cloth falling as a whole has none).
    Vec3 *move = arena_push_array<Vec3>(world->substep_arena, n);
    PhysSpread spread = phys_spread_empty();
    f32 radius_most = 0.0f;
    for (u32 m = 0; m < n; m++) {
        const PhysBody *b = refs[m].body;
        if (!b) continue;
        move[m] = vec3_sub(b->position, b->previous_position);
        spread.add(move[m]);
        if (refs[m].radius > radius_most) radius_most = refs[m].radius;
    }
    const Vec3 middle = vec3_scale(vec3_add(spread.lo, spread.hi), 0.5f);
    u32 *fast = arena_push_array<u32>(world->substep_arena, n);
    u8 *is_fast = arena_push_array_zero<u8>(world->substep_arena, n);
    u32 fast_count = 0;
    f32 slow_most = 0.0f, path_most = 0.0f;  // the slow particles' moves from the middle; the fast paths
    // How the particles had moved at the substep's start from where the lists were made
    // (the step checks where they are after each free move, not where lists made within the
    // substep began it).
    PhysSpread drift = phys_spread_empty();
    for (u32 m = 0; m < n; m++) {
        const PhysBody *b = refs[m].body;
        if (!b) continue;
        drift.add(vec3_sub(b->previous_position, st->particles[m].position));
        if (b->held) continue;
        const Vec3 off = vec3_sub(move[m], middle);
        const f32 reach = PHYS_SHEET_FAST_SHARE * refs[m].radius;
        const f32 off_sq = vec3_dot(off, off);
        if (off_sq > reach * reach) {
            if (!(off_sq < INFINITY)) continue;
            fast[fast_count++] = m;
            is_fast[m] = 1;
            const f32 path = vec3_length(move[m]);
            path_most = path > path_most ? path : path_most;
        } else if (off_sq > slow_most * slow_most) {
            slow_most = sqrtf(off_sq);
        }
    }
    if (fast_count == 0) return;
    if (!surface_made) surface = swept_surface(world, refs, s, sdt);
    surface_made = true;
    auto pair = [&](u32 m, u32 f) {
        const PhysParticleRef &rm = refs[m], &rf = refs[f];
        if (s.sheet[m] == s.sheet[f] || rf.body->held) return;
        if (!phys_filter_accepts(rm.collision_group, rm.collision_mask, rf.collision_group,
                                 rf.collision_mask))
            return;
        const f32 contact = rm.radius + rf.radius;
        bool ends_met;
        if (!paths_met(rm.body, rf.body, contact, &ends_met)) return;
        // Touching at the end, a slow pair is the beads' contact; a fast one the pair pass
        // left to this pass, and the sheet around it may need settling again.
        if (ends_met && !phys_pair_fast(rm.body, rf.body, contact)) return;
        swept_surface_meet(&surface, m, f);
    };
    // Lists the step made hold every pair whose paths met: the step makes them again, or
    // finds that no pair left out came within contact, after every free move, and the moves
    // of a substep lie between its start and end. Unless they were made within this substep
    // from where particles far from their start ended: then their start must lie within
    // the lists' skin. Then the listed pairs across sheets with a fast end are all there is
    // to look at.
    const f32 skin = st->neighbor_skin;
    const bool made_now = st->sheet_swept_builds != world->diagnostics.neighbor_builds;
    st->sheet_swept_builds = world->diagnostics.neighbor_builds;
    if (st->neighbors.particle_count == n && st->neighbor_index &&
        st->neighbor_index_of == st->neighbors.handles &&
        (skin == 0.0f || !made_now || drift.diagonal() < 0.9f * 2.0f * skin)) {
        const u32 *cross = sheet_cross_pairs(world, s);
        for (u32 j = 0; j < st->sheet_cross_count; j++) {
            const u32 m = cross[2 * j], f = cross[2 * j + 1];
            if (is_fast[m] | is_fast[f]) pair(is_fast[m] ? m : f, is_fast[m] ? f : m);
        }
        return;
    }
    // The slow particles moved from the middle by at most `slow_most`, so a slow particle
    // that met a fast one's path ends within the contact distance and its own move of the
    // path: in a cell of the path's box grown by that margin. Two fast paths that met have
    // boxes so grown that share a cell.
    const f32 margin = radius_most * 2.0f + vec3_length(middle) + slow_most;
    f32 cell = 2.0f * margin > 0.5f * path_most ? 2.0f * margin : 0.5f * path_most;
    if (!(cell > 0.0f && cell < INFINITY)) return;
    const f32 inv = 1.0f / cell;
    u32 table_size = 16;
    while (table_size < 8u * fast_count && table_size < (1u << 30)) table_size *= 2;
    u32 *heads = arena_push_array<u32>(world->substep_arena, table_size);
    memset(heads, 0xFF, sizeof(u32) * table_size);
    // A path's box spans at most four cells an axis: the cell is at least half the longest
    // path and twice the margin.
    SweptCell *cells = arena_push_array<SweptCell>(world->substep_arena, (u64)fast_count * 64);
    u32 cell_count = 0;
    auto slot = [&](i32 i, i32 j, i32 k) { return phys_cell_hash(i, j, k) & (table_size - 1); };
    // Each fast path in its box's cells; the fast paths met before it in those cells, each
    // once.
    u32 *seen = arena_push_array_zero<u32>(world->substep_arena, fast_count);
    for (u32 i = 0; i < fast_count; i++) {
        const PhysBody *b = refs[fast[i]].body;
        const Vec3 lo = vec3_sub(vec3_min(b->position, b->previous_position), Vec3{margin, margin, margin});
        const Vec3 hi = vec3_add(vec3_max(b->position, b->previous_position), Vec3{margin, margin, margin});
        const i32 x0 = swept_cell_coord(lo.x * inv), x1 = swept_cell_coord(hi.x * inv);
        const i32 y0 = swept_cell_coord(lo.y * inv), y1 = swept_cell_coord(hi.y * inv);
        const i32 z0 = swept_cell_coord(lo.z * inv), z1 = swept_cell_coord(hi.z * inv);
        if (x1 - x0 > 3 || y1 - y0 > 3 || z1 - z0 > 3) continue;  // not finite
        for (i32 x = x0; x <= x1; x++)
            for (i32 y = y0; y <= y1; y++)
                for (i32 z = z0; z <= z1; z++) {
                    const u32 h = slot(x, y, z);
                    for (u32 c = heads[h]; c != ~0u; c = cells[c].next) {
                        const u32 j = cells[c].fast;
                        if (seen[j] == i + 1 || cells[c].i != x || cells[c].j != y || cells[c].k != z)
                            continue;
                        seen[j] = i + 1;
                        pair(fast[j], fast[i]);
                    }
                    cells[cell_count] = SweptCell{x, y, z, i, heads[h]};
                    heads[h] = cell_count++;
                }
    }
    for (u32 f = 0; f < n; f++) {
        const PhysBody *b = refs[f].body;
        if (!b || is_fast[f] || b->held) continue;
        const i32 x = swept_cell_coord(b->position.x * inv), y = swept_cell_coord(b->position.y * inv),
                  z = swept_cell_coord(b->position.z * inv);
        for (u32 c = heads[slot(x, y, z)]; c != ~0u; c = cells[c].next)
            if (cells[c].i == x && cells[c].j == y && cells[c].k == z) pair(fast[cells[c].fast], f);
    }
}

void phys_sheet_swept_pass(PhysWorld *world, f32 sdt) {
    SweptSurface surface{};
    bool surface_made = false;
    swept_pass_find(world, sdt, surface, surface_made);
    if (surface_made) swept_surface_finish(&surface);
}
