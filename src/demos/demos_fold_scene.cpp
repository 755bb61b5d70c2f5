// The dual-gripper fold scene: building its world and the timeline's per-frame update.
#include "demos/demos_fold_scene.h"

#include <cmath>
#include <cstdio>

#include "physics/physics_build.h"
#include "physics/physics_particle_view.h"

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
// Must equal the length of scene_timeline: the lookup walks the pairs of neighbouring rows below
// this count and takes the last row as the end pose.
#define SCENE_TIMELINE_ROWS 9

#define SCENE_STATUS_PERIOD 0.5f               // scene seconds
// Group and mask share no bit, and the two are set together by fold_scene_set_finger_filters,
// which passes 0 for both when the filter is off.
#define SCENE_FINGER_GROUP_ACTIVE 0xFFFFFFFEu  // collides with cloth and table, not the gripper
#define SCENE_FINGER_MASK_ACTIVE 0x00000001u

GripperKeyframe dual_gripper_timeline(f32 t) {
    // Before the start and from the last row on: the end pose.
    GripperKeyframe k = scene_timeline[SCENE_TIMELINE_ROWS - 1];
    k.time = t;
    for (u32 a = 0; a + 1 < SCENE_TIMELINE_ROWS; ++a) {
        const GripperKeyframe &p = scene_timeline[a];
        const GripperKeyframe &q = scene_timeline[a + 1];
        // The start is included and the end is not, so t = 5 belongs to the CLOSING segment alone.
        // A NaN fails the test for each segment and leaves the end pose.
        if (!(p.time <= t && t < q.time)) continue;
        f32 u = (t - p.time) / (q.time - p.time);
        // The slope of s is zero at u = 0 and u = 1, so the palms come to rest at each keyframe
        // instead of changing speed abruptly there.
        f32 s = u * u * (3.0f - 2.0f * u);
        k.palm1 = vec3_add(p.palm1, vec3_scale(vec3_sub(q.palm1, p.palm1), s));
        k.palm2 = vec3_add(p.palm2, vec3_scale(vec3_sub(q.palm2, p.palm2), s));
        // RELEASING therefore lasts from 33 up to 36 while the palms rise, and OPEN returns only
        // with the last row.
        k.state = p.state;  // the segment's start row, never interpolated
        break;
    }
    return k;
}

// ---- builder ---------------------------------------------------------------------

PhysWorld *fold_scene_build(GripperScene *scene, u32 seed) {
    // The next line wipes the whole struct, so the caller's choice of quiet has to be carried
    // across it.
    u32 quiet = scene->quiet;
    *scene = GripperScene{};
    scene->quiet = quiet;

    // Several lengths here follow the cloth spacing of 0.0618: the cell size equals it and
    // speed_limit_length is a quarter of it. The ground lies 0.01 below the underside of the
    // table, which is at y = 0.
    PhysWorld *world = phys_world_create(PhysWorldDesc{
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
    });

    // Table: its top is the plane y = 0.3.
    PhysBoxDesc table = {};
    table.mass = 0.0f;
    table.position = Vec3{0.0f, 0.15f, 0.0f};
    // Half sizes: the centre height 0.15 plus 0.15 puts the top at 0.3, and the table reaches from
    // -6 to 6 in x and from -3 to 3 in z, beneath the whole path of the palms.
    table.half_extents = Vec3{6.0f, 0.15f, 3.0f};
    table.gravity_disabled = 1;
    table.collision_group = 0xFFFFFFFFu;
    table.collision_mask = 0xFFFFFFFFu;
    table.restitution = 0.0f;
    table.dynamic_friction = 1.5f;
    table.static_friction = 2.0f;
    PhysBodyShape tb = phys_add_box(world, table);
    scene->table_body = tb.body;
    scene->table_shape = tb.shape;
    scene->table_half_extents = table.half_extents;

    // Cloth lying flat on the table, particle centres half a radius above its top.
    PhysClothGridDesc cloth = {};
    cloth.mass = SCENE_CLOTH_MASS;
    cloth.position = Vec3{0.0f, 0.31545f, 0.0f};
    // 0.7071 is the sine and cosine of 45 degrees, so this is a turn of 90 degrees about x, which
    // takes y to z.
    cloth.orientation = Quat{0.70710677f, 0.0f, 0.0f, 0.70710677f};  // grid plane into XZ
    cloth.radius = 0.0309f;
    cloth.spacing = 0.0618f;
    cloth.rows = SCENE_CLOTH_ROWS;
    // 34 columns have 33 gaps of 0.0618, about 2.04, which nearly matches the 2.05 between the two
    // palms. Changing the count or the spacing means moving the second gripper in the timeline
    // too.
    cloth.columns = SCENE_CLOTH_COLUMNS;
    cloth.stretch_compliance = 0.05f;
    cloth.shear_compliance = 0.005f;
    cloth.bend_compliance = 1000.0f;
    cloth.centered = 0;
    cloth.static_friction = 0.2f;
    cloth.dynamic_friction = 0.2f;
    cloth.restitution = 0.8f;
    phys_add_cloth_grid(&scene->cloth, world, cloth);

    // Both start positions repeat the first row of the timeline, so an update at t = 0 does not
    // make the palms jump. Change them together.
    phys_add_gripper(world, &scene->gripper1, Vec3{-2.0f, 1.5f, 0.0f});
    phys_add_gripper(world, &scene->gripper2, Vec3{-2.0f, 1.5f, 2.05f});

    scene->grip_state = GRIP_STATE_OPEN;
    scene->finger_angle = PHYS_GRIPPER_OPEN_ANGLE;
    scene->finger_angle_target = PHYS_GRIPPER_OPEN_ANGLE;
    scene->last_status_time = -1.0f;
    scene->lock1.count = 0;
    scene->lock2.count = 0;
    return world;
}

// ---- per-frame steps -------------------------------------------------------------

void fold_scene_set_finger_filters(PhysWorld *world, const PhysGripper *g, bool active) {
    phys_gripper_set_finger_filters(world, g, active ? SCENE_FINGER_GROUP_ACTIVE : 0,
                                    active ? SCENE_FINGER_MASK_ACTIVE : 0);
}

// The lock was filled from this same particle array in fold_scene_update, so it has to be released
// against it too.
void fold_scene_release_lock(PhysWorld *world, const GripperScene *scene, GripLock *lock) {
    gripper_release_particles(world, lock, scene->cloth.particles);
}

static void scene_status_line(PhysWorld *world, const GripperScene *scene) {
    // The bounds start inverted so that the first particle replaces them.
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
    // This is the plain mean of the positions, each particle counting the same; with no particles
    // the factor is 0 instead of a division by zero.
    Vec3 com = vec3_scale(sum, n ? 1.0f / (f32)n : 0.0f);
    fprintf(stderr,
            "t=%.1f st=%d x=[%.3f,%.3f] y=[%.3f,%.3f] z=[%.3f,%.3f] com=(%.3f,%.3f,%.3f) max_vel=%.4f\n",
            (double)scene->clock, scene->grip_state, (double)lo.x, (double)hi.x, (double)lo.y, (double)hi.y,
            (double)lo.z, (double)hi.z, (double)com.x, (double)com.y, (double)com.z, (double)max_speed);
}

// ---- update ----------------------------------------------------------------------

void fold_scene_update(PhysWorld *world, GripperScene *scene, f32 t) {
    // The order below matters: the state is settled first because filters, finger target and
    // locking depend on it, and the palms move before the locked particles that have to follow
    // them.
    scene->clock = t;
    GripperKeyframe pose = dual_gripper_timeline(t);

    // Acts on changes only, so t has to advance through the states in turn: a jump from OPEN
    // straight to GRIPPING would skip the filter switch made on entering CLOSING.
    if (pose.state != scene->grip_state) {
        if (!scene->quiet)
            fprintf(stderr, "STATE: %d -> %d (t=%.1f)\n", scene->grip_state, pose.state, (double)t);
        scene->grip_state = pose.state;
        // The filters set on CLOSING stay in force through GRIPPING and are taken off on
        // RELEASING; the later change to OPEN leaves them alone.
        if (pose.state == GRIP_STATE_CLOSING || pose.state == GRIP_STATE_RELEASING) {
            bool active = pose.state == GRIP_STATE_CLOSING;
            fold_scene_set_finger_filters(world, &scene->gripper1, active);
            fold_scene_set_finger_filters(world, &scene->gripper2, active);
        }
    }

    phys_gripper_move(world, &scene->gripper1, pose.palm1);
    phys_gripper_move(world, &scene->gripper2, pose.palm2);

    if (scene->grip_state == GRIP_STATE_OPEN || scene->grip_state == GRIP_STATE_RELEASING)
        scene->finger_angle_target = PHYS_GRIPPER_OPEN_ANGLE;
    else if (scene->grip_state == GRIP_STATE_CLOSING || scene->grip_state == GRIP_STATE_GRIPPING)
        scene->finger_angle_target = PHYS_GRIPPER_CLOSED_ANGLE;
    // The angle closes in by a fixed step per call, whatever the time between calls. With 0.05
    // left, one call moves 0.0333 and the next, with 0.0167 left, lands on the target; without
    // that last case the angle would swing back and forth around it.
    f32 d = scene->finger_angle_target - scene->finger_angle;
    if (fabsf(d) < SCENE_FINGER_ANGLE_STEP)
        scene->finger_angle = scene->finger_angle_target;
    else
        scene->finger_angle += d > 0.0f ? SCENE_FINGER_ANGLE_STEP : -SCENE_FINGER_ANGLE_STEP;
    phys_gripper_set_opening(world, &scene->gripper1, scene->finger_angle);
    phys_gripper_set_opening(world, &scene->gripper2, scene->finger_angle);

    if (scene->grip_state == GRIP_STATE_GRIPPING) {
        const PhysHandle *particles = scene->cloth.particles;
        u32 n = scene->cloth.particle_count;
        const char *label1 = scene->quiet ? nullptr : "GRIP1", *label2 = scene->quiet ? nullptr : "GRIP2";
        // Locking comes before moving, so particles caught in this frame are already carried along
        // in it.
        gripper_lock_particles(world, &scene->gripper1, &scene->lock1, particles, n, label1, pose.palm1);
        gripper_lock_particles(world, &scene->gripper2, &scene->lock2, particles, n, label2, pose.palm2);
        gripper_move_locked_particles(world, scene->gripper1.palm, &scene->lock1, particles);
        gripper_move_locked_particles(world, scene->gripper2.palm, &scene->lock2, particles);
    } else if (scene->grip_state == GRIP_STATE_RELEASING) {
        // Runs on each frame of RELEASING; the first pass empties the locks and later ones find
        // nothing left to give back.
        fold_scene_release_lock(world, scene, &scene->lock1);
        fold_scene_release_lock(world, scene, &scene->lock2);
    }

    // The wait counts from the last report, not from multiples of the period: with frames 0.2
    // apart, reports come at 0, 0.6 and 1.2. The time is noted in quiet mode as well.
    if (scene->clock - scene->last_status_time >= SCENE_STATUS_PERIOD) {
        scene->last_status_time = scene->clock;
        if (!scene->quiet) scene_status_line(world, scene);
    }
}
