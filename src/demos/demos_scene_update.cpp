// The dual-gripper scene's per-frame update: the timeline, then drawing and publishing.
#include "demos/demos_scene.h"
#include "physics/physics_build.h"

// ---- drawing ---------------------------------------------------------------------

static void scene_draw(AppState *app, const GripperScene *scene) {
    PhysWorld *world = app->world;
    SceneMeshes *m = app_scene_meshes();
    const PhysBody *table = phys_body_at(world, handle_index(scene->table_body));
    DrawPbrInstance inst = {};
    inst.model =
        mat4_from_pose(table->position, quat_normalize(table->orientation), scene->table_half_extents);
    inst.albedo[0] = 0.24f;
    inst.albedo[1] = 0.42f;
    inst.albedo[2] = 0.78f;
    inst.roughness = 0.8f;
    inst.specular[0] = inst.specular[1] = inst.specular[2] = 0.1f;
    draw_instance(m->cube.vertex_buffer, m->cube.vertex_format, m->cube.index_buffer, m->cube.topology, 1,
                  &inst, sizeof inst, 0, 0);

    struct Part {
        PhysHandle body;
        const GpuMesh *mesh;
        f32 r, g, b;
    };
    const Part parts[6] = {
        {scene->gripper1.palm, &m->palm, 0.85f, 0.65f, 0.13f},
        {scene->gripper1.finger_a, &m->finger, 0.85f, 0.65f, 0.13f},
        {scene->gripper1.finger_b, &m->finger, 0.13f, 0.65f, 0.85f},
        {scene->gripper2.palm, &m->palm, 0.65f, 0.85f, 0.13f},
        {scene->gripper2.finger_b, &m->finger, 0.13f, 0.85f, 0.65f},
        {scene->gripper2.finger_a, &m->finger, 0.65f, 0.85f, 0.13f},
    };
    for (const Part &p : parts)
        draw_body_mesh(world, p.body, p.mesh->vertex_buffer, p.mesh->vertex_format, p.mesh->index_buffer,
                       p.mesh->topology, p.r, p.g, p.b);
    draw_cloth(&m->cloth, world, scene->cloth.particles, scene->cloth.particle_count, 0);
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
    draw_begin_pass(app->window, &app->camera, 0, 1);
    draw_cloth(&app_scene_meshes()->cloth, world, scene->cloth.particles, scene->cloth.particle_count, 1);
}
