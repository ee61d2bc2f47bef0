/*
 * Builds the editor's adjustment column, from the crop buttons down to the note at the foot, and
 * keeps it in step with one settings value, _settings. Controls that edit a setting describe the
 * edit as a sparse ImageEnhancementChanges and hand it to _change(), which merges it, repaints the
 * controls through _refresh() and then emits settingChanged. Settings from outside come in through
 * setSettings(), which repaints without that signal. Crop, "Reset All" and the end of a slider
 * drag only emit requests and leave _settings alone. _refresh() touches widgets of each section,
 * so it may run only once the constructor has built them all.
 */
#include "tavelo_desktop/screens/editor/editor_adjustment_panel.h"

#include "tavelo_desktop/logic/editor_rules.h"
#include "tavelo_desktop/screens/editor/editor_slider_row.h"
#include "tavelo_desktop/widgets/flow_layout.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace tavelo {

namespace {

using theme::rgba;

// Both heights of the band strip come from this: chips are 32 - 4 = 28 px high and the strip 32 +
// 6 = 38 px, which leaves 10 px where the 4 px scroll bar fits under the chips. The chips' border
// radius of 14 px is half their height, so change the two together to keep the ends round.
constexpr int kBandStripHeight = 32;
constexpr int kChipSpacing = 6;

QColor accent() { return QColor::fromRgba(theme::kAccent); }
// Replaces the alpha of the theme's text colour, so the result does not depend on any alpha that
// colour already had.
QColor dimmed(qreal opacity)
{
    QColor c = QColor::fromRgba(theme::kText);
    c.setAlphaF(opacity);
    return c;
}
// The alpha comes from `opacity` alone; the one inside `color` is dropped. The Red band 0xFFE53935
// at 0.22 becomes "rgba(229,57,53,0.22)".
QString css(const QColor& color, qreal opacity = 1.0)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(opacity);
}

QLabel* sectionTitle(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    theme::textStyle(theme::TextRole::TitleSmall).applyTo(label);
    return label;
}

// The opacity changes the colour on a local copy of the style, so other BodySmall texts are not
// affected.
QLabel* smallLabel(const QString& text, QWidget* parent, qreal opacity = 0.7)
{
    auto* label = new QLabel(text, parent);
    TextStyle style = theme::textStyle(theme::TextRole::BodySmall);
    style.color = dimmed(opacity);
    style.applyTo(label);
    return label;
}

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(rgba(theme::kText, 0.08)));
    return line;
}

QPushButton* textButton(const QString& text, const QString& icon, QWidget* parent)
{
    auto* button = new QPushButton(theme::icon(icon, accent()), text, parent);
    button->setFlat(true);
    button->setProperty("flat", true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// The selected chip as it shows: a stored Floyd-Steinberg counts as the default.
DitheringAlgorithm shownDithering(DitheringAlgorithm algorithm)
{
    // No chip carries floydSteinberg as its value, so without this mapping such a setting would
    // leave all the chips unchecked. The mapping is for display only: the stored value stays as it
    // is until another one is chosen.
    return algorithm == DitheringAlgorithm::floydSteinberg ? DitheringAlgorithm::jarvisJudiceNinke : algorithm;
}

struct DitheringChip {
    const char* label;
    DitheringAlgorithm value;
};
// One chip per ditherer after Floyd-Steinberg, which has no chip of its own.
constexpr DitheringChip kDitheringChips[] = {
    {"Floyd-Steinberg", DitheringAlgorithm::jarvisJudiceNinke},
    {"Ostromoukhov", DitheringAlgorithm::ostromoukhov},
    {"Rich Shadows", DitheringAlgorithm::jarvisLinear},
};

// Member pointers let one piece of code serve the three lists: `field` reads a list from the
// settings and `change` names the matching slot in a change set. The two must point at the same
// list, or a slider would write somewhere other than where it reads.
struct MixerList {
    const char* label;
    WholeList ImageEnhancementSettings::*field;
    std::optional<WholeList> ImageEnhancementChanges::*change;
};
// A position here is also the position of the row in _mixerSliders and the `list` argument of
// _setMixerValue(), so the rows are built and read in this order.
const MixerList kMixerLists[] = {
    {"Hue", &ImageEnhancementSettings::colorMixerHues, &ImageEnhancementChanges::colorMixerHues},
    {"Saturation", &ImageEnhancementSettings::colorMixerSaturations, &ImageEnhancementChanges::colorMixerSaturations},
    {"Luminance", &ImageEnhancementSettings::colorMixerLuminances, &ImageEnhancementChanges::colorMixerLuminances},
};

// Restyling repolishes the widget: only when the look changed, so a slider
// drag that refreshes the panel stays light.
void setStyleSheetIfChanged(QWidget* widget, const QString& sheet)
{
    if (widget->styleSheet() != sheet)
        widget->setStyleSheet(sheet);
}

// The key of the last icon is kept on the label as a property, for example "check/#ff00ff00" for
// an opaque green. A new label has no key, so its first icon is set in any case. `size` and
// `widget` are not part of the key: a label asked for the same icon in another size would keep the
// old pixmap.
void setIconIfChanged(QLabel* label, const QString& name, const QColor& color, int size, const QWidget* widget)
{
    const QString key = name + QLatin1Char('/') + color.name(QColor::HexArgb);
    if (label->property("iconKey").toString() == key)
        return;
    label->setProperty("iconKey", key);
    label->setPixmap(theme::iconPixmap(name, color, size, widget));
}

// An empty list has no non-zero entry and counts as not set.
bool anyNonZero(const WholeList& list)
{
    return std::any_of(list.begin(), list.end(), [](std::int64_t v) { return v != 0; });
}

// Looks at all the bands, not just the selected one, because it decides whether the header's dot
// and "Reset mixer" show.
bool mixerIsSet(const ImageEnhancementSettings& s)
{
    return anyNonZero(s.colorMixerHues) || anyNonZero(s.colorMixerSaturations) || anyNonZero(s.colorMixerLuminances);
}

// True when at least one of the three lists holds a non-zero value for the band. A list too short
// to reach the band counts as zero there, so settings with empty lists are fine. `band` must not
// be negative.
bool bandIsSet(const ImageEnhancementSettings& s, int band)
{
    for (const MixerList& list : kMixerLists) {
        const WholeList& values = s.*(list.field);
        if (band < static_cast<int>(values.size()) && values[band] != 0)
            return true;
    }
    return false;
}

// Gives 0 for a band past the end of the list, so short or empty lists show as neutral sliders. It
// is the reading side of the padding in _setMixerValue().
int entry(const WholeList& list, int index)
{
    return index < static_cast<int>(list.size()) ? static_cast<int>(list[index]) : 0;
}

} // namespace

// The position of a band is its index in the three mixer lists, in _bandChips and in
// _selectedMixerBand, so reordering the rows would attach stored values to other colours. The
// colours are opaque ARGB and tint the chip's dot, its border and the mixer sliders.
const std::array<EditorAdjustmentPanel::ColorBand, 8>& EditorAdjustmentPanel::colorBands()
{
    static const std::array<ColorBand, 8> bands = {{
        {"Red", 0xFFE53935},
        {"Orange", 0xFFFF7043},
        {"Yellow", 0xFFFFD600},
        {"Green", 0xFF43A047},
        {"Cyan", 0xFF00BCD4},
        {"Blue", 0xFF1E88E5},
        {"Purple", 0xFF8E24AA},
        {"Magenta", 0xFFE91E8E},
    }};
    return bands;
}

// Adds the sections from top to bottom and fills in no state on the way: labels such as the crop
// state and the radio marks stay empty until the _refresh() at the end.
EditorAdjustmentPanel::EditorAdjustmentPanel(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("editorAdjustmentPanel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 20);
    layout->setSpacing(10);

    // The AI tools above end here.
    layout->addWidget(divider(this));
    layout->addSpacing(4);
    layout->addWidget(sectionTitle(QStringLiteral("Crop"), this));
    layout->addWidget(_buildCropControls());
    layout->addSpacing(4);
    layout->addWidget(divider(this));
    layout->addSpacing(4);

    layout->addWidget(sectionTitle(QStringLiteral("Enhancement Settings"), this));
    layout->addWidget(smallLabel(QStringLiteral("Processing Mode"), this, 0.85));
    // Photo has to be built before Graphic, since processingModeOption() finds the options by
    // their position in _modeOptions.
    layout->addWidget(
        _buildProcessingModeOption(ImageProcessingMode::photo, QStringLiteral("Photo"),
                                   QStringLiteral("Current Tavelo pipeline for camera images and general art")));
    layout->addWidget(_buildProcessingModeOption(
        ImageProcessingMode::graphic, QStringLiteral("Graphic"),
        QStringLiteral("Gentler preprocessing for icons, weather layouts, text, and palette-aware artwork")));
    layout->addSpacing(4);

    // Rows are appended in the order of editorSliders(), and _refresh() pairs _sliders[i] with the
    // definition at the same index. A row skipped or added here would shift the values of those
    // after it.
    for (const EditorSlider& def : editorSliders()) {
        auto* row = new EditorSliderRow(QString::fromLatin1(def.label), accent(), this);
        // The member pointer is copied so that the callback, which outlives this loop, does not
        // hold on to the loop's reference.
        const auto change = def.change;
        // Only this slider's slot in the change set is filled; the others stay empty.
        row->onChanged = [this, change](int value) {
            ImageEnhancementChanges changes;
            changes.*change = value;
            _change(changes);
        };
        // While the slider moves, the panel reports values through settingChanged;
        // previewRequested is held back until the drag ends.
        row->onDragEnd = [this] { emit previewRequested(); };
        _sliders << row;
        layout->addWidget(row);
    }

    layout->addSpacing(4);
    layout->addWidget(smallLabel(QStringLiteral("Dithering Algorithm"), this, 0.85));
    layout->addWidget(_buildDitheringChips());
    layout->addSpacing(4);
    layout->addWidget(_buildColorMixerSection());

    _resetAll = textButton(QStringLiteral("Reset All"), QStringLiteral("refresh"), this);
    _resetAll->setObjectName(QStringLiteral("resetAll"));
    // The panel resets nothing itself. Its controls keep their values until the receiver answers
    // with setSettings().
    connect(_resetAll, &QPushButton::clicked, this, [this] { emit resetAllRequested(); });
    auto* resetRow = new QHBoxLayout;
    resetRow->addStretch(1);
    resetRow->addWidget(_resetAll);
    layout->addLayout(resetRow);

    auto* note = new QFrame(this);
    note->setObjectName(QStringLiteral("editorNote"));
    // The rule names the frame by its id. A bare declaration or a QFrame rule would also reach the
    // labels inside, as QLabel is a QFrame, and draw a border around each.
    note->setStyleSheet(QStringLiteral("#editorNote { background: %1; border: 1px solid %2; border-radius: 8px; }")
                            .arg(rgba(theme::kAccent, 0.08), rgba(theme::kAccent, 0.25)));
    auto* noteIcon = new QLabel(note);
    noteIcon->setPixmap(theme::iconPixmap(QStringLiteral("info"), accent(), 18, this));
    noteIcon->setAlignment(Qt::AlignTop);
    auto* noteText = smallLabel(
        QStringLiteral("These settings will be applied whenever this image is served to a frame."), note, 0.8);
    noteText->setWordWrap(true);
    auto* noteLayout = new QHBoxLayout(note);
    noteLayout->setContentsMargins(12, 10, 12, 10);
    noteLayout->setSpacing(10);
    noteLayout->addWidget(noteIcon, 0, Qt::AlignTop);
    noteLayout->addWidget(noteText, 1);
    layout->addWidget(note);
    layout->addStretch(1);

    _refresh();
}

// ---- crop ------------------------------------------------------------------------

QWidget* EditorAdjustmentPanel::_buildCropControls()
{
    auto* holder = new QWidget(this);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    _portraitCrop = _buildCropButton(false);
    _landscapeCrop = _buildCropButton(true);
    layout->addWidget(_portraitCrop);
    layout->addWidget(_landscapeCrop);
    return holder;
}

// The icon, state text and mark are left blank here. _refreshCropButton() finds the labels again
// by their object names and fills them in, so those names must match on both sides.
QPushButton* EditorAdjustmentPanel::_buildCropButton(bool landscape)
{
    const QString title = landscape ? QStringLiteral("Landscape Crop") : QStringLiteral("Portrait Crop");
    auto* button = new QPushButton(this);
    button->setObjectName(landscape ? QStringLiteral("landscapeCrop") : QStringLiteral("portraitCrop"));
    button->setCursor(Qt::PointingHandCursor);
    // A QPushButton takes its size hint from its own text and icon, not from a layout placed on
    // it. Both are empty here, so the minimum height is what makes room for the two lines of text.
    button->setMinimumHeight(54);
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 8px; padding: 0; }"
                       "QPushButton:hover { border: 1px solid %3; }"
                       "QPushButton:focus { border: 1.5px solid %3; }"
                       "QPushButton:disabled { background: %4; border: 1px solid %4; }")
            .arg(QColor::fromRgba(theme::kTileFill).name(), rgba(theme::kText, 0.12), rgba(theme::kAccent, 0.8),
                 rgba(theme::kText, 0.04)));

    auto* icon = new QLabel(button);
    icon->setObjectName(QStringLiteral("cropOrientationIcon"));
    auto* name = new QLabel(title, button);
    name->setObjectName(QStringLiteral("cropTitle"));
    theme::textStyle(theme::TextRole::LabelLarge).applyTo(name);
    auto* state = smallLabel(QString(), button, 0.6);
    state->setObjectName(QStringLiteral("cropState"));
    auto* mark = new QLabel(button);
    mark->setObjectName(QStringLiteral("cropMark"));
    // The labels cover most of the button; letting the mouse through them makes hover and clicks
    // count for the button wherever the pointer is.
    for (QLabel* l : {icon, name, state, mark})
        l->setAttribute(Qt::WA_TransparentForMouseEvents);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(name);
    texts->addWidget(state);
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(10);
    layout->addWidget(icon);
    layout->addLayout(texts, 1);
    layout->addWidget(mark);

    // The title is a child label and the button's own text is empty, so a screen reader needs the
    // name set by hand.
    button->setAccessibleName(title);
    connect(button, &QPushButton::clicked, this, [this, landscape] { emit cropRequested(landscape); });
    return button;
}

void EditorAdjustmentPanel::_refreshCropButton(QPushButton* button, bool isSet)
{
    // The orientation is told by comparing pointers, so both buttons must be stored in their
    // members before this runs.
    const bool landscape = button == _landscapeCrop;
    // The enabled state is read from the button, so the caller has to set it first, as _refresh()
    // does.
    const bool enabled = button->isEnabled();
    const QColor strong = enabled ? QColor::fromRgba(theme::kText) : dimmed(0.38);
    // Disabled wins over set: a custom crop on a disabled button keeps its check mark, but in grey
    // instead of the accent colour.
    const QColor markColor = !enabled ? dimmed(0.38) : isSet ? accent() : dimmed(0.6);
    setIconIfChanged(button->findChild<QLabel*>(QStringLiteral("cropOrientationIcon")),
                     landscape ? QStringLiteral("crop_landscape") : QStringLiteral("crop_portrait"),
                     enabled ? accent() : dimmed(0.38), 22, this);
    auto* title = button->findChild<QLabel*>(QStringLiteral("cropTitle"));
    TextStyle titleStyle = theme::textStyle(theme::TextRole::LabelLarge);
    titleStyle.color = strong;
    titleStyle.applyTo(title);
    const QString stateText = isSet ? QStringLiteral("Custom crop set") : QStringLiteral("Auto (center crop)");
    button->findChild<QLabel*>(QStringLiteral("cropState"))->setText(stateText);
    setIconIfChanged(button->findChild<QLabel*>(QStringLiteral("cropMark")),
                     isSet ? QStringLiteral("check") : QStringLiteral("crop"), markColor, 18, this);
    button->setAccessibleDescription(stateText);
}

// ---- processing mode -------------------------------------------------------------

QWidget* EditorAdjustmentPanel::_buildProcessingModeOption(ImageProcessingMode mode, const QString& title,
                                                           const QString& description)
{
    auto* option = new TappableFrame(this);
    // _refresh() relies on this name twice: to tell which mode the option stands for and as the id
    // in its style rule.
    option->setObjectName(mode == ImageProcessingMode::photo ? QStringLiteral("modePhoto")
                                                             : QStringLiteral("modeGraphic"));
    option->setCursor(Qt::PointingHandCursor);
    option->setFocusPolicy(Qt::TabFocus); // the ring is for the keyboard, not a click
    option->setAccessibleName(title);
    auto* radio = new QLabel(option);
    radio->setObjectName(QStringLiteral("radioMark"));
    auto* name = new QLabel(title, option);
    theme::textStyle(theme::TextRole::LabelLarge).applyTo(name);
    auto* line = smallLabel(description, option, 0.6);
    line->setWordWrap(true);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(name);
    texts->addWidget(line);
    auto* layout = new QHBoxLayout(option);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(10);
    layout->addWidget(radio, 0, Qt::AlignTop);
    layout->addLayout(texts, 1);

    // Tapping the option that is already selected still goes through _change() and so emits
    // settingChanged again.
    option->onTap = [this, mode] { _change(ImageEnhancementChanges{.processingMode = mode}); };
    _modeOptions << option;
    return option;
}

// ---- dithering ---------------------------------------------------------------

QWidget* EditorAdjustmentPanel::_buildDitheringChips()
{
    auto* holder = new QWidget(this);
    auto* layout = new FlowLayout(holder, kChipSpacing);
    for (const DitheringChip& chip : kDitheringChips) {
        auto* button = new QPushButton(QString::fromLatin1(chip.label), holder);
        button->setProperty("chip", true);
        // Qt toggles a checkable button before it emits clicked(), so a click on the selected chip
        // first unchecks it. The _refresh() inside _change() checks it again and clears the
        // others, which is why no button group is needed.
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        const DitheringAlgorithm value = chip.value;
        connect(button, &QPushButton::clicked, this,
                [this, value] { _change(ImageEnhancementChanges{.ditheringAlgorithm = value}); });
        _ditheringChips << button;
        layout->addWidget(button);
    }
    return holder;
}

// ---- colour mix ---------------------------------------------------------------

QWidget* EditorAdjustmentPanel::_buildColorMixerSection()
{
    auto* section = new QWidget(this);
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    _mixHeader = new TappableFrame(section);
    _mixHeader->setObjectName(QStringLiteral("colorMixHeader"));
    _mixHeader->setCursor(Qt::PointingHandCursor);
    _mixHeader->setFocusPolicy(Qt::TabFocus);
    _mixHeader->setAccessibleName(QStringLiteral("Color Mix"));
    auto* title = sectionTitle(QStringLiteral("Color Mix"), _mixHeader);
    _mixDot = new QLabel(_mixHeader);
    _mixDot->setPixmap(theme::dot(6, accent(), this));
    _mixDot->setToolTip(QStringLiteral("Color mix adjusted"));
    _mixChevron = new QLabel(_mixHeader);
    auto* headerLayout = new QHBoxLayout(_mixHeader);
    headerLayout->setContentsMargins(0, 6, 0, 6);
    headerLayout->setSpacing(6);
    headerLayout->addWidget(title);
    headerLayout->addWidget(_mixDot);
    headerLayout->addStretch(1);
    headerLayout->addWidget(_mixChevron);
    // Opening or closing the section is a matter of display, not a setting, so it skips _change()
    // and no signal goes out.
    _mixHeader->onTap = [this] {
        _colorMixerExpanded = !_colorMixerExpanded;
        _refreshMixer();
    };
    layout->addWidget(_mixHeader);

    _mixBody = new QWidget(section);
    auto* body = new QVBoxLayout(_mixBody);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(6);

    // Eight chips do not fit the column: the strip scrolls sideways.
    auto* strip = new QScrollArea(_mixBody);
    strip->setObjectName(QStringLiteral("bandStrip"));
    strip->setFrameShape(QFrame::NoFrame);
    strip->setWidgetResizable(true);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    strip->horizontalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:horizontal { height: 4px; background: transparent; }"
                       "QScrollBar::handle:horizontal { background: %1; border-radius: 2px; min-width: 20px; }"
                       "QScrollBar::add-line, QScrollBar::sub-line { width: 0; }")
            .arg(rgba(theme::kText, 0.25)));
    // The child selectors reach the chip row inside the viewport but not the buttons in it, which
    // keep the backgrounds that _refreshMixer() gives them.
    strip->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* chips = new QWidget(strip);
    auto* chipRow = new QHBoxLayout(chips);
    chipRow->setContentsMargins(0, 0, 0, 0);
    chipRow->setSpacing(kChipSpacing);
    for (int i = 0; i < static_cast<int>(colorBands().size()); ++i) {
        const ColorBand& band = colorBands()[i];
        const QString name = QString::fromLatin1(band.name);
        // Chips show the first three letters to save width, "Magenta" as "Mag"; the tooltip and
        // accessible name carry the full word.
        auto* chip = new QPushButton(theme::dot(8, QColor::fromRgba(band.color), this), name.left(3), chips);
        chip->setObjectName(QStringLiteral("bandChip"));
        chip->setFixedHeight(kBandStripHeight - 4);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setToolTip(name);
        chip->setAccessibleName(name);
        // Picking a band points the three sliders at it and changes no value. The strip then
        // scrolls, so a chip that was half hidden at the edge comes fully into view.
        connect(chip, &QPushButton::clicked, this, [this, i, strip, chip] {
            _selectedMixerBand = i;
            _refreshMixer();
            strip->ensureWidgetVisible(chip);
        });
        _bandChips << chip;
        chipRow->addWidget(chip);
    }
    chipRow->addStretch(1);
    // The row already has its layout and chips at this point, as QScrollArea expects before
    // setWidget(), and the scroll area owns it from here on.
    strip->setWidget(chips);
    strip->setFixedHeight(kBandStripHeight + 6);
    body->addWidget(strip);

    // The count must equal the number of entries in kMixerLists. These three rows serve all eight
    // bands: the callback fixes only the list, and the band is looked up when the value changes.
    for (int list = 0; list < 3; ++list) {
        auto* row = new EditorSliderRow(QString::fromLatin1(kMixerLists[list].label), accent(), _mixBody);
        row->onChanged = [this, list](int value) { _setMixerValue(list, value); };
        row->onDragEnd = [this] { emit previewRequested(); };
        _mixerSliders << row;
        body->addWidget(row);
    }

    _resetMixer = textButton(QStringLiteral("Reset mixer"), QStringLiteral("refresh"), _mixBody);
    _resetMixer->setObjectName(QStringLiteral("resetMixer"));
    // One change carries all three lists, so settingChanged goes out once. The lists are replaced
    // whole, whichever band is selected.
    connect(_resetMixer, &QPushButton::clicked, this, [this] {
        _change(ImageEnhancementChanges{
            .colorMixerHues = zeroMixer(), .colorMixerSaturations = zeroMixer(), .colorMixerLuminances = zeroMixer()});
    });
    auto* resetRow = new QHBoxLayout;
    resetRow->addStretch(1);
    resetRow->addWidget(_resetMixer);
    body->addLayout(resetRow);

    layout->addWidget(_mixBody);
    return section;
}

// A change set holds whole lists, so one band is edited by copying the list, replacing one entry
// and sending it all back. With Yellow (index 2) selected, an empty list and a value of 30, the
// list sent is 0, 0, 30, 0, 0, 0, 0, 0.
void EditorAdjustmentPanel::_setMixerValue(int list, int value)
{
    const MixerList& which = kMixerLists[list];
    WholeList values = _settings.*(which.field);
    // Pads a short list with zeros and cuts a longer one to eight. Without it, writing to an empty
    // or short list would go out of bounds.
    values.resize(8, 0);
    values[_selectedMixerBand] = value;
    ImageEnhancementChanges changes;
    changes.*(which.change) = values;
    _change(changes);
}

// Also runs on its own when the section is folded or another band is picked, as neither changes
// the settings.
void EditorAdjustmentPanel::_refreshMixer()
{
    const bool set = mixerIsSet(_settings);
    _mixDot->setVisible(set);
    setIconIfChanged(_mixChevron,
                     _colorMixerExpanded ? QStringLiteral("keyboard_arrow_up") : QStringLiteral("keyboard_arrow_down"),
                     dimmed(0.7), 20, this);
    _mixBody->setVisible(_colorMixerExpanded);
    _resetMixer->setVisible(set);

    for (int i = 0; i < _bandChips.size(); ++i) {
        const QColor color = QColor::fromRgba(colorBands()[i].color);
        QString look;
        // The order of the cases matters: the selected band keeps its tinted look even when it
        // also has values, and only the other bands show a coloured border for being set.
        if (i == _selectedMixerBand)
            look = QStringLiteral("background: %1; border: 1.5px solid %2;").arg(css(color, 0.22), css(color));
        else if (bandIsSet(_settings, i))
            look = QStringLiteral("background: %1; border: 1px solid %2;")
                       .arg(QColor::fromRgba(theme::kTileFill).name(), css(color, 0.5));
        else
            look = QStringLiteral("background: %1; border: 1px solid %2;")
                       .arg(QColor::fromRgba(theme::kTileFill).name(), rgba(theme::kText, 0.12));
        setStyleSheetIfChanged(
            _bandChips[i],
            QStringLiteral(
                "QPushButton { %1 color: #ffffff; font-weight: 500; border-radius: 14px; padding: 2px 10px; }")
                .arg(look));
    }

    // The sliders have no band of their own, so both their colour and their values are loaded
    // again from the selected band each time.
    const QColor bandColor = QColor::fromRgba(colorBands()[_selectedMixerBand].color);
    for (int list = 0; list < _mixerSliders.size(); ++list) {
        _mixerSliders[list]->setColor(bandColor);
        _mixerSliders[list]->setValue(entry(_settings.*(kMixerLists[list].field), _selectedMixerBand));
    }
}

// ---- state ---------------------------------------------------------------------

void EditorAdjustmentPanel::_change(const ImageEnhancementChanges& changes)
{
    // _settings and the controls are up to date before the signal leaves, so a slot that calls
    // setSettings() in reply has the last word. There is no check for an unchanged value: each
    // call emits.
    _settings = _settings.copyWith(changes);
    _refresh();
    emit settingChanged(_settings);
}

// Replaces the settings as a whole and does not emit settingChanged itself, so the owner can pass
// back what it has just received.
void EditorAdjustmentPanel::setSettings(const ImageEnhancementSettings& settings)
{
    _settings = settings;
    _refresh();
}

// Affects only the two crop buttons; the other controls stay usable with no image loaded.
void EditorAdjustmentPanel::setImageLoaded(bool loaded)
{
    _imageLoaded = loaded;
    _refresh();
}

// Writes the whole state to the widgets, whatever changed. It runs for each step of a slider drag,
// so icons and most style sheets go through the helpers that skip an unchanged look.
void EditorAdjustmentPanel::_refresh()
{
    // The buttons are enabled or disabled before _refreshCropButton(), which picks its colours
    // from that state.
    _portraitCrop->setEnabled(_imageLoaded);
    _landscapeCrop->setEnabled(_imageLoaded);
    _refreshCropButton(_portraitCrop, _settings.portraitCrop.has_value());
    _refreshCropButton(_landscapeCrop, _settings.landscapeCrop.has_value());

    for (TappableFrame* option : _modeOptions) {
        const bool photoOption = option->objectName() == QLatin1String("modePhoto");
        // Two booleans are compared: in photo mode true matches the photo option, otherwise false
        // matches the other one. Exactly one option is selected, and any mode other than photo
        // shows as Graphic.
        const bool selected = (_settings.processingMode == ImageProcessingMode::photo) == photoOption;
        setIconIfChanged(option->findChild<QLabel*>(QStringLiteral("radioMark")),
                         selected ? QStringLiteral("radio_button_checked") : QStringLiteral("radio_button_unchecked"),
                         selected ? accent() : dimmed(0.5), 20, this);
        setStyleSheetIfChanged(
            option, QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 8px; }")
                        .arg(option->objectName(), selected ? rgba(theme::kAccent, 0.1) : QStringLiteral("transparent"),
                             selected ? rgba(theme::kAccent, 0.6) : rgba(theme::kText, 0.12)));
        // The radio mark is only a picture, so the selection is also given in words for screen
        // readers.
        option->setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
    }

    const auto& defs = editorSliders();
    for (int i = 0; i < _sliders.size(); ++i)
        _sliders[i]->setValue(static_cast<int>(_settings.*(defs[i].field)));

    const DitheringAlgorithm shown = shownDithering(_settings.ditheringAlgorithm);
    // setChecked() emits toggled() but not clicked(), so updating the chips here does not run
    // _change() again.
    for (int i = 0; i < _ditheringChips.size(); ++i)
        _ditheringChips[i]->setChecked(kDitheringChips[i].value == shown);

    _refreshMixer();
}

// ---- lookups ---------------------------------------------------------------------

EditorSliderRow* EditorAdjustmentPanel::slider(const QString& label) const
{
    // Compares the full label, case included, and gives null when no row matches. Mixer rows are
    // not searched.
    for (EditorSliderRow* row : _sliders)
        if (row->label() == label)
            return row;
    return nullptr;
}

// Finds the "Hue", "Saturation" and "Luminance" rows. What they show belongs to the selected band,
// so pick the band before reading a value.
EditorSliderRow* EditorAdjustmentPanel::mixerSlider(const QString& label) const
{
    for (EditorSliderRow* row : _mixerSliders)
        if (row->label() == label)
            return row;
    return nullptr;
}

// Chips are matched by their visible text, so a changed label in kDitheringChips changes what
// callers have to ask for.
QPushButton* EditorAdjustmentPanel::ditheringChip(const QString& label) const
{
    for (QPushButton* chip : _ditheringChips)
        if (chip->text() == label)
            return chip;
    return nullptr;
}

TappableFrame* EditorAdjustmentPanel::processingModeOption(ImageProcessingMode mode) const
{
    // Index 0 is the photo option and 1 the graphic one, in the order the constructor builds them.
    // QList::value() gives null instead of failing if the entry does not exist.
    return _modeOptions.value(mode == ImageProcessingMode::photo ? 0 : 1);
}

} // namespace tavelo
