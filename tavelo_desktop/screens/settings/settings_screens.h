#pragma once
// The screens behind the settings dialog's tiles ("AI Settings", "Photo
// server", "Photo Processing"), hooked into the main screen's options by the
// application's start-up, each given the services it works on.

#include "tavelo_desktop/screens/main/main_screen.h"
#include "tavelo_desktop/screens/settings/ai_settings_screen.h"
#include "tavelo_desktop/screens/settings/server_settings_content.h"

namespace tavelo {

// The processing defaults and the server provider come from the main screen's
// services; the AI keys from `credentials`.
void addSettingsScreens(MainScreen::Options& options, AiCredentialsStore credentials, AiSettingsOptions ai = {},
                        ServerSettingsOptions server = {});

} // namespace tavelo
