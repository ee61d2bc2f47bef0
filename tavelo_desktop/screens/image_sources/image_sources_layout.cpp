// The Photos page's widgets: the header, the Sources panel with its cards and
// the library's header, states and grid. Rebuilt from the page's state.

#include "tavelo_desktop/logic/image_library.h"
#include "tavelo_desktop/logic/remote_library.h"
#include "tavelo_desktop/models/folder_config.h"
#include "tavelo_desktop/screens/image_sources/dropped_photos_strip.h"
#include "tavelo_desktop/screens/image_sources/image_sources_screen.h"
#include "tavelo_desktop/screens/image_sources/local_photo_grid.h"
#include "tavelo_desktop/services/image_sources/ai_generated_source.h"
#include "tavelo_desktop/services/image_sources/google_photos_source.h"
#include "tavelo_desktop/services/image_sources/image_exclusion_service.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/photo_settings_stores.h"
#include "tavelo_desktop/services/image_sources/web_screenshot_source.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/flow_layout.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/remote_thumbnail_loader.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/thumbnail_loader.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/kept_secret.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tavelo {

namespace {

using theme::rgba;

// The gap in pixels between the selection toolbar and the left, right and bottom edges of the
// grid's holder. placeToolbar takes it off the width twice, so a holder 800 wide gets a toolbar
// 768 wide.
constexpr int kToolbarMargin = 16;
// The widest a chip's text runs: a chip fits the library's header at the narrowest window.
constexpr int kChipTextWidth = 170;

QLabel* textLabel(const QString& text, theme::TextRole role, const QColor& color, QWidget* parent)
{
    return styledLabel(text, role, color, parent, false);
}

// The background is written from the symbol's own colour at the strength given by tint, so a
// caller picks one colour for both. An accent symbol at 0.15 stands on a pale accent square.
QLabel* iconSquare(const QString& name, const QColor& color, qreal tint, int side, int iconSize, QWidget* parent)
{
    auto* square = new QLabel(parent);
    square->setFixedSize(side, side);
    square->setAlignment(Qt::AlignCenter);
    square->setPixmap(theme::iconPixmap(name, color, iconSize, parent));
    square->setStyleSheet(QStringLiteral("background: %1; border-radius: 8px;").arg(rgba(color.rgba(), tint)));
    return square;
}

// An empty icon name leaves the button with words only, as the cards' Edit and the toolbar's
// Cancel have it.
QPushButton* textButton(const QString& text, const QString& icon, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    if (!icon.isEmpty())
        button->setIcon(theme::icon(icon, QColor::fromRgba(theme::kAccent)));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // _buildSourceCard searches this sheet for the exact text "padding: 4px 8px" to narrow it. If
    // the padding is written differently here, that replacement finds nothing and the card buttons
    // keep the wider padding.
    button->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; padding: 4px 8px; border: none; border-radius: 6px; }"
                       "QPushButton:hover { background: %2; }")
            .arg(rgba(theme::kAccent, 1.0), rgba(theme::kAccent, 0.12))
        + theme::disabledButtonRule(QStringLiteral("QPushButton"), true));
    return button;
}

// The caller connects the click. The object name is the same on folder rows and source cards, so a
// lookup by name has to start from the row or card that is meant.
QToolButton* removeButton(QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QStringLiteral("remove"));
    button->setIcon(theme::icon(QStringLiteral("close"), QColor::fromRgba(theme::kRed)));
    button->setIconSize(QSize(16, 16));
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(QStringLiteral("Remove"));
    return button;
}

// A text cut with an ellipsis to the space it gets.
class ElidingLabel : public QLabel
{
public:
    // No width is known yet, so the whole text is set and the first resize cuts it. Once it is
    // cut, text() returns the shortened form; the "fullText" property and fullText() keep the
    // whole one.
    ElidingLabel(const QString& text, QWidget* parent) : QLabel(parent), _full(text)
    {
        // An explicit minimum replaces QLabel's own, which is as wide as the text it shows.
        // Without it a label given the Preferred policy, as cardTitle does, would push its row
        // wider instead of being cut.
        setMinimumWidth(20);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setToolTip(text);
        setProperty("fullText", text);
        QLabel::setText(text);
    }
    QString fullText() const { return _full; }
    // Cuts the new text to the present width at once, because no resize need follow a change of
    // text. It also overwrites the tooltip, so a caller that set a different one has to set it
    // again.
    void setFullText(const QString& text)
    {
        if (text == _full)
            return;
        _full = text;
        setToolTip(text);
        setProperty("fullText", text);
        QLabel::setText(fontMetrics().elidedText(_full, Qt::ElideRight, width()));
        // The wanted width comes from the whole text, while the visible text may not change at
        // all: two long names can be cut to the same words. The layout therefore has to be told
        // explicitly to ask for the size hint again.
        updateGeometry();
    }
    // Asks for the whole text; given less, it is cut.
    QSize sizeHint() const override
    {
        // The width is measured on the uncut text. Measured on the visible one, a label once cut
        // would ask only for its cut width and not grow back. A text of 180 pixels squeezed into
        // 100 still asks for 180, plus the margins on both sides.
        const QMargins margins = contentsMargins();
        return {fontMetrics().horizontalAdvance(_full) + margins.left() + margins.right() + 2 * margin(),
                QLabel::sizeHint().height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        // Cuts from the whole text on each resize, so a label that gets wider shows more of it
        // again. Setting the text here does not start a loop of layouts, since the hint's width
        // does not depend on what is shown.
        QLabel::setText(fontMetrics().elidedText(_full, Qt::ElideRight, width()));
    }

private:
    // The uncut text, from which the hint and each new cut are worked out; QLabel's own text may
    // be the shortened one.
    QString _full;
};

// A card's line under its title: wrapped onto a second line before anything
// is cut, so the words at its end (" · key not saved") stay whole; read whole
// by its accessible name.
QLabel* cardDescription(const QString& text, QWidget* parent)
{
    auto* label = new ElidedLabel(text, parent);
    // _updateLocalSourceCards finds the line by this name to change it in place. If the name is
    // missing, the update gives up and the whole panel is rebuilt.
    label->setObjectName(QStringLiteral("cardDescription"));
    label->setMaxLines(2);
    label->setAccessibleName(text);
    // Ignored across: a long description takes the width the card has left instead of widening the
    // card beyond the panel's fixed width. Minimum down: the height of the wrapped lines is not
    // squeezed away.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
    TextStyle style = theme::textStyle(theme::TextRole::BodySmall);
    style.color = QColor(255, 255, 255, 150);
    style.applyTo(label);
    return label;
}

// What a card of the remote server's says under its title while the server
// is not reached; none once it is.
std::optional<QString> unreachedCardLine(ServerReach reach)
{
    // The local and remote states fall through to no value. Callers use that both to keep their
    // normal description and, for the albums, to decide whether refreshing is offered.
    if (reach == ServerReach::connecting)
        return QStringLiteral("Connecting…");
    if (reach == ServerReach::fallback)
        return QStringLiteral("Not reached");
    return std::nullopt;
}

// A card's title: whole while there is room, cut with an ellipsis when not.
QLabel* cardTitle(const QString& text, QWidget* parent)
{
    auto* title = new ElidingLabel(text, parent);
    title->setObjectName(QStringLiteral("cardTitle"));
    // Replaces the Ignored policy of the label's constructor, so the title asks for just its
    // text's width. A badge or a count added after it then stands right beside the words, and the
    // title is still cut when the row runs out of room.
    title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    TextStyle style = theme::textStyle(theme::TextRole::TitleSmall);
    style.color = QColor::fromRgba(theme::kText);
    style.applyTo(title);
    return title;
}

// The configured flag picks the look: a faint accent fill (0.08) with a strong border (0.45) when
// the card is in use, an opaque tile fill with a faint border (0.12) when it is not. The flag is
// also kept as a property of the card.
QFrame* cardFrame(const QString& objectName, bool configured, QWidget* parent)
{
    auto* card = new QFrame(parent);
    card->setObjectName(objectName);
    card->setProperty("configured", configured);
    // The rule is bound to the object name, so the border and fill do not spread to the labels and
    // buttons inside. The name therefore has to be usable as a style sheet id, without spaces.
    card->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }")
                            .arg(objectName,
                                 rgba(configured ? theme::kAccent : theme::kTileFill, configured ? 0.08 : 1.0),
                                 rgba(theme::kAccent, configured ? 0.45 : 0.12)));
    return card;
}

// A card's header row: its symbol (tinted when the card is in use), title and
// description; the caller adds what stands at its right.
QHBoxLayout* cardHeader(QFrame* card, const QString& icon, bool inUse, const QString& title, const QString& description)
{
    // The row is made without a parent layout: its widgets already belong to the card, but the
    // caller has to add the returned layout to the card's own.
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    const QColor iconColour = inUse ? QColor::fromRgba(theme::kAccent) : QColor(255, 255, 255, 120);
    header->addWidget(iconSquare(icon, iconColour, inUse ? 0.15 : 0.08, 36, 20, card));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    QLabel* titleLabel = cardTitle(title, card);
    texts->addWidget(titleLabel);
    texts->addWidget(cardDescription(description, card));
    // The texts take all the spare width, which pushes whatever the caller adds afterwards to the
    // right edge.
    header->addLayout(texts, 1);
    return header;
}

// A tinted note of the sources panel: its icon level with the text's first line.
QFrame* infoBox(const QString& icon, QRgb colour, const QString& words, const QColor& wordsColour, QWidget* parent)
{
    auto* box = new QFrame(parent);
    box->setObjectName(QStringLiteral("infoBox"));
    box->setStyleSheet(QStringLiteral("#infoBox { background: %1; border-radius: 8px; }").arg(rgba(colour, 0.10)));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(8);
    row->addWidget(iconLabel(icon, QColor::fromRgba(colour), 16, box), 0, Qt::AlignTop);
    auto* text = textLabel(words, theme::TextRole::BodySmall, wordsColour, box);
    // _buildRemoteNoteBox looks the label up by this name and uses the result without a check, so
    // the name and the label have to stay together with it.
    text->setObjectName(QStringLiteral("infoText"));
    text->setWordWrap(true);
    row->addWidget(text, 1);
    return box;
}

} // namespace

// --- header ------------------------------------------------------------------------

QWidget* ImageSourcesScreen::_buildHeader()
{
    // Makes the header's widgets once and keeps pointers to the ones whose content changes. The
    // address, the reason and the count start empty; rebuildHeader fills them and uses the
    // pointers unchecked, so this has to run before the first rebuild.
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    row->addWidget(iconSquare(QStringLiteral("photo_library"), QColor::fromRgba(theme::kAccent), 0.15, 44, 24, header));

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = textLabel(QStringLiteral("Image Sources"), theme::TextRole::HeadlineSmall,
                            QColor::fromRgba(theme::kText), header);
    title->setObjectName(QStringLiteral("pageTitle"));
    auto* subtitle = textLabel(QStringLiteral("Configure once, use with any transfer method"),
                               theme::TextRole::BodyMedium, QColor(255, 255, 255, 150), header);
    subtitle->setObjectName(QStringLiteral("pageSubtitle"));
    texts->addWidget(title);
    texts->addWidget(subtitle);
    // Cloud mark, words, link mark and address share one widget, so a single call hides the whole
    // line in local mode. Its last two parts can also be hidden separately when there is no
    // address.
    _remoteLine = new QWidget(header);
    _remoteLine->setObjectName(QStringLiteral("remoteLine"));
    auto* remoteRow = new QHBoxLayout(_remoteLine);
    remoteRow->setContentsMargins(0, 2, 0, 0);
    remoteRow->setSpacing(6);
    remoteRow->addWidget(iconLabel(QStringLiteral("cloud"), QColor::fromRgba(theme::kBlue), 14, _remoteLine));
    remoteRow->addWidget(textLabel(QStringLiteral("Remote server"), theme::TextRole::BodySmall,
                                   QColor::fromRgba(theme::kBlue), _remoteLine));
    _remoteLinkIcon = iconLabel(QStringLiteral("link"), QColor(255, 255, 255, 130), 14, _remoteLine);
    _remoteUrl = textLabel(QString(), theme::TextRole::BodySmall, QColor(255, 255, 255, 130), _remoteLine);
    _remoteUrl->setObjectName(QStringLiteral("remoteUrl"));
    remoteRow->addWidget(_remoteLinkIcon);
    remoteRow->addWidget(_remoteUrl);
    remoteRow->addStretch(1);
    texts->addWidget(_remoteLine);
    row->addLayout(texts);
    row->addStretch(1);

    auto* smartImport = new QPushButton(QStringLiteral("Smart Import"), header);
    _smartImportButton = smartImport;
    smartImport->setObjectName(QStringLiteral("smartImport"));
    smartImport->setIcon(theme::icon(QStringLiteral("wand_stars"), QColor::fromRgba(theme::kOnAccent)));
    smartImport->setCursor(Qt::PointingHandCursor);
    smartImport->setStyleSheet(filledButtonStyle(theme::kAccent, QStringLiteral("8px 14px"), 8, true));
    connect(smartImport, &QPushButton::clicked, this, &ImageSourcesScreen::smartImportRequested);
    // Why it is off, where the button is: a tooltip alone is found by chance.
    auto* smartImportColumn = new QVBoxLayout;
    smartImportColumn->setSpacing(4);
    smartImportColumn->addWidget(smartImport, 0, Qt::AlignRight);
    _smartImportReason = textLabel(QString(), theme::TextRole::BodySmall, QColor(255, 255, 255, 160), header);
    _smartImportReason->setObjectName(QStringLiteral("smartImportReason"));
    _smartImportReason->setAlignment(Qt::AlignRight);
    _smartImportReason->hide();
    smartImportColumn->addWidget(_smartImportReason, 0, Qt::AlignRight);
    row->addLayout(smartImportColumn);

    auto* pill = new QFrame(header);
    _countPill = pill;
    pill->setObjectName(QStringLiteral("countPill"));
    pill->setStyleSheet(
        QStringLiteral("#countPill { background: %1; border-radius: 14px; }").arg(rgba(theme::kTileFill, 1.0)));
    auto* pillRow = new QHBoxLayout(pill);
    pillRow->setContentsMargins(12, 6, 14, 6);
    pillRow->setSpacing(6);
    pillRow->addWidget(iconLabel(QStringLiteral("image"), QColor(255, 255, 255, 180), 16, pill));
    _imageCount = textLabel(QString(), theme::TextRole::LabelLarge, QColor::fromRgba(theme::kText), pill);
    _imageCount->setObjectName(QStringLiteral("imageCount"));
    pillRow->addWidget(_imageCount);
    row->addWidget(pill);
    return header;
}

// Reads the page's mode, the server's reach and the photo count afresh and writes them into the
// widgets made by _buildHeader. It creates nothing, so it can run as often as the state changes.
void ImageSourcesScreen::rebuildHeader()
{
    const bool remote = _isRemoteMode();
    _remoteLine->setVisible(remote);
    // The address is asked for only in remote mode and with a provider. In the other cases there
    // is no value, the link mark and the address are hidden, and the text is emptied so that no
    // earlier address stays in the label.
    const std::optional<QString> url = remote && _services.provider ? _services.provider->remoteUrl() : std::nullopt;
    _remoteLinkIcon->setVisible(url.has_value());
    _remoteUrl->setVisible(url.has_value());
    _remoteUrl->setText(url.value_or(QString()));
    // Unreached, a server import can only fail: the page says why in its library.
    const ServerReach reach = _reach();
    // Import is offered in local mode and with a reached server. While connecting or on fallback
    // the button is off, and the tooltip and the line beneath it both give the reason.
    _smartImportButton->setEnabled(reach == ServerReach::local || reach == ServerReach::remote);
    _smartImportButton->setToolTip(
        reach == ServerReach::fallback
            ? remote_library::unreachedFailure(_services.provider->connectionProblem(), QString()).title
        : reach == ServerReach::connecting ? QStringLiteral("Connecting to the remote photo server…")
                                           : QString());
    // An empty reason means the button is usable, and it hides the line below. On fallback the
    // line reads "Needs the remote photo server", while connecting "Waiting for the remote photo
    // server".
    const QString offBecause = reach == ServerReach::fallback ? QStringLiteral("Needs the remote photo server")
                               : reach == ServerReach::connecting
                                   ? QStringLiteral("Waiting for the remote photo server")
                                   : QString();
    _smartImportReason->setText(offBecause);
    _smartImportReason->setVisible(!offBecause.isEmpty());
    // A count only once the photos are counted: "0 images" is not "not yet known".
    _countPill->setVisible(imagesCounted());
    // Written even while the pill is hidden, so the number is already right when the pill appears.
    // A total of 250 reads "250 images".
    _imageCount->setText(QString::number(_totalImageCount()) + QStringLiteral(" images"));
}

// --- sources panel ----------------------------------------------------------------

QWidget* ImageSourcesScreen::buildSourcesColumn()
{
    // Builds the panel's fixed frame: the title row and a scrolling body that stays empty here.
    // rebuildSourcesPanel fills the body with cards and uses the widgets stored here unchecked, so
    // this has to run first.
    _sourcesColumn = new QFrame(this);
    _sourcesColumn->setObjectName(QStringLiteral("sourcesPanel"));
    _sourcesColumn->setFixedWidth(kSourcesPanelWidth);
    _sourcesColumn->setStyleSheet(
        QStringLiteral("#sourcesPanel { background: %1; border-radius: 12px; }").arg(rgba(theme::kPanelSurface, 1.0)));
    auto* layout = new QVBoxLayout(_sourcesColumn);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);

    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(textLabel(QStringLiteral("Sources"), theme::TextRole::TitleMedium,
                                  QColor::fromRgba(theme::kText), _sourcesColumn),
                        1);
    // Spinner and refresh button share one place in the title row; rebuildSourcesPanel shows the
    // one and hides the other.
    _refreshSpinner = new Spinner(18, _sourcesColumn);
    _refreshSpinner->setObjectName(QStringLiteral("sourcesSpinner"));
    _refreshButton = new QToolButton(_sourcesColumn);
    _refreshButton->setObjectName(QStringLiteral("refreshSources"));
    _refreshButton->setIcon(theme::icon(QStringLiteral("refresh")));
    _refreshButton->setToolTip(QStringLiteral("Refresh all sources"));
    _refreshButton->setAutoRaise(true);
    _refreshButton->setCursor(Qt::PointingHandCursor);
    // The mode is read at the click and not when the button is made, so one button serves the
    // local and the remote library.
    connect(_refreshButton, &QToolButton::clicked, this,
            [this] { startGuarded(_isRemoteMode() ? _loadRemoteSources() : refreshSources()); });
    titleRow->addWidget(_refreshSpinner);
    titleRow->addWidget(_refreshButton);
    layout->addLayout(titleRow);

    _sourcesBody = new QWidget;
    _sourcesBody->setObjectName(QStringLiteral("sourcesBody"));
    // Bound to the body's own name, so the transparency does not pass to the cards, which have
    // their own fills.
    _sourcesBody->setStyleSheet(QStringLiteral("#sourcesBody { background: transparent; }"));
    // rebuildSourcesPanel casts the body's layout to QVBoxLayout without a check, so it has to
    // remain of that type.
    auto* bodyLayout = new QVBoxLayout(_sourcesBody);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(10);
    auto* scroll = verticalScroll(_sourcesBody, _sourcesColumn);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    layout->addWidget(scroll, 1);
    return _sourcesColumn;
}

// Does the least work that brings the panel up to date. An unchanged signature ends it; a changed
// signature with the same shape only rewrites texts in the local cards; the rest takes all cards
// out and builds them anew. When a refresh adds three photos to a folder, the signature changes
// but the shape does not, so the buttons stay in place. When a folder is added, the shape changes
// too and the cards are replaced.
void ImageSourcesScreen::rebuildSourcesPanel()
{
    const bool remote = _isRemoteMode();
    // Each mode has its own busy flag, so a local refresh does not make the remote panel's spinner
    // turn, nor the other way round.
    const bool busy = remote ? _isLoadingRemoteSources : _isRefreshing;
    _refreshSpinner->setVisible(busy);
    _refreshButton->setVisible(!busy);
    // A server still being reached has nothing to list yet.
    const bool connecting = remote && _reach() == ServerReach::connecting;
    _refreshButton->setEnabled(!busy && !connecting);
    _refreshButton->setToolTip(remote ? QStringLiteral("Refresh sources") : QStringLiteral("Refresh all sources"));

    // What the cards show now; nothing is rebuilt while it stays the same.
    const QList<TaveloImageInfo> all = _sourceManager.allImages();
    const bool restored = _sourceManager.areSourcesRestored();
    const bool counted = _sourceManager.isCounted();
    QString signature = remote ? _remoteSourcesSignature() : QStringLiteral("local");
    // Both flags change what the cards say without any photo or source changing: "Loading…" gives
    // way to the real description, and the counts appear. Left out of the signature, those changes
    // would not be drawn.
    if (!remote)
        signature += QStringLiteral("|restored%1|counted%2").arg(restored).arg(counted);
    if (!remote && _localSource) {
        for (const FolderConfig& folder : _localSource->folders())
            signature += QLatin1Char('|') + folder.path + QLatin1Char('=') + folder.label;
        signature += QStringLiteral("|n%1").arg(library::countOfSource(all, QStringLiteral("local")));
        for (const std::shared_ptr<ImageSource>& source :
             {std::static_pointer_cast<ImageSource>(_googlePhotosSource),
              std::static_pointer_cast<ImageSource>(_aiSource),
              std::static_pointer_cast<ImageSource>(_webScreenshotSource)}) {
            // The description and the configured flag are what the card shows of the source
            // itself, and the count is what the library holds of it. A change in one of the three
            // is enough for a new signature; a source that is not there adds nothing.
            if (source)
                signature += QLatin1Char('|') + source->description() + QString::number(source->isConfigured())
                             + QString::number(library::countOfSource(all, source->sourceType()));
        }
        // The AI card adds a remark when its key was not kept, and the source's description need
        // not change with that, so the flag is part of the signature by itself.
        if (_aiSource)
            signature += QStringLiteral("|kept%1").arg(_aiSource->keyKept().isKept());
    }
    if (signature == _sourcesSignature)
        return;
    // Stored before the cards are touched. Both ways on from here, the update in place and the
    // full rebuild, bring the cards to this state.
    _sourcesSignature = signature;
    // Counts and descriptions change as the library loads: the cards take
    // them where they are, so a button the user is about to press stays.
    const QString shape = remote ? signature : _localSourcesShape();
    // The update may fail after it has changed some of the cards. That does no harm, as the full
    // rebuild below then replaces every one of them.
    if (!remote && shape == _sourcesShape && _updateLocalSourceCards())
        return;
    _sourcesShape = shape;

    auto* layout = static_cast<QVBoxLayout*>(_sourcesBody->layout());
    // Taking an item out of the layout hands it to the caller, so the item is deleted here.
    // Spacers have no widget and go with their item alone.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Out of the tree at once: a widget awaiting deletion must not be found.
            widget->hide();
            widget->setParent(nullptr);
            // Deleted later and not at once: a rebuild can be started from a click on one of these
            // very buttons, and its handler may still be running.
            widget->deleteLater();
        }
        delete item;
    }
    if (remote) {
        _buildRemoteSourcesPanel(layout);
        // Widgets made under a parent that is already visible start out hidden. Only the direct
        // children are shown, so parts hidden on purpose inside a card, such as a count not known
        // yet, stay hidden.
        for (QWidget* child : _sourcesBody->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            child->show();
        return;
    }
    // Without the local source the panel stays empty, the cards of the other local sources
    // included; _localSourceCards gives an empty list in that case as well.
    if (!_localSource) {
        layout->addStretch(1);
        return;
    }
    layout->addWidget(_buildLocalFoldersCard(_sourcesBody));
    for (const SourceCard& card : _localSourceCards())
        layout->addWidget(_buildSourceCard(_sourcesBody, card));
    // The stretch takes the free height, so the note stands at the bottom of the panel when the
    // cards do not fill it.
    layout->addStretch(1);

    layout->addWidget(
        infoBox(QStringLiteral("info"), theme::kBlue,
                QStringLiteral("Photos from every source are available to all your frames, however they receive them."),
                QColor(255, 255, 255, 170), _sourcesBody));
    for (QWidget* child : _sourcesBody->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        child->show();
}

// Names only what decides which widgets there are: the folder rows, the cards and whether each
// card is configured, which sets its colours, its Add or Edit button and its remove button. Counts
// and descriptions are left out, since they can be rewritten in place. One folder and an unused AI
// source give something like "local|/photos=Trips|card_ai_generated0".
QString ImageSourcesScreen::_localSourcesShape()
{
    QString shape = QStringLiteral("local");
    if (_localSource)
        for (const FolderConfig& folder : _localSource->folders())
            shape += QLatin1Char('|') + folder.path + QLatin1Char('=') + folder.label;
    for (const SourceCard& card : _localSourceCards())
        shape += QLatin1Char('|') + card.objectName + QString::number(card.configured);
    return shape;
}

// Describes the cards beside the local folders as plain values, made afresh at each call. The
// shape, the update in place and the full build all read this list, so a change here reaches all
// three; the object names have to stay unique, as the update finds its cards by them.
QList<ImageSourcesScreen::SourceCard> ImageSourcesScreen::_localSourceCards()
{
    QList<SourceCard> cards;
    if (!_localSource)
        return cards;
    const QList<TaveloImageInfo> all = _sourceManager.allImages();
    const bool restored = _sourceManager.areSourcesRestored();
    const bool counted = _sourceManager.isCounted();
    // Until the library counts a source's photos, its card shows no count.
    const auto countOf = [&](const std::shared_ptr<ImageSource>& source) -> std::optional<int> {
        if (!counted)
            return std::nullopt;
        return library::countOfSource(all, source->sourceType());
    };
    // Until the stored sources are read back, no card says a source is not set up.
    const auto describe = [&](const std::shared_ptr<ImageSource>& source) {
        return restored ? source->description() : QStringLiteral("Loading…");
    };
    if (_googlePhotosSource) {
        // The remove action holds this shared pointer, so the source stays alive as long as a card
        // that could still be clicked. The values below follow the order of SourceCard's members.
        // An empty function in the remove place means that the card gets no remove button.
        const std::shared_ptr<ImageSource> source = _googlePhotosSource;
        cards.append({QStringLiteral("card_google_photos"), QStringLiteral("cloud"), QStringLiteral("Google Photos"),
                      describe(source), source->isConfigured(), countOf(source), [this] { _configureGooglePhotos(); },
                      source->isConfigured()
                          ? std::function<void()>([this, source] { startGuarded(removeSourceConfig(source)); })
                          : std::function<void()>(),
                      false});
    }
    if (_aiSource) {
        const std::shared_ptr<ImageSource> source = _aiSource;
        // For this card the key decides whether it counts as configured, which sets the look, Edit
        // or Add, and the remove button.
        const bool hasKey = !_aiSource->apiKey().isEmpty();
        // A key the keyring did not keep works until the app closes; the card says so.
        const QString description = _aiSource->keyKept().isKept()
                                        ? describe(source)
                                        : source->description() + QStringLiteral(" · key not saved");
        cards.append({QStringLiteral("card_ai_generated"), QStringLiteral("star_shine"), QStringLiteral("AI Generated"),
                      description, hasKey, countOf(source), [this] { _configureAI(); },
                      hasKey ? std::function<void()>([this, source] { startGuarded(removeSourceConfig(source)); })
                             : std::function<void()>(),
                      true});
    }
    if (_webScreenshotSource) {
        const std::shared_ptr<ImageSource> source = _webScreenshotSource;
        // The list of addresses decides whether this card is in use: with the last one gone it
        // turns back to "Add" and loses its remove button.
        const bool hasUrls = !_webScreenshotSource->urls().isEmpty();
        cards.append({QStringLiteral("card_web_screenshot"), QStringLiteral("language"),
                      QStringLiteral("Web Screenshot"), describe(source), hasUrls, countOf(source),
                      [this] { _configureWebScreenshot(); },
                      hasUrls ? std::function<void()>([this, source] { startGuarded(removeSourceConfig(source)); })
                              : std::function<void()>(),
                      false});
    }
    return cards;
}

QString ImageSourcesScreen::_localFoldersTitle() const
{
    // Needs the local source to be there; it is not checked here. With folders and a finished
    // count of 12 the title is "Local Folders (12)"; without folders, or before the count, it has
    // no number.
    QString title = QStringLiteral("Local Folders");
    if (!_localSource->folders().isEmpty() && _sourceManager.isCounted())
        title += QStringLiteral(" (")
                 + QString::number(library::countOfSource(_sourceManager.allImages(), QStringLiteral("local")))
                 + QLatin1Char(')');
    return title;
}

QString ImageSourcesScreen::_localFoldersDescription() const
{
    // Until the stored folders are read back, "No folders added" would not be known.
    return _sourceManager.areSourcesRestored()
               ? library::folderCountText(static_cast<int>(_localSource->folders().size()))
               : QStringLiteral("Loading…");
}

// Writes new titles, descriptions and counts into the cards that already stand in the panel. It
// returns false as soon as an expected card or label is missing, and the caller then builds
// everything anew. It relies on the caller having compared the shapes, since it neither adds nor
// removes a widget or a button.
bool ImageSourcesScreen::_updateLocalSourceCards()
{
    // Changes the visible and the accessible text together; otherwise a screen reader would go on
    // reading the old description.
    const auto setDescription = [](QWidget* card, const QString& text) {
        auto* description = card->findChild<ElidedLabel*>(QStringLiteral("cardDescription"));
        if (!description)
            return false;
        description->setFullText(text);
        description->setAccessibleName(text);
        return true;
    };
    QWidget* folders = _sourcesBody->findChild<QWidget*>(QStringLiteral("localFoldersCard"));
    // ElidingLabel has no meta-object of its own, so Qt's lookup cannot single it out. The title
    // is found as a QLabel, and the C++ cast then confirms its real type.
    auto* foldersTitle =
        folders ? dynamic_cast<ElidingLabel*>(folders->findChild<QLabel*>(QStringLiteral("cardTitle"))) : nullptr;
    // Without a local source there is no folders card, so the first half of the test already
    // returns here. The description, which needs the source, is then not asked for.
    if (!foldersTitle || !setDescription(folders, _localFoldersDescription()))
        return false;
    foldersTitle->setFullText(_localFoldersTitle());
    for (const SourceCard& state : _localSourceCards()) {
        QWidget* card = _sourcesBody->findChild<QWidget*>(state.objectName);
        auto* count = card ? card->findChild<QLabel*>(QStringLiteral("cardCount")) : nullptr;
        if (!count || !setDescription(card, state.description))
            return false;
        // With the count unknown the old text is left as it is; the next statement hides the
        // label, so the stale number is not seen.
        if (state.count)
            count->setText(QStringLiteral("(") + QString::number(*state.count) + QLatin1Char(')'));
        // Shown only for a source in use whose photos are counted; a source not set up has no
        // "(0)" beside its title.
        count->setVisible(state.configured && state.count);
    }
    return true;
}

// Builds the header with its Add button and one row for each folder. It uses the local source
// unchecked, so it is called only after rebuildSourcesPanel has made sure of it. Rows are not
// updated in place: a changed folder list or label changes the shape and brings a new card.
QWidget* ImageSourcesScreen::_buildLocalFoldersCard(QWidget* parent)
{
    const QList<FolderConfig> folders = _localSource->folders();
    const bool any = !folders.isEmpty();
    QFrame* card = cardFrame(QStringLiteral("localFoldersCard"), any, parent);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(12, 10, 8, 10);
    layout->setSpacing(6);

    QHBoxLayout* header =
        cardHeader(card, QStringLiteral("folder"), any, _localFoldersTitle(), _localFoldersDescription());
    auto* add = textButton(QStringLiteral("Add"), QStringLiteral("add"), card);
    add->setObjectName(QStringLiteral("addFolder"));
    connect(add, &QPushButton::clicked, this, [this] { startGuarded(_addLocalFolder()); });
    header->addWidget(add);
    layout->addLayout(header);

    for (const FolderConfig& folder : folders) {
        auto* row = new QWidget(card);
        row->setObjectName(QStringLiteral("folderRow"));
        row->setProperty("path", folder.path);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(4, 0, 0, 0);
        rowLayout->setSpacing(8);
        rowLayout->addWidget(iconLabel(QStringLiteral("folder_open"), QColor(255, 255, 255, 150), 16, row));
        auto* label = new ElidingLabel(folder.label, row);
        label->setObjectName(QStringLiteral("folderLabel"));
        // Replaces the label's own tooltip, which repeats its text, with the full path. A later
        // setFullText on this label would put the text back.
        label->setToolTip(folder.path);
        TextStyle style = theme::textStyle(theme::TextRole::BodySmall);
        style.color = QColor(255, 255, 255, 200);
        style.applyTo(label);
        rowLayout->addWidget(label, 1);
        QToolButton* remove = removeButton(row);
        // Copied for the click handler: the folder is a reference into a list that ends with this
        // function, while the button lives on.
        const QString path = folder.path;
        connect(remove, &QToolButton::clicked, this, [this, path] { startGuarded(_removeLocalFolder(path)); });
        rowLayout->addWidget(remove);
        layout->addWidget(row);
    }
    return card;
}

// Turns one SourceCard into widgets. The names it gives to the description and the count are the
// ones _updateLocalSourceCards looks for, so both methods have to change together.
QWidget* ImageSourcesScreen::_buildSourceCard(QWidget* parent, const SourceCard& state)
{
    const QString& icon = state.icon;
    const QString& title = state.title;
    const QString& description = state.description;
    const bool configured = state.configured;
    const std::optional<int>& count = state.count;
    const std::function<void()>& onConfigure = state.onConfigure;
    const std::function<void()>& onRemove = state.onRemove;
    const bool beta = state.beta;
    QFrame* card = cardFrame(state.objectName, configured, parent);
    auto* layout = new QHBoxLayout(card);
    layout->setContentsMargins(12, 10, 6, 10);
    layout->setSpacing(6);
    const QColor iconColour = configured ? QColor::fromRgba(theme::kAccent) : QColor(255, 255, 255, 120);
    layout->addWidget(iconSquare(icon, iconColour, configured ? 0.15 : 0.08, 36, 20, card));
    layout->addSpacing(4);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(4);
    titleRow->addWidget(cardTitle(title, card));
    if (beta) {
        auto* badge =
            textLabel(QStringLiteral("BETA"), theme::TextRole::LabelSmall, QColor::fromRgba(theme::kOrange), card);
        badge->setObjectName(QStringLiteral("betaBadge"));
        // Added to the sheet the label already has; setting a new sheet alone would drop the rules
        // in it.
        badge->setStyleSheet(
            badge->styleSheet()
            + QStringLiteral("background: %1; border-radius: 4px; padding: 1px 5px;").arg(rgba(theme::kOrange, 0.15)));
        titleRow->addWidget(badge);
    }
    // There while the card is, shown once the library counted the source's photos.
    auto* countLabel = textLabel(count ? QStringLiteral("(") + QString::number(*count) + QLatin1Char(')') : QString(),
                                 theme::TextRole::BodySmall, QColor(255, 255, 255, 150), card);
    countLabel->setObjectName(QStringLiteral("cardCount"));
    // The label is made even without a number and only hidden, because the update in place needs
    // to find it once the count arrives.
    countLabel->setVisible(configured && count);
    titleRow->addWidget(countLabel);
    titleRow->addStretch(1);
    texts->addLayout(titleRow);
    texts->addWidget(cardDescription(description, card));
    layout->addLayout(texts, 1);

    // An empty function means there is nothing to remove, so no button is made. It follows the
    // configured flag, which is part of the shape; that is why the button can appear or go only
    // with a full rebuild.
    if (onRemove) {
        QToolButton* remove = removeButton(card);
        connect(remove, &QToolButton::clicked, this, [onRemove] { onRemove(); });
        layout->addWidget(remove);
    }
    auto* action = textButton(configured ? QStringLiteral("Edit") : QStringLiteral("Add"), QString(), card);
    action->setObjectName(QStringLiteral("cardAction"));
    // Narrows the side padding from 8 to 6 pixels by replacing the text in the sheet that
    // textButton wrote; the rest of that sheet stays.
    action->setStyleSheet(
        action->styleSheet().replace(QStringLiteral("padding: 4px 8px"), QStringLiteral("padding: 4px 6px")));
    // The handler takes its own copy of the function. The name is a reference into the card's
    // description, which may be gone by the time of the click.
    connect(action, &QPushButton::clicked, this, [onConfigure] { onConfigure(); });
    layout->addWidget(action);
    return card;
}

// --- library ----------------------------------------------------------------------

QWidget* ImageSourcesScreen::buildLibraryColumn()
{
    // Builds the header and a stack of three views, for loading, for an empty or failed library
    // and for the grid, with the toolbar laid over the last. Nothing is chosen here:
    // rebuildLibrary and rebuildRemoteLibrary later pick the view and set its texts, using these
    // pointers unchecked.
    _libraryColumn = new QFrame(this);
    _libraryColumn->setObjectName(QStringLiteral("libraryPanel"));
    _libraryColumn->setStyleSheet(
        QStringLiteral("#libraryPanel { background: %1; border-radius: 12px; }").arg(rgba(theme::kPanelSurface, 1.0)));
    auto* layout = new QVBoxLayout(_libraryColumn);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(12);

    _libraryHeader = new QWidget(_libraryColumn);
    auto* header = new QHBoxLayout(_libraryHeader);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(10);
    _libraryTitle = textLabel(QStringLiteral("Library"), theme::TextRole::TitleMedium, QColor::fromRgba(theme::kText),
                              _libraryHeader);
    _libraryTitle->setObjectName(QStringLiteral("libraryTitle"));
    // Title, chips and toggles meet on the first line: the chips' further lines go below it.
    header->addWidget(_libraryTitle, 0, Qt::AlignTop);
    // The chips wrap onto more lines where the column is narrow: nothing scrolls sideways.
    auto* chips = new QWidget(_libraryHeader);
    chips->setObjectName(QStringLiteral("chipsRow"));
    chips->setStyleSheet(QStringLiteral("#chipsRow { background: transparent; }"));
    // The height depends on the width, as the chips wrap. Without this flag in the policy the
    // header's layout would not ask for the height at the real width, and further lines of chips
    // would get no room.
    QSizePolicy chipsPolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    chipsPolicy.setHeightForWidth(true);
    chips->setSizePolicy(chipsPolicy);
    _chipsLayout = new FlowLayout(chips, 6);
    _chipsLayout->setContentsMargins(0, 0, 0, 0);
    header->addWidget(chips, 1);

    // The hidden-photos toggle and the tile buttons stand in one widget, so rebuildLibraryHeader
    // can measure them together and give them the height of the first line.
    _libraryHeaderEnds = new QWidget(_libraryHeader);
    auto* ends = new QHBoxLayout(_libraryHeaderEnds);
    ends->setContentsMargins(0, 0, 0, 0);
    ends->setSpacing(10);
    _hiddenToggle = new QPushButton(_libraryHeaderEnds);
    _hiddenToggle->setObjectName(QStringLiteral("hiddenToggle"));
    _hiddenToggle->setCursor(Qt::PointingHandCursor);
    connect(_hiddenToggle, &QPushButton::clicked, this, &ImageSourcesScreen::toggleShowHidden);
    ends->addWidget(_hiddenToggle);

    auto* toggle = new QFrame(_libraryHeaderEnds);
    toggle->setObjectName(QStringLiteral("orientationToggle"));
    toggle->setStyleSheet(
        QStringLiteral("#orientationToggle { background: %1; border-radius: 8px; }").arg(rgba(theme::kTileFill, 1.0)));
    auto* toggleRow = new QHBoxLayout(toggle);
    toggleRow->setContentsMargins(2, 2, 2, 2);
    toggleRow->setSpacing(2);
    // The value does three jobs: it forms the object name ("portrait" gives "portraitButton"), it
    // is what the click hands to setPreviewOrientation, and it is the word rebuildLibraryHeader
    // compares to mark the active button. Only the icon's name is stored here; the icon itself is
    // drawn there, in the colour of the state.
    const auto orientationButton = [&](const QString& value, const QString& icon, const QString& tip) {
        auto* button = new QToolButton(toggle);
        button->setObjectName(value + QStringLiteral("Button"));
        button->setProperty("iconName", icon); // "icon" is the button's own QIcon property
        button->setToolTip(tip);
        button->setAutoRaise(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setIconSize(QSize(18, 18));
        connect(button, &QToolButton::clicked, this, [this, value] { setPreviewOrientation(value); });
        toggleRow->addWidget(button);
        return button;
    };
    _portraitButton = orientationButton(QStringLiteral("portrait"), QStringLiteral("crop_portrait"),
                                        QStringLiteral("Portrait tiles"));
    _landscapeButton = orientationButton(QStringLiteral("landscape"), QStringLiteral("crop_landscape"),
                                         QStringLiteral("Landscape tiles"));
    ends->addWidget(toggle);
    header->addWidget(_libraryHeaderEnds, 0, Qt::AlignTop);
    layout->addWidget(_libraryHeader);

    _libraryBody = new QStackedWidget(_libraryColumn);
    layout->addWidget(_libraryBody, 1);

    // Loading.
    _loadingView = new QWidget(_libraryBody);
    _loadingView->setObjectName(QStringLiteral("libraryLoading"));
    auto* loading = new QVBoxLayout(_loadingView);
    loading->addStretch(1);
    loading->addWidget(new Spinner(32, _loadingView), 0, Qt::AlignHCenter);
    _loadingText = textLabel(QStringLiteral("Loading images..."), theme::TextRole::BodyMedium,
                             QColor(255, 255, 255, 160), _loadingView);
    _loadingText->setObjectName(QStringLiteral("loadingText"));
    _loadingText->setAlignment(Qt::AlignCenter);
    loading->addWidget(_loadingText);
    loading->addStretch(1);
    _libraryBody->addWidget(_loadingView);

    // Empty.
    _emptyView = new QWidget(_libraryBody);
    _emptyView->setObjectName(QStringLiteral("libraryEmpty"));
    auto* empty = new QVBoxLayout(_emptyView);
    empty->setSpacing(12);
    empty->addStretch(1);
    _emptyIcon = new QLabel(_emptyView);
    _emptyIcon->setAlignment(Qt::AlignCenter);
    empty->addWidget(_emptyIcon, 0, Qt::AlignHCenter);
    _emptyText = textLabel(QString(), theme::TextRole::TitleMedium, QColor(255, 255, 255, 190), _emptyView);
    _emptyText->setObjectName(QStringLiteral("emptyText"));
    _emptyText->setAlignment(Qt::AlignCenter);
    empty->addWidget(_emptyText);
    auto* addFolder = new QPushButton(QStringLiteral("Add a photo folder"), _emptyView);
    addFolder->setObjectName(QStringLiteral("emptyAddFolder"));
    addFolder->setIcon(theme::icon(QStringLiteral("create_new_folder"), QColor::fromRgba(theme::kOnAccent)));
    addFolder->setCursor(Qt::PointingHandCursor);
    addFolder->setStyleSheet(filledButtonStyle(theme::kAccent, QStringLiteral("10px 18px"), 8, true));
    connect(addFolder, &QPushButton::clicked, this, [this] { startGuarded(_addLocalFolder()); });
    _emptyAddFolder = addFolder;
    empty->addWidget(addFolder, 0, Qt::AlignHCenter);
    auto* hint =
        textLabel(QStringLiteral("Google Photos and AI Generation are also available in the panel on the left"),
                  theme::TextRole::BodySmall, QColor(255, 255, 255, 130), _emptyView);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    _emptyHint = hint;
    empty->addWidget(hint);
    _emptyDetail = textLabel(QString(), theme::TextRole::BodySmall, QColor(255, 255, 255, 160), _emptyView);
    _emptyDetail->setObjectName(QStringLiteral("emptyDetail"));
    _emptyDetail->setAlignment(Qt::AlignCenter);
    _emptyDetail->setWordWrap(true);
    // The detail can carry a server's error text, and this lets the user select and copy it.
    _emptyDetail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _emptyDetail->hide();
    empty->addWidget(_emptyDetail);
    auto* retry = new QPushButton(QStringLiteral("Retry"), _emptyView);
    retry->setObjectName(QStringLiteral("emptyRetry"));
    retry->setIcon(theme::icon(QStringLiteral("refresh"), QColor::fromRgba(theme::kOnAccent)));
    retry->setCursor(Qt::PointingHandCursor);
    retry->setStyleSheet(filledButtonStyle(theme::kAccent, QStringLiteral("10px 18px"), 8, true));
    connect(retry, &QPushButton::clicked, this, [this] { startGuarded(_retryRemote()); });
    retry->hide();
    _emptyRetry = retry;
    empty->addWidget(retry, 0, Qt::AlignHCenter);
    empty->addStretch(1);
    _libraryBody->addWidget(_emptyView);

    // The grid, with the selection toolbar floating over it.
    _gridHolder = new QWidget(_libraryBody);
    auto* gridLayout = new QVBoxLayout(_gridHolder);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    _grid = new LocalPhotoGrid(_gridHolder);
    _grid->setTimeScale(_seams.timeScale);
    _grid->setPortrait(_previewOrientation == QStringLiteral("portrait"));
    // These three callbacks serve both modes and are set once. The hover actions and the loading
    // check differ by mode, and are set or cleared at each rebuild of the library.
    _grid->thumbnail = [this](const TaveloImageInfo& image) { return thumbnailOf(image); };
    _grid->onTap = [this](int row) { tapTile(row); };
    _grid->onLongPress = [this](int row) { longPressTile(row); };
    gridLayout->addWidget(_grid);
    _libraryBody->addWidget(_gridHolder);

    // A child of the holder but not in its layout, so that it floats over the photos without
    // taking room from them. Its place has to be worked out by hand, in placeToolbar.
    _toolbar = new QFrame(_gridHolder);
    _toolbar->setObjectName(QStringLiteral("selectionToolbar"));
    _toolbar->setStyleSheet(
        QStringLiteral("#selectionToolbar { background: %1; border: 1px solid %2; border-radius: 12px; }")
            .arg(rgba(theme::kWindowBackground, 0.96), rgba(theme::kAccent, 0.3)));
    // Hide and Cancel end it at the right, on a second line where the library is narrow.
    auto* bar = new FlowLayout(_toolbar, 8);
    bar->setContentsMargins(12, 8, 12, 8);
    _selectedCount = textLabel(QString(), theme::TextRole::LabelLarge, QColor::fromRgba(theme::kOnAccent), _toolbar);
    _selectedCount->setObjectName(QStringLiteral("selectedCount"));
    _selectedCount->setStyleSheet(
        _selectedCount->styleSheet()
        + QStringLiteral("background: %1; border-radius: 10px; padding: 3px 10px;").arg(rgba(0xFF2196F3, 1.0)));
    auto* selectAll = textButton(QStringLiteral("Select All"), QStringLiteral("select_all"), _toolbar);
    selectAll->setObjectName(QStringLiteral("selectAll"));
    connect(selectAll, &QPushButton::clicked, this, &ImageSourcesScreen::selectAll);
    auto* hide = new QPushButton(QStringLiteral("Hide"), _toolbar);
    hide->setObjectName(QStringLiteral("hideSelected"));
    hide->setIcon(theme::icon(QStringLiteral("visibility_off"), QColor::fromRgba(theme::kOnAccent)));
    hide->setCursor(Qt::PointingHandCursor);
    hide->setStyleSheet(filledButtonStyle(theme::kOrange, QStringLiteral("6px 14px"), 8, true));
    connect(hide, &QPushButton::clicked, this, [this] { startGuarded(hideSelected()); });
    auto* cancel = textButton(QStringLiteral("Cancel"), QString(), _toolbar);
    cancel->setObjectName(QStringLiteral("cancelSelection"));
    connect(cancel, &QPushButton::clicked, this, &ImageSourcesScreen::cancelSelection);
    // Hide and Cancel share one widget, so the flow layout sees a single item and moves both to
    // the next line together.
    auto* selectionEnds = new QWidget(_toolbar);
    selectionEnds->setObjectName(QStringLiteral("selectionEnds"));
    selectionEnds->setStyleSheet(QStringLiteral("#selectionEnds { background: transparent; }"));
    auto* endsRow = new QHBoxLayout(selectionEnds);
    endsRow->setContentsMargins(0, 0, 0, 0);
    endsRow->setSpacing(8);
    hide->setParent(selectionEnds);
    cancel->setParent(selectionEnds);
    endsRow->addWidget(hide);
    endsRow->addWidget(cancel);
    bar->addWidget(_selectedCount);
    bar->addWidget(selectAll);
    bar->addTrailingWidget(selectionEnds);
    _toolbar->hide();
    return _libraryColumn;
}

// Works out the chips, the hidden-photos toggle and the tile buttons from the page's state. The
// chips are replaced only when their signature changes; the toggle, the line's height and the tile
// buttons are set on each call.
void ImageSourcesScreen::rebuildLibraryHeader()
{
    const bool remote = _isRemoteMode();
    _libraryTitle->setText(remote ? QStringLiteral("Remote Library") : QStringLiteral("Library"));
    struct Chip {
        std::optional<QString> type;
        QString name;
        int count = 0;
        QString text() const { return name + QStringLiteral(" (") + QString::number(count) + QLatin1Char(')'); }
    };
    // A chip counts the photos listed now: in a source's view the others count 0.
    const QList<TaveloImageInfo> all = remote ? _remoteImages : _sourceManager.allImages();
    // No chips before the photos are counted: "All (0)" would say the library is empty.
    QList<Chip> chips;
    // Locally only configured sources get a chip, while the remote server's sources each get one.
    // The first chip has no type, which stands for the whole library.
    if (imagesCounted()) {
        chips.append({std::nullopt, QStringLiteral("All"), static_cast<int>(all.size())});
        if (remote) {
            for (const ImageSourceConfig& source : _remoteSources)
                chips.append({source.id, source.name, library::countOfSource(all, source.id)});
        } else {
            for (const std::shared_ptr<ImageSource>& source : _sourceManager.sources()) {
                if (source->isConfigured())
                    chips.append(
                        {source->sourceType(), source->name(), library::countOfSource(all, source->sourceType())});
            }
        }
    }
    const std::optional<QString> selectedChip = remote ? _selectedRemoteSourceId : _sourceFilter;
    // The control character in front of "all" keeps the state without a filter apart from a source
    // whose type is the plain word. The selection is part of the signature because the selected
    // chip has other colours.
    QString signature = (remote ? QStringLiteral("remote|") : QStringLiteral("local|"))
                        + selectedChip.value_or(QStringLiteral("\x01all"));
    for (const Chip& chip : chips)
        signature += QLatin1Char('|') + chip.type.value_or(QString()) + QLatin1Char('=') + chip.text();
    if (signature != _chipsSignature) {
        _chipsSignature = signature;
        while (QLayoutItem* item = _chipsLayout->takeAt(0)) {
            if (QWidget* widget = item->widget()) {
                widget->hide();
                widget->setParent(nullptr);
                widget->deleteLater();
            }
            delete item;
        }
        for (const Chip& chip : chips) {
            auto* button = new QPushButton(chip.text(), _chipsLayout->parentWidget());
            button->setObjectName(QStringLiteral("chip"));
            // A long name is cut, its count kept, so the chip fits a narrow column; the tooltip has it whole.
            const QFontMetrics metrics(button->font());
            const QString count = QStringLiteral(" (") + QString::number(chip.count) + QLatin1Char(')');
            // The count is measured first and the name gets what is left. If " (1240)" takes 45 of
            // the 170 pixels, the name is cut to 125, so the chip still says how many photos it
            // stands for.
            if (metrics.horizontalAdvance(chip.text()) > kChipTextWidth) {
                button->setText(
                    metrics.elidedText(chip.name, Qt::ElideRight, kChipTextWidth - metrics.horizontalAdvance(count))
                    + count);
                button->setToolTip(chip.text());
                button->setAccessibleName(chip.text());
            }
            button->setProperty("sourceType", chip.type.value_or(QString()));
            button->setCheckable(true);
            // Two empty values compare as equal, so the "All" chip is the selected one exactly
            // when no source is chosen.
            const bool selected = selectedChip == chip.type;
            button->setChecked(selected);
            button->setCursor(Qt::PointingHandCursor);
            button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                                 " border-radius: 14px; padding: 4px 12px; }")
                                      .arg(rgba(selected ? theme::kAccent : theme::kTileFill, selected ? 0.2 : 1.0),
                                           rgba(selected ? theme::kAccent : theme::kText, selected ? 1.0 : 0.8),
                                           rgba(theme::kAccent, selected ? 0.7 : 0.15)));
            // The handler outlives this list of chips, so it takes a copy of the type.
            const std::optional<QString> type = chip.type;
            connect(button, &QPushButton::clicked, this, [this, type] {
                // "All" clears the filter; a source's chip toggles it.
                if (_isRemoteMode()) {
                    // In remote mode the toggle is decided here: "All", or the chip of the source
                    // already selected, asks for the whole library, and another chip asks for its
                    // source. In local mode the type is handed on to selectFilter.
                    const bool unselect = !type || _selectedRemoteSourceId == type;
                    startGuarded(_selectRemoteSource(unselect ? std::nullopt : type));
                } else if (!type) {
                    selectFilter(std::nullopt);
                } else {
                    selectFilter(type);
                }
            });
            _chipsLayout->addWidget(button);
            button->show();
        }
    }

    // The hidden-photos toggle also stands here: it acts on this library.
    const int hidden = _hiddenImageCount();
    // Stays visible while hidden photos are shown even if their number falls to 0; otherwise the
    // user could not switch that view off again.
    _hiddenToggle->setVisible(hidden > 0 || _showHidden);
    _hiddenToggle->setText(QString::number(hidden) + QStringLiteral(" hidden"));
    const QRgb colour = _showHidden ? theme::kOrange : 0xFF9E9E9E;
    _hiddenToggle->setIcon(theme::icon(_showHidden ? QStringLiteral("visibility") : QStringLiteral("visibility_off"),
                                       QColor::fromRgba(colour)));
    _hiddenToggle->setToolTip(_showHidden ? QStringLiteral("Hide excluded images")
                                          : QStringLiteral("Show excluded images"));
    _hiddenToggle->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 12px;"
                       " padding: 4px 10px; }")
            .arg(rgba(colour, 1.0), rgba(colour, _showHidden ? 0.15 : 0.10)));

    // The first line is as tall as its tallest part; the title, the chips' first line and the toggles centre on it.
    const QWidget* firstChip = _chipsLayout->count() > 0 ? _chipsLayout->itemAt(0)->widget() : nullptr;
    const int chipHeight = firstChip ? firstChip->sizeHint().height() : 0;
    // Takes the size hints and not the present heights, so the fixed heights set by an earlier
    // call do not feed into this one. With a chip of 28, toggles of 36 and a title of 24 the line
    // is 36, and the chips get a top margin of (36 - 28) / 2 = 4.
    const int line =
        std::max({chipHeight, _libraryHeaderEnds->sizeHint().height(), _libraryTitle->sizeHint().height()});
    _chipsLayout->setContentsMargins(0, (line - chipHeight) / 2, 0, 0);
    _libraryTitle->setFixedHeight(line);
    _libraryHeaderEnds->setFixedHeight(line);

    // The icon is drawn in one colour, so a change of state needs a new icon and not only a new
    // background.
    const auto look = [](QToolButton* button, bool on) {
        button->setIcon(theme::icon(button->property("iconName").toString(),
                                    on ? QColor::fromRgba(theme::kAccent) : QColor(255, 255, 255, 110)));
        button->setStyleSheet(
            QStringLiteral("QToolButton { background: %1; border: none; border-radius: 6px; padding: 4px; }")
                .arg(on ? rgba(theme::kAccent, 0.18) : QStringLiteral("transparent")));
        button->setProperty("highlighted", on);
    };
    look(_portraitButton, _previewOrientation == QStringLiteral("portrait"));
    look(_landscapeButton, _previewOrientation == QStringLiteral("landscape"));
}

// Brings the library's header up to date for both modes, then chooses what stands below it. The
// remote library has its own method; the local one goes through loading, empty and grid in that
// order, and the first that applies ends the call.
void ImageSourcesScreen::rebuildLibrary()
{
    rebuildLibraryHeader();
    _grid->setPortrait(_previewOrientation == QStringLiteral("portrait"));
    if (_isRemoteMode()) {
        rebuildRemoteLibrary();
        return;
    }
    // The remote library sets these callbacks, and they look up rows in the list of remote photos.
    // Left in place after a change of mode, they would apply remote actions to local tiles.
    _grid->hoverActions = nullptr;
    _grid->onHoverAction = nullptr;
    _grid->onHoverChanged = nullptr;
    _grid->isLoading = nullptr;
    _loadingText->setText(QStringLiteral("Loading images..."));
    // Not counted yet (start-up restoring and listing the sources): loading, never empty.
    if (_isRefreshing || !_sourceManager.isCounted()) {
        _libraryBody->setCurrentWidget(_loadingView);
        _toolbar->hide();
        return;
    }
    const QList<TaveloImageInfo> listed = _filteredImages();
    if (listed.isEmpty()) {
        // Tells two empty cases apart: with a source set up its view simply has no photos, and
        // without one the page invites the user to add a folder and shows the button and the hint
        // for it.
        const bool anyConfigured = _sourceManager.hasConfiguredSources();
        _emptyIcon->setPixmap(
            theme::iconPixmap(anyConfigured ? QStringLiteral("hide_image") : QStringLiteral("add_photo_alternate"),
                              QColor(255, 255, 255, anyConfigured ? 90 : 120), anyConfigured ? 48 : 72, this));
        _emptyText->setText(anyConfigured ? QStringLiteral("No images found in this source")
                                          : QStringLiteral("Add a photo folder to get started"));
        _emptyAddFolder->setVisible(!anyConfigured);
        _emptyHint->setVisible(!anyConfigured);
        _emptyDetail->hide();
        _emptyRetry->hide();
        _libraryBody->setCurrentWidget(_emptyView);
        // Empties the grid behind the shown view as well, so it does not keep tiles of photos that
        // are no longer listed.
        _grid->setTiles({}, false);
        _toolbar->hide();
        return;
    }
    QList<LocalPhotoGrid::Tile> tiles;
    tiles.reserve(listed.size());
    for (const TaveloImageInfo& image : listed) {
        // Selection and exclusion are kept by this key, while the outline of the last tapped photo
        // is matched by its id.
        const QString key = library::photoKey(image);
        LocalPhotoGrid::Tile tile;
        tile.image = image;
        tile.selected = _selectedKeys.contains(key);
        // The tint matters only while hidden photos are shown; without that view an excluded photo
        // is not marked here.
        tile.hiddenTint = _showHidden && _exclusions.isExcluded(key);
        tile.hasSettings = _enhancementStorage->hasCustomSettings(image);
        tile.outlined = _lastTappedImage && _lastTappedImage->id == image.id;
        tiles.append(std::move(tile));
    }
    _grid->setTiles(std::move(tiles), _selectionMode);
    _libraryBody->setCurrentWidget(_gridHolder);
    // Counts the whole selection, whether or not each selected photo is in the list being shown.
    _selectedCount->setText(QString::number(_selectedKeys.size()) + QStringLiteral(" selected"));
    _toolbar->setVisible(_selectionMode && !_selectedKeys.isEmpty());
    // Comes after the count is written: a longer text can make the bar wrap onto a second line,
    // and its height is worked out from its content.
    placeToolbar();
}

// Places the bar along the bottom of the holder. It has to be called again when the holder's size
// or the bar's content changes, as no layout does it. Before both widgets exist it does nothing.
void ImageSourcesScreen::placeToolbar()
{
    if (!_toolbar || !_gridHolder)
        return;
    // A holder narrower than both margins would give a negative width, so 0 is the least.
    const int width = std::max(0, _gridHolder->width() - 2 * kToolbarMargin);
    // The flow layout says how tall it is at this width, be it one line or more. In a holder of
    // 600 by 500 the bar is 568 wide; at a height of 50 its top is at 500 - 16 - 50 = 434, and a
    // taller bar grows upwards.
    const int height = _toolbar->layout()->heightForWidth(width);
    _toolbar->setGeometry(kToolbarMargin, _gridHolder->height() - kToolbarMargin - height, width, height);
    // The grid is a sibling in the same holder, and raising the bar keeps it above the photos.
    _toolbar->raise();
}

// The way from the page's state to its widgets: code that changes the state calls this, and each
// part reads the state for itself. After the page is disposed of it does nothing, so an operation
// that ends late does not touch the widgets. The strip for dropped photos is optional.
void ImageSourcesScreen::rebuild()
{
    if (_disposed)
        return;
    rebuildHeader();
    rebuildSourcesPanel();
    rebuildLibrary();
    if (_droppedStrip)
        _droppedStrip->refresh();
}

// --- remote mode: the Sources panel --------------------------------------------------

namespace {

QLabel* countBadge(int count, QRgb colour, QWidget* parent)
{
    auto* badge =
        styledLabel(QString::number(count), theme::TextRole::LabelSmall, QColor::fromRgba(colour), parent, false);
    badge->setObjectName(QStringLiteral("countBadge"));
    badge->setAlignment(Qt::AlignCenter);
    // Keeps a one-digit count as wide as most two-digit ones, so the badges of several rows line
    // up better.
    badge->setMinimumWidth(24);
    badge->setStyleSheet(
        badge->styleSheet()
        + QStringLiteral("background: %1; border-radius: 9px; padding: 1px 7px;").arg(rgba(colour, 0.16)));
    return badge;
}

// An album without an emoji, or with an empty one, gets the folder symbol, so the names in the
// list keep the same indent.
QString albumEmoji(const Json& album)
{
    const QString emoji = jsonQString(album, "emoji");
    return emoji.isEmpty() ? QStringLiteral("📁") : emoji;
}

// Read as a floating-point number first, so that 12 and 12.0 both give 12. A missing count, or one
// that is not a number, such as the text "12", gives 0.
int albumCount(const Json& album)
{
    const Json* count = jsonFind(album, "count");
    return count && count->is_number() ? static_cast<int>(count->get<double>()) : 0;
}

} // namespace

// Gathers into one text what the remote cards are built from. As the remote panel is not updated
// in place, each difference here means new cards, and something a card shows but this text lacks
// would stay out of date on the screen.
QString ImageSourcesScreen::_remoteSourcesSignature() const
{
    // The album's id goes in last: an earlier value containing a percent sign and a digit would be
    // taken for a place to fill by the next call. The control character in front of "none" keeps
    // "no album" apart from an album with that id.
    QString signature = QStringLiteral("remote|%1|%2|%3|%4|%5|%6|")
                            .arg(_isLoadingRemoteSources)
                            .arg(_isLoadingSmartAlbums)
                            .arg(_remoteImages.size())
                            .arg(_filteredCount)
                            .arg(_rejectedCount)
                            .arg(_selectedSmartAlbum.value_or(QStringLiteral("\x01none")));
    // Added by plain joining, so signs in the error text are not read as places to fill. The
    // marker for "no error" differs from an error whose text is empty.
    signature += _remoteError.value_or(QStringLiteral("\x01ok"));
    if (_services.provider)
        signature += QStringLiteral("|reach%1").arg(static_cast<int>(_services.provider->reach()));
    if (_services.provider && _services.provider->connectionError())
        signature += QStringLiteral("|unreached");
    for (const ImageSourceConfig& source : _remoteSources)
        signature += QLatin1Char('|') + source.id + QLatin1Char('=') + source.name + QLatin1Char('@')
                     + remote_library::sourceDirectory(source) + QLatin1Char('#')
                     + QString::number(library::countOfSource(_remoteImages, source.id));
    // The whole album data goes in, so a changed name, emoji or count is noticed even when the
    // number of albums stays the same.
    if (_smartAlbums)
        signature += QString::fromStdString(dumpJson(*_smartAlbums));
    return signature;
}

// The layout passed in has to be that of the sources body, since the cards are made as its
// children. Showing them is left to rebuildSourcesPanel.
void ImageSourcesScreen::_buildRemoteSourcesPanel(QVBoxLayout* layout)
{
    layout->addWidget(_buildRemoteFoldersCard(_sourcesBody));
    layout->addWidget(_buildSmartAlbumsCard(_sourcesBody));
    layout->addStretch(1);
    layout->addWidget(_buildRemoteNoteBox(_sourcesBody));
}

// Lists the server's folders with their directory and the number of their photos in the current
// view. The description, the Add button and the spinner follow from how far the server is reached
// and whether a load is running.
QWidget* ImageSourcesScreen::_buildRemoteFoldersCard(QWidget* parent)
{
    QList<ImageSourceConfig> folders;
    // Only sources with a directory are folders. The others are left out of this card, although
    // they still get a chip in the library's header.
    for (const ImageSourceConfig& source : _remoteSources)
        if (!remote_library::sourceDirectory(source).isEmpty())
            folders.append(source);
    const bool any = !folders.isEmpty();
    QFrame* card = cardFrame(QStringLiteral("remoteFoldersCard"), any, parent);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(12, 10, 8, 10);
    layout->setSpacing(6);

    QString title = QStringLiteral("Remote Folders");
    if (any) // the photos of the library's current view, not the folders' total
        title += QStringLiteral(" (") + QString::number(_remoteImages.size()) + QLatin1Char(')');
    // What is known of the server's folders: none only once it answered with none.
    const ServerReach reach = _reach();
    // The count is only the starting point. An unreached server comes first, so three known
    // folders still read "Connecting…" while the connection is being made; "Loading…" replaces the
    // count only when no folder is known yet.
    QString description = library::folderCountText(static_cast<int>(folders.size()));
    if (const std::optional<QString> unreached = unreachedCardLine(reach))
        description = *unreached;
    else if (!any && _isLoadingRemoteSources)
        description = QStringLiteral("Loading…");
    QHBoxLayout* header = cardHeader(card, QStringLiteral("cloud"), any, title, description);
    auto* add = textButton(QStringLiteral("Add"), QStringLiteral("add"), card);
    add->setObjectName(QStringLiteral("addRemoteFolder"));
    add->setToolTip(QStringLiteral("Add a folder of the server"));
    // Unreached, the server's folders cannot be browsed (the stand-in in its place has none).
    add->setEnabled(!_isLoadingRemoteSources && reach == ServerReach::remote);
    connect(add, &QPushButton::clicked, this, [this] { startGuarded(_addRemoteFolder()); });
    header->addWidget(add);
    layout->addLayout(header);

    // Only for a first load with nothing to show. When folders are already listed, they stay and
    // no spinner appears in the card.
    if (_isLoadingRemoteSources && !any && reach == ServerReach::remote) {
        auto* spinner = new Spinner(18, card);
        spinner->setObjectName(QStringLiteral("foldersSpinner"));
        layout->addWidget(spinner, 0, Qt::AlignHCenter);
    }
    for (const ImageSourceConfig& source : folders) {
        auto* row = new QWidget(card);
        row->setObjectName(QStringLiteral("remoteFolderRow"));
        row->setProperty("sourceId", source.id);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(4, 0, 0, 0);
        rowLayout->setSpacing(8);
        rowLayout->addWidget(iconLabel(QStringLiteral("folder"), QColor(255, 255, 255, 150), 16, row));
        auto* names = new QVBoxLayout;
        names->setSpacing(0);
        auto* name = new ElidingLabel(source.name, row);
        name->setObjectName(QStringLiteral("folderName"));
        TextStyle nameStyle = theme::textStyle(theme::TextRole::BodySmall);
        nameStyle.color = QColor(255, 255, 255, 220);
        nameStyle.applyTo(name);
        auto* directory = new ElidingLabel(remote_library::sourceDirectory(source), row);
        directory->setObjectName(QStringLiteral("folderDirectory"));
        TextStyle directoryStyle = theme::textStyle(theme::TextRole::LabelSmall);
        directoryStyle.color = QColor(255, 255, 255, 120);
        directoryStyle.applyTo(directory);
        names->addWidget(name);
        names->addWidget(directory);
        rowLayout->addLayout(names, 1);
        rowLayout->addWidget(countBadge(library::countOfSource(_remoteImages, source.id), theme::kAccent, row));
        QToolButton* remove = removeButton(row);
        remove->setToolTip(QStringLiteral("Remove folder"));
        // A copy for the click handler, as the list of folders ends with this function.
        const QString id = source.id;
        connect(remove, &QToolButton::clicked, this, [this, id] { startGuarded(_removeRemoteSource(id)); });
        rowLayout->addWidget(remove);
        layout->addWidget(row);
    }
    return card;
}

QWidget* ImageSourcesScreen::_buildSmartAlbumsCard(QWidget* parent)
{
    // Albums not loaded yet are treated as an empty list, which spares the code below a second
    // case; the description still tells the two apart. This is a copy, and the rows' references
    // into it hold only until the function returns.
    const Json albums = _smartAlbums ? *_smartAlbums : Json::array();
    const int total = static_cast<int>(albums.size());
    const bool any = total > 0;
    QFrame* card = cardFrame(QStringLiteral("smartAlbumsCard"), any, parent);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(12, 10, 8, 10);
    layout->setSpacing(4);

    QString description =
        any ? QStringLiteral("%1 AI-generated albums").arg(total) : QStringLiteral("Run Smart Import to create");
    const std::optional<QString> unreached = unreachedCardLine(_reach());
    // Not reached, the albums listed are the server's last known: said so, and not refreshed.
    if (unreached)
        description = any ? *unreached + QStringLiteral(" · ") + remote_library::kLastKnown : *unreached;
    else if (!_smartAlbums)
        description = _remoteError ? QStringLiteral("Not loaded") : QStringLiteral("Loading…");
    QHBoxLayout* header =
        cardHeader(card, QStringLiteral("wand_stars"), any, QStringLiteral("Smart Albums"), description);
    // The spinner takes the place of the refresh button during a load. With the server unreached
    // no spinner turns, and the button, if there are albums, is shown but disabled with the reason
    // in its tooltip.
    if (_isLoadingSmartAlbums && !unreached) {
        auto* spinner = new Spinner(18, card);
        spinner->setObjectName(QStringLiteral("albumsSpinner"));
        header->addWidget(spinner);
    } else if (any) {
        auto* refresh = new QToolButton(card);
        refresh->setObjectName(QStringLiteral("refreshAlbums"));
        refresh->setIcon(theme::icon(QStringLiteral("refresh")));
        refresh->setToolTip(unreached ? QStringLiteral("Refresh albums · the remote photo server is not reached")
                                      : QStringLiteral("Refresh albums"));
        refresh->setEnabled(!unreached);
        refresh->setAutoRaise(true);
        refresh->setCursor(Qt::PointingHandCursor);
        connect(refresh, &QToolButton::clicked, this, [this] { startGuarded(_loadSmartAlbums()); });
        header->addWidget(refresh);
    }
    layout->addLayout(header);
    // Without albums the card ends with its header, so the rows for filtered and rejected photos
    // further down also need at least one album.
    if (!any)
        return card;

    for (int i = 0; i < total && i < remote_library::kAlbumRows; ++i) {
        const Json& album = albums[static_cast<size_t>(i)];
        const QString id = jsonQString(album, "id");
        // Without a selection this is false for every album, because an empty optional does not
        // equal a string, not even an empty one.
        const bool selected = _selectedSmartAlbum == id;
        auto* row = new TappableFrame(card);
        row->setObjectName(QStringLiteral("albumRow"));
        row->setProperty("albumId", id);
        row->setProperty("selected", selected);
        row->setCursor(Qt::PointingHandCursor);
        row->setStyleSheet(QStringLiteral("#albumRow { background: %1; border-radius: 6px; }")
                               .arg(selected ? rgba(theme::kAccent, 0.18) : QStringLiteral("transparent")));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(6, 3, 4, 3);
        rowLayout->setSpacing(8);
        rowLayout->addWidget(
            textLabel(albumEmoji(album), theme::TextRole::BodyMedium, QColor::fromRgba(theme::kText), row));
        auto* name = new ElidingLabel(jsonQString(album, "name", QStringLiteral("Album")), row);
        name->setObjectName(QStringLiteral("albumName"));
        TextStyle style = theme::textStyle(theme::TextRole::BodySmall);
        style.color = QColor(255, 255, 255, selected ? 255 : 200);
        style.applyTo(name);
        if (selected) {
            QFont bold = name->font();
            bold.setWeight(QFont::DemiBold);
            name->setFont(bold);
        }
        rowLayout->addWidget(name, 1);
        auto* toFrame = new QToolButton(row);
        toFrame->setObjectName(QStringLiteral("addToFrame"));
        toFrame->setIcon(theme::icon(QStringLiteral("library_add"), QColor(255, 255, 255, 170)));
        toFrame->setIconSize(QSize(16, 16));
        toFrame->setToolTip(QStringLiteral("Add to Frame"));
        toFrame->setAutoRaise(true);
        toFrame->setCursor(Qt::PointingHandCursor);
        // The handler needs the album after the local list is gone, so it holds a copy of the
        // whole entry.
        const Json albumCopy = album;
        connect(toFrame, &QToolButton::clicked, this,
                [this, albumCopy] { startGuarded(_addSmartAlbumToFrame(albumCopy)); });
        rowLayout->addWidget(toFrame);
        rowLayout->addWidget(countBadge(albumCount(album), theme::kAccent, row));
        row->onTap = [this, id] {
            // A second tap on the selected album returns to the whole library.
            const std::optional<QString> next = _selectedSmartAlbum == id ? std::nullopt : std::optional<QString>(id);
            // Waits until the tap has been dealt with. Selecting an album can rebuild the panel
            // and take away this very row while its own tap function is still running. With the
            // page as the timer's context, nothing is called once the page is destroyed.
            QTimer::singleShot(0, this, [this, next] { startGuarded(_selectSmartAlbum(next)); });
        };
        layout->addWidget(row);
    }
    // Only the first rows are drawn; the rest are given as a number. With three albums above the
    // limit the line reads "+3 more albums".
    if (total > remote_library::kAlbumRows) {
        auto* more = textLabel(QStringLiteral("+%1 more albums").arg(total - remote_library::kAlbumRows),
                               theme::TextRole::BodySmall, QColor(255, 255, 255, 130), card);
        more->setObjectName(QStringLiteral("moreAlbums"));
        more->setContentsMargins(6, 2, 0, 2);
        layout->addWidget(more);
    }
    // The divider comes only if at least one of the two rows follows, and each row only if its
    // count is above 0.
    if (_filteredCount > 0 || _rejectedCount > 0) {
        auto* divider = new QFrame(card);
        divider->setObjectName(QStringLiteral("albumsDivider"));
        divider->setFixedHeight(1);
        divider->setStyleSheet(QStringLiteral("background: %1;").arg(rgba(theme::kText, 0.1)));
        layout->addWidget(divider);
        if (_filteredCount > 0)
            layout->addWidget(_buildRejectionAlbumRow(card, theme::kOrange, _filteredCount, QStringLiteral("🚫"),
                                                      remote_library::kFilteredView, QStringLiteral("Filtered")));
        if (_rejectedCount > 0)
            layout->addWidget(_buildRejectionAlbumRow(card, theme::kRed, _rejectedCount, QStringLiteral("❌"),
                                                      remote_library::kRejectedView, QStringLiteral("Rejected")));
    }
    return card;
}

// Builds a row that opens one of the two special views. Their ids are kept in the same field as a
// selected album's id, so choosing one of them ends the selection of an album, and the other way
// round.
QWidget* ImageSourcesScreen::_buildRejectionAlbumRow(QWidget* parent, QRgb colour, int count, const QString& emoji,
                                                     const QString& viewId, const QString& label)
{
    const bool selected = _selectedSmartAlbum == viewId;
    auto* row = new TappableFrame(parent);
    row->setObjectName(QStringLiteral("reviewRow"));
    row->setProperty("viewId", viewId);
    row->setProperty("selected", selected);
    row->setCursor(Qt::PointingHandCursor);
    row->setStyleSheet(QStringLiteral("#reviewRow { background: %1; border-radius: 6px; }")
                           .arg(selected ? rgba(colour, 0.18) : QStringLiteral("transparent")));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(6, 3, 4, 3);
    layout->setSpacing(8);
    layout->addWidget(textLabel(emoji, theme::TextRole::BodyMedium, QColor::fromRgba(theme::kText), row));
    auto* name = textLabel(label, theme::TextRole::BodySmall,
                           selected ? QColor::fromRgba(colour) : QColor(255, 255, 255, 200), row);
    name->setObjectName(QStringLiteral("reviewLabel"));
    layout->addWidget(name, 1);
    layout->addWidget(countBadge(count, colour, row));
    row->onTap = [this, viewId] {
        const std::optional<QString> next =
            _selectedSmartAlbum == viewId ? std::nullopt : std::optional<QString>(viewId);
        // Put off for the same reason as with the albums: the new selection can remove the row
        // that is being tapped.
        QTimer::singleShot(0, this, [this, next] { startGuarded(_selectSmartAlbum(next)); });
    };
    return row;
}

// The same box serves as a hint and as an error message. When an error is present its text takes
// the place of the hint, and the icon and both colours change with it.
QWidget* ImageSourcesScreen::_buildRemoteNoteBox(QWidget* parent)
{
    const bool failed = _remoteError.has_value();
    const QRgb colour = failed ? theme::kRed : theme::kBlue;
    QFrame* box = infoBox(failed ? QStringLiteral("error") : QStringLiteral("info"), colour,
                          failed ? *_remoteError
                                 : QStringLiteral("Add folders from the remote server to display on your frames."),
                          failed ? QColor::fromRgba(theme::kRed) : QColor(255, 255, 255, 170), parent);
    // Set in both cases, so the property reads false, and not merely unset, when the box holds the
    // hint.
    box->findChild<QLabel*>(QStringLiteral("infoText"))->setProperty("isError", failed);
    return box;
}

// --- remote mode: the library -----------------------------------------------------------

void ImageSourcesScreen::rebuildRemoteLibrary()
{
    // Hidden before the checks below, because each of them can end the method and none of the
    // remote views has a selection. The checks run from connecting over loading, failure and
    // emptiness to the grid; their order matters, as an empty list means "no photos" only once the
    // first three are ruled out.
    _toolbar->hide();
    // The actions follow what the listed photos are of, never a selection still loading.
    const remote_library::View view = remote_library::viewOf(_shownSmartAlbum, _shownRemoteSourceId);
    // No server yet (its key may wait on the keyring's prompt): nothing of its library is known.
    if (_services.provider && _services.provider->reach() == ServerReach::connecting) {
        _loadingText->setText(QStringLiteral("Connecting to the remote photo server…"));
        _libraryBody->setCurrentWidget(_loadingView);
        return;
    }
    // Covers photos already listed as well: while a load runs, the old ones are not shown as if
    // they belonged to the new selection.
    if (_isLoadingRemoteImages) {
        _loadingText->setText(QStringLiteral("Loading remote images..."));
        _libraryBody->setCurrentWidget(_loadingView);
        return;
    }
    // Only an error with nothing listed fills the page. If photos are still there, the grid stays
    // and the note in the sources panel carries the error.
    if (_remoteImages.isEmpty() && _remoteError) {
        // Nothing to show because the server failed: say what and offer a retry.
        const bool unreachable = _services.provider && _services.provider->connectionError().has_value();
        const remote_library::LibraryFailure failure =
            unreachable ? remote_library::unreachedFailure(_services.provider->connectionProblem(), *_remoteError)
                        : remote_library::libraryFailure(false, *_remoteError);
        _emptyIcon->setPixmap(theme::iconPixmap(unreachable ? QStringLiteral("cloud_off") : QStringLiteral("error"),
                                                QColor::fromRgba(theme::kError), 64, this));
        _emptyText->setText(failure.title);
        _emptyDetail->setText(failure.detail);
        _emptyDetail->show();
        _emptyRetry->show();
        _emptyAddFolder->hide();
        _emptyHint->hide();
        _libraryBody->setCurrentWidget(_emptyView);
        _grid->setTiles({}, false);
        return;
    }
    // No error and no photos: either the server has no source yet, or the current view has nothing
    // in it. The retry button and the detail are hidden again, as the failure case may have left
    // them visible.
    if (_remoteImages.isEmpty()) {
        const bool noSources = _remoteSources.isEmpty();
        _emptyIcon->setPixmap(theme::iconPixmap(noSources ? QStringLiteral("cloud_off") : QStringLiteral("hide_image"),
                                                QColor(255, 255, 255, 110), noSources ? 72 : 48, this));
        _emptyText->setText(noSources ? QStringLiteral("Add a remote folder to start showing images.")
                                      : QStringLiteral("No images found for this remote source yet."));
        _emptyAddFolder->hide();
        _emptyHint->hide();
        _emptyDetail->hide();
        _emptyRetry->hide();
        _libraryBody->setCurrentWidget(_emptyView);
        _grid->setTiles({}, false);
        return;
    }
    QList<LocalPhotoGrid::Tile> tiles;
    tiles.reserve(_remoteImages.size());
    for (const TaveloImageInfo& image : _remoteImages) {
        LocalPhotoGrid::Tile tile;
        tile.image = image;
        // Outlines the photo under the pointer and the one tapped last, so two tiles can be
        // outlined at once. They are matched by id, which still works when the list is loaded
        // again in another order.
        tile.outlined =
            (_hoveredImage && _hoveredImage->id == image.id) || (_lastTappedImage && _lastTappedImage->id == image.id);
        // The alternates do not include the photo itself, hence the one added: a photo with 3
        // alternates is marked as a burst of 4. For a photo that is not a burst the value is 0.
        tile.burstCount = remote_library::isBurst(image) ? image.alternatesCount + 1 : 0;
        if (view == remote_library::View::review)
            tile.badgeText = remote_library::reviewBadgeText(image.description.value_or(QString()));
        tiles.append(std::move(tile));
    }
    // Albums offer "Reject", the review views "Approve", the rest only an outline.
    QList<LocalPhotoGrid::HoverAction> actions;
    if (view == remote_library::View::album)
        actions = {{QStringLiteral("close"), QStringLiteral("Reject"), theme::kRed}};
    else if (view == remote_library::View::review)
        actions = {{QStringLiteral("check"), QStringLiteral("Approve"), 0xFF43A047}};
    // Every tile of a view offers the same actions, so the row is ignored. The list is copied into
    // the function, because the grid asks for it long after this method has returned.
    _grid->hoverActions = [actions](int) { return actions; };
    const bool review = view == remote_library::View::review;
    // The number of the action is ignored, since a view offers one at most; the view itself
    // decides between approving and rejecting. It is fixed at the time the tiles are set, so the
    // action belongs to the photos on the screen.
    _grid->onHoverAction = [this, review](int row, int) {
        // The row comes from the grid and is checked against the list as it is now, which may have
        // become shorter since the tiles were set.
        if (row < 0 || row >= _remoteImages.size())
            return;
        // Copied out of the list, which can be replaced while the request to the server is still
        // running.
        const TaveloImageInfo image = _remoteImages.at(row);
        startGuarded(review ? _approveImage(image) : _rejectImage(image));
    };
    _grid->onHoverChanged = [this](int row) {
        // Applied after the frame being drawn, while the page is still there.
        std::optional<TaveloImageInfo> image;
        // A row outside the list, such as -1, leaves the value empty, and passing that on clears
        // the hovered photo.
        if (row >= 0 && row < _remoteImages.size())
            image = _remoteImages.at(row);
        QTimer::singleShot(0, this, [this, image] { _setHoveredImage(image); });
    };
    // A thumbnail on its way shows a turning arc, a failed one the placeholder.
    _grid->isLoading = [this](const TaveloImageInfo& image) {
        // A photo without a path, or with an empty one, has nothing to wait for and counts as not
        // loading. For the rest the state is looked up under "remote:" followed by the path, so
        // the thumbnails have to be requested under that same key.
        const std::optional<QString> path = remoteImagePath(image);
        return path && !path->isEmpty()
               && _thumbnails->state(QStringLiteral("remote:") + *path) == ThumbnailLoader::State::loading;
    };
    // The second argument turns the selection mode off, as the remote library works with hover
    // actions and not with selected tiles.
    _grid->setTiles(std::move(tiles), false);
    _libraryBody->setCurrentWidget(_gridHolder);
}

} // namespace tavelo
