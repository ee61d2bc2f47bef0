/*
 * Shows one p5.js sketch as six variants with consecutive seeds and sends a chosen one to a
 * picture frame. The editor's text and the seed base go to the script runtime one variant at a
 * time; each result becomes a tile's picture and makes that tile ready. A tile offers sending once
 * it is ready and a frame is registered; the send renders again at panel size, asks the gate for
 * that frame and uploads the panel bytes. Runs are coroutines on the page's thread, so after a
 * wait they check that the page still exists before touching it, and the refresh methods redraw
 * widgets from the shared state.
 */
#include "tavelo_desktop/screens/benches/js_art_preview_screen.h"

#include "tavelo_desktop/logic/art_preview_rules.h"
#include "tavelo_desktop/logic/status_marks.h"
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_desktop/services/generated_art/art_run_stop.h"
#include "tavelo_desktop/services/generated_art/art_templates.h"
#include "tavelo_desktop/services/generated_art/eink_canvas.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/util/clock.h"

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavelo {

namespace {

constexpr int kTileGap = 12;
constexpr int kTileHeaderHeight = 34;
constexpr int kEditorFontPx = 12;
// ProportionalHeight takes a percentage, so 150 means one and a half times the normal line height.
constexpr int kEditorLineHeightPercent = 150;
constexpr int kIconPx = 18;
constexpr int kStatusLines = 4;
// Alpha comes first in a QRgb, so the leading FF makes it opaque; fromRgba keeps that alpha.
constexpr QRgb kOnlineGreen = 0xFF66BB6A;

// Replaces the theme colour's alpha with the given opacity, which must lie between 0 and 1.
QColor textColor(qreal opacity = 1.0)
{
    QColor c = QColor::fromRgba(theme::kText);
    c.setAlphaF(opacity);
    return c;
}

enum class PageIcon { art, generate, previous, next, tile, send, online, offline, placeholder, success, failure, info };

// Our icons, in one place.
QIcon pageIcon(PageIcon which)
{
    const QColor accent = QColor::fromRgba(theme::kAccent);
    const QColor dim = textColor(0.6);
    switch (which) {
    case PageIcon::art: return theme::icon(QStringLiteral("palette"), accent);
    case PageIcon::generate: return theme::icon(QStringLiteral("play_arrow"));
    case PageIcon::previous: return theme::icon(QStringLiteral("chevron_left"));
    case PageIcon::next: return theme::icon(QStringLiteral("chevron_right"));
    case PageIcon::tile: return theme::icon(QStringLiteral("crop_portrait"), dim);
    case PageIcon::send: return theme::icon(QStringLiteral("send"), accent);
    case PageIcon::online: return theme::icon(QStringLiteral("wifi"), QColor::fromRgba(kOnlineGreen));
    case PageIcon::offline: return theme::icon(QStringLiteral("wifi_off"), textColor(0.45));
    case PageIcon::placeholder: return theme::icon(QStringLiteral("image"), textColor(0.3));
    case PageIcon::success: return theme::icon(QStringLiteral("check_circle"), accent);
    case PageIcon::failure: return theme::icon(QStringLiteral("error"), QColor::fromRgba(theme::kError));
    case PageIcon::info: return theme::icon(QStringLiteral("info"), textColor(0.75));
    }
    // Reached only by a value outside the enum. With no default case, a compiler can warn when a
    // new icon has no entry above.
    return {};
}

// The fill's name() is written as #rrggbb, so its alpha is dropped: QColor(222, 120, 40) becomes
// #de7828.
QString swatchStyle(const QColor& fill)
{
    return QStringLiteral("background: %1; border: 1px solid %2; border-radius: 3px;")
        .arg(fill.name(), theme::rgba(theme::kText, 0.3));
}

} // namespace

// A preview picture scaled to fit, pixels kept sharp; a placeholder while none.
class ArtPreviewView : public QWidget
{
public:
    using QWidget::QWidget;

    // A null image is allowed and brings the placeholder back. update() only schedules the
    // repaint, so several calls in a row can end in one paint.
    void setImage(const QImage& image)
    {
        _image = image;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), QColor::fromRgba(theme::kBackground));
        if (_image.isNull()) {
            // The icon takes a third of the shorter side, up to 48 pixels: a 180 by 240 view gives
            // 48, a 60 by 80 view gives 20.
            const int side = std::min({48, width() / 3, height() / 3});
            const QRect box(rect().center() - QPoint(side / 2, side / 2), QSize(side, side));
            painter.setOpacity(0.35);
            pageIcon(PageIcon::placeholder).paint(&painter, box);
            return;
        }
        // Smoothing would blend neighbouring pixels into colours the rendered picture does not
        // contain.
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        // The largest size with the picture's proportions that fits, then centred: a 300 by 400
        // picture in a 200 by 200 view becomes 150 by 200 and starts 25 pixels from the left.
        QSize fitted = _image.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        painter.drawImage(target, _image);
    }

private:
    QImage _image;
};

// One variant: a header with its seed and send button above its picture.
class ArtVariantTile : public QFrame
{
public:
    explicit ArtVariantTile(QWidget* parent) : QFrame(parent)
    {
        setObjectName(QStringLiteral("artTile"));
        // The object name in the selector keeps the background and rounding on the tile itself; a
        // bare rule would also style the labels and buttons inside it.
        setStyleSheet(
            QStringLiteral("#artTile { background: %1; border-radius: 8px; }").arg(theme::rgba(theme::kTileFill, 1.0)));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);

        auto* header = new QWidget(this);
        // VariantGrid adds the same constant to each tile's height, so the picture below keeps its
        // 3:4 shape only while both use it.
        header->setFixedHeight(kTileHeaderHeight);
        auto* row = new QHBoxLayout(header);
        row->setContentsMargins(8, 0, 4, 0);
        row->setSpacing(6);
        auto* icon = new QLabel(header);
        icon->setPixmap(pageIcon(PageIcon::tile).pixmap(14, 14));
        seed = new QLabel(header);
        monoFont(textColor(0.8), {12.0, std::nullopt, std::nullopt, std::nullopt}).applyTo(seed);
        spinner = new Spinner(14, header);
        spinner->hide();
        send = new QToolButton(header);
        send->setIcon(pageIcon(PageIcon::send));
        send->setIconSize(QSize(16, 16));
        send->setToolTip(QStringLiteral("Send to frame"));
        send->setAutoRaise(true);
        // A click opens the menu at once, so the button has no action of its own; the frame picked
        // in the menu starts the send.
        send->setPopupMode(QToolButton::InstantPopup);
        send->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
        menu = new QMenu(send);
        send->setMenu(menu);
        // Button and spinner both start hidden; JsArtPreviewScreen::refreshTile decides which of
        // them shows.
        send->hide();
        row->addWidget(icon);
        row->addWidget(seed);
        row->addStretch(1);
        row->addWidget(spinner);
        row->addWidget(send);

        view = new ArtPreviewView(this);
        layout->addWidget(header);
        layout->addWidget(view, 1);
    }

    // The page reaches into these parts directly. They belong to the widget tree and are deleted
    // with the tile, so nobody else may delete them.
    QLabel* seed = nullptr;
    Spinner* spinner = nullptr;
    QToolButton* send = nullptr;
    QMenu* menu = nullptr;
    ArtPreviewView* view = nullptr;
};

// Lays out six tiles in three columns and two rows, pictures at 3:4.
class VariantGrid : public QWidget
{
public:
    explicit VariantGrid(QWidget* parent) : QWidget(parent)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }

    // Stores the pointers without placing the tiles. Positions are set in resizeEvent, so this has
    // to be called before the grid gets its first size.
    void setTiles(const std::array<ArtVariantTile*, JsArtPreviewScreen::kVariantCount>& tiles) { _tiles = tiles; }
    // Pictures of 180 by 240 under their headers, with the gaps: 564 by 560. At exactly that size
    // resizeEvent arrives at 180 wide tiles and no margin.
    QSize sizeHint() const override { return {3 * 180 + 2 * kTileGap, 2 * (240 + kTileHeaderHeight) + kTileGap}; }
    QSize minimumSizeHint() const override { return {3 * 60 + 2 * kTileGap, 2 * (80 + kTileHeaderHeight) + kTileGap}; }

protected:
    // Gives the tiles one common size, the largest that fits both ways, and centres the block. At
    // 1000 by 560 the width would allow 325 but the height only 180, so tiles are 180 by 274 and
    // the block starts 218 pixels from the left.
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        const int byWidth = (width() - 2 * kTileGap) / 3;
        // Works back from the height: take off the row gap, halve, take off the header, then turn
        // the picture's height into its width at 3:4.
        const int byHeight = ((height() - kTileGap) / 2 - kTileHeaderHeight) * 3 / 4;
        // The floor keeps the sizes positive when the grid is squeezed: at a height of 60 the line
        // above gives -7. Tiles then reach past the edge instead of getting a negative size.
        const int tileWidth = std::max(30, std::min(byWidth, byHeight));
        const int tileHeight = tileWidth * 4 / 3 + kTileHeaderHeight;
        const int left = (width() - (3 * tileWidth + 2 * kTileGap)) / 2;
        const int top = (height() - (2 * tileHeight + kTileGap)) / 2;
        for (int i = 0; i < JsArtPreviewScreen::kVariantCount; ++i) {
            if (!_tiles[i])
                continue;
            const int column = i % 3;
            const int rowIndex = i / 3;
            _tiles[i]->setGeometry(left + column * (tileWidth + kTileGap), top + rowIndex * (tileHeight + kTileGap),
                                   tileWidth, tileHeight);
        }
    }

private:
    // Starts as null pointers, which resizeEvent skips, so a resize before setTiles does no harm.
    std::array<ArtVariantTile*, JsArtPreviewScreen::kVariantCount> _tiles{};
};

JsArtPreviewScreen::JsArtPreviewScreen(FrameManager& frames, FrameGate& gate, const Clock& clock, QWidget* parent)
    : JsArtPreviewScreen(frames, gate, clock, Options{}, parent)
{
}

JsArtPreviewScreen::JsArtPreviewScreen(FrameManager& frames, FrameGate& gate, const Clock& clock, Options options,
                                       QWidget* parent)
    : QWidget(parent), _frames(frames), _clock(clock), _gate(gate), _options(options)
{
    // The widgets must exist first: the calls below write straight to the labels, the editor and
    // the tiles.
    buildUi();
    setCode(artTemplateCode(_selectedTemplate).value_or(QString()));
    setStatus(_status);
    refreshGenerating();
    refreshSeeds();
    refreshTiles();

    // Send buttons follow the registry while the page lives.
    QPointer<JsArtPreviewScreen> self(this);
    // The list passed in is not used, because refreshTile asks the registry for its count. The
    // QPointer turns a call that comes after the page is gone into a no-op.
    _framesChanged = _frames.subscribe([self](const QList<FrameConfig>&) {
        if (self)
            self->refreshTiles();
    });

    // The engine is made in the background; the first run waits for it.
    P5JsRuntime::initialize();
}

// A coroutine still waiting finds its QPointer empty when it resumes and returns without touching
// the page.
JsArtPreviewScreen::~JsArtPreviewScreen() { stopRuns(); }

// Runs on close and again on destruction; the second call finds both handles empty and does
// nothing.
void JsArtPreviewScreen::stopRuns()
{
    // Runs keep their own handle; a run started later gets a fresh one.
    if (_generationStop)
        _generationStop->stop();
    if (_sendStop)
        _sendStop->stop();
    _generationStop.reset();
    _sendStop.reset();
}

// Closing a Qt widget may only hide it, so the destructor alone would let runs go on behind a page
// nobody sees.
void JsArtPreviewScreen::closeEvent(QCloseEvent* event)
{
    // Leaving the page: nothing it would show is worth finishing.
    stopRuns();
    QWidget::closeEvent(event);
}

void JsArtPreviewScreen::buildUi()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(16);
    layout->addWidget(buildHeader());

    auto* body = new QHBoxLayout;
    body->setSpacing(16);
    body->addWidget(buildEditorPanel(), 2);
    body->addWidget(buildVariantsPanel(), 3);
    layout->addLayout(body, 1);

    // Tab follows the reading order: template, generate, editor, then the seed arrows. It is set
    // last because the panels above create these widgets.
    setTabOrder(_templateButton, _generateButton);
    setTabOrder(_generateButton, _editor);
    setTabOrder(_editor, _previousButton);
    setTabOrder(_previousButton, _nextButton);
}

QWidget* JsArtPreviewScreen::buildHeader()
{
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);

    auto* icon = new QLabel(header);
    icon->setPixmap(pageIcon(PageIcon::art).pixmap(28, 28));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QLabel(QStringLiteral("Dynamic Art Preview"), header);
    textStyle(theme::TextRole::TitleLarge).applyTo(title);
    auto* subtitle = new QLabel(QStringLiteral("See how art varies across multiple frames"), header);
    TextStyle dim = textStyle(theme::TextRole::BodySmall);
    dim.color = textColor(0.6);
    dim.applyTo(subtitle);
    texts->addWidget(title);
    texts->addWidget(subtitle);

    _badgeChip = new QFrame(header);
    _badgeChip->setObjectName(QStringLiteral("totalBadge"));
    _badgeChip->setStyleSheet(QStringLiteral("#totalBadge { background: %1; border-radius: 10px; }")
                                  .arg(theme::rgba(theme::kSecondary, 0.6)));
    auto* chip = new QHBoxLayout(_badgeChip);
    chip->setContentsMargins(10, 4, 10, 4);
    _badge = new QLabel(_badgeChip);
    monoFont(QColor::fromRgba(theme::kAccent), {12.0, 600, std::nullopt, std::nullopt}).applyTo(_badge);
    chip->addWidget(_badge);
    // Stays hidden until refreshGenerating has a total time to show.
    _badgeChip->hide();

    row->addWidget(icon);
    row->addLayout(texts);
    row->addStretch(1);
    row->addWidget(_badgeChip, 0, Qt::AlignVCenter);
    return header;
}

QWidget* JsArtPreviewScreen::buildEditorPanel()
{
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("artEditorPanel"));
    panel->setStyleSheet(QStringLiteral("#artEditorPanel { background: %1; border-radius: 12px; }")
                             .arg(theme::rgba(theme::kPanelSurface, 1.0)));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);

    auto* toolbar = new QHBoxLayout;
    toolbar->setSpacing(8);
    _templateButton = new QToolButton(panel);
    _templateButton->setPopupMode(QToolButton::InstantPopup);
    _templateButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    _templateButton->setToolTip(QStringLiteral("Choose a template"));
    _templateButton->setCursor(Qt::PointingHandCursor);
    _templateButton->setStyleSheet(
        QStringLiteral(
            "QToolButton { background: %1; border: 1px solid %2; border-radius: 6px; padding: 5px 22px 5px 10px; }"
            "QToolButton::menu-indicator { subcontrol-position: right center; right: 6px; }")
            .arg(theme::rgba(theme::kTileFill, 1.0), theme::rgba(theme::kText, 0.15)));
    auto* templates = new QMenu(_templateButton);
    for (const ArtTemplate& t : artTemplates()) {
        QAction* action = templates->addAction(t.name);
        // The name is captured by value, as the lambda is called long after this loop and its
        // reference are gone.
        connect(action, &QAction::triggered, this, [this, name = t.name] { selectTemplate(name); });
    }
    _templateButton->setMenu(templates);

    _generateButton = new BusyButton(QStringLiteral("Generate"), panel);
    _generateButton->setIcon(pageIcon(PageIcon::generate));
    _generateButton->setDefault(true);
    _generateButton->setCursor(Qt::PointingHandCursor);
    _generateButton->setToolTip(QStringLiteral("Render six variants"));
    connect(_generateButton, &QPushButton::clicked, this, [this] { startGenerating(); });

    toolbar->addWidget(_templateButton);
    toolbar->addStretch(1);
    toolbar->addWidget(_generateButton);
    layout->addLayout(toolbar);

    _editor = new QTextEdit(panel);
    // Pasted text loses its formatting, so the editor holds plain code in one font.
    _editor->setAcceptRichText(false);
    _editor->setLineWrapMode(QTextEdit::NoWrap);
    _editor->setTabStopDistance(QFontMetricsF(_editor->font()).horizontalAdvance(QLatin1Char(' ')) * 2);
    const TextStyle mono =
        monoFont(QColor::fromRgba(theme::kText), {qreal(kEditorFontPx), std::nullopt, 1.5, std::nullopt});
    mono.applyTo(_editor);
    // Measured with the monospaced font just applied, so a tab is as wide as two characters of
    // code.
    _editor->setTabStopDistance(QFontMetricsF(mono.font).horizontalAdvance(QLatin1Char(' ')) * 2);
    _editor->setStyleSheet(
        QStringLiteral("QTextEdit { background: %1; border: none; border-radius: 8px; padding: 6px; }")
            .arg(theme::rgba(theme::kBackground, 1.0)));
    layout->addWidget(_editor, 1);

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    _statusIcon = new QLabel(panel);
    _statusIcon->setFixedSize(kIconPx, kIconPx);
    // Wrapped: a refusal names the frame to connect to, which a cut line would hide.
    _statusLabel = new ElidedLabel(QString(), panel);
    _statusLabel->setObjectName(QStringLiteral("artStatus"));
    _statusLabel->setMaxLines(kStatusLines);
    textStyle(theme::TextRole::BodyMedium).applyTo(_statusLabel);
    statusRow->addWidget(_statusIcon, 0, Qt::AlignTop);
    statusRow->addWidget(_statusLabel, 1);
    layout->addLayout(statusRow);
    return panel;
}

QWidget* JsArtPreviewScreen::buildVariantsPanel()
{
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("artVariantsPanel"));
    panel->setStyleSheet(QStringLiteral("#artVariantsPanel { background: %1; border-radius: 12px; }")
                             .arg(theme::rgba(theme::kPanelSurface, 1.0)));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);

    auto* bar = new QHBoxLayout;
    bar->setSpacing(6);
    auto* title = new QLabel(QStringLiteral("6 Frame Variants"), panel);
    textStyle(theme::TextRole::TitleMedium).applyTo(title);
    _previousButton = new QToolButton(panel);
    _previousButton->setIcon(pageIcon(PageIcon::previous));
    _previousButton->setToolTip(QStringLiteral("Previous 6 seeds"));
    _previousButton->setAutoRaise(true);
    connect(_previousButton, &QToolButton::clicked, this, [this] { showPreviousSeeds(); });
    _seedsLabel = new QLabel(panel);
    monoFont(textColor(0.85), {13.0, std::nullopt, std::nullopt, std::nullopt}).applyTo(_seedsLabel);
    _nextButton = new QToolButton(panel);
    _nextButton->setIcon(pageIcon(PageIcon::next));
    _nextButton->setToolTip(QStringLiteral("Next 6 seeds"));
    _nextButton->setAutoRaise(true);
    connect(_nextButton, &QToolButton::clicked, this, [this] { showNextSeeds(); });
    bar->addWidget(title);
    bar->addStretch(1);
    bar->addWidget(_previousButton);
    bar->addWidget(_seedsLabel);
    bar->addWidget(_nextButton);
    layout->addLayout(bar);

    auto* grid = new VariantGrid(panel);
    for (int i = 0; i < kVariantCount; ++i) {
        _tiles[i] = new ArtVariantTile(grid);
        // The menu is filled each time it opens, so it lists the frames and their online state as
        // they are then, not as they were when the page was built.
        connect(_tiles[i]->menu, &QMenu::aboutToShow, this, [this, i] { fillSendMenu(i); });
    }
    grid->setTiles(_tiles);
    layout->addWidget(grid, 1);
    layout->addWidget(buildLegend());
    return panel;
}

QWidget* JsArtPreviewScreen::buildLegend()
{
    auto* legend = new QWidget(this);
    auto* row = new QHBoxLayout(legend);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* caption = new QLabel(QStringLiteral("Spectra 6 Palette: "), legend);
    TextStyle dim = textStyle(theme::TextRole::BodySmall);
    dim.color = textColor(0.6);
    dim.applyTo(caption);
    row->addWidget(caption);

    // Takes the swatch colours from the canvas's own preview table, so the legend matches what the
    // previews are drawn with.
    const auto preview = [](int index) {
        const InkRgb c = EinkCanvas::kPreviewColors[index];
        return QColor(c.r, c.g, c.b);
    };
    // Orange is no ink: the legend shows the red and yellow mix the dither helpers make.
    const std::array<std::pair<const char*, QColor>, 7> swatches{{
        {"K", preview(ink::black)},
        {"W", preview(ink::white)},
        {"Y", preview(ink::yellow)},
        {"R", preview(ink::red)},
        {"O", QColor(222, 120, 40)},
        {"B", preview(ink::blue)},
        {"G", preview(ink::green)},
    }};
    for (const auto& [label, colour] : swatches) {
        auto* swatch = new QLabel(legend);
        swatch->setFixedSize(14, 14);
        swatch->setStyleSheet(swatchStyle(colour));
        auto* text = new QLabel(QString::fromLatin1(label), legend);
        monoFont(textColor(0.7), {11.0, std::nullopt, std::nullopt, std::nullopt}).applyTo(text);
        row->addWidget(swatch);
        row->addWidget(text);
        row->addSpacing(4);
    }
    row->addStretch(1);
    return legend;
}

QString JsArtPreviewScreen::code() const { return _editor->toPlainText(); }

// Replaces the whole text, puts the line spacing back and leaves the cursor at the top. It starts
// no run.
void JsArtPreviewScreen::setCode(const QString& code)
{
    // The text goes in first, because the spacing is merged into the blocks that exist at that
    // moment.
    _editor->setPlainText(code);
    // Line height 1.5 for every block, kept by new lines typed later.
    QTextBlockFormat format;
    format.setLineHeight(kEditorLineHeightPercent, QTextBlockFormat::ProportionalHeight);
    QTextCursor cursor(_editor->document());
    cursor.select(QTextCursor::Document);
    cursor.mergeBlockFormat(format);
    // Moving to the start also drops the selection made for the merge; otherwise the editor would
    // show all its text selected.
    cursor.movePosition(QTextCursor::Start);
    _editor->setTextCursor(cursor);
}

// Gives a null image for an index outside the grid, just as for a variant that has not been
// rendered yet.
QImage JsArtPreviewScreen::previewImage(int index) const
{
    return index >= 0 && index < kVariantCount ? _previewImages[index] : QImage();
}

bool JsArtPreviewScreen::previewReady(int index) const
{
    return index >= 0 && index < kVariantCount && _previewReady[index];
}

// Null when the tile offers no sending. isHidden() looks at the button's own flag, so the answer
// is right even while the page itself is not on screen, where isVisible() would be false.
QToolButton* JsArtPreviewScreen::sendButton(int index) const
{
    if (index < 0 || index >= kVariantCount || _tiles[index]->send->isHidden())
        return nullptr;
    return _tiles[index]->send;
}

// Fills the menu without opening it, since aboutToShow, which normally does that, is not emitted
// here.
QMenu* JsArtPreviewScreen::sendMenu(int index)
{
    if (!sendButton(index))
        return nullptr;
    fillSendMenu(index);
    return _tiles[index]->menu;
}

// Overwrites whatever was typed; a name with no template leaves the editor empty. The tiles keep
// their pictures until the next run.
void JsArtPreviewScreen::selectTemplate(const QString& name)
{
    _selectedTemplate = name;
    _templateButton->setText(name);
    setCode(artTemplateCode(name).value_or(QString()));
}

// The one place that changes the status. The full text, mark included, stays in _status because
// finishSend's timer judges it later, while the label gets the text without the mark.
void JsArtPreviewScreen::setStatus(const QString& status)
{
    _status = status;
    // The mark is the icon's to show.
    _statusLabel->setFullText(statusShownText(status));
    PageIcon icon = PageIcon::info;
    QColor colour = textColor(0.75);
    switch (statusMark(status)) {
    case StatusMark::success:
        icon = PageIcon::success;
        colour = QColor::fromRgba(theme::kAccent);
        break;
    case StatusMark::failure:
        icon = PageIcon::failure;
        colour = QColor::fromRgba(theme::kError);
        break;
    case StatusMark::info: break;
    }
    _statusIcon->setPixmap(pageIcon(icon).pixmap(kIconPx, kIconPx));
    // Starts from the label's own palette, so only the text colour changes.
    QPalette palette = _statusLabel->palette();
    palette.setColor(QPalette::WindowText, colour);
    _statusLabel->setPalette(palette);
    emit statusChanged(status);
}

// Also writes the template name, as the constructor loads the first template without going through
// selectTemplate.
void JsArtPreviewScreen::refreshGenerating()
{
    _templateButton->setText(_selectedTemplate);
    _generateButton->setBusy(_isGenerating, QStringLiteral("Generating..."));
    // The total is written only when a run finishes all six, so during a later run, or after a
    // failed one, the badge still shows the last complete time.
    _badgeChip->setVisible(_totalMs > 0);
    _badge->setText(QStringLiteral("%1ms total").arg(_totalMs));
}

// Each label adds the tile's index to the base, as the render does: base 12 gives seeds 12 to 17.
void JsArtPreviewScreen::refreshSeeds()
{
    _seedsLabel->setText(seedRangeText(_seedBase));
    for (int i = 0; i < kVariantCount; ++i)
        _tiles[i]->seed->setText(QStringLiteral("seed: %1").arg(qint64(_seedBase) + i));
}

void JsArtPreviewScreen::refreshTiles()
{
    for (int i = 0; i < kVariantCount; ++i)
        refreshTile(i);
}

// Derives the whole tile from the page's state, so callers change that state first and then call
// this. A ready tile shows either the send button or the spinner, a tile that is not ready shows
// neither.
void JsArtPreviewScreen::refreshTile(int index)
{
    ArtVariantTile* tile = _tiles[index];
    tile->view->setImage(_previewImages[index]);
    // Without a registered frame the menu would be empty, so the button is not offered.
    const bool canSend = _previewReady[index] && _frames.frameCount() > 0;
    // With no send under way the optional is empty and equals no index.
    const bool sending = _sendingIndex == index;
    tile->send->setVisible(canSend && !sending);
    tile->send->setEnabled(!sending);
    tile->spinner->setVisible(canSend && sending);
}

void JsArtPreviewScreen::fillSendMenu(int index)
{
    QMenu* menu = _tiles[index]->menu;
    // Deletes the entries of the last opening together with their connections, so frames are not
    // listed twice.
    menu->clear();
    for (const FrameConfig& frame : _frames.frames()) {
        QAction* action =
            menu->addAction(pageIcon(frame.isOnline ? PageIcon::online : PageIcon::offline), frame.displayName());
        action->setProperty("online", frame.isOnline);
        action->setProperty("frameId", frame.id);
        // The frame is copied into the lambda, and again into the coroutine's own parameter. The
        // send can therefore go on after the registry changes or the menu is refilled and this
        // lambda is destroyed.
        connect(action, &QAction::triggered, this, [this, index, frame] {
            QCoro::Task<> send = _sendToFrame(index, frame);
            QCoro::connect(std::move(send), this, [] {});
        });
    }
}

bool JsArtPreviewScreen::hasAnyPreview() const
{
    return std::any_of(_previewImages.begin(), _previewImages.end(), [](const QImage& i) { return !i.isNull(); });
}

// Starts the run without waiting for it; the rest continues from the event loop and reports
// through the status.
void JsArtPreviewScreen::startGenerating()
{
    QCoro::Task<> run = _generateVariants();
    QCoro::connect(std::move(run), this, [] {});
}

// The base moves before the run starts, because the run reads it for its seeds. While no tile has
// a picture yet, only the labels change.
void JsArtPreviewScreen::showPreviousSeeds()
{
    _seedBase = previousSeedBase(_seedBase);
    refreshSeeds();
    if (hasAnyPreview())
        startGenerating();
}

void JsArtPreviewScreen::showNextSeeds()
{
    _seedBase = nextSeedBase(_seedBase);
    refreshSeeds();
    if (hasAnyPreview())
        startGenerating();
}

// Renders the variants one after another and shows each as soon as it is done. The first error
// ends the run: if the third variant fails, the first two stay on show and can still be sent.
QCoro::Task<> JsArtPreviewScreen::_generateVariants()
{
    QPointer<JsArtPreviewScreen> self(this);
    // A new run replaces the one under way, which stops at once and leaves
    // the page to this one.
    if (_generationStop)
        _generationStop->stop();
    _generationStop = std::make_shared<ArtRunStop>();
    // The run keeps its own handle, as the member may point to a newer run's handle, or to none,
    // by the time a wait ends.
    const std::shared_ptr<ArtRunStop> stop = _generationStop;
    _isGenerating = true;
    setStatus(QStringLiteral("Generating previews..."));
    // Pictures and ready flags go together, so no tile can show or send a result of the previous
    // run while its new one is pending.
    _previewImages.fill(QImage());
    _previewReady.fill(false);
    refreshGenerating();
    refreshTiles();

    QElapsedTimer stopwatch;
    stopwatch.start();
    // Read once for the whole run, so typing meanwhile cannot give the six tiles different code.
    const QString code = _editor->toPlainText();
    const int width = _options.previewWidth;
    const int height = _options.previewHeight;
    for (int i = 0; i < kVariantCount; ++i) {
        setStatus(QStringLiteral("Preview %1/%2...").arg(i + 1).arg(kVariantCount));
        QCoro::Task<JsArtResult> run = _runtime.executeAsync(code, _seedBase + i, width, height, stop);
        const JsArtResult result = co_await std::move(run);
        // The page is checked first and the stop handle second; the handle is local, so it can be
        // read either way. A replaced run returns without clearing _isGenerating, which by now
        // speaks for the newer run.
        if (!self || stop->stopped())
            co_return; // the page closed or another run took over: the result is dropped
        if (result.error) {
            setStatus(QStringLiteral("✗ Error: ") + *result.error);
            _isGenerating = false;
            refreshGenerating();
            co_return;
        }
        // This image only wraps the result's buffer, four bytes a pixel with no padding, so 300
        // pixels make a line of 1200 bytes. The buffer goes away at the end of this pass of the
        // loop, hence the deep copy below.
        const QImage image(reinterpret_cast<const uchar*>(result.rgba.constData()), result.width, result.height,
                           result.width * 4, QImage::Format_RGBA8888);
        _previewImages[i] = image.copy(); // owns its pixels
        // Set before refreshTile, which needs the flag to offer the send button.
        _previewReady[i] = true;
        refreshTile(i);
    }
    _totalMs = stopwatch.elapsed();
    setStatus(QStringLiteral("✓ %1 previews in %2ms (full-res on send)").arg(kVariantCount).arg(_totalMs));
    _isGenerating = false;
    refreshGenerating();
}

// Goes through render, address, gate and upload, and stops at the first that fails with its reason
// in the status. Once _sendingIndex is set, each way out calls finishSend, except when the page is
// gone and there is nothing left to reset.
QCoro::Task<> JsArtPreviewScreen::_sendToFrame(int index, FrameConfig frame)
{
    // Checked again here because a new run may have cleared the preview after the menu was opened.
    if (index < 0 || index >= kVariantCount || !_previewReady[index])
        co_return;
    QPointer<JsArtPreviewScreen> self(this);
    _sendingIndex = index;
    refreshTile(index);
    setStatus(QStringLiteral("Rendering full resolution..."));

    // Later sends share this handle until stopRuns drops it, so leaving the page reaches a render
    // still in progress.
    if (!_sendStop)
        _sendStop = std::make_shared<ArtRunStop>();
    // The small preview is not scaled up: the sketch runs again at the panel's size with the
    // tile's seed.
    QCoro::Task<JsArtResult> run =
        _runtime.executeAsync(_editor->toPlainText(), _seedBase + index, kPanelWidth, kPanelHeight, _sendStop);
    const JsArtResult render = co_await std::move(run);
    if (!self)
        co_return;
    const QString name = frame.displayName();
    if (render.error) {
        setStatus(QStringLiteral("✗ Error: ") + *render.error);
        finishSend();
        co_return;
    }

    setStatus(QStringLiteral("Sending to %1...").arg(name));
    const std::optional<QUrl> base = artUploadBase(frame, _gate.accessPoint());
    if (!base) {
        setStatus(QStringLiteral("✗ Error: the frame's address \"%1\" is not a host name").arg(*frame.localIP));
        finishSend();
        co_return;
    }
    // The frame chosen, and no other, asked right before the picture goes.
    QCoro::Task<FramePass> opening =
        _gate.open(frame, FrameAct::send, QStringLiteral("Generated art"), FrameGate::kConfirmTimeoutMs, *base);
    // The pass lives to the end of the coroutine, since its client carries out the upload.
    const FramePass pass = co_await std::move(opening);
    if (!self)
        co_return;
    if (!pass.mayGo()) {
        setStatus(QStringLiteral("✗ ") + pass.refusal);
        finishSend();
        co_return;
    }
    PanelUpload upload;
    // The id carries the clock's milliseconds, so sends made at different times get different
    // names: at 1500 it is art_1500.
    upload.imageId = QStringLiteral("art_%1").arg(_clock.now().toMSecsSinceEpoch());
    upload.bytes = render.binary;
    upload.orientation = frame.orientation;
    QCoro::Task<ApAnswer> post = pass.client->uploadPanel(std::move(upload), _options.sendTimeoutMs);
    const ApAnswer answer = co_await std::move(post);
    if (!self)
        co_return;
    // A positive status is the frame's HTTP answer, so 500 reads "Failed: 500". At zero or below
    // there is no code to show and the client's error text is used.
    if (answer.status == 200)
        setStatus(QStringLiteral("✓ Sent to %1!").arg(name));
    else if (answer.status > 0)
        setStatus(QStringLiteral("✗ Failed: %1").arg(answer.status));
    else
        setStatus(QStringLiteral("✗ Error: ") + answer.error);
    finishSend();
}

// Ends the sending state and later lets the status return to "Ready".
void JsArtPreviewScreen::finishSend()
{
    // The index is copied and cleared before the refresh, because refreshTile would otherwise
    // still see this tile as sending and keep its spinner.
    const std::optional<int> was = _sendingIndex;
    _sendingIndex.reset();
    if (was)
        refreshTile(*was);
    // With the page as context, the timer is dropped if the page is destroyed first.
    QTimer::singleShot(_options.readyAfterMs, this, [this] {
        // The status is judged when the timer fires, not when it is set, as a new run may have
        // written its own text in the meantime.
        if (statusFallsBackToReady(_status))
            setStatus(QStringLiteral("Ready"));
    });
}

} // namespace tavelo
