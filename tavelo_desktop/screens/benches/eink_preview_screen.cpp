/*
 * Runs a bench page that turns one picture into the frame's panel image, previews it, and can
 * export it or send it to a frame. Picking, AI enhancement and cropping supply source bytes;
 * _processImage() turns them into `_einkBinary` and a preview, which the panes, the export and the
 * transfer then use. Handlers change members and call _refresh(), which sets the widgets from
 * them. Long steps are coroutines that keep a QPointer to the page and stop after an await if it
 * is gone. Counters let a newer image decode overrule an older one that ends late.
 */
#include "tavelo_desktop/screens/benches/eink_preview_screen.h"

#include "tavelo_desktop/logic/art_preview_rules.h"
#include "tavelo_desktop/logic/eink_preview_rules.h"
#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/logic/status_marks.h"
#include "tavelo_desktop/screens/editor/crop_cut.h"
#include "tavelo_desktop/screens/editor/crop_screen.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/direct_transfer_service.h"
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"
#include "tavelo_desktop/services/processing/panel_processing.h"
#include "tavelo_desktop/services/processing/raw_heic_intake.h"
#include "tavelo_desktop/utils/display_picture.h"
#include "tavelo_desktop/utils/frame_address.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/flow_layout.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/secret_not_kept_banner.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/toggle_switch.h"
#include "tavelo_shared/models/default_enhancements.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/services/gemini_enhancement_service.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/photo_bytes_reader.h"
#include "tavelo_shared/util/text_format.h"

#include <QCoro/QCoroFuture>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <algorithm>

#include <array>
#include <cmath>
#include <stdexcept>

namespace tavelo {

namespace {

constexpr int kControlsWidth = 280;
constexpr int kIconPx = 18;
constexpr int kDisplaySide = 1600; // source pictures are shown no larger
constexpr double kBlurSigma = 0.35;

const QString kPlaceholder = QStringLiteral("Click \"Process Image\" to generate preview");

void log(const QString& line) { logLine(QStringLiteral("EinkPreview"), line); }

QColor textColor(qreal opacity = 1.0)
{
    QColor c = QColor::fromRgba(theme::kText);
    c.setAlphaF(opacity);
    return c;
}

// One row of the switch list. An empty hint means that no second line is built for the row.
struct SwitchSpec {
    const char* label;
    const char* hint;
};

// The decoded size for the crop page, decoded as the crop page decodes it
// (HEIC included); none when the picture cannot be decoded.
std::optional<QSize> decodedSize(const QByteArray& bytes)
{
    // A thrown decoding error and a null image both become an empty result, so _openCropScreen()
    // has a single failure case to test.
    try {
        const QImage image = decodeCropPhoto(bytes);
        if (image.isNull())
            return std::nullopt;
        return image.size();
    } catch (...) {
        return std::nullopt;
    }
}

// A separable Gaussian of `sigma` device pixels over a 3 x 3 neighbourhood.
QImage blurred(const QImage& source, double sigma)
{
    // The neighbours' weight relative to the centre, before scaling. For sigma 0.35 it is
    // exp(-4.08), about 0.017, which gives w0 = 0.967 and w1 = 0.016. For sigma 0.7, the same blur
    // on a screen with ratio 2, w0 is 0.581 and w1 is 0.209. In both cases w0 + 2 * w1 is 1, so
    // the overall brightness is kept.
    const double side = std::exp(-1.0 / (2.0 * sigma * sigma));
    const double w0 = 1.0 / (1.0 + 2.0 * side);
    const double w1 = side * w0;
    // The scan lines are read as QRgb values below, which needs a format with 32 bits per pixel.
    QImage in = source.convertToFormat(QImage::Format_RGB32);
    const int w = in.width();
    const int h = in.height();
    // A picture one pixel wide or high is returned without blur.
    if (w < 2 || h < 2)
        return in;
    QImage pass(w, h, QImage::Format_RGB32);
    // Adding 0.5 before the cut to int rounds to the nearest value. Since the weights add up to 1,
    // three channels of 255 give 255.5 and end as 255, so no clamping is needed.
    auto mix = [&](QRgb a, QRgb b, QRgb c) {
        return qRgb(int(qRed(a) * w1 + qRed(b) * w0 + qRed(c) * w1 + 0.5),
                    int(qGreen(a) * w1 + qGreen(b) * w0 + qGreen(c) * w1 + 0.5),
                    int(qBlue(a) * w1 + qBlue(b) * w0 + qBlue(c) * w1 + 0.5));
    };
    // First pass, along the rows. At the borders the index is clamped, so the edge pixel stands in
    // for its absent neighbour.
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(in.constScanLine(y));
        auto* out = reinterpret_cast<QRgb*>(pass.scanLine(y));
        for (int x = 0; x < w; ++x)
            out[x] = mix(row[std::max(0, x - 1)], row[x], row[std::min(w - 1, x + 1)]);
    }
    // Second pass, down the columns of the first one's output. It writes to a separate image
    // because the next row still needs the row above as it was before this pass.
    QImage result(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        const auto* up = reinterpret_cast<const QRgb*>(pass.constScanLine(std::max(0, y - 1)));
        const auto* mid = reinterpret_cast<const QRgb*>(pass.constScanLine(y));
        const auto* down = reinterpret_cast<const QRgb*>(pass.constScanLine(std::min(h - 1, y + 1)));
        auto* out = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < w; ++x)
            out[x] = mix(up[x], mid[x], down[x]);
    }
    return result;
}

// Returns the box and hands its layout back through `body` for the caller to fill.
// _buildControls() reuses one pointer for its sections, so a section's widgets must be added
// before the next call moves the pointer on.
QFrame* section(const QString& title, QWidget* parent, QVBoxLayout** body)
{
    auto* box = new QFrame(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    if (!title.isEmpty()) {
        QLabel* label = styledLabel(title.toUpper(), theme::TextRole::LabelMedium, textColor(0.55), box, false);
        layout->addWidget(label);
    }
    *body = layout;
    return box;
}

QString outlineButtonStyle()
{
    // The arguments fill the placeholders by number, not by position: the normal text colour is
    // the fifth argument though it comes second in the sheet.
    return QStringLiteral("QPushButton { background: %1; color: %5; border: 1px solid %2; border-radius: 8px;"
                          " padding: 8px 12px; text-align: left; }"
                          "QPushButton:hover { border-color: %3; }"
                          "QPushButton:disabled { color: %4; }")
        .arg(theme::rgba(theme::kTileFill, 1.0), theme::rgba(theme::kText, 0.15), theme::rgba(theme::kAccent, 0.8),
             theme::rgba(theme::kText, 0.35), theme::rgba(theme::kText, 0.9));
}

// The filled look, dimmed while the button cannot be used.
QString filledStyle()
{
    return filledButtonStyle(theme::kAccent, QStringLiteral("10px 16px"), 8, true)
           + QStringLiteral("QPushButton:disabled { background: %1; color: %2; }")
                 .arg(theme::rgba(theme::kAccent, 0.3), theme::rgba(theme::kOnAccent, 0.7));
}

} // namespace

// One pane of the preview area: its label above a picture fitted inside it,
// smooth and blurred or sharp per panel pixel; optionally the ink legend.
class EinkPreviewPane : public QWidget
{
public:
    // The layout holds just the label and a stretch. The picture is painted by paintEvent() into
    // the space below the label, and the legend is a child outside the layout that placeLegend()
    // positions by hand.
    explicit EinkPreviewPane(QWidget* parent) : QWidget(parent)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        label = styledLabel(QString(), theme::TextRole::LabelLarge, textColor(0.75), this, false);
        layout->addWidget(label);
        layout->addStretch(1);

        legend = new QFrame(this);
        legend->setObjectName(QStringLiteral("inkLegend"));
        legend->setStyleSheet(
            QStringLiteral("#inkLegend { background: %1; border-radius: 6px; }").arg(theme::rgba(0xFF000000, 0.65)));
        auto* row = new QHBoxLayout(legend);
        row->setContentsMargins(8, 4, 8, 4);
        row->setSpacing(4);
        const std::array<std::pair<const char*, QColor>, 6> inks{{{"K", QColor(0, 0, 0)},
                                                                  {"W", QColor(255, 255, 255)},
                                                                  {"Y", QColor(255, 255, 0)},
                                                                  {"R", QColor(255, 0, 0)},
                                                                  {"B", QColor(0, 0, 255)},
                                                                  {"G", QColor(0, 255, 0)}}};
        for (const auto& [name, colour] : inks) {
            auto* swatch = new QLabel(legend);
            swatch->setFixedSize(12, 12);
            swatch->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: 2px;")
                                      .arg(colour.name(), theme::rgba(theme::kText, 0.4)));
            auto* text = new QLabel(QString::fromLatin1(name), legend);
            text->setObjectName(QStringLiteral("legendLabel"));
            monoFont(textColor(0.85), MonoFontOptions::ofSize(11.0)).applyTo(text);
            row->addWidget(swatch);
            row->addWidget(text);
            row->addSpacing(2);
        }
        legend->hide();
    }

    // Called on every refresh, mostly with the same picture, so the scaled copy is thrown away
    // only when the image, or one of the two flags that decide how it is scaled, differs.
    void setContent(const QString& text, const QImage& image, bool dithered, bool blend, bool colorMap)
    {
        label->setText(text);
        // cacheKey() identifies the image data without comparing pixels; copies that share their
        // data have the same key.
        const bool changed = image.cacheKey() != _image.cacheKey() || dithered != _dithered || blend != _blend;
        _image = image;
        _dithered = dithered;
        _blend = blend;
        if (changed)
            _rendered = QImage();
        // Visibility comes before placeLegend(), which does nothing for a hidden legend.
        legend->setVisible(dithered && colorMap);
        placeLegend();
        update();
    }

    // What the pane says while it has no picture.
    void setEmptyText(const QString& text)
    {
        if (text == _emptyText)
            return;
        _emptyText = text;
        update();
    }
    const QString& emptyText() const { return _emptyText; }

    bool hasPicture() const { return !_image.isNull(); }
    // Names the same case in which paintEvent() applies the blur, so the two conditions have to
    // change together.
    bool isBlurred() const { return _dithered && _blend && !_image.isNull(); }

    QLabel* label = nullptr;
    QFrame* legend = nullptr;

protected:
    // The copy was scaled for the old size, and the legend hangs on the lower right corner, so
    // both have to follow the new size.
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        _rendered = QImage();
        placeLegend();
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QRect area = pictureArea();
        painter.fillRect(area, QColor::fromRgba(theme::kBackground));
        if (_image.isNull()) {
            painter.setPen(textColor(0.45));
            painter.setFont(font());
            painter.drawText(area, Qt::AlignCenter | Qt::TextWordWrap, _emptyText);
            return;
        }
        // Fits the picture into the area and centres it. An 800 x 480 picture in a 400 x 400 area
        // becomes 400 x 240 and starts 80 pixels below the top of the area.
        const QSize fitted = _image.size().scaled(area.size(), Qt::KeepAspectRatio);
        const QRect target(area.left() + (area.width() - fitted.width()) / 2,
                           area.top() + (area.height() - fitted.height()) / 2, fitted.width(), fitted.height());
        // Scaling is done in device pixels: at ratio 1.5 a 400 x 240 target gets a 600 x 360 copy.
        // Painting it into the logical target then needs no second scaling that would soften the
        // sharp mode.
        const qreal ratio = devicePixelRatioF();
        const QSize device = fitted * ratio;
        // Also true for a null copy, which is how setContent() and resizeEvent() ask for a new
        // one. A plain repaint reuses what is there.
        if (_rendered.size() != device) {
            // Without blend the nearest-pixel scaling keeps the dither's pure colours. The smooth
            // scaling in the other branch mixes neighbouring pixels, which suits both the source
            // picture and the simulated blend.
            if (_dithered && !_blend) {
                _rendered = _image.scaled(device, Qt::IgnoreAspectRatio, Qt::FastTransformation);
            } else {
                _rendered = _image.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
                if (_dithered)
                    _rendered = blurred(_rendered, kBlurSigma * ratio); // the sigma is in logical pixels
            }
        }
        painter.drawImage(target, _rendered);
    }

private:
    // The area below the label, across the full width. The height is held at zero when the pane is
    // too low to have any room left.
    QRect pictureArea() const
    {
        const int top = label->geometry().bottom() + 6;
        return QRect(0, top, width(), std::max(0, height() - top));
    }
    void placeLegend()
    {
        if (!legend->isVisible())
            return;
        // No layout sizes the legend, so it is fitted to its content before its size is used to
        // keep it 8 pixels from the right and bottom edges.
        legend->adjustSize();
        legend->move(width() - legend->width() - 8, height() - legend->height() - 8);
        legend->raise();
    }

    QString _emptyText = kPlaceholder;
    QImage _image;
    // The copy of `_image` scaled for the current device size. Null means that the next paint has
    // to make it again.
    QImage _rendered;
    bool _dithered = false;
    bool _blend = true;
};

namespace {

// The position in this array is the switch's index. _setSwitch() and _refresh() each hold a list
// of flags in the same order, so adding or moving an entry means changing all three. The label
// also serves as the key for viewSwitch().
const std::array<SwitchSpec, 9>& switchSpecs()
{
    static const std::array<SwitchSpec, 9> specs{{
        {"Simulate E-ink Blend", "Blur simulates how tiny pixels blend on actual display"},
        {"Side by Side", ""},
        {"Color Map Overlay", ""},
        {"Compare Linear Dither", "Floyd-Steinberg vs Rich Shadows: fixes shadow graininess"},
        {"Wide Gamut (P3 boost)", "Auto-on for HEIC. Boosts saturation ×1.0 to recover P3→sRGB compression"},
        {"Warm-tone v2 (prototype)",
         "Skin: no red-snap, partial yellow ban. Gold: graded red mix, snaps to yellow. Fixes red faces / orange "
         "mustard"},
        {"Auto White Balance",
         "Neutralizes colour casts (pink venue light) before enhancement. Skips dominant-colour scenes; gentle on "
         "sunsets"},
        {"Basic Processor (experiment)",
         "Oklab metric + calibrated palette + linear-light dither, zero hue-band logic. A/B against production"},
        {"Spectra6 Measured Palette",
         "Basic only: dither against epdoptimize's measured panel colours (our palette = their legacy tier). Preview "
         "shows true dimness"},
    }};
    return specs;
}

} // namespace

// The widgets have to exist before _setStatus() and _refresh() run, because both use them without
// a null test.
EinkPreviewScreen::EinkPreviewScreen(Services services, Options options, QWidget* parent)
    : QWidget(parent), _services(std::move(services)), _options(std::move(options))
{
    _settings = _defaultRecord();
    _buildUi();
    _setStatus(_status);
    _refresh();
}

EinkPreviewScreen::~EinkPreviewScreen() = default;

// Returns a reference, so the fallback for a page without a defaults service is a static that
// lives as long as the process.
const DefaultEnhancements& EinkPreviewScreen::_defaults() const
{
    static const DefaultEnhancements builtIn;
    return _services.processingDefaults ? _services.processingDefaults->current() : builtIn;
}

ImageEnhancementSettings EinkPreviewScreen::_defaultRecord() const
{
    return ImageEnhancementSettings::fresh(_defaults());
}

// The bytes that processing, cropping and the source pane work on. The enhanced picture is used
// only when it is both chosen and there; otherwise it is the original, or nothing before a picture
// has been picked.
std::optional<QByteArray> EinkPreviewScreen::_source() const
{
    if (_useAiEnhanced && _aiEnhancedBytes)
        return _aiEnhancedBytes;
    return _originalBytes;
}

QByteArray EinkPreviewScreen::_binaryToPreviewPng(const QByteArray& panel, bool landscape)
{
    return encodePng(einkPanelToImage(panel, landscape));
}

QString EinkPreviewScreen::_getFileName(const QString& path) { return einkPreviewFileName(path); }

// Runs a handler's coroutine from a signal without waiting for it. The empty callback takes no
// result, so a handler has to show its own failures through _setStatus().
void EinkPreviewScreen::_start(QCoro::Task<> task)
{
    QCoro::connect(std::move(task), this, [] {});
}

// ---- the page ---------------------------------------------------------------------

void EinkPreviewScreen::_buildUi()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(16);
    layout->addWidget(_buildHeader());
    auto* body = new QHBoxLayout;
    body->setSpacing(16);
    body->addWidget(_buildControls());
    body->addWidget(_buildPreviewPanel(), 1);
    layout->addLayout(body, 1);
}

QWidget* EinkPreviewScreen::_buildHeader()
{
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(iconLabel(QStringLiteral("blur_on"), QColor::fromRgba(theme::kAccent), 28, header));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(styledLabel(QStringLiteral("E-ink Preview"), theme::TextRole::TitleLarge,
                                 QColor::fromRgba(theme::kText), header, false));
    texts->addWidget(styledLabel(QStringLiteral("Visualize dithering algorithms and color mapping"),
                                 theme::TextRole::BodySmall, textColor(0.6), header, false));
    row->addLayout(texts);
    row->addStretch(1);

    // Hidden by _refresh() until a run has measured a time above zero.
    _timingChip = new QFrame(header);
    _timingChip->setObjectName(QStringLiteral("timingChip"));
    _timingChip->setStyleSheet(QStringLiteral("#timingChip { background: %1; border-radius: 10px; }")
                                   .arg(theme::rgba(theme::kSecondary, 0.6)));
    auto* chip = new QHBoxLayout(_timingChip);
    chip->setContentsMargins(10, 4, 10, 4);
    _timingLabel = new QLabel(_timingChip);
    monoFont(QColor::fromRgba(theme::kAccent), {12.0, 600, std::nullopt, std::nullopt}).applyTo(_timingLabel);
    chip->addWidget(_timingLabel);
    row->addWidget(_timingChip, 0, Qt::AlignVCenter);
    return header;
}

QWidget* EinkPreviewScreen::_buildControls()
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 10, 0);
    column->setSpacing(18);
    QVBoxLayout* inner = nullptr;

    // Image.
    column->addWidget(section(QStringLiteral("Image"), body, &inner));
    // _refresh() replaces the caption with the shortened file name once a picture is loaded.
    _selectButton = new QPushButton(theme::icon(QStringLiteral("folder_open")), QStringLiteral("Select Image"), body);
    _selectButton->setStyleSheet(outlineButtonStyle());
    _selectButton->setToolTip(QStringLiteral("Open a picture from disk"));
    // A long file name is cut to the column, never widening it.
    _selectButton->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    connect(_selectButton, &QPushButton::clicked, this, [this] { _start(_pickImage()); });
    // In button text a single "&" marks a keyboard shortcut; doubled, it shows as one "&".
    _cropButton = new QPushButton(theme::icon(QStringLiteral("crop")), QStringLiteral("Crop && Adjust"), body);
    _cropButton->setStyleSheet(outlineButtonStyle());
    _cropButton->setToolTip(QStringLiteral("Crop the picture and set its tone"));
    connect(_cropButton, &QPushButton::clicked, this, [this] { _start(_openCropScreen()); });
    inner->addWidget(_selectButton);
    inner->addWidget(_cropButton);

    // Presets.
    column->addWidget(section(QStringLiteral("Presets"), body, &inner));
    auto* chips = new QWidget(body);
    auto* flow = new FlowLayout(chips, 6);
    // The chips are made once, from the defaults at that moment. A click passes only the name, and
    // applyPreset() looks the preset up again, so it applies values from the defaults as they are
    // then.
    for (const EinkPreviewPreset& preset : einkPreviewPresets(_defaults())) {
        // A copy, because replace() changes the string in place. The `presetName` property keeps
        // the plain name that presetChip() searches for, while the caption gets its "&" doubled.
        QString label = preset.name;
        auto* chip =
            new QPushButton(theme::icon(preset.icon), label.replace(QLatin1Char('&'), QStringLiteral("&&")), chips);
        chip->setProperty("presetName", preset.name);
        chip->setProperty("chip", true);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setToolTip(QStringLiteral("Apply \"%1\" and process").arg(preset.name));
        // The name is captured by value, since `preset` refers to a temporary list that is gone
        // when the click comes.
        connect(chip, &QPushButton::clicked, this, [this, name = preset.name] { applyPreset(name); });
        flow->addWidget(chip);
        _presetChips.push_back(chip);
    }
    inner->addWidget(chips);

    // Dithering: one option, always selected.
    column->addWidget(section(QStringLiteral("Dithering"), body, &inner));
    auto* option = new QFrame(body);
    option->setObjectName(QStringLiteral("ditherOption"));
    option->setStyleSheet(QStringLiteral("#ditherOption { background: %1; border: 1px solid %2; border-radius: 8px; }")
                              .arg(theme::rgba(theme::kSecondary, 0.45), theme::rgba(theme::kAccent, 0.6)));
    auto* optionRow = new QHBoxLayout(option);
    optionRow->setContentsMargins(10, 8, 10, 8);
    optionRow->setSpacing(8);
    optionRow->addWidget(
        iconLabel(QStringLiteral("radio_button_checked"), QColor::fromRgba(theme::kAccent), 18, option), 0,
        Qt::AlignTop);
    auto* optionTexts = new QVBoxLayout;
    optionTexts->setSpacing(2);
    optionTexts->addWidget(styledLabel(QStringLiteral("Floyd-Steinberg"), theme::TextRole::BodyMedium,
                                       QColor::fromRgba(theme::kText), option));
    optionTexts->addWidget(styledLabel(QStringLiteral("Finer grain on faces — the same dither the phone uses"),
                                       theme::TextRole::BodySmall, textColor(0.6), option));
    optionRow->addLayout(optionTexts, 1);
    inner->addWidget(option);

    // AI Enhance.
    column->addWidget(section(QStringLiteral("AI Enhance"), body, &inner));
    _enhanceButton = new BusyButton(QStringLiteral("Gemini Enhance"), body);
    _enhanceButton->setIcon(theme::icon(QStringLiteral("wand_stars")));
    _enhanceButton->setStyleSheet(outlineButtonStyle());
    _enhanceButton->setToolTip(QStringLiteral("Have the picture enhanced by Gemini"));
    connect(_enhanceButton, &QPushButton::clicked, this, [this] { _start(_enhanceWithAI()); });
    inner->addWidget(_enhanceButton);
    // Shown only while there is an enhanced picture, as without one there is nothing to switch to.
    _sourceRow = new QWidget(body);
    auto* segments = new QHBoxLayout(_sourceRow);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    _originalSegment = new QPushButton(QStringLiteral("Original"), _sourceRow);
    _aiSegment = new QPushButton(QStringLiteral("AI Enhanced"), _sourceRow);
    for (QPushButton* segment : {_originalSegment, _aiSegment}) {
        // A click flips a checkable button by itself. selectSource() ends in _refresh(), which
        // sets both segments from `_useAiEnhanced`, so clicking the chosen one again leaves it
        // checked.
        segment->setCheckable(true);
        segment->setProperty("chip", true);
        segment->setCursor(Qt::PointingHandCursor);
        segments->addWidget(segment, 1);
    }
    connect(_originalSegment, &QPushButton::clicked, this, [this] { selectSource(false); });
    connect(_aiSegment, &QPushButton::clicked, this, [this] { selectSource(true); });
    inner->addWidget(_sourceRow);

    // Process.
    _processButton = new BusyButton(QStringLiteral("Process Image"), body);
    _processButton->setIcon(theme::icon(QStringLiteral("play_arrow"), QColor::fromRgba(theme::kOnAccent)));
    _processButton->setStyleSheet(filledStyle());
    _processButton->setCursor(Qt::PointingHandCursor);
    _processButton->setDefault(true);
    connect(_processButton, &QPushButton::clicked, this, [this] { _start(_processImage()); });
    column->addWidget(_processButton);

    // View options and processing switches.
    column->addWidget(section(QStringLiteral("View Options"), body, &inner));
    const auto& specs = switchSpecs();
    for (int i = 0; i < int(specs.size()); ++i) {
        auto* row = new QWidget(body);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(8);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(styledLabel(QString::fromUtf8(specs[i].label), theme::TextRole::BodyMedium,
                                     QColor::fromRgba(theme::kText), row));
        // Tests the first character, so an empty hint adds no empty line under the label.
        if (*specs[i].hint)
            texts->addWidget(
                styledLabel(QString::fromUtf8(specs[i].hint), theme::TextRole::BodySmall, textColor(0.5), row));
        auto* toggle = new ToggleSwitch(row);
        // viewSwitch() finds the switch by this name, so rewording a label also changes the key
        // for that lookup.
        toggle->setObjectName(QString::fromUtf8(specs[i].label));
        toggle->setAccessibleName(QString::fromUtf8(specs[i].label));
        // The index is captured by value and tells _setSwitch() which flag to change.
        connect(toggle, &ToggleSwitch::clicked, this, [this, i](bool on) { _setSwitch(i, on); });
        rowLayout->addLayout(texts, 1);
        rowLayout->addWidget(toggle, 0, Qt::AlignTop);
        inner->addWidget(row);
        _switches.push_back(toggle);
    }

    // Send to Frame.
    _sendSection = section(QStringLiteral("Send to Frame"), body, &inner);
    _sendButton = new QPushButton(QStringLiteral("Send to Frame"), _sendSection);
    _sendButton->setStyleSheet(filledStyle());
    _sendButton->setCursor(Qt::PointingHandCursor);
    _sendButton->setIconSize(QSize(kIconPx, kIconPx));
    // Drawn on the button while a transfer runs; _refresh() starts and stops it from `_isSending`.
    _sendSpinner = new ButtonSpinner(_sendButton, QColor::fromRgba(theme::kOnAccent));
    connect(_sendButton, &QPushButton::clicked, this, [this] { _start(_transferToFrame()); });
    inner->addWidget(_sendButton);
    inner->addWidget(styledLabel(QStringLiteral("Auto-connects using saved credentials from Direct Transfer"),
                                 theme::TextRole::BodySmall, textColor(0.5), _sendSection));
    column->addWidget(_sendSection);

    // Export.
    _exportSection = section(QStringLiteral("Export"), body, &inner);
    auto* exportRow = new QHBoxLayout;
    exportRow->setSpacing(8);
    _binButton = new QPushButton(theme::icon(QStringLiteral("download")), QStringLiteral(".bin"), _exportSection);
    _binButton->setToolTip(QStringLiteral("Save the panel image"));
    _pngButton = new QPushButton(theme::icon(QStringLiteral("image")), QStringLiteral(".png"), _exportSection);
    _pngButton->setToolTip(QStringLiteral("Save the preview picture"));
    for (QPushButton* b : {_binButton, _pngButton}) {
        b->setStyleSheet(outlineButtonStyle());
        b->setCursor(Qt::PointingHandCursor);
        exportRow->addWidget(b, 1);
    }
    connect(_binButton, &QPushButton::clicked, this, [this] { _start(_saveBinary()); });
    connect(_pngButton, &QPushButton::clicked, this, [this] { _start(_savePreviewPng()); });
    inner->addLayout(exportRow);
    column->addWidget(_exportSection);
    column->addStretch(1);

    QScrollArea* scroll = verticalScroll(body, this);
    scroll->setFixedWidth(kControlsWidth);
    _controls = scroll;
    return scroll;
}

QWidget* EinkPreviewScreen::_buildPreviewPanel()
{
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("einkPreviewPanel"));
    panel->setStyleSheet(QStringLiteral("#einkPreviewPanel { background: %1; border-radius: 12px; }")
                             .arg(theme::rgba(theme::kPanelSurface, 1.0)));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(12);

    auto* bar = new QHBoxLayout;
    bar->addWidget(styledLabel(QStringLiteral("Preview"), theme::TextRole::TitleMedium, QColor::fromRgba(theme::kText),
                               panel, false));
    bar->addStretch(1);
    _sizeChip = new QFrame(panel);
    _sizeChip->setObjectName(QStringLiteral("sizeChip"));
    _sizeChip->setStyleSheet(
        QStringLiteral("#sizeChip { background: %1; border-radius: 10px; }").arg(theme::rgba(theme::kSecondary, 0.6)));
    auto* chip = new QHBoxLayout(_sizeChip);
    chip->setContentsMargins(10, 3, 10, 3);
    _sizeLabel = new QLabel(_sizeChip);
    monoFont(QColor::fromRgba(theme::kAccent), {12.0, 600, std::nullopt, std::nullopt}).applyTo(_sizeLabel);
    chip->addWidget(_sizeLabel);
    bar->addWidget(_sizeChip);
    layout->addLayout(bar);

    // Shares the space with the panes: _refreshPreview() shows one of the two and hides the other.
    _emptyState = new QWidget(panel);
    auto* empty = new QVBoxLayout(_emptyState);
    empty->addStretch(1);
    empty->addWidget(iconLabel(QStringLiteral("image"), textColor(0.3), 56, _emptyState), 0, Qt::AlignHCenter);
    QLabel* title = styledLabel(QStringLiteral("No image selected"), theme::TextRole::TitleMedium, textColor(0.7),
                                _emptyState, false);
    title->setAlignment(Qt::AlignCenter);
    QLabel* hint = styledLabel(QStringLiteral("Select an image and click Process to see the e-ink preview"),
                               theme::TextRole::BodySmall, textColor(0.5), _emptyState);
    hint->setAlignment(Qt::AlignCenter);
    empty->addWidget(title);
    empty->addWidget(hint);
    empty->addStretch(1);
    layout->addWidget(_emptyState, 1);

    _panes = new QWidget(panel);
    auto* panes = new QHBoxLayout(_panes);
    panes->setContentsMargins(0, 0, 0, 0);
    panes->setSpacing(16);
    // The left pane holds the source or the usual dither for comparison; the right pane is the one
    // that stays when a single picture is shown.
    _leftPane = new EinkPreviewPane(_panes);
    _rightPane = new EinkPreviewPane(_panes);
    panes->addWidget(_leftPane, 1);
    panes->addWidget(_rightPane, 1);
    layout->addWidget(_panes, 1);

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    _statusIcon = new QLabel(panel);
    _statusIcon->setFixedSize(kIconPx, kIconPx);
    _statusLabel = new ElidedLabel(QString(), panel);
    _statusLabel->setObjectName(QStringLiteral("previewStatus"));
    theme::textStyle(theme::TextRole::BodyMedium).applyTo(_statusLabel);
    statusRow->addWidget(_statusIcon);
    statusRow->addWidget(_statusLabel, 1);
    layout->addLayout(statusRow);
    _keysUnread = new SecretNotKeptBanner(panel, SecretNotKeptBanner::Kind::unreadable);
    // The banner's action runs the whole enhancement again, which starts by reading the keys anew.
    connect(_keysUnread, &SecretNotKeptBanner::actionRequested, this, [this] { _start(_enhanceWithAI()); });
    layout->addWidget(_keysUnread);
    return panel;
}

// The text is sorted into success, failure or information, which picks the icon and the colour.
// The label gets the text without its mark, while `_status` and the signal keep it whole.
void EinkPreviewScreen::_setStatus(const QString& status)
{
    _status = status;
    // The mark is the icon's to show.
    _statusLabel->setFullText(statusShownText(status));
    QString icon = QStringLiteral("info");
    QColor colour = textColor(0.75);
    switch (statusMark(status)) {
    case StatusMark::success:
        icon = QStringLiteral("check_circle");
        colour = QColor::fromRgba(theme::kAccent);
        break;
    case StatusMark::failure:
        icon = QStringLiteral("error");
        colour = QColor::fromRgba(theme::kError);
        break;
    case StatusMark::info: break;
    }
    _statusIcon->setPixmap(theme::iconPixmap(icon, colour, kIconPx, this));
    QPalette palette = _statusLabel->palette();
    palette.setColor(QPalette::WindowText, colour);
    _statusLabel->setPalette(palette);
    emit statusChanged(status);
}

// Sets the widgets from the members and starts no processing, so it can be called after any change
// of state. A handler that changes a flag without calling it leaves the old state on the screen.
void EinkPreviewScreen::_refresh()
{
    const bool loaded = _originalBytes.has_value();
    const QString name = _imagePath ? _getFileName(*_imagePath) : QStringLiteral("Select Image");
    // Before the page is shown the button has no laid-out width, so the column's width less 30,
    // that is 250, is used. With a 16 pixel icon this leaves 250 - 26 - 16 - 12 = 196 pixels for
    // the name, and never fewer than 40.
    const int buttonWidth = _selectButton->isVisible() ? _selectButton->width() : kControlsWidth - 30;
    // Padding, border, icon and the gap beside it.
    const int room = std::max(40, buttonWidth - 26 - _selectButton->iconSize().width() - 12);
    // Cutting in the middle keeps both the start of the name and its extension readable.
    _selectButton->setText(_selectButton->fontMetrics().elidedText(name, Qt::ElideMiddle, room));
    _selectButton->setToolTip(_imagePath ? *_imagePath : QStringLiteral("Open a picture from disk"));
    // No new picture can be picked during a run, because the run stores its result for whatever
    // source is loaded when it ends.
    _selectButton->setEnabled(!_isProcessing);
    _cropButton->setVisible(loaded && !_sourceUnreadable);
    for (QPushButton* chip : _presetChips)
        chip->setEnabled(loaded && !_isProcessing && !_sourceUnreadable);
    _enhanceButton->setBusy(_isEnhancing, QStringLiteral("Gemini Enhance"));
    // A file that is no picture is not sent off as one (a paid call on the user's key).
    if (!_isEnhancing)
        _enhanceButton->setEnabled(loaded && !_sourceUnreadable);
    _sourceRow->setVisible(_aiEnhancedBytes.has_value());
    _originalSegment->setChecked(!_useAiEnhanced);
    _aiSegment->setChecked(_useAiEnhanced);
    _processButton->setBusy(_isProcessing, QStringLiteral("Processing..."));
    if (!_isProcessing)
        _processButton->setEnabled(_imagePath.has_value() && !_sourceUnreadable);
    // The order is that of switchSpecs(). Setting the switches from the flags also shows changes
    // made elsewhere, such as wide gamut being turned on by picking a HEIC file.
    const std::array<bool, 9> flags{_simulateBlend,    _sideBySide,        _showColorMap,
                                    _compareLinear,    _isWideGamut,       _warmToneV2,
                                    _autoWhiteBalance, _useBasicProcessor, _useSpectra6Palette};
    for (int i = 0; i < int(_switches.size()); ++i)
        _switches[i]->setChecked(flags[i]);

    // A comparison run leaves no panel image, so sending and both exports stay hidden after it
    // even though a preview is shown.
    const bool hasPanel = _einkBinary.has_value();
    _sendSection->setVisible(hasPanel);
    _exportSection->setVisible(hasPanel);
    _sendButton->setText(_isSending ? QStringLiteral("Sending...") : QStringLiteral("Send to Frame"));
    _sendButton->setEnabled(hasPanel && !_isSending);
    if (_isSending) {
        _sendIconName = QStringLiteral("progress_activity");
        _sendSpinner->start();
    } else {
        _sendSpinner->stop();
        // The icon tells whether the frame answered at the last attempt; before that, or after a
        // failed join, it shows Wi-Fi.
        _sendIconName = _frameReached ? QStringLiteral("send") : QStringLiteral("wifi");
        _sendButton->setIcon(theme::icon(_sendIconName, QColor::fromRgba(theme::kOnAccent)));
    }

    _timingChip->setVisible(_processingMs > 0);
    _timingLabel->setText(QStringLiteral("Processed in %1ms").arg(_processingMs));
    _sizeChip->setVisible(hasPanel);
    if (hasPanel)
        _sizeLabel->setText(einkPreviewKbText(_einkBinary->size()));
    _refreshPreview();
}

// Chooses between three views: the two dithers beside each other, the source beside the preview,
// or the preview alone. The comparison needs a preview, so with the switch on but nothing
// processed one of the other two is used.
void EinkPreviewScreen::_refreshPreview()
{
    const bool loaded = _originalBytes.has_value();
    const bool hasPreview = _previewPng.has_value();
    _emptyState->setVisible(!loaded && !hasPreview);
    _panes->setVisible(loaded || hasPreview);
    // _clearResults() drops the PNG bytes but not the decoded picture, so this test is what keeps
    // an outdated picture off the panes.
    const QImage preview = hasPreview ? _previewPicture : QImage();
    const QString ditherLabel = _simulateBlend ? QStringLiteral("Floyd-Steinberg dither (simulated)")
                                               : QStringLiteral("Floyd-Steinberg dither (raw pixels)");
    if (!loaded && !hasPreview)
        return;
    const QString emptyText = _sourceUnreadable ? QStringLiteral("This picture can't be read") : kPlaceholder;
    _leftPane->setEmptyText(emptyText);
    _rightPane->setEmptyText(emptyText);
    if (_compareLinear && hasPreview) {
        _leftPane->setContent(QStringLiteral("Floyd-Steinberg"), preview, true, _simulateBlend, false);
        // Turning the comparison on after a usual run gives a preview but no second result. The
        // left pane then shows that preview, and the right one its empty text, until the next run.
        _rightPane->setContent(QStringLiteral("Rich Shadows (shadow fix)"),
                               _linearPreviewPng ? _linearPicture : QImage(), true, _simulateBlend, false);
        _leftPane->setVisible(true);
        _rightPane->setVisible(true);
    } else if (!_sideBySide || !loaded) {
        // The single view: side by side is off, or there is no source to put on the left.
        _leftPane->setVisible(false);
        _rightPane->setVisible(true);
        _rightPane->setContent(ditherLabel, preview, true, _simulateBlend, _showColorMap);
    } else {
        _leftPane->setVisible(true);
        _rightPane->setVisible(true);
        // The source is passed as not dithered, so it is scaled smoothly, never blurred and has no
        // ink legend.
        _leftPane->setContent(_useAiEnhanced ? QStringLiteral("AI Enhanced") : QStringLiteral("Original"),
                              _sourcePicture, false, _simulateBlend, false);
        _rightPane->setContent(ditherLabel, preview, true, _simulateBlend, _showColorMap);
    }
}

// Takes the preset's name with a single "&", not the button's caption, and returns null for an
// unknown name.
QPushButton* EinkPreviewScreen::presetChip(const QString& name) const
{
    for (QPushButton* chip : _presetChips)
        if (chip->property("presetName").toString() == name)
            return chip;
    return nullptr;
}

ToggleSwitch* EinkPreviewScreen::viewSwitch(const QString& label) const
{
    for (ToggleSwitch* s : _switches)
        if (s->objectName() == label)
            return s;
    return nullptr;
}

QString EinkPreviewScreen::paneLabel(EinkPreviewPane* pane) const { return pane->label->text(); }
bool EinkPreviewScreen::paneHasPicture(EinkPreviewPane* pane) const { return pane->hasPicture(); }
// Asks whether the pane itself was hidden, not whether it can be seen, so the answer also holds
// while the page is not on the screen.
bool EinkPreviewScreen::paneShown(EinkPreviewPane* pane) const { return !pane->isHidden(); }
bool EinkPreviewScreen::paneBlurred(EinkPreviewPane* pane) const { return pane->isBlurred(); }
QString EinkPreviewScreen::paneEmptyText(EinkPreviewPane* pane) const { return pane->emptyText(); }
QWidget* EinkPreviewScreen::colorLegend(EinkPreviewPane* pane) const { return pane->legend; }

// Changes one flag and starts no run. The view switches take effect at once through _refresh();
// the processing switches count from the next run on. `index` must be a position in switchSpecs().
void EinkPreviewScreen::_setSwitch(int index, bool on)
{
    bool* flags[] = {&_simulateBlend, &_sideBySide,       &_showColorMap,      &_compareLinear,     &_isWideGamut,
                     &_warmToneV2,    &_autoWhiteBalance, &_useBasicProcessor, &_useSpectra6Palette};
    *flags[index] = on;
    // Index 3 is "Compare Linear Dither". Turning it either way drops the second result, so the
    // right pane cannot show one left from an earlier comparison.
    if (index == 3)
        _linearPreviewPng.reset();
    _refresh();
}

// Called when the source changes, so that a panel made from the former source can be neither sent
// nor exported. The linear result may stay: it is shown only together with a preview, and the next
// run drops it.
void EinkPreviewScreen::_clearResults()
{
    _einkBinary.reset();
    _previewPng.reset();
}

// ---- pictures shown ---------------------------------------------------------------

QCoro::Task<> EinkPreviewScreen::_showSourcePicture()
{
    // Numbers this decode. If the source is switched while run 1 is decoding, run 2 raises the
    // counter, and run 1 finds 2 instead of 1 after its await and gives up. The number is raised
    // even without a source, which also voids a decode still under way.
    const quint64 run = ++_sourceDecodes;
    const std::optional<QByteArray> source = _source();
    if (!source) {
        _sourcePicture = QImage();
        co_return;
    }
    QPointer<EinkPreviewScreen> self(this);
    // The worker gets its own copy of the byte array, which shares the data, and so never touches
    // the page from its thread.
    QFuture<QImage> decoding = QtConcurrent::run([bytes = *source] { return decodeForDisplay(bytes, kDisplaySide); });
    QImage image = co_await decoding;
    if (!self || run != _sourceDecodes)
        co_return;
    _sourcePicture = image;
    // A file that is no picture (or a damaged one) says so, instead of
    // inviting a run that can only fail.
    _sourceUnreadable = image.isNull();
    if (_sourceUnreadable)
        _setStatus(QStringLiteral("✗ Can't read %1: not a picture Tavelo can open. Select another image.")
                       .arg(_imagePath ? _getFileName(*_imagePath) : QStringLiteral("the picture")));
    _refresh();
}

// Needed after a comparison, which delivers PNG bytes and no pictures. They are decoded off the
// main thread.
QCoro::Task<> EinkPreviewScreen::_showPreviewPictures()
{
    // _processImage() raises the same counter when it stores a finished picture, so a decode begun
    // earlier cannot overwrite it.
    const quint64 run = ++_previewDecodes;
    // An absent PNG becomes empty bytes, which decode to a null image; the pane then shows its
    // empty text.
    const QByteArray first = _previewPng.value_or(QByteArray());
    const QByteArray second = _linearPreviewPng.value_or(QByteArray());
    QPointer<EinkPreviewScreen> self(this);
    QFuture<std::pair<QImage, QImage>> decoding = QtConcurrent::run([first, second] {
        return std::pair{QImage::fromData(first, "PNG"), QImage::fromData(second, "PNG")};
    });
    const std::pair<QImage, QImage> decoded = co_await decoding;
    if (!self || run != _previewDecodes)
        co_return;
    _previewPicture = decoded.first;
    _linearPicture = decoded.second;
    _refreshPreview();
}

// ---- picking, presets, processing -------------------------------------------------

QCoro::Task<> EinkPreviewScreen::_pickImage()
{
    OpenDialog open = _options.openFileDialog;
    // A dialog given in the options takes the place of the file dialog.
    if (!open) {
        open = [](QWidget* parent) -> std::optional<QString> {
            const QString path = QFileDialog::getOpenFileName(
                parent, QStringLiteral("Select Image"), QString(),
                QStringLiteral("Images (*.jpg *.jpeg *.png *.webp *.heic *.heif *.bmp *.gif *.tif *.tiff)"));
            if (path.isEmpty())
                return std::nullopt;
            return path;
        };
    }
    const std::optional<QString> path = open(this);
    if (!path)
        co_return;
    QFile file(*path);
    // A file that cannot be opened is only logged, and the page keeps the picture and results it
    // had.
    if (!file.open(QIODevice::ReadOnly)) {
        log(QStringLiteral("Cannot read %1: %2").arg(*path, file.errorString()));
        co_return;
    }
    const QByteArray bytes = file.readAll();
    // Decided by the content, so a HEIC file with another extension is recognized too.
    const bool heic = EinkAppProcessor::isHeicBytes(bytes);
    // From here to _refresh() everything that belonged to the former picture is replaced with no
    // await in between, so no other handler can meet the new bytes together with old results,
    // settings or an old enhanced version.
    _imagePath = *path;
    _sourceUnreadable = false;
    _originalBytes = bytes;
    _aiEnhancedBytes.reset();
    _useAiEnhanced = false;
    _clearResults();
    _settings = _defaultRecord();
    _satOverride.reset();
    // Assigned for every pick, so a picture that is not HEIC turns the boost off again even if it
    // was switched on by hand.
    _isWideGamut = heic;
    QString status = QStringLiteral("Image loaded: ") + _getFileName(*path);
    if (heic)
        status += QStringLiteral(" (HEIC — wide-gamut boost on)");
    _setStatus(status);
    _refresh();
    QCoro::Task<> showing = _showSourcePicture();
    co_await std::move(showing);
}

void EinkPreviewScreen::applyPreset(const QString& name)
{
    // Ignored without a picture and during a run. A name that no preset has falls through the loop
    // and changes nothing.
    if (!_originalBytes || _isProcessing)
        return;
    for (const EinkPreviewPreset& preset : einkPreviewPresets(_defaults())) {
        if (preset.name != name)
            continue;
        // Replaces the whole settings record, including tone set on the crop page, and with it any
        // override left by the preset before.
        _settings = preset.settings;
        _satOverride = preset.satOverride;
        _setStatus(QStringLiteral("Preset: ") + name + QStringLiteral(" — processing..."));
        _start(_processImage());
        return;
    }
}

// Without comparison it makes the full panel image, then draws the preview from that very panel,
// so what is shown is what would be sent. With comparison it makes two quick previews and no
// panel. Failures in either branch become a status text.
QCoro::Task<> EinkPreviewScreen::_processImage()
{
    const std::optional<QByteArray> source = _source();
    if (!source || _isProcessing)
        co_return;
    QPointer<EinkPreviewScreen> self(this);
    const std::shared_ptr<PanelProcessing> processing = _services.processing; // the run may outlive the page
    // Set before the first await, so a second click or preset during the run returns at the guard
    // above.
    _isProcessing = true;
    _linearPreviewPng.reset();
    _setStatus(QStringLiteral("Processing ")
               + (_useAiEnhanced ? QStringLiteral("AI enhanced") : QStringLiteral("original")) + QStringLiteral("..."));
    _refresh();
    QElapsedTimer stopwatch;
    stopwatch.start();

    const DefaultEnhancements& d = _defaults();
    EinkProcessOptions values;
    // A preset's own saturation goes before the one from the settings record. It stays in force
    // until another preset is applied, a new picture is picked or selectSource() is called.
    values.saturation = _satOverride ? *_satOverride : _settings.saturation(d);
    values.vibrance = _settings.vibrance(d);
    values.contrast = _settings.contrast(d);
    values.brightness = _settings.brightness(d);
    values.sharpness = _settings.sharpness(d);
    values.clarity = _settings.clarity(d);
    values.brilliance = _settings.brilliance(d);
    values.shadows = _settings.shadows(d);
    values.highlights = _settings.highlights(d);
    values.warmth = _settings.warmth(d);
    values.blacks = _settings.blacks();
    values.whites = _settings.whites();
    values.denoise = _settings.denoise(d);
    values.isWideGamut = _isWideGamut;
    values.warmToneV2 = _warmToneV2;
    values.autoWhiteBalance = _autoWhiteBalance;
    values.useBasicProcessor = _useBasicProcessor;
    values.useSpectra6Palette = _useSpectra6Palette;
    const bool landscape = _orientation == QStringLiteral("landscape");

    try {
        if (!_compareLinear) {
            QCoro::Task<QByteArray> running = processing->process(*source, landscape, values);
            QByteArray panel = co_await std::move(running);
            if (!self)
                co_return;
            // Unpacking the panel and encoding the PNG both take place in a worker. The picture
            // goes to the pane directly, and the PNG is kept for the export.
            QFuture<std::pair<QImage, QByteArray>> drawing = QtConcurrent::run([panel, landscape] {
                QImage picture = einkPanelToImage(panel, landscape);
                return std::pair{picture, encodePng(picture)};
            });
            const std::pair<QImage, QByteArray> drawn = co_await drawing;
            const QImage& picture = drawn.first;
            const QByteArray& png = drawn.second;
            // Tested after each await, since the page can be closed during either of them.
            if (!self)
                co_return;
            // The results are stored together after the last await, so the panel, its PNG and the
            // picture always come from the same run. The time includes the drawing of the preview.
            _processingMs = stopwatch.elapsed();
            _einkBinary = panel;
            _previewPng = png;
            _previewPicture = picture;
            ++_previewDecodes; // an older decode must not replace it
            _setStatus(QStringLiteral("✓ Processed %1 bytes (Floyd-Steinberg dithering)").arg(panel.size()));
        } else {
            // QCoro tasks start when they are called, so both previews are under way before the
            // first one is awaited. They get the same source and values, which leaves the
            // dithering as the difference to look at.
            QCoro::Task<QByteArray> usual = processing->processPreviewFast(*source, landscape, values);
            QCoro::Task<QByteArray> linear = processing->processLinearPreview(*source, landscape, values);
            QByteArray first = co_await std::move(usual);
            QByteArray second = co_await std::move(linear);
            if (!self)
                co_return;
            _processingMs = stopwatch.elapsed();
            _previewPng = first;
            _linearPreviewPng = second;
            // A panel from an earlier run would not match the previews now shown, so it is
            // dropped.
            _einkBinary.reset();
            _setStatus(QStringLiteral("✓ Compare ready — %1ms (preview res)").arg(_processingMs));
            _start(_showPreviewPictures());
        }
    } catch (...) {
        // An exception can also arrive after the page was closed, and then there are no members
        // left to write to.
        if (!self)
            co_return;
        // Results of an earlier run are left as they were; only the status reports the failure.
        _setStatus(QStringLiteral("✗ Processing failed: ") + failureMessage(std::current_exception()));
    }
    // Reached after success and failure alike. Without it the page would refuse every further run.
    _isProcessing = false;
    _refresh();
}

// ---- AI and source switch ---------------------------------------------------------

QCoro::Task<> EinkPreviewScreen::_enhanceWithAI()
{
    if (!_originalBytes || _isEnhancing || _sourceUnreadable)
        co_return;
    QPointer<EinkPreviewScreen> self(this);
    // A copy held by the coroutine, so reading does not depend on the page still being there.
    const AiCredentialsStore store = _services.credentials;
    QCoro::Task<AiCredentialsStore::Stored> loading = store.read();
    const AiCredentialsStore::Stored stored = co_await std::move(loading);
    if (!self)
        co_return;
    // A keyring that did not open is not "no key": the key may well be stored.
    _keysUnread->setText(stored.unreadable ? secretUnreadableText(QStringLiteral("the AI keys"), *stored.unreadable)
                                           : QString());
    if (stored.unreadable) {
        _setStatus(QStringLiteral("✗ Gemini Enhance did not start: the AI keys could not be read."));
        co_return;
    }
    const AiCredentials credentials = stored.credentials;
    // A key of nothing but spaces counts as none, and no request is made with it.
    if (!credentials.geminiApiKey || credentials.geminiApiKey->trimmed().isEmpty()) {
        _setStatus(QStringLiteral("✗ No Gemini API key. Go to AI Settings to add one."));
        co_return;
    }
    _isEnhancing = true;
    _setStatus(QStringLiteral("Enhancing with Gemini AI..."));
    _refresh();
    // A host given in the options is used in place of the service's own. The service stays alive
    // in the coroutine until the answer is in.
    auto service = _options.geminiHost.isEmpty()
                       ? std::make_unique<GeminiEnhancementService>(credentials)
                       : std::make_unique<GeminiEnhancementService>(credentials, _options.geminiHost);
    try {
        // The request is always made from the original, even while the enhanced picture is chosen,
        // so repeating it does not enhance an enhanced picture. After a crop of the original, the
        // original is the cropped version.
        QCoro::Task<EnhancementResult> enhancing = service->enhanceImage(*_originalBytes, _orientation);
        const EnhancementResult result = co_await std::move(enhancing);
        if (!self)
            co_return;
        // Success without image bytes is treated as a failure, which leaves source and results as
        // they were.
        if (result.success && result.imageBytes) {
            _aiEnhancedBytes = *result.imageBytes;
            _useAiEnhanced = true;
            // The new picture becomes the source, so results from the former one go. The settings
            // switch to the record for enhanced pictures, as selectSource() does too.
            _clearResults();
            _settings = ImageEnhancementSettings::aiEnhanced(_defaults());
            _setStatus(QStringLiteral("✓ AI enhanced! Toggle below to compare with original."));
            _start(_showSourcePicture());
        } else {
            _setStatus(QStringLiteral("✗ Enhancement failed: ")
                       + result.message.value_or(QStringLiteral("Unknown error")));
        }
    } catch (...) {
        if (!self)
            co_return;
        _setStatus(QStringLiteral("✗ Enhancement error: ") + failureMessage(std::current_exception()));
    }
    _isEnhancing = false;
    _refresh();
}

// Each source has its own starting settings, so switching discards a preset or tone chosen for the
// other one. Results are cleared too, and a new run is needed. Asking for the enhanced picture
// while there is none does nothing.
void EinkPreviewScreen::selectSource(bool aiEnhanced)
{
    if (aiEnhanced && !_aiEnhancedBytes)
        return;
    _useAiEnhanced = aiEnhanced;
    _settings = aiEnhanced ? ImageEnhancementSettings::aiEnhanced(_defaults()) : _defaultRecord();
    _clearResults();
    _satOverride.reset();
    _setStatus(aiEnhanced ? QStringLiteral("Switched to AI enhanced image")
                          : QStringLiteral("Switched to original image"));
    _refresh();
    _start(_showSourcePicture());
}

// ---- cropping ---------------------------------------------------------------------

QCoro::Task<> EinkPreviewScreen::_openCropScreen()
{
    const std::optional<QByteArray> source = _source();
    if (!source)
        co_return;
    QPointer<EinkPreviewScreen> self(this);
    // Noted before the crop page opens, because the choice of source could change while it is open
    // and the result must go back to the picture it was cut from.
    const bool cropsAi = _useAiEnhanced && _aiEnhancedBytes;
    // Decoding just to learn the size can take long for a large photo, so it runs in a worker.
    QFuture<std::optional<QSize>> measuring = QtConcurrent::run([bytes = *source] { return decodedSize(bytes); });
    const std::optional<QSize> size = co_await measuring;
    if (!self)
        co_return;
    if (!size) {
        _setStatus(QStringLiteral("✗ Failed to decode image"));
        co_return;
    }
    CropPageRequest request;
    request.imageBytes = *source;
    request.imageWidth = size->width();
    request.imageHeight = size->height();
    request.lockOrientation = false;
    CropPageOpener open = _options.openCropPage;
    if (!open) {
        Preferences* preferences = _services.preferences;
        open = [this, preferences](CropPageRequest r) { return CropScreen::open(this, std::move(r), preferences); };
    }
    QCoro::Task<std::optional<DesktopCropResult>> cropping = open(std::move(request));
    const std::optional<DesktopCropResult> result = co_await std::move(cropping);
    // No result means that the crop page was left without cropping, and nothing on this page
    // changes.
    if (!self || !result)
        co_return;
    // The crop replaces its source and the uncropped bytes are not kept, so cropping again starts
    // from the already cropped picture.
    if (cropsAi)
        _aiEnhancedBytes = result->croppedBytes;
    else
        _originalBytes = result->croppedBytes;
    _clearResults();
    // The tone set on the crop page replaces the current settings. The orientation is used by the
    // next run, by an AI request and by the upload.
    _settings = result->settings;
    _orientation = result->orientation;
    _setStatus(QStringLiteral("✓ Image cropped! Click Process to see e-ink result."));
    _refresh();
    QCoro::Task<> showing = _showSourcePicture();
    co_await std::move(showing);
}

// ---- export -----------------------------------------------------------------------

QCoro::Task<> EinkPreviewScreen::_saveBytes(QByteArray bytes, QString title, QString suffix, QString doneText)
{
    SaveDialog save = _options.saveFileDialog;
    if (!save) {
        save = [](QWidget* parent, const QString& t, const QString& name) -> std::optional<QString> {
            const QString path = QFileDialog::getSaveFileName(parent, t, name);
            if (path.isEmpty())
                return std::nullopt;
            return path;
        };
    }
    // The suggested name is built from the picture's path and the suffix. Cancelling the dialog
    // ends the save without a message.
    const std::optional<QString> path = save(this, title, einkPreviewSaveName(_imagePath, suffix));
    if (!path)
        co_return;
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failed save
    // leaves an existing file of that name untouched.
    QSaveFile file(*path);
    // A failed opening, a short write and a failed commit are handled alike: a line in the log,
    // and the status stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        log(QStringLiteral("Cannot write %1: %2").arg(*path, file.errorString()));
        co_return;
    }
    _setStatus(doneText + QFileInfo(*path).fileName());
}

QCoro::Task<> EinkPreviewScreen::_saveBinary()
{
    if (!_einkBinary)
        co_return;
    // The bytes are passed by value, so what is written is the panel as it was when the button was
    // clicked, whatever happens while the dialog is open.
    QCoro::Task<> saving = _saveBytes(*_einkBinary, QStringLiteral("Save E-ink Binary"), QStringLiteral("_eink.bin"),
                                      QStringLiteral("✓ Binary saved to "));
    co_await std::move(saving);
}

QCoro::Task<> EinkPreviewScreen::_savePreviewPng()
{
    if (!_previewPng)
        co_return;
    QCoro::Task<> saving = _saveBytes(*_previewPng, QStringLiteral("Save Preview PNG"), QStringLiteral("_preview.png"),
                                      QStringLiteral("✓ Preview saved to "));
    co_await std::move(saving);
}

// ---- sending ----------------------------------------------------------------------

std::optional<FrameConfig> EinkPreviewScreen::_benchFrame() const { return benchFrame(_services.frames.frames()); }

QCoro::Task<bool> EinkPreviewScreen::_probe(int timeoutMs)
{
    FrameGate& gate = _services.gate;
    // With no bench frame set up an empty configuration is used, so the probe can still find a
    // frame that answers.
    QCoro::Task<FrameLink> probing = gate.confirm(_benchFrame().value_or(FrameConfig()), timeoutMs);
    const FrameLink link = co_await std::move(probing);
    // A status of 404 counts as reached just as 200 does; only 0, no answer at all, does not.
    co_return link.status > 0; // any answer is a frame; which one is asked before the upload
}

// Sends in up to four stages: a probe of the current network, joining the frame's Wi-Fi with a
// second probe if nobody answered, the gate's check of which frame it is, and the upload. Each
// stage may end the transfer. Every way out with the page still there has to go through finish(),
// or the button stays on "Sending...".
QCoro::Task<> EinkPreviewScreen::_transferToFrame()
{
    if (!_einkBinary || _isSending)
        co_return;
    QPointer<EinkPreviewScreen> self(this);
    _isSending = true;
    _setStatus(QStringLiteral("Connecting to frame..."));
    _refresh();

    // Captures the page, so it must be called only after `self` has been tested following an
    // await.
    auto finish = [&](std::optional<QString> status) {
        if (status)
            _setStatus(*status);
        _isSending = false;
        _refresh();
    };

    // Asked first, because the computer may already be on a network with the frame, and then no
    // network has to be changed.
    QCoro::Task<bool> probing = _probe(_options.probeTimeoutMs);
    bool reached = co_await std::move(probing);
    if (!self)
        co_return;
    if (reached) {
        _frameReached = true;
        _refresh();
    }
    try {
        if (!reached) {
            _setStatus(QStringLiteral("Connecting to Tavelo AP..."));
            const std::optional<FrameConfig> apFrame = _benchFrame();
            // Starts as the failure for the case that no frame with stored access data exists, so
            // the one test of `success` below covers both this and a failed join.
            WifiConnectResult joined{
                false, QStringLiteral("No Tavelo AP credentials saved. Go to Direct Transfer to set them.")};
            if (apFrame) {
                QCoro::Task<WifiConnectResult> joining =
                    WifiConnectService::connectToNetwork(*apFrame->apSSID, apFrame->apPassword.value_or(QString()));
                joined = co_await std::move(joining);
            }
            if (!self)
                co_return;
            if (!joined.success) {
                _frameReached = false;
                finish(QStringLiteral("✗ ") + joined.message);
                co_return;
            }
            _setStatus(QStringLiteral("Verifying connection..."));
            // Being on the Wi-Fi does not prove that the frame answers, so it is probed again,
            // with a time-out of its own.
            QCoro::Task<bool> verifying = _probe(_options.verifyTimeoutMs);
            reached = co_await std::move(verifying);
            if (!self)
                co_return;
            if (!reached) {
                _frameReached = false;
                finish(QStringLiteral("✗ Connected to Wi-Fi but cannot reach frame"));
                co_return;
            }
            _frameReached = true;
        }

        _setStatus(QStringLiteral("Transferring to frame..."));
        // What is sent is what the page holds now.
        if (!_einkBinary)
            throw std::runtime_error("the panel image was cleared");
        // The bench frame, and no other, asked right before the picture goes.
        FrameGate& gate = _services.gate;
        QCoro::Task<FramePass> opening = gate.openFor(_benchFrame(), FrameAct::send, QStringLiteral("Preview picture"));
        const FramePass pass = co_await std::move(opening);
        if (!self)
            co_return;
        // A refusal is not an exception: the gate's own words are shown and nothing is uploaded.
        if (!pass.mayGo()) {
            finish(QStringLiteral("✗ ") + pass.refusal);
            co_return;
        }
        // Tested again because a crop or a switch of source during the await may have cleared the
        // panel. The exception is caught below and ends as a transfer error.
        if (!_einkBinary)
            throw std::runtime_error("the panel image was cleared");
        PanelUpload upload;
        // The id comes from the picture's file name, made fit by sanitizeImageId(), or is built
        // from "preview" when there is no path.
        upload.imageId = DirectTransferService::sanitizeImageId(_imagePath ? einkPreviewBaseName(*_imagePath)
                                                                           : QStringLiteral("preview"));
        // The upload gets its own copy, so clearing the results meanwhile does not affect what is
        // being sent.
        upload.bytes = *_einkBinary;
        upload.orientation = _orientation;
        QCoro::Task<ApAnswer> uploading = pass.client->uploadPanel(std::move(upload), _options.uploadTimeoutMs);
        const ApAnswer answer = co_await std::move(uploading);
        if (!self)
            co_return;
        // 0 means that no answer came, so the client's error text is reported through the catch
        // block. An answer of 200 is success, and any other, 503 for example, is shown as
        // "Transfer failed: 503".
        if (answer.status == 0)
            throw std::runtime_error(answer.error.toStdString());
        if (answer.status == 200) {
            _frameReached = true;
            finish(QStringLiteral("✓ Transferred to frame! Display will refresh shortly."));
        } else {
            finish(QStringLiteral("✗ Transfer failed: %1").arg(answer.status));
        }
    } catch (...) {
        if (!self)
            co_return;
        finish(QStringLiteral("✗ Transfer error: ") + failureMessage(std::current_exception()));
    }
}

} // namespace tavelo
