/*
 * Compares the server's frame list with the local registry and returns the differences as data,
 * then splits a frame's record into what the user edits and what comes from the server.
 * reconcileRemoteFrames works on its own copy of the registry: twinOf picks an entry there,
 * twinDecision says what it takes, and the update is applied before the next remote frame is
 * looked at. Two further scans over the original lists find the frames known to one side alone.
 * The user-field functions all walk kUserFields, which pairs each key with a comparison and a
 * copy.
 */
#include "tavelo_desktop/logic/remote_frame_reconciliation.h"

#include "tavelo_desktop/logic/frame_id_match.h"
#include "tavelo_shared/util/json.h"

#include <algorithm>
#include <array>

namespace tavelo {
namespace {

// The registry entry with exactly the remote id; failing that, the first
// local frame whose id matches it.
FrameConfig* twinOf(const FrameConfig& theirs, QList<FrameConfig>& local)
{
    // The exact search runs over the whole list before the looser one starts. In a single loop, an
    // earlier entry that matches loosely would win over a later one with the very same id.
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
    // The power values are filled in before the change test, so a twin whose picture and firmware
    // stayed the same still carries them while its update stays empty.
    twin.localId = mine->id;
    twin.batteryPercentage = theirs.batteryPercentage;
    twin.usbPowerConnected = theirs.usbPowerConnected;

    twin.displayChanged = mine->currentDisplayPath != theirs.currentDisplayPath;
    // A server that reports no version is no firmware change. Without the first test, its empty
    // value would differ from a version known here and cause an update.
    const bool firmwareChanged =
        theirs.lastKnownFirmwareVersion && theirs.lastKnownFirmwareVersion != mine->lastKnownFirmwareVersion;
    if (!twin.displayChanged && !firmwareChanged)
        return twin;
    twin.oldDisplayPath = mine->currentDisplayPath;
    twin.newDisplayPath = theirs.currentDisplayPath;
    // One change brings all four values along: new firmware alone also takes the server's display
    // path, name and time.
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
    // If two remote frames share a twin showing a.jpg and both report b.jpg, the first gets
    // displayChanged and an update. The second is compared with b.jpg and, with the same firmware,
    // gets neither.
    for (const FrameConfig& theirs : remote) {
        // Points into the registry copy. It stays valid through the round because entries are
        // replaced in place and none is added or removed.
        FrameConfig* mine = twinOf(theirs, registry);
        // Must come before the copy is updated, because oldDisplayPath is read from the entry as
        // it stands.
        RemoteFrameTwin twin = twinDecision(theirs, mine);
        if (mine && twin.update)
            *mine = mine->copyWith(*twin.update);
        result.twins.append(twin);
    }

    // An empty remote list puts the whole registry into pushToServer, since any_of over nothing is
    // false.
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
        // A frame never seen gets no age and so is not stale. The limit is 21,600,000 ms: that
        // exact age is kept, one millisecond more is stale. A lastSeen later than now gives a
        // negative age, which is not stale either.
        if (theirs.lastSeen)
            frame.ageMs = theirs.lastSeen->msecsTo(now);
        // In milliseconds: a frame even a moment past the limit is stale.
        frame.stale = frame.ageMs && *frame.ageMs > kStaleRemoteFrameSecs * 1000;
        result.unmatched.append(frame);
    }
    return result;
}

namespace {

// One user field: how it is compared and how it is taken from one record to another.
struct UserField {
    // The name callers pass and receive. It may differ from the member's name, as
    // "pinned_image_path" does from pinnedImagePath.
    const char* key;
    bool (*same)(const FrameConfig&, const FrameConfig&);
    void (*take)(FrameConfig& to, const FrameConfig& from);
};

// A macro because each entry names its member inside two lambdas. They capture nothing, which lets
// them convert to the plain function pointers of UserField.
#define TAVELO_USER_FIELD(key, member)                                                                                 \
    UserField                                                                                                          \
    {                                                                                                                  \
        key, [](const FrameConfig& a, const FrameConfig& b) { return a.member == b.member; },                          \
            [](FrameConfig& to, const FrameConfig& from) { to.member = from.member; }                                  \
    }

// The size must follow the entries: too many do not compile, but too few leave entries with null
// pointers that the loops below would use. The order here is also the order of the returned keys.
const std::array<UserField, 17> kUserFields = {
    TAVELO_USER_FIELD("name", name),
    TAVELO_USER_FIELD("orientation", orientation),
    TAVELO_USER_FIELD("mode", mode),
    TAVELO_USER_FIELD("homeSSID", homeSSID),
    TAVELO_USER_FIELD("refreshIntervalMinutes", refreshIntervalMinutes),
    TAVELO_USER_FIELD("updateIntervalMinutes", updateIntervalMinutes),
    TAVELO_USER_FIELD("wakeTime", wakeTime),
    TAVELO_USER_FIELD("sleepTime", sleepTime),
    TAVELO_USER_FIELD("schedulingEnabled", schedulingEnabled),
    TAVELO_USER_FIELD("wakeHourStart", wakeHourStart),
    TAVELO_USER_FIELD("activeHours", activeHours),
    // A source's own == compares its id alone: the whole entry counts here.
    UserField{"sourceConfigs",
              [](const FrameConfig& a, const FrameConfig& b) {
                  // The sizes are compared first because this form of std::equal reads as many
                  // entries from the second list as the first one has. The same sources in another
                  // order count as a change.
                  return a.sourceConfigs.size() == b.sourceConfigs.size()
                         && std::equal(a.sourceConfigs.cbegin(), a.sourceConfigs.cend(), b.sourceConfigs.cbegin(),
                                       [](const FrameSourceConfig& x, const FrameSourceConfig& y) {
                                           return x.toJson() == y.toJson();
                                       });
              },
              [](FrameConfig& to, const FrameConfig& from) { to.sourceConfigs = from.sourceConfigs; }},
    TAVELO_USER_FIELD("blackAndWhite", blackAndWhite),
    TAVELO_USER_FIELD("displayModelKey", displayModelKey),
    TAVELO_USER_FIELD("enablePreviewBuilds", enablePreviewBuilds),
    TAVELO_USER_FIELD("firmwareOverrideVersion", firmwareOverrideVersion),
    TAVELO_USER_FIELD("pinned_image_path", pinnedImagePath),
};

#undef TAVELO_USER_FIELD

} // namespace

QStringList userFrameFields()
{
    QStringList keys;
    for (const UserField& field : kUserFields)
        keys << QString::fromLatin1(field.key);
    return keys;
}

QStringList userFieldsChanged(const FrameConfig& before, const FrameConfig& after)
{
    QStringList keys;
    for (const UserField& field : kUserFields)
        if (!field.same(before, after))
            keys << QString::fromLatin1(field.key);
    return keys;
}

FrameConfig withUserFields(const FrameConfig& server, const FrameConfig& mine, const QStringList& fields)
{
    // Starting from the server's record keeps its battery and display values. With fields
    // {"name"}, a server record "Hall" at 80% and a user record "Kitchen" at 60% give "Kitchen" at
    // 80%.
    FrameConfig merged = server;
    for (const UserField& field : kUserFields)
        if (fields.contains(QLatin1String(field.key)))
            field.take(merged, mine);
    // When the user last changed the settings is the user's too: the server
    // learns the change is still to reach the frame.
    if (!fields.isEmpty() && mine.lastSettingsChangedAt)
        merged.lastSettingsChangedAt = mine.lastSettingsChangedAt;
    return merged;
}

} // namespace tavelo
