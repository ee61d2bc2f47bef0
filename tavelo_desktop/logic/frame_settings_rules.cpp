/*
 * Turns a frame's stored values into text for display, keeping no state: each result depends on
 * the arguments alone.
 */
#include "tavelo_desktop/logic/frame_settings_rules.h"

namespace tavelo {

std::optional<QString> panelModelName(const std::optional<QString>& displayModelKey)
{
    if (!displayModelKey)
        return std::nullopt;
    if (*displayModelKey == QLatin1String("10_inch"))
        return QStringLiteral("Tavelo 10″");
    if (*displayModelKey == QLatin1String("13_inch"))
        return QStringLiteral("Tavelo 13″");
    // An unlisted key passes through unchanged, so an unfamiliar panel still shows something.
    return displayModelKey;
}

QString firmwareRowLabel(const std::optional<QString>& learned, const std::optional<QString>& saved)
{
    // Only presence counts: learned "2.1" over saved "2.0" gives "v2.1", while two empty optionals
    // give "vUnknown".
    return QStringLiteral("v") + (learned ? *learned : saved ? *saved : QStringLiteral("Unknown"));
}

QString removeFrameQuestion(const FrameConfig& frame)
{
    return QStringLiteral("Remove \"") + frame.displayName()
           + QStringLiteral("\" from Tavelo?\n\nThe frame keeps its photos and settings — this only takes it off this "
                            "list. You can add it back any time.");
}

} // namespace tavelo
