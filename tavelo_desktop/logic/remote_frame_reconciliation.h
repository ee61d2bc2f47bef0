#pragma once
// One pass between a remote photo server's frame list and the local registry,
// decided without talking to anyone: which local frame each remote frame stands
// for and what that frame takes from it, which local frames the server lacks,
// and which of the server's unknown frames have been silent long enough to go.
// RemoteFrameSync carries the decisions out. Pure.

#include "tavelo_desktop/models/frame_config.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace tavelo {

// A frame the server knows but no local frame matches is removed from the
// server only after this long without a sign of life.
inline constexpr qint64 kStaleRemoteFrameSecs = 6 * 3600;

// One remote frame and its local twin, in the server's order.
struct RemoteFrameTwin {
    QString remoteId;
    std::optional<QString> localId; // none: no local frame matches it
    // The twin is marked seen with what the server reports of its power.
    std::optional<int> batteryPercentage;
    std::optional<bool> usbPowerConnected;
    // Set when the picture or the firmware moved: what the twin takes (values
    // the server lacks are left out, so the twin keeps its own).
    std::optional<FrameConfigChanges> update;
    bool displayChanged = false;
    std::optional<QString> oldDisplayPath; // the twin's, before the update
    std::optional<QString> newDisplayPath; // the server's
};

// A remote frame no local frame matches, in the server's order.
struct UnmatchedRemoteFrame {
    QString id;
    std::optional<qint64> ageMs; // since it was last seen; none when never
    bool stale = false;          // remove it from the server
};

struct RemoteReconciliation {
    QList<RemoteFrameTwin> twins;          // one per remote frame
    QList<FrameConfig> pushToServer;       // local frames the server lacks, registry order
    QList<UnmatchedRemoteFrame> unmatched; // kept, or removed when stale
};

// `local` is the registry as it stands, in its order. A remote frame whose twin
// an earlier one already updated is compared with that update.
RemoteReconciliation reconcileRemoteFrames(const QList<FrameConfig>& remote, const QList<FrameConfig>& local,
                                           const QDateTime& now);

// A frame's record has two authors: the user (what it is called, how it
// shows, when it wakes, where its photos come from, its pin) and the frame
// itself, through the server (its battery, what it shows, when it was seen,
// its firmware). These are the user's, named by the record's keys.
QStringList userFrameFields();
// The user's fields that differ between two records of the same frame.
QStringList userFieldsChanged(const FrameConfig& before, const FrameConfig& after);
// The server's record with the named fields of the user's record over it; a
// name that is not a user field changes nothing.
FrameConfig withUserFields(const FrameConfig& server, const FrameConfig& mine, const QStringList& fields);

} // namespace tavelo
