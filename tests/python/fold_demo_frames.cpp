// Runs the program's fold scene headless for a number of frames, exactly as the
// program's frame loop does, and writes the cloth's positions after every frame
// (float32, x y z per particle, frame after frame) to a file: the reference the Python
// task is compared against.
#include <cstdio>
#include <cstdlib>

#include "demos/demos_scene.h"
#include "physics/build/physics_build.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: fold_demo_frames FRAMES OUTPUT\n");
        return 2;
    }
    long frames = strtol(argv[1], nullptr, 10);
    AppState app = {};
    app.headless = 1;
    *app_mesh_bridge() = MeshBridge{};  // no mesh service
    dual_gripper_rect(&app);
    FILE *out = fopen(argv[2], "wb");
    if (!out) {
        fprintf(stderr, "fold_demo_frames: cannot write %s\n", argv[2]);
        return 1;
    }
    const GripperScene *scene = gripper_scene();
    for (long i = 0; i < frames; ++i) {
        dual_gripper_rect_update(&app);
        phys_world_step(app.world, APP_FRAME_DT);
        app_advance_time(&app, APP_FRAME_DT);
        for (u32 k = 0; k < scene->cloth.particle_count; ++k) {
            Vec3 p = phys_body_get(app.world, scene->cloth.particles[k])->position;
            fwrite(&p, sizeof(f32), 3, out);
        }
    }
    if (fclose(out) != 0) {
        fprintf(stderr, "fold_demo_frames: cannot write %s\n", argv[2]);
        return 1;
    }
    phys_world_destroy(app.world);
    return 0;
}
