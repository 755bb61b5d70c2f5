// World creation defaults and the construction interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "physics/core/physics_random.h"
#include "physics_core_test_util.h"

// The gravity default has to come from the descriptor itself, not from phys_world_create replacing
// zeros: the next test sets gravity_y to 0 on the same empty descriptor and gets 0 back, while the
// untouched one gives -10 here.
TEST(PhysWorldCreate, ZeroDescGivesDefaults) {
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    EXPECT_EQ(w->settings.substeps, 16u);
    EXPECT_EQ(w->settings.gravity_y, -10.0f);
    EXPECT_EQ(w->settings.particle_cell_size, 0.01f);
    EXPECT_EQ(w->settings.particle_radius_max, 0.01f);
    EXPECT_EQ(w->settings.iterations, 1u);
    EXPECT_EQ(w->settings.solver, 0u);
    EXPECT_EQ(w->settings.speed_limit_length, 0.0f);
    EXPECT_EQ(w->settings.speed_limit_factor, 1.0f);
    EXPECT_EQ(w->settings.ground_enabled, 0u);
    EXPECT_EQ(w->settings.position_residuals, 1u);  // rounding decides no result
    EXPECT_EQ(w->pre_substep, nullptr);
    // Sixteen slots is where both pools start before anything is added, so a test that wants to
    // see a pool grow has to add more records than that.
    EXPECT_EQ(w->bodies.capacity, 16u);
    EXPECT_EQ(w->constraints.capacity, 16u);
    phys_world_destroy(w);  // never stepped: nothing but arenas and pools to release
}

// Each descriptor field, set alone to a value other than its default, is what the world
// runs with; zero gravity is a value like any other.
TEST(PhysWorldCreate, EveryDescriptorFieldReachesTheWorld) {
// Expands to one braced Case: the field's name as text, a setter and a comparison that share the
// same value. The name must therefore exist in both PhysWorldDesc and PhysWorldSettings. The
// lambdas capture nothing, which is what lets them convert to plain function pointers, so the
// value must not refer to a local variable.
#define FIELD(name, value)                                                                             \
    {                                                                                                  \
#name, [](PhysWorldDesc *                                                                      \
                  d) { d->name = value; }, [](const PhysWorldSettings *s) { return s->name == value; } \
    }
    struct Case {
        const char *field;
        void (*set)(PhysWorldDesc *);
        bool (*kept)(const PhysWorldSettings *);
    } cases[] = {
        FIELD(substeps, 7u),
        FIELD(gravity_y, 0.0f),
        FIELD(gravity_y, 3.5f),
        FIELD(speed_limit_length, 0.02f),
        FIELD(particle_cell_size, 0.03f),
        FIELD(particle_radius_max, 0.04f),
        FIELD(restitution_combine, 2u),
        FIELD(static_friction_combine, 1u),
        FIELD(dynamic_friction_combine, 2u),
        FIELD(solver, 1u),
        FIELD(iterations, 4u),
        FIELD(ground_enabled, 1u),
        FIELD(ground_height, -0.5f),
        FIELD(damping, 0.25f),
        FIELD(record_contacts, 1u),
        FIELD(speed_limit_factor, 2.0f),
        FIELD(position_residuals, 0u),
        FIELD(particle_grid_fit, 1u),
    };
#undef FIELD
    // A new descriptor and world for each case leaves one field away from its default at a time,
    // so a value that landed in the wrong setting cannot be hidden by an earlier case.
    for (const Case &c : cases) {
        PhysWorldDesc d{};
        c.set(&d);
        PhysWorld *w = phys_world_create(d);
        EXPECT_TRUE(c.kept(&w->settings)) << c.field;
        phys_world_destroy(w);
    }
    // The seed: two worlds seeded alike draw alike, differently seeded ones do not.
    PhysWorldDesc a{}, b{};
    // The seed is no part of the settings table above, so it is checked by what the generator
    // draws. One world gets it by assignment and another by designated initialiser; both must lead
    // to the same sequence.
    b.seed = 7;
    PhysWorld *wa = phys_world_create(a), *wb = phys_world_create(b),
              *wc = phys_world_create(PhysWorldDesc{.seed = 7});
    // Each world gives its first draw here. The generators advance with use, so an extra draw from
    // one world before this point would make the comparison say nothing about the seeds.
    u32 ra = phys_random_next(&wa->random), rb = phys_random_next(&wb->random),
        rc = phys_random_next(&wc->random);
    EXPECT_NE(ra, rb);
    EXPECT_EQ(rb, rc);
    phys_world_destroy(wa);
    phys_world_destroy(wb);
    phys_world_destroy(wc);
}

// Settings handed back whole reach the world field by field, zeros included.
TEST(PhysWorldCreate, ConfigureKeepsEverySetting) {
    // The world starts with nonzero gravity, ground and damping so that the zeros configured below
    // differ from what it holds. A configure that took zero for "not given" would leave the old
    // values in place and fail.
    PhysWorld *w =
        phys_world_create(PhysWorldDesc{.gravity_y = -9.81f, .ground_enabled = 1, .damping = 0.1f});
    // Starting from a copy of the current settings keeps the fields this test does not touch as
    // they were. Configure takes the whole struct, so a blank one would overwrite those too.
    PhysWorldSettings s = w->settings;
    s.gravity_y = 0.0f;
    s.ground_enabled = 0;
    s.damping = 0.0f;
    s.substeps = 5;
    s.particle_grid_fit = 1;
    phys_world_configure(w, &s);
    // Comparing the whole struct covers settings added later without naming them here, and it also
    // means configure may not round, clamp or default a value on the way in.
    EXPECT_EQ(memcmp(&w->settings, &s, sizeof s), 0);
    phys_world_destroy(w);
}

// Zeros that mean something act as what they say, seen in the motion: with gravity 0 a
// body at rest stays put and a thrown one keeps its velocity (no force acts), also after
// damping is configured back to 0; with friction 0 on both sides a box slides on at its
// speed (Coulomb with mu = 0), where mu = 0.3 stops it within v^2 / (2 mu g) = 0.68 m.
TEST(PhysWorldCreate, MeaningfulZerosShowInTheMotion) {
    // Called before the first phys_world_step. The other tests in this file build and configure
    // worlds without stepping them, and do without this call.
    physics_test_thread_ctx();
    const f32 dt = 1.0f / 60.0f;
    {
        // Damping starts at 0.2 and is set back to 0 before any step, so speed lost in the motion
        // below would mean that the old value is still in use.
        PhysWorld *w = phys_world_create(PhysWorldDesc{.gravity_y = 0.0f, .damping = 0.2f});
        PhysWorldSettings s = w->settings;
        s.damping = 0.0f;
        phys_world_configure(w, &s);
        PhysHandle still =
            phys_add_sphere(w, PhysSphereDesc{.mass = 1, .position = {0, 1, 0}, .radius = 0.1f}).body;
        // Starts 5 m to the side of the resting sphere and moves away from it, so the two never
        // touch. At 1 m/s for 60 frames of 1/60 s it covers 1 m, from x = 5 to x = 6.
        PhysHandle thrown =
            phys_add_sphere(
                w, PhysSphereDesc{.mass = 1, .position = {5, 1, 0}, .velocity = {1, 0, 0}, .radius = 0.1f})
                .body;
        for (int f = 0; f < 60; f++) phys_world_step(w, dt);
        // Compared exactly, unlike the thrown sphere: with no gravity and no velocity there is
        // nothing to add to the position, so not even a rounding error is allowed. The thrown one
        // sums many small steps and needs a tolerance.
        EXPECT_EQ(phys_body_get(w, still)->position.y, 1.0f) << "gravity 0";
        EXPECT_NEAR(phys_body_get(w, thrown)->velocity.x, 1.0f, 1e-5f) << "damping 0";
        EXPECT_NEAR(phys_body_get(w, thrown)->position.x, 6.0f, 1e-3f) << "damping 0";
        phys_world_destroy(w);
    }
    for (f32 mu : {0.0f, 0.3f}) {
        PhysWorld *w = phys_world_create(PhysWorldDesc{});
        // The floor's top face lies at y = -0.5 + 0.5 = 0. Gravity is switched off for it, and it
        // reaches 20 m to each side, far more than the 2 m that the sliding box can cover in the
        // second simulated.
        phys_add_box(w, PhysBoxDesc{.position = {0, -0.5f, 0},
                                    .half_extents = {20, 0.5f, 20},
                                    .gravity_disabled = 1,
                                    .dynamic_friction = mu,
                                    .static_friction = mu});
        // Centre at 0.1 with a half extent of 0.1 puts the underside at y = 0, already on the
        // floor. A drop at the start would add a landing impact to the friction being measured.
        PhysHandle box = phys_add_box(w, PhysBoxDesc{.mass = 1,
                                                     .position = {0, 0.1f, 0},
                                                     .velocity = {2, 0, 0},
                                                     .half_extents = {0.1f, 0.1f, 0.1f},
                                                     .dynamic_friction = mu,
                                                     .static_friction = mu})
                             .body;
        for (int f = 0; f < 60; f++) phys_world_step(w, dt);
        const PhysBody *b = phys_body_get(w, box);
        if (mu == 0.0f) {
            // Without friction the box keeps its 2 m/s and is 2 m along after one second. Speed
            // and distance are both checked, so a box that was slowed and sped up again would not
            // pass unnoticed.
            EXPECT_NEAR(b->velocity.x, 2.0f, 0.02f) << "friction 0";
            EXPECT_NEAR(b->position.x, 2.0f, 0.02f) << "friction 0";
        } else {
            // With the default gravity of 10, friction slows the box by 0.3 * 10 = 3 m/s^2. It
            // stops after 2 / 3 = 0.67 s, inside the simulated second, having slid 4 / (2 * 3) =
            // 0.67 m; the limit of 0.75 leaves some room for the step size.
            EXPECT_LT(b->position.x, 0.75f) << "friction 0.3 stops it";
        }
        phys_world_destroy(w);
    }
}

// The global stretch solve leaves the other constraints to one slot-order pass a substep:
// asked for with the Jacobi order or more iterations, configure refuses it, changing
// nothing, and a descriptor's world solves the stretch by sweeps; either says so in one
// line naming both settings.
TEST(PhysWorldCreate, TheGlobalStretchSolveTakesOneSlotOrderPass) {
    // The first two cases each break a single condition, so each refusal can be tied to its own
    // setting. The third meets both conditions, and the last breaks both but asks for sweeps,
    // which carry no such restriction.
    const struct {
        u32 stretch_solve, solver, iterations;
        const char *refused;  // what the line names; null: accepted
    } cases[] = {
        {PHYS_STRETCH_SOLVE_GLOBAL, PHYS_SOLVER_JACOBI, 1, "solver='jacobi'"},
        {PHYS_STRETCH_SOLVE_GLOBAL, PHYS_SOLVER_GAUSS_SEIDEL, 4, "iterations=4"},
        {PHYS_STRETCH_SOLVE_GLOBAL, PHYS_SOLVER_GAUSS_SEIDEL, 1, nullptr},
        {PHYS_STRETCH_SOLVE_SWEEPS, PHYS_SOLVER_JACOBI, 4, nullptr},
    };
    // Gathers the log lines written while it exists, so it has to be made before the first world.
    // The reference below reads the same list and is cleared for each case, so the count at the
    // end belongs to that case alone.
    PhysicsTestLogLines log;
    std::vector<std::string> &lines = log.lines;
    for (const auto &c : cases) {
        const std::string what = "stretch solve " + std::to_string(c.stretch_solve) + ", solver " +
                                 std::to_string(c.solver) + ", " + std::to_string(c.iterations) +
                                 " iterations";
        lines.clear();
        PhysWorld *w = phys_world_create(PhysWorldDesc{});
        // Held by value, since configure writes into w->settings and a reference would change
        // along with it.
        const PhysWorldSettings before = w->settings;
        PhysWorldSettings s = before;
        s.stretch_solve = c.stretch_solve, s.solver = c.solver, s.iterations = c.iterations;
        // The return value tells accepted from refused. On a refusal the whole struct must equal
        // the copy taken before, so the settings that were fine by themselves are not applied
        // either.
        EXPECT_EQ(phys_world_configure(w, &s), c.refused == nullptr) << what;
        const PhysWorldSettings &expected = c.refused ? before : s;
        EXPECT_EQ(memcmp(&w->settings, &expected, sizeof expected), 0) << what;
        phys_world_destroy(w);
        // Creation has no return value to refuse with, so it still yields a world. It gives up the
        // global stretch solve and keeps the solver and iterations asked for, which the next
        // checks tell apart.
        w = phys_world_create(
            PhysWorldDesc{.solver = c.solver, .iterations = c.iterations, .stretch_solve = c.stretch_solve});
        EXPECT_EQ(w->settings.stretch_solve, c.refused ? (u32)PHYS_STRETCH_SOLVE_SWEEPS : c.stretch_solve)
            << what;
        EXPECT_EQ(w->settings.solver, c.solver) << what;
        EXPECT_EQ(w->settings.iterations, c.iterations) << what;
        phys_world_destroy(w);
        // Two lines for a refused case, one from configure and one from creation, and none for an
        // accepted one. This must stay an ASSERT: for accepted cases c.refused is null, and the
        // loop below would pass it to find if an unexpected line were present. Both worlds are
        // already destroyed, so leaving early here leaks neither.
        ASSERT_EQ(lines.size(), c.refused ? 2u : 0u) << what;
        for (const std::string &line : lines) {
            EXPECT_NE(line.find("stretch_solve='global'"), std::string::npos) << line;
            EXPECT_NE(line.find(c.refused), std::string::npos) << line;
        }
    }
}

// A world that fits its particle grid widens cells and the largest radius to the
// diameter of every particle sphere a builder adds, never narrowing; one that does not
// keeps what it was given.
TEST(PhysWorldCreate, ParticleGridFitsWhatTheBuildersAdd) {
    for (u32 fit : {0u, 1u}) {
        // The largest radius is left at its default of 0.01, while the cell size is given as 0.05.
        // That lets the small cloth fit inside the cells and the large one exceed both settings.
        PhysWorld *w =
            phys_world_create(PhysWorldDesc{.particle_cell_size = 0.05f, .particle_grid_fit = fit});
        PhysCloth small{}, large{};
        phys_add_cloth_grid(
            &small, w,
            PhysClothGridDesc{.mass = 1, .radius = 0.01f, .spacing = 0.1f, .rows = 2, .columns = 2});
        EXPECT_EQ(w->settings.particle_cell_size, 0.05f) << fit;  // 0.02 < 0.05: kept
        phys_add_cloth_grid(
            &large, w,
            PhysClothGridDesc{.mass = 1, .radius = 0.04f, .spacing = 0.1f, .rows = 2, .columns = 2});
        // The large cloth's spheres are 2 * 0.04 = 0.08 across, wider than the 0.05 cells. Exact
        // comparison works because doubling a float does not round.
        EXPECT_EQ(w->settings.particle_cell_size, fit ? 0.08f : 0.05f) << fit;
        // The fitted value is the diameter, 0.08, although the setting is named for a radius.
        // Without fitting it stays at the default 0.01, even though spheres of radius 0.04 have
        // been added.
        EXPECT_EQ(w->settings.particle_radius_max, fit ? 0.08f : 0.01f) << fit;
        phys_world_destroy(w);
    }
}

// Creation stores what it is given without checking its range: a NaN, a negative cell size and a
// gravity as small as 1e-30 all come back unchanged. These worlds are not stepped, so nothing here
// says how a step copes with such values.
TEST(PhysWorldCreate, GivenValuesAreKept) {
    struct Case {
        f32 gravity, cell, radius;
    } cases[] = {{1e-30f, 0.5f, 0.2f}, {NAN, NAN, NAN}, {-3.0f, -1.0f, 1.0f}, {0.0f, 0.5f, 0.2f}};
    for (const Case &c : cases) {
        PhysWorldDesc d{};
        d.substeps = 32;
        d.gravity_y = c.gravity;
        d.particle_cell_size = c.cell;
        d.particle_radius_max = c.radius;
        d.iterations = 3;
        d.solver = 1;
        PhysWorld *w = phys_world_create(d);
        EXPECT_EQ(w->settings.substeps, 32u);
        // Bitwise comparison keeps NaN honest.
        EXPECT_EQ(memcmp(&w->settings.gravity_y, &c.gravity, 4), 0);
        EXPECT_EQ(memcmp(&w->settings.particle_cell_size, &c.cell, 4), 0);
        EXPECT_EQ(memcmp(&w->settings.particle_radius_max, &c.radius, 4), 0);
        EXPECT_EQ(w->settings.iterations, 3u);
        EXPECT_EQ(w->settings.solver, 1u);
        phys_world_destroy(w);
    }
}

TEST(PhysBuild, BodyOrientationAndShapeFilterDefaults) {
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    PhysBody b{};
    // A quaternion of all zeros is no rotation and stands for "not set", so the body gets the
    // identity, w = 1. The next one, with w = 2, is not unit length either but is stored as it is:
    // adding a body does not normalise.
    b.orientation = Quat{0, 0, 0, 0};
    PhysHandle h0 = phys_body_add(w, b);
    EXPECT_EQ(phys_body_get(w, h0)->orientation.w, 1.0f);
    b.orientation = Quat{0, 0, 0, 2};
    PhysHandle h1 = phys_body_add(w, b);
    EXPECT_EQ(phys_body_get(w, h1)->orientation.w, 2.0f);

    // Group and mask both zero count as unset and become all ones, so the shape collides with
    // everything. Setting either one makes both count as given.
    PhysShape s{};
    s.body = h0;
    PhysShape *s0 = phys_shape_get(w, phys_shape_add(w, s));
    EXPECT_EQ(s0->collision_group, 0xFFFFFFFFu);
    EXPECT_EQ(s0->collision_mask, 0xFFFFFFFFu);
    // With the mask set to 1, the group's 0 is taken as meant and stays 0 where the shape above
    // got all ones.
    s.collision_mask = 1;
    PhysShape *s1 = phys_shape_get(w, phys_shape_add(w, s));
    EXPECT_EQ(s1->collision_group, 0u);
    EXPECT_EQ(s1->collision_mask, 1u);
    // The filter word holds the mask in the upper 32 bits and the group in the lower 32. A group
    // of 0 shares no bit with any mask, so this shape is filtered out even against a word of all
    // ones.
    u64 f1 = (u64)s1->collision_mask << 32 | s1->collision_group;
    EXPECT_FALSE(phys_filter_test(f1, ~0ull));
    phys_world_destroy(w);
}

// One rule says which quaternions stand for the identity: the normaliser, the builders'
// unset orientation and a body built with it agree on every case, the edge of the rule too.
TEST(PhysBuild, OneRuleForADegenerateQuaternion) {
    // The third and fourth cases bracket the limit: four components of 1e-4 give a squared length
    // of 4e-8, four of 2e-4 give 1.6e-7, and the float epsilon of about 1.2e-7 lies between them.
    // The last case turns nothing, just like the identity, but is a valid unit quaternion and must
    // not be rewritten as w = 1.
    const struct {
        Quat q;
        bool identity;
    } cases[] = {
        {{0, 0, 0, 0}, true},
        {{NAN, 0, 0, 1}, true},
        {{1e-4f, 1e-4f, 1e-4f, 1e-4f}, true},   // squared length 4e-8, below a float step
        {{2e-4f, 2e-4f, 2e-4f, 2e-4f}, false},  // 1.6e-7
        {{0, 0, 0.6f, 0.8f}, false},
        {{0, 0, 0, -1}, false},
    };
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    for (const auto &c : cases) {
        const Quat one = quat_identity();
        // Compares bits, not rotations, so w = -1 does not pass as the identity, and neither would
        // a negative zero in x, y or z.
        auto is_identity = [&](Quat q) { return memcmp(&q, &one, sizeof q) == 0; };
        EXPECT_EQ(quat_is_degenerate(c.q), c.identity) << c.q.x << " " << c.q.w;
        EXPECT_EQ(is_identity(quat_normalize(c.q)), c.identity) << c.q.x << " " << c.q.w;
        EXPECT_EQ(is_identity(phys_orientation_or_identity(c.q)), c.identity) << c.q.x << " " << c.q.w;
        // The box goes through the builder and the body pool, so this covers the whole path that a
        // descriptor's orientation takes, where the lines above call the helper functions
        // directly.
        PhysBodyShape box = phys_add_box(w, PhysBoxDesc{.orientation = c.q, .half_extents = {1, 1, 1}});
        EXPECT_EQ(is_identity(phys_body_get(w, box.body)->orientation), c.identity) << c.q.x << " " << c.q.w;
    }
    phys_world_destroy(w);
}

// Every field of the body descriptors reaches the body or its shape, each set alone to a
// value other than its default; zeros that mean something (no restitution, no friction,
// group 0 with a mask, no gravity switch) are kept, and an unset orientation is the identity.
TEST(PhysBuild, EveryBodyDescriptorFieldReachesTheWorld) {
    // Each check receives both records because the builder splits the descriptor: mass, motion and
    // restitution go to the body, while frictions, filter and geometry go to the shape. Numbers
    // are picked to come out exact in floats, such as mass 4 giving an inverse of 0.25, or half
    // extents 1, 2, 2 giving a bounding radius of sqrt(1 + 4 + 4) = 3.
    struct Case {
        const char *field;
        PhysBoxDesc box;
        bool (*kept)(const PhysBody *, const PhysShape *);
    } boxes[] = {
        {"mass",
         {.mass = 4.0f, .half_extents = {1, 1, 1}},
         [](const PhysBody *b, const PhysShape *) { return b->inverse_mass == 0.25f && b->rotates; }},
        {"mass 0",
         {.mass = 0.0f, .half_extents = {1, 1, 1}},
         [](const PhysBody *b, const PhysShape *) { return b->inverse_mass == 0.0f && !b->rotates; }},
        {"position",
         {.position = {1, 2, 3}, .half_extents = {1, 1, 1}},
         [](const PhysBody *b, const PhysShape *) {
             return b->position.x == 1 && b->position.y == 2 && b->position.z == 3;
         }},
        {"orientation",
         {.orientation = {0, 0, 0.6f, 0.8f}, .half_extents = {1, 1, 1}},
         [](const PhysBody *b, const PhysShape *) {
             return b->orientation.z == 0.6f && b->orientation.w == 0.8f;
         }},
        {"orientation unset",
         {.orientation = {0, 0, 0, 0}, .half_extents = {1, 1, 1}},
         [](const PhysBody *b, const PhysShape *) { return b->orientation.w == 1.0f; }},
        {"velocity",
         {.mass = 1, .velocity = {0, -2, 0}, .half_extents = {1, 1, 1}},
         [](const PhysBody *b, const PhysShape *) { return b->velocity.y == -2.0f; }},
        {"angular_velocity",
         {.mass = 1, .angular_velocity = {0, 3, 0}, .half_extents = {1, 1, 1}},
         [](const PhysBody *b, const PhysShape *) { return b->angular_velocity.y == 3.0f; }},
        {"half_extents",
         {.half_extents = {1, 2, 2}},
         [](const PhysBody *, const PhysShape *s) { return s->radius == 3.0f && s->vertex_count == 8; }},
        {"gravity_disabled",
         {.half_extents = {1, 1, 1}, .gravity_disabled = 1},
         [](const PhysBody *b, const PhysShape *) { return b->gravity_disabled == 1u; }},
        {"collision_group 0",
         {.half_extents = {1, 1, 1}, .collision_group = 0, .collision_mask = 4},
         [](const PhysBody *, const PhysShape *s) {
             // The nonzero mask is what keeps the group at 0. With both at zero the shape would
             // get all ones in each.
             return s->collision_group == 0u && s->collision_mask == 4u;
         }},
        {"restitution",
         {.half_extents = {1, 1, 1}, .restitution = 0.5f},
         [](const PhysBody *b, const PhysShape *) { return b->restitution == 0.5f; }},
        {"frictions",
         {.half_extents = {1, 1, 1}, .dynamic_friction = 0.3f, .static_friction = 0.6f},
         [](const PhysBody *, const PhysShape *s) {
             // Two different values, so that a builder which swapped the two frictions would fail.
             return s->dynamic_friction == 0.3f && s->static_friction == 0.6f;
         }},
        {"frictions 0",
         {.half_extents = {1, 1, 1}},
         [](const PhysBody *b, const PhysShape *s) {
             return s->dynamic_friction == 0.0f && s->static_friction == 0.0f && b->restitution == 0.0f;
         }},
    };
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    // All boxes go into one world and lie on top of each other around the origin, which does no
    // harm as the world is never stepped. Keeping them there lets the body count at the end cover
    // every add.
    for (const Case &c : boxes) {
        PhysBodyShape bs = phys_add_box(w, c.box);
        EXPECT_TRUE(c.kept(phys_body_get(w, bs.body), phys_shape_get(w, bs.shape))) << "box " << c.field;
    }
    // A sphere turns only when asked to, unlike a box, which rotates as soon as it has mass. The
    // particle flag overrides that request, so is_particle together with rotates gives a body that
    // does not rotate.
    struct SphereCase {
        const char *field;
        PhysSphereDesc sphere;
        bool (*kept)(const PhysBody *, const PhysShape *);
    } spheres[] = {
        {"mass",
         {.mass = 2.0f, .radius = 0.5f},
         [](const PhysBody *b, const PhysShape *) { return b->inverse_mass == 0.5f && !b->rotates; }},
        {"rotates",
         {.mass = 2.0f, .radius = 0.5f, .rotates = 1},
         [](const PhysBody *b, const PhysShape *) { return b->rotates && b->inverse_inertia.x > 0.0f; }},
        {"position",
         {.position = {0, 4, 0}, .radius = 0.5f},
         [](const PhysBody *b, const PhysShape *) { return b->position.y == 4.0f; }},
        {"velocity",
         {.mass = 1, .velocity = {5, 0, 0}, .radius = 0.5f},
         [](const PhysBody *b, const PhysShape *) { return b->velocity.x == 5.0f; }},
        {"radius",
         {.radius = 0.25f},
         [](const PhysBody *, const PhysShape *s) { return s->radius == 0.25f; }},
        {"is_particle",
         {.mass = 1, .radius = 0.1f, .is_particle = 1},
         [](const PhysBody *b, const PhysShape *) { return b->is_particle == 1u; }},
        {"is_particle, rotates: a particle never turns",
         {.mass = 1, .radius = 0.1f, .rotates = 1, .is_particle = 1},
         [](const PhysBody *b, const PhysShape *) { return b->is_particle == 1u && !b->rotates; }},
        {"restitution",
         {.radius = 0.5f, .restitution = 0.9f},
         [](const PhysBody *b, const PhysShape *) { return b->restitution == 0.9f; }},
        {"frictions",
         {.radius = 0.5f, .dynamic_friction = 0.2f, .static_friction = 0.4f},
         [](const PhysBody *, const PhysShape *s) {
             return s->dynamic_friction == 0.2f && s->static_friction == 0.4f;
         }},
    };
    for (const SphereCase &c : spheres) {
        PhysBodyShape bs = phys_add_sphere(w, c.sphere);
        EXPECT_TRUE(c.kept(phys_body_get(w, bs.body), phys_shape_get(w, bs.shape))) << "sphere " << c.field;
    }
    // Each builder call must add exactly one body: 13 boxes and 9 spheres make 22. An extra helper
    // body or a reused slot would show here.
    EXPECT_EQ(phys_world_body_count(w), (u32)(std::size(boxes) + std::size(spheres)));
    phys_world_destroy(w);
}

// Every field of the particle and anchor descriptors reaches its records, zeros kept: a
// particle of no inverse mass is held still, an anchor of no compliance is rigid.
TEST(PhysBuild, EveryParticleAndAnchorDescriptorFieldReachesTheWorld) {
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    // Every field has a value of its own, so two fields crossed on the way would be noticed. A
    // particle takes its inverse mass directly: the 4 here arrives as 4, whereas a box of mass 4
    // ends up with 0.25.
    const PhysParticleDesc pd{.position = {1, 2, 3},
                              .velocity = {0, -1, 0},
                              .inverse_mass = 4.0f,
                              .restitution = 0.5f,
                              .radius = 0.02f,
                              .static_friction = 0.7f,
                              .dynamic_friction = 0.6f};
    PhysBodyShape p = phys_add_particle(w, pd);
    const PhysBody *b = phys_body_get(w, p.body);
    const PhysShape *sh = phys_shape_get(w, p.shape);
    EXPECT_EQ(b->position.z, 3.0f);
    EXPECT_EQ(b->velocity.y, -1.0f);
    EXPECT_EQ(b->inverse_mass, 4.0f);
    EXPECT_EQ(b->restitution, 0.5f);
    EXPECT_EQ(sh->radius, 0.02f);
    EXPECT_EQ(sh->static_friction, 0.7f);
    EXPECT_EQ(sh->dynamic_friction, 0.6f);
    EXPECT_TRUE(phys_is_particle(b, sh));
    // Leaving the inverse mass out gives 0, which the solver treats as immovable. It also serves
    // as the second end of the constraints below.
    PhysBodyShape still = phys_add_particle(w, PhysParticleDesc{.radius = 0.01f});
    EXPECT_EQ(phys_body_get(w, still.body)->inverse_mass, 0.0f);
    EXPECT_EQ(phys_shape_get(w, still.shape)->dynamic_friction, 0.0f);
    // A rigid sphere is no particle, however small.
    PhysBodyShape ball = phys_add_sphere(w, PhysSphereDesc{.mass = 1, .radius = 0.001f});
    EXPECT_FALSE(phys_is_particle(phys_body_get(w, ball.body), phys_shape_get(w, ball.shape)));

    // The two anchors differ in both axis and length, so exchanging the ends would fail, as would
    // exchanging the rest length with the compliance.
    const PhysAnchorDesc ad{.body_a = p.body,
                            .body_b = still.body,
                            .anchor_a = {0.1f, 0, 0},
                            .anchor_b = {0, 0.2f, 0},
                            .rest_length = 0.3f,
                            .pull_only = 1,
                            .compliance = 1e-3f};
    const PhysConstraint *a = phys_constraint_get(w, phys_add_anchor(w, ad));
    EXPECT_EQ(a->kind, (u32)PHYS_CONSTRAINT_ANCHOR);
    EXPECT_EQ(a->body_a, p.body);
    EXPECT_EQ(a->body_b, still.body);
    EXPECT_EQ(a->anchor.anchor_a.x, 0.1f);
    EXPECT_EQ(a->anchor.anchor_b.y, 0.2f);
    EXPECT_EQ(a->anchor.rest_length, 0.3f);
    EXPECT_EQ(a->anchor.pull_only, 1u);
    // Compliance sits on the constraint record itself, whatever its kind, while the rest length
    // belongs to the part for the anchor or the distance. The same field is read for the distance
    // constraint below.
    EXPECT_EQ(a->compliance, 1e-3f);
    const PhysConstraint *rigid =
        phys_constraint_get(w, phys_add_anchor(w, PhysAnchorDesc{.body_a = p.body, .body_b = still.body}));
    EXPECT_EQ(rigid->compliance, 0.0f);
    EXPECT_EQ(rigid->anchor.pull_only, 0u);
    // The last two arguments are rest length and compliance. The length is taken as given and not
    // measured from where the bodies are.
    const PhysConstraint *d = phys_constraint_get(w, phys_add_distance(w, p.body, still.body, 0.4f, 0.0f));
    EXPECT_EQ(d->kind, (u32)PHYS_CONSTRAINT_DISTANCE);
    EXPECT_EQ(d->distance.rest_length, 0.4f);
    EXPECT_EQ(d->compliance, 0.0f);
    phys_world_destroy(w);
}

// Every field of the cloth grid's descriptor reaches its particles, spheres and
// constraints; zero compliances, frictions and restitution are kept as given.
TEST(PhysBuild, EveryClothGridDescriptorFieldReachesTheWorld) {
    const Quat quarter = {0.70710677f, 0, 0, 0.70710677f};  // local y into world z
    const PhysClothGridDesc desc = {.mass = 9.0f,
                                    .position = {1, 2, 3},
                                    .orientation = quarter,
                                    .scale = {1, 2, 1},
                                    .velocity = {0, 0, -4},
                                    .radius = 0.02f,
                                    .spacing = 0.1f,
                                    .rows = 3,
                                    .columns = 3,
                                    .stretch_compliance = 1e-4f,
                                    .shear_compliance = 2e-4f,
                                    .bend_compliance = 3e-4f,
                                    .centered = 1,
                                    .static_friction = 0.7f,
                                    .dynamic_friction = 0.6f,
                                    .restitution = 0.3f};
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    PhysCloth set{}, zero{};
    phys_add_cloth_grid(&set, w, desc);
    // The second cloth differs from the first only in the six values set to zero. If a builder
    // replaced a zero by some default, the first cloth would still pass and this one would not.
    PhysClothGridDesc zeros = desc;
    zeros.stretch_compliance = zeros.shear_compliance = zeros.bend_compliance = 0.0f;
    zeros.static_friction = zeros.dynamic_friction = zeros.restitution = 0.0f;
    phys_add_cloth_grid(&zero, w, zeros);
    // An offset of up to 1% of the radius on each of three axes can be sqrt(3) = 1.73 times that
    // in length, so 1.8 leaves a little room. Here it is 0.01 * 0.02 * 1.8 = 0.00036 m. A distance
    // between two particles gets twice as much, since both ends are offset.
    const f32 jitter = 0.01f * desc.radius * 1.8f;  // up to 1% of the radius per axis
    auto pos = [&](const PhysCloth &c, u32 k) { return phys_body_get(w, c.particles[k])->position; };

    // An ASSERT, because the checks below index particles up to 8 and constraints up to 25.
    ASSERT_EQ(set.particle_count, 9u);     // rows x columns
    // In a 3 by 3 grid, stretch links join neighbours, 3 * 2 in each direction, 12 in all; shear
    // links are the two diagonals of each of the 4 cells, 8; bend links skip one particle, 3 in
    // each direction, 6.
    EXPECT_EQ(set.constraint_count, 26u);  // 12 stretch, 8 shear, 6 bend
    // Centred: the middle particle sits at the position.
    EXPECT_LT(vec3_length(vec3_sub(pos(set, 4), desc.position)), jitter);
    // Rows along local x (world x), columns along local y, scaled by 2 and turned into z.
    Vec3 along_column = vec3_sub(pos(set, 5), pos(set, 4)), along_row = vec3_sub(pos(set, 7), pos(set, 4));
    // Particles are numbered row by row, so 5 is the next one within the row of 4, and 7 = 4 + 3
    // is one row on. The step within a row is 0.1 * 2 = 0.2 along local y, which the quarter turn
    // carries into world z; the step between rows is 0.1 along x, left alone by both the turn and
    // the scale.
    EXPECT_NEAR(along_column.z, 0.2f, 2 * jitter);
    EXPECT_NEAR(along_row.x, 0.1f, 2 * jitter);
    for (u32 k = 0; k < set.particle_count; k++) {
        const PhysBody *b = phys_body_get(w, set.particles[k]);
        const PhysShape *sh = phys_shape_get(w, set.shapes[k]);
        EXPECT_FLOAT_EQ(b->inverse_mass, 1.0f) << k;  // 9 kg over 9 particles
        // The velocity is in world space: the cloth's quarter turn about x would otherwise have
        // moved it from z to y.
        EXPECT_EQ(b->velocity.z, -4.0f) << k;
        EXPECT_EQ(b->restitution, 0.3f) << k;
        EXPECT_EQ(sh->radius, 0.02f) << k;
        EXPECT_EQ(sh->static_friction, 0.7f) << k;
        EXPECT_EQ(sh->dynamic_friction, 0.6f) << k;
        EXPECT_EQ(phys_body_get(w, zero.particles[k])->restitution, 0.0f) << k;
        EXPECT_EQ(phys_shape_get(w, zero.shapes[k])->static_friction, 0.0f) << k;
        EXPECT_EQ(phys_shape_get(w, zero.shapes[k])->dynamic_friction, 0.0f) << k;
    }
    // Creation order: stretch (0..11), shear (12..19), bend (20..25).
    const struct {
        // The first and last index of each family, so that a family that is one link too long or
        // too short shifts a neighbour's compliance into view.
        u32 constraint;
        f32 compliance;
    } families[] = {{0, 1e-4f}, {11, 1e-4f}, {12, 2e-4f}, {19, 2e-4f}, {20, 3e-4f}, {25, 3e-4f}};
    for (auto f : families) {
        EXPECT_EQ(phys_constraint_get(w, set.constraints[f.constraint])->compliance, f.compliance)
            << f.constraint;
        EXPECT_EQ(phys_constraint_get(w, zero.constraints[f.constraint])->compliance, 0.0f) << f.constraint;
    }
    // The first stretch link joins neighbours along a column: its rest length is the
    // scaled spacing between them.
    EXPECT_NEAR(phys_constraint_get(w, set.constraints[0])->distance.rest_length, 0.2f, 2 * jitter);
    phys_world_destroy(w);
}

// The test works in both directions: each side's mask must contain the other's group. For (1, 2)
// against (2, 1), 2 & 2 and 1 & 1 are both nonzero, so they collide. Against (2, 2), the second
// mask 2 shares no bit with group 1, and one refusal is enough.
TEST(PhysBuild, FilterTest) {
    auto word = [](u32 group, u32 mask) { return (u64)mask << 32 | group; };
    EXPECT_TRUE(phys_filter_test(word(1, 2), word(2, 1)));
    EXPECT_FALSE(phys_filter_test(word(1, 2), word(2, 2)));
    EXPECT_FALSE(phys_filter_test(word(0, ~0u), word(~0u, ~0u)));
    // Two handles are equal only if both parts agree. Comparing the first part alone would take a
    // handle to a removed record for one to its successor in the same slot.
    EXPECT_TRUE(phys_handle_equal(handle_make(3, 1), handle_make(3, 1)));
    EXPECT_FALSE(phys_handle_equal(handle_make(3, 1), handle_make(3, 2)));
}

TEST(PhysBuild, SlotReuseInvalidatesOldHandles) {
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    PhysHandle a = phys_add_static_point(w, Vec3{0, 0, 0});
    PhysHandle b = phys_add_static_point(w, Vec3{1, 0, 0});
    phys_add_static_point(w, Vec3{2, 0, 0});
    // Removal takes the slot index, not the handle, so no generation is passed that could be
    // checked against a stale handle. The body removed lies between two live ones, so its slot has
    // to be reused rather than simply cut off the end.
    phys_body_remove(w, handle_index(b));
    PhysHandle c = phys_add_static_point(w, Vec3{3, 0, 0});
    EXPECT_EQ(handle_index(c), handle_index(b));
    // The slot is the same, and the raised generation is what tells the new body from the old one.
    // It is why looking up b gives null next instead of returning c's body.
    EXPECT_EQ(handle_generation(c), handle_generation(b) + 1);
    EXPECT_EQ(phys_body_get(w, b), nullptr);
    EXPECT_NE(phys_body_get(w, a), nullptr);
    // Many adds grow the pool; handles taken before stay valid.
    for (int i = 0; i < 40; i++) phys_add_static_point(w, Vec3{(f32)i, 0, 0});
    // More than 40 bodies are past the initial 16 slots, so the pool has grown. The handle is
    // looked up again here because growth may move the records, which leaves a handle good but a
    // body pointer kept from before not.
    EXPECT_EQ(phys_body_get(w, c)->position.x, 3.0f);
    // A sphere removed from the end of the pool: its slot comes back for the next body and
    // the old handles (body and shape) name nothing.
    PhysBodyShape last = phys_add_sphere(w, PhysSphereDesc{.mass = 1.0f, .radius = 0.1f});
    phys_remove_body_shape(w, last);
    PhysBodyShape next = phys_add_sphere(w, PhysSphereDesc{.mass = 1.0f, .radius = 0.2f});
    EXPECT_EQ(handle_index(next.body), handle_index(last.body));
    EXPECT_EQ(phys_body_get(w, last.body), nullptr);
    EXPECT_EQ(phys_shape_get(w, last.shape), nullptr);
    EXPECT_NE(phys_body_get(w, next.body), nullptr);
    // Constraints likewise, from the end of their pool and from its middle.
    PhysConstraint link{};
    link.kind = PHYS_CONSTRAINT_DISTANCE;
    link.body_a = a;
    link.body_b = c;
    // The declarators run left to right, so middle gets its slot before end. The removals below
    // then go in the opposite order, last slot first.
    PhysHandle middle = phys_constraint_add(w, link), end = phys_constraint_add(w, link);
    phys_constraint_remove(w, handle_index(end));
    phys_constraint_remove(w, handle_index(middle));
    // Both slots are filled again before the old handles are looked up. A lookup that checked only
    // whether the slot is occupied would find these new links.
    PhysHandle again[2] = {phys_constraint_add(w, link), phys_constraint_add(w, link)};
    EXPECT_EQ(phys_constraint_get(w, middle), nullptr);
    EXPECT_EQ(phys_constraint_get(w, end), nullptr);
    for (PhysHandle h : again) EXPECT_NE(phys_constraint_get(w, h), nullptr);
    phys_world_destroy(w);
}

// Room reserved ahead: the records stay where they are while that many are added; room
// beyond the pool's slots is refused without a change.
TEST(PhysBuild, ReservedBodiesDoNotMove) {
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    PhysHandle first = phys_add_static_point(w, Vec3{1, 2, 3});
    void *old = nullptr;
    // Reserving may move the records to new storage and hands the old block to the caller through
    // the last argument, so that views into it can be dealt with first. Freeing it is then the
    // caller's job.
    ASSERT_TRUE(phys_world_reserve_bodies(w, 100, &old));
    free(old);  // no view points into it
    // Taken after the reservation, which may itself move the records. From here on the address
    // must hold for the next 100 adds, though the pool started with only 16 slots.
    const PhysBody *at = phys_body_get(w, first);
    for (int i = 0; i < 100; i++) phys_add_static_point(w, Vec3{(f32)i, 0, 0});
    EXPECT_EQ(phys_body_get(w, first), at);
    EXPECT_FALSE(phys_world_reserve_bodies(w, 0xFFFFFFFFu, &old));
    // The pointer still held the block freed above, so null here shows that the refused call wrote
    // it and left nothing to free.
    EXPECT_EQ(old, nullptr);
    // One body from before and 100 added: the refused reservation neither dropped nor added any.
    EXPECT_EQ(phys_world_body_count(w), 101u);
    phys_world_destroy(w);
}

// A static point is a body without a shape, so it can hold one end of a constraint but has nothing
// to collide with. Zero inverse mass keeps constraints from moving it, and gravity is switched off
// as well.
TEST(PhysBuild, StaticPoint) {
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    PhysBody *p = phys_body_get(w, phys_add_static_point(w, Vec3{1, 2, 3}));
    EXPECT_EQ(p->position.y, 2.0f);
    EXPECT_EQ(p->is_particle, 1u);
    EXPECT_EQ(p->gravity_disabled, 1u);
    EXPECT_EQ(p->inverse_mass, 0.0f);
    EXPECT_EQ(p->orientation.w, 1.0f);
    EXPECT_EQ(w->shapes.count, 0u);
    phys_world_destroy(w);
}

TEST(PhysBuild, SphereInertia) {
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    PhysSphereDesc d{};
    d.mass = 0.5f;
    d.radius = 0.1f;
    d.rotates = 1;
    d.dynamic_friction = 0.3f;
    PhysBodyShape r = phys_add_sphere(w, d);
    PhysBody *b = phys_body_get(w, r.body);
    EXPECT_EQ(b->rotates, 1u);
    // A solid sphere has inertia 2/5 m r^2 = 0.4 * 0.5 * 0.01 = 0.002, whose inverse is 500 on
    // every axis.
    EXPECT_NEAR(b->inverse_inertia.x, 500.0f, 1e-3);
    EXPECT_EQ(b->inverse_mass, 2.0f);
    PhysShape *s = phys_shape_get(w, r.shape);
    EXPECT_EQ(s->kind, (u32)PHYS_SHAPE_SPHERE);
    EXPECT_EQ(s->body, r.body);
    EXPECT_EQ(s->dynamic_friction, 0.3f);
    EXPECT_EQ(s->collision_mask, 0xFFFFFFFFu);

    d.rotates = 0;
    b = phys_body_get(w, phys_add_sphere(w, d).body);
    EXPECT_EQ(b->rotates, 0u);
    // With rotation off the inverse inertia is 0, though mass and radius would give a finite one,
    // so a torque has no effect on the body.
    EXPECT_EQ(b->inverse_inertia.x, 0.0f);
    d.rotates = 1;
    // A zero radius makes the inertia 0 and its inverse infinite. The builder then clears the
    // rotation asked for instead of storing an infinity.
    d.radius = 0.0f;  // no finite inertia
    b = phys_body_get(w, phys_add_sphere(w, d).body);
    EXPECT_EQ(b->rotates, 0u);
    // The radius is still 0 from the case before. A mass that is not a number yields a body with
    // inverse mass 0, so the NaN does not get into the solver through it.
    d.mass = NAN;
    b = phys_body_get(w, phys_add_sphere(w, d).body);
    EXPECT_EQ(b->inverse_mass, 0.0f);
    phys_world_destroy(w);
}

TEST(PhysBuild, BoxGeometryAndInertia) {
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    PhysBoxDesc d{};
    d.mass = 1.0f;
    d.half_extents = Vec3{0.03f, 0.02f, 0.02f};
    PhysBodyShape r = phys_add_box(w, d);
    PhysBody *b = phys_body_get(w, r.body);
    EXPECT_EQ(b->rotates, 1u);
    // For half extents h, the inertia about x is m (hy^2 + hz^2) / 3 = 0.0008 / 3, with the
    // inverse 3750; about y and z it is 0.0013 / 3, with the inverse 2307.692. The longer x side
    // makes x the easiest axis to turn about.
    EXPECT_NEAR(b->inverse_inertia.x, 3750.0f, 0.05f);
    EXPECT_NEAR(b->inverse_inertia.y, 2307.692f, 0.05f);
    EXPECT_NEAR(b->inverse_inertia.z, 2307.692f, 0.05f);
    EXPECT_EQ(b->orientation.w, 1.0f);
    PhysShape *s = phys_shape_get(w, r.shape);
    // The radius reaches the corners: 0.03^2 + 0.02^2 + 0.02^2 = 0.0017, and its root is about
    // 0.041.
    EXPECT_NEAR(s->radius, sqrtf(0.0017f), 1e-7);
    // These three are ASSERTs because the code below indexes vertices, normals and face indices on
    // the strength of them: six faces of four indices each make 24.
    ASSERT_EQ(s->vertex_count, 8u);
    ASSERT_EQ(s->face_count, 6u);
    ASSERT_EQ(s->face_index_count, 24u);
    EXPECT_EQ(s->vertices[5].x, 0.03f);
    EXPECT_EQ(s->vertices[5].y, -0.02f);
    EXPECT_EQ(s->vertices[5].z, 0.02f);
    // Every face's vertices lie on its plane, and the winding is outward (right hand).
    for (u32 f = 0; f < 6; f++) {
        Vec3 n = s->face_normals[f];
        const u32 *idx = &s->face_indices[4 * f];
        f32 plane = vec3_dot(n, s->vertices[idx[0]]);
        // The body's origin lies inside the box, so a plane distance above zero means that the
        // normal points outwards.
        EXPECT_GT(plane, 0.0f);
        for (u32 j = 1; j < 4; j++) EXPECT_EQ(vec3_dot(n, s->vertices[idx[j]]), plane);
        Vec3 e1 = vec3_sub(s->vertices[idx[1]], s->vertices[idx[0]]);
        Vec3 e2 = vec3_sub(s->vertices[idx[2]], s->vertices[idx[1]]);
        // Two successive edges of a face, crossed, point along its normal when the vertices run
        // counter-clockwise seen from outside. A face listed the other way round gives a negative
        // product.
        EXPECT_GT(vec3_dot(vec3_cross(e1, e2), n), 0.0f) << "face " << f;
    }

    // Mass 0 makes the box immovable and stops it rotating, but it keeps its full geometry, since
    // other bodies still have to collide with its faces.
    d.mass = 0.0f;
    d.orientation = Quat{0, 0, 0, 2};
    r = phys_add_box(w, d);
    b = phys_body_get(w, r.body);
    EXPECT_EQ(b->inverse_mass, 0.0f);
    EXPECT_EQ(b->rotates, 0u);
    EXPECT_EQ(b->orientation.w, 2.0f);  // stored as given
    EXPECT_EQ(phys_shape_get(w, r.shape)->face_count, 6u);

    // Takes the pair that phys_add_box returned and removes both records, so neither handle may
    // find anything afterwards.
    phys_remove_body_shape(w, r);
    EXPECT_EQ(phys_body_get(w, r.body), nullptr);
    EXPECT_EQ(phys_shape_get(w, r.shape), nullptr);
    phys_world_destroy(w);
}
