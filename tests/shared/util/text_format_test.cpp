#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/text_format.h"
#include "tests/support/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavelo;

TEST(FormatReal, RuntimeNumberForms)
{
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {100.0, "100.0"},
        {0.0, "0.0"},
        {1e21, "1e+21"},
        {1.5e-7, "1.5e-7"},
        {0.000001, "0.000001"},
        {123456789.125, "123456789.125"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e20, "100000000000000000000.0"},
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

namespace {
// Runs the test body in a zone with daylight-saving changes (Central European
// time, as Berlin keeps it), then restores TZ.
class BerlinTime : public ::testing::Test
{
private:
    tavelo::testing::ScopedTimeZone _zone;
};
} // namespace

TEST_F(BerlinTime, LenientReaderGivesOnlyValidTimes)
{
    // Written back in the local form: every result is a real moment.
    const std::pair<const char*, const char*> read[] = {
        {"2024-02-29T00:00:00", "2024-02-29T00:00:00.000"},
        {"2024-03-31T02:30:00", "2024-03-31T03:30:00.000"}, // skipped hour: the moment it stands for
        {"2024-10-27T02:30:00", "2024-10-27T02:30:00.000"}, // repeated hour
        {"1969-12-31T23:59:59.999", "1969-12-31T23:59:59.999"},
        {"2100-01-01T00:00:00Z", "2100-01-01T00:00:00.000Z"},
        {"2024-01-01T00:00:00+14:00", "2023-12-31T11:00:00.000"},
        {"2024-01-01T00:00:00-0130", "2024-01-01T02:30:00.000"},
    };
    for (const auto& [text, iso] : read) {
        const auto t = parseIsoTime(QString::fromLatin1(text));
        ASSERT_TRUE(t) << text;
        EXPECT_TRUE(t->isValid()) << text;
        EXPECT_EQ(isoTime(*t), iso) << text;
    }
    const char* junk[] = {"2023-02-29",
                          "2024-01-01T00:00:00+99:99",
                          "2024-01-01T00:00:00+14:30",
                          "2024-01-01T00:00:00+01:75",
                          "2024-01-01T24:00:00",
                          "2024-01-01T00:00:00 junk",
                          "2024-01-01T00:00:00ZZ",
                          "2024-01-01X00:00:00",
                          ""};
    for (const char* text : junk)
        EXPECT_FALSE(parseIsoTime(QString::fromLatin1(text))) << text;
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

TEST(Json, NestingDeeperThanAnyRecordIsNotJson)
{
    const auto nested = [](int depth, const std::string& inner) {
        return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
    };
    // Copying or writing a tree this deep would overflow the stack.
    EXPECT_FALSE(parseJson(std::string_view(nested(100000, ""))));
    EXPECT_FALSE(parseJson(std::string_view(nested(513, "1"))));
    const auto fine = parseJson(std::string_view(nested(512, "1")));
    ASSERT_TRUE(fine);
    const Json copy = *fine;
    EXPECT_EQ(dumpJson(copy), nested(512, "1"));
    // Brackets inside texts, escaped quotes included, are no nesting.
    const std::string text = "{\"a\":\"\\\"" + std::string(1000, '[') + "\"}";
    const auto withText = parseJson(std::string_view(text));
    ASSERT_TRUE(withText);
    EXPECT_EQ((*withText)["a"].get<std::string>(), "\"" + std::string(1000, '['));
    // The throwing form refuses the same depth and keeps the parser's own error.
    EXPECT_THROW(parseJsonOrThrow(nested(100000, "")), std::runtime_error);
    EXPECT_THROW(parseJsonOrThrow("{\"a\":"), Json::parse_error);
    EXPECT_EQ(dumpJson(parseJsonOrThrow(nested(512, "1"))), nested(512, "1"));
}

TEST(Json, ReadsTheSameTreeAsTheLibraryParser)
{
    // Order of keys, a repeated key (first place, last value), nesting and
    // every kind of value must come out as the library's own parser has them.
    const std::vector<std::string> documents = {
        R"({"b":1,"a":[1,2.5,"x",null,true,{"z":{}}],"c":{"k":[],"j":-3}})",
        R"({"a":1,"b":2,"a":{"n":[1]},"c":3,"b":[4]})",
        R"([{"a":1,"a":2},[],{},"",0,18446744073709551615,-9223372036854775808])",
        R"("text")",
        "  42  ",
    };
    for (const std::string& text : documents) {
        const auto ours = parseJson(std::string_view(text));
        ASSERT_TRUE(ours) << text;
        EXPECT_EQ(dumpJson(*ours), dumpJson(Json::parse(text))) << text;
        EXPECT_EQ(dumpJson(parseJsonOrThrow(text)), dumpJson(Json::parse(text))) << text;
    }
    for (const std::string text : {"", "{\"a\":1} x", "[1,]", "{\"a\" 1}", "{\"a\":1,\"a\":}"}) {
        EXPECT_FALSE(parseJson(std::string_view(text))) << text;
        EXPECT_THROW(parseJsonOrThrow(text), Json::parse_error) << text;
    }

    // A large object keeps its order both ways.
    Json many = Json::object();
    for (int i = 5000; i > 0; --i)
        jsonAppendNewMember(many, "k" + std::to_string(i), i);
    const auto back = parseJson(std::string_view(dumpJson(many)));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 5000u);
    EXPECT_EQ(back->begin().key(), "k5000");
    EXPECT_EQ((*back)["k1"], 1);
    EXPECT_EQ(dumpJson(*back), dumpJson(many));
}
