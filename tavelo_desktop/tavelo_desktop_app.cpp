#include "tavelo_desktop/tavelo_desktop_app.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/screens/main/main_screen.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QLocale>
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

    MainScreen::Options options;
    options.navigationIndex = navigationIndex;
    _home = new MainScreen(*_services, std::move(options), this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_home);

    // Runs on by itself; the home screen shows each step as it lands.
    _services->start();
}

TaveloDesktopApp::~TaveloDesktopApp()
{
    // The screen goes first: it still holds the services.
    delete _home;
    _home = nullptr;
    _services.reset();
}

} // namespace tavelo
