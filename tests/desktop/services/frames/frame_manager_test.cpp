// The frame registry: order, saving before notifying, what is stored under
// "registered_frames", where access-point passwords go, and what happens to
// stored text that cannot be read.
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include "tavelo_shared/util/kept_secret.h"
#include "tests/support/held_secret_store.h"
#include "tests/support/locked_secret_store.h"
#include "tests/support/refusing_preferences.h"
#include "tests/support/refusing_secret_store.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace tavelo;

namespace {

const QString kKey = QStringLiteral("registered_frames");
const QString kSentinel = QStringLiteral("untouched");

FrameConfig frame(const char* id, const char* name = "")
{
    FrameConfig f;
    f.id = QString::fromUtf8(id);
    f.name = QString::fromUtf8(name);
    return f;
}

QStringList ids(const QList<FrameConfig>& frames)
{
    QStringList out;
    for (const auto& f : frames)
        out << f.id;
    return out;
}

// Records log lines while alive.
struct LogCapture {
    LogCapture() : previous(setLogSink([this](const QString& line) { lines << line; })) {}
    ~LogCapture() { setLogSink(previous); }
    bool contains(const QString& part) const
    {
        for (const auto& l : lines)
            if (l.contains(part))
                return true;
        return false;
    }
    QStringList lines;
    LogSink previous;
};

class FrameManagerTest : public ::testing::Test
{
protected:
    FrameManagerTest() : clock(QDateTime(QDate(2025, 6, 1), QTime(9, 30))), manager(clock)
    {
        listening = manager.subscribe([this](const QList<FrameConfig>& frames) { notified.append(ids(frames)); });
    }

    QString stored() const { return prefs.store.getString(kKey); }

    // A and B, whose passwords an older version kept in clear, with `keyring`
    // locked and in use. Before load().
    void storeTwoClearPasswordsBehind(tavelo::testing::LockedSecretStore& keyring)
    {
        prefs.store.setValue(
            kKey, QStringLiteral(R"([{"id":"A","apPassword":"a-legacy"},{"id":"B","apPassword":"b-legacy"}])"));
        keyring.locked = true;
        SecretStore::setInstance(&keyring);
    }

    void addThree()
    {
        runTask(manager.addFrame(frame("A")));
        runTask(manager.addFrame(frame("B")));
        runTask(manager.addFrame(frame("C")));
        notified.clear();
    }

    // A registry of its own holding A, B and C, counting its notices from here on.
    std::unique_ptr<FrameManager> ownThree(int& calls)
    {
        auto m = std::make_unique<FrameManager>(clock);
        ownListening = m->subscribe([&calls](const QList<FrameConfig>&) { ++calls; });
        for (const char* id : {"A", "B", "C"})
            runTask(m->addFrame(frame(id)));
        calls = 0;
        return m;
    }

    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    FakeClock clock;
    FrameManager manager;
    QList<QStringList> notified;
    Subscription listening;
    Subscription ownListening;
};

} // namespace

TEST_F(FrameManagerTest, LoadWithoutStoredTextStillNotifies)
{
    runTask(manager.load());
    EXPECT_EQ(manager.frameCount(), 0);
    ASSERT_EQ(notified.size(), 1);
    EXPECT_TRUE(notified[0].isEmpty());
}

TEST_F(FrameManagerTest, AddSavesThenNotifiesAndInventsNoContact)
{
    bool savedBeforeNotify = false;
    const Subscription checking =
        manager.subscribe([&](const QList<FrameConfig>&) { savedBeforeNotify = stored().contains("\"A\""); });
    runTask(manager.addFrame(frame("A", "Kitchen")));
    EXPECT_TRUE(savedBeforeNotify);
    const auto a = manager.getFrame(QStringLiteral("A"));
    ASSERT_TRUE(a);
    // Registered is not seen: a frame that never answered is shown as never seen.
    EXPECT_FALSE(a->lastSeen);
    EXPECT_FALSE(a->isOnline);
    EXPECT_FALSE(stored().contains("lastSeen"));

    // Adding a known identifier replaces it in place, with the contact its record holds.
    runTask(manager.addFrame(frame("B")));
    manager.markSeen(QStringLiteral("A"));
    auto hall = frame("A", "Hall");
    hall.lastSeen = clock.now().addDays(-1);
    runTask(manager.addFrame(hall));
    EXPECT_EQ(ids(manager.frames()), QStringList({"A", "B"}));
    EXPECT_EQ(manager.getFrame(QStringLiteral("A"))->name, "Hall");
    EXPECT_EQ(manager.getFrame(QStringLiteral("A"))->lastSeen, hall.lastSeen);
    EXPECT_FALSE(manager.getFrame(QStringLiteral("missing")));
}

TEST_F(FrameManagerTest, UpdateUnknownAppendsAndLogs)
{
    addThree();
    LogCapture log;
    auto d = frame("D");
    d.wakeTime = QStringLiteral("07:00");
    runTask(manager.updateFrame(d));
    EXPECT_EQ(ids(manager.frames()), QStringList({"A", "B", "C", "D"}));
    EXPECT_TRUE(log.contains(QStringLiteral("[FrameManager] Updating frame D: wakeTime=07:00, sleepTime=null")));
    EXPECT_TRUE(log.contains(QStringLiteral("[FrameManager] Saved to storage")));
    EXPECT_EQ(notified.size(), 1);
}

TEST_F(FrameManagerTest, UpdateChangesOnlyWhatTheChangeTouchesOnTheRecordAsHeldNow)
{
    addThree();
    // A copy taken earlier, then another change reaches the registry.
    const FrameConfig earlier = *manager.getFrame(QStringLiteral("B"));
    FrameConfig read = earlier;
    read.lastKnownFirmwareVersion = QStringLiteral("3.2.0");
    read.displayModelKey = QStringLiteral("13_inch");
    runTask(manager.updateFrame(read));
    notified.clear();

    const auto updated = runTask(manager.update(QStringLiteral("B"), [](FrameConfig& frame) {
        frame.orientation = QStringLiteral("landscape");
        frame.id = QStringLiteral("moved"); // an identifier is not the change's to make
    }));
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->id, QStringLiteral("B"));
    EXPECT_EQ(updated->orientation, QStringLiteral("landscape"));
    EXPECT_EQ(updated->lastKnownFirmwareVersion, QStringLiteral("3.2.0")) << "what another change stored stays";
    EXPECT_EQ(updated->displayModelKey, QStringLiteral("13_inch"));
    EXPECT_EQ(ids(manager.frames()), QStringList({"A", "B", "C"}));
    EXPECT_EQ(notified.size(), 1);
    EXPECT_TRUE(stored().contains("\"3.2.0\"") && stored().contains("\"landscape\""));

    // A frame removed meanwhile is not brought back.
    runTask(manager.removeFrame(QStringLiteral("C")));
    notified.clear();
    EXPECT_FALSE(runTask(manager.update(QStringLiteral("C"), [](FrameConfig& frame) { frame.name = "Back"; })));
    EXPECT_EQ(ids(manager.frames()), QStringList({"A", "B"}));
    EXPECT_TRUE(notified.isEmpty());
}

TEST_F(FrameManagerTest, RemoveUnknownIsHarmless)
{
    addThree();
    runTask(manager.removeFrame(QStringLiteral("nope")));
    runTask(manager.removeFrame(QStringLiteral("B")));
    EXPECT_EQ(ids(manager.frames()), QStringList({"A", "C"}));
    EXPECT_FALSE(stored().contains("\"B\""));
}

TEST_F(FrameManagerTest, ReorderLikeADragList)
{
    struct Case {
        int from, to;
        QStringList order;
        bool saves;
    };
    const Case cases[] = {
        {0, 3, {"B", "C", "A"}, true},  {2, 0, {"C", "A", "B"}, true},  {0, 1, {"A", "B", "C"}, true},
        {3, 0, {"A", "B", "C"}, false}, {0, 4, {"A", "B", "C"}, false}, {-1, 0, {"A", "B", "C"}, false},
    };
    for (const auto& c : cases) {
        int calls = 0;
        const std::unique_ptr<FrameManager> m = ownThree(calls);
        prefs.store.setValue(kKey, kSentinel);
        runTask(m->reorderFrames(c.from, c.to));
        EXPECT_EQ(ids(m->frames()), c.order) << c.from << "->" << c.to;
        EXPECT_EQ(stored() != kSentinel, c.saves) << c.from << "->" << c.to;
        EXPECT_EQ(calls, c.saves ? 1 : 0) << c.from << "->" << c.to;
    }
}

TEST_F(FrameManagerTest, MarkSeenSavesOnlyOnBatteryChange)
{
    auto a = frame("A");
    a.batteryPercentage = 50;
    runTask(manager.addFrame(a));
    clock.advanceSeconds(3600);
    notified.clear();
    prefs.store.setValue(kKey, kSentinel);

    manager.markSeen(QStringLiteral("A"), 50, true);
    EXPECT_EQ(notified.size(), 1);
    EXPECT_EQ(stored(), kSentinel);
    auto seen = *manager.getFrame(QStringLiteral("A"));
    EXPECT_EQ(seen.lastSeen, clock.now());
    EXPECT_EQ(seen.usbPowerConnected, true);

    manager.markSeen(QStringLiteral("A"));
    EXPECT_EQ(stored(), kSentinel);
    EXPECT_EQ(manager.getFrame(QStringLiteral("A"))->batteryPercentage, 50);
    EXPECT_EQ(manager.getFrame(QStringLiteral("A"))->usbPowerConnected, true);

    manager.markSeen(QStringLiteral("A"), 49);
    EXPECT_NE(stored(), kSentinel);
    EXPECT_TRUE(stored().contains("\"battery_percentage\":49"));

    notified.clear();
    manager.markSeen(QStringLiteral("ghost"), 10);
    EXPECT_TRUE(notified.isEmpty());
}

// A frame whose battery or panel flips from poll to poll: the records follow
// at once, the stored list at most once a status interval, and a save that
// would write the text already stored writes nothing.
TEST_F(FrameManagerTest, ReportsThatFlipRewriteTheStoreAtMostOnceAnInterval)
{
    auto a = frame("A");
    a.batteryPercentage = 50;
    runTask(manager.addFrame(a));
    clock.advanceSeconds(3600);
    manager.markSeen(QStringLiteral("A"), 49); // the last write was long ago: at once
    EXPECT_TRUE(stored().contains("\"battery_percentage\":49"));

    prefs.store.setValue(kKey, kSentinel);
    notified.clear();
    for (int poll = 0; poll < 100; ++poll) {
        clock.advanceMs(500);
        manager.markSeen(QStringLiteral("A"), poll % 2 ? 49 : 50);
        const QString panel = poll % 2 ? QStringLiteral("13_inch") : QStringLiteral("10_inch");
        EXPECT_FALSE(manager.changeStatus(QStringLiteral("A"), [&](FrameConfig& f) { f.displayModelKey = panel; }));
    }
    EXPECT_EQ(stored(), kSentinel) << "fifty seconds of flips: nothing written yet";
    EXPECT_EQ(notified.size(), 200) << "the screens heard of every one";
    EXPECT_EQ(manager.getFrame(QStringLiteral("A"))->displayModelKey, QStringLiteral("13_inch"));

    // The interval since the last write has passed: the next report is written at once.
    clock.advanceSeconds(10);
    manager.markSeen(QStringLiteral("A"), 48);
    EXPECT_TRUE(stored().contains("\"battery_percentage\":48"));
    EXPECT_TRUE(stored().contains("\"displayModelKey\":\"13_inch\""));

    // Within the interval a change waits for it, and is then written on its own.
    manager.setStatusSaveInterval(30);
    manager.changeStatus(QStringLiteral("A"), [](FrameConfig& f) { f.displayModelKey = QStringLiteral("10_inch"); });
    EXPECT_TRUE(stored().contains("\"displayModelKey\":\"13_inch\""));
    const QDeadlineTimer guard(30000);
    while (!stored().contains("\"displayModelKey\":\"10_inch\"") && !guard.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_TRUE(stored().contains("\"displayModelKey\":\"10_inch\""));

    // Nothing changed since: a save writes nothing (a refusing store would fail it).
    {
        tavelo::testing::ScopedRefusingPreferences refusing;
        refusing.store.setValue(kKey, stored());
        refusing.store.refuse = true;
        EXPECT_NO_THROW(runTask(manager.save()));
    }

    // A change waiting for its interval is written when the registry goes.
    {
        FrameManager held(clock);
        runTask(held.load());
        held.markSeen(QStringLiteral("A"), 46); // loaded, never written: at once
        held.markSeen(QStringLiteral("A"), 45);
        EXPECT_TRUE(stored().contains("\"battery_percentage\":46"));
    }
    EXPECT_TRUE(stored().contains("\"battery_percentage\":45"));

    // ... and at once when the application stops while the registry is still
    // held; nothing is written when nothing waits.
    FrameManager running(clock);
    runTask(running.load());
    running.markSeen(QStringLiteral("A"), 44);
    running.markSeen(QStringLiteral("A"), 43);
    EXPECT_TRUE(stored().contains("\"battery_percentage\":44"));
    EXPECT_EQ(running.writePendingChanges(), std::nullopt);
    EXPECT_TRUE(stored().contains("\"battery_percentage\":43"));
    tavelo::testing::ScopedRefusingPreferences refusing;
    refusing.store.setValue(kKey, stored());
    refusing.store.refuse = true;
    EXPECT_EQ(running.writePendingChanges(), std::nullopt) << "nothing waited";
    running.markSeen(QStringLiteral("A"), 42);
    EXPECT_NE(running.writePendingChanges(), std::nullopt) << "the store's refusal";
}

TEST_F(FrameManagerTest, RefusedSaveFailsTheChangeWithoutNotifyingAndKeepsItInMemory)
{
    struct Case {
        const char* what;
        std::function<QCoro::Task<void>(FrameManager&)> change;
        QStringList order;
        QString name; // of frame A afterwards
    };
    const Case cases[] = {
        {"add", [](FrameManager& m) { return m.addFrame(frame("D")); }, {"A", "B", "C", "D"}, ""},
        {"update", [](FrameManager& m) { return m.updateFrame(frame("A", "Hall")); }, {"A", "B", "C"}, "Hall"},
        {"remove", [](FrameManager& m) { return m.removeFrame(QStringLiteral("B")); }, {"A", "C"}, ""},
        {"reorder", [](FrameManager& m) { return m.reorderFrames(0, 3); }, {"B", "C", "A"}, ""},
    };
    for (const auto& c : cases) {
        tavelo::testing::ScopedRefusingPreferences refusing;
        int calls = 0;
        const std::unique_ptr<FrameManager> m = ownThree(calls);
        refusing.store.refuse = true;
        LogCapture log;
        EXPECT_THROW(runTask(c.change(*m)), std::runtime_error) << c.what;
        EXPECT_EQ(calls, 0) << c.what;
        EXPECT_EQ(ids(m->frames()), c.order) << c.what;
        EXPECT_EQ(m->getFrame(QStringLiteral("A"))->name, c.name) << c.what;
        EXPECT_FALSE(log.contains(QStringLiteral("Saved to storage"))) << c.what;
    }

    // Saves nobody waits for (a battery change, passwords moved out at load)
    // fail quietly and the notifications still come.
    tavelo::testing::ScopedRefusingPreferences refusing;
    refusing.store.setValue(kKey, QStringLiteral(R"([{"id":"A","apPassword":"legacy-pw"}])"));
    refusing.store.refuse = true;
    runTask(manager.load());
    EXPECT_EQ(notified.size(), 1);
    manager.markSeen(QStringLiteral("A"), 30);
    EXPECT_EQ(notified.size(), 2);
    EXPECT_EQ(manager.getFrame(QStringLiteral("A"))->batteryPercentage, 30);
}

TEST_F(FrameManagerTest, StoredTextRoundTripsThroughLoad)
{
    auto a = frame("A", "Kitchen");
    a.sourceConfigs = {FrameSourceConfig::localFolder(QStringLiteral("P"), QStringLiteral("/p"))};
    a.lastSeen = clock.now();
    runTask(manager.addFrame(a));
    runTask(manager.addFrame(frame("B")));

    FrameManager again(clock);
    runTask(again.load());
    EXPECT_EQ(ids(again.frames()), QStringList({"A", "B"}));
    EXPECT_EQ(again.getFrame(QStringLiteral("A"))->name, "Kitchen");
    EXPECT_EQ(again.getFrame(QStringLiteral("A"))->sourceConfigs.size(), 1);
    EXPECT_EQ(again.getFrame(QStringLiteral("A"))->lastSeen, clock.now());
}

TEST_F(FrameManagerTest, DuplicateIdsInStoredListKeepFirstPosition)
{
    prefs.store.setValue(kKey, QStringLiteral(R"([{"id":"A","name":"1"},{"id":"B"},{"id":"A","name":"2"}])"));
    runTask(manager.load());
    EXPECT_EQ(ids(manager.frames()), QStringList({"A", "B"}));
    EXPECT_EQ(manager.getFrame(QStringLiteral("A"))->name, "2");
}

TEST_F(FrameManagerTest, BadElementCostsOnlyItselfAndTheTextIsKept)
{
    const QString text = QStringLiteral(R"([{"id":"A"},{"id":"B"},{"name":"no id"},{"id":"D"}])");
    prefs.store.setValue(kKey, text);
    LogCapture log;
    runTask(manager.load());
    EXPECT_EQ(ids(manager.frames()), QStringList({"A", "B", "D"}));
    EXPECT_TRUE(log.contains(QStringLiteral("[FrameManager] Error loading frames: ")));
    EXPECT_TRUE(log.contains(FrameManager::kUnreadableKey));
    EXPECT_EQ(prefs.store.getString(FrameManager::kUnreadableKey), text);

    // The next save rewrites the list, but the original stays aside.
    runTask(manager.addFrame(frame("E")));
    EXPECT_EQ(prefs.store.getString(FrameManager::kUnreadableKey), text);
    EXPECT_FALSE(stored().contains("no id"));
}

TEST_F(FrameManagerTest, UnreadableTextKeepsHeldFramesAndIsNeverOverwritten)
{
    addThree();
    const QString broken = QStringLiteral(R"([{"id":"A"}, {"id": )");
    prefs.store.setValue(kKey, broken);
    runTask(manager.load());
    EXPECT_EQ(ids(manager.frames()), QStringList({"A", "B", "C"}));
    ASSERT_EQ(notified.size(), 1);
    EXPECT_EQ(prefs.store.getString(FrameManager::kUnreadableKey), broken);

    // Loading the same text again keeps one copy; another bad text gets its own key.
    runTask(manager.load());
    prefs.store.setValue(kKey, QStringLiteral(R"({"id":"A"})"));
    runTask(manager.load());
    EXPECT_EQ(prefs.store.getString(FrameManager::kUnreadableKey), broken);
    EXPECT_EQ(prefs.store.getString(FrameManager::kUnreadableKey + QStringLiteral("_2")), R"({"id":"A"})");
    EXPECT_FALSE(prefs.store.contains(FrameManager::kUnreadableKey + QStringLiteral("_3")));
}

TEST_F(FrameManagerTest, WithoutAKeyringThePasswordIsKeptInMemoryOnlyAndTheLogSaysWhy)
{
    tavelo::testing::RefusingSecretStore keychain;
    SecretStore::setInstance(&keychain);
    LogCapture log;
    auto a = frame("A");
    a.apPassword = QStringLiteral("pw-alpha-123");
    runTask(manager.addFrame(a));
    SecretStore::setInstance(&secrets.store);

    EXPECT_EQ(ids(manager.frames()), QStringList{"A"}) << "the frame is registered all the same";
    EXPECT_EQ(manager.getFrame(QStringLiteral("A"))->apPassword, QStringLiteral("pw-alpha-123"));
    EXPECT_FALSE(stored().contains("pw-alpha-123")) << "never in the clear";
    EXPECT_TRUE(log.contains(QStringLiteral("Could not keep the access-point password of A in the secret store. ")
                             + kNoKeyringMessage));
}

// A refused password is named until it is kept: told once per change, so a
// page that saves when told starts no round of its own, and "Save again"
// writes the password the registry holds.
TEST_F(FrameManagerTest, APasswordTheStoreRefusedIsNamedUntilSaveAgainKeepsIt)
{
    tavelo::testing::RefusingSecretStore keychain;
    SecretStore::setInstance(&keychain);
    QStringList told;
    const Subscription hearing = manager.secretKeptChanged.subscribe([&told](const QString& id) { told << id; });
    auto a = frame("A");
    a.apPassword = QStringLiteral("pw-alpha-123");
    runTask(manager.addFrame(a));
    runTask(manager.addFrame(frame("B")));
    EXPECT_EQ(manager.passwordNotKept(QStringLiteral("A")), kNoKeyringMessage);
    EXPECT_EQ(manager.passwordNotKept(QStringLiteral("B")), std::nullopt) << "no password, nothing to keep";
    EXPECT_EQ(told, QStringList{"A"});
    runTask(manager.updateFrame(frame("A", "Renamed")));
    EXPECT_EQ(told, QStringList{"A"}) << "the same refusal again is not news";
    EXPECT_TRUE(runTask(manager.keepPasswordAgain(QStringLiteral("B"))));

    SecretStore::setInstance(&secrets.store);
    EXPECT_TRUE(runTask(manager.keepPasswordAgain(QStringLiteral("A"))));
    EXPECT_EQ(secrets.store.peek(FrameManager::apPasswordSecretKey(QStringLiteral("A"))),
              QStringLiteral("pw-alpha-123"));
    EXPECT_EQ(manager.passwordNotKept(QStringLiteral("A")), std::nullopt);
    EXPECT_EQ(told, (QStringList{"A", "A"}));
    EXPECT_FALSE(stored().contains("pw-alpha-123"));

    // Kept, it comes back at the next start.
    FrameManager again(clock);
    runTask(again.load());
    EXPECT_EQ(again.getFrame(QStringLiteral("A"))->apPassword, QStringLiteral("pw-alpha-123"));
}

TEST_F(FrameManagerTest, PasswordsLiveInTheSecretStoreOnly)
{
    LogCapture log;
    auto a = frame("A");
    a.apPassword = QStringLiteral("pw-alpha-123");
    runTask(manager.addFrame(a));
    runTask(manager.addFrame(frame("B")));
    EXPECT_FALSE(stored().contains("apPassword"));
    EXPECT_FALSE(stored().contains("pw-alpha-123"));
    EXPECT_EQ(secrets.store.peek(FrameManager::apPasswordSecretKey(QStringLiteral("A"))),
              QStringLiteral("pw-alpha-123"));
    EXPECT_FALSE(secrets.store.peek(FrameManager::apPasswordSecretKey(QStringLiteral("B"))));

    FrameManager again(clock);
    runTask(again.load());
    EXPECT_EQ(again.getFrame(QStringLiteral("A"))->apPassword, QStringLiteral("pw-alpha-123"));
    EXPECT_FALSE(again.getFrame(QStringLiteral("B"))->apPassword);

    // A record from a server form carries no password: the registered one stays.
    runTask(again.updateFrame(frame("A", "Renamed")));
    EXPECT_EQ(again.getFrame(QStringLiteral("A"))->apPassword, QStringLiteral("pw-alpha-123"));

    runTask(again.removeFrame(QStringLiteral("A")));
    EXPECT_FALSE(secrets.store.peek(FrameManager::apPasswordSecretKey(QStringLiteral("A"))));
    for (const auto& line : log.lines)
        EXPECT_FALSE(line.contains("pw-alpha-123")) << line.toStdString();
}

TEST_F(FrameManagerTest, PasswordInOlderStoredTextMovesOutAtLoad)
{
    prefs.store.setValue(kKey, QStringLiteral(R"([{"id":"A","apPassword":"legacy-pw"},{"id":"B"}])"));
    runTask(secrets.store.write(FrameManager::apPasswordSecretKey(QStringLiteral("B")), QStringLiteral("b-pw")));
    runTask(manager.load());
    EXPECT_EQ(manager.getFrame(QStringLiteral("A"))->apPassword, QStringLiteral("legacy-pw"));
    EXPECT_EQ(manager.getFrame(QStringLiteral("B"))->apPassword, QStringLiteral("b-pw"));
    EXPECT_FALSE(stored().contains("legacy-pw"));
    EXPECT_EQ(secrets.store.peek(FrameManager::apPasswordSecretKey(QStringLiteral("A"))), QStringLiteral("legacy-pw"));
    EXPECT_EQ(notified.size(), 1);
}

TEST_F(FrameManagerTest, PasswordInOlderStoredTextStaysUntilTheSecretStoreTakesIt)
{
    prefs.store.setValue(kKey, QStringLiteral(R"([{"id":"A","apPassword":"legacy-pw"}])"));
    tavelo::testing::RefusingSecretStore keychain;
    SecretStore::setInstance(&keychain);
    runTask(manager.load());
    EXPECT_EQ(manager.getFrame(QStringLiteral("A"))->apPassword, QStringLiteral("legacy-pw"));
    EXPECT_TRUE(stored().contains("legacy-pw")) << "the store refused it: dropping it would lose it";
    // Other saves keep it too, and a new password replaces nothing in clear.
    runTask(manager.updateFrame(frame("A", "Renamed")));
    EXPECT_TRUE(stored().contains("legacy-pw"));

    // Next start, with a keyring: it moves out.
    SecretStore::setInstance(&secrets.store);
    FrameManager again(clock);
    runTask(again.load());
    EXPECT_EQ(again.getFrame(QStringLiteral("A"))->apPassword, QStringLiteral("legacy-pw"));
    EXPECT_FALSE(stored().contains("legacy-pw"));
    EXPECT_EQ(secrets.store.peek(FrameManager::apPasswordSecretKey(QStringLiteral("A"))), QStringLiteral("legacy-pw"));
}

namespace {
// A keychain that holds a password but cannot be read right now.
class UnreadableSecretStore : public MemorySecretStore
{
public:
    QCoro::Task<SecretRead> read(QString) override { co_return SecretRead::unreadable(kKeyringLockedMessage); }
};
} // namespace

TEST_F(FrameManagerTest, PasswordThatCouldNotBeReadIsNotDeleted)
{
    UnreadableSecretStore locked;
    runTask(locked.write(FrameManager::apPasswordSecretKey(QStringLiteral("A")), QStringLiteral("keep-me")));
    SecretStore::setInstance(&locked);
    prefs.store.setValue(kKey, QStringLiteral(R"([{"id":"A"}])"));
    runTask(manager.load());
    runTask(manager.updateFrame(frame("A", "x")));
    EXPECT_EQ(locked.peek(FrameManager::apPasswordSecretKey(QStringLiteral("A"))), QStringLiteral("keep-me"));
    SecretStore::setInstance(&secrets.store);
}

// A keyring that refused is not asked again by every status write: the
// passwords wait, said not kept, until "Save again" asks it or it answers
// someone else; then what waited goes, and the clear copies leave.
TEST_F(FrameManagerTest, AKeyringThatRefusedIsAskedAgainOnlyOnSaveAgainOrOnceItAnswers)
{
    tavelo::testing::LockedSecretStore keyring;
    storeTwoClearPasswordsBehind(keyring);
    manager.setStatusSaveInterval(0); // every status change is written at once
    runTask(manager.load());
    EXPECT_EQ(keyring.writes, 1) << "asked once for the first password, not again for the second";

    for (int battery = 50; battery > 45; --battery) {
        clock.advanceSeconds(1);
        manager.markSeen(QStringLiteral("A"), battery);
        EXPECT_TRUE(stored().contains(QStringLiteral("\"battery_percentage\":%1").arg(battery)));
    }
    runTask(manager.updateFrame(frame("B", "Renamed")));
    EXPECT_EQ(keyring.writes, 1) << "status writes and saves asked the keyring again";
    EXPECT_TRUE(stored().contains("a-legacy") && stored().contains("b-legacy")) << "not taken: they stay";
    EXPECT_EQ(manager.passwordNotKept(QStringLiteral("A")), kKeyringDeclinedMessage);
    EXPECT_EQ(manager.passwordNotKept(QStringLiteral("B")), kKeyringDeclinedMessage);

    // "Save again" asks it, and is declined again.
    EXPECT_FALSE(runTask(manager.keepPasswordAgain(QStringLiteral("A"))));
    EXPECT_EQ(keyring.writes, 2);
    manager.markSeen(QStringLiteral("A"), 40);
    EXPECT_EQ(keyring.writes, 2);

    // Unlocked for another reader: what waited goes.
    keyring.locked = false;
    // The user asks for another secret, which the keyring gives: it is open.
    runTask(keyring.MemorySecretStore::write(QStringLiteral("wifi_password"), QStringLiteral("w")));
    keyring.askAgain();
    runTask(readSecret(keyring, QStringLiteral("wifi_password"), QStringLiteral("the Wi-Fi password")));
    EXPECT_EQ(keyring.peek(FrameManager::apPasswordSecretKey(QStringLiteral("A"))), QStringLiteral("a-legacy"));
    EXPECT_EQ(keyring.peek(FrameManager::apPasswordSecretKey(QStringLiteral("B"))), QStringLiteral("b-legacy"));
    EXPECT_FALSE(stored().contains("legacy"));
    EXPECT_EQ(manager.passwordNotKept(QStringLiteral("A")), std::nullopt);
    SecretStore::setInstance(&secrets.store);
}

// "Save again" that goes through ends the refusal too, for the other frames' passwords.
TEST_F(FrameManagerTest, ASaveAgainThatGoesThroughSendsWhatWaited)
{
    tavelo::testing::LockedSecretStore keyring;
    storeTwoClearPasswordsBehind(keyring);
    runTask(manager.load());
    keyring.locked = false;
    EXPECT_TRUE(runTask(manager.keepPasswordAgain(QStringLiteral("A"))));
    EXPECT_EQ(keyring.peek(FrameManager::apPasswordSecretKey(QStringLiteral("B"))), QStringLiteral("b-legacy"));
    EXPECT_FALSE(stored().contains("legacy"));
    SecretStore::setInstance(&secrets.store);
}

// A password the keyring did not open for is read again once it answers.
TEST_F(FrameManagerTest, APasswordNotReadIsReadOnceTheKeyringAnswers)
{
    prefs.store.setValue(kKey, QStringLiteral(R"([{"id":"A"}])"));
    tavelo::testing::LockedSecretStore keyring;
    runTask(keyring.MemorySecretStore::write(FrameManager::apPasswordSecretKey(QStringLiteral("A")),
                                             QStringLiteral("a-kept")));
    keyring.locked = true;
    SecretStore::setInstance(&keyring);
    runTask(manager.load());
    EXPECT_EQ(manager.getFrame(QStringLiteral("A"))->apPassword, std::nullopt);
    runTask(manager.updateFrame(frame("A", "Renamed")));
    EXPECT_EQ(keyring.writes, 0) << "after a refused read, a save does not ask";

    keyring.locked = false;
    // The user asks for another secret, which the keyring gives: it is open.
    runTask(keyring.MemorySecretStore::write(QStringLiteral("wifi_password"), QStringLiteral("w")));
    keyring.askAgain();
    runTask(readSecret(keyring, QStringLiteral("wifi_password"), QStringLiteral("the Wi-Fi password")));
    EXPECT_EQ(manager.getFrame(QStringLiteral("A"))->apPassword, QStringLiteral("a-kept"));
    EXPECT_EQ(keyring.peek(FrameManager::apPasswordSecretKey(QStringLiteral("A"))), QStringLiteral("a-kept"));
    SecretStore::setInstance(&secrets.store);
}

namespace {
bool waitUntil(const std::function<bool()>& condition)
{
    QDeadlineTimer watchdog(kDefaultTaskTimeoutMs);
    while (!condition() && !watchdog.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}
} // namespace

// A keyring behind an unlock prompt nobody answers holds up neither loading
// nor saving: the frames are there, changes reach the stored list, and the
// passwords come and go once it answers.
TEST_F(FrameManagerTest, AKeyringThatDoesNotAnswerHoldsUpNothing)
{
    tavelo::testing::HeldSecretStore keyring;
    keyring.answer();
    runTask(keyring.write(FrameManager::apPasswordSecretKey(QStringLiteral("A")), QStringLiteral("a-pw")));
    keyring.hold();
    SecretStore::setInstance(&keyring);
    prefs.store.setValue(kKey, QStringLiteral(R"([{"id":"A","name":"Kitchen"},{"id":"L","apPassword":"legacy-pw"}])"));
    LogCapture log;

    runTask(manager.load());
    EXPECT_EQ(ids(manager.frames()), QStringList({"A", "L"}));
    EXPECT_FALSE(manager.getFrame(QStringLiteral("A"))->apPassword);
    EXPECT_EQ(manager.getFrame(QStringLiteral("L"))->apPassword, QStringLiteral("legacy-pw"));
    EXPECT_EQ(notified.size(), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("Moving the access-point passwords of 1 frame(s)")));

    runTask(manager.addFrame(frame("B", "Hall")));
    EXPECT_TRUE(stored().contains("\"B\"")) << stored().toStdString();
    EXPECT_TRUE(stored().contains("legacy-pw")) << "kept in the text until the keyring holds it";
    EXPECT_GT(keyring.waiting(), 0);

    notified.clear();
    keyring.answer();
    ASSERT_TRUE(waitUntil([&] { return !stored().contains("legacy-pw"); })) << stored().toStdString();
    ASSERT_TRUE(waitUntil([&] { return manager.getFrame(QStringLiteral("A"))->apPassword.has_value(); }));
    EXPECT_EQ(manager.getFrame(QStringLiteral("A"))->apPassword, QStringLiteral("a-pw"));
    EXPECT_FALSE(notified.isEmpty()) << "a password that comes later is announced";
    EXPECT_EQ(ids(manager.frames()), QStringList({"A", "L", "B"}));
    EXPECT_EQ(keyring.peek(FrameManager::apPasswordSecretKey(QStringLiteral("L"))), QStringLiteral("legacy-pw"));
    EXPECT_EQ(keyring.peek(FrameManager::apPasswordSecretKey(QStringLiteral("A"))), QStringLiteral("a-pw"));
    EXPECT_TRUE(waitUntil([&] { return keyring.waiting() == 0; }));
    SecretStore::setInstance(&secrets.store);
}

// A password set while the keyring was still being read is newer than the
// stored one, and a later load's reads replace an earlier one's.
TEST_F(FrameManagerTest, APasswordSetBeforeTheKeyringAnswersWins)
{
    tavelo::testing::HeldSecretStore keyring;
    keyring.answer();
    runTask(keyring.write(FrameManager::apPasswordSecretKey(QStringLiteral("A")), QStringLiteral("old-pw")));
    keyring.hold();
    SecretStore::setInstance(&keyring);
    prefs.store.setValue(kKey, QStringLiteral(R"([{"id":"A"}])"));
    runTask(manager.load());

    FrameConfig changed = frame("A", "Kitchen");
    changed.apPassword = QStringLiteral("new-pw");
    runTask(manager.updateFrame(changed));
    EXPECT_FALSE(stored().contains("new-pw")) << "a new password never goes into the text";
    keyring.answer();
    ASSERT_TRUE(waitUntil([&] { return keyring.waiting() == 0; }));
    EXPECT_EQ(manager.getFrame(QStringLiteral("A"))->apPassword, QStringLiteral("new-pw"));
    EXPECT_EQ(keyring.peek(FrameManager::apPasswordSecretKey(QStringLiteral("A"))), QStringLiteral("new-pw"));
    SecretStore::setInstance(&secrets.store);
}

TEST_F(FrameManagerTest, EditInPlaceNeitherSavesNorNotifies)
{
    addThree();
    prefs.store.setValue(kKey, kSentinel);
    EXPECT_TRUE(manager.editInPlace(QStringLiteral("B"), [](FrameConfig& f) {
        f.bleInRange = true;
        f.bleRssi = -60;
    }));
    EXPECT_FALSE(manager.editInPlace(QStringLiteral("Z"), [](FrameConfig&) {}));
    EXPECT_TRUE(manager.getFrame(QStringLiteral("B"))->bleInRange);
    EXPECT_EQ(stored(), kSentinel);
    EXPECT_TRUE(notified.isEmpty());
}

TEST_F(FrameManagerTest, EveryScreenSubscribesAndEachSubscriptionEndsAlone)
{
    QStringList calls;
    listening = manager.subscribe([&calls](const QList<FrameConfig>&) { calls << "main"; });
    {
        Subscription first = manager.subscribe([&calls](const QList<FrameConfig>&) { calls << "first"; });
        Subscription second = manager.subscribe([&calls](const QList<FrameConfig>&) { calls << "second"; });
        runTask(manager.addFrame(frame("A")));
        EXPECT_EQ(calls, QStringList({"main", "first", "second"}));
        calls.clear();
        // Ended out of order: the first screen is never called again, the second still is.
        first.cancel();
        runTask(manager.addFrame(frame("B")));
        EXPECT_EQ(calls, QStringList({"main", "second"}));
        calls.clear();
    }
    runTask(manager.addFrame(frame("C")));
    EXPECT_EQ(calls, QStringList({"main"}));
    calls.clear();

    // A change made in place is announced without a save.
    prefs.store.setValue(kKey, kSentinel);
    ASSERT_TRUE(manager.editInPlace(QStringLiteral("A"), [](FrameConfig& f) { f.bleInRange = true; }));
    manager.announce();
    EXPECT_EQ(calls, QStringList({"main"}));
    EXPECT_EQ(stored(), kSentinel);

    // A subscription that outlives its registry is harmless.
    Subscription orphan;
    {
        FrameManager shortLived(clock);
        orphan = shortLived.subscribe([](const QList<FrameConfig>&) {});
    }
    orphan.cancel();
}
