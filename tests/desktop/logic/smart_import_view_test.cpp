// What the Smart Import dialog and the minimized indicator say: the cost
// line, phase numbers from the server's names and the indicator's labels.

#include "tavelo_desktop/logic/smart_import_view.h"
#include "tavelo_shared/util/json.h"

#include <gtest/gtest.h>

using namespace tavelo;
namespace view = tavelo::smart_import_view;

// The expected lines imply a price of $0.00015 a photo: 150 photos come to $0.0225, shown as
// $0.02, and 10000 come to $1.50. The photo count itself is written without a thousands separator.
TEST(SmartImportView, CostLineRoundsToCents)
{
    const QList<QPair<int, QString>> cases{{0, "~$0.00 for 0 photos"},
                                           {150, "~$0.02 for 150 photos"},
                                           {1000, "~$0.15 for 1000 photos"},
                                           {10000, "~$1.50 for 10000 photos"}};
    for (const auto& [photos, line] : cases)
        EXPECT_EQ(view::costLine(photos), line) << photos;
}

TEST(SmartImportView, PhasesAndIndicatorTexts)
{
    // The three working phases count up from 1 and "complete" follows as 4, while "cancelled" and
    // "idle" share 0, so the number alone can't tell those two apart.
    const QList<QPair<QString, int>> phases{{"pre_cleanup", 1}, {"ai_analysis", 2}, {"auto_albums", 3},
                                            {"complete", 4},    {"cancelled", 0},   {"idle", 0}};
    for (const auto& [name, number] : phases)
        EXPECT_EQ(view::phaseNumber(name), number) << name.toStdString();
    // A status with no phase, or with one that is not a string, reads as "idle" and so gives phase
    // number 0.
    EXPECT_EQ(view::statusPhase(Json::object()), QStringLiteral("idle"));
    EXPECT_EQ(view::statusPhase(Json{{"phase", 3}}), QStringLiteral("idle"));

    EXPECT_EQ(view::minimizedPhaseLabel(1), QStringLiteral("Pre-cleanup"));
    EXPECT_EQ(view::minimizedPhaseLabel(2), QStringLiteral("AI Analysis"));
    EXPECT_EQ(view::minimizedPhaseLabel(3), QStringLiteral("Creating albums"));
    // Numbers outside the working phases 1 to 3 get the general label.
    EXPECT_EQ(view::minimizedPhaseLabel(0), QStringLiteral("Processing"));
    EXPECT_EQ(view::minimizedPhaseLabel(4), QStringLiteral("Processing"));
    EXPECT_EQ(view::minimizedProgressText(0, 0), QStringLiteral("Starting..."));
    EXPECT_EQ(view::minimizedProgressText(40, 50), QStringLiteral("40 / 50"));

    // Counters: absent or not a number keeps the fallback; a huge one never wraps.
    const Json status{{"total", 12}, {"processed", "7"}, {"passed", 1e300}};
    EXPECT_EQ(view::statusInt(status, "total"), 12);
    // The string "7" is not converted to a number, so the fallback 3 comes back.
    EXPECT_EQ(view::statusInt(status, "processed", 3), 3);
    EXPECT_EQ(view::statusInt(status, "passed", 5), 5);
    EXPECT_EQ(view::statusInt(status, "missing", 9), 9);
}
