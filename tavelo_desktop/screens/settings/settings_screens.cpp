#include "tavelo_desktop/screens/settings/settings_screens.h"

#include "tavelo_desktop/screens/settings/default_enhancements_dialog.h"

namespace tavelo {

void addSettingsScreens(MainScreen::Options& options, DefaultEnhancementsService& defaults,
                        AiCredentialsStore credentials, AiSettingsOptions ai, ServerSettingsOptions server)
{
    options.aiSettings = [credentials, ai](MainScreen& screen) { showAiSettingsDialog(&screen, credentials, ai); };
    options.serverSettings = [server](MainScreen& screen) {
        showServerSettingsSideSheet(&screen, screen.serverProvider(), server);
    };
    options.processingDefaults = [&defaults](MainScreen& screen) { showDefaultEnhancementsDialog(&screen, defaults); };
}

} // namespace tavelo
