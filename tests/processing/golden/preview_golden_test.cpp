// The bytes of the preview filters and of whole previews for fixed pictures
// and settings, pinned by hash: speed work on these stages must not move a
// single output byte. Each case hashes everything its stage writes.
#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/enhance/enhancement.h"
#include "tavelo_shared/processing/filters/clarity.h"
#include "tavelo_shared/processing/filters/denoise.h"
#include "tavelo_shared/processing/filters/sharpening.h"
#include "tavelo_shared/processing/filters/surface_smoothing.h"
#include "tavelo_shared/processing/lanes/wide_lanes.h"
#include "tavelo_shared/processing/preview/eink_preview.h"
#include "tavelo_shared/processing/preview/eink_processor_basic.h"
#include "tavelo_shared/processing/stage_inputs.h"
#include "tests/support/default_photo_values.h"
#include "tests/support/dither_loop_builds.h"
#include "tests/support/golden_hash.h"
#include "tests/support/xorshift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace tavelo {
namespace {

// The golden hash, also over planes and the rows of an image.
struct Hash : testing::GoldenHash {
    using GoldenHash::add;
    // The planes go in one after the other, so exchanging two channels changes the hash. The using
    // declaration above is needed because an add declared here would otherwise hide the inherited
    // ones.
    Hash& add(const RgbPlanes& p)
    {
        GoldenHash::add(p.r).add(p.g).add(p.b);
        return *this;
    }
    Hash& add(const EinkImage& image)
    {
        // Row by row, with exactly width times channels bytes each, so the hash covers pixel bytes
        // alone. The size itself is not hashed.
        for (int y = 0; y < image.height(); ++y)
            GoldenHash::add(image.row(y), static_cast<std::size_t>(image.width()) * image.channels());
        return *this;
    }
};

const auto hex = testing::hexLiteral;

// Smooth gradients with faint grain (where surface smoothing acts), a band of
// coarse grain (where it must not), saturated discs, a skin-toned oval and a
// pale teal patch.
RgbPlanes generatedPlanes(int w, int h, uint32_t seed)
{
    RgbPlanes p(w, h);
    testing::XorShift32 random{seed};
    // The remainder has 2 * reach + 1 values centred on zero: reach 3 gives -3 to 3 and reach 24
    // gives -24 to 24.
    auto grain = [&](int reach) {
        return static_cast<int>(random.next() % static_cast<uint32_t>(2 * reach + 1)) - reach;
    };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double fx = double(x) / w, fy = double(y) / h;
            // The background stays between 28 and 228, so even the coarse grain of 24 cannot push
            // it into clipping there.
            double r = 40 + 180 * fx, g = 60 + 150 * fy, b = 128 + 100 * std::sin(5.0 * fx + 2.0 * fy);
            if (std::hypot(fx - 0.3, fy - 0.3) < 0.12)
                r = 230, g = 40, b = 30;
            if (std::hypot(fx - 0.7, fy - 0.62) < 0.1)
                r = 30, g = 60, b = 200;
            if (std::hypot((fx - 0.5) * 1.4, fy - 0.8) < 0.1)
                r = 215, g = 160, b = 130;
            if (fx > 0.75 && fy < 0.2)
                r = 150, g = 200, b = 196;
            // Either branch takes exactly one random number, so the sequence stays in step with
            // the pixels. Moving the band would change the grain inside it and nothing after it.
            const int n = (fy > 0.45 && fy < 0.55) ? grain(24) : grain(3);
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            p.r[i] = static_cast<uint8_t>(std::clamp(int(r) + n, 0, 255));
            p.g[i] = static_cast<uint8_t>(std::clamp(int(g) + n, 0, 255));
            p.b[i] = static_cast<uint8_t>(std::clamp(int(b) + n, 0, 255));
        }
    }
    return p;
}

// Turns planes into an interleaved image of 3 or 4 channels, so the image forms of the filters can
// run on the same kind of picture as the plane forms.
EinkImage imageOf(const RgbPlanes& p, int channels)
{
    Bytes bytes(p.pixelCount() * channels);
    for (std::size_t i = 0; i < p.pixelCount(); ++i) {
        bytes[i * channels] = p.r[i];
        bytes[i * channels + 1] = p.g[i];
        bytes[i * channels + 2] = p.b[i];
        // The alpha changes from pixel to pixel and wraps, so pixel 37 gets 259 - 256 = 3. A
        // filter that drops, shifts or flattens alpha therefore moves the hash.
        if (channels == 4)
            bytes[i * channels + 3] = static_cast<uint8_t>(i * 7);
    }
    return EinkImage::fromBytes(std::move(bytes), p.width, p.height, channels);
}

// Skin codes 1 and 2 in the oval, clothes below it; hair in a strip above.
void personPlanes(int w, int h, Bytes& skin, Bytes& hair)
{
    // assign() replaces whatever the caller's planes held. The hair plane copies its size from the
    // skin plane, so this order matters.
    skin.assign(static_cast<std::size_t>(w) * h, 0);
    hair.assign(skin.size(), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double fx = double(x) / w, fy = double(y) / h;
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            // The same oval as in generatedPlanes(), so the codes lie on skin-toned pixels. The
            // part above 0.78 gets code 2 and the rest code 1.
            if (std::hypot((fx - 0.5) * 1.4, fy - 0.8) < 0.1)
                skin[i] = fy < 0.78 ? 2 : 1;
            else if (fy > 0.93 && std::fabs(fx - 0.5) < 0.15)
                skin[i] = 3;
            // The strip ends at 0.69 and the oval starts at 0.70, so hair and skin do not overlap.
            if (fy > 0.66 && fy < 0.69 && std::fabs(fx - 0.5) < 0.06)
                hair[i] = 1;
        }
    }
}

// Smooths a generated picture in place and returns the hash of the result. The person planes are
// passed both together or not at all.
uint64_t surfaceSmoothHash(int w, int h, bool withPlanes)
{
    RgbPlanes p = generatedPlanes(w, h, 7);
    Bytes skin, hair;
    personPlanes(w, h, skin, hair);
    // Taken before the call because the smoothing overwrites the planes. If nothing changed, the
    // pinned hash would only describe the generated picture, so the check below fails in that
    // case.
    const uint64_t before = Hash().add(p).h;
    surfaceSmoothArrays(p.r, p.g, p.b, w, h, withPlanes ? &hair : nullptr, withPlanes ? &skin : nullptr);
    const uint64_t after = Hash().add(p).h;
    EXPECT_NE(after, before) << "the picture gives the smoothing nothing to do";
    return after;
}

// One hash over both forms: the planes with a skin plane, then an RGBA image of another seed
// without one. A change in either form moves it, but the hash alone doesn't tell which.
uint64_t clarityHash(int w, int h, double amount)
{
    RgbPlanes p = generatedPlanes(w, h, 11);
    Bytes skin, hair;
    personPlanes(w, h, skin, hair);
    clarityArrays(p.r, p.g, p.b, w, h, &skin, amount);
    return Hash().add(p).add(applyClarity(imageOf(generatedPlanes(w, h, 12), 4), nullptr, amount)).h;
}

// As for clarity, both forms share one hash. The second amount and the skin plane go to the plane
// form only, so planeAmount has no part in the image half.
uint64_t denoiseHash(int w, int h, double amount, double planeAmount)
{
    RgbPlanes p = generatedPlanes(w, h, 13);
    Bytes skin, hair;
    personPlanes(w, h, skin, hair);
    denoiseArrays(p.r, p.g, p.b, w, h, amount, &skin, planeAmount);
    return Hash().add(p).add(applyDenoise(imageOf(generatedPlanes(w, h, 14), 4), amount)).h;
}

// The common starting point of the enhancement and preview cases; a change in the shared photo
// values moves both groups.
EinkProcessParamsFields toneFields()
{
    EinkProcessParamsFields f;
    applyDefaultPhotoValues(f);
    return f;
}

// The panel twin over planes, then the preview twin over an image of the same picture.
uint64_t enhanceHash(int w, int h, int channels, const std::function<void(EinkProcessParamsFields&)>& tweak)
{
    EinkProcessParamsFields f = toneFields();
    // The tweak runs after the defaults and before the parameters are built, so its values win and
    // reach the arguments below.
    tweak(f);
    const EinkProcessParams params(f);
    // The face box is in pixels here: for 600 x 800 it starts at (240, 560) and measures 120 x
    // 160. It surrounds the skin oval.
    const EnhanceArgs args = enhanceArgsFrom(params, FaceRects{{w * 0.4, h * 0.7, w * 0.2, h * 0.2}});
    Bytes skin, hair;
    personPlanes(w, h, skin, hair);
    Hash hash;
    RgbPlanes planes = generatedPlanes(w, h, 17);
    // A second output of the stage, hashed along with the picture so that a change visible only in
    // the snapshot is caught as well.
    RgbPlanes snapshot(w, h);
    enhancementsArrays(planes, args, &skin, &hair, &snapshot);
    hash.add(planes).add(snapshot);
    RgbPlanes previewSnapshot(w, h);
    hash.add(
        applyEnhancementsAdvanced(imageOf(generatedPlanes(w, h, 18), channels), args, &skin, &hair, &previewSnapshot));
    return hash.add(previewSnapshot).h;
}

// Sets up a preview of an RGBA photo. The pixel bytes are copied into the fields, so the local
// image may go out of scope.
EinkProcessParamsFields previewFields(int w, int h, double scale)
{
    EinkProcessParamsFields f = toneFields();
    const EinkImage photo = imageOf(generatedPlanes(w, h, 21), 4);
    f.preDecodedRgba.assign(photo.data(), photo.data() + photo.byteCount());
    f.preDecodedWidth = w;
    f.preDecodedHeight = h;
    f.isPreview = true;
    f.previewScale = scale;
    return f;
}

// Reads the size of the decoded photo from the fields, so it must be called after previewFields();
// the planes then match the photo pixel for pixel.
void withPlanes(EinkProcessParamsFields& f)
{
    Bytes skin, hair;
    personPlanes(f.preDecodedWidth, f.preDecodedHeight, skin, hair);
    f.skinPlane = std::move(skin);
    f.skinPlaneWidth = f.preDecodedWidth;
    f.skinPlaneHeight = f.preDecodedHeight;
    f.hairPlane = std::move(hair);
    f.hairPlaneWidth = f.preDecodedWidth;
    f.hairPlaneHeight = f.preDecodedHeight;
    // The box of enhanceHash() again, but as fractions of the photo rather than pixels.
    f.faceRects = FaceRects{{0.4, 0.7, 0.2, 0.2}};
}

// Takes the fields by value, so they can be moved into the parameters without touching the
// caller's set.
uint64_t previewHash(EinkProcessParamsFields f)
{
    const PreviewPixels pixels = processPreviewPixelsSync(EinkProcessParams(std::move(f)));
    return Hash().add(pixels.rgba).h;
}

// Unlike a table of settings, each case carries a complete function that builds its own picture
// and returns the hash, so stages with different signatures fit in one list.
struct GoldenCase {
    const char* name;
    std::function<uint64_t()> run;
    uint64_t hash;
};

class PreviewGolden : public ::testing::Test
{
protected:
    // Done once for the suite, before the first test runs.
    static void SetUpTestSuite() { EinkProcessorCore::setLogSink(nullptr); }
};

TEST_F(PreviewGolden, FilterBytesStayIdentical)
{
    const std::vector<GoldenCase> cases = {
        {"surface smoothing, panel size, with person planes", [] { return surfaceSmoothHash(1200, 1600, true); },
         0x882e5efae7db7ab1ull},
        {"surface smoothing, 600 x 800, no planes", [] { return surfaceSmoothHash(600, 800, false); },
         0x621cb6f9ede9de07ull},
        {"surface smoothing, odd size", [] { return surfaceSmoothHash(901, 677, true); }, 0xbc1f55af651ac979ull},
        {"clarity, even radius", [] { return clarityHash(1200, 700, 0.35); }, 0x48d8b0c5f2895196ull},
        {"clarity, odd radius, softening", [] { return clarityHash(800, 600, -0.5); }, 0x5bdee66a87b59804ull},
        {"clarity, smallest radius", [] { return clarityHash(300, 97, 0.8); }, 0xec90172a2373a322ull},
        {"denoise with a plane", [] { return denoiseHash(640, 480, 0.8, 1.2); }, 0xd7d4febda7aba8c4ull},
        {"denoise, light", [] { return denoiseHash(333, 211, 0.3, 0.0); }, 0x8e059ddf374bb602ull},
        {"enhancement, default values, RGB", [] { return enhanceHash(600, 800, 3, [](auto&) {}); },
         0x3bf888796a57318dull},
        {"enhancement, tone sliders and mixer, RGBA",
         [] {
             // The settings reach both the plane form and the image form, since enhanceHash()
             // builds one set of arguments for the two.
             return enhanceHash(480, 640, 4, [](EinkProcessParamsFields& f) {
                 f.shadows = 0.3;
                 f.highlights = -0.2;
                 f.brilliance = 0.2;
                 f.blacks = 0.1;
                 f.whites = -0.1;
                 f.brightness = 1.05;
                 f.sharpness = 1.4;
                 f.colorMixerHues = std::vector<double>{0.2, -0.1, 0, 0.3, 0, -0.4, 0.1, 0};
                 f.colorMixerSaturations = std::vector<double>{0.5, 0, -0.3, 0, 0.2, 0, 0, -0.5};
                 f.colorMixerLuminances = std::vector<double>{0, 0.2, 0, -0.2, 0, 0.3, -0.1, 0};
             });
         },
         0x71c75065be8f0c82ull},
        {"enhancement, warm tone and dark-field mute",
         [] {
             return enhanceHash(500, 700, 3, [](EinkProcessParamsFields& f) {
                 f.warmToneV2 = true;
                 f.darkFieldMute = 0.6;
                 f.saturation = 1.6;
                 f.vibrance = 0.5;
             });
         },
         0x3b183b7ac2ad983cull},
        {"sharpening",
         [] {
             RgbPlanes p = generatedPlanes(400, 300, 19);
             // The plane form runs at 1.6 and the image form at 1.3 on another picture, so this
             // case pins two strengths with one hash.
             sharpeningArrays(p, 1.6);
             return Hash().add(p).add(applySharpening(imageOf(generatedPlanes(400, 300, 20), 4), 1.3)).h;
         },
         0x1ea68b53c36502b5ull},
    };
    // The pixel stages' AVX2 builds (where present), then their SSE2 ones.
    for (const bool wide : {true, false}) {
        // Both builds are held to the same hash, so a wide path that rounds differently fails here
        // even if its result looks right.
        allowWideLanes(wide);
        for (const GoldenCase& c : cases)
            EXPECT_EQ(hex(c.run()), hex(c.hash)) << c.name << (wide ? "" : ", SSE2");
    }
    // The switch stays as last set, so it is turned on again for later tests.
    allowWideLanes(true);
}

TEST_F(PreviewGolden, PreviewBytesStayIdentical)
{
    const std::vector<GoldenCase> cases = {
        {"default photo, previewScale 1", [] { return previewHash(previewFields(1300, 1700, 1.0)); },
         0xad1d98955b4bd48aull},
        {"default photo, previewScale 2", [] { return previewHash(previewFields(1200, 1600, 2.0)); },
         0x6640c4ba8bc1c481ull},
        {"landscape, previewScale 1.5",
         [] {
             EinkProcessParamsFields f = previewFields(1600, 1200, 1.5);
             f.isLandscape = true;
             return previewHash(f);
         },
         0xcfa7fae4535e4ad2ull},
        {"portrait values with planes",
         [] {
             EinkProcessParamsFields f = previewFields(1200, 1600, 2.0);
             // Adds the planes to a photo already in place. The assignments after it change only
             // tone and colour fields.
             withPlanes(f);
             f.gamma = 1.35;
             f.denoise = 0.0;
             f.sharpness = 1.4;
             f.warmToneV2 = true;
             f.darkFieldMute = 0.6;
             f.skinRose = 0.5;
             f.hairGolden = 0.5;
             return previewHash(f);
         },
         0xe6816a1d5496c5feull},
        {"basic processor, preview and panel",
         [] {
             EinkProcessParamsFields f = previewFields(1200, 1600, 1.0);
             f.clarity = -0.3;
             f.denoise = 0.0;
             f.autoWhiteBalance = true;
             f.useBasicProcessor = true;
             // Both calls below read these parameters, so the preview and the panel output come
             // from identical settings.
             const EinkProcessParams params(f);
             // The preview pixels go in first and the panel bytes after them; the order is part of
             // the pinned value.
             return Hash().add(processPreviewPixelsSync(params).rgba).add(EinkProcessorBasic::processSync(params)).h;
         },
         0xe1782ff24cb9f6fdull},
    };
    // The pixel stages' AVX2 builds (where present) with the ditherer's
    // AVX-512 loop, then with its AVX2 loop, then the SSE2 stages with the
    // portable loop.
    for (const testing::DitherLoopBuild& build : testing::kDitherLoopBuilds) {
        // The pixel stages follow the flag of the loop build, so the portable loop runs together
        // with the SSE2 stages.
        const bool wide = build.avx2;
        allowWideLanes(wide);
        testing::useDitherLoop(build);
        for (const GoldenCase& c : cases)
            EXPECT_EQ(hex(c.run()), hex(c.hash)) << c.name << (wide ? "" : ", SSE2") << build.label;
    }
    allowWideLanes(true);
    testing::useWidestDitherLoop();
}

// Surface smoothing's splatting and slicing also have an AVX2 build, picked
// where the machine has it: the portable build must give the same bytes.
TEST_F(PreviewGolden, SurfaceSmoothingPortableBuildStaysIdentical)
{
    // Surface smoothing has a switch of its own, apart from allowWideLanes(), and this test turns
    // off just that one.
    allowWideSurfaceSmoothing(false);
    // These three values repeat the surface smoothing entries of FilterBytesStayIdentical. If the
    // expected bytes ever change on purpose, both places have to change together.
    EXPECT_EQ(hex(surfaceSmoothHash(1200, 1600, true)), hex(0x882e5efae7db7ab1ull));
    EXPECT_EQ(hex(surfaceSmoothHash(600, 800, false)), hex(0x621cb6f9ede9de07ull));
    EXPECT_EQ(hex(surfaceSmoothHash(901, 677, true)), hex(0xbc1f55af651ac979ull));
    allowWideSurfaceSmoothing(true);
}

} // namespace
} // namespace tavelo
