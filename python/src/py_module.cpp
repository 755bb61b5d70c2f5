// The compiled part of the clothsim package.
#include <pybind11/pybind11.h>

#include "py_fold_task.h"
#include "py_grasp.h"
#include "py_material.h"
#include "py_render.h"
#include "py_world.h"

namespace py = pybind11;

// Each of these adds its own names to the module and is declared here instead of in a header.
void py_register_step_many(py::module_ &m);
void py_register_log(py::module_ &m);
void py_register_state(py::module_ &m);
void py_register_settings(py::module_ &m);
void py_register_obj(py::module_ &m);
void py_register_step_control(py::module_ &m);
void py_register_recorder(py::module_ &m);

PYBIND11_MODULE(_clothsim, m) {
    m.doc() = "Engine side of the clothsim package: worlds, bodies, the fold task core, parallel stepping.";
    // The order matters: py_register_render and py_register_obj look up World on the module and
    // py_register_fold_render looks up _FoldCore, so each class must be registered before them.
    py_register_material(m);
    py_register_world(m);
    py_register_render(m);
    py_register_grasp(m);
    py_register_fold_task(m);
    py_register_fold_render(m);
    py_register_step_many(m);
    py_register_log(m);
    py_register_state(m);
    py_register_settings(m);
    py_register_obj(m);
    py_register_step_control(m);
    py_register_recorder(m);
}
