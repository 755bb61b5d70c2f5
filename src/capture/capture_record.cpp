// The HDF5 recorder, on the library's C interface.
#include "capture/capture_record.h"

#include <hdf5.h>

#include <cstdio>
#include <cstring>

// Frames are appended one at a time; every series is chunked by frame so an append
// touches one chunk, and compressed (shuffle + deflate: positions of neighbouring
// particles share their high bytes).
#define CAPTURE_DEFLATE_LEVEL 1

struct CaptureSeriesDesc {
    const char *name;
    hid_t type;  // memory and file type
    u32 rank;
    hsize_t row[2];  // shape of one frame's row (after the frame axis)
};

static void capture_series_descs(CaptureSeriesDesc out[CAPTURE_SERIES_COUNT], u32 particles) {
    out[CAPTURE_SERIES_TIME] = {"/time", H5T_NATIVE_DOUBLE, 1, {0, 0}};
    out[CAPTURE_SERIES_POSITIONS] = {"/cloth/positions", H5T_NATIVE_FLOAT, 3, {particles, 3}};
    out[CAPTURE_SERIES_VELOCITIES] = {"/cloth/velocities", H5T_NATIVE_FLOAT, 3, {particles, 3}};
    out[CAPTURE_SERIES_GRIPPER_POSITIONS] = {"/grippers/positions", H5T_NATIVE_FLOAT, 3, {2, 3}};
    out[CAPTURE_SERIES_GRIPPER_ORIENTATIONS] = {"/grippers/orientations", H5T_NATIVE_FLOAT, 3, {2, 4}};
    out[CAPTURE_SERIES_STATE] = {"/scene/state", H5T_NATIVE_INT32, 1, {0, 0}};
}

static bool capture_record_fail(CaptureRecord *record, const char *what) {
    if (!record->failed)
        fprintf(stderr, "Recording: %s %s; it keeps %llu frames\n", what, record->path,
                (unsigned long long)record->frames);
    record->failed = 1;
    return false;
}

static bool capture_write_constant(hid_t file, const char *name, hid_t type, u32 rows, u32 columns,
                                   const void *data) {
    hsize_t dims[2] = {rows, columns};
    hid_t space = H5Screate_simple(2, dims, nullptr);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    if (rows > 0) {
        H5Pset_chunk(dcpl, 2, dims);
        H5Pset_shuffle(dcpl);
        H5Pset_deflate(dcpl, CAPTURE_DEFLATE_LEVEL);
    }
    hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(lcpl, 1);
    hid_t set = H5Dcreate2(file, name, type, space, lcpl, dcpl, H5P_DEFAULT);
    bool ok = set >= 0 && (rows == 0 || H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0);
    if (set >= 0) H5Dclose(set);
    H5Pclose(lcpl);
    H5Pclose(dcpl);
    H5Sclose(space);
    return ok;
}

static bool capture_write_attribute(hid_t file, const CaptureAttribute *a) {
    hid_t space = H5Screate(H5S_SCALAR);
    hid_t type = a->integer ? H5T_NATIVE_INT64 : H5T_NATIVE_DOUBLE;
    hid_t attr = H5Acreate2(file, a->name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    i64 integer = (i64)a->value;
    bool ok =
        attr >= 0 && H5Awrite(attr, type, a->integer ? (const void *)&integer : (const void *)&a->value) >= 0;
    if (attr >= 0) H5Aclose(attr);
    H5Sclose(space);
    return ok;
}

bool capture_record_open(CaptureRecord *record, const char *path, const CaptureRecordDesc *desc) {
    *record = CaptureRecord{};
    snprintf(record->path, sizeof record->path, "%s", path);
    record->particle_count = desc->particle_count;
    // The library's own error stack would print many lines for one failure.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);

    hid_t file = H5Fcreate(path, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (file < 0) {
        fprintf(stderr, "Recording unavailable: cannot create %s\n", path);
        return false;
    }
    record->file = file;

    CaptureSeriesDesc descs[CAPTURE_SERIES_COUNT];
    capture_series_descs(descs, desc->particle_count);
    hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(lcpl, 1);
    bool ok = true;
    for (u32 s = 0; s < CAPTURE_SERIES_COUNT && ok; s++) {
        const CaptureSeriesDesc &d = descs[s];
        hsize_t dims[3] = {0, d.row[0], d.row[1]};
        hsize_t max_dims[3] = {H5S_UNLIMITED, d.row[0], d.row[1]};
        // Scalar series gather many frames per chunk; a chunk of one value each would
        // cost more in index than in data.
        hsize_t chunk[3] = {d.rank == 1 ? (hsize_t)1024 : (hsize_t)1, d.row[0], d.row[1]};
        hid_t space = H5Screate_simple((int)d.rank, dims, max_dims);
        hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, (int)d.rank, chunk);
        H5Pset_shuffle(dcpl);
        H5Pset_deflate(dcpl, CAPTURE_DEFLATE_LEVEL);
        hid_t set = H5Dcreate2(file, d.name, d.type, space, lcpl, dcpl, H5P_DEFAULT);
        H5Pclose(dcpl);
        H5Sclose(space);
        record->series[s] = set;
        ok = set >= 0;
    }
    H5Pclose(lcpl);

    // The render mesh's triangles over the particles, and where the particles rest.
    static_assert(sizeof(u32) == sizeof(i32), "faces are stored as int32");
    ok = ok && capture_write_constant(file, "/cloth/faces", H5T_NATIVE_INT32, desc->triangle_count, 3,
                                      desc->triangles);
    ok = ok && capture_write_constant(file, "/cloth/rest_positions", H5T_NATIVE_FLOAT, desc->particle_count,
                                      3, desc->rest_positions);
    for (u32 i = 0; i < desc->attribute_count && ok; i++)
        ok = capture_write_attribute(file, &desc->attributes[i]);
    if (!ok) {
        fprintf(stderr, "Recording unavailable: cannot write the layout of %s\n", path);
        record->failed = 1;
        capture_record_close(record);
        return false;
    }
    return true;
}

bool capture_record_append(CaptureRecord *record, const CaptureRecordFrame *frame) {
    if (!record->file || record->failed) return false;
    CaptureSeriesDesc descs[CAPTURE_SERIES_COUNT];
    capture_series_descs(descs, record->particle_count);
    const void *data[CAPTURE_SERIES_COUNT] = {&frame->time,
                                              frame->positions,
                                              frame->velocities,
                                              frame->gripper_positions,
                                              frame->gripper_orientations,
                                              &frame->state};
    for (u32 s = 0; s < CAPTURE_SERIES_COUNT; s++) {
        const CaptureSeriesDesc &d = descs[s];
        hid_t set = (hid_t)record->series[s];
        hsize_t size[3] = {record->frames + 1, d.row[0], d.row[1]};
        if (H5Dset_extent(set, size) < 0) return capture_record_fail(record, "cannot grow");
        hsize_t start[3] = {record->frames, 0, 0};
        hsize_t count[3] = {1, d.row[0], d.row[1]};
        hid_t file_space = H5Dget_space(set);
        H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr);
        hid_t memory_space = H5Screate_simple((int)d.rank, count, nullptr);
        herr_t rc = H5Dwrite(set, d.type, memory_space, file_space, H5P_DEFAULT, data[s]);
        H5Sclose(memory_space);
        H5Sclose(file_space);
        if (rc < 0) return capture_record_fail(record, "cannot write to");
    }
    record->frames += 1;
    return true;
}

void capture_record_close(CaptureRecord *record) {
    if (!record->file) return;
    for (i64 &set : record->series) {
        if (set > 0) H5Dclose((hid_t)set);
        set = 0;
    }
    if (H5Fclose((hid_t)record->file) < 0) capture_record_fail(record, "cannot finish");
    record->file = 0;
}
