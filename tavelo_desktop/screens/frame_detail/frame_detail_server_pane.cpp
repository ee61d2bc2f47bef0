// The Photos tab of a frame a photo server serves: which pane the tab shows,
// the frame's sources (the in-app server's section, or the remote server's),
// the "Photo Library" card, the warning when the frame has nothing to show,
// and the frame's source configurations against a remote photo server.

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/logic/frame_library_rules.h"
#include "tavelo_desktop/logic/remote_library.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_controller.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_screen.h"
#include "tavelo_desktop/screens/frame_detail/library_section.h"
#include "tavelo_desktop/screens/frame_detail/sources_section.h"
#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/server_access/remote_frame_changes.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/server_unreached_note.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tavelo {

namespace {

void log(const QString& message) { logLine(QStringLiteral("FrameDetail"), message); }

// Wording for a frame served from this computer. _buildEmptyLibraryBanner starts with it, and
// _redrawServerPane sets either this or kRemoteBanner on every run, so the text follows the
// current mode.
const QString kLocalBanner =
    QStringLiteral("No photo folders configured — this frame has nothing to display. Add folders in the Photos tab.");
const QString kRemoteBanner = QStringLiteral(
    "Your server has no photo folders — this frame has nothing to display. Add folders in the Photos tab.");

} // namespace

// --- the pane under the tab bar --------------------------------------------------------

QWidget* FrameDetailScreen::_buildServerPhotosPane()
{
    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("serverPhotosPane"));
    // Kept as a member because _buildTabPane adds the library card to this column later, after the
    // pane itself is built.
    _serverColumn = new QVBoxLayout(body);
    _serverColumn->setContentsMargins(0, 16, 8, 16);
    _serverColumn->setSpacing(16);

    // The section's callbacks can outlast the screen, so they hold a QPointer rather than this.
    // Each one also asks isOpen(), since a screen can still exist after it has closed. When either
    // check fails the click is dropped and no change starts.
    QPointer<FrameDetailScreen> self(this);
    RemoteSourcesSection::Actions actions;
    actions.onCustomize = [self](const ImageSourceConfig& source) {
        if (self && self->isOpen())
            self->_start(self->_addGlobalSourceToFrame(source));
    };
    actions.onToggle = [self](const FrameSourceConfig& c) {
        if (self && self->isOpen())
            self->_start(self->_toggleRemoteSourceEnabled(c));
    };
    actions.onRemove = [self](const FrameSourceConfig& c) {
        if (self && self->isOpen())
            self->_start(self->_removeRemoteSource(c));
    };
    actions.onTimeHintChanged = [self](const FrameSourceConfig& c, const QString& hint) {
        if (self && self->isOpen())
            self->_start(self->_updateRemoteSourceTimeHint(c, hint));
    };
    actions.onSortModeChanged = [self](const FrameSourceConfig& c, SortMode mode) {
        if (self && self->isOpen())
            self->_start(self->_updateRemoteSourceSortMode(c, mode));
    };
    _remoteSourcesSection = new RemoteSourcesSection(std::move(actions), body);
    // Stays hidden until _redrawServerPane finds a frame in home mode with a remote server.
    _remoteSourcesSection->hide();
    _serverColumn->addWidget(_remoteSourcesSection);
    // The library card is put in below by the library's own set-up.

    QScrollArea* scroll = verticalScroll(body, this);
    scroll->setObjectName(QStringLiteral("serverPhotosScroll"));
    return scroll;
}

QWidget* FrameDetailScreen::_buildTabPane()
{
    // Before the stack of Photos panes exists there is nothing to switch, and the null return
    // tells the caller so.
    if (!_photosPanes)
        return nullptr;
    const bool home = _frame.mode == FrameMode::home;
    // Page 1 of the stack goes with home mode, page 0 with any other mode.
    _photosPanes->setCurrentIndex(home ? 1 : 0);
    // The library card belongs to the served frame's pane; a standalone frame's pane has the transfer card.
    if (_librarySection && _serverColumn) {
        QVBoxLayout* target = _serverColumn;
        // Every redraw comes through here. A negative index means the card is not in this column
        // yet, so the card and the stretch after it are added once and later runs skip the block.
        if (target->indexOf(_librarySection) < 0) {
            if (QLayout* from = _librarySection->parentWidget() ? _librarySection->parentWidget()->layout() : nullptr)
                from->removeWidget(_librarySection);
            target->addWidget(_librarySection);
            // The stretch takes the spare height below the card, so the sections stay together at
            // the top of a tall window.
            target->addStretch(1);
        }
    }
    return currentTabPane();
}

// Tabs 1 and 2 are pages of _panes directly. Any other index means Photos, whose visible page lies
// one level deeper, in _photosPanes; without that stack the answer is page 0 of _panes.
QWidget* FrameDetailScreen::currentTabPane() const
{
    if (!_panes)
        return nullptr;
    if (_selectedTab == 1 || _selectedTab == 2)
        return _panes->widget(_selectedTab);
    return _photosPanes ? _photosPanes->currentWidget() : _panes->widget(0);
}

// --- the warning under the tab bar ------------------------------------------------------

bool FrameDetailScreen::_servingLibraryEmpty() const
{
    const ServerReach reach = _services.serverProvider().reach();
    if (_frame.mode != FrameMode::home || reach == ServerReach::fallback || reach == ServerReach::connecting)
        return false; // unreached, the server's folders are not known
    // With the in-app server the sources on this computer decide. none_of is true for an empty
    // list as well, so having no sources counts the same as having only unconfigured ones.
    if (!_isRemoteMode()) {
        const auto sources = _services.imageSources().sources();
        return std::none_of(sources.cbegin(), sources.cend(), [](const auto& s) { return s->isConfigured(); });
    }
    // All three must hold. While a load is running an empty _remoteSources proves nothing, so no
    // warning shows yet. A frame with a source configuration of its own, even a disabled one, does
    // not count as empty.
    return !_isLoadingRemote && _remoteSources.isEmpty() && _frame.sourceConfigs.isEmpty();
}

// Built once and hidden; _redrawServerPane decides from _servingLibraryEmpty when it shows. The
// style is bound to the object name because a QLabel is a QFrame too, and a plain QFrame rule
// would draw the border around the labels inside.
QWidget* FrameDetailScreen::_buildEmptyLibraryBanner()
{
    auto* banner = new QFrame(this);
    banner->setObjectName(QStringLiteral("emptyLibraryBanner"));
    banner->setStyleSheet(QStringLiteral("#emptyLibraryBanner { background: %1; border: 1px solid %2;"
                                         " border-radius: 10px; }")
                              .arg(theme::rgba(theme::kOrange, 0.12), theme::rgba(theme::kOrange, 0.5)));
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(10);
    row->addWidget(iconLabel(QStringLiteral("photo_library"), QColor::fromRgba(theme::kOrange), 20, banner));
    QLabel* text = styledLabel(kLocalBanner, theme::TextRole::BodyMedium, QColor::fromRgba(theme::kOrange), banner);
    // emptyLibraryBannerText and _redrawServerPane both find the label by this name, so it has to
    // change in all three places together.
    text->setObjectName(QStringLiteral("emptyLibraryText"));
    row->addWidget(text, 1);
    banner->hide();
    return banner;
}

QString FrameDetailScreen::emptyLibraryBannerText() const
{
    // isVisibleTo asks whether the banner would show if the screen did. The text is therefore
    // reported even while the screen itself is not on display, where isVisible() would say false.
    if (!_emptyBanner || !_emptyBanner->isVisibleTo(this))
        return QString();
    auto* text = _emptyBanner->findChild<QLabel*>(QStringLiteral("emptyLibraryText"));
    return text ? text->text() : QString();
}

// --- the library card's line ------------------------------------------------------------

QString FrameDetailScreen::_librarySummary() const
{
    // The frame's own configurations take precedence over the general sources. The list may be
    // non-empty while k is 0, and the line then reads "Showing 0 custom sources for this frame";
    // only k = 1 drops the plural s.
    if (!_frame.sourceConfigs.isEmpty()) {
        const int k = static_cast<int>(_frame.enabledSourceConfigs().size());
        return QStringLiteral("Showing %1 custom source%2 for this frame").arg(k).arg(k == 1 ? "" : "s");
    }
    // Without configurations of its own the frame draws on the general sources, and only the
    // configured ones are counted: with three sources of which two are configured, q is 2.
    const auto sources = _services.imageSources().sources();
    const int q = static_cast<int>(
        std::count_if(sources.cbegin(), sources.cend(), [](const auto& s) { return s->isConfigured(); }));
    if (q == 0)
        return QStringLiteral("No sources configured · Add sources in the Photos tab");
    return QStringLiteral("Pulling from all %1 source%2 (Photos tab) · Add sources above to customize")
        .arg(q)
        .arg(q == 1 ? "" : "s");
}

// Brings the whole tab in line with the frame's mode and the server's reach. It reads the state
// afresh each time and sets both the shown and the hidden case, so it can be called after any
// change, in any order.
void FrameDetailScreen::_redrawServerPane()
{
    if (!_photosPanes)
        return;
    // Runs first, so that the right pane is up and the library card is in its column before they
    // are filled below.
    _buildTabPane();
    const bool home = _frame.mode == FrameMode::home;
    const bool remote = _isRemoteMode();
    const ServerProvider& provider = _services.serverProvider();
    const ServerReach reach = provider.reach();
    // A first connection attempt and a failed one are treated alike here: in both, the lists at
    // hand may be older than what the server has now.
    const bool unreached = reach == ServerReach::fallback || reach == ServerReach::connecting;
    if (_unreachedNote) {
        // A retry asked here keeps the note, with the reason it had, until the answer.
        _unreachedNote->setVisible(reach == ServerReach::fallback || (_retryingRemote && unreached));
        if (const std::optional<QString> failure = provider.connectionError())
            _unreachedNote->setFailure(provider.connectionProblem(), *failure);
        _unreachedNote->setRetrying(_retryingRemote);
    }
    // Not reached, the sources and the library are what the server said last,
    // and a change to them waits for it.
    _remoteSourcesSection->setVisible(home && remote);
    if (home && remote) {
        // The loading state is passed on only when the server is reached. Otherwise a load that
        // cannot finish would hide the last known sources behind it.
        _remoteSourcesSection->setSources(_isLoadingRemote && !unreached, _frame.sourceConfigs, _remoteSources);
        _remoteSourcesSection->setLastKnown(unreached);
    }
    if (_librarySection) {
        QString summary = home ? _librarySummary() : QString();
        if (home && remote && unreached)
            summary = remote_library::kLastKnown + QStringLiteral(" · ") + summary;
        _librarySection->setSummary(summary);
    }
    if (_emptyBanner) {
        const bool empty = _servingLibraryEmpty();
        // The text is set before the visibility, so the banner does not come up with the wording
        // of the other mode.
        if (auto* text = _emptyBanner->findChild<QLabel*>(QStringLiteral("emptyLibraryText")))
            text->setText(remote ? kRemoteBanner : kLocalBanner);
        _emptyBanner->setVisible(empty);
    }
}

// --- the frame's sources on a remote server ----------------------------------------------

QCoro::Task<void> FrameDetailScreen::_addGlobalSourceToFrame(ImageSourceConfig source)
{
    // The source comes in by value and the screen is watched by a QPointer, because both are used
    // after a suspension, when the caller's copy or the screen may be gone.
    QPointer<FrameDetailScreen> self(this);
    FrameSourceConfig entry;
    entry.sourceId = source.id;
    entry.sourceType = source.type;
    entry.label = source.name;
    entry.enabled = true;
    entry.weight = 1.0;
    entry.timeHint = QStringLiteral("anytime");
    entry.sortMode = SortMode::lru;
    Json config = Json::object();
    // The "path" key is written in either case, as JSON null for a source without a path.
    config["path"] = source.path ? Json(source.path->toStdString()) : Json(nullptr);
    entry.config = config;
    QCoro::Task<void> applying = _updateRemoteSourceConfig(entry);
    co_await std::move(applying);
    // self is tested before isOpen(), which is a member call and would touch a deleted screen.
    if (!self || !isOpen())
        co_return;
    WindowNotice::show(this, Notice::success(source.name + QStringLiteral(" customized for this frame"),
                                             _seams.timings.overrideNoticeMs));
}

// Hands over the whole entry, whereas the switch, the time hint and the sort mode each edit one
// field through _sourceEntryChange.
QCoro::Task<void> FrameDetailScreen::_updateRemoteSourceConfig(FrameSourceConfig config)
{
    QCoro::Task<void> applying =
        _applyRemoteSourceChange([config](FrameConfig& frame) { frame = frame.withSourceConfig(config); });
    co_await std::move(applying);
}

QCoro::Task<void> FrameDetailScreen::_toggleRemoteSourceEnabled(FrameSourceConfig config)
{
    // The switch turns to the other side of what the card showed.
    const bool enabled = !config.enabled;
    // The new state is worked out once and captured. The change is applied twice, to the frame on
    // the screen and to the stored one, and a negation inside the lambda would depend on what each
    // copy held.
    QCoro::Task<void> applying = _applyRemoteSourceChange(
        _sourceEntryChange(config, [enabled](FrameSourceConfig& entry) { entry = entry.copyWith(enabled); }));
    co_await std::move(applying);
}

QCoro::Task<void> FrameDetailScreen::_updateRemoteSourceTimeHint(FrameSourceConfig config, QString hint)
{
    // The two nullopt arguments stand for the enabled flag and the sort mode, which this edit
    // leaves alone.
    QCoro::Task<void> applying = _applyRemoteSourceChange(_sourceEntryChange(
        config, [hint](FrameSourceConfig& entry) { entry = entry.copyWith(std::nullopt, std::nullopt, hint); }));
    co_await std::move(applying);
}

QCoro::Task<void> FrameDetailScreen::_updateRemoteSourceSortMode(FrameSourceConfig config, SortMode mode)
{
    const QString text = sortModeJsonText(mode);
    log(QStringLiteral("🔄 Updating sort mode: %1 → %2").arg(config.sourceId, text));
    QCoro::Task<void> applying = _applyRemoteSourceChange(
        _sourceEntryChange(config, [mode](FrameSourceConfig& entry) { entry = entry.copyWith(std::nullopt, mode); }));
    // A QCoro task runs from the call to its first suspension, so the screen has been given the
    // new mode by now. The co_await below waits for the save and the push.
    log(QStringLiteral("🔄 Updated source sortMode: %1").arg(text));
    co_await std::move(applying);
    log(QStringLiteral("✅ Sort mode update complete"));
}

QCoro::Task<void> FrameDetailScreen::_removeRemoteSource(FrameSourceConfig config)
{
    const QString id = config.sourceId;
    QCoro::Task<void> applying =
        _applyRemoteSourceChange([id](FrameConfig& frame) { frame = frame.withoutSourceConfig(id); });
    co_await std::move(applying);
}

// All edits of the frame's sources on a remote server pass through here: screen first, then the
// stored frame, then the server. The change is a function on a frame rather than a finished frame,
// so it can be applied to the screen's copy and to the stored one alike.
QCoro::Task<void> FrameDetailScreen::_applyRemoteSourceChange(FrameChange change)
{
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    const QString id = _frame.id;
    // Shown at once; the save and the push follow.
    _showFrameChange(change);
    // The filter goes by the frame's source configurations, so it runs after the change is shown
    // and before the redraw; otherwise the library would still list photos by the old choice.
    _refilterRemoteLibrary();
    _redraw();
    std::optional<FrameConfig> stored;
    try {
        // Second use of the change, now on the stored frame found by id. It can be moved because
        // nothing reads it afterwards.
        QCoro::Task<std::optional<FrameConfig>> storing = hold.frames->update(id, std::move(change));
        stored = co_await std::move(storing);
    } catch (const std::exception& e) {
        // The change stays on the screen, as for a failed push.
        if (self)
            _reportFailure(QString::fromUtf8(e.what()));
        // No push follows a failed save, so the server is not sent a list that was never stored.
        co_return;
    }
    // An empty result means there is no stored frame to push from.
    if (!self || !stored)
        co_return;
    // The list sent is the one that came back from the save, not the screen's, so the server gets
    // what was stored.
    QCoro::Task<void> pushing = _syncFrameSourceConfigsToRemote(stored->sourceConfigs);
    co_await std::move(pushing);
}

QCoro::Task<void> FrameDetailScreen::_syncFrameSourceConfigsToRemote(QList<FrameSourceConfig> sourceConfigs)
{
    if (!_isRemoteMode())
        co_return;
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    // Composed before the list is moved into the call below, after which its size could no longer
    // be relied on.
    const QString done = QStringLiteral("✅ Synced %1 source configs to remote").arg(sourceConfigs.size());
    QCoro::Task<FrameChangeSent> sending = hold.serverHandle->sendFrameSources(_frame.id, std::move(sourceConfigs));
    const FrameChangeSent outcome = co_await std::move(sending);
    if (self)
        _logFrameChange(outcome, done, QStringLiteral("❌ Failed to sync source configs: "));
}

// Works out the shown photos again from _remoteImages without asking the server. It starts from
// that full list each time, not from the last filtered one, so photos come back when a source is
// removed or changed.
void FrameDetailScreen::_refilterRemoteLibrary()
{
    if (!_isRemoteMode())
        return;
    // The smart-album photos of the last full load are not in the server's list: they come back with the next load.
    if (_frame.sourceConfigs.isEmpty()) {
        _setLibraryImages(_remoteImages);
        return;
    }
    // One matching source is enough for a photo to stay, and the server's order is kept.
    QList<TaveloImageInfo> kept;
    for (const TaveloImageInfo& photo : _remoteImages)
        if (_imageMatchesAnySource(photo))
            kept << photo;
    _setLibraryImages(std::move(kept));
}

} // namespace tavelo
