// The dual-gripper scene: a cloth on a table, folded by two grippers on a fixed timeline.
#pragma once

#include "content/content_fold_scene.h"
#include "demos/demos_app.h"
#include "draw/draw_mesh.h"
#include "mesh_bridge/mesh_bridge.h"

// The cloth's triangles (34 x 66 grid, vertex i is cloth particle i), for drawing and
// the recording; made by the main program. The bodies are drawn by their shapes.
struct SceneMeshes {
    ClothGpuMesh cloth;  // CPU arrays only
};

// The scene's one instance, shared by the builder, the per-frame update and drawing.
GripperScene *gripper_scene();
SceneMeshes *app_scene_meshes();
// The application's mesh bridge: connected by the main program before the first build,
// bound by the builder, published by the update.
MeshBridge *app_mesh_bridge();

// Slot in the bridge of the remote mesh the cloth binds to: the first shirt (type 2),
// else the first cloth (type 1), among meshes that follow the simulation (motion mode
// 1) and have a valid id; -1 when none qualifies.
i32 dual_gripper_pick_mesh(const MeshBridge *bridge);

// Creates the world (stored in app->world), fills it, binds the cloth to the remote
// shirt mesh and resets the timeline state.
void dual_gripper_rect(AppState *app);

// One frame of the scene: the timeline's update (fold_scene_update), then drawing and
// publishing. Runs before the world is stepped.
void dual_gripper_rect_update(AppState *app);

// Destroys the current world and builds the scene again; sim_time is kept, queued single
// steps are dropped.
void app_rebuild_scene(AppState *app);
