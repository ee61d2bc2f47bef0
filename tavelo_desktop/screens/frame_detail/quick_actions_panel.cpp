/*
 * Builds the panel of frame commands and keeps it in step with the Wi-Fi state held by the
 * controller. The constructor creates the widgets once; each changed signal then runs refresh,
 * which reads the controller, stores _connected and _onOtherFrame, and restyles the badge and
 * buttons from them. The texts for the badge and the other-frame line are worked out from those
 * two fields, so they are valid only after refresh has set them. Clicks go straight to the
 * callbacks in Actions, and one left empty does nothing.
 */
#include "tavelo_desktop/screens/frame_detail/quick_actions_panel.h"

#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_controller.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tavelo {

namespace {

// These sizes are used both to lay out the buttons and in wholeWidth, which adds them up again. A
// margin changed in one place alone would make that width wrong.
constexpr int kIconSize = 18;
constexpr int kActionLeft = 12;
constexpr int kActionRight = 10;
constexpr int kActionSpacing = 10;
constexpr int kSide = 16;

// Sets the alpha outright; the one already in color is dropped.
QColor faded(QRgb color, qreal opacity)
{
    QColor c = QColor::fromRgba(color);
    c.setAlphaF(opacity);
    return c;
}

} // namespace

QuickActionsPanel::QuickActionsPanel(FrameDetailController& controller, Actions actions, QWidget* parent)
    : QFrame(parent), _controller(controller), _actions(std::move(actions))
{
    setObjectName(QStringLiteral("quickActionsPanel"));
    setStyleSheet(QStringLiteral("#quickActionsPanel { background: %1; border: 1px solid %2; border-radius: 12px; }")
                      .arg(theme::rgba(theme::kTileFill, 0.6), theme::rgba(theme::kText, 0.08)));

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(iconLabel(QStringLiteral("bolt"), QColor::fromRgba(theme::kOrange), 18, this));
    header->addWidget(styledLabel(QStringLiteral("Quick Actions"), theme::TextRole::TitleSmall,
                                  QColor::fromRgba(theme::kText), this, false));
    header->addStretch(1);
    _status = new TappableFrame(this);
    _status->setObjectName(QStringLiteral("wifiBadge"));
    _status->setFixedSize(28, 28);
    _statusIcon = new QLabel(_status);
    // The 16 wide icon at offset 6 is centred in the 28 wide badge: 6 + 16 + 6 = 28.
    _statusIcon->setGeometry(6, 6, 16, 16);
    _status->onTap = [this] {
        // The badge acts as a second connect button, but only while disconnected; _connected is
        // read at the time of the tap, so it follows the last refresh.
        if (!_connected && _actions.onConnect)
            _actions.onConnect();
    };
    header->addWidget(_status);

    _connect = new QPushButton(theme::icon(QStringLiteral("wifi"), QColor::fromRgba(theme::kOnAccent)),
                               QStringLiteral("Connect to Frame"), this);
    _connect->setStyleSheet(filledButtonStyle(theme::kAccent, QStringLiteral("9px 14px"), 8, true));
    _connect->setCursor(Qt::PointingHandCursor);
    connect(_connect, &QPushButton::clicked, this, [this] {
        if (_actions.onConnect)
            _actions.onConnect();
    });

    _next = _buildActionButton(QStringLiteral("skip_next"), QStringLiteral("Next Photo"));
    _sleep = _buildActionButton(QStringLiteral("bedtime"), QStringLiteral("Sleep frame & resume schedule"));
    _powerOff = _buildActionButton(QStringLiteral("power_settings_new"), QStringLiteral("Power off frame…"));
    _art = _buildActionButton(QStringLiteral("wand_stars"), QStringLiteral("Generate Art"));
    // The lambda holds a copy of the function, so these four buttons keep the actions given at
    // construction. The badge and the connect button read _actions at each click instead.
    const auto call = [](const std::function<void()>& action) {
        return [action] {
            if (action)
                action();
        };
    };
    connect(_next, &QPushButton::clicked, this, call(_actions.onNextPhoto));
    connect(_sleep, &QPushButton::clicked, this, call(_actions.onSleep));
    connect(_powerOff, &QPushButton::clicked, this, call(_actions.onPowerOff));
    connect(_art, &QPushButton::clicked, this, call(_actions.onGenerateArt));

    auto* divider = new QFrame(this);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(theme::rgba(theme::kText, 0.08)));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kSide, 14, kSide, 16);
    column->setSpacing(8);
    column->addLayout(header);
    _otherFrame = styledLabel(QString(), theme::TextRole::BodySmall, QColor::fromRgba(theme::kOrange), this, true);
    _otherFrame->setObjectName(QStringLiteral("otherFrameLine"));
    column->addWidget(_otherFrame);
    column->addSpacing(4);
    column->addWidget(_connect);
    column->addWidget(_next);
    column->addWidget(_sleep);
    column->addWidget(_powerOff);
    column->addSpacing(4);
    column->addWidget(divider);
    column->addWidget(styledLabel(QStringLiteral("Toybox"), theme::TextRole::LabelSmall,
                                  QColor::fromRgba(qRgba(255, 255, 255, 110)), this, false));
    column->addWidget(_art);

    connect(&_controller, &FrameDetailController::changed, this, &QuickActionsPanel::refresh);
    // Must come last: refresh styles widgets made above and would meet null pointers earlier. It
    // also gives the panel its first state, before any change is signalled.
    refresh();
}

QPushButton* QuickActionsPanel::_buildActionButton(const QString& icon, const QString& label)
{
    auto* button = new QPushButton(this);
    // The button has no text of its own, and its size hint does not count the row placed inside
    // it, so the height has to be set here.
    button->setMinimumHeight(42);
    // The icon is drawn again in another colour whenever the state changes, so its name is kept on
    // the button for _styleAction to read.
    button->setProperty("iconName", icon);
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(kActionLeft, 0, kActionRight, 0);
    row->setSpacing(kActionSpacing);
    auto* iconView = new QLabel(button);
    iconView->setObjectName(QStringLiteral("actionIcon"));
    // A narrow rail cuts the longer labels with an ellipsis; the tooltip keeps the whole text.
    auto* text = new ElidedLabel(label, button);
    text->setObjectName(QStringLiteral("actionLabel"));
    auto* chevron = new QLabel(button);
    chevron->setObjectName(QStringLiteral("actionChevron"));
    // Without this the labels, which cover most of the button, could take the hover and clicks
    // meant for it.
    for (QLabel* part : std::initializer_list<QLabel*>{iconView, text, chevron})
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(iconView);
    row->addWidget(text, 1);
    row->addWidget(chevron);
    // Screen readers would otherwise find no name, because the label is a child widget and not the
    // button's text.
    button->setAccessibleName(label);
    return button;
}

void QuickActionsPanel::_styleAction(QPushButton* button, bool enabled, QRgb color)
{
    button->setEnabled(enabled);
    button->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // The icon, label and chevron are coloured by hand because the button's style sheet covers
    // just its own box. When disabled, the hover background is transparent too, so the button does
    // not react to the pointer.
    const QColor tone = enabled ? QColor::fromRgba(color) : faded(theme::kText, 0.4);
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 8px; }"
                                         "QPushButton:hover { background: %3; }")
                              .arg(enabled ? theme::rgba(color, 0.08) : QStringLiteral("transparent"),
                                   enabled ? theme::rgba(color, 0.45) : theme::rgba(theme::kText, 0.1),
                                   enabled ? theme::rgba(color, 0.16) : QStringLiteral("transparent")));
    // Finds the parts by the object names given in _buildActionButton. The results are used
    // without a null check, so a button made in any other way must not be passed in.
    auto* iconView = button->findChild<QLabel*>(QStringLiteral("actionIcon"));
    auto* text = button->findChild<QLabel*>(QStringLiteral("actionLabel"));
    auto* chevron = button->findChild<QLabel*>(QStringLiteral("actionChevron"));
    iconView->setPixmap(theme::iconPixmap(button->property("iconName").toString(), tone, kIconSize, this));
    chevron->setPixmap(theme::iconPixmap(QStringLiteral("chevron_right"), tone, kIconSize, this));
    TextStyle style = theme::textStyle(theme::TextRole::LabelLarge);
    style.color = tone;
    style.applyTo(text);
}

void QuickActionsPanel::refresh()
{
    // Only this frame's own access point takes its commands: on another
    // frame's, or on one that does not say which it is, only Bluetooth (which
    // finds the frame by its own name) still reaches it.
    _onOtherFrame = _controller.onOtherFramesAccessPoint() || _controller.onUnidentifiedAccessPoint();
    _connected = _controller.onThisFramesAccessPoint();
    const bool commands = _controller.canSendCommands();
    // The end of a session goes anywhere but another frame's access point.
    const bool sessionEnds = _connected || _controller.onUnidentifiedAccessPoint();

    // Being on this frame's access point wins over the orange warning, in the same order as in
    // statusTooltip. Plain disconnection uses the text colour, fainter at 0.08 instead of 0.2.
    const QRgb badge = _connected ? theme::kAccent : _onOtherFrame ? theme::kOrange : theme::kText;
    _status->setStyleSheet(QStringLiteral("#wifiBadge { background: %1; border-radius: 14px; }")
                               .arg(_connected || _onOtherFrame ? theme::rgba(badge, 0.2) : theme::rgba(badge, 0.08)));
    _statusIcon->setPixmap(
        theme::iconPixmap(QStringLiteral("wifi"),
                          _connected || _onOtherFrame ? QColor::fromRgba(badge) : faded(theme::kText, 0.4), 16, this));
    _status->setToolTip(statusTooltip());
    _status->setCursor(_connected ? Qt::ArrowCursor : Qt::PointingHandCursor);
    // The badge takes keyboard focus only while tapping it does something.
    _status->setFocusPolicy(_connected ? Qt::NoFocus : Qt::StrongFocus);
    _otherFrame->setText(otherFrameText());
    _otherFrame->setVisible(_onOtherFrame);

    // The connect button follows canSendCommands and not _connected, so it is offered exactly when
    // Next, Power off and Generate Art are disabled. Sleep follows its own, wider condition and
    // can be enabled beside it.
    _connect->setVisible(!commands);
    _styleAction(_next, commands, theme::kAccent);
    _styleAction(_sleep, sessionEnds, theme::kAccent);
    _styleAction(_powerOff, commands, theme::kError);
    _styleAction(_art, commands, theme::kAccent);
}

QString QuickActionsPanel::otherFrameText() const
{
    if (!_onOtherFrame)
        return {};
    // An access point that does not identify itself is handled first, as there is no frame name to
    // put in the other line.
    if (_controller.onUnidentifiedAccessPoint())
        return unidentifiedFrameLine();
    return onOtherFrameLine(_controller.otherFrameName());
}

// The width at which no action label is cut. It measures the full text, not the shortened one on
// screen, so the result does not depend on the present width. The fixed parts add up to 114; a
// longest label of 200, plus one pixel of slack, gives 315.
int QuickActionsPanel::wholeWidth() const
{
    int widest = 0;
    for (const QPushButton* button : {_next, _sleep, _powerOff, _art}) {
        const auto* text = button->findChild<ElidedLabel*>(QStringLiteral("actionLabel"));
        widest = std::max(widest, text->fontMetrics().horizontalAdvance(text->fullText()) + 1);
    }
    // The panel's and the button's borders, the icon and the chevron around the label.
    return 2 * kSide + 2 + 2 + kActionLeft + kIconSize + 2 * kActionSpacing + widest + kIconSize + kActionRight;
}

QString QuickActionsPanel::statusTooltip() const
{
    if (_connected)
        return QStringLiteral("Connected");
    if (_onOtherFrame)
        return otherFrameText() + QStringLiteral("\nTap to connect to ") + _controller.frame().displayName();
    return QStringLiteral("Disconnected\nTap to connect");
}

} // namespace tavelo
