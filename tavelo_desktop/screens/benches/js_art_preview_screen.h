#pragma once
// The generated-art bench page: pick or edit a sketch, see six variants for
// six consecutive seeds, page through seeds, and send a full-size render of
// one variant to a frame. Made by the main screen with the frame registry,
// the clock and the frames' access-point address.

#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/generated_art/p5js_runtime.h"

#include <QCoroTask>
#include <QImage>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>

class QLabel;
class QMenu;
class QPushButton;
class QTextEdit;
class QToolButton;

namespace tavelo {

class ArtRunStop;
class BusyButton;
class Clock;
class ElidedLabel;
class ArtVariantTile;
class FrameGate;

class JsArtPreviewScreen : public QWidget
{
    Q_OBJECT
public:
    struct Options {
        int previewWidth = 600; // tests use smaller previews
        int previewHeight = 800;
        int readyAfterMs = 3000; // a finished send's status returns to "Ready"
        int sendTimeoutMs = 60000;
    };

    static constexpr int kVariantCount = 6;
    static constexpr int kPanelWidth = 1200;
    static constexpr int kPanelHeight = 1600;

    // Sends go through `gate` to the frame chosen, and to no other.
    JsArtPreviewScreen(FrameManager& frames, FrameGate& gate, const Clock& clock, QWidget* parent = nullptr);
    JsArtPreviewScreen(FrameManager& frames, FrameGate& gate, const Clock& clock, Options options,
                       QWidget* parent = nullptr);
    ~JsArtPreviewScreen() override;

    // The page's state, as the widgets show it.
    QString status() const { return _status; }
    QString code() const;
    void setCode(const QString& code);
    QString selectedTemplate() const { return _selectedTemplate; }
    int seedBase() const { return _seedBase; }
    bool isGenerating() const { return _isGenerating; }
    qint64 totalMs() const { return _totalMs; }
    std::optional<int> sendingIndex() const { return _sendingIndex; }
    QImage previewImage(int index) const;
    bool previewReady(int index) const;

    // What a user does.
    void selectTemplate(const QString& name);
    QCoro::Task<> _generateVariants();
    void showPreviousSeeds();
    void showNextSeeds();
    QCoro::Task<> _sendToFrame(int index, FrameConfig frame);

    // The controls, for tests and the main screen's start option.
    QToolButton* templateButton() const { return _templateButton; }
    BusyButton* generateButton() const { return _generateButton; }
    QToolButton* previousSeedsButton() const { return _previousButton; }
    QToolButton* nextSeedsButton() const { return _nextButton; }
    QLabel* seedsLabel() const { return _seedsLabel; }
    QLabel* totalBadge() const { return _badge; }
    QTextEdit* editor() const { return _editor; }
    // A tile's send button, or null while it has none.
    QToolButton* sendButton(int index) const;
    // Its menu of registered frames, filled as it would be when opened.
    QMenu* sendMenu(int index);

signals:
    void statusChanged(const QString& status);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildUi();
    QWidget* buildHeader();
    QWidget* buildEditorPanel();
    QWidget* buildVariantsPanel();
    QWidget* buildLegend();
    void setStatus(const QString& status);
    void refreshGenerating();
    void refreshSeeds();
    void refreshTiles();
    void refreshTile(int index);
    void fillSendMenu(int index);
    bool hasAnyPreview() const;
    void startGenerating();
    void finishSend();
    void stopRuns();

    FrameManager& _frames;
    const Clock& _clock;
    FrameGate& _gate;
    Options _options;
    P5JsRuntime _runtime;
    // The generation under way (a new one stops it), and the page's sends'
    // renders; leaving the page stops both.
    std::shared_ptr<ArtRunStop> _generationStop;
    std::shared_ptr<ArtRunStop> _sendStop;
    Subscription _framesChanged;

    std::array<QImage, kVariantCount> _previewImages;
    std::array<bool, kVariantCount> _previewReady{};
    bool _isGenerating = false;
    QString _status = QStringLiteral("Select a template and click Generate");
    qint64 _totalMs = 0;
    std::optional<int> _sendingIndex;
    int _seedBase = 0;
    QString _selectedTemplate = QStringLiteral("Neon Agate");

    QWidget* _badgeChip = nullptr;
    QLabel* _badge = nullptr;
    QToolButton* _templateButton = nullptr;
    BusyButton* _generateButton = nullptr;
    QTextEdit* _editor = nullptr;
    QLabel* _statusIcon = nullptr;
    ElidedLabel* _statusLabel = nullptr;
    QToolButton* _previousButton = nullptr;
    QToolButton* _nextButton = nullptr;
    QLabel* _seedsLabel = nullptr;
    std::array<ArtVariantTile*, kVariantCount> _tiles{};
};

} // namespace tavelo
