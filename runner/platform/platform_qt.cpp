// Platform layer on Qt, for every system but Windows.
#ifndef _WIN32

#include "runner/platform/platform.h"
#include "runner/platform/text_conversion.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStringDecoder>
#include <QWidget>
#include <QWindow>

#include <limits>

namespace tavelo::platform {

namespace {

QScreen* screenNearest(QPoint point)
{
    if (QScreen* s = QGuiApplication::screenAt(point))
        return s;
    QScreen* best = QGuiApplication::primaryScreen();
    qint64 bestDistance = std::numeric_limits<qint64>::max();
    for (QScreen* s : QGuiApplication::screens()) {
        const QRect g = s->geometry();
        const qint64 dx =
            point.x() < g.left() ? g.left() - point.x() : (point.x() > g.right() ? point.x() - g.right() : 0);
        const qint64 dy =
            point.y() < g.top() ? g.top() - point.y() : (point.y() > g.bottom() ? point.y() - g.bottom() : 0);
        if (dx * dx + dy * dy < bestDistance) {
            bestDistance = dx * dx + dy * dy;
            best = s;
        }
    }
    return best;
}

} // namespace

void attachToParentConsole() {}

void openDebugConsole() {}

void initializeThreadApartment() {}

void uninitializeThreadApartment() {}

std::vector<std::string> commandLineArguments(int argc, char** argv)
{
    std::vector<std::u16string> split;
    for (int i = 0; i < argc; ++i) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(QByteArrayView(argv[i]));
        if (decoder.hasError())
            split.emplace_back(); // kept in place, empty, as the wide-string rule gives
        else
            split.emplace_back(reinterpret_cast<const char16_t*>(text.utf16()), text.size());
    }
    return argumentsAfterProgramName(split);
}

int monitorDpiAt(QPoint point)
{
    QScreen* screen = screenNearest(point);
    if (!screen)
        return 96;
    // Qt reports the logical DPI after its own scale factor; together they
    // give the monitor's effective DPI.
    return qRound(screen->logicalDotsPerInch() * screen->devicePixelRatio());
}

void setWindowRectInPixels(QWidget* window, const QRect& rect)
{
    QScreen* screen = screenNearest(rect.topLeft());
    const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
    window->move(qRound(rect.x() / ratio), qRound(rect.y() / ratio));
    window->resize(qRound(rect.width() / ratio), qRound(rect.height() / ratio));
}

void setDarkTitleBar(QWidget*)
{
    // Title bars belong to the window manager here; the application's own
    // palette is dark whatever the desktop theme is.
}

bool isColorizationChange(const QByteArray&, void*) { return false; }

} // namespace tavelo::platform

#endif
