/*
 * Reads a run's status and words it for the dialog and the indicator. The status readers accept
 * JSON of any shape and give a fallback where a key is absent or has the wrong type, so callers
 * need no checks of their own. The phase name goes through phaseNumber to become the number that
 * minimizedPhaseLabel turns into text.
 */
#include "tavelo_desktop/logic/smart_import_view.h"

#include "tavelo_shared/util/json.h"

namespace tavelo::smart_import_view {

int phaseNumber(const QString& phase)
{
    // The names must match exactly. The "idle" that statusPhase gives for a missing phase matches
    // none of them and ends as settings.
    if (phase == QStringLiteral("pre_cleanup"))
        return preCleanup;
    if (phase == QStringLiteral("ai_analysis"))
        return aiAnalysis;
    if (phase == QStringLiteral("auto_albums"))
        return autoAlbums;
    if (phase == QStringLiteral("complete"))
        return complete;
    return settings;
}

QString statusPhase(const Json& status)
{
    if (status.is_object()) {
        const auto it = status.find("phase");
        // The type is checked first because get() throws on a value that is not text.
        if (it != status.end() && it->is_string())
            return QString::fromStdString(it->get<std::string>());
    }
    return QStringLiteral("idle");
}

int statusInt(const Json& status, const char* key, int fallback)
{
    if (!status.is_object())
        return fallback;
    const auto it = status.find(key);
    if (it == status.end() || !it->is_number())
        return fallback;
    // Reading as a double accepts 40.0 as well as 40; a number that yields no int gives the
    // fallback instead of a wrapped value.
    return wholePartAsInt(it->get<double>()).value_or(fallback);
}

double statusReal(const Json& status, const char* key, double fallback)
{
    if (!status.is_object())
        return fallback;
    const auto it = status.find(key);
    if (it == status.end() || !it->is_number())
        return fallback;
    return it->get<double>();
}

QString costLine(int photos)
{
    // 150 photos cost 0.0225 and show as "~$0.02"; 20 photos cost 0.003 and show as "~$0.00".
    return QStringLiteral("~$") + QString::number(photos * kCostPerPhoto, 'f', 2) + QStringLiteral(" for ")
           + QString::number(photos) + QStringLiteral(" photos");
}

QString minimizedPhaseLabel(int phase)
{
    switch (phase) {
    case preCleanup: return QStringLiteral("Pre-cleanup");
    case aiAnalysis: return QStringLiteral("AI Analysis");
    case autoAlbums: return QStringLiteral("Creating albums");
    // Settings and complete land here too, along with any number outside the enum.
    default: return QStringLiteral("Processing");
    }
}

QString minimizedProgressText(int processed, int total)
{
    if (total < 1)
        return QStringLiteral("Starting...");
    return QString::number(processed) + QStringLiteral(" / ") + QString::number(total);
}

QString minimizedUnreachedText(int processed, int total)
{
    // Without a total the suffix is left out, so the line never claims "Starting..." as the last
    // known progress.
    const QString known =
        total < 1 ? QString() : QStringLiteral(" · last known ") + minimizedProgressText(processed, total);
    return QStringLiteral("Can't reach the remote photo server") + known;
}

QString sourceLabel(const QString& sourceType)
{
    if (sourceType == QStringLiteral("local"))
        return QStringLiteral("Local Folders");
    if (sourceType == QStringLiteral("google_photos"))
        return QStringLiteral("Google Photos");
    if (sourceType == QStringLiteral("ai_generated"))
        return QStringLiteral("AI Generated");
    if (sourceType == QStringLiteral("web_screenshot"))
        return QStringLiteral("Web Screenshot");
    // An unknown type is shown by its raw name, so its row is not left blank.
    return sourceType;
}

QString missingKeyHint(int albums, bool aiSkippedForKey)
{
    // Both conditions are needed: a run that made albums, or whose AI pass was not skipped for a
    // missing key, gets no hint.
    if (albums > 0 || !aiSkippedForKey)
        return {};
    return QStringLiteral("Smart albums come from the AI pass, which needs an OpenAI key. Add one under Settings → "
                          "AI, then run Smart Import again.");
}

} // namespace tavelo::smart_import_view
