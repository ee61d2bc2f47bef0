/*
 * Draws a frame's photo sources as cards, in one section for the sources set up on this computer
 * and in another for those a remote photo server lists. The owner hands both lists to setSources,
 * and the section rebuilds its body from them: the frame's own entries first, then the general
 * sources that no entry replaces. Clicks change nothing in the section itself; they go out through
 * the callbacks in `_actions`, either directly or after a choice in a picker dialog, and a result
 * becomes visible when the owner calls setSources again. The local section rebuilds on every such
 * call, the remote one only when its data differs. Both share the chips, badges, wrapping and
 * pickers, which take their texts and colours from the two tables near the top.
 */
#include "tavelo_desktop/screens/frame_detail/sources_section.h"

#include "tavelo_desktop/logic/remote_library.h"

#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/flow_layout.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/toggle_switch.h"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace tavelo {

namespace {

// The sources' heading: a stack of pictures, told apart from the photo library's icon.
const QString kCollectionsIcon = QStringLiteral("burst_mode");

// Opaque colours in QRgb's AARRGGBB order, for the looks the theme has no name for. Fainter
// versions are made where they are used, through theme::rgba with an opacity.
constexpr QRgb kGrey = 0xFF9E9E9E;
constexpr QRgb kIndigo = 0xFF7986CB;
constexpr QRgb kDeepPurple = 0xFF9575CD;
constexpr QRgb kPurple = 0xFFBA68C8;
constexpr QRgb kGreen = 0xFF81C784;
constexpr QRgb kBrown = 0xFFBCAAA4;

// How one time-of-day hint looks. `hint` is the stored value and is compared exactly; the rest is
// for display. A card's chip uses the short `chip` text, such as "AM", while the picker has room
// for "Morning (6am-12pm)".
struct HintLook {
    const char* hint;
    const char* pickerLabel;
    const char* chip;
    const char* tooltip;
    const char* chipIcon;
    const char* pickerIcon;
    QRgb colour;
};

// The rows appear in the picker in this order, and the first one also serves hints the table
// doesn't know, so "anytime" has to stay at the top. The hours are label text; no code here
// calculates with them.
const HintLook kHints[] = {
    {"anytime", "Anytime", "Anytime", "Anytime", "schedule", "all_inclusive", kGrey},
    {"morning", "Morning (6am-12pm)", "AM", "Morning", "wb_sunny", "wb_sunny", theme::kAmber},
    {"daytime", "Daytime (6am-6pm)", "Day", "Daytime", "light_mode", "light_mode", theme::kOrange},
    {"evening", "Evening (6pm-12am)", "PM", "Evening", "bedtime", "bedtime", kIndigo},
    {"nighttime", "Nighttime (6pm-6am)", "Night", "Nighttime", "dark_mode", "dark_mode", kDeepPurple},
};

// Finds the row by exact, case-sensitive comparison. The reference points into the static table,
// so callers may keep it. For an unknown hint such as "noon" the card's chip reads "Anytime", but
// the picker marks no option, since it compares the raw text.
const HintLook& hintLook(const QString& hint)
{
    for (const HintLook& look : kHints)
        if (hint == QLatin1String(look.hint))
            return look;
    return kHints[0]; // any other stored hint reads as "Anytime"
}

// How one sort mode looks: `title` and `subtitle` for the picker, the shorter `chip` for a card.
// Unlike the hints, one icon serves both places.
struct SortLook {
    SortMode mode;
    const char* title;
    const char* subtitle;
    const char* chip;
    const char* icon;
    QRgb colour;
};

// Also the order in the picker. The first row is what sortLook falls back to, so moving it changes
// how an unlisted mode is shown.
const SortLook kSorts[] = {
    {SortMode::lru, "Rotate All", "Shows each photo before repeating", "Rotate", "sync", theme::kBlue},
    {SortMode::random, "Shuffle", "Random order, shows all before repeat", "Shuffle", "shuffle", kPurple},
    {SortMode::newestFirst, "Newest First", "Most recent photos first", "Newest", "arrow_upward", kGreen},
    {SortMode::oldestFirst, "Oldest First", "Oldest photos first", "Oldest", "arrow_downward", kBrown},
};

// A mode without a row is shown as "Rotate All" rather than failing; a newly added SortMode needs
// a row in the table to get its own chip and picker option.
const SortLook& sortLook(SortMode mode)
{
    for (const SortLook& look : kSorts)
        if (look.mode == mode)
            return look;
    return kSorts[0];
}

QString str(const char* text) { return QString::fromUtf8(text); }

// A small tinted chip: the colour at 15 % behind its icon and text.
QToolButton* chip(const QString& icon, const QString& text, QRgb colour, const QString& tooltip, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setIcon(theme::icon(icon, QColor::fromRgba(colour)));
    button->setIconSize(QSize(14, 14));
    button->setText(text);
    button->setToolTip(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    // The background carries the colour's opacity, whereas name() gives plain #rrggbb, so icon and
    // text stay solid on the tint.
    button->setStyleSheet(QStringLiteral("QToolButton { background: %1; color: %2; border: none; border-radius: 10px;"
                                         " padding: 2px 8px; font-size: 11px; font-weight: 600; }")
                              .arg(theme::rgba(colour, 0.15), QColor::fromRgba(colour).name()));
    return button;
}

// A picker dialog: its title, an optional line under it, then the choices.
QDialog* pickerDialog(QWidget* owner, const QString& title, const QString& subtitle, const QString& name)
{
    // The dialog belongs to the owner's top-level window, not to a card, so a rebuild of the
    // section while it is open does not take it away. It is returned without being shown: the
    // caller adds its options to the layout and then calls open(). It deletes itself on closing,
    // so the returned pointer is good only until then.
    auto* dialog = new QDialog(owner->window());
    dialog->setObjectName(name);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    dialog->setMinimumWidth(360);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(20, 18, 20, 18);
    column->setSpacing(6);
    QLabel* heading = styledLabel(title, theme::TextRole::TitleMedium, QColor::fromRgba(theme::kText), dialog);
    heading->setObjectName(QStringLiteral("pickerTitle"));
    column->addWidget(heading);
    // Without a subtitle no label is made, which avoids an empty line's height above the options.
    if (!subtitle.isEmpty()) {
        QColor dim = QColor::fromRgba(theme::kText);
        dim.setAlphaF(0.6);
        QLabel* line = styledLabel(subtitle, theme::TextRole::BodySmall, dim, dialog);
        line->setObjectName(QStringLiteral("pickerSubtitle"));
        column->addWidget(line);
    }
    column->addSpacing(6);
    return dialog;
}

QLabel* badge(const QString& text, QRgb colour, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // Fixed in both directions, so a name row with spare width gives that width to something else
    // and the badge stays tight around its text.
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    label->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 6px; padding: 1px 6px;"
                                        " font-size: 10px; font-weight: 600;")
                             .arg(theme::rgba(colour, 0.2), QColor::fromRgba(colour).name()));
    return label;
}

// A source's name the user gave it, cut with an ellipsis to the room it gets (the tooltip has it whole).
QLabel* sourceNameLabel(const QString& text, const QColor& colour, QWidget* card)
{
    // ElidedLabel may draw a shortened text, so the whole name is also given as tooltip and as
    // accessible name. A screen reader then reads the name rather than the cut.
    auto* name = new ElidedLabel(text, card);
    name->setObjectName(QStringLiteral("sourceName"));
    name->setToolTip(text);
    name->setAccessibleName(text);
    TextStyle style = theme::textStyle(theme::TextRole::BodyLarge);
    style.color = colour;
    style.applyTo(name);
    return name;
}

// A centred icon, title and hint where a section has nothing to list.
QWidget* emptyState(QWidget* parent, const QString& icon, const QString& title, const QString& hint)
{
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("sourcesEmpty"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 12, 0, 12);
    column->setSpacing(6);
    QColor dim = QColor::fromRgba(theme::kText);
    dim.setAlphaF(0.5);
    column->addWidget(iconLabel(icon, dim, 36, box), 0, Qt::AlignHCenter);
    QLabel* heading = styledLabel(title, theme::TextRole::TitleSmall, QColor::fromRgba(theme::kText), box);
    heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(heading);
    QLabel* line = styledLabel(hint, theme::TextRole::BodySmall, dim, box);
    line->setAlignment(Qt::AlignHCenter);
    column->addWidget(line);
    return box;
}

// A card's texts with its chips beside them while the card is wide enough for
// both, else under them: a narrow window wraps the card, it never cuts a word
// or squeezes a chip.
class ChipsBesideOrUnder : public QObject
{
public:
    // The card is the parent, so this helper is deleted along with it and nobody has to store a
    // pointer to it. `textsWidth` is measured once: cards are replaced on a change, not
    // relabelled, so it stays right for the card's life.
    ChipsBesideOrUnder(QWidget* card, QBoxLayout* middle, QWidget* chips, int textsWidth)
        : QObject(card), _middle(middle), _chips(chips), _textsWidth(textsWidth)
    {
        card->installEventFilter(this);
    }

    // Only watches: the event goes on to the card as usual. A burst of resizes, as when a window
    // edge is dragged, leads to one arrange() per turn of the event loop, because `_pending` holds
    // back further calls until it has run.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The card's layout takes its new width only after this event: decide once it has.
        if ((event->type() == QEvent::Resize || event->type() == QEvent::Show) && !_pending) {
            _pending = true;
            // Queued with this object as its context, so Qt drops the call if the card is deleted
            // before it runs.
            QMetaObject::invokeMethod(
                this, [this] { arrange(); }, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // Chooses the direction from the room the layout really got. With texts of 180, spacing of 10
    // and chips 130 wide the limit is 320: at 320 they stand side by side, at 319 the chips move
    // below.
    void arrange()
    {
        _pending = false;
        const int room = _middle->geometry().width();
        // A width of zero or less means the layout has not been placed yet; the row form is kept
        // until a real width is known.
        const bool beside = room <= 0 || room >= _textsWidth + _middle->spacing() + _chips->sizeHint().width();
        const QBoxLayout::Direction direction = beside ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
        // Nothing is touched when the direction is already right. Changing it lays the card out
        // again, which can resize the card and bring another event back here.
        if (_middle->direction() != direction) {
            _middle->setDirection(direction);
            // Beside the texts the chips are centred on the card's height; under them they line up
            // with the left edge of the texts.
            _middle->setAlignment(_chips, beside ? Qt::AlignVCenter : Qt::AlignLeft);
        }
    }

    QBoxLayout* _middle;
    QWidget* _chips;
    int _textsWidth;
    bool _pending = false;
};

// The width a widget's text takes on one line, whole.
int wholeWidth(const QWidget* widget)
{
    // ElidedLabel has to be asked first: it is a QLabel as well, so the next test would also match
    // it and would measure its text() instead of the full name. The 2 extra pixels are slack
    // against a text that would only just fit.
    if (const auto* elided = qobject_cast<const ElidedLabel*>(widget))
        return elided->fontMetrics().horizontalAdvance(elided->fullText()) + 2;
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return label->fontMetrics().horizontalAdvance(label->text()) + 2;
    // Any other widget counts with the width it asks for itself.
    return widget->sizeHint().width();
}

// The width a card's texts take on one line each: the widest of its lines.
int oneLineWidth(QLayout* texts)
{
    // Takes the widest line, not the sum of lines. With a name row of 172, a hint line of 210 and
    // a folder path of 400 marked "mayCut", the result is 210: the path is left out because it may
    // be shortened, and a long one would otherwise push the chips down on nearly any card.
    int widest = 0;
    for (int i = 0; i < texts->count(); ++i) {
        QLayoutItem* item = texts->itemAt(i);
        if (QLayout* inner = item->layout()) {
            // A row of labels side by side: their widths add up.
            int sum = 0;
            // Stretches and spacers have no widget and add nothing. The spacing is added once per
            // widget, one more than there are gaps: 90 and 70 with a spacing of 6 give 172 rather
            // than 166, so the estimate errs towards wrapping early.
            for (int j = 0; j < inner->count(); ++j)
                if (QWidget* widget = inner->itemAt(j)->widget())
                    sum += wholeWidth(widget) + inner->spacing();
            widest = std::max(widest, sum);
        } else if (QWidget* widget = item->widget(); widget && !widget->property("mayCut").toBool()) {
            widest = std::max(widest, wholeWidth(widget));
        }
    }
    return widest;
}

// A card's texts and its chips, side by side or the chips under the texts as its width allows.
void addTextsAndChips(QWidget* card, QHBoxLayout* row, QVBoxLayout* texts, const QList<QWidget*>& chipButtons)
{
    // The texts must be complete before this call, because their width is measured here for the
    // wrapping. It appends to the card's `row`, so what the caller adds before it stands to the
    // left and what it adds afterwards stands to the right.
    auto* chips = new QWidget(card);
    chips->setObjectName(QStringLiteral("sourceChips"));
    auto* chipRow = new QHBoxLayout(chips);
    chipRow->setContentsMargins(0, 0, 0, 0);
    chipRow->setSpacing(10);
    for (QWidget* button : chipButtons) {
        // Fixed sizes on the buttons, and on their container below, keep the layout from squeezing
        // them; when room runs out the whole group moves instead.
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        chipRow->addWidget(button);
    }
    chips->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* middle = new QBoxLayout(QBoxLayout::LeftToRight);
    middle->setSpacing(10);
    // The texts get the spare width through their stretch of 1, which leaves the chips at the
    // right end of the middle part.
    middle->addLayout(texts, 1);
    middle->addWidget(chips, 0, Qt::AlignVCenter);
    row->addLayout(middle, 1);
    // Not a leak: the helper is a child of `card` and installs itself as its event filter.
    new ChipsBesideOrUnder(card, middle, chips, oneLineWidth(texts));
}

// Under an entry card's name: its folder line; after the texts, the time and
// sort chips (under them on a narrow card) and the switch. Both sections'
// entry cards share this row.
void addEntryControls(QWidget* card, QHBoxLayout* row, QVBoxLayout* texts, const FrameSourceConfig& entry,
                      const std::function<void()>& onTime, const std::function<void()>& onSort,
                      const std::function<void()>& onToggle)
{
    // No path and an empty path are treated alike: no line is added. The folder line goes in
    // before addTextsAndChips, so that the texts are complete when they are measured.
    if (const std::optional<QString> folder = entry.folderPath(); folder && !folder->isEmpty()) {
        QColor dim = QColor::fromRgba(theme::kText);
        dim.setAlphaF(0.5);
        auto* path = new ElidedLabel(*folder, card);
        path->setObjectName(QStringLiteral("sourceFolder"));
        path->setProperty("mayCut", true); // a long path is cut, its tooltip whole
        TextStyle style = theme::textStyle(theme::TextRole::BodySmall);
        style.color = dim;
        style.applyTo(path);
        path->setToolTip(*folder);
        texts->addWidget(path);
    }

    const HintLook& hint = hintLook(entry.timeHint);
    // The chip shows the short form and the tooltip the full one: for "nighttime" they are "Night"
    // and "Show: Nighttime".
    QToolButton* time = chip(str(hint.chipIcon), str(hint.chip), hint.colour,
                             QStringLiteral("Show: ") + str(hint.tooltip) + QStringLiteral("\nTap to change"), card);
    time->setObjectName(QStringLiteral("timeChip"));
    // The handlers are copied into the connections, so the references passed in need to live only
    // for this call. With `card` as context, the connections end when the card is deleted.
    QObject::connect(time, &QToolButton::clicked, card, onTime);
    const SortLook& sort = sortLook(entry.sortMode);
    QToolButton* order = chip(str(sort.icon), str(sort.chip), sort.colour,
                              QStringLiteral("Sort: ") + str(sort.title) + QStringLiteral("\nTap to change"), card);
    order->setObjectName(QStringLiteral("sortChip"));
    QObject::connect(order, &QToolButton::clicked, card, onSort);
    addTextsAndChips(card, row, texts, {time, order});

    // The switch's new state is not passed on. onToggle takes no argument, and the callers hand
    // over the entry as it was drawn, so its `enabled` still holds the value from before the
    // click.
    auto* toggle = new ToggleSwitch(card);
    toggle->setObjectName(QStringLiteral("sourceSwitch"));
    toggle->setChecked(entry.enabled);
    toggle->setToolTip(entry.enabled ? QStringLiteral("Shown on this frame") : QStringLiteral("Off for this frame"));
    QObject::connect(toggle, &ToggleSwitch::clicked, card, onToggle);
    row->addWidget(toggle);
}

} // namespace

// Gives the title of a local entry's card. Two spellings are accepted for local folders and for
// generated art, so entries stored under either get the same title. An unknown type is shown as
// its raw text, which keeps such a card recognisable.
QString SourcesSection::sourceName(const QString& type)
{
    if (type == QLatin1String("local") || type == QLatin1String("local_folder"))
        return QStringLiteral("Local Folder");
    if (type == QLatin1String("google_photos"))
        return QStringLiteral("Google Photos");
    if (type == QLatin1String("ai_generated") || type == QLatin1String("ai_art"))
        return QStringLiteral("AI Generated");
    return type;
}

// Follows the same pairs of spellings as sourceName and falls back to a general picture icon.
// "unsplash" has an icon here but no title of its own, so its card is headed with the raw type.
QString SourcesSection::sourceIcon(const QString& type)
{
    if (type == QLatin1String("local") || type == QLatin1String("local_folder"))
        return QStringLiteral("folder");
    if (type == QLatin1String("google_photos"))
        return QStringLiteral("photo_library");
    if (type == QLatin1String("ai_generated") || type == QLatin1String("ai_art"))
        return QStringLiteral("star_shine");
    if (type == QLatin1String("unsplash"))
        return QStringLiteral("image_search");
    return QStringLiteral("image");
}

// Sets up the frame and header once; `_body` is the part that _rebuild empties and fills again.
// The call at the end draws the empty state and the add buttons, so the section is usable before
// the first setSources.
SourcesSection::SourcesSection(Actions actions, QWidget* parent) : QFrame(parent), _actions(std::move(actions))
{
    setObjectName(QStringLiteral("sourcesSection"));
    setStyleSheet(QStringLiteral("#sourcesSection { background: %1; border: 1px solid %2; border-radius: 12px; }")
                      .arg(theme::rgba(theme::kText, 0.04), theme::rgba(theme::kText, 0.08)));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(iconLabel(kCollectionsIcon, QColor::fromRgba(theme::kAccent), 20, this));
    header->addWidget(styledLabel(QStringLiteral("Photo Sources"), theme::TextRole::TitleMedium,
                                  QColor::fromRgba(theme::kText), this));
    header->addStretch(1);
    layout->addLayout(header);
    _body = new QVBoxLayout;
    _body->setSpacing(8);
    layout->addLayout(_body);
    _rebuild();
}

// Replaces both lists and redraws without comparing them to the old ones, so cards and any
// pointers to them are gone after each call.
void SourcesSection::setSources(QList<FrameSourceConfig> sourceConfigs, QList<std::shared_ptr<ImageSource>> globals)
{
    _configs = std::move(sourceConfigs);
    _globals = std::move(globals);
    _rebuild();
}

void SourcesSection::_rebuild()
{
    // takeAt(0) shortens the layout each time and returns null when it is empty, which ends the
    // loop. Deleting the layout item does not delete its widget, so the widget needs its own
    // removal; deleteLater puts that off until the event loop runs, after a click handler inside
    // the card has returned.
    while (QLayoutItem* item = _body->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide(); // a click may still be on its way out of it
            widget->deleteLater();
        }
        delete item;
    }
    // A general source that is not set up doesn't count. The empty state therefore appears only
    // when no general source is configured and the frame has no entry of its own.
    bool anyConfigured = false;
    for (const auto& source : _globals)
        anyConfigured = anyConfigured || source->isConfigured();
    if (!anyConfigured && _configs.isEmpty()) {
        _body->addWidget(_buildEmptyState());
    } else {
        for (const FrameSourceConfig& entry : _configs) {
            // An entry counts as an override when a configured general source has the same type.
            // It then wears the "customized" badge and offers a reset; otherwise it is the frame's
            // own source and offers removal.
            bool isOverride = false;
            for (const auto& source : _globals)
                isOverride = isOverride || (source->isConfigured() && source->sourceType() == entry.sourceType);
            _body->addWidget(_buildSourceCard(entry, isOverride));
        }
        for (const auto& source : _globals) {
            if (!source->isConfigured())
                continue;
            // The other half of the same rule: one entry of a type hides the inherited cards of
            // that type. A disabled entry hides them too, which is how a general source switched
            // off for this frame shows up as a faded card rather than as an inherited one.
            const bool overridden = std::any_of(_configs.cbegin(), _configs.cend(), [&](const FrameSourceConfig& c) {
                return c.sourceType == source->sourceType();
            });
            if (!overridden)
                _body->addWidget(_buildGlobalSourceCard(source));
        }
    }
    // Added last in either case, so sources can be added from the empty state as well as below the
    // cards.
    _body->addWidget(_buildAddSourceRow());
}

// Draws one entry of the frame. Each handler holds its own copy of `entry`, because `_configs` may
// be replaced while a click or a picker is still under way.
QWidget* SourcesSection::_buildSourceCard(const FrameSourceConfig& entry, bool isOverride)
{
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("sourceCard"));
    // Multiplies the card's opacities when the entry is off: the background goes from 0.05 to
    // 0.025 and the border from 0.1 to 0.05. Name and icons are dimmed separately, to 0.45.
    const qreal fade = entry.enabled ? 1.0 : 0.5;
    card->setStyleSheet(QStringLiteral("#sourceCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
                            .arg(theme::rgba(theme::kText, 0.05 * fade), theme::rgba(theme::kText, 0.1 * fade)));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 8, 8, 8);
    row->setSpacing(10);
    QColor ink = QColor::fromRgba(theme::kText);
    ink.setAlphaF(entry.enabled ? 1.0 : 0.45);
    QColor iconInk = QColor::fromRgba(theme::kAccent);
    iconInk.setAlphaF(entry.enabled ? 1.0 : 0.45);
    row->addWidget(iconLabel(sourceIcon(entry.sourceType), iconInk, 20, card));

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    QLabel* name = styledLabel(sourceName(entry.sourceType), theme::TextRole::BodyLarge, ink, card, false);
    name->setObjectName(QStringLiteral("sourceName"));
    nameRow->addWidget(name);
    if (isOverride) {
        QLabel* customized = badge(QStringLiteral("customized"), theme::kAmber, card);
        customized->setObjectName(QStringLiteral("customizedBadge"));
        nameRow->addWidget(customized);
    }
    // Keeps name and badge together at the left; without it the spare width would be spread
    // between them.
    nameRow->addStretch(1);
    texts->addLayout(nameRow);
    // The chips open a picker first, and its choice goes to the callback; the switch goes there
    // directly. A callback the owner did not set is skipped, so the control then does nothing.
    addEntryControls(
        card, row, texts, entry, [this, entry] { showSchedulePicker(entry); }, [this, entry] { showSortPicker(entry); },
        [this, entry] {
            if (_actions.onToggle)
                _actions.onToggle(entry);
        });

    auto* remove = new QToolButton(card);
    remove->setAutoRaise(true);
    remove->setCursor(Qt::PointingHandCursor);
    remove->setIconSize(QSize(16, 16));
    // Reset and remove differ in name, icon and tooltip, but both call onRemove with the entry.
    // Once the owner passes lists without it, an overridden general source has no entry in its way
    // and comes back as an inherited card.
    if (isOverride) {
        remove->setObjectName(QStringLiteral("resetButton"));
        remove->setIcon(theme::icon(QStringLiteral("refresh"), QColor::fromRgba(theme::kAmber)));
        remove->setToolTip(QStringLiteral("Reset to global defaults"));
    } else {
        remove->setObjectName(QStringLiteral("removeButton"));
        remove->setIcon(theme::icon(QStringLiteral("close"), ink));
        remove->setToolTip(QStringLiteral("Remove from this frame"));
    }
    connect(remove, &QToolButton::clicked, this, [this, entry] {
        if (_actions.onRemove)
            _actions.onRemove(entry);
    });
    row->addWidget(remove);
    return card;
}

// Draws a general source the frame has no entry for. There is no entry to edit, so both controls
// ask the owner to create one through onOverrideGlobal. The handlers hold the shared pointer,
// which keeps the source alive as long as the card.
QWidget* SourcesSection::_buildGlobalSourceCard(const std::shared_ptr<ImageSource>& source)
{
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("inheritedCard"));
    card->setStyleSheet(QStringLiteral("#inheritedCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
                            .arg(theme::rgba(theme::kBlue, 0.06), theme::rgba(theme::kBlue, 0.25)));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 8, 8, 8);
    row->setSpacing(10);
    row->addWidget(iconLabel(sourceIcon(source->sourceType()), QColor::fromRgba(theme::kBlue), 20, card));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    QLabel* name = styledLabel(source->name(), theme::TextRole::BodyLarge, QColor::fromRgba(theme::kText), card, false);
    name->setObjectName(QStringLiteral("sourceName"));
    nameRow->addWidget(name);
    nameRow->addWidget(badge(QStringLiteral("inherited"), theme::kBlue, card));
    nameRow->addStretch(1);
    texts->addLayout(nameRow);
    QColor dim = QColor::fromRgba(theme::kBlue);
    dim.setAlphaF(0.7);
    QLabel* hint = styledLabel(QStringLiteral("Tap any control to customize for this frame"),
                               theme::TextRole::BodySmall, dim, card);
    hint->setObjectName(QStringLiteral("inheritedHint"));
    texts->addWidget(hint);

    // The text is fixed, not read from the source. Choosing in the picker it opens is what gives
    // this frame a hint of its own.
    QToolButton* time = chip(QStringLiteral("schedule"), QStringLiteral("Show: Anytime"), kGrey,
                             QStringLiteral("Show: Anytime\nTap to customize"), card);
    time->setObjectName(QStringLiteral("inheritedTimeChip"));
    connect(time, &QToolButton::clicked, this, [this, source] { showGlobalSchedulePicker(source); });
    addTextsAndChips(card, row, texts, {time});
    auto* toggle = new ToggleSwitch(card);
    toggle->setObjectName(QStringLiteral("sourceSwitch"));
    // An inherited source is drawn as switched on, so the one thing a click can ask for is to
    // switch it off.
    toggle->setChecked(true);
    toggle->setToolTip(QStringLiteral("Switch off for this frame"));
    connect(toggle, &ToggleSwitch::clicked, this, [this, source] {
        // Passes false and leaves the last two values empty, so just the on/off state is given.
        // The picker in showGlobalSchedulePicker does the reverse and fills in the hint alone.
        if (_actions.onOverrideGlobal)
            _actions.onOverrideGlobal(source, false, std::nullopt, std::nullopt);
    });
    row->addWidget(toggle);
    return card;
}

QWidget* SourcesSection::_buildEmptyState()
{
    return emptyState(this, QStringLiteral("add_photo_alternate"), QStringLiteral("No sources configured"),
                      QStringLiteral("Add a source to start displaying photos"));
}

QWidget* SourcesSection::_buildAddSourceRow()
{
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("addSourceRow"));
    // As tall as its buttons' lines at the width it gets: they wrap, never squeeze.
    QSizePolicy wrapping(QSizePolicy::Preferred, QSizePolicy::Preferred);
    wrapping.setHeightForWidth(true);
    row->setSizePolicy(wrapping);
    auto* flow = new FlowLayout(row, 8);
    flow->setContentsMargins(0, 4, 0, 0);
    // Button text and source kind. The kind picks the icon, becomes part of the object name, as in
    // "add_local_folder", and is what onAdd receives, so it has to be a type the owner
    // understands.
    const std::pair<const char*, const char*> buttons[] = {
        {"Local Folder", "local_folder"}, {"Google Photos", "google_photos"}, {"AI Generated", "ai_art"}};
    for (const auto& [label, kind] : buttons) {
        auto* button = new QPushButton(theme::icon(sourceIcon(str(kind))), str(label), row);
        button->setObjectName(QStringLiteral("add_") + str(kind));
        button->setCursor(Qt::PointingHandCursor);
        // A string of its own for the handler to capture, independent of the loop and its
        // bindings.
        const QString k = str(kind);
        connect(button, &QPushButton::clicked, this, [this, k] {
            if (_actions.onAdd)
                _actions.onAdd(k);
        });
        flow->addWidget(button);
    }
    return row;
}

namespace {

// One choice of a picker: tinted and bold when it is the current one.
QPushButton* pickerOption(QDialog* dialog, const QString& icon, const QString& label, const QString& subtitle,
                          QRgb colour, bool selected)
{
    // A push button shows one text, so the subtitle goes on a second line of it. Options without a
    // subtitle, as in the time picker, stay one line high.
    const QString text = subtitle.isEmpty() ? label : label + QStringLiteral("\n") + subtitle;
    // The option's own colour is kept for the current choice; the others get a half-faded text
    // colour, so the chosen one stands out.
    QColor iconColour = QColor::fromRgba(selected ? colour : theme::kText);
    if (!selected)
        iconColour.setAlphaF(0.5);
    auto* button = new QPushButton(theme::icon(icon, iconColour), text, dialog);
    button->setProperty("selected", selected);
    button->setIconSize(QSize(20, 20));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 8px 12px; border-radius: 8px;"
                                         " border: none; background: %1; color: %2; font-weight: %3; }"
                                         " QPushButton:hover { background: %4; }")
                              .arg(selected ? theme::rgba(colour, 0.15) : QStringLiteral("transparent"),
                                   selected ? QColor::fromRgba(colour).name() : theme::rgba(theme::kText, 0.85),
                                   selected ? QStringLiteral("600") : QStringLiteral("300"),
                                   theme::rgba(theme::kText, 0.08)));
    // Appends to the column pickerDialog made, so options appear in the order of the calls.
    dialog->layout()->addWidget(button);
    return button;
}

// The time-of-day choices; `current` is marked, none when nothing is.
QDialog* hintPicker(QWidget* owner, const QString& title, const QString& subtitle, const QString& name,
                    const std::optional<QString>& current, std::function<void(const QString&)> onChosen)
{
    // Shows the dialog without blocking and returns it while it is still open; the answer comes
    // through `onChosen`. Closing it another way calls nothing. An empty `current` equals no hint,
    // so no option is marked, and picking the option already marked still reports it.
    QDialog* dialog = pickerDialog(owner, title, subtitle, name);
    for (const HintLook& look : kHints) {
        const QString hint = str(look.hint);
        QPushButton* option =
            pickerOption(dialog, str(look.pickerIcon), str(look.pickerLabel), QString(), look.colour, current == hint);
        QObject::connect(option, &QPushButton::clicked, dialog, [dialog, hint, onChosen] {
            // The dialog is closed before the choice is reported, so whatever the owner does next
            // does not happen underneath it. Its deletion waits for the event loop, so the
            // captured values are still there for the call that follows.
            dialog->accept();
            onChosen(hint);
        });
    }
    dialog->open();
    return dialog;
}

// Works like hintPicker but for sort modes, with a subtitle under each option. `current` is a
// plain value here, because it is asked for an existing entry, which has a mode.
QDialog* sortPicker(QWidget* owner, const QString& title, SortMode current, std::function<void(SortMode)> onChosen)
{
    QDialog* dialog = pickerDialog(owner, title, QString(), QStringLiteral("sortPicker"));
    for (const SortLook& look : kSorts) {
        const SortMode mode = look.mode;
        QPushButton* option =
            pickerOption(dialog, str(look.icon), str(look.title), str(look.subtitle), look.colour, current == mode);
        QObject::connect(option, &QPushButton::clicked, dialog, [dialog, mode, onChosen] {
            dialog->accept();
            onChosen(mode);
        });
    }
    dialog->open();
    return dialog;
}

} // namespace

QDialog* SourcesSection::showSchedulePicker(const FrameSourceConfig& entry)
{
    // The entry is copied into the handler and reported along with the new hint. It still carries
    // the old hint, so the owner has to take the new one from the second argument.
    return hintPicker(this, QStringLiteral("When to show photos from this source?"), QString(),
                      QStringLiteral("schedulePicker"), entry.timeHint, [this, entry](const QString& hint) {
                          if (_actions.onTimeHintChanged)
                              _actions.onTimeHintChanged(entry, hint);
                      });
}

QDialog* SourcesSection::showSortPicker(const FrameSourceConfig& entry)
{
    return sortPicker(this, QStringLiteral("How to select photos from this source?"), entry.sortMode,
                      [this, entry](SortMode mode) {
                          if (_actions.onSortModeChanged)
                              _actions.onSortModeChanged(entry, mode);
                      });
}

QDialog* SourcesSection::showGlobalSchedulePicker(std::shared_ptr<ImageSource> source)
{
    // No current hint is passed, as the source has no entry for this frame and so nothing to mark.
    // The captured pointer keeps the source alive while the dialog is open, even if the section
    // receives new lists meanwhile.
    return hintPicker(this, QStringLiteral("Customize \"%1\" for this frame").arg(source->name()),
                      QStringLiteral("This will create a frame-specific override"),
                      QStringLiteral("globalSchedulePicker"), std::nullopt, [this, source](const QString& hint) {
                          if (_actions.onOverrideGlobal)
                              _actions.onOverrideGlobal(source, std::nullopt, hint, std::nullopt);
                      });
}

} // namespace tavelo

// --- against a remote photo server ---------------------------------------------------

namespace tavelo {

// Close to the local section's version, but with the remote types: "smart_album" shares the star
// with generated art, while "unsplash" has no case and gets the general picture.
QString RemoteSourcesSection::sourceIcon(const QString& type)
{
    if (type == QLatin1String("local") || type == QLatin1String("local_folder"))
        return QStringLiteral("folder");
    if (type == QLatin1String("google_photos"))
        return QStringLiteral("photo_library");
    if (type == QLatin1String("ai_generated") || type == QLatin1String("ai_art")
        || type == QLatin1String("smart_album"))
        return QStringLiteral("star_shine");
    return QStringLiteral("image");
}

RemoteSourcesSection::RemoteSourcesSection(Actions actions, QWidget* parent)
    : QFrame(parent), _actions(std::move(actions))
{
    setObjectName(QStringLiteral("remoteSourcesSection"));
    setStyleSheet(QStringLiteral("#remoteSourcesSection { background: %1; border: 1px solid %2; border-radius: 12px; }")
                      .arg(theme::rgba(theme::kText, 0.04), theme::rgba(theme::kText, 0.08)));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(iconLabel(kCollectionsIcon, QColor::fromRgba(theme::kAccent), 20, this));
    header->addWidget(styledLabel(QStringLiteral("Photo Sources"), theme::TextRole::TitleMedium,
                                  QColor::fromRgba(theme::kText), this));
    header->addStretch(1);
    // While the server is not reached: what it listed before, and changes wait.
    _lastKnownTag = styledLabel(remote_library::kLastKnown, theme::TextRole::BodySmall,
                                QColor::fromRgba(theme::kOrange), this, false);
    _lastKnownTag->setObjectName(QStringLiteral("remoteSourcesLastKnown"));
    _lastKnownTag->setToolTip(QStringLiteral("The remote photo server can't be reached: these are its sources as it "
                                             "last listed them. Changes wait and are sent once it answers."));
    // Hidden until setLastKnown(true). It sits in the header, outside `_body`, so rebuilding the
    // cards doesn't affect it.
    _lastKnownTag->hide();
    header->addWidget(_lastKnownTag);
    auto* tag = new QFrame(this);
    tag->setObjectName(QStringLiteral("remoteServerTag"));
    tag->setStyleSheet(QStringLiteral("#remoteServerTag { background: %1; border-radius: 6px; }")
                           .arg(theme::rgba(theme::kBlue, 0.15)));
    auto* tagRow = new QHBoxLayout(tag);
    tagRow->setContentsMargins(6, 2, 8, 2);
    tagRow->setSpacing(4);
    tagRow->addWidget(iconLabel(QStringLiteral("cloud"), QColor::fromRgba(theme::kBlue), 12, tag));
    QLabel* tagText = styledLabel(QStringLiteral("Remote Server"), theme::TextRole::BodySmall,
                                  QColor::fromRgba(theme::kBlue), tag, false);
    tagRow->addWidget(tagText);
    header->addWidget(tag);
    layout->addLayout(header);
    _body = new QVBoxLayout;
    _body->setSpacing(8);
    layout->addLayout(_body);
    // A real signature begins with "loading" or "ready", so this mark can't equal one. Without it
    // being different, the call below could be taken for a repeat and the body would stay blank.
    _shown = QStringLiteral("-");
    setSources(false, {}, {});
}

// Joins what the cards show into one text and returns early when it equals the last one. Anything
// newly drawn on a card has to be added to this signature, or a change in it would not appear.
void RemoteSourcesSection::setSources(bool loading, QList<FrameSourceConfig> configs, QList<ImageSourceConfig> sources)
{
    // Rebuilt only when something it shows changed, so a redraw never drops a click.
    QStringList signature{loading ? QStringLiteral("loading") : QStringLiteral("ready")};
    for (const FrameSourceConfig& c : configs)
        signature << c.sourceId + c.sourceType + c.label + (c.enabled ? "+" : "-") + c.timeHint
                         + sortModeJsonText(c.sortMode) + c.folderPath().value_or(QString());
    // Marks where the frame's entries end and the server's sources begin, so that the same pieces
    // split differently between the two lists don't look alike.
    signature << QStringLiteral("|");
    // An unknown count is written as -1, so going from unknown to 0 photos counts as a change: the
    // card goes from "? photos" to "0 photos".
    for (const ImageSourceConfig& source : sources)
        signature << source.id + source.name + QString::number(source.imageCount.value_or(-1));
    // Joined with a control character that is not expected in names, which keeps neighbouring
    // parts apart: "ab" and "c" do not read the same as "a" and "bc".
    const QString text = signature.join(QChar(0x1f));
    if (text == _shown)
        return;
    _shown = text;
    _loading = loading;
    _configs = std::move(configs);
    _sources = std::move(sources);
    _rebuild();
}

// Independent of the signature: the tag can appear or go without the cards being rebuilt.
void RemoteSourcesSection::setLastKnown(bool lastKnown) { _lastKnownTag->setVisible(lastKnown); }

void RemoteSourcesSection::_rebuild()
{
    while (QLayoutItem* item = _body->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide(); // a click may still be on its way out of it
            widget->deleteLater();
        }
        delete item;
    }
    // Loading wins over both lists: even if they hold something, the spinner is all that is shown
    // until a call with `loading` false.
    if (_loading) {
        auto* box = new QWidget(this);
        box->setObjectName(QStringLiteral("remoteSourcesLoading"));
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 16, 0, 16);
        column->addWidget(new Spinner(24, box), 0, Qt::AlignCenter);
        _body->addWidget(box);
        return;
    }
    // Reached only when loading is over, so this says that the lists are really empty, not that
    // they have yet to arrive.
    if (_sources.isEmpty() && _configs.isEmpty()) {
        _body->addWidget(_buildEmptyState());
        return;
    }
    for (const FrameSourceConfig& entry : _configs)
        _body->addWidget(_buildRemoteSourceCard(entry));
    for (const ImageSourceConfig& source : _sources) {
        // Matched by source id, not by type as in the local section. Of two remote folders of the
        // same type, customizing one replaces just its own inherited card.
        const bool customized = std::any_of(_configs.cbegin(), _configs.cend(),
                                            [&](const FrameSourceConfig& c) { return c.sourceId == source.id; });
        if (!customized)
            _body->addWidget(_buildGlobalRemoteSourceCard(source));
    }
}

// Draws a remote source that has an entry for this frame. The "sourceId" property tells cards with
// the same object name apart. Each of these cards wears the "customized" badge and has the same
// remove button, with no separate reset form.
QWidget* RemoteSourcesSection::_buildRemoteSourceCard(const FrameSourceConfig& entry)
{
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("sourceCard"));
    card->setProperty("sourceId", entry.sourceId);
    const qreal fade = entry.enabled ? 1.0 : 0.5;
    // Switched off, the background halves from 0.05 to 0.025, and the border turns grey instead of
    // only fading as it does on a local card.
    card->setStyleSheet(QStringLiteral("#sourceCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
                            .arg(theme::rgba(theme::kText, 0.05 * fade),
                                 entry.enabled ? theme::rgba(theme::kText, 0.1) : theme::rgba(kGrey, 0.3)));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 8, 8, 8);
    row->setSpacing(10);
    const QColor grey = QColor::fromRgba(kGrey);
    row->addWidget(
        iconLabel(sourceIcon(entry.sourceType), entry.enabled ? QColor::fromRgba(theme::kAccent) : grey, 20, card));

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    // An entry without a label is headed with its source id, so the card still says which source
    // it stands for.
    const QString label = entry.label.isEmpty() ? entry.sourceId : entry.label;
    QLabel* name = sourceNameLabel(label, entry.enabled ? QColor::fromRgba(theme::kText) : grey, card);
    // The stretch of 1 gives the name the row's spare width, and it is the name that gets
    // shortened when room is short; the badge keeps its size.
    nameRow->addWidget(name, 1);
    QLabel* customized = badge(QStringLiteral("customized"), theme::kAmber, card);
    customized->setObjectName(QStringLiteral("customizedBadge"));
    nameRow->addWidget(customized);
    texts->addLayout(nameRow);
    addEntryControls(
        card, row, texts, entry, [this, entry] { showTimeHintPicker(entry); }, [this, entry] { showSortPicker(entry); },
        [this, entry] {
            if (_actions.onToggle)
                _actions.onToggle(entry);
        });

    auto* remove = new QToolButton(card);
    remove->setObjectName(QStringLiteral("removeButton"));
    remove->setAutoRaise(true);
    remove->setCursor(Qt::PointingHandCursor);
    remove->setIconSize(QSize(16, 16));
    remove->setIcon(theme::icon(QStringLiteral("close"), entry.enabled ? QColor::fromRgba(theme::kText) : grey));
    remove->setToolTip(QStringLiteral("Remove from this frame"));
    connect(remove, &QToolButton::clicked, this, [this, entry] {
        if (_actions.onRemove)
            _actions.onRemove(entry);
    });
    row->addWidget(remove);
    return card;
}

// Draws a server source the frame has no entry for. Unlike the local inherited card it has no
// chips or switch: one button asks for an entry, whose card then carries those controls.
QWidget* RemoteSourcesSection::_buildGlobalRemoteSourceCard(const ImageSourceConfig& source)
{
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("inheritedCard"));
    card->setProperty("sourceId", source.id);
    card->setStyleSheet(QStringLiteral("#inheritedCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
                            .arg(theme::rgba(theme::kBlue, 0.06), theme::rgba(theme::kBlue, 0.25)));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 8, 8, 8);
    row->setSpacing(10);
    row->addWidget(iconLabel(QStringLiteral("folder"), QColor::fromRgba(theme::kBlue), 20, card));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    QLabel* name = sourceNameLabel(source.name, QColor::fromRgba(theme::kText), card);
    nameRow->addWidget(name, 1);
    nameRow->addWidget(badge(QStringLiteral("inherited"), theme::kBlue, card));
    texts->addLayout(nameRow);
    QColor dim = QColor::fromRgba(theme::kText);
    dim.setAlphaF(0.55);
    // An unknown number is shown as "? photos", which keeps it apart from a source known to hold
    // 0.
    const QString count = source.imageCount ? QString::number(*source.imageCount) : QStringLiteral("?");
    QLabel* photos = styledLabel(count + QStringLiteral(" photos"), theme::TextRole::BodySmall, dim, card, false);
    photos->setObjectName(QStringLiteral("sourceCount"));
    texts->addWidget(photos);
    // Added straight to the card's row: there are no chips here that would have to wrap below the
    // texts.
    row->addLayout(texts, 1);

    auto* customize = new QToolButton(card);
    customize->setObjectName(QStringLiteral("customizeButton"));
    customize->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    customize->setIcon(theme::icon(QStringLiteral("tune"), QColor::fromRgba(theme::kAccent)));
    customize->setIconSize(QSize(16, 16));
    customize->setText(QStringLiteral("Customize"));
    customize->setToolTip(QStringLiteral("Give this frame its own settings for this source"));
    customize->setCursor(Qt::PointingHandCursor);
    customize->setAutoRaise(true);
    customize->setStyleSheet(QStringLiteral("QToolButton { color: %1; font-weight: 600; padding: 4px 8px; }")
                                 .arg(QColor::fromRgba(theme::kAccent).name()));
    // Holds a copy of the source, so a click reports the right one even if `_sources` has been
    // replaced since the card was drawn.
    connect(customize, &QToolButton::clicked, this, [this, source] {
        if (_actions.onCustomize)
            _actions.onCustomize(source);
    });
    row->addWidget(customize);
    return card;
}

QWidget* RemoteSourcesSection::_buildEmptyState()
{
    return emptyState(this, QStringLiteral("folder_off"), QStringLiteral("No sources on remote server"),
                      QStringLiteral("Add folders in the Photos tab"));
}

QDialog* RemoteSourcesSection::showTimeHintPicker(const FrameSourceConfig& entry)
{
    // Uses the same dialog and object name as the local section's schedule picker, so a search for
    // "schedulePicker" finds either one.
    return hintPicker(this, QStringLiteral("When to show photos from this source?"), QString(),
                      QStringLiteral("schedulePicker"), entry.timeHint, [this, entry](const QString& hint) {
                          if (_actions.onTimeHintChanged)
                              _actions.onTimeHintChanged(entry, hint);
                      });
}

QDialog* RemoteSourcesSection::showSortPicker(const FrameSourceConfig& entry)
{
    // The choice is reported together with the copied entry, whose `sortMode` is still the old
    // one; the new mode is the second argument.
    return sortPicker(this, QStringLiteral("How to select photos?"), entry.sortMode, [this, entry](SortMode mode) {
        if (_actions.onSortModeChanged)
            _actions.onSortModeChanged(entry, mode);
    });
}

} // namespace tavelo
