// The dual-gripper scene's timeline and per-frame update.
#include <cmath>
#include <cstdio>

#include "demos/demos_scene.h"
#include "physics/physics_build.h"

// ---- timeline --------------------------------------------------------------------

static const GripperKeyframe scene_timeline[9] = {
    {0.0f, {-2.0f, 1.5f, 0.0f}, {-2.0f, 1.5f, 2.05f}, GRIP_STATE_OPEN},        // hover over the edge
    {4.0f, {-2.0f, 0.37f, 0.0f}, {-2.0f, 0.37f, 2.05f}, GRIP_STATE_OPEN},      // down at the corners
    {5.0f, {-2.0f, 0.37f, 0.0f}, {-2.0f, 0.37f, 2.05f}, GRIP_STATE_CLOSING},
    {7.0f, {-2.0f, 0.37f, 0.0f}, {-2.0f, 0.37f, 2.05f}, GRIP_STATE_GRIPPING},
    {12.0f, {-2.0f, 1.5f, 0.0f}, {-2.0f, 1.5f, 2.05f}, GRIP_STATE_GRIPPING},   // lifted
    {27.0f, {2.0f, 1.5f, 0.0f}, {2.0f, 1.5f, 2.05f}, GRIP_STATE_GRIPPING},     // carried across
    {32.0f, {2.0f, 0.4f, 0.0f}, {2.0f, 0.4f, 2.05f}, GRIP_STATE_GRIPPING},     // lowered
    {33.0f, {2.0f, 0.42f, 0.0f}, {2.0f, 0.42f, 2.05f}, GRIP_STATE_RELEASING},
    {36.0f, {2.0f, 1.5f, 0.0f}, {2.0f, 1.5f, 2.05f}, GRIP_STATE_OPEN},
};
#define SCENE_TIMELINE_ROWS 9

#define SCENE_FINGER_ANGLE_STEP 0.033333335f  // per call
#define SCENE_STATUS_PERIOD 0.5f              // scene seconds
#define SCENE_FINGER_GROUP_ACTIVE 0xFFFFFFFEu // collides with cloth and table, not the gripper
#define SCENE_FINGER_MASK_ACTIVE 0x00000001u

GripperKeyframe dual_gripper_timeline(f32 t) {
    // Before the start and from the last row on: the end pose.
    GripperKeyframe k = scene_timeline[SCENE_TIMELINE_ROWS - 1];
    k.time = t;
    for (u32 a = 0; a + 1 < SCENE_TIMELINE_ROWS; ++a) {
        const GripperKeyframe &p = scene_timeline[a];
        const GripperKeyframe &q = scene_timeline[a + 1];
        if (!(p.time <= t && t < q.time)) continue;
        f32 u = (t - p.time) / (q.time - p.time);
        f32 s = u * u * (3.0f - 2.0f * u);
        k.palm1 = vec3_add(p.palm1, vec3_scale(vec3_sub(q.palm1, p.palm1), s));
        k.palm2 = vec3_add(p.palm2, vec3_scale(vec3_sub(q.palm2, p.palm2), s));
        k.state = p.state;  // the segment's start row, never interpolated
        break;
    }
    return k;
}

// ---- per-frame steps -------------------------------------------------------------

static void scene_set_finger_filters(PhysWorld *world, GripperScene *scene, u32 group, u32 mask) {
    PhysHandle shapes[4] = {scene->gripper1.finger_a_shape, scene->gripper1.finger_b_shape,
                            scene->gripper2.finger_a_shape, scene->gripper2.finger_b_shape};
    for (PhysHandle h : shapes) {
        PhysShape *s = phys_shape_at(world, handle_index(h));
        s->collision_group = group;
        s->collision_mask = mask;
    }
}

// Palms are static bodies: this is their only motion.
static void scene_place_palm(PhysWorld *world, const PhysGripper *g, Vec3 p) {
    PhysBody *palm = phys_body_at(world, handle_index(g->palm));
    palm->previous_position = palm->position;
    palm->velocity = Vec3{0, 0, 0};
    palm->angular_velocity = Vec3{0, 0, 0};
    palm->position = p;
}

static void scene_write_hinges(PhysWorld *world, const PhysGripper *g, f32 h) {
    const PhysConstraint *ha = phys_constraint_at(world, handle_index(g->hinge_a));
    PhysJointParam *limit_a = phys_joint_param_at(world, handle_index(ha->hinge.limit));
    PhysJointParam *drive_a = phys_joint_param_at(world, handle_index(ha->hinge.drive));
    limit_a->angle_a = -h;
    limit_a->angle_b = -PHYS_GRIPPER_CLOSED_ANGLE;
    drive_a->angle_a = -h;
    const PhysConstraint *hb = phys_constraint_at(world, handle_index(g->hinge_b));
    PhysJointParam *limit_b = phys_joint_param_at(world, handle_index(hb->hinge.limit));
    PhysJointParam *drive_b = phys_joint_param_at(world, handle_index(hb->hinge.drive));
    limit_b->angle_a = PHYS_GRIPPER_CLOSED_ANGLE;
    limit_b->angle_b = h;
    drive_b->angle_a = h;
}

static void scene_release(PhysWorld *world, GripperScene *scene) {
    if (scene->lock1.count == 0 && scene->lock2.count == 0) return;
    f32 inverse_mass = 1.0f / (SCENE_CLOTH_MASS / (f32)scene->cloth.particle_count);
    GripLock *locks[2] = {&scene->lock1, &scene->lock2};
    for (GripLock *lock : locks) {
        for (u32 k = 0; k < lock->count; ++k) {
            PhysBody *b = phys_body_at(world, handle_index(scene->cloth.particles[lock->indices[k]]));
            b->held = 0;
            b->inverse_mass = inverse_mass;
        }
    }
    scene->lock1.count = 0;
    scene->lock2.count = 0;
}

static void scene_status_line(PhysWorld *world, const GripperScene *scene) {
    Vec3 lo = {1e9f, 1e9f, 1e9f}, hi = {-1e9f, -1e9f, -1e9f}, sum = {0, 0, 0};
    f32 max_speed = 0.0f;
    u32 n = scene->cloth.particle_count;
    for (u32 i = 0; i < n; ++i) {
        const PhysBody *b = phys_body_at(world, handle_index(scene->cloth.particles[i]));
        lo = vec3_min(lo, b->position);
        hi = vec3_max(hi, b->position);
        sum = vec3_add(sum, b->position);
        f32 speed = vec3_length(b->velocity);
        if (speed > max_speed) max_speed = speed;
    }
    Vec3 com = vec3_scale(sum, n ? 1.0f / (f32)n : 0.0f);
    fprintf(stderr, "t=%.1f st=%d x=[%.3f,%.3f] y=[%.3f,%.3f] z=[%.3f,%.3f] com=(%.3f,%.3f,%.3f) max_vel=%.4f\n",
            (double)scene->clock, scene->grip_state, (double)lo.x, (double)hi.x, (double)lo.y, (double)hi.y,
            (double)lo.z, (double)hi.z, (double)com.x, (double)com.y, (double)com.z, (double)max_speed);
}

static void scene_draw(AppState *app, const GripperScene *scene) {
    PhysWorld *world = app->world;
    SceneMeshes *m = app_scene_meshes();
    const PhysBody *table = phys_body_at(world, handle_index(scene->table_body));
    DrawPbrInstance inst = {};
    inst.model = mat4_from_pose(table->position, quat_normalize(table->orientation), scene->table_half_extents);
    inst.albedo[0] = 0.24f;
    inst.albedo[1] = 0.42f;
    inst.albedo[2] = 0.78f;
    inst.roughness = 0.8f;
    inst.specular[0] = inst.specular[1] = inst.specular[2] = 0.1f;
    draw_instance(m->cube.vertex_buffer, m->cube.vertex_format, m->cube.index_buffer, m->cube.topology, 1, &inst,
                  sizeof inst, 0, 0);

    struct Part { PhysHandle body; const GpuMesh *mesh; f32 r, g, b; };
    const Part parts[6] = {
        {scene->gripper1.palm, &m->palm, 0.85f, 0.65f, 0.13f},
        {scene->gripper1.finger_a, &m->finger, 0.85f, 0.65f, 0.13f},
        {scene->gripper1.finger_b, &m->finger, 0.13f, 0.65f, 0.85f},
        {scene->gripper2.palm, &m->palm, 0.65f, 0.85f, 0.13f},
        {scene->gripper2.finger_b, &m->finger, 0.13f, 0.85f, 0.65f},
        {scene->gripper2.finger_a, &m->finger, 0.65f, 0.85f, 0.13f},
    };
    const PhysBody *bodies = (const PhysBody *)world->bodies.items;
    for (const Part &p : parts)
        draw_body_mesh(bodies, handle_index(p.body), p.mesh->vertex_buffer, p.mesh->vertex_format,
                       p.mesh->index_buffer, p.mesh->topology, p.r, p.g, p.b);
    draw_cloth(&m->cloth, world, scene->cloth.particles, scene->cloth.particle_count, 0);
}

// ---- update ----------------------------------------------------------------------

void dual_gripper_rect_update(AppState *app) {
    GripperScene *scene = gripper_scene();
    PhysWorld *world = app->world;

    f32 t = app->sim_time;
    scene->clock = t;
    GripperKeyframe pose = dual_gripper_timeline(t);

    if (pose.state != scene->grip_state) {
        fprintf(stderr, "STATE: %d -> %d (t=%.1f)\n", scene->grip_state, pose.state, (double)t);
        scene->grip_state = pose.state;
        if (pose.state == GRIP_STATE_CLOSING)
            scene_set_finger_filters(world, scene, SCENE_FINGER_GROUP_ACTIVE, SCENE_FINGER_MASK_ACTIVE);
        else if (pose.state == GRIP_STATE_RELEASING)
            scene_set_finger_filters(world, scene, 0, 0);
    }

    scene_place_palm(world, &scene->gripper1, pose.palm1);
    scene_place_palm(world, &scene->gripper2, pose.palm2);

    if (scene->grip_state == GRIP_STATE_OPEN || scene->grip_state == GRIP_STATE_RELEASING)
        scene->finger_angle_target = PHYS_GRIPPER_OPEN_ANGLE;
    else if (scene->grip_state == GRIP_STATE_CLOSING || scene->grip_state == GRIP_STATE_GRIPPING)
        scene->finger_angle_target = PHYS_GRIPPER_CLOSED_ANGLE;
    f32 d = scene->finger_angle_target - scene->finger_angle;
    if (fabsf(d) < SCENE_FINGER_ANGLE_STEP)
        scene->finger_angle = scene->finger_angle_target;
    else
        scene->finger_angle += d > 0.0f ? SCENE_FINGER_ANGLE_STEP : -SCENE_FINGER_ANGLE_STEP;
    scene_write_hinges(world, &scene->gripper1, scene->finger_angle);
    scene_write_hinges(world, &scene->gripper2, scene->finger_angle);

    if (scene->grip_state == GRIP_STATE_GRIPPING) {
        const PhysHandle *particles = scene->cloth.particles;
        u32 n = scene->cloth.particle_count;
        gripper_lock_particles(world, &scene->gripper1, &scene->lock1, particles, n, "GRIP1", pose.palm1);
        gripper_lock_particles(world, &scene->gripper2, &scene->lock2, particles, n, "GRIP2", pose.palm2);
        PhysBody *bodies = (PhysBody *)world->bodies.items;
        gripper_move_locked_particles(bodies, handle_index(scene->gripper1.palm), &scene->lock1, particles);
        gripper_move_locked_particles(bodies, handle_index(scene->gripper2.palm), &scene->lock2, particles);
    } else if (scene->grip_state == GRIP_STATE_RELEASING) {
        scene_release(world, scene);
    }

    if (scene->clock - scene->last_status_time >= SCENE_STATUS_PERIOD) {
        scene->last_status_time = scene->clock;
        scene_status_line(world, scene);
    }

    // Drawing shows the state of the previous step; without a window the draw layer
    // drops these submissions. Publishing happens every frame either way.
    scene_draw(app, scene);
    mesh_bridge_publish(app_mesh_bridge(), world);
    draw_begin_pass(app->window, &app->camera, 0, 1);
    draw_cloth(&app_scene_meshes()->cloth, world, scene->cloth.particles, scene->cloth.particle_count, 1);
}
