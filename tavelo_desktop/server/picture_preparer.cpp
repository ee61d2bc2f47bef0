#include "tavelo_desktop/server/picture_preparer.h"
#include "tavelo_shared/util/signal_wait.h"

#include "tavelo_desktop/server/frame_runtime_store.h"
#include "tavelo_desktop/services/image_sources/image_exclusion_service.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/photo_settings_stores.h"
#include "tavelo_desktop/services/processing/eink_app_processor.h"
#include "tavelo_desktop/services/processing/photo_file.h"
#include "tavelo_desktop/utils/ai_enhanced_copies.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <vector>

namespace tavelo {

namespace {

QString normalisedPath(const QString& path) { return QDir::cleanPath(QDir::fromNativeSeparators(path)); }

// The frame's pinned picture path, trimmed; none when unset or blank.
std::optional<QString> pinnedPathOf(const std::optional<FrameConfig>& record)
{
    if (!record || !record->pinnedImagePath)
        return std::nullopt;
    const QString path = record->pinnedImagePath->trimmed();
    return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
}

// The same list, not just equal contents: held lists are never changed in place.
bool sameList(const QList<TaveloImageInfo>& a, const QList<TaveloImageInfo>& b)
{
    return a.size() == b.size() && a.constData() == b.constData();
}

// What a photo's failure is kept under: its file, else its source and identifier.
QString photoKey(const TaveloImageInfo& image)
{
    return image.localPath ? *image.localPath : image.source + QLatin1Char(':') + image.id;
}

// Size and time of a photo's file; a missing file has size -1.
std::optional<std::pair<qint64, QDateTime>> fileStamp(const std::optional<QString>& path)
{
    if (!path)
        return std::nullopt;
    const QFileInfo info(*path);
    if (!info.exists())
        return std::pair<qint64, QDateTime>(-1, QDateTime());
    return std::pair<qint64, QDateTime>(info.size(), info.lastModified());
}

// Times a photo's read asks for more room when its file grew meanwhile.
constexpr int kRoomAsks = 3;

// A photo without a file (a picker photo, a generated one) is tried again after this.
constexpr qint64 kUnusableWithoutFileSecs = 3600;

QString shownName(const TaveloImageInfo& image)
{
    return image.localPath ? fileNameOfPath(*image.localPath) : image.id;
}

// Thrown instead of reading a photo that was left out while its preparation
// waited: it is not read again until its file changes.
struct PhotoLeftOut {
};

// The room a photo's file takes once read; nothing for one that is not read
// whole (no file, or above the bound, which is refused before reading).
qint64 fileRoom(const std::optional<QString>& path)
{
    if (!path)
        return 0;
    const qint64 size = QFileInfo(*path).size();
    return size <= photoFileLimit() ? std::max<qint64>(size, 0) : 0;
}

// A JPEG whose data stops before its end marker: the decoder fills the rest
// with grey. Padding after the marker is allowed.
bool isCutShortJpeg(const QByteArray& bytes, const PhotoKind& kind)
{
    if (kind.format() != PhotoFormat::jpeg || bytes.size() < 4)
        return false;
    qsizetype end = bytes.size();
    while (end > 2 && (bytes[end - 1] == '\0' || bytes[end - 1] == '\n' || bytes[end - 1] == '\r'))
        --end;
    return !(uchar(bytes[end - 2]) == 0xFF && uchar(bytes[end - 1]) == 0xD9);
}

} // namespace

PictureProcessor einkPictureProcessor() { return einkPictureProcessor(DefaultEnhancementsService::instance()); }

PictureProcessor einkPictureProcessor(const DefaultEnhancementsService& processingDefaults)
{
    const DefaultEnhancementsService* defaults = &processingDefaults;
    return [defaults](QByteArray encoded, PictureJob job) -> QCoro::Task<QByteArray> {
        // The bytes' room, reserved before they were read, goes on with the run.
        PictureMemoryBudget::Grant held;
        if (job.room)
            held = std::move(*job.room);
        if (job.kind == PictureJob::Kind::aiEnhanced) {
            std::optional<CustomCrop> crop;
            std::optional<std::string> dithering = std::string("jarvis");
            EinkSettingsValues values;
            values.blackAndWhite = job.blackAndWhite;
            QCoro::Task<QByteArray> task = EinkAppProcessor::processWithSettings(
                encoded, job.landscape, crop, dithering, values, std::move(held), job.bytesKind);
            QByteArray result = co_await std::move(task);
            co_return result;
        }
        if (job.kind == PictureJob::Kind::withSettings && job.settings) {
            const EnhancementProcessingArguments arguments =
                job.settings->processingArguments(job.landscape, defaults->current());
            QCoro::Task<QByteArray> task = EinkAppProcessor::processWithSettings(
                encoded, job.landscape, arguments, job.blackAndWhite, std::move(held), job.bytesKind);
            QByteArray result = co_await std::move(task);
            co_return result;
        }
        EinkProcessOptions options;
        options.blackAndWhite = job.blackAndWhite;
        QCoro::Task<QByteArray> task =
            EinkAppProcessor::process(encoded, job.landscape, options, std::move(held), job.bytesKind);
        QByteArray result = co_await std::move(task);
        co_return result;
    };
}

QString fileNameOfPath(const QString& path)
{
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

PicturePreparer::PicturePreparer(FrameRuntimeStore& store, Server server, Options options)
    : _store(store), _server(std::move(server)), _options(std::move(options)),
      _maxRunning(std::max(1, _options.maxPreparations > 0 ? _options.maxPreparations
                                                           : QThreadPool::globalInstance()->maxThreadCount())),
      _maxUnknown(std::clamp(_options.maxUnknownPreparations, 1, _maxRunning))
{
}

PicturePreparer::~PicturePreparer()
{
    // Preparations still waiting for a slot end, told they got none. Resumed from the event
    // loop once whoever owns this preparer is gone too, so each finds its owner gone and stops.
    std::vector<std::coroutine_handle<>> waiting;
    for (std::deque<SlotWaiter>* queue : {&_handedOver, &_slotWaiters}) {
        for (const SlotWaiter& waiter : *queue) {
            *waiter.granted = false;
            waiting.push_back(waiter.handle);
        }
    }
    if (!waiting.empty() && QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [waiting] {
                for (const std::coroutine_handle<> handle : waiting)
                    handle.resume();
            },
            Qt::QueuedConnection);
    }
}

struct PicturePreparer::SlotWait {
    PicturePreparer* preparer;
    bool registered;
    bool granted = true;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting)
    {
        // Registered frames queue behind each other only.
        auto& waiters = preparer->_slotWaiters;
        if (registered) {
            waiters.insert(waiters.begin() + qsizetype(preparer->_waitersAhead), SlotWaiter{waiting, &granted});
            ++preparer->_waitersAhead;
        } else {
            waiters.push_back({waiting, &granted});
        }
    }
    bool await_resume() const noexcept { return granted; }
};

QCoro::Task<bool> PicturePreparer::_takeSlot(bool registered)
{
    if (_running < _maxRunning && (registered || _runningUnknown < _maxUnknown)) {
        ++_running;
        if (!registered)
            ++_runningUnknown;
        co_return true;
    }
    // Resumed holding the slot a finished preparation handed over, or told the
    // preparer was freed meanwhile (then nothing of it may be touched).
    SlotWait turn{this, registered};
    const bool granted = co_await turn;
    co_return granted;
}

void PicturePreparer::_releaseSlot(bool registered)
{
    --_running;
    if (!registered)
        --_runningUnknown;
    // The freed slot goes straight to the first that may take it: a
    // registered frame's preparation, else an unknown id's within its share.
    const bool toRegistered = _waitersAhead > 0;
    if (toRegistered || (!_slotWaiters.empty() && _runningUnknown < _maxUnknown)) {
        _handedOver.push_back(_slotWaiters.front());
        _slotWaiters.pop_front();
        ++_running;
        if (toRegistered)
            --_waitersAhead;
        else
            ++_runningUnknown;
        // From the event loop: the caller finishes its own step first.
        QMetaObject::invokeMethod(
            this,
            [this] {
                const SlotWaiter next = _handedOver.front();
                _handedOver.pop_front();
                next.handle.resume();
            },
            Qt::QueuedConnection);
        return;
    }
    // What the heaps kept of the burst goes back once the queue is empty.
    if (_running == 0)
        _options.releaseFreedMemory();
}

void PicturePreparer::_log(const QString& message) const { _server.log(message); }

QDateTime PicturePreparer::_now() const { return _options.clock->now(); }

// ---------------------------------------------------------------------------
// The pictures a frame can get

QList<TaveloImageInfo> PicturePreparer::library() const
{
    _recheckUnusable();
    const QList<TaveloImageInfo> all = _options.sources->allImages();
    const quint64 revision = _options.exclusions->revision();
    if (_libraryRevision == revision && _libraryUnusableRevision == _unusableRevision && sameList(all, _libraryFrom))
        return _libraryShown;
    QList<TaveloImageInfo> images = all;
    images.removeIf([this](const TaveloImageInfo& image) {
        return _isHidden(image) || (!_unusable.isEmpty() && _unusable.contains(photoKey(image)));
    });
    _libraryFrom = all;
    _libraryShown = images;
    _libraryRevision = revision;
    _libraryUnusableRevision = _unusableRevision;
    return images;
}

// ---------------------------------------------------------------------------
// Photos that cannot be prepared

void PicturePreparer::_markUnusable(const TaveloImageInfo& image, const QString& reason, const QString& logPrefix)
{
    _unusable.insert(photoKey(image), Unusable{fileStamp(image.localPath), _now()});
    ++_unusableRevision;
    _log(logPrefix + reason + QStringLiteral(" — %1 is left out until it changes").arg(shownName(image)));
}

bool PicturePreparer::_recheckUnusable() const
{
    if (_unusable.isEmpty())
        return false;
    bool forgiven = false;
    for (auto it = _unusable.begin(); it != _unusable.end();) {
        const bool onFile = it.value().stamp.has_value();
        const bool changed = onFile ? fileStamp(it.key()) != it.value().stamp
                                    : it.value().since.secsTo(_now()) >= kUnusableWithoutFileSecs;
        if (!changed) {
            ++it;
            continue;
        }
        // A file that went away leaves quietly: the sources drop it anyway.
        if (!onFile || fileStamp(it.key())->first >= 0)
            _log(QStringLiteral("%1 changed, back in the rotation").arg(onFile ? fileNameOfPath(it.key()) : it.key()));
        it = _unusable.erase(it);
        forgiven = true;
    }
    if (forgiven)
        ++_unusableRevision;
    return forgiven;
}

bool PicturePreparer::_isUnusablePath(const QString& path) const
{
    const QString wanted = normalisedPath(path);
    for (auto it = _unusable.constBegin(); it != _unusable.constEnd(); ++it) {
        if (it.value().stamp && normalisedPath(it.key()) == wanted)
            return true;
    }
    return false;
}

void PicturePreparer::_noteCutShort(const TaveloImageInfo& image, const QByteArray& bytes, const PhotoKind& kind)
{
    if (!isCutShortJpeg(bytes, kind))
        return;
    const QString key = photoKey(image);
    const auto stamp = fileStamp(image.localPath);
    const auto noted = _cutShortNoted.constFind(key);
    if (noted != _cutShortNoted.constEnd() && *noted == stamp)
        return;
    _cutShortNoted.insert(key, stamp);
    _log(QStringLiteral("⚠️ %1 is cut short; serving what could be decoded").arg(shownName(image)));
}

void PicturePreparer::_endPreparing(const QString& id)
{
    _preparingFrames.remove(id);
    // From the event loop: whoever waits goes on after this step.
    QMetaObject::invokeMethod(
        this, [this, id] { emit preparationEnded(id); }, Qt::QueuedConnection);
}

bool PicturePreparer::_isHidden(const TaveloImageInfo& image) const
{
    return _options.exclusions->isExcluded(image.localPath ? *image.localPath : image.id);
}

QList<TaveloImageInfo> PicturePreparer::getImagesForFrame(const QString& id) const
{
    const QList<TaveloImageInfo> all = library();
    const auto frame = _server.registered(id);
    if (!frame || frame->sourceConfigs.isEmpty())
        return all;
    QList<FrameSourceConfig> configs = frame->activeSourceConfigs(_now());
    if (configs.isEmpty())
        configs = frame->enabledSourceConfigs();
    if (configs.isEmpty())
        return all;
    QList<std::pair<QString, OptionalJson>> filters;
    for (const auto& config : configs)
        filters.append({config.sourceType, config.config});
    FramePictures& held = _framePictures[id];
    if (sameList(held.library, all) && held.filters == filters)
        return held.kept;
    QList<TaveloImageInfo> kept;
    for (const auto& image : all) {
        for (const auto& config : configs) {
            if (imageMatchesSource(image, config)) {
                kept.append(image);
                break;
            }
        }
    }
    held = FramePictures{all, filters, kept};
    return kept;
}

std::optional<TaveloImageInfo>
PicturePreparer::selectNextImageForFrame(const QString& id, const QList<TaveloImageInfo>& images, int current)
{
    if (images.isEmpty())
        return std::nullopt;
    const auto frame = _server.registered(id);
    if (frame && !frame->sourceConfigs.isEmpty()) {
        const QList<FrameSourceConfig> active = frame->activeSourceConfigs(_now());
        const bool anyWeight = std::any_of(active.begin(), active.end(), [](const auto& c) { return c.weight > 0; });
        if (!active.isEmpty() && anyWeight) {
            if (const auto index = weightedDraw(images, active, _options.random))
                return images[*index];
        }
    }
    const int n = static_cast<int>(images.size());
    return images[((current + 1) % n + n) % n];
}

// A frame's rotation index counts in its own picture list, except when a
// pinned picture set it, which counts in the whole library.
std::optional<TaveloImageInfo> PicturePreparer::pictureAtIndex(const QString& id)
{
    const int index = _store.at(id).rotationIndex.value_or(0);
    const QList<TaveloImageInfo> pictures = pinnedPathOf(_server.record(id)) ? library() : getImagesForFrame(id);
    if (index < 0 || index >= pictures.size())
        return std::nullopt;
    return pictures[index];
}

bool PicturePreparer::hasCandidates(const QString& id)
{
    return pinnedPathOf(_server.record(id)) || !library().isEmpty();
}

std::optional<TaveloImageInfo> PicturePreparer::_findImageByPath(const QString& id, const QString& path) const
{
    if (path.isEmpty())
        return std::nullopt;
    const QString wanted = normalisedPath(path);
    const QString wantedName = fileNameOfPath(path);
    for (const auto& image : getImagesForFrame(id)) {
        if (image.localPath && normalisedPath(*image.localPath) == wanted)
            return image;
        if (image.remoteUrl && (*image.remoteUrl == path || normalisedPath(*image.remoteUrl) == wanted))
            return image;
        if (image.id == path)
            return image;
        const QString own = image.localPath ? *image.localPath : image.remoteUrl ? *image.remoteUrl : image.id;
        if (!wantedName.isEmpty() && wantedName == fileNameOfPath(own))
            return image;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Preparing

// True once a re-processing of the frame (a settings change) or a dropped
// cache (the sources changed) came after this call: work begun before it
// must not fill the slot.
// The same once the store forgot the frame (an unknown id pushed out of its cache).
std::function<bool()> PicturePreparer::_overtakenCheck(const QString& id) const
{
    const quint64 round = _reprocessRounds.value(id);
    const quint64 drops = _cacheDrops;
    const quint64 epoch = _store.at(id).epoch;
    return [this, id, round, drops, epoch] {
        return _reprocessRounds.value(id) != round || _cacheDrops != drops || _store.epochOf(id) != epoch;
    };
}

void PicturePreparer::invalidate()
{
    ++_cacheDrops;
    _store.dropPreparedAndPositions();
}

QByteArray PicturePreparer::_settingsUsedFor(const TaveloImageInfo& image) const
{
    PhotoSettingsStores* stores = _server.photoSettings();
    if (!stores || !stores->hasCustomSettings(image))
        return {};
    return dumpJsonBytes(stores->getSettings(image).toJson());
}

PictureJob PicturePreparer::_jobFor(const QString& id) const
{
    PictureJob job;
    job.landscape = _server.orientation(id).compare(QLatin1String("landscape"), Qt::CaseInsensitive) == 0;
    job.blackAndWhite = _server.blackAndWhite(id);
    return job;
}

// A picture prepared before the user hid its photo or changed its settings
// is not served: a hidden one gives way to the next, an edited one is made again.
void PicturePreparer::dropOutdatedPicture(const QString& id)
{
    const FrameRuntime* rt = _store.find(id);
    if (!rt || !rt->preparedImage || !rt->preparedImageInfo)
        return;
    const TaveloImageInfo image = *rt->preparedImageInfo;
    if (_isHidden(image)) {
        _log(QStringLiteral("Prepared image for %1 is hidden now: %2").arg(id, image.id));
        _store.emptySlot(id);
        prepareNextImageForFrame(id);
        return;
    }
    if (rt->preparedSettings && *rt->preparedSettings != _settingsUsedFor(image)) {
        _log(QStringLiteral("Settings of %1 changed, preparing it again for %2").arg(image.id, id));
        _store.emptySlot(id);
        _prepareAgain(id, image);
    }
}

QCoro::Task<> PicturePreparer::_prepareAgain(QString id, TaveloImageInfo image)
{
    if (_preparingFrames.contains(id))
        co_return;
    _preparingFrames.insert(id);
    const auto overtaken = _overtakenCheck(id);
    QPointer<PicturePreparer> self(this);
    try {
        QCoro::Task<Made> making = _makeAndFill(id, image, overtaken);
        const Made made = co_await std::move(making);
        if (!self)
            co_return;
        if (made == Made::filled)
            _log(QStringLiteral("Ready for %1: %2 (%3)").arg(_server.name(id), image.id, _server.orientation(id)));
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        _log(QStringLiteral("Processing error for %1: %2").arg(id, QString::fromUtf8(e.what())));
    }
    _endPreparing(id);
}

// Makes the panel for `image` and fills the frame's slot with it. Overtaken
// when later work overtook it, or when the preparer was freed while it was
// made (its callers are not waited for, so they check that too); left out
// when the photo was left out while this waited (it is then not read).
QCoro::Task<PicturePreparer::Made> PicturePreparer::_makeAndFill(QString id, TaveloImageInfo image,
                                                                 std::function<bool()> overtaken)
{
    QPointer<PicturePreparer> self(this);
    const bool registered = _server.registered(id).has_value();
    QCoro::Task<bool> waiting = _takeSlot(registered);
    if (!co_await std::move(waiting))
        co_return Made::overtaken;
    // Work that was overtaken while it waited is not started at all.
    if (overtaken()) {
        _releaseSlot(registered);
        co_return Made::overtaken;
    }
    QByteArray panel;
    QByteArray usedSettings;
    bool leftOut = false;
    try {
        usedSettings = _settingsUsedFor(image);
        QCoro::Task<QByteArray> processing = _readAndProcess(id, image);
        panel = co_await std::move(processing);
    } catch (const PhotoLeftOut&) {
        leftOut = true;
    } catch (...) {
        if (self)
            _releaseSlot(registered);
        throw;
    }
    if (!self)
        co_return Made::overtaken;
    _releaseSlot(registered);
    if (overtaken())
        co_return Made::overtaken;
    if (leftOut)
        co_return Made::leftOut;
    _store.fillSlot(id, image, panel, usedSettings);
    co_return Made::filled;
}

QCoro::Task<PicturePreparer::Read> PicturePreparer::_read(TaveloImageInfo image, std::optional<QString> file)
{
    QPointer<PicturePreparer> self(this);
    // However many preparations run, no more files are read at once than
    // the budget holds; the room goes on with the bytes to their run.
    PictureMemoryBudget::Reservation reserving =
        PictureMemoryBudget::shared().reserve(fileRoom(file ? file : image.localPath));
    auto room = std::make_shared<PictureMemoryBudget::Grant>(co_await std::move(reserving));
    if (!self)
        co_return Read();
    Read read;
    read.room = room;
    // The read takes no more than the room: a file that grew (or was swapped
    // for a larger one) since the room was sized asks for more and is read
    // again, a few times at most.
    for (int asked = 1;; ++asked) {
        // Left out by another preparation while this one waited: not read again.
        _recheckUnusable();
        if (_unusable.contains(photoKey(image)))
            throw PhotoLeftOut{};
        std::optional<qint64> needs;
        if (file) {
            PhotoFileRead copy = readPhotoFileWithin(*file, room->bytes());
            if (copy.error)
                throw std::runtime_error(("Cannot read " + *file).toStdString());
            needs = copy.needs;
            read.bytes = std::move(copy.bytes);
        } else {
            try {
                TaveloImageInfo fetch = image;
                QCoro::Task<QByteArray> fetching = _options.sources->fetchImageBytesWithin(fetch, room->bytes());
                read.bytes = co_await std::move(fetching);
            } catch (const PhotoFileOutgrewRoom& grown) {
                needs = grown.size;
            }
            if (!self)
                co_return Read();
        }
        if (!needs) {
            read.kind = PhotoKind::of(read.bytes);
            co_return read;
        }
        if (asked >= kRoomAsks)
            throw std::runtime_error(
                (shownName(image) + QStringLiteral(" kept growing while it was read")).toStdString());
        PictureMemoryBudget::Reservation more =
            PictureMemoryBudget::shared().reserveMore(*room, *needs - room->bytes());
        PictureMemoryBudget::Grant granted = co_await std::move(more);
        if (!self)
            co_return Read();
        room->add(std::move(granted));
    }
}

QCoro::Task<QByteArray> PicturePreparer::_readAndProcess(QString id, TaveloImageInfo image)
{
    PictureJob job = _jobFor(id);
    QPointer<PicturePreparer> self(this);
    std::optional<ImageEnhancementSettings> settings;
    if (QPointer<PhotoSettingsStores> stores = _server.photoSettings()) {
        // The photo's own folder, once its file has been read.
        QCoro::Task<std::shared_ptr<EnhancementStorageService>> reading = stores->readStoreFor(image);
        const std::shared_ptr<EnhancementStorageService> store = co_await std::move(reading);
        if (!self)
            co_return QByteArray(); // the caller finds the preparer gone too
        if (store)
            settings = store->getSettings(image.source, image.id);
    }
    QByteArray bytes;
    // The path comes from stored settings, which a folder's settings file can
    // carry from elsewhere: only a copy inside our own folder is followed.
    const std::optional<QString> aiCopy =
        settings && settings->aiEnhancedPath
            ? aiEnhancedCopyInside(*settings->aiEnhancedPath, _options.aiEnhancedFolder.isEmpty()
                                                                  ? aiEnhancedCopiesFolder()
                                                                  : _options.aiEnhancedFolder)
            : std::nullopt;
    QCoro::Task<Read> reading = _read(image, aiCopy);
    Read read = co_await std::move(reading);
    if (!self)
        co_return QByteArray(); // the caller finds the preparer gone too
    bytes = std::move(read.bytes);
    job.room = std::move(read.room);
    job.bytesKind = read.kind;
    if (aiCopy) {
        job.kind = PictureJob::Kind::aiEnhanced;
        _log(QStringLiteral("Using AI enhanced image for %1").arg(image.id));
        _log(QStringLiteral("Using default params for AI-enhanced %1").arg(image.id));
    } else {
        _noteCutShort(image, bytes, *read.kind);
        if (settings && settings->hasCustomSettings()) {
            job.kind = PictureJob::Kind::withSettings;
            job.settings = settings;
            _log(QStringLiteral("Using custom settings for %1").arg(image.id));
        }
    }
    QCoro::Task<QByteArray> processing = _options.processor(bytes, job);
    QByteArray result = co_await std::move(processing);
    co_return result;
}

QCoro::Task<> PicturePreparer::prepareNextImageForFrame(QString id)
{
    if (_preparingFrames.contains(id))
        co_return;
    _preparingFrames.insert(id);
    const auto overtaken = _overtakenCheck(id);
    // Not waited for by whoever started it: the preparer may be freed meanwhile.
    QPointer<PicturePreparer> self(this);
    try {
        const auto record = _server.record(id);
        const QString name = record ? record->displayName() : id;
        bool done = false;
        if (const std::optional<QString> pinned = pinnedPathOf(record)) {
            const QString path = *pinned;
            if (const auto image = _findImageByPath(id, path)) {
                _log(QStringLiteral("📌 Serving pinned image for %1: %2").arg(id, fileNameOfPath(path)));
                const TaveloImageInfo pinnedImage = *image;
                std::optional<QString> failure;
                try {
                    QCoro::Task<Made> making = _makeAndFill(id, pinnedImage, overtaken);
                    const Made made = co_await std::move(making);
                    if (!self)
                        co_return;
                    if (made == Made::overtaken) {
                        _endPreparing(id);
                        co_return;
                    }
                    // Left out meanwhile: the rotation's turn, as for a failure.
                    if (made == Made::leftOut)
                        throw PhotoLeftOut{};
                    const int position = static_cast<int>(library().indexOf(*image));
                    if (position >= 0)
                        _store.at(id).rotationIndex = position;
                    _log(QStringLiteral("Ready pinned for %1: %2").arg(name, image->id));
                    done = true;
                } catch (const PhotoLeftOut&) {
                    if (!overtaken())
                        _store.emptySlot(id);
                } catch (const std::exception& e) {
                    if (!self)
                        co_return;
                    failure = QString::fromUtf8(e.what());
                }
                // A pinned photo that cannot be prepared gives way to the rotation.
                if (failure) {
                    if (!overtaken())
                        _store.emptySlot(id);
                    _markUnusable(pinnedImage, *failure,
                                  QStringLiteral("Pinned image processing error for %1: ").arg(id));
                    done = overtaken();
                }
            } else if (!_isUnusablePath(path)) {
                _log(QStringLiteral("Pinned image not found for %1: %2 (falling back to rotation)").arg(id, path));
            }
        }
        // A photo that cannot be prepared is left out and the next one taken
        // at once, so a frame waiting for its picture gets one in this round.
        while (!done) {
            const QList<TaveloImageInfo> images = getImagesForFrame(id);
            if (images.isEmpty()) {
                _log(QStringLiteral("No images available for %1 (check source configs)").arg(id));
                _store.emptySlot(id);
                break;
            }
            const int current = _store.at(id).rotationIndex.value_or(0);
            const int n = static_cast<int>(images.size());
            TaveloImageInfo chosen;
            if (record && !record->sourceConfigs.isEmpty()) {
                auto picked = selectNextImageForFrame(id, images, current);
                if (!picked) {
                    _log(QStringLiteral("Weighted selection returned null, using first image"));
                    picked = images.first();
                }
                chosen = *picked;
                _store.at(id).rotationIndex = static_cast<int>(images.indexOf(chosen));
            } else {
                QList<int> others;
                int withIndex = 0;
                const auto& frames = _store.frames();
                for (auto it = frames.constBegin(); it != frames.constEnd(); ++it) {
                    if (!it.value().rotationIndex)
                        continue;
                    ++withIndex;
                    if (it.key() != id)
                        others.append(*it.value().rotationIndex);
                }
                int index = rotationNextIndex(n, current, others, withIndex, _options.random);
                _store.at(id).rotationIndex = index;
                if (n >= 2 && images[index].id == _store.at(id).lastServedId) {
                    index = (index + 1) % n;
                    _store.at(id).rotationIndex = index;
                }
                chosen = images[index];
            }
            _log(QStringLiteral("Processing for %1: %2").arg(id, chosen.id));
            std::optional<QString> failure;
            try {
                QCoro::Task<Made> making = _makeAndFill(id, chosen, overtaken);
                const Made made = co_await std::move(making);
                if (!self)
                    co_return;
                if (made == Made::overtaken) {
                    _endPreparing(id);
                    co_return;
                }
                // Left out by another preparation meanwhile: the next one is taken.
                if (made == Made::leftOut)
                    continue;
                _log(QStringLiteral("Ready for %1: %2 (%3)").arg(name, chosen.id, _server.orientation(id)));
                done = true;
            } catch (const std::exception& e) {
                if (!self)
                    co_return;
                failure = QString::fromUtf8(e.what());
            }
            if (failure) {
                if (!overtaken())
                    _store.emptySlot(id);
                _markUnusable(chosen, *failure, QStringLiteral("Processing error for %1: ").arg(id));
                done = overtaken();
            }
        }
    } catch (...) {
        if (self)
            _endPreparing(id);
        throw;
    }
    _endPreparing(id);
}

QCoro::Task<bool> PicturePreparer::waitWhilePreparing(QString id, int maxMs)
{
    QPointer<PicturePreparer> self(this);
    const QDeadlineTimer deadline(maxMs);
    while (_preparingFrames.contains(id) && !deadline.hasExpired()) {
        const auto remaining = std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
        co_await waitForSignal(this, &PicturePreparer::preparationEnded, remaining);
        if (!self)
            co_return false;
    }
    co_return !_preparingFrames.contains(id);
}

QCoro::Task<> PicturePreparer::reprocessImageForFrame(QString id)
{
    const QList<TaveloImageInfo> all = library();
    if (!_store.at(id).rotationIndex || all.isEmpty())
        co_return;
    ++_reprocessRounds[id];
    const auto overtaken = _overtakenCheck(id);
    // The frame's current picture: the one prepared, else the one at its index.
    std::optional<TaveloImageInfo> current = _store.at(id).preparedImageInfo;
    if (!current)
        current = pictureAtIndex(id);
    _store.emptySlot(id);
    _log(QStringLiteral("Re-processing image for %1 (settings changed)").arg(id));
    if (!current)
        co_return;
    const TaveloImageInfo image = *current;
    QPointer<PicturePreparer> self(this);
    const bool registered = _server.registered(id).has_value();
    QCoro::Task<bool> waiting = _takeSlot(registered);
    if (!co_await std::move(waiting))
        co_return;
    if (overtaken()) {
        _releaseSlot(registered);
        co_return;
    }
    std::optional<QByteArray> panel;
    try {
        QCoro::Task<Read> reading = _read(image, std::nullopt);
        Read read = co_await std::move(reading);
        if (!self)
            co_return;
        PictureJob job = _jobFor(id);
        job.room = std::move(read.room);
        job.bytesKind = read.kind;
        QCoro::Task<QByteArray> processing = _options.processor(std::move(read.bytes), job);
        panel = co_await std::move(processing);
        if (!self)
            co_return;
    } catch (const PhotoLeftOut&) {
        // Left out meanwhile: the slot stays empty and the next poll prepares another.
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        _log(QStringLiteral("Re-processing error for %1: %2").arg(id, QString::fromUtf8(e.what())));
    }
    _releaseSlot(registered);
    if (overtaken())
        co_return; // a later change, or the sources changed
    if (!panel) {
        _store.emptySlot(id);
        co_return;
    }
    _store.fillSlot(id, image, *panel, std::nullopt); // made without the photo's settings on purpose
    _store.at(id).lastServedId.reset();
    _log(QStringLiteral("Ready for %1: %2 (%3)").arg(id, image.id, _server.orientation(id)));
}

} // namespace tavelo
