/*
 * Checks how a world description is assembled from an input, built-in defaults, environment
 * variables and command-line options, and how an existing world takes further switches from the
 * environment. The description tests go through read(), which passes a made-up argument list to
 * the reader and returns the result. Options are applied after the environment, so they win.
 * Environment variables belong to the whole process, so the fixture clears the ones used here
 * around each test.
 */
#include "physics/physics_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every variable a test sets has to be listed here, because clear() removes only these. One left
// out would leak its value into the tests that run later in the same process.
const char *const kAllVariables[] = {
    "TORV_SOLVER",           "TORV_JACOBI_ITERS",         "TORV_PARALLEL",
    "TORV_JACOBI_CONTACT",   "TORV_JACOBI_COLOR",         "OMP_NUM_THREADS",
    "TORV_PARTICLE_SLEEP",   "TORV_PARTICLE_SLEEP_V",     "TORV_GS_CLOTH_FAST",
    "TORV_LAMBDA_WARMSTART", "TORV_COLLISION_SLEEP_SKIP",
};

struct SettingsTest : ::testing::Test {
    // Clearing before the test also drops values inherited from the shell, such as a user's own
    // OMP_NUM_THREADS.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        for (const char *name : kAllVariables) unsetenv(name);
    }
    // Puts a program name in front, as in a real argv, so the options start at index 1. The
    // strings are borrowed, not copied, and must stay alive during the call.
    static PhysWorldDesc read(PhysWorldDesc in, std::initializer_list<const char *> args = {}) {
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("prog"));
        for (const char *a : args) argv.push_back(const_cast<char *>(a));
        PhysWorldDesc out{};
        PhysWorldDesc ret = phys_settings_read(&out, (int)argv.size(), argv.data(), in);
        // Comparing the bytes covers the whole description without naming its fields, so a field
        // added later is checked too.
        EXPECT_EQ(0, memcmp(&ret, &out, sizeof out)) << "the returned desc is the filled one";
        return out;
    }
};

TEST_F(SettingsTest, NothingSetGivesOneIterationAndBothJacobiSwitchesOn) {
    PhysWorldDesc in{};
    in.substeps = 32;
    PhysWorldDesc out = read(in);
    EXPECT_EQ(out.jacobi_iterations, 1u);
    EXPECT_EQ(out.jacobi_contact, 1u);
    EXPECT_EQ(out.jacobi_color, 1u);
    EXPECT_EQ(out.solver, 0u);
    EXPECT_EQ(out.parallel, 0u);
    EXPECT_EQ(out.substeps, 32u) << "fields the reader does not own are copied";

    // The two switches default to on even against an input that turned them off...
    in.jacobi_contact = 0;
    in.jacobi_color = 0;
    out = read(in);
    EXPECT_EQ(out.jacobi_contact, 1u);
    EXPECT_EQ(out.jacobi_color, 1u);
    // ...but a variable that is set decides.
    setenv("TORV_JACOBI_CONTACT", "0", 1);
    setenv("TORV_JACOBI_COLOR", "false", 1);
    out = read(in);
    EXPECT_EQ(out.jacobi_contact, 0u);
    EXPECT_EQ(out.jacobi_color, 0u);
}

TEST_F(SettingsTest, SolverVariableIsCaseInsensitiveAndIgnoresUnknownValues) {
    PhysWorldDesc in{};
    setenv("TORV_SOLVER", "JACOBI", 1);
    EXPECT_EQ(read(in).solver, 1u);
    setenv("TORV_SOLVER", "jac", 1);
    EXPECT_EQ(read(in).solver, 0u);
    // With an input of 0, an ignored value cannot be told from one read as 0. Starting from 1
    // shows that "jac" is really ignored and not taken as a short form of jacobi.
    in.solver = 1;
    EXPECT_EQ(read(in).solver, 1u) << "an unknown value leaves the input alone";
    setenv("TORV_SOLVER", "Gs", 1);
    EXPECT_EQ(read(in).solver, 0u);
    setenv("TORV_SOLVER", "", 1);
    EXPECT_EQ(read(in).solver, 1u);
}

TEST_F(SettingsTest, EnvironmentNumbersAndThreadCount) {
    setenv("TORV_JACOBI_ITERS", "-3", 1);
    setenv("TORV_PARALLEL", "TRUE", 1);
    setenv("OMP_NUM_THREADS", "6", 1);
    PhysWorldDesc out = read(PhysWorldDesc{});
    // The field is unsigned, so -3 is held as a huge count; the cast back to i32 recovers the
    // number that was given.
    EXPECT_EQ((i32)out.jacobi_iterations, -3) << "stored as given, no range check";
    EXPECT_EQ(out.parallel, 1u);
    EXPECT_EQ(out.omp_threads, 6u);

    PhysWorldDesc in{};
    in.omp_threads = 2;
    // OMP_NUM_THREADS is still 6 here. The input's 2 beats it, and the option's 5 beats both.
    EXPECT_EQ(read(in).omp_threads, 2u) << "OMP_NUM_THREADS only fills an unset count";
    EXPECT_EQ(read(in, {"--omp-threads=5"}).omp_threads, 5u) << "the option always applies";

    setenv("TORV_JACOBI_ITERS", "abc", 1);
    EXPECT_EQ(read(PhysWorldDesc{}).jacobi_iterations, 0u) << "no digits parse as 0, after the default";
}

TEST_F(SettingsTest, CommandLineOptions) {
    // Each row names the arguments, the field to inspect through a member pointer, and the
    // expected value. Names ignore case and treat '-' and '_' alike, a bare switch means on, and
    // the last of several repeats wins. Values such as yes and on do not count as true.
    struct Case {
        std::initializer_list<const char *> args;
        u32 PhysWorldDesc::*field;
        u32 expected;
    } cases[] = {
        {{"--parallel"}, &PhysWorldDesc::parallel, 1},
        {{"--PARALLEL"}, &PhysWorldDesc::parallel, 1},
        {{"--parallel="}, &PhysWorldDesc::parallel, 1},
        {{"--parallel=1"}, &PhysWorldDesc::parallel, 1},
        {{"--parallel=TrUe"}, &PhysWorldDesc::parallel, 1},
        {{"--parallel=0"}, &PhysWorldDesc::parallel, 0},
        {{"--parallel=yes"}, &PhysWorldDesc::parallel, 0},
        {{"--parallel=on"}, &PhysWorldDesc::parallel, 0},
        {{"-parallel"}, &PhysWorldDesc::parallel, 0},
        {{"parallel"}, &PhysWorldDesc::parallel, 0},
        {{"--parallelx"}, &PhysWorldDesc::parallel, 0},
        {{"--Jacobi_Iters=4"}, &PhysWorldDesc::jacobi_iterations, 4},
        {{"--jacobi-iters=7"}, &PhysWorldDesc::jacobi_iterations, 7},
        {{"--jacobi-iters"}, &PhysWorldDesc::jacobi_iterations, 1},
        {{"--jacobi-iters=3", "--jacobi-iters=9"}, &PhysWorldDesc::jacobi_iterations, 9},
        {{"--solver=jacobi"}, &PhysWorldDesc::solver, 1},
        {{"--solver=jacobi", "--solver=gs"}, &PhysWorldDesc::solver, 0},
        {{"--jacobi_contact=0"}, &PhysWorldDesc::jacobi_contact, 0},
        {{"--jacobi-color=no"}, &PhysWorldDesc::jacobi_color, 0},
        {{"--omp_threads=3"}, &PhysWorldDesc::omp_threads, 3},
        {{"--unknown=1", "--=1", "--"}, &PhysWorldDesc::parallel, 0},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const char *a : c.args) label += std::string(a) + " ";
        // Each row starts from a fresh description and an empty environment, so a rejected option
        // shows up as the default: 0 for parallel, 1 for jacobi_iterations.
        EXPECT_EQ(read(PhysWorldDesc{}, c.args).*c.field, c.expected) << label;
    }
}

TEST_F(SettingsTest, CommandLineOverridesEnvironmentAndLongNamesAreTruncated) {
    setenv("TORV_SOLVER", "jacobi", 1);
    setenv("TORV_PARALLEL", "1", 1);
    PhysWorldDesc out = read(PhysWorldDesc{}, {"--solver=gs", "--parallel=0"});
    EXPECT_EQ(out.solver, 0u);
    EXPECT_EQ(out.parallel, 0u);

    // A name longer than the 63-character limit is cut, never overflows, and then
    // matches nothing.
    std::string long_arg = "--" + std::string(200, 'p') + "=1";
    out = read(PhysWorldDesc{}, {long_arg.c_str()});
    EXPECT_EQ(out.parallel, 1u) << "environment value kept";
}

TEST_F(SettingsTest, SetOptionIgnoresNullsAndUnknownNames) {
    PhysWorldDesc d{};
    // A starting value of 5 differs from the 3 passed below, so any call that wrongly took effect
    // would be noticed. Names must match whole: neither a tail such as "iters" nor a longer name
    // is accepted.
    d.jacobi_iterations = 5;
    phys_settings_set_option(&d, "jacobi-iters", nullptr);
    phys_settings_set_option(&d, nullptr, "3");
    phys_settings_set_option(&d, "iters", "3");
    phys_settings_set_option(&d, "jacobi-iters-x", "3");
    EXPECT_EQ(d.jacobi_iterations, 5u);
    phys_settings_set_option(&d, "JACOBI-ITERS", "0");
    EXPECT_EQ(d.jacobi_iterations, 0u) << "the option parser stores 0 as given";
}

// GoogleTest calls just the most derived SetUp and TearDown, so these call the base versions
// themselves. The base runs first on the way in, so that the world is created with the variables
// cleared, and last on the way out.
struct WorldEnvTest : SettingsTest {
    PhysWorld *world = nullptr;
    void SetUp() override {
        SettingsTest::SetUp();
        world = phys_world_create(PhysWorldDesc{});
    }
    void TearDown() override {
        phys_world_destroy(world);
        SettingsTest::TearDown();
    }
};

TEST_F(WorldEnvTest, UnsetVariablesLeaveTheWorldAlone) {
    world->settings.particle_sleep = 1;
    world->settings.collision_sleep_skip = 1;
    EXPECT_EQ(phys_world_read_env(world), 0u);
    EXPECT_EQ(world->settings.particle_sleep, 1u);
    EXPECT_FLOAT_EQ(world->settings.particle_sleep_velocity, 0.02f);
    EXPECT_EQ(world->settings.collision_sleep_skip, 1u) << "unchanged, though the result is 0";
}

TEST_F(WorldEnvTest, IntegerSwitchesAndSleepVelocity) {
    setenv("TORV_PARTICLE_SLEEP", "2", 1);
    setenv("TORV_PARTICLE_SLEEP_V", "0.125", 1);
    setenv("TORV_GS_CLOTH_FAST", "-1", 1);
    setenv("TORV_LAMBDA_WARMSTART", "4294967296", 1);  // truncated to 32 bits: 0
    setenv("TORV_COLLISION_SLEEP_SKIP", "7", 1);
    // Five variables are set and the result is 1, so it is not a count of them. Nonzero integers
    // are stored as 1, whether given as 2, -1 or 7.
    EXPECT_EQ(phys_world_read_env(world), 1u);
    EXPECT_EQ(world->settings.particle_sleep, 1u);
    EXPECT_FLOAT_EQ(world->settings.particle_sleep_velocity, 0.125f);
    EXPECT_EQ(world->settings.gs_cloth_fast, 1u);
    EXPECT_EQ(world->settings.lambda_warmstart, 0u);
    EXPECT_EQ(world->settings.collision_sleep_skip, 1u);

    setenv("TORV_PARTICLE_SLEEP", "0", 1);
    // Text without digits reads as 0 and switches the setting off, unlike an unset variable, which
    // leaves it as it was.
    setenv("TORV_COLLISION_SLEEP_SKIP", "x", 1);
    EXPECT_EQ(phys_world_read_env(world), 0u);
    EXPECT_EQ(world->settings.particle_sleep, 0u) << "0 turns sleeping off";
    EXPECT_EQ(world->settings.collision_sleep_skip, 0u);
}

}  // namespace
