#include <cassert>

#include "common/common_thread.h"
#include "physics/build/physics_build.h"
#include "physics/build/physics_cloth.h"

// ---- constraint families -------------------------------------------------------

struct ClothGridFamily {
    u32 a_r, a_c;
    u32 b_r, b_c;
    u32 compliance;  // 0 stretch, 1 shear, 2 bend
};

// Creation order is solver order, so it is part of the cloth's behaviour.
static const ClothGridFamily cloth_grid_families[6] = {
    {0, 0, 0, 1, 0},  // stretch along columns
    {0, 0, 1, 0, 0},  // stretch along rows
    {0, 0, 1, 1, 1},  // shear, diagonal
    {0, 1, 1, 0, 1},  // shear, anti-diagonal
    {0, 0, 0, 2, 2},  // bend along columns
    {0, 0, 2, 0, 2},  // bend along rows
};

static u32 cloth_grid_constraint_count(u32 rows, u32 columns) {
    u32 n = 0;
    for (const ClothGridFamily &f : cloth_grid_families) {
        u32 dr = f.a_r > f.b_r ? f.a_r : f.b_r;
        u32 dc = f.a_c > f.b_c ? f.a_c : f.b_c;
        if (rows > dr && columns > dc) n += (rows - dr) * (columns - dc);
    }
    return n;
}

// ---- material ------------------------------------------------------------------

// Share of a row (or column) in the cloth's extent across it: the outer ones reach half
// a spacing. A single row stands for a strip one spacing wide.
static f32 cloth_grid_share(u32 i, u32 n) { return n > 1 && (i == 0 || i + 1 == n) ? 0.5f : 1.0f; }

// The compliance of one constraint of family `f` from (ar, ac) to (br, bc), with the
// spacings hx along rows and hy along columns.
static f32 cloth_grid_material_compliance(const PhysClothMaterial *m, const ClothGridFamily &f, u32 ar,
                                          u32 ac, u32 rows, u32 columns, f32 hx, f32 hy, f32 length) {
    if (f.compliance == 0) {
        // An edge along columns stands for a strip hx wide, along rows hy wide.
        bool along_columns = f.b_c != f.a_c;
        f32 area =
            along_columns ? hx * hy * cloth_grid_share(ar, rows) : hx * hy * cloth_grid_share(ac, columns);
        // The diagonals also resist stretch along an axis, by G (their energy under a
        // strain e is (G/2) e^2 A per cell): the axis links take the rest of k.
        // A single row or column has no diagonals.
        f32 k = rows > 1 && columns > 1 ? m->stretch_stiffness - m->shear_stiffness : m->stretch_stiffness;
        if (k < 0.5f * m->stretch_stiffness) k = 0.5f * m->stretch_stiffness;
        return phys_material_edge_compliance(k, length, area);
    }
    // Under a shear angle g both diagonals of a cell change length by g L / 2 (square
    // cells): their energy, (k/2) g^2 L^2 / 2 for two, matches (G/2) g^2 A for the cell's
    // area A when k = 2 G A / L^2, i.e. alpha = L^2 / (G 2 A).
    return phys_material_edge_compliance(m->shear_stiffness, length, 2.0f * hx * hy);
}

// A bending stencil x_a - 2 x_b + x_c along a line of spacing h: its curvature is
// |v| / h^2 over a patch of h times the width `across` it stands for, so its energy
// (B/2) kappa^2 h across is (1/2) B q |v|^2 with q = across / h^3.
static PhysConstraint cloth_grid_bend(const PhysClothMaterial *m, PhysHandle a, PhysHandle b, PhysHandle c,
                                      f32 h, f32 across) {
    PhysConstraint con = {};
    con.kind = PHYS_CONSTRAINT_BEND;
    con.compliance = phys_material_bend_compliance(m->bend_stiffness, across / (h * h * h));
    con.body_a = a;
    con.body_b = b;
    con.bend.body_c = c;
    con.bend.weights[0] = 1.0f;
    con.bend.weights[1] = -2.0f;
    con.bend.weights[2] = 1.0f;
    return con;  // rest 0: the grid is built flat, its jitter is no shape to keep
}

// ---- builder -------------------------------------------------------------------

PhysCloth phys_add_cloth_grid(PhysCloth *out, PhysWorld *world, PhysClothGridDesc desc) {
    Quat q = phys_orientation_or_identity(desc.orientation);
    Vec3 scale = phys_scale_or_unit(desc.scale);

    const PhysClothMaterial *material = desc.material;
    if (material) {
        desc.radius = material->thickness;
        desc.static_friction = material->static_friction;
        desc.dynamic_friction = material->dynamic_friction;
        desc.restitution = material->restitution;
    }
    const f32 hx = desc.spacing * scale.x, hy = desc.spacing * scale.y;
    u32 rows = desc.rows, columns = desc.columns;
    u32 n = rows * columns;
    out->particle_count = n;
    out->shape_count = n;
    Arena *arena = desc.arena ? desc.arena : world->geometry_arena;
    out->particles = arena_push_array_zero<PhysHandle>(arena, n);
    out->shapes = arena_push_array_zero<PhysHandle>(arena, n);
    f32 inverse_mass = 1.0f / (desc.mass / (f32)n);
    f32 jitter = 0.01f * desc.radius;
    const f32 rand_scale = 1.0f / 2147483648.0f;  // 2^-31

    // Rest lengths are measured between the jittered positions, kept here so the
    // constraint pass does not chase handles.
    ScratchScope scratch(arena);
    Vec3 *positions = arena_push_array<Vec3>(scratch.mark.arena, n);

    f32 row_origin = desc.centered ? ((f32)rows - 1.0f) * 0.5f : (f32)rows * 0.5f;
    f32 column_origin = desc.centered ? ((f32)columns - 1.0f) * 0.5f : 0.0f;
    for (u32 r = 0; r < rows; ++r) {
        for (u32 c = 0; c < columns; ++c) {
            Vec3 local = {((f32)r - row_origin) * desc.spacing * scale.x,
                          ((f32)c - column_origin) * desc.spacing * scale.y, 0.0f};
            // The draws go to z, y, x in that order.
            f32 jz = (f32)phys_random_next(&world->random) * rand_scale * jitter;
            f32 jy = (f32)phys_random_next(&world->random) * rand_scale * jitter;
            f32 jx = (f32)phys_random_next(&world->random) * rand_scale * jitter;
            Vec3 p = vec3_add(vec3_add(desc.position, quat_rotate(q, local)), Vec3{jx, jy, jz});

            f32 w = inverse_mass;
            if (material)
                w = 1.0f / (material->areal_density * hx * hy * cloth_grid_share(r, rows) *
                            cloth_grid_share(c, columns));
            PhysBodyShape particle =
                phys_add_particle(world, PhysParticleDesc{.position = p,
                                                          .velocity = desc.velocity,
                                                          .inverse_mass = w,
                                                          .restitution = desc.restitution,
                                                          .radius = desc.radius,
                                                          .static_friction = desc.static_friction,
                                                          .dynamic_friction = desc.dynamic_friction});
            u32 k = r * columns + c;
            out->particles[k] = particle.body;
            out->shapes[k] = particle.shape;
            positions[k] = p;
        }
    }

    const f32 compliances[3] = {desc.stretch_compliance, desc.shear_compliance, desc.bend_compliance};
    u32 total = cloth_grid_constraint_count(rows, columns);
    out->constraints = arena_push_array_zero<PhysHandle>(arena, total);
    u32 count = 0;
    for (const ClothGridFamily &f : cloth_grid_families) {
        for (u32 r = 0; r < rows; ++r) {
            for (u32 c = 0; c < columns; ++c) {
                u32 ar = r + f.a_r, ac = c + f.a_c, br = r + f.b_r, bc = c + f.b_c;
                if (ar >= rows || ac >= columns || br >= rows || bc >= columns) continue;
                u32 a = ar * columns + ac, b = br * columns + bc;
                if (material && f.compliance == 2) {
                    // The stencil runs through the particle between a and b.
                    u32 mid = ((ar + br) / 2) * columns + (ac + bc) / 2;
                    bool along_columns = f.b_c != f.a_c;
                    f32 h = along_columns ? hy : hx;
                    f32 across =
                        along_columns ? hx * cloth_grid_share(ar, rows) : hy * cloth_grid_share(ac, columns);
                    PhysConstraint bend = cloth_grid_bend(material, out->particles[a], out->particles[mid],
                                                          out->particles[b], h, across);
                    out->constraints[count++] = phys_constraint_add(world, bend);
                    continue;
                }
                f32 rest = vec3_length(vec3_sub(positions[a], positions[b]));
                f32 compliance = material ? cloth_grid_material_compliance(material, f, ar, ac, rows, columns,
                                                                           hx, hy, rest)
                                          : compliances[f.compliance];
                out->constraints[count++] =
                    phys_add_distance(world, out->particles[a], out->particles[b], rest, compliance);
            }
        }
    }
    assert(count == total);
    out->constraint_count = count;
    out->flat_rest_positions = arena_push_array<Vec3>(arena, n);
    for (u32 k = 0; k < n; k++) out->flat_rest_positions[k] = positions[k];
    phys_world_fit_particle_shapes(world, out->shapes, out->shape_count);
    return *out;
}
