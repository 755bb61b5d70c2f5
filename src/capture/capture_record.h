// Recordings: the cloth's trajectory and the grippers' poses, frame by frame, in an HDF5
// file written while the run goes on.
//
// The file survives the run ending at any moment: the library keeps every change to the
// file's structure in memory and writes it only when the recorder flushes (each second
// by default), while frame data goes to space past what the flushed structure points
// at. Whatever stops the program between flushes (SIGKILL, a second Ctrl-C, a crash)
// leaves the file as of the last flush, which any reader opens as usual. Disk space for
// the next frames is reserved ahead, so a full disk ends the recording with a complete
// file; any other write failure leaves the file as of the last flush.
#pragma once

#include "common/common_types.h"

// A number stored as an attribute of the file's root group.
struct CaptureAttribute {
    const char *name;
    f64 value;
    i32 integer;  // 1: stored as a 64-bit integer
};

// What does not change from frame to frame.
struct CaptureRecordDesc {
    u32 particle_count;
    const f32 *rest_positions;  // particle_count * 3
    u32 triangle_count;
    const u32 *triangles;  // triangle_count * 3 particle indices
    const CaptureAttribute *attributes;
    u32 attribute_count;
    f64 flush_seconds;  // wall time between flushes; 0: CAPTURE_RECORD_FLUSH_SECONDS
};

#define CAPTURE_RECORD_FLUSH_SECONDS 1.0

struct CaptureRecordFrame {
    f64 time;               // seconds
    const f32 *positions;   // particle_count * 3
    const f32 *velocities;  // particle_count * 3
    f32 gripper_positions[2][3];
    f32 gripper_orientations[2][4];  // x, y, z, w
    i32 state;
};

enum CaptureRecordSeries : u32 {
    CAPTURE_SERIES_TIME,
    CAPTURE_SERIES_POSITIONS,
    CAPTURE_SERIES_VELOCITIES,
    CAPTURE_SERIES_GRIPPER_POSITIONS,
    CAPTURE_SERIES_GRIPPER_ORIENTATIONS,
    CAPTURE_SERIES_STATE,
    CAPTURE_SERIES_COUNT,
};

struct CaptureRecord {
    i64 file;                          // HDF5 id; 0 when closed
    i64 series[CAPTURE_SERIES_COUNT];  // extendible datasets, one row per frame
    u32 particle_count;
    u64 frames;          // frames the file holds (once closed) or will hold when closed
    u64 frames_flushed;  // frames a reader finds if the program ends now
    f64 flush_seconds;
    f64 flushed_at;     // monotonic clock of the last flush, seconds
    i32 fd;             // the file's descriptor inside the library; -1 when closed
    i32 reserve_on;     // the file system reserves space ahead (else failures are met as they come)
    u64 reserve_bytes;  // space kept reserved past the file's end
    i32 failed;         // a write failed or the disk is full: no more frames; reported once
    i32 abandoned;      // the library's writes no longer reach the file, left as last flushed
    char *path;         // own copy; freed by the close
};

// Creates (or replaces) the file and writes the constant parts. False after one line.
bool capture_record_open(CaptureRecord *record, const char *path, const CaptureRecordDesc *desc);
// Appends one frame to every series, and flushes when the interval has passed. False
// after one line (the disk is full, or a write failed: the line says how many frames the
// file keeps); later calls do nothing, and the caller should close.
bool capture_record_append(CaptureRecord *record, const CaptureRecordFrame *frame);
// Writes the file's structure so that a reader finds every frame appended so far. False
// after one line when it cannot.
bool capture_record_flush(CaptureRecord *record);
// Flushes and closes: the file is complete with `frames` frames. Safe on a failed or
// closed record; the library is left with no open file in every case.
void capture_record_close(CaptureRecord *record);
