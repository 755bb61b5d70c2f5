// Recordings from Python: the program's HDF5 recorder fed by a world's or a fold task's
// frames as they are stepped.
#pragma once

#include <vector>

struct PyRecorder;

// The recorders attached to a world or a task, appended to after every frame. Needs no
// GIL: the writer runs under its own lock.
struct PyRecorderList {
    std::vector<PyRecorder *> items;
};
void py_recorders_frame(PyRecorderList *list);
