/*
 * Checks addresses and passes them to the desktop's handler.
 */
#include "runner/plugins/url_launcher_plugin.h"

#include <QDesktopServices>
#include <QUrl>

namespace tavelo {

UrlLauncherPlugin::UrlLauncherPlugin() = default;

bool UrlLauncherPlugin::canLaunch(const QString& address) const
{
    const QUrl url(address, QUrl::StrictMode);
    // Only the form is checked, not whether a handler exists; "example" fails for want of a
    // scheme.
    return url.isValid() && !url.scheme().isEmpty();
}

bool UrlLauncherPlugin::launch(const QString& address)
{
    if (!canLaunch(address))
        return false;
    return QDesktopServices::openUrl(QUrl(address, QUrl::StrictMode));
}

} // namespace tavelo
