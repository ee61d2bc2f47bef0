#include "tavelo_desktop/tavelo_desktop_app.h"

#include "tavelo_desktop/screens/main/main_screen.h"
#include "tavelo_desktop/screens/settings/settings_screens.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/services/default_enhancements_service.h"

#include <QLocale>
#include <QVBoxLayout>

namespace tavelo {

TaveloDesktopApp::TaveloDesktopApp(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TaveloDesktopApp"));
    setWindowTitle(QString::fromLatin1(kTitle));
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor::fromRgba(theme::kWindowBackground));
    setPalette(palette);

    // The settings dialog's screens, each given the services it works on.
    MainScreen::Options options = MainScreen::withApplicationSources({});
    addSettingsScreens(options, DefaultEnhancementsService::instance(), AiCredentialsStore::processWide());
    _home = new MainScreen(std::move(options), this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_home);
}

} // namespace tavelo
