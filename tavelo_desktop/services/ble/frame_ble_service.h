/*
 * Declares the operations as coroutines that take their arguments by value, because these must
 * survive suspension. The bool operations report whether the exchange went through, while the
 * pairing hand-off returns a reason for its failure. The UUIDs, command bytes and waits kept here
 * are what the implementation matches, sends and waits by.
 */
#pragma once
// The frame's Bluetooth LE protocol: one-byte commands, the pairing-code
// hand-off into transfer mode and the home Wi-Fi / photo server settings.
// Static operations; each connects to one frame, does one job, disconnects.

#include "tavelo_desktop/platform/ble_central.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <optional>

namespace tavelo {

// The numeric order is used as an index by transferHandoffResultName; writeFailed also covers
// missing replies and connection errors.
enum class TransferHandoffResult { ok, wrongCode, codeLocked, writeFailed };
QString transferHandoffResultName(TransferHandoffResult r); // "TransferHandoffResult.ok"

class FrameBleService
{
public:
    // These are compared with the output of normalizeBleUuid, so they must stay in its normalized
    // form.
    static inline const QString serviceUuid = QStringLiteral("4FAFC201-1FB5-459E-8FCC-C5C9C331914B");
    static inline const QString offlineControlUuid = QStringLiteral("B3C1F0D1-4D9F-4A5B-8F7C-C5C9C331914D");
    static inline const QString wakeUuid = QStringLiteral("8977BDAF-E52C-46E1-B31A-AA1B55C816BE");
    static inline const QString wifiNameUuid = QStringLiteral("BEB5483E-36E1-4688-B7F5-EA07361B26A8");
    static inline const QString wifiPasswordUuid = QStringLiteral("C3C1F0D1-4D9F-4A5B-8F7C-C5C9C331914C");

    // A command byte is the first byte written and is expected back as the first byte of its
    // answer.
    static constexpr quint8 cmdClearCache = 0x81;
    static constexpr quint8 cmdRefreshSettings = 0x83;
    static constexpr quint8 cmdWake = 0x86;
    static constexpr quint8 cmdTransferMode = 0x88;
    static constexpr quint8 cmdServerUrl = 0x91;
    static constexpr quint8 cmdShowQr = 0x97;
    static constexpr quint8 cmdVerifyCode = 0x99;

    // The protocol's waits, in milliseconds; tests shorten them.
    struct Timings {
        int connectTimeout = 10000;
        int afterCommand = 500;
        // Limits the whole wait for the 0x99 reply, unrelated notifications included.
        int verifyAnswer = 3000;
        int handoffAnswer = 2000;
        int betweenWrites = 200;
    };
    // Returns the shared instance itself, so assignments take effect everywhere.
    static Timings& timings();

    static QCoro::Task<bool> sendCommand(BleDevice device, quint8 command, QByteArray additionalData = {});
    static QCoro::Task<bool> clearCache(BleDevice device);
    static QCoro::Task<bool> refreshSettings(BleDevice device);
    static QCoro::Task<bool> wakeFrame(BleDevice device);
    static QCoro::Task<bool> enterTransferMode(BleDevice device);
    static QCoro::Task<bool> showQrCode(BleDevice device);
    static QCoro::Task<TransferHandoffResult> verifyCodeAndEnterTransferMode(BleDevice device, QString code);
    static QCoro::Task<bool> configureForLocalServer(BleDevice device, QString password, QString serverUrl,
                                                     QString ssid);

    // Yields "ok:" or "fail:" plus the frame's text, the form evaluateVerifyResponse expects.
    static QString decodeCommandResponse(const QByteArray& value);
    // Pass nullopt when no answer arrived.
    static TransferHandoffResult evaluateVerifyResponse(const std::optional<QString>& decoded);
};

} // namespace tavelo
