#pragma once
// What the photo server knows of each frame between requests (served history,
// prepared picture, reported firmware and panel, check-in times, a pending
// action), keyed by the resolved frame id, and the alias table that maps the
// ids frames send onto registered ones. The served history and the aliases
// are saved under one preference. One per photo server, owned by
// ServerTransferService.

#include "tavelo_desktop/models/tavelo_image_info.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavelo {

class Preferences;

enum class PendingActionType { wake, nextImage };
QString pendingActionTypeText(PendingActionType type); // "_PendingActionType.wake"

// An action that waits for the frame's next poll.
struct PendingAction {
    PendingActionType type = PendingActionType::wake;
    QString reason;
};

struct FrameRuntime {
    std::optional<int> rotationIndex; // present once the frame registered since the last start or invalidation
    std::optional<QString> lastServedId;
    std::optional<QDateTime> lastServedAt;
    std::optional<TaveloImageInfo> lastServedImage;
    std::optional<QByteArray> preparedImage;
    std::optional<TaveloImageInfo> preparedImageInfo;
    // The photo settings the prepared picture was made with; none when they
    // are not to be checked again.
    std::optional<QByteArray> preparedSettings;
    std::optional<QString> reportedFirmwareVersion;
    std::optional<QString> reportedDisplayModel;
    std::optional<QDateTime> expectedCheckIn; // UTC
    std::optional<QDateTime> scheduledUpdate; // UTC
    std::optional<PendingAction> pendingAction;
    // Tells this entry from one made after it was forgotten: work begun for
    // the old one keeps no result.
    quint64 epoch = 0;
    bool empty() const;
};

class FrameRuntimeStore
{
public:
    static inline const QString kStateKey = QStringLiteral("server_frame_state");
    // Any device can send ids: those of no registered frame share a small
    // cache, and the alias table keeps the newest few.
    static constexpr int kMaxUnknownFrames = 64;
    static constexpr qint64 kUnknownFrameLifetimeSecs = 24 * 60 * 60;
    static constexpr int kMaxAliases = 64;
    // Of those, only the most recently used hold a prepared picture (960 kB
    // each): the others make theirs again when they poll.
    static constexpr int kMaxUnknownPictures = 16;

    // --- per-frame state ----------------------------------------------------
    FrameRuntime& at(const QString& id);               // made empty when missing
    const FrameRuntime* find(const QString& id) const; // null when missing
    FrameRuntime value(const QString& id) const;       // a copy; empty when missing
    const QHash<QString, FrameRuntime>& frames() const { return _frames; }
    int positionedCount() const;              // frames holding a rotation index
    quint64 epochOf(const QString& id) const; // 0 when missing

    // An id that is no registered frame was used now: it becomes the most
    // recently used of the cache; the least recently used beyond the cache's
    // size and those unused for a day are forgotten with all they hold.
    void touchUnknown(const QString& id, const QDateTime& now);
    // The id turned out to be a registered frame: it leaves the cache, keeping its state.
    void keepKnown(const QString& id);
    QStringList unknownIds() const { return _unknownOrder; } // least recently used first

    // Moves every value `from` holds onto `to` (values `from` lacks leave
    // those of `to` alone) and forgets `from`.
    void moveFrameRuntimeState(const QString& from, const QString& to);

    // The prepared slot: what the frame's next fetch gets. Filling the slot
    // of an unknown id may empty that of the least recently used unknown one.
    void fillSlot(const QString& id, const TaveloImageInfo& image, const QByteArray& panel,
                  std::optional<QByteArray> usedSettings);
    void emptySlot(const QString& id);
    // The prepared picture went to the frame: its history records it and the slot empties.
    void recordServe(const QString& id, const QString& imageId, const std::optional<TaveloImageInfo>& image,
                     const QDateTime& at);
    // The sources changed: every slot empties and every frame registers again.
    void dropPreparedAndPositions();

    void setPendingAction(const QString& id, PendingAction action);
    // The type of the action removed; none when the frame had none.
    std::optional<PendingActionType> clearPendingAction(const QString& id);

    // --- aliases ------------------------------------------------------------
    const QHash<QString, QString>& aliases() const { return _aliases; }
    // The newest kMaxAliases are kept; a new one beyond them drops the oldest.
    void setAlias(const QString& incoming, const QString& target);
    void removeAlias(const QString& incoming);
    void removeAliasesTo(const QString& target);

    // --- saved state --------------------------------------------------------
    // Writes the served history and the aliases under kStateKey; the error
    // text when that failed.
    std::optional<QString> save(Preferences& preferences) const;

    struct Loaded {
        bool found = false; // the preference held a text
        int frames = 0;     // members of "frames" and "aliases" in the text
        int aliases = 0;
        std::optional<QString> error; // what was read before it stays
    };
    Loaded load(const Preferences& preferences);

private:
    void _markServed(const QString& id);
    void _limitUnknownPictures(const QString& filled);
    void _forget(const QString& id);

    QHash<QString, FrameRuntime> _frames;
    quint64 _nextEpoch = 0;
    QStringList _unknownOrder; // least recently used first
    QHash<QString, QDateTime> _unknownSeen;
    QStringList _aliasOrder;  // oldest first: the saved order
    QStringList _servedOrder; // frames in the order their lastServedImage was first set: the saved order
    QHash<QString, QString> _aliases;
};

} // namespace tavelo
