// Source configuration records: what a frame's sources, the multi-folder
// source's folders and the server's source list read and write.
#include "tavelo_desktop/models/folder_config.h"
#include "tavelo_desktop/models/frame_source_config.h"
#include "tavelo_desktop/models/image_source_config.h"
#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_shared/util/json.h"

#include <gtest/gtest.h>

using namespace tavelo;

namespace {
// The time is local and its seconds are zero, so at(monday, 23, 59) means 23:59:00.
QDateTime at(QDate day, int h, int m) { return QDateTime(day, QTime(h, m)); }
} // namespace

TEST(FrameSourceConfig, OnlySnakeIdsGiveTheDefaults)
{
    // The two ids are the only required keys, and here both use the snake_case spelling. The
    // config still comes back as an empty object, so callers can dereference it without a null
    // check.
    const auto c = FrameSourceConfig::fromJson(Json::parse(R"({"source_id":"local:/p","source_type":"local"})"));
    EXPECT_EQ(c.sourceId, "local:/p");
    EXPECT_EQ(c.sourceType, "local");
    EXPECT_EQ(c.label, "");
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.weight, 1.0);
    EXPECT_EQ(c.timeHint, "anytime");
    EXPECT_EQ(c.sortMode, SortMode::lru);
    EXPECT_TRUE(c.config->is_object());
    EXPECT_TRUE(c.config->empty());
}

TEST(FrameSourceConfig, MissingIdsOrWrongTypesFailTheRecord)
{
    EXPECT_THROW(FrameSourceConfig::fromJson(Json::parse(R"({"sourceType":"local"})")), JsonFieldError);
    EXPECT_THROW(FrameSourceConfig::fromJson(Json::parse(R"({"sourceId":"x"})")), JsonFieldError);
    // The text "2" is not converted to a number: a present value of the wrong type fails the whole
    // record rather than falling back to the default weight of 1.0.
    EXPECT_THROW(FrameSourceConfig::fromJson(Json::parse(R"({"sourceId":"x","sourceType":"local","weight":"2"})")),
                 JsonFieldError);
    EXPECT_THROW(FrameSourceConfig::fromJson(Json::parse(R"({"sourceId":"x","sourceType":"local","config":[]})")),
                 JsonFieldError);
}

TEST(FrameSourceConfig, IntegerWeightReadsAsRealAndWritesWithFraction)
{
    const auto c = FrameSourceConfig::fromJson(Json::parse(R"({"sourceId":"a","sourceType":"local","weight":2})"));
    EXPECT_EQ(c.weight, 2.0);
    const std::string text = dumpJson(c.toJson());
    // The weight stays a real when written, so an integer 2 in the input comes out as 2.0. The
    // check is on the text because a numeric comparison would treat 2 and 2.0 as equal.
    EXPECT_NE(text.find("\"weight\":2.0"), std::string::npos) << text;
    EXPECT_EQ(c.toString(), "FrameSourceConfig(a, weight: 2.0, time: anytime)");
}

TEST(FrameSourceConfig, SortModeTextsAreExact)
{
    auto read = [](const char* text) { return FrameSourceConfig::fromJson(Json::parse(text)).sortMode; };
    // Matching is case-sensitive, and an unknown text gives lru instead of failing the record,
    // unlike a wrongly typed weight.
    EXPECT_EQ(read(R"({"sourceId":"a","sourceType":"t","sort_mode":"Random"})"), SortMode::lru);
    EXPECT_EQ(read(R"({"sourceId":"a","sourceType":"t","sortMode":"oldest_first"})"), SortMode::oldestFirst);
    // With both spellings present sort_mode wins, so newest_first is read and random is ignored.
    EXPECT_EQ(read(R"({"sourceId":"a","sourceType":"t","sort_mode":"newest_first","sortMode":"random"})"),
              SortMode::newestFirst);
    // A null sort_mode counts as absent, so the reader goes on to sortMode.
    EXPECT_EQ(read(R"({"sourceId":"a","sourceType":"t","sort_mode":null,"sortMode":"random"})"), SortMode::random);
}

TEST(FrameSourceConfig, WritesKeysInOrderAndReadsBack)
{
    auto c = FrameSourceConfig::smartAlbum(QStringLiteral("42"), QStringLiteral("Beach"), QStringLiteral("🏖"));
    c = c.copyWith(false, SortMode::newestFirst, QStringLiteral("evening"));
    const Json j = c.toJson();
    std::vector<std::string> keys;
    // This relies on Json iterating in insertion order. With alphabetically sorted keys, config
    // would come first and the comparison below would fail.
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"sourceId", "sourceType", "label", "enabled", "weight", "timeHint",
                                              "sort_mode", "config"}));
    EXPECT_EQ(j["sort_mode"], "newest_first");
    EXPECT_EQ(j["config"]["emoji"], "🏖");
    const auto back = FrameSourceConfig::fromJson(j);
    // The JSON forms are compared because == on the records looks at the source id alone and would
    // miss a lost label, weight or sort mode.
    EXPECT_EQ(back.toJson(), j);
}

TEST(FrameSourceConfig, FactoriesAndAccessors)
{
    const auto local = FrameSourceConfig::localFolder(QStringLiteral("Pics"), QStringLiteral("/home/p"));
    // The id is built from the path, not the label, so two sources on the same folder are equal
    // whatever they are called.
    EXPECT_EQ(local.sourceId, "local:/home/p");
    EXPECT_EQ(local.folderPath(), QStringLiteral("/home/p"));
    EXPECT_EQ(local.albumId(), std::nullopt);

    const auto album = FrameSourceConfig::smartAlbum(QStringLiteral("7"), QStringLiteral("Dogs"));
    // Without an emoji the key is left out altogether, whereas aiGenerated below keeps its prompt
    // key with a null value.
    EXPECT_FALSE(album.config->contains("emoji"));
    EXPECT_EQ(album.folderPath(), std::nullopt);

    auto google = FrameSourceConfig::googlePhotos(QStringLiteral("GP"));
    EXPECT_EQ(google.sourceId, "google:all");
    (*google.config)["albumId"] = "abc";
    // The album id is looked up in config at the time of the call, so a value stored after
    // construction is seen.
    EXPECT_EQ(google.albumId(), QStringLiteral("abc"));

    const auto ai = FrameSourceConfig::aiGenerated();
    EXPECT_EQ(ai.weight, 0.5);
    EXPECT_EQ(ai.label, "AI Generated");
    EXPECT_TRUE(ai.config->contains("prompt"));
    EXPECT_TRUE((*ai.config)["prompt"].is_null());
}

TEST(FrameSourceConfig, EqualityIsTheSourceId)
{
    auto a = FrameSourceConfig::localFolder(QStringLiteral("A"), QStringLiteral("/p"));
    auto b = a;
    b.weight = 3;
    b.label = QStringLiteral("B");
    // Weight and label now differ, yet the records are equal. Code that needs to detect edited
    // settings cannot rely on ==.
    EXPECT_EQ(a, b);
}

TEST(FrameSourceConfig, TimeHintsFollowTheClock)
{
    const QDate saturday(2025, 6, 7);
    const QDate monday(2025, 6, 9);
    // Qt numbers the days from Monday as 1 to Sunday as 7. The asserts stop the test if a date is
    // mistyped, before the weekend and weekday cases could give misleading results.
    ASSERT_EQ(saturday.dayOfWeek(), 6);
    ASSERT_EQ(monday.dayOfWeek(), 1);
    struct Case {
        const char* hint;
        QDateTime when;
        bool active;
    };
    // The cases sit on both sides of each boundary: a start minute belongs to its period and an
    // end minute does not. Nighttime runs across midnight, so 18:00 and 5:59 are active but 6:00
    // is not, while evening stops at midnight and is inactive at 0:00.
    const Case cases[] = {
        {"nighttime", at(monday, 5, 59), true},
        {"nighttime", at(monday, 18, 0), true},
        {"nighttime", at(monday, 6, 0), false},
        {"nighttime", at(monday, 17, 59), false},
        {"evening", at(monday, 23, 59), true},
        {"evening", at(monday, 0, 0), false},
        {"evenings", at(monday, 18, 0), true},
        {"daytime", at(monday, 17, 59), true},
        {"daytime", at(monday, 18, 0), false},
        {"morning", at(monday, 11, 59), true},
        {"mornings", at(monday, 12, 0), false},
        {"weekends", at(saturday, 0, 0), true},
        {"weekends", at(saturday.addDays(1), 23, 59), true},
        {"weekends", at(monday, 12, 0), false},
        {"weekdays", at(monday, 12, 0), true},
        {"weekdays", at(saturday, 12, 0), false},
        {"Evening", at(monday, 3, 0), true}, // unknown (case differs): always
        {"anytime", at(monday, 3, 0), true},
    };
    for (const auto& c : cases) {
        FrameSourceConfig s;
        s.timeHint = QString::fromUtf8(c.hint);
        // The moment is passed in rather than taken from the system clock, so the result does not
        // depend on when the test runs.
        EXPECT_EQ(s.isActiveNow(c.when), c.active) << c.hint << " at " << c.when.toString().toStdString();
    }
}

TEST(FolderConfig, LabelComesFromTheLastNonEmptySegment)
{
    // The trailing slash leaves an empty last segment, which is skipped to reach Pictures.
    EXPECT_EQ(FolderConfig(QStringLiteral("/home/me/Pictures/")).label, "Pictures");
    EXPECT_EQ(FolderConfig(QStringLiteral("C:\\Photos\\Trips\\")).label, "Trips");
    // The root has no non-empty segment, so the path itself becomes the label.
    EXPECT_EQ(FolderConfig(QStringLiteral("/")).label, "/");
    EXPECT_EQ(FolderConfig(QStringLiteral("/a"), QStringLiteral("Mine")).label, "Mine");
}

TEST(FolderConfig, SubfolderAnswerCountsOnlyOnceChosen)
{
    // A stored false without subfoldersChosen is not taken as the user's answer, so the folder
    // still includes its subfolders.
    const auto notChosen = FolderConfig::fromJson(Json::parse(R"({"path":"/p","includeSubfolders":false})"));
    EXPECT_TRUE(notChosen.includeSubfolders);
    EXPECT_FALSE(notChosen.subfoldersChosen);
    const auto chosen =
        FolderConfig::fromJson(Json::parse(R"({"path":"/p","includeSubfolders":false,"subfoldersChosen":true})"));
    EXPECT_FALSE(chosen.includeSubfolders);
    EXPECT_TRUE(chosen.subfoldersChosen);
    EXPECT_EQ(chosen.label, "p");
    // This holds only if toJson writes subfoldersChosen along with the answer; without it the
    // false would read back as true.
    EXPECT_EQ(FolderConfig::fromJson(chosen.toJson()).includeSubfolders, false);
    EXPECT_THROW(FolderConfig::fromJson(Json::parse(R"({"label":"x"})")), JsonFieldError);
    // Only the JSON value true counts as chosen. Anything else reads as not chosen without
    // throwing. The entries are raw JSON spliced into the record, so the strings carry their own
    // quotes.
    for (const char* notTrue : {R"("yes")", R"("true")", "1", "null", "{}"}) {
        const auto folder = FolderConfig::fromJson(
            Json::parse(std::string(R"({"path":"/p","includeSubfolders":false,"subfoldersChosen":)") + notTrue + "}"));
        EXPECT_FALSE(folder.subfoldersChosen) << notTrue;
        EXPECT_TRUE(folder.includeSubfolders) << notTrue;
    }
}

TEST(FolderConfig, EqualityIsThePath)
{
    EXPECT_EQ(FolderConfig(QStringLiteral("/p"), QStringLiteral("A")),
              FolderConfig(QStringLiteral("/p"), QStringLiteral("B")));
}

TEST(ImageSourceConfig, OnlyAPathGivesDefaultsAndWritesBackLean)
{
    // No key is required here, unlike in the other two records. A missing name comes from the last
    // path segment, and with no path either it becomes Unknown.
    const auto c = ImageSourceConfig::fromJson(Json::parse(R"({"path":"/home/me/Trips"})"));
    EXPECT_EQ(c.id, "");
    EXPECT_EQ(c.type, "local_folder");
    EXPECT_EQ(c.name, "Trips");
    const Json j = c.toJson();
    // Absent config and image count are left out rather than written as null or zero. Comparing
    // the dumped text also fixes the key order.
    EXPECT_EQ(j.dump(), R"({"id":"","type":"local_folder","name":"Trips","path":"/home/me/Trips"})");
    EXPECT_EQ(ImageSourceConfig::fromJson(Json::object()).name, "Unknown");
    const auto full = ImageSourceConfig::fromJson(
        Json::parse(R"({"id":"s1","type":"x","name":"N","config":{"a":1},"image_count":5})"));
    EXPECT_EQ(full.toJson().dump(), R"({"id":"s1","type":"x","name":"N","config":{"a":1},"image_count":5})");
    // An absent count is accepted, but one of the wrong type fails the record.
    EXPECT_THROW(ImageSourceConfig::fromJson(Json::parse(R"({"image_count":"5"})")), JsonFieldError);
}
