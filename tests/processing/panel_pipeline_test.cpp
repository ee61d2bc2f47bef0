// processSync from a decoded photo to the 960,000-byte panel image, and the
// helpers that carry masks and photos into the working size.
#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/image/panel_image.h"
#include "tests/support/default_photo_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace tavelo {
namespace {

// Fixture that swaps the log sink around each test: null on the way in, a stderr writer on the way
// out. A test that installs captureLine and stops early on a failed assertion still can't leave it
// installed for the next one.
class PanelPipeline : public ::testing::Test
{
protected:
    void SetUp() override { EinkProcessorCore::setLogSink(nullptr); }
    void TearDown() override { EinkProcessorCore::setLogSink(&stderrLine); }
    // A string_view carries no terminating zero, so the length goes to %.* explicitly.
    static void stderrLine(std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); }
};

// An RGBA photo: colour bands across, brightness down.
Bytes photoBytes(int width, int height)
{
    Bytes rgba(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            // t runs from 0 to just below 1, and 6.283 is close to a full turn, so each channel
            // passes through one sine period across the width.
            const double t = static_cast<double>(x) / width;
            // Brightness goes from 30 on the top row to just under 250 on the last (249.86 at
            // height 1600). The sine factor below stays within 0..1, so the byte casts can't
            // overflow.
            const double v = 30.0 + 220.0 * y / height;
            // The offsets 2.1 and 4.2 are about a third of a turn apart, so red, green and blue
            // peak at different columns and the bands differ in hue.
            p[0] = static_cast<uint8_t>(v * (0.5 + 0.5 * std::sin(6.283 * t)));
            p[1] = static_cast<uint8_t>(v * (0.5 + 0.5 * std::sin(6.283 * t + 2.1)));
            p[2] = static_cast<uint8_t>(v * (0.5 + 0.5 * std::sin(6.283 * t + 4.2)));
            p[3] = 255;
        }
    }
    return rgba;
}

// A default photo's values as the application passes them.
EinkProcessParamsFields defaultPhoto(int width, int height, bool landscape = false)
{
    EinkProcessParamsFields f;
    // The orientation is in the record before the defaults are applied to it. Pixels and size
    // follow afterwards, so the defaults can't overwrite them.
    f.isLandscape = landscape;
    applyDefaultPhotoValues(f);
    f.preDecodedRgba = photoBytes(width, height);
    f.preDecodedWidth = width;
    f.preDecodedHeight = height;
    return f;
}

// Collects the distinct ink codes of a packed panel, where a byte holds two pixels, the left one
// in the high four bits.
std::set<int> codesIn(const Bytes& panel)
{
    std::set<int> codes;
    for (uint8_t byte : panel) {
        codes.insert(byte >> 4);
        codes.insert(byte & 0x0F);
    }
    return codes;
}

TEST_F(PanelPipeline, PortraitAndLandscapeGiveTheFullPanelInTheSixInkCodes)
{
    for (bool landscape : {false, true}) {
        const int w = landscape ? 1600 : 1200;
        const int h = landscape ? 1200 : 1600;
        const Bytes panel = EinkProcessorCore::processSync(EinkProcessParams(defaultPhoto(w, h, landscape)));
        // 1200 x 1600 pixels at two per byte make 960,000 bytes, for both orientations.
        ASSERT_EQ(panel.size(), 960000u) << landscape;
        for (int code : codesIn(panel))
            EXPECT_TRUE(code <= 3 || code == 5 || code == 6) << code;
        // The loop above would also pass a panel of a single ink. Asking for five of the six codes
        // shows that the colour bands really reach the dither.
        EXPECT_GE(codesIn(panel).size(), 5u);
    }
}

TEST_F(PanelPipeline, PhotosOfOtherSizesAreCoverCroppedAndIdenticalRunsAgree)
{
    // 900 x 700 is wider than tall while the panel is portrait, so the cover crop has to enlarge
    // the photo and cut its sides.
    EinkProcessParamsFields f = defaultPhoto(900, 700);
    f.autoWhiteBalance = true;
    f.applyAutoLevels = true;
    f.gamma = 1.4;
    const EinkProcessParams params(f);
    StageTimes times;
    const Bytes first = EinkProcessorCore::processSync(params, &times);
    EXPECT_EQ(first.size(), 960000u);
    // The second run passes no StageTimes, so equality shows two things: the pipeline is
    // deterministic, and measuring doesn't change the pixels.
    EXPECT_EQ(EinkProcessorCore::processSync(params), first);
    std::vector<std::string> names;
    for (const auto& [stage, ms] : times) {
        names.push_back(stage);
        EXPECT_GE(ms, 0.0) << stage;
    }
    // The comparison is exact and ordered, so adding, renaming or moving a stage means changing
    // this list. Stages are named even when they have nothing to do: "folds" is here although this
    // record has no skin plane.
    EXPECT_EQ(names, (std::vector<std::string>{"resize", "folds", "print curve", "white balance + gamma", "levels",
                                               "clarity", "enhance", "rotate", "surface smoothing", "denoise",
                                               "black and white", "bias maps + gates", "dither", "pack"}));
}

TEST_F(PanelPipeline, BlackAndWhiteGivesOnlyBlackAndWhite)
{
    EinkProcessParamsFields f = defaultPhoto(1200, 1600);
    f.blackAndWhite = true;
    const Bytes panel = EinkProcessorCore::processSync(EinkProcessParams(f));
    ASSERT_EQ(panel.size(), 960000u);
    // Set equality asks for more than the absence of colour: black (0) and white (1) must both
    // occur, so a blank panel fails too.
    EXPECT_EQ(codesIn(panel), (std::set<int>{0, 1}));
}

TEST_F(PanelPipeline, LandscapeTopEdgeLiesAlongThePanelsLeftEdge)
{
    // White top half, black bottom half, landscape.
    EinkProcessParamsFields f = defaultPhoto(1600, 1200, true);
    // i steps over four bytes at a time, so i / 4 is the pixel index and dividing by 1600 gives
    // its row. Rows 0..599 become white, the rest black, and alpha keeps its 255.
    for (std::size_t i = 0; i < f.preDecodedRgba.size(); i += 4) {
        const bool top = i / 4 / 1600 < 600;
        f.preDecodedRgba[i] = f.preDecodedRgba[i + 1] = f.preDecodedRgba[i + 2] = top ? 255 : 0;
    }
    f.clarity = 0.0;
    const Bytes panel = EinkProcessorCore::processSync(EinkProcessParams(f));
    ASSERT_EQ(panel.size(), 960000u);
    // Byte (row 800, columns 100/101) is on the left, (row 800, 1100/1101) on the right.
    EXPECT_EQ(panel[800 * 600 + 50], 0x11);
    // A panel row is 600 bytes, so byte 550 of row 800 holds columns 1100 and 1101. A quarter turn
    // in the opposite direction would swap the two expected values, so this pair fixes the
    // direction of rotation.
    EXPECT_EQ(panel[800 * 600 + 550], 0x00);
}

TEST_F(PanelPipeline, PreDecodedBytesAreRgbOrRgbaByLength)
{
    EinkProcessParamsFields f;
    f.preDecodedWidth = 2;
    f.preDecodedHeight = 2;
    // The channel count comes from the length alone: for 2 x 2 pixels, 12 bytes are three
    // channels, 16 are four, and 14 fit neither.
    f.preDecodedRgba = Bytes(12, 7);
    EXPECT_EQ(preDecodedImage(EinkProcessParams(f)).channels(), 3);
    f.preDecodedRgba = Bytes(16, 7);
    EXPECT_EQ(preDecodedImage(EinkProcessParams(f)).channels(), 4);
    f.preDecodedRgba = Bytes(14, 7);
    try {
        EinkProcessorCore::processSync(EinkProcessParams(f));
        // FAIL records the failure and returns from the test, so the catch below sees just what
        // processSync throws.
        FAIL() << "14 bytes accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "preDecodedRgba: 14 bytes is neither 2x2 RGB nor RGBA");
    }
    // An empty buffer with width 0 would satisfy the length rule, since 0 x 2 x 3 is 0 bytes. The
    // size itself must therefore be refused.
    f.preDecodedRgba.clear();
    f.preDecodedWidth = 0;
    EXPECT_THROW(preDecodedImage(EinkProcessParams(f)), std::invalid_argument);
}

TEST_F(PanelPipeline, PlanesMustHaveThePhotosShape)
{
    // 300 / 200 is 1.5 and 3045 / 2000 is 1.5225. A small difference like this, as rounding in a
    // resample can cause, must pass.
    EXPECT_NO_THROW(checkPlaneSpace("skinPlane", 300, 200, 3045, 2000)); // 1.5 % off
    try {
        checkPlaneSpace("skinPlane", 400, 300, 300, 200);
        FAIL() << "4:3 over 3:2 accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "skinPlane is 400x300, shape 1.3333, but the decoded photo is 300x200, shape 1.5000"
                               " — a plane may be any RESOLUTION but must be the same SHAPE as the photo it labels");
    }

    EinkProcessParamsFields f = defaultPhoto(300, 200);
    // Twelve bytes do fill a 4 x 3 plane, so the length is right and the shape is the one thing
    // wrong. This shows that processSync itself makes the check.
    f.hairPlane = Bytes(12, 1);
    f.hairPlaneWidth = 4;
    f.hairPlaneHeight = 3;
    try {
        EinkProcessorCore::processSync(EinkProcessParams(f));
        FAIL() << "hair plane of the wrong shape accepted";
    } catch (const std::invalid_argument& e) {
        // rfind with start position 0 can match nowhere but at the beginning, so a result of 0
        // means the message starts with this text.
        EXPECT_EQ(std::string(e.what()).rfind("hairPlane is 4x3, shape 1.3333", 0), 0u) << e.what();
    }
}

TEST_F(PanelPipeline, PlanesAreResampledThroughTheCoverCrop)
{
    // 4 x 2 plane into 2 x 2: the centre two columns survive.
    const Bytes plane{1, 2, 3, 4, 5, 6, 7, 8};
    // The height already fits, so the scale is 1 and one column is cut on each side: 1 2 3 4
    // becomes 2 3, and 5 6 7 8 becomes 6 7. Labels are picked, not averaged.
    EXPECT_EQ(skinPlaneAfterResize(plane, 4, 2, 2, 2), (Bytes{2, 3, 6, 7}));
    EXPECT_EQ(skinPlaneAfterResize(plane, 4, 2, 4, 2), plane);
    // Upsampling repeats the nearest cell.
    EXPECT_EQ(skinPlaneAfterResize(Bytes{1, 2, 3, 4}, 2, 2, 4, 4),
              (Bytes{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
    try {
        skinPlaneAfterResize(Bytes(5), 2, 2, 4, 4);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "skin plane is 5 bytes, 2x2 needs 4");
    }
}

TEST_F(PanelPipeline, FaceRectanglesFollowTheCoverCrop)
{
    // 4000 x 3000 into 1200 x 1600: crop 2250 wide from x 875, scale 1200 / 2250.
    const FaceRects rects = faceRectsAfterResize({{0.5, 0.25, 0.1, 0.2}}, 4000, 3000, 1200, 1600);
    ASSERT_EQ(rects.size(), 1u);
    // Rectangles come in as fractions of the photo and leave as x, y, width, height in working
    // pixels. Here 0.5 of 4000 is 2000, less the crop offset 875 is 1125, times 0.5333 is 600. The
    // vertical factor 1600 / 3000 is the same 0.5333, and y needs no offset because the full
    // height is kept.
    const double s = 1200.0 / 2250.0;
    EXPECT_DOUBLE_EQ(rects[0][0], (2000.0 - 875.0) * s);
    EXPECT_DOUBLE_EQ(rects[0][1], 750.0 * 1600.0 / 3000.0);
    EXPECT_DOUBLE_EQ(rects[0][2], 400.0 * s);
    EXPECT_DOUBLE_EQ(rects[0][3], 600.0 * 1600.0 / 3000.0);
}

// The one store that captureLine fills and logged searches. It outlives each run, so it must be
// cleared before a run whose lines are to be checked.
std::vector<std::string>& loggedLines()
{
    static std::vector<std::string> lines;
    return lines;
}
// Copies the text into a string, because the view need not stay valid after the sink returns.
void captureLine(std::string_view line) { loggedLines().emplace_back(line); }

// Matches the start of a line, so an expectation can leave out a varying tail such as the elapsed
// time.
bool logged(std::string_view prefix)
{
    for (const std::string& line : loggedLines())
        if (line.rfind(prefix, 0) == 0)
            return true;
    return false;
}

TEST_F(PanelPipeline, LogLinesTellWhatRan)
{
    EinkProcessorCore::setLogSink(&captureLine);
    // A neutral grey photo at the working size: no resize, and an automatic
    // white balance that finds nothing to correct says nothing.
    EinkProcessParamsFields f = defaultPhoto(1200, 1600);
    std::fill(f.preDecodedRgba.begin(), f.preDecodedRgba.end(), uint8_t{180});
    f.autoWhiteBalance = true;
    // Without this, lines from an earlier run could satisfy the positive checks or break the
    // negative ones.
    loggedLines().clear();
    EinkProcessorCore::processSync(EinkProcessParams(f));
    EXPECT_TRUE(logged("[EinkCore] Pre-decoded: 1200x1600"));
    EXPECT_FALSE(logged("[EinkCore] Resized to:"));
    EXPECT_FALSE(logged("[EinkCore] 🎛 Auto-WB"));
    EXPECT_TRUE(logged("[EinkCore] Clarity applied: 0.18"));
    EXPECT_TRUE(logged("[EinkCore] ✅ Processing complete in "));

    // A warm photo of another size is resized and its gains are reported.
    EinkProcessParamsFields warm = defaultPhoto(600, 400);
    for (std::size_t i = 0; i < warm.preDecodedRgba.size(); i += 4) {
        warm.preDecodedRgba[i] = 200;
        warm.preDecodedRgba[i + 1] = 180;
        warm.preDecodedRgba[i + 2] = 150;
    }
    warm.autoWhiteBalance = true;
    loggedLines().clear();
    EinkProcessorCore::processSync(EinkProcessParams(warm));
    EXPECT_TRUE(logged("[EinkCore] Resized to: 1200x1600"));
    // Bringing red and blue fully to green would take 180 / 200 = 0.9 and 180 / 150 = 1.2. The
    // expected gains go 35 percent of that way: 1 - 0.35 x 0.1 = 0.965 and 1 + 0.35 x 0.2 = 1.070.
    EXPECT_TRUE(logged("[EinkCore] 🎛 Auto-WB: R×0.965 B×1.070"));
    EinkProcessorCore::setLogSink(nullptr);
}

// Runs a record with the log captured; the panel image comes back.
Bytes runLogged(const EinkProcessParamsFields& f)
{
    EinkProcessorCore::setLogSink(&captureLine);
    // The lines of this run stay in the store after the return, so the caller can query them until
    // the next call.
    loggedLines().clear();
    Bytes panel = EinkProcessorCore::processSync(EinkProcessParams(f));
    EinkProcessorCore::setLogSink(nullptr);
    return panel;
}

// True when at least one fold report was logged. Which fold finds something depends on the
// picture, so the tests don't tie themselves to one.
bool loggedFold()
{
    for (const char* report :
         {"[EinkCore] scalp fuzz", "[EinkCore] hair kept", "[EinkCore] bare skin", "[EinkCore] clothes kept"})
        if (logged(report))
            return true;
    return false;
}

TEST_F(PanelPipeline, StagesRunOnlyWhereTheirConditionsHold)
{
    // Gamma within 0.01 of 1 is no gamma at all.
    EinkProcessParamsFields f = defaultPhoto(600, 800);
    f.gamma = 1.0;
    const Bytes plain = runLogged(f);
    f.gamma = 1.005;
    EXPECT_EQ(runLogged(f), plain);
    f.gamma = 1.3;
    // The counterpart of the check above: 1.3 must change the panel, or the equality at 1.005
    // would prove nothing.
    EXPECT_NE(runLogged(f), plain);

    // Clarity brings the light denoise only when the main one is off.
    f = defaultPhoto(600, 800);
    f.clarity = 0.5;
    f.denoise = 0.0;
    runLogged(f);
    EXPECT_TRUE(logged("[EinkCore] Clarity applied: 0.50"));
    EXPECT_FALSE(logged("[EinkCore] Denoise applied"));
    EXPECT_TRUE(logged("[EinkCore] Surface smoothing: 1.00"));
    f.denoise = 0.4;
    f.isWideGamut = true;
    f.blackAndWhite = true;
    runLogged(f);
    EXPECT_TRUE(logged("[EinkCore] Denoise applied: 0.40"));
    // The shorter prefix above also matches a line ending in "+ depixel", so its absence needs a
    // check of its own.
    EXPECT_FALSE(logged("[EinkCore] Denoise applied: 0.40 + depixel"));
    EXPECT_TRUE(logged("[EinkCore] 🎨 Wide-gamut boost: sat ×1.0 → 1.10"));
    EXPECT_TRUE(logged("[EinkCore] ⚫️ Black & white mode"));

    // The folds need a skin plane; a hair plane alone still runs to the end.
    f = defaultPhoto(600, 800);
    // One label per photo pixel, so the planes pass the shape check. The hair block, rows
    // 150..199, sits directly on top of the skin square that begins at row 200, which gives the
    // folds a border to work on.
    Bytes skin(600 * 800, 0), hair(600 * 800, 0);
    for (int y = 200; y < 400; ++y)
        for (int x = 200; x < 400; ++x)
            skin[y * 600 + x] = 1;
    for (int y = 150; y < 200; ++y)
        for (int x = 250; x < 350; ++x)
            hair[y * 600 + x] = 1;
    f.hairPlane = hair;
    f.hairPlaneWidth = 600;
    f.hairPlaneHeight = 800;
    EXPECT_EQ(runLogged(f).size(), 960000u);
    EXPECT_FALSE(loggedFold());
    // The same record gains a skin plane and nothing else, so the fold report that now appears is
    // due to it.
    f.skinPlane = skin;
    f.skinPlaneWidth = 600;
    f.skinPlaneHeight = 800;
    EXPECT_EQ(runLogged(f).size(), 960000u);
    EXPECT_TRUE(loggedFold());
}

RgbPlanes fill(const EinkImage& photo, const ToneSetup& tone)
{
    RgbPlanes planes(photo.width(), photo.height());
    fillToneArrays(photo, planes, tone);
    return planes;
}

TEST_F(PanelPipeline, ToneFillKeepsThePhotoWhenNeutralAndRoundsOnce)
{
    EinkImage photo(3, 1, 3);
    photo.setRgb(0, 0, {10, 200, 30});
    photo.setRgb(1, 0, {0, 0, 2});
    photo.setRgb(2, 0, {101, 101, 101});
    // A default ToneSetup is the neutral one: no white balance and no gamma, so bytes pass through
    // unchanged.
    const RgbPlanes same = fill(photo, {});
    EXPECT_EQ(same.at(0), (Rgb{10, 200, 30}));

    // White balance 1.005 on red rounds 101 * 1.005 = 101.505 up, where a truncating pass keeps 101.
    ToneSetup wb;
    wb.whiteBalance = true;
    wb.gainR = 1.005;
    EXPECT_EQ(fill(photo, wb).at(2).r, 102);

    // Gamma: luma below 1 comes out grey; other pixels keep their ratios.
    ToneSetup gamma;
    gamma.inlineGamma = true;
    // invGamma is the exponent itself, so a gamma of 1.3 is passed as 1 / 1.3 and brightens.
    gamma.invGamma = 1.0 / 1.3;
    const RgbPlanes g = fill(photo, gamma);
    // The pixel (0, 0, 2) has luma 0.228. Its power gives about 1.15, so all three channels become
    // 1.
    EXPECT_EQ(g.at(1).r, g.at(1).g);
    EXPECT_EQ(g.at(1).g, g.at(1).b);
    const double l = 101.0 * (0.299 + 0.587 + 0.114);
    // The weights add up to 1, so the luma of this grey is 101 and the expected byte is 125.
    EXPECT_EQ(g.at(2).r, static_cast<uint8_t>(std::round(101.0 * (std::pow(l / 255.0, 1 / 1.3) * 255.0 / l))));
}

TEST_F(PanelPipeline, ToneFillGammaMatchesThePixelFormulaForEveryKindOfColour)
{
    // Colours that share a luma sum 299 r + 587 g + 114 b share one power in
    // the fill, and most sums take theirs from a line between two powers; each
    // colour must still come out as its own formula gives, for gentle and steep
    // exponents.
    const int width = 2048, height = 512;
    for (const int channels : {3, 4}) {
        EinkImage photo(width, height, channels);
        uint8_t* bytes = photo.mutableData();
        for (int i = 0; i < width * height; ++i) {
            // The unsigned product wraps modulo 2^32 by definition, and the shift leaves 24 bits,
            // one byte per channel.
            const uint32_t c = (static_cast<uint32_t>(i) * 2654435761u) >> 8; // 2^20 colours spread over the cube
            bytes[channels * i] = static_cast<uint8_t>(c >> 16);
            bytes[channels * i + 1] = static_cast<uint8_t>(c >> 8);
            bytes[channels * i + 2] = static_cast<uint8_t>(c);
            // The expected colour ignores alpha, so letting this varying byte leak into the fill
            // would show up as wrong pixels.
            if (channels == 4)
                bytes[4 * i + 3] = static_cast<uint8_t>(i);
        }
        for (double gammaValue : {1.2, 2.2, 0.8, 0.3, 3.5}) {
            ToneSetup gamma;
            gamma.inlineGamma = true;
            gamma.invGamma = 1.0 / gammaValue;
            const RgbPlanes planes = fill(photo, gamma);
            // Mismatches are counted and checked once, since an expectation per pixel could print
            // a million failures.
            int wrong = 0;
            for (int i = 0; i < width * height; ++i) {
                double r = bytes[channels * i], g = bytes[channels * i + 1], b = bytes[channels * i + 2];
                const double lum = 0.299 * r + 0.587 * g + 0.114 * b;
                const double out = std::pow(lum / 255.0, gamma.invGamma) * 255.0;
                // Near black the ratio out / lum grows very large, and at luma 0 it would be 0 /
                // 0, so such pixels take the curve's value as grey.
                if (lum >= 1.0) {
                    const double s = out / lum;
                    // Saturated colours need the clamp: pure blue has luma 29, which gamma 2.2
                    // lifts to about 95, and 255 times that ratio is far above 255.
                    r = std::clamp(r * s, 0.0, 255.0), g = std::clamp(g * s, 0.0, 255.0),
                    b = std::clamp(b * s, 0.0, 255.0);
                } else {
                    r = g = b = std::clamp(out, 0.0, 255.0);
                }
                if (!(planes.at(i) == Rgb{roundToByte(r), roundToByte(g), roundToByte(b)}))
                    ++wrong;
            }
            EXPECT_EQ(wrong, 0) << "gamma " << gammaValue << ", " << channels << " channels";
        }
    }
}

TEST_F(PanelPipeline, ToneFillWithWhiteBalanceAndMouthWeightsMatchesThePixelFormula)
{
    // The fused fill: gains clamped to 0..255 and kept as fractions, the luma
    // gamma of the balanced values blended toward the mouth gamma by the
    // weight, one rounding at the store.
    const int width = 1024, height = 256;
    EinkImage photo(width, height, 3);
    uint8_t* bytes = photo.mutableData();
    Bytes weights(static_cast<std::size_t>(width) * height);
    for (int i = 0; i < width * height; ++i) {
        const uint32_t c = (static_cast<uint32_t>(i) * 2654435761u) >> 8;
        bytes[3 * i] = static_cast<uint8_t>(c >> 16);
        bytes[3 * i + 1] = static_cast<uint8_t>(c >> 8);
        bytes[3 * i + 2] = static_cast<uint8_t>(c);
        // Weights wrap through the byte range: pixel 3 gets 21, and pixel 585 gets 4095 mod 256 =
        // 255, full hold.
        weights[i] = i % 3 == 0 ? static_cast<uint8_t>(i * 7) : 0; // a third of the pixels held, some fully
    }
    struct Case {
        double gainR, gainB, gamma;
        bool withWeights;
    };
    // The cases cover gamma with weights, gamma without them, and white balance alone, where gamma
    // 1.0 turns inlineGamma off.
    for (const Case c : {Case{1.12, 0.9, 1.5, true}, Case{0.87, 1.18, 2.2, false}, Case{1.3, 1.0, 1.0, false}}) {
        ToneSetup tone;
        tone.whiteBalance = true;
        tone.gainR = c.gainR;
        tone.gainB = c.gainB;
        tone.inlineGamma = c.gamma != 1.0;
        tone.invGamma = 1.0 / c.gamma;
        // The expected values below use this same exponent, so the test checks the blend and not
        // mouthInverse.
        tone.mouthInv = EinkProcessorCore::mouthInverse(c.gamma);
        tone.weights = c.withWeights ? weights.data() : nullptr;
        const RgbPlanes planes = fill(photo, tone);
        int wrong = 0;
        for (int i = 0; i < width * height; ++i) {
            // The clamp comes before the luma: 250 x 1.12 = 280 counts as 255. Fractions are kept,
            // so 101 x 1.12 enters as 113.12.
            double r = std::clamp(bytes[3 * i] * c.gainR, 0.0, 255.0);
            double g = bytes[3 * i + 1];
            double b = std::clamp(bytes[3 * i + 2] * c.gainB, 0.0, 255.0);
            if (tone.inlineGamma) {
                const double lum = 0.299 * r + 0.587 * g + 0.114 * b;
                const double t = lum / 255.0;
                double out = 255.0 * std::pow(t, tone.invGamma);
                const int w = c.withWeights ? weights[i] : 0;
                // Weight 255 lands on the mouth curve, and 51 goes a fifth of the way there.
                if (w != 0)
                    out = out + (255.0 * std::pow(t, tone.mouthInv) - out) * w / 255.0;
                if (lum >= 1.0) {
                    r = std::clamp(r * out / lum, 0.0, 255.0);
                    g = std::clamp(g * out / lum, 0.0, 255.0);
                    b = std::clamp(b * out / lum, 0.0, 255.0);
                } else {
                    r = g = b = std::clamp(out, 0.0, 255.0);
                }
            }
            if (!(planes.at(i) == Rgb{roundToByte(r), roundToByte(g), roundToByte(b)}))
                ++wrong;
        }
        EXPECT_EQ(wrong, 0) << "gains " << c.gainR << ", " << c.gainB << ", gamma " << c.gamma;
    }
}

} // namespace
} // namespace tavelo
