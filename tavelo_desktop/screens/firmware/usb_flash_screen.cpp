/*
 * Builds the page that flashes firmware over USB and runs the work behind it. Its state lives in
 * fields: a step changes them, then calls refresh() or one of its parts, which copies them into
 * the widgets. Steps that use the flash service are coroutines that hold a guard pointer and their
 * own copy of the service handle, because the page can be closed while one waits. initialize()
 * runs first and, once the service is ready, starts the port scan and the image load. flash()
 * needs a port, a frame size and an image, and keeps chip reads off the port it writes through.
 */
#include "tavelo_desktop/screens/firmware/usb_flash_screen.h"

#include "tavelo_desktop/logic/usb_log_tone.h"
#include "tavelo_desktop/screens/firmware/firmware_look.h"
#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_desktop/widgets/page_stack.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/wheel_focus.h"

#include <QComboBox>
#include <QCoroTimer>
#include <QDialog>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>

namespace tavelo {

namespace {

namespace look = firmware_look;

// ARGB with the alpha in the top byte. The value is too large for a positive int, so it is held as
// a negative number; passing it on as a QRgb gives the same 32 bits back.
constexpr int kLightGrey = 0xFFBDBDBD;

// The opacity replaces the alpha held in rgb, it does not multiply it: colour(theme::kText, 0.6)
// has alpha 0.6 whatever the top byte of the constant says.
QColor colour(QRgb rgb, qreal opacity = 1.0)
{
    QColor c = QColor::fromRgba(rgb);
    c.setAlphaF(opacity);
    return c;
}

// There is no default case on purpose of safety for new tones: one without a case falls through to
// the grey at the end, as plain does.
QColor toneColour(UsbLogTone tone)
{
    switch (tone) {
    case UsbLogTone::error: return colour(theme::kRed);
    case UsbLogTone::success: return colour(theme::kAccent);
    case UsbLogTone::warning: return colour(theme::kAmber);
    case UsbLogTone::rule: return colour(theme::kAccent, 0.7);
    case UsbLogTone::plain: break;
    }
    return colour(kLightGrey);
}

// The cast cuts off, it does not round: 0.999 gives "99%", so "100%" shows only when the fraction
// has really reached 1. Fractions are expected between 0 and 1.
QString percentText(double fraction) { return QStringLiteral("%1%").arg(static_cast<int>(fraction * 100)); }

QLabel* cardTitle(const QString& text, QWidget* parent)
{
    return look::text(text, theme::TextRole::TitleSmall, colour(theme::kText), parent);
}

// The size entries of the frame-size list: the model's size label and "Frame".
QString sizeEntry(const QString& model)
{
    // Only "10_inch" is tested; any other model reads as the 13" frame. A third size needs its own
    // case here as well as an entry in the list built by buildFirmwareCard().
    return (model == QLatin1String("10_inch") ? QStringLiteral("10\"") : QStringLiteral("13\""))
           + QStringLiteral(" Frame");
}

} // namespace

// The factory is called once, and its service is used until the page goes. The cache is held by
// reference, so it has to outlive the page.
UsbFlashScreen::UsbFlashScreen(FirmwareCacheService& cache, UsbFlashServiceFactory makeService, QWidget* parent)
    : QWidget(parent), _cache(cache), _service(makeService())
{
    setObjectName(QStringLiteral("usbFlashScreen"));
    // A subclass of QWidget paints a style sheet background only with this attribute set. The
    // selector by object name keeps the rule from spreading to the child widgets.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(
        QStringLiteral("#usbFlashScreen { background: %1; }").arg(theme::rgba(theme::kWindowBackground, 1.0)));

    // The service may outlive the page: its callbacks find the page gone.
    QPointer<UsbFlashScreen> guard(this);
    _service->onLog = [guard](const QString& line) {
        if (guard)
            guard->appendLog(line);
    };
    // Both values are stored before refreshFlash() reads them. Only the flash part is redrawn, so
    // frequent progress reports do not touch the port and image lists.
    _service->onProgress = [guard](double fraction, const QString& status) {
        if (!guard)
            return;
        guard->_progress = fraction;
        guard->_statusText = status;
        guard->refreshFlash();
        emit guard->changed();
    };
    // This and the next subscription ignore the value they are handed and read the cache afresh,
    // so the card shows the same state whichever signal comes first.
    _cacheStatus = _cache.statusChanged.subscribe([guard](const QString&) {
        if (guard)
            guard->refreshCacheCard();
    });
    _cacheProgress = _cache.progressChanged.subscribe([guard](double) {
        if (guard)
            guard->refreshCacheCard();
    });

    // The first line of a burst starts this timer and later lines leave it running, so a fast log
    // scrolls once per delay. Restarting it on each line could put the scroll off for as long as
    // lines keep coming.
    _scrollTimer.setSingleShot(true);
    _scrollTimer.setInterval(kScrollDelayMs);
    connect(&_scrollTimer, &QTimer::timeout, this, &UsbFlashScreen::scrollLogToEnd);
    // Polls the cache while a download runs. refreshCacheCard() both starts and stops the timer,
    // so it ends at the first refresh that sees no download.
    _cacheWatch.setInterval(250);
    connect(&_cacheWatch, &QTimer::timeout, this, &UsbFlashScreen::refreshCacheCard);

    // The order matters: refresh() writes into widgets that buildUi() makes, and initialize()
    // calls refresh() itself before its first wait.
    buildUi();
    refresh();
    initialize();
}

UsbFlashScreen::~UsbFlashScreen() = default;

// Each view has its own back button, so the right one is found by asking which of them sits inside
// the view on show. Needs buildUi() to have run, since there is no current view before it.
QToolButton* UsbFlashScreen::backButton() const
{
    const QWidget* shown = _views->currentWidget();
    for (QToolButton* back : _backButtons) {
        if (shown->isAncestorOf(back))
            return back;
    }
    return nullptr;
}

// Initializing is tested first, so a retry shows the spinner and not the previous error. The main
// view is what remains when neither state holds.
UsbFlashScreen::View UsbFlashScreen::view() const
{
    if (_initializing)
        return View::initializing;
    if (_error)
        return View::error;
    return View::main;
}

// ---- Building ----

QToolButton* UsbFlashScreen::makeBackButton(QWidget* parent)
{
    auto* back = new QToolButton(parent);
    back->setObjectName(QStringLiteral("usbBack"));
    back->setIcon(look::icon(QStringLiteral("arrow_back"), colour(theme::kText)));
    back->setIconSize(QSize(22, 22));
    back->setToolTip(QStringLiteral("Back"));
    back->setAutoRaise(true);
    connect(back, &QToolButton::clicked, this, &UsbFlashScreen::back);
    // backButton() searches this list, so a back button made in some other way would not be found
    // by it. The parent widget owns the button; the list only points to it.
    _backButtons.append(back);
    return back;
}

// The start and error views have no header, only a way back: a page that
// cannot be left would keep the user from the app until it restarts.
QWidget* UsbFlashScreen::backRow(QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 14, 16, 0);
    layout->addWidget(makeBackButton(row));
    layout->addStretch(1);
    return row;
}

void UsbFlashScreen::buildUi()
{
    // The views are picked by pointer in refresh(), so the order in which they are added to the
    // stack carries no meaning.
    _views = new QStackedWidget(this);
    _initializingView = buildInitializingView();
    _errorView = buildErrorView();
    _mainView = buildMainView();
    _views->addWidget(_initializingView);
    _views->addWidget(_errorView);
    _views->addWidget(_mainView);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_views);

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape works while the focus is anywhere inside this page, the log and the lists included,
    // but not while it is in a widget outside the page.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &UsbFlashScreen::back);
}

QWidget* UsbFlashScreen::buildInitializingView()
{
    auto* view = new QWidget(this);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(backRow(view));
    layout->addStretch(1);
    auto* spinner = new Spinner(36, view);
    layout->addWidget(spinner, 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    auto* text = look::text(QStringLiteral("Initializing USB Flash..."), theme::TextRole::BodyLarge,
                            colour(theme::kText, 0.7), view);
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text);
    layout->addStretch(1);
    return view;
}

QWidget* UsbFlashScreen::buildErrorView()
{
    auto* view = new QWidget(this);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(backRow(view));
    layout->addStretch(1);
    auto* column = new QWidget(view);
    // A fixed width lets the wrapped lines take the height they need.
    column->setFixedWidth(440);
    auto* c = new QVBoxLayout(column);
    c->setSpacing(14);
    c->addWidget(look::iconLabel(QStringLiteral("error"), colour(theme::kRed), 48, column), 0, Qt::AlignHCenter);
    _errorLabel = look::text({}, theme::TextRole::BodyLarge, colour(theme::kText), column);
    _errorLabel->setObjectName(QStringLiteral("usbError"));
    _errorLabel->setAlignment(Qt::AlignCenter);
    c->addWidget(_errorLabel);
    _retry = new QPushButton(QStringLiteral("Retry"), column);
    _retry->setObjectName(QStringLiteral("usbRetry"));
    _retry->setIcon(look::icon(QStringLiteral("refresh"), colour(theme::kOnAccent)));
    _retry->setDefault(true);
    // The lambda drops the task that initialize() returns. A QCoro task starts running when it is
    // called and goes on without its handle, so nothing needs to keep it. The other buttons that
    // start work rely on the same thing.
    connect(_retry, &QPushButton::clicked, this, [this] { initialize(); });
    c->addWidget(_retry, 0, Qt::AlignHCenter);

    auto* tips = look::card(QStringLiteral("usbTroubleshooting"), column);
    _troubleshooting = tips;
    auto* t = new QVBoxLayout(tips);
    t->setContentsMargins(16, 12, 16, 12);
    t->setSpacing(4);
    t->addWidget(cardTitle(QStringLiteral("Troubleshooting:"), tips));
    for (const QString& line :
         {QStringLiteral("• Check your internet connection"), QStringLiteral("• Connect your Tavelo via USB-C"),
          QStringLiteral("• Try restarting the app")})
        t->addWidget(look::text(line, theme::TextRole::BodyMedium, colour(theme::kText, 0.7), tips));
    c->addWidget(tips);
    // Centred by stretches, not by alignment: an aligned item is given its
    // size hint, which cuts wrapped lines short.
    auto* centre = new QHBoxLayout;
    centre->addStretch(1);
    centre->addWidget(column);
    centre->addStretch(1);
    layout->addLayout(centre);
    layout->addStretch(1);
    return view;
}

QWidget* UsbFlashScreen::buildMainView()
{
    auto* view = new QWidget(this);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildHeader());
    auto* divider = new QFrame(view);
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(QStringLiteral("color: %1;").arg(theme::rgba(theme::kText, 0.08)));
    layout->addWidget(divider);

    auto* panes = new QHBoxLayout;
    panes->setContentsMargins(0, 0, 0, 0);
    panes->setSpacing(0);
    // Stretch 2 here against 3 for the log: of 1000 pixels the controls get about 400 and the log
    // about 600, as far as the minimum sizes allow.
    panes->addWidget(buildControls(), 2);
    auto* line = new QFrame(view);
    line->setFrameShape(QFrame::VLine);
    line->setStyleSheet(QStringLiteral("color: %1;").arg(theme::rgba(theme::kText, 0.08)));
    panes->addWidget(line);
    panes->addWidget(buildLogPane(), 3);
    layout->addLayout(panes, 1);
    return view;
}

QWidget* UsbFlashScreen::buildHeader()
{
    auto* header = new QWidget(this);
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(16, 14, 24, 14);
    layout->setSpacing(12);
    layout->addWidget(makeBackButton(header));

    auto* usb = look::iconLabel(QStringLiteral("usb"), colour(theme::kAccent), 26, header);
    layout->addWidget(usb);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    titles->addWidget(
        look::text(QStringLiteral("USB Recovery Flash"), theme::TextRole::TitleLarge, colour(theme::kText), header));
    titles->addWidget(look::text(QStringLiteral("Flash firmware directly via USB cable"), theme::TextRole::BodySmall,
                                 colour(theme::kText, 0.6), header));
    layout->addLayout(titles, 1);
    return header;
}

QWidget* UsbFlashScreen::buildControls()
{
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("usbControls"));
    // The content follows the width of the viewport, which is what lets the horizontal scroll bar
    // be switched off below: long lines wrap and the cards only grow downwards.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 20, 20, 24);
    layout->setSpacing(16);
    layout->addWidget(buildCacheCard());
    layout->addWidget(buildInstructionsCard());
    layout->addWidget(buildPortCard());
    layout->addWidget(buildFirmwareCard());

    _installLine = look::text({}, theme::TextRole::BodySmall, colour(theme::kText, 0.7), content);
    _installLine->setObjectName(QStringLiteral("usbInstallLine"));
    layout->addWidget(_installLine);

    _flashButton = new BusyButton(QStringLiteral("Flash Firmware"), content);
    _flashButton->setObjectName(QStringLiteral("usbFlash"));
    _flashButton->setMinimumHeight(44);
    _flashButton->setIcon(look::icon(QStringLiteral("bolt"), colour(theme::kOnAccent)));
    _flashButton->setIconSize(QSize(20, 20));
    connect(_flashButton, &QPushButton::clicked, this, [this] { flash(); });
    layout->addWidget(_flashButton);
    layout->addWidget(buildProgressCard());
    layout->addStretch(1);
    scroll->setWidget(content);
    return scroll;
}

QFrame* UsbFlashScreen::buildCacheCard()
{
    _cacheCard = look::card(QStringLiteral("usbCacheCard"), this);
    auto* layout = new QVBoxLayout(_cacheCard);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    // The icon and the spinner share one place in the row; refreshCacheCard() shows exactly one of
    // them at a time.
    _cacheIcon = look::iconLabel(QStringLiteral("check_circle"), colour(theme::kAccent), 24, _cacheCard);
    _cacheSpinner = new Spinner(24, _cacheCard);
    _cacheSpinner->setColor(colour(theme::kOrange));
    row->addWidget(_cacheIcon);
    row->addWidget(_cacheSpinner);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    _cacheTitle = look::text({}, theme::TextRole::TitleSmall, colour(theme::kText), _cacheCard);
    _cacheTitle->setObjectName(QStringLiteral("usbCacheTitle"));
    _cacheSubtitle = look::text({}, theme::TextRole::BodySmall, colour(theme::kText, 0.6), _cacheCard);
    texts->addWidget(_cacheTitle);
    texts->addWidget(_cacheSubtitle);
    row->addLayout(texts, 1);
    _cachePercent = look::text({}, theme::TextRole::LabelLarge, colour(theme::kOrange), _cacheCard);
    _cachePercent->setObjectName(QStringLiteral("usbCachePercent"));
    // Without wrapping the label asks for the full width of its text, so a narrow row squeezes the
    // title beside it and does not break the percentage.
    _cachePercent->setWordWrap(false);
    row->addWidget(_cachePercent);
    _cacheButton = new QPushButton(_cacheCard);
    _cacheButton->setObjectName(QStringLiteral("usbCacheButton"));
    _cacheButton->setFlat(true);
    connect(_cacheButton, &QPushButton::clicked, this, [this] { refreshFirmwareCache(); });
    row->addWidget(_cacheButton);
    layout->addLayout(row);
    _cacheBar = look::thinBar(colour(theme::kOrange), _cacheCard);
    layout->addWidget(_cacheBar);
    return _cacheCard;
}

QFrame* UsbFlashScreen::buildInstructionsCard()
{
    auto* card = look::card(QStringLiteral("usbInstructions"), this);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(8);
    layout->addWidget(cardTitle(QStringLiteral("How to Flash"), card));
    const QString steps[] = {
        QStringLiteral("Connect Tavelo via USB-C cable"),
        QStringLiteral("Hold power button to keep device on"),
        QStringLiteral("Select port and firmware version"),
        QStringLiteral("Click Flash - hold button throughout"),
        QStringLiteral("Release when complete, re-provision with app"),
    };
    int number = 1;
    for (const QString& step : steps) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* badge = new QLabel(QString::number(number++), card);
        // The 11px corner radius in the style sheet below is half of this side, which makes the
        // badge a circle. The two have to change together.
        badge->setFixedSize(22, 22);
        badge->setAlignment(Qt::AlignCenter);
        badge->setFont(theme::textStyle(theme::TextRole::LabelMedium).font);
        badge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 11px; }")
                                 .arg(theme::rgba(theme::kAccent, 0.2), theme::rgba(theme::kAccent, 1.0)));
        row->addWidget(badge, 0, Qt::AlignTop);
        row->addWidget(look::text(step, theme::TextRole::BodyMedium, colour(theme::kText, 0.85), card), 1);
        layout->addLayout(row);
    }
    auto* warning = new QFrame(card);
    warning->setObjectName(QStringLiteral("usbHoldWarning"));
    warning->setAttribute(Qt::WA_StyledBackground);
    warning->setStyleSheet(QStringLiteral("#usbHoldWarning { background: %1; border-radius: 8px; }")
                               .arg(theme::rgba(theme::kAmber, 0.12)));
    auto* w = new QHBoxLayout(warning);
    w->setContentsMargins(10, 8, 10, 8);
    w->setSpacing(8);
    w->addWidget(look::iconLabel(QStringLiteral("warning"), colour(theme::kAmber), 18, warning), 0, Qt::AlignTop);
    w->addWidget(look::text(QStringLiteral("Keep holding the power button throughout the entire flash!"),
                            theme::TextRole::BodySmall, colour(theme::kAmber), warning),
                 1);
    layout->addWidget(warning);
    return card;
}

QFrame* UsbFlashScreen::buildPortCard()
{
    auto* card = look::card(QStringLiteral("usbPortCard"), this);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 12, 16, 14);
    layout->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->addWidget(cardTitle(QStringLiteral("USB Port"), card), 1);
    _refreshPorts = new BusyButton(QStringLiteral("Refresh"), card);
    _refreshPorts->setObjectName(QStringLiteral("usbRefreshPorts"));
    _refreshPorts->setFlat(true);
    _refreshPorts->setIcon(look::icon(QStringLiteral("refresh"), colour(theme::kAccent)));
    _refreshPorts->setToolTip(QStringLiteral("Look for connected devices again"));
    connect(_refreshPorts, &QPushButton::clicked, this, [this] { scanPorts(); });
    header->addWidget(_refreshPorts);
    layout->addLayout(header);

    _portsMessage = look::text({}, theme::TextRole::BodySmall, colour(theme::kText, 0.6), card);
    _portsMessage->setObjectName(QStringLiteral("usbPortsMessage"));
    layout->addWidget(_portsMessage);
    _portCombo = new QComboBox(card);
    wheelOnlyWhenFocused(_portCombo);
    _portCombo->setObjectName(QStringLiteral("usbPorts"));
    _portCombo->setToolTip(QStringLiteral("The serial port of your Tavelo"));
    // activated fires when the user picks an entry, not when refreshPorts() sets the index, so a
    // redraw cannot start a chip read. The index is checked against _ports, whose order the
    // entries follow.
    connect(_portCombo, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < _ports.size())
            selectPort(_ports[index].port);
    });
    layout->addWidget(_portCombo);

    _chips = new QWidget(card);
    auto* chips = new QHBoxLayout(_chips);
    chips->setContentsMargins(0, 0, 0, 0);
    chips->setSpacing(8);
    // iconChip() returns the whole chip and hands back its text label through the last argument.
    // Both are kept: refreshPorts() sets the text on the label and hides or shows the chip.
    _chipName = look::iconChip(QStringLiteral("memory"), colour(theme::kAccent), _chips, &_chipNameText);
    _chipName->setToolTip(QStringLiteral("Chip"));
    _chipMac = look::iconChip(QStringLiteral("lan"), colour(theme::kText, 0.75), _chips, &_chipMacText);
    _chipMac->setToolTip(QStringLiteral("MAC address"));
    _chipNameText->setObjectName(QStringLiteral("usbChipName"));
    _chipMacText->setObjectName(QStringLiteral("usbChipMac"));
    chips->addWidget(_chipName);
    chips->addWidget(_chipMac);
    chips->addStretch(1);
    layout->addWidget(_chips);
    return card;
}

QFrame* UsbFlashScreen::buildFirmwareCard()
{
    auto* card = look::card(QStringLiteral("usbFirmwareCard"), this);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 12, 16, 14);
    layout->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(cardTitle(QStringLiteral("Firmware Version"), card));
    _imagesSpinner = new Spinner(14, card);
    header->addWidget(_imagesSpinner);
    header->addStretch(1);
    layout->addLayout(header);

    _sizeCombo = new QComboBox(card);
    wheelOnlyWhenFocused(_sizeCombo);
    _sizeCombo->setObjectName(QStringLiteral("usbFrameSize"));
    _sizeCombo->setPlaceholderText(QStringLiteral("Choose Your Frame Size"));
    _sizeCombo->setToolTip(QStringLiteral("The size of the frame you are flashing"));
    // The model string goes along as item data: the entry reads 10" Frame while chooseFrameSize()
    // receives "10_inch". refreshFirmware() finds the entry again by the same data.
    for (const QString& model : {QStringLiteral("10_inch"), QStringLiteral("13_inch")})
        _sizeCombo->addItem(sizeEntry(model), model);
    // Adding the first item to an empty combo box selects it. Going back to -1 shows the
    // placeholder, so the user has to name the size and does not start with one chosen by
    // accident.
    _sizeCombo->setCurrentIndex(-1);
    connect(_sizeCombo, &QComboBox::activated, this,
            [this](int index) { chooseFrameSize(_sizeCombo->itemData(index).toString()); });
    layout->addWidget(_sizeCombo);

    _imagesMessage = look::text({}, theme::TextRole::BodySmall, colour(theme::kText, 0.6), card);
    _imagesMessage->setObjectName(QStringLiteral("usbImagesMessage"));
    layout->addWidget(_imagesMessage);
    _imageCombo = new QComboBox(card);
    wheelOnlyWhenFocused(_imageCombo);
    _imageCombo->setObjectName(QStringLiteral("usbImages"));
    _imageCombo->setToolTip(QStringLiteral("The firmware to install"));
    connect(_imageCombo, &QComboBox::activated, this, &UsbFlashScreen::selectImage);
    layout->addWidget(_imageCombo);
    return card;
}

QFrame* UsbFlashScreen::buildProgressCard()
{
    _progressCard = look::card(QStringLiteral("usbProgressCard"), this);
    look::tintCard(_progressCard, colour(theme::kAccent));
    auto* layout = new QVBoxLayout(_progressCard);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    // The spinner and the tick share one place in the row; refreshFlash() shows the tick once a
    // flash has succeeded and the spinner otherwise.
    _progressSpinner = new Spinner(20, _progressCard);
    _progressDone = look::iconLabel(QStringLiteral("check_circle"), colour(theme::kAccent), 20, _progressCard);
    _progressDone->setObjectName(QStringLiteral("usbFlashDone"));
    row->addWidget(_progressSpinner);
    row->addWidget(_progressDone);
    _progressStatus = look::text({}, theme::TextRole::BodyMedium, colour(theme::kText), _progressCard);
    _progressStatus->setObjectName(QStringLiteral("usbFlashStatus"));
    row->addWidget(_progressStatus, 1);
    _progressPercent = look::text({}, theme::TextRole::LabelLarge, colour(theme::kAccent), _progressCard);
    _progressPercent->setObjectName(QStringLiteral("usbFlashPercent"));
    _progressPercent->setWordWrap(false);
    row->addWidget(_progressPercent);
    layout->addLayout(row);
    _progressBar = look::thinBar(colour(theme::kAccent), _progressCard);
    layout->addWidget(_progressBar);
    return _progressCard;
}

QWidget* UsbFlashScreen::buildLogPane()
{
    auto* pane = new QWidget(this);
    pane->setObjectName(QStringLiteral("usbLogPane"));
    pane->setAttribute(Qt::WA_StyledBackground);
    pane->setStyleSheet(QStringLiteral("#usbLogPane { background: %1; }").arg(theme::rgba(theme::kBackground, 1.0)));
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(look::iconLabel(QStringLiteral("terminal"), colour(theme::kAccent), 18, pane));
    header->addWidget(cardTitle(QStringLiteral("Activity Log"), pane), 1);
    _clearLog = new QPushButton(QStringLiteral("Clear"), pane);
    _clearLog->setObjectName(QStringLiteral("usbClearLog"));
    _clearLog->setFlat(true);
    _clearLog->setToolTip(QStringLiteral("Empty the log"));
    connect(_clearLog, &QPushButton::clicked, this, &UsbFlashScreen::clearLog);
    header->addWidget(_clearLog);
    layout->addLayout(header);

    _log = new QPlainTextEdit(pane);
    _log->setObjectName(QStringLiteral("usbLog"));
    _log->setReadOnly(true);
    _log->setUndoRedoEnabled(false);
    _log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The same limit that appendLog() applies to _logLines, so the text on show and the stored
    // lines drop their oldest entries at the same point.
    _log->setMaximumBlockCount(kMaxLogLines);
    _log->setPlaceholderText(QStringLiteral("Logs will appear here..."));
    _log->setFont(monoFont(colour(kLightGrey), {11.0, {}, 1.4, {}}, font()).font);
    _log->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: none; color: %1; }")
                            .arg(theme::rgba(kLightGrey, 1.0)));
    layout->addWidget(_log, 1);
    return pane;
}

// ---- Showing ----

void UsbFlashScreen::refresh()
{
    // Redraws the whole page from its fields and may be called at any time after buildUi(). The
    // signal goes out last, when the widgets already show the new state.
    _views->setCurrentWidget(view() == View::initializing ? _initializingView
                             : view() == View::error      ? _errorView
                                                          : _mainView);
    // The fallback text is written whenever there is no error, but the error view is not on show
    // then, so it stays out of sight.
    _errorLabel->setText(_error.value_or(QStringLiteral("Unknown error")));
    refreshCacheCard();
    refreshPorts();
    refreshFirmware();
    refreshFlash();
    emit changed();
}

void UsbFlashScreen::refreshCacheCard()
{
    const QColor orange = colour(theme::kOrange);
    const QColor accent = colour(theme::kAccent);
    const QColor amber = colour(theme::kAmber);
    const bool downloading = _cache.isDownloading();
    // A running download wins over firmware that is already cached: during a "Refresh" the card
    // shows the progress and not the old version as ready.
    const bool cached = !downloading && _cache.hasCachedFirmware();
    const double fraction = _cache.downloadProgress();

    if (downloading)
        _cacheWatch.start();
    else
        _cacheWatch.stop();
    _cacheSpinner->setVisible(downloading);
    _cacheIcon->setVisible(!downloading);
    _cachePercent->setVisible(downloading);
    _cacheBar->setVisible(downloading);
    _cacheButton->setVisible(!downloading);
    if (downloading) {
        look::tintCard(_cacheCard, orange);
        // Until some progress has been made the spinner gets no fraction at all, which is not the
        // same as a fraction of 0.
        _cacheSpinner->setFraction(fraction > 0 ? std::optional<double>(fraction) : std::nullopt);
        _cacheTitle->setText(QStringLiteral("Prefetching Firmware"));
        _cacheSubtitle->setText(QStringLiteral("Caching latest firmware for offline updates..."));
        _cachePercent->setText(percentText(fraction));
        // The bar counts in thousandths, so it moves in finer steps than the percentage: 0.4257
        // sets the bar to 425 while the label reads 42%.
        _cacheBar->setValue(static_cast<int>(fraction * 1000));
    } else if (cached) {
        look::tintCard(_cacheCard, accent);
        look::setIcon(_cacheIcon, QStringLiteral("check_circle"), accent, 24);
        _cacheTitle->setText(QStringLiteral("Firmware v") + _cache.cachedVersion().value_or(QString())
                             + QStringLiteral(" Ready"));
        _cacheSubtitle->setText(QStringLiteral("Cached for offline OTA updates"));
        _cacheButton->setText(QStringLiteral("Refresh"));
        _cacheButton->setIcon(look::icon(QStringLiteral("refresh"), accent));
        _cacheButton->setToolTip(QStringLiteral("Download the newest firmware again"));
    } else {
        look::tintCard(_cacheCard, amber);
        look::setIcon(_cacheIcon, QStringLiteral("cloud_off"), amber, 24);
        _cacheTitle->setText(QStringLiteral("No Firmware Cached"));
        _cacheSubtitle->setText(QStringLiteral("Connect to internet to cache firmware for offline updates"));
        _cacheButton->setText(QStringLiteral("Download"));
        _cacheButton->setIcon(look::icon(QStringLiteral("download"), amber));
        _cacheButton->setToolTip(QStringLiteral("Download the newest firmware for offline updates"));
    }
}

void UsbFlashScreen::refreshPorts()
{
    // Usable during a flash too: the flash keeps the port it writes through.
    _refreshPorts->setBusy(_scanning, QStringLiteral("Refresh"));
    _refreshPorts->setEnabled(!_scanning);

    const bool none = _ports.isEmpty();
    _portsMessage->setVisible(none);
    _portsMessage->setText(_scanning ? QStringLiteral("Scanning...")
                                     : QStringLiteral("No USB devices found. Connect your Tavelo and click Refresh."));
    _portCombo->setVisible(!none);
    {
        // Clearing, filling and selecting would otherwise emit index signals for changes that the
        // user did not make.
        const QSignalBlocker block(_portCombo);
        QStringList entries;
        for (const SerialPortInfo& port : _ports)
            entries << port.toString();
        QStringList shown;
        for (int i = 0; i < _portCombo->count(); ++i)
            shown << _portCombo->itemText(i);
        // The list is rebuilt only when its entries differ. refresh() also runs for unrelated
        // changes, and clearing the box each time would empty a list that the user may have open.
        if (shown != entries) {
            _portCombo->clear();
            _portCombo->addItems(entries);
        }
        // indexOf() gives -1 for a port that is not in the list, which leaves the box without a
        // selection, the same as when no port is chosen.
        _portCombo->setCurrentIndex(_selectedPort ? static_cast<int>(_ports.indexOf(*_selectedPort)) : -1);
    }

    // No facts at all and facts without this key both give an empty string, and an empty string
    // hides its chip. Facts that hold "chip" but no "mac" show the first chip alone.
    const QString chip = _chipFacts ? _chipFacts->value(QStringLiteral("chip")) : QString();
    const QString mac = _chipFacts ? _chipFacts->value(QStringLiteral("mac")) : QString();
    _chipNameText->setText(chip);
    _chipMacText->setText(mac);
    _chipName->setVisible(!chip.isEmpty());
    _chipMac->setVisible(!mac.isEmpty());
    _chips->setVisible(!chip.isEmpty() || !mac.isEmpty());
}

void UsbFlashScreen::refreshFirmware()
{
    _imagesSpinner->setVisible(_loadingImages);
    // The size is locked while a flash runs, and chooseFrameSize() refuses a change as well. The
    // port and image lists stay usable, because flash() works with its own copies.
    _sizeCombo->setEnabled(!_flashing);
    {
        const QSignalBlocker block(_sizeCombo);
        _sizeCombo->setCurrentIndex(_frameSize ? _sizeCombo->findData(*_frameSize) : -1);
    }

    const bool none = _offered.isEmpty();
    _imagesMessage->setVisible(none);
    // The order of the tests matters: without a size nothing can be loading for it, and while a
    // load runs it is too early to say that there is nothing to flash. The text is only seen while
    // the list is empty, so a reload leaves the old entries on show.
    if (!_frameSize)
        _imagesMessage->setText(QStringLiteral("Choose your frame size to see the firmware for it."));
    else if (_loadingImages)
        _imagesMessage->setText(QStringLiteral("Loading versions..."));
    else
        _imagesMessage->setText(usbRecoveryNothingToFlash(*_frameSize, _listHadRows));
    _imageCombo->setVisible(!none);
    {
        const QSignalBlocker block(_imageCombo);
        QStringList entries;
        // The suffix makes a preview and a stable image with the same display name count as
        // different entries, for example "1.4|p" and "1.4|s". The item text alone would miss a
        // change that affects only the badge.
        for (const UsbFirmwareVersion& image : _offered)
            entries << image.displayName() + (image.isPreview ? QStringLiteral("|p") : QStringLiteral("|s"));
        if (_imageCombo->property("entries").toStringList() != entries) {
            _imageCombo->clear();
            QSize badgeSize;
            for (const UsbFirmwareVersion& image : _offered) {
                const QPixmap badge =
                    look::badge(image.isPreview ? QStringLiteral("PREVIEW") : QStringLiteral("STABLE"),
                                image.isPreview ? colour(theme::kAmber) : colour(theme::kAccent), devicePixelRatioF());
                // Collects the largest width and height of the badges. The combo box has one icon
                // size for its whole list, and a smaller one would shrink the wider badge.
                badgeSize = badgeSize.expandedTo(badge.deviceIndependentSize().toSize());
                _imageCombo->addItem(QIcon(badge), image.displayName());
                // The badge's word, for screen readers.
                _imageCombo->setItemData(_imageCombo->count() - 1,
                                         image.isPreview ? QStringLiteral("PREVIEW") : QStringLiteral("STABLE"),
                                         Qt::AccessibleDescriptionRole);
            }
            if (badgeSize.isValid())
                _imageCombo->setIconSize(badgeSize);
            // Remembers what the box was filled from, for the comparison above. It has to be set
            // together with the items, or the next refresh would rebuild the list or wrongly leave
            // it alone.
            _imageCombo->setProperty("entries", entries);
        }
        // The selection is found again by version and preview flag, since its index may have moved
        // in a new list. An image that is no longer offered leaves -1, an empty box.
        int current = -1;
        for (int i = 0; _selectedImage && i < _offered.size(); ++i) {
            if (_offered[i].version == _selectedImage->version && _offered[i].isPreview == _selectedImage->isPreview)
                current = i;
        }
        _imageCombo->setCurrentIndex(current);
    }

    const bool showLine = _selectedImage && _frameSize;
    _installLine->setVisible(showLine);
    _installLine->setText(showLine ? usbRecoveryInstallLine(*_selectedImage) : QString());
}

void UsbFlashScreen::refreshFlash()
{
    _flashButton->setBusy(_flashing, QStringLiteral("Flashing..."));
    // These are the conditions flash() tests before it starts, apart from its check that the image
    // belongs to the chosen size.
    _flashButton->setEnabled(_selectedPort && _frameSize && _selectedImage && !_flashing);

    // flash() sets _flashSucceeded to false when it starts, so the tick from an earlier run does
    // not carry over into the next one.
    const bool succeeded = !_flashing && _flashSucceeded;
    // After a failed flash both flags are false and the card disappears; the log is then the place
    // that keeps the messages of the run.
    _progressCard->setVisible(_flashing || _flashSucceeded);
    _progressSpinner->setVisible(!succeeded);
    _progressSpinner->setFraction(_progress > 0 ? std::optional<double>(_progress) : std::nullopt);
    _progressDone->setVisible(succeeded);
    _progressStatus->setText(_statusText);
    _progressPercent->setText(percentText(_progress));
    _progressBar->setValue(static_cast<int>(_progress * 1000));
}

// ---- Log ----

void UsbFlashScreen::appendLog(const QString& line)
{
    // Each line is kept twice: as plain text in _logLines and as coloured text in the document.
    // Adding one and removing at most one keeps the list within kMaxLogLines.
    _logLines.append(line);
    if (_logLines.size() > kMaxLogLines)
        _logLines.removeFirst();

    QTextCharFormat format;
    format.setForeground(toneColour(usbLogTone(line)));
    QTextBlockFormat block;
    block.setLineHeight(140, QTextBlockFormat::ProportionalHeight);
    QTextCursor cursor(_log->document());
    cursor.movePosition(QTextCursor::End);
    // An empty document already holds one empty block. Inserting another would leave a blank line
    // at the top, so the first log line is written into the block that is there.
    if (_log->document()->isEmpty()) {
        cursor.setBlockFormat(block);
        cursor.setBlockCharFormat(format);
    } else {
        cursor.insertBlock(block, format);
    }
    cursor.insertText(line, format);
    // The document drops its oldest line past the limit by itself.
    if (!_scrollTimer.isActive())
        _scrollTimer.start();
    emit changed();
}

void UsbFlashScreen::scrollLogToEnd()
{
    // A log that is not on show is left where it is; the next line that arrives while it is
    // visible brings it to the end.
    if (!_log->isVisible())
        return;
    QScrollBar* bar = _log->verticalScrollBar();
    // No start value is set, so the movement begins wherever the bar stands. The end is the
    // maximum at this moment; lines that arrive during the animation start the timer again and get
    // a scroll of their own. The animation deletes itself when it stops.
    auto* animation = new QPropertyAnimation(bar, "value", this);
    animation->setDuration(kScrollAnimationMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setEndValue(bar->maximum());
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void UsbFlashScreen::clearLog()
{
    // The stored lines and the text on show are emptied together, so that neither holds lines the
    // other has lost.
    _logLines.clear();
    _log->clear();
    emit changed();
}

// ---- Work ----

void UsbFlashScreen::back()
{
    // Leaving does not stop a flash: flash() holds the service and goes on without the page. The
    // signal below is sent whether or not the page sits in a PageStack.
    if (PageStack* stack = PageStack::of(this))
        stack->pop(this);
    emit backRequested();
}

// Runs once from the constructor and again for each press of Retry.
QCoro::Task<> UsbFlashScreen::initialize()
{
    QPointer<UsbFlashScreen> self(this);
    auto service = _service;
    // Both fields change before refresh(), so the page moves to the spinner at once and a retry
    // starts without the old error.
    _initializing = true;
    _error.reset();
    refresh();
    QCoro::Task<bool> starting = service->initialize();
    const bool ready = co_await std::move(starting);
    // The page may have been deleted during the wait, so no member may be touched before this
    // check. The coroutines below repeat it after their own waits for the same reason.
    if (!self)
        co_return;
    _initializing = false;
    if (!ready) {
        _error = usbRecoveryInitFailureText(service->initFailure);
        // The tips speak of the connection, the cable and a restart. They are hidden when the
        // failure is that the tool cannot run.
        _troubleshooting->setVisible(service->initFailure != UsbFlashInitFailure::toolCannotRun);
    }
    refresh();
    if (ready) {
        // Neither call is awaited, so the scan and the image load run side by side. While no frame
        // size is chosen, loadImages() only clears the list and returns.
        scanPorts();
        loadImages();
    }
}

QCoro::Task<> UsbFlashScreen::scanPorts()
{
    // A second request during a scan is dropped, not queued. The flag is set before the first
    // wait, so two scans cannot overlap.
    if (_scanning)
        co_return;
    QPointer<UsbFlashScreen> self(this);
    auto service = _service;
    _scanning = true;
    refresh();
    QCoro::Task<QList<SerialPortInfo>> listing = service->listPorts();
    const QList<SerialPortInfo> ports = co_await std::move(listing);
    if (!self)
        co_return;
    _ports = ports;
    _scanning = false;
    // A chosen port that has gone takes its chip facts with it. What counts as the same port is
    // decided by the comparison of SerialPortInfo, not by the name alone.
    if (_selectedPort && !_ports.contains(*_selectedPort)) {
        _selectedPort.reset();
        _chipFacts.reset();
        _chipFactsPort.reset();
    }
    // A port is picked only if none is chosen, so a rescan keeps the user's choice. With A and B
    // listed and B chosen, unplugging B clears the choice and A is taken; plugging B in again
    // leaves A.
    const bool pick = !_ports.isEmpty() && !_selectedPort;
    if (pick)
        _selectedPort = _ports.first();
    // The new selection is shown before the chip is read, since the read may take a while and can
    // end without facts.
    refresh();
    if (pick)
        readChipFacts();
}

void UsbFlashScreen::selectPort(const QString& name)
{
    // Looks up the full record by port name. A name that is not in the current list changes
    // nothing.
    for (const SerialPortInfo& port : _ports) {
        if (port.port == name) {
            _selectedPort = port;
            refresh();
            readChipFacts();
            return;
        }
    }
}

QCoro::Task<> UsbFlashScreen::refreshFirmwareCache()
{
    QPointer<UsbFlashScreen> self(this);
    // The cache outlives the page; the card follows it while the page is open.
    FirmwareCacheService& cache = _cache;
    // The download is started first and awaited only later. The redraw in between can then already
    // show it as running, and that redraw also starts the polling timer.
    QCoro::Task<bool> refreshing = cache.refreshCache();
    refreshCacheCard();
    co_await std::move(refreshing);
    if (self)
        refreshCacheCard();
}

QCoro::Task<> UsbFlashScreen::readChipFacts()
{
    if (!_selectedPort)
        co_return;
    // A copy, because the selection can change while the read waits. The answer is compared with
    // this name below.
    const QString port = _selectedPort->port;
    // A chip read is a second tool run on its port: never on the one a flash writes through.
    // Facts read from another port are not this one's.
    if (_flashPort == port) {
        if (_chipFactsPort != port) {
            _chipFacts.reset();
            _chipFactsPort.reset();
            refresh();
        }
        co_return;
    }
    QPointer<UsbFlashScreen> self(this);
    auto service = _service;
    // Counts the reads under way, on whatever port. flash() waits for this to reach zero before it
    // lets the tool write.
    ++_chipReads;
    QCoro::Task<std::optional<QMap<QString, QString>>> reading = service->readDeviceInfo(port);
    const std::optional<QMap<QString, QString>> facts = co_await std::move(reading);
    if (!self)
        co_return;
    // Has to come before the check of the port below: returning without it would leave the count
    // above zero, and flash() would wait without end.
    --_chipReads;
    // Facts of a port that is no longer chosen are not this port's.
    if (!_selectedPort || _selectedPort->port != port)
        co_return;
    // A read without result clears the earlier facts and their port together, so the chips vanish
    // and do not show values from an older read.
    _chipFacts = facts;
    _chipFactsPort = facts ? std::optional<QString>(port) : std::nullopt;
    refresh();
}

// An empty model is allowed: loadImages() then clears the offered list and the selected image.
void UsbFlashScreen::chooseFrameSize(const std::optional<QString>& model)
{
    if (_flashing)
        return;
    _frameSize = model;
    // Until the new list arrives, the images of the previous size are still offered and selected.
    // flash() guards against that gap by comparing the image's model with the chosen size.
    refresh();
    loadImages();
}

void UsbFlashScreen::selectImage(int index)
{
    // The combo box is filled in the order of _offered, so its index can be used directly. An
    // index outside the list is ignored and leaves the selection as it was.
    if (index < 0 || index >= _offered.size())
        return;
    _selectedImage = _offered[index];
    refresh();
}

QCoro::Task<> UsbFlashScreen::loadImages()
{
    if (!_frameSize) {
        _offered.clear();
        _selectedImage.reset();
        refresh();
        co_return;
    }
    QPointer<UsbFlashScreen> self(this);
    auto service = _service;
    // Kept for the comparison after the wait. If the user picks "10_inch" and then "13_inch", the
    // answer for the first finds another size in _frameSize and returns, leaving _loadingImages to
    // the second request.
    const QString size = *_frameSize;
    _loadingImages = true;
    refresh();
    QCoro::Task<QList<UsbFirmwareVersion>> fetching = service->fetchFirmwareVersions(size);
    const QList<UsbFirmwareVersion> list = co_await std::move(fetching);
    // A later choice of size wins; this answer is dropped.
    if (!self || _frameSize != size)
        co_return;
    _offered = usbRecoveryChoices(list, size);
    // Taken from the full list, before usbRecoveryChoices() made its selection. The message for an
    // empty list can so tell apart a list that came back empty and one in which nothing could be
    // offered.
    _listHadRows = !list.isEmpty();
    _loadingImages = false;
    // Each load selects the first image on offer, even if the user had picked another one before.
    _selectedImage = _offered.isEmpty() ? std::nullopt : std::optional<UsbFirmwareVersion>(_offered.first());
    refresh();
}

QCoro::Task<> UsbFlashScreen::flash()
{
    // The last test covers a change of size whose list has not arrived yet: with "13_inch" chosen
    // and an image for "10_inch" still selected, nothing is started.
    if (_flashing || !_selectedPort || !_selectedImage || !_frameSize || _selectedImage->displayModel != *_frameSize)
        co_return;
    QPointer<UsbFlashScreen> self(this);
    // The service stays with this work until it ends, page or no page.
    auto service = _service;
    // A copy, so that choosing another image during the flash changes neither what is written nor
    // what the success dialog names.
    const UsbFirmwareVersion image = *_selectedImage;
    // The port at the moment of the press. It is the one used if the page is closed during the
    // download; while the page is open, the choice is read again afterwards.
    QString port = _selectedPort->port;
    // Set before the first wait, so that a second press returns at the check above and does not
    // start a second flash.
    _flashing = true;
    _progress = 0.0;
    _statusText = QStringLiteral("Starting...");
    _flashSucceeded = false;
    refresh();

    QCoro::Task<std::optional<QString>> downloading = service->downloadFirmware(image);
    const std::optional<QString> path = co_await std::move(downloading);
    if (self) {
        // Two ways to end here: the download gave no file, or the chosen port vanished in a scan
        // while it ran. _flashPort is not set yet, so only _flashing has to be taken back.
        if (!path || !_selectedPort) {
            // The log says why; the controls are usable again.
            if (path)
                appendLog(QStringLiteral("ERROR: No USB port selected; nothing was written"));
            _flashing = false;
            refresh();
            co_return;
        }
        // From here on the flash keeps this port, whatever is chosen or found meanwhile.
        port = _selectedPort->port;
        // Set before the loop below: from now on readChipFacts() turns down new reads on this
        // port, so only those already begun, and reads on other ports, can hold the loop up.
        _flashPort = port;
        // A chip read that began before the flash ends before the tool opens the port again.
        while (self && _chipReads > 0) {
            // The pause returns to the event loop, which the pending reads need in order to
            // finish; a loop without it would block them and itself. If the page closes meanwhile,
            // the guard ends the loop and the flash goes on.
            QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(20));
            co_await std::move(pause);
        }
    }
    // Needed for the case without a page, where the block above was skipped. With the page open, a
    // missing path has already returned there.
    if (!path)
        co_return;

    QCoro::Task<bool> flashing = service->flashFirmware(*path, port);
    const bool ok = co_await std::move(flashing);
    if (!self)
        co_return;
    _flashing = false;
    // Released after success and failure alike, or chip reads on this port would stay refused
    // after the flash.
    _flashPort.reset();
    _flashSucceeded = ok;
    if (ok)
        _statusText = QStringLiteral("Flash complete!");
    refresh();
    // Called after refresh(), so the page behind the dialog already shows the finished state.
    if (ok)
        showSuccess(image);
}

void UsbFlashScreen::showSuccess(const UsbFirmwareVersion& image)
{
    // A child of the page, so it goes away with the page if that is closed first; otherwise it
    // deletes itself when it is closed.
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("usbFlashSuccess"));
    dialog->setWindowTitle(QStringLiteral("Flash Successful!"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    dialog->setFixedWidth(420);
    dialog->setStyleSheet(
        QStringLiteral("#usbFlashSuccess { background: %1; }").arg(theme::rgba(theme::kPanelSurface, 1.0)));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 18);
    layout->setSpacing(12);
    auto* title = new QHBoxLayout;
    title->setSpacing(10);
    title->addWidget(look::iconLabel(QStringLiteral("check_circle"), colour(theme::kAccent), 28, dialog));
    title->addWidget(
        look::text(QStringLiteral("Flash Successful!"), theme::TextRole::TitleLarge, colour(theme::kText), dialog), 1);
    layout->addLayout(title);
    // The image that was written, whatever the list shows now.
    layout->addWidget(
        look::text(QStringLiteral("Firmware ") + image.displayName() + QStringLiteral(" has been installed."),
                   theme::TextRole::BodyMedium, colour(theme::kText), dialog));
    layout->addWidget(look::text(QStringLiteral("Your Tavelo is rebooting. Use the mobile app to set it up again."),
                                 theme::TextRole::BodyMedium, colour(theme::kText, 0.7), dialog));
    auto* done = new QPushButton(QStringLiteral("Done"), dialog);
    done->setObjectName(QStringLiteral("usbFlashSuccessDone"));
    done->setDefault(true);
    connect(done, &QPushButton::clicked, dialog, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(done);
    layout->addLayout(buttons);
    _success = dialog;
    // open() returns at once, unlike exec(), which would run an event loop of its own inside the
    // flash() coroutine and keep it from ending until the dialog is closed.
    dialog->open();
}

} // namespace tavelo
