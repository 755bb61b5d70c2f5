/*
 * Checks the wording of the progress line and the closing summary, and that the display stays
 * silent unless it is wanted. Texts go into a local buffer; the display runs in the order start,
 * show, hide with standard error captured.
 */
#include "demos/demos_progress.h"

#include <gtest/gtest.h>

TEST(DemosProgress, ProgressTexts) {
    struct Case {
        f32 sim;
        f32 total;
        f64 wall;
        const char *want;
    };
    // In the first row 12 s took 6 s, a rate of 2, so the remaining 24 s need 12 s. A zero in
    // either time drops rate and time left, and running past the end is capped at 100%.
    const Case cases[] = {
        {12.0f, 36.0f, 6.0, "[progress] 12.0 / 36.0 s   33%  2.00x real time  12 s left"},
        {0.0f, 36.0f, 0.5, "[progress] 0.0 / 36.0 s    0%"},  // no rate yet
        {36.1f, 36.0f, 72.2, "[progress] 36.1 / 36.0 s  100%  0.50x real time  0 s left"},
        {9.0f, 36.0f, 0.0, "[progress] 9.0 / 36.0 s   25%"},
    };
    for (const Case &c : cases) {
        char out[160];
        app_progress_format(out, sizeof out, c.sim, c.total, c.wall);
        EXPECT_STREQ(out, c.want);
    }
}

TEST(DemosProgress, SummaryText) {
    char out[256];
    app_summary_format(out, sizeof out, 2161, 36.0f, 18.0, "none");
    EXPECT_STREQ(out,
                 "[summary] 2161 frames, 36.0 s simulated in 18.0 s wall (2.00x real time); files: none");
    app_summary_format(out, sizeof out, 0, 0.0f, 0.0, "none");
    EXPECT_STREQ(out, "[summary] 0 frames, 0.0 s simulated in 0.0 s wall (0.00x real time); files: none");
}

TEST(DemosProgress, OnlyOnATerminalWithAnEndTime) {
    struct Case {
        i32 terminal, auto_exit;
        f32 total;
        i32 enabled;
    };
    const Case cases[] = {{1, 1, 36.0f, 1}, {0, 1, 36.0f, 0}, {1, 0, 0.0f, 0}, {1, 1, 0.0f, 0}};
    for (const Case &c : cases) {
        AppProgress p;
        app_progress_start(&p, c.terminal, c.auto_exit, c.total, 100.0);
        EXPECT_EQ(p.enabled, c.enabled);
        testing::internal::CaptureStderr();
        app_progress_show(&p, 1.0f, 101.0);
        app_progress_hide(&p);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(!err.empty(), c.enabled != 0);
        if (c.enabled) {
            // Hiding returns to the line start and erases to its end.
            EXPECT_EQ(err.substr(err.size() - 4), "\r\033[K");
        }
    }
}
