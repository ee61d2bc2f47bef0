#include "runner/runner.h"

#include "runner/engine/engine_application.h"
#include "runner/engine_window.h"
#include "runner/platform/platform.h"

namespace tavelo {

int runEngineWindow(EngineProject project)
{
    EngineWindow window(std::move(project));
    if (!window.create(QStringLiteral("Tavelo"), QPoint(10, 10), QSize(1280, 720)))
        return 1;
    window.setQuitOnClose(true);
    window.showMaximized();
    QApplication::exec();
    return 0;
}

int runRunner(int argc, char** argv)
{
    platform::attachToParentConsole();
    platform::initializeThreadApartment();
    // Read before Qt takes its own options out of argv: the application gets
    // the arguments unchanged.
    std::vector<std::string> arguments = platform::commandLineArguments(argc, argv);
    int code = 1;
    {
        // The guides page's web view shares its graphics context with the window.
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        EngineApplication app(argc, argv);
        // Company and product name place the application-support folder
        // (…/Tavelo/Tavelo) as on Windows.
        QCoreApplication::setOrganizationName(QStringLiteral("Tavelo"));
        QCoreApplication::setApplicationName(QStringLiteral("Tavelo"));
        QCoreApplication::setApplicationVersion(QStringLiteral("1.7.7+1"));
        EngineProject project = EngineProject::fromDataFolder(QStringLiteral("data"));
        project.entrypointArguments = std::move(arguments);
        code = runEngineWindow(std::move(project));
    }
    platform::uninitializeThreadApartment();
    return code;
}

} // namespace tavelo
