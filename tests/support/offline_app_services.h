#pragma once
// Application services that reach nothing outside the test: Bluetooth hears
// no frame, the frame's access point is a loopback peer and the subnet check
// has no answer. Callers add the process-wide services and the server options.

#include "tavelo_desktop/app_services.h"

#include <QUrl>

namespace tavelo::testing {

inline AppServices::Options offlineAppServicesOptions(const QUrl& frameUrl)
{
    AppServices::Options options;
    ConnectionDetector::Presence presence;
    presence.frames = [] { return DiscoveredFrames(); };
    presence.isAvailable = [] { return false; };
    presence.initialize = []() -> QCoro::Task<void> { co_return; };
    presence.stopScanning = [] {};
    presence.subscribe = [](std::function<void(const DiscoveredFrames&)>) { return Subscription(); };
    options.presence = presence;
    options.frameUrl = frameUrl;
    options.onFrameSubnet = []() -> QCoro::Task<std::optional<bool>> { co_return std::nullopt; };
    return options;
}

} // namespace tavelo::testing
