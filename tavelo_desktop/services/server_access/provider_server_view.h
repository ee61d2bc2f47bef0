#pragma once
// The provider's photo server as it was when the view was made, for work that
// outlives a screen (a Smart Import run goes on after its dialog closed):
// once the provider has switched to another server, every call fails with a
// ServerError instead of reaching an object that is gone.

#include "tavelo_desktop/services/server_access/server_interface.h"

#include <memory>

namespace tavelo {

class RemoteServerClient;
class ServerProvider;

class ProviderServerView : public ServerInterface
{
public:
    // None when the provider has no server now.
    static std::shared_ptr<ServerInterface> of(ServerProvider& provider);

    // The server behind `server` while it is still the provider's: `server`
    // itself unless it is a view. Null once the provider switched.
    static ServerInterface* target(ServerInterface* server);
    // The remote client behind `server`, or null.
    static RemoteServerClient* remoteClient(ServerInterface* server);

    QCoro::Task<> initialize() override;
    void dispose() override;
    QCoro::Task<ServerStatus> getStatus() override;
    QCoro::Task<QList<FrameConfig>> getFrames() override;
    QCoro::Task<std::optional<FrameConfig>> getFrame(QString frameId) override;
    QCoro::Task<> updateFrame(FrameConfig frame) override;
    QCoro::Task<> deleteFrame(QString frameId) override;
    QCoro::Task<> updateFrameSourceConfigs(QString frameId, QList<FrameSourceConfig> sources) override;
    QCoro::Task<> addFrameSourceConfig(QString frameId, FrameSourceConfig source) override;
    QCoro::Task<> pinImage(QString frameId, QString imagePath) override;
    QCoro::Task<> unpinImage(QString frameId) override;
    QCoro::Task<QList<ImageSourceConfig>> getSources() override;
    QCoro::Task<> addSource(ImageSourceConfig source) override;
    QCoro::Task<> removeSource(QString sourceId) override;
    QCoro::Task<> refreshSources() override;
    QCoro::Task<BrowseResult> browseServerPath(std::optional<QString> path) override;
    QCoro::Task<QList<TaveloImageInfo>> getImages(std::optional<QString> sourceId = std::nullopt) override;
    QCoro::Task<QByteArray> fetchImageBytes(QString imagePath) override;
    QCoro::Task<QByteArray> fetchThumbnail(QString imagePath, std::optional<int> size = std::nullopt) override;
    QCoro::Task<std::optional<ImageEnhancementSettings>> getImageSettings(QString sourceId, QString imagePath) override;
    QCoro::Task<> saveImageSettings(QString sourceId, QString imagePath, ImageEnhancementSettings settings) override;
    QCoro::Task<> removeImageSettings(QString sourceId, QString imagePath) override;
    QCoro::Task<std::optional<QString>> uploadAiEnhanced(QByteArray jpegBytes, QString imagePath,
                                                         QString sourceId) override;
    QCoro::Task<std::optional<QByteArray>> downloadAiEnhanced(QString imagePath, QString sourceId) override;
    QCoro::Task<> deleteAiEnhanced(QString imagePath, QString sourceId) override;
    LogLineStream* logs() override;
    QCoro::Task<QStringList> getLogHistory() override;

private:
    ProviderServerView(ServerProvider& provider, ServerInterface* server, quint64 generation)
        : _provider(&provider), _server(server), _generation(generation)
    {
    }
    // The server while it is still the provider's; throws ServerError after a switch.
    ServerInterface& _current() const;
    ServerInterface* _currentOrNull() const;

    ServerProvider* _provider;
    ServerInterface* _server;
    quint64 _generation;
};

} // namespace tavelo
