#pragma once
// BleCentral on Qt Bluetooth. Created on first use of BleCentral::instance();
// with no adapter it reports itself unsupported and finds nothing.

#include "tavelo_desktop/platform/ble_central.h"

#include <QBluetoothDeviceInfo>
#include <QHash>

class QBluetoothDeviceDiscoveryAgent;
class QBluetoothLocalDevice;

namespace tavelo {

class QtBleCentral : public BleCentral
{
    Q_OBJECT
public:
    explicit QtBleCentral(QObject* parent = nullptr);
    ~QtBleCentral() override;

    bool isSupported() const override;
    BleAdapterState adapterState() const override;
    bool isScanning() const override;
    void startScan(int timeoutMs) override;
    void stopScan() override;
    QCoro::Task<std::unique_ptr<BleConnection>> connectTo(BleDevice device, int timeoutMs) override;

private:
    void onDiscovered(const QBluetoothDeviceInfo& info);

    QBluetoothLocalDevice* _local = nullptr;
    QBluetoothDeviceDiscoveryAgent* _agent = nullptr;
    QHash<QString, QBluetoothDeviceInfo> _seen; // connectTo needs the platform's device record
};

} // namespace tavelo
