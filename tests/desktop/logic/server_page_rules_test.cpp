// The photo server page's rules: log colours, the port field, the remote
// start time, and the frame cards' chips, hours and schedule edits.

#include "tavelo_desktop/logic/server_page_rules.h"

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

// Sets nothing but the id, so the tests below can start from absent times, battery and last-seen
// values and add just what they examine.
FrameConfig homeFrame()
{
    FrameConfig frame;
    frame.id = QStringLiteral("f1");
    return frame;
}

} // namespace

TEST(ServerPageRules, LogToneLaterRulesWin)
{
    // Several lines match more than one rule, and those rows fix the order: the warning sign beats
    // both the check mark and "failed". "READY" stays normal although "Ready for" is highlighted.
    const std::pair<const char*, LogTone> cases[] = {
        {"[10:00:00] Serving image", LogTone::normal},
        {"[10:00:00] Re-processing error for f1: boom", LogTone::error},
        {"[10:00:00] Ready for f1: a.jpg (portrait)", LogTone::accent},
        {"Server started on http://1.2.3.4:8080", LogTone::accent},
        {"✅ Server already running on port 8080", LogTone::accent},
        {"❌ gone", LogTone::error},
        {"Upload failed", LogTone::error},
        {"✅ done ⚠️ but slow", LogTone::warning},
        {"⚠️ Remote log fetch failed: x", LogTone::warning},
        {"Error with a capital E", LogTone::normal}, // the tests are case-sensitive
        {"READY", LogTone::normal},
    };
    for (const auto& [line, tone] : cases)
        EXPECT_EQ(logLineTone(QString::fromUtf8(line)), tone) << line;
}

TEST(ServerPageRules, PortFieldTakesOnlyPortsInRange)
{
    // 1 and 65535 are the ends of the accepted range, and their neighbours 0 and 65536 are
    // refused. "80a" must give nothing instead of being read as 80, and the eleven-digit number
    // must not wrap into a valid port.
    EXPECT_EQ(parseServerPort(QStringLiteral("9090")), 9090);
    EXPECT_EQ(parseServerPort(QStringLiteral("1")), 1);
    EXPECT_EQ(parseServerPort(QStringLiteral("65535")), 65535);
    for (const char* text : {"0", "65536", "abc", "", "80a", "-1", "99999999999"})
        EXPECT_EQ(parseServerPort(QString::fromLatin1(text)), std::nullopt) << text;
    EXPECT_EQ(sourceStatusLine(2, 148), QStringLiteral("2 source(s) • 148 images"));
}

TEST(ServerPageRules, RunningSinceHasMillisecondsAndZForUtc)
{
    const QDateTime utc(QDate(2024, 3, 5), QTime(14, 7, 9, 120), Qt::UTC);
    EXPECT_EQ(runningSinceText(utc), QStringLiteral("2024-03-05 14:07:09.120Z"));
    // A local time carries no suffix, and its milliseconds are written out as three digits even
    // when they are zero.
    const QDateTime local(QDate(2024, 3, 5), QTime(9, 0, 0, 0), Qt::LocalTime);
    EXPECT_EQ(runningSinceText(local), QStringLiteral("2024-03-05 09:00:00.000"));
}

TEST(ServerPageRules, LastSeenText)
{
    // Noon is a steady starting point: a clock change within the past week moves the result by an
    // hour, which leaves the expected calendar date as it is.
    const QDateTime now(QDate(2024, 3, 16), QTime(12, 0), Qt::LocalTime);
    FrameConfig frame = homeFrame();
    EXPECT_EQ(frameLastSeenText(frame, now), QString()) << "never seen";
    // The rows sit on both sides of each switch. Anything under two minutes is "Just now", so "1m
    // ago" does not occur, and units are cut and not rounded: 3599 seconds is 59 minutes. From
    // seven full days on, the date appears, here 16 March less seven days.
    const std::pair<qint64, const char*> cases[] = {
        {119, "Just now"},  {120, "2m ago"},   {59 * 60 + 59, "59m ago"},     {3600, "1h ago"},
        {86399, "23h ago"}, {86400, "1d ago"}, {6 * 86400 + 86399, "6d ago"}, {7 * 86400, "3/9"},
    };
    for (const auto& [secondsAgo, text] : cases) {
        frame.lastSeen = now.addSecs(-secondsAgo);
        EXPECT_EQ(frameLastSeenText(frame, now), QString::fromLatin1(text)) << secondsAgo;
    }
    // The last-seen time is still the week-old one from the last row, so this shows that being
    // online takes precedence over it.
    frame.isOnline = true;
    EXPECT_EQ(frameLastSeenText(frame, now), QStringLiteral("Online"));
}

TEST(ServerPageRules, IntervalAndOrientationChips)
{
    FrameConfig frame = homeFrame();
    // From 60 minutes on, the text shows whole hours with the rest dropped: 119 / 60 gives 1, and
    // 1440 / 60 gives 24.
    const std::pair<int, const char*> cases[] = {
        {45, "Every 45m"}, {60, "Every 1h"}, {90, "Every 1h"}, {119, "Every 1h"}, {1440, "Every 24h"}};
    for (const auto& [minutes, text] : cases) {
        frame.refreshIntervalMinutes = minutes;
        EXPECT_EQ(frameIntervalText(frame), QString::fromLatin1(text)) << minutes;
    }
    frame.refreshIntervalMinutes = 120;
    frame.updateIntervalMinutes = 30;
    EXPECT_EQ(frameIntervalText(frame), QStringLiteral("Every 30m")) << "the frame's own schedule first";

    EXPECT_EQ(orientationLabel(QStringLiteral("portrait")), QStringLiteral("Portrait"));
    EXPECT_EQ(orientationLabel(QStringLiteral("landscape")), QStringLiteral("Landscape"));
    EXPECT_EQ(orientationLabel(QString()), QString());
    // Ends the test if the list has another length, because entry 7 is read next.
    ASSERT_EQ(intervalChoices().size(), 12u);
    EXPECT_EQ(intervalChoices()[7].minutes, 120);
    // The label is a C string, so the characters must be compared; EXPECT_EQ would compare the two
    // pointers.
    EXPECT_STREQ(intervalChoices()[7].label, "2h");
}

TEST(ServerPageRules, BatteryChip)
{
    FrameConfig frame = homeFrame();
    EXPECT_FALSE(batteryChip(frame).has_value());
    struct Case {
        int percent;
        bool usb;
        const char* icon;
        bool low;
    };
    // The icon changes between 51 and 50 and again between 21 and 20, and 20 is the first level
    // that counts as low. USB power changes the icon but not the low mark, so 5 percent while
    // charging is still low.
    const Case cases[] = {
        {51, false, "battery_full", false},       {50, false, "battery_3_bar", false},
        {21, false, "battery_3_bar", false},      {20, false, "battery_1_bar", true},
        {5, true, "battery_charging_full", true}, {90, true, "battery_charging_full", false},
    };
    for (const Case& c : cases) {
        frame.batteryPercentage = c.percent;
        frame.usbPowerConnected = c.usb;
        const auto chip = batteryChip(frame);
        ASSERT_TRUE(chip) << c.percent;
        EXPECT_EQ(chip->icon, QString::fromLatin1(c.icon)) << c.percent;
        EXPECT_EQ(chip->low, c.low) << c.percent;
        // arg() replaces "%1" and leaves the second percent sign alone, so 51 becomes "51%".
        EXPECT_EQ(chip->text, QStringLiteral("%1%").arg(c.percent));
    }
}

TEST(ServerPageRules, HoursAndActiveHours)
{
    EXPECT_EQ(hourLabel(0), QStringLiteral("12 AM"));
    EXPECT_EQ(hourLabel(1), QStringLiteral("1 AM"));
    EXPECT_EQ(hourLabel(12), QStringLiteral("12 PM"));
    EXPECT_EQ(hourLabel(23), QStringLiteral("11 PM"));

    // Both ends are included and the count wraps after 23, so 22 to 6 gives nine hours. The extra
    // parentheses keep the list's commas from splitting the macro's arguments.
    EXPECT_EQ(computeActiveHours(22, 6), (QList<int>{22, 23, 0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(computeActiveHours(7, 7), QList<int>{7});
    EXPECT_EQ(computeActiveHours(0, 23).size(), 24);

    // Without stored times the shown hours are 7 and 23.
    FrameConfig frame = homeFrame();
    EXPECT_EQ(shownStartHour(frame), 7);
    EXPECT_EQ(shownEndHour(frame), 23);
    frame.wakeTime = QStringLiteral("06:00");
    // Minutes are dropped, so 21:30 shows as 21.
    frame.sleepTime = QStringLiteral("21:30");
    EXPECT_EQ(shownEndHour(frame), 21);
    // An hour that cannot be read falls back to the default 23 and raises no error.
    frame.sleepTime = QStringLiteral("xx:00");
    EXPECT_EQ(shownEndHour(frame), 23);
    frame.wakeTime.reset();
    frame.sleepTime = QStringLiteral("21:00");
    EXPECT_EQ(shownEndHour(frame), 23) << "both times are needed";
}

TEST(ServerPageRules, AllDayChipTurnsHoursOnAndOffAgain)
{
    FrameConfig frame = homeFrame();
    // Scheduling off is the all-day state, so the first toggle limits the hours. As nothing is
    // stored yet, it has to fill in the defaults: the start as both number and text, the end, and
    // the hour list.
    frame.schedulingEnabled = false;
    const FrameConfig limited = withAllDayToggled(frame);
    EXPECT_TRUE(limited.schedulingEnabled);
    EXPECT_EQ(limited.wakeHourStart, 7);
    EXPECT_EQ(limited.wakeTime, QStringLiteral("07:00"));
    EXPECT_EQ(limited.sleepTime, QStringLiteral("23:00"));
    EXPECT_EQ(limited.activeHours, computeActiveHours(7, 23));

    // Back to 24 hours: only the switch changes, the hours stay stored.
    const FrameConfig allDay = withAllDayToggled(limited);
    EXPECT_FALSE(allDay.schedulingEnabled);
    EXPECT_EQ(allDay.wakeHourStart, 7);
    EXPECT_EQ(allDay.sleepTime, QStringLiteral("23:00"));
    EXPECT_EQ(allDay.activeHours, limited.activeHours);
}

TEST(ServerPageRules, ChosenHoursKeepTheOtherEnd)
{
    // The hour list is worked out from the default start 7 up to 20, but that default must not be
    // written into the record.
    FrameConfig frame = homeFrame();
    const FrameConfig ended = withEndHour(frame, 20);
    EXPECT_EQ(ended.sleepTime, QStringLiteral("20:00"));
    EXPECT_EQ(ended.activeHours, computeActiveHours(7, 20));
    EXPECT_FALSE(ended.wakeHourStart.has_value()) << "a start shown as 7 stays unset";
    EXPECT_FALSE(ended.wakeTime.has_value());

    // The stored end 02:00 stays when the start moves from 8 to 22, so the list now crosses
    // midnight: 22, 23, 0, 1, 2.
    frame.wakeTime = QStringLiteral("08:00");
    frame.sleepTime = QStringLiteral("02:00");
    const FrameConfig started = withStartHour(frame, 22);
    EXPECT_EQ(started.wakeHourStart, 22);
    EXPECT_EQ(started.wakeTime, QStringLiteral("22:00"));
    EXPECT_EQ(started.activeHours, (QList<int>{22, 23, 0, 1, 2}));
    EXPECT_EQ(started.sleepTime, QStringLiteral("02:00"));
}
