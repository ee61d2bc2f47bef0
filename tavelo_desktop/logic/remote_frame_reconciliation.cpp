#include "tavelo_desktop/logic/remote_frame_reconciliation.h"

#include "tavelo_desktop/logic/frame_id_match.h"

#include <algorithm>

namespace tavelo {
namespace {

// The registry entry with exactly the remote id; failing that, the first
// local frame whose id matches it.
FrameConfig* twinOf(const FrameConfig& theirs, QList<FrameConfig>& local)
{
    for (FrameConfig& mine : local) {
        if (mine.id == theirs.id)
            return &mine;
    }
    for (FrameConfig& mine : local) {
        if (frameIdsMatch(mine.id, theirs.id))
            return &mine;
    }
    return nullptr;
}

RemoteFrameTwin twinDecision(const FrameConfig& theirs, const FrameConfig* mine)
{
    RemoteFrameTwin twin;
    twin.remoteId = theirs.id;
    if (!mine)
        return twin;
    twin.localId = mine->id;
    twin.batteryPercentage = theirs.batteryPercentage;
    twin.usbPowerConnected = theirs.usbPowerConnected;

    twin.displayChanged = mine->currentDisplayPath != theirs.currentDisplayPath;
    const bool firmwareChanged =
        theirs.lastKnownFirmwareVersion && theirs.lastKnownFirmwareVersion != mine->lastKnownFirmwareVersion;
    if (!twin.displayChanged && !firmwareChanged)
        return twin;
    twin.oldDisplayPath = mine->currentDisplayPath;
    twin.newDisplayPath = theirs.currentDisplayPath;
    FrameConfigChanges changes;
    changes.currentDisplayPath = theirs.currentDisplayPath;
    changes.currentDisplayName = theirs.currentDisplayName;
    changes.currentDisplayTime = theirs.currentDisplayTime;
    changes.lastKnownFirmwareVersion = theirs.lastKnownFirmwareVersion;
    twin.update = changes;
    return twin;
}

} // namespace

RemoteReconciliation reconcileRemoteFrames(const QList<FrameConfig>& remote, const QList<FrameConfig>& local,
                                           const QDateTime& now)
{
    RemoteReconciliation result;
    // The registry as the pass leaves it: a later remote frame with the same
    // twin compares against what an earlier one saved.
    QList<FrameConfig> registry = local;
    for (const FrameConfig& theirs : remote) {
        FrameConfig* mine = twinOf(theirs, registry);
        RemoteFrameTwin twin = twinDecision(theirs, mine);
        if (mine && twin.update)
            *mine = mine->copyWith(*twin.update);
        result.twins.append(twin);
    }

    for (const FrameConfig& mine : local) {
        const bool known = std::any_of(remote.cbegin(), remote.cend(),
                                       [&](const FrameConfig& theirs) { return frameIdsMatch(theirs.id, mine.id); });
        if (!known)
            result.pushToServer.append(mine);
    }

    for (const FrameConfig& theirs : remote) {
        const bool matched = std::any_of(local.cbegin(), local.cend(),
                                         [&](const FrameConfig& mine) { return frameIdsMatch(theirs.id, mine.id); });
        if (matched)
            continue;
        UnmatchedRemoteFrame frame;
        frame.id = theirs.id;
        if (theirs.lastSeen)
            frame.ageMs = theirs.lastSeen->msecsTo(now);
        // In milliseconds: a frame even a moment past the limit is stale.
        frame.stale = frame.ageMs && *frame.ageMs > kStaleRemoteFrameSecs * 1000;
        result.unmatched.append(frame);
    }
    return result;
}

} // namespace tavelo
