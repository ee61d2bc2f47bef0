// The Schedule tab and the schedule operations of a frame's screen: a
// standalone frame's live "/schedule" changes, a home frame's record edits,
// and the hour picker both use.

#include "tavelo_desktop/screens/frame_detail/schedule_tab.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/logic/remote_frame_reconciliation.h"
#include "tavelo_desktop/logic/schedule_rules.h"
#include "tavelo_desktop/screens/frame_detail/frame_commands.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_controller.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_screen.h"
#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_desktop/widgets/dialog_answer.h"
#include "tavelo_desktop/widgets/flow_layout.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/toggle_switch.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/text_format.h"

#include <QDialog>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavelo {

namespace {

// In milliseconds, so ten seconds for the "/schedule" post. A timeout gets its own message in
// _updateStandaloneSchedule(), apart from other failures to reach the frame.
constexpr int kScheduleTimeoutMs = 10000;

void log(const QString& message) { logLine(QStringLiteral("FrameDetail"), message); }

// Takes the theme's text colour and replaces its alpha, so opacity must lie between 0.0 and 1.0.
QColor textAt(qreal opacity)
{
    QColor c = QColor::fromRgba(theme::kText);
    c.setAlphaF(opacity);
    return c;
}

// Makes one of the two hour buttons. It starts without text, because refresh() writes the hour
// into it, and the minimum width keeps a short hour from shrinking it below 120 pixels.
QPushButton* timeButton(const QString& icon, const QString& objectName, const QString& tooltip, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(objectName);
    button->setIcon(theme::icon(icon, QColor::fromRgba(theme::kAccent)));
    button->setIconSize(QSize(18, 18));
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(tooltip);
    button->setMinimumWidth(120);
    button->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: "
                       "10px; padding: 10px 18px; font-size: 16px; font-weight: 600; }"
                       "QPushButton:hover { border-color: %4; }"
                       "QPushButton:focus { outline: none; border-color: %4; }")
            .arg(theme::rgba(theme::kText, 0.92), theme::rgba(theme::kTileFill, 1.0), theme::rgba(theme::kText, 0.1),
                 theme::rgba(theme::kAccent, 0.7)));
    return button;
}

} // namespace

// --- shared pieces of the frame's tabs -------------------------------------------------

QVBoxLayout* tabColumn(QWidget* tab, const QString& icon, const QString& title)
{
    // Handing the tab to the layout's constructor installs the layout on it, so the tab must not
    // have a layout yet.
    auto* column = new QVBoxLayout(tab);
    column->setContentsMargins(0, 16, 8, 24);
    column->setSpacing(16);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(iconLabel(icon, QColor::fromRgba(theme::kAccent), 22, tab));
    // The stretch of 1 gives the title the spare width, which keeps the icon at the left edge.
    row->addWidget(styledLabel(title, theme::TextRole::TitleLarge, QColor::fromRgba(theme::kText), tab, false), 1);
    column->addLayout(row);
    return column;
}

// Returns the card and hands its layout back through column, overwriting whatever that pointer
// held. The layout belongs to the card, so callers add to it but do not delete it.
QFrame* sectionCard(QWidget* parent, QVBoxLayout*& column)
{
    auto* card = new QFrame(parent);
    // The style sheet below selects by this name. With an ID selector the border and background
    // stay on the card and do not spread to the labels and buttons inside it, so the two names
    // must change together.
    card->setObjectName(QStringLiteral("settingSection"));
    card->setStyleSheet(QStringLiteral("#settingSection { background: %1; border: 1px solid %2; border-radius: 12px; }")
                            .arg(theme::rgba(theme::kTileFill, 0.45), theme::rgba(theme::kText, 0.06)));
    column = new QVBoxLayout(card);
    column->setContentsMargins(18, 14, 18, 14);
    return card;
}

// Wraps content in a titled card. The content may come without a parent, as both sections of the
// tab do; it becomes a child of the card here and is deleted along with it.
QWidget* settingSection(const QString& title, QWidget* content, QWidget* parent)
{
    QVBoxLayout* column = nullptr;
    QFrame* card = sectionCard(parent, column);
    column->setSpacing(12);
    QLabel* heading = styledLabel(title, theme::TextRole::TitleSmall, textAt(0.85), card, false);
    heading->setObjectName(QStringLiteral("sectionTitle"));
    column->addWidget(heading);
    content->setParent(card);
    column->addWidget(content);
    return card;
}

// Sets the look and the "selected" property in one step. selectedIntervalLabel() reads only the
// property, so a chip restyled by other means would report the wrong choice.
void styleChoiceChip(QPushButton* chip, bool selected)
{
    chip->setProperty("selected", selected);
    chip->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 15px;"
                       " padding: 6px 16px; font-size: 14px; font-weight: %4; }"
                       "QPushButton:hover { border-color: %5; }"
                       "QPushButton:focus { outline: none; border-color: %5; }")
            .arg(selected ? theme::rgba(theme::kAccent, 1.0) : theme::rgba(theme::kText, 0.8),
                 selected ? theme::rgba(theme::kAccent, 0.16) : theme::rgba(theme::kTileFill, 1.0),
                 selected ? theme::rgba(theme::kAccent, 1.0) : theme::rgba(theme::kText, 0.1),
                 selected ? QStringLiteral("700") : QStringLiteral("500"), theme::rgba(theme::kAccent, 0.7)));
}

// Builds the picker, waits for it and answers an hour from 0 to 23, or nothing when it is
// dismissed. The title is taken by value so that it lives in the coroutine itself, and parent is
// used only before the wait, so it may go away while the picker is open.
QCoro::Task<std::optional<int>> askHour(QWidget* parent, QString title, int currentHour)
{
    // A popup: a click anywhere outside it closes it without an hour.
    auto* dialog = new QDialog(parent ? parent->window() : nullptr, Qt::Popup);
    dialog->setObjectName(QStringLiteral("hourPickerDialog"));
    dialog->setWindowTitle(title);
    dialog->setAttribute(Qt::WA_StyledBackground);
    // The closing click stays with the picker: it must not also press a chip behind it.
    dialog->setAttribute(Qt::WA_NoMouseReplay);
    dialog->setStyleSheet(
        QStringLiteral("#hourPickerDialog { background: %1; border: 1px solid %2; border-radius: 12px; }")
            .arg(theme::rgba(theme::kPanelSurface, 1.0), theme::rgba(theme::kText, 0.12)));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(22, 18, 22, 14);
    layout->setSpacing(10);
    layout->addWidget(styledLabel(title, theme::TextRole::TitleMedium, QColor::fromRgba(theme::kText), dialog, false));

    // Stays null when currentHour is in neither group; the focus then goes to Cancel instead of a
    // chip.
    QPushButton* current = nullptr;
    // Adds a heading and a grid of chips for one list of hours. It captures the locals by
    // reference, so it may only be called here, before the coroutine's locals end, and not be kept
    // for later.
    const auto group = [&](const QString& name, const QList<int>& hours) {
        layout->addWidget(styledLabel(name, theme::TextRole::LabelLarge, textAt(0.6), dialog, false));
        auto* grid = new QGridLayout;
        grid->setHorizontalSpacing(6);
        grid->setVerticalSpacing(6);
        for (int i = 0; i < hours.size(); ++i) {
            const int hour = hours[i];
            const bool on = hour == currentHour;
            auto* chip = new QPushButton(hourLabel(hour), dialog);
            chip->setObjectName(QStringLiteral("hourChip"));
            chip->setProperty("hour", hour);
            chip->setProperty("selected", on);
            // Push buttons in a dialog are auto-default unless told otherwise, which would let
            // Enter press one. With this off, the focused chip is pressed by Space or a click.
            chip->setAutoDefault(false);
            chip->setCursor(Qt::PointingHandCursor);
            chip->setMinimumWidth(68);
            chip->setStyleSheet(
                QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid transparent;"
                               " border-radius: 8px; padding: 7px 6px; font-size: 14px; font-weight: %3; }"
                               "QPushButton:hover, QPushButton:focus { outline: none; border-color: %4; }")
                    .arg(on ? theme::rgba(theme::kOnAccent, 1.0) : theme::rgba(theme::kText, 0.85),
                         on ? theme::rgba(theme::kAccent, 1.0) : theme::rgba(theme::kWindowBackground, 1.0),
                         on ? QStringLiteral("700") : QStringLiteral("500"), theme::rgba(theme::kAccent, 0.7)));
            // done(0) is the rejection, so an hour answers one above itself.
            QObject::connect(chip, &QPushButton::clicked, dialog, [dialog, hour] { dialog->done(hour + 1); });
            // Six chips to a row: index 7 lands in row 1, column 1.
            grid->addWidget(chip, i / 6, i % 6);
            if (on)
                current = chip;
        }
        layout->addLayout(grid);
    };
    group(QStringLiteral("Morning"), morningHours());
    group(QStringLiteral("Evening"), eveningHours());

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    cancel->setObjectName(QStringLiteral("hourPickerCancel"));
    cancel->setFlat(true);
    cancel->setAutoDefault(false);
    cancel->setCursor(Qt::PointingHandCursor);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    actions->addWidget(cancel);
    layout->addLayout(actions);

    // The size must be final before the move below, which uses half the width and height to centre
    // the picker.
    dialog->adjustSize();
    if (QWidget* window = parent ? parent->window() : nullptr) {
        // Worked in screen coordinates, since a popup is a window of its own. With the window's
        // centre at (800, 500) and a picker of 460 by 380, the picker moves to (570, 310).
        const QPoint centre = window->mapToGlobal(window->rect().center());
        dialog->move(centre - QPoint(dialog->width() / 2, dialog->height() / 2));
    }
    (current ? static_cast<QWidget*>(current) : cancel)->setFocus();
    QCoro::Task<int> answering = openAndWait(dialog);
    const int result = co_await std::move(answering);
    // Undoes the shift made by the chips. Midnight arrives as 1 and leaves as 0, hour 23 arrives
    // as 24, and a rejection arrives as 0 and becomes no answer.
    if (result < 1 || result > 24)
        co_return std::nullopt;
    co_return result - 1;
}

// --- the tab --------------------------------------------------------------------------

ScheduleTab::ScheduleTab(FrameDetailScreen& screen, QWidget* parent) : QWidget(parent), _screen(screen)
{
    setObjectName(QStringLiteral("scheduleTab"));
    QVBoxLayout* column = tabColumn(this, QStringLiteral("schedule"), QStringLiteral("Schedule"));

    // Holds both sections in one widget so that refresh() can dim and disable them together. The
    // status line and the pending note stay outside it and remain readable when the controls are
    // off.
    _groups = new QWidget(this);
    _groups->setObjectName(QStringLiteral("scheduleGroups"));
    auto* groupsColumn = new QVBoxLayout(_groups);
    groupsColumn->setContentsMargins(0, 0, 0, 0);
    groupsColumn->setSpacing(16);

    // Change picture every: one chip per interval.
    auto* chips = new QWidget;
    auto* flow = new FlowLayout(chips, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    for (const IntervalChoice& choice : intervalChoices()) {
        auto* chip = new QPushButton(QString::fromLatin1(choice.label), chips);
        chip->setObjectName(QStringLiteral("intervalChip"));
        // refresh() finds the chip to highlight by comparing this number with the current
        // interval, not by the label.
        chip->setProperty("minutes", choice.minutes);
        chip->setCursor(Qt::PointingHandCursor);
        styleChoiceChip(chip, false);
        // Copied so that the click handler holds its own number; choice is a loop reference and is
        // gone by the time anyone clicks.
        const int minutes = choice.minutes;
        connect(chip, &QPushButton::clicked, this, [this, minutes] { _onInterval(minutes); });
        flow->addWidget(chip);
        _chips << chip;
    }
    groupsColumn->addWidget(settingSection(QStringLiteral("Change picture every"), chips, _groups));

    // Wake hours: the all-day switch, and the two hours while it is off.
    auto* hours = new QWidget;
    auto* hoursColumn = new QVBoxLayout(hours);
    hoursColumn->setContentsMargins(0, 0, 0, 0);
    hoursColumn->setSpacing(10);
    auto* allDayRow = new QHBoxLayout;
    allDayRow->addWidget(
        styledLabel(QStringLiteral("Run 24 Hours"), theme::TextRole::BodyLarge, textAt(0.9), hours, false), 1);
    _allDay = new ToggleSwitch(hours);
    _allDay->setObjectName(QStringLiteral("runAllDaySwitch"));
    _allDay->setToolTip(QStringLiteral("Keep the frame awake around the clock"));
    connect(_allDay, &ToggleSwitch::clicked, this, [this](bool on) { _onRunAllDay(on); });
    allDayRow->addWidget(_allDay);
    hoursColumn->addLayout(allDayRow);

    // The notes, like the time row below, sit in a widget of their own because a plain layout
    // cannot be hidden, and refresh() hides both while the frame runs all day.
    _hoursNotes = new QWidget(hours);
    auto* notes = new QVBoxLayout(_hoursNotes);
    notes->setContentsMargins(0, 0, 0, 0);
    notes->setSpacing(2);
    notes->addWidget(styledLabel(QStringLiteral("Frame sleeps outside these hours"), theme::TextRole::BodyMedium,
                                 textAt(0.7), _hoursNotes));
    notes->addWidget(styledLabel(QStringLiteral("Start and end use whole hours only."), theme::TextRole::BodySmall,
                                 textAt(0.5), _hoursNotes));
    hoursColumn->addWidget(_hoursNotes);

    _timeRow = new QWidget(hours);
    auto* times = new QHBoxLayout(_timeRow);
    times->setContentsMargins(0, 4, 0, 0);
    times->setSpacing(12);
    _wake = timeButton(QStringLiteral("light_mode"), QStringLiteral("wakeTimeButton"),
                       QStringLiteral("Choose when the frame wakes"), _timeRow);
    _sleep = timeButton(QStringLiteral("bedtime"), QStringLiteral("sleepTimeButton"),
                        QStringLiteral("Choose when the frame goes to sleep"), _timeRow);
    // Both buttons share one handler; true stands for the wake hour and false for the sleep hour.
    connect(_wake, &QPushButton::clicked, this, [this] { _onTime(true); });
    connect(_sleep, &QPushButton::clicked, this, [this] { _onTime(false); });
    times->addWidget(_wake);
    times->addWidget(styledLabel(QStringLiteral("to"), theme::TextRole::BodyLarge, textAt(0.6), _timeRow, false));
    times->addWidget(_sleep);
    times->addStretch(1);
    hoursColumn->addWidget(_timeRow);
    groupsColumn->addWidget(settingSection(QStringLiteral("Wake hours"), hours, _groups));
    column->addWidget(_groups);

    _status = styledLabel(QString(), theme::TextRole::BodyMedium, textAt(0.5), this);
    _status->setObjectName(QStringLiteral("scheduleStatus"));
    column->addWidget(_status);

    // The icon and the note share one widget so that they appear and disappear together.
    _pendingRow = new QWidget(this);
    auto* pending = new QHBoxLayout(_pendingRow);
    pending->setContentsMargins(0, 0, 0, 0);
    pending->setSpacing(8);
    pending->addWidget(iconLabel(QStringLiteral("pending"), QColor::fromRgba(theme::kOrange), 18, _pendingRow), 0,
                       Qt::AlignTop);
    _pending = styledLabel(QString(), theme::TextRole::BodyMedium, QColor::fromRgba(theme::kOrange), _pendingRow);
    _pending->setObjectName(QStringLiteral("settingsPendingNote"));
    pending->addWidget(_pending, 1);
    column->addWidget(_pendingRow);
    column->addStretch(1);

    // Must stay last: it writes to the widgets made above. It also reads the screen's frame,
    // schedule values and services, so those have to be ready before the tab is built.
    refresh();
}

// Empty when no chip is marked, which happens when the current interval matches none of the
// offered choices.
QString ScheduleTab::selectedIntervalLabel() const
{
    for (QPushButton* chip : _chips)
        if (chip->property("selected").toBool())
            return chip->text();
    return {};
}

// Draws everything from the screen's current state and keeps only what it last showed, so it can
// be called at any time and as often as needed. Restyling and the opacity effect are skipped when
// nothing about them changed.
void ScheduleTab::refresh()
{
    const FrameConfig& frame = _screen._frame;
    const bool standalone = frame.mode == FrameMode::standalone;
    const bool live = _screen._onFramesAccessPoint();

    // A standalone frame shows the values the screen holds for it, while a home frame shows those
    // of its record. The hours below follow the same split.
    const int interval = standalone ? _screen._updateIntervalMinutes : frame.effectiveIntervalMinutes();
    // The flag covers the first call. Without it, an interval that happened to equal the initial
    // value of _shownInterval would leave every chip unmarked.
    if (!_shownIntervalSet || _shownInterval != interval) {
        _shownIntervalSet = true;
        _shownInterval = interval;
        for (QPushButton* chip : _chips)
            styleChoiceChip(chip, chip->property("minutes").toInt() == interval);
    }

    bool allDay = false;
    QString wake;
    QString sleep;
    if (standalone) {
        // A standalone frame has no all-day flag here, so the answer comes from its two hours. A
        // home frame has one in reverse: all day means that scheduling is off.
        allDay = runsAllDay(_screen._wakeHourStart, _screen._wakeHourEnd);
        wake = hourTimeText(_screen._wakeHourStart);
        sleep = hourTimeText(_screen._wakeHourEnd);
    } else {
        allDay = !frame.schedulingEnabled;
        // These defaults are only shown for a record without times; nothing is written back to it
        // here.
        wake = frame.wakeTime.value_or(QStringLiteral("07:00"));
        sleep = frame.sleepTime.value_or(QStringLiteral("23:00"));
    }
    _allDay->setChecked(allDay);
    _hoursNotes->setVisible(!allDay);
    _timeRow->setVisible(!allDay);
    _wake->setText(format12Hour(wake));
    _sleep->setText(format12Hour(sleep));

    // A standalone frame's schedule is only edited on its own access point.
    const bool dimmed = standalone && !live;
    // Acts only when the state flips, so repeated refreshes do not build a new effect each time.
    if (dimmed != _dimmed) {
        _dimmed = dimmed;
        if (dimmed) {
            auto* effect = new QGraphicsOpacityEffect(_groups);
            effect->setOpacity(0.5);
            // The widget takes ownership of the effect. Setting null in the other branch removes
            // and deletes it, so neither branch needs a delete of its own.
            _groups->setGraphicsEffect(effect);
        } else {
            _groups->setGraphicsEffect(nullptr);
        }
    }
    // A home frame's controls are always enabled. A standalone frame's need its access point and
    // no update under way, which also blocks a second click until the first has been answered.
    _groups->setEnabled(!standalone || (live && !_screen._isUpdatingSchedule));

    _status->setVisible(standalone);
    if (standalone) {
        QString text;
        QString colour = theme::rgba(theme::kText, 0.5);
        if (!live) {
            text = QStringLiteral("Connect to the frame to change its schedule");
        } else if (_screen._isUpdatingSchedule) {
            text = QStringLiteral("Applying…");
            colour = theme::rgba(theme::kText, 0.7);
        } else {
            text = QStringLiteral("Changes apply to the frame immediately");
            colour = theme::rgba(theme::kAccent, 1.0);
        }
        // Comparing the text alone is enough because each of the three messages has a single
        // colour. A message that could appear in two colours would need the colour compared as
        // well.
        if (_status->text() != text) {
            _status->setText(text);
            _status->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
        }
    }

    // Stays empty for a standalone frame, for a home frame without a status, and when the status
    // has nothing to report; the row is hidden in each case.
    std::optional<QString> pending;
    if (!standalone)
        if (const auto status = _screen._services.photoServer().getFrameStatus(frame.id))
            pending = status->settingsPendingText(_screen._services.clock().now());
    _pendingRow->setVisible(pending.has_value());
    if (pending && _pending->text() != *pending)
        _pending->setText(*pending);
}

// A standalone frame gets its whole schedule at once, so the present hours go along with the new
// interval. For a home frame only the record is changed.
void ScheduleTab::_onInterval(int minutes)
{
    if (!_screen.isOpen())
        return;
    if (_screen._frame.mode == FrameMode::standalone) {
        _screen._start(_screen._updateStandaloneSchedule(_screen._wakeHourStart, _screen._wakeHourEnd, minutes));
        return;
    }
    _screen._start(_screen._changeFrame([minutes](FrameConfig& frame) { frame = withInterval(frame, minutes); }));
}

void ScheduleTab::_onRunAllDay(bool on)
{
    if (!_screen.isOpen())
        return;
    if (_screen._frame.mode == FrameMode::standalone) {
        // The switch shows what the frame runs, not the click, until the frame answers.
        refresh();
        // On sends 0 to 24 and off sends 7 to 23, the same hours refresh() shows for a home frame
        // without times. Earlier hours are not remembered: a frame set to 9 to 21 comes back as 7
        // to 23 after all day is switched on and off.
        _screen._start(_screen._updateStandaloneSchedule(on ? 0 : 7, on ? 24 : 23, _screen._updateIntervalMinutes));
        return;
    }
    _screen._start(_screen._setRunAllDay(on));
}

// Either path opens the same hour picker; they differ in whether the answer is sent to the frame
// or saved in its record.
void ScheduleTab::_onTime(bool isWake)
{
    if (!_screen.isOpen())
        return;
    if (_screen._frame.mode == FrameMode::standalone)
        _screen._start(_screen._pickStandaloneHour(isWake));
    else
        _screen._start(_screen._pickTime(isWake));
}

// --- the screen's schedule operations ---------------------------------------------------

bool FrameDetailScreen::_onFramesAccessPoint() const
{
    // Being in direct transfer is not enough, since the computer may be on the access point of a
    // different frame.
    return _connectionContext.mode == ConnectionMode::directTransfer && !_connectedToOtherFrame();
}

QCoro::Task<std::optional<int>> FrameDetailScreen::_pickHourDialog(QString title, int currentHour)
{
    QCoro::Task<std::optional<int>> asking = askHour(this, std::move(title), currentHour);
    co_return co_await std::move(asking);
}

QCoro::Task<void> FrameDetailScreen::_pickStandaloneHour(bool isWake)
{
    // The screen can be deleted while the picker is open. This pointer then turns null and must be
    // checked before any member is touched after the wait.
    QPointer<FrameDetailScreen> self(this);
    QCoro::Task<std::optional<int>> asking = _pickHourDialog(
        isWake ? QStringLiteral("Wake Time") : QStringLiteral("Sleep Time"), isWake ? _wakeHourStart : _wakeHourEnd);
    const std::optional<int> hour = co_await std::move(asking);
    // The computer may have left the access point while the picker was open.
    if (!hour || !self || !isOpen() || !_onFramesAccessPoint())
        co_return;
    // The other hour and the interval are read now, not when the picker opened, so a value that
    // changed meanwhile is kept. With 7 to 23 in force, picking 9 as the wake hour sends 9 to 23.
    QCoro::Task<void> sending = _updateStandaloneSchedule(isWake ? *hour : _wakeHourStart,
                                                          isWake ? _wakeHourEnd : *hour, _updateIntervalMinutes);
    co_await std::move(sending);
}

// Opens the frame, posts the three values and, when the answer holds a schedule, takes that over
// into the screen, the controller and the record. Each wait may outlast the screen, so self is
// checked again after it.
QCoro::Task<void> FrameDetailScreen::_updateStandaloneSchedule(int start, int end, int interval)
{
    // The flag works as a lock: a call made while another is under way ends without sending. There
    // is no wait between this test and setting the flag, so two calls on the same thread cannot
    // both get through.
    if (_isUpdatingSchedule)
        co_return;
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    _isUpdatingSchedule = true;
    // Shows the new state at once, with the controls disabled, instead of after the frame has
    // answered.
    _redraw();
    // Another frame would take this frame's schedule as its own.
    QCoro::Task<FramePass> opening = _openFrame(FrameAct::send, QStringLiteral("Schedule"));
    const FramePass pass = co_await std::move(opening);
    if (!self)
        co_return;
    // The refusal is explained to the user and the flag is released, so that the controls can be
    // used again on an open screen.
    if (!pass.mayGo()) {
        _showRefusal(pass);
        if (isOpen()) {
            _isUpdatingSchedule = false;
            _redraw();
        }
        co_return;
    }

    // Kept for two later uses: appliedSchedule() reads the answer against it, and it is what the
    // record gets when the frame's identity is not certain.
    const HourSchedule sent{start, end, interval};
    // All three values go in each request, even when one changed. Picking 9 in a 7 to 23 schedule
    // with a 60 minute interval gives wake_hour_start 9, wake_hour_end 23 and
    // update_interval_minutes 60.
    Json body = Json::object();
    body["wake_hour_start"] = start;
    body["wake_hour_end"] = end;
    body["update_interval_minutes"] = interval;
    QCoro::Task<ApAnswer> posting = pass.client->postJson(QStringLiteral("/schedule"), body, kScheduleTimeoutMs);
    const ApAnswer answer = co_await std::move(posting);
    // Short for "the screen still exists and is open". No wait follows in this method, so the
    // value is still good for the steps below.
    const bool shown = self && isOpen();

    // Filled only when the answer holds a schedule and the screen is shown; whether it is filled
    // picks the success or the failure branch below.
    std::optional<HourSchedule> applied;
    QString failure;
    if (answer.ok() && shown) {
        applied = appliedSchedule(answer.body, sent);
        if (!applied)
            failure = QStringLiteral("The frame's answer is not a schedule");
    } else if (answer.status != 0) {
        failure = QStringLiteral("Failed: %1").arg(answer.status);
    } else if (answer.timedOut) {
        // The status is 0 here, so the failure has no HTTP code to show and is told by its cause
        // instead.
        failure = QStringLiteral("The frame did not answer in time");
    } else {
        failure = answer.error.isEmpty() ? QStringLiteral("The frame could not be reached") : answer.error;
    }

    // A filled value implies that the screen is still there, so the members can be used here
    // without another check.
    if (applied) {
        // The screen takes the values read from the frame's answer, not those that were sent, so
        // it shows what the frame reports.
        _wakeHourStart = applied->start;
        _wakeHourEnd = applied->end;
        _updateIntervalMinutes = applied->interval;
        _redraw();
        _controller->updateSchedule(_wakeHourStart, _wakeHourEnd, _updateIntervalMinutes);
        // The frame's answer is stored only when the frame is known to be this one;
        // otherwise the record keeps what the user chose.
        if (pass.mayStore())
            _persistStandaloneSchedule();
        else
            _persistStandaloneSchedule(sent.start, sent.end, sent.interval);
        WindowNotice::show(this, Notice::success(QStringLiteral("Schedule updated!")));
    } else {
        // Written before the test for the screen and without touching its members, so a failure
        // reaches the log even after the screen has been closed.
        log(QStringLiteral("Schedule update failed: ") + failure);
        if (shown)
            WindowNotice::show(this, Notice::failure(QStringLiteral("Failed to update schedule: ") + failure));
    }
    // Success and failure both end here, which releases the lock and enables the controls again.
    if (self && isOpen()) {
        _isUpdatingSchedule = false;
        _redraw();
    }
}

// Changes a home frame's record first and then syncs the fields that really differ, found by
// comparing the record before and after.
QCoro::Task<void> FrameDetailScreen::_setRunAllDay(bool runAllDay)
{
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    // Not a settings change of its own: no stamp, no library reload.
    const QString id = _frame.id;
    // Has to be read before the change is stored, because the list of fields to sync comes from
    // the difference.
    const std::optional<FrameConfig> before = hold.frames->getFrame(id);
    QCoro::Task<void> storing =
        _recordFrameChange([runAllDay](FrameConfig& frame) { frame = withRunAllDay(frame, runAllDay); });
    co_await std::move(storing);
    // Read again through hold, a local, and not through the screen, which may be gone after the
    // wait. An empty result means there is no record left to sync.
    const std::optional<FrameConfig> stored = hold.frames->getFrame(id);
    if (!self || !stored)
        co_return;
    // Without an earlier record there is nothing to compare with, so the full list from
    // userFrameFields() is used.
    const QStringList fields = before ? userFieldsChanged(*before, *stored) : userFrameFields();
    QCoro::Task<void> syncing = _syncFrameToRemote(*stored, fields);
    co_await std::move(syncing);
}

// The home frame's counterpart of _pickStandaloneHour(). It edits the record, so it needs no
// access point when the picker closes, only a screen that is still open.
QCoro::Task<void> FrameDetailScreen::_pickTime(bool isWake)
{
    QPointer<FrameDetailScreen> self(this);
    QCoro::Task<std::optional<int>> asking = _pickHourDialog(
        isWake ? QStringLiteral("Wake Time") : QStringLiteral("Sleep Time"), pickerHour(_frame, isWake));
    const std::optional<int> hour = co_await std::move(asking);
    if (!hour || !self || !isOpen())
        co_return;
    const int picked = *hour;
    // The lambda carries its own copies of the hour and the flag, so it does not depend on this
    // coroutine's locals. withPickedHour() gets the whole record and its result replaces it.
    QCoro::Task<void> saving =
        _changeFrame([isWake, picked](FrameConfig& frame) { frame = withPickedHour(frame, isWake, picked); });
    co_await std::move(saving);
}

} // namespace tavelo
