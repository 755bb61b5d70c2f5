// Checked conversions between numpy arrays and the engine's vectors, and read-only
// views onto engine memory. Every check raises a Python exception naming the problem.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "common/common_math.h"

namespace py = pybind11;

// Every float is checked against float32's finite range (the engine's type), not
// only the double's: 1e39 is refused rather than stored as infinity.

// A (n, 3) array of finite floats (any float dtype; integers and others are refused).
// `n` < 0 accepts any row count up to PY_MAX_PARTICLES. `what` names the argument in messages.
std::vector<Vec3> py_vec3_rows(py::handle obj, long n, const char *what);
// A length-3 vector (sequence or array) of finite numbers.
Vec3 py_vec3(py::handle obj, const char *what);
// A length-4 quaternion (x, y, z, w), finite and not zero; normalised.
Quat py_quat(py::handle obj, const char *what);
// A (m, k) array of integer indices of any integer dtype, each below `limit`; at most
// PY_MAX_ELEMENTS rows.
std::vector<u32> py_index_rows(py::handle obj, long k, u32 limit, const char *what);
// A number finite in float32 (int, float or numpy scalar; bool and str refused);
// `sign` 1 requires > 0, -1 requires >= 0.
f32 py_finite(py::handle obj, const char *what, int sign = 0);

// (n, 3) float32 view of memory that `owner` keeps alive; `stride` bytes between rows.
py::array py_view_rows(const void *first, size_t n, size_t stride, std::shared_ptr<void> owner);
// Fresh read-only array copies.
py::array py_copy_vec3(Vec3 v);
py::array py_copy_quat(Quat q);
