// A frame's key is made anew only when the keyring answered that it holds
// none: a keyring that did not open gives no key at all, since the frame may
// hold the stored one and a new key would replace it.
#include "tavelo_desktop/services/frames_link/frame_provisioning_key.h"

#include "tests/support/locked_secret_store.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

const QString kStored = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

TEST(FrameProvisioningKey, MadeAnewOnlyWhenTheKeyringAnsweredThatItHoldsNone)
{
    enum class Keyring { holds, holdsDamaged, empty, locked };
    struct Case {
        const char* story;
        Keyring keyring;
        bool keyHeld;
        bool madeAnew;
        bool kept;
        QString unreadable;
        int writes;
    };
    const std::vector<Case> cases{
        {"the stored key", Keyring::holds, true, false, true, {}, 0},
        {"a damaged stored key is replaced", Keyring::holdsDamaged, true, true, true, {}, 1},
        {"none stored: made and kept", Keyring::empty, true, true, true, {}, 1},
        {"the keyring did not open: no key", Keyring::locked, false, false, true, kKeyringLockedMessage, 0},
    };
    const QString name = frameProvisioningSecretKey(QStringLiteral("A1B2C3"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.story);
        testing::LockedSecretStore keyring;
        if (c.keyring == Keyring::holds || c.keyring == Keyring::locked)
            runTask(keyring.MemorySecretStore::write(name, kStored));
        if (c.keyring == Keyring::holdsDamaged)
            runTask(keyring.MemorySecretStore::write(name, QStringLiteral("not-a-key")));
        keyring.locked = c.keyring == Keyring::locked;

        const FrameKeyRead read = runTask(frameProvisioningKey(keyring, QStringLiteral("A1B2C3")));
        EXPECT_EQ(read.key.held().has_value(), c.keyHeld);
        EXPECT_EQ(read.unreadable, c.unreadable);
        EXPECT_EQ(read.key.isKept(), c.kept);
        EXPECT_EQ(keyring.writes, c.writes);
        if (!c.keyHeld)
            continue;
        EXPECT_EQ(*read.key.held() != kStored, c.madeAnew);
        EXPECT_EQ(read.key.held()->size(), 64);
        keyring.locked = false;
        EXPECT_EQ(keyring.peek(name), read.key.held()) << "the key given is the key kept";
    }
    // The keyring still holds the stored key after a read it did not open for.
    testing::LockedSecretStore keyring;
    runTask(keyring.MemorySecretStore::write(name, kStored));
    keyring.locked = true;
    runTask(frameProvisioningKey(keyring, QStringLiteral("A1B2C3")));
    EXPECT_EQ(keyring.peek(name), kStored);
}

TEST(FrameProvisioningKey, ANewKeyTheKeyringDoesNotKeepIsHeldWithTheReason)
{
    // Reads answer (nothing stored), writes are declined.
    class Declining : public MemorySecretStore
    {
    public:
        QCoro::Task<SecretWriteResult> write(QString, QString) override
        {
            co_return SecretWriteResult::failed(kKeyringNotCreatedMessage);
        }
    } keyring;
    const FrameKeyRead read = runTask(frameProvisioningKey(keyring, QStringLiteral("A1B2C3")));
    ASSERT_TRUE(read.key.held().has_value());
    EXPECT_TRUE(read.unreadable.isEmpty());
    EXPECT_FALSE(read.key.isKept());
    EXPECT_EQ(read.key.notKeptReason(), kKeyringNotCreatedMessage);
}

} // namespace
} // namespace tavelo
