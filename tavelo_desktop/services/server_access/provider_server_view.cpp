/*
 * Forwards photo server calls to the server a provider had when the view was made, as long as the
 * provider still has that one. of() records the server's address and the provider's generation;
 * `_currentOrNull` compares both with the provider's present state, and `_current` turns a
 * mismatch into a ServerError. The forwarding methods ask `_current` anew on each call, so a view
 * never becomes valid for a replacement server. target() and remoteClient() let callers look
 * through a view to the object behind it.
 */
#include "tavelo_desktop/services/server_access/provider_server_view.h"

#include "tavelo_desktop/services/server_access/remote_server_client.h"
#include "tavelo_desktop/services/server_access/server_provider.h"

namespace tavelo {

std::shared_ptr<ServerInterface> ProviderServerView::of(ServerProvider& provider)
{
    if (!provider.hasServer())
        return nullptr;
    // The constructor is private, which rules out std::make_shared here. The view keeps a bare
    // pointer to the provider and shares no ownership of the server, so the provider must outlive
    // every view made from it.
    return std::shared_ptr<ServerInterface>(
        new ProviderServerView(provider, &provider.server(), provider.generation()));
}

ServerInterface* ProviderServerView::_currentOrNull() const
{
    // hasServer() is asked first because server() is read only when there is one. The address
    // alone would not do: a new server may be allocated where the old one was, and then the
    // generation tells them apart. `_server` is compared here, not dereferenced, since it may
    // already dangle.
    if (!_provider->hasServer() || _provider->generation() != _generation || &_provider->server() != _server)
        return nullptr;
    return _server;
}

// The forwarding methods are plain functions, not coroutines, so this error leaves the call itself
// rather than the co_await of its task. A caller that catches it must have the call inside its try
// block, too.
ServerInterface& ProviderServerView::_current() const
{
    ServerInterface* server = _currentOrNull();
    if (!server)
        throw ServerError(QStringLiteral("The photo server was switched"));
    return *server;
}

// A null `server` fails the cast and comes back as null, so callers need one null check for both
// "no server" and "switched".
ServerInterface* ProviderServerView::target(ServerInterface* server)
{
    if (auto* view = dynamic_cast<ProviderServerView*>(server))
        return view->_currentOrNull();
    return server;
}

// Null has three causes: a null argument, a view whose provider has switched, or a server of
// another kind.
RemoteServerClient* ProviderServerView::remoteClient(ServerInterface* server)
{
    return dynamic_cast<RemoteServerClient*>(target(server));
}

// The view neither starts nor ends the server: the provider does.
QCoro::Task<> ProviderServerView::initialize() { co_return; }
// Neither this nor initialize() asks for the current server, so both also pass quietly after a
// switch.
void ProviderServerView::dispose() {}

QCoro::Task<ServerStatus> ProviderServerView::getStatus() { return _current().getStatus(); }
QCoro::Task<QList<FrameConfig>> ProviderServerView::getFrames() { return _current().getFrames(); }
// Arguments are taken by value and moved on, here and in the calls below, so the returned task
// holds nothing of the view, which may be dropped while the task runs.
QCoro::Task<std::optional<FrameConfig>> ProviderServerView::getFrame(QString frameId)
{
    return _current().getFrame(std::move(frameId));
}
QCoro::Task<> ProviderServerView::updateFrame(FrameConfig frame) { return _current().updateFrame(std::move(frame)); }
QCoro::Task<> ProviderServerView::deleteFrame(QString frameId) { return _current().deleteFrame(std::move(frameId)); }
QCoro::Task<> ProviderServerView::updateFrameSourceConfigs(QString frameId, QList<FrameSourceConfig> sources)
{
    return _current().updateFrameSourceConfigs(std::move(frameId), std::move(sources));
}
QCoro::Task<> ProviderServerView::addFrameSourceConfig(QString frameId, FrameSourceConfig source)
{
    return _current().addFrameSourceConfig(std::move(frameId), std::move(source));
}
QCoro::Task<> ProviderServerView::pinImage(QString frameId, QString imagePath)
{
    return _current().pinImage(std::move(frameId), std::move(imagePath));
}
QCoro::Task<> ProviderServerView::unpinImage(QString frameId) { return _current().unpinImage(std::move(frameId)); }
QCoro::Task<QList<ImageSourceConfig>> ProviderServerView::getSources() { return _current().getSources(); }
QCoro::Task<> ProviderServerView::addSource(ImageSourceConfig source)
{
    return _current().addSource(std::move(source));
}
QCoro::Task<> ProviderServerView::removeSource(QString sourceId)
{
    return _current().removeSource(std::move(sourceId));
}
QCoro::Task<> ProviderServerView::refreshSources() { return _current().refreshSources(); }
QCoro::Task<BrowseResult> ProviderServerView::browseServerPath(std::optional<QString> path)
{
    return _current().browseServerPath(std::move(path));
}
QCoro::Task<QList<TaveloImageInfo>> ProviderServerView::getImages(std::optional<QString> sourceId)
{
    return _current().getImages(std::move(sourceId));
}
QCoro::Task<QByteArray> ProviderServerView::fetchImageBytes(QString imagePath)
{
    return _current().fetchImageBytes(std::move(imagePath));
}
QCoro::Task<QByteArray> ProviderServerView::fetchThumbnail(QString imagePath, std::optional<int> size)
{
    return _current().fetchThumbnail(std::move(imagePath), size);
}
QCoro::Task<std::optional<ImageEnhancementSettings>> ProviderServerView::getImageSettings(QString sourceId,
                                                                                          QString imagePath)
{
    return _current().getImageSettings(std::move(sourceId), std::move(imagePath));
}
QCoro::Task<> ProviderServerView::saveImageSettings(QString sourceId, QString imagePath,
                                                    ImageEnhancementSettings settings)
{
    return _current().saveImageSettings(std::move(sourceId), std::move(imagePath), std::move(settings));
}
QCoro::Task<> ProviderServerView::removeImageSettings(QString sourceId, QString imagePath)
{
    return _current().removeImageSettings(std::move(sourceId), std::move(imagePath));
}
// The three AI-copy calls take the photo's path before the source id, the reverse of the image
// settings calls. Both are QString, so a swap would compile.
QCoro::Task<std::optional<QString>> ProviderServerView::uploadAiEnhanced(QByteArray jpegBytes, QString imagePath,
                                                                         QString sourceId)
{
    return _current().uploadAiEnhanced(std::move(jpegBytes), std::move(imagePath), std::move(sourceId));
}
QCoro::Task<std::optional<QByteArray>> ProviderServerView::downloadAiEnhanced(QString imagePath, QString sourceId)
{
    return _current().downloadAiEnhanced(std::move(imagePath), std::move(sourceId));
}
QCoro::Task<> ProviderServerView::deleteAiEnhanced(QString imagePath, QString sourceId)
{
    return _current().deleteAiEnhanced(std::move(imagePath), std::move(sourceId));
}
// Gives null after a switch instead of throwing, unlike the calls that return a task; callers have
// to test the pointer.
LogLineStream* ProviderServerView::logs()
{
    ServerInterface* server = _currentOrNull();
    return server ? server->logs() : nullptr;
}
QCoro::Task<QStringList> ProviderServerView::getLogHistory() { return _current().getLogHistory(); }

} // namespace tavelo
