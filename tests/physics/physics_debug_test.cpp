// Physics debug state, colours, and the step's overlay through recording callbacks.
#include "physics/debug/physics_debug.h"

#include <gtest/gtest.h>

#include <vector>

#include "physics_core_test_util.h"

namespace {

// Positions and colours from successive calls are joined end to end, so tests can index vertices
// across batch borders; the call vectors keep one count per callback call, which shows how the
// batches were cut.
struct Recorded {
    std::vector<u32> line_calls;
    std::vector<Vec3> line_positions;
    std::vector<Vec3> line_colours;
    std::vector<u32> point_calls;
    std::vector<f32> point_radii;
};
// Global because the callbacks are plain functions with no user pointer; SetUp replaces it so that
// no test sees an earlier test's output.
Recorded g_rec;

void rec_lines(const Vec3 *p, const Vec3 *c, u32 n) {
    g_rec.line_calls.push_back(n);
    g_rec.line_positions.insert(g_rec.line_positions.end(), p, p + n);
    g_rec.line_colours.insert(g_rec.line_colours.end(), c, c + n);
}
// The radius array holds two values per point, so n points add 2 * n entries and point i starts at
// index 2 * i.
void rec_points(const Vec3 *, const Vec3 *, const f32 *r, u32 n) {
    g_rec.point_calls.push_back(n);
    g_rec.point_radii.insert(g_rec.point_radii.end(), r, r + 2 * n);
}

struct DebugTest : ::testing::Test {
    PhysDebugState *st = nullptr;
    PhysWorld *w = nullptr;
    void SetUp() override {
        physics_test_thread_ctx();
        g_rec = Recorded{};
        st = phys_debug_init(rec_lines, rec_points);
        PhysWorldDesc d{};
        d.substeps = 1;
        w = phys_world_create(d);
    }
    void TearDown() override {
        phys_world_destroy(w);
        // The program keeps its debug state for the whole run; each test makes its own.
        arena_destroy(st->arena);
        // Must follow the arena's destruction, or the thread would keep pointing at debug state
        // whose arena is gone.
        phys_debug_set_state(nullptr);
    }
};

// The tolerance has to cover expected values written to four decimals, which can be off by
// 0.00005.
void expect_colour(PhysDebugColour c, f32 r, f32 g, f32 b) {
    EXPECT_NEAR(c.r, r, 1e-4);
    EXPECT_NEAR(c.g, g, 1e-4);
    EXPECT_NEAR(c.b, b, 1e-4);
}

}  // namespace

TEST(PhysDebugColour, HsvToRgb) {
    expect_colour(hsv_to_rgb(0, 1, 1), 1, 0, 0);
    expect_colour(hsv_to_rgb(1.0f / 3.0f, 1, 1), 0, 1, 0);
    // With zero saturation the hue drops out and each channel equals the value, 0.5.
    expect_colour(hsv_to_rgb(0.7f, 0, 0.5f), 0.5f, 0.5f, 0.5f);
    expect_colour(hsv_to_rgb(1, 1, 1), 1, 0, 0);
    expect_colour(hsv_to_rgb(-2, 2, 2), 1, 0, 0);  // clamped
}

TEST_F(DebugTest, DefaultsAndColourModes) {
    EXPECT_EQ(phys_debug_state(), st);
    EXPECT_EQ(st->colour_mode, 1);
    EXPECT_FLOAT_EQ(st->normal_length, 0.1f);
    EXPECT_FLOAT_EQ(st->size4, 0.01f);
    EXPECT_EQ(st->draw_shapes + st->draw_bodies + st->draw_constraints + st->draw_angle_limits, 0u);
    const f32 table[12][3] = {{0.6154f, 1, 0}, {0.1538f, 1, 0}, {0, 1, 0.3077f}, {0, 1, 0.7692f},
                              {0, 0.7692f, 1}, {0, 0.3077f, 1}, {0.1538f, 0, 1}, {0.6154f, 0, 1},
                              {1, 0, 0.9231f}, {1, 0.4615f, 0}, {1, 0.9231f, 0}, {1, 0, 0.4615f}};
    for (int i = 0; i < 12; i++) expect_colour(st->colour_table[i], table[i][0], table[i][1], table[i][2]);

    PhysConstraint c0{}, c1{}, c0b{};
    c1.kind = PHYS_CONSTRAINT_ANCHOR;
    expect_colour(phys_debug_colour(&c0), 0.6154f, 1, 0);
    expect_colour(phys_debug_colour(&c1), 0.1538f, 1, 0);
    // The two constraints have equal contents but different addresses, so a colour taken from the
    // address would fail this bitwise comparison.
    st->colour_mode = 2;
    PhysDebugColour a = phys_debug_colour(&c0), b = phys_debug_colour(&c0b);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    // A mode without its own rule falls back to the default colour, even though the anchor kind
    // has a table entry.
    st->colour_mode = 7;
    st->default_colour = PhysDebugColour{0.1f, 0.2f, 0.3f};
    expect_colour(phys_debug_colour(&c1), 0.1f, 0.2f, 0.3f);
}

TEST_F(DebugTest, NothingIsDrawnUnlessSwitchedOn) {
    PhysSphereDesc d{};
    d.radius = 0.5f;
    phys_add_sphere(w, d);
    phys_world_step(w, 0.1f);
    EXPECT_TRUE(g_rec.line_calls.empty());
    st->draw_shapes = 1;
    phys_debug_set_state(nullptr);  // no state on the thread: nothing drawn either
    phys_world_step(w, 0.1f);
    EXPECT_TRUE(g_rec.line_calls.empty());
}

TEST_F(DebugTest, OverlayBatchesShapesConstraintsAndBodies) {
    st->draw_shapes = st->draw_constraints = st->draw_bodies = st->draw_face_normals = 1;
    PhysSphereDesc s{};
    s.radius = 0.5f;
    s.position = Vec3{3, 0, 0};
    PhysHandle s1 = phys_add_sphere(w, s).body;
    s.position = Vec3{6, 0, 0};
    PhysHandle s2 = phys_add_sphere(w, s).body;
    PhysBoxDesc b{};
    b.half_extents = Vec3{1, 1, 1};
    phys_add_box(w, b);
    // The rest length equals the spacing, 6 - 3, so the constraint has nothing to correct and the
    // spheres keep the positions checked below.
    core_add_distance(w, s1, s2, 3.0f);
    phys_world_step(w, 0.1f);

    u32 total = 0;
    for (u32 n : g_rec.line_calls) {
        EXPECT_LE(n, 1024u);
        // Two vertices make one segment, so an odd count would mean a segment split between
        // batches.
        EXPECT_EQ(n % 2, 0u);
        total += n;
    }
    // Two spheres (672 each), a box (24 edges + 6 normals), one distance constraint.
    EXPECT_EQ(total, 2 * 672u + 2 * (24 + 6) + 2);
    // The total is 1344 + 60 + 2 = 1406 vertices, more than one batch of 1024 can hold.
    EXPECT_GT(g_rec.line_calls.size(), 1u);
    // Every sphere vertex lies on its sphere.
    for (u32 i = 0; i < 672; i++)
        EXPECT_NEAR(vec3_length(vec3_sub(g_rec.line_positions[i], Vec3{3, 0, 0})), 0.5f, 1e-5);
    expect_colour(PhysDebugColour{g_rec.line_colours[0].x, g_rec.line_colours[0].y, g_rec.line_colours[0].z},
                  1, 0.4615f, 0);
    // The constraint's segment comes after the shapes' lines and ends at its second body, at x =
    // 6.
    Vec3 last = g_rec.line_colours.back();
    expect_colour(PhysDebugColour{last.x, last.y, last.z}, 0.6154f, 1, 0);  // distance constraint
    Vec3 end = g_rec.line_positions.back();
    EXPECT_FLOAT_EQ(end.x, 6.0f);

    ASSERT_EQ(g_rec.point_calls.size(), 1u);
    EXPECT_EQ(g_rec.point_calls[0], 3u);
    EXPECT_FLOAT_EQ(g_rec.point_radii[0], 0.05f);
}

TEST_F(DebugTest, ManyBodyPointsSplitIntoBatches) {
    st->draw_bodies = 1;
    for (int i = 0; i < 2500; i++) phys_add_static_point(w, Vec3{(f32)i, 0, 0});
    phys_world_step(w, 0.1f);
    // 2500 = 1024 + 1024 + 452: full batches go out first, then the remainder; comparing the whole
    // vector also rules out an extra empty call.
    std::vector<u32> expected = {1024, 1024, 452};
    EXPECT_EQ(g_rec.point_calls, expected);
}
