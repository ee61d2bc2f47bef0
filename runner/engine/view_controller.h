#pragma once
// The engine instance with its view: loads the application code, calls its
// entry with the project's arguments and holds the root view it returns and
// the plug-in registrar. Created by EngineWindow; releasing it shuts both down.

#include "runner/engine/engine_api.h"
#include "runner/engine/engine_project.h"
#include "runner/engine/plugin_registrar.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QLibrary;

namespace tavelo {

class ViewController
{
public:
    // Null when the application code cannot be loaded or gives no view.
    static std::unique_ptr<ViewController> create(int width, int height, const EngineProject& project);
    ~ViewController();

    QWidget* view() const { return _view; }
    PluginRegistrar& registrar() { return _registrar; }
    const EngineContext& context() const { return _context; }

private:
    ViewController() = default;

    std::unique_ptr<QLibrary> _library; // kept loaded for the life of the process
    PluginRegistrar _registrar;
    EngineContext _context;
    QPointer<QWidget> _view;
};

} // namespace tavelo
