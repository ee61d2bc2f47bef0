// The USB recovery page, offscreen: its flashing service talks to a loopback
// backend and runs the fake flashing tool, the serial ports are scripted, and
// the firmware cache is the application's cache over a loopback backend.

#include "tavelo_desktop/screens/firmware/usb_flash_screen.h"

#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/services/firmware_files.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include "tests/support/fake_esptool.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/widget_look.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMutex>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QThread>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>

using namespace tavelo;
namespace fake = tavelo::testing;
using tavelo::testing::clippedLabels;
using tavelo::testing::saveScreenShot;

namespace {

// The port and chip state at one changed() signal. The port is empty while nothing is selected.
struct Snapshot {
    std::optional<QString> port;
    bool chips = false;
};

// The page borrows the cache by reference, and its backends read their rows through the fixture,
// so the page has to go before the rest. A test first sets up rows, ports and environment, then
// calls open(), then drives the page through its own widgets while qWaitFor runs the event loop.
class UsbFlashScreenTest : public ::testing::Test
{
protected:
    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    QTemporaryDir appSupport;
    QTemporaryDir cacheRoot;
    TestHttpPeer backend;      // the USB service's backend and the tool's download
    TestHttpPeer cacheBackend; // the firmware cache's backend
    QByteArray archive = fake::fakeEsptoolArchive();
    // The backend handler looks here when a request arrives, so rows published after the page
    // opened still show up in the next list.
    Json usbRows = Json::object(); // model -> rows
    Json cacheRows = Json::array();
    std::unique_ptr<FirmwareCacheService> cache;
    // Weak on purpose: the fixture must not keep the service alive, because one test checks when
    // its last owner lets go.
    std::weak_ptr<UsbFlashService> service;
    std::unique_ptr<UsbFlashScreen> page;

    // The scripted serial ports. A scan runs on a pool thread and may outlive
    // the test, so it holds them by a shared pointer, never through the fixture.
    struct Ports {
        QMutex lock;
        QList<SerialPortInfo> now;
        std::atomic<bool> hold{false}; // a scan waits while set
    };
    std::shared_ptr<Ports> ports = std::make_shared<Ports>();

    // The environment belongs to the whole process and is passed on to the fake tool, so knobs
    // left set by an earlier test or by the caller's shell are cleared before anything runs.
    UsbFlashScreenTest()
    {
        // Laid out as the application shows it, so sizes and pictures are the real ones.
        theme::loadResourceFonts();
        theme::applyTheme(*qApp);
        for (const char* knob : {"FAKE_ESPTOOL_ERASE_EXIT", "FAKE_ESPTOOL_WRITE_EXIT", "FAKE_ESPTOOL_CHIP_ONLY",
                                 "FAKE_ESPTOOL_HOLD", "FAKE_ESPTOOL_LINES", "FAKE_ESPTOOL_HOLD_END"})
            qunsetenv(knob);
        backend.answer("GET", fake::kEsptoolArchivePath, HttpAnswer::bytes(archive, "application/zip"));
        backend.handle("GET", "/rest/v1/firmware_updates", [this](const RecordedRequest& r) {
            // The filter value arrives as "eq.13_inch"; dropping its first three characters leaves
            // "13_inch", the key used in usbRows.
            const std::string model = r.query.queryItemValue("display_model").mid(3).toStdString();
            // A model without published rows gets an empty array with a normal answer, not an HTTP
            // error.
            const Json rows = usbRows.contains(model) ? usbRows[model] : Json::array();
            // The delay is looked up again per request, so a test can swap listDelayMs between two
            // choices to make an earlier request answer after a later one.
            return HttpAnswer::json(QByteArray::fromStdString(rows.dump())).withDelay(listDelayMs(model));
        });
        cacheBackend.handle("GET", "/rest/v1/firmware_updates", [this](const RecordedRequest& r) {
            // The cache is offered 13" releases alone; a request for another model gets an empty
            // list.
            if (r.query.queryItemValue("display_model") != "eq.13_inch")
                return HttpAnswer::json("[]");
            return HttpAnswer::json(QByteArray::fromStdString(cacheRows.dump()));
        });
        // Copied to a local so the resolver handed to the cache holds the path itself and not a
        // pointer to the fixture.
        const QString root = cacheRoot.path();
        cache = std::make_unique<FirmwareCacheService>([root] { return std::optional<QString>(root); },
                                                       CloudBackendSettings{cacheBackend.baseUrl().toString(), "k"});
        // One port by default. Tests that need none or two call setPorts() before open(), because
        // the page scans as it starts.
        setPorts({QStringLiteral("COM3")});
    }

    // The page is destroyed explicitly, while the cache, the ports and listDelayMs still exist.
    // Left to member order, ports and listDelayMs would go before it, as they are declared after
    // it.
    ~UsbFlashScreenTest() override
    {
        page.reset();
        for (const char* knob : {"FAKE_ESPTOOL_ERASE_EXIT", "FAKE_ESPTOOL_WRITE_EXIT", "FAKE_ESPTOOL_CHIP_ONLY",
                                 "FAKE_ESPTOOL_HOLD", "FAKE_ESPTOOL_LINES", "FAKE_ESPTOOL_HOLD_END"})
            qunsetenv(knob);
    }

    // Milliseconds to hold back the USB image list of a model. Its initializer has run before the
    // constructor body registers the handler that calls it.
    std::function<int(const std::string&)> listDelayMs = [](const std::string&) { return 0; };

    // Replaces the whole list under the lock, since a scan may be copying it on a pool thread. The
    // page notices at its next scan, not at once.
    void setPorts(const QStringList& names)
    {
        QMutexLocker locker(&ports->lock);
        ports->now.clear();
        for (const QString& name : names)
            ports->now.append(SerialPortInfo{name});
    }

    // A recovery image of the backend for a model, downloadable and published with its digest.
    void publish(const char* version, const char* model, bool preview = false)
    {
        // The digest in the row is that of the merged image, while storage_path names the plain
        // one. For "2.9.4" and "13_inch" the row says 2.9.4/firmware_13_inch.bin, and the bytes
        // are served at 2.9.4/firmware_merged_13_inch.bin, the file a recovery flash fetches.
        const QByteArray image = fake::mergedRecoveryImage();
        const std::string path = std::string(version) + "/firmware_" + model + ".bin";
        // Rows keep the order of the publish() calls, so a test can list a preview ahead of a
        // stable image and see the page reorder them.
        usbRows[model].push_back({{"version", version},
                                  {"storage_path", path},
                                  {"display_model", model},
                                  {"is_preview", preview},
                                  {"is_enabled", true},
                                  {"merged_checksum_sha256", sha256Hex(image).toStdString()}});
        backend.answer("GET",
                       QStringLiteral("/storage/v1/object/public/firmware-binaries/%1/firmware_merged_%2.bin")
                           .arg(QLatin1String(version), QLatin1String(model)),
                       HttpAnswer::bytes(image, "application/octet-stream"));
    }

    UsbFlashServiceFactory factory()
    {
        // Runs when the page asks for its service, not when factory() is called, so it picks up
        // what the test has changed up to then.
        return [this] {
            UsbFlashSettings s;
            s.backend = {backend.baseUrl().toString(), QStringLiteral("anon")};
            s.toolPath = appSupport.filePath("esptool/esptool.exe");
            s.toolArchiveUrl = backend.url(QString::fromLatin1(fake::kEsptoolArchivePath));
            // Computed from the current archive. A test that swaps the archive before open()
            // therefore still has a matching digest, and the start fails for the reason under test
            // and not on the checksum.
            s.toolArchiveSha256 = sha256Hex(archive);
            auto made = std::make_shared<UsbFlashService>(s, [scripted = ports] {
                // The wait comes before the lock is taken, so setPorts() is not blocked by a held
                // scan, and the scan returns the list as it stands once released.
                while (scripted->hold)
                    QThread::msleep(5);
                QMutexLocker locker(&scripted->lock);
                return scripted->now;
            });
            // The fixture notes the service weakly and hands the owning pointer to the page.
            service = made;
            return made;
        };
    }

    // With waitForMain the page is returned in its main view with the first scan finished. The
    // chip read that follows a scan is not waited for; tests that need it wait on chipFacts().
    // Passing false returns at once, for tests about the initializing and error views.
    UsbFlashScreen& open(bool waitForMain = true)
    {
        page = std::make_unique<UsbFlashScreen>(*cache, factory());
        page->resize(1200, 800);
        page->show();
        if (waitForMain) {
            // EXPECT and not ASSERT, because the ASSERT macros return without a value and this
            // function returns a reference.
            EXPECT_TRUE(QTest::qWaitFor([&] { return page->view() == UsbFlashScreen::View::main; }));
            EXPECT_TRUE(QTest::qWaitFor([&] { return !page->isScanning(); }));
        }
        return *page;
    }

    // The command lines the fake tool recorded next to itself, one string for each run, in the
    // order they were started.
    QStringList toolCalls() const { return fake::fakeEsptoolCalls(appSupport.filePath("esptool")); }

    // Visibility is judged relative to root, so a label inside a hidden card is left out even
    // though the label itself was not hidden. Button and combo box texts are not labels and are
    // checked through their own widgets.
    static QStringList shownTexts(const QWidget* root)
    {
        QStringList out;
        for (const QLabel* label : root->findChildren<QLabel*>()) {
            if (label->isVisibleTo(root) && !label->text().isEmpty())
                out << label->text();
        }
        return out;
    }

    static QString labelText(const QWidget* root, const char* name)
    {
        const auto* label = root->findChild<QLabel*>(QString::fromLatin1(name));
        return label ? label->text() : QStringLiteral("<none>");
    }

    // Frame size 13", its images listed.
    void chooseThirteen(UsbFlashScreen& p)
    {
        // setCurrentIndex() does not emit activated(), which Qt keeps for a choice by the user, so
        // the signal is emitted by hand to take the same path as a click.
        p.sizeList()->setCurrentIndex(p.sizeList()->findData("13_inch"));
        emit p.sizeList()->activated(p.sizeList()->currentIndex());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !p.isLoadingImages(); }));
    }
};

} // namespace

TEST_F(UsbFlashScreenTest, FailedInitializationOffersRetry)
{
    // Replaces the good archive set by the constructor, so the download of the tool is what fails.
    backend.answer("GET", fake::kEsptoolArchivePath, HttpAnswer::text("gone", 404));
    UsbFlashScreen& p = open(false);
    // open(false) does not wait, so the failed download has not been handled yet and the first
    // view can still be seen.
    EXPECT_EQ(p.view(), UsbFlashScreen::View::initializing);
    EXPECT_TRUE(shownTexts(&p).contains("Initializing USB Flash..."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.view() == UsbFlashScreen::View::error; }));
    const QStringList texts = shownTexts(&p);
    for (const char* text : {"Failed to initialize. Please check your internet connection and try again.",
                             "Troubleshooting:", "• Check your internet connection", "• Connect your Tavelo via USB-C",
                             "• Try restarting the app"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
    EXPECT_TRUE(p.logLines().contains("ERROR: Failed to download esptool"));
    EXPECT_EQ(clippedLabels(&p), "");
    ASSERT_NE(p.backButton(), nullptr);
    EXPECT_TRUE(p.backButton()->isVisible()) << "a failed start can still be left";
    saveScreenShot(p, QStringLiteral("usb-recovery-error"));

    // The archive is put back before Retry is pressed, so the second start succeeds in the same
    // page, and the old error text has to be gone by then.
    backend.answer("GET", fake::kEsptoolArchivePath, HttpAnswer::bytes(archive, "application/zip"));
    p.retryButton()->click();
    EXPECT_EQ(p.view(), UsbFlashScreen::View::initializing);
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.view() == UsbFlashScreen::View::main; }));
    EXPECT_FALSE(p.errorText());
}

// A tool that arrived whole but that this system does not run is named as
// such, not blamed on the internet connection.
TEST_F(UsbFlashScreenTest, AToolThisSystemCannotRunIsNamed)
{
    // A Windows program's first bytes: no Linux loader takes it.
    archive =
        fake::zipWith("esptool-v4.8.1-win64/esptool.exe", QByteArray("MZ\x90\x00\x03", 5) + QByteArray(512, '\0'));
    // Replacing the fixture's archive as well as the answer keeps the digest from factory() in
    // step with the served bytes. The download is accepted and the failure comes from starting the
    // program.
    backend.answer("GET", fake::kEsptoolArchivePath, HttpAnswer::bytes(archive, "application/zip"));
    UsbFlashScreen& p = open(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.view() == UsbFlashScreen::View::error; }));
    const QStringList texts = shownTexts(&p);
    EXPECT_TRUE(texts.contains("The flashing tool (esptool) cannot run on this system, so frames cannot be flashed "
                               "over USB here."))
        << texts.join('\n').toStdString();
    // The connection message and its hint must be absent: showing both causes would send the user
    // after the wrong one.
    EXPECT_FALSE(texts.contains("Failed to initialize. Please check your internet connection and try again."));
    EXPECT_FALSE(texts.contains("• Check your internet connection"));
    EXPECT_TRUE(p.logLines().contains("ERROR: esptool cannot run on this system"));
    EXPECT_EQ(clippedLabels(&p), "");
    saveScreenShot(p, QStringLiteral("usb-recovery-tool-cannot-run"));
}

TEST_F(UsbFlashScreenTest, MainViewExplainsHowToFlash)
{
    UsbFlashScreen& p = open();
    const QStringList texts = shownTexts(&p);
    for (const char* text :
         {"USB Recovery Flash", "Flash firmware directly via USB cable", "How to Flash",
          "Connect Tavelo via USB-C cable", "Hold power button to keep device on", "Select port and firmware version",
          "Click Flash - hold button throughout", "Release when complete, re-provision with app",
          "Keep holding the power button throughout the entire flash!", "USB Port", "Firmware Version", "Activity Log"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
    EXPECT_EQ(p.backButton()->toolTip(), "Back");

    // Two fifths controls, three fifths log.
    const QWidget* controls = p.findChild<QWidget*>("usbControls");
    const QWidget* log = p.findChild<QWidget*>("usbLogPane");
    ASSERT_TRUE(controls && log);
    // The share is taken from the two panes' own widths, so margins and the gap between them do
    // not count: 400 beside 600 gives 0.4. The tolerance of 0.02 leaves room for rounding and
    // spacing.
    EXPECT_NEAR(double(controls->width()) / (controls->width() + log->width()), 0.4, 0.02);
}

TEST_F(UsbFlashScreenTest, ScansSelectTheFirstPortAndReadItsChip)
{
    setPorts({QStringLiteral("COM3"), QStringLiteral("COM5")});
    UsbFlashScreen& p = open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.chipFacts().has_value(); }));
    EXPECT_EQ(p.selectedPort()->port, "COM3");
    EXPECT_EQ(p.portList()->currentText(), "COM Port (COM3)");
    EXPECT_EQ(p.portList()->count(), 2);
    EXPECT_EQ(labelText(&p, "usbChipName"), "ESP32-S3");
    EXPECT_EQ(labelText(&p, "usbChipMac"), "f4:12:fa:0a:bc:de");
    EXPECT_TRUE(toolCalls().contains("--chip esp32s3 --port COM3 --baud 115200 chip_id"));

    // COM3 went away: the selection and its chips go, COM5 is chosen and read.
    QList<Snapshot> seen;
    // Records the state at each change, because a short-lived wrong pairing of port and chip would
    // be gone by the time the final state is checked.
    QObject::connect(&p, &UsbFlashScreen::changed, [&] {
        seen.append({p.selectedPort() ? std::optional<QString>(p.selectedPort()->port) : std::nullopt,
                     p.chipFacts().has_value()});
    });
    setPorts({QStringLiteral("COM5")});
    // Set after COM3 was read and before the rescan, so COM3's facts have a MAC and COM5's do not.
    // That difference lets the wait below tell the new facts from the old ones.
    qputenv("FAKE_ESPTOOL_CHIP_ONLY", "1");
    p.refreshPortsButton()->click();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return toolCalls().contains("--chip esp32s3 --port COM5 --baud 115200 chip_id"); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.chipFacts() && !p.chipFacts()->contains("mac"); }));
    EXPECT_EQ(p.selectedPort()->port, "COM5");
    // Somewhere in the sequence COM5 must be selected with no chip facts. Going straight from
    // COM3's facts to COM5's would mean the old chip had been shown under the new port.
    const bool clearedFirst = std::any_of(
        seen.cbegin(), seen.cend(), [](const Snapshot& s) { return s.port == QStringLiteral("COM5") && !s.chips; });
    EXPECT_TRUE(clearedFirst) << "COM3's chips are not shown for COM5";
    EXPECT_TRUE(p.findChild<QLabel*>("usbChipName")->isVisibleTo(&p));
    EXPECT_FALSE(p.findChild<QLabel*>("usbChipMac")->isVisibleTo(&p)) << "no MAC, no MAC chip";
}

TEST_F(UsbFlashScreenTest, NoPortsAskToConnect)
{
    setPorts({});
    UsbFlashScreen& p = open();
    EXPECT_EQ(labelText(&p, "usbPortsMessage"), "No USB devices found. Connect your Tavelo and click Refresh.");
    EXPECT_FALSE(p.portList()->isVisibleTo(&p));
    // Set before the click, so the scan cannot finish until it is released and the scanning state
    // can be checked without a race.
    ports->hold = true;
    p.refreshPortsButton()->click();
    EXPECT_TRUE(p.isScanning());
    EXPECT_EQ(labelText(&p, "usbPortsMessage"), "Scanning...");
    EXPECT_FALSE(p.refreshPortsButton()->isEnabled());
    ports->hold = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p.isScanning(); }));
    EXPECT_TRUE(p.refreshPortsButton()->isEnabled());
    EXPECT_FALSE(p.selectedPort());
    EXPECT_FALSE(p.flashButton()->isEnabled());
}

TEST_F(UsbFlashScreenTest, FrameSizeListsItsImagesAndALaterChoiceWins)
{
    // The newer preview is published first, so the stable image at the top of the list further
    // down cannot come from the backend's order.
    publish("2.9.5", "13_inch", true);
    publish("2.9.4", "13_inch");
    publish("2.9.4", "10_inch");
    UsbFlashScreen& p = open();
    EXPECT_EQ(labelText(&p, "usbImagesMessage"), "Choose your frame size to see the firmware for it.");
    EXPECT_EQ(p.sizeList()->placeholderText(), "Choose Your Frame Size");
    EXPECT_EQ(p.sizeList()->itemText(0), "10\" Frame");
    EXPECT_EQ(p.sizeList()->itemText(1), "13\" Frame");
    // COM3 is already selected here; the missing image alone keeps the button off.
    EXPECT_FALSE(p.flashButton()->isEnabled());

    // The 13" list answers late; 10" was chosen meanwhile.
    listDelayMs = [](const std::string& model) { return model == "13_inch" ? 150 : 0; };
    p.chooseFrameSize(QStringLiteral("13_inch"));
    EXPECT_TRUE(p.isLoadingImages());
    EXPECT_EQ(labelText(&p, "usbImagesMessage"), "Loading versions...");
    p.chooseFrameSize(QStringLiteral("10_inch"));
    // Waits for the log line of the late 13" answer, not for loading to end. Checking earlier
    // would pass simply because the late list had not arrived. Once it has, the one 10" image must
    // still be offered and not the two 13" ones.
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.logLines().contains("Found 2 firmware versions (13_inch)"); }));
    ASSERT_EQ(p.offeredImages().size(), 1);
    EXPECT_EQ(p.offeredImages()[0].displayModel, "10_inch");
    EXPECT_EQ(p.imageList()->currentText(), "v2.9.4 (10\")");
    EXPECT_FALSE(p.isLoadingImages());

    listDelayMs = [](const std::string&) { return 0; };
    chooseThirteen(p);
    ASSERT_EQ(p.imageList()->count(), 2);
    EXPECT_EQ(p.imageList()->currentIndex(), 0) << "the stable image first";
    EXPECT_EQ(p.imageList()->itemText(0), "v2.9.4 (13\")");
    EXPECT_EQ(p.imageList()->itemData(0, Qt::AccessibleDescriptionRole).toString(), "STABLE");
    EXPECT_EQ(p.imageList()->itemText(1), "v2.9.5 (13\", Preview)");
    EXPECT_EQ(p.imageList()->itemData(1, Qt::AccessibleDescriptionRole).toString(), "PREVIEW");
    EXPECT_EQ(labelText(&p, "usbInstallLine"), usbRecoveryInstallLine(p.offeredImages()[0]));
    EXPECT_TRUE(p.flashButton()->isEnabled());

    // The signal is emitted as a user's pick would be; the selected image and the install line
    // both have to follow it.
    emit p.imageList()->activated(1);
    EXPECT_TRUE(p.selectedImage()->isPreview);
    EXPECT_EQ(labelText(&p, "usbInstallLine"), usbRecoveryInstallLine(p.offeredImages()[1]));
}

TEST_F(UsbFlashScreenTest, NothingToFlashSaysWhy)
{
    // The backend lists 2.9.0 with a served merged image, yet the page must offer nothing for it
    // and say so, with the image list hidden.
    publish("2.9.0", "13_inch");
    UsbFlashScreen& p = open();
    chooseThirteen(p);
    EXPECT_EQ(labelText(&p, "usbImagesMessage"), usbRecoveryNothingToFlash("13_inch", true));
    EXPECT_FALSE(p.imageList()->isVisibleTo(&p));
    // Nothing was published for 10", so the backend answers with an empty array, and the page
    // words that as a list it could not load.
    p.chooseFrameSize(QStringLiteral("10_inch"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p.isLoadingImages(); }));
    EXPECT_EQ(labelText(&p, "usbImagesMessage"),
              "Could not load the firmware list for a 10\" frame. Check your internet connection, then press Refresh.");
    EXPECT_FALSE(p.flashButton()->isEnabled());
}

TEST_F(UsbFlashScreenTest, AFlashRunsToTheSuccessDialog)
{
    publish("2.9.4", "13_inch");
    UsbFlashScreen& p = open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.chipFacts().has_value(); }));
    chooseThirteen(p);
    QStringList statuses;
    // changed() can fire several times with the same status, so a status is noted when it differs
    // from the last one. The list then reads as the sequence of steps.
    QObject::connect(&p, &UsbFlashScreen::changed, [&] {
        if (p.isFlashing() && (statuses.isEmpty() || statuses.last() != p.statusText()))
            statuses << p.statusText();
    });
    ASSERT_TRUE(p.flashButton()->isEnabled());
    p.flashButton()->click();
    // Checked right after click() with no event loop in between: the page must enter the flashing
    // state at once, so a second click cannot start another flash.
    EXPECT_TRUE(p.isFlashing());
    EXPECT_EQ(p.flashButton()->text(), "Flashing...");
    EXPECT_FALSE(p.flashButton()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.successDialog() != nullptr; }, 10000));

    // The first two steps are compared exactly. What follows depends on which percentages are
    // seen, so a single known one, 37%, is looked for.
    EXPECT_EQ(statuses.mid(0, 2), (QStringList{"Starting...", "Downloading firmware..."}));
    EXPECT_TRUE(statuses.contains("Writing: 37%"));
    EXPECT_EQ(p.statusText(), "Flash complete!");
    EXPECT_EQ(labelText(&p, "usbFlashStatus"), "Flash complete!");
    EXPECT_EQ(labelText(&p, "usbFlashPercent"), "100%");
    EXPECT_TRUE(p.findChild<QLabel*>("usbFlashDone")->isVisibleTo(&p)) << "a check in place of the spinner";
    EXPECT_EQ(p.flashButton()->text(), "Flash Firmware");
    EXPECT_TRUE(p.flashButton()->isEnabled());

    QDialog* dialog = p.successDialog();
    const QStringList texts = shownTexts(dialog);
    EXPECT_TRUE(texts.contains("Flash Successful!"));
    EXPECT_TRUE(texts.contains("Firmware v2.9.4 (13\") has been installed."));
    EXPECT_TRUE(texts.contains("Your Tavelo is rebooting. Use the mobile app to set it up again."));
    dialog->findChild<QPushButton*>("usbFlashSuccessDone")->click();
    // Waited for, since the dialog may be gone only after the event loop has run.
    EXPECT_TRUE(QTest::qWaitFor([&] { return p.successDialog() == nullptr; }));
    EXPECT_TRUE(p.isVisible()) << "Done closes only the dialog";
    EXPECT_TRUE(p.flashSucceeded());
}

TEST_F(UsbFlashScreenTest, WhileFlashingThePortsStayUsableAndTheFlashKeepsItsPort)
{
    setPorts({QStringLiteral("COM3"), QStringLiteral("COM5")});
    publish("2.9.4", "13_inch");
    publish("2.9.5", "13_inch", true);
    QTemporaryDir holdDir;
    const QString hold = holdDir.filePath("hold");
    // The fake tool waits while this file exists and goes on when it is removed. The file has to
    // be there before the flash starts, and its directory must live until the test ends.
    QFile(hold).open(QIODevice::WriteOnly);
    qputenv("FAKE_ESPTOOL_HOLD", hold.toUtf8());

    UsbFlashScreen& p = open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.chipFacts().has_value(); }));
    chooseThirteen(p);
    p.flashButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.statusText() == "Writing: 37%"; }, 10000));
    EXPECT_TRUE(p.portList()->isEnabled());
    EXPECT_TRUE(p.refreshPortsButton()->isEnabled());
    EXPECT_FALSE(p.sizeList()->isEnabled());
    EXPECT_TRUE(p.imageList()->isEnabled()) << "the image does not touch the running flash";
    // progress() covers the whole flash and not the write alone: with the status at "Writing: 37%"
    // it has to pass 0.66.
    EXPECT_TRUE(QTest::qWaitFor([&] { return p.progress() > 0.66; }));
    const auto runsOn = [&](const char* port) {
        // The space after the port name is part of the filter, so a search for COM3 would not
        // count a run on COM30.
        return toolCalls().filter(QStringLiteral("--port %1 ").arg(QLatin1String(port))).size();
    };
    // Counts the runs on COM3 up to the middle of the write, the chip read included. The same
    // number at the end shows that nothing touched the port in between.
    const qsizetype onFlashedPort = runsOn("COM3");

    // Another port is chosen and its chip read while the flash runs.
    emit p.portList()->activated(1);
    EXPECT_EQ(p.selectedPort()->port, "COM5");
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.chipFactsPort() == "COM5" && p.chipFacts().has_value(); }));
    EXPECT_EQ(runsOn("COM5"), 1);
    // Back to the port being flashed: no second tool run on it, and the other port's chip is not shown as its.
    emit p.portList()->activated(0);
    EXPECT_EQ(p.selectedPort()->port, "COM3");
    EXPECT_FALSE(p.chipFacts().has_value());
    // A scan that no longer finds it changes the list, not the flash.
    setPorts({QStringLiteral("COM5")});
    p.refreshPortsButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p.isScanning(); }));
    // COM3 is gone from the list, so the selection moves to COM5, while the flash goes on with the
    // port it started on.
    EXPECT_EQ(p.selectedPort()->port, "COM5");
    // Picks the 2.9.5 preview while 2.9.4 is being written. The success dialog must still name
    // 2.9.4, so the page has to remember the image the flash began with.
    emit p.imageList()->activated(1);
    EXPECT_TRUE(p.isFlashing());
    EXPECT_EQ(p.statusText(), "Writing: 37%");

    QFile::remove(hold);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p.isFlashing(); }, 10000));
    EXPECT_TRUE(p.flashSucceeded());
    EXPECT_EQ(runsOn("COM3"), onFlashedPort) << "no second tool run on the port being flashed";
    const QStringList writes = toolCalls().filter("write_flash");
    ASSERT_EQ(writes.size(), 1);
    EXPECT_TRUE(writes.first().contains("--port COM3"));
    ASSERT_NE(p.successDialog(), nullptr);
    EXPECT_TRUE(shownTexts(p.successDialog()).contains("Firmware v2.9.4 (13\") has been installed."))
        << "the dialog names what was written";
}

TEST_F(UsbFlashScreenTest, AFailedFlashLeavesTheControlsUsable)
{
    publish("2.9.4", "13_inch");
    UsbFlashScreen& p = open();
    chooseThirteen(p);
    // Has to be set before the click, as the tool takes its environment when it is started.
    qputenv("FAKE_ESPTOOL_WRITE_EXIT", "1");
    p.flashButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p.isFlashing(); }, 10000));
    EXPECT_FALSE(p.findChild<QWidget*>("usbProgressCard")->isVisibleTo(&p));
    EXPECT_TRUE(p.flashButton()->isEnabled());
    EXPECT_TRUE(p.portList()->isEnabled());
    EXPECT_TRUE(p.logLines().contains("Flash failed with exit code: 1"));
    EXPECT_EQ(p.successDialog(), nullptr);

    // A download that fails ends the same way.
    backend.answer("GET", "/storage/v1/object/public/firmware-binaries/2.9.4/firmware_merged_13_inch.bin",
                   HttpAnswer::text("", 503));
    p.flashButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p.isFlashing(); }));
    EXPECT_FALSE(p.findChild<QWidget*>("usbProgressCard")->isVisibleTo(&p));
    EXPECT_EQ(p.logLines().last(), "Download failed: 503");
}

TEST_F(UsbFlashScreenTest, TheLogKeepsFiveHundredColouredLines)
{
    UsbFlashScreen& p = open();
    // The callback the service reports its lines through, copied so the test can feed lines
    // straight to the page. The pointer from lock() is dropped at the end of the statement, so the
    // service is not kept alive.
    auto log = service.lock()->onLog;
    p.clearLog();
    EXPECT_TRUE(p.logView()->toPlainText().isEmpty());
    EXPECT_EQ(p.logView()->placeholderText(), "Logs will appear here...");

    for (int i = 1; i <= 501; ++i)
        log(QStringLiteral("line %1").arg(i));
    EXPECT_EQ(p.logLines().size(), 500);
    EXPECT_EQ(p.logLines().first(), "line 2");
    EXPECT_EQ(p.logView()->document()->blockCount(), 500);
    EXPECT_EQ(p.logView()->document()->firstBlock().text(), "line 2");

    p.clearLogButton()->click();
    EXPECT_TRUE(p.logLines().isEmpty());
    EXPECT_TRUE(p.logView()->toPlainText().isEmpty());

    // One line for each colour rule: error, success, warning, a rule of fifty box-drawing
    // characters in a fainter accent, and an ordinary line in grey.
    const std::pair<QString, QColor> lines[] = {
        {QStringLiteral("ERROR: esptool not available"), QColor::fromRgba(theme::kRed)},
        {QStringLiteral("✅ FLASH SUCCESSFUL"), QColor::fromRgba(theme::kAccent)},
        {QStringLiteral("Warning: slow"), QColor::fromRgba(theme::kAmber)},
        {QString(50, QChar(0x2550)),
         [] {
             QColor c = QColor::fromRgba(theme::kAccent);
             c.setAlphaF(0.7);
             return c;
         }()},
        {QStringLiteral("Port: COM3"), QColor::fromRgba(0xFFBDBDBD)},
    };
    for (const auto& [line, colour] : lines)
        log(line);
    // The view holds one text block per log line, so blocks and expected lines are walked side by
    // side. The colour is read from the first fragment of the block, where the text format is
    // kept.
    QTextBlock block = p.logView()->document()->firstBlock();
    for (const auto& [line, colour] : lines) {
        ASSERT_TRUE(block.isValid());
        EXPECT_EQ(block.text(), line);
        EXPECT_EQ(block.begin().fragment().charFormat().foreground().color(), colour) << line.toStdString();
        block = block.next();
    }
}

TEST_F(UsbFlashScreenTest, TheLogFollowsAToolThatPrintsMuch)
{
    publish("2.9.4", "13_inch");
    // The blocks are numbered from 0, so 3000 lines end with "Wrote block 2999".
    qputenv("FAKE_ESPTOOL_LINES", "3000");
    // The tool waits after its lines until the test lets it end, so what the
    // window shows meanwhile is what it read while the tool ran.
    QTemporaryDir holdDir;
    const QString hold = holdDir.filePath("hold");
    QFile(hold).open(QIODevice::WriteOnly);
    qputenv("FAKE_ESPTOOL_HOLD_END", hold.toUtf8());
    UsbFlashScreen& p = open();
    chooseThirteen(p);
    p.flashButton()->click();
    // Also stops when the flash ends, so a page that shows the lines too late fails at the next
    // check instead of sitting out the two minutes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.logLines().contains("Wrote block 2999") || !p.isFlashing(); }, 120000));
    EXPECT_TRUE(p.isFlashing()) << "the window showed the tool's lines only once it had ended";
    EXPECT_EQ(p.logLines().size(), 500);
    EXPECT_EQ(p.logLines().last(), "Wrote block 2999");

    QFile::remove(hold);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p.isFlashing(); }, 120000));
    EXPECT_TRUE(p.flashSucceeded());
    // The limit still holds after the closing lines were added: the end of the flash pushes out
    // older tool lines.
    EXPECT_EQ(p.logLines().size(), 500);
    EXPECT_EQ(p.logLines().last(), "Use the mobile app to re-provision your Tavelo.");
}

TEST_F(UsbFlashScreenTest, CacheCardFollowsTheCache)
{
    UsbFlashScreen& p = open();
    EXPECT_EQ(labelText(&p, "usbCacheTitle"), "No Firmware Cached");
    EXPECT_TRUE(shownTexts(&p).contains("Connect to internet to cache firmware for offline updates"));
    EXPECT_EQ(p.cacheButton()->text(), "Download");

    // A release whose image arrives slowly: the card shows the download.
    const QByteArray image(1'000'100, 'x');
    // Added after the page opened; the handler reads cacheRows when asked, so the next request
    // made by the card's button finds the release.
    cacheRows.push_back({{"version", "2.9.4"},
                         {"storage_path", "2.9.4/firmware_13_inch.bin"},
                         {"display_model", "13_inch"},
                         {"is_preview", false},
                         {"checksum_sha256", sha256Hex(image).toStdString()}});
    cacheBackend.answer("GET", "/storage/v1/object/public/firmware-binaries/2.9.4/firmware_13_inch.bin",
                        HttpAnswer::bytes(image, "application/octet-stream").withDelay(300));
    const int lists = cacheBackend.requestsTo("/rest/v1/firmware_updates").size();
    p.cacheButton()->click();
    EXPECT_GT(cacheBackend.requestsTo("/rest/v1/firmware_updates").size() + 1, lists);
    ASSERT_TRUE(QTest::qWaitFor([&] { return labelText(&p, "usbCacheTitle") == "Prefetching Firmware"; }));
    EXPECT_TRUE(shownTexts(&p).contains("Caching latest firmware for offline updates..."));
    EXPECT_TRUE(labelText(&p, "usbCachePercent").endsWith('%'));
    EXPECT_FALSE(p.cacheButton()->isVisibleTo(&p));

    ASSERT_TRUE(QTest::qWaitFor([&] { return labelText(&p, "usbCacheTitle") == "Firmware v2.9.4 Ready"; }));
    EXPECT_TRUE(shownTexts(&p).contains("Cached for offline OTA updates"));
    EXPECT_EQ(p.cacheButton()->text(), "Refresh");
    // Counted before the click, so a higher number shows that Refresh asks the backend again
    // although the release is already cached.
    const int before = cacheBackend.requestsTo("/rest/v1/firmware_updates").size();
    p.cacheButton()->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return cacheBackend.requestsTo("/rest/v1/firmware_updates").size() > before; }));
}

TEST_F(UsbFlashScreenTest, ThePageListensBesideOthersAndStopsWhenClosed)
{
    QStringList heard;
    // Subscribed before the page opens, so the test is the earlier listener. The Subscription
    // objects must stay in scope, as they hold the connections.
    const Subscription status = cache->statusChanged.subscribe([&](const QString& s) { heard << s; });
    const Subscription progress =
        cache->progressChanged.subscribe([&](double) { heard << QStringLiteral("progress"); });
    open();
    // Two listeners: the test's and the page's. A page that replaced the listener instead of
    // adding its own would leave one.
    EXPECT_EQ(cache->statusChanged.count(), 2);
    cache->statusChanged.notify(QStringLiteral("while open"));
    EXPECT_EQ(heard, (QStringList{"while open"})) << "an earlier listener still hears while the page is open";
    page.reset();
    // Closing the page must end its subscriptions, or later notifications would reach a destroyed
    // object. The test's own remain, one for status and one for progress.
    EXPECT_EQ(cache->statusChanged.count(), 1);
    EXPECT_EQ(cache->progressChanged.count(), 1);
    cache->statusChanged.notify(QStringLiteral("after"));
    cache->progressChanged.notify(0.5);
    EXPECT_EQ(heard, (QStringList{"while open", "after", "progress"}));
}

TEST_F(UsbFlashScreenTest, LeavingDuringAFlashLetsItEnd)
{
    publish("2.9.4", "13_inch");
    QTemporaryDir holdDir;
    const QString hold = holdDir.filePath("hold");
    QFile(hold).open(QIODevice::WriteOnly);
    qputenv("FAKE_ESPTOOL_HOLD", hold.toUtf8());
    UsbFlashScreen& p = open();
    chooseThirteen(p);
    p.flashButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.statusText() == "Writing: 37%"; }, 10000));

    // The tool is still held by the file, so the page goes away in the middle of the write.
    page.reset();
    // The fixture's pointer is weak and the page is gone, so the running flash itself must be
    // keeping the service alive.
    EXPECT_FALSE(service.expired()) << "the service stays with the flash";
    QFile::remove(hold);
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.expired(); }, 10000)) << "and goes when it ends";
    // The write was the last run of the tool: neither closing the page nor the end of the flash
    // started another.
    EXPECT_TRUE(toolCalls().last().contains("write_flash"));
}

TEST_F(UsbFlashScreenTest, EverythingShownFitsUnclipped)
{
    // A cached release, a frame with its chip on COM3, the 13" images, a flash to its end.
    const QByteArray cached(1'000'100, 'x');
    cacheRows.push_back({{"version", "2.9.4"},
                         {"storage_path", "2.9.4/firmware_13_inch.bin"},
                         {"display_model", "13_inch"},
                         {"is_preview", false},
                         {"checksum_sha256", sha256Hex(cached).toStdString()}});
    cacheBackend.answer("GET", "/storage/v1/object/public/firmware-binaries/2.9.4/firmware_13_inch.bin",
                        HttpAnswer::bytes(cached, "application/octet-stream"));
    // The cache is filled before the page exists, so the card has to show the ready release from
    // the start, without a notification to prompt it.
    runTask(cache->initialize());
    ASSERT_TRUE(cache->hasCachedFirmware());
    publish("2.9.4", "13_inch");
    publish("2.9.5", "13_inch", true);
    setPorts({QStringLiteral("COM3"), QStringLiteral("COM5")});
    UsbFlashScreen& p = open();
    p.resize(1280, 760);
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.chipFacts().has_value(); }));
    chooseThirteen(p);
    EXPECT_EQ(labelText(&p, "usbCacheTitle"), "Firmware v2.9.4 Ready");
    // clippedLabels() gives an empty text when nothing is cut off; otherwise the failure message
    // shows what it returned.
    EXPECT_EQ(clippedLabels(&p), "");
    saveScreenShot(p, QStringLiteral("usb-recovery-main"));

    p.flashButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.successDialog() != nullptr; }, 10000));
    // Checked again after the flash, because the progress card and the longer log have changed the
    // layout since the first check.
    EXPECT_EQ(clippedLabels(&p), "");
    EXPECT_EQ(clippedLabels(p.successDialog()), "");
    saveScreenShot(p, QStringLiteral("usb-recovery-flashed"));
    saveScreenShot(*p.successDialog(), QStringLiteral("usb-recovery-success"));
}
