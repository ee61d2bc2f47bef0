/*
 * Derives the paths of the assets and the application library from one data folder, choosing the
 * library's file name by platform.
 */
#include "runner/engine/engine_project.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

namespace tavelo {

EngineProject EngineProject::fromDataFolder(const QString& folder)
{
    const QDir programDir(QCoreApplication::applicationDirPath());
    // Working directory plays no part: "data" for a program in /opt/demo gives /opt/demo/data,
    // while an absolute folder is kept.
    const QString data = QDir::cleanPath(programDir.absoluteFilePath(folder));
    EngineProject project;
    project.assetsPath = data;
    project.icuDataPath = data + QStringLiteral("/icudtl.dat");
#ifdef _WIN32
    project.appLibraryPath = data + QStringLiteral("/app.dll");
#elif defined(__APPLE__)
    project.appLibraryPath = data + QStringLiteral("/libapp.dylib");
#else
    project.appLibraryPath = data + QStringLiteral("/libapp.so");
#endif
    return project;
}

} // namespace tavelo
