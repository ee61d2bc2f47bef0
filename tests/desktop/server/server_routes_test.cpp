// The frame poll routes, from outside, over loopback HTTP.

#include "tests/support/photo_server_fixture.h"

#include "tavelo_shared/util/json.h"
#include "tests/support/refusing_preferences.h"

#include "tavelo_shared/util/text_format.h"

namespace tavelo {
namespace {

// Drives the frame poll routes through real HTTP requests and compares status codes, headers and
// whole bodies with expected text. A status request registers the frame if needed and prepares a
// picture; an image request serves the prepared picture and readies the following one, so the
// order of requests within a test decides which picture each answer names. Photos, frame records
// and the clock come from the fixture and are set before the server starts in most tests. Answers
// are then checked against the frame records, the service's counters and its log.
const QString kFrame = QStringLiteral("tavelo-A1B2C3");

// Builds the exact status body as text, so a test comparing with it also pins the key order. The
// server time, frame id, orientation and firmware fields are fixed, which limits its use to kFrame
// at the fixture's 12:00. "wake" repeats the refresh argument, and a null imageId becomes a JSON
// null.
std::string statusJson(const char* imageId, int count, bool hasUpdate, bool refresh, const char* reason, int interval,
                       bool awake, int wakeStart, int wakeEnd, int frameCount = 1)
{
    Json json = Json::object();
    json["has_update"] = hasUpdate;
    json["image_id"] = imageId ? Json(imageId) : Json(nullptr);
    json["orientation"] = "portrait";
    json["image_count"] = count;
    json["server_time"] = "2025-01-01T12:00:00.000";
    json["refresh"] = refresh;
    json["wake"] = refresh;
    json["reason"] = reason;
    json["frame_id"] = "tavelo-A1B2C3";
    json["frame_count"] = frameCount;
    json["refresh_interval_minutes"] = interval;
    json["should_be_awake"] = awake;
    json["wake_hour_start"] = wakeStart;
    json["wake_hour_end"] = wakeEnd;
    json["power_saving_enabled"] = true;
    json["firmware_update_available"] = false;
    json["firmware_latest_version"] = nullptr;
    json["firmware_download_url"] = nullptr;
    return dumpJson(json);
}

TEST_F(PhotoServerTest, StatusAnswersInItsKeyOrderThroughAPollCycle)
{
    photos->add(QStringLiteral("a.jpg"));
    photos->add(QStringLiteral("b.jpg"));
    photos->add(QStringLiteral("c.jpg"));
    addFrame(kFrame);
    startServer();
    // The count has already grown when the served callback runs.
    std::vector<std::pair<QString, int>> served;
    // The callback reads imagesServed() at the moment it fires, so the pair {b.jpg, 1} checked
    // below proves the counter is raised before subscribers are told. With the opposite order it
    // would record 0.
    const Subscription servedHeard =
        service->imageServed.subscribe([&](const QString& id) { served.emplace_back(id, service->imagesServed()); });

    // First poll registers at index 0 and prepares the rotation's next (step 1 → b).
    auto first = request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3&battery=80&usb=1"));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(first.body.toStdString(), statusJson("b.jpg", 3, true, true, "none", 120, true, 7, 23));
    EXPECT_EQ(frames->getFrame(kFrame)->batteryPercentage, 80);
    EXPECT_EQ(frames->getFrame(kFrame)->usbPowerConnected, true);

    // The short form answers alike.
    EXPECT_EQ(request(QStringLiteral("/status?frame_id=tavelo-A1B2C3")).body, first.body);

    // Two polls have gone by and b.jpg is still the prepared picture: polling again does not move
    // the rotation on, serving does. That is why this request must return b.jpg and the next
    // status names c.jpg.
    auto image = request(QStringLiteral("/api/image?frame_id=tavelo-A1B2C3"));
    ASSERT_EQ(image.status, 200);
    EXPECT_EQ(image.body.size(), 960000);
    EXPECT_TRUE(image.body.startsWith("b.jpg"));
    EXPECT_EQ(image.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(image.header("Content-Length"), "960000");
    EXPECT_EQ(image.header("X-Image-ID"), "b.jpg");
    EXPECT_EQ(image.header("X-Frame-ID"), "tavelo-A1B2C3");
    EXPECT_EQ(service->imagesServed(), 1);
    EXPECT_EQ(served, (std::vector<std::pair<QString, int>>{{QStringLiteral("b.jpg"), 1}}));
    // The log names the frame by the last four characters of its id, B2C3, not by the whole id.
    EXPECT_TRUE(logHas(QStringLiteral("Served to Frame B2C3: b.jpg (960000 bytes)")));

    // The next picture was prepared right after the serve and differs.
    EXPECT_EQ(request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3")).body.toStdString(),
              statusJson("c.jpg", 3, true, true, "none", 120, true, 7, 23));

    // A queued wake is reported once.
    service->queueWakeAction(kFrame);
    // Reading the status consumes the queued action: this poll gets user_requested, and the
    // following one falls back to none although nothing else has changed.
    EXPECT_EQ(request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3")).json()["reason"], "user_requested");
    EXPECT_EQ(request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3")).json()["reason"], "none");
}

TEST_F(PhotoServerTest, StatusOfTheSamePictureAsleepAndEmptyLibrary)
{
    photos->add(QStringLiteral("only.jpg"));
    addFrame(kFrame);
    startServer();
    request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3"));
    ASSERT_EQ(request(QStringLiteral("/api/image?frame_id=tavelo-A1B2C3")).status, 200);
    // The one picture comes again: ready, but no refresh.
    EXPECT_EQ(request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3")).body.toStdString(),
              statusJson("only.jpg", 1, true, false, "none", 120, true, 7, 23));

    // Asleep outside 08–09: nothing asked of the frame unless an action waits.
    runTask(frames->updateFrame(frames->getFrame(kFrame)->copyWith(
        {.wakeTime = QStringLiteral("08:00"), .sleepTime = QStringLiteral("09:30")})));
    service->queueNextImageAction(kFrame);
    auto asleep = request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3"));
    // The picture is still prepared, yet has_update is false because the frame should be asleep at
    // 12:00. The waiting action alone raises refresh and sets the reason. The hours are reported
    // without minutes, so a sleep time of 09:30 comes out as 9.
    EXPECT_EQ(asleep.body.toStdString(), statusJson("only.jpg", 1, false, true, "next_photo", 120, false, 8, 9));
    EXPECT_EQ(request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3")).body.toStdString(),
              statusJson("only.jpg", 1, false, false, "none", 120, false, 8, 9));
}

TEST_F(PhotoServerTest, ACheckInIsAnsweredWhenTheRegistryCannotBeSaved)
{
    photos->add(QStringLiteral("a.jpg"));
    addFrame(kFrame);
    frames->editInPlace(kFrame, [this](FrameConfig& f) { f.lastSettingsChangedAt = clock.now(); });
    startServer();
    // The lambda limits the refusal to this one request: the guard lives until the reply has been
    // received and is gone before the checks run.
    const ReceivedReply answer = [&] {
        const tavelo::testing::ScopedRefusingPreferences refusing(true);
        return request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3&display_model=10_inch"));
    }();

    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json().value("frame_id", ""), "tavelo-A1B2C3");
    // A failed save does not undo the change in memory. The panel is recorded and the settings
    // mark is cleared as after a normal check-in; the difference shows in the log, which must
    // carry the "not saved" line and no "saved to config" line.
    EXPECT_EQ(frames->getFrame(kFrame)->displayModelKey, QStringLiteral("10_inch"));
    EXPECT_FALSE(frames->getFrame(kFrame)->lastSettingsChangedAt);
    EXPECT_TRUE(logHas(QStringLiteral("❌ Frame tavelo-A1B2C3 display model: 10_inch (not saved: ")));
    EXPECT_FALSE(logHas(QStringLiteral("(saved to config)")));
}

TEST_F(PhotoServerTest, EmptyLibraryAnswersAtOnce)
{
    addFrame(kFrame);
    // Starting is refused while no source is configured, so the flag is set by hand here: a
    // configured source that holds no pictures is the case wanted.
    photos->configured = true;
    startServer();
    EXPECT_EQ(request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3")).body.toStdString(),
              statusJson(nullptr, 0, false, false, "none", 120, true, 7, 23));
    auto image = request(QStringLiteral("/api/image?frame_id=tavelo-A1B2C3"));
    EXPECT_EQ(image.status, 404);
    EXPECT_EQ(image.body, "No image available for frame tavelo-A1B2C3");
}

TEST_F(PhotoServerTest, ImageIdHeaderIsPercentEncodedAndAServedSlotEmpties)
{
    photos->add(QStringLiteral("my photo/1.jpg"));
    addFrame(kFrame);
    startServer();
    request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3"));
    // The id is encoded before it goes into the header: the space becomes %20 and the slash %2F,
    // so a client has to decode the value to get the id back.
    EXPECT_EQ(request(QStringLiteral("/api/image?frame_id=tavelo-A1B2C3")).header("X-Image-ID"), "my%20photo%2F1.jpg");
    EXPECT_TRUE(service->hasPreparedImage(kFrame)); // the following picture, prepared after the serve
    // From here processing this picture fails. As it is the library's sole picture, the next
    // preparation has to pick it, and the slot filled after the serve must end up empty instead of
    // keeping the earlier result.
    failOn = "my photo/1.jpg";
    runTask(service->prepareNextImageForFrame(kFrame));
    EXPECT_FALSE(service->hasPreparedImage(kFrame));
    EXPECT_TRUE(logHas(QStringLiteral("Processing error for tavelo-A1B2C3: cannot decode")));
}

TEST_F(PhotoServerTest, FirmwareRouteRefusesUnnamedPanelsAndHasNothingCached)
{
    photos->add(QStringLiteral("a.jpg"));
    startServer();
    struct Case {
        QString query;
        int status;
        QByteArray body;
    };
    // A model that is absent and one that is not recognised both give 409. The third row passes
    // the panel check in upper case, so keys are matched without regard to case, and it reaches
    // the later 404 because no firmware is cached.
    const Case cases[] = {
        {QStringLiteral("/api/firmware?frame_id=x1"), 409,
         "display_model unknown: no firmware is sent to a frame that has not named its panel"},
        {QStringLiteral("/api/firmware?frame_id=x1&display_model=7_inch"), 409,
         "display_model unknown: no firmware is sent to a frame that has not named its panel"},
        {QStringLiteral("/firmware?frame_id=x1&display_model=13_INCH"), 404, "No firmware available"},
    };
    for (const auto& c : cases) {
        auto answer = request(c.query);
        EXPECT_EQ(answer.status, c.status) << c.query.toStdString();
        EXPECT_EQ(answer.body, c.body) << c.query.toStdString();
    }
    // A panel named by an earlier poll of the same identifier counts.
    request(QStringLiteral("/api/status?frame_id=x2&display_model=10_inch"));
    // The identifier is x2, which the table above did not use, so the model can only come from the
    // poll just made. A 404 in place of 409 shows that the panel check passed.
    EXPECT_EQ(request(QStringLiteral("/api/firmware?frame_id=x2")).status, 404);
    EXPECT_TRUE(logHas(QStringLiteral("📥 Firmware download request from x2 (model: 10_inch)")));
}

TEST_F(PhotoServerTest, SetNextCheckinCases)
{
    photos->add(QStringLiteral("a.jpg"));
    addFrame(kFrame);
    startServer();
    const QDateTime nowUtc = clock.now().toUTC();
    const QString path = QStringLiteral("/api/v1/device/set_next_checkin/tavelo-A1B2C3");
    struct Case {
        QByteArray body;
        int status;
        Json checkIn;
        Json scheduled;
    };
    // The rows run in order against the same frame and build on each other. Row one turns a
    // duration of 3600 into now plus an hour. In row two the explicit timestamp 1735747200, 16:00
    // UTC, wins over the duration of 60. Row three names no times and gets those of row two back.
    const Case cases[] = {
        {R"({"sleep_duration": 3600})", 200, toStd(isoTime(nowUtc.addSecs(3600))), nullptr},
        {R"({"sleep_duration": 60, "next_check_in_timestamp": 1735747200, "next_scheduled_update_timestamp": 1735750800})",
         200, "2025-01-01T16:00:00.000Z", "2025-01-01T17:00:00.000Z"},
        {R"({"firmware_version": "1.4.2", "battery": {"percentage": 41.7, "usb_connected": true}})", 200,
         "2025-01-01T16:00:00.000Z", "2025-01-01T17:00:00.000Z"},
    };
    for (const auto& c : cases) {
        auto answer = request(path, "POST", c.body);
        EXPECT_EQ(answer.status, c.status) << c.body.toStdString();
        Json expected = Json::object();
        expected["success"] = true;
        expected["next_check_in"] = c.checkIn;
        expected["next_scheduled_update"] = c.scheduled;
        EXPECT_EQ(answer.json(), expected) << c.body.toStdString();
    }
    // The reported 41.7 is cut to 41, not rounded to 42.
    EXPECT_EQ(frames->getFrame(kFrame)->batteryPercentage, 41);
    EXPECT_EQ(frames->getFrame(kFrame)->usbPowerConnected, true);

    // Each body must be refused with a JSON error. Values such as 1e300 and -1e19 are valid JSON
    // numbers but lie outside a 64-bit integer, where a plain C++ conversion from double is
    // undefined, so the range has to be checked before converting.
    for (const QByteArray& bad :
         {QByteArray(""), QByteArray("[1]"), QByteArray(R"({"sleep_duration": "soon"})"),
          QByteArray(R"({"next_check_in_timestamp": 1e300})"), QByteArray(R"({"sleep_duration": 1e300})"),
          QByteArray(R"({"sleep_duration": -1e19})"), QByteArray(R"({"battery": {"percentage": 1e19}})")}) {
        auto answer = request(path, "POST", bad);
        EXPECT_EQ(answer.status, 400) << bad.toStdString();
        EXPECT_TRUE(answer.json().contains("error")) << answer.body.toStdString();
    }
}

TEST_F(PhotoServerTest, TimeNextAndRefreshRoutes)
{
    photos->add(QStringLiteral("a.jpg"));
    photos->add(QStringLiteral("b.jpg"));
    startServer();
    auto time = request(QStringLiteral("/api/time")).json();
    EXPECT_EQ(time["unix"], clock.now().toSecsSinceEpoch());
    EXPECT_EQ(time["iso"], "2025-01-01T12:00:00.000");
    EXPECT_EQ(time["utc_offset_seconds"], clock.now().offsetFromUtc());

    auto next = request(QStringLiteral("/api/next?frame_id=solo"), "POST", "").json();
    EXPECT_EQ(next["status"], "ok");
    EXPECT_EQ(next["next"], "b.jpg"); // no index yet: the step from 0 lands on 1

    // The new photo joins a library the running server has already read; the refresh route reads
    // the sources again, which is why it answers 3 and not 2.
    photos->add(QStringLiteral("c.jpg"));
    auto refreshed = request(QStringLiteral("/refresh"), "POST", "").json();
    EXPECT_EQ(refreshed, Json::parse(R"({"status":"ok","image_count":3})"));
    // Asking for the next picture as "solo" does not register a frame, so the count is still 0
    // after both POST requests.
    EXPECT_EQ(service->frameCount(), 0);
}

} // namespace
} // namespace tavelo
