// Against a real driver: needs an X display (the e2e run starts a virtual one); skipped
// without one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "os/gfx/x11/os_gfx_x11.h"
#include "render/opengl/render_opengl_core.h"
#include "render/opengl/render_opengl_procs.h"

// The tests share one connection and one renderer, created once for the suite. A null render
// pointer is the sign that no usable context exists, and SetUp turns it into a skip.
class RenderGl : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        // Returning early leaves both pointers null, so SetUp skips each test instead of failing
        // it.
        if (!getenv("DISPLAY")) return;
        gfx = gfx_init();
        // DISPLAY can be set while no server answers, hence the second check on the connection
        // itself.
        if (gfx->display) render = render_init(gfx->display);
    }
    void SetUp() override {
        if (!render) GTEST_SKIP() << "no X display or no OpenGL 3.3 core context";
    }
    static GfxState *gfx;
    static RenderState *render;
};
GfxState *RenderGl::gfx = nullptr;
RenderState *RenderGl::render = nullptr;

// Builds a fresh copy of each program and expects no driver output, then checks that the renderer
// already holds its own copy from start-up.
TEST_F(RenderGl, ProgramsBuildSilently) {
    for (u32 kind = 0; kind < RENDER_PROGRAM_COUNT; kind++) {
        testing::internal::CaptureStderr();
        u32 program = render_program_build(render_program_desc(kind));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << kind;
        GLint linked = 0;
        gl.GetProgramiv(program, GL_LINK_STATUS, &linked);
        EXPECT_EQ(linked, GL_TRUE) << kind;
        EXPECT_NE(render->programs[kind], 0u);
    }
}

TEST_F(RenderGl, BrokenVertexShaderReportsThenLinkFails) {
    // Works on a copy of the descriptor, so the table entry the other tests build from stays
    // intact. The broken source lacks a semicolon after vec4(1.0).
    ProgramDesc desc = *render_program_desc(RENDER_PROGRAM_LIT_COLOR);
    static const char broken[] = "#version 330 core\nvoid main() { gl_Position = vec4(1.0) }\n";
    desc.vertex_source = RenderText{broken, sizeof(broken) - 1};
    testing::internal::CaptureStderr();
    render_program_build(&desc);
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 matches at the start of the text alone, so the vertex error must come
    // first. The link error follows, and the untouched fragment shader reports nothing.
    EXPECT_EQ(err.rfind("[Vertex shader 0] ", 0), 0u) << err;
    size_t link = err.find("[Linking shader 0] ");
    EXPECT_NE(link, std::string::npos) << err;
    EXPECT_EQ(err.find("[Fragment shader"), std::string::npos) << err;
}

TEST_F(RenderGl, TemporaryBuffersEndWithTheFrame) {
    GfxWindow *window = gfx_window_open(gfx);
    void *surface = render_window_equip(window->xid);
    ASSERT_NE(surface, nullptr);
    gfx_window_show(gfx, window);
    render_window_begin(surface, window->size);
    u32 a = render_temp_buffer(70000);
    u32 b = render_temp_buffer(92000);
    // IsBuffer is true once a buffer object exists, not for a name that was merely generated.
    EXPECT_TRUE(gl.IsBuffer(a));
    EXPECT_TRUE(gl.IsBuffer(b));
    render_window_end(surface);
    // Ending the frame deletes the temporary buffers and empties their list. The context must
    // still be current afterwards for these queries to mean anything.
    EXPECT_FALSE(gl.IsBuffer(a));
    EXPECT_FALSE(gl.IsBuffer(b));
    EXPECT_EQ(render->temp_buffers, nullptr);

    // Null data still allocates the 48 bytes, and this buffer is not tied to a frame.
    GpuBuffer buffer = gpu_buffer_create(GPU_BUFFER_STATIC, GPU_BUFFER_ELEMENT, 48, nullptr);
    EXPECT_TRUE(gl.IsBuffer(buffer.name));
    EXPECT_EQ(buffer.size, 48u);
    gfx_window_close(gfx, window);
}
