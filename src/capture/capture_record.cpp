// The HDF5 recorder, on the library's C interface.
#include "capture/capture_record.h"

#include <hdf5.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/capture_space.h"

// Frames are appended one at a time. The per-particle series are chunked by frame so an
// append writes one chunk, once, and compressed (shuffle + deflate: positions of
// neighbouring particles share their high bytes). The scalar series gather many frames
// per chunk and stay uncompressed: such a chunk is rewritten as frames arrive, and only
// an uncompressed one keeps its place in the file, so rewriting it never moves data that
// the last flushed structure points at.
#define CAPTURE_DEFLATE_LEVEL 1
#define CAPTURE_SCALAR_CHUNK_FRAMES 1024
// Space kept reserved past the file's end besides two frames' worth: the structure a
// flush writes (chunk index nodes, headers) is far smaller.
#define CAPTURE_RESERVE_SLACK (256ull << 10)
// What closing needs once the disk is full: the scalar series' last chunks and the
// structure.
#define CAPTURE_CLOSE_RESERVE (256ull << 10)

struct CaptureSeriesDesc {
    const char *name;
    hid_t type;  // memory and file type
    u32 rank;
    hsize_t row[2];  // shape of one frame's row (after the frame axis)
    u64 row_bytes;
};

static void capture_series_descs(CaptureSeriesDesc out[CAPTURE_SERIES_COUNT], u32 particles) {
    const u64 cloth_row = 12ull * particles;
    out[CAPTURE_SERIES_TIME] = {"/time", H5T_NATIVE_DOUBLE, 1, {0, 0}, 8};
    out[CAPTURE_SERIES_POSITIONS] = {"/cloth/positions", H5T_NATIVE_FLOAT, 3, {particles, 3}, cloth_row};
    out[CAPTURE_SERIES_VELOCITIES] = {"/cloth/velocities", H5T_NATIVE_FLOAT, 3, {particles, 3}, cloth_row};
    out[CAPTURE_SERIES_GRIPPER_POSITIONS] = {"/grippers/positions", H5T_NATIVE_FLOAT, 3, {2, 3}, 24};
    out[CAPTURE_SERIES_GRIPPER_ORIENTATIONS] = {"/grippers/orientations", H5T_NATIVE_FLOAT, 3, {2, 4}, 32};
    out[CAPTURE_SERIES_STATE] = {"/scene/state", H5T_NATIVE_INT32, 1, {0, 0}, 4};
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

static f64 capture_monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9;
}

// Space for the next frame and the flush after it, past the file's current end. 0, or
// the errno value of a full disk; a file system that cannot reserve turns the reserve off.
static i32 capture_record_reserve(CaptureRecord *record, u64 bytes) {
    if (!record->reserve_on) return 0;
    hsize_t size = 0;
    if (H5Fget_filesize((hid_t)record->file, &size) < 0) return 0;
    i32 err = capture_space_reserve(record->fd, (u64)size, bytes);
    if (err == ENOSPC || err == EDQUOT) return err;
    if (err != 0) record->reserve_on = 0;
    return 0;
}

// After a failed write the file on disk is as the last flush left it, and only the
// structure the library still holds in memory would change that, half-written. Its
// remaining writes go to an anonymous memory file instead, so closing cannot spoil the
// file and leaves the library with nothing open.
static void capture_record_discard_writes(CaptureRecord *record) {
    record->failed = 1;
    record->abandoned = 1;
    if (record->reserve_on) capture_space_release_tail(record->fd, record->reserve_bytes);
    record->reserve_on = 0;
    i32 sink = (i32)memfd_create("abandoned-recording", MFD_CLOEXEC);
    if (sink >= 0) {
        dup2(sink, record->fd);
        close(sink);
    }
    record->frames = record->frames_flushed;
}

static bool capture_record_abandon(CaptureRecord *record, const char *what, i32 err) {
    if (record->abandoned) return false;
    capture_record_discard_writes(record);
    fprintf(stderr, "Recording: %s %s%s%s%s; it keeps the %llu frames up to its last flush\n", what,
            record->path, err ? " (" : "", err ? strerror(err) : "", err ? ")" : "",
            (unsigned long long)record->frames);
    return false;
}

// The disk is full before the next frame: the file ends with the frames it has when
// closing still fits, else as the last flush left it.
static bool capture_record_full(CaptureRecord *record, i32 err) {
    if (record->failed) return false;
    hsize_t size = 0;
    H5Fget_filesize((hid_t)record->file, &size);
    if (capture_space_reserve(record->fd, (u64)size, CAPTURE_CLOSE_RESERVE) != 0)
        return capture_record_abandon(record, "the disk is full for", err);
    record->failed = 1;
    fprintf(stderr, "Recording: the disk is full for %s (%s); recording stopped, it keeps %llu frames\n",
            record->path, strerror(err), (unsigned long long)record->frames);
    return false;
}

bool capture_record_open(CaptureRecord *record, const char *path, const CaptureRecordDesc *desc) {
    *record = CaptureRecord{};
    record->fd = -1;
    u64 path_size = strlen(path) + 1;
    record->path = (char *)malloc(path_size);
    memcpy(record->path, path, path_size);
    record->particle_count = desc->particle_count;
    record->flush_seconds = desc->flush_seconds > 0.0 ? desc->flush_seconds : CAPTURE_RECORD_FLUSH_SECONDS;
    CaptureSeriesDesc descs[CAPTURE_SERIES_COUNT];
    capture_series_descs(descs, desc->particle_count);
    u64 frame_bytes = 0;
    for (const CaptureSeriesDesc &d : descs) frame_bytes += d.row_bytes;
    record->reserve_bytes = 2 * frame_bytes + CAPTURE_RESERVE_SLACK;
    // The library's own error stack would print many lines for one failure.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);

    // The structure stays in the metadata cache until a flush: with evictions off the
    // library never writes part of it on its own.
    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    H5AC_cache_config_t cache = {};
    cache.version = H5AC__CURR_CACHE_CONFIG_VERSION;
    H5Pget_mdc_config(fapl, &cache);
    cache.evictions_enabled = false;
    cache.incr_mode = H5C_incr__off;
    cache.flash_incr_mode = H5C_flash_incr__off;
    cache.decr_mode = H5C_decr__off;
    H5Pset_mdc_config(fapl, &cache);
    hid_t file = H5Fcreate(path, H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    void *handle = nullptr;
    if (file >= 0 && H5Fget_vfd_handle(file, fapl, &handle) >= 0 && handle) record->fd = *(int *)handle;
    H5Pclose(fapl);
    if (file < 0 || record->fd < 0) {
        fprintf(stderr, "Recording unavailable: cannot create %s\n", path);
        if (file >= 0) H5Fclose(file);
        free(record->path);
        record->path = nullptr;
        return false;
    }
    record->file = file;
    record->reserve_on = 1;
    if (i32 err = capture_record_reserve(record, record->reserve_bytes); err != 0) {
        fprintf(stderr, "Recording unavailable: the disk is full for %s (%s)\n", path, strerror(err));
        capture_record_discard_writes(record);
        capture_record_close(record);
        return false;
    }

    hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(lcpl, 1);
    bool ok = true;
    for (u32 s = 0; s < CAPTURE_SERIES_COUNT && ok; s++) {
        const CaptureSeriesDesc &d = descs[s];
        bool scalar = d.rank == 1;
        hsize_t dims[3] = {0, d.row[0], d.row[1]};
        hsize_t max_dims[3] = {H5S_UNLIMITED, d.row[0], d.row[1]};
        hsize_t chunk[3] = {scalar ? (hsize_t)CAPTURE_SCALAR_CHUNK_FRAMES : (hsize_t)1, d.row[0], d.row[1]};
        hid_t space = H5Screate_simple((int)d.rank, dims, max_dims);
        hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, (int)d.rank, chunk);
        if (!scalar) {
            H5Pset_shuffle(dcpl);
            H5Pset_deflate(dcpl, CAPTURE_DEFLATE_LEVEL);
        }
        // A frame's chunk is complete when appended: written at once, not cached, so the
        // space it takes is known when the next frame's is reserved.
        hid_t dapl = H5Pcreate(H5P_DATASET_ACCESS);
        if (!scalar) H5Pset_chunk_cache(dapl, 1, 0, 1.0);
        hid_t set = H5Dcreate2(file, d.name, d.type, space, lcpl, dcpl, dapl);
        H5Pclose(dapl);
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
    // A reader finds the layout, with no frames, from the start.
    ok = ok && H5Fflush(file, H5F_SCOPE_LOCAL) >= 0;
    if (!ok) {
        fprintf(stderr, "Recording unavailable: cannot write the layout of %s\n", path);
        capture_record_discard_writes(record);
        capture_record_close(record);
        return false;
    }
    record->flushed_at = capture_monotonic_seconds();
    return true;
}

bool capture_record_flush(CaptureRecord *record) {
    if (!record->file || record->failed) return false;
    if (i32 err = capture_record_reserve(record, record->reserve_bytes); err != 0)
        return capture_record_full(record, err);
    errno = 0;
    if (H5Fflush((hid_t)record->file, H5F_SCOPE_LOCAL) < 0)
        return capture_record_abandon(record, "cannot write to", errno);
    record->frames_flushed = record->frames;
    record->flushed_at = capture_monotonic_seconds();
    return true;
}

bool capture_record_append(CaptureRecord *record, const CaptureRecordFrame *frame) {
    if (!record->file || record->failed) return false;
    if (i32 err = capture_record_reserve(record, record->reserve_bytes); err != 0)
        return capture_record_full(record, err);
    CaptureSeriesDesc descs[CAPTURE_SERIES_COUNT];
    capture_series_descs(descs, record->particle_count);
    const void *data[CAPTURE_SERIES_COUNT] = {&frame->time,
                                              frame->positions,
                                              frame->velocities,
                                              frame->gripper_positions,
                                              frame->gripper_orientations,
                                              &frame->state};
    errno = 0;
    for (u32 s = 0; s < CAPTURE_SERIES_COUNT; s++) {
        const CaptureSeriesDesc &d = descs[s];
        hid_t set = (hid_t)record->series[s];
        hsize_t size[3] = {record->frames + 1, d.row[0], d.row[1]};
        if (H5Dset_extent(set, size) < 0) return capture_record_abandon(record, "cannot grow", errno);
        hsize_t start[3] = {record->frames, 0, 0};
        hsize_t count[3] = {1, d.row[0], d.row[1]};
        hid_t file_space = H5Dget_space(set);
        H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr);
        hid_t memory_space = H5Screate_simple((int)d.rank, count, nullptr);
        herr_t rc = H5Dwrite(set, d.type, memory_space, file_space, H5P_DEFAULT, data[s]);
        H5Sclose(memory_space);
        H5Sclose(file_space);
        if (rc < 0) return capture_record_abandon(record, "cannot write to", errno);
    }
    record->frames += 1;
    if (capture_monotonic_seconds() - record->flushed_at >= record->flush_seconds)
        return capture_record_flush(record);
    return true;
}

void capture_record_close(CaptureRecord *record) {
    if (!record->file) {
        free(record->path);
        record->path = nullptr;
        return;
    }
    // Everything written while the file is still open: a failure here can still be
    // turned away from the file, which a failing close could not.
    if (!record->failed) {
        if (i32 err = capture_record_reserve(record, record->reserve_bytes); err != 0)
            capture_record_full(record, err);
    }
    errno = 0;
    if (!record->abandoned && H5Fflush((hid_t)record->file, H5F_SCOPE_LOCAL) < 0)
        capture_record_abandon(record, "cannot finish", errno);
    i32 fd = record->reserve_on ? dup(record->fd) : -1;
    for (i64 &set : record->series) {
        if (set > 0) H5Dclose((hid_t)set);
        set = 0;
    }
    if (H5Fclose((hid_t)record->file) < 0)
        fprintf(stderr, "Recording: cannot finish %s; it may not open\n", record->path);
    if (fd >= 0) {
        capture_space_release_tail(fd, record->reserve_bytes);
        close(fd);
    }
    record->file = 0;
    record->fd = -1;
    free(record->path);
    record->path = nullptr;
}
