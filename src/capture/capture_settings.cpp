// Capture settings and output folders.
#include "capture/capture_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

// Reads capture settings from environment variables and makes the folders that output goes into.
// Size and interval parsing share one number reader, which stops at the first non-digit and leaves
// it to the caller to judge what follows. The parsers hand over their results only once the whole
// text is accepted, so a bad value leaves the defaults stored beforehand in place.
static bool capture_parse_whole(const char *text, char **end, u32 *out) {
    // strtoull would skip leading spaces and take a sign, wrapping "-1" to a huge value, so the
    // first character must be a digit.
    if (!text || *text < '0' || *text > '9') return false;
    // strtoull does not clear errno on success, so an older error would reject a good number.
    errno = 0;
    unsigned long long v = strtoull(text, end, 10);
    if (errno || v < 1 || v > 0xFFFFFFFFull) return false;
    *out = (u32)v;
    return true;
}

bool capture_parse_size(const char *text, u32 *width, u32 *height) {
    char *end = nullptr;
    u32 w = 0, h = 0;
    if (!capture_parse_whole(text, &end, &w) || (*end != 'x' && *end != 'X')) return false;
    // In "1280x720" the first number stops at the x and the second must reach the end; "1280x"
    // fails here.
    if (!capture_parse_whole(end + 1, &end, &h) || *end != 0) return false;
    if (w > CAPTURE_SIZE_MAX || h > CAPTURE_SIZE_MAX) return false;
    *width = w;
    *height = h;
    return true;
}

bool capture_parse_every(const char *text, u32 *every) {
    char *end = nullptr;
    u32 v = 0;
    if (!capture_parse_whole(text, &end, &v) || *end != 0) return false;
    *every = v;
    return true;
}

static const char *capture_env(const char *name) {
    const char *v = getenv(name);
    return (v && v[0]) ? v : nullptr;
}

CaptureSettings capture_settings_from_env(u32 default_width, u32 default_height) {
    CaptureSettings s = {};
    // These point into the environment uncopied, so they hold only while it stays unchanged.
    s.dir = capture_env("QEL_PBD_CAPTURE_DIR");
    s.video_path = capture_env("QEL_PBD_CAPTURE_VIDEO");
    s.record_path = capture_env("QEL_PBD_RECORD");
    s.width = default_width;
    s.height = default_height;
    s.every = CAPTURE_EVERY_DEFAULT;
    s.record_every = CAPTURE_RECORD_EVERY_DEFAULT;
    if (const char *v = capture_env("QEL_PBD_CAPTURE_SIZE"); v && !capture_parse_size(v, &s.width, &s.height))
        fprintf(stderr, "QEL_PBD_CAPTURE_SIZE=\"%s\" is not WxH (1 to %d each); using %ux%u\n", v,
                CAPTURE_SIZE_MAX, s.width, s.height);
    if (const char *v = capture_env("QEL_PBD_CAPTURE_EVERY"); v && !capture_parse_every(v, &s.every))
        fprintf(stderr, "QEL_PBD_CAPTURE_EVERY=\"%s\" is not a whole number of at least 1; using %u\n", v,
                s.every);
    if (const char *v = capture_env("QEL_PBD_RECORD_EVERY"); v && !capture_parse_every(v, &s.record_every))
        fprintf(stderr, "QEL_PBD_RECORD_EVERY=\"%s\" is not a whole number of at least 1; using %u\n", v,
                s.record_every);
    return s;
}

bool capture_make_dirs(const char *path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec || !std::filesystem::is_directory(path, ec)) {
        fprintf(stderr, "Cannot create the folder %s (%s)\n", path,
                ec ? ec.message().c_str() : "a file has that name");
        return false;
    }
    return true;
}

bool capture_make_parent_dirs(const char *file_path) {
    std::filesystem::path parent = std::filesystem::path(file_path).parent_path();
    // A bare file name has no parent and goes into the current folder, so nothing needs making.
    if (parent.empty()) return true;
    return capture_make_dirs(parent.c_str());
}
