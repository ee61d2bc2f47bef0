/*
 * Supplies the preview bench with its preset settings and its name and size texts, and decodes a
 * packed panel into an image that encodePng can turn into PNG bytes. A panel holds two pixels to a
 * byte, row after row, each half byte being an index into the ink table. Decoding always fills the
 * upright image and turns it only at the end, so the byte order is the same for both orientations.
 * The functions keep no changing state.
 */
#include "tavelo_desktop/logic/eink_preview_rules.h"

#include "tavelo_shared/models/default_enhancements.h"

#include <QBuffer>
#include <QFileInfo>
#include <QTransform>

#include <cmath>

namespace tavelo {

namespace {

// Rows of the table are filled by position, so the order of these members must match its columns.
// Reordering the numbers would still compile and mix up the sliders.
struct PresetValues {
    const char* icon;
    const char* name;
    std::int64_t saturation, contrast, clarity, vibrance, highlights, shadows, warmth, blacks;
    std::optional<double> satOverride;
};

} // namespace

std::vector<EinkPreviewPreset> einkPreviewPresets(const DefaultEnhancements& defaults)
{
    // An override of 0.0 is a set value, unlike std::nullopt: "B&W" removes colour through it and
    // leaves its saturation percent at 0.
    static const PresetValues table[] = {
        {"face", "Portrait", -40, -10, 0, 0, 0, 25, 8, 0, std::nullopt},
        {"landscape", "Landscape", 30, 18, 35, 70, 0, 0, 0, 0, std::nullopt},
        {"wb_sunny", "Warm", -15, 0, 0, 0, -25, 0, 55, -18, std::nullopt},
        {"brightness_6", "Ink", -25, 80, 60, 0, 0, 0, 0, 40, std::nullopt},
        {"filter_b_and_w", "B&W", 0, 30, 0, 0, 0, 0, 0, 0, 0.0},
    };
    std::vector<EinkPreviewPreset> presets;
    presets.push_back(
        {QStringLiteral("image"), QStringLiteral("Natural"), std::nullopt, ImageEnhancementSettings::fresh(defaults)});
    for (const PresetValues& v : table) {
        // Starts from the struct's own initial values, not from `defaults`, so a change of the
        // defaults reaches only "Natural".
        ImageEnhancementSettings s;
        s.saturationPercent = v.saturation;
        s.contrastPercent = v.contrast;
        s.clarityPercent = v.clarity;
        s.vibrancePercent = v.vibrance;
        s.highlightsPercent = v.highlights;
        s.shadowsPercent = v.shadows;
        s.warmthPercent = v.warmth;
        s.blacksPercent = v.blacks;
        s.ditheringAlgorithm = DitheringAlgorithm::jarvisJudiceNinke;
        s.processingMode = ImageProcessingMode::photo;
        s.gamma = 1.2;
        presets.push_back({QString::fromLatin1(v.icon), QString::fromUtf8(v.name), v.satOverride, s});
    }
    return presets;
}

QString einkPreviewFileName(const QString& path) { return QFileInfo(path).fileName(); }

QString einkPreviewBaseName(const QString& path)
{
    const qsizetype slash = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
    QString name = path.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot at index 0 is kept, so ".png" does not become an empty name.
    if (dot > 0)
        name.truncate(dot);
    return name;
}

QString einkPreviewSaveName(const std::optional<QString>& path, const QString& suffix)
{
    // The picked file keeps its extension: "a.jpg" with the suffix "_x.png" gives "a.jpg_x.png".
    return (path ? einkPreviewFileName(*path) : QStringLiteral("image")) + suffix;
}

// Rounds to the nearest whole number: 1536 bytes read "2 KB" and 500 bytes read "0 KB".
QString einkPreviewKbText(qsizetype bytes) { return QStringLiteral("%1 KB").arg(std::llround(double(bytes) / 1024.0)); }

QImage einkPanelToImage(const QByteArray& panel, bool landscape)
{
    // Sixteen entries cover every value of a half byte, so the lookups below need no range check.
    static constexpr QRgb kInks[16] = {
        qRgb(0, 0, 0),   qRgb(255, 255, 255), qRgb(255, 255, 0), qRgb(255, 0, 0), qRgb(0, 0, 0), qRgb(0, 0, 255),
        qRgb(0, 255, 0), qRgb(0, 0, 0),       qRgb(0, 0, 0),     qRgb(0, 0, 0),   qRgb(0, 0, 0), qRgb(0, 0, 0),
        qRgb(0, 0, 0),   qRgb(0, 0, 0),       qRgb(0, 0, 0),     qRgb(0, 0, 0),
    };
    QImage image(kEinkPanelWidth, kEinkPanelHeight, QImage::Format_RGB32);
    // A new QImage has uninitialised pixels; filling it first gives the part a short panel does
    // not reach a defined colour.
    image.fill(Qt::black);
    const qsizetype pixels = qsizetype(kEinkPanelWidth) * kEinkPanelHeight;
    // A full panel is 1200 x 1600 / 2 = 960000 bytes. Bytes beyond that are ignored, which keeps
    // the row index inside the image.
    const qsizetype bytes = std::min<qsizetype>(panel.size(), pixels / 2);
    const auto* data = reinterpret_cast<const uchar*>(panel.constData());
    for (qsizetype i = 0; i < bytes; ++i) {
        const qsizetype p = 2 * i; // both pixels of a byte share a row: the width is even
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(int(p / kEinkPanelWidth)));
        const int x = int(p % kEinkPanelWidth);
        // The high half is the left pixel: byte 600 holding 0x12 lands on row 1, with code 1 at x
        // = 0 and code 2 at x = 1. As x is even, x + 1 is at most 1199.
        row[x] = kInks[data[i] >> 4];
        row[x + 1] = kInks[data[i] & 0x0F];
    }
    if (landscape)
        image = image.transformed(QTransform().rotate(90));
    return image;
}

QByteArray encodePng(const QImage& image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The buffer writes straight into `png`. A null image cannot be saved, which leaves the
    // returned array empty.
    image.save(&buffer, "PNG");
    return png;
}

} // namespace tavelo
