// The e-paper preview bench offscreen, with a processing fake that records
// the values it is given, loopback peers for the frame and the AI service,
// and a stand-in netsh for joining the frame's network.
#include "tavelo_desktop/logic/eink_preview_rules.h"
#include "tavelo_desktop/screens/benches/eink_preview_screen.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"
#include "tavelo_desktop/services/processing/panel_processing.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/toggle_switch.h"
#include "tavelo_shared/models/default_enhancements.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include "tests/support/photo_fixtures.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

using namespace tavelo;

namespace {

// Only a last guard: every wait ends on the event itself, and real processing
// on a loaded machine or in a sanitizer build takes many times its usual time.
constexpr int kWaitMs = 300000;

// The default size of 64 by 48 matters to the crop test, which expects exactly these numbers in
// the request for the crop page.
QByteArray jpegBytes(int w = 64, int h = 48, QColor colour = QColor(200, 120, 60))
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return bytes;
}

// A real HEIC photo: a header alone is no picture the bench can show.
QByteArray heicBytes()
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(QColor(180, 120, 60));
    return test::heicOf(image);
}

// The preview fakes return this because the panes decode what they get: arbitrary bytes would
// leave a pane without a picture.
QByteArray smallPng(QColor colour)
{
    QImage image(30, 40, QImage::Format_RGB32);
    image.fill(colour);
    return encodePng(image);
}

// Records every call; answers at once, or fails when told.
class RecordingProcessing : public PanelProcessing
{
public:
    // One recorded call with its arguments. Both preview methods append to the same list, so
    // linear is what tells them apart, and the list order is the order of the calls.
    struct Call {
        QByteArray input;
        bool landscape = false;
        EinkProcessOptions options;
        bool linear = false;
    };
    std::vector<Call> panels;
    std::vector<Call> previews;
    // Only process() looks at this; the two preview methods succeed whatever it holds. The call is
    // recorded before the exception is thrown, so a failed run still appears in panels.
    std::optional<QString> failure;
    // A full panel is 1200 x 1600 pixels at two pixels a byte, which gives 960000 bytes. Each byte
    // 0x12 holds code 1 (white) in its high half and code 2 (yellow) in its low half.
    QByteArray panel = QByteArray(960000, '\x12');

    // The exception leaves through the task, so the screen meets it when it awaits the result, as
    // it would with a real decoder failure.
    QCoro::Task<QByteArray> process(QByteArray encoded, bool isLandscape, EinkProcessOptions options) override
    {
        panels.push_back({encoded, isLandscape, options, false});
        if (failure)
            throw std::runtime_error(failure->toStdString());
        co_return panel;
    }
    QCoro::Task<QByteArray> processPreviewFast(QByteArray encoded, bool isLandscape,
                                               EinkProcessOptions options) override
    {
        previews.push_back({encoded, isLandscape, options, false});
        co_return smallPng(Qt::red);
    }
    QCoro::Task<QByteArray> processLinearPreview(QByteArray encoded, bool isLandscape,
                                                 EinkProcessOptions options) override
    {
        previews.push_back({encoded, isLandscape, options, true});
        co_return smallPng(Qt::blue);
    }
};

// Appends one line per call with the arguments joined by bars, for example
// CALL|wlan|connect|name=Tavelo-AB12. For "wlan add" it strips "filename=" from the fourth
// argument and copies that profile next to the log, so a test can read it whatever becomes of the
// original. The exit code of "wlan connect" comes from the environment and is 0 when unset; other
// commands succeed.
const char* kFakeNetsh = R"(#!/bin/sh
{ printf 'CALL'; for a in "$@"; do printf '|%s' "$a"; done; printf '\n'; } >> "$FAKE_NETSH_LOG"
case "$1 $2" in
  "wlan add") f="${4#filename=}"; cp "$f" "$FAKE_NETSH_LOG.profile"; exit 0 ;;
  "wlan connect") exit "${FAKE_NETSH_CONNECT_EXIT:-0}" ;;
esac
exit 0
)";

// Holds a screen whose outside contacts are all replaced: dialogs answer from nextOpen and
// nextSave, the crop page from cropResult, processing from the recorder, and the frame and AI
// service are loopback peers. Tests set these members first, run one of the screen's tasks to its
// end, then read the screen and the recorded calls.
class EinkPreviewScreenTest : public ::testing::Test
{
protected:
    // The clock must be declared before frames, because members are initialised in declaration
    // order and the registry is given the clock. It stands at 2025-01-01 12:00:00.123 UTC.
    EinkPreviewScreenTest() : clock(QDateTime::fromMSecsSinceEpoch(1735732800123)), frames(clock)
    {
        photoPath = dir.filePath(QStringLiteral("cat.jpg"));
        writeFile(photoPath, jpegBytes());
        EinkPreviewScreen::Options options;
        options.geminiHost = gemini.baseUrl();
        // Short limits keep the tests with a stopped frame quick, since those run into the probe
        // and verify steps without an answer. The upload gets ten times as long because it carries
        // a whole panel.
        options.probeTimeoutMs = 500;
        options.verifyTimeoutMs = 500;
        options.uploadTimeoutMs = 5000;
        // An empty optional stands for a cancelled dialog, here and in the save dialog below. The
        // value is read at call time, so changing nextOpen affects the next pick without
        // rebuilding the screen.
        options.openFileDialog = [this](QWidget*) { return nextOpen; };
        options.saveFileDialog = [this](QWidget*, const QString& title, const QString& name) {
            saveTitles << title;
            saveNames << name;
            return nextSave;
        };
        // Keeps the request for inspection and answers with cropResult; an empty one stands for
        // leaving the crop page without a result.
        options.openCropPage = [this](CropPageRequest request) -> QCoro::Task<std::optional<DesktopCropResult>> {
            cropRequests.push_back(request);
            co_return cropResult;
        };
        screen = std::make_unique<EinkPreviewScreen>(
            EinkPreviewScreen::Services{frames, gate, processing, AiCredentialsStore(aiSecrets, aiPreferences), nullptr,
                                        nullptr},
            options);
        screen->resize(1400, 900);
        // Collects each status as it is announced, so tests can check steps that status() no
        // longer shows once a later one replaced them. The text the screen starts with is not in
        // the list, as the connection is made after construction.
        QObject::connect(screen.get(), &EinkPreviewScreen::statusChanged, [this](const QString& s) { statuses << s; });
    }

    // ASSERT macros need a function returning void, and a failure leaves only this helper, not the
    // calling test. The file is flushed and closed when f goes out of scope, so it is complete on
    // return.
    static void writeFile(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // Runs the pick to its end before returning. The path stays in nextOpen afterwards, so a test
    // that wants a cancelled dialog must reset it.
    void pick(const QString& path)
    {
        nextOpen = path;
        runTask(screen->_pickImage());
    }
    void process() { runTask(screen->_processImage()); }
    // Writes through a second store object over the same two backends the screen's own store was
    // given. The screen finds the key on its next enhancement, so a key can be added while the
    // screen is open.
    void storeGeminiKey(const QString& key)
    {
        AiCredentials c;
        c.geminiApiKey = key;
        const AiCredentialsStore store(aiSecrets, aiPreferences);
        runTask(store.save(c));
    }
    // The picture travels as base64 in the first part of the first candidate. The answer stays in
    // place for later requests too, unlike answerOnce in the failure test.
    void answerGeminiWith(const QByteArray& image)
    {
        const QByteArray body =
            "{\"candidates\":[{\"content\":{\"parts\":[{\"inlineData\":{\"mimeType\":\"image/jpeg\","
            "\"data\":\""
            + image.toBase64() + "\"}}]}}]}";
        gemini.answer("POST", QStringLiteral("/v1beta/models/gemini-3-pro-image-preview:generateContent"),
                      HttpAnswer::json(body));
    }

    // Declared ahead of frames, so the in-memory stores are in place before the registry is built
    // and are removed only after it is gone.
    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    // These two belong to the AI credentials alone and are passed in explicitly; the scoped stores
    // above serve code that asks for the shared instance.
    MemorySecretStore aiSecrets;
    MemoryPreferences aiPreferences;
    FakeClock clock;
    FrameManager frames;
    // Shared with the screen, so a test can read the recorded calls and set a failure between two
    // runs.
    std::shared_ptr<RecordingProcessing> processing = std::make_shared<RecordingProcessing>();
    TestHttpPeer frame;
    FrameGate gate{frames, [] { return ConnectionContext{}; }, frame.baseUrl()};
    TestHttpPeer gemini;
    QTemporaryDir dir;
    QString photoPath;
    std::optional<QString> nextOpen;
    std::optional<QString> nextSave;
    QStringList saveTitles;
    QStringList saveNames;
    std::vector<CropPageRequest> cropRequests;
    std::optional<DesktopCropResult> cropResult;
    QStringList statuses;
    // Declared last and therefore destroyed first: the screen refers to the registry and the gate,
    // and its dialog callbacks capture this fixture, so all of them must still exist while it
    // goes.
    std::unique_ptr<EinkPreviewScreen> screen;
};

// ---- picking ---------------------------------------------------------------------

TEST_F(EinkPreviewScreenTest, StartsEmptyAndPresetsWaitForAPicture)
{
    EXPECT_EQ(screen->status(), "Select an image to preview");
    EXPECT_FALSE(screen->emptyState()->isHidden());
    EXPECT_EQ(screen->controlsColumn()->width(), 280);
    EXPECT_FALSE(screen->processButton()->isEnabled());
    EXPECT_TRUE(screen->sendSection()->isHidden());
    EXPECT_TRUE(screen->exportSection()->isHidden());
    // Without a picture a preset neither starts a run nor announces one, which is why the status
    // still invites the user to select an image.
    screen->applyPreset("Portrait");
    EXPECT_TRUE(processing->panels.empty());
    EXPECT_EQ(screen->status(), "Select an image to preview");
}

TEST_F(EinkPreviewScreenTest, PickingLabelsTheButtonAndHeicTurnsWideGamutOnUntilAJpeg)
{
    pick(photoPath);
    EXPECT_EQ(screen->selectImageButton()->text(), "cat.jpg");
    EXPECT_EQ(screen->status(), "Image loaded: cat.jpg");
    EXPECT_TRUE(screen->processButton()->isEnabled());
    EXPECT_FALSE(screen->cropButton()->isHidden());
    // Off at first for a JPEG, on for the HEIC and off again for the next JPEG: the switch is set
    // anew by each pick, so a boost meant for one photo does not carry over to the next.
    EXPECT_FALSE(screen->viewSwitch("Wide Gamut (P3 boost)")->isChecked());

    const QString heic = dir.filePath("IMG_1.HEIC");
    writeFile(heic, heicBytes());
    pick(heic);
    EXPECT_TRUE(screen->viewSwitch("Wide Gamut (P3 boost)")->isChecked());
    EXPECT_TRUE(screen->status().endsWith(" (HEIC — wide-gamut boost on)"));

    pick(photoPath);
    EXPECT_FALSE(screen->viewSwitch("Wide Gamut (P3 boost)")->isChecked());

    // A cancelled dialog changes nothing.
    nextOpen.reset();
    // Called directly because pick() would put a path back into nextOpen.
    runTask(screen->_pickImage());
    EXPECT_EQ(screen->status(), "Image loaded: cat.jpg");

    // Folders split at the platform's separator.
    EXPECT_EQ(EinkPreviewScreen::_getFileName(QDir::toNativeSeparators("/home/me/cat.jpg")), "cat.jpg");
}

TEST_F(EinkPreviewScreenTest, AFileNoDecoderReadsSaysSoInsteadOfInvitingAProcessRun)
{
    const QString broken = dir.filePath(QStringLiteral("broken.jpg"));
    // The name and the first three bytes, the usual JPEG start, both suggest a JPEG. Only decoding
    // shows otherwise, so a check of the signature or the extension would not be enough to pass.
    writeFile(broken, QByteArray("\xFF\xD8\xFF not a picture"));
    pick(broken);
    EXPECT_TRUE(screen->status().startsWith(QStringLiteral("✗ Can't read broken.jpg: ")))
        << screen->status().toStdString();
    EXPECT_EQ(screen->paneEmptyText(screen->rightPane()), QStringLiteral("This picture can't be read"));
    // Each way into a run is closed: the button, the preset chips and, below, cropping. The
    // readable pick that follows must open them again.
    EXPECT_FALSE(screen->processButton()->isEnabled());
    EXPECT_FALSE(screen->presetChip(QStringLiteral("Portrait"))->isEnabled());
    EXPECT_TRUE(screen->cropButton()->isHidden());

    // A readable one afterwards is an ordinary pick again.
    pick(photoPath);
    EXPECT_EQ(screen->status(), "Image loaded: cat.jpg");
    EXPECT_TRUE(screen->processButton()->isEnabled());
    EXPECT_EQ(screen->paneEmptyText(screen->rightPane()),
              QStringLiteral("Click \"Process Image\" to generate preview"));
}

// ---- presets and values ----------------------------------------------------------

TEST_F(EinkPreviewScreenTest, PresetsPassTheirValuesThroughTheGettersAndNothingElse)
{
    pick(photoPath);
    const DefaultEnhancements d;
    for (const EinkPreviewPreset& preset : einkPreviewPresets(d)) {
        // Cleared for each preset so that first() is the announcement of this one and not of an
        // earlier run.
        statuses.clear();
        screen->applyPreset(preset.name);
        // applyPreset hands back no task to run, so the end of its run is seen from isProcessing.
        // The options are read only after that.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->isProcessing(); }, kWaitMs));
        ASSERT_FALSE(statuses.isEmpty());
        EXPECT_EQ(statuses.first(), "Preset: " + preset.name + " — processing...");
        const EinkProcessOptions& o = processing->panels.back().options;
        const ImageEnhancementSettings& s = preset.settings;
        SCOPED_TRACE(preset.name.toStdString());
        // Black and white is the one preset whose saturation does not come from the getter: the
        // screen overrides it with exactly 0.
        if (preset.name == "B&W")
            EXPECT_EQ(o.saturation, 0.0);
        else
            EXPECT_DOUBLE_EQ(o.saturation, s.saturation(d));
        EXPECT_DOUBLE_EQ(o.contrast, s.contrast(d));
        EXPECT_DOUBLE_EQ(o.clarity, s.clarity(d));
        EXPECT_DOUBLE_EQ(o.vibrance, s.vibrance(d));
        EXPECT_DOUBLE_EQ(o.highlights, s.highlights(d));
        EXPECT_DOUBLE_EQ(o.shadows, s.shadows(d));
        EXPECT_DOUBLE_EQ(o.warmth, s.warmth(d));
        EXPECT_DOUBLE_EQ(o.blacks, s.blacks());
        EXPECT_DOUBLE_EQ(o.whites, s.whites());
        EXPECT_DOUBLE_EQ(o.brightness, s.brightness(d));
        EXPECT_DOUBLE_EQ(o.denoise, s.denoise(d));
        // Gamma, white balance, dithering, crops and the mixer keep the service's defaults.
        const EinkProcessOptions neutral;
        // The preset at index 4 carries a gamma of 1.2, as checked after the loop, yet the options
        // keep the neutral value. A preset's gamma is not passed on to processing.
        EXPECT_EQ(o.gamma, neutral.gamma);
        EXPECT_EQ(o.whiteBalanceR, 1.0);
        EXPECT_EQ(o.whiteBalanceB, 1.0);
        EXPECT_FALSE(o.dithering.has_value());
        EXPECT_FALSE(o.customCrop.has_value());
        EXPECT_FALSE(o.colorMixerHues.has_value());
    }
    // "Natural" is every percent at 0.
    const ImageEnhancementSettings natural = einkPreviewPresets(d).front().settings;
    EXPECT_EQ(natural.saturationPercent + natural.contrastPercent + natural.clarityPercent + natural.warmthPercent, 0);
    // Indexing ties these two checks to the order of the list: a preset inserted among the first
    // five moves them to another entry.
    EXPECT_EQ(einkPreviewPresets(d)[4].settings.contrastPercent, 80);
    EXPECT_EQ(einkPreviewPresets(d)[4].settings.gamma, 1.2);
}

TEST_F(EinkPreviewScreenTest, BlackAndWhiteOverrideEndsWithAnotherPresetASegmentOrANewFile)
{
    pick(photoPath);
    // Asserts that the override is set before each of the three ways to end it; otherwise a later
    // "not set" could pass without anything having been cleared. A failed ASSERT leaves only the
    // lambda.
    const auto applyBw = [&] {
        screen->applyPreset("B&W");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->isProcessing(); }, kWaitMs));
        ASSERT_EQ(screen->satOverride(), std::optional<double>(0.0));
    };
    applyBw();
    screen->applyPreset("Warm");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->isProcessing(); }, kWaitMs));
    EXPECT_FALSE(screen->satOverride());
    // The cleared override has to reach processing as well: the last recorded run must carry the
    // new preset's own saturation.
    EXPECT_NE(processing->panels.back().options.saturation, 0.0);

    applyBw();
    screen->selectSource(false); // also when already selected
    EXPECT_FALSE(screen->satOverride());

    applyBw();
    pick(photoPath);
    EXPECT_FALSE(screen->satOverride());
}

TEST_F(EinkPreviewScreenTest, ProcessingSwitchesArePassedAsTheyStand)
{
    pick(photoPath);
    for (const char* label : {"Warm-tone v2 (prototype)", "Basic Processor (experiment)"})
        screen->viewSwitch(label)->click();
    process();
    const EinkProcessOptions& o = processing->panels.back().options;
    EXPECT_TRUE(o.warmToneV2);
    EXPECT_TRUE(o.useBasicProcessor);
    // The switches left alone must stay off, which would catch a switch wired to the wrong option.
    EXPECT_FALSE(o.isWideGamut);
    EXPECT_FALSE(o.autoWhiteBalance);
    EXPECT_FALSE(o.useSpectra6Palette);
    EXPECT_FALSE(processing->panels.back().landscape);
}

// ---- runs ------------------------------------------------------------------------

TEST_F(EinkPreviewScreenTest, NormalRunReportsSizeAndTimeCompareRunLeavesNoPanelImage)
{
    pick(photoPath);
    process();
    EXPECT_EQ(screen->status(), "✓ Processed 960000 bytes (Floyd-Steinberg dithering)");
    // 960000 / 1024 = 937.5, shown rounded up to 938.
    EXPECT_EQ(screen->sizeLabel()->text(), "938 KB");
    EXPECT_FALSE(screen->sizeChip()->isHidden());
    EXPECT_FALSE(screen->timingChip()->isHidden());
    // The duration differs from run to run, so the expected text is built from the value the
    // screen reports.
    EXPECT_EQ(screen->timingLabel()->text(), QStringLiteral("Processed in %1ms").arg(screen->processingMs()));
    EXPECT_FALSE(screen->sendSection()->isHidden());
    EXPECT_FALSE(screen->exportSection()->isHidden());
    EXPECT_EQ(screen->paneLabel(screen->leftPane()), "Original");
    EXPECT_EQ(screen->paneLabel(screen->rightPane()), "Floyd-Steinberg dither (simulated)");
    EXPECT_TRUE(screen->paneHasPicture(screen->rightPane()));

    // Compare on after a normal run: the existing preview left, the placeholder right.
    screen->viewSwitch("Compare Linear Dither")->click();
    EXPECT_EQ(screen->paneLabel(screen->leftPane()), "Floyd-Steinberg");
    EXPECT_EQ(screen->paneLabel(screen->rightPane()), "Rich Shadows (shadow fix)");
    EXPECT_TRUE(screen->paneHasPicture(screen->leftPane()));
    EXPECT_FALSE(screen->paneHasPicture(screen->rightPane()));

    process();
    // Exactly two previews, the normal one before the linear one. It also shows that turning the
    // switch on started no run of its own, or there would be more.
    ASSERT_EQ(processing->previews.size(), 2u);
    EXPECT_FALSE(processing->previews[0].linear);
    EXPECT_TRUE(processing->previews[1].linear);
    EXPECT_TRUE(screen->status().startsWith("✓ Compare ready — "));
    EXPECT_TRUE(screen->status().endsWith("ms (preview res)"));
    // A compare run makes only preview pictures. The panel of the run before it is dropped, so
    // sending and exporting disappear with it and can't use a panel that no longer matches what is
    // shown.
    EXPECT_FALSE(screen->einkBinary());
    EXPECT_TRUE(screen->linearPreviewPng());
    EXPECT_TRUE(screen->sendSection()->isHidden());
    EXPECT_TRUE(screen->exportSection()->isHidden());
    // The pane may receive its picture after the run's task has ended, so the test waits for it
    // instead of checking at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->paneHasPicture(screen->rightPane()); }, kWaitMs));
}

TEST_F(EinkPreviewScreenTest, FailedRunKeepsThePreviousPreviewAndTime)
{
    pick(photoPath);
    process();
    // Time and preview are copied before the second run, because that run is the one that could
    // overwrite them.
    const qint64 ms = screen->processingMs();
    const QByteArray preview = *screen->previewPng();
    processing->failure = "decoder gave up";
    process();
    EXPECT_EQ(screen->status(), "✗ Processing failed: decoder gave up");
    EXPECT_EQ(screen->processingMs(), ms);
    EXPECT_EQ(screen->previewPng(), preview);
    // The earlier panel survives too, so after a failed run the user can still send or export the
    // last good one.
    EXPECT_TRUE(screen->einkBinary());
    EXPECT_FALSE(screen->isProcessing());
    EXPECT_TRUE(screen->processButton()->isEnabled());
}

TEST_F(EinkPreviewScreenTest, RealProcessingGivesAPanelImageInPureInks)
{
    // The application's processing service, on a small photo.
    EinkPreviewScreen::Options options;
    options.openFileDialog = [this](QWidget*) { return std::optional<QString>(photoPath); };
    // A second screen over the same registry and gate, with the real processing in place of the
    // recorder. Its options set only the open dialog, so this test stays with picking and
    // processing.
    EinkPreviewScreen real({frames, gate, std::make_shared<EinkPanelProcessing>(),
                            AiCredentialsStore(aiSecrets, aiPreferences), nullptr, nullptr},
                           options);
    QStringList seen;
    QObject::connect(&real, &EinkPreviewScreen::statusChanged, [&](const QString& s) { seen << s; });
    runTask(real._pickImage());
    runTask(real._processImage(), kWaitMs);
    EXPECT_TRUE(seen.contains("Processing original..."));
    ASSERT_EQ(real.status(), "✓ Processed 960000 bytes (Floyd-Steinberg dithering)");
    ASSERT_EQ(real.einkBinary()->size(), 960000);
    // In this format pixel() reports full alpha, as qRgb does, so the lookup in the set of inks
    // compares like with like.
    const QImage preview = QImage::fromData(*real.previewPng(), "PNG").convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(preview.size(), QSize(1200, 1600));
    const std::set<QRgb> inks{qRgb(0, 0, 0),   qRgb(255, 255, 255), qRgb(255, 255, 0),
                              qRgb(255, 0, 0), qRgb(0, 0, 255),     qRgb(0, 255, 0)};
    // Samples 44 rows of 42 pixels, 1848 of the 1920000. The odd step of 29 alternates between
    // even and odd columns, so both halves of a panel byte are covered.
    for (int y = 0; y < preview.height(); y += 37)
        for (int x = 0; x < preview.width(); x += 29)
            ASSERT_TRUE(inks.count(preview.pixel(x, y))) << x << "," << y;

    // The compare run: two preview pictures, no panel image.
    real.viewSwitch("Compare Linear Dither")->click();
    runTask(real._processImage(), kWaitMs);
    EXPECT_TRUE(real.status().startsWith("✓ Compare ready — ")) << real.status().toStdString();
    EXPECT_FALSE(QImage::fromData(*real.previewPng(), "PNG").isNull());
    EXPECT_FALSE(QImage::fromData(*real.linearPreviewPng(), "PNG").isNull());
    EXPECT_FALSE(real.einkBinary());
}

TEST(EinkPreviewPicture, PanelCodesBecomePureInksAndLandscapeTurnsClockwise)
{
    // Codes 0..15 in pairs, then nothing: the rest stays black.
    QByteArray panel;
    // Packs two codes into a byte, the left pixel in the high half: 0x01, 0x23 and so on up to
    // 0xEF. Eight bytes thus describe the first sixteen pixels of the top row.
    for (int code = 0; code < 16; code += 2)
        panel.append(char((code << 4) | (code + 1)));
    // Far fewer bytes than a panel has: the picture must still come out at full size instead of
    // failing or reading past the end.
    const QImage image = QImage::fromData(EinkPreviewScreen::_binaryToPreviewPng(panel, false), "PNG");
    ASSERT_EQ(image.size(), QSize(1200, 1600));
    const std::map<int, QRgb> expected{{0, qRgb(0, 0, 0)},   {1, qRgb(255, 255, 255)}, {2, qRgb(255, 255, 0)},
                                       {3, qRgb(255, 0, 0)}, {5, qRgb(0, 0, 255)},     {6, qRgb(0, 255, 0)}};
    for (int code = 0; code < 16; ++code) {
        // Codes 4 and 7 to 15 name no ink in the table and are expected to come out black.
        const QRgb want = expected.count(code) ? expected.at(code) : qRgb(0, 0, 0);
        // The mask removes the alpha byte, so only the colour is compared.
        EXPECT_EQ(image.pixel(code, 0) & 0xFFFFFF, want & 0xFFFFFF) << "code " << code;
    }
    EXPECT_EQ(image.pixel(600, 800) & 0xFFFFFF, 0u);

    // A white first pixel lands in the top right corner once turned.
    QByteArray white(960000 + 10, '\0');
    // 0x10 is a white pixel followed by a black one. The array is ten bytes longer than a panel,
    // so the conversion must also stop at the last pixel when given too much.
    white[0] = char(0x10);
    // A clockwise turn takes the pixel at (x, y) to (1599 - y, x), so (0, 0) arrives at (1599, 0)
    // and the picture becomes 1600 wide and 1200 high.
    const QImage turned = QImage::fromData(EinkPreviewScreen::_binaryToPreviewPng(white, true), "PNG");
    ASSERT_EQ(turned.size(), QSize(1600, 1200));
    EXPECT_EQ(turned.pixel(1599, 0) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(turned.pixel(0, 0) & 0xFFFFFF, 0u);
}

// ---- AI --------------------------------------------------------------------------

TEST_F(EinkPreviewScreenTest, EnhancementNeedsAKeyAndSelectsTheAiPicture)
{
    pick(photoPath);
    runTask(screen->_enhanceWithAI());
    EXPECT_EQ(screen->status(), "✗ No Gemini API key. Go to AI Settings to add one.");
    // The missing key is noticed before anything is sent, so the picture does not leave the
    // computer.
    EXPECT_EQ(gemini.requestCount(), 0);

    storeGeminiKey("test-key");
    const QByteArray enhanced = jpegBytes(64, 48, Qt::green);
    answerGeminiWith(enhanced);
    runTask(screen->_enhanceWithAI());
    EXPECT_EQ(screen->status(), "✓ AI enhanced! Toggle below to compare with original.");
    EXPECT_TRUE(screen->useAiEnhanced());
    EXPECT_TRUE(screen->settings().isAiEnhanced);
    EXPECT_FALSE(screen->sourceSwitch()->isHidden());
    EXPECT_TRUE(screen->sourceSegment(true)->isChecked());
    EXPECT_EQ(screen->paneLabel(screen->leftPane()), "AI Enhanced");

    // Again while the AI picture is selected: the picked picture is sent.
    gemini.clearRequests();
    runTask(screen->_enhanceWithAI());
    ASSERT_EQ(gemini.requestCount(), 1);
    EXPECT_TRUE(gemini.lastRequest().body.contains(screen->originalBytes()->toBase64().left(200)));

    // The segments clear the results, also when tapped while selected.
    process();
    EXPECT_TRUE(screen->einkBinary());
    // Tapping the segment that is already selected still drops the panel and the preview. Code
    // that returns early when the selection is unchanged would break this.
    screen->selectSource(true);
    EXPECT_EQ(screen->status(), "Switched to AI enhanced image");
    EXPECT_FALSE(screen->einkBinary());
    EXPECT_FALSE(screen->previewPng());
    screen->selectSource(false);
    EXPECT_EQ(screen->status(), "Switched to original image");
    EXPECT_FALSE(screen->useAiEnhanced());
    // The flag in the settings has to follow the selection back, not only the screen's own state.
    EXPECT_FALSE(screen->settings().isAiEnhanced);
}

TEST_F(EinkPreviewScreenTest, FailedEnhancementSaysWhy)
{
    pick(photoPath);
    storeGeminiKey("test-key");
    const QString path = QStringLiteral("/v1beta/models/gemini-3-pro-image-preview:generateContent");
    // The reason stands only in the JSON body, so the screen has to read it from there for the
    // status to contain it.
    gemini.answerOnce("POST", path, HttpAnswer::json("{\"error\":{\"message\":\"quota exceeded\"}}"));
    runTask(screen->_enhanceWithAI());
    EXPECT_TRUE(screen->status().startsWith("✗ Enhancement failed: ")) << screen->status().toStdString();
    EXPECT_TRUE(screen->status().contains("quota exceeded"));
    EXPECT_FALSE(screen->aiEnhancedBytes());
    // The busy state must end on failure too, or the button would stay disabled and the user could
    // not try again.
    EXPECT_FALSE(screen->isEnhancing());
    EXPECT_TRUE(screen->enhanceButton()->isEnabled());
}

// ---- cropping --------------------------------------------------------------------

TEST_F(EinkPreviewScreenTest, CropReplacesTheSelectedPictureAndTakesItsSettings)
{
    pick(photoPath);
    storeGeminiKey("test-key");
    answerGeminiWith(jpegBytes(64, 48, Qt::green));
    runTask(screen->_enhanceWithAI());
    // Copied so the test can show later that cropping the AI picture left the picked one alone.
    const QByteArray original = *screen->originalBytes();

    DesktopCropResult result;
    result.croppedBytes = jpegBytes(30, 40, Qt::blue);
    result.settings.contrastPercent = 25;
    result.orientation = "landscape";
    cropResult = result;
    runTask(screen->_openCropScreen());
    ASSERT_EQ(cropRequests.size(), 1u);
    EXPECT_FALSE(cropRequests[0].lockOrientation);
    EXPECT_TRUE(cropRequests[0].initialOrientation.isEmpty());
    // The size is that of the selected picture. Both pictures are 64 by 48 here, so these numbers
    // don't tell which one was sent to the crop page.
    EXPECT_EQ(cropRequests[0].imageWidth, 64.0);
    EXPECT_EQ(cropRequests[0].imageHeight, 48.0);
    EXPECT_EQ(screen->status(), "✓ Image cropped! Click Process to see e-ink result.");
    // The crop replaces whichever picture is selected, here the AI one. Its settings and
    // orientation are taken over with it, and the next run uses all of them.
    EXPECT_EQ(screen->aiEnhancedBytes(), result.croppedBytes);
    EXPECT_EQ(screen->originalBytes(), original);
    EXPECT_EQ(screen->settings().contrastPercent, 25);
    EXPECT_EQ(screen->orientation(), "landscape");
    process();
    EXPECT_TRUE(processing->panels.back().landscape);
    EXPECT_EQ(processing->panels.back().input, result.croppedBytes);

    // Left without a result: nothing changes.
    cropResult.reset();
    runTask(screen->_openCropScreen());
    // Leaving the crop page without a result must not clear the panel made just before.
    EXPECT_TRUE(screen->einkBinary());
}

TEST_F(EinkPreviewScreenTest, UndecodablePictureIsNotCropped)
{
    const QString broken = dir.filePath("broken.jpg");
    writeFile(broken, QByteArray("not a picture at all"));
    pick(broken);
    runTask(screen->_openCropScreen());
    // Decoding fails before the crop page is opened, since its request needs the picture's width
    // and height. No request is therefore recorded.
    EXPECT_EQ(screen->status(), "✗ Failed to decode image");
    EXPECT_TRUE(cropRequests.empty());
}

// ---- views -----------------------------------------------------------------------

TEST_F(EinkPreviewScreenTest, ViewSwitchesChangeLabelsBlurAndLegend)
{
    pick(photoPath);
    process();
    // The blend is simulated by blurring the pane and is on from the start; switching it off
    // changes the label and shows the raw pixels.
    EXPECT_TRUE(screen->paneBlurred(screen->rightPane()));
    EXPECT_TRUE(screen->colorLegend(screen->rightPane())->isHidden());

    screen->viewSwitch("Simulate E-ink Blend")->click();
    EXPECT_EQ(screen->paneLabel(screen->rightPane()), "Floyd-Steinberg dither (raw pixels)");
    EXPECT_FALSE(screen->paneBlurred(screen->rightPane()));

    screen->viewSwitch("Color Map Overlay")->click();
    QWidget* legend = screen->colorLegend(screen->rightPane());
    EXPECT_FALSE(legend->isHidden());
    QStringList labels;
    // The labels are found by object name, so renaming them in the widget would leave this list
    // empty and fail the comparison.
    for (QLabel* l : legend->findChildren<QLabel*>(QStringLiteral("legendLabel")))
        labels << l->text();
    // The letters follow the panel codes 0, 1, 2, 3, 5 and 6: black, white, yellow, red, blue and
    // green.
    EXPECT_EQ(labels, (QStringList{"K", "W", "Y", "R", "B", "G"}));

    // This click turns the view off, and it is the original on the left that goes while the
    // processed picture stays.
    screen->viewSwitch("Side by Side")->click();
    EXPECT_FALSE(screen->paneShown(screen->leftPane()));
    EXPECT_TRUE(screen->paneShown(screen->rightPane()));
}

// ---- export ----------------------------------------------------------------------

TEST_F(EinkPreviewScreenTest, ExportSuggestsNamesAndWritesExactBytes)
{
    pick(photoPath);
    process();
    nextSave = dir.filePath("out.bin");
    runTask(screen->_saveBinary());
    nextSave = dir.filePath("out.png");
    runTask(screen->_savePreviewPng());
    EXPECT_EQ(saveTitles, (QStringList{"Save E-ink Binary", "Save Preview PNG"}));
    // The suggested name keeps the photo's extension and appends the suffix, so cat.jpg becomes
    // cat.jpg_eink.bin.
    EXPECT_EQ(saveNames, (QStringList{"cat.jpg_eink.bin", "cat.jpg_preview.png"}));
    QFile bin(dir.filePath("out.bin"));
    ASSERT_TRUE(bin.open(QIODevice::ReadOnly));
    EXPECT_EQ(bin.readAll(), *screen->einkBinary());
    QFile png(dir.filePath("out.png"));
    ASSERT_TRUE(png.open(QIODevice::ReadOnly));
    EXPECT_EQ(png.readAll(), *screen->previewPng());
    EXPECT_EQ(screen->status(), "✓ Preview saved to out.png");

    // A cancelled save writes nothing and leaves the status of the earlier save standing.
    nextSave.reset();
    runTask(screen->_saveBinary());
    EXPECT_EQ(screen->status(), "✓ Preview saved to out.png");
    // With no picked file the name falls back to "image" before the suffix.
    EXPECT_EQ(einkPreviewSaveName(std::nullopt, "_eink.bin"), "image_eink.bin");
}

// ---- sending ---------------------------------------------------------------------

class EinkPreviewSendTest : public EinkPreviewScreenTest
{
protected:
    // The netsh path, the timings and the environment variables belong to the whole process, not
    // to this fixture, so TearDown has to undo each of them. The script needs the execute
    // permission to be started, and a settling time of 0 spares the wait after a join.
    void SetUp() override
    {
        const QString script = netshDir.filePath("netsh");
        writeFile(script, kFakeNetsh);
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        netshLog = netshDir.filePath("calls.log");
        qputenv("FAKE_NETSH_LOG", netshLog.toLocal8Bit());
        WifiConnectService::setNetshPath(script);
        WifiConnectService::timings().settleAfterConnect = 0;
    }
    void TearDown() override
    {
        WifiConnectService::setNetshPath({});
        WifiConnectService::timings() = {};
        qunsetenv("FAKE_NETSH_LOG");
        // Cleared after each test, although only one sets it: left behind, it would make the joins
        // of later tests fail.
        qunsetenv("FAKE_NETSH_CONNECT_EXIT");
    }
    // The file is written under the given name because the identifier and file name sent to the
    // frame are derived from it. Afterwards the screen holds a panel, which sending requires.
    void processPicked(const QString& name)
    {
        const QString path = dir.filePath(name);
        writeFile(path, jpegBytes());
        pick(path);
        process();
    }
    // Supplies the access point name and password that the screen needs for joining a silent
    // frame. Without this call the registry is empty and a join can't begin.
    void registerApFrame()
    {
        FrameConfig f;
        f.id = "frame-1";
        f.name = "Hall";
        f.apSSID = "Tavelo-AB12";
        f.apPassword = "frame-pass-1";
        runTask(frames.addFrame(f));
    }
    // The log exists only once the script has run, so an empty result means netsh was not called.
    QString netshCalls() const
    {
        QFile f(netshLog);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QTemporaryDir netshDir;
    QString netshLog;
};

TEST_F(EinkPreviewSendTest, AnyProbeAnswerCountsAndTheUploadFollows)
{
    processPicked("cat.jpg");
    // Even a 404 proves that something answers at the frame's address, so the screen goes on to
    // upload without joining a network.
    frame.answer("GET", "/transfer_info", HttpAnswer::text("nope", 404));
    frame.answer("POST", "/upload", HttpAnswer::json("{}", 200));
    EXPECT_EQ(screen->sendIconName(), "wifi");
    runTask(screen->_transferToFrame());
    EXPECT_EQ(screen->status(), "✓ Transferred to frame! Display will refresh shortly.");
    EXPECT_EQ(screen->sendIconName(), "send");
    EXPECT_TRUE(netshCalls().isEmpty());
    const QList<RecordedRequest> uploads = frame.requestsTo("/upload");
    ASSERT_EQ(uploads.size(), 1);
    const RecordedRequest& r = uploads[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("X-Image-ID"), "cat");
    EXPECT_EQ(r.header("X-Orientation"), "portrait");
    // The panel travels as a single multipart part with its own file name, cat.bin, while the
    // identifier in the header is the bare base name.
    ASSERT_EQ(r.parts.size(), 1);
    EXPECT_EQ(r.parts[0].name, "file");
    EXPECT_EQ(r.parts[0].fileName, "cat.bin");
    EXPECT_EQ(r.parts[0].contentType, "application/octet-stream");
    EXPECT_EQ(r.parts[0].body.size(), 960000);
    EXPECT_FALSE(screen->isSending());

    // Replaces the earlier answer for this path. An HTTP error is reported by its number, unlike
    // the dropped connection in the last test, which has none.
    frame.answer("POST", "/upload", HttpAnswer::text("full", 507));
    runTask(screen->_transferToFrame());
    EXPECT_EQ(screen->status(), "✗ Transfer failed: 507");
    EXPECT_TRUE(screen->sendButton()->isEnabled());
}

TEST_F(EinkPreviewSendTest, IdentifierFollowsTheSanitisedBaseName)
{
    frame.answer("GET", "/transfer_info", HttpAnswer::json("{}"));
    frame.answer("POST", "/upload", HttpAnswer::json("{}"));
    // Only the last extension is removed and a run of spaces becomes one. Each character outside
    // the accepted set turns into one underscore, counted by character and not by byte: é takes
    // two bytes in UTF-8 but gives one. Eighty letters are cut to 64, and a name of spaces alone
    // falls back to "photo".
    const struct {
        QString file;
        QByteArray id;
    } cases[] = {
        {"my   cat.photo.jpg", "my cat.photo"},
        {QString::fromUtf8("Café.jpg"), "Caf_"},
        {QString(80, 'a') + ".jpg", QByteArray(64, 'a')},
        {QString::fromUtf8("日本.jpg"), "__"},
        {"   .jpg", "photo"},
    };
    for (const auto& c : cases) {
        processPicked(c.file);
        runTask(screen->_transferToFrame());
        // The upload comes after the probe, so the last recorded request is the one carrying the
        // identifier.
        EXPECT_EQ(frame.lastRequest().header("X-Image-ID"), c.id) << c.file.toStdString();
    }
}

TEST_F(EinkPreviewSendTest, SilentFrameJoinsTheRegisteredAccessPoint)
{
    registerApFrame();
    processPicked("cat.jpg");
    // The peer stays stopped, so the join succeeds but the check after it finds no frame. The two
    // intermediate statuses are therefore looked up in the collected list.
    frame.stop(); // nothing answers
    runTask(screen->_transferToFrame());
    EXPECT_TRUE(statuses.contains("Connecting to Tavelo AP..."));
    EXPECT_TRUE(statuses.contains("Verifying connection..."));
    EXPECT_EQ(screen->status(), "✗ Connected to Wi-Fi but cannot reach frame");
    EXPECT_TRUE(netshCalls().contains("|wlan|connect|name=Tavelo-AB12"));
    QFile profile(netshLog + ".profile");
    ASSERT_TRUE(profile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(profile.readAll().contains("frame-pass-1"));
    EXPECT_FALSE(screen->frameReached());
    EXPECT_FALSE(screen->isSending());
}

TEST_F(EinkPreviewSendTest, FailedJoinAndMissingFrameSayWhy)
{
    processPicked("cat.jpg");
    frame.answer("GET", "/transfer_info", HttpAnswer::json("{}"));
    frame.answer("POST", "/upload", HttpAnswer::json("{}"));
    runTask(screen->_transferToFrame());
    EXPECT_EQ(screen->sendIconName(), "send");

    // After one successful transfer the icon shows the frame as reached. The next attempt has to
    // probe again, since the frame can disappear between two sends, and the icon falls back with
    // the failure.
    frame.stop();
    runTask(screen->_transferToFrame());
    EXPECT_EQ(screen->status(), "✗ No Tavelo AP credentials saved. Go to Direct Transfer to set them.");
    EXPECT_EQ(screen->sendIconName(), "wifi");

    registerApFrame();
    // The script reads this variable when it is started and inherits it from the test process, so
    // only the join below fails.
    qputenv("FAKE_NETSH_CONNECT_EXIT", "1");
    runTask(screen->_transferToFrame());
    EXPECT_EQ(screen->status(), "✗ Failed to connect to Tavelo-AB12");
}

TEST_F(EinkPreviewSendTest, AnotherFramesAccessPointGetsNothing)
{
    registerApFrame();
    processPicked("cat.jpg");
    // The answer names a network other than the registered Tavelo-AB12. Being reachable is then
    // not enough: the screen must stop before the upload, or the photo would go to someone else's
    // frame.
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-FAKE01"})"));
    frame.answer("POST", "/upload", HttpAnswer::json("{}"));
    runTask(screen->_transferToFrame());
    EXPECT_EQ(screen->status(), "✗ This computer is connected to a different frame (Tavelo-FAKE01). Connect to Hall "
                                "and try again.");
    EXPECT_TRUE(frame.requestsTo("/upload").isEmpty());
    EXPECT_TRUE(screen->sendButton()->isEnabled());
}

TEST_F(EinkPreviewSendTest, ResetDuringUploadIsATransferError)
{
    processPicked("cat.jpg");
    frame.answer("GET", "/transfer_info", HttpAnswer::json("{}"));
    HttpAnswer drop;
    // The connection closes without any HTTP status, so the status line carries the network
    // error's text in place of a number.
    drop.dropConnection = true;
    frame.answer("POST", "/upload", drop);
    runTask(screen->_transferToFrame());
    EXPECT_TRUE(screen->status().startsWith("✗ Transfer error: ")) << screen->status().toStdString();
    // The panel is kept and the button enabled again, so the user can repeat the transfer without
    // another processing run.
    EXPECT_TRUE(screen->einkBinary());
    EXPECT_TRUE(screen->sendButton()->isEnabled());
}

} // namespace
