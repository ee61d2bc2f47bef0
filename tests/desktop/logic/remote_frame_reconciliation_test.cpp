// What one pass between a remote photo server's frames and the registry decides.
#include "tavelo_desktop/logic/frame_id_match.h"
#include "tavelo_desktop/logic/remote_frame_reconciliation.h"

#include <gtest/gtest.h>

#include <optional>

using namespace tavelo;

namespace {

const QDateTime kNow(QDate(2025, 6, 1), QTime(12, 0), Qt::UTC);
// Milliseconds, because the six hour limit is tested to a single millisecond.
constexpr qint64 kHourMs = 3600 * 1000;

// Shorthand for a table row. A null pointer or an empty optional means that the field is unset in
// the record, which differs from empty text.
struct Frame {
    const char* id;
    const char* display = nullptr;
    const char* firmware = nullptr;
    std::optional<qint64> seenMsAgo = std::nullopt;
};

// Unset members are skipped so that the optional fields of the record stay empty; the
// reconciliation treats a missing value differently from a changed one.
FrameConfig config(const Frame& frame)
{
    FrameConfig config;
    config.id = QString::fromUtf8(frame.id);
    if (frame.display)
        config.currentDisplayPath = QString::fromUtf8(frame.display);
    if (frame.firmware)
        config.lastKnownFirmwareVersion = QString::fromUtf8(frame.firmware);
    if (frame.seenMsAgo)
        config.lastSeen = kNow.addMSecs(-*frame.seenMsAgo);
    return config;
}

// Keeps the order of the rows, which matters: pushes are expected in registry order, and two
// server entries for one frame are handled one after the other.
QList<FrameConfig> configs(std::initializer_list<Frame> frames)
{
    QList<FrameConfig> list;
    for (const Frame& frame : frames)
        list.append(config(frame));
    return list;
}

QString orNone(const std::optional<QString>& text, const char* none) { return text.value_or(QString::fromUtf8(none)); }

// One line per decision, in the order the pass carries them out.
QStringList describe(const RemoteReconciliation& plan)
{
    QStringList lines;
    // Server frames without a counterpart are listed here too, with "none" as the local id, and
    // appear again among the unmatched ones.
    for (const RemoteFrameTwin& twin : plan.twins) {
        QString line = twin.remoteId + QStringLiteral(" -> ") + orNone(twin.localId, "none");
        // An update exists only if something is to be saved. Within it an empty field means that
        // the local value stays, shown as "keep".
        if (twin.update)
            line += QStringLiteral(" saves display=%1 firmware=%2%3")
                        .arg(orNone(twin.update->currentDisplayPath, "keep"),
                             orNone(twin.update->lastKnownFirmwareVersion, "keep"),
                             twin.displayChanged
                                 ? QStringLiteral(" (picture moved from %1)").arg(orNone(twin.oldDisplayPath, "none"))
                                 : QString());
        lines << line;
    }
    for (const FrameConfig& frame : plan.pushToServer)
        lines << QStringLiteral("push ") + frame.id;
    for (const UnmatchedRemoteFrame& frame : plan.unmatched) {
        // Whole minutes, so six hours and six hours plus one millisecond both read 360m. What
        // tells them apart is the stale flag, shown as "keep" or "remove".
        const QString age =
            frame.ageMs ? QStringLiteral("%1m").arg(*frame.ageMs / 60000) : QStringLiteral("never seen");
        lines << (frame.stale ? QStringLiteral("remove ") : QStringLiteral("keep ")) + frame.id + QStringLiteral(" (")
                     + age + QLatin1Char(')');
    }
    return lines;
}

} // namespace

TEST(RemoteFrameReconciliation, DecisionsOfOnePass)
{
    // A row holds the server's frames, the registry's frames and the lines expected from describe.
    // Two results are easy to misread. When only the firmware moved, the update still carries the
    // unchanged picture path. When the server has no picture, the display counts as changed and an
    // update exists, but both its fields read "keep", so the local path survives.
    const struct {
        const char* name;
        // An initializer_list only refers to its elements. They live as long as cases because the
        // rows are brace-initialised in place; a list copied out of the table must not outlive it.
        std::initializer_list<Frame> remote;
        std::initializer_list<Frame> local;
        QStringList expected;
    } cases[] = {
        {"nothing on either side", {}, {}, {}},
        {"same id, nothing moved",
         {{"frame-a1b2c3", "/p/a.jpg", "1.0.0"}},
         {{"frame-a1b2c3", "/p/a.jpg", "1.0.0"}},
         {"frame-a1b2c3 -> frame-a1b2c3"}},
        {"hardware suffix, case ignored; the picture moved",
         {{"A1B2C3", "/p/new.jpg"}},
         {{"frame-a1b2c3", "/p/old.jpg", "1.0.0"}},
         {"A1B2C3 -> frame-a1b2c3 saves display=/p/new.jpg firmware=keep (picture moved from /p/old.jpg)"}},
        {"only the firmware moved",
         {{"frame-a1b2c3", "/p/a.jpg", "1.2.0"}},
         {{"frame-a1b2c3", "/p/a.jpg", "1.1.0"}},
         {"frame-a1b2c3 -> frame-a1b2c3 saves display=/p/a.jpg firmware=1.2.0"}},
        {"a server without a firmware version changes nothing",
         {{"frame-a1b2c3", "/p/a.jpg"}},
         {{"frame-a1b2c3", "/p/a.jpg", "1.1.0"}},
         {"frame-a1b2c3 -> frame-a1b2c3"}},
        {"a first picture",
         {{"frame-a1b2c3", "/p/a.jpg"}},
         {{"frame-a1b2c3"}},
         {"frame-a1b2c3 -> frame-a1b2c3 saves display=/p/a.jpg firmware=keep (picture moved from none)"}},
        {"a server without a picture: the twin keeps its own",
         {{"frame-a1b2c3"}},
         {{"frame-a1b2c3", "/p/a.jpg"}},
         {"frame-a1b2c3 -> frame-a1b2c3 saves display=keep firmware=keep (picture moved from /p/a.jpg)"}},
        {"the exact id wins over an earlier frame matching by its ending",
         {{"a1b2c3", "/p/x.jpg"}},
         {{"frame-a1b2c3", "/p/x.jpg"}, {"a1b2c3", "/p/old.jpg"}},
         {"a1b2c3 -> a1b2c3 saves display=/p/x.jpg firmware=keep (picture moved from /p/old.jpg)"}},
        {"two server entries for one frame: the second compares with what the first saved",
         {{"A1B2C3", "/p/x.jpg"}, {"frame-a1b2c3", "/p/s.jpg"}},
         {{"frame-a1b2c3", "/p/s.jpg"}},
         {"A1B2C3 -> frame-a1b2c3 saves display=/p/x.jpg firmware=keep (picture moved from /p/s.jpg)",
          "frame-a1b2c3 -> frame-a1b2c3 saves display=/p/s.jpg firmware=keep (picture moved from /p/x.jpg)"}},
        {"local frames the server lacks go to it, in registry order",
         {},
         {{"frame-zzzzzz"}, {"frame-yyyyyy"}},
         {"push frame-zzzzzz", "push frame-yyyyyy"}},
        {"a too-short id matches nothing",
         {{"b2c3", nullptr, nullptr, 7 * kHourMs}},
         {{"frame-a1b2c3"}},
         {"b2c3 -> none", "push frame-a1b2c3", "remove b2c3 (420m)"}},
        {"unknown frames go after more than six hours without a sign of life",
         {{"frame-111111", nullptr, nullptr, 6 * kHourMs - 60000},
          {"frame-222222", nullptr, nullptr, 6 * kHourMs},
          {"frame-333333", nullptr, nullptr, 6 * kHourMs + 1},
          {"frame-444444", nullptr, nullptr, 6 * kHourMs + 1000},
          {"frame-555555"}},
         {},
         {"frame-111111 -> none", "frame-222222 -> none", "frame-333333 -> none", "frame-444444 -> none",
          "frame-555555 -> none", "keep frame-111111 (359m)", "keep frame-222222 (360m)", "remove frame-333333 (360m)",
          "remove frame-444444 (360m)", "keep frame-555555 (never seen)"}},
        {"a matched frame is never stale",
         {{"frame-a1b2c3", nullptr, nullptr, 30 * kHourMs}},
         {{"frame-a1b2c3"}},
         {"frame-a1b2c3 -> frame-a1b2c3"}},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure, since the compared lists alone don't tell which case
        // they belong to.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(reconcileRemoteFrames(configs(c.remote), configs(c.local), kNow)), c.expected);
    }
}

TEST(RemoteFrameReconciliation, TwinTakesWhatTheServerReports)
{
    // The ids match by their six hex digits, while picture and firmware both differ, so this pair
    // is certain to produce an update.
    FrameConfig theirs = config({"A1B2C3", "/p/new.jpg", "1.2.0"});
    theirs.currentDisplayName = QStringLiteral("Beach");
    theirs.currentDisplayTime = kNow.addSecs(-60);
    theirs.batteryPercentage = 80;
    theirs.usbPowerConnected = true;
    FrameConfig mine = config({"frame-a1b2c3", "/p/old.jpg", "1.0.0"});
    mine.currentDisplayName = QStringLiteral("Old");

    const RemoteReconciliation plan = reconcileRemoteFrames({theirs}, {mine}, kNow);
    // Stops the test here if the count is wrong, since the next line indexes the list.
    ASSERT_EQ(plan.twins.size(), 1);
    const RemoteFrameTwin& twin = plan.twins[0];
    // Marked seen with the server's power facts.
    EXPECT_EQ(twin.batteryPercentage, 80);
    EXPECT_EQ(twin.usbPowerConnected, true);
    // Has to stop the test if there is no update, because the lines below dereference it.
    ASSERT_TRUE(twin.update);
    EXPECT_EQ(twin.update->currentDisplayName, QStringLiteral("Beach"));
    EXPECT_EQ(twin.update->currentDisplayTime, kNow.addSecs(-60));
    EXPECT_EQ(twin.newDisplayPath, QStringLiteral("/p/new.jpg"));

    // Nothing the server lacks is overwritten.
    theirs.currentDisplayName.reset();
    theirs.batteryPercentage.reset();
    // The plan is a temporary, so the twin is taken as a copy. With an empty list value(0) gives a
    // default twin, and the check for an update then fails instead of reading out of range.
    const RemoteFrameTwin bare = reconcileRemoteFrames({theirs}, {mine}, kNow).twins.value(0);
    ASSERT_TRUE(bare.update);
    // The picture path still differs, so there is an update, but the missing name is passed on as
    // empty rather than as a blank text.
    EXPECT_EQ(bare.update->currentDisplayName, std::nullopt);
    EXPECT_EQ(bare.batteryPercentage, std::nullopt);
    // Applying the update shows what the empty field means: copyWith leaves the local name "Old"
    // in place.
    EXPECT_EQ(mine.copyWith(*bare.update).currentDisplayName, QStringLiteral("Old"));
}

TEST(FrameIdMatch, ExactOrHardwareSuffix)
{
    // Ids match if they are equal apart from case, or if one consists of the six hex digits that
    // end the other, whichever side it is on. Any other shared ending is no match, so
    // "rame-a1b2c3" fails although it is a suffix.
    const struct {
        const char* a;
        const char* b;
        bool match;
    } cases[] = {
        {"frame-a1b2c3", "frame-a1b2c3", true},
        {"Frame-A1B2C3", "frame-a1b2c3", true}, // case ignored
        {"A1B2C3", "frame-a1b2c3", true},       // six hex digits end the other id
        {"frame-a1b2c3", "a1b2c3", true},
        {"b2c3", "frame-a1b2c3", false}, // too short to name a frame
        {"", "frame-a1b2c3", false},     // empty matches nothing
        {"", "", false},
        {"rame-a1b2c3", "frame-a1b2c3", false}, // a suffix, but not a hardware id
        {"a1b2c4", "frame-a1b2c3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frameIdsMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
}

// A record's fields split by author: what the user changed goes over the
// server's record; what the frame reported stays the server's.
TEST(UserFrameFields, TheUsersChangesGoOverTheServersRecordAndTheFramesReportsStay)
{
    // The record as it was before the user's edits. Comparing it with the edited one is what tells
    // which fields are the user's to send.
    FrameConfig before;
    before.id = QStringLiteral("frame-a1b2c3");
    before.name = QStringLiteral("Hall");
    before.refreshIntervalMinutes = 120;
    before.sourceConfigs = {FrameSourceConfig::smartAlbum(QStringLiteral("beaches"), QStringLiteral("Beaches"))};
    // Starts as a copy, so the two records differ only in what is assigned below.
    FrameConfig after = before;
    after.refreshIntervalMinutes = 240;
    after.sourceConfigs[0].enabled = false; // same source id, changed entry
    after.batteryPercentage = 12;           // a report, not the user's
    after.currentDisplayPath = QStringLiteral("/p/week-old.jpg");
    after.lastSettingsChangedAt = QDateTime(QDate(2026, 12, 1), QTime(9, 0), Qt::UTC);
    // Five fields differ, but only the interval and the sources are named. Battery and picture are
    // the frame's reports, and the time of the settings change is not listed either, though the
    // merge still carries it over.
    EXPECT_EQ(userFieldsChanged(before, after),
              (QStringList{QStringLiteral("refreshIntervalMinutes"), QStringLiteral("sourceConfigs")}));
    EXPECT_TRUE(userFieldsChanged(after, after).isEmpty());

    FrameConfig theirs;
    theirs.id = before.id;
    // Differs from the local name, which the user did not touch. Sending the whole local record
    // would undo this rename.
    theirs.name = QStringLiteral("Hall (renamed on the server)");
    theirs.refreshIntervalMinutes = 60;
    theirs.batteryPercentage = 80;
    theirs.currentDisplayPath = QStringLiteral("/p/today.jpg");
    theirs.lastSeen = QDateTime(QDate(2026, 12, 18), QTime(8, 0), Qt::UTC);
    // Starts from the server's record and takes only the named fields from the edited one: the
    // interval becomes 240 instead of 60, while battery 80 and today's picture stay in place of 12
    // and the week-old one.
    const FrameConfig merged = withUserFields(theirs, after, userFieldsChanged(before, after));
    EXPECT_EQ(merged.refreshIntervalMinutes, 240);
    EXPECT_FALSE(merged.sourceConfigs.value(0).enabled);
    EXPECT_EQ(merged.name, QStringLiteral("Hall (renamed on the server)"));
    EXPECT_EQ(merged.batteryPercentage, 80);
    EXPECT_EQ(merged.currentDisplayPath, QStringLiteral("/p/today.jpg"));
    EXPECT_EQ(merged.lastSeen, theirs.lastSeen);
    // Comes from the edited record although it was not among the names passed, so the merged
    // record tells when the user made the change.
    EXPECT_EQ(merged.lastSettingsChangedAt, after.lastSettingsChangedAt);
    // Names that are no user field change nothing.
    EXPECT_EQ(withUserFields(theirs, after, {QStringLiteral("battery_percentage")}).batteryPercentage, 80);
}
