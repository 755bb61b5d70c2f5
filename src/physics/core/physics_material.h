// Cloth materials in physical units, and the per-constraint values the cloth builders
// derive from them.
//
// A compliance per constraint depends on the mesh: halving the spacing puts twice as
// many springs in series. A material states the fabric instead; the builders turn it into
// compliances from each edge's rest length and share of the cloth's area, so refining a
// cloth changes its resolution, not its fabric.
#pragma once

#include "common/common_types.h"

struct PhysClothMaterial {
    f32 areal_density;      // kg/m^2
    f32 stretch_stiffness;  // N/m: force per unit width per unit strain (a 2-D modulus)
    f32 shear_stiffness;    // N/m: force per unit width per radian of shear
    f32 bend_stiffness;     // N m: moment per unit width per unit curvature
    f32 static_friction;
    f32 dynamic_friction;
    f32 restitution;  // in [0, 1]
    f32 thickness;    // m; the particles' collision radius
};

// Named fabrics: cotton, denim, silk, jersey (see physics_material.cpp for the sources).
// False for an unknown name.
bool phys_cloth_material_preset(const char *name, PhysClothMaterial *out);
// The preset names, null-terminated.
const char *const *phys_cloth_material_preset_names();

// Whether every value is usable: densities, stiffnesses and the thickness finite and > 0,
// frictions finite and >= 0, restitution in [0, 1]. Otherwise writes a line naming the
// first bad field and its value into `error` (when given) and returns false.
bool phys_cloth_material_check(const PhysClothMaterial *m, char *error, u32 error_size);

// ---- per-constraint values --------------------------------------------------------

// A stretch (or shear) constraint of rest length `length` whose share of the cloth's
// area is `area`: alpha = L^2 / (k A).
f32 phys_material_edge_compliance(f32 stiffness, f32 length, f32 area);
// A bending stencil whose energy is 1/2 B q |sum_i k_i x_i|^2: alpha = 1 / (B q).
f32 phys_material_bend_compliance(f32 bend_stiffness, f32 q);
