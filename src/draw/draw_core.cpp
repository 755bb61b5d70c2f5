// Passes, hashed batches, instance chunks and the flush.
#include <cstring>

#include "draw/draw.h"
#include "os/gfx/x11/os_gfx_x11.h"
#include "render/opengl/render_opengl_procs.h"

// Collects a frame's draw submissions and replays them through OpenGL at the flush. Instances that
// share buffers, format, topology and program gather in one batch of the current pass, and their
// bytes grow in a list of chunks. The flush walks the passes in the order they were opened and
// turns a batch into one upload and at most one instanced draw. draw_frame_begin has to run before
// the first submission, and the flush before the next draw_frame_begin, which reclaims all the
// records. The state is per thread, so these calls belong on one thread.
thread_local DrawState *draw_state = nullptr;

// Indexed by DrawTopology, so the order must follow that enum; codes 0 and 4 both give triangles.
static const GLenum draw_primitives[DRAW_TOPOLOGY_COUNT] = {
    GL_TRIANGLES, GL_POINTS, GL_LINES, GL_LINE_STRIP, GL_TRIANGLES, GL_TRIANGLE_STRIP, 7,
};

// ---- frame and passes -----------------------------------------------------------

void draw_frame_begin() {
    Arena *arena;
    if (!draw_state) {
        arena = arena_create(1024, "src/draw/draw", 4);
    } else {
        // draw_state itself lives in this arena, so the arena pointer is read out before the reset
        // and stored again in the new record.
        arena = draw_state->arena;
        arena_reset(arena);
    }
    draw_state = arena_push_struct_zero<DrawState>(arena);
    draw_state->arena = arena;
}

// The last pass when it has kind `kind`, else a new one appended to the list.
static DrawPass *draw_select_pass(DrawState *d, i32 kind) {
    // Only the last pass is compared, which keeps submission order: scene, back faces, scene makes
    // three passes, not two.
    if (d->last_pass && d->last_pass->kind == kind) return d->last_pass;
    DrawPass *pass = arena_push_struct_zero<DrawPass>(d->arena);
    pass->kind = kind;
    // Viewport and matrices stay zero until draw_begin_pass fills them; draw_instance can open a
    // pass too, but does not set them.
    pass->params = arena_push_struct_zero<PassParams>(d->arena);
    if (d->last_pass)
        d->last_pass->next = pass;
    else
        d->first_pass = pass;
    d->last_pass = pass;
    d->pass_count += 1;
    return pass;
}

// Sets the viewport, scissor and matrices of the selected pass. They are read only at the flush,
// so a second call that lands on the same pass also changes the view for instances already
// submitted to it.
void draw_begin_pass(const GfxWindow *window, Camera *camera, u32 layer, i32 back_faces) {
    f32 w = window ? window->size[0] : 0.0f, h = window ? window->size[1] : 0.0f;
    // A window that was never mapped (or is folded to nothing) has no aspect: keep the last.
    if (w > 0.0f && h > 0.0f) camera->aspect = w / h;
    // Done before the state check, so the camera's projection is kept current in runs that draw
    // nothing.
    camera_update_projection(camera);
    if (!draw_state) return;

    DrawPass *pass = draw_select_pass(draw_state, back_faces ? DRAW_PASS_BACK_FACES : (i32)layer);
    PassParams *p = pass->params;
    p->viewport[0] = p->viewport[1] = 0.0f;
    p->viewport[2] = w;
    p->viewport[3] = h;
    memcpy(p->scissor, p->viewport, sizeof(p->scissor));
    // The view is copied as it stands: camera_update_view must have run since the eye or target
    // last moved.
    p->view = camera->view;
    p->projection = camera->projection;
}

// ---- batches --------------------------------------------------------------------

struct DrawBatchKey {  // 32 bytes, gaps zero
    u32 vertex_buffer_name;
    u32 vertex_buffer_size;
    u32 vertex_format;
    // Takes part in the hash, so it has to hold the same value in every key.
    u32 zero;
    u32 index_buffer_name;
    u32 index_buffer_size;
    u32 topology;
    u32 program;
};
// Eight 4-byte fields leave no padding, whose undefined bytes would give equal keys different
// hashes.
static_assert(sizeof(DrawBatchKey) == 32, "batch key is hashed byte by byte");

u64 draw_batch_hash(GpuBuffer vertex_buffer, u32 vertex_format, GpuBuffer index_buffer, u32 topology,
                    u32 program) {
    DrawBatchKey key = {vertex_buffer.name, vertex_buffer.size, vertex_format, 0,
                        index_buffer.name,  index_buffer.size,  topology,      program};
    const u8 *bytes = (const u8 *)&key;
    u64 hash = 5381;
    // Unsigned overflow wraps, which is harmless here. With a first byte of 1 the hash becomes
    // 5381 * 33 + 1 = 177574.
    for (u32 i = 0; i < sizeof(key); i++) hash = hash * 33 + bytes[i];
    return hash;
}

static bool draw_batch_matches(const DrawBatch *b, u64 hash, GpuBuffer vb, u32 format, GpuBuffer ib,
                               u32 topology, u32 program) {
    // The fields are compared as well as the hash, so two meshes whose keys happen to
    // hash alike are never drawn as one.
    return b->hash == hash && b->vertex_buffer.name == vb.name && b->vertex_buffer.size == vb.size &&
           b->vertex_format == format && b->index_buffer.name == ib.name && b->index_buffer.size == ib.size &&
           b->topology == topology && b->program == program;
}

// Finds or creates the batch for this key, then copies the instance into its last chunk, so the
// caller's record may be a local variable.
void draw_instance(GpuBuffer vertex_buffer, u32 vertex_format, GpuBuffer index_buffer, u32 topology,
                   u32 program, const void *instance, u64 instance_size, u32 layer, i32 back_faces) {
    DrawState *d = draw_state;
    // A size of zero would become the batch's stride, by which the flush divides.
    if (!d || instance_size == 0) return;
    PassParams *p = draw_select_pass(d, back_faces ? DRAW_PASS_BACK_FACES : (i32)layer)->params;
    // The table is allocated at the first submission; a pass that was only begun keeps a count of
    // 0 and the flush finds nothing to walk.
    if (p->bucket_count == 0) {
        p->bucket_count = DRAW_BUCKET_COUNT;
        p->buckets = arena_push_array_zero<DrawBatch *>(d->arena, DRAW_BUCKET_COUNT);
    }

    u64 hash = draw_batch_hash(vertex_buffer, vertex_format, index_buffer, topology, program);
    DrawBatch **bucket = &p->buckets[hash % p->bucket_count];
    DrawBatch *batch = *bucket;
    while (batch &&
           !draw_batch_matches(batch, hash, vertex_buffer, vertex_format, index_buffer, topology, program))
        batch = batch->next;
    if (!batch) {
        batch = arena_push_struct_zero<DrawBatch>(d->arena);
        // New batches go to the head of the chain. Draw order within a pass therefore follows the
        // hash and not the order of submission.
        batch->next = *bucket;
        *bucket = batch;
        batch->hash = hash;
        // The first instance fixes the stride for the whole batch.
        batch->instance_stride = instance_size;
        batch->vertex_buffer = vertex_buffer;
        batch->vertex_format = vertex_format;
        batch->index_buffer = index_buffer;
        batch->topology = topology;
        batch->program = program;
    }

    u64 stride = batch->instance_stride;
    InstanceChunk *chunk = batch->last_chunk;
    // A chunk holds exactly 128 records: with 92-byte instances that is 11776 bytes, and the 129th
    // opens a new chunk.
    if (!chunk || chunk->used + stride > chunk->capacity) {
        chunk = arena_push_struct_zero<InstanceChunk>(d->arena);
        chunk->capacity = DRAW_CHUNK_INSTANCES * stride;
        chunk->data = (u8 *)arena_push_aligned(d->arena, chunk->capacity, 16);
        // A record shorter than the stride leaves the rest of its slot at these zeros.
        memset(chunk->data, 0, chunk->capacity);
        if (batch->last_chunk)
            batch->last_chunk->next = chunk;
        else
            batch->first_chunk = chunk;
        batch->last_chunk = chunk;
        batch->chunk_count += 1;
    }
    // The batch's stride is fixed; a record of another size never writes past its slot.
    memcpy(chunk->data + chunk->used, instance, instance_size < stride ? instance_size : stride);
    chunk->used += stride;
    batch->instance_bytes += stride;
}

// ---- flush ----------------------------------------------------------------------

static void draw_batch_execute(const RenderState *r, const DrawPass *pass, const DrawBatch *batch) {
    const ProgramDesc *desc = render_program_desc(batch->program);
    // Leaves before the program code is used as an index into the program table.
    if (!desc) return;
    GLuint program = r->programs[batch->program];
    gl.UseProgram(program);
    gl.UniformMatrix4fv(gl.GetUniformLocation(program, "u_projection"), 1, GL_FALSE,
                        pass->params->projection.e);
    gl.UniformMatrix4fv(gl.GetUniformLocation(program, "u_view"), 1, GL_FALSE, pass->params->view.e);
    gl.Uniform1f(gl.GetUniformLocation(program, "u_flip"), pass->kind == DRAW_PASS_BACK_FACES ? -1.0f : 1.0f);
    if (desc->no_depth_test)
        gl.Disable(GL_DEPTH_TEST);
    else
        gl.Enable(GL_DEPTH_TEST);

    u32 vertex_stride = render_vertex_stride(batch->vertex_format);
    // glVertexAttribPointer records the buffer bound at the time of the call, so the vertex
    // attributes must be set up before the instance buffer is bound below.
    gl.BindBuffer(GL_ARRAY_BUFFER, batch->vertex_buffer.name);
    for (u64 i = 0; i < desc->vertex_attrib_count; i++) {
        // For vertex attributes the last field is a format bit, turned into an offset for this
        // batch's format; for instance attributes further down it is the byte offset itself.
        const AttribDesc &a = desc->vertex_attribs[i];
        gl.EnableVertexAttribArray(a.location);
        gl.VertexAttribPointer(
            a.location, (GLint)a.components, a.type, (GLboolean)a.normalized, (GLsizei)vertex_stride,
            (const void *)(uintptr_t)render_vertex_offset(batch->vertex_format, (u32)a.format_bit_or_offset));
    }

    // A batch too large for the standing instance buffer gets a temporary one; either way the
    // right buffer is bound for the upload.
    if (batch->instance_bytes > r->instance_buffer_size) {
        render_temp_buffer(batch->instance_bytes);  // leaves it bound
    } else {
        gl.BindBuffer(GL_ARRAY_BUFFER, r->instance_buffer);
    }
    u64 offset = 0;
    for (InstanceChunk *chunk = batch->first_chunk; chunk; chunk = chunk->next) {
        // Chunks are laid back to back. Each holds whole records, so instance n starts at n *
        // stride across chunk borders.
        gl.BufferSubData(GL_ARRAY_BUFFER, (GLintptr)offset, (GLsizeiptr)chunk->used, chunk->data);
        offset += chunk->used;
    }
    for (u64 i = 0; i < desc->instance_attrib_count; i++) {
        const AttribDesc &a = desc->instance_attribs[i];
        gl.EnableVertexAttribArray(a.location);
        gl.VertexAttribPointer(a.location, (GLint)a.components, a.type, (GLboolean)a.normalized,
                               (GLsizei)batch->instance_stride,
                               (const void *)(uintptr_t)a.format_bit_or_offset);
        // Advances once per instance instead of once per vertex.
        gl.VertexAttribDivisor(a.location, 1);
    }

    GLenum primitive =
        batch->topology < DRAW_TOPOLOGY_COUNT ? draw_primitives[batch->topology] : GL_TRIANGLES;
    GLsizei instances = (GLsizei)(batch->instance_bytes / batch->instance_stride);
    if (batch->index_buffer.name != 0) {
        gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, batch->index_buffer.name);
        // The index count comes from the buffer's byte size: 24 bytes are six 32-bit indices.
        gl.DrawElementsInstanced(primitive, (GLsizei)(batch->index_buffer.size / 4), GL_UNSIGNED_INT, nullptr,
                                 instances);
    } else if (vertex_stride > 0) {
        // The vertex count also comes from the byte size; with a stride of zero there is no count,
        // and nothing is drawn.
        gl.DrawArraysInstanced(primitive, 0, (GLsizei)(batch->vertex_buffer.size / vertex_stride), instances);
    }
}

void draw_flush() {
    const DrawState *d = draw_state;
    const RenderState *r = render_state;
    if (!d || !r) return;
    for (const DrawPass *pass = d->first_pass; pass; pass = pass->next) {
        // Callers' layer values become pass kinds unchecked, so kinds outside the enum are dropped
        // here.
        if (pass->kind < 0 || pass->kind > DRAW_PASS_BACK_FACES) continue;
        // With culling on, swapping the winding keeps the triangles that the other passes discard.
        gl.FrontFace(pass->kind == DRAW_PASS_BACK_FACES ? GL_CW : GL_CCW);
        const PassParams *p = pass->params;
        gl.Viewport((GLint)p->viewport[0], (GLint)p->viewport[1], (GLsizei)p->viewport[2],
                    (GLsizei)p->viewport[3]);
        gl.Scissor((GLint)p->scissor[0], (GLint)p->scissor[1], (GLsizei)p->scissor[2],
                   (GLsizei)p->scissor[3]);
        gl.Enable(GL_SCISSOR_TEST);
        gl.Enable(GL_CULL_FACE);
        for (u64 b = 0; b < p->bucket_count; b++) {
            for (const DrawBatch *batch = p->buckets[b]; batch; batch = batch->next)
                draw_batch_execute(r, pass, batch);
        }
        // The depth test was switched per batch, so it is put into a known state here along with
        // the other two.
        gl.Disable(GL_DEPTH_TEST);
        gl.Disable(GL_CULL_FACE);
        gl.Disable(GL_SCISSOR_TEST);
    }
}
