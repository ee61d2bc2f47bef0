// Which photo the "Now Displaying" card shows, and from which witness.
#include "tavelo_desktop/logic/display_truth.h"

#include <gtest/gtest.h>

using namespace tavelo;

namespace {
// Two distinct times let a test tell which record a verdict took its time from. Entries get kT1
// unless told otherwise, and the expected winner is often given kT2.
const QDateTime kT1(QDate(2025, 2, 1), QTime(10, 0));
const QDateTime kT2(QDate(2025, 2, 2), QTime(11, 0));

SyncedDisplayEntry entry(const char* id, const char* path, QDateTime t = kT1)
{
    return {QString::fromUtf8(id), QString::fromUtf8(path), t};
}

// The baseline for the standalone tests: live, but with no photos, no report and no stored record.
// Each test adds only what it is about.
DisplayInputs liveStandalone()
{
    DisplayInputs in;
    in.standalone = true;
    in.live = true;
    return in;
}

// Knowing nothing still shows the card, unlike a standalone frame that is not live, where the card
// is hidden. Nothing may be persisted either, or a guess would end up in the stored record.
void expectNothingKnown(const DisplayVerdict& v)
{
    EXPECT_TRUE(v.showCard);
    EXPECT_EQ(v.source, DisplaySource::none);
    EXPECT_EQ(v.freshness, DisplayFreshness::unknown);
    EXPECT_FALSE(v.path);
    EXPECT_FALSE(v.persist);
}
} // namespace

// A report can match in three ways, the first two ignoring case: it equals the entry's id, it
// equals the file name with or without its extension, or it begins with the entry's id.
TEST(DisplayTruthMatching, EntryMatchesReportedId)
{
    EXPECT_TRUE(syncedEntryMatchesId(entry("IMG_1", "/x/other.jpg"), QStringLiteral("img_1")));
    EXPECT_TRUE(syncedEntryMatchesId(entry("zzz", "/x/Beach.JPG"), QStringLiteral("beach")));
    EXPECT_TRUE(syncedEntryMatchesId(entry("zzz", "/x/beach.jpg"), QStringLiteral("beach.jpg")));
    EXPECT_TRUE(syncedEntryMatchesId(entry("beach", "/x/q.jpg"), QStringLiteral("beach 1a2b")));
    // The prefix rule runs one way only: the report may be longer than the id, but a file name
    // that is longer than the report is no match.
    EXPECT_FALSE(syncedEntryMatchesId(entry("zzz", "/x/beachy.jpg"), QStringLiteral("beach")));
    // Only "/" separates folders in a path.
    EXPECT_FALSE(syncedEntryMatchesId(entry("zzz", "C:\\x\\beach.jpg"), QStringLiteral("beach")));
}

TEST(DisplayTruthStandalone, NotLiveIsHiddenEvenWithPhotos)
{
    // Entry and report would match here, so only the missing live flag can hide the card.
    DisplayInputs in = liveStandalone();
    in.live = false;
    in.synced = {entry("a", "/a.jpg")};
    in.currentImageId = QStringLiteral("a");
    const auto v = resolveDisplay(in);
    EXPECT_FALSE(v.showCard);
    EXPECT_EQ(v.source, DisplaySource::none);
}

TEST(DisplayTruthStandalone, LiveReportFindsEntryAndPersistsNewPath)
{
    DisplayInputs in = liveStandalone();
    // Neither id fits the report; the second entry is found by its file name, ignoring case, and
    // its time comes along with it.
    in.currentImageId = QStringLiteral("SUNSET");
    in.synced = {entry("a", "/p/a.jpg"), entry("b", "/p/sunset.png", kT2)};
    const auto v = resolveDisplay(in);
    EXPECT_TRUE(v.showCard);
    EXPECT_EQ(v.source, DisplaySource::liveReport);
    EXPECT_EQ(v.freshness, DisplayFreshness::live);
    EXPECT_EQ(v.path, QStringLiteral("/p/sunset.png"));
    EXPECT_EQ(v.name, QStringLiteral("sunset.png"));
    EXPECT_EQ(v.time, kT2);
    // Persisting is asked for only when the path differs from the stored one. With the same path
    // stored below, the verdict carries nothing to write.
    ASSERT_TRUE(v.persist);
    EXPECT_EQ(v.persist->path, QStringLiteral("/p/sunset.png"));

    in.stored.path = QStringLiteral("/p/sunset.png");
    EXPECT_FALSE(resolveDisplay(in).persist);
}

TEST(DisplayTruthStandalone, TheEntryTheReportNamesWinsOverOneWhoseIdBeginsIt)
{
    // "coffee" is a prefix of "coffee-2" (and "IMG_1" of "IMG_12"): the report names the second.
    DisplayInputs in = liveStandalone();
    // The shorter id stands first on purpose: a search that stopped at the first prefix match
    // would return coffee.png.
    in.synced = {entry("coffee", "/p/coffee.png"), entry("coffee-2", "/p/coffee-2.png", kT2)};
    in.currentImageId = QStringLiteral("coffee-2");
    EXPECT_EQ(resolveDisplay(in).path, QStringLiteral("/p/coffee-2.png"));
    // Here the exact match is by file name and the prefix match by id, so an exact name has to win
    // across both kinds of match.
    in.synced = {entry("IMG_1", "/p/a.jpg"), entry("zzz", "/p/IMG_12.jpg")};
    in.currentImageId = QStringLiteral("IMG_12");
    EXPECT_EQ(resolveDisplay(in).path, QStringLiteral("/p/IMG_12.jpg"));
    // With no entry named so, a report that adds to an entry's id still finds it.
    in.synced = {entry("beach", "/p/q.jpg")};
    in.currentImageId = QStringLiteral("beach 1a2b");
    EXPECT_EQ(resolveDisplay(in).path, QStringLiteral("/p/q.jpg"));
}

TEST(DisplayTruthStandalone, EntryWithoutIdDoesNotClaimEveryReport)
{
    // Every id starts with the empty text: such an entry would be taken for
    // whatever the frame reports, and its path written into the record.
    EXPECT_FALSE(syncedEntryMatchesId(entry("", "/p/a.jpg"), QStringLiteral("sunset")));
    // An empty report must not match an empty id, nor a file name that has nothing before its dot.
    EXPECT_FALSE(syncedEntryMatchesId(entry("", "/p/.hidden"), QString()));
    EXPECT_TRUE(syncedEntryMatchesId(entry("", "/p/sunset.jpg"), QStringLiteral("sunset")));

    DisplayInputs in = liveStandalone();
    in.currentImageId = QStringLiteral("sunset 1a2b");
    // The entry without an id comes first, so a search that let it match would never reach the
    // entry whose id begins the report.
    in.synced = {entry("", "/p/a.jpg"), entry("sunset", "/p/s.png", kT2)};
    const auto v = resolveDisplay(in);
    EXPECT_EQ(v.source, DisplaySource::liveReport);
    EXPECT_EQ(v.path, QStringLiteral("/p/s.png"));
}

TEST(DisplayTruthStandalone, SingleSyncedOrNothing)
{
    DisplayInputs in = liveStandalone();
    // With two photos and no report there is no telling which one is showing, so neither is
    // picked.
    in.synced = {entry("a", "/p/a.jpg"), entry("b", "/p/b.jpg")};
    expectNothingKnown(resolveDisplay(in));

    in.synced = {entry("a", "/p/a.jpg")};
    const auto v = resolveDisplay(in);
    EXPECT_EQ(v.source, DisplaySource::singleSynced);
    EXPECT_EQ(v.freshness, DisplayFreshness::live);
    EXPECT_EQ(v.name, QStringLiteral("a.jpg"));

    // A report that matches nothing falls back to the single photo too.
    in.currentImageId = QStringLiteral("nomatch");
    EXPECT_EQ(resolveDisplay(in).source, DisplaySource::singleSynced);
}

TEST(DisplayTruthServer, RemoteServerTrustsOnlyTheStoredRecord)
{
    DisplayInputs in;
    in.remoteServer = true;
    // A usable serve record is present and must still be ignored, because the server is remote.
    in.serve = ServeDisplayRecord{QStringLiteral("s.jpg"), QStringLiteral("/s.jpg"), kT1};
    expectNothingKnown(resolveDisplay(in));

    in.stored.path = QStringLiteral("/lib/x.jpg");
    // The time differs from the serve record's kT1, which proves the verdict took it from the
    // stored record. The name comes from the file name, since no stored name is set.
    in.stored.time = kT2;
    const auto v = resolveDisplay(in);
    EXPECT_EQ(v.source, DisplaySource::storedRecord);
    EXPECT_EQ(v.freshness, DisplayFreshness::served);
    EXPECT_EQ(v.name, QStringLiteral("x.jpg"));
    EXPECT_EQ(v.time, kT2);
    EXPECT_FALSE(v.persist);
}

TEST(DisplayTruthServer, ServeRecordRules)
{
    DisplayInputs in;
    // A name without a path is enough for a verdict, but without a path there is nothing to
    // persist.
    in.serve = ServeDisplayRecord{QStringLiteral("only-name"), std::nullopt, kT1};
    auto v = resolveDisplay(in);
    EXPECT_EQ(v.source, DisplaySource::serveHistory);
    EXPECT_EQ(v.freshness, DisplayFreshness::served);
    EXPECT_FALSE(v.path);
    EXPECT_EQ(v.name, QStringLiteral("only-name"));
    EXPECT_FALSE(v.persist);

    in.serve = ServeDisplayRecord{QString(), QStringLiteral("/lib/y.jpg"), kT1};
    v = resolveDisplay(in);
    EXPECT_EQ(v.name, QString()); // an empty name text is kept
    ASSERT_TRUE(v.persist);
    EXPECT_EQ(v.persist->path, QStringLiteral("/lib/y.jpg"));

    // Only an absent name is replaced by the file name; the empty one above was kept as given.
    in.serve = ServeDisplayRecord{std::nullopt, QStringLiteral("/lib/y.jpg"), kT1};
    EXPECT_EQ(resolveDisplay(in).name, QStringLiteral("y.jpg"));
    in.stored.path = QStringLiteral("/lib/y.jpg");
    EXPECT_FALSE(resolveDisplay(in).persist);
}

TEST(DisplayTruthServer, StoredRecordIsStaleWithoutServeRecord)
{
    DisplayInputs in;
    // Both texts are present but empty, which counts as no serve record at all.
    in.serve = ServeDisplayRecord{QString(), QString(), kT1}; // not usable
    expectNothingKnown(resolveDisplay(in));
    in.stored = StoredDisplayRecord{QStringLiteral("/a/b.jpg"), QStringLiteral("Bee"), kT1};
    const auto v = resolveDisplay(in);
    EXPECT_EQ(v.source, DisplaySource::storedRecord);
    // The same source reads as served with a remote server, but as stale here.
    EXPECT_EQ(v.freshness, DisplayFreshness::stale);
    EXPECT_EQ(v.name, QStringLiteral("Bee"));
}
