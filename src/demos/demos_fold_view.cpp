// The fold scene's looks and camera.
#include "demos/demos_fold_view.h"

#include <cstring>

const f32 kFoldViewClothColor[3] = {0.86f, 0.28f, 0.28f};
static const f32 kFoldViewTableColor[3] = {0.24f, 0.42f, 0.78f};
// Both grippers in one warm yellow, apart from the red cloth and the blue table.
static const f32 kFoldViewGripperColor[3] = {0.95f, 0.72f, 0.08f};

static DrawBodyLook fold_view_look(PhysHandle body, const f32 color[3], f32 roughness, i32 label) {
    DrawBodyLook look = {};
    look.body = body;
    // The size is taken from the field, because the color parameter is really a pointer and its
    // sizeof would be the pointer's.
    memcpy(look.color, color, sizeof look.color);
    look.roughness = roughness;
    look.label = label;
    return look;
}

void fold_view_describe(FoldView *out, const GripperScene *scene, const u32 *indices, u32 index_count,
                        const f32 *cloth_color) {
    *out = FoldView{};
    out->bodies[0] = fold_view_look(scene->table_body, kFoldViewTableColor, 0.8f, FOLD_VIEW_LABEL_TABLE);
    const PhysGripper *grippers[2] = {&scene->gripper1, &scene->gripper2};
    // Slot 0 is the table; gripper g fills slots 1 + 3g to 3 + 3g, that is 1 to 3 and then 4 to 6.
    // That makes the 7 bodies counted below.
    for (u32 g = 0; g < 2; g++) {
        i32 label = g == 0 ? FOLD_VIEW_LABEL_GRIPPER_1 : FOLD_VIEW_LABEL_GRIPPER_2;
        const PhysHandle parts[3] = {grippers[g]->palm, grippers[g]->finger_a, grippers[g]->finger_b};
        for (u32 k = 0; k < 3; k++)
            out->bodies[1 + 3 * g + k] = fold_view_look(parts[k], kFoldViewGripperColor, 0.5f, label);
    }
    // Only pointers are stored, so the scene's particle array and the caller's indices must
    // outlive the view.
    out->cloth.particles = scene->cloth.particles;
    out->cloth.particle_count = scene->cloth.particle_count;
    out->cloth.indices = indices;
    out->cloth.index_count = index_count;
    memcpy(out->cloth.color, cloth_color ? cloth_color : kFoldViewClothColor, sizeof out->cloth.color);
    out->cloth.label = FOLD_VIEW_LABEL_CLOTH;
    // The view points into this same FoldView. A copied or moved one would still refer to the old
    // object, so describe it again in its new place.
    out->view.bodies = out->bodies;
    out->view.body_count = 7;
    out->view.surfaces = &out->cloth;
    out->view.surface_count = 1;
}

void fold_view_camera(Camera *camera, f32 aspect) {
    camera->fov_y = 0.7853982f;
    camera->aspect = aspect;
    camera->near_plane = 0.1f;
    camera->far_plane = 100.0f;
    camera->eye = Vec3{0.0f, 4.0f, 7.0f};
    camera->target = Vec3{0.0f, 0.3f, 0.0f};
    // Both matrices are derived from the fields above and have to be rebuilt after these change.
    camera_update_projection(camera);
    camera_update_view(camera);
}
