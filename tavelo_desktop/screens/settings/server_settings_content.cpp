/*
 * Builds the server settings panel, where the user runs the server on this computer or connects
 * the app to a remote one. The choice shown (_remoteForm) and the mode the provider runs are
 * separate: the remote card only opens the form, and the provider switches after a successful
 * probe. Handlers change members such as _testing, _message and _expanded, then call redraw(),
 * which copies them into the widgets. Releases take a second path: loadHeadlessReleases() fetches
 * them and rebuildDeploymentBox() replaces their block. The coroutines check a QPointer after each
 * co_await, since the panel may be gone by then.
 */
#include "tavelo_desktop/screens/settings/server_settings_content.h"

#include "tavelo_desktop/logic/server_settings_rules.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/side_sheet.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/kept_secret.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

namespace tavelo {

namespace {

using theme::rgba;

constexpr int kFadeMs = 200;

// One colour gives both parts of the badge: opaque for the text and at 15% for the background. The
// caller keeps the returned label only if it must change it later.
QLabel* badge(const QString& text, QRgb colour, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 6px; padding: 1px 6px;"
                                        " font-size: 11px; font-weight: 600;")
                             .arg(rgba(colour, 1.0), rgba(colour, 0.15)));
    // Without the fixed policy a layout with spare room would stretch the coloured background
    // beyond the text.
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return label;
}

// The name becomes both the object name and the "#name" selector, so the background and border
// apply to this frame and are not inherited by the widgets inside it. The border colour also tints
// the fill, with the fill argument as its opacity: 0.03 gives a barely visible 3% tint.
QFrame* box(const QString& name, QRgb border, qreal fill, QWidget* parent)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }")
                             .arg(name, rgba(border, fill), rgba(border, 0.25)));
    return frame;
}

QToolButton* copyButton(const QString& tooltip, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    button->setIcon(theme::icon(QStringLiteral("content_copy"), QColor::fromRgba(theme::kAccent)));
    // With no icon the button would be blank, so it falls back to a text label.
    if (button->icon().isNull())
        button->setText(QStringLiteral("Copy"));
    return button;
}

// Fades a widget in or out over 200 ms; hidden once faded out.
void fade(QWidget* widget, bool in)
{
    // A widget has one graphics effect at a time and owns it: setting this one deletes whichever
    // effect an earlier fade left there.
    auto* effect = new QGraphicsOpacityEffect(widget);
    widget->setGraphicsEffect(effect);
    auto* animation = new QPropertyAnimation(effect, "opacity", widget);
    animation->setDuration(kFadeMs);
    animation->setStartValue(in ? 0.0 : 1.0);
    animation->setEndValue(in ? 1.0 : 0.0);
    QObject::connect(animation, &QPropertyAnimation::finished, widget, [widget, in] {
        // Hiding waits for the end of the animation, so until then a widget that is fading out
        // still counts as not hidden. Code that reads isHidden() sees the change only after
        // kFadeMs.
        if (!in)
            widget->hide();
        widget->setGraphicsEffect(nullptr); // drawn plainly once still
    });
    // A fade-in shows the widget before the animation starts, because a hidden widget would not be
    // painted during it.
    if (in)
        widget->show();
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// One line of text cut with "…" when it does not fit.
class ElidedLabel : public QLabel
{
public:
    using QLabel::QLabel;
    // A plain QLabel asks for the full width of its text as its minimum, which would push the row
    // wider instead of cutting the text. A minimum of 0 lets the layout squeeze the label, while
    // the height still comes from the font.
    QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }

protected:
    // Only the painted string is shortened; text() keeps the full value. The cut is worked out
    // from the current width on every paint, so resizing needs no extra handling.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, width()));
    }
};

} // namespace

// A choice of mode: icon, title, "Active" badge, description and a radio.
class ServerSettingsContent::ModeCard : public TappableFrame
{
public:
    // The card holds no decision of its own. A tap on the frame or on the radio only calls onTap;
    // the look changes when the panel's redraw() calls set(). Until that first call the icon is
    // empty and the badge has no meaningful state.
    ModeCard(const QString& name, const QString& icon, const QString& title, const QString& description,
             QWidget* parent)
        : TappableFrame(parent), _iconName(icon)
    {
        setObjectName(name);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(title);
        _icon = new QLabel(this);
        _icon->setFixedSize(24, 24);
        _title = styledLabel(title, theme::TextRole::TitleSmall, QColor::fromRgba(theme::kText), this, false);
        _active = badge(QStringLiteral("Active"), theme::kAccent, this);
        _active->setObjectName(QStringLiteral("activeBadge"));
        auto* description_ = styledLabel(description, theme::TextRole::BodySmall, QColor(255, 255, 255, 153), this);
        // Qt groups radio buttons by parent, and this one is alone in its card. The two cards
        // therefore do not exclude each other by themselves: redraw() must set both. Being alone
        // also lets set() uncheck it, which Qt refuses for the checked button of a larger
        // exclusive group.
        _radio = new QRadioButton(this);
        _radio->setFocusPolicy(Qt::NoFocus); // the card takes the focus
        _radio->setAccessibleName(title);
        // The radio takes its own mouse clicks, so they are passed on to the same handler as a tap
        // on the card. The clicked signal comes from user action and not from setChecked(), so
        // set() cannot start a mode change.
        QObject::connect(_radio, &QRadioButton::clicked, this, [this] {
            if (onTap)
                onTap();
        });
        auto* titleRow = new QHBoxLayout;
        titleRow->setSpacing(8);
        titleRow->addWidget(_title);
        titleRow->addWidget(_active);
        titleRow->addStretch(1);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        texts->addLayout(titleRow);
        texts->addWidget(description_);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(14, 12, 12, 12);
        layout->setSpacing(12);
        layout->addWidget(_icon, 0, Qt::AlignTop);
        layout->addLayout(texts, 1);
        layout->addWidget(_radio, 0, Qt::AlignVCenter);
    }

    // The two flags are independent. "selected" is the card chosen in the panel, "active" is the
    // mode the provider runs. With standalone running and the remote card just tapped, the remote
    // card gets set(true, false) and the standalone card set(false, true), so highlight and badge
    // sit on different cards.
    void set(bool selected, bool active)
    {
        const QRgb tint = selected ? theme::kAccent : theme::kText;
        // The selector is built from objectName(), so the name given to the constructor must be
        // set before this runs and must be usable as a style sheet id. The selected card has a 2px
        // accent border, the other a faint 1px one.
        setStyleSheet(QStringLiteral("#%1 { background: %2; border: %3px solid %4; border-radius: 12px; }")
                          .arg(objectName(), selected ? rgba(theme::kAccent, 0.10) : rgba(theme::kTileFill, 1.0),
                               selected ? QStringLiteral("2") : QStringLiteral("1"),
                               selected ? rgba(theme::kAccent, 1.0) : rgba(theme::kText, 0.12)));
        // The tint is part of the pixmap, so the icon is rendered again from its name whenever the
        // selection changes; this is why _iconName is kept.
        _icon->setPixmap(theme::icon(_iconName, QColor::fromRgba(tint)).pixmap(24, 24));
        TextStyle title = theme::textStyle(theme::TextRole::TitleSmall);
        title.color = selected ? QColor::fromRgba(theme::kAccent) : QColor::fromRgba(theme::kText);
        title.applyTo(_title);
        _active->setVisible(active);
        // Matching the radio to the panel's state is not a user choice, so its signals stay silent
        // until the end of this method.
        const QSignalBlocker quiet(_radio);
        _radio->setChecked(selected);
    }

    bool isSelected() const { return _radio->isChecked(); }
    // Asks isHidden() rather than isVisible(), because isVisible() is also false while a parent is
    // not on screen. This way the answer reflects the last set() even before the panel is shown.
    bool isActive() const { return !_active->isHidden(); }

private:
    QString _iconName;
    QLabel* _icon = nullptr;
    QLabel* _title = nullptr;
    QLabel* _active = nullptr;
    QRadioButton* _radio = nullptr;
};

// The panel opens on the mode the provider runs now. The provider is used for as long as the panel
// exists, including when the coroutines start their calls, so it has to outlive the panel.
ServerSettingsContent::ServerSettingsContent(ServerProvider& provider, std::function<void()> close,
                                             ServerSettingsOptions options, QWidget* parent)
    : QWidget(parent), _provider(provider), _close(std::move(close)), _options(std::move(options)),
      _nam(std::make_shared<QNetworkAccessManager>()), _remoteForm(provider.mode() == ServerMode::remote)
{
    setObjectName(QStringLiteral("serverSettings"));
    // Filling in a default here lets openDownloadUrl() call openUrl without checking it. A caller
    // can pass its own function to receive the link instead of the desktop's browser.
    if (!_options.openUrl)
        _options.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };

    // Header bar.
    auto* headerBar = new QFrame(this);
    headerBar->setObjectName(QStringLiteral("serverSettingsHeader"));
    headerBar->setStyleSheet(
        QStringLiteral("#serverSettingsHeader { border-bottom: 1px solid %1; }").arg(rgba(theme::kText, 0.08)));
    auto* headerLayout = new QHBoxLayout(headerBar);
    headerLayout->setContentsMargins(20, 14, 12, 14);
    headerLayout->setSpacing(10);
    headerLayout->addWidget(iconLabel(QStringLiteral("dns"), QColor::fromRgba(theme::kAccent), 22, headerBar));
    headerLayout->addWidget(styledLabel(QStringLiteral("Server Settings"), theme::TextRole::TitleMedium,
                                        QColor::fromRgba(theme::kText), headerBar, false),
                            1);
    auto* closeButton = new QToolButton(headerBar);
    closeButton->setObjectName(QStringLiteral("close"));
    closeButton->setAutoRaise(true);
    closeButton->setToolTip(QStringLiteral("Close"));
    closeButton->setAccessibleName(QStringLiteral("Close"));
    closeButton->setIcon(theme::icon(QStringLiteral("close")));
    closeButton->setIconSize(QSize(20, 20));
    connect(closeButton, &QToolButton::clicked, this, [this] {
        // The callback is optional: a panel built without one simply stays open when this button
        // is pressed.
        if (_close)
            _close();
    });
    headerLayout->addWidget(closeButton);

    // Scrolling body.
    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("serverSettingsBody"));
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(20, 16, 20, 24);
    bodyLayout->setSpacing(12);
    bodyLayout->addWidget(styledLabel(QStringLiteral("Choose how the app connects to your Tavelo server."),
                                      theme::TextRole::BodyMedium, QColor(255, 255, 255, 178), body));
    _standaloneCard = new ModeCard(
        QStringLiteral("standaloneCard"), QStringLiteral("computer"), QStringLiteral("Standalone"),
        QStringLiteral("Run the server on this computer. Your PC must stay on for frames to receive images."), body);
    // The returned task is dropped on purpose in handlers like this one. A QCoro task starts
    // running at once and continues after its handle is destroyed, so the switch completes even
    // though nobody waits for it.
    _standaloneCard->onTap = [this] { switchToStandalone(); };
    _remoteCard = new ModeCard(QStringLiteral("remoteCard"), QStringLiteral("cloud"), QStringLiteral("Remote Server"),
                               QStringLiteral("Connect to a Linux server or Raspberry Pi running 24/7."), body);
    _remoteCard->onTap = [this] { selectRemoteMode(); };
    bodyLayout->addWidget(_standaloneCard);
    bodyLayout->addWidget(_remoteCard);
    _form = buildRemoteForm();
    // Visibility is set directly here so the form already agrees with _remoteForm when redraw()
    // compares the two.
    _form->setVisible(_remoteForm);
    bodyLayout->addWidget(_form);
    bodyLayout->addWidget(buildStatusBlock());
    bodyLayout->addWidget(buildHelpBlock());
    bodyLayout->addWidget(buildDeployment());
    bodyLayout->addStretch(1);

    QScrollArea* scroll = verticalScroll(body, this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(headerBar);
    layout->addWidget(scroll, 1);

    // The URL starts from the provider; a stored key is never shown.
    _urlField->setText(_provider.remoteUrl().value_or(QString()));
    // This has to come last: redraw() writes to the cards, the form, the status block and the
    // deployment arrow, which are still null pointers until the builders above have run.
    redraw();
}

// Running coroutines are not cancelled here. They find their QPointer null when they resume and
// return without touching the panel.
ServerSettingsContent::~ServerSettingsContent() = default;

// Creates the URL and key fields, the message box and the two buttons, and stores them in members
// that redraw() and the coroutines use later. The message and the busy state are left for redraw()
// to set.
QWidget* ServerSettingsContent::buildRemoteForm()
{
    auto* form = box(QStringLiteral("remoteForm"), theme::kText, 0.03, this);
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(16, 14, 16, 16);
    layout->setSpacing(8);
    layout->addWidget(styledLabel(QStringLiteral("Remote Server Configuration"), theme::TextRole::TitleSmall,
                                  QColor::fromRgba(theme::kText), form));

    layout->addWidget(
        styledLabel(QStringLiteral("Server URL"), theme::TextRole::LabelMedium, QColor(255, 255, 255, 178), form));
    _urlField = new QLineEdit(form);
    _urlField->setObjectName(QStringLiteral("serverUrl"));
    _urlField->setPlaceholderText(QStringLiteral("http://192.168.1.50:9000"));
    _urlField->setAccessibleName(QStringLiteral("Server URL"));
    _urlField->addAction(theme::icon(QStringLiteral("link"), QColor(255, 255, 255, 138)), QLineEdit::LeadingPosition);
    layout->addWidget(_urlField);

    layout->addWidget(
        styledLabel(QStringLiteral("Server key"), theme::TextRole::LabelMedium, QColor(255, 255, 255, 178), form));
    _keyField = new QLineEdit(form);
    _keyField->setObjectName(QStringLiteral("serverKey"));
    _keyField->setEchoMode(QLineEdit::Password);
    // The style sheet property takes the masking character as a decimal code point, not as a
    // literal character.
    _keyField->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
    _keyField->setAccessibleName(QStringLiteral("Server key"));
    _keyField->addAction(theme::icon(QStringLiteral("key"), QColor(255, 255, 255, 138)), QLineEdit::LeadingPosition);
    layout->addWidget(_keyField);
    // Under the field, where it wraps: inside it the hint is wider than the sheet leaves it.
    QLabel* keyHint = styledLabel(QStringLiteral("From the server log, or localhost:PORT/pair on the server"),
                                  theme::TextRole::BodySmall, QColor(255, 255, 255, 138), form);
    keyHint->setObjectName(QStringLiteral("serverKeyHint"));
    layout->addWidget(keyHint);
    for (QLineEdit* field : {_urlField, _keyField})
        connect(field, &QLineEdit::returnPressed, this, [this] {
            // Enter in either field acts like Connect. Disabling the Connect button during a test
            // does not stop returnPressed, so the flag has to be checked here too.
            if (!_testing)
                connectToServer();
        });

    _messageBox = new QLabel(form);
    // redraw() styles this label through the "#message" selector, so the name here and the
    // selector there must change together.
    _messageBox->setObjectName(QStringLiteral("message"));
    _messageBox->setWordWrap(true);
    _messageBox->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(_messageBox);

    _test = new BusyButton(QStringLiteral("Test"), form);
    _test->setObjectName(QStringLiteral("test"));
    // Inside a dialog, an auto-default push button is clicked by Enter. That would start a second
    // action next to the returnPressed handler of the fields, so it is switched off for both
    // buttons.
    _test->setAutoDefault(false);
    _test->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; }"
                       "QPushButton:disabled { background: transparent; color: %3; border-color: %3; }")
            .arg(rgba(theme::kAccent, 1.0), rgba(theme::kAccent, 0.6), rgba(theme::kText, 0.38)));
    // The result is ignored because testConnection() puts its own outcome into _message; only
    // connectToServer() needs the returned value.
    connect(_test, &QPushButton::clicked, this, [this] { testConnection(); });
    _connect = new QPushButton(QStringLiteral("Connect"), form);
    _connect->setObjectName(QStringLiteral("connect"));
    _connect->setAutoDefault(false);
    _connect->setIcon(theme::icon(QStringLiteral("check"), QColor::fromRgba(theme::kOnAccent)));
    connect(_connect, &QPushButton::clicked, this, [this] { connectToServer(); });
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addWidget(_test, 1);
    buttons->addWidget(_connect, 1);
    layout->addSpacing(4);
    layout->addLayout(buttons);
    return form;
}

// Only lays out empty widgets; redraw() fills them from the provider. The block therefore shows
// the mode in use, not the card that happens to be selected.
QWidget* ServerSettingsContent::buildStatusBlock()
{
    auto* block = box(QStringLiteral("currentStatus"), theme::kText, 0.03, this);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(6);
    layout->addWidget(
        styledLabel(QStringLiteral("Current Status"), theme::TextRole::LabelMedium, QColor(255, 255, 255, 138), block));
    auto* modeRow = new QHBoxLayout;
    modeRow->setSpacing(8);
    _statusDot = new QLabel(block);
    _statusDot->setFixedSize(10, 10);
    _statusText = styledLabel(QString(), theme::TextRole::TitleSmall, QColor::fromRgba(theme::kText), block, false);
    _statusText->setObjectName(QStringLiteral("statusMode"));
    modeRow->addWidget(_statusDot);
    modeRow->addWidget(_statusText, 1);
    layout->addLayout(modeRow);
    _statusUrlRow = new QWidget(block);
    auto* urlRow = new QHBoxLayout(_statusUrlRow);
    urlRow->setContentsMargins(0, 0, 0, 0);
    urlRow->setSpacing(6);
    urlRow->addWidget(iconLabel(QStringLiteral("link"), QColor(255, 255, 255, 138), 14, _statusUrlRow));
    _statusUrl = new ElidedLabel(_statusUrlRow);
    _statusUrl->setObjectName(QStringLiteral("statusUrl"));
    monoFont(QColor(255, 255, 255, 153), MonoFontOptions::ofSize(12)).applyTo(_statusUrl);
    urlRow->addWidget(_statusUrl, 1);
    layout->addWidget(_statusUrlRow);
    return block;
}

QWidget* ServerSettingsContent::buildHelpBlock()
{
    auto* block = box(QStringLiteral("aboutPrivateCloud"), theme::kBlue, 0.06, this);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(8);
    layout->addWidget(styledLabel(QStringLiteral("About Private Cloud"), theme::TextRole::TitleSmall,
                                  QColor::fromRgba(theme::kBlue), block));
    struct HelpItem {
        QString icon;
        QString title;
        QString text;
    };
    const HelpItem items[] = {
        {QStringLiteral("computer"), QStringLiteral("Standalone"),
         QStringLiteral("Great for testing. Frames connect directly to this computer.")},
        {QStringLiteral("cloud"), QStringLiteral("Remote"),
         QStringLiteral("Connect to a headless server running 24/7. This app becomes a remote control.")},
    };
    for (const HelpItem& item : items) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(iconLabel(item.icon, QColor(255, 255, 255, 153), 16, block), 0, Qt::AlignTop);
        // The label is rendered as rich text for the bold title, so both parts are escaped: a "<"
        // or "&" in the wording would otherwise be read as markup.
        auto* text =
            styledLabel(QStringLiteral("<b>%1</b>: %2").arg(item.title.toHtmlEscaped(), item.text.toHtmlEscaped()),
                        theme::TextRole::BodySmall, QColor(255, 255, 255, 178), block);
        text->setTextFormat(Qt::RichText);
        row->addWidget(text, 1);
        layout->addLayout(row);
    }
    return block;
}

// The box has a fixed order: introduction at index 0, the replaceable releases block at index 1,
// the health check last. rebuildDeploymentBox() relies on that index, so a widget added above the
// releases means changing it there.
QWidget* ServerSettingsContent::buildDeployment()
{
    auto* section = new QWidget(this);
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* header = new TappableFrame(section);
    header->setObjectName(QStringLiteral("deployHeader"));
    header->setCursor(Qt::PointingHandCursor);
    header->setAccessibleName(QStringLiteral("Deploy Headless Server"));
    header->onTap = [this] { toggleDeployment(); };
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(4, 8, 4, 8);
    headerLayout->setSpacing(10);
    headerLayout->addWidget(iconLabel(QStringLiteral("rocket_launch"), QColor::fromRgba(theme::kAccent), 20, header));
    headerLayout->addWidget(styledLabel(QStringLiteral("Deploy Headless Server"), theme::TextRole::TitleSmall,
                                        QColor::fromRgba(theme::kText), header, false),
                            1);
    _deployArrow = new QLabel(header);
    _deployArrow->setFixedSize(20, 20);
    headerLayout->addWidget(_deployArrow);
    layout->addWidget(header);

    _deployBox = box(QStringLiteral("deployBox"), theme::kText, 0.03, section);
    _deployBoxLayout = new QVBoxLayout(_deployBox);
    _deployBoxLayout->setContentsMargins(16, 14, 16, 16);
    _deployBoxLayout->setSpacing(10);
    _deployBoxLayout->addWidget(
        styledLabel(QStringLiteral("Run Tavelo Server 24/7 on a Linux machine, Raspberry Pi, or in Docker."),
                    theme::TextRole::BodySmall, QColor(255, 255, 255, 178), _deployBox));

    // What follows the releases, always: the health check.
    auto* health = box(QStringLiteral("healthCheck"), theme::kText, 0.04, _deployBox);
    auto* healthLayout = new QVBoxLayout(health);
    healthLayout->setContentsMargins(12, 10, 8, 10);
    healthLayout->setSpacing(6);
    auto* healthTitle = new QHBoxLayout;
    healthTitle->setSpacing(8);
    healthTitle->addWidget(iconLabel(QStringLiteral("monitor_heart"), QColor::fromRgba(theme::kAccent), 16, health));
    healthTitle->addWidget(styledLabel(QStringLiteral("Health Check"), theme::TextRole::LabelLarge,
                                       QColor::fromRgba(theme::kText), health, false),
                           1);
    healthLayout->addLayout(healthTitle);
    auto* healthRow = new QHBoxLayout;
    auto* address = new QLabel(kHealthCheckAddress, health);
    address->setObjectName(QStringLiteral("healthAddress"));
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    monoFont(QColor(255, 255, 255, 204), MonoFontOptions::ofSize(12)).applyTo(address);
    auto* copy = copyButton(QStringLiteral("Copy"), health);
    copy->setObjectName(QStringLiteral("copyHealth"));
    connect(copy, &QToolButton::clicked, this,
            [this] { copyToClipboard(kHealthCheckAddress, QStringLiteral("Health endpoint")); });
    healthRow->addWidget(address, 1);
    healthRow->addWidget(copy);
    healthLayout->addLayout(healthRow);
    _deployBoxLayout->addWidget(health);
    // The section starts collapsed, and toggleDeployment() opens it. Content built while it is
    // hidden is not seen until then.
    _deployBox->hide();
    layout->addWidget(_deployBox);
    // Comes after the introduction and the health check have been added, so that inserting at
    // index 1 lands between them.
    rebuildDeploymentBox();
    return section;
}

// Throws the releases block away and builds it anew from _loadingReleases, _releases and
// _latestVersion. Call it after changing any of these; redraw() does not touch this block.
void ServerSettingsContent::rebuildDeploymentBox()
{
    if (_deployDynamic) {
        // Deletion waits for the event loop, so the old block is still in the layout when the new
        // one is inserted. Hiding it first makes the layout skip it, and the two never show
        // together.
        _deployDynamic->hide();
        _deployDynamic->deleteLater();
    }
    _deployDynamic = new QWidget(_deployBox);
    _deployDynamic->setObjectName(QStringLiteral("releases"));
    auto* layout = new QVBoxLayout(_deployDynamic);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    // Loading is tested first, so the spinner wins over whatever the list holds. The flag must be
    // cleared before the rebuild that is meant to show the results.
    if (_loadingReleases) {
        auto* spinner = new Spinner(20, _deployDynamic);
        spinner->setObjectName(QStringLiteral("releasesLoading"));
        layout->addWidget(spinner, 0, Qt::AlignHCenter);
    } else if (!_releases.isEmpty()) {
        const auto docker = std::find_if(_releases.cbegin(), _releases.cend(), [](const HeadlessRelease& release) {
            return release.platform == QLatin1String("docker");
        });
        // The first entry for "docker" becomes a command to copy. Without such an entry this part
        // is left out and the section starts with the binaries.
        if (docker != _releases.cend()) {
            auto* heading = new QHBoxLayout;
            heading->setSpacing(8);
            heading->addWidget(styledLabel(QStringLiteral("Docker (Recommended)"), theme::TextRole::LabelLarge,
                                           QColor::fromRgba(theme::kText), _deployDynamic, false));
            heading->addWidget(badge(QStringLiteral("x64 + ARM64"), theme::kBlue, _deployDynamic));
            heading->addStretch(1);
            layout->addLayout(heading);
            const QString command = dockerCommand(docker->downloadUrl);
            auto* commandBox = box(QStringLiteral("dockerCommandBox"), theme::kText, 0.05, _deployDynamic);
            auto* commandRow = new QHBoxLayout(commandBox);
            commandRow->setContentsMargins(8, 4, 4, 4);
            // A read-only line edit keeps a long command on one line that can be scrolled and
            // selected, where a label would wrap or widen the box.
            auto* commandText = new QLineEdit(command, commandBox);
            commandText->setObjectName(QStringLiteral("dockerCommand"));
            commandText->setReadOnly(true);
            // A line edit given text places its cursor at the end and scrolls there. Going back to
            // 0 shows the beginning of the command.
            commandText->setCursorPosition(0);
            commandText->setStyleSheet(
                QStringLiteral("QLineEdit { background: transparent; border: none; padding: 2px; }"));
            monoFont(QColor(255, 255, 255, 220), MonoFontOptions::ofSize(12)).applyTo(commandText);
            auto* copy = copyButton(QStringLiteral("Copy command"), commandBox);
            copy->setObjectName(QStringLiteral("copyDocker"));
            // The command is captured by value, because the local string is gone by the time of
            // the click.
            connect(copy, &QToolButton::clicked, this,
                    [this, command] { copyToClipboard(command, QStringLiteral("Docker command")); });
            commandRow->addWidget(commandText, 1);
            commandRow->addWidget(copy);
            layout->addWidget(commandBox);
        }

        auto* binaryHeading = new QHBoxLayout;
        binaryHeading->setSpacing(8);
        binaryHeading->addWidget(styledLabel(QStringLiteral("Download Binary"), theme::TextRole::LabelLarge,
                                             QColor::fromRgba(theme::kText), _deployDynamic, false));
        // The version may be unknown, in which case the heading stands without a badge. A version
        // of "1.4.0" is shown as "v1.4.0".
        if (_latestVersion) {
            auto* version = badge(QStringLiteral("v") + *_latestVersion, theme::kAccent, _deployDynamic);
            version->setObjectName(QStringLiteral("latestVersion"));
            binaryHeading->addWidget(version);
        }
        binaryHeading->addStretch(1);
        layout->addLayout(binaryHeading);

        auto* downloads = new QGridLayout;
        downloads->setSpacing(8);
        // Counts the buttons placed, not the entries read, so the skipped docker entry leaves no
        // gap in the two-column grid. For docker, A, B, C the cells are A (0,0), B (0,1) and C
        // (1,0).
        int index = 0;
        for (const HeadlessRelease& release : std::as_const(_releases)) {
            if (release.platform == QLatin1String("docker"))
                continue;
            const PlatformDisplay display = platformDisplay(release.platform);
            // The button has no text of its own; its icon and label are child widgets in a layout.
            // That is why the accessible name is set by hand.
            auto* button = new QPushButton(_deployDynamic);
            button->setObjectName(QStringLiteral("download_") + release.platform);
            button->setAccessibleName(display.label);
            button->setToolTip(QStringLiteral("Download ") + display.label);
            button->setAutoDefault(false);
            button->setCursor(Qt::PointingHandCursor);
            button->setStyleSheet(
                QStringLiteral("QPushButton { background: %1; border: 1px solid %2; color: %3;"
                               " font-weight: 500; padding: 8px 10px; }")
                    .arg(rgba(theme::kTileFill, 1.0), rgba(theme::kText, 0.12), rgba(theme::kText, 1.0)));
            auto* inside = new QHBoxLayout(button);
            inside->setContentsMargins(10, 6, 10, 6);
            inside->setSpacing(8);
            inside->addWidget(iconLabel(display.icon, QColor::fromRgba(theme::kAccent), 18, button));
            auto* label =
                styledLabel(display.label, theme::TextRole::LabelLarge, QColor::fromRgba(theme::kText), button, false);
            label->setObjectName(QStringLiteral("platformLabel"));
            // Lets mouse events over the label through to the button, so the text is part of the
            // clickable area.
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
            inside->addWidget(label, 1);
            inside->addWidget(iconLabel(QStringLiteral("download"), QColor(255, 255, 255, 153), 16, button));
            // QPushButton works out its size from its own text and icon, which are empty here, and
            // ignores the inner layout. Without this minimum the row inside could be clipped.
            button->setMinimumHeight(inside->sizeHint().height());
            // Copied into the handler, so a click does not depend on the _releases entry still
            // being there.
            const QString url = release.downloadUrl;
            connect(button, &QPushButton::clicked, this, [this, url] { openDownloadUrl(url); });
            downloads->addWidget(button, index / 2, index % 2);
            ++index;
        }
        layout->addLayout(downloads);
    } else {
        // Shown for an empty list, which includes the time before the first load; at that point
        // the section is still collapsed.
        auto* note = box(QStringLiteral("noReleases"), theme::kOrange, 0.10, _deployDynamic);
        auto* noteRow = new QHBoxLayout(note);
        noteRow->setContentsMargins(12, 10, 12, 10);
        noteRow->setSpacing(8);
        noteRow->addWidget(iconLabel(QStringLiteral("info"), QColor::fromRgba(theme::kOrange), 16, note), 0,
                           Qt::AlignTop);
        auto* text = styledLabel(QStringLiteral("No headless releases available yet. Use Docker instead."),
                                 theme::TextRole::BodySmall, QColor::fromRgba(theme::kOrange), note);
        text->setObjectName(QStringLiteral("noReleasesText"));
        noteRow->addWidget(text, 1);
        layout->addWidget(note);
    }
    // Between the introduction and the health check.
    _deployBoxLayout->insertWidget(1, _deployDynamic);
}

// Brings the widgets in line with the members and the provider, and decides nothing itself. It can
// be called repeatedly, and has to be called after a change to _remoteForm, _message, _success,
// _testing or _expanded.
void ServerSettingsContent::redraw()
{
    const bool remote = _provider.mode() == ServerMode::remote;
    _standaloneCard->set(!_remoteForm, !remote);
    _remoteCard->set(_remoteForm, remote);

    // The form fades in and out with the remote choice.
    const bool formVisible = !_form->isHidden();
    // Fades only when the panel is on screen. During construction nothing is visible yet, so the
    // form takes its state at once instead of animating unseen.
    if (_remoteForm != formVisible && isVisible())
        fade(_form, _remoteForm);
    else if (_remoteForm != formVisible)
        _form->setVisible(_remoteForm);

    _messageBox->setVisible(_message.has_value());
    if (_message) {
        // _success matters only together with a message: it picks the accent colour or red. Code
        // that sets _message therefore sets _success as well.
        const QRgb colour = _success ? theme::kAccent : theme::kRed;
        _messageBox->setText(*_message);
        _messageBox->setStyleSheet(
            QStringLiteral("#message { background: %1; border: 1px solid %2; border-radius: 8px; padding: 8px 10px;"
                           " color: %3; }")
                .arg(rgba(colour, 0.12), rgba(colour, 0.5), rgba(colour, 1.0)));
    }
    _test->setBusy(_testing, QStringLiteral("Testing..."));
    if (!_testing)
        _test->setIcon(theme::icon(QStringLiteral("network_check"), QColor::fromRgba(theme::kAccent)));
    // Connect begins with a test of its own, which testConnection() refuses while another is
    // running.
    _connect->setEnabled(!_testing);

    _statusDot->setPixmap(QPixmap());
    // The label is 10 by 10 pixels, so a radius of 5 turns it into a circle.
    _statusDot->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 5px;").arg(rgba(remote ? theme::kBlue : theme::kAccent, 1.0)));
    _statusText->setText(remote ? QStringLiteral("Remote Server") : QStringLiteral("Standalone Mode"));
    const std::optional<QString> url = _provider.remoteUrl();
    // The provider can hold a URL while standalone mode is running, so having one is not enough:
    // the row appears only in remote mode with a URL that is not empty.
    _statusUrlRow->setVisible(remote && url && !url->isEmpty());
    _statusUrl->setText(url.value_or(QString()));
    // The label may cut a long address, so the tooltip carries it in full.
    _statusUrl->setToolTip(url.value_or(QString()));

    _deployArrow->setPixmap(
        theme::icon(_expanded ? QStringLiteral("keyboard_arrow_up") : QStringLiteral("keyboard_arrow_down"),
                    QColor(255, 255, 255, 153))
            .pixmap(20, 20));
}

// Probes the address in the form and shows the outcome, without changing the provider's mode.
// Returns true only for ProbeOutcome::ok. False covers an empty URL, a test already running, any
// other outcome, a thrown error and a panel closed during the probe.
QCoro::Task<bool> ServerSettingsContent::testConnection()
{
    const QString url = _urlField->text().trimmed();
    if (url.isEmpty()) {
        _message = QStringLiteral("Please enter a server URL");
        _success = false;
        redraw();
        co_return false;
    }
    // A second call leaves the message and flags of the running test alone and just reports false.
    if (_testing)
        co_return false;
    _testing = true;
    // Clears the previous result so that an old success or error is not shown while the new test
    // runs.
    _message.reset();
    redraw();

    const QString keyText = _keyField->text();
    // An empty field means "no key given" and is passed as nullopt, not as an empty string.
    const std::optional<QString> key = keyText.isEmpty() ? std::nullopt : std::optional<QString>(keyText);
    // While the coroutine is suspended the panel can be deleted, which sets this pointer to null.
    // The pointer lives in the coroutine's own frame, so reading it afterwards is valid even when
    // "this" no longer is.
    QPointer<ServerSettingsContent> self(this);
    ServerProvider& provider = _provider;
    // Stays empty if the probe throws. That separates a probe that finished, with whatever
    // outcome, from one that failed with an exception and left its text in "error".
    std::optional<ProbeOutcome> outcome;
    QString error;
    try {
        QCoro::Task<ProbeOutcome> probing = provider.probeRemote(url, key);
        outcome = co_await std::move(probing);
    } catch (const std::exception& failure) {
        error = QString::fromUtf8(failure.what());
    }
    if (!self)
        co_return false; // closed meanwhile: nothing shown, nothing stored
    // Comes after the check above because it writes to a member, and before redraw() so that the
    // buttons are released again.
    _testing = false;
    if (outcome) {
        _success = *outcome == ProbeOutcome::ok;
        _message = ServerProvider::probeOutcomeCopy(*outcome, addressPort(url));
    } else {
        _success = false;
        _message = friendlyConnectionError(error);
    }
    redraw();
    co_return _success;
}

// Runs in two stages: testConnection() first, and only if it returns true does the provider store
// the address and switch. When the test fails this method adds nothing, because the test has
// already shown its message.
QCoro::Task<> ServerSettingsContent::connectToServer()
{
    QPointer<ServerSettingsContent> self(this);
    QCoro::Task<bool> testing = testConnection();
    const bool tested = co_await std::move(testing);
    if (!tested || !self)
        co_return;
    const QString url = _urlField->text().trimmed();
    // The URL field stays editable during the test and may have been cleared since, so it is
    // checked again before anything is stored.
    if (url.isEmpty())
        co_return;
    // Stored as it was tested: the probe sends the key trimmed.
    const QString keyText = _keyField->text().trimmed();
    const std::optional<QString> key = keyText.isEmpty() ? std::nullopt : std::optional<QString>(keyText);
    ServerProvider& provider = _provider;
    QCoro::Task<SecretWriteResult> switching = provider.setRemoteUrl(url, key);
    const SecretWriteResult kept = co_await std::move(switching);
    if (!self)
        co_return; // the switch is made (or refused); the closed panel says nothing
    if (!kept) {
        // Nothing switched: the panel stays open with the key in its field for Connect again.
        _success = false;
        // Its way to save again is this panel's "Connect".
        _message = secretNotKeptTextFor(QStringLiteral("the server key"), kept.reason, _connect->text());
        redraw();
        co_return;
    }
    // The notice is requested while the panel is still in its window, as it uses the panel to find
    // the place to appear.
    WindowNotice::show(this, Notice::success(QStringLiteral("Connected to remote server")));
    redraw();
    // Closing is the last step because it may lead to the panel's deletion; no member may be used
    // after it.
    if (_close)
        _close();
}

// Needs no test, unlike the remote path. The provider switches first and the panel follows once
// that is done, so the remote form stays open until then. The panel itself is not closed.
QCoro::Task<> ServerSettingsContent::switchToStandalone()
{
    QPointer<ServerSettingsContent> self(this);
    ServerProvider& provider = _provider;
    QCoro::Task<> switching = provider.setStandalone();
    co_await std::move(switching);
    if (!self)
        co_return;
    _remoteForm = false;
    redraw();
    WindowNotice::show(this, Notice::success(QStringLiteral("Switched to standalone mode")));
}

// Changes only what the panel shows. The provider keeps its mode, and the Active badge stays where
// it is, until connectToServer() succeeds.
void ServerSettingsContent::selectRemoteMode()
{
    _remoteForm = true;
    redraw();
    // Follows redraw(), which makes the form visible; a field inside a hidden form could not take
    // the focus yet.
    _urlField->setFocus(Qt::OtherFocusReason);
}

// Opening fades in, closing hides at once. The arrow is updated through redraw().
void ServerSettingsContent::toggleDeployment()
{
    _expanded = !_expanded;
    if (_expanded)
        fade(_deployBox, true);
    else
        _deployBox->hide();
    redraw();
    // A list that has been loaded is kept, so opening the section again does not fetch it again.
    // If the result was empty, the next opening tries once more.
    if (_expanded && _releases.isEmpty())
        loadHeadlessReleases();
}

QCoro::Task<> ServerSettingsContent::loadHeadlessReleases()
{
    // Closing and reopening the section during a fetch would otherwise start a second one, as the
    // list is still empty.
    if (_loadingReleases)
        co_return;
    // The flag is set before the rebuild so that the rebuild shows the spinner. As the coroutine
    // runs up to its first suspension inside the tap, the "no releases" note is replaced before it
    // can be painted.
    _loadingReleases = true;
    rebuildDeploymentBox();
    QPointer<ServerSettingsContent> self(this);
    QCoro::Task<QList<HeadlessRelease>> loading =
        fetchHeadlessReleases(_nam, _options.backend, _options.releaseTimeoutMs);
    const QList<HeadlessRelease> releases = co_await std::move(loading);
    if (!self)
        co_return;
    _releases = releases;
    // The heading's version is taken from the first entry, so it depends on the order of the
    // fetched list. An empty list has no first entry and leaves _latestVersion as it was.
    if (!_releases.isEmpty())
        _latestVersion = _releases.first().version;
    _loadingReleases = false;
    rebuildDeploymentBox();
    // Emitted after the rebuild, and also for an empty result, so a listener finds the finished
    // widgets and not the spinner.
    emit releasesChanged();
}

// The label names what was copied and appears only in the notice; the clipboard gets the text
// alone.
void ServerSettingsContent::copyToClipboard(const QString& text, const QString& label)
{
    QGuiApplication::clipboard()->setText(text);
    WindowNotice::show(this, Notice::copied(label));
}

void ServerSettingsContent::openDownloadUrl(const QString& url)
{
    // Strict parsing rejects a malformed address instead of trying to repair it.
    const QUrl parsed(url, QUrl::StrictMode);
    const bool web = parsed.scheme() == QLatin1String("https") || parsed.scheme() == QLatin1String("http");
    if (!parsed.isValid() || !web || parsed.host().isEmpty())
        return;
    _options.openUrl(parsed);
}

// Opens the panel in a side sheet and returns the sheet. The panel needs its close callback when
// it is constructed, but the sheet is created from the finished panel, so the callback reads the
// sheet from a shared slot that is filled afterwards.
SideSheet* showServerSettingsSideSheet(QWidget* anyWidgetInWindow, ServerProvider& provider,
                                       ServerSettingsOptions options)
{
    // The panel's close callback closes its sheet, once the sheet exists.
    auto sheetRef = std::make_shared<QPointer<SideSheet>>();
    auto* content = new ServerSettingsContent(
        provider,
        [sheetRef] {
            // The slot is null before the sheet is stored and becomes null again once the sheet is
            // deleted; in both cases closing does nothing.
            if (*sheetRef)
                (*sheetRef)->dismiss();
        },
        std::move(options));
    SideSheet* sheet = SideSheet::open(anyWidgetInWindow, content);
    *sheetRef = sheet;
    return sheet;
}

} // namespace tavelo
