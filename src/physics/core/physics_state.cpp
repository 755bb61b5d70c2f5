// A world's state as bytes: the layout that must match, then the records value for value.
#include "physics/core/physics_state.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The magic's last byte is the format. Format 1 states, written before the settings held
// `stretch_solve`, carry the settings record without it (its first 72 bytes); they load
// with the stretch solved by sweeps, the one solve there was then. Format 2 carries the
// whole record.
static const char kStateMagic[8] = {'c', 'l', 's', 'i', 'm', 'w', 's', '2'};
static const u64 kSettingsBytesFormat1 = 72;
static_assert(offsetof(PhysWorldSettings, stretch_solve) == kSettingsBytesFormat1,
              "format 1 states hold the settings up to stretch_solve: fields are added after it");

// The settings record's bytes in a state of this format ('1' or '2'); 0: a format this
// build does not read.
static u64 state_settings_bytes(char format) {
    if (format == '1') return kSettingsBytesFormat1;
    // The length is this build's sizeof, so a settings record that changes size needs a new format
    // byte; otherwise format 2 states already written would be read with the wrong length.
    if (format == kStateMagic[7]) return sizeof(PhysWorldSettings);
    return 0;
}

// ---- byte cursors ----------------------------------------------------------------

// Writes through `out` when it is set; counts the bytes either way.
struct StateOut {
    // Null for a counting pass. When set, the buffer must hold everything written, as no bound is
    // checked here.
    u8 *out;
    u64 at;
    void bytes(const void *p, u64 n) {
        if (out) memcpy(out + at, p, n);
        at += n;
    }
    // Copies the object's raw memory, so a state only suits a build whose records have the same
    // layout and byte order.
    template <typename T>
    void value(const T &v) {
        bytes(&v, sizeof v);
    }
};

struct StateIn {
    const u8 *in;
    u64 size;
    u64 at;
    bool short_read;  // a read past the end: the state is cut short
    // Compares n with what is left rather than at + n with size, so a huge n cannot wrap around.
    // With size 100 and at 90, n = 20 exceeds 10: the flag is set and at stays 90. The flag
    // sticks, so a caller may make several reads and test it once afterwards.
    const u8 *bytes(u64 n) {
        if (short_read || n > size - at) {
            short_read = true;
            return nullptr;
        }
        const u8 *p = in + at;
        at += n;
        return p;
    }
    template <typename T>
    T value() {
        // A read past the end yields this zeroed value.
        T v{};
        if (const u8 *p = bytes(sizeof v)) memcpy(&v, p, sizeof v);
        return v;
    }
};

// ---- layout ------------------------------------------------------------------------

static const Pool *state_pool(const PhysWorld *w, u32 k) {
    // The order is part of the format: it fixes the layout bytes and the order of the counts in
    // the mismatch message. k must be below 4.
    const Pool *pools[4] = {&w->bodies, &w->shapes, &w->constraints, &w->joint_params};
    return pools[k];
}

// What must match for a state to fit a world: the slots of every pool and what they hold.
static void state_layout(StateOut *s, const PhysWorld *w) {
    // Each pool gives a 4-byte count, then 4 bytes per generation, so three body slots take 16
    // bytes. phys_world_state_check walks these same sizes to recover the counts.
    for (u32 k = 0; k < 4; k++) {
        const Pool *p = state_pool(w, k);
        s->value(p->count);
        s->bytes(p->generations, (u64)p->count * sizeof(i32));
    }
    const PhysShape *shapes = (const PhysShape *)w->shapes.items;
    // Every slot below count is included, live or not, just as the records are written.
    for (u32 i = 0; i < w->shapes.count; i++) {
        s->value(shapes[i].kind);
        s->value(shapes[i].body);
        s->value(shapes[i].vertex_count);
        s->value(shapes[i].face_count);
    }
    const PhysConstraint *constraints = (const PhysConstraint *)w->constraints.items;
    for (u32 i = 0; i < w->constraints.count; i++) s->value(constraints[i].kind);
}

// The order is magic, layout length, layout, bodies, shapes, constraints, joint parameters,
// settings, random generator. phys_world_state_check and phys_world_state_read step through the
// same order, so a change here must be made in both.
static void state_write(StateOut *s, const PhysWorld *w) {
    s->bytes(kStateMagic, sizeof kStateMagic);
    // The length goes in front of the layout, so the layout is first walked without a buffer just
    // to measure it.
    StateOut layout{nullptr, 0};
    state_layout(&layout, w);
    s->value(layout.at);
    state_layout(s, w);
    s->bytes(w->bodies.items, (u64)w->bodies.count * w->bodies.item_size);
    const PhysShape *shapes = (const PhysShape *)w->shapes.items;
    for (u32 i = 0; i < w->shapes.count; i++) {
        // The pointers are cleared in a copy: the world stays as it is, and the bytes do not
        // depend on where its geometry lies in memory.
        PhysShape shape = shapes[i];
        shape.vertices = nullptr;
        shape.face_indices = nullptr;
        shape.face_normals = nullptr;
        s->value(shape);
    }
    const PhysConstraint *constraints = (const PhysConstraint *)w->constraints.items;
    for (u32 i = 0; i < w->constraints.count; i++) {
        PhysConstraint c = constraints[i];
        if (c.kind == PHYS_CONSTRAINT_MESH_VOLUME)
            c.mesh_volume.particles = nullptr, c.mesh_volume.triangles = nullptr;
        s->value(c);
    }
    s->bytes(w->joint_params.items, (u64)w->joint_params.count * w->joint_params.item_size);
    s->value(w->settings);
    s->value(w->random);
}

// ---- interface ---------------------------------------------------------------------

u64 phys_world_state_bytes(const PhysWorld *world) {
    // Runs the writer itself without a buffer, so the size cannot drift from what
    // phys_world_state_write produces.
    StateOut s{nullptr, 0};
    state_write(&s, world);
    return s.at;
}

void phys_world_state_write(const PhysWorld *world, u8 *out) {
    StateOut s{out, 0};
    state_write(&s, world);
}

u64 phys_world_state_check(const PhysWorld *world, const u8 *state, u64 size, char *error, u64 error_size) {
    StateIn r{state, size, 0, false};
    // With fewer than 8 bytes this is null; both format tests are then skipped and the short_read
    // test below reports the truncation.
    const u8 *magic = r.bytes(sizeof kStateMagic);
    if (magic && memcmp(magic, kStateMagic, sizeof kStateMagic - 1) != 0) {
        snprintf(error, error_size, "state: not a clothsim world state");
        return 0;
    }
    const u64 settings_bytes = magic ? state_settings_bytes((char)magic[7]) : 0;
    if (magic && settings_bytes == 0) {
        snprintf(error, error_size,
                 "state: written in format '%c', which this build does not read (it reads formats 1 and 2)",
                 (char)magic[7]);
        return 0;
    }
    u64 layout_size = r.value<u64>();
    // layout_size comes from the state, so the layout may be looked at only after the short_read
    // test.
    const u8 *layout = r.bytes(layout_size);
    if (r.short_read) {
        snprintf(error, error_size, "state: truncated or not a clothsim state");
        return 0;
    }
    StateOut mine{nullptr, 0};
    state_layout(&mine, world);
    u8 *own = (u8 *)malloc(mine.at ? mine.at : 1);
    StateOut fill{own, 0};
    state_layout(&fill, world);
    // Lengths are compared first, so memcmp stays within both buffers.
    bool same = layout_size == mine.at && memcmp(layout, own, mine.at) == 0;
    free(own);
    if (!same) {
        u32 counts[4] = {0, 0, 0, 0};
        // Rereads the counts for the message only. A count of 3 at offset 0 moves at to 16, where
        // the next pool's count starts; if the layout ends early, the remaining counts stay 0.
        for (u64 k = 0, at = 0; k < 4 && at + 4 <= layout_size; k++) {
            memcpy(&counts[k], layout + at, 4);
            at += 4 + (u64)counts[k] * 4;
        }
        snprintf(
            error, error_size,
            "state: taken from a world of another shape (the state has %u body slots, %u shapes, %u "
            "constraints, %u joint parameters, or other objects in them; this world has %u body slots, %u "
            "shapes, %u constraints, %u joint parameters); nothing was changed",
            counts[0], counts[1], counts[2], counts[3], world->bodies.count, world->shapes.count,
            world->constraints.count, world->joint_params.count);
        return 0;
    }
    // This world's counts can be used because the layouts matched. The reads only move the cursor.
    // Shapes and constraints are written by sizeof but skipped by item_size, so the two must
    // agree.
    for (u32 k = 0; k < 4; k++) r.bytes((u64)state_pool(world, k)->count * state_pool(world, k)->item_size);
    r.bytes(settings_bytes);
    r.bytes(sizeof(PhysRandom));
    if (r.short_read) {
        snprintf(error, error_size, "state: truncated or not a clothsim state");
        return 0;
    }
    // May be less than size: bytes after the state are accepted and left to the caller.
    return r.at;
}

void phys_world_state_read(PhysWorld *w, const u8 *state) {
    // The real size is not known here, so the limit is the largest u64 and short_read cannot stop
    // an overrun. The state must have passed phys_world_state_check against this world, with its
    // pools unchanged since.
    StateIn r{state, ~0ull, 0, false};
    const u64 settings_bytes = state_settings_bytes((char)r.bytes(sizeof kStateMagic)[7]);
    // The inner call reads the layout length and the outer one skips that many bytes. A 40-byte
    // layout leaves the cursor at 8 + 8 + 40 = 56, the first body. Counts and generations need no
    // restoring, as the check found them equal.
    r.bytes(r.value<u64>());
    const u8 *bodies = r.bytes((u64)w->bodies.count * w->bodies.item_size);
    memcpy(w->bodies.items, bodies, (u64)w->bodies.count * w->bodies.item_size);
    // Shapes and mesh-volume constraints keep this world's pointers.
    PhysShape *shapes = (PhysShape *)w->shapes.items;
    for (u32 i = 0; i < w->shapes.count; i++) {
        PhysShape s = r.value<PhysShape>();
        // The state holds null for these three, so they must be taken from the current record
        // before it is overwritten.
        s.vertices = shapes[i].vertices;
        s.face_indices = shapes[i].face_indices;
        s.face_normals = shapes[i].face_normals;
        shapes[i] = s;
    }
    PhysConstraint *constraints = (PhysConstraint *)w->constraints.items;
    for (u32 i = 0; i < w->constraints.count; i++) {
        PhysConstraint c = r.value<PhysConstraint>();
        // The layout check compared the kinds slot by slot, so this world's constraint i is a mesh
        // volume too and its pointers are the right ones to keep.
        if (c.kind == PHYS_CONSTRAINT_MESH_VOLUME) {
            c.mesh_volume.particles = constraints[i].mesh_volume.particles;
            c.mesh_volume.triangles = constraints[i].mesh_volume.triangles;
        }
        constraints[i] = c;
    }
    const u8 *joints = r.bytes((u64)w->joint_params.count * w->joint_params.item_size);
    memcpy(w->joint_params.items, joints, (u64)w->joint_params.count * w->joint_params.item_size);
    // A format 1 state leaves stretch_solve zero: the sweeps.
    PhysWorldSettings settings{};
    // Copied into a zeroed local, not straight into the world: 72 bytes of format 1 would
    // otherwise leave the world's previous stretch_solve in place.
    memcpy(&settings, r.bytes(settings_bytes), settings_bytes);
    w->settings = settings;
    w->random = r.value<PhysRandom>();
}
