/*
 * Sends pictures to a frame over its access point and walks a frame through joining the home
 * Wi-Fi. checkConnection comes first: it passes the gate, notes _isConnected and gives the frame
 * its clock and identity; transferRawBinary refuses to start until it has succeeded. Both leave
 * the gate's refusal in _refusal. The hand-over functions at the end use none of that state: they
 * work on the client they are given, sending credentials, polling until the frame reports a
 * result, then confirming.
 */
#include "tavelo_desktop/services/frames_link/direct_transfer_service.h"

#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/log.h"

#include <QCoroTimer>
#include <QPointer>

#include <chrono>

namespace tavelo {
namespace {

void log(const QString& message) { logLine(QStringLiteral("DirectTransfer"), message); }

void logConfigure(const QString& message) { logLine(QStringLiteral("APConfigure"), message); }

// Unlisted codes are shown as they came, so "unknown" reads "WiFi connection failed: unknown".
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

DirectTransferService::DirectTransferService(FrameGate& gate, TargetFrame target, const Clock& clock, QObject* parent)
    : QObject(parent), _gate(gate), _target(std::move(target)), _clock(clock)
{
    // An unset target becomes one that names no frame, because calling an empty std::function
    // throws and the methods call _target() without testing it.
    if (!_target)
        _target = [] { return std::optional<FrameConfig>(); };
}

DirectTransferService::~DirectTransferService() = default;

QString DirectTransferService::sanitizeImageId(const QString& text) { return tavelo::sanitizeImageId(text); }

// True means the gate let a picture through, not that the frame was set up: a skipped or failed
// provisioning and a failed clock sync still return true. False comes from a refused or unanswered
// gate, or from this object going away during a wait.
QCoro::Task<bool> DirectTransferService::checkConnection()
{
    QPointer<DirectTransferService> self(this);
    const std::optional<FrameConfig> frame = _target();
    // The gate's question is the check: its "/transfer_info" answer also tells the panel.
    QCoro::Task<FramePass> opening = _gate.openFor(frame, FrameAct::send, QStringLiteral("Bench picture"), 10000);
    const FramePass pass = co_await std::move(opening);
    if (!self)
        co_return false;
    _refusal = pass.refusal;
    if (!pass.mayGo() || !pass.link.answered) {
        _isConnected = false;
        co_return false;
    }
    const std::shared_ptr<FrameApClient> client = pass.client;
    _isConnected = true;
    _parseDisplayInfo(pass.link.answer);
    // Only the frame meant, known to be on the other end, gets a clock and its own identity.
    if (!frame || !frameActMayGo(FrameAct::provision, pass.link.identity)) {
        log(QStringLiteral("⚠️ Provisioning skipped: the access point is not known to be the bench frame's"));
        co_return true;
    }
    const QDateTime now = _clock.now();
    log(QStringLiteral("Syncing time: timestamp=%1, tz_offset=%2")
            .arg(now.toSecsSinceEpoch())
            .arg(now.offsetFromUtc()));
    // A frame this object has already provisioned gets just the clock on later checks. Its id
    // enters the set on success alone, so a failed attempt is repeated at the next check.
    if (_provisioned.contains(frame->id)) {
        QCoro::Task<bool> setting = client->setTime(now, 5000);
        const bool set = co_await std::move(setting);
        if (!self)
            co_return false;
        log(set ? QStringLiteral("✅ Time synced successfully") : QStringLiteral("⚠️ Time sync failed"));
        log(QStringLiteral("Frame already provisioned this session"));
        co_return true;
    }
    log(QStringLiteral("Provisioning frame for offline mode..."));
    log(QStringLiteral("  Frame ID: %1").arg(frame->id));
    QCoro::Task<ProvisionResult> provisioning = _gate.provision(pass, *frame, now, _keyringWait);
    const ProvisionResult result = co_await std::move(provisioning);
    if (!self)
        co_return false;
    // Each outcome but refused logs its own line; refused is left to the general one after the
    // switch. Success alone records the id and _frameKey.
    switch (result.outcome) {
    case ProvisionResult::Outcome::provisioned:
        log(QStringLiteral("✅ Frame provisioned successfully"));
        _provisioned.insert(frame->id);
        _frameKey = frame->id;
        break;
    case ProvisionResult::Outcome::rejected: log(QStringLiteral("❌ Provisioning failed: %1").arg(result.status)); break;
    case ProvisionResult::Outcome::noAnswer: log(QStringLiteral("❌ Provisioning error: %1").arg(result.error)); break;
    case ProvisionResult::Outcome::refused: break;
    case ProvisionResult::Outcome::keyUnreadable:
        log(QStringLiteral("❌ Provisioning skipped: the frame's key could not be read. ") + result.keyUnreadable);
        break;
    }
    if (result.outcome != ProvisionResult::Outcome::provisioned)
        log(QStringLiteral("⚠️ Provisioning failed, but continuing..."));
    co_return true;
}

// Empty when there is no target frame or the gate has nothing to report; otherwise the reason and
// where to retry.
QString DirectTransferService::keyNotice() const
{
    const std::optional<FrameConfig> frame = _target();
    if (!frame)
        return {};
    // A bench has no "Save again" of its own: the frame's page has.
    if (const QString notKept = _gate.keyNotKept(frame->id); !notKept.isEmpty())
        return secretNotKeptText(QStringLiteral("this frame's key"), notKept)
               + QStringLiteral(" \"Save again\" is on %1's page.").arg(frame->displayName());
    return {};
}

QString DirectTransferService::keyUnreadable() const
{
    const std::optional<FrameConfig> frame = _target();
    return frame ? _gate.keyUnreadable(frame->id) : QString();
}

void DirectTransferService::_parseDisplayInfo(const QByteArray& body)
{
    // Without a binary_size in the answer, the earlier value stays.
    const auto size = findJsonInteger(body, QStringLiteral("binary_size"));
    if (!size)
        return;
    _binarySize = *size;
    // The inch figure is just for the log: up to and including 1000000 reads 13 inch, 1000001
    // reads 10 inch.
    log(QStringLiteral("Display binary_size: %1 (%2)")
            .arg(_binarySize)
            .arg(_binarySize <= 1000000 ? QStringLiteral("13 inch") : QStringLiteral("10 inch")));
}

// Needs a checkConnection that succeeded. A refusal here leaves _isConnected as it was, so the
// caller can try again without another check. Arguments are taken by value because the coroutine
// can run on after the caller's variables are gone.
QCoro::Task<bool> DirectTransferService::transferRawBinary(QByteArray bytes, QString imageId, QString orientation)
{
    if (!_isConnected)
        co_return false;
    QPointer<DirectTransferService> self(this);
    // Asked again right before the picture goes: the computer may have moved to another frame.
    QCoro::Task<FramePass> opening = _gate.openFor(_target(), FrameAct::send, QStringLiteral("Bench picture"));
    const FramePass pass = co_await std::move(opening);
    if (!self)
        co_return false;
    _refusal = pass.refusal;
    if (!pass.mayGo())
        co_return false;
    QCoro::Task<bool> uploading =
        _uploadBinary(pass.client, std::move(bytes), std::move(imageId), std::move(orientation));
    co_return co_await std::move(uploading);
}

// Touches no member, so no guard is needed after the wait; the shared pointer keeps the client
// alive meanwhile. An error status from the frame returns false without a log line here, since
// just a missing answer (status 0) is logged.
QCoro::Task<bool> DirectTransferService::_uploadBinary(std::shared_ptr<FrameApClient> client, QByteArray bytes,
                                                       QString imageId, QString orientation)
{
    PanelUpload upload{std::move(imageId), std::move(bytes), std::move(orientation), std::nullopt};
    const ApAnswer answer = co_await client->uploadPanel(std::move(upload), 60000);
    if (!answer.ok() && answer.status == 0)
        log(QStringLiteral("Upload failed: %1").arg(answer.error));
    co_return answer.ok();
}

// ---- Home Wi-Fi hand-over ----

QCoro::Task<std::optional<QString>>
DirectTransferService::configureAndConfirmViaAP(std::shared_ptr<FrameApClient> frame,
                                                std::function<void(QString)> onStatus, QString ssid, QString password,
                                                QString serverUrl)
{
    // The result is the frame's address on its new network, or none at the first step that fails,
    // with the reason sent to onStatus if one was given. A frame that connects without naming its
    // ip yields "unknown", so test for that before using the result as an address.
    auto status = [&onStatus](const QString& text) {
        if (onStatus)
            onStatus(text);
    };
    status(QStringLiteral("Sending WiFi credentials to frame..."));
    const bool sent = co_await configureFrameViaAP(frame, ssid, password, serverUrl);
    if (!sent) {
        status(QStringLiteral("Failed to send credentials to frame"));
        co_return std::nullopt;
    }
    status(QStringLiteral("Frame is testing WiFi connection..."));
    // Copied so that a change of timings() midway does not affect this run. The loop sleeps before
    // each poll: 3 polls spaced 2000 ms apart would give up after at least 6 seconds, plus the
    // time the answers take.
    const Timings t = timings();
    for (int poll = 0; poll < t.pollCount; ++poll) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(t.pollEvery));
        const std::map<QString, QString> state = co_await pollConfigureStatus(frame);
        // States other than "connected" and "failed" mean keep waiting. That includes the
        // "connecting" that pollConfigureStatus reports for a poll without a good answer, so a
        // brief loss of the access point does not end the hand-over.
        const QString s = state.count(QStringLiteral("state")) ? state.at(QStringLiteral("state")) : QString();
        if (s == QLatin1String("connected")) {
            const auto ip = state.find(QStringLiteral("ip"));
            const QString address = ip != state.end() ? ip->second : QStringLiteral("unknown");
            status(QStringLiteral("Connected! Frame IP: ") + address);
            status(QStringLiteral("Confirming configuration..."));
            const bool confirmed = co_await confirmFrameConfiguration(frame);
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

// True means the frame accepted the credentials, not that they work; the polling finds that out.
// The password is kept out of the log line.
QCoro::Task<bool> DirectTransferService::configureFrameViaAP(std::shared_ptr<FrameApClient> frame, QString ssid,
                                                             QString password, QString serverUrl)
{
    logConfigure(QStringLiteral("Sending credentials: SSID=%1, server=%2").arg(ssid, serverUrl));
    const ApAnswer answer = co_await frame->configure(ssid, password, serverUrl, 10000);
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

// The map holds "state" on each path; "ip" and "error" appear just when the frame gave them a
// non-null value, so callers must look before reading those.
QCoro::Task<std::map<QString, QString>> DirectTransferService::pollConfigureStatus(std::shared_ptr<FrameApClient> frame)
{
    const ApAnswer answer = co_await frame->configureStatus(5000);
    std::map<QString, QString> result;
    if (!answer.ok()) {
        if (answer.status == 0)
            logConfigure(QStringLiteral("Status poll failed: %1").arg(answer.error));
        result[QStringLiteral("state")] = QStringLiteral("connecting");
        co_return result;
    }
    const auto json = parseJson(answer.body);
    // A good answer whose body is not a JSON object is treated as an empty one, which gives
    // "idle".
    const Json object = json && json->is_object() ? *json : Json::object();
    // Values of other types keep their JSON form: 7 becomes "7", true becomes "true".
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

// True rests on the frame accepting the request; the reboot itself is not watched. A request that
// gets no answer returns false, and the hand-over then reports failure.
QCoro::Task<bool> DirectTransferService::confirmFrameConfiguration(std::shared_ptr<FrameApClient> frame)
{
    const ApAnswer answer = co_await frame->confirmConfiguration(10000);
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
