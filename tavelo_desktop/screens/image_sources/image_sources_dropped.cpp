// The Photos page's side of dropped photos: what the strip asks of the page
// once files arrived on the remote server.

#include "tavelo_desktop/screens/image_sources/image_sources_screen.h"
#include "tavelo_desktop/services/server_access/server_interface.h"
#include "tavelo_shared/util/log.h"

#include <QPointer>

namespace tavelo {

QCoro::Task<> ImageSourcesScreen::_reloadAfterUpload()
{
    // The whole remote library, whatever source or album was shown.
    QPointer<ImageSourcesScreen> self(this);
    const std::shared_ptr<ServerInterface> server = _remoteServer();
    if (!server || !_isRemoteMode())
        co_return;
    try {
        QCoro::Task<QList<TaveloImageInfo>> loading = server->getImages(std::nullopt);
        QList<TaveloImageInfo> images = co_await std::move(loading);
        if (!self || _disposed)
            co_return;
        _selectedRemoteSourceId.reset();
        _remoteImages = std::move(images);
        _remoteError.reset();
    } catch (const std::exception& error) {
        if (!self || _disposed)
            co_return;
        _remoteError = failureText(error);
        logLine(QStringLiteral("ImageSources"), QStringLiteral("Failed to load remote images: ") + *_remoteError);
    }
    rebuild();
}

} // namespace tavelo
