#pragma once
// Application services on loopback, for the tests of AppServices and of the
// screens built on it: memory stores, a test-owned image source manager and
// update service, a fake clock, and loopback peers for the frame's access
// point, the remote photo server and the update backend. Every log line is kept.

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"
#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/updates/app_update_service.h"
#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/offline_app_services.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tavelo::testing {

// Always configured; lists nothing.
class ConfiguredSource : public ImageSource
{
public:
    QString name() const override { return QStringLiteral("Test"); }
    QString sourceType() const override { return QStringLiteral("test"); }
    bool isConfigured() const override { return true; }
    QCoro::Task<QList<TaveloImageInfo>> getImages() override { co_return QList<TaveloImageInfo>{}; }
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo) override { co_return QByteArray{}; }
    Json getConfig() const override { return Json::object(); }
    QCoro::Task<> configure(Json) override { co_return; }
};

// Takes the configuration it is given; lists nothing.
class RecordingSource : public ImageSource
{
public:
    explicit RecordingSource(QString type) : _type(std::move(type)) {}
    QString name() const override { return _type; }
    QString sourceType() const override { return _type; }
    bool isConfigured() const override { return config.has_value(); }
    QCoro::Task<QList<TaveloImageInfo>> getImages() override { co_return QList<TaveloImageInfo>{}; }
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo) override { co_return QByteArray{}; }
    Json getConfig() const override { return config.value_or(Json::object()); }
    QCoro::Task<> configure(Json settings) override
    {
        config = std::move(settings);
        co_return;
    }
    std::optional<Json> config;

private:
    QString _type;
};

inline bool waitFor(const std::function<bool()>& condition, int ms = 5000)
{
    QDeadlineTimer deadline(ms);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

class AppServicesFixture : public ::testing::Test
{
protected:
    AppServicesFixture()
    {
        _previousSink = setLogSink([this](const QString& line) { lines << line; });
        AppUpdateSettings settings;
        settings.backend = {backend.baseUrl().toString(), QStringLiteral("anon")};
        updates = std::make_unique<AppUpdateService>(settings);
        const QString firmwarePath = firmwareRoot.path();
        firmware = std::make_unique<FirmwareCacheService>(
            [firmwarePath] { return std::optional<QString>(firmwarePath); },
            CloudBackendSettings{firmwareBackend.baseUrl().toString(), QStringLiteral("anon")});
    }
    ~AppServicesFixture() override
    {
        setLogSink(_previousSink);
        WifiConnectService::onNetworkJoined = nullptr;
    }

    // Stored in the registry before the services load it.
    void addFrames(const QList<FrameConfig>& frames)
    {
        FrameManager seed;
        runTask(seed.load());
        for (const FrameConfig& frame : frames)
            runTask(seed.addFrame(frame));
    }

    static FrameConfig frame(const QString& id, FrameMode mode = FrameMode::home)
    {
        FrameConfig config;
        config.id = id;
        config.name = QStringLiteral("Frame ") + id;
        config.mode = mode;
        return config;
    }

    // Everything on loopback or fake: the frame's access point is a local
    // peer, Bluetooth hears nothing, the server binds an ephemeral port.
    AppServices::Options options()
    {
        AppServices::Options options = offlineAppServicesOptions(framePeer.baseUrl());
        options.imageSources = &sources;
        options.appUpdates = updates.get();
        options.firmwareCache = firmware.get();
        options.clock = &clock;
        options.server.address = QHostAddress(QHostAddress::LocalHost);
        options.server.port = 0;
        return options;
    }

    // Services started and through their start-up.
    std::unique_ptr<AppServices> started(AppServices::Options options)
    {
        auto services = std::make_unique<AppServices>(std::move(options));
        services->start();
        EXPECT_TRUE(waitFor([&] { return services->isInitialized(); }));
        return services;
    }
    std::unique_ptr<AppServices> started() { return started(options()); }

    // Remote mode against `remote`, which answers the connection calls.
    void useRemoteServer()
    {
        prefs.store.setValue(ServerProvider::kModeKey, QStringLiteral("remote"));
        prefs.store.setValue(ServerProvider::kRemoteUrlKey, remote.baseUrl().toString());
        remote.setFallback(HttpAnswer::json("{}"));
    }

    bool logged(const QString& line) const { return lines.contains(line); }
    int loggedCount(const QString& line) const { return lines.count(line); }

    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    ImageSourceManager sources;
    FakeClock clock;
    TestHttpPeer framePeer;
    TestHttpPeer remote;
    TestHttpPeer backend;
    // The firmware list and files; nothing is published unless a test says so.
    TestHttpPeer firmwareBackend;
    QTemporaryDir firmwareRoot;
    std::unique_ptr<FirmwareCacheService> firmware;
    std::unique_ptr<AppUpdateService> updates;
    QStringList lines;

private:
    LogSink _previousSink;
};

} // namespace tavelo::testing
