/*
 * Serves the app's own frames, image sources, photos and per-image settings through the server
 * interface, without a remote server. Frame calls go to a registry that is either shared by the
 * application or owned by the adapter, while sources and log lines go through an owned service.
 * Photo reads and thumbnail making run on worker threads; failures there travel back as text and
 * are raised as ServerError once the calling coroutine resumes. A pin or unpin is put into the
 * shared registry first and only then wakes the frame. Since a coroutine can outlive the adapter,
 * code that runs after a wait uses local copies or checks a lifetime token before touching
 * members.
 */
#include "tavelo_desktop/services/server_access/local_server_adapter.h"

#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/image_sources/local_folder_source.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/processing/eink_app_processor.h"
#include "tavelo_desktop/services/processing/photo_file.h"
#include "tavelo_desktop/services/processing/photo_intake.h"
#include "tavelo_desktop/utils/ai_enhanced_copies.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <cmath>

namespace tavelo {

namespace {

const QString kComponent = QStringLiteral("LocalAdapter");

void log(const QString& message) { logLine(kComponent, message); }

// Has three outcomes: `found` false (no regular file), `error` set (the file is there but could
// not be read), or bytes. An empty `error` with empty bytes is therefore a successful read of an
// empty file.
struct FileRead {
    bool found = false;
    QByteArray bytes;
    QString error;
};

// Blocks while reading, so it is meant for a worker thread. A folder counts as not found, because
// isFile() is true only for regular files and links to them.
FileRead readWholeFile(const QString& path)
{
    FileRead out;
    if (!QFileInfo(path).isFile())
        return out;
    out.found = true;
    PhotoFileRead read = readPhotoFile(path);
    if (read.error)
        out.error = *read.error;
    else
        out.bytes = std::move(read.bytes);
    return out;
}

// Reads a file in a worker: none when there is no file, a raised failure
// when it cannot be read.
QCoro::Task<std::optional<QByteArray>> readFileInWorker(QString path)
{
    // The path is captured by value so that the worker has its own copy, whatever happens to the
    // awaiting coroutine.
    auto reading = QtConcurrent::run([path] { return readWholeFile(path); });
    FileRead read = co_await reading;
    if (!read.found)
        co_return std::nullopt;
    // Raised here, after the wait, so the worker only hands back text and the awaiting caller gets
    // the exception.
    if (!read.error.isEmpty())
        throw ServerError(QStringLiteral("Cannot read ") + path + QStringLiteral(": ") + read.error);
    std::optional<QByteArray> bytes = std::move(read.bytes);
    co_return bytes;
}

// An empty `error` means `jpeg` holds a complete picture; on failure `jpeg` is empty.
struct ThumbnailOutcome {
    QByteArray jpeg;
    QString error;
};

// Runs on a worker thread and reports failures in the outcome instead of throwing: decode reduced,
// scale to the exact size, then encode as JPEG in memory.
ThumbnailOutcome makeThumbnail(const QByteArray& encoded, int size)
{
    ThumbnailOutcome out;
    // Decoded no larger than the thumbnail needs (any side of `size` is covered).
    QImage picture;
    // A decoder exception leaves `picture` null, so the null check below reports thrown and silent
    // failures alike.
    try {
        picture = PhotoIntake::read(encoded, {.region = {}, .drawnSize = QSize(size, size)}).image;
    } catch (const std::exception&) {
    }
    if (picture.isNull()) {
        out.error = QStringLiteral("Failed to decode image");
        return out;
    }
    // thumbnailSize() has already worked the proportions into the target, hence IgnoreAspectRatio:
    // keeping the ratio again could shift a rounded side. A picture smaller than the thumbnail is
    // enlarged, so 100x50 at size 200 becomes 200x100.
    const QImage small = picture.scaled(LocalServerAdapter::thumbnailSize(picture.size(), size), Qt::IgnoreAspectRatio,
                                        Qt::FastTransformation);
    QBuffer output(&out.jpeg);
    output.open(QIODevice::WriteOnly);
    QImageWriter writer(&output, "jpeg");
    writer.setQuality(LocalServerAdapter::kThumbnailQuality);
    // The writer may have put part of a file into the buffer before failing, so those bytes are
    // dropped.
    if (small.isNull() || !writer.write(small)) {
        out.jpeg.clear();
        out.error = QStringLiteral("Failed to encode thumbnail");
    }
    return out;
}

} // namespace

// `sharedFrames` is borrowed, not owned, and must outlive the adapter. The default clock has to be
// filled in first, because the service and the private registry are both built with it.
LocalServerAdapter::LocalServerAdapter(Key, ServerWakeCallback wake, FrameManager* sharedFrames,
                                       LocalServerAdapterOptions options)
    : _options(std::move(options)), _sharedFrames(sharedFrames), _wake(std::move(wake)),
      _logs(std::make_unique<LogLineStream>())
{
    if (!_options.clock)
        _options.clock = &Clock::system();
    _service = std::make_unique<LocalServerService>(LocalServerService::Options{_options.clock, _options.shuffle});
    if (!_sharedFrames)
        _privateFrames = std::make_unique<FrameManager>(*_options.clock);
    _settings = std::make_unique<EnhancementStorageService>();
    _aiEnhancedFolder = _options.aiEnhancedFolder.value_or(aiEnhancedCopiesFolder());
    // The callback holds the bare stream pointer rather than `this`; the destructor unhooks it
    // before the stream goes.
    LogLineStream* stream = _logs.get();
    _service->setOnLogLine([stream](const QString& line) { stream->add(line); });
}

// Members are destroyed in reverse order of declaration, so `_logs` goes before `_service`.
// Without this reset the service would hold a callback to a deleted stream during its own
// destruction.
LocalServerAdapter::~LocalServerAdapter() { _service->setOnLogLine({}); }

// The constructor makes the private registry exactly when no shared one was given, so one of the
// two pointers is always set.
FrameManager& LocalServerAdapter::_registry() const { return _sharedFrames ? *_sharedFrames : *_privateFrames; }

// For size 200, 4000x3000 gives 200 * 3000 / 4000 = 150, so 200x150, and 3000x4000 gives 150x200.
// A 3000x1 strip would round to height 0 and is raised to 1. Both sides of `picture` must be at
// least 1, since the longer one is the divisor; makeThumbnail() rejects null pictures beforehand.
QSize LocalServerAdapter::thumbnailSize(QSize picture, int size)
{
    const auto scaled = [size](int side, int longer) {
        return std::max(1, static_cast<int>(std::lround(double(size) * side / longer)));
    };
    if (picture.width() > picture.height())
        return QSize(size, scaled(picture.height(), picture.width()));
    return QSize(scaled(picture.width(), picture.height()), size);
}

// ---- Lifecycle and status ----

QCoro::Task<> LocalServerAdapter::initialize()
{
    // The application's own registry is loaded by its owner at start; a
    // second load would read and announce every frame twice.
    if (_sharedFrames)
        co_return;
    auto loading = _registry().load();
    co_await loading;
}

// Closes only the log stream; the service, settings and any private registry stay until the
// adapter is destroyed.
void LocalServerAdapter::dispose() { _logs->close(); }

QCoro::Task<ServerStatus> LocalServerAdapter::getStatus()
{
    // Offset and zone name come from the same instant, so they agree even when asked around a
    // daylight-saving change.
    const QDateTime now = _options.clock->now();
    ServerStatus status;
    status.isRunning = false;
    status.frameCount = _registry().frameCount();
    status.sourceCount = static_cast<int>(_service->sources().size());
    status.totalImageCount = static_cast<int>(_service->images().size());
    status.timezoneOffsetSeconds = now.offsetFromUtc();
    status.timezoneName = now.timeZoneAbbreviation();
    co_return status;
}

// ---- Frames ----

QCoro::Task<QList<FrameConfig>> LocalServerAdapter::getFrames()
{
    QList<FrameConfig> frames = _registry().frames();
    co_return frames;
}

QCoro::Task<std::optional<FrameConfig>> LocalServerAdapter::getFrame(QString frameId)
{
    std::optional<FrameConfig> frame = _registry().getFrame(frameId);
    co_return frame;
}

QCoro::Task<> LocalServerAdapter::updateFrame(FrameConfig frame)
{
    auto updating = _registry().updateFrame(frame);
    co_await updating;
}

QCoro::Task<> LocalServerAdapter::deleteFrame(QString frameId)
{
    auto removing = _registry().removeFrame(frameId);
    co_await removing;
}

// Replaces the frame's whole source list. An unknown frame id is ignored without an error, as in
// addFrameSourceConfig().
QCoro::Task<> LocalServerAdapter::updateFrameSourceConfigs(QString frameId, QList<FrameSourceConfig> sources)
{
    const std::optional<FrameConfig> frame = _registry().getFrame(frameId);
    if (!frame)
        co_return;
    FrameConfig changed = frame->copyWith({.sourceConfigs = sources});
    auto updating = _registry().updateFrame(changed);
    co_await updating;
}

QCoro::Task<> LocalServerAdapter::addFrameSourceConfig(QString frameId, FrameSourceConfig source)
{
    const std::optional<FrameConfig> frame = _registry().getFrame(frameId);
    if (!frame)
        co_return;
    FrameConfig changed = frame->withSourceConfig(source);
    auto updating = _registry().updateFrame(changed);
    co_await updating;
}

// The registry holds the change even when the store refuses it, so the frame
// is still woken to show it; the refusal is only logged.
static QCoro::Task<> updateKeepingGoing(FrameManager* frames, FrameConfig frame)
{
    auto updating = frames->updateFrameHeld(std::move(frame));
    const std::optional<QString> failure = co_await updating;
    if (failure)
        log(*failure);
}

// Needs the shared registry as well as the wake callback; without either it logs and changes
// nothing. An unknown frame is also only logged, so the caller sees no exception in these cases.
QCoro::Task<> LocalServerAdapter::pinImage(QString frameId, QString imagePath)
{
    if (!_sharedFrames || !_wake) {
        log(QStringLiteral("pinImage: no shared frame manager or wake callback (use server mode with shared deps)"));
        co_return;
    }
    const std::optional<FrameConfig> frame = _sharedFrames->getFrame(frameId);
    if (!frame) {
        log(QStringLiteral("pinImage: frame not found: ") + frameId);
        co_return;
    }
    // Held here: the adapter may be replaced while the registry saves.
    const ServerWakeCallback wake = _wake;
    FrameConfig pinned = frame->copyWith({.pinnedImagePath = imagePath});
    // The update is awaited before the wake, so a frame that reacts at once already finds the new
    // pin in the registry. From here on only locals and parameters are used.
    co_await updateKeepingGoing(_sharedFrames, pinned);
    wake(frameId, QStringLiteral("pin"));
    log(QStringLiteral("Pinned image for ") + frameId + QStringLiteral("; frame will fetch on next poll"));
}

QCoro::Task<> LocalServerAdapter::unpinImage(QString frameId)
{
    if (!_sharedFrames || !_wake) {
        log(QStringLiteral("unpinImage: no shared frame manager or wake callback"));
        co_return;
    }
    const std::optional<FrameConfig> frame = _sharedFrames->getFrame(frameId);
    if (!frame)
        co_return;
    // Copied before the wait for the same reason as in pinImage().
    const ServerWakeCallback wake = _wake;
    FrameConfig unpinned = frame->copyWith({.clearPinnedImagePath = true});
    co_await updateKeepingGoing(_sharedFrames, unpinned);
    wake(frameId, QStringLiteral("unpin"));
    log(QStringLiteral("Unpinned for ") + frameId);
}

// ---- Image sources ----

QCoro::Task<QList<ImageSourceConfig>> LocalServerAdapter::getSources()
{
    QList<ImageSourceConfig> configs;
    for (const std::shared_ptr<ImageSource>& source : _service->sources()) {
        ImageSourceConfig config;
        // The source type doubles as the id, so two sources of one type share an id;
        // removeSource() looks sources up by this same value.
        config.id = source->sourceType();
        config.type = source->sourceType();
        config.name = source->name();
        // Only a single-folder source has one path to show; for other types `path` stays unset and
        // the details are in `config`.
        if (const auto* folder = dynamic_cast<const LocalFolderSource*>(source.get()))
            config.path = folder->directory();
        config.config = source->getConfig();
        configs.append(config);
    }
    co_return configs;
}

// The source is fully configured before it joins the service, so a failed configuration or an
// unknown type leaves the source list as it was.
QCoro::Task<> LocalServerAdapter::addSource(ImageSourceConfig config)
{
    // Taken before the first wait. Destroying the adapter releases `_life`, which makes this token
    // expire.
    const std::weak_ptr<const char> alive = _life;
    std::shared_ptr<ImageSource> source;
    if (config.type == QLatin1String("local")) {
        auto folder = std::make_shared<LocalFolderSource>();
        Json settings = Json::object();
        settings["directory"] = config.path.value_or(QString()).toStdString();
        auto configuring = folder->configure(settings);
        co_await configuring;
        source = folder;
    } else if (config.type == QLatin1String("multi_folder")) {
        auto folders = std::make_shared<MultiFolderSource>();
        // Without a config the multi-folder source is added unconfigured.
        if (config.config) {
            Json settings = *config.config;
            auto configuring = folders->configure(settings);
            co_await configuring;
        }
        source = folders;
    } else {
        throw ServerError(QStringLiteral("Unknown source type: ") + config.type);
    }
    // `_service` may be gone after the waits above, so the token is checked before the member is
    // touched.
    if (alive.expired())
        throw ServerError(QStringLiteral("The in-process server closed while adding a source"));
    _service->addSource(source);
}

QCoro::Task<> LocalServerAdapter::removeSource(QString sourceId)
{
    // Removes the first source whose type matches and returns at once, so the loop never goes on
    // over a list that has just changed.
    for (const std::shared_ptr<ImageSource>& source : _service->sources()) {
        if (source->sourceType() == sourceId) {
            _service->removeSource(source);
            co_return;
        }
    }
    throw ServerError(QStringLiteral("Source not found: ") + sourceId);
}

QCoro::Task<> LocalServerAdapter::refreshSources()
{
    auto refreshing = _service->refreshAllSources();
    co_await refreshing;
}

QCoro::Task<BrowseResult> LocalServerAdapter::browseServerPath(std::optional<QString>)
{
    throw UnsupportedOperationError(
        QStringLiteral("browseServerPath is not supported in local mode. Use native file picker."));
    // Never reached, but the co_return makes this function a coroutine: the exception is kept in
    // the task and reaches the caller when it awaits, not at the call itself.
    BrowseResult unreachable;
    co_return unreachable;
}

// ---- Images ----

QCoro::Task<QList<TaveloImageInfo>> LocalServerAdapter::getImages(std::optional<QString>)
{
    // The screens list local photos through the image sources themselves.
    QList<TaveloImageInfo> none;
    co_return none;
}

// Gives the file without RAW conversion, unlike fetchThumbnail(). A missing file is turned into an
// error here; an unreadable one is already raised by readFileInWorker().
QCoro::Task<QByteArray> LocalServerAdapter::fetchImageBytes(QString imagePath)
{
    auto reading = readFileInWorker(imagePath);
    std::optional<QByteArray> bytes = co_await reading;
    if (!bytes)
        throw ServerError(QStringLiteral("Image not found: ") + imagePath);
    QByteArray result = std::move(*bytes);
    co_return result;
}

QCoro::Task<QByteArray> LocalServerAdapter::fetchThumbnail(QString imagePath, std::optional<int> size)
{
    const int edge = size.value_or(kDefaultThumbnailSize);
    // Only an absent size falls back to the default; an explicit 0 or a negative size is refused.
    if (edge < 1)
        throw ServerError(QStringLiteral("Invalid thumbnail size: ") + QString::number(edge));
    // Checked ahead of the branch so that a missing RAW file is reported as not found rather than
    // as a failed conversion.
    if (!QFileInfo::exists(imagePath))
        throw ServerError(QStringLiteral("Image not found: ") + imagePath);

    QByteArray encoded;
    if (EinkAppProcessor::isRawFile(imagePath)) {
        auto converting = EinkAppProcessor::convertRawFileToJpeg(imagePath);
        encoded = co_await converting;
    } else {
        auto reading = readFileInWorker(imagePath);
        std::optional<QByteArray> bytes = co_await reading;
        // Still possible after the check above: the file may have vanished since, or the path may
        // be a folder, which exists() accepts but readWholeFile() does not.
        if (!bytes)
            throw ServerError(QStringLiteral("Image not found: ") + imagePath);
        encoded = std::move(*bytes);
    }

    // Decoding a large photo takes a while: off the event loop.
    auto making = QtConcurrent::run([encoded, edge] { return makeThumbnail(encoded, edge); });
    ThumbnailOutcome outcome = co_await making;
    if (!outcome.error.isEmpty())
        throw ServerError(outcome.error);
    QByteArray jpeg = std::move(outcome.jpeg);
    co_return jpeg;
}

// ---- Per-image settings and AI-enhanced copies ----

QCoro::Task<std::optional<ImageEnhancementSettings>> LocalServerAdapter::getImageSettings(QString sourceId,
                                                                                          QString imagePath)
{
    // Settings without any custom value are reported as none, so callers need not tell defaults
    // from a missing entry.
    std::optional<ImageEnhancementSettings> settings = _settings->getSettings(sourceId, imagePath);
    if (!settings->hasCustomSettings())
        settings.reset();
    co_return settings;
}

QCoro::Task<> LocalServerAdapter::saveImageSettings(QString sourceId, QString imagePath,
                                                    ImageEnhancementSettings settings)
{
    auto updating = _settings->updateSettings(sourceId, imagePath, settings);
    co_await updating;
}

QCoro::Task<> LocalServerAdapter::removeImageSettings(QString sourceId, QString imagePath)
{
    auto removing = _settings->removeSettings(sourceId, imagePath);
    co_await removing;
}

QCoro::Task<std::optional<QString>> LocalServerAdapter::uploadAiEnhanced(QByteArray, QString, QString)
{
    // The copy already lies on this machine; its path is in the settings.
    co_return std::nullopt;
}

// Both downloadAiEnhanced() and deleteAiEnhanced() take their path from here, which keeps reads
// and deletions inside the copies folder.
std::optional<QString> LocalServerAdapter::_aiEnhancedCopy(const QString& sourceId, const QString& imagePath) const
{
    const std::optional<QString> named = _settings->getSettings(sourceId, imagePath).aiEnhancedPath;
    if (!named)
        return std::nullopt;
    std::optional<QString> copy = aiEnhancedCopyInside(*named, _aiEnhancedFolder);
    // Logged only when the named file exists, so a copy that is simply gone gives none quietly.
    if (!copy && QFileInfo::exists(*named))
        log(QStringLiteral("Ignoring an AI-enhanced copy outside ") + _aiEnhancedFolder + QStringLiteral(": ")
            + *named);
    return copy;
}

// The image path comes before the source id here, the reverse of _aiEnhancedCopy() and the
// settings methods. Both are QString, so the compiler would not notice a swap.
QCoro::Task<std::optional<QByteArray>> LocalServerAdapter::downloadAiEnhanced(QString imagePath, QString sourceId)
{
    const std::optional<QString> copy = _aiEnhancedCopy(sourceId, imagePath);
    if (!copy)
        co_return std::nullopt;
    // A copy that disappears between the lookup and this read gives none; one that exists but
    // cannot be read raises ServerError.
    auto reading = readFileInWorker(*copy);
    std::optional<QByteArray> bytes = co_await reading;
    co_return bytes;
}

// Deletes the file only; the path named in the settings is left as it is. Having no copy to delete
// counts as success.
QCoro::Task<> LocalServerAdapter::deleteAiEnhanced(QString imagePath, QString sourceId)
{
    const std::optional<QString> copy = _aiEnhancedCopy(sourceId, imagePath);
    if (!copy)
        co_return;
    QFile file(*copy);
    // A failed remove() matters only if the file is still there; when something else deleted it
    // first, the goal is already met.
    if (!file.remove() && file.exists())
        throw ServerError(QStringLiteral("Cannot delete ") + *copy + QStringLiteral(": ") + file.errorString());
}

// ---- Logs ----

QCoro::Task<QStringList> LocalServerAdapter::getLogHistory()
{
    QStringList lines = _service->logHistory();
    co_return lines;
}

} // namespace tavelo
