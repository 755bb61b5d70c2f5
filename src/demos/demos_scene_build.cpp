// Building the dual-gripper scene.
#include <cstdio>

#include "demos/demos_scene.h"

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
    app->world = fold_scene_build(scene, 1);
    if (app->solver != PHYS_SOLVER_GAUSS_SEIDEL) {
        PhysWorldSettings settings = app->world->settings;
        settings.solver = app->solver;
        phys_world_configure(app->world, &settings);
    }
    phys_world_set_threads(app->world, app->threads);
    dual_gripper_bind_cloth(app->world, scene);
    // Building time is not frame time.
    app->last_frame_time = app_wall_clock();
}

void app_rebuild_scene(AppState *app) {
    // Single steps queued for the old scene are not carried into the new one.
    app->queued_steps_forward = app->queued_steps_backward = 0;
    if (app->world) phys_world_destroy(app->world);
    app->world = nullptr;
    dual_gripper_rect(app);
}
