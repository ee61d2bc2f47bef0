// The registry's frame record and the source records against mutated copies
// of records they accept: a bad value fails the read with JsonFieldError (the
// registry catches that and keeps the other frames), never with another
// exception, a crash or undefined behaviour, and whatever is accepted can be
// written back.

#include "support/json_mutations.h"
#include "tavelo_desktop/models/folder_config.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/models/frame_source_config.h"
#include "tavelo_desktop/models/image_source_config.h"
#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_desktop/models/pending_schedule.h"
#include "tavelo_desktop/models/synced_image.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>

using namespace tavelo;
using tavelo::testing::jsonMutations;

namespace {

FrameConfig fullFrame()
{
    FrameConfig f;
    f.id = QStringLiteral("local-a1b2c3");
    f.name = QStringLiteral("Kitchen");
    f.orientation = QStringLiteral("landscape");
    f.mode = FrameMode::standalone;
    f.apSSID = QStringLiteral("Tavelo-A1B2C3");
    f.localIP = QStringLiteral("10.0.0.9");
    f.refreshIntervalMinutes = 30;
    f.wakeTime = QStringLiteral("07:00");
    f.sleepTime = QStringLiteral("23:00");
    f.wakeHourStart = 7;
    f.updateIntervalMinutes = 45;
    f.activeHours = {9, 10, 22};
    f.pendingSchedule = PendingSchedule{7, 22, 30};
    f.syncedImages = {SyncedImage{QStringLiteral("img1"), QStringLiteral("/p/img1.jpg"), QStringLiteral("portrait"),
                                  QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5, 678)), QStringLiteral("local")}};
    f.sourceConfigs = {FrameSourceConfig::localFolder(QStringLiteral("P"), QStringLiteral("/p"))};
    f.lastSeen = QDateTime(QDate(2025, 1, 3), QTime(8, 0, 0, 1));
    f.currentDisplayPath = QStringLiteral("/p/img1.jpg");
    f.currentDisplayTime = QDateTime(QDate(2025, 1, 3), QTime(7, 0), Qt::UTC);
    f.batteryPercentage = 55;
    f.usbPowerConnected = true;
    f.displayModelKey = QStringLiteral("13_inch");
    return f;
}

using Reader = std::function<Json(const Json&)>;

void checkMutations(const char* name, const Json& valid, const Reader& read)
{
    ASSERT_NO_THROW(read(valid)) << name << ": the valid record itself";
    for (const auto& m : jsonMutations(valid)) {
        const std::optional<Json> parsed = parseJson(m.text);
        if (!parsed)
            continue; // text that is not JSON is refused before any record reader
        try {
            dumpJson(read(*parsed));
        } catch (const JsonFieldError&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << name << ", " << m.label << ": " << e.what();
        }
    }
}

} // namespace

TEST(StoredSourceRecords, MutatedRecordsFailCleanlyOrReadBack)
{
    const FrameConfig frame = fullFrame();
    const Json imageSource = Json::parse(
        R"({"id":"s1","type":"folder","name":"Trips","path":"/p","config":{"recursive":true,"n":[1,2]},"imageCount":12})");
    const struct {
        const char* name;
        Json valid;
        Reader read;
    } readers[] = {
        {"frame", frame.toJson(),
         [](const Json& j) {
             const FrameConfig f = FrameConfig::fromJson(j);
             FrameConfig copy = f;
             return copy.toJson();
         }},
        {"source", frame.sourceConfigs.front().toJson(),
         [](const Json& j) { return FrameSourceConfig::fromJson(j).toJson(); }},
        {"folder", FolderConfig(QStringLiteral("/p/Trips"), QStringLiteral("Trips"), false, true).toJson(),
         [](const Json& j) { return FolderConfig::fromJson(j).toJson(); }},
        {"image source", imageSource, [](const Json& j) { return ImageSourceConfig::fromJson(j).toJson(); }},
        {"synced image", frame.syncedImages.front().toJson(),
         [](const Json& j) { return SyncedImage::fromJson(j).toJson(); }},
        {"pending schedule", frame.pendingSchedule->toJson(),
         [](const Json& j) {
             const auto s = PendingSchedule::fromJson(j);
             return s ? s->toJson() : Json();
         }},
    };
    for (const auto& r : readers)
        checkMutations(r.name, r.valid, r.read);
}
