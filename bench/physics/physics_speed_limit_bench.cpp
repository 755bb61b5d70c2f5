// What a step costs per particle and substep across speed limits and substep counts, for
// a grid cloth and a mesh cloth of similar make-up: the drape (a 30 x 30 grid, 4 cm
// spacing, dropped over a sphere on the ground, as examples/drape.py builds it) and the
// shirt mesh (data/shirt.obj, 3578 vertices, dropped over the same sphere). The speed
// limit sets how far the neighbour search may have to reach in a frame; what the search
// costs should follow the particles' motion, not that limit. Grids of the shirt's make-up
// and particle count (one sheet, and two that meet as the shirt's front and back do) tell
// what a mesh costs beside a grid.
//
// Each run builds the scene, lets it fall for half a second (not timed), then times one
// second (60 frames) of its fall onto the sphere. Counters: `ns_per_particle_substep`
// (thread CPU time, robust on a busy machine), `ms_per_frame`, `builds_per_frame` (neighbour
// lists made), `neighbors_share` (the neighbour phases' part of the step's wall time), the
// step's phases in ns per particle and substep (`ns_neighbors` ... `ns_velocities`, wall
// time), `listed_per_particle` (pairs in the lists, which each substep tests),
// `constraints_per_particle` and `ns_per_constraint_substep` (the constraint phase per
// constraint: a mesh has more constraints a particle than a grid).
//
//   build/bench/physics/bench_physics_speed_limit [--benchmark_filter=Drape]
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/common_thread.h"
#include "physics/build/physics_build.h"
#include "physics/build/physics_cloth.h"
#include "physics/build/physics_cloth_mesh.h"
#include "physics/build/physics_mesh_edges.h"
#include "physics/core/physics_profile.h"

namespace {

const f32 kFrame = 1.0f / 60.0f;
const u32 kWarmFrames = 30, kTimedFrames = 60;

f64 thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9;
}

// A world as the Python module makes one: ground at 0, gravity -10, and the particle
// grid's cells and largest radius at the particles' diameter.
PhysWorld *bench_world(f32 speed_limit, u32 substeps, f32 particle_radius) {
    if (!thread_ctx_get()) thread_ctx_init_current();
    PhysWorldDesc d{};
    d.substeps = substeps;
    d.ground_enabled = 1;
    d.ground_height = 0.0f;
    d.speed_limit_length = speed_limit;
    d.particle_cell_size = 2.0f * particle_radius;
    d.particle_radius_max = 2.0f * particle_radius;
    d.gravity_y = -10.0f;
    PhysWorld *w = phys_world_create(d);
    PhysSphereDesc s{};
    s.radius = 0.3f;
    s.position = Vec3{0.0f, 0.3f, 0.0f};
    s.static_friction = 0.5f;
    s.dynamic_friction = 0.4f;
    phys_add_sphere(w, s);
    return w;
}

// The drape's grid, or one of the shirt's make-up (its 1.5 cm edges, 5 mm radius and
// mass) to compare a mesh with grids of its particle count: one sheet of 60 x 60, or two
// of 42 x 42 that fall 0.2 m apart as the shirt's front and back do, so that they meet as
// the shirt's layers meet. Only the counts of the returned cloth are set.
enum Scene { DRAPE, SHIRT, SHIRT_GRID, SHIRT_TWO_GRIDS };
PhysCloth add_grid(PhysWorld *w, Scene scene) {
    const bool like_shirt = scene != DRAPE;
    const u32 layers = scene == SHIRT_TWO_GRIDS ? 2 : 1;
    PhysClothGridDesc d{};
    d.rows = d.columns = scene == SHIRT_TWO_GRIDS ? 42 : like_shirt ? 60 : 30;
    d.spacing = like_shirt ? 0.015f : 0.04f;
    d.mass = like_shirt ? 0.3f / (f32)layers : 0.5f;
    d.orientation = Quat{0.7071068f, 0.0f, 0.0f, 0.7071068f};
    d.radius = like_shirt ? 0.005f : 0.015f;
    d.stretch_compliance = 1e-6f;
    d.shear_compliance = 1e-5f;
    d.bend_compliance = 0.05f;
    d.centered = 1;
    d.static_friction = 0.5f;
    d.dynamic_friction = 0.4f;
    PhysCloth all{};
    for (u32 layer = 0; layer < layers; layer++) {
        d.position = Vec3{0.0f, 0.8f + 0.2f * (f32)layer, 0.0f};
        PhysCloth cloth;
        phys_add_cloth_grid(&cloth, w, d);
        all.particle_count += cloth.particle_count;
        all.constraint_count += cloth.constraint_count;
    }
    return all;
}

struct ShirtMesh {
    std::vector<Vec3> vertices;
    std::vector<u32> edges;  // each triangle edge once
};

const ShirtMesh &shirt_mesh() {
    static ShirtMesh mesh;
    if (!mesh.vertices.empty()) return mesh;
    FILE *f = fopen(CLOTHSIM_SOURCE_DIR "/data/shirt.obj", "r");
    if (!f) {
        fprintf(stderr, "cannot read %s\n", CLOTHSIM_SOURCE_DIR "/data/shirt.obj");
        exit(1);
    }
    std::vector<u32> triangles;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        Vec3 v;
        u32 t[3];
        if (sscanf(line, "v %f %f %f", &v.x, &v.y, &v.z) == 3) {
            mesh.vertices.push_back(v);
        } else if (sscanf(line, "f %u %u %u", &t[0], &t[1], &t[2]) == 3) {
            for (u32 k : t) triangles.push_back(k - 1);
        }
    }
    fclose(f);
    mesh.edges.resize(2 * triangles.size());
    mesh.edges.resize(phys_triangle_edges(triangles.data(), (u32)triangles.size(), mesh.edges.data()));
    return mesh;
}

PhysCloth add_shirt(PhysWorld *w) {
    const ShirtMesh &mesh = shirt_mesh();
    PhysClothMeshDesc d{};
    PhysClothMeshRings rings{};
    phys_cloth_mesh_stretch_and_bend(&d, &rings, 1e-6f, true, 0.05f);
    d.mass = 0.3f;
    d.position = Vec3{0.0f, 0.8f, 0.0f};
    d.orientation = Quat{-0.7071068f, 0.0f, 0.0f, 0.7071068f};  // Z up to Y up
    d.scale = Vec3{1, 1, 1};
    d.radius = 0.005f;
    d.vertices = mesh.vertices.data();
    d.vertex_count = (u32)mesh.vertices.size();
    d.edges = mesh.edges.data();
    d.edge_index_count = (u32)mesh.edges.size();
    d.static_friction = 0.5f;
    d.dynamic_friction = 0.4f;
    PhysCloth cloth;
    phys_add_cloth_mesh(&cloth, w, d);
    return cloth;
}

// Arguments: speed limit in units of 0.1 mm per substep, substeps.
void run(benchmark::State &state, Scene scene) {
    const bool small = scene != DRAPE;
    const f32 speed_limit = (f32)state.range(0) * 1e-4f;
    const u32 substeps = (u32)state.range(1);
    f64 cpu = 0.0, particles = 0.0, constraints = 0.0, wall = 0.0, phases[PHYS_PHASE_COUNT] = {};
    u64 frames = 0, builds = 0;
    f64 listed = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        PhysWorld *w = bench_world(speed_limit, substeps, small ? 0.005f : 0.015f);
        const PhysCloth cloth = scene == SHIRT ? add_shirt(w) : add_grid(w, scene);
        const u32 n = cloth.particle_count;
        constraints = cloth.constraint_count;
        for (u32 f = 0; f < kWarmFrames; f++) phys_world_step(w, kFrame);
        phys_phase_timing_enable(w, true);
        phys_phase_reset(w);
        const u64 builds_before = w->diagnostics.neighbor_builds;
        state.ResumeTiming();
        f64 t0 = thread_cpu_seconds(), w0 = phys_profile_now_seconds();
        f64 listed_now = 0.0;
        for (u32 f = 0; f < kTimedFrames; f++) {
            phys_world_step(w, kFrame);
            listed_now += (f64)w->step.neighbors.total;
        }
        cpu += thread_cpu_seconds() - t0;
        wall += phys_profile_now_seconds() - w0;
        state.PauseTiming();
        for (u32 p = 0; p < PHYS_PHASE_COUNT; p++) phases[p] += phys_phase_seconds(w, (PhysPhase)p);
        listed += listed_now / n;
        builds += w->diagnostics.neighbor_builds - builds_before;
        phys_world_destroy(w);
        state.ResumeTiming();
        particles = n;
        frames += kTimedFrames;
    }
    state.counters["ns_per_particle_substep"] = cpu / ((f64)frames * particles * substeps) * 1e9;
    state.counters["ms_per_frame"] = cpu / (f64)frames * 1e3;
    state.counters["particles"] = particles;
    state.counters["constraints_per_particle"] = constraints / particles;
    // The constraint phase per constraint: a mesh has more constraints a particle.
    state.counters["ns_per_constraint_substep"] =
        phases[PHYS_PHASE_CONSTRAINTS] / ((f64)frames * constraints * substeps) * 1e9;
    state.counters["builds_per_frame"] = (f64)builds / (f64)frames;
    // Pairs in the lists at the end of each frame, per particle: what each substep tests.
    state.counters["listed_per_particle"] = listed / (f64)frames;
    state.counters["neighbors_share"] = phases[PHYS_PHASE_NEIGHBORS] / wall;
    const char *names[PHYS_PHASE_COUNT] = {"ns_neighbors", "ns_predict", "ns_constraints", "ns_collisions",
                                           "ns_velocities"};
    for (u32 p = 0; p < PHYS_PHASE_COUNT; p++)
        state.counters[names[p]] = phases[p] / ((f64)frames * particles * substeps) * 1e9;
}

void BM_DrapeGrid(benchmark::State &state) { run(state, DRAPE); }
void BM_ShirtMesh(benchmark::State &state) { run(state, SHIRT); }
void BM_ShirtGrid(benchmark::State &state) { run(state, SHIRT_GRID); }
void BM_ShirtTwoGrids(benchmark::State &state) { run(state, SHIRT_TWO_GRIDS); }

void speed_limits_and_substeps(benchmark::internal::Benchmark *b) {
    for (i64 limit : {50, 100, 125, 150, 200, 300, 500})
        for (i64 substeps : {8, 16, 32}) b->Args({limit, substeps});
    b->ArgNames({"limit_1e-4", "substeps"})->Iterations(1)->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_DrapeGrid)->Apply(speed_limits_and_substeps);
BENCHMARK(BM_ShirtMesh)->Apply(speed_limits_and_substeps);
BENCHMARK(BM_ShirtGrid)->Apply(speed_limits_and_substeps);
BENCHMARK(BM_ShirtTwoGrids)->Apply(speed_limits_and_substeps);

BENCHMARK_MAIN();
