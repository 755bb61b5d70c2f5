/*
 * Runs two OBJ readers on asset files and on small texts written to temporary files, then compares
 * counts, indices, coordinates and messages. One reader builds an interleaved mesh and merges
 * corners that name the same indices; the other keeps one vertex per position line and splits
 * polygons into triangles. Both put their results on the test's arena and report a failure as a
 * text with a length and null arrays. Two of the error tests also bound how far the arena
 * advances, so a failed load has to give its working memory back.
 */
#include "demos/demos_obj.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/common_thread.h"

// Cuts the source path at its last "/tests/" and continues in the data directory beside it:
// "/x/tests/demos/a.cpp" gives "/x/data/cube.obj". The path handed to the compiler must therefore
// contain "/tests/".
static std::string data_path(const char *name) {
    std::string here = __FILE__;  // .../tests/demos/demos_obj_test.cpp
    return here.substr(0, here.rfind("/tests/")) + "/data/" + name;
}

class Obj : public ::testing::Test {
   protected:
    void SetUp() override {
        thread_ctx_init_current();
        arena = arena_create(1 << 16, __FILE__, __LINE__);
    }
    void TearDown() override {
        arena_destroy(arena);
        // The files stay until here, so a loader may open them at any point of the test.
        for (const std::string &p : paths) unlink(p.c_str());
    }
    // A temporary OBJ file holding `text`.
    std::string write(const char *text) {
        // A writable array, because mkstemp replaces the six X characters in place. The checks use
        // EXPECT since ASSERT returns without a value and cannot stand in a function that returns
        // one.
        char path[] = "/tmp/clothsim_obj_XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write_all(fd, text), true);
        close(fd);
        paths.push_back(path);
        return path;
    }
    static bool write_all(int fd, const char *text) {
        size_t n = strlen(text);
        // The scope operator is needed because the fixture's own write() hides the system call. A
        // short write counts as failure and is not continued.
        return ::write(fd, text, n) == (ssize_t)n;
    }
    Arena *arena;
    std::vector<std::string> paths;
};

// Four positions, two texture coordinates and one normal. Valid OBJ indices are thus 1 to 4, 1 to
// 2 and 1, which the range tests below step just beyond.
static const char *triangle_v =
    "v 0 0 0\n"
    "v 1 0 0\n"
    "v 0 1 0\n"
    "v 1 1 0\n"
    "vt 0 0\n"
    "vt 1 1\n"
    "vn 0 0 1\n";

TEST_F(Obj, CubeAssetSharesCornersAndFacesOutward) {
    // Zero for the primitive and the attribute mask picks the defaults, reported back as 4 and 7.
    // Seven means position, normal and texture coordinate, three slots of four floats, hence the
    // stride of 12 floats below.
    ObjMesh m = obj_load(arena, data_path("cube.obj").c_str(), 0, 0);
    ASSERT_EQ(m.error.length, 0u) << m.error.text;
    EXPECT_EQ(m.primitive, 4u);
    EXPECT_EQ(m.attributes, 7u);
    // 6 faces of 2 triangles with 3 corners each. Corners are shared within a face but not across
    // an edge, where the normals differ.
    EXPECT_EQ(m.index_count, 36u);
    EXPECT_EQ(m.vertex_count, 24u);  // 6 faces x 4 distinct corners
    EXPECT_EQ((uintptr_t)m.vertices % 16, 0u);
    for (u32 t = 0; t < m.index_count; t += 3) {
        const f32 *a = m.vertices + 12 * m.indices[t], *b = m.vertices + 12 * m.indices[t + 1],
                  *c = m.vertices + 12 * m.indices[t + 2];
        f32 u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        // Cross product of the two edges leaving corner a. Its direction follows the winding, its
        // length does not matter for the sign test.
        f32 n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        // Counter-clockwise from outside: the winding normal agrees with the stored normal.
        EXPECT_GT(n[0] * a[4] + n[1] * a[5] + n[2] * a[6], 0.0f) << "triangle " << t / 3;
        for (int k = 0; k < 3; k++) EXPECT_EQ(fabsf(a[k]), 1.0f);
    }
}

TEST_F(Obj, GripperAssetsMatchTheirBoxes) {
    struct Case {
        const char *name;
        f32 hx, hy, hz;
    };
    const Case cases[] = {{"gripper_palm.obj", 0.03f, 0.02f, 0.02f},
                          {"gripper_finger.obj", 0.008f, 0.02f, 0.004f}};
    for (const Case &c : cases) {
        ObjMesh m = obj_load(arena, data_path(c.name).c_str(), 0, 0);
        ASSERT_EQ(m.error.length, 0u) << c.name;
        EXPECT_EQ(m.index_count, 36u);
        // The largest absolute coordinate on an axis is the half extent of a box centred on the
        // origin.
        f32 hi[3] = {0, 0, 0};
        for (u32 i = 0; i < m.vertex_count; i++)
            for (int k = 0; k < 3; k++) hi[k] = fmaxf(hi[k], fabsf(m.vertices[12 * i + k]));
        EXPECT_FLOAT_EQ(hi[0], c.hx) << c.name;
        EXPECT_FLOAT_EQ(hi[1], c.hy) << c.name;
        EXPECT_FLOAT_EQ(hi[2], c.hz) << c.name;
    }
}

TEST_F(Obj, PositionNormalMaskUsesTwoSlots) {
    // The second face lists the same corners in reverse, so it adds three indices but no vertices.
    // Vertices are numbered by first appearance.
    std::string p = write("v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\nf 3//1 2//1 1//1\n");
    ObjMesh m = obj_load(arena, p.c_str(), 0, 3);
    ASSERT_EQ(m.error.length, 0u);
    EXPECT_EQ(m.attributes, 3u);
    EXPECT_EQ(m.vertex_count, 3u);
    EXPECT_EQ(m.index_count, 6u);
    const u32 expected[6] = {0, 1, 2, 2, 1, 0};
    for (int i = 0; i < 6; i++) EXPECT_EQ(m.indices[i], expected[i]);
    const f32 *v1 = m.vertices + 8 * 1;  // 32-byte stride
    EXPECT_EQ(v1[0], 1.0f);
    EXPECT_EQ(v1[4 + 2], 1.0f);  // the normal's z in the second slot
}

TEST_F(Obj, PositionTexcoordMaskAndLines) {
    std::string p = write("v 0 0 0\nv 1 0 0\nvt 0.5 0.25\nf 1/1 2/1\n");
    // Primitive 2 reads two corners per face, and mask 5 is position plus texture coordinate.
    // Slots are packed, so without a normal the texture coordinate moves up to the second one:
    // floats 12 and 13 for vertex 1.
    ObjMesh m = obj_load(arena, p.c_str(), 2, 5);
    ASSERT_EQ(m.error.length, 0u);
    EXPECT_EQ(m.primitive, 2u);
    EXPECT_EQ(m.index_count, 2u);
    EXPECT_EQ(m.vertex_count, 2u);
    EXPECT_EQ(m.vertices[8 + 4], 0.5f);  // texture coordinate in slot 1 of vertex 1
    EXPECT_EQ(m.vertices[8 + 5], 0.25f);
}

// The fourth corner is dropped, not turned into a second triangle; the surface reader below does
// split such faces.
TEST_F(Obj, QuadKeepsThreeCorners) {
    std::string text = std::string(triangle_v) + "f 1/1/1 2/1/1 4/2/1 3/2/1\n";
    ObjMesh m = obj_load(arena, write(text.c_str()).c_str(), 0, 0);
    ASSERT_EQ(m.error.length, 0u);
    EXPECT_EQ(m.index_count, 3u);
    EXPECT_EQ(m.vertex_count, 3u);
    EXPECT_EQ(m.vertices[2 * 12 + 0], 1.0f);  // third corner is position 4 = (1, 1, 0)
    EXPECT_EQ(m.vertices[2 * 12 + 1], 1.0f);
}

TEST_F(Obj, LastLineCountsOnceWithOrWithoutLineBreak) {
    for (const char *text : {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3"}) {
        ObjMesh m = obj_load(arena, write(text).c_str(), 0, 1);
        ASSERT_EQ(m.error.length, 0u);
        EXPECT_EQ(m.index_count, 3u);
        EXPECT_EQ(m.vertex_count, 3u);
    }
}

TEST_F(Obj, MalformedFaceIsReportedAndStaysInBounds) {
    // The default mask expects three indices per corner, so "f 1 2 3" does not parse. That is a
    // message on standard error, not a failed load.
    std::string text = std::string(triangle_v) + "f 1 2 3\nf 1/1/1 2/1/1 3/2/1\n";
    testing::internal::CaptureStderr();
    ObjMesh m = obj_load(arena, write(text.c_str()).c_str(), 0, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to parse face in obj: f 1 2 3\n");
    ASSERT_EQ(m.error.length, 0u);
    EXPECT_EQ(m.index_count, 6u);  // the bad face keeps its places
    for (u32 i = 0; i < m.index_count; i++) EXPECT_LT(m.indices[i], m.vertex_count);
    EXPECT_EQ(m.vertices[0], 0.0f);  // first corner read position 1 = origin
}

TEST_F(Obj, MissingFile) {
    ObjMesh m = obj_load(arena, "/nonexistent/cube.obj", 0, 0);
    EXPECT_EQ(std::string(m.error.text, m.error.length), "Failed to open file");
    EXPECT_EQ(m.error.length, 19u);
    EXPECT_EQ(m.vertex_count, 0u);
    EXPECT_EQ(m.vertices, nullptr);
    EXPECT_EQ(m.attributes, 0u);
}

TEST_F(Obj, BadIndicesGiveAnErrorNamingTheLine) {
    struct Case {
        const char *faces;
        const char *error;
    };
    // The rows break one limit each: position 5 of 4, texture coordinate 3 of 2, normal 2 of 1,
    // and a negative position, which this reader refuses.
    const Case cases[] = {
        {"f 1/1/1 2/1/1 5/1/1\n", "Face index out of range in obj: f 1/1/1 2/1/1 5/1/1"},
        {"f 1/1/1 2/3/1 3/1/1\n", "Face index out of range in obj: f 1/1/1 2/3/1 3/1/1"},
        {"f 1/1/1 2/1/2 3/1/1\n", "Face index out of range in obj: f 1/1/1 2/1/2 3/1/1"},
        {"f -1/1/1 2/1/1 3/1/1\n", "Face index out of range in obj: f -1/1/1 2/1/1 3/1/1"},
    };
    for (const Case &c : cases) {
        // A good face comes before the bad one and a worse one after it, so the error must name
        // the first bad line and discard what had already been read.
        std::string text =
            std::string(triangle_v) + "f 1/1/1 2/1/1 3/1/1\n" + c.faces + "f 9/9/9 9/9/9 9/9/9\n";
        u64 before = arena_position(arena);
        ObjMesh m = obj_load(arena, write(text.c_str()).c_str(), 0, 0);
        EXPECT_EQ(std::string(m.error.text, m.error.length), c.error);
        EXPECT_EQ(m.vertex_count, 0u);
        EXPECT_EQ(m.index_count, 0u);
        EXPECT_EQ(m.vertices, nullptr);
        // Only the message stays on the arena.
        EXPECT_LE(arena_position(arena) - before, m.error.length + 1 + 16);
    }
}

TEST_F(Obj, FacesWithoutVerticesGiveAnError) {
    // With no vertices there is no valid range to quote, so this case has its own message.
    ObjMesh m = obj_load(arena, write("# nothing\nf 0/0/0 0/0/0 0/0/0\n").c_str(), 0, 0);
    EXPECT_EQ(std::string(m.error.text, m.error.length), "Faces but no vertices in obj: f 0/0/0 0/0/0 0/0/0");
    EXPECT_EQ(m.index_count, 0u);
}

TEST(StrHasPrefix, Cases) {
    EXPECT_TRUE(str_has_prefix("vn 0 0 1", 8, "vn "));
    EXPECT_FALSE(str_has_prefix("vn 0 0 1", 8, "v "));
    EXPECT_FALSE(str_has_prefix("v", 1, "v "));
    EXPECT_TRUE(str_has_prefix("v 1", 2, "v "));  // length, not the NUL, bounds the text
    EXPECT_TRUE(str_has_prefix("", 0, ""));
}

// ---- surfaces ---------------------------------------------------------------------

TEST_F(Obj, SurfaceKeepsOneVertexPerLineAndFansPolygons) {
    // A quad written with texture and normal indices, a triangle with relative ones, and
    // a line longer than the mesh loader's buffer.
    std::string comment = "# " + std::string(600, 'x') + "\n";
    std::string text = comment +
                       "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 1\nvn 0 0 1\n"
                       "f 1/1/1 2/2/1 3/2/1 4/1/1\nf -4//1 -2//1 -1//1\n";
    u64 before = arena_position(arena);
    ObjSurface s = obj_load_surface(arena, write(text.c_str()).c_str());
    ASSERT_EQ(s.error.length, 0u) << s.error.text;
    EXPECT_EQ(s.vertex_count, 4u);
    ASSERT_EQ(s.index_count, 9u);
    // The quad becomes a fan around its first corner: 0 1 2 and 0 2 3. With four positions read,
    // -4, -2 and -1 count back from the end to 0, 2 and 3. Texture and normal indices do not split
    // vertices, so four remain.
    const u32 expected[9] = {0, 1, 2, 0, 2, 3, 0, 2, 3};
    for (u32 i = 0; i < 9; i++) EXPECT_EQ(s.triangles[i], expected[i]) << i;
    EXPECT_EQ(s.positions[3 * 2 + 0], 1.0f);
    EXPECT_EQ(s.positions[3 * 2 + 1], 1.0f);
    EXPECT_GT(arena_position(arena), before);
}

TEST_F(Obj, SurfaceErrorsNameTheFileAndLine) {
    struct Case {
        const char *text;
        const char *error;  // after "<path>"
    };
    // Messages carry the line number after the path, except where no single line is to blame. The
    // path is random, so it is put in front when comparing.
    const Case cases[] = {
        {"v 0 0 0\nv 1 0\n", ":2: a vertex needs three numbers"},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n", ":4: face corner '4' is not a vertex index between 1 and 3"},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 0 2\n", ":4: face corner '0' is not a vertex index between 1 and 3"},
        {"v 0 0 0\nv 1 0 0\nf 1 2\n", ":3: a face needs at least three corners"},
        {"v 0 0 0\n", ": no faces (an OBJ surface needs \"f\" lines)"},
    };
    for (const Case &c : cases) {
        std::string path = write(c.text);
        u64 before = arena_position(arena);
        ObjSurface s = obj_load_surface(arena, path.c_str());
        EXPECT_EQ(std::string(s.error.text, s.error.length), path + c.error);
        // Zero separates bad content from a file that could not be opened, where os_error holds
        // the errno value.
        EXPECT_EQ(s.os_error, 0);
        EXPECT_EQ(s.positions, nullptr);
        EXPECT_EQ(s.triangles, nullptr);
        EXPECT_LE(arena_position(arena) - before, s.error.length + 1 + 16);
    }
    ObjSurface missing = obj_load_surface(arena, "/nonexistent/surface.obj");
    EXPECT_EQ(missing.os_error, ENOENT);
    EXPECT_EQ(std::string(missing.error.text, missing.error.length),
              std::string("/nonexistent/surface.obj: ") + strerror(ENOENT));
}
