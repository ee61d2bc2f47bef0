#pragma once
// USB recovery: drives the esptool flashing tool to erase a frame's ESP32-S3
// and write a full merged recovery image from the cloud backend. The USB
// flash screen creates one for itself each time it opens.

#include "tavelo_shared/services/cloud_backend_settings.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QTemporaryDir;

namespace tavelo {

// One serial port.
struct SerialPortInfo {
    QString port;
    QString description = QStringLiteral("COM Port");

    bool operator==(const SerialPortInfo& other) const { return port == other.port; }
    QString toString() const { return description + QStringLiteral(" (") + port + QLatin1Char(')'); }
};
inline size_t qHash(const SerialPortInfo& info, size_t seed = 0) { return qHash(info.port, seed); }

// One recovery image of the backend's firmware table (not the over-the-air
// release record: it names the merged image and carries that image's digest).
struct UsbFirmwareVersion {
    QString version;
    QString storagePath;
    QString displayModel;
    bool isPreview = false;
    bool isEnabled = true;
    std::optional<QString> checksum; // SHA-256 of the merged image, when published

    // "v2.9.4 (13")" or "v2.9.5 (13", Preview)".
    QString displayName() const;
};

// Where the tool and the images come from.
struct UsbFlashSettings {
    CloudBackendSettings backend;
    QString toolPath;          // the flashing tool; kept beside its verified release archive
    QUrl toolArchiveUrl;       // the tool's published release archive
    QString toolArchiveSha256; // the published digest of that archive
    int requestTimeoutMs = 30'000;
    int downloadTimeoutMs = 60'000;   // without receiving anything
    int downloadDeadlineMs = 600'000; // in all

    // Backend from the preferences, the tool in the application-support folder,
    // archive address and digest from the preferences "esptool_archive_url" and
    // "esptool_archive_sha256" (built-in defaults otherwise).
    static UsbFlashSettings defaults();
};

// The recovery floor: older images restart over and over after a USB install.
inline const QString kUsbRecoveryFloor = QStringLiteral("2.9.1");

// Full flash content from address 0: bootloader, partition table, application.
// It tells by the first kRecoveryImageHead bytes.
inline constexpr qint64 kRecoveryImageHead = 0x10401;
bool looksLikeMergedRecoveryImage(const QByteArray& bytes);
// The images to offer for a frame size: the newest eligible stable, then a newer preview.
QList<UsbFirmwareVersion> usbRecoveryChoices(const QList<UsbFirmwareVersion>& images, const QString& model);
QString usbRecoveryInstallLine(const UsbFirmwareVersion& image);
QString usbRecoveryNothingToFlash(const QString& model, bool listHadRows);

// Why initialize() gave false.
enum class UsbFlashInitFailure {
    none,
    toolNotFetched, // the tool could not be downloaded whole
    toolCannotRun,  // the tool is here and whole, but this system does not run it
};
// The USB recovery page's error for a failed start.
QString usbRecoveryInitFailureText(UsbFlashInitFailure failure);

class UsbFlashService
{
public:
    using FirmwareVersion = UsbFirmwareVersion;
    // The serial ports present now; the system's own list when unset. Runs
    // on a worker thread.
    using PortLister = std::function<QList<SerialPortInfo>()>;

    explicit UsbFlashService(UsbFlashSettings settings = UsbFlashSettings::defaults(), PortLister ports = {});
    ~UsbFlashService();
    UsbFlashService(const UsbFlashService&) = delete;
    UsbFlashService& operator=(const UsbFlashService&) = delete;

    std::function<void(const QString&)> onLog;
    std::function<void(double, const QString&)> onProgress;

    // The tool in use once initialize found it whole; none before.
    std::optional<QString> esptoolPath;
    // Why the last initialize gave false; none after one that gave true.
    UsbFlashInitFailure initFailure = UsbFlashInitFailure::none;

    // Finds the tool, downloading and checking it when missing or damaged.
    QCoro::Task<bool> initialize();
    QCoro::Task<QList<SerialPortInfo>> listPorts();
    // "chip" and "mac" as found; none when the tool is missing or failed.
    QCoro::Task<std::optional<QMap<QString, QString>>> readDeviceInfo(QString port);
    QCoro::Task<QList<FirmwareVersion>> fetchFirmwareVersions(QString model);
    // The path of the saved image once it matched its digest; none otherwise.
    QCoro::Task<std::optional<QString>> downloadFirmware(FirmwareVersion image);
    // Erases and writes an image this service downloaded, checked again first.
    QCoro::Task<bool> flashFirmware(QString imagePath, QString port);

    // The private folder downloaded images are kept in while the service lives.
    QString downloadFolder() const;

private:
    void _log(const QString& line);
    void _progress(double value, const QString& status);
    QString _archivePath() const;
    QCoro::Task<bool> _toolIsVerified() const;
    bool _imageIsVerified(const QString& path) const;
    QCoro::Task<bool> _downloadEsptool();
    QNetworkAccessManager& _http();

    struct ToolRun {
        bool started = false;
        int exitCode = -1;
        bool crashed = false;
        QByteArray out;
        QByteArray err;
        QString error;
    };
    QCoro::Task<ToolRun> _runTool(QStringList arguments);

    UsbFlashSettings _settings;
    PortLister _ports;
    std::unique_ptr<QNetworkAccessManager> _httpClient;
    std::unique_ptr<QTemporaryDir> _downloads;
    QHash<QString, QString> _downloadedDigests; // image path -> published digest
};

// Makes the service for one opening of the USB recovery page; shared, so work
// the page started may outlive the page.
using UsbFlashServiceFactory = std::function<std::shared_ptr<UsbFlashService>()>;

} // namespace tavelo
