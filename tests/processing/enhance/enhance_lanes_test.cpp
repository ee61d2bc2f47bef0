// The lanes of the enhancement pass against enhancePixel itself,
// bit for bit, over a grid of colours and slider values that reach every
// branch the lanes fold into selects.
#include "tavelo_shared/processing/enhance/enhancement_lanes.h"
#include "tavelo_shared/processing/lanes/wide_lanes.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavelo {
namespace {

#if defined(TAVELO_ENHANCE_LANES)

// The reference result for one pixel. enhancePixel works on r, g and b in place and also receives
// the untouched input bytes; the result is then truncated, not rounded, so the lanes must truncate
// as well to match.
std::array<uint8_t, 3> scalarBytes(const EnhanceKernel& k, uint8_t r0, uint8_t g0, uint8_t b0, bool code2)
{
    PixelSite site;
    site.skinCode = code2 ? 2 : 0;
    double r = r0, g = g0, b = b0;
    enhancePixel(k, r, g, b, r0, g0, b0, site);
    return {truncToByte(r), truncToByte(g), truncToByte(b)};
}

struct Sliders {
    const char* name;
    double saturation, vibrance, contrast, brightness, warmth, paletteMapping;
    bool mostlyInLanes; // false: a pull past a half turn sends most groups back
};

TEST(EnhanceLanes, MatchEnhancePixelBitForBit)
{
    const Sliders cases[] = {
        {"default photo", 1.1, 0.1, 1.1, 1.0, -0.075, 0.3, true},
        {"neutral", 1.0, 0.0, 1.0, 1.0, 0.0, 0.0, true},
        {"strong pull, warm", 1.8, -0.4, 0.7, 1.2, 0.3, 1.0, true},
        {"muted, dark", 0.4, 0.6, 1.6, 0.8, -0.5, 0.6, true},
        {"pull past a half turn", 2.5, 1.0, 1.3, 1.0, 0.1, 40.0, false},
    };
    // Every 5th level per channel, each beside colours from elsewhere on the grid.
    std::vector<std::array<uint8_t, 3>> colours;
    // 52 levels per channel give 52 * 52 * 52 = 140608 colours.
    for (int r = 0; r <= 255; r += 5)
        for (int g = 0; g <= 255; g += 5)
            for (int b = 0; b <= 255; b += 5)
                colours.push_back({uint8_t(r), uint8_t(g), uint8_t(b)});
    // Both builds where the processor has AVX2; the SSE2 one alone elsewhere.
    for (const bool wide : {false, true}) {
        // The setting outlasts the call, so it applies to every slider case in this pass.
        allowWideLanes(wide);
        const char* build = wide ? " (AVX2 where present)" : " (SSE2)";
        for (const Sliders& s : cases) {
            EnhanceArgs args;
            args.saturation = s.saturation;
            args.vibrance = s.vibrance;
            args.contrast = s.contrast;
            args.brightness = s.brightness;
            args.warmth = s.warmth;
            args.paletteMapping = s.paletteMapping;
            const EnhanceKernel k = makeEnhanceKernel(args, EnhanceGlobals{}, false);
            // The comparison below means something only for a kernel the lanes accept.
            ASSERT_TRUE(enhanceLanesCover(k)) << s.name << build;
            std::size_t inLanes = 0;
            int mismatches = 0;
            // Ends the case after a handful of mismatches, so that one broken step does not flood
            // the log.
            for (std::size_t i = 0; i < colours.size() && mismatches < 5; i += 2) {
                uint8_t r0[kEnhanceLanes], g0[kEnhanceLanes], b0[kEnhanceLanes];
                bool code2[kEnhanceLanes];
                for (int j = 0; j < kEnhanceLanes; ++j) {
                    // The large stride puts unlike colours into one group, so its lanes can need
                    // different branches. For i = 0, j = 1 picks colour 7919, which is (10, 240,
                    // 75), beside black in lane 0. The remainder wraps the index at the end of the
                    // grid.
                    const auto& c = colours[(i + j * 7919) % colours.size()];
                    r0[j] = c[0], g0[j] = c[1], b0[j] = c[2];
                    // Marks pixels by position, so code 2 and code 0 can meet within one group.
                    code2[j] = (i + j) % 5 == 0;
                }
                uint8_t out[kEnhanceLanes][3];
                // A false return hands the whole group back to the scalar path. That is allowed,
                // so the group is skipped without counting as a mismatch, and its output is not
                // read.
                if (!enhanceLanes(k, r0, g0, b0, code2, out))
                    continue;
                ++inLanes;
                for (int j = 0; j < kEnhanceLanes; ++j) {
                    const auto want = scalarBytes(k, r0[j], g0[j], b0[j], code2[j]);
                    if (want != std::array<uint8_t, 3>{out[j][0], out[j][1], out[j][2]}) {
                        ++mismatches;
                        ADD_FAILURE() << s.name << build << ": (" << int(r0[j]) << ", " << int(g0[j]) << ", "
                                      << int(b0[j]) << ") gives " << int(out[j][0]) << ", " << int(out[j][1]) << ", "
                                      << int(out[j][2]) << " instead of " << int(want[0]) << ", " << int(want[1])
                                      << ", " << int(want[2]);
                    }
                }
            }
            // Guards against a test that passes because every group was handed back. Steps of 2
            // make 70304 groups, and more than 35152 of them, over half, must be computed in
            // lanes; the half-turn case needs just one.
            EXPECT_GT(inLanes, s.mostlyInLanes ? colours.size() / 4 : 0) << s.name << build;
        }
    }
    // Leaves wide lanes allowed for tests that run later in the same process.
    allowWideLanes(true);
}

TEST(EnhanceLanes, OtherStepsStayWithEnhancePixel)
{
    // Starts from default arguments and applies a single change, so a refusal can be traced to
    // that one setting.
    const auto covered = [](auto change) {
        EnhanceArgs args;
        change(args);
        return enhanceLanesCover(makeEnhanceKernel(args, EnhanceGlobals{}, false));
    };
    EXPECT_TRUE(covered([](EnhanceArgs&) {}));
    EXPECT_FALSE(covered([](EnhanceArgs& a) { a.shadows = 0.2; }));
    EXPECT_FALSE(covered([](EnhanceArgs& a) { a.whites = 0.1; }));
    EXPECT_FALSE(covered([](EnhanceArgs& a) { a.warmToneV2 = true; }));
    EXPECT_FALSE(covered([](EnhanceArgs& a) { a.exposure = 1.1; }));
    EXPECT_FALSE(covered([](EnhanceArgs& a) {
        // The hue value of 0.1 is well above the mixer's 0.001 threshold, so the mixer really is
        // active here.
        a.colorMixerHues = std::vector<double>(8, 0.1);
        a.colorMixerSaturations = std::vector<double>(8, 0.0);
        a.colorMixerLuminances = std::vector<double>(8, 0.0);
    }));
    EnhanceArgs plain;
    // The arguments are the defaults accepted above; the last parameter alone makes the lanes
    // decline.
    EXPECT_FALSE(enhanceLanesCover(makeEnhanceKernel(plain, EnhanceGlobals{}, true))) << "snapshot";
}

#endif

} // namespace
} // namespace tavelo
