#pragma once
// The full-window editor of one photo: how it is prepared for the six-ink
// panel (processing mode, sliders, dithering, colour mix, crops), with a live
// preview, and the actions on the result (save, reset, export the panel
// image, send it to a frame whose access point this computer has joined).
// Pushed over the main window by the screens that list photos; they pass the
// photo, the source that fetches its bytes, the settings store, the
// processing service and, from a frame's page, the connection detector (all
// but the source from AppServices for a local photo), and push it on the
// window's PageStack. The editor borrows all of them; Back and
// Save pop it.

#include "tavelo_desktop/models/connection_context.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_desktop/screens/editor/crop_hand_off.h"
#include "tavelo_desktop/screens/editor/editor_settings_store.h"
#include "tavelo_shared/models/ai_credentials.h"
#include "tavelo_shared/models/eink_analysis.h"
#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/util/json_fwd.h"
#include "tavelo_shared/util/listeners.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace tavelo {

class AppServices;
class ButtonSpinner;
class ConnectionDetector;
class DefaultEnhancementsService;
struct DefaultEnhancements;
class EditorAdjustmentPanel;
class EditorAiTools;
class ElidedLabel;
class FrameGate;
class ImageSource;
class PanelProcessing;
class PreviewCanvas;
class Spinner;

// The platform's save dialog: a path, or none when the user cancelled.
using EditorSaveDialog =
    std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& suggestedName)>;

// The frame whose page opened the editor, and how frames are reached: "Send
// to Frame" goes to that frame alone, through the gate.
struct EditorFrame {
    ConnectionDetector* detector = nullptr;
    FrameGate* gate = nullptr;
    FrameConfig frame;
};

// What an opener may set besides the services.
struct ImageEditorOptions {
    QString aiCopiesFolder;          // aiEnhancedCopiesFolder() when empty
    EditorSaveDialog saveFileDialog; // the platform's dialog when unset
    CropPageOpener openCropPage;     // unset: the crop page on the editor's page stack
    double timeScale = 1.0;          // stretches every timer; tests shorten them
    // The user's processing defaults the sliders are measured from; the
    // built-in values when null.
    const DefaultEnhancementsService* processingDefaults = nullptr;
    // The stored AI keys, or why the keyring did not give them; unset reads
    // none, so the AI buttons ask for a key.
    std::function<QCoro::Task<AiCredentialsStore::Stored>()> aiCredentials;
    // The AI services' hosts; empty: the services' own (or the run's address).
    QUrl analysisHost;
    QUrl enhancementHost;
    // Smart import's cache file, where the editor finds its analysis of a
    // photo; empty: none is looked up locally.
    QString smartImportCacheFile;
};

class ImageEditorScreen : public QWidget
{
    Q_OBJECT
public:
    using Options = ImageEditorOptions;

    static constexpr int kPreviewDebounceMs = 150;
    static constexpr int kLoadDelayMs = 100;
    static constexpr int kExportedClearMs = 2000;
    static constexpr int kExportFailedClearMs = 3000;
    static constexpr int kSentClearMs = 3000;
    static constexpr int kUploadTimeoutMs = 60000;

    // `processor` runs the previews and the panel image of export and send.
    // `frame`: opened from that frame's page, which can send to it; none: no "Send to Frame".
    ImageEditorScreen(TaveloImageInfo imageInfo, std::shared_ptr<ImageSource> source, EditorSettingsStore storage,
                      std::function<void()> onSaved, std::optional<EditorFrame> frame, bool isLandscape,
                      std::shared_ptr<PanelProcessing> processor, Options options = {}, QWidget* parent = nullptr);
    // As the screens holding the application's services open it: the folder
    // settings store of the photo's folder, the processing service, the
    // processing defaults and the stored AI keys come from `services`; a
    // frame's page names its frame (`forFrame`), and the editor then watches
    // how it is reached.
    ImageEditorScreen(AppServices& services, TaveloImageInfo imageInfo, std::shared_ptr<ImageSource> source,
                      std::function<void()> onSaved, std::optional<FrameConfig> forFrame, bool isLandscape,
                      Options options = {}, QWidget* parent = nullptr);
    // What a frame's page hands the editor for `frame`.
    static EditorFrame frameOf(AppServices& services, FrameConfig frame);
    // The folder store as it serves `photo`: the settings file of the photo
    // folder that holds it, whichever page opens the editor.
    static EditorSettingsStore photoSettingsStore(AppServices& services, const TaveloImageInfo& photo);
    ~ImageEditorScreen() override;

    // What the page holds now, for its tests.
    const TaveloImageInfo& imageInfo() const { return _imageInfo; }
    const ImageEnhancementSettings& settings() const { return _settings; }
    bool isLoading() const { return _isLoading; }
    std::optional<QString> loadError() const { return _loadError; }
    bool isProcessing() const { return _isProcessing; }
    bool isBusy() const { return _isBusy; }
    bool isLandscape() const { return _isLandscape; }
    bool showsOriginal() const { return _showOriginal; }
    QString statusMessage() const { return _statusMessage; }
    std::optional<QByteArray> originalBytes() const { return _originalBytes; }
    std::optional<QByteArray> previewBytes() const { return _previewBytes; }
    std::optional<QByteArray> aiEnhancedBytes() const { return _aiEnhancedBytes; }
    bool usesAiEnhanced() const { return _useAiEnhanced; }
    bool isAnalyzing() const { return _isAnalyzing; }
    bool isEnhancing() const { return _isEnhancing; }
    const std::optional<EinkAnalysis>& analysis() const { return _analysis; }
    const OptionalJson& smartImportAnalysis() const { return _smartImportAnalysis; }
    ConnectionContext connectionContext() const { return _connectionContext; }

    // Its parts, for tests and screen readers.
    EditorAdjustmentPanel* adjustmentPanel() const { return _panel; }
    PreviewCanvas* previewCanvas() const { return _canvas; }
    QToolButton* backButton() const { return _back; }
    ElidedLabel* idLabel() const { return _idLabel; }
    QLabel* sourceIcon() const { return _sourceIcon; }
    QLabel* customizedBadge() const { return _customized; }
    QWidget* statusPill() const { return _statusPill; }
    QPushButton* resetButton() const { return _resetButton; }
    QPushButton* saveButton() const { return _saveButton; }
    QPushButton* exportButton() const { return _exportButton; }
    QPushButton* sendButton() const { return _sendButton; }
    QPushButton* toggle(const QString& label) const; // "Original", "E-ink Preview", "Portrait", "Landscape"
    EditorAiTools* aiTools() const { return _aiTools; }
    // The source toggle, shown while there is an AI-enhanced copy.
    QWidget* sourceToggle() const { return _sourceToggle; }
    QPushButton* sourceOption(bool aiEnhanced) const { return aiEnhanced ? _sourceAi : _sourceOriginal; }
    QToolButton* discardAiButton() const { return _discardAi; }

signals:
    // Back, or Save done; the editor then pops itself off its page stack.
    void closeRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Loading and preview.
    void _setupConnectionMonitoring();
    QCoro::Task<> _loadSettings();
    QCoro::Task<> _loadImage();
    QCoro::Task<> _loadAiCopy(); // the AI-copy steps of loading; throws like the fetch
    QCoro::Task<> _processPreview();
    void _updateSetting(const ImageEnhancementSettings& settings);
    void _resetAll();
    QCoro::Task<> _openCropScreenFor(bool landscape);
    static std::optional<QSize> _decodeImage(const QByteArray& bytes);

    // AI tools and smart import.
    // The stored keys; none when the keyring did not give them, which the AI
    // tools then say with "Try again" for `retry`.
    QCoro::Task<std::optional<AiCredentials>> _aiKeys(std::function<void()> retry);
    QCoro::Task<> _analyzeWithAI();
    void _showAnalysisFailure(const QString& reason);
    void _applyAnalysisSuggestions();
    QCoro::Task<> _enhanceWithAI();
    // The photo cut to the orientation's crop as a JPEG; the photo itself without a crop.
    QCoro::Task<QByteArray> _enhancementInput();
    QCoro::Task<> _discardAiEnhancement();
    QCoro::Task<> _removeAiCopies(); // the deletions of a discard; raises
    QCoro::Task<> _showAiSetupDialog(QString provider);
    void _useSource(bool aiEnhanced);
    QCoro::Task<> _loadSmartImportAnalysis();
    OptionalJson _loadLocalSmartImportAnalysis(const QString& path) const;
    void _applySmartImportSuggestions();

    // Header actions.
    // Awaits a store change; a failure shows in the status pill. True when stored.
    QCoro::Task<bool> _storeChange(QCoro::Task<> change);
    QCoro::Task<> _save();
    QCoro::Task<> _reset();
    QCoro::Task<> _removeSettings();
    QCoro::Task<> _exportBinary();
    QCoro::Task<> _sendToFrame();
    // Marks the editor busy with `status` and starts the panel run of an
    // export or a send; none without a photo or while another one runs.
    std::optional<QCoro::Task<QByteArray>> _beginPanelRun(const QString& status);
    bool _aiCopyIsInput() const;
    void _setStatus(const QString& text, int clearAfterMs = 0);
    void _close();

    // Pictures shown: decoded off the event loop, newest wins.
    enum class Picture { original, aiCopy, preview };
    QCoro::Task<> _showPicture(Picture which, QByteArray bytes);

    // The page.
    QWidget* _buildHeader();
    QWidget* _buildPreviewPanel();
    QWidget* _buildSourceToggle();
    void _refreshSourceToggle();
    QPushButton* _buildPreviewToggle(const QString& label, std::function<void()> onTap);
    void _rebuild();
    void _refreshHeader();
    void _refreshPreviewPanel();
    int _scaled(int ms) const;
    const DefaultEnhancements& _defaults() const;

    // Constructor values.
    TaveloImageInfo _imageInfo;
    std::shared_ptr<ImageSource> _source;
    EditorSettingsStore _storage;
    std::function<void()> _onSaved;
    QPointer<ConnectionDetector> _detector;
    std::shared_ptr<PanelProcessing> _processor;
    Options _options;

    // State.
    ImageEnhancementSettings _settings;
    std::optional<QByteArray> _originalBytes;
    std::optional<QByteArray> _imageBytes;
    std::optional<QByteArray> _previewBytes;
    bool _isLoading = true;
    bool _isProcessing = false;
    bool _showOriginal = false;
    std::optional<QString> _loadError;
    bool _isLandscape = false;
    QTimer _debounceTimer;
    QTimer _loadTimer;
    bool _loadScheduled = false;
    ConnectionContext _connectionContext;
    Subscription _contextChanged;
    Subscription _serverChanged;      // the reach of the server keeping the photo's settings
    std::function<void()> _retryKeys; // what "Try again" on the keys not read does
    FrameGate* _gate = nullptr;
    std::optional<FrameConfig> _frame; // the frame the page that opened the editor is for
    bool _isBusy = false;
    QString _statusMessage;
    QTimer _statusClearTimer;
    std::optional<QByteArray> _aiEnhancedBytes;
    bool _useAiEnhanced = false;
    bool _isAnalyzing = false;
    bool _isEnhancing = false;
    std::optional<EinkAnalysis> _analysis;
    OptionalJson _smartImportAnalysis;
    // Preview runs are numbered: only the newest one's picture is shown, and
    // work shows as under way until the newest has ended.
    quint64 _previewRuns = 0;
    // Decoded pictures and the decode each slot waits for.
    QImage _originalPicture;
    QImage _aiPicture;
    QImage _previewPicture;
    quint64 _pictureDecodes[3] = {0, 0, 0};
    bool _pictureDecoding[3] = {false, false, false}; // the latest decode of each is still running

    // Widgets.
    QToolButton* _back = nullptr;
    ElidedLabel* _idLabel = nullptr;
    QLabel* _sourceIcon = nullptr;
    QLabel* _sourceText = nullptr;
    QLabel* _customized = nullptr;
    QWidget* _statusPill = nullptr;
    QLabel* _statusIcon = nullptr;
    Spinner* _statusSpinner = nullptr;
    QLabel* _statusText = nullptr;
    QPushButton* _resetButton = nullptr;
    QPushButton* _saveButton = nullptr;
    QLabel* _saveOffReason = nullptr;
    QPushButton* _exportButton = nullptr;
    QPushButton* _sendButton = nullptr;
    ButtonSpinner* _sendSpinner = nullptr; // in place of the send icon while busy
    QList<QPushButton*> _toggles;
    QStackedWidget* _previewStack = nullptr;
    QLabel* _errorText = nullptr;
    PreviewCanvas* _canvas = nullptr;
    EditorAdjustmentPanel* _panel = nullptr;
    EditorAiTools* _aiTools = nullptr;
    QWidget* _sourceToggle = nullptr;
    QPushButton* _sourceOriginal = nullptr;
    QPushButton* _sourceAi = nullptr;
    QToolButton* _discardAi = nullptr;
};

} // namespace tavelo
