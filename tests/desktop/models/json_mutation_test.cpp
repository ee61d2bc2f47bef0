// The registry's frame record and the source records against mutated copies
// of records they accept: a bad value fails the read with JsonFieldError (the
// registry catches that and keeps the other frames), never with another
// exception, a crash or undefined behaviour, and whatever is accepted can be
// written back.

#include "full_frame.h"
#include "tavelo_desktop/models/folder_config.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/models/frame_source_config.h"
#include "tavelo_desktop/models/image_source_config.h"
#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_desktop/models/pending_schedule.h"
#include "tavelo_desktop/models/synced_image.h"
#include "tests/support/json_mutations.h"

#include <gtest/gtest.h>

using namespace tavelo;

TEST(StoredSourceRecords, MutatedRecordsFailCleanlyOrReadBack)
{
    const FrameConfig frame = test::fullFrame();
    const Json imageSource = Json::parse(
        R"({"id":"s1","type":"folder","name":"Trips","path":"/p","config":{"recursive":true,"n":[1,2]},"imageCount":12})");
    const struct {
        const char* name;
        Json valid;
        tavelo::testing::JsonRecordReader read;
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
        tavelo::testing::expectReadOrRefused<JsonFieldError>(r.name, r.valid, r.read);
}
