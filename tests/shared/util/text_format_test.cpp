#include "tavelo_shared/util/text_format.h"
#include "tavelo_shared/util/json.h"

#include <gtest/gtest.h>

using namespace tavelo;

TEST(FormatReal, RuntimeNumberForms)
{
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {100.0, "100.0"}, {0.0, "0.0"},
        {1e21, "1e+21"}, {1.5e-7, "1.5e-7"}, {0.000001, "0.000001"}, {123456789.125, "123456789.125"},
        {1.0 / 3.0, "0.3333333333333333"}, {1e20, "100000000000000000000.0"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(formatReal(value), text) << value;
}

TEST(IsoTime, MillisecondsAlwaysMicrosecondsWhenNonZero)
{
    const QDateTime t(QDate(2024, 3, 5), QTime(14, 7, 9, 120), Qt::LocalTime);
    EXPECT_EQ(isoTime(t), "2024-03-05T14:07:09.120");
    const qint64 us = t.toMSecsSinceEpoch() * 1000 + 45;
    EXPECT_EQ(isoTimeMicros(us), "2024-03-05T14:07:09.120045");
    EXPECT_EQ(isoTime(t.toUTC()).right(1), "Z");
}

TEST(IsoTime, LenientReader)
{
    EXPECT_EQ(parseIsoTime("2024-03-05T14:07:09.120045")->time(), QTime(14, 7, 9, 120));
    EXPECT_EQ(parseIsoTime("2024-03-05 14:07")->time(), QTime(14, 7));
    EXPECT_EQ(parseIsoTime("2024-03-05")->date(), QDate(2024, 3, 5));
    EXPECT_EQ(parseIsoTime("2024-03-05T14:07:09Z")->timeSpec(), Qt::UTC);
    EXPECT_EQ(parseIsoTime("2024-03-05T14:07:09+02:00")->toUTC().time(), QTime(12, 7, 9));
    EXPECT_FALSE(parseIsoTime("yesterday"));
    EXPECT_FALSE(parseIsoTime("2024-13-05"));
}

TEST(Json, ReadsSnakeCaseThenCamelCaseThenDefault)
{
    const Json j = Json::parse(R"({"image_id":"a","frameName":"b","count":"7","ratio":2,"flag":null})");
    EXPECT_EQ(jsonString(j, "image_id"), "a");
    EXPECT_EQ(jsonString(j, "frame_name"), "b");
    EXPECT_EQ(jsonInt(j, "count"), 7);
    EXPECT_DOUBLE_EQ(jsonDouble(j, "ratio"), 2.0);
    EXPECT_TRUE(jsonBool(j, "flag", true)); // null counts as missing
    EXPECT_EQ(jsonString(j, "missing", "x"), "x");
    EXPECT_FALSE(parseJson(std::string_view("{oops")));
    // Whole numbers beyond a long long read as missing instead of wrapping.
    const Json big = Json::parse(R"({"a":1e30,"b":18446744073709551615,"c":-1e19,"d":9007199254740992.0})");
    EXPECT_EQ(jsonOptInt(big, "a"), std::nullopt);
    EXPECT_EQ(jsonOptInt(big, "b"), std::nullopt);
    EXPECT_EQ(jsonOptInt(big, "c"), std::nullopt);
    EXPECT_EQ(jsonOptInt(big, "d"), 9007199254740992LL);
    EXPECT_EQ(dumpJson(Json{{"a", 1.0}, {"b", 2}}), R"({"a":1.0,"b":2})");
}
