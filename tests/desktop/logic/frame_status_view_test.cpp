// The status lines under a frame's name.
#include "tavelo_desktop/logic/frame_status_view.h"
#include "tavelo_desktop/models/frame_config.h"

#include <gtest/gtest.h>

using namespace tavelo;

namespace {
// Every age and countdown in these tests is an offset from this fixed moment, which is passed in
// as the current time. No time spec is given, so Qt takes it as local time.
const QDateTime kNow(QDate(2025, 5, 1), QTime(14, 0));

// Sets only an id and a 60 minute interval. Last seen, battery and pin stay unset, so each test
// adds just the facts its expected lines depend on.
FrameConfig homeFrame()
{
    FrameConfig f;
    f.id = QStringLiteral("F");
    f.refreshIntervalMinutes = 60;
    return f;
}
} // namespace

TEST(FrameStatusViewHome, NeverSeenWithoutStatus)
{
    const auto v = FrameStatusView::from(homeFrame(), std::nullopt, kNow);
    EXPECT_EQ(v.health, CheckInHealth::neverSeen);
    EXPECT_EQ(v.headline, "Waiting for first check-in");
    EXPECT_EQ(v.lastSeenLine, "Never seen");
    // With neither a status nor a display or last-seen time there is nothing to count from, so the
    // line falls back to the bare interval.
    EXPECT_EQ(v.nextChangeLine, QStringLiteral("every 60 min once it checks in"));
    EXPECT_FALSE(v.batteryLine);
}

// A last-seen time in the record alone lifts the health from neverSeen to unknown, because without
// a server status there is no due time to judge by.
TEST(FrameStatusViewHome, RecordOnlySeenFrame)
{
    auto f = homeFrame();
    f.lastSeen = kNow.addSecs(-3 * 3600);
    f.batteryPercentage = 8;
    const auto v = FrameStatusView::from(f, std::nullopt, kNow);
    EXPECT_EQ(v.health, CheckInHealth::unknown);
    EXPECT_EQ(v.headline, "Between check-ins");
    EXPECT_EQ(v.lastSeenLine, "Last seen 3 hours ago");
    EXPECT_EQ(v.batteryLine, QStringLiteral("Battery 8%"));
    EXPECT_TRUE(v.needsCharge());
}

TEST(FrameStatusViewHome, PinnedPhotoPausesWhateverTheStatus)
{
    auto f = homeFrame();
    f.pinnedImagePath = QStringLiteral("/pin.jpg");
    // This status is on schedule with ten minutes to go, so without the pin the line would be a
    // countdown.
    FrameServerStatus s;
    s.lastCheckIn = kNow.addSecs(-60);
    s.nextUpdate = kNow.addSecs(600);
    EXPECT_EQ(FrameStatusView::from(f, s, kNow).nextChangeLine, QStringLiteral("paused while a photo is Framed"));
}

TEST(FrameStatusViewHome, SilentFrameShowsBatteryAge)
{
    auto f = homeFrame();
    f.batteryPercentage = 40;
    FrameServerStatus s;
    s.lastCheckIn = kNow.addDays(-3);
    // Due 71 hours before kNow, which counts as silent. The table further down has a frame 2 hours
    // past due that is only overdue.
    s.nextUpdate = kNow.addDays(-3).addSecs(3600);
    const auto v = FrameStatusView::from(f, s, kNow);
    EXPECT_EQ(v.health, CheckInHealth::silent);
    EXPECT_EQ(v.headline, "Not checking in");
    // The record holds no time for the battery reading, so its age is that of the server's last
    // check-in, the same three days as in the last-seen line.
    EXPECT_EQ(v.batteryLine, QStringLiteral("Battery 40% — 3 days old"));
    EXPECT_EQ(v.lastSeenLine, "Last seen 3 days ago");
    EXPECT_EQ(v.nextChangeLine, QStringLiteral("Not checking in"));
    EXPECT_FALSE(v.needsCharge());
}

TEST(FrameStatusViewHome, OnScheduleBatteryIsPlain)
{
    auto f = homeFrame();
    f.batteryPercentage = 77;
    FrameServerStatus s;
    s.lastCheckIn = kNow.addSecs(-120);
    s.nextUpdate = kNow.addSecs(30 * 60);
    const auto v = FrameStatusView::from(f, s, kNow);
    EXPECT_EQ(v.headline, "On schedule");
    EXPECT_EQ(v.batteryLine, QStringLiteral("Battery 77%"));
    // A countdown from a server status shows seconds: 1800 s becomes "30m 0s". Counting from the
    // record, as in NextChangeFromRecord, gives whole minutes.
    EXPECT_EQ(v.nextChangeLine, QStringLiteral("in 30m 0s"));
    EXPECT_EQ(v.lastSeenLine, "Last seen 2 min ago");
}

TEST(FrameStatusViewHome, HeadlineAndBatteryByServerHealth)
{
    auto f = homeFrame();
    f.batteryPercentage = 50;
    struct Case {
        // A positive checkInAgo lies in the past, a positive nextIn in the future and a negative
        // one past due. An empty value leaves that time unset in the status.
        std::optional<qint64> checkInAgo, nextIn; // seconds
        CheckInHealth health;
        const char* headline;
        const char* battery;
        const char* next;
    };
    // 179 s past due is still dueNow under the "On schedule" headline, while 2 hours past due is
    // overdue and dates the battery reading. A missing next update gives unknown even with a known
    // check-in, and a missing check-in gives neverSeen even with a known next update.
    const Case cases[] = {
        {180, -179, CheckInHealth::dueNow, "On schedule", "Battery 50%", "Due now"},
        {3 * 3600, -2 * 3600, CheckInHealth::overdue, "Missed its check-in", "Battery 50% — 3 hours old",
         "Overdue by 2 hours"},
        {3 * 3600, std::nullopt, CheckInHealth::unknown, "Between check-ins", "Battery 50%", "Unknown"},
        {std::nullopt, 600, CheckInHealth::neverSeen, "Waiting for first check-in", "Battery 50%",
         "Waiting for the frame's first check-in"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so a time set by one row can't leak into the next.
        FrameServerStatus s;
        if (c.checkInAgo)
            s.lastCheckIn = kNow.addSecs(-*c.checkInAgo);
        if (c.nextIn)
            s.nextUpdate = kNow.addSecs(*c.nextIn);
        const auto v = FrameStatusView::from(f, s, kNow);
        EXPECT_EQ(v.health, c.health) << c.headline;
        EXPECT_EQ(v.headline, QString::fromUtf8(c.headline));
        EXPECT_EQ(v.batteryLine, QString::fromUtf8(c.battery)) << c.headline;
        EXPECT_EQ(v.nextChangeLine, QString::fromUtf8(c.next)) << c.headline;
    }
}

TEST(FrameStatusViewHome, NextChangeFromRecord)
{
    auto f = homeFrame();
    // The calls below pass their own current time, counted from base, so only the minutes after
    // base matter and not the distance to kNow.
    const QDateTime base = kNow.addSecs(-2 * 3600);
    f.currentDisplayTime = base;
    f.lastSeen = kNow.addDays(-9); // the display time is preferred
    struct Case {
        int minutesAfterBase;
        const char* text;
    };
    // The change is due 60 minutes after base. At 20 there are 40 left, and at exactly 60 none,
    // which reads "in moments". At 179 it is 119 minutes late and still "due now"; at 200 it is
    // 140 late, given as whole hours.
    const Case cases[] = {
        {20, "in 40 min"}, {60, "in moments"}, {90, "due now"}, {179, "due now"}, {200, "overdue by 2 hours"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nextChangeFromRecord(f, base.addSecs(c.minutesAfterBase * 60)), QString::fromUtf8(c.text))
            << c.minutesAfterBase;
    f.updateIntervalMinutes = 30; // takes the place of the refresh interval
    // 30 minus the 10 minutes elapsed leaves 20; the refresh interval of 60 would have given 50.
    EXPECT_EQ(nextChangeFromRecord(f, base.addSecs(10 * 60)), QStringLiteral("in 20 min"));
}

TEST(FrameStatusViewStandalone, WordingAndInterval)
{
    FrameConfig f;
    f.mode = FrameMode::standalone;
    f.refreshIntervalMinutes = 45;
    auto v = FrameStatusView::standalone(f, false, kNow);
    EXPECT_EQ(v.nextChangeLine, QStringLiteral("Changes every 45 min during wake hours"));
    EXPECT_EQ(v.headline, "On its own schedule");
    EXPECT_EQ(v.lastSeenLine, "Not connected yet");
    // A standalone frame that was never seen still counts as on schedule, where the home view
    // reports neverSeen.
    EXPECT_EQ(v.health, CheckInHealth::onSchedule);

    f.refreshIntervalMinutes = 60;
    // Turning scheduling off drops "during wake hours" from the text.
    f.schedulingEnabled = false;
    // 26 hours are cut to whole days, hence "1 day ago".
    f.lastSeen = kNow.addSecs(-26 * 3600);
    f.batteryPercentage = 90;
    v = FrameStatusView::standalone(f, false, kNow);
    EXPECT_EQ(v.nextChangeLine, QStringLiteral("Changes every 1 h"));
    EXPECT_EQ(v.lastSeenLine, "Last connected 1 day ago");
    EXPECT_EQ(v.batteryLine, QStringLiteral("Battery 90%"));

    // The flag overrides the record: lastSeen is still set, yet the last-seen line becomes empty.
    v = FrameStatusView::standalone(f, true, kNow);
    EXPECT_EQ(v.headline, "Connected");
    EXPECT_EQ(v.lastSeenLine, "");

    // From an hour up the minutes are split, 90 into 1 h and 30 min, and a zero remainder is left
    // out, as for 120.
    EXPECT_EQ(intervalWording(90), "1 h 30 min");
    EXPECT_EQ(intervalWording(120), "2 h");
}
