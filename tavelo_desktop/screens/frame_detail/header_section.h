#pragma once
// The top band of a frame's screen: the frame's name with its inline editor,
// a one-line summary of its status, the "Charge soon" and "Update available"
// chips, the troubleshooting link of a frame that stopped checking in, and
// the firmware dialog. Made by FrameDetailScreen, which refreshes it on every
// redraw; it redraws by itself when the screen's controller changes.

#include "tavelo_desktop/logic/frame_status_view.h"
#include "tavelo_desktop/screens/firmware/firmware_dialog.h"

#include <QColor>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace tavelo {

class Clock;
class FirmwareCacheService;
class FrameDetailController;
class ServerTransferService;
class ElidedLabel;
class TappableFrame;

// One line of coloured runs, cut with an ellipsis where it does not fit.
class StatusFactsLine : public QWidget
{
    Q_OBJECT
public:
    struct Run {
        QString text;
        QColor color;
        int weight = QFont::Normal;
    };

    explicit StatusFactsLine(QWidget* parent = nullptr);
    void setRuns(QList<Run> runs);
    const QList<Run>& runs() const { return _runs; }
    QString text() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont fontFor(const Run& run) const;
    QList<Run> _runs;
};

class FrameDetailHeader : public QWidget
{
    Q_OBJECT
public:
    // What the screen does for the header; the firmware ones go to the dialog unchanged.
    struct Actions {
        std::function<QCoro::Task<FirmwareUpdateOutcome>()> onUpdate;
        std::function<QCoro::Task<bool>(bool allowDowngrade)> onForceReflash;
        // Brings the computer onto the frame's Wi-Fi; true when it got there.
        std::function<QCoro::Task<bool>()> onConnect;
        std::function<QCoro::Task<void>(FrameConfig)> onFrameUpdated;
        // Opens the guides at a documentation path; no link without it.
        std::function<void(const QString& path)> openGuide;
        // A name save the registry refused, with the failure's text.
        std::function<void(const QString& error)> onSaveFailed;
        // What the in-app server knows of a home frame; the server's own answer when unset.
        std::function<std::optional<FrameServerStatus>(const QString& frameId)> frameStatus;
    };

    static inline const QString kTroubleshootingPath = QStringLiteral("/troubleshooting/#frame-not-checking-in");
    static inline const QString kTroubleshootingText = QStringLiteral("Why isn’t my frame checking in? →");

    FrameDetailHeader(FrameDetailController& controller, FirmwareCacheService& firmwareCache,
                      ServerTransferService& serverTransferService, const Clock& clock, Actions actions,
                      FirmwareDialogSeams firmwareDialogSeams, int reopenDelayMs, QWidget* parent = nullptr);
    ~FrameDetailHeader() override;

    FrameDetailController& ctrl() const { return _controller; }
    // The screen's effective firmware version; redraws.
    void setFirmwareVersion(std::optional<QString> version);
    std::optional<QString> _frameFirmwareVersion() const { return _firmwareVersion; }
    void refresh();

    // What the header shows, for tests and screen readers.
    FrameStatusView statusView() const { return _view; }
    QString nameText() const;
    bool isEditing() const { return _editing; }
    QLineEdit* nameEditor() const { return _nameController; }
    QWidget* nameButton() const;
    StatusFactsLine* statusFacts() const { return _facts; }
    QWidget* chargeChip() const;
    QPushButton* updateChip() const { return _updateChip; }
    QPushButton* troubleshootingLink() const { return _link; }
    FirmwareDialog* firmwareDialog() const { return _dialog; }
    bool _updateAvailable() const;

    // The header's operations, as its controls run them.
    void startEditing();
    void _saveName();
    void _openTroubleshootingGuide();
    QCoro::Task<> _showFirmwareDialog();

    // The colour of a headline of this health.
    static QColor _toneFor(CheckInHealth health);

protected:
    // Escape in the name editor gives up the edit.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _onControllerUpdate();
    QList<StatusFactsLine::Run> _buildStatusFacts() const;
    QCoro::Task<> _storeName(QString name);
    QCoro::Task<> _connectAndReopen();

    FrameDetailController& _controller;
    FirmwareCacheService& _firmwareCache;
    ServerTransferService& _serverTransferService;
    const Clock& _clock;
    Actions _actions;
    FirmwareDialogSeams _dialogSeams;
    int _reopenDelayMs;
    std::optional<QString> _firmwareVersion;
    FrameStatusView _view;
    bool _editing = false;

    TappableFrame* _nameTile = nullptr;
    ElidedLabel* _nameLabel = nullptr;
    QToolButton* _editButton = nullptr;
    QLineEdit* _nameController = nullptr;
    QMetaObject::Connection _controllerListener;
    QWidget* _chargeChip = nullptr;
    QPushButton* _updateChip = nullptr;
    StatusFactsLine* _facts = nullptr;
    QPushButton* _link = nullptr;
    QPointer<FirmwareDialog> _dialog;
};

} // namespace tavelo
