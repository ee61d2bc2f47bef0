// Which firmware rows may be offered, how versions order, and which panel a
// frame has.

#include "tavelo_shared/services/firmware_offer_rules.h"
#include "tavelo_shared/services/firmware_version.h"
#include "tavelo_shared/services/firmware_version_order.h"
#include "tavelo_shared/util/json.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tavelo;

namespace {

// Feeds hand-built JSON rows and plain version strings to the firmware rules and pins the answers.
// The early tests take single rows through the model, enabled, channel and rollout checks, and a
// later one passes a whole list to see which rows survive. Some rows also go through
// FirmwareVersion::fromJson, because the parsed record and the offer check can treat the same row
// differently. Two separate version orders and the choice of a frame's panel come last. The tests
// share only this row helper, whose extra keys are written last and so replace version or
// storage_path when they repeat them.
Json row(const char* version, const char* path, Json extra = Json::object())
{
    Json r = {{"version", version}, {"storage_path", path}};
    for (auto& [k, v] : extra.items())
        r[k] = v;
    return r;
}

} // namespace

TEST(FirmwareOfferRules, ModelComesFromDisplayModelAndFileName)
{
    // No display model: the file name decides, while the record still reads "13_inch".
    const Json tenByPath = row("2.9.4", "2.9.4/firmware_10_inch.bin");
    EXPECT_EQ(firmwareRowModel(tenByPath), QStringLiteral("10_inch"));
    const auto record = FirmwareVersion::fromJson(tenByPath);
    EXPECT_EQ(record.displayModel, QStringLiteral("13_inch"));
    // displayModel alone cannot tell a defaulted "13_inch" from a stated one; namedModel gives the
    // same answer as the row rule.
    EXPECT_EQ(record.namedModel(), QStringLiteral("10_inch"));

    // Case and surrounding blanks in display_model do not matter, so " 13_INCH " agrees with the
    // file name.
    const Json shouting = row("2.9.4", "2.9.4/firmware_13_inch.bin", {{"display_model", " 13_INCH "}});
    EXPECT_TRUE(firmwareRowOfferable(shouting, "13_inch"));
    // Two sources that disagree cancel each other: 13 in the field against 10 in the path is
    // refused for both panels.
    const Json contradicted = row("2.9.4", "2.9.4/firmware_10_inch.bin", {{"display_model", " 13_INCH "}});
    EXPECT_FALSE(firmwareRowOfferable(contradicted, "13_inch"));
    EXPECT_FALSE(firmwareRowOfferable(contradicted, "10_inch"));

    EXPECT_EQ(firmwareModelOfStoragePath(QStringLiteral("2.9.4/firmware.bin")), std::nullopt);
    EXPECT_EQ(firmwareModelOfStoragePath(std::nullopt), std::nullopt);
    // With no model from either source the row is refused, although its record would default to
    // "13_inch".
    EXPECT_FALSE(firmwareRowOfferable(row("2.9.4", "2.9.4/firmware.bin"), "13_inch"));
    EXPECT_FALSE(firmwareRowOfferable(row("2.9.4", "x", {{"display_model", "7_inch"}}), "13_inch"));
}

TEST(FirmwareOfferRules, EnabledVersionBenchAndChannel)
{
    // The path names the 13 inch model, so a refusal below comes from the field under test and not
    // from the model check.
    const char* p = "v/firmware_13_inch.bin";
    // Null counts as enabled, just like a missing flag; an explicit false refuses the row.
    EXPECT_TRUE(firmwareRowOfferable(row("2.9.4", p, {{"is_enabled", nullptr}}), "13_inch"));
    EXPECT_TRUE(FirmwareVersion::fromJson(row("2.9.4", p, {{"is_enabled", nullptr}})).isEnabled);
    EXPECT_FALSE(firmwareRowOfferable(row("2.9.4", p, {{"is_enabled", false}}), "13_inch"));
    EXPECT_FALSE(firmwareRowOfferable(row("", p), "13_inch"));
    // A numeric version makes the offer check answer false, whereas fromJson throws on one.
    EXPECT_FALSE(firmwareRowOfferable(Json{{"storage_path", p}, {"version", 294}}, "13_inch"));
    // The "+bench" suffix refuses the row even on preview. Staging is refused without the suffix
    // as well, as the check after the loop shows.
    for (const char* channel : {"public", "preview", "staging"})
        EXPECT_FALSE(firmwareRowOfferable(row("2.9.4+bench.3", p, {{"channel", channel}}), "13_inch")) << channel;
    EXPECT_FALSE(firmwareRowOfferable(row("2.9.4", p, {{"channel", "staging"}}), "13_inch"));

    // Channel rule: an exact channel wins, anything else falls back to is_preview.
    EXPECT_EQ(firmwareRowChannel(Json{{"channel", "public"}, {"is_preview", true}}), "public");
    // "Preview" with a capital is not an exact channel, so is_preview decides: true gives preview,
    // and a missing flag gives public.
    EXPECT_EQ(firmwareRowChannel(Json{{"channel", "Preview"}, {"is_preview", true}}), "preview");
    EXPECT_EQ(firmwareRowChannel(Json{{"channel", "Preview"}}), "public");
    EXPECT_TRUE(FirmwareVersion::fromJson(row("1", p, {{"is_preview", true}})).isPreview);
}

TEST(FirmwareOfferRules, Rollout)
{
    const char* p = "v/firmware_13_inch.bin";
    struct Case {
        Json extra;
        bool offerable;
    };
    // Outside preview the rollout must be complete: 99.5 is refused, while a missing or null
    // figure counts as complete. On preview 1 is already enough, but 0 and -5 are not.
    const Case cases[] = {
        {{{"rollout_percentage", 99.5}}, false},
        {{{"rollout_percentage", 100}}, true},
        {Json::object(), true},
        {{{"rollout_percentage", nullptr}}, true},
        {{{"channel", "preview"}, {"rollout_percentage", 1}}, true},
        {{{"channel", "preview"}, {"rollout_percentage", 0}}, false},
        {{{"channel", "preview"}, {"rollout_percentage", -5}}, false},
        {{{"rollout_percentage", 0}}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(firmwareRowOfferable(row("2.9.4", p, c.extra), "13_inch"), c.offerable) << c.extra.dump();
    // The fraction is cut off, not rounded: 99.9 becomes 99, so the record does not show a partial
    // rollout as 100.
    EXPECT_EQ(FirmwareVersion::fromJson(row("1", p, {{"rollout_percentage", 99.9}})).rolloutPercentage, 99);
    // A figure no int holds saturates rather than converting out of range.
    EXPECT_EQ(FirmwareVersion::fromJson(row("1", p, {{"rollout_percentage", 1e300}})).rolloutPercentage,
              std::numeric_limits<int>::max());
    // The same holds at the negative end, where a plain cast of -1e300 to int would be undefined
    // behaviour.
    EXPECT_EQ(FirmwareVersion::fromJson(row("1", p, {{"rollout_percentage", -1e300}})).rolloutPercentage,
              std::numeric_limits<int>::min());
}

TEST(FirmwareOfferRules, OfferableRowsKeepBackendOrder)
{
    const Json rows = Json::array({
        row("3.0.0", "a/firmware_13_inch.bin"),
        row("2.9.9", "a/firmware_10_inch.bin"),
        "not an object",
        row("2.9.8", "a/firmware_13_inch.bin"),
    });
    // The 10 inch row and the bare string drop out, and the string does not end the filtering: the
    // row after it is still kept.
    const Json kept = offerableFirmwareRows(rows, "13_inch");
    // This has to be an ASSERT, since the next lines index into the result.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0]["version"], "3.0.0");
    EXPECT_EQ(kept[1]["version"], "2.9.8");
    EXPECT_TRUE(offerableFirmwareRows(rows, "7_inch").empty());
    EXPECT_TRUE(offerableFirmwareRows(rows, "").empty());
}

// Bad input is handled in two ways. A checksum that is one digit short, has a letter beyond f or
// is a number is simply dropped, while a wrong type in the other fields listed throws. A
// fractional binary_size throws too, although a fractional rollout_percentage is accepted and cut.
TEST(FirmwareVersionRecord, TypesAndChecksum)
{
    const Json good = row("2.9.4", "a/firmware_13_inch.bin",
                          {{"checksum_sha256", "  " + std::string(64, 'A') + " "}, {"binary_size", 1500000}});
    const auto record = FirmwareVersion::fromJson(good);
    EXPECT_EQ(record.checksum, QString(64, QLatin1Char('a')));
    EXPECT_EQ(record.binarySize, 1500000);

    // A malformed checksum is no error, just no checksum.
    for (const Json& bad : {Json(std::string(63, 'a')), Json(std::string(64, 'g')), Json(42)})
        EXPECT_EQ(FirmwareVersion::fromJson(row("1", "p", {{"checksum_sha256", bad}})).checksum, std::nullopt);

    // Wrongly typed values are errors that end the reading of a list.
    for (const Json& bad : {Json{{"version", 1}}, Json{{"is_enabled", "yes"}}, Json{{"binary_size", 1.5}},
                            Json{{"rollout_percentage", "50"}}, Json{{"created_at", 5}}, Json{{"display_model", true}}})
        EXPECT_THROW(FirmwareVersion::fromJson(bad), FirmwareRowError) << bad.dump();
}

TEST(FirmwareVersionOrder, CacheOrder)
{
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    const Case cases[] = {
        {"2.10.0", "2.9.9", true},   {"2.9.9", "2.10.0", false},
        {"1.2.3.9", "1.2.3", false}, {"1.2.3", "1.2.3.9", false},
        {"v2.9.5", "2.9.4", true},   {"vv2.9.5", "2.9.4", false}, // only one "v" is removed: "v2" counts 0
        {"2.9.4", "2.9", true},      {"1.1-rc2", "1.1", false},   // "1-rc2" is not a whole number: 0
        {"1.1.1", "1.1-rc2", true},  {"", "0.0.0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isNewerFirmwareVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(FirmwareVersionOrder, InstallOrder)
{
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // Unlike the cache order, this one keeps the leading digits of a part: "4-rc1" counts as 4
    // here but would count as 0 there. The two comparisons are therefore not interchangeable.
    const Case cases[] = {
        {"2.9.10", "2.9.9", 1},
        {"v2.9.4", "2.9.4", 0},
        {"2.9.4-rc1", "2.9.4", 0}, // leading digits count
        {"2.9.rc2", "2.9.0", 0},   // no leading digit: 0
        {"2.9.0", "2.9.1", -1},
        {"2.9", "2.9.0", 0},
        {"1.2.3.9", "1.2.3", 0},
        {"99999999999999999999.0.0", "1.0.0", 1}, // huge parts do not overflow into negatives
    };
    for (const Case& c : cases) {
        const int r = compareFirmwareVersions(c.a, c.b);
        // Reduces the result to -1, 0 or 1, so the test relies on its sign and not on its size: 5
        // would give 1 - 0 = 1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(KnownFramePanel, ReportedWinsElseRecorded)
{
    // An empty report counts as no report, so the recorded panel is used.
    EXPECT_EQ(knownFramePanel(QString(), QStringLiteral("13_inch")), QStringLiteral("13_inch"));
    EXPECT_EQ(knownFramePanel(std::nullopt, QStringLiteral(" 10_INCH ")), QStringLiteral("10_inch"));
    // A reported panel that is not recognised does not fall back to the record: the answer is
    // unknown, not "13_inch".
    EXPECT_EQ(knownFramePanel(QStringLiteral("12_inch"), QStringLiteral("13_inch")), std::nullopt);
    EXPECT_EQ(knownFramePanel(QStringLiteral(" 10_Inch "), std::nullopt), QStringLiteral("10_inch"));
    EXPECT_EQ(knownFramePanel(std::nullopt, QStringLiteral("7_inch")), std::nullopt);
    EXPECT_EQ(knownFramePanel(std::nullopt, std::nullopt), std::nullopt);
}
