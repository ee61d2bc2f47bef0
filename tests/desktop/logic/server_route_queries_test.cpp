// What each photo server route reads from its request: defaults, decoding and
// the bodies a check-in refuses, without a server.
#include "tavelo_desktop/logic/server_route_queries.h"

#include <gtest/gtest.h>

#include <optional>

using namespace tavelo;

namespace {

// The percent escapes in the rows go in as written, so turning them into characters is part of
// what each test checks.
QUrlQuery queryOf(const char* text) { return QUrlQuery(QString::fromUtf8(text)); }

// Makes a present value even from "", which keeps a parameter sent empty apart from one that was
// not sent.
std::optional<QString> text(const char* value) { return QString::fromUtf8(value); }

} // namespace

TEST(ServerRouteQueries, StatusPoll)
{
    const std::optional<QString> none;
    struct Case {
        const char* query;
        const char* frameId;
        std::optional<int> battery;
        bool usb;
        std::optional<QString> firmware;
        std::optional<QString> model;
    };
    // A frame id made of nothing but blanks, here an escaped space and tab, counts as missing. A
    // battery value that is no whole int, such as 8.5 or 99999999999, is dropped without spoiling
    // the other fields, while -3 passes without a range check. USB is on for exactly "1"; "true"
    // and "01" read as off.
    const Case cases[] = {
        {"", "default", {}, false, none, none},
        {"frame_id=", "default", {}, false, none, none},
        {"frame_id=%20%09", "default", {}, false, none, none},
        // Untrimmed and fully decoded; "+" is a plus, not a blank.
        {"frame_id=%20AB12", " AB12", {}, false, none, none},
        {"frame_id=local-a%2Fb+c", "local-a/b+c", {}, false, none, none},
        {"frame_id=f&battery=87&usb=1", "f", 87, true, none, none},
        {"frame_id=f&battery=-3", "f", -3, false, none, none},
        {"frame_id=f&battery=8.5&usb=true", "f", {}, false, none, none},
        {"frame_id=f&battery=&usb=01", "f", {}, false, none, none},
        {"frame_id=f&battery=99999999999", "f", {}, false, none, none},
        // Present but empty stays empty: the route decides what an empty one means.
        {"frame_id=f&firmware_version=&display_model=", "f", {}, false, text(""), text("")},
        {"frame_id=f&firmware_version=1.2%2B3&display_model=13_inch", "f", {}, false, text("1.2+3"), text("13_inch")},
    };
    for (const Case& c : cases) {
        const StatusQuery read = readStatusQuery(queryOf(c.query));
        EXPECT_EQ(read.frameId, QString::fromUtf8(c.frameId)) << c.query;
        EXPECT_EQ(read.battery, c.battery) << c.query;
        EXPECT_EQ(read.usb, c.usb) << c.query;
        // Comparing the optionals, not their contents, makes an absent version differ from an
        // empty one.
        EXPECT_EQ(read.firmwareVersion, c.firmware) << c.query;
        EXPECT_EQ(read.displayModel, c.model) << c.query;
    }
}

TEST(ServerRouteQueries, FrameOfPictureAndFirmwareRoutes)
{
    // Two expected names are needed because a request without a frame id falls back to "default"
    // on the picture routes and to "unknown" on the firmware route.
    struct Case {
        const char* query;
        const char* pictureFrame;  // "/api/image", "/api/next"
        const char* firmwareFrame; // "/api/firmware"
        std::optional<QString> model;
    };
    // The escaped ampersand in "a%26b" belongs to the value. It must not start a new parameter, so
    // the id comes out as "a&b".
    const Case cases[] = {
        {"", "default", "unknown", std::nullopt},
        // Only the poll treats a blank frame as "default".
        {"frame_id=", "", "", std::nullopt},
        {"frame_id=%20x", " x", " x", std::nullopt},
        {"frame_id=a%26b&display_model=10_inch", "a&b", "a&b", text("10_inch")},
        {"display_model=", "default", "unknown", text("")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readPictureQuery(queryOf(c.query)).frameId, QString::fromUtf8(c.pictureFrame)) << c.query;
        const FirmwareQuery firmware = readFirmwareQuery(queryOf(c.query));
        EXPECT_EQ(firmware.frameId, QString::fromUtf8(c.firmwareFrame)) << c.query;
        EXPECT_EQ(firmware.displayModel, c.model) << c.query;
    }
}

TEST(ServerRouteQueries, FrameInThePathAndLogLimit)
{
    // The path is accepted with and without the leading "/api", and a path that stops after the
    // prefix gives an empty id, which the caller has to handle.
    const std::pair<const char*, const char*> checkins[] = {
        {"/api/v1/device/set_next_checkin/AB12CD", "AB12CD"},
        {"/v1/device/set_next_checkin/local-x", "local-x"},
        {"/api/v1/device/set_next_checkin/", ""},
    };
    for (const auto& [path, frame] : checkins)
        EXPECT_EQ(checkinFrameId(QString::fromUtf8(path)), QString::fromUtf8(frame)) << path;

    // Everything after the prefix is the id, including a further slash, so "a/b" is not cut at its
    // first part.
    const std::pair<const char*, const char*> admins[] = {
        {"/admin/api/frames/AB12CD", "AB12CD"},
        {"/admin/api/frames/a/b", "a/b"},
        {"/admin/api/frames/", ""},
    };
    for (const auto& [path, frame] : admins)
        EXPECT_EQ(adminFrameId(QString::fromUtf8(path)), QString::fromUtf8(frame)) << path;

    // A limit that is missing, empty, fractional, not a number or too big for an int becomes 100.
    // Zero and -1 are valid ints and come through unchanged, so the code using the limit must cope
    // with them.
    const std::pair<const char*, int> limits[] = {
        {"", 100},        {"limit=5", 5},     {"limit=0", 0},  {"limit=-1", -1},
        {"limit=x", 100}, {"limit=2.5", 100}, {"limit=", 100}, {"limit=99999999999", 100},
    };
    for (const auto& [query, limit] : limits)
        EXPECT_EQ(readLogsQuery(queryOf(query)).limit, limit) << query;
}

TEST(ServerRouteQueries, CheckinReport)
{
    // Sleep durations are counted from this moment, so fixing it makes the results exact: 90.9
    // seconds gives now plus 90, with the fraction cut off.
    const QDateTime now(QDate(2025, 6, 1), QTime(12, 0), Qt::UTC);
    const auto at = [](qint64 seconds) { return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC); };
    using Times = std::optional<QDateTime>;
    // The default values let a row end after the last field it cares about. Fields before that
    // still need a place, which is why some rows hold bare {} entries: these stand for "not
    // reported".
    struct Case {
        const char* body;
        const char* error; // empty when the body is read
        Times expected = {};
        Times scheduled = {};
        std::optional<QString> firmware = {};
        bool hasBattery = false;
        std::optional<int> percentage = {};
        bool usb = false;
    };
    // A single wrong type or out-of-range number refuses the whole body, and the error names the
    // field or says the time is out of range. Null acts like a missing field. A negative sleep is
    // accepted and lands in the past, and fractions are cut, so 87.9 percent reads as 87.
    const Case cases[] = {
        {"", "body is not a JSON object"},
        {"{not json", "body is not a JSON object"},
        {"[1]", "body is not a JSON object"},
        {"{}", ""},
        {R"({"next_check_in_timestamp":1700000000})", "", at(1700000000)},
        // The timestamp wins over the sleep; a null one gives way to it.
        {R"({"next_check_in_timestamp":1700000000,"sleep_duration":60})", "", at(1700000000)},
        {R"({"next_check_in_timestamp":null,"sleep_duration":90.9})", "", now.addSecs(90)},
        {R"({"sleep_duration":-30})", "", now.addSecs(-30)},
        {R"({"next_check_in_timestamp":"soon"})", "next_check_in_timestamp is not a number"},
        {R"({"next_check_in_timestamp":1e20})", "time out of range"},
        {R"({"sleep_duration":1e300})", "time out of range"},
        {R"({"next_scheduled_update_timestamp":1700003600.7})", "", {}, at(1700003600)},
        {R"({"next_scheduled_update_timestamp":-1e15})", "time out of range"},
        {R"({"firmware_version":""})", "", {}, {}, text("")},
        {R"({"firmware_version":"2.1.0"})", "", {}, {}, text("2.1.0")},
        {R"({"firmware_version":5})", "firmware_version is not a text"},
        {R"({"battery":null})", ""},
        {R"({"battery":5})", "battery is not an object"},
        {R"({"battery":{}})", "", {}, {}, {}, true},
        {R"({"battery":{"percentage":87.9,"usb_connected":true}})", "", {}, {}, {}, true, 87, true},
        {R"({"battery":{"percentage":null,"usb_connected":false}})", "", {}, {}, {}, true, {}, false},
        {R"({"battery":{"percentage":"87"}})", "percentage is not a number"},
        {R"({"battery":{"percentage":1e12}})", "percentage out of range"},
        {R"({"battery":{"usb_connected":1}})", "usb_connected is not a truth value"},
    };
    for (const Case& c : cases) {
        const CheckinReading reading = readCheckinReport(QByteArray(c.body), now);
        EXPECT_EQ(reading.error, QString::fromUtf8(c.error)) << c.body;
        // A report must exist exactly when there is no error. The expected error is a C string, so
        // its first character being the terminator means it is empty.
        EXPECT_EQ(reading.report.has_value(), *c.error == '\0') << c.body;
        // Refused bodies carry no report, so the checks below, which read through it, have to be
        // skipped.
        if (!reading.report)
            continue;
        const CheckinReport& report = *reading.report;
        EXPECT_EQ(report.expectedCheckIn, c.expected) << c.body;
        EXPECT_EQ(report.scheduledUpdate, c.scheduled) << c.body;
        EXPECT_EQ(report.firmwareVersion, c.firmware) << c.body;
        // Tells an empty battery object from none at all: {} sets this flag while the percentage
        // stays unset.
        EXPECT_EQ(report.hasBattery, c.hasBattery) << c.body;
        EXPECT_EQ(report.batteryPercentage, c.percentage) << c.body;
        EXPECT_EQ(report.usbConnected, c.usb) << c.body;
        // QDateTime's equality compares moments, so the earlier check would also accept the same
        // instant held in local time. This one makes sure the value is kept in UTC.
        if (report.expectedCheckIn) {
            EXPECT_EQ(report.expectedCheckIn->timeSpec(), Qt::UTC) << c.body;
        }
    }
}
