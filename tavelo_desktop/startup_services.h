#pragma once
// The three services main() starts without waiting, in this order. Each
// body is one line that calls into its service.

#include <QCoro/QCoroTask>

namespace tavelo {

QCoro::Task<> initializeDefaultEnhancements(); // DefaultEnhancementsService.initialize
QCoro::Task<> initializeFirmwareCache();       // FirmwareCacheService.initialize
QCoro::Task<> checkForAppUpdates();            // AppUpdateService.checkForUpdates

} // namespace tavelo
