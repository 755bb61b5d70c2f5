// World creation defaults and the construction interface.
#include <gtest/gtest.h>

#include <cmath>

#include "physics/physics_random.h"
#include "physics_core_test_util.h"

TEST(PhysWorldCreate, ZeroDescGivesDefaults) {
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    EXPECT_EQ(w->settings.substeps, 16u);
    EXPECT_EQ(w->settings.gravity_y, -10.0f);
    EXPECT_EQ(w->settings.particle_cell_size, 0.01f);
    EXPECT_EQ(w->settings.particle_radius_max, 0.01f);
    EXPECT_EQ(w->settings.jacobi_iterations, 1u);
    EXPECT_EQ(w->settings.solver, 0u);
    EXPECT_EQ(w->settings.speed_limit_length, 0.0f);
    EXPECT_EQ(w->settings.speed_limit_factor, 1.0f);
    EXPECT_EQ(w->settings.ground_enabled, 0u);
    EXPECT_EQ(w->pre_substep, nullptr);
    EXPECT_EQ(w->bodies.capacity, 16u);
    EXPECT_EQ(w->constraints.capacity, 16u);
    phys_world_destroy(w);  // never stepped: nothing but arenas and pools to release
}

// Each descriptor field, set alone to a value other than its default, is what the world
// runs with; zero gravity is a value like any other.
TEST(PhysWorldCreate, EveryDescriptorFieldReachesTheWorld) {
#define FIELD(name, value)                                                                             \
    {                                                                                                  \
#name, [](PhysWorldDesc *                                                                      \
                  d) { d->name = value; }, [](const PhysWorldSettings *s) { return s->name == value; } \
    }
    struct Case {
        const char *field;
        void (*set)(PhysWorldDesc *);
        bool (*kept)(const PhysWorldSettings *);
    } cases[] = {
        FIELD(substeps, 7u),
        FIELD(gravity_y, 0.0f),
        FIELD(gravity_y, 3.5f),
        FIELD(speed_limit_length, 0.02f),
        FIELD(particle_cell_size, 0.03f),
        FIELD(particle_radius_max, 0.04f),
        FIELD(restitution_combine, 2u),
        FIELD(static_friction_combine, 1u),
        FIELD(dynamic_friction_combine, 2u),
        FIELD(solver, 1u),
        FIELD(jacobi_iterations, 4u),
        FIELD(ground_enabled, 1u),
        FIELD(ground_height, -0.5f),
        FIELD(damping, 0.25f),
        FIELD(record_contacts, 1u),
        FIELD(speed_limit_factor, 2.0f),
        FIELD(position_residuals, 1u),
    };
#undef FIELD
    for (const Case &c : cases) {
        PhysWorldDesc d{};
        c.set(&d);
        PhysWorld *w = phys_world_create(d);
        EXPECT_TRUE(c.kept(&w->settings)) << c.field;
        phys_world_destroy(w);
    }
    // The seed: two worlds seeded alike draw alike, differently seeded ones do not.
    PhysWorldDesc a{}, b{};
    b.seed = 7;
    PhysWorld *wa = phys_world_create(a), *wb = phys_world_create(b),
              *wc = phys_world_create(PhysWorldDesc{.seed = 7});
    u32 ra = phys_random_next(&wa->random), rb = phys_random_next(&wb->random),
        rc = phys_random_next(&wc->random);
    EXPECT_NE(ra, rb);
    EXPECT_EQ(rb, rc);
    phys_world_destroy(wa);
    phys_world_destroy(wb);
    phys_world_destroy(wc);
}

TEST(PhysWorldCreate, GivenValuesAreKept) {
    struct Case {
        f32 gravity, cell, radius;
    } cases[] = {{1e-30f, 0.5f, 0.2f}, {NAN, NAN, NAN}, {-3.0f, -1.0f, 1.0f}, {0.0f, 0.5f, 0.2f}};
    for (const Case &c : cases) {
        PhysWorldDesc d{};
        d.substeps = 32;
        d.gravity_y = c.gravity;
        d.particle_cell_size = c.cell;
        d.particle_radius_max = c.radius;
        d.jacobi_iterations = 3;
        d.solver = 1;
        PhysWorld *w = phys_world_create(d);
        EXPECT_EQ(w->settings.substeps, 32u);
        // Bitwise comparison keeps NaN honest.
        EXPECT_EQ(memcmp(&w->settings.gravity_y, &c.gravity, 4), 0);
        EXPECT_EQ(memcmp(&w->settings.particle_cell_size, &c.cell, 4), 0);
        EXPECT_EQ(memcmp(&w->settings.particle_radius_max, &c.radius, 4), 0);
        EXPECT_EQ(w->settings.jacobi_iterations, 3u);
        EXPECT_EQ(w->settings.solver, 1u);
        phys_world_destroy(w);
    }
}

TEST(PhysBuild, BodyOrientationAndShapeFilterDefaults) {
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    PhysBody b{};
    b.orientation = Quat{0, 0, 0, 0};
    PhysHandle h0 = phys_body_add(w, b);
    EXPECT_EQ(phys_body_get(w, h0)->orientation.w, 1.0f);
    b.orientation = Quat{0, 0, 0, 2};
    PhysHandle h1 = phys_body_add(w, b);
    EXPECT_EQ(phys_body_get(w, h1)->orientation.w, 2.0f);

    PhysShape s{};
    s.body = h0;
    PhysShape *s0 = phys_shape_get(w, phys_shape_add(w, s));
    EXPECT_EQ(s0->collision_group, 0xFFFFFFFFu);
    EXPECT_EQ(s0->collision_mask, 0xFFFFFFFFu);
    s.collision_mask = 1;
    PhysShape *s1 = phys_shape_get(w, phys_shape_add(w, s));
    EXPECT_EQ(s1->collision_group, 0u);
    EXPECT_EQ(s1->collision_mask, 1u);
    u64 f1 = (u64)s1->collision_mask << 32 | s1->collision_group;
    EXPECT_FALSE(phys_filter_test(f1, ~0ull));
    phys_world_destroy(w);
}

TEST(PhysBuild, FilterTest) {
    auto word = [](u32 group, u32 mask) { return (u64)mask << 32 | group; };
    EXPECT_TRUE(phys_filter_test(word(1, 2), word(2, 1)));
    EXPECT_FALSE(phys_filter_test(word(1, 2), word(2, 2)));
    EXPECT_FALSE(phys_filter_test(word(0, ~0u), word(~0u, ~0u)));
    EXPECT_TRUE(phys_handle_equal(handle_make(3, 1), handle_make(3, 1)));
    EXPECT_FALSE(phys_handle_equal(handle_make(3, 1), handle_make(3, 2)));
}

TEST(PhysBuild, SlotReuseInvalidatesOldHandles) {
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    PhysHandle a = phys_add_static_point(w, Vec3{0, 0, 0});
    PhysHandle b = phys_add_static_point(w, Vec3{1, 0, 0});
    phys_add_static_point(w, Vec3{2, 0, 0});
    phys_body_remove(w, handle_index(b));
    PhysHandle c = phys_add_static_point(w, Vec3{3, 0, 0});
    EXPECT_EQ(handle_index(c), handle_index(b));
    EXPECT_EQ(handle_generation(c), handle_generation(b) + 1);
    EXPECT_EQ(phys_body_get(w, b), nullptr);
    EXPECT_NE(phys_body_get(w, a), nullptr);
    // Many adds grow the pool; handles taken before stay valid.
    for (int i = 0; i < 40; i++) phys_add_static_point(w, Vec3{(f32)i, 0, 0});
    EXPECT_EQ(phys_body_get(w, c)->position.x, 3.0f);
    // A sphere removed from the end of the pool: its slot comes back for the next body and
    // the old handles (body and shape) name nothing.
    PhysBodyShape last = phys_add_sphere(w, PhysSphereDesc{.mass = 1.0f, .radius = 0.1f});
    phys_remove_body_shape(w, last);
    PhysBodyShape next = phys_add_sphere(w, PhysSphereDesc{.mass = 1.0f, .radius = 0.2f});
    EXPECT_EQ(handle_index(next.body), handle_index(last.body));
    EXPECT_EQ(phys_body_get(w, last.body), nullptr);
    EXPECT_EQ(phys_shape_get(w, last.shape), nullptr);
    EXPECT_NE(phys_body_get(w, next.body), nullptr);
    phys_world_destroy(w);
}

TEST(PhysBuild, StaticPoint) {
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    PhysBody *p = phys_body_get(w, phys_add_static_point(w, Vec3{1, 2, 3}));
    EXPECT_EQ(p->position.y, 2.0f);
    EXPECT_EQ(p->is_particle, 1u);
    EXPECT_EQ(p->gravity_disabled, 1u);
    EXPECT_EQ(p->inverse_mass, 0.0f);
    EXPECT_EQ(p->orientation.w, 1.0f);
    EXPECT_EQ(w->shapes.count, 0u);
    phys_world_destroy(w);
}

TEST(PhysBuild, SphereInertia) {
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    PhysSphereDesc d{};
    d.mass = 0.5f;
    d.radius = 0.1f;
    d.rotates = 1;
    d.dynamic_friction = 0.3f;
    PhysBodyShape r = phys_add_sphere(w, d);
    PhysBody *b = phys_body_get(w, r.body);
    EXPECT_EQ(b->rotates, 1u);
    EXPECT_NEAR(b->inverse_inertia.x, 500.0f, 1e-3);
    EXPECT_EQ(b->inverse_mass, 2.0f);
    PhysShape *s = phys_shape_get(w, r.shape);
    EXPECT_EQ(s->kind, (u32)PHYS_SHAPE_SPHERE);
    EXPECT_EQ(s->body, r.body);
    EXPECT_EQ(s->dynamic_friction, 0.3f);
    EXPECT_EQ(s->collision_mask, 0xFFFFFFFFu);

    d.rotates = 0;
    b = phys_body_get(w, phys_add_sphere(w, d).body);
    EXPECT_EQ(b->rotates, 0u);
    EXPECT_EQ(b->inverse_inertia.x, 0.0f);
    d.rotates = 1;
    d.radius = 0.0f;  // no finite inertia
    b = phys_body_get(w, phys_add_sphere(w, d).body);
    EXPECT_EQ(b->rotates, 0u);
    d.mass = NAN;
    b = phys_body_get(w, phys_add_sphere(w, d).body);
    EXPECT_EQ(b->inverse_mass, 0.0f);
    phys_world_destroy(w);
}

TEST(PhysBuild, BoxGeometryAndInertia) {
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    PhysBoxDesc d{};
    d.mass = 1.0f;
    d.half_extents = Vec3{0.03f, 0.02f, 0.02f};
    PhysBodyShape r = phys_add_box(w, d);
    PhysBody *b = phys_body_get(w, r.body);
    EXPECT_EQ(b->rotates, 1u);
    EXPECT_NEAR(b->inverse_inertia.x, 3750.0f, 0.05f);
    EXPECT_NEAR(b->inverse_inertia.y, 2307.692f, 0.05f);
    EXPECT_NEAR(b->inverse_inertia.z, 2307.692f, 0.05f);
    EXPECT_EQ(b->orientation.w, 1.0f);
    PhysShape *s = phys_shape_get(w, r.shape);
    EXPECT_NEAR(s->radius, sqrtf(0.0017f), 1e-7);
    ASSERT_EQ(s->vertex_count, 8u);
    ASSERT_EQ(s->face_count, 6u);
    ASSERT_EQ(s->face_index_count, 24u);
    EXPECT_EQ(s->vertices[5].x, 0.03f);
    EXPECT_EQ(s->vertices[5].y, -0.02f);
    EXPECT_EQ(s->vertices[5].z, 0.02f);
    // Every face's vertices lie on its plane, and the winding is outward (right hand).
    for (u32 f = 0; f < 6; f++) {
        Vec3 n = s->face_normals[f];
        const u32 *idx = &s->face_indices[4 * f];
        f32 plane = vec3_dot(n, s->vertices[idx[0]]);
        EXPECT_GT(plane, 0.0f);
        for (u32 j = 1; j < 4; j++) EXPECT_EQ(vec3_dot(n, s->vertices[idx[j]]), plane);
        Vec3 e1 = vec3_sub(s->vertices[idx[1]], s->vertices[idx[0]]);
        Vec3 e2 = vec3_sub(s->vertices[idx[2]], s->vertices[idx[1]]);
        EXPECT_GT(vec3_dot(vec3_cross(e1, e2), n), 0.0f) << "face " << f;
    }

    d.mass = 0.0f;
    d.orientation = Quat{0, 0, 0, 2};
    r = phys_add_box(w, d);
    b = phys_body_get(w, r.body);
    EXPECT_EQ(b->inverse_mass, 0.0f);
    EXPECT_EQ(b->rotates, 0u);
    EXPECT_EQ(b->orientation.w, 2.0f);  // stored as given
    EXPECT_EQ(phys_shape_get(w, r.shape)->face_count, 6u);

    phys_remove_body_shape(w, r);
    EXPECT_EQ(phys_body_get(w, r.body), nullptr);
    EXPECT_EQ(phys_shape_get(w, r.shape), nullptr);
    phys_world_destroy(w);
}
