/*
 * Passes whenever the test program compiles, links and starts.
 */
#include <gtest/gtest.h>
TEST(Sanity, Builds) { EXPECT_TRUE(true); }
