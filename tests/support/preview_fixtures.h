/*
 * Paints a repeatable test picture and wraps it in processing records. One pass over the pixels
 * writes the colours and both planes at the same index, so a plane entry describes the pixel it
 * was painted with. The default record takes the pixels and size from the photo, and the portrait
 * record starts from the default one and adds planes, a face rectangle and its own settings. The
 * noise comes from a fixed seed, so it repeats from run to run.
 */
#pragma once
// A small synthetic portrait (colour gradients, texture, a skin-coloured face
// with mouth, hair above it) with its planes, and records built around it.

#include "tavelo_shared/processing/eink_process_params.h"
#include "tests/support/default_photo_values.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tavelo::test {

struct SyntheticPhoto {
    Bytes pixels; // RGB or RGBA
    int width = 0;
    int height = 0;
    int channels = 3;
    Bytes skin; // codes: 1 skin, 4 mouth, 3 clothes
    Bytes hair;
};

// Needs at least 3 channels, as three colour bytes are written for each pixel; a fourth is filled
// with opaque alpha.
inline SyntheticPhoto syntheticPhoto(int width, int height, int channels = 3)
{
    SyntheticPhoto p;
    p.width = width;
    p.height = height;
    p.channels = channels;
    const std::size_t n = static_cast<std::size_t>(width) * height;
    p.pixels.resize(n * channels);
    p.skin.assign(n, 0);
    p.hair.assign(n, 0);
    // The shift-and-xor steps below would stay at zero for good if the seed were zero.
    uint32_t seed = 2463534242u;
    // Centre and radii of the face ellipse: a 100 x 100 photo gets centre (50, 45) and radii 22
    // and 20.
    const double cx = width * 0.5, cy = height * 0.45, rx = width * 0.22, ry = height * 0.2;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            const double noise = static_cast<double>(seed >> 27) - 16.0; // -16..15
            const double t = static_cast<double>(x) / width;
            const double v = 30.0 + 200.0 * y / height;
            double r = v * (0.5 + 0.5 * std::sin(6.283 * t)) + noise;
            double g = v * (0.5 + 0.5 * std::sin(6.283 * t + 2.1)) + noise;
            double b = v * (0.5 + 0.5 * std::sin(6.283 * t + 4.2)) + noise;
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            const double dx = (x - cx) / rx, dy = (y - cy) / ry;
            const double d = dx * dx + dy * dy;
            if (d < 1.0) {
                r = 214 + noise * 0.5;
                g = 160 + noise * 0.5;
                b = 130 + noise * 0.5;
                // The mouth is a small box inside the ellipse: at 100 x 100 it covers rows 55 to
                // 57 and columns 44 to 56.
                p.skin[i] = (dy > 0.45 && dy < 0.65 && std::fabs(dx) < 0.3) ? 4 : 1;
            } else if (d < 1.6 && dy < -0.2) {
                r = 60 + noise;
                g = 40 + noise;
                b = 25 + noise;
                p.hair[i] = 1;
            } else if (y > cy + ry * 1.3 && std::fabs(x - cx) < rx * 1.4) {
                // Reached only outside the face and hair, so clothes cannot overwrite them.
                r = 205 + noise * 0.5;
                g = 150 + noise * 0.5;
                b = 120 + noise * 0.5;
                p.skin[i] = 3;
            }
            uint8_t* px = p.pixels.data() + i * channels;
            // Noise can push a dark gradient below 0, and converting a negative double to uint8_t
            // is undefined, hence the clamp first.
            px[0] = static_cast<uint8_t>(std::clamp(r, 0.0, 255.0));
            px[1] = static_cast<uint8_t>(std::clamp(g, 0.0, 255.0));
            px[2] = static_cast<uint8_t>(std::clamp(b, 0.0, 255.0));
            if (channels == 4)
                px[3] = 255;
        }
    }
    return p;
}

// The values a default photo gets, over the synthetic photo.
inline EinkProcessParamsFields defaultFields(const SyntheticPhoto& photo)
{
    EinkProcessParamsFields f;
    applyDefaultPhotoValues(f);
    f.preDecodedRgba = photo.pixels;
    f.preDecodedWidth = photo.width;
    f.preDecodedHeight = photo.height;
    return f;
}

// Every portrait path at once: planes, faces, warm tone, dark-field mute,
// mouth hold, light denoise before clarity, sharpening, skin rose, gold.
inline EinkProcessParamsFields portraitFields(const SyntheticPhoto& photo)
{
    EinkProcessParamsFields f = defaultFields(photo);
    f.gamma = 1.35;
    f.denoise = 0.0;
    f.sharpness = 1.4;
    f.warmToneV2 = true;
    f.darkFieldMute = 0.6;
    f.skinRose = 0.5;
    f.hairGolden = 0.5;
    f.nearInkRamp = 10.0;
    f.skinPlane = photo.skin;
    f.skinPlaneWidth = photo.width;
    f.skinPlaneHeight = photo.height;
    f.hairPlane = photo.hair;
    f.hairPlaneWidth = photo.width;
    f.hairPlaneHeight = photo.height;
    // Matches the painted ellipse as fractions of the photo: left 0.5 - 0.22 = 0.28, top 0.45 -
    // 0.2 = 0.25, then twice each radius, 0.44 and 0.4. Change it together with the radii in
    // syntheticPhoto.
    f.faceRects = FaceRects{{0.28, 0.25, 0.44, 0.4}};
    return f;
}

} // namespace tavelo::test
