/*
 * Runs Bluetooth Low Energy scans and turns what Qt finds into plain maps. The first startScan
 * that finds an adapter creates the discovery agent and wires its signals; later scans reuse it.
 * Found and updated devices both go through deviceMap and leave by the same deviceDiscovered
 * signal, so a listener can get one device many times and has to match them by address. A scan
 * that runs out and one that is stopped both end in scanFinished, an error in scanFailed.
 */
#include "runner/plugins/bluetooth_le_plugin.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothLocalDevice>
#include <QBluetoothUuid>

namespace tavelo {

BluetoothLePlugin::BluetoothLePlugin() = default;

// Defined here because the header only forward-declares the agent, and unique_ptr needs the
// complete type to delete it.
BluetoothLePlugin::~BluetoothLePlugin() = default;

bool BluetoothLePlugin::isAvailable() const { return !QBluetoothLocalDevice::allDevices().isEmpty(); }

bool BluetoothLePlugin::startScan(int timeoutMs)
{
    if (!isAvailable())
        return false;
    // Connecting once per agent matters: repeating it on each scan would deliver every signal
    // several times.
    if (!_agent) {
        _agent = std::make_unique<QBluetoothDeviceDiscoveryAgent>();
        connect(_agent.get(), &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this,
                [this](const QBluetoothDeviceInfo& info) {
                    if (info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration)
                        emit deviceDiscovered(deviceMap(info));
                });
        connect(_agent.get(), &QBluetoothDeviceDiscoveryAgent::deviceUpdated, this,
                [this](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields) {
                    emit deviceDiscovered(deviceMap(info));
                });
        connect(_agent.get(), &QBluetoothDeviceDiscoveryAgent::finished, this, &BluetoothLePlugin::scanFinished);
        connect(_agent.get(), &QBluetoothDeviceDiscoveryAgent::canceled, this, &BluetoothLePlugin::scanFinished);
        connect(_agent.get(), &QBluetoothDeviceDiscoveryAgent::errorOccurred, this,
                [this](QBluetoothDeviceDiscoveryAgent::Error) { emit scanFailed(_agent->errorString()); });
    }
    _agent->setLowEnergyDiscoveryTimeout(timeoutMs);
    _agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    return _agent->isActive();
}

void BluetoothLePlugin::stopScan()
{
    if (_agent && _agent->isActive())
        _agent->stop();
}

bool BluetoothLePlugin::isScanning() const { return _agent && _agent->isActive(); }

QVariantMap BluetoothLePlugin::deviceMap(const QBluetoothDeviceInfo& info)
{
    QVariantMap manufacturer;
    const auto data = info.manufacturerData();
    // Map keys must be text, so the numeric id is written in decimal: 0x0102 becomes "258".
    for (auto it = data.cbegin(); it != data.cend(); ++it)
        manufacturer.insert(QString::number(it.key()), it.value());
    QStringList uuids;
    for (const QBluetoothUuid& uuid : info.serviceUuids())
        uuids << uuid.toString(QUuid::WithoutBraces);
    return {
        {QStringLiteral("name"), info.name()},
        {QStringLiteral("address"),
         info.address().isNull() ? info.deviceUuid().toString(QUuid::WithoutBraces) : info.address().toString()},
        {QStringLiteral("rssi"), int(info.rssi())},
        {QStringLiteral("serviceUuids"), uuids},
        {QStringLiteral("manufacturerData"), manufacturer},
    };
}

} // namespace tavelo
