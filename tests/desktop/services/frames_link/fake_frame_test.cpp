// The fake frame that manual and screenshot runs point the application at:
// the application's own access-point client reads its answers as a frame's.
#include "tests/support/fake_frame/fake_frame.h"

#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tests/support/frame_ap_client_for_tests.h"

#include "tests/support/run_task.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// Starts FakeFrame on a local address and talks to it through the application's own FrameApClient,
// so a wrong answer shows up as a value the client fails to read. The fake keeps state between
// calls, which makes their order matter: an upload changes the later listing, and sending a
// configuration changes the later status. The helper here encodes a small real JPEG as base64
// text, the form in which an upload carries its thumbnail.
QString jpegBase64()
{
    QImage image(20, 10, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return QString::fromLatin1(bytes.toBase64());
}

TEST(FakeFrame, AnswersAsAThirteenInchFrameAndKeepsWhatItIsSent)
{
    FakeFrame frame;
    ASSERT_TRUE(frame.start());
    const auto made = FrameApClientForTests::make(frame.url());
    FrameApClient& client = *made;

    const auto info = runTask(client.transferInfo());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->panelModel(), kPanelModel13);
    EXPECT_EQ(info->ssid, "Tavelo-FAKE01");
    // A list size is never negative, so the -1 for a missing count makes the next comparison fail
    // instead of passing by chance on an empty list.
    const qint64 before = info->cacheCount.value_or(-1);
    EXPECT_EQ(before, frame.pictureIds().size()) << "the fixtures list some pictures";
    EXPECT_EQ(runTask(client.firmwareVersion()), "3.2.0");
    EXPECT_TRUE(runTask(client.setTime(QDateTime::currentDateTime())));

    // A panel image of the frame's size is stored, shown and listed with its thumbnail.
    const QString thumbnail = jpegBase64();
    // 960000 bytes is the size this panel takes. The picture then has to show up as the current
    // one, as the last in the list and as one more in the cache count.
    const ApAnswer stored = runTask(client.uploadPanel({"beach", QByteArray(960000, '\x11'), "portrait", thumbnail}));
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(runTask(client.transferInfo())->currentImageId, "beach");
    const auto images = runTask(client.images());
    ASSERT_TRUE(images);
    ASSERT_FALSE(images->isEmpty());
    EXPECT_EQ(images->last().id, "beach");
    EXPECT_TRUE(images->last().hasThumbnail);
    // The thumbnail was sent as base64 text but comes back as the decoded bytes.
    EXPECT_EQ(runTask(client.thumbnail("beach")), QByteArray::fromBase64(thumbnail.toLatin1()));
    EXPECT_EQ(runTask(client.commandStatus())->cacheCount, before + 1);

    // One of the wrong size is refused, as a frame would.
    EXPECT_EQ(runTask(client.uploadPanel({"small", QByteArray(1000, '\x11'), "portrait", std::nullopt})).status, 400);

    EXPECT_TRUE(runTask(client.pinImage(images->first().id)));
    EXPECT_FALSE(runTask(client.pinImage("unknown")));
    EXPECT_TRUE(runTask(client.deleteImage("beach")));
    EXPECT_FALSE(runTask(client.thumbnail("beach")));

    // An interval of 5 is refused with an outcome of its own, while 30 is applied and can be read
    // back.
    EXPECT_EQ(runTask(client.setSchedule(FrameSchedule{8, 22, 5})).outcome, ScheduleResult::Outcome::intervalTooShort);
    const ScheduleResult applied = runTask(client.setSchedule(FrameSchedule{8, 22, 30}));
    EXPECT_EQ(applied.outcome, ScheduleResult::Outcome::applied);
    EXPECT_EQ(runTask(client.schedule())->updateIntervalMinutes, 30);

    // The optional is nested, so the expected value has to be spelled out: a result is present,
    // and it holds the number 30, equal to the interval set above.
    EXPECT_EQ(runTask(client.transferComplete()), std::optional<std::optional<int>>(30));
    EXPECT_EQ(frame.requestLog().first(), "GET /transfer_info");
}

TEST(FakeFrame, ConfigurationIsReportedOnlyAfterItWasSent)
{
    FakeFrame frame;
    ASSERT_TRUE(frame.start());
    const auto made = FrameApClientForTests::make(frame.url());
    FrameApClient& client = *made;
    EXPECT_TRUE(runTask(client.configureStatus()).body.contains("\"idle\""));
    // Confirming before anything was configured gives 400. The same call succeeds at the end,
    // after configure() has moved the status from "idle" to "connected".
    EXPECT_EQ(runTask(client.confirmConfiguration()).status, 400);
    // A key of 64 characters is accepted for the same frame id that is refused with a short one,
    // so the refusal comes from the key.
    EXPECT_TRUE(runTask(client.provision("frame-1", QString(64, 'a'))).ok());
    EXPECT_EQ(runTask(client.provision("frame-1", "short")).status, 400);
    EXPECT_TRUE(runTask(client.configure("Home", "secret", "http://127.0.0.1:8080")).ok());
    EXPECT_TRUE(runTask(client.configureStatus()).body.contains("\"connected\""));
    EXPECT_TRUE(runTask(client.confirmConfiguration()).ok());
}

TEST(FakeFrame, FixtureFolderReplacesTheBuiltInAnswers)
{
    QTemporaryDir fixtures;
    QFile info(fixtures.filePath("transfer_info.json"));
    ASSERT_TRUE(info.open(QIODevice::WriteOnly));
    info.write(R"({"ssid":"Tavelo-BIG","binary_size":1920000,"display_model":"10_inch"})");
    // Closing writes out what the file object still buffers, so the whole JSON is on disk before
    // the fake frame is created.
    info.close();

    FakeFrame frame(fixtures.path());
    ASSERT_TRUE(frame.start());
    const auto made = FrameApClientForTests::make(frame.url());
    FrameApClient& client = *made;
    EXPECT_EQ(runTask(client.transferInfo())->panelModel(), kPanelModel10);
    EXPECT_EQ(runTask(client.firmwareVersion()), "3.2.0") << "files it lacks come from the built-in set";
    // The built-in frame accepts exactly this size in the first test. Here it is refused, so the
    // accepted size follows the fixture's binary_size.
    EXPECT_EQ(runTask(client.uploadPanel({"a", QByteArray(960000, 0), "", std::nullopt})).status, 400)
        << "a 10-inch frame takes 1,920,000 bytes";
}

TEST(FakeFrame, OffTheComputersNetworkItAnswersNothing)
{
    FakeFrame frame;
    ASSERT_TRUE(frame.start());
    bool onItsNetwork = false;
    // Captures the flag by reference, so changing it later takes effect without a restart of the
    // fake frame.
    frame.reachable = [&] { return onItsNetwork; };
    const auto made = FrameApClientForTests::make(frame.url());
    FrameApClient& client = *made;
    EXPECT_EQ(runTask(client.transferInfo()), std::nullopt);
    EXPECT_TRUE(frame.requestLog().isEmpty());

    onItsNetwork = true;
    EXPECT_NE(runTask(client.transferInfo()), std::nullopt);
    // One entry after two calls: the request made while unreachable left no trace in the log.
    EXPECT_EQ(frame.requestLog(), QStringList{"GET /transfer_info"});
}

} // namespace
} // namespace tavelo
