#pragma once
// The HTTP API a frame answers on its own Wi-Fi access point: one call per
// endpoint plus the readers of its answers. Only FrameGate hands clients out
// (for a frame it has confirmed is on the other end), and the connection
// detector makes its own to ask any access point who it is.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tavelo_shared/util/json_fwd.h"

class QNetworkAccessManager;

namespace tavelo {

inline const QString kPanelModel13 = QStringLiteral("13_inch");
inline const QString kPanelModel10 = QStringLiteral("10_inch");

// One answer of the frame: status 0 means no answer (time-out, refused, …).
struct ApAnswer {
    int status = 0;
    QByteArray body;
    QString error;         // the network error text when there was no usable answer
    bool timedOut = false; // no answer within the exchange's time-out

    bool ok() const { return status == 200; }
};

// What "/transfer_info" tells.
struct TransferInfo {
    QByteArray body;
    OptionalJson json; // the body when it is a JSON object
    std::optional<QString> ssid;
    std::optional<qint64> binarySize;
    std::optional<QString> displayModel;
    std::optional<qint64> cacheCount;
    std::optional<QString> currentImageId;

    static TransferInfo parse(const QByteArray& body);
    // "display_model" when it names a known panel, else by "binary_size"; none when open.
    std::optional<QString> panelModel() const;
};

// "binary_size": <n> found as the frame writes it, whatever else the body holds.
std::optional<qint64> findJsonInteger(const QByteArray& body, const QString& key);

struct FrameSchedule {
    int wakeHourStart = 7;
    int wakeHourEnd = 23;
    int updateIntervalMinutes = 120;

    // Missing keys take the values of `fallback` (the defaults when reading GET "/schedule").
    static FrameSchedule fromJson(const Json& object, const FrameSchedule& fallback);
    static FrameSchedule fromJson(const Json& object) { return fromJson(object, FrameSchedule()); }
    Json toJson() const;
};

struct ScheduleResult {
    enum class Outcome { applied, intervalTooShort, failed };
    Outcome outcome = Outcome::failed;
    FrameSchedule schedule; // what the frame applied (applied only)
};

struct FrameImageEntry {
    QString id;
    bool hasThumbnail = false;
};

// Items are objects with "image_id" (or "id") and "has_thumbnail", or plain identifiers.
QList<FrameImageEntry> parseFrameImageList(const QByteArray& body);

struct CommandStatus {
    std::optional<int> batteryPercentage;
    int cacheCount = 0;
};

struct ConfigureStatus {
    QString state; // "connected", "failed", anything else: still trying
    std::optional<QString> ip;
    std::optional<QString> error;
};

// The frame's answer to a firmware image, with what the connection did.
struct FirmwareAnswer {
    bool answered = false; // an HTTP status came back
    int status = 0;
    QByteArray body;
    int networkError = 0; // QNetworkReply::NetworkError when it did not
    QString error;
    bool fullySent = false; // the whole image went out before the connection ended
};

enum class UploadOutcome { stored, storeFull, failed };

struct PanelUpload {
    QString imageId;
    QByteArray bytes;
    QString orientation;              // left out when empty
    std::optional<QString> thumbnail; // Base64 JPEG; left out when empty
};

// The art styles of "/command/generate_art".
const std::vector<std::pair<int, QString>>& frameArtStyles();

class FrameApClient
{
public:
    // Who may make a client: the gate, the detector, and tests of the wire format.
    class Key
    {
        Key() = default;
        friend class FrameGate;
        friend class ConnectionDetector;
        friend struct FrameApClientForTests;
    };

    FrameApClient(Key, QUrl baseUrl); // baseUrl empty: frameAccessPointUrl()
    ~FrameApClient();
    FrameApClient(const FrameApClient&) = delete;
    FrameApClient& operator=(const FrameApClient&) = delete;

    QUrl baseUrl() const { return _baseUrl; }
    QUrl url(const QString& pathAndQuery) const;

    // Plain exchanges; never throw.
    QCoro::Task<ApAnswer> get(QString pathAndQuery, int timeoutMs);
    QCoro::Task<ApAnswer> postJson(QString pathAndQuery, Json body, int timeoutMs);
    QCoro::Task<ApAnswer> postEmpty(QString pathAndQuery, int timeoutMs, QByteArray imageId = {});

    QCoro::Task<std::optional<TransferInfo>> transferInfo(int timeoutMs = 5000);
    // Multipart "file" named "<id>.bin" with the identifier, orientation and thumbnail headers.
    QCoro::Task<ApAnswer> uploadPanel(PanelUpload upload, int timeoutMs = 60000);
    QCoro::Task<void> abortTransfer(int timeoutMs = 5000);
    QCoro::Task<bool> setTime(QDateTime localNow, int timeoutMs = 5000);
    QCoro::Task<std::optional<QString>> firmwareVersion(int timeoutMs = 5000);
    // Multipart "firmware" named "firmware.bin" with the size, checksum and model headers.
    QCoro::Task<FirmwareAnswer> uploadFirmware(QByteArray bytes, QString sha256Hex, QString model, int timeoutMs);
    QCoro::Task<ApAnswer> provision(QString frameId, QString umk, int timeoutMs = 10000);
    QCoro::Task<ApAnswer> configure(QString ssid, QString password, QString serverUrl, int timeoutMs = 10000);
    QCoro::Task<ApAnswer> configureStatus(int timeoutMs = 5000);
    QCoro::Task<ApAnswer> confirmConfiguration(int timeoutMs = 10000);
    QCoro::Task<std::optional<FrameSchedule>> schedule(int timeoutMs = 5000);
    QCoro::Task<ScheduleResult> setSchedule(FrameSchedule schedule, int timeoutMs = 10000);
    QCoro::Task<std::optional<CommandStatus>> commandStatus(int timeoutMs = 5000);
    QCoro::Task<bool> deleteImage(QString imageId, int timeoutMs = 10000);
    QCoro::Task<bool> pinImage(QString imageId, int timeoutMs = 10000);
    QCoro::Task<bool> showNext(int timeoutMs = 15000);
    QCoro::Task<bool> clearCache(int timeoutMs = 15000);
    QCoro::Task<bool> generateArt(int styleId, int timeoutMs = 15000);
    QCoro::Task<bool> testDisplay(QString color, int timeoutMs = 15000); // "white", "black", "color_bar"
    QCoro::Task<bool> restart(int timeoutMs = 15000);
    QCoro::Task<bool> shutdown(int timeoutMs = 15000);
    QCoro::Task<std::optional<QList<FrameImageEntry>>> images(int timeoutMs = 15000);
    QCoro::Task<std::optional<QByteArray>> thumbnail(QString imageId, int timeoutMs = 10000);
    // The session is over; the frame sleeps after the announced seconds (none when it names none).
    // No value at all when the frame did not accept.
    QCoro::Task<std::optional<std::optional<int>>> transferComplete(int timeoutMs = 10000);

private:
    QUrl _baseUrl;
    std::shared_ptr<QNetworkAccessManager> _nam; // shared with running requests
};

// A header value is only sent when it is printable ASCII (no line breaks).
bool isHeaderSafe(const QString& value);

} // namespace tavelo
