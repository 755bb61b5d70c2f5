/*
 * Swaps the debug drawing state's GPU functions for fakes that append to one shared call list, so
 * a test can see what a flush uploads and draws, and in which order. Lines and points gather in
 * linked chunks until a flush packs them into one upload per kind. A reset empties the chunks but
 * keeps the GPU buffers for the next flush. The drawing state is shared between tests, so the
 * fixture clears its buffers, capacities and call list before each one.
 */
#include "dbgdraw/dbgdraw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// What a flush asked of the GPU side.
struct GpuCall {
    enum Kind { CREATE, UPDATE, DELETE, SUBMIT } kind;
    GpuBuffer buffer;
    u32 size;              // bytes uploaded
    // Copied during the call, because the flush gives its staging memory back before the test
    // looks at the bytes.
    std::vector<u8> data;  // uploaded bytes
    // Filled in by SUBMIT, as is the instance below; the other kinds leave them zero or empty.
    u32 format, topology, program, layer;
    std::vector<u8> instance;
};

// Global because the fakes are plain functions whose signatures have no room for a context
// pointer.
std::vector<GpuCall> calls;
// Starts at 1 because name 0 stands for no buffer. It is not set back between tests, so a new name
// always means a new buffer.
u32 next_name = 1;

GpuBuffer fake_create(const void *data, u32 size) {
    GpuBuffer b{next_name++, size};
    calls.push_back({GpuCall::CREATE,
                     b,
                     size,
                     std::vector<u8>((const u8 *)data, (const u8 *)data + size),
                     0,
                     0,
                     0,
                     0,
                     {}});
    return b;
}
void fake_update(GpuBuffer buffer, const void *data, u32 size) {
    calls.push_back({GpuCall::UPDATE,
                     buffer,
                     size,
                     std::vector<u8>((const u8 *)data, (const u8 *)data + size),
                     0,
                     0,
                     0,
                     0,
                     {}});
}
void fake_delete(GpuBuffer buffer) { calls.push_back({GpuCall::DELETE, buffer, 0, {}, 0, 0, 0, 0, {}}); }
void fake_submit(GpuBuffer vertices, u32 format, u32 topology, u32 program, const void *instance,
                 u32 instance_size, u32 layer) {
    calls.push_back({GpuCall::SUBMIT,
                     vertices,
                     0,
                     {},
                     format,
                     topology,
                     program,
                     layer,
                     std::vector<u8>((const u8 *)instance, (const u8 *)instance + instance_size)});
}

struct DbgDrawFixture : ::testing::Test {
    DebugDraw *dd = nullptr;
    void SetUp() override {
        dbgdraw_reset();
        dbgdraw_reset();  // the first call only creates the state
        dd = dbgdraw_state();
        ASSERT_NE(dd, nullptr);
        dd->gpu = DebugDrawGpu{fake_create, fake_update, fake_delete, fake_submit};
        // Name and capacity go back to zero together, so the first flush of a test creates its
        // buffer instead of updating one left by an earlier test.
        dd->line_buffer = GpuBuffer{0, 0};
        dd->point_buffer = GpuBuffer{0, 0};
        dd->line_capacity = dd->point_capacity = 0;
        calls.clear();
    }
    // n line vertices whose position x and colour r carry their number, from `base`.
    void lines(u32 n, u32 base) {
        std::vector<Vec3> p(n), c(n);
        for (u32 i = 0; i < n; i++) {
            p[i] = {(f32)(base + i), 1, 2};
            c[i] = {(f32)(base + i) / 10000.0f, 0.5f, 0.25f};
        }
        dbgdraw_lines(p.data(), c.data(), n);
    }
    // Keeps the call order, so with both kinds drawn, index 0 is the lines and index 1 the points.
    std::vector<GpuCall> of_kind(GpuCall::Kind k) {
        std::vector<GpuCall> out;
        for (const GpuCall &c : calls)
            if (c.kind == k) out.push_back(c);
        return out;
    }
};

u32 chunk_count(const DebugChunk *c) {
    u32 n = 0;
    for (; c; c = c->next) n++;
    return n;
}

TEST_F(DbgDrawFixture, NothingSubmittedDrawsNothing) {
    dbgdraw_flush();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(dd->line_buffer.name, 0u);
    EXPECT_EQ(dd->point_buffer.name, 0u);
}

TEST_F(DbgDrawFixture, TwoCallsOf600LinesFillTwoChunksAndOneStage) {
    lines(600, 0);
    lines(600, 600);
    // A chunk holds 1024 vertices. The second 600 would not fit in the 424 left, so they go whole
    // into a new chunk.
    ASSERT_EQ(chunk_count(dd->first_line_chunk), 2u);
    EXPECT_EQ(dd->first_line_chunk->count, 600u);
    EXPECT_EQ(dd->last_line_chunk->count, 600u);
    EXPECT_EQ(dd->line_vertex_count, 1200u);

    u64 before = arena_position(dd->arena);
    dbgdraw_flush();
    EXPECT_EQ(arena_position(dd->arena), before) << "the stage is given back";

    ASSERT_EQ(calls.size(), 2u);
    const GpuCall &create = calls[0];
    ASSERT_EQ(create.kind, GpuCall::CREATE);
    // 1200 vertices of 32 bytes each.
    EXPECT_EQ(create.size, 38400u);
    EXPECT_EQ(dd->line_capacity, 38400u);
    // Interleaved 32-byte vertices in submission order, chunk after chunk, pads zero.
    for (u32 i : {0u, 599u, 600u, 1199u}) {
        // Vertices 599 and 600 lie on either side of the chunk border, where a gap or a wrong
        // order would show.
        const u8 *v = create.data.data() + 32 * i;
        f32 f[8];
        memcpy(f, v, sizeof f);
        EXPECT_EQ(f[0], (f32)i);
        EXPECT_EQ(f[1], 1.0f);
        EXPECT_EQ(f[2], 2.0f);
        EXPECT_EQ(f[3], 0.0f);
        EXPECT_EQ(f[4], (f32)i / 10000.0f);
        EXPECT_EQ(f[5], 0.5f);
        EXPECT_EQ(f[6], 0.25f);
        EXPECT_EQ(f[7], 0.0f);
    }

    const GpuCall &submit = calls[1];
    ASSERT_EQ(submit.kind, GpuCall::SUBMIT);
    EXPECT_EQ(submit.buffer.name, create.buffer.name);
    EXPECT_EQ(submit.buffer.size, 38400u);  // the draw layer draws size / stride vertices
    EXPECT_EQ(submit.format, 9u);
    EXPECT_EQ(submit.topology, 2u);
    EXPECT_EQ(submit.program, 2u);
    EXPECT_EQ(submit.layer, 1u);
    // 19 floats of 4 bytes: a 4 by 4 identity matrix, then three ones.
    ASSERT_EQ(submit.instance.size(), 76u);
    f32 inst[19];
    memcpy(inst, submit.instance.data(), sizeof inst);
    for (int i = 0; i < 16; i++) EXPECT_EQ(inst[i], (i % 5 == 0) ? 1.0f : 0.0f) << "model element " << i;
    EXPECT_EQ(inst[16], 1.0f);
    EXPECT_EQ(inst[17], 1.0f);
    EXPECT_EQ(inst[18], 1.0f);
}

TEST_F(DbgDrawFixture, OneCallNeverSplitsAcrossChunks) {
    lines(1000, 0);
    lines(24, 1000);    // fills the first chunk exactly
    lines(2, 1024);     // needs a new one
    lines(1023, 1026);  // does not fit beside the 2
    EXPECT_EQ(chunk_count(dd->first_line_chunk), 3u);
    EXPECT_EQ(dd->first_line_chunk->count, 1024u);
    EXPECT_EQ(dd->first_line_chunk->next->count, 2u);
    EXPECT_EQ(dd->last_line_chunk->count, 1023u);
    // 1024 + 2 + 1023: the room left free in the second chunk is not counted.
    EXPECT_EQ(dd->line_vertex_count, 2049u);
}

TEST_F(DbgDrawFixture, PointsStagePositionRadiusAndColour) {
    Vec3 p[2] = {{1, 2, 3}, {4, 5, 6}};
    Vec3 c[2] = {{1, 0, 0}, {0, 1, 0}};
    // Two values per point: the first point takes 0.05 and 0.06, the second 0.07 and 0.08.
    f32 r[4] = {0.05f, 0.06f, 0.07f, 0.08f};
    // Points are added before lines on purpose, as the flush must still draw the lines first.
    dbgdraw_points(p, c, r, 2);
    lines(2, 0);
    dbgdraw_flush();

    auto submits = of_kind(GpuCall::SUBMIT);
    ASSERT_EQ(submits.size(), 2u);
    EXPECT_EQ(submits[0].program, 2u) << "lines first";
    EXPECT_EQ(submits[1].format, 13u);
    EXPECT_EQ(submits[1].topology, 1u);
    EXPECT_EQ(submits[1].program, 3u);
    EXPECT_EQ(submits[1].buffer.size, 96u);

    auto creates = of_kind(GpuCall::CREATE);
    ASSERT_EQ(creates.size(), 2u);
    const std::vector<u8> &d = creates[1].data;
    ASSERT_EQ(d.size(), 96u);
    f32 f[24];
    memcpy(f, d.data(), sizeof f);
    // Each point takes 12 floats, or 48 bytes, in three groups of four: position and a pad, the
    // two radius values and two pads, colour and a pad. Two points make the 96 bytes.
    const f32 want[24] = {1, 2, 3, 0, 0.05f, 0.06f, 0, 0, 1, 0, 0, 0,
                          4, 5, 6, 0, 0.07f, 0.08f, 0, 0, 0, 1, 0, 0};
    for (int i = 0; i < 24; i++) EXPECT_EQ(f[i], want[i]) << "float " << i;
}

TEST_F(DbgDrawFixture, BuffersAreReusedAndOnlyGrow) {
    lines(1000, 0);
    lines(200, 0);
    dbgdraw_flush();  // 1200 vertices: a new 38400-byte buffer
    auto creates = of_kind(GpuCall::CREATE);
    ASSERT_EQ(creates.size(), 1u);
    u32 first_name = creates[0].buffer.name;

    dbgdraw_reset();
    calls.clear();
    lines(600, 0);
    dbgdraw_flush();  // fewer: the same buffer, its first bytes replaced
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, GpuCall::UPDATE);
    EXPECT_EQ(calls[0].buffer.name, first_name);
    EXPECT_EQ(calls[0].size, 19200u);
    EXPECT_EQ(calls[1].buffer.name, first_name);
    // The submitted size is the 600 * 32 bytes in use, not the buffer's capacity, which stays at
    // 38400. Submitting the full capacity would draw stale vertices from the earlier flush.
    EXPECT_EQ(calls[1].buffer.size, 19200u);
    EXPECT_EQ(dd->line_capacity, 38400u);

    dbgdraw_reset();
    calls.clear();
    lines(1000, 0);
    lines(1000, 0);
    dbgdraw_flush();  // more: the old buffer goes, a larger one comes
    // 2000 * 32 = 64000 bytes exceed the 38400 available, so the flush deletes, creates and then
    // submits.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, GpuCall::DELETE);
    EXPECT_EQ(calls[0].buffer.name, first_name);
    EXPECT_EQ(calls[1].kind, GpuCall::CREATE);
    EXPECT_EQ(calls[1].size, 64000u);
    EXPECT_NE(calls[1].buffer.name, first_name);
    EXPECT_EQ(calls[2].buffer.name, calls[1].buffer.name);
    EXPECT_EQ(dd->line_capacity, 64000u);
}

TEST_F(DbgDrawFixture, PrimitivesStayUntilTheNextReset) {
    lines(4, 0);
    dbgdraw_flush();
    dbgdraw_flush();  // a paused frame shows the same set
    auto submits = of_kind(GpuCall::SUBMIT);
    ASSERT_EQ(submits.size(), 2u);
    EXPECT_EQ(submits[1].buffer.size, 128u);
    auto updates = of_kind(GpuCall::UPDATE);
    // The first flush created the buffer, so the second one updates it, and with the very same
    // bytes.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].data, of_kind(GpuCall::CREATE)[0].data);

    // Noted before the reset to show that the GPU buffer is kept even though the chunk list and
    // the count are cleared.
    u32 name = dd->line_buffer.name;
    dbgdraw_reset();
    calls.clear();
    dbgdraw_flush();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(dd->line_vertex_count, 0u);
    EXPECT_EQ(dd->first_line_chunk, nullptr);
    EXPECT_EQ(dd->line_buffer.name, name) << "buffers outlive the reset";
}

TEST_F(DbgDrawFixture, ChunksAreReusedAfterAReset) {
    lines(1000, 0);
    lines(1000, 0);
    Vec3 p[3] = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
    f32 r[6] = {};
    dbgdraw_points(p, p, r, 3);
    // The arena now holds two line chunks and one point chunk, as much as any later round needs.
    u64 high = arena_position(dd->arena);
    for (int step = 0; step < 3; step++) {
        dbgdraw_reset();
        lines(1000, 0);
        // Points now come between the two line calls, unlike in the first round, so reuse must not
        // depend on the order in which chunks are asked for.
        dbgdraw_points(p, p, r, 3);
        lines(1000, 0);
        EXPECT_EQ(arena_position(dd->arena), high) << "step " << step;
    }
    // A reused chunk starts empty and unlinked.
    EXPECT_EQ(chunk_count(dd->first_line_chunk), 2u);
    EXPECT_EQ(chunk_count(dd->first_point_chunk), 1u);
    EXPECT_EQ(dd->first_point_chunk->count, 3u);
    EXPECT_EQ(dd->line_vertex_count, 2000u);
    EXPECT_EQ(dd->point_count, 3u);
    dbgdraw_flush();
    auto creates = of_kind(GpuCall::CREATE);
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].size, 64000u);
    // 3 points of 48 bytes.
    EXPECT_EQ(creates[1].size, 144u);
    f32 f[12];
    // Byte 96 is where the third point starts. The positions were passed as colours too, so float
    // 0 (x) and float 8 (red) are both 3.
    memcpy(f, creates[1].data.data() + 96, sizeof f);
    EXPECT_EQ(f[0], 3.0f);
    EXPECT_EQ(f[8], 3.0f);
}

}  // namespace
