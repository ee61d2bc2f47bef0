#include "tavelo_desktop/startup_services.h"

#include "tavelo_desktop/services/updates/app_update_service.h"
#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_shared/services/default_enhancements_service.h"

namespace tavelo {

QCoro::Task<> initializeDefaultEnhancements() { co_await DefaultEnhancementsService::instance().initialize(); }

QCoro::Task<> initializeFirmwareCache() { co_await FirmwareCacheService::instance().initialize(); }

QCoro::Task<> checkForAppUpdates() { co_await AppUpdateService::instance().checkForUpdates(); }

} // namespace tavelo
