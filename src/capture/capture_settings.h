// What to capture, from the environment.
#pragma once

#include "common/common_types.h"

#define CAPTURE_EVERY_DEFAULT 6  // ten pictures per simulated second at 60 steps
#define CAPTURE_RECORD_EVERY_DEFAULT 1
#define CAPTURE_SIZE_MAX 8192

struct CaptureSettings {
    const char *dir;  // QEL_PBD_CAPTURE_DIR; null: no picture sequence
    u32 width;        // QEL_PBD_CAPTURE_SIZE, "WxH"
    u32 height;
    u32 every;                // QEL_PBD_CAPTURE_EVERY
    const char *video_path;   // QEL_PBD_CAPTURE_VIDEO; null: no video
    const char *record_path;  // QEL_PBD_RECORD; null: no recording
    u32 record_every;         // QEL_PBD_RECORD_EVERY
};

// "WxH" with both between 1 and CAPTURE_SIZE_MAX; false leaves the outputs alone.
bool capture_parse_size(const char *text, u32 *width, u32 *height);
// A whole number of at least 1; false leaves the output alone.
bool capture_parse_every(const char *text, u32 *every);

// Reads the variables; empty ones count as unset. A value that does not parse is
// reported in one line and its default used (the picture size defaults to the
// window's).
CaptureSettings capture_settings_from_env(u32 default_width, u32 default_height);

// Creates a folder and any missing parents; false after one line naming it.
bool capture_make_dirs(const char *path);
// Creates the folder a file is to go into.
bool capture_make_parent_dirs(const char *file_path);
