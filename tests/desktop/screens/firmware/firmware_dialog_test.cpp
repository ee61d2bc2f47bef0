// The firmware dialog, offscreen: the firmware cache over a loopback backend,
// a loopback frame at the frame's address, scripted Wi-Fi joins and the
// opener's callbacks as recorders. Waits run on a small time scale.

#include "tavelo_desktop/screens/firmware/firmware_dialog.h"

#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_desktop/widgets/confirm_dialog.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/toggle_switch.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/services/firmware_files.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/widget_look.h"

#include <QAction>
#include <QApplication>
#include <QCoroSignal>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tavelo;

namespace {

// An aggregate, so `{"2.9.4"}` is a non-preview release whose image downloads, and `{"3.3.0",
// false, false}` is one whose download fails. The version needs at least five characters, because
// its fifth one becomes the filler byte of the fake image.
struct Release {
    const char* version;
    bool preview = false;
    bool served = true; // the image can be downloaded
};

// A test first scripts the backend with publish() and the frame with frameReports(), then open()
// builds a dialog wired to the recorders below, and the test compares what the recorders hold. The
// recorders are shared by every dialog opened in the same test, so a test that opens several in
// turn clears them or allows for what is already there. Timings and outcomes are plain members:
// the timings must be set before open(), which copies them, while the outcomes are read when a
// callback runs.
class FirmwareDialogTest : public ::testing::Test
{
protected:
    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    QTemporaryDir root;
    TestHttpPeer backend;
    TestHttpPeer frame; // the frame's access point
    FrameManager registry;
    ConnectionContext shownContext; // what the dialog was opened with
    // Declared after registry and frame because its initialiser uses both. The lambda reads
    // shownContext when the gate asks, not when it is built, so open() can change the connection
    // for each dialog. The loopback peer's URL takes the place of the frame's address.
    FrameGate frameGate{registry, [this] { return shownContext; }, frame.baseUrl()};
    // The backend handler serialises this on every request, so rows added later show up in the
    // next fetch. Rows are only ever added, which means repeated publish() calls in one test
    // accumulate.
    Json rows = Json::array();
    std::unique_ptr<FirmwareCacheService> cache;
    QWidget window;

    // What the callbacks and joins saw.
    int updates = 0;
    // A function rather than a value, so that a test can make the update throw as well as return.
    // It is called when the update finishes, after any wait on the gate, so it may still be
    // changed while an update is held open.
    std::function<FirmwareUpdateOutcome()> updateOutcome = [] { return FirmwareUpdateOutcome::installed; };
    QList<bool> reflashes; // allowDowngrade of each forced install
    bool reflashOutcome = true;
    QList<FrameConfig> saved;
    int connects = 0;
    QStringList joins;
    std::function<WifiConnectResult()> joinOutcome = [] { return WifiConnectResult{true, {}}; };
    // Holds an update open until its name changes (a signal the test fires).
    // Opened by triggering it; a public signal, so its queued delivery passes no null private tag.
    QAction gate;
    // Looked at when an update starts. Clearing it later does not release an update that is
    // already waiting; that takes gate.trigger().
    bool holdUpdates = false;

    // Every statusChanged text in order, including short-lived ones that polling statusText()
    // could miss.
    QStringList statuses;
    // The codes of QDialog::finished. An empty list means no dialog has closed yet, and a list of
    // one proves that closing happened once.
    QList<int> results;
    int checkTimeoutMs = 2000;
    int reachTimerMs = 20;
    int closeDelayMs = 1;

    FirmwareDialogTest()
    {
        // Laid out as the application shows it, so sizes and pictures are the real ones.
        theme::loadResourceFonts();
        theme::applyTheme(*qApp);
        // Replaces the release list query. Tests that need a failing or different list register
        // their own handler for the same path.
        backend.handle("GET", "/rest/v1/firmware_updates", [this](const RecordedRequest& r) {
            // The filter arrives as `eq.` followed by the model. Any other size gets an empty
            // list, so in these tests releases exist for the 13 inch model alone.
            if (r.query.queryItemValue("display_model") != "eq.13_inch")
                return HttpAnswer::json("[]");
            return HttpAnswer::json(QByteArray::fromStdString(rows.dump()));
        });
        // Copied into the lambda below, so the cache's directory lookup depends on a string of its
        // own and not on the QTemporaryDir member.
        const QString path = root.path();
        cache = std::make_unique<FirmwareCacheService>([path] { return std::optional<QString>(path); },
                                                       CloudBackendSettings{backend.baseUrl().toString(), "k"});
        window.resize(800, 600);
    }

    // Adds the releases to the backend's list, sets up their downloads, then runs the cache's
    // start-up to its end. When it returns, images that could be fetched are on this computer, so
    // a dialog opened next already sees them; one published with `served` false is listed but has
    // no image.
    void publish(std::initializer_list<Release> releases)
    {
        for (const Release& r : releases) {
            // The image is filled with the version's fifth character: 2.9.4 gives a block of '4'
            // and 2.9.5 a block of '5', so their checksums differ. Versions with the same last
            // digit, such as 3.3.0 and 3.1.0, share the same bytes. serve() must build exactly the
            // same block, or the checksum in the row would not match the download.
            const QByteArray image(1'000'100, r.version[4]);
            const std::string file = std::string(r.version) + "/firmware_13_inch.bin";
            rows.push_back({{"version", r.version},
                            {"storage_path", file},
                            {"display_model", "13_inch"},
                            {"is_preview", r.preview},
                            {"checksum_sha256", sha256Hex(image).toStdString()}});
            serve(r.version, r.served);
        }
        // The cache downloads the newest images it is allowed to.
        runTask(cache->initialize());
    }

    // Sets the answer for one image's download address, and can be called again later to turn a
    // failing download into a working one or back. It leaves the release list alone, and it
    // downloads nothing itself.
    void serve(const char* version, bool served)
    {
        const QByteArray image(1'000'100, version[4]);
        backend.answer("GET",
                       QStringLiteral("/storage/v1/object/public/firmware-binaries/%1/firmware_13_inch.bin")
                           .arg(QLatin1String(version)),
                       served ? HttpAnswer::bytes(image, "application/octet-stream") : HttpAnswer::text("", 503));
    }

    // The size and the version come from two different endpoints, so a test can script one without
    // the other. The network name matches the apSSID of homeFrame(), which makes the peer the very
    // frame the dialog was opened for.
    void frameReports(const char* model, const char* version)
    {
        frame.answer("GET", "/transfer_info",
                     HttpAnswer::json(QByteArray("{\"ssid\":\"Tavelo-AB12\",\"display_model\":\"") + model + "\"}"));
        frame.answer("GET", "/firmware_status",
                     HttpAnswer::json(QByteArray("{\"firmware_version\":\"") + version + "\"}"));
    }

    // Carries a network name but no password. Tests that need the size to come from the frame, or
    // from nowhere, reset displayModelKey.
    static FrameConfig homeFrame()
    {
        FrameConfig f;
        f.id = QStringLiteral("frame-1");
        f.name = QStringLiteral("Kitchen");
        f.mode = FrameMode::home;
        f.displayModelKey = QStringLiteral("13_inch");
        f.apSSID = QStringLiteral("Tavelo-AB12");
        return f;
    }

    // The saved password matters after an install: the reconnection joins with this name and
    // password, which the recorder keeps as `Tavelo-AB12/frame-pass`.
    static FrameConfig standaloneFrame()
    {
        FrameConfig f = homeFrame();
        f.mode = FrameMode::standalone;
        f.apSSID = QStringLiteral("Tavelo-AB12");
        f.apPassword = QStringLiteral("frame-pass");
        return f;
    }

    FirmwareDialog::Callbacks callbacks()
    {
        FirmwareDialog::Callbacks c;
        // After the wait the coroutine reads the captured `this` through the lambda object, so
        // that object has to outlive a held update. Tests that hold one therefore fire the gate
        // and wait until the dialog is no longer busy before letting it go.
        c.onUpdate = [this]() -> QCoro::Task<FirmwareUpdateOutcome> {
            // Counted before the wait, so this is the number of updates started, not of those
            // finished.
            ++updates;
            if (holdUpdates)
                co_await qCoro(&gate, &QAction::triggered);
            co_return updateOutcome();
        };
        // Records what the dialog passed even when the outcome is false, so a refused install
        // still shows whether going back was allowed.
        c.onForceReflash = [this](bool allowDowngrade) -> QCoro::Task<bool> {
            reflashes << allowDowngrade;
            co_return reflashOutcome;
        };
        c.onFrameUpdated = [this](FrameConfig f) -> QCoro::Task<void> {
            saved << f;
            co_return;
        };
        c.onConnect = [this]() -> QCoro::Task<void> {
            ++connects;
            co_return;
        };
        return c;
    }

    // In direct transfer the computer is on the frame's own access point unless `onAccessPoint` names another.
    std::unique_ptr<FirmwareDialog> open(ConnectionMode mode, FrameConfig config, std::optional<QString> version,
                                         bool waitForPlan = true, std::optional<QString> onAccessPoint = std::nullopt)
    {
        // Outside direct transfer the network name stays unset.
        ConnectionContext context;
        context.mode = mode;
        if (mode == ConnectionMode::directTransfer) {
            // A name given by the test wins, then the frame's saved name, then the one its id
            // gives. An apSSID that is set but empty counts as not saved: the id `local-ab12cd`
            // with an empty name falls through to the derived one. This has to come before the
            // config is moved into the dialog further down.
            context.ssid = onAccessPoint                                ? onAccessPoint
                           : config.apSSID && !config.apSSID->isEmpty() ? config.apSSID
                                                                        : deriveApSsidFromFrameId(config.id);
        }
        // Set before the dialog exists, because the gate reads it as soon as the dialog asks about
        // the frame. Opening a second dialog changes the answer for the first one too.
        shownContext = context;
        FirmwareDialog::Seams seams;
        seams.gate = &frameGate;
        // The join is recorded before its outcome is produced, so an attempt that throws is still
        // counted.
        seams.join = [this](QString ssid, QString password) -> QCoro::Task<WifiConnectResult> {
            joins << ssid + QLatin1Char('/') + password;
            co_return joinOutcome();
        };
        seams.timings.rebootWaitMs = 1;
        seams.timings.joinRetryMs = 1;
        seams.timings.checkEveryMs = reachTimerMs;
        seams.timings.checkTimeoutMs = checkTimeoutMs;
        seams.timings.closeDelayMs = closeDelayMs;
        auto dialog = std::make_unique<FirmwareDialog>(*cache, std::move(config), context, std::move(version),
                                                       callbacks(), seams, &window);
        // Connected before show(), so whatever the dialog reports from then on is recorded.
        QObject::connect(dialog.get(), &FirmwareDialog::statusChanged, [this](const QString& s) { statuses << s; });
        QObject::connect(dialog.get(), &QDialog::finished, [this](int r) { results << r; });
        dialog->show();
        // Most tests want the finished plan. Passing false hands the dialog back while it is still
        // loading. The check is an EXPECT because an ASSERT can't be used in a function that
        // returns a value; after a timeout the caller still gets the dialog.
        if (waitForPlan) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog->isLoading(); }));
        }
        return dialog;
    }

    // Uses isVisibleTo() and not isVisible(), so a label counts by its own state and that of its
    // parents up to `root`, whether or not `root` itself is on screen. The window these dialogs
    // belong to is never shown.
    static QStringList shownTexts(const QWidget* root)
    {
        QStringList out;
        for (const QLabel* label : root->findChildren<QLabel*>()) {
            if (label->isVisibleTo(root) && !label->text().isEmpty())
                out << label->text();
        }
        return out;
    }

    // The placeholder makes a label that does not exist fail the comparison with readable text
    // where a null pointer would crash the test. It does not look at visibility, so a hidden
    // label's text is returned as well.
    static QString labelText(const QWidget* root, const char* name)
    {
        const auto* label = root->findChild<QLabel*>(QString::fromLatin1(name));
        return label ? label->text() : QStringLiteral("<none>");
    }

    // The question the dialog asks now, once it is shown.
    static ConfirmDialog* question(const QWidget* dialog)
    {
        // Filled in by the polled lambda below. Children that are not visible are passed over, so
        // a question already answered is not mistaken for a new one. It stays null when nothing
        // shows within two seconds, which is why callers check it or poll again.
        ConfirmDialog* found = nullptr;
        (void)QTest::qWaitFor(
            [&] {
                for (ConfirmDialog* d : dialog->findChildren<ConfirmDialog*>()) {
                    if (d->isVisible())
                        found = d;
                }
                return found != nullptr;
            },
            2000);
        return found;
    }

    // Polls the current text, so it suits statuses that stay for a while; for the ones in between,
    // look in `statuses`. A dialog without a status holds an empty optional, which equals no text.
    bool waitForStatus(const FirmwareDialog& dialog, const QString& text)
    {
        return QTest::qWaitFor([&] { return dialog.statusText() == text; }, 5000);
    }
};

} // namespace

// The same release is shown twice to a home frame on 2.9.3, first with its image in the cache and
// then after deleting it. Updating at the next wake stays possible both times, while updating now
// needs the image here.
TEST_F(FirmwareDialogTest, ServerModeOffersConnectNowOnlyWithTheImageAndAlwaysNextWake)
{
    publish({{"2.9.4"}});
    auto dialog = open(ConnectionMode::serverMode, homeFrame(), QStringLiteral("2.9.3"));
    EXPECT_EQ(dialog->primaryButton()->text(), "Connect && Update Now") << "an ampersand, not a shortcut mark";
    EXPECT_TRUE(dialog->primaryButton()->isEnabled());
    EXPECT_TRUE(dialog->updateOnNextWakeButton()->isVisibleTo(dialog.get()));
    EXPECT_TRUE(dialog->updateOnNextWakeButton()->isEnabled());
    EXPECT_EQ(labelText(dialog.get(), "firmwareTarget"), "v2.9.4");
    EXPECT_TRUE(shownTexts(dialog.get()).contains("Ready"));
    EXPECT_EQ(labelText(dialog.get(), "firmwareModeLine"), "Will update on next scheduled check-in");
    EXPECT_EQ(tavelo::testing::clippedLabels(dialog.get()), "");
    tavelo::testing::saveScreenShot(*dialog, QStringLiteral("firmware-dialog-server-update"));
    dialog->primaryButton()->click();
    // The callback is a coroutine, so the test lets the event loop run until the count changes
    // instead of reading it straight after the click.
    EXPECT_TRUE(QTest::qWaitFor([&] { return connects == 1; }));

    // The same release without its image on this computer.
    cache->cacheIfCreated()->deleteCachedVersion("2.9.4", "13_inch");
    // The first dialog is still open at this point and shares the recorders. The single Rejected
    // expected below therefore also shows that its Connect button did not close it.
    auto without = open(ConnectionMode::serverMode, homeFrame(), QStringLiteral("2.9.3"));
    EXPECT_EQ(without->primaryButton()->text(), "Download First");
    EXPECT_FALSE(without->primaryButton()->isEnabled());
    EXPECT_TRUE(shownTexts(without.get()).contains("Needs download"));
    EXPECT_TRUE(without->updateOnNextWakeButton()->isEnabled());

    without->updateOnNextWakeButton()->click();
    EXPECT_FALSE(without->isVisible());
    EXPECT_EQ(results, QList<int>{QDialog::Rejected}) << "closes without a result";
    // The notice belongs to the window and not to the dialog, so it can be read after the dialog
    // has closed.
    WindowNoticeHost* notice = WindowNoticeHost::of(&window);
    EXPECT_EQ(notice->text(), "Frame will update on next scheduled wake");
    EXPECT_EQ(notice->dismissAfterMs(), 3000);
}

TEST_F(FirmwareDialogTest, HomeNetworkWithoutASizeAsksToReconnect)
{
    // This local hides the fixture's loopback peer of the same name for the rest of the test.
    FrameConfig frame = homeFrame();
    frame.displayModelKey.reset();
    auto dialog = open(ConnectionMode::homeNetwork, frame, std::nullopt);
    const QStringList texts = shownTexts(dialog.get());
    EXPECT_TRUE(texts.contains("Your frame has not reported which size it is. Reconnect to check for updates."));
    EXPECT_TRUE(texts.contains("Offline frame - updates on demand via app"));
    // Each row's icon sits level with its text's first line, however tall the row.
    for (const QLabel* text : dialog->findChildren<QLabel*>()) {
        // Keeps just labels with text whose parent lays out its children, since those are the rows
        // that can hold an icon beside the text.
        if (!text->isVisibleTo(dialog.get()) || text->text().isEmpty() || !text->parentWidget()->layout())
            continue;
        for (const QLabel* icon : text->parentWidget()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
            if (icon->pixmap().isNull() || !icon->isVisibleTo(dialog.get()))
                continue;
            // The middle of the first line, in the parent's coordinates. A label at y 10 with no
            // top margin and a font 18 pixels high gives 10 + 0 + 9 = 19, so the icon's centre may
            // lie from 17 to 21. Using the font height and not the label's height keeps this right
            // when the text wraps.
            const int firstLine = text->y() + text->contentsRect().top() + text->fontMetrics().height() / 2;
            EXPECT_NEAR(icon->geometry().center().y(), firstLine, 2) << text->text().toStdString();
        }
    }
    EXPECT_EQ(labelText(dialog.get(), "firmwareVersionValue"), "Unknown");
    EXPECT_EQ(labelText(dialog.get(), "firmwareDisplayValue"), "—");
    EXPECT_EQ(dialog->primaryButton()->text(), "Connect to Update");
    ASSERT_TRUE(dialog->primaryButton()->isEnabled());
    EXPECT_FALSE(dialog->updateOnNextWakeButton()->isVisibleTo(dialog.get()));
    dialog->primaryButton()->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return connects == 1; }));
    // Without a connection the button hands over to the opener and starts no update itself.
    EXPECT_EQ(updates, 0);
}

// The frame reports the version that is also the newest one offered, so the main button turns from
// updating into re-flashing.
TEST_F(FirmwareDialogTest, DirectTransferOnTheOfferedVersionIsUpToDate)
{
    publish({{"2.9.4"}});
    frameReports("13_inch", "2.9.4");
    auto dialog = open(ConnectionMode::directTransfer, homeFrame(), QStringLiteral("2.9.4"));
    EXPECT_TRUE(dialog->plan()->frameAnswered) << "direct transfer asks the frame";
    EXPECT_TRUE(shownTexts(dialog.get()).contains("Up to date"));
    EXPECT_EQ(dialog->primaryButton()->text(), "Force Re-Flash");
    EXPECT_EQ(labelText(dialog.get(), "firmwareVersionValue"), "v2.9.4");
    EXPECT_EQ(labelText(dialog.get(), "firmwareModeLine"), "Connected - update will start immediately");
    EXPECT_EQ(labelText(dialog.get(), "firmwareDisplayValue"), "13.3\"");
    EXPECT_EQ(tavelo::testing::clippedLabels(dialog.get()), "");
    tavelo::testing::saveScreenShot(*dialog, QStringLiteral("firmware-dialog-direct-up-to-date"));
}

TEST_F(FirmwareDialogTest, NoticesThatWrapMakeTheWindowTallerAndCutNothingAboveThem)
{
    // A newer release not on this computer (its image cannot be fetched), on a frame reporting 3.1.0.
    publish({{"3.3.0", false, false}, {"3.1.0"}});
    struct Case {
        const char* name;
        bool withSize;
        // Left empty for the first case, which needs no click; the loop tests it before calling.
        std::function<void(FirmwareDialog&)> act; // what brings the second notice
        QString status;
    };
    const Case cases[] = {
        {"the download note", true, {}, {}},
        {"the note and a failed update", true,
         [this](FirmwareDialog& dialog) {
             // This stays in place for the next case too. There it plays no part, because the
             // re-flash is refused before a callback runs.
             updateOutcome = []() -> FirmwareUpdateOutcome {
                 throw std::runtime_error("the frame closed the connection while the image was being written");
             };
             dialog.primaryButton()->click();
         },
         QStringLiteral("Error: the frame closed the connection while the image was being written")},
        {"no size and a refused re-flash", false, [](FirmwareDialog& dialog) { dialog.primaryButton()->click(); },
         QStringLiteral("Your frame did not say which size it is, so nothing was installed. Connect to the frame and "
                        "try again.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.withSize) {
            frameReports("13_inch", "3.1.0");
        } else {
            // The answer leaves out display_model, and the recorded key is reset below as well, so
            // the dialog has no source left for the size. The version is still reported, which is
            // why every case expects v3.1.0.
            frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-AB12"})"));
            frame.answer("GET", "/firmware_status", HttpAnswer::json(R"({"firmware_version":"3.1.0"})"));
        }
        FrameConfig config = standaloneFrame();
        if (!c.withSize)
            config.displayModelKey.reset();
        auto dialog = open(ConnectionMode::directTransfer, config, QStringLiteral("3.1.0"));
        if (c.act) {
            c.act(*dialog);
            ASSERT_TRUE(waitForStatus(*dialog, c.status));
        }
        // A new notice makes Qt post a layout request. Running the pending events lets the dialog
        // take its new height before it is measured.
        QCoreApplication::processEvents();
        EXPECT_EQ(labelText(dialog.get(), "firmwareVersionValue"), "v3.1.0");
        EXPECT_EQ(tavelo::testing::clippedLabels(dialog.get()), "");
        // Wrapped text needs more height the narrower it is, so the height is compared with what
        // the layout wants at the present width. A smaller value would cut rows and a larger one
        // would leave a gap.
        EXPECT_EQ(dialog->height(), dialog->layout()->totalHeightForWidth(dialog->width()));
        tavelo::testing::saveScreenShot(
            *dialog, QStringLiteral("firmware-dialog-notices-%1").arg(QString::fromUtf8(c.name).replace(' ', '-')));
    }
}

TEST_F(FirmwareDialogTest, DisplayNamesThePanelSize)
{
    // Outside direct transfer the frame is not asked: the recorded key decides.
    const std::pair<std::optional<QString>, QString> cases[] = {
        {QStringLiteral("10_inch"), QStringLiteral("10.1\"")},
        {QStringLiteral("13_inch"), QStringLiteral("13.3\"")},
        {QStringLiteral("7_inch"), QStringLiteral("7_inch")},
        {std::nullopt, QStringLiteral("—")},
    };
    for (const auto& [key, shown] : cases) {
        FrameConfig frame = homeFrame();
        frame.displayModelKey = key;
        auto dialog = open(ConnectionMode::homeNetwork, frame, QStringLiteral("2.9.4"));
        EXPECT_EQ(labelText(dialog.get(), "firmwareDisplayValue"), shown) << key.value_or("none").toStdString();
    }
    // Here `frame` is the fixture's peer again, as the local of that name ended with the loop.
    EXPECT_EQ(frame.requestCount(), 0);
}

// A home frame is done once the install completes, so the dialog closes after the close delay. A
// standalone frame goes on to rejoin its access point, which the ReconnectionTest cases cover.
TEST_F(FirmwareDialogTest, UpdateInDirectTransferClosesWithTrueForAHomeFrame)
{
    publish({{"2.9.4"}});
    frameReports("13_inch", "2.9.3");
    auto dialog = open(ConnectionMode::directTransfer, homeFrame(), QStringLiteral("2.9.3"));
    ASSERT_EQ(dialog->primaryButton()->text(), "Update Now");
    dialog->primaryButton()->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !results.isEmpty(); }));
    EXPECT_EQ(statuses, (QStringList{"Uploading firmware...", "Update complete! Frame rebooting..."}));
    EXPECT_EQ(results, QList<int>{QDialog::Accepted});
    EXPECT_EQ(updates, 1);
}

TEST_F(FirmwareDialogTest, AfterAnInstallTheUpdateLineSaysWhatWentAndWhatIsOnThisComputer)
{
    // The image is not on this computer when the dialog opens; the install downloads it.
    publish({{"2.9.4", false, false}});
    // Called after publish(), whose start-up download has by then met the 503. From here on the
    // image can be fetched, but it is not on this computer yet.
    serve("2.9.4", true);
    frameReports("13_inch", "2.9.3");
    closeDelayMs = 60'000; // a completed install stays open while it is looked at
    const QString note = QStringLiteral("Switch to Wi-Fi with internet to download, then reconnect to frame.");
    struct Case {
        FirmwareUpdateOutcome outcome;
        QString line;
    };
    const Case cases[] = {
        {FirmwareUpdateOutcome::installed, QStringLiteral("Sent to your frame")},
        {FirmwareUpdateOutcome::failed, QStringLiteral("Ready")}, // nothing went, but the image is here now
    };
    for (const Case& c : cases) {
        // The previous pass downloaded the image, so it is removed to let each case begin at
        // "Needs download".
        runTask(cache->shared())->deleteCachedVersion(QStringLiteral("2.9.4"), QStringLiteral("13_inch"));
        updateOutcome = [&c] { return c.outcome; };
        auto dialog = open(ConnectionMode::directTransfer, homeFrame(), QStringLiteral("2.9.3"));
        ASSERT_TRUE(shownTexts(dialog.get()).contains("Needs download"));
        ASSERT_TRUE(shownTexts(dialog.get()).contains(note));

        // Keeps the install open so that the image can arrive in the middle of it, as it does when
        // the opener downloads before sending.
        holdUpdates = true;
        dialog->primaryButton()->click();
        const QList<FirmwareVersion> releases = cache->versionsFor(QStringLiteral("13_inch"));
        ASSERT_FALSE(releases.isEmpty());
        ASSERT_TRUE(runTask(cache->downloadVersion(releases.first(), QStringLiteral("13_inch"))));
        // A signal is not remembered for later listeners, so the update must already be waiting on
        // it. The click starts the update and the download above runs the event loop, which gives
        // it time to get there.
        gate.trigger();
        // Waits on the busy state and not on a result, since the close delay of a minute keeps an
        // installed dialog open.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->isBusy(); }));

        const QStringList shown = shownTexts(dialog.get());
        EXPECT_TRUE(shown.contains(c.line)) << shown.join(" | ").toStdString();
        EXPECT_FALSE(shown.contains("Needs download")) << shown.join(" | ").toStdString();
        EXPECT_FALSE(shown.contains(note));
        EXPECT_EQ(labelText(dialog.get(), "firmwareTarget"), "v2.9.4");
        holdUpdates = false;
    }
}

// Runs every case against a frame on 2.9.3 with 2.9.4 ready. The first status depends on the
// connection mode; the second depends on the outcome and, for a queued update, on the mode again.
TEST_F(FirmwareDialogTest, UpdateOutcomesByMode)
{
    publish({{"2.9.4"}});
    frameReports("13_inch", "2.9.3");
    using Outcome = FirmwareUpdateOutcome;
    struct Case {
        ConnectionMode mode;
        std::function<Outcome()> outcome;
        QStringList expected;
    };
    const Case cases[] = {
        {ConnectionMode::directTransfer, [] { return Outcome::failed; }, {"Uploading firmware...", "Update failed"}},
        {ConnectionMode::directTransfer,
         []() -> Outcome { throw std::runtime_error("frame went away"); },
         {"Uploading firmware...", "Error: frame went away"}},
        // The opener only queued it (the computer left the frame's access point meanwhile): never "complete".
        {ConnectionMode::directTransfer,
         [] { return Outcome::queued; },
         {"Uploading firmware...", "Will update on next wake"}},
        {ConnectionMode::serverMode,
         [] { return Outcome::queued; },
         {"Queued for next check-in", "Will update on next wake"}},
        {ConnectionMode::homeNetwork,
         [] { return Outcome::queued; },
         {"Queuing update...", "Update queued - connect frame to apply"}},
    };
    // The recorders outlive each dialog, so both are emptied first; without that the wait for two
    // statuses would count the previous case's.
    for (const Case& c : cases) {
        statuses.clear();
        results.clear();
        updateOutcome = c.outcome;
        auto dialog = open(c.mode, homeFrame(), QStringLiteral("2.9.3"));
        // Only direct transfer has an "Update Now" button; elsewhere the
        // opener queues through the same operation.
        if (c.mode == ConnectionMode::directTransfer)
            dialog->primaryButton()->click();
        else
            dialog->update();
        EXPECT_TRUE(QTest::qWaitFor([&] { return statuses.size() == 2; }));
        EXPECT_EQ(statuses, c.expected);
        EXPECT_FALSE(dialog->isBusy());
        EXPECT_TRUE(dialog->primaryButton()->isEnabled()) << "the buttons return";
        EXPECT_TRUE(results.isEmpty()) << "only a completed install in direct transfer closes the dialog";
    }
}

TEST_F(FirmwareDialogTest, OnAnotherFramesAccessPointNothingIsOfferedButJoiningTheRightOne)
{
    publish({{"2.9.4"}});
    frameReports("13_inch", "2.9.3");
    // The loop variable hides the fixture's peer, hence `this->frame` below. Both configurations
    // are named Kitchen, so the expected sentence is the same for both.
    for (const FrameConfig& frame : {homeFrame(), standaloneFrame()}) {
        this->frame.clearRequests();
        auto dialog =
            open(ConnectionMode::directTransfer, frame, QStringLiteral("2.9.3"), true, QStringLiteral("Tavelo-FFFFFF"));
        EXPECT_EQ(labelText(dialog.get(), "firmwareModeLine"),
                  "This computer is connected to a different frame (Tavelo-FFFFFF). Connect to Kitchen and try again.");
        EXPECT_EQ(dialog->primaryButton()->text(), "Connect to Update");
        EXPECT_FALSE(dialog->updateOnNextWakeButton()->isVisibleTo(dialog.get()));
        EXPECT_FALSE(dialog->plan()->frameAnswered) << "the other frame's version is no plan for this one";
        // The peer would have answered 2.9.3 had it been asked, so an empty list shows that the
        // dialog held back and not that the frame was silent. Clearing the requests at the top
        // keeps this to the current pass.
        EXPECT_TRUE(this->frame.requestsTo("/firmware_status").isEmpty());
        dialog->primaryButton()->click();
        EXPECT_TRUE(QTest::qWaitFor([&] { return connects > 0; }));
        EXPECT_EQ(updates, 0);
        // Back to zero, or the next pass would find `connects > 0` true before its own click took
        // effect.
        connects = 0;
        tavelo::testing::saveScreenShot(*dialog, QStringLiteral("firmware-dialog-other-frame"));
    }
}

// The frame's own mode outweighs the connection's. With the same release and connection, a home
// frame is offered an update now and at its next wake; a standalone frame gets neither.
TEST_F(FirmwareDialogTest, AStandaloneFrameIsNeverToldToWaitForItsNextWake)
{
    publish({{"2.9.4"}});
    auto dialog = open(ConnectionMode::serverMode, standaloneFrame(), QStringLiteral("2.9.3"));
    EXPECT_EQ(labelText(dialog.get(), "firmwareModeLine"), "Offline frame - updates on demand via app");
    EXPECT_EQ(dialog->primaryButton()->text(), "Connect to Update");
    EXPECT_FALSE(dialog->updateOnNextWakeButton()->isVisibleTo(dialog.get()));
}

TEST_F(FirmwareDialogTest, AReleaseListThatCannotBeFetchedShowsWhyAndRetries)
{
    // Takes the place of the fixture's handler. Nothing was published, so there is no earlier list
    // to fall back on.
    backend.handle("GET", "/rest/v1/firmware_updates",
                   [](const RecordedRequest&) { return HttpAnswer::text("down", 503); });
    auto dialog = open(ConnectionMode::serverMode, homeFrame(), QStringLiteral("2.9.3"));
    EXPECT_FALSE(shownTexts(dialog.get()).contains("Up to date"));
    EXPECT_EQ(labelText(dialog.get(), "firmwareCheckFailed"),
              "Couldn't check for updates: the release list answered 503");
    ASSERT_EQ(dialog->primaryButton()->text(), "Retry");
    EXPECT_FALSE(dialog->updateOnNextWakeButton()->isVisibleTo(dialog.get()));
    EXPECT_EQ(tavelo::testing::clippedLabels(dialog.get()), "");
    tavelo::testing::saveScreenShot(*dialog, QStringLiteral("firmware-dialog-check-failed"));

    // Back online: Retry asks again and shows what is there.
    backend.handle("GET", "/rest/v1/firmware_updates", [](const RecordedRequest&) {
        // The list holds just the version the frame already has, so a successful retry ends at "Up
        // to date" without any download.
        return HttpAnswer::json(R"([{"version":"2.9.3","storage_path":"2.9.3/firmware_13_inch.bin",)"
                                R"("display_model":"13_inch","is_preview":false}])");
    });
    dialog->primaryButton()->click();
    // Both conditions are needed: the dialog was not loading before the click either, so that
    // alone could be true before the retry has begun.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !dialog->isLoading() && shownTexts(dialog.get()).contains("Up to date"); }));
}

TEST_F(FirmwareDialogTest, ForceReflashRefusesWithoutASizeOrAnOfferAndBelowTheFloor)
{
    struct Case {
        const char* name;
        // The arrangements build on one another, so the order of the cases matters. The first
        // scripts no answers from the frame, the second adds its size and version, and the third
        // adds a release. Moving the third ahead would leave a release in place for "nothing is
        // released".
        std::function<void()> arrange;
        QString status;
    };
    const Case cases[] = {
        {"the frame names no size", [] {}, firmware_texts::noModel},
        {"nothing is released", [this] { frameReports("13_inch", "2.9.4"); }, firmware_texts::noUpdate},
        {"below the floor",
         [this] {
             frameReports("13_inch", "2.9.1");
             publish({{"2.9.0"}});
         },
         QStringLiteral("This frame can't go back to 2.9.0. Its current version is 2.9.1.")},
    };
    for (const Case& c : cases) {
        c.arrange();
        FrameConfig frame = homeFrame();
        // With no recorded size, the frame's own answer is the only source for it.
        frame.displayModelKey.reset();
        auto dialog = open(ConnectionMode::directTransfer, frame, std::nullopt);
        ASSERT_EQ(dialog->primaryButton()->text(), "Force Re-Flash") << c.name;
        dialog->primaryButton()->click();
        // Read directly after the click without running the event loop, so a refusal has to be
        // given at once, before any question is opened.
        EXPECT_EQ(dialog->statusText(), c.status) << c.name;
        EXPECT_TRUE(dialog->findChildren<ConfirmDialog*>().isEmpty()) << c.name << ": nothing is asked";
        EXPECT_TRUE(reflashes.isEmpty()) << c.name;
    }
}

// Goes through the question twice, cancelling first and confirming after. Since `statuses` is not
// cleared in between, the exact list at the end also shows that the cancelled round reported
// nothing.
TEST_F(FirmwareDialogTest, ForceReflashAsksFirstAndInstallsTheSameVersion)
{
    publish({{"2.9.4"}});
    frameReports("13_inch", "2.9.4");
    auto dialog = open(ConnectionMode::directTransfer, homeFrame(), QStringLiteral("2.9.4"));

    dialog->primaryButton()->click();
    ConfirmDialog* ask = question(dialog.get());
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(labelText(ask, "confirmTitle"), "Force Re-Flash");
    EXPECT_EQ(labelText(ask, "confirmBody"), "This installs 2.9.4. Your frame has 2.9.4.");
    EXPECT_EQ(ask->cancelButton()->text(), "Cancel");
    EXPECT_EQ(ask->confirmButton()->text(), "Install 2.9.4");
    ask->cancelButton()->click();
    // Waits for the first question to be gone, so that the next question() call can only find the
    // new one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->findChildren<ConfirmDialog*>().isEmpty(); }));
    EXPECT_TRUE(reflashes.isEmpty()) << "cancelling installs nothing";
    EXPECT_FALSE(dialog->statusText());

    dialog->primaryButton()->click();
    ask = question(dialog.get());
    ASSERT_NE(ask, nullptr);
    ask->confirmButton()->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !results.isEmpty(); }));
    // The flag is false because installing 2.9.4 over 2.9.4 is not a step back.
    EXPECT_EQ(reflashes, QList<bool>{false});
    EXPECT_EQ(statuses, (QStringList{"Installing 2.9.4...", "Installed. Your frame is restarting..."}));
    EXPECT_EQ(results, QList<int>{QDialog::Accepted}) << "a home frame closes with true";
}

TEST_F(FirmwareDialogTest, ForceReflashToAnOlderVersionAsksTwice)
{
    publish({{"2.9.4"}});
    frameReports("13_inch", "2.9.5");
    // The install is confirmed but then reports failure, so the dialog has to say so and stay
    // open.
    reflashOutcome = false;
    auto dialog = open(ConnectionMode::directTransfer, homeFrame(), QStringLiteral("2.9.5"));
    ASSERT_EQ(dialog->primaryButton()->text(), "Force Re-Flash");

    // Confirming the first question, cancelling the second: nothing happens.
    dialog->primaryButton()->click();
    question(dialog.get())->confirmButton()->click();
    // The first question may still be visible for a moment after its click, so the button's text
    // is what tells the second question from it.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        ConfirmDialog* d = question(dialog.get());
        return d && d->confirmButton()->text() == "Install Older Version";
    }));
    ConfirmDialog* older = question(dialog.get());
    EXPECT_EQ(labelText(older, "confirmTitle"), "Install an Older Version?");
    EXPECT_EQ(labelText(older, "confirmBody"),
              "2.9.4 is older than the 2.9.5 on your frame. Your frame will go back to the older version.");
    older->cancelButton()->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->findChildren<ConfirmDialog*>().isEmpty(); }));
    EXPECT_TRUE(reflashes.isEmpty());

    // Starts again from the first question: cancelling the second one ended the whole attempt and
    // left no half-given consent behind.
    dialog->primaryButton()->click();
    question(dialog.get())->confirmButton()->click();
    EXPECT_TRUE(QTest::qWaitFor([&] {
        ConfirmDialog* d = question(dialog.get());
        return d && d->confirmButton()->text() == "Install Older Version";
    }));
    question(dialog.get())->confirmButton()->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return statuses.size() == 2; }));
    EXPECT_EQ(reflashes, QList<bool>{true}) << "only an older offer allows going back";
    EXPECT_EQ(statuses, (QStringList{"Installing 2.9.4...", "Nothing was installed."}));
    EXPECT_TRUE(results.isEmpty());
}

TEST_F(FirmwareDialogTest, PreviewSwitchInDirectTransferSavesAndAsksForHomeWifi)
{
    // The preview is listed but its download fails, while 2.9.4 is cached. In direct transfer this
    // keeps the switch out of sight.
    publish({{"2.9.5", true, false}, {"2.9.4"}});
    frameReports("13_inch", "2.9.4");
    auto dialog = open(ConnectionMode::directTransfer, homeFrame(), QStringLiteral("2.9.4"));
    EXPECT_FALSE(dialog->previewSwitch()->isVisibleTo(dialog.get()))
        << "in direct transfer the box waits for both images";
    // Start-up may already have tried this image, so the count is taken now and compared later,
    // and not expected to be zero.
    const int downloads =
        backend.requestsTo("/storage/v1/object/public/firmware-binaries/2.9.5/firmware_13_inch.bin").size();
    // Called directly because the switch is not shown here and can't be clicked. The choice is
    // saved even though the image can't be had on this network.
    runTask(dialog->togglePreviewBuilds(true));
    ASSERT_EQ(saved.size(), 1);
    EXPECT_TRUE(saved[0].enablePreviewBuilds);
    EXPECT_EQ(saved[0].id, "frame-1");
    EXPECT_EQ(dialog->statusText(), "Switch to home Wi-Fi to download this version");
    EXPECT_EQ(backend.requestsTo("/storage/v1/object/public/firmware-binaries/2.9.5/firmware_13_inch.bin").size(),
              downloads);
}

// Both images are cached, so turning the switch changes the offer from 2.9.4 to 2.9.5 without a
// download.
TEST_F(FirmwareDialogTest, PreviewSwitchSwitchesToACachedPreview)
{
    publish({{"2.9.5", true}, {"2.9.4"}});
    auto dialog = open(ConnectionMode::serverMode, homeFrame(), QStringLiteral("2.9.3"));
    ASSERT_TRUE(dialog->previewSwitch()->isVisibleTo(dialog.get()));
    EXPECT_EQ(labelText(dialog.get(), "firmwareTarget"), "v2.9.4");
    dialog->previewSwitch()->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->statusText() == "Switched to v2.9.5"; }));
    EXPECT_TRUE(dialog->previewBuildsEnabled());
    EXPECT_EQ(labelText(dialog.get(), "firmwareTarget"), "v2.9.5");
    EXPECT_TRUE(dialog->findChild<QLabel*>("firmwarePreviewTag")->isVisibleTo(dialog.get()));
}

TEST_F(FirmwareDialogTest, PreviewSwitchDownloadsOutsideDirectTransfer)
{
    publish({{"2.9.5", true, false}, {"2.9.4"}});
    auto dialog = open(ConnectionMode::serverMode, homeFrame(), QStringLiteral("2.9.3"));
    ASSERT_TRUE(dialog->previewSwitch()->isVisibleTo(dialog.get()));

    runTask(dialog->togglePreviewBuilds(true));
    EXPECT_EQ(statuses, (QStringList{"Downloading v2.9.5...", "Failed to download (check internet)"}));

    // Switching back needs no download because 2.9.4 is cached. The failed attempt before it left
    // the preview choice on, which is what this undoes.
    runTask(dialog->togglePreviewBuilds(false));
    EXPECT_EQ(dialog->statusText(), "Switched to v2.9.4");

    statuses.clear();
    // The third toggle repeats the first with the download working, so the two status lists differ
    // in their last line alone.
    serve("2.9.5", true);
    runTask(dialog->togglePreviewBuilds(true));
    EXPECT_EQ(statuses, (QStringList{"Downloading v2.9.5...", "v2.9.5 ready"}));
    EXPECT_TRUE(dialog->plan()->previewCached) << "a new plan follows the download";
    EXPECT_FALSE(dialog->isLoading());
    // One save for each of the three toggles, the one with the failed download included.
    EXPECT_EQ(saved.size(), 3);
}

TEST_F(FirmwareDialogTest, PreviewSwitchIsDisabledWhileBusyNotWhileLoading)
{
    publish({{"2.9.5", true}, {"2.9.4"}});
    frameReports("13_inch", "2.9.3");
    // Replaces the immediate answer from frameReports(). The delay keeps the dialog loading long
    // enough to look at that state.
    frame.answer("GET", "/transfer_info",
                 HttpAnswer::json(R"({"ssid":"Tavelo-AB12","display_model":"13_inch"})").withDelay(100));
    closeDelayMs = 60'000; // looked at while it waits to close
    // Counts turns of the event loop while the dialog loads. A blocking request would hold the
    // loop up and leave the count low.
    LoopHeartbeat heartbeat;
    auto dialog = open(ConnectionMode::directTransfer, homeFrame(), QStringLiteral("2.9.3"), false);
    EXPECT_TRUE(dialog->isLoading());
    EXPECT_TRUE(dialog->previewSwitch()->isEnabled());
    EXPECT_TRUE(shownTexts(dialog.get()).contains("Checking for updates..."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->isLoading(); }));
    EXPECT_GT(heartbeat.ticks(), 5) << "asking the frame never blocks the window";

    holdUpdates = true;
    updateOutcome = [] { return FirmwareUpdateOutcome::failed; };
    ASSERT_EQ(dialog->primaryButton()->text(), "Update Now");
    dialog->primaryButton()->click();
    // Checked without running the event loop: the dialog must be locked by the time click()
    // returns, or a second click could start another update.
    EXPECT_TRUE(dialog->isBusy());
    EXPECT_FALSE(dialog->previewSwitch()->isEnabled());
    EXPECT_FALSE(dialog->primaryButton()->isEnabled());
    EXPECT_TRUE(dialog->primaryButton()->text().isEmpty()) << "a spinner takes the label's place";
    // The outcome is read after this, so the held update ends as failed and the buttons come back.
    gate.trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog->isBusy(); }));
    EXPECT_TRUE(dialog->previewSwitch()->isEnabled());
    EXPECT_TRUE(dialog->primaryButton()->isEnabled());

    // Installed: the dialog closes by itself and offers nothing meanwhile.
    holdUpdates = false;
    updateOutcome = [] { return FirmwareUpdateOutcome::installed; };
    dialog->primaryButton()->click();
    // After a successful install the dialog is no longer busy, yet its controls stay disabled. Not
    // being busy is therefore no sign by itself that another update can be started.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog->isBusy(); }));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->previewSwitch()->isEnabled());
    EXPECT_FALSE(dialog->primaryButton()->isEnabled());
}

namespace {

// A standalone frame on its access point with an update ready: the dialog
// after "Update Now" has completed the install. The frame answers the
// dialog's first questions at once; of the checks after the install it lets
// the `silent` ones time out and answers the rest 200 after `answerDelayMs`.
class ReconnectionTest : public FirmwareDialogTest
{
protected:
    // Switches the frame's script. While false, questions are answered at once and not counted;
    // installOn() sets it once the plan is loaded.
    bool installed = false;
    // Read for each answer, so a test may change it before calling installOn(). It has to agree
    // with the network name open() works out for the config.
    QByteArray apName = "Tavelo-AB12"; // what the frame's access point calls itself
    // Counts the size questions that reach the peer after the install, starting at 1. It rises
    // when a request arrives, not when its answer is sent.
    int checks = 0;
    std::function<bool(int check)> silent = [](int) { return false; };
    int answerDelayMs = 0;

    ReconnectionTest()
    {
        // Long enough for a loaded machine's loopback answer, short enough
        // that the silent checks end soon.
        checkTimeoutMs = 1000;
        // One version behind the published 2.9.4, so the dialog offers "Update Now".
        frame.answer("GET", "/firmware_status", HttpAnswer::json(R"({"firmware_version":"2.9.3"})"));
        frame.handle("GET", "/transfer_info", [this](const RecordedRequest&) {
            HttpAnswer answer = HttpAnswer::json(R"({"ssid":")" + apName + R"(","display_model":"13_inch"})");
            // Returning here leaves the counter alone, so the questions asked while the plan loads
            // don't shift the numbering of the checks.
            if (!installed)
                return answer;
            // Longer than the dialog waits: the check ends without an answer.
            return answer.withDelay(silent(++checks) ? 10'000 : answerDelayMs);
        });
    }

    // The first `silentChecks` checks time out and the later ones are answered. With 2, checks 1
    // and 2 stay silent and check 3 gets the first answer; 0 answers from the start; 1000 is more
    // than the dialog asks, so none is answered.
    void frameAnswersFrom(int silentChecks, int delayMs = 0)
    {
        silent = [silentChecks](int check) { return check <= silentChecks; };
        answerDelayMs = delayMs;
    }

    // Returns right after the click, with the install and the reconnection still to come, so
    // callers wait for the status they expect.
    std::unique_ptr<FirmwareDialog> installOn(FrameConfig config)
    {
        publish({{"2.9.4"}});
        auto dialog = open(ConnectionMode::directTransfer, std::move(config), QStringLiteral("2.9.3"));
        EXPECT_EQ(dialog->primaryButton()->text(), "Update Now");
        // Has to lie between open() and the click: earlier, the plan's questions would count as
        // checks; later, the first check could be missed.
        installed = true;
        frame.clearRequests();
        dialog->primaryButton()->click();
        return dialog;
    }
};

} // namespace

TEST_F(ReconnectionTest, WithoutSavedWifiDetailsTheButtonsReturn)
{
    // A frame known by the name its id gives, with no network details saved.
    FrameConfig config = standaloneFrame();
    config.id = QStringLiteral("local-ab12cd");
    // Set but empty, so open() derives the network name from the id. The config still holds the
    // password from standaloneFrame(), so the missing name alone is enough to keep the dialog from
    // joining.
    config.apSSID = QString();
    apName = "Tavelo-AB12CD";
    auto dialog = installOn(config);
    ASSERT_TRUE(waitForStatus(*dialog, "No Wi-Fi details saved. Connect manually."));
    EXPECT_EQ(statuses.mid(0, 2), (QStringList{"Uploading firmware...", "Update complete! Frame rebooting..."}));
    EXPECT_TRUE(statuses.contains("Frame is rebooting..."));
    EXPECT_FALSE(dialog->isReconnecting());
    EXPECT_TRUE(dialog->primaryButton()->isVisibleTo(dialog.get()));
    EXPECT_TRUE(joins.isEmpty());
    EXPECT_TRUE(results.isEmpty());
}

TEST_F(ReconnectionTest, FiveFailedJoinsGiveUp)
{
    // An unsuccessful result is tried again, unlike a thrown error, which ends the reconnection at
    // once.
    joinOutcome = [] {
        return WifiConnectResult{false, QStringLiteral("Failed to connect to Tavelo-AB12: network not found")};
    };
    auto dialog = installOn(standaloneFrame());
    ASSERT_TRUE(waitForStatus(*dialog, "The update was sent, but this computer could not rejoin the frame's Wi-Fi "
                                       "\"Tavelo-AB12\": network not found."));
    EXPECT_EQ(joins, QStringList(5, QStringLiteral("Tavelo-AB12/frame-pass")))
        << "five joins with the saved name and password";
    // Five joins give four retry lines, because the fifth failure ends the attempts and shows the
    // final text instead.
    QStringList retries;
    for (const QString& s : statuses) {
        if (s.startsWith("Frame not ready"))
            retries << s;
    }
    EXPECT_EQ(retries, (QStringList{"Frame not ready, retrying... (1/5)", "Frame not ready, retrying... (2/5)",
                                    "Frame not ready, retrying... (3/5)", "Frame not ready, retrying... (4/5)"}));
    EXPECT_TRUE(statuses.contains("Connecting to Tavelo-AB12..."));
    EXPECT_FALSE(dialog->isReconnecting());
    EXPECT_TRUE(results.isEmpty());
    EXPECT_EQ(tavelo::testing::clippedLabels(dialog.get()), "");
    tavelo::testing::saveScreenShot(*dialog, QStringLiteral("firmware-dialog-rejoin-failed"));
}

// The last join's reason is what the dialog ends with: it is this computer
// that could not get back on the frame's network, not the frame that failed.
TEST(FirmwareRejoinFailureText, NamesTheNetworkAndTheJoinsReason)
{
    const QString lead = QStringLiteral("The update was sent, but this computer could not rejoin the frame's Wi-Fi "
                                        "\"Tavelo-AB12\"");
    // A leading "Connection error: " is dropped, and so is "Failed to connect to" with the
    // network's name, since the sentence already says both. Other messages are kept whole. Where
    // no reason remains, the sentence just ends with a full stop.
    const struct {
        const char* joinMessage;
        const char* ending;
    } cases[] = {
        {"Connection error: Wi-Fi joining needs NetworkManager, which is not running here",
         ": Wi-Fi joining needs NetworkManager, which is not running here."},
        {"Failed to connect to Tavelo-AB12: wrong password", ": wrong password."},
        {"Failed to create Wi-Fi profile: not allowed to change networks",
         ": Failed to create Wi-Fi profile: not allowed to change networks."},
        {"Failed to connect to Tavelo-AB12", "."},
        {"", "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(firmwareRejoinFailureText(QStringLiteral("Tavelo-AB12"), QString::fromUtf8(c.joinMessage)),
                  lead + QString::fromUtf8(c.ending))
            << c.joinMessage;
    }
}

TEST_F(ReconnectionTest, AJoinErrorEndsTheReconnection)
{
    joinOutcome = []() -> WifiConnectResult { throw std::runtime_error("adapter gone"); };
    auto dialog = installOn(standaloneFrame());
    ASSERT_TRUE(waitForStatus(*dialog, "Connection error: adapter gone"));
    EXPECT_EQ(joins.size(), 1);
    EXPECT_FALSE(dialog->isReconnecting());
}

TEST_F(ReconnectionTest, TheFrameAnsweringOnTheThirdCheckClosesTheDialogOnce)
{
    // The timer's checks are asked by hand, each once the one before has
    // ended, so a busy machine cannot reorder them.
    reachTimerMs = 3'600'000;
    // Checks 1 and 2 stay silent and check 3 is answered. With the timer set to an hour, the
    // checks after the first come from the calls below.
    frameAnswersFrom(2);
    auto dialog = installOn(standaloneFrame());
    ASSERT_TRUE(waitForStatus(*dialog, "Verifying frame... 2s")) << "the first check, asked on joining";
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->checksInFlight() == 0; }));
    dialog->checkFrameReachable();
    // The seconds go up by two for each check that ends without an answer. They are not measured
    // time: here a check gives up after 1000 ms and the first one already shows 2s.
    ASSERT_TRUE(waitForStatus(*dialog, "Verifying frame... 4s"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->checksInFlight() == 0; }));
    dialog->checkFrameReachable();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !results.isEmpty(); }));
    const int at = statuses.indexOf("Connected! Verifying frame...");
    ASSERT_GE(at, 0);
    // Compares everything from joining to the end. The answered third check adds no "6s" line and
    // reports success once.
    EXPECT_EQ(statuses.mid(at), (QStringList{"Connected! Verifying frame...", "Verifying frame... 2s",
                                             "Verifying frame... 4s", "Reconnected! Update complete."}));
    EXPECT_EQ(results, QList<int>{QDialog::Accepted});
}

TEST_F(ReconnectionTest, AnswersAfterTheEndChangeNothingAndTheDialogClosesOnce)
{
    // The timer's checks are asked by hand here, so they overlap as a slow
    // frame makes them: three answers of 200 come in while the dialog waits
    // to close, and one silent check gives up after them.
    reachTimerMs = 3'600'000;
    closeDelayMs = 300;
    // Checks 1 and 2 fail one after the other. Of the four asked together, 3 to 5 answer after 60
    // ms and 6 stays silent. The numbers follow the order in which requests reach the peer, so
    // whichever arrives last is the silent one.
    silent = [](int check) { return check <= 2 || check == 6; };
    answerDelayMs = 60;
    auto dialog = installOn(standaloneFrame());
    ASSERT_TRUE(waitForStatus(*dialog, "Verifying frame... 2s"));
    dialog->checkFrameReachable();
    ASSERT_TRUE(waitForStatus(*dialog, "Verifying frame... 4s"));
    dialog->checkFrameReachable();
    dialog->checkFrameReachable();
    dialog->checkFrameReachable();
    dialog->checkFrameReachable();
    // Counted before the event loop runs again, so the four checks just started are all still open
    // and the two earlier ones have ended.
    EXPECT_EQ(dialog->checksInFlight(), 4);
    ASSERT_TRUE(waitForStatus(*dialog, "Reconnected! Update complete."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->checksInFlight() == 0; }));
    // The first answer ended the reconnection. The other two and the silent check have finished by
    // now, and none of them replaced the text.
    EXPECT_EQ(statuses.last(), "Reconnected! Update complete.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !results.isEmpty(); }));
    dialog->checkFrameReachable();
    EXPECT_EQ(dialog->checksInFlight(), 0) << "no check after the end";
    // The first check on joining, the one by hand after it and the four together; the call after
    // the end added none.
    EXPECT_EQ(checks, 6);
    EXPECT_EQ(results, QList<int>{QDialog::Accepted}) << "closed once, with true";
}

TEST_F(ReconnectionTest, AFrameThatNeverAnswersIsGivenUpAfterFifteenChecks)
{
    // The timer asks every 20 ms while a silent check takes 1000 ms to give up, so checks overlap.
    // Fifteen in a row would need 15 seconds, more than the 5 that waitForStatus() allows.
    frameAnswersFrom(1000);
    auto dialog = installOn(standaloneFrame());
    ASSERT_TRUE(waitForStatus(*dialog, "Connected to Wi-Fi but frame not responding. Try again."));
    // Giving up can be reported while checks are still open, so they are left to finish before the
    // count is taken as final.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->checksInFlight() == 0; }));
    EXPECT_EQ(checks, FirmwareDialog::kMaxChecks);
    EXPECT_FALSE(dialog->isReconnecting());
    EXPECT_TRUE(results.isEmpty());
}

TEST_F(ReconnectionTest, ClosingStopsEverythingAndALateAnswerChangesNothing)
{
    reachTimerMs = 3'600'000; // only the first check, at once
    // Every check is answered, but 60 ms late, which leaves time to close the dialog in between.
    frameAnswersFrom(0, 60);
    auto dialog = installOn(standaloneFrame());
    // The counter rises when the request arrives, so at this point the check is under way and its
    // answer is still to come.
    ASSERT_TRUE(QTest::qWaitFor([&] { return checks == 1; }));
    dialog->closeButton()->click();
    EXPECT_EQ(results, QList<int>{QDialog::Rejected});
    // Taken right after closing, as the text that the late answer must not replace.
    const QString shown = dialog->statusText().value_or(QString());
    const int asked = checks;
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->checksInFlight() == 0; }));
    EXPECT_EQ(dialog->statusText(), shown) << "the answer came after closing";
    EXPECT_EQ(checks, asked) << "no check after closing";
    // Still the one Rejected: a successful answer after closing must not finish the dialog again
    // as accepted.
    EXPECT_EQ(results, QList<int>{QDialog::Rejected});
}
