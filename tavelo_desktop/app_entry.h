#pragma once
// The application code's entry and what it received from the runner.
// appMain() is the start-up: crash log, error hooks, fonts and theme, the
// three background services, then the root view TaveloDesktopApp. The runner
// calls it through the exported C entry "tavelo_app_main".

#include "runner/engine/engine_api.h"
#include "tavelo_desktop/app_services.h"

class QWidget;

namespace tavelo {

// Null context: no runner (tests); the plug-ins are then unavailable.
QWidget* appMain(EngineContext* context);
// The same start-up on the services' options a caller chose. The program
// leaves them all at their defaults; a test that starts the application
// again in one process hands fresh process-wide services (a new process
// would have them fresh) and keeps the photo server on loopback.
QWidget* appMain(EngineContext* context, AppServices::Options options);

// The runner's native plug-ins, or null when running without the runner.
PluginRegistry* nativePlugins();
// The command-line arguments after the program name (not used by the start-up).
QStringList launchArguments();
// The runner's data folder (bundled fonts and assets), empty without the runner.
QString appDataFolder();

} // namespace tavelo
