/*
 * Converts Python arguments into plain float32 and u32 values and hands engine memory back as
 * numpy arrays. Array inputs go through numpy's asarray, then a dtype test, a shape test, a
 * C-ordered 64-bit reading and a check of each entry, and only then are narrowed; a lone scalar is
 * read through the Python float API instead. A wrong kind of input raises TypeError, a wrong
 * shape, size or value ValueError, and `what` starts the message so the caller sees which argument
 * failed. Outgoing data is either a read-only view that keeps its owner alive or a small fresh
 * copy.
 */
#include "py_arrays.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <type_traits>

#include "py_checks.h"

static py::array py_as_array(py::handle obj, const char *what) {
    py::module_ np = py::module_::import("numpy");
    try {
        // asarray returns a new reference; release() gives it up and reinterpret_steal adopts it,
        // so the count stays balanced.
        return py::reinterpret_steal<py::array>(np.attr("asarray")(obj).release());
    } catch (py::error_already_set &) {
        throw py::type_error(std::string(what) + ": not convertible to an array");
    }
}

// Follows Python's tuple spelling, where one dimension needs a trailing comma: "(5,)", but "(5,
// 3)" and "()".
static std::string py_shape_text(const py::array &a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); i++) s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

// The double value of a float32 parameter, refused when it would not be finite in float32.
// `entry` names the element of an array (empty for a scalar).
static void py_check_f32(double v, const char *what, const std::string &entry) {
    std::string where = std::string(what) + ": " + (entry.empty() ? "" : entry + " ");
    if (!std::isfinite(v)) throw py::value_error(where + "is NaN or infinity; expected a finite number");
    // A finite double can still fail here: 1e39 passes the test above but becomes infinity as f32.
    if (!std::isfinite((f32)v)) {
        char text[64];
        snprintf(text, sizeof text, "%.6g", v);
        std::string value = entry.empty() ? std::string(text) : "(" + std::string(text) + ")";
        throw py::value_error(where + value + " is beyond float32's range (largest magnitude 3.4028235e+38)");
    }
}

static py::array_t<double, py::array::c_style> py_as_doubles(const py::array &a, const char *what) {
    // ensure() yields an empty object instead of throwing, hence the test below. The c_style flag
    // packs strided or transposed input row by row, which lets callers index data() linearly.
    auto d = py::array_t<double, py::array::c_style>::ensure(a);
    if (!d) throw py::type_error(std::string(what) + ": cannot be read as float64 values");
    return d;
}

static py::array py_float_array(py::handle obj, const char *what) {
    py::array a = py_as_array(obj, what);
    char kind = a.dtype().kind();
    // Booleans and integers are refused: a float field given whole numbers is usually
    // an index array passed by mistake.
    if (kind != 'f') {
        throw py::type_error(std::string(what) + ": expected a float array, got dtype " +
                             py::str(a.dtype()).cast<std::string>());
    }
    return a;
}

static void py_check_finite(const double *v, size_t count, const char *what) {
    for (size_t i = 0; i < count; i++) {
        // The single cast catches NaN, infinity and overflow alike, so message strings are built
        // only for a failing entry. The index is flat: row 2, column 1 of an (n, 3) array is entry
        // 7.
        if (!std::isfinite((f32)v[i])) py_check_f32(v[i], what, "entry " + std::to_string(i));
    }
}

// A negative n accepts any number of rows, including none, which gives an empty vector; otherwise
// the row count must equal n.
std::vector<Vec3> py_vec3_rows(py::handle obj, long n, const char *what) {
    py::array raw = py_float_array(obj, what);
    if (raw.ndim() != 2 || raw.shape(1) != 3 || (n >= 0 && raw.shape(0) != n)) {
        std::string want = n >= 0 ? "(" + std::to_string(n) + ", 3)" : "(n, 3)";
        throw py::value_error(std::string(what) + ": expected shape " + want + ", got " + py_shape_text(raw));
    }
    // Checked before the copy below: a huge array is refused without allocating.
    if (raw.shape(0) > PY_MAX_PARTICLES) {
        // The message spells the cap out in digits, so it has to change together with
        // PY_MAX_PARTICLES.
        throw py::value_error(std::string(what) + ": " + std::to_string(raw.shape(0)) +
                              " rows exceed the cap of 1,000,000 particles per call");
    }
    py::array_t<double, py::array::c_style> a = py_as_doubles(raw, what);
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
    // Whole numbers are welcome here, unlike in py_float_array, so (0, 1, 0) works as a vector;
    // booleans have kind 'b' and are refused.
    if (kind != 'f' && kind != 'i' && kind != 'u') {
        throw py::type_error(std::string(what) + ": expected numbers, got dtype " +
                             py::str(a.dtype()).cast<std::string>());
    }
    if (a.ndim() != 1 || a.shape(0) != k) {
        throw py::value_error(std::string(what) + ": expected " + std::to_string(k) + " numbers, got shape " +
                              py_shape_text(a));
    }
    py::array_t<double, py::array::c_style> d = py_as_doubles(a, what);
    py_check_finite(d.data(), (size_t)k, what);
    return d;
}

Vec3 py_vec3(py::handle obj, const char *what) {
    py::array_t<double, py::array::c_style> d = py_small_vector(obj, 3, what);
    return Vec3{(f32)d.data()[0], (f32)d.data()[1], (f32)d.data()[2]};
}

// Accepts any usable length and returns the unit quaternion: (0, 0, 0, 2) comes back as (0, 0, 0,
// 1).
Quat py_quat(py::handle obj, const char *what) {
    py::array_t<double, py::array::c_style> d = py_small_vector(obj, 4, what);
    const double *v = d.data();
    if (quat_is_degenerate(Quat{(f32)v[0], (f32)v[1], (f32)v[2], (f32)v[3]}))
        throw py::value_error(std::string(what) +
                              ": quaternion of zero length (too short to name a rotation)");
    // Summed in double because the square of a large float32 value, up to about 1.2e77, would
    // overflow f32.
    double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
    return Quat{(f32)(v[0] / len), (f32)(v[1] / len), (f32)(v[2] / len), (f32)(v[3] / len)};
}

// Entries of any integer dtype, read in their own signedness so that no value wraps
// (a uint64 index above 2**63 is out of range, not negative).
template <typename T>
static void py_read_indices(const py::array &a, u32 limit, const char *what, std::vector<u32> *out) {
    // `out` must already be sized to the element count of `a`, since its size drives the loop.
    auto d = py::array_t<T, py::array::c_style>::ensure(a);
    if (!d) throw py::type_error(std::string(what) + ": cannot be read as integers");
    for (size_t i = 0; i < out->size(); i++) {
        T v = d.data()[i];
        bool negative = false;
        if constexpr (std::is_signed_v<T>) negative = v < 0;
        // Passing this test makes the later cast to u32 lossless, as limit is itself a u32. A
        // limit of 0 refuses every entry.
        if (negative || (unsigned long long)v >= (unsigned long long)limit) {
            throw py::value_error(std::string(what) + ": index " + std::to_string(v) + " out of range [0, " +
                                  std::to_string(limit) + ")");
        }
        (*out)[i] = (u32)v;
    }
}

// The result is flat, k indices per row: with k = 3, row 2 occupies elements 6 to 8.
std::vector<u32> py_index_rows(py::handle obj, long k, u32 limit, const char *what) {
    py::array a = py_as_array(obj, what);
    char kind = a.dtype().kind();
    if (kind != 'i' && kind != 'u') {
        throw py::type_error(std::string(what) + ": expected an integer array, got dtype " +
                             py::str(a.dtype()).cast<std::string>());
    }
    if (a.ndim() != 2 || a.shape(1) != k) {
        throw py::value_error(std::string(what) + ": expected shape (m, " + std::to_string(k) + "), got " +
                              py_shape_text(a));
    }
    if (a.shape(0) > PY_MAX_ELEMENTS) {
        throw py::value_error(std::string(what) + ": " + std::to_string(a.shape(0)) +
                              " rows exceed the cap of 8,000,000 rows per call");
    }
    std::vector<u32> out((size_t)a.shape(0) * (size_t)k);
    if (kind == 'u')
        py_read_indices<unsigned long long>(a, limit, what, &out);
    else
        py_read_indices<long long>(a, limit, what, &out);
    return out;
}

// `sign` picks the accepted range: positive means strictly above zero, negative means zero or
// more, and 0 leaves the sign free.
f32 py_finite(py::handle obj, const char *what, int sign) {
    // Booleans need this explicit test because PyFloat_AsDouble would read True as 1.0.
    if (PyBool_Check(obj.ptr()) || PyUnicode_Check(obj.ptr()) || obj.is_none())
        throw py::type_error(std::string(what) + ": expected a number, got " + py_type_name(obj));
    double v = PyFloat_AsDouble(obj.ptr());
    // -1.0 is both a legitimate value and the API's error mark, so only a pending Python error
    // tells them apart.
    if (v == -1.0 && PyErr_Occurred()) {
        // The error type has to be read before PyErr_Clear drops it. An integer such as 10**400
        // arrives here as OverflowError and is reported as a range problem, not a type one.
        bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
        PyErr_Clear();
        if (overflow)
            throw py::value_error(std::string(what) + ": " + py_value_text(obj) +
                                  " is beyond float32's range (largest magnitude 3.4028235e+38)");
        throw py::type_error(std::string(what) + ": expected a number, got " + py_type_name(obj));
    }
    py_check_f32(v, what, "");
    // Signs are judged in float32: 1e-50 is zero there.
    f32 f = (f32)v;
    if (sign > 0 && !(f > 0))
        throw py::value_error(std::string(what) + ": must be > 0, got " + py_value_text(obj));
    // -1e-50 passes, since it rounds to negative zero, which is not below 0.
    if (sign < 0 && f < 0)
        throw py::value_error(std::string(what) + ": must be >= 0, got " + py_value_text(obj));
    return f;
}

// Exposes n rows of three floats in place, `stride` bytes apart, so rows may sit inside larger
// records: with a stride of 32, row 2, column 1 is read at byte 68.
py::array py_view_rows(const void *first, size_t n, size_t stride, std::shared_ptr<void> owner) {
    // The heap-held shared_ptr travels in the capsule that becomes the array's base, so the memory
    // lives as long as the array or a numpy view of it does. Without a base, pybind11 would copy
    // the data.
    auto *keep = new std::shared_ptr<void>(std::move(owner));
    py::capsule base(keep, [](void *p) { delete (std::shared_ptr<void> *)p; });
    py::array_t<float> a({(py::ssize_t)n, (py::ssize_t)3}, {(py::ssize_t)stride, (py::ssize_t)sizeof(float)},
                         (const float *)first, base);
    a.attr("setflags")(py::arg("write") = false);
    return a;
}

// The array owns its three floats, so later changes to the source do not show in it, and writing
// to it changes nothing else.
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
    // Component order on the Python side is x, y, z, w, with the scalar part last.
    d[0] = q.x, d[1] = q.y, d[2] = q.z, d[3] = q.w;
    return a;
}
