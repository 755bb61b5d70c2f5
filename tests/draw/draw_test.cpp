/*
 * Checks how submitted instances are sorted into passes and batches, and how the cloth mesh gets
 * its normals and grid indices. The fixture opens a frame, a test submits instances or begins
 * passes, and the outcome is read straight from draw_state, which belongs to the calling thread. A
 * frame has to be open before a submission, because without one it is dropped. The buffers are
 * plain made-up names and sizes, as the tests look only at recorded data.
 */
#include "draw/draw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "draw/draw_mesh.h"
#include "os/gfx/x11/os_gfx_x11.h"

// Follows each bucket's chain to its end, because batches whose hashes fall in the same bucket are
// linked through next; counting used buckets alone could give too few.
static u64 batch_count(const DrawPass *pass) {
    u64 n = 0;
    for (u64 b = 0; b < pass->params->bucket_count; b++)
        for (DrawBatch *batch = pass->params->buckets[b]; batch; batch = batch->next) n++;
    return n;
}

// Returns the head of the first bucket in use, so the answer is meaningful only when the pass
// holds a single batch. A pass without batches gives null, which the callers would dereference.
static DrawBatch *only_batch(const DrawPass *pass) {
    for (u64 b = 0; b < pass->params->bucket_count; b++)
        if (pass->params->buckets[b]) return pass->params->buckets[b];
    return nullptr;
}

// The frame is begun before anything else so that submissions have a state to land in. The camera
// starts with aspect 1 while the window is 800 x 400, so a test can tell that the aspect was
// really recomputed.
class Draw : public ::testing::Test {
   protected:
    void SetUp() override {
        draw_frame_begin();
        window.size[0] = 800;
        window.size[1] = 400;
        camera.fov_y = 0.7853982f;
        camera.aspect = 1.0f;
        camera.near_plane = 0.1f;
        camera.far_plane = 100.0f;
        camera.eye = Vec3{0, 4, 7};
        camera.target = Vec3{0, 0.3f, 0};
        camera_update_view(&camera);
    }
    // Everything in the batch key except the vertex buffer is fixed here, so the buffer alone
    // decides the batch, while layer and back_faces decide the pass. The tag travels in albedo[0]
    // and lets a test recognise an instance when it reads the batch data back.
    void submit(GpuBuffer vb, u32 layer, i32 back_faces, f32 tag = 0.0f) {
        DrawPbrInstance inst = {};
        inst.albedo[0] = tag;
        draw_instance(vb, 3, GpuBuffer{9, 64}, DRAW_TOPOLOGY_TRIANGLES, RENDER_PROGRAM_PBR, &inst,
                      sizeof(inst), layer, back_faces);
    }
    GfxWindow window = {};
    Camera camera = {};
    GpuBuffer cube = {5, 1152};
    GpuBuffer palm = {6, 1152};
};

TEST_F(Draw, SameKeyMakesOneBatchOfTwoInstances) {
    submit(cube, 0, 0, 1.0f);
    submit(cube, 0, 0, 2.0f);
    submit(palm, 0, 0);
    ASSERT_EQ(draw_state->pass_count, 1u);
    const DrawPass *pass = draw_state->first_pass;
    EXPECT_EQ(pass->kind, DRAW_PASS_SCENE);
    EXPECT_EQ(batch_count(pass), 2u);
    u64 hash = draw_batch_hash(cube, 3, GpuBuffer{9, 64}, DRAW_TOPOLOGY_TRIANGLES, RENDER_PROGRAM_PBR);
    // The hash only picks the bucket; the palm batch may sit in the same chain, so the cube's
    // batch is found by its buffer name.
    DrawBatch *batch = pass->params->buckets[hash % DRAW_BUCKET_COUNT];
    while (batch && batch->vertex_buffer.name != cube.name) batch = batch->next;
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->instance_stride, 92u);
    // Two records of 92 bytes each.
    EXPECT_EQ(batch->instance_bytes, 184u);
    // Instances keep their submission order inside the batch.
    const DrawPbrInstance *data = (const DrawPbrInstance *)batch->first_chunk->data;
    EXPECT_EQ(data[0].albedo[0], 1.0f);
    EXPECT_EQ(data[1].albedo[0], 2.0f);
}

// The two submissions differ only in the back-face flag, so that flag alone must split them. One
// 92-byte record in each pass shows that neither instance was lost or recorded twice.
TEST_F(Draw, BackFacesGoToTheirOwnPass) {
    submit(cube, 0, 0);
    submit(cube, 0, 1);
    ASSERT_EQ(draw_state->pass_count, 2u);
    EXPECT_EQ(draw_state->first_pass->kind, DRAW_PASS_SCENE);
    EXPECT_EQ(draw_state->last_pass->kind, DRAW_PASS_BACK_FACES);
    EXPECT_EQ(only_batch(draw_state->last_pass)->instance_bytes, 92u);
    EXPECT_EQ(only_batch(draw_state->first_pass)->instance_bytes, 92u);
}

// The third submission returns to layer 0 but must not join the first pass, since that would move
// it ahead of the layer 1 instance submitted before it.
TEST_F(Draw, AlternatingLayersMakeAPassPerChange) {
    submit(cube, 0, 0);
    submit(cube, 1, 0);
    submit(cube, 0, 0);
    ASSERT_EQ(draw_state->pass_count, 3u);
    const DrawPass *p = draw_state->first_pass;
    EXPECT_EQ(p->kind, 0);
    EXPECT_EQ(p->next->kind, 1);
    EXPECT_EQ(p->next->next->kind, 0);
    EXPECT_EQ(p->next->next, draw_state->last_pass);
}

TEST_F(Draw, BeginPassSetsAspectViewportAndMatrices) {
    draw_begin_pass(&window, &camera, 0, 0);
    // 800 / 400 = 2 replaces the fixture's 1, and it is written back to the camera; the projection
    // below has to be built from the new value.
    EXPECT_FLOAT_EQ(camera.aspect, 2.0f);
    const PassParams *p = draw_state->last_pass->params;
    EXPECT_EQ(p->viewport[2], 800.0f);
    EXPECT_EQ(p->viewport[3], 400.0f);
    EXPECT_EQ(p->scissor[2], 800.0f);
    Mat4 expected = mat4_perspective(camera.fov_y, 2.0f, 0.1f, 100.0f);
    for (int i = 0; i < 16; i++) EXPECT_FLOAT_EQ(p->projection.e[i], expected.e[i]);
    for (int i = 0; i < 16; i++) EXPECT_FLOAT_EQ(p->view.e[i], camera.view.e[i]);
    // Beginning the same pass again keeps its batches.
    submit(cube, 0, 0);
    draw_begin_pass(&window, &camera, 0, 0);
    EXPECT_EQ(draw_state->pass_count, 1u);
    EXPECT_EQ(batch_count(draw_state->last_pass), 1u);
}

// A window of size zero has no usable ratio: 0 / 0 is NaN and would spread into the projection.
// The earlier aspect therefore stays in force.
TEST_F(Draw, UnmappedWindowKeepsTheAspect) {
    GfxWindow unmapped = {};
    camera.aspect = 2.0f;
    draw_begin_pass(&unmapped, &camera, 0, 0);
    EXPECT_EQ(camera.aspect, 2.0f);
    EXPECT_TRUE(std::isfinite(camera.projection.e[0]));
}

TEST_F(Draw, LargeBatchSpansChunks) {
    for (int i = 0; i < 1000; i++) submit(cube, 0, 0, (f32)i);
    DrawBatch *batch = only_batch(draw_state->first_pass);
    EXPECT_EQ(batch->instance_bytes, 92000u);
    EXPECT_EQ(batch->chunk_count, 8u);  // 128 instances a chunk
    const DrawPbrInstance *last = (const DrawPbrInstance *)batch->last_chunk->data;
    // Seven full chunks hold 7 * 128 = 896 instances, which leaves 104 for the eighth. The last
    // one is at index 103 and carries tag 999.
    EXPECT_EQ(last[1000 - 7 * 128 - 1].albedo[0], 999.0f);
}

// Both records share one key, and the first fixes the stride at 76 bytes. The 200-byte record may
// then fill only its own slot, so the batch ends at 2 * 76 = 152 bytes, and the 0xab fill would
// show up at byte 152 if the copy ran on.
TEST_F(Draw, LargerRecordNeverOverrunsTheBatchStride) {
    u8 small[76] = {};
    u8 big[200];
    memset(big, 0xab, sizeof(big));
    draw_instance(cube, 3, GpuBuffer{}, 4, RENDER_PROGRAM_LIT_COLOR, small, sizeof(small), 0, 0);
    draw_instance(cube, 3, GpuBuffer{}, 4, RENDER_PROGRAM_LIT_COLOR, big, sizeof(big), 0, 0);
    DrawBatch *batch = only_batch(draw_state->first_pass);
    EXPECT_EQ(batch->instance_bytes, 152u);
    EXPECT_EQ(batch->first_chunk->data[152], 0);  // the next slot is untouched
}

TEST_F(Draw, NewFrameDropsThePreviousOne) {
    submit(cube, 0, 0);
    draw_frame_begin();
    EXPECT_EQ(draw_state->pass_count, 0u);
    EXPECT_EQ(draw_state->first_pass, nullptr);
}

TEST(DrawHeadless, SubmissionsWithoutAFrameAreDropped) {
    // Runs first on a fresh thread: no frame state exists there.
    std::thread([] {
        EXPECT_EQ(draw_state, nullptr);
        Camera camera = {};
        camera.fov_y = 1.0f;
        camera.aspect = 2.0f;
        camera.near_plane = 0.1f;
        camera.far_plane = 10.0f;
        GfxWindow window = {};
        draw_begin_pass(&window, &camera, 0, 0);
        // The matrix started as all zeros, so a nonzero entry proves that the camera is still
        // updated when there is no frame to record into.
        EXPECT_NE(camera.projection.e[0], 0.0f);
        u8 inst[92] = {};
        draw_instance(GpuBuffer{1, 32}, 3, GpuBuffer{}, 4, 1, inst, sizeof(inst), 0, 0);
        EXPECT_EQ(draw_state, nullptr);
    }).join();
}

TEST(DrawNormals, SingleTriangleFacesPlusZ) {
    // A vertex is 8 floats, with the position in 0 to 2 and the normal in 4 to 6. The edges
    // (1,0,0) and (0,1,0) have the cross product (0,0,1).
    f32 v[3 * 8] = {0, 0, 0, 0, 9, 9, 9, 0,  // stale normals are replaced
                    1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    u32 idx[3] = {0, 1, 2};
    cloth_mesh_compute_normals(v, 3, 8, idx, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(v[i * 8 + 4], 0.0f, 1e-6f);
        EXPECT_NEAR(v[i * 8 + 5], 0.0f, 1e-6f);
        EXPECT_NEAR(v[i * 8 + 6], 1.0f, 1e-6f);
    }
}

TEST(DrawNormals, SharedVertexWeighsTrianglesByCornerAngle) {
    // Vertex 0 sits on a crease: a 90-degree corner in the z = 0 plane and a 45-degree
    // corner in the x = 0 plane; each face normal counts with its corner angle.
    f32 v[4 * 8] = {};
    auto put = [&](int i, f32 x, f32 y, f32 z) {
        v[i * 8] = x;
        v[i * 8 + 1] = y;
        v[i * 8 + 2] = z;
    };
    put(0, 0, 0, 0);
    put(1, 1, 0, 0);
    put(2, 0, 1, 0);
    put(3, 0, 1, 1);
    u32 idx[6] = {0, 1, 2, 0, 3, 2};
    cloth_mesh_compute_normals(v, 4, 8, idx, 6);
    // Triangle A (0,1,2): normal +z, angle at 0 = pi/2. Triangle B (0,3,2): u03 x u02 =
    // (0,1,1)/sqrt2 x (0,1,0) = (-1,0,0)/sqrt2, angle at 0 = pi/4.
    f32 ax = (MATH_PI / 4) * (-1.0f / sqrtf(2.0f)), az = MATH_PI / 2;
    // The weighted sum is about (-0.555, 0, 1.571) with length 1.666, so the expected normal is
    // about (-0.333, 0, 0.943).
    f32 len = sqrtf(ax * ax + az * az);
    EXPECT_NEAR(v[4], ax / len, 1e-5f);
    EXPECT_NEAR(v[5], 0.0f, 1e-6f);
    EXPECT_NEAR(v[6], az / len, 1e-5f);
}

// Edges of length zero have no direction, and dividing by that length would put NaN in the
// normals.
TEST(DrawNormals, DegenerateTriangleAddsNothing) {
    f32 v[3 * 8] = {};
    u32 idx[3] = {0, 1, 2};  // all three corners at the origin
    cloth_mesh_compute_normals(v, 3, 8, idx, 3);
    for (f32 x : v) EXPECT_FALSE(std::isnan(x));
}

TEST(ClothMesh, GridIndicesAndSizes) {
    Arena *arena = arena_create(1 << 16, __FILE__, __LINE__);
    ClothGpuMesh mesh = cloth_mesh_create(arena, 34, 66, 0);
    // 34 * 66 = 2244 vertices enclose 33 * 65 = 2145 quads, and two triangles each make 2145 * 6 =
    // 12870 indices.
    EXPECT_EQ(mesh.vertex_count, 2244u);
    EXPECT_EQ(mesh.index_count, 12870u);
    EXPECT_EQ(mesh.topology, 4u);
    EXPECT_EQ(mesh.vertex_format, 3u);
    EXPECT_EQ((uintptr_t)mesh.vertices % 16, 0u);
    EXPECT_EQ(mesh.vertex_buffer.name, 0u);  // no GPU: never drawn
    // A row is 34 vertices long, so the vertex one row on is 34 higher. Both triangles share the
    // diagonal from 0 to 35 and run the same way round.
    const u32 first[6] = {0, 34, 35, 35, 1, 0};
    for (int i = 0; i < 6; i++) EXPECT_EQ(mesh.indices[i], first[i]);
    // Last quad: row 64, column 32.
    u32 a = 64 * 34 + 32;
    // Here a is 2208, so a + 35 is 2243, the last vertex of the grid. The quad's six indices begin
    // at 12870 - 6 = 12864.
    const u32 last[6] = {a, a + 34, a + 35, a + 35, a + 1, a};
    for (int i = 0; i < 6; i++) EXPECT_EQ(mesh.indices[12864 + i], last[i]);
    for (u32 i = 0; i < mesh.index_count; i++) ASSERT_LT(mesh.indices[i], 2244u);
    arena_destroy(arena);
}
