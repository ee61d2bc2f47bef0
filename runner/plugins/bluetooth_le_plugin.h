#pragma once
// Bluetooth Low Energy as a central, on Qt Bluetooth: adapter state and
// advertisement scanning. Devices are reported as maps with "name",
// "address", "rssi", "serviceUuids" and "manufacturerData" (id -> bytes).

#include <QObject>
#include <QVariantMap>

#include <memory>

class QBluetoothDeviceDiscoveryAgent;
class QBluetoothDeviceInfo;

namespace tavelo {

class BluetoothLePlugin : public QObject
{
    Q_OBJECT
public:
    BluetoothLePlugin();
    ~BluetoothLePlugin() override;

    Q_INVOKABLE bool isAvailable() const;
    // Scans for timeoutMs (0: until stopScan); false when no adapter can scan.
    Q_INVOKABLE bool startScan(int timeoutMs);
    Q_INVOKABLE void stopScan();
    Q_INVOKABLE bool isScanning() const;

    static QVariantMap deviceMap(const QBluetoothDeviceInfo& info);

signals:
    void deviceDiscovered(QVariantMap device);
    void scanFinished();
    void scanFailed(QString error);

private:
    std::unique_ptr<QBluetoothDeviceDiscoveryAgent> _agent;
};

} // namespace tavelo
