/*
 * Creates the plug-ins and hands each to the registrar under its name.
 */
#include "runner/plugins/plugin_registrant.h"

#include "runner/engine/plugin_registrar.h"
#include "runner/plugins/bluetooth_le_plugin.h"
#include "runner/plugins/desktop_drop_plugin.h"
#include "runner/plugins/file_selector_plugin.h"
#include "runner/plugins/javascript_plugin.h"
#include "runner/plugins/sqlite_plugin.h"
#include "runner/plugins/url_launcher_plugin.h"

namespace tavelo {

void registerPlugins(PluginRegistrar& registrar, QWidget* window)
{
    // Names are taken by index, so the order of kPluginNames and of these lines must change
    // together; otherwise a plug-in is registered under another's name. Only the first two need
    // the window, for drops and as dialog parent.
    registrar.registerPlugin(kPluginNames[0], std::make_unique<DesktopDropPlugin>(window));
    registrar.registerPlugin(kPluginNames[1], std::make_unique<FileSelectorPlugin>(window));
    registrar.registerPlugin(kPluginNames[2], std::make_unique<BluetoothLePlugin>());
    registrar.registerPlugin(kPluginNames[3], std::make_unique<JavascriptPlugin>());
    registrar.registerPlugin(kPluginNames[4], std::make_unique<SqlitePlugin>());
    registrar.registerPlugin(kPluginNames[5], std::make_unique<UrlLauncherPlugin>());
}

} // namespace tavelo
