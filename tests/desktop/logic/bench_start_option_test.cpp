/*
 * Checks how the start arguments choose a page through --bench. A table of argument lists goes
 * through benchStartOption, and each result is compared on two counts: the page index, and whether
 * there is a warning. A second test fixes the exact wording of that warning.
 */
#include "tavelo_desktop/logic/bench_start_option.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

struct BenchCase {
    const char* story;
    // The story is printed when a case fails, so it should tell the cases apart by itself.
    QStringList arguments;
    std::optional<int> page;
    bool warns;
};

TEST(BenchStartOption, NamesTheBenchPageOrIgnoresTheOptionWithAWarning)
{
    // The last --bench decides alone: a bad name after a good one gives no page and a warning,
    // while a good one after a bad one gives page 3 and no warning. Without --bench there is
    // neither page nor warning.
    const BenchCase cases[] = {
        {"no option: the usual start", {}, std::nullopt, false},
        {"other options only", {"--frame-address", "http://127.0.0.1:8123"}, std::nullopt, false},
        {"art is page 3", {"--bench", "art"}, 3, false},
        {"preview is page 4", {"--bench", "preview"}, 4, false},
        {"lab is page 5", {"--bench", "lab"}, 5, false},
        {"the joined form", {"--bench=lab"}, 5, false},
        {"among other options", {"--frame-address", "http://127.0.0.1:1", "--bench", "art"}, 3, false},
        {"the last one wins", {"--bench", "art", "--bench=preview"}, 4, false},
        {"an unknown name", {"--bench", "editor"}, std::nullopt, true},
        {"names are case-sensitive", {"--bench", "Art"}, std::nullopt, true},
        {"no name at the end", {"--bench"}, std::nullopt, true},
        {"an empty joined name", {"--bench="}, std::nullopt, true},
        {"the next option is not a name", {"--bench", "--frame-address", "http://127.0.0.1:1"}, std::nullopt, true},
        {"a good one after a bad one", {"--bench", "x", "--bench", "art"}, 3, false},
        {"a bad one after a good one", {"--bench", "art", "--bench", "x"}, std::nullopt, true},
        {"a look-alike option is not it", {"--benchmark", "art"}, std::nullopt, false},
    };
    for (const BenchCase& c : cases) {
        const BenchStartOption option = benchStartOption(c.arguments);
        EXPECT_EQ(option.navigationIndex, c.page) << c.story;
        EXPECT_EQ(!option.warning.isEmpty(), c.warns) << c.story << ": " << option.warning.toStdString();
    }
}

TEST(BenchStartOption, TheWarningNamesWhatWasGiven)
{
    // The rejected name is quoted back as it was typed.
    EXPECT_EQ(benchStartOption({"--bench", "editor"}).warning,
              QStringLiteral("--bench takes art, preview or lab; ignored \"editor\""));
}

} // namespace
} // namespace tavelo
