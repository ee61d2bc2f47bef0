/*
 * Keeps the enhancement settings of one folder's photos in memory and mirrors them in a JSON file
 * in that folder. _records holds the settings in order and _index maps each key to its position,
 * so the two must change together. A load replaces both and then replays the edits made while the
 * file was being read; an edit is followed by a save of the whole file on a worker thread.
 * WriteState, shared with those workers, keeps saves in order and remembers files that could not
 * be read, so they are renamed and not overwritten. A folder must be loaded before save() writes
 * anything.
 */
#include "tavelo_shared/services/enhancement_storage_service.h"

#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/signal_wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QPointer>
#include <QSaveFile>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <stdexcept>

namespace tavelo {

namespace {

const QString kComponent = QStringLiteral("EnhancementStorage");

void log(const QString& message) { logLine(kComponent, message); }

QString settingsFilePath(const QString& folder)
{
    return QDir(folder).filePath(QString::fromLatin1(EnhancementStorageService::kFileName));
}

// A missing file is a normal outcome: exists is false and error is empty. Only a non-empty error
// marks the file as unreadable.
struct ReadOutcome {
    bool exists = false;
    QByteArray bytes;
    QString error;
};

ReadOutcome readFile(const QString& path)
{
    ReadOutcome out;
    QFile file(path);
    if (!file.exists())
        return out;
    out.exists = true;
    if (!file.open(QIODevice::ReadOnly)) {
        out.error = file.errorString();
        return out;
    }
    out.bytes = file.readAll();
    // readAll reports no failure itself, so a read that broke off partway is recognised only by
    // this check.
    if (file.error() != QFileDevice::NoError)
        out.error = file.errorString();
    return out;
}

// The first name beside `path` not taken yet: "<file>.bak", "<file>.2.bak", …
QString setAsideName(const QString& path)
{
    QString candidate = path + QStringLiteral(".bak");
    for (int n = 2; QFileInfo::exists(candidate); ++n)
        candidate = path + QLatin1Char('.') + QString::number(n) + QStringLiteral(".bak");
    return candidate;
}

} // namespace

// Shared with the write workers: one write at a time, the later save of a
// file wins, and which files must be set aside before they are replaced.
struct EnhancementStorageService::WriteState {
    QMutex mutex;
    // Both maps are keyed by file path. issued holds the last number handed to a save, written the
    // number of the last save that reached the disk.
    QHash<QString, quint64> issued;
    QHash<QString, quint64> written;
    // Paths whose last load failed. A good load removes the path, and so does a save once the old
    // file is out of the way.
    QSet<QString> unreadable;
};

EnhancementStorageService::EnhancementStorageService(QObject* parent)
    : EnhancementStorageService(DefaultEnhancementsService::instance(), parent)
{
}

// Only the address of the defaults is kept, so that service must outlive this store.
EnhancementStorageService::EnhancementStorageService(const DefaultEnhancementsService& defaults, QObject* parent)
    : QObject(parent), _writes(std::make_shared<WriteState>()), _defaults(&defaults)
{
}

EnhancementStorageService::~EnhancementStorageService() = default;

// The result is also the member name in the file, so a changed format would no longer match
// records already stored.
QString EnhancementStorageService::keyFor(const QString& sourceId, const QString& imageId)
{
    return sourceId + QLatin1Char(':') + imageId;
}

QByteArray EnhancementStorageService::fileText(const Records& records)
{
    Json images = Json::object();
    for (const auto& [key, settings] : records)
        jsonAppendNewMember(images, key.toStdString(), settings.toJson()); // keys are unique
    Json root = Json::object();
    root["images"] = std::move(images);
    // With replace, invalid UTF-8 in a string becomes a replacement character; the default handler
    // would throw and lose the whole save.
    return QByteArray::fromStdString(root.dump(2, ' ', false, Json::error_handler_t::replace));
}

QStringList EnhancementStorageService::keys() const
{
    QStringList out;
    out.reserve(static_cast<qsizetype>(_records.size()));
    for (const auto& record : _records)
        out.append(record.first);
    return out;
}

// A photo without a record gets settings built from the defaults of the moment. They are not
// stored, so a later change of the defaults still reaches it.
ImageEnhancementSettings EnhancementStorageService::getSettings(const QString& sourceId, const QString& imageId) const
{
    const auto it = _index.constFind(keyFor(sourceId, imageId));
    if (it == _index.constEnd())
        return ImageEnhancementSettings::fresh(_defaults->current());
    return _records[static_cast<size_t>(*it)].second;
}

bool EnhancementStorageService::hasCustomSettings(const QString& sourceId, const QString& imageId) const
{
    return _index.contains(keyFor(sourceId, imageId));
}

void EnhancementStorageService::_set(const QString& key, const ImageEnhancementSettings& settings)
{
    if (_loading)
        _changesDuringLoad.emplace_back(key, settings);
    const auto it = _index.constFind(key);
    if (it != _index.constEnd()) {
        _records[static_cast<size_t>(*it)].second = settings;
        return;
    }
    // The size before the append is the new record's position, so this has to come before
    // emplace_back.
    _index.insert(key, static_cast<int>(_records.size()));
    _records.emplace_back(key, settings);
}

void EnhancementStorageService::_remove(const QString& key)
{
    // Noted even when the key is unknown here, since the file still being read may hold it. An
    // empty optional stands for a removal.
    if (_loading)
        _changesDuringLoad.emplace_back(key, std::nullopt);
    const auto it = _index.constFind(key);
    if (it == _index.constEnd())
        return;
    _records.erase(_records.begin() + *it);
    // Erasing moves the later records down by one, so their stored positions are all stale.
    _reindex();
}

void EnhancementStorageService::_reindex()
{
    _index.clear();
    for (size_t i = 0; i < _records.size(); ++i)
        _index.insert(_records[i].first, static_cast<int>(i));
}

QCoro::Task<> EnhancementStorageService::loadFromFolder(QString folder)
{
    // Bound to the new folder and empty before any file work, so a failed
    // load leaves an empty store for that folder.
    const quint64 generation = ++_loadGeneration;
    _folder = folder;
    _records.clear();
    _index.clear();
    _changesDuringLoad.clear();
    _loading = true;

    const QString path = settingsFilePath(folder);
    const std::shared_ptr<WriteState> writes = _writes;
    // After the await the store may be gone or loading something else; the pointer shows the
    // first, the generation the second. If load 1 is overtaken by load 2, load 1 sees 1 != 2 and
    // leaves without touching _loading, which now belongs to load 2.
    QPointer<EnhancementStorageService> self(this);
    auto reading = QtConcurrent::run([path] { return readFile(path); });
    const ReadOutcome read = co_await reading;
    if (!self || generation != self->_loadGeneration)
        co_return; // a later load took over

    Records loaded;
    bool readable = true;
    if (!read.exists) {
        log(QStringLiteral("No settings file found in ") + folder);
    } else {
        // The file counts as a whole: one entry that is not an object rejects all of them and
        // marks the file unreadable. An absent or null "images" is valid and means no settings.
        try {
            if (!read.error.isEmpty())
                throw std::runtime_error(read.error.toStdString());
            const Json root =
                parseJsonOrThrow(std::string_view(read.bytes.constData(), static_cast<size_t>(read.bytes.size())));
            if (!root.is_object())
                throw std::runtime_error("the settings file should hold an object");
            const auto images = root.find("images");
            if (images != root.end() && !images->is_null()) {
                if (!images->is_object())
                    throw std::runtime_error("\"images\" should be an object");
                for (auto it = images->begin(); it != images->end(); ++it) {
                    if (!it->is_object())
                        throw std::runtime_error("the settings of \"" + it.key() + "\" should be an object");
                    loaded.emplace_back(QString::fromStdString(it.key()), ImageEnhancementSettings::fromJson(*it));
                }
            }
            log(QStringLiteral("Loaded ") + QString::number(loaded.size()) + QStringLiteral(" custom settings from ")
                + folder);
        } catch (const std::exception& e) {
            log(QStringLiteral("Error loading settings: ") + QString::fromUtf8(e.what()));
            loaded.clear();
            readable = false;
        }
    }
    {
        // Write workers read and change this set under the same mutex.
        QMutexLocker lock(&writes->mutex);
        if (readable)
            writes->unreadable.remove(path);
        else
            writes->unreadable.insert(path);
    }

    // What the file held, then the changes made while it was read.
    const auto changes = std::move(_changesDuringLoad);
    _changesDuringLoad.clear();
    // Cleared before the replay, or _set and _remove would note the same changes again.
    _loading = false;
    _records = std::move(loaded);
    _reindex();
    // If the file held a and b, and meanwhile c was set and a removed, the store ends with b and
    // c. The index must already match the loaded records, because _set and _remove look positions
    // up in it.
    for (const auto& [key, settings] : changes) {
        if (settings)
            _set(key, *settings);
        else
            _remove(key);
    }
    // Comes last because it wakes the saves waiting in saveToFolder, which must find the merged
    // records.
    emit loadFinished();
}

QCoro::Task<> EnhancementStorageService::updateSettings(QString sourceId, QString imageId,
                                                        ImageEnhancementSettings settings)
{
    // Takes effect in memory at once; if the save then throws, the change stays there.
    _set(keyFor(sourceId, imageId), settings);
    auto pending = save();
    co_await pending;
}

QCoro::Task<> EnhancementStorageService::removeSettings(QString sourceId, QString imageId)
{
    _remove(keyFor(sourceId, imageId));
    auto pending = save();
    co_await pending;
}

QCoro::Task<> EnhancementStorageService::save()
{
    // Without a folder the caller sees a normal return, and only the log tells that nothing was
    // written.
    if (!_folder) {
        log(QStringLiteral("No folder set, cannot save"));
        co_return;
    }
    const QString folder = *_folder;
    auto pending = saveToFolder(folder);
    co_await pending;
}

QCoro::Task<> EnhancementStorageService::saveToFolder(QString folder)
{
    QPointer<EnhancementStorageService> self(this);
    // A save must not replace the file with what little the store holds
    // before the file has been read.
    const quint64 generation = _loadGeneration;
    bool waited = false;
    // A loop because another load of the same folder may have begun by the time the waiting save
    // resumes.
    while (self && self->_loading && self->_folder == folder) {
        waited = true;
        // Ends also when the store goes first: a wait addressed to it alone would never end then.
        auto loaded = waitForSignal(self.data(), &EnhancementStorageService::loadFinished);
        co_await std::move(loaded);
    }
    if (!self)
        co_return;
    // Another folder was loaded meanwhile: what the store holds now is not
    // this folder's, and the change that asked for the save went with it.
    if (waited && _loadGeneration != generation && _folder != folder) {
        log(QStringLiteral("Another folder was loaded, not saving to ") + folder);
        co_return;
    }

    const QString path = settingsFilePath(folder);
    // The text is fixed here, so the worker never reads _records and later edits belong to the
    // next save.
    const QByteArray text = fileText(_records);
    const qsizetype count = static_cast<qsizetype>(_records.size());
    const std::shared_ptr<WriteState> writes = _writes;
    quint64 sequence = 0;
    {
        // Numbers follow the order in which saves get here, which the thread pool need not keep
        // when it runs them.
        QMutexLocker lock(&writes->mutex);
        sequence = ++writes->issued[path];
    }

    struct WriteOutcome {
        QString error;
        QString setAsideAs;
    };
    auto writing = QtConcurrent::run([writes, path, text, sequence] {
        WriteOutcome out;
        // Held through check, rename and write, so workers cannot interleave. If save 2 runs
        // before save 1, written becomes 2, and save 1 then finds 2 > 1 and returns without an
        // error.
        QMutexLocker lock(&writes->mutex);
        if (writes->written.value(path) > sequence)
            return out; // a later save of this file already wrote it
        if (writes->unreadable.contains(path)) {
            if (QFile::exists(path)) {
                const QString target = setAsideName(path);
                // If the rename fails, the old file stays in place and the path stays marked, so
                // the next save tries again.
                if (!QFile::rename(path, target)) {
                    out.error = QStringLiteral("could not set aside the unreadable file ") + path;
                    return out;
                }
                out.setAsideAs = target;
            }
            writes->unreadable.remove(path);
        }
        // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
        // write leaves the previous file whole.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
            out.error = file.errorString();
            return out;
        }
        // Set only after the commit, so a failed save does not make an earlier one still waiting
        // skip its write.
        writes->written[path] = sequence;
        return out;
    });
    const WriteOutcome outcome = co_await writing;

    // Reported before the error because both can be set: the rename may succeed and the write
    // after it fail.
    if (!outcome.setAsideAs.isEmpty())
        log(QStringLiteral("Set aside unreadable settings file as ") + outcome.setAsideAs);
    if (!outcome.error.isEmpty()) {
        log(QStringLiteral("Error saving settings: ") + outcome.error);
        throw std::runtime_error(outcome.error.toStdString());
    }
    log(QStringLiteral("Saved ") + QString::number(count) + QStringLiteral(" custom settings to ") + folder);
}

} // namespace tavelo
