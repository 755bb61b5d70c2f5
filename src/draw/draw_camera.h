// The orbit camera record and its matrices.
#pragma once

#include "common/common_math.h"

struct Camera {
    f32 fov_y;   // radians
    f32 aspect;  // width / height
    f32 near_plane;
    f32 far_plane;
    Vec3 eye;
    Vec3 target;
    Mat4 projection;
    Mat4 view;
    Mat4 inv_projection;
    Mat4 inv_view;
};
