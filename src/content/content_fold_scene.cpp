// The dual-gripper fold scene: its parts, building its world, the per-frame pieces and the
// timeline's update.
#include "content/content_fold_scene.h"

#include <cmath>
#include <cstdio>

#include "physics/core/physics_particle_view.h"

// ---- timeline --------------------------------------------------------------------

static const GripperKeyframe scene_timeline[9] = {
    {0.0f, {-2.0f, 1.5f, 0.0f}, {-2.0f, 1.5f, 2.05f}, GRIP_STATE_OPEN},    // hover over the edge
    {4.0f, {-2.0f, 0.37f, 0.0f}, {-2.0f, 0.37f, 2.05f}, GRIP_STATE_OPEN},  // down at the corners
    {5.0f, {-2.0f, 0.37f, 0.0f}, {-2.0f, 0.37f, 2.05f}, GRIP_STATE_CLOSING},
    {7.0f, {-2.0f, 0.37f, 0.0f}, {-2.0f, 0.37f, 2.05f}, GRIP_STATE_GRIPPING},
    {12.0f, {-2.0f, 1.5f, 0.0f}, {-2.0f, 1.5f, 2.05f}, GRIP_STATE_GRIPPING},  // lifted
    {27.0f, {2.0f, 1.5f, 0.0f}, {2.0f, 1.5f, 2.05f}, GRIP_STATE_GRIPPING},    // carried across
    {32.0f, {2.0f, 0.4f, 0.0f}, {2.0f, 0.4f, 2.05f}, GRIP_STATE_GRIPPING},    // lowered
    {33.0f, {2.0f, 0.42f, 0.0f}, {2.0f, 0.42f, 2.05f}, GRIP_STATE_RELEASING},
    {SCENE_END_TIME, {2.0f, 1.5f, 0.0f}, {2.0f, 1.5f, 2.05f}, GRIP_STATE_OPEN},
};
// The table above spells out its own length of 9, so adding or dropping a row means changing both
// numbers. The lookup uses this one to find the last row and to end its search.
#define SCENE_TIMELINE_ROWS 9

#define SCENE_STATUS_PERIOD 0.5f               // scene seconds
#define SCENE_FINGER_GROUP_ACTIVE 0xFFFFFFFEu  // collides with cloth and table, not the gripper
#define SCENE_FINGER_MASK_ACTIVE 0x00000001u

// Finds the one segment that holds t, eases both palms along it and takes the state of its first
// row. At t = 15.75, a quarter of the way from the row at 12 to the row at 27, the weight is
// 0.15625, so palm1.x is -2 + 4 * 0.15625 = -1.375 and the state is gripping.
GripperKeyframe dual_gripper_timeline(f32 t) {
    // Before the start and from the last row on: the end pose.
    GripperKeyframe k = scene_timeline[SCENE_TIMELINE_ROWS - 1];
    // The result carries the time asked for, also when the pose is the last row's.
    k.time = t;
    // Stops one row early because the body reads row a + 1; the last segment is rows 7 and 8.
    for (u32 a = 0; a + 1 < SCENE_TIMELINE_ROWS; ++a) {
        const GripperKeyframe &p = scene_timeline[a];
        const GripperKeyframe &q = scene_timeline[a + 1];
        // The interval is half open, so a time that falls on a row belongs to the segment starting
        // there: t = 5 is already closing. Row times must increase strictly, which also keeps the
        // division below from dividing by zero.
        if (!(p.time <= t && t < q.time)) continue;
        f32 u = (t - p.time) / (q.time - p.time);
        // The weight has zero slope at 0 and 1, so the palms start and stop each segment without a
        // jump in speed.
        f32 s = u * u * (3.0f - 2.0f * u);
        k.palm1 = vec3_add(p.palm1, vec3_scale(vec3_sub(q.palm1, p.palm1), s));
        k.palm2 = vec3_add(p.palm2, vec3_scale(vec3_sub(q.palm2, p.palm2), s));
        k.state = p.state;  // the segment's start row, never interpolated
        break;
    }
    return k;
}

// ---- the scene's parts -------------------------------------------------------------

PhysWorldDesc fold_scene_world_desc(u32 seed) {
    // The cell size equals the cloth's particle spacing, which is twice its radius of 0.0309, and
    // the speed limit length is half that radius. Changing the cloth's radius or spacing means
    // revisiting these values.
    return PhysWorldDesc{
        .substeps = 32,
        .speed_limit_length = 0.01545f,
        .particle_cell_size = 0.0618f,
        .particle_radius_max = 0.0618f,
        .static_friction_combine = 1,   // maximum
        .dynamic_friction_combine = 1,  // maximum
        .seed = seed,
        .ground_enabled = 1,
        .ground_height = -0.01f,
        .record_contacts = 1,
        .speed_limit_factor = 0.46875f,
    };
}

// Centre height and half height are both 0.15, so the box spans y = 0 to 0.3 and its underside
// stays 0.01 above the ground plane. The cloth's height is set against this top, so the two must
// move together.
PhysBoxDesc fold_scene_table_desc() {
    // Its top is the plane y = 0.3.
    return PhysBoxDesc{
        .position = {0.0f, 0.15f, 0.0f},
        .half_extents = {6.0f, 0.15f, 3.0f},
        .gravity_disabled = 1,
        .dynamic_friction = 1.5f,
        .static_friction = 2.0f,
    };
}

// The height is the table top plus half a radius: 0.3 + 0.01545 = 0.31545. Rows and columns come
// from the shared macros because the fold distance indexes the particles by them.
PhysClothGridDesc fold_scene_cloth_desc() {
    // Lying flat on the table, particle centres half a radius above its top.
    return PhysClothGridDesc{
        .mass = SCENE_CLOTH_MASS,
        .position = {0.0f, 0.31545f, 0.0f},
        .orientation = {0.70710677f, 0.0f, 0.0f, 0.70710677f},  // grid plane into XZ
        .radius = 0.0309f,
        .spacing = 0.0618f,
        .rows = SCENE_CLOTH_ROWS,
        .columns = SCENE_CLOTH_COLUMNS,
        .stretch_compliance = 0.05f,
        .shear_compliance = 0.005f,
        .bend_compliance = 1000.0f,
        .static_friction = 0.2f,
        .dynamic_friction = 0.2f,
        .restitution = 0.8f,
    };
}

// ---- builder ---------------------------------------------------------------------

PhysWorld *fold_scene_build(GripperScene *scene, u32 seed) {
    // Saved first because the reset below clears the whole record, including the handles of an
    // earlier world. That world is not destroyed here; it stays with whoever holds its pointer, as
    // the new one does.
    u32 quiet = scene->quiet;
    *scene = GripperScene{};
    scene->quiet = quiet;

    PhysWorld *world = phys_world_create(fold_scene_world_desc(seed));
    PhysBoxDesc table = fold_scene_table_desc();
    PhysBodyShape tb = phys_add_box(world, table);
    scene->table_body = tb.body;
    scene->table_shape = tb.shape;
    scene->table_half_extents = table.half_extents;
    phys_add_cloth_grid(&scene->cloth, world, fold_scene_cloth_desc());
    // The grippers start where the timeline does.
    phys_add_gripper(world, &scene->gripper1, PhysGripperDesc{.palm_position = scene_timeline[0].palm1});
    phys_add_gripper(world, &scene->gripper2, PhysGripperDesc{.palm_position = scene_timeline[0].palm2});

    // Matches the state of the timeline's first row, so an update at t = 0 sees no state change.
    scene->grip_state = GRIP_STATE_OPEN;
    scene->finger_angle = PHYS_GRIPPER_OPEN_ANGLE;
    scene->finger_angle_target = PHYS_GRIPPER_OPEN_ANGLE;
    scene->last_status_time = -1.0f;
    scene->lock1.count = 0;
    scene->lock2.count = 0;
    return world;
}

// ---- per-frame pieces ------------------------------------------------------------

PhysGripper *fold_scene_gripper(GripperScene *scene, u32 i) {
    // There is no range check: any index other than 0 selects the second gripper.
    return i == 0 ? &scene->gripper1 : &scene->gripper2;
}

// Must pair with fold_scene_gripper, so that one index names a gripper and the lock that belongs
// to it.
GripLock *fold_scene_lock(GripperScene *scene, u32 i) { return i == 0 ? &scene->lock1 : &scene->lock2; }

// The active group has every bit but the lowest and the active mask has only the lowest, so the
// two share no bit. Inactive fingers get 0 for both.
void fold_scene_set_finger_filters(PhysWorld *world, GripperScene *scene, u32 i, bool active) {
    phys_gripper_set_finger_filters(world, fold_scene_gripper(scene, i),
                                    active ? SCENE_FINGER_GROUP_ACTIVE : 0,
                                    active ? SCENE_FINGER_MASK_ACTIVE : 0);
}

// Moves by a fixed amount per call, whatever time has passed. From 0.5 toward 0.58 it gives about
// 0.533, then 0.567, and then 0.58 because less than one step is left.
f32 fold_scene_finger_step(f32 angle, f32 target) {
    f32 d = target - angle;
    // Returns the target itself rather than a sum that rounding could leave beside it. Without
    // this the angle would swing around the target, and the equality test in
    // fold_scene_drive_gripper could miss the closed angle.
    if (fabsf(d) < SCENE_FINGER_ANGLE_STEP) return target;
    return angle + (d > 0.0f ? SCENE_FINGER_ANGLE_STEP : -SCENE_FINGER_ANGLE_STEP);
}

// Offers all of the cloth's particles as candidates. The palm position is passed in by the caller,
// who has just moved the palm there.
void fold_scene_lock_particles(PhysWorld *world, GripperScene *scene, u32 i, Vec3 palm, const char *label) {
    gripper_lock_particles(world, fold_scene_gripper(scene, i), fold_scene_lock(scene, i),
                           scene->cloth.particles, scene->cloth.particle_count, label, palm);
}

void fold_scene_carry(PhysWorld *world, GripperScene *scene, u32 i) {
    gripper_move_locked_particles(world, fold_scene_gripper(scene, i)->palm, fold_scene_lock(scene, i),
                                  scene->cloth.particles);
}

void fold_scene_release(PhysWorld *world, GripperScene *scene, u32 i) {
    gripper_release_particles(world, fold_scene_lock(scene, i), scene->cloth.particles);
}

// Compares the new command with the one kept in `drive` to find where a grasp begins or ends. It
// leaves the scene's own grip_state and finger_angle alone, since the finger opening of a driven
// gripper lives in `drive`.
void fold_scene_drive_gripper(PhysWorld *world, GripperScene *scene, u32 i, FoldGripperDrive *drive,
                              Vec3 palm, u32 close) {
    const PhysGripper *g = fold_scene_gripper(scene, i);
    // Any nonzero command counts as closed. Both edge tests need the previous command, so
    // drive->close may only be overwritten after them.
    if (close && !drive->close) {
        fold_scene_set_finger_filters(world, scene, i, true);
        drive->lock_tried = 0;
    } else if (!close && drive->close) {
        // The lock is emptied on the edge itself, before the carry at the end of this frame, so
        // the particles do not follow the palm once more after the grasp ends.
        fold_scene_release(world, scene, i);
        fold_scene_set_finger_filters(world, scene, i, false);
    }
    drive->close = close;
    phys_gripper_move(world, g, palm);
    // One step a frame toward the target, as in the timeline's frames.
    drive->opening =
        fold_scene_finger_step(drive->opening, close ? PHYS_GRIPPER_CLOSED_ANGLE : PHYS_GRIPPER_OPEN_ANGLE);
    phys_gripper_set_opening(world, g, drive->opening);
    // The exact comparison of floats works because fold_scene_finger_step returns the target value
    // unchanged on its last step.
    if (close && drive->opening == PHYS_GRIPPER_CLOSED_ANGLE && !drive->lock_tried) {
        // Set whatever the attempt finds, so fingers that closed on nothing do not pick up cloth
        // later in the same grasp. Only opening and closing again allows another try.
        drive->lock_tried = 1;
        fold_scene_lock_particles(world, scene, i, palm, nullptr);
    }
    // Runs in every frame, after the palm has moved and after a possible lock, so particles locked
    // in this frame are already carried in it.
    fold_scene_carry(world, scene, i);
}

// Averages over 33 rows of 34 columns, 1122 pairs, so the divisor is never zero. The sum is kept
// in f64 to limit rounding over that many terms.
f32 fold_scene_fold_distance(PhysWorld *world, const GripperScene *scene) {
    PhysParticleView cloth = phys_cloth_particle_view(world, &scene->cloth);
    f64 sum = 0.0;
    u32 pairs = 0;
    for (u32 r = 0; r < SCENE_CLOTH_ROWS / 2; r++) {
        for (u32 c = 0; c < SCENE_CLOTH_COLUMNS; c++) {
            Vec3 a = phys_particle_position(cloth, r * SCENE_CLOTH_COLUMNS + c);
            // Mirrors the row and keeps the column: row 0 pairs with row 65, whose entries start
            // at 2210, and row 32 pairs with row 33.
            Vec3 b = phys_particle_position(cloth, (SCENE_CLOTH_ROWS - 1 - r) * SCENE_CLOTH_COLUMNS + c);
            sum += (f64)vec3_length(vec3_sub(a, b));
            pairs++;
        }
    }
    return (f32)(sum / (f64)pairs);
}

static void scene_status_line(PhysWorld *world, const GripperScene *scene) {
    // The bounds start inverted so that the first particle replaces both. With no particles they
    // would be printed as they stand.
    Vec3 lo = {1e9f, 1e9f, 1e9f}, hi = {-1e9f, -1e9f, -1e9f}, sum = {0, 0, 0};
    f32 max_speed = 0.0f;
    u32 n = scene->cloth.particle_count;
    PhysParticleView cloth = phys_cloth_particle_view(world, &scene->cloth);
    for (u32 i = 0; i < n; ++i) {
        Vec3 p = phys_particle_position(cloth, i);
        lo = vec3_min(lo, p);
        hi = vec3_max(hi, p);
        sum = vec3_add(sum, p);
        f32 speed = vec3_length(phys_particle_velocity(cloth, i));
        if (speed > max_speed) max_speed = speed;
    }
    // An unweighted mean of the positions; the guard gives the origin for an empty cloth instead
    // of dividing by zero.
    Vec3 com = vec3_scale(sum, n ? 1.0f / (f32)n : 0.0f);
    fprintf(stderr,
            "t=%.1f st=%d x=[%.3f,%.3f] y=[%.3f,%.3f] z=[%.3f,%.3f] com=(%.3f,%.3f,%.3f) max_vel=%.4f\n",
            (double)scene->clock, scene->grip_state, (double)lo.x, (double)hi.x, (double)lo.y, (double)hi.y,
            (double)lo.z, (double)hi.z, (double)com.x, (double)com.y, (double)com.z, (double)max_speed);
}

// ---- update ----------------------------------------------------------------------

void fold_scene_update(PhysWorld *world, GripperScene *scene, f32 t) {
    // Stored first because the status line at the end takes its time from the record.
    scene->clock = t;
    GripperKeyframe pose = dual_gripper_timeline(t);
    const Vec3 palms[2] = {pose.palm1, pose.palm2};

    // Runs only in the frame where the state changes. The filters switch on entering closing or
    // releasing, and gripping keeps what closing set, so a jump in t from open straight to
    // gripping would leave them unchanged.
    if (pose.state != scene->grip_state) {
        if (!scene->quiet)
            fprintf(stderr, "STATE: %d -> %d (t=%.1f)\n", scene->grip_state, pose.state, (double)t);
        scene->grip_state = pose.state;
        if (pose.state == GRIP_STATE_CLOSING || pose.state == GRIP_STATE_RELEASING)
            for (u32 i = 0; i < 2; i++)
                fold_scene_set_finger_filters(world, scene, i, pose.state == GRIP_STATE_CLOSING);
    }

    // Palms move before anything is locked or carried, so both work with this frame's pose.
    for (u32 i = 0; i < 2; i++) phys_gripper_move(world, fold_scene_gripper(scene, i), palms[i]);

    if (scene->grip_state == GRIP_STATE_OPEN || scene->grip_state == GRIP_STATE_RELEASING)
        scene->finger_angle_target = PHYS_GRIPPER_OPEN_ANGLE;
    else if (scene->grip_state == GRIP_STATE_CLOSING || scene->grip_state == GRIP_STATE_GRIPPING)
        scene->finger_angle_target = PHYS_GRIPPER_CLOSED_ANGLE;
    // Both grippers share one angle. At 60 updates a second the step is about 2 radians a second,
    // so the closing segment from 5 to 7 leaves room for 120 steps, or 4 radians.
    scene->finger_angle = fold_scene_finger_step(scene->finger_angle, scene->finger_angle_target);
    for (u32 i = 0; i < 2; i++)
        phys_gripper_set_opening(world, fold_scene_gripper(scene, i), scene->finger_angle);

    // Locking is requested in every gripping frame and does not test the finger angle, unlike the
    // driven gripper; the timeline has to give the fingers enough time to close first.
    if (scene->grip_state == GRIP_STATE_GRIPPING) {
        const char *labels[2] = {"GRIP1", "GRIP2"};
        for (u32 i = 0; i < 2; i++)
            fold_scene_lock_particles(world, scene, i, palms[i], scene->quiet ? nullptr : labels[i]);
        for (u32 i = 0; i < 2; i++) fold_scene_carry(world, scene, i);
    } else if (scene->grip_state == GRIP_STATE_RELEASING) {
        // Repeated for the whole releasing segment, not just its first frame.
        for (u32 i = 0; i < 2; i++) fold_scene_release(world, scene, i);
    }

    // After a build the difference at t = 0 is 0 - (-1) = 1, which passes. If the clock runs
    // backwards the difference turns negative, and no line appears until the clock is half a
    // second past the last report.
    if (scene->clock - scene->last_status_time >= SCENE_STATUS_PERIOD) {
        scene->last_status_time = scene->clock;
        if (!scene->quiet) scene_status_line(world, scene);
    }
}
