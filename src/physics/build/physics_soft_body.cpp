/*
 * Turns a tetrahedral mesh into particles, constraints and collision spheres in the world, and
 * takes them out again. The scaled vertices give each tetrahedron's volume, and the volumes decide
 * the vertex masses, so they are measured and checked before the world is touched. Particles are
 * added next, because edges, spheres and volume constraints all refer to them by handle. The edge
 * pass must also come before the spheres, whose radii it works out. The returned record holds
 * every handle, and removal works from that record alone.
 */
#include "physics/build/physics_soft_body.h"

#include <cfloat>
#include <cmath>

#include "common/common_thread.h"
#include "physics/build/physics_build.h"
#include "physics/core/physics_log.h"

// Signed volume, a sixth of the triple product: corners (0,0,0), (1,0,0), (0,1,0), (0,0,1) give
// +1/6, and swapping any two of them gives -1/6.
static f32 soft_body_tet_volume(Vec3 p0, Vec3 p1, Vec3 p2, Vec3 p3) {
    return vec3_dot(vec3_sub(p3, p0), vec3_cross(vec3_sub(p1, p0), vec3_sub(p2, p0))) * 0.16666667f;
}

PhysSoftBody phys_add_soft_body(PhysSoftBody *out, PhysWorld *world, PhysSoftBodyDesc desc) {
    *out = PhysSoftBody{};
    Quat q = phys_orientation_or_identity(desc.orientation);
    Vec3 scale = phys_scale_or_unit(desc.scale);

    u32 n = desc.vertex_count;
    u32 edge_count = desc.edge_index_count / 2;
    u32 tet_count = desc.tetrahedron_index_count / 4;
    Arena *out_arena = desc.arena ? desc.arena : world->geometry_arena;
    ScratchScope scratch(out_arena);
    Vec3 *rest = arena_push_array<Vec3>(scratch.arena(), n);
    f32 *share = arena_push_array_zero<f32>(scratch.arena(), n);
    u32 *tet_uses = arena_push_array_zero<u32>(scratch.arena(), n);
    f32 *radius = arena_push_array<f32>(scratch.arena(), n);
    for (u32 k = 0; k < n; k++) {
        // Scaled but not rotated or moved: neither would change the lengths and volumes measured
        // from these points.
        rest[k] = vec3_mul(scale, desc.vertices[k]);
        radius[k] = FLT_MAX;
    }

    // Volume shares first: a mesh whose masses would come out infinite, NaN or
    // negative is refused before anything enters the world.
    f32 *tet_volume = arena_push_array<f32>(scratch.arena(), tet_count);
    f32 total = 0.0f;
    for (u32 t = 0; t < tet_count; t++) {
        const u32 *ix = desc.tetrahedra + 4 * t;
        f32 v = soft_body_tet_volume(rest[ix[0]], rest[ix[1]], rest[ix[2]], rest[ix[3]]);
        tet_volume[t] = v;
        for (int c = 0; c < 4; c++) {
            share[ix[c]] += 0.25f * v;
            tet_uses[ix[c]]++;
        }
        total += v;
    }
    // An empty mesh passes and yields an empty record; its zero total is never divided by.
    bool usable = n == 0 || (total != 0.0f && std::isfinite(total) && desc.mass > 0.0f);
    for (u32 k = 0; k < n && usable; k++) {
        // Dividing by the signed total lets a mesh wound wholly the other way through: share -0.5
        // of total -2 is 0.25. A vertex whose sign opposes the total fails, and the negated
        // comparison also catches NaN.
        f32 part = share[k] / total;
        if (tet_uses[k] == 0 || !(part > 0.0f) || !std::isfinite(part)) usable = false;
    }
    if (!usable) {
        phys_log(PHYS_LOG_WARNING,
                 "[XPBD] soft body rejected: zero volume, a vertex without volume or no mass, nothing built");
        return *out;
    }

    // Particles; the inverse mass is filled in once the total volume is known.
    out->particle_count = n;
    out->particles = arena_push_array_zero<PhysHandle>(out_arena, n);
    for (u32 k = 0; k < n; k++) {
        Vec3 position = vec3_add(desc.position, quat_rotate(q, rest[k]));
        // The shares sum to the total, so the particle masses sum to desc.mass: one tetrahedron of
        // mass 2 gives each corner 0.5, an inverse mass of 2.
        f32 inverse_mass = 1.0f / (desc.mass * share[k] / total);
        out->particles[k] =
            phys_body_add(world, phys_particle_body(position, desc.velocity, inverse_mass, 0.0f));
    }

    // Edges: too-short ones are lengthened so neighbouring spheres do not start
    // inside each other, and each vertex's sphere is half its shortest edge.
    out->edge_count = edge_count;
    out->edge_constraints = arena_push_array_zero<PhysHandle>(out_arena, edge_count);
    // Half of this is the smallest radius an edge can give: with a limit length of 0.01, an edge
    // of 0.004 gets rest length 0.02 and offers its ends radius 0.01.
    f32 min_length = 2.0f * world->settings.speed_limit_length;
    for (u32 k = 0; k < edge_count; k++) {
        u32 a = desc.edges[2 * k];
        u32 b = desc.edges[2 * k + 1];
        f32 length = vec3_length(vec3_sub(rest[a], rest[b]));
        if (length < min_length) {
            phys_log(PHYS_LOG_WARNING, "degenerate edge in softbody, moving points apart");
            length = min_length;
        }
        radius[a] = fminf(radius[a], 0.5f * length);
        radius[b] = fminf(radius[b], 0.5f * length);
        out->edge_constraints[k] =
            phys_add_distance(world, out->particles[a], out->particles[b], length, desc.edge_compliance);
    }

    out->shape_count = desc.surface_vertex_count;
    out->shapes = arena_push_array_zero<PhysHandle>(out_arena, desc.surface_vertex_count);
    for (u32 k = 0; k < desc.surface_vertex_count; k++) {
        u32 v = desc.surface_vertices[k];
        // Radii are final only here, since any later edge could still have shrunk one.
        out->shapes[k] = phys_add_sphere_shape(world, out->particles[v], radius[v], 0.0f, 1.0f);
    }

    out->tetrahedron_count = tet_count;
    out->volume_constraints = arena_push_array_zero<PhysHandle>(out_arena, tet_count);
    for (u32 t = 0; t < tet_count; t++) {
        const u32 *ix = desc.tetrahedra + 4 * t;
        PhysConstraint c{};
        c.kind = PHYS_CONSTRAINT_TET_VOLUME;
        c.compliance = desc.volume_compliance;
        c.body_a = out->particles[ix[0]];
        c.body_b = out->particles[ix[1]];
        c.tet_volume.body_c = out->particles[ix[2]];
        c.tet_volume.body_d = out->particles[ix[3]];
        // Keeps its sign, which belongs to the corner order used for bodies a to d above;
        // reordering them would flip it.
        c.tet_volume.rest_volume = tet_volume[t];
        out->volume_constraints[t] = phys_constraint_add(world, c);
    }
    phys_world_fit_particle_shapes(world, out->shapes, out->shape_count);
    return *out;
}

// Constraints and shapes go while the particles they refer to still exist. An all-zero record from
// a refused build removes nothing. The record is passed by value, so the caller's copy keeps its
// old handles and must not be removed twice.
void phys_remove_soft_body(PhysWorld *world, PhysSoftBody body) {
    for (u32 k = 0; k < body.tetrahedron_count; k++)
        phys_constraint_remove(world, handle_index(body.volume_constraints[k]));
    for (u32 k = 0; k < body.edge_count; k++)
        phys_constraint_remove(world, handle_index(body.edge_constraints[k]));
    for (u32 k = 0; k < body.shape_count; k++) phys_shape_remove(world, handle_index(body.shapes[k]));
    for (u32 k = 0; k < body.particle_count; k++) phys_body_remove(world, handle_index(body.particles[k]));
}
