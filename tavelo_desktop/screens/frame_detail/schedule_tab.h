#pragma once
// The Schedule tab of a frame's screen: how often the frame changes its
// picture and the hours it is awake. A standalone frame's schedule is edited
// live over its access point; a home frame's lives in its record. Made once by
// FrameDetailScreen, which refreshes it on every redraw; the tab reads the
// screen's state and runs the screen's operations.

#include <QList>
#include <QString>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>

class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tavelo {

class FlowLayout;
class FrameDetailScreen;
class ToggleSwitch;

// A tab's column with its title row (a symbol and the title) at the top.
QVBoxLayout* tabColumn(QWidget* tab, const QString& icon, const QString& title);

// The card behind a group of a frame's tabs; `column` receives its layout.
QFrame* sectionCard(QWidget* parent, QVBoxLayout*& column);
// A titled group of a frame's tabs: the title above the content, on a card.
QWidget* settingSection(const QString& title, QWidget* content, QWidget* parent);

// A rounded choice chip; `selected` tints it and makes its label bold in the accent colour.
void styleChoiceChip(QPushButton* chip, bool selected);

// The hour picker: "Morning" 1 AM … 12 PM and "Evening" 1 PM … 12 AM, the
// current hour highlighted. The chosen hour, or none after "Cancel", Escape
// or a click outside it.
QCoro::Task<std::optional<int>> askHour(QWidget* parent, QString title, int currentHour);

class ScheduleTab : public QWidget
{
    Q_OBJECT
public:
    explicit ScheduleTab(FrameDetailScreen& screen, QWidget* parent = nullptr);

    // Draws the screen's state as it is now.
    void refresh();

    // What the tab shows, for tests and screen readers.
    QList<QPushButton*> intervalChips() const { return _chips; }
    // The chip label highlighted, or empty when none is.
    QString selectedIntervalLabel() const;
    ToggleSwitch* runAllDaySwitch() const { return _allDay; }
    QWidget* timeRow() const { return _timeRow; }
    QPushButton* wakeButton() const { return _wake; }
    QPushButton* sleepButton() const { return _sleep; }
    QWidget* groups() const { return _groups; }
    bool groupsDimmed() const { return _dimmed; }
    QLabel* statusLine() const { return _status; }
    QWidget* pendingRow() const { return _pendingRow; }
    QLabel* pendingNote() const { return _pending; }

private:
    void _onInterval(int minutes);
    void _onRunAllDay(bool on);
    void _onTime(bool isWake);

    FrameDetailScreen& _screen;
    QList<QPushButton*> _chips;
    std::optional<int> _shownInterval;
    bool _shownIntervalSet = false;
    QWidget* _groups = nullptr;
    bool _dimmed = false;
    ToggleSwitch* _allDay = nullptr;
    QWidget* _timeRow = nullptr;
    QWidget* _hoursNotes = nullptr;
    QPushButton* _wake = nullptr;
    QPushButton* _sleep = nullptr;
    QLabel* _status = nullptr;
    QWidget* _pendingRow = nullptr;
    QLabel* _pending = nullptr;
};

} // namespace tavelo
