#include "tavelo_desktop/tavelo_desktop_app.h"

#include "tavelo_desktop/widgets/theme.h"

#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

namespace tavelo {

namespace {

// Stands in for the main screen until it exists.
QWidget* buildHome(QWidget* parent)
{
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("home"));
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, QColor::fromRgba(theme::kWindowBackground));
    page->setPalette(palette);

    auto* title = new QLabel(QStringLiteral("Tavelo"), page);
    title->setObjectName(QStringLiteral("homeTitle"));
    title->setAlignment(Qt::AlignCenter);
    theme::textStyle(theme::TextRole::DisplayMedium).applyTo(title);

    auto* subtitle = new QLabel(QStringLiteral("Colour e-paper picture frames"), page);
    subtitle->setAlignment(Qt::AlignCenter);
    TextStyle muted = theme::textStyle(theme::TextRole::BodyLarge);
    muted.color = QColor::fromRgba(theme::kAccent);
    muted.applyTo(subtitle);

    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    layout->addWidget(title);
    layout->addWidget(subtitle);
    layout->addStretch(1);
    return page;
}

} // namespace

TaveloDesktopApp::TaveloDesktopApp(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TaveloDesktopApp"));
    setWindowTitle(QString::fromLatin1(kTitle));
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor::fromRgba(theme::kWindowBackground));
    setPalette(palette);

    _home = buildHome(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_home);
}

} // namespace tavelo
