/*
 * Checks how the demo program reads its settings from text and how its clock and pause keys decide
 * each frame's step. The readers take the text as an argument, with null for an unset variable, so
 * the tests do not depend on the real environment. For the exit time, solver and thread count,
 * text that cannot be used puts one line on stderr, which the tests capture around the call and
 * compare in full. The other tests drive an AppState frame by frame, without a window or a world.
 */
#include "demos/demos_app.h"

#include <gtest/gtest.h>

#include <string>

#include "physics/core/physics_world.h"

namespace {

// Counts the frames of a headless run that steps every frame until the exit test fires.
int frames_until_exit(const char *auto_exit_text) {
    AppState app{};
    app_auto_exit_from_env(&app, auto_exit_text);
    // The clock advances before the exit test, so an exit time of 0 gives 1 frame, not 0. The
    // bound turns a run that does not end into -1 instead of a hang.
    for (int frame = 1; frame < 100000; frame++) {
        app_advance_time(&app, APP_FRAME_DT);
        if (app_should_exit(&app)) return frame;
    }
    return -1;
}

TEST(AppLoop, AutoExitFrameCount) {
    struct Case {
        const char *text;
        int frames;
    };
    // Times are summed in f32, so the count follows the rounding: 600 additions do reach 10, while
    // 2 needs one more than 120.
    const Case cases[] = {
        {"2", 121},               // 120 f32 additions of 1/60 stay just below 2
        {"10", 600}, {"abc", 1},  // not a number: exit time 0
        {"0", 1},    {"nan", 1},
    };
    for (const Case &c : cases) EXPECT_EQ(frames_until_exit(c.text), c.frames) << c.text;
}

// What the exit time reader says: nothing for a plain number, one line naming the text
// it did not use otherwise.
TEST(AppLoop, AutoExitTextThatIsNotAPlainNumberIsReported) {
    struct Case {
        const char *text;
        f32 time;
        const char *said;
    };
    // Blanks around a number pass silently, and the blank before a leftover is not quoted: "3
    // seconds" reports "seconds".
    const Case cases[] = {
        {"2", 2.0f, ""},
        {" 2.5 ", 2.5f, ""},
        {"1.5s", 1.5f, "AUTO_EXIT_TIME: ignored \"s\" after the number 1.5\n"},
        {"3 seconds", 3.0f, "AUTO_EXIT_TIME: ignored \"seconds\" after the number 3\n"},
        {"abc", 0.0f, "AUTO_EXIT_TIME: \"abc\" is not a number of seconds; quitting after the first frame\n"},
        {"", 0.0f, "AUTO_EXIT_TIME: \"\" is not a number of seconds; quitting after the first frame\n"},
        {"nan", 0.0f, "AUTO_EXIT_TIME: \"nan\" is not a number of seconds; quitting after the first frame\n"},
    };
    for (const Case &c : cases) {
        AppState app{};
        testing::internal::CaptureStderr();
        app_auto_exit_from_env(&app, c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said) << c.text;
        // Set even for unusable text, which with a time of 0 ends the run after one frame.
        EXPECT_EQ(app.auto_exit, 1) << c.text;
        EXPECT_EQ(app.auto_exit_time, c.time) << c.text;
    }
}

TEST(AppLoop, SolverFromTheEnvironment) {
    struct Case {
        const char *text;
        u32 solver;
        const char *said;
    };
    // Names match exactly, case included. Unset picks the default silently, while an empty text is
    // reported.
    const Case cases[] = {
        {nullptr, PHYS_SOLVER_GAUSS_SEIDEL, ""},
        {"gauss_seidel", PHYS_SOLVER_GAUSS_SEIDEL, ""},
        {"jacobi", PHYS_SOLVER_JACOBI, ""},
        {"Jacobi", PHYS_SOLVER_GAUSS_SEIDEL,
         "QEL_PBD_SOLVER: \"Jacobi\" is neither gauss_seidel nor jacobi; using gauss_seidel\n"},
        {"", PHYS_SOLVER_GAUSS_SEIDEL,
         "QEL_PBD_SOLVER: \"\" is neither gauss_seidel nor jacobi; using gauss_seidel\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(app_solver_from_env(c.text), c.solver) << (c.text ? c.text : "(unset)");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
    }
}

TEST(AppLoop, ThreadsFromTheEnvironment) {
    // Built at run time because the core count differs between machines.
    const std::string fallback = "is not a whole number from 1 to " + std::to_string(PHYS_THREADS_MAX) +
                                 "; using the " + std::to_string(phys_threads_available()) +
                                 " cores available\n";
    struct Case {
        const char *text;
        u32 threads;
        bool said;
    };
    // A result of 0 stands for no usable request. The limits 1 and 256 are accepted, 0 and 257 are
    // not. A leading blank is refused here, unlike for the exit time, and the twenty-digit number
    // must be refused rather than wrap into range.
    const Case cases[] = {
        {nullptr, 0, false},
        {"1", 1, false},
        {"8", 8, false},
        {"256", 256, false},
        {"0", 0, true},
        {"-2", 0, true},
        {"257", 0, true},
        {"4x", 0, true},
        {" 4", 0, true},
        {"", 0, true},
        {"two", 0, true},
        {"1.5", 0, true},
        {"99999999999999999999", 0, true},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(app_threads_from_env(c.text), c.threads) << (c.text ? c.text : "(unset)");
        const std::string said = testing::internal::GetCapturedStderr();
        // Rows that expect a message have a text, so c.text is not null when it is joined here.
        if (c.said)
            EXPECT_EQ(said, std::string("QEL_PBD_THREADS: \"") + c.text + "\" " + fallback);
        else
            EXPECT_EQ(said, "");
    }
}

TEST(AppLoop, UnsetAutoExitNeverExits) {
    AppState app{};
    app_auto_exit_from_env(&app, nullptr);
    EXPECT_EQ(app.auto_exit, 0);
    app.sim_time = 1e6f;
    EXPECT_EQ(app_should_exit(&app), 0);
}

TEST(AppLoop, HeadlessFlagReadsFirstCharacter) {
    struct Case {
        const char *text;
        i32 headless;
    };
    const Case cases[] = {{"1", 1}, {"1abc", 1}, {"0", 0}, {"true", 0}, {"", 0}, {nullptr, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(app_headless_from_env(c.text), c.headless) << (c.text ? c.text : "null");
}

TEST(AppLoop, BackwardStepsMoveTheClockBack) {
    AppState app{};
    app_advance_time(&app, APP_FRAME_DT);
    f32 at_pause = app.sim_time;
    for (int i = 0; i < 3; i++) app_advance_time(&app, -APP_FRAME_DT);
    app_advance_time(&app, APP_FRAME_DT);
    // Three steps back and one forwards leave -2/60. The clock itself ends near -1/60, so it is
    // not held at 0.
    EXPECT_NEAR(app.sim_time - at_pause, -2.0f / 60.0f, 1e-6f);
}

// Each frame's presses of Space, "." and "," in, whether it stepped and with which dt out.
TEST(AppLoop, PausedStepsAreQueuedSoNoPressIsLost) {
    struct Frame {
        i32 space, period, comma;
        int step;  // 0: no step, 1: forwards, -1: backwards
    };
    const Frame frames[] = {
        {0, 0, 0, 1}, {1, 0, 0, 0},                 // running, then paused
        {0, 3, 0, 1}, {0, 0, 0, 1},  {0, 0, 0, 1},  // three presses in one slow frame: three steps
        {0, 0, 0, 0}, {0, 1, 1, -1},                // backwards first
        {0, 0, 0, 1}, {0, 0, 0, 0},  {0, 2, 0, 1},  // two more queued ...
        {1, 0, 0, 1}, {1, 0, 0, 0},  {0, 0, 0, 0},  // ... dropped by running again
        {2, 0, 0, 0},                               // pause and run within one frame: still paused
    };
    // One state runs through all rows, so their order matters. The three presses in row 2 (counted
    // from 0) are spent one per frame over rows 2 to 4, which leaves row 5 without a step.
    AppState app{};
    int index = 0;
    for (const Frame &f : frames) {
        f32 dt = 0.0f;
        bool step = app_frame_step_keys(&app, f.space, f.period, f.comma, &dt);
        int got = !step ? 0 : (dt > 0.0f ? 1 : -1);
        EXPECT_EQ(got, f.step) << "frame " << index;
        index++;
    }
}

}  // namespace
