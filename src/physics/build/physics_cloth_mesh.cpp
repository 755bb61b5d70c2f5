/*
 * Turns a mesh into cloth: each vertex becomes a jittered particle with a sphere, and constraints
 * tie the particles together. phys_add_cloth_mesh places the particles, then takes one of two
 * paths. With a material, triangle areas give the masses, edge links and bending stencils, and the
 * call returns there. Without one, the edge list becomes adjacency lists, a ring walk from each
 * vertex sums template compliances into a pair table, and the finished table is turned into
 * distance constraints. Both paths rely on that table to hold one entry per vertex pair.
 */
#include "physics/build/physics_cloth_mesh.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "common/common_thread.h"
#include "physics/build/physics_build.h"
#include "physics/core/physics_log.h"

// ---- pair table ----------------------------------------------------------------

u64 phys_pair_hash(u32 x) {
    // The djb2 hash over the four bytes, lowest first. Bucket order decides the order in which
    // template constraints are created, so a different hash would reorder them.
    u64 h = 5381;
    for (int i = 0; i < 4; i++) h = h * 33 + ((x >> (8 * i)) & 0xFFu);
    return h;
}

// Finds the entry of an unordered pair, or adds a zeroed one at the head of its bucket.
// bucket_count must be above 0, since it divides the hash sum. Entries are separate arena blocks,
// so pointers to earlier ones stay good as the table fills.
PhysPairEntry *phys_pair_table_get(PhysPairTable *t, u32 a, u32 b) {
    // The sum is symmetric, so the walks from both ends meet in one bucket.
    u64 bucket = (phys_pair_hash(a) + phys_pair_hash(b)) % t->bucket_count;
    for (PhysPairEntry *e = t->buckets[bucket]; e; e = e->next) {
        if ((e->a == a && e->b == b) || (e->a == b && e->b == a)) return e;
    }
    PhysPairEntry *e = arena_push_struct_zero<PhysPairEntry>(t->arena);
    e->a = a;
    e->b = b;
    e->next = t->buckets[bucket];
    t->buckets[bucket] = e;
    t->count++;
    return e;
}

// ---- ring walk -----------------------------------------------------------------

void phys_cloth_walk(PhysClothWalk *w, u32 a, u32 x, i32 d) {
    if (d >= w->ring_count) return;
    const PhysClothMeshDesc *desc = w->desc;
    for (PhysAdjacencyNode *node = w->adjacency[x]; node; node = node->next) {
        u32 e = node->index;
        // Coming back to the start would pair a vertex with itself, so that branch ends here.
        // Other vertices may be met again along other paths.
        if (e == a) continue;
        i32 template_count = desc->ring_template_counts[d];
        if (template_count > 0) {
            // Directions are matched on the input mesh, before scale and rotation.
            Vec3 dir = vec3_normalize(vec3_sub(desc->vertices[e], desc->vertices[a]));
            const PhysConstraintTemplate *templates = desc->ring_templates[d];
            bool matched = false;
            f32 compliance = 0.0f;
            for (i32 t = 0; t < template_count; t++) {
                // For a unit axis the tolerance admits about 2.5 degrees. The sign counts: an edge
                // running against the axis has a dot product of -1 and does not match from this
                // end.
                if (templates[t].any_direction || fabsf(1.0f - vec3_dot(dir, templates[t].axis)) <= 0.001f) {
                    matched = true;
                    compliance += templates[t].compliance;
                }
            }
            // Compliance adds up over all paths and from both ends. In a lone triangle with
            // any-direction templates s (ring 0) and b (ring 1), each pair is met directly and
            // through the third vertex, from either end, and so ends with 2s + 2b.
            if (matched) phys_pair_table_get(w->pairs, a, e)->compliance += compliance;
        }
        // The walk goes on even when nothing matched, so a ring without templates is simply
        // crossed to reach the next one.
        phys_cloth_walk(w, a, e, d + 1);
    }
}

// ---- material ------------------------------------------------------------------

struct ClothMeshEdge {
    u32 a, b;
    u32 opposite[2];  // the third vertex of the first two triangles that use the edge
    u32 triangle_count;
    f32 area;  // a third of each adjacent triangle's area
};

// Cotangent of the angle between u and v. Parallel or zero-length vectors give 0 instead of a
// division by zero, so a collapsed triangle adds no weight.
static f32 cloth_mesh_cot(Vec3 u, Vec3 v) {
    f32 s = vec3_length(vec3_cross(u, v));
    return s > 0.0f ? vec3_dot(u, v) / s : 0.0f;
}

// The isometric bending stencil across edge (x0, x1) with opposite vertices x2, x3
// (Bergou et al. 2006): v = sum_i k_i x_i with cotangent weights, zero on a flat pair.
// Its energy (1/2) B |v|^2 / (A0 + A1) matches (B/2) kappa^2 over the area on a cylinder
// sampled along either grid axis.
static void cloth_mesh_bend_weights(const Vec3 *x, u32 i0, u32 i1, u32 i2, u32 i3, f32 *k, f32 *area_sum) {
    Vec3 e0 = vec3_sub(x[i1], x[i0]), e1 = vec3_sub(x[i2], x[i0]), e2 = vec3_sub(x[i3], x[i0]);
    Vec3 e3 = vec3_sub(x[i2], x[i1]), e4 = vec3_sub(x[i3], x[i1]);
    f32 c01 = cloth_mesh_cot(e0, e1), c02 = cloth_mesh_cot(e0, e2);
    f32 c03 = cloth_mesh_cot(vec3_neg(e0), e3), c04 = cloth_mesh_cot(vec3_neg(e0), e4);
    // The four weights sum to zero, so moving the whole stencil leaves v unchanged. For a unit
    // square split by its diagonal, all four cotangents are 1, the weights are 2, 2, -2, -2, v is
    // zero and area_sum is 1.
    k[0] = c03 + c04;
    k[1] = c01 + c02;
    k[2] = -c01 - c03;
    k[3] = -c02 - c04;
    *area_sum = 0.5f * (vec3_length(vec3_cross(e0, e1)) + vec3_length(vec3_cross(e0, e2)));
}

// Constraints of a cloth mesh made from a material: the triangles' edges in order of
// first use, then the bending stencils in the same order. The vertices' inverse masses
// are set here too. Returns the constraint count.
static u32 cloth_mesh_material_constraints(PhysCloth *out, PhysWorld *world, const PhysClothMeshDesc &desc,
                                           const Vec3 *x) {
    const PhysClothMaterial *m = desc.material;
    const u32 n = desc.vertex_count, tri_count = desc.triangle_index_count / 3;
    ScratchScope scratch(world->geometry_arena);
    Arena *arena = scratch.arena();
    f32 *vertex_area = arena_push_array_zero<f32>(arena, n);
    // Three edges per triangle is the upper bound, reached when no edge is shared; the extra slot
    // keeps the array non-empty for a mesh without triangles.
    ClothMeshEdge *edges = arena_push_array_zero<ClothMeshEdge>(arena, (u64)tri_count * 3 + 1);
    PhysPairTable pairs{};
    pairs.arena = arena;
    pairs.bucket_count = n * 4 + 1;
    pairs.buckets = arena_push_array_zero<PhysPairEntry *>(arena, pairs.bucket_count);
    u32 edge_count = 0;
    for (u32 t = 0; t < tri_count; t++) {
        const u32 *v = &desc.triangles[3 * t];
        f32 area = 0.5f * vec3_length(vec3_cross(vec3_sub(x[v[1]], x[v[0]]), vec3_sub(x[v[2]], x[v[0]])));
        for (u32 j = 0; j < 3; j++) {
            // Thirds go to the three corners and again to the three edges, so for proper triangles
            // both sets of shares add up to the cloth's area.
            vertex_area[v[j]] += area / 3.0f;
            u32 a = v[j], b = v[(j + 1) % 3], o = v[(j + 2) % 3];
            if (a == b) continue;
            PhysPairEntry *e = phys_pair_table_get(&pairs, a, b);
            if (e->compliance == 0.0f) {  // new: the entry keeps its edge number + 1
                e->compliance = (f32)(edge_count + 1);
                edges[edge_count++] = ClothMeshEdge{a, b, {o, o}, 0, 0.0f};
            }
            // Undoes the + 1: the third edge found stores 3 and sits at index 2. The offset lets 0
            // mark an entry that was just created.
            ClothMeshEdge *edge = &edges[(u32)e->compliance - 1];
            if (edge->triangle_count < 2) edge->opposite[edge->triangle_count] = o;
            // Counts past 2 on purpose: an edge shared by three or more triangles must fail the ==
            // 2 tests below, just as a border edge does.
            edge->triangle_count++;
            edge->area += area / 3.0f;
        }
    }
    for (u32 k = 0; k < n; k++) {
        f32 mass = m->areal_density * vertex_area[k];
        // A vertex in no triangle has no share of the cloth: it stays where it is.
        phys_body_get(world, out->particles[k])->inverse_mass = mass > 0.0f ? 1.0f / mass : 0.0f;
    }
    u32 bend_count = 0;
    // This count must use the same test as the bending loop below, because together with
    // edge_count it sizes the handle array.
    for (u32 k = 0; k < edge_count; k++) bend_count += edges[k].triangle_count == 2 ? 1u : 0u;
    out->constraints = arena_push_array_zero<PhysHandle>(world->geometry_arena, edge_count + bend_count);
    u32 created = 0;
    for (u32 k = 0; k < edge_count; k++) {
        const ClothMeshEdge &e = edges[k];
        f32 rest = vec3_length(vec3_sub(x[e.b], x[e.a]));
        out->constraints[created++] =
            phys_add_distance(world, out->particles[e.a], out->particles[e.b], rest,
                              phys_material_edge_compliance(m->stretch_stiffness, rest, e.area));
    }
    for (u32 k = 0; k < edge_count; k++) {
        const ClothMeshEdge &e = edges[k];
        if (e.triangle_count != 2) continue;
        PhysConstraint c{};
        c.kind = PHYS_CONSTRAINT_BEND;
        f32 area_sum = 0.0f;
        cloth_mesh_bend_weights(x, e.a, e.b, e.opposite[0], e.opposite[1], c.bend.weights, &area_sum);
        const u32 ids[4] = {e.a, e.b, e.opposite[0], e.opposite[1]};
        Vec3 v = {0, 0, 0};
        for (u32 i = 0; i < 4; i++) v = vec3_madd(v, x[ids[i]], c.bend.weights[i]);
        // The length of v in the placed mesh becomes the rest value, so a mesh modelled with a
        // fold keeps it, while a flat one rests at 0.
        c.bend.rest = vec3_length(v);
        c.compliance = phys_material_bend_compliance(m->bend_stiffness, 1.0f / area_sum);
        c.body_a = out->particles[e.a];
        c.body_b = out->particles[e.b];
        c.bend.body_c = out->particles[e.opposite[0]];
        c.bend.body_d = out->particles[e.opposite[1]];
        out->constraints[created++] = phys_constraint_add(world, c);
    }
    return created;
}

// ---- builder -------------------------------------------------------------------

void phys_cloth_mesh_stretch_and_bend(PhysClothMeshDesc *desc, PhysClothMeshRings *rings,
                                      f32 stretch_compliance, bool bends, f32 bend_compliance) {
    // The zero axis would match no direction; the any-direction flag of 1 is what makes these
    // templates take each neighbour.
    rings->stretch[0] = PhysConstraintTemplate{stretch_compliance, 1, Vec3{0, 0, 0}};
    rings->bend[0] = PhysConstraintTemplate{bends ? bend_compliance : 0.0f, 1, Vec3{0, 0, 0}};
    rings->rings[0] = rings->stretch;
    rings->rings[1] = rings->bend;
    rings->counts[0] = rings->counts[1] = 1;
    // From here desc points into `rings`, and `rings` into itself, so it must stay alive and in
    // place until the cloth has been built.
    desc->ring_templates = rings->rings;
    desc->ring_template_counts = rings->counts;
    // Without bends the second template is still filled in, but a ring_count of 1 stops the walk
    // before reaching it.
    desc->ring_count = bends ? 2 : 1;
    desc->buckets_per_vertex = 4;
}

PhysCloth phys_add_cloth_mesh(PhysCloth *out, PhysWorld *world, PhysClothMeshDesc desc) {
    Quat q = phys_orientation_or_identity(desc.orientation);
    Vec3 scale = phys_scale_or_unit(desc.scale);
    if (desc.radius_mode == 0 && desc.radius == 0.0f) desc.radius = world->settings.speed_limit_length;
    // Group and mask both 0 mean all ones, so the cloth meets itself. Otherwise its filter is
    // tested against itself; the result decides whether short rest lengths are widened below.
    u32 self_collision = 1;
    if (desc.collision_group != 0 || desc.collision_mask != 0) {
        self_collision = phys_filter_accepts(desc.collision_group, desc.collision_mask, desc.collision_group,
                                             desc.collision_mask);
    }
    i32 ring_count = desc.ring_count;
    if (ring_count > PHYS_CLOTH_MAX_RINGS) {
        phys_log(PHYS_LOG_WARNING, "[XPBD] cloth mesh ring_count %d capped at %d", ring_count,
                 PHYS_CLOTH_MAX_RINGS);
        ring_count = PHYS_CLOTH_MAX_RINGS;
    }

    if (desc.material) {
        // Set after the zero-radius default above, so the thickness always wins, and mode 0 keeps
        // the spheres from being sized by edge lengths.
        desc.radius_mode = 0;
        desc.radius = desc.material->thickness;
        desc.static_friction = desc.material->static_friction;
        desc.dynamic_friction = desc.material->dynamic_friction;
        desc.restitution = desc.material->restitution;
    }

    // Particles.
    u32 n = desc.vertex_count;
    out->particle_count = n;
    out->shape_count = n;
    out->flat_rest_positions = nullptr;  // a mesh may be curved or have holes
    Arena *out_arena = desc.arena ? desc.arena : world->geometry_arena;
    out->particles = arena_push_array_zero<PhysHandle>(out_arena, n);
    out->shapes = arena_push_array_zero<PhysHandle>(out_arena, n);
    f32 inverse_mass = n > 0 ? 1.0f / (desc.mass / (f32)n) : 0.0f;
    f32 start_radius = desc.radius;
    // Modes 1 and 2 take a running minimum or maximum over the constraints, so each starts at the
    // far extreme and the first length replaces it.
    if (desc.radius_mode == 1) start_radius = FLT_MAX;
    if (desc.radius_mode == 2) start_radius = -FLT_MAX;
    f32 jitter_scale = 0.01f * desc.radius / 2147483648.0f;
    for (u32 k = 0; k < n; k++) {
        // A little jitter breaks the perfect symmetry of flat meshes.
        f32 r1 = (f32)phys_random_next(&world->random);
        f32 r2 = (f32)phys_random_next(&world->random);
        f32 r3 = (f32)phys_random_next(&world->random);
        // The first draw goes to z and the last to x. Three draws per vertex are part of the
        // seeded result: changing their number or order alters this cloth and whatever draws from
        // the generator afterwards.
        Vec3 jitter = Vec3{r3 * jitter_scale, r2 * jitter_scale, r1 * jitter_scale};
        Vec3 position =
            vec3_add(vec3_add(desc.position, quat_rotate(q, vec3_mul(scale, desc.vertices[k]))), jitter);
        PhysBodyShape particle =
            phys_add_particle(world, PhysParticleDesc{.position = position,
                                                      .velocity = desc.velocity,
                                                      .inverse_mass = inverse_mass,
                                                      .restitution = desc.restitution,
                                                      .radius = start_radius,
                                                      .static_friction = desc.static_friction,
                                                      .dynamic_friction = desc.dynamic_friction});
        out->particles[k] = particle.body;
        out->shapes[k] = particle.shape;
    }
    if (desc.material) {
        // Rest shape: the mesh as placed, without the jitter.
        ScratchScope placed_scope(world->geometry_arena);
        Vec3 *placed = arena_push_array<Vec3>(placed_scope.arena(), n ? n : 1);
        // desc.position is left out because lengths, areas and the bending sums depend only on
        // differences between points.
        for (u32 k = 0; k < n; k++) placed[k] = quat_rotate(q, vec3_mul(scale, desc.vertices[k]));
        out->constraint_count = cloth_mesh_material_constraints(out, world, desc, placed);
        return *out;
    }

    // Working memory: adjacency lists and the pair table, dropped together at the end.
    ScratchScope scratch(out_arena);
    Arena *arena = scratch.arena();
    PhysAdjacencyNode **adjacency = arena_push_array_zero<PhysAdjacencyNode *>(arena, n);
    u32 edge_count = desc.edge_index_count / 2;
    for (u32 k = 0; k < edge_count; k++) {
        u32 a = desc.edges[2 * k];
        u32 b = desc.edges[2 * k + 1];
        // Each edge is linked from both ends, newest first. An edge listed twice is walked twice
        // and so adds its compliance twice.
        PhysAdjacencyNode *na = arena_push_struct_zero<PhysAdjacencyNode>(arena);
        na->index = b;
        na->next = adjacency[a];
        adjacency[a] = na;
        PhysAdjacencyNode *nb = arena_push_struct_zero<PhysAdjacencyNode>(arena);
        nb->index = a;
        nb->next = adjacency[b];
        adjacency[b] = nb;
    }

    PhysPairTable pairs{};
    pairs.arena = arena;
    u32 buckets_per_vertex = desc.buckets_per_vertex < 1 ? 1u : (u32)desc.buckets_per_vertex;
    pairs.bucket_count = buckets_per_vertex * n;
    // A mesh without vertices would otherwise leave the hash a modulo by zero.
    if (pairs.bucket_count == 0) pairs.bucket_count = 1;
    pairs.buckets = arena_push_array_zero<PhysPairEntry *>(arena, pairs.bucket_count);

    PhysClothWalk walk{&desc, adjacency, &pairs, ring_count};
    // All walks finish before a constraint is made, because a later start vertex can still add
    // compliance to an existing pair.
    for (u32 a = 0; a < n; a++) phys_cloth_walk(&walk, a, a, 0);

    // Constraints, bucket by bucket, newest entry first.
    out->constraint_count = pairs.count;
    out->constraints = arena_push_array_zero<PhysHandle>(out_arena, pairs.count);
    u32 created = 0;
    for (u32 bucket = 0; bucket < pairs.bucket_count; bucket++) {
        for (PhysPairEntry *e = pairs.buckets[bucket]; e; e = e->next) {
            // Measured on the scaled input mesh, so the jitter does not enter; rotation is skipped
            // because it keeps lengths.
            f32 length = vec3_length(vec3_mul(scale, vec3_sub(desc.vertices[e->b], desc.vertices[e->a])));
            if (self_collision && length < 2.0f * desc.radius) {
                phys_log(PHYS_LOG_WARNING, "self collision at rest in cloth, moving apart");
                // Linked spheres that overlap at rest would have contact and constraint pulling
                // against each other. With radius 0.05, a link of 0.06 gets rest length 0.1.
                length = 2.0f * desc.radius;
            }
            out->constraints[created++] =
                phys_add_distance(world, out->particles[e->a], out->particles[e->b], length, e->compliance);

            if (desc.radius_mode == 1 || desc.radius_mode == 2) {
                f32 half = 0.5f * length;
                PhysHandle ends[2] = {out->shapes[e->a], out->shapes[e->b]};
                for (PhysHandle h : ends) {
                    PhysShape *shape = phys_shape_get(world, h);
                    // Mode 1 ends at half the shortest link of a vertex, mode 2 at half the
                    // longest: links of 0.2 and 0.3 give 0.1 or 0.15 when the limits allow it.
                    f32 r = desc.radius_mode == 1 ? fminf(shape->radius, half) : fmaxf(shape->radius, half);
                    // The lower limit is tested first, so min_radius wins even if it exceeds
                    // max_radius.
                    shape->radius = desc.min_radius > r ? desc.min_radius : fminf(desc.max_radius, r);
                }
            }
        }
    }
    // Has to follow the loop, since modes 1 and 2 settle the sphere radii there.
    phys_world_fit_particle_shapes(world, out->shapes, out->shape_count);
    return *out;
}
