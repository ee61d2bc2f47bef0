#pragma once
// Makes each frame's next panel image before the frame asks for it: chooses
// the picture (the pinned one, a weighted draw over the frame's sources or the
// shared rotation), reads and processes it, and fills the frame's prepared
// slot in the runtime store; makes it again when the photo's settings or the
// frame's change. One per photo server, owned by ServerTransferService. Runs
// on the event loop; the processing itself runs in the background.

#include "tavelo_desktop/logic/server_picture_rules.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_desktop/services/processing/picture_memory_budget.h"
#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/util/json_fwd.h"
#include "tavelo_shared/util/photo_kind.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tavelo {

class Clock;
class DefaultEnhancementsService;
class PhotoSettingsStores;
class FrameRuntimeStore;
class ImageExclusionService;
class ImageSourceManager;

// How one picture is to be turned into the panel image.
struct PictureJob {
    enum class Kind { plain, withSettings, aiEnhanced };
    Kind kind = Kind::plain;
    bool landscape = false;
    bool blackAndWhite = false;
    std::optional<ImageEnhancementSettings> settings; // withSettings only
    // The room the photo's bytes were read into (reserved before they were
    // read): the run counts it as its own and frees it when it ends.
    std::shared_ptr<PictureMemoryBudget::Grant> room;
    // What the bytes are, told once where they were read.
    std::optional<PhotoKind> bytesKind;
};
// Encoded photo in, 960,000-byte panel image out.
using PictureProcessor = std::function<QCoro::Task<QByteArray>(QByteArray encoded, PictureJob job)>;
PictureProcessor einkPictureProcessor(); // measured from DefaultEnhancementsService::instance()
PictureProcessor einkPictureProcessor(const DefaultEnhancementsService& processingDefaults);

// The file name of a path written with either separator ("C:\a\b.jpg" → "b.jpg").
QString fileNameOfPath(const QString& path);

class PicturePreparer : public QObject
{
    Q_OBJECT
public:
    // What the preparer asks of the server it works for: frame lookups that
    // go through the server's registry and suffix matching, and its log.
    struct Server {
        std::function<std::optional<FrameConfig>(const QString& id)> registered; // the registry's frame under id
        std::function<std::optional<FrameConfig>(const QString& id)> record;     // that, else the suffix match
        std::function<QString(const QString& id)> orientation;
        std::function<bool(const QString& id)> blackAndWhite;
        std::function<QString(const QString& id)> name;      // for log lines
        std::function<PhotoSettingsStores*()> photoSettings; // each photo's own; none: default processing
        std::function<void(const QString&)> log;
    };

    // Every member set: the server fills in its defaults.
    struct Options {
        const Clock* clock = nullptr;
        ImageSourceManager* sources = nullptr;
        ImageExclusionService* exclusions = nullptr;
        RandomInt random;
        PictureProcessor processor;
        QString aiEnhancedFolder; // aiEnhancedCopiesFolder() when empty
        // Pictures read and processed at once; the rest wait their turn. The
        // processing pool's size when 0: each run holds a decoded photo.
        int maxPreparations = 0;
        // Of those, for ids of no registered frame: any device can send such
        // ids, so they never take the processor or the memory frames need.
        int maxUnknownPreparations = 1;
        // Hands the heap's free pages back to the system once the queue is
        // empty (the service's own, releaseFreedProcessingMemory unless a
        // test gives another).
        std::function<void()> releaseFreedMemory;
    };

    PicturePreparer(FrameRuntimeStore& store, Server server, Options options);
    ~PicturePreparer() override;

    // --- the pictures a frame can get ---------------------------------------
    // The merged library less hidden photos.
    QList<TaveloImageInfo> library() const;
    // The library filtered by the frame's source configurations.
    QList<TaveloImageInfo> getImagesForFrame(const QString& id) const;
    std::optional<TaveloImageInfo> selectNextImageForFrame(const QString& id, const QList<TaveloImageInfo>& images,
                                                           int current);
    // The picture at the frame's rotation index; none outside its list.
    std::optional<TaveloImageInfo> pictureAtIndex(const QString& id);
    // Whether a preparation has anything to take: a pinned picture or a photo.
    bool hasCandidates(const QString& id);
    bool isPreparing(const QString& id) const { return _preparingFrames.contains(id); }
    // Photos left out because they could not be prepared.
    int unusableCount() const { return static_cast<int>(_unusable.size()); }

    // --- preparing ----------------------------------------------------------
    // At most one per frame at a time; a second call while one runs returns at once.
    QCoro::Task<> prepareNextImageForFrame(QString id);
    // True when no preparation of the frame runs (any more) within maxMs.
    QCoro::Task<bool> waitWhilePreparing(QString id, int maxMs);
    // The frame's current picture made again with the frame's new settings.
    QCoro::Task<> reprocessImageForFrame(QString id);
    // A prepared picture whose photo was hidden gives way to the next one; one
    // whose photo settings changed since it was made is made again.
    void dropOutdatedPicture(const QString& id);
    // The sources changed: every slot empties, every position is forgotten,
    // and work begun before keeps no result.
    void invalidate();

    int runningPreparations() const { return _running; }
    int maxPreparations() const { return _maxRunning; }

signals:
    // A preparation of the frame ended, with or without a picture.
    void preparationEnded(const QString& id);

private:
    // A photo that could not be prepared: left out of every frame's pictures
    // until its file changes (size or time); one without a file for an hour.
    struct Unusable {
        std::optional<std::pair<qint64, QDateTime>> stamp;
        QDateTime since;
    };
    void _endPreparing(const QString& id);
    void _markUnusable(const TaveloImageInfo& image, const QString& reason, const QString& logPrefix);
    // Forgives photos whose files changed; true when any was.
    bool _recheckUnusable() const;
    bool _isUnusablePath(const QString& path) const;
    void _noteCutShort(const TaveloImageInfo& image, const QByteArray& bytes, const PhotoKind& kind);
    struct SlotWait;
    // Waits for a free preparation slot; false when the preparer went away
    // meanwhile. A registered frame's preparation goes ahead of the others.
    QCoro::Task<bool> _takeSlot(bool registered);
    void _releaseSlot(bool registered); // as it was taken

    void _log(const QString& message) const;
    QDateTime _now() const;
    bool _isHidden(const TaveloImageInfo& image) const;
    std::optional<TaveloImageInfo> _findImageByPath(const QString& id, const QString& path) const;
    QByteArray _settingsUsedFor(const TaveloImageInfo& image) const;
    std::function<bool()> _overtakenCheck(const QString& id) const;
    PictureJob _jobFor(const QString& id) const;
    QCoro::Task<> _prepareAgain(QString id, TaveloImageInfo image);
    // How a picture's making ended.
    enum class Made { filled, overtaken, leftOut };
    QCoro::Task<Made> _makeAndFill(QString id, TaveloImageInfo image, std::function<bool()> overtaken);
    QCoro::Task<QByteArray> _readAndProcess(QString id, TaveloImageInfo image);
    // A photo's bytes (from `file` when given, else from its source), read
    // once its file's size is held in the picture memory budget, with their
    // kind; throws PhotoLeftOut, reading nothing, when the photo was left out
    // meanwhile.
    struct Read {
        QByteArray bytes;
        std::optional<PhotoKind> kind;
        std::shared_ptr<PictureMemoryBudget::Grant> room;
    };
    QCoro::Task<Read> _read(TaveloImageInfo image, std::optional<QString> file);

    FrameRuntimeStore& _store;
    Server _server;
    Options _options;
    QSet<QString> _preparingFrames;
    int _running = 0;
    int _runningUnknown = 0; // of them, for ids of no registered frame
    int _maxRunning = 1;
    int _maxUnknown = 1;
    // Preparations waiting for a slot, registered frames' first, each kind
    // first come first served; a freed slot goes straight to the first that may
    // take it. Each is told whether it got one.
    struct SlotWaiter {
        std::coroutine_handle<> handle;
        bool* granted;
    };
    std::deque<SlotWaiter> _slotWaiters;
    std::size_t _waitersAhead = 0;      // the first of them, registered frames
    std::deque<SlotWaiter> _handedOver; // given a slot, resumed on the next turn of the event loop
    // Re-processings per frame: a preparation begun before one keeps no result.
    QHash<QString, quint64> _reprocessRounds;
    quint64 _cacheDrops = 0; // the same for all frames, by invalidate
    // The library less hidden photos, kept while the sources' list (held here,
    // so any change to it makes a new one) and the hidden photos stay the same:
    // a poll asks for it several times, and patterns cost a match per photo.
    mutable QList<TaveloImageInfo> _libraryFrom;
    mutable QList<TaveloImageInfo> _libraryShown;
    mutable std::optional<quint64> _libraryRevision;
    mutable QHash<QString, Unusable> _unusable; // by photo key
    mutable quint64 _unusableRevision = 0;
    mutable std::optional<quint64> _libraryUnusableRevision;
    // Cut-short photos already told of, with the file stamp they had.
    QHash<QString, std::optional<std::pair<qint64, QDateTime>>> _cutShortNoted;
    // Each frame's pictures, kept while the library and its filters stay the same.
    struct FramePictures {
        QList<TaveloImageInfo> library;
        QList<std::pair<QString, OptionalJson>> filters; // source type and settings
        QList<TaveloImageInfo> kept;
    };
    mutable QHash<QString, FramePictures> _framePictures;
};

} // namespace tavelo
