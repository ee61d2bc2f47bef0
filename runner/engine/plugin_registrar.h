#pragma once
// The engine's table of native plug-ins: each registered under its name, in
// order, owned by the registrar. Created by the view controller.

#include "runner/engine/engine_api.h"

#include <memory>
#include <utility>
#include <vector>

namespace tavelo {

class PluginRegistrar : public PluginRegistry
{
public:
    PluginRegistrar();
    ~PluginRegistrar() override;

    // A second plug-in under a name already taken replaces the first.
    void registerPlugin(const QString& name, std::unique_ptr<QObject> plugin);

    QObject* plugin(const QString& name) const override;
    QStringList pluginNames() const override;

private:
    std::vector<std::pair<QString, std::unique_ptr<QObject>>> _plugins;
};

} // namespace tavelo
