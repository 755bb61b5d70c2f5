// The Material class: a fabric in physical units, checked when made.
#include "py_material.h"

#include <string>

// Holds its own copy of the fabric's values. Python gets only read-only properties, so a material
// cannot drift out of range once it has passed the check.
struct PyMaterial {
    PhysClothMaterial material{};
};

// The common gate for the constructor and for unpickling, so both refuse the same values.
static PyMaterial py_material_checked(PhysClothMaterial m) {
    char error[160];
    // The check writes its reason into the local buffer, and the exception copies that text before
    // the buffer goes out of scope.
    if (!phys_cloth_material_check(&m, error, sizeof error)) throw py::value_error(error);
    return PyMaterial{m};
}

// The separator is added only once something is in the string, so two names give "a, b" with no
// comma at either end.
static std::string py_material_preset_list() {
    std::string names;
    // The array of names ends with a null pointer; there is no separate count.
    for (const char *const *n = phys_cloth_material_preset_names(); *n; ++n)
        names += std::string(names.empty() ? "" : ", ") + *n;
    return names;
}

// Preset values come straight from the engine's table and do not pass through py_material_checked.
// An unknown name raises with the list of names that would have worked.
static PyMaterial py_material_preset(const std::string &name) {
    PhysClothMaterial m{};
    if (!phys_cloth_material_preset(name.c_str(), &m))
        throw py::value_error("material: unknown preset '" + name + "' (known: " + py_material_preset_list() +
                              ")");
    return PyMaterial{m};
}

// Turns a Python argument into the pointer the cloth builders take. The result is either null or
// the caller's storage, so that storage must outlive every use of the pointer. Anything other than
// None, a string or a Material raises TypeError.
const PhysClothMaterial *py_material_arg(py::handle obj, PhysClothMaterial *storage) {
    // None leaves the storage untouched, so callers must go by the returned pointer and not by
    // what the storage contains.
    if (obj.is_none()) return nullptr;
    if (py::isinstance<py::str>(obj)) {
        *storage = py_material_preset(obj.cast<std::string>()).material;
        return storage;
    }
    // The values are copied out, so the result does not depend on how long the Python object
    // lives.
    if (py::isinstance<PyMaterial>(obj)) {
        *storage = obj.cast<PyMaterial>().material;
        return storage;
    }
    throw py::type_error("material: expected a Material, a preset name or None");
}

// The constructor and the pickle code both rely on the order of the eight fields; a field added to
// the material has to be added in each of them.
void py_register_material(py::module_ &m) {
    py::class_<PyMaterial>(
        m, "Material",
        "A cloth fabric in physical units, for the `material` argument of World.add_cloth_grid "
        "and World.add_cloth_mesh. The builders derive each constraint's compliance from it and "
        "from the mesh's edge lengths and areas, so a finer cloth of one material is the same "
        "fabric. Values are checked when the material is made: every stiffness, the density and "
        "the thickness must be finite and > 0, frictions finite and >= 0, restitution in [0, 1].")
        .def(py::init([](double areal_density, double stretch_stiffness, double shear_stiffness,
                         double bend_stiffness, double static_friction, double dynamic_friction,
                         double restitution, double thickness) {
                 // The initialiser is positional, so these values must follow the struct's field
                 // order. Narrowing to f32 happens before the check, which therefore sees what
                 // will be stored: a stiffness of 1e-50 has already become 0 and is refused.
                 return py_material_checked(PhysClothMaterial{
                     (f32)areal_density, (f32)stretch_stiffness, (f32)shear_stiffness, (f32)bend_stiffness,
                     (f32)static_friction, (f32)dynamic_friction, (f32)restitution, (f32)thickness});
             }),
             py::kw_only(), py::arg("areal_density"), py::arg("stretch_stiffness"),
             py::arg("shear_stiffness"), py::arg("bend_stiffness"), py::arg("static_friction") = 0.5,
             py::arg("dynamic_friction") = 0.4, py::arg("restitution") = 0.0, py::arg("thickness") = 0.5e-3,
             "areal_density kg/m^2; stretch_stiffness and shear_stiffness N/m; bend_stiffness N m; "
             "thickness m (the particles' collision radius).")
        .def_static("preset", &py_material_preset, py::arg("name"),
                    "A named fabric: 'cotton', 'denim', 'silk' or 'jersey'.")
        .def_property_readonly_static(
            "presets",
            [](py::object) {
                // A new list on each read, so a caller that edits it does not alter what others
                // see.
                py::list names;
                for (const char *const *n = phys_cloth_material_preset_names(); *n; ++n) names.append(*n);
                return names;
            },
            "The preset names.")
        .def_property_readonly("areal_density", [](const PyMaterial &p) { return p.material.areal_density; })
        .def_property_readonly("stretch_stiffness",
                               [](const PyMaterial &p) { return p.material.stretch_stiffness; })
        .def_property_readonly("shear_stiffness",
                               [](const PyMaterial &p) { return p.material.shear_stiffness; })
        .def_property_readonly("bend_stiffness",
                               [](const PyMaterial &p) { return p.material.bend_stiffness; })
        .def_property_readonly("static_friction",
                               [](const PyMaterial &p) { return p.material.static_friction; })
        .def_property_readonly("dynamic_friction",
                               [](const PyMaterial &p) { return p.material.dynamic_friction; })
        .def_property_readonly("restitution", [](const PyMaterial &p) { return p.material.restitution; })
        .def_property_readonly("thickness", [](const PyMaterial &p) { return p.material.thickness; })
        // Pickled as its eight values (a pickled World replays the builder calls that used it).
        .def(py::pickle(
            [](const PyMaterial &p) {
                const PhysClothMaterial &q = p.material;
                // This order is the pickle format. An f32 converts to a Python float without loss,
                // so the values come back exactly as they were.
                return py::make_tuple(q.areal_density, q.stretch_stiffness, q.shear_stiffness,
                                      q.bend_stiffness, q.static_friction, q.dynamic_friction, q.restitution,
                                      q.thickness);
            },
            [](const py::tuple &t) {
                // Tested before the loop below, which reads exactly eight entries.
                if (t.size() != 8) throw py::value_error("Material: a pickled material has eight values");
                PhysClothMaterial q{};
                // Pointers to the fields in the order the tuple was written, so that one loop can
                // fill them. Swapping two here would exchange their values without any error as
                // long as both stay in range.
                f32 *values[8] = {&q.areal_density,  &q.stretch_stiffness, &q.shear_stiffness,
                                  &q.bend_stiffness, &q.static_friction,   &q.dynamic_friction,
                                  &q.restitution,    &q.thickness};
                for (size_t i = 0; i < 8; i++) *values[i] = t[i].cast<f32>();
                // Checked again because a tuple can hold any numbers; out-of-range ones raise
                // ValueError just as they do in the constructor.
                return py_material_checked(q);
            }));
}
