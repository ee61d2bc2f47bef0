/*
 * Judges a burst group by counting its removed photos, and picks a badge colour by sorting the
 * percentage into a tier first.
 */
#include "tavelo_desktop/logic/burst_group_rules.h"

namespace tavelo::burst_group {

int photosLeft(int total, const QSet<QString>& rejected, const QSet<QString>& ungrouped)
{
    // The two sets must not share a photo, or it is subtracted twice: 5 photos with the same one
    // in both sets give 3.
    return total - static_cast<int>(rejected.size()) - static_cast<int>(ungrouped.size());
}

bool isDisbanded(int total, const QSet<QString>& rejected, const QSet<QString>& ungrouped)
{
    return photosLeft(total, rejected, ungrouped) <= 1;
}

bool allRejected(int total, const QSet<QString>& rejected) { return static_cast<int>(rejected.size()) == total; }

SimilarityTier similarityTier(int percent)
{
    // Tested from the highest bound down, so a lower limit is enough: 85 fails here and stops at
    // good.
    if (percent >= 90)
        return SimilarityTier::high;
    if (percent >= 80)
        return SimilarityTier::good;
    if (percent >= 70)
        return SimilarityTier::fair;
    return SimilarityTier::low;
}

std::optional<QRgb> similarityColor(std::optional<int> percent)
{
    if (!percent)
        return std::nullopt;
    switch (similarityTier(*percent)) {
    case SimilarityTier::high: return 0xFF4CAF50; // green
    case SimilarityTier::good: return 0xFF8BC34A; // light green
    case SimilarityTier::fair: return 0xFFFFA726; // orange
    case SimilarityTier::low: return 0xFF9E9E9E;  // grey
    }
    return std::nullopt;
}

} // namespace tavelo::burst_group
