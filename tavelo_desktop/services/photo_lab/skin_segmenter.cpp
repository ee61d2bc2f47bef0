/*
 * Produces skin and hair masks by running a Python segmentation script over small batches of
 * photos and reading back the files it leaves in the mask folder. masksFor() tries the cache, then
 * checks the setup, then joins a waiting job for the same id or queues a new one. A single
 * _drain() loop empties the queue through _runBatch() and _runProgram(), and _complete() wakes the
 * callers. Failures come back as unavailable masks with a reason. The coroutines share the queue
 * and the pending map without locks, so they belong on one event-loop thread.
 */
#include "tavelo_desktop/services/photo_lab/skin_segmenter.h"

#include "tavelo_desktop/services/photo_lab/lab_file_names.h"
#include "tavelo_shared/lab/photo_lab_folder.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"

#include <QCoroFuture>
#include <QCoroProcess>
#include <QCoroTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <coroutine>
#include <utility>

namespace tavelo {

// The completion that every caller of one queued photo waits on. Waiters
// resume on a later turn of the event loop, never inside complete(), so the
// run that completes them carries on undisturbed.
struct SkinSegmenter::Pending {
    // Empty until the job is done; its presence is also what marks the job as completed.
    std::optional<SkinMasks> result;
    std::vector<std::coroutine_handle<>> waiters;

    void complete(SkinMasks masks)
    {
        if (result)
            return; // completed once only
        result = std::move(masks);
        // The list is emptied as it is read, so each handle is resumed once; resuming a coroutine
        // handle twice is undefined.
        for (const auto waiter : std::exchange(waiters, {}))
            QTimer::singleShot(0, [waiter] { waiter.resume(); });
    }

    struct Awaiter {
        Pending& pending;
        // A caller that arrives after completion goes straight on; nothing would wake it, since
        // complete() has already gone through the waiters.
        bool await_ready() const noexcept { return pending.result.has_value(); }
        void await_suspend(std::coroutine_handle<> waiter) { pending.waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };
};

namespace {

const QString kTag = QStringLiteral("SkinSegmenter");
constexpr auto kModelFile = "selfie_multiclass_256x256.tflite";

// Symbolic links are followed, so a venv's python3 that links to the real interpreter counts as a
// file.
bool isFile(const QString& path) { return QFileInfo(path).isFile(); }

// One of the three paths: what decided it and what was looked at.
struct Resolved {
    std::optional<QString> path;
    QStringList lookedAt;
};

// The environment variable decides alone when set, then segmenter.json's
// entry, then the first existing candidate.
Resolved resolveOne(const QString& fromEnvironment, const QString& fromFile, const QStringList& candidates)
{
    // A configured path that is not a file gives no path and does not fall back to the candidates,
    // so a mistyped setting shows up as missing instead of quietly using another installation.
    const auto decidedBy = [](const QString& path) {
        return Resolved{isFile(path) ? std::optional<QString>(path) : std::nullopt, {path}};
    };
    if (!fromEnvironment.isEmpty())
        return decidedBy(fromEnvironment);
    if (!fromFile.isEmpty())
        return decidedBy(fromFile);
    for (const QString& candidate : candidates) {
        if (isFile(candidate))
            return {candidate, candidates};
    }
    return {std::nullopt, candidates};
}

// The text entries of "segmenter.json"; an unreadable or non-object file counts as absent.
Json readSettingsFile(const QString& path)
{
    QFile f(path);
    if (!f.exists() || !f.open(QIODevice::ReadOnly))
        return Json::object();
    const auto parsed = parseJson(f.readAll());
    return parsed && parsed->is_object() ? *parsed : Json::object();
}

QString textEntry(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// A mask PNG as a plane of its own size: on (1) above 127.5 grey.
struct DecodedPlane {
    QByteArray plane;
    int width = 0;
    int height = 0;
    int onCount = 0;
};

std::optional<DecodedPlane> decodeMask(const QByteArray& png)
{
    QImage image = QImage::fromData(png);
    if (image.isNull())
        return std::nullopt;
    // Grey images keep a single channel, with 16-bit grey reduced to 8. Other formats, palettes
    // included, become 32-bit RGB, so the loop below has just two pixel layouts to read.
    const bool grey = image.format() == QImage::Format_Grayscale8 || image.format() == QImage::Format_Grayscale16;
    image = image.convertToFormat(grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    DecodedPlane out;
    out.width = image.width();
    out.height = image.height();
    out.plane = QByteArray(qsizetype(out.width) * out.height, kMaskNothing);
    char* dst = out.plane.data();
    for (int y = 0; y < out.height; ++y) {
        // QImage may pad its rows to a 4-byte boundary while the plane is packed, so each row is
        // fetched separately and written at y * width + x.
        const uchar* row = image.constScanLine(y);
        for (int x = 0; x < out.width; ++x) {
            double level;
            if (grey) {
                level = row[x];
            } else {
                const QRgb p = reinterpret_cast<const QRgb*>(row)[x];
                // Luma weights turn colour into grey: pure green gives 0.587 * 255 = 149.7 and
                // counts as on, pure red gives 0.299 * 255 = 76.2 and stays off.
                level = 0.299 * qRed(p) + 0.587 * qGreen(p) + 0.114 * qBlue(p);
            }
            if (level > 127.5) {
                dst[qsizetype(y) * out.width + x] = 1;
                ++out.onCount;
            }
        }
    }
    return out;
}

struct DecodedMasks {
    bool skinDecoded = false;
    QByteArray skin;
    int width = 0;
    int height = 0;
    // Pixels on in the skin mask itself; the clothes merged in later are not counted.
    int skinCount = 0;
    std::optional<QByteArray> hair;
};

DecodedMasks decodeMasks(const QByteArray& skinPng, const std::optional<QByteArray>& hairPng,
                         const std::optional<QByteArray>& clothesPng)
{
    DecodedMasks out;
    const auto skin = decodeMask(skinPng);
    if (!skin)
        return out;
    out.skinDecoded = true;
    out.skin = skin->plane;
    out.width = skin->width;
    out.height = skin->height;
    out.skinCount = skin->onCount;
    // Planes are matched to the skin plane by index alone, so a hair or clothes mask of another
    // size is dropped, as is one that does not decode. Only a bad skin mask fails the whole photo.
    const auto sameSize = [&](const std::optional<DecodedPlane>& plane) {
        return plane && plane->width == out.width && plane->height == out.height;
    };
    if (hairPng) {
        const auto hair = decodeMask(*hairPng);
        if (sameSize(hair))
            out.hair = hair->plane;
    }
    if (clothesPng) {
        const auto clothes = decodeMask(*clothesPng);
        if (sameSize(clothes)) {
            for (qsizetype i = 0; i < out.skin.size(); ++i) {
                // Skin wins where both masks are on. With skin 0 1 0 and clothes 1 1 0 the plane
                // becomes 3 1 0.
                if (clothes->plane[i] == 1 && out.skin[i] == kMaskNothing)
                    out.skin[i] = kMaskClothes;
            }
        }
    }
    return out;
}

std::optional<QByteArray> readIfExists(const QString& path)
{
    QFile f(path);
    if (!f.exists())
        return std::nullopt;
    // A file that exists but cannot be opened throws, which keeps a read failure apart from a file
    // that was never written. _readCache() turns the exception into a reason for the user.
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error(("cannot open " + QFileInfo(path).fileName() + ": " + f.errorString()).toStdString());
    return f.readAll();
}

QString jsonText(const Json& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(dumpJson(value));
}

double jsonNumber(const Json& object, const char* key, double fallback)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

// Waits until a process has started or failed to start (QCoro's
// waitForStarted sleeps through a failure until its time-out). Resumes on a
// later turn of the event loop. Keep it in a named variable and await wait().
class StartWait
{
public:
    StartWait(QProcess& process, std::chrono::milliseconds timeout) : _process(process), _timeout(timeout)
    {
        _timer.setSingleShot(true);
    }
    // The wake handlers hold a pointer to this object, so a copy would leave them acting on the
    // original.
    StartWait(const StartWait&) = delete;
    StartWait& operator=(const StartWait&) = delete;

    struct Awaiter {
        StartWait* owner;
        // When the start has already succeeded or failed, its signals are past and waiting for
        // them would last until the time-out, so the caller does not suspend.
        bool await_ready() const { return owner->_process.state() != QProcess::Starting; }
        void await_suspend(std::coroutine_handle<> waiter) { owner->_suspend(waiter); }
        bool await_resume() const { return owner->_process.state() == QProcess::Running; }
    };
    Awaiter wait() { return Awaiter{this}; }

private:
    void _suspend(std::coroutine_handle<> waiter)
    {
        const auto wake = [this, waiter] {
            // Started, an error and the time-out can each call this. The flag lets the first one
            // through, because a second resume of the same coroutine would be undefined.
            if (_woken)
                return;
            _woken = true;
            for (const auto& connection : _connections)
                QObject::disconnect(connection);
            _timer.stop();
            // Resuming here directly would run the caller inside the process's own signal, and a
            // caller that gives up destroys that process on its way out.
            QTimer::singleShot(0, [waiter] { waiter.resume(); });
        };
        _connections = {QObject::connect(&_process, &QProcess::started, wake),
                        QObject::connect(&_process, &QProcess::errorOccurred, wake),
                        QObject::connect(&_timer, &QTimer::timeout, wake)};
        _timer.start(_timeout);
    }

    QProcess& _process;
    std::chrono::milliseconds _timeout;
    QTimer _timer;
    std::vector<QMetaObject::Connection> _connections;
    bool _woken = false;
};

// The last non-empty line of the program's error text (or of its output when
// the error text is empty).
QString lastLine(const QByteArray& err, const QByteArray& out)
{
    const QString text = QString::fromUtf8(err.isEmpty() ? out : err);
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Searching from the end finds the line that names the error in a Python traceback: "Traceback
    // ...", "ValueError: bad size" and a blank line give "ValueError: bad size".
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString trimmed = it->trimmed();
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return QStringLiteral("(no output)");
}

} // namespace

QString SegSetup::toString() const
{
    // The three paths are optionals and may be dereferenced only once the setup is complete.
    if (!isComplete())
        return reason;
    return QStringLiteral("python ") + *python + QStringLiteral(" · model ") + *model + QStringLiteral(" · script ")
           + *script;
}

SkinSegmenterOptions SkinSegmenterOptions::fromSystem()
{
    SkinSegmenterOptions options;
    options.labFolder = defaultPhotoLabFolder();
    options.environment = QProcessEnvironment::systemEnvironment();
    options.home = options.environment.value(QStringLiteral("HOME"));
    options.tempFolder = QDir::tempPath();
    return options;
}

SkinSegmenter::SkinSegmenter(SkinSegmenterOptions options) : _options(std::move(options)) {}

// Suspended coroutines hold their own reference to this flag, so after a resume they can see that
// the segmenter is gone and return before touching its members.
SkinSegmenter::~SkinSegmenter() { *_alive = false; }

SkinSegmenter& SkinSegmenter::instance()
{
    static SkinSegmenter segmenter(SkinSegmenterOptions::fromSystem());
    return segmenter;
}

QString SkinSegmenter::maskFolder()
{
    // The folder is worked out and created on the first call; later calls only return the stored
    // path.
    if (!_maskFolder) {
        _maskFolder = _options.labFolder + QStringLiteral("/masks");
        QDir().mkpath(*_maskFolder);
    }
    return *_maskFolder;
}

SegSetup SkinSegmenter::_resolveSetup() const
{
    const QString lab = _options.labFolder;
    const QString home = _options.home;
    const Json file = readSettingsFile(lab + QStringLiteral("/segmenter.json"));
    const auto env = [&](const char* name) { return _options.environment.value(QString::fromLatin1(name)); };
    const auto withHome = [&](QStringList candidates, const QString& underHome) {
        // Without a home folder the second candidate is left out; joining an empty home would
        // otherwise look for "/.tavelo/segenv/bin/python3" at the root of the disk.
        if (!home.isEmpty())
            candidates << home + underHome;
        return candidates;
    };

    const Resolved python = resolveOne(
        env("TAVELO_SEG_PYTHON"), textEntry(file, "python"),
        withHome({lab + QStringLiteral("/segenv/bin/python3")}, QStringLiteral("/.tavelo/segenv/bin/python3")));
    const Resolved model = resolveOne(env("TAVELO_SEG_MODEL"), textEntry(file, "model"),
                                      withHome({lab + QStringLiteral("/segmodel/") + QLatin1String(kModelFile)},
                                               QStringLiteral("/.tavelo/segmodel/") + QLatin1String(kModelFile)));
    // Only the lab folder and the home folder: never a script beside wherever the program was started.
    const Resolved script = resolveOne(
        env("TAVELO_SEG_SCRIPT"), textEntry(file, "script"),
        withHome({lab + QStringLiteral("/scripts/seg_mask.py")}, QStringLiteral("/dev/tavelo/scripts/seg_mask.py")));

    SegSetup setup{python.path, model.path, script.path, {}};
    // All missing parts are collected before the reason is written, so one message names each of
    // them with the places searched.
    QStringList missing;
    const auto lookedAt = [](const Resolved& r) { return r.lookedAt.join(QStringLiteral(", ")); };
    if (!python.path)
        missing << QStringLiteral("the venv interpreter (looked at ") + lookedAt(python) + QLatin1Char(')');
    if (!model.path)
        missing << QStringLiteral("the weights (looked at ") + lookedAt(model) + QLatin1Char(')');
    if (!script.path)
        missing << QStringLiteral("seg_mask.py (looked at ") + lookedAt(script) + QLatin1Char(')');
    if (!missing.isEmpty()) {
        setup.reason =
            QStringLiteral("segmentation off — missing ") + missing.join(QStringLiteral("; "))
            + QStringLiteral(". Point at them with TAVELO_SEG_PYTHON / TAVELO_SEG_MODEL / TAVELO_SEG_SCRIPT, or write ")
            + lab
            + QStringLiteral("/segmenter.json as {\"python\": \"...\", \"model\": \"...\", \"script\": \"...\"}.");
    }
    return setup;
}

QCoro::Task<SegSetup> SkinSegmenter::setup()
{
    // The search runs once and its result is kept, incomplete or not, so files installed
    // afterwards are not noticed by later calls here.
    if (!_setup) {
        _setup = _resolveSetup();
        logLine(kTag, _setup->toString());
    }
    co_return SegSetup(*_setup); // a copy: QCoro moves from an lvalue it is handed
}

QCoro::Task<std::optional<SkinMasks>> SkinSegmenter::_readCache(QString id)
{
    const QString folder = maskFolder();
    const QString stem = labFileStem(id);
    const QString base = folder + QLatin1Char('/') + stem;
    std::optional<QByteArray> skinPng, hairPng, clothesPng;
    Json seg;
    // None from this block means there is nothing usable yet and the program should run. A read or
    // parse error gives unavailable masks instead, which masksFor() returns to its caller without
    // queueing the photo.
    try {
        const auto segText = readIfExists(base + QStringLiteral("-seg.json"));
        if (!segText)
            co_return std::nullopt;
        seg = parseJsonOrThrow(segText->toStdString());
        if (!seg.is_object())
            co_return std::nullopt;
        const auto version = seg.find("version");
        if (version == seg.end() || !version->is_number() || version->get<double>() != kCacheVersion)
            co_return std::nullopt; // an older program's masks: make them again
        // The JSON and the skin mask are both required, whereas hair and clothes may be absent.
        skinPng = readIfExists(base + QStringLiteral("-skin.png"));
        if (!skinPng)
            co_return std::nullopt;
        hairPng = readIfExists(base + QStringLiteral("-hair.png"));
        clothesPng = readIfExists(base + QStringLiteral("-clothes.png"));
    } catch (const std::exception& e) {
        co_return SkinMasks::unavailable(QStringLiteral("could not read the cached mask for ") + id
                                         + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    }

    // Made before the co_await: GCC 12 destroys a lambda's captures twice when
    // the lambda is a temporary inside a co_await expression.
    auto decoding =
        QtConcurrent::run([skin = *skinPng, hairPng, clothesPng] { return decodeMasks(skin, hairPng, clothesPng); });
    // Decoding happens on a worker thread, so large masks do not block the event loop. The lambda
    // owns copies of the bytes and does not touch this object.
    const DecodedMasks decoded = co_await decoding;
    if (!decoded.skinDecoded)
        co_return SkinMasks::unavailable(QStringLiteral("the cached mask ") + stem
                                         + QStringLiteral("-skin.png would not decode"));

    SkinMasks masks;
    // Only a JSON true skips the photo; a missing key, the number 1 or the text "true" leaves it
    // as a mask.
    masks.state = seg.value("skip", Json()) == Json(true) ? SkinMaskState::skipped : SkinMaskState::mask;
    masks.reason = jsonText(seg.value("reason", Json()));
    masks.skinPlane = decoded.skin;
    masks.hairPlane = decoded.hair;
    masks.width = decoded.width;
    masks.height = decoded.height;
    const double pixels = double(decoded.width) * decoded.height;
    // A share stated by the program wins; otherwise it is counted from the plane. For a 256 by 256
    // mask with 16384 skin pixels that is 16384 / 65536 = 0.25. The test on pixels avoids dividing
    // by zero.
    masks.skinShare = jsonNumber(seg, "skin_share", pixels > 0 ? decoded.skinCount / pixels : 0.0);
    masks.hairShare = jsonNumber(seg, "hair_share", 0.0);
    masks.doubt = jsonNumber(seg, "doubt", 0.0);
    co_return masks;
}

// The pointer is taken by value so that the coroutine keeps the completion alive after _complete()
// has removed it from the pending map.
QCoro::Task<SkinMasks> SkinSegmenter::_awaitCompletion(std::shared_ptr<Pending> pending)
{
    co_await Pending::Awaiter{*pending};
    co_return SkinMasks(*pending->result); // a copy: every caller gets the result
}

QCoro::Task<SkinMasks> SkinSegmenter::masksFor(QByteArray bytes, QString id)
{
    if (auto cached = co_await _readCache(id))
        co_return std::move(*cached);
    const SegSetup resolved = co_await setup();
    if (!resolved.isComplete())
        co_return SkinMasks::unavailable(resolved.reason);
    // A second request for a queued or running id shares that job, and its own bytes are not used.
    // Nothing suspends between this lookup and the insert below, so two callers cannot both queue
    // the same id.
    if (const auto pending = _pending.value(id))
        co_return co_await _awaitCompletion(pending);

    auto pending = std::make_shared<Pending>();
    _pending.insert(id, pending);
    _queue.push_back(Job{id, std::move(bytes), pending});
    auto draining = _drain(); // runs on by itself; every caller waits on its own completion
    co_return co_await _awaitCompletion(pending);
}

QCoro::Task<void> SkinSegmenter::_drain()
{
    // One loop serves the whole queue. A job added while it is running is picked up by the loop's
    // next look at the queue, so this call can return at once.
    if (_draining)
        co_return;
    _draining = true;
    // This copy of the shared flag outlives the segmenter. It has to be checked after each
    // suspension, before any member is used.
    const auto alive = _alive;
    // Let the callers of this turn queue their photos first, so they share a batch.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!*alive)
        co_return;
    try {
        while (!_queue.empty()) {
            std::vector<Job> batch;
            // Takes jobs in arrival order up to kBatchSize; if that were 4, ten waiting photos
            // would run as 4, 4 and 2.
            while (!_queue.empty() && batch.size() < static_cast<size_t>(kBatchSize)) {
                batch.push_back(std::move(_queue.front()));
                _queue.pop_front();
            }
            co_await _runBatch(std::move(batch));
            if (!*alive)
                co_return;
        }
    } catch (...) {
        // The flag must be cleared on this way out too, or later calls would return at the top and
        // their photos would wait forever.
        _draining = false;
        throw;
    }
    _draining = false;
}

void SkinSegmenter::_complete(const Job& job, SkinMasks result)
{
    // The entry is removed only if it still belongs to this job, so a late or repeated completion
    // cannot drop a newer job queued under the same id.
    if (_pending.value(job.id) == job.pending)
        _pending.remove(job.id);
    job.pending->complete(std::move(result));
}

// Takes the batch by value, which keeps the jobs alive for _runProgram(), whose parameter is only
// a reference. Exceptions from standard types keep their text, and none of them reaches _drain(),
// so the next batch still runs.
QCoro::Task<void> SkinSegmenter::_runBatch(std::vector<Job> batch)
{
    const auto alive = _alive;
    std::exception_ptr error;
    try {
        co_await _runProgram(batch);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error || !*alive)
        co_return;
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = QStringLiteral("unknown error");
    }
    text = QStringLiteral("segmentation failed: ") + text;
    logLine(kTag, text);
    // Some jobs may have finished before the exception; completing them again changes nothing,
    // because the first result stands.
    for (const Job& job : batch)
        _complete(job, SkinMasks::unavailable(text));
}

QCoro::Task<void> SkinSegmenter::_runProgram(const std::vector<Job>& batch)
{
    const auto alive = _alive;
    const auto failAll = [&](const QString& text) {
        logLine(kTag, text);
        for (const Job& job : batch)
            _complete(job, SkinMasks::unavailable(text));
    };
    const QString maskDir = maskFolder();
    // masksFor() queues a photo only after setup() has reported a complete setup, so _setup and
    // its three paths hold values here.
    const SegSetup paths = *_setup;

    // Removed with its contents when this run ends, whichever way it ends.
    QTemporaryDir work(_options.tempFolder + QStringLiteral("/tavelo_seg_XXXXXX"));
    if (!work.isValid()) {
        failAll(QStringLiteral("segmentation failed: ") + work.errorString());
        co_return;
    }

    QStringList arguments{*paths.script, QStringLiteral("--model"),        *paths.model, QStringLiteral("--out-dir"),
                          maskDir,       QStringLiteral("--skip-existing")};
    for (const Job& job : batch) {
        // The input carries the same stem that _readCache() uses to look for the masks once the
        // program has ended.
        const QString input = work.path() + QLatin1Char('/') + labFileStem(job.id) + QStringLiteral(".jpg");
        QFile f(input);
        // A short write counts as a failure, and one photo that cannot be written fails the whole
        // batch before the program is started.
        if (!f.open(QIODevice::WriteOnly) || f.write(job.bytes) != job.bytes.size()) {
            failAll(QStringLiteral("segmentation failed: ") + f.errorString());
            co_return;
        }
        arguments << QStringLiteral("--one") << input;
    }

    QProcess process;
    process.setProcessEnvironment(_options.environment);
    process.start(*paths.python, arguments);
    StartWait startWait(process, std::chrono::seconds(30));
    const bool started = co_await startWait.wait();
    if (!*alive)
        co_return;
    if (!started) {
        failAll(QStringLiteral("segmentation failed: ") + process.errorString());
        co_return;
    }

    // timeScale stretches or shrinks the limit, so 0.5 halves the wait.
    const auto limit = std::chrono::milliseconds(static_cast<qint64>(kTimeLimitSeconds * 1000 * _options.timeScale));
    bool finished = process.state() == QProcess::NotRunning;
    if (!finished)
        finished = co_await qCoro(process).waitForFinished(limit);
    if (!*alive)
        co_return;
    if (!finished) {
        // Stop waiting; the program goes too, so it cannot write into the cache later.
        process.kill();
        // The kill is only a request, so the process gets up to five seconds to end before its
        // object is destroyed.
        if (process.state() != QProcess::NotRunning)
            co_await qCoro(process).waitForFinished(std::chrono::seconds(5));
        if (!*alive)
            co_return;
        failAll(QStringLiteral("seg_mask.py did not finish within %1s").arg(kTimeLimitSeconds));
        co_return;
    }

    // Checked before the exit code, which has no meaning after a crash.
    if (process.exitStatus() == QProcess::CrashExit) {
        failAll(QStringLiteral("segmentation failed: ") + process.errorString());
        co_return;
    }
    if (process.exitCode() != 0) {
        failAll(QStringLiteral("seg_mask.py exited %1: ").arg(process.exitCode())
                + lastLine(process.readAllStandardError(), process.readAllStandardOutput()));
        co_return;
    }

    for (const Job& job : batch) {
        // The results come from the files, not from the program's output, so fresh and cached
        // masks go through the same checks. A photo whose files are absent or of another version
        // gets its own reason, and the rest of the batch is unaffected.
        auto masks = co_await _readCache(job.id);
        if (!*alive)
            co_return;
        _complete(job, masks ? std::move(*masks)
                             : SkinMasks::unavailable(QStringLiteral("seg_mask.py wrote no mask for ") + job.id));
    }
}

QCoro::Task<int> SkinSegmenter::clearCache()
{
    const QString folder = maskFolder();
    int deleted = 0;
    // Only files directly in the folder are visited, hidden ones included; subfolders and the
    // folder itself stay. Queued and running jobs are not cancelled and may write new masks
    // afterwards.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        if (!QFile::remove(it.next()))
            break; // the count so far
        ++deleted;
    }
    co_return deleted;
}

} // namespace tavelo
