/*
 * Keeps the ink calibration for the whole process and offers colour helpers for palette work. A
 * replacement is built in full, swapped into a slot under a mutex and announced by a generation
 * counter. Readers compare that counter with their thread's own copy, so the lock is taken just
 * when something changed. A pinned calibration overrides both for its thread until the pin is
 * destroyed.
 */
#include "tavelo_shared/processing/image/eink_palette.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>

namespace tavelo {

namespace {

// A function-local static is created on first use, so calls during the start-up of other
// translation units work too.
std::mutex& calibrationMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Held behind a pointer so readers copy under the lock and work unlocked.
std::shared_ptr<const InkCalibration>& calibrationSlot()
{
    static std::shared_ptr<const InkCalibration> slot = [] {
        auto initial = std::make_shared<InkCalibration>();
        initial->measuredInks = kDefaultMeasuredInks;
        initial->panelRelativePalette = relativeInks(kDefaultMeasuredInks);
        return std::shared_ptr<const InkCalibration>(std::move(initial));
    }();
    return slot;
}

std::shared_ptr<const InkCalibration> loadCalibration()
{
    // The lock covers the pointer copy alone; the calibration behind it is const and needs none.
    std::lock_guard lock(calibrationMutex());
    return calibrationSlot();
}

// Bumped after every replacement; readers keep a per-thread copy of the
// current value and refetch it only when the generation moved.
std::atomic<uint64_t> g_generation{1};
thread_local uint64_t t_generation = 0;
thread_local std::shared_ptr<const InkCalibration> t_cached;
// Not owned: it points into a living PinnedInkCalibration on this thread.
thread_local const InkCalibration* t_pinned = nullptr;

const InkCalibration& readCalibration()
{
    if (t_pinned)
        return *t_pinned;
    // The generation is read before the value. If a replacement slips in between, the newer value
    // is stored under the older number and fetched once more next time; the reverse order could
    // keep a stale value. The returned reference holds until a later refetch on this thread, so
    // the getters copy from it at once.
    const uint64_t generation = g_generation.load(std::memory_order_acquire);
    if (!t_cached || t_generation != generation) {
        t_cached = loadCalibration();
        t_generation = generation;
    }
    return *t_cached;
}

std::string inksText(const std::vector<std::vector<int>>& inks)
{
    std::string text = "[";
    for (std::size_t i = 0; i < inks.size(); ++i) {
        if (i)
            text += ", ";
        text += "[";
        for (std::size_t c = 0; c < inks[i].size(); ++c) {
            if (c)
                text += ", ";
            text += std::to_string(inks[i][c]);
        }
        text += "]";
    }
    return text + "]";
}

inline double srgbToLinear(double x)
{
    if (x < 0)
        return -srgbToLinear(-x);
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}

inline double signedCbrt(double x)
{
    // pow with a fractional exponent gives NaN for a negative base, so the sign is taken off and
    // put back.
    constexpr double kThird = 1.0 / 3.0;
    return x >= 0 ? std::pow(x, kThird) : -std::pow(-x, kThird);
}

inline double luma(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

} // namespace

RelativePalette relativeInks(const InkTable& inks)
{
    RelativePalette out{};
    const InkRow& white = inks[kInkWhite];
    for (int i = 0; i < kInkCount; ++i) {
        for (int c = 0; c < 3; ++c) {
            // Scales so that white becomes 255: with a white of 200, an ink value of 100 becomes
            // 127.5. The floor of 1 prevents division by zero.
            out[i][c] = static_cast<double>(inks[i][c]) * 255.0 / std::max(white[c], 1);
        }
    }
    return out;
}

// Takes both tables from one snapshot. The two getters below read separately, so a replacement
// between them can pair old inks with a new palette.
InkCalibration currentInkCalibration() { return readCalibration(); }
InkTable measuredInks() { return readCalibration().measuredInks; }
RelativePalette panelRelativePalette() { return readCalibration().panelRelativePalette; }

// Pins nest: the earlier pin is remembered and put back on destruction. They must therefore end in
// reverse order, on the thread that made them.
PinnedInkCalibration::PinnedInkCalibration(InkCalibration calibration)
    : _calibration(std::move(calibration)), _previous(t_pinned)
{
    t_pinned = &_calibration;
}

PinnedInkCalibration::~PinnedInkCalibration() { t_pinned = _previous; }

void setMeasuredInks(const std::vector<std::vector<int>>& inks)
{
    bool shapeOk = inks.size() == static_cast<std::size_t>(kInkCount);
    for (const auto& row : inks)
        shapeOk = shapeOk && row.size() == 3;
    if (!shapeOk)
        throw std::invalid_argument("six inks of three channels, got " + inksText(inks));

    // Built and clamped before the lock is taken, so readers never meet a half-filled table.
    auto next = std::make_shared<InkCalibration>();
    for (int i = 0; i < kInkCount; ++i) {
        for (int c = 0; c < 3; ++c)
            next->measuredInks[i][c] = std::clamp(inks[i][c], 0, 255);
    }
    next->panelRelativePalette = relativeInks(next->measuredInks);
    std::shared_ptr<const InkCalibration> published(std::move(next));
    // Declared after `published`, the lock is released first, and the old calibration swapped into
    // that pointer is let go outside it. The counter moves after the swap, so a reader that sees
    // the new number finds the new value.
    std::lock_guard lock(calibrationMutex());
    calibrationSlot().swap(published);
    g_generation.fetch_add(1, std::memory_order_release);
}

RelativeRow lumConservePalette(int index, double strength)
{
    if (index < 0 || index >= kInkCount) {
        throw std::out_of_range("ink index " + std::to_string(index) + " is outside 0..5");
    }
    const InkRow& row = kLumConservePalette[index];
    RelativeRow out = {static_cast<double>(row[0]), static_cast<double>(row[1]), static_cast<double>(row[2])};
    if (strength > 0.0 && index != kInkBlack && index != kInkWhite) {
        const InkRow& target = kLumConserveTargets[index];
        // The luma weights add up to 1, so adding k to all three channels shifts the luma by
        // exactly k. Strength 1 reaches the target's luma, 0.5 goes half way. The result is not
        // clamped and may leave 0 to 255.
        const double k = strength * (luma(target[0], target[1], target[2]) - luma(row[0], row[1], row[2]));
        for (double& v : out)
            v += k;
    }
    return out;
}

// Takes sRGB on a 0 to 255 scale: linearised, mixed into cone responses, cube-rooted, then mixed
// into lightness and two colour axes. White gives about 1, 0, 0.
Oklab oklab(double r, double g, double b)
{
    const double lr = srgbToLinear(r / 255.0);
    const double lg = srgbToLinear(g / 255.0);
    const double lb = srgbToLinear(b / 255.0);
    const double l = signedCbrt(0.4122214708 * lr + 0.5363325363 * lg + 0.0514459929 * lb);
    const double m = signedCbrt(0.2119034982 * lr + 0.6806995451 * lg + 0.1073969566 * lb);
    const double s = signedCbrt(0.0883024619 * lr + 0.2817188376 * lg + 0.6299787005 * lb);
    return {
        0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
        1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
        0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s,
    };
}

// Limits r - g + b and g + b - r to 255 by blending towards a grey. For a grey both sums equal f,
// so a blend t moves d to d + (f - d) * t, which is 255 at t = (d - 255) / (d - f). For 0, 200,
// 200: e = 400, f = 174.64, t = 0.643, giving about 112.4, 183.7, 183.7.
RgbF gamutClip(double r, double g, double b)
{
    const double d = (r - g) + b;
    const double e = (g + b) - r;
    if (d <= 255 && e <= 255)
        return {r, g, b};
    const double y = luma(r, g, b);
    const double f = y + (255 - y) * 0.3; // a grey 30 % of the way to white
    double t = 0;
    if (d > 255 && d - f > 0.001)
        t = (d - 255) / (d - f);
    // The larger t satisfies both limits, as more blending keeps moving a sum towards f.
    if (e > 255 && e - f > 0.001)
        t = std::max(t, (e - 255) / (e - f));
    if (t <= 0)
        return {r, g, b};
    t = std::min(t, 1.0);
    return {r + (f - r) * t, g + (f - g) * t, b + (f - b) * t};
}

} // namespace tavelo
