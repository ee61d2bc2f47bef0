#pragma once
// Our view of Bluetooth Low Energy as a central: adapter state, scanning with
// advertisement data, and connections that discover, write and subscribe.
// The application uses the Qt Bluetooth implementation; tests install a
// scripted fake through setInstance().

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <memory>
#include <stdexcept>

namespace tavelo {

enum class BleAdapterState { unknown, unavailable, unauthorized, turningOn, on, turningOff, off };
QString bleAdapterStateName(BleAdapterState state); // "BluetoothAdapterState.on"

struct BleDevice {
    QString id;           // address on Linux/Windows, a UUID on Apple systems
    QString platformName; // the name the platform knows, may be empty
};

struct BleScanResult {
    BleDevice device;
    QString advertisedName;
    QStringList serviceUuids;
    int rssi = 0;
};

struct BleService {
    QString uuid;                    // as the platform writes it
    QStringList characteristicUuids; // in the order the peripheral lists them
};

// Thrown by connections and scans; services catch it at their boundary.
class BleError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One open connection to a peripheral. Destroying it disconnects.
class BleConnection : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~BleConnection() override = default;

    virtual QCoro::Task<QList<BleService>> discoverServices() = 0;
    // Write with response; throws BleError.
    virtual QCoro::Task<void> write(QString serviceUuid, QString characteristicUuid, QByteArray value) = 0;
    virtual QCoro::Task<void> setNotify(QString serviceUuid, QString characteristicUuid, bool enabled) = 0;
    virtual QCoro::Task<void> disconnect() = 0;

signals:
    void notified(const QString& characteristicUuid, const QByteArray& value);
};

class BleCentral : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~BleCentral() override = default;

    virtual bool isSupported() const = 0;
    virtual BleAdapterState adapterState() const = 0;
    virtual bool isScanning() const = 0;
    // Starts a scan that ends by itself after timeoutMs; throws BleError.
    virtual void startScan(int timeoutMs) = 0;
    virtual void stopScan() = 0;
    // Throws BleError when the device cannot be reached within timeoutMs.
    virtual QCoro::Task<std::unique_ptr<BleConnection>> connectTo(BleDevice device, int timeoutMs) = 0;

    // The process-wide central: Qt Bluetooth unless a test installed another.
    static BleCentral& instance();
    static void setInstance(BleCentral* central); // not owned; nullptr restores the default

signals:
    void adapterStateChanged(tavelo::BleAdapterState state);
    void scanResults(const QList<tavelo::BleScanResult>& results);
};

// Upper case with dashes, as UUIDs are compared.
QString normalizeBleUuid(const QString& uuid);

} // namespace tavelo
