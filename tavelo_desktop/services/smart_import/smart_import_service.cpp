/*
 * Runs photo imports as coroutines on the event loop: an import sorts out duplicate, small and
 * blurry photos, asks a vision service about the rest, then groups the analysed records into
 * albums. The phases hand work to each other through _records, which is loaded from a JSON cache
 * file at the start of a run and saved at intervals, so a later run continues where an earlier one
 * stopped. Photo reading, hashing and decoding go to worker threads, while records, counters and
 * flags are changed on the coroutine side. init must settle the cache path before anything can be
 * saved; _run does this itself. Pausing and cancelling set flags that the phases look at between
 * photos.
 */
#include "tavelo_desktop/services/smart_import/smart_import_service.h"

#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/processing/photo_file.h"
#include "tavelo_desktop/services/processing/photo_intake.h"
#include "tavelo_desktop/services/processing/picture_memory_budget.h"
#include "tavelo_desktop/services/server_access/server_interface.h"
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/json_post.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/text_format.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

#include <chrono>
#include <exception>

namespace tavelo {
namespace {

// Counted in processed photos. _save rewrites the whole cache file, so a smaller interval loses
// less work in a crash but writes far more.
constexpr int kCleanupSaveEvery = 100;
constexpr int kCleanupYieldEvery = 50;
// Shorter than the cleanup interval because a lost answer would have to be requested, and paid
// for, again.
constexpr int kAiSaveEvery = 10;

// Reads what() as UTF-8, matching the toStdString() calls that fill the exceptions here, so file
// names and system messages with non-ASCII letters reach the log intact.
QString errorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

// Rounded to whole percent, without the sign: 1 of 3 gives "33". A whole of zero gives "0" instead
// of dividing by zero.
QString percent(int part, int whole) { return QString::number(whole > 0 ? part * 100.0 / whole : 0.0, 'f', 0); }

// A local file's bytes, and for a photo in the pre-cleanup its content hash;
// photos are read off the event loop.
struct LocalRead {
    QByteArray bytes;
    QString hash;  // only from readAndHash
    QString error; // empty on success
};

// Reports a failure in the error field instead of throwing, so the worker thread hands back a
// plain value and the caller decides what a failure means. It serves the cache file as well as
// photos.
LocalRead readLocal(const QString& path)
{
    LocalRead read;
    PhotoFileRead file = readPhotoFile(path);
    if (file.error) {
        read.error = *file.error;
        return read;
    }
    read.bytes = std::move(file.bytes);
    return read;
}

LocalRead readAndHash(const QString& path)
{
    LocalRead read = readLocal(path);
    // The hash covers the file's bytes, so two copies under different names get the same one.
    // After a failed read it stays empty; callers must look at error first.
    if (read.error.isEmpty())
        read.hash = QString::fromLatin1(QCryptographicHash::hash(read.bytes, QCryptographicHash::Sha256).toHex());
    return read;
}

// Room in the process's picture memory budget for decoding the photo whole,
// with the photo's kind, told once for the estimate and the decode.
struct RoomToDecode {
    // Optional so that the struct can exist before the kind is known. roomToDecode fills it before
    // returning, which is why callers dereference it without a test.
    std::optional<PhotoKind> kind;
    PictureMemoryBudget::Grant grant;
};

struct DecodeSize {
    std::optional<PhotoKind> kind;
    qint64 needed = 0;
};

// Takes the bytes by value so that they live in the coroutine's frame across its waits. The caller
// has to keep the returned grant until its decode has finished; letting go earlier would free
// budget for memory still in use.
QCoro::Task<RoomToDecode> roomToDecode(QByteArray bytes)
{
    // Telling the kind and estimating the memory look into the photo's bytes, so this too runs on
    // a worker thread.
    QFuture<DecodeSize> sizing = QtConcurrent::run([bytes] {
        DecodeSize size;
        size.kind = PhotoKind::of(bytes);
        // The encoded bytes stay in memory during the decode and count too: a 5 MB file whose
        // decode is estimated at 60 MB reserves 65 MB.
        size.needed = bytes.size() + PhotoIntake::memoryNeeded(bytes, *size.kind);
        return size;
    });
    const DecodeSize size = co_await sizing;
    PictureMemoryBudget::Reservation reserving = PictureMemoryBudget::shared().reserve(size.needed);
    RoomToDecode room;
    room.kind = size.kind;
    room.grant = co_await std::move(reserving);
    co_return room;
}

// What the size and blur tests found; decoded clear when the bytes are no picture.
struct Judgement {
    bool decoded = false;
    int width = 0;
    int height = 0;
    std::optional<double> blur; // only for a photo that may still pass
};

// Runs on a worker thread, so everything it needs comes in as arguments and nothing of the service
// is touched.
Judgement judge(const QByteArray& bytes, const PhotoKind& kind, int minWidth, int minHeight, bool duplicate)
{
    Judgement j;
    const QImage image = decodePhoto(bytes, kind);
    if (image.isNull())
        return j;
    j.decoded = true;
    // Measured after the EXIF rotation, so a 4000 by 3000 picture marked as turned on its side
    // counts as 3000 wide and 4000 high.
    j.width = image.width();
    j.height = image.height();
    // One short side is enough: with minimums of 1000 by 500, an 800 by 600 photo is too small. A
    // side exactly at its minimum passes.
    const bool tooSmall = j.width < minWidth || j.height < minHeight;
    // A duplicate or too small photo is already rejected, so the work of scoring its blur is saved
    // and blur stays unset.
    if (!duplicate && !tooSmall)
        j.blur = blurScore(image);
    return j;
}

} // namespace

SmartImportService::SmartImportService() : SmartImportService(Options()) {}

// _clock is initialised from the _options member because the parameter has been moved from by
// then. This needs _options to be declared before _clock in the class, as members are initialised
// in declaration order.
SmartImportService::SmartImportService(Options options)
    : _options(std::move(options)), _clock(_options.clock ? _options.clock : &Clock::system())
{
    // deleteLater leaves the deletion to the event loop, so the last owner may let go even while
    // one of the manager's own signals is being handled.
    _nam.reset(new QNetworkAccessManager, [](QNetworkAccessManager* nam) { nam->deleteLater(); });
}

SmartImportService::~SmartImportService() = default;

SmartImportService& SmartImportService::instance()
{
    // Never destroyed: a run may still be suspended when the process ends.
    static SmartImportService* service = new SmartImportService();
    return *service;
}

// Empty when the platform names no application data folder; init then leaves the cache path unset.
QString SmartImportService::defaultCacheFilePath()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return folder.isEmpty() ? QString() : QDir(folder).filePath(kCacheFileName);
}

void SmartImportService::_log(const QString& message) const { logLine(QStringLiteral("SmartImport"), message); }

// --- cache file --------------------------------------------------------------

QString SmartImportService::cacheFileLocation() const
{
    // The path settled by init wins over the stored preference, so a preference changed since then
    // does not make this name a file the service is not using. Before init it falls back to the
    // preference, then to the default.
    if (_cacheFilePath)
        return *_cacheFilePath;
    const QString stored = Preferences::instance().getString(kDataPathKey);
    return stored.isEmpty() ? defaultCacheFilePath() : stored;
}

// Settles the cache path and loads the file. The default path is written to the preferences on
// first use, so later starts find the same file. Since _run calls this each time, a run begins
// from what is on disk, not merely from what memory holds.
QCoro::Task<> SmartImportService::init()
{
    Preferences& preferences = Preferences::instance();
    QString path = preferences.getString(kDataPathKey);
    if (path.isEmpty()) {
        path = defaultCacheFilePath();
        if (!path.isEmpty())
            preferences.setValue(kDataPathKey, path);
    }
    if (path.isEmpty()) {
        // Storing a relative path would tie the cache to whatever folder the program starts in.
        _log(QStringLiteral("Error loading cache: no application data folder for the cache file"));
        co_return;
    }
    _cacheFilePath = path;
    _load();
}

// Needs _cacheFilePath to be set. Failures of any step are thrown to the handler below, so they
// share one way out: log the reason and move the file aside.
void SmartImportService::_load()
{
    const QString path = *_cacheFilePath;
    // A missing file is the normal first start, not an error; records already in memory stay.
    if (!QFileInfo::exists(path))
        return;
    try {
        const LocalRead read = readLocal(path);
        if (!read.error.isEmpty())
            throw std::runtime_error(read.error.toStdString());
        const std::optional<Json> json = parseJson(read.bytes);
        if (!json)
            throw std::runtime_error("the file is not valid JSON");
        if (!json->is_object())
            throw std::runtime_error("the file does not hold a JSON object");
        // Readable again: saves may replace it from now on.
        _cacheFileBlocked = false;
        std::optional<QString> version;
        // A missing or null version is accepted and shows as "null" in the log; another type marks
        // the file as unreadable.
        if (const auto it = json->find("version"); it != json->end() && !it->is_null()) {
            if (!it->is_string())
                throw std::runtime_error(std::string("\"version\" should be text, not ") + it->type_name());
            version = QString::fromStdString(it->get<std::string>());
        }
        const auto photos = json->find("photos");
        if (photos == json->end() || photos->is_null())
            return;
        if (!photos->is_object())
            throw std::runtime_error(std::string("\"photos\" should be an object, not ") + photos->type_name());
        // Emptied only after the file has proved to hold a photos object, so a file that fails the
        // checks above leaves the records in memory alone.
        _records.clear();
        for (auto member = photos->begin(); member != photos->end(); ++member)
            _records.put(QString::fromStdString(member.key()), PhotoAnalysisData::fromJson(member.value()));
        _log(QStringLiteral("Loaded %1 cached photo analyses (version: %2)")
                 .arg(_records.size())
                 .arg(version.value_or(QStringLiteral("null"))));
    } catch (const std::exception& e) {
        _log(QStringLiteral("Error loading cache: ") + errorText(e));
        // What could not be read stays on disk for the user, apart from the
        // file the next save writes.
        const QString aside = path + QStringLiteral(".unreadable-")
                              + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
        // QFile::rename refuses to replace an existing file, so a copy set aside earlier is not
        // overwritten. If the move fails, the file still sits at the cache path, and the blocked
        // flag keeps _save from writing over it.
        if (QFile::rename(path, aside))
            _log(QStringLiteral("Moved unreadable cache to ") + aside);
        else
            _cacheFileBlocked = true;
    }
}

// Logs its failures instead of throwing: a full disk costs the cache but does not stop the import,
// and _run can call this while handling another error without hiding it.
void SmartImportService::_save()
{
    try {
        if (!_cacheFilePath)
            throw std::runtime_error("the cache location is not settled (init was not called)");
        const QString path = *_cacheFilePath;
        if (_cacheFileBlocked) {
            // The block lasts as long as the unreadable file is there. Once it has been moved or
            // deleted, the next save lifts the block and writes normally.
            if (QFileInfo::exists(path))
                throw std::runtime_error("the existing file could not be read and is kept as it is");
            _cacheFileBlocked = false;
        }
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder))
            throw std::runtime_error("cannot create folder " + folder.toStdString());

        Json photos = Json::object();
        for (const auto& [key, record] : _records.entries())
            jsonAppendNewMember(photos, key.toStdString(), record.toJson()); // keys are unique
        Json document = Json::object();
        document["version"] = "1.0";
        document["embedding_model"] = kSmartImportEmbeddingModel.toStdString();
        document["updated_at"] = isoTime(_clock->now()).toStdString();
        document["photos"] = std::move(photos);

        // QSaveFile writes to a temporary file and puts it in place on commit, so a crash or
        // failed write leaves the previous cache whole.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error(file.errorString().toStdString());
        const QByteArray bytes = dumpJsonBytes(document);
        // A short write skips commit, and the temporary file is then dropped when the QSaveFile
        // goes out of scope.
        if (file.write(bytes) != bytes.size() || !file.commit())
            throw std::runtime_error(file.errorString().toStdString());
    } catch (const std::exception& e) {
        _log(QStringLiteral("Error saving cache: ") + errorText(e));
    }
}

// Empties the memory first, so the records are gone even if the file cannot be removed, which is
// only logged. It may be called while a run is suspended; _aiAnalysis therefore looks each record
// up again before using it.
QCoro::Task<> SmartImportService::clearCache()
{
    _records.clear();
    try {
        if (!_cacheFilePath)
            throw std::runtime_error("the cache location is not settled (init was not called)");
        const QString path = *_cacheFilePath;
        if (QFileInfo::exists(path)) {
            QFile file(path);
            if (!file.remove())
                throw std::runtime_error(file.errorString().toStdString());
            _log(QStringLiteral("Cache cleared"));
        }
    } catch (const std::exception& e) {
        _log(QStringLiteral("Error clearing cache: ") + errorText(e));
    }
    co_return;
}

// --- controls and progress ---------------------------------------------------

void SmartImportService::pause()
{
    // Without a run, or when already paused, nothing changes and no second paused report goes out.
    if (!_running || _paused)
        return;
    _paused = true;
    _log(QStringLiteral("Import paused"));
    _report(SmartImportPhase::paused);
}

// Takes effect when _waitWhilePaused next wakes, so up to one poll interval later. It sends no
// report itself; the phase that continues does.
void SmartImportService::resume()
{
    if (!_running || !_paused)
        return;
    _paused = false;
    _log(QStringLiteral("Import resumed"));
}

// Only sets flags: a request or decode under way finishes first, and the phase stops at its next
// check. Clearing _paused lets a paused run end as well. _run clears the flag again when it
// starts.
void SmartImportService::cancel()
{
    _cancelled = true;
    _paused = false;
    _log(QStringLiteral("Import cancelled"));
}

SmartImportProgress SmartImportService::progress(SmartImportPhase phase) const
{
    SmartImportProgress p;
    p.phase = phase;
    p.total = _counters.total;
    p.processed = _counters.processed;
    p.aiAnalyzed = _counters.aiAnalyzed;
    p.passed = _counters.passed;
    p.duplicates = _counters.duplicates;
    p.blurry = _counters.blurry;
    p.tooSmall = _counters.tooSmall;
    p.cost = _counters.cost;
    p.currentImage = _counters.currentImage;
    p.errors = _counters.errors;
    return p;
}

void SmartImportService::_report(SmartImportPhase phase) { progressReported.notify(progress(phase)); }

// Returns true when the run should go on and false when it was cancelled. It sleeps in steps,
// leaving the event loop free to deliver the resume or cancel that ends the loop.
QCoro::Task<bool> SmartImportService::_waitWhilePaused()
{
    const std::chrono::milliseconds step(_options.pausePollMs);
    while (_paused && !_cancelled) {
        QCoro::Task<> sleeping = QCoro::sleepFor(step);
        co_await sleeping;
    }
    const bool goOn = !_cancelled;
    co_return goOn;
}

// --- the run -----------------------------------------------------------------

QCoro::Task<SmartImportResult> SmartImportService::runImport(QList<TaveloImageInfo> extraImages, int minWidth,
                                                             int minHeight, double blurThreshold,
                                                             std::shared_ptr<ServerInterface> server,
                                                             ImageSourceManager& registry)
{
    // The registry's list is taken now, so the run never reads the registry
    // again while it is suspended.
    QList<TaveloImageInfo> work = registry.allImages();
    // Both counts are taken before the lists are joined, as they can't be told apart afterwards: 3
    // registry photos and 2 extra ones become one list of 5.
    const int fromRegistry = static_cast<int>(work.size());
    const int extra = static_cast<int>(extraImages.size());
    work += extraImages;
    return _run(std::move(work), fromRegistry, extra, minWidth, minHeight, blurThreshold, std::move(server));
}

// Each way out past the first check has to clear _running, or the service would refuse every later
// import. The cancelled, finished and failed paths each do so.
QCoro::Task<SmartImportResult> SmartImportService::_run(QList<TaveloImageInfo> work, int fromRegistry, int extra,
                                                        int minWidth, int minHeight, double blurThreshold,
                                                        std::shared_ptr<ServerInterface> server)
{
    if (_running)
        throw SmartImportError("Import already running");
    // Set before the first wait, so a second call during init is refused too.
    _running = true;
    std::exception_ptr failure;
    QString failureMessage;
    try {
        QCoro::Task<> loading = init();
        co_await loading;
        _paused = false;
        _cancelled = false;
        _aiSkippedForKey = false;
        _lastAlbumCount = 0;
        _minWidth = minWidth;
        _minHeight = minHeight;
        _blurThreshold = blurThreshold;
        // Counters start at zero for each run although the records carry over; _preCleanup counts
        // the known records in again.
        _counters = Counters();
        _counters.total = static_cast<int>(work.size());
        _log(QStringLiteral("Total images: %1 (%2 from manager, %3 additional)")
                 .arg(_counters.total)
                 .arg(fromRegistry)
                 .arg(extra));

        // A plain list searched in order, so the log names the sources as they first appear:
        // photos from A, B, A give "A: 2" and then "B: 1".
        std::vector<std::pair<QString, int>> perSource;
        int local = 0;
        int remoteOnly = 0;
        for (const TaveloImageInfo& image : work) {
            auto it = std::find_if(perSource.begin(), perSource.end(),
                                   [&](const auto& s) { return s.first == image.source; });
            if (it == perSource.end())
                perSource.emplace_back(image.source, 1);
            else
                ++it->second;
            // A photo with both a path and an address counts as local, in line with
            // _preCleanupPhoto, which goes to the server only when there is no path.
            if (image.localPath)
                ++local;
            else if (image.remoteUrl)
                ++remoteOnly;
        }
        for (const auto& [source, count] : perSource)
            _log(QStringLiteral("  %1: %2 images").arg(source, QString::number(count)));
        _log(QStringLiteral("Local path: %1, Remote only: %2").arg(local).arg(remoteOnly));
        if (local == 0 && remoteOnly == 0)
            _log(QStringLiteral("WARNING: No processable images found!"));
        else if (remoteOnly > 0 && !server)
            _log(QStringLiteral("WARNING: %1 remote images but no server connection!").arg(remoteOnly));

        _report(SmartImportPhase::starting);

        _log(QStringLiteral("Starting Phase 1: Pre-cleanup on %1 photos").arg(_counters.total));
        QCoro::Task<> cleanup = _preCleanup(std::move(work), server);
        co_await cleanup;
        // A cancelled cleanup returns normally, so the flag has to be asked here; without this
        // test the paid phase would still begin.
        if (!_cancelled) {
            _log(QStringLiteral("Starting Phase 2: AI Analysis on %1 photos").arg(_counters.passed));
            QCoro::Task<> analysis = _aiAnalysis(server);
            co_await analysis;
        }
        if (_cancelled) {
            // Keeps what was judged and paid for since the last periodic save.
            _save();
            _running = false;
            co_return SmartImportResult{true, {}};
        }

        _log(QStringLiteral("Starting Phase 3: Creating smart albums"));
        QList<SmartAlbumData> albums = _createAlbums(); // saves the cache
        // Cleared before the final report, so a listener that starts another import from it is not
        // refused.
        _running = false;
        _lastAlbumCount = static_cast<int>(albums.size());
        _report(SmartImportPhase::complete);
        co_return SmartImportResult{false, std::move(albums)};
    } catch (const std::exception& e) {
        // Kept as an exception_ptr so that the caller gets the original exception with its own
        // type once the state is reset and the records are saved.
        failure = std::current_exception();
        failureMessage = errorText(e);
    } catch (...) {
        failure = std::current_exception();
        failureMessage = QStringLiteral("unknown error");
    }
    _log(QStringLiteral("Import error: ") + failureMessage);
    _running = false;
    _save();
    std::rethrow_exception(failure);
}

QCoro::Task<> SmartImportService::_preCleanup(QList<TaveloImageInfo> work, std::shared_ptr<ServerInterface> server)
{
    _report(SmartImportPhase::preCleanup);
    // First photo key per content hash, for this phase only.
    QHash<QString, QString> firstByHash;
    // Photos are handled one at a time, so counters and firstByHash need no lock.
    for (const TaveloImageInfo& image : work) {
        QCoro::Task<bool> waiting = _waitWhilePaused();
        const bool goOn = co_await waiting;
        if (!goOn)
            co_return;

        const QString key = image.exclusionKey();
        // Without a server a remote photo cannot be judged. It gets no record, so a later run with
        // a connection still takes it up.
        if (!image.localPath && !server) {
            ++_counters.processed;
            continue;
        }
        // A photo judged before keeps its verdict and is not read or decoded again; its flags only
        // feed this run's counters. This is what makes a repeated import quick.
        if (const PhotoAnalysisData* known = _records.find(key); known && known->preCleanupDone) {
            _counters.duplicates += known->isDuplicate ? 1 : 0;
            _counters.blurry += known->isBlurry ? 1 : 0;
            _counters.tooSmall += known->isTooSmall ? 1 : 0;
            _counters.passed += known->passedPreCleanup ? 1 : 0;
            ++_counters.processed;
            _report(SmartImportPhase::preCleanup);
            continue;
        }
        if (image.localPath && !QFileInfo::exists(*image.localPath)) {
            ++_counters.processed;
            _report(SmartImportPhase::preCleanup);
            continue;
        }

        // One bad photo must not end the run. _preCleanupPhoto stores its record as its last step,
        // so a photo that throws has no new record and is tried again next time.
        try {
            QCoro::Task<> judging = _preCleanupPhoto(image, server, &firstByHash);
            co_await judging;
        } catch (const std::exception& e) {
            _log(QStringLiteral("Pre-cleanup error for ") + key + QStringLiteral(": ") + errorText(e));
            ++_counters.errors;
        }

        ++_counters.processed;
        _report(SmartImportPhase::preCleanup);
        if (_counters.processed % kCleanupSaveEvery == 0) {
            _save();
            _log(QStringLiteral("Progress: %1 / %2 (%3%)")
                     .arg(_counters.processed)
                     .arg(_counters.total)
                     .arg(percent(_counters.processed, _counters.total)));
        }
        // Sleeping hands control back to the event loop, so the program stays responsive during a
        // long list.
        if (_counters.processed % kCleanupYieldEvery == 0) {
            const std::chrono::milliseconds yield(_options.yieldMs);
            QCoro::Task<> yielding = QCoro::sleepFor(yield);
            co_await yielding;
        }
    }
    firstByHash.clear();
    _save();
    _log(QStringLiteral("Pre-cleanup complete: %1 dupes, %2 blurry, %3 small, %4 passed")
             .arg(_counters.duplicates)
             .arg(_counters.blurry)
             .arg(_counters.tooSmall)
             .arg(_counters.passed));
}

// Judges one photo and stores its record. The image is taken by value to live across the waits;
// firstByHash points into the caller's frame, which stays alive because the caller awaits this
// task.
QCoro::Task<> SmartImportService::_preCleanupPhoto(TaveloImageInfo image, std::shared_ptr<ServerInterface> server,
                                                   QHash<QString, QString>* firstByHash)
{
    const QString key = image.exclusionKey();
    QByteArray bytes;
    QString hash;
    qint64 modified = 0;
    if (!image.localPath) {
        _counters.currentImage = shortImageName(key);
        _report(SmartImportPhase::preCleanup);
        const std::optional<int> size = kServerThumbnailSize;
        bool haveThumbnail = false;
        QString thumbnailError;
        try {
            QCoro::Task<QByteArray> fetching = server->fetchThumbnail(key, size);
            bytes = co_await fetching;
            haveThumbnail = true;
        } catch (const std::exception& e) {
            thumbnailError = errorText(e);
        }
        // The full image is fetched outside the handler because C++ allows no co_await inside a
        // catch block, hence the flag. If this fetch fails too, the exception goes to _preCleanup,
        // which counts the error.
        if (!haveThumbnail) {
            _log(QStringLiteral("Failed to fetch thumbnail, trying full image: ") + thumbnailError);
            QCoro::Task<QByteArray> fetching = server->fetchImageBytes(key);
            bytes = co_await fetching;
        }
        // Remote photos are told apart by key, not by content, so two with different keys are
        // never taken for duplicates of each other. The prefix keeps these values apart from the
        // hexadecimal hashes of local files.
        hash = QStringLiteral("remote:") + key;
        modified = _clock->now().toMSecsSinceEpoch();
    } else {
        const QString path = *image.localPath;
        QFuture<LocalRead> reading = QtConcurrent::run([path] { return readAndHash(path); });
        LocalRead read = co_await reading;
        if (!read.error.isEmpty())
            throw std::runtime_error(read.error.toStdString());
        bytes = std::move(read.bytes);
        hash = read.hash;
        modified = QFileInfo(path).lastModified().toMSecsSinceEpoch();
    }

    PhotoAnalysisData record(key, hash, modified);
    // The first photo with a hash becomes the original and later ones point to its key. With files
    // a, b, c of equal content, both b and c get a as duplicateOf.
    if (const auto first = firstByHash->constFind(hash); first == firstByHash->cend()) {
        firstByHash->insert(hash, key);
    } else {
        record.isDuplicate = true;
        record.duplicateOf = *first;
        ++_counters.duplicates;
    }

    // Local copies let the worker's lambda capture plain values instead of reading the service's
    // members from another thread.
    const int minWidth = _minWidth;
    const int minHeight = _minHeight;
    const bool duplicate = record.isDuplicate;
    QCoro::Task<RoomToDecode> making = roomToDecode(bytes);
    RoomToDecode room = co_await std::move(making);
    const PhotoKind kind = *room.kind;
    QFuture<Judgement> judging = QtConcurrent::run(
        [bytes, kind, minWidth, minHeight, duplicate] { return judge(bytes, kind, minWidth, minHeight, duplicate); });
    const Judgement judgement = co_await judging;
    // Given back as soon as the decoded picture is gone, so other work waiting for picture memory
    // need not wait for the rest of this function.
    room.grant.release();
    // Bytes that do not decode leave the size and blur marks unset, as nothing was measured.
    if (judgement.decoded) {
        record.width = judgement.width;
        record.height = judgement.height;
        if (judgement.width < _minWidth || judgement.height < _minHeight) {
            record.isTooSmall = true;
            ++_counters.tooSmall;
        }
    }
    if (judgement.blur) {
        record.blurScore = *judgement.blur;
        // A score equal to the threshold passes: with a threshold of 100, 99.9 is blurry and 100
        // is not.
        if (*judgement.blur < _blurThreshold) {
            record.isBlurry = true;
            ++_counters.blurry;
        }
    }
    record.passedPreCleanup = !record.isDuplicate && !record.isTooSmall && !record.isBlurry;
    if (record.passedPreCleanup)
        ++_counters.passed;
    record.preCleanupDone = true;
    _records.put(key, std::move(record));
}

QCoro::Task<> SmartImportService::_aiAnalysis(std::shared_ptr<ServerInterface> server)
{
    _report(SmartImportPhase::aiAnalysis);
    QCoro::Task<AiCredentials> loadingKeys = getAiCredentials();
    const AiCredentials credentials = co_await loadingKeys;
    // A missing key is no failure: the phase ends quietly, and albums are still built from records
    // analysed in earlier runs. The flag remembers why nothing was asked.
    if (!credentials.hasOpenAi()) {
        _log(QStringLiteral("No OpenAI API key configured - skipping AI analysis"));
        _aiSkippedForKey = true;
        co_return;
    }
    const QString apiKey = *credentials.openaiApiKey;

    // Keys are gathered first because the records may change during the waits below, which would
    // break a loop running over them directly.
    QStringList candidates;
    for (const auto& [key, record] : _records.entries()) {
        if (record.passedPreCleanup && !record.aiAnalysisDone)
            candidates << key;
    }
    _log(QStringLiteral("%1 photos need AI analysis").arg(candidates.size()));

    for (const QString& key : std::as_const(candidates)) {
        QCoro::Task<bool> waiting = _waitWhilePaused();
        const bool goOn = co_await waiting;
        if (!goOn)
            co_return;
        const PhotoAnalysisData* held = _records.find(key);
        if (!held)
            continue; // the cache was cleared meanwhile
        // A copy, since a pointer into the records may not outlive the next wait: clearing or
        // adding records can invalidate it.
        PhotoAnalysisData record = *held;
        const QString path = record.filePath;

        bool skipped = false;
        try {
            QByteArray bytes;
            // The same field serves as local path and as server key; whether a file exists under
            // it decides which way the photo is fetched.
            if (QFileInfo(path).isFile()) {
                QFuture<LocalRead> reading = QtConcurrent::run([path] { return readLocal(path); });
                LocalRead read = co_await reading;
                if (!read.error.isEmpty())
                    throw std::runtime_error(read.error.toStdString());
                bytes = std::move(read.bytes);
            } else if (server) {
                QCoro::Task<QByteArray> fetching = server->fetchImageBytes(path);
                bytes = co_await fetching;
            } else {
                skipped = true;
            }
            QByteArray base64;
            if (!skipped) {
                QCoro::Task<RoomToDecode> making = roomToDecode(bytes);
                // room stays in scope until the JPEG is ready, so its grant covers the whole
                // decode in visionJpeg.
                const RoomToDecode room = co_await std::move(making);
                const PhotoKind kind = *room.kind;
                QFuture<QByteArray> preparing =
                    QtConcurrent::run([bytes, kind] { return visionJpeg(bytes, kind).toBase64(); });
                base64 = co_await preparing;
                skipped = base64.isEmpty();
            }
            if (!skipped) {
                QCoro::Task<std::optional<Json>> asking = _askVision(apiKey, base64);
                const std::optional<Json> answer = co_await asking;
                if (answer) {
                    // If the answer has a member of the wrong type this throws before the record
                    // is stored, so the held record stays unanalysed and the photo is a candidate
                    // again next run.
                    applyVisionAnswer(record, *answer);
                    _counters.cost += kCostPerAnalysis;
                }
                _records.put(key, std::move(record));
            }
        } catch (const std::exception& e) {
            _log(QStringLiteral("AI analysis error for ") + path + QStringLiteral(": ") + errorText(e));
        }

        // Counts candidates dealt with, including failed and skipped ones, so the logged
        // percentage can reach 100.
        ++_counters.aiAnalyzed;
        // No request was sent for a skipped photo, so the pause between requests below is not
        // needed.
        if (skipped)
            continue;
        _report(SmartImportPhase::aiAnalysis);
        if (_counters.aiAnalyzed % kAiSaveEvery == 0) {
            _save();
            _log(QStringLiteral("AI Progress: %1 / %2 (%3%)")
                     .arg(_counters.aiAnalyzed)
                     .arg(candidates.size())
                     .arg(percent(_counters.aiAnalyzed, static_cast<int>(candidates.size()))));
        }
        const std::chrono::milliseconds spacing(_options.requestSpacingMs);
        QCoro::Task<> spacingWait = QCoro::sleepFor(spacing);
        co_await spacingWait;
    }
    _save();
    _log(QStringLiteral("AI analysis complete: %1 photos, $%2 cost")
             .arg(_counters.aiAnalyzed)
             .arg(QString::number(_counters.cost, 'f', 2)));
}

// Returns the answer object, or nothing when the request or its reading fails. Standard exceptions
// are logged here and go no further, so one failed request costs one photo and not the phase.
QCoro::Task<std::optional<Json>> SmartImportService::_askVision(QString apiKey, QByteArray jpegBase64)
{
    try {
        QUrl url = _options.apiHost;
        // One trailing slash is dropped to avoid a double one: a configured path of "/proxy/" or
        // "/proxy" both lead to "/proxy/v1/chat/completions", and an empty path to
        // "/v1/chat/completions".
        const QString basePath = url.path().endsWith(QLatin1Char('/')) ? url.path().chopped(1) : url.path();
        url.setPath(basePath + QStringLiteral("/v1/chat/completions"));
        QNetworkRequest request(url);
        // The key goes to the configured host only, never to where it redirects.
        setSecretHeader(request, "Authorization", "Bearer " + apiKey.toUtf8());
        request.setTransferTimeout(_options.visionTimeoutMs);

        const QByteArray payload = dumpJsonBytes(visionRequestBody(QString::fromLatin1(jpegBase64)));
        QCoro::Task<PostAnswer> posting = postJson(_nam, request, payload);
        const PostAnswer posted = co_await std::move(posting);
        const int status = posted.status;
        const QByteArray& body = posted.body;
        if (status != 200) {
            _log(QStringLiteral("Vision API error: %1 ").arg(status) + QString::fromUtf8(body));
            co_return std::nullopt;
        }
        const std::optional<Json> parsed = parseJson(body);
        if (!parsed)
            throw std::runtime_error("the response is not JSON");
        // Each level is tested for presence and type before it is entered, so an unexpected answer
        // ends in the clear error below instead of an invalid access to the JSON.
        const Json* content = nullptr;
        if (parsed->is_object() && parsed->contains("choices") && (*parsed)["choices"].is_array()
            && !(*parsed)["choices"].empty()) {
            const Json& first = (*parsed)["choices"][0];
            if (first.is_object() && first.contains("message") && first["message"].is_object()
                && first["message"].contains("content"))
                content = &first["message"]["content"];
        }
        if (!content || !content->is_string())
            throw std::runtime_error("the response holds no message text");
        std::optional<Json> answer = parseVisionContent(QString::fromStdString(content->get<std::string>()));
        co_return answer;
    } catch (const std::exception& e) {
        _log(QStringLiteral("Vision API error: ") + errorText(e));
    }
    co_return std::nullopt;
}

QList<SmartAlbumData> SmartImportService::_createAlbums()
{
    _report(SmartImportPhase::autoAlbums);
    QList<SmartAlbumData> albums = buildSmartAlbums(_records);
    // Has to follow buildSmartAlbums, which adds album keys to the records; saving earlier would
    // leave those keys out of the file.
    _save();
    return albums;
}

} // namespace tavelo
