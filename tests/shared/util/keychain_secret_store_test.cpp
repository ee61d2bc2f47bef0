// The platform keychain for real: a private session bus with GNOME Keyring
// unlocked by an empty password, and a desktop with no keyring at all. Each
// case runs in a child process with its own HOME and bus, so this process
// never touches the keyring of the machine it runs on.
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

constexpr char kChildVariable[] = "TAVELO_KEYCHAIN_CHILD";
constexpr int kChildTimeoutMs = 60000;

bool inChild(const char* mode) { return qEnvironmentVariable(kChildVariable) == QLatin1String(mode); }

struct ChildRun {
    bool finished = false;
    int exitCode = -1;
    QString output;
};

// Runs one test of this program again in a child process: inside a private
// session bus with an unlocked GNOME Keyring, or with no bus to reach at all.
enum class Keyring { none, unlocked, locked, uncreated };

ChildRun runInChild(const char* mode, const QString& test, Keyring keyring, const QString& home)
{
    QDir(home).mkpath(QStringLiteral("run"));
    QFile::setPermissions(home + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(kChildVariable), QLatin1String(mode));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    // No display: nothing may prompt or start a bus of its own.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));

    const QString self = QCoreApplication::applicationFilePath();
    const QString filter = QStringLiteral("--gtest_filter=") + test;
    QProcess child;
    if (keyring == Keyring::unlocked) {
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        child.setProgram(QStringLiteral("dbus-run-session"));
        // An empty password line creates and unlocks the login keyring.
        child.setArguments({QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                            QStringLiteral("printf '\\n' | gnome-keyring-daemon --unlock --components=secrets "
                                           ">/dev/null && exec \"$0\" \"$1\""),
                            self, filter});
    } else if (keyring == Keyring::locked) {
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
    } else if (keyring == Keyring::uncreated) {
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
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + home + QStringLiteral("/no-bus"));
        child.setProgram(self);
        child.setArguments({filter});
    }
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start();
    ChildRun run;
    run.finished = child.waitForFinished(kChildTimeoutMs);
    if (!run.finished) {
        child.kill();
        child.waitForFinished();
    }
    run.exitCode = child.exitCode();
    run.output = QString::fromLocal8Bit(child.readAll());
    return run;
}

void expectChildPassed(const ChildRun& run)
{
    EXPECT_TRUE(run.finished) << "the child did not finish within a minute:\n" << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QLatin1String("[  PASSED  ] 1 test."))) << run.output.toStdString();
}

TEST(KeychainSecretStore, StoresReadsBackAndDeletesWithARealSecretService)
{
    if (inChild("with-keyring")) {
        KeychainSecretStore store(QStringLiteral("TaveloTest"));
        const SecretWriteResult written =
            runTask(store.write(QStringLiteral("wifi_password"), QStringLiteral("p@ss wörd")));
        EXPECT_TRUE(written.ok) << written.reason.toStdString();
        EXPECT_TRUE(written.reason.isEmpty());
        EXPECT_EQ(runTask(store.read(QStringLiteral("wifi_password"))), QStringLiteral("p@ss wörd"));
        EXPECT_TRUE(runTask(store.remove(QStringLiteral("wifi_password"))));
        EXPECT_EQ(runTask(store.read(QStringLiteral("wifi_password"))), std::nullopt);
        return;
    }
    QTemporaryDir home;
    expectChildPassed(runInChild("with-keyring",
                                 QStringLiteral("KeychainSecretStore.StoresReadsBackAndDeletesWithARealSecretService"),
                                 Keyring::unlocked, home.path()));
}

TEST(KeychainSecretStore, WithoutAKeyringTheSaveSaysSoAndNothingIsKeptInTheClear)
{
    if (inChild("no-keyring")) {
        const QString ini = QDir::home().filePath(QStringLiteral("prefs.ini"));
        SettingsPreferences prefs(ini);
        Preferences::setInstance(&prefs);
        KeychainSecretStore store(QStringLiteral("TaveloTest"));
        SecretStore::setInstance(&store);

        AiCredentials credentials;
        credentials.openaiApiKey = QStringLiteral("sk-very-secret-key");
        const AiCredentialsStore credentialsStore(store, prefs);
        const SecretWriteResult saved = runTask(credentialsStore.save(credentials));
        EXPECT_FALSE(saved.ok);
        EXPECT_EQ(saved.reason, kNoKeyringMessage);
        EXPECT_EQ(runTask(store.read(AiCredentialsStore::key)), std::nullopt);

        prefs.setValue(QStringLiteral("a_setting"), 1); // the file exists and is written
        SecretStore::setInstance(nullptr);
        Preferences::setInstance(nullptr);
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains("sk-very-secret-key"));
        return;
    }
    QTemporaryDir home;
    expectChildPassed(runInChild(
        "no-keyring", QStringLiteral("KeychainSecretStore.WithoutAKeyringTheSaveSaysSoAndNothingIsKeptInTheClear"),
        Keyring::none, home.path()));
}

TEST(KeychainSecretStore, ALockedKeyringWhosePromptIsDeclinedSaysSo)
{
    if (inChild("locked-keyring")) {
        KeychainSecretStore store(QStringLiteral("TaveloTest"));
        const SecretWriteResult written =
            runTask(store.write(QStringLiteral("wifi_password"), QStringLiteral("secret")), 30000);
        EXPECT_FALSE(written.ok);
        EXPECT_EQ(written.reason, kKeyringDeclinedMessage);
        return;
    }
    QTemporaryDir home;
    expectChildPassed(runInChild("locked-keyring",
                                 QStringLiteral("KeychainSecretStore.ALockedKeyringWhosePromptIsDeclinedSaysSo"),
                                 Keyring::locked, home.path()));
}

TEST(KeychainSecretStore, ACancelledCreateKeyringPromptIsNotTakenForNoKeyring)
{
    if (inChild("uncreated-keyring")) {
        KeychainSecretStore store(QStringLiteral("TaveloTest"));
        const SecretWriteResult written =
            runTask(store.write(QStringLiteral("wifi_password"), QStringLiteral("secret")), 30000);
        EXPECT_FALSE(written.ok);
        EXPECT_EQ(written.reason, kKeyringNotCreatedMessage);
        return;
    }
    QTemporaryDir home;
    expectChildPassed(runInChild(
        "uncreated-keyring", QStringLiteral("KeychainSecretStore.ACancelledCreateKeyringPromptIsNotTakenForNoKeyring"),
        Keyring::uncreated, home.path()));
}

} // namespace
} // namespace tavelo
