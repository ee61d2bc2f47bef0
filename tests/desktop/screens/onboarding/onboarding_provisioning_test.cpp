// The add-frame wizard's provisioning: the frame over Bluetooth (the fake
// central plays it) or over its access point (a loopback peer), the in-app
// photo server, the registry and the stored home Wi-Fi.

#include "tests/desktop/screens/onboarding/onboarding_test_fixture.h"

#include "tavelo_desktop/screens/onboarding/ap_configure_progress_dialog.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/widgets/confirm_dialog.h"
#include "tavelo_shared/util/kept_secret.h"

using namespace tavelo;
using namespace tavelo::testing;

namespace {

// The outer and inner spaces are there so that any trimming shows up, both in the bytes written to
// the frame and in the stored secret.
const QString kHomePassword = QStringLiteral(" pa55 word "); // sent exactly as typed

// Helpers that bring the wizard to step 1 and run its set-up. The Bluetooth tests use them
// directly, and AccessPointTest builds on them for the route over the frame's own network.
class ProvisioningTest : public OnboardingFixture
{
protected:
    // Step 1 with a discovered frame confirmed by its code.
    OnboardingWizardScreen& onSettingsStep(const QString& name = QStringLiteral("Tavelo-A1B2C3"),
                                           const QString& code = QStringLiteral("AB12"))
    {
        // A frame has to be added with addFrame before this, because tile 0 is picked by position.
        // The name argument only labels a failure and does not choose the tile.
        auto& w = open();
        w.tapTile(0);
        QTest::keyClicks(w.codeField(), code);
        // No button is pressed after the code: typing it is enough to move on, so the step is
        // waited for. This is EXPECT because the fatal ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(reachesStep(1)) << name.toStdString();
        return w;
    }

    void chooseHome(OnboardingWizardScreen& w, const QString& ssid = QStringLiteral("HomeNet"))
    {
        w.setMode(FrameMode::home);
        w.homeSsidField()->setText(ssid);
        w.homePasswordField()->setText(kHomePassword);
    }

    // Returns only when the whole task has ended, so callers can check the final state on the next
    // line. Tests that must answer a dialog or destroy the wizard in the middle start the run
    // another way.
    void runSetUp(OnboardingWizardScreen& w) { runTask(w.configureFrame()); }

    // The frame's writes after the code: name, password, 0x91 + URL, then 0x83.
    static QList<QByteArray> values(const FakePeripheral& p)
    {
        // Keeps the order of the writes but drops the characteristic each one went to, so these
        // lists prove content and sequence, not the target.
        QList<QByteArray> out;
        for (const FakeWrite& write : p.writes)
            out << write.value;
        return out;
    }

    // The in-app server refuses to start without a configured source, so home-mode tests that rely
    // on it call this first.
    void photoSourceConfigured() { sources.addSource(std::make_shared<ConfiguredSource>()); }

    // The outer value() unwraps the result of the read; the optional inside it says whether the
    // key exists. Comparing it with a string therefore also fails when nothing was stored.
    std::optional<QString> secret(const QString& key)
    {
        return runTask(readSecret(SecretStore::instance(), key, QStringLiteral("a secret"))).value();
    }
};

} // namespace

TEST_F(ProvisioningTest, ValidationStopsBeforeAnythingIsSentOrStored)
{
    auto frame = addFrame("Tavelo-A1B2C3");
    auto& w = onSettingsStep();
    // Counted once step 1 is reached, so the final comparison covers only what the three refused
    // runs might have written.
    const int writesBefore = int(frame->writes.size());

    w.frameNameField()->selectAll();
    QTest::keyClick(w.frameNameField(), Qt::Key_Backspace);
    runSetUp(w);
    EXPECT_EQ(w.errorMessage(), "Please enter a name for your frame");

    // With a name in place the run gets past the first check, and the untouched network field is
    // what stops it next.
    QTest::keyClicks(w.frameNameField(), "Kitchen");
    w.setMode(FrameMode::home);
    runSetUp(w);
    EXPECT_EQ(w.errorMessage(), "Please enter your home Wi-Fi network name");

    // The selection dropped by a new scan.
    w.setMode(FrameMode::standalone);
    // Going back and scanning again loses the chosen frame. The set-up is then called directly,
    // and in standalone mode, so that neither the name nor the home network check answers first.
    w.previousStep();
    w.rescanButton()->click();
    ASSERT_TRUE(waitFor([&] { return !w.isScanning(); }));
    runSetUp(w);
    EXPECT_EQ(w.errorMessage(), "Frame not found. Go back and select again.");

    EXPECT_FALSE(w.isConfiguring());
    EXPECT_EQ(frame->writes.size(), writesBefore);
    EXPECT_EQ(app->frames().frameCount(), 0);
}

TEST_F(ProvisioningTest, StandaloneFrameTakesTheHandOffAndIsRegistered)
{
    auto frame = addFrame("Tavelo-A1B2C3");
    auto& w = onSettingsStep();
    w.setOrientation("landscape");
    w.setIntervalMinutes(240);
    // Goes through the button as a user would, so the end of the run has to be waited for by its
    // step.
    w.primaryButton()->click();
    ASSERT_TRUE(reachesStep(4));

    const QList<QByteArray> sent = values(*frame);
    // Fatal, because the next lines index the list and would read past its end if fewer values
    // were sent.
    ASSERT_GE(sent.size(), 2);
    // The code is checked first, as 0x99 followed by its four characters. The hand-off, a bare
    // 0x88, comes only after that.
    EXPECT_EQ(sent[0], bleBytes({0x99}, "AB12"));
    EXPECT_EQ(sent[1], bleBytes({0x88}));
    EXPECT_TRUE(logged("[Onboarding] ✅ Handoff sent — frame is switching BLE off and starting its network"));

    const auto stored = app->frames().getFrame("A1B2C3");
    ASSERT_TRUE(stored.has_value());
    // The name was never typed: it is built from the part after the dash, so "Tavelo-A1B2C3" gives
    // the identifier "A1B2C3" and the name "Frame A1B2C3".
    EXPECT_EQ(stored->name, "Frame A1B2C3");
    EXPECT_EQ(stored->orientation, "landscape");
    EXPECT_EQ(stored->mode, FrameMode::standalone);
    EXPECT_EQ(stored->apSSID, "Tavelo-A1B2C3");
    // The one interval chosen in the wizard fills both fields of the stored frame.
    EXPECT_EQ(stored->refreshIntervalMinutes, 240);
    EXPECT_EQ(stored->updateIntervalMinutes, 240);
    EXPECT_FALSE(stored->homeSSID.has_value());
    EXPECT_EQ(w.createdFrame()->id, "A1B2C3");
    // The access point password is the code followed by the identifier: "AB12" + "A1B2C3" =
    // "AB12A1B2C3". It belongs in the secret store and must not appear in the registry text kept
    // in the preferences.
    EXPECT_EQ(secret(FrameManager::apPasswordSecretKey("A1B2C3")), "AB12A1B2C3");
    EXPECT_FALSE(prefs.store.getString("registered_frames").contains("AB12A1B2C3"));
    // Step 4 stands without the navigation bar.
    EXPECT_FALSE(w.primaryButton()->isVisible());
}

TEST_F(ProvisioningTest, FrameIdentifierComesFromTheFrameName)
{
    struct Case {
        const char* advertised;
        const char* id;
    };
    // A name the presence service does not rewrite; the exact-case rule itself is in the rules' tests.
    const Case cases[] = {{"TaveloWake-A1B2C3", "A1B2C3"}, {"Tavelo-D4E5F6", "D4E5F6"}};
    // Ten minutes, so the automatic confirmation cannot fire during the test and compete with the
    // explicit confirmSelection call below.
    seams.timings.autoConfirmMs = 600000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.advertised);
        // Each pass starts with only its own frame in range. The presence service is reset as
        // well, and its short poll time is set again after that.
        ble.central.peripherals.clear();
        presence.reset();
        presence.timings().adapterPoll = 1;
        addFrame(c.advertised);
        auto& w = open();
        w.tapTile(0);
        w.setUseFullPassword(true);
        QTest::keyClicks(w.fullPasswordField(), "abcd1234");
        runTask(w.confirmSelection());
        ASSERT_EQ(w.currentStep(), 1);
        runSetUp(w);
        ASSERT_EQ(w.currentStep(), 4) << w.errorMessage().value_or("").toStdString();
        ASSERT_TRUE(app->frames().getFrame(c.id).has_value());
        // A full password is stored in upper case and on its own, without the identifier appended
        // as it is for a four-character code: "abcd1234" becomes "ABCD1234".
        EXPECT_EQ(secret(FrameManager::apPasswordSecretKey(c.id)), "ABCD1234");
    }
}

TEST_F(ProvisioningTest, HandOffThatFailsTwiceStillRegisters)
{
    // The two answers are for the code and for the hand-off. A second byte of 0x01 accepts, so the
    // code passes; 0x00 with a reason refuses, so every hand-off is turned down.
    auto frame = addFrame("Tavelo-A1B2C3", bleBytes({0x99, 0x01}), bleBytes({0x88, 0x00}, "busy"));
    auto& w = onSettingsStep();
    runSetUp(w);
    EXPECT_EQ(w.currentStep(), 4);
    // The second connection is the one retry. After that the run gives up on the hand-off but
    // still registers the frame, since this failure is not treated as fatal.
    EXPECT_EQ(frame->connects, 2);
    EXPECT_TRUE(
        logged("[Onboarding] ⚠️ Transfer-mode handoff failed — relying on power button or older firmware"));
    EXPECT_TRUE(app->frames().getFrame("A1B2C3").has_value());
}

TEST_F(ProvisioningTest, WrongOrLockedCodeRegistersNothing)
{
    struct Case {
        const char* answer;
        QString message;
    };
    // Both answers are refusals (0x99, 0x00) and differ only in the reason text after them, which
    // selects the message shown.
    const Case cases[] = {
        {"code_mismatch", "That code doesn't match the one on the frame's screen. Go back and re-enter the 4 "
                          "characters shown on the frame."},
        {"code_locked", "Too many incorrect codes. Press the button on the back of the frame to restart it, then try "
                        "again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        ble.central.peripherals.clear();
        presence.reset();
        presence.timings().adapterPoll = 1;
        addFrame("Tavelo-A1B2C3", bleBytes({0x99, 0x00}, c.answer));
        auto& w = onSettingsStep();
        // A refused code ends the run, unlike a refused hand-off. The wizard stays on step 1 and
        // the registry stays empty, which also gives the second case a clean start.
        runSetUp(w);
        EXPECT_EQ(w.errorMessage(), c.message);
        EXPECT_EQ(w.currentStep(), 1);
        EXPECT_FALSE(w.isConfiguring());
        EXPECT_EQ(app->frames().frameCount(), 0);
    }
}

TEST_F(ProvisioningTest, StandaloneFrameTypedByNameIsRegisteredWithoutBluetooth)
{
    auto& w = open();
    // Typed in lower case on purpose: the stored network name must come out as "Tavelo-A1B2C3",
    // the form the frame itself uses.
    typeManual("tavelo-a1b2c3", "AB12");
    ASSERT_TRUE(reachesStep(1));
    EXPECT_EQ(w.frameName(), "Frame A1B2C3");
    runSetUp(w);
    EXPECT_EQ(w.currentStep(), 4);
    // No frame was added to the fake central, so there is nothing to check the code or take the
    // hand-off, and registration must succeed without either.
    EXPECT_EQ(ble.central.peripherals.size(), 0);
    const auto stored = app->frames().getFrame("A1B2C3");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->apSSID, "Tavelo-A1B2C3");
}

TEST_F(ProvisioningTest, HomeFrameOverBluetoothStartsTheServerAndStoresTheHomeWifi)
{
    photoSourceConfigured();
    // Plants a readable password in the preferences. Saving the new one in the secret store must
    // also remove this entry, which is checked further down.
    prefs.store.setValue("wifi_password", "left-in-the-clear");
    auto frame = addFrame("Tavelo-A1B2C3");
    auto& w = onSettingsStep();
    chooseHome(w);
    runSetUp(w);
    ASSERT_EQ(w.currentStep(), 4) << w.errorMessage().value_or("").toStdString();

    EXPECT_TRUE(logged("[Onboarding] Starting server before frame configuration..."));
    EXPECT_TRUE(app->photoServer().isRunning());
    const QList<QByteArray> sent = values(*frame);
    // The code is not checked in home mode; the settings go straight over.
    ASSERT_GE(sent.size(), 4);
    // Network name and password go over as plain bytes, the server address behind 0x91. The
    // closing 0x83 is looked up as the last value, not by index, so extra settings may come before
    // it.
    EXPECT_EQ(sent[0], "HomeNet");
    EXPECT_EQ(sent[1], kHomePassword.toUtf8());
    EXPECT_EQ(sent[2], bleBytes({0x91}, "http://192.168.1.20:8080"));
    EXPECT_EQ(sent.last(), bleBytes({0x83}));
    EXPECT_TRUE(logged("[Onboarding] Immediate settings fetch: accepted"));

    EXPECT_EQ(prefs.store.getString("wifi_ssid"), "HomeNet");
    EXPECT_EQ(secret("wifi_password"), kHomePassword);
    EXPECT_FALSE(prefs.store.contains("wifi_password"));
    const auto stored = app->frames().getFrame("A1B2C3");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->mode, FrameMode::home);
    EXPECT_EQ(stored->homeSSID, "HomeNet");
}

TEST_F(ProvisioningTest, RunningServerHasItsSourcesRefreshed)
{
    photoSourceConfigured();
    // Started before the wizard runs, so the set-up finds a running server and must refresh its
    // sources rather than start it again.
    runTask(app->photoServer().start());
    ASSERT_TRUE(app->photoServer().isRunning());
    addFrame("Tavelo-A1B2C3");
    auto& w = onSettingsStep();
    chooseHome(w);
    runSetUp(w);
    EXPECT_EQ(w.currentStep(), 4);
    EXPECT_TRUE(logged("[Onboarding] Server already running, refreshing image sources..."));
    // The configured source supplies no images here. An empty result is enough for the set-up to
    // go on to the last step.
    EXPECT_TRUE(logged("[Onboarding] Image sources refreshed: 0 images"));
}

TEST_F(ProvisioningTest, RemoteServerAddressIsSentUnchanged)
{
    remote.setFallback(HttpAnswer::json("{}"));
    // The trailing slash makes any tidying of the address visible, since the frame must receive
    // exactly what was configured.
    const QString address = remote.baseUrl().toString() + "/";
    runTask(app->serverProvider().setMode(ServerMode::remote, address, QString("key")));
    auto frame = addFrame("Tavelo-A1B2C3");
    auto& w = onSettingsStep();
    chooseHome(w);
    runSetUp(w);
    EXPECT_EQ(w.currentStep(), 4);
    EXPECT_TRUE(values(*frame).contains(bleBytes({0x91}, address.toUtf8().constData())));
    EXPECT_FALSE(app->photoServer().isRunning());
    // The start, refresh and failure messages of the in-app server begin with one of these two
    // prefixes, so two empty lists show that none of those paths was taken.
    EXPECT_TRUE(linesWith("[Onboarding] Server").isEmpty());
    EXPECT_TRUE(linesWith("[Onboarding] Starting").isEmpty());
}

TEST_F(ProvisioningTest, RemoteModeWithoutAnAddressUsesThisComputer)
{
    photoSourceConfigured();
    // Remote mode with no address leaves nothing to send, so the run falls back to the in-app
    // server and its address. That is why this test needs a photo source.
    runTask(app->serverProvider().setMode(ServerMode::remote, std::nullopt, std::nullopt));
    auto frame = addFrame("Tavelo-A1B2C3");
    auto& w = onSettingsStep();
    chooseHome(w);
    runSetUp(w);
    EXPECT_EQ(w.currentStep(), 4);
    EXPECT_TRUE(app->photoServer().isRunning());
    EXPECT_TRUE(values(*frame).contains(bleBytes({0x91}, "http://192.168.1.20:8080")));
}

TEST_F(ProvisioningTest, ServerThatCannotStartStopsTheRun)
{
    // No photo source is configured, so the in-app server refuses to start.
    auto frame = addFrame("Tavelo-A1B2C3");
    auto& w = onSettingsStep();
    chooseHome(w);
    const int writesBefore = int(frame->writes.size());
    // The server is started before the frame is configured, so a failure here leaves the frame
    // untouched: no further writes and no registry entry.
    runSetUp(w);
    EXPECT_EQ(w.errorMessage(),
              "Tavelo couldn't start its photo server on this computer, so the frame would have nothing to connect "
              "to. Check that another app isn't using the port and that your firewall allows Tavelo, then try again.");
    EXPECT_EQ(linesWith("[Onboarding] Server start failed (blocking): ").size(), 1);
    EXPECT_EQ(frame->writes.size(), writesBefore);
    EXPECT_EQ(app->frames().frameCount(), 0);
    EXPECT_EQ(w.currentStep(), 1);
}

TEST_F(ProvisioningTest, RefusedBluetoothConfigurationFailsTheSetUp)
{
    photoSourceConfigured();
    auto frame = addFrame("Tavelo-A1B2C3");
    // Leaves the frame with the offline control characteristic alone, so it can be found and
    // connected to but has no place for the home network settings.
    frame->services = {{FrameBleService::serviceUuid.toLower(), {FrameBleService::offlineControlUuid}}};
    auto& w = onSettingsStep();
    chooseHome(w);
    runSetUp(w);
    EXPECT_EQ(w.errorMessage(), "Setup failed: Failed to configure frame for server mode");
    EXPECT_EQ(app->frames().frameCount(), 0);
}

// --- through the frame's access point ---------------------------------------------

class AccessPointTest : public ProvisioningTest
{
protected:
    // Both configuration posts succeed for every test of this class. The status answer is left out
    // because it decides the outcome, so each test sets it with frameReports.
    AccessPointTest()
    {
        accessPoint.answer("POST", "/api/configure", HttpAnswer::json(R"({"status":"ok"})"));
        accessPoint.answer("POST", "/api/configure/confirm", HttpAnswer::json(R"({"status":"ok"})"));
        // Records what the dialog is told, in order.
        auto configure = seams.configureViaAccessPoint;
        // The real step still runs against the loopback peer; the wrapper only counts calls and
        // notes status lines. It calls the copy taken above, since going through the seam again
        // would make it call itself.
        seams.configureViaAccessPoint = [this, configure](std::shared_ptr<FrameApClient> frame,
                                                          std::function<void(QString)> onStatus, QString ssid,
                                                          QString password, QString url) {
            ++attempts;
            return configure(
                std::move(frame),
                [this, onStatus](QString line) {
                    statuses << line;
                    onStatus(line);
                },
                ssid, password, url);
        };
    }

    // One call covers a whole test: the same answer is given to every poll, including those of a
    // retried attempt.
    void frameReports(const QByteArray& statusJson)
    {
        accessPoint.answer("GET", "/api/configure/status", HttpAnswer::json(statusJson));
    }

    // The manual frame on step 1 in home mode, its set-up started.
    OnboardingWizardScreen& startTypedHomeSetUp()
    {
        photoSourceConfigured();
        auto& w = open();
        typeManual("Tavelo-A1B2C3", "AB12");
        EXPECT_TRUE(reachesStep(1));
        chooseHome(w);
        // Not awaited, because the run stops at dialogs that the test has to read or answer. The
        // flag is set on success and on failure alike, so the tests check the step or the error
        // afterwards.
        QCoro::connect(w.configureFrame(), &w, [this] { setUpEnded = true; });
        return w;
    }

    // Searches afresh on each call and gives null when no such dialog is open, so the waits test
    // the pointer before using it.
    ApConfigureProgressDialog* progress() { return dialogOf<ApConfigureProgressDialog>(); }

    int attempts = 0;
    QStringList statuses;
    bool setUpEnded = false;
};

TEST_F(AccessPointTest, FrameThatConnectsIsRegistered)
{
    // Holds the finished dialog open long enough for its final texts to be read before it closes
    // by itself.
    seams.timings.apSuccessCloseMs = 400;
    frameReports(R"({"state":"connected","ip":"192.168.1.50"})");
    auto& w = startTypedHomeSetUp();
    ApConfigureProgressDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] { return (dialog = progress()) != nullptr; }));
    EXPECT_EQ(joins, QStringList({"Tavelo-A1B2C3"}));
    EXPECT_EQ(joinedWithPassword, "AB12A1B2C3");
    EXPECT_EQ(dialog->hintText(), "Testing connection to \"HomeNet\"...\nThis may take up to 20 seconds.");
    ASSERT_TRUE(waitFor([&] { return progress() && progress()->isDone(); }));
    EXPECT_EQ(dialog->title(), "Success");
    EXPECT_EQ(dialog->statusText(), "Frame connected to Wi-Fi!");
    EXPECT_EQ(dialog->hintText(), "");
    ASSERT_TRUE(waitFor([&] { return setUpEnded; }));

    EXPECT_EQ(w.currentStep(), 4);
    EXPECT_EQ(w.apConfigStatus(), "Frame connected at 192.168.1.50");
    EXPECT_EQ(statuses.first(), "Sending WiFi credentials to frame...");
    EXPECT_TRUE(statuses.contains("Frame is testing WiFi connection..."));
    const auto configured = accessPoint.requestsTo("/api/configure");
    ASSERT_EQ(configured.size(), 1);
    EXPECT_TRUE(configured[0].body.contains("http://192.168.1.20:8080"));
    EXPECT_TRUE(app->frames().getFrame("A1B2C3").has_value());
    EXPECT_TRUE(logged("[Onboarding] AP setup: frame configured successfully, IP: 192.168.1.50"));
}

TEST_F(AccessPointTest, WrongHomePasswordOffersARetryAndCancelShowsTheError)
{
    seams.timings.apFailureCloseMs = 300;
    frameReports(R"({"state":"failed","error":"auth_failed"})");
    auto& w = startTypedHomeSetUp();
    ApConfigureProgressDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] { return (dialog = progress()) != nullptr; }));
    EXPECT_EQ(dialog->title(), "Configuring Frame");
    ASSERT_TRUE(waitFor([&] { return progress() && progress()->isDone(); }));
    EXPECT_EQ(dialog->title(), "Connection Failed");
    EXPECT_EQ(dialog->statusText(), "Wrong WiFi password. Please try again.");

    // The first pass chooses Retry and the second Cancel. The frame keeps reporting auth_failed,
    // so the same question must come back after the retry.
    for (const bool retry : {true, false}) {
        ConfirmDialog* question = nullptr;
        ASSERT_TRUE(waitFor([&] { return (question = dialogOf<ConfirmDialog>()) != nullptr; }));
        EXPECT_EQ(question->windowTitle(), "Wi-Fi Connection Failed");
        EXPECT_EQ(question->findChild<QLabel*>("confirmBody")->text(),
                  "Wrong WiFi password. Please try again.\n\nWould you like to try again?");
        EXPECT_EQ(question->confirmButton()->text(), "Retry");
        EXPECT_EQ(question->cancelButton()->text(), "Cancel");
        if (retry) {
            // Cleared before the click so that the first line seen afterwards belongs to the
            // second attempt. Waiting for that attempt also keeps the next pass from looking for
            // its question too early.
            statuses.clear();
            question->confirmButton()->click();
            ASSERT_TRUE(waitFor([&] { return attempts == 2 && !statuses.isEmpty(); }));
            EXPECT_EQ(statuses.first(), "Sending WiFi credentials to frame...");
        } else {
            question->cancelButton()->click();
        }
    }
    ASSERT_TRUE(waitFor([&] { return setUpEnded; }));
    // Cancelling the question ends the run with the last attempt's message behind the "Setup
    // failed: " prefix, and nothing is registered.
    EXPECT_EQ(w.errorMessage(), "Setup failed: Wrong WiFi password. Please try again.");
    EXPECT_EQ(w.currentStep(), 1);
    EXPECT_EQ(app->frames().frameCount(), 0);
}

TEST_F(AccessPointTest, CancelledConnectGuideEndsTheSetUp)
{
    joinAnswer = false;
    auto& w = startTypedHomeSetUp();
    ASSERT_TRUE(waitFor([&] { return setUpEnded; }));
    EXPECT_EQ(w.errorMessage(), "Setup failed: Wi-Fi connection to frame cancelled");
    // Declining to join the frame's network ends the run before the configuration step is called
    // even once.
    EXPECT_EQ(attempts, 0);
    EXPECT_TRUE(logged("[Onboarding] AP setup: user cancelled WiFi connection"));
}

TEST_F(ProvisioningTest, NoSecretReachesTheLog)
{
    // A standalone run over Bluetooth and a home run over the access point.
    photoSourceConfigured();
    addFrame("Tavelo-A1B2C3");
    auto& first = onSettingsStep();
    runSetUp(first);
    ASSERT_EQ(first.currentStep(), 4);

    // This test does not derive from AccessPointTest, so it has to set up the access point's
    // answers itself.
    accessPoint.answer("POST", "/api/configure", HttpAnswer::json(R"({"status":"ok"})"));
    accessPoint.answer("POST", "/api/configure/confirm", HttpAnswer::json(R"({"status":"ok"})"));
    accessPoint.answer("GET", "/api/configure/status", HttpAnswer::json(R"({"state":"connected","ip":"10.0.0.7"})"));
    ble.central.peripherals.clear();
    presence.reset();
    presence.timings().adapterPoll = 1;
    auto& w = open();
    typeManual("Tavelo-D4E5F6", "ZQ34");
    ASSERT_TRUE(reachesStep(1));
    chooseHome(w);
    bool ended = false;
    QCoro::connect(w.configureFrame(), &w, [&] { ended = true; });
    ASSERT_TRUE(waitFor([&] { return ended; }));
    ASSERT_EQ(w.currentStep(), 4) << w.errorMessage().value_or("").toStdString();

    const QString all = lines.join('\n');
    // Covers both codes, the passwords derived from them and the home password. The last is
    // trimmed so that it is still found if a log line had dropped its outer spaces.
    for (const QString& secretText :
         {QString("AB12"), QString("AB12A1B2C3"), QString("ZQ34"), QString("ZQ34D4E5F6"), kHomePassword.trimmed()})
        EXPECT_FALSE(all.contains(secretText)) << secretText.toStdString();
}

TEST_F(ProvisioningTest, WizardClosedMidRunIsNotTouchedAndTheRunEnds)
{
    // The frame answers the code late; the wizard is gone by then.
    auto frame = addFrame("Tavelo-A1B2C3");
    // The code is accepted only after a delay of 30, which leaves time to destroy the wizard. The
    // casts to quint8 matter where char is signed: 0x99 would otherwise read as -103 and never
    // equal 153.
    frame->onWrite = [](const FakeWrite& w, FakeConnection& c) {
        if (w.characteristic == FrameBleService::offlineControlUuid && static_cast<quint8>(w.value[0]) == 0x99)
            c.notify(FrameBleService::offlineControlUuid, bleBytes({0x99, 0x01}), 30);
        if (w.characteristic == FrameBleService::offlineControlUuid && static_cast<quint8>(w.value[0]) == 0x88)
            c.notify(FrameBleService::offlineControlUuid, bleBytes({0x88, 0x01}));
    };
    auto& w = onSettingsStep();
    w.primaryButton()->click();
    // The connection marks the point where the run is under way but the code is still unanswered,
    // which is the moment to close the wizard.
    ASSERT_TRUE(waitFor([&] { return frame->connects == 1; }));
    // From here on w refers to a destroyed object, so the remaining checks use only the registry
    // and the recorded completions.
    wizard.reset();
    // The registration finishes on its own; nothing reaches the destroyed wizard.
    EXPECT_TRUE(waitFor([&] { return app->frames().getFrame("A1B2C3").has_value(); }));
    EXPECT_TRUE(completions.isEmpty());
}
