#include "tavelo_desktop/screens/main/main_screen.h"

#include "tavelo_desktop/logic/frame_id_match.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/image_sources/ai_generated_source.h"
#include "tavelo_desktop/services/image_sources/google_photos_source.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/web_screenshot_source.h"
#include "tavelo_desktop/services/updates/app_update_service.h"
#include "tavelo_desktop/widgets/sidebar_frame_row.h"
#include "tavelo_desktop/widgets/sidebar_nav_item.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QtConcurrent/QtConcurrentRun>
#include <QtMath>

#include <exception>

namespace tavelo {

namespace {

void log(const QString& message) { logLine(QStringLiteral("App"), message); }

using theme::kBlue;
using theme::rgba;

// A path as the logs show it: between double quotes, "null" when absent.
QString quoted(const std::optional<QString>& text)
{
    return QLatin1Char('"') + text.value_or(QStringLiteral("null")) + QLatin1Char('"');
}

QString quoted(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

struct NavEntry {
    QString icon;
    QString label;
    QString subtitle;
};

const NavEntry kNavEntries[] = {
    {QStringLiteral("▦"), QStringLiteral("Photos"), QStringLiteral("Sources, library & editing")},
    {QStringLiteral("☰"), QStringLiteral("Photo server"), QStringLiteral("Run a frame cloud")},
    {QStringLiteral("❐"), QStringLiteral("Guides"), QStringLiteral("Help & how-tos")},
};

// A tappable sidebar row with a plus sign ("Add a frame").
class AddFrameTile : public TappableFrame
{
public:
    AddFrameTile(const QString& text, QWidget* parent) : TappableFrame(parent)
    {
        setObjectName(QStringLiteral("addFrame"));
        setCursor(Qt::PointingHandCursor);
        setStyleSheet(
            QStringLiteral("#addFrame { background: %1; border-radius: 8px; }").arg(rgba(theme::kTileFill, 1.0)));
        auto* plus = new QLabel(QStringLiteral("+"), this);
        plus->setStyleSheet(QStringLiteral("color: %1; font-size: 16px;").arg(rgba(theme::kAccent, 1.0)));
        _text = new QLabel(text, this);
        TextStyle style = theme::textStyle(theme::TextRole::BodySmall);
        style.color = QColor(255, 255, 255, 178);
        style.applyTo(_text);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(10, 6, 10, 6);
        layout->addWidget(plus);
        layout->addWidget(_text, 1);
    }

private:
    QLabel* _text;
};

// One tile of the settings dialog: icon, title, subtitle, optional badge, chevron.
class SettingsOption : public TappableFrame
{
public:
    SettingsOption(const QString& icon, const QString& title, const QString& subtitle, const QString& badge,
                   QRgb badgeColour, QWidget* parent)
        : TappableFrame(parent)
    {
        setObjectName(QStringLiteral("settingsOption"));
        setCursor(Qt::PointingHandCursor);
        setStyleSheet(QStringLiteral("#settingsOption { background: %1; border-radius: 10px; }")
                          .arg(rgba(theme::kTileFill, 1.0)));
        auto* iconLabel = new QLabel(icon, this);
        iconLabel->setFixedSize(36, 36);
        iconLabel->setAlignment(Qt::AlignCenter);
        iconLabel->setStyleSheet(QStringLiteral("background: %1; border-radius: 8px; color: %2; font-size: 16px;")
                                     .arg(rgba(theme::kAccent, 0.15), rgba(theme::kAccent, 1.0)));
        auto* titleLabel = new QLabel(title, this);
        TextStyle titleStyle = theme::textStyle(theme::TextRole::BodyMedium);
        titleStyle.font.setPixelSize(14);
        titleStyle.font.setWeight(QFont::Medium);
        titleStyle.color = QColor::fromRgba(theme::kText);
        titleStyle.applyTo(titleLabel);
        auto* subtitleLabel = new QLabel(subtitle, this);
        subtitleLabel->setObjectName(QStringLiteral("optionSubtitle"));
        TextStyle subStyle = theme::textStyle(theme::TextRole::BodySmall);
        subStyle.font.setPixelSize(12);
        subStyle.color = QColor(255, 255, 255, 153);
        subStyle.applyTo(subtitleLabel);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(titleLabel);
        texts->addWidget(subtitleLabel);

        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(12, 10, 12, 10);
        layout->setSpacing(12);
        layout->addWidget(iconLabel);
        layout->addLayout(texts, 1);
        if (!badge.isEmpty()) {
            auto* badgeLabel = new QLabel(badge, this);
            badgeLabel->setObjectName(QStringLiteral("optionBadge"));
            badgeLabel->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 6px; padding: 2px 6px;"
                                                     " font-size: 11px;")
                                          .arg(rgba(badgeColour, 1.0), rgba(badgeColour, 0.15)));
            layout->addWidget(badgeLabel);
        }
        auto* chevron = new QLabel(QStringLiteral("›"), this);
        chevron->setStyleSheet(QStringLiteral("color: %1; font-size: 18px;").arg(rgba(theme::kText, 0.4)));
        layout->addWidget(chevron);
    }
};

// Decodes a picture for a row: scaled to cover the square, about as wide as
// the row shows it. A null image when the file cannot be decoded.
QImage decodeRowPicture(const QString& path, int side)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid() && size.width() > 0 && size.height() > 0) {
        const QSize covered = size.scaled(QSize(side, side), Qt::KeepAspectRatioByExpanding);
        reader.setScaledSize(covered.expandedTo(QSize(1, 1)));
    }
    QImage image = reader.read();
    if (!image.isNull() && (image.width() > side * 2 || image.height() > side * 2))
        image = image.scaled(QSize(side, side), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return image;
}

} // namespace

namespace {

// The last holder of a service lets go of it on a later turn of the event
// loop, outside the callback that resumed the work.
template<typename T>
void releaseLater(std::shared_ptr<T>& service)
{
    if (service.use_count() == 1 && QCoreApplication::instance())
        QTimer::singleShot(0, QCoreApplication::instance(), [held = std::move(service)] {});
}

} // namespace

struct MainScreen::ServiceHold {
    std::shared_ptr<FrameManager> frames;
    std::shared_ptr<ConnectionDetector> detector;
    std::shared_ptr<EnhancementStorageService> settings;
    std::shared_ptr<ServerProvider> provider;
    std::shared_ptr<ServerTransferService> server;

    ~ServiceHold()
    {
        releaseLater(frames);
        releaseLater(detector);
        releaseLater(settings);
        releaseLater(provider);
        releaseLater(server);
    }
};

MainScreen::ServiceHold MainScreen::holdServices() const
{
    return ServiceHold{_frames, _detector, _settings, _provider, _server};
}

MainScreen::MainScreen(QWidget* parent) : MainScreen(withApplicationSources(Options{}), parent) {}

MainScreen::Options MainScreen::withApplicationSources(Options options)
{
    if (!options.photoLibrarySource)
        options.photoLibrarySource = std::make_shared<GooglePhotosSource>();
    if (!options.aiSource)
        options.aiSource = std::make_shared<AIGeneratedSource>();
    if (!options.webScreenshotSource)
        options.webScreenshotSource = std::make_shared<WebScreenshotSource>();
    return options;
}

MainScreen::MainScreen(Options options, QWidget* parent) : QWidget(parent), _options(std::move(options))
{
    setObjectName(QStringLiteral("MainScreen"));
    _clock = _options.clock ? _options.clock : &Clock::system();
    _sources = _options.sources ? _options.sources : &ImageSourceManager::instance();
    _updates = _options.updates ? _options.updates : &AppUpdateService::instance();

    _frames = std::make_shared<FrameManager>(*_clock);
    _detector = std::make_shared<ConnectionDetector>(
        _options.presence ? *_options.presence : ConnectionDetector::presenceService(), _options.frameUrl);
    if (_options.onFrameSubnet)
        _detector->onFrameSubnet = _options.onFrameSubnet;
    _settings = std::make_shared<EnhancementStorageService>();
    _provider = std::make_shared<ServerProvider>(_options.provider);
    ServerTransferService::Options serverOptions = _options.server;
    serverOptions.sources = _sources;
    if (!serverOptions.clock)
        serverOptions.clock = _clock;
    _server = std::make_shared<ServerTransferService>(serverOptions);
    _folderSource = std::make_shared<MultiFolderSource>();

    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor::fromRgba(theme::kWindowBackground));
    setPalette(palette);

    auto* divider = new QFrame(this);
    divider->setFixedWidth(1);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(rgba(theme::kAccent, 0.1)));

    auto* contentArea = new QWidget(this);
    _content = new QStackedWidget(contentArea);
    _content->setObjectName(QStringLiteral("content"));
    auto* contentLayout = new QVBoxLayout(contentArea);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);
    contentLayout->addWidget(_content, 1);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildSidebar());
    layout->addWidget(divider);
    layout->addWidget(contentArea, 1);

    // Opening step.
    // The pulse of the "Photo server" entry: 0.3 to 1.0 and back, 2 s each way.
    _pulse = new QVariantAnimation(this);
    _pulse->setStartValue(0.3);
    _pulse->setEndValue(1.0);
    _pulse->setDuration(2000);
    _pulse->setEasingCurve(QEasingCurve::InOutCubic);
    connect(_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        if (_navItems.size() > 1)
            _navItems[1]->setPulse(value.toReal());
    });
    connect(_pulse, &QVariantAnimation::finished, this, [this] {
        if (_disposed)
            return;
        _pulse->setDirection(_pulse->direction() == QAbstractAnimation::Forward ? QAbstractAnimation::Backward
                                                                                : QAbstractAnimation::Forward);
        _pulse->start();
    });
    _pulse->start();

    // The check started at launch may already have finished.
    _updateAvailable = _updates->updateAvailable();
    _updateDownloaded = _updates->downloadedFilePath().has_value();
    installUpdateCallbacks();

    QPointer<MainScreen> self(this);
    _providerListener = _provider->addListener([self] {
        if (self)
            self->onServerProviderChanged();
    });

    rebuild();
    initialize();
}

MainScreen::~MainScreen()
{
    dispose();
    // Nothing the services still hold may call into this screen.
    _frames->setOnFramesChanged({});
    _detector->onContextChanged = nullptr;
    _server->onLog = nullptr;
}

void MainScreen::installUpdateCallbacks()
{
    AppUpdateService& updates = *_updates;
    UpdateCallbacks previous{updates.onUpdateAvailable, updates.onProgress, updates.onDownloaded, updates.onError};
    _previousUpdateCallbacks = previous;
    // Each callback runs the one it replaces first, then this screen's part
    // while the screen lives.
    QPointer<MainScreen> self(this);
    auto chained = [self](auto before, auto own) {
        return [self, before = std::move(before), own](const auto&... args) {
            if (before)
                before(args...);
            if (self && !self->_disposed)
                own(*self, args...);
        };
    };
    updates.onUpdateAvailable = chained(previous.available, [](MainScreen& screen, bool available) {
        screen._updateAvailable = available;
        screen.rebuild();
    });
    updates.onProgress = chained(previous.progress, [](MainScreen& screen, double fraction) {
        screen._downloadingUpdate = true;
        screen._downloadProgress = fraction;
        screen.rebuild();
    });
    updates.onDownloaded = chained(previous.downloaded, [](MainScreen& screen, const QString&) {
        screen._downloadingUpdate = false;
        screen._updateDownloaded = true;
        screen.rebuild();
    });
    updates.onError = chained(previous.error, [](MainScreen& screen, const QString& message) {
        screen._downloadingUpdate = false;
        screen.rebuild();
        screen.showMessageBar(message);
    });
}

void MainScreen::restoreUpdateCallbacks()
{
    if (!_previousUpdateCallbacks)
        return;
    _updates->onUpdateAvailable = _previousUpdateCallbacks->available;
    _updates->onProgress = _previousUpdateCallbacks->progress;
    _updates->onDownloaded = _previousUpdateCallbacks->downloaded;
    _updates->onError = _previousUpdateCallbacks->error;
    _previousUpdateCallbacks.reset();
}

QCoro::Task<> MainScreen::initialize()
{
    const ServiceHold hold = holdServices();
    QPointer<MainScreen> self(this);
    QPointer<ServerTransferService> server = _server.get();
    ServerProvider::WakeCallback wake = [server](const QString& frameId, const QString& reason) {
        if (server)
            server->queueWakeAction(frameId, reason.isEmpty() ? std::nullopt : std::optional<QString>(reason));
    };
    FrameManager* frames = _frames.get();
    ServerProvider* provider = _provider.get();
    co_await provider->initialize(wake, frames);
    if (!self || _disposed)
        co_return;

    _sources->addSource(_folderSource);
    const std::shared_ptr<ImageSource> others[] = {_options.photoLibrarySource, _options.aiSource,
                                                   _options.webScreenshotSource};
    for (const std::shared_ptr<ImageSource>& source : others) {
        if (source)
            _sources->addSource(source);
    }

    co_await loadSourceConfigs();
    if (!self || _disposed)
        co_return;

    _server->frameManager = frames;
    ServerTransferService* photoServer = _server.get();
    co_await photoServer->loadState();
    if (!self || _disposed)
        co_return;

    _detector->serverTransferService = [server]() -> std::optional<PhotoServerFacts> {
        if (!server)
            return std::nullopt;
        return PhotoServerFacts{server->isRunning(), server->frameCount(), server->serverUrl()};
    };
    _detector->frameManager = frames;
    _detector->startMonitoring(); // runs on by itself

    _server->enhancementStorage = _settings.get();
    _server->onLog = [self](const QString&) {
        if (self && !self->_disposed)
            self->rebuild();
    };
    _serverListener = _server->addListener([self] {
        if (self && !self->_disposed)
            self->rebuild();
    });

    _frames->setOnFramesChanged([self](const QList<FrameConfig>& list) {
        if (self)
            self->onFramesChanged(list);
    });
    _detector->onContextChanged = [self](const ConnectionContext& context) {
        if (!self || self->_disposed)
            return;
        self->_context = context;
        self->rebuild();
    };

    co_await frames->load();
    if (!self || _disposed)
        co_return;
    _registryLoaded = true;
    _frameList = _frames->frames();
    rebuild();

    co_await autoStartServerIfNeeded();
    if (!self || _disposed)
        co_return;

    ConnectionDetector* detector = _detector.get();
    const ConnectionContext context = co_await detector->checkNow();
    if (!self || _disposed)
        co_return;
    _context = context;

    if (isRemoteConnected()) {
        startRemoteFramePolling();
        co_await refreshRemoteFrames();
        if (!self || _disposed)
            co_return;
    }
    _initDone = true;
    rebuild();
}

QCoro::Task<> MainScreen::loadSourceConfigs()
{
    const ServiceHold hold = holdServices();
    QPointer<MainScreen> self(this);
    Preferences& prefs = Preferences::instance();
    std::shared_ptr<MultiFolderSource> folders = _folderSource;
    EnhancementStorageService* settings = _settings.get();

    if (!prefs.contains(QStringLiteral("local_folders_config"))) {
        // Older installs kept a single folder; it is read, never rewritten.
        const QString legacy = prefs.getString(QStringLiteral("local_folder_path"));
        if (!legacy.isEmpty()) {
            try {
                Json folder = Json::object();
                folder["path"] = legacy.toStdString();
                folder["label"] = "Photos";
                Json config = Json::object();
                config["folders"] = Json::array({folder});
                co_await folders->configure(std::move(config));
                co_await settings->loadFromFolder(legacy);
            } catch (const std::exception& error) {
                log(QStringLiteral("⚠️ Error loading folder config: ") + errorText(error));
            }
            if (!self)
                co_return;
        }
    } else {
        try {
            const std::string text = prefs.getString(QStringLiteral("local_folders_config")).toStdString();
            Json config = parseJsonOrThrow(text);
            if (!config.is_object())
                throw std::runtime_error("the folder configuration is not a JSON object");
            co_await folders->configure(std::move(config));
            // Each load replaces the store, so it ends with the last folder's settings.
            const QList<FolderConfig> configured = folders->folders();
            for (const FolderConfig& folder : configured) {
                const QString path = folder.path;
                co_await settings->loadFromFolder(path);
            }
        } catch (const std::exception& error) {
            log(QStringLiteral("⚠️ Error loading folder config: ") + errorText(error));
        }
        if (!self)
            co_return;
    }

    if (prefs.contains(QStringLiteral("web_screenshot_config"))) {
        try {
            const std::string text = prefs.getString(QStringLiteral("web_screenshot_config")).toStdString();
            Json config = parseJsonOrThrow(text);
            if (std::shared_ptr<ImageSource> screenshots = _options.webScreenshotSource)
                co_await screenshots->configure(std::move(config));
        } catch (const std::exception& error) {
            log(QStringLiteral("Warning: Error loading web screenshot config: ") + errorText(error));
        }
        if (!self)
            co_return;
    }

    if (_sources->hasConfiguredSources()) {
        ImageSourceManager* sources = _sources;
        co_await sources->refreshAllSources();
        if (!self)
            co_return;
        _sources->startFileWatching();
    }
}

void MainScreen::onFramesChanged(const QList<FrameConfig>& frames)
{
    if (_disposed)
        return;
    _frameList = frames;
    rebuild();
    autoStartServerIfNeeded();
}

bool MainScreen::isRemoteConnected() const
{
    return _provider->mode() == ServerMode::remote && _provider->hasServer() && !_provider->connectionError();
}

QCoro::Task<> MainScreen::autoStartServerIfNeeded()
{
    const ServiceHold hold = holdServices();
    if (_disposed || isRemoteConnected())
        co_return;
    int homeFrames = 0;
    for (const FrameConfig& frame : std::as_const(_frameList)) {
        if (frame.mode == FrameMode::home)
            ++homeFrames;
    }
    if (homeFrames == 0 || _server->isRunning())
        co_return;
    if (!_sources->hasConfiguredSources()) {
        log(QStringLiteral("⚠️ Home mode frames exist but no image sources configured - server not started"));
        co_return;
    }
    QPointer<MainScreen> self(this);
    ServerTransferService* server = _server.get();
    try {
        co_await server->start();
    } catch (const std::exception& error) {
        log(QStringLiteral("⚠️ Failed to auto-start server: ") + errorText(error));
        co_return;
    }
    if (!self)
        co_return;
    if (_server->isRunning())
        log(QStringLiteral("✅ Auto-started server for %1 home mode frame(s)").arg(homeFrames));
    if (!_disposed)
        rebuild();
}

void MainScreen::onServerProviderChanged()
{
    if (_disposed)
        return;
    ++_providerChanges;
    if (isRemoteConnected()) {
        startRemoteFramePolling();
        refreshRemoteFrames();
    } else {
        stopRemoteFramePolling();
    }
    rebuild();
}

void MainScreen::startRemoteFramePolling()
{
    stopRemoteFramePolling();
    _pollTimer = std::make_unique<QTimer>();
    _pollTimer->setInterval(_options.remotePollIntervalMs);
    connect(_pollTimer.get(), &QTimer::timeout, this, [this] {
        if (!_disposed && isRemoteConnected())
            refreshRemoteFrames();
    });
    _pollTimer->start();
}

void MainScreen::stopRemoteFramePolling()
{
    if (_pollTimer)
        _pollTimer->stop();
    _pollTimer.reset();
}

QCoro::Task<> MainScreen::refreshRemoteFrames()
{
    // Only against the loaded registry, so no local frame is taken for
    // missing; a pass that comes due earlier is skipped (start-up runs one).
    // A tick while a pass still waits on the same server is skipped as well;
    // after a provider change the pass runs at once.
    const quint64 generation = _providerChanges;
    if (_disposed || !_registryLoaded || _remotePassFor == generation)
        co_return;
    QPointer<MainScreen> self(this);
    _remotePassFor = generation;
    co_await runRemoteRefresh();
    if (self && _remotePassFor == generation)
        _remotePassFor.reset();
}

QCoro::Task<> MainScreen::runRemoteRefresh()
{
    const ServiceHold hold = holdServices();
    if (_context.mode == ConnectionMode::directTransfer || !_provider->hasServer())
        co_return;
    QPointer<MainScreen> self(this);
    ServerInterface* server = &_provider->server();
    // A mode change disposes the server this pass talks to: the pass ends there.
    auto stillValid = [&] { return self && !_disposed && _provider->hasServer() && &_provider->server() == server; };
    bool changed = false;
    try {
        const QList<FrameConfig> remote = co_await server->getFrames();
        if (!stillValid())
            co_return;
        const QList<FrameConfig> local = _frames->frames();
        log(QStringLiteral("Remote poll: %1 remote frames, %2 local frames").arg(remote.size()).arg(local.size()));
        for (const FrameConfig& frame : remote)
            log(QStringLiteral("  Remote: id=") + quoted(frame.id) + QStringLiteral(" display=")
                + quoted(frame.currentDisplayPath));
        for (const FrameConfig& frame : local)
            log(QStringLiteral("  Local:  id=") + quoted(frame.id) + QStringLiteral(" display=")
                + quoted(frame.currentDisplayPath));

        for (const FrameConfig& theirs : remote) {
            std::optional<FrameConfig> twin = _frames->getFrame(theirs.id);
            if (!twin) {
                for (const FrameConfig& mine : local) {
                    if (frameIdsMatch(mine.id, theirs.id)) {
                        twin = _frames->getFrame(mine.id);
                        break;
                    }
                }
            }
            if (!twin) {
                log(QStringLiteral("  ⚠️ No local match for remote ") + quoted(theirs.id));
                continue;
            }
            log(QStringLiteral("  ✅ Matched remote ") + quoted(theirs.id) + QStringLiteral(" → local ")
                + quoted(twin->id));
            _frames->markSeen(twin->id, theirs.batteryPercentage, theirs.usbPowerConnected);

            const bool displayChanged = twin->currentDisplayPath != theirs.currentDisplayPath;
            const bool firmwareChanged =
                theirs.lastKnownFirmwareVersion && theirs.lastKnownFirmwareVersion != twin->lastKnownFirmwareVersion;
            if (!displayChanged && !firmwareChanged)
                continue;
            log(QStringLiteral("  📺 Display changed: ") + quoted(twin->currentDisplayPath) + QStringLiteral(" → ")
                + quoted(theirs.currentDisplayPath));
            if (displayChanged && twin->currentDisplayPath) {
                const QString key = QStringLiteral("sidebar:") + *twin->currentDisplayPath;
                _thumbnailCache.remove(key);
                _thumbnailFetches.remove(key);
            }
            // The record as it is now, seen a moment ago.
            const FrameConfig current = _frames->getFrame(twin->id).value_or(*twin);
            FrameConfigChanges changes;
            changes.currentDisplayPath = theirs.currentDisplayPath;
            changes.currentDisplayName = theirs.currentDisplayName;
            changes.currentDisplayTime = theirs.currentDisplayTime;
            changes.lastKnownFirmwareVersion =
                theirs.lastKnownFirmwareVersion ? theirs.lastKnownFirmwareVersion : current.lastKnownFirmwareVersion;
            FrameManager* frames = _frames.get();
            FrameConfig updated = current.copyWith(changes);
            co_await frames->updateFrame(updated);
            if (!stillValid())
                co_return;
            changed = true;
        }

        for (const FrameConfig& mine : local) {
            const bool known = std::any_of(remote.cbegin(), remote.cend(), [&](const FrameConfig& theirs) {
                return frameIdsMatch(theirs.id, mine.id);
            });
            if (known)
                continue;
            try {
                const FrameConfig push = mine;
                co_await server->updateFrame(push);
                if (!stillValid())
                    co_return;
                log(QStringLiteral("Pushed local frame to server: ") + mine.id);
            } catch (const std::exception& error) {
                if (!stillValid())
                    co_return;
                log(QStringLiteral("Failed to push frame to server: ") + failureText(error));
            }
        }

        const QDateTime now = _clock->now();
        for (const FrameConfig& theirs : remote) {
            const bool matched = std::any_of(local.cbegin(), local.cend(), [&](const FrameConfig& mine) {
                return frameIdsMatch(theirs.id, mine.id);
            });
            if (matched)
                continue;
            // In milliseconds: a frame even a moment past the limit is stale.
            const std::optional<qint64> ageMs =
                theirs.lastSeen ? std::optional<qint64>(theirs.lastSeen->msecsTo(now)) : std::nullopt;
            if (!ageMs || *ageMs <= kStaleRemoteFrameSecs * 1000) {
                const QString liveness = ageMs ? QStringLiteral("last seen %1m ago").arg(*ageMs / 60000)
                                               : QStringLiteral("liveness unknown — server may have just restarted");
                log(QStringLiteral("Keeping unmatched frame ") + theirs.id + QStringLiteral(" (") + liveness
                    + QStringLiteral(") — ID reconciliation needed, not deletion"));
                continue;
            }
            try {
                const QString id = theirs.id;
                co_await server->deleteFrame(id);
                if (!stillValid())
                    co_return;
                log(QStringLiteral("Removed stale frame from server: ") + id);
            } catch (const std::exception& error) {
                if (!stillValid())
                    co_return;
                log(QStringLiteral("Failed to remove stale frame from server: ") + failureText(error));
            }
        }
    } catch (const std::exception& error) {
        if (!self)
            co_return;
        log(QStringLiteral("Failed to refresh remote frames: ") + failureText(error));
    }
    if (changed && self && !_disposed)
        rebuild();
}

void MainScreen::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    stopRemoteFramePolling();
    _pulse->stop();
    if (_providerListener >= 0)
        _provider->removeListener(_providerListener);
    _providerListener = -1;
    if (_serverListener >= 0)
        _server->removeListener(_serverListener);
    _serverListener = -1;
    _detector->dispose();
    // The update service outlives this screen: it gets its earlier callbacks back.
    restoreUpdateCallbacks();
}

QCoro::Task<> MainScreen::checkForUpdates()
{
    if (_checkingForUpdates)
        co_return;
    _checkingForUpdates = true;
    rebuild();
    QPointer<MainScreen> self(this);
    AppUpdateService* updates = _updates;
    try {
        co_await updates->checkForUpdates(); // the result arrives through onUpdateAvailable
    } catch (const std::exception&) {
        // Check failures are not shown.
    }
    if (!self || _disposed)
        co_return;
    _checkingForUpdates = false;
    rebuild();
}

QCoro::Task<> MainScreen::downloadUpdate()
{
    _downloadingUpdate = true;
    rebuild();
    QPointer<MainScreen> self(this);
    AppUpdateService* updates = _updates;
    const bool done = co_await updates->downloadUpdate();
    if (!self || _disposed)
        co_return;
    // A download refused before it began reports nothing: the card goes back.
    if (!done && _downloadingUpdate && !updates->isDownloading()) {
        _downloadingUpdate = false;
        rebuild();
    }
}

QCoro::Task<> MainScreen::installUpdate()
{
    QPointer<MainScreen> self(this);
    AppUpdateService* updates = _updates;
    const bool started = co_await updates->installAndRestart();
    if (started || !self || _disposed)
        co_return;
    showMessageBar(updates->lastError().value_or(QStringLiteral("Install failed")));
}

void MainScreen::showMessageBar(const QString& text)
{
    WindowNotice::show(this, Notice::failure(text, _options.messageBarMs));
}

QString MainScreen::messageBarText() const
{
    const WindowNoticeHost* notices = WindowNoticeHost::find(this);
    return notices ? notices->text() : QString();
}

QWidget* MainScreen::buildSidebar()
{
    auto* sidebar = new QWidget(this);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(kSidebarWidth);
    sidebar->setAutoFillBackground(true);
    QPalette palette = sidebar->palette();
    palette.setColor(QPalette::Window, QColor::fromRgba(theme::kPanelSurface));
    sidebar->setPalette(palette);

    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(12, 20, 12, 12);
    layout->setSpacing(8);

    auto* logo = new QLabel(QStringLiteral("tavelo"), sidebar);
    logo->setObjectName(QStringLiteral("homeTitle"));
    logo->setAlignment(Qt::AlignCenter);
    TextStyle logoStyle = theme::textStyle(theme::TextRole::HeadlineSmall);
    logoStyle.color = QColor::fromRgba(theme::kAccent);
    logoStyle.applyTo(logo);
    layout->addWidget(logo);
    layout->addSpacing(12);

    // Frames header.
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("FRAMES"), sidebar);
    TextStyle small = theme::textStyle(theme::TextRole::LabelSmall);
    small.font.setWeight(QFont::DemiBold);
    small.font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    small.color = QColor(255, 255, 255, 140);
    small.applyTo(title);
    _framesCount = new QLabel(sidebar);
    _framesCount->setObjectName(QStringLiteral("framesCount"));
    small.applyTo(_framesCount);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(_framesCount);
    layout->addLayout(header);

    _framesHolder = new QWidget(sidebar);
    _framesLayout = new QVBoxLayout(_framesHolder);
    _framesLayout->setContentsMargins(0, 0, 0, 0);
    _framesLayout->setSpacing(4);
    layout->addWidget(_framesHolder);

    auto* line = new QFrame(sidebar);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(rgba(theme::kText, 0.08)));
    layout->addSpacing(6);
    layout->addWidget(line);
    layout->addSpacing(6);

    for (int i = 0; i < 3; ++i) {
        auto* item = new SidebarNavItem(kNavEntries[i].icon, kNavEntries[i].label, kNavEntries[i].subtitle, sidebar);
        item->onTap = [this, i] { selectNavigation(i); };
        _navItems.append(item);
        layout->addWidget(item);
    }
    layout->addStretch(1);

    _updateCard = new QWidget(sidebar);
    _updateCard->setObjectName(QStringLiteral("updateCard"));
    auto* cardLayout = new QVBoxLayout(_updateCard);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    _updateCard->hide();
    layout->addWidget(_updateCard);

    auto* settings = new QPushButton(QStringLiteral("⚙  Settings"), sidebar);
    settings->setObjectName(QStringLiteral("settingsButton"));
    settings->setFlat(true);
    settings->setCursor(Qt::PointingHandCursor);
    settings->setStyleSheet(
        QStringLiteral("QPushButton { text-align: left; padding: 8px 10px; color: %1; border: none; }"
                       "QPushButton:hover { background: %2; border-radius: 8px; }")
            .arg(rgba(theme::kText, 0.7), rgba(theme::kText, 0.05)));
    connect(settings, &QPushButton::clicked, this, [this] { showSettings(); });
    // Only when something can be opened from it.
    settings->setVisible(_options.aiSettings || _options.serverSettings || _options.processingDefaults
                         || _options.usbRecovery);
    _settingsButton = settings;
    layout->addWidget(settings);

    auto* footer = new QHBoxLayout;
    auto* version = new QLabel(QStringLiteral("v") + kAppCurrentVersion, sidebar);
    version->setObjectName(QStringLiteral("version"));
    TextStyle versionStyle = theme::textStyle(theme::TextRole::LabelSmall);
    versionStyle.color = QColor::fromRgba(theme::kAccent);
    versionStyle.color.setAlphaF(0.3);
    versionStyle.applyTo(version);
    auto* check = new QToolButton(sidebar);
    check->setObjectName(QStringLiteral("checkUpdates"));
    check->setAutoRaise(true);
    check->setCursor(Qt::PointingHandCursor);
    check->setToolTip(QStringLiteral("Check for updates"));
    connect(check, &QToolButton::clicked, this, [this] {
        if (!_checkingForUpdates)
            checkForUpdates();
    });
    _checkButton = check;
    footer->addWidget(version);
    footer->addWidget(check);
    footer->addStretch(1);
    layout->addLayout(footer);
    return sidebar;
}

QList<SidebarFrameRow*> MainScreen::frameRows() const { return _framesHolder->findChildren<SidebarFrameRow*>(); }

QWidget* MainScreen::currentPage() const { return _page; }

void MainScreen::selectFrame(const QString& id)
{
    _selectedFrameId = id;
    rebuild();
}

void MainScreen::selectNavigation(int index)
{
    _navIndex = index;
    _selectedFrameId.reset();
    rebuild();
}

void MainScreen::rebuild()
{
    rebuildFramesList();
    const bool serverActive = _server->isRunning() || isRemoteConnected();
    for (int i = 0; i < _navItems.size(); ++i) {
        _navItems[i]->setSelected(i == _navIndex && !_selectedFrameId);
        if (i == 1) {
            _navItems[i]->setActive(serverActive, serverActive ? QStringLiteral("Running") : kNavEntries[1].subtitle);
        }
    }
    rebuildUpdateCard();
    rebuildFooter();
    rebuildContent();
}

void MainScreen::rebuildFooter()
{
    auto* check = static_cast<QToolButton*>(_checkButton);
    // While a check runs: a small progress circle that does nothing.
    check->setText(_checkingForUpdates ? QStringLiteral("◌") : QStringLiteral("↻"));
    check->setEnabled(!_checkingForUpdates);
    check->setStyleSheet(
        QStringLiteral("QToolButton { color: %1; font-size: 10px; border: none; }").arg(rgba(theme::kAccent, 0.5)));
}

SidebarPicture MainScreen::filePicture(const QString& path)
{
    SidebarPicture picture;
    const auto found = _fileThumbnails.constFind(path);
    if (found == _fileThumbnails.constEnd()) {
        if (!_fileThumbnailDecodes.contains(path))
            decodeFilePicture(path);
        picture.kind = SidebarPicture::Kind::placeholder;
        return picture;
    }
    if (found->isNull()) {
        picture.kind = SidebarPicture::Kind::placeholder;
        return picture;
    }
    picture.kind = SidebarPicture::Kind::picture;
    picture.pixmap = *found;
    return picture;
}

QCoro::Task<> MainScreen::decodeFilePicture(QString path)
{
    _fileThumbnailDecodes.insert(path);
    QPointer<MainScreen> self(this);
    const int side = qCeil(28 * devicePixelRatioF());
    QFuture<QImage> decoding = QtConcurrent::run(decodeRowPicture, path, side);
    const QImage image = co_await decoding;
    if (!self)
        co_return;
    _fileThumbnailDecodes.remove(path);
    // The rows show only the frames' current pictures: an old set is let go.
    if (_fileThumbnails.size() >= 256)
        _fileThumbnails.clear();
    _fileThumbnails.insert(path, QPixmap::fromImage(image));
    if (!_disposed)
        rebuild();
}

SidebarPicture MainScreen::pictureFor(const FrameConfig& frame)
{
    SidebarPicture picture;
    const bool remoteMode = _provider->mode() == ServerMode::remote;
    const QString display = frame.currentDisplayPath.value_or(QString());
    if (remoteMode && !display.isEmpty()) {
        const QString key = QStringLiteral("sidebar:") + display;
        const auto cached = _thumbnailCache.constFind(key);
        if (cached != _thumbnailCache.constEnd()) {
            picture.kind = cached->isNull() ? SidebarPicture::Kind::placeholder : SidebarPicture::Kind::picture;
            picture.pixmap = *cached;
            return picture;
        }
        if (!_thumbnailFetches.contains(key))
            fetchSidebarThumbnail(display, key);
        picture.kind = SidebarPicture::Kind::loading;
        return picture;
    }
    if (!remoteMode) {
        if (frame.mode == FrameMode::home) {
            const std::optional<FrameServerStatus> status = _server->getFrameStatus(frame.id);
            if (status && status->currentImage && status->currentImage->localPath
                && !status->currentImage->localPath->isEmpty())
                return filePicture(*status->currentImage->localPath);
        }
        if (!display.isEmpty() && !display.startsWith(QLatin1String("http")) && QFileInfo::exists(display))
            return filePicture(display);
    }
    return picture; // the status dot
}

QCoro::Task<> MainScreen::fetchSidebarThumbnail(QString path, QString key)
{
    const ServiceHold hold = holdServices();
    if (_provider->mode() != ServerMode::remote || !_provider->hasServer())
        co_return;
    _thumbnailFetches.insert(key);
    QPointer<MainScreen> self(this);
    ServerInterface* server = &_provider->server();
    QByteArray bytes;
    bool fetched = false;
    try {
        const std::optional<int> size = kSidebarThumbnailSize;
        bytes = co_await server->fetchThumbnail(path, size);
        fetched = true;
    } catch (const std::exception&) {
        // Nothing stored: the next rebuild asks again.
    }
    if (!self)
        co_return;
    _thumbnailFetches.remove(key);
    if (!fetched)
        co_return;
    QPixmap pixmap;
    pixmap.loadFromData(bytes);
    _thumbnailCache.insert(key, pixmap);
    if (!_disposed)
        rebuild();
}

void MainScreen::rebuildFramesList()
{
    // A row being dragged stays until it is dropped.
    for (SidebarFrameRow* row : frameRows()) {
        if (row->isDragging())
            return;
    }
    const bool reorderable = _frameList.size() >= 2;
    QList<SidebarPicture> pictures;
    QString signature = QString::number(_frameList.size());
    for (const FrameConfig& frame : std::as_const(_frameList)) {
        const SidebarPicture picture = pictureFor(frame);
        pictures.append(picture);
        signature += QLatin1Char('\n') + frame.id + QLatin1Char('\t') + frame.displayName() + QLatin1Char('\t')
                     + frame.orientation + QLatin1Char('\t') + QString::number(frame.isOnline)
                     + QString::number(bleSignalBars(frame.bleRssi, frame.bleInRange))
                     + QString::number(frame.bleInRange) + QString::number(_selectedFrameId == frame.id)
                     + QString::number(static_cast<int>(picture.kind)) + QLatin1Char('\t')
                     + QString::number(picture.pixmap.cacheKey());
    }
    // Rebuilding is cheap only when nothing is rebuilt: most calls change nothing here.
    if (signature == _framesSignature)
        return;
    _framesSignature = signature;

    // A row that has the keyboard focus hands it on to its successor.
    std::optional<QString> focusedId;
    for (SidebarFrameRow* row : frameRows()) {
        if (row->hasFocus())
            focusedId = row->frameId();
    }

    while (QLayoutItem* item = _framesLayout->takeAt(0))
        delete item;
    // Taken out of the holder at once: widgets awaiting deletion must not be found as current rows.
    for (QWidget* child : _framesHolder->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->setParent(nullptr);
        child->deleteLater();
    }

    _framesCount->setText(_frameList.isEmpty() ? QString() : QString::number(_frameList.size()));
    if (_frameList.isEmpty()) {
        auto* first = new AddFrameTile(QStringLiteral("Add your first frame"), _framesHolder);
        first->onTap = [this] { showOnboardingWizard(); };
        _framesLayout->addWidget(first);
        return;
    }

    auto* scroll = new QScrollArea(_framesHolder);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    auto* rows = new QWidget(scroll);
    rows->setObjectName(QStringLiteral("frameRows"));
    rows->setStyleSheet(QStringLiteral("#frameRows { background: transparent; }"));
    auto* rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(2);
    for (qsizetype i = 0; i < _frameList.size(); ++i) {
        const FrameConfig& frame = _frameList[i];
        auto* row = new SidebarFrameRow(frame, _selectedFrameId == frame.id, reorderable, rows, pictures[i]);
        row->onTap = [this](const QString& id) { selectFrame(id); };
        if (reorderable)
            row->onDrop = [this](const QString& id, QPoint at) { dropFrame(id, at); };
        rowsLayout->addWidget(row);
        // Once the new row is shown; a hidden widget takes no focus.
        if (focusedId == frame.id)
            QTimer::singleShot(0, row, [row] { row->setFocus(Qt::OtherFocusReason); });
    }
    rowsLayout->addStretch(1);
    scroll->setWidget(rows);
    scroll->setMaximumHeight(kFramesListMaxHeight);
    scroll->setFixedHeight(std::min(kFramesListMaxHeight, rows->sizeHint().height()));
    _framesLayout->addWidget(scroll);
    auto* add = new AddFrameTile(QStringLiteral("Add a frame"), _framesHolder);
    add->onTap = [this] { showOnboardingWizard(); };
    _framesLayout->addWidget(add);
}

QCoro::Task<> MainScreen::dropFrame(QString id, QPoint globalPos)
{
    const ServiceHold hold = holdServices();
    const QList<SidebarFrameRow*> rows = frameRows();
    int from = -1;
    int to = 0;
    for (int i = 0; i < rows.size(); ++i) {
        if (rows[i]->frameId() == id)
            from = i;
        const QPoint centre = rows[i]->mapToGlobal(rows[i]->rect().center());
        if (centre.y() < globalPos.y())
            to = i + 1;
    }
    // `to` counts the dragged row itself, as the registry expects.
    if (from < 0 || to == from || to == from + 1) {
        _framesSignature.clear(); // the lifted row is laid down again
        rebuild();
        co_return;
    }
    QPointer<MainScreen> self(this);
    FrameManager* frames = _frames.get();
    try {
        co_await frames->reorderFrames(from, to);
    } catch (const std::exception& error) {
        // The registry holds the new order all the same; show it.
        if (self)
            log(QStringLiteral("Failed to save the frame order: ") + failureText(error));
    }
    if (!self || _disposed)
        co_return;
    _frameList = _frames->frames();
    rebuild();
}

void MainScreen::rebuildUpdateCard()
{
    _updateCard->setVisible(_updateAvailable);
    if (!_updateAvailable)
        return;
    const bool ready = _updateDownloaded || _updates->downloadedFilePath().has_value();
    const bool downloading = !ready && _downloadingUpdate;
    const int percent = static_cast<int>(_downloadProgress * 100);
    const QString version =
        _updates->latestRelease() ? _updates->latestRelease()->displayVersion() : QStringLiteral("New version");
    const QString signature = QStringLiteral("%1|%2|%3|%4").arg(ready).arg(downloading).arg(percent).arg(version);
    if (signature == _updateCardSignature)
        return;
    _updateCardSignature = signature;

    if (QWidget* old = _updateCard->findChild<QWidget*>(QStringLiteral("updateCardBody"), Qt::FindDirectChildrenOnly)) {
        old->setParent(nullptr);
        old->deleteLater();
    }
    const QRgb colour = ready ? theme::kAccent : kBlue;
    auto* body = new QFrame(_updateCard);
    body->setObjectName(QStringLiteral("updateCardBody"));
    body->setStyleSheet(QStringLiteral("#updateCardBody { background: %1; border: 1px solid %2; border-radius: 10px; }")
                            .arg(rgba(colour, 0.12), rgba(colour, 0.4)));
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(10, 8, 10, 10);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    auto* icon = new QLabel(ready ? QStringLiteral("✓") : QStringLiteral("⇪"), body);
    icon->setStyleSheet(QStringLiteral("color: %1; font-size: 16px;").arg(rgba(colour, 1.0)));
    auto* title = new QLabel(ready ? QStringLiteral("Ready to Install") : QStringLiteral("Update Available"), body);
    title->setObjectName(QStringLiteral("updateTitle"));
    TextStyle titleStyle = theme::textStyle(theme::TextRole::BodySmall);
    titleStyle.font.setWeight(QFont::DemiBold);
    titleStyle.color = QColor::fromRgba(theme::kText);
    titleStyle.applyTo(title);
    auto* subtitle = new QLabel(version, body);
    subtitle->setObjectName(QStringLiteral("updateVersion"));
    TextStyle subStyle = theme::textStyle(theme::TextRole::LabelSmall);
    subStyle.color = QColor(255, 255, 255, 150);
    subStyle.applyTo(subtitle);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    header->addWidget(icon);
    header->addLayout(texts, 1);
    if (!downloading) {
        auto* close = new QToolButton(body);
        close->setObjectName(QStringLiteral("updateClose"));
        close->setText(QStringLiteral("✕"));
        close->setAutoRaise(true);
        close->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; }").arg(rgba(theme::kText, 0.5)));
        connect(close, &QToolButton::clicked, this, [this] { _updates->dismissUpdate(); });
        header->addWidget(close, 0, Qt::AlignTop);
    }
    layout->addLayout(header);

    if (downloading) {
        auto* bar = new QProgressBar(body);
        bar->setObjectName(QStringLiteral("updateProgress"));
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(_downloadProgress * 1000));
        bar->setTextVisible(false);
        bar->setFixedHeight(4);
        auto* text = new QLabel(QStringLiteral("Downloading... %1%").arg(percent), body);
        text->setObjectName(QStringLiteral("updateProgressText"));
        subStyle.applyTo(text);
        layout->addWidget(bar);
        layout->addWidget(text);
    } else {
        auto* action =
            new QPushButton(ready ? QStringLiteral("Install & Restart") : QStringLiteral("Download Update"), body);
        action->setIcon(style()->standardIcon(ready ? QStyle::SP_BrowserReload : QStyle::SP_ArrowDown));
        action->setObjectName(QStringLiteral("updateAction"));
        action->setCursor(Qt::PointingHandCursor);
        action->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 6px;"
                           " padding: 6px; }")
                .arg(rgba(colour, 1.0), rgba(theme::kOnAccent, 1.0)));
        if (ready)
            connect(action, &QPushButton::clicked, this, [this] { installUpdate(); });
        else
            connect(action, &QPushButton::clicked, this, [this] { downloadUpdate(); });
        layout->addWidget(action);
    }
    _updateCard->layout()->addWidget(body);
    body->show();
}

QWidget* MainScreen::showSettings()
{
    if (_settingsDialog)
        _settingsDialog->close();
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("settingsDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Settings"));
    dialog->setModal(true);
    dialog->setFixedWidth(400);
    dialog->setStyleSheet(QStringLiteral("#settingsDialog { background: %1; border-radius: 16px; }")
                              .arg(rgba(theme::kWindowBackground, 1.0)));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(20, 20, 20, 12);
    layout->setSpacing(10);
    auto* title = new QLabel(QStringLiteral("Settings"), dialog);
    theme::textStyle(theme::TextRole::TitleLarge).applyTo(title);
    layout->addWidget(title);

    QPointer<QDialog> guard(dialog);
    auto addOption = [&](const Opener& opener, const QString& icon, const QString& heading, const QString& subtitle,
                         const QString& badge, QRgb badgeColour) {
        if (!opener)
            return;
        auto* option = new SettingsOption(icon, heading, subtitle, badge, badgeColour, dialog);
        option->onTap = [this, guard, opener] {
            if (guard)
                guard->close();
            opener(*this);
        };
        layout->addWidget(option);
    };
    const bool remote = _provider->mode() == ServerMode::remote;
    addOption(_options.aiSettings, QStringLiteral("✦"), QStringLiteral("AI Settings"),
              QStringLiteral("Configure OpenAI, Gemini API keys"), QString(), 0);
    addOption(_options.serverSettings, QStringLiteral("☰"), QStringLiteral("Photo server"),
              remote ? QStringLiteral("Connected to remote server") : QStringLiteral("Running locally (standalone)"),
              remote ? QStringLiteral("Remote") : QStringLiteral("Standalone"), remote ? kBlue : theme::kAccent);
    addOption(_options.processingDefaults, QStringLiteral("☷"), QStringLiteral("Photo Processing"),
              QStringLiteral("Default enhancement baselines for all images"), QString(), 0);
    addOption(_options.usbRecovery, QStringLiteral("⌁"), QStringLiteral("USB Recovery"),
              QStringLiteral("Flash firmware via USB"), QString(), 0);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("Close"), dialog);
    close->setObjectName(QStringLiteral("settingsClose"));
    close->setFlat(true);
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    _settingsDialog = dialog;
    dialog->show();
    return dialog;
}

QCoro::Task<> MainScreen::showOnboardingWizard()
{
    if (!_options.showOnboarding || _disposed)
        co_return;
    QPointer<MainScreen> self(this);
    auto open = _options.showOnboarding;
    auto wizard = open(*this);
    const std::optional<FrameConfig> added = co_await wizard;
    if (!added || !self || _disposed)
        co_return;
    // The new frame reaches the list through the registry's callback.
    _selectedFrameId = added->id;
    rebuild();
}

QWidget* MainScreen::buildPlaceholderPage(const QString& title, const QString& text)
{
    auto* page = new QWidget(_content);
    auto* heading = new QLabel(title, page);
    heading->setObjectName(QStringLiteral("pageTitle"));
    theme::textStyle(theme::TextRole::HeadlineMedium).applyTo(heading);
    auto* body = new QLabel(text, page);
    body->setWordWrap(true);
    TextStyle bodyStyle = theme::textStyle(theme::TextRole::BodyMedium);
    bodyStyle.color = QColor(255, 255, 255, 150);
    bodyStyle.applyTo(body);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->addWidget(heading);
    layout->addWidget(body);
    layout->addStretch(1);
    return page;
}

void MainScreen::rebuildContent()
{
    // The key of what is shown: a page stays alive while it remains the one shown.
    const QString key =
        _selectedFrameId ? QStringLiteral("frame:") + *_selectedFrameId : QStringLiteral("nav:%1").arg(_navIndex);
    if (_page && _page->property("pageKey").toString() == key)
        return;

    QWidget* page = nullptr;
    if (_selectedFrameId) {
        const auto frame = _frames->getFrame(*_selectedFrameId);
        page = buildPlaceholderPage(frame ? frame->displayName() : *_selectedFrameId,
                                    QStringLiteral("This frame's screen is not available yet."));
    } else {
        switch (_navIndex) {
        case 0: page = buildPlaceholderPage(QStringLiteral("Photos"), kNavEntries[0].subtitle); break;
        case 1: page = buildPlaceholderPage(QStringLiteral("Photo server"), kNavEntries[1].subtitle); break;
        case 2: page = buildPlaceholderPage(QStringLiteral("Guides"), kNavEntries[2].subtitle); break;
        case 3: page = buildPlaceholderPage(QStringLiteral("Generated art"), QString()); break;
        case 4: page = buildPlaceholderPage(QStringLiteral("E-paper preview"), QString()); break;
        default: page = buildPlaceholderPage(QStringLiteral("Photo lab"), QString()); break;
        }
    }
    page->setProperty("pageKey", key);
    _content->addWidget(page);
    _content->setCurrentWidget(page);
    if (_page) {
        _content->removeWidget(_page);
        _page->deleteLater();
    }
    _page = page;
}

} // namespace tavelo
