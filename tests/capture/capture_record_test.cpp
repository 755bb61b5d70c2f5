/*
 * Records short cloth runs and opens the resulting HDF5 files with the plain HDF5 API, so the
 * layout is judged as an outside reader would see it. One test checks the shape and content of the
 * datasets; the others check what is left when the file can't be created, is copied while still
 * open, or stops taking writes. SmallRecording produces frames whose content follows from their
 * number, and read_recording relies on that same rule to verify them, so the two must change
 * together. Opening comes first, then appends and flushes, then the close.
 */
#include "capture/capture_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture_test_util.h"

namespace {

// An absent dataset gives an empty vector, which the callers treat as missing. The handles are
// closed here because HDF5 can keep a file open as long as an object in it is.
std::vector<hsize_t> dims_of(hid_t file, const char *name) {
    hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
    if (set < 0) return {};
    hid_t space = H5Dget_space(set);
    std::vector<hsize_t> dims((size_t)H5Sget_simple_extent_ndims(space));
    H5Sget_simple_extent_dims(space, dims.data(), nullptr);
    H5Sclose(space);
    H5Dclose(set);
    return dims;
}

// H5S_ALL reads the whole dataset, so count must be its full number of elements or the read would
// run past the vector. The type describes T in memory, and HDF5 converts from the stored type.
// Failures use EXPECT because ASSERT can't be used in a function that returns a value.
template <typename T>
std::vector<T> read_all(hid_t file, const char *name, hid_t type, size_t count) {
    std::vector<T> out(count);
    hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
    EXPECT_GE(set, 0) << name;
    EXPECT_GE(H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()), 0) << name;
    H5Dclose(set);
    return out;
}

// A four-particle cloth whose frame f has every coordinate of the rest state moved by f.
struct SmallRecording {
    static constexpr u32 n = 4;
    f32 rest[n * 3] = {0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 1};
    f32 positions[n * 3] = {};
    CaptureRecord record = {};

    bool open(const std::string &path, f64 flush_seconds) {
        // No triangles and no attributes, so this also covers a recording without either. The last
        // value is the time between automatic flushes; a huge one leaves flushing to the test.
        CaptureRecordDesc desc = {n, rest, 0, nullptr, nullptr, 0, flush_seconds};
        return capture_record_open(&record, path.c_str(), &desc);
    }
    bool append(u32 f) {
        // Frame 2 puts particle 1 at (1, 0, 0) + 2 = (3, 2, 2). The same array also serves as the
        // velocities and is overwritten by the next append.
        for (u32 i = 0; i < n * 3; i++) positions[i] = rest[i] + (f32)f;
        CaptureRecordFrame frame = {};
        frame.time = f / 60.0;
        frame.positions = frame.velocities = positions;
        frame.state = (i32)f;
        return capture_record_append(&record, &frame);
    }
};

// What a reader finds in the file at `path`: the frame count of every series (-1 when the
// file does not open) and, when they agree, whether each frame holds what was appended.
struct RecordingFound {
    i64 frames = -1;
    bool frames_right = false;
};

// Results are -1 when the file doesn't open, -2 when a series is missing or the lengths disagree,
// and otherwise the common length. Contents are checked only in that last case.
RecordingFound read_recording(const std::string &path) {
    RecordingFound found;
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) return found;
    const char *series[] = {"/time",
                            "/cloth/positions",
                            "/cloth/velocities",
                            "/grippers/positions",
                            "/grippers/orientations",
                            "/scene/state"};
    for (const char *name : series) {
        std::vector<hsize_t> dims = dims_of(file, name);
        i64 frames = dims.empty() ? -2 : (i64)dims[0];
        // -1 means that no series has been seen yet, so the first one sets the length. Lengths 5,
        // 5, 4 give 5, 5, -2, and the -2 stays even if the next series has 5 again, because 5
        // equals neither -1 nor -2.
        found.frames = found.frames == -1 || found.frames == frames ? frames : -2;
    }
    if (found.frames >= 0) {
        u64 count = (u64)found.frames;
        auto pos = read_all<f32>(file, "/cloth/positions", H5T_NATIVE_FLOAT, count * 12);
        auto state = read_all<i32>(file, "/scene/state", H5T_NATIVE_INT32, count);
        found.frames_right = true;
        // Must match the rest state in SmallRecording. The coordinates are small whole numbers,
        // which a float holds exactly, so comparing with == is sound.
        const f32 rest[12] = {0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 1};
        for (u64 f = 0; f < count; f++) {
            // Joining with the previous result keeps a mismatch from being hidden by later frames
            // that are right.
            found.frames_right = found.frames_right && state[f] == (i32)f;
            for (u32 i = 0; i < 12; i++)
                found.frames_right = found.frames_right && pos[f * 12 + i] == rest[i] + f;
        }
    }
    H5Fclose(file);
    return found;
}

}  // namespace

TEST(CaptureRecord, FramesAndLayoutReadBack) {
    CaptureTempDir dir;
    const u32 n = 4;
    const f32 rest[n * 3] = {0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 1};
    const u32 triangles[6] = {0, 2, 3, 3, 1, 0};
    // The third member is 0 for the attribute read back as a double below and 1 for the one read
    // back as a 64-bit integer.
    const CaptureAttribute attributes[] = {{"dt", 1.0 / 60.0, 0}, {"substeps", 32, 1}};
    CaptureRecordDesc desc = {n, rest, 2, triangles, attributes, 2, 0.0};
    CaptureRecord record;
    std::string path = dir.file("r.h5");
    ASSERT_TRUE(capture_record_open(&record, path.c_str(), &desc));
    std::vector<f32> positions(n * 3), velocities(n * 3);
    for (u32 f = 0; f < 3; f++) {
        for (u32 i = 0; i < n * 3; i++) {
            positions[i] = rest[i] + 0.5f * (f32)f;
            // The value names its own place: 105 is frame 1, component 5. There are 12 components,
            // fewer than 100, so frames can't overlap.
            velocities[i] = (f32)(f * 100 + i);
        }
        CaptureRecordFrame frame = {};
        frame.time = f / 60.0;
        frame.positions = positions.data();
        frame.velocities = velocities.data();
        // Gripper 1, axis 2 is element 1 * 3 + 2 = 5 of the six values in a frame, so frame 2 has
        // it at index 2 * 6 + 5 below.
        frame.gripper_positions[1][2] = (f32)f;
        frame.gripper_orientations[0][3] = 1.0f;
        // States start at 1, so a frame that was never written and reads as 0 would be noticed.
        frame.state = (i32)f + 1;
        ASSERT_TRUE(capture_record_append(&record, &frame));
    }
    capture_record_close(&record);

    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    // The series have the frame as their first dimension, here 3. Faces and rest positions are
    // stored once and have no frame dimension.
    EXPECT_EQ(dims_of(file, "/time"), (std::vector<hsize_t>{3}));
    EXPECT_EQ(dims_of(file, "/cloth/positions"), (std::vector<hsize_t>{3, n, 3}));
    EXPECT_EQ(dims_of(file, "/cloth/velocities"), (std::vector<hsize_t>{3, n, 3}));
    EXPECT_EQ(dims_of(file, "/cloth/faces"), (std::vector<hsize_t>{2, 3}));
    EXPECT_EQ(dims_of(file, "/cloth/rest_positions"), (std::vector<hsize_t>{n, 3}));
    EXPECT_EQ(dims_of(file, "/grippers/positions"), (std::vector<hsize_t>{3, 2, 3}));
    EXPECT_EQ(dims_of(file, "/grippers/orientations"), (std::vector<hsize_t>{3, 2, 4}));
    EXPECT_EQ(dims_of(file, "/scene/state"), (std::vector<hsize_t>{3}));

    auto pos = read_all<f32>(file, "/cloth/positions", H5T_NATIVE_FLOAT, 3 * n * 3);
    EXPECT_EQ(pos[2 * n * 3 + 3], 2.0f);  // frame 2, particle 1, x = 1 + 0.5 * 2
    auto vel = read_all<f32>(file, "/cloth/velocities", H5T_NATIVE_FLOAT, 3 * n * 3);
    EXPECT_EQ(vel[1 * n * 3 + 5], 105.0f);
    auto time = read_all<f64>(file, "/time", H5T_NATIVE_DOUBLE, 3);
    EXPECT_DOUBLE_EQ(time[2], 2.0 / 60.0);
    auto state = read_all<i32>(file, "/scene/state", H5T_NATIVE_INT32, 3);
    EXPECT_EQ(state, (std::vector<i32>{1, 2, 3}));
    auto grippers = read_all<f32>(file, "/grippers/positions", H5T_NATIVE_FLOAT, 3 * 6);
    EXPECT_EQ(grippers[2 * 6 + 5], 2.0f);
    auto faces = read_all<i32>(file, "/cloth/faces", H5T_NATIVE_INT32, 6);
    EXPECT_EQ(faces, (std::vector<i32>{0, 2, 3, 3, 1, 0}));

    f64 dt = 0;
    i64 substeps = 0;
    hid_t a = H5Aopen(file, "dt", H5P_DEFAULT);
    H5Aread(a, H5T_NATIVE_DOUBLE, &dt);
    H5Aclose(a);
    a = H5Aopen(file, "substeps", H5P_DEFAULT);
    H5Aread(a, H5T_NATIVE_INT64, &substeps);
    H5Aclose(a);
    EXPECT_DOUBLE_EQ(dt, 1.0 / 60.0);
    EXPECT_EQ(substeps, 32);
    H5Fclose(file);
}

TEST(CaptureRecord, UncreatableFileIsOneLineAndAppendsDoNothing) {
    CaptureTempDir dir;
    const f32 rest[3] = {};
    CaptureRecordDesc desc = {1, rest, 0, nullptr, nullptr, 0, 0.0};
    // Left uninitialised, so it is the failed open that must put the record into a state that the
    // append and the close below can handle.
    CaptureRecord record;
    std::string path = dir.file("missing/r.h5");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(capture_record_open(&record, path.c_str(), &desc));
    std::string err = testing::internal::GetCapturedStderr();
    // The whole of stderr is compared, so HDF5's own error trace must not appear beside this line.
    EXPECT_EQ(err, "Recording unavailable: cannot create " + path + "\n");
    CaptureRecordFrame frame = {};
    frame.positions = frame.velocities = rest;
    EXPECT_FALSE(capture_record_append(&record, &frame));
    capture_record_close(&record);
}

// The file as the program would leave it if it ended now (SIGKILL, a second Ctrl-C): a
// byte copy taken while the recorder still has it open holds the frames up to the last
// flush, and opens as usual.
TEST(CaptureRecord, FileLeftAtAnyMomentHoldsTheFramesUpToTheLastFlush) {
    CaptureTempDir dir;
    SmallRecording rec;
    std::string path = dir.file("r.h5"), copy = dir.file("copy.h5");
    ASSERT_TRUE(rec.open(path, 1e9));  // flushed only when asked
    auto left_now = [&] {
        // Overwriting is needed because the lambda runs twice with the same target. The copy is
        // read instead of the original, which the recorder still holds open.
        std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
        return read_recording(copy);
    };
    EXPECT_EQ(left_now().frames, 0);  // the layout is there from the start
    for (u32 f = 0; f < 1500; f++) ASSERT_TRUE(rec.append(f));
    ASSERT_TRUE(capture_record_flush(&rec.record));
    // Past a scalar series' chunk of 1024 frames, and more frames written after the flush.
    for (u32 f = 1500; f < 2100; f++) ASSERT_TRUE(rec.append(f));
    RecordingFound found = left_now();
    // The 600 frames appended after the flush must not show, not even in one series: a single
    // series that had grown would turn this into -2.
    EXPECT_EQ(found.frames, 1500);
    EXPECT_TRUE(found.frames_right);
    capture_record_close(&rec.record);
    // The close writes what was still pending, so the original now has all 2100 frames.
    found = read_recording(path);
    EXPECT_EQ(found.frames, 2100);
    EXPECT_TRUE(found.frames_right);
}

// A file that stops taking writes part way (here its descriptor turned to /dev/full):
// one line saying how many frames it keeps, those frames intact, and no crash when the
// library is shut down at exit (the test program's exit runs that).
TEST(CaptureRecord, WriteFailureKeepsTheFramesUpToTheLastFlush) {
    CaptureTempDir dir;
    SmallRecording rec;
    std::string path = dir.file("r.h5");
    ASSERT_TRUE(rec.open(path, 1e9));
    for (u32 f = 0; f < 5; f++) ASSERT_TRUE(rec.append(f));
    ASSERT_TRUE(capture_record_flush(&rec.record));
    // These three appends succeed but aren't flushed, which makes them the frames that the failure
    // may lose.
    for (u32 f = 5; f < 8; f++) ASSERT_TRUE(rec.append(f));
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    // dup2 puts /dev/full behind the descriptor number the recorder already uses, so its next
    // write fails with no space left. The path still names the original file, which later writes
    // can't reach.
    ASSERT_GE(dup2(full, rec.record.fd), 0);
    close(full);
    testing::internal::CaptureStderr();
    bool appended = rec.append(8);
    capture_record_close(&rec.record);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(appended);
    // The text covers both the failed append and the close, so the close must not report the
    // failure a second time.
    EXPECT_EQ(err, "Recording: cannot write to " + path +
                       " (No space left on device); it keeps the 5 frames up to its last flush\n");
    // The counter drops back to the flushed frames, although eight appends had succeeded.
    EXPECT_EQ(rec.record.frames, 5u);
    RecordingFound found = read_recording(path);
    EXPECT_EQ(found.frames, 5);
    EXPECT_TRUE(found.frames_right);
}
