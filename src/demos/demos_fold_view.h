// How the fold scene looks: its bodies and cloth as the world drawer takes them, their
// labels, colours and the program's camera. Shared by the program's window and pictures
// and by the Python task, so they draw the same scene the same way.
#pragma once

#include "content/content_fold_scene.h"
#include "draw/draw_world.h"

// Labels of the scene's parts in label images.
#define FOLD_VIEW_LABEL_TABLE 0
#define FOLD_VIEW_LABEL_CLOTH 1
#define FOLD_VIEW_LABEL_GRIPPER_1 2
#define FOLD_VIEW_LABEL_GRIPPER_2 3

struct FoldView {
    DrawBodyLook bodies[7];  // table, then palm and two fingers of each gripper
    DrawSurface cloth;
    DrawWorldView view;
};

extern const f32 kFoldViewClothColor[3];

// Fills `out` for `scene`; the cloth's triangles are `indices` (the grid's, see
// cloth_mesh_build_indices), kept by the caller. `cloth_color` null: the usual red.
void fold_view_describe(FoldView *out, const GripperScene *scene, const u32 *indices, u32 index_count,
                        const f32 *cloth_color);

// The program's camera: 45 degrees, from (0, 4, 7) towards (0, 0.3, 0), for pictures of
// aspect width / height.
void fold_view_camera(Camera *camera, f32 aspect);
