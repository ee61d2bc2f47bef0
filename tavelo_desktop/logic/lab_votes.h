#pragma once
// The photo lab's blind votes: where a candidate variant comes from
// (LabSource), one vote (LabVote), the per-source counts (LabTally) with
// their verdict, which side of a pair the candidate takes, and the votes
// ledger's JSON text. Pure functions the lab page calls.

#include "tavelo_shared/util/json_fwd.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <map>
#include <optional>

namespace tavelo {

// In this order everywhere (the order is the index candidateOnLeft uses).
enum class LabSource { defaults, measured, model, pigment, gemini };

inline constexpr std::array<LabSource, 5> kLabSources = {LabSource::defaults, LabSource::measured, LabSource::model,
                                                         LabSource::pigment, LabSource::gemini};

// "defaults", "measured", "model", "pigment", "gemini": the JSON form.
QString labSourceName(LabSource source);
std::optional<LabSource> labSourceFromName(const QString& name);
// "Defaults", "Measured", "Model", "Pigment", "Gemini + defaults".
QString labSourceLabel(LabSource source);

// One blind choice between a candidate and the defaults.
struct LabVote {
    QString imageId;
    LabSource source = LabSource::defaults;
    QString choice; // "candidate", "baseline" or "tie"
    QDateTime at;

    // {"image_id", "source", "choice", "at" (UTC, ISO 8601 with "Z")}.
    Json toJson() const;
};

struct LabTally {
    int candidate = 0;
    int baseline = 0;
    int tie = 0;

    // "no votes yet", or "12–5 (3 ties) · 71% for the candidate".
    QString describe() const;
};

// Every source (zero counts included); per image and source only the latest
// vote counts, and of equal times the later one in the list.
std::map<LabSource, LabTally> tallyVotes(const QList<LabVote>& votes);

// "<label>: <tally> — need N more decided pairs" below 30 decided pairs, else
// "… — WINS, worth auto-applying" at 70 % for the candidate, else "… — stays a suggestion".
QString labVerdict(LabSource source, const LabTally& tally);

// Whether the candidate goes on the left; the same answer for the same photo,
// source and salt in every run of the program.
bool candidateOnLeft(const QString& imageId, LabSource source, std::int64_t salt);

// The votes ledger: {"seed", "n", "album", "pipeline": "", "votes"} indented by
// two spaces, every vote in list order.
QByteArray encodeLedger(const QString& album, int n, std::int64_t seed, const QList<LabVote>& votes);

} // namespace tavelo
