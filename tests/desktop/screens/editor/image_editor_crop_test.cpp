// The editor and the real crop page on one page stack: the crop buttons push
// the page, "Done" hands the crop back, the close button changes nothing.

#include "tavelo_desktop/screens/editor/crop_screen.h"
#include "tavelo_desktop/screens/editor/editor_adjustment_panel.h"
#include "tavelo_desktop/widgets/page_stack.h"
#include "tests/desktop/screens/editor/editor_test_support.h"

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>

namespace tavelo::testing {
namespace {

// Puts the editor on a real page stack over a blank page, since the crop button pushes its page
// there and both ways out return through it. Tests store settings, open the editor, open the crop
// page, change something, and compare the editor's settings and preview count after the page has
// gone.
class EditorCrop : public EditorFixture
{
protected:
    EditorCrop()
    {
        stack.resize(1400, 900);
        stack.push(new QWidget);
        stack.show();
    }

    ImageEditorScreen* openOnStack()
    {
        auto* editor = new ImageEditorScreen(
            photo(), source, EditorSettingsStore(store), [] {}, std::nullopt, false, processing, options());
        stack.push(editor);
        // The opening preview has to be over, or it would be counted as an effect of the crop
        // page.
        EXPECT_TRUE(waitUntil([&] { return !editor->isLoading() && !editor->isProcessing(); }));
        return editor;
    }

    // Clicks the portrait or landscape button and waits for the page to reach the top. The cast
    // gives null for any other page, so callers check the result.
    CropScreen* openCropPage(ImageEditorScreen* editor, bool landscape)
    {
        editor->adjustmentPanel()->cropButton(landscape)->click();
        EXPECT_TRUE(waitUntil([&] { return qobject_cast<CropScreen*>(stack.top()) != nullptr; }));
        return qobject_cast<CropScreen*>(stack.top());
    }

    PageStack stack;
};

// Mixes values the page replaces, such as saturation 40, with values it must leave alone, such as
// blacks 7 and the landscape crop. Away from the defaults, a kept value can be told from a reset
// one.
ImageEnhancementSettings storedSettings()
{
    ImageEnhancementSettings s;
    s.saturationPercent = 40;
    s.brightnessPercent = -20;
    s.blacksPercent = 7;
    s.whitesPercent = -8;
    s.denoisePercent = 30;
    s.processingMode = ImageProcessingMode::graphic;
    s.ditheringAlgorithm = DitheringAlgorithm::ostromoukhov;
    s.whiteBalanceR = 1.1;
    s.gamma = 1.3;
    s.colorMixerHues = {0, 0, 5, 0, 0, 0, 0, 0};
    s.landscapeCrop = CropParameters{1, 2, 40, 30, 120, 80, 0};
    s.isAiEnhanced = false;
    return s;
}

TEST_F(EditorCrop, DoneSetsThePortraitCropAndTheTenSlidersFromThePage)
{
    runTask(store.updateSettings(QStringLiteral("local"), photo().id, storedSettings()));
    ImageEditorScreen* editor = openOnStack();
    CropScreen* page = openCropPage(editor, false);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->orientation(), QStringLiteral("portrait"));
    EXPECT_EQ(page->orientationRow(), nullptr); // locked
    // The chip chooses which value the one slider edits, so it has to be clicked before the slider
    // is moved.
    page->chip(QStringLiteral("Contrast"))->click();
    page->adjustmentSlider()->setValue(25);

    const size_t before = processing->previews.size();
    page->doneButton()->click();
    // No portrait crop was stored, so its presence shows that the page's result has arrived, and
    // not merely that the page has closed.
    ASSERT_TRUE(waitUntil([&] { return stack.top() == editor && editor->settings().portraitCrop.has_value(); }));
    ASSERT_TRUE(waitUntil([&] { return processing->previews.size() > before; }));

    const ImageEnhancementSettings s = editor->settings();
    const ImageEnhancementSettings was = storedSettings();
    // The largest 3:4 crop of a 120 x 80 photo, centred.
    EXPECT_NEAR(s.portraitCrop->width, 60, 1e-6);
    // The full height of 80 allows a width of 80 * 3 / 4 = 60, and centring leaves (120 - 60) / 2
    // = 30 on each side.
    EXPECT_NEAR(s.portraitCrop->height, 80, 1e-6);
    EXPECT_NEAR(s.portraitCrop->x, 30, 1e-6);
    EXPECT_EQ(s.portraitCrop->originalWidth, 120);
    EXPECT_EQ(s.landscapeCrop, was.landscapeCrop);
    // The page hands back its ten values as a set. Contrast becomes 25, while the stored 40 and
    // -20 for the next two give way to the page's 0.
    EXPECT_EQ(s.contrastPercent, 25);
    EXPECT_EQ(s.saturationPercent, 0); // not adjusted on the page
    EXPECT_EQ(s.brightnessPercent, 0);
    // These three sliders are not among the page's ten, so they keep their stored 7, -8 and 30.
    // Pointers to members let one loop check them all.
    for (auto field : {&ImageEnhancementSettings::blacksPercent, &ImageEnhancementSettings::whitesPercent,
                       &ImageEnhancementSettings::denoisePercent})
        EXPECT_EQ(s.*field, was.*field);
    EXPECT_EQ(s.processingMode, was.processingMode);
    EXPECT_EQ(s.ditheringAlgorithm, was.ditheringAlgorithm);
    EXPECT_EQ(s.colorMixerHues, was.colorMixerHues);
    EXPECT_EQ(s.whiteBalanceR, was.whiteBalanceR);
    EXPECT_EQ(s.gamma, was.gamma);
    EXPECT_EQ(s.isAiEnhanced, was.isAiEnhanced);
    EXPECT_EQ(editor->adjustmentPanel()->cropButton(false)->findChild<QLabel*>(QStringLiteral("cropState"))->text(),
              QStringLiteral("Custom crop set"));
}

TEST_F(EditorCrop, ClosingThePageChangesNothing)
{
    runTask(store.updateSettings(QStringLiteral("local"), photo().id, storedSettings()));
    ImageEditorScreen* editor = openOnStack();
    // The dumped JSON covers every field that gets saved, so a change in any of them would show
    // without a list of checks.
    const QByteArray before = editor->settings().toJson().dump().c_str();
    const size_t previews = processing->previews.size();
    CropScreen* page = openCropPage(editor, true);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->orientation(), QStringLiteral("landscape"));
    page->chip(QStringLiteral("Contrast"))->click();
    // Moves a slider first, so that there is a change for the close button to throw away.
    page->adjustmentSlider()->setValue(50);
    page->closeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return stack.top() == editor; }));
    // Gives a late result or a delayed preview time to appear before its absence is checked.
    QTest::qWait(20);
    EXPECT_EQ(QByteArray(editor->settings().toJson().dump().c_str()), before);
    EXPECT_EQ(processing->previews.size(), previews);
}

} // namespace
} // namespace tavelo::testing
