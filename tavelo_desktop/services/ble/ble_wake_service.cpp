/*
 * Wakes one frame over Bluetooth by finding its "TB-" device, connecting and writing a short pulse
 * to one characteristic. tryWake checks the name, skips a frame woken moments ago and hands the
 * target to scanConnectAndWake, which waits for the adapter, scans, connects and writes.
 * DeviceCatcher and StateWaiter turn the shared BleCentral's broadcasts into signals that
 * coroutine can wait on. Recent wakes, timings and the clock are shared by the whole process.
 */
#include "tavelo_desktop/services/ble/ble_wake_service.h"
#include "tavelo_shared/util/signal_wait.h"

#include "tavelo_desktop/platform/ble_central.h"
#include "tavelo_shared/util/log.h"

#include <QCoroTimer>
#include <QHash>
#include <QPointer>
#include <QRegularExpression>

namespace tavelo {
namespace {

const QString kFramePrefix = QStringLiteral("Tavelo-");

void log(const QString& message) { logLine(QStringLiteral("BleWake"), message); }

// Maps a frame's "Tavelo-" name, not its "TB-" target, to the time of its last successful wake.
QHash<QString, QDateTime>& recentWakes()
{
    static QHash<QString, QDateTime> wakes;
    return wakes;
}

// Borrowed: it must outlive its use here, until setClock(nullptr) brings the system clock back.
Clock* clockOverride = nullptr;
Clock& clock() { return clockOverride ? *clockOverride : Clock::system(); }

// Turns the first matching scan result into a resolved device.
class DeviceCatcher : public QObject
{
    Q_OBJECT
public:
    // The name must equal the target exactly, case included. The advertised name counts only when
    // the platform gives none.
    explicit DeviceCatcher(QString target) : _target(std::move(target))
    {
        connect(&BleCentral::instance(), &BleCentral::scanResults, this, [this](const QList<BleScanResult>& results) {
            for (const BleScanResult& r : results) {
                const QString name = r.device.platformName.isEmpty() ? r.advertisedName : r.device.platformName;
                if (!device && name == _target) {
                    device = r.device;
                    emit found();
                }
            }
        });
    }
    std::optional<BleDevice> device;
signals:
    void found();

private:
    QString _target;
};

// Tells when the adapter's state is known, whatever it is: "off" ends the wait just as "on" does.
class StateWaiter : public QObject
{
    Q_OBJECT
public:
    StateWaiter()
    {
        connect(&BleCentral::instance(), &BleCentral::adapterStateChanged, this, [this](BleAdapterState s) {
            if (s != BleAdapterState::unknown)
                emit known();
        });
    }
signals:
    void known();
};

} // namespace

BleWakeService::Timings& BleWakeService::timings()
{
    static Timings t;
    return t;
}

void BleWakeService::setClock(Clock* c) { clockOverride = c; }

void BleWakeService::resetRecentWakes() { recentWakes().clear(); }

// Prefers apSsid if something follows the prefix. Otherwise an id of exactly six hex digits is
// used, so A1B2C3 gives Tavelo-A1B2C3; with neither there is no name.
std::optional<QString> BleWakeService::bleNameForFrame(const std::optional<QString>& apSsid, const QString& frameId)
{
    if (apSsid && apSsid->startsWith(kFramePrefix) && apSsid->size() > kFramePrefix.size())
        return *apSsid;
    static const QRegularExpression sixHex(QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Fa-f]{6}")));
    if (sixHex.match(frameId).hasMatch())
        return kFramePrefix + frameId;
    return std::nullopt;
}

QCoro::Task<bool> BleWakeService::tryWake(QString name)
{
    if (!name.startsWith(kFramePrefix) || name.size() <= kFramePrefix.size()) {
        log(QStringLiteral("No specific BLE target — skipping BLE wake (server-side wake active)"));
        co_return false;
    }
    const QDateTime now = clock().now();
    if (auto it = recentWakes().constFind(name); it != recentWakes().cend()) {
        const qint64 ago = it->msecsTo(now);
        // Another reset would disturb a frame that is still booting, so inside the window this
        // reports success without using the radio.
        if (ago < timings().duplicateWindow) {
            log(QStringLiteral("⏭️ %1 woken %2s ago — skipping duplicate wake+reset (frame is booting)")
                    .arg(name, QString::number(ago / 1000)));
            co_return true;
        }
    }
    // Tavelo-A1B2C3 is scanned for as TB-A1B2C3.
    const QString target = QStringLiteral("TB-") + name.mid(kFramePrefix.size());
    log(QStringLiteral("Scanning for %1 (specific frame)...").arg(target));
    const bool woken = co_await scanConnectAndWake(target);
    // Only a success is recorded, so a failed wake can be tried again at once. The clock is read
    // anew because scanning and connecting take time.
    if (woken)
        recentWakes().insert(name, clock().now());
    co_return woken;
}

QCoro::Task<bool> BleWakeService::scanConnectAndWake(QString target)
{
    // Nobody waits for a wake to end: the central may be gone when a wait is over
    // (replaced, or at quit), and then nothing more is asked of it.
    QPointer<BleCentral> central(&BleCentral::instance());
    try {
        BleAdapterState state = central->adapterState();
        if (state == BleAdapterState::unknown) {
            StateWaiter waiter;
            co_await waitForSignal(&waiter, &StateWaiter::known, std::chrono::milliseconds(timings().adapterWait));
            if (!central)
                co_return false;
            state = central->adapterState();
        }
        if (state != BleAdapterState::on) {
            log(QStringLiteral("Bluetooth not available (state: %1)").arg(bleAdapterStateName(state)));
            co_return false;
        }
        // This may end a scan of BlePresenceService, whose cycle timer starts its next one.
        if (central->isScanning())
            central->stopScan();

        std::optional<BleDevice> device;
        {
            // The catcher listens before the scan starts, and its device is checked before
            // waiting: a match delivered inside startScan would have emitted found with nobody
            // waiting yet. Leaving the block ends the listening before the connection is made.
            DeviceCatcher catcher(target);
            central->startScan(timings().scanTime);
            if (!catcher.device)
                co_await waitForSignal(&catcher, &DeviceCatcher::found, std::chrono::milliseconds(timings().scanTime));
            if (!central)
                co_return false;
            central->stopScan();
            device = catcher.device;
        }
        if (!device) {
            log(QStringLiteral("%1 not found nearby (normal if not in range)").arg(target));
            co_return false;
        }
        const QString display = device->platformName.isEmpty() ? target : device->platformName;
        log(QStringLiteral("Found %1 — connecting...").arg(display));

        // Only a thrown error leads to the second attempt; a missing service or characteristic
        // ends the wake at once.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            if (attempt == 2) {
                log(QStringLiteral("Connect attempt 1 failed — retrying connection..."));
                co_await QCoro::sleepFor(std::chrono::milliseconds(timings().retryPause));
                if (!central)
                    co_return false;
            }
            // Declared outside the try so that the cleanup below can reach it. It stays null when
            // connectTo throws.
            std::unique_ptr<BleConnection> connection;
            QString error;
            try {
                connection = co_await central->connectTo(*device, timings().connectTimeout);
                const QList<BleService> services = co_await connection->discoverServices();
                QString serviceUuid, charUuid;
                for (const BleService& s : services) {
                    // Matching a part accepts the short form as well as a full UUID such as
                    // 0000f000-0000-1000-8000-00805f9b34fb. Only the first matching service is
                    // searched.
                    if (!s.uuid.toLower().contains(QStringLiteral("f000")))
                        continue;
                    serviceUuid = s.uuid;
                    for (const QString& c : s.characteristicUuids) {
                        if (c.toLower().contains(QStringLiteral("f001"))) {
                            charUuid = c;
                            break;
                        }
                    }
                    break;
                }
                if (charUuid.isEmpty()) {
                    log(QStringLiteral("Service F000/Char F001 not found on %1").arg(display));
                    co_await connection->disconnect();
                    co_return false;
                }
                // QByteArray takes size, then fill: one byte of 1, a pause, then one byte of 0. If
                // the second write throws, the next attempt starts over with the 1.
                co_await connection->write(serviceUuid, charUuid, QByteArray(1, 1));
                co_await QCoro::sleepFor(std::chrono::milliseconds(timings().pulse));
                co_await connection->write(serviceUuid, charUuid, QByteArray(1, 0));
                log(QStringLiteral("Wake + reset sent to %1 (attempt %2)").arg(display, QString::number(attempt)));
                co_await connection->disconnect();
                co_return true;
            } catch (const std::exception& e) {
                // Kept for later because co_await is not allowed inside a catch block, and closing
                // the connection needs it.
                error = QString::fromUtf8(e.what());
            }
            log(QStringLiteral("Connect/write attempt %1 failed: %2").arg(attempt).arg(error));
            if (connection) {
                // An error while closing a connection that has already failed must not prevent the
                // retry.
                try {
                    co_await connection->disconnect();
                } catch (const std::exception&) {
                }
            }
        }
        co_return false;
    } catch (const std::exception& e) {
        // Takes errors from outside the attempts, such as a scan that cannot start, so the caller
        // gets false instead of an exception.
        log(QStringLiteral("Failed (non-critical): %1").arg(QString::fromUtf8(e.what())));
        co_return false;
    }
}

} // namespace tavelo

#include "ble_wake_service.moc"
