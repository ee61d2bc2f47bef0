/*
 * Holds one process-wide override of the access point address; while it is empty, each read asks
 * runAddress with the fixed default.
 */
#include "tavelo_desktop/utils/frame_address.h"

#include "tavelo_shared/util/run_addresses.h"

namespace tavelo {
namespace {
QUrl& current()
{
    static QUrl url;
    return url;
}
} // namespace

QUrl frameAccessPointUrl()
{
    if (!current().isEmpty())
        return current();
    return runAddress(RunAddress::frameAccessPoint, QStringLiteral("http://192.168.4.1"));
}

void setFrameAccessPointUrl(const QUrl& url) { current() = url; }

} // namespace tavelo
