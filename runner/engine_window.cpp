/*
 * Creates the engine's controller once the base window exists, sized to its client area, and
 * releases it before the base window's own teardown.
 */
#include "runner/engine_window.h"

#include "runner/plugins/plugin_registrant.h"

namespace tavelo {

EngineWindow::EngineWindow(EngineProject project) : _project(std::move(project)) {}

EngineWindow::~EngineWindow() { destroyWindow(); }

bool EngineWindow::onCreate()
{
    if (!RunnerWindow::onCreate())
        return false;
    _controller.reset();
    const QRect area = clientArea();
    _controller = ViewController::create(area.width(), area.height(), _project);
    if (!_controller || !_controller->view())
        return false;
    // Plug-ins are registered only after the entry has returned, so lookups made during it find
    // none.
    registerPlugins(_controller->registrar(), this);
    setChildContent(_controller->view());
    return true;
}

void EngineWindow::onDestroy()
{
    _controller.reset();
    RunnerWindow::onDestroy();
}

} // namespace tavelo
