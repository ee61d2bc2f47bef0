#pragma once
// What each route of the in-app photo server reads from its request, as small
// records: the query (or body) in, the values the handler works with out. No
// server state is read here, so every default and refusal is tested alone.

#include "tavelo_shared/util/log.h"

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

#include <optional>

namespace tavelo {

// "/api/status": a frame's poll.
struct StatusQuery {
    QString frameId;                        // "default" when absent or blank; otherwise as sent, untrimmed
    std::optional<int> battery;             // none when absent or not a whole number
    bool usb = false;                       // "usb" is exactly "1"
    std::optional<QString> firmwareVersion; // may be empty: the route ignores an empty one
    std::optional<QString> displayModel;    // the same
};
StatusQuery readStatusQuery(const QUrlQuery& query);

// "/api/image" and "/api/next": the frame, "default" when absent (not trimmed).
struct PictureQuery {
    QString frameId;
};
PictureQuery readPictureQuery(const QUrlQuery& query);

// "/api/firmware": the frame as given ("unknown" when absent; never resolved)
// and the panel the request names.
struct FirmwareQuery {
    QString frameId;
    std::optional<QString> displayModel;
};
FirmwareQuery readFirmwareQuery(const QUrlQuery& query);

// "/api/v1/device/set_next_checkin/<frame id>": the frame is the text after
// the path's last "/".
QString checkinFrameId(const QString& path);

// What a frame announces in the set_next_checkin body; every value optional.
struct CheckinReport {
    std::optional<QDateTime> expectedCheckIn; // UTC; the timestamp wins over "sleep_duration"
    std::optional<QDateTime> scheduledUpdate; // UTC
    std::optional<QString> firmwareVersion;   // may be empty: the route ignores an empty one
    bool hasBattery = false;                  // a "battery" object came
    std::optional<int> batteryPercentage;     // its whole part
    bool usbConnected = false;                // true only when "usb_connected" is true
};

// The report, or the reason the body is refused (not a JSON object, a value
// of the wrong type, a time or percentage out of range).
struct CheckinReading {
    std::optional<CheckinReport> report;
    QString error;
};
CheckinReading readCheckinReport(const QByteArray& body, const QDateTime& nowUtc);

// "/admin/api/frames/<frame id>": everything after the prefix, slashes included.
QString adminFrameId(const QString& path);

// "/admin/api/logs": how many of the newest lines; 100 when absent or not a
// whole number. A negative limit is kept as sent: the route refuses it (400).
struct LogsQuery {
    int limit = 100;
};
LogsQuery readLogsQuery(const QUrlQuery& query);

// The frame ids the server keeps state for: every other device on the home
// network can send one, so each is short and printable.
inline constexpr int kMaxFrameIdLength = 128;
// Why a frame id is refused (too long, a control character, an invisible
// character such as a direction override, a zero-width space, a line
// separator or a filler); none when it is taken. Log lines write such ids
// through loggableText (tavelo_shared/util/log.h).
std::optional<QString> frameIdRefusal(const QString& id);

// The address itself: an IPv4 peer seen through IPv6 ("::ffff:10.0.0.5") as its IPv4 address.
QHostAddress plainAddress(const QHostAddress& address);

// Whether a request's peer ("127.0.0.1", "::1", "null", …) is this computer.
bool isLoopbackPeer(const QString& remoteAddress);

// The names and addresses a request may call this computer by: a web page
// whose own name was pointed at this computer still sends its own name.
struct OwnHost {
    QStringList names; // compared without regard to case; "localhost" always counts
    QList<QHostAddress> addresses;
    quint16 port = 0;
};
// A Host header ("name", "name:port", "10.0.0.5:8080", "[::1]:8080") naming this computer.
bool isOwnHost(const QByteArray& host, const OwnHost& own);
// An Origin header ("http://name:port") of a page this server itself served.
bool isOwnOrigin(const QByteArray& origin, const OwnHost& own);
// A Host header a frame can send: the server address it was given at set-up
// (an address literal, which no web page's name can be rebound to) or one of
// this computer's own names.
bool isFrameSentHost(const QByteArray& host, const OwnHost& own);

} // namespace tavelo
