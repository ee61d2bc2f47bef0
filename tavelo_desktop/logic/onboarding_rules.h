#pragma once
// The rules of the add-frame wizard that need no screen: the frame's
// access-point password from its pairing code, identifiers and proposed names
// from a frame's Wi-Fi name, the texts the steps pick, and the address the
// photo server is announced at.

#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/models/image_source_config.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavelo {
enum class ServerReach;
enum class RemoteProblem;
} // namespace tavelo

namespace tavelo::onboarding {

// The access-point password: the code in upper case and the six hexadecimal
// digits that follow the first "Tavelo-" in the name; none without them.
std::optional<QString> buildApPassword(const QString& code, const QString& frameWifiName);

// The name without a leading "Tavelo-" or "TaveloWake-" (exact case).
QString withoutNamePrefix(const QString& frameWifiName);
// The registry identifier of a frame Wi-Fi name: withoutNamePrefix.
inline QString frameIdFromWifiName(const QString& frameWifiName) { return withoutNamePrefix(frameWifiName); }

// A typed frame Wi-Fi name the manual box accepts: trimmed, "tavelo-" in any case.
bool looksLikeFrameWifiName(const QString& typed);
// "Tavelo-" and the rest of the trimmed name upper-cased.
QString normalisedFrameWifiName(const QString& typed);

// The credential step 0 needs: 8 or more characters of the trimmed full
// password, or 4 code characters.
bool isCredentialComplete(bool useFullPassword, const QString& code, const QString& fullPassword);

// "1 frame found", "2 frames found".
QString foundCountText(int count);

struct IntervalChoice {
    QString label;
    int minutes = 0;
};
const QList<IntervalChoice>& intervalChoices();
QString intervalHint(int minutes);

// The dots' labels and the primary button's label for a mode and step.
QStringList stepLabels(FrameMode mode);
QString primaryLabel(int step, FrameMode mode);

// The wizard sheet's width for a window of the given width.
int sheetWidth(int windowWidth);

// How the server row names a remote server: host, or host:port when the
// address names a port; the address itself when it does not parse.
QString remoteServerHost(const std::optional<QString>& address);
// What the remote server's row says of it: connected only while it is
// reached; otherwise why, by `problem`: a key the keyring did not give is
// said in the keyring's words (`failure`, the provider's connection error),
// not as a server out of reach.
QString remoteServerState(ServerReach reach, RemoteProblem problem, const QString& failure);
// What the photos step says while the remote server is not reached, by the same cause.
QString remoteGateFailure(RemoteProblem problem, const QString& failure);

// One network interface as the local address rule needs it.
struct InterfaceFacts {
    bool upAndRunning = false;
    bool loopback = false;
    QList<QHostAddress> addresses;
};
QList<InterfaceFacts> systemInterfaces();

// "http://<host>:<port>" of the in-app server: the first IPv4 address of an
// interface that is up, else the first IPv6 one in brackets, else localhost.
QString localServerUrl(const QList<InterfaceFacts>& interfaces, int port = 8080);

// Whether `path` is `folder` or lies under it, by whole path components of
// the canonical paths ("/p" holds "/p/2024/a.jpg", not "/p2/a.jpg").
bool pathLiesIn(const QString& path, const QString& folder);

// Step 2's summary line for this computer: "Serving 1 folder · 3 photos".
QString sourceGateSummary(int folderCount, int imageCount);

// A remote server's sources by kind: its folders, its photo libraries and the
// rest (web pages, generated pictures, smart albums), each told as what it is.
struct RemoteSourceKinds {
    int folders = 0;
    int libraries = 0;
    int others = 0;
};
RemoteSourceKinds remoteSourceKinds(const QList<ImageSourceConfig>& sources);
// Step 2's summary line for a remote server: "Your server has 2 folders and 1
// photo library configured".
QString remoteGateSummary(const RemoteSourceKinds& kinds);

} // namespace tavelo::onboarding
