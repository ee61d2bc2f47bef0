#pragma once
// Rules of the e-paper preview bench that need no widgets: its six presets,
// the file-name and save-name helpers, the chip texts and the panel image
// drawn in pure ink colours.

#include "tavelo_shared/models/image_enhancement_settings.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>
#include <vector>

namespace tavelo {

struct DefaultEnhancements;

struct EinkPreviewPreset {
    QString icon; // theme icon name
    QString name;
    std::optional<double> satOverride; // absolute saturation instead of the record's
    ImageEnhancementSettings settings;
};

// The six presets in chip order; "Natural" is the default record of `defaults`.
std::vector<EinkPreviewPreset> einkPreviewPresets(const DefaultEnhancements& defaults);

// The file name of `path`, split at the platform's separators.
QString einkPreviewFileName(const QString& path);
// The base name without its extension, folders split at either slash.
QString einkPreviewBaseName(const QString& path);
// "<file name><suffix>", "image<suffix>" when no file was picked.
QString einkPreviewSaveName(const std::optional<QString>& path, const QString& suffix);
// "<k> KB" with k the length / 1024 rounded.
QString einkPreviewKbText(qsizetype bytes);

inline constexpr int kEinkPanelWidth = 1200;
inline constexpr int kEinkPanelHeight = 1600;

// The panel image in pure ink colours, 1200 x 1600 (turned clockwise to
// 1600 x 1200 when `landscape`); unused codes and missing bytes are black.
QImage einkPanelToImage(const QByteArray& panel, bool landscape);
QByteArray encodePng(const QImage& image);

} // namespace tavelo
