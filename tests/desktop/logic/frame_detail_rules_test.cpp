// The frame screen's small rules: hours read from wake and sleep texts, the
// texts stored back, panel sizes, and the header's update chip.

#include "tavelo_desktop/logic/frame_detail_rules.h"

#include <gtest/gtest.h>

using namespace tavelo;

// The second argument is the fallback hour, used when the part before the colon is not a number or
// the text is null. Minutes are dropped, so "6:30" gives 6, and a text with no colon is read
// whole.
TEST(FrameDetailRules, HoursComeFromTheTextBeforeTheColon)
{
    EXPECT_EQ(hourFromTimeText(QStringLiteral("6:30"), 7), 6);
    EXPECT_EQ(hourFromTimeText(QStringLiteral("22:00"), 23), 22);
    EXPECT_EQ(hourFromTimeText(QStringLiteral("9"), 7), 9);
    EXPECT_EQ(hourFromTimeText(QStringLiteral("x:00"), 7), 7);
    EXPECT_EQ(hourFromTimeText(QString(), 23), 23);
}

// A sleep hour of 24 is accepted as the end of the day and stored as the last minute before it,
// because "24:00" is not an ordinary clock time.
TEST(FrameDetailRules, StoredTextsHaveTwoDigitsAndMidnightBecomes2359)
{
    EXPECT_EQ(wakeTimeText(7), QStringLiteral("07:00"));
    EXPECT_EQ(sleepTimeText(23), QStringLiteral("23:00"));
    EXPECT_EQ(sleepTimeText(24), QStringLiteral("23:59"));
}

// 1000000 matches neither panel's exact size and still gives the 13 inch model, so that answer
// does not depend on hitting 960000 exactly.
TEST(FrameDetailRules, PanelModelFollowsTheImageSize)
{
    EXPECT_EQ(panelModelForBinarySize(960000), QStringLiteral("13_inch"));
    EXPECT_EQ(panelModelForBinarySize(1000000), QStringLiteral("13_inch"));
    EXPECT_EQ(panelModelForBinarySize(1920000), QStringLiteral("10_inch"));
}

// Parts are compared as numbers: 2.10.0 is above 2.9.4, where a text comparison would say the
// opposite. A leading "v" is ignored, missing parts count as zero, and a fourth part has no
// effect.
TEST(FrameDetailRules, HeaderVersionOrderCutsAtTheDash)
{
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // Equal versions are not newer. "2.9.4" against "v2.9.4-beta" is such a tie, since the suffix
    // is gone before the numbers are compared.
    const Case cases[] = {
        {"2.10.0", "2.9.4", true},       {"2.9.4", "2.10.0", false},   {"v2.9.5", "2.9.4", true},
        {"2.9.4", "v2.9.4-beta", false}, {"2.9.4-rc1", "2.9.3", true}, {"2.9", "2.9.0", false},
        {"2.9.4.7", "2.9.4", false},     {"abc", "0.0.0", false},      {"2.x.1", "2.0.0", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isNewerHeaderVersion(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.newer)
            << c.a << " vs " << c.b;
}

namespace {
FirmwareVersion release(const char* version, bool preview, bool enabled = true)
{
    FirmwareVersion r;
    r.version = QString::fromLatin1(version);
    r.isPreview = preview;
    r.isEnabled = enabled;
    return r;
}
} // namespace

// The last argument says whether previews are wanted. With 2.9.4 installed, 2.10.0 raises the chip
// only when it is true; otherwise the stable 2.9.4 is compared and ties.
TEST(FrameDetailRules, UpdateChipPicksStableUnlessANewerPreviewIsWanted)
{
    const QList<FirmwareVersion> both{release("2.10.0", true), release("2.9.4", false)};
    const std::optional<QString> current = QStringLiteral("2.9.4");
    EXPECT_TRUE(headerUpdateAvailable(current, both, true));
    EXPECT_FALSE(headerUpdateAvailable(current, both, false));
    // A beta of 2.9.4 counts as 2.9.4 itself, so its stable release does not raise the chip.
    EXPECT_FALSE(headerUpdateAvailable(QStringLiteral("v2.9.4-beta"), {release("2.9.4", false)}, false));
    EXPECT_TRUE(headerUpdateAvailable(QStringLiteral("2.9.3"), {release("2.9.4", false)}, false));

    // Only previews: never, whatever the setting.
    const QList<FirmwareVersion> previews{release("3.0.0", true)};
    // 3.0.0 is above the current version and previews are wanted, so it is the lack of a stable
    // release that rules out the chip.
    EXPECT_FALSE(headerUpdateAvailable(current, previews, true));
    EXPECT_FALSE(headerUpdateAvailable(current, previews, false));

    // Disabled releases do not count; no current version: no chip.
    EXPECT_FALSE(headerUpdateAvailable(current, {release("2.9.9", false, false)}, false));
    EXPECT_FALSE(headerUpdateAvailable(std::nullopt, both, true));
}

// Status 200 leads to the sleep and network texts, any other answer tested here to a failure, and
// status 0 means that no answer came.
TEST(FrameDetailRules, TheEndOfASessionIsMarkedByWhatHappened)
{
    const auto result = [](int status, bool timedOut, QString error = {}) {
        SessionEndResult r;
        r.status = status;
        r.timedOut = timedOut;
        r.error = std::move(error);
        return r;
    };
    SessionEndResult slept = result(200, false);
    // Thirty seconds is shown as "about 1 minute", so a wait below a minute never reads as zero.
    slept.sleepInSeconds = 30;
    SessionEndResult left = slept;
    // Once the computer has left the frame's network, the leave message takes the place of the
    // sleep text.
    left.leftNetwork = true;
    left.leaveMessage = QStringLiteral("Disconnected from Tavelo-A1B2C3");
    SessionEndResult stayed = slept;
    // An explicit false differs from leaving the field alone: the untouched case above gets the
    // plain sleep text, this one the warning.
    stayed.leftNetwork = false;
    stayed.leaveMessage = QStringLiteral("Disconnect error: no Wi-Fi tool");
    // The timed-out row also carries an error text, "Operation canceled", and must not show it:
    // the timeout is checked ahead of the error. With neither, a general text stands in.
    const QList<QPair<SessionEndResult, QString>> cases{
        {slept, QStringLiteral("✓ Frame will sleep in about 1 minute")},
        {left, QStringLiteral("✓ Disconnected from Tavelo-A1B2C3")},
        // The frame sleeps, but the computer is still on its Wi-Fi: never a plain success.
        {stayed, QStringLiteral("⚠ Frame will sleep in about 1 minute, but this computer could not leave its Wi-Fi: "
                                "Disconnect error: no Wi-Fi tool")},
        {result(500, false), QStringLiteral("✗ Failed to end session")},
        {result(0, true, QStringLiteral("Operation canceled")), QStringLiteral("✗ The frame did not answer within 10 s")},
        {result(0, false, QStringLiteral("Connection refused")), QStringLiteral("✗ Error: Connection refused")},
        {result(0, false), QStringLiteral("✗ Error: The frame could not be reached")},
    };
    for (const auto& [r, text] : cases) {
        EXPECT_EQ(sessionEndText(r), text);
        // All three marks count as a result, the warning included, while a progress text without a
        // mark does not.
        EXPECT_TRUE(isResultText(text));
    }
    EXPECT_FALSE(isResultText(QStringLiteral("Finishing session...")));
}
