// Cloth materials for Python: the Material class and the `material` argument of the
// cloth builders.
#pragma once

#include <pybind11/pybind11.h>

#include "physics/core/physics_material.h"

namespace py = pybind11;

// None: null (the builder's compliances). A preset name or a Material: its values,
// written to `storage`. Anything else raises, naming `material`.
const PhysClothMaterial *py_material_arg(py::handle obj, PhysClothMaterial *storage);

void py_register_material(py::module_ &m);
