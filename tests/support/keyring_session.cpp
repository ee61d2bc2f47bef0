/*
 * Reruns one test of the current program in a child process, with the environment pointed at a
 * home folder given by the caller and a keyring prepared in the wanted state. The parent passes
 * the case name through an environment variable, and the test asks for it to tell whether it
 * should start the child or run the case itself. Where a keyring is wanted, a shell line under
 * dbus-run-session prepares it and then becomes the test program. The child's exit code and output
 * come back in a ChildRun, which a separate check turns into test failures.
 */
#include "tests/support/keyring_session.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace tavelo::testing {

namespace {
// Set only in the environment built for the child; its value is the case name.
constexpr char kKeyringChildVariable[] = "TAVELO_KEYCHAIN_CHILD";
// Covers starting the bus, preparing the keyring and running the test; it is the minute named in
// expectChildPassed().
constexpr int kKeyringChildTimeoutMs = 60000;
} // namespace

// An unset variable reads as an empty string, so the parent gets false for any non-empty mode.
bool inKeyringChild(const char* mode) { return qEnvironmentVariable(kKeyringChildVariable) == QLatin1String(mode); }

// Blocks until the child ends or the time runs out. It asserts nothing itself: a child that could
// not start or hung comes back with finished false.
ChildRun runInKeyringSession(const char* mode, const QString& test, Keyring keyring, const QString& home)
{
    // Creates home as well if it is missing. The data, config and cache folders below are only
    // named, not created here.
    QDir(home).mkpath(QStringLiteral("run"));
    // The XDG rules ask for a runtime folder that only its owner can enter, and programs may
    // reject one that is more open.
    QFile::setPermissions(home + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A copy of the parent's environment, so PATH and the like still work and the changes below do
    // not touch the parent.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(kKeyringChildVariable), QLatin1String(mode));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    // No display: nothing may prompt or start a bus of its own.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));

    const QString self = QCoreApplication::applicationFilePath();
    // The filter has to select exactly one test, since expectChildPassed() looks for a summary of
    // one.
    const QString filter = QStringLiteral("--gtest_filter=") + test;
    QProcess child;
    if (keyring == Keyring::unlocked) {
        // dbus-run-session sets this address itself for the bus it starts. In the script, self
        // arrives as $0 and filter as $1, so neither needs quoting inside the text, and exec makes
        // the shell's exit code the test's own.
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        child.setProgram(QStringLiteral("dbus-run-session"));
        // An empty password line creates and unlocks the login keyring.
        child.setArguments({QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                            QStringLiteral("printf '\\n' | gnome-keyring-daemon --unlock --components=secrets "
                                           ">/dev/null && exec \"$0\" \"$1\""),
                            self, filter});
    } else if (keyring == Keyring::locked) {
        // The steps are joined with &&, so if one fails the test never starts and the exit code
        // shows it. Waiting for the reply to Lock keeps the test from starting before the request
        // is answered.
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        child.setProgram(QStringLiteral("dbus-run-session"));
        // A login keyring with a password, locked again: a save has to ask
        // for the password, and with no display the prompt is dismissed, as
        // when the user declines it.
        child.setArguments(
            {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
             QStringLiteral("printf 'pw\\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                            "dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                            "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                            "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null && "
                            "exec \"$0\" \"$1\""),
             self, filter});
    } else if (keyring == Keyring::withPassword) {
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        child.setProgram(QStringLiteral("dbus-run-session"));
        // A login keyring with a password, unlocked: the child locks it itself.
        child.setArguments({QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                            QStringLiteral("printf 'pw\\n' | gnome-keyring-daemon --unlock --components=secrets "
                                           ">/dev/null && exec \"$0\" \"$1\""),
                            self, filter});
    } else if (keyring == Keyring::uncreated) {
        // Started without --unlock and without a password line, so nothing here creates a login
        // keyring.
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        child.setProgram(QStringLiteral("dbus-run-session"));
        // A keyring running with no login keyring yet: a save has to ask the
        // user to create one, and with no display that prompt is dismissed,
        // as when the user cancels it.
        child.setArguments({QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                            QStringLiteral("gnome-keyring-daemon --start --components=secrets >/dev/null && "
                                           "exec \"$0\" \"$1\""),
                            self, filter});
    } else {
        // Names a socket that nothing here creates, so connecting fails. With the variable merely
        // removed, a client could go looking for a bus by itself.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + home + QStringLiteral("/no-bus"));
        child.setProgram(self);
        child.setArguments({filter});
    }
    child.setProcessEnvironment(environment);
    // Puts error output into the same stream, so readAll() below returns both in one text.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start();
    ChildRun run;
    run.finished = child.waitForFinished(kKeyringChildTimeoutMs);
    if (!run.finished) {
        // The second wait collects the killed process before its QProcess is destroyed and before
        // its output is read.
        child.kill();
        child.waitForFinished();
    }
    run.exitCode = child.exitCode();
    run.output = QString::fromLocal8Bit(child.readAll());
    return run;
}

// Three separate expectations, so each failure is reported with the child's output. The last one
// catches a filter that matched nothing: GoogleTest can then exit with 0 although no test ran.
void expectChildPassed(const ChildRun& run)
{
    EXPECT_TRUE(run.finished) << "the child did not finish within a minute:\n" << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QLatin1String("[  PASSED  ] 1 test."))) << run.output.toStdString();
}

// Talks to the session bus of the calling process, so it belongs in the child, where that bus is
// the private one. A dbus-send that cannot start gives a negative code and so false.
bool lockLoginKeyring()
{
    return QProcess::execute(QStringLiteral("dbus-send"),
                             {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                              QStringLiteral("--dest=org.freedesktop.secrets"),
                              QStringLiteral("/org/freedesktop/secrets"),
                              QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                              QStringLiteral("array:objpath:/org/freedesktop/secrets/collection/login")})
           == 0;
}

} // namespace tavelo::testing
