/*
 * Builds the main window's sidebar and content area and brings up the photo sources, frame manager
 * and photo server behind them. The constructor creates the services and widgets, hooks their
 * change callbacks, draws once with no frames and starts initialize(), which loads sources, then
 * frames, then applies the server rule. The frame list and the selection live in members, and a
 * change to them leads to rebuild(), which refreshes the sidebar and replaces the page only when
 * its key differs. The widget can be destroyed while a coroutine is suspended, so the coroutines
 * hold a QPointer and test it before touching members again.
 */
#include "tavelo_desktop/screens/main_screen.h"

#include "tavelo_desktop/services/app_update_service.h"
#include "tavelo_desktop/services/frame_manager.h"
#include "tavelo_desktop/services/image_sources/google_photos_source.h"
#include "tavelo_desktop/services/image_sources/ai_generated_source.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/web_screenshot_source.h"
#include "tavelo_desktop/widgets/sidebar_frame_row.h"
#include "tavelo_desktop/widgets/sidebar_nav_item.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <exception>

namespace tavelo {

namespace {

// Formats a colour for a style sheet, taking the alpha from opacity alone and ignoring the one
// packed in rgb. White with 0.1 gives "rgba(255,255,255,0.1)", whatever its own alpha byte holds.
QString rgba(QRgb rgb, qreal opacity)
{
    const QColor c = QColor::fromRgba(rgb);
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(opacity);
}

struct NavEntry
{
    QString icon;
    QString label;
    QString subtitle;
};

// The position in this array is the navigation index: buildSidebar() passes it to
// selectNavigation(), rebuild() treats 1 as the server entry, and rebuildContent() switches on it.
// Reordering the entries means changing all three.
const NavEntry kNavEntries[] = {
    {QStringLiteral("▦"), QStringLiteral("Photos"), QStringLiteral("Sources, library & editing")},
    {QStringLiteral("☰"), QStringLiteral("Photo server"), QStringLiteral("Run a frame cloud")},
    {QStringLiteral("❐"), QStringLiteral("Guides"), QStringLiteral("Help & how-tos")},
};

// A tappable sidebar row with a plus sign ("Add a frame").
class AddFrameTile : public QFrame
{
public:
    AddFrameTile(const QString& text, QWidget* parent) : QFrame(parent)
    {
        // The style sheet below selects by this object name, which keeps the background and
        // rounded corners on the tile itself instead of spreading them to its child labels.
        setObjectName(QStringLiteral("addFrame"));
        setCursor(Qt::PointingHandCursor);
        setStyleSheet(QStringLiteral("#addFrame { background: %1; border-radius: 8px; }")
                          .arg(rgba(theme::kTileFill, 1.0)));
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
    QString text() const { return _text->text(); }

private:
    QLabel* _text;
};

} // namespace

MainScreen::MainScreen(QWidget* parent) : MainScreen(Options{}, parent) {}

// A null options.sources selects the shared ImageSourceManager instance. The order here matters:
// the server needs _sources and _frames, and rebuild() dereferences _server, the sidebar's layouts
// and _content, so the callbacks that lead to it are hooked only once all of these exist.
MainScreen::MainScreen(Options options, QWidget* parent)
    : QWidget(parent), _options(std::move(options))
{
    setObjectName(QStringLiteral("MainScreen"));
    _sources = _options.sources ? _options.sources : &ImageSourceManager::instance();
    _frames = std::make_unique<FrameManager>();
    // Works on a copy, so putting the resolved registry into it leaves _options as the caller
    // passed it.
    ServerTransferService::Options serverOptions = _options.server;
    serverOptions.sources = _sources;
    _server = std::make_unique<ServerTransferService>(serverOptions);
    // The server keeps a plain pointer to the frame manager. _frames is declared before _server in
    // the class, so it is destroyed after it and the pointer stays valid for the server's whole
    // life.
    _server->frameManager = _frames.get();

    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor::fromRgba(theme::kWindowBackground));
    setPalette(palette);

    auto* divider = new QFrame(this);
    divider->setFixedWidth(1);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(rgba(theme::kAccent, 0.1)));

    _content = new QStackedWidget(this);
    _content->setObjectName(QStringLiteral("content"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildSidebar());
    layout->addWidget(divider);
    layout->addWidget(_content, 1);

    _frames->setOnFramesChanged([this](const QList<FrameConfig>& frames) { onFramesChanged(frames); });
    _serverListener = _server->addListener([this] {
        if (!_disposed)
            rebuild();
    });

    // Draws the empty state first, so the window has its "Add your first frame" tile and a page
    // while initialize() is still loading.
    rebuild();
    initialize();
}

MainScreen::~MainScreen()
{
    // Detaches from the server while _server still exists; the members themselves are destroyed
    // only after this body has run.
    dispose();
    // The registry outlives nothing that calls back into this screen.
    _frames->setOnFramesChanged({});
}

// Runs the start-up steps in a fixed order. autoStartServerIfNeeded() gives up when no source is
// configured, so the sources are loaded before the frames that may call for a server. The
// constructor drops the returned task; a QCoro task starts at once and carries on without its
// handle.
QCoro::Task<> MainScreen::initialize()
{
    QPointer<MainScreen> self(this);
    co_await loadSourceConfigs();
    // The pointer is tested first, because _disposed is itself a member and can't be read once the
    // widget is gone. The second test covers a screen that was disposed but not yet destroyed.
    if (!self || _disposed)
        co_return;
    FrameManager* frames = _frames.get();
    co_await frames->load();
    if (!self || _disposed)
        co_return;
    // Copies the loaded list before the server rule runs, since that rule counts home-mode frames
    // in _frameList and does not ask the manager.
    _frameList = _frames->frames();
    co_await autoStartServerIfNeeded();
    if (!self || _disposed)
        co_return;
    // Set after the server rule has finished, whether or not a server was started; leaving early
    // above keeps it false.
    _initDone = true;
    rebuild();
}

// Registers the four source types, applies the saved folder and web screenshot settings, then
// refreshes the sources if at least one is configured. A registry passed in or shared may already
// hold some of the types, so each is added only when missing, and existing instances keep their
// state.
QCoro::Task<> MainScreen::loadSourceConfigs()
{
    QPointer<MainScreen> self(this);
    Preferences& prefs = Preferences::instance();
    // Each source is registered once and lives as long as the registry: the
    // dialogs sign in and configure the registered instances.
    if (!_sources->getSource<MultiFolderSource>())
        _sources->addSource(std::make_shared<MultiFolderSource>());
    if (!_sources->getSource<GooglePhotosSource>())
        _sources->addSource(std::make_shared<GooglePhotosSource>());
    if (!_sources->getSource<AIGeneratedSource>())
        _sources->addSource(std::make_shared<AIGeneratedSource>());
    if (!_sources->getSource<WebScreenshotSource>())
        _sources->addSource(std::make_shared<WebScreenshotSource>());
    auto folders = _sources->getSource<MultiFolderSource>();
    if (folders) {
        std::optional<Json> config;
        // The presence of this key decides which format is used, not whether its text is valid. An
        // unreadable value is logged and dropped, and the single-folder key is not tried in its
        // place.
        if (prefs.contains(QStringLiteral("local_folders_config"))) {
            const QString text = prefs.getString(QStringLiteral("local_folders_config"));
            config = parseJson(text.toUtf8());
            if (!config || !config->is_object()) {
                qWarning().noquote() << "[App] ⚠️ Error loading folder config: not a JSON object";
                config.reset();
            }
        } else {
            // Older installs kept a single folder; it is read, never rewritten.
            const QString legacy = prefs.getString(QStringLiteral("local_folder_path"));
            if (!legacy.isEmpty()) {
                // Wraps the single path in the newer layout, in memory only: "/srv/pics" becomes
                // {"folders": [{"path": "/srv/pics", "label": "Photos"}]}, so configure() sees one
                // shape for both kinds of install.
                Json folder = Json::object();
                folder["path"] = legacy.toStdString();
                folder["label"] = "Photos";
                config = Json::object();
                (*config)["folders"] = Json::array({folder});
            }
        }
        if (config) {
            // A folder source that rejects its settings is logged, and start-up continues with the
            // remaining sources.
            try {
                Json settings = *config;
                co_await folders->configure(std::move(settings));
            } catch (const std::exception& error) {
                qWarning().noquote() << "[App] ⚠️ Error loading folder config:" << error.what();
            }
            if (!self)
                co_return;
        }
    }
    if (prefs.contains(QStringLiteral("web_screenshot_config"))) {
        auto web = _sources->getSource<WebScreenshotSource>();
        const std::optional<Json> config = parseJson(prefs.getString(QStringLiteral("web_screenshot_config")).toUtf8());
        if (!config || !config->is_object()) {
            qWarning().noquote() << "[App] Warning: Error loading web screenshot config: not a JSON object";
        } else if (web) {
            Json settings = *config;
            co_await web->configure(std::move(settings));
            if (!self)
                co_return;
        }
    }
    // Refreshing comes before watching, so file watching begins only after the first full refresh
    // has completed.
    if (_sources->hasConfiguredSources()) {
        ImageSourceManager* sources = _sources;
        co_await sources->refreshAllSources();
        if (!self)
            co_return;
        _sources->startFileWatching();
    }
}

// Stores the new list before anything else, as both rebuild() and the server rule read _frameList.
// The server task is not awaited; it redraws by itself if it starts something.
void MainScreen::onFramesChanged(const QList<FrameConfig>& frames)
{
    if (_disposed)
        return;
    _frameList = frames;
    rebuild();
    autoStartServerIfNeeded();
}

// Runs at start-up and again on each frame change, so repeated calls must cost nothing: it returns
// early when disposed, when connected to a remote server, when no frame is in home mode or when
// the server is already running. Only then does it check for a configured source and start the
// server.
QCoro::Task<> MainScreen::autoStartServerIfNeeded()
{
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
        qWarning().noquote()
            << "[App] ⚠️ Home mode frames exist but no image sources configured - server not started";
        co_return;
    }
    QPointer<MainScreen> self(this);
    ServerTransferService* server = _server.get();
    try {
        co_await server->start();
    } catch (const std::exception& error) {
        // Only the exception is used here, because the widget may have been destroyed while
        // start() was suspended.
        qWarning().noquote() << "[App] ⚠️ Failed to auto-start server:" << error.what();
        co_return;
    }
    if (!self)
        co_return;
    // A start() that returns without throwing is not taken as proof; the success line is logged
    // only if the server reports that it is running.
    if (_server->isRunning()) {
        qInfo().noquote() << QStringLiteral("[App] ✅ Auto-started server for %1 home mode frame(s)")
                                 .arg(homeFrames);
    }
    if (!_disposed)
        rebuild();
}

// Stops callbacks from reaching the screen. It can be called early and again from the destructor:
// the first call sets _disposed, and later ones return at once. A listener id of -1 means none is
// registered.
void MainScreen::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    if (_serverListener >= 0)
        _server->removeListener(_serverListener);
    _serverListener = -1;
}

// Creates the fixed parts once and leaves the frame area and the count label empty.
// rebuildFramesList() fills those through _framesLayout and _framesCount, so this must run before
// the first rebuild().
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
        auto* item = new SidebarNavItem(kNavEntries[i].icon, kNavEntries[i].label,
                                        kNavEntries[i].subtitle, sidebar);
        // The index is captured by value, so each item keeps its own number after the loop ends.
        item->onTap = [this, i] { selectNavigation(i); };
        _navItems.append(item);
        layout->addWidget(item);
    }
    layout->addStretch(1);

    auto* version = new QLabel(QStringLiteral("v") + kAppCurrentVersion, sidebar);
    version->setObjectName(QStringLiteral("version"));
    TextStyle versionStyle = theme::textStyle(theme::TextRole::LabelSmall);
    versionStyle.color = QColor::fromRgba(theme::kAccent);
    versionStyle.color.setAlphaF(0.3);
    versionStyle.applyTo(version);
    layout->addWidget(version);
    return sidebar;
}

// Searches all levels, since the rows sit inside the scroll area and not directly in the holder.
// They come back in the order they were created, which is the order of _frameList; dropFrame()
// relies on that to turn positions into indexes.
QList<SidebarFrameRow*> MainScreen::frameRows() const
{
    return _framesHolder->findChildren<SidebarFrameRow*>();
}

QWidget* MainScreen::currentPage() const
{
    return _page;
}

// Leaves _navIndex alone: the selected frame takes precedence over it in rebuild() and
// rebuildContent() until selectNavigation() clears the selection.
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

// Brings the sidebar and page in line with the members. A navigation item is marked only while no
// frame is selected, so at most one entry in the whole sidebar looks selected.
void MainScreen::rebuild()
{
    rebuildFramesList();
    const bool serverActive = _server->isRunning() || isRemoteConnected();
    for (int i = 0; i < _navItems.size(); ++i) {
        _navItems[i]->setSelected(i == _navIndex && !_selectedFrameId);
        if (i == 1) {
            _navItems[i]->setActive(serverActive, serverActive ? QStringLiteral("Running")
                                                               : kNavEntries[1].subtitle);
        }
    }
    rebuildContent();
}

// Throws away the old rows and builds new ones from _frameList, instead of updating rows in place.
// With no frames there is just the first-frame tile and a blank count.
void MainScreen::rebuildFramesList()
{
    while (QLayoutItem* item = _framesLayout->takeAt(0)) {
        // Deletion is deferred because a rebuild can start inside a row's own onTap, through
        // selectFrame(); deleting that row directly would destroy the object whose handler is
        // still running. Deleting the layout item does not delete its widget.
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    // Widgets awaiting deletion must not be found as current rows.
    for (QWidget* child : _framesHolder->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        child->setParent(nullptr), child->deleteLater();

    _framesCount->setText(_frameList.isEmpty() ? QString() : QString::number(_frameList.size()));
    if (_frameList.isEmpty()) {
        _framesLayout->addWidget(new AddFrameTile(QStringLiteral("Add your first frame"), _framesHolder));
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
    // With a single frame there is no other position to drop it in, so the row gets no drop
    // handler.
    const bool reorderable = _frameList.size() >= 2;
    for (const FrameConfig& frame : std::as_const(_frameList)) {
        auto* row = new SidebarFrameRow(frame, _selectedFrameId == frame.id, reorderable, rows);
        row->onTap = [this](const QString& id) { selectFrame(id); };
        if (reorderable)
            row->onDrop = [this](const QString& id, QPoint at) { dropFrame(id, at); };
        rowsLayout->addWidget(row);
    }
    rowsLayout->addStretch(1);
    scroll->setWidget(rows);
    scroll->setMaximumHeight(kFramesListMaxHeight);
    // The list is as tall as its rows up to the limit of 180: a hint of 90 gives 90, while a hint
    // of 400 gives 180 and the rest is reached by scrolling.
    scroll->setFixedHeight(std::min(kFramesListMaxHeight, rows->sizeHint().height()));
    _framesLayout->addWidget(scroll);
    _framesLayout->addWidget(new AddFrameTile(QStringLiteral("Add a frame"), _framesHolder));
}

// Turns a drop position into a reorder request. Both arguments are taken by value because the
// coroutine can outlive the row that supplied them. Nothing happens when the id matches no row or
// the drop would leave the order unchanged.
QCoro::Task<> MainScreen::dropFrame(QString id, QPoint globalPos)
{
    const QList<SidebarFrameRow*> rows = frameRows();
    int from = -1;
    int to = 0;
    // Ends with `to` as the number of rows whose centre lies above the drop point. With rows A, B
    // and C, dropping A between the centres of B and C gives from 0 and to 2, a real move.
    // Dropping B there gives from 1 and to 2, which is from + 1, so B already stands in that gap.
    for (int i = 0; i < rows.size(); ++i) {
        if (rows[i]->frameId() == id)
            from = i;
        const QPoint centre = rows[i]->mapToGlobal(rows[i]->rect().center());
        if (centre.y() < globalPos.y())
            to = i + 1;
    }
    // `to` counts the dragged row itself, as the registry expects.
    if (from < 0 || to == from || to == from + 1)
        co_return;
    QPointer<MainScreen> self(this);
    FrameManager* frames = _frames.get();
    co_await frames->reorderFrames(from, to);
    if (!self || _disposed)
        co_return;
    // Reads the order back from the manager instead of moving the entry locally, so the sidebar
    // shows what was actually stored there.
    _frameList = _frames->frames();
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

// Swaps the page when the selection changes. The key is "frame:" plus the id, or for example
// "nav:1", and is kept on the page as a property. An equal key returns early, so a rebuild caused
// by a frame or server change keeps the existing page widget.
void MainScreen::rebuildContent()
{
    // The key of what is shown: a page stays alive while it remains the one shown.
    const QString key = _selectedFrameId ? QStringLiteral("frame:") + *_selectedFrameId
                                         : QStringLiteral("nav:%1").arg(_navIndex);
    if (_page && _page->property("pageKey").toString() == key)
        return;

    QWidget* page = nullptr;
    if (_selectedFrameId) {
        // An id the manager does not know still gets a page, with the id itself as its title.
        const auto frame = _frames->getFrame(*_selectedFrameId);
        page = buildPlaceholderPage(frame ? frame->displayName() : *_selectedFrameId,
                                    QStringLiteral("This frame's screen is not available yet."));
    } else {
        switch (_navIndex) {
        case 0:
            page = buildPlaceholderPage(QStringLiteral("Photos"), kNavEntries[0].subtitle);
            break;
        case 1:
            page = buildPlaceholderPage(QStringLiteral("Photo server"),
                                        _server->isRunning() ? QStringLiteral("Running")
                                                             : QStringLiteral("Stopped"));
            break;
        default:
            page = buildPlaceholderPage(QStringLiteral("Guides"), kNavEntries[2].subtitle);
            break;
        }
    }
    page->setProperty("pageKey", key);
    _content->addWidget(page);
    // The new page becomes current before the old one is removed, so the stack doesn't have to
    // pick a replacement itself. The old page is deleted later, as its own handlers may still be
    // on the call stack.
    _content->setCurrentWidget(page);
    if (_page) {
        _content->removeWidget(_page);
        _page->deleteLater();
    }
    _page = page;
}

} // namespace tavelo
