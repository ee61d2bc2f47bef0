#pragma once
// Talks to one frame over the frame's own access point: checks that it
// answers, sets its clock and provisions it once for offline use, then
// uploads panel images. The static half hands home Wi-Fi credentials to a
// frame. Create one per bench or screen and keep it while frames are visited.

#include "tavelo_shared/util/clock.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tavelo {

class FrameApClient;

class DirectTransferService : public QObject
{
    Q_OBJECT
public:
    // Waits of the configuration run; tests shorten them.
    struct Timings {
        int pollEvery = 2000;
        int pollCount = 12;
    };
    static Timings& timings();

    // Where a frame's identifier and provisioning key are kept, per access-point name.
    static QString provisioningSecretKey(const QString& frameSsid);

    // baseUrl empty: the frameAccessPointUrl() setting.
    explicit DirectTransferService(QUrl baseUrl = {}, const Clock& clock = Clock::system(), QObject* parent = nullptr);
    ~DirectTransferService() override;

    QUrl host() const { return _host; }
    bool isConnected() const { return _isConnected; }
    qint64 binarySize() const { return _binarySize; }
    bool isProvisioned() const { return _provisioned.contains(_frameKey); }
    std::optional<QString> frameId() const { return _frameId; }

    QCoro::Task<bool> checkConnection();
    QCoro::Task<bool> transferRawBinary(QByteArray bytes, QString imageId, QString orientation);

    static QString sanitizeImageId(const QString& text);

    // Progress texts go to onStatus; the frame's home-network address, or none.
    static QCoro::Task<std::optional<QString>>
    configureAndConfirmViaAP(std::function<void(QString)> onStatus, QString ssid, QString password, QString serverUrl);
    static QCoro::Task<bool> configureFrameViaAP(QString ssid, QString password, QString serverUrl);
    static QCoro::Task<std::map<QString, QString>> pollConfigureStatus();
    static QCoro::Task<bool> confirmFrameConfiguration();

    static QString _generateFrameId();
    static QString _generateUmkHex();

private:
    QCoro::Task<bool> _uploadBinary(QByteArray bytes, QString imageId, QString orientation);
    void _parseDisplayInfo(const QByteArray& body);
    QCoro::Task<bool> _syncTime();
    QCoro::Task<bool> _provisionOfflineMode();
    QCoro::Task<void> _loadIdentity();

    QUrl _host;
    const Clock& _clock;
    std::unique_ptr<FrameApClient> _client;
    bool _isConnected = false;
    qint64 _binarySize = 960000;
    QString _frameKey; // the frame's access-point name, as far as it told
    QSet<QString> _provisioned;
    std::optional<QString> _frameId;
    std::optional<QString> _umk; // never logged
};

} // namespace tavelo
