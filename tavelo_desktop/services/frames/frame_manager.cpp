#include "tavelo_desktop/services/frames/frame_manager.h"

#include "tavelo_desktop/utils/kept_aside.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include <QTimer>

#include <stdexcept>

namespace tavelo {

namespace {
const QString kLog = QStringLiteral("FrameManager");

QString textOrNull(const std::optional<QString>& s) { return s ? *s : QStringLiteral("null"); }
} // namespace

// --- FrameManager ---

FrameManager::FrameManager(const Clock& clock, QObject* parent) : QObject(parent), _clock(clock) {}

FrameManager::FrameManager(QObject* parent) : FrameManager(Clock::system(), parent) {}

FrameManager::~FrameManager()
{
    // A status change still waiting for its interval is not lost with the
    // registry; a refusal has been logged by the store, and nobody is left to tell.
    writePendingChanges();
}

std::optional<QString> FrameManager::writePendingChanges()
{
    if (!_statusWrite || !_statusWrite->isActive())
        return std::nullopt;
    try {
        writeList();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return std::nullopt;
}

QString FrameManager::apPasswordSecretKey(const QString& frameId)
{
    return QStringLiteral("frame_ap_password:") + frameId;
}

Subscription FrameManager::subscribe(FramesChangedCallback callback)
{
    return _framesChanged.subscribe(std::move(callback));
}

void FrameManager::announce() { notify(); }

std::optional<FrameConfig> FrameManager::getFrame(const QString& id) const
{
    const qsizetype i = indexOf(id);
    if (i < 0)
        return std::nullopt;
    return _frames[i];
}

qsizetype FrameManager::indexOf(const QString& id) const
{
    for (qsizetype i = 0; i < _frames.size(); ++i)
        if (_frames[i].id == id)
            return i;
    return -1;
}

void FrameManager::put(FrameConfig config)
{
    const qsizetype i = indexOf(config.id);
    if (i < 0) {
        _frames.append(std::move(config));
        return;
    }
    // Frame forms from photo servers never carry the password; keep ours.
    if (!config.apPassword)
        config.apPassword = _frames[i].apPassword;
    _frames[i] = std::move(config);
}

void FrameManager::notify() { _framesChanged.notify(frames()); }

void FrameManager::keepUnreadableText(const QString& text, const QString& why)
{
    bool fresh = false;
    const std::optional<QString> key = tavelo::keepUnreadableText(kPreferenceKey, text, &fresh);
    if (key && fresh)
        _keptAsideKey = key;
    logLine(kLog, QStringLiteral("Error loading frames: ") + why);
    if (key)
        logLine(kLog, QStringLiteral("The stored frames could not be read in full; the stored text is kept under \"")
                          + *key + QStringLiteral("\""));
    else
        logLine(kLog, QStringLiteral("The stored frames could not be read in full, nor kept aside"));
}

QCoro::Task<void> FrameManager::load()
{
    Preferences& prefs = Preferences::instance();
    const QString text = prefs.contains(kPreferenceKey) ? prefs.getString(kPreferenceKey) : QString();
    if (text.trimmed().isEmpty()) {
        notify();
        co_return;
    }
    const auto parsed = parseJson(text.toUtf8());
    if (!parsed || !parsed->is_array()) {
        // Nothing is replaced: the records held stay, the text is kept aside.
        keepUnreadableText(text, parsed ? QStringLiteral("the stored frames are not a list")
                                        : QStringLiteral("the stored frames are not JSON"));
        notify();
        co_return;
    }

    // Read into a new list and swap only at the end: a bad element must not
    // cost the frames after it.
    QList<FrameConfig> loaded;
    QStringList problems;
    _plainPasswords.clear();
    for (std::size_t i = 0; i < parsed->size(); ++i) {
        try {
            FrameConfig config = FrameConfig::fromJson((*parsed)[i]);
            if (config.apPassword)
                _plainPasswords.insert(config.id, *config.apPassword);
            else
                _plainPasswords.remove(config.id);
            auto same = std::find_if(loaded.begin(), loaded.end(),
                                     [&config](const FrameConfig& f) { return f.id == config.id; });
            if (same != loaded.end())
                *same = std::move(config);
            else
                loaded.append(std::move(config));
        } catch (const std::exception& e) {
            problems << QStringLiteral("frame %1: %2").arg(i + 1).arg(QString::fromUtf8(e.what()));
        }
    }

    if (!problems.isEmpty())
        keepUnreadableText(text, problems.join(QStringLiteral("; ")));
    _frames = loaded;
    QStringList unread;
    for (const auto& f : _frames) {
        _secretIds.insert(f.id);
        if (!f.apPassword)
            unread << f.id;
    }

    // The keyring may sit behind an unlock prompt: its answers are filled in
    // when they come, and the frames are announced without waiting for them.
    const quint64 run = ++_loadRun;
    QPointer<FrameManager> self(this);
    _keyringOpened = SecretStore::instance().opened.subscribe([self] {
        if (self)
            self->keyringOpened();
    });
    _announced = false;
    if (!unread.isEmpty())
        readStoredPasswords(unread, run); // finishes on its own
    if (!_plainPasswords.isEmpty()) {
        logLine(kLog, QStringLiteral("Moving the access-point passwords of %1 frame(s) from the stored frames to the "
                                     "secret store")
                          .arg(_plainPasswords.size()));
        syncSecrets();
    }
    _announced = true;
    notify();
}

QCoro::Task<void> FrameManager::readStoredPasswords(QStringList ids, quint64 run)
{
    QPointer<FrameManager> self(this);
    SecretStore& secrets = SecretStore::instance();
    for (const QString& id : ids) {
        QCoro::Task<SecretRead> reading =
            readSecret(secrets, apPasswordSecretKey(id), QStringLiteral("the access-point password of ") + id);
        const SecretRead read = co_await std::move(reading);
        if (!self || run != _loadRun)
            co_return;
        if (read.isUnreadable()) {
            // Read again once the keyring answers; until then nothing stands in for it.
            _unreadPasswords.insert(id);
            noteKeyringRefused(read.reason());
            continue;
        }
        _unreadPasswords.remove(id);
        const std::optional<QString> password = read.value();
        const qsizetype i = indexOf(id);
        // A password set meanwhile is newer than the stored one.
        if (!password || i < 0 || _frames[i].apPassword)
            continue;
        _frames[i].apPassword = password;
        _storedPasswords[id] = *password;
        if (_announced)
            notify();
    }
}

void FrameManager::noteKeyringRefused(const QString& reason)
{
    if (!_keyringRefusal)
        logLine(kLog, QStringLiteral("The keyring refused: the frames' passwords wait for it to answer"));
    _keyringRefusal = reason;
}

void FrameManager::keyringOpened()
{
    const bool refused = _keyringRefusal.has_value();
    _keyringRefusal.reset();
    if (!_unreadPasswords.isEmpty()) {
        const QStringList unread(_unreadPasswords.cbegin(), _unreadPasswords.cend());
        _unreadPasswords.clear();
        readStoredPasswords(unread, _loadRun); // finishes on its own
    }
    if (refused)
        syncSecrets();
}

QCoro::Task<void> FrameManager::save()
{
    writeList();
    syncSecrets();
    co_return;
}

void FrameManager::writeList()
{
    Json list = Json::array();
    for (const auto& f : _frames) {
        Json element = f.toJson(); // toJson never writes "apPassword"
        // A password the stored text held in clear stays there until the
        // secret store has taken it: dropping it would lose it at the next start.
        const auto plain = _plainPasswords.constFind(f.id);
        if (plain != _plainPasswords.constEnd() && f.apPassword == *plain)
            element["apPassword"] = plain->toStdString();
        list.push_back(std::move(element));
    }
    const QString text = QString::fromStdString(dumpJson(list));
    _lastListWrite = _clock.now();
    if (_statusWrite)
        _statusWrite->stop(); // this write carries the waiting change
    Preferences& store = Preferences::instance();
    if (store.value(kPreferenceKey).toString() == text)
        return;
    if (!store.setValue(kPreferenceKey, text))
        throw std::runtime_error("The frames could not be saved: the preference store refused the write");
}

std::optional<QString> FrameManager::saveStatusChange()
{
    const QDateTime now = _clock.now();
    const qint64 since = _lastListWrite ? _lastListWrite->msecsTo(now) : -1;
    if (_lastListWrite && since >= 0 && since < _statusSaveIntervalMs) {
        if (!_statusWrite) {
            _statusWrite = new QTimer(this);
            _statusWrite->setSingleShot(true);
            connect(_statusWrite, &QTimer::timeout, this, [this] { saveInBackground(); });
        }
        if (!_statusWrite->isActive())
            _statusWrite->start(int(_statusSaveIntervalMs - since));
        return std::nullopt;
    }
    try {
        writeList();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    syncSecrets();
    return std::nullopt;
}

std::optional<QString> FrameManager::changeStatus(const QString& id, const std::function<void(FrameConfig&)>& change)
{
    const qsizetype i = indexOf(id);
    if (i < 0)
        return std::nullopt;
    change(_frames[i]);
    notify();
    return saveStatusChange();
}

void FrameManager::syncSecrets()
{
    _secretsDirty = true;
    if (!_syncingSecrets)
        runSecretSync(); // finishes on its own; a pass in flight takes the change on its next round
}

QCoro::Task<void> FrameManager::runSecretSync()
{
    QPointer<FrameManager> self(this);
    SecretStore& secrets = SecretStore::instance();
    _syncingSecrets = true;
    while (_secretsDirty) {
        _secretsDirty = false;
        bool movedOut = false; // a password left the stored text's care
        const QList<FrameConfig> snapshot = _frames;
        QSet<QString> ids;
        for (const auto& f : snapshot) {
            ids.insert(f.id);
            _secretIds.insert(f.id);
            const auto known = _storedPasswords.find(f.id);
            if (f.apPassword) {
                if (known != _storedPasswords.end() && known->second == *f.apPassword) {
                    movedOut = _plainPasswords.remove(f.id) > 0 || movedOut;
                    continue;
                }
                const QString password = *f.apPassword;
                if (_keyringRefusal) {
                    // Not asked again for each save: the page says why and offers "Save again".
                    notePasswordWrite(f.id, password, SecretWriteResult::failed(*_keyringRefusal));
                    continue;
                }
                QCoro::Task<SecretWriteResult> writing = keepSecret(
                    secrets, apPasswordSecretKey(f.id), password,
                    QStringLiteral("the access-point password of ") + f.id + QStringLiteral(" in the secret store"));
                const SecretWriteResult written = co_await std::move(writing);
                if (!self)
                    co_return;
                if (!written)
                    noteKeyringRefused(written.reason);
                movedOut = notePasswordWrite(f.id, password, written) || movedOut;
            } else if (known != _storedPasswords.end() && !_keyringRefusal) {
                // Only a password we know is stored is removed; one that could not
                // be read stays where it is.
                _storedPasswords.erase(known);
                QCoro::Task<bool> removing = secrets.remove(apPasswordSecretKey(f.id));
                co_await std::move(removing);
                if (!self)
                    co_return;
            }
        }
        const QSet<QString> gone = _secretIds - ids;
        for (const QString& id : gone) {
            if (indexOf(id) >= 0 || _keyringRefusal)
                continue; // registered again meanwhile, or removed once the keyring answers
            _secretIds.remove(id);
            _passwordsNotKept.erase(id);
            _storedPasswords.erase(id);
            _plainPasswords.remove(id);
            _unreadPasswords.remove(id);
            QCoro::Task<bool> removing = secrets.remove(apPasswordSecretKey(id));
            co_await std::move(removing);
            if (!self)
                co_return;
        }
        if (movedOut) {
            // The stored text lets go of a password only now that the store holds it.
            try {
                writeList();
                logLine(kLog, QStringLiteral("Access-point passwords moved to the secret store"));
            } catch (const std::exception& error) {
                logLine(kLog, QString::fromUtf8(error.what()));
            }
        }
    }
    _syncingSecrets = false;
}

bool FrameManager::notePasswordWrite(const QString& id, const QString& password, const SecretWriteResult& written)
{
    bool movedOut = false;
    if (written) {
        _storedPasswords[id] = password;
        const auto plain = _plainPasswords.constFind(id);
        if (plain != _plainPasswords.constEnd() && *plain == password) {
            _plainPasswords.remove(id);
            movedOut = true;
        }
    }
    // Only the password the frame holds now is said to be kept or not; a newer one gets its own write.
    const qsizetype i = indexOf(id);
    if (i < 0 || _frames[i].apPassword != password)
        return movedOut;
    const std::optional<QString> reason = written ? std::nullopt : std::optional<QString>(written.reason);
    const auto known = _passwordsNotKept.find(id);
    const std::optional<QString> before =
        known != _passwordsNotKept.end() ? std::optional<QString>(known->second) : std::nullopt;
    if (reason)
        _passwordsNotKept[id] = *reason;
    else
        _passwordsNotKept.erase(id);
    // Told once per change, so a page that saves when told cannot start a round of its own.
    if (before != reason)
        secretKeptChanged.notify(id);
    return movedOut;
}

std::optional<QString> FrameManager::passwordNotKept(const QString& id) const
{
    const auto known = _passwordsNotKept.find(id);
    if (known == _passwordsNotKept.end())
        return std::nullopt;
    const std::optional<FrameConfig> frame = getFrame(id);
    if (!frame || !frame->apPassword)
        return std::nullopt;
    return known->second;
}

QCoro::Task<SecretWriteResult> FrameManager::keepPasswordAgain(QString id)
{
    const std::optional<FrameConfig> frame = getFrame(id);
    if (!frame || !frame->apPassword)
        co_return SecretWriteResult::stored();
    QPointer<FrameManager> self(this);
    const QString password = *frame->apPassword;
    QCoro::Task<SecretWriteResult> writing =
        keepSecret(SecretStore::instance(), apPasswordSecretKey(id), password,
                   QStringLiteral("the access-point password of ") + id + QStringLiteral(" in the secret store"));
    const SecretWriteResult written = co_await std::move(writing);
    if (!self)
        co_return written;
    if (!written)
        noteKeyringRefused(written.reason);
    else if (_keyringRefusal)
        keyringOpened(); // what waited on the refusal goes now
    if (notePasswordWrite(id, password, written)) {
        // The stored text lets go of a password only now that the store holds it.
        try {
            writeList();
        } catch (const std::exception& error) {
            logLine(kLog, QString::fromUtf8(error.what()));
        }
    }
    co_return written;
}

QCoro::Task<void> FrameManager::saveInBackground()
{
    try {
        co_await save();
    } catch (const std::exception&) {
        // Nobody waits for this save; the store has logged the refusal.
    }
}

QCoro::Task<void> FrameManager::addFrame(FrameConfig config)
{
    QPointer<FrameManager> self(this);
    // A registration is no contact: a frame counts as seen once it has answered.
    put(std::move(config));
    co_await save();
    if (self)
        notify();
}

QCoro::Task<void> FrameManager::updateFrame(FrameConfig config)
{
    QPointer<FrameManager> self(this);
    logLine(kLog, QStringLiteral("Updating frame ") + config.id + QStringLiteral(": wakeTime=")
                      + textOrNull(config.wakeTime) + QStringLiteral(", sleepTime=") + textOrNull(config.sleepTime));
    put(std::move(config));
    co_await save();
    if (!self)
        co_return;
    logLine(kLog, QStringLiteral("Saved to storage"));
    notify();
}

QCoro::Task<std::optional<FrameConfig>> FrameManager::update(QString id, std::function<void(FrameConfig&)> change)
{
    const qsizetype i = indexOf(id);
    if (i < 0) {
        logLine(kLog, QStringLiteral("Not updating ") + id + QStringLiteral(": no such frame"));
        co_return std::nullopt;
    }
    QPointer<FrameManager> self(this);
    change(_frames[i]);
    _frames[i].id = id;
    const FrameConfig changed = _frames[i];
    logLine(kLog, QStringLiteral("Updating frame ") + id);
    QCoro::Task<void> saving = save();
    co_await std::move(saving);
    if (!self)
        co_return changed;
    logLine(kLog, QStringLiteral("Saved to storage"));
    notify();
    co_return getFrame(id).value_or(changed);
}

QCoro::Task<std::optional<QString>> FrameManager::updateFrameHeld(FrameConfig config)
{
    std::optional<QString> failure;
    try {
        auto updating = updateFrame(std::move(config));
        co_await updating;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    co_return failure;
}

QCoro::Task<void> FrameManager::removeFrame(QString id)
{
    QPointer<FrameManager> self(this);
    const qsizetype i = indexOf(id);
    if (i >= 0)
        _frames.removeAt(i);
    co_await save();
    if (self)
        notify();
}

QCoro::Task<void> FrameManager::reorderFrames(int from, int to)
{
    QPointer<FrameManager> self(this);
    const int n = frameCount();
    if (from < 0 || from >= n || to < 0 || to > n)
        co_return;
    // `to` counts the dragged item itself, as a drag-to-reorder list reports it.
    FrameConfig moved = _frames.takeAt(from);
    _frames.insert(to > from ? to - 1 : to, std::move(moved));
    co_await save();
    if (self)
        notify();
}

void FrameManager::markSeen(const QString& id, std::optional<int> batteryPercentage,
                            std::optional<bool> usbPowerConnected)
{
    const qsizetype i = indexOf(id);
    if (i < 0)
        return;
    FrameConfig& frame = _frames[i];
    frame.lastSeen = _clock.now();
    frame.isOnline = true;
    const bool batteryChanged = batteryPercentage && batteryPercentage != frame.batteryPercentage;
    if (batteryPercentage)
        frame.batteryPercentage = batteryPercentage;
    if (usbPowerConnected)
        frame.usbPowerConnected = usbPowerConnected;
    notify();
    // A contact alone reaches the store with the next save of any kind.
    if (batteryChanged)
        saveStatusChange(); // a refusal is left to the store's log
}

bool FrameManager::editInPlace(const QString& id, const std::function<void(FrameConfig&)>& edit)
{
    const qsizetype i = indexOf(id);
    if (i < 0)
        return false;
    edit(_frames[i]);
    return true;
}

} // namespace tavelo
