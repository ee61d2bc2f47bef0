// Frame identity resolution, saved serving state and the frame status record.

#include "tests/support/photo_server_fixture.h"

#include "tavelo_shared/util/json.h"
#include "tests/support/json_mutations.h"
#include "tests/support/refusing_preferences.h"

#include "tavelo_shared/util/text_format.h"

#include <QCoro/QCoroTimer>

namespace tavelo {
namespace {

// The rows run in order against one service, and bindings made by earlier rows stay. By the last
// row each of the three frames is already an alias target, which is why the refusal logged for
// frame-xyzq counts 0 candidates. Reordering or removing rows can change later results.
TEST_F(PhotoServerTest, ResolutionCases)
{
    photos->add(QStringLiteral("a.jpg"));
    addFrame(QStringLiteral("tavelo-A1B2C3"));
    addFrame(QStringLiteral("tavelo-BB2200"));
    addFrame(QStringLiteral("tavelo-DD11FF"));
    startServer();
    struct Case {
        QString incoming;
        QString resolved;
    };
    // An id that cannot be matched comes back unchanged. The neighbour match alters just the last
    // two hexadecimal digits and does not carry: BB22FF plus one is BB2200, not BB2300.
    const Case cases[] = {
        {QStringLiteral("tavelo-A1B2C3"), QStringLiteral("tavelo-A1B2C3")},
        {QStringLiteral("local-A1B2C3"), QStringLiteral("tavelo-A1B2C3")}, // suffix
        {QStringLiteral("local-BB22FF"), QStringLiteral("tavelo-BB2200")}, // FF + 1 wraps to 00
        {QStringLiteral("local-DD1100"), QStringLiteral("tavelo-DD11FF")}, // 00 - 1 wraps to FF
        {QStringLiteral("default"), QStringLiteral("tavelo-A1B2C3")},      // first registered frame
        {QStringLiteral("local-a1b2c3"), QStringLiteral("local-a1b2c3")},  // case-sensitive
        {QStringLiteral("frame-xyzq"), QStringLiteral("frame-xyzq")},      // not hexadecimal
    };
    for (const auto& c : cases)
        EXPECT_EQ(service->resolveFrameId(c.incoming), c.resolved) << c.incoming.toStdString();
    EXPECT_EQ(service->aliases().value(QStringLiteral("local-BB22FF")), QStringLiteral("tavelo-BB2200"));
    EXPECT_TRUE(logHas(QStringLiteral("Matched frame tavelo-BB2200 via MAC ±1 adjustment (BB22FF → tavelo-BB2200)")));
    EXPECT_TRUE(logHas(QStringLiteral(
        "⚠️ Unknown frame id frame-xyzq — binding refused (0 candidates). Reasoning: tavelo-A1B2C3: already an alias "
        "target | tavelo-BB2200: already an alias target | tavelo-DD11FF: already an alias target")));
}

// With one registered frame there is nothing to confuse it with, so even local-000000, whose
// suffix does not match, resolves to it. Being an alias target already does not rule the frame out
// here: three different ids end up as three aliases of it.
TEST_F(PhotoServerTest, SingleFrameTakesEveryUnknownIdentifier)
{
    photos->add(QStringLiteral("a.jpg"));
    addFrame(QStringLiteral("tavelo-A1B2C3"));
    startServer();
    for (const QString& incoming :
         {QStringLiteral("default"), QStringLiteral("whatever"), QStringLiteral("local-000000")})
        EXPECT_EQ(service->resolveFrameId(incoming), QStringLiteral("tavelo-A1B2C3")) << incoming.toStdString();
    EXPECT_EQ(service->aliases().size(), 3);
}

TEST_F(PhotoServerTest, RefusedIdentifierBindsOnceTheOtherFrameCheckedInAndBringsItsState)
{
    photos->add(QStringLiteral("a.jpg"));
    photos->add(QStringLiteral("b.jpg"));
    addFrame(QStringLiteral("frame-one"));
    addFrame(QStringLiteral("frame-two"));
    addFrame(QStringLiteral("frame-away"), FrameMode::standalone);
    startServer();
    // Neither home frame has checked in yet, so both are possible owners of this id and the
    // service refuses to choose. The standalone frame is not a candidate at all.
    request(QStringLiteral("/api/status?frame_id=mystery&firmware_version=2.0.1"));
    EXPECT_TRUE(logHas(QStringLiteral("binding refused (2 candidates). Reasoning: frame-away: mode=standalone "
                                      "(standalone frames never poll this server) | ambiguous: frame-one, frame-two")));
    // A refused id is still served, with its rotation position kept under the id it sent.
    EXPECT_TRUE(service->rotationIndexOf(QStringLiteral("mystery")).has_value());

    // Once frame-two has checked in under its own name it can no longer be the unknown device,
    // which leaves frame-one as the sole candidate for the next poll.
    request(QStringLiteral("/api/status?frame_id=frame-two&firmware_version=2.0.0"));
    auto answer = request(QStringLiteral("/api/status?frame_id=mystery")).json();
    EXPECT_EQ(answer["frame_id"], "frame-one");
    EXPECT_TRUE(logHas(QStringLiteral("🔗 Bound unknown id mystery → frame-one")));
    // Binding moves the state instead of copying it: nothing stays under the old id. The firmware
    // version 2.0.1 checked next was sent only with the first, refused poll, so finding it on
    // frame-one shows that the move carried it over.
    EXPECT_FALSE(service->rotationIndexOf(QStringLiteral("mystery")).has_value());
    EXPECT_EQ(service->getFrameStatus(QStringLiteral("frame-one"))->firmwareVersion, QStringLiteral("2.0.1"));
}

TEST_F(PhotoServerTest, StaleAliasIsDroppedAndStateMoves)
{
    photos->add(QStringLiteral("a.jpg"));
    addFrame(QStringLiteral("frame-old"));
    addFrame(QStringLiteral("frame-new"));
    startServer();
    // This check-in rules frame-new out, so that the stray id polled next binds to frame-old.
    request(QStringLiteral("/api/status?frame_id=frame-new&firmware_version=1.0.0"));
    request(QStringLiteral("/api/status?frame_id=stray"));
    ASSERT_EQ(service->aliases().value(QStringLiteral("stray")), QStringLiteral("frame-old"));
    // The picture is fetched through the alias, so the serve is recorded for frame-old.
    request(QStringLiteral("/api/image?frame_id=stray"));
    runTask(frames->removeFrame(QStringLiteral("frame-old")));
    // Resolving the id finds that its alias points at a removed frame, drops the alias and matches
    // afresh. One frame is left, so it takes the id.
    EXPECT_EQ(service->resolveFrameId(QStringLiteral("stray")), QStringLiteral("frame-new"));
    EXPECT_TRUE(logHas(QStringLiteral("🩹 Alias stray → frame-old is stale (frame-old no longer registered)")));
    // frame-new never fetched a picture itself; this value can only have come over from
    // frame-old's state.
    EXPECT_EQ(service->lastServedIdOf(QStringLiteral("frame-new")), QStringLiteral("a.jpg"));
}

TEST_F(PhotoServerTest, SavedStateRoundTrip)
{
    photos->add(QStringLiteral("a.jpg"));
    addFrame(QStringLiteral("tavelo-A1B2C3"));
    startServer();
    runTask(service->saveState());
    // With nothing served yet, the saved text has an empty frames object and no aliases member.
    EXPECT_EQ(Preferences::instance().getString(ServerTransferService::kStateKey), QStringLiteral(R"({"frames":{}})"));

    // Both requests use the unregistered id. The saved state must nevertheless be keyed by the
    // registered frame, with the id itself appearing only in the alias table.
    request(QStringLiteral("/api/status?frame_id=local-A1B2C3"));
    request(QStringLiteral("/api/image?frame_id=local-A1B2C3"));
    runTask(service->saveState());
    // Comparing parsed values keeps the order of members and the spacing of the text out of the
    // test.
    const Json saved = *parseJson(Preferences::instance().getString(ServerTransferService::kStateKey).toUtf8());
    Json expected =
        Json::parse(R"({"frames":{"tavelo-A1B2C3":{"lastServedId":"a.jpg","lastServedAt":"2025-01-01T12:00:00.000",
        "imageInfo":{"id":"a.jpg","source":"local","localPath":"/photos/a.jpg","remoteUrl":null}}},
        "aliases":{"local-A1B2C3":"tavelo-A1B2C3"}})");
    EXPECT_EQ(saved, expected);

    // A second service reading the same preferences stands in for a restart. It loads the state
    // without being started.
    ServerTransferService restarted(options());
    restarted.frameManager = frames.get();
    runTask(restarted.loadState());
    EXPECT_TRUE(restarted.logHistory().last().endsWith(QStringLiteral("📂 Loaded state for 1 frame(s), 1 alias(es)")));
    // Asking by the alias shows that the alias table was restored along with the frame's state.
    const auto status = restarted.getFrameStatus(QStringLiteral("local-A1B2C3"));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->lastServedId, QStringLiteral("a.jpg"));
    // The saved text has no separate check-in time; after loading, the time of the last serve is
    // used for it.
    EXPECT_EQ(status->lastCheckIn, QDateTime(QDate(2025, 1, 1), QTime(12, 0)));
    EXPECT_EQ(status->currentImage->localPath, QStringLiteral("/photos/a.jpg"));

    // Text that is not JSON must end in a log line, with loadState still finishing normally.
    Preferences::instance().setValue(ServerTransferService::kStateKey, QStringLiteral("{not json"));
    ServerTransferService corrupt(options());
    runTask(corrupt.loadState());
    EXPECT_TRUE(corrupt.logHistory().last().contains(QStringLiteral("⚠️ Error loading state: ")));
}

TEST_F(PhotoServerTest, SavedStateKeepsWhatWasReadAndARefusedSaveIsLogged)
{
    struct Case {
        const char* text;
        int lastServedFrames; // frames read back with a served picture
        const char* lastLine;
    };
    const Case cases[] = {
        // A broken alias table comes after the frames: they stay.
        {R"({"frames":{"f1":{"lastServedId":"a.jpg","imageInfo":{"id":"a.jpg","source":"local"}}},"aliases":7})", 1,
         "⚠️ Error loading state: "},
        // A member without "lastServedId" has none; it is no error.
        {R"({"frames":{"f1":{"imageInfo":{"id":"a.jpg","source":"local"}}}})", 1,
         "📂 Loaded state for 1 frame(s), 0 alias(es)"},
    };
    for (const Case& c : cases) {
        Preferences::instance().setValue(ServerTransferService::kStateKey, QString::fromUtf8(c.text));
        // No frame manager is set on this service: loading and the status lookup below must work
        // without one.
        ServerTransferService loaded(options());
        runTask(loaded.loadState());
        EXPECT_TRUE(loaded.logHistory().last().contains(QString::fromUtf8(c.lastLine)))
            << c.text << " → " << loaded.logHistory().last().toStdString();
        const auto status = loaded.getFrameStatus(QStringLiteral("f1"));
        // A status exists only if something was read back for f1. In the second case the picture
        // information alone is enough for that, although no served id was saved.
        EXPECT_EQ(status.has_value() ? 1 : 0, c.lastServedFrames) << c.text;
    }

    photos->add(QStringLiteral("a.jpg"));
    addFrame(QStringLiteral("tavelo-A1B2C3"));
    startServer();
    // Writes are refused from here to the end of the test. The object comes after the set-up so
    // that the refusal meets the explicit save below.
    testing::ScopedRefusingPreferences refusing(true);
    runTask(service->saveState());
    EXPECT_TRUE(service->logHistory().last().contains(
        QStringLiteral("⚠️ Error saving state: the preference store refused the write")));
}

TEST_F(PhotoServerTest, FrameStatusNextUpdate)
{
    photos->add(QStringLiteral("a.jpg"));
    addFrame(QStringLiteral("tavelo-A1B2C3"), FrameMode::home, [](FrameConfig& f) { f.updateIntervalMinutes = 60; });
    startServer();
    // Being registered is not enough for a status: the frame has to have contacted the server
    // first.
    EXPECT_FALSE(service->getFrameStatus(QStringLiteral("tavelo-A1B2C3")).has_value());
    request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3"));
    request(QStringLiteral("/api/image?frame_id=tavelo-A1B2C3"));
    auto status = *service->getFrameStatus(QStringLiteral("tavelo-A1B2C3"));
    // The clock stands at 12:00 and the interval is 60 minutes, so the update is due 3600 seconds
    // later, at 13:00.
    EXPECT_EQ(status.nextUpdate, clock.now().toUTC().addSecs(3600)); // the scheduled update after the serve
    EXPECT_EQ(status.health(clock.now()), CheckInHealth::onSchedule);
    EXPECT_EQ(status.nextUpdateText(clock.now()), QStringLiteral("in 1h"));

    // At 14:20 the slots at 13:00 and 14:00 have gone by. The next one is 15:00, on the schedule's
    // own grid, and not 15:20, which counting an interval from now would give.
    clock.set(QDateTime(QDate(2025, 1, 1), QTime(14, 20)));
    status = *service->getFrameStatus(QStringLiteral("tavelo-A1B2C3"));
    EXPECT_EQ(status.nextUpdate, QDateTime(QDate(2025, 1, 1), QTime(15, 0))); // the next slot

    // A queued action takes the place of the relative time in the text, since it is applied
    // whenever the frame next checks in. The status is fetched again because the earlier one is a
    // copy that does not follow later changes.
    service->queueWakeAction(QStringLiteral("tavelo-A1B2C3"), QStringLiteral("pin"));
    status = *service->getFrameStatus(QStringLiteral("tavelo-A1B2C3"));
    EXPECT_TRUE(status.hasPendingAction);
    EXPECT_EQ(status.nextUpdateText(clock.now()), QStringLiteral("Applies at next check-in"));
}

TEST_F(PhotoServerTest, LogLinesKeepAPlaceholderInAFrameIdAsText)
{
    photos->add(QStringLiteral("1.jpg"));
    startServer();
    // %25 decodes to a percent sign, so the id becomes "%2x", which looks like a QString::arg
    // placeholder. If a log line were filled by chained arg calls, the value meant for a later
    // place would overwrite the "%2" inside the id.
    request(QStringLiteral("/api/status?frame_id=%252x"));
    request(QStringLiteral("/api/image?frame_id=%252x"));
    const QStringList expected = {
        QStringLiteral("⚠️ Unknown frame id %2x — binding refused (0 candidates)"),
        QStringLiteral("Registered frame: %2x → image 1/1"),
        QStringLiteral("Served to %2x: 1.jpg (960000 bytes)"),
    };
    for (const QString& line : expected)
        EXPECT_TRUE(logHas(line)) << line.toStdString() << "\n" << service->logHistory().join('\n').toStdString();
}

TEST_F(PhotoServerTest, PictureFromBeforeASettingsChangeDoesNotReplaceTheReprocessedOne)
{
    // The portrait picture is still being made when the frame turns to
    // landscape; the landscape one made for the change must be what is served.
    photos->add(QStringLiteral("a.jpg"));
    addFrame(QStringLiteral("frame-A"));
    auto o = options();
    // Portrait pictures take 300 ms and landscape ones finish without a pause, so the picture
    // begun first is completed last. The bytes are filled with L or P so that the served body
    // tells which one it is. Arguments are taken by value and nothing is captured, so what the
    // coroutine uses outlives its suspension.
    o.processor = [](QByteArray, PictureJob job) -> QCoro::Task<QByteArray> {
        if (!job.landscape) {
            const auto wait = std::chrono::milliseconds(300);
            co_await QCoro::sleepFor(wait);
        }
        QByteArray panel(960000, job.landscape ? 'L' : 'P');
        co_return panel;
    };
    runTask(sources->refreshAllSources());
    service = std::make_unique<ServerTransferService>(o);
    service->frameManager = frames.get();
    runTask(service->start());

    struct Case {
        const char* name;
        bool firstIsReprocess;
    };
    // The late portrait picture can come from an ordinary preparation or from an earlier
    // re-processing, and neither may win over the newer one.
    for (const Case c : {Case{"preparation", false}, Case{"earlier re-processing", true}}) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("frame-A");
        // The frame is read and turned to portrait in each round, because the round before left it
        // in landscape.
        FrameConfig frame = *frames->getFrame(id);
        frame.orientation = QStringLiteral("portrait");
        runTask(frames->updateFrame(frame));
        // A QCoro task starts running when it is called, so this one is under way while the
        // orientation changes below. It is kept in a variable to be waited for later.
        auto portrait =
            c.firstIsReprocess ? service->reprocessImageForFrame(id) : service->prepareNextImageForFrame(id);
        frame.orientation = QStringLiteral("landscape");
        runTask(frames->updateFrame(frame));
        runTask(service->reprocessImageForFrame(id));
        // The older task is run to its end before the fetch. Only then has its late result had the
        // chance to replace the landscape picture.
        runTask(std::move(portrait));

        const ReceivedReply served = request(QStringLiteral("/image?frame_id=frame-A"));
        ASSERT_EQ(served.status, 200);
        ASSERT_EQ(served.body.size(), 960000);
        EXPECT_EQ(served.body.front(), 'L');
    }
}

TEST_F(PhotoServerTest, PictureBegunBeforeTheSourcesChangedIsDropped)
{
    photos->add(QStringLiteral("a.jpg"));
    addFrame(QStringLiteral("frame-A"));
    auto o = options();
    // The pause keeps the preparation unfinished while the test changes the sources underneath it.
    o.processor = [](QByteArray, PictureJob) -> QCoro::Task<QByteArray> {
        const auto wait = std::chrono::milliseconds(300);
        co_await QCoro::sleepFor(wait);
        QByteArray panel(960000, 'P');
        co_return panel;
    };
    runTask(sources->refreshAllSources());
    service = std::make_unique<ServerTransferService>(o);
    service->frameManager = frames.get();
    runTask(service->start());

    // The task has begun, with a.jpg still in the folder, before the next two lines take the photo
    // away and refresh.
    auto preparing = service->prepareNextImageForFrame(QStringLiteral("frame-A"));
    photos->images.clear(); // the folder's photo was taken out
    runTask(sources->refreshAllSources());
    runTask(std::move(preparing));
    // The finished picture belongs to a photo that no longer exists, so it must be neither kept
    // for serving nor leave a rotation position behind for the frame.
    EXPECT_FALSE(service->hasPreparedImage(QStringLiteral("frame-A")));
    EXPECT_FALSE(service->rotationIndexOf(QStringLiteral("frame-A")).has_value());
}

TEST_F(PhotoServerTest, MutatedStateAndCheckInsAreRefusedOrReadNeverThrown)
{
    // The saved serving state: loading logs either what it read or the error,
    // and never throws out of its task.
    const Json state =
        Json::parse(R"({"frames":{"f1":{"lastServedId":"a.jpg","lastServedAt":"2025-01-01T12:00:00.000",)"
                    R"("imageInfo":{"id":"a.jpg","source":"local","localPath":"/photos/a.jpg","remoteUrl":null}},)"
                    R"("f2":{"lastServedId":"b.jpg"}},"aliases":{"local-F1":"f1"}})");
    // Each altered text is loaded by a fresh service, so nothing read from one variant can hide a
    // problem with the next.
    for (const auto& m : tavelo::testing::jsonMutations(state)) {
        Preferences::instance().setValue(ServerTransferService::kStateKey, QString::fromStdString(m.text));
        ServerTransferService loaded(options());
        EXPECT_NO_THROW(runTask(loaded.loadState())) << m.label;
        // An empty log is read as an empty string, which then fails the expectation below with the
        // variant's label; calling last() on an empty list is not allowed.
        const QString last = loaded.logHistory().isEmpty() ? QString() : loaded.logHistory().last();
        EXPECT_TRUE(last.contains(QStringLiteral("📂 Loaded state for "))
                    || last.contains(QStringLiteral("⚠️ Error loading state: ")))
            << m.label << " → " << last.toStdString();
        // The results are ignored on purpose: looking up a frame and an alias has to work on
        // whatever part of the state was read.
        loaded.getFrameStatus(QStringLiteral("f1"));
        loaded.getFrameStatus(QStringLiteral("local-F1"));
    }

    // A frame's check-in: a body the server cannot use is answered 400.
    photos->add(QStringLiteral("a.jpg"));
    addFrame(QStringLiteral("tavelo-A1B2C3"));
    startServer();
    const QString path = QStringLiteral("/api/v1/device/set_next_checkin/tavelo-A1B2C3");
    const Json checkIn = Json::parse(R"({"sleep_duration":60,"next_check_in_timestamp":1735747200,)"
                                     R"("next_scheduled_update_timestamp":1735750800,"firmware_version":"1.4.2",)"
                                     R"("battery":{"percentage":41.7,"usb_connected":true}})");
    // One running server takes all the variants in turn, so whatever an accepted body leaves
    // behind is in place when the next arrives.
    for (const auto& m : tavelo::testing::jsonMutations(checkIn)) {
        const auto answer = request(path, "POST", QByteArray::fromStdString(m.text));
        // Some alterations leave a body the server can still use, hence 200 is allowed beside 400.
        // Any other status, such as a 500, fails with the variant's label.
        EXPECT_TRUE(answer.status == 200 || answer.status == 400) << m.label << " → " << answer.status;
    }
}

} // namespace
} // namespace tavelo
