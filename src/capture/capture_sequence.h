// A run's picture sequence: every n-th frame as frame_NNNNNN.png in a folder, and the
// same pictures streamed into a video.
#pragma once

#include "capture/capture_settings.h"
#include "capture/capture_video.h"
#include "common/common_arena.h"

struct CaptureSequence {
    const char *dir;     // a copy on the arena
    char *picture_path;  // room for the folder and a picture's name
    u32 width;
    u32 height;
    u32 every;
    u8 *pixels;           // width * height * 3, filled by the caller before a write
    u64 pictures;         // files written
    i32 pictures_failed;  // a write failed; no more pictures (reported once)
    i32 video_on;
    CaptureVideo video;
};

// Creates the folder and starts the video (when asked for). False when the folder cannot
// be made; a video that cannot start leaves pictures only.
bool capture_sequence_open(CaptureSequence *seq, Arena *arena, const CaptureSettings *settings);
// Whether frame `frame` is one to capture.
bool capture_sequence_due(const CaptureSequence *seq, u64 frame);
// Writes the pixels as frame `frame`'s picture and hands them to the video.
void capture_sequence_write(CaptureSequence *seq, u64 frame);
// Ends the video (see capture_video_close for `hurry`); the pictures are already
// complete.
void capture_sequence_close(CaptureSequence *seq, i32 (*hurry)());
