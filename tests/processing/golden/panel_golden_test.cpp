// The panel bytes of processSync for fixed pictures and settings, pinned by
// hash: speed work on the pipeline must not move a single output byte.
#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/lanes/wide_lanes.h"
#include "tavelo_shared/processing/people/skin_regions.h"
#include "tests/support/default_photo_values.h"
#include "tests/support/dither_loop_builds.h"
#include "tests/support/golden_hash.h"
#include "tests/support/test_photos.h"
#include "tests/support/xorshift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace tavelo {
namespace {

using testing::fnv1a;
const auto hex = testing::hexLiteral;

// Gradients, discs of saturated colour, a skin-toned oval and xorshift grain:
// every stage of the pipeline has something to chew on.
Bytes generatedPhoto(int w, int h, int channels, uint32_t seed)
{
    Bytes out(static_cast<std::size_t>(w) * h * channels);
    testing::XorShift32 random{seed};
    // Five random bits give a grain of -16 to 15, drawn once per pixel and added to red, green and
    // blue alike.
    auto grain = [&]() { return static_cast<int>(random.next() >> 27) - 16; };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double fx = double(x) / w, fy = double(y) / h;
            // Red grows to the right, green grows downwards and blue follows a diagonal wave
            // between 1 and 255, so the background covers a wide range of colours.
            double r = 255 * fx, g = 255 * fy, b = 128 + 127 * std::sin(6.0 * fx + 3.0 * fy);
            const double d1 = std::hypot(fx - 0.3, fy - 0.3), d2 = std::hypot(fx - 0.7, fy - 0.6);
            if (d1 < 0.15)
                r = 230, g = 40, b = 30;
            if (d2 < 0.12)
                r = 30, g = 60, b = 200;
            // The factor 1.4 narrows the oval: it reaches 0.12 of the height up and down, but only
            // about 0.086 of the width to each side.
            if (std::hypot((fx - 0.5) * 1.4, fy - 0.8) < 0.12)
                r = 215, g = 160, b = 130;
            // The dark strip, 20 to 30 before grain, comes last because the oval reaches down to
            // 0.92 and would otherwise cover part of it.
            if (fy > 0.9)
                r = g = b = 20 + 10 * fx;
            const int n = grain();
            // Pixels are interleaved without padding. The code handles 3 or 4 channels, and the
            // fourth is fully opaque.
            uint8_t* p = out.data() + (static_cast<std::size_t>(y) * w + x) * channels;
            p[0] = static_cast<uint8_t>(std::clamp(int(r) + n, 0, 255));
            p[1] = static_cast<uint8_t>(std::clamp(int(g) + n, 0, 255));
            p[2] = static_cast<uint8_t>(std::clamp(int(b) + n, 0, 255));
            if (channels == 4)
                p[3] = 255;
        }
    }
    return out;
}

// The values a photo gets with default settings in the app.
void defaultPhoto(EinkProcessParamsFields& f)
{
    applyDefaultPhotoValues(f);
    // Set after the shared values so that 24 holds whatever they contain. A case that wants
    // another value must likewise assign it after this call.
    f.blueNoise = 24.0;
}

// Replaces the photo and its size together, since the buffer only makes sense with the matching
// width and height.
void withGenerated(EinkProcessParamsFields& f, int w, int h, int channels, uint32_t seed)
{
    f.preDecodedRgba = generatedPhoto(w, h, channels, seed);
    f.preDecodedWidth = w;
    f.preDecodedHeight = h;
}

// Skin in the face box, clothes below the shoulders, hair just above the face.
void withAstronaut(EinkProcessParamsFields& f, const EinkImage& photo)
{
    // Left, top, width and height as fractions of the photo: the box spans 0.31 to 0.53 across and
    // 0.10 to 0.40 down.
    constexpr FaceRect kFace = {0.31, 0.10, 0.22, 0.30};
    const EinkImage rgb = photo.toRgb();
    const int w = rgb.width(), h = rgb.height();
    // The hair plane takes its size from the skin plane, so skin has to be declared first.
    Bytes skin(static_cast<std::size_t>(w) * h, 0), hair(skin.size(), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Rgb c = rgb.rgb(x, y);
            const double fx = double(x) / w, fy = double(y) / h;
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            const bool inBox = fx >= kFace[0] && fx < kFace[0] + kFace[2];
            // Inside the box only pixels of a skin colour get code 1; background there stays 0.
            // The box ends at 0.40, so it never competes with the clothes below 0.6.
            if (inBox && fy >= kFace[1] && fy < kFace[1] + kFace[3] && isSkinGamut(c.r, c.g, c.b))
                skin[i] = 1;
            else if (fy > 0.6)
                skin[i] = 3;
            // Hair is the dark part, luma under 70, of a strip from the top edge of the photo to
            // 0.14. The strip dips 0.04 into the face box, so a dark pixel there can be marked as
            // both skin and hair.
            if (inBox && fy < kFace[1] + 0.04 && 0.299 * c.r + 0.587 * c.g + 0.114 * c.b < 70)
                hair[i] = 1;
        }
    }
    f.preDecodedRgba.assign(rgb.data(), rgb.data() + rgb.byteCount());
    f.preDecodedWidth = w;
    f.preDecodedHeight = h;
    // The moves empty the local planes, so nothing below may use them again; the sizes come from w
    // and h.
    f.skinPlane = std::move(skin);
    f.skinPlaneWidth = w;
    f.skinPlaneHeight = h;
    f.hairPlane = std::move(hair);
    f.hairPlaneWidth = w;
    f.hairPlaneHeight = h;
    f.faceRects = FaceRects{kFace};
}

struct GoldenCase {
    const char* name;
    std::function<bool(EinkProcessParamsFields&)> setup; // false: input missing
    uint64_t hash;
};

class PanelGolden : public ::testing::Test
{
protected:
    // Runs once, before the first test of the suite, and applies to all the runs below.
    static void SetUpTestSuite() { EinkProcessorCore::setLogSink(nullptr); }
};

TEST_F(PanelGolden, PanelBytesStayIdentical)
{
    // Static, so that the capture-free lambdas below can name it; with an automatic variable they
    // would not compile. The photo is also loaded just once.
    static const std::optional<EinkImage> astronaut = testing::loadTestPng("astronaut.png");
    const std::vector<GoldenCase> cases = {
        {"default photo, portrait, resized",
         [](auto& f) {
             // The default values come first in these setups, so that the lines after them
             // override single fields.
             defaultPhoto(f);
             withGenerated(f, 1300, 1700, 4, 1);
             return true;
         },
         0xe6dc7f5d11cae3caull},
        {"default photo, landscape, exact size",
         [](auto& f) {
             defaultPhoto(f);
             f.isLandscape = true;
             withGenerated(f, 1600, 1200, 3, 2);
             return true;
         },
         0x6e02e0599a9548daull},
        {"black and white",
         [](auto& f) {
             defaultPhoto(f);
             f.blackAndWhite = true;
             withGenerated(f, 1200, 1600, 4, 3);
             return true;
         },
         0xa9b58ca528a0fa57ull},
        {"graphic (neutral values)",
         [](auto& f) {
             // Without defaultPhoto() the fields keep their initial values, so this case covers a
             // run with the photo as the only input.
             withGenerated(f, 900, 1200, 4, 4);
             return true;
         },
         0x65e488202d2d0981ull},
        {"mixer, auto levels, auto white balance, tone sliders",
         [](auto& f) {
             defaultPhoto(f);
             f.autoWhiteBalance = true;
             f.applyAutoLevels = true;
             f.shadows = 0.3;
             f.highlights = -0.2;
             f.brilliance = 0.2;
             f.blacks = 0.1;
             f.whites = -0.1;
             f.exposure = 1.1;
             f.whiteBalanceR = 1.05;
             // The three mixer lists have eight entries each. Zeros are mixed in between positive
             // and negative values, so neighbouring entries get different treatment.
             f.colorMixerHues = std::vector<double>{0.2, -0.1, 0, 0.3, 0, -0.4, 0.1, 0};
             f.colorMixerSaturations = std::vector<double>{0.5, 0, -0.3, 0, 0.2, 0, 0, -0.5};
             f.colorMixerLuminances = std::vector<double>{0, 0.2, 0, -0.2, 0, 0.3, -0.1, 0};
             withGenerated(f, 1200, 1600, 3, 5);
             return true;
         },
         0x6cfe78773d69eedeull},
        {"white balance with the gamma in the first pass",
         [](auto& f) {
             defaultPhoto(f);
             f.whiteBalanceR = 1.08;
             f.whiteBalanceB = 0.93;
             withGenerated(f, 1200, 1600, 4, 6);
             return true;
         },
         0x17f3ac4e80e9c8a2ull},
        {"automatic white balance, steeper gamma, RGB",
         [](auto& f) {
             defaultPhoto(f);
             f.autoWhiteBalance = true;
             f.gamma = 1.4;
             withGenerated(f, 1200, 1600, 3, 7);
             return true;
         },
         0x7fd6a35f8133abfbull},
        {"astronaut, default photo values with planes",
         [](auto& f) {
             // False makes the test fail with a message of its own, so a photo that didn't load is
             // not mistaken for changed bytes.
             if (!astronaut)
                 return false;
             defaultPhoto(f);
             withAstronaut(f, *astronaut);
             return true;
         },
         0x1d14ecab84a80ae4ull},
        {"astronaut, portrait looks",
         [](auto& f) {
             if (!astronaut)
                 return false;
             defaultPhoto(f);
             withAstronaut(f, *astronaut);
             f.clarity = 0.3;
             f.warmToneV2 = true;
             f.skinRose = 0.4;
             f.hairGolden = 0.5;
             f.depixel = 0.5;
             f.skinShadowLift = 0.3;
             f.nearInkRamp = 20;
             f.darkFieldMute = 0.4;
             f.skinRegions = true;
             f.skinLight = 0.2;
             f.eyeWhites = 0.3;
             f.lipsSaturation = 1.2;
             f.subjectBurn = 0.2;
             f.lumConserve = 0.3;
             return true;
         },
         0x2d7a4a5f191f9622ull},
        {"astronaut, landscape, black and white with planes",
         [](auto& f) {
             if (!astronaut)
                 return false;
             defaultPhoto(f);
             withAstronaut(f, *astronaut);
             f.isLandscape = true;
             f.blackAndWhite = true;
             f.depixel = 0.3;
             return true;
         },
         0xcb2d9a27f15b3000ull},
    };
    // The pixel stages' AVX2 builds (where present) with the ditherer's
    // AVX-512 loop, then with its AVX2 loop, then the SSE2 stages with the
    // portable loop. The first build runs serially and in row bands for
    // several worker counts (odd counts put band edges on odd rows); the
    // others with the process's pool as it comes.
    bool firstBuild = true;
    for (const testing::DitherLoopBuild& build : testing::kDitherLoopBuilds) {
        // One flag drives both choices, so the portable ditherer loop is paired with the SSE2
        // stages and the AVX loops with the AVX2 ones.
        const bool wide = build.avx2;
        allowWideLanes(wide);
        testing::useDitherLoop(build);
        // Only the first build pays for four runs per case. All counts are held to the same hash,
        // so a result that depends on the banding fails. The others pass 0.
        const std::vector<int> workerCounts = firstBuild ? std::vector<int>{1, 2, 3, 8} : std::vector<int>{0};
        firstBuild = false;
        for (const GoldenCase& c : cases) {
            for (const int workers : workerCounts) {
                // A fresh set for every run, because the fields are moved into the parameters
                // below. The setup therefore generates its photo again each time.
                EinkProcessParamsFields f;
                if (!c.setup(f)) {
                    ADD_FAILURE() << c.name << ": input photo missing";
                    // Leaves only the loop over worker counts, which would fail in the same way;
                    // the remaining cases still run.
                    break;
                }
                const Bytes panel = EinkProcessorCore::processSync(EinkProcessParams(std::move(f)), nullptr, workers);
                // 960000 is 1200 * 1600 / 2, two pixels to a byte. Checking the size first tells a
                // wrong output format from moved pixels.
                ASSERT_EQ(panel.size(), 960000u) << c.name;
                // Compared as text, so a failure shows both hashes in the form used in the table
                // above. The message names the build and the worker count.
                EXPECT_EQ(hex(fnv1a(panel)), hex(c.hash))
                    << c.name << (wide ? "" : ", SSE2") << build.label << ", " << workers << " workers";
            }
        }
    }
    // Both switches outlast this test, so they are put back for whatever runs next in the process.
    allowWideLanes(true);
    testing::useWidestDitherLoop();
}

} // namespace
} // namespace tavelo
