// Building the dual-gripper scene.
#include <cstdio>

#include "demos/demos_scene.h"
#include "physics/physics_build.h"

// ---- the application's scene records ------------------------------------------

static GripperScene scene_instance;
static MeshBridge bridge_instance;
static SceneMeshes meshes_instance;

GripperScene *gripper_scene() { return &scene_instance; }
MeshBridge *app_mesh_bridge() { return &bridge_instance; }
SceneMeshes *app_scene_meshes() { return &meshes_instance; }

// ---- builder ---------------------------------------------------------------------

i32 dual_gripper_pick_mesh(const MeshBridge *bridge) {
    // A shirt wins over a plain cloth; a first match with a negative id falls through
    // to the next pass.
    const i32 wanted_types[2] = {2, 1};
    for (i32 type : wanted_types) {
        for (u32 i = 0; i < bridge->mesh_count; ++i) {
            const RemoteMesh *m = &bridge->meshes[i];
            if (m->motion_mode != 1 || bridge->infos[i].mesh_type != type) continue;
            if (m->mesh_id >= 0) return (i32)i;
            break;
        }
    }
    return -1;
}

static void dual_gripper_bind_cloth(PhysWorld *world, GripperScene *scene) {
    MeshBridge *bridge = app_mesh_bridge();
    i32 slot = dual_gripper_pick_mesh(bridge);
    if (slot < 0) {
        fprintf(stderr, "[dual_gripper_rect] gRPC: no cloth/shirt mesh found in O3DE\n");
        return;
    }
    mesh_bridge_register_particles(bridge, world, bridge->meshes[slot].mesh_id, scene->cloth.particles,
                                   scene->cloth.particle_count);
}

void dual_gripper_rect(AppState *app) {
    GripperScene *scene = gripper_scene();
    *scene = GripperScene{};

    PhysWorld *world = phys_world_create(PhysWorldDesc{});
    app->world = world;
    world->substeps = 32;
    world->ground_enabled = 1;
    world->record_contacts = 1;
    world->ground_height = -0.01f;
    world->static_friction_combine = 1;   // maximum
    world->dynamic_friction_combine = 1;  // maximum
    world->speed_limit_length = 0.01545f;
    world->speed_limit_factor = 0.46875f;
    world->particle_cell_size = 0.0618f;
    world->particle_radius_max = 0.0618f;

    // Table: its top is the plane y = 0.3.
    PhysBoxDesc table = {};
    table.mass = 0.0f;
    table.position = Vec3{0.0f, 0.15f, 0.0f};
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
    cloth.orientation = Quat{0.70710677f, 0.0f, 0.0f, 0.70710677f};  // grid plane into XZ
    cloth.radius = 0.0309f;
    cloth.spacing = 0.0618f;
    cloth.rows = SCENE_CLOTH_ROWS;
    cloth.columns = SCENE_CLOTH_COLUMNS;
    cloth.stretch_compliance = 0.05f;
    cloth.shear_compliance = 0.005f;
    cloth.bend_compliance = 1000.0f;
    cloth.centered = 0;
    phys_add_cloth_grid(&scene->cloth, world, cloth);

    dual_gripper_bind_cloth(world, scene);

    for (u32 i = 0; i < scene->cloth.particle_count; ++i) {
        PhysShape *s = phys_shape_at(world, handle_index(scene->cloth.shapes[i]));
        s->static_friction = 0.2f;
        s->dynamic_friction = 0.2f;
        phys_body_at(world, handle_index(scene->cloth.particles[i]))->restitution = 0.8f;
    }

    phys_add_gripper(world, &scene->gripper1, Vec3{-2.0f, 1.5f, 0.0f});
    phys_add_gripper(world, &scene->gripper2, Vec3{-2.0f, 1.5f, 2.05f});

    scene->grip_state = GRIP_STATE_OPEN;
    scene->finger_angle = PHYS_GRIPPER_OPEN_ANGLE;
    scene->finger_angle_target = PHYS_GRIPPER_OPEN_ANGLE;
    scene->last_status_time = -1.0f;
    scene->lock1.count = 0;
    scene->lock2.count = 0;

    // Building time is not frame time.
    app->last_frame_time = app_wall_clock();
}

void app_rebuild_scene(AppState *app) {
    if (app->world) phys_world_destroy(app->world);
    app->world = nullptr;
    dual_gripper_rect(app);
}
