#pragma once
// A frame's screen over application services on loopback: the frame's access
// point and the remote server are scripted peers, Bluetooth presence, the
// connect guide and the firmware install are recorders, secrets live in
// memory and every timer of the screen runs on a tiny scale.

#include "tavelo_desktop/logic/frame_detail_rules.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_controller.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_screen.h"
#include "tavelo_desktop/screens/frame_detail/header_section.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tests/support/app_services_fixture.h"
#include "tests/support/refusing_preferences.h"

#include <QApplication>
#include <QElapsedTimer>

namespace tavelo::testing {

// A change that makes the frame's record `frame` whole, for a test that sets one up.
inline FrameDetailScreen::FrameChange becomes(FrameConfig frame)
{
    return [frame = std::move(frame)](FrameConfig& stored) { stored = frame; };
}

class FrameDetailFixture : public AppServicesFixture
{
protected:
    static constexpr auto kApSsid = "Tavelo-A1B2C3";

    FrameDetailFixture()
    {
        theme::loadResourceFonts();
        theme::applyTheme(*qApp);
    }
    ~FrameDetailFixture() override
    {
        screen.reset();
        services.reset();
    }

    static FrameConfig standaloneFrame()
    {
        FrameConfig f = frame(QStringLiteral("local-a1b2c3"), FrameMode::standalone);
        f.name = QStringLiteral("Hall");
        f.apSSID = QString::fromLatin1(kApSsid);
        f.apPassword = QStringLiteral("frame-pass");
        return f;
    }

    // The frame's access point as this frame's ("ssid" its own) or another's.
    void onAccessPoint(const QString& ssid, qint64 binarySize = 960000)
    {
        framePeer.answer(
            "GET", "/transfer_info",
            HttpAnswer::json(QStringLiteral(R"({"ssid":"%1","binary_size":%2})").arg(ssid).arg(binarySize).toUtf8()));
        framePeer.answer("GET", "/command/status", HttpAnswer::json(R"({"battery_percentage":57})"));
        framePeer.answer("GET", "/firmware_status", HttpAnswer::json(R"({"firmware_version":"2.9.4"})"));
        framePeer.answer("GET", "/schedule", HttpAnswer::json("{}"));
        framePeer.answer("POST", "/schedule", HttpAnswer::json("{}"));
        framePeer.answer("POST", "/set_time", HttpAnswer::json("{}"));
        framePeer.answer("POST", "/api/provision", HttpAnswer::json(R"({"ok":true})"));
    }

    FrameDetailScreen::Seams seams()
    {
        FrameDetailScreen::Seams s;
        s.presence.isFrameInRange = [this](const std::optional<QString>& name) {
            return bleInRange && name == QString::fromLatin1(kApSsid);
        };
        s.presence.enterTransferMode = [this](QString name) -> QCoro::Task<bool> {
            presenceCalls << QStringLiteral("enter ") + name;
            return [](bool result) -> QCoro::Task<bool> { co_return result; }(bleStartResult);
        };
        s.presence.stopScanning = [this] {
            scanning = false;
            presenceCalls << QStringLiteral("stop");
        };
        s.presence.startScanning = [this] {
            scanning = true;
            presenceCalls << QStringLiteral("start");
        };
        s.presence.wakeFrame = [this](QString name) -> QCoro::Task<bool> {
            bleCalls << QStringLiteral("wake ") + name;
            return [](bool result) -> QCoro::Task<bool> { co_return result; }(bleCallResult);
        };
        s.presence.clearCache = [this](QString name) -> QCoro::Task<bool> {
            bleCalls << QStringLiteral("clear ") + name;
            return [](bool result) -> QCoro::Task<bool> { co_return result; }(bleCallResult);
        };
        s.tryWake = [this](QString name) -> QCoro::Task<bool> {
            bleCalls << QStringLiteral("tryWake ") + name;
            return [](bool result) -> QCoro::Task<bool> { co_return result; }(bleCallResult);
        };
        s.leaveNetwork = [this]() -> QCoro::Task<WifiConnectResult> {
            ++leaves;
            return [](WifiConnectResult result) -> QCoro::Task<WifiConnectResult> { co_return result; }(leaveResult);
        };
        s.connectGuide = [this](QWidget*, FrameConfig frame) {
            guides << frame.apSSID.value_or(QString());
            guidePasswords << frame.apPassword.value_or(QString());
            scanningDuringGuide << scanning;
            presenceCalls << QStringLiteral("guide");
            guideShownAfterMs = sinceOpen.elapsed();
            return [](bool result) -> QCoro::Task<bool> { co_return result; }(guideAnswer);
        };
        s.installFirmware = [this](FrameDetailScreen::FirmwareInstall install) {
            installs << install;
            return [](FrameDetailScreen::FirmwareInstall install,
                      std::function<FirmwareUploadResult(FrameDetailScreen::FirmwareInstall&)> outcome)
                       -> QCoro::Task<FirmwareUploadResult> { co_return outcome(install); }(install, installOutcome);
        };
        s.openGuide = [this](QWidget*, const QString& path) { openedGuides << path; };
        s.firmwareDialog.gate = services ? &services->frameGate() : nullptr;
        s.timings.tickMs = 50;
        // The 5 s polls are driven by hand.
        s.timings.livePollMs = 1'000'000;
        s.timings.remotePollMs = 1'000'000;
        s.timings.bleStartWaitMs = 100;
        s.timings.guideSettleMs = 1;
        s.timings.afterGuideMs = 1;
        s.timings.checkRetryMs = 1;
        s.timings.firmwareReopenMs = 20;
        s.timings.statusClearMs = 1'000'000;
        s.timings.commandShortClearMs = 1'000'000;
        s.timings.commandLongClearMs = 1'000'000;
        s.timings.resumeAfterSentMs = 30;
        s.timings.clearAfterSentMs = 10;
        s.timings.resumeAfterTimeoutMs = 50;
        s.timings.clearAfterTimeoutMs = 300;
        s.timings.clearAfterFailureMs = 500;
        s.timings.sendTimeoutMs = sendTimeoutMs;
        s.pickFolder = [this](QWidget*) { return pickedFolder; };
        s.pickImageFile = [this](QWidget*) { return pickedFolder; };
        if (adjustSeams)
            adjustSeams(s);
        return s;
    }

    // The services started (the detector's own polling kept out of the way), then the frames stored.
    void startServices(const QList<FrameConfig>& frames, bool remote = false)
    {
        addFrames(frames);
        if (remote)
            useRemoteServer();
        services = std::make_unique<AppServices>(options());
        services->connectionDetector().checkIntervalMs = 1'000'000;
        services->start();
        ASSERT_TRUE(waitFor([&] { return services->isInitialized(); }));
    }

    // Opens the frame's screen and waits for its first connection check.
    FrameDetailScreen& openScreen(const FrameConfig& f)
    {
        sinceOpen.start();
        screen = std::make_unique<FrameDetailScreen>(f, *services, secrets.store, seams());
        screen->resize(1000, 700);
        screen->show();
        // The screen's own first check is out; one more after it, then the screen has taken its answer over.
        runTask(services->connectionDetector().checkNow());
        waitFor(
            [&] { return screen->connectionContext().mode == services->connectionDetector().currentContext().mode; });
        settle();
        return *screen;
    }

    // On the frame's own access point: waits until the arrival's sync of the
    // On Frame list has said how it went, so that it cannot replace the list
    // or the status a test sets afterwards.
    bool waitForArrivalSync(FrameDetailScreen& s)
    {
        return waitFor([&] {
            return !framePeer.requestsTo(QStringLiteral("/images")).isEmpty() && isResultText(s.statusMessage());
        });
    }

    // Until the frame has heard nothing more for `quietMs` (the arrival's
    // reads, pushes and syncs, started more than once when the screen and the
    // detector both see the computer arrive, have run out), then a settle
    // for what they store.
    bool waitUntilFrameQuiet(int quietMs = 400)
    {
        qsizetype seen = -1;
        QElapsedTimer quiet;
        const bool ok = waitFor(
            [&] {
                const qsizetype heard = framePeer.requests().size();
                if (heard != seen) {
                    seen = heard;
                    quiet.start();
                }
                return quiet.elapsed() >= quietMs;
            },
            10000);
        settle();
        return ok;
    }

    // Lets the event loop run the work the screen started.
    static void settle(int ms = 150)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    QStringList pathsTo(TestHttpPeer& peer, const QByteArray& method) const
    {
        QStringList paths;
        for (const RecordedRequest& r : peer.requests())
            if (r.method == method)
                paths << r.path;
        return paths;
    }

    std::optional<FrameConfig> stored(const QString& id) const { return services->frames().getFrame(id); }

    std::unique_ptr<AppServices> services;
    std::unique_ptr<FrameDetailScreen> screen;
    QElapsedTimer sinceOpen;

    bool bleInRange = false;
    bool bleStartResult = true;
    bool scanning = true;
    bool guideAnswer = true;
    QStringList presenceCalls;
    QStringList guides;
    QStringList guidePasswords;
    QList<bool> scanningDuringGuide;
    qint64 guideShownAfterMs = -1;
    QList<FrameDetailScreen::FirmwareInstall> installs;
    std::function<FirmwareUploadResult(FrameDetailScreen::FirmwareInstall&)> installOutcome =
        [](FrameDetailScreen::FirmwareInstall&) {
            return FirmwareUploadResult{true, QStringLiteral("Update sent."), {}};
        };
    QStringList openedGuides;
    // Bluetooth commands and wakes, leaving the Wi-Fi network.
    QStringList bleCalls;
    bool bleCallResult = true;
    int leaves = 0;
    WifiConnectResult leaveResult{true, QStringLiteral("Disconnected from Tavelo-A1B2C3")};
    std::function<void(FrameDetailScreen::Seams&)> adjustSeams;
    std::optional<QString> pickedFolder; // what the folder picker answers
    int sendTimeoutMs = 120000;
};

} // namespace tavelo::testing
