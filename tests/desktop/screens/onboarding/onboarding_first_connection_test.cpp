// What the wizard does after provisioning: joining a standalone frame's own
// network (a fake Wi-Fi join, a loopback frame), its first schedule, the
// check-in watch of a home-mode frame, and the success step around them.

#include "tests/desktop/screens/onboarding/onboarding_test_fixture.h"
#include "tests/support/widget_look.h"

#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/widgets/confirm_dialog.h"
#include "tavelo_desktop/widgets/window_notice.h"

#include <QClipboard>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>
#include <QToolButton>

using namespace tavelo;
using namespace tavelo::testing;

namespace {

// Compared with the posted body as a whole, so key order and spacing count as well as the values.
const char* const kScheduleBody = R"({"wake_hour_start":7,"wake_hour_end":23,"update_interval_minutes":60})";

// The two set-up helpers walk the wizard to step 4, where the join or the check-in watch begins by
// itself. Access point answers, wifiAnswer and timings therefore have to be in place before a
// helper is called.
class FirstConnectionTest : public OnboardingFixture
{
protected:
    // A standalone frame typed by name, set up and on the success step.
    OnboardingWizardScreen& standaloneSetUp()
    {
        auto& w = open();
        typeManual("tavelo-a1b2c3", "AB12");
        // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a function
        // returning a reference cannot do.
        EXPECT_TRUE(reachesStep(1));
        runTask(w.configureFrame());
        EXPECT_EQ(w.currentStep(), 4) << w.errorMessage().value_or("").toStdString();
        return w;
    }

    // A home-mode frame over Bluetooth, set up and on the success step.
    OnboardingWizardScreen& homeSetUp()
    {
        sources.addSource(std::make_shared<ConfiguredSource>());
        // The frame is announced before the wizard opens and is the one that tapTile(0) picks
        // below.
        addFrame("Tavelo-A1B2C3");
        auto& w = open();
        w.tapTile(0);
        QTest::keyClicks(w.codeField(), "AB12");
        EXPECT_TRUE(reachesStep(1));
        w.setMode(FrameMode::home);
        w.homeSsidField()->setText("HomeNet");
        w.homePasswordField()->setText("pw");
        runTask(w.configureFrame());
        EXPECT_EQ(w.currentStep(), 4) << w.errorMessage().value_or("").toStdString();
        return w;
    }

    // Every status line in the order shown.
    void recordStatuses(OnboardingWizardScreen& w)
    {
        // The signal covers other changes too, so a line is added only when it differs from the
        // last one; a line that comes back after another is recorded again. The wizard is the
        // context, so recording ends with it while the lists stay in the fixture.
        QObject::connect(&w, &OnboardingWizardScreen::changed, &w, [this, &w] {
            if (!w.connectionStatus().isEmpty() && (statuses.isEmpty() || statuses.last() != w.connectionStatus()))
                statuses << w.connectionStatus();
            // Taken at each change, not at each new line, so this list does not run parallel to
            // statuses.
            scanningSeen << presence.isScanning();
        });
    }

    QString text(const char* objectName) const { return wizard->findChild<QLabel*>(objectName)->text(); }
    bool shown(const char* objectName) const
    {
        // isVisibleTo() asks whether the widget would show if the wizard did, so the answer does
        // not depend on the wizard's window being on screen.
        return wizard->findChild<QWidget*>(objectName)->isVisibleTo(wizard.get());
    }
    QPushButton* button(const char* objectName) const { return wizard->findChild<QPushButton*>(objectName); }

    QStringList statuses;
    QList<bool> scanningSeen;
};

// Listening on port 0 makes the system pick an unused port. The probe closes when the function
// returns, which releases the number for the server started with it.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

TEST_F(FirstConnectionTest, JoinShowsItsProgressAndHoldsScanningOff)
{
    accessPoint.stop(); // the frame's network is not there yet: checks fail
    addFrame("Tavelo-A1B2C3");
    auto& w = open();
    recordStatuses(w);
    typeManual("tavelo-a1b2c3", "AB12");
    ASSERT_TRUE(reachesStep(1));
    // Drops the lines of the earlier steps, so that statuses[0] is the first line of the join
    // itself.
    statuses.clear();
    runTask(w.configureFrame());
    // Checks overlap, so a slow machine may skip a count (two seconds per
    // check sent so far) and show one count for two checks: the test waits
    // for two counts shown, not for the checks sent.
    const QRegularExpression countLine(R"(^Connecting to frame\.\.\. \d+s$)");
    EXPECT_TRUE(waitFor(
        [&] { return w.connectionPollCount() >= 3 && !wifiJoins.isEmpty() && statuses.filter(countLine).size() >= 2; },
        20000))
        << statuses.join(" | ").toStdString();
    ASSERT_GE(statuses.size(), 4) << statuses.join(" | ").toStdString();
    EXPECT_EQ(statuses[0], "Connecting to Tavelo-A1B2C3...");
    EXPECT_EQ(statuses[1], "Waiting for the frame's network to start...");
    const QStringList counting = statuses.filter(countLine);
    EXPECT_GE(counting.size(), 2) << statuses.join(" | ").toStdString();
    // The last word of "Connecting to frame... 4s" is "4s"; without its final letter it is 4, and
    // 4 % 2 is 0. Each check stands for two seconds, so an odd count would mean the number came
    // from something else.
    for (const QString& status : counting)
        EXPECT_EQ(status.section(' ', -1).chopped(1).toInt() % 2, 0) << status.toStdString();
    EXPECT_TRUE(w.isConnectingToFrame());
    // Scanning stays off for as long as the join runs; the deadline test below checks that it
    // comes back at the end.
    EXPECT_FALSE(presence.isScanning());
    EXPECT_EQ(wifiJoins.value(0), "Tavelo-A1B2C3");
    // The network password is the typed code followed by the frame's id: "AB12" and "A1B2C3".
    EXPECT_EQ(wifiJoinPassword, "AB12A1B2C3");
    // The button shows the join; the main button skips.
    EXPECT_FALSE(button("connectToFrame")->isEnabled());
    EXPECT_EQ(button("successMain")->text(), "Skip for Now");
    EXPECT_EQ(text("successHeadline"), "Frame A1B2C3 is ready!");
}

TEST_F(FirstConnectionTest, JoinsThatNeverReachTheFrameEndAtTheDeadline)
{
    // The final text depends on how the joins went: a join that worked blames the silent frame, a
    // failed one puts the join's own message first and the advice on a second line.
    struct Case {
        const char* name;
        WifiConnectResult join;
        QString status;
    };
    const Case cases[] = {
        {"joined, frame silent",
         {true, "Connected to Tavelo-A1B2C3"},
         "Joined \"Tavelo-A1B2C3\" but the frame isn't answering. Press the button on the back of the frame, then try "
         "again."},
        {"join fails",
         {false, "Wi-Fi joining is not available on this computer."},
         "Wi-Fi joining is not available on this computer.\nPress the button on the back of the frame to wake its "
         "network, then try again."},
    };
    accessPoint.stop();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the set-up, because the first join may start as soon as the success step is
        // reached.
        wifiAnswer = c.join;
        auto& w = standaloneSetUp();
        // Three joins show that joining is repeated while the frame stays silent, even when the
        // join itself succeeds.
        ASSERT_TRUE(waitFor([&] { return wifiJoins.size() >= 3; }));
        // The deadline is measured on the test clock, which moves only when told to: 89 s is still
        // inside the 90 s, and two more make 91. The short real wait lets the checks run and look
        // at the new time.
        clock.advanceSeconds(89);
        QTest::qWait(60);
        EXPECT_TRUE(w.isConnectingToFrame()) << "not before 90 s";
        EXPECT_FALSE(w.connectionFailed());
        clock.advanceSeconds(2);
        ASSERT_TRUE(waitFor([&] { return w.connectionFailed(); }));
        EXPECT_EQ(w.connectionStatus(), c.status);
        EXPECT_FALSE(w.isConnectingToFrame());
        // The end of the join stops the checks, lets scanning resume and frees the button, so the
        // user can start again from a quiet state.
        EXPECT_FALSE(w.isConnectionPollRunning());
        EXPECT_TRUE(presence.isScanning());
        EXPECT_TRUE(button("connectToFrame")->isEnabled());
        EXPECT_EQ(button("connectToFrame")->text(), "Connect to Frame");
        EXPECT_EQ(text("connectionStatus"), c.status);
        saveScreenShot(
            w, QStringLiteral("onboarding-success-standalone-%1").arg(wifiAnswer.success ? "silent" : "join-failed"));

        // "Connect to Frame" joins again at once, without the first wait.
        statuses.clear();
        // Connected only now, after the failure, so the recorded lines come from the second
        // attempt alone.
        recordStatuses(w);
        wifiJoins.clear();
        button("connectToFrame")->click();
        // Once a join has been made, a first wait would already have put its line in the list, so
        // the check that follows is not too early.
        ASSERT_TRUE(waitFor([&] { return !wifiJoins.isEmpty(); }));
        EXPECT_FALSE(statuses.contains("Waiting for the frame's network to start...")) << "no first wait";
        EXPECT_EQ(statuses.value(0), "Connecting to Tavelo-A1B2C3...");
        EXPECT_FALSE(app->frames().getFrame("A1B2C3")->lastSeen) << "never answered: never seen";
        // The next case opens a wizard of its own, and old joins would satisfy its wait for three
        // at once. The app stays, so the same frame id is set up a second time in the same
        // registry.
        wizard.reset();
        wifiJoins.clear();
    }
}

TEST_F(FirstConnectionTest, AWrongPasswordEndsTheJoinAtOnce)
{
    accessPoint.stop();
    // Not every failed join is tried again: this message ends the attempt, while the one about
    // joining not being available above is repeated until the deadline.
    wifiAnswer = {false, QStringLiteral("Incorrect network key")};
    auto& w = standaloneSetUp();
    ASSERT_TRUE(waitFor([&] { return w.connectionFailed(); }));
    EXPECT_EQ(w.connectionStatus(), "Incorrect network key");
    // The clock has not been moved, so the failure cannot come from the 90 s deadline; a single
    // join shows there was no second try.
    EXPECT_EQ(wifiJoins.size(), 1);
    EXPECT_TRUE(presence.isScanning());
}

TEST_F(FirstConnectionTest, TheFirstAnswerSendsTheScheduleAndFinishesOnce)
{
    // Several checks in flight when the frame answers.
    accessPoint.answer("GET", "/transfer_info", HttpAnswer::json("{}").withDelay(80));
    accessPoint.answer("POST", "/schedule", HttpAnswer::json("{}"));
    accessPoint.answer("GET", "/schedule", HttpAnswer::json(R"({"update_interval_minutes":45})"));
    // With a check about every 10 ms and answers taking 80 ms, several more answers arrive after
    // the first one. They must neither finish the wizard again nor send the schedule again.
    seams.timings.connectionPollMs = 10;
    auto& w = standaloneSetUp();
    ASSERT_TRUE(waitFor([&] { return w.frameConnected(); }));
    EXPECT_EQ(w.connectionStatus(), "Connected — taking you to your frame…");
    saveScreenShot(w, "onboarding-success-standalone-connected");
    EXPECT_TRUE(shown("connectedBadge"));
    EXPECT_EQ(button("successMain")->text(), "Go to Frame");
    EXPECT_TRUE(completions.isEmpty()) << "1.2 s later, not at once";
    ASSERT_TRUE(waitFor([&] { return !completions.isEmpty(); }));
    // Gives the late answers and a possible second finish time to show before the completions are
    // counted.
    QTest::qWait(200);
    ASSERT_EQ(completions.size(), 1);
    EXPECT_EQ(completions[0]->id, "A1B2C3");
    // The push runs beside the finish's pause, and ends with its read-back.
    // The access point did not say it is this frame's: what it reports is not stored.
    ASSERT_TRUE(waitFor([&] {
        // The log line is the only sign here that the push has ended, since a read-back that is
        // not stored leaves no trace in the registry.
        return std::any_of(lines.begin(), lines.end(), [](const QString& line) {
            return line.startsWith("[Onboarding] Schedule read-back not stored: the access point is not known to be");
        });
    }));
    const auto posts = accessPoint.requestsTo("/schedule");
    ASSERT_GE(posts.size(), 1);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    EXPECT_EQ(posts[0].body, kScheduleBody);
    // The list is chosen by path and so holds the read-back's GET too; only the POSTs are counted.
    int postCount = 0;
    for (const auto& r : posts)
        postCount += r.method == "POST";
    EXPECT_EQ(postCount, 1);
    // 45 is what the access point reports, so finding it here would mean that the schedule of an
    // unidentified frame had been stored.
    EXPECT_NE(app->frames().getFrame("A1B2C3")->updateIntervalMinutes, 45);
    EXPECT_FALSE(app->frames().getFrame("A1B2C3")->lastSeen) << "an answer that may be another frame's";
}

TEST_F(FirstConnectionTest, AnAnswerAboutTheFirstFrameAfterAddAnotherFrameLeavesTheWizardOpen)
{
    // The first frame's checks are out when the user starts on another frame; they answer after.
    auto held = std::make_shared<AnswerGate>();
    // The gate keeps the answers back until open(), which fixes the order: check sent, user moves
    // on, answer arrives.
    accessPoint.answer("GET", "/transfer_info", HttpAnswer::json("{}").heldBy(held));
    accessPoint.answer("POST", "/schedule", HttpAnswer::json("{}"));
    seams.timings.finishDelayMs = 50;
    auto& w = standaloneSetUp();
    // Without a check already out, the click would leave no late answer to test.
    ASSERT_TRUE(waitFor([&] { return !accessPoint.requestsTo("/transfer_info").isEmpty(); }));
    button("addAnotherFrame")->click();
    ASSERT_EQ(w.currentStep(), 0);
    held->open();
    QTest::qWait(300); // the answers' handling and the finish delay, six times over
    EXPECT_TRUE(completions.isEmpty()) << "the wizard stays on the frame being set up";
    EXPECT_TRUE(w.isShown());
    EXPECT_FALSE(w.frameConnected());
    EXPECT_EQ(w.currentStep(), 0);
}

TEST_F(FirstConnectionTest, AnotherFramesAccessPointIsNotTakenForTheNewFrame)
{
    // An answer that names another frame is treated differently from one that names none: "{}"
    // counts as connected in the test above, while this one keeps the wizard connecting.
    accessPoint.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-DEF456"})"));
    accessPoint.answer("POST", "/schedule", HttpAnswer::json("{}"));
    // Scripted although no request is expected: a schedule sent by mistake would go through and
    // bring back 45, which the checks below would catch.
    accessPoint.answer("GET", "/schedule", HttpAnswer::json(R"({"update_interval_minutes":45})"));
    auto& w = standaloneSetUp();
    ASSERT_TRUE(waitFor([&] { return w.connectionStatus().startsWith("Reached"); }));
    EXPECT_EQ(w.connectionStatus(), "Reached Tavelo-DEF456, another frame — still connecting to Tavelo-A1B2C3…");
    EXPECT_FALSE(w.frameConnected());
    // The checks that follow are for things that must not happen, so a wrong push gets some time
    // to appear first.
    QTest::qWait(100);
    EXPECT_TRUE(accessPoint.requestsTo("/schedule").isEmpty()) << "nothing goes to the other frame";
    EXPECT_TRUE(completions.isEmpty());
    EXPECT_NE(app->frames().getFrame("A1B2C3")->updateIntervalMinutes, 45);
    EXPECT_FALSE(app->frames().getFrame("A1B2C3")->lastSeen);
}

TEST_F(FirstConnectionTest, ScheduleFloorRetryAndReadBack)
{
    auto& w = standaloneSetUp();
    w.goToFrame();
    // A copy, because the wizard that holds the created frame is destroyed on the next line.
    const FrameConfig created = *w.createdFrame();
    wizard.reset(); // the push runs on after the wizard has gone

    // 5 minutes refused by older firmware: 15 instead, and the registry learns it.
    accessPoint.clearScript();
    // The wizard's own contact with the access point may have left requests behind, and these
    // would end up in the list of sent intervals.
    accessPoint.clearRequests();
    accessPoint.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-A1B2C3"})"));
    // The single refusal is used up by the first POST, and the standing answer on the next line
    // serves the one after it.
    accessPoint.answerOnce("POST", "/schedule", HttpAnswer::text("interval too short", 400));
    accessPoint.answer("POST", "/schedule", HttpAnswer::json("{}"));
    accessPoint.answer("GET", "/schedule",
                       HttpAnswer::json(R"({"update_interval_minutes":15,"wake_hour_start":7,"wake_hour_end":23})"));
    // Called without a wizard, with the gate, the registry and the copied frame. The 5 gets a 400,
    // the 15 is accepted, and the read-back's 15 ends up in both interval fields of the stored
    // frame.
    runTask(OnboardingWizardScreen::pushStandaloneSchedule(app->frameGate(), app->frames(), created, 5, nullptr));
    QList<int> sent;
    for (const auto& r : accessPoint.requestsTo("/schedule"))
        if (r.method == "POST")
            sent << int(Json::parse(r.body.toStdString())["update_interval_minutes"]);
    EXPECT_EQ(sent, (QList<int>{5, 15}));
    EXPECT_TRUE(logged("[Onboarding] Frame rejected 5m (old firmware floor) — retrying at 15m"));
    EXPECT_TRUE(logged("[Onboarding] Frame reports schedule: 15 min, wake 7-23"));
    const auto stored = app->frames().getFrame("A1B2C3");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refreshIntervalMinutes, 15);
    EXPECT_EQ(stored->updateIntervalMinutes, 15);

    // 30 minutes refused: no retry, only a log line.
    accessPoint.clearScript();
    accessPoint.clearRequests();
    accessPoint.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-A1B2C3"})"));
    accessPoint.answer("POST", "/schedule", HttpAnswer::text("nope", 400));
    accessPoint.answer("GET", "/schedule", HttpAnswer::text("not json"));
    // 30 is already above the 15 minutes used as the fallback, so a refusal has nothing to do with
    // the floor and a second try would not help. The read-back is still made after the failed
    // post.
    runTask(OnboardingWizardScreen::pushStandaloneSchedule(app->frameGate(), app->frames(), created, 30, nullptr));
    EXPECT_EQ(accessPoint.requestsTo("/schedule").size(), 2); // one post, one read-back
    EXPECT_TRUE(logged("[Onboarding] Schedule push failed: HTTP 400 nope"));
    EXPECT_TRUE(logged("[Onboarding] Schedule read-back failed: the answer is not a JSON object"));
    // The 15 is left from the first half: neither the refused 30 nor the unreadable read-back
    // changes the record.
    EXPECT_EQ(app->frames().getFrame("A1B2C3")->updateIntervalMinutes, 15);
}

TEST_F(FirstConnectionTest, AReadBackAfterTheWizardClosedStillUpdatesTheRegistry)
{
    // The answer names this very frame, so unlike with "{}" both its contact and its schedule may
    // be stored.
    accessPoint.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-A1B2C3"})"));
    accessPoint.answer("POST", "/schedule", HttpAnswer::json("{}"));
    accessPoint.answer("GET", "/schedule", HttpAnswer::json(R"({"update_interval_minutes":45})").withDelay(300));
    auto& w = standaloneSetUp();
    ASSERT_TRUE(waitFor([&] { return w.frameConnected(); }));
    ASSERT_TRUE(waitFor([&] { return !completions.isEmpty(); }));
    // The frame answered as itself: its first contact is on its record.
    const QDateTime answered = clock.now();
    EXPECT_EQ(app->frames().getFrame("A1B2C3")->lastSeen, answered);
    EXPECT_TRUE(app->frames().getFrame("A1B2C3")->isOnline);
    // Moves the time away from the first contact, so a read-back that also rewrote lastSeen would
    // show as five seconds later in the last check.
    clock.advanceSeconds(5);
    wizard.reset();
    // The wizard is gone, so the registry is the only place where the result can be seen.
    ASSERT_TRUE(waitFor([&] { return app->frames().getFrame("A1B2C3")->updateIntervalMinutes == 45; }));
    EXPECT_EQ(app->frames().getFrame("A1B2C3")->refreshIntervalMinutes, 45);
    EXPECT_EQ(app->frames().getFrame("A1B2C3")->lastSeen, answered);
}

TEST_F(FirstConnectionTest, LocalCheckInWaitsSlowsAndSeesTheFramesPoll)
{
    // The wizard goes before the app it works with. The app is then started again on a port the
    // test knows, as the frame's poll below needs its address.
    wizard.reset();
    app.reset();
    auto o = options();
    o.server.port = freePort();
    app = started(o);
    const quint16 port = o.server.port;
    auto& w = homeSetUp();
    ASSERT_TRUE(app->photoServer().isRunning());
    EXPECT_TRUE(w.isCheckinWatchRunning());
    EXPECT_EQ(text("successHeadline"), "Almost done — connecting your frame…");
    EXPECT_EQ(text("checkinHeadline"), "Waiting for Frame A1B2C3 to join your Wi-Fi…");
    EXPECT_EQ(text("checkinText"), "This usually takes under a minute.");
    saveScreenShot(w, "onboarding-success-home-waiting");
    EXPECT_EQ(button("successMain")->text(), "Go to Frame");
    EXPECT_TRUE(shown("stayOpenNote"));
    EXPECT_FALSE(shown("apCard"));
    // Registered is not seen.
    EXPECT_FALSE(app->frames().getFrame("A1B2C3")->lastSeen.has_value());
    QTest::qWait(80);
    EXPECT_FALSE(w.checkedIn());

    clock.advanceSeconds(120);
    // Real time for the watch to look at the moved clock. At exactly 120 s the frame is not yet
    // slow; at 121 s it is.
    QTest::qWait(60);
    EXPECT_FALSE(w.checkinSlow()) << "strictly more than 120 s";
    clock.advanceSeconds(1);
    ASSERT_TRUE(waitFor([&] { return w.checkinSlow(); }));
    EXPECT_EQ(text("checkinHeadline"), "Your frame hasn't reached the server yet.");
    EXPECT_TRUE(shown("checkinRetry"));
    EXPECT_EQ(button("checkinRetry")->text(), "Re-enter Wi-Fi password");
    saveScreenShot(w, "onboarding-success-home-slow");

    // The frame polls the in-app server.
    clock.advanceSeconds(30);
    QNetworkAccessManager nam;
    // Declared after the manager and therefore destroyed before it. The frame_id in the query
    // tells the server which frame is asking.
    std::unique_ptr<QNetworkReply> reply(
        nam.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/api/status?frame_id=A1B2C3").arg(port)))));
    ASSERT_TRUE(waitFor([&] { return reply->isFinished(); }));
    ASSERT_TRUE(waitFor([&] { return w.checkedIn(); }));
    // Slow is not final: the watch goes on after the warning, and the poll, 151 s after the set-up
    // on the test clock, still counts and clears it. Only then does the watch stop.
    EXPECT_FALSE(w.checkinSlow());
    EXPECT_FALSE(w.isCheckinWatchRunning());
    EXPECT_EQ(text("checkinHeadline"), "Frame A1B2C3 is connected and fetching its first photo.");
    EXPECT_EQ(text("successHeadline"), "Frame A1B2C3 is ready!");
    EXPECT_FALSE(shown("checkinRetry"));
    saveScreenShot(w, "onboarding-success-home-checked-in");
}

TEST_F(FirstConnectionTest, RemoteCheckInMatchesALongerIdByItsEnd)
{
    wizard.reset();
    app.reset();
    // The app is taken down first and started after the change, so that it comes up with the
    // remote server.
    useRemoteServer();
    app = started();
    auto& w = homeSetUp();
    EXPECT_FALSE(shown("stayOpenNote"));
    QTest::qWait(60);
    EXPECT_FALSE(w.checkedIn());
    // Puts the reported last_seen 20 s after the set-up, so it stands for a contact made since
    // then.
    clock.advanceSeconds(20);
    // The server lists the frame under a longer id; "tavelo-frame-A1B2C3" ends in the registered
    // "A1B2C3", and that is enough for a match.
    remote.answer("GET", "/admin/api/frames",
                  HttpAnswer::json(QStringLiteral(R"([{"id":"tavelo-frame-A1B2C3","name":"Frame","last_seen":"%1"}])")
                                       .arg(clock.now().toString(Qt::ISODate))
                                       .toUtf8()));
    ASSERT_TRUE(waitFor([&] { return w.checkedIn(); }));
}

TEST_F(FirstConnectionTest, SuccessStepActions)
{
    accessPoint.stop();
    auto& w = standaloneSetUp();
    EXPECT_TRUE(shown("apCard"));
    EXPECT_FALSE(shown("checkinCard"));
    EXPECT_FALSE(shown("stayOpenNote"));
    // Both values carry the same object name and come in child order: the network name first, then
    // the password.
    const auto values = w.findChildren<QLabel*>("credentialValue");
    ASSERT_EQ(values.size(), 2);
    EXPECT_EQ(values[0]->text(), "Tavelo-A1B2C3");
    EXPECT_EQ(values[1]->text(), "AB12A1B2C3");

    // Copying: the clipboard and a notice of one second.
    auto* copy = w.findChild<QToolButton*>("copyNetwork");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->toolTip(), "Copy Network");
    copy->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "Tavelo-A1B2C3");
    WindowNoticeHost* notice = WindowNoticeHost::find(&w);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text(), "Network copied to clipboard");
    EXPECT_EQ(notice->dismissAfterMs(), 1000);

    // "Add Another Frame": step 0 again with a new scan; interval and orientation kept.
    w.setIntervalMinutes(30);
    w.setOrientation("landscape");
    // Typed although this frame is standalone, to show that the home network is emptied while the
    // interval and the orientation stay.
    w.homeSsidField()->setText("HomeNet");
    button("addAnotherFrame")->click();
    EXPECT_EQ(w.currentStep(), 0);
    ASSERT_TRUE(waitFor([&] { return w.isScanning(); }));
    EXPECT_EQ(w.intervalMinutes(), 30);
    EXPECT_EQ(w.orientation(), "landscape");
    EXPECT_TRUE(w.homeSsidField()->text().isEmpty());
    // Checks left running for the first frame could still report a connection while the wizard is
    // back at step 0.
    EXPECT_FALSE(w.isConnectionPollRunning());
    EXPECT_TRUE(completions.isEmpty());
}

TEST_F(FirstConnectionTest, SkipForNowClosesWithTheFrame)
{
    accessPoint.stop();
    auto& w = standaloneSetUp();
    ASSERT_EQ(button("successMain")->text(), "Skip for Now");
    button("successMain")->click();
    // No wait is needed: skipping finishes within the click, whereas a first contact finishes only
    // after a pause.
    ASSERT_EQ(completions.size(), 1);
    // The frame is handed over although it never answered, since the set-up has already registered
    // it.
    EXPECT_EQ(completions[0]->id, "A1B2C3");
    EXPECT_FALSE(w.isConnectionPollRunning());
    EXPECT_FALSE(w.isShown());
}

TEST_F(FirstConnectionTest, HomeSuccessStepClosingAndRetryingTheWifi)
{
    auto& w = homeSetUp();
    // Closing before the check-in asks first.
    w.closeButton()->click();
    ConfirmDialog* question = nullptr;
    // The dialog may appear only after the click has returned, so it is waited for; the lambda
    // stores what it finds, and question is set once the wait succeeds.
    ASSERT_TRUE(waitFor([&] { return (question = dialogOf<ConfirmDialog>()) != nullptr; }));
    QStringList texts;
    for (QLabel* label : question->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.join('\n').contains("Your frame hasn't confirmed its connection yet."));
    // Declining must leave the wizard as it was; the short wait gives a wrong close time to
    // happen.
    question->reject();
    QTest::qWait(20);
    EXPECT_TRUE(w.isShown());

    // "Re-enter Wi-Fi password": step 3 with what was typed; Back leads to step 2.
    clock.advanceSeconds(200);
    // 200 s is well past the 120 s after which the retry button is offered.
    ASSERT_TRUE(waitFor([&] { return w.checkinSlow(); }));
    button("checkinRetry")->click();
    EXPECT_EQ(w.currentStep(), 3);
    // Leaving the success step ends the watch and clears its warning, so neither can act on the
    // wizard while the password is typed again.
    EXPECT_FALSE(w.isCheckinWatchRunning());
    EXPECT_FALSE(w.checkinSlow());
    EXPECT_EQ(w.homeSsidField()->text(), "HomeNet");
    w.backButton()->click();
    EXPECT_EQ(w.currentStep(), 2);
    EXPECT_FALSE(w.gateChecking());
}
