#pragma once
// What the runner and the application code `app` agree on. The runner loads
// the app library from its data folder, resolves kAppEntryName and calls it
// once, on the UI thread, with an EngineContext; the entry returns the root
// view (or null when it cannot build one). Header-only: the app library calls
// into the runner through virtual functions alone, so it links nothing of it.

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace tavelo {

// The native plug-ins, reached by name ("desktop_drop", "file_selector",
// "bluetooth_le", "javascript", "sqlite", "url_launcher"). Each is a QObject
// whose Q_INVOKABLE methods and signals form its channel, so the application
// code calls them through the meta-object system without linking them.
class PluginRegistry
{
public:
    virtual ~PluginRegistry() = default;
    virtual QObject* plugin(const QString& name) const = 0; // null when unknown
    virtual QStringList pluginNames() const = 0;            // in registration order
};

struct EngineContext {
    static constexpr int kAbiVersion = 1;
    int abiVersion = kAbiVersion;
    QString dataFolder;    // absolute path of the runner's "data" folder (fonts and other assets)
    QStringList arguments; // command-line arguments after the program name, unchanged
    PluginRegistry* plugins = nullptr;
    // Filled by the application code: the engine reports here an exception
    // that escaped an event handler. The process keeps running.
    std::function<void(const QString& error)> uncaughtError;
};

using AppEntryFunction = QWidget* (*)(EngineContext* context);

inline constexpr char kAppEntryName[] = "tavelo_app_main";

} // namespace tavelo
