#include "tavelo_desktop/utils/frame_address.h"

namespace tavelo {
namespace {
QUrl& current()
{
    static QUrl url;
    return url;
}
} // namespace

QUrl frameAccessPointUrl() { return current().isEmpty() ? QUrl(QStringLiteral("http://192.168.4.1")) : current(); }

void setFrameAccessPointUrl(const QUrl& url) { current() = url; }

} // namespace tavelo
