// The keychain as the program makes it, reading from a real GNOME Keyring on
// a private session bus (keyring_session.h): a keyring that stayed locked
// because its unlock prompt was declined is never taken for one that holds
// nothing, and a locked keyring that holds nothing under the name says so.
#include "tavelo_desktop/platform/secret_service.h"
#include "tavelo_shared/util/secret_store.h"

#include "tests/support/keyring_session.h"
#include "tests/support/run_task.h"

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
