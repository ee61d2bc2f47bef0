#pragma once
// The preview's second ditherer: serpentine error diffusion over the six inks
// whose three weights (right, down-back, down) follow the pixel's brightness
// (Ostromoukhov's variable coefficients). Chooses inks like the other
// ditherers: weighted RGB distance, hue penalties, a dark-field penalty and a
// snap zone without diffusion. Deterministic; never split into bands.

#include "tavelo_shared/processing/dither/dither_inputs.h"
#include "tavelo_shared/processing/image/eink_image.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tavelo {

// (right, down-back, down), summing to 1.
using OstroWeights = std::array<double, 3>;
using OstroTable = std::array<OstroWeights, 128>;

// The 128-level table interpolated between the published key levels.
OstroTable buildOstroTable();
// The table, built on first use and constant afterwards.
const OstroTable& ostroWeights();

// One ink index (0..5; 0 and 1 in black-and-white) per pixel, row-major.
// The image's R, G, B are read (alpha ignored); an empty image gives none.
// Of the inputs it reads black and white, warm tone, dark-field mute, error
// diffusion and the near-ink ramp and snap.
std::vector<int32_t> ostromoukhovDither(const EinkImage& image, const DitherInputs& inputs);

} // namespace tavelo
