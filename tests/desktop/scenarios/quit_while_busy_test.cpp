// The user quits while work is out: a picture being made for a frame, a frame
// waiting for its picture, a probe of a frame's access point, the start-up
// steps of the main screen. The owners go first; the work ends later and must
// find them gone without touching them or writing anything.

#include "scenario_support.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/screens/main/main_screen.h"
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"
#include "tavelo_desktop/services/updates/app_update_service.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/held_secret_store.h"
#include "tests/support/offline_app_services.h"
#include "tests/support/test_http_peer.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QTest>

namespace tavelo {
namespace {

bool waitFor(const std::function<bool()>& condition, int ms = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!condition() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return condition();
}

// A panel run that takes a while and counts how many have ended. While
// `held`, a run waits for the test's word before its while begins.
struct SlowPanels {
    int begun = 0;
    int ended = 0;
    bool held = false;

    // A test that failed midway leaves runs that still count into these.
    ~SlowPanels()
    {
        held = false;
        waitFor([&] { return ended == begun; });
    }

    PictureProcessor processor(int ms)
    {
        return [this, ms](QByteArray, PictureJob) -> QCoro::Task<QByteArray> {
            // The lambda goes with the server: nothing of it is used after the wait.
            SlowPanels* counts = this;
            ++counts->begun;
            while (counts->held)
                co_await QCoro::sleepFor(std::chrono::milliseconds(10));
            const auto pause = std::chrono::milliseconds(ms);
            co_await QCoro::sleepFor(pause);
            ++counts->ended;
            QByteArray panel(960000, char(0x11));
            co_return panel;
        };
    }
};

class QuitWhileBusy : public ScenarioTest
{
protected:
    void SetUp() override
    {
        ScenarioTest::SetUp();
        _previousSink = setLogSink([this](const QString& line) { lines << line; });
    }
    void TearDown() override
    {
        setLogSink(_previousSink);
        ScenarioTest::TearDown();
    }

    // A home frame with a folder of two photos, served by a started server
    // whose panel runs take 1.5 s each once let go, so the frame's fetch is
    // in place before its picture can be made, however loaded the machine.
    void startSlowServer(SlowPanels& panels)
    {
        panels.held = true;
        folders->addFolder(FolderConfig(folder(QStringLiteral("album"), {"astronaut.png", "chelsea.png"})));
        addHomeFrame();
        ServerTransferService::Options o = options();
        o.processor = panels.processor(1500);
        o.firstPictureWaitMs = 0;
        o.imageWaitSeconds = 5;
        service = std::make_unique<ServerTransferService>(o);
        service->frameManager = frames.get();
        service->photoSettings = photoSettings.get();
        runTask(service->start());
    }

    const QString imagePath = QStringLiteral("/api/image?frame_id=") + kScenarioFrame;

    // The frame's first poll starts its picture; its fetch then waits for it.
    void fetchWhilePreparing(const SlowPanels& panels, QNetworkAccessManager& network, QNetworkReply*& waiting)
    {
        ASSERT_EQ(poll().status, 200);
        ASSERT_TRUE(waitFor([&] { return panels.begun == 1; }));
        waiting = network.get(
            QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(service->port()).arg(imagePath))));
        ASSERT_TRUE(waitFor([&] { return lines.filter(QStringLiteral("GET /api/image")).size() == 1; }));
    }

    QStringList lines;

private:
    LogSink _previousSink;
};

TEST_F(QuitWhileBusy, AFreedPhotoServerIsNotTouchedByThePictureItWasMaking)
{
    SlowPanels panels;
    startSlowServer(panels);

    QNetworkAccessManager network;
    QNetworkReply* waiting = nullptr;
    ASSERT_NO_FATAL_FAILURE(fetchWhilePreparing(panels, network, waiting));
    // A settings change starts a second run for the same frame.
    service->reprocessImageForFrame(kScenarioFrame);
    ASSERT_TRUE(waitFor([&] { return panels.begun == 2; }));

    const QString state = prefs.store.getString(ServerTransferService::kStateKey);
    service.reset();
    lines.clear();
    panels.held = false;

    EXPECT_TRUE(waitFor([&] { return panels.ended == 2 && waiting->isFinished(); }));
    QTest::qWait(1200); // the fetch's next look at its picture
    EXPECT_NE(waiting->error(), QNetworkReply::NoError) << "the connection went with the server";
    EXPECT_EQ(lines.filter(QStringLiteral("[ServerTransfer]")), QStringList()) << "nothing of the server runs on";
    EXPECT_EQ(prefs.store.getString(ServerTransferService::kStateKey), state);
    delete waiting;
}

TEST_F(QuitWhileBusy, AFetchCutByAServerStopLeavesThePictureForTheNextOne)
{
    SlowPanels panels;
    startSlowServer(panels);

    QNetworkAccessManager network;
    QNetworkReply* waiting = nullptr;
    ASSERT_NO_FATAL_FAILURE(fetchWhilePreparing(panels, network, waiting));

    runTask(service->stop());
    panels.held = false;
    EXPECT_TRUE(waitFor([&] { return panels.ended == 1 && waiting->isFinished(); }));
    QTest::qWait(1200); // the fetch's next look at its picture
    EXPECT_NE(waiting->error(), QNetworkReply::NoError);
    EXPECT_EQ(lines.filter(QStringLiteral("Served to")), QStringList()) << "nobody received it";
    EXPECT_EQ(service->lastServedIdOf(kScenarioFrame), std::nullopt);
    delete waiting;

    // Started again, the frame gets the picture it never received.
    runTask(service->start());
    EXPECT_EQ(panels.begun, 1) << "the picture made before the stop is still there to serve";
    const ReceivedReply fetched = request(imagePath);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body.size(), 960000);
    EXPECT_EQ(lines.filter(QStringLiteral("Served to")).size(), 1);
    // Serving starts the next picture, whose run counts into `panels`: it
    // begins (after its photo is read) and ends before they go.
    EXPECT_TRUE(waitFor([&] { return panels.begun == 2 && panels.ended == 2; }));
}

TEST_F(QuitWhileBusy, AFreedRegistryWritesNothingWhenItsPasswordIsStoredLate)
{
    testing::HeldSecretStore keychain;
    SecretStore::setInstance(&keychain);
    const auto restore = qScopeGuard([] { SecretStore::setInstance(nullptr); });
    FrameConfig frame;
    frame.id = kScenarioFrame;
    frame.name = QStringLiteral("Living room");
    frame.apPassword = QStringLiteral("frame-secret");
    runTask(frames->addFrame(frame));
    ASSERT_EQ(keychain.waiting(), 1) << "the password waits for the keychain";
    ASSERT_TRUE(prefs.store.getString(FrameManager::kPreferenceKey).contains(QStringLiteral("Living room")))
        << "the list itself does not";
    const QString sentinel = QStringLiteral("written before the registry went");
    prefs.store.setValue(FrameManager::kPreferenceKey, sentinel);
    frames.reset();

    keychain.answer();
    EXPECT_TRUE(waitFor([&] { return keychain.waiting() == 0; }));
    QTest::qWait(50);
    EXPECT_EQ(prefs.store.getString(FrameManager::kPreferenceKey), sentinel) << "the registry went before its save";
}

// The main screen as the application opens it, all on loopback: a home frame
// over a folder, so the photo server starts with it.
class QuitTheMainScreen : public QuitWhileBusy
{
protected:
    QuitTheMainScreen()
    {
        AppUpdateSettings settings;
        settings.backend = {backend.baseUrl().toString(), QStringLiteral("anon")};
        updates = std::make_unique<AppUpdateService>(settings);
    }
    ~QuitTheMainScreen() override { WifiConnectService::onNetworkJoined = nullptr; }

    AppServices::Options servicesOptions()
    {
        AppServices::Options o = testing::offlineAppServicesOptions(framePeer.baseUrl());
        o.imageSources = sources.get();
        o.appUpdates = updates.get();
        o.clock = &clock;
        o.server = options();
        o.server.processor = panels.processor(1500);
        o.server.firstPictureWaitMs = 0;
        return o;
    }

    TestHttpPeer framePeer;
    TestHttpPeer backend;
    std::unique_ptr<AppUpdateService> updates;
    SlowPanels panels;
};

TEST_F(QuitTheMainScreen, ClosedWhileAProbeAPictureAndAnUpdateCheckAreOut)
{
    prefs.store.setValue(QStringLiteral("local_folder_path"),
                         folder(QStringLiteral("album"), {"astronaut.png", "chelsea.png"}));
    addHomeFrame();
    framePeer.answer("GET", "/transfer_info", HttpAnswer::json("{}", 503).withDelay(1000));
    backend.setFallback(HttpAnswer::json("[]").withDelay(800));

    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "disposed");
        auto services = std::make_unique<AppServices>(servicesOptions());
        auto screen = std::make_unique<MainScreen>(*services);
        services->start();
        ASSERT_TRUE(waitFor([&] { return services->isInitialized(); }));
        ASSERT_TRUE(services->photoServer().isRunning());
        const quint16 port = services->photoServer().port();

        // Work of each kind under way as the window closes.
        const int probes = framePeer.requestCount();
        ASSERT_TRUE(waitFor([&] { return framePeer.requestCount() > probes; }));
        const int begun = panels.begun;
        ASSERT_EQ(requestLoopback(port, QStringLiteral("/api/status?frame_id=") + kScenarioFrame).status, 200);
        ASSERT_TRUE(waitFor([&] { return panels.begun == begun + 1; }));
        auto checking = updates->checkForUpdates();

        const QString registry = prefs.store.getString(QStringLiteral("registered_frames"));
        const QString state = prefs.store.getString(ServerTransferService::kStateKey);
        // As the root view closes: the screen first, then the services.
        if (destroy) {
            screen.reset();
            services.reset();
        } else {
            screen->dispose();
            services->dispose();
        }
        lines.clear();

        EXPECT_TRUE(waitFor([&] { return panels.ended == panels.begun; }));
        runTask(std::move(checking));
        QTest::qWait(400);
        EXPECT_EQ(lines.filter(QStringLiteral("[App]")), QStringList()) << "nothing of the screen runs on";
        EXPECT_EQ(prefs.store.getString(QStringLiteral("registered_frames")), registry);
        if (destroy) {
            EXPECT_EQ(prefs.store.getString(ServerTransferService::kStateKey), state);
        }
        screen.reset();
        services.reset();
        waitFor([&] { return panels.ended == panels.begun; });
    }
}

} // namespace
} // namespace tavelo
