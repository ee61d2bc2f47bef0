#pragma once
// Wakes a sleeping frame through its "doorbell": a small always-on Bluetooth
// module named "TB-<suffix>" that pulses the frame's wake line.

#include "tavelo_shared/util/clock.h"

#include <QString>

#include <QCoroTask>

#include <optional>

namespace tavelo {

class BleWakeService
{
public:
    struct Timings {
        int adapterWait = 4000;
        int scanTime = 6000;
        int connectTimeout = 5000;
        int pulse = 200;
        int retryPause = 600;
        int duplicateWindow = 10000; // a frame needs this long to boot
    };
    static Timings& timings();
    static void setClock(Clock* clock); // nullptr restores the system clock

    static std::optional<QString> bleNameForFrame(const std::optional<QString>& apSsid, const QString& frameId);
    static QCoro::Task<bool> tryWake(QString frameBleName);

    // Forgets recent wakes (tests).
    static void resetRecentWakes();

private:
    static QCoro::Task<bool> scanConnectAndWake(QString target);
};

} // namespace tavelo
