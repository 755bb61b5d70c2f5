// Recordings: the cloth's trajectory and the grippers' poses, frame by frame, in an HDF5
// file written while the run goes on.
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
};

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
    u64 frames;
    i32 failed;  // a write failed; reported once
    char path[512];
};

// Creates (or replaces) the file and writes the constant parts. False after one line.
bool capture_record_open(CaptureRecord *record, const char *path, const CaptureRecordDesc *desc);
// Appends one frame to every series. False after one line; later calls do nothing.
bool capture_record_append(CaptureRecord *record, const CaptureRecordFrame *frame);
// Flushes and closes: the file is complete with every frame appended so far.
void capture_record_close(CaptureRecord *record);
