// Mesh files from Python: clothsim.load_obj, and World.add_cloth_mesh given a path.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/common_arena.h"
#include "demos/demos_obj.h"
#include "py_world.h"

namespace py = pybind11;

// (vertices (n, 3) float32, faces (m, 3) int32); OSError for a file that cannot be read,
// ValueError naming the line for one that is not a mesh.
static py::tuple py_load_obj(py::object path_like) {
    // os.fspath takes a str or a path object and raises TypeError for anything else, so the arena
    // does not exist yet when a bad argument is refused.
    std::string path = py::module_::import("os").attr("fspath")(path_like).cast<std::string>();
    // The parsed surface lives only as long as this arena. Each way out below destroys it, after
    // copying out what it still needs.
    Arena *arena = arena_create(1 << 20, __FILE__, __LINE__);
    ObjSurface s = obj_load_surface(arena, path.c_str());
    if (s.error.length) {
        // Copied before the arena is destroyed, since the message may lie in it.
        std::string text(s.error.text, s.error.length);
        int code = s.os_error;
        arena_destroy(arena);
        if (code) {
            // Called with (errno, text, path), OSError picks its own subclass: code ENOENT arrives
            // in Python as FileNotFoundError, with filename set.
            PyErr_SetObject(PyExc_OSError, py::make_tuple(code, std::string(strerror(code)), path).ptr());
            throw py::error_already_set();
        }
        throw py::value_error("load_obj: " + text);
    }
    py::array_t<float> vertices({(py::ssize_t)s.vertex_count, (py::ssize_t)3});
    memcpy(vertices.mutable_data(), s.positions, (size_t)s.vertex_count * 3 * sizeof(float));
    // Three indices make a row, so an index_count of 6 gives a (2, 3) array.
    py::array_t<int32_t> faces({(py::ssize_t)(s.index_count / 3), (py::ssize_t)3});
    for (u32 i = 0; i < s.index_count; i++) faces.mutable_data()[i] = (int32_t)s.triangles[i];
    arena_destroy(arena);
    return py::make_tuple(vertices, faces);
}

void py_register_obj(py::module_ &m) {
    m.def("load_obj", &py_load_obj, py::arg("path"),
          "Reads a Wavefront OBJ file as (vertices, faces): vertices (n, 3) float32, one per 'v' line; "
          "faces (m, 3) int32 vertex indices, polygons split into triangles (texture and normal indices "
          "ignored). Raises OSError (FileNotFoundError, ...) when the file cannot be read and ValueError "
          "naming the line when it is not a mesh.");

    // add_cloth_mesh(path, ...) loads the file first; the arrays are what the world keeps.
    py::class_<PyWorld> world = py::reinterpret_borrow<py::class_<PyWorld>>(m.attr("World"));
    // Fetched before the replacement below, so the wrapper calls the array version and not itself.
    py::object original = world.attr("add_cloth_mesh");
    py::object load = m.attr("load_obj");
    py::cpp_function with_path(
        [original, load](py::object self, py::args args, py::kwargs kwargs) {
            py::object os = py::module_::import("os");
            // Only a first positional argument of type str or os.PathLike counts as a path.
            // Arrays, bytes and an argument given by keyword go on to the original unchanged.
            if (args.size() >= 1 &&
                py::isinstance(args[0], py::make_tuple(py::str().get_type(), os.attr("PathLike")))) {
                if (args.size() > 1 || kwargs.contains("triangles"))
                    throw py::type_error("add_cloth_mesh: give a path, or vertices and triangles, not both");
                // Errors of load_obj pass through to the caller before the world has been touched.
                py::tuple mesh = load(args[0]);
                return original(self, mesh[0], mesh[1], **kwargs);
            }
            return original(self, *args, **kwargs);
        },
        py::name("add_cloth_mesh"), py::is_method(world),
        py::doc(("add_cloth_mesh(vertices, triangles, **options) or add_cloth_mesh(path, **options): "
                 "with the path of an OBJ file, its vertices and faces (see load_obj).\n\n" +
                 py::str(original.attr("__doc__")).cast<std::string>())
                    .c_str()));
    // Replaces the method on the class itself, so worlds made earlier get the path form too.
    py::setattr(world, "add_cloth_mesh", with_path);
}
