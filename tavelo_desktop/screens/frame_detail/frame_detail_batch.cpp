// Sending photos to a standalone frame: several at once through the batch
// sender (progress, cancel, a summary of what did not go through), one at a
// time, and the bookkeeping of what is now on the frame.

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_controller.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_screen.h"
#include "tavelo_desktop/screens/frame_detail/frame_photo_sender.h"
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/photo_settings_stores.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/log.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <stdexcept>

namespace tavelo {

namespace {

void logTransfer(const QString& message) { logLine(QStringLiteral("Transfer"), message); }
void logBatch(const QString& message) { logLine(QStringLiteral("BatchTransfer"), message); }
void logTrack(const QString& message) { logLine(QStringLiteral("Track"), message); }

// Exception texts are read as UTF-8 so that they can go into the log and the page's status line.
QString what(const std::exception& e) { return QString::fromUtf8(e.what()); }

// A library photo as the batch's map of read paths knows it.
QString photoKey(const TaveloImageInfo& photo)
{
    // The line breaks keep the fields apart: source "a" with id "bc" and source "ab" with id "c"
    // give different keys. The path is part of the key because two picked files can share both
    // source and id.
    return photo.source + QLatin1Char('\n') + photo.id + QLatin1Char('\n') + photo.localPath.value_or(QString());
}

// An empty source is stored as no source at all, so the registry does not hold empty strings.
std::optional<QString> sourceOf(const QString& source)
{
    return source.isEmpty() ? std::nullopt : std::optional<QString>(source);
}

// The batch's texts and values, kept out of the coroutines below.
QString gettingReady(int n)
{
    return QStringLiteral("Getting ready to send %1 %2...")
        .arg(n)
        .arg(n == 1 ? QStringLiteral("photo") : QStringLiteral("photos"));
}

QString orientationName(bool landscape) { return landscape ? QStringLiteral("landscape") : QStringLiteral("portrait"); }

std::optional<QString> pathOrNone(const QString& path)
{
    return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
}

QString idList(const QList<SyncedImage>& images)
{
    QStringList ids;
    for (const SyncedImage& image : images)
        ids << image.id;
    return QLatin1Char('[') + ids.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Uses the replacement in the page's seams when one is set, otherwise the real processing. It is
// not a coroutine itself: it hands the chosen task straight back to the caller to await.
QCoro::Task<QByteArray> processWith(
    const std::function<QCoro::Task<QByteArray>(QByteArray, bool, std::optional<EnhancementProcessingArguments>)>& seam,
    QByteArray bytes, bool landscape, std::optional<EnhancementProcessingArguments> arguments)
{
    if (seam)
        return seam(std::move(bytes), landscape, std::move(arguments));
    return processLibraryPhoto(std::move(bytes), landscape, std::move(arguments));
}

// After the page has gone the registry still learns what reached the frame.
QCoro::Task<void> recordInRegistry(std::shared_ptr<FrameManager> frames, QString frameId, SyncedImage entry)
{
    // The parameters are taken by value, so the manager, the id and the entry live in this
    // coroutine while it is suspended. A frame that is no longer stored, or one that already lists
    // this image id, ends the work without a save.
    std::optional<FrameConfig> stored = frames->getFrame(frameId);
    if (!stored)
        co_return;
    for (const SyncedImage& known : stored->syncedImages)
        if (known.id == entry.id)
            co_return;
    QCoro::Task<std::optional<FrameConfig>> saving =
        frames->update(frameId, [entry](FrameConfig& frame) { frame.syncedImages << entry; });
    co_await std::move(saving);
}

} // namespace

// --- selection --------------------------------------------------------------------------

void FrameDetailScreen::setMultiSelectMode(bool on)
{
    _multiSelectMode = on;
    // Leaving the mode drops the selection; entering it keeps what is already selected.
    if (!on)
        _selectedImages.clear();
    _redraw();
}

// --- batches ----------------------------------------------------------------------------

QCoro::Task<void> FrameDetailScreen::_transferMultipleImages()
{
    if (_selectedImages.isEmpty())
        co_return;
    // The list is passed by value, so the batch works on its own copy and the user may change the
    // selection while it runs.
    QCoro::Task<void> sending = _transferImageList(_selectedImages);
    co_await std::move(sending);
}

QCoro::Task<void> FrameDetailScreen::_transferMultipleImages(QList<TaveloImageInfo> images)
{
    QCoro::Task<void> sending = _transferImageList(std::move(images));
    co_await std::move(sending);
}

// Runs one batch from start to end: connect, ask the frame for a pass, hand the photos to
// FrameBatchSender with three callbacks, then settle the page's state. The page can close or be
// destroyed at each co_await, so self and isOpen() are checked before the page is touched again.
// Photos sent after that point are still recorded, through recordInRegistry.
QCoro::Task<void> FrameDetailScreen::_transferImageList(QList<TaveloImageInfo> photos)
{
    if (photos.isEmpty() || _isTransferring)
        co_return;
    QPointer<FrameDetailScreen> self(this);
    // The frame registry, the detector and the gate are taken from this local, which lives as long
    // as the coroutine, and not through the page, which may not.
    auto hold = _services.hold();
    const auto busy = _holdProgress();
    QCoro::Task<bool> connecting = _ensureConnectedForTransfer();
    const bool connected = co_await std::move(connecting);
    if (!self || !isOpen())
        co_return;
    if (!connected) {
        // Still on another frame's access point: the user is told which one to join.
        if (_connectedToOtherFrame())
            _refuseOnReading(FrameAct::send, QStringLiteral("Batch"));
        else
            setStatusMessage(QStringLiteral("Connection cancelled"));
        co_return;
    }
    if (_isTransferring) // another send began while the guide was open
        co_return;
    // Asked afresh: the detector's reading may be seconds old.
    QCoro::Task<FramePass> opening = _openFrame(FrameAct::send, QStringLiteral("Batch"));
    const FramePass pass = co_await std::move(opening);
    // _isTransferring is tested again after this wait. From here until it is set there is no
    // co_await, so two sends cannot both get past the test.
    if (!self || !isOpen() || _isTransferring)
        co_return;
    if (!pass.mayGo()) {
        _showRefusal(pass);
        co_return;
    }

    const int n = static_cast<int>(photos.size());
    // The page keeps one copy for _cancelBatchTransfer to cancel and the sender is given the
    // other. An engaged _batchCancelToken therefore also tells that a batch is running.
    BatchCancelToken token;
    // Maps photoKey to the path a photo was read from. _prepareLibraryPhoto fills it and the sent
    // callback reads it; shared ownership keeps it alive for whichever of them finishes last.
    auto paths = std::make_shared<QHash<QString, QString>>();
    const QString ready = gettingReady(n);
    _isTransferring = true;
    _batchCancelToken = token;
    _transferProgress = 0.0;
    _batchStatus = ready;
    _statusMessage = ready;
    _redraw();

    // What the bookkeeping needs once the page may have gone.
    const std::shared_ptr<FrameManager> frames = hold.frames;
    // Copied now because the sent callback may need them when _frame can no longer be read.
    const QString frameId = _frame.id;
    const QString orientation = _frame.orientation;
    const Clock* clock = &_services.clock();

    // Polling stays paused for the whole batch. The exceptions caught below make sure resume() is
    // reached after a failed batch as well.
    PollingPause pause(hold.detector);
    // Each upload goes only while this frame's access point answers; another's stops the batch.
    FrameBatchSender sender(*hold.gate, _frame, _services.clock());
    sender.keepAwakeInterval = std::chrono::milliseconds(_seams.timings.batchKeepAwakeMs);
    sender.retryDelay = std::chrono::milliseconds(_seams.timings.batchRetryMs);
    sender.uploadTimeout = std::chrono::milliseconds(_seams.timings.batchUploadTimeoutMs);
    // Called for a photo when the sender wants it prepared. With the page closed it throws, since
    // preparing needs the page's services and settings.
    std::function<QCoro::Task<PreparedPhoto>(const TaveloImageInfo&)> prepare =
        [self, paths](const TaveloImageInfo& photo) -> QCoro::Task<PreparedPhoto> {
        if (!self || !self->isOpen())
            throw std::runtime_error("the frame's page was closed");
        return self->_prepareLibraryPhoto(photo, paths);
    };
    std::function<void(BatchPhase, int, int, const TaveloImageInfo&)> progress = [self](BatchPhase phase, int index,
                                                                                        int total,
                                                                                        const TaveloImageInfo&) {
        if (!self || !self->isOpen())
            return;
        const double share = total == 0 ? 0.0 : double(index) / double(total);
        // Preparing fills the first 60 percent of the bar and the later phase the remaining 40.
        // Index 5 of 10 gives 0.5 * 0.6 = 0.30 while preparing and 0.6 + 0.5 * 0.4 = 0.80
        // afterwards. A total of 0 is kept away from the division.
        self->_transferProgress = total == 0 ? 0.0 : phase == BatchPhase::preparing ? share * 0.6 : 0.6 + share * 0.4;
        const QString line = batchProgressLine(phase, index, total);
        self->_batchStatus = line;
        self->_statusMessage = line;
        self->_redraw();
    };
    std::function<QCoro::Task<void>(const TaveloImageInfo&, const PreparedPhoto&)> sent =
        [self, paths, frames, frameId, orientation, clock](const TaveloImageInfo& photo,
                                                           const PreparedPhoto& prepared) -> QCoro::Task<void> {
        // The path noted during preparation; the photo's id stands in when nothing was noted for
        // it.
        const QString path = paths->value(photoKey(photo), photo.id);
        // An open page records the photo through its own frame data, so that what it shows and
        // what is stored change together. Otherwise the entry is built from the copies taken above
        // and goes directly to the registry.
        if (self && self->isOpen())
            return self->_trackSyncedImageFromLibrary(photo, path);
        return recordInRegistry(frames, frameId,
                                SyncedImage{prepared.imageId, path, orientation, clock->now(), sourceOf(photo.source)});
    };

    std::optional<BatchSendOutcome<TaveloImageInfo>> outcome;
    QString failure;
    try {
        QCoro::Task<BatchSendOutcome<TaveloImageInfo>> sending =
            sender.send<TaveloImageInfo>(photos, prepare, progress, sent, token);
        outcome = co_await std::move(sending);
    } catch (const std::exception& e) {
        failure = what(e);
    }
    pause.resume();

    // Empty only when the sender threw. Photos that merely failed to go arrive in outcome->failed
    // instead.
    if (!outcome) {
        logTransfer(QStringLiteral("Batch failed: %1").arg(failure));
        if (!self || !isOpen())
            co_return;
        // The selection stays for another try.
        _isTransferring = false;
        _batchCancelToken.reset();
        _batchStatus = QStringLiteral("✗ ") + failure;
        _statusMessage = *_batchStatus;
        _redraw();
        co_return;
    }
    // Logged before the page is checked, so the failures are on record even when the page has
    // closed.
    for (const TaveloImageInfo& photo : outcome->failed)
        logTransfer(QStringLiteral("Not sent: %1 - NOT tracked as on-frame").arg(photo.id));
    if (!self || !isOpen())
        co_return;
    _isTransferring = false;
    _batchCancelToken.reset();
    // Works from the selection as it is now, not as it was when the batch began. Multi-select mode
    // ends once nothing is left selected.
    _selectedImages = selectionAfterBatch(_selectedImages, outcome->sent);
    if (_selectedImages.isEmpty())
        _multiSelectMode = false;
    // The bar fills up when the batch is over, even if some photos failed or it was stopped; the
    // summary tells how it went.
    _transferProgress = 1.0;
    _batchStatus = outcome->summary();
    _statusMessage = *_batchStatus;
    _redraw();
    // Set after the summary, so that the reason for the stop is the last thing put in the status
    // message.
    if (outcome->stopped && !outcome->refusal.isEmpty())
        setStatusMessage(QStringLiteral("✗ ") + outcome->refusal);
    // The list on the frame is read back only if something was sent and the computer is not on
    // another frame's access point.
    if (!outcome->sent.isEmpty() && !_connectedToOtherFrame()) {
        QCoro::Task<void> syncing = _syncOnFrameList();
        co_await std::move(syncing);
    }
}

// Only marks the token. _isTransferring and the progress stay as they are until _transferImageList
// sees the sender finish and clears them, so a new batch cannot start in between.
void FrameDetailScreen::_cancelBatchTransfer()
{
    if (!_batchCancelToken)
        return;
    _batchCancelToken->cancel();
    _redraw();
}

QCoro::Task<void> FrameDetailScreen::_transferSingleImage(TaveloImageInfo photo)
{
    QCoro::Task<void> sending = _selectLibraryImage(std::move(photo));
    co_await std::move(sending);
}

// Turns a library photo into what the sender uploads: load the bytes, read the photo's settings,
// choose the input, process it for the panel, then make a preview. It reports a vanished page by
// throwing, because the caller needs either a finished PreparedPhoto or an error.
QCoro::Task<PreparedPhoto>
FrameDetailScreen::_prepareLibraryPhoto(TaveloImageInfo photo, std::shared_ptr<QHash<QString, QString>> pathsByPhoto)
{
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    // Any orientation other than "landscape" is treated as portrait, and the upload's orientation
    // text follows from this flag.
    const bool landscape = _frame.orientation == QLatin1String("landscape");
    const QString orientation = orientationName(landscape);
    const auto gone = [] { return std::runtime_error("the frame's page was closed"); };

    QCoro::Task<LoadedPhoto> loading = loadLibraryPhoto(photo, _services.imageSources());
    LoadedPhoto loaded = co_await std::move(loading);
    if (!self)
        throw gone();

    // The photo's own folder's settings, once that folder's file has been read.
    QCoro::Task<std::shared_ptr<EnhancementStorageService>> reading = hold.settings->readStoreFor(photo);
    const std::shared_ptr<EnhancementStorageService> store = co_await std::move(reading);
    if (!self)
        throw gone();
    // Without a store the photo is processed with default-constructed settings.
    const ImageEnhancementSettings settings =
        store ? store->getSettings(photo.source, photo.id) : ImageEnhancementSettings{};
    const ProcessingInput input = processingInput(loaded.bytes, settings);
    if (input.usingAiCopy)
        logBatch(QStringLiteral("✨ Using AI enhanced image for %1").arg(photo.id));
    else if (input.aiCopyMissing)
        logBatch(QStringLiteral("⚠️ AI file missing for %1: %2").arg(photo.id, *settings.aiEnhancedPath));
    const std::optional<EnhancementProcessingArguments> arguments =
        libraryProcessingArguments(settings, store && store->hasCustomSettings(photo.source, photo.id), landscape,
                                   _services.defaultEnhancements().current(), input.usingAiCopy);
    if (arguments)
        logBatch(QStringLiteral("%1: custom settings sat=%2").arg(photo.id).arg(arguments->saturation));

    QCoro::Task<QByteArray> processing = processWith(_seams.processPhoto, input.bytes, landscape, arguments);
    QByteArray panel = co_await std::move(processing);
    if (!self)
        throw gone();

    (*pathsByPhoto)[photoKey(photo)] = loaded.keyText;
    const QString imageId = _frameIdForPath(loaded.keyText);
    // The preview is made from the loaded bytes, not from the chosen input or the processed panel
    // image.
    QCoro::Task<std::optional<QString>> previewing = thumbnailBase64(loaded.bytes);
    const std::optional<QString> preview = co_await std::move(previewing);
    // Only locals are used after the last wait, so self needs no further check here.
    co_return PreparedPhoto{imageId, std::move(panel), orientation, preview};
}

std::optional<QString> FrameDetailScreen::_generateThumbnailBase64(const QByteArray& bytes)
{
    return thumbnailBase64Now(bytes);
}

// Derives the image id from the file name and its folder below the first library root that
// contains it. With root /pics, /pics/trip/a.jpg gives name "a" and folder "trip". A path outside
// all the roots gives no folder. Preparing and tracking both call this, which is what makes their
// ids agree.
QString FrameDetailScreen::_frameIdForPath(const QString& path) const
{
    const QFileInfo file(path);
    std::optional<QString> folder;
    if (auto folders = _services.imageSources().getSource<MultiFolderSource>()) {
        for (const FolderConfig& root : folders->folders()) {
            const QString relative = QDir(root.path).relativeFilePath(path);
            // A relative path that climbs out, or that stays absolute as it does across Windows
            // drives, means the file is not below this root. Testing for "../" with the slash
            // still lets a folder such as "..old" count as inside.
            if (relative.isEmpty() || relative == QLatin1String("..") || relative.startsWith(QLatin1String("../"))
                || QDir::isAbsolutePath(relative))
                continue;
            // A file lying directly in the root gives "." here, which is not the same as having no
            // folder.
            folder = QFileInfo(relative).path();
            break;
        }
    }
    return frameImageIdForFile(file.completeBaseName(), folder);
}

// --- what is on the frame now -------------------------------------------------------------

QCoro::Task<void> FrameDetailScreen::_trackSyncedImageFromLibrary(TaveloImageInfo photo, QString path)
{
    // Recomputed from the path, so a photo that was already on the list is recognised and not
    // added twice.
    const QString id = _frameIdForPath(path);
    for (const SyncedImage& known : _frame.syncedImages)
        if (known.id == id)
            co_return;
    // The entry is complete before the save begins and is captured by value, so the change does
    // not depend on the page's fields.
    const SyncedImage entry{id, path, _frame.orientation, _services.clock().now(), sourceOf(photo.source)};
    QCoro::Task<void> saving = _changeFrame([entry](FrameConfig& frame) { frame.syncedImages << entry; }, false);
    co_await std::move(saving);
}

// Records a photo just sent on its own, both in the list and as the picture now shown. If the
// photo has no file on this computer, a small JPEG is written first so that the entry has a path
// to show. An id already on the list ends the call without a save.
QCoro::Task<void> FrameDetailScreen::_trackSyncedImage(QString imageId)
{
    QPointer<FrameDetailScreen> self(this);
    logTrack(QStringLiteral("Tracking synced image: \"%1\"").arg(imageId));
    for (const SyncedImage& known : _frame.syncedImages) {
        if (known.id == imageId) {
            logTrack(QStringLiteral("Already tracked, skipping"));
            co_return;
        }
    }
    QString path = _selectedImagePath;
    if ((path.isEmpty() || !QFileInfo(path).isFile()) && !_selectedImageBytes.isEmpty()) {
        // A photo fetched from a source has no file: keep a small picture of it here.
        try {
            const QString target = _frameThumbPath(imageId);
            if (!QDir().mkpath(QFileInfo(target).path()))
                throw std::runtime_error("cannot create the thumbnail folder");
            // The worker thread gets its own copy of the bytes and never reads the page's field.
            const QByteArray bytes = _selectedImageBytes;
            QFuture<QByteArray> scaling = QtConcurrent::run([bytes] { return localThumbnailJpeg(bytes); });
            const QByteArray jpeg = co_await std::move(scaling);
            if (!self)
                co_return;
            // An empty result means there is no thumbnail to write; the path then stays as it was.
            if (!jpeg.isEmpty()) {
                QFile file(target);
                // A short write counts as a failure too. path is changed only after the whole file
                // is written, and the catch below lets tracking go on without a thumbnail.
                if (!file.open(QIODevice::WriteOnly) || file.write(jpeg) != jpeg.size())
                    throw std::runtime_error(file.errorString().toStdString());
                logTrack(QStringLiteral("Saved local thumbnail: %1").arg(target));
                path = target;
            }
        } catch (const std::exception& e) {
            logTrack(QStringLiteral("Failed to save thumbnail: %1").arg(what(e)));
        }
    }
    const QDateTime now = _services.clock().now();
    std::optional<QString> source;
    if (_selectedLibraryImage)
        source = sourceOf(_selectedLibraryImage->source);
    const SyncedImage entry{imageId, path, _frame.orientation, now, source};
    const std::optional<QString> shownPath = pathOrNone(path);
    // The list entry and the four display fields are changed in one step, so they are saved
    // together and share one time stamp.
    QCoro::Task<void> saving = _changeFrame(
        [entry, imageId, shownPath, now](FrameConfig& frame) {
            frame.syncedImages << entry;
            frame.currentImageId = imageId;
            frame.currentDisplayName = imageId;
            frame.currentDisplayPath = shownPath;
            frame.currentDisplayTime = now;
        },
        false);
    co_await std::move(saving);
    if (!self)
        co_return;
    logTrack(
        QStringLiteral("Now tracking %1 images: %2").arg(_frame.syncedImages.size()).arg(idList(_frame.syncedImages)));
}

QString FrameDetailScreen::_frameThumbPath(const QString& imageId) const
{
    const QString folder = _seams.frameThumbsFolder.isEmpty()
                               ? QDir::tempPath() + QStringLiteral("/tavelo_frame_thumbs")
                               : _seams.frameThumbsFolder;
    // The id comes from the frame: nothing in it may lead out of the folder.
    QString name = imageId;
    for (QChar& c : name) {
        // Control characters and the characters Windows forbids in file names become "_": "a/b:c"
        // is stored as "a_b_c.jpg". Dots are kept, and the added suffix turns ".." into the
        // ordinary name "...jpg".
        if (c.unicode() < 0x20 || QStringLiteral("/\\:*?\"<>|").contains(c))
            c = QLatin1Char('_');
    }
    if (name.isEmpty())
        name = QStringLiteral("_");
    return folder + QLatin1Char('/') + name + QStringLiteral(".jpg");
}

// --- picking files to send -------------------------------------------------------------------

QCoro::Task<void> FrameDetailScreen::_pickAndSendPhotos()
{
    QStringList paths;
    // With no picker set the list stays empty and the call ends without doing anything.
    if (_seams.pickImageFiles)
        paths = _seams.pickImageFiles(this);
    paths.removeIf([](const QString& path) { return path.isEmpty(); });
    if (paths.isEmpty())
        co_return;
    QList<TaveloImageInfo> photos;
    for (const QString& path : paths) {
        TaveloImageInfo photo;
        // The id comes from the file name alone, so x/a.jpg and y/a.jpg share one. localPath still
        // tells them apart in photoKey and in the id worked out for the frame.
        photo.id = sanitizeImageId(QFileInfo(path).completeBaseName());
        photo.source = QStringLiteral("local");
        photo.localPath = path;
        photo.alternatesCount = 0;
        photos << photo;
    }
    QCoro::Task<void> sending = _transferImageList(std::move(photos));
    co_await std::move(sending);
}

} // namespace tavelo
