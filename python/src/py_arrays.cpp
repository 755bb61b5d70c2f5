#include "py_arrays.h"

#include <cmath>
#include <string>

static py::array py_as_array(py::handle obj, const char *what) {
    py::module_ np = py::module_::import("numpy");
    try {
        return py::reinterpret_steal<py::array>(np.attr("asarray")(obj).release());
    } catch (py::error_already_set &) {
        throw py::type_error(std::string(what) + ": not convertible to an array");
    }
}

static std::string py_shape_text(const py::array &a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); i++) s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

static py::array_t<double, py::array::c_style> py_float_array(py::handle obj, const char *what) {
    py::array a = py_as_array(obj, what);
    char kind = a.dtype().kind();
    // Booleans and integers are refused: a float field given whole numbers is usually
    // an index array passed by mistake.
    if (kind != 'f') {
        throw py::type_error(std::string(what) + ": expected a float array, got dtype " +
                             py::str(a.dtype()).cast<std::string>());
    }
    return py::array_t<double, py::array::c_style>::ensure(a);
}

static void py_check_finite(const double *v, size_t count, const char *what) {
    for (size_t i = 0; i < count; i++) {
        if (!std::isfinite(v[i])) {
            throw py::value_error(std::string(what) + ": contains NaN or infinity (entry " +
                                  std::to_string(i) + ")");
        }
    }
}

std::vector<Vec3> py_vec3_rows(py::handle obj, long n, const char *what) {
    py::array_t<double, py::array::c_style> a = py_float_array(obj, what);
    if (a.ndim() != 2 || a.shape(1) != 3 || (n >= 0 && a.shape(0) != n)) {
        std::string want = n >= 0 ? "(" + std::to_string(n) + ", 3)" : "(n, 3)";
        throw py::value_error(std::string(what) + ": expected shape " + want + ", got " + py_shape_text(a));
    }
    size_t rows = (size_t)a.shape(0);
    py_check_finite(a.data(), rows * 3, what);
    std::vector<Vec3> out(rows);
    for (size_t i = 0; i < rows; i++) {
        out[i] = Vec3{(f32)a.data()[3 * i], (f32)a.data()[3 * i + 1], (f32)a.data()[3 * i + 2]};
    }
    return out;
}

static py::array_t<double, py::array::c_style> py_small_vector(py::handle obj, long k, const char *what) {
    py::array a = py_as_array(obj, what);
    char kind = a.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u') {
        throw py::type_error(std::string(what) + ": expected numbers, got dtype " +
                             py::str(a.dtype()).cast<std::string>());
    }
    py::array_t<double, py::array::c_style> d = py::array_t<double, py::array::c_style>::ensure(a);
    if (d.ndim() != 1 || d.shape(0) != k) {
        throw py::value_error(std::string(what) + ": expected " + std::to_string(k) + " numbers, got shape " +
                              py_shape_text(d));
    }
    py_check_finite(d.data(), (size_t)k, what);
    return d;
}

Vec3 py_vec3(py::handle obj, const char *what) {
    py::array_t<double, py::array::c_style> d = py_small_vector(obj, 3, what);
    return Vec3{(f32)d.data()[0], (f32)d.data()[1], (f32)d.data()[2]};
}

Quat py_quat(py::handle obj, const char *what) {
    py::array_t<double, py::array::c_style> d = py_small_vector(obj, 4, what);
    const double *v = d.data();
    double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
    if (!(len > 1e-6)) throw py::value_error(std::string(what) + ": quaternion of zero length");
    return Quat{(f32)(v[0] / len), (f32)(v[1] / len), (f32)(v[2] / len), (f32)(v[3] / len)};
}

std::vector<u32> py_index_rows(py::handle obj, long k, u32 limit, const char *what) {
    py::array a = py_as_array(obj, what);
    char kind = a.dtype().kind();
    if (kind != 'i' && kind != 'u') {
        throw py::type_error(std::string(what) + ": expected an integer array, got dtype " +
                             py::str(a.dtype()).cast<std::string>());
    }
    py::array_t<long long, py::array::c_style> d = py::array_t<long long, py::array::c_style>::ensure(a);
    if (d.ndim() != 2 || d.shape(1) != k) {
        throw py::value_error(std::string(what) + ": expected shape (m, " + std::to_string(k) + "), got " +
                              py_shape_text(d));
    }
    size_t count = (size_t)d.shape(0) * (size_t)k;
    std::vector<u32> out(count);
    for (size_t i = 0; i < count; i++) {
        long long v = d.data()[i];
        if (v < 0 || v >= (long long)limit) {
            throw py::value_error(std::string(what) + ": index " + std::to_string(v) + " out of range [0, " +
                                  std::to_string(limit) + ")");
        }
        out[i] = (u32)v;
    }
    return out;
}

f32 py_finite(py::handle obj, const char *what, int sign) {
    double v;
    try {
        v = obj.cast<double>();
    } catch (py::cast_error &) {
        throw py::type_error(std::string(what) + ": expected a number");
    }
    if (!std::isfinite(v)) throw py::value_error(std::string(what) + ": must be finite");
    if (sign > 0 && !(v > 0)) throw py::value_error(std::string(what) + ": must be > 0");
    if (sign < 0 && v < 0) throw py::value_error(std::string(what) + ": must be >= 0");
    return (f32)v;
}

py::array py_view_rows(const void *first, size_t n, size_t stride, std::shared_ptr<void> owner) {
    auto *keep = new std::shared_ptr<void>(std::move(owner));
    py::capsule base(keep, [](void *p) { delete (std::shared_ptr<void> *)p; });
    py::array_t<float> a({(py::ssize_t)n, (py::ssize_t)3}, {(py::ssize_t)stride, (py::ssize_t)sizeof(float)},
                         (const float *)first, base);
    a.attr("setflags")(py::arg("write") = false);
    return a;
}

py::array py_copy_vec3(Vec3 v) {
    py::array_t<float> a(3);
    a.mutable_data()[0] = v.x;
    a.mutable_data()[1] = v.y;
    a.mutable_data()[2] = v.z;
    return a;
}

py::array py_copy_quat(Quat q) {
    py::array_t<float> a(4);
    float *d = a.mutable_data();
    d[0] = q.x, d[1] = q.y, d[2] = q.z, d[3] = q.w;
    return a;
}
