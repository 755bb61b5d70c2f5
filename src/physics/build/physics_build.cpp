// Construction interface: pool families, filters, callbacks and the primitive builders.
#include "physics/build/physics_build.h"

// ---- pool families -------------------------------------------------------------

Quat phys_orientation_or_identity(Quat q) { return quat_is_degenerate(q) ? quat_identity() : q; }

// Only an all-zero scale counts as unset. A single zero component is kept, so (0, 1, 1) passes
// through unchanged.
Vec3 phys_scale_or_unit(Vec3 s) { return s.x == 0.0f && s.y == 0.0f && s.z == 0.0f ? Vec3{1, 1, 1} : s; }

// Takes the record by value, so replacing a degenerate orientation leaves the caller's copy alone.
// The topology counter moves on each add and remove of a body, shape or constraint, so a
// remembered value that differs means the set has changed.
PhysHandle phys_body_add(PhysWorld *world, PhysBody rec) {
    PhysHandle h = pool_add(&world->bodies);
    world->topology_version++;
    rec.orientation = phys_orientation_or_identity(rec.orientation);
    *(PhysBody *)pool_at(&world->bodies, handle_index(h)) = rec;
    return h;
}
bool phys_world_reserve_bodies(PhysWorld *world, u32 extra, void **old) {
    *old = nullptr;
    // Added in 64 bits so that the sum cannot wrap: a count of 4294967295 plus 1 gives 4294967296,
    // which fails the test below and returns false with *old null and the pool untouched.
    u64 need = (u64)world->bodies.count + extra;
    if (need > 0xFFFFFFFFull) return false;
    *old = pool_reserve(&world->bodies, (u32)need, true);
    return true;
}

PhysBody *phys_body_at(PhysWorld *world, u32 index) { return (PhysBody *)pool_at(&world->bodies, index); }
PhysBody *phys_body_get(PhysWorld *world, PhysHandle h) { return (PhysBody *)pool_get(&world->bodies, h); }
void phys_body_remove(PhysWorld *world, u32 index) {
    pool_remove(&world->bodies, index);
    world->topology_version++;
}

// The setters use the looked-up record directly, so the handle must name a live body.
void phys_body_set_position(PhysWorld *world, PhysHandle body, Vec3 position) {
    PhysBody *b = phys_body_get(world, body);
    b->position = position;
}

void phys_body_set_velocity(PhysWorld *world, PhysHandle body, Vec3 velocity) {
    PhysBody *b = phys_body_get(world, body);
    b->velocity = velocity;
}

// Stores the quaternion as given. The identity fallback of phys_body_add does not apply here, so
// the caller must pass a usable rotation.
void phys_body_set_orientation(PhysWorld *world, PhysHandle body, Quat orientation) {
    phys_body_get(world, body)->orientation = orientation;
}

void phys_body_set_angular_velocity(PhysWorld *world, PhysHandle body, Vec3 angular_velocity) {
    phys_body_get(world, body)->angular_velocity = angular_velocity;
}

void phys_body_move_kinematic(PhysWorld *world, PhysHandle body, Vec3 position) {
    PhysBody *b = phys_body_get(world, body);
    // Must come before the new position is written, or the starting point is lost. Moving from x =
    // 1 to x = 1.5 leaves previous_position at 1 and position at 1.5, while both velocities are
    // zero.
    b->previous_position = b->position;
    b->velocity = Vec3{0, 0, 0};
    b->angular_velocity = Vec3{0, 0, 0};
    b->position = position;
}

PhysHandle phys_shape_add(PhysWorld *world, PhysShape rec) {
    PhysHandle h = pool_add(&world->shapes);
    world->topology_version++;
    // Both words must be zero to count as unset; a zero group with a nonzero mask, or the reverse,
    // is stored as it is.
    if (rec.collision_group == 0 && rec.collision_mask == 0) {
        rec.collision_group = 0xFFFFFFFFu;
        rec.collision_mask = 0xFFFFFFFFu;
    }
    *(PhysShape *)pool_at(&world->shapes, handle_index(h)) = rec;
    return h;
}
PhysShape *phys_shape_at(PhysWorld *world, u32 index) { return (PhysShape *)pool_at(&world->shapes, index); }
PhysShape *phys_shape_get(PhysWorld *world, PhysHandle h) { return (PhysShape *)pool_get(&world->shapes, h); }
// Releases the shape's slot only. The body it refers to stays, and so do the vertex and face
// arrays that the builders put in the geometry arena.
void phys_shape_remove(PhysWorld *world, u32 index) {
    pool_remove(&world->shapes, index);
    world->topology_version++;
    // The step's near-pair lists index the shapes as they were.
    world->step.near_pairs_valid = 0;
}

PhysHandle phys_constraint_add(PhysWorld *world, PhysConstraint rec) {
    PhysHandle h = pool_add(&world->constraints);
    world->topology_version++;
    *(PhysConstraint *)pool_at(&world->constraints, handle_index(h)) = rec;
    return h;
}
PhysConstraint *phys_constraint_at(PhysWorld *world, u32 index) {
    return (PhysConstraint *)pool_at(&world->constraints, index);
}
PhysConstraint *phys_constraint_get(PhysWorld *world, PhysHandle h) {
    return (PhysConstraint *)pool_get(&world->constraints, h);
}
void phys_constraint_remove(PhysWorld *world, u32 index) {
    pool_remove(&world->constraints, index);
    world->topology_version++;
}

// Adding or removing joint parameters leaves topology_version alone, unlike bodies, shapes and
// constraints.
PhysHandle phys_joint_param_add(PhysWorld *world, PhysJointParam rec) {
    PhysHandle h = pool_add(&world->joint_params);
    *(PhysJointParam *)pool_at(&world->joint_params, handle_index(h)) = rec;
    return h;
}
PhysJointParam *phys_joint_param_at(PhysWorld *world, u32 index) {
    return (PhysJointParam *)pool_at(&world->joint_params, index);
}
PhysJointParam *phys_joint_param_get(PhysWorld *world, PhysHandle h) {
    return (PhysJointParam *)pool_get(&world->joint_params, h);
}
void phys_joint_param_remove(PhysWorld *world, u32 index) { pool_remove(&world->joint_params, index); }

// Both bodies must already be in the world, since the constraint stores their handles and nothing
// here checks them.
PhysHandle phys_add_distance(PhysWorld *world, PhysHandle a, PhysHandle b, f32 rest_length, f32 compliance) {
    PhysConstraint c{};
    c.kind = PHYS_CONSTRAINT_DISTANCE;
    c.compliance = compliance;
    c.body_a = a;
    c.body_b = b;
    c.distance.rest_length = rest_length;
    return phys_constraint_add(world, c);
}

PhysHandle phys_add_anchor(PhysWorld *world, PhysAnchorDesc d) {
    PhysConstraint c{};
    c.kind = PHYS_CONSTRAINT_ANCHOR;
    c.compliance = d.compliance;
    c.body_a = d.body_a;
    c.body_b = d.body_b;
    c.anchor.anchor_a = d.anchor_a;
    c.anchor.anchor_b = d.anchor_b;
    c.anchor.rest_length = d.rest_length;
    c.anchor.pull_only = d.pull_only;
    return phys_constraint_add(world, c);
}

// ---- filters and handles -------------------------------------------------------

bool phys_filter_test(u64 a, u64 b) {
    // Each argument packs two 32-bit words, the low half passed first: 0x0000000200000001 is
    // handed on as 1, then 2.
    return phys_filter_accepts((u32)a, (u32)(a >> 32), (u32)b, (u32)(b >> 32));
}

bool phys_handle_equal(PhysHandle a, PhysHandle b) { return a == b; }

// ---- substep callbacks ---------------------------------------------------------

void phys_set_pre_substep_callback(PhysWorld *world, PhysSubstepFn fn, void *user) {
    // There is one slot per callback kind, so a second call replaces the first. The user pointer
    // is stored as given and must stay valid until it is replaced or cleared.
    world->pre_substep = fn;
    world->pre_substep_user = user;
}
void phys_clear_pre_substep_callback(PhysWorld *world) {
    world->pre_substep = nullptr;
    world->pre_substep_user = nullptr;
}
void phys_set_post_substep_callback(PhysWorld *world, PhysSubstepFn fn, void *user) {
    world->post_substep = fn;
    world->post_substep_user = user;
}
void phys_clear_post_substep_callback(PhysWorld *world) {
    world->post_substep = nullptr;
    world->post_substep_user = nullptr;
}

// ---- primitive builders --------------------------------------------------------

PhysHandle phys_add_static_point(PhysWorld *world, Vec3 p) {
    // Adds a body without a shape, which gives constraints something fixed to attach to.
    PhysBody b{};
    b.position = p;
    b.is_particle = 1;
    b.gravity_disabled = 1;
    // Identity, like every other builder, so anchor offsets on the point are not turned.
    b.orientation = quat_identity();
    return phys_body_add(world, b);
}

// Only fills a record and adds nothing to the world, which lets phys_add_sphere adjust it before
// the body is stored.
PhysBody phys_particle_body(Vec3 position, Vec3 velocity, f32 inverse_mass, f32 restitution) {
    PhysBody b{};
    b.position = position;
    b.velocity = velocity;
    b.is_particle = 1;
    b.orientation = quat_identity();
    b.inverse_mass = inverse_mass;
    b.restitution = restitution;
    return b;
}

PhysHandle phys_add_sphere_shape(PhysWorld *world, PhysHandle body, f32 radius, f32 static_friction,
                                 f32 dynamic_friction) {
    PhysShape s{};
    s.kind = PHYS_SHAPE_SPHERE;
    s.body = body;
    s.radius = radius;
    s.static_friction = static_friction;
    s.dynamic_friction = dynamic_friction;
    s.collision_group = 0xFFFFFFFFu;
    s.collision_mask = 0xFFFFFFFFu;
    return phys_shape_add(world, s);
}

PhysBodyShape phys_add_particle(PhysWorld *world, PhysParticleDesc d) {
    // The body has to be added first because the shape record stores its handle.
    PhysHandle body =
        phys_body_add(world, phys_particle_body(d.position, d.velocity, d.inverse_mass, d.restitution));
    return PhysBodyShape{body,
                         phys_add_sphere_shape(world, body, d.radius, d.static_friction, d.dynamic_friction)};
}

PhysBodyShape phys_add_sphere(PhysWorld *world, PhysSphereDesc d) {
    // A particle's body, turning or not as asked.
    PhysBody b =
        phys_particle_body(d.position, d.velocity, d.mass > 0.0f ? 1.0f / d.mass : 0.0f, d.restitution);
    // Overrides the 1 that phys_particle_body set. A mass of zero or less has already become an
    // inverse mass of 0, and it skips the inertia below as well.
    b.is_particle = d.is_particle;
    if (d.mass > 0.0f) {
        f32 r2 = d.radius * d.radius;
        // A zero radius has no finite inertia: such a sphere does not rotate; nor does a
        // particle, ever.
        if (d.rotates && r2 > 0.0f && !d.is_particle) {
            // Inverse of a solid sphere's inertia, 2/5 m r², equal about all three axes. Mass 2
            // and radius 0.5 give 2.5 / (2 * 0.25) = 5.
            f32 ii = 2.5f / (d.mass * r2);
            b.rotates = 1;
            b.inverse_inertia = Vec3{ii, ii, ii};
        }
    }
    PhysHandle body = phys_body_add(world, b);
    return PhysBodyShape{body,
                         phys_add_sphere_shape(world, body, d.radius, d.static_friction, d.dynamic_friction)};
}

PhysBodyShape phys_add_box(PhysWorld *world, PhysBoxDesc d) {
    PhysBody b{};
    b.position = d.position;
    b.orientation = phys_orientation_or_identity(d.orientation);
    b.velocity = d.velocity;
    b.angular_velocity = d.angular_velocity;
    b.gravity_disabled = d.gravity_disabled;
    b.restitution = d.restitution;
    f32 hx = d.half_extents.x, hy = d.half_extents.y, hz = d.half_extents.z;
    if (d.mass > 0.0f) {
        b.inverse_mass = 1.0f / d.mass;
        // Squares of the full edge lengths, for a solid box's inertia of m/12 times the sum of the
        // other two squares; the 12 is applied on inversion. Mass 12 with half extents (0.5, 1,
        // 1.5) gives squares 1, 4 and 9, so dx = 156, dy = 120, dz = 60 and inverse inertia of
        // about (0.077, 0.1, 0.2).
        f32 x2 = (2.0f * hx) * (2.0f * hx), y2 = (2.0f * hy) * (2.0f * hy), z2 = (2.0f * hz) * (2.0f * hz);
        f32 dx = d.mass * (y2 + z2), dy = d.mass * (x2 + z2), dz = d.mass * (x2 + y2);
        // A box flat in two directions has no finite inertia: it does not rotate.
        if (dx > 0.0f && dy > 0.0f && dz > 0.0f) {
            // A box flat in just one direction still gets here: with hx = 0, dy and dz each keep
            // one nonzero square.
            b.rotates = 1;
            b.inverse_inertia = Vec3{12.0f / dx, 12.0f / dy, 12.0f / dz};
        }
    }
    PhysHandle body = phys_body_add(world, b);

    // Corners are relative to the body's centre, unrotated. Bits 0, 1 and 2 of the index choose
    // the sign of x, y and z, so corner 5 (binary 101) is (+hx, -hy, +hz). The face table below
    // depends on this numbering.
    Vec3 *vertices = arena_push_array<Vec3>(world->geometry_arena, 8);
    for (u32 i = 0; i < 8; i++)
        vertices[i] = Vec3{(i & 1) ? hx : -hx, (i & 2) ? hy : -hy, (i & 4) ? hz : -hz};
    // Four corner indices per face, in the same face order as the normals: -x, +x, -y, +y, -z, +z.
    // Each quad winds counter-clockwise seen from outside. The first, 0 4 6 2, has bit 0 clear in
    // every index, so it lies at -hx. Reordering one table means reordering the other.
    static const u32 faces[24] = {0, 4, 6, 2, 7, 5, 1, 3, 0, 1, 5, 4, 7, 3, 2, 6, 0, 2, 3, 1, 7, 6, 4, 5};
    static const Vec3 normals[6] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    u32 *face_indices = arena_push_array<u32>(world->geometry_arena, 24);
    memcpy(face_indices, faces, sizeof faces);
    Vec3 *face_normals = arena_push_array<Vec3>(world->geometry_arena, 6);
    memcpy(face_normals, normals, sizeof normals);

    PhysShape s{};
    s.kind = PHYS_SHAPE_POLYHEDRON;
    s.body = body;
    // Half the box's diagonal, the distance from the centre to every corner: half extents (1, 2,
    // 2) give 3.
    s.radius = sqrtf(hx * hx + hy * hy + hz * hz);
    s.static_friction = d.static_friction;
    s.dynamic_friction = d.dynamic_friction;
    // Passed on unchanged, since phys_shape_add turns a group and mask that are both zero into all
    // ones.
    s.collision_group = d.collision_group;
    s.collision_mask = d.collision_mask;
    s.face_vertex_count = 4;
    s.vertices = vertices;
    s.vertex_count = 8;
    s.face_indices = face_indices;
    s.face_index_count = 24;
    s.face_normals = face_normals;
    s.face_count = 6;
    PhysHandle shape = phys_shape_add(world, s);
    return PhysBodyShape{body, shape};
}

void phys_remove_body_shape(PhysWorld *world, PhysBodyShape pair) {
    // The shape goes first, so that no shape is left referring to a removed body. Constraints on
    // the body are not looked for here; the caller has to remove them.
    phys_shape_remove(world, handle_index(pair.shape));
    phys_body_remove(world, handle_index(pair.body));
}
