// The platform keychain for real: a private session bus with GNOME Keyring
// unlocked by an empty password, and a desktop with no keyring at all. Each
// case runs in a child process with its own HOME and bus, so this process
// never touches the keyring of the machine it runs on (keyring_session.h).
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include "tests/support/keyring_session.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

using testing::expectChildPassed;
using testing::inKeyringChild;
using testing::Keyring;
using testing::runInKeyringSession;

// Runs twice. The parent is not in a keyring child, so it skips the block and starts a session;
// the child enters the block, does the real work and returns. The mode must be the same string in
// both places, and the quoted test name has to follow any renaming of the test.
TEST(KeychainSecretStore, StoresReadsBackAndDeletesWithARealSecretService)
{
    if (inKeyringChild("with-keyring")) {
        KeychainSecretStore store(QStringLiteral("TaveloTest"));
        const SecretWriteResult written =
            runTask(store.write(QStringLiteral("wifi_password"), QStringLiteral("p@ss wörd")));
        EXPECT_TRUE(written.ok) << written.reason.toStdString();
        EXPECT_TRUE(written.reason.isEmpty());
        // The value has a symbol, a space and a letter outside ASCII, so this also checks that the
        // text survives its encoding on the way through the keyring.
        EXPECT_EQ(runTask(store.read(QStringLiteral("wifi_password"))).value(), QStringLiteral("p@ss wörd"));
        EXPECT_TRUE(runTask(store.remove(QStringLiteral("wifi_password"))));
        // After removal the answer must be that nothing is stored, not that the keyring could not
        // be read.
        EXPECT_TRUE(runTask(store.read(QStringLiteral("wifi_password"))).isNone());
        // Keeps the child from going on to start a session of its own.
        return;
    }
    // The child's HOME. It has to outlive the run and is deleted with all its contents when the
    // test ends.
    QTemporaryDir home;
    expectChildPassed(runInKeyringSession(
        "with-keyring", QStringLiteral("KeychainSecretStore.StoresReadsBackAndDeletesWithARealSecretService"),
        Keyring::unlocked, home.path()));
}

// Saves a key on a desktop without a keyring and checks two things: that the user is told, and
// that the key has not ended up in the settings file instead.
TEST(KeychainSecretStore, WithoutAKeyringTheSaveSaysSoAndNothingIsKeptInTheClear)
{
    if (inKeyringChild("no-keyring")) {
        const QString ini = QDir::home().filePath(QStringLiteral("prefs.ini"));
        SettingsPreferences prefs(ini);
        // This and the secret store below become the process-wide instances while they are locals,
        // so both are reset before the block ends.
        Preferences::setInstance(&prefs);
        KeychainSecretStore store(QStringLiteral("TaveloTest"));
        SecretStore::setInstance(&store);

        AiCredentials credentials;
        credentials.openaiApiKey = QStringLiteral("sk-very-secret-key");
        const AiCredentialsStore credentialsStore(store, prefs);
        const SecretWriteResult saved = runTask(credentialsStore.save(credentials));
        EXPECT_FALSE(saved.ok);
        EXPECT_EQ(saved.reason, kNoKeyringMessage);
        // Reads the name the credentials are saved under. Without a keyring the answer has to be
        // unreadable, with a reason worded for reading and not for saving.
        const SecretRead read = runTask(store.read(AiCredentialsStore::key));
        EXPECT_TRUE(read.isUnreadable()) << "no keyring is no answer that nothing is stored";
        EXPECT_EQ(read.reason(), kNoKeyringToReadMessage);

        prefs.setValue(QStringLiteral("a_setting"), 1); // the file exists and is written
        // Cleared ahead of the ASSERT below, which may leave the test early and would otherwise
        // leave the instances pointing at destroyed objects.
        SecretStore::setInstance(nullptr);
        Preferences::setInstance(nullptr);
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Searches the raw bytes of the file, so the key would be found under whatever setting it
        // was written.
        EXPECT_FALSE(file.readAll().contains("sk-very-secret-key"));
        return;
    }
    QTemporaryDir home;
    expectChildPassed(runInKeyringSession(
        "no-keyring", QStringLiteral("KeychainSecretStore.WithoutAKeyringTheSaveSaysSoAndNothingIsKeptInTheClear"),
        Keyring::none, home.path()));
}

// Here a keyring exists but stays locked, so the reason must speak of the declined prompt and not
// of a missing keyring.
TEST(KeychainSecretStore, ALockedKeyringWhosePromptIsDeclinedSaysSo)
{
    if (inKeyringChild("locked-keyring")) {
        KeychainSecretStore store(QStringLiteral("TaveloTest"));
        const SecretWriteResult written =
            runTask(store.write(QStringLiteral("wifi_password"), QStringLiteral("secret")), 30000);
        EXPECT_FALSE(written.ok);
        EXPECT_EQ(written.reason, kKeyringDeclinedMessage);
        return;
    }
    QTemporaryDir home;
    expectChildPassed(runInKeyringSession(
        "locked-keyring", QStringLiteral("KeychainSecretStore.ALockedKeyringWhosePromptIsDeclinedSaysSo"),
        Keyring::locked, home.path()));
}

TEST(KeychainSecretStore, ACancelledCreateKeyringPromptIsNotTakenForNoKeyring)
{
    if (inKeyringChild("uncreated-keyring")) {
        KeychainSecretStore store(QStringLiteral("TaveloTest"));
        const SecretWriteResult written =
            runTask(store.write(QStringLiteral("wifi_password"), QStringLiteral("secret")), 30000);
        EXPECT_FALSE(written.ok);
        // The service runs but has no keyring yet, and the prompt to create one was cancelled.
        // This has its own message, because the user can put it right by accepting the prompt next
        // time.
        EXPECT_EQ(written.reason, kKeyringNotCreatedMessage);
        return;
    }
    QTemporaryDir home;
    expectChildPassed(runInKeyringSession(
        "uncreated-keyring", QStringLiteral("KeychainSecretStore.ACancelledCreateKeyringPromptIsNotTakenForNoKeyring"),
        Keyring::uncreated, home.path()));
}

// A keyring that runs and has no keyring to keep secrets in yet holds nothing.
TEST(KeychainSecretStore, AReadFromAKeyringNotCreatedYetFindsNothingStored)
{
    // Uses the same kind of session as the case above under a mode of its own, so the child knows
    // which case it is to run.
    if (inKeyringChild("uncreated-read")) {
        KeychainSecretStore store(QStringLiteral("TaveloTest"));
        const SecretRead read = runTask(store.read(QStringLiteral("frame_umk:A1")), 30000);
        // The service did answer, so this counts as none stored. The reason is printed on failure
        // because an unreadable answer would explain itself there.
        EXPECT_TRUE(read.isNone()) << read.reason().toStdString();
        return;
    }
    QTemporaryDir home;
    expectChildPassed(runInKeyringSession(
        "uncreated-read", QStringLiteral("KeychainSecretStore.AReadFromAKeyringNotCreatedYetFindsNothingStored"),
        Keyring::uncreated, home.path()));
}

} // namespace
} // namespace tavelo
