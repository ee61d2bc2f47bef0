/*
 * Runs single jobs against a frame over Bluetooth LE: connect, discover services, pick
 * characteristics, write command bytes, disconnect. findFrameChars turns the discovered services
 * into the characteristic ids the writes use. Plain commands go through sendCommand and read no
 * answer, while the pairing-code hand-off subscribes first and matches replies to commands through
 * AnswerStream. Failures thrown as std::exception end inside the job and come back as false or
 * writeFailed, after an attempt to disconnect. Apart from the timings, the jobs share no state of
 * their own.
 */
#include "tavelo_desktop/services/ble/frame_ble_service.h"
#include "tavelo_shared/util/signal_wait.h"

#include "tavelo_shared/util/log.h"

#include <QCoroTimer>
#include <QElapsedTimer>

namespace tavelo {
namespace {

void log(const QString& message) { logLine(QStringLiteral("FrameBLE"), message); }

// Zero or negative values return without suspending, so a timing set to 0 adds no trip through the
// event loop.
QCoro::Task<void> pause(int ms)
{
    if (ms > 0)
        co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
}

// Pads to two digits: 5 gives "05", 0x99 gives "99".
QString hexByte(quint8 b) { return QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')); }

// Every notified value of the offline-control characteristic since the
// subscription, so a waiter that starts before its write misses nothing.
class AnswerStream : public QObject
{
    Q_OBJECT
public:
    AnswerStream(BleConnection* connection)
    {
        connect(connection, &BleConnection::notified, this, [this](const QString& uuid, const QByteArray& value) {
            // Empty values are dropped here because answerTo reads byte 0 of a stored value
            // without checking its size.
            if (normalizeBleUuid(uuid) == FrameBleService::offlineControlUuid && !value.isEmpty()) {
                values << value;
                emit arrived();
            }
        });
    }
    // The index just past the last stored value. Taken before a write, it lets answerTo ignore
    // older values and still find a reply that came in while the write was being awaited.
    qsizetype mark() const { return values.size(); }

    // Returns the first value at or after from whose byte 0 equals command, or nullopt once
    // timeoutMs has passed. Values that belong to other commands are passed over but stay in the
    // list.
    QCoro::Task<std::optional<QByteArray>> answerTo(quint8 command, qsizetype from, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            for (qsizetype i = from; i < values.size(); ++i) {
                if (static_cast<quint8>(values[i][0]) == command)
                    co_return values[i];
            }
            // The next round looks only at new values. Nothing suspends between the scan and the
            // wait, so on one event loop no value can slip in between unnoticed.
            from = values.size();
            // The limit covers the whole call, not each wait: if an unrelated value arrives after
            // 1000 of 3000 ms, the next wait gets at most 2000 ms.
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0)
                co_return std::nullopt;
            co_await waitForSignal(this, &AnswerStream::arrived, std::chrono::milliseconds(left));
        }
    }

    // Only ever appended to, which keeps earlier marks valid as indexes.
    QList<QByteArray> values;
signals:
    void arrived();
};

// The ids found on one frame, spelled as discovery reported them; an empty string means the
// characteristic was not found.
struct FrameChars {
    bool hasService = false;
    QString serviceUuid;
    QString offline, wake, wifiName, wifiPassword;
};

// Affects only what findFrameChars logs, never what it returns. The value listing logs each
// characteristic of the service.
enum class CharLog { none, listing, command };

// With CharLog::command the listing follows the command choice: it names the
// first wake characteristic and ends at the offline-control characteristic.
FrameChars findFrameChars(const QList<BleService>& services, CharLog logMode)
{
    FrameChars out;
    for (const BleService& s : services) {
        if (normalizeBleUuid(s.uuid) != FrameBleService::serviceUuid)
            continue;
        out.hasService = true;
        // The reported spelling is kept for the later writes; the normalized form serves only for
        // comparing and logging.
        out.serviceUuid = s.uuid;
        bool logging = logMode != CharLog::none;
        if (logging) {
            log(QStringLiteral("✅ Found Tavelo service"));
            log(QStringLiteral("Looking for: offline=") + FrameBleService::offlineControlUuid
                + QStringLiteral(" or wake=") + FrameBleService::wakeUuid);
        }
        for (const QString& c : s.characteristicUuids) {
            const QString u = normalizeBleUuid(c);
            if (logging)
                log(QStringLiteral("  Characteristic: ") + u);
            // The isEmpty checks make the first match win, so a repeated characteristic does not
            // replace the one already chosen.
            if (u == FrameBleService::offlineControlUuid && out.offline.isEmpty()) {
                out.offline = c;
                if (logging && logMode == CharLog::command) {
                    log(QStringLiteral("✅ Using offline control characteristic"));
                    // Only the logging ends here. The loop goes on, so the remaining ids are still
                    // collected.
                    logging = false;
                }
            } else if (u == FrameBleService::wakeUuid && out.wake.isEmpty()) {
                out.wake = c;
                if (logging && logMode == CharLog::command)
                    log(QStringLiteral("✅ Using wake characteristic (transfer mode)"));
            } else if (u == FrameBleService::wifiNameUuid && out.wifiName.isEmpty()) {
                out.wifiName = c;
            } else if (u == FrameBleService::wifiPasswordUuid && out.wifiPassword.isEmpty()) {
                out.wifiPassword = c;
            }
        }
        // Only the first matching service counts. Merging a second one would mix its
        // characteristics with the serviceUuid of the first.
        break;
    }
    return out;
}

// Takes the device by reference, so the caller has to await the task while its own copy is alive,
// as both kinds of job do. The discovery message is logged ahead of time: the caller is expected
// to call discoverServices next. An exception from connectTo passes through to the caller's try
// block.
QCoro::Task<std::unique_ptr<BleConnection>> connectAndLog(const BleDevice& device)
{
    log(QStringLiteral("🔌 Connecting to ") + device.platformName + QStringLiteral("..."));
    auto connection = co_await BleCentral::instance().connectTo(device, FrameBleService::timings().connectTimeout);
    log(QStringLiteral("✅ Connected"));
    log(QStringLiteral("🔍 Discovering services..."));
    co_return connection;
}

// Clean-up for paths whose result is already decided: a std::exception from disconnect is
// swallowed so that it cannot replace that result. The pointer is null when connecting itself
// threw.
QCoro::Task<void> quietDisconnect(BleConnection* connection)
{
    if (!connection)
        co_return;
    try {
        co_await connection->disconnect();
    } catch (const std::exception&) {
    }
}

} // namespace

QString transferHandoffResultName(TransferHandoffResult r)
{
    // Indexed by the enum's numeric value, so the order must match TransferHandoffResult:
    // codeLocked is 2 and picks "codeLocked". A new enumerator needs an entry here, or the lookup
    // reads past the end.
    static const char* names[] = {"ok", "wrongCode", "codeLocked", "writeFailed"};
    return QStringLiteral("TransferHandoffResult.") + QLatin1String(names[static_cast<int>(r)]);
}

// One mutable instance for the whole process; a change applies to each wait that starts
// afterwards.
FrameBleService::Timings& FrameBleService::timings()
{
    static Timings t;
    return t;
}

// True means the write and the disconnect finished without an exception, not that the frame
// carried out the command, since no answer is read. The parameters are taken by value so that they
// outlive the suspensions.
QCoro::Task<bool> FrameBleService::sendCommand(BleDevice device, quint8 command, QByteArray additionalData)
{
    std::unique_ptr<BleConnection> connection;
    QString error;
    try {
        connection = co_await connectAndLog(device);
        const QList<BleService> services = co_await connection->discoverServices();
        const FrameChars chars = findFrameChars(services, CharLog::command);
        if (!chars.hasService) {
            log(QStringLiteral("❌ Tavelo service not found"));
            log(QStringLiteral("Available services:"));
            for (const BleService& s : services)
                log(QStringLiteral("  ") + s.uuid);
            co_await quietDisconnect(connection.get());
            co_return false;
        }
        // Offline control is preferred and wake is the fallback. configureForLocalServer chooses
        // the other way round.
        const QString target = chars.offline.isEmpty() ? chars.wake : chars.offline;
        if (target.isEmpty()) {
            log(QStringLiteral("❌ No command characteristic found in Tavelo service"));
            co_await quietDisconnect(connection.get());
            co_return false;
        }
        log(QStringLiteral("📤 Sending command 0x") + hexByte(command) + QStringLiteral("..."));
        // The payload is the command byte followed directly by the extra data, with no length or
        // separator: 0x86 without data is a single byte.
        co_await connection->write(chars.serviceUuid, target,
                                   QByteArray(1, static_cast<char>(command)) + additionalData);
        log(QStringLiteral("✅ Command sent"));
        // Keeps the link open for a moment after the write before it is closed.
        co_await pause(timings().afterCommand);
        co_await connection->disconnect();
        log(QStringLiteral("🔌 Disconnected"));
        co_return true;
    } catch (const std::exception& e) {
        // C++ does not allow co_await inside a catch handler, so the text is copied out and the
        // disconnect happens after the block.
        error = QString::fromUtf8(e.what());
    }
    log(QStringLiteral("❌ Error: ") + error);
    co_await quietDisconnect(connection.get());
    co_return false;
}

// Like the other one-command wrappers below, it passes on sendCommand's result, so true says
// nothing about the frame's own answer.
QCoro::Task<bool> FrameBleService::clearCache(BleDevice device)
{
    log(QStringLiteral("🗑️ Clearing frame cache"));
    co_return co_await sendCommand(device, cmdClearCache);
}

QCoro::Task<bool> FrameBleService::refreshSettings(BleDevice device)
{
    log(QStringLiteral("🔄 Asking frame to fetch settings now (0x83)"));
    co_return co_await sendCommand(device, cmdRefreshSettings);
}

QCoro::Task<bool> FrameBleService::wakeFrame(BleDevice device)
{
    log(QStringLiteral("⏭️ Sending wake command (skip to next)"));
    co_return co_await sendCommand(device, cmdWake);
}

// Sends 0x88 alone and waits for no reply. verifyCodeAndEnterTransferMode is the variant that
// takes a pairing code and can read the frame's answers.
QCoro::Task<bool> FrameBleService::enterTransferMode(BleDevice device)
{
    log(QStringLiteral("📡 Entering transfer mode (starting AP)"));
    co_return co_await sendCommand(device, cmdTransferMode);
}

QCoro::Task<bool> FrameBleService::showQrCode(BleDevice device)
{
    log(QStringLiteral("📱 Requesting QR code display on frame"));
    co_return co_await sendCommand(device, cmdShowQr);
}

// Byte 0 is the command, byte 1 the status, where only 1 means success, and the rest is UTF-8
// text. The bytes 99 01 give "ok:", 99 00 followed by "code_mismatch" gives "fail:code_mismatch",
// and a lone command byte gives "fail:".
QString FrameBleService::decodeCommandResponse(const QByteArray& value)
{
    const bool success = value.size() >= 2 && static_cast<quint8>(value[1]) == 1;
    const QString text = value.size() >= 3 ? QString::fromUtf8(value.mid(2)) : QString();
    return (success ? QStringLiteral("ok:") : QStringLiteral("fail:")) + text;
}

TransferHandoffResult FrameBleService::evaluateVerifyResponse(const std::optional<QString>& decoded)
{
    // Only an explicit success passes: a silent frame or an unexplained
    // failure must not be taken for a verified pairing code.
    if (!decoded) {
        log(QStringLiteral("❌ No 0x99 response — pairing code not verified"));
        return TransferHandoffResult::writeFailed;
    }
    // The two named reasons are looked for before the prefix, anywhere in the text, so they decide
    // the result whatever the status byte was.
    if (decoded->contains(QStringLiteral("code_mismatch")))
        return TransferHandoffResult::wrongCode;
    if (decoded->contains(QStringLiteral("code_locked")))
        return TransferHandoffResult::codeLocked;
    // Catches failures without a known reason, such as a bare "fail:".
    if (!decoded->startsWith(QStringLiteral("ok")))
        return TransferHandoffResult::writeFailed;
    return TransferHandoffResult::ok;
}

// With an offline-control characteristic this is a two-step exchange on one connection: 0x99 with
// the code, then 0x88 only after an ok verdict. Each step waits for its own reply, and a missing
// reply ends the job with writeFailed.
QCoro::Task<TransferHandoffResult> FrameBleService::verifyCodeAndEnterTransferMode(BleDevice device, QString code)
{
    std::unique_ptr<BleConnection> connection;
    // Declared after the connection and therefore destroyed before it, while the object it listens
    // to still exists.
    std::unique_ptr<AnswerStream> answers;
    FrameChars chars;
    QString error;
    try {
        connection = co_await connectAndLog(device);
        const QList<BleService> services = co_await connection->discoverServices();
        chars = findFrameChars(services, CharLog::none);
        if (chars.offline.isEmpty() && chars.wake.isEmpty()) {
            log(QStringLiteral("❌ No command characteristic found"));
            co_await quietDisconnect(connection.get());
            co_return TransferHandoffResult::writeFailed;
        }
        if (chars.offline.isEmpty()) {
            log(QStringLiteral("⚠️ No offline control char — raw 0x88 on wake char"));
            co_await connection->write(chars.serviceUuid, chars.wake,
                                       QByteArray(1, static_cast<char>(cmdTransferMode)));
            co_await pause(timings().afterCommand);
            co_await quietDisconnect(connection.get());
            co_return TransferHandoffResult::ok;
        }
        // The stream has to listen before notifications are switched on and before the first
        // write, or an early reply would be lost.
        answers = std::make_unique<AnswerStream>(connection.get());
        co_await connection->setNotify(chars.serviceUuid, chars.offline, true);

        log(QStringLiteral("🔑 Verifying pairing code (0x99)..."));
        qsizetype mark = answers->mark();
        // The code is sent in upper case right behind the command byte: "ab12" goes out as 0x99
        // followed by "AB12".
        co_await connection->write(chars.serviceUuid, chars.offline,
                                   QByteArray(1, static_cast<char>(cmdVerifyCode)) + code.toUpper().toUtf8());
        // Stays empty when no reply came in time, which evaluateVerifyResponse turns into
        // writeFailed.
        std::optional<QString> decoded;
        const std::optional<QByteArray> verifyAnswer =
            co_await answers->answerTo(cmdVerifyCode, mark, timings().verifyAnswer);
        if (verifyAnswer) {
            decoded = decodeCommandResponse(*verifyAnswer);
            log(QStringLiteral("📡 Response 0x") + hexByte(cmdVerifyCode) + QStringLiteral(": \"") + *decoded
                + QStringLiteral("\""));
        }
        const TransferHandoffResult verdict = evaluateVerifyResponse(decoded);
        if (verdict != TransferHandoffResult::ok) {
            co_await quietDisconnect(connection.get());
            co_return verdict;
        }

        log(QStringLiteral("📡 Sending transfer-mode handoff (0x88)..."));
        // A fresh mark limits the second wait to values that arrive from here on. If the list
        // holds one value, the search starts at index 1.
        mark = answers->mark();
        co_await connection->write(chars.serviceUuid, chars.offline, QByteArray(1, static_cast<char>(cmdTransferMode)));
        const std::optional<QByteArray> handoffAnswer =
            co_await answers->answerTo(cmdTransferMode, mark, timings().handoffAnswer);
        if (!handoffAnswer) {
            log(QStringLiteral("❌ No 0x88 response — transfer mode not confirmed"));
            co_await quietDisconnect(connection.get());
            co_return TransferHandoffResult::writeFailed;
        }
        const QString decodedHandoff = decodeCommandResponse(*handoffAnswer);
        log(QStringLiteral("📡 Response 0x") + hexByte(cmdTransferMode) + QStringLiteral(": \"") + decodedHandoff
            + QStringLiteral("\""));
        if (!decodedHandoff.startsWith(QStringLiteral("ok"))) {
            co_await quietDisconnect(connection.get());
            co_return TransferHandoffResult::writeFailed;
        }
        // The frame has already confirmed, so a disconnect that throws must not turn the result
        // into a failure.
        co_await quietDisconnect(connection.get());
        log(QStringLiteral("✅ Handoff complete — frame is starting its network"));
        co_return TransferHandoffResult::ok;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    log(QStringLiteral("❌ Handoff error: ") + error);
    co_await quietDisconnect(connection.get());
    co_return TransferHandoffResult::writeFailed;
}

// Sends the Wi-Fi name, the password and the server URL in that order over one connection. No
// answer is read, so true means that the writes and the disconnect went through, not that the
// frame joined the network.
QCoro::Task<bool> FrameBleService::configureForLocalServer(BleDevice device, QString password, QString serverUrl,
                                                           QString ssid)
{
    log(QStringLiteral("🔧 Configuring frame for local server..."));
    log(QStringLiteral("   SSID: ") + ssid);
    log(QStringLiteral("   Server: ") + serverUrl);
    if (!serverUrl.startsWith(QStringLiteral("http://")) && !serverUrl.startsWith(QStringLiteral("https://"))) {
        log(QStringLiteral("❌ Invalid URL (must start with http:// or https://)"));
        co_return false;
    }
    std::unique_ptr<BleConnection> connection;
    QString error;
    try {
        connection = co_await connectAndLog(device);
        const QList<BleService> services = co_await connection->discoverServices();
        const FrameChars chars = findFrameChars(services, CharLog::listing);
        // Wake comes first here and offline control is the fallback, the reverse of sendCommand.
        const QString command = chars.wake.isEmpty() ? chars.offline : chars.wake;
        // All three targets must exist before the first write, so that a frame lacking one is not
        // left with half of the settings.
        if (chars.wifiName.isEmpty() || chars.wifiPassword.isEmpty() || command.isEmpty()) {
            auto yes = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
            log(QStringLiteral("❌ Required characteristics not found"));
            log(QStringLiteral("   SSID: %1, Password: %2, Command: %3")
                    .arg(yes(!chars.wifiName.isEmpty()), yes(!chars.wifiPassword.isEmpty()), yes(!command.isEmpty())));
            co_await quietDisconnect(connection.get());
            co_return false;
        }
        log(QStringLiteral("✅ Found all characteristics"));
        log(QStringLiteral("📤 Writing SSID..."));
        co_await connection->write(chars.serviceUuid, chars.wifiName, ssid.toUtf8());
        // Gives the frame a short gap between consecutive writes.
        co_await pause(timings().betweenWrites);
        log(QStringLiteral("📤 Writing password..."));
        co_await connection->write(chars.serviceUuid, chars.wifiPassword, password.toUtf8());
        co_await pause(timings().betweenWrites);
        log(QStringLiteral("📤 Writing local server URL..."));
        // Name and password have characteristics of their own and go out as plain text; the URL
        // shares the command characteristic and needs the 0x91 byte in front.
        co_await connection->write(chars.serviceUuid, command,
                                   QByteArray(1, static_cast<char>(cmdServerUrl)) + serverUrl.toUtf8());
        log(QStringLiteral("✅ Configuration sent! Frame will connect to WiFi and poll server."));
        co_await pause(timings().afterCommand);
        co_await connection->disconnect();
        log(QStringLiteral("🔌 Disconnected"));
        co_return true;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    // Reached after an exception at any step. Values written before it are not rolled back.
    log(QStringLiteral("❌ Error: ") + error);
    co_await quietDisconnect(connection.get());
    co_return false;
}

} // namespace tavelo

#include "frame_ble_service.moc"
