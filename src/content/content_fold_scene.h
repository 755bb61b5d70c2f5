// The dual-gripper fold scene's simulation part, written once for the program, the tests
// and the Python task: its world settings, table and cloth, the timeline and what one
// frame of it does to the grippers. Content above the physics core: it reaches the world
// only through the engine's functions and knows nothing of windows, drawing or the mesh
// service.
#pragma once

#include "physics/build/physics_build.h"
#include "physics/build/physics_cloth.h"
#include "physics/hold/physics_grip_lock.h"
#include "physics/hold/physics_gripper.h"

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

// The scene's parts as descriptors, for the builder and for tests that build pieces of
// it: the world (32 substeps, ground below the table, contacts recorded, the larger
// friction of a pair, the speed limit and cells that make particles half a spacing wide
// meet), the static table (top at y = 0.3) and the 66 x 34 cloth lying on it.
PhysWorldDesc fold_scene_world_desc(u32 seed);
PhysBoxDesc fold_scene_table_desc();
PhysClothGridDesc fold_scene_cloth_desc();

// Creates the scene's world, fills it (table, cloth, two grippers) and resets `scene`
// (`quiet` is kept). `seed` is the world's jitter seed; the program's scene uses 1.
PhysWorld *fold_scene_build(GripperScene *scene, u32 seed);

// One frame of the timeline at scene time t, before the world is stepped: state
// changes, palms, fingers, locking or releasing, and the half-second status line.
void fold_scene_update(PhysWorld *world, GripperScene *scene, f32 t);

// Pieces of the frame, also for front ends that drive the grippers themselves (palms
// move through phys_gripper_move). Gripper `i` is 0 (gripper1) or 1 (gripper2).
PhysGripper *fold_scene_gripper(GripperScene *scene, u32 i);
GripLock *fold_scene_lock(GripperScene *scene, u32 i);
// The fingers of gripper `i` collide with cloth and table only (active: closing and
// holding) or with everything.
void fold_scene_set_finger_filters(PhysWorld *world, GripperScene *scene, u32 i, bool active);
// The opening one frame later: `angle` moved one step toward `target`, landing on it.
f32 fold_scene_finger_step(f32 angle, f32 target);
// Locks the cloth's particles between gripper i's fingers to its palm at `palm` when it
// holds none yet (`label`: its lock line, null for none).
void fold_scene_lock_particles(PhysWorld *world, GripperScene *scene, u32 i, Vec3 palm, const char *label);
// Carries the particles gripper `i` holds with its palm.
void fold_scene_carry(PhysWorld *world, GripperScene *scene, u32 i);
// Gives the particles gripper `i` holds back to the simulation.
void fold_scene_release(PhysWorld *world, GripperScene *scene, u32 i);

// A gripper driven frame by frame by a controller instead of the timeline (the Python
// task's actions): what the controller asked last and where the fingers are.
struct FoldGripperDrive {
    u32 close = 0;                          // a grasp commanded
    f32 opening = PHYS_GRIPPER_OPEN_ANGLE;  // finger opening, radians
    u32 lock_tried = 0;                     // the closed fingers looked for particles to lock in this grasp
};
// One frame of gripper `i` under `drive`, before the world is stepped: a grasp that begins
// narrows the fingers' filter, one that ends gives back what they hold and widens it; the
// palm moves to `palm`, the fingers step toward closed or open, fingers that have closed
// lock the particles between them once a grasp, and held particles follow the palm.
void fold_scene_drive_gripper(PhysWorld *world, GripperScene *scene, u32 i, FoldGripperDrive *drive,
                              Vec3 palm, u32 close);

// How far the fold is from done: the mean distance (m) between each particle of the
// carried half (rows 0..32) and its mirror particle (row 65 - r); 0 folded exactly.
f32 fold_scene_fold_distance(PhysWorld *world, const GripperScene *scene);
