#pragma once
// Black-and-white mode (grey with a stretched, gently S-shaped tone curve, run
// just before dithering) and the depixel steps for portraits.

#include "tavelo_shared/processing/image/eink_image.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tavelo {

// Output grey for an input grey given the stretch bounds low < high:
// 45 % linear stretch and 55 % smoothstep, rounded to 0..255.
uint8_t blackAndWhiteTone(int grey, int low, int high);

// The three planes (n pixels each) become the grey picture. The stretch runs
// between the greys that cut 2 % off either end; a picture without such a
// range (one grey, or almost all pure white) keeps its greys unstretched.
void toLuminanceArrays(Bytes& r, Bytes& g, Bytes& b, std::size_t n);

// The same on an image's pixels (alpha kept).
EinkImage toLuminanceImage(EinkImage image);

// Median grey (0..255) of the member pixels, or -1 when there is none.
int planeMedianLum(std::size_t n, const std::function<bool(std::size_t)>& inPlane,
                   const std::function<double(std::size_t)>& lumAt);

// 1 where the skin plane holds 1 or the hair plane is non-zero, else 0;
// none when both planes are absent.
std::optional<Bytes> depixelDenoisePlane(const Bytes* skinPlane, const Bytes* hairPlane, std::size_t n);

// Pulls the skin's luma towards the skin median by `depixel` (0 changes
// nothing). Returns the line to log ("[EinkCore] depixel ...") or none when
// neither plane has a member pixel.
std::optional<std::string> depixelContrastArrays(Bytes& r, Bytes& g, Bytes& b, std::size_t n, const Bytes* skinPlane,
                                                 const Bytes* hairPlane, double depixel);
std::optional<std::string> depixelContrastImage(EinkImage& image, const Bytes* skinPlane, const Bytes* hairPlane,
                                                double depixel);

} // namespace tavelo
