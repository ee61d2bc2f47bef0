#pragma once
// ServerInterface over this application's own data, for standalone mode:
// frames from the frame registry, pins written to the frame record with a
// wake queued in the in-app photo server, image sources and per-image
// settings held for the adapter's lifetime. Created by ServerProvider
// (also as the fall-back when a remote server cannot be reached); dispose()
// before dropping it.

#include "tavelo_desktop/services/server_access/local_server_service.h"
#include "tavelo_desktop/services/server_access/server_interface.h"

#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tavelo {

class Clock;
class EnhancementStorageService;
class FrameManager;

// Queues a wake action for a frame in the in-app photo server.
using ServerWakeCallback = std::function<void(const QString& frameId, const QString& reason)>;

struct LocalServerAdapterOptions {
    // Where AI-enhanced copies may be read or deleted; the application cache
    // folder when none.
    std::optional<QString> aiEnhancedFolder;
    const Clock* clock = nullptr;        // the system clock when null
    LocalServerService::Shuffle shuffle; // a random shuffle when empty
};

class LocalServerAdapter : public ServerInterface
{
public:
    static constexpr int kDefaultThumbnailSize = 200;
    static constexpr int kThumbnailQuality = 85;

    // Made by ServerProvider only (and the adapter's own tests): pages reach
    // the built-in server through ServerHandle, which never hands out the one
    // standing in for a remote server.
    class Key
    {
        friend class ServerProvider;
        friend struct ServerClientsForTests;
        Key() = default;
    };
    // Without `sharedFrames` the adapter keeps a registry of its own; without
    // a registry and a wake callback it cannot pin.
    explicit LocalServerAdapter(Key, ServerWakeCallback wake = {}, FrameManager* sharedFrames = nullptr,
                                LocalServerAdapterOptions options = {});
    ~LocalServerAdapter() override;

    LocalServerAdapter(const LocalServerAdapter&) = delete;
    LocalServerAdapter& operator=(const LocalServerAdapter&) = delete;

    LocalServerService& service() { return *_service; }
    QString aiEnhancedFolder() const { return _aiEnhancedFolder; }

    // The thumbnail of a picture: `size` on its longer side (height when
    // square), the other side rounded half away from zero, never below 1.
    static QSize thumbnailSize(QSize picture, int size);

    // ServerInterface.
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

    LogLineStream* logs() override { return _logs.get(); }
    QCoro::Task<QStringList> getLogHistory() override;

private:
    FrameManager& _registry() const;
    // The AI-enhanced copy named in the held settings, when it lies in the
    // copies folder; logs a path that leads elsewhere.
    std::optional<QString> _aiEnhancedCopy(const QString& sourceId, const QString& imagePath) const;

    LocalServerAdapterOptions _options;
    std::unique_ptr<LocalServerService> _service;
    std::unique_ptr<FrameManager> _privateFrames;         // only without a shared registry
    std::unique_ptr<EnhancementStorageService> _settings; // no folder: memory only
    FrameManager* _sharedFrames = nullptr;
    ServerWakeCallback _wake;
    std::unique_ptr<LogLineStream> _logs;
    QString _aiEnhancedFolder;
    // Expires with the adapter: checked before touching it after a wait.
    std::shared_ptr<const char> _life = std::make_shared<const char>('\0');
};

} // namespace tavelo
