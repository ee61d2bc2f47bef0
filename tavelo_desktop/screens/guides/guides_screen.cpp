/*
 * Shows the documentation site in an embedded view and replaces it with a short message when a
 * load does not get through. Each load arms a single-shot timer. If it runs out while the page
 * still waits, the frame's access point is asked: an answer brings the message at once, silence
 * starts a second, further wait. The flags _loading, _failed and _onFrameNetwork are the whole
 * input of redraw() apart from the view itself, so they are set before it is called. The
 * coroutines check through a QPointer, after each wait, that the page still exists.
 */
#include "tavelo_desktop/screens/guides/guides_screen.h"

#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_shared/util/run_addresses.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace tavelo {

namespace {

const QString kEmbedQuery = QStringLiteral("embed=1&theme=dark&app=desktop");

const QString kFrameNetworkTitle = QStringLiteral("You're connected to your frame");
const QString kFrameNetworkText =
    QStringLiteral("The frame's own network doesn't reach the internet, so the guides can't load right now. "
                   "They'll be back once this computer is on your regular Wi-Fi \u2014 sending photos to the "
                   "frame is not affected.");
const QString kOfflineTitle = QStringLiteral("Couldn't load the guides");
const QString kOfflineText = QStringLiteral("Check your internet connection and try again.");

constexpr int kIconSize = 48;
constexpr int kMessageWidth = 440;

} // namespace

QUrl GuidesScreen::defaultBaseUrl()
{
    return runAddress(RunAddress::guides, QStringLiteral("https://docs.tavelo.app"));
}

QString GuidesScreen::startAddress(const QUrl& baseUrl, const std::optional<QString>& path)
{
    QString base = baseUrl.toString();
    // The path brings its own leading slash, so the base must end without one: a base ending in
    // "//" joined with "/" gives one slash, not three.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    // The path goes in unchanged, an anchor included: the site reads its
    // parameters wherever they end up.
    const QString page = path.value_or(QStringLiteral("/"));
    // The path "/" ends as "/?embed=1&theme=dark&app=desktop", while "/a/?x=1" ends as
    // "/a/?x=1&embed=1&theme=dark&app=desktop".
    const QString joiner = page.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?");
    return base + page + joiner + kEmbedQuery;
}

GuidesScreen::GuidesScreen(std::optional<QString> path, QWidget* parent) : GuidesScreen(std::move(path), {}, parent) {}

GuidesScreen::GuidesScreen(std::optional<QString> path, Options options, QWidget* parent)
    : QWidget(parent), _path(std::move(path)), _options(std::move(options))
{
    setObjectName(QStringLiteral("guidesScreen"));
    setAutoFillBackground(true);

    _watchdog = new QTimer(this);
    _watchdog->setSingleShot(true);

    _stack = new QStackedWidget(this);
    // An empty factory and one that returns null come to the same: _view stays null and the page
    // goes straight to its message.
    if (_options.makeView)
        _view = _options.makeView(_stack);
    // redraw() writes to the labels and the button made here and to the spinner below, so these
    // must exist before the first redraw().
    _message = buildMessage();
    if (_view)
        _stack->addWidget(_view);
    _stack->addWidget(_message);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_stack);

    // Floats over the view until the first page has loaded.
    _spinner = new Spinner(28, this);
    _spinner->setColor(QColor::fromRgba(theme::kAccent));

    if (!_view) {
        // Nothing to show the site in: say so at once rather than wait.
        _loading = false;
        _failed = true;
        redraw();
        return;
    }
    // A success that comes after the message is up is ignored too: only tryAgain() clears _failed,
    // so the page does not switch back by itself. The timer is left running after a success; its
    // timeout then finds nothing to wait for.
    connect(_view, &GuidesView::loadFinished, this, [this](bool ok) {
        // A failed load stays "loading": the watchdog turns it into the
        // message, which says more than a blank view would.
        if (!ok || _closed || _failed)
            return;
        _loading = false;
        redraw();
    });
    loadStart();
}

GuidesScreen::~GuidesScreen() { closePage(); }

bool GuidesScreen::isWatchdogRunning() const { return _watchdog && _watchdog->isActive(); }

QWidget* GuidesScreen::buildMessage()
{
    auto* box = new QWidget(_stack);
    box->setObjectName(QStringLiteral("guidesMessage"));
    // A column of fixed width, so the wrapped text gets its full height.
    auto* column = new QWidget(box);
    column->setFixedWidth(kMessageWidth);
    _icon = new QLabel(column);
    _icon->setAlignment(Qt::AlignCenter);
    _title = styledLabel(QString(), theme::TextRole::TitleLarge, QColor::fromRgba(theme::kText), column);
    _title->setObjectName(QStringLiteral("guidesMessageTitle"));
    _title->setAlignment(Qt::AlignCenter);
    _text = styledLabel(QString(), theme::TextRole::BodyMedium, QColor(255, 255, 255, 180), column);
    _text->setObjectName(QStringLiteral("guidesMessageText"));
    _text->setAlignment(Qt::AlignCenter);
    _tryAgain = new QPushButton(QStringLiteral("Try again"), column);
    _tryAgain->setObjectName(QStringLiteral("guidesTryAgain"));
    _tryAgain->setProperty("flat", true);
    _tryAgain->setCursor(Qt::PointingHandCursor);
    _tryAgain->setDefault(true);
    connect(_tryAgain, &QPushButton::clicked, this, &GuidesScreen::tryAgain);

    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(12);
    columnLayout->addWidget(_icon);
    columnLayout->addWidget(_title);
    columnLayout->addWidget(_text);
    columnLayout->addSpacing(4);
    columnLayout->addWidget(_tryAgain, 0, Qt::AlignHCenter);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(column);
    row->addStretch(1);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(1);
    return box;
}

// Needs a view: the constructor returns before this when there is none, and tryAgain() checks for
// it.
void GuidesScreen::loadStart()
{
    _view->load(QUrl(startUrl()));
    armStallWatchdog();
    redraw();
}

void GuidesScreen::armStallWatchdog()
{
    ++_armed; // a probe of an earlier arming no longer counts
    _watchdogWaitsFurther = false;
    // After a probe the timer is connected to the lambda that fails the page. Without dropping
    // that connection, a retry's first timeout would show the message without probing.
    _watchdog->disconnect();
    _watchdog->stop();
    connect(_watchdog, &QTimer::timeout, this, &GuidesScreen::onStalled);
    _watchdog->start(_options.stallMs);
}

void GuidesScreen::onStalled()
{
    if (!stillWaiting())
        return;
    probeThenWait();
}

// With the default times a silent load gets 8000 ms, then up to 3000 ms for the probe and 12000 ms
// more, so the message comes after about 23 seconds at the latest.
QCoro::Task<> GuidesScreen::probeThenWait()
{
    QPointer<GuidesScreen> self(this);
    // Remembers which arming this probe belongs to. If tryAgain() arms number 2 while the probe of
    // number 1 is out, 1 no longer equals 2 and the old probe ends without touching the new wait.
    const quint64 armed = _armed;
    QCoro::Task<> probing = probeFrameNetwork();
    co_await std::move(probing);
    if (!self || !stillWaiting() || armed != _armed)
        co_return;
    if (_onFrameNetwork) {
        fail();
        co_return;
    }
    // The second timeout must fail the page rather than start another probe, so onStalled() is
    // disconnected first.
    _watchdog->disconnect();
    connect(_watchdog, &QTimer::timeout, this, [this] {
        if (stillWaiting())
            fail();
    });
    _watchdogWaitsFurther = true;
    _watchdog->start(_options.fallbackMs);
}

QCoro::Task<> GuidesScreen::probeFrameNetwork()
{
    QPointer<GuidesScreen> self(this);
    _probing = true;
    // Only the status counts: any answer but 200, or none, means another network.
    bool answered = false;
    // Without a gate the answer stays false, which is treated like a frame that did not reply: the
    // page takes the longer wait.
    if (_options.frames) {
        QCoro::Task<std::optional<AccessPointFacts>> asking = _options.frames->whoIsThere(_options.probeTimeoutMs);
        answered = (co_await std::move(asking)).has_value();
    }
    if (!self)
        co_return;
    _probing = false;
    if (!_closed && answered)
        _onFrameNetwork = true;
}

void GuidesScreen::fail()
{
    _loading = false;
    _failed = true;
    redraw();
}

void GuidesScreen::tryAgain()
{
    if (!_view || _closed)
        return;
    // The flags are reset before loadStart(), whose redraw() reads them to bring the view back.
    // Clearing _onFrameNetwork lets a computer that has changed networks be judged afresh.
    _loading = true;
    _failed = false;
    _onFrameNetwork = false;
    loadStart();
}

void GuidesScreen::redraw()
{
    const QColor dim(255, 255, 255, 150);
    _icon->setPixmap(theme::iconPixmap(_onFrameNetwork ? QStringLiteral("wifi_tethering") : QStringLiteral("cloud_off"),
                                       dim, kIconSize, this));
    _title->setText(_onFrameNetwork ? kFrameNetworkTitle : kOfflineTitle);
    _text->setText(_onFrameNetwork ? kFrameNetworkText : kOfflineText);
    // "Try again" only helps where there is a view to load into.
    _tryAgain->setVisible(_view != nullptr);
    _stack->setCurrentWidget(_failed || !_view ? _message : static_cast<QWidget*>(_view));
    const bool spin = _loading && !_failed && _view;
    _spinner->setVisible(spin);
    if (spin) {
        _spinner->move((width() - _spinner->width()) / 2, 24);
        // The spinner is a sibling of the stack and in no layout, so it has to be raised above the
        // view and placed by hand, here and on each resize.
        _spinner->raise();
    }
}

void GuidesScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _spinner->move((width() - _spinner->width()) / 2, 24);
}

void GuidesScreen::closeEvent(QCloseEvent* event)
{
    closePage();
    QWidget::closeEvent(event);
}

// Runs on the close event and again from the destructor, which does no harm. _closed is never
// cleared, so a closed page ignores late loads, timeouts and tryAgain().
void GuidesScreen::closePage()
{
    _closed = true;
    if (_watchdog)
        _watchdog->stop();
}

} // namespace tavelo
