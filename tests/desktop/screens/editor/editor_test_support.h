/*
 * EditorFixture builds the editor from members that it shares with the test: a settings store on a
 * temporary folder, a scripted source and a processing fake. A test sets their fields, opens the
 * screen, then runs the event loop until the screen reports the state it waits for. The fake lists
 * a run before answering it, so the lists also tell how far the editor got. Saves and close
 * requests only raise counters, which leaves the editor alive for further checks.
 */
#pragma once
// What the photo editor's tests share: a scripted photo source, a processing
// fake that records its calls and can hold its answers, and a fixture that
// opens the editor offscreen on a folder store with short timers.

#include "tavelo_desktop/screens/editor/image_editor_screen.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_desktop/services/processing/panel_processing.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/run_task.h"
#include "tests/support/test_images.h"

#include <QCoroFuture>
#include <QPromise>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace tavelo::testing {

// The photo's bytes, or the failure the test scripted.
class ScriptedSource : public ImageSource
{
public:
    QString name() const override { return QStringLiteral("Scripted"); }
    QString sourceType() const override { return QStringLiteral("local"); }
    bool isConfigured() const override { return true; }
    QCoro::Task<QList<TaveloImageInfo>> getImages() override { co_return QList<TaveloImageInfo>{}; }
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo) override
    {
        // Counted before the failure check, so a fetch that fails is counted too.
        ++fetches;
        // Thrown inside a coroutine, so the caller meets it when it awaits the task and not at the
        // call.
        if (failure)
            throw ImageSourceError(*failure);
        QByteArray copy = bytes;
        co_return copy;
    }
    Json getConfig() const override { return Json::object(); }
    QCoro::Task<> configure(Json) override { co_return; }

    QByteArray bytes = flatPhotoBytes(120, 80, QColor(200, 120, 40), "JPG");
    std::optional<QString> failure;
    int fetches = 0;
};

inline QByteArray pngOf(const QColor& color)
{
    QImage image(40, 30, QImage::Format_RGB32);
    // A new QImage holds uninitialised pixels; the fill makes the picture the same on each run.
    image.fill(color);
    return encodedBytes(image);
}

// Records every run; answers at once, or holds the answer until released.
class FakeProcessing : public PanelProcessing
{
public:
    // The arguments are copied, so a test can read them after the run has ended.
    struct Call {
        QByteArray input;
        bool landscape = false;
        EinkProcessOptions options;
    };

    QCoro::Task<QByteArray> processPreviewFast(QByteArray encoded, bool isLandscape,
                                               EinkProcessOptions options) override
    {
        // Recorded before the hook and the answer, so held and failing runs are listed as well.
        previews.push_back({encoded, isLandscape, options});
        // The hook runs before the answer is chosen, so it can still change the hold, picture or
        // failure used for this very run.
        if (onPreview)
            onPreview();
        QFuture<QByteArray> answer = _answer(holdPreviews, heldPreviews, previewPng, previewFailure);
        // Rethrows a scripted failure here. A held run stays suspended at this point until the
        // test calls release() or fail().
        QByteArray png = co_await answer;
        co_return png;
    }

    QCoro::Task<QByteArray> process(QByteArray encoded, bool isLandscape, EinkProcessOptions options) override
    {
        panels.push_back({encoded, isLandscape, options});
        // The answer is 960000 bytes whatever the input; the export and send tests compare file
        // and upload sizes with that number.
        QFuture<QByteArray> answer = _answer(holdPanels, heldPanels, QByteArray(960000, '\x11'), panelFailure);
        QByteArray panel = co_await answer;
        co_return panel;
    }

    // Ends a held run with its picture, or with a failure.
    static void release(std::shared_ptr<QPromise<QByteArray>> promise, const QByteArray& bytes)
    {
        // The result has to go in before finish(), because a finished promise accepts no more
        // results.
        promise->addResult(bytes);
        promise->finish();
    }
    static void fail(std::shared_ptr<QPromise<QByteArray>> promise, const char* message)
    {
        // The exception copies the message, so the caller's text only has to last for this call.
        promise->setException(std::make_exception_ptr(std::runtime_error(message)));
        promise->finish();
    }

    std::vector<Call> previews;
    std::vector<Call> panels;
    std::function<void()> onPreview;
    // Read at the start of each run: clearing it later does not end the runs already held.
    bool holdPreviews = false;
    bool holdPanels = false;
    // Indexed by held run and not by call: if holding starts after two previews, heldPreviews[0]
    // belongs to previews[2]. Released promises stay in the list.
    std::vector<std::shared_ptr<QPromise<QByteArray>>> heldPreviews;
    std::vector<std::shared_ptr<QPromise<QByteArray>>> heldPanels;
    QByteArray previewPng = pngOf(Qt::gray);
    std::optional<QString> previewFailure;
    std::optional<QString> panelFailure;

private:
    static QFuture<QByteArray> _answer(bool hold, std::vector<std::shared_ptr<QPromise<QByteArray>>>& held,
                                       const QByteArray& bytes, const std::optional<QString>& failure)
    {
        // Shared because QPromise cannot be copied, and a held one must outlive this call:
        // destroying an unfinished promise cancels its future.
        auto promise = std::make_shared<QPromise<QByteArray>>();
        promise->start();
        QFuture<QByteArray> future = promise->future();
        // Holding wins over a scripted failure; the test then ends the run itself, either way.
        if (hold) {
            held.push_back(promise);
        } else if (failure) {
            fail(promise, failure->toUtf8().constData());
        } else {
            release(promise, bytes);
        }
        return future;
    }
};

// The window notice the editor showed, or an empty text.
inline QString noticeOn(QWidget* editor)
{
    const WindowNoticeHost* host = WindowNoticeHost::find(editor);
    return host ? host->text() : QString();
}

inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000)
{
    // Processes events while it waits and returns false on timeout, so callers have to check the
    // result.
    return QTest::qWaitFor(condition, timeoutMs);
}

class EditorFixture : public ::testing::Test
{
protected:
    // A store without a folder refuses to save, so one is loaded before any test body runs.
    EditorFixture() { runTask(store.loadFromFolder(settingsFolder.path())); }

    static TaveloImageInfo photo(QString id = QStringLiteral("IMG_0042.jpg"),
                                 std::optional<QString> localPath = QStringLiteral("/photos/IMG_0042.jpg"),
                                 QString source = QStringLiteral("local"))
    {
        TaveloImageInfo info;
        info.id = std::move(id);
        info.source = std::move(source);
        info.localPath = std::move(localPath);
        return info;
    }

    ImageEditorOptions options()
    {
        ImageEditorOptions o;
        o.aiCopiesFolder = copiesFolder.path();
        // Shortens the editor's timers: a message meant to stay two seconds goes after about 40 ms
        // (2000 x 0.02).
        o.timeScale = 0.02;
        // Stands in for the file dialog. An empty saveTarget plays the user cancelling; the lambda
        // uses the fixture, which must outlive the editor.
        o.saveFileDialog = [this](QWidget*, const QString& title, const QString& name) {
            dialogs << title + QLatin1Char('|') + name;
            return saveTarget;
        };
        return o;
    }

    // The frame "Hall" (Tavelo-ABC123) whose page opens the editor, reached
    // through a gate at `accessPoint` as `detector` sees it.
    EditorFrame hallFrame(ConnectionDetector& detector, const QUrl& accessPoint)
    {
        // The gate keeps a reference to the detector, and the returned frame points at both. A
        // second call replaces the gate, which leaves an earlier EditorFrame dangling.
        gate = std::make_unique<FrameGate>(
            registry, [&detector] { return detector.currentContext(); }, accessPoint);
        FrameConfig hall;
        hall.id = QStringLiteral("local-abc123");
        hall.name = QStringLiteral("Hall");
        // Matched against the SSID a test's peer gives at /transfer_info to tell Hall from another
        // frame.
        hall.apSSID = QStringLiteral("Tavelo-ABC123");
        return EditorFrame{&detector, gate.get(), hall};
    }

    // The editor, shown, loading on its own.
    std::unique_ptr<ImageEditorScreen> open(TaveloImageInfo info = photo(), std::optional<EditorFrame> frame = {},
                                            bool landscape = false, std::optional<EditorSettingsStore> storage = {},
                                            std::optional<ImageEditorOptions> editorOptions = {})
    {
        auto editor = std::make_unique<ImageEditorScreen>(
            std::move(info), source, storage.value_or(EditorSettingsStore(store)), [this] { ++saved; },
            std::move(frame), landscape, processing, editorOptions.value_or(options()));
        QObject::connect(editor.get(), &ImageEditorScreen::closeRequested, [this] { ++closeRequests; });
        editor->resize(1400, 900);
        editor->show();
        return editor;
    }

    // The editor once loaded and its first preview asked for.
    std::unique_ptr<ImageEditorScreen> openLoaded(TaveloImageInfo info = photo(), std::optional<EditorFrame> frame = {},
                                                  bool landscape = false)
    {
        auto editor = open(std::move(info), std::move(frame), landscape);
        // Waiting for the first preview call matters: right after loading, the editor could look
        // idle simply because no preview has begun. EXPECT is used since ASSERT needs a function
        // returning void.
        EXPECT_TRUE(waitUntil([&] { return !editor->isLoading() && !processing->previews.empty(); }));
        EXPECT_TRUE(waitUntil([&] { return !editor->isProcessing(); }));
        return editor;
    }

    // Declared before the gate that is built on it, so it is destroyed after the gate.
    FrameManager registry;
    std::unique_ptr<FrameGate> gate;
    QTemporaryDir settingsFolder;
    QTemporaryDir copiesFolder;
    EnhancementStorageService store;
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
    std::shared_ptr<FakeProcessing> processing = std::make_shared<FakeProcessing>();
    int saved = 0;
    int closeRequests = 0;
    QStringList dialogs;
    std::optional<QString> saveTarget;
};

} // namespace tavelo::testing
