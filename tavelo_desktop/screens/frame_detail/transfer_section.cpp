/*
 * Builds the transfer card once and afterwards only mirrors a Model into it. The constructor
 * creates every widget, wires the clicks to the Actions callbacks and finishes with an empty
 * model; from then on setModel stores each new model and derives tabs, buttons, batch status and
 * tiles from it. A click never changes the model here: it calls a callback, and the card looks
 * different only when the next setModel arrives. Handlers read the model at the moment of the
 * click, so they follow the latest one.
 */
#include "tavelo_desktop/screens/frame_detail/transfer_section.h"

#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/logic/transfer_selection.h"
#include "tavelo_desktop/screens/frame_detail/sources_section.h"
#include "tavelo_desktop/widgets/flow_layout.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tavelo {

namespace {

// One source tab: the text on it and the source type it filters by.
struct TabSpec {
    const char* label;
    const char* source; // nullptr: all photos
};
// The order counts: _buildFilterRow makes one button per entry in this order, and setModel and
// tab() pair button i of _tabs with entry i here.
const TabSpec kTabs[] = {{"All", nullptr}, {"Local", "local"}, {"Google", "google_photos"}, {"AI", "ai_generated"}};

// Puts a tab's source in the form of Model::sourceFilter, with no value for "All", so a plain
// comparison of the two tells whether the tab is the highlighted one.
std::optional<QString> tabFilter(const TabSpec& spec)
{
    return spec.source ? std::optional<QString>(QString::fromLatin1(spec.source)) : std::nullopt;
}

QString chipStyle(bool highlighted)
{
    if (highlighted)
        return QStringLiteral("QPushButton { background: %1; color: %2; border: 1.5px solid %2; border-radius: 14px;"
                              " padding: 4px 12px; font-weight: 600; }")
            .arg(theme::rgba(theme::kAccent, 0.18), theme::rgba(theme::kAccent, 1.0));
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 14px;"
                          " padding: 4px 12px; font-weight: 400; }"
                          "QPushButton:hover { background: %3; }")
        .arg(theme::rgba(theme::kText, 0.85), theme::rgba(theme::kText, 0.18), theme::rgba(theme::kAccent, 0.08));
}

// A quiet button with an icon: tile fill, accent-tinted while `on`.
QString toolStyle(bool on)
{
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 8px;"
                          " padding: 5px 12px; font-weight: 500; }"
                          "QPushButton:hover { border-color: %4; }")
        .arg(on ? theme::rgba(theme::kAccent, 0.2) : theme::rgba(theme::kTileFill, 1.0),
             on ? theme::rgba(theme::kAccent, 1.0) : theme::rgba(theme::kText, 0.9),
             on ? theme::rgba(theme::kAccent, 0.8) : theme::rgba(theme::kText, 0.1), theme::rgba(theme::kAccent, 0.6));
}

// The icon is coloured when it is made, so a style sheet change does not recolour it; a button
// whose state changes needs a new icon as well, as setModel does for "Select".
QPushButton* button(const QString& icon, const QString& text, const QString& style, QWidget* parent,
                    const QColor& iconColour = QColor::fromRgba(theme::kText))
{
    auto* b = new QPushButton(theme::icon(icon, iconColour), text, parent);
    b->setIconSize(QSize(18, 18));
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(style);
    return b;
}

// The source tabs' strip: as wide as its tabs where the row has the room, scrolling sideways where not.
class TabStrip : public QScrollArea
{
public:
    using QScrollArea::QScrollArea;
    // Asks for the full width of the tabs, so the row can give them all their room before any
    // scrolling is needed.
    QSize sizeHint() const override { return widget() ? widget()->sizeHint() : QScrollArea::sizeHint(); }
    // The width may shrink to 90, since the rest scrolls sideways. The height may not go below
    // that of the tabs, as there is no vertical scroll bar to reach a cut part.
    QSize minimumSizeHint() const override
    {
        return QSize(90, widget() ? widget()->sizeHint().height() : QScrollArea::minimumSizeHint().height());
    }
};

QColor dimText(qreal opacity)
{
    QColor c = QColor::fromRgba(theme::kText);
    c.setAlphaF(opacity);
    return c;
}

} // namespace

int TransferSection::columnsFor(int width)
{
    // Each column needs 150 pixels plus a gap, but n columns have only n - 1 gaps between them,
    // hence the extra kGap. A width of 800 gives 810 / 160 = 5.06, so 5 columns; 300 gives 1,
    // raised to kMinColumns; 1700 gives 10.
    const int columns = static_cast<int>(std::floor((width + kGap) / 160.0));
    return std::clamp(columns, kMinColumns, kMaxColumns);
}

// Cutting means 0.999 reads 99%, so a send does not claim 100% while a visible part of it is still
// to go.
QString TransferSection::percentText(double progress)
{
    // Cut, not rounded; the tiny allowance keeps 0.29 from reading 28 %.
    return QStringLiteral("%1%").arg(static_cast<int>(std::floor(progress * 100 + 1e-9)));
}

// Builds the card from top to bottom: header, filter row, batch status, then the empty state, the
// loading row and the grid, which share one place and are shown one at a time by setModel.
TransferSection::TransferSection(Actions actions, QWidget* parent) : QFrame(parent), _actions(std::move(actions))
{
    setObjectName(QStringLiteral("transferSection"));
    setStyleSheet(QStringLiteral("#transferSection { background: %1; border: 1px solid %2; border-radius: 12px; }")
                      .arg(theme::rgba(theme::kText, 0.04), theme::rgba(theme::kText, 0.08)));
    setMinimumHeight(400);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 16);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(iconLabel(QStringLiteral("send"), QColor::fromRgba(theme::kAccent), 20, this));
    header->addWidget(styledLabel(QStringLiteral("Transfer Image"), theme::TextRole::TitleMedium,
                                  QColor::fromRgba(theme::kText), this, false));
    header->addStretch(1);
    column->addLayout(header);

    column->addWidget(_buildFilterRow());

    _status = new QFrame(this);
    _status->setObjectName(QStringLiteral("batchStatus"));
    _status->setStyleSheet(
        QStringLiteral("#batchStatus { background: %1; border-radius: 8px; }").arg(theme::rgba(theme::kAccent, 0.08)));
    auto* statusColumn = new QVBoxLayout(_status);
    statusColumn->setContentsMargins(12, 8, 12, 10);
    statusColumn->setSpacing(6);
    _statusText = styledLabel(QString(), theme::TextRole::BodyMedium, QColor::fromRgba(theme::kText), _status);
    _statusText->setObjectName(QStringLiteral("batchStatusText"));
    statusColumn->addWidget(_statusText);
    _statusBar = new QProgressBar(_status);
    _statusBar->setObjectName(QStringLiteral("batchProgress"));
    _statusBar->setTextVisible(false);
    _statusBar->setFixedHeight(4);
    _statusBar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; }"
                                             " QProgressBar::chunk { background: %2; border-radius: 2px; }")
                                  .arg(theme::rgba(theme::kText, 0.1), theme::rgba(theme::kAccent, 1.0)));
    statusColumn->addWidget(_statusBar);
    _status->hide();
    column->addWidget(_status);

    _empty = _buildEmptyState();
    column->addWidget(_empty);
    _loading = new QWidget(this);
    _loading->setObjectName(QStringLiteral("transferLoading"));
    auto* loadingRow = new QHBoxLayout(_loading);
    loadingRow->setContentsMargins(16, 28, 16, 28);
    loadingRow->setSpacing(10);
    loadingRow->addStretch(1);
    loadingRow->addWidget(new Spinner(20, _loading));
    loadingRow->addWidget(
        styledLabel(QStringLiteral("Loading photos..."), theme::TextRole::BodyMedium, dimText(0.7), _loading, false));
    loadingRow->addStretch(1);
    _loading->hide();
    column->addWidget(_loading);

    _grid = new LocalPhotoGrid(this);
    _grid->setObjectName(QStringLiteral("transferGrid"));
    // The page scrolls; the grid shows all its rows.
    _grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    LocalPhotoGrid::Look look;
    look.style = LocalPhotoGrid::Look::Style::transfer;
    look.gap = kGap;
    // The badge on a tile gets its icon from the same lookup by source type that the sources card
    // offers.
    look.badgeIcon = &SourcesSection::sourceIcon;
    _grid->columnsFor = &TransferSection::columnsFor;
    _grid->setLook(std::move(look));
    _grid->setPortrait(false);
    // A tap means two things: in multi-select mode it toggles the photo, otherwise it sends it at
    // once. Without a connection a tap outside multi-select does nothing.
    _grid->onTap = [this](int row) {
        // This is a copy of the photo, so it stays valid when the callback leads to a new model
        // and the tiles are replaced.
        const auto photo = _photoAt(row);
        if (!photo)
            return;
        if (_model.multiSelectMode) {
            if (_actions.onToggleSelection)
                _actions.onToggleSelection(*photo);
        } else if (isConnected() && _actions.onTransferImage) {
            _actions.onTransferImage(*photo);
        }
    };
    // Offers no buttons in multi-select mode, where a tap selects, nor on the photo being sent
    // now, where they would cover its progress and invite a second send.
    _grid->hoverActions = [this](int row) {
        QList<LocalPhotoGrid::HoverAction> buttons;
        const auto photo = _photoAt(row);
        const bool sending = photo && _model.transferringImage && _model.transferringImage->id == photo->id;
        if (!photo || _model.multiSelectMode || sending)
            return buttons;
        // "Edit" has to stay first: onHoverAction takes action 0 as the edit and any other number
        // as the send.
        buttons << LocalPhotoGrid::HoverAction{QStringLiteral("edit"), QStringLiteral("Edit"), 0xFF37474F};
        // Without a connection "Send" stays in place but turns grey, and onHoverAction ignores a
        // press on it. Editing needs no connection.
        buttons << LocalPhotoGrid::HoverAction{QStringLiteral("send"), QStringLiteral("Send"),
                                               isConnected() ? theme::kAccent : 0xFF616161};
        return buttons;
    };
    _grid->onHoverAction = [this](int row, int action) {
        const auto photo = _photoAt(row);
        if (!photo)
            return;
        if (action == 0) {
            if (_actions.onEditImage)
                _actions.onEditImage(*photo);
        } else if (isConnected() && _actions.onTransferImage) {
            _actions.onTransferImage(*photo);
        }
    };
    column->addWidget(_grid);
    column->addStretch(1);
    // Has to come last, as setModel touches nearly every widget made above. The default model has
    // no photos and is not loading, so a new card starts with the empty state.
    setModel(Model{});
}

// Creates every button of the row up front, whatever the mode; setModel later shows, hides and
// relabels them. Besides returning the row it fills _tabs, _tabStrip, _rowEnd and the button
// members, so it must run before the first setModel.
QWidget* TransferSection::_buildFilterRow()
{
    // One row while it fits; a narrow card wraps it rather than cut it.
    auto* row = new QWidget(this);
    auto* layout = new FlowLayout(row, 8);

    // The source tabs scroll sideways when the row is narrow.
    auto* strip = new QWidget;
    auto* tabs = new QHBoxLayout(strip);
    tabs->setContentsMargins(0, 0, 0, 0);
    tabs->setSpacing(6);
    for (const TabSpec& spec : kTabs) {
        auto* tab = new QPushButton(QString::fromLatin1(spec.label), strip);
        tab->setObjectName(QStringLiteral("sourceTab"));
        tab->setCursor(Qt::PointingHandCursor);
        const std::optional<QString> value = tabFilter(spec);
        // The value is captured by copy, so each tab keeps its own filter after the loop ends. The
        // click only asks for the filter; the highlight moves once a model with that filter comes
        // back.
        connect(tab, &QPushButton::clicked, this, [this, value] {
            if (_actions.onFilterChanged)
                _actions.onFilterChanged(value);
        });
        tabs->addWidget(tab);
        _tabs << tab;
    }
    // The strip is stretched to the scroll area's width, and this takes up the spare room so the
    // tabs keep their size at the left.
    tabs->addStretch(1);
    _tabStrip = new TabStrip(row);
    _tabStrip->setObjectName(QStringLiteral("sourceTabs"));
    // The scroll area takes ownership of the strip, which was created without a parent.
    _tabStrip->setWidget(strip);
    _tabStrip->setWidgetResizable(true);
    _tabStrip->setFrameShape(QFrame::NoFrame);
    _tabStrip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _tabStrip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _tabStrip->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    _tabStrip->setMinimumWidth(90);
    layout->addWidget(_tabStrip);

    _select = button(QStringLiteral("check_box_outline_blank"), QStringLiteral("Select"), toolStyle(false), row);
    _select->setObjectName(QStringLiteral("selectButton"));
    _select->setToolTip(QStringLiteral("Select several photos to send together"));
    // Passes the mode that is wanted, the opposite of the current one, not a bare "clicked".
    connect(_select, &QPushButton::clicked, this, [this] {
        if (_actions.onMultiSelectChanged)
            _actions.onMultiSelectChanged(!_model.multiSelectMode);
    });
    layout->addWidget(_select);

    _selectAll = button(QStringLiteral("select_all"), QStringLiteral("Select All"), toolStyle(false), row);
    _selectAll->setObjectName(QStringLiteral("selectAllButton"));
    // Works out the new selection at the time of the press, from the photos the filter shows and
    // the whole current selection, which may include photos the filter hides. The result is a full
    // replacement for the selection, not a difference.
    connect(_selectAll, &QPushButton::clicked, this, [this] {
        if (_actions.onSelectionChanged)
            _actions.onSelectionChanged(toggleSelectAll(filteredImages(), _model.selectedImages));
    });
    layout->addWidget(_selectAll);

    _browse = button(QStringLiteral("folder_open"), QStringLiteral("Browse Files"), toolStyle(false), row);
    _browse->setObjectName(QStringLiteral("browseFilesButton"));
    _browse->setToolTip(QStringLiteral("Pick a photo file from this computer"));
    connect(_browse, &QPushButton::clicked, this, [this] {
        if (_actions.onBrowseFiles)
            _actions.onBrowseFiles();
    });
    layout->addWidget(_browse);

    // The right part: the count and the selection's send, or the cancel of a running batch.
    auto* end = new QWidget(row);
    auto* endLayout = new QHBoxLayout(end);
    endLayout->setContentsMargins(0, 0, 0, 0);
    endLayout->setSpacing(8);
    _selectedCount = styledLabel(QString(), theme::TextRole::BodyMedium, dimText(0.75), end, false);
    _selectedCount->setObjectName(QStringLiteral("selectedCount"));
    endLayout->addWidget(_selectedCount);

    _transferAll = button(QStringLiteral("send"), QStringLiteral("Transfer All"),
                          filledButtonStyle(theme::kAccent, QStringLiteral("6px 14px"), 8, true)
                              + QStringLiteral("QPushButton:disabled { background: %1; color: %2; }")
                                    .arg(theme::rgba(theme::kText, 0.12), theme::rgba(theme::kText, 0.38)),
                          end, QColor::fromRgba(theme::kOnAccent));
    _transferAll->setObjectName(QStringLiteral("transferAllButton"));
    _transferAll->setToolTip(QStringLiteral("Send the selected photos to the frame"));
    // With the connection still unread the press goes to the screen, which answers through
    // transferSelectedOnceRead. If no callback is set for that case, the press falls through and
    // is treated as not connected.
    connect(_transferAll, &QPushButton::clicked, this, [this] {
        // Not read yet is not "not connected": the notice would say what nobody knows.
        if (_model.connectionMode == ConnectionMode::unknown && _actions.onTransferSelectedUnread) {
            _actions.onTransferSelectedUnread();
            return;
        }
        transferSelectedOnceRead();
    });
    endLayout->addWidget(_transferAll);

    _cancel = button(QStringLiteral("stop"), QStringLiteral("Cancel Transfer"),
                     outlinedButtonStyle(QStringLiteral("6px 14px")), end, QColor::fromRgba(theme::kAccent));
    _cancel->setObjectName(QStringLiteral("cancelTransferButton"));
    _cancel->setToolTip(QStringLiteral("Stop after the photo being sent now"));
    // Only asks for the stop. The button stays until a model says the batch is over, and meanwhile
    // isCancelling disables it against a second press.
    connect(_cancel, &QPushButton::clicked, this, [this] {
        if (_actions.onCancelTransfer)
            _actions.onCancelTransfer();
    });
    endLayout->addWidget(_cancel);
    layout->addTrailingWidget(end);
    // Kept so setModel can hide the right part as a whole when neither the count nor a button in
    // it is needed.
    _rowEnd = end;
    return row;
}

// Shown whenever the current filter leaves no photos and the library is not loading, so it can
// also appear while other sources do have photos.
QWidget* TransferSection::_buildEmptyState()
{
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("transferEmpty"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(16, 28, 16, 28);
    column->setSpacing(10);
    column->setAlignment(Qt::AlignCenter);
    column->addWidget(iconLabel(QStringLiteral("photo_library"), dimText(0.35), 48, box), 0, Qt::AlignHCenter);
    column->addWidget(styledLabel(QStringLiteral("Send photos to your frame"), theme::TextRole::TitleMedium,
                                  QColor::fromRgba(theme::kText), box, false),
                      0, Qt::AlignHCenter);
    column->addSpacing(6);
    _choose = button(QStringLiteral("add_photo_alternate"), QStringLiteral("Choose photos to send…"),
                     filledButtonStyle(theme::kAccent, QStringLiteral("8px 18px"), 8, true), box,
                     QColor::fromRgba(theme::kOnAccent));
    _choose->setObjectName(QStringLiteral("choosePhotosButton"));
    connect(_choose, &QPushButton::clicked, this, [this] {
        if (_actions.onChoosePhotos)
            _actions.onChoosePhotos();
    });
    column->addWidget(_choose, 0, Qt::AlignHCenter);
    _addFolder = button(QStringLiteral("create_new_folder"), QStringLiteral("Add a photo folder"),
                        outlinedButtonStyle(QStringLiteral("6px 14px")), box, QColor::fromRgba(theme::kAccent));
    _addFolder->setObjectName(QStringLiteral("addFolderButton"));
    connect(_addFolder, &QPushButton::clicked, this, [this] {
        if (_actions.onAddFolder)
            _actions.onAddFolder();
    });
    column->addWidget(_addFolder, 0, Qt::AlignHCenter);
    column->addWidget(styledLabel(QStringLiteral("Photos in the folder always show here"), theme::TextRole::BodySmall,
                                  dimText(0.5), box, false),
                      0, Qt::AlignHCenter);
    return box;
}

// Keeps the screen's order and matches the source type exactly. The list is built anew on each
// call, so it always fits the current model; setModel calls it once and reuses the result.
QList<TaveloImageInfo> TransferSection::filteredImages() const
{
    if (!_model.sourceFilter)
        return _model.images;
    QList<TaveloImageInfo> shown;
    for (const TaveloImageInfo& photo : _model.images)
        if (photo.source == *_model.sourceFilter)
            shown << photo;
    return shown;
}

// Replaces the whole model and brings every widget in line with it. Nothing carries over from the
// previous model, so the caller has to fill in all fields each time, not just the changed ones. It
// may be called repeatedly with the same content.
void TransferSection::setModel(Model model)
{
    // Stored first, because filteredImages and the steps below read _model.
    _model = std::move(model);
    const QList<TaveloImageInfo> shown = filteredImages();

    // Tabs: "All" always, the others while their source has photos.
    for (int i = 0; i < _tabs.size(); ++i) {
        const TabSpec& spec = kTabs[i];
        int count = 0;
        // The condition reads as (no source, or same source) ? 1 : 0, and the null test comes
        // first so "All" never compares against a null text. Counts cover the whole library,
        // whatever the filter: 5 local and 2 Google photos read "All (7)", "Local (5)" and "Google
        // (2)", and the AI tab is hidden.
        for (const TaveloImageInfo& photo : _model.images)
            count += !spec.source || photo.source == QLatin1String(spec.source) ? 1 : 0;
        QPushButton* tab = _tabs.at(i);
        const QString text = QStringLiteral("%1 (%2)").arg(QString::fromLatin1(spec.label)).arg(count);
        // No counts before the library has counted: "All (0)" would say it is empty.
        const bool shown = !_model.loading && (!spec.source || count > 0);
        // isVisibleTo asks whether the tab would show if the card did. Plain isVisible is false
        // for every tab while the card itself is hidden, and would force an update on each call.
        if (tab->text() != text || tab->isVisibleTo(this) != shown) {
            tab->setText(text);
            tab->setVisible(shown);
            _tabStrip->updateGeometry(); // the row makes room for the tabs as they read now
        }
        const bool highlighted = tabFilter(spec) == _model.sourceFilter;
        // The screen redraws every second: restyle only on a change, so hover and focus stay put.
        if (!tab->property("highlighted").isValid() || tab->property("highlighted").toBool() != highlighted) {
            // The property remembers which style was last applied. It is unset on a new tab, so
            // the first pass always styles it; highlightedTab reads it too.
            tab->setProperty("highlighted", highlighted);
            tab->setStyleSheet(chipStyle(highlighted));
        }
    }

    const bool selecting = _model.multiSelectMode;
    // Same scheme as for the tabs: icon and style are set on the first pass and then only when the
    // mode changes.
    if (!_select->property("highlighted").isValid() || _select->property("highlighted").toBool() != selecting) {
        _select->setIcon(
            theme::icon(selecting ? QStringLiteral("check_box-fill") : QStringLiteral("check_box_outline_blank"),
                        selecting ? QColor::fromRgba(theme::kAccent) : QColor::fromRgba(theme::kText)));
        _select->setStyleSheet(toolStyle(selecting));
        _select->setProperty("highlighted", selecting);
    }

    // With no photo shown there is nothing to select, so the button goes even in multi-select
    // mode.
    _selectAll->setVisible(selecting && !shown.isEmpty());
    const bool allSelected = allVisibleSelected(shown, _model.selectedImages);
    _selectAll->setText(selectAllLabel(shown, _model.selectedImages));
    _selectAll->setIcon(theme::icon(allSelected ? QStringLiteral("deselect") : QStringLiteral("select_all")));

    // The right part: the cancel while a batch runs, else the selection's send.
    const int selectedCount = static_cast<int>(_model.selectedImages.size());
    // Counts the whole selection, including photos the filter hides, because all of them are part
    // of the batch. The number can therefore be larger than the count of marked tiles.
    _selectedCount->setText(QStringLiteral("%1 selected").arg(selectedCount));
    _selectedCount->setVisible(selecting);
    _cancel->setVisible(_model.isBatchTransferring);
    // The holder shows if either the count or the cancel does. A batch started from multi-select
    // mode can have both: the count stays while "Cancel Transfer" takes the place of "Transfer
    // All".
    _rowEnd->setVisible(selecting || _model.isBatchTransferring);
    _cancel->setText(_model.isCancelling ? QStringLiteral("Canceling…") : QStringLiteral("Cancel Transfer"));
    _cancel->setEnabled(!_model.isCancelling);
    _transferAll->setVisible(!_model.isBatchTransferring && selecting);
    // Depends on the selection alone, not on the connection: a press without a connection has to
    // get through so that the notice can explain it.
    _transferAll->setEnabled(selectedCount > 0);

    const bool hasStatus = _model.batchStatus && !_model.batchStatus->isEmpty();
    _status->setVisible(hasStatus);
    if (hasStatus)
        _statusText->setText(*_model.batchStatus);
    _statusBar->setVisible(hasStatus && _model.isBatchTransferring);
    const double progress = _model.transferProgress;
    // A progress of 0.375 sets 375 out of 1000. At 0, or outside the range up to 1, the bar gets
    // an empty range, which Qt draws as a busy indicator.
    if (progress > 0 && progress <= 1) {
        _statusBar->setRange(0, 1000);
        _statusBar->setValue(static_cast<int>(std::lround(progress * 1000)));
    } else {
        _statusBar->setRange(0, 0); // turning: how far is not known yet
    }

    QList<LocalPhotoGrid::Tile> tiles;
    tiles.reserve(shown.size());
    for (const TaveloImageInfo& photo : shown) {
        LocalPhotoGrid::Tile tile;
        tile.image = photo;
        // Looks the photo up in a list, so the work here grows with the photos shown times the
        // photos selected, on every call.
        tile.selected = _model.selectedImages.contains(photo);
        // Only the photo being sent on its own gets a progress, and only once some of it has gone;
        // the other tiles keep the default of a fresh Tile.
        if (_model.transferringImage && _model.transferringImage->id == photo.id && progress > 0)
            tile.progress = progress;
        tiles << tile;
    }
    _grid->setTiles(std::move(tiles), selecting);
    // Exactly one of these three is visible: the grid as soon as there are photos to show, even
    // while still loading, otherwise the loading row or the empty state.
    _empty->setVisible(shown.isEmpty() && !_model.loading);
    _loading->setVisible(shown.isEmpty() && _model.loading);
    _grid->setVisible(!shown.isEmpty());
    // Comes after setTiles, since the height follows from the new number of tiles.
    _fitGridHeight();
}

// Leaves out hidden tabs and keeps the order of kTabs.
QStringList TransferSection::tabTexts() const
{
    QStringList texts;
    for (QPushButton* tab : _tabs)
        if (tab->isVisibleTo(this))
            texts << tab->text();
    return texts;
}

QString TransferSection::highlightedTab() const
{
    // The filter can name a source without photos. Its tab is then highlighted but hidden, and the
    // result is empty.
    for (QPushButton* tab : _tabs)
        if (tab->isVisibleTo(this) && tab->property("highlighted").toBool())
            return tab->text();
    return QString();
}

// Compares with the bare label, without the count: "Local", not "Local (5)". A hidden tab is found
// as well; an unknown label gives nullptr.
QPushButton* TransferSection::tab(const QString& label) const
{
    for (int i = 0; i < _tabs.size(); ++i)
        if (QLatin1String(kTabs[i].label) == label)
            return _tabs.at(i);
    return nullptr;
}

// Decides by the model held now, so the screen has to hand in the connection it read through
// setModel before calling this. A mode that is still unknown counts as not connected and gives the
// notice, so the press is not sent round a second time.
void TransferSection::transferSelectedOnceRead()
{
    if (!isConnected()) {
        _sayConnectFirst();
        return;
    }
    if (_actions.onTransferSelected)
        _actions.onTransferSelected();
}

void TransferSection::_sayConnectFirst()
{
    // There may be no notice host for this widget; the press then passes without a message.
    WindowNoticeHost* host = WindowNoticeHost::of(this);
    if (!host)
        return;
    host->dismiss();
    host->present(Notice::caution(transferNeedsConnectionMessage(static_cast<int>(_model.selectedImages.size()))));
}

// The row is a position among the tiles, which hold only the filtered photos, so it must not be
// used as an index into _model.images: under the Google filter, row 0 may be the sixth photo of
// the library. Rows outside the grid give no value.
std::optional<TaveloImageInfo> TransferSection::_photoAt(int row) const
{
    if (row < 0 || row >= _grid->count())
        return std::nullopt;
    return _grid->tile(row).image;
}

// A new width can change the number of columns and with it the rows, so the height is fitted
// again. The zero timer delays that until control is back in the event loop, and is dropped if the
// card is destroyed first.
void TransferSection::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    // The grid lays its tiles out for the new width first.
    QTimer::singleShot(0, this, [this] { _fitGridHeight(); });
}

// Fixes the grid's height to hold all its rows, as it has no scroll bar of its own.
void TransferSection::_fitGridHeight()
{
    const int count = _grid->count();
    // At least 1, because the next line divides by it.
    const int columns = std::max(1, _grid->columns());
    // Rounds up so a last, partly filled row counts: 23 photos in 5 columns give 27 / 5 = 5 rows.
    const int rows = (count + columns - 1) / columns;
    // Each row takes a tile and a gap: 5 rows of tiles 150 high make 5 * 160 = 800. With no photos
    // the height is 1 instead of 0.
    _grid->setFixedHeight(std::max(rows * (_grid->tileSize().height() + kGap), 1));
}

} // namespace tavelo
