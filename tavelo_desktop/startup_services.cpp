#include "tavelo_desktop/startup_services.h"

#include "tavelo_shared/services/default_enhancements_service.h"

namespace tavelo {

QCoro::Task<> initializeDefaultEnhancements() { co_await DefaultEnhancementsService::instance().initialize(); }

QCoro::Task<> initializeFirmwareCache() { co_return; }

QCoro::Task<> checkForAppUpdates() { co_return; }

} // namespace tavelo
