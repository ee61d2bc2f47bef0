// The batch sender against a fake frame on loopback: uploads, the one retry
// after a full store, cancel with the abort notice, spooling, keep-awake and
// the texts the screen shows.

#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/frame_batch_sender.h"

#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tavelo;

namespace {

// The content follows from n alone, so a test can build the expected bytes again instead of
// storing them: photo 1 is a hundred times 'b' unless another size is given.
PreparedPhoto photoFor(int n, int size = 100)
{
    return {QStringLiteral("photo-%1").arg(n), QByteArray(size, char('a' + n)), QStringLiteral("portrait"),
            QStringLiteral("VEhVTUI=")};
}

FrameConfig benchFrame()
{
    FrameConfig config;
    config.id = QStringLiteral("local-a1b2c3");
    config.name = QStringLiteral("Hall");
    // The gate compares this name with the ssid the access point reports, and a different one
    // stops the uploads. The name "Hall" above turns up in the refusal text.
    config.apSSID = QStringLiteral("Tavelo-A1B2C3");
    return config;
}

// The batch runs against a loopback frame and a fake clock, so waits take no real time. The order
// of the members matters: gate is built from frames and the frame's address, and sender from gate
// and clock, so each must be declared after what it uses.
struct BatchFixture : ::testing::Test {
    TestHttpPeer frame;
    FakeClock clock;
    FrameManager frames{clock};
    FrameGate gate{frames, [] { return ConnectionContext{}; }, frame.baseUrl()};
    FrameBatchSender sender{gate, benchFrame(), clock};
    BatchCancelToken token;
    QList<std::chrono::milliseconds> waits;
    QStringList progress;
    QList<int> sentSeen;
    std::function<void(int)> afterSent;

    void SetUp() override
    {
        // Instead of sleeping, the wait is noted and the fake clock moved on by the same amount,
        // so a test sees both how long the sender meant to wait and the later time.
        sender.sleep = [this](std::chrono::milliseconds ms) -> QCoro::Task<void> {
            waits << ms;
            clock.advanceMs(ms.count());
            co_return;
        };
        frame.answer("POST", "/upload", HttpAnswer::text("ok"));
        // An answer without an ssid does not count as a different frame, so the uploads go ahead
        // in tests that don't replace this one.
        frame.answer("GET", "/transfer_info", HttpAnswer::json("{}"));
        frame.answer("GET", "/abort_transfer", HttpAnswer::text("ok"));
    }

    std::function<QCoro::Task<PreparedPhoto>(const int&)> prepare(int throwAt = -1, int size = 100, qint64 takesMs = 0)
    {
        // The arguments are captured by copy because the returned function runs after prepare has
        // returned. The default throwAt of -1 matches none of the photos, which are numbered from
        // 0.
        return [=, this](const int& n) -> QCoro::Task<PreparedPhoto> {
            clock.advanceMs(takesMs);
            if (n == throwAt)
                throw std::runtime_error("cannot decode");
            co_return photoFor(n, size);
        };
    }

    BatchSendOutcome<int> send(QList<int> items, std::function<QCoro::Task<PreparedPhoto>(const int&)> prep,
                               std::function<void(BatchPhase, int, int, const int&)> onProgress = {})
    {
        // A test that passes its own callback takes the place of the recording, and progress then
        // stays empty.
        if (!onProgress) {
            onProgress = [this](BatchPhase p, int i, int total, const int&) {
                progress << batchProgressLine(p, i, total);
            };
        }
        auto onSent = [this](const int& n, const PreparedPhoto&) -> QCoro::Task<void> {
            // The photo is noted before afterSent runs, so a hook that looks at sentSeen already
            // counts the upload that has just finished.
            sentSeen << n;
            if (afterSent)
                afterSent(n);
            co_return;
        };
        return runTask(sender.send<int>(items, prep, onProgress, onSent, token));
    }
};

} // namespace

TEST_F(BatchFixture, UploadsEachPhotoWithItsHeadersInOrder)
{
    const auto outcome = send({0, 1, 2}, prepare());
    EXPECT_EQ(outcome.sent, (QList<int>{0, 1, 2}));
    EXPECT_EQ(sentSeen, (QList<int>{0, 1, 2}));
    EXPECT_EQ(outcome.summary(), "Sent 3 of 3 photos.");
    const auto uploads = frame.requestsTo("/upload");
    // The lines below index the list, so a wrong count must end the test here. The middle photo is
    // the one looked at, as a mix-up of neighbours would show there.
    ASSERT_EQ(uploads.size(), 3);
    EXPECT_EQ(uploads[1].header("X-Image-ID"), "photo-1");
    EXPECT_EQ(uploads[1].header("X-Orientation"), "portrait");
    EXPECT_EQ(uploads[1].header("X-Thumbnail"), "VEhVTUI=");
    EXPECT_EQ(uploads[1].part("file")->fileName, "photo-1.bin");
    EXPECT_EQ(uploads[1].part("file")->body, photoFor(1).bytes);
    // All three photos are prepared before the first is sent, which is why a cancel during
    // preparation can leave the frame without a single upload.
    EXPECT_EQ(progress, (QStringList{"Preparing 1 of 3...", "Preparing 2 of 3...", "Preparing 3 of 3...",
                                     "Sending 1 of 3...", "Sending 2 of 3...", "Sending 3 of 3..."}));
}

TEST_F(BatchFixture, EmptyListSendsNothingUnlessAlreadyCancelled)
{
    const auto outcome = send({}, prepare());
    EXPECT_EQ(outcome.total, 0);
    EXPECT_EQ(frame.requestCount(), 0);
    // The token stays cancelled, so the second empty batch differs from the first only in that.
    token.cancel();
    send({}, prepare());
    // The frame is asked who it is, then told: the abort goes to the frame the batch was for.
    ASSERT_EQ(frame.requestCount(), 2);
    EXPECT_EQ(frame.lastRequest().path, "/abort_transfer");
}

TEST_F(BatchFixture, FailedPreparationSkipsOnlyThatPhoto)
{
    // The exception from preparing photo 1 is caught within the batch and puts that photo among
    // the failed; photo 2 is still prepared and sent.
    const auto outcome = send({0, 1, 2}, prepare(1));
    EXPECT_EQ(outcome.sent, (QList<int>{0, 2}));
    EXPECT_EQ(outcome.failed, (QList<int>{1}));
    EXPECT_EQ(outcome.summary(), "Sent 2 of 3 photos. 1 did not go through and is still selected.");
    // What was sent is taken out of the selection {2, 0, 1}, leaving the failed photo for another
    // try.
    EXPECT_EQ(selectionAfterBatch(QList<int>{2, 0, 1}, outcome.sent), (QList<int>{1}));
}

TEST_F(BatchFixture, FullStoreRetriedOnceEightSecondsLaterThenFails)
{
    QList<QDateTime> uploadTimes;
    // Photo 0 meets a full store at each attempt and photo 1 never does. The times come from the
    // fake clock, which only the recorded wait moves here.
    frame.handle("POST", "/upload", [&](const RecordedRequest& r) {
        if (r.header("X-Image-ID") == "photo-0") {
            uploadTimes << clock.now();
            return HttpAnswer::text("full", 507);
        }
        return HttpAnswer::text("ok");
    });
    const auto outcome = send({0, 1}, prepare());
    ASSERT_EQ(uploadTimes.size(), 2);
    EXPECT_EQ(uploadTimes[0].msecsTo(uploadTimes[1]), 8000);
    // A single wait means that the second 507 is final: there is no further pause and no third
    // attempt.
    EXPECT_EQ(waits, (QList<std::chrono::milliseconds>{std::chrono::milliseconds(8000)}));
    EXPECT_EQ(outcome.failed, (QList<int>{0}));
    EXPECT_EQ(outcome.sent, (QList<int>{1})); // the batch went on
}

TEST_F(BatchFixture, FullStoreThenAcceptedCountsAsSent)
{
    // The one-time answer goes before the standing "ok" from SetUp, so the first attempt meets 507
    // and the retry is accepted.
    frame.answerOnce("POST", "/upload", HttpAnswer::text("full", 507));
    const auto outcome = send({0}, prepare());
    EXPECT_EQ(outcome.sent, (QList<int>{0}));
    EXPECT_EQ(frame.requestsTo("/upload").size(), 2);
}

TEST_F(BatchFixture, CancelDuringPreparationUploadsNothingAndAbortsOnFrame)
{
    // The index counts from 0, so the cancel comes as the second of four photos is being prepared.
    // The abort notice goes out even though nothing was uploaded.
    const auto outcome = send({0, 1, 2, 3}, prepare(), [this](BatchPhase, int i, int, const int&) {
        if (i == 1)
            token.cancel();
    });
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_TRUE(frame.requestsTo("/upload").isEmpty());
    EXPECT_EQ(frame.requestsTo("/abort_transfer").size(), 1);
    EXPECT_EQ(outcome.summary(), "Canceled. Sent 0 of 4 photos. They are all still selected.");
}

TEST_F(BatchFixture, CancelAfterThreeUploadsKeepsTheRestSelected)
{
    afterSent = [this](int) {
        if (sentSeen.size() == 3)
            token.cancel();
    };
    const auto outcome = send({0, 1, 2, 3, 4}, prepare());
    EXPECT_EQ(outcome.sent, (QList<int>{0, 1, 2}));
    // Photos not reached because of a cancel are not failures. They are missing from both lists,
    // and the summary gets its 2 from 5 minus 3.
    EXPECT_TRUE(outcome.failed.isEmpty());
    EXPECT_EQ(frame.requestsTo("/upload").size(), 3);
    EXPECT_EQ(frame.requestsTo("/abort_transfer").size(), 1);
    EXPECT_EQ(outcome.summary(), "Canceled. Sent 3 of 5 photos. The other 2 are still selected.");
}

TEST_F(BatchFixture, AnAccessPointThatIsNoLongerTheFramesStopsTheUploads)
{
    // The first two uploads go; before the third the access point has become another frame's.
    int asked = 0;
    frame.handle("GET", "/transfer_info", [&](const RecordedRequest&) {
        return HttpAnswer::json(++asked <= 2 ? R"({"ssid":"Tavelo-A1B2C3"})" : R"({"ssid":"Tavelo-FAKE01"})");
    });
    // Photo 1 fails in preparation, so the uploads are photos 0, 2 and 3, and the third question
    // to the access point is the one before photo 3.
    const auto outcome = send({0, 1, 2, 3}, prepare(1));
    // The question is put before each upload and not just once per batch. After the refusal
    // nothing more is asked.
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.refusal,
              QStringLiteral("This computer is connected to a different frame (Tavelo-FAKE01). Connect "
                             "to Hall and try again."));
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_EQ(outcome.sent, (QList<int>{0, 2}));
    EXPECT_EQ(outcome.failed, (QList<int>{1, 3})); // what was not sent stays selected
    EXPECT_EQ(frame.requestsTo("/upload").size(), 2);
    EXPECT_EQ(outcome.summary(), "Sent 2 of 4 photos. 2 did not go through and are still selected.");
}

TEST(BatchTexts, Summaries)
{
    // The arguments are whether it was cancelled, then the counts of failed, sent and total. The
    // singular follows the total, so one photo reads "photo".
    EXPECT_EQ(batchSummary(false, 0, 1, 1), "Sent 1 of 1 photo.");
    EXPECT_EQ(batchSummary(false, 3, 2, 5), "Sent 2 of 5 photos. 3 did not go through and are still selected.");
    // With nothing left over, the sentence about the selection is dropped even though the batch
    // was cancelled.
    EXPECT_EQ(batchSummary(true, 0, 2, 2), "Canceled. Sent 2 of 2 photos.");
    EXPECT_EQ(batchSummary(true, 0, 4, 5), "Canceled. Sent 4 of 5 photos. The other one is still selected.");
    EXPECT_EQ(batchSummary(true, 0, 0, 1), "Canceled. Sent 0 of 1 photo. It is still selected.");
    EXPECT_EQ(batchProgressLine(BatchPhase::sending, 0, 7), "Sending 1 of 7...");
    EXPECT_EQ(batchPhaseName(BatchPhase::preparing), "BatchPhase.preparing");
}

TEST_F(BatchFixture, ImagesBeyondTheMemoryLimitGoThroughASpoolFolderThatIsRemoved)
{
    QTemporaryDir parent;
    sender.spoolParent = parent.path();
    // Four photos of 1000 bytes make 4000, and a third would already bring the total to 3000, so
    // part of the batch has to go to disk.
    sender.spoolLimitBytes = 2500;
    bool spoolSeen = false;
    frame.handle("POST", "/upload", [&](const RecordedRequest&) {
        // The folder is looked for while an upload is running because it is gone once the batch
        // has returned. The |= keeps a sighting from an earlier upload.
        spoolSeen |= !QDir(parent.path()).entryList({"tavelo_batch_*"}, QDir::Dirs).isEmpty();
        return HttpAnswer::text("ok");
    });
    const auto outcome = send({0, 1, 2, 3}, prepare(-1, 1000));
    EXPECT_EQ(outcome.sent.size(), 4);
    EXPECT_TRUE(spoolSeen);
    const auto uploads = frame.requestsTo("/upload");
    // Each photo must arrive unchanged and in order, whether it was held in memory or read back
    // from the folder.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(uploads[i].part("file")->body, photoFor(i, 1000).bytes);
    EXPECT_TRUE(QDir(parent.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(BatchFixture, KeepAwakeProbesWhileSlowPreparationRuns)
{
    QList<int> probedAfter;
    int prepared = 0;
    // Keep-awake probes and the gate's question use the same path, so the number of photos
    // prepared so far is what tells them apart.
    frame.handle("GET", "/transfer_info", [&](const RecordedRequest&) {
        probedAfter << prepared;
        return HttpAnswer::json("{}");
    });
    auto prep = [&](const int& n) -> QCoro::Task<PreparedPhoto> {
        // At 4 seconds a photo, 8 seconds since the last contact bring no probe yet and 12 do,
        // which puts the probes after photos 3, 6 and 9.
        clock.advanceSeconds(4);
        ++prepared;
        co_return photoFor(n);
    };
    send({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, prep);
    // Three probes while preparing, then the gate's question before each of the ten uploads.
    ASSERT_EQ(probedAfter.size(), 13);
    EXPECT_EQ(probedAfter.mid(0, 3), (QList<int>{3, 6, 9}));
    // QList<int>(10, 10) is ten entries of the value 10: one question per upload, each asked with
    // all ten photos prepared.
    EXPECT_EQ(probedAfter.mid(3), QList<int>(10, 10));
}
