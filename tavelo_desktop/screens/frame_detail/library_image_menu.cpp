/*
 * Builds a small modal dialog whose choices are rows that behave like push buttons, and reports
 * which one was taken. The constructor adds the rows that apply through _addEntry, which ties each
 * row's click to _choose. That stores the choice and accepts the dialog, while Cancel rejects it
 * and leaves the choice unset. The static ask makes the menu and waits for its result, so a caller
 * gets either a choice or nothing.
 */
#include "tavelo_desktop/screens/frame_detail/library_image_menu.h"

#include "tavelo_desktop/widgets/dialog_answer.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tavelo {

namespace {

constexpr int kWidth = 360;

// A choice drawn as a row (icon, title, the line under it) that is still a
// push button: it takes the focus, Enter and a click.
class MenuEntry : public QPushButton
{
public:
    using QPushButton::QPushButton;
    // The entry has no text or icon of its own, only child labels in a layout, so QPushButton's
    // own hint would be too small for the row. Without a layout it falls back to that hint.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }
    QSize minimumSizeHint() const override
    {
        return layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint();
    }
};

QColor textAt(qreal opacity)
{
    QColor colour = QColor::fromRgba(theme::kText);
    colour.setAlphaF(opacity);
    return colour;
}

} // namespace

LibraryImageMenu::LibraryImageMenu(const QString& title, bool pinned, bool offerFraming, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("libraryImageMenu"));
    setWindowTitle(title);
    setModal(true);
    setFixedWidth(kWidth);
    // The selector names the dialog's object name, so the background does not spread to the child
    // widgets; the two must stay equal.
    setStyleSheet(QStringLiteral("#libraryImageMenu { background: %1; }").arg(theme::rgba(theme::kPanelSurface, 1.0)));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 14);
    layout->setSpacing(4);
    auto* heading = new ElidedLabel(title, this);
    heading->setObjectName(QStringLiteral("libraryImageMenuTitle"));
    TextStyle headingStyle = theme::textStyle(theme::TextRole::TitleMedium);
    headingStyle.color = QColor::fromRgba(theme::kText);
    headingStyle.applyTo(heading);
    layout->addWidget(heading);
    layout->addSpacing(8);

    _addEntry(Choice::edit, QStringLiteral("tune"), theme::kAccent, QStringLiteral("Edit Enhancements"), QString());
    // `pinned` counts only when framing is offered: true with framing gives Edit and Unframe,
    // false with framing gives Edit and Frame, and without framing Edit stands alone either way.
    if (offerFraming) {
        if (pinned)
            _addEntry(Choice::unframe, QStringLiteral("cancel"), theme::kOrange, QStringLiteral("Unframe"),
                      QStringLiteral("Resume normal rotation"));
        else
            _addEntry(Choice::frame, QStringLiteral("wallpaper"), theme::kAccent, QStringLiteral("Frame This Photo"),
                      QStringLiteral("Show only this photo on frame"));
    }

    _cancel = new QPushButton(QStringLiteral("Cancel"), this);
    _cancel->setObjectName(QStringLiteral("libraryImageMenuCancel"));
    _cancel->setFlat(true);
    _cancel->setCursor(Qt::PointingHandCursor);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(_cancel);
    layout->addSpacing(6);
    layout->addLayout(buttons);

    // Edit is added first, so Enter takes it unless the focus has moved. Qt hands the focus over
    // once the window is active.
    if (!_entries.isEmpty())
        _entries.first().second->setFocus();
}

// Appends the row at the end of the dialog's layout, so that layout must exist already and the
// order of calls is the order on screen.
QPushButton* LibraryImageMenu::_addEntry(Choice choice, const QString& icon, QRgb colour, const QString& title,
                                         const QString& subtitle)
{
    auto* entry = new MenuEntry(this);
    entry->setObjectName(QStringLiteral("libraryImageMenuEntry"));
    // The title is painted by a child label, so a screen reader would find no text on the button
    // without this.
    entry->setAccessibleName(title);
    entry->setAccessibleDescription(subtitle);
    entry->setCursor(Qt::PointingHandCursor);
    // The border keeps its 1.5px in every state and only changes colour on focus, so the row's
    // contents do not shift.
    entry->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: 1.5px solid transparent;"
                                        " border-radius: 8px; }"
                                        "QPushButton:hover { background: %1; }"
                                        "QPushButton:focus { outline: none; border-color: %2; }")
                             .arg(theme::rgba(theme::kText, 0.08), theme::rgba(theme::kAccent, 0.8)));
    auto* row = new QHBoxLayout(entry);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(14);
    QLabel* symbol = iconLabel(icon, QColor::fromRgba(colour), 22, entry);
    // Mouse events pass through the icon and labels to the button, so the whole row acts as one
    // target.
    symbol->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(symbol, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    QLabel* name = styledLabel(title, theme::TextRole::BodyLarge, QColor::fromRgba(theme::kText), entry, false);
    name->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(name);
    if (!subtitle.isEmpty()) {
        QLabel* line = styledLabel(subtitle, theme::TextRole::BodySmall, textAt(0.6), entry, false);
        line->setObjectName(QStringLiteral("libraryImageMenuSubtitle"));
        line->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(line);
    }
    row->addLayout(texts, 1);
    connect(entry, &QPushButton::clicked, this, [this, choice] { _choose(choice); });
    layout()->addWidget(entry);
    _entries.append({choice, entry});
    return entry;
}

QPushButton* LibraryImageMenu::entry(Choice choice) const
{
    for (const auto& [offered, button] : _entries)
        if (offered == choice)
            return button;
    return nullptr;
}

// The choice is stored before accept(), because accepting emits the dialog's signals and a
// listener may read chosen() right then.
void LibraryImageMenu::_choose(Choice choice)
{
    _chosen = choice;
    accept();
}

// `title` is taken by value so that the coroutine keeps its own copy while suspended.
QCoro::Task<std::optional<LibraryImageMenu::Choice>> LibraryImageMenu::ask(QWidget* parent, QString title, bool pinned,
                                                                           bool offerFraming)
{
    auto* menu = new LibraryImageMenu(title, pinned, offerFraming, parent);
    // The lambda holds a bare pointer, so the menu must still exist when the choice is read.
    QCoro::Task<std::optional<Choice>> choosing = choiceOf(menu, [menu] { return menu->chosen(); });
    co_return co_await std::move(choosing);
}

} // namespace tavelo
