// The enhancement pass: per-pixel steps with the exact arithmetic of the
// store, the panel and preview twins, and the band jobs.
#include "tavelo_shared/processing/enhance/enhancement.h"
#include "tavelo_shared/processing/enhance/enhancement_bands.h"
#include "tavelo_shared/processing/enhance/enhancement_pixels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace tavelo {
namespace {

// One pixel through the preview pass (no sharpening at 1 x 1 anyway).
Rgb enhanceOne(Rgb in, const EnhanceArgs& args, std::optional<uint8_t> skinCode = std::nullopt)
{
    const EinkImage img = EinkImage::fromBytes(Bytes{in.r, in.g, in.b}, 1, 1, 3);
    const Bytes skin{skinCode.value_or(0)};
    // The plane is passed only when a code is given, so a test can tell "no plane" from "a plane
    // holding 0".
    const EinkImage out = applyEnhancementsAdvanced(img, args, skinCode ? &skin : nullptr, nullptr, nullptr);
    return out.rgb(0, 0);
}

TEST(Enhancement, NeutralSlidersStillChangeSomePixels)
{
    const EnhanceArgs neutral;
    struct Case {
        const char* name;
        Rgb in;
        Rgb out;
    };
    // The contrast curve returns 1 as 0.9999999999999964; the store truncates.
    for (const Case c : {Case{"1 -> 0", {1, 1, 1}, {0, 0, 0}}, Case{"2 -> 1", {2, 2, 2}, {1, 1, 1}},
                         Case{"5 -> 4", {5, 5, 5}, {4, 4, 4}}, Case{"black stays", {0, 0, 0}, {0, 0, 0}},
                         Case{"white stays", {255, 255, 255}, {255, 255, 255}},
                         Case{"magenta is gamut-clipped", {255, 0, 255}, {180, 106, 180}},
                         Case{"cyan is gamut-clipped", {0, 255, 255}, {166, 210, 210}}}) {
        EXPECT_EQ(enhanceOne(c.in, neutral), c.out) << c.name;
    }
    // Pins the cause of the cases above: 1 / 255 - 0.5 loses low bits that adding 0.5 does not
    // bring back, and truncation turns the tiny loss into a whole level.
    EXPECT_EQ(contrastChannel(1, 0), 0.9999999999999964);
    // The teal depth acts on light teals even with every slider neutral.
    const Rgb teal = enhanceOne({160, 250, 240}, neutral);
    EXPECT_LT(teal.r, 150);
    EXPECT_LT(teal.g, 245);
}

TEST(Enhancement, LumaExactly128GetsNeitherShadowsNorHighlights)
{
    EnhanceArgs lifted;
    lifted.shadows = 0.5;
    lifted.highlights = 0.5;
    const EnhanceArgs neutral;
    // Both ramps are 0 at luma 128, so the lifted result has to match the neutral one. Comparing
    // with the neutral pass, not with 128, leaves the truncation out of the question.
    EXPECT_EQ(enhanceOne({128, 128, 128}, lifted), enhanceOne({128, 128, 128}, neutral));
    // At luma 100 the shadows add (28/128)^2 * 0.5 * 128, about 3.06; at 160 the highlights add
    // about 4.06. Both are enough to survive the truncating store.
    EXPECT_GT(enhanceOne({100, 100, 100}, lifted).r, enhanceOne({100, 100, 100}, neutral).r);
    EXPECT_GT(enhanceOne({160, 160, 160}, lifted).r, enhanceOne({160, 160, 160}, neutral).r);
}

TEST(Enhancement, BlacksSpareSkinEyesAndMouth)
{
    EnhanceArgs deep;
    deep.blacks = 0.5;
    const EnhanceArgs neutral;
    const Rgb dark{40, 40, 40};
    for (int code = 0; code <= 5; ++code) {
        // The same four codes as in the condition of the plain reference form; 0 and 3 are the
        // ones that darken.
        const bool spared = code == 1 || code == 2 || code == 4 || code == 5;
        const Rgb got = enhanceOne(dark, deep, static_cast<uint8_t>(code));
        // The neutral pass gets the same code, so any other rule that depends on the code cancels
        // out and only the blacks are compared.
        const Rgb plain = enhanceOne(dark, neutral, static_cast<uint8_t>(code));
        if (spared) {
            EXPECT_EQ(got, plain) << "code " << code;
        } else {
            // Luma 40 gives k = 56/96, so about 16.3 levels are taken off.
            EXPECT_LT(got.r, plain.r) << "code " << code;
        }
    }
}

TEST(Enhancement, SaturationNeverPassesFullHslSaturation)
{
    // (180, 100, 20) has HSL saturation 0.8: saturation 2 scales by 1/0.8, not 2.
    EnhanceArgs doubled;
    doubled.saturation = 2;
    // The mean is 100, so a scale of 1.25 turns 180 into 200 and 20 into 0. The expected colour
    // also goes through the neutral pass, to pick up the same curve loss and truncation.
    EXPECT_EQ(enhanceOne({180, 100, 20}, doubled), enhanceOne({200, 100, 0}, EnhanceArgs{}));
}

TEST(Enhancement, SnapshotRoundsWhileTheStoreTruncates)
{
    EnhanceArgs args;
    // 127.6 lies where the two conversions differ: the store cuts it to 127 and the snapshot
    // rounds it to 128.
    args.brightness = 1 + 0.6 / 128; // +0.6 on every channel
    const EinkImage img = EinkImage::fromBytes(Bytes{127, 127, 127}, 1, 1, 3);
    RgbPlanes snapshot(1, 1);
    const EinkImage out = applyEnhancementsAdvanced(img, args, nullptr, nullptr, &snapshot);
    EXPECT_EQ(out.rgb(0, 0), (Rgb{127, 127, 127}));
    EXPECT_EQ(snapshot.at(0), (Rgb{128, 128, 128}));
}

TEST(Enhancement, PaletteMappingPullsHueToTheInkAnchor)
{
    // Needs a colour that is not grey, as c is a divisor. Adding 6 before fmod keeps the red
    // sector from going negative.
    auto hueOf = [](double r, double g, double b) {
        const double mx = std::max({r, g, b});
        const double mn = std::min({r, g, b});
        const double c = mx - mn;
        double h = mx == r   ? 60 * std::fmod((g - b) / c + 6, 6.0)
                   : mx == g ? 60 * ((b - r) / c + 2)
                             : 60 * ((r - g) / c + 4);
        return h;
    };
    // Hue 220 goes all the way to the blue anchor at 240, lightness kept.
    Rgbd c = hslToRgb(220, 0.6, 0.5);
    paletteMapPixel(c[0], c[1], c[2], 1.0, false);
    // Hue 220 lies past the 210 to 216 ramp and is 20 from the blue anchor, so strength 1 covers
    // the whole distance.
    EXPECT_NEAR(hueOf(c[0], c[1], c[2]), 240, 1e-9);
    EXPECT_NEAR((std::max({c[0], c[1], c[2]}) + std::min({c[0], c[1], c[2]})) / 2, 127.5, 1e-9);
    // Hue 80 skips the yellow anchor (70..100) and heads for green at 105.
    c = hslToRgb(80, 0.6, 0.5);
    paletteMapPixel(c[0], c[1], c[2], 0.5, false);
    // The way from 80 to 105 is 25, and strength 0.5 covers 12.5 of it.
    EXPECT_NEAR(hueOf(c[0], c[1], c[2]), 92.5, 1e-9);
    // Cyans (150..210) are not moved; low chroma is skipped entirely.
    c = hslToRgb(180, 0.6, 0.5);
    paletteMapPixel(c[0], c[1], c[2], 1.0, false);
    EXPECT_NEAR(hueOf(c[0], c[1], c[2]), 180, 1e-9);
    Rgbd grey{120, 110, 105};
    paletteMapPixel(grey[0], grey[1], grey[2], 1.0, true);
    // Chroma is 15, below the limit of 20, so the function returns before any conversion and exact
    // equality holds.
    EXPECT_EQ(grey, (Rgbd{120, 110, 105}));
}

TEST(Enhancement, MixerListsMustComeTogether)
{
    EnhanceArgs args;
    // Hues alone are refused as an incomplete set. The next check keeps this list and adds the
    // other two, so there the short third list is the only thing wrong.
    args.colorMixerHues = std::vector<double>(8, 0.5);
    EXPECT_THROW(enhanceOne({200, 10, 10}, args), std::invalid_argument);
    args.colorMixerSaturations = std::vector<double>(8, 0.0);
    args.colorMixerLuminances = std::vector<double>(3, 0.0);
    EXPECT_THROW(enhanceOne({200, 10, 10}, args), std::out_of_range);
}

TEST(Enhancement, MixerActsThroughThePass)
{
    EnhanceArgs args;
    // A full hue slider in the first entry turns pure red by 30 degrees; the zeros elsewhere keep
    // saturation and lightness as they are.
    args.colorMixerHues = std::vector<double>{1, 0, 0, 0, 0, 0, 0, 0};
    args.colorMixerSaturations = std::vector<double>(8, 0.0);
    args.colorMixerLuminances = std::vector<double>(8, 0.0);
    // Red turned to orange (255, 127.5, 0); 127.5 survives the curve as 127.
    EXPECT_EQ(enhanceOne({255, 0, 0}, args), (Rgb{255, 127, 0}));
}

TEST(Enhancement, SkinShadowLiftActsOnSkinByTheGate)
{
    // 20 x 20: skin (code 1) everywhere but the last row; luma 100 -> gate 1.
    const int w = 20;
    const int h = 20;
    const EinkImage img = EinkImage::fromBytes(Bytes(static_cast<std::size_t>(w) * h * 3, 100), w, h, 3);
    Bytes skin(static_cast<std::size_t>(w) * h, 1);
    // The last row is the control: same colour, same picture, but no skin code, so the lift must
    // not reach it.
    std::fill(skin.end() - w, skin.end(), uint8_t{0});
    EnhanceArgs lift;
    lift.skinShadowLift = 0.5;
    const EinkImage out = applyEnhancementsAdvanced(img, lift, &skin, nullptr, nullptr);
    // The baseline gets the same skin plane, leaving the lift as the only difference between the
    // two pictures.
    const EinkImage plain = applyEnhancementsAdvanced(img, EnhanceArgs{}, &skin, nullptr, nullptr);
    // 100 + (1 - 100/128)^2 * 0.5 * 128 = 103.06 (after the curve's hair below 100).
    EXPECT_EQ(out.rgb(3, 3).r, 103);
    EXPECT_EQ(out.rgb(3, h - 1), plain.rgb(3, h - 1));

    // Bright skin (median 200) gets a gate of 0: nothing moves.
    const EinkImage bright = EinkImage::fromBytes(Bytes(static_cast<std::size_t>(w) * h * 3, 200), w, h, 3);
    const EinkImage brightOut = applyEnhancementsAdvanced(bright, lift, &skin, nullptr, nullptr);
    EXPECT_EQ(brightOut.rgb(3, 3), applyEnhancementsAdvanced(bright, EnhanceArgs{}, &skin, nullptr, nullptr).rgb(3, 3));
}

TEST(Enhancement, PlanesOfTheWrongSizeAreRejected)
{
    RgbPlanes planes(4, 4);
    // A 4 x 4 picture needs 16 entries, so 10 would be read past the end if the size were not
    // checked first.
    const Bytes shortSkin(10, 1);
    EXPECT_THROW(enhancementsArrays(planes, EnhanceArgs{}, &shortSkin, nullptr, nullptr), std::invalid_argument);
    RgbPlanes smallSnapshot(2, 2);
    EXPECT_THROW(enhancementsArrays(planes, EnhanceArgs{}, nullptr, nullptr, &smallSnapshot), std::invalid_argument);
}

// ---- Pictures for the twin and band checks ---------------------------------

struct Scene {
    int width = 0;
    int height = 0;
    EinkImage image;
    // makeScene fills skin and hair together or leaves both empty.
    std::optional<Bytes> skin;
    std::optional<Bytes> hair;
};

// The multiplication wraps modulo 2^32, which is well defined for unsigned values, so a seed gives
// the same scene on every platform. The shift drops the low bits, which repeat after short periods
// in a generator of this kind.
uint32_t nextRandom(uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// Random colours over a darkish, greyish field so the mute has work; the top
// `personRows` rows (and a bit of the next) are skin, a hair patch below.
Scene makeScene(int width, int height, int channels, int personRows, uint32_t seed)
{
    Scene s;
    s.width = width;
    s.height = height;
    Bytes px(static_cast<std::size_t>(width) * height * channels);
    uint32_t st = seed;
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
        // About a third of the pixels get any colour at all; the rest lie between 40 and 97 with
        // channel offsets of 0, 4 and 8.
        const bool vivid = nextRandom(st) % 3 == 0;
        for (int c = 0; c < 3; ++c) {
            px[i * channels + c] =
                static_cast<uint8_t>(vivid ? nextRandom(st) % 256 : 40 + nextRandom(st) % 50 + c * 4);
        }
        // Alpha changes from pixel to pixel and wraps at 256, so a band that mixed up its alpha
        // bytes would show in the byte comparison.
        if (channels == 4)
            px[i * channels + 3] = static_cast<uint8_t>(i * 7);
    }
    s.image = EinkImage::fromBytes(std::move(px), width, height, channels);
    if (personRows > 0) {
        Bytes skin(static_cast<std::size_t>(width) * height, 0);
        Bytes hair(skin.size(), 0);
        // The extra third of a row makes the person end in the middle of a row. With personRows
        // equal to the height the sum passes the end of the plane, hence the min.
        const std::size_t personEnd = std::min(skin.size(), static_cast<std::size_t>(personRows) * width + width / 3);
        // Mixes codes 1 to 4: pixel 1 gets 1, pixel 7 gets 2, pixel 11 gets 3, and multiples of 77
        // get 4.
        for (std::size_t i = 0; i < personEnd; ++i)
            skin[i] = static_cast<uint8_t>(1 + (i % 7 == 0 ? 1 : 0) + (i % 11 == 0 ? 2 : 0));
        // Leaves six rows between skin and hair and stops at the bottom edge, so a person filling
        // the picture has no hair rows. The columns need a width of at least 9.
        for (int y = personRows + 6; y < std::min(height, personRows + 12); ++y) {
            for (int x = 2; x < 9; ++x)
                hair[static_cast<std::size_t>(y) * width + x] = 1;
        }
        s.skin = std::move(skin);
        s.hair = std::move(hair);
    }
    return s;
}

// Gives nearly every step work to do, so a twin or a band that skips or reorders one should show
// up in the bytes. Sharpness stays at its default and is set by the test that wants it.
EnhanceArgs busyArgs()
{
    EnhanceArgs a;
    a.saturation = 1.3;
    a.vibrance = 0.4;
    a.contrast = 1.2;
    a.brightness = 1.05;
    a.warmth = 0.1;
    a.blacks = 0.2;
    a.whites = 0.3;
    a.brilliance = 0.2;
    a.shadows = 0.3;
    a.highlights = -0.2;
    a.paletteMapping = 0.6;
    a.warmToneV2 = true;
    a.darkFieldMute = 0.8;
    a.colorMixerHues = std::vector<double>{0.2, 0, -0.4, 0, 0.3, 0, 0, 0};
    a.colorMixerSaturations = std::vector<double>{0, 0.5, 0, 0, 0, -0.3, 0, 0};
    a.colorMixerLuminances = std::vector<double>{0, 0, 0, 0.2, 0, 0, 0, -0.5};
    return a;
}

// The pointer refers into the optional and is valid only as long as the scene lives; an empty
// optional becomes the null that stands for "no plane".
const Bytes* ptr(const std::optional<Bytes>& p) { return p ? &*p : nullptr; }

TEST(Enhancement, PanelAndPreviewTwinsGiveTheSameBytes)
{
    const Scene s = makeScene(48, 40, 3, 12, 7);
    EnhanceArgs args = busyArgs();
    args.sharpness = 0.6;
    RgbPlanes planes = readRgbPlanes(s.image);
    RgbPlanes planeSnap(s.width, s.height);
    // This twin overwrites its planes, while the other returns a new picture. That is why s.image
    // can still serve as the untouched original below.
    enhancementsArrays(planes, args, ptr(s.skin), ptr(s.hair), &planeSnap);

    RgbPlanes imageSnap(s.width, s.height);
    const EinkImage out = applyEnhancementsAdvanced(s.image, args, ptr(s.skin), ptr(s.hair), &imageSnap);
    const RgbPlanes fromImage = readRgbPlanes(out);
    EXPECT_EQ(planes.r, fromImage.r);
    EXPECT_EQ(planes.g, fromImage.g);
    EXPECT_EQ(planes.b, fromImage.b);
    EXPECT_EQ(planeSnap.r, imageSnap.r);
    EXPECT_EQ(planeSnap.b, imageSnap.b);
    // Two twins that both did nothing would agree as well, so the result must also differ from the
    // input.
    EXPECT_NE(planes.r, readRgbPlanes(s.image).r);
}

TEST(Enhancement, DarkFieldMuteGreysTheFieldOnly)
{
    const Scene s = makeScene(64, 48, 3, 20, 3);
    EnhanceArgs muted;
    muted.darkFieldMute = 1.0;
    const EinkImage a = applyEnhancementsAdvanced(s.image, muted, ptr(s.skin), ptr(s.hair), nullptr);
    const EinkImage b = applyEnhancementsAdvanced(s.image, EnhanceArgs{}, ptr(s.skin), ptr(s.hair), nullptr);
    // Asks the same helper for the person area, because closing can add pixels that neither the
    // skin nor the hair plane marks.
    const auto person = closedPersonPlane(ptr(s.skin), ptr(s.hair), s.width, s.height);
    ASSERT_TRUE(person);
    int fieldChanged = 0;
    double chromaA = 0;
    double chromaB = 0;
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            const Rgb pa = a.rgb(x, y);
            const Rgb pb = b.rgb(x, y);
            if ((*person)[static_cast<std::size_t>(y) * s.width + x]) {
                ASSERT_EQ(pa, pb) << x << "," << y;
            } else {
                fieldChanged += pa == pb ? 0 : 1;
                // The sum of largest minus smallest channel measures how colourful the field is;
                // the bytes are promoted to int, so nothing wraps.
                chromaA += std::max({pa.r, pa.g, pa.b}) - std::min({pa.r, pa.g, pa.b});
                chromaB += std::max({pb.r, pb.g, pb.b}) - std::min({pb.r, pb.g, pb.b});
            }
        }
    }
    // A minimum count keeps the chroma comparison from resting on a handful of pixels.
    EXPECT_GT(fieldChanged, 100);
    EXPECT_LT(chromaA, chromaB);
}

TEST(Enhancement, DarkFieldMapSeesThePersonRowsAlreadyEnhanced)
{
    // 32 x 16, one row of cells: grey person rows 0..7 above a dim, nearly
    // grey field. Brightened, the person rows lift the cell's mean luma from
    // about 80 to 112, so the map built at the first field pixel (row 8) is
    // about 0.85 where the picture as it came in would give 1.
    const int w = 32;
    const int h = 16;
    const Rgb person{100, 100, 100};
    const Rgb field{66, 60, 54};
    Bytes px;
    for (int i = 0; i < w * h; ++i) {
        const Rgb c = i < 8 * w ? person : field;
        px.insert(px.end(), {c.r, c.g, c.b});
    }
    const EinkImage img = EinkImage::fromBytes(std::move(px), w, h, 3);
    Bytes skin(static_cast<std::size_t>(w) * h, 0);
    std::fill(skin.begin(), skin.begin() + 8 * w, uint8_t{1});
    EnhanceArgs args;
    args.brightness = 1.5;
    args.darkFieldMute = 1.0;

    const EnhanceKernel k = makeEnhanceKernel(args, EnhanceGlobals{}, false);
    // Rebuilds one pixel of the pass by hand: mute first, then the kernel with the colour before
    // the mute as its entry colour, then the truncating store.
    auto enhanced = [&](Rgb c, double mapValue) {
        double r = c.r;
        double g = c.g;
        double b = c.b;
        muteDarkField(r, g, b, mapValue * args.darkFieldMute);
        PixelSite site;
        enhancePixel(k, r, g, b, c.r, c.g, c.b, site);
        return Rgb{truncToByte(r), truncToByte(g), truncToByte(b)};
    };
    // Person pixels are not muted, so their map value is 0. The result is in stored bytes, which
    // is what the map gets to read from the finished rows.
    const Rgb person2 = enhanced(person, 0);
    // The map of the picture with its top rows as given.
    auto mapWithTop = [&](Rgb top) {
        auto channel = [&](int c) {
            // c is captured by value because the returned lambda outlives the call to channel; a
            // reference to it would dangle.
            return [&, c](std::size_t i) {
                const Rgb p = i < static_cast<std::size_t>(8 * w) ? top : field;
                return c == 0 ? p.r : c == 1 ? p.g : p.b;
            };
        };
        return buildDarkFieldMap(w, h, channel(0), channel(1), channel(2));
    };
    const DarkFieldMap seen = mapWithTop(person2);
    const DarkFieldMap asGiven = mapWithTop(person);
    // If both maps led to the same bytes, the checks below could not tell which one the pass used.
    ASSERT_NE(enhanced(field, sampleDarkFieldMap(seen, 0, 8)), enhanced(field, sampleDarkFieldMap(asGiven, 0, 8)));

    const EinkImage out = applyEnhancementsAdvanced(img, args, &skin, nullptr, nullptr);
    RgbPlanes planes = readRgbPlanes(img);
    enhancementsArrays(planes, args, &skin, nullptr, nullptr);
    // The first field pixel, one in the middle and the last corner; both twins must use the map
    // seen at row 8.
    for (const auto& [x, y] : {std::pair{0, 8}, std::pair{17, 12}, std::pair{31, 15}}) {
        const Rgb want = enhanced(field, sampleDarkFieldMap(seen, x, y));
        EXPECT_EQ(out.rgb(x, y), want) << x << "," << y;
        EXPECT_EQ(planes.at(static_cast<std::size_t>(y) * w + x), want) << x << "," << y;
    }
    EXPECT_EQ(out.rgb(5, 3), person2);
}

// The band executor's steps, with one thread per band.
EinkImage enhanceInBands(const Scene& s, const EnhanceArgs& args, int bands, RgbPlanes* snapshot)
{
    EinkImage img = s.image.copy();
    // The setup takes hair before skin, the calls below skin before hair. Both are pointers of the
    // same type, so a swap would compile.
    EnhanceGlobals globals = enhanceSetup(img, args, ptr(s.hair), ptr(s.skin));
    const int prefix = enhanceSerialPrefixRows(globals, s.width, s.height, args.darkFieldMute);
    // Must run before the jobs are cut: it enhances the rows above the first field pixel and
    // leaves the mute map in globals, which a band cannot build for itself.
    enhanceRows(img, 0, prefix, globals, args, ptr(s.skin), ptr(s.hair), snapshot, 0);
    const int remaining = s.height - prefix;
    std::vector<EnhanceBandJob> jobs;
    for (int i = 0; i < bands; ++i) {
        // Neighbouring bands share a bound, so no row is lost or done twice: 10 rows in 3 bands
        // give 0 to 3, 3 to 6 and 6 to 10.
        const int a = prefix + remaining * i / bands;
        const int b = prefix + remaining * (i + 1) / bands;
        // All jobs are cut before any result is stitched back, so every cut reads the picture in
        // the same state.
        jobs.push_back(cutEnhanceBandJob(img, globals, args, ptr(s.skin), ptr(s.hair), snapshot, a, b - a));
    }
    // Sized before the threads start and not resized afterwards; each thread writes only its own
    // slot, so no lock is needed.
    std::vector<EnhanceBandOut> outs(jobs.size());
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // i is captured by value, since the loop changes it while the thread may still be
        // starting.
        workers.emplace_back([&, i] { outs[i] = enhanceBandRun(std::move(jobs[i])); });
    }
    // Every thread has to finish before stitching, which reads outs and writes img and the
    // snapshot.
    for (auto& w : workers)
        w.join();
    for (const auto& out : outs)
        stitchEnhanceBandOut(img, snapshot, out);
    return img;
}

TEST(EnhancementBands, OneToEightBandsGiveTheSerialBytes)
{
    struct Variant {
        const char* name;
        int personRows;
        double mute;
        int channels;
    };
    // These choose different serial prefixes: up to the first field pixel, one row without planes,
    // and none with the mute off or no field at all. The first also carries alpha.
    for (const Variant v : {Variant{"field pixel mid-picture", 11, 0.8, 4}, Variant{"no planes, mute on", 0, 0.8, 3},
                            Variant{"mute off", 11, 0.0, 3}, Variant{"all person", 48, 0.8, 3}}) {
        const Scene s = makeScene(40, 48, v.channels, v.personRows, 11);
        EnhanceArgs args = busyArgs();
        args.darkFieldMute = v.mute;
        RgbPlanes serialSnap(s.width, s.height);
        const EinkImage serial = applyEnhancementsAdvanced(s.image, args, ptr(s.skin), ptr(s.hair), &serialSnap);
        for (int bands = 1; bands <= 8; ++bands) {
            RgbPlanes snap(s.width, s.height);
            const EinkImage banded = enhanceInBands(s, args, bands, &snap);
            // Stops here on a size mismatch, because std::equal reads as many bytes from serial as
            // banded has.
            ASSERT_EQ(banded.byteCount(), serial.byteCount());
            EXPECT_TRUE(std::equal(banded.data(), banded.data() + banded.byteCount(), serial.data()))
                << v.name << ", " << bands << " bands";
            EXPECT_EQ(snap.r, serialSnap.r) << v.name << ", " << bands << " bands";
            EXPECT_EQ(snap.g, serialSnap.g) << v.name << ", " << bands << " bands";
            EXPECT_EQ(snap.b, serialSnap.b) << v.name << ", " << bands << " bands";
        }
    }
}

TEST(EnhancementBands, SerialPrefixEndsAtTheFirstFieldPixelsRow)
{
    EnhanceGlobals g;
    // Index 1250 is row 2 at width 600, so rows 0 to 2 are serial and the prefix is 3 rows.
    g.personPlane = Bytes(600u * 10, 1);
    (*g.personPlane)[1250] = 0;
    EXPECT_EQ(enhanceSerialPrefixRows(g, 600, 10, 0.5), 3);
    // With no mute there is no map to wait for, so even a picture with field pixels can be split
    // from row 0.
    EXPECT_EQ(enhanceSerialPrefixRows(g, 600, 10, 0.0), 0);
    (*g.personPlane)[1250] = 1;
    EXPECT_EQ(enhanceSerialPrefixRows(g, 600, 10, 0.5), 0);                // all person: no map needed
    EXPECT_EQ(enhanceSerialPrefixRows(EnhanceGlobals{}, 600, 10, 0.5), 1); // no plane: pixel 0 builds it
}

TEST(EnhancementBands, ABandNeverBuildsItsOwnMap)
{
    const Scene s = makeScene(16, 16, 3, 0, 5);
    EnhanceArgs args;
    args.darkFieldMute = 1.0;
    const EnhanceGlobals globals = enhanceSetup(s.image, args, nullptr, nullptr);
    // Cuts rows 8 to 15 without the serial prefix, so globals hold no map although every pixel is
    // field. The job must throw, as a map made from its own rows would differ from the serial one.
    EnhanceBandJob job = cutEnhanceBandJob(s.image, globals, args, nullptr, nullptr, nullptr, 8, 8);
    EXPECT_THROW(enhanceBandRun(std::move(job)), std::logic_error);
}

} // namespace
} // namespace tavelo
