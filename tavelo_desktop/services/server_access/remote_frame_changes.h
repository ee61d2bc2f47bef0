#pragma once
// Changes to frames made while the remote photo server could not be reached:
// kept under the preference "remote_frames_waiting" (so a restart keeps them)
// until they go to the server, each frame's record whole, once it answers. A
// change the server refused keeps its reason, for the frame's page to say, and
// goes again at the next connection or the frame's next change. Made and owned
// by AppServices; RemoteFrameSync sends what waits.

#include "tavelo_shared/util/listeners.h"

#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace tavelo {

class RemoteFrameChanges
{
public:
    static inline const QString kPreferenceKey = QStringLiteral("remote_frames_waiting");

    // Reads what waits from the preferences.
    RemoteFrameChanges();

    // A change to this frame waits to be sent (a reason the server gave before is forgotten).
    void keep(const QString& frameId);
    // The frame's record went to the server whole: nothing of it waits.
    void sent(const QString& frameId);
    // The server refused the frame's record: it waits, with the reason.
    void refused(const QString& frameId, const QString& reason);
    // The frame is gone: nothing is sent for it.
    void forget(const QString& frameId);

    bool waits(const QString& frameId) const { return _waiting.count(frameId) > 0; }
    // Why the server refused it last; none while it only waits.
    std::optional<QString> refusal(const QString& frameId) const;
    // What waits, in the order of the frames' ids; with `refusedToo`, those the server refused as well.
    QStringList waiting(bool refusedToo) const;

    // Told after every change, with the frame's id.
    Listeners<const QString&> changed;

private:
    void _save() const;

    std::map<QString, std::optional<QString>> _waiting; // id → the server's refusal
};

} // namespace tavelo
