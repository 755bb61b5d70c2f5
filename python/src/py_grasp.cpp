/*
 * Lets Python pin, attach and grasp cloth particles: the engine does the holding, and the code
 * here checks arguments and keeps the objects involved alive. A call refuses a busy world, turns
 * its Python arguments into engine terms, and then finds or adds the cloth's record in a list that
 * hangs on the world state. Release and the step walk that same list, and the step also drops
 * records of removed cloths. Removing a cloth must go through py_holds_cloth_removing first, while
 * its particles still exist.
 */
#include "py_grasp.h"

#include <memory>
#include <string>
#include <vector>

#include "physics/hold/physics_cloth_hold.h"
#include "py_arrays.h"

// ---- what a world holds -------------------------------------------------------------

// The engine keeps each cloth's holds; the module keeps the cloth object alive beside them.
struct PyHeldCloth {
    // Shared ownership matters because the engine's holds are initialised with the address of the
    // PhysCloth inside this object. The destructor body runs before members are destroyed, so the
    // cloth is still there when the holds are freed.
    std::shared_ptr<PyCloth> cloth;
    PhysClothHolds holds{};
    explicit PyHeldCloth(std::shared_ptr<PyCloth> c) : cloth(std::move(c)) {
        phys_cloth_holds_init(&holds, &cloth->cloth);
    }
    ~PyHeldCloth() { phys_cloth_holds_free(&holds); }
    // A copy would free the same engine holds a second time.
    PyHeldCloth(const PyHeldCloth &) = delete;
    PyHeldCloth &operator=(const PyHeldCloth &) = delete;
};

struct PyHolds {
    // Held by pointer so that a record keeps its address when the vector grows or erases;
    // py_held_cloth hands out raw pointers to them.
    std::vector<std::unique_ptr<PyHeldCloth>> cloths;
};

// Created on first use, so a world that never holds cloth keeps a null pointer, and the step,
// removal and release paths can leave early on it.
static PyHolds *py_holds(PyWorldState *s) {
    if (!s->holds) s->holds = std::make_shared<PyHolds>();
    return s->holds.get();
}

// Matches by object identity and adds a record only when the search fails, which keeps the list at
// one record per cloth. A new record stays in the list even if the engine then refuses the change.
static PyHeldCloth *py_held_cloth(PyWorldState *s, const std::shared_ptr<PyCloth> &cloth) {
    PyHolds *h = py_holds(s);
    for (auto &c : h->cloths)
        if (c->cloth == cloth) return c.get();
    h->cloths.push_back(std::make_unique<PyHeldCloth>(cloth));
    return h->cloths.back().get();
}

void py_holds_cloth_removing(PyWorldState *s, const PyCloth *cloth) {
    if (!s->holds) return;
    auto &cloths = s->holds->cloths;
    for (size_t i = 0; i < cloths.size(); i++) {
        if (cloths[i]->cloth.get() != cloth) continue;
        // Must come before the erase: clearing needs the world and the record, while the record's
        // destructor frees the holds without being given a world.
        phys_cloth_holds_clear(s->world, &cloths[i]->holds);
        cloths.erase(cloths.begin() + (long)i);
        // Stopping here is enough, since a cloth has at most one record.
        return;
    }
}

void py_holds_before_step(PyWorldState *s) {
    if (!s->holds) return;
    auto &cloths = s->holds->cloths;
    // The index advances only when nothing is erased. With records A, B, C and B removed, erasing
    // at 1 moves C into slot 1, and the next pass looks at slot 1 again.
    for (size_t i = 0; i < cloths.size();) {
        if (cloths[i]->cloth->removed) {  // its holds went with it (py_holds_cloth_removing)
            cloths.erase(cloths.begin() + (long)i);
            continue;
        }
        phys_cloth_holds_before_step(s->world, &cloths[i]->holds);
        i++;
    }
}

// A refusal as the ValueError it raises.
static void py_hold_check(PhysHoldRefusal r, u32 k) {
    // Indexed directly by the refusal's numeric value, so the order must follow the enum, and a
    // refusal added there needs an entry in the same position here.
    static const char *const kWhy[] = {
        "", " is attached to a body", " is held by a gripper", " is pinned", " is not pinned", "", ""};
    if (r == PHYS_HOLD_DONE) return;
    // For particle 12 and the pinned entry the message reads "particle_indices: particle 12 is
    // pinned".
    throw py::value_error("particle_indices: particle " + std::to_string(k) + kWhy[r]);
}

// ---- checks -------------------------------------------------------------------------

static std::shared_ptr<PyCloth> py_cloth_of(PyWorld &w, py::handle obj, const char *what) {
    // Tested before the cast so that a wrong object raises a TypeError naming the argument instead
    // of pybind11's general cast error.
    if (!py::isinstance<PyCloth>(obj)) throw py::type_error(std::string(what) + ": expected a Cloth");
    auto cloth = obj.cast<std::shared_ptr<PyCloth>>();
    // Particle handles mean something only within their own world, so a cloth from elsewhere is
    // refused before its handles are used.
    if (cloth->owner != w.state)
        throw py::value_error(std::string(what) + ": the cloth belongs to another world");
    py_particles_check(cloth.get(), what);
    return cloth;
}

// Indices into the cloth, all checked before anything changes.
static std::vector<u32> py_cloth_indices(const PyCloth &cloth, py::handle indices) {
    // One column whatever the input's shape: a single 7 becomes one row, and [[1, 2], [3, 4]]
    // becomes four rows. py_index_rows can then check every case with k = 1.
    py::array flat = py::module_::import("numpy").attr("asarray")(indices).attr("reshape")(-1, 1);
    std::vector<u32> out = py_index_rows(flat, 1, cloth.count, "particle_indices");
    // Zero rows would otherwise pass as a request that changes nothing.
    if (out.empty()) throw py::value_error("particle_indices: no particle given");
    return out;
}

// ---- World.pin / unpin / attach ------------------------------------------------------

typedef PhysHoldRefusal (*PyPinChange)(PhysWorld *, PhysClothHolds *, const u32 *, u32, u32 *);

// World.pin and World.unpin: the indices checked, then the engine's change.
static void py_pin_change(PyWorld &w, py::handle cloth_obj, py::handle indices, PyPinChange change,
                          const char *what) {
    py_world_check_idle(w.state.get());
    auto cloth = py_cloth_of(w, cloth_obj, what);
    std::vector<u32> list = py_cloth_indices(*cloth, indices);
    // Comes after all argument checks, so a call with a bad cloth or bad indices leaves no record
    // behind.
    PyHeldCloth *c = py_held_cloth(w.state.get(), cloth);
    u32 refused = 0;
    py_hold_check(change(w.state->world, &c->holds, list.data(), (u32)list.size(), &refused), refused);
}

static void py_pin(PyWorld &w, py::handle cloth_obj, py::handle indices) {
    // The last argument is the label that error messages start with, as in "pin: expected a
    // Cloth".
    py_pin_change(w, cloth_obj, indices, phys_cloth_holds_pin, "pin");
}

static void py_unpin(PyWorld &w, py::handle cloth_obj, py::handle indices) {
    py_pin_change(w, cloth_obj, indices, phys_cloth_holds_unpin, "unpin");
}

// Repeats the steps of py_pin_change instead of calling it, because the engine's attach also takes
// a body and one refusal is worded differently.
static void py_attach(PyWorld &w, py::handle cloth_obj, py::handle indices, py::handle body_obj) {
    py_world_check_idle(w.state.get());
    auto cloth = py_cloth_of(w, cloth_obj, "attach");
    if (!py::isinstance<PyBody>(body_obj)) throw py::type_error("body: expected a Body");
    auto body = body_obj.cast<std::shared_ptr<PyBody>>();
    if (body->owner != w.state) throw py::value_error("body: the body belongs to another world");
    body->get("body");  // raises when removed
    std::vector<u32> list = py_cloth_indices(*cloth, indices);
    PyHeldCloth *c = py_held_cloth(w.state.get(), cloth);
    u32 refused = 0;
    PhysHoldRefusal r = phys_cloth_holds_attach(w.state->world, &c->holds, list.data(), (u32)list.size(),
                                                body->parts.body, &refused);
    // The shared table says "is attached to a body", which explains why some other change was
    // refused; for attach itself the plainer "already attached" is raised, and the remaining
    // refusals go to py_hold_check.
    if (r == PHYS_HOLD_IS_ATTACHED)
        throw py::value_error("particle_indices: particle " + std::to_string(refused) +
                              " is already attached");
    py_hold_check(r, refused);
}

// ---- Gripper.grasp / release ---------------------------------------------------------

// Locks the cloth's particles between the fingers as the fold scene does (within the
// lock radius of the finger tips' midpoint); they then move with the palm until release.
static u32 py_grasp(std::shared_ptr<PyGripper> g, py::handle cloth_obj) {
    g->check("grasp");
    py_world_check_idle(g->owner.get());
    // A temporary wrapper around the gripper's own world, which lets py_cloth_of apply the same
    // ownership test as the World methods.
    PyWorld w{g->owner};
    auto cloth = py_cloth_of(w, cloth_obj, "grasp");
    PyHeldCloth *c = py_held_cloth(g->owner.get(), cloth);
    u32 kept = 0;
    // Only a repeated grasp of the same cloth raises. Otherwise the count is returned, and it may
    // be 0 when no particle was taken.
    if (phys_cloth_holds_grasp(g->owner->world, &c->holds, &g->gripper, &kept) == PHYS_HOLD_GRIPPER_HOLDS)
        throw py::value_error("grasp: the gripper already holds this cloth");
    return kept;
}

// Names no cloth, so it asks every record and adds up the answers: 5 particles from one cloth and
// 3 from another return 8. Releasing an empty gripper returns 0 and is not an error.
static u32 py_release(std::shared_ptr<PyGripper> g) {
    g->check("release");
    py_world_check_idle(g->owner.get());
    if (!g->owner->holds) return 0;
    u32 freed = 0;
    for (auto &c : g->owner->holds->cloths)
        if (!c->cloth->removed) freed += phys_cloth_holds_release(g->owner->world, &c->holds, &g->gripper);
    return freed;
}

// ---- registration ---------------------------------------------------------------------

void py_register_grasp(py::module_ &m) {
    // Both classes must already be registered on the module, or these lookups raise during import.
    py::object world = m.attr("World"), gripper = m.attr("Gripper");
    // The functions are set on the finished class from outside; is_method is what makes them bind
    // `self` as methods defined with the class do.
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
