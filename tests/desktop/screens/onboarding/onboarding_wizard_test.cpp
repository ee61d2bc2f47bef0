// The add-frame wizard's sheet, step machine, step 0 (finding and pairing a
// frame) and step 1 (frame settings), on fakes.

#include "tests/desktop/screens/onboarding/onboarding_test_fixture.h"

#include "tavelo_desktop/screens/settings/server_settings_content.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/widgets/confirm_dialog.h"
#include "tavelo_desktop/widgets/side_sheet.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tests/support/widget_look.h"

#include <QToolButton>

using namespace tavelo;
using namespace tavelo::testing;

namespace {

// Adds nothing to the fixture and only gives these tests a suite name of their own.
class WizardTest : public OnboardingFixture
{};

} // namespace

// --- the sheet and the step machine ------------------------------------------------

TEST_F(WizardTest, SheetOpensAtTheRightEdgeAndAnswersNoneWhenClosed)
{
    QWidget window;
    window.resize(1400, 900);
    window.show();
    // Two layers are needed: the outer one tells that the sheet has answered at all, the inner one
    // whether the answer is a frame. A single optional could not tell "closed without a frame"
    // from "still open".
    std::optional<std::optional<FrameConfig>> answer;
    auto task = showOnboardingSideSheet(&window, services(), seams);
    QCoro::connect(std::move(task), &window, [&](std::optional<FrameConfig> frame) { answer = frame; });
    auto* sheet = window.findChild<SideSheet*>();
    ASSERT_NE(sheet, nullptr);
    // The panel is 520 wide in a window of 1400, so its resting place is x = 880. The position is
    // waited for and not read once, because the sheet may still be moving.
    ASSERT_TRUE(waitFor([&] { return sheet->panel()->x() == 1400 - 520; }));
    EXPECT_EQ(sheet->panel()->width(), 520);
    auto* wizard = window.findChild<OnboardingWizardScreen*>();
    ASSERT_NE(wizard, nullptr);
    ASSERT_TRUE(waitFor([&] { return !wizard->isScanning(); }));

    // A click beside the sheet does not close it.
    QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(100, 100));
    QCoreApplication::processEvents();
    EXPECT_FALSE(sheet->isClosing());

    wizard->closeButton()->click();
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    EXPECT_FALSE(answer->has_value());
}

TEST_F(WizardTest, HeaderDotsAndButtonFollowTheModeAndStep)
{
    addFrame("Tavelo-A1B2C3");
    auto& w = open();
    EXPECT_EQ(w.closeButton()->toolTip(), "Close");
    EXPECT_EQ(w.dotLabels(), QStringList({"Select", "Configure", "Connect"}));
    EXPECT_FALSE(w.backButton()->isVisible());
    EXPECT_EQ(w.primaryButton()->text(), "Continue");

    // Four characters are enough to leave step 0 without pressing the button.
    selectAndType(0, "AB12");
    ASSERT_TRUE(reachesStep(1));
    EXPECT_TRUE(w.dotReached(0) && w.dotShowsCheck(0));
    // The current step counts as reached but has no check mark yet; the mark comes only with steps
    // already passed.
    EXPECT_TRUE(w.dotReached(1) && !w.dotShowsCheck(1));
    EXPECT_FALSE(w.dotReached(2));
    EXPECT_EQ(w.primaryButton()->text(), "Set Up Frame");
    EXPECT_TRUE(w.backButton()->isVisible());

    w.setMode(FrameMode::home);
    // The button changes along with the dots: in home mode step 1 is no longer the last step
    // before set-up, so "Set Up Frame" gives way to "Continue".
    EXPECT_EQ(w.dotLabels(), QStringList({"Select", "Configure", "Photos", "Connect"}));
    EXPECT_EQ(w.primaryButton()->text(), "Continue");
    w.setMode(FrameMode::standalone);
    EXPECT_EQ(w.dotLabels().size(), 3);

    // An empty name disables the button.
    w.frameNameField()->selectAll();
    QTest::keyClick(w.frameNameField(), Qt::Key_Backspace);
    EXPECT_FALSE(w.primaryButton()->isEnabled());
}

TEST_F(WizardTest, ContinueOnStepZeroNeedsAFrameAndACompleteCredential)
{
    addFrame("Tavelo-A1B2C3");
    seams.timings.autoConfirmMs = 600000; // only the button confirms here
    auto& w = open();
    EXPECT_FALSE(w.primaryButton()->isEnabled());
    // The code is typed before a frame is chosen to show that a complete credential alone is not
    // enough.
    QTest::keyClicks(w.codeField(), "AB12");
    EXPECT_FALSE(w.primaryButton()->isEnabled()); // no frame selected
    w.tapTile(0);
    EXPECT_TRUE(w.primaryButton()->isEnabled());

    w.setUseFullPassword(true);
    EXPECT_EQ(w.codeField()->text(), ""); // the switch empties the code
    // The leading space makes eight typed characters but only seven that count. After "h " the
    // field holds " abcdefgh ", which trims to the required eight.
    QTest::keyClicks(w.fullPasswordField(), " abcdefg");
    EXPECT_FALSE(w.primaryButton()->isEnabled()); // 7 characters
    QTest::keyClicks(w.fullPasswordField(), "h ");
    EXPECT_TRUE(w.primaryButton()->isEnabled());

    // A typed name counts in any case, but only with the prefix.
    w.setUseFullPassword(false);
    w.setManualEntry(true);
    QTest::keyClicks(w.manualCodeField(), "ZZ99");
    // Blanks around the name and its letter case are ignored. This only enables the button; the
    // confirmation looks at the name more strictly when a code has to be turned into a password.
    QTest::keyClicks(w.manualSsidField(), "  TAVELO-x");
    EXPECT_TRUE(w.primaryButton()->isEnabled());
    w.manualSsidField()->setText("Frame-1");
    EXPECT_FALSE(w.primaryButton()->isEnabled());
}

TEST_F(WizardTest, ClosingWhileIdleAnswersNoneWithoutAQuestion)
{
    // The close button, and Escape from the keyboard.
    for (const bool escape : {false, true}) {
        // The list belongs to the fixture and not to the wizard, so the entry from the first way
        // of closing would otherwise still be there in the second round.
        completions.clear();
        auto& w = open();
        if (escape)
            QTest::keyClick(&w, Qt::Key_Escape);
        else
            w.closeButton()->click();
        ASSERT_EQ(completions.size(), 1);
        EXPECT_FALSE(completions[0].has_value());
        EXPECT_FALSE(w.isShown());
        EXPECT_EQ(dialogOf<ConfirmDialog>(), nullptr);
    }
}

TEST_F(WizardTest, ClosingWhileConfiguringAsksFirst)
{
    // The frame answers the pairing code only when the test lets it, so the configuration is still running.
    auto frame = addFrame("Tavelo-A1B2C3");
    // Raised so far that the wait for the pairing answer cannot run out while the question dialogs
    // are opened and closed below.
    FrameBleService::timings().verifyAnswer = 600000;
    // A QPointer turns null when the connection is destroyed, which the ASSERT before its use
    // would catch.
    QPointer<FakeConnection> codeAsked;
    // Replaces the handler from addFrame(): the pairing command 0x99 is only remembered and not
    // answered, while the hand-off 0x88 is answered at once so that the run can finish later.
    frame->onWrite = [&codeAsked](const FakeWrite& write, FakeConnection& connection) {
        if (write.characteristic != FrameBleService::offlineControlUuid || write.value.isEmpty())
            return;
        if (static_cast<quint8>(write.value[0]) == 0x99)
            codeAsked = &connection;
        else if (static_cast<quint8>(write.value[0]) == 0x88)
            connection.notify(FrameBleService::offlineControlUuid, bleBytes({0x88, 0x01}));
    };
    auto& w = open();
    selectAndType(0, "AB12");
    ASSERT_TRUE(reachesStep(1));
    // The mode is still standalone, so leaving step 1 starts the configuration directly.
    w.nextStep();
    ASSERT_TRUE(waitFor([&] { return w.isConfiguring() && frame->connects >= 1; }));
    EXPECT_TRUE(w.primaryButton()->isBusy());

    // Both ways of declining, the button and dismissing the dialog, must leave the wizard open and
    // the run untouched.
    for (const bool dismiss : {false, true}) {
        w.closeButton()->click();
        ConfirmDialog* question = nullptr;
        ASSERT_TRUE(waitFor([&] { return (question = dialogOf<ConfirmDialog>()) != nullptr; }));
        EXPECT_EQ(question->windowTitle(), "Setup is still in progress");
        EXPECT_TRUE(question->findChild<QLabel*>("confirmBody")->text().startsWith("Your frame is being configured"));
        EXPECT_EQ(question->cancelButton()->text(), "Keep setting up");
        EXPECT_EQ(question->confirmButton()->text(), "Leave anyway");
        if (dismiss)
            question->reject(); // Escape or the window's close
        else
            question->cancelButton()->click();
        ASSERT_TRUE(waitFor([&] { return dialogOf<ConfirmDialog>() == nullptr; }));
        // Lets queued work run, so that a completion sent by mistake would be recorded before the
        // list is found empty.
        QCoreApplication::processEvents();
        EXPECT_TRUE(w.isShown());
        EXPECT_TRUE(completions.isEmpty());
    }

    w.closeButton()->click();
    ConfirmDialog* question = nullptr;
    ASSERT_TRUE(waitFor([&] { return (question = dialogOf<ConfirmDialog>()) != nullptr; }));
    question->confirmButton()->click();
    ASSERT_TRUE(waitFor([&] { return completions.size() == 1; }));
    EXPECT_FALSE(completions[0].has_value());

    // The run goes on without the wizard once the frame answers, and ends.
    ASSERT_TRUE(codeAsked);
    // The late answer releases the configuration that was waiting. The frame then turns up under
    // "A1B2C3", the part of its name behind the dash.
    codeAsked->notify(FrameBleService::offlineControlUuid, bleBytes({0x99, 0x01}));
    EXPECT_TRUE(waitFor([&] { return app->frames().getFrame("A1B2C3").has_value(); }));
    // The wizard has already answered with no frame, so the end of the run must not report a
    // second time.
    EXPECT_EQ(completions.size(), 1);
}

TEST_F(WizardTest, ClosingEndsOnlyTheWizardsPresenceSubscription)
{
    int earlier = 0;
    // The handle has to stay in scope, and the listener is registered before the wizard opens so
    // that it can be told apart from the wizard's own.
    const Subscription earlierHeard =
        presence.discoveredFramesChanged.subscribe([&](const DiscoveredFrames&) { ++earlier; });
    // Taken with only the earlier listener present. Returning to exactly this number shows that
    // the wizard removed its own subscription and nothing else.
    const int listeners = presence.discoveredFramesChanged.count();
    addFrame("Tavelo-A1B2C3");
    auto& w = open();
    EXPECT_GE(earlier, 1); // the earlier listener keeps hearing while the wizard is open
    EXPECT_EQ(w.tileNames(), QStringList({"Tavelo-A1B2C3"}));
    w.closeButton()->click();
    wizard.reset();
    earlier = 0;
    EXPECT_EQ(presence.discoveredFramesChanged.count(), listeners);
    // Notified by hand after the counter was set to 0, so a result of 1 means the remaining
    // listener was called exactly once.
    presence.discoveredFramesChanged.notify(DiscoveredFrames());
    EXPECT_EQ(earlier, 1);
}

TEST_F(WizardTest, ResetKeepsIntervalAndOrientationAndEmptiesTheRest)
{
    addFrame("Tavelo-A1B2C3");
    auto& w = open();
    selectAndType(0, "AB12");
    ASSERT_TRUE(reachesStep(1));
    // 240 minutes and landscape both differ from the defaults of one hour and portrait, so a reset
    // to the defaults could not pass as having kept them.
    w.setIntervalMinutes(240);
    w.setOrientation("landscape");
    w.setMode(FrameMode::home);
    w.homeSsidField()->setText("Home");
    w.homePasswordField()->setText("secret-1");

    w.resetWizardState();
    EXPECT_EQ(w.currentStep(), 0);
    EXPECT_EQ(w.intervalMinutes(), 240);
    EXPECT_EQ(w.orientation(), "landscape");
    EXPECT_EQ(w.mode(), FrameMode::standalone);
    EXPECT_EQ(w.homeSsidField()->text(), "");
    EXPECT_EQ(w.homePasswordField()->text(), "");
    EXPECT_EQ(w.codeField()->text(), "");
    EXPECT_EQ(w.frameName(), "");
    EXPECT_FALSE(w.selectedDevice().has_value());
    // Confirming by itself is armed again after a reset, unlike after going back, where it stays
    // off.
    EXPECT_TRUE(w.autoConfirmCode());
}

TEST_F(WizardTest, SavedHomeWifiFillsTheFields)
{
    struct Case {
        const char* what;
        std::optional<QString> stored;
        std::optional<QString> plain;
        QString expected;
    };
    const Case cases[] = {
        {"credential store", QString("from-store"), QString("old-plain"), "from-store"},
        {"plain preference of an earlier installation", std::nullopt, QString("old-plain"), "old-plain"},
        {"nothing saved", std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prefs.store.setValue("wifi_ssid", "HomeNet");
        // Both places are emptied first, because values saved by the previous case would otherwise
        // decide this one. When both hold a password, the credential store wins.
        runTask(SecretStore::instance().remove("wifi_password"));
        prefs.store.remove("wifi_password");
        if (c.stored)
            runTask(keepSecret(SecretStore::instance(), QStringLiteral("wifi_password"), *c.stored,
                               QStringLiteral("a secret")));
        if (c.plain)
            prefs.store.setValue("wifi_password", *c.plain);
        auto& w = open(false);
        // The saved values arrive asynchronously. The wait is on the network name, since in the
        // last case an empty password could not be told from one that has not been loaded yet.
        ASSERT_TRUE(waitFor([&] { return w.homeSsidField()->text() == "HomeNet"; }));
        EXPECT_EQ(w.homePasswordField()->text(), c.expected);
    }
}

TEST_F(WizardTest, FirmwarePreCacheIsLoggedEitherWay)
{
    open(false);
    EXPECT_TRUE(waitFor([&] { return logged("[Onboarding] Firmware pre-cached: stable + preview ready"); }));
    // The seam reads this member when it is called, so setting it before the second open() makes
    // only that wizard's pre-cache fail.
    preCacheError = "feed unreachable";
    open(false);
    EXPECT_TRUE(waitFor([&] { return logged("[Onboarding] Firmware pre-cache error: feed unreachable"); }));
}

// --- step 0 ----------------------------------------------------------------------

TEST_F(WizardTest, DiscoveredFramesAreCountedAndListed)
{
    addFrame("Tavelo-A1B2C3");
    auto& w = open();
    EXPECT_EQ(w.selectBody(), "frames");
    EXPECT_EQ(w.foundCountText(), "1 frame found");
    EXPECT_FALSE(w.errorMessage().has_value());
    EXPECT_FALSE(w.confirmBox()->isVisible());
    addFrame("Tavelo-D4E5F6", {}, {}, "22:22:22:22:22:22");
    // The first scan has already ended, so the second frame is announced directly and the list has
    // to follow without a rescan.
    ble.central.advertise(
        {{{"22:22:22:22:22:22", "Tavelo-D4E5F6"}, "Tavelo-D4E5F6", {FrameBleService::serviceUuid}, -60}});
    ASSERT_TRUE(waitFor([&] { return w.tileNames().size() == 2; }));
    EXPECT_EQ(w.foundCountText(), "2 frames found");
    QCoreApplication::processEvents();
    int tiles = 0;
    // Counts only labels that are visible, as findChildren() also returns hidden ones. Each true
    // adds 1 to the total.
    for (QLabel* label : w.findChildren<QLabel*>("tileName"))
        tiles += label->isVisible();
    EXPECT_EQ(tiles, 2);
    int ready = 0;
    for (QLabel* label : w.findChildren<QLabel*>())
        ready += label->text() == "Ready to connect" && label->isVisible();
    EXPECT_EQ(ready, 2);
}

TEST_F(WizardTest, SelectingProposesANameAndFocusesTheCode)
{
    addFrame("Tavelo-A1B2C3");
    auto& w = open();
    // Qt reports a focus widget only for an active window, so without this the wait for the code
    // field could not succeed.
    w.activateWindow();
    w.tapTile(0);
    // The proposal is "Frame " followed by what stands behind the dash in the advertised name.
    EXPECT_EQ(w.frameName(), "Frame A1B2C3");
    EXPECT_EQ(w.selectedDeviceName(), "Tavelo-A1B2C3");
    EXPECT_TRUE(w.confirmBox()->isVisible());
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == w.codeField(); }));
}

TEST_F(WizardTest, FourthCodeCharacterConfirmsAfterThePauseUnlessOneIsDeleted)
{
    addFrame("Tavelo-A1B2C3");
    auto& w = open();
    w.tapTile(0);
    QTest::keyClicks(w.codeField(), "AB12");
    QTest::keyClick(w.codeField(), Qt::Key_Backspace); // within the pause
    // Three times the pause of 40 ms, long enough that a confirmation not cancelled by the
    // Backspace would have happened.
    QTest::qWait(seams.timings.autoConfirmMs * 3);
    EXPECT_EQ(w.currentStep(), 0);

    QTest::keyClicks(w.codeField(), "2");
    EXPECT_EQ(w.currentStep(), 0); // not at once
    ASSERT_TRUE(reachesStep(1));

    // Back with the code still in the field does not confirm again, even on a new fourth character.
    w.previousStep();
    EXPECT_EQ(w.currentStep(), 0);
    // Going back switches the automatic confirmation off. Otherwise the user would be carried
    // forward again by the code that is still in the field.
    EXPECT_FALSE(w.autoConfirmCode());
    QTest::keyClick(w.codeField(), Qt::Key_Backspace);
    QTest::keyClicks(w.codeField(), "3");
    QTest::qWait(seams.timings.autoConfirmMs * 3);
    EXPECT_EQ(w.currentStep(), 0);
}

TEST_F(WizardTest, RescanDropsTheSelectionAndKeepsTheCode)
{
    addFrame("Tavelo-A1B2C3");
    seams.timings.autoConfirmMs = 600000;
    auto& w = open();
    // Three characters only, so that the code is incomplete and the wizard stays on step 0.
    selectAndType(0, "AB1");
    w.rescanButton()->click();
    // Checked before waiting for the scan, which shows that the selection is dropped as soon as
    // the rescan starts and not when its results come in.
    EXPECT_FALSE(w.selectedDevice().has_value());
    ASSERT_TRUE(waitFor([&] { return !w.isScanning(); }));
    EXPECT_EQ(w.codeField()->text(), "AB1");
}

TEST_F(WizardTest, CodeFieldTakesFourLettersOrDigitsInUpperCase)
{
    addFrame("Tavelo-A1B2C3");
    // The field holds a full code after this typing, and with the short pause the wizard could
    // move on during the checks.
    seams.timings.autoConfirmMs = 600000;
    auto& w = open();
    w.tapTile(0);
    // The dash, the space and the dot are dropped and letters become capitals, giving A, B, 1 and
    // 2. The final "c" would be a fifth character and is refused.
    QTest::keyClicks(w.codeField(), "a-b 1.2c");
    EXPECT_EQ(w.codeField()->text(), "AB12");
    EXPECT_EQ(w.manualCodeField()->text(), "AB12"); // one code, both boxes
}

TEST_F(WizardTest, ConfirmationBuildsThePasswordOrSaysWhatIsWrong)
{
    struct Case {
        const char* what;
        const char* advertised; // empty: typed into the manual box
        const char* typed;
        bool fullPassword;
        const char* credential;
        std::optional<QString> error;
        QString frameName;
        QString manualText; // the typed name after confirmation
    };
    // A name found by scanning keeps its case, so "Tavelo-a1b2c3" proposes "Frame a1b2c3", while a
    // typed name is put into capitals behind the prefix. Deriving a password from a code needs a
    // name in the full form. A full password needs no derivation, so it works with the wake name
    // and with the short "tavelo-a1b" too.
    const Case cases[] = {
        {"code with a discovered frame", "Tavelo-a1b2c3", "", false, "AB12", {}, "Frame a1b2c3", ""},
        {"wake name cannot give a password", "TaveloWake-A1B2C3", "", false, "AB12",
         QString("Could not derive password from frame name"), "Frame A1B2C3", ""},
        {"wake name with the full password", "TaveloWake-A1B2C3", "", true, "abcdefgh", {}, "Frame A1B2C3", ""},
        {"typed name in lower case", "", "tavelo-a1b2c3", false, "AB12", {}, "Frame A1B2C3", "Tavelo-A1B2C3"},
        {"typed name too short for a code", "", "tavelo-a1b", false, "AB12", QString("Invalid frame Wi-Fi name format"),
         "", "Tavelo-A1B"},
        {"typed name too short with a password", "", "tavelo-a1b", true, "ABCDEFGH", {}, "Frame A1B", "Tavelo-A1B"},
        {"typed name without the prefix", "", "Frame-A1B2C3", false, "AB12",
         QString("Please enter the frame Wi-Fi name — it looks like Tavelo-A1B2C3"), "", "Frame-A1B2C3"},
    };
    seams.timings.autoConfirmMs = 600000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ble.central.peripherals.clear();
        // The frame of the previous case has to be forgotten, or it would still be listed. The
        // timings are set again after the reset, as the fixture's constructor does.
        presence.reset();
        presence.timings().cycleGap = 600000;
        presence.timings().adapterPoll = 1;
        // Tests the first character, so an empty string means that no frame is on the air and the
        // manual box is used.
        if (*c.advertised)
            addFrame(c.advertised);
        auto& w = open();
        if (*c.advertised)
            w.tapTile(0);
        else
            w.setManualEntry(true);
        if (*c.typed)
            QTest::keyClicks(w.manualSsidField(), c.typed);
        // The switch comes before the typing because changing the kind of credential empties the
        // code.
        w.setUseFullPassword(c.fullPassword);
        // The ordinary code field serves the manual cases too, since both boxes share one code.
        QTest::keyClicks(c.fullPassword ? w.fullPasswordField() : w.codeField(), c.credential);
        // Called directly and not through the button, which stays disabled for input such as a
        // name without the prefix and would hide the message.
        runTask(w.confirmSelection());
        EXPECT_EQ(w.errorMessage(), c.error);
        EXPECT_EQ(w.currentStep(), c.error ? 0 : 1);
        // An empty name in the table means there is nothing to compare, as in the cases that fail
        // before a name is proposed.
        if (!c.frameName.isEmpty()) {
            EXPECT_EQ(w.frameName(), c.frameName);
        }
        // The typed name is rewritten even when the confirmation fails: "tavelo-a1b" becomes
        // "Tavelo-A1B" beside its error. A name without the prefix is left alone.
        if (*c.typed) {
            EXPECT_EQ(w.manualSsidField()->text(), c.manualText);
        }
    }
}

// The inputs are examined in order, frame before credential. With nothing entered, only the
// missing frame is reported, and each later part supplies just enough to reach the next message.
TEST_F(WizardTest, ConfirmationChecksTheInputItNeeds)
{
    addFrame("Tavelo-A1B2C3");
    seams.timings.autoConfirmMs = 600000;
    auto& w = open();
    runTask(w.confirmSelection());
    EXPECT_EQ(w.errorMessage(), "Please select a frame");
    w.tapTile(0);
    QTest::keyClicks(w.codeField(), "AB");
    runTask(w.confirmSelection());
    EXPECT_EQ(w.errorMessage(), "Please enter the 4-character code shown on the frame");
    w.setUseFullPassword(true);
    // Seven characters, one short of the eight that a full password needs.
    QTest::keyClicks(w.fullPasswordField(), "ABCDEFG");
    runTask(w.confirmSelection());
    EXPECT_EQ(w.errorMessage(), "Please enter the full password from the frame");
}

TEST_F(WizardTest, BluetoothProblemsAreExplained)
{
    struct Case {
        const char* what;
        // Applied to a central that has just been put back into working order, so that each case
        // has exactly one thing wrong.
        std::function<void(FakeBleCentral&)> setUp;
        QString message;
    };
    const Case cases[] = {
        {"not supported", [](FakeBleCentral& c) { c.supported = false; },
         "Bluetooth Low Energy is not supported on this device."},
        {"adapter off", [](FakeBleCentral& c) { c.state = BleAdapterState::off; },
         "Bluetooth is turned off. Please enable Bluetooth in your system settings and try again."},
        {"adapter missing", [](FakeBleCentral& c) { c.state = BleAdapterState::unavailable; },
         "Bluetooth adapter not found. Please check your Bluetooth hardware."},
        {"no answer in time", [](FakeBleCentral& c) { c.state = BleAdapterState::unknown; },
         "Bluetooth is not ready. Please check your Bluetooth settings."},
        {"asking fails", [](FakeBleCentral& c) { c.stateError = "denied"; },
         "Unable to access Bluetooth. Check that Bluetooth is turned on for THIS COMPUTER, then try again. (The frame "
         "turns its own Bluetooth on automatically while it shows the setup screen.)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fake central is shared by all the cases, and a fault set by one would remain for the
        // next.
        ble.central.supported = true;
        ble.central.state = BleAdapterState::on;
        ble.central.stateError.clear();
        // Clears what the presence service learned about the adapter in the previous case before
        // the new fault is set.
        presence.reset();
        presence.timings().adapterPoll = 1;
        c.setUp(ble.central);
        auto& w = open();
        EXPECT_EQ(w.errorMessage(), c.message);
        // Typing the frame's name needs no scan, so the manual box opens by itself whenever
        // Bluetooth cannot be used.
        EXPECT_EQ(w.selectBody(), "manual");
        EXPECT_TRUE(w.manualBox()->isVisible());
    }
}

TEST_F(WizardTest, NothingFoundAfterTheWait)
{
    auto& w = open();
    EXPECT_EQ(w.errorMessage(),
              "No Tavelo frames found nearby. Make sure your frame is awake and Bluetooth is enabled.");
    // Unlike with a Bluetooth problem, the manual box does not open by itself here: the radio
    // works and another scan may still find a frame.
    EXPECT_EQ(w.selectBody(), "none");
    // The message names 8 seconds even though the scan steps are shortened in these tests, so it
    // says nothing about how long this test waits.
    EXPECT_TRUE(logged("[Onboarding] Waiting for BLE scan results (up to 8s)..."));
    // "Can't find it?" opens the manual box; a frame found later is listed but the typed name counts.
    w.setManualEntry(true);
    EXPECT_EQ(w.selectBody(), "manual");
}

TEST_F(WizardTest, ShowOnFrameAsksTheFrameForItsQrCode)
{
    auto frame = addFrame("Tavelo-A1B2C3");
    auto& w = open();
    w.tapTile(0);
    w.showOnFrameButton()->click();
    // This line is logged at the end of the exchange, so the recorded writes can be read after it.
    // The fake frame sends no reply to this command, which shows that success does not depend on
    // one.
    ASSERT_TRUE(waitFor([&] { return logged("[Onboarding] ✅ QR code displayed on frame"); }));
    ASSERT_FALSE(frame->writes.isEmpty());
    // The request is the single byte 0x97 with nothing behind it.
    EXPECT_EQ(frame->writes.last().value, bleBytes({0x97}));
    EXPECT_TRUE(logged("[Onboarding] Requesting QR code display on Tavelo-A1B2C3"));
}

// --- step 1 ----------------------------------------------------------------------

TEST_F(WizardTest, SettingsStepStartsWithTheDefaultsAndFollowsTheChoices)
{
    addFrame("Tavelo-A1B2C3");
    auto& w = open();
    selectAndType(0, "AB12");
    ASSERT_TRUE(reachesStep(1));
    EXPECT_EQ(w.frameNameField()->text(), "Frame A1B2C3");
    // Collects all the chips marked as selected and not just the first, so that a chip which
    // stayed selected after another was clicked would make the comparison fail.
    auto selectedChips = [&] {
        QStringList out;
        for (QPushButton* chip : w.findChildren<QPushButton*>("intervalChip"))
            if (chip->property("selected").toBool())
                out << chip->text();
        return out;
    };
    EXPECT_EQ(selectedChips(), QStringList({"1h"}));
    EXPECT_EQ(w.orientation(), "portrait");
    EXPECT_EQ(w.mode(), FrameMode::standalone);
    EXPECT_FALSE(w.serveLocationPickerShown());

    // The values lie on both sides of the battery hint: 5 and 15 minutes show it, 30 minutes and
    // 24 hours do not.
    for (const auto& [label, hint] :
         {std::pair{"5m", "Frequent changes use more battery — expect to charge more often."},
          std::pair{"15m", "Frequent changes use more battery — expect to charge more often."},
          std::pair{"30m", "You can change this any time in the frame's settings."},
          std::pair{"24h", "You can change this any time in the frame's settings."}}) {
        for (QPushButton* chip : w.findChildren<QPushButton*>("intervalChip"))
            if (chip->text() == label)
                chip->click();
        EXPECT_EQ(selectedChips(), QStringList({label}));
        EXPECT_EQ(w.intervalHintText(), hint);
    }
    // The last chip clicked was "24h", and 24 × 60 gives 1440 minutes.
    EXPECT_EQ(w.intervalMinutes(), 1440);

    w.setMode(FrameMode::home);
    // Where the photos are served from matters only in home mode, so the picker appears with the
    // switch and was hidden before it.
    EXPECT_TRUE(w.serveLocationPickerShown());
    EXPECT_EQ(w.serveLocationRemoteTitle(), "A separate server");
    // An empty result means that no label in the wizard has its text cut off.
    EXPECT_EQ(clippedLabels(&w), "");
    saveScreenShot(w, "onboarding-step1-home");
}

TEST_F(WizardTest, RemoteServerRowNamesItsHost)
{
    struct Case {
        QString address;
        QString title;
    };
    // Loopback only: a server that answers and one that is not there.
    const Case cases[] = {
        {remote.baseUrl().toString(), "Your server · 127.0.0.1:" + QString::number(remote.port())},
        {"http://localhost/", "Your server · localhost"},
    };
    for (const Case& c : cases) {
        // Gives the peer an answer for whatever the provider asks while it changes to the remote
        // mode.
        remote.setFallback(HttpAnswer::json("{}"));
        auto& provider = app->serverProvider();
        runTask(provider.setMode(ServerMode::remote, c.address, QString("k")));
        auto& w = open(false);
        w.setMode(FrameMode::home);
        EXPECT_EQ(w.serveLocationRemoteTitle(), c.title);
    }
}

TEST_F(WizardTest, ThisComputerSwitchesBackFromARemoteServerOnly)
{
    auto& provider = app->serverProvider();
    auto& w = open(false);
    w.setMode(FrameMode::home);
    runTask(w.tapThisComputer()); // already standalone: nothing happens
    EXPECT_EQ(provider.mode(), ServerMode::standalone);

    // Switched behind the wizard's back while it is open, so the tap below has to go by the
    // provider's current mode and not by the one from when the wizard opened.
    runTask(provider.setMode(ServerMode::remote, remote.baseUrl().toString(), QString("k")));
    ASSERT_EQ(provider.mode(), ServerMode::remote);
    runTask(w.tapThisComputer());
    EXPECT_EQ(provider.mode(), ServerMode::standalone);
    EXPECT_EQ(w.serveLocationRemoteTitle(), "A separate server");
}

TEST_F(WizardTest, ServerSettingsDialogIsLargeAndLeavesThePickerAsItWas)
{
    auto& w = open(false);
    w.setMode(FrameMode::home);
    bool ended = false;
    // Connected and not run to its end, because the task finishes only when the dialog closes, and
    // the test still has to inspect and close that dialog.
    QCoro::connect(w.openServerSettingsDialog(), &w, [&] { ended = true; });
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] { return (dialog = dialogOf<QDialog>("serverSettingsDialog")) != nullptr; }));
    EXPECT_EQ(dialog->size(), QSize(760, 620));
    EXPECT_NE(dialog->findChild<ServerSettingsContent*>(), nullptr);
    dialog->reject();
    ASSERT_TRUE(waitFor([&] { return ended; }));
    // Closing the dialog without a change must leave both the provider's mode and the row in the
    // picker as they were.
    EXPECT_EQ(app->serverProvider().mode(), ServerMode::standalone);
    EXPECT_EQ(w.serveLocationRemoteTitle(), "A separate server");
}

TEST_F(WizardTest, StepsLookFinished)
{
    // Applied before the wizard is built, so that the check for clipped text and the screenshots
    // use the application's own look.
    theme::applyTheme(*qApp);
    addFrame("Tavelo-A1B2C3");
    addFrame("Tavelo-D4E5F6", {}, {}, "22:22:22:22:22:22");
    seams.timings.autoConfirmMs = 600000;
    auto& w = open();
    w.tapTile(1);
    // One character short of a full code, so the screenshot shows step 0 with a frame selected and
    // the code half typed.
    QTest::keyClicks(w.codeField(), "AB1");
    QCoreApplication::processEvents();
    EXPECT_EQ(clippedLabels(&w), "");
    saveScreenShot(w, "onboarding-step0-frames");

    w.setUseFullPassword(true);
    // Four characters are too few for a full password, so confirming fails and the second picture
    // shows the error text in the layout.
    QTest::keyClicks(w.fullPasswordField(), "abcd");
    runTask(w.confirmSelection());
    EXPECT_EQ(clippedLabels(&w), "");
    saveScreenShot(w, "onboarding-step0-error");
}
