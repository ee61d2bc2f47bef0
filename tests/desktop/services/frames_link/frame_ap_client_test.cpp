// The frame access-point API: answer readers and the requests as a fake
// frame on loopback receives them.

#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tests/support/frame_ap_client_for_tests.h"

#include "tavelo_shared/util/peer_answer.h"
#include "tests/support/endless_answer_server.h"
#include "tests/support/json_mutations.h"
#include "tests/support/raw_answer_server.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/trickling_server.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

using namespace tavelo;

// A display_model the reader knows wins over binary_size. In the first row 960000 bytes alone
// would mean kPanelModel13, yet "10_inch" decides. An unknown text such as "huge" falls through to
// the size, where 1920000 gives kPanelModel10. With neither a known text nor a known size there is
// no model at all.
TEST(TransferInfo, PanelModelFromDisplayModelThenBinarySize)
{
    struct Case {
        const char* body;
        std::optional<QString> model;
    };
    const Case cases[] = {
        {R"({"display_model":"10_inch","binary_size":960000})", kPanelModel10},
        {R"({"display_model":"huge","binary_size": 1920000})", kPanelModel10},
        {R"({"binary_size":960000})", kPanelModel13},
        {R"({"binary_size":123})", std::nullopt},
        {R"({"ssid":"Tavelo-ABC123"})", std::nullopt},
        {"not json \"binary_size\" : 960000", kPanelModel13}, // found by pattern as the frame writes it
    };
    // The body is streamed into the check because the rows share one line of code, and a failure
    // would otherwise not tell which answer was misread.
    for (const auto& c : cases)
        EXPECT_EQ(TransferInfo::parse(c.body).panelModel(), c.model) << c.body;
}

TEST(TransferInfo, ReadsTheFieldsTheScreensUse)
{
    const auto info = TransferInfo::parse(
        R"({"ssid":"Tavelo-ABC123","binary_size":960000,"cache_count":4,"current_image_id":"beach"})");
    EXPECT_EQ(info.ssid, "Tavelo-ABC123");
    EXPECT_EQ(info.cacheCount, 4);
    EXPECT_EQ(info.currentImageId, "beach");
    ASSERT_TRUE(info.json);
}

// An entry may be an object with image_id, an object with id, or a bare string. Seven items go in
// and three come out: the identifier is trimmed, and one that is blank after trimming drops its
// entry, as do an object with neither key and a number.
TEST(FrameImageList, MixedItemsTrimmedEmptySkipped)
{
    const auto list = parseFrameImageList(
        R"({"images":[{"image_id":" a ","has_thumbnail":true},{"id":"b"},"c",{"image_id":"  "},"",{"x":1},7]})");
    // This has to be an ASSERT, since the lines below index up to list[2] and must not run on a
    // shorter list.
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].id, "a");
    EXPECT_TRUE(list[0].hasThumbnail);
    EXPECT_EQ(list[1].id, "b");
    EXPECT_FALSE(list[1].hasThumbnail);
    EXPECT_EQ(list[2].id, "c");
    EXPECT_TRUE(parseFrameImageList("garbage").isEmpty());
}

TEST(FrameApClient, ScheduleDefaultsAndAppliedAnswerKeepsSentValues)
{
    TestHttpPeer frame;
    const auto made = FrameApClientForTests::make(frame.baseUrl());
    // The reference is only good while made is in scope, so made has to be kept in a variable.
    FrameApClient& client = *made;
    frame.answerOnce("GET", "/schedule", HttpAnswer::json(R"({"wake_hour_start":6})"));
    // The answer names the start hour alone, so the 23 and 120 below can only come from the
    // defaults of the schedule.
    const auto read = runTask(client.schedule());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->wakeHourStart, 6);
    EXPECT_EQ(read->wakeHourEnd, 23);
    EXPECT_EQ(read->updateIntervalMinutes, 120);

    frame.answerOnce("POST", "/schedule", HttpAnswer::json(R"({"wake_hour_start":8,"update_interval_minutes":30})"));
    // The answer is laid over what was sent, field by field. Sent 9, 21, 20 and answered 8,
    // nothing, 30 gives 8, 21, 30, so the caller ends up with what the frame really uses.
    const auto applied = runTask(client.setSchedule(FrameSchedule{9, 21, 20}));
    EXPECT_EQ(applied.outcome, ScheduleResult::Outcome::applied);
    EXPECT_EQ(applied.schedule.wakeHourStart, 8);
    EXPECT_EQ(applied.schedule.wakeHourEnd, 21); // kept: the frame did not say
    EXPECT_EQ(applied.schedule.updateIntervalMinutes, 30);
    // The request body is read back to show that the frame was asked for 20 minutes; the 30 above
    // is the frame's own choice.
    const auto sent = parseJson(frame.lastRequest().body);
    EXPECT_EQ(frame.lastRequest().header("Content-Type"), "application/json");
    EXPECT_EQ((*sent)["update_interval_minutes"], 20);

    frame.answerOnce("POST", "/schedule", HttpAnswer::text("too short", 400));
    // Status 400 has its own outcome, apart from the general failure that a 500 gives, although
    // the same schedule is sent both times.
    EXPECT_EQ(runTask(client.setSchedule(FrameSchedule{9, 21, 5})).outcome, ScheduleResult::Outcome::intervalTooShort);
    frame.answerOnce("POST", "/schedule", HttpAnswer::text("boom", 500));
    EXPECT_EQ(runTask(client.setSchedule(FrameSchedule{9, 21, 5})).outcome, ScheduleResult::Outcome::failed);
}

// The identifier travels twice, as the X-Image-ID header and as the name of the file part with
// ".bin" added, while the panel bytes go only into the part.
TEST(FrameApClient, UploadCarriesFilePartAndHeaders)
{
    TestHttpPeer frame;
    const auto made = FrameApClientForTests::make(frame.baseUrl());
    FrameApClient& client = *made;
    frame.answer("POST", "/upload", HttpAnswer::text("ok"));
    // This is as large as a real 960000-byte panel image, so the comparison of the part's body
    // below also shows that nothing is cut off on the way.
    const QByteArray panel(960000, '\x11');
    auto answer = runTask(client.uploadPanel({"beach 2024", panel, "landscape", QStringLiteral("dGh1bWI=")}));
    EXPECT_TRUE(answer.ok());
    const auto& r = frame.lastRequest();
    EXPECT_EQ(r.header("X-Image-ID"), "beach 2024");
    EXPECT_EQ(r.header("X-Orientation"), "landscape");
    EXPECT_EQ(r.header("X-Thumbnail"), "dGh1bWI=");
    ASSERT_NE(r.part("file"), nullptr);
    EXPECT_EQ(r.part("file")->fileName, "beach 2024.bin");
    EXPECT_EQ(r.part("file")->body, panel);

    // No thumbnail header for an empty thumbnail, no orientation header when empty.
    runTask(client.uploadPanel({"x", "abc", "", QString()}));
    EXPECT_TRUE(frame.lastRequest().header("X-Thumbnail").isEmpty());
    // The header names are walked one by one because a header sent with an empty value would look
    // empty when read by its name, and here the header must be absent. HTTP header names ignore
    // case, hence the comparison.
    bool hasOrientation = false;
    for (const auto& h : frame.lastRequest().headers)
        hasOrientation |= h.first.compare("X-Orientation", Qt::CaseInsensitive) == 0;
    EXPECT_FALSE(hasOrientation);
}

// The identifier becomes a header value, where a CR LF would end the line and turn the rest into a
// header of its own. Such an identifier and an empty one are refused in the client, before a
// request is made.
TEST(FrameApClient, IdentifierThatWouldBreakHeadersIsNeverSent)
{
    TestHttpPeer frame;
    const auto made = FrameApClientForTests::make(frame.baseUrl());
    FrameApClient& client = *made;
    // The fake frame would accept an upload, so a failed answer below can only come from the
    // client's own check, which the request count of 0 confirms.
    frame.answer("POST", "/upload", HttpAnswer::text("ok"));
    EXPECT_FALSE(runTask(client.uploadPanel({"a\r\nX-Evil: 1", "abc", "portrait", std::nullopt})).ok());
    EXPECT_FALSE(runTask(client.uploadPanel({"", "abc", "portrait", std::nullopt})).ok());
    EXPECT_EQ(frame.requestCount(), 0);
}

TEST(FrameApClient, CommandsAndSessionEnd)
{
    TestHttpPeer frame;
    const auto made = FrameApClientForTests::make(frame.baseUrl());
    FrameApClient& client = *made;
    frame.answer("POST", "/command/pin", HttpAnswer::text("ok"));
    frame.answer("POST", "/command/generate_art", HttpAnswer::text("ok"));
    // The two one-time answers are used up in the order they were added, so the three
    // transferComplete calls below meet 45 seconds, then an empty object, then no answer set up.
    frame.answerOnce("POST", "/transfer_complete", HttpAnswer::json(R"({"sleep_in_seconds":45})"));
    frame.answerOnce("POST", "/transfer_complete", HttpAnswer::json("{}"));
    frame.answer("GET", "/thumb", HttpAnswer::bytes("JPEG", "image/jpeg"));

    EXPECT_TRUE(runTask(client.pinImage("beach")));
    EXPECT_EQ(frame.lastRequest().header("X-Image-ID"), "beach");
    EXPECT_TRUE(runTask(client.generateArt(-1)));
    EXPECT_EQ(frame.lastRequest().query.queryItemValue("style_id"), "-1");
    // The outer optional says whether the frame accepted the end of the session, the inner one
    // whether it named the seconds until it sleeps.
    EXPECT_EQ(runTask(client.transferComplete()), std::optional<std::optional<int>>(45));
    // std::in_place builds an outer optional that holds an empty inner one: accepted, but no time
    // given. A plain std::nullopt would mean not accepted, as in the next check.
    EXPECT_EQ(runTask(client.transferComplete()), std::optional<std::optional<int>>(std::in_place, std::nullopt));
    EXPECT_EQ(runTask(client.transferComplete()), std::nullopt); // 404 now: not accepted
    EXPECT_EQ(runTask(client.thumbnail("a b&c")), QByteArray("JPEG"));
    // The space and the ampersand must be percent-encoded in the request, since a bare & would end
    // the id at "a b". FullyDecoded undoes the encoding for the comparison.
    EXPECT_EQ(frame.lastRequest().query.queryItemValue("id", QUrl::FullyDecoded), "a b&c");
    EXPECT_EQ(frameArtStyles().size(), 16u);
}

TEST(FrameApClient, AnswerThatBreaksOffAfterTheStatusLineIsNoAnswer)
{
    // The header promises 100 bytes and the body below has 45, so the answer stays incomplete
    // however the connection goes on.
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
    // Once the frame closes the connection early, and once it keeps it open and falls silent, so
    // that only the 500 ms limit ends the wait.
    for (const bool stall : {false, true}) {
        const tavelo::testing::RawAnswerServer frame(head + R"({"ssid":"Tavelo-ABC123","binary_size":960000,)", stall);
        const auto made = FrameApClientForTests::make(QUrl(frame.base()));
        FrameApClient& client = *made;
        const ApAnswer answer = runTask(client.get(QStringLiteral("/transfer_info"), 500));
        EXPECT_FALSE(answer.ok()) << (stall ? "stalled" : "closed");
        // The status line with 200 did arrive, but status stays 0 so that a caller cannot take
        // half an answer for a whole one.
        EXPECT_EQ(answer.status, 0);
        // The broken text still contains a binary_size that TransferInfo::parse could find by
        // pattern, so transferInfo has to give up on the failed request instead of parsing what
        // came.
        EXPECT_FALSE(runTask(client.transferInfo(500))) << (stall ? "stalled" : "closed");
    }
}

TEST(FrameApClient, FiguresNoIntegerCanHoldReadAsMissing)
{
    TestHttpPeer frame;
    const auto made = FrameApClientForTests::make(frame.baseUrl());
    FrameApClient& client = *made;
    frame.answerOnce("GET", "/command/status", HttpAnswer::json(R"({"battery_percentage":1e20,"cache_count":-3e12})"));
    const auto status = runTask(client.commandStatus());
    ASSERT_TRUE(status);
    // 1e20 does not fit an int. The battery has no default figure and becomes empty, while the
    // cache count, -3e12 here, becomes 0.
    EXPECT_EQ(status->batteryPercentage, std::nullopt);
    EXPECT_EQ(status->cacheCount, 0);

    frame.answerOnce(
        "GET", "/schedule",
        HttpAnswer::json(R"({"wake_hour_start":4294967303,"wake_hour_end":22.0,"update_interval_minutes":-1e300})"));
    const auto schedule = runTask(client.schedule());
    ASSERT_TRUE(schedule);
    EXPECT_EQ(schedule->wakeHourStart, 7);
    // A number written as 22.0 is still a whole hour and is taken, whereas -1e300 for the interval
    // gives way to the default of 120.
    EXPECT_EQ(schedule->wakeHourEnd, 22);
    EXPECT_EQ(schedule->updateIntervalMinutes, 120);
}

TEST(FrameApClient, TimeOutBoundsAFrameThatDribblesItsAnswer)
{
    const tavelo::testing::TricklingServer frame({}, 100);
    const auto made = FrameApClientForTests::make(QUrl(frame.base()));
    FrameApClient& client = *made;
    QElapsedTimer clock;
    clock.start();
    // The 500 ms must cover the whole exchange. If each arriving byte started the limit afresh, a
    // slow trickle could hold the request open far longer.
    const ApAnswer answer = runTask(client.get(QStringLiteral("/transfer_info"), 500));
    EXPECT_EQ(answer.status, 0);
    // Ten times the limit leaves room for a slow machine and still shows that the request ended.
    EXPECT_LT(clock.elapsed(), 5000);
}

TEST(FrameApClient, AnAnswerThatNeverEndsIsNoAnswerPastAFramesCap)
{
    tavelo::testing::EndlessAnswerServer frame;
    const auto made = FrameApClientForTests::make(QUrl(frame.base()));
    // The time limit is a full minute so that the size cap, not the clock, is what ends this
    // request.
    const ApAnswer answer = runTask(made->get(QStringLiteral("/images"), 60000));
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.error, QStringLiteral("The answer is larger than 4 MB"));
    EXPECT_TRUE(answer.body.isEmpty());
    // The frame's own count is checked as well: the client must stop reading at the cap of 4194304
    // bytes, not take in everything and refuse it afterwards.
    EXPECT_TRUE(frame.tookNoMoreThan(4 * 1024 * 1024)) << frame.taken();
}

TEST(FrameAnswers, MutatedAnswersNeverThrowAndKeepGoodEntries)
{
    // These readers take whatever a frame answers without throwing.
    const Json info = Json::parse(R"({"ssid":"Tavelo-1","display_model":"13_inch","current_image_id":"a",)"
                                  R"("binary_size":960000,"cache_count":4})");
    for (const auto& m : tavelo::testing::jsonMutations(info)) {
        // The result is not compared, because a damaged answer may read as anything. What counts
        // is that no exception leaves parse or panelModel, which would fail the test.
        const TransferInfo t = TransferInfo::parse(QByteArray::fromStdString(m.text));
        t.panelModel();
    }

    // Each fallback figure differs from the one in the schedule below (6 and 7, 21 and 22, 60 and
    // 30), so a kept fallback can be told from a value that was read.
    const FrameSchedule fallback{6, 21, 60};
    const Json schedule = FrameSchedule{7, 22, 30}.toJson();
    for (const auto& m : tavelo::testing::jsonMutations(schedule)) {
        const std::optional<Json> parsed = parseJson(m.text);
        // A mutated text may no longer be JSON. An empty object then stands in for it, and each
        // field comes from the fallback.
        const FrameSchedule s = FrameSchedule::fromJson(parsed ? *parsed : Json::object(), fallback);
        // A value of no use keeps the fallback, never a wrapped figure.
        if (m.label.find("/wake_hour_start = ") == 0 && m.label.find("21474836") != std::string::npos) {
            EXPECT_EQ(s.wakeHourStart, fallback.wakeHourStart) << m.label;
        }
    }

    const Json list = Json::parse(R"({"images":[{"image_id":"a","has_thumbnail":true},"b",{"id":"z"}]})");
    for (const auto& m : tavelo::testing::jsonMutations(list)) {
        const QList<FrameImageEntry> entries = parseFrameImageList(QByteArray::fromStdString(m.text));
        // rfind with position 0 tests for a prefix. Damage to the first entry must not end the
        // reading, so the last entry, "z", has to be found in the list.
        if (m.label.rfind("/images/0", 0) == 0) {
            EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const FrameImageEntry& e) {
                return e.id == "z";
            })) << m.label;
        }
    }
}
