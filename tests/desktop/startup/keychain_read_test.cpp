// The keychain as the program makes it, reading from a real GNOME Keyring on
// a private session bus (keyring_session.h): a keyring that stayed locked
// because its unlock prompt was declined is never taken for one that holds
// nothing, and a locked keyring that holds nothing under the name says so.
#include "tavelo_desktop/platform/secret_service.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/secret_store.h"

#include "tests/support/keyring_session.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

using testing::expectChildPassed;
using testing::inKeyringChild;
using testing::Keyring;
using testing::runInKeyringSession;

TEST(KeychainRead, ALockedKeyringWhosePromptIsDeclinedIsNotTakenForNothingStored)
{
    if (inKeyringChild("locked-read")) {
        KeychainSecretStore store(QStringLiteral("TaveloTest"), keyringHoldsLockedEntry);
        ASSERT_TRUE(runTask(store.write(QStringLiteral("frame_umk:A1"), QStringLiteral("kept-key"))).ok);
        EXPECT_EQ(runTask(store.read(QStringLiteral("frame_umk:A1"))).value(), QStringLiteral("kept-key"));
        ASSERT_TRUE(testing::lockLoginKeyring());

        const SecretRead read = runTask(store.read(QStringLiteral("frame_umk:A1")), 30000);
        EXPECT_TRUE(read.isUnreadable()) << "held: " << read.isHeld() << ", none: " << read.isNone();
        EXPECT_EQ(read.reason(), kKeyringLockedMessage);
        // Nothing under another name: the locked keyring still says so.
        EXPECT_TRUE(runTask(store.read(QStringLiteral("frame_umk:B2")), 30000).isNone());
        return;
    }
    QTemporaryDir home;
    expectChildPassed(runInKeyringSession(
        "locked-read", QStringLiteral("KeychainRead.ALockedKeyringWhosePromptIsDeclinedIsNotTakenForNothingStored"),
        Keyring::withPassword, home.path()));
}

// The unlock prompts the keyring opened on the session bus, as dbus-monitor saw them.
class PromptCount
{
public:
    PromptCount()
    {
        _monitor.setProcessChannelMode(QProcess::MergedChannels);
        _monitor.start(
            QStringLiteral("dbus-monitor"),
            {QStringLiteral("--session"),
             QStringLiteral("type='method_call',interface='org.freedesktop.Secret.Prompt',member='Prompt'")});
        _monitor.waitForStarted();
        // It says so once it listens.
        QDeadlineTimer deadline(5000);
        while (!_seen.contains("NameAcquired") && !deadline.hasExpired()) {
            _monitor.waitForReadyRead(100);
            _seen += _monitor.readAll();
        }
    }
    ~PromptCount()
    {
        _monitor.kill();
        _monitor.waitForFinished();
    }
    int count()
    {
        _monitor.waitForReadyRead(500);
        _seen += _monitor.readAll();
        return int(_seen.count("member=Prompt"));
    }

private:
    QProcess _monitor;
    QByteArray _seen;
};

// What a start reads: the remote server's key and four frames' passwords, at
// once, and an entry the keyring does not hold. With the keyring locked and
// its prompt dismissed, one prompt opens, nothing asks again by itself, and
// the user's Try again opens one more.
TEST(KeychainRead, OneStartOfALockedKeyringOpensOnePrompt)
{
    if (inKeyringChild("asked-once")) {
        KeychainSecretStore store(QStringLiteral("TaveloTest"), keyringHoldsLockedEntry);
        const QStringList names{QStringLiteral("server_api_key"), QStringLiteral("ap_password:A"),
                                QStringLiteral("ap_password:B"), QStringLiteral("ap_password:C"),
                                QStringLiteral("ap_password:D")};
        for (const QString& name : names)
            ASSERT_TRUE(
                runTask(keepSecret(store, name, QStringLiteral("kept-") + name, QStringLiteral("a secret"))).ok);
        ASSERT_TRUE(testing::lockLoginKeyring());
        PromptCount prompts;

        std::vector<QCoro::Task<SecretRead>> start;
        start.push_back(readSecret(store, QStringLiteral("gp_picker_client_secret"), QStringLiteral("none held")));
        for (const QString& name : names)
            start.push_back(readSecret(store, name, QStringLiteral("a secret")));
        EXPECT_TRUE(runTask(std::move(start.front()), 30000).isNone());
        for (std::size_t i = 1; i < start.size(); ++i)
            EXPECT_TRUE(runTask(std::move(start[i]), 45000).isUnreadable());
        EXPECT_TRUE(runTask(readSecret(store, names.first(), QStringLiteral("a secret")), 30000).isUnreadable());
        EXPECT_EQ(prompts.count(), 1) << "one start opened more than one unlock prompt";

        // The user asks: one more prompt.
        store.askAgain();
        EXPECT_TRUE(runTask(readSecret(store, names.first(), QStringLiteral("a secret")), 30000).isUnreadable());
        EXPECT_EQ(prompts.count(), 2);
        return;
    }
    QTemporaryDir home;
    expectChildPassed(runInKeyringSession("asked-once",
                                          QStringLiteral("KeychainRead.OneStartOfALockedKeyringOpensOnePrompt"),
                                          Keyring::withPassword, home.path()));
}

// Without a session bus the probe answers at once that it knows of nothing.
TEST(KeychainRead, WithoutAKeyringTheProbeKnowsOfNoLockedEntry)
{
    if (inKeyringChild("no-keyring-probe")) {
        EXPECT_FALSE(runTask(keyringHoldsLockedEntry(QStringLiteral("TaveloTest"), QStringLiteral("frame_umk:A1"))));
        KeychainSecretStore store(QStringLiteral("TaveloTest"), keyringHoldsLockedEntry);
        EXPECT_TRUE(runTask(store.read(QStringLiteral("frame_umk:A1"))).isUnreadable());
        return;
    }
    QTemporaryDir home;
    expectChildPassed(runInKeyringSession("no-keyring-probe",
                                          QStringLiteral("KeychainRead.WithoutAKeyringTheProbeKnowsOfNoLockedEntry"),
                                          Keyring::none, home.path()));
}

} // namespace
} // namespace tavelo
