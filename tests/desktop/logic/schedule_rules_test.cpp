// The Schedule and Settings tabs' rules: 12-hour labels, the hour picker's
// groups, a frame's answer to a schedule change, a home frame's record edits,
// and the Settings tab's texts.

#include "tavelo_desktop/logic/frame_settings_rules.h"
#include "tavelo_desktop/logic/schedule_rules.h"

#include <gtest/gtest.h>

#include <array>

using namespace tavelo;

namespace {

// The preprocessor splits macro arguments at commas outside parentheses, so a bare braced list
// inside EXPECT_EQ would break apart. Wrapping it in a call keeps the list as one argument.
QList<int> hours(std::initializer_list<int> list) { return QList<int>(list); }

} // namespace

TEST(ScheduleRules, HoursReadInTwelveHourForm)
{
    // Just the part before the colon counts, so "11:30" reads as 11 AM and "13" works without a
    // colon. Text that is no hour, an empty text and the out-of-range "24:00" all fall back to
    // midnight's label.
    const std::pair<const char*, const char*> cases[] = {
        {"0:00", "12 AM"},  {"12:00", "12 PM"}, {"23:00", "11 PM"}, {"07:00", "7 AM"},  {"13", "1 PM"},
        {"11:30", "11 AM"}, {"x:00", "12 AM"},  {"", "12 AM"},      {"24:00", "12 AM"},
    };
    for (const auto& [time, label] : cases)
        EXPECT_EQ(format12Hour(QString::fromLatin1(time)), QString::fromLatin1(label)) << time;
    EXPECT_EQ(hourLabel(0), QStringLiteral("12 AM"));
    // This form has no leading zero, unlike the "07:00" style that the frame records below hold,
    // so the two texts cannot be compared directly.
    EXPECT_EQ(hourTimeText(7), QStringLiteral("7:00"));
}

TEST(ScheduleRules, PickerGroupsEndWithNoonAndMidnight)
{
    // Noon closes the morning group and midnight closes the evening one as 0, not 24. Together the
    // two lists hold each hour of the day exactly once.
    EXPECT_EQ(morningHours(), hours({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(eveningHours(), hours({13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 0}));
    EXPECT_EQ(hourLabel(morningHours().last()), QStringLiteral("12 PM"));
    EXPECT_EQ(hourLabel(eveningHours().last()), QStringLiteral("12 AM"));
}

TEST(ScheduleRules, AllDayIsMidnightToTheEndOfTheDay)
{
    // The end must be 24 or more. An end of 23 does not count as all day, even though the start is
    // midnight.
    EXPECT_TRUE(runsAllDay(0, 24));
    EXPECT_TRUE(runsAllDay(0, 25));
    EXPECT_FALSE(runsAllDay(0, 23));
    EXPECT_FALSE(runsAllDay(1, 24));
}

TEST(ScheduleRules, TheFramesAnswerReplacesOnlyTheValuesItNames)
{
    // The schedule sent to the frame is the base: a value the answer leaves out keeps its number
    // from here.
    const HourSchedule sent{7, 23, 30};
    // An unset result means the whole answer is refused, not that a single field is skipped.
    struct Case {
        const char* body;
        std::optional<std::array<int, 3>> applied;
    };
    // Null counts as not named, so the end stays 23, and unknown keys are ignored. A text, a
    // fraction or a number too large for a 32-bit int refuses the answer, as does a body that is
    // not a JSON object.
    const Case cases[] = {
        {R"({"wake_hour_end":22})", std::array{7, 22, 30}},
        {"{}", std::array{7, 23, 30}},
        {R"({"wake_hour_start":6,"wake_hour_end":24,"update_interval_minutes":60,"extra":"x"})", std::array{6, 24, 60}},
        {R"({"wake_hour_end":null})", std::array{7, 23, 30}},
        {R"({"wake_hour_end":"22"})", std::nullopt},
        {R"({"wake_hour_end":22.5})", std::nullopt},
        {R"({"update_interval_minutes":99999999999})", std::nullopt},
        {"[1,2,3]", std::nullopt},
        {"OK", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<HourSchedule> applied = appliedSchedule(QByteArray(c.body), sent);
        // Once both sides agree on having a value, the branch below may read the expected array
        // without a check of its own.
        ASSERT_EQ(applied.has_value(), c.applied.has_value()) << c.body;
        if (applied) {
            EXPECT_EQ(applied->start, (*c.applied)[0]) << c.body;
            EXPECT_EQ(applied->end, (*c.applied)[1]) << c.body;
            EXPECT_EQ(applied->interval, (*c.applied)[2]) << c.body;
        }
    }
}

TEST(ScheduleRules, AHomeFramesIntervalGoesIntoBothFields)
{
    FrameConfig frame;
    // The other interval field is left alone here, so the test shows that an edit fills it as well
    // and both end up at 15.
    frame.refreshIntervalMinutes = 60;
    const FrameConfig next = withInterval(frame, 15);
    EXPECT_EQ(next.refreshIntervalMinutes, 15);
    EXPECT_EQ(next.updateIntervalMinutes, 15);
    EXPECT_EQ(next.effectiveIntervalMinutes(), 15);
}

TEST(ScheduleRules, RunAllDayOnKeepsTheHoursAndOffDerivesThemAgain)
{
    // The hours run across midnight: 22 to 2 with both ends included makes five entries.
    FrameConfig frame;
    frame.schedulingEnabled = true;
    frame.wakeTime = QStringLiteral("22:00");
    frame.sleepTime = QStringLiteral("02:00");
    frame.activeHours = hours({22, 23, 0, 1, 2});

    // Turning all-day on flips the switch and leaves times and hours stored, so turning it off
    // later can bring the old schedule back.
    const FrameConfig on = withRunAllDay(frame, true);
    EXPECT_FALSE(on.schedulingEnabled);
    EXPECT_EQ(on.wakeTime, frame.wakeTime);
    EXPECT_EQ(on.sleepTime, frame.sleepTime);
    EXPECT_EQ(on.activeHours, frame.activeHours);

    // The list is made to disagree with the times on purpose. Turning all-day off must rebuild it
    // from 22:00 and 02:00, so the stray 5 disappears.
    FrameConfig stale = on;
    stale.activeHours = hours({5});
    const FrameConfig off = withRunAllDay(stale, false);
    EXPECT_TRUE(off.schedulingEnabled);
    EXPECT_EQ(off.wakeTime, QStringLiteral("22:00"));
    EXPECT_EQ(off.activeHours, hours({22, 23, 0, 1, 2}));

    // With no times stored, 7 and 23 are used and also written into the record as two-digit texts.
    FrameConfig bare;
    bare.schedulingEnabled = false;
    const FrameConfig defaults = withRunAllDay(bare, false);
    EXPECT_EQ(defaults.wakeTime, QStringLiteral("07:00"));
    EXPECT_EQ(defaults.sleepTime, QStringLiteral("23:00"));
    EXPECT_EQ(defaults.activeHours, computeActiveHours(7, 23));
}

TEST(ScheduleRules, APickedHourWritesBothTimesAndTheActiveHours)
{
    // The flag picks the end being edited: true for wake, false for sleep. With sleep at 06:00 the
    // picker opens at 6.
    FrameConfig frame;
    frame.sleepTime = QStringLiteral("06:00");
    EXPECT_EQ(pickerHour(frame, true), 12) << "no wake time: the picker opens at noon";
    EXPECT_EQ(pickerHour(frame, false), 6);

    const FrameConfig evening = withPickedHour(frame, true, 22);
    EXPECT_EQ(evening.wakeTime, QStringLiteral("22:00"));
    EXPECT_EQ(evening.sleepTime, QStringLiteral("06:00"));
    EXPECT_EQ(evening.activeHours, hours({22, 23, 0, 1, 2, 3, 4, 5, 6}));

    // Picking one end also stores the default for the missing other end. The server page's
    // withEndHour differs here: it leaves an unset start unset.
    FrameConfig bare;
    const FrameConfig sleepAt = withPickedHour(bare, false, 0);
    EXPECT_EQ(sleepAt.wakeTime, QStringLiteral("07:00"));
    EXPECT_EQ(sleepAt.sleepTime, QStringLiteral("00:00"));
    EXPECT_EQ(sleepAt.activeHours, computeActiveHours(7, 0));

    // Equal start and end mean a single active hour, not a full day.
    const FrameConfig single = withPickedHour(evening, false, 22);
    EXPECT_EQ(single.activeHours, hours({22}));
}

TEST(FrameSettingsRules, ModelNamesAndTheFirmwareRow)
{
    // Two sizes have a product name. An unknown identifier passes through unchanged, and an absent
    // one stays absent instead of becoming an empty text.
    EXPECT_EQ(panelModelName(QStringLiteral("10_inch")), QStringLiteral("Tavelo 10″"));
    EXPECT_EQ(panelModelName(QStringLiteral("13_inch")), QStringLiteral("Tavelo 13″"));
    EXPECT_EQ(panelModelName(QStringLiteral("7_inch")), QStringLiteral("7_inch"));
    EXPECT_EQ(panelModelName(std::nullopt), std::nullopt);

    // The first version wins when both are known, the second fills in when it is missing, and with
    // neither the label still has its "v".
    EXPECT_EQ(firmwareRowLabel(QStringLiteral("2.9.4"), QStringLiteral("2.8.0")), QStringLiteral("v2.9.4"));
    EXPECT_EQ(firmwareRowLabel(std::nullopt, QStringLiteral("2.8.0")), QStringLiteral("v2.8.0"));
    EXPECT_EQ(firmwareRowLabel(std::nullopt, std::nullopt), QStringLiteral("vUnknown"));
}

TEST(FrameSettingsRules, TheRemovalQuestionNamesTheFrameOrItsIdentifier)
{
    FrameConfig frame;
    frame.id = QStringLiteral("local-a1b2c3");
    frame.name = QStringLiteral("Hall");
    // Both questions share this ending, so the two checks differ in the quoted name alone.
    const QString tail = QStringLiteral(
        " from Tavelo?\n\nThe frame keeps its photos and settings — this only takes it off this list. You can add it "
        "back any time.");
    EXPECT_EQ(removeFrameQuestion(frame), QStringLiteral("Remove \"Hall\"") + tail);
    frame.name.clear();
    EXPECT_EQ(removeFrameQuestion(frame), QStringLiteral("Remove \"local-a1b2c3\"") + tail);
}
