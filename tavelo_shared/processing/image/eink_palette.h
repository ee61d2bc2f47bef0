#pragma once
// The panel's six inks (index order black, white, yellow, red, blue, green),
// their colour tables, the process-wide measured inks with the palette
// derived from them, and the shared colour-space helpers.

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace tavelo {

enum InkIndex : int { kInkBlack = 0, kInkWhite = 1, kInkYellow = 2, kInkRed = 3, kInkBlue = 4, kInkGreen = 5 };
inline constexpr int kInkCount = 6;

using InkRow = std::array<int, 3>;
using InkTable = std::array<InkRow, kInkCount>;
using RelativeRow = std::array<double, 3>;
using RelativePalette = std::array<RelativeRow, kInkCount>;

inline constexpr InkTable kDefaultMeasuredInks = {{
    {31, 34, 38},
    {185, 199, 201},
    {193, 187, 30},
    {98, 32, 30},
    {35, 63, 142},
    {53, 86, 58},
}};
// Error colours of the colour inks; preview paint without the Spectra palette.
inline constexpr InkTable kLumConservePalette = {{
    {25, 30, 33},
    {232, 232, 232},
    {239, 222, 68},
    {178, 19, 24},
    {33, 87, 186},
    {18, 95, 32},
}};
// What the ditherers compare against.
inline constexpr InkTable kPureInks = {{
    {0, 0, 0},
    {255, 255, 255},
    {255, 255, 0},
    {255, 0, 0},
    {0, 0, 255},
    {0, 255, 0},
}};
inline constexpr InkTable kLumConserveTargets = {{
    {53, 58, 66},
    {192, 197, 193},
    {188, 175, 66},
    {142, 63, 52},
    {106, 143, 185},
    {94, 124, 86},
}};

// The measured inks and their relative palette, taken together so a run
// sees a consistent pair.
struct InkCalibration {
    InkTable measuredInks = kDefaultMeasuredInks;
    RelativePalette panelRelativePalette{};
};

// The process-wide calibration as it stands now (or the calling thread's
// pinned copy, see below). Cheap enough to call per pixel.
InkCalibration currentInkCalibration();
InkTable measuredInks();
RelativePalette panelRelativePalette();

// Pins a calibration for the calling thread while it lives: every read above
// on this thread returns the pinned copy, so a run keeps the inks it started
// with even when setMeasuredInks is called meanwhile. A run pins once at its
// start (and each band worker pins the run's copy). Nests; not copyable.
class PinnedInkCalibration
{
public:
    explicit PinnedInkCalibration(InkCalibration calibration = currentInkCalibration());
    ~PinnedInkCalibration();
    PinnedInkCalibration(const PinnedInkCalibration&) = delete;
    PinnedInkCalibration& operator=(const PinnedInkCalibration&) = delete;

    const InkCalibration& calibration() const { return _calibration; }

private:
    InkCalibration _calibration;
    const InkCalibration* _previous;
};

// Replaces the process-wide measured inks (and the derived palette) at once,
// visible to every run that starts afterwards. Values are clamped to 0..255
// since they are painted. std::invalid_argument "six inks of three channels,
// got [[..], ..]" for another shape; nothing changes then.
void setMeasuredInks(const std::vector<std::vector<int>>& inks);

// Each ink scaled so the white row becomes 255 per channel (neither rounded
// nor clamped).
RelativePalette relativeInks(const InkTable& inks);

// Error colour of an ink. Strength 0 gives the plain row; a positive strength
// shifts a colour ink's luma toward its target. std::out_of_range for an
// index outside 0..5.
RelativeRow lumConservePalette(int index, double strength);

struct Oklab {
    double L = 0;
    double a = 0;
    double b = 0;
};

// sRGB on 0..255 (not clamped; odd-symmetric for negatives) to Oklab.
Oklab oklab(double r, double g, double b);

struct RgbF {
    double r = 0;
    double g = 0;
    double b = 0;
};

// Pulls an over-bright colour toward a light grey so (r - g) + b and
// (g + b) - r stay within 255.
RgbF gamutClip(double r, double g, double b);

} // namespace tavelo
