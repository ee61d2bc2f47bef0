/*
 * Checks that readJsonInt takes a JSON number only when it is whole and fits an int, and otherwise
 * throws JsonFieldError instead of rounding or wrapping.
 */
#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_shared/util/json.h"

#include <gtest/gtest.h>

using namespace tavelo;

TEST(JsonFields, IntegersReadOnlyWithinTheIntRange)
{
    // Whole reals count as integers at both ends of the range, as integers do.
    const std::pair<const char*, int> read[] = {
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483647.0", 2147483647},
        {"-2147483648.0", -2147483647 - 1},
        {"2.0", 2},
        {"-0.0", 0},
    };
    for (const auto& [text, expected] : read) {
        const Json object{{"n", Json::parse(text)}};
        EXPECT_EQ(readJsonInt(object, {"n"}), expected) << text;
    }
    // Each value just past an end is tried as integer and as real. 18446744073709551615 is 2^64 -
    // 1, which a plain narrowing to int would turn into -1.
    const char* refused[] = {"2147483648",           "-2147483649", "2147483648.0", "-2147483649.0",
                             "18446744073709551615", "2.5",         "1e300",        "\"7\""};
    for (const char* text : refused) {
        const Json object{{"n", Json::parse(text)}};
        EXPECT_THROW(readJsonInt(object, {"n"}), JsonFieldError) << text;
    }
}
