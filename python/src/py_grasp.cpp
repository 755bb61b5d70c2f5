#include "py_grasp.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "physics/physics_grip_lock.h"
#include "physics/physics_pin.h"
#include "py_arrays.h"

// ---- what a world holds -------------------------------------------------------------

struct PyAttachment {
    PhysHandle constraint;
    std::shared_ptr<PyBody> body;
};

struct PyGrasp {
    std::shared_ptr<PyGripper> gripper;
    GripLock lock{};
    // Whether each locked particle had gravity. The fold's lock leaves gravity on, so its
    // particles fall for a frame and are put back; here a held particle stays held.
    u8 had_gravity[GRIP_LOCK_CAPACITY];
};

struct PyHeldCloth {
    std::shared_ptr<PyCloth> cloth;
    std::set<u32> pinned;
    std::map<u32, PyAttachment> attached;
    std::vector<PyGrasp> grasps;
    PhysTetherSet tethers{};
    // The constraints go with the world; only the list is ours.
    ~PyHeldCloth() { free(tethers.constraints); }
};

struct PyHolds {
    std::vector<std::unique_ptr<PyHeldCloth>> cloths;
};

static PyHolds *py_holds(PyWorldState *s) {
    if (!s->holds) s->holds = std::make_shared<PyHolds>();
    return s->holds.get();
}

static PyHeldCloth *py_held_cloth(PyWorldState *s, const std::shared_ptr<PyCloth> &cloth) {
    PyHolds *h = py_holds(s);
    for (auto &c : h->cloths)
        if (c->cloth == cloth) return c.get();
    h->cloths.push_back(std::make_unique<PyHeldCloth>());
    h->cloths.back()->cloth = cloth;
    return h->cloths.back().get();
}

// Tethers from every particle to the nearest held one, made again whenever the set changes.
static void py_held_tethers(PhysWorld *world, PyHeldCloth *c) {
    std::set<u32> held(c->pinned);
    for (const auto &a : c->attached) held.insert(a.first);
    for (const PyGrasp &g : c->grasps)
        for (u32 k = 0; k < g.lock.count; k++) held.insert(g.lock.indices[k]);
    std::vector<u32> list(held.begin(), held.end());
    // Attached particles pass their tethers on to the body they hang from.
    std::vector<PhysHandle> bodies(list.size(), 0);
    std::vector<Vec3> offsets(list.size(), Vec3{0, 0, 0});
    for (size_t i = 0; i < list.size(); i++) {
        auto a = c->attached.find(list[i]);
        if (a == c->attached.end()) continue;
        const PhysConstraint *anchor = phys_constraint_get(world, a->second.constraint);
        if (!anchor) continue;
        bodies[i] = anchor->body_a;
        offsets[i] = anchor->anchor.anchor_a;
    }
    phys_tethers_build(world, &c->cloth->cloth, list.data(), (u32)list.size(), &c->tethers, bodies.data(),
                       offsets.data());
}

static void py_grasp_release(PhysWorld *world, PyHeldCloth *c, size_t i) {
    PyGrasp &g = c->grasps[i];
    gripper_grasp_release(world, &g.lock, g.had_gravity, c->cloth->cloth.particles);
    c->grasps.erase(c->grasps.begin() + (long)i);
}

// Every constraint and pin naming the cloth's particles goes; called while the cloth's
// particles and their handles are still there.
static void py_held_cloth_clear(PhysWorld *world, PyHeldCloth *c) {
    for (auto &a : c->attached)
        if (phys_constraint_get(world, a.second.constraint))
            phys_constraint_remove(world, handle_index(a.second.constraint));
    phys_tethers_clear(world, &c->tethers);
    for (u32 k : c->pinned) phys_particle_unpin(world, c->cloth->particles[k]);
}

void py_holds_cloth_removing(PyWorldState *s, const PyCloth *cloth) {
    if (!s->holds) return;
    auto &cloths = s->holds->cloths;
    for (size_t i = 0; i < cloths.size(); i++) {
        if (cloths[i]->cloth.get() != cloth) continue;
        py_held_cloth_clear(s->world, cloths[i].get());
        cloths.erase(cloths.begin() + (long)i);
        return;
    }
}

void py_holds_before_step(PyWorldState *s) {
    if (!s->holds) return;
    PhysWorld *world = s->world;
    auto &cloths = s->holds->cloths;
    for (size_t i = 0; i < cloths.size();) {
        PyHeldCloth *c = cloths[i].get();
        if (c->cloth->removed) {  // its holds went with it (py_holds_cloth_removing)
            cloths.erase(cloths.begin() + (long)i);
            continue;
        }
        bool changed = false;
        for (auto a = c->attached.begin(); a != c->attached.end();) {
            if (!a->second.body->removed) {
                ++a;
                continue;
            }
            if (phys_constraint_get(world, a->second.constraint))
                phys_constraint_remove(world, handle_index(a->second.constraint));
            a = c->attached.erase(a);
            changed = true;
        }
        for (size_t g = 0; g < c->grasps.size();) {
            if (c->grasps[g].gripper->removed) {
                py_grasp_release(world, c, g);
                changed = true;
                continue;
            }
            gripper_move_locked_particles(world, c->grasps[g].gripper->gripper.palm, &c->grasps[g].lock,
                                          c->cloth->cloth.particles);
            g++;
        }
        if (changed) py_held_tethers(world, c);
        i++;
    }
}

// ---- checks -------------------------------------------------------------------------

static std::shared_ptr<PyCloth> py_cloth_of(PyWorld &w, py::handle obj, const char *what) {
    if (!py::isinstance<PyCloth>(obj)) throw py::type_error(std::string(what) + ": expected a Cloth");
    auto cloth = obj.cast<std::shared_ptr<PyCloth>>();
    if (cloth->owner != w.state)
        throw py::value_error(std::string(what) + ": the cloth belongs to another world");
    py_particles_check(cloth.get(), what);
    return cloth;
}

// Indices into the cloth, all checked before anything changes.
static std::vector<u32> py_cloth_indices(const PyCloth &cloth, py::handle indices) {
    py::array flat = py::module_::import("numpy").attr("asarray")(indices).attr("reshape")(-1, 1);
    std::vector<u32> out = py_index_rows(flat, 1, cloth.count, "particle_indices");
    if (out.empty()) throw py::value_error("particle_indices: no particle given");
    return out;
}

// ---- World.pin / unpin / attach ------------------------------------------------------

static void py_pin(PyWorld &w, py::handle cloth_obj, py::handle indices) {
    py_world_check_idle(w.state.get());
    auto cloth = py_cloth_of(w, cloth_obj, "pin");
    std::vector<u32> list = py_cloth_indices(*cloth, indices);
    PhysWorld *world = w.state->world;
    PyHeldCloth *c = py_held_cloth(w.state.get(), cloth);
    std::set<u32> grasped;
    for (const PyGrasp &g : c->grasps)
        for (u32 k = 0; k < g.lock.count; k++) grasped.insert(g.lock.indices[k]);
    for (u32 k : list) {
        if (c->attached.count(k))
            throw py::value_error("particle_indices: particle " + std::to_string(k) +
                                  " is attached to a body");
        if (grasped.count(k))
            throw py::value_error("particle_indices: particle " + std::to_string(k) +
                                  " is held by a gripper");
    }
    for (u32 k : list) {
        phys_particle_pin(world, cloth->particles[k]);
        c->pinned.insert(k);
    }
    py_held_tethers(world, c);
}

static void py_unpin(PyWorld &w, py::handle cloth_obj, py::handle indices) {
    py_world_check_idle(w.state.get());
    auto cloth = py_cloth_of(w, cloth_obj, "unpin");
    std::vector<u32> list = py_cloth_indices(*cloth, indices);
    PyHeldCloth *c = py_held_cloth(w.state.get(), cloth);
    for (u32 k : list)
        if (!c->pinned.count(k))
            throw py::value_error("particle_indices: particle " + std::to_string(k) + " is not pinned");
    for (u32 k : list) {
        phys_particle_unpin(w.state->world, cloth->particles[k]);
        c->pinned.erase(k);
    }
    py_held_tethers(w.state->world, c);
}

static void py_attach(PyWorld &w, py::handle cloth_obj, py::handle indices, py::handle body_obj) {
    py_world_check_idle(w.state.get());
    auto cloth = py_cloth_of(w, cloth_obj, "attach");
    if (!py::isinstance<PyBody>(body_obj)) throw py::type_error("body: expected a Body");
    auto body = body_obj.cast<std::shared_ptr<PyBody>>();
    if (body->owner != w.state) throw py::value_error("body: the body belongs to another world");
    body->get("body");  // raises when removed
    std::vector<u32> list = py_cloth_indices(*cloth, indices);
    PyHeldCloth *c = py_held_cloth(w.state.get(), cloth);
    for (u32 k : list) {
        if (c->pinned.count(k))
            throw py::value_error("particle_indices: particle " + std::to_string(k) + " is pinned");
        if (c->attached.count(k))
            throw py::value_error("particle_indices: particle " + std::to_string(k) + " is already attached");
    }
    for (u32 k : list)
        c->attached[k] =
            PyAttachment{phys_particle_attach(w.state->world, cloth->particles[k], body->parts.body), body};
    py_held_tethers(w.state->world, c);
}

// ---- Gripper.grasp / release ---------------------------------------------------------

// Locks the cloth's particles between the fingers as the fold scene does (within the
// lock radius of the finger tips' midpoint); they then move with the palm until release.
static u32 py_grasp(std::shared_ptr<PyGripper> g, py::handle cloth_obj) {
    g->check("grasp");
    py_world_check_idle(g->owner.get());
    PyWorld w{g->owner};
    auto cloth = py_cloth_of(w, cloth_obj, "grasp");
    PhysWorld *world = g->owner->world;
    PyHeldCloth *c = py_held_cloth(g->owner.get(), cloth);
    for (const PyGrasp &held : c->grasps)
        if (held.gripper == g) throw py::value_error("grasp: the gripper already holds this cloth");
    PyGrasp grasp;
    grasp.gripper = g;
    // Pinned or attached particles stay as they are.
    std::vector<u8> holds(cloth->count, GRIPPER_HOLD_NONE);
    for (const auto &a : c->attached) holds[a.first] = GRIPPER_HOLD_ATTACHED;
    for (u32 i : c->pinned) holds[i] = GRIPPER_HOLD_PINNED;
    u32 kept = gripper_grasp(world, &g->gripper, &grasp.lock, grasp.had_gravity, cloth->particles,
                             cloth->count, holds.data());
    if (kept == 0) return 0;
    c->grasps.push_back(grasp);
    py_held_tethers(world, c);
    return kept;
}

static u32 py_release(std::shared_ptr<PyGripper> g) {
    g->check("release");
    py_world_check_idle(g->owner.get());
    if (!g->owner->holds) return 0;
    u32 freed = 0;
    for (auto &c : g->owner->holds->cloths) {
        bool changed = false;
        for (size_t i = 0; i < c->grasps.size();) {
            if (c->grasps[i].gripper != g) {
                i++;
                continue;
            }
            freed += c->grasps[i].lock.count;
            py_grasp_release(g->owner->world, c.get(), i);
            changed = true;
        }
        if (changed && !c->cloth->removed) py_held_tethers(g->owner->world, c.get());
    }
    return freed;
}

// ---- registration ---------------------------------------------------------------------

void py_register_grasp(py::module_ &m) {
    py::object world = m.attr("World"), gripper = m.attr("Gripper");
    py::setattr(world, "pin",
                py::cpp_function(&py_pin, py::name("pin"), py::is_method(world), py::arg("cloth"),
                                 py::arg("particle_indices"),
                                 "Holds the cloth's particles (indices into the cloth) still where they are: "
                                 "no mass, no gravity, nothing moves them but assignment. Tethers from the "
                                 "rest of the cloth keep it from stretching beyond what its material allows. "
                                 "Bad indices raise ValueError and change nothing."));
    py::setattr(world, "unpin",
                py::cpp_function(&py_unpin, py::name("unpin"), py::is_method(world), py::arg("cloth"),
                                 py::arg("particle_indices"),
                                 "Gives pinned particles back their mass and gravity. Indices that are not "
                                 "pinned raise ValueError and change nothing."));
    py::setattr(world, "attach",
                py::cpp_function(&py_attach, py::name("attach"), py::is_method(world), py::arg("cloth"),
                                 py::arg("particle_indices"), py::arg("body"),
                                 "Joins the cloth's particles to a box or sphere at their current places in "
                                 "the body's frame: they follow it, and pull on it when it is dynamic. "
                                 "Detached when the body is removed."));
    py::setattr(gripper, "grasp",
                py::cpp_function(&py_grasp, py::name("grasp"), py::is_method(gripper), py::arg("cloth"),
                                 "Locks the cloth's particles between the fingers (as the fold task does): "
                                 "they move with the palm until release(). Returns how many were taken."));
    py::setattr(gripper, "release",
                py::cpp_function(&py_release, py::name("release"), py::is_method(gripper),
                                 "Gives every particle this gripper holds back to the simulation. Returns "
                                 "how many."));
}
