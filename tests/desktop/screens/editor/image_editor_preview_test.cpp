// The photo editor's live preview and its adjustment panel: what a change
// sets, when the preview runs, and which picture stays on screen.
#include "tests/desktop/screens/editor/editor_test_support.h"

#include "tavelo_desktop/screens/editor/editor_adjustment_panel.h"
#include "tavelo_desktop/screens/editor/editor_slider_row.h"
#include "tavelo_desktop/screens/editor/preview_canvas.h"
#include "tavelo_desktop/utils/ai_enhanced_copies.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/models/default_enhancements.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>

namespace tavelo::testing {
namespace {

using EditorPreview = EditorFixture;

// The third value is the width, 300 here. It has to differ from the width of 30 that the faked
// crop page returns further down, or the check that the portrait crop was left alone would also
// pass on an overwritten one.
CropParameters someCrop() { return CropParameters{10, 20, 300, 400, 1000, 800, 0}; }

// A drag as the user makes it: press, move through the positions, let go.
void drag(QSlider* slider, std::initializer_list<int> positions)
{
    slider->setSliderDown(true);
    for (int position : positions)
        slider->setValue(position);
    slider->setSliderDown(false); // emits sliderReleased
}

// Sends a real press and release to the middle of the frame, so the frame's own mouse handling is
// part of what the test goes through.
void tap(TappableFrame* frame) { QTest::mouseClick(frame, Qt::LeftButton); }

TEST_F(EditorPreview, ASliderDragPreviewsOnReleaseAndOnceMoreAfterTheDebounce)
{
    auto editor = openLoaded();
    EditorSliderRow* row = editor->adjustmentPanel()->slider(QStringLiteral("Saturation"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->valueLabel()->text(), QStringLiteral("0"));
    EXPECT_TRUE(row->resetButton()->isHidden());
    EXPECT_TRUE(editor->customizedBadge()->isHidden());
    EXPECT_FALSE(editor->resetButton()->isEnabled());
    // Opening the editor already runs a preview, so runs are counted from here and not from zero.
    const size_t before = processing->previews.size();

    // Four moves, of which only the last, 37, may end up in the settings, the label and the final
    // preview.
    drag(row->slider(), {5, 12, 20, 37});
    EXPECT_EQ(editor->settings().saturationPercent, 37);
    EXPECT_EQ(row->valueLabel()->text(), QStringLiteral("37"));
    EXPECT_EQ(row->valueLabel()->palette().color(QPalette::WindowText), QColor::fromRgba(theme::kAccent));
    EXPECT_FALSE(row->resetButton()->isHidden());
    EXPECT_FALSE(editor->customizedBadge()->isHidden());
    EXPECT_TRUE(editor->resetButton()->isEnabled());
    // One run at the release; the burst of moves gives one more after the debounce.
    EXPECT_EQ(processing->previews.size(), before + 1);
    ASSERT_TRUE(waitUntil([&] { return processing->previews.size() == before + 2; }));
    // waitUntil returns as soon as the count fits. Waiting on shows that the four moves were
    // folded into one late run and that no further ones trickle in.
    QTest::qWait(30);
    EXPECT_EQ(processing->previews.size(), before + 2);
    // The preview does not take the percentage as it is. saturation() turns 37 into the option's
    // value, measured from the default enhancements, and the last run must carry that result.
    EXPECT_DOUBLE_EQ(processing->previews.back().options.saturation,
                     editor->settings().saturation(DefaultEnhancements{}));
}

TEST_F(EditorPreview, TheResetIconPreviewsAfterTheDebounceOnly)
{
    // Stored before the editor opens, as the editor takes its settings from the store when it
    // loads. A warmth other than 0 makes the reset a real change.
    ImageEnhancementSettings stored;
    stored.warmthPercent = 20;
    runTask(store.updateSettings(QStringLiteral("local"), photo().id, stored));
    auto editor = openLoaded();
    EditorSliderRow* row = editor->adjustmentPanel()->slider(QStringLiteral("Warmth"));
    EXPECT_EQ(row->slider()->value(), 20);
    const size_t before = processing->previews.size();
    row->resetButton()->click();
    EXPECT_EQ(editor->settings().warmthPercent, 0);
    // The click sets the value at once but starts no run of its own. A slider release would
    // already have added one here.
    EXPECT_EQ(processing->previews.size(), before);
    ASSERT_TRUE(waitUntil([&] { return processing->previews.size() == before + 1; }));
    EXPECT_TRUE(row->resetButton()->isHidden());
}

TEST_F(EditorPreview, EveryOrientationTapRunsAgain)
{
    // The third argument opens the editor in landscape, so the first tap below lands on a toggle
    // that is already checked. It must still start a run and must not uncheck the toggle.
    auto editor = openLoaded(photo(), std::nullopt, true);
    EXPECT_TRUE(editor->toggle(QStringLiteral("Landscape"))->isChecked());
    const size_t before = processing->previews.size();
    editor->toggle(QStringLiteral("Landscape"))->click();
    // The run starts inside the click, so no waiting is needed. The check is an ASSERT because the
    // next line reads the last entry.
    ASSERT_EQ(processing->previews.size(), before + 1);
    EXPECT_TRUE(processing->previews.back().landscape);
    EXPECT_TRUE(editor->toggle(QStringLiteral("Landscape"))->isChecked());
    editor->toggle(QStringLiteral("Portrait"))->click();
    ASSERT_EQ(processing->previews.size(), before + 2);
    EXPECT_FALSE(processing->previews.back().landscape);
    // Original and E-ink Preview only switch the picture.
    editor->toggle(QStringLiteral("Original"))->click();
    EXPECT_TRUE(editor->showsOriginal());
    EXPECT_EQ(processing->previews.size(), before + 2);
}

TEST_F(EditorPreview, OnlyTheNewestRunsPictureIsShownAndWorkShowsUntilItEnds)
{
    // Must be set before the editor opens, since opening starts the first run and that one has to
    // be held as well.
    processing->holdPreviews = true;
    auto editor = open();
    ASSERT_TRUE(waitUntil([&] { return processing->heldPreviews.size() == 1; }));
    editor->toggle(QStringLiteral("Landscape"))->click();
    // The tap starts a second run while the first is still held, so runs may overlap. The editor
    // does not wait for the older one to finish.
    ASSERT_EQ(processing->heldPreviews.size(), 2u);
    // Two colours give different bytes, which lets the checks below tell which run's picture was
    // taken over.
    const QByteArray older = pngOf(Qt::red), newer = pngOf(Qt::blue);

    // The older run ends first: dropped, and work still shows.
    FakeProcessing::release(processing->heldPreviews[0], older);
    // A dropped result leaves nothing to wait for, so a fixed pause gives a wrongly accepted
    // picture the time to show up.
    QTest::qWait(20);
    EXPECT_FALSE(editor->previewBytes());
    EXPECT_TRUE(editor->isProcessing());
    EXPECT_TRUE(editor->previewCanvas()->isBusy());
    FakeProcessing::release(processing->heldPreviews[1], newer);
    ASSERT_TRUE(waitUntil([&] { return !editor->isProcessing(); }));
    EXPECT_EQ(editor->previewBytes(), newer);
    EXPECT_FALSE(editor->previewCanvas()->isBusy());

    // The newer run ends first: the older one ending later changes nothing.
    editor->toggle(QStringLiteral("Portrait"))->click();
    editor->toggle(QStringLiteral("Landscape"))->click();
    // Released runs stay in the list, so the indices go on counting: 0 and 1 are the first pair, 2
    // and 3 the second, with 3 the newest.
    ASSERT_EQ(processing->heldPreviews.size(), 4u);
    const QByteArray third = pngOf(Qt::green), fourth = pngOf(Qt::yellow);
    FakeProcessing::release(processing->heldPreviews[3], fourth);
    ASSERT_TRUE(waitUntil([&] { return editor->previewBytes() == fourth; }));
    // Run 2 is still held at this point. Work counts as finished once the newest run has ended,
    // whatever older ones are still doing.
    EXPECT_FALSE(editor->isProcessing());
    FakeProcessing::release(processing->heldPreviews[2], third);
    QTest::qWait(20);
    EXPECT_EQ(editor->previewBytes(), fourth);
    EXPECT_FALSE(editor->isProcessing());
}

TEST_F(EditorPreview, AFailedRunKeepsTheLastPicture)
{
    auto editor = openLoaded();
    // A copy taken before the failure, to compare with afterwards. The ASSERT makes sure that
    // there is a picture to keep, as two empty values would be equal too.
    const std::optional<QByteArray> shown = editor->previewBytes();
    ASSERT_TRUE(shown);
    // Set only after loading, so the first run succeeds and just the one started by the tap fails.
    processing->previewFailure = QStringLiteral("decoder broke");
    editor->toggle(QStringLiteral("Portrait"))->click();
    // A failed run has to end the busy state as well. If it did not, this wait would run out.
    ASSERT_TRUE(waitUntil([&] { return !editor->isProcessing(); }));
    EXPECT_EQ(editor->previewBytes(), shown);
}

// ---- the panel ---------------------------------------------------------------------

TEST_F(EditorPreview, ProcessingModeOptionsSetTheMode)
{
    auto editor = openLoaded();
    EditorAdjustmentPanel* panel = editor->adjustmentPanel();
    // The chosen option is read from its accessible description: "selected" on the one in use,
    // empty on the one given up. A screen reader gets the same text, so restyling the options must
    // keep it.
    EXPECT_EQ(panel->processingModeOption(ImageProcessingMode::photo)->accessibleDescription(),
              QStringLiteral("selected"));
    tap(panel->processingModeOption(ImageProcessingMode::graphic));
    EXPECT_EQ(editor->settings().processingMode, ImageProcessingMode::graphic);
    EXPECT_EQ(panel->processingModeOption(ImageProcessingMode::graphic)->accessibleDescription(),
              QStringLiteral("selected"));
    EXPECT_TRUE(panel->processingModeOption(ImageProcessingMode::photo)->accessibleDescription().isEmpty());
}

TEST_F(EditorPreview, DitheringChipsSetTheirAlgorithms)
{
    auto editor = openLoaded();
    // The label does not name the value. The chip called Floyd-Steinberg sets jarvisJudiceNinke
    // and Rich Shadows sets jarvisLinear, so matching the labels to the enum names would change
    // what is stored.
    const std::pair<const char*, DitheringAlgorithm> chips[] = {
        {"Ostromoukhov", DitheringAlgorithm::ostromoukhov},
        {"Rich Shadows", DitheringAlgorithm::jarvisLinear},
        {"Floyd-Steinberg", DitheringAlgorithm::jarvisJudiceNinke},
    };
    for (const auto& [label, value] : chips) {
        QPushButton* chip = editor->adjustmentPanel()->ditheringChip(QString::fromLatin1(label));
        ASSERT_TRUE(chip) << label;
        chip->click();
        EXPECT_EQ(editor->settings().ditheringAlgorithm, value) << label;
        EXPECT_TRUE(chip->isChecked()) << label;
    }
}

TEST_F(EditorPreview, AStoredFloydSteinbergHighlightsTheDefaultChipUntilOneIsTapped)
{
    ImageEnhancementSettings stored;
    // None of the three chips in the test above sets this value, yet a stored record can hold it.
    // It shares its highlighted chip with jarvisJudiceNinke.
    stored.ditheringAlgorithm = DitheringAlgorithm::floydSteinberg;
    runTask(store.updateSettings(QStringLiteral("local"), photo().id, stored));
    auto editor = openLoaded();
    QPushButton* defaultChip = editor->adjustmentPanel()->ditheringChip(QStringLiteral("Floyd-Steinberg"));
    EXPECT_TRUE(defaultChip->isChecked());
    // The highlight does not alter the record: the first preview still runs with the stored
    // algorithm. Only the tap below turns "floyd-steinberg" into "jarvis".
    EXPECT_EQ(processing->previews.front().options.dithering, std::optional<std::string>("floyd-steinberg"));
    const size_t before = processing->previews.size();
    // The chip is already checked, so the click must take effect although the highlight stays
    // where it is.
    defaultChip->click();
    EXPECT_EQ(editor->settings().ditheringAlgorithm, DitheringAlgorithm::jarvisJudiceNinke);
    ASSERT_TRUE(waitUntil([&] { return processing->previews.size() == before + 1; }));
    EXPECT_EQ(processing->previews.back().options.dithering, std::optional<std::string>("jarvis"));
}

TEST_F(EditorPreview, ABandsLuminanceChangesOnlyItsEntryAndResetMixerZeroesAll)
{
    ImageEnhancementSettings stored;
    // Eight different numbers, so a write to the wrong band would show. The single hue of 9 shows
    // whether the other lists are touched.
    stored.colorMixerLuminances = {1, 2, 3, 4, 5, 6, 7, 8};
    stored.colorMixerHues = {0, 0, 0, 0, 0, 9, 0, 0};
    runTask(store.updateSettings(QStringLiteral("local"), photo().id, stored));
    auto editor = openLoaded();
    EditorAdjustmentPanel* panel = editor->adjustmentPanel();
    EXPECT_FALSE(panel->colorMixDot()->isHidden());
    EXPECT_FALSE(panel->colorMixerExpanded());
    tap(panel->colorMixHeader());
    ASSERT_TRUE(panel->colorMixerExpanded());
    // Bands count from 0, so band 3 is the fourth entry, with a stored luminance of 4. Dragging it
    // to -20 must turn {1, 2, 3, 4, ...} into {1, 2, 3, -20, ...}.
    EXPECT_EQ(panel->bandChip(3)->text(), QStringLiteral("Gre"));
    panel->bandChip(3)->click();
    EXPECT_EQ(panel->selectedMixerBand(), 3);
    EditorSliderRow* luminance = panel->mixerSlider(QStringLiteral("Luminance"));
    EXPECT_EQ(luminance->slider()->value(), 4);
    drag(luminance->slider(), {-20});
    EXPECT_EQ(editor->settings().colorMixerLuminances, (WholeList{1, 2, 3, -20, 5, 6, 7, 8}));
    EXPECT_EQ(editor->settings().colorMixerHues, stored.colorMixerHues);
    // The preview takes the mixer as fractions: -20 becomes -0.2. Reading the last run without
    // waiting works because the release has already started it.
    EXPECT_EQ(processing->previews.back().options.colorMixerLuminances->at(3), -0.2);

    ASSERT_FALSE(panel->resetMixerButton()->isHidden());
    // The reset covers all three lists and all bands, not just the selected one: the hue of 9 in
    // band 5 goes too, and with it the dot and the button itself.
    panel->resetMixerButton()->click();
    EXPECT_EQ(editor->settings().colorMixerHues, zeroMixer());
    EXPECT_EQ(editor->settings().colorMixerSaturations, zeroMixer());
    EXPECT_EQ(editor->settings().colorMixerLuminances, zeroMixer());
    EXPECT_TRUE(panel->colorMixDot()->isHidden());
    EXPECT_TRUE(panel->resetMixerButton()->isHidden());
}

TEST_F(EditorPreview, ResetAllLeavesTheDefaultRecordButKeepsPreviewingTheAiCopy)
{
    const QByteArray aiBytes = flatPhotoBytes(60, 40, QColor(20, 90, 200), "JPG");
    const QString cache = aiEnhancedCacheFile(copiesFolder.path(), photo().id);
    QFile file(cache);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(aiBytes);
    // QFile buffers what is written. Closing it puts the bytes on disk before the editor reads the
    // copy.
    file.close();
    // Differs from a default record in several places, the path, both crops and the contrast among
    // them, so comparing the whole JSON below shows that none of them survives.
    ImageEnhancementSettings stored = ImageEnhancementSettings::aiEnhanced(DefaultEnhancements{});
    stored.aiEnhancedPath = cache;
    stored.portraitCrop = someCrop();
    stored.landscapeCrop = someCrop();
    stored.contrastPercent = 25;
    runTask(store.updateSettings(QStringLiteral("local"), photo().id, stored));

    auto editor = openLoaded();
    const size_t before = processing->previews.size();
    editor->adjustmentPanel()->resetAllButton()->click();
    EXPECT_EQ(editor->settings().toJson(), ImageEnhancementSettings().toJson());
    // Runs at once, unlike the reset icon of a single slider, which waits for the debounce.
    ASSERT_EQ(processing->previews.size(), before + 1);
    // The path to the copy has left the settings with the reset, but the open editor goes on using
    // the copy's bytes as its input.
    EXPECT_EQ(processing->previews.back().input, aiBytes);
    EXPECT_TRUE(editor->usesAiEnhanced());
    // Nothing stored.
    EXPECT_TRUE(store.getSettings(QStringLiteral("local"), photo().id).portraitCrop);
}

TEST_F(EditorPreview, CropButtonsShowTheirStateAndHandTheCropPageThePhoto)
{
    ImageEnhancementSettings stored;
    stored.portraitCrop = someCrop();
    stored.colorMixerHues = {0, 0, 0, 0, 0, 0, 0, 15};
    runTask(store.updateSettings(QStringLiteral("local"), photo().id, stored));

    // The handler below fills this by reference, so it is declared before the editor and outlives
    // it.
    std::optional<CropPageRequest> asked;
    ImageEditorOptions o = options();
    o.openCropPage = [&](CropPageRequest request) -> QCoro::Task<std::optional<DesktopCropResult>> {
        asked = request;
        DesktopCropResult result;
        result.cropParameters = CropParameters{1, 2, 30, 40, 120, 80, 0};
        // The page hands back a full settings record in which only the saturation is changed. Its
        // mixer hues are left at their defaults, so the 15 checked at the end can only come from
        // the editor's own settings.
        result.settings.saturationPercent = 12;
        co_return result;
    };
    // Opened without waiting for the photo, to catch the crop buttons while they are still
    // disabled.
    auto editor = open(photo(), std::nullopt, false, std::nullopt, o);
    EditorAdjustmentPanel* panel = editor->adjustmentPanel();
    QPushButton* portrait = panel->cropButton(false);
    QPushButton* landscape = panel->cropButton(true);
    EXPECT_FALSE(portrait->isEnabled());
    EXPECT_FALSE(landscape->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !processing->previews.empty(); }));
    EXPECT_TRUE(portrait->isEnabled());
    EXPECT_EQ(portrait->findChild<QLabel*>(QStringLiteral("cropTitle"))->text(), QStringLiteral("Portrait Crop"));
    EXPECT_EQ(portrait->findChild<QLabel*>(QStringLiteral("cropState"))->text(), QStringLiteral("Custom crop set"));
    EXPECT_EQ(landscape->findChild<QLabel*>(QStringLiteral("cropTitle"))->text(), QStringLiteral("Landscape Crop"));
    EXPECT_EQ(landscape->findChild<QLabel*>(QStringLiteral("cropState"))->text(), QStringLiteral("Auto (center crop)"));

    const size_t before = processing->previews.size();
    landscape->click();
    // The new run tells that the page's answer has arrived and been taken over, so the settings
    // can be read after it.
    ASSERT_TRUE(waitUntil([&] { return processing->previews.size() == before + 1; }));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->imageBytes, source->bytes);
    EXPECT_EQ(asked->imageWidth, 120.0);
    EXPECT_EQ(asked->imageHeight, 80.0);
    EXPECT_EQ(asked->initialOrientation, QStringLiteral("landscape"));
    // A page opened from the landscape button stays with landscape, so its result can be stored as
    // the landscape crop.
    EXPECT_TRUE(asked->lockOrientation);
    const ImageEnhancementSettings& now = editor->settings();
    // The returned crop goes into the landscape slot only, 30 wide. The portrait crop keeps its
    // 300.
    EXPECT_EQ(now.landscapeCrop->width, 30.0);
    EXPECT_EQ(now.portraitCrop->width, someCrop().width);
    EXPECT_EQ(now.saturationPercent, 12);
    EXPECT_EQ(now.colorMixerHues, stored.colorMixerHues);
    EXPECT_EQ(landscape->findChild<QLabel*>(QStringLiteral("cropState"))->text(), QStringLiteral("Custom crop set"));
}

} // namespace
} // namespace tavelo::testing
