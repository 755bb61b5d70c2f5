// The dual-gripper fold as a task environment: one frame = actions in, step, observation out.
#pragma once

#include <pybind11/pybind11.h>

#include "content/content_fold_scene.h"
#include "py_recorder.h"
#include "py_world.h"

namespace py = pybind11;

// Largest palm displacement per frame: 0.5 m/s, just above the timeline's fastest palm.
#define FOLD_TASK_PALM_SPEED 0.5f

struct FoldTaskAction {
    Vec3 move[2];  // palm displacement this frame, clipped
    u32 close[2];  // grasp command per gripper
};

struct PyFoldTask {
    PyWorldRef state;  // null before the first reset
    GripperScene scene{};
    bool scripted = false;
    f32 clock = 0.0f;  // scene time, advanced in f32 as the program does
    f32 max_time = SCENE_END_TIME;
    u32 seed = 1;
    bool ended = false;
    // Interactive grippers: commanded grasp, finger opening, whether a lock was tried.
    FoldGripperDrive drive[2];
    // Recorders of the task's frames (they follow it across resets).
    PyRecorderList recorders;
};

// Rebuilds the scene (seed 0 keeps the task's seed).
void fold_task_reset(PyFoldTask *t);
// The frame's gripper commands (the timeline when scripted, else `action`), then the
// step. Needs no GIL: runs on pool threads for step_many.
void fold_task_frame(PyFoldTask *t, const FoldTaskAction *action);
// A (2, 4) action (per gripper dx, dy, dz, grasp), checked; displacements clipped to
// the palm speed, grasp >= 0.5 closes.
FoldTaskAction fold_task_action_from(py::handle obj);
// The action that keeps both grippers where they are, grasps unchanged.
FoldTaskAction fold_task_hold(const PyFoldTask *t);

void py_register_fold_task(py::module_ &m);
