/*
 * Holds the rules that compare stored frames with what a frame, a photo server or the current
 * Wi-Fi reports, and the texts that go with them. Access-point checks run in layers: facts are
 * taken from the connection, resolveApIdentity judges the network name, and identifyAccessPoint
 * adds the reported frame id and then the other registered frames. The result is match, mismatch
 * or unverifiable, and frameActMayGo turns it into a permission. The remaining rules settle
 * pending schedules, remote polls and image identifiers.
 */
#include "tavelo_desktop/logic/frame_rules.h"

#include "tavelo_desktop/logic/frame_id_match.h"
#include "tavelo_shared/util/json.h"

#include <QRegularExpression>

namespace tavelo {

PendingResolution resolvePendingAfterConnect(const std::optional<PendingSchedule>& pending,
                                             const ReportedSchedule& reported)
{
    if (!pending)
        return {};
    // Both hours and the interval must come back as saved; a single difference means the frame
    // kept its own schedule.
    if (reported.wakeStart == pending->wakeHourStart && reported.wakeEnd == pending->wakeHourEnd
        && reported.interval == pending->updateIntervalMinutes)
        return {QStringLiteral("✓ Saved schedule sent to frame")};
    return {QStringLiteral("✗ Frame kept its schedule (%1 min) — saved %2 min was not accepted")
                .arg(reported.interval)
                .arg(pending->updateIntervalMinutes)};
}

RemoteFrameFacts RemoteFrameFacts::of(const FrameConfig& frame)
{
    // The values are matched to the fields by position, so their order has to follow the type's
    // own.
    return {frame.batteryPercentage,  frame.currentDisplayName, frame.currentDisplayPath,
            frame.currentDisplayTime, frame.nextCheckIn,        frame.usbPowerConnected};
}

// Two missing times are equal, one missing time is a difference. A UTC and a non-UTC time differ
// even at the same instant, so 12:00 UTC is not the same as 14:00 local time at UTC+2.
bool sameTime(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b)
{
    if (!a || !b)
        return !a && !b;
    const bool aUtc = a->timeSpec() == Qt::UTC;
    const bool bUtc = b->timeSpec() == Qt::UTC;
    return aUtc == bUtc && a->toMSecsSinceEpoch() == b->toMSecsSinceEpoch();
}

bool shouldClearSettingsPending(const std::optional<QDateTime>& displayTime,
                                const std::optional<QDateTime>& settingsChangedAt)
{
    if (!displayTime || !settingsChangedAt)
        return false;
    // Strictly later: a picture shown in the very millisecond of the change does not clear the
    // mark. Unlike sameTime, this compares instants alone, whatever the time zone.
    return displayTime->toMSecsSinceEpoch() > settingsChangedAt->toMSecsSinceEpoch();
}

RemotePollDecision evaluateRemotePoll(const RemoteFrameFacts& remote, const RemoteFrameFacts& stored,
                                      const std::optional<QDateTime>& storedSettingsChangedAt)
{
    const bool displayChanged = remote.displayPath != stored.displayPath || remote.displayName != stored.displayName;
    const bool powerChanged =
        remote.batteryPercentage != stored.batteryPercentage || remote.usbPowerConnected != stored.usbPowerConnected;
    const bool checkInChanged = !sameTime(remote.nextCheckIn, stored.nextCheckIn);
    const bool displayTimeChanged = !sameTime(remote.displayTime, stored.displayTime);
    RemotePollDecision d;
    d.clearPending = shouldClearSettingsPending(remote.displayTime, storedSettingsChangedAt);
    // Clearing the pending mark counts as a change in itself, even when every reported value
    // equals the stored one.
    d.changed = displayChanged || powerChanged || checkInChanged || displayTimeChanged || d.clearPending;
    return d;
}

namespace {
// Expects upper case, which the caller has already applied.
bool isHexSix(const QString& s)
{
    static const QRegularExpression re(QStringLiteral("^[0-9A-F]{6}$"));
    return re.match(s).hasMatch();
}
} // namespace

std::optional<QDateTime> lastSeenForProvisionedFrame(const QList<FrameConfig>& frames, const QString& id)
{
    // Exact ids are searched through the whole list first, so an earlier frame that merely shares
    // the suffix cannot win over the real one.
    for (const auto& f : frames)
        if (f.id == id)
            return f.lastSeen;
    // "local-a1b2c3" becomes "A1B2C3". An id whose last six characters are not hexadecimal gets no
    // suffix search, since ordinary names could end alike.
    const QString suffix = id.trimmed().toUpper().right(6);
    if (!isHexSix(suffix))
        return std::nullopt;
    for (const auto& f : frames) {
        const QString other = f.id.trimmed().toUpper();
        if ((other.size() >= 6 ? other.right(6) : other) == suffix)
            return f.lastSeen;
    }
    return std::nullopt;
}

// "local-00aa11bb22cc" gives "Tavelo-BB22CC". Apart from the "local-" prefix the whole id must be
// hexadecimal, so "frame-a1b2c3" gives none.
std::optional<QString> deriveApSsidFromFrameId(const QString& frameId)
{
    QString rest = frameId.trimmed();
    if (rest.startsWith(QLatin1String("local-")))
        rest = rest.mid(6);
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{6,}$"));
    if (!hex.match(rest).hasMatch())
        return std::nullopt;
    return QStringLiteral("Tavelo-") + rest.right(6).toUpper();
}

ApIdentity resolveApIdentity(const std::optional<QString>& apSSID, const QString& frameId,
                             const std::optional<QString>& connectedSsid)
{
    const QString connected = connectedSsid ? connectedSsid->trimmed() : QString();
    std::optional<QString> expected;
    // A recorded network name goes before the derived one; a blank record counts as none.
    if (apSSID && !apSSID->trimmed().isEmpty())
        expected = apSSID->trimmed();
    else
        expected = deriveApSsidFromFrameId(frameId);
    // A missing name is no evidence of another frame, so it gives unverifiable and not mismatch.
    // The same holds for the placeholder name and for a frame with no expected name.
    if (connected.isEmpty())
        return ApIdentity::unverifiable;
    // A frame whose transfer information carries no network name is reported under this name.
    if (connected == kUnnamedFrameSsid || !expected)
        return ApIdentity::unverifiable;
    return connected.compare(*expected, Qt::CaseInsensitive) == 0 ? ApIdentity::match : ApIdentity::mismatch;
}

AccessPointFacts AccessPointFacts::fromTransferInfo(const Json& info)
{
    AccessPointFacts facts;
    // The placeholder is set first, so information without a name ends as unverifiable in
    // resolveApIdentity. A blank frame id is left unset for the same reason: set, it would match
    // no frame and read as a mismatch.
    facts.ssid = kUnnamedFrameSsid;
    if (!info.is_object())
        return facts;
    if (const auto ssid = jsonOptString(info, "ssid"))
        facts.ssid = QString::fromStdString(*ssid);
    if (const auto id = jsonOptString(info, "frame_id"); id && !QString::fromStdString(*id).trimmed().isEmpty())
        facts.frameId = QString::fromStdString(*id).trimmed();
    return facts;
}

AccessPointFacts AccessPointFacts::of(const ConnectionContext& context)
{
    // In other modes the computer is not on a frame's access point, so the facts stay empty and
    // identify nothing.
    if (context.mode != ConnectionMode::directTransfer)
        return {};
    AccessPointFacts facts = context.transferInfo ? fromTransferInfo(*context.transferInfo) : AccessPointFacts{};
    // The name of the joined network replaces the one from the transfer information, which may be
    // the placeholder.
    facts.ssid = context.ssid;
    return facts;
}

ApIdentity identifyAccessPoint(const FrameConfig& frame, const AccessPointFacts& facts)
{
    const ApIdentity byName = resolveApIdentity(frame.apSSID, frame.id, facts.ssid);
    if (!facts.frameId)
        return byName;
    if (!frameIdsMatch(*facts.frameId, frame.id))
        return ApIdentity::mismatch;
    // Name and id can each veto. When the id agrees, an unverifiable name still gives match, but a
    // name that contradicts it gives mismatch.
    return byName == ApIdentity::mismatch ? ApIdentity::mismatch : ApIdentity::match;
}

ApIdentity identifyAccessPoint(const FrameConfig& frame, const AccessPointFacts& facts,
                               const QList<FrameConfig>& registered)
{
    const ApIdentity own = identifyAccessPoint(frame, facts);
    if (own != ApIdentity::unverifiable)
        return own;
    // A frame that cannot be confirmed itself can still be ruled out: if the access point matches
    // another registered frame, it is not this one's.
    for (const FrameConfig& other : registered) {
        if (other.id != frame.id && identifyAccessPoint(other, facts) == ApIdentity::match)
            return ApIdentity::mismatch;
    }
    return own;
}

// A registered frame's display name is preferred, the first match in list order. Otherwise the
// network name serves, but not the placeholder, which names no frame.
std::optional<QString> frameOnAccessPoint(const QList<FrameConfig>& frames, const AccessPointFacts& facts)
{
    for (const FrameConfig& frame : frames) {
        if (identifyAccessPoint(frame, facts) == ApIdentity::match)
            return frame.displayName();
    }
    const QString ssid = facts.ssid ? facts.ssid->trimmed() : QString();
    if (ssid.isEmpty() || ssid == kUnnamedFrameSsid)
        return std::nullopt;
    return ssid;
}

// Gives a name when the frame has none recorded, its identity is open, the network has a real name
// and no other frame matches it. For a frame with id "kitchen" on "Tavelo-A1B2C3" that name is
// returned, unless say "local-a1b2c3" is in the list, which claims it.
std::optional<QString> joinedWifiNameToRecord(const FrameConfig& frame, const QList<FrameConfig>& frames,
                                              const AccessPointFacts& facts)
{
    if (frame.apSSID && !frame.apSSID->trimmed().isEmpty())
        return std::nullopt;
    if (identifyAccessPoint(frame, facts) != ApIdentity::unverifiable)
        return std::nullopt;
    const QString ssid = facts.ssid ? facts.ssid->trimmed() : QString();
    if (ssid.isEmpty() || ssid == kUnnamedFrameSsid)
        return std::nullopt;
    for (const FrameConfig& other : frames) {
        if (other.id != frame.id && identifyAccessPoint(other, facts) == ApIdentity::match)
            return std::nullopt;
    }
    return ssid;
}

std::optional<FrameConfig> benchFrame(const QList<FrameConfig>& frames)
{
    for (const FrameConfig& frame : frames) {
        if (frame.apSSID && !frame.apSSID->isEmpty())
            return frame;
    }
    return std::nullopt;
}

QString otherFrameMessage(const std::optional<QString>& onFrame, const QString& chosenFrame)
{
    const QString on = onFrame ? QStringLiteral(" (%1)").arg(*onFrame) : QString();
    // Both texts go in with one call, so a "%2" inside a frame's name is not taken for a
    // placeholder.
    return QStringLiteral("This computer is connected to a different frame%1. Connect to %2 and try again.")
        .arg(on, chosenFrame);
}

QString onOtherFrameLine(const QString& otherFrame)
{
    return QStringLiteral("Connected to %1, not this frame").arg(otherFrame);
}

QString unverifiedFrameMessage(const QString& chosenFrame)
{
    return QStringLiteral("This computer is on a frame's Wi-Fi that does not say which frame it is. Connect to %1 "
                          "and try again.")
        .arg(chosenFrame);
}

QString unidentifiedFrameLine() { return QStringLiteral("On a frame's Wi-Fi that doesn't say which frame it is"); }

bool frameActMayGo(FrameAct act, ApIdentity identity)
{
    if (identity == ApIdentity::mismatch)
        return false;
    // Reading and sending may go to a frame that cannot be identified; every other act needs a
    // confirmed match.
    return act == FrameAct::read || act == FrameAct::send || identity == ApIdentity::match;
}

// The order matters: characters outside printable ASCII become "_" first, so a tab turns into "_"
// and not a blank. Then blanks are collapsed and trimmed, and the length is cut last. "Été  2024"
// gives "_t_ 2024".
QString sanitizeImageId(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) // UTF-16 units: a character outside the BMP becomes two "_"
        out.append(c.unicode() >= 0x20 && c.unicode() <= 0x7E ? c : QLatin1Char('_'));
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    out.replace(spaces, QStringLiteral(" "));
    out = out.trimmed();
    if (out.size() > 64)
        out.truncate(64);
    // An empty or blank name still needs an identifier.
    return out.isEmpty() ? QStringLiteral("photo") : out;
}

namespace {
// Standard 32-bit FNV-1a.
quint32 fnv1a32(const QByteArray& bytes)
{
    quint32 hash = 2166136261u;
    for (char c : bytes) {
        // The cast keeps bytes from 0x80 up from being sign-extended, which would also flip the
        // upper 24 bits and change the hash.
        hash ^= static_cast<quint8>(c);
        hash *= 16777619u;
    }
    return hash;
}
} // namespace

// The folder tag tells files of the same name in different folders apart. Files directly in the
// base folder (none, blank or ".") keep the plain name.
QString frameImageIdForFile(const QString& nameWithoutExtension, const std::optional<QString>& relativeFolder)
{
    const QString name = sanitizeImageId(nameWithoutExtension);
    const QString folder = relativeFolder ? relativeFolder->trimmed() : QString();
    if (folder.isEmpty() || folder == QLatin1String("."))
        return name;
    QString normalised = folder;
    // Both separators must hash alike, so "2024\trip" and "2024/trip" get the same tag.
    normalised.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // The low 16 bits fill exactly four hexadecimal digits, padded with zeros. Two folders can
    // share a tag, so it makes a clash unlikely but not impossible.
    const quint32 tag = fnv1a32(normalised.toUtf8()) & 0xFFFFu;
    // 59 + blank + 4 keeps the identifier within the frame's 64 characters.
    return name.left(59) + QLatin1Char(' ') + QStringLiteral("%1").arg(tag, 4, 16, QLatin1Char('0'));
}

QString transferNeedsConnectionMessage(int count)
{
    const QString what = count == 1 ? QStringLiteral("this photo") : QStringLiteral("these %1 photos").arg(count);
    return QStringLiteral("Connect to the frame first, then tap Transfer All to send ") + what + QLatin1Char('.');
}

} // namespace tavelo
