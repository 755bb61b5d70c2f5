/*
 * Drives the mouse drag, the camera controls and the debug overlay switches with made-up input and
 * checks the world, camera or state they leave behind. The drag tests build a world holding one
 * particle, turn a world point into a window pixel with the start camera and press there;
 * mouse_drag_step then picks along the ray through that pixel, adds a target body and an anchor
 * constraint, and removes both on release. The camera tests feed pointer deltas or scroll notches
 * to camera_control_step and compare eye and target. In the drag tests InputState carries the
 * pointer position from frame to frame, so the order of calls matters.
 */
#include "demos/demos_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/common_thread.h"
#include "draw/draw.h"
#include "input/input.h"
#include "physics/build/physics_build.h"
#include "physics/debug/physics_debug.h"

namespace {

const f32 kWindow[2] = {800.0f, 400.0f};

// The application's start-up camera.
Camera start_camera() {
    Camera c{};
    c.fov_y = 0.7853982f;
    c.aspect = 2.0f;
    c.near_plane = 0.1f;
    c.far_plane = 100.0f;
    c.eye = {0, 4, 7};
    c.target = {0, 0.3f, 0};
    camera_update_projection(&c);
    camera_update_view(&c);
    return c;
}

// Window pixel of a world point.
void pixel_of(const Camera &c, Vec3 p, f32 *x, f32 *y) {
    Mat4 vp = mat4_mul(c.projection, c.view);
    // Normalized coordinates run from -1 to 1 with y up, window pixels from the top left with y
    // down, hence the flip: a point at the centre, (0, 0), lands on pixel (400, 200).
    Vec3 ndc = mat4_transform_point(vp, p);
    *x = (ndc.x + 1.0f) * 0.5f * kWindow[0];
    *y = (1.0f - ndc.y) * 0.5f * kWindow[1];
}

// pool.count also covers removed slots that lie before the last live one, so the live ones are
// counted singly.
u32 live_count(const Pool &pool) {
    u32 n = 0;
    for (u32 i = 0; i < pool.count; i++) n += pool_is_live(&pool, i);
    return n;
}

void expect_vec3_near(Vec3 a, Vec3 b, f32 tol, const char *what) {
    EXPECT_NEAR(a.x, b.x, tol) << what;
    EXPECT_NEAR(a.y, b.y, tol) << what;
    EXPECT_NEAR(a.z, b.z, tol) << what;
}

// ---- mouse drag ----------------------------------------------------------------

struct DragFixture : ::testing::Test {
    PhysWorld *world = nullptr;
    MouseDrag drag{};
    InputState input{};
    Camera camera = start_camera();
    PhysBodyShape particle{};

    static void SetUpTestSuite() {
        if (!thread_ctx_get()) thread_ctx_init_current();
    }
    void SetUp() override {
        world = phys_world_create(PhysWorldDesc{});
        drag.arena = arena_create(1024, "tests/demos/demos_helpers_test", 1);
        PhysSphereDesc d{};
        d.mass = 0.01f;
        d.position = {0.5f, 0.3f, 0.5f};
        d.radius = 0.05f;
        d.is_particle = 1;
        particle = phys_add_sphere(world, d);
    }
    void TearDown() override {
        phys_world_destroy(world);
        arena_destroy(drag.arena);
    }
    // One frame of input: the pointer at (x, y), the left button as given.
    i32 frame(f32 x, f32 y, bool down, bool pressed) {
        // The moved flag and the delta come from the previous frame's position, so they are worked
        // out before it is overwritten. The first frame measures from (0, 0).
        input.mouse_moved = (x != input.mouse_position[0] || y != input.mouse_position[1]);
        input.mouse_delta[0] = x - input.mouse_position[0];
        input.mouse_delta[1] = y - input.mouse_position[1];
        input.mouse_position[0] = x;
        input.mouse_position[1] = y;
        input.key_down[GFX_KEY_MOUSE_LEFT] = down;
        input.key_pressed[GFX_KEY_MOUSE_LEFT] = pressed;
        return mouse_drag_step(&drag, world, &camera, &input, kWindow);
    }
    i32 press_on(Vec3 p) {
        f32 x, y;
        pixel_of(camera, p, &x, &y);
        return frame(x, y, true, true);
    }
};

TEST_F(DragFixture, ClickOnNothingStartsNoDrag) {
    EXPECT_EQ(frame(5, 5, true, true), 0);
    EXPECT_EQ(drag.active, 0);
    EXPECT_EQ(live_count(world->bodies), 1u);
    EXPECT_EQ(live_count(world->constraints), 0u);
}

TEST_F(DragFixture, GrabAddsTargetAndAnchorAtTheHitPoint) {
    ASSERT_EQ(press_on({0.5f, 0.3f, 0.5f}), 1);
    EXPECT_EQ(live_count(world->bodies), 2u);
    EXPECT_EQ(live_count(world->constraints), 1u);

    const PhysBody *target = phys_body_get(world, drag.target);
    ASSERT_NE(target, nullptr);
    // With zero inverse mass and no gravity, neither constraint forces nor falling move the
    // target: it stays where the pointer puts it and pulls on the picked body.
    EXPECT_EQ(target->is_particle, 1u);
    EXPECT_NE(target->gravity_disabled, 0u);
    EXPECT_EQ(target->inverse_mass, 0.0f);
    // The hit point lies on the particle's surface, on the eye's side.
    Vec3 c = {0.5f, 0.3f, 0.5f};
    EXPECT_NEAR(vec3_length(vec3_sub(target->position, c)), 0.05f, 1e-4f);
    // A negative dot product with the ray direction means the hit is on the near side. The ray's
    // exit point is 0.05 from the centre as well and would pass the distance check above.
    EXPECT_LT(vec3_dot(vec3_sub(target->position, c), drag.pick_direction), 0.0f);
    EXPECT_NEAR(vec3_length(drag.pick_direction), 1.0f, 1e-5f);

    const PhysConstraint *k = phys_constraint_get(world, drag.constraint);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->kind, (u32)PHYS_CONSTRAINT_ANCHOR);
    EXPECT_FLOAT_EQ(k->compliance, 0.001f);
    EXPECT_EQ(k->body_a, particle.body);
    EXPECT_EQ(k->body_b, drag.target);
    // Each anchor is in its own body's frame. The particle is not turned, so its anchor is simply
    // hit point minus centre; the target's is its centre. With a rest length of 0 the constraint
    // pulls the two points together.
    expect_vec3_near(k->anchor.anchor_a, vec3_sub(target->position, c), 1e-6f, "anchor_a");
    expect_vec3_near(k->anchor.anchor_b, {0, 0, 0}, 0.0f, "anchor_b");
    EXPECT_EQ(k->anchor.use_axis, 0u);
    EXPECT_EQ(k->anchor.rest_length, 0.0f);
}

TEST_F(DragFixture, TargetSlidesInThePlaneOfTheGrab) {
    ASSERT_EQ(press_on({0.5f, 0.3f, 0.5f}), 1);
    Vec3 n = drag.pick_direction;
    Vec3 grab = phys_body_get(world, drag.target)->position;
    f32 x = input.mouse_position[0], y = input.mouse_position[1];
    ASSERT_EQ(frame(x + 60, y - 90, true, false), 1);
    Vec3 moved = phys_body_get(world, drag.target)->position;
    EXPECT_GT(vec3_length(vec3_sub(moved, grab)), 0.1f);
    EXPECT_NEAR(vec3_dot(vec3_sub(moved, grab), n), 0.0f, 1e-4f) << "stays in the drag plane";
    // And under the pointer: on the ray from the eye through the new pixel.
    Vec3 d = unproject_ray(camera.inv_projection, camera.inv_view, camera.eye, x + 60, y - 90, 800, 400);
    Vec3 to = vec3_normalize(vec3_sub(moved, camera.eye));
    EXPECT_NEAR(vec3_dot(to, d), 1.0f, 1e-6f);
    // A frame without motion leaves it.
    frame(x + 60, y - 90, true, false);
    expect_vec3_near(phys_body_get(world, drag.target)->position, moved, 0.0f, "still");
}

TEST_F(DragFixture, ReleaseRemovesExactlyWhatTheDragAdded) {
    // Something else added after the grab must survive the release.
    ASSERT_EQ(press_on({0.5f, 0.3f, 0.5f}), 1);
    PhysHandle target = drag.target, constraint = drag.constraint;
    // Added after the target, so a release that took the newest body instead of the one its handle
    // names would remove this one.
    PhysHandle other = phys_add_static_point(world, {9, 9, 9});
    EXPECT_EQ(frame(input.mouse_position[0], input.mouse_position[1], false, false), 0);
    EXPECT_EQ(drag.active, 0);
    EXPECT_EQ(phys_body_get(world, target), nullptr);
    EXPECT_EQ(phys_constraint_get(world, constraint), nullptr);
    EXPECT_NE(phys_body_get(world, particle.body), nullptr);
    EXPECT_NE(phys_body_get(world, other), nullptr);
    EXPECT_EQ(live_count(world->bodies), 2u);
    EXPECT_EQ(live_count(world->constraints), 0u);
}

TEST_F(DragFixture, QuickClickInsideOneFrameLeavesNoDrag) {
    // Pressed and released between two frames: the frame sees it pressed (and held).
    ASSERT_EQ(press_on({0.5f, 0.3f, 0.5f}), 1);
    EXPECT_EQ(frame(input.mouse_position[0], input.mouse_position[1], false, false), 0);
    EXPECT_EQ(live_count(world->bodies), 1u);
    EXPECT_EQ(live_count(world->constraints), 0u);
}

TEST_F(DragFixture, HoldingWithoutANewPressStartsNothing) {
    EXPECT_EQ(frame(5, 5, true, true), 0);  // missed: the button stays held
    f32 x, y;
    pixel_of(camera, {0.5f, 0.3f, 0.5f}, &x, &y);
    EXPECT_EQ(frame(x, y, true, false), 0);  // sweeping over the particle does not grab it
    EXPECT_EQ(live_count(world->bodies), 1u);
}

TEST_F(DragFixture, ShapesOutsideThePickFilterAreSeenThrough) {
    // A gripper-like box (mask only bit 0) between the eye and the particle.
    PhysBoxDesc b{};
    // Halfway along the line of sight, at (0.25, 2.15, 3.75), so the ray meets the box before the
    // particle.
    b.position = vec3_lerp(camera.eye, {0.5f, 0.3f, 0.5f}, 0.5f);
    b.half_extents = {0.3f, 0.3f, 0.3f};
    b.collision_group = 1;
    b.collision_mask = 1;
    phys_add_box(world, b);
    ASSERT_EQ(press_on({0.5f, 0.3f, 0.5f}), 1);
    EXPECT_EQ(phys_constraint_get(world, drag.constraint)->body_a, particle.body);
}

TEST_F(DragFixture, StaticBodiesArePickedWithABodyFrameAnchor) {
    // A static table turned about y: the anchor must name the grab point in its frame.
    PhysBoxDesc b{};
    b.position = {-1, 0, 0};
    // The quarter turn makes world and body offsets differ: the grab lies (-0.2, 0.2, 0.1) from
    // the centre in the world but (-0.1, 0.2, -0.2) in the body's frame. An anchor stored without
    // undoing the turn would fail below.
    b.orientation = quat_from_axis_angle({0, 1, 0}, 0.5f * MATH_PI);
    b.half_extents = {0.5f, 0.2f, 0.5f};
    PhysBodyShape table = phys_add_box(world, b);
    Vec3 grab_at = {-1.2f, 0.2f, 0.1f};
    ASSERT_EQ(press_on(grab_at), 1);
    const PhysConstraint *k = phys_constraint_get(world, drag.constraint);
    ASSERT_EQ(k->body_a, table.body);
    const PhysBody *t = phys_body_get(world, table.body);
    Vec3 world_anchor = vec3_add(t->position, quat_rotate(t->orientation, k->anchor.anchor_a));
    expect_vec3_near(world_anchor, phys_body_get(world, drag.target)->position, 1e-5f, "anchor in the world");
    EXPECT_NEAR(world_anchor.y, 0.2f, 1e-4f);
}

TEST_F(DragFixture, ForgettingTheWorldRemovesNothingFromTheNext) {
    ASSERT_EQ(press_on({0.5f, 0.3f, 0.5f}), 1);
    // The scene is rebuilt: a fresh world with the same first records.
    phys_world_destroy(world);
    // Has to come before the next mouse_drag_step, since the drag's handles belong to the
    // destroyed world and would otherwise be used on the new one.
    mouse_drag_forget(&drag);
    world = phys_world_create(PhysWorldDesc{});
    PhysSphereDesc d{};
    d.mass = 1;
    d.radius = 0.05f;
    phys_add_sphere(world, d);
    phys_add_sphere(world, d);
    PhysConstraint c{};
    // Handles start again at slot 0, generation 1, so the new second sphere has the handle the old
    // target had, and the new constraint that of the old one. A drag that remembered them would
    // delete live records when the button comes up.
    c.body_a = handle_make(0, 1);
    c.body_b = handle_make(1, 1);
    phys_constraint_add(world, c);
    // The button comes up afterwards.
    EXPECT_EQ(frame(input.mouse_position[0], input.mouse_position[1], false, false), 0);
    EXPECT_EQ(live_count(world->bodies), 2u);
    EXPECT_EQ(live_count(world->constraints), 1u);
}

// ---- camera --------------------------------------------------------------------

struct CameraFixture : ::testing::Test {
    Camera camera = start_camera();
    InputState input{};
    void move(f32 dx, f32 dy, bool left, bool right) {
        input.mouse_moved = 1;
        input.mouse_delta[0] = dx;
        input.mouse_delta[1] = dy;
        input.key_down[GFX_KEY_MOUSE_LEFT] = left;
        input.key_down[GFX_KEY_MOUSE_RIGHT] = right;
        camera_control_step(&camera, &input, kWindow, 1.0f / 60.0f);
    }
    // Uses an input of its own, so that a drag left in the fixture's input does not turn the
    // camera as well.
    void scroll(f32 notches, f32 frame_dt) {
        InputState in{};
        in.scrolled = 1;
        in.scroll[1] = notches;
        camera_control_step(&camera, &in, kWindow, frame_dt);
    }
    f32 dist() const { return vec3_length(vec3_sub(camera.eye, camera.target)); }
    // Height of the eye over the target as a fraction of their distance: 1 straight above, -1
    // straight below, about 0.47 for the start camera.
    f32 dir_y() const { return (camera.eye.y - camera.target.y) / dist(); }
};

TEST_F(CameraFixture, FullWindowWidthIsOneFullTurn) {
    Vec3 eye = camera.eye;
    move(400, 0, true, false);  // half the width: half a turn about the camera's up
    // The axis is perpendicular to the offset, so half a turn negates it, height included: from
    // +3.7 to -3.7. A turn about the world's up would keep the height.
    expect_vec3_near(vec3_sub(camera.eye, camera.target), vec3_sub(camera.target, eye), 1e-4f, "half turn");
    camera.eye = eye;
    move(800, 0, true, false);
    expect_vec3_near(camera.eye, eye, 1e-4f, "full turn");
    expect_vec3_near(camera.target, {0, 0.3f, 0}, 0.0f, "target stays");
}

TEST_F(CameraFixture, OrbitKeepsTheDistanceAndRebuildsTheView) {
    f32 d0 = dist();
    move(37, 11, true, false);
    EXPECT_NEAR(dist(), d0, 1e-4f);
    Mat4 view = mat4_look_at(camera.eye, camera.target);
    for (int i = 0; i < 16; i++) EXPECT_FLOAT_EQ(camera.view.e[i], view.e[i]);
    Mat4 id = mat4_mul(camera.view, camera.inv_view);
    for (int i = 0; i < 16; i++) EXPECT_NEAR(id.e[i], (i % 5 == 0) ? 1.0f : 0.0f, 1e-5f);
}

TEST_F(CameraFixture, MouseUpRaisesTheEyeAndDownLowersIt) {
    f32 y0 = dir_y();
    // Window y grows downwards, so a negative delta is an upward move.
    move(0, -20, true, false);
    EXPECT_GT(dir_y(), y0);
    camera = start_camera();
    move(0, 20, true, false);
    EXPECT_LT(dir_y(), y0);
}

TEST_F(CameraFixture, PoleGuard) {
    // Eye nearly straight above the target.
    camera.eye = vec3_add(camera.target, {0, 5, 0.4f});
    camera_update_view(&camera);
    Vec3 top = camera.eye;
    // The offset (0, 5, 0.4) gives about 0.997, close enough to the pole that further upward
    // dragging is refused.
    ASSERT_GT(dir_y(), 0.95f);
    move(0, -30, true, false);  // upwards: nothing
    expect_vec3_near(camera.eye, top, 1e-6f, "up at the top pole");
    f32 y_top = dir_y();
    move(0, 30, true, false);  // downwards: away from the pole
    EXPECT_LT(dir_y(), y_top - 0.03f);
    // z grew, so the eye came down on the side it was already on instead of passing over the top.
    EXPECT_GT(camera.eye.z - camera.target.z, 0.4f);

    // Straight below: downwards does nothing, upwards lifts the eye.
    camera.eye = vec3_add(camera.target, {0, -5, 0.4f});
    Vec3 bottom = camera.eye;
    move(0, 30, true, false);
    expect_vec3_near(camera.eye, bottom, 1e-6f, "down at the bottom pole");
    f32 y_bottom = dir_y();
    move(0, -30, true, false);
    EXPECT_GT(dir_y(), y_bottom + 0.03f);
}

TEST_F(CameraFixture, DraggingUpwardsNeverCrossesThePole) {
    // 1600 pixels in total, four window heights, so the drag goes on long after the eye has
    // reached the pole zone.
    for (int i = 0; i < 200; i++) {
        move(0, -8, true, false);
        ASSERT_GT(camera.eye.z - camera.target.z, 0.0f) << "frame " << i;
        ASSERT_LT(dir_y(), 1.0f);
    }
    EXPECT_GT(dir_y(), 0.95f);
    // Looking straight along the up direction leaves the view no defined sideways axis, which can
    // put values that are not finite into the matrices.
    for (int i = 0; i < 16; i++) EXPECT_TRUE(std::isfinite(camera.inv_view.e[i]));
}

TEST_F(CameraFixture, PanMovesEyeAndTargetTogether) {
    Vec3 o = vec3_sub(camera.eye, camera.target);
    Vec3 D = vec3_normalize(o);
    // D points from target to eye, so this cross product points to the left of the screen: for D =
    // (0, 0, 1) it is (-1, 0, 0). Dragging right thus shifts the camera left, and dragging down
    // shifts it up, so that the scene follows the pointer.
    Vec3 R = vec3_normalize(vec3_cross(D, {0, 1, 0}));
    Vec3 U = vec3_cross(R, D);
    f32 d0 = vec3_length(o);
    move(80, 40, false, true);  // a tenth of the width and of the height
    // A tenth of the window moves both points by a tenth of the distance, about 0.79 along each
    // axis.
    Vec3 shift = vec3_scale(vec3_add(vec3_scale(R, 0.1f), vec3_scale(U, 0.1f)), d0);
    expect_vec3_near(camera.target, vec3_add(Vec3{0, 0.3f, 0}, shift), 1e-5f, "target");
    expect_vec3_near(vec3_sub(camera.eye, camera.target), o, 1e-5f, "offset");
}

TEST_F(CameraFixture, BothButtonsOrbit) {
    move(80, 0, true, true);
    expect_vec3_near(camera.target, {0, 0.3f, 0}, 0.0f, "target stays");
    EXPECT_GT(vec3_length(vec3_sub(camera.eye, Vec3{0, 4, 7})), 0.5f);
}

TEST_F(CameraFixture, ZoomFollowsTheDistanceAndIsClamped) {
    f32 d0 = dist();
    scroll(1, 0.1f);
    // The speed grows with the distance: at about 7.92 it is (1.608 + 1) * 2, or 5.2 units per
    // second for one notch, so 0.1 s brings the distance to about 7.40.
    f32 want = d0 - (expf(0.06f * d0) + 1.0f) * 2.0f * 0.1f;
    EXPECT_NEAR(dist(), want, 1e-4f);
    expect_vec3_near(vec3_normalize(vec3_sub(camera.eye, camera.target)), vec3_normalize(Vec3{0, 3.7f, 7}),
                     1e-5f, "direction kept");

    scroll(1000, 1.0f);
    // The lower limit is the f32 epsilon rather than 0, so the offset keeps a direction to zoom
    // back out along. From there one notch over a full second moves out by about (1 + 1) * 2 = 4.
    EXPECT_NEAR(dist(), 1.1920929e-7f, 1e-8f);
    scroll(-1, 1.0f);  // and back out from the closest point
    EXPECT_GT(dist(), 1.0f);
    scroll(-1000, 1.0f);
    EXPECT_FLOAT_EQ(dist(), 100.0f);
    for (int i = 0; i < 16; i++) EXPECT_TRUE(std::isfinite(camera.inv_view.e[i]));
}

TEST_F(CameraFixture, NoInputOrNoWindowChangesNothing) {
    Camera before = camera;
    camera_control_step(&camera, &input, kWindow, 0.016f);
    input.mouse_moved = 1;
    input.mouse_delta[0] = 100;
    input.key_down[GFX_KEY_MOUSE_LEFT] = 1;
    // Dividing the delta of 100 by a width of 0 would give infinity, so a window without size must
    // leave the camera as it is, byte for byte.
    const f32 unmapped[2] = {0, 0};
    camera_control_step(&camera, &input, unmapped, 0.016f);
    EXPECT_EQ(memcmp(&before, &camera, sizeof camera), 0);
}

// ---- overlay switches ------------------------------------------------------------

TEST(DebugOverlayEnv, NamesTurnTheirSwitchesOn) {
    struct Case {
        const char *value;
        u32 shapes, bodies, constraints, normals, contacts, poly, limits;
        u32 recognised;
    };
    // The last column counts the names used, not the switches set, so "all" counts 1 for seven
    // switches. Blanks around a name and empty entries are skipped, unknown names add nothing, and
    // "shape" is not taken as a short form of "shapes".
    const Case cases[] = {
        {nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0, 0, 0, 0},
        {"all", 1, 1, 1, 1, 1, 1, 1, 1},
        {"shapes,normals", 1, 0, 0, 1, 0, 0, 0, 2},
        {" contacts , polyhedron_contacts,,limits", 0, 0, 0, 0, 1, 1, 1, 3},
        {"bodies,nonsense,constraints", 0, 1, 1, 0, 0, 0, 0, 2},
        {"shape", 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        PhysDebugState st{};
        u32 n = debug_overlay_from_env(&st, c.value);
        const char *v = c.value ? c.value : "(unset)";
        EXPECT_EQ(n, c.recognised) << v;
        EXPECT_EQ(st.draw_shapes, c.shapes) << v;
        EXPECT_EQ(st.draw_bodies, c.bodies) << v;
        EXPECT_EQ(st.draw_constraints, c.constraints) << v;
        EXPECT_EQ(st.draw_face_normals, c.normals) << v;
        EXPECT_EQ(st.draw_point_contacts, c.contacts) << v;
        EXPECT_EQ(st.draw_polyhedron_contacts, c.poly) << v;
        EXPECT_EQ(st.draw_angle_limits, c.limits) << v;
        EXPECT_EQ(st.colour_mode, 0) << "nothing else is touched";
    }
}

}  // namespace
