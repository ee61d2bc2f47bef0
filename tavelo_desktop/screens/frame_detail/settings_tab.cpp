// The Settings tab and the settings operations of a frame's screen: the
// firmware dialog opened from the tab and removing the frame.

#include "tavelo_desktop/screens/frame_detail/settings_tab.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/logic/frame_settings_rules.h"
#include "tavelo_desktop/screens/firmware/firmware_dialog.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_controller.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_screen.h"
#include "tavelo_desktop/screens/frame_detail/schedule_tab.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/confirm_dialog.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/toggle_switch.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/log.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

namespace tavelo {

namespace {

void log(const QString& message) { logLine(QStringLiteral("FrameDetail"), message); }

QColor textAt(qreal opacity)
{
    QColor c = QColor::fromRgba(theme::kText);
    c.setAlphaF(opacity);
    return c;
}

// A style sheet colour: the card's style sheet would put a palette colour back when it polishes again.
void setTextOpacity(QLabel* label, qreal opacity)
{
    label->setStyleSheet(QStringLiteral("color: %1;").arg(theme::rgba(theme::kText, opacity)));
}

// font() hands back a copy, so the spacing and weight are changed on that copy and take effect
// with setFont.
QLabel* heading(const QString& text, QWidget* parent)
{
    QLabel* label = styledLabel(text, theme::TextRole::LabelMedium, textAt(0.55), parent, false);
    QFont font = label->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

// Sets the look alone: the button stays clickable until someone calls setEnabled(false), which
// _setRowsEnabled does next to this call. When disabled, `colour` is ignored and the text falls to
// 30 % of the text colour.
void styleAction(QPushButton* action, bool enabled, QRgb colour = theme::kAccent)
{
    action->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 6px 4px;"
                       " font-size: 14px; font-weight: %2; }"
                       "QPushButton:hover { text-decoration: underline; }"
                       "QPushButton:focus { outline: none; text-decoration: underline; }")
            .arg(enabled ? theme::rgba(colour, 1.0) : theme::rgba(theme::kText, 0.3),
                 enabled ? QStringLiteral("700") : QStringLiteral("500")));
}

// Builds label and button as children of `row.widget`, so Qt's parent tree owns them and the
// returned Row is a plain set of pointers that can be copied freely. The label's stretch of 1
// takes the spare width and pushes the action to the right edge. The action starts in its enabled
// look; for maintenance rows the first _setRowsEnabled call corrects that.
SettingsTab::Row actionRow(const QString& label, const QString& action, const QString& tooltip, QWidget* parent)
{
    SettingsTab::Row row;
    row.widget = new QWidget(parent);
    auto* line = new QHBoxLayout(row.widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    row.label = styledLabel(label, theme::TextRole::BodyMedium, textAt(0.85), row.widget);
    line->addWidget(row.label, 1);
    row.action = new QPushButton(action, row.widget);
    row.action->setObjectName(QStringLiteral("settingsAction"));
    row.action->setCursor(Qt::PointingHandCursor);
    row.action->setToolTip(tooltip);
    row.action->setFlat(true);
    styleAction(row.action, true);
    line->addWidget(row.action);
    return row;
}

// Makes the chip without colours or icon; those come from styleOrientationChip. The "value"
// property carries the text saved in the frame's record, and the constructor reads it back to wire
// the click.
QPushButton* makeOrientationChip(const QString& label, const QString& value, QWidget* parent)
{
    auto* chip = new QPushButton(label, parent);
    chip->setObjectName(QStringLiteral("orientationChip"));
    chip->setProperty("value", value);
    chip->setCursor(Qt::PointingHandCursor);
    chip->setIconSize(QSize(22, 22));
    chip->setMinimumHeight(48);
    chip->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return chip;
}

// Redraws one chip as chosen or not. The sheet is built for the state at hand, so a changed
// selection needs this call again: setting the "selected" property by itself recolours nothing
// here. In the sheet %5, the accent at 0.7, serves both hover and focus.
void styleOrientationChip(QPushButton* chip, const QString& icon, bool selected)
{
    chip->setProperty("selected", selected);
    chip->setIcon(theme::icon(icon, selected ? QColor::fromRgba(theme::kAccent) : textAt(0.6)));
    chip->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 10px;"
                       " padding: 10px 16px; font-size: 15px; font-weight: %4; }"
                       "QPushButton:hover { border-color: %5; }"
                       "QPushButton:focus { outline: none; border-color: %5; }")
            .arg(selected ? theme::rgba(theme::kAccent, 1.0) : theme::rgba(theme::kText, 0.75),
                 selected ? theme::rgba(theme::kAccent, 0.14) : theme::rgba(theme::kTileFill, 1.0),
                 selected ? theme::rgba(theme::kAccent, 1.0) : theme::rgba(theme::kText, 0.1),
                 selected ? QStringLiteral("700") : QStringLiteral("500"), theme::rgba(theme::kAccent, 0.7)));
}

} // namespace

// Builds the whole tree once; later redraws only change texts, looks and visibility through
// refresh(). Because it ends with refresh(), which reads the screen's frame, firmware version and
// controller, the screen must have those ready before it makes this tab.
SettingsTab::SettingsTab(FrameDetailScreen& screen, QWidget* parent) : QWidget(parent), _screen(screen)
{
    setObjectName(QStringLiteral("settingsTab"));
    QVBoxLayout* column = tabColumn(this, QStringLiteral("settings"), QStringLiteral("Frame Settings"));

    // Orientation: two chips sharing the row.
    auto* orientation = new QWidget;
    auto* chips = new QHBoxLayout(orientation);
    chips->setContentsMargins(0, 0, 0, 0);
    chips->setSpacing(12);
    _portrait = makeOrientationChip(QStringLiteral("Portrait"), QStringLiteral("portrait"), orientation);
    _landscape = makeOrientationChip(QStringLiteral("Landscape"), QStringLiteral("landscape"), orientation);
    for (QPushButton* chip : {_portrait, _landscape}) {
        const QString value = chip->property("value").toString();
        // `value` is captured by copy, since the loop's own string is gone long before a click
        // arrives. One handler thus serves both chips, with "portrait" or "landscape" fixed per
        // chip.
        connect(chip, &QPushButton::clicked, this, [this, value] { _onOrientation(value); });
        chips->addWidget(chip, 1);
    }
    column->addWidget(settingSection(QStringLiteral("Orientation"), orientation, this));

    // Display style, for home frames.
    auto* style = new QWidget;
    auto* styleColumn = new QVBoxLayout(style);
    styleColumn->setContentsMargins(0, 0, 0, 0);
    styleColumn->setSpacing(10);
    // Starts empty; the first refresh() of a home frame writes the caption and colours the two
    // chips below it.
    _caption = styledLabel(QString(), theme::TextRole::BodyMedium, textAt(0.65), style);
    styleColumn->addWidget(_caption);
    auto* styleChips = new QHBoxLayout;
    styleChips->setSpacing(8);
    _color = new QPushButton(theme::icon(QStringLiteral("palette"), QColor::fromRgba(theme::kAccent)),
                             QStringLiteral("Color"), style);
    _blackAndWhite = new QPushButton(theme::icon(QStringLiteral("filter_b_and_w"), QColor::fromRgba(theme::kAccent)),
                                     QStringLiteral("B&&W"), style); // "&&": a single one would underline the W
    for (QPushButton* chip : {_color, _blackAndWhite}) {
        chip->setObjectName(QStringLiteral("displayStyleChip"));
        chip->setCursor(Qt::PointingHandCursor);
        styleChips->addWidget(chip);
    }
    styleChips->addStretch(1);
    connect(_color, &QPushButton::clicked, this, [this] { _onDisplayStyle(false); });
    connect(_blackAndWhite, &QPushButton::clicked, this, [this] { _onDisplayStyle(true); });
    styleColumn->addLayout(styleChips);
    // Kept as a member so refresh() can hide the title, caption and chips together when the frame
    // is not a home frame.
    _displayStyle = settingSection(QStringLiteral("Display Style"), style, this);
    column->addWidget(_displayStyle);

    // Maintenance, for frames that are not home frames.
    QVBoxLayout* rows = nullptr;
    // sectionCard fills `rows` with the card's layout through its reference parameter, so the
    // layout can be used only after this call.
    _maintenance = sectionCard(this, rows);
    rows->setSpacing(6);
    auto* headingRow = new QHBoxLayout;
    headingRow->setSpacing(10);
    headingRow->addWidget(heading(QStringLiteral("MAINTENANCE"), _maintenance));
    _maintenanceNote = styledLabel(QStringLiteral("Connect to the frame to use these"), theme::TextRole::BodySmall,
                                   textAt(0.4), _maintenance, false);
    QFont italic = _maintenanceNote->font();
    italic.setItalic(true);
    _maintenanceNote->setFont(italic);
    headingRow->addWidget(_maintenanceNote);
    headingRow->addStretch(1);
    rows->addLayout(headingRow);
    // Each command is started by a plain call: called through a pointer to member, the click
    // handler read outside its caller's stack in every sanitizer run (our compiler's doing).
    using Command = QCoro::Task<void> (*)(FrameDetailScreen&);
    // One maintenance row: the sentence at the left, the button's text, its tooltip and the
    // operation a click starts. `run` is a plain function pointer, which the lambdas in the table
    // convert to because they capture nothing.
    struct Maintenance {
        const char* label;
        const char* action;
        const char* tooltip;
        Command run;
    };
    // The order here is the order on screen and in maintenanceRows(). The table lives only while
    // the constructor runs, so the click handlers must copy what they need from it and hold no
    // reference to an entry.
    const Maintenance maintenance[] = {
        {"Refresh the list of photos on the frame", "Refresh", "Read again which photos the frame holds",
         [](FrameDetailScreen& s) { return s._syncOnFrameList(); }},
        {"Remove all photos stored on the frame", "Remove…", "Delete every photo from the frame",
         [](FrameDetailScreen& s) { return s._clearCache(); }},
        {"Show a test pattern on the display", "Test", "Fill the display with a test pattern",
         [](FrameDetailScreen& s) { return s._showTestDisplayPicker(); }},
        {"Restart the frame", "Restart…", "Restart the frame",
         [](FrameDetailScreen& s) { return s._confirmAndSendCommand(); }},
    };
    for (const Maintenance& m : maintenance) {
        Row row = actionRow(QString::fromUtf8(m.label), QString::fromUtf8(m.action), QString::fromUtf8(m.tooltip),
                            _maintenance);
        // Copied out of the table for the handler, which outlives it.
        const Command run = m.run;
        // Three conditions must hold at the click. `_rowsEnabled` is what the last refresh drew,
        // while the controller is asked afresh, because the computer may have changed networks
        // since that redraw.
        connect(row.action, &QPushButton::clicked, this, [this, run] {
            // Only on this frame's own access point: elsewhere the command would miss or reach another frame.
            if (_screen.isOpen() && _rowsEnabled && _screen.controller().onThisFramesAccessPoint()) {
                QCoro::Task<void> command = run(_screen);
                // A QCoro task can be moved but not copied, so the started command is handed over
                // to the screen here.
                _screen._start(std::move(command));
            }
        });
        rows->addWidget(row.widget);
        // Remembered so that _setRowsEnabled can restyle the rows as one group.
        _rows << row;
    }
    column->addWidget(_maintenance);

    // Firmware, for every frame.
    QVBoxLayout* firmware = nullptr;
    QFrame* firmwareCard = sectionCard(this, firmware);
    firmware->setSpacing(6);
    firmware->addWidget(heading(QStringLiteral("FIRMWARE"), firmwareCard));
    // The label is empty until the refresh() at the end of the constructor writes the firmware
    // version into it.
    _firmware = actionRow(QString(), QStringLiteral("Check for update"), QStringLiteral("Open the firmware window"),
                          firmwareCard);
    _firmware.label->setObjectName(QStringLiteral("firmwareVersionLabel"));
    // Called directly rather than through `_start`: opening the dialog is an ordinary function
    // that returns at once, not a task.
    connect(_firmware.action, &QPushButton::clicked, this, [this] {
        if (_screen.isOpen())
            _screen._showFirmwareSettingsDialog();
    });
    firmware->addWidget(_firmware.widget);
    auto* modelRow = new QHBoxLayout;
    modelRow->setContentsMargins(0, 6, 0, 6);
    modelRow->addWidget(styledLabel(QStringLiteral("Model"), theme::TextRole::BodyMedium, textAt(0.85), firmwareCard),
                        1);
    _model = styledLabel(QString(), theme::TextRole::BodyMedium, textAt(0.85), firmwareCard, false);
    _model->setObjectName(QStringLiteral("modelValue"));
    modelRow->addWidget(_model);
    firmware->addLayout(modelRow);
    auto* previewRow = new QHBoxLayout;
    previewRow->setContentsMargins(0, 6, 0, 6);
    previewRow->addWidget(
        styledLabel(QStringLiteral("Preview builds"), theme::TextRole::BodyMedium, textAt(0.85), firmwareCard), 1);
    _preview = new ToggleSwitch(firmwareCard);
    _preview->setObjectName(QStringLiteral("previewBuildsSwitch"));
    _preview->setOnColor(QColor::fromRgba(theme::kPurple));
    _preview->setToolTip(QStringLiteral("Offer this frame newer preview firmware builds"));
    // `on` is the state the user just chose. It is copied into the change function, which
    // therefore doesn't depend on this handler still running when the record is edited.
    connect(_preview, &ToggleSwitch::clicked, this, [this](bool on) {
        if (!_screen.isOpen())
            return;
        _screen._start(_screen._changeFrame([on](FrameConfig& frame) { frame.enablePreviewBuilds = on; }));
    });
    previewRow->addWidget(_preview);
    firmware->addLayout(previewRow);
    column->addWidget(firmwareCard);

    _remove = new QPushButton(QStringLiteral("Remove frame…"), this);
    _remove->setObjectName(QStringLiteral("removeFrameButton"));
    _remove->setCursor(Qt::PointingHandCursor);
    _remove->setToolTip(QStringLiteral("Take this frame off the list"));
    _remove->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 8px 12px;"
                       " font-size: 14px; font-weight: 600; }"
                       "QPushButton:hover, QPushButton:focus { outline: none; text-decoration: underline; }")
            .arg(theme::rgba(theme::kError, 1.0)));
    connect(_remove, &QPushButton::clicked, this, [this] {
        if (_screen.isOpen())
            _screen._start(_screen._confirmRemoveFrame());
    });
    column->addWidget(_remove, 0, Qt::AlignHCenter);
    // Takes the height left over, so the sections keep together at the top on a tall window.
    column->addStretch(1);

    refresh();
}

// Anything other than "landscape" gives the portrait chip, so the result is never null once the
// tab is built. That differs from refresh(), which highlights neither chip for an unknown value:
// "square" returns the portrait chip here, though it is not drawn as chosen.
QPushButton* SettingsTab::orientationChip(const QString& value) const
{
    return value == QLatin1String("landscape") ? _landscape : _portrait;
}

// Compares the screen's state with what is already drawn and touches the costly parts, style
// sheets above all, only on a difference. This matters because it runs on every redraw.
// `_shownOrientation`, `_shownStyle` and the labels' own texts serve as the memory of what was
// drawn.
void SettingsTab::refresh()
{
    const FrameConfig& frame = _screen._frame;
    const bool home = frame.mode == FrameMode::home;

    if (_shownOrientation != frame.orientation) {
        _shownOrientation = frame.orientation;
        styleOrientationChip(_portrait, QStringLiteral("crop_portrait"),
                             frame.orientation == QLatin1String("portrait"));
        styleOrientationChip(_landscape, QStringLiteral("crop_landscape"),
                             frame.orientation == QLatin1String("landscape"));
    }

    _displayStyle->setVisible(home);
    // 0 is colour and 1 is black and white. `_shownStyle` starts at -1, which matches neither, so
    // the first refresh of a home frame draws the section. While the frame is not a home frame the
    // memory stays as it was, and a change made meanwhile is drawn when the section returns.
    const int style = frame.blackAndWhite ? 1 : 0;
    if (home && style != _shownStyle) {
        _shownStyle = style;
        _caption->setText(frame.blackAndWhite ? QStringLiteral("Photos render in black & white")
                                              : QStringLiteral("Photos render in full color"));
        styleChoiceChip(_color, !frame.blackAndWhite);
        styleChoiceChip(_blackAndWhite, frame.blackAndWhite);
    }

    // Maintenance and display style exclude each other: a home frame shows the style section, any
    // other frame shows this card. For a home frame the rows are left as they were, since nobody
    // can see them.
    _maintenance->setVisible(!home);
    if (!home) {
        // On another frame's access point the note says whose it is: joining Wi-Fi alone is not the fix.
        const FrameDetailController& controller = _screen.controller();
        // The cases are tried from the most specific: another frame known by name, then an access
        // point that can't be told apart, then the plain request to connect. The note is written
        // even when the rows are about to be enabled, in which case _setRowsEnabled hides it.
        const QString note = controller.onOtherFramesAccessPoint() ? onOtherFrameLine(controller.otherFrameName())
                             : controller.onUnidentifiedAccessPoint()
                                 ? unidentifiedFrameLine()
                                 : QStringLiteral("Connect to the frame to use these");
        if (_maintenanceNote->text() != note)
            _maintenanceNote->setText(note);
        // The rows are commands: only this frame's own access point takes them.
        _setRowsEnabled(controller.onThisFramesAccessPoint());
    }

    const QString version = firmwareRowLabel(_screen._firmwareVersion, frame.lastKnownFirmwareVersion);
    if (_firmware.label->text() != version)
        _firmware.label->setText(version);
    // An unknown panel key gives no model, and the placeholder text is then shown fainter, at 0.4
    // instead of 0.85. The opacity may be set inside the text comparison because it changes only
    // along with the text.
    const std::optional<QString> model = panelModelName(frame.displayModelKey);
    const QString modelText = model ? *model : kModelUnknownText;
    if (_model->text() != modelText) {
        _model->setText(modelText);
        setTextOpacity(_model, model ? 0.85 : 0.4);
    }
    // Set on each refresh without a comparison, so the switch follows the record: if a click moved
    // it but the save did not change the record, the next redraw puts it back.
    _preview->setChecked(frame.enablePreviewBuilds);
}

// Switches the rows as a group and shows the note exactly while they are disabled. `_rowsEnabled`
// starts as true, the same as a possible first argument, so `_rowsStyled` is what lets the first
// call through: without it a first call with true would return early and leave the note visible.
void SettingsTab::_setRowsEnabled(bool enabled)
{
    if (_rowsStyled && enabled == _rowsEnabled)
        return;
    _rowsStyled = true;
    _rowsEnabled = enabled;
    _maintenanceNote->setVisible(!enabled);
    for (const Row& row : _rows) {
        setTextOpacity(row.label, enabled ? 0.85 : 0.35);
        styleAction(row.action, enabled);
        // The style sheet only greys the text; this is what stops mouse and keyboard from pressing
        // the button.
        row.action->setEnabled(enabled);
        row.action->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }
}

void SettingsTab::_onOrientation(const QString& value)
{
    if (!_screen.isOpen())
        return;
    // Saved again even when unchanged: the frame is told its settings anew.
    _screen._start(_screen._changeFrame([value](FrameConfig& frame) { frame.orientation = value; }));
}

void SettingsTab::_onDisplayStyle(bool blackAndWhite)
{
    // Choosing the style the frame already has saves nothing, unlike a click on the current
    // orientation. The redraw brings the chips back in line with the record.
    if (!_screen.isOpen() || _screen._frame.blackAndWhite == blackAndWhite) {
        refresh();
        return;
    }
    _screen._start(_screen._setBlackAndWhite(blackAndWhite));
}

// --- the screen's settings operations ----------------------------------------------------

void FrameDetailScreen::_showFirmwareSettingsDialog()
{
    // The callbacks belong to the dialog and may be called after this page is gone. The QPointer
    // turns null when the page is destroyed, so each callback tests it before use.
    QPointer<FrameDetailScreen> self(this);
    FirmwareDialogCallbacks callbacks;
    // The outer lambda is an ordinary function that calls a coroutine lambda without captures.
    // What the coroutine needs is passed as parameters, which are stored in its own frame;
    // captures would live in the callback object and could disappear with the dialog while the
    // save is still waiting.
    callbacks.onFrameUpdated = [self](FrameConfig config) -> QCoro::Task<void> {
        // The dialog goes on whatever the save did; a refusal shows on the page.
        return [](QPointer<FrameDetailScreen> screen, FrameConfig config) -> QCoro::Task<void> {
            if (!screen || !screen->isOpen())
                co_return;
            try {
                // The dialog holds the frame as it was when it opened; it changes only the preview switch.
                const bool preview = config.enablePreviewBuilds;
                // Only the switch's value is carried into the page's current record. Saving the
                // dialog's whole copy would overwrite changes made since it opened, such as a new
                // orientation.
                QCoro::Task<void> saving =
                    screen->_changeFrame([preview](FrameConfig& frame) { frame.enablePreviewBuilds = preview; });
                co_await std::move(saving);
            } catch (const std::exception& e) {
                // Taken from the exception first, then used on either path. The page may have gone
                // during the wait, so it is tested again: a living page reports the failure
                // itself, otherwise it goes to the general error report.
                const QString error = QString::fromUtf8(e.what());
                if (screen)
                    screen->_reportFailure(error);
                else
                    reportUncaught(error, currentStackTrace());
            }
        }(self, std::move(config));
    };
    // The dialog awaits a task whatever happens, so with the page gone it gets one that finishes
    // with `failed` instead of an empty task.
    callbacks.onUpdate = [self]() -> QCoro::Task<FirmwareUpdateOutcome> {
        return self ? self->_updateFirmware()
                    : []() -> QCoro::Task<FirmwareUpdateOutcome> { co_return FirmwareUpdateOutcome::failed; }();
    };
    // The same arrangement with a plain bool: false stands for a reflash that did not happen
    // because the page is gone.
    callbacks.onForceReflash = [self](bool allowDowngrade) -> QCoro::Task<bool> {
        return self ? self->_forceReflashFirmware(allowDowngrade) : []() -> QCoro::Task<bool> { co_return false; }();
    };
    // The guide runs over the dialog, which stays open underneath.
    callbacks.onConnect = [self]() -> QCoro::Task<void> {
        return [](QPointer<FrameDetailScreen> screen) -> QCoro::Task<void> {
            if (!screen || !screen->isOpen())
                co_return;
            // The guide's yes or no is not needed here; the wait matters, since the dialog's step
            // ends only when the guide does.
            QCoro::Task<bool> guiding = screen->_showConnectGuideAndReturnResult();
            co_await std::move(guiding);
        }(self);
    };
    auto* dialog = new FirmwareDialog(_services.firmwareCache(), _frame, _connectionContext, _firmwareVersion,
                                      std::move(callbacks), _seams.firmwareDialog, window());
    dialog->setObjectName(QStringLiteral("settingsFirmwareDialog"));
    // open() does not block, so this function returns while the dialog is still up. Nothing here
    // keeps the pointer; the dialog deletes itself when closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

QCoro::Task<void> FrameDetailScreen::_confirmRemoveFrame()
{
    // Asks, removes the frame on this computer, tells the remote server, then closes the page, in
    // that order. Each co_await lets other events run, and the page may be destroyed meanwhile,
    // hence the repeated tests of `self` before members are used.
    QPointer<FrameDetailScreen> self(this);
    // Taken before the first wait. The later steps reach the frame list and the server through
    // this local object rather than through `_services`, a member that goes away with the page.
    auto hold = _services.hold();
    QCoro::Task<bool> asking =
        ConfirmDialog::ask(this, kRemoveFrameTitle, removeFrameQuestion(_frame), QStringLiteral("Remove"),
                           ConfirmDialog::Look{QStringLiteral("delete"), theme::kError, theme::kError});
    const bool yes = co_await std::move(asking);
    // A "no", a destroyed page and a closed page all end here, before anything has been removed.
    // `self` is tested before isOpen(), which needs a living page.
    if (!yes || !self || !isOpen())
        co_return;
    // Copied while the page is known to exist; the server call after the next wait must not read
    // `_frame`.
    const QString id = _frame.id;
    // A refused save ends the removal here: the page stays and reports it.
    QCoro::Task<void> removing = hold.frames->removeFrame(id);
    // There is deliberately no test of the page after this wait: once the frame is off this
    // computer, the server has to be told even if the page has closed.
    co_await std::move(removing);
    // The remote server hears of it now, or once it answers.
    QCoro::Task<FrameChangeSent> telling = hold.serverHandle->removeFrameFromServer(id);
    const FrameChangeSent outcome = co_await std::move(telling);
    // A change that was not sent does not undo the local removal; it is logged and the steps below
    // still run.
    if (!outcome.isSent())
        log(QStringLiteral("Failed to delete frame from remote server: ") + outcome.reason);
    if (!self)
        co_return;
    // Shown only when the change is queued for later, with the reason in place of %1.
    if (outcome.waits())
        WindowNotice::show(this, Notice::caution(QStringLiteral("Removed from this computer · %1: Tavelo removes it "
                                                                "there once it answers")
                                                     .arg(outcome.reason)));
    // Kept as the last step, because whoever receives it may take the page away; nothing after it
    // touches the page.
    emit closeRequested();
}

} // namespace tavelo
