#include "tavelo_desktop/screens/main_screen.h"

#include "tavelo_desktop/services/frame_manager.h"
#include "tavelo_desktop/services/image_sources/google_photos_source.h"
#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/ai_generated_source.h"
#include "tavelo_desktop/services/image_sources/web_screenshot_source.h"
#include "tavelo_desktop/widgets/sidebar_frame_row.h"
#include "tavelo_desktop/widgets/sidebar_nav_item.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QDeadlineTimer>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

class ConfiguredSource : public ImageSource
{
public:
    QString name() const override { return QStringLiteral("Test"); }
    QString sourceType() const override { return QStringLiteral("test"); }
    bool isConfigured() const override { return true; }
    QCoro::Task<QList<TaveloImageInfo>> getImages() override { co_return QList<TaveloImageInfo>{}; }
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo) override { co_return QByteArray{}; }
    Json getConfig() const override { return Json::object(); }
    QCoro::Task<> configure(Json) override { co_return; }
};

class MainScreenTest : public ::testing::Test
{
protected:
    void addFrames(const QList<FrameConfig>& frames)
    {
        FrameManager seed;
        runTask(seed.load());
        for (const FrameConfig& frame : frames)
            runTask(seed.addFrame(frame));
    }

    static FrameConfig frame(const QString& id, FrameMode mode = FrameMode::home)
    {
        FrameConfig config;
        config.id = id;
        config.name = QStringLiteral("Frame ") + id;
        config.mode = mode;
        return config;
    }

    std::unique_ptr<MainScreen> open()
    {
        MainScreen::Options options;
        options.sources = &sources;
        options.server.address = QHostAddress(QHostAddress::LocalHost);
        options.server.port = 0;
        auto screen = std::make_unique<MainScreen>(options);
        screen->resize(1200, 800);
        screen->show();
        QDeadlineTimer deadline(5000);
        while (!screen->isInitialized() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_TRUE(screen->isInitialized());
        return screen;
    }

    static QStringList labelTexts(QWidget* widget)
    {
        QStringList texts;
        for (QLabel* label : widget->findChildren<QLabel*>())
            if (label->isVisibleTo(widget))
                texts << label->text();
        return texts;
    }

    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    ImageSourceManager sources;
};

TEST_F(MainScreenTest, NoFramesShowsOnlyTheFirstFrameTile)
{
    auto screen = open();
    EXPECT_TRUE(screen->frameRows().isEmpty());
    const QStringList texts = labelTexts(screen.get());
    EXPECT_TRUE(texts.contains(QStringLiteral("Add your first frame")));
    EXPECT_FALSE(texts.contains(QStringLiteral("Add a frame")));
}

TEST_F(MainScreenTest, DragHandlesOnlyWithTwoOrMoreFrames)
{
    addFrames({frame(QStringLiteral("a"))});
    {
        auto screen = open();
        ASSERT_EQ(screen->frameRows().size(), 1);
        EXPECT_FALSE(screen->frameRows()[0]->hasDragHandle());
        const QStringList texts = labelTexts(screen.get());
        EXPECT_TRUE(texts.contains(QStringLiteral("Add a frame")));
        EXPECT_FALSE(texts.contains(QStringLiteral("Add your first frame")));
    }
    addFrames({frame(QStringLiteral("b"))});
    auto screen = open();
    ASSERT_EQ(screen->frameRows().size(), 2);
    for (SidebarFrameRow* row : screen->frameRows())
        EXPECT_TRUE(row->hasDragHandle());
}

TEST_F(MainScreenTest, DraggingByTheHandleReordersFrames)
{
    addFrames({frame(QStringLiteral("a")), frame(QStringLiteral("b")), frame(QStringLiteral("c"))});
    auto screen = open();
    auto rows = screen->frameRows();
    ASSERT_EQ(rows.size(), 3);
    SidebarFrameRow* first = rows[0];
    auto* handle = first->findChild<QLabel*>(QStringLiteral("dragHandle"));
    ASSERT_NE(handle, nullptr);
    const QPoint below = first->mapFromGlobal(rows[2]->mapToGlobal(QPoint(5, rows[2]->height() - 2)));
    QTest::mousePress(first, Qt::LeftButton, {}, handle->geometry().center());
    QTest::mouseRelease(first, Qt::LeftButton, {}, below);
    QDeadlineTimer deadline(5000);
    while (screen->frameManager().frames().first().id == QStringLiteral("a") && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QStringList order;
    for (const FrameConfig& f : screen->frameManager().frames())
        order << f.id;
    EXPECT_EQ(order, (QStringList{"b", "c", "a"}));
    EXPECT_FALSE(screen->selectedFrameId().has_value()) << "a drag is not a tap";

    // The list shows the new order.
    rows = screen->frameRows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0]->frameId(), QStringLiteral("b"));
}

TEST(SidebarSignal, BarsFollowSignalStrength)
{
    const struct { std::optional<int> rssi; bool inRange; int bars; } cases[] = {
        {-40, true, 4}, {-60, true, 4}, {-61, true, 3}, {-70, true, 3}, {-71, true, 2},
        {-80, true, 2}, {-81, true, 1}, {-90, true, 1}, {-91, true, 0},
        {std::nullopt, true, 0}, {-50, false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bleSignalBars(c.rssi, c.inRange), c.bars)
            << (c.rssi ? *c.rssi : 0) << " in range " << c.inRange;
    }
    FrameConfig config;
    config.id = QStringLiteral("x");
    config.bleInRange = true;
    config.bleRssi = -61;
    SidebarFrameRow row(config, false, false);
    EXPECT_EQ(row.signalBars(), 3);
    auto* signal = row.findChild<QLabel*>(QStringLiteral("bleSignal"));
    ASSERT_NE(signal, nullptr);
    EXPECT_EQ(signal->toolTip(), QStringLiteral("BLE in range (3 bars)"));
}

TEST_F(MainScreenTest, NavigationEntriesAndSelection)
{
    addFrames({frame(QStringLiteral("a"))});
    auto screen = open();
    const auto items = screen->navItems();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->label(), QStringLiteral("Photos"));
    EXPECT_EQ(items[0]->subtitle(), QStringLiteral("Sources, library & editing"));
    EXPECT_EQ(items[1]->label(), QStringLiteral("Photo server"));
    EXPECT_EQ(items[1]->subtitle(), QStringLiteral("Run a frame cloud"));
    EXPECT_EQ(items[2]->label(), QStringLiteral("Guides"));
    EXPECT_EQ(items[2]->subtitle(), QStringLiteral("Help & how-tos"));
    EXPECT_TRUE(items[0]->isSelected());

    // A tapped frame takes the content area; no entry stays highlighted.
    QTest::mouseClick(screen->frameRows()[0], Qt::LeftButton);
    EXPECT_EQ(screen->selectedFrameId(), QStringLiteral("a"));
    for (SidebarNavItem* item : screen->navItems())
        EXPECT_FALSE(item->isSelected());
    EXPECT_TRUE(labelTexts(screen->currentPage()).contains(QStringLiteral("Frame a")));

    // Tapping an entry clears the selection and shows its page.
    QTest::mouseClick(screen->navItems()[2], Qt::LeftButton);
    EXPECT_FALSE(screen->selectedFrameId().has_value());
    EXPECT_EQ(screen->navigationIndex(), 2);
    EXPECT_TRUE(screen->navItems()[2]->isSelected());
    EXPECT_TRUE(labelTexts(screen->currentPage()).contains(QStringLiteral("Guides")));
}

TEST_F(MainScreenTest, ServerStaysStoppedWithoutHomeFramesOrSources)
{
    addFrames({frame(QStringLiteral("s"), FrameMode::standalone)});
    {
        sources.addSource(std::make_shared<ConfiguredSource>());
        auto screen = open();
        EXPECT_FALSE(screen->server().isRunning());
    }
    ImageSourceManager empty;
    addFrames({frame(QStringLiteral("h"))});
    MainScreen::Options options;
    options.sources = &empty;
    options.server.address = QHostAddress(QHostAddress::LocalHost);
    options.server.port = 0;
    MainScreen screen(options);
    QDeadlineTimer deadline(5000);
    while (!screen.isInitialized() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(screen.server().isRunning());
    EXPECT_EQ(screen.navItems()[1]->subtitle(), QStringLiteral("Run a frame cloud"));
}

TEST_F(MainScreenTest, HomeFrameWithSourceStartsServerAndShowsRunning)
{
    sources.addSource(std::make_shared<ConfiguredSource>());
    addFrames({frame(QStringLiteral("h"))});
    auto screen = open();
    EXPECT_TRUE(screen->server().isRunning());
    EXPECT_EQ(screen->navItems()[1]->subtitle(), QStringLiteral("Running"));
    EXPECT_TRUE(screen->navItems()[1]->isActive());
    runTask(screen->server().stop());
}

TEST_F(MainScreenTest, FramesChangeRechecksTheServerRule)
{
    sources.addSource(std::make_shared<ConfiguredSource>());
    auto screen = open();
    EXPECT_FALSE(screen->server().isRunning());
    runTask(screen->frameManager().addFrame(frame(QStringLiteral("h"))));
    QDeadlineTimer deadline(5000);
    while (!screen->server().isRunning() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(screen->server().isRunning());
    EXPECT_EQ(screen->frameRows().size(), 1);
    runTask(screen->server().stop());
}

TEST_F(MainScreenTest, FolderSourceFromCurrentOrLegacyPreference)
{
    QTemporaryDir one, two;
    auto folders = std::make_shared<MultiFolderSource>();
    sources.addSource(folders);

    // Only the legacy single folder: configured as "Photos", preference left as it was.
    prefs.store.setValue(QStringLiteral("local_folder_path"), one.path());
    {
        auto screen = open();
        ASSERT_EQ(folders->folders().size(), 1);
        EXPECT_EQ(folders->folders()[0].path, one.path());
        EXPECT_EQ(folders->folders()[0].label, QStringLiteral("Photos"));
        EXPECT_EQ(prefs.store.getString(QStringLiteral("local_folder_path")), one.path());
        EXPECT_FALSE(prefs.store.contains(QStringLiteral("local_folders_config")));
    }

    // The current list wins over the legacy folder.
    prefs.store.setValue(QStringLiteral("local_folders_config"),
                         QStringLiteral(R"({"folders":[{"path":"%1","label":"A"},{"path":"%2","label":"B"}]})")
                             .arg(one.path(), two.path()));
    {
        auto screen = open();
        ASSERT_EQ(folders->folders().size(), 2);
        EXPECT_EQ(folders->folders()[1].path, two.path());
    }

    // Unreadable text configures nothing and start-up goes on.
    auto fresh = std::make_shared<MultiFolderSource>();
    sources.addSource(fresh);
    prefs.store.setValue(QStringLiteral("local_folders_config"), QStringLiteral("{not json"));
    auto screen = open();
    EXPECT_FALSE(fresh->isConfigured());
}

TEST_F(MainScreenTest, RegistersOnePhotoLibrarySource)
{
    auto screen = open();
    const auto picker = sources.getSource<GooglePhotosSource>();
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->description(), QStringLiteral("Not connected"));
    // A later screen keeps the instance the picker dialog may have signed in.
    screen.reset();
    auto again = open();
    EXPECT_EQ(sources.getSource<GooglePhotosSource>(), picker);
}

TEST_F(MainScreenTest, RegistersGeneratedAndScreenshotSourcesAndRestoresTheScreenshotConfig)
{
    // No browser: the start-up listing fails fast and leaves the page out.
    WebScreenshotSource::setBrowserPath(QStringLiteral("/nonexistent/browser"));
    prefs.store.setValue(QStringLiteral("web_screenshot_config"),
                         QStringLiteral(R"({"urls":[{"url":"https://weather.example/","label":"Weather"}],"zoom":2.0})"));
    {
        auto screen = open();
        auto web = sources.getSource<WebScreenshotSource>();
        ASSERT_TRUE(web);
        ASSERT_EQ(web->urls().size(), 1);
        EXPECT_EQ(web->urls()[0].label, QStringLiteral("Weather"));
        EXPECT_EQ(web->zoom(), 2.0);
        auto generated = sources.getSource<AIGeneratedSource>();
        ASSERT_TRUE(generated);
        EXPECT_FALSE(generated->isConfigured()) << "the generated-image source starts without a key";
    }

    // Unreadable text configures nothing and start-up goes on.
    sources.addSource(std::make_shared<WebScreenshotSource>());
    prefs.store.setValue(QStringLiteral("web_screenshot_config"), QStringLiteral("{not json"));
    auto screen = open();
    EXPECT_FALSE(sources.getSource<WebScreenshotSource>()->isConfigured());
    WebScreenshotSource::setBrowserPath({});
}

} // namespace
} // namespace tavelo
