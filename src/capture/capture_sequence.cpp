// Picture sequence and its video.
#include "capture/capture_sequence.h"

#include <cstdio>
#include <cstring>

#include "capture/capture_png.h"

// "/frame_" and a frame number of up to 20 digits, ".png" and the end.
#define CAPTURE_PICTURE_NAME_SIZE 40

// Saves every n-th frame as a numbered PNG and feeds the same pixels to a video. Open needs a
// non-null folder and an arena that outlives the sequence, which keeps its paths and pixels there.
// For each frame the caller asks whether it is due, fills the pixel buffer, then calls write;
// close ends the video. The two outputs fail separately, so one carries on without the other.
bool capture_sequence_open(CaptureSequence *seq, Arena *arena, const CaptureSettings *settings) {
    *seq = CaptureSequence{};
    u64 dir_length = strlen(settings->dir);
    char *dir = arena_push_array<char>(arena, dir_length + 1);
    memcpy(dir, settings->dir, dir_length + 1);
    seq->dir = dir;
    seq->picture_path = arena_push_array<char>(arena, dir_length + CAPTURE_PICTURE_NAME_SIZE);
    seq->width = settings->width;
    seq->height = settings->height;
    // The due test divides by this, so zero must not get through.
    seq->every = settings->every ? settings->every : CAPTURE_EVERY_DEFAULT;
    if (!capture_make_dirs(seq->dir)) return false;
    seq->pixels = (u8 *)arena_push_aligned(arena, (u64)seq->width * seq->height * 3, 16);
    // Plays at 60 / every pictures per second: an interval of 6 gives 10.
    if (settings->video_path && capture_make_parent_dirs(settings->video_path))
        seq->video_on =
            capture_video_open(&seq->video, settings->video_path, seq->width, seq->height, 60, seq->every);
    return true;
}

bool capture_sequence_due(const CaptureSequence *seq, u64 frame) {
    bool video_takes = seq->video_on && !seq->video.failed;
    // Frame 0 is due, and with an interval of 6 so are 6 and 12; none is once both outputs are
    // gone.
    return !(seq->pictures_failed && !video_takes) && frame % seq->every == 0;
}

void capture_sequence_write(CaptureSequence *seq, u64 frame) {
    if (!seq->pictures_failed) {
        char *path = seq->picture_path, error[160];
        snprintf(path, strlen(seq->dir) + CAPTURE_PICTURE_NAME_SIZE, "%s/frame_%06llu.png", seq->dir,
                 (unsigned long long)frame);
        if (capture_png_write(path, seq->pixels, seq->width, seq->height, error, sizeof error)) {
            seq->pictures += 1;
        } else {
            fprintf(stderr, "Pictures: cannot write %s (%s); no more pictures\n", path, error);
            seq->pictures_failed = 1;
        }
    }
    // A video whose encoder has gone is closed at the end like any other: the close
    // reports how it ended.
    if (seq->video_on) capture_video_write(&seq->video, seq->pixels);
}

void capture_sequence_close(CaptureSequence *seq, i32 (*hurry)()) {
    if (seq->video_on) capture_video_close(&seq->video, hurry);
    // A second close then does nothing.
    seq->video_on = 0;
}
