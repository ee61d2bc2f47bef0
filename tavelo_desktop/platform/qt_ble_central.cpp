/*
 * Turns Qt Bluetooth's signals into awaitable calls for scanning, connecting, discovering
 * services, writing and subscribing. A scan stores each low-energy device it reports in `_seen`;
 * connectTo() takes the record from there by id and returns a connection. On that connection
 * discoverServices() has to come first, because write() and setNotify() look services up in the
 * hash it fills. An awaited operation hooks a OneShot to the Qt signals before it issues the
 * request, and settle() turns the outcome into a normal return or a BleError.
 */
#include "tavelo_desktop/platform/qt_ble_central.h"
#include "tavelo_shared/util/signal_wait.h"

#include "tavelo_shared/util/log.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothLocalDevice>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QPointer>
#include <QTimer>

#include <atomic>

namespace tavelo {
namespace {

// Resolves once, from whichever signal comes first; a late signal is ignored.
class OneShot : public QObject
{
    Q_OBJECT
public:
    // Set before finished() is emitted, so settle() can tell that the result came before it began
    // to wait.
    bool done = false;
    QString error;
    void succeed()
    {
        if (done)
            return;
        done = true;
        emit finished();
    }
    void fail(const QString& e)
    {
        if (done)
            return;
        done = true;
        // settle() reads an empty error as success, so a failure without text gets a stand-by
        // message here.
        error = e.isEmpty() ? QStringLiteral("Bluetooth error") : e;
        emit finished();
    }
signals:
    void finished();
};

// Waits for the one-shot or the time-out; throws BleError on failure.
QCoro::Task<void> settle(OneShot& shot, int timeoutMs, QString what)
{
    // A signal sent from inside the request call has already passed by now; waiting for it again
    // would run into the time-out.
    if (!shot.done) {
        const bool finished = co_await waitForSignal(&shot, &OneShot::finished, std::chrono::milliseconds(timeoutMs));
        if (!finished)
            throw BleError((what + QStringLiteral(" timed out")).toStdString());
    }
    if (!shot.error.isEmpty())
        throw BleError(shot.error.toStdString());
}

class QtBleConnection : public BleConnection
{
public:
    explicit QtBleConnection(QLowEnergyController* controller) : _controller(controller)
    {
        // As a child of the connection, the controller is deleted with it, and so are the service
        // objects created with this parent.
        _controller->setParent(this);
    }

    QCoro::Task<QList<BleService>> discoverServices() override
    {
        // The one-shot lives in the coroutine's frame and is the receiver of these connections, so
        // Qt drops them when it goes out of scope and the captured reference cannot dangle.
        OneShot shot;
        connect(_controller, &QLowEnergyController::discoveryFinished, &shot, &OneShot::succeed);
        connect(_controller, &QLowEnergyController::errorOccurred, &shot,
                [&shot, this](auto) { shot.fail(_controller->errorString()); });
        _controller->discoverServices();
        co_await settle(shot, 10000, QStringLiteral("Service discovery"));

        QList<BleService> out;
        for (const QBluetoothUuid& uuid : _controller->services()) {
            QLowEnergyService* service = _controller->createServiceObject(uuid, this);
            if (!service)
                continue;
            // A OneShot resolves once, so each service needs its own. Services are read one after
            // another, each with its own ten seconds.
            OneShot details;
            connect(service, &QLowEnergyService::stateChanged, &details, [&details](QLowEnergyService::ServiceState s) {
                // stateChanged also reports the steps on the way; only the finished discovery
                // counts as success.
                if (s == QLowEnergyService::RemoteServiceDiscovered)
                    details.succeed();
            });
            connect(service, &QLowEnergyService::errorOccurred, &details,
                    [&details](auto) { details.fail(QStringLiteral("Characteristic discovery failed")); });
            service->discoverDetails();
            co_await settle(details, 10000, QStringLiteral("Characteristic discovery"));
            connect(service, &QLowEnergyService::characteristicChanged, this,
                    [this](const QLowEnergyCharacteristic& c, const QByteArray& v) {
                        emit notified(normalizeBleUuid(c.uuid().toString(QUuid::WithoutBraces)), v);
                    });
            BleService entry{uuid.toString(QUuid::WithoutBraces), {}};
            for (const QLowEnergyCharacteristic& c : service->characteristics())
                entry.characteristicUuids << c.uuid().toString(QUuid::WithoutBraces);
            // The key is normalized while the returned entry keeps Qt's spelling; find()
            // normalizes what it is given, so callers may pass either form.
            _services.insert(normalizeBleUuid(entry.uuid), service);
            out << entry;
        }
        co_return out;
    }

    QCoro::Task<void> write(QString serviceUuid, QString characteristicUuid, QByteArray value) override
    {
        auto [service, characteristic] = find(serviceUuid, characteristicUuid);
        OneShot shot;
        connect(service, &QLowEnergyService::characteristicWritten, &shot, [&shot](auto, auto) { shot.succeed(); });
        connect(service, &QLowEnergyService::errorOccurred, &shot,
                [&shot](auto) { shot.fail(QStringLiteral("Characteristic write failed")); });
        // The mode with response is needed because settle() waits for characteristicWritten, which
        // Qt cannot report for a write the device does not acknowledge.
        service->writeCharacteristic(characteristic, value, QLowEnergyService::WriteWithResponse);
        co_await settle(shot, 5000, QStringLiteral("Write"));
    }

    QCoro::Task<void> setNotify(QString serviceUuid, QString characteristicUuid, bool enabled) override
    {
        auto [service, characteristic] = find(serviceUuid, characteristicUuid);
        const QLowEnergyDescriptor cccd =
            characteristic.descriptor(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration);
        // Subscribing means writing this descriptor; without it there is nothing to write, so the
        // call fails before any request goes out.
        if (!cccd.isValid())
            throw BleError("Characteristic cannot notify");
        OneShot shot;
        connect(service, &QLowEnergyService::descriptorWritten, &shot, [&shot](auto, auto) { shot.succeed(); });
        connect(service, &QLowEnergyService::errorOccurred, &shot,
                [&shot](auto) { shot.fail(QStringLiteral("Descriptor write failed")); });
        service->writeDescriptor(cccd, enabled ? QLowEnergyCharacteristic::CCCDEnableNotification
                                               : QLowEnergyCharacteristic::CCCDDisable);
        co_await settle(shot, 5000, QStringLiteral("Subscribe"));
    }

    QCoro::Task<void> disconnect() override
    {
        // With no link there would be no disconnected signal, and the wait below would last its
        // full three seconds.
        if (_controller->state() == QLowEnergyController::UnconnectedState)
            co_return;
        OneShot shot;
        connect(_controller, &QLowEnergyController::disconnected, &shot, &OneShot::succeed);
        _controller->disconnectFromDevice();
        try {
            co_await settle(shot, 3000, QStringLiteral("Disconnect"));
        } catch (const BleError&) {
            // The link is dropped with the controller anyway.
        }
    }

private:
    // Throws instead of returning a null service, so write() and setNotify() fail before they send
    // anything. Both UUIDs are compared in normalized form. The returned pointer stays owned by
    // the connection.
    std::pair<QLowEnergyService*, QLowEnergyCharacteristic> find(const QString& serviceUuid,
                                                                 const QString& characteristicUuid)
    {
        QLowEnergyService* service = _services.value(normalizeBleUuid(serviceUuid));
        if (!service)
            throw BleError("Service not discovered");
        for (const QLowEnergyCharacteristic& c : service->characteristics()) {
            if (normalizeBleUuid(c.uuid().toString(QUuid::WithoutBraces)) == normalizeBleUuid(characteristicUuid))
                return {service, c};
        }
        throw BleError("Characteristic not found");
    }

    QLowEnergyController* _controller;
    QHash<QString, QLowEnergyService*> _services;
};

// Every host mode but powered off counts as on, whether or not the computer is discoverable. No
// adapter object, or an invalid one, is unavailable.
BleAdapterState stateOf(QBluetoothLocalDevice* local)
{
    if (!local || !local->isValid())
        return BleAdapterState::unavailable;
    return local->hostMode() == QBluetoothLocalDevice::HostPoweredOff ? BleAdapterState::off : BleAdapterState::on;
}

} // namespace

QtBleCentral::QtBleCentral(QObject* parent) : BleCentral(parent)
{
    if (QBluetoothLocalDevice::allDevices().isEmpty())
        return; // no adapter: unsupported, and nothing else is created
    _local = new QBluetoothLocalDevice(this);
    connect(_local, &QBluetoothLocalDevice::hostModeStateChanged, this,
            [this](auto) { emit adapterStateChanged(stateOf(_local)); });
    _agent = new QBluetoothDeviceDiscoveryAgent(this);
    connect(_agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this, &QtBleCentral::onDiscovered);
    // Updates take the same path as first sightings, so listeners can get the same id again with a
    // new name or signal strength.
    connect(_agent, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, this,
            [this](const QBluetoothDeviceInfo& info, auto) { onDiscovered(info); });
}

QtBleCentral::~QtBleCentral() = default;

bool QtBleCentral::isSupported() const { return _local != nullptr; }

BleAdapterState QtBleCentral::adapterState() const { return stateOf(_local); }

bool QtBleCentral::isScanning() const { return _agent && _agent->isActive(); }

// Throws without an adapter, or when the agent already holds an error as start() returns; an error
// that comes later in the scan is not thrown from here.
void QtBleCentral::startScan(int timeoutMs)
{
    if (!_agent)
        throw BleError("Bluetooth not available");
    _agent->setLowEnergyDiscoveryTimeout(timeoutMs);
    _agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    if (_agent->error() != QBluetoothDeviceDiscoveryAgent::NoError)
        throw BleError(_agent->errorString().toStdString());
}

void QtBleCentral::stopScan()
{
    if (_agent && _agent->isActive())
        _agent->stop();
}

void QtBleCentral::onDiscovered(const QBluetoothDeviceInfo& info)
{
    if (!(info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration))
        return;
    // Some platforms, macOS among them, hide the hardware address and give a device UUID instead;
    // the id uses whichever is there.
    const QString id =
        info.address().isNull() ? info.deviceUuid().toString(QUuid::WithoutBraces) : info.address().toString();
    // A later sighting replaces the record, so connectTo() works with the newest one.
    _seen.insert(id, info);
    BleScanResult result;
    result.device = {id, info.name()};
    result.advertisedName = info.name();
    for (const QBluetoothUuid& u : info.serviceUuids())
        result.serviceUuids << u.toString(QUuid::WithoutBraces);
    result.rssi = info.rssi();
    emit scanResults({result});
}

QCoro::Task<std::unique_ptr<BleConnection>> QtBleCentral::connectTo(BleDevice device, int timeoutMs)
{
    if (!_seen.contains(device.id))
        throw BleError("Device has not been seen by a scan");
    auto* controller = QLowEnergyController::createCentral(_seen.value(device.id));
    // Wrapped at once, so a failed or timed-out attempt deletes the controller as the exception
    // leaves. The one-shot is declared after it and destroyed before it, which cuts the signals
    // first.
    auto connection = std::make_unique<QtBleConnection>(controller);
    OneShot shot;
    connect(controller, &QLowEnergyController::connected, &shot, &OneShot::succeed);
    connect(controller, &QLowEnergyController::errorOccurred, &shot,
            [&shot, controller](auto) { shot.fail(controller->errorString()); });
    controller->connectToDevice();
    co_await settle(shot, timeoutMs, QStringLiteral("Connection"));
    co_return connection;
}

// The enum's numeric value is the index, so the strings must stay in the enum's order.
QString bleAdapterStateName(BleAdapterState state)
{
    static const char* names[] = {"unknown", "unavailable", "unauthorized", "turningOn", "on", "turningOff", "off"};
    return QStringLiteral("BluetoothAdapterState.") + QLatin1String(names[static_cast<int>(state)]);
}

// Makes spellings comparable: "{180a}" has six characters, mid(1, 4) leaves the inner four, and
// the result is "180A". Short and long forms of one UUID are not converted into each other.
QString normalizeBleUuid(const QString& uuid)
{
    QString out = uuid.trimmed().toUpper();
    if (out.startsWith(QLatin1Char('{')))
        out = out.mid(1, out.size() - 2);
    return out;
}

namespace {
std::atomic<BleCentral*> installed{nullptr};
}

// An installed central wins. Otherwise the Qt one is created on the first call that needs it.
BleCentral& BleCentral::instance()
{
    if (BleCentral* c = installed.load())
        return *c;
    static QtBleCentral* central = new QtBleCentral(); // lives for the process
    return *central;
}

// Keeps the bare pointer without owning it, so the object must outlive its use here; null brings
// the Qt central back.
void BleCentral::setInstance(BleCentral* central) { installed.store(central); }

} // namespace tavelo

#include "qt_ble_central.moc"
