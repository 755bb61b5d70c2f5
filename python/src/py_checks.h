// Checked conversions of Python scalars to the engine's types. Every parameter arrives
// as a Python object and goes through one of these: integers are held to their C++
// range (never wrapped), numbers to float32's finite range (1e39 is refused, not made
// infinite), choices to their list. Each raises TypeError / ValueError naming the
// parameter.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "common/common_types.h"

namespace py = pybind11;

// Caps of one call, checked before anything is allocated. A far larger request would
// run the process out of memory (which the engine's pools answer by aborting) or keep
// the interpreter busy for days.
#define PY_MAX_PARTICLES 1000000  // particles one builder call makes
#define PY_MAX_ELEMENTS 8000000   // triangles, tetrahedra or surface entries one call reads
#define PY_MAX_FRAMES 10000000    // frames one step call runs (46 hours at 60 frames a second)
#define PY_MAX_THREADS 1024       // threads one parallel step starts

// An int (or numpy integer) within [lo, hi]. Floats and booleans are refused: a count
// or a seed given 1.5 or True is a mistake, not a request to round.
i64 py_int(py::handle obj, const char *what, i64 lo, i64 hi);
// True or False (numpy booleans, 0 and 1 too).
bool py_bool(py::handle obj, const char *what);
// One of the strings in `choices`; returns its position.
u32 py_choice(py::handle obj, const char *what, std::initializer_list<const char *> choices);

// "type" of an object, for messages.
std::string py_type_name(py::handle obj);
// Short text of an object's value, for messages.
std::string py_value_text(py::handle obj);
