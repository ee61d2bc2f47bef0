// The in-app server's view of a frame: health and the texts screens show.
#include "tavelo_desktop/models/frame_server_status.h"

#include <gtest/gtest.h>

using namespace tavelo;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {
// Each call gets this moment as its "now", so the texts don't depend on the real clock.
const QDateTime kNow(QDate(2025, 5, 1), QTime(14, 20));

// A negative argument puts the next update in the past. The last check-in is set, ten minutes
// back, because without one the health would be neverSeen whatever the next update says.
FrameServerStatus servedWithNext(qint64 secondsAhead)
{
    FrameServerStatus s;
    s.lastCheckIn = kNow.addSecs(-600);
    s.nextUpdate = kNow.addSecs(secondsAhead);
    return s;
}
} // namespace

TEST(FrameServerStatus, HealthAndNextUpdateWording)
{
    struct Case {
        qint64 ahead;
        CheckInHealth health;
        const char* text;
    };
    // Lateness decides the health: up to the due second it is onSchedule, then dueNow until 5
    // minutes late, overdue until 6 hours, silent from there on. Ahead of time, seconds show only
    // below an hour and zero minutes are dropped, so 3659 s reads "in 1h"; hours never turn into
    // days.
    const Case cases[] = {
        {9 * 60 + 5, CheckInHealth::onSchedule, "in 9m 5s"},
        {90 * 60, CheckInHealth::onSchedule, "in 1h 30m"},
        {2 * 3600, CheckInHealth::onSchedule, "in 2h"},
        {40, CheckInHealth::onSchedule, "in 40s"},
        {0, CheckInHealth::onSchedule, "in 0s"},
        {-3 * 60, CheckInHealth::dueNow, "Due now"},
        {-2 * 3600, CheckInHealth::overdue, "Overdue by 2 hours"},
        {-7 * 3600, CheckInHealth::silent, "Not checking in"},
        // The edges between the wordings and the healths.
        {59, CheckInHealth::onSchedule, "in 59s"},
        {60, CheckInHealth::onSchedule, "in 1m 0s"},
        {3600, CheckInHealth::onSchedule, "in 1h"},
        {3600 + 59, CheckInHealth::onSchedule, "in 1h"},
        {400LL * 24 * 3600, CheckInHealth::onSchedule, "in 9600h"},
        {-1, CheckInHealth::dueNow, "Due now"},
        {-(5 * 60 - 1), CheckInHealth::dueNow, "Due now"},
        {-5 * 60, CheckInHealth::overdue, "Overdue by 5 min"},
        {-(6 * 3600 - 1), CheckInHealth::overdue, "Overdue by 5 hours"},
        {-6 * 3600, CheckInHealth::silent, "Not checking in"},
    };
    for (const auto& c : cases) {
        const auto s = servedWithNext(c.ahead);
        EXPECT_EQ(s.health(kNow), c.health) << c.ahead;
        EXPECT_EQ(s.nextUpdateText(kNow), QString::fromUtf8(c.text)) << c.ahead;
    }
}

TEST(FrameServerStatus, MissingTimesAndPendingAction)
{
    FrameServerStatus never;
    EXPECT_EQ(never.health(kNow), CheckInHealth::neverSeen);
    EXPECT_EQ(never.nextUpdateText(kNow), "Waiting for the frame's first check-in");
    EXPECT_EQ(never.lastSeenText(kNow), "Never seen");

    // A check-in without a next update is unknown, not neverSeen. A pending action then replaces
    // "Unknown" with its own text.
    FrameServerStatus noNext;
    noNext.lastCheckIn = kNow.addSecs(-30);
    EXPECT_EQ(noNext.health(kNow), CheckInHealth::unknown);
    EXPECT_EQ(noNext.nextUpdateText(kNow), "Unknown");
    EXPECT_EQ(noNext.lastSeenText(kNow), "Last seen just now");
    noNext.hasPendingAction = true;
    EXPECT_EQ(noNext.nextUpdateText(kNow), "Applies at next check-in");
    EXPECT_EQ(checkInHealthText(CheckInHealth::dueNow), "CheckInHealth.dueNow");
}

TEST(FrameServerStatus, SettingsPendingWording)
{
    auto s = servedWithNext(3 * 3600 + 100);
    // There is no text at all until settingsPending is set, so callers must test the result before
    // using it.
    EXPECT_FALSE(s.settingsPendingText(kNow));
    s.settingsPending = true;
    EXPECT_EQ(
        *s.settingsPendingText(kNow),
        "New settings apply at the next check-in (about 3 hours) — or tap the frame's power button to apply them now");
    // Once the next update is past, the time in brackets is left out.
    s.nextUpdate = kNow.addSecs(-600);
    EXPECT_EQ(*s.settingsPendingText(kNow),
              "New settings apply at the next check-in — or tap the frame's power button to apply them now");
}

// Only the largest unit is kept and the rest cut off, never rounded up: 23 h 59 min gives "23
// hours" and 49 h gives "2 days".
TEST(FrameServerStatus, ShortDurationTruncatesToWholeUnits)
{
    EXPECT_EQ(shortDuration(seconds(59)), "moments");
    EXPECT_EQ(shortDuration(minutes(59) + seconds(59)), "59 min");
    EXPECT_EQ(shortDuration(hours(1)), "1 hour");
    EXPECT_EQ(shortDuration(hours(23) + minutes(59)), "23 hours");
    EXPECT_EQ(shortDuration(hours(24)), "1 day");
    EXPECT_EQ(shortDuration(hours(49)), "2 days");
}
