// The skin segmenter against a fake seg_mask.py run by python3: where it
// finds its files, the program's arguments and batches, the mask cache and
// every way a run can fail.

#include "tavelo_desktop/services/photo_lab/face_rects_channel.h"
#include "tavelo_desktop/services/photo_lab/lab_file_names.h"
#include "tavelo_desktop/services/photo_lab/skin_segmenter.h"

#include "tests/support/run_task.h"

#include <QBuffer>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

// Records its arguments, then does what FAKE_SEG_MODE says: write masks
// (default), fail, sleep or write nothing.
const QByteArray kFakeScript = R"PY(import json, os, shutil, sys, time
args = sys.argv[1:]
with open(os.environ["FAKE_SEG_LOG"], "a") as log:
    log.write(json.dumps(sys.argv) + "\n")
mode = os.environ.get("FAKE_SEG_MODE", "ok")
if mode == "fail":
    sys.stdout.write("some output\n")
    sys.stderr.write("loading model\n  model file is damaged  \n\n")
    sys.exit(3)
if mode == "sleep":
    time.sleep(30)
    sys.exit(0)
if mode == "none":
    sys.exit(0)
out = args[args.index("--out-dir") + 1]
for i, a in enumerate(args):
    if a != "--one":
        continue
    stem = os.path.splitext(os.path.basename(args[i + 1]))[0]
    seg = {"version": int(os.environ.get("FAKE_SEG_VERSION", "9")), "doubt": 0.25, "hair_share": 0.125, "reason": "fake"}
    if os.environ.get("FAKE_SEG_SKIP"):
        seg["skip"] = True
    with open(os.path.join(out, stem + "-seg.json"), "w") as f:
        json.dump(seg, f)
    shutil.copy(os.environ["FAKE_SEG_SKIN"], os.path.join(out, stem + "-skin.png"))
    if os.environ.get("FAKE_SEG_HAIR"):
        shutil.copy(os.environ["FAKE_SEG_HAIR"], os.path.join(out, stem + "-hair.png"))
)PY";

// A 4 x 2 grey mask with the given pixels on.
QByteArray maskPng(std::initializer_list<int> onPixels, int width = 4, int height = 2)
{
    // One byte per pixel, so a pixel is either 0 or 255 and the PNG round trip cannot blur the on
    // and off values the planes are later compared with.
    QImage image(width, height, QImage::Format_Grayscale8);
    image.fill(0);
    // Indexes run row by row, the same order as the bytes of the planes checked below: with width
    // 4, index 5 is x = 5 % 4 = 1, y = 5 / 4 = 1, the second pixel of the second row.
    for (int index : onPixels)
        image.setPixel(index % width, index / width, qRgb(255, 255, 255));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// The interpreter itself rather than a launcher in front of it (such as a
// pyenv shim), so each run starts quickly; empty when there is none.
QString pythonInterpreter()
{
    // The static makes the lookup run once per process; the tests that follow reuse the path, or
    // the empty answer, without starting another probe.
    static const QString path = [] {
        const QString found = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (found.isEmpty())
            return found;
        QProcess probe;
        probe.start(found, {QStringLiteral("-c"), QStringLiteral("import sys; print(sys.executable)")});
        probe.waitForFinished(30000);
        // A probe that fails or takes longer than 30 seconds leaves no usable path here. The
        // isFile check then fails, and the executable found on the search path is used as it is.
        const QString real = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
        return QFileInfo(real).isFile() ? real : found;
    }();
    return path;
}

// Creates the parent folders first, so tests can name nested paths directly. It returns void
// because ASSERT_TRUE needs that; a failed open ends this function and marks the test failed, but
// the caller carries on. The file is closed, and so flushed, when f goes out of scope, which lets
// a child process read it straight afterwards.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

// Gives each test its own temporary tree holding the lab folder, the home folder, the temp folder
// and the fake program. The fields are inputs: a test changes environment, python or the other
// paths first, then calls nameFilesInSettings() and make(), which read the values as they are at
// that moment.
class SkinSegmenterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running, so the bodies can rely on an
        // interpreter being there.
        python = pythonInterpreter();
        if (python.isEmpty())
            GTEST_SKIP() << "python3 is not installed";
        lab = root.filePath(QStringLiteral("support/photo_lab"));
        home = root.filePath(QStringLiteral("home"));
        temp = root.filePath(QStringLiteral("tmp"));
        QDir().mkpath(lab);
        QDir().mkpath(home);
        QDir().mkpath(temp);
        script = root.filePath(QStringLiteral("tools/seg_mask.py"));
        model = root.filePath(QStringLiteral("tools/selfie.tflite"));
        // The fake never opens the file given with --model, so any bytes will do for the weights;
        // they just have to exist.
        writeFile(script, kFakeScript);
        writeFile(model, "weights");
        skinFixture = root.filePath(QStringLiteral("fixtures/skin.png"));
        writeFile(skinFixture, maskPng({0, 1, 5}));
        // Starts from the real environment so that python3 runs as it would elsewhere, then drops
        // the three variables that choose the segmenter's files. A value set on the developer's
        // machine would otherwise win over the paths made here.
        environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"TAVELO_SEG_PYTHON", "TAVELO_SEG_MODEL", "TAVELO_SEG_SCRIPT"})
            environment.remove(QString::fromLatin1(name));
        // The fake reads this variable without a default before it looks at its mode, so without
        // it each run would end in a KeyError and calls() would stay empty.
        environment.insert(QStringLiteral("FAKE_SEG_LOG"), root.filePath(QStringLiteral("calls.log")));
        environment.insert(QStringLiteral("FAKE_SEG_SKIN"), skinFixture);
    }

    // Writes the current python, model and script fields, so a test that swaps one of them must do
    // it before this call. The paths go into the JSON unescaped, which holds as long as they
    // contain no quotes or backslashes.
    void nameFilesInSettings()
    {
        writeFile(
            lab + QStringLiteral("/segmenter.json"),
            QStringLiteral(R"({"python": "%1", "model": "%2", "script": "%3"})").arg(python, model, script).toUtf8());
    }

    // The options take a copy of environment, so a variable inserted later does not reach a
    // segmenter that already exists; tests set variables first or make a new segmenter. timeScale
    // shortens the time limits: 1.0 keeps them as they are.
    std::unique_ptr<SkinSegmenter> make(double timeScale = 1.0)
    {
        SkinSegmenterOptions options;
        options.labFolder = lab;
        options.home = home;
        options.environment = environment;
        options.tempFolder = temp;
        options.timeScale = timeScale;
        return std::make_unique<SkinSegmenter>(options);
    }

    // Every run's argument list, in order.
    QList<QStringList> calls() const
    {
        QList<QStringList> out;
        QFile f(root.filePath(QStringLiteral("calls.log")));
        // The log is created by the first run of the fake, so a missing file means the program was
        // never started, and the empty list says just that.
        if (!f.open(QIODevice::ReadOnly))
            return out;
        // Each run appends one JSON array on its own line. The last newline leaves an empty piece
        // after the split, which is skipped. Element 0 is the script path, since the fake logs the
        // whole of sys.argv.
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.isEmpty())
                continue;
            QStringList args;
            for (const auto& v : QJsonDocument::fromJson(line).array())
                args << v.toString();
            out << args;
        }
        return out;
    }

    QString maskFolder() const { return lab + QStringLiteral("/masks"); }

    // Removes the whole tree when the fixture is destroyed. GoogleTest builds a new fixture for
    // each test, so no cached mask or log line passes from one test to the next.
    QTemporaryDir root;
    QString python, lab, home, temp, script, model, skinFixture;
    QProcessEnvironment environment;
};

} // namespace

TEST_F(SkinSegmenterTest, OffWithTheCandidatesItLookedAt)
{
    // A script beside the working folder is never a candidate.
    const QString cwd = QDir::currentPath();
    const QString startFolder = root.filePath(QStringLiteral("start"));
    writeFile(startFolder + QStringLiteral("/scripts/seg_mask.py"), kFakeScript);
    // The working folder belongs to the whole process. It is put back before the first
    // expectation, so a failing check cannot leave later tests in a folder that is about to be
    // deleted.
    QDir::setCurrent(startFolder);
    auto segmenter = make();
    const SegSetup setup = runTask(segmenter->setup());
    QDir::setCurrent(cwd);

    EXPECT_FALSE(setup.isComplete());
    // The full text is compared because it is what tells the user how to fix the setup. Each
    // missing item lists its lab candidate before its home candidate, in the order they are tried;
    // %1 is the lab folder and %2 the home folder.
    EXPECT_EQ(
        setup.reason,
        QStringLiteral(
            "segmentation off — missing the venv interpreter (looked at %1/segenv/bin/python3, "
            "%2/.tavelo/segenv/bin/python3); the weights (looked at "
            "%1/segmodel/selfie_multiclass_256x256.tflite, %2/.tavelo/segmodel/selfie_multiclass_256x256.tflite); "
            "seg_mask.py (looked at %1/scripts/seg_mask.py, %2/dev/tavelo/scripts/seg_mask.py). "
            "Point at them with TAVELO_SEG_PYTHON / TAVELO_SEG_MODEL / TAVELO_SEG_SCRIPT, or write "
            "%1/segmenter.json as {\"python\": \"...\", \"model\": \"...\", \"script\": \"...\"}.")
            .arg(lab, home));
    EXPECT_EQ(setup.toString(), setup.reason);

    // With an incomplete setup a request still finishes normally, carrying the setup's reason, and
    // the empty log shows that no process was started.
    const SkinMasks masks = runTask(segmenter->masksFor("jpeg", QStringLiteral("p1")));
    EXPECT_EQ(masks.state, SkinMaskState::unavailable);
    EXPECT_EQ(masks.label(), QStringLiteral("no mask · ") + setup.reason);
    EXPECT_TRUE(calls().isEmpty());
}

TEST_F(SkinSegmenterTest, CandidatesUnderTheLabAndHomeFolders)
{
    // The three files are spread over both roots, so each item has to be found on its own. The
    // interpreter is a two-byte file without execute permission, yet the setup counts as complete:
    // the lookup is about the file being there, not about it running.
    writeFile(home + QStringLiteral("/.tavelo/segenv/bin/python3"), "#!");
    writeFile(lab + QStringLiteral("/segmodel/selfie_multiclass_256x256.tflite"), "w");
    writeFile(home + QStringLiteral("/dev/tavelo/scripts/seg_mask.py"), "#");
    const SegSetup setup = runTask(make()->setup());
    ASSERT_TRUE(setup.isComplete()) << setup.reason.toStdString();
    EXPECT_EQ(setup.toString(),
              QStringLiteral("python %1/.tavelo/segenv/bin/python3 · model %2/segmodel/"
                             "selfie_multiclass_256x256.tflite · script %1/dev/tavelo/scripts/seg_mask.py")
                  .arg(home, lab));
}

TEST_F(SkinSegmenterTest, EnvironmentDecidesAloneEvenWhenItsFileIsMissing)
{
    nameFilesInSettings();
    const QString missing = root.filePath(QStringLiteral("nowhere/seg_mask.py"));
    // The settings file names a script that exists, so falling back to it would make the setup
    // complete. The variable must win even so, and the reason lists its path alone. The
    // interpreter still comes from the settings, which shows that each item is decided separately.
    environment.insert(QStringLiteral("TAVELO_SEG_SCRIPT"), missing);
    const SegSetup setup = runTask(make()->setup());
    EXPECT_FALSE(setup.script);
    EXPECT_EQ(setup.python, python);
    EXPECT_TRUE(setup.reason.startsWith(QStringLiteral("segmentation off — missing seg_mask.py (looked at ") + missing
                                        + QStringLiteral("). ")))
        << setup.reason.toStdString();
}

TEST_F(SkinSegmenterTest, RunsTheProgramAndReadsItsMasks)
{
    nameFilesInSettings();
    // Has to be set before make(), which copies the environment; the fake writes a hair mask only
    // when this variable is present.
    environment.insert(QStringLiteral("FAKE_SEG_HAIR"), root.filePath(QStringLiteral("fixtures/hair.png")));
    writeFile(root.filePath(QStringLiteral("fixtures/hair.png")), maskPng({2, 3}));
    auto segmenter = make();

    const SkinMasks masks = runTask(segmenter->masksFor("photo bytes", QStringLiteral("IMG_1")));
    ASSERT_EQ(masks.state, SkinMaskState::mask) << masks.reason.toStdString();
    EXPECT_EQ(masks.width, 4);
    EXPECT_EQ(masks.height, 2);
    // Planes hold one byte per pixel, 1 where the mask is on: skin pixels 0, 1 and 5, hair pixels
    // 2 and 3. The explicit length 8 is needed because the literals contain zero bytes, at which a
    // plain C string would end.
    EXPECT_EQ(*masks.skinPlane, QByteArray("\x01\x01\x00\x00\x00\x01\x00\x00", 8));
    EXPECT_EQ(*masks.hairPlane, QByteArray("\x00\x00\x01\x01\x00\x00\x00\x00", 8));
    EXPECT_DOUBLE_EQ(masks.skinShare, 3.0 / 8); // counted: the file has no skin_share
    // The skin figure is the counted 3 / 8 = 37.5%. The hair figure is the 0.125 the fake writes
    // as hair_share, not a count, since 2 of 8 pixels would give 25%.
    EXPECT_EQ(masks.label(), QStringLiteral("mask 37.5% skin · 12.5% hair · doubt 0.25"));
    EXPECT_EQ(masks.renderSkinPlane(), masks.skinPlane);
    EXPECT_EQ(masks.renderHairPlane(), masks.hairPlane);

    const auto runs = calls();
    ASSERT_EQ(runs.size(), 1);
    // Eight arguments for one photo: the script, two options with a value each, --skip-existing,
    // then --one with its photo. A batch repeats just the last pair, which is why other tests
    // count --one to learn its size.
    ASSERT_EQ(runs[0].size(), 8);
    EXPECT_EQ(runs[0].mid(0, 6), QStringList({script, QStringLiteral("--model"), model, QStringLiteral("--out-dir"),
                                              maskFolder(), QStringLiteral("--skip-existing")}));
    EXPECT_EQ(runs[0][6], QStringLiteral("--one"));
    const QFileInfo input(runs[0][7]);
    EXPECT_EQ(input.fileName(), QStringLiteral("IMG_1.jpg"));
    EXPECT_TRUE(input.absolutePath().startsWith(temp + QStringLiteral("/tavelo_seg_")));
    // The photo is written to a folder of its own for the run, and that folder must be gone by the
    // time the caller has its result.
    EXPECT_FALSE(QFileInfo::exists(input.absolutePath())) << "the temporary folder stays behind";
    EXPECT_TRUE(QDir(temp).isEmpty());

    // Cached now: no second run.
    const SkinMasks again = runTask(segmenter->masksFor("photo bytes", QStringLiteral("IMG_1")));
    EXPECT_EQ(again.skinPlane, masks.skinPlane);
    EXPECT_EQ(calls().size(), 1);
}

TEST_F(SkinSegmenterTest, ThirtyPhotosRunAsTwentyFourAndSix)
{
    nameFilesInSettings();
    auto segmenter = make();
    // QCoro tasks start running when they are called, so all the requests are queued here before
    // the first one is waited for. Waiting inside the loop would turn them into single runs.
    std::vector<QCoro::Task<SkinMasks>> tasks;
    for (int i = 0; i < 30; ++i)
        tasks.push_back(segmenter->masksFor("bytes", QStringLiteral("p%1").arg(i)));
    // Asked twice while queued: one run, one result for both callers.
    tasks.push_back(segmenter->masksFor("bytes", QStringLiteral("p7")));

    QList<SkinMasks> results;
    for (auto& task : tasks)
        results << runTask(std::move(task), 20000);
    for (const SkinMasks& m : results)
        EXPECT_EQ(m.state, SkinMaskState::mask) << m.reason.toStdString();
    // Index 30 is the repeated request for p7, the 31st result. Had it been queued as a photo of
    // its own, the second run below would hold 7 photos instead of 6.
    EXPECT_EQ(results[30].skinPlane, results[7].skinPlane);

    const auto runs = calls();
    ASSERT_EQ(runs.size(), 2);
    EXPECT_EQ(runs[0].count(QStringLiteral("--one")), 24);
    EXPECT_EQ(runs[1].count(QStringLiteral("--one")), 6);
}

TEST_F(SkinSegmenterTest, CacheRules)
{
    nameFilesInSettings();
    // Version 8 is an older program's: made again.
    writeFile(maskFolder() + QStringLiteral("/old-seg.json"), R"({"version": 8})");
    writeFile(maskFolder() + QStringLiteral("/old-skin.png"), maskPng({0}));
    // A damaged skin mask: reported, the program is not started for it.
    writeFile(maskFolder() + QStringLiteral("/broken-seg.json"), R"({"version": 9})");
    writeFile(maskFolder() + QStringLiteral("/broken-skin.png"), "not a png");
    // A hair mask of another size is left out; clothes mark what is not skin.
    writeFile(maskFolder() + QStringLiteral("/odd-seg.json"), R"({"version": 9.0, "skin_share": 0.5, "reason": 7})");
    writeFile(maskFolder() + QStringLiteral("/odd-skin.png"), maskPng({0}));
    writeFile(maskFolder() + QStringLiteral("/odd-hair.png"), maskPng({0}, 3, 3));
    writeFile(maskFolder() + QStringLiteral("/odd-clothes.png"), maskPng({0, 7}));
    auto segmenter = make();

    const SkinMasks broken = runTask(segmenter->masksFor("b", QStringLiteral("broken")));
    EXPECT_EQ(broken.state, SkinMaskState::unavailable);
    EXPECT_EQ(broken.reason, QStringLiteral("the cached mask broken-skin.png would not decode"));
    EXPECT_TRUE(calls().isEmpty());

    const SkinMasks odd = runTask(segmenter->masksFor("b", QStringLiteral("odd")));
    EXPECT_EQ(odd.state, SkinMaskState::mask);
    EXPECT_FALSE(odd.hairPlane);
    // Pixel 0 is on in both the skin and the clothes mask and stays 1, so skin wins. Pixel 7 is on
    // in the clothes mask alone and becomes 3.
    EXPECT_EQ(*odd.skinPlane, QByteArray("\x01\x00\x00\x00\x00\x00\x00\x03", 8));
    // The share in the file is used when there is one; counting would have given 1 / 8 = 0.125.
    EXPECT_EQ(odd.skinShare, 0.5);
    EXPECT_EQ(odd.reason, QStringLiteral("7"));
    EXPECT_TRUE(calls().isEmpty());

    // The fake overwrites both old files with version 9 ones, so the result is accepted after
    // exactly one run. That run is also the first in this test, as the two requests before it were
    // answered from the cache.
    const SkinMasks old = runTask(segmenter->masksFor("b", QStringLiteral("old")));
    EXPECT_EQ(old.state, SkinMaskState::mask);
    EXPECT_EQ(calls().size(), 1);

    // Counted before clearing, because clearCache() answers with the number of files it removed.
    const int files = QDir(maskFolder()).entryList(QDir::Files).size();
    EXPECT_EQ(runTask(segmenter->clearCache()), files);
    EXPECT_TRUE(QDir(maskFolder()).entryList(QDir::Files).isEmpty());
}

TEST_F(SkinSegmenterTest, SkippedPhotoRendersWithAnEmptySkinPlane)
{
    nameFilesInSettings();
    environment.insert(QStringLiteral("FAKE_SEG_SKIP"), QStringLiteral("1"));
    const SkinMasks masks = runTask(make()->masksFor("b", QStringLiteral("crowd")));
    ASSERT_EQ(masks.state, SkinMaskState::skipped);
    // The fake copies a skin mask with three pixels on even for a skipped photo. The plane used
    // for rendering must be all zeros nevertheless, at the mask's full size of 4 x 2 = 8 bytes,
    // and there is no hair plane.
    EXPECT_EQ(masks.renderSkinPlane(), QByteArray(8, '\0'));
    EXPECT_FALSE(masks.renderHairPlane());
    EXPECT_EQ(masks.label(), QStringLiteral("mask SKIPPED · doubt 0.25 — pull off"));
}

TEST_F(SkinSegmenterTest, ProgramFailures)
{
    nameFilesInSettings();
    environment.insert(QStringLiteral("FAKE_SEG_MODE"), QStringLiteral("fail"));
    // The message is built from the exit code and the last line of stderr that is not blank,
    // trimmed. The earlier "loading model" line and the text on stdout are left out.
    EXPECT_EQ(runTask(make()->masksFor("b", QStringLiteral("a"))).reason,
              QStringLiteral("seg_mask.py exited 3: model file is damaged"));

    // Exit code 0 with no files written is a failure too, with its own message. The new make()
    // picks up the changed mode, and asking for the same id again shows that the first failure was
    // not kept as a result.
    environment.insert(QStringLiteral("FAKE_SEG_MODE"), QStringLiteral("none"));
    EXPECT_EQ(runTask(make()->masksFor("b", QStringLiteral("a"))).reason,
              QStringLiteral("seg_mask.py wrote no mask for a"));
}

TEST_F(SkinSegmenterTest, InterpreterThatWillNotStart)
{
    // The file exists, so the setup finds it, but it is plain text without execute permission, and
    // the failure comes when the process is started. The field is changed before
    // nameFilesInSettings() so that the settings name this file.
    python = root.filePath(QStringLiteral("tools/not-a-program"));
    writeFile(python, "plain text");
    nameFilesInSettings();
    const SkinMasks masks = runTask(make()->masksFor("b", QStringLiteral("a")), 5000);
    EXPECT_EQ(masks.state, SkinMaskState::unavailable);
    EXPECT_TRUE(masks.reason.startsWith(QStringLiteral("segmentation failed: "))) << masks.reason.toStdString();
}

TEST_F(SkinSegmenterTest, ProgramThatOutlivesTheLimitIsLeftBehind)
{
    nameFilesInSettings();
    environment.insert(QStringLiteral("FAKE_SEG_MODE"), QStringLiteral("sleep"));
    // The fake sleeps for 30 s, far past the scaled limit, so the timeout is what ends the wait.
    // The message still names the unscaled 120s.
    auto segmenter = make(0.003); // 120 s scaled to 360 ms
    LoopHeartbeat heartbeat;
    const SkinMasks masks = runTask(segmenter->masksFor("b", QStringLiteral("slow")));
    EXPECT_EQ(masks.reason, QStringLiteral("seg_mask.py did not finish within 120s"));
    // The count goes up only while the event loop is free to run, so more than 5 ticks in the 360
    // ms shows that waiting for the program does not block it.
    EXPECT_GT(heartbeat.ticks(), 5) << "the event loop stood still while the program ran";
    EXPECT_TRUE(QDir(temp).isEmpty()) << "the temporary folder stays behind";
}

TEST_F(SkinSegmenterTest, IdsThatAreNotFileNamesStayInsideTheLabFolders)
{
    nameFilesInSettings();
    auto segmenter = make();
    // Used as it stands, this id would climb one level out of each folder: the mask to x-seg.json
    // in the lab folder and the photo to x.jpg in the temp folder. Those are the two paths checked
    // below.
    const QString id = QStringLiteral("../x");
    const SkinMasks masks = runTask(segmenter->masksFor("b", id));
    EXPECT_EQ(masks.state, SkinMaskState::mask) << masks.reason.toStdString();

    const auto runs = calls();
    ASSERT_EQ(runs.size(), 1);
    const QFileInfo input(runs[0].last());
    // The photo carries the hashed stem, and as the fake names its output after its input, the
    // masks get the same stem and can be found again by id.
    EXPECT_EQ(input.fileName(), labFileStem(id) + QStringLiteral(".jpg"));
    EXPECT_TRUE(input.absolutePath().startsWith(temp + QStringLiteral("/tavelo_seg_")));
    EXPECT_FALSE(QFileInfo::exists(lab + QStringLiteral("/x-seg.json")));
    EXPECT_FALSE(QFileInfo::exists(temp + QStringLiteral("/x.jpg")));
    for (const QString& name : QDir(maskFolder()).entryList(QDir::Files))
        EXPECT_TRUE(name.startsWith(QStringLiteral("sha256_"))) << name.toStdString();

    // Read back from the cache under the same stem.
    EXPECT_EQ(runTask(segmenter->masksFor("b", id)).state, SkinMaskState::mask);
    EXPECT_EQ(calls().size(), 1);
}

// No fixture is used here or below, so these tests run even where python3 is missing. With nothing
// answering the channel, detect must still finish, and with no value.
TEST(FaceRectsChannel, NoPlatformSideGivesNone) { EXPECT_FALSE(runTask(FaceRectsChannel::detect(QByteArray("jpeg")))); }

TEST(LabFileNames, PlainIdsStayOthersAreHashed)
{
    EXPECT_EQ(labFileStem(QStringLiteral("IMG_0001-a")), QStringLiteral("IMG_0001-a"));
    // Ids with a separator, a space or a backslash are hashed, and so is the empty id, which would
    // otherwise give a file name with no stem.
    for (const QString& id : {QStringLiteral("../x"), QStringLiteral("a/b"), QStringLiteral(""), QStringLiteral("a b"),
                              QStringLiteral("C:\\x")}) {
        const QString stem = labFileStem(id);
        EXPECT_TRUE(stem.startsWith(QStringLiteral("sha256_")));
        // The prefix "sha256_" has 7 characters and a SHA-256 digest in hex has 64, so the stem
        // has the same length however long the id is.
        EXPECT_EQ(stem.size(), 7 + 64);
        // The same id has to give the same stem each time, or a cached mask could not be found
        // again.
        EXPECT_EQ(labFileStem(id), stem);
    }
    // A single segment has its slash encoded as %2F, while a storage path keeps the slashes
    // between segments and encodes what lies between them.
    EXPECT_EQ(urlPathSegment(QStringLiteral("a/b?c#d e")), QStringLiteral("a%2Fb%3Fc%23d%20e"));
    EXPECT_EQ(storageUrlPath(QStringLiteral("user 1/photo.bin")), QStringLiteral("user%201/photo.bin"));
    // Refused are paths with an empty segment, including one made by a leading or trailing slash,
    // and those with a "." or ".." segment. The caller gets no value instead of a path that has
    // been tidied up.
    for (const QString& bad : {QStringLiteral(""), QStringLiteral("a//b"), QStringLiteral("a/./b"),
                               QStringLiteral("../b"), QStringLiteral("a/"), QStringLiteral("/a")})
        EXPECT_FALSE(storageUrlPath(bad)) << bad.toStdString();
}
