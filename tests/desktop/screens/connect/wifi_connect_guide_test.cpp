#include "tavelo_desktop/screens/connect/wifi_connect_guide.h"
#include "tavelo_desktop/services/ble/ble_presence_service.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/util/log.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QApplication>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

bool pumpUntil(const std::function<bool()>& done, int ms = 3000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

// The presence service logs each start, whether or not Bluetooth is there.
bool restartedScan(const QStringList& lines)
{
    return lines.contains("[BlePresence] Starting continuous scanning...")
           || lines.contains("[BlePresence] Cannot start scanning - BLE not available");
}

class GuideTest : public ::testing::Test
{
protected:
    GuideTest()
    {
        auto& t = seams.timings;
        t.pollEvery = 40;
        t.checkTimeout = 500;
        t.closeDelay = 20;
        t.pauseSettle = 0;
        t.loopWait = 15;
        t.wakeCooldown = 60000;
        seams.join = [this](QString ssid, QString password) -> QCoro::Task<WifiConnectResult> {
            joins << ssid + "/" + password;
            WifiConnectResult result = joinResult; // co_return of a member would move it out
            co_return result;
        };
        // Nothing answers until frameAnswers(); then the loopback frame does.
        seams.askFrame = [this](FrameConfig expected, int timeoutMs) {
            return (answering ? frameGate : silentGate).confirm(std::move(expected), timeoutMs);
        };
        seams.wake = [this](QString name) -> QCoro::Task<bool> {
            wakes << name;
            co_return true;
        };
        seams.pausePresence = [this] { ++pauses; };
        seams.resumePresence = [this] { ++resumes; };
    }

    void frameAnswers() { answering = true; }

    WifiConnectGuide::Seams seams;
    QStringList joins, wakes;
    WifiConnectResult joinResult{true, QStringLiteral("Connected")};
    int pauses = 0;
    int resumes = 0;
    TestHttpPeer frame;
    FrameManager registry;
    FrameGate silentGate{registry, [] { return ConnectionContext{}; }, QUrl("http://127.0.0.1:1")};
    FrameGate frameGate{registry, [] { return ConnectionContext{}; }, frame.baseUrl()};
    bool answering = false;
};

} // namespace

TEST_F(GuideTest, EmptyNameShowsTheFormAndOnlyPolls)
{
    WifiConnectGuide guide(seams, std::nullopt, std::nullopt, true);
    EXPECT_FALSE(guide.credentialsConfirmed());
    EXPECT_FALSE(guide.autoConnectRunning());
    ASSERT_TRUE(pumpUntil([&] { return guide.statusText().startsWith("Looking for frame... "); }));
    // The count is the attempts made when the answer came; a later poll may
    // already have gone out.
    const QString shown = guide.statusText().mid(QString("Looking for frame... ").size());
    ASSERT_TRUE(shown.endsWith('s')) << shown.toStdString();
    const int count = shown.chopped(1).toInt();
    EXPECT_GE(count, 1);
    EXPECT_LE(count, guide.attempts());
    EXPECT_TRUE(joins.isEmpty());
    // Save with an empty name confirms nothing.
    guide.saveButton()->click();
    EXPECT_FALSE(guide.credentialsConfirmed());
    guide.ssidField()->setText("Tavelo-A1B2C3");
    guide.saveButton()->click();
    EXPECT_TRUE(guide.credentialsConfirmed());
    EXPECT_FALSE(guide.autoConnectRunning()); // Save does not start the loop; Connect Now does
}

TEST_F(GuideTest, FrameNetworkIsWokenOnceThenJoinedEachPass)
{
    WifiConnectGuide guide(seams, QString("Tavelo-A1B2C3"), QString("pw123456"), true);
    EXPECT_TRUE(guide.credentialsConfirmed());
    EXPECT_TRUE(guide.autoConnectRunning());
    EXPECT_EQ(guide.connectButton()->text(), "Connecting...");
    ASSERT_TRUE(pumpUntil([&] { return joins.size() >= 2; }));
    EXPECT_EQ(wakes, QStringList{"Tavelo-A1B2C3"});
    EXPECT_EQ(joins[0], "Tavelo-A1B2C3/pw123456");
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(guide.statusText(), "Connecting to Tavelo-A1B2C3…");

    // Edit ends the loop after its current step; the form keeps the values.
    guide.editButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return !guide.autoConnectRunning(); }));
    EXPECT_EQ(guide.ssidField()->text(), "Tavelo-A1B2C3");
    EXPECT_EQ(guide.connectButton()->text(), "Connect Now");
}

TEST_F(GuideTest, WakeSaysSoThenJoinsAndWakesAgainOnlyAfterTheCooldown)
{
    seams.timings.wakeCooldown = 400;
    WifiConnectGuide* shown = nullptr;
    QStringList statuses;
    seams.wake = [&](QString name) -> QCoro::Task<bool> {
        wakes << name;
        statuses << shown->statusText();
        co_return true;
    };
    seams.join = [&](QString ssid, QString) -> QCoro::Task<WifiConnectResult> {
        joins << ssid;
        statuses << shown->statusText();
        co_return WifiConnectResult{true, QStringLiteral("Connected")};
    };
    WifiConnectGuide guide(seams, QString("Tavelo-A1B2C3"), QString("pw"), false);
    shown = &guide;
    guide.saveButton()->click();
    guide.connectButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return wakes.size() >= 2; }));
    ASSERT_GE(statuses.size(), 3);
    EXPECT_EQ(statuses[0], "Waking your frame…");
    EXPECT_EQ(statuses[1], "Connecting to Tavelo-A1B2C3…");
    // Passes within the cooldown join without waking.
    EXPECT_EQ(statuses[2], "Connecting to Tavelo-A1B2C3…");
    EXPECT_GE(joins.size(), 3);
    guide.editButton()->click();
    pumpUntil([&] { return !guide.autoConnectRunning(); });
}

TEST_F(GuideTest, OtherNetworksAreJoinedButNeverWoken)
{
    WifiConnectGuide guide(seams, QString("HomeWiFi"), QString("x"), true);
    ASSERT_TRUE(pumpUntil([&] { return joins.size() >= 2; }));
    EXPECT_TRUE(wakes.isEmpty());
}

TEST_F(GuideTest, FrameAnswerClosesWithTrueAndResumesPresence)
{
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ready":true})"));
    frameAnswers();
    const bool ok =
        runTask(WifiConnectGuide::showWithCredentials(nullptr, seams, QString("pw"), QString("Tavelo-A1B2C3")), 5000);
    EXPECT_TRUE(ok);
    EXPECT_GE(frame.requestsTo("/transfer_info").size(), 1);
}

TEST_F(GuideTest, AnswerDuringAJoinClosesWithTrueAndRestartsThePausedScan)
{
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ready":true})"));
    auto joinDone = std::make_shared<bool>(false);
    // The frame comes up only once the join has begun, and the join outlasts the dialog.
    seams.join = [this, joinDone](QString, QString) -> QCoro::Task<WifiConnectResult> {
        frameAnswers();
        auto done = joinDone;
        co_await QCoro::sleepFor(std::chrono::milliseconds(400));
        *done = true;
        co_return WifiConnectResult{true, QStringLiteral("Connected")};
    };
    const bool ok =
        runTask(WifiConnectGuide::showWithCredentials(nullptr, seams, QString("pw"), QString("Tavelo-A1B2C3")), 5000);
    const bool joinStillRunning = !*joinDone;
    pumpUntil([&] { return *joinDone; });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(joinStillRunning);
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(resumes, 1) << "the paused scan starts again";
}

TEST_F(GuideTest, OtherAnswersChangeNothing)
{
    frame.answer("GET", "/transfer_info", HttpAnswer::text("busy", 503));
    frameAnswers();
    WifiConnectGuide guide(seams, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(frame.waitForRequests(2, 30000));
    EXPECT_FALSE(guide.isConnected());
    EXPECT_TRUE(guide.statusText().isEmpty());
}

TEST_F(GuideTest, AFailedJoinSaysWhyAndOffersToTryAgain)
{
    struct Case {
        QString reason;
        int joinsBeforeStop; // a reason waiting cannot mend stops at once; others after a few tries
    };
    const Case cases[] = {
        {QStringLiteral("Wi-Fi joining needs NetworkManager, which is not running here"), 1},
        {QStringLiteral("Failed to connect to Tavelo-A1B2C3: wrong password"), 1},
        {QStringLiteral("Failed to connect to Tavelo-A1B2C3: network not found"), WifiConnectGuide::kMaxFailedJoins},
    };
    // Another frame's access point answers every check, or nothing does: the reason stays either way.
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-FAKE01"})"));
    for (const bool otherFrameAnswers : {false, true}) {
        answering = otherFrameAnswers;
        for (const Case& c : cases) {
            const std::string what = c.reason.toStdString() + (otherFrameAnswers ? " (another frame answers)" : "");
            joins.clear();
            joinResult = {false, c.reason};
            WifiConnectGuide guide(seams, QString("Tavelo-A1B2C3"), QString("pw123456"), true);
            ASSERT_TRUE(pumpUntil([&] { return !guide.autoConnectRunning(); })) << what;
            EXPECT_EQ(joins.size(), c.joinsBeforeStop) << what;
            EXPECT_EQ(guide.connectButton()->text(), "Connect Now");
            EXPECT_TRUE(guide.connectButton()->isEnabled());
            // The polls go on, but the reason stays shown; another frame answering adds its line.
            const int polls = guide.attempts();
            ASSERT_TRUE(pumpUntil([&] { return guide.attempts() >= polls + 2; }));
            EXPECT_EQ(guide.statusText(), c.reason) << what;
            EXPECT_EQ(guide.otherFrameText(),
                      otherFrameAnswers ? "Reached Tavelo-FAKE01, another frame, not Tavelo-A1B2C3." : "")
                << what;

            // Trying again joins again, and the reason gives way to it.
            joinResult = {true, QStringLiteral("Connected")};
            guide.connectButton()->click();
            ASSERT_TRUE(pumpUntil([&] { return joins.size() > c.joinsBeforeStop; }));
            EXPECT_NE(guide.statusText(), c.reason) << what;
            if (otherFrameAnswers) {
                EXPECT_EQ(guide.otherFrameText(),
                          "Reached Tavelo-FAKE01, another frame — still connecting to Tavelo-A1B2C3…");
            }
            guide.editButton()->click();
            pumpUntil([&] { return !guide.autoConnectRunning(); });
        }
    }
}

TEST_F(GuideTest, AnotherFrameAnsweringIsNotTakenForTheOneBeingJoined)
{
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-FAKE01"})"));
    frameAnswers();
    WifiConnectGuide guide(seams, QString("Tavelo-A1B2C3"), QString("pw"), false);
    guide.saveButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return !guide.otherFrameText().isEmpty(); }));
    // No join is under way here: the line says what answered, not that it is still connecting.
    EXPECT_EQ(guide.otherFrameText(), "Reached Tavelo-FAKE01, another frame, not Tavelo-A1B2C3.");
    EXPECT_FALSE(guide.isConnected());
    // Once nothing answers, neither does that frame.
    answering = false;
    EXPECT_TRUE(pumpUntil([&] { return guide.otherFrameText().isEmpty(); }));
}

// A frame with no Wi-Fi name on record, nor one its id gives: what answers
// is weighed by the frame's id and the frames registered here. Another
// registered frame's access point, or one naming another frame's id, is said
// as such; one that says nothing of itself is not taken for the frame until
// a name is typed under which it answers.
TEST_F(GuideTest, GivenNoNameTheGuideTakesNoFrameThatCannotBeToldForThisOne)
{
    FrameConfig office;
    office.id = QStringLiteral("B4C5D6");
    office.name = QStringLiteral("Office");
    office.mode = FrameMode::standalone;
    office.apSSID = QStringLiteral("Tavelo-B4C5D6");
    runTask(registry.addFrame(office));
    FrameConfig hall;
    hall.id = QStringLiteral("tavelo-hall");
    hall.name = QStringLiteral("Hall");
    hall.mode = FrameMode::home;
    runTask(registry.addFrame(hall));
    frameAnswers();
    const struct {
        const char* story;
        QByteArray transferInfo;
        QString otherFrame; // empty: nothing said, nothing joined
    } cases[] = {
        {"another registered frame's access point", R"({"ssid":"Tavelo-B4C5D6"})",
         QStringLiteral("Reached Tavelo-B4C5D6, another frame, not Hall.")},
        {"an access point naming another frame's id", R"({"ssid":"Tavelo-C0FFEE","frame_id":"local-00c0ffee"})",
         QStringLiteral("Reached Tavelo-C0FFEE, another frame, not Hall.")},
        {"an access point that says nothing of which frame it is", R"({"ssid":"Tavelo-C0FFEE"})", QString()},
        {"a frame's access point that names no network", R"({})", QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.story);
        frame.answer("GET", "/transfer_info", HttpAnswer::json(c.transferInfo));
        const int asked = frame.requestsTo("/transfer_info").size();
        WifiConnectGuide guide(seams, hall, true);
        ASSERT_TRUE(pumpUntil([&] { return frame.requestsTo("/transfer_info").size() >= asked + 3; }));
        pumpUntil([&] { return !guide.otherFrameText().isEmpty(); }, 200);
        EXPECT_FALSE(guide.isConnected());
        EXPECT_EQ(guide.otherFrameText(), c.otherFrame);
        EXPECT_FALSE(guide.credentialsConfirmed()) << "the form asks for the frame's network";
    }
    // Under the name typed, the access point that said nothing of itself is taken.
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-C0FFEE"})"));
    WifiConnectGuide guide(seams, hall, true);
    guide.ssidField()->setText(QStringLiteral("Tavelo-C0FFEE"));
    guide.saveButton()->click();
    EXPECT_TRUE(pumpUntil([&] { return guide.isConnected(); }));
}

TEST_F(GuideTest, CloseButtonGivesFalse)
{
    auto task = WifiConnectGuide::showWithCredentials(nullptr, seams, std::nullopt, QString("Tavelo-A1B2C3"));
    WifiConnectGuide* shown = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* g = qobject_cast<WifiConnectGuide*>(w); g && g->isVisible())
                shown = g;
        return shown != nullptr;
    }));
    shown->closeButton()->click();
    const bool ok = runTask(std::move(task), 3000);
    EXPECT_FALSE(ok);
    // The loop had paused the presence scan; closing starts it again.
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(resumes, 1);
}

TEST_F(GuideTest, ConnectButtonKeepsTheAccentInsideThePanel)
{
    // The panel's fill must not spread to its buttons: the main button would
    // be dark text on the dark panel.
    const QString savedSheet = qApp->styleSheet();
    theme::applyTheme(*qApp);
    WifiConnectGuide guide(seams, QString("Tavelo-A1B2C3"), QString("pw"), false);
    guide.show();
    guide.saveButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return guide.connectButton()->isVisible(); }));
    const QImage button = guide.connectButton()->grab().toImage();
    const QColor fill = button.pixelColor(button.width() / 2, 3);
    qApp->setStyleSheet(savedSheet);
    EXPECT_EQ(fill.rgb(), QColor::fromRgba(theme::kAccent).rgb()) << fill.name().toStdString();
}

TEST(GuideSeams, TheApplicationsPauseAndResumeReachThePresenceScan)
{
    QStringList lines;
    const auto previous = setLogSink([&lines](const QString& line) { lines << line; });
    FrameManager registry;
    FrameGate gate(
        registry, [] { return ConnectionContext{}; }, QUrl("http://127.0.0.1:1"));
    const WifiConnectGuide::Seams seams = WifiConnectGuide::applicationSeams(BlePresenceService::instance(), gate);
    seams.pausePresence();
    seams.resumePresence();
    pumpUntil([&] { return restartedScan(lines); }, 1000);
    setLogSink(previous);
    BlePresenceService::instance().stopScanning();
    EXPECT_TRUE(restartedScan(lines)) << lines.join('\n').toStdString();
    EXPECT_TRUE(seams.join && seams.wake && seams.askFrame);
}
