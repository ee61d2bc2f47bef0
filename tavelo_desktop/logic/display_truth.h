#pragma once
// Which photo a frame is showing, weighed from several witnesses of
// different reliability: the frame's own report, the in-app server's serve
// record, the photos known on the frame and the stored record. Pure.

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace tavelo {

enum class DisplaySource { liveReport, serveHistory, singleSynced, storedRecord, none };
enum class DisplayFreshness { live, served, stale, unknown };

struct ServeDisplayRecord {
    std::optional<QString> name;
    std::optional<QString> path;
    std::optional<QDateTime> time;
    bool isUsable() const;
};

struct StoredDisplayRecord {
    std::optional<QString> path;
    std::optional<QString> name;
    std::optional<QDateTime> time;
    bool isUsable() const;
};

struct SyncedDisplayEntry {
    QString id;
    QString path;
    QDateTime time;
};

struct DisplayInputs {
    bool standalone = false;
    bool live = false;         // the computer is on this frame's access point now
    bool remoteServer = false; // a remote photo server is in use
    std::optional<QString> currentImageId;
    std::optional<ServeDisplayRecord> serve;
    StoredDisplayRecord stored;
    QList<SyncedDisplayEntry> synced;
};

// Values to write into the frame record's current-display fields.
struct DisplayPersist {
    std::optional<QString> path;
    std::optional<QString> name;
    std::optional<QDateTime> time;
};

struct DisplayVerdict {
    bool showCard = false;
    DisplaySource source = DisplaySource::none;
    DisplayFreshness freshness = DisplayFreshness::unknown;
    std::optional<QString> path;
    std::optional<QString> name;
    std::optional<QDateTime> time;
    std::optional<DisplayPersist> persist;

    static DisplayVerdict hidden() { return {}; }
    static DisplayVerdict nothingKnown()
    {
        DisplayVerdict v;
        v.showCard = true;
        return v;
    }
};

DisplayVerdict resolveDisplay(const DisplayInputs& inputs);
bool syncedEntryMatchesId(const SyncedDisplayEntry& entry, const QString& id);
// The entry names the id itself: its id, or its file's name with or without the extension (no prefix).
bool syncedEntryNamesId(const SyncedDisplayEntry& entry, const QString& id);

// The text after the last "/" ("\" does not separate).
QString displayFileName(const QString& path);

} // namespace tavelo
