#pragma once
// The three services main() starts without waiting, in this order, each on
// the application's service. Each body calls into its service.

#include <QCoro/QCoroTask>

namespace tavelo {

class AppUpdateService;
class DefaultEnhancementsService;
class FirmwareCacheService;

QCoro::Task<>
initializeDefaultEnhancements(DefaultEnhancementsService* service);   // DefaultEnhancementsService.initialize
QCoro::Task<> initializeFirmwareCache(FirmwareCacheService* service); // FirmwareCacheService.initialize
QCoro::Task<> checkForAppUpdates(AppUpdateService* service);          // AppUpdateService.checkForUpdates

} // namespace tavelo
