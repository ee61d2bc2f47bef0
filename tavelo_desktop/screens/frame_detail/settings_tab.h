#pragma once
// The Settings tab of a frame's screen: orientation, a home frame's display
// style, a standalone frame's maintenance commands, the firmware facts with
// the way into the firmware dialog, the preview-builds switch and removing
// the frame. Made once by FrameDetailScreen, which refreshes it on every
// redraw; every change is saved through the screen at once.

#include <QList>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace tavelo {

class FrameDetailScreen;
class ToggleSwitch;

class SettingsTab : public QWidget
{
    Q_OBJECT
public:
    explicit SettingsTab(FrameDetailScreen& screen, QWidget* parent = nullptr);

    // Draws the screen's state as it is now.
    void refresh();

    // One action row: the label at the left, the action at the right.
    struct Row {
        QWidget* widget = nullptr;
        QLabel* label = nullptr;
        QPushButton* action = nullptr;
    };

    // What the tab shows, for tests and screen readers.
    QPushButton* orientationChip(const QString& value) const; // "portrait" or "landscape"
    QWidget* displayStyleSection() const { return _displayStyle; }
    QPushButton* colorChip() const { return _color; }
    QPushButton* blackAndWhiteChip() const { return _blackAndWhite; }
    QLabel* displayStyleCaption() const { return _caption; }
    QWidget* maintenanceSection() const { return _maintenance; }
    QLabel* maintenanceNote() const { return _maintenanceNote; }
    const QList<Row>& maintenanceRows() const { return _rows; }
    bool maintenanceEnabled() const { return _rowsEnabled; }
    Row firmwareRow() const { return _firmware; }
    QLabel* modelValue() const { return _model; }
    ToggleSwitch* previewSwitch() const { return _preview; }
    QPushButton* removeButton() const { return _remove; }

private:
    void _setRowsEnabled(bool enabled);
    void _onOrientation(const QString& value);
    void _onDisplayStyle(bool blackAndWhite);

    FrameDetailScreen& _screen;
    QPushButton* _portrait = nullptr;
    QPushButton* _landscape = nullptr;
    QString _shownOrientation;
    QWidget* _displayStyle = nullptr;
    QLabel* _caption = nullptr;
    QPushButton* _color = nullptr;
    QPushButton* _blackAndWhite = nullptr;
    int _shownStyle = -1;
    QWidget* _maintenance = nullptr;
    QLabel* _maintenanceNote = nullptr;
    QList<Row> _rows;
    bool _rowsEnabled = true;
    bool _rowsStyled = false;
    Row _firmware;
    QLabel* _model = nullptr;
    ToggleSwitch* _preview = nullptr;
    QPushButton* _remove = nullptr;
};

} // namespace tavelo
