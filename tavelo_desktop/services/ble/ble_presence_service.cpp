/*
 * Keeps a list of the frames heard over Bluetooth and sends commands to them by name. Once the
 * adapter is on, startScanning subscribes to scan results and arms two timers: one starts the next
 * scan, the other drops frames that have gone quiet. handleResults and cleanupStale change the
 * list and go through notifyListeners, which speaks up only when the set of names differs from the
 * last one told. After initialization, adapter changes start and stop the scanning.
 */
#include "tavelo_desktop/services/ble/ble_presence_service.h"

#include "tavelo_desktop/services/ble/ble_wake_service.h"
#include "tavelo_desktop/services/ble/frame_ble_service.h"
#include "tavelo_shared/util/log.h"

#include <QCoroTimer>
#include <QPointer>

namespace tavelo {
namespace {

void log(const QString& message) { logLine(QStringLiteral("BlePresence"), message); }

// Compared without dashes and against upper-cased UUIDs, so serviceUuid itself has to be written
// in upper case.
const QString kFrameServiceCompact = QString(FrameBleService::serviceUuid).remove(QLatin1Char('-'));

} // namespace

// The pointer goes into the vector, so it holds only until the next put or remove.
const DiscoveredFrame* DiscoveredFrames::find(const QString& name) const
{
    for (const DiscoveredFrame& f : _items) {
        if (f.name == name)
            return &f;
    }
    return nullptr;
}

void DiscoveredFrames::put(const DiscoveredFrame& frame)
{
    for (DiscoveredFrame& f : _items) {
        // A known name is overwritten where it stands, which keeps names unique and the order
        // unchanged.
        if (f.name == frame.name) {
            f = frame;
            return;
        }
    }
    _items.push_back(frame);
}

bool DiscoveredFrames::remove(const QString& name)
{
    const auto before = _items.size();
    std::erase_if(_items, [&](const DiscoveredFrame& f) { return f.name == name; });
    return _items.size() != before;
}

BlePresenceService& BlePresenceService::instance()
{
    static BlePresenceService* service = new BlePresenceService(); // lives for the process
    return *service;
}

BlePresenceService::BlePresenceService()
{
    _cycleTimer.setSingleShot(true);
    connect(&_cycleTimer, &QTimer::timeout, this, &BlePresenceService::startScanCycle);
    connect(&_cleanupTimer, &QTimer::timeout, this, &BlePresenceService::cleanupStale);
}

// Takes dBm, where nearer to zero is stronger. A bound belongs to the better grade: -60 is
// Excellent, -61 Good, -90 Weak, -91 Very weak.
QString BlePresenceService::signalQuality(int rssi)
{
    if (rssi >= -60)
        return QStringLiteral("Excellent");
    if (rssi >= -70)
        return QStringLiteral("Good");
    if (rssi >= -80)
        return QStringLiteral("Fair");
    if (rssi >= -90)
        return QStringLiteral("Weak");
    return QStringLiteral("Very weak");
}

QCoro::Task<void> BlePresenceService::initialize()
{
    BleCentral& central = BleCentral::instance();
    QString error;
    try {
        co_await initializeWith(central);
        co_return;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    log(QStringLiteral("BLE initialization error: %1").arg(error));
    _isAvailable = false;
}

QCoro::Task<void> BlePresenceService::initializeWith(BleCentral& central)
{
    if (!central.isSupported()) {
        log(QStringLiteral("BLE not supported on this platform"));
        _isAvailable = false;
        co_return;
    }
    BleAdapterState state = BleAdapterState::unknown;
    // The central may go while the adapter is waited for (at quit, or replaced).
    QPointer<BleCentral> alive(&central);
    // With the default poll of 500 ms, ten attempts wait about 5 seconds. A state still unsettled
    // then counts as unavailable, and the subscription below picks the adapter up if it comes on
    // later.
    for (int attempt = 0; attempt < 10; ++attempt) {
        state = central.adapterState();
        if (state != BleAdapterState::unknown && state != BleAdapterState::turningOn)
            break;
        log(QStringLiteral("Waiting for adapter... (%1)").arg(bleAdapterStateName(state)));
        co_await QCoro::sleepFor(std::chrono::milliseconds(_timings.adapterPoll));
        if (!alive)
            co_return;
    }
    _isAvailable = state == BleAdapterState::on;
    log(QStringLiteral("BLE available: %1 (adapter: %2)")
            .arg(_isAvailable ? "true" : "false", bleAdapterStateName(state)));
    if (_isAvailable)
        co_await startScanning();
    else if (state == BleAdapterState::off)
        log(QStringLiteral("Bluetooth adapter is off - will auto-start scanning when it comes on"));

    // Dropping the old connection first keeps a second initialization from handling each change
    // twice.
    disconnect(_adapterSubscription);
    _adapterSubscription = connect(&central, &BleCentral::adapterStateChanged, this, [this](BleAdapterState s) {
        // Comparing with _isAvailable makes this act on transitions only: a repeated "on" does
        // nothing, and the first other state, unknown included, stops the scan.
        if (s == BleAdapterState::on && !_isAvailable) {
            _isAvailable = true;
            log(QStringLiteral("Adapter turned on - starting scan"));
            startScanning(); // fire and forget: it only arms timers
        } else if (s != BleAdapterState::on && _isAvailable) {
            _isAvailable = false;
            log(QStringLiteral("Adapter turned off - stopping scan"));
            stopScanning();
        }
    });
}

QCoro::Task<void> BlePresenceService::startScanning()
{
    if (_isScanning)
        co_return;
    if (!_isAvailable) {
        log(QStringLiteral("Cannot start scanning - BLE not available"));
        co_return;
    }
    // Set before startScanCycle, which returns at once while this is false.
    _isScanning = true;
    log(QStringLiteral("Starting continuous scanning..."));
    disconnect(_resultSubscription);
    _resultSubscription =
        connect(&BleCentral::instance(), &BleCentral::scanResults, this, &BlePresenceService::handleResults);
    startScanCycle();
    _cleanupTimer.start(_timings.cleanupEvery);
}

void BlePresenceService::startScanCycle()
{
    if (!_isScanning)
        return;
    try {
        BleCentral::instance().startScan(_timings.scanTime);
    } catch (const std::exception& e) {
        // A failed start is only logged; the timer below is armed either way, so the next cycle
        // tries again.
        log(QStringLiteral("Scan error: %1").arg(QString::fromUtf8(e.what())));
    }
    _cycleTimer.stop();
    _cycleTimer.start(_timings.cycleGap);
}

void BlePresenceService::handleResults(const QList<BleScanResult>& results)
{
    bool changed = false;
    for (const BleScanResult& r : results) {
        QString name = r.advertisedName.trimmed();
        if (name.isEmpty())
            name = r.device.platformName;
        const bool nameMatch = name.startsWith(QStringLiteral("Tavelo-"))
                               || name.startsWith(QStringLiteral("TaveloWake-")) || name == QStringLiteral("Tavelo");
        bool serviceMatch = false;
        for (const QString& u : r.serviceUuids) {
            if (u.toUpper().remove(QLatin1Char('-')) == kFrameServiceCompact)
                serviceMatch = true;
        }
        if (!nameMatch && !serviceMatch)
            continue;
        // A frame known only by its service, or called plain "Tavelo", gets a name from the last
        // six characters of its id: AA:BB:CC:1a:2b:3c becomes Tavelo-1A2B3C. A matching name with
        // a dash is kept.
        const QString suffix = QString(r.device.id).remove(QLatin1Char(':')).right(6).toUpper();
        if (!nameMatch || !name.contains(QLatin1Char('-')))
            name = QStringLiteral("Tavelo-") + suffix;

        bool removedOther = false;
        // The same device may be listed under another name; that entry goes, so one device is
        // shown once. The names are collected first because remove changes the vector this loop
        // walks.
        std::vector<QString> others;
        for (const DiscoveredFrame& f : _frames.items()) {
            if (f.name != name && f.device.id.compare(r.device.id, Qt::CaseInsensitive) == 0)
                others.push_back(f.name);
        }
        for (const QString& n : others)
            removedOther |= _frames.remove(n);

        // Looked up before put, after which the name would always be found. A known frame still
        // gets its new signal strength and time, but causes no notification.
        const bool isNew = _frames.find(name) == nullptr;
        _frames.put({r.device, name, r.rssi, _clock->now()});
        if (isNew || removedOther) {
            log(QStringLiteral("📱 Discovered: %1 (%2, %3 dBm)")
                    .arg(name, signalQuality(r.rssi), QString::number(r.rssi)));
            changed = true;
        }
    }
    if (changed)
        notifyListeners();
}

void BlePresenceService::notifyListeners()
{
    QSet<QString> names;
    for (const DiscoveredFrame& f : _frames.items())
        names.insert(f.name);
    if (names == _lastNotified)
        return;
    // Stored before the listeners run, so a nested call with the same names ends at the check
    // above.
    _lastNotified = names;
    log(QStringLiteral("📢 Notifying: %1 frame(s) in range").arg(names.size()));
    discoveredFramesChanged.notify(_frames);
}

// With the defaults this runs every 30 seconds and drops frames unheard for more than 60, so a
// frame can stay listed for about 90 seconds.
void BlePresenceService::cleanupStale()
{
    const QDateTime now = _clock->now();
    std::vector<QString> stale;
    for (const DiscoveredFrame& f : _frames.items()) {
        if (f.lastSeen.msecsTo(now) > _timings.staleAfter)
            stale.push_back(f.name);
    }
    for (const QString& n : stale) {
        _frames.remove(n);
        log(QStringLiteral("Frame out of range: %1").arg(n));
    }
    if (!stale.empty())
        notifyListeners();
}

// Frames already found stay in the list, as the cleanup stops too; isFrameInRange still judges
// them by age.
void BlePresenceService::stopScanning()
{
    _isScanning = false;
    _cycleTimer.stop();
    _cleanupTimer.stop();
    disconnect(_resultSubscription);
    try {
        BleCentral::instance().stopScan();
    } catch (const std::exception& e) {
        log(QStringLiteral("Error stopping scan: %1").arg(QString::fromUtf8(e.what())));
    }
    log(QStringLiteral("Stopped scanning"));
}

// Stricter than being listed: with the defaults, a frame last heard 45 seconds ago is still in the
// list but not in range, where the limit is 30.
bool BlePresenceService::isFrameInRange(const std::optional<QString>& name) const
{
    if (!name)
        return false;
    const DiscoveredFrame* f = _frames.find(*name);
    return f && f->lastSeen.msecsTo(_clock->now()) < _timings.inRangeWithin;
}

QCoro::Task<bool> BlePresenceService::enterTransferMode(QString name)
{
    const DiscoveredFrame* f = _frames.find(name);
    if (!f) {
        log(QStringLiteral("Cannot enter transfer mode - frame not in range: %1").arg(name));
        co_return false;
    }
    log(QStringLiteral("📡 Entering transfer mode: %1").arg(name));
    // Copied because scan results may change the list during the wait, which would leave f
    // dangling.
    const BleDevice device = f->device;
    co_return co_await FrameBleService::enterTransferMode(device);
}

QCoro::Task<bool> BlePresenceService::clearCache(QString name)
{
    const DiscoveredFrame* f = _frames.find(name);
    if (!f) {
        log(QStringLiteral("Cannot clear cache - frame not in range: %1").arg(name));
        co_return false;
    }
    log(QStringLiteral("🗑️ Clearing cache: %1").arg(name));
    const BleDevice device = f->device;
    co_return co_await FrameBleService::clearCache(device);
}

// A listed frame is woken directly first. If that returns false, or the frame is not listed,
// BleWakeService makes its own scan for it.
QCoro::Task<bool> BlePresenceService::wakeFrame(QString name)
{
    if (const DiscoveredFrame* f = _frames.find(name)) {
        log(QStringLiteral("⏭️ Waking frame: %1").arg(name));
        const BleDevice device = f->device;
        QCoro::Task<bool> waking = FrameBleService::wakeFrame(device);
        if (co_await std::move(waking))
            co_return true;
    } else {
        log(QStringLiteral("%1 not advertising — trying MX-01P doorbell").arg(name));
    }
    co_return co_await BleWakeService::tryWake(name);
}

// Clearing _lastNotified lets the same frames be announced again, and restoring the system clock
// lets a test destroy its own. Listeners keep their subscriptions.
void BlePresenceService::reset()
{
    stopScanning();
    disconnect(_adapterSubscription);
    _frames = {};
    _lastNotified.clear();
    _isAvailable = false;
    _timings = {};
    _clock = &Clock::system();
}

} // namespace tavelo
