#pragma once
// The registry of the frames the user has registered, in sidebar order,
// stored as a JSON list under the preference "registered_frames". Created by
// the main screen and passed to whoever needs frames. Access-point passwords
// live in the SecretStore under the frame identifier, never in the list.
// Loading and saving never wait on the SecretStore: a keyring that shows an
// unlock prompt nobody answers must not hold up the frames or the photo
// server, so passwords are read and written in the background. A keyring
// that refused (a write not kept, a read the keyring did not open for) is not
// asked again by the saves that follow: it is asked on "Save again", at the
// next start, or once it answers another reader or writer (it is open then).

#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_shared/util/listeners.h"
#include "tavelo_shared/util/secret_store.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QTimer;

namespace tavelo {

class Clock;

class FrameManager : public QObject
{
    Q_OBJECT
public:
    using FramesChangedCallback = std::function<void(const QList<FrameConfig>&)>;

    static inline const QString kPreferenceKey = QStringLiteral("registered_frames");
    // Where stored text that could not be read in full is kept aside.
    static inline const QString kUnreadableKey = QStringLiteral("registered_frames_unreadable");

    explicit FrameManager(const Clock& clock, QObject* parent = nullptr);
    explicit FrameManager(QObject* parent = nullptr);
    ~FrameManager() override;

    // The key of a frame's access-point password in the SecretStore.
    static QString apPasswordSecretKey(const QString& frameId);

    // Told the list of frames after every change, until the subscription
    // goes; every screen and service that follows the frames subscribes.
    [[nodiscard]] Subscription subscribe(FramesChangedCallback callback);
    // Tells the listeners of a change made with editInPlace, without saving.
    void announce();

    // Reads the stored list; the passwords kept in the SecretStore are filled
    // in as it answers (each one announced), and passwords that older stored
    // text holds in clear move there in the background.
    QCoro::Task<void> load();
    // Where a load set the stored text aside because it could not be read; none
    // when it read cleanly or the same text was set aside at an earlier start.
    std::optional<QString> keptAsideKey() const { return _keptAsideKey; }
    // Writes the list at once; the passwords follow into the SecretStore in
    // the background. Throws std::runtime_error when the preference store
    // refuses the list.
    QCoro::Task<void> save();
    // For saves nobody waits for: a refusal is left to the store's log.
    QCoro::Task<void> saveInBackground();

    QList<FrameConfig> frames() const { return _frames; }
    int frameCount() const { return static_cast<int>(_frames.size()); }
    std::optional<FrameConfig> getFrame(const QString& id) const;

    // Each mutation changes the records, then saves and notifies; a refused
    // save throws after the change, and then nothing is notified. A frame
    // added keeps the last contact its record holds (none for a new one).
    QCoro::Task<void> addFrame(FrameConfig config);
    QCoro::Task<void> updateFrame(FrameConfig config);
    // Applies `change` to the record of `id` as it is held now, then saves and
    // notifies: a screen changes the fields it owns instead of writing back a
    // copy it took earlier, which would undo what others changed since. The
    // record as it is afterwards; none (and nothing saved) when no frame has
    // that id. The id itself stays. A refused save throws after the change.
    QCoro::Task<std::optional<FrameConfig>> update(QString id, std::function<void(FrameConfig&)> change);
    // updateFrame for callers that go on with the change held in memory when
    // the store refuses it: the refusal's text, or nothing when it was saved.
    QCoro::Task<std::optional<QString>> updateFrameHeld(FrameConfig config);
    QCoro::Task<void> removeFrame(QString id);
    QCoro::Task<void> reorderFrames(int from, int to);
    // Records a contact; saves (without waiting) only when the battery level
    // changed, as statusChanged does.
    void markSeen(const QString& id, std::optional<int> batteryPercentage = std::nullopt,
                  std::optional<bool> usbPowerConnected = std::nullopt);
    // A fact a frame reports with its polls (its panel) changes the held
    // record and notifies at once; the list reaches the store as for a battery
    // change. The store's refusal when the list was written now and refused;
    // none otherwise, and for an unknown id.
    std::optional<QString> changeStatus(const QString& id, const std::function<void(FrameConfig&)>& change);
    // What frames report with every poll is shown in whole minutes and
    // percents: written at once when the last write is at least this long
    // ago, else once when it is (or when the registry goes), so a frame whose
    // reports flip cannot rewrite the store on every poll. One minute unless
    // set (tests shorten it).
    void setStatusSaveInterval(int ms) { _statusSaveIntervalMs = ms; }
    // Writes a status change still waiting for its interval now (the
    // application is stopping); nothing when none waits. The store's refusal, or none.
    std::optional<QString> writePendingChanges();

    // Why a frame's access-point password is held for this run only (the
    // SecretStore refused it), in the keyring's words; none while it is kept
    // or the frame has none. secretKeptChanged tells the frame's id when this changes.
    std::optional<QString> passwordNotKept(const QString& id) const;
    Listeners<const QString&> secretKeptChanged;
    // Writes the frame's password as held again (a page's "Save again").
    QCoro::Task<SecretWriteResult> keepPasswordAgain(QString id);

    // Changes status fields of the held record in place (Bluetooth presence,
    // settings stamp, next check-in): no save, no notification. False when absent.
    bool editInPlace(const QString& id, const std::function<void(FrameConfig&)>& edit);

private:
    qsizetype indexOf(const QString& id) const;
    void put(FrameConfig config);
    void notify();
    void keepUnreadableText(const QString& text, const QString& why);
    // The list as it is now, with the passwords still waiting to move out of
    // the stored text; nothing is written when the store holds that text already.
    void writeList();
    // A status change saved now, or once the interval since the last write has passed.
    std::optional<QString> saveStatusChange();
    QCoro::Task<void> readStoredPasswords(QStringList ids, quint64 run);
    // Brings the SecretStore in line with the records, one pass at a time;
    // while the keyring refused, the passwords not kept are only said so.
    void syncSecrets();
    // The keyring answered someone: what waited on its refusal goes now.
    void keyringOpened();
    void noteKeyringRefused(const QString& reason);
    QCoro::Task<void> runSecretSync();
    // Notes how writing `password` for `id` went; true when the store took it.
    bool notePasswordWrite(const QString& id, const QString& password, const SecretWriteResult& written);

    const Clock& _clock;
    QList<FrameConfig> _frames;
    Listeners<const QList<FrameConfig>&> _framesChanged;
    // What the SecretStore is known to hold per frame (as last read or written),
    // so a password that could not be read is never deleted by a save.
    std::map<QString, QString> _storedPasswords;
    QSet<QString> _secretIds;               // frames that may have a stored password
    QSet<QString> _unreadPasswords;         // frames whose password the keyring did not open for
    std::optional<QString> _keyringRefusal; // why the keyring refused last, until it answers again
    Subscription _keyringOpened;
    std::map<QString, QString> _passwordsNotKept; // why, by frame id
    // Passwords the stored text holds in clear, kept there until the secret store takes them.
    QHash<QString, QString> _plainPasswords;
    std::optional<QString> _keptAsideKey;
    quint64 _loadRun = 0;       // a later load drops what an earlier one still reads
    bool _announced = true;     // the current load has notified: later passwords notify on their own
    bool _secretsDirty = false; // the records changed since the last pass began
    bool _syncingSecrets = false;
    std::optional<QDateTime> _lastListWrite; // by the clock
    int _statusSaveIntervalMs = 60'000;
    QTimer* _statusWrite = nullptr; // a status change waiting for its interval
};

} // namespace tavelo
