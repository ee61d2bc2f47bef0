/*
 * Turns stop signals into an ordinary call on the event loop. The handler writes the signal's
 * number to a pipe, and a socket notifier drains the pipe and runs the stored call, while
 * g_stopping sends any further signal down the path that ends the process. Handlers are installed
 * only once the pipe is open; pipe and notifier then stay for later watches. Outside Unix both
 * public functions do nothing.
 */
#include "tavelo_desktop/utils/stop_signals.h"

#include "tavelo_desktop/utils/signal_default.h"

#if defined(__unix__)

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

namespace tavelo {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_stopping{false};
bool g_watching = false;
// What was in force before watching, at the same index as in kSignals; this is what
// stopWatchingStopSignals puts back.
struct sigaction g_previous[std::size(kSignals)];
QSocketNotifier* g_notifier = nullptr;

std::function<void(const QString&)>& stopCall()
{
    static std::function<void(const QString&)> call;
    return call;
}

QString signalName(int sig)
{
    switch (sig) {
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGINT: return QStringLiteral("SIGINT");
    case SIGHUP: return QStringLiteral("SIGHUP");
    }
    return QStringLiteral("signal %1").arg(sig);
}

// Only async-signal-safe calls from here to the end of onStopSignal.
[[noreturn]] void endAtOnce(int sig)
{
    static constexpr char kLine[] = "Stop signal received again: ending at once\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
    endBySignalsDefault(sig);
}

void onStopSignal(int sig)
{
    // write() can change errno, which the interrupted code may be just about to read.
    const int savedErrno = errno;
    if (g_stopping.exchange(true))
        endAtOnce(sig);
    const auto byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

void drainPipe(int* first)
{
    unsigned char bytes[16];
    for (;;) {
        const ssize_t n = ::read(g_pipe[0], bytes, sizeof(bytes));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // Only the first signal counts, but the rest is still read, or the notifier would fire
        // again for the leftover bytes.
        if (first && *first == 0)
            *first = bytes[0];
    }
}

bool openPipe()
{
    if (g_pipe[0] >= 0)
        return true;
    // Non-blocking, so the drain loop ends on an empty pipe and the handler cannot hang on a full
    // one.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return false;
    }
    g_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read);
    QObject::connect(g_notifier, &QSocketNotifier::activated, [] {
        int sig = 0;
        drainPipe(&sig);
        // A copy: the stop may end the watching, and with it this function.
        const std::function<void(const QString&)> stop = stopCall();
        if (sig != 0 && stop)
            stop(signalName(sig));
    });
    return true;
}

} // namespace

void watchStopSignals(std::function<void(const QString& signal)> stop)
{
    // Set before the check below, so a repeated call swaps the stop while the handlers stay in
    // place.
    stopCall() = std::move(stop);
    if (g_watching || !openPipe())
        return;
    g_watching = true;
    g_stopping = false;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &action, &g_previous[i]);
}

void stopWatchingStopSignals()
{
    if (!g_watching)
        return;
    // The handlers go before the drain: a byte written after it would wait in the pipe and set off
    // the stop of a later watch.
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &g_previous[i], nullptr);
    g_watching = false;
    g_stopping = false;
    drainPipe(nullptr);
    stopCall() = nullptr;
}

} // namespace tavelo

#else

namespace tavelo {

void watchStopSignals(std::function<void(const QString&)>) {}

void stopWatchingStopSignals() {}

} // namespace tavelo

#endif
