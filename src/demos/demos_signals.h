// Ctrl-C and SIGTERM: the first asks the frame loop to stop after the current frame, so
// that files are finished and the program exits normally; a second Ctrl-C exits at once,
// except while a file's structure is being written, which is let finish first (a few
// milliseconds) so that the file is left whole.
#pragma once

#include "common/common_types.h"

void app_signals_install();
// The signal that asked to stop (SIGINT or SIGTERM), 0 while none has.
i32 app_signals_stop_requested();
// Around writes that must not be cut: a second Ctrl-C meanwhile exits at the release.
void app_signals_hold_exit();
void app_signals_release_exit();
