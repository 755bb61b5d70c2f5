/*
 * Checks the cloth grid builder: particle numbering, the order and rest lengths of the distance
 * constraints, jitter, placement, removal and the particle view. Particles are numbered row by
 * row, so in a grid of C columns particle k sits at row k / C, column k % C. Constraints come in
 * six consecutive families: stretch along columns and rows, two shear diagonals, then bend along
 * columns and rows. The tests build a cloth in the fixture's world and read the results back
 * through the handles in PhysCloth.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/common_thread.h"
#include "physics/build/physics_build.h"
#include "physics/build/physics_cloth.h"
#include "physics/core/physics_particle_view.h"

namespace {

// Each test gets its own world, while the thread context is set up once for the suite, and only if
// the thread has none yet.
struct ClothGridTest : ::testing::Test {
    PhysWorld *world = nullptr;
    static void SetUpTestSuite() {
        if (!thread_ctx_get()) thread_ctx_init_current();
    }
    void SetUp() override { world = phys_world_create(PhysWorldDesc{}); }
    void TearDown() override { phys_world_destroy(world); }

    // The three compliances differ so that a test can tell a constraint's family from its
    // compliance alone: 1 stretch, 2 shear, 3 bend. A zero radius turns jitter off, which the
    // exact placement checks rely on. Orientation and scale stay unset, and positions are still
    // expected unturned and at full size.
    PhysCloth grid(u32 rows, u32 columns, f32 radius = 0.0f, f32 spacing = 0.1f, u32 centered = 0) {
        PhysClothGridDesc d = {};
        d.mass = 1.0f;
        d.radius = radius;
        d.spacing = spacing;
        d.rows = rows;
        d.columns = columns;
        d.stretch_compliance = 1.0f;
        d.shear_compliance = 2.0f;
        d.bend_compliance = 3.0f;
        d.centered = centered;
        PhysCloth c = {};
        return phys_add_cloth_grid(&c, world, d);
    }
    Vec3 pos(PhysHandle h) { return phys_body_get(world, h)->position; }
};

// The scene's cloth: counts per family, in creation order, with the family's compliance
// and the family's particle pattern.
TEST_F(ClothGridTest, SceneSizedGridHasSixFamiliesInOrder) {
    // 66 * 34 = 2244 particles. The families hold 66 * 33, 65 * 34, twice 65 * 33, 66 * 32 and 64
    // * 34 constraints, 12966 in all.
    PhysCloth c = grid(66, 34);
    ASSERT_EQ(c.particle_count, 2244u);
    ASSERT_EQ(c.shape_count, 2244u);
    ASSERT_EQ(c.constraint_count, 12966u);

    struct Family {
        u32 count;
        f32 compliance;
        i32 dr, dc;
        u32 a_offset;
    };
    // dr/dc: row and column step from A to B; a_offset: A's column shift.
    const Family families[6] = {
        {2178, 1.0f, 0, 1, 0},  {2210, 1.0f, 1, 0, 0}, {2145, 2.0f, 1, 1, 0},
        {2145, 2.0f, 1, -1, 1}, {2112, 3.0f, 0, 2, 0}, {2176, 3.0f, 2, 0, 0},
    };
    // Runs on across the families, so a family that is one constraint short or long shifts all
    // later checks and fails them.
    u32 k = 0;
    for (const Family &f : families) {
        u32 first = k;
        for (u32 i = 0; i < f.count; ++i, ++k) {
            const PhysConstraint *con = phys_constraint_get(world, c.constraints[k]);
            ASSERT_NE(con, nullptr);
            ASSERT_EQ(con->kind, (u32)PHYS_CONSTRAINT_DISTANCE);
            ASSERT_EQ(con->compliance, f.compliance) << "constraint " << k;
            // Subtracting the first particle's index gives the grid number, which requires the
            // cloth's bodies to occupy consecutive pool slots. For the second diagonal, a = 1 and
            // b = 34 mean row 0, column 1 to row 1, column 0. The casts to i32 below let that
            // column step come out as -1 instead of wrapping.
            u32 a = handle_index(con->body_a) - handle_index(c.particles[0]);
            u32 b = handle_index(con->body_b) - handle_index(c.particles[0]);
            ASSERT_EQ((i32)(b / 34) - (i32)(a / 34), f.dr) << "constraint " << k;
            ASSERT_EQ((i32)(b % 34) - (i32)(a % 34), f.dc) << "constraint " << k;
        }
        // Rows outer, columns inner: the family's first pair starts at (0, a_offset).
        const PhysConstraint *con = phys_constraint_get(world, c.constraints[first]);
        EXPECT_EQ(con->body_a, c.particles[f.a_offset]);
    }
}

TEST_F(ClothGridTest, SmallGridCounts) {
    struct Case {
        u32 rows, columns, constraints;
    };
    // With R rows and C columns, both at least 2, the families add up to 6RC - 5R - 5C + 2, which
    // is 39 for 3 x 4. For a single row or column the formula fails, because families that do not
    // fit count as zero, not negative: 1 x 3 has 3.
    const Case cases[] = {{1, 1, 0}, {1, 3, 3}, {3, 1, 3}, {2, 2, 6}, {3, 4, 6 * 12 - 15 - 20 + 2}};
    for (const Case &cs : cases) {
        PhysCloth c = grid(cs.rows, cs.columns);
        EXPECT_EQ(c.particle_count, cs.rows * cs.columns) << cs.rows << "x" << cs.columns;
        EXPECT_EQ(c.constraint_count, cs.constraints) << cs.rows << "x" << cs.columns;
    }
}

TEST_F(ClothGridTest, OneByThreeHasTwoStretchAndOneBend) {
    PhysCloth c = grid(1, 3);
    ASSERT_EQ(c.constraint_count, 3u);
    const PhysConstraint *bend = phys_constraint_get(world, c.constraints[2]);
    EXPECT_EQ(bend->compliance, 3.0f);
    EXPECT_EQ(bend->body_a, c.particles[0]);
    EXPECT_EQ(bend->body_b, c.particles[2]);
}

TEST_F(ClothGridTest, RestLengthsWithoutJitter) {
    PhysCloth c = grid(5, 6, 0.0f, 0.1f);
    for (u32 k = 0; k < c.constraint_count; ++k) {
        const PhysConstraint *con = phys_constraint_get(world, c.constraints[k]);
        // Shear spans the diagonal of a cell and bend spans two cells, hence 0.1 * sqrt(2) and
        // 0.2.
        f32 expected = con->compliance == 1.0f ? 0.1f : con->compliance == 2.0f ? 0.1f * sqrtf(2.0f) : 0.2f;
        EXPECT_NEAR(con->distance.rest_length, expected, 1e-6f) << "constraint " << k;
    }
}

TEST_F(ClothGridTest, RowPlacementCenteredAndNot) {
    PhysCloth plain = grid(66, 2, 0.0f, 0.0618f, 0);
    // Uncentered, row r lies at (r - 33) * spacing: -33 * 0.0618 = -2.0394 for the first row and
    // 32 * 0.0618 = 1.9776 for the last.
    EXPECT_NEAR(pos(plain.particles[0]).x, -2.0394f, 1e-5f);
    EXPECT_NEAR(pos(plain.particles[65 * 2]).x, 1.9776f, 1e-5f);
    EXPECT_NEAR(pos(plain.particles[1]).y, 0.0618f, 1e-6f);  // columns start at 0
    PhysCloth centered = grid(66, 2, 0.0f, 0.0618f, 1);
    // Centering puts the middle of the grid on the origin: 66 rows start at -32.5 spacings and 2
    // columns at -0.5.
    EXPECT_NEAR(pos(centered.particles[0]).x, -2.0085f, 1e-5f);
    EXPECT_NEAR(pos(centered.particles[0]).y, -0.0309f, 1e-6f);
}

// Jitter draws go to z, then y, then x; rest lengths are measured with it.
TEST_F(ClothGridTest, JitterUsesTheWorldGeneratorInOrderAndRestLengthsIncludeIt) {
    const f32 radius = 10.0f;  // jitter amplitude 0.1, spacing 1
    PhysRandom reference;
    phys_random_seed(&reference, 1234);
    // Three draws for each of the four particles. They match only if nothing else draws from the
    // world's generator before the cloth does.
    u32 draws[12];
    for (u32 &d : draws) d = phys_random_next(&reference);
    // The fixture's world was made without this seed, so it is replaced; TearDown destroys the new
    // one.
    phys_world_destroy(world);
    PhysWorldDesc seeded{};
    seeded.seed = 1234;
    world = phys_world_create(seeded);
    PhysCloth c = grid(2, 2, radius, 1.0f);
    for (u32 k = 0; k < 4; ++k) {
        Vec3 p = pos(c.particles[k]);
        f32 gx = ((f32)(k / 2) - 1.0f), gy = (f32)(k % 2);
        // Scales a raw draw to an offset: 0.01 * radius is the amplitude, divided by 2 to the
        // power 31.
        f32 j = 0.01f * radius / 2147483648.0f;
        EXPECT_FLOAT_EQ(p.z - 0.0f, (f32)draws[3 * k] * j) << k;
        EXPECT_NEAR(p.y - gy, (f32)draws[3 * k + 1] * j, 1e-6f) << k;
        EXPECT_NEAR(p.x - gx, (f32)draws[3 * k + 2] * j, 1e-6f) << k;
    }
    const PhysConstraint *first = phys_constraint_get(world, c.constraints[0]);
    f32 measured = vec3_length(vec3_sub(pos(c.particles[1]), pos(c.particles[0])));
    // Exact equality holds because the length is measured between the stored, jittered positions
    // of particles 0 and 1.
    EXPECT_EQ(first->distance.rest_length, measured);
    EXPECT_NE(first->distance.rest_length, 1.0f);
}

TEST_F(ClothGridTest, ParticleRecordsAndTransform) {
    PhysClothGridDesc d = {};
    d.mass = 0.4f;
    d.position = Vec3{1, 2, 3};
    d.orientation = Quat{0.70710677f, 0, 0, 0.70710677f};
    d.scale = Vec3{2, 1, 1};
    d.velocity = Vec3{0, 0.5f, 0};
    d.radius = 0.0f;
    d.spacing = 0.1f;
    d.rows = 4;
    d.columns = 3;
    PhysCloth c = {};
    PhysCloth r = phys_add_cloth_grid(&c, world, d);
    // The returned cloth shares its particle array with the one filled in, so grid() can return it
    // from a local.
    EXPECT_EQ(r.particles, c.particles);
    // (r, c) = (3, 2) at entry 11: local ((3 - 2) * 0.1 * 2, 0.2, 0), turned into the XZ plane.
    const PhysBody *b = phys_body_get(world, c.particles[11]);
    EXPECT_NEAR(b->position.x, 1.2f, 1e-6f);
    EXPECT_NEAR(b->position.y, 2.0f, 1e-6f);
    EXPECT_NEAR(b->position.z, 3.2f, 1e-6f);
    EXPECT_EQ(b->is_particle, 1u);
    // The mass is for the whole cloth: 0.4 / 12 particles, inverted, is 30.
    EXPECT_FLOAT_EQ(b->inverse_mass, 30.0f);
    // The velocity is not turned with the cloth; the quarter turn about x would have moved it to
    // z. The particles themselves keep the identity orientation.
    EXPECT_EQ(b->velocity.y, 0.5f);
    EXPECT_EQ(b->orientation.w, 1.0f);
    const PhysShape *s = phys_shape_get(world, c.shapes[11]);
    EXPECT_EQ(s->body, c.particles[11]);
    EXPECT_EQ(s->kind, (u32)PHYS_SHAPE_SPHERE);
    EXPECT_EQ(s->collision_group, 0xFFFFFFFFu);
    EXPECT_EQ(s->collision_mask, 0xFFFFFFFFu);
}

TEST_F(ClothGridTest, RemoveFreesExactlyTheCloth) {
    // One body is made before the cloth and one after, so removing too much on either side would
    // show.
    PhysHandle before = phys_add_static_point(world, Vec3{0, 0, 0});
    PhysCloth c = grid(2, 2);
    PhysHandle after = phys_add_static_point(world, Vec3{1, 0, 0});
    phys_remove_cloth(world, c);
    for (u32 k = 0; k < 4; ++k) {
        EXPECT_EQ(phys_body_get(world, c.particles[k]), nullptr);
        EXPECT_EQ(phys_shape_get(world, c.shapes[k]), nullptr);
    }
    // A 2 x 2 grid has four stretch and two shear constraints and no bend.
    for (u32 k = 0; k < 6; ++k) EXPECT_EQ(phys_constraint_get(world, c.constraints[k]), nullptr);
    EXPECT_NE(phys_body_get(world, before), nullptr);
    EXPECT_NE(phys_body_get(world, after), nullptr);
    u32 live_bodies = 0;
    for (u32 i = 0; i < world->bodies.count; ++i) live_bodies += pool_is_live(&world->bodies, i);
    EXPECT_EQ(live_bodies, 2u);

    // Removing a cloth with no particles must leave the world as it was.
    PhysCloth empty = {};
    phys_remove_cloth(world, empty);
    EXPECT_NE(phys_body_get(world, before), nullptr);
    EXPECT_NE(phys_body_get(world, after), nullptr);
}

}  // namespace

// The view other layers read particles through: entry k is particle k of the cloth, it
// follows the world as it steps, and a removed cloth's entries read as gone.
TEST_F(ClothGridTest, ParticleViewFollowsTheClothAndSeesItRemoved) {
    PhysCloth c = grid(3, 4, 0.01f);
    // Taken before the step and read after it, so the view must look positions up in the world,
    // not hold copies.
    PhysParticleView view = phys_cloth_particle_view(world, &c);
    ASSERT_EQ(view.count, 12u);
    phys_world_step(world, 1.0f / 60.0f);
    for (u32 k = 0; k < view.count; k++) {
        ASSERT_TRUE(phys_particle_live(view, k));
        const PhysBody *b = phys_body_get(world, c.particles[k]);
        Vec3 p = phys_particle_position(view, k);
        // Compares bytes, so even a difference in the sign of zero would fail.
        EXPECT_EQ(memcmp(&b->position, &p, sizeof p), 0) << k;
        EXPECT_LT(phys_particle_velocity(view, k).y, 0.0f) << k;  // falling
    }
    phys_remove_cloth(world, c);
    // view.count is still 12 after the removal, so readers must test each entry for liveness
    // before using it.
    for (u32 k = 0; k < view.count; k++) EXPECT_FALSE(phys_particle_live(view, k)) << k;
}
