#pragma once
// Changes to frames made while the remote photo server could not be reached:
// kept under the preference "remote_frames_waiting" (so a restart keeps them)
// until they go to the server once it answers. What is kept is what the user
// changed: the fields of the frame's record (their values are the registry's),
// a pin or an unpin, sources added to a frame, a removal. A change the server
// refused keeps its reason, for the frame's page to say, and goes again at the
// next connection or the frame's next change. Made and owned by AppServices;
// ServerHandle keeps what waits, RemoteFrameSync sends it.

#include "tavelo_desktop/models/frame_source_config.h"
#include "tavelo_shared/util/listeners.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace tavelo {

class RemoteFrameChanges
{
public:
    static inline const QString kPreferenceKey = QStringLiteral("remote_frames_waiting");
    // The record's pin, which goes through its own route, not with the record.
    static inline const QString kPinField = QStringLiteral("pinned_image_path");
    // A damaged settings file can name thousands; a user has a few frames.
    static constexpr int kMaxFrames = 64;

    // What waits for one frame.
    struct Waiting {
        // The record's fields (FrameConfig's keys) the user changed. None: an
        // entry an older version kept (the frame's id alone), whose user
        // settings go whole.
        std::optional<QStringList> fields;
        QList<FrameSourceConfig> sourcesAdded; // to a frame the registry may not hold
        bool removed = false;
        std::optional<QString> refusal; // why the server refused it last

        bool changes(const QString& field) const { return !fields || fields->contains(field); }
        bool operator==(const Waiting& other) const;
    };

    // Reads what waits from the preferences.
    RemoteFrameChanges();

    // These fields of the frame's record wait to be sent (a reason the server gave before is forgotten).
    void keepFields(const QString& frameId, const QStringList& fields);
    // A source added to the frame waits.
    void keepSourceAdded(const QString& frameId, const FrameSourceConfig& source);
    // The frame's removal waits: nothing else of it is sent.
    void keepRemoval(const QString& frameId);
    // The frame's record went to the server whole: its fields went with it (a pin waits on, for its route).
    void sentFields(const QString& frameId);
    // Everything that waited for the frame went to the server.
    void sent(const QString& frameId);
    // The server refused the frame's changes: they wait, with the reason.
    void refused(const QString& frameId, const QString& reason);
    // The frames are gone: nothing is sent for them. The settings file is written once.
    void forget(const QStringList& frameIds);
    void forget(const QString& frameId) { forget(QStringList{frameId}); }

    bool waits(const QString& frameId) const { return _waiting.count(frameId) > 0; }
    std::optional<Waiting> change(const QString& frameId) const;
    // Why the server refused it last; none while it only waits.
    std::optional<QString> refusal(const QString& frameId) const;
    // What waits, in the order of the frames' ids; with `refusedToo`, those the server refused as well.
    QStringList waiting(bool refusedToo) const;

    // Told after every change, with the frame's id.
    Listeners<const QString&> changed;

private:
    void _changed(const QString& frameId);
    void _save() const;
    // At the bound, the entry of another frame makes way, with a line in the log.
    void _makeRoomFor(const QString& frameId);

    std::map<QString, Waiting> _waiting;
};

} // namespace tavelo
