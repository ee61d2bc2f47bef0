#pragma once
// Small pure decisions the frame screens, the onboarding wizard and the
// senders share: pending schedules, remote polls, first check-in,
// access-point identity and the image identifier a file gets on a frame.

#include "tavelo_desktop/models/connection_context.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_shared/util/json_fwd.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace tavelo {

// --- Pending schedule after connect ---

struct PendingResolution {
    std::optional<QString> message; // none when nothing was pending
};

// The schedule the frame reports back after it was sent one.
struct ReportedSchedule {
    int wakeStart = 0;
    int wakeEnd = 0;
    int interval = 0; // minutes
};

PendingResolution resolvePendingAfterConnect(const std::optional<PendingSchedule>& pending,
                                             const ReportedSchedule& reported);

// --- Remote poll ---

// The six facts of a frame that a poll of the remote photo server compares.
struct RemoteFrameFacts {
    std::optional<int> batteryPercentage;
    std::optional<QString> displayName;
    std::optional<QString> displayPath;
    std::optional<QDateTime> displayTime;
    std::optional<QDateTime> nextCheckIn;
    std::optional<bool> usbPowerConnected;

    static RemoteFrameFacts of(const FrameConfig& frame);
};

struct RemotePollDecision {
    bool changed = false;      // store the server's copy
    bool clearPending = false; // clear lastSettingsChangedAt
};

RemotePollDecision evaluateRemotePoll(const RemoteFrameFacts& remote, const RemoteFrameFacts& stored,
                                      const std::optional<QDateTime>& storedSettingsChangedAt);

// True when the frame has shown a picture served after the last settings change.
bool shouldClearSettingsPending(const std::optional<QDateTime>& displayTime,
                                const std::optional<QDateTime>& settingsChangedAt);

// Same instant and both UTC or both local; none equals only none.
bool sameTime(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b);

// --- First check-in ---

// When a just-provisioned frame was last seen; the server may list it under
// an identifier of its own that ends in the same six hexadecimal digits.
std::optional<QDateTime> lastSeenForProvisionedFrame(const QList<FrameConfig>& frames, const QString& id);

// --- Access-point identity ---

enum class ApIdentity { match, mismatch, unverifiable };

// The Wi-Fi name a frame's access point goes by in "/transfer_info" when it reports none.
inline const QString kUnnamedFrameSsid = QStringLiteral("Tavelo Frame");

ApIdentity resolveApIdentity(const std::optional<QString>& apSSID, const QString& frameId,
                             const std::optional<QString>& connectedSsid);

// "local-0123abcdef" -> "Tavelo-ABCDEF"; none unless the rest is at least six hex digits.
std::optional<QString> deriveApSsidFromFrameId(const QString& frameId);

// What a frame's access point says of itself in "/transfer_info": its Wi-Fi
// name ("Tavelo Frame" when it names none) and, from firmware that reports
// it, the frame id it was provisioned with.
struct AccessPointFacts {
    std::optional<QString> ssid;
    std::optional<QString> frameId;

    static AccessPointFacts fromTransferInfo(const Json& info);
    // The detector's last reading; nothing known off a frame's access point.
    static AccessPointFacts of(const ConnectionContext& context);
};

// Every fact has to agree: a reported frame id that is not this frame's is a
// mismatch whatever the name says, and one that is this frame's vouches for an
// access point whose name tells nothing.
ApIdentity identifyAccessPoint(const FrameConfig& frame, const AccessPointFacts& facts);
// The same among the frames registered here: an access point that cannot be
// told from `frame` by its own facts (a frame with no Wi-Fi name on record)
// but is another registered frame's is a mismatch.
ApIdentity identifyAccessPoint(const FrameConfig& frame, const AccessPointFacts& facts,
                               const QList<FrameConfig>& registered);

// Whose access point this is, for telling the user: the registered frame it
// matches, else its Wi-Fi name when it gives a real one; none otherwise.
std::optional<QString> frameOnAccessPoint(const QList<FrameConfig>& frames, const AccessPointFacts& facts);

// The Wi-Fi name a frame with none on record takes after the connect guide
// joined a frame's access point for it: the name the user typed there, under
// which the access point answered. None when the frame has a name (or its id
// gives one), when the access point tells its frame apart otherwise or names
// no network of its own, or when it is another registered frame's.
std::optional<QString> joinedWifiNameToRecord(const FrameConfig& frame, const QList<FrameConfig>& frames,
                                              const AccessPointFacts& facts);

// The frame the benches (e-paper preview, photo lab) send to: the first
// registered frame with a Wi-Fi name of its own; none without one.
std::optional<FrameConfig> benchFrame(const QList<FrameConfig>& frames);

// "This computer is connected to a different frame (Kitchen). Connect to Office and try again."
QString otherFrameMessage(const std::optional<QString>& onFrame, const QString& chosenFrame);
// "Connected to Kitchen, not this frame": the page's line while on another frame's access point.
QString onOtherFrameLine(const QString& otherFrame);
// For what may go only to a frame known to be the chosen one (its firmware).
QString unverifiedFrameMessage(const QString& chosenFrame);
// The page's line while on a frame's access point that does not say which frame it is.
QString unidentifiedFrameLine();

// --- What may go to a frame's access point ---

// What is about to go to a frame over its access point; each has its own rule.
enum class FrameAct {
    // What it reports (status, firmware, schedule, the photos on it): from
    // anywhere but another frame's access point, kept only from its own.
    read,
    // Photos, a schedule, the end of a session, the photos on it and their
    // actions: anywhere but another frame's access point.
    send,
    // The frame's commands (next photo, art, test pattern, restart, power off):
    // only to an access point known to be this frame's.
    command,
    // Its clock and offline identity: only to this frame's.
    provision,
    // Its firmware: only to this frame's.
    firmware,
};

// Whether `act` may go to an access point of this identity.
bool frameActMayGo(FrameAct act, ApIdentity identity);
// Facts read from an access point (battery, firmware, schedule, panel, the
// photos on it, what it shows) are stored for a frame only when it is that
// frame's own.
inline bool mayStoreAccessPointFacts(ApIdentity identity) { return identity == ApIdentity::match; }

// --- Image identifiers on a frame ---

// Printable ASCII, white space folded, at most 64 characters, "photo" when empty.
QString sanitizeImageId(const QString& text);

// The sanitised name, plus a blank and a four-digit folder tag when the file
// lies in a subfolder of the configured root ("." or none: no tag).
QString frameImageIdForFile(const QString& nameWithoutExtension, const std::optional<QString>& relativeFolder);

// --- Transfer ---

QString transferNeedsConnectionMessage(int count);

} // namespace tavelo
