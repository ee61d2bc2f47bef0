// The user prepares a batch for a standalone frame on its access point with
// the photos' saved settings and crops, sends it, and stops it after the
// first photo: the frame got exactly the prepared panels, the transfer is
// aborted and the rest stays selected.

#include "scenario_support.h"

#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/frame_batch_sender.h"
#include "tavelo_desktop/services/processing/eink_app_processor.h"
#include "tavelo_shared/models/default_enhancements.h"
#include "tests/support/test_http_peer.h"

namespace tavelo {
namespace {

// Real panel runs: slow in unoptimised and sanitizer builds.
constexpr int kProcessTimeoutMs = 60000;

// The fixture supplies the clock and the photo copies. The store, registry, gate and sender are
// built here and run against a loopback peer in the frame's place, so the requests that peer
// records are what a frame would have received.
TEST_F(ScenarioTest, BatchToAStandaloneFrameStoppedAfterTheFirstPhoto)
{
    const QString album = folder(QStringLiteral("album"), {"chelsea.png", "coffee.png", "astronaut.png"});
    EnhancementStorageService enhancements;
    runTask(enhancements.loadFromFolder(album));
    ImageEnhancementSettings cropped;
    // The crop is stored under the flag value true, the same one prepare hands to
    // processingArguments and processWithSettings. The comparison with an uncropped panel at the
    // end relies on the two meeting.
    cropped = cropped.withCropFor(true, CropParameters{0, 0, 200, 150, 451, 300, 0});
    runTask(enhancements.updateSettings(QStringLiteral("local"), QStringLiteral("chelsea.png"), cropped));

    // The settings survive a restart of the store.
    EnhancementStorageService reread;
    runTask(reread.loadFromFolder(album));
    ASSERT_TRUE(reread.hasCustomSettings(QStringLiteral("local"), QStringLiteral("chelsea.png")));

    TestHttpPeer frame;
    frame.answer("POST", "/upload", HttpAnswer::text("ok"));
    frame.answer("GET", "/transfer_info", HttpAnswer::json("{}"));
    frame.answer("GET", "/abort_transfer", HttpAnswer::text("ok"));

    QHash<QString, QByteArray> prepared;
    // Both the closure and the string behind name must outlive the task: name is a reference and
    // is read again after the co_await. Here the closure is a local and runTask finishes the batch
    // before it goes.
    const auto prepare = [&](const QString& name) -> QCoro::Task<PreparedPhoto> {
        QFile file(QDir(album).filePath(name));
        file.open(QIODevice::ReadOnly);
        const QByteArray bytes = file.readAll();
        // Settings come from reread, not from the store that was edited, so the panel is made from
        // what was really written to the folder.
        const ImageEnhancementSettings settings = reread.getSettings(QStringLiteral("local"), name);
        const EnhancementProcessingArguments arguments = settings.processingArguments(true, DefaultEnhancements{});
        QCoro::Task<QByteArray> processing = EinkAppProcessor::processWithSettings(bytes, true, arguments, false);
        QByteArray panel = co_await std::move(processing);
        prepared.insert(name, panel);
        co_return PreparedPhoto{name, panel, QStringLiteral("landscape"), std::nullopt};
    };

    // This local hides the fixture's member of the same name. No frame is added to it, so the gate
    // works with an empty registry.
    FrameManager frames(clock);
    FrameGate gate(
        frames, [] { return ConnectionContext{}; }, frame.baseUrl());
    FrameConfig standalone;
    standalone.id = QStringLiteral("local-a1b2c3");
    FrameBatchSender sender(gate, standalone, clock);
    BatchCancelToken token;
    QStringList selection{"chelsea.png", "coffee.png", "astronaut.png"};
    const auto outcome = runTask(sender.send<QString>(
                                     selection, prepare, {},
                                     [&](const QString&, const PreparedPhoto&) -> QCoro::Task<void> {
                                         // Cancelling inside the per-photo callback puts the stop
                                         // between two photos: the first is already sent and the
                                         // second has not been uploaded.
                                         token.cancel();
                                         co_return;
                                     },
                                     token),
                                 kProcessTimeoutMs);

    ASSERT_EQ(outcome.sent, QStringList{"chelsea.png"});
    EXPECT_TRUE(outcome.cancelled);
    // With three selected and one sent, 3 - 1 = 2 remain, the same two names selectionAfterBatch
    // returns in their old order.
    EXPECT_EQ(outcome.summary(), QStringLiteral("Canceled. Sent 1 of 3 photos. The other 2 are still selected."));
    EXPECT_EQ(selectionAfterBatch(selection, outcome.sent), (QStringList{"coffee.png", "astronaut.png"}));
    EXPECT_EQ(frame.requestsTo(QStringLiteral("/upload")).size(), 1);
    EXPECT_EQ(frame.requestsTo(QStringLiteral("/abort_transfer")).size(), 1);

    // The frame got the cropped panel it was prepared with.
    ASSERT_EQ(prepared.value(QStringLiteral("chelsea.png")).size(), 960000);
    const QByteArray body = frame.requestsTo(QStringLiteral("/upload")).first().body;
    // An empty array is contained in every other, so this check means something only because the
    // size was asserted first.
    EXPECT_TRUE(body.contains(prepared.value(QStringLiteral("chelsea.png"))));
    // The same photo and flag with default settings leave the crop as the only difference. The
    // upload check above can't notice an ignored crop, since it compares the panel with itself.
    const QByteArray uncropped =
        runTask(EinkAppProcessor::processWithSettings(
                    [&] {
                        QFile file(QDir(album).filePath(QStringLiteral("chelsea.png")));
                        file.open(QIODevice::ReadOnly);
                        return file.readAll();
                    }(),
                    true, ImageEnhancementSettings().processingArguments(true, DefaultEnhancements{}), false),
                kProcessTimeoutMs);
    EXPECT_NE(uncropped, prepared.value(QStringLiteral("chelsea.png"))) << "the saved crop was not applied";
}

} // namespace
} // namespace tavelo
