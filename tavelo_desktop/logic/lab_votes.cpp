/*
 * Turns blind votes on photos into counts and a one-line verdict per source. tallyVotes first
 * reduces the list to the latest vote for each photo and source, then labVerdict judges one of
 * those tallies by its decided pairs, leaving ties out. candidateOnLeft picks a side from its
 * arguments alone, and encodeLedger writes the unreduced list as JSON. Nothing here keeps state
 * between calls.
 */
#include "tavelo_desktop/logic/lab_votes.h"

#include "tavelo_desktop/logic/lab_sampling.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/text_format.h"

#include <QHash>

#include <cmath>

namespace tavelo {
namespace {

// Ties do not count as decided, so 20–9 with 10 ties is still one pair short.
constexpr int kDecidedPairsNeeded = 30;
constexpr double kWinningShare = 0.7;

} // namespace

QString labSourceName(LabSource source)
{
    switch (source) {
    case LabSource::defaults: return QStringLiteral("defaults");
    case LabSource::measured: return QStringLiteral("measured");
    case LabSource::model: return QStringLiteral("model");
    case LabSource::pigment: return QStringLiteral("pigment");
    case LabSource::gemini: return QStringLiteral("gemini");
    }
    return {};
}

std::optional<LabSource> labSourceFromName(const QString& name)
{
    // Searching through labSourceName keeps both directions in step. The match is exact, so
    // "Model" or an unknown name gives no source.
    for (LabSource source : kLabSources) {
        if (labSourceName(source) == name)
            return source;
    }
    return std::nullopt;
}

QString labSourceLabel(LabSource source)
{
    switch (source) {
    case LabSource::defaults: return QStringLiteral("Defaults");
    case LabSource::measured: return QStringLiteral("Measured");
    case LabSource::model: return QStringLiteral("Model");
    case LabSource::pigment: return QStringLiteral("Pigment");
    case LabSource::gemini: return QStringLiteral("Gemini + defaults");
    }
    return {};
}

Json LabVote::toJson() const
{
    Json out = Json::object();
    out["image_id"] = imageId.toStdString();
    out["source"] = labSourceName(source).toStdString();
    out["choice"] = choice.toStdString();
    out["at"] = isoTime(at.toUTC()).toStdString();
    return out;
}

QString LabTally::describe() const
{
    if (candidate == 0 && baseline == 0 && tie == 0)
        return QStringLiteral("no votes yet");
    QString text = QString::number(candidate) + QStringLiteral("–") + QString::number(baseline);
    if (tie > 0)
        text += QStringLiteral(" (%1 tie%2)").arg(tie).arg(tie == 1 ? QString() : QStringLiteral("s"));
    const int decided = candidate + baseline;
    // With ties only, the text ends at "0–0 (2 ties)" and the division by zero is avoided.
    if (decided > 0) {
        const auto percent = std::lround(100.0 * candidate / decided);
        text += QStringLiteral(" · %1% for the candidate").arg(percent);
    }
    return text;
}

std::map<LabSource, LabTally> tallyVotes(const QList<LabVote>& votes)
{
    QHash<QString, qsizetype> kept; // image | source -> index of the vote that counts
    for (qsizetype i = 0; i < votes.size(); ++i) {
        const LabVote& vote = votes[i];
        // No source name contains "|", so different photo and source pairs cannot share a key.
        const QString key = vote.imageId + QLatin1Char('|') + labSourceName(vote.source);
        const auto found = kept.constFind(key);
        // With > instead of >=, the earlier of two votes with equal times would stay.
        if (found == kept.constEnd() || vote.at >= votes[*found].at)
            kept.insert(key, i);
    }
    std::map<LabSource, LabTally> tallies;
    // Seeding zero tallies lets a source without votes still appear in the result.
    for (LabSource source : kLabSources)
        tallies[source] = {};
    for (qsizetype index : std::as_const(kept)) {
        const LabVote& vote = votes[index];
        LabTally& tally = tallies[vote.source];
        if (vote.choice == QLatin1String("candidate"))
            ++tally.candidate;
        else if (vote.choice == QLatin1String("baseline"))
            ++tally.baseline;
        else
            ++tally.tie;
    }
    return tallies;
}

QString labVerdict(LabSource source, const LabTally& tally)
{
    const QString head = labSourceLabel(source) + QStringLiteral(": ") + tally.describe();
    const int decided = tally.candidate + tally.baseline;
    if (decided < kDecidedPairsNeeded)
        return head + QStringLiteral(" — need %1 more decided pairs").arg(kDecidedPairsNeeded - decided);
    // The unrounded share decides: 21 of 30 wins, while 32 of 46 (0.696) is shown as 70% and stays
    // a suggestion. The return above rules out a zero divisor.
    if (double(tally.candidate) / decided >= kWinningShare)
        return head + QStringLiteral(" — WINS, worth auto-applying");
    return head + QStringLiteral(" — stays a suggestion");
}

bool candidateOnLeft(const QString& imageId, LabSource source, std::int64_t salt)
{
    // Only the lowest bit of the mix matters. For model (index 2), an even hash and salt 7 the
    // result is odd, so the candidate goes right.
    const auto mixed = static_cast<std::uint64_t>(static_cast<int>(source)) ^ stableTextHash(imageId)
                       ^ static_cast<std::uint64_t>(salt);
    return mixed % 2 == 0;
}

QByteArray encodeLedger(const QString& album, int n, std::int64_t seed, const QList<LabVote>& votes)
{
    Json ledger = Json::object();
    ledger["seed"] = seed;
    ledger["n"] = n;
    ledger["album"] = album.toStdString();
    ledger["pipeline"] = "";
    Json list = Json::array();
    // Superseded votes are written too, so counts taken from a ledger need tallyVotes's reduction
    // again.
    for (const LabVote& vote : votes)
        list.push_back(vote.toJson());
    ledger["votes"] = std::move(list);
    return QByteArray::fromStdString(ledger.dump(2));
}

} // namespace tavelo
