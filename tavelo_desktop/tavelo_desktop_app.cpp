#include "tavelo_desktop/tavelo_desktop_app.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/screens/firmware/usb_flash_screen.h"
#include "tavelo_desktop/screens/main/main_screen.h"
#include "tavelo_desktop/screens/onboarding/onboarding_wizard_screen.h"
#include "tavelo_desktop/screens/settings/settings_screens.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/utils/stop_signals.h"
#include "tavelo_desktop/widgets/page_stack.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include <QGuiApplication>
#include <QLocale>
#include <QPointer>
#include <QSessionManager>
#include <QTimer>
#include <QVBoxLayout>

namespace tavelo {

TaveloDesktopApp::TaveloDesktopApp(std::unique_ptr<AppServices> services, int navigationIndex, QWidget* parent)
    : QWidget(parent), _services(std::move(services))
{
    setObjectName(QStringLiteral("TaveloDesktopApp"));
    setWindowTitle(QString::fromLatin1(kTitle));
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor::fromRgba(theme::kWindowBackground));
    setPalette(palette);

    // Full-window pages are pushed over the home screen.
    _pages = new PageStack(this);
    MainScreen::Options options;
    // The settings dialog's screens, each given the services it works on.
    addSettingsScreens(options, AiCredentialsStore::processWide());
    options.navigationIndex = navigationIndex;
    options.usbRecovery = [pages = _pages](MainScreen& home) {
        // Each opening flashes with a service of its own, which lives until its work has ended.
        AppServices* services = &home.services();
        pages->push(
            new UsbFlashScreen(services->firmwareCache(), [services] { return services->makeUsbFlashService(); }));
    };
    options.showOnboarding = [](MainScreen& home) {
        AppServices& services = home.services();
        OnboardingWizardScreen::Services wizard{
            services.frames(),         services.photoServer(),
            services.serverProvider(), services.imageSources(),
            services.blePresence(),    BleCentral::instance(),
            Preferences::instance(),   SecretStore::instance(),
            services.frameGate(),      std::make_shared<AppServices::Hold>(services.hold())};
        // The Photos page of the main window, with its editor inside the wizard's dialog.
        AppServices* app = &services;
        wizard.photoSourcesPage = [app](QWidget* parent) -> QWidget* {
            return ImageSourcesScreen::inPageStack(*app, ImageSourcesScreen::applicationSeams(), parent);
        };
        wizard.clock = &services.clock();
        wizard.handle = services.serverHandle();
        return showOnboardingSideSheet(&home, wizard,
                                       OnboardingWizardScreen::applicationSeams(
                                           services.blePresence(), services.firmwareCache(), services.frameGate()));
    };
    _home = new MainScreen(*_services, std::move(options), _pages);
    _pages->push(_home);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_pages);

    // A stop asked by signal closes the window as the user does.
    watchStopSignals([self = QPointer<TaveloDesktopApp>(this)](const QString& signal) {
        if (!self)
            return;
        crashLog(QStringLiteral("Stop requested by ") + signal);
        // On the window's own turn: closing it lets this view go.
        QWidget* window = self->window();
        QTimer::singleShot(0, window, [window] { window->close(); });
    });
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // The session is ending and may end the process without another word.
        connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
            _services->landPendingWrites();
            crashLog(QStringLiteral("Session ending: pending changes written"));
        });
        // The session's end quit the event loop with the window still open.
        connect(gui, &QCoreApplication::aboutToQuit, this, [this] { _services->windDown(); });
    }

    // Runs on by itself; the home screen shows each step as it lands.
    _services->start();
}

TaveloDesktopApp::~TaveloDesktopApp()
{
    // However the application stops: what waits is written and the photo
    // server lets its frames go before anything else goes.
    _services->windDown();
    // The screens go first: they still hold the services.
    delete _pages;
    _pages = nullptr;
    _home = nullptr;
    _services.reset();
    stopWatchingStopSignals();
    crashLog(QStringLiteral("Tavelo stopped cleanly"));
}

} // namespace tavelo
