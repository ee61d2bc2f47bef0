#pragma once
// Where the engine finds the application code and its assets, and what it
// hands to the application's entry. Made by the runner from the folder
// "data" beside the program file.

#include "runner/engine/engine_api.h"

#include <QString>

#include <string>
#include <vector>

namespace tavelo {

struct EngineProject {
    QString assetsPath;                           // the data folder itself: fonts and other assets
    QString icuDataPath;                          // unused by Qt, which carries its own ICU
    QString appLibraryPath;                       // "data/libapp.so" (app.dll on Windows)
    std::string entrypoint;                       // empty: kAppEntryName
    std::vector<std::string> entrypointArguments; // UTF-8
    // Application code linked into the process instead of loaded (tests).
    AppEntryFunction linkedEntry = nullptr;

    // Resolves a relative data folder against the program file's folder.
    static EngineProject fromDataFolder(const QString& folder = QStringLiteral("data"));
};

} // namespace tavelo
