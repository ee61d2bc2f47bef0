/*
 * Wraps Qt's event delivery so that an exception leaving a handler becomes a reported error and
 * the event loop carries on.
 */
#include "runner/engine/engine_application.h"

#include <QDebug>

#include <exception>

namespace tavelo {

EngineApplication::EngineApplication(int& argc, char** argv) : QApplication(argc, argv) {}

EngineApplication* EngineApplication::instance()
{
    return qobject_cast<EngineApplication*>(QCoreApplication::instance());
}

void EngineApplication::setUncaughtErrorHandler(UncaughtErrorHandler handler) { _uncaught = std::move(handler); }

bool EngineApplication::notify(QObject* receiver, QEvent* event)
{
    // Qt's event loop does not support exceptions passing through it, so both kinds must stop
    // here.
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        reportUncaught(QString::fromUtf8(e.what()));
    } catch (...) {
        reportUncaught(QStringLiteral("unknown exception"));
    }
    // Reached only after an exception: the event counts as not handled.
    return false;
}

void EngineApplication::reportUncaught(const QString& error) const
{
    if (_uncaught)
        _uncaught(error);
    else
        qWarning().noquote() << "Uncaught error:" << error;
}

} // namespace tavelo
