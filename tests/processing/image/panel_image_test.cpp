/*
 * Checks the last steps before the panel: packing ink indices into half-bytes, checking the packed
 * size, and turning a landscape picture anticlockwise into the panel's portrait shape. The same
 * turn is applied to single planes, to three planes at once and to face rectangles, and these must
 * agree or the rectangles would no longer lie on the faces. Positions and sizes are worked out by
 * hand.
 */
#include "tavelo_shared/processing/image/panel_image.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tavelo {
namespace {

TEST(PackToBinary, PacksTwoInksPerByteFirstPixelHigh)
{
    const Bytes indices = {0, 1, 2, 3, 4, 5};
    // Indices 0 to 3 are stored as they are, but 4 becomes 5 and 5 becomes 6, so the pair 4, 5
    // packs to 0x56.
    EXPECT_EQ(packToBinary(indices), (Bytes{0x01, 0x23, 0x56}));
}

TEST(PackToBinary, WholePanelOfOneInkIsOneByteValue)
{
    const Bytes white(static_cast<std::size_t>(kPanelWidth) * kPanelHeight, 1);
    const Bytes packed = packToBinary(white);
    // 1200 * 1600 = 1,920,000 pixels at two per byte make 960,000 bytes.
    ASSERT_EQ(packed.size(), kPanelImageBytes);
    EXPECT_TRUE(std::all_of(packed.begin(), packed.end(), [](uint8_t v) { return v == 0x11; }));
    EXPECT_NO_THROW(requirePanelImageSize(packed.size()));

    const Bytes green(static_cast<std::size_t>(kPanelWidth) * kPanelHeight, 5);
    const Bytes packedGreen = packToBinary(green);
    EXPECT_TRUE(std::all_of(packedGreen.begin(), packedGreen.end(), [](uint8_t v) { return v == 0x66; }));
}

TEST(PackToBinary, PixelLandsInItsNibble)
{
    // Pixel (x, y) sits in byte (y * 1200 + x) / 2, even x high nibble.
    Bytes indices(static_cast<std::size_t>(kPanelWidth) * kPanelHeight, 0);
    indices[7 * 1200 + 10] = 4; // blue, even x
    indices[7 * 1200 + 11] = 2; // yellow, odd x
    const Bytes packed = packToBinary(indices);
    // Pixel index 8410 lands in byte 4205, with blue stored as 5 in the high half and yellow as 2
    // in the low half.
    EXPECT_EQ(packed[(7 * 1200 + 10) / 2], 0x52);
    EXPECT_EQ(packed[(7 * 1200 + 12) / 2], 0x00);
}

TEST(PackToBinary, RejectsBadIndicesAndOddCounts)
{
    EXPECT_THROW(packToBinary(Bytes{0, 6}), std::out_of_range);
    // An odd count would leave the last byte half filled, so it is refused rather than padded.
    EXPECT_THROW(packToBinary(Bytes{0, 1, 2}), std::out_of_range);
    EXPECT_TRUE(packToBinary(Bytes{}).empty());
}

TEST(PanelImageSize, WrongSizeNamesBothCounts)
{
    try {
        requirePanelImageSize(12);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid binary size: 12 (expected 960000)");
    }
}

TEST(RotateMinus90, TurnsPlanesAnticlockwise)
{
    // [a b c / d e f] -> [c f / b e / a d]
    const Bytes r = {'a', 'b', 'c', 'd', 'e', 'f'};
    // Different values in each plane expose swapped channels as well as a wrong turn.
    const Bytes g = {1, 2, 3, 4, 5, 6};
    const Bytes b = {10, 20, 30, 40, 50, 60};
    const RotatedPlanes out = rotateMinus90Arrays(r, g, b, 3, 2);
    EXPECT_EQ(out.r, (Bytes{'c', 'f', 'b', 'e', 'a', 'd'}));
    EXPECT_EQ(out.g, (Bytes{3, 6, 2, 5, 1, 4}));
    EXPECT_EQ(out.b, (Bytes{30, 60, 20, 50, 10, 40}));
    EXPECT_EQ(r, (Bytes{'a', 'b', 'c', 'd', 'e', 'f'})); // input untouched
    EXPECT_EQ(rotateMinus90Plane(r, 3, 2), out.r);
}

TEST(RotateMinus90, LandscapeBecomesPortraitWithTopEdgeOnTheLeft)
{
    const int w = 1600;
    const int h = 1200;
    RgbPlanes planes(w, h);
    planes.r[0] = 7;     // top-left
    planes.r[w - 1] = 9; // top-right
    const RgbPlanes turned = rotateMinus90(planes);
    EXPECT_EQ(turned.width, 1200);
    EXPECT_EQ(turned.height, 1600);
    EXPECT_EQ(turned.r[0], 9);                                     // top-left <- top-right
    EXPECT_EQ(turned.r[static_cast<std::size_t>(1599) * 1200], 7); // bottom-left <- top-left
}

TEST(RotateMinus90, RejectsEmptySizesAndShortPlanes)
{
    const Bytes six(6, 0);
    const Bytes five(5, 0);
    EXPECT_THROW(rotateMinus90Arrays(six, six, six, 0, 2), std::invalid_argument);
    EXPECT_THROW(rotateMinus90Arrays(six, five, six, 3, 2), std::invalid_argument);
    // 2^20 * 2^20 = 2^40 does not fit a 32-bit int, where it could wrap to 0 and pass a length
    // check.
    EXPECT_THROW(rotateMinus90Plane(six, 1 << 20, 1 << 20), std::invalid_argument);
    EXPECT_THROW(rotateMinus90Plane(six, -3, 2), std::invalid_argument);
}

TEST(RotateRectsMinus90, RectanglesFollowThePicture)
{
    const FaceRects out = rotateRectsMinus90({{100, 200, 300, 400}, {0, 0, 1600, 1200}}, 1600);
    ASSERT_EQ(out.size(), 2u);
    // A rectangle x, y, w, h becomes y, 1600 - x - w, h, w; here the new top is 1600 - 100 - 300 =
    // 1200.
    EXPECT_EQ(out[0], (FaceRect{200, 1200, 400, 300}));
    EXPECT_EQ(out[1], (FaceRect{0, 0, 1200, 1600}));
}

} // namespace
} // namespace tavelo
