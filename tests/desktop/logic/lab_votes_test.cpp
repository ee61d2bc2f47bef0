// Blind votes: the tally per source, its texts and verdicts, the sides of a
// pair, the spread sample and the ledger.

#include "tavelo_desktop/logic/lab_sampling.h"
#include "tavelo_desktop/logic/lab_votes.h"
#include "tavelo_shared/util/json.h"

#include "tests/support/scoped_time_zone.h"

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

const QDateTime kT0(QDate(2025, 3, 1), QTime(10, 0), Qt::UTC);

// The offset in seconds sets the vote's time apart from its place in the list, so a test can put
// an older vote after a newer one.
LabVote vote(const char* image, LabSource source, const char* choice, int secondsAfter)
{
    return LabVote{QString::fromLatin1(image), source, QString::fromLatin1(choice), kT0.addSecs(secondsAfter)};
}

// The digits after "p" are the item's index, which the sampling test reads back to see where a
// pick came from.
QStringList numbered(int count)
{
    QStringList items;
    for (int i = 0; i < count; ++i)
        items << QStringLiteral("p%1").arg(i);
    return items;
}

} // namespace

TEST(TallyVotes, EmptyGivesFiveZeroTallies)
{
    const auto tallies = tallyVotes({});
    ASSERT_EQ(tallies.size(), 5u);
    auto it = tallies.begin();
    // Walks the sources and the tallies side by side, so the result must hold an entry for each
    // source, in the order of kLabSources, even without votes.
    for (LabSource source : kLabSources) {
        EXPECT_EQ(it->first, source);
        EXPECT_EQ(it->second.describe(), QStringLiteral("no votes yet"));
        ++it;
    }
}

TEST(TallyVotes, LatestVotePerImageAndSourceCounts)
{
    const QList<LabVote> votes = {
        vote("a", LabSource::measured, "baseline", 0),
        vote("a", LabSource::measured, "candidate", 10), // replaces the first
        vote("a", LabSource::measured, "baseline", 5),   // older: ignored
        vote("a", LabSource::pigment, "tie", 0),         // another source: its own key
        vote("b", LabSource::measured, "baseline", 20),
        vote("b", LabSource::measured, "tie", 20),        // same time, later in the list: counts
        vote("c", LabSource::model, "something else", 0), // any other choice is a tie
    };
    const auto t = tallyVotes(votes);
    // For image a the candidate vote at 10 s beats those at 0 and 5 s; for b the later of two
    // equal times, a tie, counts. That leaves one candidate, no baseline and one tie.
    EXPECT_EQ(t.at(LabSource::measured).candidate, 1);
    EXPECT_EQ(t.at(LabSource::measured).baseline, 0);
    EXPECT_EQ(t.at(LabSource::measured).tie, 1);
    EXPECT_EQ(t.at(LabSource::pigment).tie, 1);
    EXPECT_EQ(t.at(LabSource::model).tie, 1);
    EXPECT_EQ(t.at(LabSource::defaults).describe(), QStringLiteral("no votes yet"));
}

TEST(LabTally, DescribeAndVerdict)
{
    // The share is taken over decided votes only: 12 of 17 is 70.6, shown as 71%, and the 3 ties
    // stay out of it.
    EXPECT_EQ((LabTally{12, 5, 3}).describe(), QStringLiteral("12–5 (3 ties) · 71% for the candidate"));
    // With nothing decided there is no share to give, so the percentage is left out.
    EXPECT_EQ((LabTally{0, 0, 2}).describe(), QStringLiteral("0–0 (2 ties)"));
    EXPECT_EQ((LabTally{1, 0, 1}).describe(), QStringLiteral("1–0 (1 tie) · 100% for the candidate"));

    // 20 and 9 make 29 decided pairs, one short of the 30 needed for a verdict; the 40 ties don't
    // help.
    EXPECT_EQ(labVerdict(LabSource::measured, {20, 9, 40}),
              QStringLiteral("Measured: 20–9 (40 ties) · 69% for the candidate — need 1 more decided pairs"));
    // With 30 decided pairs the share settles it: 21 of 30 is 70% and wins, whereas the 20 of 30
    // below, 67%, does not.
    EXPECT_EQ(labVerdict(LabSource::gemini, {21, 9, 0}),
              QStringLiteral("Gemini + defaults: 21–9 · 70% for the candidate — WINS, worth auto-applying"));
    EXPECT_EQ(labVerdict(LabSource::pigment, {20, 10, 0}),
              QStringLiteral("Pigment: 20–10 · 67% for the candidate — stays a suggestion"));
}

TEST(LabVote, JsonTimeIsUtc)
{
    // Has to be set before the local time is built and must live to the end of the test, because
    // both the time and its conversion to UTC depend on the zone.
    tavelo::testing::ScopedTimeZone zone; // Central European summer time: UTC+2 on 1 July
    const QDateTime local(QDate(2025, 7, 1), QTime(14, 30, 5, 250), Qt::LocalTime);
    const LabVote v{QStringLiteral("img-1"), LabSource::pigment, QStringLiteral("tie"), local};
    EXPECT_EQ(v.toJson().dump(),
              R"({"image_id":"img-1","source":"pigment","choice":"tie","at":"2025-07-01T12:30:05.250Z"})");
}

TEST(EncodeLedger, IndentedWithKeysInOrder)
{
    const QList<LabVote> votes = {vote("a", LabSource::model, "candidate", 0),
                                  vote("a", LabSource::model, "baseline", 1)};
    // The arguments are album, count, seed and votes, while the text starts with the seed: 12 ends
    // up under "n" and 42 under "seed".
    const QByteArray ledger = encodeLedger(QStringLiteral("Summer"), 12, 42, votes);
    EXPECT_TRUE(ledger.startsWith(
        "{\n  \"seed\": 42,\n  \"n\": 12,\n  \"album\": \"Summer\",\n  \"pipeline\": \"\",\n  \"votes\": [\n    {\n      \"image_id\": \"a\","))
        << ledger.toStdString();
    // Both votes on image a are kept, though tallyVotes would count only the later one.
    EXPECT_EQ(parseJson(ledger)->at("votes").size(), 2u); // not de-duplicated
    // Empty input still writes every key, with the votes as an empty list.
    EXPECT_EQ(
        encodeLedger({}, 0, 1, {}),
        QByteArray("{\n  \"seed\": 1,\n  \"n\": 0,\n  \"album\": \"\",\n  \"pipeline\": \"\",\n  \"votes\": []\n}"));
}

TEST(SpreadSample, EdgesAndStrata)
{
    const QStringList five = numbered(5);
    // Asking for as many items as there are, or more, returns the whole list in its order whatever
    // the seed.
    EXPECT_EQ(spreadSample(five, 5, 7), five);
    EXPECT_EQ(spreadSample(five, 9, 7), five);
    EXPECT_TRUE(spreadSample(five, 0, 7).isEmpty());
    EXPECT_TRUE(spreadSample({}, 3, 7).isEmpty());

    const QStringList items = numbered(100);
    // Zero and a negative seed must work like any other.
    for (std::int64_t seed : {0, 1, 99, -5}) {
        const QStringList sample = spreadSample(items, 10, seed);
        ASSERT_EQ(sample.size(), 10);
        for (int i = 0; i < 10; ++i) {
            // Ten picks from 100 items means one from each run of ten, in order: pick 3 has to lie
            // in p30 to p39.
            const int index = sample[i].mid(1).toInt();
            EXPECT_GE(index, i * 10) << "seed " << seed;
            EXPECT_LT(index, (i + 1) * 10) << "seed " << seed;
        }
        EXPECT_EQ(spreadSample(items, 10, seed), sample);
    }
    // Guards against a sample that ignores its seed.
    EXPECT_NE(spreadSample(items, 10, 1), spreadSample(items, 10, 2));
}

// Pinned values: any run of any build must give exactly these, so a stored
// seed reproduces its sample and a photo keeps its side.
TEST(SpreadSample, SameInEveryRun)
{
    // Five picks from 100 give runs of 20, and the pinned ones fall one in each: 17, 32, 47, 78
    // and 96.
    EXPECT_EQ(spreadSample(numbered(100), 5, 20250301),
              QStringList({QStringLiteral("p17"), QStringLiteral("p32"), QStringLiteral("p47"), QStringLiteral("p78"),
                           QStringLiteral("p96")}));
}

TEST(CandidateOnLeft, SameInEveryRun)
{
    QString sides;
    // Gives one row of five letters per photo, in the order of kLabSources. The side depends on
    // source and photo alike: "b" is the mirror image of "a". The last id is not ASCII, so its
    // encoding is pinned as well.
    for (const char* id : {"a", "b", "IMG_0001", "photo-42", "ü"})
        for (LabSource source : kLabSources)
            sides += candidateOnLeft(QString::fromUtf8(id), source, 12345) ? QLatin1Char('L') : QLatin1Char('R');
    EXPECT_EQ(sides, QStringLiteral("RLRLR"
                                    "LRLRL"
                                    "RLRLR"
                                    "RLRLR"
                                    "RLRLR"));
    EXPECT_EQ(stableTextHash(QStringLiteral("a")), 0xe40c292cu); // FNV-1a 32 of "a"
}
