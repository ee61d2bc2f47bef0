#pragma once
// The `tavelo` program's start-up: console, COM, the engine project from the
// folder "data", the main window titled "Tavelo" and the event loop.

#include "runner/engine/engine_project.h"

namespace tavelo {

// The whole program; the process exit code.
int runRunner(int argc, char** argv);

// Creates the main window for a project, shows it maximised and runs the
// event loop (a QApplication must exist). 0 after the window closed, 1 when
// the window or the view could not be created.
int runEngineWindow(EngineProject project);

} // namespace tavelo
