// World, Cloth, SoftBody, Body and Gripper for Python.
#include "py_world.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "content/content_fold_scene.h"
#include "physics/build/physics_cloth_mesh.h"
#include "physics/core/physics_particle_view.h"
#include "py_arrays.h"
#include "py_checks.h"
#include "py_grasp.h"
#include "py_material.h"

// ---- world state -----------------------------------------------------------------

PyWorldState::~PyWorldState() {
    // The engine world goes first, then the body arrays that py_world_reserve_bodies set aside.
    // This runs when the last PyWorldRef is dropped, so a Cloth, a Body or an array view that
    // holds one keeps both alive.
    phys_world_destroy(world);
    // The pointers come from phys_world_reserve_bodies and are given back with free, so nothing
    // that was allocated with new may be put in this list.
    for (void *p : retired) free(p);
}

// The shared state is allocated before the engine world, so if that allocation throws there is no
// world left without an owner. From here on the destructor owns the world.
PyWorldRef py_world_make(PhysWorldDesc desc) {
    PyWorldRef s = std::make_shared<PyWorldState>();
    s->world = phys_world_create(desc);
    return s;
}

// The flag is read, not claimed. py_step sets it before it lets go of the GIL, so the answer stays
// true for as long as the caller keeps the GIL. Everything that changes the world from Python
// calls this first.
void py_world_check_idle(const PyWorldState *s) {
    if (s->busy.load()) throw std::runtime_error("the world is being stepped by another thread");
}

// Makes room for `extra` more bodies, and each builder calls it just before its phys_add call.
// Growing may move the body array, which is why the old one is handed back here rather than freed.
// Throwing at this point means that nothing has been built yet.
void py_world_reserve_bodies(PyWorldState *s, u32 extra) {
    // Stays null when the engine has no old array to hand back; only a non-null pointer is put on
    // the retired list.
    void *old = nullptr;
    if (!phys_world_reserve_bodies(s->world, extra, &old))
        throw std::length_error("too many bodies for one world");
    // Views handed out earlier point into the old array: keep it until the world goes.
    if (old) s->retired.push_back(old);
}

// Runs `frames` whole steps in a row; zero frames leave the world and its time unchanged. py_step
// calls this with the GIL released, so code added to this loop must not touch Python objects
// without taking the GIL back.
void py_world_advance(PyWorldState *s, f32 dt, u32 frames) {
    for (u32 f = 0; f < frames; f++) {
        // Called once per frame, not once per call: with frames=10 it runs ten times, each time
        // just ahead of the step it applies to.
        py_holds_before_step(s);
        phys_world_step(s->world, dt);
        // The sum is kept in f64 so that small steps are not lost in a long run. In f32, at
        // 1048576 seconds neighbouring values lie 0.125 apart, and adding 1/60 would change
        // nothing.
        s->time += (f64)dt;
        // Recorders come last, so they see the state after the step with the time already moved
        // on.
        if (!s->recorders.items.empty()) py_recorders_frame(&s->recorders);
    }
}

// Claims the worlds one by one by swapping busy from 0 to 1, which succeeds for one claimant at a
// time. A world listed twice fails at its second entry, because the first entry has already set
// the flag.
PyBusyGuard::PyBusyGuard(const std::vector<PyWorldState *> &worlds) {
    for (PyWorldState *s : worlds) {
        int expected = 0;
        if (!s->busy.compare_exchange_strong(expected, 1)) {
            // A constructor that throws never gets its destructor run, so the worlds claimed so
            // far have to be given back here. Without this they would stay busy for good.
            for (PyWorldState *h : held) h->busy.store(0);
            held.clear();
            throw std::runtime_error("a world is being stepped by another thread (or listed twice)");
        }
        // Only worlds that this guard claimed itself go on the list, so neither the rollback nor
        // the destructor can clear a flag that belongs to another thread.
        held.push_back(s);
    }
}

PyBusyGuard::~PyBusyGuard() {
    for (PyWorldState *s : held) s->busy.store(0);
}

// ---- particle sets -----------------------------------------------------------------

PyParticles::PyParticles() : handles(arena_create(16 * 1024, "python/src/py_world", __LINE__)) {}

// Also runs after py_remove has already released the arena; the null check in py_particles_release
// makes the second call do nothing.
PyParticles::~PyParticles() { py_particles_release(this); }

// Frees the arena that was handed to the engine's build call and clears the handle pointer with
// it, so that no stale handles remain. `count` is left as it was, which is why len() still answers
// for a removed object.
void py_particles_release(PyParticles *p) {
    if (p->handles) arena_destroy(p->handles);
    p->handles = nullptr;
    p->particles = nullptr;
}

// Has to come before any use of p->particles, which is null once the object has been removed.
// `what` names the property or method in the Python error.
void py_particles_check(const PyParticles *p, const char *what) {
    if (p->removed) throw std::runtime_error(std::string(what) + ": the object was removed from its world");
}

// Shared by positions and velocities, chosen by the flag. When the engine can describe the
// particles as one regular run, the result is a view of its memory; otherwise each particle is
// read through its handle and copied.
py::array py_particles_field(const PyParticles *p, bool velocities, const char *what) {
    py_particles_check(p, what);
    PhysParticleView view = phys_particle_view(p->owner->world, p->particles, p->count);
    PhysParticleArray run = phys_particle_array(view, velocities);
    // A null `first` normally means that there is no single run. An empty set has no first element
    // either, so it is let through here and gives an array of zero rows. Passing the owner ties
    // the world's lifetime to the array.
    if (run.first || p->count == 0) return py_view_rows(run.first, p->count, run.stride, p->owner);
    // Slots reused after removals: gather a copy (same shape, also read-only).
    py::array_t<float> out({(py::ssize_t)p->count, (py::ssize_t)3});
    float *d = out.mutable_data();
    for (u32 k = 0; k < p->count; k++) {
        Vec3 v = velocities ? phys_particle_velocity(view, k) : phys_particle_position(view, k);
        // Rows are packed three floats apart, unlike the view, which uses the engine's stride:
        // particle 2 fills d[6], d[7] and d[8].
        d[3 * k] = v.x, d[3 * k + 1] = v.y, d[3 * k + 2] = v.z;
    }
    // The copy has no link to the world, so a write into it would be lost without notice. Making
    // it read-only turns that into an error and matches the view. It has to follow the fill, since
    // mutable_data refuses an array that is not writeable.
    out.attr("setflags")(py::arg("write") = false);
    return out;
}

// Serves both particle properties; `set` is the engine setter for the one being assigned. Removal
// is checked before the busy flag, and both before the value is read.
void py_particles_set_field(PyParticles *p, PyParticleSetter set, py::handle value, const char *what) {
    py_particles_check(p, what);
    py_world_check_idle(p->owner.get());
    // The whole array is converted and its row count compared with the particle count before the
    // first write, so an array of the wrong shape leaves every particle as it was.
    std::vector<Vec3> rows = py_vec3_rows(value, (long)p->count, what);
    for (u32 k = 0; k < p->count; k++) set(p->owner->world, p->particles[k], rows[k]);
}

// Copies the rows into an array that owns its memory, so the result does not depend on the vector
// or on the engine's body array.
static py::array py_readonly_rows_f32(const std::vector<Vec3> &rows) {
    py::array_t<float> a({(py::ssize_t)rows.size(), (py::ssize_t)3});
    float *d = a.mutable_data();
    for (size_t k = 0; k < rows.size(); k++)
        d[3 * k] = rows[k].x, d[3 * k + 1] = rows[k].y, d[3 * k + 2] = rows[k].z;
    // Last on purpose: pybind11's mutable_data throws on an array that is not writeable, so the
    // flag can only be cleared after the data is in.
    a.attr("setflags")(py::arg("write") = false);
    return a;
}

// `k` is the number of indices per row: 3 for triangles, 4 for tetrahedra. Twelve indices with k =
// 3 give shape (4, 3), and an empty list gives (0, k). The list length has to be a multiple of k.
static py::array py_readonly_indices(const std::vector<u32> &idx, size_t k) {
    py::array_t<int32_t> a({(py::ssize_t)(idx.size() / k), (py::ssize_t)k});
    // The cast to int32 keeps the value, as these are particle numbers within one object and lie
    // far below the int32 limit.
    for (size_t i = 0; i < idx.size(); i++) a.mutable_data()[i] = (int32_t)idx[i];
    a.attr("setflags")(py::arg("write") = false);
    return a;
}

// Reads the positions back from the engine through the handles, one by one, so it works whether or
// not the slots are consecutive. Builders call it right after building, so the result is the shape
// as placed in the world, before any step.
static std::vector<Vec3> py_current_positions(PhysWorld *w, const PhysHandle *particles, u32 n) {
    std::vector<Vec3> out(n);
    for (u32 k = 0; k < n; k++) out[k] = phys_body_get(w, particles[k])->position;
    return out;
}

// ---- body setters ----------------------------------------------------------------

// A Body property's setter: checks the body and the world, reads the value, hands it to
// the engine's setter.
template <typename V>
static auto py_body_setter(void (*set)(PhysWorld *, PhysHandle, V), V (*read)(py::handle, const char *),
                           const char *what) {
    // The lambda keeps the two function pointers and the bare `what` pointer for as long as the
    // Python class exists, so `what` has to be a string literal or something that lives as long.
    return [set, read, what](PyBody &b, py::object v) {
        // Called for its check alone, which raises for a removed body; the result is not needed
        // here.
        b.get(what);
        py_world_check_idle(b.owner.get());
        set(b.owner->world, b.parts.body, read(v, what));
    };
}

// ---- world settings --------------------------------------------------------------

static PyWorld py_world_new(py::object substeps, py::object gravity, py::object seed, py::object damping,
                            py::object ground, py::object solver, py::object iterations,
                            py::object speed_limit, py::object cell_size, py::object max_particle_radius,
                            py::object friction_combine, py::object restitution_combine, py::object threads) {
    // Starts from zeros, so each setting that is None and skipped below reaches the engine as 0.
    PhysWorldDesc d{};
    // None and 0 mean the same to the engine: skipping the assignment leaves threads at 0.
    if (!threads.is_none()) d.threads = (u32)py_int(threads, "threads", 0, PHYS_THREADS_MAX);
    d.substeps = (u64)py_int(substeps, "substeps", 1, 4096);
    d.gravity_y = py_finite(gravity, "gravity");
    // Takes the whole unsigned 32-bit range, up to 4294967295. The limit is written as a 64-bit
    // literal because py_int works with wider integers than the seed itself.
    d.seed = (u32)py_int(seed, "seed", 0, 0xFFFFFFFFll);
    // The last argument of py_finite sets the sign it accepts: -1 allows zero and above, 1 only
    // values above zero, and leaving it out allows both signs, as for gravity.
    f32 damp = py_finite(damping, "damping", -1);
    // Compared after rounding to f32, so a value such as 0.99999999, which is below 1 in Python
    // but becomes 1.0f here, is refused as well.
    if (damp >= 1.0f) throw py::value_error("damping: must be in [0, 1), got " + py_value_text(damping));
    d.damping = damp;
    if (!ground.is_none()) {
        // Whether there is a ground is kept apart from its height, because 0 is an ordinary height
        // and cannot stand for no ground.
        d.ground_enabled = 1;
        d.ground_height = py_finite(ground, "ground");
    }
    // py_choice is given nothing but names, so the number it yields follows from their order. That
    // order has to match the engine's numbering; the combine settings below depend on the same
    // rule.
    d.solver = py_choice(solver, "solver", {"gauss_seidel", "jacobi"});
    d.iterations = (u32)py_int(iterations, "iterations", 1, 1000);
    // None leaves the field at 0. An explicit 0 is refused, so it cannot be mistaken for having no
    // limit.
    if (!speed_limit.is_none()) d.speed_limit_length = py_finite(speed_limit, "speed_limit", 1);
    // Cells and the largest radius follow the particles built unless the caller sets them.
    d.particle_grid_fit = 1;
    // Either of these two settings turns automatic fitting off for both. With cell_size=0.05
    // alone, particle_radius_max stays at 0 and is no longer fitted to the particles. The comma
    // keeps both assignments under the one condition.
    if (!cell_size.is_none())
        d.particle_cell_size = py_finite(cell_size, "cell_size", 1), d.particle_grid_fit = 0;
    if (!max_particle_radius.is_none())
        d.particle_radius_max = py_finite(max_particle_radius, "max_particle_radius", 1),
        d.particle_grid_fit = 0;
    // The Python setting covers static and dynamic friction together, though the engine holds a
    // rule for each.
    d.static_friction_combine = d.dynamic_friction_combine =
        py_choice(friction_combine, "friction_combine", {"min", "max", "mean"});
    d.restitution_combine = py_choice(restitution_combine, "restitution_combine", {"min", "max", "mean"});
    return PyWorld{py_world_make(d)};
}

// ---- builders --------------------------------------------------------------------

static Quat py_orientation_or_identity(py::object o) {
    // The identity has to be spelled out: in x, y, z, w order it is (0, 0, 0, 1), while a zeroed
    // descriptor field would hold (0, 0, 0, 0), which is not a rotation.
    return o.is_none() ? Quat{0, 0, 0, 1} : py_quat(o, "orientation");
}

// The fallback is up to the caller because no single default fits: positions and velocities fall
// back to zeros, scale to ones, since a zero scale would collapse the mesh to a point.
static Vec3 py_vec3_or(py::object o, Vec3 fallback, const char *what) {
    return o.is_none() ? fallback : py_vec3(o, what);
}

// A cloth's total mass, split evenly over `count` particles: each must be left a finite
// inverse mass (a mass of 1e-38 would give infinities, then NaN positions).
static f32 py_cloth_mass(py::handle mass, u64 count) {
    // Zero is refused here, so the division below never has a zero divisor.
    f32 m = py_finite(mass, "mass", 1);
    // count / m is the inverse of one particle's share m / count: mass 2 over 400 particles gives
    // 200. With 400 particles, a mass below about 1.2e-36 pushes the result past the largest f32
    // and is refused.
    if (!std::isfinite((f32)count / m))
        throw py::value_error(
            "mass: too small to split over the cloth's particles (their inverse masses would be infinite)");
    return m;
}

// Works in three stages, like the other builders: check that the world is idle and convert the
// arguments, reserve bodies, then build and record the result. A bad argument throws in the first
// stage, before the world has changed.
static std::shared_ptr<PyCloth> py_cloth_grid(PyWorld &w, py::object rows, py::object columns,
                                              py::object spacing, py::object mass, py::object position,
                                              py::object orientation, py::object velocity, py::object radius,
                                              py::object stretch, py::object shear, py::object bend,
                                              py::object centered, py::object static_friction,
                                              py::object dynamic_friction, py::object restitution,
                                              py::object material) {
    PyWorldState *s = w.state.get();
    py_world_check_idle(s);
    // Kept at function scope because py_material_arg works on its address, and the resulting
    // d.material has to stay usable until the build call below.
    PhysClothMaterial fabric{};
    i64 row_count = py_int(rows, "rows", 1, PY_MAX_PARTICLES);
    i64 column_count = py_int(columns, "columns", 1, PY_MAX_PARTICLES);
    // Each factor is at most PY_MAX_PARTICLES, so the i64 product cannot overflow, whereas
    // 1,000,000 x 1,000,000 would not fit in 32 bits. Testing it before the casts also means that
    // the u32 product used later is exact.
    if (row_count * column_count > PY_MAX_PARTICLES) {
        throw py::value_error("rows * columns: " + std::to_string(row_count * column_count) +
                              " particles exceed the cap of 1,000,000 particles per call");
    }
    PhysClothGridDesc d{};
    d.rows = (u32)row_count;
    d.columns = (u32)column_count;
    d.spacing = py_finite(spacing, "spacing", 1);
    // Checked even when a material is given, so an invalid mass raises either way. The same goes
    // for the radius, compliance, friction and restitution arguments.
    d.mass = py_cloth_mass(mass, (u64)row_count * (u64)column_count);
    d.position = py_vec3_or(position, Vec3{0, 0, 0}, "position");
    d.orientation = py_orientation_or_identity(orientation);
    d.velocity = py_vec3_or(velocity, Vec3{0, 0, 0}, "velocity");
    d.radius = py_finite(radius, "radius", 1);
    d.stretch_compliance = py_finite(stretch, "stretch_compliance", -1);
    d.shear_compliance = py_finite(shear, "shear_compliance", -1);
    d.bend_compliance = py_finite(bend, "bend_compliance", -1);
    d.centered = py_bool(centered, "centered");
    d.static_friction = py_finite(static_friction, "static_friction", -1);
    d.dynamic_friction = py_finite(dynamic_friction, "dynamic_friction", -1);
    d.restitution = py_finite(restitution, "restitution", -1);
    d.material = py_material_arg(material, &fabric);

    // Comes after the last argument check and before the build, so the body array does not have to
    // grow while the engine is adding particles.
    py_world_reserve_bodies(s, d.rows * d.columns);
    // The Python object is made before the cloth because the build needs its arena. If something
    // below throws, the shared pointer frees that arena again.
    auto c = std::make_shared<PyCloth>();
    c->owner = w.state;
    d.arena = c->handles;
    phys_add_cloth_grid(&c->cloth, s->world, d);
    // Mirrors the engine's handle list and count in the fields that cloths and soft bodies share,
    // so the particle functions above work on both without knowing which they have.
    c->particles = c->cloth.particles;
    c->count = c->cloth.particle_count;
    std::vector<u32> faces;
    // Writing r + 1 < rows visits cells, not particles: R rows and C columns give (R - 1)(C - 1)
    // cells with two triangles each. A cloth with a single row or column has particles but no
    // faces.
    for (u32 r = 0; r + 1 < d.rows; r++) {
        for (u32 k = 0; k + 1 < d.columns; k++) {
            // a and b are neighbours in one row, e and f lie below them in the next. With 4
            // columns, r = 1 and k = 2 give a = 6, b = 7, e = 10, f = 11, hence the triangles (6,
            // 10, 7) and (7, 10, 11). Both wind the same way, so the whole sheet has one
            // consistent side.
            u32 a = r * d.columns + k, b = a + 1, e = a + d.columns, f = e + 1;
            faces.insert(faces.end(), {a, e, b, b, e, f});
        }
    }
    c->faces = py_readonly_indices(faces, 3);
    // Records the triangles with the world state and returns the object's number. py_remove needs
    // that number later to drop the record, so it has to be stored.
    c->id = py_world_note_surface(s, c->particles, c->count, faces);
    // Taken now because the next step may already move the particles; afterwards the built shape
    // could not be read back.
    c->rest_positions = py_readonly_rows_f32(py_current_positions(s->world, c->particles, c->count));
    return c;
}

static std::shared_ptr<PyCloth> py_cloth_mesh(PyWorld &w, py::object vertices, py::object triangles,
                                              py::object mass, py::object position, py::object orientation,
                                              py::object scale, py::object velocity, py::object radius,
                                              py::object stretch, py::object bend, py::object self_collision,
                                              py::object static_friction, py::object dynamic_friction,
                                              py::object restitution, py::object material) {
    PyWorldState *s = w.state.get();
    py_world_check_idle(s);
    std::vector<Vec3> v = py_vec3_rows(vertices, -1, "vertices");
    // An empty mesh is turned away here, so the mass split and the build below can count on at
    // least one particle.
    if (v.empty()) throw py::value_error("vertices: a cloth needs at least one vertex");
    // Indices are checked against the vertex count at this point; the edge loop and the engine
    // then use them as they are.
    std::vector<u32> tri = py_index_rows(triangles, 3, (u32)v.size(), "triangles");
    PhysClothMeshDesc d{};
    d.mass = py_cloth_mass(mass, v.size());
    d.position = py_vec3_or(position, Vec3{0, 0, 0}, "position");
    d.orientation = py_orientation_or_identity(orientation);
    d.scale = py_vec3_or(scale, Vec3{1, 1, 1}, "scale");
    d.velocity = py_vec3_or(velocity, Vec3{0, 0, 0}, "velocity");
    d.radius = py_finite(radius, "radius", 1);
    d.static_friction = py_finite(static_friction, "static_friction", -1);
    d.dynamic_friction = py_finite(dynamic_friction, "dynamic_friction", -1);
    d.restitution = py_finite(restitution, "restitution", -1);
    // With group 1 and mask 2 the cloth's own group bit is absent from its mask (1 & 2 is 0), so
    // two of its particles do not match each other.
    if (!py_bool(self_collision, "self_collision")) d.collision_group = 1, d.collision_mask = 2;

    // Edges of the triangles, each once, in order of first use.
    std::vector<u32> edges;
    // Only a lookup. The edges themselves are gathered in the vector, because walking the map
    // would give them sorted by vertex number instead of in order of first use.
    std::map<std::pair<u32, u32>, bool> seen;
    for (size_t t = 0; t < tri.size(); t += 3) {
        for (int e = 0; e < 3; e++) {
            // The modulo closes the triangle: e = 2 pairs its third corner with its first.
            u32 a = tri[t + e], b = tri[t + (e + 1) % 3];
            // A triangle that names a vertex twice would give an edge from a particle to itself,
            // with no length and no direction to correct along.
            if (a == b) continue;
            // The smaller index goes first, so 1-2 and 2-1 are the same key. Triangles (0, 1, 2)
            // and (2, 1, 3) share that edge and give five edges, not six.
            std::pair<u32, u32> key{a < b ? a : b, a < b ? b : a};
            if (seen.emplace(key, true).second) edges.insert(edges.end(), {a, b});
        }
    }
    // Ring 1 (the triangles' edges) stretches; ring 2 (two edges away) bends.
    PhysConstraintTemplate ring1[1] = {{py_finite(stretch, "stretch_compliance", -1), 1, Vec3{0, 0, 0}}};
    // Always declared but unused by default: ring_count stays at 1 unless a bend compliance is
    // given.
    PhysConstraintTemplate ring2[1] = {{0.0f, 1, Vec3{0, 0, 0}}};
    // The descriptor stores pointers to these local arrays rather than their contents, so they
    // have to stay in scope until phys_add_cloth_mesh has run.
    const PhysConstraintTemplate *rings[2] = {ring1, ring2};
    i32 counts[2] = {1, 1};
    d.ring_count = 1;
    // None and 0 differ here: None builds no bend constraints at all, while 0 builds them fully
    // rigid.
    if (!bend.is_none()) {
        ring2[0].compliance = py_finite(bend, "bend_compliance", -1);
        d.ring_count = 2;
    }
    // From here on the descriptor points into v, edges and tri. None of these vectors may grow
    // before the build call, since that could move their storage.
    d.vertices = v.data();
    d.vertex_count = (u32)v.size();
    d.edges = edges.data();
    // Counts indices, not edges: five edges are passed as 10. triangle_index_count below follows
    // the same rule, with three per triangle.
    d.edge_index_count = (u32)edges.size();
    d.ring_templates = rings;
    d.ring_template_counts = counts;
    d.buckets_per_vertex = 4;
    PhysClothMaterial fabric{};
    d.material = py_material_arg(material, &fabric);
    d.triangles = tri.data();
    d.triangle_index_count = (u32)tri.size();

    py_world_reserve_bodies(s, d.vertex_count);
    auto c = std::make_shared<PyCloth>();
    c->owner = w.state;
    d.arena = c->handles;
    phys_add_cloth_mesh(&c->cloth, s->world, d);
    c->particles = c->cloth.particles;
    c->count = c->cloth.particle_count;
    // Uses the caller's triangles unchanged, so their order and winding come back as they were
    // given.
    c->faces = py_readonly_indices(tri, 3);
    c->id = py_world_note_surface(s, c->particles, c->count, tri);
    c->rest_positions = py_readonly_rows_f32(py_current_positions(s->world, c->particles, c->count));
    return c;
}

static std::shared_ptr<PySoftBody> py_soft_body(PyWorld &w, py::object vertices, py::object tetrahedra,
                                                py::object mass, py::object position, py::object orientation,
                                                py::object scale, py::object velocity,
                                                py::object edge_compliance, py::object volume_compliance,
                                                py::object surface) {
    PyWorldState *s = w.state.get();
    py_world_check_idle(s);
    std::vector<Vec3> v = py_vec3_rows(vertices, -1, "vertices");
    if (v.empty()) throw py::value_error("vertices: a soft body needs at least one vertex");
    std::vector<u32> tets = py_index_rows(tetrahedra, 4, (u32)v.size(), "tetrahedra");
    if (tets.empty()) throw py::value_error("tetrahedra: a soft body needs at least one tetrahedron");
    std::vector<u32> surf;
    // With no surface list every vertex is listed, so each particle of the body can collide.
    if (surface.is_none()) {
        for (u32 k = 0; k < v.size(); k++) surf.push_back(k);
    } else {
        // Reshaping to one column lets the caller pass a plain list or an array of another shape:
        // [4, 7, 9] becomes three rows of one index each, the form py_index_rows expects.
        py::array flat = py::module_::import("numpy").attr("asarray")(surface).attr("reshape")(-1, 1);
        surf = py_index_rows(flat, 1, (u32)v.size(), "surface");
    }
    std::vector<u32> edges;
    std::map<std::pair<u32, u32>, bool> seen;
    // The six corner pairs are all the edges of a tetrahedron, each named once.
    static const int pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (size_t t = 0; t < tets.size(); t += 4) {
        for (const auto &p : pairs) {
            u32 a = tets[t + p[0]], b = tets[t + p[1]];
            std::pair<u32, u32> key{a < b ? a : b, a < b ? b : a};
            // Keeps an edge the first time it turns up, as in the cloth mesh. Tetrahedra (0, 1, 2,
            // 3) and (1, 2, 3, 4) share a face with three edges, so they give nine edges instead
            // of twelve.
            if (a != b && seen.emplace(key, true).second) edges.insert(edges.end(), {a, b});
        }
    }
    PhysSoftBodyDesc d{};
    // The even-split test of py_cloth_mass does not fit here, because a soft body's mass is shared
    // out by volume. Masses that cannot be used show up after the build as an empty body.
    d.mass = py_finite(mass, "mass", 1);
    d.position = py_vec3_or(position, Vec3{0, 0, 0}, "position");
    d.orientation = py_orientation_or_identity(orientation);
    d.scale = py_vec3_or(scale, Vec3{1, 1, 1}, "scale");
    d.velocity = py_vec3_or(velocity, Vec3{0, 0, 0}, "velocity");
    d.edge_compliance = py_finite(edge_compliance, "edge_compliance", -1);
    d.volume_compliance = py_finite(volume_compliance, "volume_compliance", -1);
    d.vertices = v.data();
    d.vertex_count = (u32)v.size();
    d.edges = edges.data();
    d.edge_index_count = (u32)edges.size();
    d.tetrahedra = tets.data();
    d.tetrahedron_index_count = (u32)tets.size();
    d.surface_vertices = surf.data();
    d.surface_vertex_count = (u32)surf.size();

    py_world_reserve_bodies(s, d.vertex_count);
    auto b = std::make_shared<PySoftBody>();
    b->owner = w.state;
    d.arena = b->handles;
    phys_add_soft_body(&b->body, s->world, d);
    // There is at least one vertex by now, so a count of zero can only mean that the engine turned
    // the mesh down. Throwing here drops the new object with its arena, before it has been
    // recorded in the world state.
    if (b->body.particle_count == 0) {
        throw py::value_error(
            "tetrahedra: the masses would not be finite and positive "
            "(a tetrahedron of zero or inverted volume, or a vertex in none)");
    }
    b->particles = b->body.particles;
    b->count = b->body.particle_count;
    // The field that holds triangles for a cloth holds four indices per row here; Python sees it
    // as `tetrahedra`.
    b->faces = py_readonly_indices(tets, 4);
    b->id = py_world_note_soft_body(s, b->particles, b->count, tets);
    b->rest_positions = py_readonly_rows_f32(py_current_positions(s->world, b->particles, b->count));
    return b;
}

static std::shared_ptr<PyBody> py_box(PyWorld &w, py::object half_extents, py::object mass,
                                      py::object position, py::object orientation, py::object velocity,
                                      py::object angular_velocity, py::object restitution,
                                      py::object static_friction, py::object dynamic_friction,
                                      py::object gravity) {
    PyWorldState *s = w.state.get();
    py_world_check_idle(s);
    PhysBoxDesc d{};
    d.half_extents = py_vec3(half_extents, "half_extents");
    // Written as a negated "all above zero" rather than "any at or below zero", so that NaN, which
    // fails every comparison, would be refused too.
    if (!(d.half_extents.x > 0 && d.half_extents.y > 0 && d.half_extents.z > 0))
        throw py::value_error("half_extents: every half extent must be > 0");
    // Zero is allowed, unlike for cloth and soft bodies, and makes the box static.
    d.mass = py_finite(mass, "mass", -1);
    d.position = py_vec3_or(position, Vec3{0, 0, 0}, "position");
    d.orientation = py_orientation_or_identity(orientation);
    d.velocity = py_vec3_or(velocity, Vec3{0, 0, 0}, "velocity");
    d.angular_velocity = py_vec3_or(angular_velocity, Vec3{0, 0, 0}, "angular_velocity");
    d.restitution = py_finite(restitution, "restitution", -1);
    d.static_friction = py_finite(static_friction, "static_friction", -1);
    d.dynamic_friction = py_finite(dynamic_friction, "dynamic_friction", -1);
    // The sense is reversed: Python's gravity=True becomes gravity_disabled = 0.
    d.gravity_disabled = !py_bool(gravity, "gravity");
    py_world_reserve_bodies(s, 1);
    auto b = std::make_shared<PyBody>();
    b->owner = w.state;
    b->kind = "box";
    b->parts = phys_add_box(s->world, d);
    // A rigid body is recorded as a list of one handle, through the same call that records the
    // gripper's three.
    b->id = py_world_note_bodies(s, &b->parts.body, 1);
    return b;
}

static std::shared_ptr<PyBody> py_sphere(PyWorld &w, py::object radius, py::object mass, py::object position,
                                         py::object velocity, py::object restitution,
                                         py::object static_friction, py::object dynamic_friction,
                                         py::object rotates) {
    PyWorldState *s = w.state.get();
    py_world_check_idle(s);
    PhysSphereDesc d{};
    d.radius = py_finite(radius, "radius", 1);
    d.mass = py_finite(mass, "mass", -1);
    d.position = py_vec3_or(position, Vec3{0, 0, 0}, "position");
    d.velocity = py_vec3_or(velocity, Vec3{0, 0, 0}, "velocity");
    d.restitution = py_finite(restitution, "restitution", -1);
    d.static_friction = py_finite(static_friction, "static_friction", -1);
    d.dynamic_friction = py_finite(dynamic_friction, "dynamic_friction", -1);
    // Off by default in Python, so a dynamic sphere gets no inertia unless the caller asks for it.
    d.rotates = py_bool(rotates, "rotates");
    py_world_reserve_bodies(s, 1);
    auto b = std::make_shared<PyBody>();
    b->owner = w.state;
    b->kind = "sphere";
    b->parts = phys_add_sphere(s->world, d);
    b->id = py_world_note_bodies(s, &b->parts.body, 1);
    return b;
}

static std::shared_ptr<PyGripper> py_gripper(PyWorld &w, py::object position) {
    PyWorldState *s = w.state.get();
    py_world_check_idle(s);
    Vec3 p = py_vec3(position, "position");
    // Three bodies are needed: the palm and two fingers. This number has to match what
    // phys_add_gripper creates.
    py_world_reserve_bodies(s, 3);
    auto g = std::make_shared<PyGripper>();
    g->owner = w.state;
    phys_add_gripper(s->world, &g->gripper, p);
    // The three handles are recorded in one call and share one id, so the gripper counts as a
    // single object in segmentation.
    const PhysHandle parts[3] = {g->gripper.palm, g->gripper.finger_a, g->gripper.finger_b};
    g->id = py_world_note_bodies(s, parts, 3);
    return g;
}

// Each branch keeps one order: check the owner, check that the object is still there, remove it
// from the engine, mark it removed, drop its record. The engine call needs the handles, so they
// can only be let go after it.
static void py_remove(PyWorld &w, py::object obj) {
    PyWorldState *s = w.state.get();
    py_world_check_idle(s);
    // Compares the shared pointers themselves. Handles mean something only in the world that made
    // them, so using one here from another world could hit an unrelated body.
    auto same_world = [&](const PyWorldRef &o) {
        if (o != w.state) throw py::value_error("remove: the object belongs to another world");
    };
    PhysWorld *world = s->world;
    if (py::isinstance<PyCloth>(obj)) {
        PyCloth &c = *obj.cast<std::shared_ptr<PyCloth>>();
        same_world(c.owner);
        py_particles_check(&c, "remove");
        // Has to run while the cloth's handles still exist, so that holds on it can be dealt with
        // before its particles go. The other kinds of object have no such call.
        py_holds_cloth_removing(s, &c);
        phys_remove_cloth(world, c.cloth);
        // Cleared before the arena is released, so that the stored cloth keeps no pointers into
        // freed memory.
        c.cloth = PhysCloth{};
        py_particles_release(&c);
        c.removed = true;
        py_world_forget(s, c.id);
    } else if (py::isinstance<PySoftBody>(obj)) {
        PySoftBody &b = *obj.cast<std::shared_ptr<PySoftBody>>();
        same_world(b.owner);
        py_particles_check(&b, "remove");
        phys_remove_soft_body(world, b.body);
        b.body = PhysSoftBody{};
        py_particles_release(&b);
        b.removed = true;
        py_world_forget(s, b.id);
    } else if (py::isinstance<PyBody>(obj)) {
        PyBody &b = *obj.cast<std::shared_ptr<PyBody>>();
        same_world(b.owner);
        // Raises if the body was removed before, which stops a second removal from reusing old
        // handles.
        b.get("remove");
        phys_remove_body_shape(world, b.parts);
        // A Body keeps its handles by value, so there is no arena to release as there is for cloth
        // and soft bodies.
        b.removed = true;
        py_world_forget(s, b.id);
    } else if (py::isinstance<PyGripper>(obj)) {
        PyGripper &g = *obj.cast<std::shared_ptr<PyGripper>>();
        same_world(g.owner);
        g.check("remove");
        phys_remove_gripper(world, &g.gripper);
        g.removed = true;
        py_world_forget(s, g.id);
    } else {
        throw py::type_error("remove: expected a Cloth, SoftBody, Body or Gripper");
    }
}

// The arguments are converted first, while the GIL is still held, because reading Python objects
// needs it. A bad value therefore raises without marking the world busy.
static void py_step(PyWorld &w, py::object dt, py::object frames) {
    f32 step_dt = py_finite(dt, "dt", 1);
    u32 frame_count = (u32)py_int(frames, "frames", 0, PY_MAX_FRAMES);
    // Must be declared before the GIL release. The world is then marked busy while other Python
    // threads still wait, and since locals are destroyed in reverse order, the GIL is back before
    // the flag is cleared. This also holds when the step throws.
    PyBusyGuard guard({w.state.get()});
    py::gil_scoped_release release;
    py_world_advance(w.state.get(), step_dt, frame_count);
}

// ---- registration ----------------------------------------------------------------

static const char *kParticleViewNote =
    "A read-only float32 array of shape (n, 3), a view of the engine's memory (no copy) "
    "while the particles occupy consecutive slots (always, unless objects were removed and "
    "their slots reused; then a copy). The view follows the simulation as it steps and stays "
    "safe to read for as long as it exists, but its values stop following the world once "
    "the world's particle set changes (an object added or removed): fetch it again then. "
    "Assigning an (n, 3) float array writes all values in one call.";

// Adds the shared properties to Cloth and SoftBody alike. T has to convert to PyParticles, and the
// lambdas take T itself so that pybind11 can match the Python object.
template <typename T>
static void py_register_particle_fields(py::class_<T, std::shared_ptr<T>> &c) {
    // The joined doc strings are temporaries that last until the end of this statement; that is
    // enough because pybind11 copies the text.
    c.def_property(
         "positions", [](const T &p) { return py_particles_field(&p, false, "positions"); },
         [](T &p, py::object v) { py_particles_set_field(&p, phys_body_set_position, v, "positions"); },
         (std::string("Particle positions. ") + kParticleViewNote).c_str())
        .def_property(
            "velocities", [](const T &p) { return py_particles_field(&p, true, "velocities"); },
            [](T &p, py::object v) { py_particles_set_field(&p, phys_body_set_velocity, v, "velocities"); },
            (std::string("Particle velocities (m/s). ") + kParticleViewNote).c_str())
        .def_property_readonly(
            "rest_positions",
            [](const T &p) {
                // The stored array would outlive the particles, but it is refused after removal
                // like the other array properties. count, removed and id stay readable.
                py_particles_check(&p, "rest_positions");
                return p.rest_positions;
            },
            "Positions as built (float32, (n, 3), read-only).")
        .def_property_readonly(
            "count", [](const T &p) { return p.count; }, "Number of particles.")
        .def_property_readonly(
            "removed", [](const T &p) { return p.removed; }, "True once removed from its world.")
        .def_property_readonly(
            "id", [](const T &p) { return p.id; },
            "The object's number in its world: its label in segmentation.")
        .def("__len__", [](const T &p) { return p.count; });
}

// The object classes are registered before World because its add methods return them: pybind11
// writes signatures at definition time and can only use the Python names of types it already
// knows.
void py_register_world(py::module_ &m) {
    auto cloth = py::class_<PyCloth, std::shared_ptr<PyCloth>>(
        m, "Cloth",
        "A cloth made by World.add_cloth_grid or World.add_cloth_mesh: particles joined by "
        "distance constraints. Particle k is grid entry k (row * columns + column) or mesh vertex k.");
    py_register_particle_fields(cloth);
    cloth.def_property_readonly(
        "faces",
        [](const PyCloth &c) {
            py_particles_check(&c, "faces");
            return c.faces;
        },
        "Triangles as particle indices: int32, shape (m, 3), read-only.");

    auto soft = py::class_<PySoftBody, std::shared_ptr<PySoftBody>>(
        m, "SoftBody",
        "A volumetric soft body made by World.add_soft_body: a particle per vertex, a distance "
        "constraint per edge and a volume constraint per tetrahedron.");
    py_register_particle_fields(soft);
    soft.def_property_readonly(
        "tetrahedra",
        [](const PySoftBody &b) {
            py_particles_check(&b, "tetrahedra");
            // Returns the same array object on each read, not a copy; that is harmless because the
            // array was made read-only when it was built.
            return b.faces;
        },
        "Tetrahedra as particle indices: int32, shape (t, 4), read-only.");

    // Held by shared_ptr, like the other objects, to match what the builders return. The getters
    // go through b.get, so reading the pose or motion of a removed body raises.
    py::class_<PyBody, std::shared_ptr<PyBody>>(
        m, "Body",
        "A rigid box or sphere made by World.add_box / World.add_sphere. Pose and motion are "
        "read as fresh float32 arrays and written from 3- (or 4-) element sequences.")
        .def_property_readonly(
            "kind", [](const PyBody &b) { return b.kind; }, "'box' or 'sphere'.")
        .def_property(
            "position", [](const PyBody &b) { return py_copy_vec3(b.get("position")->position); },
            py_body_setter<Vec3>(phys_body_set_position, py_vec3, "position"),
            "Centre of mass, world frame (float32, (3,)).")
        .def_property(
            "orientation", [](const PyBody &b) { return py_copy_quat(b.get("orientation")->orientation); },
            py_body_setter<Quat>(phys_body_set_orientation, py_quat, "orientation"),
            "Unit quaternion (x, y, z, w); assigned values are normalised.")
        .def_property(
            "velocity", [](const PyBody &b) { return py_copy_vec3(b.get("velocity")->velocity); },
            py_body_setter<Vec3>(phys_body_set_velocity, py_vec3, "velocity"),
            "Linear velocity (m/s, float32, (3,)).")
        .def_property(
            "angular_velocity",
            [](const PyBody &b) { return py_copy_vec3(b.get("angular_velocity")->angular_velocity); },
            py_body_setter<Vec3>(phys_body_set_angular_velocity, py_vec3, "angular_velocity"),
            "Angular velocity (rad/s, world frame, float32, (3,)).")
        .def_property_readonly(
            "removed", [](const PyBody &b) { return b.removed; }, "True once removed from its world.")
        .def_property_readonly(
            "id", [](const PyBody &b) { return b.id; },
            "The object's number in its world: its label in segmentation.");

    py::class_<PyGripper, std::shared_ptr<PyGripper>>(
        m, "Gripper",
        "A two-finger parallel gripper made by World.add_gripper: a kinematic palm and two "
        "fingers hinged to its underside. Move it through `position`, open and close it through `opening`.")
        .def_property(
            "position",
            [](const PyGripper &g) {
                g.check("position");
                // The gripper has no position of its own: the palm's stands for it.
                return py_copy_vec3(phys_body_get(g.owner->world, g.gripper.palm)->position);
            },
            [](PyGripper &g, py::object v) {
                g.check("position");
                py_world_check_idle(g.owner.get());
                phys_gripper_move(g.owner->world, &g.gripper, py_vec3(v, "position"));
            },
            "The palm's position. Assigning moves the palm there during the next step.")
        .def_property(
            "opening",
            [](const PyGripper &g) {
                g.check("opening");
                // Asks the engine for the opening in the world as it is now, not for the last
                // value assigned, which is kept in g.opening.
                return phys_gripper_opening(g.owner->world, &g.gripper);
            },
            [](PyGripper &g, py::object a) {
                g.check("opening");
                py_world_check_idle(g.owner.get());
                f32 angle = py_finite(a, "opening");
                // Both limits are allowed values. An angle outside them raises instead of being
                // clamped, and neither the stored target nor the drives have changed at that
                // point.
                if (angle < PHYS_GRIPPER_CLOSED_ANGLE || angle > PHYS_GRIPPER_OPEN_ANGLE)
                    throw py::value_error("opening: must lie between closed_angle and open_angle");
                // Remembers the requested angle next to the engine call, since the getter reports
                // what the engine measures and the two can differ while the fingers are moving.
                g.opening = angle;
                phys_gripper_set_opening(g.owner->world, &g.gripper, angle);
            },
            "Finger opening angle in radians, between Gripper.closed_angle and Gripper.open_angle; "
            "the finger drives move the fingers there.")
        .def_property_readonly_static(
            "open_angle", [](py::object) { return PHYS_GRIPPER_OPEN_ANGLE; },
            "Widest finger opening (radians).")
        .def_property_readonly_static(
            "closed_angle", [](py::object) { return PHYS_GRIPPER_CLOSED_ANGLE; },
            "Narrowest finger opening (radians).")
        .def_property_readonly(
            "removed", [](const PyGripper &g) { return g.removed; }, "True once removed from its world.")
        .def_property_readonly(
            "id", [](const PyGripper &g) { return g.id; },
            "The object's number in its world: its label in segmentation.");

    // World itself needs no shared holder: it wraps a PyWorldRef, and the objects made from it
    // keep their own. A Cloth therefore stays usable after the Python World object has been
    // collected.
    py::class_<PyWorld>(
        m, "World",
        "A physics world: particles (cloth, soft bodies), rigid boxes and spheres, grippers, "
        "optionally a ground plane, stepped with extended position-based dynamics.\n\n"
        "Settings (keywords, with defaults):\n"
        "  substeps=16           solver substeps per step\n"
        "  gravity=-10.0         gravity along y, m/s^2 (0 for none)\n"
        "  seed=1                seed of the world's generator (cloth jitter); same seed, same world\n"
        "  damping=0.0           velocity damping per substep, in [0, 1)\n"
        "  ground=None           height of a ground plane, or None for no ground\n"
        "  solver='gauss_seidel' or 'jacobi'\n"
        "  iterations=1          constraint sweeps per substep\n"
        "  speed_limit=None      longest move of any body per substep (m), a safety net; it also\n"
        "                        bounds how far particles look for each other (as far as their\n"
        "                        motion needs): without it, particles do not collide with other\n"
        "                        particles\n"
        "  cell_size=None        particle grid cell; None follows the largest particle diameter\n"
        "  max_particle_radius=None  largest particle radius the search allows for (None: as cell_size)\n"
        "  friction_combine='min', restitution_combine='min'  ('min', 'max' or 'mean')\n"
        "  threads=None          threads a step runs on, 1 to 256 (None or 0: the cores the process\n"
        "                        may use); results are the same bit for bit for every count\n\n"
        "Every add_* method returns an object for what it made; remove(obj) takes it out again. "
        "Objects and array views keep the world's memory alive.\n\n"
        "Arguments are checked before anything is built: integers against their range, numbers "
        "against float32's finite range (the engine computes in float32), index arrays of any "
        "integer dtype against the vertex count. One call makes at most 1,000,000 particles "
        "(8,000,000 triangles or tetrahedra) and steps at most 10,000,000 frames. Engine messages "
        "go to the logging module, logger 'clothsim'.")
        .def(py::init(&py_world_new), py::kw_only(), py::arg("substeps") = 16, py::arg("gravity") = -10.0,
             py::arg("seed") = 1, py::arg("damping") = 0.0, py::arg("ground") = py::none(),
             py::arg("solver") = "gauss_seidel", py::arg("iterations") = 1,
             py::arg("speed_limit") = py::none(), py::arg("cell_size") = py::none(),
             py::arg("max_particle_radius") = py::none(), py::arg("friction_combine") = "min",
             py::arg("restitution_combine") = "min", py::arg("threads") = py::none())
        .def("step", &py_step, py::arg("dt") = 1.0 / 60.0, py::arg("frames") = 1,
             "Advances the world by `frames` steps of `dt` seconds (dt > 0). Releases the GIL while "
             "stepping; other threads may step other worlds meanwhile.")
        .def_property_readonly(
            "time", [](const PyWorld &w) { return w.state->time; },
            "Simulated seconds: the sum of every step's dt.")
        .def_property(
            "threads", [](const PyWorld &w) { return phys_world_threads(w.state->world); },
            [](PyWorld &w, py::object n) {
                // The thread count must not change during a step, so this raises while another
                // thread is stepping the world.
                py_world_check_idle(w.state.get());
                phys_world_set_threads(w.state->world, (u32)py_int(n, "threads", 0, PHYS_THREADS_MAX));
            },
            "Threads a step runs on (0 sets the cores the process may use); results do not depend on it.")
        .def_property_readonly(
            "body_count", [](const PyWorld &w) { return phys_world_body_count(w.state->world); },
            "Number of bodies (particles included) in the world.")
        .def("add_cloth_grid", &py_cloth_grid, py::kw_only(), py::arg("rows"), py::arg("columns"),
             py::arg("spacing"), py::arg("mass") = 1.0, py::arg("position") = py::none(),
             py::arg("orientation") = py::none(), py::arg("velocity") = py::none(), py::arg("radius") = 0.01,
             py::arg("stretch_compliance") = 0.0, py::arg("shear_compliance") = 0.0,
             py::arg("bend_compliance") = 1.0, py::arg("centered") = true, py::arg("static_friction") = 0.0,
             py::arg("dynamic_friction") = 0.0, py::arg("restitution") = 0.0,
             py::arg("material") = py::none(),
             "Adds a rows x columns grid cloth in the local x-y plane (rows along x), rotated by "
             "`orientation` (x, y, z, w) and moved to `position`. `mass` is the total, split evenly; "
             "compliances are inverse stiffnesses (0 = rigid) of the stretch, shear and bend "
             "constraints; friction and restitution apply to every particle. A `material` (a Material or a "
             "preset name) replaces mass, radius, compliances, friction and restitution with a fabric in "
             "physical units. Particles get a jitter "
             "of up to 1% of the radius from the world's generator. Returns a Cloth.")
        .def(
            "add_cloth_mesh", &py_cloth_mesh, py::arg("vertices"), py::arg("triangles"), py::kw_only(),
            py::arg("mass") = 1.0, py::arg("position") = py::none(), py::arg("orientation") = py::none(),
            py::arg("scale") = py::none(), py::arg("velocity") = py::none(), py::arg("radius") = 0.01,
            py::arg("stretch_compliance") = 0.0, py::arg("bend_compliance") = py::none(),
            py::arg("self_collision") = true, py::arg("static_friction") = 0.0,
            py::arg("dynamic_friction") = 0.0, py::arg("restitution") = 0.0, py::arg("material") = py::none(),
            "Adds a cloth from a triangle mesh: `vertices` (n, 3) floats, `triangles` (m, 3) integer "
            "indices. Each triangle edge becomes a stretch constraint; with `bend_compliance`, vertex "
            "pairs two edges apart get bend constraints. A `material` (a Material or a preset name) replaces "
            "mass, radius, compliances, friction and restitution: stretch per edge and bending per pair "
            "of triangles, from the fabric in physical units. Returns a Cloth whose particle k is vertex k.")
        .def("add_soft_body", &py_soft_body, py::arg("vertices"), py::arg("tetrahedra"), py::kw_only(),
             py::arg("mass") = 1.0, py::arg("position") = py::none(), py::arg("orientation") = py::none(),
             py::arg("scale") = py::none(), py::arg("velocity") = py::none(),
             py::arg("edge_compliance") = 0.0, py::arg("volume_compliance") = 0.0,
             py::arg("surface") = py::none(),
             "Adds a soft body from a tetrahedral mesh: `vertices` (n, 3), `tetrahedra` (t, 4) indices. "
             "Mass is spread by volume share. `surface` lists the vertices that collide (default: all). "
             "Degenerate meshes raise ValueError. Returns a SoftBody.")
        .def("add_box", &py_box, py::kw_only(), py::arg("half_extents"), py::arg("mass") = 0.0,
             py::arg("position") = py::none(), py::arg("orientation") = py::none(),
             py::arg("velocity") = py::none(), py::arg("angular_velocity") = py::none(),
             py::arg("restitution") = 0.0, py::arg("static_friction") = 0.0,
             py::arg("dynamic_friction") = 0.0, py::arg("gravity") = true,
             "Adds a box. mass 0 makes it static. Returns a Body.")
        .def("add_sphere", &py_sphere, py::kw_only(), py::arg("radius"), py::arg("mass") = 0.0,
             py::arg("position") = py::none(), py::arg("velocity") = py::none(), py::arg("restitution") = 0.0,
             py::arg("static_friction") = 0.0, py::arg("dynamic_friction") = 0.0, py::arg("rotates") = false,
             "Adds a rigid sphere. mass 0 makes it static; `rotates` gives a dynamic sphere its "
             "inertia. Returns a Body.")
        .def("add_gripper", &py_gripper, py::kw_only(), py::arg("position"),
             "Adds a two-finger gripper with its palm at `position`, fingers open. Returns a Gripper.")
        .def("remove", &py_remove, py::arg("obj"),
             "Removes a Cloth, SoftBody, Body or Gripper. Using the object afterwards raises RuntimeError.");
}
