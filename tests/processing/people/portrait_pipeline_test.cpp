/*
 * Puts one photo through EinkProcessorCore::processSync twice, first without and then with skin,
 * hair and face data, and judges the runs by their log lines and output bytes. portraitPlanes
 * derives the planes from the photo's own pixels and portraitParams packs them into the
 * parameters. A log sink appends every line to one shared list, so the list has to be emptied
 * before each run and its findings read before the next clear.
 */
#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/people/skin_regions.h"
#include "tests/support/test_photos.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace tavelo {
namespace {

std::vector<std::string>& capturedLines()
{
    // A function-level static, because the sink is a plain function pointer that carries no state
    // of its own.
    static std::vector<std::string> lines;
    return lines;
}

void captureLine(std::string_view line) { capturedLines().emplace_back(line); }

bool logged(const std::string& prefix)
{
    // rfind with position 0 can match only at the start of the line, so this is a starts-with
    // test.
    for (const std::string& line : capturedLines())
        if (line.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// Face box of the photo as fractions, and planes drawn from it: skin-coloured
// pixels in the box are skin, dark pixels just above it hair, and everything
// below the shoulders clothes.
constexpr FaceRect kFace = {0.31, 0.10, 0.22, 0.30};

struct Planes {
    Bytes skin;
    Bytes hair;
};

Planes portraitPlanes(const EinkImage& photo)
{
    const int w = photo.width(), h = photo.height();
    Planes planes{Bytes(static_cast<std::size_t>(w) * h, 0), Bytes(static_cast<std::size_t>(w) * h, 0)};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Rgb c = photo.rgb(x, y);
            const double fx = double(x) / w, fy = double(y) / h;
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            // Half-open on both axes: the box covers fx 0.31 up to 0.53 and fy 0.10 up to 0.40.
            // The clothes branch below starts at 0.6, so it cannot meet the face.
            const bool inFace =
                fx >= kFace[0] && fx < kFace[0] + kFace[2] && fy >= kFace[1] && fy < kFace[1] + kFace[3];
            if (inFace && isSkinGamut(c.r, c.g, c.b))
                planes.skin[i] = 1;
            else if (fy > 0.6)
                planes.skin[i] = 3;
            const double luma = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
            // The band reaches 0.04 into the face box, down to fy 0.14. A pixel there may be set
            // in both planes.
            if (fx >= kFace[0] && fx < kFace[0] + kFace[2] && fy < kFace[1] + 0.04 && luma < 70)
                planes.hair[i] = 1;
        }
    }
    return planes;
}

EinkProcessParams portraitParams(const EinkImage& photo, bool withPlanes)
{
    EinkProcessParamsFields f;
    const EinkImage rgb = photo.toRgb();
    f.preDecodedRgba.assign(rgb.data(), rgb.data() + rgb.byteCount());
    f.preDecodedWidth = rgb.width();
    f.preDecodedHeight = rgb.height();
    f.clarity = 0.3;
    f.warmToneV2 = true;
    f.skinRose = 0.4;
    if (withPlanes) {
        Planes planes = portraitPlanes(rgb);
        f.skinPlane = std::move(planes.skin);
        f.skinPlaneWidth = rgb.width();
        f.skinPlaneHeight = rgb.height();
        f.hairPlane = std::move(planes.hair);
        f.hairPlaneWidth = rgb.width();
        f.hairPlaneHeight = rgb.height();
        f.faceRects = FaceRects{kFace};
    }
    return EinkProcessParams(f);
}

TEST(PortraitPipeline, AstronautWithSkinPlaneAndFacesRunsThePortraitPath)
{
    const std::optional<EinkImage> photo = testing::loadTestPng("astronaut.png");
    ASSERT_TRUE(photo) << "input photo missing: " << testing::testPhotoPath("astronaut.png");

    static std::mutex once;
    std::lock_guard lock(once);
    capturedLines().clear();
    EinkProcessorCore::setLogSink(&captureLine);
    const Bytes plain = EinkProcessorCore::processSync(portraitParams(*photo, false));
    // Read now, because the next clear discards the lines of the plain run.
    const bool plainFolded = logged("[EinkCore] bare skin folded") || logged("[EinkCore] scalp fuzz");
    capturedLines().clear();
    const Bytes portrait = EinkProcessorCore::processSync(portraitParams(*photo, true));
    // Detached before the assertions, since a failing ASSERT returns at once and would leave the
    // sink installed.
    EinkProcessorCore::setLogSink(nullptr);

    ASSERT_EQ(portrait.size(), 960000u);
    ASSERT_EQ(plain.size(), 960000u);
    EXPECT_FALSE(plainFolded);
    // The folds examined the planes and said what they did.
    EXPECT_TRUE(logged("[EinkCore] scalp fuzz folded into skin: ") || logged("[EinkCore] hair kept: "));
    EXPECT_TRUE(logged("[EinkCore] Clarity applied: 0.30"));
    EXPECT_TRUE(logged("[EinkCore] Surface smoothing: 1.00"));
    // warmToneV2 keeps snapshot planes, on which the face is a skin region.
    EXPECT_TRUE(logged("[EinkCore] 👤 Skin region policy active"));
    // The person is kept out of the smoothing and the skin plane gates the skin rose.
    EXPECT_NE(portrait, plain);
}

} // namespace
} // namespace tavelo
