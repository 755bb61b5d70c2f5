// Holding cloth from Python: World.pin / unpin / attach and Gripper.grasp / release,
// with tethers from each cloth's held particles to the rest of it.
#pragma once

#include "py_world.h"

// Before every step: moves grasped particles with their palms, and drops what refers to
// objects removed since (grasps of removed grippers, attachments to removed bodies,
// tethers of removed cloths), so the step never meets a stale handle. Needs no GIL.
void py_holds_before_step(PyWorldState *s);
// Drops the holds on a cloth about to be removed, while its particles are still there.
void py_holds_cloth_removing(PyWorldState *s, const PyCloth *cloth);

// Adds World.pin, World.unpin, World.attach, Gripper.grasp and Gripper.release.
void py_register_grasp(py::module_ &m);
