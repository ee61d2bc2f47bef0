#pragma once
// Registers the six native plug-ins with the engine, in their fixed order.

class QWidget;

namespace tavelo {

class PluginRegistrar;

// Names, in registration order.
inline constexpr const char* kPluginNames[] = {
    "desktop_drop", "file_selector", "bluetooth_le", "javascript", "sqlite", "url_launcher",
};

void registerPlugins(PluginRegistrar& registrar, QWidget* window);

} // namespace tavelo
