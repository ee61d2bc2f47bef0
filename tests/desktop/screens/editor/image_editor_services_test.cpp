// The editor as the screens holding the application's services open it.

#include "tavelo_desktop/screens/editor/editor_adjustment_panel.h"
#include "tavelo_desktop/screens/editor/editor_slider_row.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tests/desktop/screens/editor/editor_test_support.h"
#include "tests/support/app_services_fixture.h"

#include <QDir>
#include <QPushButton>
#include <QSlider>

namespace tavelo::testing {
namespace {

// Opens the editor on a real AppServices object in which only the panel processing is replaced by
// a recording fake. services() builds that object and open() puts an editor on it, so a test must
// keep the services alive for as long as the editor.
class EditorOnAppServices : public AppServicesFixture
{
protected:
    std::unique_ptr<AppServices> services()
    {
        AppServices::Options o = options();
        o.panelProcessing = processing;
        // Passed as a pointer to the fixture's member, which outlives the services a test holds as
        // a local.
        o.defaultEnhancements = &defaults;
        return started(std::move(o));
    }

    // watchConnection decides whether the editor gets a frame. Without one it opens as a plain
    // photo page, which is the difference the detector test relies on.
    std::unique_ptr<ImageEditorScreen> open(AppServices& services, bool watchConnection)
    {
        ImageEditorOptions o;
        o.aiCopiesFolder = copies.path();
        o.timeScale = 0.02;
        TaveloImageInfo info;
        info.id = QStringLiteral("IMG_0042.jpg");
        info.source = QStringLiteral("local");
        // A photo of a configured folder: the editor stores into that folder's file.
        info.localPath = QDir(photos.path()).filePath(info.id);
        // One test opens two editors on the same services, so the folder is added only the first
        // time.
        if (services.folderSource().folders().isEmpty()) {
            FolderConfig folder;
            folder.path = photos.path();
            services.folderSource().addFolder(folder);
        }
        std::optional<FrameConfig> frame;
        if (watchConnection) {
            frame.emplace();
            frame->id = QStringLiteral("local-abc123");
            frame->name = QStringLiteral("Hall");
        }
        auto editor = std::make_unique<ImageEditorScreen>(
            services, info, source, [this] { ++saved; }, frame, false, o);
        editor->resize(1400, 900);
        editor->show();
        // An EXPECT, since an ASSERT cannot be used in a function that returns a value. A timeout
        // is reported and the editor still handed back.
        EXPECT_TRUE(waitUntil([&] { return !editor->isLoading() && !editor->isProcessing(); }));
        return editor;
    }

    static ConnectionContext contextIn(ConnectionMode mode)
    {
        ConnectionContext context;
        context.mode = mode;
        return context;
    }

    DefaultEnhancementsService defaults;
    QTemporaryDir copies;
    QTemporaryDir photos;
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
    std::shared_ptr<FakeProcessing> processing = std::make_shared<FakeProcessing>();
    int saved = 0;
};

TEST_F(EditorOnAppServices, PreviewsRunOnTheServicesProcessingAndSaveWritesTheirStore)
{
    // Saved before the services start, and moved by 0.25 away from the built-in value, so the
    // first preview can only match if it was measured from the user's defaults.
    DefaultEnhancements user;
    user.saturation += 0.25;
    runTask(defaults.save(user));
    auto app = services();
    auto editor = open(*app, false);
    ASSERT_FALSE(processing->previews.empty()) << "the services' processing ran the first preview";
    EXPECT_DOUBLE_EQ(processing->previews.front().options.saturation, user.saturation)
        << "measured from the user's processing defaults";

    QSlider* contrast = editor->adjustmentPanel()->slider(QStringLiteral("Contrast"))->slider();
    // Press, change and release, as in a real drag. Save follows at once, without waiting for a
    // preview.
    contrast->setSliderDown(true);
    contrast->setValue(25);
    contrast->setSliderDown(false);
    editor->saveButton()->click();
    // Saving goes on after the click returns. The callback counts its end, and the file is read
    // only after that.
    ASSERT_TRUE(waitUntil([&] { return saved == 1; }));
    // A separate service that loads the folder from disk, so the 25 must really be in the file and
    // not just in the memory of the running services.
    EnhancementStorageService reader;
    runTask(reader.loadFromFolder(photos.path()));
    EXPECT_EQ(reader.getSettings(QStringLiteral("local"), QStringLiteral("IMG_0042.jpg")).contrastPercent, 25)
        << "stored in the photo's folder";
}

TEST_F(EditorOnAppServices, OnlyAFramesPageWatchesTheServicesDetector)
{
    auto app = services();
    QList<ConnectionMode> heard;
    QObject::connect(app.get(), &AppServices::connectionContextChanged,
                     [&](const ConnectionContext& context) { heard << context.mode; });
    ConnectionDetector& detector = app->connectionDetector();

    {
        // The block closes this page before the next one opens, so the two never listen side by
        // side.
        auto photosPage = open(*app, false);
        detector.contextChanged.notify(contextIn(ConnectionMode::directTransfer));
        // The notification reached the services, but a page without a frame stays at unknown and
        // keeps its send button hidden.
        EXPECT_EQ(photosPage->connectionContext().mode, ConnectionMode::unknown);
        EXPECT_TRUE(photosPage->sendButton()->isHidden());
    }
    {
        auto framePage = open(*app, true);
        detector.contextChanged.notify(contextIn(ConnectionMode::directTransfer));
        EXPECT_EQ(framePage->connectionContext().mode, ConnectionMode::directTransfer);
        EXPECT_FALSE(framePage->sendButton()->isHidden());
    }
    // The services heard every change, before and after the editor.
    detector.contextChanged.notify(contextIn(ConnectionMode::serverMode));
    // Only a lower limit, so further reports by the services do no harm. Direct transfer was
    // announced once in each block, which makes two.
    ASSERT_GE(heard.size(), 3);
    EXPECT_EQ(heard.last(), ConnectionMode::serverMode);
    EXPECT_EQ(heard.count(ConnectionMode::directTransfer), 2);
}

} // namespace
} // namespace tavelo::testing
