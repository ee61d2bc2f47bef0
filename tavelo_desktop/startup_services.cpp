/*
 * Wraps a call on each of three services in a coroutine that finishes when the service's own task
 * does. Only a raw pointer is held across the wait, so the service must outlive it.
 */
#include "tavelo_desktop/startup_services.h"

#include "tavelo_desktop/services/updates/app_update_service.h"
#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_shared/services/default_enhancements_service.h"

namespace tavelo {

QCoro::Task<> initializeDefaultEnhancements(DefaultEnhancementsService* service)
{
    QCoro::Task<> initializing = service->initialize();
    co_await std::move(initializing);
}

QCoro::Task<> initializeFirmwareCache(FirmwareCacheService* service)
{
    QCoro::Task<> initializing = service->initialize();
    co_await std::move(initializing);
}

QCoro::Task<> checkForAppUpdates(AppUpdateService* service)
{
    QCoro::Task<bool> checking = service->checkForUpdates();
    // The bool answer is dropped, but an exception from the check still comes out here.
    co_await std::move(checking);
}

} // namespace tavelo
