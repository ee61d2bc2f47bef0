// The per-frame store on its own: moving one frame's state onto another and
// what of it is saved, in which order.
#include "tavelo_desktop/server/frame_runtime_store.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

// Fills every field it sets from the id alone, so two calls with the same id build equal images.
// The tests rely on that when they compare a reloaded image with a fresh photo("new.jpg"), whose
// path is /photos/new.jpg.
TaveloImageInfo photo(const char* id)
{
    TaveloImageInfo image;
    image.id = QString::fromUtf8(id);
    image.source = QStringLiteral("local");
    image.localPath = QStringLiteral("/photos/") + image.id;
    return image;
}

// Lists the frame ids in the order they stand in the saved JSON, so callers can check the order as
// well as the content. It needs a state that save() has already written, with its "frames" object.
QStringList savedFrames(const MemoryPreferences& preferences)
{
    const auto state = parseJson(preferences.getString(FrameRuntimeStore::kStateKey).toUtf8());
    QStringList ids;
    for (const auto& [key, value] : state->at("frames").items())
        ids.append(fromStd(key));
    return ids;
}

} // namespace

TEST(FrameRuntimeStore, MovedStateOverridesOnlyWhatItHolds)
{
    const QDateTime at(QDate(2025, 1, 1), QTime(12, 0));
    FrameRuntimeStore store;
    // The target gets a firmware version, a position and an older serve. The stray will bring the
    // last two but no version, so the move has both something to override and something to leave.
    store.at(QStringLiteral("target")).reportedFirmwareVersion = QStringLiteral("1.0.0");
    store.at(QStringLiteral("target")).rotationIndex = 4;
    store.recordServe(QStringLiteral("target"), QStringLiteral("old.jpg"), photo("old.jpg"), at);
    store.recordServe(QStringLiteral("other"), QStringLiteral("x.jpg"), photo("x.jpg"), at);
    store.at(QStringLiteral("stray")).rotationIndex = 1;
    // The slot is filled before the serve of the same photo on the next line. That serve empties
    // it again, which is why the moved state holds no prepared picture.
    store.fillSlot(QStringLiteral("stray"), photo("new.jpg"), QByteArray("panel"), std::nullopt);
    store.recordServe(QStringLiteral("stray"), QStringLiteral("new.jpg"), photo("new.jpg"), at.addSecs(60));
    store.setPendingAction(QStringLiteral("stray"), {PendingActionType::wake, QStringLiteral("user_requested")});

    MemoryPreferences preferences;
    // save() returns an error, so false means it was written.
    ASSERT_FALSE(store.save(preferences));
    // This is the order in which the frames were first used. It is not alphabetical: sorted keys
    // would give other, stray, target and fail here.
    EXPECT_EQ(savedFrames(preferences), (QStringList{"target", "other", "stray"}));

    store.moveFrameRuntimeState(QStringLiteral("stray"), QStringLiteral("target"));
    EXPECT_EQ(store.find(QStringLiteral("stray")), nullptr);
    const FrameRuntime moved = store.value(QStringLiteral("target"));
    EXPECT_EQ(moved.rotationIndex, 1);
    EXPECT_EQ(moved.lastServedId, QStringLiteral("new.jpg"));
    EXPECT_EQ(moved.lastServedAt, at.addSecs(60));
    EXPECT_EQ(moved.reportedFirmwareVersion, QStringLiteral("1.0.0")); // the stray had none
    EXPECT_FALSE(moved.preparedImage);                                 // served, so emptied before the move
    ASSERT_TRUE(moved.pendingAction);
    EXPECT_EQ(moved.pendingAction->reason, QStringLiteral("user_requested"));

    // The target keeps its place; a frame served for the first time by a move comes last.
    store.moveFrameRuntimeState(QStringLiteral("other"), QStringLiteral("fresh"));
    // Saving into the same preferences must replace the earlier state: neither "stray" nor "other"
    // may survive from the first save.
    ASSERT_FALSE(store.save(preferences));
    EXPECT_EQ(savedFrames(preferences), (QStringList{"target", "fresh"}));
    // A second store starts empty, so what it holds after load() can only have come from the
    // preferences.
    FrameRuntimeStore reloaded;
    const FrameRuntimeStore::Loaded loaded = reloaded.load(preferences);
    EXPECT_TRUE(loaded.found);
    EXPECT_FALSE(loaded.error);
    EXPECT_EQ(loaded.frames, 2);
    EXPECT_EQ(reloaded.value(QStringLiteral("target")).lastServedImage, photo("new.jpg"));
}

TEST(FrameRuntimeStore, TheAnnouncedCheckInIsKeptBesideTheServedPicture)
{
    // UTC is given explicitly because the saved time is compared as text ending in Z further down.
    // A local time would shift that text with the time zone of the machine.
    const QDateTime at(QDate(2025, 1, 1), QTime(12, 0), Qt::UTC);
    FrameRuntimeStore store;
    store.recordServe(QStringLiteral("hall"), QStringLiteral("a.jpg"), photo("a.jpg"), at);
    // 1800 seconds after 12:00 is 12:30, the time expected in the saved text.
    store.at(QStringLiteral("hall")).expectedCheckIn = at.addSecs(1800);
    store.recordServe(QStringLiteral("den"), QStringLiteral("b.jpg"), photo("b.jpg"), at);
    MemoryPreferences preferences;
    ASSERT_FALSE(store.save(preferences));

    // Added beside the members an older version reads; none for a frame that announced nothing.
    const auto state = parseJson(preferences.getString(FrameRuntimeStore::kStateKey).toUtf8());
    const Json& hall = state->at("frames").at("hall");
    // The fallback "" turns a missing member into a failed comparison instead of an exception.
    EXPECT_EQ(hall.value("lastServedId", ""), "a.jpg");
    EXPECT_TRUE(hall.contains("imageInfo"));
    EXPECT_EQ(hall.value("expectedCheckIn", ""), "2025-01-01T12:30:00.000Z");
    EXPECT_FALSE(state->at("frames").at("den").contains("expectedCheckIn"));

    FrameRuntimeStore reloaded;
    ASSERT_FALSE(reloaded.load(preferences).error);
    EXPECT_EQ(reloaded.value(QStringLiteral("hall")).expectedCheckIn, at.addSecs(1800));
    EXPECT_EQ(reloaded.value(QStringLiteral("den")).expectedCheckIn, std::nullopt);

    // A state an older version wrote, or one whose time does not read, loads without it.
    for (const char* text : {R"({"frames": {"hall": {"lastServedId": "a.jpg"}}})",
                             R"({"frames": {"hall": {"lastServedId": "a.jpg", "expectedCheckIn": "soon"}}})",
                             R"({"frames": {"hall": {"lastServedId": "a.jpg", "expectedCheckIn": 5}}})"}) {
        // Fresh preferences and a fresh store for each text, so nothing read from one case can
        // hide a failure in the next.
        MemoryPreferences older;
        older.setValue(FrameRuntimeStore::kStateKey, QString::fromUtf8(text));
        FrameRuntimeStore read;
        // A missing, unreadable or wrongly typed time is no load error. It costs only that member:
        // the rest of the frame, here lastServedId, is still read.
        EXPECT_FALSE(read.load(older).error) << text;
        EXPECT_EQ(read.value(QStringLiteral("hall")).lastServedId, QStringLiteral("a.jpg")) << text;
        EXPECT_EQ(read.value(QStringLiteral("hall")).expectedCheckIn, std::nullopt) << text;
    }
}

TEST(FrameRuntimeStore, AliasesToAFrameGoTogether)
{
    FrameRuntimeStore store;
    store.setAlias(QStringLiteral("a"), QStringLiteral("gone"));
    store.setAlias(QStringLiteral("b"), QStringLiteral("gone"));
    store.setAlias(QStringLiteral("c"), QStringLiteral("kept"));
    store.removeAliasesTo(QStringLiteral("gone"));
    EXPECT_EQ(store.aliases(), (QHash<QString, QString>{{"c", "kept"}}));

    MemoryPreferences preferences;
    // Nothing has been saved yet, so nothing is found. This load must also leave the aliases in
    // memory alone, since the save that follows still has to write "c".
    EXPECT_FALSE(store.load(preferences).found);
    ASSERT_FALSE(store.save(preferences));
    FrameRuntimeStore reloaded;
    EXPECT_EQ(reloaded.load(preferences).aliases, 1);
    EXPECT_EQ(reloaded.aliases(), store.aliases());
}

TEST(FrameRuntimeStore, OnlyTheNewestUnknownIdsHoldPictures)
{
    const QDateTime now(QDate(2025, 1, 1), QTime(12, 0));
    FrameRuntimeStore store;
    // Never passed to touchUnknown, so it does not count as an unknown id. Its picture is the
    // oldest of all and must still outlive the strangers' pictures.
    store.fillSlot(QStringLiteral("frame"), photo("f.jpg"), QByteArray("panel"), std::nullopt);
    // Four more than may hold pictures: with room for 16, strangers 0 to 19 are made and 0 to 3
    // lose theirs while the loop runs.
    const int strangers = FrameRuntimeStore::kMaxUnknownPictures + 4;
    for (int i = 0; i < strangers; ++i) {
        const QString id = QStringLiteral("stranger-%1").arg(i);
        // Every touch carries the same time, so which id is newest has to follow from the order of
        // the calls, not from the clock.
        store.touchUnknown(id, now);
        store.fillSlot(id, photo("s.jpg"), QByteArray("panel"), std::nullopt);
    }
    // Strangers 4 to 19 hold theirs. Used again, 4 is among the newest now:
    // the next picture made empties the slot of 5 instead.
    store.touchUnknown(QStringLiteral("stranger-4"), now);
    store.touchUnknown(QStringLiteral("late"), now);
    store.fillSlot(QStringLiteral("late"), photo("s.jpg"), QByteArray("panel"), std::nullopt);

    QStringList holding;
    // "frame" is not among these ids, so the count below covers unknown ids only and its picture
    // is checked separately.
    for (const QString& id : store.unknownIds()) {
        if (store.value(id).preparedImage)
            holding.append(id);
    }
    EXPECT_EQ(holding.size(), FrameRuntimeStore::kMaxUnknownPictures);
    EXPECT_TRUE(holding.contains(QStringLiteral("late")));
    EXPECT_TRUE(holding.contains(QStringLiteral("stranger-4")));
    EXPECT_FALSE(holding.contains(QStringLiteral("stranger-5")));
    EXPECT_FALSE(holding.contains(QStringLiteral("stranger-3")));
    // Their positions stay, and a frame that is no unknown id keeps its picture.
    EXPECT_TRUE(store.find(QStringLiteral("stranger-5")));
    EXPECT_TRUE(store.value(QStringLiteral("frame")).preparedImage);
}
