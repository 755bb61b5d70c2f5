/*
 * Checks where the physics log sends its messages: to an installed sink, or to stderr when there
 * is none. One test provokes a real warning from the cloth mesh builder, the other logs directly,
 * and both read back what the sink recorded in the fixture.
 */
#include "physics/core/physics_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "physics/build/physics_cloth_mesh.h"
#include "physics_test_util.h"

namespace {

struct LogRecord {
    // The text is copied into a string, so a record does not depend on the message pointer after
    // the callback returns.
    PhysLogLevel level;
    std::string text;
};

void keep_record(PhysLogLevel level, const char *message, void *user) {
    ((std::vector<LogRecord> *)user)->push_back(LogRecord{level, message});
}

struct PhysLogTest : ::testing::Test {
    std::vector<LogRecord> records;
    void SetUp() override { physics_test_thread_ctx(); }
    // The sink outlasts a single test and its user pointer refers to this fixture's records, so it
    // must be removed before they are destroyed.
    void TearDown() override { phys_log_set_sink(nullptr, nullptr); }

    // Two vertices closer than two particle radii: the builder moves them apart and says so.
    void build_overlapping_mesh() {
        // The vertices are 0.05 apart, while two radii of 0.1 need 0.2.
        static const Vec3 v[] = {{0, 0, 0}, {0.05f, 0, 0}};
        static const u32 e[] = {0, 1};
        static const PhysConstraintTemplate any[] = {{0.0f, 1, {0, 0, 0}}};
        static const PhysConstraintTemplate *const rings[] = {any};
        static const i32 counts[] = {1};
        PhysWorld *world = phys_world_create(PhysWorldDesc{});
        PhysClothMeshDesc d{};
        d.mass = 1.0f;
        d.radius = 0.1f;
        d.vertices = v;
        d.vertex_count = 2;
        d.edges = e;
        d.edge_index_count = 2;
        d.ring_templates = rings;
        d.ring_template_counts = counts;
        d.ring_count = 1;
        PhysCloth cloth{};
        phys_add_cloth_mesh(&cloth, world, d);
        phys_world_destroy(world);
    }
};

TEST_F(PhysLogTest, ASinkTakesTheMessagesWithTheirLevelAndStderrStaysQuiet) {
    phys_log_set_sink(keep_record, &records);
    testing::internal::CaptureStderr();
    build_overlapping_mesh();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, PHYS_LOG_WARNING);
    EXPECT_EQ(records[0].text, "self collision at rest in cloth, moving apart") << "no trailing newline";

    phys_log_set_sink(nullptr, nullptr);
    testing::internal::CaptureStderr();
    build_overlapping_mesh();
    // Without a sink the same message goes to stderr and gains the newline that the sink's copy
    // lacks.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "self collision at rest in cloth, moving apart\n");
    EXPECT_EQ(records.size(), 1u) << "the removed sink hears nothing more";
}

TEST_F(PhysLogTest, LongMessagesArriveWhole) {
    phys_log_set_sink(keep_record, &records);
    // The whole message comes to 12 + 700 + 3 = 715 characters, so formatting through a shorter
    // fixed buffer would cut it and fail the comparison.
    std::string path(700, 'p');
    phys_log(PHYS_LOG_INFO, "cannot open %s: %d", path.c_str(), 2);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "cannot open " + path + ": 2");
}

}  // namespace
