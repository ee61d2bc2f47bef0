/*
 * Fills three hooks of the main screen's options with functions that open a settings dialog or
 * side sheet. Credentials and options are captured by value, so the hooks outlive this call;
 * services are fetched from the screen when a hook runs.
 */
#include "tavelo_desktop/screens/settings/settings_screens.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/screens/settings/default_enhancements_dialog.h"

namespace tavelo {

void addSettingsScreens(MainScreen::Options& options, AiCredentialsStore credentials, AiSettingsOptions ai,
                        ServerSettingsOptions server)
{
    options.aiSettings = [credentials, ai](MainScreen& screen) { showAiSettingsDialog(&screen, credentials, ai); };
    options.serverSettings = [server](MainScreen& screen) {
        showServerSettingsSideSheet(&screen, screen.services().serverProvider(), server);
    };
    options.processingDefaults = [](MainScreen& screen) {
        showDefaultEnhancementsDialog(&screen, screen.services().defaultEnhancements());
    };
}

} // namespace tavelo
