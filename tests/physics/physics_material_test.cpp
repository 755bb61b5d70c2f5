// Cloth materials: refusing bad values, and fabrics that behave as their stiffnesses say
// at any resolution (bending length, sag, stretch of hanging cloth).
#include "physics/core/physics_material.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "physics/build/physics_build.h"
#include "physics/build/physics_cloth_mesh.h"
#include "physics/hold/physics_pin.h"
#include "physics_test_util.h"

namespace {

const f32 kG = 10.0f;  // the world's default gravity
const f32 kDt = 1.0f / 60.0f;

PhysClothMaterial preset(const char *name) {
    PhysClothMaterial m{};
    EXPECT_TRUE(phys_cloth_material_preset(name, &m)) << name;
    return m;
}

PhysWorld *material_world(u64 substeps, f32 damping) {
    PhysWorldDesc d{};
    d.substeps = substeps;
    d.damping = damping;
    return phys_world_create(d);
}

Vec3 position_of(PhysWorld *w, const PhysCloth &c, u32 k) {
    return phys_body_get(w, c.particles[k])->position;
}

// ---- bad input ----------------------------------------------------------------------

TEST(ClothMaterial, RefusesBadValuesNamingThem) {
    const PhysClothMaterial good = preset("cotton");
    char error[128];
    EXPECT_TRUE(phys_cloth_material_check(&good, error, sizeof error));
    struct Case {
        f32 PhysClothMaterial::*field;
        f32 value;
        const char *name;
    };
    const Case cases[] = {
        {&PhysClothMaterial::areal_density, 0.0f, "areal_density"},
        {&PhysClothMaterial::areal_density, -0.1f, "areal_density"},
        {&PhysClothMaterial::stretch_stiffness, NAN, "stretch_stiffness"},
        {&PhysClothMaterial::shear_stiffness, INFINITY, "shear_stiffness"},
        {&PhysClothMaterial::bend_stiffness, 0.0f, "bend_stiffness"},
        {&PhysClothMaterial::thickness, -1e-3f, "thickness"},
        {&PhysClothMaterial::static_friction, -0.5f, "static_friction"},
        {&PhysClothMaterial::dynamic_friction, NAN, "dynamic_friction"},
        {&PhysClothMaterial::restitution, 1.5f, "restitution"},
        {&PhysClothMaterial::restitution, NAN, "restitution"},
    };
    for (const Case &c : cases) {
        PhysClothMaterial m = good;
        m.*c.field = c.value;
        error[0] = 0;
        EXPECT_FALSE(phys_cloth_material_check(&m, error, sizeof error)) << c.name << " " << c.value;
        EXPECT_NE(strstr(error, c.name), nullptr) << error;
    }
    PhysClothMaterial m{};
    EXPECT_FALSE(phys_cloth_material_preset("tweed", &m));
    for (const char *const *name = phys_cloth_material_preset_names(); *name; ++name) {
        ASSERT_TRUE(phys_cloth_material_preset(*name, &m)) << *name;
        EXPECT_TRUE(phys_cloth_material_check(&m, error, sizeof error)) << *name << ": " << error;
    }
}

// ---- cantilever: the bending length --------------------------------------------------

// The elastica of a strip clamped level and loaded by its own weight w per area, with
// s along the strip and phi the angle below the horizontal: B phi'' = -w (l - s) cos phi,
// phi(0) = 0, phi'(l) = 0 (no moment at the free end). In units of the bending length
// c = (B / w)^(1/3) it depends on l / c alone; returns the tip angle.
f64 elastica_tip_angle(f64 l) {
    auto shoot = [l](f64 curvature0, f64 *tip_curvature) {
        const int n = 2000;
        const f64 h = l / n;
        f64 phi = 0.0, k = curvature0;
        for (int i = 0; i < n; i++) {
            const f64 s = i * h;
            const f64 a1 = -(l - s) * cos(phi);
            const f64 pm = phi + 0.5 * h * k, km = k + 0.5 * h * a1;
            phi += h * km;
            k += h * -(l - s - 0.5 * h) * cos(pm);
        }
        *tip_curvature = k;
        return phi;
    };
    f64 lo = 0.0, hi = 50.0, tip = 0.0;
    for (int i = 0; i < 60; i++) {
        const f64 mid = 0.5 * (lo + hi);
        shoot(mid, &tip);
        (tip > 0.0 ? hi : lo) = mid;
    }
    return shoot(lo, &tip);
}

// The bending length for which a strip overhanging by l droops to tip angle theta.
f64 elastica_bending_length(f64 l, f64 theta) {
    f64 lo = 0.1, hi = 10.0;  // l / c; the tip angle grows with it
    for (int i = 0; i < 50; i++) {
        const f64 mid = 0.5 * (lo + hi);
        (elastica_tip_angle(mid) > theta ? hi : lo) = mid;
    }
    return l / (0.5 * (lo + hi));
}

// The cantilever test (Peirce; ASTM D1388) measures the bending length c, with
// B = rho g c^3, from how far a strip clamped level droops. Peirce's rule (tip at 41.5
// degrees when the overhang is 2 c) is a fit; the elastica itself puts the tip at 53.9
// degrees there, so the droop is read through the elastica. Returns the bending length
// the simulated strip shows when it overhangs by twice the material's.
f64 cantilever_bending_length(const PhysClothMaterial &m, u32 segments, u64 substeps, bool mesh) {
    const f32 overhang = 2.0f * cbrtf(m.bend_stiffness / (m.areal_density * kG));
    const f32 h = overhang / (f32)segments;
    PhysWorld *w = material_world(substeps, 0.64f / (f32)substeps);
    // Two clamped rows, then the overhang. The mesh's stencils sit on interior edges only,
    // so its strip is resolved across too (two cells wide lose a third of the bending).
    const u32 rows = segments + 2, columns = mesh ? 5 : 3;
    PhysCloth cloth{};
    if (mesh) {
        // The same strip as triangles, each square cut along one diagonal.
        std::vector<Vec3> vertices;
        std::vector<u32> triangles;
        for (u32 r = 0; r < rows; r++)
            for (u32 c = 0; c < columns; c++) vertices.push_back(Vec3{(f32)r * h, 0.0f, (f32)c * h});
        for (u32 r = 0; r + 1 < rows; r++) {
            for (u32 c = 0; c + 1 < columns; c++) {
                const u32 a = r * columns + c, b = a + columns;
                triangles.insert(triangles.end(), {a, b, b + 1, a, b + 1, a + 1});
            }
        }
        PhysClothMeshDesc d{};
        d.vertices = vertices.data();
        d.vertex_count = (u32)vertices.size();
        d.triangles = triangles.data();
        d.triangle_index_count = (u32)triangles.size();
        d.material = &m;
        phys_add_cloth_mesh(&cloth, w, d);
    } else {
        PhysClothGridDesc d{};
        d.rows = rows;
        d.columns = columns;
        d.spacing = h;
        d.orientation = {0.70710677f, 0, 0, 0.70710677f};  // grid plane into XZ
        d.centered = 1;
        d.material = &m;
        phys_add_cloth_grid(&cloth, w, d);
    }
    std::vector<u32> clamped;
    for (u32 k = 0; k < 2 * columns; k++) {
        phys_particle_pin(w, cloth.particles[k]);
        clamped.push_back(k);
    }
    PhysTetherSet tethers{};
    phys_tethers_build(w, &cloth, clamped.data(), (u32)clamped.size(), &tethers);
    for (int frame = 0; frame < 240; frame++) phys_world_step(w, kDt);
    // The free end carries no moment: its last segment points along the tip.
    const u32 tip = (rows - 1) * columns + columns / 2, before = tip - columns;
    const Vec3 a = position_of(w, cloth, before), b = position_of(w, cloth, tip);
    const f64 theta = atan2((f64)a.y - b.y, (f64)b.x - a.x);
    phys_tethers_clear(w, &tethers);
    phys_world_destroy(w);
    return elastica_bending_length(overhang, theta);
}

TEST(ClothMaterial, CantileverBendingLengthAtThreeResolutions) {
    physics_test_thread_ctx();
    // The elastica as the test reads it: small droops follow beam theory (w l^3 / 6 B).
    EXPECT_NEAR(elastica_tip_angle(0.5), 0.125 / 6.0, 1e-4);
    for (const char *name : {"cotton", "denim"}) {
        const PhysClothMaterial m = preset(name);
        const f64 expected = cbrt((f64)m.bend_stiffness / ((f64)m.areal_density * kG));
        // The stencils' chain is as long as the strip is fine: one pass a substep needs
        // about as many substeps as the chain has links squared over a few.
        for (u32 segments : {8u, 16u, 32u}) {
            const f64 c = cantilever_bending_length(m, segments, 512, false);
            EXPECT_NEAR(c, expected, 0.1 * expected) << name << " with " << segments << " segments";
        }
        // The mesh builder's stencils across triangle edges, at the middle resolution (its
        // stencils weigh four particles with larger weights: finer strips need more substeps).
        const f64 c = cantilever_bending_length(m, 16, 512, true);
        EXPECT_NEAR(c, expected, 0.1 * expected) << name << " as a mesh";
    }
}

// ---- hanging stretch ------------------------------------------------------------------

// A chain of the stiffest fabric (a strip one spacing wide) hanging from a pin stretches,
// link by link, alpha times the weight below it: no more, however slowly one pass a
// substep would carry the load up the chain, and at any substep count, in either solver
// order.
TEST(ClothMaterial, HangingChainStretchesAsItsComplianceSays) {
    physics_test_thread_ctx();
    PhysClothMaterial m = preset("denim");
    for (const char *const *name = phys_cloth_material_preset_names(); *name; ++name) {
        const PhysClothMaterial p = preset(*name);
        if (p.stretch_stiffness > m.stretch_stiffness) m = p;
    }
    const u32 n = 20;
    const f32 h = 0.05f;
    // Particle masses: a spacing square of fabric, half of it at either end; each link is
    // one spacing long and one wide, so alpha = 1 / k.
    f64 expected = 0.0;
    for (u32 link = 1; link < n; link++) {
        f64 below = 0.0;
        for (u32 i = link; i < n; i++) below += (f64)m.areal_density * h * h * (i + 1 == n ? 0.5 : 1.0) * kG;
        expected += below / (f64)m.stretch_stiffness;
    }
    for (u32 solver : {PHYS_SOLVER_GAUSS_SEIDEL, PHYS_SOLVER_JACOBI})
        for (u64 substeps : {8u, 16u, 32u}) {
            PhysWorld *w = material_world(substeps, 0.64f / (f32)substeps);
            w->settings.solver = solver;
            PhysCloth chain = physics_test_hanging_strip(w, &m, n, h);
            const u32 top = 0;
            phys_particle_pin(w, chain.particles[top]);
            PhysTetherSet tethers{};
            phys_tethers_build(w, &chain, &top, 1, &tethers);
            const f32 rest = vec3_length(vec3_sub(position_of(w, chain, n - 1), position_of(w, chain, 0)));
            for (int frame = 0; frame < 180; frame++) phys_world_step(w, kDt);
            const f64 stretched =
                (f64)vec3_length(vec3_sub(position_of(w, chain, n - 1), position_of(w, chain, 0))) -
                (f64)rest;
            EXPECT_NEAR(stretched, expected, 0.02 * expected) << substeps << " substeps, solver " << solver;
            phys_tethers_clear(w, &tethers);
            phys_world_destroy(w);
        }
}

// The same chain without tethers: one pass a substep lets each link yield alpha + w h^2
// instead of alpha (w the particle's inverse mass, h the substep), ten times the fabric's
// stretch here. Sweeping more often per substep, each sweep carrying the substep's
// multipliers, brings the excess down at least as fast as the sweep count grows, to within
// 5 % at 32, and never below the sum of alpha times the load: more sweeps converge to the
// material's compliance, not to a stiffer cloth (sweeps without the multipliers would).
TEST(ClothMaterial, MoreIterationsConvergeToTheComplianceAndNeverStiffen) {
    physics_test_thread_ctx();
    const PhysClothMaterial m = preset("denim");
    const u32 n = 20;
    const f32 h = 0.05f;
    f64 expected = 0.0;
    for (u32 link = 1; link < n; link++) {
        f64 below = 0.0;
        for (u32 i = link; i < n; i++) below += (f64)m.areal_density * h * h * (i + 1 == n ? 0.5 : 1.0) * kG;
        expected += below / (f64)m.stretch_stiffness;
    }
    const u64 substeps = 16;
    f64 single_excess = 0.0;
    for (u32 iterations : {1u, 2u, 4u, 8u, 32u}) {
        PhysWorld *w = material_world(substeps, 0.64f / (f32)substeps);
        w->settings.iterations = iterations;
        PhysCloth chain = physics_test_hanging_strip(w, &m, n, h);
        phys_particle_pin(w, chain.particles[0]);
        const f32 rest = vec3_length(vec3_sub(position_of(w, chain, n - 1), position_of(w, chain, 0)));
        for (int frame = 0; frame < 240; frame++) phys_world_step(w, kDt);
        const f64 stretched =
            (f64)vec3_length(vec3_sub(position_of(w, chain, n - 1), position_of(w, chain, 0))) - (f64)rest;
        const f64 excess = stretched - expected;
        EXPECT_GT(stretched, 0.99 * expected) << iterations << " iterations: stiffer than the fabric";
        if (iterations == 1) {
            single_excess = excess;
            EXPECT_GT(excess, 5.0 * expected);  // the fault the sweeps are for
        } else {
            EXPECT_LE(excess, single_excess / iterations) << iterations << " iterations";
        }
        if (iterations == 32) {
            EXPECT_NEAR(stretched, expected, 0.05 * expected);
        }
        phys_world_destroy(w);
    }
}

}  // namespace
