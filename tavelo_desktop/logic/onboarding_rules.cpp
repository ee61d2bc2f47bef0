/*
 * Holds the decisions and texts of the frame setup wizard as functions that take plain values and
 * return plain values. Wi-Fi names are checked and normalised first, because the password rule
 * matches their prefix in exact case. Server addresses, reach and problem causes become
 * user-facing sentences, and source lists become summary lines. Only systemInterfaces and the path
 * check look at the machine itself; localServerUrl works on the facts the former collects.
 */
#include "tavelo_desktop/logic/onboarding_rules.h"
#include "tavelo_desktop/services/server_access/server_interface.h"

#include "tavelo_desktop/logic/remote_library.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace tavelo::onboarding {

std::optional<QString> buildApPassword(const QString& code, const QString& frameWifiName)
{
    // The hyphen must follow "Tavelo" directly, so a "TaveloWake-" name gives no password. Code
    // "ab12" with "Tavelo-1a2b3c" gives "AB121A2B3C". The code's length is not checked here but in
    // isCredentialComplete.
    static const QRegularExpression digits(QStringLiteral("Tavelo-([0-9A-Fa-f]{6})"));
    const QRegularExpressionMatch match = digits.match(frameWifiName);
    if (!match.hasMatch())
        return std::nullopt;
    return code.toUpper() + match.captured(1).toUpper();
}

QString withoutNamePrefix(const QString& frameWifiName)
{
    // The anchor limits the removal to the start: "Tavelo-Tavelo-AB" becomes "Tavelo-AB", and a
    // name without the prefix comes back unchanged.
    static const QRegularExpression prefix(QStringLiteral("^Tavelo(Wake)?-"));
    QString rest = frameWifiName;
    return rest.remove(prefix);
}

bool looksLikeFrameWifiName(const QString& typed)
{
    return typed.trimmed().toLower().startsWith(QLatin1String("tavelo-"));
}

QString normalisedFrameWifiName(const QString& typed)
{
    // Expects a name that looksLikeFrameWifiName accepts, since it drops seven characters, the
    // length of "tavelo-", without checking them. " tavelo-1a2b3c " becomes "Tavelo-1A2B3C", the
    // case buildApPassword needs.
    return QStringLiteral("Tavelo-") + typed.trimmed().mid(7).toUpper();
}

bool isCredentialComplete(bool useFullPassword, const QString& code, const QString& fullPassword)
{
    // Only the chosen credential is examined. The password is trimmed before counting, the code is
    // not.
    if (useFullPassword)
        return fullPassword.trimmed().size() >= 8;
    return code.size() >= 4;
}

QString foundCountText(int count)
{
    return QString::number(count) + (count == 1 ? QStringLiteral(" frame") : QStringLiteral(" frames"))
           + QStringLiteral(" found");
}

const QList<IntervalChoice>& intervalChoices()
{
    // Built once on the first call, so the returned reference stays valid for callers.
    static const QList<IntervalChoice> choices = {
        {QStringLiteral("5m"), 5},    {QStringLiteral("15m"), 15},   {QStringLiteral("30m"), 30},
        {QStringLiteral("1h"), 60},   {QStringLiteral("2h"), 120},   {QStringLiteral("4h"), 240},
        {QStringLiteral("12h"), 720}, {QStringLiteral("24h"), 1440},
    };
    return choices;
}

QString intervalHint(int minutes)
{
    // 15 minutes itself still gets the battery warning; among the choices above, 30 is the first
    // without it.
    if (minutes > 15)
        return QStringLiteral("You can change this any time in the frame's settings.");
    return QStringLiteral("Frequent changes use more battery — expect to charge more often.");
}

QStringList stepLabels(FrameMode mode)
{
    if (mode == FrameMode::home)
        return {QStringLiteral("Select"), QStringLiteral("Configure"), QStringLiteral("Photos"),
                QStringLiteral("Connect")};
    return {QStringLiteral("Select"), QStringLiteral("Configure"), QStringLiteral("Connect")};
}

QString primaryLabel(int step, FrameMode mode)
{
    // Standalone mode has no photos step, so setup already starts from step 1, where home mode
    // only continues.
    if (step == 1 && mode == FrameMode::standalone)
        return QStringLiteral("Set Up Frame");
    if (step == 3)
        return QStringLiteral("Set Up Frame");
    return QStringLiteral("Continue");
}

int sheetWidth(int windowWidth)
{
    if (windowWidth > 1200)
        return 520;
    // 45% of the window, held between 400 and 520: 1000 gives 450, and 800 gives 400 instead of
    // 360. The upper bound is reached before 1200, so the width does not jump at the check above.
    return std::clamp(static_cast<int>(std::lround(windowWidth * 0.45)), 400, 520);
}

QString remoteServerHost(const std::optional<QString>& address)
{
    const QString text = address.value_or(QString());
    const QUrl url(text, QUrl::StrictMode);
    // An address without a scheme, such as "nas", parses with an empty host and is returned as
    // typed. A missing address gives an empty text.
    if (!url.isValid() || url.host().isEmpty())
        return text;
    // QUrl reports -1 when the address names no port, so a default port is not added.
    if (url.port() >= 0)
        return url.host() + QLatin1Char(':') + QString::number(url.port());
    return url.host();
}

QString remoteServerState(ServerReach reach, RemoteProblem problem, const QString& failure)
{
    // While connected or connecting, the problem is ignored; it explains only the two remaining
    // states.
    switch (reach) {
    case ServerReach::remote: return QStringLiteral("Connected — this computer doesn't need to stay awake.");
    case ServerReach::connecting: return QStringLiteral("Connecting…");
    case ServerReach::fallback:
    case ServerReach::local: break;
    }
    switch (problem) {
    case RemoteProblem::keyUnreadable: return failure;
    case RemoteProblem::keyRefused:
        return QStringLiteral("It refused the key Tavelo sent. Enter its key again with Change….");
    case RemoteProblem::unreachable: break;
    }
    return QStringLiteral("Can't reach it right now — Tavelo keeps asking. Check that it's running.");
}

QString remoteGateFailure(RemoteProblem problem, const QString& failure)
{
    switch (problem) {
    // The added sentence begins with a space because it continues the text in failure.
    case RemoteProblem::keyUnreadable: return failure + QStringLiteral(" Your server was not asked without its key.");
    case RemoteProblem::keyRefused:
        return QStringLiteral("Your server refused the key Tavelo sent. Enter its key again under Photo server → "
                              "Server Settings, then try again.");
    case RemoteProblem::unreachable: break;
    }
    return QStringLiteral("Can't reach your server. Check it's running and connected under Photo server → Server "
                          "Settings, then try again.");
}

QList<InterfaceFacts> systemInterfaces()
{
    QList<InterfaceFacts> out;
    // Qt's order is kept, which matters because localServerUrl takes the first usable address.
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        InterfaceFacts facts;
        const auto flags = nic.flags();
        facts.upAndRunning = flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning);
        facts.loopback = flags.testFlag(QNetworkInterface::IsLoopBack);
        for (const QNetworkAddressEntry& entry : nic.addressEntries())
            facts.addresses << entry.ip();
        out << facts;
    }
    return out;
}

QString localServerUrl(const QList<InterfaceFacts>& interfaces, int port)
{
    // Frames reach the server over the home network: an IPv4 address of an
    // interface that is up is what they can use; IPv6 only as a last resort.
    std::optional<QString> ipv6;
    for (const InterfaceFacts& nic : interfaces) {
        if (!nic.upAndRunning || nic.loopback)
            continue;
        for (const QHostAddress& address : nic.addresses) {
            // Link-local addresses (169.254.x.x and fe80::) are skipped because they work only on
            // one network link.
            if (address.isLoopback() || address.isLinkLocal() || address.isNull())
                continue;
            if (address.protocol() == QAbstractSocket::IPv4Protocol)
                return QStringLiteral("http://%1:%2").arg(address.toString()).arg(port);
            if (!ipv6 && address.protocol() == QAbstractSocket::IPv6Protocol) {
                QHostAddress bare = address;
                // A scope such as "%eth0" has meaning only on this computer. The brackets keep the
                // address's colons apart from the port's.
                bare.setScopeId(QString());
                ipv6 = QLatin1Char('[') + bare.toString() + QLatin1Char(']');
            }
        }
    }
    return QStringLiteral("http://%1:%2").arg(ipv6.value_or(QStringLiteral("localhost"))).arg(port);
}

namespace {

QString canonicalOrClean(const QString& path)
{
    // canonicalFilePath resolves symbolic links but is empty for a path that does not exist; such
    // a path is only cleaned as text.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return QDir::cleanPath(QDir::fromNativeSeparators(canonical.isEmpty() ? path : canonical));
}

} // namespace

bool pathLiesIn(const QString& path, const QString& folder)
{
    // Without this check an empty folder would become "/" below and hold every absolute Unix path.
    if (path.isEmpty() || folder.isEmpty())
        return false;
#ifdef Q_OS_WIN
    constexpr Qt::CaseSensitivity kCase = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity kCase = Qt::CaseSensitive;
#endif
    const QString inner = canonicalOrClean(path);
    QString outer = canonicalOrClean(folder);
    if (inner.compare(outer, kCase) == 0)
        return true;
    // The closing slash makes the prefix end at a whole component, so "/p" does not hold
    // "/p2/a.jpg". The root already ends in one.
    if (!outer.endsWith(QLatin1Char('/')))
        outer += QLatin1Char('/');
    return inner.startsWith(outer, kCase);
}

namespace {

QString counted(int count, const QString& one, const QString& many)
{
    return QString::number(count) + QLatin1Char(' ') + (count == 1 ? one : many);
}

} // namespace

QString sourceGateSummary(int folderCount, int imageCount)
{
    return QStringLiteral("Serving ") + counted(folderCount, QStringLiteral("folder"), QStringLiteral("folders"))
           + QStringLiteral(" · ") + counted(imageCount, QStringLiteral("photo"), QStringLiteral("photos"));
}

RemoteSourceKinds remoteSourceKinds(const QList<ImageSourceConfig>& sources)
{
    static const QStringList folderTypes{QStringLiteral("local"), QStringLiteral("local_folder"),
                                         QStringLiteral("folder"), QStringLiteral("multi_folder")};
    RemoteSourceKinds kinds;
    for (const ImageSourceConfig& source : sources) {
        // The directory test comes before the type tests below, so any source with a directory
        // counts as a folder, even a "google_photos" one. Each source is counted once.
        if (folderTypes.contains(source.type) || !remote_library::sourceDirectory(source).isEmpty())
            ++kinds.folders;
        else if (source.type == QLatin1String("google_photos"))
            ++kinds.libraries;
        else
            ++kinds.others;
    }
    return kinds;
}

QString remoteGateSummary(const RemoteSourceKinds& kinds)
{
    QStringList parts;
    if (kinds.folders > 0)
        parts << counted(kinds.folders, QStringLiteral("folder"), QStringLiteral("folders"));
    if (kinds.libraries > 0)
        parts << counted(kinds.libraries, QStringLiteral("photo library"), QStringLiteral("photo libraries"));
    if (kinds.others > 0)
        parts << counted(kinds.others, QStringLiteral("other source"), QStringLiteral("other sources"));
    // With nothing configured the line says "0 folders", and takeLast below needs at least one
    // part.
    if (parts.isEmpty())
        parts << counted(0, QStringLiteral("folder"), QStringLiteral("folders"));
    // The last part is joined with "and", the earlier ones with commas: "2 folders, 1 photo
    // library and 1 other source".
    QString listed = parts.takeLast();
    if (!parts.isEmpty())
        listed = parts.join(QStringLiteral(", ")) + QStringLiteral(" and ") + listed;
    return QStringLiteral("Your server has ") + listed + QStringLiteral(" configured");
}

} // namespace tavelo::onboarding
