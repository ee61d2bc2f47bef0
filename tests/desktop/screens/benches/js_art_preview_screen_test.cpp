// The generated-art page offscreen, with an in-memory registry, a fake clock
// and loopback peers standing in for the frames: what the templates draw,
// the status line through a run, seed paging, send buttons and sending.
#include "tavelo_desktop/logic/art_preview_rules.h"
#include "tavelo_desktop/logic/status_marks.h"
#include "tavelo_desktop/screens/benches/js_art_preview_screen.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_desktop/services/generated_art/art_templates.h"
#include "tavelo_desktop/services/generated_art/eink_canvas.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include <set>

using namespace tavelo;

namespace {

// Previews are kept this small so that a test can check each pixel. 80 rows do not divide evenly
// by six, which the band arithmetic in the dither test has to allow for.
constexpr int kPreviewWidth = 60;
constexpr int kPreviewHeight = 80;
// An upper limit, not a delay: the waits end as soon as their condition holds.
constexpr int kWaitMs = 60000;

// The ink of every pixel of a preview, -1 where the colour is no ink's.
std::vector<int> inksOf(const QImage& image)
{
    // In this format the bytes lie as R, G, B, A on any host, so the pixel at x starts at row[4 *
    // x], whatever format the screen used for its image.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    std::vector<int> out;
    for (int y = 0; y < rgba.height(); ++y) {
        const uchar* row = rgba.constScanLine(y);
        for (int x = 0; x < rgba.width(); ++x) {
            int found = -1;
            // The loop variable hides the namespace of the same name, but a name before :: is
            // looked up among namespaces and types, so ink::count still resolves.
            for (int ink = 0; ink < ink::count; ++ink) {
                const InkRgb c = EinkCanvas::kPreviewColors[ink];
                // Alpha is not compared, and the match must be exact: a blended or smoothed colour
                // stays -1.
                if (row[4 * x] == c.r && row[4 * x + 1] == c.g && row[4 * x + 2] == c.b)
                    found = ink;
            }
            // Pixels are stored row by row, so (x, y) is found at y * width + x. The dither test
            // indexes the result that way.
            out.push_back(found);
        }
    }
    return out;
}

// A colour outside the palette puts -1 into the set. No allowed set below holds -1, so one stray
// pixel is enough to fail a check.
std::set<int> inkSet(const QImage& image)
{
    const std::vector<int> inks = inksOf(image);
    return {inks.begin(), inks.end()};
}

// std::includes needs both ranges sorted, which std::set guarantees. An empty `used` passes, so
// callers first assert that the preview is ready.
bool contains(const std::set<int>& allowed, const std::set<int>& used)
{
    return std::includes(allowed.begin(), allowed.end(), used.begin(), used.end());
}

// Builds a frame with no address, network name or online state. Tests set the first two on the
// result, and addFrame() sets the last.
FrameConfig frame(const char* id, const char* name, const char* orientation = "portrait")
{
    FrameConfig f;
    f.id = QString::fromUtf8(id);
    f.name = QString::fromUtf8(name);
    f.orientation = QString::fromUtf8(orientation);
    return f;
}

// Members are built in declaration order, and the later ones take references to the earlier:
// frames needs the clock, the gate needs frames and the peer's address, the screen needs all
// three. Keep that order when adding members.
class JsArtPreviewScreenTest : public ::testing::Test
{
protected:
    // The clock starts at a fixed time, so the image id made from it on sending can be predicted.
    JsArtPreviewScreenTest() : clock(QDateTime::fromMSecsSinceEpoch(1735732800123)), frames(clock)
    {
        // The runtime has state that outlives a single P5JsRuntime object. It is reset here and
        // again in the destructor, so a run stopped or failed in one test does not reach the next.
        P5JsRuntime::resetForTesting();
        JsArtPreviewScreen::Options options;
        options.previewWidth = kPreviewWidth;
        options.previewHeight = kPreviewHeight;
        // How long a success message stays before the status turns to "Ready". The tests that
        // expect a failure to stay wait five times as long, 150 ms.
        options.readyAfterMs = 30;
        screen = std::make_unique<JsArtPreviewScreen>(frames, gate, clock, options);
        screen->resize(1400, 900);
        // Connected after construction, so the opening status is not in the record. The first
        // entry comes from the first thing a test does.
        QObject::connect(screen.get(), &JsArtPreviewScreen::statusChanged,
                         [this](const QString& status) { statuses << status; });
    }

    ~JsArtPreviewScreenTest() override
    {
        // The screen must go before the other members. Its signal handler appends to `statuses`,
        // which is declared after it and would otherwise be destroyed first.
        screen.reset();
        P5JsRuntime::resetForTesting();
    }

    // Runs the six variants to their end without the button. Tests of the button's own behaviour
    // click it and use waitUntil() instead.
    void generate() { runTask(screen->_generateVariants(), kWaitMs); }

    // Waits for a run or send started by a button or menu to end.
    void waitUntil(const std::function<bool()>& done)
    {
        // A failed ASSERT returns from this helper alone. The test itself goes on, so later
        // expectations may fail as well.
        ASSERT_TRUE(QTest::qWaitFor(done, kWaitMs)) << screen->status().toStdString();
    }

    void addFrame(FrameConfig config, bool online)
    {
        // The add has to finish first, because editInPlace() finds the frame by its id.
        runTask(frames.addFrame(config));
        frames.editInPlace(config.id, [online](FrameConfig& f) { f.isOnline = online; });
    }

    // The first "✓" or "✗" status shown since `mark` (an index into the
    // record of statuses), so one that turns to "Ready" at once is not missed.
    QString finishedStatusSince(qsizetype mark)
    {
        QString found;
        const bool finished = QTest::qWaitFor(
            [&] {
                // The whole record from `mark` on is scanned at each poll, so the earliest
                // finished status is returned even if several more came between two polls.
                for (qsizetype i = mark; i < statuses.size(); ++i) {
                    // Progress texts such as "Sending to Hallway..." carry no mark, count as info
                    // and are passed over.
                    if (statusMark(statuses[i]) != StatusMark::info) {
                        found = statuses[i];
                        return true;
                    }
                }
                return false;
            },
            kWaitMs);
        // EXPECT, since ASSERT cannot be used in a function that returns a value. On a timeout the
        // result is an empty string, so the caller's comparison fails too.
        EXPECT_TRUE(finished) << screen->status().toStdString();
        return found;
    }

    // Sends variant `index` through its menu entry for `frameId`.
    void sendThroughMenu(int index, const QString& frameId)
    {
        QMenu* menu = screen->sendMenu(index);
        ASSERT_NE(menu, nullptr);
        for (QAction* action : menu->actions()) {
            // Matched by id and not by text, because an entry shows the frame's name and falls
            // back to the id when the name is empty.
            if (action->property("frameId").toString() == frameId) {
                action->trigger();
                // Leave at once: by the time trigger() returns the tile has swapped its send
                // button for a spinner, so the menu should not be touched again.
                return;
            }
        }
        FAIL() << "no menu entry for " << frameId.toStdString();
    }

    // The in-memory stores come first so that they are in place before the frame manager is built
    // and are still there when it is destroyed.
    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    FakeClock clock;
    FrameManager frames;
    TestHttpPeer accessPoint;
    // The peer's base URL is read here, so accessPoint must be declared above. Frames without a
    // local address of their own are reached through it.
    FrameGate gate{frames, [] { return ConnectionContext{}; }, accessPoint.baseUrl()};
    std::unique_ptr<JsArtPreviewScreen> screen;
    QStringList statuses;
};

} // namespace

TEST_F(JsArtPreviewScreenTest, OpensWithNeonAgateAndItsTexts)
{
    EXPECT_EQ(screen->status(), QStringLiteral("Select a template and click Generate"));
    EXPECT_EQ(screen->selectedTemplate(), QStringLiteral("Neon Agate"));
    EXPECT_EQ(screen->templateButton()->text(), QStringLiteral("Neon Agate"));
    EXPECT_EQ(screen->code(), *artTemplateCode(QStringLiteral("Neon Agate")));
    EXPECT_EQ(screen->seedsLabel()->text(), QStringLiteral("Seeds 0-5"));
    EXPECT_EQ(screen->generateButton()->text(), QStringLiteral("Generate"));
    // isVisibleTo() asks whether the badge would show if the page did. The page is never shown in
    // this test, so isVisible() would be false in any case.
    EXPECT_FALSE(screen->totalBadge()->isVisibleTo(screen.get()));
    EXPECT_EQ(screen->previousSeedsButton()->toolTip(), QStringLiteral("Previous 6 seeds"));
    EXPECT_EQ(screen->nextSeedsButton()->toolTip(), QStringLiteral("Next 6 seeds"));

    QStringList labels;
    for (const QLabel* label : screen->findChildren<QLabel*>())
        labels << label->text();
    for (const char* text : {"Dynamic Art Preview", "See how art varies across multiple frames", "6 Frame Variants",
                             "Spectra 6 Palette: ", "K", "W", "Y", "R", "O", "B", "G", "seed: 0", "seed: 5"}) {
        EXPECT_TRUE(labels.contains(QString::fromUtf8(text))) << text;
    }

    // The template menu lists the four, and choosing one replaces the sketch.
    QStringList names;
    for (QAction* action : screen->templateButton()->menu()->actions())
        names << action->text();
    EXPECT_EQ(names, (QStringList{"Neon Agate", "Flow Field", "Dither Test", "Noise Test"}));
    // Text that is no template, so the check below proves that choosing an entry overwrites what
    // was typed.
    screen->setCode(QStringLiteral("my own sketch"));
    screen->templateButton()->menu()->actions()[3]->trigger();
    EXPECT_EQ(screen->selectedTemplate(), QStringLiteral("Noise Test"));
    EXPECT_EQ(screen->templateButton()->text(), QStringLiteral("Noise Test"));
    EXPECT_EQ(screen->code(), *artTemplateCode(QStringLiteral("Noise Test")));
}

TEST_F(JsArtPreviewScreenTest, NeonAgateVariantsAreSeedsZeroToFiveInTheirThemes)
{
    const LoopHeartbeat heartbeat;
    QTest::mouseClick(screen->generateButton(), Qt::LeftButton);
    // Checked before the event loop runs again: the click itself must set the running state and
    // disable the button, or a second click could slip in.
    EXPECT_TRUE(screen->isGenerating());
    EXPECT_FALSE(screen->generateButton()->isEnabled());
    EXPECT_EQ(screen->generateButton()->text(), QStringLiteral("Generating..."));
    waitUntil([&] { return !screen->isGenerating(); });

    // The full record of one run is eight entries: the opening line, six progress lines and the
    // summary. Comparing whole lists also catches repeated or misplaced ones.
    QStringList expected{QStringLiteral("Generating previews...")};
    for (int i = 1; i <= 6; ++i)
        expected << QStringLiteral("Preview %1/6...").arg(i);
    expected << QStringLiteral("✓ 6 previews in %1ms (full-res on send)").arg(screen->totalMs());
    EXPECT_EQ(statuses, expected);
    EXPECT_GT(heartbeat.ticks(), 3); // the window's loop kept turning
    EXPECT_TRUE(screen->totalBadge()->isVisibleTo(screen.get()));
    EXPECT_EQ(screen->totalBadge()->text(), QStringLiteral("%1ms total").arg(screen->totalMs()));
    EXPECT_EQ(screen->generateButton()->text(), QStringLiteral("Generate"));

    const auto& themes = neonAgateThemes();
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(themes[i].name);
        ASSERT_TRUE(screen->previewReady(i));
        const QImage image = screen->previewImage(i);
        EXPECT_EQ(image.size(), QSize(kPreviewWidth, kPreviewHeight));
        // A variant may use its theme's background, outline and listed colours. Seed i takes theme
        // i here.
        std::set<int> allowed{themes[i].background, themes[i].outline};
        allowed.insert(themes[i].colors.begin(), themes[i].colors.end());
        EXPECT_TRUE(contains(allowed, inkSet(image)));
        // The same picture as the runtime gives for frameId i.
        const JsArtResult direct =
            runTask(P5JsRuntime().executeAsync(screen->code(), i, kPreviewWidth, kPreviewHeight), kWaitMs);
        // This QImage constructor does not copy: it points into direct.rgba, so `direct` has to
        // live as long as the image. Rows are 60 * 4 = 240 bytes with no padding, as the
        // constructor expects.
        const QImage expectedImage(reinterpret_cast<const uchar*>(direct.rgba.constData()), kPreviewWidth,
                                   kPreviewHeight, QImage::Format_RGBA8888);
        // Images of different formats never compare equal, so the preview is converted to the
        // format of the expected one.
        EXPECT_EQ(image.convertToFormat(QImage::Format_RGBA8888), expectedImage);
    }
    EXPECT_STREQ(themes[0].name, "FIREBURST");
    EXPECT_STREQ(themes[5].name, "ROYAL GLARE");
}

TEST_F(JsArtPreviewScreenTest, DitherTestDrawsItsSixBands)
{
    screen->selectTemplate(QStringLiteral("Dither Test"));
    generate();
    ASSERT_TRUE(screen->previewReady(0)) << screen->status().toStdString();
    const std::vector<int> inks = inksOf(screen->previewImage(0));
    // A band is 13.33 rows high. Row 13 gives 14 / 13.33 = 1.05 and so band 2, although band 1
    // ends inside it. Row 39 ends exactly on the edge at 40 and gives 3.0; the 1e-9 pulls it below
    // 3, so it stays in band 3, and row 40 starts band 4.
    const double bandH = kPreviewHeight / 6.0;
    for (int y = 0; y < kPreviewHeight; ++y) {
        // Rows whose band starts part-way through a row belong to the later band.
        const int band = std::min(6, static_cast<int>(std::floor((y + 1) / bandH - 1e-9)) + 1);
        for (int x = 0; x < kPreviewWidth; ++x) {
            int expected = ink::white;
            // Bands 1 and 2 are solid, 3 and 6 are checkerboards, 4 has one yellow row in four and
            // 5 has three. The patterns count from the top of the image and not of the band: row
            // 40 is yellow because 40 % 4 is 0, row 55 red because 55 % 4 is 3.
            switch (band) {
            case 1: expected = ink::red; break;
            case 2: expected = ink::yellow; break;
            case 3: expected = (x + y) % 2 == 0 ? ink::red : ink::yellow; break;
            case 4: expected = y % 4 == 0 ? ink::yellow : ink::red; break;
            case 5: expected = y % 4 != 3 ? ink::yellow : ink::red; break;
            case 6: expected = (x + y) % 2 == 0 ? ink::blue : ink::green; break;
            }
            // ASSERT stops at the first wrong pixel; EXPECT could print up to 4800 failures.
            ASSERT_EQ(inks[static_cast<std::size_t>(y * kPreviewWidth + x)], expected)
                << "x " << x << " y " << y << " band " << band;
        }
    }
}

TEST_F(JsArtPreviewScreenTest, NoiseAndFlowFieldKeepToTheirInks)
{
    screen->selectTemplate(QStringLiteral("Noise Test"));
    generate();
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(screen->previewReady(i)) << screen->status().toStdString();
        // Red and orange are left out on purpose of the set: a pixel in either, or in no ink's
        // colour, fails.
        EXPECT_TRUE(
            contains({ink::black, ink::blue, ink::green, ink::yellow, ink::white}, inkSet(screen->previewImage(i))));
    }

    screen->selectTemplate(QStringLiteral("Flow Field"));
    generate();
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(screen->previewReady(i)) << screen->status().toStdString();
        const std::set<int> used = inkSet(screen->previewImage(i));
        EXPECT_TRUE(contains({ink::black, ink::blue, ink::green, ink::white, ink::yellow}, used));
        EXPECT_TRUE(used.count(ink::black));
        EXPECT_GE(used.size(), 2u); // lines on the black ground
    }
}

TEST_F(JsArtPreviewScreenTest, SyntaxErrorLeavesTheGridEmpty)
{
    screen->setCode(QStringLiteral("function draw( { background(RED); }"));
    generate();
    // Only the start is compared, as the rest of the message is the script engine's own wording.
    EXPECT_TRUE(screen->status().startsWith(QStringLiteral("✗ Error: JS Error: SyntaxError")))
        << screen->status().toStdString();
    EXPECT_FALSE(screen->isGenerating());
    EXPECT_EQ(screen->generateButton()->text(), QStringLiteral("Generate"));
    for (int i = 0; i < 6; ++i) {
        // A failed run must leave no image behind, not merely mark the tile as unready.
        EXPECT_TRUE(screen->previewImage(i).isNull());
        EXPECT_FALSE(screen->previewReady(i));
    }
}

TEST_F(JsArtPreviewScreenTest, SeedPaging)
{
    // Without previews paging only moves the seeds.
    screen->showPreviousSeeds();
    EXPECT_EQ(screen->seedBase(), 0);
    EXPECT_FALSE(screen->isGenerating());
    QTest::mouseClick(screen->nextSeedsButton(), Qt::LeftButton);
    EXPECT_EQ(screen->seedBase(), 6);
    EXPECT_EQ(screen->seedsLabel()->text(), QStringLiteral("Seeds 6-11"));
    EXPECT_FALSE(screen->isGenerating());
    // Steps of 6 from 6 land exactly on 12000, well past the point where "Previous" starts to
    // limit the base.
    while (screen->seedBase() < 12000)
        screen->showNextSeeds(); // no upper limit
    QTest::mouseClick(screen->previousSeedsButton(), Qt::LeftButton);
    // 12000 - 6 would be 11994, but going back caps the base at 9999. Going forward has no such
    // cap.
    EXPECT_EQ(screen->seedBase(), 9999);
    EXPECT_EQ(screen->seedsLabel()->text(), QStringLiteral("Seeds 9999-10004"));
    // From 9999 the steps of 6 reach 3, and the next would give -3. The base is held at 0 instead,
    // which is what ends this loop.
    while (screen->seedBase() > 0)
        screen->showPreviousSeeds();
    EXPECT_FALSE(screen->isGenerating());

    // At 0 "Previous" keeps 0 and renders the same seeds again.
    screen->setCode(QStringLiteral("background(frameId % 6);"));
    generate();
    const QImage before = screen->previewImage(2);
    // frameId is the seed, so tile 2 at base 0 is filled with ink number 2 % 6 = 2.
    EXPECT_EQ(inkSet(before), std::set<int>{2});
    // Dropped so that first() and last() below belong to the run that the click starts.
    statuses.clear();
    QTest::mouseClick(screen->previousSeedsButton(), Qt::LeftButton);
    EXPECT_EQ(screen->seedBase(), 0);
    EXPECT_TRUE(screen->isGenerating());
    waitUntil([&] { return !screen->isGenerating(); });
    EXPECT_EQ(statuses.first(), QStringLiteral("Generating previews..."));
    EXPECT_TRUE(statuses.last().startsWith(QStringLiteral("✓ 6 previews in ")));
    // The same seed and sketch must give the same picture, pixel for pixel.
    EXPECT_EQ(screen->previewImage(2), before);

    // "Next" with previews renders the next six.
    QTest::mouseClick(screen->nextSeedsButton(), Qt::LeftButton);
    EXPECT_TRUE(screen->isGenerating());
    waitUntil([&] { return !screen->isGenerating(); });
    EXPECT_EQ(inkSet(screen->previewImage(0)), std::set<int>{0}); // seed 6
    EXPECT_EQ(inkSet(screen->previewImage(2)), std::set<int>{2}); // seed 8
    EXPECT_EQ(screen->seedsLabel()->text(), QStringLiteral("Seeds 6-11"));
}

TEST_F(JsArtPreviewScreenTest, ANewRunOrLeavingThePageStopsTheRunUnderWay)
{
    // A sketch that never ends (its time limit is a minute away) is stopped
    // by the next run, which then draws at once.
    screen->setCode(QStringLiteral("while (true) {}"));
    QTest::mouseClick(screen->generateButton(), Qt::LeftButton);
    ASSERT_TRUE(screen->isGenerating());
    screen->setCode(QStringLiteral("background(frameId % 6);"));
    statuses.clear();
    QTest::mouseClick(screen->nextSeedsButton(), Qt::LeftButton); // previews none yet: only the seeds move
    EXPECT_EQ(screen->seedBase(), 6);
    // A QCoro task starts running when it is created, so the endless run is already being replaced
    // here. runTask() then waits for the new one to finish.
    QCoro::Task<> second = screen->_generateVariants();
    runTask(std::move(second), kWaitMs);
    EXPECT_FALSE(screen->isGenerating());
    EXPECT_TRUE(screen->status().startsWith(QStringLiteral("✓ 6 previews in "))) << screen->status().toStdString();
    // The replaced run must end silently. Its stop error would otherwise overwrite the status of
    // the run that took its place.
    EXPECT_FALSE(statuses.contains(QStringLiteral("✗ Error: ") + P5JsRuntime::kStoppedError));
    EXPECT_EQ(inkSet(screen->previewImage(1)), std::set<int>{1}); // seed 7

    // Closing the page mid-run frees the engine for whoever runs next.
    screen->setCode(QStringLiteral("while (true) {}"));
    QTest::mouseClick(screen->generateButton(), Qt::LeftButton);
    ASSERT_TRUE(screen->isGenerating());
    screen->close();
    // Destroys the page while its sketch is still looping. The reset in the fixture's destructor
    // then finds an empty pointer and does nothing.
    screen.reset();
    const JsArtResult after = runTask(P5JsRuntime().executeAsync(QStringLiteral("background(RED);"), 0, 4, 2), kWaitMs);
    ASSERT_FALSE(after.error.has_value()) << after.error->toStdString();
    // 4 x 2 pixels fill four bytes, two pixels to a byte, and red is the digit 3 in each half.
    EXPECT_EQ(after.binary, QByteArray::fromHex("33333333"));
}

TEST_F(JsArtPreviewScreenTest, SendButtonsOnlyOnFinishedTilesWithFrames)
{
    // Variants are rendered in seed order and the run ends at the first error: tiles 0 to 2 are
    // finished, 3 failed, 4 and 5 were not reached.
    screen->setCode(QStringLiteral("if (frameId === 3) throw new Error('seed 3 refuses'); background(RED);"));
    generate();
    EXPECT_EQ(screen->status(), QStringLiteral("✗ Error: JS Error: Error: seed 3 refuses"));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(screen->sendButton(i), nullptr) << "no frames yet, tile " << i;

    addFrame(frame("F1", "Kitchen"), true);
    addFrame(frame("F2", ""), false);
    // The buttons appear on the finished tiles as soon as frames exist, without another run.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(screen->sendButton(i) != nullptr, i < 3) << "tile " << i;
    EXPECT_EQ(screen->sendButton(0)->toolTip(), QStringLiteral("Send to frame"));

    QMenu* menu = screen->sendMenu(1);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Kitchen"));
    EXPECT_TRUE(menu->actions()[0]->property("online").toBool());
    // A frame with an empty name is listed by its id, and one that is offline is still listed,
    // with its state in the "online" property.
    EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("F2"));
    EXPECT_FALSE(menu->actions()[1]->property("online").toBool());
}

TEST_F(JsArtPreviewScreenTest, SendingToTheAccessPoint)
{
    accessPoint.answer("POST", QStringLiteral("/upload"), HttpAnswer::text("OK"));
    // The frame has no local address, so the upload goes to the access point.
    addFrame(frame("F1", "Hallway", "landscape"), true);
    screen->setCode(QStringLiteral("background(BLUE);"));
    generate();
    statuses.clear();

    sendThroughMenu(2, QStringLiteral("F1"));
    // Set before trigger() returns, so the tile is marked as sending before any rendering has been
    // waited for.
    EXPECT_EQ(screen->sendingIndex(), 2);
    EXPECT_EQ(screen->sendButton(2), nullptr); // a spinner while it sends
    waitUntil([&] { return screen->status() == QStringLiteral("Ready"); });
    EXPECT_EQ(statuses,
              (QStringList{"Rendering full resolution...", "Sending to Hallway...", "✓ Sent to Hallway!", "Ready"}));
    EXPECT_FALSE(screen->sendingIndex().has_value());
    EXPECT_NE(screen->sendButton(2), nullptr);

    ASSERT_EQ(accessPoint.requestsTo(QStringLiteral("/upload")).size(), 1);
    const RecordedRequest& request = accessPoint.lastRequest();
    // The fake clock does not move by itself, so the time read here is the time the screen used
    // for the id.
    const QByteArray id = "art_" + QByteArray::number(clock.now().toMSecsSinceEpoch());
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("X-Image-ID"), id);
    EXPECT_EQ(request.header("X-Orientation"), "landscape");
    ASSERT_EQ(request.parts.size(), 1);
    EXPECT_EQ(request.parts[0].name, "file");
    EXPECT_EQ(request.parts[0].fileName, id + ".bin");
    // At two pixels to a byte this is 1,920,000 pixels, against 4800 in a preview: the sketch is
    // rendered again for sending and the preview is not scaled up.
    ASSERT_EQ(request.parts[0].body.size(), 960000);
    EXPECT_EQ(request.parts[0].body.count(char(0x55)), 960000); // blue, rendered at full size
}

TEST_F(JsArtPreviewScreenTest, SendingToALocalAddressAndItsFailures)
{
    TestHttpPeer home;
    home.answer("POST", QStringLiteral("/upload"), HttpAnswer::text("OK"));
    FrameConfig atHome = frame("F1", "Den");
    // With an address of its own the frame is reached there, so `home` must get the upload and the
    // access point nothing.
    atHome.localIP = QStringLiteral("127.0.0.1:%1").arg(home.port());
    addFrame(atHome, true);
    addFrame(frame("F2", "Porch"), true);
    screen->setCode(QStringLiteral("background(RED);"));
    generate();
    ASSERT_TRUE(screen->previewReady(0)) << screen->status().toStdString();

    // Taken before the send, because the first statuses may be recorded before sendThroughMenu()
    // returns.
    qsizetype mark = statuses.size();
    sendThroughMenu(0, QStringLiteral("F1"));
    EXPECT_EQ(finishedStatusSince(mark), QStringLiteral("✓ Sent to Den!"));
    EXPECT_EQ(home.requestsTo(QStringLiteral("/upload")).size(), 1);
    EXPECT_EQ(accessPoint.requestCount(), 0);

    accessPoint.answer("POST", QStringLiteral("/upload"), HttpAnswer::text("storage full", 507));
    mark = statuses.size();
    sendThroughMenu(1, QStringLiteral("F2"));
    // An answer with an error code reads "Failed" and gives the code, not the body. When no answer
    // comes at all, as further down, the text begins with "Error".
    EXPECT_EQ(finishedStatusSince(mark), QStringLiteral("✗ Failed: 507"));
    // Past the time a success takes to turn to "Ready", the failure still says why.
    QTest::qWait(5 * 30);
    EXPECT_EQ(screen->status(), QStringLiteral("✗ Failed: 507"));

    home.stop(); // nothing listens there now
    mark = statuses.size();
    sendThroughMenu(0, QStringLiteral("F1"));
    EXPECT_EQ(finishedStatusSince(mark), QStringLiteral("✗ Error: Connection refused"));

    // A stored address that is more than a host never becomes part of a request.
    FrameConfig odd = frame("F3", "Odd");
    // The port is the access point's, so a request sent in spite of the bad address would be
    // counted there.
    odd.localIP = QStringLiteral("127.0.0.1:%1/evil?x=1").arg(accessPoint.port());
    addFrame(odd, true);
    mark = statuses.size();
    sendThroughMenu(0, QStringLiteral("F3"));
    EXPECT_TRUE(finishedStatusSince(mark).startsWith(QStringLiteral("✗ Error: the frame's address")));
    // The one upload is the earlier one that was answered with 507; the odd address added none.
    EXPECT_EQ(accessPoint.requestsTo(QStringLiteral("/upload")).size(), 1);
}

TEST_F(JsArtPreviewScreenTest, AnotherFramesAccessPointGetsNoArt)
{
    accessPoint.answer("POST", QStringLiteral("/upload"), HttpAnswer::text("OK"));
    // The access point names another network than the one stored for Bench. The other tests store
    // no network name, and their uploads go ahead.
    accessPoint.answer("GET", QStringLiteral("/transfer_info"), HttpAnswer::json(R"({"ssid":"Tavelo-FAKE01"})"));
    FrameConfig bench = frame("F1", "Bench");
    bench.apSSID = QStringLiteral("Tavelo-A1B2C3");
    addFrame(bench, true);
    screen->show(); // the status line is laid out at the page's width
    screen->setCode(QStringLiteral("background(BLUE);"));
    generate();
    const qsizetype mark = statuses.size();
    sendThroughMenu(0, QStringLiteral("F1"));
    const QString refused = QStringLiteral("✗ This computer is connected to a different frame "
                                           "(Tavelo-FAKE01). Connect to Bench and try again.");
    EXPECT_EQ(finishedStatusSince(mark), refused);
    // The refusal has to come before the upload, so the art never reaches the other frame.
    EXPECT_TRUE(accessPoint.requestsTo(QStringLiteral("/upload")).isEmpty());

    // The whole sentence stays on the page, wrapped, past the time a success takes to turn to "Ready".
    QTest::qWait(5 * 30);
    EXPECT_EQ(screen->status(), refused);
    const auto* label = screen->findChild<QLabel*>(QStringLiteral("artStatus"));
    ASSERT_NE(label, nullptr);
    // Wrapping puts line breaks where spaces were, so turning them back must give the whole
    // sentence. text() returns a copy, and the label itself is not changed.
    EXPECT_EQ(label->text().replace(QLatin1Char('\n'), QLatin1Char(' ')), statusShownText(refused))
        << "the mark is the icon's";
    EXPECT_TRUE(label->text().contains(QLatin1Char('\n'))) << "wider than the panel: wrapped, not cut";
}

TEST_F(JsArtPreviewScreenTest, SendingRendersTheEditedSketchForTheChosenSeed)
{
    accessPoint.answer("POST", QStringLiteral("/upload"), HttpAnswer::text("OK"));
    addFrame(frame("F1", "Hallway"), true);
    screen->setCode(QStringLiteral("background(RED);"));
    generate();
    // Edited after the previews were made and not generated again. The byte sent tells the cases
    // apart: 0x33 would be the old sketch, 0x55 the new one with the wrong seed, 0x66 the new one
    // with seed 4.
    screen->setCode(QStringLiteral("background(frameId === 4 ? GREEN : BLUE);"));
    const qsizetype mark = statuses.size();
    sendThroughMenu(4, QStringLiteral("F1"));
    EXPECT_EQ(finishedStatusSince(mark), QStringLiteral("✓ Sent to Hallway!"));
    ASSERT_EQ(accessPoint.requestsTo(QStringLiteral("/upload")).size(), 1);
    EXPECT_EQ(accessPoint.lastRequest().parts[0].body.count(char(0x66)), 960000); // green: seed 4, edited
}
