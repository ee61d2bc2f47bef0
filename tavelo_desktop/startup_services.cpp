#include "tavelo_desktop/startup_services.h"

namespace tavelo {

QCoro::Task<> initializeDefaultEnhancements() { co_return; }

QCoro::Task<> initializeFirmwareCache() { co_return; }

QCoro::Task<> checkForAppUpdates() { co_return; }

} // namespace tavelo
