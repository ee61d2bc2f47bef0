// The six-ink canvas and the draw-command interpreter: inks, the panel and
// preview exports, each primitive's pixels, and how bad command lists fail.
#include "tavelo_desktop/services/generated_art/canvas_render.h"
#include "tavelo_desktop/services/generated_art/eink_canvas.h"

#include "tests/support/xorshift.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>
#include <string>
#include <utility>

using namespace tavelo;

namespace {

using Points = std::set<std::pair<int, int>>;

// The ink of each pixel, read back from the preview colours.
struct Picture {
    int width = 0;
    int height = 0;
    // Row by row from the top left. An entry is -1 where the colour matches none of the inks or
    // the pixel is not opaque.
    std::vector<int> inks;

    int at(int x, int y) const { return inks[static_cast<std::size_t>(y) * width + x]; }
    Points where(int wanted) const
    {
        Points out;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (at(x, y) == wanted)
                    out.insert({x, y});
        return out;
    }
};

// Runs the commands through the real interpreter and turns the preview back into inks, so a test
// can compare sets of pixels. An error is recorded as a test failure here, which is why this suits
// just those lists that are meant to work.
Picture render(const std::string& commands, int width, int height)
{
    const CanvasRenderResult result = _renderCanvasInIsolate(std::string_view(commands), width, height);
    EXPECT_FALSE(result.error.has_value()) << result.error.value_or(QString()).toStdString();
    Picture picture{width, height, {}};
    const auto* rgba = reinterpret_cast<const std::uint8_t*>(result.rgba.constData());
    for (qsizetype i = 0; i + 3 < result.rgba.size(); i += 4) {
        int found = -1;
        for (int ink = 0; ink < ink::count; ++ink) {
            // The match is exact in all three channels, so a preview colour that is off by one
            // shows up as -1 and not as the nearest ink.
            const InkRgb c = EinkCanvas::kPreviewColors[ink];
            if (rgba[i] == c.r && rgba[i + 1] == c.g && rgba[i + 2] == c.b && rgba[i + 3] == 255)
                found = ink;
        }
        picture.inks.push_back(found);
    }
    return picture;
}

// Reads the canvas itself, without going through the preview colours, for tests that call the
// drawing methods directly.
Points pointsOf(const EinkCanvas& canvas, int wanted)
{
    Points out;
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x)
            if (canvas.inkAt(x, y) == wanted)
                out.insert({x, y});
    return out;
}

Points rectPoints(int x0, int y0, int x1, int y1) // both ends included
{
    Points out;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            out.insert({x, y});
    return out;
}

// The line as the algorithm walks it, with no clipping, for comparison.
Points walkLine(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, int width, int height)
{
    Points out;
    // dy is kept negative, so err holds the balance of both directions in one number. From (0,0)
    // to (3,1), dx is 3, dy is -1 and err starts at 2. The doubled errors are then 4, 2 and 6: the
    // first and last step x alone, while 2 is also no more than dx and steps y. That gives (0,0),
    // (1,0), (2,1), (3,1).
    const std::int64_t dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const std::int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    std::int64_t err = dx + dy;
    for (;;) {
        if (x0 >= 0 && y0 >= 0 && x0 < width && y0 < height)
            out.insert({int(x0), int(y0)});
        if (x0 == x1 && y0 == y1)
            break;
        // Taken once, before either update, because both tests below must see the same error.
        // Changing err between them would alter which steps go diagonally.
        const std::int64_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
    return out;
}

Points walkThickLine(int x0, int y0, int x1, int y1, int t, int width, int height)
{
    if (t <= 1)
        return walkLine(x0, y0, x1, y1, width, height);
    // A line whose ends coincide has length 0. The lower bound of 1 avoids dividing by zero, and
    // each copy then lands on the same point. The factors are doubles so that the squares cannot
    // overflow an int.
    const double length = std::max(1.0, std::sqrt(double(x1 - x0) * (x1 - x0) + double(y1 - y0) * (y1 - y0)));
    Points out;
    // Copies run from -(t / 2) to t / 2, so a weight of 3 gives three and a weight of 4 gives
    // five. Each is shifted at right angles to the line and rounded to whole pixels: for (2,6) to
    // (12,6) the length is 10, so copy i moves down by i and not sideways.
    for (int i = -(t / 2); i <= t / 2; ++i) {
        const auto ox = std::int64_t(std::round(double(y0 - y1) / length * i));
        const auto oy = std::int64_t(std::round(double(x1 - x0) / length * i));
        const Points part = walkLine(x0 + ox, y0 + oy, x1 + ox, y1 + oy, width, height);
        out.insert(part.begin(), part.end());
    }
    return out;
}

// The midpoint circle, again without skipping anything outside the canvas. It walks one eighth and
// mirrors it eight ways. For r = 5 the steps are (5,0), (5,1), (5,2) and (4,3), and the walk ends
// once x falls to 3 with y at 4. A radius of 0 plots the centre and stops.
Points walkCircle(int cx, int cy, int r, int width, int height)
{
    Points out;
    auto plot = [&](int x, int y) {
        if (x >= 0 && y >= 0 && x < width && y < height)
            out.insert({x, y});
    };
    int x = r, y = 0, err = 1 - r;
    while (x >= y) {
        plot(cx + x, cy + y);
        plot(cx + y, cy + x);
        plot(cx - y, cy + x);
        plot(cx - x, cy + y);
        plot(cx - x, cy - y);
        plot(cx - y, cy - x);
        plot(cx + y, cy - x);
        plot(cx + x, cy - y);
        y += 1;
        if (err < 0) {
            err += 2 * y + 1;
        } else {
            x -= 1;
            err += 2 * (y - x + 1);
        }
    }
    return out;
}

} // namespace

TEST(EinkCanvas, NewCanvasIsWhiteAndInksAreClamped)
{
    EinkCanvas canvas(4, 3);
    EXPECT_EQ(pointsOf(canvas, ink::white).size(), 12u);
    // Numbers beyond the six inks go to the nearest end, 9 to 5 and -3 to 0, instead of being
    // refused.
    EXPECT_EQ(EinkCanvas::_clampColor(9), ink::green);
    EXPECT_EQ(EinkCanvas::_clampColor(-3), ink::black);

    // The same clamping has to hold for colours that arrive through the command list.
    const Picture background = render(R"([{"cmd":"background","c":9}])", 3, 2);
    EXPECT_EQ(background.where(ink::green).size(), 6u);
    const Picture pixel = render(R"([{"cmd":"setPixel","x":1,"y":1,"c":-3}])", 3, 2);
    EXPECT_EQ(pixel.where(ink::black), (Points{{1, 1}}));
}

TEST(EinkCanvas, PanelImageUsesThePanelCodes)
{
    EinkCanvas canvas(6, 1);
    for (int i = 0; i < 6; ++i)
        canvas.setPixel(i, 0, i);
    // Two pixels share a byte, the left one in the high half. Inks 0 to 3 keep their number, but
    // blue (4) is sent as 5 and green (5) as 6, so code 4 does not appear.
    EXPECT_EQ(canvas.toBinary(), QByteArray::fromHex("012356"));

    EinkCanvas odd(3, 1);
    odd.setPixel(2, 0, ink::green);
    const QByteArray packed = odd.toBinary();
    // Three pixels need two bytes. The two white ones fill the first, and green's code 6 sits
    // alone in the second.
    ASSERT_EQ(packed.size(), 2);
    EXPECT_EQ(static_cast<std::uint8_t>(packed[1]), 0x60); // last pixel high, low nibble 0

    // 1200 × 1600 pixels at two to a byte.
    EXPECT_EQ(EinkCanvas(1200, 1600).toBinary().size(), 960000);
}

TEST(EinkCanvas, EmptyListGivesAllWhite)
{
    const CanvasRenderResult result = _renderCanvasInIsolate(std::string_view("[]"), 30, 20);
    ASSERT_FALSE(result.error.has_value());
    // 600 pixels make 300 bytes, and white has code 1 in both halves, hence 0x11.
    ASSERT_EQ(result.binary.size(), 300);
    EXPECT_EQ(result.binary.count(char(0x11)), 300);
    ASSERT_EQ(result.rgba.size(), 30 * 20 * 4);
    for (qsizetype i = 0; i < result.rgba.size(); i += 4) {
        ASSERT_EQ(static_cast<std::uint8_t>(result.rgba[i]), 232);
        ASSERT_EQ(static_cast<std::uint8_t>(result.rgba[i + 1]), 232);
        ASSERT_EQ(static_cast<std::uint8_t>(result.rgba[i + 2]), 232);
        ASSERT_EQ(static_cast<std::uint8_t>(result.rgba[i + 3]), 255);
    }
}

TEST(EinkCanvas, PreviewColoursOfTheSixInks)
{
    // Listed by ink number, so row i is the colour of ink i.
    const std::array<std::array<int, 3>, 6> expected{{
        {25, 30, 33},
        {232, 232, 232},
        {239, 222, 68},
        {178, 19, 24},
        {33, 87, 186},
        {18, 95, 32},
    }};
    std::string commands = "[";
    // Puts ink i at column i of a single row, so that its four preview bytes start at 4 * i.
    for (int i = 0; i < 6; ++i)
        commands += (i ? "," : "") + std::string(R"({"cmd":"setPixel","y":0,"x":)") + std::to_string(i)
                    + ",\"c\":" + std::to_string(i) + "}";
    commands += "]";
    const CanvasRenderResult result = _renderCanvasInIsolate(std::string_view(commands), 6, 1);
    ASSERT_EQ(result.rgba.size(), 24);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(static_cast<std::uint8_t>(result.rgba[4 * i]), expected[i][0]);
        EXPECT_EQ(static_cast<std::uint8_t>(result.rgba[4 * i + 1]), expected[i][1]);
        EXPECT_EQ(static_cast<std::uint8_t>(result.rgba[4 * i + 2]), expected[i][2]);
        EXPECT_EQ(static_cast<std::uint8_t>(result.rgba[4 * i + 3]), 255);
    }
}

TEST(EinkCanvas, LineFollowsBresenhamAndIgnoresTheStrokeSwitch)
{
    // The same pixels that walkLine gives for these ends.
    const Points expected{{0, 0}, {1, 0}, {2, 1}, {3, 1}};
    EinkCanvas canvas(8, 4);
    canvas.line(0, 0, 3, 1, ink::red);
    EXPECT_EQ(pointsOf(canvas, ink::red), expected);

    // No colour is set, so the line comes out in the default black, and noStroke does not suppress
    // it.
    const Picture withoutStroke = render(R"([{"cmd":"noStroke"},{"cmd":"line","x1":0,"y1":0,"x2":3,"y2":1}])", 8, 4);
    EXPECT_EQ(withoutStroke.where(ink::black), expected);
}

TEST(EinkCanvas, WeightDrawsParallelLines)
{
    // Odd weights draw that many one-pixel lines, even weights one more.
    for (const auto& [weight, rows] : std::vector<std::pair<int, int>>{{3, 3}, {4, 5}}) {
        SCOPED_TRACE(weight);
        const Picture picture = render(R"([{"cmd":"strokeWeight","w":)" + std::to_string(weight)
                                           + R"(},{"cmd":"line","x1":2,"y1":6,"x2":12,"y2":6}])",
                                       16, 13);
        // The band is centred on row 6: weight 3 covers rows 5 to 7 and weight 4 covers rows 4 to
        // 8.
        EXPECT_EQ(picture.where(ink::black), rectPoints(2, 6 - rows / 2, 12, 6 + rows / 2));
    }
}

TEST(EinkCanvas, RectOutlineIsDrawnInside)
{
    const Picture frame =
        render(R"([{"cmd":"noFill"},{"cmd":"strokeWeight","w":3},{"cmd":"rect","x":0,"y":0,"w":10,"h":10}])", 12, 12);
    // The full 10 × 10 square less its middle, which leaves a border three pixels deep on every
    // side and nothing outside the square.
    Points band = rectPoints(0, 0, 9, 9);
    for (const auto& p : rectPoints(3, 3, 6, 6))
        band.erase(p);
    EXPECT_EQ(frame.where(ink::black), band);
    EXPECT_EQ(frame.where(ink::white).size(), 144u - band.size()); // the inner 4 × 4 untouched

    // At a height of 4 the top and bottom borders, three rows each, overlap. They must cover the
    // rectangle exactly and not spill past it.
    const Picture flat =
        render(R"([{"cmd":"noFill"},{"cmd":"strokeWeight","w":3},{"cmd":"rect","x":0,"y":0,"w":10,"h":4}])", 12, 12);
    EXPECT_EQ(flat.where(ink::black), rectPoints(0, 0, 9, 3));
}

TEST(EinkCanvas, EllipseFillsAndRingsWithTheHorizontalRadius)
{
    const Picture picture = render(R"([{"cmd":"fill","c":3},{"cmd":"ellipse","x":10,"y":10,"w":10,"h":4}])", 21, 21);
    // The fill follows the true ellipse with radii 5 and 2, while the outline is a circle of
    // radius 5 that ignores the height.
    Points filled;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -5; dx <= 5; ++dx)
            if (std::pow(dx / 5.0, 2) + std::pow(dy / 2.0, 2) <= 1.0)
                filled.insert({10 + dx, 10 + dy});
    const Points ring = walkCircle(10, 10, 5, 21, 21);
    // The outline is drawn over the fill. Here the two meet at (5,10) and (15,10), which end up
    // black and not red.
    for (const auto& p : ring)
        filled.erase(p);
    EXPECT_EQ(picture.where(ink::black), ring);
    EXPECT_EQ(picture.where(ink::red), filled);
}

TEST(EinkCanvas, TriangleFillsByRowsAndFlatOnesDrawNothing)
{
    // All corners lie on row 3. Fill and default stroke are both black, so a single stray pixel
    // from either would show.
    const Picture flat =
        render(R"([{"cmd":"fill","c":0},{"cmd":"triangle","x1":1,"y1":3,"x2":9,"y2":3,"x3":5,"y3":3}])", 12, 8);
    EXPECT_TRUE(flat.where(ink::black).empty());

    // A right triangle: row y spans from the left edge to x = y.
    const Picture right =
        render(R"([{"cmd":"fill","c":0},{"cmd":"triangle","x1":0,"y1":0,"x2":0,"y2":4,"x3":4,"y3":4}])", 8, 8);
    Points expected;
    for (int y = 0; y <= 4; ++y)
        for (int x = 0; x <= y; ++x)
            expected.insert({x, y});
    EXPECT_EQ(right.where(ink::black), expected);
}

TEST(EinkCanvas, BadCommandListsFailWithEmptyBuffers)
{
    // These cover a fraction where fill needs an integer, top-level values that are not a list, an
    // element that is no object, a missing command name, values of the wrong type, a list that is
    // not closed and empty text. Each has to return both buffers empty, so no half-drawn picture
    // gets out.
    for (const char* text : {
             R"([{"cmd":"fill","c":2.5}])",
             "null",
             "{}",
             "[1]",
             R"([{"c":1}])",
             R"([{"cmd":"setPixel","x":"1","y":0,"c":1}])",
             R"([{"cmd":"background","c":[1]}])",
             R"([{"cmd":"fill","c":1})",
             "",
         }) {
        SCOPED_TRACE(text);
        const CanvasRenderResult result = _renderCanvasInIsolate(std::string_view(text), 4, 4);
        ASSERT_TRUE(result.error.has_value());
        EXPECT_TRUE(result.error->startsWith(QStringLiteral("Command execution error: ")))
            << result.error->toStdString();
        EXPECT_TRUE(result.rgba.isEmpty());
        EXPECT_TRUE(result.binary.isEmpty());
    }
    // Unknown names are skipped, numbers are truncated, member order is free.
    const Picture lenient = render(R"([{"cmd":"wobble"},{"c":2.9,"y":1.7,"x":-0.5,"cmd":"setPixel"}])", 3, 3);
    EXPECT_EQ(lenient.where(ink::yellow), (Points{{0, 1}}));
}

TEST(EinkCanvas, FarOutShapesDrawTheSamePixelsAsAFullWalk)
{
    // Lines, weights and rings reaching far beyond the canvas only walk the
    // part that can land on it, and land exactly where a full walk would.
    tavelo::testing::XorShift32 rng{7};
    // Gives -spread up to spread - 1.
    auto coord = [&](int spread) { return int(rng.next() % (2u * spread)) - spread; };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const int x0 = coord(400), y0 = coord(400), x1 = coord(400), y1 = coord(400);
        const int t = 1 + int(rng.next() % 40);
        EinkCanvas canvas(40, 30);
        canvas.thickLine(x0, y0, x1, y1, ink::blue, t);
        ASSERT_EQ(pointsOf(canvas, ink::blue), walkThickLine(x0, y0, x1, y1, t, 40, 30));

        const int cx = coord(100), cy = coord(100), r = 1 + int(rng.next() % 150), weight = 1 + int(rng.next() % 150);
        EinkCanvas ringCanvas(40, 30);
        ringCanvas.circleRing(cx, cy, r, weight, ink::red);
        Points expected;
        // A ring is a set of nested circles going inwards from r. It stops at radius 1 when the
        // weight is larger than the radius, so r = 3 with weight 10 draws three circles.
        for (int i = 0; i < weight && r - i > 0; ++i) {
            const Points circle = walkCircle(cx, cy, r - i, 40, 30);
            expected.insert(circle.begin(), circle.end());
        }
        ASSERT_EQ(pointsOf(ringCanvas, ink::red), expected);
    }

    // Lines and circles from far outside that cross the canvas start where
    // the full walk first lands on it, not at their far end.
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        // The first half stays within 3000 pixels and the second goes out to 100000, where small
        // errors in skipping ahead have more room to grow.
        const int spread = round < 150 ? 3000 : 100000;
        const int x0 = coord(spread), y0 = coord(spread), x1 = coord(spread), y1 = coord(spread);
        EinkCanvas canvas(40, 30);
        canvas.line(x0, y0, x1, y1, ink::yellow);
        ASSERT_EQ(pointsOf(canvas, ink::yellow), walkLine(x0, y0, x1, y1, 40, 30));

        // A centre far off and a radius that reaches back over the canvas.
        const int cx = 20 + coord(spread), cy = 15 + coord(spread);
        // Distance from the centre to the middle of the canvas. A radius within 30 of it makes the
        // circle pass over or close to the canvas, which a freely chosen radius would seldom do.
        const int reach = int(std::hypot(double(cx - 20), double(cy - 15)));
        const int r = std::max(0, reach + coord(30));
        EinkCanvas ring(40, 30);
        ring._drawCircleOutline(cx, cy, r, ink::green);
        ASSERT_EQ(pointsOf(ring, ink::green), walkCircle(cx, cy, r, 40, 30)) << cx << "," << cy << " r " << r;
    }
    for (const auto& [x0, y0, x1, y1] : std::vector<std::array<std::int64_t, 4>>{
             {-5000000, 3, 5000000, 27},             // shallow, across
             {7, -5000000, 33, 4999999},             // steep, down
             {4999999, -5, -5000000, 35},            // right to left
             {-5000000, 5000000, 5000001, -4999990}, // a diagonal through the middle
         }) {
        EinkCanvas canvas(40, 30);
        canvas.line(x0, y0, x1, y1, ink::red);
        EXPECT_EQ(pointsOf(canvas, ink::red), walkLine(x0, y0, x1, y1, 40, 30));
    }

    // Sizes and weights at the limit of the format finish at once.
    const Picture huge = render(R"([{"cmd":"fill","c":4},{"cmd":"strokeWeight","w":2147483647},)"
                                R"({"cmd":"ellipse","x":5,"y":5,"w":4294967294,"h":4294967294}])",
                                10, 10);
    // The shape covers the whole canvas, so each of the 100 pixels must be either fill or outline.
    EXPECT_EQ(huge.where(ink::blue).size() + huge.where(ink::black).size(), 100u);
    EXPECT_FALSE(huge.where(ink::black).empty());

    // A line across the whole coordinate range: one pixel a column, rows 5 then 6.
    const Picture across = render(R"([{"cmd":"line","x1":-2147483648,"y1":5,"x2":2147483647,"y2":7}])", 10, 10);
    const Points drawn = across.where(ink::black);
    ASSERT_EQ(drawn.size(), 10u);
    int lastRow = 5;
    // The set is ordered by x first, so this goes from left to right, and the row may stay or move
    // down but not go back up.
    for (const auto& [x, y] : drawn) {
        EXPECT_GE(y, lastRow) << x;
        EXPECT_LE(y, 6) << x;
        lastRow = y;
    }
}
