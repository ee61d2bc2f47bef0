// Wake windows and update slots are wall-clock hours: on the days the clocks
// change, 07:00 stays 07:00 although the day is 23 or 25 hours long.
#include "tavelo_desktop/logic/server_picture_rules.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tests/support/scoped_time_zone.h"

#include <gtest/gtest.h>

using namespace tavelo;

namespace {
// Central European time: clocks go forward 02:00 -> 03:00 on 2026-03-29 and
// back 03:00 -> 02:00 on 2026-10-25.
using CentralEuropeanLocalTime = tavelo::testing::ScopedTimeZone;

const QDate kSpringForward(2026, 3, 29);
const QDate kFallBack(2026, 10, 25);

FrameConfig wakeWindow(const char* wake, const char* sleep)
{
    FrameConfig f;
    f.wakeTime = QString::fromUtf8(wake);
    f.sleepTime = QString::fromUtf8(sleep);
    return f;
}
} // namespace

TEST(DaylightSaving, NextSlotStartsAtTheWallClockWakeHour)
{
    CentralEuropeanLocalTime zone;
    ASSERT_EQ(QDateTime(kSpringForward, QTime(12, 0)).offsetFromUtc(), 7200) << "TZ not honoured";
    const FrameConfig scheduled = wakeWindow("07:00", "22:00");
    struct Case {
        QDate day;
        int interval;
        QTime now;
        QDateTime expected;
    };
    const Case cases[] = {
        {kSpringForward, 120, QTime(5, 0), QDateTime(kSpringForward, QTime(7, 0))},
        {kFallBack, 120, QTime(5, 0), QDateTime(kFallBack, QTime(7, 0))},
        // Slots run 7, 9, 11 … on the wall clock.
        {kSpringForward, 120, QTime(9, 10), QDateTime(kSpringForward, QTime(11, 0))},
        {kFallBack, 120, QTime(9, 10), QDateTime(kFallBack, QTime(11, 0))},
        {kSpringForward.addDays(-1), 120, QTime(21, 30), QDateTime(kSpringForward, QTime(7, 0))},
    };
    // A wake hour the clocks skip still gives a time slots can be counted from.
    EXPECT_EQ(nextSlotTime(60, wakeWindow("02:00", "22:00"), QDateTime(kSpringForward, QTime(5, 0))),
              QDateTime(kSpringForward, QTime(6, 0)));
    for (const auto& c : cases) {
        const QDateTime slot = nextSlotTime(c.interval, scheduled, QDateTime(c.day, c.now));
        EXPECT_EQ(slot, c.expected) << c.day.toString(Qt::ISODate).toStdString() << " "
                                    << c.now.toString().toStdString() << " gave "
                                    << slot.toString(Qt::ISODate).toStdString();
    }
}

TEST(DaylightSaving, WakeWindowFollowsTheWallClock)
{
    CentralEuropeanLocalTime zone;
    struct Case {
        const char* wake;
        const char* sleep;
        QDate day;
        QTime at;
        bool awake;
    };
    const Case cases[] = {
        {"07:00", "23:00", kSpringForward, QTime(6, 59), false},
        {"07:00", "23:00", kSpringForward, QTime(7, 0), true},
        {"07:00", "23:00", kFallBack, QTime(6, 59), false},
        {"07:00", "23:00", kFallBack, QTime(22, 59), true},
        // A window over midnight across the skipped and the repeated hour.
        {"22:00", "02:30", kSpringForward, QTime(3, 0), false},
        {"22:00", "02:30", kFallBack, QTime(2, 15), true},
    };
    for (const auto& c : cases) {
        const QDateTime local(c.day, c.at);
        EXPECT_EQ(wakeWindow(c.wake, c.sleep).shouldBeAwake(local), c.awake)
            << c.wake << "-" << c.sleep << " at " << local.toString(Qt::ISODate).toStdString();
        // The same instant handed over in UTC is judged on the local clock too.
        EXPECT_EQ(wakeWindow(c.wake, c.sleep).shouldBeAwake(local.toUTC()), c.awake);
    }
}
