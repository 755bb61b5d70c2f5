/*
 * Checks the renderer's pure logic, which needs neither a display nor a GL context: parsing
 * version strings, searching extension lists, opening shared libraries, and the layout of vertices
 * and instance records. Each test calls its functions directly and shares no state with the
 * others, so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include "render/opengl/render_opengl_core.h"
#include "render/opengl/render_opengl_procs.h"

TEST(RenderGlVersion, ParsesDesktopAndEmbeddedStrings) {
    struct Case {
        const char *text;
        bool ok;
        i32 major, minor;
    };
    // Any known prefix, with or without a profile suffix, is skipped before the number. Parsing
    // stops after the minor part, so "3.3.0" gives 3 and 3. A prefix without a number fails just
    // like empty or null text.
    const Case cases[] = {
        {"4.6 (Core Profile) Mesa 22.3.6", true, 4, 6},
        {"OpenGL ES 3.2 Mesa 22.3.6", true, 3, 2},
        {"OpenGL ES-CM 1.1 vendor", true, 1, 1},
        {"OpenGL ES-CL 1.0", true, 1, 0},
        {"OpenGL SC 2.0", true, 2, 0},
        {"3.3.0 NVIDIA 535.0", true, 3, 3},
        {"", false, 0, 0},
        {"OpenGL ES", false, 0, 0},
        {nullptr, false, 0, 0},
    };
    for (const Case &c : cases) {
        i32 major = -1, minor = -1;
        EXPECT_EQ(render_gl_parse_version(c.text, &major, &minor), c.ok) << (c.text ? c.text : "(null)");
        if (c.ok) {
            EXPECT_EQ(major, c.major) << c.text;
            EXPECT_EQ(minor, c.minor) << c.text;
        }
    }
}

// "EGL_KHR_create" begins a listed name and "KHR_create_context" ends one, so a plain substring
// search would wrongly accept both. A null list counts as empty.
TEST(RenderLoader, ExtensionListMatchesWholeNamesOnly) {
    const char *list = "EGL_KHR_gl_colorspace EGL_KHR_create_context EGL_EXT_buffer_age";
    EXPECT_TRUE(render_extension_listed(list, "EGL_KHR_gl_colorspace"));
    EXPECT_TRUE(render_extension_listed(list, "EGL_EXT_buffer_age"));
    EXPECT_FALSE(render_extension_listed(list, "EGL_KHR_create"));
    EXPECT_FALSE(render_extension_listed(list, "KHR_create_context"));
    EXPECT_FALSE(render_extension_listed(nullptr, "EGL_EXT_buffer_age"));
}

// Names are tried in order, and the index of the one that opened is reported. This needs
// libEGL.so.1 on the machine.
TEST(RenderLoader, FallsBackToTheSecondLibraryName) {
    const char *names[] = {"libclothsim-absent.so.1", "libEGL.so.1"};
    i32 which = -1;
    void *library = render_library_open(names, 2, &which);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(which, 1);
    const char *none[] = {"libclothsim-absent.so.1", "libclothsim-absent.so"};
    EXPECT_EQ(render_library_open(none, 2, &which), nullptr);
    // The earlier call left 1 here, so -1 proves that failure writes the index too.
    EXPECT_EQ(which, -1);
}

// Each bit that is set adds 16 bytes, and absent attributes take no space. For 13 (8 + 4 + 1)
// colour sits at 32; without the 4, in 9, it moves down to 16.
TEST(RenderVertexFormat, StrideAndOffsetsFollowTheBits) {
    EXPECT_EQ(render_vertex_stride(3), 32u);
    EXPECT_EQ(render_vertex_stride(7), 48u);
    EXPECT_EQ(render_vertex_stride(13), 48u);
    EXPECT_EQ(render_vertex_offset(13, RENDER_VERTEX_POSITION), 0u);
    EXPECT_EQ(render_vertex_offset(13, RENDER_VERTEX_TEXCOORD), 16u);
    EXPECT_EQ(render_vertex_offset(13, RENDER_VERTEX_COLOR), 32u);
    EXPECT_EQ(render_vertex_offset(9, RENDER_VERTEX_COLOR), 16u);
}

TEST(RenderPrograms, InstanceLayoutsMatchTheirRecords) {
    // The last instance attribute ends inside the record each program expects.
    const u32 record[RENDER_PROGRAM_COUNT] = {76, 92, 64, 0, 68};
    for (u32 kind = 0; kind < RENDER_PROGRAM_COUNT; kind++) {
        const ProgramDesc *d = render_program_desc(kind);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->kind, kind);
        // Starts at 0, so a program without instance attributes yields 0, as kind 3 expects.
        // Taking the maximum makes the order of the attributes irrelevant.
        u64 end = 0;
        for (u64 i = 0; i < d->instance_attrib_count; i++) {
            const AttribDesc &a = d->instance_attribs[i];
            // For instance attributes the field holds a byte offset, and each component takes 4
            // bytes.
            end = std::max<u64>(end, a.format_bit_or_offset + 4ull * a.components);
        }
        EXPECT_EQ(end, record[kind]) << kind;
        // Kinds 2 and 3 draw without a depth test, and kind 3 alone has a geometry shader.
        EXPECT_EQ(d->no_depth_test, kind == 2 || kind == 3 ? 1u : 0u);
        EXPECT_EQ(d->geometry_source.text != nullptr, kind == 3);
    }
}
