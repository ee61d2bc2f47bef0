#pragma once
// The e-paper preview bench: load one picture from disk, optionally have it
// AI-enhanced or crop it, apply a preset or flip experimental processing
// switches, run the panel processing and compare the dithered result with
// the source (or the usual with the linearised dither); then save the panel
// image or its preview picture, or send it to a frame over its access point.
// Made by the main screen with the services it uses; holds nothing that
// outlives it.

#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/models/wifi_connect_result.h"
#include "tavelo_desktop/screens/editor/crop_hand_off.h"
#include "tavelo_shared/models/ai_credentials.h"
#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/services/ai_credentials_store.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;

namespace tavelo {

class BusyButton;
class ButtonSpinner;
class DefaultEnhancementsService;
struct DefaultEnhancements;
class ElidedLabel;
class FrameGate;
class FrameManager;
class PanelProcessing;
class Preferences;
class SecretNotKeptBanner;
class ToggleSwitch;
class EinkPreviewPane;
struct EinkPreviewPreset;

// The platform's dialogs: a path, or none when the user cancelled.
using EinkPreviewOpenDialog = std::function<std::optional<QString>(QWidget* parent)>;
using EinkPreviewSaveDialog =
    std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& suggestedName)>;

struct EinkPreviewServices {
    FrameManager& frames;
    FrameGate& gate; // the one way to the bench frame's access point
    std::shared_ptr<PanelProcessing> processing;
    AiCredentialsStore credentials;
    const DefaultEnhancementsService* processingDefaults = nullptr; // built-in values when null
    Preferences* preferences = nullptr;                             // the crop page's remembered orientation
};

struct EinkPreviewOptions {
    QUrl geminiHost; // the AI service; its own setting when empty
    EinkPreviewOpenDialog openFileDialog;
    EinkPreviewSaveDialog saveFileDialog;
    CropPageOpener openCropPage; // the crop page on this page's stack when unset
    int probeTimeoutMs = 2000;
    int verifyTimeoutMs = 5000;
    int uploadTimeoutMs = 60000;
};

class EinkPreviewScreen : public QWidget
{
    Q_OBJECT
public:
    using OpenDialog = EinkPreviewOpenDialog;
    using SaveDialog = EinkPreviewSaveDialog;
    using Services = EinkPreviewServices;
    using Options = EinkPreviewOptions;

    EinkPreviewScreen(Services services, Options options = {}, QWidget* parent = nullptr);
    ~EinkPreviewScreen() override;

    // The page's state, for tests.
    std::optional<QString> imagePath() const { return _imagePath; }
    std::optional<QByteArray> originalBytes() const { return _originalBytes; }
    std::optional<QByteArray> aiEnhancedBytes() const { return _aiEnhancedBytes; }
    bool useAiEnhanced() const { return _useAiEnhanced; }
    std::optional<QByteArray> einkBinary() const { return _einkBinary; }
    std::optional<QByteArray> previewPng() const { return _previewPng; }
    std::optional<QByteArray> linearPreviewPng() const { return _linearPreviewPng; }
    bool isProcessing() const { return _isProcessing; }
    bool isEnhancing() const { return _isEnhancing; }
    bool isSending() const { return _isSending; }
    bool frameReached() const { return _frameReached; }
    QString status() const { return _status; }
    qint64 processingMs() const { return _processingMs; }
    QString orientation() const { return _orientation; }
    const ImageEnhancementSettings& settings() const { return _settings; }
    std::optional<double> satOverride() const { return _satOverride; }

    // What a user does.
    QCoro::Task<> _pickImage();
    QCoro::Task<> _openCropScreen();
    QCoro::Task<> _enhanceWithAI();
    QCoro::Task<> _processImage();
    void applyPreset(const QString& name);
    void selectSource(bool aiEnhanced);
    QCoro::Task<> _saveBinary();
    QCoro::Task<> _savePreviewPng();
    QCoro::Task<> _transferToFrame();

    static QByteArray _binaryToPreviewPng(const QByteArray& panel, bool landscape);
    static QString _getFileName(const QString& path);

    // Its parts, for tests and the main screen's start option.
    QPushButton* selectImageButton() const { return _selectButton; }
    QPushButton* cropButton() const { return _cropButton; }
    QPushButton* presetChip(const QString& name) const;
    BusyButton* enhanceButton() const { return _enhanceButton; }
    QWidget* sourceSwitch() const { return _sourceRow; }
    QPushButton* sourceSegment(bool aiEnhanced) const { return aiEnhanced ? _aiSegment : _originalSegment; }
    BusyButton* processButton() const { return _processButton; }
    ToggleSwitch* viewSwitch(const QString& label) const;
    QWidget* sendSection() const { return _sendSection; }
    QPushButton* sendButton() const { return _sendButton; }
    QString sendIconName() const { return _sendIconName; }
    QWidget* exportSection() const { return _exportSection; }
    QPushButton* saveBinaryButton() const { return _binButton; }
    QPushButton* savePngButton() const { return _pngButton; }
    QWidget* timingChip() const { return _timingChip; }
    QLabel* timingLabel() const { return _timingLabel; }
    QWidget* sizeChip() const { return _sizeChip; }
    QLabel* sizeLabel() const { return _sizeLabel; }
    QWidget* controlsColumn() const { return _controls; }
    QWidget* emptyState() const { return _emptyState; }
    // The panes shown, left to right; their labels and pictures.
    EinkPreviewPane* leftPane() const { return _leftPane; }
    EinkPreviewPane* rightPane() const { return _rightPane; }
    QString paneLabel(EinkPreviewPane* pane) const;
    bool paneHasPicture(EinkPreviewPane* pane) const;
    bool paneShown(EinkPreviewPane* pane) const;
    bool paneBlurred(EinkPreviewPane* pane) const;
    QString paneEmptyText(EinkPreviewPane* pane) const; // drawn while the pane has no picture
    QWidget* colorLegend(EinkPreviewPane* pane) const;

signals:
    void statusChanged(const QString& status);

private:
    void _buildUi();
    QWidget* _buildHeader();
    QWidget* _buildControls();
    QWidget* _buildPreviewPanel();
    void _setStatus(const QString& status);
    void _refresh();
    void _refreshPreview();
    void _setSwitch(int index, bool on);
    void _start(QCoro::Task<> task);
    void _clearResults();
    const DefaultEnhancements& _defaults() const;
    ImageEnhancementSettings _defaultRecord() const;
    std::optional<QByteArray> _source() const;
    QCoro::Task<> _showSourcePicture();
    QCoro::Task<> _showPreviewPictures();
    QCoro::Task<> _saveBytes(QByteArray bytes, QString title, QString suffix, QString doneText);
    std::optional<FrameConfig> _benchFrame() const;
    QCoro::Task<bool> _probe(int timeoutMs);

    Services _services;
    Options _options;

    // The state.
    std::optional<QString> _imagePath;
    std::optional<QByteArray> _originalBytes;
    std::optional<QByteArray> _aiEnhancedBytes;
    bool _useAiEnhanced = false;
    std::optional<QByteArray> _einkBinary;
    std::optional<QByteArray> _previewPng;
    std::optional<QByteArray> _linearPreviewPng;
    bool _isProcessing = false;
    bool _isEnhancing = false;
    bool _isSending = false;
    bool _frameReached = false;
    QString _status = QStringLiteral("Select an image to preview");
    qint64 _processingMs = 0;
    QString _orientation = QStringLiteral("portrait");
    ImageEnhancementSettings _settings;
    std::optional<double> _satOverride;
    bool _simulateBlend = true;
    bool _sideBySide = true;
    bool _showColorMap = false;
    bool _compareLinear = false;
    bool _isWideGamut = false;
    bool _sourceUnreadable = false; // the chosen file could not be decoded
    bool _warmToneV2 = false;
    bool _autoWhiteBalance = false;
    bool _useBasicProcessor = false;
    bool _useSpectra6Palette = false;

    // Pictures as shown, decoded off the event loop; each slot shows the newest.
    QImage _sourcePicture;
    QImage _previewPicture;
    QImage _linearPicture;
    quint64 _sourceDecodes = 0;
    quint64 _previewDecodes = 0;

    // Widgets.
    QWidget* _controls = nullptr;
    QWidget* _timingChip = nullptr;
    QLabel* _timingLabel = nullptr;
    QPushButton* _selectButton = nullptr;
    QPushButton* _cropButton = nullptr;
    std::vector<QPushButton*> _presetChips;
    BusyButton* _enhanceButton = nullptr;
    QWidget* _sourceRow = nullptr;
    QPushButton* _originalSegment = nullptr;
    QPushButton* _aiSegment = nullptr;
    BusyButton* _processButton = nullptr;
    std::vector<ToggleSwitch*> _switches;
    QWidget* _sendSection = nullptr;
    QPushButton* _sendButton = nullptr;
    ButtonSpinner* _sendSpinner = nullptr;
    QString _sendIconName;
    QWidget* _exportSection = nullptr;
    QPushButton* _binButton = nullptr;
    QPushButton* _pngButton = nullptr;
    QWidget* _sizeChip = nullptr;
    QLabel* _sizeLabel = nullptr;
    QWidget* _emptyState = nullptr;
    QWidget* _panes = nullptr;
    EinkPreviewPane* _leftPane = nullptr;
    EinkPreviewPane* _rightPane = nullptr;
    QLabel* _statusIcon = nullptr;
    ElidedLabel* _statusLabel = nullptr;
    SecretNotKeptBanner* _keysUnread = nullptr; // the AI keys not read, with "Try again"
};

} // namespace tavelo
