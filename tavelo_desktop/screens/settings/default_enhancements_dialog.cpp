/*
 * Builds the editor for the default enhancement values and the dialog that hosts it. The table
 * from defaultsSections() drives the page: buildSection() turns each entry into a row whose slider
 * and clear button both go through setField(). Edits land in _values, and redraw() then repaints
 * rows and buttons from it, so the widgets hold no state of their own. save() hands a copy of
 * _values to the service and, once that succeeds, makes it the new _original, against which
 * unsaved changes are measured.
 */
#include "tavelo_desktop/screens/settings/default_enhancements_dialog.h"

#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_desktop/widgets/wheel_focus.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

namespace tavelo {

namespace {

using theme::rgba;

// The reference for a row's modified mark, for its clear button and for reset(). It is separate
// from _original, which holds what was last loaded or saved.
const DefaultEnhancements kBuiltIn{};

int sliderPosition(const DefaultsSlider& spec, double value)
{
    // The slider shows the value clamped into its range; the text shows it as stored.
    const double clamped = std::clamp(value, spec.minimum, spec.maximum);
    const double share = (clamped - spec.minimum) / (spec.maximum - spec.minimum);
    // Rounding keeps the trip from position to value and back stable: a share that comes out a
    // hair under 0.333 still gives 333, where plain truncation would pull the slider back a step
    // during a drag.
    return static_cast<int>(std::lround(share * DefaultEnhancementsContent::kSliderSteps));
}

// The inverse of sliderPosition(): Saturation at 250 gives 0.6 + 1.6 * 250 / 1000 = 1.0. The
// product is already a double when it is divided, so no integer division cuts off the fraction.
double sliderValue(const DefaultsSlider& spec, int position)
{
    return spec.minimum + (spec.maximum - spec.minimum) * position / DefaultEnhancementsContent::kSliderSteps;
}

} // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. Its ranges limit what a slider can produce, not what may be stored: a value outside
// them stays as it is until its row is edited or the values are reset.
const QList<DefaultsSection>& defaultsSections()
{
    using D = DefaultEnhancements;
    static const QList<DefaultsSection> sections = {
        {QStringLiteral("Tone & Color"),
         {
             {"saturation", QStringLiteral("Saturation"), &D::saturation, 0.6, 2.2},
             {"vibrance", QStringLiteral("Vibrance"), &D::vibrance, 0.0, 0.6},
             {"warmth", QStringLiteral("Warmth"), &D::warmth, -0.5, 0.5},
         }},
        {QStringLiteral("Light & Exposure"),
         {
             {"brightness", QStringLiteral("Brightness"), &D::brightness, 0.6, 1.4},
             {"contrast", QStringLiteral("Contrast"), &D::contrast, 0.6, 1.6},
             {"highlights", QStringLiteral("Highlights"), &D::highlights, -0.6, 0.6},
             {"shadows", QStringLiteral("Shadows"), &D::shadows, -0.6, 0.6},
             {"brilliance", QStringLiteral("Brilliance"), &D::brilliance, -0.6, 0.6},
             {"gamma", QStringLiteral("Gamma"), &D::gamma, 0.8, 1.6},
         }},
        {QStringLiteral("Detail"),
         {
             {"sharpness", QStringLiteral("Sharpness"), &D::sharpness, 0.0, 0.8},
             {"clarity", QStringLiteral("Clarity"), &D::clarity, 0.0, 0.6},
             {"denoise", QStringLiteral("Denoise"), &D::denoise, 0.0, 1.0},
         }},
    };
    return sections;
}

// Both copies start from the service's current values, so the page opens with nothing to save. The
// service is held by reference and must outlive this widget.
DefaultEnhancementsContent::DefaultEnhancementsContent(DefaultEnhancementsService& service, QWidget* parent)
    : QWidget(parent), _service(service), _values(service.current()), _original(service.current())
{
    setObjectName(QStringLiteral("defaultEnhancements"));

    // Header: icon, title and subtitle, "Reset" while not at the built-in values.
    auto* icon = new QLabel(this);
    icon->setFixedSize(40, 40);
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(QStringLiteral("background: %1; border-radius: 10px;").arg(rgba(theme::kAccent, 0.15)));
    icon->setObjectName(QStringLiteral("headerIcon"));
    icon->setPixmap(theme::iconPixmap(QStringLiteral("tune"), QColor::fromRgba(theme::kAccent), 22, this));
    auto* title = styledLabel(QStringLiteral("Photo Processing Defaults"), theme::TextRole::TitleMedium,
                              QColor::fromRgba(theme::kText), this);
    auto* subtitle = styledLabel(QStringLiteral("Baselines applied before per-image adjustments"),
                                 theme::TextRole::BodySmall, QColor(255, 255, 255, 138), this);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    _reset = new QPushButton(QStringLiteral("Reset"), this);
    _reset->setObjectName(QStringLiteral("reset"));
    _reset->setFlat(true);
    _reset->setIcon(theme::icon(QStringLiteral("restart_alt"), QColor::fromRgba(theme::kAccent)));
    // Push buttons in a QDialog are auto-default, so Enter with the focus here would press Reset.
    // Turned off, Enter is left to Save, the default button.
    _reset->setAutoDefault(false);
    _reset->setToolTip(QStringLiteral("Back to the built-in values (not saved until you press Save)"));
    connect(_reset, &QPushButton::clicked, this, &DefaultEnhancementsContent::reset);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 20, 20, 12);
    header->setSpacing(12);
    header->addWidget(icon);
    header->addLayout(titles, 1);
    header->addWidget(_reset, 0, Qt::AlignTop);

    // The sections scroll.
    auto* list = new QWidget(this);
    list->setObjectName(QStringLiteral("defaultsList"));
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(20, 4, 20, 12);
    listLayout->setSpacing(12);
    // Each call also appends its rows to _rows, which redraw() walks.
    for (const DefaultsSection& section : defaultsSections())
        listLayout->addWidget(buildSection(section));
    listLayout->addStretch(1);
    QScrollArea* scroll = verticalScroll(list, this);

    // Footer: "Close" left, "Save" right while there is something to save.
    auto* separator = new QFrame(this);
    separator->setFixedHeight(1);
    separator->setStyleSheet(QStringLiteral("background: %1;").arg(rgba(theme::kText, 0.08)));
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("close"));
    close->setFlat(true);
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, &DefaultEnhancementsContent::closeRequested);
    _save = new BusyButton(QStringLiteral("Save"), this);
    _save->setObjectName(QStringLiteral("save"));
    _save->setMinimumWidth(96);
    _save->setDefault(true);
    _save->setStyleSheet(QStringLiteral("QPushButton, QPushButton:disabled { background: %1; color: %2; }")
                             .arg(rgba(theme::kAccent, 0.4), rgba(theme::kText, 1.0)));
    // The returned task is dropped. A QCoro task starts at once and runs on without its handle, so
    // save() has to report a failed store itself.
    connect(_save, &QPushButton::clicked, this, [this] { save(); });
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(20, 12, 20, 16);
    footer->addWidget(close);
    footer->addStretch(1);
    footer->addWidget(_save);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(header);
    layout->addWidget(scroll, 1);
    layout->addWidget(separator);
    layout->addLayout(footer);
    // Has to come last: it uses _rows, _reset and _save, and gives the sliders and value labels
    // their first content.
    redraw();
}

QWidget* DefaultEnhancementsContent::buildSection(const DefaultsSection& section)
{
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("section"));
    // The #section selector keeps the background and rounded corners on the card; a bare rule
    // would also apply to the labels and buttons inside it.
    card->setStyleSheet(
        QStringLiteral("#section { background: %1; border-radius: 12px; }").arg(rgba(theme::kTileFill, 1.0)));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 12, 12, 12);
    layout->setSpacing(4);
    auto* title = styledLabel(section.title.toUpper(), theme::TextRole::LabelSmall, QColor(255, 255, 255, 138), card);
    QFont titleFont = title->font();
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    layout->addWidget(title);

    for (const DefaultsSlider& spec : section.sliders) {
        Row row{spec};
        row.label = new QLabel(spec.label, card);
        row.label->setFixedWidth(80);
        row.slider = new QSlider(Qt::Horizontal, card);
        wheelOnlyWhenFocused(row.slider);
        row.slider->setObjectName(QString::fromLatin1(spec.key));
        row.slider->setRange(0, kSliderSteps);
        // An arrow key moves 10 positions, 1% of the range, and a page step 100. For Saturation
        // that is 0.016 and 0.16.
        row.slider->setSingleStep(kSliderSteps / 100);
        row.slider->setPageStep(kSliderSteps / 10);
        row.slider->setAccessibleName(spec.label);
        double DefaultEnhancements::*field = spec.field;
        // The lambda holds its own copy of the spec, so it doesn't depend on the reference passed
        // to buildSection().
        connect(row.slider, &QSlider::valueChanged, this,
                [this, spec, field](int position) { setField(field, sliderValue(spec, position)); });
        row.value = new QLabel(card);
        row.value->setObjectName(QString::fromLatin1(spec.key) + QStringLiteral("Value"));
        row.value->setFixedWidth(40);
        row.value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row.clear = new QToolButton(card);
        row.clear->setObjectName(QString::fromLatin1(spec.key) + QStringLiteral("Clear"));
        row.clear->setAutoRaise(true);
        row.clear->setFixedSize(20, 20);
        row.clear->setIcon(theme::icon(QStringLiteral("close"), QColor::fromRgba(theme::kAccent)));
        row.clear->setIconSize(QSize(12, 12));
        row.clear->setToolTip(QStringLiteral("Back to ") + QString::number(kBuiltIn.*field, 'f', 2));
        // Hidden, it keeps its place so the rows stay aligned.
        QSizePolicy keep = row.clear->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        row.clear->setSizePolicy(keep);
        // Writes the built-in number itself rather than one computed from a slider position, so no
        // rounding difference is left to mark the row as modified.
        connect(row.clear, &QToolButton::clicked, this, [this, field] { setField(field, kBuiltIn.*field); });

        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        line->addWidget(row.label);
        line->addWidget(row.slider, 1);
        line->addWidget(row.value);
        line->addWidget(row.clear);
        layout->addLayout(line);
        _rows.append(row);
    }
    return card;
}

// Redraws every row, not just the edited one, because whether Reset and Save show depends on the
// whole set of values.
void DefaultEnhancementsContent::setField(double DefaultEnhancements::*field, double value)
{
    _values.*field = value;
    redraw();
}

// Leaves _original alone, so Save appears when the stored values differ from the built-in ones,
// and closing without saving keeps what was stored.
void DefaultEnhancementsContent::reset()
{
    _values = kBuiltIn;
    redraw();
}

// Runs as a coroutine that can outlast the widget, since the dialog may be closed and deleted
// while the store is still working. What is needed across the wait is therefore held in locals.
QCoro::Task<> DefaultEnhancementsContent::save()
{
    // A second press during a running save does nothing, and neither does a call with no changes.
    if (_saving || !hasChanges())
        co_return;
    _saving = true;
    redraw();
    QPointer<DefaultEnhancementsContent> self(this);
    DefaultEnhancementsService& service = _service;
    // The sliders still work during the save, so the values sent are fixed here. If Saturation
    // goes out as 1.4 and is moved to 1.5 meanwhile, _original becomes 1.4 and Save stays visible
    // for the newer edit.
    const DefaultEnhancements values = _values;
    std::optional<QString> failure;
    try {
        QCoro::Task<> saving = service.save(values);
        co_await std::move(saving);
    } catch (const std::exception& error) {
        // The values are current in memory all the same; only the store refused.
        failure = QString::fromUtf8(error.what());
    }
    // Members may be touched again only after this check; with the widget gone, the outcome is not
    // shown.
    if (!self)
        co_return;
    _saving = false;
    if (failure) {
        // _original is unchanged, so values that still differ from it keep Save on screen for
        // another try.
        redraw();
        WindowNotice::show(this, Notice::failure(QStringLiteral("Defaults could not be saved: ") + *failure));
        co_return;
    }
    _original = values;
    redraw();
    WindowNotice::show(this, Notice::success(QStringLiteral("Defaults saved — new images will use these settings")));
}

void DefaultEnhancementsContent::redraw()
{
    for (const Row& row : std::as_const(_rows)) {
        const double value = _values.*(row.spec.field);
        // The tolerance hides tiny differences: 0.0006, one step of Vibrance, is not marked, while
        // 0.0016, one step of Saturation, is.
        const bool modified = std::abs(value - kBuiltIn.*(row.spec.field)) > kModifiedBy;
        TextStyle labelStyle = theme::textStyle(theme::TextRole::BodySmall);
        labelStyle.font.setWeight(modified ? QFont::Medium : QFont::Normal);
        labelStyle.color = modified ? QColor::fromRgba(theme::kAccent) : QColor(255, 255, 255, 138);
        labelStyle.applyTo(row.label);
        {
            // Showing a value never writes it back (a stored 2.5 stays 2.5).
            const QSignalBlocker quiet(row.slider);
            // Unblocked, this would emit valueChanged, and setField() would replace a Saturation
            // of 2.5 with 2.2 and enter redraw() again from inside this loop.
            row.slider->setValue(sliderPosition(row.spec, value));
        }
        row.value->setText(QString::number(value, 'f', 2));
        monoFont(modified ? QColor::fromRgba(theme::kAccent) : QColor(255, 255, 255, 77), MonoFontOptions::ofSize(11))
            .applyTo(row.value);
        row.clear->setVisible(modified);
    }
    _reset->setVisible(!isDefault());
    // The _saving part keeps the busy button in view even when the user moves the sliders back to
    // the original values during a save.
    _save->setVisible(hasChanges() || _saving);
    _save->setBusy(_saving);
}

// The dialog deletes itself on closing, and the content goes with it as its child, along with any
// unsaved edits. A caller that keeps the returned pointer must expect it to dangle after that; a
// QPointer notices.
QDialog* showDefaultEnhancementsDialog(QWidget* parent, DefaultEnhancementsService& service)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("defaultEnhancementsDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Photo Processing Defaults"));
    dialog->setFixedSize(520, 600);
    auto* content = new DefaultEnhancementsContent(service, dialog);
    QObject::connect(content, &DefaultEnhancementsContent::closeRequested, dialog, &QDialog::reject);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    dialog->open();
    return dialog;
}

} // namespace tavelo
