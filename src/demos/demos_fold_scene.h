// The dual-gripper fold scene's simulation part: the world it builds and what one frame
// of its timeline does to it. Knows nothing of windows, drawing or the mesh service, so
// the program and other front ends (the Python module) run the very same scene.
#pragma once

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
    PhysCloth cloth;  // 66 rows x 34 columns; row i, column k is entry 34 i + k
    PhysHandle table_body;
    PhysHandle table_shape;
    Vec3 table_half_extents;  // kept for drawing
    PhysGripper gripper1;     // z = 0, "GRIP1"
    PhysGripper gripper2;     // z = 2.05, "GRIP2"
    GripLock lock1;
    GripLock lock2;
    f32 finger_angle;  // current opening, radians
    f32 finger_angle_target;
    i32 grip_state;        // GripState
    f32 clock;             // scene time of the current frame
    f32 last_status_time;  // -1 after a build: the first frame reports
    u32 quiet;             // nonzero: no state, lock and status lines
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
#define SCENE_FINGER_ANGLE_STEP 0.033333335f  // per frame
#define SCENE_END_TIME 36.0f                  // the timeline's last row

// Palm positions and grip state at scene time t (smoothstep between keyframes).
GripperKeyframe dual_gripper_timeline(f32 t);

// Creates the scene's world, fills it (table, cloth, two grippers) and resets `scene`
// (`quiet` is kept). `seed` is the world's jitter seed; the program's scene uses 1.
PhysWorld *fold_scene_build(GripperScene *scene, u32 seed);

// One frame of the timeline at scene time t, before the world is stepped: state
// changes, palms, fingers, locking or releasing, and the half-second status line.
void fold_scene_update(PhysWorld *world, GripperScene *scene, f32 t);

// Pieces of the frame, for front ends that drive the grippers themselves (palms and
// fingers move through phys_gripper_move and phys_gripper_set_opening).
// Finger shapes of `g` collide with cloth and table (active) or with everything.
void fold_scene_set_finger_filters(PhysWorld *world, const PhysGripper *g, bool active);
// Gives the particles of `lock` back to the simulation and empties it.
void fold_scene_release_lock(PhysWorld *world, const GripperScene *scene, GripLock *lock);
