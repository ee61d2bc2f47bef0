// Clarity, denoise and surface smoothing written out plainly, one pixel at a
// time with the arithmetic in the order the filters define it, and checked
// bit for bit against the fast forms: planes and images, with the AVX2
// builds on and off.
#include "tavelo_shared/processing/filters/clarity.h"
#include "tavelo_shared/processing/filters/denoise.h"
#include "tavelo_shared/processing/filters/surface_smoothing.h"
#include "tavelo_shared/processing/lanes/wide_lanes.h"

#include "tests/support/filter_fixtures.h"
#include "tests/support/xorshift.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace tavelo {
namespace {

using test::at;

// Soft colour gradients with faint grain (where smoothing and denoise act),
// a noisy textured block, and a hard-edged bright bar.
RgbPlanes scene(int w, int h, uint32_t seed)
{
    RgbPlanes p(w, h);
    // The grain comes from one seeded generator drawn in row order, so the same size and seed give
    // the same picture; an added draw or a changed loop order shifts the grain of the pixels after
    // it.
    testing::XorShift32 grain{seed};
    auto next = [&] { return grain.next(); };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double v = 40.0 + 150.0 * x / w + 50.0 * y / h + static_cast<double>(next() % 7) - 3.0;
            if (x > w / 5 && x < w / 3 && y > h / 4 && y < h / 2)
                v += static_cast<double>(next() % 81) - 40.0;
            if (y > h * 2 / 3 && y < h * 2 / 3 + 6)
                v = 250.0;
            const auto clampByte = [](double c) { return static_cast<uint8_t>(std::clamp(c, 0.0, 255.0)); };
            const std::size_t i = at(p, x, y);
            p.r[i] = clampByte(v + 12.0);
            p.g[i] = clampByte(v);
            p.b[i] = clampByte(v - 18.0 + static_cast<double>(next() % 3));
        }
    }
    return p;
}

float lumaF(const RgbPlanes& p, std::size_t i)
{
    // Summed in double and then rounded to float. The denoise and smoothing references build on
    // this rounded value; a luma kept in double could move a result across a threshold or a
    // truncation step.
    return static_cast<float>(0.299 * p.r[i] + 0.587 * p.g[i] + 0.114 * p.b[i]);
}

void referenceClarity(RgbPlanes& p, const Bytes* skin, double a)
{
    const int w = p.width, h = p.height;
    const int r = std::max(3, static_cast<int>(std::lround(w / 150.0)));
    if (h <= 2 * r || w <= 2 * r)
        return;
    const RgbPlanes before = p;
    Bytes* planes[3] = {&p.r, &p.g, &p.b};
    const Bytes* olds[3] = {&before.r, &before.g, &before.b};
    for (int c = 0; c < 3; ++c) {
        for (int y = r; y < h - r; ++y) {
            for (int x = r; x < w - r; ++x) {
                long long sum = 0;
                int count = 0;
                for (int dy = -r; dy <= r; dy += 2) {
                    for (int dx = -r; dx <= r; dx += 2) {
                        if (dx == 0 && dy == 0)
                            continue;
                        sum += (*olds[c])[static_cast<std::size_t>(y + dy) * w + x + dx];
                        ++count;
                    }
                }
                const int v = (*olds[c])[static_cast<std::size_t>(y) * w + x];
                const double d = v - static_cast<double>(sum) / count;
                double boost = d * a * 2.5;
                // Only code 2 escapes the damping. Elsewhere the boost follows d * exp(-(d /
                // 32)^2), which is largest near d = 23 and then falls away, so medium texture
                // gains most and hard edges little.
                if (!(skin && (*skin)[static_cast<std::size_t>(y) * w + x] == 2))
                    boost *= std::exp(-((d / 32) * (d / 32)));
                (*planes[c])[static_cast<std::size_t>(y) * w + x] = truncToByte(v + boost);
            }
        }
    }
}

void referenceDenoise(RgbPlanes& p, double a, const Bytes* plane, double planeAmount)
{
    const int w = p.width, h = p.height;
    // Without a plane planeAmount is ignored, so an amount below 0.01 then leaves the picture
    // alone. With a plane and planeAmount 1 the pass runs even at amount 0, with strength 0.5 on
    // the plane and 0 elsewhere.
    const double planeStrength = plane ? std::clamp(planeAmount * 0.5, 0.0, 1.0) : 0.0;
    if (a < 0.01 && planeStrength <= 0)
        return;
    const double strength = std::clamp(a * 0.5, 0.0, 1.0);
    const double personStrength = std::max(strength, planeStrength);
    std::vector<float> L(p.pixelCount());
    for (std::size_t i = 0; i < L.size(); ++i)
        L[i] = lumaF(p, i);
    const RgbPlanes before = p;
    for (int y = 1; y < h - 1; ++y) {
        for (int x = 1; x < w - 1; ++x) {
            const std::size_t i = at(p, x, y);
            const double c = L[i];
            // The centre counts itself, so count is at least 1, and a pixel with no neighbour
            // closer than 30 gets its own luma as the mean and a ratio of 1.
            double sum = c;
            int count = 1;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    if (dx == 0 && dy == 0)
                        continue;
                    const double v = L[at(p, x + dx, y + dy)];
                    if (std::abs(v - c) < 30) {
                        sum += v;
                        ++count;
                    }
                }
            }
            const double s = plane && (*plane)[i] != 0 ? personStrength : strength;
            const double target = c + (sum / count - c) * s;
            // All three channels are scaled by one ratio, which changes the brightness and keeps
            // the colour balance up to truncation. At c = 0 there is nothing to divide by, so
            // black stays black.
            const double ratio = c > 0 ? target / c : 1.0;
            p.r[i] = truncToByte(before.r[i] * ratio);
            p.g[i] = truncToByte(before.g[i] * ratio);
            p.b[i] = truncToByte(before.b[i] * ratio);
        }
    }
}

// Horizontal then vertical sliding window cut to the plane; sums in doubles.
std::vector<float> referenceBoxMean(const std::vector<float>& in, int w, int h, int n)
{
    // Each pass divides by the number of cells that really lie inside the plane. In a row of 5
    // with n = 1 the first and last cells average 2 values and the others 3.
    std::vector<float> across(in.size());
    std::vector<float> out(in.size());
    for (int y = 0; y < h; ++y) {
        const float* row = in.data() + static_cast<std::size_t>(y) * w;
        double sum = 0;
        for (int i = 0; i <= std::min(n, w - 1); ++i)
            sum += row[i];
        for (int i = 0; i < w; ++i) {
            across[static_cast<std::size_t>(y) * w + i] =
                static_cast<float>(sum / (std::min(w - 1, i + n) - std::max(0, i - n) + 1));
            // Slides the window to the next cell. The sum is carried along instead of rebuilt, so
            // its rounding can depend on this order, add first and then subtract; the bit-for-bit
            // comparison relies on it.
            if (i + n + 1 <= w - 1)
                sum += row[i + n + 1];
            if (i - n >= 0)
                sum -= row[i - n];
        }
    }
    for (int x = 0; x < w; ++x) {
        const auto v = [&](int y) { return across[static_cast<std::size_t>(y) * w + x]; };
        double sum = 0;
        for (int i = 0; i <= std::min(n, h - 1); ++i)
            sum += v(i);
        for (int i = 0; i < h; ++i) {
            out[static_cast<std::size_t>(i) * w + x] =
                static_cast<float>(sum / (std::min(h - 1, i + n) - std::max(0, i - n) + 1));
            if (i + n + 1 <= h - 1)
                sum += v(i + n + 1);
            if (i - n >= 0)
                sum -= v(i - n);
        }
    }
    return out;
}

void referenceSmooth(RgbPlanes& p, const Bytes* hair, const Bytes* skin)
{
    const int W = p.width, H = p.height;
    const std::size_t n = p.pixelCount();
    // Lengths are given for a short side of 1200 and scaled from there, never below 1. At 301 x
    // 257 the scale is 0.214, so 7 becomes 1 and 8 becomes 2.
    const double scale = std::min(W, H) / 1200.0;
    const auto scaled = [&](double len) { return std::max(1, static_cast<int>(std::lround(len * scale))); };

    std::vector<float> L(n), L2(n);
    for (std::size_t i = 0; i < n; ++i) {
        L[i] = lumaF(p, i);
        L2[i] = static_cast<float>(static_cast<double>(L[i]) * L[i]);
    }
    const std::vector<float> mean = referenceBoxMean(L, W, H, scaled(7));
    const std::vector<float> meanSq = referenceBoxMean(L2, W, H, scaled(7));
    std::vector<float> weight(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double m = mean[i];
        // Mean of squares minus squared mean can come out slightly negative through float
        // rounding; without the max, sqrt would then give NaN.
        const double variance = std::max(0.0, meanSq[i] - m * m);
        // The weight is 1 up to a standard deviation of 5 and 0 from 12 on, with a smooth step
        // between: 8.5 gives v = 0.5 and weight 0.5. Flat areas are smoothed, strong texture and
        // edges aren't.
        const double v = std::clamp((12 - std::sqrt(variance)) / 7, 0.0, 1.0);
        weight[i] = static_cast<float>(v * v * (3 - 2 * v));
    }
    if (hair || skin) {
        std::vector<float> mask(n);
        for (std::size_t i = 0; i < n; ++i)
            mask[i] = (skin && (*skin)[i]) || (hair && (*hair)[i]) ? 1.0f : 0.0f;
        // A mean above 0 means at least one person pixel inside the window, so the cut reaches
        // scaled(8) pixels past the planes: at panel scale one hair pixel clears a 17 x 17 square.
        const std::vector<float> near = referenceBoxMean(mask, W, H, scaled(8));
        for (std::size_t i = 0; i < n; ++i)
            if (near[i] > 0)
                weight[i] = 0;
    }

    const int cell = scaled(8);
    const int gw = (W + cell - 1) / cell, gh = (H + cell - 1) / cell;
    std::array<float, 256> table{};
    for (int d = 0; d <= 42; ++d)
        table[d] = static_cast<float>(std::exp(-0.5 * (d / 14.0) * (d / 14.0)));
    // One coarse grid per luma level, 23 levels 12 apart from 0 to 264, which leaves a level above
    // 255 for the interpolation at the end. wgrid collects weights and sgrid weights times luma,
    // so sgrid / wgrid is a mean luma.
    std::vector<std::vector<float>> wgrid(23, std::vector<float>(static_cast<std::size_t>(gw) * gh));
    std::vector<std::vector<float>> sgrid = wgrid;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const std::size_t i = at(p, x, y);
            const double w = weight[i];
            if (!(w > 0))
                continue;
            const double l = L[i];
            const std::size_t c = static_cast<std::size_t>(y / cell) * gw + x / cell;
            // The level range is rounded outwards and the distance test trims it. Luma 100 gives k
            // = 4 to 12; levels 4 (48) and 12 (144) are 52 and 44 away and drop out, leaving 5 to
            // 11.
            const int kLo = std::max(0, static_cast<int>(std::floor((l - 42) / 12)));
            const int kHi = std::min(22, static_cast<int>(std::ceil((l + 42) / 12)));
            for (int k = kLo; k <= kHi; ++k) {
                const double dist = std::abs(l - 12 * k);
                if (dist > 42)
                    continue;
                const double wt = table[static_cast<int>(std::lround(dist))] * w;
                wgrid[k][c] = static_cast<float>(wgrid[k][c] + wt);
                sgrid[k][c] = static_cast<float>(sgrid[k][c] + wt * l);
            }
        }
    }
    // A box of width sqrt(4 s^2 + 1) applied three times spreads with standard deviation s; here s
    // is 40 scaled pixels counted in cells, and t is half that width. At panel scale s = 5, the
    // width is 10.05 and t = 5.
    const int t =
        std::max(1, static_cast<int>(std::lround(std::sqrt(4 * (40 * scale / cell) * (40 * scale / cell) + 1) / 2)));
    for (int k = 0; k < 23; ++k) {
        for (int pass = 0; pass < 3; ++pass) {
            // Weights and sums need the same blur, or their quotient would no longer be a mean
            // luma.
            wgrid[k] = referenceBoxMean(wgrid[k], gw, gh, t);
            sgrid[k] = referenceBoxMean(sgrid[k], gw, gh, t);
        }
    }

    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const std::size_t i = at(p, x, y);
            const double w = weight[i];
            if (!(w > 0))
                continue;
            const double l = L[i];
            // Positions are measured from cell centres: with cell 8, pixels 0 to 7 centre on 3.5,
            // so x = 12 lies at 1.0625, just past the centre of cell 1. Clamping makes pixels
            // beyond the outermost centres take the edge cell's value.
            const double gy = std::clamp((y + 0.5) / cell - 0.5, 0.0, gh - 1.0);
            const double gx = std::clamp((x + 0.5) / cell - 0.5, 0.0, gw - 1.0);
            const int x0 = static_cast<int>(std::floor(gx)), y0 = static_cast<int>(std::floor(gy));
            const int x1 = std::min(gw - 1, x0 + 1), y1 = std::min(gh - 1, y0 + 1);
            const double fx = gx - x0, fy = gy - y0;
            const auto sample = [&](const std::vector<float>& g) {
                const auto v = [&](int cx, int cy) {
                    return static_cast<double>(g[static_cast<std::size_t>(cy) * gw + cx]);
                };
                return v(x0, y0) * (1 - fx) * (1 - fy) + v(x1, y0) * fx * (1 - fy) + v(x0, y1) * (1 - fx) * fy
                       + v(x1, y1) * fx * fy;
            };
            // Held at 21 so that F + 1 stays within the 23 levels. Luma 100 falls between levels 8
            // and 9 with f = 0.33; 255 gives F = 21 and f = 0.25.
            const int F = std::min(21, static_cast<int>(std::floor(l / 12)));
            const double f = std::clamp(l / 12 - F, 0.0, 1.0);
            const double factors[2] = {1 - f, f};
            double factorSum = 0, result = 0;
            for (int j = 0; j < 2; ++j) {
                if (!(factors[j] > 0))
                    continue;
                const double wt = sample(wgrid[F + j]);
                // A level with next to no weight nearby has no meaningful mean; it is left out,
                // and dividing by factorSum rescales the other. If both drop out, the pixel keeps
                // its value.
                if (wt < 0.0001)
                    continue;
                factorSum += factors[j];
                result += factors[j] * sample(sgrid[F + j]) / wt;
            }
            if (!(factorSum > 0))
                continue;
            // One luma shift, scaled by the pixel's weight, goes to all three channels, so the
            // differences between them survive up to rounding.
            const double delta = w * (result / factorSum - l);
            p.r[i] = roundToByte(p.r[i] + delta);
            p.g[i] = roundToByte(p.g[i] + delta);
            p.b[i] = roundToByte(p.b[i] + delta);
        }
    }
}

// Runs `check` with the AVX2 builds off, then on (where the processor has them).
template<class Check>
void inBothBuilds(Check check)
{
    for (bool wide : {false, true}) {
        allowWideLanes(wide);
        allowWideSurfaceSmoothing(wide);
        check(wide);
    }
    // The switches outlast this call, so they are put back on for later tests. This is reached
    // after a mismatch too, since FAIL only leaves expectSame.
    allowWideLanes(true);
    allowWideSurfaceSmoothing(true);
}

void expectSame(const RgbPlanes& got, const RgbPlanes& want, const char* what, bool wide)
{
    const Bytes* gots[3] = {&got.r, &got.g, &got.b};
    const Bytes* wants[3] = {&want.r, &want.g, &want.b};
    for (int c = 0; c < 3; ++c) {
        // std::mismatch below reads as many bytes from want as got holds, so the sizes have to
        // agree first. ASSERT and FAIL return from the function without a value, which is why it
        // is void.
        ASSERT_EQ(gots[c]->size(), wants[c]->size()) << what;
        const auto [g, w] = std::mismatch(gots[c]->begin(), gots[c]->end(), wants[c]->begin());
        if (g == gots[c]->end())
            continue;
        const auto i = g - gots[c]->begin();
        FAIL() << what << (wide ? " (AVX2)" : " (portable)") << ": channel " << c << " of pixel (" << i % want.width
               << ", " << i / want.width << ") is " << int{*g} << ", the plain pass gives " << int{*w};
    }
}

TEST(FilterReference, ClarityPlanesAndImagesMatchThePlainPass)
{
    // Panel width (r = 8, centre left out), a 750 preview (r = 5), a soft and
    // a strong negative amount, eye-area pixels boosted undamped.
    struct Case {
        int w, h;
        double amount;
    };
    for (const Case c : {Case{1200, 60, 0.35}, Case{750, 50, -0.6}, Case{1600, 40, 1.4}}) {
        const RgbPlanes input = scene(c.w, c.h, 7u + c.w);
        Bytes skin(input.pixelCount(), 0);
        for (int y = c.h / 3; y < c.h / 2; ++y)
            for (int x = c.w / 2; x < c.w / 2 + 40; ++x)
                skin[at(input, x, y)] = 2;
        RgbPlanes want = input;
        referenceClarity(want, &skin, c.amount);
        inBothBuilds([&](bool wide) {
            RgbPlanes got = input;
            clarityArrays(got.r, got.g, got.b, c.w, c.h, &skin, c.amount);
            expectSame(got, want, "clarity planes", wide);
            expectSame(readRgbPlanes(applyClarity(input.toImage(), &skin, c.amount)), want, "clarity image", wide);
        });
    }
}

TEST(FilterReference, DenoisePlanesAndImagesMatchThePlainPass)
{
    // 303 columns leave 301 inner pixels a row, not a multiple of 4 or 8, so code working in
    // groups of that size has a remainder to handle.
    const RgbPlanes input = scene(303, 97, 41);
    Bytes person(input.pixelCount(), 0);
    for (int y = 20; y < 70; ++y)
        for (int x = 100; x < 180; ++x)
            person[at(input, x, y)] = 1;
    struct Case {
        double amount;
        const Bytes* plane;
        double planeAmount;
    };
    for (const Case c :
         {Case{0.3, nullptr, 0.0}, Case{1.0, nullptr, 0.0}, Case{0.0, &person, 1.0}, Case{0.4, &person, 1.6}}) {
        RgbPlanes want = input;
        referenceDenoise(want, c.amount, c.plane, c.planeAmount);
        inBothBuilds([&](bool wide) {
            RgbPlanes got = input;
            denoiseArrays(got.r, got.g, got.b, input.width, input.height, c.amount, c.plane, c.planeAmount);
            expectSame(got, want, "denoise planes", wide);
            expectSame(readRgbPlanes(applyDenoise(input.toImage(), c.amount, c.plane, c.planeAmount)), want,
                       "denoise image", wide);
        });
    }
}

TEST(FilterReference, SurfaceSmoothingMatchesThePlainPass)
{
    // Panel scale (cell 8, grid blur 5) with person planes, and a small
    // picture whose lengths all scale down.
    struct Case {
        int w, h;
        bool person;
    };
    for (const Case c : {Case{1200, 1216, true}, Case{301, 257, false}}) {
        const RgbPlanes input = scene(c.w, c.h, 99u + c.w);
        Bytes skin(input.pixelCount(), 0);
        Bytes hair(input.pixelCount(), 0);
        for (int y = c.h / 2; y < c.h / 2 + 50; ++y)
            for (int x = c.w / 2; x < c.w / 2 + 40; ++x)
                skin[at(input, x, y)] = static_cast<uint8_t>(1 + x % 5);
        hair[at(input, c.w / 5, c.h / 8)] = 7;
        const Bytes* hairPlane = c.person ? &hair : nullptr;
        const Bytes* skinPlane = c.person ? &skin : nullptr;
        RgbPlanes want = input;
        referenceSmooth(want, hairPlane, skinPlane);
        // Without this check, two passes that both leave the picture alone would agree and the
        // test would show nothing.
        ASSERT_NE(want.g, input.g);
        inBothBuilds([&](bool wide) {
            RgbPlanes got = input;
            surfaceSmoothArrays(got.r, got.g, got.b, c.w, c.h, hairPlane, skinPlane);
            expectSame(got, want, "surface smoothing planes", wide);
            expectSame(readRgbPlanes(applySurfaceSmooth(input.toImage(), hairPlane, skinPlane, 3)), want,
                       "surface smoothing image on three threads", wide);
        });
    }
}

} // namespace
} // namespace tavelo
