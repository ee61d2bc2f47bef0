// The photo lab page offscreen: a loopback cloud library with sealed photos,
// a processor that records its calls, a segmenter answering what the test
// says, a loopback frame with a fake Wi-Fi tool, memory stores and a fixed
// clock. Sign-in, pull and reload, the variant sets and what reaches the
// processor, the sheet, the pairs and votes, flags, the ledger, the bench
// frame and the AI rewrite.

#include "tavelo_desktop/screens/benches/photo_lab_screen.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/direct_transfer_service.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_desktop/services/photo_lab/cloud_library_client.h"
#include "tavelo_desktop/services/processing/panel_processing.h"
#include "tavelo_desktop/widgets/toggle_switch.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include "tests/support/fake_cloud_library/fake_cloud_library.h"
#include "tests/support/run_task.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/widget_look.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

// Encodes a w × h image of one colour as PNG in memory. The buffer must be open for writing before
// the image is saved into it. Format_RGB32 carries no alpha, so a pixel holds just the given
// colour.
QByteArray png(int w, int h, QColor colour = QColor(180, 120, 90))
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

// Reads a file in one go. A file that cannot be opened gives the same empty bytes as an empty
// file, so the tests check that the JSON parsed before they look inside it.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Records every call; previews are small PNGs, panel runs 960,000 bytes.
class RecordingProcessing : public PanelProcessing
{
public:
    // One recorded call. The options are kept by value, so a test can look at them after the
    // render has finished; preview tells which of the two entry points was used.
    struct Call {
        bool preview = false;
        bool landscape = false;
        EinkProcessOptions options;
    };
    QList<Call> calls;
    // While set, a call that brings a skin plane throws. A hair plane alone does not trigger it.
    bool refusePlanes = false;
    // Makes the preview return bytes that open with FF D8 FF instead of a PNG, for the path that
    // must leave other formats untouched.
    bool previewIsJpeg = false;

    // The panel run ignores the photo and returns a fixed block. 960,000 bytes is half a byte for
    // each pixel of the 1200 × 1600 image that the frame-size test decodes later: 1200 × 1600 / 2.
    QCoro::Task<QByteArray> process(QByteArray, bool landscape, EinkProcessOptions options) override
    {
        record(false, landscape, options);
        co_return QByteArray(960000, char(0x11));
    }
    // The preview turns with the requested orientation, 16 × 12 for landscape and 12 × 16 for
    // portrait. The photo bytes are ignored, so even a photo that does not decode gets a render
    // here.
    QCoro::Task<QByteArray> processPreviewFast(QByteArray, bool landscape, EinkProcessOptions options) override
    {
        record(true, landscape, options);
        if (previewIsJpeg)
            co_return QByteArray("\xFF\xD8\xFF not a png");
        co_return png(landscape ? 16 : 12, landscape ? 12 : 16, QColor(200, 30, 30));
    }

private:
    // The call is appended before the refusal is thrown, so a refused call still counts. A photo
    // whose first variant is refused and then redone therefore shows four calls for its three
    // variants.
    void record(bool preview, bool landscape, const EinkProcessOptions& options)
    {
        calls << Call{preview, landscape, options};
        if (refusePlanes && options.skinPlane)
            throw std::invalid_argument("skin plane does not fit the photo");
    }
};

// Makes n photos with ids padded to two digits, such as ph00-abcdefgh and ph01-abcdefgh. Those
// with i % 3 == 1 are landscape, the others portrait: with n = 5, photos 1 and 4 are 40 × 30 and
// the rest 30 × 40.
QList<FakeCloudLibrary::Photo> photos(int n)
{
    QList<FakeCloudLibrary::Photo> out;
    for (int i = 0; i < n; ++i)
        out << FakeCloudLibrary::Photo{QStringLiteral("ph%1-abcdefgh").arg(i, 2, 10, QLatin1Char('0')),
                                       i % 3 == 1 ? png(40, 30) : png(30, 40)};
    return out;
}

// Builds a segmenter answer. Only the mask state fills the planes, with one byte per pixel, so the
// default 4 × 4 gives 16 bytes each. The other states keep the width and height but leave both
// planes empty, and only the unavailable state carries a reason.
SkinMasks maskOf(SkinMaskState state, int w = 4, int h = 4)
{
    SkinMasks m;
    m.state = state;
    m.width = w;
    m.height = h;
    m.skinShare = 0.25;
    m.doubt = 0.8;
    if (state == SkinMaskState::mask) {
        m.skinPlane = QByteArray(w * h, char(kMaskSkin));
        m.hairPlane = QByteArray(w * h, char(1));
    }
    m.reason = state == SkinMaskState::unavailable ? QStringLiteral("no model") : QString();
    return m;
}

class PhotoLabScreenTest : public ::testing::Test
{
protected:
    // The clock stands still at this moment, which is what makes the ledger's file name
    // predictable in the pairs test.
    PhotoLabScreenTest() : clock(QDateTime(QDate(2026, 12, 13), QTime(21, 5, 33))), frames(clock)
    {
        CloudLibraryOptions options;
        options.backend.baseUrl = cloud.backend().baseUrl().toString();
        options.backend.anonKey = QStringLiteral("anon");
        options.libraryBaseUrl = cloud.library().baseUrl().toString();
        options.labFolder = labFolder();
        options.secrets = &secrets.store;
        options.clock = &clock;
        // The memory is created here and owned by the fixture, not by a page, so it can outlive
        // one page and serve the next.
        memory = std::make_unique<PhotoLabMemory>(std::make_shared<CloudLibraryClient>(options));

        services.frames = &frames;
        services.memory = memory.get();
        services.defaults = &defaults;
        services.render.processing = processing;
        // Notes which photo was segmented before it answers. An empty list afterwards proves that
        // the segmenter was left alone, which the test with segmentation off relies on.
        services.render.masksFor = [this](QByteArray, QString id) -> QCoro::Task<SkinMasks> {
            segmented << id;
            co_return masks;
        };
        // The 3 comes back in the status text "Masks cleared: 3 files".
        services.clearMasks = []() -> QCoro::Task<int> { co_return 3; };
        services.applyInks = [this]() -> QCoro::Task<bool> { co_return inksOnDisk; };
        // Each call builds a new transfer service over the shared gate. Its inner lambda searches
        // the frames when it is asked and takes the first one with a non-empty access point name;
        // with no such frame it returns nothing.
        services.transfer = [this] {
            return std::make_shared<DirectTransferService>(
                gate,
                [this]() -> std::optional<FrameConfig> {
                    for (const FrameConfig& f : frames.frames()) {
                        if (f.apSSID && !f.apSSID->isEmpty())
                            return f;
                    }
                    return std::nullopt;
                },
                clock);
        };
        // Records network and password as one string joined by a slash, so a single comparison
        // covers both.
        services.joinNetwork = [this](QString ssid, QString password) -> QCoro::Task<WifiConnectResult> {
            joins << ssid + QLatin1Char('/') + password;
            co_return joinResult;
        };
        services.leaveNetwork = [this]() -> QCoro::Task<WifiConnectResult> {
            ++leaves;
            co_return WifiConnectResult{true, QStringLiteral("left")};
        };
        // Replaces real waiting: it notes the length and returns at once. When the number of
        // recorded waits reaches frameAnswersAfter exactly, the frame starts to answer. The
        // comparison is for equality, so waits must be cleared before a test counts again; 0
        // leaves the frame silent.
        services.wait = [this](int ms) -> QCoro::Task<> {
            waits << ms;
            if (frameAnswersAfter > 0 && waits.size() == frameAnswersAfter)
                frame.answer("GET", QStringLiteral("/transfer_info"), HttpAnswer::json(R"({"ok": true})"));
            co_return;
        };
        // Built on the in-memory stores, so a second AiCredentialsStore over the same two stores
        // can save a key that the page then finds.
        services.credentials = AiCredentialsStore(secrets.store, preferences.store);
        services.geminiHost = ai.baseUrl();
        services.clock = &clock;
        services.labFolder = labFolder();

        // Stands in for the note dialog. It records the title and answers with flagNote, where an
        // empty optional plays the dismissed dialog.
        seams.askFlagNote = [this](QWidget*, QString title) -> QCoro::Task<std::optional<QString>> {
            asked << title;
            co_return flagNote;
        };
        seams.confirm = [this](QWidget*, QString title, QString, QString) -> QCoro::Task<bool> {
            asked << title;
            co_return confirmAnswer;
        };
        // The frame begins as unreachable for the lab: its info request gets a 503 until the wait
        // above or a test replaces that answer.
        frame.answer("GET", QStringLiteral("/transfer_info"), HttpAnswer::json("{}", 503));
        // Requests without an answer of their own get an empty JSON object.
        frame.setFallback(HttpAnswer::json("{}"));
    }

    QString labFolder() const { return dir.filePath(QStringLiteral("photo_lab")); }

    // Builds a page over the shared services and memory and lets the events posted during
    // construction run. A second call gives a new page on the same memory, which is how the last
    // lab test comes back to a finished run.
    std::unique_ptr<PhotoLabScreen> page()
    {
        auto screen = std::make_unique<PhotoLabScreen>(services, seams);
        screen->resize(1400, 900);
        QCoreApplication::processEvents();
        return screen;
    }

    // Writes the credentials straight into the memory, replacing whatever was typed there, and
    // waits for the sign-in to end.
    void signIn(PhotoLabScreen& screen)
    {
        memory->email = QStringLiteral("me@example.com");
        memory->password = QStringLiteral("pw");
        runTask(screen.lab().signIn());
    }

    // Signed in with an album of n photos chosen, the key typed.
    void ready(PhotoLabScreen& screen, int n = 5)
    {
        // The album has to be in the cloud before the sign-in, because signing in is what fetches
        // the albums and chooses one.
        cloud.addAlbum(QStringLiteral("a1"), QStringLiteral("Summer"), photos(n));
        signIn(screen);
        memory->umk = FakeCloudLibrary::umkHex();
    }

    // Keeps the order of the rows, so comparing two results checks the order of the sample as well
    // as its members.
    QStringList rowIds() const
    {
        QStringList out;
        for (const auto& row : memory->rows)
            out << row->photo.id;
        return out;
    }

    // The order of these members matters. C++ initialises them from top to bottom: frames takes
    // the clock, and gate takes frames and the address of the frame peer. Destruction runs the
    // other way, so memory goes before the secret store and clock that its client points to.
    FakeClock clock;
    ScopedMemoryPreferences preferences;
    ScopedMemorySecretStore secrets;
    QTemporaryDir dir;
    FakeCloudLibrary cloud;
    TestHttpPeer frame;
    TestHttpPeer ai;
    FrameManager frames;
    // The gate is pointed at the loopback peer in place of a real frame, with an empty connection
    // context.
    FrameGate gate{frames, [] { return ConnectionContext{}; }, frame.baseUrl()};
    DefaultEnhancementsService defaults;
    std::shared_ptr<RecordingProcessing> processing = std::make_shared<RecordingProcessing>();
    std::unique_ptr<PhotoLabMemory> memory;
    PhotoLabServices services;
    PhotoLabScreen::Seams seams;
    // Starts as unavailable, which brings no planes at all. Tests about masks assign another state
    // before they pull.
    SkinMasks masks = maskOf(SkinMaskState::unavailable);
    QStringList segmented;
    bool inksOnDisk = false;
    QStringList joins;
    int leaves = 0;
    WifiConnectResult joinResult{true, QString()};
    QList<int> waits;
    int frameAnswersAfter = 0;
    // The blanks around the words are deliberate: the flags file is expected to hold the trimmed
    // "too red".
    std::optional<QString> flagNote = QStringLiteral("  too red ");
    bool confirmAnswer = true;
    QStringList asked;
};

} // namespace

// Walks one page through signed out, a refused sign-in, typed fields, signed in, signed in by
// token and signed out, checking which bar shows and what the memory keeps at each step.
TEST_F(PhotoLabScreenTest, SignedOutPageAndSignIn)
{
    cloud.addAlbum(QStringLiteral("small"), QStringLiteral("Small"), photos(2));
    cloud.addAlbum(QStringLiteral("big"), QStringLiteral("Big"), photos(4), 40);
    auto screen = page();
    EXPECT_FALSE(screen->signInBar()->isHidden());
    EXPECT_TRUE(screen->pullBar()->isHidden());
    EXPECT_FALSE(screen->umkLine()->isHidden());
    EXPECT_EQ(screen->frameStripText(), QStringLiteral("No paired frame on this Mac"));
    EXPECT_EQ(screen->inksText(), QStringLiteral("inks: community table"));
    EXPECT_FALSE(screen->emptySheetLabel()->isHidden());
    EXPECT_EQ(screen->emptySheetLabel()->text(),
              QStringLiteral("Pick an album, paste the UMK, and pull. Same seed → same photos."));

    // The server's own message has to appear behind "Sign-in failed: ", so the user learns the
    // reason.
    cloud.failSignIn(true);
    signIn(*screen);
    EXPECT_EQ(screen->statusText(), QStringLiteral("Sign-in failed: Invalid login credentials"));
    cloud.failSignIn(false);

    // What is typed goes to the memory.
    for (QLineEdit* edit : screen->signInBar()->findChildren<QLineEdit*>()) {
        // Selecting first makes the typed keys replace anything the field already holds, such as
        // the credentials left in the memory by the refused attempt.
        edit->selectAll();
        if (edit->placeholderText() == QStringLiteral("Tavelo email"))
            QTest::keyClicks(edit, QStringLiteral("typed@example.com"));
        if (edit->placeholderText() == QStringLiteral("Password"))
            QTest::keyClicks(edit, QStringLiteral("pw"));
    }
    EXPECT_EQ(memory->email, QStringLiteral("typed@example.com"));
    EXPECT_EQ(memory->password, QStringLiteral("pw"));

    // The helper overwrites the typed address, which is why the status below names the helper's
    // address and not the typed one.
    signIn(*screen);
    screen->refresh();
    EXPECT_EQ(screen->statusText(), QStringLiteral("Signed in as me@example.com"));
    // The password is dropped from the memory once the sign-in has succeeded.
    EXPECT_TRUE(memory->password.isEmpty());
    ASSERT_EQ(memory->albums.size(), 2);
    // Big was added second but is listed first, and with no earlier choice the first album of the
    // list becomes the chosen one.
    EXPECT_EQ(memory->albums[0].name, QStringLiteral("Big"));
    EXPECT_EQ(memory->album->id, QStringLiteral("big"));
    EXPECT_TRUE(screen->signInBar()->isHidden());
    EXPECT_FALSE(screen->pullBar()->isHidden());

    // A chosen album stays when the albums come again; a pasted token reads "token".
    memory->album = memory->albums[1];
    memory->token = QStringLiteral("pasted");
    memory->email.clear();
    // Calls the lab directly, because the helper would put an address back and the status would
    // show that instead of "token".
    runTask(screen->lab().signIn());
    EXPECT_EQ(screen->statusText(), QStringLiteral("Signed in as token"));
    EXPECT_EQ(memory->album->id, QStringLiteral("small"));

    // Signing out keeps the albums and the choice.
    runTask(screen->lab().signOut());
    screen->refresh();
    EXPECT_FALSE(screen->signInBar()->isHidden());
    EXPECT_EQ(memory->albums.size(), 2);
    EXPECT_EQ(memory->album->id, QStringLiteral("small"));
}

// Follows the pull from its refusals through a seeded run of 5 out of 12 photos, then repeats it
// to show that the sample depends on album, count and seed.
TEST_F(PhotoLabScreenTest, PullRendersTheSeededSampleAndRemembersTheRun)
{
    auto screen = page();
    // Nothing without an album; only the key message with a bad key.
    memory->umk = QStringLiteral("not a key");
    // The key is bad here too, but the status stays empty: the missing album ends the pull before
    // the key is looked at.
    runTask(screen->lab().pull());
    EXPECT_TRUE(memory->status.isEmpty());
    ready(*screen, 12);
    // A marker row. It must still be there after the refused key, which shows that a pull checks
    // its input before it clears the sheet.
    memory->rows.append(std::make_shared<LabRow>());
    memory->umk = QStringLiteral("abc");
    runTask(screen->lab().pull());
    EXPECT_EQ(memory->status, QStringLiteral("The UMK must be 64 hex characters or the base64 form (32 bytes)."));
    EXPECT_EQ(memory->rows.size(), 1);

    memory->umk = FakeCloudLibrary::umkHex();
    // Fewer than the 12 photos of the album, so the seed really decides which ones are taken.
    memory->count = QStringLiteral("5");
    memory->seed = QStringLiteral("7");
    QList<int> progress;
    // Notes the progress only when it differs from the last value, so several signals for one
    // photo count once. The connection stays for the later pulls, which go on appending; the list
    // is therefore compared right after the first pull.
    QObject::connect(memory.get(), &PhotoLabMemory::changed, [&] {
        if (progress.isEmpty() || progress.back() != memory->done)
            progress << memory->done;
    });
    runTask(screen->lab().pull(), 30000);
    EXPECT_EQ(memory->status, QStringLiteral("5 photos rendered · seed 7 · Summer"));
    EXPECT_EQ(progress, QList<int>({0, 1, 2, 3, 4, 5}));
    const QStringList first = rowIds();
    ASSERT_EQ(first.size(), 5);
    for (const auto& row : memory->rows) {
        // The text after << is evaluated only when the expectation fails, that is when an error is
        // set, so reading through the optional is valid there.
        EXPECT_FALSE(row->error) << row->error->toStdString();
        EXPECT_TRUE(row->renders.count(LabSource::defaults));
        EXPECT_TRUE(row->renders.count(LabSource::measured));
        EXPECT_TRUE(row->renders.count(LabSource::pigment));
        // The cloud was given no analysis for these photos, so there are no model settings and
        // three variants remain.
        EXPECT_FALSE(row->settingsFor(LabSource::model));
    }

    const std::optional<Json> run = parseJson(fileBytes(labFolder() + QStringLiteral("/originals/last_run.json")));
    ASSERT_TRUE(run);
    QStringList keys;
    for (const auto& [key, value] : run->items())
        keys << QString::fromStdString(key);
    // Checks the order as well as the names. Sorted keys would put "analysis" third, so this also
    // shows that the file keeps the order in which it was written.
    EXPECT_EQ(keys, QStringList({"album", "album_id", "seed", "n", "photos", "analysis"}));
    EXPECT_EQ(run->at("seed"), 7);
    EXPECT_EQ(run->at("photos").size(), 5u);
    // The stored photos stand in the order of the rows.
    EXPECT_EQ(run->at("photos")[0].at("id"), first[0].toStdString());

    // Same album, count and seed: the same photos; fields without numbers take 60 and 1.
    runTask(screen->lab().pull(), 30000);
    EXPECT_EQ(rowIds(), first);
    // Neither text is a number. The fallback count of 60 is more than the album holds, so all 12
    // photos come, and the seed is stored as 1.
    memory->count = QStringLiteral("many");
    memory->seed = QStringLiteral("x");
    cloud.failAnalysis(true);
    processing->calls.clear();
    runTask(screen->lab().pull(), 30000);
    EXPECT_EQ(memory->rows.size(), 12);
    EXPECT_EQ(parseJson(fileBytes(labFolder() + QStringLiteral("/originals/last_run.json")))->at("seed"), 1);
    EXPECT_EQ(memory->status, QStringLiteral("12 photos rendered · seed 1 · Summer"));
    // Twelve photos with at least the defaults, measured and pigment variants make 12 × 3 = 36
    // calls.
    EXPECT_TRUE(processing->calls.size() >= 36);
}

TEST_F(PhotoLabScreenTest, AFailingAnalysisIsSaidAndThePullGoesOn)
{
    auto screen = page();
    ready(*screen, 2);
    cloud.failAnalysis(true);
    // Collects each new status in turn. The message about the failed analysis is replaced by the
    // closing status, so looking at the status after the pull would miss it.
    QStringList said;
    QObject::connect(memory.get(), &PhotoLabMemory::changed, [&] {
        if (said.isEmpty() || said.back() != memory->status)
            said << memory->status;
    });
    runTask(screen->lab().pull(), 30000);
    ASSERT_GE(said.size(), 2);
    EXPECT_TRUE(said.contains(
        QStringLiteral("Model suggestions unavailable (analysis [503]) — rendering defaults and measured")));
    EXPECT_EQ(memory->status, QStringLiteral("2 photos rendered · seed 1 · Summer"));
}

// Rebuilds a run from the files on disk, without a sign-in. The run file is written by hand to
// cover missing numbers, a missing photo, a damaged photo and malformed entries.
TEST_F(PhotoLabScreenTest, ReloadReadsTheCacheOnly)
{
    auto screen = page();
    memory->umk = FakeCloudLibrary::umkHex();
    // Must survive the reload that finds no earlier run: the sheet is not emptied when there is
    // nothing to put in it.
    memory->rows.append(std::make_shared<LabRow>());
    runTask(screen->lab().reloadLastRun());
    EXPECT_EQ(memory->status, QStringLiteral("No earlier run on this Mac yet."));
    EXPECT_EQ(memory->rows.size(), 1);

    // A run stored without seed and n, one photo in the cache, one not.
    QDir().mkpath(labFolder() + QStringLiteral("/originals"));
    QFile cached(labFolder() + QStringLiteral("/originals/p1.bin"));
    ASSERT_TRUE(cached.open(QIODevice::WriteOnly));
    cached.write(png(30, 40));
    cached.close();
    // A PNG by its signature that does not decode.
    QFile broken(labFolder() + QStringLiteral("/originals/p3.bin"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // Forty bytes hold the 8-byte PNG signature, the 25-byte header chunk and 7 bytes of what
    // follows. The format is still recognised, but there is no picture to decode.
    broken.write(png(30, 40).left(40));
    broken.close();
    QFile run(labFolder() + QStringLiteral("/originals/last_run.json"));
    ASSERT_TRUE(run.open(QIODevice::WriteOnly));
    // The four entries give three rows: p1 is in the cache, p2 has no file, p3 is the damaged one,
    // and the last has only an id and is left out. The analysis of p2 is a bare number, which must
    // not stop the reload.
    run.write(R"({"album": "Winter", "photos": [
        {"id": "p1", "storage_path": "u/p1", "client_asset_id": "a1"},
        {"id": "p2", "storage_path": "u/p2", "client_asset_id": "a2"},
        {"id": "p3", "storage_path": "u/p3", "client_asset_id": "a3"},
        {"id": "broken"}],
        "analysis": {"p1": {"eink_analysis": {"recommended_adjustments": {"saturation": 20},
                                              "enhancement_suggestions": ["warmer", "less contrast"]}},
                     "p2": 5}})");
    run.close();
    // Differs from the fallback, so the check below shows that the reload overwrites the field.
    // The run file has no seed, hence 1, and no count, hence 60.
    memory->seed = QStringLiteral("9");
    runTask(screen->lab().reloadLastRun(), 30000);
    EXPECT_EQ(memory->seed, QStringLiteral("1"));
    EXPECT_EQ(memory->count, QStringLiteral("60"));
    ASSERT_EQ(memory->rows.size(), 3);
    EXPECT_EQ(memory->status,
              QStringLiteral("3 photos re-rendered from the cache · seed 1 · Winter (no cloud needed)"));
    // Only the measured set needs the pixels of the photo. The defaults and pigment sets are still
    // rendered, and the row says why the measured one is missing.
    const LabRow& undecodable = *memory->rows[2];
    EXPECT_EQ(undecodable.error, QStringLiteral("Couldn't decode for measuring"));
    EXPECT_FALSE(undecodable.settingsFor(LabSource::measured));
    EXPECT_TRUE(undecodable.renders.count(LabSource::defaults));
    EXPECT_TRUE(undecodable.renders.count(LabSource::pigment));
    EXPECT_EQ(memory->rows[1]->error, QStringLiteral("Couldn't download or decrypt (not in the cache?)"));
    EXPECT_TRUE(memory->rows[1]->renders.empty());
    const LabSettings* model = memory->rows[0]->settingsFor(LabSource::model);
    ASSERT_TRUE(model);
    // The suggestions are joined with "; " into the note. The saturation of 20 is not zero, so the
    // photo does get a model set.
    EXPECT_EQ(model->note, QStringLiteral("warmer; less contrast"));
    // Neither the library nor the backend was contacted, which is what makes the reload usable
    // offline.
    EXPECT_EQ(cloud.library().requestCount() + cloud.backend().requestCount(), 0);
}

// Inspects the options of the recorded calls. With one photo the order is fixed: call 0 is the
// defaults variant, call 1 the measured and call 2 the pigment one.
TEST_F(PhotoLabScreenTest, WhatReachesTheProcessor)
{
    DefaultEnhancements mine;
    mine.saturation = 1.4;
    mine.gamma = 1.05;
    // Saved before the pull, so that the defaults variant carries these two values instead of the
    // built-in ones.
    runTask(defaults.save(mine));
    auto screen = page();
    ready(*screen, 1);
    // An analysis whose adjustments are all zero asks for no change. It must count as no
    // suggestion rather than produce a model variant equal to doing nothing.
    cloud.setAnalysis(QStringLiteral("ph00-abcdefgh"),
                      R"({"eink_analysis": {"recommended_adjustments": {"saturation": 0, "contrast": 0,
                          "brightness": 0, "clarity": 0, "sharpness": 0, "highlights": 0, "shadows": 0,
                          "warmth": 0, "vibrance": 0, "brilliance": 0, "blacks": 0, "whites": 0, "denoise": 0}}})");
    memory->segmentation = false;
    memory->panelColours = false;
    runTask(screen->lab().pull(), 30000);
    const auto& row = *memory->rows[0];
    EXPECT_EQ(row.maskNote, QStringLiteral("segmentation off — the colour heuristic, as before"));
    EXPECT_FALSE(row.settingsFor(LabSource::model)); // all thirteen at 0
    EXPECT_TRUE(segmented.isEmpty());
    // Defaults, measured and pigment. The model variant is absent because of the zeros above.
    ASSERT_EQ(processing->calls.size(), 3);
    for (const auto& call : processing->calls) {
        EXPECT_TRUE(call.preview);
        EXPECT_TRUE(call.options.warmthFromLook);
        EXPECT_DOUBLE_EQ(call.options.errorDiffusion, 0.9);
        EXPECT_FALSE(call.options.warmToneV2);
        EXPECT_FALSE(call.options.skinPlane);
        EXPECT_FALSE(call.options.hairPlane);
        EXPECT_FALSE(call.options.useSpectra6Palette);
    }
    EXPECT_DOUBLE_EQ(processing->calls[0].options.saturation, 1.4);
    EXPECT_DOUBLE_EQ(processing->calls[0].options.gamma, 1.05);
    EXPECT_EQ(row.settingsFor(LabSource::defaults)->note, QStringLiteral("the app defaults"));
    // The pigment set's mixer lists go along.
    EXPECT_EQ(processing->calls[2].options.colorMixerHues, row.settingsFor(LabSource::pigment)->mixerHues);

    // Frame-size renders are painted panel images; the paper look softens PNGs only.
    processing->calls.clear();
    // Frame size goes through process() instead of the fast preview. Its raw panel bytes cannot be
    // shown as they are, so the row must hold a PNG painted from them.
    memory->fullSize = true;
    memory->paperLook = true;
    runTask(screen->lab().pull(), 30000);
    ASSERT_FALSE(processing->calls.isEmpty());
    EXPECT_FALSE(processing->calls[0].preview);
    QImage painted;
    ASSERT_TRUE(painted.loadFromData(memory->rows[0]->renders.at(LabSource::defaults), "PNG"));
    EXPECT_EQ(painted.size(), QSize(1200, 1600));
    memory->fullSize = false;
    // The paper look is still on from the step above, so getting the very same bytes back shows
    // that the softening passes over what is not a PNG.
    processing->previewIsJpeg = true;
    runTask(screen->lab().pull(), 30000);
    EXPECT_EQ(memory->rows[0]->renders.at(LabSource::defaults), QByteArray("\xFF\xD8\xFF not a png"));
}

// Runs the same photo with three segmenter and renderer behaviours, then checks the warning about
// renders made with other mask settings.
TEST_F(PhotoLabScreenTest, MasksPlanesAndTheirFallBack)
{
    auto screen = page();
    ready(*screen, 1);
    memory->hairGolden = 0.7;

    // Skipped: an all-zero skin plane, no hair plane, no gold.
    masks = maskOf(SkinMaskState::skipped);
    runTask(screen->lab().pull(), 30000);
    ASSERT_FALSE(processing->calls.isEmpty());
    // This refers into the recorded call list, so its checks have to stand before that list is
    // cleared.
    const auto& skipped = processing->calls[0].options;
    ASSERT_TRUE(skipped.skinPlane);
    // 4 × 4 pixels at one byte each. The plane is present but all zero, which is different from
    // passing no plane.
    EXPECT_EQ(skipped.skinPlane->size(), 16u);
    EXPECT_TRUE(std::all_of(skipped.skinPlane->begin(), skipped.skinPlane->end(), [](auto v) { return v == 0; }));
    EXPECT_FALSE(skipped.hairPlane);
    // The slider stands at 0.7, but without a hair plane there is nothing to apply the gold to, so
    // the set records 0.
    EXPECT_DOUBLE_EQ(memory->rows[0]->settingsFor(LabSource::pigment)->hairGolden, 0.0);

    // Masks: the pigment set takes the slider's gold.
    masks = maskOf(SkinMaskState::mask);
    processing->calls.clear();
    runTask(screen->lab().pull(), 30000);
    EXPECT_DOUBLE_EQ(memory->rows[0]->settingsFor(LabSource::pigment)->hairGolden, 0.7);
    EXPECT_TRUE(processing->calls[0].options.hairPlane);

    // A renderer that refuses the planes: redone without, and so is every later variant.
    processing->refusePlanes = true;
    processing->calls.clear();
    runTask(screen->lab().pull(), 30000);
    const auto& row = *memory->rows[0];
    EXPECT_FALSE(row.error);
    EXPECT_EQ(row.maskNote, QStringLiteral("mask refused by the renderer, rendered without it — skin plane does not "
                                           "fit the photo"));
    EXPECT_FALSE(row.planes);
    EXPECT_EQ(row.renders.size(), 3u);
    // The first call is refused, then the defaults variant is redone and the measured and pigment
    // variants follow: 1 + 3. The planes are dropped from the row after the first refusal, so the
    // later variants do not run into it again.
    ASSERT_EQ(processing->calls.size(), 4);
    EXPECT_TRUE(processing->calls[0].options.skinPlane);
    for (int i = 1; i < 4; ++i)
        EXPECT_FALSE(processing->calls[i].options.skinPlane);

    // Stale mask settings.
    screen->refresh();
    EXPECT_FALSE(screen->staleWarningShown());
    // Switching away raises the warning and switching back removes it without a new pull, so the
    // page compares the present settings with those of the renders instead of remembering that
    // something was touched.
    screen->segmentationSwitch()->click();
    screen->refresh();
    EXPECT_TRUE(screen->staleWarningShown());
    screen->segmentationSwitch()->click();
    screen->refresh();
    EXPECT_FALSE(screen->staleWarningShown());
    // Moves the gold away from the 0.7 that the renders were made with, which makes them stale as
    // well.
    screen->hairGoldenSlider()->setValue(8);
    screen->refresh();
    EXPECT_TRUE(screen->staleWarningShown());
}

TEST_F(PhotoLabScreenTest, UndecodablePhotosAndOrientation)
{
    // A square counts as portrait; one pixel more in width is enough for landscape. Bytes that do
    // not decode also fall to portrait.
    EXPECT_FALSE(labIsLandscape(png(1000, 1000)));
    EXPECT_TRUE(labIsLandscape(png(1001, 1000)));
    EXPECT_FALSE(labIsLandscape("not a picture"));
    // Bytes that are not a PNG come back unchanged; a PNG is softened at its own size.
    EXPECT_EQ(labSoftenSync("not a png"), QByteArray("not a png"));
    QImage soft;
    ASSERT_TRUE(soft.loadFromData(labSoftenSync(png(8, 8)), "PNG"));
    EXPECT_EQ(soft.size(), QSize(8, 8));

    const Json cast = *parseJson(std::string_view(
        R"({"eink_analysis": {"lighting_issue": "backlit", "scene_type": "portrait", "has_faces": true,
                              "color_analysis": {"color_cast": "blue"}}})"));
    const PhotoClass c = labClassOf(&cast);
    EXPECT_EQ(c.lightingIssue, QStringLiteral("backlit"));
    EXPECT_EQ(c.sceneType, QStringLiteral("portrait"));
    EXPECT_TRUE(c.hasFaces);
    EXPECT_EQ(c.colorCast, QStringLiteral("blue"));
    // A photo without an analysis gets a plain class without faces, so callers may pass a null
    // pointer.
    EXPECT_FALSE(labClassOf(nullptr).hasFaces);
}

// Fills the rows by hand, without cloud or renderer, and reads the sheet back as texts.
TEST_F(PhotoLabScreenTest, SheetFilterChipAndCells)
{
    auto screen = page();
    for (const char* id : {"ab12cdef99", "zz000000"}) {
        auto row = std::make_shared<LabRow>();
        row->photo.id = QString::fromLatin1(id);
        row->original = png(12, 16);
        row->setSettings(LabSource::defaults, LabSettings::pipelineDefaults());
        row->renders[LabSource::defaults] = png(12, 16);
        memory->rows.append(row);
    }
    // This photo is not among the rows, yet the chip counts it: the number covers the flags in the
    // memory, not those on the sheet.
    memory->flags[QStringLiteral("elsewhere")] = Json{{"note", ""}};
    // Upper case on purpose. It finds ab12cdef99, so the search ignores case, while the cell
    // titles show only the first eight characters of the id.
    memory->find = QStringLiteral("AB");
    screen->refresh();
    EXPECT_EQ(screen->countText(), QStringLiteral("1 of 2"));
    EXPECT_EQ(screen->flaggedChipText(), QStringLiteral("Flagged (1)"));
    EXPECT_TRUE(screen->cellTitles().contains(QStringLiteral("ab12cdef · Defaults · defaults")));
    // A photo without a model set still gets a model cell, which says so instead of leaving a gap.
    EXPECT_TRUE(screen->cellTitles().contains(QStringLiteral("Model · no suggestion for this photo")));
    EXPECT_TRUE(screen->cellTitles().contains(QStringLiteral("ab12cdef · Original")));
    memory->find = QStringLiteral("nothing");
    screen->refresh();
    EXPECT_EQ(screen->countText(), QStringLiteral("0 of 2"));
    EXPECT_TRUE(screen->cellTitles().isEmpty());
}

TEST_F(PhotoLabScreenTest, TheFullSizeViewFlipsAgainstTheDefaults)
{
    auto screen = page();
    QList<QWidget*> opened;
    // The page announces each dialog through this signal. The test keeps the pointers and deletes
    // the dialogs itself; a deleted one stays in the list, so the second dialog is at index 1.
    QObject::connect(screen.get(), &PhotoLabScreen::zoomOpened, [&](QWidget* dialog) { opened << dialog; });
    // The third argument is the picture to flip to. Space shows it under the name Defaults, and
    // Tab flips back.
    screen->openZoom(png(12, 16, Qt::black), QStringLiteral("ab12cdef · Measured · sat 1.30"), png(12, 16, Qt::white));
    ASSERT_EQ(opened.size(), 1);
    auto* header = opened[0]->findChild<QLabel*>(QStringLiteral("zoomHeader"));
    EXPECT_EQ(header->text(),
              QStringLiteral("ab12cdef · Measured · sat 1.30 — space or click to flip, scroll to zoom"));
    QTest::keyClick(opened[0], Qt::Key_Space);
    EXPECT_EQ(header->text(), QStringLiteral("Defaults — space or click to flip, scroll to zoom"));
    QTest::keyClick(opened[0], Qt::Key_Tab);
    EXPECT_TRUE(header->text().startsWith(QStringLiteral("ab12cdef")));
    delete opened[0];

    // Without a second picture there is nothing to flip to: the header says so, and Space leaves
    // it as it is.
    screen->openZoom(png(12, 16), QStringLiteral("ab12cdef · Original"), std::nullopt);
    header = opened[1]->findChild<QLabel*>(QStringLiteral("zoomHeader"));
    QTest::keyClick(opened[1], Qt::Key_Space);
    EXPECT_EQ(header->text(), QStringLiteral("ab12cdef · Original — 1:1, scroll to zoom"));
    delete opened[1];
}

// Votes by key and by mouse, changes the compared source, flags and clears a photo, and exports
// the ledger. The steps build on each other: the four votes collected on the way are counted in
// the exported file.
TEST_F(PhotoLabScreenTest, PairsVotesFlagsAndTheLedger)
{
    auto screen = page();
    memory->seed = QStringLiteral("7");
    for (int i = 0; i < 3; ++i) {
        auto row = std::make_shared<LabRow>();
        row->photo.id = QStringLiteral("photo-%1").arg(i);
        row->renders[LabSource::defaults] = png(12, 16, Qt::white);
        row->renders[LabSource::measured] = png(12, 16, Qt::black);
        memory->rows.append(row);
    }
    memory->pairs = true;
    screen->refresh();
    ASSERT_TRUE(screen->pairsView());
    // The side of the candidate depends on photo, source and seed. The test asks the same
    // function, since the expected votes follow from it: if the candidate is on the left, the
    // Right key votes for the baseline.
    const bool left0 = candidateOnLeft(QStringLiteral("photo-0"), LabSource::measured, 7);
    QTest::keyClick(screen->pairsView(), Qt::Key_Right);
    // Each vote moves on to the next pair. The page is refreshed and the view fetched again before
    // the next key, so that the key goes to the view now shown.
    screen->refresh();
    QTest::keyClick(screen->pairsView(), Qt::Key_Down);
    screen->refresh();
    QTest::keyClick(screen->pairsView(), Qt::Key_Space);
    screen->refresh();
    ASSERT_EQ(memory->votes.size(), 3);
    EXPECT_EQ(memory->votes[0].choice, left0 ? QStringLiteral("baseline") : QStringLiteral("candidate"));
    EXPECT_EQ(memory->votes[1].choice, QStringLiteral("tie"));
    EXPECT_EQ(memory->votes[0].source, LabSource::measured);
    EXPECT_EQ(memory->pairIndex, 0); // after the last pair the first comes again
    auto* verdict = screen->pairsView()->findChild<QLabel*>(QStringLiteral("pairVerdict"));
    ASSERT_TRUE(verdict);
    EXPECT_TRUE(verdict->text().startsWith(QStringLiteral("Measured: ")));
    auto* position = screen->pairsView()->findChild<QLabel*>(QStringLiteral("pairPosition"));
    EXPECT_TRUE(position->text().startsWith(QStringLiteral("1 of 3 · ")));

    // A click on a render votes like the arrow of its side.
    auto* left = screen->pairsView()->findChild<QLabel*>(QStringLiteral("pairLeft"));
    // The fourth vote. The index is back at 0, so this is photo-0 again, and its left side holds
    // the candidate exactly when left0 is true.
    QTest::mouseClick(left, Qt::LeftButton);
    EXPECT_EQ(memory->votes.back().choice, left0 ? QStringLiteral("candidate") : QStringLiteral("baseline"));

    // The same photo, source and seed keep their sides.
    EXPECT_EQ(left0, candidateOnLeft(QStringLiteral("photo-0"), LabSource::measured, 7));

    // Switching the compared source shows its first pair.
    memory->pairIndex = 2;
    for (QPushButton* segment : screen->pairsView()->findChildren<QPushButton*>(QStringLiteral("pairSegment")))
        if (segment->text() == QStringLiteral("Defaults vs Pigment"))
            segment->click();
    EXPECT_EQ(memory->pairSource, LabSource::pigment);
    EXPECT_EQ(memory->pairIndex, 0);

    // No pair rows for the model: only the waiting text.
    memory->pairSource = LabSource::model;
    screen->refresh();
    auto* waiting = screen->pairsView()->findChild<QLabel*>(QStringLiteral("pairsWaiting"));
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->text(), QStringLiteral("No photo has both a defaults render and a Model render yet."));
    EXPECT_TRUE(screen->pairsView()->findChildren<QPushButton*>(QStringLiteral("pairSegment")).isEmpty());

    // Flags: asked, written, and cleared from the sheet for both views.
    memory->pairSource = LabSource::measured;
    // The flag is set from a pair, so it records the compared source next to the trimmed note.
    runTask(screen->toggleFlag(memory->rows[0], LabSource::measured));
    EXPECT_EQ(asked, QStringList({QStringLiteral("Flag photo-0 as off")}));
    const std::optional<Json> flags = parseJson(fileBytes(labFolder() + QStringLiteral("/originals/flags.json")));
    ASSERT_TRUE(flags);
    EXPECT_EQ(flags->at("photo-0").at("note"), "too red");
    EXPECT_EQ(flags->at("photo-0").at("source"), "measured");
    // Called without a source, as from the sheet. Flags are stored by photo id, so this clears the
    // one that was set from the pairs.
    runTask(screen->toggleFlag(memory->rows[0], std::nullopt));
    EXPECT_FALSE(memory->flags.count(QStringLiteral("photo-0")));
    // From here the note dialog counts as dismissed, and a photo without a flag must stay without
    // one.
    flagNote.reset();
    runTask(screen->toggleFlag(memory->rows[0], std::nullopt));
    EXPECT_FALSE(memory->flags.count(QStringLiteral("photo-0")));

    // The ledger.
    const std::optional<QString> saved = screen->lab().exportLedger();
    ASSERT_TRUE(saved);
    // The name is made of the fixed clock's time, with dashes where a time has colons, and the
    // seed.
    EXPECT_EQ(*saved, labFolder() + QStringLiteral("/runs/2026-12-13T21-05-33-seed7.json"));
    EXPECT_EQ(memory->status, QStringLiteral("Saved ") + *saved);
    EXPECT_EQ(parseJson(fileBytes(*saved))->at("votes").size(), 4u);
    // A seed that is not a number becomes 0 in the file name, so the typed text with its path
    // characters does not end up in the path.
    memory->seed = QStringLiteral("../x");
    EXPECT_EQ(screen->lab().exportLedger(), labFolder() + QStringLiteral("/runs/2026-12-13T21-05-33-seed0.json"));
}

// The note dialog itself, as a user meets it from both views: the typed note
// reaches the flags file and the page; Escape flags nothing.
TEST_F(PhotoLabScreenTest, TheFlagNoteDialogWritesTheFlagFromTheSheetAndThePairs)
{
    // Puts the application's own dialog in place of the scripted answer. This has to happen before
    // page() receives the seams.
    seams.askFlagNote = PhotoLabScreen::applicationSeams().askFlagNote;
    auto screen = page();
    // The page must really be shown, because the helpers below look for visible dialogs and the
    // test checks where the focus is.
    screen->show();
    for (int i = 0; i < 2; ++i) {
        auto row = std::make_shared<LabRow>();
        row->photo.id = QStringLiteral("photo-%1").arg(i);
        row->original = png(12, 16);
        row->renders[LabSource::defaults] = png(12, 16, Qt::white);
        row->renders[LabSource::measured] = png(12, 16, Qt::black);
        memory->rows.append(row);
    }
    screen->refresh();
    QCoreApplication::processEvents(); // rows added to a shown page show from the event loop
    const QString flagsFile = labFolder() + QStringLiteral("/originals/flags.json");
    // Clicks a flag button and runs the event loop until a note dialog is visible. Hidden dialogs
    // of the same name are passed over. If none appears in time it returns null, which the callers
    // assert against.
    const auto openNote = [&](QAbstractButton* flag) -> QDialog* {
        QTest::mouseClick(flag, Qt::LeftButton);
        QDialog* found = nullptr;
        QTest::qWaitFor([&] {
            for (QDialog* dialog : screen->findChildren<QDialog*>(QStringLiteral("flagNoteDialog")))
                if (dialog->isVisible())
                    found = dialog;
            return found != nullptr;
        });
        return found;
    };
    // Collected anew for each use, since the buttons may change after a refresh. isVisibleTo
    // leaves out those hidden inside the page.
    const auto shownFlagButtons = [&] {
        QList<QAbstractButton*> buttons;
        for (QAbstractButton* button : screen->findChildren<QAbstractButton*>(QStringLiteral("flagButton")))
            if (button->isVisibleTo(screen.get()))
                buttons << button;
        return buttons;
    };

    ASSERT_FALSE(shownFlagButtons().isEmpty());
    // value(0) gives null rather than reading past an empty list. The QPointer turns null when the
    // dialog is destroyed, which the wait after Escape depends on.
    QPointer<QDialog> dialog = openNote(shownFlagButtons().value(0));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Flag photo-0 as off"));
    auto* note = dialog->findChild<QPlainTextEdit*>(QStringLiteral("flagNote"));
    ASSERT_TRUE(note);
    EXPECT_EQ(dialog->focusWidget(), note) << "typing goes into the note at once";
    QTest::keyClick(note, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(QFile::exists(flagsFile)) << "a dismissed note flags nothing";
    EXPECT_EQ(screen->flaggedChipText(), QStringLiteral("Flagged (0)"));

    dialog = openNote(shownFlagButtons().value(0));
    ASSERT_TRUE(dialog);
    // Typed with blanks around it; both the file and the label must show the trimmed note.
    QTest::keyClicks(dialog->findChild<QPlainTextEdit*>(QStringLiteral("flagNote")), QStringLiteral(" sky banded "));
    tavelo::testing::saveScreenShot(*dialog, QStringLiteral("photo_lab_flag_note"));
    QPushButton* flag = nullptr;
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Flag"))
            flag = button;
    ASSERT_TRUE(flag);
    QTest::mouseClick(flag, Qt::LeftButton);
    // The flag is written after the dialog has closed, from the event loop. Waiting for the chip
    // first makes sure that the file is there to be read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->flaggedChipText() == QStringLiteral("Flagged (1)"); }));
    std::optional<Json> flags = parseJson(fileBytes(flagsFile));
    ASSERT_TRUE(flags);
    EXPECT_EQ(flags->at("photo-0").at("note"), "sky banded");
    // A flag from the sheet concerns the photo as a whole, so its source is empty. The one set
    // from the pairs below names the compared source.
    EXPECT_EQ(flags->at("photo-0").at("source"), "");
    EXPECT_TRUE(QTest::qWaitFor([&] {
        for (QLabel* label : screen->findChildren<QLabel*>())
            if (label->text() == QStringLiteral("sky banded") && label->isVisibleTo(screen.get()))
                return true;
        return false;
    })) << "the note stands under the row's flag";

    memory->pairs = true;
    memory->pairSource = LabSource::measured;
    // The second pair is photo-1, which has no flag yet, so the click adds a second flag instead
    // of clearing the first.
    memory->pairIndex = 1;
    screen->refresh();
    auto* pairFlag = screen->pairsView()->findChild<QPushButton*>(QStringLiteral("pairFlag"));
    ASSERT_TRUE(pairFlag);
    dialog = openNote(pairFlag);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Flag photo-1 as off"));
    QTest::keyClicks(dialog->findChild<QPlainTextEdit*>(QStringLiteral("flagNote")), QStringLiteral("too red"));
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Flag"))
            QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return memory->flags.size() == 2; }));
    flags = parseJson(fileBytes(flagsFile));
    ASSERT_TRUE(flags);
    EXPECT_EQ(flags->at("photo-1").at("note"), "too red");
    EXPECT_EQ(flags->at("photo-1").at("source"), "measured");
    EXPECT_TRUE(QTest::qWaitFor([&] {
        for (QPushButton* button : screen->pairsView()->findChildren<QPushButton*>(QStringLiteral("pairFlag")))
            if (button->text() == QStringLiteral("Flagged") && button->isVisibleTo(screen.get()))
                return true;
        return false;
    })) << "the pair's button shows the flag";
}

// Takes one frame through a failed join, a join without an answer, a join that works, two uploads
// and leaving. The order counts, since each step starts from the state left by the one before.
TEST_F(PhotoLabScreenTest, BenchFrameJoinShowAndLeave)
{
    FrameConfig bench;
    bench.id = QStringLiteral("f1");
    bench.name = QStringLiteral("Bench");
    bench.apSSID = QStringLiteral("Tavelo-ABCD");
    bench.apPassword = QStringLiteral("secret1");
    runTask(frames.addFrame(bench));
    auto screen = page();
    EXPECT_EQ(screen->frameStripText(), QStringLiteral("Bench frame Tavelo-ABCD — not connected"));

    joinResult = {false, QStringLiteral("netsh failed")};
    EXPECT_FALSE(runTask(screen->lab().joinFrame()));
    EXPECT_EQ(memory->status, QStringLiteral("Could not join Tavelo-ABCD: netsh failed — hold the frame's button until "
                                             "yellow, then try again."));
    joinResult = {true, QString()};
    EXPECT_FALSE(runTask(screen->lab().joinFrame()));
    // All ten waits belong to the second attempt: a join that fails outright returns without
    // waiting. After ten the lab gives up.
    EXPECT_EQ(waits.size(), 10);
    EXPECT_EQ(memory->status, QStringLiteral("Joined the network but the frame does not answer — hold its button "
                                             "until yellow and try again."));
    // The wait seam compares the length of this list with 4, so the ten old entries would keep the
    // frame from ever answering.
    waits.clear();
    frameAnswersAfter = 4;
    EXPECT_TRUE(runTask(screen->lab().joinFrame()));
    // The lab waits before it asks. The fourth wait switches the frame on, and the question after
    // it succeeds, so there is no fifth.
    EXPECT_EQ(waits, QList<int>({2000, 2000, 2000, 2000}));
    EXPECT_EQ(joins.last(), QStringLiteral("Tavelo-ABCD/secret1"));
    EXPECT_EQ(memory->status, QStringLiteral("Frame online at 192.168.4.1"));
    screen->refresh();
    EXPECT_EQ(screen->frameStripText(), QStringLiteral("Bench frame online"));

    auto row = std::make_shared<LabRow>();
    row->photo.id = QStringLiteral("p9");
    row->original = png(40, 30);
    row->landscape = true;
    // Planes made for the original photo, 2 × 2 with one byte each. They must not go along when
    // the rewritten picture is sent, which is checked after the upload.
    row->planes = LabPlanes{QByteArray(4, '\1'), std::nullopt, 2, 2};
    row->gemini = png(40, 30);
    row->setSettings(LabSource::defaults, LabSettings::pipelineDefaults());
    row->setSettings(LabSource::gemini, LabSettings::pipelineDefaults());
    frame.answer("POST", QStringLiteral("/upload"), HttpAnswer::json(R"({"success": true})"));
    runTask(screen->lab().showOnFrame(row, LabSource::gemini));
    const auto uploads = frame.requestsTo(QStringLiteral("/upload"));
    ASSERT_EQ(uploads.size(), 1);
    // Exactly what the panel run returned, so the render at frame size was sent and not the small
    // preview.
    EXPECT_EQ(uploads[0].part("file")->body.size(), 960000);
    EXPECT_EQ(uploads[0].header("X-Image-ID"), "p9-gemini");
    EXPECT_EQ(uploads[0].header("X-Orientation"), "landscape");
    EXPECT_FALSE(processing->calls.back().options.skinPlane);
    EXPECT_FALSE(processing->calls.back().preview);
    EXPECT_EQ(memory->status, QStringLiteral("On the frame: Gemini + defaults — defaults (the panel takes ~30 s)"));

    // Replaces the successful answer. The chart is still sent, but the 500 must be reported and
    // the frame no longer counts as online.
    frame.answer("POST", QStringLiteral("/upload"), HttpAnswer::json("{}", 500));
    runTask(screen->lab().pushInkChart());
    EXPECT_EQ(frame.requestsTo(QStringLiteral("/upload")).last().header("X-Image-ID"), "ink-chart");
    EXPECT_EQ(frame.requestsTo(QStringLiteral("/upload")).last().header("X-Orientation"), "portrait");
    EXPECT_EQ(memory->status, QStringLiteral("Transfer failed — is the frame still on its network?"));
    EXPECT_FALSE(memory->frameOnline);

    runTask(screen->lab().leaveFrame());
    EXPECT_EQ(leaves, 1);
    EXPECT_EQ(memory->status, QStringLiteral("Left Tavelo-ABCD — back on your home Wi-Fi"));
}

// The frame that answers is not the paired one. The lab has to notice this before it sends
// anything, for a render as well as for the ink chart.
TEST_F(PhotoLabScreenTest, AnotherFramesAccessPointGetsNoRender)
{
    FrameConfig bench;
    bench.id = QStringLiteral("f1");
    bench.name = QStringLiteral("Bench");
    bench.apSSID = QStringLiteral("Tavelo-A1B2C3");
    runTask(frames.addFrame(bench));
    // The info request succeeds but names another network than the stored frame, so being
    // reachable is not enough.
    frame.answer("GET", QStringLiteral("/transfer_info"), HttpAnswer::json(R"({"ssid":"Tavelo-FAKE01"})"));
    // An upload would be accepted, so the empty list of uploads further down can only come from
    // the lab holding back.
    frame.answer("POST", QStringLiteral("/upload"), HttpAnswer::json(R"({"success": true})"));
    auto screen = page();
    auto row = std::make_shared<LabRow>();
    row->photo.id = QStringLiteral("p9");
    row->original = png(40, 30);
    row->setSettings(LabSource::defaults, LabSettings::pipelineDefaults());
    runTask(screen->lab().showOnFrame(row, LabSource::defaults));
    EXPECT_EQ(memory->status, QStringLiteral("✗ This computer is connected to a different frame (Tavelo-FAKE01). "
                                             "Connect to Bench and try again."));
    runTask(screen->lab().pushInkChart());
    EXPECT_TRUE(frame.requestsTo(QStringLiteral("/upload")).isEmpty());
    EXPECT_TRUE(joins.isEmpty()) << "joining again would not make it the bench frame";
    EXPECT_TRUE(frame.requestsTo(QStringLiteral("/api/provision")).isEmpty());
}

// Runs without a key, with a working answer, again with nothing left to do, and with a refused
// request.
TEST_F(PhotoLabScreenTest, GeminiRewrite)
{
    auto screen = page();
    auto row = std::make_shared<LabRow>();
    row->photo.id = QStringLiteral("p1");
    row->original = png(30, 40);
    row->setSettings(LabSource::defaults, labAppDefaults(DefaultEnhancements{}));
    memory->rows.append(row);

    runTask(screen->lab().gemini(row));
    EXPECT_EQ(memory->status, QStringLiteral("No Gemini key on this Mac — Settings → AI, then try again."));
    // The missing key is noticed before any request goes out.
    EXPECT_EQ(ai.requestCount(), 0);

    AiCredentials keys;
    keys.geminiApiKey = QStringLiteral("g-key");
    // Another store object over the same backing stores as the page's own, so the key saved here
    // is the one the page reads.
    const AiCredentialsStore store(secrets.store, preferences.store);
    runTask(store.save(keys));
    const QByteArray rewritten = png(30, 40, Qt::green);
    // The image comes back as base64 text inside the JSON answer, so the body is put together
    // around the encoded bytes. The row must hold the decoded picture.
    const QByteArray answer =
        QByteArray(R"({"candidates": [{"content": {"parts": [{"inlineData": {"mimeType": "image/png", "data": ")")
        + rewritten.toBase64() + R"("}}]}}]})";
    ai.setFallback(HttpAnswer::json(answer));
    // Nothing left to rewrite once done: no question asked.
    confirmAnswer = true;
    runTask(screen->geminiAll(), 30000);
    EXPECT_EQ(asked, QStringList({QStringLiteral("Send 1 photos to Gemini?")}));
    EXPECT_EQ(memory->status, QStringLiteral("Gemini done for photo 1"));
    EXPECT_EQ(row->gemini, rewritten);
    EXPECT_EQ(row->settingsFor(LabSource::gemini)->note,
              QStringLiteral("Gemini rewrote the source; then the app defaults"));
    EXPECT_TRUE(row->renders.count(LabSource::gemini));
    // The mask was made for the original, so the rewritten picture is rendered without it.
    EXPECT_FALSE(processing->calls.back().options.skinPlane);
    asked.clear();
    runTask(screen->geminiAll());
    EXPECT_TRUE(asked.isEmpty());

    auto second = std::make_shared<LabRow>();
    second->photo.id = QStringLiteral("p2");
    second->original = png(30, 40);
    memory->rows.append(second);
    ai.setFallback(HttpAnswer::json(R"({"error": {"message": "quota"}})", 429));
    // Goes to the lab directly, past the question that geminiAll asks.
    runTask(screen->lab().gemini(second), 30000);
    EXPECT_TRUE(memory->status.startsWith(QStringLiteral("Gemini: "))) << memory->status.toStdString();
    EXPECT_FALSE(second->settingsFor(LabSource::gemini));
    // The busy mark has to fall after a failure as well, or the row would look as if it were still
    // waiting.
    EXPECT_FALSE(second->geminiBusy);
}

// Checks that a run survives the page that started it, and that start-up work tied to the memory
// is not repeated by a second page.
TEST_F(PhotoLabScreenTest, TheMemoryOutlivesThePageAndStartUpRunsOnce)
{
    QDir().mkpath(labFolder() + QStringLiteral("/originals"));
    QFile flags(labFolder() + QStringLiteral("/originals/flags.json"));
    ASSERT_TRUE(flags.open(QIODevice::WriteOnly));
    // Written before the first page exists, so that its start-up finds a flag to read.
    flags.write(R"({"old": {"note": "banding", "source": ""}})");
    flags.close();
    inksOnDisk = true;
    {
        auto screen = page();
        // The flags and the inks are loaded by tasks of the start-up, so both are waited for
        // instead of being checked at once.
        QTRY_COMPARE(memory->flags.size(), size_t(1));
        QTRY_VERIFY(screen->inksMeasured());
        screen->refresh();
        EXPECT_EQ(screen->inksText(), QStringLiteral("inks: measured on this panel"));
        EXPECT_TRUE(memory->started);
        ready(*screen, 2);
        memory->seed = QStringLiteral("3");
        memory->paperLook = true;
        // Leave while the run is under way.
        QCoro::Task<> pulling = screen->lab().pull();
        // Lets the pull go on without waiting for it. The context object is the memory and not the
        // page, which is destroyed at the closing brace while the run is under way.
        QCoro::connect(std::move(pulling), memory.get(), [] {});
    }
    // The memory's busy mark is the sign that the run has ended, as there is no page left to ask.
    QTRY_VERIFY_WITH_TIMEOUT(!memory->busy, 30000);
    EXPECT_EQ(memory->rows.size(), 2);
    EXPECT_EQ(memory->status, QStringLiteral("2 photos rendered · seed 3 · Summer"));

    // The file still holds the flag, so a second read would bring it back. It stays empty because
    // the memory remembers that start-up has been done.
    memory->flags.clear();
    auto again = page();
    QCoreApplication::processEvents();
    EXPECT_TRUE(memory->flags.empty()); // read only on the first showing
    EXPECT_FALSE(again->pullBar()->isHidden());
    EXPECT_EQ(again->findChildren<QLineEdit*>().size() > 0, true);
    EXPECT_EQ(again->countText(), QStringLiteral("2 of 2"));
    EXPECT_EQ(memory->seed, QStringLiteral("3"));

    runTask(again->lab().clearCache());
    // The two photos of the pull. The run and flags files lie in the same folder but are not
    // counted as originals.
    EXPECT_EQ(memory->status, QStringLiteral("Cache cleared: 2 originals"));
    runTask(again->lab().clearMasks());
    EXPECT_EQ(memory->status, QStringLiteral("Masks cleared: 3 files"));
}

namespace {

// At the width the window leaves the page, the lab's bars wrap and its rows
// scroll inside the sheet; the blind pairs show each whole render scaled to
// the room it has, at any window size.
TEST_F(PhotoLabScreenTest, ThePageFitsANarrowWindowAndThePairsShowWholeRenders)
{
    auto screen = page();
    ready(*screen);
    for (int i = 0; i < 3; ++i) {
        auto row = std::make_shared<LabRow>();
        row->photo.id = QStringLiteral("wide-photo-%1").arg(i);
        row->landscape = true;
        // Larger than the space either window can give it, so the pairs must scale the renders
        // down.
        row->original = png(1600, 1200);
        row->renders[LabSource::defaults] = png(1600, 1200, Qt::white);
        row->renders[LabSource::measured] = png(1600, 1200, Qt::black);
        memory->rows.append(row);
    }
    screen->refresh();
    // Sized before it is shown, so the first layout already happens at the narrow width.
    screen->resize(1000, 660);
    screen->show();
    QCoreApplication::processEvents();
    EXPECT_LE(screen->minimumSizeHint().width(), 1000);
    EXPECT_EQ(tavelo::testing::lookProblems(screen.get(), QSize(1000, 660)), "");
    tavelo::testing::saveScreenShot(*screen, QStringLiteral("photo_lab_narrow_sheet"));

    memory->pairs = true;
    screen->refresh();
    ASSERT_TRUE(screen->pairsView());
    for (const QSize window : {QSize(1000, 660), QSize(1400, 900)}) {
        screen->resize(window);
        auto* left = screen->pairsView()->findChild<QLabel*>(QStringLiteral("pairLeft"));
        ASSERT_TRUE(left);
        // The scaled picture may arrive after the resize, so events are run until the label holds
        // one at least 100 wide. The limit of 10 seconds turns a missing picture into failed
        // checks instead of an endless loop.
        QDeadlineTimer deadline(10000);
        while (left->pixmap().width() < 100 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::processEvents();
        // On a high-density screen the pixmap has more pixels than the label has units. The
        // device-independent size makes the two comparable.
        const QSize shown = left->pixmap().deviceIndependentSize().toSize();
        EXPECT_LE(shown.width(), left->width()) << "cropped at " << window.width();
        EXPECT_LE(shown.height(), left->height()) << "cropped at " << window.width();
        // A scaled picture touches its box in at least one direction; the one unit of slack is for
        // rounding. Together with the two limits above, this rules out both cropping and a picture
        // left too small.
        EXPECT_TRUE(shown.width() >= left->width() - 1 || shown.height() >= left->height() - 1)
            << "not scaled to its box at " << window.width();
        // The renders are 1600 × 1200, so 4 : 3 must survive the scaling. The tolerance covers
        // sides rounded to whole units: 400 × 301 gives 1.329 instead of 1.333.
        EXPECT_NEAR(double(shown.width()) / shown.height(), 4.0 / 3.0, 0.02);
        EXPECT_EQ(tavelo::testing::lookProblems(screen.get(), window), "");
        tavelo::testing::saveScreenShot(*screen, QStringLiteral("photo_lab_pairs_%1").arg(window.width()));
    }
}

} // namespace
