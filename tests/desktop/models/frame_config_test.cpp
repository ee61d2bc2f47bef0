// The frame record: what the registry and the photo servers read and write,
// copies, and the wake-window clock rule.
#include "full_frame.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tavelo;
using tavelo::test::fullFrame;

namespace {
// The text must be valid JSON: a syntax error would throw from the parse, before fromJson runs,
// and not as the JsonFieldError the tests below expect.
FrameConfig read(const char* text) { return FrameConfig::fromJson(Json::parse(text)); }

// Keys come in the object's own iteration order, so a comparison with this list checks the order
// in which toJson writes them as well as their names.
std::vector<std::string> keysOf(const Json& j)
{
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// A local time on one fixed day, so the wake-window results depend on the hour and minute given
// here and not on when the tests run.
QDateTime today(int h, int m) { return QDateTime(QDate(2025, 3, 10), QTime(h, m)); }

} // namespace

// The id is the one key a record must have. These defaults matter to stored records too: a key
// missing there silently takes the value below, so changing a default changes how old records
// read.
TEST(FrameConfigJson, OnlyAnIdGivesTheDefaults)
{
    const auto f = read(R"({"id":"F1"})");
    EXPECT_EQ(f.id, "F1");
    EXPECT_EQ(f.name, "");
    EXPECT_EQ(f.orientation, "portrait");
    EXPECT_EQ(f.mode, FrameMode::home);
    EXPECT_EQ(f.source, FrameSource::local);
    EXPECT_EQ(f.refreshIntervalMinutes, 120);
    EXPECT_TRUE(f.schedulingEnabled);
    EXPECT_TRUE(f.activeHours.isEmpty());
    EXPECT_TRUE(f.syncedImages.isEmpty());
    EXPECT_TRUE(f.sourceConfigs.isEmpty());
    EXPECT_FALSE(f.blackAndWhite);
    EXPECT_FALSE(f.pendingSchedule);
    EXPECT_FALSE(f.lastSeen);
    EXPECT_FALSE(f.batteryPercentage);
}

// A value of the wrong JSON type is not converted or skipped; it throws, and the whole record is
// lost. Compare the next test, where a string of the right type but with unknown content falls
// back instead.
TEST(FrameConfigJson, MissingIdOrWrongTypesFailTheRecord)
{
    EXPECT_THROW(read(R"({"name":"x"})"), JsonFieldError);
    EXPECT_THROW(read(R"({"id":"F","name":3})"), JsonFieldError);
    EXPECT_THROW(read(R"({"id":"F","battery_percentage":"80"})"), JsonFieldError);
    // This is 2^64 - 1, a valid JSON integer that no int can hold. It must fail like a wrong type
    // rather than wrap to -1.
    EXPECT_THROW(read(R"({"id":"F","battery_percentage":18446744073709551615})"), JsonFieldError);
    EXPECT_THROW(read(R"({"id":"F","syncedImages":{}})"), JsonFieldError);
    EXPECT_THROW(read(R"({"id":"F","current_display":"x"})"), JsonFieldError);
    // A synced photo with an unreadable time fails its frame.
    EXPECT_THROW(read(R"({"id":"F","syncedImages":[{"id":"a","originalPath":"/a","syncedAt":"soon"}]})"),
                 JsonFieldError);
}

// Unknown names take the same defaults as missing keys, and unreadable times leave the field
// empty. The frame itself still loads, unlike a synced photo's bad syncedAt, which throws.
TEST(FrameConfigJson, UnknownEnumNamesAndBadTimesFallBack)
{
    const auto f =
        read(R"({"id":"F","mode":"party","source":"cloud","lastSeen":"yesterday","currentDisplayTime":"x"})");
    EXPECT_EQ(f.mode, FrameMode::home);
    EXPECT_EQ(f.source, FrameSource::local);
    EXPECT_FALSE(f.lastSeen);
    EXPECT_FALSE(f.currentDisplayTime);
}

TEST(FrameConfigJson, OrientationFromLandscapeFlags)
{
    // The landscape flag is read under either spelling, and false means portrait.
    EXPECT_EQ(read(R"({"id":"F","is_landscape":true})").orientation, "landscape");
    EXPECT_EQ(read(R"({"id":"F","isLandscape":false})").orientation, "portrait");
    // An explicit orientation wins over the flag, even when the two disagree.
    EXPECT_EQ(read(R"({"id":"F","orientation":"portrait","is_landscape":true})").orientation, "portrait");
}

TEST(FrameConfigJson, ActiveHoursFromListOrServerMap)
{
    // In the map form each key is an hour and its value says whether the hour is on, so 8 with
    // false is dropped and 7 and 22 stay.
    EXPECT_EQ(read(R"({"id":"F","active_hours":{"7":true,"8":false,"22":true}})").activeHours, QList<int>({7, 22}));
    // A repeated hour is kept once: 9, 10, 9 gives 9, 10.
    EXPECT_EQ(read(R"({"id":"F","activeHours":[9,10,9]})").activeHours, QList<int>({9, 10}));
    EXPECT_EQ(read(R"({"id":"F","activeHours":{"5":true}})").activeHours, QList<int>({5}));
    // Map keys are strings that must read as numbers. One that doesn't fails the record instead of
    // being left out.
    EXPECT_THROW(read(R"({"id":"F","active_hours":{"noon":true}})"), JsonFieldError);
    // 2^32 + 9 must not wrap round to hour 9.
    EXPECT_THROW(read(R"({"id":"F","activeHours":[4294967305]})"), JsonFieldError);
    EXPECT_THROW(read(R"({"id":"F","activeHours":[18446744073709551615]})"), JsonFieldError);
}

// One record mixes the snake_case keys with the camelCase ones, so this pins which spellings fill
// which field. Renaming or dropping an accepted key would leave its field at the default without
// an error.
TEST(FrameConfigJson, ServerKeysAndAliases)
{
    const auto f = read(R"({
        "id":"F", "refresh_minutes":15, "last_seen":"2025-01-02T03:04:05.000",
        "firmware_version":"2.0.1", "display_model":"10_inch", "black_and_white":true,
        "source_configs":[{"source_id":"a","source_type":"local"}],
        "batteryPercentage":40, "usbPowerConnected":false,
        "current_display":{"image_path":"/srv/a.jpg","image_name":"a.jpg","served_at":"2025-01-02T03:00:00.000Z"},
        "currentDisplayPath":"/old/b.jpg", "currentDisplayTime":"2020-01-01T00:00:00.000",
        "next_check_in":1.9, "pinned_image_path":"/pin.jpg"})");
    EXPECT_EQ(f.refreshIntervalMinutes, 15);
    // ASSERT ends the test here if the time is empty; EXPECT would go on to dereference an empty
    // optional on the next line.
    ASSERT_TRUE(f.lastSeen);
    EXPECT_EQ(f.lastSeen->time(), QTime(3, 4, 5));
    EXPECT_EQ(f.lastKnownFirmwareVersion, QStringLiteral("2.0.1"));
    EXPECT_EQ(f.displayModelKey, QStringLiteral("10_inch"));
    EXPECT_TRUE(f.blackAndWhite);
    ASSERT_EQ(f.sourceConfigs.size(), 1);
    EXPECT_EQ(f.batteryPercentage, 40);
    EXPECT_EQ(f.usbPowerConnected, false);
    // The server's current display wins over the record's own keys.
    EXPECT_EQ(f.currentDisplayPath, QStringLiteral("/srv/a.jpg"));
    EXPECT_EQ(f.currentDisplayName, QStringLiteral("a.jpg"));
    ASSERT_TRUE(f.currentDisplayTime);
    // The trailing Z makes this a UTC time. The last_seen text above has no zone mark.
    EXPECT_EQ(*f.currentDisplayTime, QDateTime(QDate(2025, 1, 2), QTime(3, 0), Qt::UTC));
    // Seconds since the epoch, fraction dropped, in UTC.
    ASSERT_TRUE(f.nextCheckIn);
    EXPECT_EQ(f.nextCheckIn->toSecsSinceEpoch(), 1);
    EXPECT_EQ(f.nextCheckIn->timeSpec(), Qt::UTC);
    // None of these fits a signed 64-bit count of seconds, whose limit is about 9.22e18; 1e19 lies
    // just beyond it. The field stays empty and the record still loads, where an oversized battery
    // value would throw.
    for (const char* huge : {"1e300", "-1e300", "1e19"})
        EXPECT_FALSE(read((std::string(R"({"id":"F","next_check_in":)") + huge + "}").c_str()).nextCheckIn) << huge;
    EXPECT_EQ(f.pinnedImagePath, QStringLiteral("/pin.jpg"));
}

// When both spellings are present, battery_percentage is used and batteryPercentage ignored: 70
// and 20 resolve to 70. The log line shows both raw values beside the result.
TEST(FrameConfigJson, SnakeBatteryWinsAndEveryReadLogsIt)
{
    QStringList lines;
    const auto previous = setLogSink([&lines](const QString& line) { lines << line; });
    const auto f = read(R"({"id":"F","battery_percentage":70,"batteryPercentage":20})");
    // The sink holds a reference to the local list, so the earlier sink goes back before any
    // check. A failing ASSERT below returns at once and would otherwise leave a sink pointing at a
    // destroyed list.
    setLogSink(previous);
    EXPECT_EQ(f.batteryPercentage, 70);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0], "[FrameConfig.fromJson] battery_percentage raw: 70, batteryPercentage raw: 20, resolved: 70");
}

// Unset fields are written in two ways. Some, such as apSSID, are always present and null when
// empty; others, such as pendingSchedule, battery_percentage and lastSeen, appear only when set.
// The full record further down lists both groups.
TEST(FrameConfigJson, SparseRecordWritesNullsAndLeavesOutUnsetExtras)
{
    FrameConfig f;
    f.id = QStringLiteral("F");
    const Json j = f.toJson();
    // The black-and-white flag is written under both spellings, so a reader that knows either key
    // finds it.
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"id",
                                                   "name",
                                                   "orientation",
                                                   "source",
                                                   "mode",
                                                   "apSSID",
                                                   "localIP",
                                                   "homeSSID",
                                                   "refreshIntervalMinutes",
                                                   "wakeTime",
                                                   "sleepTime",
                                                   "schedulingEnabled",
                                                   "wakeHourStart",
                                                   "updateIntervalMinutes",
                                                   "activeHours",
                                                   "syncedImages",
                                                   "sourceConfigs",
                                                   "cloudId",
                                                   "ownerId",
                                                   "enablePreviewBuilds",
                                                   "firmwareOverrideVersion",
                                                   "lastKnownFirmwareVersion",
                                                   "blackAndWhite",
                                                   "black_and_white"}));
    EXPECT_TRUE(j["apSSID"].is_null());
    EXPECT_EQ(j["source"], "local");
    EXPECT_EQ(j["mode"], "home");
}

TEST(FrameConfigJson, PasswordNeverLeavesInJson)
{
    // The shared fixture leaves apPassword empty, so it is set here; without it the searches below
    // would pass for any writer.
    FrameConfig f = fullFrame();
    f.apPassword = QStringLiteral("s3cret-pass");
    // The search runs over the whole text for both the key and the value, so the password would
    // also be found under another key.
    const std::string text = dumpJson(f.toJson());
    EXPECT_EQ(text.find("apPassword"), std::string::npos);
    EXPECT_EQ(text.find("s3cret-pass"), std::string::npos);
    EXPECT_EQ(f.toString().indexOf(QStringLiteral("s3cret")), -1);
    // Older stored text that still holds it is read as it stands.
    EXPECT_EQ(read(R"({"id":"F","apPassword":"old"})").apPassword, QStringLiteral("old"));
}

// Writes a filled record, reads it back and writes it again. A new field needs a value in the
// fixture and a place in the key list here to be covered.
TEST(FrameConfigJson, FullRecordRoundTrips)
{
    const FrameConfig f = fullFrame();
    const Json j = f.toJson();
    // Ten keys appear here that the sparse record leaves out, from pendingSchedule to lastSeen.
    // Each has its fixed place among the others, so adding a key means updating this list in the
    // right position.
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"id",
                                                   "name",
                                                   "orientation",
                                                   "source",
                                                   "mode",
                                                   "apSSID",
                                                   "localIP",
                                                   "homeSSID",
                                                   "refreshIntervalMinutes",
                                                   "wakeTime",
                                                   "sleepTime",
                                                   "schedulingEnabled",
                                                   "wakeHourStart",
                                                   "updateIntervalMinutes",
                                                   "pendingSchedule",
                                                   "activeHours",
                                                   "syncedImages",
                                                   "sourceConfigs",
                                                   "cloudId",
                                                   "ownerId",
                                                   "enablePreviewBuilds",
                                                   "firmwareOverrideVersion",
                                                   "lastKnownFirmwareVersion",
                                                   "displayModelKey",
                                                   "blackAndWhite",
                                                   "black_and_white",
                                                   "pinned_image_path",
                                                   "battery_percentage",
                                                   "usb_power_connected",
                                                   "currentDisplayPath",
                                                   "currentDisplayName",
                                                   "currentDisplayTime",
                                                   "lastSettingsChangedAt",
                                                   "lastSeen"}));
    // A UTC time ends in Z, while the local lastSeen below has no zone mark. The reader depends on
    // that difference to restore each time in its own zone.
    EXPECT_EQ(j["currentDisplayTime"], "2025-01-03T07:00:00.000Z");
    // Milliseconds take three digits, so 1 ms is written as .001.
    EXPECT_EQ(j["lastSeen"], "2025-01-03T08:00:00.001");
    // The pending schedule is nested with snake_case keys, although most of the record around it
    // uses camelCase.
    EXPECT_EQ(j["pendingSchedule"].dump(), R"({"wake_hour_start":7,"wake_hour_end":22,"update_interval_minutes":30})");
    EXPECT_EQ(
        j["syncedImages"][0].dump(),
        R"({"id":"img1","originalPath":"/p/img1.jpg","orientation":"portrait","syncedAt":"2025-01-02T03:04:05.678","source":"local"})");

    const FrameConfig back = FrameConfig::fromJson(j);
    // Comparing the two JSON forms covers each key that is written. The checks after it look at
    // the fields themselves, where a loss could go unseen in the text.
    EXPECT_EQ(back.toJson(), j);
    EXPECT_EQ(back.mode, FrameMode::standalone);
    EXPECT_EQ(back.lastSeen, f.lastSeen);
    // QDateTime compares instants, so two equal times may still differ in zone; the UTC mark needs
    // its own check.
    EXPECT_EQ(back.currentDisplayTime->timeSpec(), Qt::UTC);
    EXPECT_EQ(back.syncedImages[0].syncedAt, f.syncedImages[0].syncedAt);
    EXPECT_EQ(back.pendingSchedule, f.pendingSchedule);
}

// The two types treat bad input differently: SyncedImage throws, PendingSchedule gives an empty
// result. The oversized numbers below are picked for what they would wrap to in 32 bits:
// 4294967356 is 2^32 + 60 and would pass for 60 minutes, -4294967289 is 7 - 2^32 and would pass
// for hour 7.
TEST(SyncedImageAndPendingSchedule, ReadRules)
{
    const auto s =
        SyncedImage::fromJson(Json::parse(R"({"id":"a","originalPath":"/a","syncedAt":"2025-01-02T03:04:05"})"));
    // A photo without an orientation is landscape, whereas a frame without one is portrait.
    EXPECT_EQ(s.orientation, "landscape");
    EXPECT_FALSE(s.source);
    // An absent source is still written, as null, so the key is present in each written photo.
    EXPECT_EQ(s.toJson()["source"], nullptr);
    EXPECT_THROW(SyncedImage::fromJson(Json::parse(R"({"id":"a","syncedAt":"2025-01-02"})")), JsonFieldError);

    // All three numbers are needed, and each must be a JSON integer: the record with "22" as a
    // string is refused as well.
    EXPECT_FALSE(PendingSchedule::fromJson(Json::parse(R"({"wake_hour_start":7,"wake_hour_end":22})")));
    EXPECT_FALSE(PendingSchedule::fromJson(
        Json::parse(R"({"wake_hour_start":7,"wake_hour_end":"22","update_interval_minutes":5})")));
    EXPECT_EQ(PendingSchedule::fromJson(
                  Json::parse(R"({"wake_hour_start":7,"wake_hour_end":22,"update_interval_minutes":5})"))
                  ->toString(),
              "PendingSchedule(7-22, 5m)");
    // An integer no int can hold is no schedule, not one wrapped round to another value.
    for (const char* text :
         {R"({"wake_hour_start":7,"wake_hour_end":22,"update_interval_minutes":4294967356})",
          R"({"wake_hour_start":-4294967289,"wake_hour_end":22,"update_interval_minutes":5})",
          R"({"wake_hour_start":7,"wake_hour_end":18446744073709551615,"update_interval_minutes":5})"})
        EXPECT_FALSE(PendingSchedule::fromJson(Json::parse(text))) << text;
    // A pending schedule that does not read is simply absent.
    EXPECT_FALSE(read(R"({"id":"F","pendingSchedule":{"wake_hour_start":1}})").pendingSchedule);
}

TEST(FrameConfigCopy, CopyWithKeepsUnsetAndFlagsWin)
{
    const FrameConfig f = fullFrame();
    // A field left out of the argument keeps its old value, so an empty one can't mean "remove".
    // The clear flags do that, and they win over a value given in the same call: /new.jpg is
    // dropped and the pin ends up empty.
    const auto c = f.copyWith({.name = QStringLiteral("Hall"),
                               .pinnedImagePath = QStringLiteral("/new.jpg"),
                               .clearPendingSchedule = true,
                               .clearPinnedImagePath = true});
    EXPECT_EQ(c.name, "Hall");
    EXPECT_FALSE(c.pinnedImagePath);
    EXPECT_FALSE(c.pendingSchedule);
    EXPECT_EQ(c.wakeTime, f.wakeTime);
    EXPECT_EQ(c.id, f.id);
    EXPECT_EQ(c.lastSeen, f.lastSeen);
    EXPECT_EQ(c.displayName(), "Hall");
    // The second copy starts again from the same original, which still has its pinned path after
    // the copy above cleared its own.
    const auto d = f.copyWith({.orientation = QStringLiteral("portrait"), .batteryPercentage = 12});
    EXPECT_EQ(d.orientation, "portrait");
    EXPECT_EQ(d.batteryPercentage, 12);
    EXPECT_EQ(d.pinnedImagePath, f.pinnedImagePath);
    EXPECT_EQ(d.toString(), "FrameConfig(local-a1b2c3: Kitchen, portrait)");
}

TEST(FrameConfigCopy, SourceListOperations)
{
    FrameConfig f;
    f.id = QStringLiteral("F");
    f.sourceConfigs = {FrameSourceConfig::localFolder(QStringLiteral("A"), QStringLiteral("/a")),
                       FrameSourceConfig::localFolder(QStringLiteral("B"), QStringLiteral("/b"))};
    // A local folder's id comes from its path, so this entry has the id local:/a, the same as A.
    // The new label therefore replaces A in its place instead of adding a third entry.
    auto changed = FrameSourceConfig::localFolder(QStringLiteral("A2"), QStringLiteral("/a"));
    const auto replaced = f.withSourceConfig(changed);
    ASSERT_EQ(replaced.sourceConfigs.size(), 2);
    EXPECT_EQ(replaced.sourceConfigs[0].label, "A2");
    // No entry has the id ai:generated yet, so this one goes to the end and the order of the
    // others stays.
    const auto appended = f.withSourceConfig(FrameSourceConfig::aiGenerated());
    ASSERT_EQ(appended.sourceConfigs.size(), 3);
    EXPECT_EQ(appended.sourceConfigs[2].sourceId, "ai:generated");
    const auto removed = f.withoutSourceConfig(QStringLiteral("local:/a"));
    ASSERT_EQ(removed.sourceConfigs.size(), 1);
    EXPECT_EQ(removed.sourceConfigs[0].label, "B");
    EXPECT_EQ(f.sourceConfigs.size(), 2); // the original is untouched
}

TEST(FrameConfigDerived, EnabledAndActiveSources)
{
    FrameConfig f;
    // copyWith takes its arguments by position here: the first switches the source on or off and
    // the third names the time of day, with nullopt keeping the old value.
    auto morning = FrameSourceConfig::localFolder(QStringLiteral("M"), QStringLiteral("/m"))
                       .copyWith(std::nullopt, std::nullopt, QStringLiteral("morning"));
    auto off = FrameSourceConfig::localFolder(QStringLiteral("O"), QStringLiteral("/o")).copyWith(false);
    auto any = FrameSourceConfig::aiGenerated();
    f.sourceConfigs = {morning, off, any};
    EXPECT_EQ(f.enabledSourceConfigs(), (QList<FrameSourceConfig>{morning, any}));
    // At 8:00 the morning source counts, at 20:00 it doesn't. The source without a time of day is
    // active at both, and the disabled one is left out of both lists.
    EXPECT_EQ(f.activeSourceConfigs(today(8, 0)), (QList<FrameSourceConfig>{morning, any}));
    EXPECT_EQ(f.activeSourceConfigs(today(20, 0)), (QList<FrameSourceConfig>{any}));
    EXPECT_TRUE(f.hasCustomSources());
    // The display name falls back from the name to the id; with neither set it is empty.
    EXPECT_EQ(f.displayName(), "");
    f.id = QStringLiteral("id-only");
    EXPECT_EQ(f.displayName(), "id-only");
}

// The window includes its wake time and excludes its sleep time: 07:00 to 23:00 is awake at 7:00
// and asleep at 23:00. When wake is later than sleep it runs across midnight, so 22:00 to 06:00 is
// awake at 5:59. Equal times make an empty window, not a full day.
TEST(FrameConfigAwake, WakeWindowTable)
{
    struct Case {
        const char* wake;
        const char* sleep;
        int h, m;
        bool awake;
    };
    // The last two rows are times without exactly two parts: "7" has one and "07:00:00" three.
    // Such a window is ignored and the frame counts as awake, even at 3:00, outside the hours it
    // seems to name.
    const Case cases[] = {
        {"07:00", "23:00", 7, 0, true},   {"07:00", "23:00", 22, 59, true},  {"07:00", "23:00", 23, 0, false},
        {"07:00", "23:00", 6, 59, false}, {"22:00", "06:00", 23, 30, true},  {"22:00", "06:00", 5, 59, true},
        {"22:00", "06:00", 12, 0, false}, {"22:00", "06:00", 6, 0, false},   {"22:00", "06:00", 22, 0, true},
        {"08:00", "08:00", 8, 0, false},  {"08:00", "08:00", 20, 0, false},  {"08:00", "08:00", 7, 59, false},
        {"7", "23:00", 3, 0, true},       {"07:00:00", "23:00", 3, 0, true},
    };
    for (const auto& c : cases) {
        FrameConfig f;
        f.wakeTime = QString::fromUtf8(c.wake);
        f.sleepTime = QString::fromUtf8(c.sleep);
        EXPECT_EQ(f.shouldBeAwake(today(c.h, c.m)), c.awake) << c.wake << "-" << c.sleep << " at " << c.h << ":" << c.m;
    }
}

TEST(FrameConfigAwake, ActiveHoursWinAndSchedulingOffMeansAwake)
{
    FrameConfig f;
    // This window covers 8:59 and 10:00, so the false results below can come only from the active
    // hours. Those compare the hour alone: 9 covers 9:00 through 9:59.
    f.wakeTime.emplace(QStringLiteral("00:00"));
    f.sleepTime.emplace(QStringLiteral("23:59"));
    f.activeHours = {9};
    EXPECT_FALSE(f.shouldBeAwake(today(8, 59)));
    EXPECT_TRUE(f.shouldBeAwake(today(9, 0)));
    EXPECT_TRUE(f.shouldBeAwake(today(9, 59)));
    EXPECT_FALSE(f.shouldBeAwake(today(10, 0)));

    FrameConfig g;
    g.wakeTime = QStringLiteral("07:00");
    g.sleepTime = QStringLiteral("08:00");
    // 3:00 lies outside 07:00 to 08:00, yet the frame is awake: with scheduling off the window
    // isn't applied.
    g.schedulingEnabled = false;
    EXPECT_TRUE(g.shouldBeAwake(today(3, 0)));
    g.schedulingEnabled = true;
    // A window with one end missing doesn't restrict anything either, even with scheduling on.
    g.sleepTime.reset();
    EXPECT_TRUE(g.shouldBeAwake(today(3, 0)));

    // The overload that takes a clock must give the same answers as the one that takes a time:
    // 7:30 is inside the window, 8:30 past its end.
    FakeClock clock(today(7, 30));
    g.sleepTime = QStringLiteral("08:00");
    EXPECT_TRUE(g.shouldBeAwake(clock));
    clock.set(today(8, 30));
    EXPECT_FALSE(g.shouldBeAwake(clock));
}

TEST(FrameConfigAwake, ActiveHoursAcrossMidnightAndUtcInput)
{
    FrameConfig f;
    // Active hours are single hours, not a range with a start and an end, so midnight needs no
    // special case: 0:15 matches the entry 0, and 1:00 matches none.
    f.activeHours = {22, 23, 0};
    EXPECT_TRUE(f.shouldBeAwake(today(23, 30)));
    EXPECT_TRUE(f.shouldBeAwake(today(0, 15)));
    EXPECT_FALSE(f.shouldBeAwake(today(1, 0)));
    EXPECT_FALSE(f.shouldBeAwake(today(21, 59)));
    // A UTC instant is judged on the local clock.
    EXPECT_TRUE(f.shouldBeAwake(today(23, 30).toUTC()));
}

// "seven:00" has the two parts a time needs, so it isn't ignored like "7" in the table above; its
// hour can't be read as a number and the call throws. Callers must be ready for that when wake
// times come from stored text.
TEST(FrameConfigAwake, NonNumericPartIsAFormatError)
{
    FrameConfig f;
    f.wakeTime = QStringLiteral("seven:00");
    f.sleepTime = QStringLiteral("23:00");
    EXPECT_THROW(f.shouldBeAwake(today(3, 0)), std::invalid_argument);
}
