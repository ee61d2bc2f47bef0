// A secret in use beside what the store holds of it: saved only while the
// store holds the value in use, and the reason a refusal gives stays until
// that value is kept or replaced.
#include "tavelo_shared/util/kept_secret.h"

#include "tavelo_shared/util/preferences.h"
#include "tests/support/held_secret_store.h"
#include "tests/support/locked_secret_store.h"
#include "tests/support/log_recorder.h"
#include "tests/support/refusing_secret_store.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// One refusal with a known reason, so the cases can tell the store's own words apart from an empty
// reason.
const SecretWriteResult kRefused = SecretWriteResult::failed(kKeyringNotCreatedMessage);

// Every case plays its steps on a new KeptSecret and then checks the two answers together: whether
// the value in use is kept, and why not. A false isKept() with an empty reason is a valid state,
// as a value just typed has not been refused by anything yet.
TEST(KeptSecret, SavedOnlyWhileTheStoreHoldsTheValueInUse)
{
    struct Case {
        const char* story;
        // Takes the secret by reference, as the steps must change the object that the loop
        // inspects afterwards.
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
             // The same value is written a second time. Success has to clear the earlier reason as
             // well as mark the value kept, or the page would go on showing an old refusal.
             s.written(QStringLiteral("a"), SecretWriteResult::stored());
         },
         true,
         {}},
        {"refused, then another typed: not kept, and the old reason is not its",
         [](KeptSecret& s) {
             s.hold(QStringLiteral("a"));
             s.written(QStringLiteral("a"), kRefused);
             // The refusal was about "a". With "b" in use the secret is still not kept, but the
             // reason must be empty, because no store has refused "b".
             s.hold(QStringLiteral("b"));
         },
         false,
         {}},
        {"read back from the store",
         [](KeptSecret& s) {
             // The order of a read: first what the store holds, then the same value taken into
             // use. Both being "a", nothing is left to write.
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
             // A write's answer can arrive after the value has changed, so written() names the
             // value it is about. Here "b" is stored and in use, and a refusal of "a" must leave
             // it kept with no reason.
             s.written(QStringLiteral("a"), kRefused);
         },
         true,
         {}},
        {"forgotten",
         [](KeptSecret& s) {
             s.hold(QStringLiteral("a"));
             s.written(QStringLiteral("a"), kRefused);
             // Forgetting leads back to the first case, nothing in use, which counts as kept. Both
             // the refused value and its reason go.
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

// Follows keepSecret() through three stores: one that refuses with a reason, one that refuses
// without, and one that accepts. The caller gets the outcome to show to the user, and the log gets
// the description of the secret but never its value.
TEST(KeptSecret, AWriteTheStoreRefusesIsLoggedWithoutItsValueAndGivesWordsForTheUser)
{
    testing::LogRecorder log;
    testing::RefusingSecretStore refusing;
    const SecretWriteResult refused =
        runTask(keepSecret(refusing, QStringLiteral("server_api_key"), QStringLiteral("sk-top-secret"),
                           QStringLiteral("the remote server key")));
    EXPECT_FALSE(refused);
    // A reason that the store gives is passed on unchanged.
    EXPECT_EQ(refused.reason, kNoKeyringMessage);
    // The log line is made of the description handed to keepSecret() and the reason, and is
    // written once for one refused write.
    EXPECT_EQ(log.count(QStringLiteral("Could not keep the remote server key. ") + kNoKeyringMessage), 1);
    EXPECT_EQ(log.count(QStringLiteral("sk-top-secret")), 0);
    EXPECT_EQ(refusing.peek(QStringLiteral("server_api_key")), std::nullopt);

    // A store that refuses without a reason still gets one the user can act on.
    class Silent : public MemorySecretStore
    {
    public:
        // Ignores name and value and fails with an empty reason, which forces keepSecret() to
        // supply words of its own.
        QCoro::Task<SecretWriteResult> write(QString, QString) override { co_return SecretWriteResult::failed({}); }
    } silent;
    const SecretWriteResult unexplained =
        runTask(keepSecret(silent, QStringLiteral("k"), QStringLiteral("v"), QStringLiteral("the key")));
    EXPECT_FALSE(unexplained);
    // Only the start of the fallback is pinned, so the advice after it can be reworded without
    // touching this test.
    EXPECT_TRUE(unexplained.reason.startsWith(QStringLiteral("Passwords can't be saved")));

    MemorySecretStore store;
    EXPECT_TRUE(runTask(keepSecret(store, QStringLiteral("k"), QStringLiteral("v"), QStringLiteral("the key"))));
    EXPECT_EQ(store.peek(QStringLiteral("k")), QStringLiteral("v"));
    // The description is given as it stands inside a sentence and gets its capital here: "the
    // server key" becomes "The server key was not kept. ", with the reason appended.
    EXPECT_EQ(secretNotKeptText(QStringLiteral("the server key"), kKeyringDeclinedMessage),
              QStringLiteral("The server key was not kept. ") + kKeyringDeclinedMessage);
    // The last argument chooses the plural, "were not kept", for a description that names two
    // things.
    EXPECT_EQ(secretNotKeptText(QStringLiteral("this frame's password and key"), kNoKeyringMessage, true),
              QStringLiteral("This frame's password and key were not kept. ") + kNoKeyringMessage);
}

// A read has three answers, and only a keyring that answered can say that
// nothing is stored.
TEST(ReadSecret, GivesTheValueHeldNoneStoredOrWhyTheKeyringDidNotOpen)
{
    // A keyring that fails without saying why.
    class Mute : public MemorySecretStore
    {
    public:
        // An unreadable answer with an empty reason; readSecret() has to fill in the text that the
        // last case below expects.
        QCoro::Task<SecretRead> read(QString) override { co_return SecretRead::unreadable({}); }
    };
    struct Case {
        const char* story;
        bool stored;
        bool locked;
        bool mute;
        SecretRead::Answer answer;
        std::optional<QString> value;
        QString reason;
        int opened; // times the keyring was said to be open
    };
    // The two locked rows differ only in whether a value is stored and expect the same answer,
    // since a keyring that stays shut cannot tell one from the other. The mute row has a value
    // stored too, and is still unreadable.
    const std::vector<Case> cases{
        {"held", true, false, false, SecretRead::Answer::held, QStringLiteral("sk-top-secret"), {}, 1},
        // A locked keyring says it too, of what it does not hold: it proves nothing opened.
        {"none stored", false, false, false, SecretRead::Answer::none, std::nullopt, {}, 0},
        {"locked, its prompt declined", true, true, false, SecretRead::Answer::unreadable, std::nullopt,
         kKeyringLockedMessage, 0},
        {"locked, nothing stored: still not known", false, true, false, SecretRead::Answer::unreadable, std::nullopt,
         kKeyringLockedMessage, 0},
        {"failed without words", true, false, true, SecretRead::Answer::unreadable, std::nullopt,
         QStringLiteral("The keyring did not open. Try again."), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.story);
        testing::LogRecorder log;
        testing::LockedSecretStore locked;
        Mute mute;
        // The cast gives both branches the common base type; the conditional could not otherwise
        // choose between two unrelated derived stores.
        MemorySecretStore& store = c.mute ? static_cast<MemorySecretStore&>(mute) : locked;
        // The qualified call goes to the memory store's own write, past any override, so the value
        // is in place whatever the store is going to answer.
        if (c.stored)
            runTask(store.MemorySecretStore::write(QStringLiteral("server_api_key"), QStringLiteral("sk-top-secret")));
        // Set only after the value has been put in, so that a locked keyring can be one that does
        // hold something.
        locked.locked = c.locked;
        int opened = 0;
        // The subscription has to stay in a variable, as the counting ends when it is destroyed.
        const Subscription hearing = store.opened.subscribe([&opened] { ++opened; });

        const SecretRead read =
            runTask(readSecret(store, QStringLiteral("server_api_key"), QStringLiteral("the remote server key")));
        EXPECT_EQ(read.answer(), c.answer);
        EXPECT_EQ(read.value(), c.value);
        EXPECT_EQ(read.reason(), c.reason);
        EXPECT_EQ(opened, c.opened);
        // One log line for an unreadable keyring and none for the other two answers: finding
        // nothing stored is an ordinary result. For the mute store the line carries the fallback
        // reason, not an empty one.
        EXPECT_EQ(log.count(QStringLiteral("Could not read the remote server key. ") + c.reason),
                  c.answer == SecretRead::Answer::unreadable ? 1 : 0);
        EXPECT_EQ(log.count(QStringLiteral("sk-top-secret")), 0);
    }
    EXPECT_EQ(secretUnreadableText(QStringLiteral("this frame's key"), kKeyringLockedMessage),
              QStringLiteral("This frame's key could not be read. ") + kKeyringLockedMessage);
}

// A locked keyring behind an unlock prompt the user declines; the prompt
// stays open until answer(), and the reads that reached it are counted.
class DecliningKeyring : public testing::HeldSecretStore
{
public:
    // What the user does at the prompt. Set to false, a read returns what the store below it
    // holds.
    bool declining = true;
    // Grows only for reads that reached the keyring and were declined. A read answered from a
    // remembered refusal leaves it alone, which is how the test tells the two apart.
    int prompts = 0;
    QCoro::Task<SecretRead> read(QString key) override
    {
        // The read below is the part that waits while the prompt is held open, so the refusal is
        // not given before answer() lets it finish.
        QCoro::Task<SecretRead> reading = HeldSecretStore::read(key);
        SecretRead read = co_await std::move(reading);
        // Looked at after the wait, so the choice that counts is the one in force when the prompt
        // closes.
        if (!declining)
            co_return read;
        ++prompts;
        co_return SecretRead::unreadable(kKeyringLockedMessage);
    }
};

// One keyring goes through a whole sequence, and each step starts from the state the one before
// left. A refusal is remembered and answers later reads; asking again, a write that is taken and a
// new run each clear it.
TEST(ReadSecret, TheKeyringIsAskedOnceUntilTheUserAsksAgainOrItOpens)
{
    DecliningKeyring keyring;
    runTask(keyring.MemorySecretStore::write(QStringLiteral("server_api_key"), QStringLiteral("k")));
    int opened = 0;
    const Subscription hearing = keyring.opened.subscribe([&opened] { ++opened; });
    // Hands back the task without waiting for it, so that several reads can be under way together.
    const auto read = [&keyring](const char* name) {
        return readSecret(keyring, QLatin1String(name), QStringLiteral("a secret"));
    };

    // A start reads five secrets at once while the unlock prompt is open: one prompt.
    keyring.hold();
    // All five reads are begun before answer() is called. Run one after another they would test
    // the remembered refusal instead of the shared prompt.
    std::vector<QCoro::Task<SecretRead>> start;
    for (const char* name : {"server_api_key", "ap_password:A", "ap_password:B", "ap_password:C", "ap_password:D"})
        start.push_back(read(name));
    keyring.answer();
    for (QCoro::Task<SecretRead>& reading : start) {
        // Each waiting read gets the refusal and its reason, even for names that were never
        // stored.
        const SecretRead answer = runTask(std::move(reading));
        EXPECT_TRUE(answer.isUnreadable());
        EXPECT_EQ(answer.reason(), kKeyringLockedMessage);
    }
    EXPECT_EQ(keyring.prompts, 1);

    // Nothing asks again by itself.
    EXPECT_TRUE(runTask(read("server_api_key")).isUnreadable());
    // Still one: the read above was answered from the remembered refusal and did not reach the
    // keyring.
    EXPECT_EQ(keyring.prompts, 1);
    EXPECT_EQ(keyring.refusal(), kKeyringLockedMessage);

    // The user asks: one prompt, declined again.
    keyring.askAgain();
    EXPECT_TRUE(runTask(read("server_api_key")).isUnreadable());
    EXPECT_TRUE(runTask(read("ap_password:A")).isUnreadable());
    // Two reads but only one more prompt. The first used up the permission to ask, and its refusal
    // answered the second.
    EXPECT_EQ(keyring.prompts, 2);
    // Declined prompts, however many, must not be announced as an opened keyring.
    EXPECT_EQ(opened, 0);

    // Asked again and unlocked: said open, and the others read at once.
    keyring.declining = false;
    keyring.askAgain();
    EXPECT_EQ(runTask(read("server_api_key")).value(), QStringLiteral("k"));
    EXPECT_EQ(opened, 1);
    // Nothing is stored under this name, and an open keyring may say so. The count stays at 1, as
    // a keyring already known to be open is not announced again.
    EXPECT_TRUE(runTask(read("ap_password:A")).isNone());
    EXPECT_EQ(opened, 1);

    // A write the user makes goes to the keyring after a refusal, and taken, opens it.
    keyring.declining = true;
    keyring.askAgain();
    EXPECT_TRUE(runTask(read("server_api_key")).isUnreadable());
    // Makes sure that a refusal is in force before the write, or the write would prove nothing
    // about getting past one.
    EXPECT_TRUE(keyring.refusal().has_value());
    EXPECT_TRUE(
        runTask(keepSecret(keyring, QStringLiteral("ap_password:A"), QStringLiteral("pw"), QStringLiteral("a"))).ok);
    EXPECT_FALSE(keyring.refusal().has_value());
    // The second announcement: the refusal had closed the keyring again as far as readers know,
    // and the accepted write reopened it.
    EXPECT_EQ(opened, 2);

    // A new run asks again.
    EXPECT_TRUE(runTask(read("server_api_key")).isUnreadable());
    // The read above was declined and left a new refusal behind. Starting a run drops it, so the
    // next read may reach the keyring.
    keyring.startRun();
    EXPECT_FALSE(keyring.refusal().has_value());
}

// A secret an older version kept in clear: used whatever the keyring answers,
// moved into it when it takes it, and out of the settings only then.
TEST(ReadMovingClearCopy, MovesTheClearCopyOnlyOnceTheKeyringTakesIt)
{
    // The state the keyring is in before the read. Three of them are set up on one
    // LockedSecretStore; refusesWrites needs a store of another type and so has its own branch in
    // the loop.
    enum class Keyring { holds, empty, refusesWrites, locked };
    struct Case {
        const char* story;
        Keyring keyring;
        std::optional<QString> clear;
        SecretRead::Answer answer;
        std::optional<QString> value;
        // Whether the keyring holds the value in use. It can be false while the answer is held,
        // when the value came from the clear copy.
        bool kept;
        // Whether the settings still contain the name afterwards; also false where there was no
        // clear copy to begin with.
        bool clearStays;
        int writes;
    };
    // Two different values, so the result shows which place it was read from. When both exist the
    // keyring's value wins.
    const QString inKeyring = QStringLiteral("kept-key");
    const QString inClear = QStringLiteral("clear-key");
    const std::vector<Case> cases{
        {"the keyring holds it, no clear copy", Keyring::holds, std::nullopt, SecretRead::Answer::held, inKeyring, true,
         false, 0},
        {"the keyring holds it: the stale clear copy goes", Keyring::holds, inClear, SecretRead::Answer::held,
         inKeyring, true, false, 0},
        {"nothing anywhere", Keyring::empty, std::nullopt, SecretRead::Answer::none, std::nullopt, false, false, 0},
        {"moved", Keyring::empty, inClear, SecretRead::Answer::held, inClear, true, false, 1},
        {"the keyring does not take it: it stays and is used", Keyring::refusesWrites, inClear,
         SecretRead::Answer::held, inClear, false, true, 1},
        {"locked: used, stays, and the keyring is not asked again", Keyring::locked, inClear, SecretRead::Answer::held,
         inClear, false, true, 0},
        {"locked, no clear copy", Keyring::locked, std::nullopt, SecretRead::Answer::unreadable, std::nullopt, false,
         false, 0},
    };
    // The same name is the key in the keyring and in the settings.
    const QString name = QStringLiteral("server_api_key");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.story);
        testing::LogRecorder log;
        testing::LockedSecretStore keyring;
        MemoryPreferences preferences;
        if (c.keyring == Keyring::holds)
            runTask(keyring.MemorySecretStore::write(name, inKeyring));
        if (c.clear)
            preferences.setValue(name, *c.clear);
        keyring.locked = c.keyring == Keyring::locked;
        // A keyring that reads and does not keep: none running to write to.
        if (c.keyring == Keyring::refusesWrites) {
            testing::RefusingSecretStore refusing;
            const ClearCopyRead read =
                runTask(readMovingClearCopy(refusing, preferences, name, QStringLiteral("the remote server key")));
            EXPECT_EQ(read.read.answer(), c.answer);
            EXPECT_EQ(read.read.value(), c.value);
            EXPECT_EQ(read.kept, c.kept);
            // Asserted because the next line dereferences it. A move that was tried has a result
            // even when it failed.
            ASSERT_TRUE(read.move.has_value());
            EXPECT_FALSE(*read.move);
            // The refused write leaves the clear copy as the only one, so removing it here would
            // lose the secret.
            EXPECT_EQ(preferences.contains(name), c.clearStays);
            EXPECT_EQ(refusing.peek(name), std::nullopt);
            continue;
        }
        const ClearCopyRead read =
            runTask(readMovingClearCopy(keyring, preferences, name, QStringLiteral("the remote server key")));
        EXPECT_EQ(read.read.answer(), c.answer);
        EXPECT_EQ(read.read.value(), c.value);
        EXPECT_EQ(read.kept, c.kept);
        EXPECT_EQ(preferences.contains(name), c.clearStays);
        // Only the row that moves a value writes, once. A locked keyring gets no write, since its
        // read has already been refused.
        EXPECT_EQ(keyring.writes, c.writes);
        // A result that claims to be kept has to be backed by the keyring: in the "moved" row it
        // must now hold "clear-key".
        if (c.kept)
            EXPECT_EQ(keyring.peek(name), c.value);
        EXPECT_EQ(log.count(inClear) + log.count(inKeyring), 0) << "a value in the log";
    }
}

// The reasons are worded for a page with a save button. Given "Connect" as the button, the text
// must tell the user to connect again and must not mention a "Save again" that the page does not
// have.
TEST(KeptSecret, ANotKeptTextNamesThePagesOwnButtonForSavingAgain)
{
    const struct {
        QString reason;
        QString endsWith;
    } cases[] = {
        {kKeyringNotCreatedMessage, QStringLiteral("Connect again and create it when it asks.")},
        {kKeyringDeclinedMessage, QStringLiteral("Connect again and unlock the keyring when it asks.")},
        {kNoKeyringMessage, QStringLiteral("then try again.")},
    };
    for (const auto& c : cases) {
        const QString text =
            secretNotKeptTextFor(QStringLiteral("the server key"), c.reason, QStringLiteral("Connect"));
        EXPECT_TRUE(text.startsWith(QStringLiteral("The server key was not kept. "))) << text.toStdString();
        EXPECT_TRUE(text.endsWith(c.endsWith)) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("Save again"))) << text.toStdString();
    }
}

} // namespace
} // namespace tavelo
