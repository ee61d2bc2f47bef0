/*
 * Pins the rules behind art previews: paging through seeds six at a time, reading a status line's
 * mark, and turning a frame's stored address into an upload base. The paging and address tests
 * walk tables of inputs with their expected results, and the status test checks single texts. Each
 * call is judged by its return value alone, so the tests share no state and can run in any order.
 */
#include "tavelo_desktop/logic/art_preview_rules.h"

#include "tavelo_desktop/models/frame_config.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavelo {
namespace {

TEST(ArtPreviewRules, SeedPagingClampsBackwardsAndStopsOnlyAtTheIntegersEnd)
{
    struct Case {
        int from;
        int previous;
        int next;
    };
    // The cases near the top of the int range are written relative to this limit, so they hold
    // whatever the width of int.
    constexpr int kMax = std::numeric_limits<int>::max();
    const Case cases[] = {
        {0, 0, 6},
        {5, 0, 11},
        {6, 0, 12},
        {12, 6, 18},
        {10005, 9999, 10011},
        {12000, 9999, 12006},
        // The last variant of the next page must still be an integer.
        {kMax - 11, 9999, kMax - 5},
        {kMax - 10, 9999, kMax - 10},
        {kMax - 5, 9999, kMax - 5},
    };
    // Back is the base minus 6, held between 0 and 9999: 5 gives 0, and 12000 gives 9999 rather
    // than 11994. Forward adds 6 only while the new page's last seed, base + 5, still fits: kMax -
    // 11 moves to kMax - 5, but kMax - 10 stays put.
    for (const Case& c : cases) {
        EXPECT_EQ(previousSeedBase(c.from), c.previous) << c.from;
        EXPECT_EQ(nextSeedBase(c.from), c.next) << c.from;
    }
    EXPECT_EQ(seedRangeText(0), QStringLiteral("Seeds 0-5"));
    EXPECT_EQ(seedRangeText(9999), QStringLiteral("Seeds 9999-10004"));
}

TEST(ArtPreviewRules, TheStatusMarkFollowsTheMarkAloneAndOnlyASuccessReturnsToReady)
{
    EXPECT_EQ(statusMark(QStringLiteral("✓ Sent to Den!")), StatusMark::success);
    EXPECT_EQ(statusMark(QStringLiteral("✗ Failed: 507")), StatusMark::failure);
    EXPECT_EQ(statusMark(QStringLiteral("Preview 3/6...")), StatusMark::info);
    // The icon looks for the mark anywhere; the return to "Ready" only at the start.
    EXPECT_EQ(statusMark(QStringLiteral("note ✗")), StatusMark::failure);
    EXPECT_TRUE(statusFallsBackToReady(QStringLiteral("✓ Sent to Den!")));
    // A failure says why nothing reached the frame; it stays.
    EXPECT_FALSE(statusFallsBackToReady(QStringLiteral("✗ Error: Connection refused")));
    EXPECT_FALSE(statusFallsBackToReady(QStringLiteral(
        "✗ This computer is connected to a different frame (Tavelo-FAKE01). Connect to Bench and try again.")));
    EXPECT_FALSE(statusFallsBackToReady(QStringLiteral("Preview 1/6...")));
    EXPECT_FALSE(statusFallsBackToReady(QStringLiteral("note ✗")));
}

TEST(ArtPreviewRules, AFramesStoredAddressOnlyEverNamesTheHost)
{
    const QUrl accessPoint(QStringLiteral("http://127.0.0.1:9"));
    struct Case {
        std::optional<QString> localIP;
        std::optional<QString> base; // none: refused
    };
    // Blank or missing text means the access point, and surrounding spaces are trimmed. A path,
    // query, fragment, user info or non-numeric port refuses the whole address instead of being
    // cut off.
    const Case cases[] = {
        {std::nullopt, QStringLiteral("http://127.0.0.1:9")},
        {QStringLiteral(""), QStringLiteral("http://127.0.0.1:9")},
        {QStringLiteral("  "), QStringLiteral("http://127.0.0.1:9")},
        {QStringLiteral("192.168.1.20"), QStringLiteral("http://192.168.1.20")},
        {QStringLiteral(" 127.0.0.1:8123 "), QStringLiteral("http://127.0.0.1:8123")},
        {QStringLiteral("frame.local"), QStringLiteral("http://frame.local")},
        {QStringLiteral("127.0.0.1/evil"), std::nullopt},
        {QStringLiteral("127.0.0.1:80/upload?x=1"), std::nullopt},
        {QStringLiteral("127.0.0.1?x=1"), std::nullopt},
        {QStringLiteral("127.0.0.1#top"), std::nullopt},
        {QStringLiteral("user:pw@127.0.0.1"), std::nullopt},
        {QStringLiteral("127.0.0.1:port"), std::nullopt},
    };
    for (const Case& c : cases) {
        FrameConfig frame;
        frame.id = QStringLiteral("F1");
        frame.localIP = c.localIP;
        const std::optional<QUrl> base = artUploadBase(frame, accessPoint);
        const QString story = c.localIP.value_or(QStringLiteral("(none)"));
        // ASSERT rather than EXPECT, because the comparison below dereferences c.base, which is
        // empty for refused addresses.
        ASSERT_EQ(base.has_value(), c.base.has_value()) << story.toStdString();
        if (base) {
            EXPECT_EQ(base->toString(), *c.base) << story.toStdString();
        }
    }
}

} // namespace
} // namespace tavelo
