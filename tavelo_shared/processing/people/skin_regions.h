#pragma once
// Skin found by colour alone: connected skin regions on a grid of 8 x 8 blocks
// with their lift towards each region's own colour, and the skin gate the
// ditherers receive (segmentation skin plane, else a mask grown from faces).

#include "tavelo_shared/processing/eink_process_params.h"
#include "tavelo_shared/processing/image/eink_image.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace tavelo {

// A channel of a pixel index (y * width + x) as a 0..255 value.
using ChannelAccessor = std::function<double(std::size_t)>;

// Skin-region classes of the class map.
enum SkinRegionClass : uint8_t {
    kSkinRegionOutside = 0,
    kSkinRegionSkin = 1,
    kSkinRegionDark = 2, // luma below 90
    kSkinRegionSaturatedRed = 3,
};

// What buildSkinRegions finds. Mean arrays are indexed by region id
// (1..regionCount, entry 0 unused).
struct SkinRegions {
    Bytes classMap;  // one SkinRegionClass per pixel
    Bytes regionIds; // 0 outside the region blocks, else 1..254
    std::vector<double> meanR;
    std::vector<double> meanG;
    std::vector<double> meanB;
    int regionCount() const { return static_cast<int>(meanR.size()) - 1; }
};

// Strict and wide skin colour tests.
bool isSkinGamut(int r, int g, int b);
bool isSkinGamutLoose(int r, int g, int b);

// Regions of connected skin blocks in the snapshot planes; none when no
// component is large enough.
std::optional<SkinRegions> buildSkinRegions(const Bytes& sR, const Bytes& sG, const Bytes& sB, int width, int height);

// Pulls region skin in the working planes towards its region's mean colour,
// lifts plain skin slightly and halves the colour of saturated red.
void applySkinRegionLift(Bytes& r, Bytes& g, Bytes& b, const Bytes& sR, const Bytes& sG, const Bytes& sB,
                         const SkinRegions& regions, std::size_t pixelCount);

// The ditherer's skin gate: the skin plane when given, else the face skin mask
// grown from the face rectangles (working pixels) when the record has faces,
// else none. The planes overload reads the given working planes directly.
std::optional<Bytes> skinRegionGate(const EinkProcessParams& params, const Bytes* skinPlane, const FaceRects* faceRects,
                                    int width, int height, const ChannelAccessor& red, const ChannelAccessor& green,
                                    const ChannelAccessor& blue);
std::optional<Bytes> skinRegionGate(const EinkProcessParams& params, const Bytes* skinPlane, const FaceRects* faceRects,
                                    int width, int height, const Bytes& r, const Bytes& g, const Bytes& b);

// 0/1 mask of smooth skin grown from the face rectangles; none without a seed.
std::optional<Bytes> buildFaceSkinMask(int width, int height, const ChannelAccessor& red, const ChannelAccessor& green,
                                       const ChannelAccessor& blue, const FaceRects& faceRects);
std::optional<Bytes> buildFaceSkinMask(int width, int height, const Bytes& r, const Bytes& g, const Bytes& b,
                                       const FaceRects& faceRects);

} // namespace tavelo
