// The dual-gripper scene: a cloth on a table, folded by two grippers on a fixed timeline.
#pragma once

#include "demos/demos_app.h"
#include "draw/draw_mesh.h"
#include "mesh_bridge/mesh_bridge.h"
#include "physics/physics_cloth.h"
#include "physics/physics_grip_lock.h"
#include "physics/physics_gripper.h"

// Grip states of the timeline.
enum GripState : i32 {
    GRIP_STATE_OPEN = 0,
    GRIP_STATE_CLOSING = 1,
    GRIP_STATE_GRIPPING = 2,
    GRIP_STATE_RELEASING = 3,
};

struct GripperScene {
    PhysCloth cloth;              // 66 rows x 34 columns; row i, column k is entry 34 i + k
    PhysHandle table_body;
    PhysHandle table_shape;
    Vec3 table_half_extents;      // kept for drawing
    PhysGripper gripper1;         // z = 0, "GRIP1"
    PhysGripper gripper2;         // z = 2.05, "GRIP2"
    GripLock lock1;
    GripLock lock2;
    f32 finger_angle;             // current opening, radians
    f32 finger_angle_target;
    i32 grip_state;               // GripState
    f32 clock;                    // scene time of the current frame
    f32 last_status_time;         // -1 after a build: the first frame reports
};

struct GripperKeyframe {
    f32 time;
    Vec3 palm1;
    Vec3 palm2;
    i32 state;
};

#define SCENE_CLOTH_ROWS 66
#define SCENE_CLOTH_COLUMNS 34
#define SCENE_CLOTH_MASS 0.4f

// GPU meshes the scene is drawn with; created by the main program once a GL context
// exists. Meshes never created stay zero and are not drawn.
struct SceneMeshes {
    GpuMesh cube;                 // spans -1..1 on each axis; scaled to the table
    ClothGpuMesh cloth;           // 34 x 66 grid, vertex i follows cloth particle i
    GpuMesh palm;
    GpuMesh finger;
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

// Palm positions and grip state at scene time t (smoothstep between keyframes).
GripperKeyframe dual_gripper_timeline(f32 t);

// Creates the world (stored in app->world), fills it, binds the cloth to the remote
// shirt mesh and resets the timeline state.
void dual_gripper_rect(AppState *app);

// One frame of the scene: timeline, palms, fingers, locking, status line, drawing and
// publishing. Runs before the world is stepped.
void dual_gripper_rect_update(AppState *app);

// Destroys the current world and builds the scene again; sim_time is kept.
void app_rebuild_scene(AppState *app);
