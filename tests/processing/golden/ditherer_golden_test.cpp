// The panel ditherer's indices for fixed pictures and every kind of input it
// branches on (person planes, regions, bias maps, warm tone, ramp, linear
// light, tiny and odd sizes), pinned by hash: speed work on the ditherer must
// not move a single index.
#include "tavelo_shared/processing/dither/jjn_ditherer.h"
#include "tests/support/dither_loop_builds.h"
#include "tests/support/golden_hash.h"
#include "tests/support/xorshift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavelo {
namespace {

using testing::fnv1a;
const auto hex = testing::hexLiteral;

// A picture with every kind of colour the hue rules tell apart: a hue sweep,
// a warm and a magenta disc, near-greys, black and white ends, and grain.
struct Picture {
    int width;
    int height;
    Bytes r, g, b;
    Bytes gate, hair, regions; // skin codes 0..5, hair 0/1, region classes 0..3
};

// The same size and seed give the same bytes, which the pinned hashes depend on. Any change to a
// shape, a constant or the order of random draws makes a different picture and so different
// hashes.
Picture picture(int width, int height, uint32_t seed)
{
    Picture p{width, height, {}, {}, {}, {}, {}, {}};
    const std::size_t n = static_cast<std::size_t>(width) * height;
    // Zero means no person and no region, so pixels outside the shapes below need no further
    // write.
    for (Bytes* plane : {&p.r, &p.g, &p.b, &p.gate, &p.hair, &p.regions})
        plane->assign(n, 0);
    testing::XorShift32 random{seed};
    // The shift keeps the top five bits of a 32-bit number, 0 to 31, so the grain runs from -16 to
    // 15.
    auto grain = [&]() { return static_cast<int>(random.next() >> 27) - 16; };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            // Sampling at pixel centres keeps both fractions strictly between 0 and 1, also for a
            // picture of one pixel.
            const double fx = (x + 0.5) / width, fy = (y + 0.5) / height;
            const double hue = 6.2832 * fx;
            // The three cosines are a third of a turn apart, so one full circle of hues runs
            // across the width. At hue 0 red is 238 and green and blue are about 73.
            double r = 128 + 110 * std::cos(hue), g = 128 + 110 * std::cos(hue - 2.094),
                   b = 128 + 110 * std::cos(hue + 2.094);
            // The factor rises from 0.25 at the top to 1.35 at the bottom. There 238 becomes about
            // 321, so the lower part also holds clipped colours.
            const double light = 0.25 + 1.1 * fy;
            r *= light, g *= light, b *= light;
            if (std::hypot(fx - 0.3, fy - 0.35) < 0.18)
                r = 225, g = 150, b = 95; // warm, skin-like
            if (std::hypot(fx - 0.7, fy - 0.6) < 0.15)
                r = 200, g = 70, b = 140; // magenta-red
            if (fy > 0.85)
                r = g = b = 255 * fx; // grey ramp, black to white
            // One draw per pixel, shared by the three channels: the grain shifts lightness and,
            // short of clipping, leaves the channel differences alone.
            const int n0 = grain();
            // The clamp comes before the narrowing cast; otherwise 321 would wrap to 65 instead of
            // ending at 255.
            p.r[i] = static_cast<uint8_t>(std::clamp(static_cast<int>(r) + n0, 0, 255));
            p.g[i] = static_cast<uint8_t>(std::clamp(static_cast<int>(g) + n0, 0, 255));
            p.b[i] = static_cast<uint8_t>(std::clamp(static_cast<int>(b) + n0, 0, 255));
            // The radius is 0.2 against 0.18 for the warm disc, so a ring of skin codes also falls
            // on background colours. The codes 1 to 5 change from pixel to pixel along each row.
            if (std::hypot(fx - 0.3, fy - 0.35) < 0.2)
                p.gate[i] = static_cast<uint8_t>(1 + (x + y) % 5);
            // This patch ends at 0.15, where the skin disc begins, so no pixel is both hair and
            // skin.
            if (fy < 0.15 && fx > 0.2 && fx < 0.45)
                p.hair[i] = 1;
            // The integer divisions make blocks of 3 x 3 pixels, and neighbouring blocks get
            // different classes out of 1 to 3.
            if (std::hypot(fx - 0.7, fy - 0.6) < 0.12)
                p.regions[i] = static_cast<uint8_t>(1 + (x / 3 + y / 3) % 3);
        }
    }
    return p;
}

// Each case starts from these values and changes a few. The hashes are tied to the defaults too:
// another default moves every case that doesn't set that field.
struct Options {
    bool maps = false;
    double darkFieldMute = 0.0;
    double errorDiffusion = 0.9;
    double hairGolden = 0.0;
    double nearInkRamp = 0.0;
    double nearInkSnap = 64.8;
    double skinRose = 0.0;
    bool blackAndWhite = false;
    bool gate = false;
    bool hair = false;
    bool regions = false;
    bool warmTone = false;
    // One field carries both the switch and the exponent: unset means off, and any value, even
    // 1.0, turns linear light on.
    std::optional<double> linearLight;
    int workers = 1;
};

// Turns a picture and its options into the ditherer's input and returns one vector of indices. The
// picture is only read, so one picture can serve several runs.
std::vector<uint8_t> dither(const Picture& p, const Options& o)
{
    const BiasMaps maps = buildBiasMaps(p.b, p.g, p.r, p.r.size()); // a snapshot that differs from the picture
    // The planes are copies, which keeps the caller's picture intact whatever the ditherer does
    // with its working planes.
    RgbPlanes planes;
    planes.width = p.width;
    planes.height = p.height;
    planes.r = p.r;
    planes.g = p.g;
    planes.b = p.b;
    DitherInputs in;
    // The inputs hold plain pointers to the maps and to the picture's planes, so both must live
    // until the call below returns. A null pointer stands for an input that is not given.
    in.biasMaps = o.maps ? &maps : nullptr;
    in.darkFieldMute = o.darkFieldMute;
    in.errorDiffusion = o.errorDiffusion;
    in.hairGolden = o.hairGolden;
    in.nearInkRamp = o.nearInkRamp;
    in.nearInkSnap = o.nearInkSnap;
    in.skinRose = o.skinRose;
    in.blackAndWhite = o.blackAndWhite;
    in.skinGate = o.gate ? &p.gate : nullptr;
    in.hairPlane = o.hair ? &p.hair : nullptr;
    in.regionMap = o.regions ? &p.regions : nullptr;
    in.warmTone = o.warmTone;
    in.linearLight = o.linearLight.has_value();
    in.linearLightExponent = o.linearLight.value_or(1.0);
    in.workers = o.workers;
    return jjnDitherArrays(planes, in);
}

// The setup function edits a fresh set of options, and the hash covers the indices that come out.
struct GoldenCase {
    const char* name;
    int width;
    int height;
    std::function<void(Options&)> setup;
    uint64_t hash;
};

TEST(DithererGolden, IndicesStayIdentical)
{
    const std::vector<GoldenCase> cases = {
        {"default values", 97, 61, [](Options&) {}, 0x928f82250a705f51ull},
        // Large enough that a fused multiply-add in any build moves an index.
        {"larger picture", 480, 320, [](Options&) {}, 0xb240647f103c7125ull},
        {"larger picture, warm tone, planes", 480, 320,
         [](Options& o) { o.warmTone = o.maps = o.gate = o.hair = o.regions = true; }, 0x075f92e6035c7715ull},
        {"warm tone, bias maps, dark field", 97, 61,
         [](Options& o) {
             o.warmTone = true;
             o.maps = true;
             o.darkFieldMute = 0.4;
         },
         0x34aefb8b26ec5985ull},
        {"person planes, rose, golden hair, ramp, regions", 97, 61,
         [](Options& o) {
             o.gate = o.hair = o.regions = true;
             o.skinRose = 0.4;
             o.hairGolden = 0.5;
             o.nearInkRamp = 20.0;
         },
         0x3b963591cf8ae314ull},
        {"everything with warm tone", 64, 64,
         [](Options& o) {
             o.gate = o.hair = o.regions = o.maps = o.warmTone = true;
             o.skinRose = 0.4;
             o.hairGolden = 0.5;
             o.nearInkRamp = 20.0;
             o.darkFieldMute = 0.4;
         },
         0x34c388d2642b68b0ull},
        {"black and white with planes and ramp", 97, 61,
         [](Options& o) {
             o.blackAndWhite = true;
             o.gate = o.hair = true;
             o.nearInkRamp = 20.0;
         },
         0x1479988b35801299ull},
        {"linear light, full diffusion, no snap", 83, 40,
         [](Options& o) {
             // Assigning the exponent also switches linear light on, because dither() derives the
             // flag from has_value().
             o.linearLight = 2.2;
             o.errorDiffusion = 1.0;
             o.nearInkSnap = 0.0;
         },
         0x8f4b270718455aa4ull},
        {"no diffusion", 50, 20, [](Options& o) { o.errorDiffusion = 0.0; }, 0xe157f337a8633446ull},
        {"one pixel", 1, 1, [](Options&) {}, 0x44bd2bd473ccf799ull},
        {"narrow and short", 3, 2, [](Options& o) { o.gate = true; }, 0x1c8ad5977684eed0ull},
        {"one row", 7, 1, [](Options&) {}, 0x2a92f3df6134a482ull},
        {"one column", 1, 9, [](Options& o) { o.warmTone = true; }, 0xc9fdef7ef4ae0efdull},
    };
    // Every build of the loop: AVX-512, AVX2 (where the machine has them) and portable.
    for (const testing::DitherLoopBuild& build : testing::kDitherLoopBuilds) {
        // The choice outlasts this loop, so the test has to go back to the widest build at its
        // end.
        testing::useDitherLoop(build);
        for (const GoldenCase& c : cases) {
            Options o;
            c.setup(o);
            // The seed follows from the width, so the cases of 97 x 61 share one picture and
            // differ in their options alone.
            const Picture p = picture(c.width, c.height, 7u + static_cast<uint32_t>(c.width));
            EXPECT_EQ(hex(fnv1a(dither(p, o))), hex(c.hash)) << c.name << build.label;
        }
    }
    testing::useWidestDitherLoop();
}

// The band-parallel preview lends the ditherer its workers: for the pre-pass
// (skin rose, linear light) and a thread finishing the rows below beside the
// scan. Any thread count gives the one-thread indices, with more bands than
// rows and pictures narrower than a block of the row below too.
TEST(DithererGolden, WorkersGiveTheSameIndices)
{
    // No hash here: the result with one worker is the reference, computed anew for each case and
    // each loop build.
    struct Case {
        const char* name;
        int width;
        int height;
        std::function<void(Options&)> setup;
    };
    const std::vector<Case> cases = {
        {"linear light", 97, 61, [](Options& o) { o.linearLight = 2.2; }},
        {"skin rose in the person, Floyd-Steinberg there, Jarvis-Judice-Ninke around", 64, 64,
         [](Options& o) {
             o.gate = o.hair = o.regions = o.maps = o.warmTone = true;
             o.skinRose = 0.4;
             o.hairGolden = 0.5;
             o.darkFieldMute = 0.4;
             o.linearLight = 1.35;
         }},
        {"black and white, linear light, ramp", 83, 40,
         [](Options& o) {
             o.blackAndWhite = true;
             o.gate = true;
             o.skinRose = 0.3;
             o.nearInkRamp = 20.0;
             o.linearLight = 2.2;
         }},
        {"fewer rows than workers", 31, 3, [](Options& o) { o.linearLight = 2.2; }},
        {"no tint: the pre-pass stays in the loop", 50, 20, [](Options& o) { o.workers = 8; }},
        {"one pixel", 1, 1, [](Options&) {}},
        {"narrower than a block", 3, 2, [](Options&) {}},
        {"two columns", 2, 7, [](Options& o) { o.nearInkRamp = 20.0; }},
        {"warm tone, dark field", 13, 5,
         [](Options& o) {
             o.warmTone = true;
             o.darkFieldMute = 0.5;
         }},
        {"black and white, wide", 301, 40, [](Options& o) { o.blackAndWhite = true; }},
    };
    for (const testing::DitherLoopBuild& build : testing::kDitherLoopBuilds) {
        testing::useDitherLoop(build);
        for (const Case& c : cases) {
            Options o;
            c.setup(o);
            const Picture p = picture(c.width, c.height, 11u + static_cast<uint32_t>(c.height));
            Options serial = o;
            serial.workers = 1;
            const std::vector<uint8_t> expected = dither(p, serial);
            // Counts from 2 to 8 split the rows in even and uneven ways, and exceed the row count
            // for the pictures of 1, 2 and 3 rows.
            for (int workers = 2; workers <= 8; ++workers) {
                o.workers = workers;
                EXPECT_EQ(dither(p, o), expected) << c.name << ", " << workers << " workers" << build.label;
            }
        }
    }
    testing::useWidestDitherLoop();
}

} // namespace
} // namespace tavelo
