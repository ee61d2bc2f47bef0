#include "tavelo_desktop/services/frames_link/direct_transfer_service.h"

#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_desktop/utils/frame_address.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/secret_store.h"

#include <QCoroTimer>
#include <QPointer>
#include <QRandomGenerator>

#include <chrono>

namespace tavelo {
namespace {

void log(const QString& message) { logLine(QStringLiteral("DirectTransfer"), message); }

void logConfigure(const QString& message) { logLine(QStringLiteral("APConfigure"), message); }

QString randomHex(int bytes)
{
    QString out;
    out.reserve(bytes * 2);
    for (int i = 0; i < bytes; ++i) {
        const auto b = static_cast<quint8>(QRandomGenerator::system()->bounded(256));
        out += QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0'));
    }
    return out;
}

bool isLowerHex(const QString& text, int length)
{
    if (text.size() != length)
        return false;
    for (QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

QString configureFailureText(const QString& error)
{
    if (error == QLatin1String("auth_failed"))
        return QStringLiteral("Wrong WiFi password. Please try again.");
    if (error == QLatin1String("network_not_found"))
        return QStringLiteral("WiFi network not found. Check the name and try again.");
    if (error == QLatin1String("timeout"))
        return QStringLiteral("WiFi connection timed out. Check credentials and try again.");
    return QStringLiteral("WiFi connection failed: ") + error;
}

} // namespace

DirectTransferService::Timings& DirectTransferService::timings()
{
    static Timings t;
    return t;
}

QString DirectTransferService::provisioningSecretKey(const QString& frameSsid)
{
    return QStringLiteral("frame_provisioning:") + frameSsid;
}

DirectTransferService::DirectTransferService(QUrl baseUrl, const Clock& clock, QObject* parent)
    : QObject(parent), _host(baseUrl.isEmpty() ? frameAccessPointUrl() : std::move(baseUrl)), _clock(clock),
      _client(std::make_unique<FrameApClient>(_host))
{
}

DirectTransferService::~DirectTransferService() = default;

QString DirectTransferService::sanitizeImageId(const QString& text) { return tavelo::sanitizeImageId(text); }

QString DirectTransferService::_generateFrameId()
{
    const QString hex = randomHex(16);
    return QStringList{hex.mid(0, 8), hex.mid(8, 4), hex.mid(12, 4), hex.mid(16, 4), hex.mid(20, 12)}.join(
        QLatin1Char('-'));
}

QString DirectTransferService::_generateUmkHex() { return randomHex(32); }

QCoro::Task<bool> DirectTransferService::checkConnection()
{
    QPointer<DirectTransferService> self(this);
    const ApAnswer answer = co_await _client->get(QStringLiteral("/transfer_info"), 10000);
    if (!self)
        co_return false;
    if (!answer.ok()) {
        _isConnected = false;
        co_return false;
    }
    _isConnected = true;
    _parseDisplayInfo(answer.body);
    const TransferInfo info = TransferInfo::parse(answer.body);
    const QString frameKey = info.ssid.value_or(QString());
    if (frameKey != _frameKey) {
        // Another frame: its own identifier and key.
        _frameKey = frameKey;
        _frameId.reset();
        _umk.reset();
    }
    co_await _syncTime();
    if (!self)
        co_return false;
    const bool provisioned = co_await _provisionOfflineMode();
    if (!self)
        co_return false;
    if (!provisioned)
        log(QStringLiteral("⚠️ Provisioning failed, but continuing..."));
    co_return true;
}

void DirectTransferService::_parseDisplayInfo(const QByteArray& body)
{
    const auto size = findJsonInteger(body, QStringLiteral("binary_size"));
    if (!size)
        return;
    _binarySize = *size;
    log(QStringLiteral("Display binary_size: %1 (%2)")
            .arg(_binarySize)
            .arg(_binarySize <= 1000000 ? QStringLiteral("13 inch") : QStringLiteral("10 inch")));
}

QCoro::Task<bool> DirectTransferService::_syncTime()
{
    const QDateTime now = _clock.now();
    log(QStringLiteral("Syncing time: timestamp=%1, tz_offset=%2")
            .arg(now.toSecsSinceEpoch())
            .arg(now.offsetFromUtc()));
    Json body = Json::object();
    body["timestamp"] = now.toSecsSinceEpoch();
    body["timezone_offset"] = now.offsetFromUtc();
    const ApAnswer answer = co_await _client->postJson(QStringLiteral("/set_time"), body, 5000);
    if (answer.ok()) {
        log(QStringLiteral("✅ Time synced successfully"));
        co_return true;
    }
    if (answer.status != 0)
        log(QStringLiteral("⚠️ Time sync returned status: %1").arg(answer.status));
    else
        log(QStringLiteral("⚠️ Time sync failed: %1").arg(answer.error));
    co_return false;
}

// The frame's identifier and key survive restarts, so a frame provisioned
// once keeps one key instead of getting a new one every run.
QCoro::Task<void> DirectTransferService::_loadIdentity()
{
    QPointer<DirectTransferService> self(this);
    const QString secretKey = provisioningSecretKey(_frameKey);
    const std::optional<QString> stored = co_await SecretStore::instance().read(secretKey);
    if (!self)
        co_return;
    if (stored) {
        if (const auto json = parseJson(stored->toUtf8()); json && json->is_object()) {
            const QString id = jsonQString(*json, "frame_id");
            const QString key = jsonQString(*json, "umk");
            if (!id.isEmpty() && isLowerHex(key, 64)) {
                _frameId = id;
                _umk = key;
                co_return;
            }
        }
    }
    _frameId = _generateFrameId();
    _umk = _generateUmkHex();
    Json value = Json::object();
    value["frame_id"] = _frameId->toStdString();
    value["umk"] = _umk->toStdString();
    const QString text = QString::fromUtf8(dumpJsonBytes(value));
    const SecretWriteResult written = co_await SecretStore::instance().write(secretKey, text);
    if (!written)
        log(QStringLiteral("⚠️ Could not keep the frame key; it lasts for this session only. ") + written.reason);
}

QCoro::Task<bool> DirectTransferService::_provisionOfflineMode()
{
    if (isProvisioned()) {
        log(QStringLiteral("Frame already provisioned this session"));
        co_return true;
    }
    QPointer<DirectTransferService> self(this);
    if (!_frameId || !_umk) {
        co_await _loadIdentity();
        if (!self)
            co_return false;
    }
    log(QStringLiteral("Provisioning frame for offline mode..."));
    log(QStringLiteral("  Frame ID: %1").arg(*_frameId));
    const QString frameId = *_frameId;
    const QString umk = *_umk;
    const QString frameKey = _frameKey;
    const ApAnswer answer = co_await _client->provision(frameId, umk, 10000);
    if (!self)
        co_return false;
    if (answer.ok()) {
        log(QStringLiteral("✅ Frame provisioned successfully"));
        _provisioned.insert(frameKey);
        co_return true;
    }
    if (answer.status != 0)
        log(QStringLiteral("❌ Provisioning failed: %1 - %2").arg(answer.status).arg(QString::fromUtf8(answer.body)));
    else
        log(QStringLiteral("❌ Provisioning error: %1").arg(answer.error));
    co_return false;
}

QCoro::Task<bool> DirectTransferService::transferRawBinary(QByteArray bytes, QString imageId, QString orientation)
{
    if (!_isConnected)
        co_return false;
    const bool ok = co_await _uploadBinary(std::move(bytes), std::move(imageId), std::move(orientation));
    co_return ok;
}

QCoro::Task<bool> DirectTransferService::_uploadBinary(QByteArray bytes, QString imageId, QString orientation)
{
    PanelUpload upload{std::move(imageId), std::move(bytes), std::move(orientation), std::nullopt};
    const ApAnswer answer = co_await _client->uploadPanel(std::move(upload), 60000);
    if (!answer.ok() && answer.status == 0)
        log(QStringLiteral("Upload failed: %1").arg(answer.error));
    co_return answer.ok();
}

// ---- Home Wi-Fi hand-over ----

QCoro::Task<std::optional<QString>>
DirectTransferService::configureAndConfirmViaAP(std::function<void(QString)> onStatus, QString ssid, QString password,
                                                QString serverUrl)
{
    auto status = [&onStatus](const QString& text) {
        if (onStatus)
            onStatus(text);
    };
    status(QStringLiteral("Sending WiFi credentials to frame..."));
    const bool sent = co_await configureFrameViaAP(ssid, password, serverUrl);
    if (!sent) {
        status(QStringLiteral("Failed to send credentials to frame"));
        co_return std::nullopt;
    }
    status(QStringLiteral("Frame is testing WiFi connection..."));
    const Timings t = timings();
    for (int poll = 0; poll < t.pollCount; ++poll) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(t.pollEvery));
        const std::map<QString, QString> state = co_await pollConfigureStatus();
        const QString s = state.count(QStringLiteral("state")) ? state.at(QStringLiteral("state")) : QString();
        if (s == QLatin1String("connected")) {
            const auto ip = state.find(QStringLiteral("ip"));
            const QString address = ip != state.end() ? ip->second : QStringLiteral("unknown");
            status(QStringLiteral("Connected! Frame IP: ") + address);
            status(QStringLiteral("Confirming configuration..."));
            const bool confirmed = co_await confirmFrameConfiguration();
            if (!confirmed) {
                status(QStringLiteral("Failed to confirm configuration"));
                co_return std::nullopt;
            }
            status(QStringLiteral("Frame is rebooting into server mode"));
            co_return address;
        }
        if (s == QLatin1String("failed")) {
            const auto error = state.find(QStringLiteral("error"));
            status(configureFailureText(error != state.end() ? error->second : QStringLiteral("unknown")));
            co_return std::nullopt;
        }
    }
    status(QStringLiteral("WiFi connection timed out. Please try again."));
    co_return std::nullopt;
}

QCoro::Task<bool> DirectTransferService::configureFrameViaAP(QString ssid, QString password, QString serverUrl)
{
    logConfigure(QStringLiteral("Sending credentials: SSID=%1, server=%2").arg(ssid, serverUrl));
    FrameApClient client;
    const ApAnswer answer = co_await client.configure(ssid, password, serverUrl, 10000);
    if (answer.ok()) {
        logConfigure(QStringLiteral("Configure accepted - frame testing WiFi..."));
        co_return true;
    }
    if (answer.status != 0)
        logConfigure(
            QStringLiteral("Configure rejected: %1 %2").arg(answer.status).arg(QString::fromUtf8(answer.body)));
    else
        logConfigure(QStringLiteral("Configure request failed: %1").arg(answer.error));
    co_return false;
}

QCoro::Task<std::map<QString, QString>> DirectTransferService::pollConfigureStatus()
{
    FrameApClient client;
    const ApAnswer answer = co_await client.configureStatus(5000);
    std::map<QString, QString> result;
    if (!answer.ok()) {
        if (answer.status == 0)
            logConfigure(QStringLiteral("Status poll failed: %1").arg(answer.error));
        result[QStringLiteral("state")] = QStringLiteral("connecting");
        co_return result;
    }
    const auto json = parseJson(answer.body);
    const Json object = json && json->is_object() ? *json : Json::object();
    auto text = [](const Json& v) {
        return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(dumpJson(v));
    };
    auto state = object.find("state");
    result[QStringLiteral("state")] =
        state != object.end() && !state->is_null() ? text(*state) : QStringLiteral("idle");
    for (const char* key : {"ip", "error"}) {
        auto it = object.find(key);
        if (it != object.end() && !it->is_null())
            result[QString::fromLatin1(key)] = text(*it);
    }
    co_return result;
}

QCoro::Task<bool> DirectTransferService::confirmFrameConfiguration()
{
    FrameApClient client;
    const ApAnswer answer = co_await client.confirmConfiguration(10000);
    if (answer.ok()) {
        logConfigure(QStringLiteral("Confirmed - frame rebooting into local server mode"));
        co_return true;
    }
    if (answer.status != 0)
        logConfigure(QStringLiteral("Confirm failed: %1").arg(answer.status));
    else
        logConfigure(QStringLiteral("Confirm request failed: %1").arg(answer.error));
    co_return false;
}

} // namespace tavelo
