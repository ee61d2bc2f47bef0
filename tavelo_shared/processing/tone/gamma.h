#pragma once
// Luminance gamma: each pixel's luma goes through t^exponent while its hue and
// saturation ratios stay; the mouth hold blends a milder gamma back in where
// its weights say so.

#include "tavelo_shared/processing/image/eink_image.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavelo {

// Gamma within this of 1 counts as neutral.
inline constexpr double kGammaEpsilon = 0.01;
// The gamma the mouth region keeps.
inline constexpr double kMouthGamma = 1.2;

// 1 / min(gamma, mouthGamma): the exponent the mouth keeps.
inline double mouthInverse(double gamma, double mouthGamma = kMouthGamma)
{
    return 1.0 / (gamma < mouthGamma ? gamma : mouthGamma);
}

// One pixel's new luma: 255 * t^exponent blended toward 255 * t^mouthExponent
// by weight / 255 (weight 0 = no hold). t = luma / 255.
double gammaLuma(double t, double exponent, uint8_t weight, double mouthExponent);

// The three planes of pixelCount bytes, in place, truncating. weights (may be
// null) holds pixelCount mouth-hold weights.
void gammaArrays(Bytes& r, Bytes& g, Bytes& b, std::size_t pixelCount, const Bytes* weights, double exponent,
                 double mouthExponent);
// The image form of the previews; weights whose length is not width * height
// are ignored.
EinkImage applyGamma(EinkImage image, const Bytes* weights, double gamma, double mouthGamma = kMouthGamma);

// applyGamma shared out over bands of rows of one picture: fill the powers
// table first (its key ranges on any threads), then map each band's rows of
// `source` into the same rows of `target` (width * channels bytes a row;
// the source's own bytes when it has no padding). The bytes are applyGamma's.
class GammaBands
{
public:
    // Luma sums 299 r + 587 g + 114 b run from 0 to this - 1.
    static constexpr int kKeys = 255000 + 1;

    // `weights`: the picture's mouth-hold weights (width * height bytes) or null.
    GammaBands(const uint8_t* weights, double gamma, double mouthGamma = kMouthGamma);
    ~GammaBands();

    void fill(int firstKey, int endKey);
    void rows(const EinkImage& source, uint8_t* target, int firstRow, int endRow) const;

private:
    class Powers;
    std::unique_ptr<Powers> _powers; // null when every pixel takes the exact path
    const uint8_t* _weights;
    double _exponent;
    double _mouthExponent;
};

} // namespace tavelo
