// The content builders in real simulations: a mesh cloth draped over a sphere, a soft
// cube dropped on the ground, particles thrown around inside a box container, and the
// environment switching the solver to coloured Jacobi.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "physics/build/physics_box_container.h"
#include "physics/build/physics_cloth_mesh.h"
#include "physics/build/physics_soft_body.h"
#include "physics/solver/physics_solver.h"
#include "physics_test_util.h"

namespace {

const f32 kDt = 1.0f / 60.0f;

bool finite(Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Unique edges of a triangle list, as a mesh loader would hand them over.
std::vector<u32> edges_of_triangles(const std::vector<u32> &tris) {
    std::set<std::pair<u32, u32>> unique;
    for (size_t t = 0; t + 2 < tris.size(); t += 3) {
        for (int k = 0; k < 3; k++) {
            u32 a = tris[t + k], b = tris[t + (k + 1) % 3];
            unique.insert({std::min(a, b), std::max(a, b)});
        }
    }
    std::vector<u32> edges;
    for (auto [a, b] : unique) {
        edges.push_back(a);
        edges.push_back(b);
    }
    return edges;
}

// ---- cloth over a sphere ---------------------------------------------------------

struct DrapeScene {
    std::vector<Vec3> vertices;
    std::vector<u32> edges;
    PhysCloth cloth{};
    Vec3 sphere_centre{0, 0.25f, 0};
    f32 sphere_radius = 0.12f;
    f32 particle_radius = 0.012f;  // the world's particle radius setting
    u32 side = 15;
};

PhysWorldDesc drape_world_desc() {
    PhysWorldDesc d{};
    d.substeps = 16;
    d.speed_limit_length = 0.012f;  // particle radius: also turns particle self-collision on
    d.particle_radius_max = 0.02f;
    // The neighbour search reaches one frame's travel (0.012 x 16 substeps); its candidate
    // buffer holds only as many entries as there are particles, so the cells must be
    // coarse enough that the search volume does not overflow it.
    d.particle_cell_size = 0.08f;
    d.static_friction_combine = 1;  // max: the sphere's friction holds the cloth
    d.dynamic_friction_combine = 1;
    return d;
}

void build_drape(PhysWorld *world, DrapeScene &s) {
    world->settings.ground_enabled = 1;
    PhysSphereDesc ball{};
    ball.position = s.sphere_centre;
    ball.radius = s.sphere_radius;
    ball.static_friction = 0.6f;
    ball.dynamic_friction = 0.5f;
    phys_add_sphere(world, ball);

    // A flat square of right triangles, 0.04 apart, in the x-z plane.
    f32 spacing = 0.04f;
    f32 half = 0.5f * spacing * (f32)(s.side - 1);
    for (u32 i = 0; i < s.side; i++)
        for (u32 j = 0; j < s.side; j++)
            s.vertices.push_back(Vec3{spacing * (f32)i - half, 0, spacing * (f32)j - half});
    std::vector<u32> tris;
    for (u32 i = 0; i + 1 < s.side; i++) {
        for (u32 j = 0; j + 1 < s.side; j++) {
            u32 a = i * s.side + j, b = a + 1, c = a + s.side, d = c + 1;
            tris.insert(tris.end(), {a, c, d, a, d, b});
        }
    }
    s.edges = edges_of_triangles(tris);

    static const PhysConstraintTemplate stretch[] = {{0.0f, 1, {}}};
    static const PhysConstraintTemplate bend[] = {{2e-2f, 1, {}}};  // soft: the cloth must fold
    static const PhysConstraintTemplate *const rings[] = {stretch, bend};
    static const i32 counts[] = {1, 1};
    PhysClothMeshDesc d{};
    d.mass = 0.2f;
    d.position = Vec3{0, 0.5f, 0};
    d.radius = 0.0f;  // the world's setting
    d.vertices = s.vertices.data();
    d.vertex_count = (u32)s.vertices.size();
    d.edges = s.edges.data();
    d.edge_index_count = (u32)s.edges.size();
    d.ring_templates = rings;
    d.ring_template_counts = counts;
    d.ring_count = 2;
    d.buckets_per_vertex = 4;
    phys_add_cloth_mesh(&s.cloth, world, d);
}

// Runs the drape for `seconds`, failing if a particle ever gets into the sphere.
void run_drape(PhysWorld *world, DrapeScene &s, f32 seconds) {
    f32 closest = 1e9f;
    for (int frame = 0; frame < (int)(seconds / kDt); frame++) {
        phys_world_step(world, kDt);
        for (u32 k = 0; k < s.cloth.particle_count; k++) {
            Vec3 p = phys_body_get(world, s.cloth.particles[k])->position;
            ASSERT_TRUE(finite(p)) << "frame " << frame;
            closest = std::min(closest, vec3_length(vec3_sub(p, s.sphere_centre)));
        }
    }
    // Centres stay out of the sphere by (nearly) a particle radius.
    EXPECT_GT(closest, s.sphere_radius + 0.5f * s.particle_radius) << "a particle passed into the sphere";

    // Draped: the middle rests on top of the sphere, the corners hang well below it.
    u32 n = s.side;
    Vec3 middle = phys_body_get(world, s.cloth.particles[(n / 2) * n + n / 2])->position;
    EXPECT_NEAR(middle.y, s.sphere_centre.y + s.sphere_radius + s.particle_radius, 0.02f);
    EXPECT_LT(fabsf(middle.x) + fabsf(middle.z), 0.05f) << "still centred on the sphere";
    const u32 corners[] = {0, n - 1, n * (n - 1), n * n - 1};
    for (u32 k : corners) {
        Vec3 p = phys_body_get(world, s.cloth.particles[k])->position;
        EXPECT_LT(p.y, s.sphere_centre.y) << "corner " << k << " hangs down";
        EXPECT_GT(p.y, -0.5f * s.particle_radius) << "corner " << k << " stays above the ground";
    }
    // The stiff ring-1 constraints keep the cloth from stretching.
    f32 worst = 0;
    for (u32 k = 0; k < s.cloth.constraint_count; k++) {
        PhysConstraint *c = phys_constraint_get(world, s.cloth.constraints[k]);
        if (c->compliance != 0.0f) continue;
        f32 len = vec3_length(
            vec3_sub(phys_body_get(world, c->body_a)->position, phys_body_get(world, c->body_b)->position));
        worst = std::max(worst, len / c->distance.rest_length - 1.0f);
    }
    EXPECT_LT(worst, 0.1f) << "largest stretch of an edge";
}

// Both solver orders drape alike; the Jacobi order also with several sweeps a substep.
TEST(ContentSimulation, MeshClothDrapesOverASphere) {
    struct Case {
        u32 solver;
        u32 sweeps;
    };
    for (Case k :
         {Case{PHYS_SOLVER_GAUSS_SEIDEL, 1}, Case{PHYS_SOLVER_JACOBI, 1}, Case{PHYS_SOLVER_JACOBI, 4}}) {
        SCOPED_TRACE(testing::Message() << "solver " << k.solver << ", sweeps " << k.sweeps);
        physics_test_thread_ctx();
        srand(1);
        PhysWorldDesc desc = drape_world_desc();
        desc.solver = k.solver;
        desc.iterations = k.sweeps;
        PhysWorld *world = phys_world_create(desc);
        DrapeScene s;
        build_drape(world, s);
        run_drape(world, s, 3.0f);
        if (k.solver == PHYS_SOLVER_JACOBI) {
            EXPECT_GT(world->coloring.color_count, 1u);
        }
        phys_world_destroy(world);
    }
}

// ---- soft cube on the ground -----------------------------------------------------

struct SoftCube {
    std::vector<Vec3> vertices;
    std::vector<u32> edges, tets, surface;
    PhysSoftBody body{};
    f32 rest_volume = 0;
};

f32 signed_volume(Vec3 p0, Vec3 p1, Vec3 p2, Vec3 p3) {
    return vec3_dot(vec3_sub(p3, p0), vec3_cross(vec3_sub(p1, p0), vec3_sub(p2, p0))) / 6.0f;
}

// A cube of cells x cells x cells cubes, each split into six tetrahedra along its
// main diagonal, so neighbouring cells share their face diagonals.
SoftCube make_soft_cube(u32 cells, f32 size) {
    SoftCube c;
    u32 n = cells + 1;
    f32 h = size / (f32)cells;
    auto at = [n](u32 i, u32 j, u32 k) { return (i * n + j) * n + k; };
    for (u32 i = 0; i < n; i++)
        for (u32 j = 0; j < n; j++)
            for (u32 k = 0; k < n; k++) {
                c.vertices.push_back(Vec3{h * (f32)i - 0.5f * size, h * (f32)j, h * (f32)k - 0.5f * size});
                if (i == 0 || j == 0 || k == 0 || i == cells || j == cells || k == cells)
                    c.surface.push_back(at(i, j, k));
            }
    static const int paths[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    std::set<std::pair<u32, u32>> edges;
    for (u32 i = 0; i < cells; i++)
        for (u32 j = 0; j < cells; j++)
            for (u32 k = 0; k < cells; k++) {
                for (const auto &path : paths) {
                    u32 corner[3] = {i, j, k};
                    u32 tet[4];
                    tet[0] = at(corner[0], corner[1], corner[2]);
                    for (int s = 0; s < 3; s++) {
                        corner[path[s]]++;
                        tet[s + 1] = at(corner[0], corner[1], corner[2]);
                    }
                    Vec3 *v = c.vertices.data();
                    if (signed_volume(v[tet[0]], v[tet[1]], v[tet[2]], v[tet[3]]) < 0)
                        std::swap(tet[1], tet[2]);
                    c.tets.insert(c.tets.end(), tet, tet + 4);
                    c.rest_volume += signed_volume(v[tet[0]], v[tet[1]], v[tet[2]], v[tet[3]]);
                    for (int a = 0; a < 4; a++)
                        for (int b = a + 1; b < 4; b++)
                            edges.insert({std::min(tet[a], tet[b]), std::max(tet[a], tet[b])});
                }
            }
    for (auto [a, b] : edges) c.edges.insert(c.edges.end(), {a, b});
    return c;
}

f32 current_volume(PhysWorld *world, const SoftCube &c) {
    f32 total = 0;
    for (size_t t = 0; t < c.tets.size(); t += 4) {
        Vec3 p[4];
        for (int k = 0; k < 4; k++) p[k] = phys_body_get(world, c.body.particles[c.tets[t + k]])->position;
        total += signed_volume(p[0], p[1], p[2], p[3]);
    }
    return total;
}

TEST(ContentSimulation, SoftCubeDroppedOnTheGroundKeepsItsVolume) {
    physics_test_thread_ctx();
    PhysWorldDesc wd{};
    wd.substeps = 16;
    wd.particle_radius_max = 0.06f;
    wd.particle_cell_size = 0.1f;
    PhysWorld *world = phys_world_create(wd);
    world->settings.ground_enabled = 1;

    SoftCube c = make_soft_cube(2, 0.2f);
    ASSERT_NEAR(c.rest_volume, 0.008f, 1e-6f);
    PhysSoftBodyDesc d{};
    d.mass = 1.0f;
    d.position = Vec3{0, 0.4f, 0};
    d.orientation = quat_from_axis_angle(vec3_normalize(Vec3{1, 0, 1}), 0.3f);  // lands on an edge
    d.velocity = Vec3{0.3f, 0, 0};
    d.vertices = c.vertices.data();
    d.vertex_count = (u32)c.vertices.size();
    d.edges = c.edges.data();
    d.edge_index_count = (u32)c.edges.size();
    d.tetrahedra = c.tets.data();
    d.tetrahedron_index_count = (u32)c.tets.size();
    d.surface_vertices = c.surface.data();
    d.surface_vertex_count = (u32)c.surface.size();
    d.edge_compliance = 1e-4f;
    d.volume_compliance = 0.0f;
    phys_add_soft_body(&c.body, world, d);
    ASSERT_EQ(c.body.tetrahedron_count, 48u);
    ASSERT_EQ(c.body.shape_count, 26u);

    f32 worst = 0, lowest = 1e9f;
    for (int frame = 0; frame < 180; frame++) {
        phys_world_step(world, kDt);
        f32 v = current_volume(world, c);
        ASSERT_TRUE(std::isfinite(v)) << "frame " << frame;
        worst = std::max(worst, fabsf(v / c.rest_volume - 1.0f));
        for (u32 k = 0; k < c.body.particle_count; k++)
            lowest = std::min(lowest, phys_body_get(world, c.body.particles[k])->position.y);
    }
    EXPECT_LT(worst, 0.05f) << "volume change at the worst frame";
    EXPECT_LT(fabsf(current_volume(world, c) / c.rest_volume - 1.0f), 0.03f) << "volume change at rest";
    EXPECT_GT(lowest, 0.0f) << "surface particles never sink below the ground";
    // Settled on the ground: the bottom layer rests at about one sphere radius.
    f32 bottom = 1e9f, speed = 0;
    for (u32 k = 0; k < c.body.particle_count; k++) {
        PhysBody *b = phys_body_get(world, c.body.particles[k]);
        bottom = std::min(bottom, b->position.y);
        speed = std::max(speed, vec3_length(b->velocity));
    }
    EXPECT_NEAR(bottom, 0.05f, 0.02f);
    EXPECT_LT(speed, 0.2f);
    phys_world_destroy(world);
}

// ---- particles in a box container ------------------------------------------------

// With `self_collide` 0 the particles pass through each other (their filter only meets
// the walls' group), so only the walls keep them in.
void run_box(Quat given, u32 self_collide) {
    const f32 speed = 4.0f;
    Quat orientation = phys_orientation_or_identity(given);
    physics_test_thread_ctx();
    PhysWorldDesc wd{};
    wd.substeps = 16;
    // A speed limit turns particle-particle collision on (the neighbour search reaches
    // one frame's travel at that limit, here 0.096). Its candidate buffer holds only as
    // many entries as there are particles, so cells coarse enough to keep the search
    // small are needed, or pairs are silently dropped and pass through each other.
    wd.speed_limit_length = 0.006f;  // 5.76 m/s
    wd.particle_radius_max = 0.03f;
    wd.particle_cell_size = 0.1f;
    PhysWorld *world = phys_world_create(wd);

    PhysBoxContainerDesc cd{};
    cd.position = Vec3{0, 1, 0};
    cd.orientation = given;
    cd.half_extents = Vec3{0.3f, 0.25f, 0.2f};
    cd.restitution = 0.8f;
    if (!self_collide) {
        cd.collision_group = 2;
        cd.collision_mask = 1;
    }
    PhysBoxContainer box{};
    phys_add_box_container(&box, world, cd);

    srand(7);
    auto uniform = [] { return (f32)rand() / (f32)RAND_MAX * 2.0f - 1.0f; };
    std::vector<PhysHandle> particles;
    const f32 radius = 0.02f;
    for (int k = 0; k < 40; k++) {
        PhysSphereDesc s{};
        s.mass = 0.01f;
        s.is_particle = 1;
        s.radius = radius;
        s.restitution = 0.8f;
        Vec3 local = Vec3{0.2f * uniform(), 0.15f * uniform(), 0.1f * uniform()};
        s.position = vec3_add(cd.position, quat_rotate(orientation, local));
        s.velocity = Vec3{speed * uniform(), speed * uniform(), speed * uniform()};
        PhysBodyShape added = phys_add_sphere(world, s);
        if (!self_collide) {
            PhysShape *shape = phys_shape_get(world, added.shape);
            shape->collision_group = 1;
            shape->collision_mask = 2;
        }
        particles.push_back(added.body);
    }

    f32 worst_outside = -1e9f;
    u32 wall_touches = 0;
    for (int frame = 0; frame < 300; frame++) {
        phys_world_step(world, kDt);
        for (PhysHandle h : particles) {
            Vec3 p = phys_body_get(world, h)->position;
            ASSERT_TRUE(finite(p)) << "frame " << frame;
            Vec3 local = quat_rotate_inverse(orientation, vec3_sub(p, cd.position));
            for (int i = 0; i < 3; i++) {
                f32 out = fabsf(vec3_get(local, i)) - vec3_get(cd.half_extents, i);
                worst_outside = std::max(worst_outside, out);
                if (out > -radius - 0.005f) wall_touches++;
            }
        }
    }
    EXPECT_LT(worst_outside, -0.5f * radius) << "every centre stays inside, about a radius from the walls";
    EXPECT_GT(wall_touches, 100u) << "the particles did reach the walls";
    phys_world_destroy(world);
}

TEST(ContentSimulation, ParticlesStayInsideABoxContainer) { run_box(Quat{0, 0, 0, 0}, 0); }

TEST(ContentSimulation, ParticlesStayInsideARotatedBoxContainer) {
    run_box(quat_from_axis_angle(vec3_normalize(Vec3{1, 2, 0.5f}), 0.6f), 0);
}

TEST(ContentSimulation, CollidingParticlesStayInsideABoxContainer) { run_box(Quat{0, 0, 0, 0}, 1); }

}  // namespace
