// A secret in use beside what the store holds of it: saved only while the
// store holds the value in use, and the reason a refusal gives stays until
// that value is kept or replaced.
#include "tavelo_shared/util/kept_secret.h"

#include "tests/support/log_recorder.h"
#include "tests/support/refusing_secret_store.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

const SecretWriteResult kRefused = SecretWriteResult::failed(kKeyringNotCreatedMessage);

TEST(KeptSecret, SavedOnlyWhileTheStoreHoldsTheValueInUse)
{
    struct Case {
        const char* story;
        std::function<void(KeptSecret&)> steps;
        bool kept;
        QString reason;
    };
    const std::vector<Case> cases{
        {"nothing in use", [](KeptSecret&) {}, true, {}},
        {"typed, not written yet", [](KeptSecret& s) { s.hold(QStringLiteral("a")); }, false, {}},
        {"typed and refused",
         [](KeptSecret& s) {
             s.hold(QStringLiteral("a"));
             s.written(QStringLiteral("a"), kRefused);
         },
         false, kKeyringNotCreatedMessage},
        {"refused, then written again",
         [](KeptSecret& s) {
             s.hold(QStringLiteral("a"));
             s.written(QStringLiteral("a"), kRefused);
             s.written(QStringLiteral("a"), SecretWriteResult::stored());
         },
         true,
         {}},
        {"refused, then another typed: not kept, and the old reason is not its",
         [](KeptSecret& s) {
             s.hold(QStringLiteral("a"));
             s.written(QStringLiteral("a"), kRefused);
             s.hold(QStringLiteral("b"));
         },
         false,
         {}},
        {"read back from the store",
         [](KeptSecret& s) {
             s.stored(QStringLiteral("a"));
             s.hold(QStringLiteral("a"));
         },
         true,
         {}},
        {"stored, then another typed",
         [](KeptSecret& s) {
             s.stored(QStringLiteral("a"));
             s.hold(QStringLiteral("b"));
         },
         false,
         {}},
        {"an older value's refusal does not touch the one in use",
         [](KeptSecret& s) {
             s.stored(QStringLiteral("b"));
             s.hold(QStringLiteral("b"));
             s.written(QStringLiteral("a"), kRefused);
         },
         true,
         {}},
        {"forgotten",
         [](KeptSecret& s) {
             s.hold(QStringLiteral("a"));
             s.written(QStringLiteral("a"), kRefused);
             s.forget();
         },
         true,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.story);
        KeptSecret secret;
        c.steps(secret);
        EXPECT_EQ(secret.isKept(), c.kept);
        EXPECT_EQ(secret.notKeptReason(), c.reason);
    }
}

TEST(KeptSecret, AWriteTheStoreRefusesIsLoggedWithoutItsValueAndGivesWordsForTheUser)
{
    testing::LogRecorder log;
    testing::RefusingSecretStore refusing;
    const SecretWriteResult refused =
        runTask(keepSecret(refusing, QStringLiteral("server_api_key"), QStringLiteral("sk-top-secret"),
                           QStringLiteral("the remote server key")));
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.reason, kNoKeyringMessage);
    EXPECT_EQ(log.count(QStringLiteral("Could not keep the remote server key. ") + kNoKeyringMessage), 1);
    EXPECT_EQ(log.count(QStringLiteral("sk-top-secret")), 0);
    EXPECT_EQ(refusing.peek(QStringLiteral("server_api_key")), std::nullopt);

    // A store that refuses without a reason still gets one the user can act on.
    class Silent : public MemorySecretStore
    {
    public:
        QCoro::Task<SecretWriteResult> write(QString, QString) override { co_return SecretWriteResult::failed({}); }
    } silent;
    const SecretWriteResult unexplained =
        runTask(keepSecret(silent, QStringLiteral("k"), QStringLiteral("v"), QStringLiteral("the key")));
    EXPECT_FALSE(unexplained);
    EXPECT_TRUE(unexplained.reason.startsWith(QStringLiteral("Passwords can't be saved")));

    MemorySecretStore store;
    EXPECT_TRUE(runTask(keepSecret(store, QStringLiteral("k"), QStringLiteral("v"), QStringLiteral("the key"))));
    EXPECT_EQ(store.peek(QStringLiteral("k")), QStringLiteral("v"));
    EXPECT_EQ(secretNotKeptText(QStringLiteral("the server key"), kKeyringDeclinedMessage),
              QStringLiteral("The server key was not kept. ") + kKeyringDeclinedMessage);
    EXPECT_EQ(secretNotKeptText(QStringLiteral("this frame's password and key"), kNoKeyringMessage, true),
              QStringLiteral("This frame's password and key were not kept. ") + kNoKeyringMessage);
}

} // namespace
} // namespace tavelo
