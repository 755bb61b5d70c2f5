// World settings after construction: World.settings reads them, World.configure changes
// them between steps. The step reads every one of them afresh, so each change takes
// effect at the next step; only the seed (spent on what was built) is fixed.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "py_checks.h"
#include "py_world.h"

// The position is the stored value: 0 is min, 1 is max, 2 is mean. Parsing returns the index and
// the settings dict looks the name up by it, so reordering the names would change what existing
// settings mean.
static const char *const kCombineNames[3] = {"min", "max", "mean"};

// Takes str() of whatever was passed, so an object that is not a string fails as an unknown name
// (ValueError), not as a wrong type. "max" gives 1.
static u32 py_setting_combine(py::handle v, const char *what) {
    std::string name = py::str(v).cast<std::string>();
    for (u32 k = 0; k < 3; k++)
        if (name == kCombineNames[k]) return k;
    throw py::value_error(std::string(what) + ": expected 'min', 'max' or 'mean', got '" + name + "'");
}

// A Python bool counts as an int here, so True is read as 1.0. NaN and infinities are refused
// here, so the range checks in the callers need not consider them.
static f32 py_setting_number(py::handle v, const char *what) {
    if (!py::isinstance<py::float_>(v) && !py::isinstance<py::int_>(v))
        throw py::type_error(std::string(what) + ": expected a number");
    double d = v.cast<double>();
    if (!std::isfinite(d)) throw py::value_error(std::string(what) + ": must be finite");
    return (f32)d;
}

// Both bounds are inclusive. Bools are refused by name because Python's bool is a subclass of int
// and would otherwise pass as 0 or 1.
static long py_setting_whole(py::handle v, const char *what, long low, long high) {
    if (!py::isinstance<py::int_>(v) || py::isinstance<py::bool_>(v))
        throw py::type_error(std::string(what) + ": expected a whole number");
    long n = v.cast<long>();
    if (n < low || n > high)
        throw py::value_error(std::string(what) + ": must be between " + std::to_string(low) + " and " +
                              std::to_string(high));
    return n;
}

static py::dict py_world_settings(const PyWorld &w) {
    const PhysWorldSettings &s = w.state->world->settings;
    py::dict d;
    d["substeps"] = s.substeps;
    d["gravity"] = s.gravity_y;
    d["damping"] = s.damping;
    // None means the ground is off; the stored height is then not shown.
    d["ground"] = s.ground_enabled ? py::object(py::float_(s.ground_height)) : py::object(py::none());
    d["solver"] = s.solver == 1 ? "jacobi" : "gauss_seidel";
    d["iterations"] = s.iterations;
    // A stored 0 means no limit and is shown as None, the reverse of what configure does with
    // None.
    d["speed_limit"] =
        s.speed_limit_length != 0.0f ? py::object(py::float_(s.speed_limit_length)) : py::none();
    d["cell_size"] = s.particle_cell_size;
    d["max_particle_radius"] = s.particle_radius_max;
    // Shows the dynamic rule only, since configure sets the static one to the same value. An index
    // past the table is shown as "min" rather than read outside the array.
    d["friction_combine"] = kCombineNames[s.dynamic_friction_combine < 3 ? s.dynamic_friction_combine : 0];
    d["restitution_combine"] = kCombineNames[s.restitution_combine < 3 ? s.restitution_combine : 0];
    d["position_residuals"] = s.position_residuals != 0;
    d["stretch_solve"] = s.stretch_solve == PHYS_STRETCH_SOLVE_GLOBAL ? "global" : "sweeps";
    return d;
}

// Edits a copy of the settings one keyword at a time, has the finished copy checked as a whole,
// and only then hands it to the world.
static void py_world_configure(PyWorld &w, py::kwargs kwargs) {
    PyWorldState *state = w.state.get();
    // Stepping releases the GIL, so another Python thread may call this while a step runs; the
    // check comes before the settings are copied.
    py_world_check_idle(state);
    // Every value is checked before any is written: a refused call changes nothing.
    PhysWorldSettings s = state->world->settings;
    // Each branch judges its own value only. Rules that join several settings wait until after the
    // loop, so the order of the keywords does not matter.
    for (auto item : kwargs) {
        std::string key = py::str(item.first).cast<std::string>();
        py::handle v = item.second;
        if (key == "substeps") {
            s.substeps = (u64)py_setting_whole(v, "substeps", 1, 4096);
        } else if (key == "gravity") {
            s.gravity_y = py_setting_number(v, "gravity");
        } else if (key == "damping") {
            f32 d = py_setting_number(v, "damping");
            // 0 is accepted and 1 is refused.
            if (d < 0.0f || d >= 1.0f) throw py::value_error("damping: must be in [0, 1)");
            s.damping = d;
        } else if (key == "ground") {
            // None switches the ground off and leaves the stored height alone; a number switches
            // it on and sets the height, so ground=0 is a ground at height 0, not "off".
            s.ground_enabled = !v.is_none();
            if (!v.is_none()) s.ground_height = py_setting_number(v, "ground");
        } else if (key == "solver") {
            std::string name = py::str(v).cast<std::string>();
            if (name != "gauss_seidel" && name != "jacobi")
                throw py::value_error("solver: expected 'gauss_seidel' or 'jacobi', got '" + name + "'");
            s.solver = name == "jacobi" ? 1 : 0;
        } else if (key == "iterations") {
            s.iterations = (u32)py_setting_whole(v, "iterations", 1, 1000);
        } else if (key == "speed_limit") {
            // None is stored as 0, the mark for no limit. That is why a given 0 is refused: it
            // would silently mean unlimited.
            f32 limit = v.is_none() ? 0.0f : py_setting_number(v, "speed_limit");
            if (!v.is_none() && limit <= 0.0f) throw py::value_error("speed_limit: must be > 0 (or None)");
            s.speed_limit_length = limit;
        } else if (key == "cell_size" || key == "max_particle_radius") {
            f32 size = py_setting_number(v, key.c_str());
            if (size <= 0.0f) throw py::value_error(key + ": must be > 0");
            (key == "cell_size" ? s.particle_cell_size : s.particle_radius_max) = size;
            // Giving either size clears this flag, even when the other size keeps its old value.
            s.particle_grid_fit = 0;
        } else if (key == "friction_combine") {
            // One keyword sets both friction rules, which keeps the single name reported by the
            // settings dict true for both.
            s.static_friction_combine = s.dynamic_friction_combine =
                py_setting_combine(v, "friction_combine");
        } else if (key == "restitution_combine") {
            s.restitution_combine = py_setting_combine(v, "restitution_combine");
        } else if (key == "position_residuals") {
            s.position_residuals = py_bool(v, "position_residuals") ? 1 : 0;
        } else if (key == "stretch_solve") {
            std::string name = py::str(v).cast<std::string>();
            if (name != "sweeps" && name != "global")
                throw py::value_error("stretch_solve: expected 'sweeps' or 'global', got '" + name + "'");
            s.stretch_solve = name == "global" ? PHYS_STRETCH_SOLVE_GLOBAL : PHYS_STRETCH_SOLVE_SWEEPS;
        } else if (key == "seed") {
            // Has its own branch so that a known but fixed setting raises ValueError with the
            // reason, not the TypeError for unknown names.
            throw py::value_error(
                "seed: cannot change once the world is made (it seeded the jitter of what was built; the "
                "generator's current state travels with get_state / set_state)");
        } else {
            // The list is written by hand: a new branch above needs its name added here and in the
            // docstring of configure.
            throw py::type_error(
                "configure: unknown setting '" + key +
                "' (settings: substeps, gravity, damping, ground, solver, iterations, speed_limit, "
                "cell_size, max_particle_radius, friction_combine, restitution_combine, position_residuals, "
                "stretch_solve)");
        }
    }
    char refused[256];
    // Catches combinations whose values pass one by one, such as stretch_solve='global' with
    // iterations=4. The text put in `refused` becomes the Python error, and the world is still
    // untouched.
    if (!phys_world_settings_check(&s, refused, sizeof refused)) throw py::value_error(refused);
    phys_world_configure(state->world, &s);
}

void py_register_settings(py::module_ &m) {
    // Borrows the class already registered under this name to add members to it, so World must be
    // on the module before this runs.
    py::class_<PyWorld> world = py::reinterpret_borrow<py::class_<PyWorld>>(m.attr("World"));
    world.def_property_readonly(
        "settings", &py_world_settings,
        "The world's settings as a dict of the constructor's keywords (except seed).");
    world.def("configure", &py_world_configure,
              "Changes settings between steps, by the constructor's keywords: substeps, gravity, damping, "
              "ground, solver, iterations, speed_limit, cell_size, max_particle_radius, friction_combine, "
              "restitution_combine, position_residuals, stretch_solve. Each takes effect at the next step. "
              "`seed` cannot change (ValueError), nor can stretch_solve='global' go with another solver "
              "than 'gauss_seidel' or more iterations than 1 (ValueError); "
              "an unknown name raises TypeError. Nothing changes when any value is refused.");
}
