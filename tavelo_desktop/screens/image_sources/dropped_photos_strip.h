#pragma once
// Photo files dropped on the Photos page, collected in a strip under its
// panels: a small thumbnail of each (made in workers), their total size and,
// with a remote photo server, an upload of them one after the other into one
// of the server's folders, each tile marked with how it went. In local mode
// the strip only lists them. The page makes one and hands it each drop:
//     strip->handleDroppedFiles(urls);
// What the strip reads of the page (mode, server, its sources, the library
// reload) comes through Host, so it can be driven alone in tests.

#include "tavelo_desktop/models/image_source_config.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFrame>
#include <QImage>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;

namespace tavelo {

class ServerHandle;
class Spinner;

// One dropped file. Shared between the strip and an upload that runs while
// another drop replaces the strip's list.
struct DroppedPhoto {
    QString path;
    QString name; // also the name it is uploaded under
    qint64 size = 0;
    QByteArray thumbnail; // JPEG, 150 px wide; empty until made
    QImage picture;       // the thumbnail decoded, for drawing
    bool thumbnailFailed = false;
    bool uploaded = false;
    std::optional<QString> error;
};

class DroppedPhotosStrip : public QFrame
{
    Q_OBJECT
public:
    static constexpr int kTileSize = 80;
    static constexpr int kTileSpacing = 8;
    static constexpr int kThumbnailWidth = 150;
    static constexpr int kThumbnailQuality = 80;

    struct Host {
        std::function<bool()> isRemoteMode;
        // The page's way to the photo server; null without one.
        std::function<std::shared_ptr<ServerHandle>()> remoteServer;
        std::function<QList<ImageSourceConfig>()> remoteSources;
        // The whole remote library, loaded again after files arrived.
        std::function<QCoro::Task<>()> reloadLibrary;
        // The folder choice; the upload dialog when unset.
        std::function<QCoro::Task<std::optional<QString>>(QWidget* parent, QList<ImageSourceConfig> sources)>
            chooseFolder;
    };

    explicit DroppedPhotosStrip(Host host, QWidget* parent = nullptr);
    ~DroppedPhotosStrip() override;

    // Replaces the list with the accepted files of one drop (unsupported and
    // missing files are skipped); hidden again when none was accepted.
    void handleDroppedFiles(const QList<QUrl>& files);
    // The upload button's action: the folder choice, then the upload.
    QCoro::Task<> showUploadDialog();
    QCoro::Task<> uploadDroppedPhotos(QString sourceId);
    void clear();
    // Redraws after the page's mode or sources changed.
    void refresh();

    const QList<std::shared_ptr<DroppedPhoto>>& photos() const { return _droppedPhotos; }
    bool isUploading() const { return _isUploading; }
    int uploadProgress() const { return _uploadProgress; }
    QWidget* tile(int index) const;

    // The thumbnail of a picture's bytes, whatever their format: 150 px wide,
    // JPEG quality 80; empty when they do not decode. Safe on any thread.
    static QByteArray decodeAndResizeImage(const QByteArray& bytes);

signals:
    // A photo's thumbnail is ready or could not be made.
    void thumbnailSettled(int index);
    void uploadFinished();

private:
    QCoro::Task<> _loadDroppedThumbnail(std::shared_ptr<DroppedPhoto> photo);
    void rebuildTiles();
    void refreshTiles();

    Host _host;
    QList<std::shared_ptr<DroppedPhoto>> _droppedPhotos;
    bool _isUploading = false;
    int _uploadProgress = 0;

    QLabel* _readyLine = nullptr;
    Spinner* _progressRing = nullptr;
    QLabel* _progressText = nullptr;
    QToolButton* _clear = nullptr;
    QWidget* _tilesRow = nullptr;
    QHBoxLayout* _tilesLayout = nullptr;
    QList<QWidget*> _tiles;
    QLabel* _total = nullptr;
    QPushButton* _upload = nullptr;
    QLabel* _localHint = nullptr;
};

} // namespace tavelo
