// Picture sequence and its video.
#include "capture/capture_sequence.h"

#include <cstdio>

#include "capture/capture_png.h"

bool capture_sequence_open(CaptureSequence *seq, Arena *arena, const CaptureSettings *settings) {
    *seq = CaptureSequence{};
    snprintf(seq->dir, sizeof seq->dir, "%s", settings->dir);
    seq->width = settings->width;
    seq->height = settings->height;
    seq->every = settings->every ? settings->every : CAPTURE_EVERY_DEFAULT;
    if (!capture_make_dirs(seq->dir)) return false;
    seq->pixels = (u8 *)arena_push_aligned(arena, (u64)seq->width * seq->height * 3, 16);
    if (settings->video_path && capture_make_parent_dirs(settings->video_path))
        seq->video_on =
            capture_video_open(&seq->video, settings->video_path, seq->width, seq->height, 60, seq->every);
    return true;
}

bool capture_sequence_due(const CaptureSequence *seq, u64 frame) {
    return !(seq->pictures_failed && !seq->video_on) && frame % seq->every == 0;
}

void capture_sequence_write(CaptureSequence *seq, u64 frame) {
    if (!seq->pictures_failed) {
        char path[600], error[160];
        snprintf(path, sizeof path, "%s/frame_%06llu.png", seq->dir, (unsigned long long)frame);
        if (capture_png_write(path, seq->pixels, seq->width, seq->height, error, sizeof error)) {
            seq->pictures += 1;
        } else {
            fprintf(stderr, "Pictures: cannot write %s (%s); no more pictures\n", path, error);
            seq->pictures_failed = 1;
        }
    }
    if (seq->video_on && !capture_video_write(&seq->video, seq->pixels)) {
        capture_video_close(&seq->video);
        seq->video_on = 0;
    }
}

void capture_sequence_close(CaptureSequence *seq) {
    if (seq->video_on) capture_video_close(&seq->video);
    seq->video_on = 0;
}
