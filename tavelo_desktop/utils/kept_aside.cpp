/*
 * Parks unreadable stored text in the preferences under a key of its own and words the notice
 * about it.
 */
#include "tavelo_desktop/utils/kept_aside.h"

#include "tavelo_shared/util/preferences.h"

namespace tavelo {

std::optional<QString> keepUnreadableText(const QString& key, const QString& text, bool* fresh)
{
    Preferences& prefs = Preferences::instance();
    const QString base = key + QStringLiteral("_unreadable");
    QString aside = base;
    // Stops at a free key or at one that already holds this text, so meeting the same text at
    // every start adds no further copies.
    for (int n = 2; prefs.contains(aside) && prefs.getString(aside) != text; ++n)
        aside = base + QLatin1Char('_') + QString::number(n);
    const bool kept = prefs.contains(aside);
    if (fresh)
        *fresh = !kept;
    if (kept)
        return aside;
    if (!prefs.setValue(aside, text))
        return std::nullopt;
    return aside;
}

QString keptAsideNotice(const QString& what, const QString& key)
{
    return QStringLiteral("Your %1 could not be read; they were kept aside as %2").arg(what, key);
}

} // namespace tavelo
