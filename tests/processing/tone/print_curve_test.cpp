/*
 * Checks the named print curves at two levels: the 256-entry lookup tables themselves, and their
 * effect on pixels in a raw buffer or an image. The table test pins sample rows, slope and end
 * points, so the pixel tests can take their expected values from the same rows. A grey pixel has a
 * luma equal to its channels and must come out as the table entry, 128 giving 156 with "mild". The
 * name "off" stands for no curve on every path.
 */
#include "tavelo_shared/processing/tone/print_curve.h"

#include <gtest/gtest.h>

#include <map>

namespace tavelo {
namespace {

Rgb curved(const char* name, Rgb in)
{
    Bytes px = {in.r, in.g, in.b};
    PrintCurve::applyInPlace(name, px, 1, 1, 3, 3);
    return {px[0], px[1], px[2]};
}

TEST(PrintCurve, TablesMatchTheirTellingRows)
{
    // Multiples of 16, then 255 because 256 would lie past the table. Each row pairs with these by
    // position.
    const int inputs[] = {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240, 255};
    const std::map<std::string, std::vector<int>> rows = {
        {"mild", {0, 19, 45, 65, 87, 111, 124, 140, 156, 175, 190, 201, 214, 223, 232, 242, 244}},
        {"mid", {0, 19, 46, 66, 91, 116, 130, 146, 164, 183, 198, 209, 218, 226, 233, 249, 255}},
        {"strong", {0, 24, 58, 83, 109, 132, 146, 163, 181, 196, 208, 215, 222, 228, 235, 250, 255}},
    };
    for (const auto& [name, row] : rows) {
        const PrintCurve::Lut* lut = PrintCurve::lutFor(name);
        ASSERT_NE(lut, nullptr) << name;
        for (std::size_t k = 0; k < row.size(); ++k)
            EXPECT_EQ((*lut)[inputs[k]], row[k]) << name << " " << inputs[k];
        // "strong" climbs from 24 to 58 between inputs 16 and 32, 34 levels in 16 steps, so some
        // single step must exceed 2.
        const int maxStep = name == "strong" ? 3 : 2;
        for (int i = 1; i < 256; ++i) {
            const int step = (*lut)[i] - (*lut)[i - 1];
            EXPECT_GE(step, 0) << name << " " << i;
            EXPECT_LE(step, maxStep) << name << " " << i;
        }
        // The top is first reached at input 244.
        const int top = (*lut)[255];
        EXPECT_EQ((*lut)[244], top) << name;
        EXPECT_LT((*lut)[243], top) << name;
    }
    for (int i = 0; i <= 6; ++i) {
        EXPECT_EQ((*PrintCurve::lutFor("mild"))[i], i);
        EXPECT_EQ((*PrintCurve::lutFor("mid"))[i], i);
    }
    EXPECT_EQ(PrintCurve::lutFor("off"), nullptr);
    EXPECT_EQ(PrintCurve::lutFor("MILD"), nullptr);
}

TEST(PrintCurve, MovesLumaKeepingRatios)
{
    EXPECT_EQ(curved("mild", {255, 255, 255}), (Rgb{244, 244, 244}));
    EXPECT_EQ(curved("mild", {128, 128, 128}), (Rgb{156, 156, 156}));
    EXPECT_EQ(curved("strong", {128, 128, 128}), (Rgb{181, 181, 181}));
    // The curve raises this luma, so the scale is above 1: red is held at 255 and the zero
    // channels stay zero.
    EXPECT_EQ(curved("mid", {255, 0, 0}), (Rgb{255, 0, 0})); // red clips
    EXPECT_EQ(curved("strong", {0, 0, 1}), (Rgb{0, 0, 1}));  // luma below 1 stays
    EXPECT_EQ(curved("off", {10, 20, 30}), (Rgb{10, 20, 30}));
}

TEST(PrintCurve, FourthByteAndRowPaddingAreLeftAlone)
{
    // 1 x 2 RGBA with two padding bytes per row.
    Bytes px = {128, 128, 128, 77, 0xEE, 0xEE, 255, 255, 255, 66, 0xEE, 0xEE};
    PrintCurve::applyInPlace("mild", px, 1, 2, 4, 6);
    EXPECT_EQ(px, (Bytes{156, 156, 156, 77, 0xEE, 0xEE, 244, 244, 244, 66, 0xEE, 0xEE}));
}

TEST(PrintCurve, RejectsBuffersThatDoNotFit)
{
    Bytes px(5);
    // Two RGB pixels need a 6-byte row and the buffer has 5. The next two calls fail on a zero
    // width and on 2 channels.
    EXPECT_THROW(PrintCurve::applyInPlace("mid", px, 2, 1, 3, 6), std::invalid_argument);
    EXPECT_THROW(PrintCurve::applyInPlace("mid", px, 0, 1, 3, 3), std::invalid_argument);
    EXPECT_THROW(PrintCurve::applyInPlace("mid", px, 1, 1, 2, 2), std::invalid_argument);
    EXPECT_NO_THROW(PrintCurve::applyInPlace("off", px, 2, 1, 3, 6)); // no curve, nothing read
}

TEST(ApplyPrintCurve, OffReturnsTheSameImageAndACurveLeavesTheInputAlone)
{
    EinkImage image(2, 1, 4);
    image.setRgb(0, 0, {128, 128, 128});
    const EinkImage same = applyPrintCurve(image, "off");
    EXPECT_EQ(same.data(), image.data());
    EXPECT_EQ(same.channels(), 4);

    const EinkImage curvedImage = applyPrintCurve(image, "mild");
    EXPECT_EQ(curvedImage.rgb(0, 0), (Rgb{156, 156, 156}));
    EXPECT_EQ(image.rgb(0, 0), (Rgb{128, 128, 128}));
}

} // namespace
} // namespace tavelo
