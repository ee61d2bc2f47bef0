// The frame page's layout (header, tabs, banner slot, tab pane beside the
// right rail, status toast) and the "Now Displaying" card's data.

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/logic/frame_detail_rules.h"
#include "tavelo_desktop/screens/frame_detail/current_photo_card.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_controller.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_screen.h"
#include "tavelo_desktop/screens/frame_detail/frame_tab_bar.h"
#include "tavelo_desktop/screens/frame_detail/header_section.h"
#include "tavelo_desktop/screens/frame_detail/quick_actions_panel.h"
#include "tavelo_desktop/screens/frame_detail/schedule_tab.h"
#include "tavelo_desktop/screens/frame_detail/settings_tab.h"
#include "tavelo_desktop/screens/frame_detail/status_toast.h"
#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/photo_settings_stores.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/widgets/cropped_file_thumbnail.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/remote_thumbnail_loader.h"
#include "tavelo_desktop/widgets/secret_not_kept_banner.h"
#include "tavelo_desktop/widgets/server_unreached_note.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tavelo {

namespace {

QString lastPart(const QString& path) { return displayFileName(path); }

// Cuts at the first dot, not the last: "beach.2.jpg" gives "beach", a text without a dot comes
// back whole, and one that starts with a dot gives an empty text.
QString upToFirstDot(const QString& text)
{
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    return dot < 0 ? text : text.left(dot);
}

} // namespace

// Relies on _header, which is added to the layout below, and on _controller, which _buildRightRail
// dereferences; both have to exist before this runs. It creates _column, into which
// _buildOnFrameSection later inserts its card.
void FrameDetailScreen::_buildPage()
{
    _tabBar = new FrameTabBar(this);
    connect(_tabBar, &FrameTabBar::tabClicked, this, &FrameDetailScreen::selectTab);
    auto* divider = new QFrame(this);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(theme::rgba(theme::kAccent, 0.1)));
    _bannerSlot = new QVBoxLayout;
    _bannerSlot->setContentsMargins(0, 0, 0, 0);
    _bannerSlot->setSpacing(8);

    _tabbedArea = new QWidget(this);
    _tabbedArea->setObjectName(QStringLiteral("tabbedArea"));
    _panes = new QStackedWidget(_tabbedArea);
    auto* photosBody = new QWidget(this);
    _column = new QVBoxLayout(photosBody);
    _column->setContentsMargins(0, 16, 8, 24);
    _column->setSpacing(16);
    // The stretch at the end keeps the sections together at the top, so sections belong in front
    // of it.
    _column->addStretch(1);
    // The Photos tab is itself a stack: page 0 is the scrolling column, page 1 the server photos
    // pane. Code that switches between them depends on this order.
    _photosPanes = new QStackedWidget(_panes);
    _photosPanes->addWidget(verticalScroll(photosBody, _photosPanes));
    _photosPanes->addWidget(_buildServerPhotosPane());
    // The order in which pages are added to _panes is their index in selectTab: 0 photos, 1
    // schedule, 2 settings. Moving one of these additions would put the wrong page under a tab.
    _panes->addWidget(_photosPanes);
    _scheduleTab = new ScheduleTab(*this);
    _panes->addWidget(verticalScroll(_scheduleTab, _panes));
    _settingsTab = new SettingsTab(*this);
    _panes->addWidget(verticalScroll(_settingsTab, _panes));
    // Sets _rail, which the side column below takes in, so it has to run before that.
    _buildRightRail();

    // The warnings stand over the tab's page, beside the rail: they push the
    // page down, never the rail's Quick Actions out of view.
    auto* row = new QHBoxLayout(_tabbedArea);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    auto* page = new QVBoxLayout;
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(12);
    page->addLayout(_bannerSlot);
    page->addWidget(_panes, 1);
    // The stretch factors share the width 5 to 2 between page and rail: 1400 pixels would split
    // into 1000 and 400. The rail's minimum width takes precedence when its share would be
    // smaller.
    row->addLayout(page, 5);
    // The status toast stands under the rail while it says something: the rail
    // gives it the room (and scrolls), so it never lies over a Quick Action.
    auto* side = new QVBoxLayout;
    side->setContentsMargins(0, 0, 0, 0);
    side->setSpacing(8);
    side->addWidget(_rail, 1);
    _toast = new StatusToast(_tabbedArea);
    side->addWidget(_toast);
    row->addLayout(side, 2);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(12);
    layout->addWidget(_header);
    layout->addWidget(_tabBar);
    layout->addWidget(divider);
    // The slot shows its notes from top to bottom in the order they are added here.
    _emptyBanner = _buildEmptyLibraryBanner();
    _bannerSlot->addWidget(_emptyBanner);
    _unreachedNote = new ServerUnreachedNote(this);
    _unreachedNote->hide();
    QPointer<FrameDetailScreen> self(this);
    // A plain callable is not disconnected when the screen dies, so it checks a QPointer. The
    // signal connections below pass this as context, and Qt drops them together with the screen.
    _unreachedNote->onRetry = [self] {
        if (self && self->isOpen())
            self->_start(self->_retryRemoteServer());
    };
    _bannerSlot->addWidget(_unreachedNote);
    _remoteChangesNote = new RemoteChangesNote(this);
    _bannerSlot->addWidget(_remoteChangesNote);
    _secretsBanner = new SecretNotKeptBanner(this);
    connect(_secretsBanner, &SecretNotKeptBanner::actionRequested, this, [this] {
        if (isOpen())
            _start(_keepSecretsAgain());
    });
    _bannerSlot->addWidget(_secretsBanner);
    _keyUnreadBanner = new SecretNotKeptBanner(this, SecretNotKeptBanner::Kind::unreadable);
    connect(_keyUnreadBanner, &SecretNotKeptBanner::actionRequested, this, [this] {
        if (isOpen())
            _start(_readKeyAgain());
    });
    _bannerSlot->addWidget(_keyUnreadBanner);
    // The notes stand as one line each, so the tab's page keeps its room whatever stands.
    _unreachedNote->setFoldable(true);
    _remoteChangesNote->setFoldable(true);
    _secretsBanner->setFoldable(true);
    _keyUnreadBanner->setFoldable(true);
    // The only stretch in the outer column, so the tabbed area takes the height that header, tab
    // bar and divider leave over.
    layout->addWidget(_tabbedArea, 1);
}

// Builds the card over the quick actions and wires both to the screen's tasks. The callbacks go
// through a QPointer and isOpen, because a click may arrive when the screen is closed or gone.
void FrameDetailScreen::_buildRightRail()
{
    auto* body = new QWidget(this);
    _railColumn = new QVBoxLayout(body);
    _railColumn->setContentsMargins(0, 16, 4, 24);
    _railColumn->setSpacing(16);

    QPointer<FrameDetailScreen> self(this);
    CurrentPhotoCard::Actions card;
    card.onNext = [self] {
        if (self && self->isOpen())
            self->_start(self->_requestNextImageFserver());
    };
    card.onUnframe = [self] {
        if (self && self->isOpen())
            self->_start(self->_unframeImage());
    };
    card.onTap = [self] {
        if (!self || !self->isOpen())
            return;
        // Works from the model the card is showing, so the tap opens what the user sees.
        // _refreshCard sets Picture::remote just for a remote server's stored record, which makes
        // it a valid test for that case.
        const CurrentPhotoCard::Model& model = self->_card->model();
        const bool remoteStored = model.picture == CurrentPhotoCard::Picture::remote;
        std::optional<TaveloImageInfo> served;
        // The served photo is looked up again at the tap, and only if serve history is what
        // decides the display; otherwise served stays empty.
        if (self->_frame.mode != FrameMode::standalone)
            if (const auto status = self->_services.photoServer().getFrameStatus(self->_frame.id);
                status && self->_displayVerdict().source == DisplaySource::serveHistory)
                served = status->currentImage;
        self->_onCurrentDisplayTap(remoteStored, served);
    };
    // The fetch captures the cache and the server handle instead of the screen. The handle is
    // shared and kept alive by the capture, but the cache is a bare pointer, so the object behind
    // it must outlive the card and its fetches.
    ImageSourceManager* cache = &_services.imageSources();
    const std::shared_ptr<ServerHandle> server = _services.serverHandle();
    card.fetchRemote = [cache, server](QString path) {
        return fetchRemoteThumbnail(*cache, server, std::move(path), CurrentPhotoCard::kDecodeWidth);
    };
    card.thumbnailCache = cache;
    const Clock* clock = &_services.clock();
    card.now = [clock] { return clock->now(); };
    _card = new CurrentPhotoCard(std::move(card), body);

    QuickActionsPanel::Actions actions;
    actions.onConnect = [self] {
        if (self && self->isOpen())
            self->_start(self->_showConnectGuide());
    };
    actions.onPowerOff = [self] {
        if (self && self->isOpen())
            self->_start(self->_confirmShutdown());
    };
    actions.onSleep = [self] {
        if (self && self->isOpen())
            self->_start(self->_finishSession());
    };
    actions.onNextPhoto = [self] {
        if (!self || !self->isOpen())
            return;
        // This task yields a CommandOutcome, which is dropped here. Passing the screen as context
        // keeps the callback from running once the screen is destroyed.
        QCoro::Task<CommandOutcome> sending =
            self->_sendFrameCommand(QStringLiteral("/command/next"), QStringLiteral("Next Photo"));
        QCoro::connect(std::move(sending), self.data(), [](CommandOutcome) {});
    };
    actions.onGenerateArt = [self] {
        if (self && self->isOpen())
            self->_start(self->_showArtStylePicker());
    };
    _sessionPanel = new QuickActionsPanel(*_controller, std::move(actions), body);

    _railColumn->addWidget(_card);
    _railColumn->addWidget(_sessionPanel);
    // Takes up the spare height, so card and panel stay at the top of the rail.
    _railColumn->addStretch(1);
    _rail = verticalScroll(body, this);
    _rail->setObjectName(QStringLiteral("rightRail"));
    // Wide enough for the actions' whole labels, with the bar beside them.
    const QMargins margins = _railColumn->contentsMargins();
    // With actions 310 wide and margins of 0 and 4 the minimum is 314 plus the scroll bar; with
    // actions 200 wide, the floor of 300 applies unless the bar makes up the difference.
    _rail->setMinimumWidth(
        std::max(300, _sessionPanel->wholeWidth() + margins.left() + margins.right() + kSlimScrollBarWidth));
}

void FrameDetailScreen::selectTab(int index)
{
    // The bounds match the three pages _buildPage adds to _panes, so a new tab needs a change here
    // too. Other indexes are ignored and leave the selection as it is.
    if (index < 0 || index > 2 || !isOpen())
        return;
    _selectedTab = index;
    _tabBar->setSelected(index);
    _panes->setCurrentIndex(index);
    _buildTabPane();
}

void FrameDetailScreen::_armStatusAutoClear()
{
    // The work a progress text names is still going on: it stays until that ends.
    if (_progressHolds > 0 && !isResultText(_statusMessage)) {
        // Forgetting the armed text matters: when the hold ends, the same text must count as new,
        // or the comparison below would return early and it would not be cleared.
        _statusClearTimer.stop();
        _armedStatusMessage.reset();
        return;
    }
    // A text that is already armed does not restart the timer, so repeated calls for the same
    // message do not prolong its stay.
    if (_statusMessage.isEmpty() || _statusMessage == _armedStatusMessage)
        return;
    _armedStatusMessage = _statusMessage;
    _statusClearTimer.start(_seams.timings.statusClearMs);
}

// Returns a token whose release ends the hold. A shared_ptr runs its deleter even for a null
// pointer, so the token works although it tests as false; callers keep it and must not check it.
// Copies share one hold.
std::shared_ptr<void> FrameDetailScreen::_holdProgress()
{
    ++_progressHolds;
    QPointer<FrameDetailScreen> self(this);
    return std::shared_ptr<void>(nullptr, [self](void*) {
        if (!self)
            return;
        // Holds are counted because tasks can overlap. With two running, the first release leaves
        // 1 and a progress text stays; the second leaves 0 and the text is armed for clearing.
        --self->_progressHolds;
        if (self->isOpen())
            self->_armStatusAutoClear();
    });
}

// The marker is tested when the delay is over, so a message that has replaced the marked one in
// the meantime is left standing.
void FrameDetailScreen::_clearStatusLater(int delayMs, QString marker)
{
    QPointer<FrameDetailScreen> self(this);
    QTimer::singleShot(delayMs, this, [self, marker] {
        if (!self || !self->isOpen() || !self->_statusMessage.contains(marker))
            return;
        self->_statusMessage.clear();
        self->_redraw();
    });
}

// --- what the frame shows now ------------------------------------------------------

DisplayVerdict FrameDetailScreen::_displayVerdict() const
{
    // Collects what is known from the connection, the photo server and the record, and leaves the
    // choice between them to resolveDisplay. Nothing is changed here, so it may be called from
    // drawing and from a tap alike.
    DisplayInputs inputs;
    inputs.standalone = (_frame.mode == FrameMode::standalone);
    inputs.live = _connectionContext.mode == ConnectionMode::directTransfer && !_connectedToOtherFrame();
    inputs.remoteServer = _isRemoteMode();
    // Accepts the id only as a JSON string. Missing info, a value that is not an object, and an id
    // that is null or a number give nothing, so the next source is tried.
    const auto idIn = [](const OptionalJson& info) -> std::optional<QString> {
        if (!info || !info->is_object())
            return std::nullopt;
        const Json* value = jsonFind(*info, "current_image_id");
        if (!value || !value->is_string())
            return std::nullopt;
        return QString::fromStdString(value->get<std::string>());
    };
    if (inputs.live) {
        // The id is sought in order: the live transfer info, the info from the connection, then
        // the frame's record. The first two are skipped without a live link to this frame.
        inputs.currentImageId = idIn(_liveTransferInfo);
        if (!inputs.currentImageId)
            inputs.currentImageId = idIn(_connectionContext.transferInfo);
    }
    if (!inputs.currentImageId)
        inputs.currentImageId = _frame.currentImageId;
    if (!inputs.standalone) {
        if (const auto status = _services.photoServer().getFrameStatus(_frame.id)) {
            ServeDisplayRecord serve;
            const std::optional<QString> path = status->currentImage ? status->currentImage->localPath : std::nullopt;
            // The name is the file name of the served photo's path; without a path, the last
            // served id takes its place.
            serve.name = path ? std::optional<QString>(lastPart(*path)) : status->lastServedId;
            serve.path = path;
            serve.time = status->lastCheckIn;
            inputs.serve = serve;
        }
    }
    inputs.stored = {_frame.currentDisplayPath, _frame.currentDisplayName, _frame.currentDisplayTime};
    for (const SyncedImage& synced : _frame.syncedImages)
        inputs.synced << SyncedDisplayEntry{synced.id, synced.originalPath, synced.syncedAt};
    return resolveDisplay(inputs);
}

void FrameDetailScreen::_refreshCard()
{
    if (!_card || !isOpen())
        return;
    // Any mode but standalone counts as home here. A home frame always shows the card and never
    // the session panel; a standalone one shows the panel, and the card just when the verdict asks
    // for it.
    const bool home = _frame.mode != FrameMode::standalone;
    const DisplayVerdict verdict = _displayVerdict();
    const bool showCard = home || verdict.showCard;
    _card->setVisible(showCard);
    _sessionPanel->setVisible(!home);
    // The panel's Bluetooth window runs out with time, not with a change.
    if (!home)
        _sessionPanel->refresh();
    if (!showCard)
        return;

    // What an access point reports goes into the record only when it is known to be this frame's.
    const bool trusted = verdict.source != DisplaySource::liveReport || _connectedToThisFrame();
    // Two comparisons prevent repeated writes: the record may already hold the path, or an earlier
    // pass may have queued it. Without the second, each redraw before the write lands would queue
    // another.
    if (verdict.persist && trusted && _frame.currentDisplayPath != verdict.persist->path
        && _persistingDisplayPath != verdict.persist->path) {
        _persistingDisplayPath = verdict.persist->path;
        QPointer<FrameDetailScreen> self(this);
        const DisplayPersist record = *verdict.persist;
        // After this drawing pass, once.
        QTimer::singleShot(0, this, [self, record] {
            if (self && self->isOpen())
                self->_persistDisplay(record);
        });
    }

    std::optional<FrameServerStatus> status;
    if (home)
        status = _services.photoServer().getFrameStatus(_frame.id);
    std::optional<TaveloImageInfo> served;
    if (verdict.source == DisplaySource::serveHistory && status)
        served = status->currentImage;
    std::optional<SyncedImage> syncedMatch;
    // Matched by the exact path, and the first entry wins. It serves standalone frames only, since
    // home frames have the served photo instead.
    if (!home && verdict.path) {
        for (const SyncedImage& synced : _frame.syncedImages) {
            if (synced.originalPath == *verdict.path) {
                syncedMatch = synced;
                break;
            }
        }
    }
    const bool remote = _isRemoteMode();
    const bool remoteStored = remote && verdict.source == DisplaySource::storedRecord && _frame.currentDisplayPath;
    // In remote mode the stored path is not taken for a local file, so it does not become a
    // fallback; remoteStored handles it.
    std::optional<QString> fallbackPath;
    if (!syncedMatch && !remote && verdict.source == DisplaySource::storedRecord)
        fallbackPath = verdict.path;

    CurrentPhotoCard::Model model;
    model.showNext = _isFserverMode();
    model.landscape = _frame.orientation == QStringLiteral("landscape");
    // The order is the precedence: a remote server's stored photo, then the served photo with its
    // crop, then a local file from the synced list or the record. If none fits, the model keeps
    // its default picture.
    if (remoteStored) {
        model.picture = CurrentPhotoCard::Picture::remote;
        model.path = *_frame.currentDisplayPath;
    } else if (served && served->localPath) {
        model.picture = CurrentPhotoCard::Picture::file;
        model.path = *served->localPath;
        model.crop = pickThumbnailCrop(_services.settingsStore().getSettings(*served), model.landscape);
    } else if (syncedMatch || fallbackPath) {
        model.picture = CurrentPhotoCard::Picture::file;
        model.path = syncedMatch ? syncedMatch->originalPath : *fallbackPath;
    }
    // Covers the two cases in which _onCurrentDisplayTap has a photo to open.
    model.tapToEdit = remoteStored || served.has_value();
    if (verdict.name || served)
        model.name = truncateImageName(verdict.name ? *verdict.name : served->id);
    model.time = verdict.time;
    model.pinned = _frame.pinnedImagePath.has_value();
    model.settingsPending = status && status->settingsPending;
    _card->setModel(model);
}

void FrameDetailScreen::_persistDisplay(DisplayPersist record)
{
    // Settled once, outside the change, so the record shown and the record stored carry the same
    // time even though the change is applied twice.
    const QDateTime time = record.time ? *record.time : _services.clock().now();
    const FrameChange change = [record, time](FrameConfig& frame) {
        frame.currentDisplayPath = record.path;
        frame.currentDisplayName = record.name;
        frame.currentDisplayTime = time;
    };
    // Shown without a redraw: the card that asked already shows it.
    _showFrameChange(change);
    // The lambda captures nothing and takes its values as parameters on purpose: a coroutine
    // copies its parameters into its own frame, while captures would be lost with the lambda
    // object when this method returns. The shared pointer also keeps the frame manager alive until
    // the write is done.
    const auto persisting = [](std::shared_ptr<FrameManager> frames, QString id,
                               FrameChange change) -> QCoro::Task<void> {
        QCoro::Task<std::optional<FrameConfig>> storing = frames->update(id, std::move(change));
        co_await std::move(storing);
    };
    // A refused write is shown and logged; the card keeps what it shows.
    _start(persisting(_services.hold().frames, _frame.id, change));
}

std::optional<TaveloImageInfo> FrameDetailScreen::_remoteDisplayImage() const
{
    if (!_frame.currentDisplayPath)
        return std::nullopt;
    const QString path = *_frame.currentDisplayPath;
    const QString last = lastPart(path);
    // Tries several ways to recognise the photo, as the stored path may not be written as the
    // library writes it. For the file name "beach.2.jpg" an entry matches by equal path or URL, by
    // that same file name, or by the id "beach". The first match in library order is taken.
    for (const TaveloImageInfo& image : _libraryImages) {
        const QString name = lastPart(image.localPath   ? *image.localPath
                                      : image.remoteUrl ? *image.remoteUrl
                                                        : image.id);
        if (image.localPath == path || image.remoteUrl == path || name == last || image.id == upToFirstDot(last))
            return image;
    }
    // With no match an entry is put together from the record, so the photo can still be opened.
    // Its id is the display name, or else the file name, up to the first dot.
    TaveloImageInfo built;
    built.id = upToFirstDot(_frame.currentDisplayName ? *_frame.currentDisplayName : last);
    built.source = QStringLiteral("remote");
    built.remoteUrl = path;
    return built;
}

void FrameDetailScreen::_onCurrentDisplayTap(bool remoteStored, std::optional<TaveloImageInfo> served)
{
    // A remote stored photo takes precedence over the served one; with neither, the tap does
    // nothing.
    std::optional<TaveloImageInfo> image = remoteStored ? _remoteDisplayImage() : served;
    if (!image)
        return;
    _openImageEditor(*image);
}

} // namespace tavelo
