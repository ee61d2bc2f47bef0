#pragma once
// The runner's Qt application. An exception that escapes an event handler is
// caught here and handed to the application code's handler, so one failing
// slot neither ends the process nor goes unrecorded.

#include <QApplication>

#include <functional>

namespace tavelo {

class EngineApplication : public QApplication
{
    Q_OBJECT
public:
    using UncaughtErrorHandler = std::function<void(const QString& error)>;

    EngineApplication(int& argc, char** argv);

    // The running EngineApplication, or null (tests run a plain QApplication).
    static EngineApplication* instance();

    void setUncaughtErrorHandler(UncaughtErrorHandler handler);
    bool notify(QObject* receiver, QEvent* event) override;

    // Passes an escaped error on (to the handler, else to the console).
    void reportUncaught(const QString& error) const;

private:
    UncaughtErrorHandler _uncaught;
};

} // namespace tavelo
