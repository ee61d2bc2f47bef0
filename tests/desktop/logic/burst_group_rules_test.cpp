// When a burst group ends while it is tidied, and the similarity badge colours.

#include "tavelo_desktop/logic/burst_group_rules.h"

#include <gtest/gtest.h>

namespace tavelo::burst_group {
namespace {

TEST(BurstGroupRules, AGroupEndsWhenOnePhotoOrNoneIsLeft)
{
    // Two photos, one taken out: one left.
    EXPECT_TRUE(isDisbanded(2, {}, {QStringLiteral("/a")}));
    // Three, one rejected and one taken out: one left.
    EXPECT_TRUE(isDisbanded(3, {QStringLiteral("/a")}, {QStringLiteral("/b")}));
    EXPECT_FALSE(isDisbanded(3, {}, {QStringLiteral("/b")}));
    EXPECT_EQ(photosLeft(4, {QStringLiteral("/a")}, {QStringLiteral("/b")}), 2);
}

TEST(BurstGroupRules, OnlyEveryPhotoRejectedEndsTheRejecting)
{
    EXPECT_FALSE(allRejected(3, {QStringLiteral("/a"), QStringLiteral("/b")}));
    EXPECT_TRUE(allRejected(3, {QStringLiteral("/a"), QStringLiteral("/b"), QStringLiteral("/c")}));
}

TEST(BurstGroupRules, SimilarityColoursAtTheirEdges)
{
    const std::optional<QRgb> green = similarityColor(90);
    const std::optional<QRgb> lightGreen = similarityColor(80);
    const std::optional<QRgb> orange = similarityColor(70);
    const std::optional<QRgb> grey = similarityColor(69);
    ASSERT_TRUE(green && lightGreen && orange && grey);
    EXPECT_EQ(*similarityColor(100), *green);
    EXPECT_EQ(*similarityColor(89), *lightGreen);
    EXPECT_EQ(*similarityColor(79), *orange);
    EXPECT_EQ(*similarityColor(0), *grey);
    EXPECT_EQ(QSet<QRgb>({*green, *lightGreen, *orange, *grey}).size(), 4) << "four distinct colours";
    EXPECT_FALSE(similarityColor(std::nullopt)) << "no similarity, no badge";
}

} // namespace
} // namespace tavelo::burst_group
