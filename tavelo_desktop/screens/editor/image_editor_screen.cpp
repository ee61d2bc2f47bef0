/*
 * Runs the photo editor page: it loads a photo with its settings and AI copy, renders e-ink
 * previews, and saves, exports or sends the result. The actions share _settings, the original
 * bytes and the AI copy, and call _rebuild to bring the widgets in line after changing them.
 * Slider changes reach _processPreview through a debounce timer, while crops, resets and AI
 * results call it directly. The long actions are coroutines that may outlive the page, so they
 * hold a QPointer to it and test that after waiting before they touch a member again.
 */
#include "tavelo_desktop/screens/editor/image_editor_screen.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/logic/editor_ai_rules.h"
#include "tavelo_desktop/logic/editor_rules.h"
#include "tavelo_desktop/logic/image_library.h"
#include "tavelo_desktop/logic/status_marks.h"
#include "tavelo_desktop/models/folder_config.h"
#include "tavelo_desktop/screens/editor/crop_cut.h"
#include "tavelo_desktop/screens/editor/crop_screen.h"
#include "tavelo_desktop/screens/editor/editor_adjustment_panel.h"
#include "tavelo_desktop/screens/editor/editor_ai_tools.h"
#include "tavelo_desktop/screens/editor/preview_canvas.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/frames_link/direct_transfer_service.h"
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/processing/panel_processing.h"
#include "tavelo_desktop/services/processing/photo_intake.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/smart_import/smart_import_service.h"
#include "tavelo_desktop/utils/ai_enhanced_copies.h"
#include "tavelo_desktop/utils/display_picture.h"
#include "tavelo_desktop/widgets/confirm_dialog.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_stack.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/services/eink_analysis_service.h"
#include "tavelo_shared/services/gemini_enhancement_service.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/text_format.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <exception>
#include <stdexcept>

namespace tavelo {

namespace {

using theme::rgba;

using theme::kOrange;
constexpr int kDisplaySide = 2400; // the largest side a shown picture is decoded at
const QString kUnreadablePhoto = QStringLiteral("This photo can't be read: the file is damaged or not in a format "
                                                "Tavelo opens. Go back and choose another photo, or save this one "
                                                "again as JPEG or PNG.");

void log(const QString& message) { logLine(QStringLiteral("ImageEditor"), message); }

QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

QString pathText(const std::optional<QString>& path) { return path.value_or(QStringLiteral("null")); }

QColor textColor(qreal opacity)
{
    QColor c = QColor::fromRgba(theme::kText);
    c.setAlphaF(opacity);
    return c;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // An unreadable file throws instead of giving empty bytes, so callers can tell it from an
    // empty file and the system's error text reaches their catch blocks.
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    // The folder is created first, since the copies folder may not exist yet. QSaveFile writes to
    // a temporary file and puts it in place at commit, so a failed or partial write leaves an
    // earlier file of that name as it was.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()).toStdString());
}

std::optional<QString> platformSaveDialog(QWidget* parent, const QString& title, const QString& suggestedName)
{
    const QString path = QFileDialog::getSaveFileName(parent, title, suggestedName);
    // Qt gives an empty path when the dialog is cancelled. It is turned into "no file" here, so
    // the export can tell a cancel from a chosen name.
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

} // namespace

ImageEditorScreen::ImageEditorScreen(TaveloImageInfo imageInfo, std::shared_ptr<ImageSource> source,
                                     EditorSettingsStore storage, std::function<void()> onSaved,
                                     std::optional<EditorFrame> frame, bool isLandscape,
                                     std::shared_ptr<PanelProcessing> processor, Options options, QWidget* parent)
    : QWidget(parent), _imageInfo(std::move(imageInfo)), _source(std::move(source)), _storage(std::move(storage)),
      _onSaved(std::move(onSaved)), _detector(frame ? frame->detector : nullptr), _processor(std::move(processor)),
      _options(std::move(options)), _isLandscape(isLandscape)
{
    // The page can send only with both a gate and a frame. If either the frame or its gate is
    // missing, the detector is dropped too, so _setupConnectionMonitoring does nothing, the
    // connection context keeps its initial value, and _frame stays empty for the tests in
    // _refreshHeader and _sendToFrame.
    if (frame && frame->gate) {
        _gate = frame->gate;
        _frame = frame->frame;
    } else {
        _detector = nullptr; // without the gate there is no way to the frame
    }
    setObjectName(QStringLiteral("imageEditor"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#imageEditor { background: %1; }").arg(QColor::fromRgba(theme::kBackground).name()));
    if (_options.aiCopiesFolder.isEmpty())
        _options.aiCopiesFolder = aiEnhancedCopiesFolder();
    if (!_options.saveFileDialog)
        _options.saveFileDialog = platformSaveDialog;

    // Starting a running single-shot timer restarts it. A drag that reports ten values in quick
    // succession therefore gives one preview, made after the last of them with the settings as
    // they are then.
    _debounceTimer.setSingleShot(true);
    connect(&_debounceTimer, &QTimer::timeout, this, [this] { _processPreview(); });
    _loadTimer.setSingleShot(true);
    connect(&_loadTimer, &QTimer::timeout, this, [this] { _loadImage(); });
    _statusClearTimer.setSingleShot(true);
    connect(&_statusClearTimer, &QTimer::timeout, this, [this] {
        _statusMessage.clear();
        _rebuild();
    });

    // Built first so Tab starts in the header, then the preview, then the column.
    QWidget* header = _buildHeader();
    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(_buildPreviewPanel(), 1);
    auto* line = new QFrame(this);
    line->setFixedWidth(1);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(rgba(theme::kText, 0.1)));
    body->addWidget(line);

    // The AI tools come first in the column, above the adjustments.
    auto* columnBody = new QWidget(this);
    columnBody->setObjectName(QStringLiteral("settingsColumnBody"));
    _aiTools = new EditorAiTools(columnBody);
    _panel = new EditorAdjustmentPanel(columnBody);
    auto* columnLayout = new QVBoxLayout(columnBody);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    columnLayout->addWidget(_aiTools);
    columnLayout->addWidget(_panel, 1);
    auto* column = new QScrollArea(this);
    column->setObjectName(QStringLiteral("settingsColumn"));
    column->setFixedWidth(EditorAdjustmentPanel::kWidth);
    column->setFrameShape(QFrame::NoFrame);
    column->setWidgetResizable(true);
    column->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->setWidget(columnBody);
    column->setStyleSheet(
        QStringLiteral(
            "#settingsColumn, #settingsColumnBody, #editorAdjustmentPanel, #editorAiTools { background: %1; }")
            .arg(QColor::fromRgba(theme::kWindowBackground).name()));
    body->addWidget(column);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header);
    layout->addLayout(body, 1);

    connect(_panel, &EditorAdjustmentPanel::settingChanged, this,
            [this](const ImageEnhancementSettings& settings) { _updateSetting(settings); });
    connect(_panel, &EditorAdjustmentPanel::previewRequested, this, [this] { _processPreview(); });
    connect(_panel, &EditorAdjustmentPanel::cropRequested, this,
            [this](bool landscape) { _openCropScreenFor(landscape); });
    connect(_panel, &EditorAdjustmentPanel::resetAllRequested, this, [this] { _resetAll(); });
    connect(_aiTools, &EditorAiTools::analyzeRequested, this, [this] { _analyzeWithAI(); });
    connect(_aiTools, &EditorAiTools::enhanceRequested, this, [this] { _enhanceWithAI(); });
    connect(_aiTools, &EditorAiTools::applyAnalysisRequested, this, [this] { _applyAnalysisSuggestions(); });
    connect(_aiTools, &EditorAiTools::applySmartImportRequested, this, [this] { _applySmartImportSuggestions(); });
    // The banner does not know which action met the unreadable keys. _aiKeys leaves that action in
    // _retryKeys, so "Try again" repeats an analysis or an enhancement, whichever asked last.
    connect(_aiTools, &EditorAiTools::keysRetryRequested, this, [this] {
        if (_retryKeys)
            _retryKeys();
    });

    // This comes after the widgets are built because its callbacks call _rebuild, which uses the
    // header, the preview panel, the adjustment panel and the AI tools without null tests. The
    // same holds for the server subscription and the closing _rebuild.
    _setupConnectionMonitoring();
    // A photo's settings kept on a remote server save only while it is reached: Save follows it.
    if (const std::shared_ptr<ServerHandle> server = _storage.remoteServer()) {
        // The server handle is shared and may outlive the page, so the callback holds a QPointer
        // and not a bare this.
        QPointer<ImageEditorScreen> self(this);
        _serverChanged = server->subscribe([self] {
            if (self)
                self->_rebuild();
        });
    }
    _rebuild();
}

// Fills the editor's needs from the application's services and delegates to the other constructor.
// The photo is passed on as a copy, not moved, because photoSettingsStore reads it in the same
// argument list, whose order of evaluation is not fixed. The options completed in the body are in
// place in time, since loading starts from the first show event and not from construction.
ImageEditorScreen::ImageEditorScreen(AppServices& services, TaveloImageInfo imageInfo,
                                     std::shared_ptr<ImageSource> source, std::function<void()> onSaved,
                                     std::optional<FrameConfig> forFrame, bool isLandscape, Options options,
                                     QWidget* parent)
    : ImageEditorScreen(imageInfo, std::move(source), photoSettingsStore(services, imageInfo), std::move(onSaved),
                        forFrame ? std::optional<EditorFrame>(frameOf(services, *forFrame)) : std::nullopt, isLandscape,
                        services.panelProcessing(), std::move(options), parent)
{
    if (!_options.processingDefaults)
        _options.processingDefaults = &services.defaultEnhancements();
    if (_options.smartImportCacheFile.isEmpty())
        _options.smartImportCacheFile = services.smartImport().cacheFileLocation();
    // The keys where the application keeps them, whichever page opened the editor.
    if (!_options.aiCredentials)
        _options.aiCredentials = [] { return readAiCredentials(); };
}

EditorFrame ImageEditorScreen::frameOf(AppServices& services, FrameConfig frame)
{
    return EditorFrame{&services.connectionDetector(), &services.frameGate(), std::move(frame)};
}

EditorSettingsStore ImageEditorScreen::photoSettingsStore(AppServices& services, const TaveloImageInfo& photo)
{
    return EditorSettingsStore(services.settingsStore(), photo);
}

ImageEditorScreen::~ImageEditorScreen()
{
    _debounceTimer.stop();
    _loadTimer.stop();
    _statusClearTimer.stop();
}

// The service is asked at each call and nothing is cached here, so a changed default shows in the
// next preview, export or reset. Without a service the built-in record is used; it is static
// because a reference to it is returned.
const DefaultEnhancements& ImageEditorScreen::_defaults() const
{
    static const DefaultEnhancements builtIn;
    return _options.processingDefaults ? _options.processingDefaults->current() : builtIn;
}

// Lets the options shorten or stretch the page's waits: with a timeScale of 0.1, 300 ms becomes 30
// ms. Negative results are raised to 0, as a timer takes no negative interval.
int ImageEditorScreen::_scaled(int ms) const { return std::max(0, qRound(ms * _options.timeScale)); }

void ImageEditorScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Qt sends a show event again whenever a hidden page is shown. The flag keeps the load to the
    // first one, so coming back to the page does not fetch the photo again and overwrite settings
    // changed meanwhile.
    if (_loadScheduled)
        return;
    _loadScheduled = true;
    // After the first frame is drawn, so the page and its spinner show before any work starts.
    QTimer::singleShot(0, this, [this] { _loadTimer.start(_scaled(kLoadDelayMs)); });
}

// ---- connection ------------------------------------------------------------------

void ImageEditorScreen::_setupConnectionMonitoring()
{
    if (!_detector)
        return;
    // The detector belongs to the application and can report after the page is gone, so the
    // subscription checks a QPointer before it touches the page.
    QPointer<ImageEditorScreen> self(this);
    _contextChanged = _detector->contextChanged.subscribe([self](const ConnectionContext& context) {
        if (!self)
            return;
        self->_connectionContext = context;
        self->_rebuild();
    });
    // Asked once in addition to the subscription: contextChanged tells about later changes, while
    // the header needs the connection as it is now. Subscribing comes first, so a change during
    // this check is heard. The answer is tied to the page as its context object and is dropped if
    // the page has been destroyed.
    QCoro::Task<ConnectionContext> check = _detector->checkNow();
    QCoro::connect(std::move(check), this, [this](const ConnectionContext& context) {
        _connectionContext = context;
        _rebuild();
    });
}

// ---- loading -----------------------------------------------------------------------

QCoro::Task<> ImageEditorScreen::_loadSettings()
{
    // A remote record is fetched anew from the server, so a change made elsewhere is seen. A local
    // record is read from memory, but only after prepare has waited for the photo's folder file;
    // reading before that could give defaults for a photo that has stored settings.
    if (_storage.isRemote()) {
        QCoro::Task<ImageEnhancementSettings> fetch = _storage.fetchSettings(_imageInfo.source, _imageInfo.id);
        QPointer<ImageEditorScreen> self(this);
        ImageEnhancementSettings fetched = co_await std::move(fetch);
        if (!self)
            co_return;
        _settings = fetched;
        log(QStringLiteral("Fetched settings from remote: isAiEnhanced=%1, aiEnhancedPath=%2")
                .arg(flag(_settings.isAiEnhanced), pathText(_settings.aiEnhancedPath)));
    } else {
        // The photo's own folder, wherever the editor was opened from.
        QCoro::Task<> preparing = _storage.prepare();
        QPointer<ImageEditorScreen> self(this);
        co_await std::move(preparing);
        if (!self)
            co_return;
        _settings = _storage.getSettings(_imageInfo.source, _imageInfo.id);
    }
}

QCoro::Task<> ImageEditorScreen::_loadImage()
{
    QPointer<ImageEditorScreen> self(this);
    _isLoading = true;
    _loadError.reset();
    _rebuild();

    // The settings come before the photo because _loadAiCopy decides from their AI fields where to
    // look for a copy, and because the first preview at the end must already use them.
    QCoro::Task<> settings = _loadSettings();
    co_await std::move(settings);
    if (!self)
        co_return;

    // The exception is only kept here and dealt with after the try block, so that the test for a
    // vanished page comes before any member is used to report it.
    std::exception_ptr failure;
    try {
        // The local shared pointer keeps the source alive until the fetch ends, even if the page
        // and its own reference go first.
        std::shared_ptr<ImageSource> source = _source;
        QCoro::Task<QByteArray> fetch = source->fetchImageBytes(_imageInfo);
        QByteArray bytes = co_await std::move(fetch);
        if (!self)
            co_return;
        // _originalBytes is what crop, enhancement and the photo-based preview work from.
        // _imageBytes tells the page and the adjustment panel that there is a photo to show.
        _originalBytes = bytes;
        _imageBytes = bytes;
        // Started without waiting: the decode runs on a worker thread while the AI copy is loaded,
        // and _showPicture refreshes the panel itself when it is done.
        _showPicture(Picture::original, bytes);

        QCoro::Task<> aiCopy = _loadAiCopy();
        co_await std::move(aiCopy);
        if (!self)
            co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        const QString text = failureMessage(failure);
        log(QStringLiteral("Error loading image: %1").arg(text));
        _loadError = text;
        _isLoading = false;
        _rebuild();
        co_return;
    }
    // This loader catches its own failures, so a missing or broken analysis costs the badge and
    // not the photo.
    QCoro::Task<> smartImport = _loadSmartImportAnalysis();
    co_await std::move(smartImport);
    if (!self)
        co_return;
    // The flag has to fall before _rebuild: while it is set, _refreshPreviewPanel shows the
    // loading page whatever else has arrived.
    _isLoading = false;
    _rebuild();
    _processPreview();
}

// Looks for the AI copy in three places and stops at the first that applies: the cache file named
// after the photo, then the remote server, then the path recorded in the local settings. Copies
// found in the last two are written to the cache file, so the next opening ends at the first step.
// Errors are left to _loadImage, which awaits this inside its try block.
QCoro::Task<> ImageEditorScreen::_loadAiCopy()
{
    QPointer<ImageEditorScreen> self(this);
    const QString folder = _options.aiCopiesFolder;
    const QString cacheFile = aiEnhancedCacheFile(folder, _imageInfo.id);
    log(QStringLiteral("Loading AI state: isAiEnhanced=%1, aiEnhancedPath=%2, cacheFile=%3")
            .arg(flag(_settings.isAiEnhanced), pathText(_settings.aiEnhancedPath), cacheFile));

    // Finding a copy also selects it: a photo with an AI copy opens with that copy as the input of
    // the preview, the export and the send, until the user picks "Original".
    const auto useCopy = [this](const QByteArray& bytes) {
        _aiEnhancedBytes = bytes;
        _useAiEnhanced = true;
        _showPicture(Picture::aiCopy, bytes);
    };

    if (QFileInfo(cacheFile).isFile()) {
        const QByteArray bytes = readFile(cacheFile);
        useCopy(bytes);
        log(QStringLiteral("Loaded AI enhancement from local cache (%1 bytes)").arg(bytes.size()));
        // The file on disk counts for more than the record. If the settings were lost but the
        // cached copy is there, the record is marked again with the cache file as its path and
        // stored at once.
        if (!_settings.isAiEnhanced) {
            log(QStringLiteral("Settings missing AI flag but cache exists - resyncing"));
            _settings = _settings.copyWith({.isAiEnhanced = true, .aiEnhancedPath = cacheFile});
            QCoro::Task<> store = _storage.updateSettings(_imageInfo.source, _imageInfo.id, _settings);
            co_await std::move(store);
        }
        co_return;
    }
    // Either field is enough to go on, because a remote photo needs only the flag: the server is
    // asked by photo, not by path. The local branch further down does need the path and stops
    // without it.
    if (!_settings.isAiEnhanced && !_settings.aiEnhancedPath)
        co_return;

    if (_storage.isRemote()) {
        log(QStringLiteral("Fetching AI enhancement from remote server..."));
        QCoro::Task<std::optional<QByteArray>> download = _storage.downloadAiEnhanced(_imageInfo.source, _imageInfo.id);
        const std::optional<QByteArray> bytes = co_await std::move(download);
        if (!self)
            co_return;
        if (!bytes) {
            log(QStringLiteral("No AI enhancement on remote server"));
            co_return;
        }
        useCopy(*bytes);
        writeFile(cacheFile, *bytes);
        log(QStringLiteral("Downloaded and cached AI enhancement (%1 bytes)").arg(bytes->size()));
        co_return;
    }

    if (!_settings.aiEnhancedPath)
        co_return;
    const QString path = *_settings.aiEnhancedPath;
    // A recorded file that no longer exists is taken out of the record and the change is stored,
    // so later openings do not look for it again.
    if (!QFileInfo::exists(path)) {
        log(QStringLiteral("AI enhanced file missing, clearing setting"));
        _settings = _settings.copyWith({.isAiEnhanced = false, .clearAiEnhancedPath = true});
        QCoro::Task<> store = _storage.updateSettings(_imageInfo.source, _imageInfo.id, _settings);
        co_await std::move(store);
        co_return;
    }
    // The path comes from a settings file that may have been written
    // elsewhere: only a copy inside our own copies folder is read.
    const std::optional<QString> inside = aiEnhancedCopyInside(path, folder);
    if (!inside) {
        log(QStringLiteral("AI enhanced file outside the copies folder, not read: %1").arg(path));
        co_return;
    }
    const QByteArray bytes = readFile(*inside);
    useCopy(bytes);
    writeFile(cacheFile, bytes);
    log(QStringLiteral("Loaded AI enhancement from %1").arg(path));
}

// ---- preview -------------------------------------------------------------------------

bool ImageEditorScreen::_aiCopyIsInput() const { return _useAiEnhanced && _aiEnhancedBytes.has_value(); }

QCoro::Task<> ImageEditorScreen::_processPreview()
{
    // The AI copy is used only when it is both selected and present; otherwise the photo is. With
    // neither, as before loading has finished, there is nothing to preview and the busy flag is
    // not raised.
    const std::optional<QByteArray> input = _aiCopyIsInput() ? _aiEnhancedBytes : _originalBytes;
    if (!input)
        co_return;
    QPointer<ImageEditorScreen> self(this);
    // Numbers the runs so that only the newest may finish. If run 1 is under way and a change
    // starts run 2, _previewRuns is 2 when run 1 returns, and its picture is dropped.
    // _isProcessing is left alone in that case, so the busy sign stays until run 2 ends.
    const quint64 run = ++_previewRuns;
    _isProcessing = true;
    _rebuild();

    std::shared_ptr<PanelProcessing> processor = _processor;
    // The settings are turned into options before the wait, so this run describes one moment. The
    // last argument asks for the colour mix, which the panel run in _beginPanelRun leaves out.
    EinkProcessOptions options = editorRunOptions(_settings, _defaults(), _isLandscape, _aiCopyIsInput(), true);
    std::optional<QByteArray> png;
    try {
        QCoro::Task<QByteArray> preview = processor->processPreviewFast(*input, _isLandscape, std::move(options));
        png = co_await std::move(preview);
    } catch (...) {
        // A failed run leaves png empty: the earlier preview stays on screen and the busy sign
        // still ends below.
        log(QStringLiteral("Processing error: %1").arg(failureMessage(std::current_exception())));
    }
    // A run that a newer one overtook changes nothing: its picture is out of date.
    if (!self || run != _previewRuns)
        co_return;
    if (png) {
        _previewBytes = *png;
        _showPicture(Picture::preview, *png);
    }
    _isProcessing = false;
    _rebuild();
}

void ImageEditorScreen::_updateSetting(const ImageEnhancementSettings& settings)
{
    _settings = settings;
    // The widgets follow at once, the picture after the debounce. The timer is restarted by each
    // change, and _processPreview reads _settings when it fires, so the values in between are not
    // rendered.
    _rebuild();
    _debounceTimer.start(_scaled(kPreviewDebounceMs));
}

void ImageEditorScreen::_resetAll()
{
    // Nothing is stored; which picture is the input stays as it is.
    _settings = ImageEnhancementSettings::fresh(_defaults());
    _rebuild();
    _processPreview();
}

// Decodes bytes off the GUI thread and files the result under the kind of picture it is. Original,
// AI copy and preview each have their own counter and flag, so a new preview does not cancel a
// photo still being decoded; a newer decode of the same kind does overtake the older one.
QCoro::Task<> ImageEditorScreen::_showPicture(Picture which, QByteArray bytes)
{
    QPointer<ImageEditorScreen> self(this);
    const int slot = static_cast<int>(which);
    const quint64 decode = ++_pictureDecodes[slot];
    _pictureDecoding[slot] = true;
    // The worker gets the bytes by value and nothing of the page, so it can run on after the page
    // has closed.
    QFuture<QImage> decoding = QtConcurrent::run([bytes] { return decodeForDisplay(bytes, kDisplaySide); });
    const QImage picture = co_await decoding;
    if (!self || decode != _pictureDecodes[slot])
        co_return;
    // Reached by the newest decode of this kind only. An overtaken one returns before this line,
    // so the flag stays raised for the decode that is still running and the panel goes on waiting
    // for it.
    _pictureDecoding[slot] = false;
    // Bytes that arrived but decode to nothing (a damaged file, or none of
    // the formats we read) are a load error, not an empty preview.
    if (which == Picture::original && picture.isNull() && !_loadError) {
        log(QStringLiteral("Cannot decode image %1 (%2 bytes)").arg(_imageInfo.id).arg(bytes.size()));
        _loadError = kUnreadablePhoto;
        _rebuild();
        co_return;
    }
    switch (which) {
    case Picture::original: _originalPicture = picture; break;
    case Picture::aiCopy: _aiPicture = picture; break;
    case Picture::preview: _previewPicture = picture; break;
    }
    _refreshPreviewPanel();
}

// ---- crop hand-off -------------------------------------------------------------------

std::optional<QSize> ImageEditorScreen::_decodeImage(const QByteArray& bytes)
{
    // The size alone: decoded at the smallest scale the format offers.
    const IntakePicture picture = PhotoIntake::read(bytes, {.region = {}, .drawnSize = QSize(1, 1)});
    if (picture.image.isNull())
        return std::nullopt;
    // The full size is returned, not that of picture.image, which was asked for at 1 by 1 pixel
    // just to make the read cheap.
    return picture.fullSize;
}

QCoro::Task<> ImageEditorScreen::_openCropScreenFor(bool landscape)
{
    if (!_originalBytes)
        co_return;
    QPointer<ImageEditorScreen> self(this);
    const QByteArray bytes = *_originalBytes;
    // Runs on a worker thread, and an exception is turned into "no size" there, so a photo that
    // cannot be measured simply opens no crop page.
    QFuture<std::optional<QSize>> decoding = QtConcurrent::run([bytes]() -> std::optional<QSize> {
        try {
            return _decodeImage(bytes);
        } catch (...) {
            return std::nullopt; // a photo the codec cannot read opens no crop page
        }
    });
    const std::optional<QSize> size = co_await decoding;
    if (!self || !size)
        co_return;
    CropPageRequest request;
    request.imageBytes = bytes;
    request.imageWidth = size->width();
    request.imageHeight = size->height();
    request.initialOrientation = landscape ? QStringLiteral("landscape") : QStringLiteral("portrait");
    // The result is stored below for the orientation asked for here, so the page is locked to it;
    // a crop drawn for the other one would land in the wrong field.
    request.lockOrientation = true;
    std::optional<DesktopCropResult> result;
    try {
        // The options may bring their own way to open the crop page; without one the real page is
        // opened over this one.
        CropPageOpener open = _options.openCropPage;
        if (!open)
            open = [this](CropPageRequest r) { return CropScreen::open(this, std::move(r)); };
        QCoro::Task<std::optional<DesktopCropResult>> page = open(std::move(request));
        result = co_await std::move(page);
    } catch (...) {
        // A crop page that fails is treated like one that was cancelled: result stays empty and
        // the settings are not touched.
        log(QStringLiteral("Crop page failed: %1").arg(failureMessage(std::current_exception())));
    }
    if (!self || !result)
        co_return;
    // The crop page starts from a default record, so unless the user adjusted
    // there the ten sliders come back at 0; everything else stays.
    _settings = withSliderPercentsFrom(_settings.withCropFor(landscape, result->cropParameters), result->settings);
    _rebuild();
    _processPreview();
}

// ---- header actions ------------------------------------------------------------------

void ImageEditorScreen::_setStatus(const QString& text, int clearAfterMs)
{
    // A newer message cancels the clearing planned for an older one.
    _statusClearTimer.stop();
    _statusMessage = text;
    // With 0 or less the message stays until another one replaces it, as "Sending to frame..."
    // does. With a time, the timer set up in the constructor empties it and refreshes the header.
    if (clearAfterMs > 0)
        _statusClearTimer.start(_scaled(clearAfterMs));
    _rebuild();
}

void ImageEditorScreen::_close()
{
    // The signal goes out before the page leaves its stack, so listeners still find it in place.
    // Outside a PageStack the signal is the only effect, and the owner has to remove the page.
    emit closeRequested();
    if (PageStack* stack = PageStack::of(this))
        stack->pop(this);
}

// Awaits a store write that the caller has already started and turns its outcome into a bool. On
// failure the error goes to the status pill and false tells the caller to leave its own state
// alone; _removeSettings relies on that and resets the page only after true.
QCoro::Task<bool> ImageEditorScreen::_storeChange(QCoro::Task<> change)
{
    QPointer<ImageEditorScreen> self(this);
    try {
        co_await std::move(change);
    } catch (...) {
        // The record stays as it is and the editor open, so nothing is lost.
        const QString text = failureMessage(std::current_exception());
        log(text);
        if (self)
            _setStatus(QStringLiteral("✗ Error: ") + text);
        co_return false;
    }
    co_return true;
}

QCoro::Task<> ImageEditorScreen::_save()
{
    QPointer<ImageEditorScreen> self(this);
    try {
        QCoro::Task<> storing = _storage.updateSettings(_imageInfo.source, _imageInfo.id, _settings);
        co_await std::move(storing);
    } catch (...) {
        // The editor stays open with the record as it is, so nothing is lost.
        const QString text = failureMessage(std::current_exception());
        log(QStringLiteral("Settings could not be saved: ") + text);
        if (self)
            WindowNotice::show(this, Notice::failure(QStringLiteral("Settings could not be saved: ") + text));
        co_return;
    }
    if (!self)
        co_return;
    WindowNotice::show(this, Notice::success(QStringLiteral("Settings saved")));
    // The callback belongs to the opener and may take the page down itself, so the pointer is
    // tested once more before closing.
    if (_onSaved)
        _onSaved();
    if (self)
        _close();
}

QCoro::Task<> ImageEditorScreen::_reset()
{
    QPointer<ImageEditorScreen> self(this);
    QCoro::Task<bool> question =
        ConfirmDialog::ask(this, QStringLiteral("Reset Settings?"),
                           QStringLiteral("This will remove all custom settings for this image and use defaults."),
                           QStringLiteral("Reset"));
    // Removing settings is a caution, so its button is orange rather than the accent.
    // The question is open by now, the newest of the page's dialogs.
    const QList<ConfirmDialog*> asked = findChildren<ConfirmDialog*>(QString(), Qt::FindDirectChildrenOnly);
    if (!asked.isEmpty())
        asked.last()->confirmButton()->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: #1a1a1a; }").arg(QColor::fromRgba(kOrange).name()));
    const bool yes = co_await std::move(question);
    if (!yes || !self)
        co_return;
    QCoro::Task<> remove = _removeSettings();
    co_await std::move(remove);
}

// Removes the stored record first and resets the page only if that worked, so a refused removal
// leaves both the store and the sliders as they were. After it the editor stays open on the
// default settings, with the photo decoded and previewed again.
QCoro::Task<> ImageEditorScreen::_removeSettings()
{
    QPointer<ImageEditorScreen> self(this);
    QCoro::Task<bool> remove = _storeChange(_storage.removeSettings(_imageInfo.source, _imageInfo.id));
    const bool removed = co_await std::move(remove);
    if (!removed || !self)
        co_return;
    _settings = ImageEnhancementSettings::fresh(_defaults());
    _imageBytes = _originalBytes;
    if (_imageBytes)
        _showPicture(Picture::original, *_imageBytes);
    _rebuild();
    _processPreview();
    WindowNotice::show(this, Notice::success(QStringLiteral("Settings reset to defaults")));
    if (_onSaved)
        _onSaved();
}

// The common start of export and send. It answers none when there is no photo or another run is
// busy, and callers then stop without a message. Otherwise it raises _isBusy before anything
// waits, so a second press cannot start a parallel run. The caller takes over the duty to lower
// _isBusy on each way out while the page exists.
std::optional<QCoro::Task<QByteArray>> ImageEditorScreen::_beginPanelRun(const QString& status)
{
    const std::optional<QByteArray> input = _aiCopyIsInput() ? _aiEnhancedBytes : _originalBytes;
    if (!input || _isBusy)
        return std::nullopt;
    _isBusy = true;
    _setStatus(status);
    // The panel run, never the preview path, with the preview's values but no colour mix.
    return _processor->process(*input, _isLandscape,
                               editorRunOptions(_settings, _defaults(), _isLandscape, _aiCopyIsInput(), false));
}

QCoro::Task<> ImageEditorScreen::_exportBinary()
{
    // The name is built before the run starts, from the orientation the run will use. Switching
    // between portrait and landscape during processing therefore cannot put the wrong orientation
    // in the file name.
    const QString suggested = exportFileName(editorBaseName(_imageInfo), _isLandscape);
    std::optional<QCoro::Task<QByteArray>> processing = _beginPanelRun(QStringLiteral("Processing for export..."));
    if (!processing)
        co_return;
    QPointer<ImageEditorScreen> self(this);
    const std::shared_ptr<PanelProcessing> keep = _processor; // the run may outlive the page
    try {
        const QByteArray panel = co_await std::move(*processing);
        if (!self)
            co_return;
        _setStatus(QString());
        const std::optional<QString> target =
            _options.saveFileDialog(this, QStringLiteral("Export E-ink Binary"), suggested);
        // A file dialog runs its own event loop, in which the page can be closed, so the pointer
        // is tested again after it.
        if (!self)
            co_return;
        // A cancelled dialog writes nothing and shows no message; the processing text was already
        // cleared before the dialog opened.
        if (target) {
            writeFile(*target, panel);
            _setStatus(QStringLiteral("✓ Exported!"), kExportedClearMs);
        }
    } catch (...) {
        log(QStringLiteral("Export failed: %1").arg(failureMessage(std::current_exception())));
        if (self)
            _setStatus(QStringLiteral("✗ Export failed"), kExportFailedClearMs);
    }
    if (!self)
        co_return;
    // Success, cancel and failure all arrive here, and the buttons and the spinner are released in
    // one place.
    _isBusy = false;
    _rebuild();
}

QCoro::Task<> ImageEditorScreen::_sendToFrame()
{
    // The id and orientation are read before the processing starts, so the upload is labelled with
    // the orientation the panel image was made in, even if the preview is switched to the other
    // one meanwhile.
    const QString imageId = DirectTransferService::sanitizeImageId(editorBaseName(_imageInfo));
    const QString orientation = _isLandscape ? QStringLiteral("landscape") : QStringLiteral("portrait");
    std::optional<QCoro::Task<QByteArray>> processing =
        _beginPanelRun(QStringLiteral("Processing for e-ink display..."));
    if (!processing)
        co_return;
    QPointer<ImageEditorScreen> self(this);
    const std::shared_ptr<PanelProcessing> keep = _processor; // the run may outlive the page
    try {
        QByteArray panel = co_await std::move(*processing);
        if (!self)
            co_return;
        _setStatus(QStringLiteral("Sending to frame..."));
        // Thrown and not returned, so a page without a frame ends in the catch block like other
        // failures, with an error text and _isBusy lowered.
        if (!_gate || !_frame)
            throw std::runtime_error("this page sends to no frame");
        // The frame the page was opened for, and no other, asked right before the upload.
        QCoro::Task<FramePass> opening = _gate->open(*_frame, FrameAct::send, QStringLiteral("Edited photo"));
        const FramePass pass = co_await std::move(opening);
        if (!self)
            co_return;
        // The gate's refusal is shown as it is. This branch returns early, so it has to lower
        // _isBusy itself; otherwise export and send would stay disabled.
        if (!pass.mayGo()) {
            _setStatus(QStringLiteral("✗ ") + pass.refusal);
            _isBusy = false;
            _rebuild();
            co_return;
        }
        QCoro::Task<ApAnswer> upload = pass.client->uploadPanel(
            PanelUpload{imageId, std::move(panel), orientation, std::nullopt}, kUploadTimeoutMs);
        const ApAnswer answer = co_await std::move(upload);
        if (!self)
            co_return;
        // Status 0 stands for an upload that got no answer from the frame, so the transport's own
        // error text is shown. A real answer other than 200 is reported by its number, for example
        // "✗ Transfer failed: 500".
        if (answer.status == 0)
            throw std::runtime_error(answer.error.toStdString());
        if (answer.status != 200) {
            _setStatus(QStringLiteral("✗ Transfer failed: %1").arg(answer.status));
        } else {
            _setStatus(QStringLiteral("✓ Sent to frame!"));
            // What is on the frame now is what these settings make.
            QCoro::Task<> store = _storage.updateSettings(_imageInfo.source, _imageInfo.id, _settings);
            co_await std::move(store);
            if (!self)
                co_return;
            if (_onSaved)
                _onSaved();
            // The same text is set again, this time with a clearing time, so its time on screen
            // counts from the end of the storing and not from the end of the upload.
            if (self)
                _setStatus(QStringLiteral("✓ Sent to frame!"), kSentClearMs);
        }
    } catch (...) {
        const QString text = failureMessage(std::current_exception());
        log(QStringLiteral("Send failed: %1").arg(text));
        if (self)
            _setStatus(QStringLiteral("✗ Error: ") + text);
    }
    if (!self)
        co_return;
    _isBusy = false;
    _rebuild();
}

// ---- the page ----------------------------------------------------------------------

QWidget* ImageEditorScreen::_buildHeader()
{
    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("editorHeader"));
    header->setStyleSheet(QStringLiteral("#editorHeader { background: %1; border-bottom: 1px solid %2; }")
                              .arg(QColor::fromRgba(theme::kWindowBackground).name(), rgba(theme::kText, 0.08)));
    header->setFixedHeight(64);

    _back = new QToolButton(header);
    _back->setObjectName(QStringLiteral("editorBack"));
    _back->setAutoRaise(true);
    _back->setIcon(theme::icon(QStringLiteral("arrow_back")));
    _back->setIconSize(QSize(22, 22));
    _back->setFixedSize(40, 40);
    _back->setToolTip(QStringLiteral("Back"));
    _back->setCursor(Qt::PointingHandCursor);
    connect(_back, &QToolButton::clicked, this, [this] { _close(); });

    _idLabel = new ElidedLabel(_imageInfo.id, header);
    _idLabel->setObjectName(QStringLiteral("editorImageId"));
    theme::textStyle(theme::TextRole::TitleMedium).applyTo(_idLabel);
    _sourceIcon = new QLabel(header);
    _sourceIcon->setObjectName(QStringLiteral("sourceIcon"));
    _sourceIcon->setProperty("iconName", sourceIconName(_imageInfo.source));
    _sourceIcon->setPixmap(theme::iconPixmap(sourceIconName(_imageInfo.source), textColor(0.6), 14, this));
    _sourceText = new QLabel(_imageInfo.source, header);
    TextStyle small = theme::textStyle(theme::TextRole::BodySmall);
    small.color = textColor(0.6);
    small.applyTo(_sourceText);
    _customized = new QLabel(QStringLiteral("Customized"), header);
    _customized->setObjectName(QStringLiteral("customizedBadge"));
    _customized->setStyleSheet(QStringLiteral("#customizedBadge { background: %1; color: %2; font-size: 11px;"
                                              " font-weight: 600; border-radius: 4px; padding: 1px 6px; }")
                                   .arg(rgba(kOrange, 0.18), QColor::fromRgba(kOrange).name()));

    auto* sourceRow = new QHBoxLayout;
    sourceRow->setSpacing(4);
    sourceRow->addWidget(_sourceIcon);
    sourceRow->addWidget(_sourceText);
    sourceRow->addSpacing(6);
    sourceRow->addWidget(_customized);
    sourceRow->addStretch(1);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(_idLabel);
    titles->addLayout(sourceRow);

    _statusPill = new QFrame(header);
    _statusPill->setObjectName(QStringLiteral("statusPill"));
    _statusIcon = new QLabel(_statusPill);
    // The icon and the spinner share the pill's first place. _refreshHeader shows one or the other
    // by _isBusy.
    _statusSpinner = new Spinner(14, _statusPill);
    _statusText = new QLabel(_statusPill);
    _statusText->setObjectName(QStringLiteral("statusText"));
    auto* pillLayout = new QHBoxLayout(_statusPill);
    pillLayout->setContentsMargins(10, 4, 12, 4);
    pillLayout->setSpacing(6);
    pillLayout->addWidget(_statusIcon);
    pillLayout->addWidget(_statusSpinner);
    pillLayout->addWidget(_statusText);

    _resetButton = new QPushButton(QStringLiteral("Reset"), header);
    _resetButton->setObjectName(QStringLiteral("resetSettings"));
    _resetButton->setFlat(true);
    _resetButton->setProperty("flat", true);
    _resetButton->setToolTip(QStringLiteral("Remove this photo's custom settings"));
    connect(_resetButton, &QPushButton::clicked, this, [this] { _reset(); });

    // Why Save is off, beside it: the remote server that keeps the photo's settings is away.
    _saveOffReason = new QLabel(header);
    _saveOffReason->setObjectName(QStringLiteral("saveOffReason"));
    TextStyle reasonStyle = theme::textStyle(theme::TextRole::BodySmall);
    reasonStyle.color = QColor::fromRgba(kOrange);
    reasonStyle.applyTo(_saveOffReason);
    _saveOffReason->hide();

    _saveButton = new QPushButton(theme::icon(QStringLiteral("save"), QColor::fromRgba(theme::kOnAccent)),
                                  QStringLiteral("Save"), header);
    _saveButton->setObjectName(QStringLiteral("saveSettings"));
    _saveButton->setToolTip(QStringLiteral("Save these settings and close"));
    connect(_saveButton, &QPushButton::clicked, this, [this] { _save(); });

    _exportButton = new QPushButton(theme::icon(QStringLiteral("download"), QColor::fromRgba(theme::kAccent)),
                                    QStringLiteral("Export"), header);
    _exportButton->setObjectName(QStringLiteral("exportBinary"));
    _exportButton->setToolTip(QStringLiteral("Save the panel image to a file"));
    _exportButton->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; }"
                       "QPushButton:hover { background: %3; }"
                       "QPushButton:disabled { color: %4; border: 1px solid %5; }")
            .arg(QColor::fromRgba(theme::kAccent).name(), rgba(theme::kAccent, 0.6), rgba(theme::kAccent, 0.1),
                 rgba(theme::kText, 0.38), rgba(theme::kText, 0.12)));
    connect(_exportButton, &QPushButton::clicked, this, [this] { _exportBinary(); });

    _sendButton = new QPushButton(QStringLiteral("Send to Frame"), header);
    _sendButton->setObjectName(QStringLiteral("sendToFrame"));
    _sendButton->setToolTip(QStringLiteral("Send the panel image to the frame this computer is connected to"));
    _sendButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #1a1a1a; }"
                                              "QPushButton:disabled { background: %2; color: %3; }")
                                   .arg(QColor::fromRgba(kOrange).name(), rgba(kOrange, 0.3), rgba(theme::kText, 0.5)));
    _sendButton->setIcon(theme::icon(QStringLiteral("send"), QColor(0x1a, 0x1a, 0x1a)));
    connect(_sendButton, &QPushButton::clicked, this, [this] { _sendToFrame(); });

    for (QPushButton* button : {_resetButton, _saveButton, _exportButton, _sendButton}) {
        button->setCursor(Qt::PointingHandCursor);
        button->setIconSize(QSize(18, 18));
    }
    // The spinner is driven by _refreshHeader, which starts and stops it together with the
    // "Sending..." text.
    _sendSpinner = new ButtonSpinner(_sendButton, QColor(0x1a, 0x1a, 0x1a));

    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(8, 8, 16, 8);
    layout->setSpacing(10);
    layout->addWidget(_back);
    layout->addLayout(titles, 1);
    layout->addWidget(_statusPill);
    layout->addWidget(_saveOffReason);
    layout->addWidget(_resetButton);
    layout->addWidget(_saveButton);
    layout->addWidget(_exportButton);
    layout->addWidget(_sendButton);
    return header;
}

// Makes one checkable chip and enters it in _toggles. A click on a checkable button flips its own
// state, so tapping the chip that is already selected would switch it off; the _rebuild after
// onTap sets the checks again from _showOriginal and _isLandscape.
QPushButton* ImageEditorScreen::_buildPreviewToggle(const QString& label, std::function<void()> onTap)
{
    auto* button = new QPushButton(label, this);
    button->setProperty("chip", true);
    button->setCheckable(true);
    button->setCursor(Qt::PointingHandCursor);
    connect(button, &QPushButton::clicked, this, [this, onTap = std::move(onTap)] {
        onTap();
        _rebuild();
    });
    _toggles << button;
    return button;
}

QWidget* ImageEditorScreen::_buildPreviewPanel()
{
    auto* panel = new QWidget(this);
    auto* toggles = new QHBoxLayout;
    toggles->setSpacing(6);
    toggles->addWidget(_buildPreviewToggle(QStringLiteral("Original"), [this] { _showOriginal = true; }));
    toggles->addWidget(_buildPreviewToggle(QStringLiteral("E-ink Preview"), [this] { _showOriginal = false; }));
    toggles->addStretch(1);
    auto* previewAs = new QLabel(QStringLiteral("Preview as: "), panel);
    TextStyle dim = theme::textStyle(theme::TextRole::BodyMedium);
    dim.color = textColor(0.7);
    dim.applyTo(previewAs);
    toggles->addWidget(previewAs);
    // Each tap previews again, also when the orientation did not change.
    toggles->addWidget(_buildPreviewToggle(QStringLiteral("Portrait"), [this] {
        // The orientation picks the crop and the panel layout, so the preview has to be rendered
        // anew and not merely redrawn. The run reads _isLandscape when it starts, which is why it
        // is set first.
        _isLandscape = false;
        _processPreview();
    }));
    toggles->addWidget(_buildPreviewToggle(QStringLiteral("Landscape"), [this] {
        _isLandscape = true;
        _processPreview();
    }));

    _previewStack = new QStackedWidget(panel);
    _previewStack->setObjectName(QStringLiteral("previewFrame"));
    _previewStack->setStyleSheet(QStringLiteral("#previewFrame { background: %1; border-radius: 12px; }")
                                     .arg(QColor::fromRgba(theme::kWindowBackground).name()));

    auto* loading = new QWidget(_previewStack);
    auto* loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addStretch(1);
    auto* spinner = new Spinner(36, loading);
    loadingLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    auto* loadingText = new QLabel(QStringLiteral("Loading image..."), loading);
    loadingText->setObjectName(QStringLiteral("loadingText"));
    dim.applyTo(loadingText);
    loadingLayout->addSpacing(12);
    loadingLayout->addWidget(loadingText, 0, Qt::AlignHCenter);
    loadingLayout->addStretch(1);

    auto* failed = new QWidget(_previewStack);
    auto* failedLayout = new QVBoxLayout(failed);
    failedLayout->addStretch(1);
    auto* errorIcon = new QLabel(failed);
    errorIcon->setPixmap(theme::iconPixmap(QStringLiteral("error"), QColor::fromRgba(theme::kError), 44, this));
    failedLayout->addWidget(errorIcon, 0, Qt::AlignHCenter);
    auto* errorTitle = new QLabel(QStringLiteral("Error loading image"), failed);
    errorTitle->setObjectName(QStringLiteral("errorTitle"));
    theme::textStyle(theme::TextRole::TitleMedium).applyTo(errorTitle);
    failedLayout->addSpacing(8);
    failedLayout->addWidget(errorTitle, 0, Qt::AlignHCenter);
    _errorText = new QLabel(failed);
    _errorText->setObjectName(QStringLiteral("errorText"));
    _errorText->setWordWrap(true);
    _errorText->setAlignment(Qt::AlignCenter);
    _errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    dim.applyTo(_errorText);
    failedLayout->addWidget(_errorText);
    failedLayout->addStretch(1);

    _canvas = new PreviewCanvas(_previewStack);

    // The order fixes the page numbers that _refreshPreviewPanel uses: 0 for loading, 1 for the
    // error, 2 for the canvas. A page added in front of these shifts them.
    _previewStack->addWidget(loading);
    _previewStack->addWidget(failed);
    _previewStack->addWidget(_canvas);

    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(16, 12, 16, 16);
    layout->setSpacing(12);
    layout->addLayout(toggles);
    layout->addWidget(_buildSourceToggle());
    layout->addWidget(_previewStack, 1);
    return panel;
}

// Finds a chip by its visible text, or gives null. _refreshPreviewPanel uses the result without a
// null test, so its four labels must be changed together with those in _buildPreviewPanel. The
// "Original" button of the source toggle is not in _toggles and so cannot be mixed up with the
// chip of the same name.
QPushButton* ImageEditorScreen::toggle(const QString& label) const
{
    for (QPushButton* button : _toggles)
        if (button->text() == label)
            return button;
    return nullptr;
}

// Brings the widgets in line with the page's state and changes none of that state, so it can be
// called after any change and as often as needed. It runs often, which is why the refresh methods
// compare style sheets and pictures before they set them.
void ImageEditorScreen::_rebuild()
{
    _refreshHeader();
    _refreshPreviewPanel();
    _refreshSourceToggle();
    _panel->setImageLoaded(_imageBytes.has_value());
    _panel->setSettings(_settings);
    // The three flags are matched by position: photo present, analysing, enhancing. They are all
    // bools, so a swapped order would compile without a warning.
    _aiTools->setState({_originalBytes.has_value(), _isAnalyzing, _isEnhancing});
}

void ImageEditorScreen::_refreshHeader()
{
    const bool custom = _settings.hasCustomSettings();
    _customized->setVisible(custom);

    _statusPill->setVisible(!_statusMessage.isEmpty());
    if (!_statusMessage.isEmpty()) {
        // The tone is read from the message text itself, so the marks "✓" and "✗" at its start
        // matter: a message written without one is shown as plain information in orange.
        const StatusTone tone = statusTone(_statusMessage);
        const QRgb color = tone == StatusTone::success   ? theme::kAccent
                           : tone == StatusTone::failure ? theme::kError
                                                         : kOrange;
        const QString icon = tone == StatusTone::success   ? QStringLiteral("check_circle")
                             : tone == StatusTone::failure ? QStringLiteral("error")
                                                           : QStringLiteral("info");
        const QString sheet =
            QStringLiteral("#statusPill { background: %1; border: 1px solid %2; border-radius: 14px; }"
                           "#statusText { color: %3; }")
                .arg(rgba(color, 0.14), rgba(color, 0.45), QColor::fromRgba(color).name());
        if (_statusPill->styleSheet() != sheet)
            _statusPill->setStyleSheet(sheet);
        // The key joins the icon's name and the style sheet, which contains the colour. The pixmap
        // is drawn again when either changes and left alone on the other refreshes.
        if (_statusIcon->property("iconKey").toString() != icon + sheet) {
            _statusIcon->setProperty("iconKey", icon + sheet);
            _statusIcon->setPixmap(theme::iconPixmap(icon, QColor::fromRgba(color), 16, this));
        }
        _statusSpinner->setColor(QColor::fromRgba(color));
        // The icon says what the text's leading mark says: the mark is not shown twice.
        _statusText->setText(statusShownText(_statusMessage));
        _statusText->setAccessibleName(_statusMessage);
    }
    _statusIcon->setVisible(!_isBusy);
    _statusSpinner->setVisible(_isBusy);

    // A save cannot wait for a remote server that is away: it is off, and says why.
    const std::shared_ptr<ServerHandle> server = _storage.remoteServer();
    const std::optional<QString> away = server ? server->awayReason() : std::nullopt;
    _saveOffReason->setVisible(away.has_value());
    if (away && _saveOffReason->text() != *away)
        _saveOffReason->setText(*away);
    _saveButton->setEnabled(!away);
    _saveButton->setToolTip(away ? *away + QStringLiteral(": this photo's settings are kept there")
                                 : QStringLiteral("Save these settings and close"));
    // Removing the record is a store write too, so Reset is off while the server is away, and also
    // when there is nothing custom to remove.
    _resetButton->setEnabled(custom && !away);
    const QColor resetColor = custom && !away ? QColor::fromRgba(kOrange) : textColor(0.38);
    const QString resetSheet = QStringLiteral("QPushButton { color: %1; }").arg(resetColor.name(QColor::HexArgb));
    if (_resetButton->styleSheet() != resetSheet) {
        _resetButton->setStyleSheet(resetSheet);
        _resetButton->setIcon(theme::icon(QStringLiteral("restart_alt"), resetColor));
    }

    // Export and send share one run, so both are off while either is working. _isBusy does not
    // cover previews, which may go on meanwhile.
    const bool canProcess = _originalBytes.has_value() && !_isBusy;
    _exportButton->setEnabled(canProcess);
    _sendButton->setVisible(_connectionContext.mode == ConnectionMode::directTransfer);
    // On another frame's access point the send would be refused: it is not offered.
    const FrameLink link = _frame ? FrameGate::judge(*_frame, _connectionContext) : FrameLink{};
    const bool reachable = _frame && frameActMayGo(FrameAct::send, link.identity);
    _sendButton->setEnabled(canProcess && reachable);
    // The gate's refusal explains a disabled button when there is a frame that cannot be reached.
    // Without a gate or frame there is nobody to ask, and the ordinary text stays.
    const QString sendTip = reachable || !_gate || !_frame
                                ? QStringLiteral("Send the panel image to the frame this computer is connected to")
                                : _gate->refusal(*_frame, link, FrameAct::send);
    if (_sendButton->toolTip() != sendTip)
        _sendButton->setToolTip(sendTip);
    _sendButton->setText(_isBusy ? QStringLiteral("Sending...") : QStringLiteral("Send to Frame"));
    // _rebuild may come many times during one run; the test keeps a spinner that is already
    // turning from being started again.
    if (_isBusy && !_sendSpinner->isRunning())
        _sendSpinner->start();
    else if (!_isBusy)
        _sendSpinner->stop();
}

// Chooses which page of the stack is shown and which picture goes on the canvas. Loading comes
// before an error, and an error before any picture, so a page that failed to load does not show a
// leftover image.
void ImageEditorScreen::_refreshPreviewPanel()
{
    toggle(QStringLiteral("Original"))->setChecked(_showOriginal);
    toggle(QStringLiteral("E-ink Preview"))->setChecked(!_showOriginal);
    toggle(QStringLiteral("Portrait"))->setChecked(!_isLandscape);
    toggle(QStringLiteral("Landscape"))->setChecked(_isLandscape);

    if (_isLoading) {
        _previewStack->setCurrentIndex(0);
        return;
    }
    if (_loadError) {
        _errorText->setText(*_loadError);
        _previewStack->setCurrentIndex(1);
        return;
    }
    const bool aiShown = _aiCopyIsInput();
    QImage picture;
    std::optional<Picture> shown;
    // A preview is taken only under "E-ink Preview" and once its bytes exist. Otherwise the AI
    // copy is shown if it is the current input, also under "Original", and the photo comes last.
    // The bytes decide here, not the decoded pictures, because a decode may still be running.
    if (!_showOriginal && _previewBytes)
        shown = Picture::preview;
    else if (aiShown)
        shown = Picture::aiCopy;
    else if (_imageBytes)
        shown = Picture::original;
    if (shown)
        picture = *shown == Picture::preview  ? _previewPicture
                  : *shown == Picture::aiCopy ? _aiPicture
                                              : _originalPicture;
    // A picture not yet drawable: the photo meanwhile, or the spinner until its decode ends, never an empty frame.
    bool waiting = false;
    // Example: the first preview's bytes have arrived but are still being decoded. _previewPicture
    // is null and its flag is raised, so the photo stands in for it. If the photo is not decoded
    // either, the loading page is shown, unless a preview or an enhancement is running.
    if (shown && picture.isNull() && _pictureDecoding[static_cast<int>(*shown)]) {
        if (*shown != Picture::original && !_originalPicture.isNull())
            picture = _originalPicture;
        else
            waiting = !_isEnhancing && !_isProcessing; // work under way shows on the frame itself
    }
    _previewStack->setCurrentIndex(waiting ? 0 : 2);
    // The cache key tells whether two QImage objects hold the same content without comparing
    // pixels, so the canvas gets a picture only when it really changed.
    if (picture.cacheKey() != _canvas->picture().cacheKey())
        _canvas->setPicture(picture);
    _canvas->setBadgeVisible(aiShown);
    _canvas->setBusy(_isProcessing || _isEnhancing, QColor::fromRgba(_isEnhancing ? theme::kAmber : theme::kAccent));
    _canvas->setEnhancing(_isEnhancing);
}

// ---- AI tools ------------------------------------------------------------------------

QCoro::Task<std::optional<AiCredentials>> ImageEditorScreen::_aiKeys(std::function<void()> retry)
{
    // Answers with the keys, or with none when the caller should stop: the page has gone, or the
    // keys could not be read and the banner already says so. Without a reader in the options it
    // gives an empty set, which leads the callers to the setup dialog.
    const std::function<QCoro::Task<AiCredentialsStore::Stored>()> read = _options.aiCredentials;
    if (!read)
        co_return AiCredentials{};
    QPointer<ImageEditorScreen> self(this);
    QCoro::Task<AiCredentialsStore::Stored> reading = read();
    const AiCredentialsStore::Stored stored = co_await std::move(reading);
    if (!self)
        co_return std::nullopt;
    if (stored.unreadable) {
        // Not "no key": the keys may be stored, and the keyring did not give them.
        _retryKeys = std::move(retry);
        _aiTools->setKeysUnread(secretUnreadableText(QStringLiteral("the AI keys"), *stored.unreadable));
        co_return std::nullopt;
    }
    // A successful read takes down the banner of an earlier failure and forgets its retry, so an
    // old action cannot be repeated by accident.
    _retryKeys = nullptr;
    _aiTools->setKeysUnread({});
    co_return stored.credentials;
}

QCoro::Task<> ImageEditorScreen::_showAiSetupDialog(QString provider)
{
    QPointer<ImageEditorScreen> self(this);
    QCoro::Task<bool> question = ConfirmDialog::ask(this, aiSetupDialogTitle(provider), aiSetupDialogText(provider),
                                                    QStringLiteral("Go to Settings"));
    const bool go = co_await std::move(question);
    if (!go || !self)
        co_return;
    // Back to the main window, where the settings hold the AI keys; the
    // editor closes without storing its changes.
    if (PageStack* stack = PageStack::of(this))
        stack->popToFirst();
}

QCoro::Task<> ImageEditorScreen::_analyzeWithAI()
{
    // Analysis and enhancement exclude each other, and both need the photo. The test comes before
    // the keys are read, so a press that cannot lead anywhere does not touch the keyring.
    if (!_originalBytes || _isAnalyzing || _isEnhancing)
        co_return;
    QPointer<ImageEditorScreen> self(this);
    // Kept by the page itself in _retryKeys and run from its own signal handler, so capturing this
    // is enough.
    std::function<void()> retry = [this] { _analyzeWithAI(); };
    QCoro::Task<std::optional<AiCredentials>> reading = _aiKeys(std::move(retry));
    const std::optional<AiCredentials> read = co_await std::move(reading);
    if (!self || !_originalBytes || !read)
        co_return;
    const AiCredentials keys = *read;
    if (!keys.hasOpenAi()) {
        QCoro::Task<> dialog = _showAiSetupDialog(QStringLiteral("OpenAI"));
        co_await std::move(dialog);
        co_return;
    }
    _isAnalyzing = true;
    // The previous result and error are cleared before asking, so an old card is not taken for the
    // answer to this press.
    _analysis.reset();
    _aiTools->setAnalysis(std::nullopt);
    _aiTools->setAnalysisError(QString());
    _rebuild();

    const QByteArray bytes = *_originalBytes;
    const QString imageId = _imageInfo.id;
    try {
        // A new service each time: its result cache starts empty, so every press asks again.
        std::unique_ptr<EinkAnalysisService> service =
            _options.analysisHost.isEmpty() ? std::make_unique<EinkAnalysisService>(keys)
                                            : std::make_unique<EinkAnalysisService>(keys, _options.analysisHost);
        QFuture<std::optional<QSize>> decoding = QtConcurrent::run([bytes]() -> std::optional<QSize> {
            try {
                return _decodeImage(bytes);
            } catch (...) {
                return std::nullopt;
            }
        });
        // The size is only an extra for the service. If the photo cannot be measured, width and
        // height stay empty and the analysis is asked for without them.
        const std::optional<QSize> size = co_await decoding;
        if (!self) {
            co_return;
        }
        std::optional<int> width;
        std::optional<int> height;
        if (size) {
            width = size->width();
            height = size->height();
        }
        // The service is owned by this coroutine and not by the page, so it lives until its answer
        // has come even if the editor is closed; the answer is then dropped.
        QCoro::Task<std::optional<EinkAnalysis>> asking = service->analyzeImage(bytes, imageId, width, height);
        std::optional<EinkAnalysis> result = co_await std::move(asking);
        if (self) {
            _analysis = std::move(result);
            _aiTools->setAnalysis(_analysis);
            // The service answers none on any failure: say why, and what to do.
            if (!_analysis)
                _showAnalysisFailure(service->lastFailure());
        }
    } catch (...) {
        const QString text = failureMessage(std::current_exception());
        log(QStringLiteral("Analysis failed: %1").arg(text));
        if (self)
            _showAnalysisFailure(text);
    }
    if (!self)
        co_return;
    _isAnalyzing = false;
    _rebuild();
}

// Tells the failure twice: under the buttons, where it stays until the next analysis, and as a
// notice in the window. An empty reason reads "Analysis failed: no answer. Check your
// connection...".
void ImageEditorScreen::_showAnalysisFailure(const QString& reason)
{
    const QString text = QStringLiteral("Analysis failed: %1. Check your connection and the OpenAI key in Settings, "
                                        "then press Analyze to try again.")
                             .arg(reason.isEmpty() ? QStringLiteral("no answer") : reason);
    _aiTools->setAnalysisError(text);
    WindowNotice::show(this, Notice::failure(text));
}

void ImageEditorScreen::_applyAnalysisSuggestions()
{
    if (!_analysis || !_analysis->recommendedAdjustments)
        return;
    _settings = withAnalysisSuggestions(_settings, *_analysis->recommendedAdjustments);
    // The preview below already uses the current settings, including a slider move still waiting
    // for its debounce. Stopping the timer saves a second run with the same values.
    _debounceTimer.stop();
    _rebuild();
    _processPreview();
    WindowNotice::show(this, Notice::success(QStringLiteral("AI recommendations applied"), 2000));
}

// Gives the bytes to send for enhancement: the photo as fetched, or a JPEG of the crop for the
// current orientation. The caller must have checked that _originalBytes is set. The original is
// used even when an AI copy is selected, so enhancing again starts from the photo and not from an
// earlier result.
QCoro::Task<QByteArray> ImageEditorScreen::_enhancementInput()
{
    const QByteArray bytes = *_originalBytes;
    const std::optional<CropParameters> crop = _isLandscape ? _settings.landscapeCrop : _settings.portraitCrop;
    if (!crop)
        co_return bytes;
    log(QStringLiteral("Applying crop before AI enhancement: %1,%2 %3x%4")
            .arg(formatRealQ(crop->x), formatRealQ(crop->y), formatRealQ(crop->width), formatRealQ(crop->height)));
    struct Cut {
        QByteArray jpeg;
        QSize size;
    };
    // The crop's rotation and zoom are not applied: the service gets the plain cut.
    QFuture<Cut> cutting = QtConcurrent::run([bytes, crop = *crop]() -> Cut {
        QImage photo;
        try {
            photo = decodeCropPhoto(bytes);
        } catch (...) {
            return Cut{}; // an undecodable photo goes whole
        }
        const QRect cut = wholePixelCut(crop.x, crop.y, crop.width, crop.height, photo.size());
        return Cut{encodeJpeg(photo.copy(cut)), cut.size()};
    });
    const Cut cut = co_await cutting;
    // Empty JPEG bytes mean that no cut was made, for instance because the photo could not be
    // decoded. The whole photo is then sent, and the enhancement goes on without the crop.
    if (cut.jpeg.isEmpty())
        co_return bytes;
    log(QStringLiteral("Cropped image for AI: %1x%2").arg(cut.size.width()).arg(cut.size.height()));
    co_return cut.jpeg;
}

// Runs one enhancement from keys to preview. The result is written to the local cache, uploaded if
// the photo's settings live on a server, and recorded in the settings; only after that does the
// page switch to it. An error in any of these steps ends in the catch block, and the page keeps
// showing what it had.
QCoro::Task<> ImageEditorScreen::_enhanceWithAI()
{
    if (!_originalBytes || _isAnalyzing || _isEnhancing)
        co_return;
    QPointer<ImageEditorScreen> self(this);
    std::function<void()> retry = [this] { _enhanceWithAI(); };
    QCoro::Task<std::optional<AiCredentials>> reading = _aiKeys(std::move(retry));
    const std::optional<AiCredentials> read = co_await std::move(reading);
    if (!self || !_originalBytes || !read)
        co_return;
    const AiCredentials keys = *read;
    if (!keys.hasGemini()) {
        QCoro::Task<> dialog = _showAiSetupDialog(QStringLiteral("Gemini"));
        co_await std::move(dialog);
        co_return;
    }
    _isEnhancing = true;
    _rebuild();

    // Copied before the first long wait, because the upload may still be running when the page
    // closes, and the code after it must not read members until the page has been tested.
    const EditorSettingsStore storage = _storage;
    const TaveloImageInfo info = _imageInfo;
    const QString cacheFile = aiEnhancedCacheFile(_options.aiCopiesFolder, info.id);
    const QString orientation = _isLandscape ? QStringLiteral("landscape") : QStringLiteral("portrait");
    // Read now, so text typed while the enhancement runs does not belong to this request.
    const std::optional<QString> instructions = _aiTools->customInstructions();
    try {
        std::unique_ptr<GeminiEnhancementService> service =
            _options.enhancementHost.isEmpty()
                ? std::make_unique<GeminiEnhancementService>(keys)
                : std::make_unique<GeminiEnhancementService>(keys, _options.enhancementHost);
        QCoro::Task<QByteArray> preparing = _enhancementInput();
        const QByteArray input = co_await std::move(preparing);
        if (!self)
            co_return;
        QCoro::Task<EnhancementResult> asking = service->enhanceImage(input, orientation, instructions);
        const EnhancementResult result = co_await std::move(asking);
        if (!self)
            co_return;
        // A result can claim success and still carry no picture, so both are tested. Nothing has
        // been written or stored at this point, and an earlier AI copy stays in use.
        if (!result.success || !result.imageBytes) {
            const QString message = result.message.value_or(QStringLiteral("Unknown error"));
            log(QStringLiteral("Enhancement failed: %1").arg(message));
            WindowNotice::show(this, Notice::failure(QStringLiteral("Enhancement failed: ") + message));
        } else {
            const QByteArray enhanced = *result.imageBytes;
            writeFile(cacheFile, enhanced);
            log(QStringLiteral("Cached AI enhancement locally: %1").arg(cacheFile));
            if (storage.isRemote()) {
                log(QStringLiteral("Uploading AI enhancement to remote server..."));
                QCoro::Task<std::optional<QString>> upload = storage.uploadAiEnhanced(info.source, info.id, enhanced);
                const std::optional<QString> path = co_await std::move(upload);
                log(QStringLiteral("AI enhancement uploaded to server: %1").arg(pathText(path)));
                if (!self)
                    co_return;
            }
            // Slider changes not yet saved are stored with the flag.
            const ImageEnhancementSettings updated =
                _settings.copyWith({.isAiEnhanced = true, .aiEnhancedPath = cacheFile});
            // Set before the store is awaited, so a slider moved during the write builds on a
            // record that already has the AI fields.
            _settings = updated;
            QCoro::Task<> store = storage.updateSettings(info.source, info.id, updated);
            co_await std::move(store);
            if (!self)
                co_return;
            _aiEnhancedBytes = enhanced;
            _useAiEnhanced = true;
            // The old preview was made from the previous input. Without it the panel shows the new
            // AI copy, or the photo until that is decoded, while the new preview is rendered.
            _previewBytes.reset();
            _showPicture(Picture::aiCopy, enhanced);
            _processPreview();
            WindowNotice::show(this, Notice::success(QStringLiteral("AI enhancement saved")));
        }
    } catch (...) {
        const QString text = failureMessage(std::current_exception());
        log(QStringLiteral("Enhancement error: %1").arg(text));
        if (self)
            WindowNotice::show(this, Notice::failure(QStringLiteral("Enhancement error: ") + text));
    }
    if (!self)
        co_return;
    _isEnhancing = false;
    _rebuild();
}

// Deletes the AI copy wherever it is kept: the local cache file, then either the server's copy or
// the file the settings record. A file that cannot be deleted throws, which stops
// _discardAiEnhancement before it clears the record. If the recorded path is the cache file, the
// first step has dealt with it and the last is skipped.
QCoro::Task<> ImageEditorScreen::_removeAiCopies()
{
    // The values needed after the server's answer are copied first, as the members may be gone by
    // then.
    const EditorSettingsStore storage = _storage;
    const TaveloImageInfo info = _imageInfo;
    const QString folder = _options.aiCopiesFolder;
    const QString cacheFile = aiEnhancedCacheFile(folder, info.id);
    const std::optional<QString> recorded = _settings.aiEnhancedPath;
    if (QFileInfo(cacheFile).isFile()) {
        if (!QFile::remove(cacheFile))
            throw std::runtime_error(QStringLiteral("Cannot delete %1").arg(cacheFile).toStdString());
        log(QStringLiteral("Deleted local AI cache: %1").arg(cacheFile));
    }
    if (storage.isRemote()) {
        QCoro::Task<> remove = storage.deleteAiEnhanced(info.source, info.id);
        co_await std::move(remove);
        log(QStringLiteral("Deleted AI enhanced from remote server"));
    } else if (recorded && *recorded != cacheFile) {
        // The recorded path comes from a settings file: only a copy in our
        // own folder is ever deleted.
        if (const std::optional<QString> inside = aiEnhancedCopyInside(*recorded, folder)) {
            if (!QFile::remove(*inside))
                throw std::runtime_error(QStringLiteral("Cannot delete %1").arg(*inside).toStdString());
            log(QStringLiteral("Deleted AI enhanced file: %1").arg(*recorded));
        } else if (QFileInfo::exists(*recorded)) {
            log(QStringLiteral("AI enhanced file outside the copies folder, not deleted: %1").arg(*recorded));
        }
    }
}

// Asks, deletes the copies, stores the record without its AI fields, and only then drops the copy
// from the page. _settings takes the new values after the store has accepted them, so a failed
// write does not leave the page saying something the store does not.
QCoro::Task<> ImageEditorScreen::_discardAiEnhancement()
{
    QPointer<ImageEditorScreen> self(this);
    QCoro::Task<bool> question =
        ConfirmDialog::ask(this, QStringLiteral("Discard AI Enhancement?"),
                           QStringLiteral("This will permanently remove the AI-enhanced version of this image."),
                           QStringLiteral("Discard"));
    const QList<ConfirmDialog*> asked = findChildren<ConfirmDialog*>(QString(), Qt::FindDirectChildrenOnly);
    if (!asked.isEmpty())
        asked.last()->confirmButton()->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #ffffff; }")
                                                         .arg(QColor::fromRgba(theme::kError).name()));
    const bool yes = co_await std::move(question);
    if (!yes || !self)
        co_return;
    const EditorSettingsStore storage = _storage;
    const TaveloImageInfo info = _imageInfo;
    try {
        QCoro::Task<> removing = _removeAiCopies();
        co_await std::move(removing);
        if (!self)
            co_return;
        const ImageEnhancementSettings updated =
            _settings.copyWith({.isAiEnhanced = false, .clearAiEnhancedPath = true});
        QCoro::Task<> store = storage.updateSettings(info.source, info.id, updated);
        co_await std::move(store);
        if (!self)
            co_return;
        _settings = updated;
    } catch (...) {
        // What was deleted stays deleted; the record keeps its AI fields.
        const QString text = failureMessage(std::current_exception());
        log(QStringLiteral("Discard failed: %1").arg(text));
        if (self)
            WindowNotice::show(this, Notice::failure(QStringLiteral("Discard failed: ") + text));
        co_return;
    }
    // Bytes, selection, preview and decoded picture go together. _aiEnhancedBytes also decides
    // whether the source toggle is visible, so that row disappears with the next _rebuild.
    _aiEnhancedBytes.reset();
    _useAiEnhanced = false;
    _previewBytes.reset();
    _aiPicture = QImage();
    _rebuild();
    _processPreview();
    WindowNotice::show(this, Notice::success(QStringLiteral("AI enhancement discarded")));
}

// Switches the input between the photo and its AI copy. The choice is not stored, and nothing is
// loaded again because the bytes of both are in memory. The pending debounce is stopped, since the
// preview started here covers it.
void ImageEditorScreen::_useSource(bool aiEnhanced)
{
    _useAiEnhanced = aiEnhanced;
    _debounceTimer.stop();
    _rebuild();
    _processPreview();
}

QWidget* ImageEditorScreen::_buildSourceToggle()
{
    _sourceToggle = new QFrame(this);
    _sourceToggle->setObjectName(QStringLiteral("sourceToggle"));
    _sourceToggle->setStyleSheet(QStringLiteral("#sourceToggle { background: %1; border-radius: 10px; }")
                                     .arg(QColor::fromRgba(theme::kWindowBackground).name()));
    auto* layout = new QHBoxLayout(_sourceToggle);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(6);
    const auto option = [this](const QString& icon, const QString& label, bool ai) {
        auto* button = new QPushButton(label, _sourceToggle);
        button->setObjectName(ai ? QStringLiteral("sourceAiEnhanced") : QStringLiteral("sourceOriginal"));
        // The icon's name is kept on the button because the icon itself is drawn later:
        // _refreshSourceToggle reads the name whenever the colour has to change.
        button->setProperty("iconName", icon);
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setIconSize(QSize(16, 16));
        connect(button, &QPushButton::clicked, this, [this, ai] { _useSource(ai); });
        return button;
    };
    _sourceOriginal = option(QStringLiteral("photo"), QStringLiteral("Original"), false);
    _sourceAi = option(QStringLiteral("star_shine"), QStringLiteral("AI Enhanced"), true);
    _sourceOriginal->setToolTip(QStringLiteral("Preview the photo as fetched"));
    _sourceAi->setToolTip(QStringLiteral("Preview the AI-enhanced copy"));
    _discardAi = new QToolButton(_sourceToggle);
    _discardAi->setObjectName(QStringLiteral("discardAiEnhancement"));
    _discardAi->setAutoRaise(true);
    _discardAi->setIcon(theme::icon(QStringLiteral("delete"), QColor::fromRgba(theme::kError)));
    _discardAi->setIconSize(QSize(18, 18));
    _discardAi->setToolTip(QStringLiteral("Discard AI enhancement"));
    _discardAi->setCursor(Qt::PointingHandCursor);
    connect(_discardAi, &QToolButton::clicked, this, [this] { _discardAiEnhancement(); });
    layout->addWidget(_sourceOriginal);
    layout->addWidget(_sourceAi);
    layout->addStretch(1);
    layout->addWidget(_discardAi);
    // Hidden until _refreshSourceToggle finds an AI copy, so a photo without one shows no choice
    // of source.
    _sourceToggle->hide();
    return _sourceToggle;
}

void ImageEditorScreen::_refreshSourceToggle()
{
    _sourceToggle->setVisible(_aiEnhancedBytes.has_value() && !_isLoading && !_loadError);
    const struct {
        QPushButton* button;
        bool selected;
        QRgb color;
    } options[] = {{_sourceOriginal, !_useAiEnhanced, theme::kAccent}, {_sourceAi, _useAiEnhanced, theme::kAmber}};
    for (const auto& o : options) {
        // Set from _useAiEnhanced on each refresh, because a click on the selected button unchecks
        // it by itself. The pair thus shows exactly one choice, although no button group ties them
        // together.
        o.button->setChecked(o.selected);
        // The selected option: tinted in its colour with a bold white label.
        const QString sheet =
            o.selected ? QStringLiteral("QPushButton { background: %1; color: #ffffff; font-weight: 700;"
                                        " border: 1px solid %2; border-radius: 8px; padding: 5px 12px; }")
                             .arg(rgba(o.color, 0.25), rgba(o.color, 0.6))
                       : QStringLiteral("QPushButton { background: transparent; color: %1; font-weight: 400;"
                                        " border: 1px solid transparent; border-radius: 8px; padding: 5px 12px; }"
                                        "QPushButton:hover { background: %2; }")
                             .arg(rgba(theme::kText, 0.6), rgba(theme::kText, 0.06));
        // The style sheet differs between the selected and the other state, so it also tells when
        // the icon needs its new colour.
        if (o.button->styleSheet() != sheet) {
            o.button->setStyleSheet(sheet);
            const QColor iconColor = o.selected ? QColor::fromRgba(o.color) : textColor(0.6);
            o.button->setIcon(theme::icon(o.button->property("iconName").toString(), iconColor));
        }
    }
}

// ---- smart import ------------------------------------------------------------------------

QCoro::Task<> ImageEditorScreen::_loadSmartImportAnalysis()
{
    QPointer<ImageEditorScreen> self(this);
    // Analyses are looked up by the photo's local path where it has one and by its id otherwise.
    // The same key is used for the server and for the local cache.
    const QString key = _imageInfo.localPath.value_or(_imageInfo.id);
    try {
        // Through the store's way to its server: only a remote server keeps
        // analyses, and one away is not asked (the local cache speaks then).
        const std::shared_ptr<ServerHandle> remote = _storage.remoteServer();
        if (remote && remote->isRemote() && remote->isReached()) {
            QCoro::Task<std::optional<Json>> asking = remote->getImageAnalysis(key);
            const std::optional<Json> record = co_await std::move(asking);
            if (!self)
                co_return;
            // A server that answers without a record is no failure: the local cache is asked next.
            // With a record the search ends here, so the server's analysis wins over a local one.
            if (record) {
                // Kept by the page as well as handed to the badge, because
                // _applySmartImportSuggestions later takes the suggested adjustments from it.
                _smartImportAnalysis = *record;
                const SmartImportBadge badge = readSmartImportBadge(*record);
                log(QStringLiteral("Loaded Smart Import analysis from remote: %1, quality=%2, eink=%3")
                        .arg(badge.sceneType)
                        .arg(badge.qualityScore)
                        .arg(badge.einkSuitability));
                _aiTools->setSmartImportAnalysis(_smartImportAnalysis);
                co_return;
            }
        }
        const OptionalJson local = _loadLocalSmartImportAnalysis(key);
        if (local) {
            _smartImportAnalysis = local;
            log(QStringLiteral("Loaded Smart Import analysis from local cache: %1")
                    .arg(readSmartImportBadge(*local).sceneType));
            _aiTools->setSmartImportAnalysis(_smartImportAnalysis);
        }
    } catch (...) {
        // The local file is then not consulted: no badge.
        log(QStringLiteral("Failed to load Smart Import analysis: %1").arg(failureMessage(std::current_exception())));
    }
}

// Reads the cache file anew and picks the record for this photo. A missing file is normal and
// gives none without a log line; a file that cannot be read or parsed is logged and also gives
// none, so it costs no more than the badge.
OptionalJson ImageEditorScreen::_loadLocalSmartImportAnalysis(const QString& path) const
{
    const QString file = _options.smartImportCacheFile;
    if (file.isEmpty() || !QFileInfo(file).isFile())
        return std::nullopt;
    try {
        const std::optional<Json> record = localSmartImportRecord(readFile(file), path);
        if (record)
            return *record;
    } catch (...) {
        log(QStringLiteral("Error loading local Smart Import cache: %1").arg(failureMessage(std::current_exception())));
    }
    return std::nullopt;
}

void ImageEditorScreen::_applySmartImportSuggestions()
{
    if (!_smartImportAnalysis)
        return;
    // A record may come without suggested adjustments. The settings then stay as they are and no
    // preview is started.
    const auto map = _smartImportAnalysis->find("suggested_adjustments");
    if (map == _smartImportAnalysis->end())
        return;
    _settings = withSmartImportSuggestions(_settings, *map);
    _debounceTimer.stop();
    _rebuild();
    _processPreview();
}

} // namespace tavelo
