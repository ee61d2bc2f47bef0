// The application's start-up as the runner calls it: crash log first, the
// root view with its title, the theme and the bundled typeface.
#include "tavelo_desktop/app_entry.h"
#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/screens/editor/image_editor_screen.h"
#include "tavelo_desktop/screens/firmware/usb_flash_screen.h"
#include "tavelo_desktop/screens/image_sources/image_sources_screen.h"
#include "tavelo_desktop/screens/main/main_screen.h"
#include "tavelo_desktop/tavelo_desktop_app.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/utils/frame_address.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_stack.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/photo_source.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace tavelo {
namespace {

// Runs the real appMain inside the test process, with HOME pointing at a temporary folder, then
// undoes the process-wide changes before the first ASSERT and only afterwards inspects the
// returned widget and the log on disk.
TEST(Startup, WritesTheCrashLogAndBuildsTheRootView)
{
    // Declared first and therefore destroyed last: the folder still exists while root and
    // everything below it is torn down.
    QTemporaryDir home;
    // Stores in memory and every outside address on a closed loopback port:
    // the main screen's services start with the application.
    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    prefs.store.setValue(QStringLiteral("cloud_backend_url"), QStringLiteral("http://127.0.0.1:9"));
    setFrameAccessPointUrl(QUrl(QStringLiteral("http://127.0.0.1:9")));
    // A destructor resets the address on every way out, including an ASSERT that returns early.
    // Since root is declared later it is destroyed first, while the loopback address still holds.
    struct RestoreFrameUrl {
        ~RestoreFrameUrl() { setFrameAccessPointUrl(QUrl()); }
    } restoreFrameUrl;
    const QByteArray oldHome = qgetenv("HOME");
    // qgetenv gives an empty array for an unset variable as well as for an empty one, so presence
    // is asked separately. Without it, a missing USERPROFILE would come back as an empty one.
    const bool hadProfile = qEnvironmentVariableIsSet("USERPROFILE");
    const QByteArray oldProfile = qgetenv("USERPROFILE");
    qputenv("HOME", home.path().toUtf8());
    qunsetenv("USERPROFILE");

    EngineContext context;
    context.arguments = {"--one", "two words"};
    context.dataFolder = home.path();
    std::unique_ptr<QWidget> root(appMain(&context));

    // This has to precede the ASSERTs: a failing one returns from the test at once, and later
    // tests in the process would keep a HOME whose folder is gone.
    qputenv("HOME", oldHome);
    if (hadProfile)
        qputenv("USERPROFILE", oldProfile);
    removeEngineErrorHook();
    clearCrashLogHandle();
    EXPECT_EQ(&Preferences::instance(), &prefs.store) << "a store the caller installed is kept";

    ASSERT_NE(root, nullptr);
    auto* app = qobject_cast<TaveloDesktopApp*>(root.get());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->windowTitle(), "Open Tavelo");
    EXPECT_EQ(app->locale(), QLocale(QLocale::English, QLocale::UnitedStates));
    // The argument containing a space must arrive as one list entry, not split in two.
    EXPECT_EQ(launchArguments(), (QStringList{"--one", "two words"}));
    EXPECT_TRUE(app->findChild<QLabel*>("homeTitle") != nullptr);
    EXPECT_TRUE(static_cast<bool>(context.uncaughtError)) << "the engine reports escaped errors to the crash log";

    QFile log(home.filePath(".tavelo_crash.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // Skipping empty parts drops the piece after the last newline: "a\nb\n" gives two entries, not
    // three. The size is asserted before lines[0] and lines[1] are read.
    const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith("=== Tavelo started "));
    // Only the end is compared, because what stands before the bracket differs from run to run.
    EXPECT_TRUE(lines[1].endsWith("] Crash log initialized at " + home.path() + "/.tavelo_crash.log"))
        << lines[1].toStdString();

    // The dark theme is in place application-wide.
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor::fromRgba(theme::kWindowBackground));
    // fromRgba takes the alpha from the constant too; constructing a QColor from the plain number
    // would make it opaque.
    EXPECT_EQ(QApplication::palette().color(QPalette::Highlight), QColor::fromRgba(theme::kAccent));
}

TEST(Startup, UsbRecoveryOpensOverTheWholeWindowAndBackReturns)
{
    // Offline: the backend and the flashing tool's download on a closed port.
    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    prefs.store.setValue(QStringLiteral("cloud_backend_url"), QStringLiteral("http://127.0.0.1:9"));
    prefs.store.setValue(QStringLiteral("esptool_archive_url"), QStringLiteral("http://127.0.0.1:9/esptool.zip"));
    setFrameAccessPointUrl(QUrl(QStringLiteral("http://127.0.0.1:9")));
    struct RestoreFrameUrl {
        ~RestoreFrameUrl() { setFrameAccessPointUrl(QUrl()); }
    } restoreFrameUrl;

    // Built directly rather than through appMain, so there is no environment variable or hook to
    // put back. Declared after the stores and restoreFrameUrl, the window is destroyed before they
    // are.
    TaveloDesktopApp app(std::make_unique<AppServices>(AppServices::withApplicationSources({})));
    app.resize(1200, 800);
    app.show();
    auto* home = qobject_cast<MainScreen*>(app.home());
    ASSERT_NE(home, nullptr);
    // The dialog is destroyed while the test runs. A QPointer turns null at that moment, which the
    // wait below relies on; a raw pointer would dangle.
    QPointer<QWidget> settings = home->showSettings();
    QWidget* usbTile = nullptr;
    // The tiles share one object name, so the wanted one is found by the text of a label inside
    // it. If none matches, usbTile stays null and the ASSERT stops the test before the click.
    for (auto* tile : settings->findChildren<QWidget*>(QStringLiteral("settingsOption"))) {
        for (auto* label : tile->findChildren<QLabel*>()) {
            if (label->text() == QStringLiteral("USB Recovery"))
                usbTile = tile;
        }
    }
    ASSERT_NE(usbTile, nullptr);
    QTest::mouseClick(usbTile, Qt::LeftButton);
    // Waiting runs the event loop, which lets a deferred deletion happen. usbTile is a child of
    // the dialog and must not be used after this.
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings.isNull(); })) << "the dialog closes first";

    auto* page = qobject_cast<UsbFlashScreen*>(app.pages()->top());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->size(), app.pages()->size()) << "over the whole window";
    // isHidden means hidden explicitly; a check for "not visible" would also pass if the window
    // itself had never been shown.
    EXPECT_TRUE(home->isHidden());
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->view() == UsbFlashScreen::View::error; }, 10000))
        << "offline, the page ends in its error view";

    // Taken before the click, since page may be deleted any time after it. The stack must show
    // home again at once, while the page's destruction is waited for.
    QPointer<UsbFlashScreen> gone(page);
    ASSERT_TRUE(page->backButton()->isVisible()) << "the error view can be left";
    QTest::mouseClick(page->backButton(), Qt::LeftButton);
    EXPECT_EQ(app.pages()->top(), home);
    EXPECT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }));
    EXPECT_TRUE(home->isVisible());
}

TEST(Startup, APhotoOfThePhotosPageOpensTheEditorOverTheWindow)
{
    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    TaveloDesktopApp app(std::make_unique<AppServices>(AppServices::withApplicationSources({})));
    app.resize(1200, 800);
    app.show();
    auto* home = qobject_cast<MainScreen*>(app.home());
    ASSERT_NE(home, nullptr);
    auto* photos = home->findChild<ImageSourcesScreen*>();
    ASSERT_NE(photos, nullptr) << "the Photos page is the first page";

    auto source = std::make_shared<PhotoSource>();
    source->add(QStringLiteral("cat.png"));
    ImageEditorRequest request;
    request.image = source->images.front();
    request.source = source;
    // Emitting the page's signal stands in for the user's choice of a photo, so the test covers
    // the step from signal to editor. The top page is read right after, with no event loop in
    // between.
    emit photos->editorRequested(request);
    // The local request is emptied, so the id checked below has to come from what the editor kept
    // for itself.
    request = {};

    auto* editor = qobject_cast<ImageEditorScreen*>(app.pages()->top());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->imageInfo().id, QStringLiteral("cat.png"));
    EXPECT_EQ(editor->size(), app.pages()->size()) << "over the whole window";

    QPointer<ImageEditorScreen> gone(editor);
    app.pages()->pop();
    EXPECT_EQ(app.pages()->top(), home);
    EXPECT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }));
}

TEST(Theme, TypeScaleSizesAndWeights)
{
    using theme::TextRole;
    // Each role maps to its pixel size and numeric weight: DisplayLarge is 57 pixels at 300, which
    // is QFont::Light, and 400 is QFont::Normal.
    const std::pair<TextRole, std::pair<int, int>> expected[] = {
        {TextRole::DisplayLarge, {57, 300}},   {TextRole::DisplayMedium, {45, 300}},
        {TextRole::DisplaySmall, {36, 300}},   {TextRole::HeadlineLarge, {32, 300}},
        {TextRole::HeadlineMedium, {28, 300}}, {TextRole::HeadlineSmall, {24, 400}},
        {TextRole::TitleLarge, {22, 400}},     {TextRole::BodyLarge, {16, 400}},
        {TextRole::BodyMedium, {14, 400}},
    };
    for (const auto& [role, spec] : expected) {
        const TextStyle style = theme::textStyle(role);
        EXPECT_EQ(style.font.pixelSize(), spec.first);
        EXPECT_EQ(style.font.weight(), spec.second);
        EXPECT_EQ(style.color, QColor(Qt::white));
    }
}

TEST(Theme, BundledOutfitComesInAllNineWeights)
{
    // From the application's own resources: nothing beside the program is needed.
    EXPECT_EQ(theme::loadResourceFonts(), 9);
    EXPECT_EQ(theme::fontFamily(), "Outfit");
    // Fontconfig files Thin and ExtraLight under one numeric weight, so the
    // faces are told apart by their style names.
    QStringList styles = QFontDatabase::styles("Outfit");
    for (const char* style :
         {"Thin", "ExtraLight", "Light", "Regular", "Medium", "SemiBold", "Bold", "ExtraBold", "Black"})
        EXPECT_TRUE(styles.contains(style)) << style;
    // Numbers are checked only for faces outside the Thin and ExtraLight pair, whose weights
    // cannot tell them apart.
    EXPECT_EQ(QFontDatabase::weight("Outfit", "Light"), 300);
    EXPECT_EQ(QFontDatabase::weight("Outfit", "Black"), 900);
}

TEST(Theme, MissingFontsFallBackToTheSystemFont)
{
    // A missing folder yields a count of zero. The next check asks only for some family name, so
    // it holds whether or not an earlier test has already loaded Outfit.
    EXPECT_EQ(theme::loadBundledFonts("/nonexistent/fonts"), 0);
    EXPECT_FALSE(theme::fontFamily().isEmpty());
}

TEST(Theme, TranslucentColoursStayNeutral)
{
    // White at low opacity over the dark window: grey, never tinted.
    const QString savedSheet = qApp->styleSheet();
    // This restyles the whole application, so the saved sheet is put back as soon as the picture
    // is taken, before any check.
    theme::applyTheme(*qApp);
    QWidget window;
    window.resize(200, 100);
    auto* button = new QPushButton(QStringLiteral("Busy"), &window);
    button->setGeometry(10, 10, 120, 36);
    button->setEnabled(false);
    auto* field = new QLineEdit(&window);
    field->setGeometry(10, 56, 120, 32);
    window.show();
    const QImage shot = window.grab().toImage();
    qApp->setStyleSheet(savedSheet);
    // Points are widget coordinates used as pixel positions, which agree at a device pixel ratio
    // of 1. The button starts at (10, 10) and is 36 high, so (14, 28) lies just inside its left
    // edge at mid-height, clear of the centred text. The field starts at (10, 56) and is 120 wide,
    // so (70, 56) is the middle of its top edge.
    const struct {
        const char* what;
        QPoint at;
    } cases[] = {
        {"disabled button fill", {14, 28}},
        {"field outline", {70, 56}},
    };
    for (const auto& c : cases) {
        const QColor seen = shot.pixelColor(c.at);
        // Grey has equal red and blue; 24 leaves room for a slight tint. Qt reads eight hex digits
        // as alpha first, so a faint white written as FFFFFF1A would become opaque yellow, with a
        // difference of 255 - 26 = 229.
        EXPECT_LE(std::abs(seen.red() - seen.blue()), 24) << c.what << " " << seen.name().toStdString();
        EXPECT_GT(seen.red(), 30) << c.what << " " << seen.name().toStdString();
    }
}

TEST(MonoFont, OnlyAColourKeepsTheSurroundingSizeAndWeight)
{
    QFont surrounding("Outfit");
    surrounding.setPixelSize(13);
    surrounding.setWeight(QFont::Medium);
    const TextStyle style = monoFont(QColor(0xFFA8C4B2), {}, surrounding);
    EXPECT_EQ(style.color, QColor(0xFFA8C4B2));
    EXPECT_EQ(style.font.pixelSize(), 13);
    EXPECT_EQ(style.font.weight(), QFont::Medium);
    EXPECT_FALSE(style.height.has_value());
    // The surrounding family stays in front. Qt tries families in order, so the monospace names
    // count only where the first cannot serve.
    const QStringList expected = QStringList{"Outfit"} + monoFontFallback();
    EXPECT_EQ(style.font.families(), expected);
    EXPECT_EQ(monoFontFallback(),
              (QStringList{"Menlo", "Consolas", "DejaVu Sans Mono", "Liberation Mono", "Roboto Mono", "monospace"}));
}

TEST(MonoFont, GivenValuesOverrideTheSurrounding)
{
    QFont surrounding("Outfit");
    surrounding.setPixelSize(13);
    // Designated initialisers must follow the order in which the fields are declared. The 11 given
    // here replaces the surrounding 13.
    const TextStyle style =
        monoFont(Qt::white, {.fontSize = 11, .fontWeight = 600, .height = 1.4, .letterSpacing = 0.5}, surrounding);
    EXPECT_EQ(style.font.pixelSize(), 11);
    EXPECT_EQ(style.font.weight(), QFont::DemiBold);
    EXPECT_DOUBLE_EQ(*style.height, 1.4);
    EXPECT_DOUBLE_EQ(style.font.letterSpacing(), 0.5);
    // The type decides what 0.5 means: absolute spacing adds half a pixel between letters, whereas
    // percentage spacing would take it as half a percent.
    EXPECT_EQ(style.font.letterSpacingType(), QFont::AbsoluteSpacing);
}

} // namespace
} // namespace tavelo
