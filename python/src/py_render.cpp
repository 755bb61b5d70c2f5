// Camera, Frame and World.render: offscreen pictures through the program's renderer,
// made on one thread that owns the OpenGL context.
#include "py_render.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "capture/capture_settings.h"
#include "common/common_thread.h"
#include "demos/demos_fold_view.h"
#include "draw/draw_mesh.h"
#include "os/gfx/x11/os_gfx_x11.h"
#include "py_arrays.h"
#include "py_fold_task.h"
#include "py_world.h"
#include "render/opengl/render_opengl_offscreen.h"

// ---- what a world draws -----------------------------------------------------------

static i32 py_world_note(PyWorldState *s, PyDrawnObject o) {
    // An object's id is its index in `drawn`. That holds because entries are only appended here
    // and are never erased by py_world_forget.
    o.id = (i32)s->drawn.size();
    s->drawn.push_back(std::move(o));
    return s->drawn.back().id;
}

// The triangles are copied but the particle handles are not: the entry keeps the pointer, so that
// array must stay in place until the object is forgotten.
i32 py_world_note_surface(PyWorldState *s, const PhysHandle *particles, u32 count,
                          const std::vector<u32> &triangles) {
    PyDrawnObject o;
    o.particles = particles;
    o.particle_count = count;
    o.triangles = triangles;
    return py_world_note(s, std::move(o));
}

i32 py_world_note_soft_body(PyWorldState *s, const PhysHandle *particles, u32 count,
                            const std::vector<u32> &tets) {
    // A face shared by two tetrahedra is inside; the others make the skin.
    std::map<std::tuple<u32, u32, u32>, std::pair<u32, std::array<u32, 3>>> faces;
    // The four faces of a tetrahedron, each leaving out one corner.
    static const int corner[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
    // Four indices per tetrahedron; an incomplete group at the end is ignored.
    for (size_t t = 0; t + 3 < tets.size(); t += 4) {
        for (const auto &c : corner) {
            std::array<u32, 3> f = {tets[t + c[0]], tets[t + c[1]], tets[t + c[2]]};
            std::array<u32, 3> key = f;
            // Sorting gives both owners of a face the same key: (5, 2, 9) and (9, 5, 2) both
            // become (2, 5, 9). The unsorted order is what the entry keeps for drawing.
            std::sort(key.begin(), key.end());
            auto &entry = faces[{key[0], key[1], key[2]}];
            entry.first++;
            entry.second = f;
        }
    }
    std::vector<u32> skin;
    // For tetrahedra 0 1 2 3 and 1 2 3 4 the face (1, 2, 3) is counted twice and dropped, which
    // leaves six of the eight faces as the skin.
    for (const auto &kv : faces)
        if (kv.second.first == 1) skin.insert(skin.end(), kv.second.second.begin(), kv.second.second.end());
    return py_world_note_surface(s, particles, count, skin);
}

// Unlike a surface's particles, the body handles are copied, so the caller's array may go. An
// entry has room for three; further ones are not drawn.
i32 py_world_note_bodies(PyWorldState *s, const PhysHandle *bodies, u32 count) {
    PyDrawnObject o;
    for (u32 k = 0; k < count && k < 3; k++) o.bodies[k] = bodies[k];
    o.body_count = count < 3 ? count : 3;
    return py_world_note(s, std::move(o));
}

// An id that was never given out is ignored, and forgetting the same object twice changes nothing
// more.
void py_world_forget(PyWorldState *s, i32 id) {
    if (id < 0 || (size_t)id >= s->drawn.size()) return;
    // The entry stays so that ids keep counting; what it drew goes (its handles with it).
    PyDrawnObject &o = s->drawn[(size_t)id];
    // The body handles and their count stay as they were, so anything that walks `drawn` has to
    // test this flag before using them.
    o.removed = true;
    o.particles = nullptr;
    o.particle_count = 0;
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    std::vector<u32>().swap(o.triangles);
}

// A light grey, then each object's own hue, so neighbours differ.
static void py_object_color(i32 id, bool surface, f32 out[3]) {
    static const f32 surfaces[4][3] = {
        {0.86f, 0.28f, 0.28f}, {0.28f, 0.62f, 0.86f}, {0.35f, 0.75f, 0.35f}, {0.75f, 0.45f, 0.85f}};
    static const f32 bodies[4][3] = {
        {0.70f, 0.70f, 0.72f}, {0.24f, 0.42f, 0.78f}, {0.55f, 0.55f, 0.50f}, {0.45f, 0.60f, 0.70f}};
    // The colours repeat after four objects: id 5 gets entry 1 of its table. The color depends on
    // the id alone, so it stays the same from picture to picture and when other objects are
    // removed.
    const f32 *c = surface ? surfaces[(u32)id % 4] : bodies[(u32)id % 4];
    out[0] = c[0], out[1] = c[1], out[2] = c[2];
}

// ---- camera -----------------------------------------------------------------------

static Mat4 py_look_at(Vec3 eye, Vec3 target, Vec3 up) {
    // The usual up gives the program's own matrix, bit for bit.
    if (up.x == 0.0f && up.y == 1.0f && up.z == 0.0f) return mat4_look_at(eye, target);
    // F points forward, S to the right and U up the picture. U needs no normalising, being the
    // cross product of two perpendicular unit vectors. The divisions rely on py_camera_new having
    // refused a zero view direction and an `up` parallel to it.
    Vec3 F = vec3_normalize(vec3_sub(target, eye));
    Vec3 S = vec3_normalize(vec3_cross(F, up));
    Vec3 U = vec3_cross(S, F);
    Mat4 m{};
    // The matrix is stored by columns, so S fills the first row through e[0], e[4] and e[8]. F
    // enters negated because the camera looks along its own negative z axis.
    m.e[0] = S.x, m.e[1] = U.x, m.e[2] = -F.x;
    m.e[4] = S.y, m.e[5] = U.y, m.e[6] = -F.y;
    m.e[8] = S.z, m.e[9] = U.z, m.e[10] = -F.z;
    // Moves the eye to the origin. With the eye at (0, 0, 5) looking at the origin, F is (0, 0,
    // -1) and e[14] is -5, so the target lies 5 in front of the camera, at z = -5.
    m.e[12] = -vec3_dot(S, eye), m.e[13] = -vec3_dot(U, eye), m.e[14] = vec3_dot(F, eye);
    m.e[15] = 1.0f;
    return m;
}

// Turns the checked Python camera into the renderer's own for one picture size. Neither side may
// be zero, since the height divides; py_picture_side makes sure of that for renders.
Camera py_camera_setup(const PyCamera &c, u32 width, u32 height) {
    Camera cam = {};
    cam.fov_y = (f32)(c.fov_y * M_PI / 180.0);
    // A picture of 640 by 480 gives 1.333. The field of view is the vertical one, so a wider
    // picture shows more at the sides.
    cam.aspect = (f32)width / (f32)height;
    cam.near_plane = c.near_plane;
    cam.far_plane = c.far_plane;
    cam.eye = c.position;
    cam.target = c.target;
    camera_update_projection(&cam);
    cam.view = py_look_at(c.position, c.target, c.up);
    // Derived from the view matrix, so it has to follow any change to it.
    cam.inv_view = mat4_inverse(cam.view);
    return cam;
}

static PyCamera py_camera_new(py::object position, py::object target, py::object up, double fov_y,
                              double near, double far) {
    // Every Python camera passes through here, whether constructed or unpickled, so the later
    // matrix code can count on these checks.
    PyCamera c;
    c.position = py_vec3(position, "position");
    c.target = py_vec3(target, "target");
    c.up = py_vec3(up, "up");
    // At 0 or 180 degrees the perspective scale, which depends on the tangent of half the angle,
    // has no usable value.
    if (!std::isfinite(fov_y) || fov_y <= 0.0 || fov_y >= 180.0)
        throw py::value_error("fov_y: must be a finite angle in degrees between 0 and 180 (exclusive)");
    c.fov_y = fov_y;
    if (!std::isfinite(near) || !std::isfinite(far) || near <= 0.0 || far <= near)
        throw py::value_error("near, far: must be finite with 0 < near < far");
    c.near_plane = (f32)near;
    c.far_plane = (f32)far;
    Vec3 forward = vec3_sub(c.target, c.position);
    // Two points this close give no direction to normalise.
    if (vec3_length(forward) < 1e-6f) throw py::value_error("target: must differ from position");
    if (vec3_length(c.up) < 1e-6f) throw py::value_error("up: must not be zero");
    // For unit vectors the length of the cross product is the sine of the angle between them, so
    // the limit of 1e-4 is about 0.006 degrees, whatever the length of the given `up`.
    Vec3 side = vec3_cross(vec3_normalize(forward), vec3_normalize(c.up));
    if (vec3_length(side) < 1e-4f) throw py::value_error("up: must not be parallel to the view direction");
    return c;
}

// ---- the render thread ------------------------------------------------------------

// The module's renderer: an offscreen context living on its own thread (OpenGL contexts
// belong to one thread; Python may call from any), with the targets of the last size.
struct PyRenderer {
    // Held for a caller's whole render, while `lock` guards the job and the flags. With `lock`
    // alone, a second caller could replace a job while the first still waits for its result.
    std::mutex callers;  // one render at a time
    std::mutex lock;
    // Shared by both directions: the render thread waits on it for work and the caller for
    // completion. That is why each wake-up goes to all waiters and each wait has its own
    // condition.
    std::condition_variable wake;
    std::function<void()> job;
    bool has_job = false;
    bool stop = false;
    std::thread thread;
    // Render thread only:
    bool tried = false;
    RenderState *render = nullptr;
    RenderTarget color{};
    LabelTarget labels{};
};

// Null until the first render and again after the exit handler has run.
static PyRenderer *py_renderer_state = nullptr;

static void py_renderer_loop(PyRenderer *r) {
    thread_ctx_init_current();
    std::unique_lock<std::mutex> held(r->lock);
    for (;;) {
        // The condition is tested before sleeping, so a job posted before this thread got here is
        // not missed.
        r->wake.wait(held, [r] { return r->has_job || r->stop; });
        if (r->has_job) {
            // Runs with `lock` held, so the caller cannot see has_job change until the results are
            // complete. The job must not take this lock itself.
            r->job();
            r->has_job = false;
            r->wake.notify_all();
        }
        // Tested after the job, so one already posted is still finished before the thread ends.
        if (r->stop) break;
    }
    // OpenGL objects can only be deleted while their context is current, so the targets go first
    // and the context last, on this same thread.
    if (r->render) {
        if (r->color.framebuffer) render_target_destroy(&r->color);
        if (r->labels.framebuffer) label_target_destroy(&r->labels);
        render_shutdown();
    }
}

// Runs `job` on the render thread and waits for it; the caller has released the GIL.
static void py_renderer_run(const std::function<void()> &job) {
    PyRenderer *r = py_renderer_state;
    // Waits here while another Python thread's picture is being made.
    std::lock_guard<std::mutex> one(r->callers);
    std::unique_lock<std::mutex> held(r->lock);
    r->job = job;
    r->has_job = true;
    r->wake.notify_all();
    // The job refers to variables of the caller, and this wait keeps them alive until the render
    // thread has finished with them.
    r->wake.wait(held, [r] { return !r->has_job; });
    // Drops those references before the caller's variables go.
    r->job = nullptr;
}

// Starts the thread at the first render, so importing the module costs no OpenGL context. Callers
// hold the GIL, which keeps two of them from creating it at once.
static PyRenderer *py_renderer() {
    if (!py_renderer_state) {
        py_renderer_state = new PyRenderer();
        py_renderer_state->thread = std::thread(py_renderer_loop, py_renderer_state);
        // The context goes before the interpreter does, from the thread that made it.
        py::module_::import("atexit").attr("register")(py::cpp_function([] {
            PyRenderer *r = py_renderer_state;
            if (!r) return;
            // The join may have to wait for a picture in progress, and holding the GIL meanwhile
            // would stop the other Python threads.
            py::gil_scoped_release release;
            {
                std::lock_guard<std::mutex> held(r->lock);
                // Set under the lock: otherwise the change could fall between the loop's test and
                // its sleep, and the wake-up would be lost.
                r->stop = true;
            }
            r->wake.notify_all();
            // The thread uses the mutexes and the condition inside r until it returns, so r can
            // only be deleted after this.
            r->thread.join();
            delete r;
            py_renderer_state = nullptr;
        }));
    }
    return py_renderer_state;
}

// One picture order, handed from the calling thread to the render thread. The pointers are
// borrowed, and a null output means that image was not asked for. Failure travels back as text in
// `error`, empty on success, because an exception leaving the render thread would end the process.
struct PyRenderJob {
    const PhysWorld *world;
    const DrawWorldView *view;
    Camera camera;
    u32 width, height;
    u8 *rgb;
    f32 *depth;
    i32 *labels;
    std::string error;
};

static void py_render_execute(PyRenderer *r, PyRenderJob *j) {
    // The context is made by the first job, on the thread that will use it. A failure is
    // remembered: later renders report the same error without trying again.
    if (!r->tried) {
        r->tried = true;
        r->render = render_init_offscreen();
    }
    if (!r->render) {
        j->error =
            "rendering unavailable: no OpenGL 3.3 context could be made without a display (see the line "
            "above on standard error)";
        return;
    }
    GfxWindow window = {};
    window.size[0] = (f32)j->width;
    window.size[1] = (f32)j->height;
    if (j->rgb) {
        // The target is kept between renders, so a series of pictures of one size allocates it
        // once. Alternating between two sizes builds it anew each time.
        if (r->color.width != j->width || r->color.height != j->height) {
            if (r->color.framebuffer) render_target_destroy(&r->color);
            // Two samples, as the program's pictures and window: the same edges.
            if (!render_target_create(&r->color, j->width, j->height, 2)) {
                j->error = "rendering unavailable: the driver refuses a picture of this size";
                return;
            }
        }
        draw_frame_begin();
        render_target_begin(&r->color);
        draw_world(j->world, j->view, &window, &j->camera, DRAW_WORLD_COLOR);
        draw_flush();
        render_target_read(&r->color, j->rgb);
    }
    // Depth and labels come from a single second pass with a target of its own size record, so a
    // request for color alone never creates it. If just one of the two is wanted, the other
    // pointer is null.
    if (j->depth || j->labels) {
        if (r->labels.width != j->width || r->labels.height != j->height) {
            if (r->labels.framebuffer) label_target_destroy(&r->labels);
            if (!label_target_create(&r->labels, j->width, j->height)) {
                j->error = "rendering unavailable: the driver refuses depth and labels of this size";
                return;
            }
        }
        draw_frame_begin();
        label_target_begin(&r->labels);
        draw_world(j->world, j->view, &window, &j->camera, DRAW_WORLD_LABELS);
        draw_flush();
        label_target_read(&r->labels, j->depth, j->labels);
    }
}

// ---- frames -----------------------------------------------------------------------

struct PyFrame {
    py::object rgb = py::none(), depth = py::none(), segmentation = py::none();  // None: not asked for
    u32 width = 0, height = 0;
};

static py::object py_frame_get(const py::object &value, const char *name) {
    // An AttributeError makes hasattr(frame, "depth") false for an image that was not rendered.
    if (value.is_none())
        throw py::attribute_error(std::string(name) + ": not rendered; ask for it with render(" + name +
                                  "=True)");
    return value;
}

// The side arrives as a signed long, so -1 is refused here with its own value in the message
// instead of wrapping to a large unsigned number.
static u32 py_picture_side(long v, const char *what) {
    if (v < 1 || v > CAPTURE_SIZE_MAX)
        throw py::value_error(std::string(what) + ": must be between 1 and " +
                              std::to_string(CAPTURE_SIZE_MAX) + ", got " + std::to_string(v));
    return (u32)v;
}

py::object py_render_view(const PhysWorld *world, const DrawWorldView *view, py::object camera, long width,
                          long height, bool rgb, bool depth, bool segmentation) {
    // Starts with all three output pointers null; only the images asked for set theirs below.
    PyRenderJob job = {};
    job.width = py_picture_side(width, "width");
    job.height = py_picture_side(height, "height");
    PyCamera cam = camera.is_none() ? PyCamera{} : camera.cast<PyCamera>();
    job.camera = py_camera_setup(cam, job.width, job.height);
    job.world = world;
    job.view = view;
    PyFrame frame;
    frame.width = job.width;
    frame.height = job.height;
    py::ssize_t h = job.height, w = job.width;
    if (rgb) {
        // Rows come first: 640 by 480 gives shape (480, 640, 3), or 921600 bytes. The arrays are
        // made here because that needs the GIL, and the render thread then writes straight into
        // their memory.
        py::array_t<uint8_t> a({h, w, (py::ssize_t)3});
        job.rgb = a.mutable_data();
        // Shares the array instead of copying it, which also keeps the buffer alive while the
        // render thread fills it.
        frame.rgb = a;
    }
    if (depth) {
        py::array_t<float> a({h, w});
        job.depth = a.mutable_data();
        frame.depth = a;
    }
    if (segmentation) {
        py::array_t<int32_t> a({h, w});
        job.labels = a.mutable_data();
        frame.segmentation = a;
    }
    PyRenderer *r = py_renderer();
    {
        // Other Python threads run while the picture is drawn. From here to the end of the block
        // no Python object may be touched.
        py::gil_scoped_release release;
        py_renderer_run([&] { py_render_execute(r, &job); });
    }
    // Raised on the calling thread, once the GIL is held again. The partly filled arrays go with
    // the frame.
    if (!job.error.empty()) throw std::runtime_error(job.error);
    return py::cast(frame);
}

// ---- World.render -----------------------------------------------------------------

static py::object py_world_render(PyWorld &w, py::object camera, long width, long height, bool rgb,
                                  bool depth, bool segmentation) {
    PyWorldState *s = w.state.get();
    std::vector<DrawBodyLook> bodies;
    std::vector<DrawSurface> surfaces;
    for (const PyDrawnObject &o : s->drawn) {
        if (o.removed) continue;
        if (o.particle_count) {
            DrawSurface d = {};
            d.particles = o.particles;
            d.particle_count = o.particle_count;
            // Points into the object's own index list, so `drawn` must not change until the
            // picture is done.
            d.indices = o.triangles.data();
            d.index_count = (u32)o.triangles.size();
            py_object_color(o.id, true, d.color);
            d.label = o.id;
            surfaces.push_back(d);
        }
        for (u32 k = 0; k < o.body_count; k++) {
            DrawBodyLook b = {};
            b.body = o.bodies[k];
            py_object_color(o.id, false, b.color);
            b.roughness = 0.8f;
            // All bodies of one object share its id, so a gripper's parts appear as one object in
            // the segmentation.
            b.label = o.id;
            bodies.push_back(b);
        }
    }
    // The view only points into the two local vectors. They outlive it, as py_render_view returns
    // only after drawing.
    DrawWorldView view = {bodies.data(), (u32)bodies.size(), surfaces.data(), (u32)surfaces.size()};
    // The GIL is released during drawing, so another Python thread could reach this world; the
    // guard spans the whole render and ends on an exception too.
    PyBusyGuard guard({s});
    return py_render_view(s->world, &view, camera, width, height, rgb, depth, segmentation);
}

void py_register_render(py::module_ &m) {
    py::class_<PyCamera>(m, "Camera",
                         "A pinhole camera: `position` looks at `target` with `up` pointing up the picture, "
                         "`fov_y` the vertical field of view in degrees; `near`, `far` clip (metres). "
                         "The default is the program's view of the fold scene.")
        .def(py::init(&py_camera_new), py::arg("position") = py::make_tuple(0.0, 4.0, 7.0),
             py::arg("target") = py::make_tuple(0.0, 0.3, 0.0), py::arg("up") = py::make_tuple(0.0, 1.0, 0.0),
             py::arg("fov_y") = 45.0, py::kw_only(), py::arg("near") = 0.1, py::arg("far") = 100.0)
        .def_property_readonly("position", [](const PyCamera &c) { return py_copy_vec3(c.position); })
        .def_property_readonly("target", [](const PyCamera &c) { return py_copy_vec3(c.target); })
        .def_property_readonly("up", [](const PyCamera &c) { return py_copy_vec3(c.up); })
        .def_readonly("fov_y", &PyCamera::fov_y)
        .def_readonly("near", &PyCamera::near_plane)
        .def_readonly("far", &PyCamera::far_plane)
        .def(py::pickle(
            [](const PyCamera &c) {
                // The six values are in the order py_camera_new takes them, so a restored camera
                // is checked like a new one.
                return py::make_tuple(py_copy_vec3(c.position), py_copy_vec3(c.target), py_copy_vec3(c.up),
                                      c.fov_y, c.near_plane, c.far_plane);
            },
            [](py::tuple t) {
                return py_camera_new(t[0], t[1], t[2], t[3].cast<double>(), t[4].cast<double>(),
                                     t[5].cast<double>());
            }))
        .def("__repr__", [](const PyCamera &c) {
            char text[200];
            // A short form for reading: `up`, `near` and `far` are left out, and %g rounds to six
            // significant digits.
            snprintf(text, sizeof text, "Camera(position=(%g, %g, %g), target=(%g, %g, %g), fov_y=%g)",
                     (double)c.position.x, (double)c.position.y, (double)c.position.z, (double)c.target.x,
                     (double)c.target.y, (double)c.target.z, c.fov_y);
            return std::string(text);
        });

    py::class_<PyFrame>(
        m, "Frame",
        "A rendered picture. `rgb`: (h, w, 3) uint8; `depth`: (h, w) float32 distance along "
        "the view axis in metres, inf where nothing is hit; `segmentation`: (h, w) int32 id of "
        "the object seen (-1: background). Each exists when render() was asked for it.")
        .def_property_readonly("rgb", [](const PyFrame &f) { return py_frame_get(f.rgb, "rgb"); })
        .def_property_readonly("depth", [](const PyFrame &f) { return py_frame_get(f.depth, "depth"); })
        .def_property_readonly("segmentation",
                               [](const PyFrame &f) { return py_frame_get(f.segmentation, "segmentation"); })
        .def_readonly("width", &PyFrame::width)
        .def_readonly("height", &PyFrame::height);

    // Takes hold of the class registered earlier in order to add a method to it, so World must
    // already be on the module.
    py::class_<PyWorld> world = py::reinterpret_borrow<py::class_<PyWorld>>(m.attr("World"));
    world.def("render", &py_world_render, py::arg("camera") = py::none(), py::arg("width") = 640,
              py::arg("height") = 480, py::kw_only(), py::arg("rgb") = true, py::arg("depth") = false,
              py::arg("segmentation") = false,
              "Draws the world offscreen with the program's renderer and returns a Frame. `camera`: a "
              "Camera (None: the program's view). `width`, `height`: pixels, 1 to 8192. `rgb`, `depth`, "
              "`segmentation`: which images to make; only those asked for are computed. Segmentation "
              "labels are the objects' `id`s.");
}

// ---- the fold task's pictures ----------------------------------------------------------

// The scene's cloth triangles, as the program draws them.
static const std::vector<u32> &py_fold_cloth_indices() {
    // Built at the first call and then shared: the grid size is a compile-time constant, so the
    // indices never change. Initialising a local static is thread-safe in C++, and the reference
    // stays valid until the program ends.
    static const std::vector<u32> indices = [] {
        std::vector<u32> out((SCENE_CLOTH_COLUMNS - 1) * (SCENE_CLOTH_ROWS - 1) * 6);
        out.resize(cloth_mesh_build_indices(out.data(), SCENE_CLOTH_COLUMNS, SCENE_CLOTH_ROWS));
        return out;
    }();
    return indices;
}

static py::object py_fold_render(PyFoldTask &t, py::object camera, long width, long height, bool rgb,
                                 bool depth, bool segmentation, py::object cloth_color) {
    // Without a state there is no world to draw and no scene to describe.
    if (!t.state) throw std::runtime_error("FoldTask: call reset() first");
    f32 color[3];
    // Stays null when no colour was given, which is how the scene description is told that there
    // is no choice.
    const f32 *chosen = nullptr;
    if (!cloth_color.is_none()) {
        Vec3 c = py_vec3(cloth_color, "cloth_color");
        // Refused rather than clamped, so a colour given on a 0 to 255 scale raises an error.
        if (c.x < 0 || c.y < 0 || c.z < 0 || c.x > 1 || c.y > 1 || c.z > 1)
            throw py::value_error("cloth_color: every component must lie in [0, 1]");
        color[0] = c.x, color[1] = c.y, color[2] = c.z;
        chosen = color;
    }
    const std::vector<u32> &indices = py_fold_cloth_indices();
    FoldView view;
    // Fills in the looks from the scene as it is now, so the view is described anew for each
    // picture.
    fold_view_describe(&view, &t.scene, indices.data(), (u32)indices.size(), chosen);
    PyBusyGuard guard({t.state.get()});
    return py_render_view(t.state->world, &view.view, camera, width, height, rgb, depth, segmentation);
}

void py_register_fold_render(py::module_ &m) {
    // The holder type has to be the one _FoldCore was registered with, here a shared_ptr.
    py::class_<PyFoldTask, std::shared_ptr<PyFoldTask>> core =
        py::reinterpret_borrow<py::class_<PyFoldTask, std::shared_ptr<PyFoldTask>>>(m.attr("_FoldCore"));
    core.def("render", &py_fold_render, py::arg("camera"), py::arg("width"), py::arg("height"),
             py::arg("rgb"), py::arg("depth"), py::arg("segmentation"), py::arg("cloth_color"));
    // Read on the class, without a task. Each read builds a new dictionary, so a caller who
    // changes it affects nobody else. The values are the ids found in the task's segmentation
    // images.
    core.def_property_readonly_static("labels", [](py::object) {
        py::dict d;
        d["table"] = FOLD_VIEW_LABEL_TABLE;
        d["cloth"] = FOLD_VIEW_LABEL_CLOTH;
        d["gripper_1"] = FOLD_VIEW_LABEL_GRIPPER_1;
        d["gripper_2"] = FOLD_VIEW_LABEL_GRIPPER_2;
        return d;
    });
}
