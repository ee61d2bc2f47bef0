/*
 * Builds an add-frame wizard whose surroundings are scripted, so tests finish in moments and steer
 * outcomes through plain members. The constructor shortens the timings, fills the seams and starts
 * the services; a test then adds frames, adjusts what it needs and calls open(), which passes
 * services() and the seams to a new wizard. Seam lambdas read members such as pickedFolder when
 * they are called, so these may still change while the wizard is open, whereas seams are replaced
 * before open(). Bluetooth presence, the service timings and the access point address are shared
 * by the whole process, so the destructor puts them back.
 */
#pragma once
// The add-frame wizard on fakes: application services on loopback, a scripted
// Bluetooth world whose frame answers the pairing code, shortened waits, a
// loopback stand-in for the frame's access point and a connect guide that
// answers at once.

#include "tavelo_desktop/screens/image_sources/image_sources_screen.h"
#include "tavelo_desktop/screens/onboarding/onboarding_wizard_screen.h"
#include "tavelo_desktop/services/ble/ble_presence_service.h"
#include "tavelo_desktop/services/ble/frame_ble_service.h"
#include "tavelo_desktop/services/frames_link/direct_transfer_service.h"
#include "tavelo_desktop/utils/frame_address.h"
#include "tavelo_desktop/widgets/page_stack.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tests/support/app_services_fixture.h"
#include "tests/support/fake_ble_central.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <ostream>

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace tavelo::testing {

// Takes ints because a value such as 0x99 in a list of signed char would be a narrowing error.
// Each value keeps its low eight bits, so {0x99, 0x01} becomes two bytes, and `text` follows
// without its terminating zero.
inline QByteArray bleBytes(std::initializer_list<int> values, const char* text = "")
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out + QByteArray(text);
}

class OnboardingFixture : public AppServicesFixture
{
protected:
    OnboardingFixture()
    {
        // The presence service is a singleton, so it could still hold frames or timings from the
        // test before.
        presence.reset();
        presence.timings().cycleGap = 600000;
        presence.timings().adapterPoll = 1;
        // A copy is taken before `t` changes anything, because timings() returns a reference to
        // the values that the whole process uses.
        savedBle = FrameBleService::timings();
        auto& t = FrameBleService::timings();
        t.afterCommand = 0;
        t.betweenWrites = 0;
        t.verifyAnswer = 40;
        t.handoffAnswer = 40;
        savedDirect = DirectTransferService::timings();
        DirectTransferService::timings().pollEvery = 5;
        DirectTransferService::timings().pollCount = 40;
        setFrameAccessPointUrl(accessPoint.baseUrl());

        seams.timings.scanStepMs = 5;
        seams.timings.adapterStateMs = 30;
        // Short, but not zero: a test has to be able to delete a character within this pause.
        // Tests in which only an explicit confirmation may happen raise it to 600000 before
        // open().
        seams.timings.autoConfirmMs = 40;
        seams.timings.handoffRetryMs = 10;
        seams.timings.serverSettleMs = 0;
        seams.timings.apSuccessCloseMs = 10;
        seams.timings.apFailureCloseMs = 10;
        // The follow-up's waits shortened; its deadlines follow the fake clock.
        seams.timings.initialJoinWaitMs = 60;
        seams.timings.connectionPollMs = 25;
        seams.timings.joinPauseAfterSuccessMs = 15;
        seams.timings.joinPauseAfterFailureMs = 10;
        seams.timings.finishDelayMs = 60;
        seams.timings.checkinPollMs = 20;
        // Wi-Fi joining as on this machine: the join reports that it cannot join.
        seams.joinWifi = [this](QString ssid, QString password) -> QCoro::Task<WifiConnectResult> {
            wifiJoins << ssid;
            wifiJoinPassword = password;
            WifiConnectResult answer = wifiAnswer; // co_return of a member would move it out
            co_return answer;
        };
        // The opening is counted before the answer is known, so a cancelled picker counts as well.
        seams.pickFolder = [this](QWidget*) -> QCoro::Task<std::optional<QString>> {
            ++pickerOpened;
            std::optional<QString> picked = pickedFolder;
            co_return picked;
        };
        // A text in preCacheError makes the seam throw. Otherwise it returns preCacheMissing,
        // where nullopt says that everything was fetched.
        seams.preCacheFirmware = [this]() -> QCoro::Task<std::optional<QString>> {
            if (!preCacheError.isEmpty())
                throw std::runtime_error(preCacheError.toStdString());
            co_return preCacheMissing;
        };
        // The password comes before the network name here, the other way round from joinWifi. Both
        // are QStrings, so the compiler would not notice them being swapped.
        seams.joinFrameNetwork = [this](QWidget*, QString password, QString ssid) -> QCoro::Task<bool> {
            joins << ssid;
            joinedWithPassword = password;
            co_return joinAnswer;
        };
        // This seam is not faked. It hands its arguments to the real transfer routine, whose
        // polling was shortened above.
        seams.configureViaAccessPoint = [](std::shared_ptr<FrameApClient> frame, std::function<void(QString)> onStatus,
                                           QString ssid, QString password, QString serverUrl) {
            return DirectTransferService::configureAndConfirmViaAP(
                std::move(frame), std::move(onStatus), std::move(ssid), std::move(password), std::move(serverUrl));
        };
        // Returns the member's value at the time of the call, so a test can change the network
        // interfaces after the wizard has opened.
        seams.interfaces = [this] { return interfaces; };
        seams.serverSettings.backend.baseUrl = QStringLiteral("http://127.0.0.1:1");
        seams.serverSettings.openUrl = [](const QUrl&) {};
        interfaces = {{true, false, {QHostAddress("fe80::1"), QHostAddress("192.168.1.20")}}};
        // Started last, so the services come up with the shortened timings and the loopback access
        // point already in place.
        app = started();
    }

    ~OnboardingFixture() override
    {
        // The wizard refers to the services and has to go before app.reset().
        wizard.reset();
        // Dialogs are windows of their own and can be left open by a test. They are scheduled for
        // deletion here so that dialogOf() in a later test does not pick one up.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QDialog*>(w))
                w->deleteLater();
        QCoreApplication::processEvents();
        app.reset();
        presence.reset();
        // Without this, the shortened answers and polls would carry over to whatever test runs
        // next in the process.
        FrameBleService::timings() = savedBle;
        DirectTransferService::timings() = savedDirect;
        setFrameAccessPointUrl({});
    }

    // A frame on Bluetooth that answers the pairing code as `verify` says
    // (and takes the hand-off), recording what it is sent.
    std::shared_ptr<FakePeripheral> addFrame(const QString& name, QByteArray verify = bleBytes({0x99, 0x01}),
                                             QByteArray handoff = bleBytes({0x88, 0x01}),
                                             const QString& id = QStringLiteral("11:22:33:44:55:66"))
    {
        // An empty `verify` or `handoff` makes the frame silent for that command, which is what
        // passing {} does. The default id is the same for each call, so a second frame in the same
        // test needs an id of its own.
        FakePeripheral p;
        p.device = {id, name};
        p.advertisedName = name;
        p.advertisedServices = {FrameBleService::serviceUuid};
        p.services = {{FrameBleService::serviceUuid.toLower(),
                       {FrameBleService::wakeUuid, FrameBleService::offlineControlUuid, FrameBleService::wifiNameUuid,
                        FrameBleService::wifiPasswordUuid}}};
        // The answers are captured by value, because the handler is kept in the peripheral and
        // runs long after addFrame() has returned.
        p.onWrite = [verify, handoff](const FakeWrite& w, FakeConnection& c) {
            if (w.characteristic != FrameBleService::offlineControlUuid || w.value.isEmpty())
                return;
            // The first byte is the command: 0x99 asks for the pairing code check and 0x88 for the
            // hand-off. Other commands get no reply from this frame.
            const quint8 command = static_cast<quint8>(w.value[0]);
            if (command == 0x99 && !verify.isEmpty())
                c.notify(FrameBleService::offlineControlUuid, verify);
            if (command == 0x88 && !handoff.isEmpty())
                c.notify(FrameBleService::offlineControlUuid, handoff);
        };
        // The shared pointer lets a test replace onWrite afterwards or read the recorded writes
        // and connects.
        return ble.central.add(p);
    }

    OnboardingWizardScreen::Services services()
    {
        OnboardingWizardScreen::Services s{
            app->frames(), app->photoServer(),      app->serverProvider(),   app->imageSources(), presence,
            ble.central,   Preferences::instance(), SecretStore::instance(), app->frameGate(),    nullptr};
        // The page factory keeps this plain pointer, so it belongs to the services that exist now.
        // After app is replaced, a new wizard has to be opened with fresh services().
        AppServices* services = app.get();
        s.photoSourcesPage = [services](QWidget* parent) -> QWidget* {
            return ImageSourcesScreen::inPageStack(*services, ImageSourcesScreen::applicationSeams(), parent);
        };
        s.clock = &clock;
        s.handle = app->serverHandle();
        return s;
    }

    // The wizard, shown at 520 × 900 so its first scan runs.
    OnboardingWizardScreen& open(bool show = true)
    {
        // The new wizard is constructed before the assignment destroys an earlier one, so
        // references from a previous open() are invalid from here on.
        wizard = std::make_unique<OnboardingWizardScreen>(
            services(), seams, [this](std::optional<FrameConfig> frame) { completions << frame; });
        wizard->resize(520, 900);
        // Shared with the lambda, which stays connected as long as the wizard lives and so
        // outlasts this function's locals.
        auto sawScan = std::make_shared<bool>(false);
        // Connected before show(), since showing starts the scan. "Not scanning" is also true
        // before the scan begins, so only having seen it run tells that it has ended.
        QObject::connect(wizard.get(), &OnboardingWizardScreen::changed, wizard.get(), [w = wizard.get(), sawScan] {
            if (w->isScanning())
                *sawScan = true;
        });
        if (show) {
            wizard->show();
            // The first scan runs once the sheet is on screen; wait for its end.
            EXPECT_TRUE(waitFor([&] { return *sawScan && !wizard->isScanning(); }));
        }
        return *wizard;
    }

    // Picks the discovered frame and types a code into its field.
    void selectAndType(int tile, const QString& code)
    {
        // `tile` is the position in the list of found frames. Real key events are used so that the
        // field's filtering and the automatic confirmation take part; a fourth character therefore
        // starts moving the wizard to step 1.
        wizard->tapTile(tile);
        QTest::keyClicks(wizard->codeField(), code);
    }

    // Types a frame's Wi-Fi name and code into the manual box.
    void typeManual(const QString& ssid, const QString& code)
    {
        wizard->setManualEntry(true);
        QTest::keyClicks(wizard->manualSsidField(), ssid);
        QTest::keyClicks(wizard->manualCodeField(), code);
    }

    // Runs until the wizard is on `step` (the automatic confirmation included).
    bool reachesStep(int step, int ms = 3000)
    {
        return waitFor([&] { return wizard->currentStep() == step; }, ms);
    }

    // Also returns true at once when no configuration has started yet, so the caller first makes
    // sure that one is running.
    bool finishedConfiguring(int ms = 5000)
    {
        return waitFor([&] { return !wizard->isConfiguring(); }, ms);
    }

    // Returns the first visible top-level dialog of type T, with an empty name matching any. It
    // does not wait and gives nullptr when there is none, so tests put it inside waitFor() both
    // for a dialog to appear and for it to go.
    template<typename T>
    T* dialogOf(const QString& objectName = {})
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* d = qobject_cast<T*>(w);
            if (d && d->isVisible() && (objectName.isEmpty() || d->objectName() == objectName))
                return d;
        }
        return nullptr;
    }

    QStringList linesWith(const QString& prefix) const
    {
        QStringList out;
        for (const QString& line : lines)
            if (line.startsWith(prefix))
                out << line;
        return out;
    }

    ScopedFakeBleCentral ble;
    BlePresenceService& presence = BlePresenceService::instance();
    // The values from before this test, written back by the destructor.
    FrameBleService::Timings savedBle;
    DirectTransferService::Timings savedDirect;
    // The frame's access point: the peer the application's gate asks.
    TestHttpPeer& accessPoint = framePeer;
    OnboardingWizardScreen::Seams seams;
    QList<onboarding::InterfaceFacts> interfaces;
    QString preCacheError;
    std::optional<QString> preCacheMissing; // what the pre-cache could not fetch
    bool joinAnswer = true;
    WifiConnectResult wifiAnswer{false, QStringLiteral("Wi-Fi joining is not available on this computer.")};
    QStringList wifiJoins;
    QString wifiJoinPassword;
    // The answer of the next pick; nullopt means the picker was cancelled.
    std::optional<QString> pickedFolder;
    int pickerOpened = 0;
    QStringList joins;
    QString joinedWithPassword;
    // Declared ahead of the wizard, so that member destruction also takes the wizard first.
    std::unique_ptr<AppServices> app;
    std::unique_ptr<OnboardingWizardScreen> wizard;
    // Gets one entry each time a wizard reports that it is done; nullopt in an entry means it
    // closed without a frame.
    QList<std::optional<FrameConfig>> completions;
};

} // namespace tavelo::testing
