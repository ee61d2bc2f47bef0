#pragma once
// What the burst group dialogs decide: how many photos a group still holds
// after photos were taken out or rejected, when the dialog ends, and the
// colour of a candidate group's similarity badge. Pure functions.

#include <QRgb>
#include <QSet>
#include <QString>

#include <optional>

namespace tavelo::burst_group {

// The photos left in a group of `total` after these were taken out or rejected.
int photosLeft(int total, const QSet<QString>& rejected, const QSet<QString>& ungrouped);
// Taking a photo out ends the group once one photo or none is left.
bool isDisbanded(int total, const QSet<QString>& rejected, const QSet<QString>& ungrouped);
// Rejecting one by one ends the dialog only once every photo was rejected.
bool allRejected(int total, const QSet<QString>& rejected);

enum class SimilarityTier { high, good, fair, low };
// 90 and above high, 80 to 89 good, 70 to 79 fair, below low.
SimilarityTier similarityTier(int percent);
// Green, light green, orange and grey; none without a similarity (no badge).
std::optional<QRgb> similarityColor(std::optional<int> percent);

} // namespace tavelo::burst_group
