#pragma once
// What the Smart Import dialog and the Photos page's minimized indicator say:
// phase numbers from the server's phase names, the cost line and the
// indicator's labels. Pure functions.

#include "tavelo_shared/util/json_fwd.h"

#include <QString>
#include <QStringList>

namespace tavelo::smart_import_view {

// The view of a run: 0 settings, 1 pre-cleanup, 2 AI analysis, 3 auto-albums, 4 complete.
enum Phase { settings = 0, preCleanup = 1, aiAnalysis = 2, autoAlbums = 3, complete = 4 };

inline constexpr double kCostPerPhoto = 0.00015;

// "pre_cleanup" 1, "ai_analysis" 2, "auto_albums" 3, "complete" 4, anything else 0.
int phaseNumber(const QString& phase);
// The status's "phase", "idle" when it is absent or not text.
QString statusPhase(const Json& status);
// An integer key of the status, `fallback` when absent or not a number.
int statusInt(const Json& status, const char* key, int fallback = 0);
double statusReal(const Json& status, const char* key, double fallback = 0.0);

// "~$0.02 for 150 photos".
QString costLine(int photos);
// The minimized indicator's phase label: "Pre-cleanup", "AI Analysis", "Creating albums", else "Processing".
QString minimizedPhaseLabel(int phase);
// "40 / 50", or "Starting..." while the total is unknown.
QString minimizedProgressText(int processed, int total);
// A server run whose server is not reached: said so, with the last progress heard.
QString minimizedUnreachedText(int processed, int total);
// Why a run made no albums when its AI pass had no key; empty otherwise.
QString missingKeyHint(int albums, bool aiSkippedForKey);
// The source row's label of a source type ("local" is "Local Folders").
QString sourceLabel(const QString& sourceType);

} // namespace tavelo::smart_import_view
