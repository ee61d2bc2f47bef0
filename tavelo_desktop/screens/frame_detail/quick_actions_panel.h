#pragma once
// "Quick Actions": the live session panel of a standalone frame in the page's
// right rail. Draws from the controller on every change (connected = on a
// frame's access point, in range = seen over Bluetooth lately) and only calls
// back into the page; the page reports what came of each action.

#include <QFrame>

#include <functional>

class QLabel;
class QPushButton;

namespace tavelo {

class FrameDetailController;
class TappableFrame;

class QuickActionsPanel : public QFrame
{
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onConnect;
        std::function<void()> onPowerOff;
        std::function<void()> onSleep;
        std::function<void()> onNextPhoto;
        std::function<void()> onGenerateArt;
    };

    QuickActionsPanel(FrameDetailController& controller, Actions actions, QWidget* parent = nullptr);

    // Draws the panel again from the controller.
    void refresh();

    QPushButton* connectButton() const { return _connect; }
    QPushButton* nextPhotoButton() const { return _next; }
    QPushButton* sleepButton() const { return _sleep; }
    QPushButton* powerOffButton() const { return _powerOff; }
    QPushButton* generateArtButton() const { return _art; }
    QString statusTooltip() const;
    // The width at which every action shows its whole label.
    int wholeWidth() const;

private:
    QPushButton* _buildActionButton(const QString& icon, const QString& label);
    void _styleAction(QPushButton* button, bool enabled, QRgb color);

    FrameDetailController& _controller;
    Actions _actions;
    TappableFrame* _status = nullptr;
    QLabel* _statusIcon = nullptr;
    QPushButton* _connect = nullptr;
    QPushButton* _next = nullptr;
    QPushButton* _sleep = nullptr;
    QPushButton* _powerOff = nullptr;
    QPushButton* _art = nullptr;
    bool _connected = false;
};

} // namespace tavelo
