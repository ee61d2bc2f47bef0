// The Schedule and Settings tabs of a frame's screen: a standalone frame's
// live schedule over its access point (a loopback peer), a home frame's
// record edits (pushed to a loopback remote server in remote mode), the hour
// picker, the maintenance and firmware rows, and removing the frame.

#include "tests/desktop/screens/frame_detail/frame_detail_fixture.h"

#include "tavelo_desktop/screens/firmware/firmware_dialog.h"
#include "tavelo_desktop/screens/frame_detail/schedule_tab.h"
#include "tavelo_desktop/screens/frame_detail/settings_tab.h"
#include "tavelo_desktop/server/server_request.h"
#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_desktop/widgets/confirm_dialog.h"
#include "tavelo_desktop/widgets/toggle_switch.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/json.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace tavelo;
using namespace tavelo::testing;

namespace {

// These tests open the whole frame screen and work its Schedule and Settings tabs through their
// widgets. joined() puts a standalone frame on its own access point, where a change goes out as a
// POST to the loopback peer; openHome() opens a home frame, whose changes go into the stored
// record and, in remote mode, on to the remote server. The peer's answers must be set before the
// services start. Pickers and dialogs are windows of their own, so helpers wait for them among the
// top-level widgets. A test that starts twice drops the screen before the services.
class TabsTest : public FrameDetailFixture
{
protected:
    void offAccessPoint() { framePeer.answer("GET", "/transfer_info", HttpAnswer::text("", 404)); }

    // On this frame's access point, whose schedule reads `schedule`.
    FrameDetailScreen& joined(const QByteArray& schedule = R"({"wake_hour_start":7,"wake_hour_end":23,)"
                                                           R"("update_interval_minutes":30})")
    {
        // The network and the schedule answer are in place before the services start, so the first
        // look at the peer already finds them.
        onAccessPoint(QString::fromLatin1(kApSsid));
        framePeer.answer("GET", "/schedule", HttpAnswer::json(schedule));
        startServices({standaloneFrame()});
        FrameDetailScreen& s = openScreen(standaloneFrame());
        // The arrival's schedule and firmware version are taken over before the test goes on.
        EXPECT_TRUE(waitFor([&] {
            // The log line marks the fetched schedule and the version marks the firmware answer.
            // Both have to be in, or a late one could land in the middle of a test's own change.
            return !lines.filter(QStringLiteral("Fetched schedule: ")).isEmpty()
                   && s.firmwareVersion() == QStringLiteral("2.9.4");
        }, 30000));
        settle(100);
        // Tab 1 is Schedule and tab 2 is Settings in these tests.
        s.selectTab(1);
        return s;
    }

    // Builds a fresh record on each call, always with the same id, so homeFrame().id can be used
    // to look up the frame that was opened.
    static FrameConfig homeFrame()
    {
        FrameConfig f = frame(QStringLiteral("home-frame-1"), FrameMode::home);
        f.name = QStringLiteral("Living room");
        return f;
    }

    // A home frame is not reached over an access point, so the peer is set to answer as if there
    // were none. With remoteMode the services also pass changes on to the remote server.
    FrameDetailScreen& openHome(const FrameConfig& f, bool remoteMode = false)
    {
        offAccessPoint();
        startServices({f}, remoteMode);
        FrameDetailScreen& s = openScreen(f);
        s.selectTab(1);
        return s;
    }

    // The screen also reads /schedule with GET, so the method is checked as well. The number of
    // these posts tells the tests whether a change was sent.
    QList<RecordedRequest> schedulePosts() const
    {
        QList<RecordedRequest> posts;
        for (const RecordedRequest& r : framePeer.requests())
            if (r.method == "POST" && r.path == QStringLiteral("/schedule"))
                posts << r;
        return posts;
    }

    // Gives null for a label that is not there. The tests click the result directly, so a wrong
    // label ends the test run with a crash, not a failed check.
    QPushButton* chip(const QString& label) const
    {
        for (QPushButton* c : screen->scheduleTab()->intervalChips())
            if (c->text() == label)
                return c;
        return nullptr;
    }

    // Empty when the window has no notice host, so a missing notice shows up as a failed text
    // comparison.
    QString notice() const
    {
        WindowNoticeHost* host = WindowNoticeHost::find(screen.get());
        return host ? host->text() : QString();
    }

    // The open hour picker, once it shows.
    QWidget* picker() const
    {
        QWidget* found = nullptr;
        // Looks again until the picker is there, since it opens after the click has returned. On a
        // timeout the result is null, which callers check before using it. Asking for a visible
        // one skips a closed picker that is not deleted yet.
        waitFor([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == QStringLiteral("hourPickerDialog") && w->isVisible())
                    found = w;
            return found != nullptr;
        });
        return found;
    }

    static QPushButton* hourChip(QWidget* dialog, const QString& label)
    {
        for (QPushButton* b : dialog->findChildren<QPushButton*>(QStringLiteral("hourChip")))
            if (b->text() == label)
                return b;
        return nullptr;
    }

    // The same wait for a dialog of a given type, narrowed by object name when one is given. The
    // name matters for plain QDialog, which every dialog class also matches.
    template<typename T>
    T* shown(const QString& name = {}) const
    {
        T* found = nullptr;
        waitFor([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<T*>(w); d && d->isVisible() && (name.isEmpty() || w->objectName() == name))
                    found = d;
            return found != nullptr;
        });
        return found;
    }

    static QPushButton* button(QWidget* in, const QString& text)
    {
        for (QPushButton* b : in->findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        return nullptr;
    }

    static QStringList texts(QWidget* in)
    {
        QStringList all;
        // Visibility is asked relative to the given widget, so hidden rows are left out even while
        // the window itself is not on screen.
        for (QLabel* label : in->findChildren<QLabel*>())
            if (label->isVisibleTo(in))
                all << label->text();
        return all;
    }

    // The in-app server has heard from the frame, so it keeps a status for it.
    void frameCheckedIn(const QString& id)
    {
        // The request goes straight to the server's handler, without a socket, and looks like a
        // frame asking for its status. The pending note needs this, as it is taken from the status
        // the server keeps.
        ServerRequest request;
        request.method = QStringLiteral("GET");
        request.path = QStringLiteral("/api/status");
        request.query.addQueryItem(QStringLiteral("id"), id);
        request.query.addQueryItem(QStringLiteral("firmware_version"), QStringLiteral("2.9.4"));
        runTask(services->photoServer().handleRequest(request));
    }
};

// --- a standalone frame's schedule -----------------------------------------------------

TEST_F(TabsTest, AllDayShowsTheSwitchOnAndNoTimesWhileOneHourShortShowsBoth)
{
    // Hours 0 to 24 mean all day. The second half of the test uses 0 to 23, one hour short, which
    // is an ordinary schedule with its times shown.
    FrameDetailScreen& s = joined(R"({"wake_hour_start":0,"wake_hour_end":24,"update_interval_minutes":30})");
    ScheduleTab* tab = s.scheduleTab();
    EXPECT_TRUE(tab->isVisible());
    EXPECT_TRUE(tab->runAllDaySwitch()->isChecked());
    EXPECT_FALSE(tab->timeRow()->isVisibleTo(tab));
    QStringList labels;
    for (QPushButton* c : tab->intervalChips())
        labels << c->text();
    EXPECT_EQ(labels.join(QLatin1Char(' ')), QStringLiteral("1m 2m 5m 10m 15m 30m 1h 2h 4h 8h 12h 24h"));
    EXPECT_EQ(tab->selectedIntervalLabel(), QStringLiteral("30m"));
    EXPECT_EQ(tab->statusLine()->text(), QStringLiteral("Changes apply to the frame immediately"));
    EXPECT_FALSE(tab->pendingRow()->isVisibleTo(tab)) << "no pending note for a standalone frame";
    // The screen goes first because it works on the services. The order is the same wherever a
    // test starts over.
    screen.reset();
    services.reset();

    FrameDetailScreen& t = joined(R"({"wake_hour_start":0,"wake_hour_end":23,"update_interval_minutes":30})");
    // The old pointer belonged to the screen that was just destroyed, so it has to be fetched
    // again.
    tab = t.scheduleTab();
    EXPECT_FALSE(tab->runAllDaySwitch()->isChecked());
    EXPECT_TRUE(tab->timeRow()->isVisibleTo(tab));
    // Hour 0 reads "12 AM" and hour 23 "11 PM".
    EXPECT_EQ(tab->wakeButton()->text(), QStringLiteral("12 AM"));
    EXPECT_EQ(tab->sleepButton()->text(), QStringLiteral("11 PM"));
    EXPECT_TRUE(texts(tab).contains(QStringLiteral("to")));
    EXPECT_TRUE(texts(tab).contains(QStringLiteral("Frame sleeps outside these hours")));
}

TEST_F(TabsTest, TurningAllDayOffSendsSevenToElevenWithTheCurrentInterval)
{
    FrameDetailScreen& s = joined(R"({"wake_hour_start":0,"wake_hour_end":24,"update_interval_minutes":30})");
    s.scheduleTab()->runAllDaySwitch()->click();
    // Waits for the post and for the end of the update, so the checks below do not run while the
    // answer is still on its way.
    ASSERT_TRUE(waitFor([&] { return !s.isUpdatingSchedule() && schedulePosts().size() == 1; }));
    const RecordedRequest post = schedulePosts().first();
    // From 0 to 24 the switch goes to 7 and 23, while the interval of 30 is sent along unchanged.
    // The bytes are compared, so the order of the fields counts too.
    EXPECT_EQ(post.body, QByteArray(R"({"wake_hour_start":7,"wake_hour_end":23,"update_interval_minutes":30})"));
    EXPECT_EQ(post.header("Content-Type"), QByteArray("application/json"));
}

TEST_F(TabsTest, AChipSendsItsMinutesAndTheFramesAnswerIsShownAndStored)
{
    FrameDetailScreen& s = joined();
    // The answer names just one field, and it differs from what was sent. The frame's 22 wins over
    // the 23 in the request, while the start of 7 and the new interval of 60 are kept from the
    // request.
    framePeer.answer("POST", "/schedule", HttpAnswer::json(R"({"wake_hour_end":22})"));
    chip(QStringLiteral("1h"))->click();
    ASSERT_TRUE(waitFor([&] { return !s.isUpdatingSchedule() && schedulePosts().size() == 1; }));
    settle(50);
    EXPECT_EQ(schedulePosts().first().body,
              QByteArray(R"({"wake_hour_start":7,"wake_hour_end":23,"update_interval_minutes":60})"));
    EXPECT_EQ(s.wakeHourStart(), 7);
    EXPECT_EQ(s.wakeHourEnd(), 22);
    EXPECT_EQ(s.updateIntervalMinutes(), 60);
    EXPECT_EQ(s.scheduleTab()->sleepButton()->text(), QStringLiteral("10 PM"));
    EXPECT_EQ(s.scheduleTab()->selectedIntervalLabel(), QStringLiteral("1h"));
    EXPECT_EQ(notice(), QStringLiteral("Schedule updated!"));
    const FrameConfig saved = *stored(QStringLiteral("local-a1b2c3"));
    EXPECT_EQ(saved.wakeTime, QStringLiteral("07:00"));
    EXPECT_EQ(saved.sleepTime, QStringLiteral("22:00"));
    // The stored record has two interval fields, and both must follow the change.
    EXPECT_EQ(saved.updateIntervalMinutes, 60);
    EXPECT_EQ(saved.refreshIntervalMinutes, 60);

    // The end of the day is kept as the last minute.
    framePeer.answer("POST", "/schedule", HttpAnswer::json("{}"));
    // An empty object changes nothing, so the values sent stand: 0 to 24. As a time of day 24 is
    // stored as "23:59", not as "24:00" or "00:00".
    s.scheduleTab()->runAllDaySwitch()->click();
    ASSERT_TRUE(waitFor([&] { return !s.isUpdatingSchedule() && schedulePosts().size() == 2; }));
    settle(50);
    EXPECT_TRUE(s.scheduleTab()->runAllDaySwitch()->isChecked());
    EXPECT_EQ(stored(QStringLiteral("local-a1b2c3"))->wakeTime, QStringLiteral("00:00"));
    EXPECT_EQ(stored(QStringLiteral("local-a1b2c3"))->sleepTime, QStringLiteral("23:59"));
}

TEST_F(TabsTest, ARefusedChangeKeepsTheShownValuesAndFreesTheControls)
{
    FrameDetailScreen& s = joined();
    // Taken before the first attempt, to compare the whole record at the end and not just the
    // interval.
    const auto before = stored(QStringLiteral("local-a1b2c3"));
    struct Case {
        HttpAnswer answer;
        QString description;
    };
    // Two ways to fail: the frame refuses with a status code, or it accepts but answers with
    // something that cannot be read as a schedule. Either way nothing may be taken over.
    const Case cases[] = {
        {HttpAnswer::text("bad interval", 400), QStringLiteral("Failed: 400")},
        {HttpAnswer::json(R"({"wake_hour_end":"late"})"), QStringLiteral("The frame's answer is not a schedule")},
    };
    int posts = 0;
    for (const Case& c : cases) {
        framePeer.answer("POST", "/schedule", c.answer);
        chip(QStringLiteral("5m"))->click();
        // Earlier requests stay in the peer's list, so the expected number grows with each case:
        // 1, then 2.
        ++posts;
        ASSERT_TRUE(waitFor([&] { return !s.isUpdatingSchedule() && schedulePosts().size() == posts; }));
        settle(30);
        EXPECT_EQ(notice(), QStringLiteral("Failed to update schedule: ") + c.description);
        EXPECT_TRUE(logged(QStringLiteral("[FrameDetail] Schedule update failed: ") + c.description));
        // Still the 30 that was fetched, not the 5 that was tried, and the controls are usable
        // again for another try.
        EXPECT_EQ(s.updateIntervalMinutes(), 30);
        EXPECT_EQ(s.scheduleTab()->selectedIntervalLabel(), QStringLiteral("30m"));
        EXPECT_TRUE(s.scheduleTab()->groups()->isEnabled());
        EXPECT_EQ(s.scheduleTab()->statusLine()->text(), QStringLiteral("Changes apply to the frame immediately"));
    }
    EXPECT_EQ(stored(QStringLiteral("local-a1b2c3"))->toJson(), before->toJson());
}

TEST_F(TabsTest, WhileARequestRunsTheLineReadsApplyingAndAnotherChangeIsDropped)
{
    FrameDetailScreen& s = joined();
    // The delay holds the request open long enough to look at the screen in between and to try a
    // second change.
    framePeer.answer("POST", "/schedule", HttpAnswer::json("{}").withDelay(400));
    chip(QStringLiteral("2h"))->click();
    // True as soon as the click returns, before the frame has answered. This is what keeps a
    // second change out.
    ASSERT_TRUE(s.isUpdatingSchedule());
    EXPECT_EQ(s.scheduleTab()->statusLine()->text(), QStringLiteral("Applying…"));
    EXPECT_FALSE(s.scheduleTab()->groups()->isEnabled());
    // The chip sits in a disabled group, and a disabled button ignores click(). The direct call
    // after it goes past the widgets and so tests the method's own guard.
    chip(QStringLiteral("4h"))->click();
    runTask(s._updateStandaloneSchedule(1, 2, 3));
    ASSERT_TRUE(waitFor([&] { return !s.isUpdatingSchedule(); }));
    settle(100);
    EXPECT_EQ(schedulePosts().size(), 1);
    // 120 is the "2h" of the first click. Neither "4h" nor the odd values 1, 2, 3 got through, and
    // the single post shows they were not queued either.
    EXPECT_EQ(s.updateIntervalMinutes(), 120);
    EXPECT_EQ(s.scheduleTab()->statusLine()->text(), QStringLiteral("Changes apply to the frame immediately"));
}

TEST_F(TabsTest, AwayFromTheAccessPointOrOnAnotherFramesTheScheduleIsDimmedAndSendsNothing)
{
    // Being away and being joined to some other frame must look the same here: it takes this
    // frame's own network to change its schedule.
    for (const bool otherFrame : {false, true}) {
        SCOPED_TRACE(otherFrame ? "another frame's access point" : "away");
        if (otherFrame)
            onAccessPoint(QStringLiteral("Tavelo-FFFFFF"));
        else
            offAccessPoint();
        startServices({standaloneFrame()});
        FrameDetailScreen& s = openScreen(standaloneFrame());
        s.selectTab(1);
        ScheduleTab* tab = s.scheduleTab();
        EXPECT_TRUE(tab->groupsDimmed());
        EXPECT_FALSE(tab->groups()->isEnabled());
        EXPECT_EQ(tab->statusLine()->text(), QStringLiteral("Connect to the frame to change its schedule"));
        chip(QStringLiteral("1h"))->click();
        tab->runAllDaySwitch()->click();
        // This would open the hour picker, the other two would send a post. The wait after them
        // gives a wrong request time to arrive.
        tab->wakeButton()->click();
        settle(100);
        EXPECT_TRUE(schedulePosts().isEmpty());
        // Still the interval from the record. The "1h" chip would have made it 60.
        EXPECT_EQ(s.updateIntervalMinutes(), 120);
        screen.reset();
        services.reset();
        // Drops this round's answers, so the next network starts from a clean peer.
        framePeer.clearScript();
    }
}

// --- the hour picker -------------------------------------------------------------------

TEST_F(TabsTest, ThePickerAnswersTheTappedHourAndNothingWhenCancelledOrLeft)
{
    FrameDetailScreen& s = joined();
    s.scheduleTab()->wakeButton()->click();
    QWidget* dialog = picker();
    ASSERT_NE(dialog, nullptr);
    QStringList selected;
    for (QPushButton* b : dialog->findChildren<QPushButton*>(QStringLiteral("hourChip")))
        if (b->property("selected").toBool())
            selected << b->text();
    // Exactly one hour is marked, the one the schedule has now.
    EXPECT_EQ(selected, QStringList{QStringLiteral("7 AM")});
    EXPECT_TRUE(texts(dialog).contains(QStringLiteral("Morning")));
    EXPECT_TRUE(texts(dialog).contains(QStringLiteral("Evening")));
    EXPECT_EQ(dialog->findChildren<QPushButton*>(QStringLiteral("hourChip")).size(), 24);
    // 12 PM is noon, hour 12 and not 0 or 24. The tap itself sends the change, with no separate
    // button to confirm.
    hourChip(dialog, QStringLiteral("12 PM"))->click();
    ASSERT_TRUE(waitFor([&] { return !s.isUpdatingSchedule() && schedulePosts().size() == 1; }));
    EXPECT_EQ(schedulePosts().last().body,
              QByteArray(R"({"wake_hour_start":12,"wake_hour_end":23,"update_interval_minutes":30})"));

    settle(50);
    s.scheduleTab()->sleepButton()->click();
    dialog = picker();
    ASSERT_NE(dialog, nullptr);
    // Midnight as the end goes out as 0, not 24, so picking it does not switch the schedule to all
    // day.
    hourChip(dialog, QStringLiteral("12 AM"))->click();
    ASSERT_TRUE(waitFor([&] { return !s.isUpdatingSchedule() && schedulePosts().size() == 2; }));
    EXPECT_EQ(schedulePosts().last().body,
              QByteArray(R"({"wake_hour_start":12,"wake_hour_end":0,"update_interval_minutes":30})"));

    // Cancel, then a click beside the picker: neither sends anything.
    settle(50);
    s.scheduleTab()->wakeButton()->click();
    dialog = picker();
    ASSERT_NE(dialog, nullptr);
    // The picker may be deleted when it closes, so it is watched through a pointer that clears
    // itself. Gone and hidden both count as closed.
    QPointer<QWidget> cancelled(dialog);
    button(dialog, QStringLiteral("Cancel"))->click();
    EXPECT_TRUE(waitFor([&] { return !cancelled || !cancelled->isVisible(); }, 30000));
    settle(50);
    s.scheduleTab()->wakeButton()->click();
    dialog = picker();
    ASSERT_NE(dialog, nullptr);
    QPointer<QWidget> open(dialog);
    // Sent to the window itself near its corner, outside the picker, as a real click beside it
    // would be.
    QTest::mouseClick(s.window()->windowHandle(), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_TRUE(waitFor([&] { return !open || !open->isVisible(); }, 30000));
    settle(100);
    // The two posts from the tapped hours and no more.
    EXPECT_EQ(schedulePosts().size(), 2);
}

// --- a home frame's schedule ------------------------------------------------------------

TEST_F(TabsTest, AHomeFramesChipSavesBothIntervalsStampsTheChangeAndPushesIt)
{
    FrameConfig f = homeFrame();
    // Just the older field is set. 240 minutes then select the "4h" chip.
    f.refreshIntervalMinutes = 240;
    remote.answer("PUT", "/admin/api/frames/home-frame-1", HttpAnswer::json("{}"));
    FrameDetailScreen& s = openHome(f, true);
    ScheduleTab* tab = s.scheduleTab();
    EXPECT_EQ(tab->selectedIntervalLabel(), QStringLiteral("4h")) << "no interval of its own: the older field counts";
    EXPECT_FALSE(tab->statusLine()->isVisibleTo(tab));
    EXPECT_FALSE(tab->groupsDimmed());
    // Forgets the requests made while opening, so the PUT looked at below comes from the chip.
    remote.clearRequests();

    chip(QStringLiteral("15m"))->click();
    // The record is waited for first and the request to the server after it, as both happen after
    // the click has returned.
    ASSERT_TRUE(waitFor([&] { return stored(f.id)->updateIntervalMinutes == 15; }));
    ASSERT_TRUE(
        waitFor([&] { return !remote.requestsTo(QStringLiteral("/admin/api/frames/home-frame-1")).isEmpty(); }));
    const FrameConfig saved = *stored(f.id);
    EXPECT_EQ(saved.refreshIntervalMinutes, 15);
    // The stamp is the test clock's time, so it can be compared exactly.
    EXPECT_EQ(saved.lastSettingsChangedAt, clock.now());
    EXPECT_EQ(tab->selectedIntervalLabel(), QStringLiteral("15m"));
    const RecordedRequest put = remote.requestsTo(QStringLiteral("/admin/api/frames/home-frame-1")).last();
    EXPECT_EQ(put.method, QByteArray("PUT"));
    const std::optional<Json> body = parseJson(put.body);
    ASSERT_TRUE(body && body->is_object());
    EXPECT_EQ(jsonInt(*body, "update_interval_minutes"), 15);

    // An interval outside the list highlights no chip.
    FrameConfig odd = s.frame();
    odd.updateIntervalMinutes = 45;
    runTask(s._changeFrame(becomes(odd)));
    EXPECT_EQ(tab->selectedIntervalLabel(), QString());
}

TEST_F(TabsTest, AHomeFramesPickedHoursGiveActiveHoursAcrossMidnight)
{
    FrameConfig f = homeFrame();
    // A sleep hour before the wake hour means the frame is awake across midnight.
    f.sleepTime = QStringLiteral("06:00");
    FrameDetailScreen& s = openHome(f);
    ScheduleTab* tab = s.scheduleTab();
    EXPECT_EQ(tab->wakeButton()->text(), QStringLiteral("7 AM"));
    EXPECT_EQ(tab->sleepButton()->text(), QStringLiteral("6 AM"));

    tab->wakeButton()->click();
    QWidget* dialog = picker();
    ASSERT_NE(dialog, nullptr);
    hourChip(dialog, QStringLiteral("10 PM"))->click();
    ASSERT_TRUE(waitFor([&] { return stored(f.id)->wakeTime == QStringLiteral("22:00"); }));
    // Both ends are included and the count wraps after 23: from 22 to 6 gives nine hours. They are
    // kept in waking order, not sorted.
    EXPECT_EQ(stored(f.id)->activeHours, (QList<int>{22, 23, 0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(stored(f.id)->lastSettingsChangedAt, clock.now());
    EXPECT_EQ(tab->wakeButton()->text(), QStringLiteral("10 PM"));

    settle(50);
    tab->sleepButton()->click();
    dialog = picker();
    ASSERT_NE(dialog, nullptr);
    hourChip(dialog, QStringLiteral("10 PM"))->click();
    ASSERT_TRUE(waitFor([&] { return stored(f.id)->sleepTime == QStringLiteral("22:00"); }));
    // The same hour for both ends gives that single hour, not an empty list and not the whole day.
    EXPECT_EQ(stored(f.id)->activeHours, QList<int>{22});
}

TEST_F(TabsTest, AHomeFramesAllDaySwitchKeepsItsHoursAndStampsNothing)
{
    FrameConfig f = homeFrame();
    f.wakeTime = QStringLiteral("08:00");
    f.sleepTime = QStringLiteral("20:00");
    // Shorter on purpose than 08:00 to 20:00 would give, so the test can tell a list that was kept
    // from one that was worked out again.
    f.activeHours = {8, 9, 10};
    FrameDetailScreen& s = openHome(f);
    ScheduleTab* tab = s.scheduleTab();
    EXPECT_FALSE(tab->runAllDaySwitch()->isChecked());
    EXPECT_TRUE(tab->timeRow()->isVisibleTo(tab));

    tab->runAllDaySwitch()->click();
    // For a home frame all day is a flag on the record. The hours stay as they are, ready for when
    // the switch goes off again.
    ASSERT_TRUE(waitFor([&] { return !stored(f.id)->schedulingEnabled; }));
    FrameConfig saved = *stored(f.id);
    EXPECT_EQ(saved.wakeTime, QStringLiteral("08:00"));
    EXPECT_EQ(saved.sleepTime, QStringLiteral("20:00"));
    EXPECT_EQ(saved.activeHours, (QList<int>{8, 9, 10}));
    EXPECT_FALSE(saved.lastSettingsChangedAt.has_value());
    EXPECT_TRUE(tab->runAllDaySwitch()->isChecked());
    EXPECT_FALSE(tab->timeRow()->isVisibleTo(tab));

    tab->runAllDaySwitch()->click();
    ASSERT_TRUE(waitFor([&] { return stored(f.id)->schedulingEnabled; }));
    saved = *stored(f.id);
    // Turning the schedule back on works the list out from the times: 8 to 20 with both ends, 13
    // hours in place of the three. Even so the change is not stamped.
    EXPECT_EQ(saved.activeHours, (QList<int>{8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
    EXPECT_FALSE(saved.lastSettingsChangedAt.has_value());
}

TEST_F(TabsTest, AfterAStampedChangeTheServersPendingNoteShowsInOrange)
{
    FrameDetailScreen& s = openHome(homeFrame());
    frameCheckedIn(homeFrame().id);
    // The check-in went to the server and not through the screen, so the screen is made to draw
    // again before it is read.
    s.setStatusMessage(QString()); // a redraw
    ScheduleTab* tab = s.scheduleTab();
    EXPECT_FALSE(tab->pendingRow()->isVisibleTo(tab));

    // A chip stamps the record, and a stamp after the last known settings is what makes the
    // server's status speak of pending ones.
    chip(QStringLiteral("30m"))->click();
    ASSERT_TRUE(waitFor([&] { return tab->pendingRow()->isVisibleTo(tab); }));
    const auto status = services->photoServer().getFrameStatus(homeFrame().id);
    // Both the status and its text may be missing, so they are checked before the next line takes
    // them out. The test clock stands still, so the two texts can be compared word for word.
    ASSERT_TRUE(status && status->settingsPendingText(clock.now()));
    EXPECT_EQ(tab->pendingNote()->text(), *status->settingsPendingText(clock.now()));
    EXPECT_TRUE(tab->pendingNote()->text().startsWith(QStringLiteral("New settings apply at the next check-in")));
    EXPECT_EQ(tab->pendingNote()->palette().color(QPalette::WindowText), QColor::fromRgba(theme::kOrange));
}

// --- the Settings tab -------------------------------------------------------------------

TEST_F(TabsTest, AHomeFrameHasADisplayStyleAndAStandaloneFrameMaintenance)
{
    FrameDetailScreen& h = openHome(homeFrame());
    // The first half looks at a home frame, the second starts over with a standalone one. The two
    // sections swap: each kind of frame has the one the other lacks.
    h.selectTab(2);
    SettingsTab* tab = h.settingsTab();
    EXPECT_TRUE(tab->displayStyleSection()->isVisibleTo(tab));
    EXPECT_FALSE(tab->maintenanceSection()->isVisibleTo(tab));
    EXPECT_EQ(tab->displayStyleCaption()->text(), QStringLiteral("Photos render in full color"));
    EXPECT_TRUE(tab->orientationChip(QStringLiteral("portrait"))->property("selected").toBool());
    screen.reset();
    services.reset();

    FrameDetailScreen& s = joined();
    s.selectTab(2);
    tab = s.settingsTab();
    EXPECT_FALSE(tab->displayStyleSection()->isVisibleTo(tab));
    EXPECT_TRUE(tab->maintenanceSection()->isVisibleTo(tab));
    EXPECT_TRUE(tab->maintenanceEnabled());
    EXPECT_FALSE(tab->maintenanceNote()->isVisibleTo(tab));
    EXPECT_EQ(tab->maintenanceRows().size(), 4);
    EXPECT_EQ(tab->firmwareRow().label->text(), QStringLiteral("v2.9.4")) << "the version the frame reported";

    // On the frame's own access point a row does its command: here the test-pattern picker.
    tab->maintenanceRows()[2].action->click();
    QDialog* picker = shown<QDialog>(QStringLiteral("testDisplayDialog"));
    ASSERT_NE(picker, nullptr);
    // Closes the picker without choosing a pattern, so nothing is left open when the test ends.
    picker->reject();
}

TEST_F(TabsTest, MaintenanceAwayOrOnAnotherFramesAccessPointIsDimmedAndDoesNothing)
{
    for (const bool otherFrame : {false, true}) {
        SCOPED_TRACE(otherFrame ? "another frame's access point" : "away");
        if (otherFrame)
            onAccessPoint(QStringLiteral("Tavelo-FFFFFF"));
        else
            offAccessPoint();
        // Any command that did go out would succeed and be recorded, so the empty list of posts
        // below means that none was sent.
        framePeer.setFallback(HttpAnswer::json("{}"));
        startServices({standaloneFrame()});
        FrameDetailScreen& s = openScreen(standaloneFrame());
        s.selectTab(2);
        SettingsTab* tab = s.settingsTab();
        EXPECT_FALSE(tab->maintenanceEnabled());
        EXPECT_TRUE(tab->maintenanceNote()->isVisibleTo(tab));
        // On another frame's access point the note names it: joining "a frame" is not the fix.
        EXPECT_EQ(tab->maintenanceNote()->text(), otherFrame
                                                      ? QStringLiteral("Connected to Tavelo-FFFFFF, not this frame")
                                                      : QStringLiteral("Connect to the frame to use these"));
        // Drops what the screen asked for while opening; from here on the requests come from the
        // clicks.
        framePeer.clearRequests();
        for (const SettingsTab::Row& row : tab->maintenanceRows()) {
            // Each row is checked three ways: the button is disabled, the label is faded, and a
            // mouse click on it has no effect.
            EXPECT_FALSE(row.action->isEnabled());
            EXPECT_TRUE(row.label->styleSheet().contains(theme::rgba(theme::kText, 0.35)));
            QTest::mouseClick(row.action, Qt::LeftButton);
        }
        settle(100);
        EXPECT_EQ(pathsTo(framePeer, "POST"), QStringList());
        // Some rows open a dialog before they send anything, so the lack of a post is not enough;
        // no dialog may be showing either.
        for (QWidget* w : QApplication::topLevelWidgets())
            EXPECT_FALSE(qobject_cast<QDialog*>(w) && w->isVisible()) << w->objectName().toStdString();
        screen.reset();
        services.reset();
        framePeer.clearScript();
    }
}

TEST_F(TabsTest, WithoutAKnownVersionTheRowSaysUnknownAndStillOpensTheFirmwareDialog)
{
    FrameConfig f = standaloneFrame();
    // Differs from the plain record so that it can be recognised in the dialog, which shows that
    // the dialog got this frame.
    f.enablePreviewBuilds = true;
    offAccessPoint();
    startServices({f});
    FrameDetailScreen& s = openScreen(f);
    s.selectTab(2);
    SettingsTab* tab = s.settingsTab();
    EXPECT_EQ(tab->firmwareRow().label->text(), QStringLiteral("vUnknown"));
    EXPECT_EQ(tab->modelValue()->text(), QStringLiteral("Detected when connected"));
    EXPECT_TRUE(tab->previewSwitch()->isChecked());

    // The version is not known and the frame is not reachable, yet this row stays usable, unlike
    // the maintenance rows.
    tab->firmwareRow().action->click();
    auto* dialog = shown<FirmwareDialog>(QStringLiteral("settingsFirmwareDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->view().versionText, QStringLiteral("Unknown"));
    EXPECT_EQ(dialog->view().modeLine, FirmwareDialogView::ModeLine::home);
    EXPECT_TRUE(dialog->previewBuildsEnabled()) << "the frame is handed over";
    dialog->reject();
}

TEST_F(TabsTest, SettingsChangesAreSavedAndStampedButTheDisplayStyleOnlyWhenItChanges)
{
    FrameConfig f = homeFrame();
    f.displayModelKey = QStringLiteral("10_inch");
    FrameDetailScreen& s = openHome(f);
    s.selectTab(2);
    SettingsTab* tab = s.settingsTab();
    EXPECT_EQ(tab->modelValue()->text(), QStringLiteral("Tavelo 10″"));
    int saves = 0;
    // Counts changes to the frame list, which is how the test sees a save that leaves the values
    // as they were.
    QObject::connect(services.get(), &AppServices::framesChanged, [&] { ++saves; });

    // The selected orientation is saved again and stamped.
    tab->orientationChip(QStringLiteral("portrait"))->click();
    // Portrait was already selected, so the orientation cannot show that the save happened. The
    // stamp can, as the record had none.
    ASSERT_TRUE(waitFor([&] { return stored(f.id)->lastSettingsChangedAt.has_value(); }));
    EXPECT_EQ(stored(f.id)->lastSettingsChangedAt, clock.now());
    // Moves the clock on so that the second stamp differs from the first; otherwise an old stamp
    // would pass as a new one.
    clock.advanceSeconds(60);
    tab->orientationChip(QStringLiteral("landscape"))->click();
    ASSERT_TRUE(waitFor([&] { return stored(f.id)->orientation == QStringLiteral("landscape"); }));
    EXPECT_EQ(stored(f.id)->lastSettingsChangedAt, clock.now());
    EXPECT_TRUE(tab->orientationChip(QStringLiteral("landscape"))->property("selected").toBool());

    tab->previewSwitch()->click();
    ASSERT_TRUE(waitFor([&] { return stored(f.id)->enablePreviewBuilds; }));

    // Lets the saves from the clicks before finish, so that they are not counted against the
    // colour chip.
    settle(50);
    const int before = saves;
    tab->colorChip()->click();
    settle(100);
    EXPECT_EQ(saves, before) << "colour while in colour does nothing";
    tab->blackAndWhiteChip()->click();
    ASSERT_TRUE(waitFor([&] { return stored(f.id)->blackAndWhite; }));
    EXPECT_EQ(tab->displayStyleCaption()->text(), QStringLiteral("Photos render in black & white"));
    settle(50);
    const int after = saves;
    // The second click on the same chip: already black and white, so no save, unlike the
    // orientation, which is saved again.
    tab->blackAndWhiteChip()->click();
    settle(100);
    EXPECT_EQ(saves, after);
}

TEST_F(TabsTest, RemovingAsksFirstAndCancellingChangesNothing)
{
    FrameConfig f = standaloneFrame();
    // Without a name the question has to call the frame by its id.
    f.name.clear();
    offAccessPoint();
    startServices({f});
    FrameDetailScreen& s = openScreen(f);
    s.selectTab(2);
    int closes = 0;
    QObject::connect(&s, &FrameDetailScreen::closeRequested, [&] { ++closes; });

    s.settingsTab()->removeButton()->click();
    auto* question = shown<ConfirmDialog>();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->windowTitle(), QStringLiteral("Remove Frame?"));
    EXPECT_TRUE(texts(question).contains(
        QStringLiteral("Remove \"local-a1b2c3\" from Tavelo?\n\nThe frame keeps its photos and settings — this only "
                       "takes it off this list. You can add it back any time.")))
        << texts(question).join(QLatin1Char('|')).toStdString();
    question->cancelButton()->click();
    // The removal would run after the dialog has closed, so it gets time to show up before the
    // frame is looked for.
    settle(100);
    EXPECT_TRUE(stored(f.id).has_value());
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(s.isOpen());
}

TEST_F(TabsTest, RemovingInRemoteModeWithTheServerDownStillRemovesAndCloses)
{
    offAccessPoint();
    startServices({standaloneFrame()}, true);
    FrameDetailScreen& s = openScreen(standaloneFrame());
    s.selectTab(2);
    int closes = 0;
    QObject::connect(&s, &FrameDetailScreen::closeRequested, [&] { ++closes; });
    // Stopped after the screen is open, so it is the deletion on the server that fails and not the
    // start.
    remote.stop();

    s.settingsTab()->removeButton()->click();
    auto* question = shown<ConfirmDialog>();
    ASSERT_NE(question, nullptr);
    question->confirmButton()->click();
    // The close comes once the removal has run its course, so the checks below see the final
    // state.
    ASSERT_TRUE(waitFor([&] { return closes == 1; }));
    EXPECT_FALSE(stored(QStringLiteral("local-a1b2c3")).has_value());
    // The saved preference is searched as well, since a frame left there would be back at the next
    // start.
    EXPECT_FALSE(
        prefs.store.value(QStringLiteral("registered_frames")).toString().contains(QStringLiteral("local-a1b2c3")));
    bool loggedFailure = false;
    // Just the start of the line is compared; what follows is the error itself.
    for (const QString& line : lines)
        loggedFailure |= line.startsWith(QStringLiteral("[FrameDetail] Failed to delete frame from remote server: "));
    EXPECT_TRUE(loggedFailure);
}

TEST_F(TabsTest, RefusedSavesAreShownAndTheRemovalStopsThere)
{
    offAccessPoint();
    startServices({homeFrame()}, true);
    FrameDetailScreen& s = openScreen(homeFrame());
    s.selectTab(2);
    int closes = 0;
    QObject::connect(&s, &FrameDetailScreen::closeRequested, [&] { ++closes; });
    // From here until the test ends, writing the preferences fails. It starts after the frame is
    // stored and the screen is open, so both clicks below meet the refusal.
    ScopedRefusingPreferences refusing(true);

    s.settingsTab()->orientationChip(QStringLiteral("landscape"))->click();
    ASSERT_TRUE(waitFor([&] { return s.statusMessage().startsWith(QStringLiteral("✗ ")); }));
    const QString refusal = s.statusMessage();
    // The mark and the space after it are two characters, so a longer text means that a reason is
    // given.
    EXPECT_GT(refusal.size(), 2);
    // Clears the first refusal. Otherwise the wait after the removal would be met at once by the
    // old message.
    s.setStatusMessage(QString());

    s.settingsTab()->removeButton()->click();
    auto* question = shown<ConfirmDialog>();
    ASSERT_NE(question, nullptr);
    question->confirmButton()->click();
    ASSERT_TRUE(waitFor([&] { return s.statusMessage().startsWith(QStringLiteral("✗ ")); }));
    settle(100);
    // A removal that could not be saved leaves the frame in the list, so the screen stays open,
    // unlike a failure on the server, which still closes it.
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(s.isOpen());
    // The local save comes before the remote deletion. The other way round, the server would have
    // lost a frame that is still on this list.
    for (const RecordedRequest& r : remote.requests())
        EXPECT_NE(r.method, QByteArray("DELETE")) << "no remote deletion after a refused save";
}

} // namespace
