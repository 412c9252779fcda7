// The Qt widgets back end: each form is a real top-level window. Qt's event
// loop does the waiting: it watches the message loop's descriptor and its
// next timer deadline and runs the message loop whenever either fires, so
// sockets and timers are served in nested loops (message boxes) as well.
#pragma once

#include <memory>

#include "platform/windows/controls/controls.h"

namespace controls {

// Whether Qt can start on the window system the environment names. Qt ends
// the process when it cannot (a DISPLAY naming no reachable display, a
// platform it has no plugin for), so the trial runs in a child process that
// goes at once; Qt's own explanation of a failure is on standard error.
bool QtCanStart(int argc, char** argv);

// Makes the QApplication from argc/argv; it lives as long as the back end,
// which must outlive every control it created.
std::unique_ptr<Backend> MakeQtBackend(int& argc, char** argv);

}  // namespace controls
