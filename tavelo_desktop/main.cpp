#include "tavelo_desktop/app_entry.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/logic/bench_start_option.h"
#include "tavelo_desktop/platform/secret_service.h"
#include "tavelo_desktop/startup_services.h"
#include "tavelo_desktop/tavelo_desktop_app.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/utils/crash_signals.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/processing/processing_allocator.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/run_addresses.h"
#include "tavelo_shared/util/secret_store.h"

#include <QApplication>
#include <QDebug>
#include <QProcessEnvironment>

#include <exception>
#include <memory>

namespace tavelo {

namespace {
EngineContext* g_context = nullptr;
}

PluginRegistry* nativePlugins() { return g_context ? g_context->plugins : nullptr; }

QStringList launchArguments() { return g_context ? g_context->arguments : QStringList(); }

QString appDataFolder() { return g_context ? g_context->dataFolder : QString(); }

QWidget* appMain(EngineContext* context) { return appMain(context, AppServices::Options()); }

QWidget* appMain(EngineContext* context, AppServices::Options options)
{
    g_context = context;
    // The program's main made these settings before any thread; a start
    // without it (the journeys) makes them here.
    processingAllocatorTuning();

    const QString path = crashLogPath();
    initCrashLog(path);

    // Addresses this run is pointed at instead of the real frame and services
    // (development, demo and screenshot runs).
    for (const QString& warning : setRunAddresses(launchArguments(), QProcessEnvironment::systemEnvironment()))
        qWarning().noquote() << warning;

    // The guarded zone: errors from event handlers (caught by the engine),
    // from the started services and from this start-up become "UNCAUGHT: " entries.
    if (context)
        context->uncaughtError = [](const QString& error) { reportUncaught(error, currentStackTrace()); };
    installCrashHandlers();
    try {
        const auto handle = crashLogHandle();
        crashLog(QStringLiteral("Crash log initialized at ") + (handle ? *handle : QStringLiteral("null")));

        // Fonts are compiled in; nothing is fetched at run time.
        theme::loadResourceFonts();

        installEngineErrorHook();

        // The platform's preference and credential stores, unless the caller
        // installed its own (tests do).
        if (!Preferences::isInstalled()) {
            static SettingsPreferences preferences;
            Preferences::setInstance(&preferences);
        }
        if (!SecretStore::isInstalled()) {
            static KeychainSecretStore secrets(QStringLiteral("Tavelo"), keyringHoldsLockedEntry);
            SecretStore::setInstance(&secrets);
        }

        // The long-lived services, made once; the root view owns them.
        auto services = std::make_unique<AppServices>(AppServices::withApplicationSources(std::move(options)));
        startGuarded(initializeDefaultEnhancements(&services->defaultEnhancements()));
        startGuarded(initializeFirmwareCache(&services->firmwareCache()));
        startGuarded(checkForAppUpdates(&services->appUpdates()));

        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
            theme::applyTheme(*app);
        // `--bench NAME` opens a test bench page, which no navigation entry selects.
        const BenchStartOption bench = benchStartOption(launchArguments());
        if (!bench.warning.isEmpty())
            qWarning().noquote() << bench.warning;
        return new TaveloDesktopApp(std::move(services), bench.navigationIndex.value_or(0));
    } catch (const std::exception& e) {
        reportUncaught(QString::fromUtf8(e.what()), currentStackTrace());
    } catch (...) {
        reportUncaught(QStringLiteral("unknown exception"), currentStackTrace());
    }
    return nullptr;
}

} // namespace tavelo

extern "C" Q_DECL_EXPORT QWidget* tavelo_app_main(tavelo::EngineContext* context)
{
    if (!context || context->abiVersion != tavelo::EngineContext::kAbiVersion)
        return nullptr;
    return tavelo::appMain(context);
}
