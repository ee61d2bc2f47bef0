// Frame commands over the frame's access point (a loopback peer) or
// Bluetooth (recorded), their dialogs, and ending a live session.

#include "tests/desktop/screens/frame_detail/frame_detail_fixture.h"

#include "tavelo_desktop/screens/frame_detail/frame_commands.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/widgets/confirm_dialog.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/window_notice.h"

#include <QDialog>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace tavelo;
using namespace tavelo::testing;

namespace {

// Sends commands from an opened frame screen and compares the status text with what the peer
// received and which Bluetooth calls were recorded. A test either starts from joined() or scripts
// the access point itself, then starts the services and opens the screen, in that order. Commands
// go straight through _sendFrameCommand() or through a dialog, whose task is left running while
// the test presses its buttons. The session tests also follow the connection detector's pause, the
// attempts to leave the network and the window notice.
const QString kOnOtherFrame =
    QStringLiteral("✗ This computer is connected to a different frame (Tavelo-FFFFFF). Connect to Hall and try again.");

class FrameCommandsTest : public FrameDetailFixture
{
protected:
    FrameCommandsTest()
    {
        // The lambda reads resumeSecondMs when the seams are adjusted, not here, so a test may
        // still change that member as long as it does so before opening the screen.
        adjustSeams = [this](FrameDetailScreen::Seams& s) {
            // Short, yet long enough for a loopback answer in a busy sanitizer run.
            s.timings.commandTimeoutMs = 1000;
            s.timings.sessionEndTimeoutMs = 1000;
            s.timings.resumeSecondMs = resumeSecondMs;
        };
    }

    int resumeSecondMs = 4; // 105 s become 420 ms

    void offAccessPoint() { framePeer.answer("GET", "/transfer_info", HttpAnswer::text("", 404)); }

    // Joined to this standalone frame, which accepts every command.
    FrameDetailScreen& joined()
    {
        onAccessPoint(QString::fromLatin1(kApSsid));
        // Answers are scripted by path alone, so the one for /command/test_display also serves
        // /command/test_display?color=color_bar. A test can replace one later by scripting the
        // same path again.
        for (const char* path : {"/command/next", "/command/clear_cache", "/command/test_display",
                                 "/command/generate_art", "/diag/restart", "/diag/shutdown"})
            framePeer.answer("POST", QString::fromLatin1(path), HttpAnswer::json("{}"));
        startServices({standaloneFrame()});
        FrameDetailScreen& s = openScreen(standaloneFrame());
        // EXPECT and not ASSERT: GoogleTest's ASSERT macros return without a value, which a
        // function returning a reference cannot do.
        EXPECT_TRUE(s._connectedToThisFrame());
        // Arriving at the frame starts a sync of its own. Waiting it out keeps that traffic and
        // its changes to the synced list from mixing with what the test does next.
        EXPECT_TRUE(waitForArrivalSync(s));
        return s;
    }

    // POSTs of commands (not the provisioning that arrival starts).
    QStringList commandPosts() const
    {
        QStringList out;
        for (const RecordedRequest& r : framePeer.requests()) {
            // Setting the time, provisioning and the schedule are posted without the user asking,
            // so they would upset the checks on the last or the number of commands.
            if (r.method != "POST" || r.path == QStringLiteral("/set_time")
                || r.path == QStringLiteral("/api/provision") || r.path == QStringLiteral("/schedule"))
                continue;
            // The query is put back on the path, so a test can compare the whole command, such as
            // /command/generate_art?style_id=-1; without a query no question mark is added.
            out << (r.query.isEmpty() ? r.path : r.path + QLatin1Char('?') + r.query.toString());
        }
        return out;
    }

    // Folds the outcome into accepted or not. A refusal because of another frame looks like any
    // other failure here, so tests that care about it call _sendFrameCommand() themselves.
    bool send(FrameDetailScreen& s, const QString& path, const QString& label)
    {
        return runTask(s._sendFrameCommand(path, label)) == FrameDetailScreen::CommandOutcome::accepted;
    }

    // Polls the screen's children until a visible dialog of type T turns up; an empty name accepts
    // any of them. The result is null if the wait runs out, so callers assert it before use.
    // Visibility matters because a closed dialog may still be a child of the screen.
    template<typename T>
    T* waitForDialog(const QString& name = {})
    {
        T* found = nullptr;
        waitFor([&] {
            for (T* d : screen->findChildren<T*>())
                if (d->isVisible() && (name.isEmpty() || d->objectName() == name))
                    found = d;
            return found != nullptr;
        });
        return found;
    }

    // Compares the whole label, case included, and gives null when no button bears it.
    QPushButton* button(QDialog* dialog, const QString& text)
    {
        for (QPushButton* b : dialog->findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        return nullptr;
    }
};

// --- sending ------------------------------------------------------------------------------

TEST_F(FrameCommandsTest, JoinedToTheFrameEachCommandIsAPostAndTheFramesAnswerIsReported)
{
    bleInRange = true; // in range too: Wi-Fi only
    FrameDetailScreen& s = joined();
    struct Case {
        QString path;
        QString label;
        QString shown;
    };
    // Next Photo has a wording of its own because rendering takes a while; the other labels are
    // simply followed by "sent!".
    const QList<Case> cases{
        {QStringLiteral("/command/next"), QStringLiteral("Next Photo"),
         QStringLiteral("✓ Next Photo — frame is rendering (takes ~30s)")},
        {QStringLiteral("/diag/restart"), QStringLiteral("Restart"), QStringLiteral("✓ Restart sent!")},
        {QStringLiteral("/command/clear_cache"), QStringLiteral("Remove all photos"),
         QStringLiteral("✓ Remove all photos sent!")},
        {QStringLiteral("/diag/shutdown"), QStringLiteral("Power Off"), QStringLiteral("✓ Power Off sent!")},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(send(s, c.path, c.label)) << c.path.toStdString();
        EXPECT_EQ(s.statusMessage(), c.shown);
        // Only the path is compared, which also shows that these commands carry no query.
        EXPECT_EQ(commandPosts().last(), c.path);
    }
    EXPECT_TRUE(bleCalls.isEmpty());

    // From here the same command fails in two ways: first the frame answers with an error status,
    // then it answers too late.
    framePeer.answer("POST", QStringLiteral("/diag/restart"), HttpAnswer::text("busy", 500));
    EXPECT_FALSE(send(s, QStringLiteral("/diag/restart"), QStringLiteral("Restart")));
    EXPECT_EQ(s.statusMessage(), QStringLiteral("✗ Restart failed"));
    // The answer comes after 3000 ms, but the command gives up after 1000 ms, so the late success
    // counts as a failure.
    framePeer.answer("POST", QStringLiteral("/diag/restart"), HttpAnswer::json("{}").withDelay(3000));
    EXPECT_FALSE(send(s, QStringLiteral("/diag/restart"), QStringLiteral("Restart")));
    EXPECT_EQ(s.statusMessage(), QStringLiteral("✗ Restart failed"));
    EXPECT_FALSE(lines.filter(QStringLiteral("[Command] WiFi failed: ")).isEmpty());
}

TEST_F(FrameCommandsTest, OnlyInBluetoothRangeOnlyTheNextPhotoGoesOverBluetooth)
{
    offAccessPoint();
    bleInRange = true;
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());

    EXPECT_TRUE(send(s, QStringLiteral("/command/next"), QStringLiteral("Next Photo")));
    EXPECT_EQ(s.statusMessage(), QStringLiteral("✓ Next Photo sent via BLE!"));
    // The next photo has no path over Bluetooth: it travels as a wake call addressed by the
    // frame's access point name.
    EXPECT_EQ(bleCalls, QStringList{QStringLiteral("wake Tavelo-A1B2C3")});

    // Drops the wake call, so that the empty list below covers just the commands in this table.
    bleCalls.clear();
    const QList<QPair<QString, QString>> noBluetoothForm{
        {QStringLiteral("/diag/restart"), QStringLiteral("Restart")},
        {QStringLiteral("/command/test_display?color=white"), QStringLiteral("Test display (white)")},
        {QStringLiteral("/command/generate_art?style_id=3"), QStringLiteral("Generate Art")},
        {QStringLiteral("/diag/shutdown"), QStringLiteral("Power Off")},
    };
    // Bluetooth is still in range here, so each failure comes from the command and not from the
    // distance.
    for (const auto& [path, label] : noBluetoothForm) {
        EXPECT_FALSE(send(s, path, label));
        EXPECT_EQ(s.statusMessage(), QStringLiteral("✗ ") + label + QStringLiteral(" failed"));
    }
    EXPECT_TRUE(bleCalls.isEmpty());
    EXPECT_TRUE(commandPosts().isEmpty());

    // A failed Bluetooth clear reports the command's failure.
    bleCallResult = false;
    EXPECT_FALSE(send(s, QStringLiteral("/command/clear_cache"), QStringLiteral("Remove all photos")));
    EXPECT_EQ(s.statusMessage(), QStringLiteral("✗ Remove all photos failed"));
}

TEST_F(FrameCommandsTest, OnAnotherFramesAccessPointAndOutOfRangeNothingIsSent)
{
    onAccessPoint(QStringLiteral("Tavelo-FFFFFF"));
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());
    // The refusal only means something if the screen already knows it is on another frame's
    // network.
    ASSERT_TRUE(s._connectedToOtherFrame());
    // Called directly because send() would not tell otherFrame from an ordinary failure.
    EXPECT_EQ(runTask(s._sendFrameCommand(QStringLiteral("/command/next"), QStringLiteral("Next Photo"))),
              FrameDetailScreen::CommandOutcome::otherFrame);
    EXPECT_EQ(s.statusMessage(), kOnOtherFrame);
    EXPECT_TRUE(commandPosts().isEmpty());
    EXPECT_TRUE(bleCalls.isEmpty());
}

TEST_F(FrameCommandsTest, AnAccessPointThatTurnedIntoAnotherFramesIsAskedBeforeTheCommandGoes)
{
    FrameDetailScreen& s = joined();
    // The detector has not looked again yet; the access point says whose it is now.
    onAccessPoint(QStringLiteral("Tavelo-FFFFFF"));
    // The detector must still hold its old view. Otherwise the refusals below could come from that
    // view and would not show that the access point is asked again right before each post.
    ASSERT_TRUE(s._connectedToThisFrame());
    for (const auto& [path, label] :
         QList<QPair<QString, QString>>{{QStringLiteral("/command/next"), QStringLiteral("Next Photo")},
                                        {QStringLiteral("/diag/restart"), QStringLiteral("Restart")},
                                        {QStringLiteral("/diag/shutdown"), QStringLiteral("Power Off")}}) {
        EXPECT_EQ(runTask(s._sendFrameCommand(path, label)), FrameDetailScreen::CommandOutcome::otherFrame);
        EXPECT_EQ(s.statusMessage(), kOnOtherFrame);
    }
    EXPECT_TRUE(commandPosts().isEmpty());

    // A frame reporting an id that is not this frame's is another frame, whatever its Wi-Fi name says.
    framePeer.answer("GET", "/transfer_info",
                     HttpAnswer::json(R"({"ssid":"Tavelo-A1B2C3","frame_id":"local-ffffff"})"));
    EXPECT_EQ(runTask(s._sendFrameCommand(QStringLiteral("/command/next"), QStringLiteral("Next Photo"))),
              FrameDetailScreen::CommandOutcome::otherFrame);
    EXPECT_TRUE(commandPosts().isEmpty());
}

// --- dialogs ---------------------------------------------------------------------------------

TEST_F(FrameCommandsTest, PickersSendTheChosenStyleAndColour)
{
    FrameDetailScreen& s = joined();
    bool done = false;
    // The task stays pending until its dialog closes, so running it to the end here would leave
    // nobody to press a button. The callback sets done once it finishes.
    QCoro::connect(s._showArtStylePicker(), &s, [&] { done = true; });
    QDialog* art = waitForDialog<QDialog>(QStringLiteral("artStyleDialog"));
    ASSERT_TRUE(art);
    TappableFrame* random = nullptr;
    // A tile without the property would read as 0, so looking for -1 cannot pick one up by
    // accident.
    for (TappableFrame* tile : art->findChildren<TappableFrame*>())
        if (tile->property("styleId").toInt() == -1)
            random = tile;
    ASSERT_TRUE(random);
    random->onTap();
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(commandPosts().last(), QStringLiteral("/command/generate_art?style_id=-1"));
    EXPECT_EQ(s.statusMessage(), QStringLiteral("✓ Generate Art sent!"));

    // Without this reset the next wait would end at once on the first picker's result.
    done = false;
    QCoro::connect(s._showTestDisplayPicker(), &s, [&] { done = true; });
    QDialog* test = waitForDialog<QDialog>(QStringLiteral("testDisplayDialog"));
    ASSERT_TRUE(test);
    // The caption "Color bar" becomes color_bar both in the query and in the label of the status
    // message.
    button(test, QStringLiteral("Color bar"))->click();
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(commandPosts().last(), QStringLiteral("/command/test_display?color=color_bar"));
    EXPECT_EQ(s.statusMessage(), QStringLiteral("✓ Test display (color_bar) sent!"));
}

TEST_F(FrameCommandsTest, CancellingOrDismissingAnyDialogSendsNothing)
{
    // The frame holds the photo, so the arrival's list sync keeps it too.
    framePeer.answer("GET", "/images", HttpAnswer::json(R"({"images":[{"image_id":"beach"}]})"));
    FrameDetailScreen& s = joined();
    FrameConfig withPhotos = s.frame();
    withPhotos.syncedImages = {SyncedImage{QStringLiteral("beach"), QStringLiteral("/p/beach.jpg")}};
    // Puts one photo in the synced list, so a remove-all that went ahead despite being cancelled
    // would show as an empty list at the end.
    runTask(s._changeFrame(becomes(withPhotos), false));
    // Compared as a difference, so the check does not depend on what was posted before the
    // dialogs.
    const int postsBefore = commandPosts().size();
    // Functions rather than tasks, because each dialog is opened twice and every opening needs a
    // fresh task: four openers and two ways out make eight dialogs.
    const QList<std::function<QCoro::Task<void>()>> openers{
        [&] { return s._confirmAndSendCommand(); },
        [&] { return s._showTestDisplayPicker(); },
        [&] { return s._clearCache(); },
        [&] { return s._showArtStylePicker(); },
    };
    for (int i = 0; i < openers.size(); ++i) {
        for (bool escape : {false, true}) {
            bool done = false;
            QCoro::connect(openers[i](), &s, [&] { done = true; });
            QDialog* dialog = waitForDialog<QDialog>();
            // Streams the index so that a failure tells which opener showed no dialog.
            ASSERT_TRUE(dialog) << i;
            if (escape)
                dialog->reject(); // Escape or a click outside
            else
                button(dialog, QStringLiteral("Cancel"))->click();
            ASSERT_TRUE(waitFor([&] { return done; })) << i;
            // Gives a command sent late a moment to reach the peer, where the count after the
            // loops would include it.
            settle(20);
        }
    }
    EXPECT_EQ(commandPosts().size(), postsBefore);
    EXPECT_EQ(s.frame().syncedImages.size(), 1);
}

TEST_F(FrameCommandsTest, RemoveAllEmptiesTheSyncedListButReportsSuccessOnlyWhenTheFrameTookIt)
{
    FrameDetailScreen& s = joined();
    FrameConfig withPhotos = s.frame();
    withPhotos.syncedImages = {SyncedImage{QStringLiteral("beach"), QStringLiteral("/p/beach.jpg")}};
    runTask(s._changeFrame(becomes(withPhotos), false));
    // The refusal comes first, while the list still holds the photo, so the first pass shows that
    // the list is emptied even though the frame said no.
    framePeer.answer("POST", QStringLiteral("/command/clear_cache"), HttpAnswer::text("no", 500));
    // By the second pass the list is already empty; the dialog must still open, and only the
    // message changes with the frame's answer.
    for (bool accepted : {false, true}) {
        if (accepted)
            framePeer.answer("POST", QStringLiteral("/command/clear_cache"), HttpAnswer::json("{}"));
        bool done = false;
        QCoro::connect(s._clearCache(), &s, [&] { done = true; });
        ConfirmDialog* dialog = waitForDialog<ConfirmDialog>();
        ASSERT_TRUE(dialog);
        dialog->confirmButton()->click();
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_TRUE(s.frame().syncedImages.isEmpty());
        // The stored frame is checked as well as the screen's, since the emptied list has to
        // outlast the screen.
        EXPECT_TRUE(stored(s.frame().id)->syncedImages.isEmpty());
        // Success has its own sentence here in place of the usual "sent!", while failure keeps the
        // general form.
        EXPECT_EQ(s.statusMessage(), accepted ? QStringLiteral("✓ All photos removed from the frame")
                                              : QStringLiteral("✗ Remove all photos failed"));
    }
}

// --- ending a session ----------------------------------------------------------------------

TEST(SleepWording, DelaysAreWordedInWholeMinutes)
{
    // The values sit on both sides of each change. Up to 10 it is a few seconds; above that,
    // minutes are rounded to the nearest, halves up: 89 / 60 is 1.48 and gives 1, 90 / 60 is 1.5
    // and gives 2. The plural starts at 2.
    const QList<QPair<std::optional<int>, QString>> cases{
        {std::nullopt, QStringLiteral("shortly")},  {10, QStringLiteral("in a few seconds")},
        {11, QStringLiteral("in about 0 minute")},  {29, QStringLiteral("in about 0 minute")},
        {30, QStringLiteral("in about 1 minute")},  {89, QStringLiteral("in about 1 minute")},
        {90, QStringLiteral("in about 2 minutes")}, {600, QStringLiteral("in about 10 minutes")},
    };
    // A missing delay is printed as -1 in a failure message, which no case uses as a real value.
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(sleepWording(seconds), text) << seconds.value_or(-1);
}

TEST_F(FrameCommandsTest, EndingTheSessionPausesDetectionLeavesTheNetworkAndResumesLater)
{
    // 105 s become 2.1 s: a slow (sanitizer) run still sees the pause before the resume.
    resumeSecondMs = 20;
    FrameDetailScreen& s = joined();
    ConnectionDetector& detector = services->connectionDetector();
    // The frame accepts the end, but its body holds no readable delay, so the notice says
    // "shortly" and the session still ends.
    framePeer.answer("POST", QStringLiteral("/transfer_complete"), HttpAnswer::text("not json"));
    // A failed leave is what makes the resume wait: this computer is still on the frame's network,
    // where detection would find the same frame again.
    leaveResult = {false, QStringLiteral("netsh failed")};
    runTask(s._endSessionAndSleep());
    EXPECT_TRUE(detector.isPaused());
    // The detector keeps the name of the network whose session ended, here the frame's own access
    // point.
    EXPECT_EQ(detector.endedSessionSsid(), QString::fromLatin1(kApSsid));
    EXPECT_EQ(s.connectionContext().mode, ConnectionMode::homeNetwork);
    EXPECT_EQ(s.connectionContext().message, QStringLiteral("Session ended — frame runs on its own"));
    // Counts attempts, so the failed one is included.
    EXPECT_EQ(leaves, 1);
    // Leaving failed, the session ended all the same; detection waits for (90 + 15) s.
    // Told once, as a caution in the window's notice, with why; the page's status says nothing beside it.
    EXPECT_EQ(s.statusMessage(), QString());
    const WindowNoticeHost* notice = WindowNoticeHost::find(&s);
    ASSERT_TRUE(notice && notice->current());
    EXPECT_EQ(notice->current()->kind, Notice::Kind::caution);
    EXPECT_EQ(notice->text(),
              QStringLiteral("Frame will sleep shortly, but this computer could not leave its Wi-Fi: netsh failed"));
    // The detector belongs to the services and not to the screen, so it must not stay paused
    // because the screen was closed.
    s.dispose(); // the resume runs after closing too
    // 100 ms is far below the 105 x 20 = 2100 ms of the pause, so a resume brought on by closing
    // the screen would show here.
    settle(100);
    EXPECT_TRUE(detector.isPaused());
    // The 30000 ms are only an upper limit for a slow run; the wait ends as soon as detection
    // resumes.
    EXPECT_TRUE(waitFor([&] { return !detector.isPaused(); }, 30000));
}

TEST_F(FrameCommandsTest, LeavingTheNetworkResumesAtOnceAndTheAnnouncedDelayIsWorded)
{
    FrameDetailScreen& s = joined();
    // 30 s is the smallest delay worded as one minute, so the notice below also shows that the
    // frame's number reaches sleepWording().
    framePeer.answer("POST", QStringLiteral("/transfer_complete"), HttpAnswer::json(R"({"sleep_in_seconds":30})"));
    bool done = false;
    QCoro::connect(s._endSessionAndSleep(), &s, [&] { done = true; });
    // The progress text may come and go between two looks. Accepting done as well keeps a fast run
    // from failing here.
    EXPECT_TRUE(waitFor([&] { return s.statusMessage() == QStringLiteral("Leaving the frame's Wi-Fi...") || done; }));
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(s.statusMessage(), QString()) << "the notice tells the end, once";
    const WindowNoticeHost* notice = WindowNoticeHost::find(&s);
    ASSERT_TRUE(notice && notice->current());
    EXPECT_EQ(notice->current()->kind, Notice::Kind::success);
    EXPECT_EQ(notice->text(), QStringLiteral("Frame will sleep in about 1 minute, then follow its schedule"));
    // Leaving succeeded, so there is no frame network left to stay away from, and the pause is
    // already over when the task finishes.
    EXPECT_FALSE(services->connectionDetector().isPaused());
}

TEST_F(FrameCommandsTest, AFailedEndChangesNothing)
{
    FrameDetailScreen& s = joined();
    ConnectionDetector& detector = services->connectionDetector();
    // Two failures are tried on the same screen: the frame refuses, then it answers later than the
    // time-out allows.
    framePeer.answer("POST", QStringLiteral("/transfer_complete"), HttpAnswer::text("no", 500));
    runTask(s._endSessionAndSleep());
    EXPECT_EQ(s.statusMessage(), QStringLiteral("✗ Failed to end session"));
    framePeer.answer("POST", QStringLiteral("/transfer_complete"), HttpAnswer::json("{}").withDelay(3000));
    runTask(s._endSessionAndSleep());
    // This test's time-out, said in whole seconds.
    EXPECT_EQ(s.statusMessage(), QStringLiteral("✗ The frame did not answer within 1 s"));
    // Checked after both failures: with no pause, no remembered network, the mode still direct and
    // no attempt to leave, the session goes on as before and can be ended again.
    EXPECT_FALSE(detector.isPaused());
    EXPECT_FALSE(detector.endedSessionSsid().has_value());
    EXPECT_EQ(s.connectionContext().mode, ConnectionMode::directTransfer);
    EXPECT_EQ(leaves, 0);
}

TEST_F(FrameCommandsTest, OnAnotherFramesAccessPointTheSessionIsNotEnded)
{
    onAccessPoint(QStringLiteral("Tavelo-FFFFFF"));
    // The peer would accept the end of the session, so the missing request proves that the screen
    // held it back and not that the frame refused.
    framePeer.answer("POST", QStringLiteral("/transfer_complete"), HttpAnswer::json("{}"));
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());
    runTask(s._endSessionAndSleep());
    EXPECT_EQ(s.statusMessage(), kOnOtherFrame);
    EXPECT_TRUE(framePeer.requestsTo(QStringLiteral("/transfer_complete")).isEmpty());
    EXPECT_FALSE(services->connectionDetector().isPaused());
    EXPECT_TRUE(logged(QStringLiteral(
        "[FrameGate] ⛔ End of session not sent: connected AP is Tavelo-FFFFFF, this frame is Tavelo-A1B2C3")));

    // Power off there: out of range, nothing is posted.
    bool done = false;
    // Started without waiting, since the confirmation has to be pressed before the task can
    // finish.
    QCoro::connect(s._confirmShutdown(), &s, [&] { done = true; });
    ConfirmDialog* dialog = waitForDialog<ConfirmDialog>();
    ASSERT_TRUE(dialog);
    // The capitals matter: this is the plain power-off dialog. While joined, a different one
    // titled "Power off frame?" offers sleep instead.
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Power Off Frame?"));
    dialog->confirmButton()->click();
    ASSERT_TRUE(waitFor([&] { return done; }));
    // Confirming is not enough; the command still passes the check for another frame, which also
    // sets the status below.
    EXPECT_TRUE(framePeer.requestsTo(QStringLiteral("/diag/shutdown")).isEmpty());
    EXPECT_EQ(s.statusMessage(), kOnOtherFrame);
}

TEST_F(FrameCommandsTest, PowerOffWhileJoinedPutsTheFrameToSleepInstead)
{
    FrameDetailScreen& s = joined();
    // Only the end of the session needs an answer here; joined() has already scripted
    // /diag/shutdown to succeed, so a shutdown sent by mistake would be recorded and not just
    // fail.
    framePeer.answer("POST", QStringLiteral("/transfer_complete"), HttpAnswer::json(R"({"sleep_in_seconds":10})"));
    bool done = false;
    QCoro::connect(s._confirmShutdown(), &s, [&] { done = true; });
    ConfirmDialog* dialog = waitForDialog<ConfirmDialog>();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Power off frame?"));
    // The button names what will really happen, as confirming takes the same path as ending the
    // session.
    EXPECT_EQ(dialog->confirmButton()->text(), QStringLiteral("Sleep frame"));
    dialog->confirmButton()->click();
    ASSERT_TRUE(waitFor([&] { return done; }));
    // Exactly one request: the confirmation ends the session once, and no shutdown goes out before
    // or after it.
    EXPECT_EQ(framePeer.requestsTo(QStringLiteral("/transfer_complete")).size(), 1);
    EXPECT_TRUE(framePeer.requestsTo(QStringLiteral("/diag/shutdown")).isEmpty());
}

} // namespace
