/*
 * Finds the application's entry function, hands it a context, and ties the returned view and the
 * error handler to the controller's lifetime.
 */
#include "runner/engine/view_controller.h"

#include "runner/engine/engine_application.h"

#include <QLibrary>

namespace tavelo {

std::unique_ptr<ViewController> ViewController::create(int width, int height, const EngineProject& project)
{
    std::unique_ptr<ViewController> controller(new ViewController());
    AppEntryFunction entry = project.linkedEntry;
    if (!entry) {
        controller->_library = std::make_unique<QLibrary>(project.appLibraryPath);
        const QByteArray name =
            project.entrypoint.empty() ? QByteArray(kAppEntryName) : QByteArray::fromStdString(project.entrypoint);
        // resolve() loads the library first if needed, so null covers both a failed load and a
        // missing symbol.
        entry = reinterpret_cast<AppEntryFunction>(controller->_library->resolve(name.constData()));
        if (!entry)
            return nullptr;
    }

    EngineContext& context = controller->_context;
    context.dataFolder = project.assetsPath;
    for (const std::string& argument : project.entrypointArguments)
        context.arguments << QString::fromStdString(argument);
    context.plugins = &controller->_registrar;

    QWidget* view = entry(&context);
    if (!view)
        return nullptr;
    view->resize(width, height);
    controller->_view = view;

    // Read only now, because the entry fills in uncaughtError while it runs.
    if (auto* app = EngineApplication::instance())
        app->setUncaughtErrorHandler(context.uncaughtError);
    return controller;
}

ViewController::~ViewController()
{
    if (auto* app = EngineApplication::instance())
        app->setUncaughtErrorHandler(nullptr);
    // Deleted before the members go, so the plug-ins and context outlive the view. The QPointer is
    // null if a parent already deleted it.
    delete _view.data();
}

} // namespace tavelo
