// The dual-gripper scene's per-frame update: the timeline, then drawing and publishing.
#include "demos/demos_fold_view.h"
#include "demos/demos_scene.h"
#include "physics/build/physics_build.h"

// ---- drawing ---------------------------------------------------------------------

static void scene_draw(AppState *app, const GripperScene *scene) {
    const SceneMeshes *m = app_scene_meshes();
    FoldView view;
    fold_view_describe(&view, scene, m->cloth.indices, m->cloth.index_count, nullptr);
    draw_world(app->world, &view.view, app->window, &app->camera, DRAW_WORLD_COLOR);
}

// ---- update ----------------------------------------------------------------------

void dual_gripper_rect_update(AppState *app) {
    GripperScene *scene = gripper_scene();
    PhysWorld *world = app->world;
    fold_scene_update(world, scene, app->sim_time);

    // Drawing shows the state of the previous step; without a window the draw layer
    // drops these submissions. Publishing happens every frame either way.
    scene_draw(app, scene);
    mesh_bridge_publish(app_mesh_bridge(), world);
}
