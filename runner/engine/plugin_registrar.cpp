/*
 * Keeps the plug-ins in a vector searched by name from the front, which preserves registration
 * order for listing and teardown.
 */
#include "runner/engine/plugin_registrar.h"

namespace tavelo {

PluginRegistrar::PluginRegistrar() = default;

PluginRegistrar::~PluginRegistrar()
{
    // Last registered goes first, as plug-ins may hold on to earlier ones.
    while (!_plugins.empty())
        _plugins.pop_back();
}

void PluginRegistrar::registerPlugin(const QString& name, std::unique_ptr<QObject> plugin)
{
    // The plug-in must not be null, as it is dereferenced here.
    plugin->setObjectName(name);
    for (auto& entry : _plugins) {
        if (entry.first == name) {
            // Replacing in place destroys the old plug-in, so pointers to it dangle, and the new
            // one inherits its position.
            entry.second = std::move(plugin);
            return;
        }
    }
    _plugins.emplace_back(name, std::move(plugin));
}

QObject* PluginRegistrar::plugin(const QString& name) const
{
    for (const auto& entry : _plugins) {
        if (entry.first == name)
            return entry.second.get();
    }
    return nullptr;
}

QStringList PluginRegistrar::pluginNames() const
{
    QStringList names;
    for (const auto& entry : _plugins)
        names << entry.first;
    return names;
}

} // namespace tavelo
