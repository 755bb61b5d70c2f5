/*
 * Converts Python scalars to a bounded integer, a bool or the position of a string in a list. A
 * wrong kind of object raises TypeError and a value outside the range or list raises ValueError,
 * with two text helpers describing the object in the messages.
 */
#include "py_checks.h"

std::string py_type_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

std::string py_value_text(py::handle obj) {
    std::string text = py::repr(obj);
    // 57 characters plus the dots keep the result at 60.
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text;
}

i64 py_int(py::handle obj, const char *what, i64 lo, i64 hi) {
    // Booleans also support the index protocol, so they have to be turned away explicitly.
    if (PyBool_Check(obj.ptr()) || !PyIndex_Check(obj.ptr()))
        throw py::type_error(std::string(what) + ": expected an integer, got " + py_type_name(obj) + " " +
                             py_value_text(obj));
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    // An integer beyond 64 bits, such as 2**70, sets `overflow` and returns -1 without raising, so
    // it ends in the range message below.
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v < lo || v > hi) {
        throw py::value_error(std::string(what) + ": " + py_value_text(index) +
                              " is out of range: must be between " + std::to_string(lo) + " and " +
                              std::to_string(hi));
    }
    return (i64)v;
}

bool py_bool(py::handle obj, const char *what) {
    if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
    std::string type = py_type_name(obj);
    // Both names of numpy's boolean type are matched as text, which avoids importing numpy here.
    if (type == "bool_" || type == "bool") return PyObject_IsTrue(obj.ptr()) == 1;
    if (PyLong_Check(obj.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
        if (!overflow && (v == 0 || v == 1)) return v == 1;
    }
    throw py::type_error(std::string(what) + ": expected True or False, got " + type + " " +
                         py_value_text(obj));
}

u32 py_choice(py::handle obj, const char *what, std::initializer_list<const char *> choices) {
    std::string known;
    for (const char *c : choices) known += std::string(known.empty() ? "" : ", ") + "'" + c + "'";
    if (!PyUnicode_Check(obj.ptr()))
        throw py::type_error(std::string(what) + ": expected one of " + known + ", got " + py_type_name(obj));
    std::string value = obj.cast<std::string>();
    u32 k = 0;
    for (const char *c : choices) {
        // Callers depend on the order of the list, since the position is the result.
        if (value == c) return k;
        k++;
    }
    throw py::value_error(std::string(what) + ": expected one of " + known + ", got '" + value + "'");
}
