// The Photos page's side of dropped photos: what the strip asks of the page
// once files arrived on the remote server.

#include "tavelo_desktop/screens/image_sources/image_sources_screen.h"
#include "tavelo_desktop/services/server_access/server_interface.h"

namespace tavelo {

QCoro::Task<> ImageSourcesScreen::_reloadAfterUpload()
{
    // The whole remote library, whatever source or album was shown.
    if (!_remoteServer() || !_isRemoteMode())
        co_return;
    _selectedRemoteSourceId.reset();
    _selectedSmartAlbum.reset();
    QCoro::Task<> loading = _loadRemoteImages();
    co_await std::move(loading);
}

} // namespace tavelo
