/*
 * Resolves the photo library's address from the stored preference or the built-in default and
 * brings it to the slash-free form.
 */
#include "tavelo_shared/services/photo_library_settings.h"

#include "tavelo_shared/util/preferences.h"

namespace tavelo {

QString PhotoLibrarySettings::defaultBaseUrl() { return QStringLiteral("https://library.tavelo.app"); }

PhotoLibrarySettings PhotoLibrarySettings::fromPreferences()
{
    PhotoLibrarySettings out;
    out.baseUrl = Preferences::instance().getString(QStringLiteral("photo_library_url"), defaultBaseUrl());
    // A loop rather than one cut, since a typed value may end in several slashes: "host//" becomes
    // "host".
    while (out.baseUrl.endsWith(QLatin1Char('/')))
        out.baseUrl.chop(1);
    return out;
}

} // namespace tavelo
