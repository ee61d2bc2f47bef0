// The frame screen's header: name editing, the status facts with their
// colours, the chips, the troubleshooting link and the firmware window with
// its reopening after a connect.

#include "tests/desktop/screens/frame_detail/frame_detail_fixture.h"

#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/widget_look.h"

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace tavelo;
using namespace tavelo::testing;

namespace {

// Each test here builds the header by itself over the fixture's services, drives its widgets with
// clicks and keys, and reads back its text, colours and chips. What the header calls back for
// lands in plain members (a counter, two lists), and guideAnswer decides how a connect ends. The
// services must be started before build(), which reads them, and a firmware list has to be
// published before the header that should show it. Frame facts reach the header through its
// controller, so a test can change them later by updating the controller.
class HeaderTest : public FrameDetailFixture
{
protected:
    // A 404 here is also how the tabs' tests play being away from an access point. Tests that need
    // a connection hand the controller a context themselves.
    HeaderTest() { framePeer.answer("GET", "/transfer_info", HttpAnswer::text("", 404)); }

    // The header is built on a reference to the controller, so the order of the members matters:
    // they are destroyed in reverse, the header first. Moving a Built moves just the pointers, so
    // that reference stays good.
    struct Built {
        std::unique_ptr<FrameDetailController> controller;
        std::unique_ptr<FrameDetailHeader> header;
    };

    // A header alone over the services, with recorders for what it calls back.
    Built build(const FrameConfig& f, std::optional<FrameServerStatus> status = std::nullopt)
    {
        Built b;
        b.controller = std::make_unique<FrameDetailController>(services->connectionDetector(), services->frames(), f,
                                                               [](const std::optional<QString>&) { return false; });
        FrameDetailHeader::Actions actions;
        // The count goes up in the plain lambda, before the coroutine is made, so it counts
        // connects that were asked for, whatever their result.
        actions.onConnect = [this]() -> QCoro::Task<bool> {
            ++connects;
            // The result goes in as a parameter because a coroutine copies its parameters into its
            // own frame. A capture would live in this temporary lambda, which is gone once the
            // statement ends. It also fixes guideAnswer at the moment of the call.
            return [](bool result) -> QCoro::Task<bool> { co_return result; }(guideAnswer);
        };
        actions.openGuide = [this](const QString& path) { openedGuides << path; };
        actions.onSaveFailed = [this](const QString& error) { failures << error; };
        // Without a status the action stays unset, and the header has just the frame's record to
        // go by. The lambda copies the status, as it is called after build() has returned.
        if (status)
            actions.frameStatus = [status](const QString&) { return status; };
        FirmwareDialogSeams dialogSeams;
        dialogSeams.gate = &services->frameGate();
        b.header = std::make_unique<FrameDetailHeader>(*b.controller, *firmware, services->photoServer(), clock,
                                                       actions, dialogSeams, 20);
        b.header->resize(900, 90);
        // isVisible() is true only when the parents are shown too, so without this every check
        // that a chip or link is visible would fail.
        b.header->show();
        return b;
    }

    // The firmware list the cache fetches: newest first.
    void publish(std::initializer_list<std::pair<const char*, bool>> releases)
    {
        Json rows = Json::array();
        for (const auto& [version, preview] : releases)
            rows.push_back({{"version", version},
                            {"storage_path", std::string(version) + "/firmware_13_inch.bin"},
                            {"display_model", "13_inch"},
                            {"is_preview", preview}});
        // The handler takes its own copy of the body, since it answers requests after this
        // method's locals are gone.
        const QByteArray body = QByteArray::fromStdString(rows.dump());
        // The list is given out for the 13 inch model alone. A request for another model gets an
        // empty array, so a chip in a test also shows that the right model was asked for.
        firmwareBackend.handle("GET", "/rest/v1/firmware_updates", [body](const RecordedRequest& r) {
            return r.query.queryItemValue("display_model") == "eq.13_inch" ? HttpAnswer::json(body)
                                                                           : HttpAnswer::json("[]");
        });
        firmwareBackend.setFallback(HttpAnswer::text("", 404));
        // Runs last, once the answers are in place, so that the releases are loaded before a test
        // builds its header.
        runTask(firmware->initialize());
    }

    // One entry per run, so a test can look at the first fact without cutting the joined line at
    // its separators.
    static QStringList runTexts(const FrameDetailHeader& header)
    {
        QStringList texts;
        for (const StatusFactsLine::Run& run : header.statusFacts()->runs())
            texts << run.text;
        return texts;
    }

    // Connects asked for, including those that end without a connection.
    int connects = 0;
    QStringList failures;
};

TEST_F(HeaderTest, NameEditorSavesOnlyANewName)
{
    FrameConfig nameless = standaloneFrame();
    // With no name the header falls back to the frame's id, which is the text expected below.
    nameless.name.clear();
    startServices({nameless});
    int saves = 0;
    // Subscribed after the services start, so loading the frames is not counted and any rise comes
    // from the editor.
    const Subscription counting = services->frames().subscribe([&](const QList<FrameConfig>&) { ++saves; });
    Built b = build(nameless);
    EXPECT_EQ(b.header->nameText(), QStringLiteral("local-a1b2c3"));

    // Blank and unchanged names write nothing; the editor closes either way.
    for (const QString& typed : {QStringLiteral("   "), QString()}) {
        QTest::mouseClick(b.header->nameButton(), Qt::LeftButton);
        ASSERT_TRUE(b.header->isEditing());
        b.header->nameEditor()->setText(typed);
        QTest::keyClick(b.header->nameEditor(), Qt::Key_Return);
        // Return closes the editor at once, with no wait, also when there is nothing to save.
        EXPECT_FALSE(b.header->isEditing());
    }
    EXPECT_EQ(saves, 0);

    b.header->startEditing();
    // The spaces around the name are cut off before saving: "  Landing " is stored and shown as
    // "Landing".
    b.header->nameEditor()->setText(QStringLiteral("  Landing "));
    QTest::keyClick(b.header->nameEditor(), Qt::Key_Return);
    // The save finishes later than the key press, so the new name is waited for. Record, label and
    // editor are compared after that.
    EXPECT_TRUE(waitFor([&] { return b.controller->frame().name == QStringLiteral("Landing"); }));
    EXPECT_EQ(services->frames().getFrame(nameless.id)->name, QStringLiteral("Landing"));
    EXPECT_EQ(b.header->nameText(), QStringLiteral("Landing"));
    EXPECT_EQ(b.header->nameEditor()->text(), QStringLiteral("Landing"));

    // Escape gives the edit up.
    b.header->startEditing();
    b.header->nameEditor()->setText(QStringLiteral("Attic"));
    QTest::keyClick(b.header->nameEditor(), Qt::Key_Escape);
    EXPECT_FALSE(b.header->isEditing());
    // The editor is back at the saved name, so the next edit does not start from the dropped
    // "Attic".
    EXPECT_EQ(b.header->nameEditor()->text(), QStringLiteral("Landing"));

    // The same name again writes nothing.
    const int savesBefore = saves;
    b.header->startEditing();
    QTest::keyClick(b.header->nameEditor(), Qt::Key_Return);
    // A save that must not come cannot be waited for, so a stray one gets 30 ms to show up before
    // the count is compared.
    settle(30);
    EXPECT_EQ(saves, savesBefore);
    EXPECT_FALSE(b.header->isEditing());
}

TEST_F(HeaderTest, ConnectedStandaloneFrameSaysConnectedThenItsFacts)
{
    FrameConfig f = standaloneFrame();
    f.schedulingEnabled = false;
    f.updateIntervalMinutes = 120;
    f.batteryPercentage = 57;
    startServices({f});
    Built b = build(f);
    ConnectionContext direct;
    // The context has a mode but no network name yet, so the header knows it is on some frame's
    // Wi-Fi and not on whose.
    direct.mode = ConnectionMode::directTransfer;
    // The header already exists at this point, so the new text also shows that it redraws when its
    // controller changes. The 120 minutes of the record read as "2 h".
    b.controller->updateConnectionContext(direct);
    // A frame's Wi-Fi that does not say which frame it is, is not called "Connected".
    EXPECT_EQ(
        b.header->statusFacts()->text(),
        QStringLiteral("On a frame's Wi-Fi that doesn't say which frame it is  ·  Changes every 2 h  ·  Battery 57%"));

    // The network name is what turns the first fact into "Connected"; the mode stays as it was.
    direct.ssid = QString::fromLatin1(kApSsid);
    b.controller->updateConnectionContext(direct);
    EXPECT_EQ(b.header->statusFacts()->text(), QStringLiteral("Connected  ·  Changes every 2 h  ·  Battery 57%"));
    const auto runs = b.header->statusFacts()->runs();
    EXPECT_EQ(runs.front().color, QColor::fromRgba(theme::kAccent));
    EXPECT_EQ(runs.front().weight, QFont::Bold);
    // rgb() leaves the alpha out, so this asks for white at whatever opacity the line is drawn.
    EXPECT_EQ(runs.back().color.rgb(), QColor(Qt::white).rgb());
    EXPECT_FALSE(b.header->chargeChip()->isVisible());
    EXPECT_FALSE(b.header->troubleshootingLink()->isVisible());
}

TEST_F(HeaderTest, LowBatteryTurnsOrangeAndAtTenAsksForACharge)
{
    struct Case {
        std::optional<int> battery;
        bool orange;
        bool chip;
    };
    // Colour and chip have different limits: 15 is orange without a chip, 10 gets both, 21 gets
    // neither. The last row has no reading at all, and then the battery fact is left out, not
    // shown as zero.
    const Case cases[] = {{15, true, false}, {10, true, true}, {21, false, false}, {std::nullopt, false, false}};
    startServices({standaloneFrame()});
    for (const Case& c : cases) {
        FrameConfig f = standaloneFrame();
        f.batteryPercentage = c.battery;
        Built b = build(f);
        // The battery comes last when it is known. Otherwise the last run is some other fact,
        // hence the check of its first word before its colour counts.
        const StatusFactsLine::Run last = b.header->statusFacts()->runs().back();
        const bool batteryShown = last.text.startsWith(QStringLiteral("Battery"));
        EXPECT_EQ(batteryShown, c.battery.has_value());
        EXPECT_EQ(batteryShown && last.color.rgb() == QColor::fromRgba(theme::kOrange).rgb(), c.orange);
        EXPECT_EQ(b.header->chargeChip()->isVisible(), c.chip) << c.battery.value_or(-1);
    }
}

TEST_F(HeaderTest, AFrameThatStoppedCheckingInOffersTheTroubleshootingGuide)
{
    FrameConfig home = frame(QStringLiteral("home1"));
    startServices({home});
    // Taken once from the test's clock, which the header also gets, so the minutes in the table
    // are exact.
    const QDateTime now = clock.now();
    struct Case {
        qint64 minutesLate;
        CheckInHealth health;
        QColor tone;
        bool link;
    };
    // Negative means the update is still ahead. Two minutes late keeps the normal colour and no
    // link; 30 minutes is overdue in orange and eight hours is silent in red, both with the link.
    const Case cases[] = {
        {-30, CheckInHealth::onSchedule, QColor::fromRgba(theme::kAccent), false},
        {2, CheckInHealth::dueNow, QColor::fromRgba(theme::kAccent), false},
        {30, CheckInHealth::overdue, QColor::fromRgba(theme::kOrange), true},
        {8 * 60, CheckInHealth::silent, QColor::fromRgba(theme::kRed), true},
    };
    for (const Case& c : cases) {
        FrameServerStatus status;
        status.lastCheckIn = now.addSecs(-3 * 3600);
        // The sign turns around here: -30 gives a time 1800 s ahead, 30 one 1800 s back. The last
        // check-in is three hours ago in every case, so the outcome depends on this value.
        status.nextUpdate = now.addSecs(-c.minutesLate * 60);
        Built b = build(home, status);
        EXPECT_EQ(b.header->statusView().health, c.health);
        EXPECT_EQ(b.header->statusFacts()->runs().front().color, c.tone);
        EXPECT_EQ(b.header->troubleshootingLink()->isVisible(), c.link);
        if (c.link) {
            EXPECT_EQ(b.header->troubleshootingLink()->text(), QStringLiteral("Why isn’t my frame checking in? →"));
            QTest::mouseClick(b.header->troubleshootingLink(), Qt::LeftButton);
        }
    }
    // Two of the four cases have the link and are clicked, so the same path is recorded twice.
    EXPECT_EQ(openedGuides, QStringList(2, QStringLiteral("/troubleshooting/#frame-not-checking-in")));
}

TEST_F(HeaderTest, TheGuideOpensInAFixedDialogAtTheTroubleshootingPage)
{
    QWidget window;
    window.show();
    GuidesScreen::Options options;
    options.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
    // No web view is made. The test needs just the address the screen would start at, and nothing
    // has to load.
    options.makeView = [](QWidget*) -> GuidesView* { return nullptr; };
    // The pointer clears itself when the dialog is deleted, which is how the end of the test tells
    // deleted from merely hidden.
    QPointer<QDialog> dialog =
        FrameDetailScreen::openGuideDialog(&window, FrameDetailHeader::kTroubleshootingPath, options);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->size(), QSize(900, 650));
    auto* guides = dialog->findChild<GuidesScreen*>();
    ASSERT_NE(guides, nullptr);
    // Start and fragment are checked apart, which leaves open what may stand between them.
    EXPECT_TRUE(guides->startUrl().startsWith(QStringLiteral("http://127.0.0.1:9/troubleshooting/")));
    EXPECT_TRUE(guides->startUrl().contains(QStringLiteral("#frame-not-checking-in")));
    QTest::keyClick(dialog, Qt::Key_Escape);
    // Gives a deletion that waits for the event loop the time to happen.
    settle(20);
    EXPECT_FALSE(dialog);
}

TEST_F(HeaderTest, AHomeFrameTheServerDoesNotKnowIsJudgedByItsRecord)
{
    FrameConfig never = frame(QStringLiteral("home1"));
    FrameConfig seen = frame(QStringLiteral("home2"));
    // 600 seconds before the test's clock, which reads as "10 min ago" below. The other frame has
    // no such time and so counts as still waiting for its first check-in.
    seen.lastSeen = clock.now().addSecs(-600);
    startServices({never, seen});
    const QColor grey(158, 158, 158);

    // No status is passed, so the header is left with the record alone. Both outcomes are grey:
    // without the server's word a frame is called neither on time nor late.
    Built a = build(never);
    EXPECT_EQ(runTexts(*a.header).front(), QStringLiteral("Waiting for first check-in"));
    EXPECT_EQ(a.header->statusFacts()->runs().front().color, grey);
    Built b = build(seen);
    EXPECT_EQ(runTexts(*b.header).front(), QStringLiteral("Between check-ins"));
    EXPECT_EQ(b.header->statusFacts()->runs().front().color, grey);
    EXPECT_TRUE(b.header->statusFacts()->text().contains(QStringLiteral("Last seen 10 min ago")));
    EXPECT_TRUE(b.header->statusFacts()->text().contains(QStringLiteral("Next change ")));
}

TEST_F(HeaderTest, UpdateChipFollowsTheReleasesAndThePreviewSetting)
{
    startServices({standaloneFrame()});
    // The preview is the newer one. As plain text "2.10.0" would sort before "2.9.4", so an
    // ordering by text would fail the first check below.
    publish({{"2.10.0", true}, {"2.9.4", false}});
    FrameConfig f = standaloneFrame();
    f.displayModelKey = QStringLiteral("13_inch");
    f.lastKnownFirmwareVersion = QStringLiteral("2.9.4");

    f.enablePreviewBuilds = true;
    Built on = build(f);
    EXPECT_TRUE(on.header->updateChip()->isVisible());
    // Without previews the newest release is 2.9.4, which the frame already runs, so there is
    // nothing to offer.
    f.enablePreviewBuilds = false;
    Built off = build(f);
    EXPECT_FALSE(off.header->updateChip()->isVisible());
    // The screen's version wins over the record's.
    off.header->setFirmwareVersion(QStringLiteral("2.9.3"));
    EXPECT_TRUE(off.header->updateChip()->isVisible());

    QTest::mouseClick(off.header->updateChip(), Qt::LeftButton);
    EXPECT_NE(off.header->firmwareDialog(), nullptr);
}

TEST_F(HeaderTest, TheFirmwareWindowReopensAfterASuccessfulConnectWhileShown)
{
    startServices({standaloneFrame()});
    Built b = build(standaloneFrame());

    for (const bool joined : {true, false}) {
        // Set before the button is clicked, because the connect action reads it when it is called.
        guideAnswer = joined;
        runTask(b.header->_showFirmwareDialog());
        QPointer<FirmwareDialog> first = b.header->firmwareDialog();
        ASSERT_TRUE(first);
        // The frame is out of reach here, so the window's main button offers to connect.
        ASSERT_EQ(first->view().actions, FirmwareDialogView::Actions::connect);
        first->primaryButton()->click();
        EXPECT_TRUE(waitFor([&] { return !first; })); // closed before the guide
        settle(100);
        // A window is there again after a successful connect and absent after a failed one. The
        // old one is already gone, so this can only be a new one.
        EXPECT_EQ(b.header->firmwareDialog() != nullptr, joined);
        if (b.header->firmwareDialog())
            b.header->firmwareDialog()->reject();
        settle(20);
    }
    // One connect per round, the failed one included.
    EXPECT_EQ(connects, 2);

    // Left meanwhile: nothing reopens.
    guideAnswer = true;
    runTask(b.header->_showFirmwareDialog());
    QPointer<FirmwareDialog> dialog = b.header->firmwareDialog();
    dialog->primaryButton()->click();
    // The connect still succeeds, but the header is hidden before its answer is dealt with, and
    // that alone must keep the window from coming back.
    b.header->hide();
    settle(100);
    EXPECT_EQ(b.header->firmwareDialog(), nullptr);
}

} // namespace

namespace {

TEST_F(HeaderTest, ClosingStopsListeningBeforeTheNameEditorGoes)
{
    startServices({standaloneFrame()});
    Built b = build(standaloneFrame());
    auto* editor = b.header->findChild<QLineEdit*>(QStringLiteral("frameNameEditor"));
    ASSERT_NE(editor, nullptr);
    // The plain pointer stays valid below, since just the header is destroyed and the controller
    // lives on in the Built.
    FrameDetailController* controller = b.controller.get();
    bool reachedAfterEditorWent = false;
    // A frame update while the editor is being released must no longer reach the header.
    QObject::connect(editor, &QObject::destroyed, [controller] {
        FrameConfig renamed = controller->frame();
        renamed.name = QStringLiteral("Kitchen");
        controller->updateFrame(renamed);
    });
    // A second listener shows that the signal really went out during the teardown. Without it the
    // test would also pass if the update had never happened.
    QObject::connect(controller, &FrameDetailController::changed, [&] { reachedAfterEditorWent = true; });
    b.header.reset();
    EXPECT_TRUE(reachedAfterEditorWent); // the update happened, the header took no part in it
    EXPECT_EQ(controller->frame().name, QStringLiteral("Kitchen"));
}

} // namespace
