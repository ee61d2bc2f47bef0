#pragma once
// The frames whose Bluetooth advertisements reach this computer, kept fresh
// by repeating scan cycles, with commands by frame name on top.
// One per process: BlePresenceService::instance().

#include "tavelo_desktop/platform/ble_central.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/listeners.h"

#include <QDateTime>
#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <functional>
#include <map>
#include <vector>

namespace tavelo {

struct DiscoveredFrame {
    BleDevice device;
    QString name;
    int rssi = 0;
    QDateTime lastSeen;
};

// Keeps the order of first sight, as the list shows it.
class DiscoveredFrames
{
public:
    const DiscoveredFrame* find(const QString& name) const;
    void put(const DiscoveredFrame& frame);
    bool remove(const QString& name);
    const std::vector<DiscoveredFrame>& items() const { return _items; }
    qsizetype size() const { return static_cast<qsizetype>(_items.size()); }

private:
    std::vector<DiscoveredFrame> _items;
};

class BlePresenceService : public QObject
{
    Q_OBJECT
public:
    static BlePresenceService& instance();

    struct Timings {
        int scanTime = 10000;
        int cycleGap = 2000;
        int cleanupEvery = 30000;
        int staleAfter = 60000;
        int inRangeWithin = 30000;
        int adapterPoll = 500;
    };
    Timings& timings() { return _timings; }
    void setClock(Clock* clock) { _clock = clock ? clock : &Clock::system(); }

    QCoro::Task<void> initialize();
    QCoro::Task<void> startScanning();
    void stopScanning();

    DiscoveredFrames discoveredFrames() const { return _frames; }
    bool isFrameInRange(const std::optional<QString>& name) const;
    bool isScanning() const { return _isScanning; }
    bool isAvailable() const { return _isAvailable; }

    QCoro::Task<bool> clearCache(QString name);
    QCoro::Task<bool> wakeFrame(QString name);
    QCoro::Task<bool> enterTransferMode(QString name);

    // Told the frames in range whenever the set of names changes; each
    // listener until its subscription goes.
    Listeners<const DiscoveredFrames&> discoveredFramesChanged;

    // Back to a fresh state (tests).
    void reset();

    static QString signalQuality(int rssi);

private:
    BlePresenceService();
    QCoro::Task<void> initializeWith(BleCentral& central);
    void startScanCycle();
    void handleResults(const QList<BleScanResult>& results);
    void cleanupStale();
    void notifyListeners();

    Timings _timings;
    Clock* _clock = &Clock::system();
    DiscoveredFrames _frames;
    bool _isScanning = false;
    bool _isAvailable = false;
    QTimer _cycleTimer;
    QTimer _cleanupTimer;
    QMetaObject::Connection _resultSubscription;
    QMetaObject::Connection _adapterSubscription;
    QSet<QString> _lastNotified;
};

} // namespace tavelo
