/*
 * Keeps firmware images for the panel models on disk, with at most one stable and one preview
 * entry per model, and decides which image a frame may be given. initialize reads the saved index,
 * then walks the models: fetchVersions fills the release lists, and downloadFirmware brings in
 * what is missing, records it and saves the index. The serving methods match the release on offer
 * against the recorded entries and check the image's digest, so they answer nothing for a model
 * whose list has not been fetched. Coroutines hold a weak reference to _life and test it before
 * touching the cache again after a co_await.
 */
#include "tavelo_shared/services/firmware_cache.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/reply_ptr.h"

#include "tavelo_shared/services/firmware_files.h"
#include "tavelo_shared/services/firmware_version_order.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/text_format.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtConcurrent/QtConcurrentRun>

namespace tavelo {
namespace {

// A cached "13_inch" image this small is damaged.
constexpr qint64 kMinIntact13InchBytes = 1'000'000;

// Binary megabytes with one decimal, for status texts: 1,572,864 bytes gives "1.5".
QString mib(qint64 bytes) { return QString::number(static_cast<double>(bytes) / 1024.0 / 1024.0, 'f', 1); }

// The first match in list order wins, with no comparison of version numbers. fetchVersions asks
// the server for the newest creation date first, so the order of the rows decides the choice.
std::optional<FirmwareVersion> firstEnabled(const QList<FirmwareVersion>& list, bool preview)
{
    for (const FirmwareVersion& v : list) {
        if (v.isEnabled && v.isPreview == preview)
            return v;
    }
    return std::nullopt;
}

// Counts a running download for as long as it lives, unless the counter's owner went first.
class DownloadScope
{
public:
    // The counter is a member of the owner and is held by reference, so the weak pointer has to
    // come from that same owner: it tells the destructor whether the reference may still be used.
    DownloadScope(int& counter, std::weak_ptr<const char> ownerLife)
        : _counter(counter), _ownerLife(std::move(ownerLife))
    {
        ++_counter;
    }
    // Runs when the coroutine frame ends, on whichever return path. If the cache was destroyed
    // while the download waited, the counter went with it and must not be written.
    ~DownloadScope()
    {
        if (!_ownerLife.expired())
            --_counter;
    }
    // A copy would count down a second time for one download.
    DownloadScope(const DownloadScope&) = delete;
    DownloadScope& operator=(const DownloadScope&) = delete;

private:
    int& _counter;
    std::weak_ptr<const char> _ownerLife;
};

} // namespace

// ---- CachedModelMap ----

const CachedModelInfo* CachedModelMap::find(const QString& model) const
{
    // The pointer returned leads into the map's own storage. Adding or removing an entry can
    // invalidate it, so callers copy what they need before they change the map or co_await.
    for (const auto& [key, info] : _entries) {
        if (key == model)
            return &info;
    }
    return nullptr;
}

void CachedModelMap::set(const QString& model, CachedModelInfo info)
{
    // A known model keeps its place and gets the new value; a new model goes last. The order shows
    // in the list of models that initialize reports.
    for (auto& [key, value] : _entries) {
        if (key == model) {
            value = std::move(info);
            return;
        }
    }
    _entries.emplace_back(model, std::move(info));
}

void CachedModelMap::remove(const QString& model)
{
    std::erase_if(_entries, [&](const auto& e) { return e.first == model; });
}

// ---- SharedFirmwareCache ----

SharedFirmwareCache::SharedFirmwareCache(QString rootPath, CloudBackendSettings backend, Clock* clock)
    : _rootPath(std::move(rootPath)), _backend(std::move(backend)), _clock(clock ? clock : &Clock::system()),
      _nam(std::make_unique<QNetworkAccessManager>())
{
}

SharedFirmwareCache::~SharedFirmwareCache()
{
    // Requests still on their way end now, as cancelled: the manager would delete their
    // replies without a "finished", leaving whoever awaits one waiting for ever. Each awaiting
    // coroutine goes on at once, finds the cache gone and stops without touching it.
    _life.reset();
    // The list is taken before the first abort, because aborting resumes coroutines that own these
    // replies. Network replies are children of their manager, so its direct children are the ones
    // to end.
    const auto replies = _nam->findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly);
    for (QNetworkReply* reply : replies)
        reply->abort();
}

// With the root "/data", the index lies at "/data/firmware_cache/cache_info.json" and a model's
// images lie in a folder named after the model beside it.
QString SharedFirmwareCache::cacheFolder() const { return _rootPath + QStringLiteral("/firmware_cache"); }
QString SharedFirmwareCache::modelFolder(const QString& model) const
{
    return cacheFolder() + QLatin1Char('/') + model;
}
QString SharedFirmwareCache::indexPath() const { return cacheFolder() + QStringLiteral("/cache_info.json"); }

// The version passes through safeFileNamePart, while the model goes into the path as it stands.
// Methods that take a model from outside therefore test it with isKnownPanelModel before they
// touch the file.
QString SharedFirmwareCache::imagePath(const QString& version, const QString& model) const
{
    return modelFolder(model) + QStringLiteral("/firmware_v") + safeFileNamePart(version) + QStringLiteral(".bin");
}

bool SharedFirmwareCache::isNewerVersion(const QString& a, const QString& b) { return isNewerFirmwareVersion(a, b); }

void SharedFirmwareCache::_status(const QString& text)
{
    if (onStatus)
        onStatus(text);
}

// The value is stored even when nobody listens. A download starts it at 0 and sets it to 1 when it
// ends, also after a failure, so 1 means finished and not succeeded.
void SharedFirmwareCache::_progress(double value)
{
    _downloadProgress = value;
    if (onProgress)
        onProgress(value);
}

void SharedFirmwareCache::_log(const QString& text)
{
    if (onLog)
        onLog(text);
}

// One model's stable entry is held twice: in the map, and in the pair _cachedVersion and
// _cachedPath. Stable entries go through here and _removeStable so that both copies change
// together; a direct change to the map has to take care of the pair itself.
void SharedFirmwareCache::_recordStable(const QString& model, const CachedModelInfo& info)
{
    _stableByModel.set(model, info);
    if (model == kFirmwareModel13) {
        _cachedPath = info.path;
        _cachedVersion = info.version;
    }
}

void SharedFirmwareCache::_removeStable(const QString& model)
{
    _stableByModel.remove(model);
    if (model == kFirmwareModel13) {
        _cachedPath.reset();
        _cachedVersion.reset();
    }
}

// ---- Lists ----

std::optional<QString> SharedFirmwareCache::fetchError(const QString& model) const
{
    // No value means that the last completed fetch for this model went well or that none has
    // completed yet. It lets a caller tell a failed fetch from an empty list, since fetchVersions
    // returns an empty list for both.
    const auto found = _fetchErrors.constFind(model);
    if (found == _fetchErrors.constEnd())
        return std::nullopt;
    return *found;
}

QCoro::Task<QList<FirmwareVersion>> SharedFirmwareCache::fetchVersions(QString model)
{
    // The model is percent-encoded so that a character such as "&" in it stays part of the filter
    // value and does not start a new query parameter.
    const QString query =
        QStringLiteral(
            "/rest/v1/firmware_updates?select=version,storage_path,is_preview,is_enabled,binary_size,created_at,"
            "display_model,rollout_percentage,channel,checksum_sha256&display_model=eq.%1&order=created_at.desc")
            .arg(QString::fromLatin1(QUrl::toPercentEncoding(model)));
    QNetworkRequest request(_backend.url(query));
    _backend.addRestHeaders(request);
    request.setTransferTimeout(_listTimeoutMs);

    // Taken before the wait: afterwards the cache may be gone, and then neither its members nor
    // _life itself can be read.
    const std::weak_ptr<const char> alive = _life;
    ReplyPtr reply(_nam->get(request));
    const PeerAnswer answer = co_await readPeerAnswer(reply.get());
    if (alive.expired())
        co_return {};

    // A failure records its reason but leaves _versionsByModel alone, so the list from an earlier
    // successful fetch goes on deciding what is offered.
    const auto failed = [this, &model](const QString& reason) {
        _fetchErrors.insert(model, reason);
        _log(QStringLiteral("Error fetching firmware versions: ") + reason);
    };
    if (!answer.whole()) {
        failed(answer.errorText);
        co_return {};
    }
    // A complete answer can still be a refusal, so the status is tested apart from the transfer.
    // Anything but 200 is a failure here, other 2xx codes included.
    if (answer.status != 200) {
        _fetchErrors.insert(model, QStringLiteral("the release list answered %1").arg(answer.status));
        _log(QStringLiteral("Failed to fetch firmware versions: %1").arg(answer.status));
        co_return {};
    }
    const auto body = parseJson(answer.body);
    if (!body || !body->is_array()) {
        failed(QStringLiteral("the answer is not a list"));
        co_return {};
    }
    QList<FirmwareVersion> list;
    // One row that cannot be read throws and fails the whole fetch; no partly filled list is
    // stored or returned.
    try {
        const Json kept = offerableFirmwareRows(*body, model);
        for (const Json& row : kept)
            list.append(FirmwareVersion::fromJson(row));
    } catch (const std::exception& e) {
        failed(QString::fromUtf8(e.what()));
        co_return {};
    }
    _fetchErrors.remove(model);
    // offerableFirmwareRows may leave rows out, which is not an error. With 5 rows received and 3
    // kept, the log says 3 of 5.
    if (list.size() < static_cast<qsizetype>(body->size())) {
        _log(QStringLiteral("Firmware list for %1: %2 of %3 rows may be offered")
                 .arg(model)
                 .arg(list.size())
                 .arg(body->size()));
    }
    _versionsByModel.insert(model, list);
    co_return list;
}

QList<FirmwareVersion> SharedFirmwareCache::versionsFor(const QString& model) const
{
    // An empty list for a model that has no successful fetch yet.
    return _versionsByModel.value(model);
}

std::optional<FirmwareVersion> SharedFirmwareCache::firmwareToOffer(const QString& model, bool enablePreview) const
{
    const QList<FirmwareVersion> list = versionsFor(model);
    const auto stable = firstEnabled(list, false);
    if (!enablePreview)
        return stable;
    // A preview is offered when there is no enabled stable release or when its version is newer
    // than the stable one. With stable 1.4.0, a preview 1.5.0 is chosen; a preview that is not
    // newer loses to the stable release.
    const auto preview = firstEnabled(list, true);
    if (!preview)
        return stable;
    if (!stable)
        return preview;
    return isNewerVersion(preview->version, stable->version) ? preview : stable;
}

// ---- Downloads ----

QCoro::Task<FirmwareDownloadResult> SharedFirmwareCache::downloadFirmware(FirmwareVersion release, QString model)
{
    // Refused before any request or folder is made: an image stored under the wrong model would
    // later be served to frames with another panel.
    if (release.namedModel() != model) {
        _status(QStringLiteral("Download refused: v%1 is not the %2 firmware").arg(release.version, model));
        co_return FirmwareDownloadResult::failed(
            QStringLiteral("firmware row %1 is not named for %2").arg(release.storagePath, model));
    }
    // Firmware runs on the frame: an image nobody vouched for is never kept.
    if (!release.checksum) {
        _status(QStringLiteral("Download refused: v%1 has no published checksum").arg(release.version));
        co_return FirmwareDownloadResult::failed(
            QStringLiteral("firmware v%1 (%2) has no published checksum").arg(release.version, model));
    }

    const std::weak_ptr<const char> alive = _life;
    // Lives in the coroutine frame, so the download counts as running through every wait below and
    // is counted down on each return path.
    DownloadScope scope(_activeDownloads, alive);
    _progress(0);

    const QUrl url = _backend.url(QStringLiteral("/storage/v1/object/public/firmware-binaries/") + release.storagePath);
    _log(QStringLiteral("Downloading from: %1 (model: %2)").arg(url.toString(), model));
    QNetworkRequest request(url);
    _backend.addKeyHeader(request);
    // Storage may send the image on to a signed address elsewhere: it goes there without the key.
    sendOnWithoutSecrets(request);
    request.setRawHeader("Cache-Control", "no-cache");
    // A stalled transfer ends, so a hung download cannot hold the cache busy.
    request.setTransferTimeout(_downloadTimeoutMs);

    // The name depends on version and model alone, so fetching the same version again writes to
    // the same path. That is why the remembered digest is dropped further down.
    const QString newPath = imagePath(release.version, model);
    if (!QDir().mkpath(modelFolder(model))) {
        const QString error = QStringLiteral("cannot create %1").arg(modelFolder(model));
        _progress(1);
        _status(QStringLiteral("Download failed: ") + error);
        co_return FirmwareDownloadResult::failed(error);
    }
    ReplyPtr reply(_nam->get(request));
    // Progress only when the answer stated its length (Qt fills in a total at the end otherwise).
    QNetworkReply* raw = reply.get();
    // The reply is also the context object, so the connection ends with it. The alive test guards
    // `this`, because the reply can still signal while the cache is being destroyed. 250 of 1000
    // bytes reports 0.25.
    QObject::connect(raw, &QNetworkReply::downloadProgress, raw, [this, raw, alive](qint64 received, qint64 total) {
        if (!alive.expired() && total > 0 && raw->header(QNetworkRequest::ContentLengthHeader).isValid())
            _progress(static_cast<double>(received) / static_cast<double>(total));
    });
    // Written to its place as it comes, and kept there only when it matches its checksum.
    const FileChecks published{std::nullopt, release.checksum};
    const FileDownload download =
        co_await downloadPeerFile(raw, newPath, AnswerBounds{kFirmwareAnswerLimit, _downloadDeadlineMs}, published);
    // Returns without a status or progress call, since both are members of the cache that no
    // longer exists.
    if (alive.expired())
        co_return FirmwareDownloadResult::failed(QStringLiteral("the firmware cache was closed"));

    // From here an empty text stands for success: the index is changed only when no case below has
    // set a reason. A failed download therefore leaves the recorded entries as they were.
    QString error;
    switch (download.check) {
    case FileDownload::Check::saved: break;
    case FileDownload::Check::notOk: error = QStringLiteral("Download failed: %1").arg(download.answer.status); break;
    case FileDownload::Check::wrongSize:
    case FileDownload::Check::wrongDigest:
        error = QStringLiteral("firmware v%1 (%2) failed its checksum after download").arg(release.version, model);
        break;
    case FileDownload::Check::notWritten:
        error = QStringLiteral("cannot write %1: %2").arg(newPath, download.writeError);
        break;
    case FileDownload::Check::notWhole: error = download.answer.errorText; break;
    }

    if (error.isEmpty()) {
        // The new image is on disk; only now does the index point at it, and
        // only then do the old images go.
        const CachedModelInfo info{release.version, newPath};
        // The entry of the other kind, preview for a stable release and stable for a preview,
        // whose image must survive the clean-up.
        const CachedModelInfo* other = nullptr;
        if (release.isPreview) {
            _previewByModel.set(model, info);
            other = _stableByModel.find(model);
        } else {
            _recordStable(model, info);
            other = _previewByModel.find(model);
        }
        // The path is copied, so the clean-up does not depend on a pointer into the map.
        const QString keepOther = other ? other->path : QString();
        saveIndex();
        // Leaves at most two images for the model. If stable 1.5 replaces 1.4 while preview 1.6 is
        // recorded, 1.5 and 1.6 stay and 1.4 is removed.
        _cleanModelFolder(model, newPath, keepOther);
        // The file under this path may have been rewritten, so a digest remembered for it no
        // longer counts and the next check reads the file again.
        _verified.remove(newPath);
        _status(QStringLiteral("Firmware v%1 cached (%2 MB, %3)").arg(release.version, mib(download.size), model));
    }

    _progress(1);
    if (!error.isEmpty()) {
        _status(QStringLiteral("Download failed: ") + error);
        co_return FirmwareDownloadResult::failed(error);
    }
    co_return FirmwareDownloadResult{};
}

// Deletes the model's ".bin" files except the two given paths. An empty keepB matches no file, so
// it simply keeps nothing more. Other file types in the folder are left alone.
void SharedFirmwareCache::_cleanModelFolder(const QString& model, const QString& keepA, const QString& keepB)
{
    QDir dir(modelFolder(model));
    const auto files = dir.entryInfoList({QStringLiteral("*.bin")}, QDir::Files | QDir::Hidden);
    for (const QFileInfo& f : files) {
        // Paths are compared as text. The match works because imagePath starts from the same
        // modelFolder as this directory.
        const QString path = dir.filePath(f.fileName());
        if (path == keepA || path == keepB)
            continue;
        QFile::remove(path);
        _verified.remove(path);
    }
}

// Hashing a whole image is slow, so the computed digest is remembered per path together with the
// file's size and modification time. While both are unchanged the file is not read again; if
// either differs, it is hashed anew within this call.
bool SharedFirmwareCache::_fileMatchesDigest(const QString& path, const QString& digest)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return false;
    auto it = _verified.constFind(path);
    if (it == _verified.constEnd() || it->size != info.size() || it->modified != info.lastModified()) {
        const auto computed = fileSha256Hex(path);
        if (!computed)
            return false;
        // What is stored is the digest found in the file, not the outcome of the comparison, so a
        // later question with a different expected digest is answered correctly without another
        // read.
        it = _verified.insert(path, VerifiedFile{info.size(), info.lastModified(), *computed});
    }
    return it->digest == digest;
}

bool SharedFirmwareCache::_cachedImageIntact(const CachedModelInfo* entry, const FirmwareVersion& release,
                                             const QString& model)
{
    // No entry, or an entry whose file is gone, counts as not intact and leads to a download in
    // initialize.
    if (!entry)
        return false;
    const QFileInfo info(entry->path);
    if (!info.isFile())
        return false;
    // The limit itself still counts as damaged: 1,000,000 bytes fails and 1,000,001 goes on to the
    // digest.
    if (model == kFirmwareModel13 && info.size() <= kMinIntact13InchBytes)
        return false;
    // Without a published checksum there is nothing to compare with, so the tests above decide
    // alone.
    return !release.checksum || _fileMatchesDigest(entry->path, *release.checksum);
}

// ---- Initialise and refresh ----

QCoro::Task<void> SharedFirmwareCache::initialize()
{
    // A second call returns at once, whether the first is finished or still waiting on the
    // network. After a folder failure both flags are false, so initialize can be called again.
    if (_isInitialized || _initializing)
        co_return;
    _initializing = true;
    _status(QStringLiteral("Checking firmware cache..."));

    bool foldersOk = QDir().mkpath(cacheFolder());
    for (const QString& model : kFirmwarePanelModels)
        foldersOk = foldersOk && QDir().mkpath(modelFolder(model));
    if (!foldersOk) {
        const QString error = QStringLiteral("cannot create %1").arg(cacheFolder());
        _status(_cachedVersion ? QStringLiteral("Error checking updates - using cached v") + *_cachedVersion
                               : QStringLiteral("Cache init failed: ") + error);
        _initializing = false;
        co_return;
    }
    // Read before the first request, so that images from an earlier run are known when the lists
    // cannot be fetched and are not downloaded again when they are current.
    readIndex();

    const std::weak_ptr<const char> alive = _life;
    for (const QString& model : kFirmwarePanelModels) {
        const QList<FirmwareVersion> list = co_await fetchVersions(model);
        if (alive.expired())
            co_return;
        // Empty after a failed fetch as well as for a model without offerable rows. In both cases
        // the recorded entries stay in use.
        if (list.isEmpty())
            continue;
        if (model == kFirmwareModel13)
            _availableVersions = list;

        if (const auto stable = firstEnabled(list, false)) {
            // The current entry counts only while its file is whole and matches its digest.
            CachedModelInfo current;
            const CachedModelInfo* entry = _stableByModel.find(model);
            // For this model the pair takes precedence over the map, because readIndex can fill
            // the pair without a map entry. `current` is declared outside this block since `entry`
            // points to it afterwards.
            if (model == kFirmwareModel13 && _cachedVersion && _cachedPath) {
                current = {*_cachedVersion, *_cachedPath};
                entry = &current;
            }
            const bool same = entry && entry->version == stable->version;
            // The version is compared first, so the file is examined only when it belongs to the
            // wanted release. Cached 1.4 against offered 1.5 downloads without hashing the old
            // image.
            if (!same || !_cachedImageIntact(entry, *stable, model)) {
                _status(QStringLiteral("Downloading firmware v%1 (%2)...").arg(stable->version, model));
                const auto result = co_await downloadFirmware(*stable, model);
                if (alive.expired())
                    co_return;
                if (!result) {
                    _log(QStringLiteral("Error fetching firmware for %1: %2").arg(model, result.error));
                    // Also passes over this model's preview and goes on with the next model. The
                    // entry recorded before the attempt remains.
                    continue;
                }
            }
        }
        if (const auto preview = firstEnabled(list, true)) {
            const CachedModelInfo* entry = _previewByModel.find(model);
            const bool same = entry && entry->version == preview->version;
            // The empty model name leaves out the minimum size test, which applies to stable
            // images of one model; existence and digest still count.
            if (!same || !_cachedImageIntact(entry, *preview, QString())) {
                _status(QStringLiteral("Downloading preview v%1 (%2)...").arg(preview->version, model));
                const auto result = co_await downloadFirmware(*preview, model);
                if (alive.expired())
                    co_return;
                if (!result)
                    _log(QStringLiteral("Error fetching firmware for %1: %2").arg(model, result.error));
            }
        }
    }

    if (_cachedVersion) {
        _status(QStringLiteral("Firmware v%1 cached").arg(*_cachedVersion));
    } else if (!_stableByModel.isEmpty()) {
        QStringList models;
        for (const auto& [model, info] : _stableByModel.entries())
            models << model;
        _status(QStringLiteral("Firmware cached for ") + models.join(QStringLiteral(", ")));
    } else {
        _status(QStringLiteral("No firmware available (offline?)"));
    }
    // Set even when no list could be fetched, so a later initialize does nothing. refreshCache is
    // the way to ask the server again.
    _isInitialized = true;
    _initializing = false;
}

// Downloads the releases on offer even if they are cached already, unlike initialize. The first
// failed download ends the whole refresh with false, while models handled before it keep their new
// images. A model with an empty list is passed over, so true says that no download failed, not
// that one took place.
QCoro::Task<bool> SharedFirmwareCache::refreshCache()
{
    if (isDownloading())
        co_return false;
    _status(QStringLiteral("Refreshing firmware cache..."));
    const std::weak_ptr<const char> alive = _life;
    for (const QString& model : kFirmwarePanelModels) {
        const QList<FirmwareVersion> list = co_await fetchVersions(model);
        if (alive.expired())
            co_return false;
        if (list.isEmpty())
            continue;
        if (model == kFirmwareModel13)
            _availableVersions = list;
        if (const auto stable = firstEnabled(list, false)) {
            _status(QStringLiteral("Downloading firmware v%1 (%2)...").arg(stable->version, model));
            const auto result = co_await downloadFirmware(*stable, model);
            if (alive.expired())
                co_return false;
            if (!result) {
                _status(QStringLiteral("Refresh failed: ") + result.error);
                co_return false;
            }
        }
        if (const auto preview = firstEnabled(list, true)) {
            _status(QStringLiteral("Downloading preview v%1 (%2)...").arg(preview->version, model));
            const auto result = co_await downloadFirmware(*preview, model);
            if (alive.expired())
                co_return false;
            if (!result) {
                _status(QStringLiteral("Refresh failed: ") + result.error);
                co_return false;
            }
        }
    }
    co_return true;
}

// ---- Serving ----

std::optional<SharedFirmwareCache::ServeEntry> SharedFirmwareCache::_cachedOfferFor(const std::optional<QString>& model,
                                                                                    bool enablePreview) const
{
    // A frame that names no model, or an unknown one, gets no image, since firmware for another
    // panel must not be guessed.
    if (!model || !isKnownPanelModel(*model))
        return std::nullopt;
    const auto offer = firmwareToOffer(*model, enablePreview);
    // Without a checksum the image could not be verified before serving, so such a release is not
    // served even if a file for it exists.
    if (!offer || !offer->checksum)
        return std::nullopt;
    std::optional<CachedModelInfo> entry;
    if (offer->isPreview) {
        if (const auto* e = _previewByModel.find(*model))
            entry = *e;
    } else if (const auto* e = _stableByModel.find(*model)) {
        entry = *e;
    } else if (*model == kFirmwareModel13 && _cachedVersion && _cachedPath) {
        // Reached when the map has no stable entry for this model but the pair was filled from the
        // index's top-level fields.
        entry = CachedModelInfo{*_cachedVersion, *_cachedPath};
    }
    // Never an older image in place of the release on offer.
    if (!entry || entry->version != offer->version)
        return std::nullopt;
    // Holds copies, so the result stays valid when the maps change while serveableBytesFor waits.
    return ServeEntry{*entry, *offer->checksum};
}

std::optional<QString> SharedFirmwareCache::serveableVersionFor(const std::optional<QString>& model, bool enablePreview)
{
    // The digest test comes last because it may have to read the whole file; a model without a
    // matching entry is answered without disk access.
    const auto entry = _cachedOfferFor(model, enablePreview);
    if (!entry || !_fileMatchesDigest(entry->info.path, entry->checksum))
        return std::nullopt;
    return entry->info.version;
}

QCoro::Task<std::optional<QByteArray>> SharedFirmwareCache::serveableBytesFor(std::optional<QString> model,
                                                                              bool enablePreview)
{
    const auto entry = _cachedOfferFor(model, enablePreview);
    if (!entry)
        co_return std::nullopt;
    // The worker thread gets its own copies and does not capture `this`, so it can finish even if
    // the cache is destroyed in the meantime.
    const QString path = entry->info.path;
    const QString checksum = entry->checksum;
    // Read and check off the event loop; the bytes handed out are the bytes checked.
    // The future is a named local: a temporary inside co_await is destroyed twice by GCC 12.
    QFuture<std::optional<QByteArray>> reading = QtConcurrent::run([path, checksum]() -> std::optional<QByteArray> {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        QByteArray data = file.readAll();
        // readAll returns what it managed to read, so the error state is tested as well. A file
        // cut short or changed gives no bytes at all.
        if (file.error() != QFileDevice::NoError || sha256Hex(data) != checksum)
            return std::nullopt;
        return data;
    });
    const std::weak_ptr<const char> alive = _life;
    const std::optional<QByteArray> bytes = co_await reading;
    // Logging needs the cache, the bytes do not: they are returned even when the cache is gone by
    // now.
    if (!bytes && !alive.expired())
        _log(QStringLiteral("Not serving %1: the cached image is missing or does not match its checksum").arg(path));
    co_return bytes;
}

std::optional<QString> SharedFirmwareCache::updateForFrame(const std::optional<QString>& model,
                                                           const std::optional<QString>& frameVersion,
                                                           bool enablePreview)
{
    // Without a reported version there is nothing to compare, so no update is announced.
    if (!frameVersion || frameVersion->isEmpty())
        return std::nullopt;
    const auto serveable = serveableVersionFor(model, enablePreview);
    // The cached image must be newer than what the frame runs. A frame on 1.4 is told of a cached
    // 1.5; one running a preview ahead of the stable release is not sent back.
    if (!serveable || !isNewerVersion(*serveable, *frameVersion))
        return std::nullopt;
    return serveable;
}

// ---- Cached images by version ----

bool SharedFirmwareCache::isVersionCached(const QString& version, const QString& model) const
{
    return isKnownPanelModel(model) && QFileInfo(imagePath(version, model)).isFile();
}

std::optional<QByteArray> SharedFirmwareCache::getFirmwareBytesForVersion(const QString& version,
                                                                          const QString& model) const
{
    // Tested before the path is built, because the model becomes a folder name unchanged.
    if (!isKnownPanelModel(model))
        return std::nullopt;
    QFile file(imagePath(version, model));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

bool SharedFirmwareCache::switchToVersion(const QString& version, const QString& model)
{
    if (!isVersionCached(version, model))
        return false;
    // Whether it is a preview comes from the lists this cache has seen.
    bool preview = false;
    // The lists are searched in order and the first row with this version decides. A version that
    // no list contains, for example before the first fetch, is recorded as stable.
    QList<FirmwareVersion> lists = versionsFor(model);
    if (model == kFirmwareModel13)
        lists += _availableVersions;
    for (const FirmwareVersion& v : lists) {
        if (v.version == version) {
            preview = v.isPreview;
            break;
        }
    }
    // Changes which cached image is recorded, not which release is on offer. If the version
    // differs from the offered one, _cachedOfferFor finds no match and the serving methods answer
    // nothing for it.
    const CachedModelInfo info{version, imagePath(version, model)};
    if (preview)
        _previewByModel.set(model, info);
    else
        _recordStable(model, info);
    saveIndex();
    return true;
}

// Removes the file, its remembered digest and the entries that point at it. Entries for other
// versions stay, and the index is saved even if nothing was there to delete.
void SharedFirmwareCache::deleteCachedVersion(const QString& version, const QString& model)
{
    if (!isKnownPanelModel(model))
        return;
    const QString path = imagePath(version, model);
    QFile::remove(path);
    _verified.remove(path);
    if (const auto* e = _stableByModel.find(model); e && e->path == path)
        _removeStable(model);
    else if (model == kFirmwareModel13 && _cachedPath == path)
        _removeStable(model);
    if (const auto* e = _previewByModel.find(model); e && e->path == path)
        _previewByModel.remove(model);
    saveIndex();
}

// ---- Index ----

void SharedFirmwareCache::saveIndex()
{
    // An unset value is written as null, which optText reads back as unset.
    auto nullable = [](const std::optional<QString>& s) { return s ? Json(s->toStdString()) : Json(nullptr); };
    auto entry = [](const CachedModelInfo& info) {
        return Json{{"version", info.version.toStdString()}, {"path", info.path.toStdString()}};
    };
    Json byModel = Json::object();
    // This model's entry comes from the pair and not from the map, which is why the loop below
    // leaves it out. Without a complete pair it gets no entry.
    if (_cachedVersion && _cachedPath)
        byModel[kFirmwareModel13.toStdString()] = entry({*_cachedVersion, *_cachedPath});
    for (const auto& [model, info] : _stableByModel.entries()) {
        if (model != kFirmwareModel13)
            byModel[model.toStdString()] = entry(info);
    }
    Json previews = Json::object();
    for (const auto& [model, info] : _previewByModel.entries())
        previews[model.toStdString()] = entry(info);

    Json index = Json::object();
    // readIndex chooses its way of reading by this number: below 2 the entries are dropped, and
    // by_model is used from 3 on.
    index["cache_version"] = 4;
    // Repeats the pair at the top level, where readIndex looks when by_model has no entry for that
    // model.
    index["version"] = nullable(_cachedVersion);
    index["path"] = nullable(_cachedPath);
    index["by_model"] = byModel;
    index["preview_by_model"] = previews;
    index["cached_at"] = isoTime(_clock->now()).toStdString();

    QString error;
    // A failed save is only logged. The entries in memory stay valid for this run, and the next
    // save writes the complete index again.
    if (!QDir().mkpath(cacheFolder()) || !writeFileAtomically(indexPath(), dumpJsonBytes(index), &error))
        _log(QStringLiteral("Could not save the cache index: ") + error);
}

// Called by initialize before the network is used. A missing or unreadable file, or one that is
// not a JSON object, leaves the entries as they are, and the cache starts without them.
void SharedFirmwareCache::readIndex()
{
    QFile file(indexPath());
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly))
        return;
    const auto parsed = parseJson(file.readAll());
    if (!parsed || !parsed->is_object())
        return;
    const Json& index = *parsed;

    // Strict readers: a value of the wrong type ends the reading.
    struct Fault {};
    // Missing and null both mean unset; a value of another type throws and stops the reading.
    auto optText = [](const Json& obj, const char* key) -> std::optional<QString> {
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null())
            return std::nullopt;
        if (!it->is_string())
            throw Fault{};
        return QString::fromStdString(it->get<std::string>());
    };
    // More lenient than optText: an entry without both texts is skipped, and the entries after it
    // are still read.
    auto entryOf = [](const Json& value) -> std::optional<CachedModelInfo> {
        if (!value.is_object())
            return std::nullopt;
        auto v = value.find("version");
        auto p = value.find("path");
        if (v == value.end() || p == value.end() || !v->is_string() || !p->is_string())
            return std::nullopt;
        return CachedModelInfo{QString::fromStdString(v->get<std::string>()),
                               QString::fromStdString(p->get<std::string>())};
    };

    try {
        // An index without a version number counts as 1 and so falls under the limit of 2 below.
        long long cacheVersion = 1;
        if (auto it = index.find("cache_version"); it != index.end() && !it->is_null()) {
            if (!it->is_number_integer())
                throw Fault{};
            cacheVersion = it->get<long long>();
        }
        if (cacheVersion < 2) {
            _cachedPath.reset();
            _cachedVersion.reset();
            return;
        }
        auto byModel = index.find("by_model");
        if (cacheVersion > 2 && byModel != index.end() && byModel->is_object()) {
            for (const auto& [model, value] : byModel->items()) {
                if (auto e = entryOf(value))
                    _stableByModel.set(QString::fromStdString(model), *e);
            }
            // The map entry wins over the top-level fields. When those are used instead, the pair
            // is set without a map entry, and initialize and _cachedOfferFor allow for that.
            const CachedModelInfo* e13 = _stableByModel.find(kFirmwareModel13);
            _cachedVersion = e13 ? std::optional<QString>(e13->version) : optText(index, "version");
            _cachedPath = e13 ? std::optional<QString>(e13->path) : optText(index, "path");
            if (auto previews = index.find("preview_by_model"); previews != index.end() && previews->is_object()) {
                for (const auto& [model, value] : previews->items()) {
                    // Previews whose file is gone are dropped here. Stable entries in by_model are
                    // taken without this test; their files are examined when they are compared or
                    // served.
                    if (auto e = entryOf(value); e && QFileInfo(e->path).isFile())
                        _previewByModel.set(QString::fromStdString(model), *e);
                }
            }
        } else {
            // For version 2, or a later index without a usable by_model: one image is known, and
            // it belongs to the model that the pair stands for.
            _cachedVersion = optText(index, "version");
            _cachedPath = optText(index, "path");
            if (_cachedVersion && _cachedPath)
                _stableByModel.set(kFirmwareModel13, {*_cachedVersion, *_cachedPath});
        }
    } catch (const Fault&) {
        // Entries taken before the fault stay.
    } catch (const std::exception&) {
    }
    // Runs after a fault too, since the pair may have been set before it. Pair and map entry go
    // together, so that neither names an image that no longer exists.
    if (_cachedPath && !QFileInfo(*_cachedPath).isFile()) {
        _cachedPath.reset();
        _cachedVersion.reset();
        _stableByModel.remove(kFirmwareModel13);
    }
}

} // namespace tavelo
