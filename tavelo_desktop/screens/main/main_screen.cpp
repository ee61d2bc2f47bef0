/*
 * Builds the application's main screen: a sidebar with frames, navigation entries, an update card
 * and settings, beside a stack that shows one page. Handlers change members such as _frameList,
 * _selectedFrameId, _navIndex and the update flags, then call rebuild(), which redraws from them.
 * The frame list, update card and page compare a signature or key first, so an unchanged part
 * keeps its widgets. Pictures are loaded by coroutines that fill caches and ask for another
 * redraw. Work that may finish after the screen is gone checks a QPointer or _disposed before it
 * touches members, and dispose() cuts the subscriptions.
 */
#include "tavelo_desktop/screens/main/main_screen.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/logic/photo_server_state.h"
#include "tavelo_desktop/logic/remote_library.h"
#include "tavelo_desktop/screens/benches/eink_preview_screen.h"
#include "tavelo_desktop/screens/benches/js_art_preview_screen.h"
#include "tavelo_desktop/screens/benches/photo_lab_screen.h"
#include "tavelo_desktop/screens/guides/guides_screen.h"
#include "tavelo_desktop/screens/image_sources/image_sources_screen.h"
#include "tavelo_desktop/screens/photo_server/server_control_screen.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/updates/app_update_service.h"
#include "tavelo_desktop/utils/frame_address.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/sidebar_frame_row.h"
#include "tavelo_desktop/widgets/sidebar_nav_item.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDateTime>
#include <QDialog>
#include <QEasingCurve>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <QtMath>

#include <exception>
#include <utility>

namespace tavelo {

namespace {

// The settings row's line while the remote server is not reached, by why.
QString fallbackLine(RemoteProblem problem)
{
    // This one problem has its own short wording for the tile; the other problems take the title
    // that remote_library gives them.
    if (problem == RemoteProblem::unreachable)
        return QStringLiteral("Can't reach the remote server");
    return remote_library::unreachedFailure(problem, QString()).title;
}

void log(const QString& message) { logLine(QStringLiteral("App"), message); }

using theme::kBlue;
using theme::rgba;

constexpr int kLogoWidth = 120;

// One row of the sidebar's navigation. Its position in kNavEntries is also the navigation index
// that buildPage switches on.
struct NavEntry {
    QString icon; // outlined; its "-fill" variant when selected
    QString label;
    QString subtitle;
};

// Long enough to read a key name off the screen.
constexpr int kKeptAsideNoticeMs = 15000;

// The glow's steps: each repaints the entry over its cached glow, and the
// application may sit beside a running server for days, so the soft glow
// breathes in two steps a second.
constexpr int kPulseStepMs = 500;

// 0.3 to 1.0 and back, 2 s each way, eased at both ends.
qreal pulseValue(qint64 elapsedMs)
{
    // The phase within a 4000 ms cycle, counted in half cycles: 1000 ms gives 0.5 on the way up,
    // 3000 ms gives 1.5 on the way down.
    qreal t = qreal(elapsedMs % 4000) / 2000.0;
    // Folds the second half back, so 1.5 becomes 0.5 and the glow fades along the same curve it
    // rose on.
    if (t > 1.0)
        t = 2.0 - t;
    // The easing maps 0..1 onto 0..1, which is then stretched to 0.3..1.0. Halfway, at t = 0.5,
    // the curve gives 0.5 and the glow 0.65.
    return 0.3 + 0.7 * QEasingCurve(QEasingCurve::InOutCubic).valueForProgress(t);
}

// The order is fixed by index elsewhere: buildPage opens the matching page, and rebuild,
// updatePulse and the pulse timer take entry 1 to be the photo server. Moving a row means changing
// those too.
const NavEntry kNavEntries[] = {
    {QStringLiteral("photo_library"), QStringLiteral("Photos"), QStringLiteral("Sources, library & editing")},
    {QStringLiteral("dns"), QStringLiteral("Photo server"), QStringLiteral("Run a frame cloud")},
    {QStringLiteral("menu_book"), QStringLiteral("Guides"), QStringLiteral("Help & how-tos")},
};

// A tappable sidebar row with a plus sign ("Add a frame").
class AddFrameTile : public TappableFrame
{
public:
    AddFrameTile(const QString& text, QWidget* parent) : TappableFrame(parent)
    {
        setObjectName(QStringLiteral("addFrame"));
        setCursor(Qt::PointingHandCursor);
        // The id selector limits the fill and the rounded corners to the tile itself; without it
        // the labels inside would be styled as well.
        setStyleSheet(
            QStringLiteral("#addFrame { background: %1; border-radius: 8px; }").arg(rgba(theme::kTileFill, 1.0)));
        auto* plus = new QLabel(this);
        plus->setPixmap(theme::iconPixmap(QStringLiteral("add"), QColor::fromRgba(theme::kAccent), 18, this));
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
    // An empty badge leaves the label out altogether, so badgeColour then has no effect and
    // callers pass 0 for it.
    SettingsOption(const QString& icon, const QString& title, const QString& subtitle, const QString& badge,
                   QRgb badgeColour, QWidget* parent)
        : TappableFrame(parent)
    {
        setObjectName(QStringLiteral("settingsOption"));
        setCursor(Qt::PointingHandCursor);
        setStyleSheet(QStringLiteral("#settingsOption { background: %1; border-radius: 10px; }")
                          .arg(rgba(theme::kTileFill, 1.0)));
        auto* iconLabel = new QLabel(this);
        iconLabel->setPixmap(theme::iconPixmap(icon, QColor::fromRgba(theme::kAccent), 20, this));
        iconLabel->setFixedSize(36, 36);
        iconLabel->setAlignment(Qt::AlignCenter);
        iconLabel->setStyleSheet(QStringLiteral("background: %1; border-radius: 8px;").arg(rgba(theme::kAccent, 0.15)));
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
            // One colour serves twice, opaque for the text and at 15 % for the ground behind it.
            badgeLabel->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 6px; padding: 2px 6px;"
                                                     " font-size: 11px;")
                                          .arg(rgba(badgeColour, 1.0), rgba(badgeColour, 0.15)));
            layout->addWidget(badgeLabel);
        }
        auto* chevron = new QLabel(this);
        chevron->setPixmap(theme::iconPixmap(QStringLiteral("chevron_right"), QColor(255, 255, 255, 102), 20, this));
        layout->addWidget(chevron);
    }
};

// Decodes a picture for a row: scaled to cover the square, about as wide as
// the row shows it. A null image when the file cannot be decoded.
QImage decodeRowPicture(const QString& path, int side)
{
    // Runs on a worker thread, started by decodeFilePicture. It therefore works with QImage, since
    // a QPixmap belongs to the GUI thread.
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // Some formats do not tell their size before decoding. Such a picture is read at full size and
    // shrunk further down.
    if (size.isValid() && size.width() > 0 && size.height() > 0) {
        // Covers the square rather than fitting into it: 4000x3000 with side 56 is read at 74x56.
        // The size is the one before any rotation from the metadata, but since the target is
        // square, a quarter turn afterwards still covers it.
        const QSize covered = size.scaled(QSize(side, side), Qt::KeepAspectRatioByExpanding);
        // Scaling inside the reader spares holding the full picture in memory where the format
        // supports it. Neither side may reach zero, which would be an empty size.
        reader.setScaledSize(covered.expandedTo(QSize(1, 1)));
    }
    QImage image = reader.read();
    // Catches pictures the reader gave back much larger than asked. A wide panorama passes here
    // too: 4000x1000 is read at 224x56 for side 56, already the covering size, so scaling it again
    // changes nothing.
    if (!image.isNull() && (image.width() > side * 2 || image.height() > side * 2))
        image = image.scaled(QSize(side, side), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return image;
}

} // namespace

MainScreen::MainScreen(AppServices& services, QWidget* parent) : MainScreen(services, Options{}, parent) {}

// The widgets come first, then the state the services already hold, then the subscriptions, and
// the first rebuild() last, because it reads all of these.
MainScreen::MainScreen(AppServices& services, Options options, QWidget* parent)
    : QWidget(parent), _options(std::move(options)), _services(services), _updates(&services.appUpdates())
{
    setObjectName(QStringLiteral("MainScreen"));
    // Indexes above 2 have no sidebar entry, yet buildPage opens a bench page for them, so a
    // screen can start on one with no entry highlighted.
    _navIndex = _options.navigationIndex;
    _frameList = _services.frames().frames();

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
    // The window's notice stands under the page, which makes room for it.
    auto* noticeSlot = new QWidget(contentArea);
    noticeSlot->setObjectName(WindowNoticeHost::kSlotName);
    auto* noticeLayout = new QHBoxLayout(noticeSlot);
    noticeLayout->setContentsMargins(16, 8, 16, 16);
    contentLayout->addWidget(noticeSlot);
    noticeSlot->hide();

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Creates the members that rebuild() writes into, among them _navItems, _framesHolder,
    // _updateCard and _checkButton, so it has to run before the first rebuild.
    layout->addWidget(buildSidebar());
    layout->addWidget(divider);
    layout->addWidget(contentArea, 1);

    // Opening step.
    // The pulse of the "Photo server" entry: 0.3 to 1.0 and back, 2 s each way.
    _pulse = new QTimer(this);
    _pulse->setInterval(kPulseStepMs);
    // The brightness is worked out from the time since the pulse began, not from a count of ticks,
    // so a late or skipped tick does not shift the rhythm.
    connect(_pulse, &QTimer::timeout, this, [this] {
        if (_navItems.size() > 1)
            _navItems[1]->setPulse(pulseValue(QDateTime::currentMSecsSinceEpoch() - _pulseStartedMs));
    });

    // The check started at launch may already have finished.
    _updateAvailable = _updates->updateAvailable();
    // The subscriptions report changes only, so what happened before this screen existed has to be
    // read from the service here.
    _updateDownloaded = _updates->downloadedFilePath().has_value();
    subscribeToUpdates();

    // What the services report, while this screen is shown.
    connect(&_services, &AppServices::framesChanged, this, &MainScreen::onFramesChanged);
    // Shared by the signals below that carry nothing this screen stores: the new state is read
    // from the services during the rebuild.
    const auto redraw = [this] {
        if (!_disposed)
            rebuild();
    };
    connect(&_services, &AppServices::connectionContextChanged, this, redraw);
    connect(&_services, &AppServices::serverProviderChanged, this, redraw);
    connect(&_services, &AppServices::photoServerChanged, this, redraw);
    connect(&_services, &AppServices::remoteFramesChanged, this, redraw);
    connect(&_services, &AppServices::initialized, this, redraw);
    // Settings that could not be read look like a fresh start: the user is told
    // once where they were kept.
    connect(&_services, &AppServices::initialized, this, [this] {
        // Several messages are joined into one notice, a line for each, and it stays for 15
        // seconds.
        const QStringList aside = _services.takeKeptAsideNotices();
        if (!aside.isEmpty() && !_disposed)
            WindowNotice::show(this, Notice::caution(aside.join(QLatin1Char('\n')), kKeptAsideNoticeMs));
    });
    connect(&_services, &AppServices::remoteDisplayChanged, this, [this](const QString& oldPath) {
        // Must be spelled exactly as in pictureFor, or the old picture would stay in the cache.
        // Dropping the fetch mark as well lets the next rebuild ask for the path again.
        const QString key = QStringLiteral("sidebar:") + oldPath;
        _thumbnailCache.remove(key);
        _thumbnailFetches.remove(key);
    });

    rebuild();
}

// Whoever closes the screen may have called dispose() already; the second call then returns at
// once.
MainScreen::~MainScreen() { dispose(); }

// Connects the four events of the update service to the card. Each handler stores what it was told
// in a member and calls rebuild(), which decides whether the card looks any different.
void MainScreen::subscribeToUpdates()
{
    AppUpdateService& updates = *_updates;
    // The handlers hold this guarded pointer instead of a bare this, because the service lives
    // longer than the screen.
    QPointer<MainScreen> self(this);
    // This screen's part, while it lives.
    auto whileShown = [self](auto own) {
        // Takes whatever arguments the event brings, so one wrapper fits a bool, a fraction and a
        // string alike. The guarded pointer is tested first, as _disposed can only be read while
        // the screen exists.
        return [self, own](const auto&... args) {
            if (self && !self->_disposed)
                own(*self, args...);
        };
    };
    // The returned subscription has to be kept: clearing the list in dispose() is what ends the
    // calls.
    _updateSubscriptions.push_back(
        updates.updateAvailableChanged.subscribe(whileShown([](MainScreen& screen, bool available) {
            screen._updateAvailable = available;
            screen.rebuild();
        })));
    // Progress by itself puts the card into its downloading state, whether or not downloadUpdate()
    // of this screen set the flag. The fraction runs from 0 to 1, as the percentage in
    // rebuildUpdateCard expects.
    _updateSubscriptions.push_back(
        updates.progressChanged.subscribe(whileShown([](MainScreen& screen, double fraction) {
            screen._downloadingUpdate = true;
            screen._downloadProgress = fraction;
            screen.rebuild();
        })));
    // The path is not needed here: the card only has to know that a file is ready, which outranks
    // the downloading state.
    _updateSubscriptions.push_back(updates.downloaded.subscribe(whileShown([](MainScreen& screen, const QString&) {
        screen._downloadingUpdate = false;
        screen._updateDownloaded = true;
        screen.rebuild();
    })));
    // The card leaves its progress state first, so the download button is back when the message
    // appears.
    _updateSubscriptions.push_back(updates.failed.subscribe(whileShown([](MainScreen& screen, const QString& message) {
        screen._downloadingUpdate = false;
        screen.rebuild();
        screen.showMessageBar(message);
    })));
}

void MainScreen::onFramesChanged(const QList<FrameConfig>& frames)
{
    if (_disposed)
        return;
    // Takes the new list as a whole. An open detail page is not rebuilt by this, as its page key
    // stays the same; the sidebar rows are, if something they show has changed.
    _frameList = frames;
    rebuild();
}

// Ends the screen's dealings with longer-lived objects while the widget may still exist, for
// instance until a pending deletion runs. It can be called more than once.
void MainScreen::dispose()
{
    if (_disposed)
        return;
    // Set before the steps below, so that anything they trigger finds the screen closed and does
    // not rebuild it.
    _disposed = true;
    _pulse->stop();
    // Only a frame's detail page needs this call. For other pages, and when there is none, the
    // cast gives null and the step is skipped.
    if (auto* detail = qobject_cast<FrameDetailScreen*>(_page))
        detail->dispose();
    if (_watchedWindow)
        _watchedWindow->removeEventFilter(this);
    _watchedWindow = nullptr;
    // Cuts every connection from the services to this object, those to lambdas included, because
    // they were made with this as their context.
    disconnect(&_services, nullptr, this, nullptr);
    // The update service outlives this screen: it stops telling it.
    _updateSubscriptions.clear();
}

QCoro::Task<> MainScreen::checkForUpdates()
{
    // One check at a time. The flag also disables the footer button and swaps its icon, through
    // rebuildFooter.
    if (_checkingForUpdates)
        co_return;
    _checkingForUpdates = true;
    rebuild();
    QPointer<MainScreen> self(this);
    AppUpdateService* updates = _updates;
    try {
        co_await updates->checkForUpdates(); // the result arrives through updateAvailableChanged
    } catch (const std::exception&) {
        // Check failures are not shown.
    }
    // The order of the two tests matters: once the screen is deleted, _disposed is no longer there
    // to read. The coroutine frame itself lives on, which is why self and updates are locals.
    if (!self || _disposed)
        co_return;
    // Reached after a failed check as well, so the button becomes usable again either way.
    _checkingForUpdates = false;
    rebuild();
}

QCoro::Task<> MainScreen::downloadUpdate()
{
    // Set before the service is asked, so the card shows its progress bar at once and not only
    // with the first progress event.
    _downloadingUpdate = true;
    rebuild();
    QPointer<MainScreen> self(this);
    AppUpdateService* updates = _updates;
    // The pointer was copied to a local because the screen may be gone when the download ends,
    // while the service is still there.
    const bool done = co_await updates->downloadUpdate();
    if (!self || _disposed)
        co_return;
    // A download refused before it began reports nothing: the card goes back.
    if (!done && _downloadingUpdate && !updates->isDownloading()) {
        // Three things have to hold to get here: the call returned false, no event has cleared the
        // flag in the meantime, and the service is not downloading. The last one leaves the
        // progress bar alone while another download is still running.
        _downloadingUpdate = false;
        rebuild();
    }
}

QCoro::Task<> MainScreen::installUpdate()
{
    QPointer<MainScreen> self(this);
    AppUpdateService* updates = _updates;
    const bool started = co_await updates->installAndRestart();
    // After a successful start nothing is left to show. The message below is for an install that
    // did not begin, and only while the screen is there to show it.
    if (started || !self || _disposed)
        co_return;
    showMessageBar(updates->lastError().value_or(QStringLiteral("Install failed")));
}

void MainScreen::showMessageBar(const QString& text)
{
    WindowNotice::show(this, Notice::failure(text, _options.messageBarMs));
}

// Empty when no notice host is found for this screen, as well as when its text is empty.
QString MainScreen::messageBarText() const
{
    const WindowNoticeHost* notices = WindowNoticeHost::find(this);
    return notices ? notices->text() : QString();
}

// Called once from the constructor. Parts that change later are kept as members and filled by the
// rebuild methods; the rest is laid out here for good.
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

    auto* logo = new QLabel(sidebar);
    logo->setObjectName(QStringLiteral("homeTitle"));
    logo->setAccessibleName(QStringLiteral("Tavelo"));
    logo->setPixmap(theme::logo(kLogoWidth, sidebar->devicePixelRatioF()));
    logo->setAlignment(Qt::AlignCenter);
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

    // An empty container at first. rebuildFramesList replaces its contents, while the holder keeps
    // its place in the sidebar.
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

    // The bound equals the length of kNavEntries. Each entry captures its own index, which becomes
    // _navIndex when it is tapped.
    for (int i = 0; i < 3; ++i) {
        auto* item = new SidebarNavItem(kNavEntries[i].icon, kNavEntries[i].label, kNavEntries[i].subtitle, sidebar);
        item->onTap = [this, i] { selectNavigation(i); };
        _navItems.append(item);
        layout->addWidget(item);
    }
    layout->addStretch(1);

    // Only the outer shell is made here, hidden. rebuildUpdateCard puts a body into it and shows
    // it when an update is available.
    _updateCard = new QWidget(sidebar);
    _updateCard->setObjectName(QStringLiteral("updateCard"));
    auto* cardLayout = new QVBoxLayout(_updateCard);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    _updateCard->hide();
    layout->addWidget(_updateCard);

    auto* settings = new QPushButton(theme::icon(QStringLiteral("settings"), QColor(255, 255, 255, 178)),
                                     QStringLiteral("Settings"), sidebar);
    settings->setIconSize(QSize(18, 18));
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
    // rebuildFooter casts this member back to QToolButton without a check, so the widget stored
    // here has to stay one.
    _checkButton = check;
    footer->addWidget(version);
    footer->addWidget(check);
    footer->addStretch(1);
    layout->addLayout(footer);
    return sidebar;
}

// Searches all levels, because the rows sit inside the scroll area and not directly in the holder.
// They come in the order rebuildFramesList created them, which dropFrame uses as their list
// positions.
QList<SidebarFrameRow*> MainScreen::frameRows() const { return _framesHolder->findChildren<SidebarFrameRow*>(); }

QWidget* MainScreen::currentPage() const { return _page; }

// _navIndex is left as it was. A selected frame merely outranks it, so closing the detail page
// leads back to the navigation page shown before.
void MainScreen::selectFrame(const QString& id)
{
    _selectedFrameId = id;
    rebuild();
}

// Clearing the selected frame is what lets the index take effect, since both buildPage and
// rebuildContent look at the frame first.
void MainScreen::selectNavigation(int index)
{
    _navIndex = index;
    _selectedFrameId.reset();
    rebuild();
}

// Brings every part of the screen in line with the members and services. It is called after nearly
// any change, which is affordable because the larger parts return early when nothing they show is
// different.
void MainScreen::rebuild()
{
    // Only a full rebuild forgets the failures. rebuildFramesList on its own keeps them, which is
    // how a failed thumbnail can be drawn without being requested again straight away.
    _failedThumbnails.clear(); // asked again
    rebuildFramesList();
    // The same state the Photo server page shows: a remote server away is not running.
    const ServerProvider& provider = _services.serverProvider();
    const PhotoServerState server =
        photoServerState(provider.reach(), provider.connectionProblem(), _services.photoServer().isRunning(),
                         _services.photoServer().startFailure());
    for (int i = 0; i < _navItems.size(); ++i) {
        // While a frame is selected no entry is highlighted, although _navIndex still remembers
        // one.
        _navItems[i]->setSelected(i == _navIndex && !_selectedFrameId);
        if (i == 1) {
            // The fixed subtitle stands in only for a local server that is simply off. When a
            // remote server is configured or the state is anything else, the state's own text is
            // shown.
            const bool idle = server.tone == PhotoServerState::Tone::off && provider.reach() == ServerReach::local;
            _navItems[i]->setActive(server.isRunning(), idle ? kNavEntries[1].subtitle : server.text);
        }
    }
    rebuildUpdateCard();
    rebuildFooter();
    rebuildContent();
    // Comes after the loop above, because it reads whether entry 1 was just marked active.
    updatePulse();
}

bool MainScreen::isPulsing() const { return _pulse->isActive(); }

// Decides from scratch whether the glow should move, so it can be called after any change of
// visibility, window state or server state, in any order.
void MainScreen::updatePulse()
{
    const QWidget* shell = window();
    // Steady while the window is in the background: a day beside a running
    // server costs nothing then.
    const bool shown =
        !_disposed && isVisible() && shell && !(shell->windowState() & Qt::WindowMinimized) && shell->isActiveWindow();
    const bool wanted = shown && _navItems.size() > 1 && _navItems[1]->isActive();
    // Leaving a running timer alone keeps the glow in step: a rebuild in mid-cycle must not set it
    // back to the start.
    if (wanted == _pulse->isActive())
        return;
    if (wanted) {
        // The cycle starts at its dimmest point, 0.3. The first tick comes 500 ms later with t =
        // 0.25, which eases to 0.0625 and gives about 0.34.
        _pulseStartedMs = QDateTime::currentMSecsSinceEpoch();
        _pulse->start();
    } else {
        // The entry would otherwise freeze at whatever brightness the last tick left, so it is set
        // to full.
        _pulse->stop();
        if (_navItems.size() > 1)
            _navItems[1]->setPulse(1.0);
    }
}

void MainScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Minimising does not hide this widget: the window tells.
    if (QWidget* shell = window(); shell != _watchedWindow && !_disposed) {
        // The top-level window can change between two shows, when the screen is moved into another
        // one. The filter moves along, so that only the present window is listened to.
        if (_watchedWindow)
            _watchedWindow->removeEventFilter(this);
        _watchedWindow = shell;
        shell->installEventFilter(this);
    }
    updatePulse();
}

void MainScreen::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    updatePulse();
}

bool MainScreen::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    // A filter sees an event before the window itself has handled it. The check is therefore put
    // off to the next turn of the event loop, when the window's state is up to date. With this as
    // context, the timer does nothing once the screen is deleted.
    if (watched == _watchedWindow
        && (type == QEvent::WindowStateChange || type == QEvent::WindowActivate || type == QEvent::WindowDeactivate
            || type == QEvent::ActivationChange || type == QEvent::Show || type == QEvent::Hide))
        QTimer::singleShot(0, this, [this] { updatePulse(); });
    // The event is passed on: the window still has to handle it itself.
    return QWidget::eventFilter(watched, event);
}

void MainScreen::rebuildFooter()
{
    auto* check = static_cast<QToolButton*>(_checkButton);
    // While a check runs: a small progress circle that does nothing.
    // A small progress circle stands still here; the refresh icon otherwise.
    check->setIcon(theme::icon(_checkingForUpdates ? QStringLiteral("progress_activity") : QStringLiteral("refresh"),
                               QColor::fromRgba(theme::kAccent)));
    check->setIconSize(QSize(12, 12));
    // Works together with the test in the click handler, so no second check starts while one is
    // running.
    check->setEnabled(!_checkingForUpdates);
    check->setStyleSheet(QStringLiteral("QToolButton { border: none; }"));
}

// Answers from the cache without waiting. A path not seen yet starts a decode and shows the
// placeholder for now; the decode calls rebuild() when it is done, and the picture is then found
// here.
SidebarPicture MainScreen::filePicture(const QString& path)
{
    SidebarPicture picture;
    const auto found = _fileThumbnails.constFind(path);
    if (found == _fileThumbnails.constEnd()) {
        // Rebuilds are frequent, so a path already being decoded must not be started again with
        // each one.
        if (!_fileThumbnailDecodes.contains(path))
            decodeFilePicture(path);
        picture.kind = SidebarPicture::Kind::placeholder;
        return picture;
    }
    // A stored null pixmap means the file could not be decoded. It is kept as an answer, so the
    // file is not tried again at every rebuild.
    if (found->isNull()) {
        picture.kind = SidebarPicture::Kind::placeholder;
        return picture;
    }
    picture.kind = SidebarPicture::Kind::picture;
    picture.pixmap = *found;
    return picture;
}

// The path is taken by value, because the caller's reference may be gone by the time the coroutine
// resumes.
QCoro::Task<> MainScreen::decodeFilePicture(QString path)
{
    // A QCoro task runs at once up to its first wait, so the mark is already set when filePicture
    // continues.
    _fileThumbnailDecodes.insert(path);
    QPointer<MainScreen> self(this);
    // 28 is the size in device-independent pixels: a scale factor of 1.5 asks for 42 real pixels,
    // a factor of 2 for 56. Rounding up avoids a picture slightly too small.
    const int side = qCeil(28 * devicePixelRatioF());
    QFuture<QImage> decoding = QtConcurrent::run(decodeRowPicture, path, side);
    const QImage image = co_await decoding;
    if (!self)
        co_return;
    // Taken off for failed decodes too. From here on the entry in _fileThumbnails is what keeps
    // the path from being decoded again.
    _fileThumbnailDecodes.remove(path);
    // The rows show only the frames' current pictures: an old set is let go.
    if (_fileThumbnails.size() >= 256)
        _fileThumbnails.clear();
    // Back on the GUI thread, where a pixmap may be made. A null image turns into a null pixmap,
    // the mark of a failed decode that filePicture looks for.
    _fileThumbnails.insert(path, QPixmap::fromImage(image));
    if (!_disposed)
        rebuild();
}

// Chooses what a row shows: in remote mode a thumbnail fetched from the server, otherwise a
// picture file on this machine, and the status dot when there is neither. It never waits, but it
// may start a fetch or a decode whose result comes with a later rebuild.
SidebarPicture MainScreen::pictureFor(const FrameConfig& frame)
{
    SidebarPicture picture;
    // The mode says what is configured, while reached below says whether the remote server answers
    // now. Both are needed, since cached thumbnails are still shown when the server is away.
    const bool remoteMode = _services.serverProvider().mode() == ServerMode::remote;
    const QString display = frame.currentDisplayPath.value_or(QString());
    // Fallen back, only what the remote server sent before is shown: the server standing in has none of it.
    const bool reached = _services.serverProvider().isRemoteConnected();
    if (remoteMode && !display.isEmpty()) {
        const QString key = QStringLiteral("sidebar:") + display;
        const auto cached = _thumbnailCache.constFind(key);
        if (cached != _thumbnailCache.constEnd()) {
            // Bytes that were no readable picture are cached as a null pixmap. They count as an
            // answer, so the placeholder stays and nothing is fetched again for that path.
            picture.kind = cached->isNull() ? SidebarPicture::Kind::placeholder : SidebarPicture::Kind::picture;
            picture.pixmap = *cached;
            return picture;
        }
        // A fetch starts only with the server reached, none on its way for this key and no failure
        // since the last full rebuild. Without the last test a broken thumbnail would be requested
        // in a loop.
        if (reached && !_thumbnailFetches.contains(key) && !_failedThumbnails.contains(key))
            fetchSidebarThumbnail(display, key);
        // An answer that came at once is shown now; the circle turns only while the fetch is on its way,
        // and a failed one shows the placeholder until the next rebuild asks again.
        const auto answered = _thumbnailCache.constFind(key);
        if (answered != _thumbnailCache.constEnd()) {
            picture.kind = answered->isNull() ? SidebarPicture::Kind::placeholder : SidebarPicture::Kind::picture;
            picture.pixmap = *answered;
            return picture;
        }
        picture.kind =
            _thumbnailFetches.contains(key) ? SidebarPicture::Kind::loading : SidebarPicture::Kind::placeholder;
        return picture;
    }
    if (!remoteMode) {
        // For a frame in home mode the photo server's own status comes first. currentDisplayPath
        // below is the fallback when the status names no local picture.
        if (frame.mode == FrameMode::home) {
            const std::optional<FrameServerStatus> status = _services.photoServer().getFrameStatus(frame.id);
            if (status && status->currentImage && status->currentImage->localPath
                && !status->currentImage->localPath->isEmpty())
                return filePicture(*status->currentImage->localPath);
        }
        // The path may also be a web address or a file since removed. Neither can be decoded from
        // disk, so such a frame keeps its status dot.
        if (!display.isEmpty() && !display.startsWith(QLatin1String("http")) && QFileInfo::exists(display))
            return filePicture(display);
    }
    return picture; // the status dot
}

// Both strings are copies, as the coroutine goes on after pictureFor has returned and its locals
// are gone.
QCoro::Task<> MainScreen::fetchSidebarThumbnail(QString path, QString key)
{
    // Kept in the coroutine until it ends, so the server handle taken from it stays usable across
    // the wait even if the services switch to another one.
    const AppServices::Hold hold = _services.hold();
    const std::shared_ptr<ServerHandle> server = hold.serverHandle;
    // Leaves before the key is marked as being fetched, so the row shows the placeholder and not a
    // circle that would never stop.
    if (!server->isRemote() || !server->isReached())
        co_return;
    _thumbnailFetches.insert(key);
    QPointer<MainScreen> self(this);
    QByteArray bytes;
    bool fetched = false;
    try {
        const std::optional<int> size = kSidebarThumbnailSize;
        QCoro::Task<QByteArray> fetching = server->fetchThumbnail(path, size);
        bytes = co_await std::move(fetching);
        fetched = true;
    } catch (const std::exception&) {
        // Nothing stored: the next rebuild asks again.
    }
    // The fetch marks are members too, so nothing may be touched when the screen was deleted
    // during the wait.
    if (!self)
        co_return;
    _thumbnailFetches.remove(key);
    if (!fetched) {
        _failedThumbnails.insert(key);
        // Redraws the list only, and deliberately not with rebuild(): that would clear
        // _failedThumbnails, ask again at once and go round in circles while the server keeps
        // failing. It is queued because the failure may come while the list that asked is still
        // being built.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!_disposed)
                    rebuildFramesList();
            },
            Qt::QueuedConnection);
        co_return;
    }
    QPixmap pixmap;
    // If the bytes cannot be read as a picture, the pixmap stays null and is stored that way,
    // which pictureFor shows as the placeholder.
    pixmap.loadFromData(bytes);
    _thumbnailCache.insert(key, pixmap);
    // After the build that asked, which may be still running when the answer came at once.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!_disposed)
                rebuild();
        },
        Qt::QueuedConnection);
}

// Gathers everything the rows show into one string and replaces the rows only when it differs from
// last time. Whatever a row displays has to be part of that string, or a change to it would not
// appear.
void MainScreen::rebuildFramesList()
{
    // A row being dragged stays until it is dropped.
    for (SidebarFrameRow* row : frameRows()) {
        // Leaves before the signature is stored, so what changed during the drag is picked up by
        // the next call. dropFrame sees to that call, whichever way the drop ends.
        if (row->isDragging())
            return;
    }
    // A single frame has nothing to change places with, so its row gets no drop handler.
    const bool reorderable = _frameList.size() >= 2;
    QList<SidebarPicture> pictures;
    QString signature = QString::number(_frameList.size());
    for (const FrameConfig& frame : std::as_const(_frameList)) {
        // May start a fetch or a decode. The kind and the pixmap it returns go into the signature,
        // so an arriving picture is enough to have the rows made anew.
        const SidebarPicture picture = pictureFor(frame);
        pictures.append(picture);
        // Tabs and line breaks keep neighbouring fields apart. The pixmap's cacheKey differs for
        // each new pixmap, so a new picture counts as a change even when the kind is the same.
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
    // Has to happen before the old rows are removed. The id is remembered rather than the row, as
    // the row itself is about to go.
    for (SidebarFrameRow* row : frameRows()) {
        if (row->hasFocus())
            focusedId = row->frameId();
    }

    // This deletes the layout's items, not the widgets they stood for; those are dealt with below.
    while (QLayoutItem* item = _framesLayout->takeAt(0))
        delete item;
    // Taken out of the holder at once: widgets awaiting deletion must not be found as current rows.
    for (QWidget* child : _framesHolder->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->setParent(nullptr);
        // Deleted later and not right here, because this may run inside a tap handler of one of
        // these very rows.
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
        // pictures was filled in the same order as _frameList, so the same index belongs to the
        // same frame.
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
    // The list takes the height of its rows up to the limit, and scrolls beyond that.
    scroll->setFixedHeight(std::min(kFramesListMaxHeight, rows->sizeHint().height()));
    _framesLayout->addWidget(scroll);
    auto* add = new AddFrameTile(QStringLiteral("Add a frame"), _framesHolder);
    add->onTap = [this] { showOnboardingWizard(); };
    _framesLayout->addWidget(add);
}

// Turns the point where a row was let go into a move from one list position to another. The id is
// a copy, because the row that passed it may be deleted before the coroutine ends.
QCoro::Task<> MainScreen::dropFrame(QString id, QPoint globalPos)
{
    const AppServices::Hold hold = _services.hold();
    const QList<SidebarFrameRow*> rows = frameRows();
    // Stays -1 when the frame is no longer among the rows, for instance when it was removed during
    // the drag. The drop then only redraws the list.
    int from = -1;
    int to = 0;
    for (int i = 0; i < rows.size(); ++i) {
        if (rows[i]->frameId() == id)
            from = i;
        // The row's middle is the dividing line: to ends up just behind the last row whose centre
        // lies above the drop. With rows A, B and C, dropping A between B and C gives from = 0 and
        // to = 2.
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
    FrameManager* frames = &_services.frames();
    try {
        co_await frames->reorderFrames(from, to);
    } catch (const std::exception& error) {
        // The registry holds the new order all the same; show it.
        if (self)
            log(QStringLiteral("Failed to save the frame order: ") + failureText(error));
    }
    if (!self || _disposed)
        co_return;
    // Read back from the manager and not worked out here, so the sidebar shows the order the
    // registry really holds.
    _frameList = _services.frames().frames();
    rebuild();
}

void MainScreen::rebuildUpdateCard()
{
    _updateCard->setVisible(_updateAvailable);
    // The body and its signature are kept while the card is hidden, so the same card can be shown
    // again without being built anew.
    if (!_updateAvailable)
        return;
    // A finished file outranks a running download. The service is asked too, in case the file was
    // there before this screen heard of it.
    const bool ready = _updateDownloaded || _updates->downloadedFilePath().has_value();
    const bool downloading = !ready && _downloadingUpdate;
    // Cut off, not rounded: 0.456 gives 45. As the signature holds this number, progress events
    // within the same percent do not rebuild the card.
    const int percent = static_cast<int>(_downloadProgress * 100);
    const QString version =
        _updates->latestRelease() ? _updates->latestRelease()->displayVersion() : QStringLiteral("New version");
    const QString signature = QStringLiteral("%1|%2|%3|%4").arg(ready).arg(downloading).arg(percent).arg(version);
    if (signature == _updateCardSignature)
        return;
    _updateCardSignature = signature;

    if (QWidget* old = _updateCard->findChild<QWidget*>(QStringLiteral("updateCardBody"), Qt::FindDirectChildrenOnly)) {
        // Taken out at once, since the deletion comes later and the next search by name must not
        // find the old body.
        old->setParent(nullptr);
        old->deleteLater();
    }
    // Blue stands for an update still to be fetched, the accent colour for one ready to install.
    // Border, ground, icon and button all derive from it.
    const QRgb colour = ready ? theme::kAccent : kBlue;
    auto* body = new QFrame(_updateCard);
    body->setObjectName(QStringLiteral("updateCardBody"));
    body->setStyleSheet(QStringLiteral("#updateCardBody { background: %1; border: 1px solid %2; border-radius: 10px; }")
                            .arg(rgba(colour, 0.12), rgba(colour, 0.4)));
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(10, 8, 10, 10);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    auto* icon = new QLabel(body);
    icon->setPixmap(theme::iconPixmap(ready ? QStringLiteral("download_done") : QStringLiteral("update"),
                                      QColor::fromRgba(colour), 18, body));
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
    // A running download cannot be dismissed from the card: the close button is left out until it
    // has ended.
    if (!downloading) {
        auto* close = new QToolButton(body);
        close->setObjectName(QStringLiteral("updateClose"));
        close->setIcon(theme::icon(QStringLiteral("close"), QColor(255, 255, 255, 128)));
        close->setIconSize(QSize(14, 14));
        close->setToolTip(QStringLiteral("Dismiss"));
        close->setAutoRaise(true);
        close->setStyleSheet(QStringLiteral("QToolButton { border: none; }"));
        connect(close, &QToolButton::clicked, this, [this] { _updates->dismissUpdate(); });
        header->addWidget(close, 0, Qt::AlignTop);
    }
    layout->addLayout(header);

    if (downloading) {
        auto* bar = new QProgressBar(body);
        bar->setObjectName(QStringLiteral("updateProgress"));
        bar->setRange(0, 1000);
        // Finer than the text, so 0.456 sets the bar to 456 of 1000 beside "45%". It still moves
        // only when the whole percent changes, because the card is redrawn only then.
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
        action->setIcon(theme::icon(ready ? QStringLiteral("restart_alt") : QStringLiteral("download"),
                                    QColor::fromRgba(theme::kOnAccent)));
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
    // A widget added to a parent that is already on screen starts hidden, so it has to be shown
    // explicitly.
    body->show();
}

// Opens the dialog without waiting for it and returns it at once. It is modal, yet the calling
// code goes on running.
QWidget* MainScreen::showSettings()
{
    // At most one settings dialog is open; an earlier one gives way to the new one, which reads
    // the server state afresh.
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
    // Adds a tile only when the application supplied an opener for it, just as the settings button
    // itself is shown only when at least one exists.
    auto addOption = [&](const Opener& opener, const QString& icon, const QString& heading, const QString& subtitle,
                         const QString& badge, QRgb badgeColour) {
        if (!opener)
            return;
        auto* option = new SettingsOption(icon, heading, subtitle, badge, badgeColour, dialog);
        // Captures copies, because the references that addOption works with end with showSettings.
        // The dialog closes first, so that what the opener shows does not stand behind a modal
        // window.
        option->onTap = [this, guard, opener] {
            if (guard)
                guard->close();
            opener(*this);
        };
        layout->addWidget(option);
    };
    const ServerReach reach = _services.serverProvider().reach();
    // Connecting and fallen back count as remote as well: the badge tells what is configured, and
    // the subtitle tells how it is going.
    const bool remote = reach != ServerReach::local;
    addOption(_options.aiSettings, QStringLiteral("wand_stars"), QStringLiteral("AI Settings"),
              QStringLiteral("Configure OpenAI, Gemini API keys"), QString(), 0);
    addOption(_options.serverSettings, QStringLiteral("dns"), QStringLiteral("Photo server"),
              reach == ServerReach::remote       ? QStringLiteral("Connected to remote server")
              : reach == ServerReach::fallback   ? fallbackLine(_services.serverProvider().connectionProblem())
              : reach == ServerReach::connecting ? QStringLiteral("Connecting to the remote server…")
                                                 : QStringLiteral("Running locally (standalone)"),
              remote ? QStringLiteral("Remote") : QStringLiteral("Standalone"), remote ? kBlue : theme::kAccent);
    addOption(_options.processingDefaults, QStringLiteral("tune"), QStringLiteral("Photo Processing"),
              QStringLiteral("Default enhancement baselines for all images"), QString(), 0);
    addOption(_options.usbRecovery, QStringLiteral("usb"), QStringLiteral("USB Recovery"),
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
    // A copy held by the coroutine, so the opener and what it captured stay alive even if the
    // screen and its _options go while the wizard is open.
    auto open = _options.showOnboarding;
    auto wizard = open(*this);
    const std::optional<FrameConfig> added = co_await wizard;
    // No value means the wizard ended without adding a frame, and the present page stays.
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

QWidget* MainScreen::buildPhotosPage()
{
    return ImageSourcesScreen::forApplication(_services, _options.photosSeams, _content);
}

// Uses the seams from the options if there are some, and the application's own otherwise.
QWidget* MainScreen::buildFrameDetailPage(const FrameConfig& frame)
{
    FrameDetailScreen::Seams seams =
        _options.frameDetailSeams ? _options.frameDetailSeams(*this) : FrameDetailScreen::applicationSeams(_services);
    auto* page = new FrameDetailScreen(frame, _services, SecretStore::instance(), std::move(seams), _content);
    connect(page, &FrameDetailScreen::closeRequested, this, [this] {
        // With the selection gone, rebuild() finds another page key and replaces this page. The
        // page is only deleted later, so it is safe to do this from its own signal.
        _selectedFrameId.reset();
        rebuild();
    });
    return page;
}

// Creates the page for the present selection and leaves storing and showing it to rebuildContent.
// Each path yields a page, so the caller does not test for null.
QWidget* MainScreen::buildPage()
{
    QWidget* page = nullptr;
    if (_selectedFrameId) {
        // Looked up in the registry and not in _frameList, so the page starts from the present
        // configuration. A frame that was removed gets a plain page saying so.
        if (const auto frame = _services.frames().getFrame(*_selectedFrameId))
            page = buildFrameDetailPage(*frame);
        else
            page = buildPlaceholderPage(*_selectedFrameId, QStringLiteral("This frame is no longer registered."));
    } else {
        // 0 to 2 match the sidebar entries. The bench pages beyond them are reached by an index
        // from the options or a call to selectNavigation, and any other number opens the photo
        // lab.
        switch (_navIndex) {
        case 0: page = buildPhotosPage(); break;
        case 1: {
            auto* server = new ServerControlScreen(
                {_services.frames(), _services.photoServer(), _services.imageSources(), _services.serverProvider(),
                 Preferences::instance(), _services.clock(), _services.serverHandle()},
                _content);
            connect(server, &ServerControlScreen::serverSettingsRequested, this, [this] {
                if (_options.serverSettings)
                    _options.serverSettings(*this);
            });
            page = server;
            break;
        }
        case 2: {
            GuidesScreen::Options guides;
            guides.frames = &_services.frameGate();
            page = new GuidesScreen(std::nullopt, std::move(guides), _content);
            break;
        }
        case 3:
            page = new JsArtPreviewScreen(_services.frames(), _services.frameGate(), _services.clock(), _content);
            break;
        case 4:
            page = new EinkPreviewScreen({_services.frames(), _services.frameGate(), _services.panelProcessing(),
                                          AiCredentialsStore::processWide(), &_services.defaultEnhancements(),
                                          &Preferences::instance()},
                                         {}, _content);
            break;
        default: page = new PhotoLabScreen(PhotoLabScreen::applicationServices(_services), _content); break;
        }
    }
    return page;
}

// Swaps the page only when a different one is wanted, since a new page would lose what the user
// has typed or scrolled to in the old one.
void MainScreen::rebuildContent()
{
    // The key of what is shown: a page stays alive while it remains the one shown.
    const QString key =
        _selectedFrameId ? QStringLiteral("frame:") + *_selectedFrameId : QStringLiteral("nav:%1").arg(_navIndex);
    // The key is stored on the page as a property, such as "nav:1" or "frame:" followed by the id.
    // A rebuild with the same selection ends here.
    if (_page && _page->property("pageKey").toString() == key)
        return;
    // Building a page can itself cause a rebuild. Going on would make a second page inside the
    // first, so the wish is noted and the outer call sees to it.
    if (_makingPage) {
        _contentOutdated = true; // looked at again once the page in the making is shown
        return;
    }

    // The page shown until now closes first, so it gives back what it hooked
    // before the next one hooks in.
    if (_page)
        _page->close();
    QWidget* page = nullptr;
    {
        _makingPage = true;
        // Resets the flag even if buildPage throws. Left set, it would keep every later page from
        // being made.
        const auto made = qScopeGuard([this] { _makingPage = false; });
        page = buildPage();
    }
    page->setProperty("pageKey", key);
    _content->addWidget(page);
    _content->setCurrentWidget(page);
    // The old page leaves after the new one is current, so the stack is never empty in between. It
    // is deleted later because the change may have been started by one of its own signals.
    if (_page) {
        _content->removeWidget(_page);
        _page->deleteLater();
    }
    _page = page;
    // What was chosen while the page was made (another frame, the frame gone) shows now.
    if (std::exchange(_contentOutdated, false))
        rebuildContent();
}

} // namespace tavelo
