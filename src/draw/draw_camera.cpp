// Orbit camera matrices.
#include "draw/draw.h"

// Rebuild the projection and view matrices, each with its inverse; a changed camera field reaches
// them only through the matching call.
void camera_update_projection(Camera *camera) {
    camera->projection =
        mat4_perspective(camera->fov_y, camera->aspect, camera->near_plane, camera->far_plane);
    camera->inv_projection = mat4_inverse(camera->projection);
}

void camera_update_view(Camera *camera) {
    camera->view = mat4_look_at(camera->eye, camera->target);
    camera->inv_view = mat4_inverse(camera->view);
}
