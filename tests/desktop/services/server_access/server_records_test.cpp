// The value records that pass through the photo server interface.
#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_desktop/services/server_access/server_interface.h"
#include "tavelo_shared/util/json.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

Json j(const char* text) { return Json::parse(text); }

// A count's own key wins whenever it holds a value, and the alias is read when that key is missing
// or null. With frame_count 2 and frames_count 3 the result is 2, but a null frame_count lets the
// 3 through. If neither key is there the count is 0.
TEST(ServerStatus, CountsTakeTheOwnKeyThenTheInAppServerAlias)
{
    struct Case {
        const char* json;
        int frames, sources, images;
    };
    const Case cases[] = {
        {R"({"frames_count": 3})", 3, 0, 0},
        {R"({"frame_count": 2, "frames_count": 3})", 2, 0, 0},
        {R"({"frame_count": null, "frames_count": 3})", 3, 0, 0},
        {R"({"source_count": 4, "sources_count": 9, "total_images": 120})", 0, 4, 120},
        {R"({"sources_count": 9, "total_image_count": 7, "total_images": 120})", 0, 9, 7},
        {R"({})", 0, 0, 0},
    };
    // The JSON text is streamed into each expectation so that a failure names its row.
    for (const Case& c : cases) {
        const ServerStatus s = ServerStatus::fromJson(j(c.json));
        EXPECT_EQ(s.frameCount, c.frames) << c.json;
        EXPECT_EQ(s.sourceCount, c.sources) << c.json;
        EXPECT_EQ(s.totalImageCount, c.images) << c.json;
    }
    EXPECT_FALSE(ServerStatus::fromJson(j("{}")).isRunning);
}

// Values are not converted between types: the string "3" is no count, the number 1 is no boolean
// and an array is no status, so each throws. A start time is gentler: a string that does not parse
// as a date leaves startedAt empty and the rest of the status still reads.
TEST(ServerStatus, WrongTypesFailButAnUnreadableStartIsNone)
{
    EXPECT_THROW(ServerStatus::fromJson(j(R"({"frame_count": "3"})")), JsonFieldError);
    EXPECT_THROW(ServerStatus::fromJson(j(R"({"is_running": 1})")), JsonFieldError);
    EXPECT_THROW(ServerStatus::fromJson(j("[]")), JsonFieldError);
    EXPECT_EQ(ServerStatus::fromJson(j(R"({"started_at": "yesterday"})")).startedAt, std::nullopt);

    const ServerStatus s = ServerStatus::fromJson(j(R"({"is_running": true, "server_url": "http://h:8080",
        "started_at": "2025-03-01T08:00:00Z", "version": "1.4", "timezone_offset_seconds": 3600,
        "timezone_name": "Europe/Berlin"})"));
    EXPECT_TRUE(s.isRunning);
    EXPECT_EQ(s.serverUrl, QStringLiteral("http://h:8080"));
    ASSERT_TRUE(s.startedAt.has_value());
    EXPECT_EQ(s.startedAt->toUTC(), QDateTime(QDate(2025, 3, 1), QTime(8, 0), QTimeZone::utc()));
    // The offset is carried as its own value and does not shift startedAt, which stays at 08:00
    // UTC.
    EXPECT_EQ(s.timezoneOffsetSeconds, 3600);
}

TEST(ServerStatus, WritesAllNineKeysInOrder)
{
    ServerStatus s;
    s.frameCount = 2;
    const Json out = s.toJson();
    // Comparing the dumped text fixes the key order as well as the values, and shows that empty
    // optionals are written as null instead of being left out.
    EXPECT_EQ(out.dump(), R"({"is_running":false,"server_url":null,"frame_count":2,"source_count":0,)"
                          R"("total_image_count":0,"started_at":null,"version":null,)"
                          R"("timezone_offset_seconds":null,"timezone_name":null})");
    s.startedAt = QDateTime(QDate(2025, 3, 1), QTime(8, 0), QTimeZone::utc());
    const ServerStatus back = ServerStatus::fromJson(s.toJson());
    EXPECT_EQ(back.startedAt, s.startedAt);
}

// The list may come under "items" in place of "entries", and with neither key the result is an
// empty list. The path has no such fallback: missing or of another type, it throws.
TEST(BrowseResult, EntriesFromEntriesOrItemsAndThePathIsRequired)
{
    const BrowseResult items = BrowseResult::fromJson(
        j(R"({"path": "/srv", "items": [{"name": "a", "path": "/srv/a", "type": "directory", "image_count": 3}]})"));
    ASSERT_EQ(items.entries.size(), 1);
    EXPECT_EQ(items.entries[0].imageCount, 3);
    EXPECT_TRUE(items.entries[0].isDirectory());

    EXPECT_TRUE(BrowseResult::fromJson(j(R"({"path": "/srv"})")).entries.isEmpty());
    EXPECT_THROW(BrowseResult::fromJson(j(R"({"entries": []})")), JsonFieldError);
    EXPECT_THROW(BrowseResult::fromJson(j(R"({"path": 3})")), JsonFieldError);
    // An entry without a type fails the whole result; it is not skipped.
    EXPECT_THROW(BrowseResult::fromJson(j(R"({"path": "/", "entries": [{"name": "a", "path": "/a"}]})")),
                 JsonFieldError);
}

// The comparison is case sensitive, so "Directory" reads without an error but does not count as a
// folder.
TEST(BrowseEntry, OnlyTheExactTypeIsAFolder)
{
    const BrowseEntry upper = BrowseEntry::fromJson(j(R"({"name": "a", "path": "/a", "type": "Directory"})"));
    EXPECT_FALSE(upper.isDirectory());
    EXPECT_EQ(upper.imageCount, std::nullopt);
    EXPECT_FALSE(BrowseEntry::fromJson(j(R"({"name": "a", "path": "/a", "type": "file"})")).isDirectory());
}

TEST(ServerEnums, PrintableForms)
{
    EXPECT_EQ(toString(ServerMode::standalone), "ServerMode.standalone");
    EXPECT_EQ(toString(ServerMode::remote), "ServerMode.remote");
    EXPECT_EQ(toString(ProbeOutcome::needsKey), "ProbeOutcome.needsKey");
    // The number depends on the order of the enumerators, so inserting one ahead of unreachable
    // breaks this check.
    EXPECT_EQ(static_cast<int>(ProbeOutcome::unreachable), 3);
    EXPECT_EQ(failureText(ServerError("Failed to get frames: 500")), "Failed to get frames: 500");
}

} // namespace
} // namespace tavelo
