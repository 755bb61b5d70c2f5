#include "physics/core/physics_material.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// ---- presets ------------------------------------------------------------------------
//
// Representative values for each fabric, within the ranges reported for it by:
// - areal density, bending and shear: S. Kawabata, M. Niwa, "Fabric performance in
//   clothing and clothing manufacture", J. Textile Inst. 80 (1989), KES-FB data
//   (B in gf cm^2/cm: 1 gf cm^2/cm = 9.81e-5 N m; G in gf/(cm deg): 1 = 56.2 N/m per rad);
// - bending length c = (B / (rho g))^(1/3): F. T. Peirce, "The handle of cloth as a
//   measurable quantity", J. Textile Inst. 21 (1930), and ASTM D1388 (cotton shirting
//   about 2 cm, denim about 3 cm, silk and single jersey 1.5 cm);
// - stretch stiffness at small strain: H. Wang, J. O'Brien, R. Ramamoorthi, "Data-driven
//   elastic models for cloth", SIGGRAPH 2011 (woven fabrics 1e3 to 1e4 N/m, knits a few
//   hundred N/m).
// Friction is fabric on fabric (0.3 to 0.6); thickness from KES-FB3 at 0.5 gf/cm^2.

struct ClothMaterialPreset {
    const char *name;
    PhysClothMaterial material;
};

static const ClothMaterialPreset cloth_material_presets[] = {
    // 150 g/m^2 shirting: B 0.10 gf cm^2/cm, G 0.5 gf/(cm deg), c = 1.9 cm.
    {"cotton", {0.15f, 3000.0f, 28.0f, 9.8e-6f, 0.5f, 0.4f, 0.0f, 0.3e-3f}},
    // 400 g/m^2 (12 oz) denim: B 1.0 gf cm^2/cm, G 2.5 gf/(cm deg), c = 2.9 cm.
    {"denim", {0.40f, 10000.0f, 140.0f, 9.8e-5f, 0.6f, 0.5f, 0.0f, 0.8e-3f}},
    // 60 g/m^2 crepe de chine: B 0.02 gf cm^2/cm, G 0.3 gf/(cm deg), c = 1.5 cm.
    {"silk", {0.06f, 1500.0f, 17.0f, 2.0e-6f, 0.3f, 0.25f, 0.0f, 0.1e-3f}},
    // 180 g/m^2 cotton single jersey: B 0.05 gf cm^2/cm, G 0.4 gf/(cm deg), c = 1.4 cm.
    {"jersey", {0.18f, 300.0f, 22.0f, 4.9e-6f, 0.5f, 0.4f, 0.0f, 0.6e-3f}},
};

static const char *const cloth_material_names[] = {"cotton", "denim", "silk", "jersey", nullptr};

bool phys_cloth_material_preset(const char *name, PhysClothMaterial *out) {
    if (!name) return false;
    for (const ClothMaterialPreset &p : cloth_material_presets) {
        if (strcmp(p.name, name) == 0) {
            *out = p.material;
            return true;
        }
    }
    return false;
}

const char *const *phys_cloth_material_preset_names() { return cloth_material_names; }

// ---- checks -------------------------------------------------------------------------

static bool material_fail(char *error, u32 size, const char *field, f32 value, const char *rule) {
    if (error && size) snprintf(error, size, "material %s: %g %s", field, (double)value, rule);
    return false;
}

bool phys_cloth_material_check(const PhysClothMaterial *m, char *error, u32 error_size) {
    const struct {
        const char *field;
        f32 value;
    } positive[] = {
        {"areal_density", m->areal_density},
        {"stretch_stiffness", m->stretch_stiffness},
        {"shear_stiffness", m->shear_stiffness},
        {"bend_stiffness", m->bend_stiffness},
        {"thickness", m->thickness},
    };
    for (const auto &f : positive)
        if (!(std::isfinite(f.value) && f.value > 0.0f))
            return material_fail(error, error_size, f.field, f.value, "is not a finite value > 0");
    if (!(std::isfinite(m->static_friction) && m->static_friction >= 0.0f))
        return material_fail(error, error_size, "static_friction", m->static_friction,
                             "is not a finite value >= 0");
    if (!(std::isfinite(m->dynamic_friction) && m->dynamic_friction >= 0.0f))
        return material_fail(error, error_size, "dynamic_friction", m->dynamic_friction,
                             "is not a finite value >= 0");
    if (!(m->restitution >= 0.0f && m->restitution <= 1.0f))
        return material_fail(error, error_size, "restitution", m->restitution, "is not in [0, 1]");
    return true;
}

// ---- per-constraint values -----------------------------------------------------------

f32 phys_material_edge_compliance(f32 stiffness, f32 length, f32 area) {
    return (f32)((f64)length * (f64)length / ((f64)stiffness * (f64)area));
}

f32 phys_material_bend_compliance(f32 bend_stiffness, f32 q) {
    return (f32)(1.0 / ((f64)bend_stiffness * (f64)q));
}
