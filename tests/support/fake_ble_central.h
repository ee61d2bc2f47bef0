/*
 * Tests fill FakeBleCentral with FakePeripheral records, and the code under test reaches them
 * through the BleCentral and BleConnection interfaces. Central and connections share each record
 * by pointer, so a test can keep what add() returns and read its writes and counters after a
 * connection is gone. Results of startScan() and notifications go out through timers, so they
 * arrive only while an event loop runs.
 */
#pragma once
// A scripted Bluetooth world for tests: peripherals that advertise, accept
// connections, record writes and answer them with notifications.

#include "tavelo_desktop/platform/ble_central.h"

#include <QTimer>

#include <functional>
#include <memory>

namespace tavelo::testing {

struct FakeWrite {
    QString characteristic;
    QByteArray value;
};

// Declared early because onWrite takes a connection, while the connection itself holds a
// FakePeripheral.
class FakeConnection;

struct FakePeripheral {
    BleDevice device;
    QString advertisedName;
    QStringList advertisedServices;
    int rssi = -55;
    QList<BleService> services;
    int failConnects = 0; // this many connects throw before one succeeds
    // Called on each write; may answer through connection.notify().
    std::function<void(const FakeWrite&, FakeConnection&)> onWrite;

    QList<FakeWrite> writes;
    int connects = 0;
    int disconnects = 0;
    bool subscribed = false;
};

class FakeConnection : public BleConnection
{
public:
    explicit FakeConnection(std::shared_ptr<FakePeripheral> p) : _p(std::move(p)) {}

    QCoro::Task<QList<BleService>> discoverServices() override
    {
        QList<BleService> copy = _p->services; // g++ 12 moves from a member named in co_return
        co_return copy;
    }
    QCoro::Task<void> write(QString, QString characteristic, QByteArray value) override
    {
        // Recorded in the form normalizeBleUuid gives, so onWrite and test checks must compare
        // against that form.
        FakeWrite w{normalizeBleUuid(characteristic), value};
        // Stored before onWrite runs, so the callback finds the current write last in the list.
        _p->writes << w;
        if (_p->onWrite)
            _p->onWrite(w, *this);
        co_return;
    }
    QCoro::Task<void> setNotify(QString, QString, bool enabled) override
    {
        // One flag serves the whole peripheral: the last call wins, whichever characteristic it
        // named. notify() does not consult it.
        _p->subscribed = enabled;
        co_return;
    }
    QCoro::Task<void> disconnect() override
    {
        ++_p->disconnects;
        co_return;
    }
    // Delivers a notification after the current write has returned.
    void notify(const QString& characteristic, const QByteArray& value, int afterMs = 0)
    {
        // With the connection as the timer's context, a notification still pending when the
        // connection is destroyed is dropped.
        QTimer::singleShot(afterMs, this, [this, characteristic, value] { emit notified(characteristic, value); });
    }

private:
    std::shared_ptr<FakePeripheral> _p;
};

class FakeBleCentral : public BleCentral
{
public:
    bool supported = true;
    BleAdapterState state = BleAdapterState::on;
    bool scanning = false;
    int scansStarted = 0;
    bool advertiseOnScan = true;
    QString stateError; // when set, reading the adapter state throws it
    QList<std::shared_ptr<FakePeripheral>> peripherals;

    std::shared_ptr<FakePeripheral> add(FakePeripheral p)
    {
        auto shared = std::make_shared<FakePeripheral>(std::move(p));
        peripherals << shared;
        return shared;
    }
    void setState(BleAdapterState s)
    {
        // Set before the signal, so a listener that reads adapterState() sees the new value.
        state = s;
        emit adapterStateChanged(s);
    }
    void advertise(const QList<BleScanResult>& results) { emit scanResults(results); }

    bool isSupported() const override { return supported; }
    BleAdapterState adapterState() const override
    {
        if (!stateError.isEmpty())
            throw BleError(stateError.toStdString());
        return state;
    }
    bool isScanning() const override { return scanning; }
    void startScan(int) override
    {
        scanning = true;
        ++scansStarted;
        if (!advertiseOnScan)
            return;
        // A snapshot: peripherals added after this call are missing from its results, which go out
        // even if stopScan() comes first.
        QList<BleScanResult> results;
        for (const auto& p : peripherals)
            results << BleScanResult{p->device, p->advertisedName, p->advertisedServices, p->rssi};
        QTimer::singleShot(0, this, [this, results] { emit scanResults(results); });
    }
    void stopScan() override { scanning = false; }
    QCoro::Task<std::unique_ptr<BleConnection>> connectTo(BleDevice device, int) override
    {
        for (const auto& p : peripherals) {
            if (p->device.id != device.id)
                continue;
            // Refused attempts count too: with failConnects at 2, the third call succeeds and
            // connects reads 3.
            ++p->connects;
            if (p->failConnects > 0) {
                --p->failConnects;
                throw BleError("connection refused");
            }
            co_return std::make_unique<FakeConnection>(p);
        }
        throw BleError("device not found");
    }
};

// Installs the fake as the process-wide central for a test's lifetime.
struct ScopedFakeBleCentral {
    // The central member outlives the destructor body, so it is uninstalled before it is
    // destroyed.
    ScopedFakeBleCentral() { BleCentral::setInstance(&central); }
    ~ScopedFakeBleCentral() { BleCentral::setInstance(nullptr); }
    FakeBleCentral central;
};

} // namespace tavelo::testing
