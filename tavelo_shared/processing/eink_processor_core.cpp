#include "tavelo_shared/processing/eink_processor_core.h"

#include "tavelo_shared/processing/enhance/enhancement.h"
#include "tavelo_shared/processing/filters/black_and_white.h"
#include "tavelo_shared/processing/filters/clarity.h"
#include "tavelo_shared/processing/filters/denoise.h"
#include "tavelo_shared/processing/filters/surface_smoothing.h"
#include "tavelo_shared/processing/image/crop_apply.h"
#include "tavelo_shared/processing/image/panel_image.h"
#include "tavelo_shared/processing/lanes/byte_slots.h"
#include "tavelo_shared/processing/panel_bands.h"
#include "tavelo_shared/processing/people/mouth_hold.h"
#include "tavelo_shared/processing/people/portrait_folds.h"
#include "tavelo_shared/processing/people/skin_regions.h"
#include "tavelo_shared/processing/pipeline_steps.h"
#include "tavelo_shared/processing/preview/eink_processor_basic.h"
#include "tavelo_shared/processing/preview/preview_bands.h"
#include "tavelo_shared/processing/processing_pool.h"
#include "tavelo_shared/processing/stage_inputs.h"
#include "tavelo_shared/processing/tone/auto_levels.h"
#include "tavelo_shared/processing/tone/gamma.h"
#include "tavelo_shared/processing/tone/print_curve.h"
#include "tavelo_shared/processing/tone/white_balance.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavelo {

namespace {

// Planes may differ from the photo's shape by this much.
constexpr double kPlaneShapeTolerance = 0.02;
// Rows a band of a per-pixel or one-row-neighbourhood stage keeps at least.
constexpr int kPlaneBandRows = 8;

void stderrSink(std::string_view line) { std::cerr << line << '\n'; }
std::atomic<EinkProcessorCore::LogSink> gLogSink{&stderrSink};

std::string fixed(double value, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

const Bytes* ptr(const std::optional<Bytes>& plane) { return plane ? &*plane : nullptr; }

} // namespace

// ---- helpers ---------------------------------------------------------------

namespace {

// One pixel through white balance and gamma (with mouth weight m), rounded.
inline Rgb tonePixel(double r, double g, double b, uint8_t m, const ToneSetup& tone)
{
    if (tone.whiteBalance) {
        r = std::clamp(r * tone.gainR, 0.0, 255.0);
        g = std::clamp(g * tone.gainG, 0.0, 255.0);
        b = std::clamp(b * tone.gainB, 0.0, 255.0);
    }
    if (tone.inlineGamma) {
        const double lum = 0.299 * r + 0.587 * g + 0.114 * b;
        const double t = lum / 255.0;
        double l = std::pow(t, tone.invGamma) * 255.0;
        if (m != 0)
            l = l + (std::pow(t, tone.mouthInv) * 255.0 - l) * m / 255.0;
        if (lum >= 1.0) {
            const double s = l / lum;
            r = std::clamp(r * s, 0.0, 255.0);
            g = std::clamp(g * s, 0.0, 255.0);
            b = std::clamp(b * s, 0.0, 255.0);
        } else {
            r = g = b = std::clamp(l, 0.0, 255.0);
        }
    }
    return {roundToByte(r), roundToByte(g), roundToByte(b)};
}

// Without a mouth weight a pixel's result depends on its three bytes alone,
// so results are remembered (photos repeat colours a lot).
class ToneCache
{
public:
    template<class Compute>
    Rgb lookup(uint8_t r, uint8_t g, uint8_t b, Compute compute)
    {
        const uint32_t key = (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
        uint32_t stamp;
        uint32_t& slot = _slots.slot(key, stamp);
        if (!_slots.holds(slot, stamp)) {
            const Rgb out = compute();
            slot = stamp | uint32_t{out.r} | uint32_t{out.g} << 8 | uint32_t{out.b} << 16;
        }
        return {static_cast<uint8_t>(slot), static_cast<uint8_t>(slot >> 8), static_cast<uint8_t>(slot >> 16)};
    }

private:
    ByteSlots<24> _slots;
};

// Gamma without white balance. The luma of byte channels is within a few
// units in the last place of k / 1000, k = 299 r + 587 g + 114 b, so the
// factor computed for one pixel with a given k (the scale s = l / luma, or the
// grey level l below luma 1) stands for every pixel with that k to about
// 1e-15. It is kept as a float (a table of half the size stays in the
// cache), which moves a channel value below 256 by less than 256 * 2^-24,
// about 1.5e-5. A pixel takes it when each channel stays on the same side of
// its rounding step across a margin of 1e-4, far wider than both; otherwise
// (a few pixels a photo, and k = 1000, where luma may fall either side of 1)
// it is computed in full. Either way the bytes are tonePixel's.
//
// Above k = 1000 the factor is F(k) = C k^e with e = invGamma - 1 (luma =
// k / 1000). Where k is large enough, F is taken by a straight line between
// the exact values at the multiples of kAnchorStep around k instead of a
// power of its own: the line is off by at most S^2 / 8 max|F''| (S the
// step), that is, relative to F, |e (e - 1)| S^2 / (8 a^2) times (1 + S / a)
// ^ (2 |e| + 2) from the anchor a below k. Lines are used from the anchor on
// where twice that moves a channel value below 256 by at most 5e-5, which
// with the float's 1.5e-5 stays inside the margin.
class GammaByLuma
{
public:
    explicit GammaByLuma(const ToneSetup& tone)
        : _tone(tone), _factors(new std::atomic<float>[kKeys]), _anchors(new std::atomic<double>[kAnchors]),
          _lineFrom(lineThreshold(tone.invGamma))
    {
        for (int i = 0; i < kKeys; ++i)
            _factors[i].store(-1.0f, std::memory_order_relaxed);
        for (int i = 0; i < kAnchors; ++i)
            _anchors[i].store(-1.0, std::memory_order_relaxed);
    }

    // Whether this path applies: gamma inline, no white balance, a positive finite exponent.
    static bool applies(const ToneSetup& tone)
    {
        return tone.inlineGamma && !tone.whiteBalance && tone.invGamma > 0.0 && std::isfinite(tone.invGamma);
    }

    Rgb lookup(uint8_t r8, uint8_t g8, uint8_t b8)
    {
        const int key = 299 * r8 + 587 * g8 + 114 * b8;
        const double r = r8, g = g8, b = b8;
        if (key == 1000)
            return tonePixel(r, g, b, 0, _tone);
        float stored = _factors[key].load(std::memory_order_relaxed);
        if (stored < 0.0f) {
            const int anchor = key / kAnchorStep * kAnchorStep;
            if (anchor >= _lineFrom) {
                const double below = anchorFactor(anchor);
                const double above = anchorFactor(anchor + kAnchorStep);
                stored = static_cast<float>(below + (above - below) * ((key - anchor) / double(kAnchorStep)));
            } else {
                const double lum = 0.299 * r + 0.587 * g + 0.114 * b;
                const double l = std::pow(lum / 255.0, _tone.invGamma) * 255.0;
                stored = static_cast<float>(key > 1000 ? l / lum : l);
            }
            _factors[key].store(stored, std::memory_order_relaxed);
        }
        const double factor = stored;
        Rgb out;
        if (key > 1000) {
            if (settled(r * factor, out.r) && settled(g * factor, out.g) && settled(b * factor, out.b))
                return out;
        } else if (settled(factor, out.r)) {
            out.g = out.b = out.r;
            return out;
        }
        return tonePixel(r, g, b, 0, _tone);
    }

#if defined(__SSE2__)
    // Asks the cache for the factor of a pixel a little ahead of the scan.
    void prefetch(const uint8_t* p) const
    {
        _mm_prefetch(reinterpret_cast<const char*>(&_factors[299 * p[0] + 587 * p[1] + 114 * p[2]]), _MM_HINT_T0);
    }

    // Two pixels at once, when both luma sums lie above 1000 with their
    // factors known and every channel comes out settled: the bytes lookup
    // gives, each lane rounding as settled does (a value is first held at
    // 255: past 254.5 + margin that leaves it settled on 255, below 255 it
    // changes nothing). False otherwise, and the caller takes lookup for each.
    bool lookupPair(const uint8_t* p, const uint8_t* q, int channels, uint8_t* outR, uint8_t* outG, uint8_t* outB) const
    {
        const int keyP = 299 * p[0] + 587 * p[1] + 114 * p[2];
        const int keyQ = 299 * q[0] + 587 * q[1] + 114 * q[2];
        if (keyP <= 1000 || keyQ <= 1000)
            return false;
        const double factorP = _factors[keyP].load(std::memory_order_relaxed);
        const double factorQ = _factors[keyQ].load(std::memory_order_relaxed);
        if (factorP < 0.0 || factorQ < 0.0)
            return false; // not yet known
        const __m128d factor = _mm_set_pd(factorQ, factorP);
        // The channels as (p, q) pairs: unpacked from the eight bytes of two
        // RGBA pixels, else one by one.
        __m128i pairs[3];
        if (channels == 4 && q == p + 4) {
            int64_t both;
            std::memcpy(&both, p, sizeof both);
            const __m128i zero = _mm_setzero_si128();
            const __m128i words = _mm_unpacklo_epi8(_mm_cvtsi64_si128(both), zero);
            const __m128i pixelP = _mm_unpacklo_epi16(words, zero); // r, g, b, a of p
            const __m128i pixelQ = _mm_unpackhi_epi16(words, zero);
            const __m128i rg = _mm_unpacklo_epi32(pixelP, pixelQ); // rp, rq, gp, gq
            pairs[0] = rg;
            pairs[1] = _mm_srli_si128(rg, 8);
            pairs[2] = _mm_unpackhi_epi32(pixelP, pixelQ);
        } else {
            for (int c = 0; c < 3; ++c)
                pairs[c] = _mm_set_epi32(0, 0, q[c], p[c]);
        }
        __m128d settledAll = _mm_castsi128_pd(_mm_set1_epi32(-1));
        __m128i whole[3];
        for (int c = 0; c < 3; ++c) {
            const __m128d v = _mm_min_pd(_mm_mul_pd(_mm_cvtepi32_pd(pairs[c]), factor), _mm_set1_pd(255.0));
            const __m128d t = _mm_add_pd(v, _mm_set1_pd(0.5));
            whole[c] = _mm_cvttpd_epi32(t);
            const __m128d f = _mm_sub_pd(t, _mm_cvtepi32_pd(whole[c]));
            settledAll = _mm_and_pd(settledAll, _mm_and_pd(_mm_cmpgt_pd(f, _mm_set1_pd(kMargin)),
                                                           _mm_cmplt_pd(f, _mm_set1_pd(1.0 - kMargin))));
        }
        if (_mm_movemask_pd(settledAll) != 3)
            return false;
        // Each channel's two bytes (0..255) packed down and stored together.
        uint8_t* outs[3] = {outR, outG, outB};
        for (int c = 0; c < 3; ++c) {
            const __m128i words = _mm_packs_epi32(whole[c], whole[c]);
            const uint16_t two = static_cast<uint16_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
            std::memcpy(outs[c], &two, sizeof two);
        }
        return true;
    }
#endif

private:
    static constexpr int kKeys = 255000 + 1;
    static constexpr int kAnchorStep = 16;
    // How far a line may move a channel value below 256.
    static constexpr double kLineBudget = 5e-5;

    // The first anchor from which lines are taken (past every key when none are).
    static int lineThreshold(double invGamma)
    {
        const double e = invGamma - 1.0;
        const double step = kAnchorStep;
        const double spread = std::pow(1.0 + step / 1001.0, 2.0 * std::fabs(e) + 2.0);
        const double a = std::sqrt(2.0 * 256.0 * std::fabs(e * (e - 1.0)) * step * step / 8.0 * spread / kLineBudget);
        if (!(a < kKeys - 2 * kAnchorStep))
            return kKeys;
        return std::max(1001 + kAnchorStep, static_cast<int>(std::ceil(a)));
    }

    // F at an anchor, from its own power (luma = anchor / 1000), once.
    double anchorFactor(int anchor)
    {
        std::atomic<double>& slot = _anchors[anchor / kAnchorStep];
        double known = slot.load(std::memory_order_relaxed);
        if (known < 0.0) {
            const double lum = anchor / 1000.0;
            known = std::pow(lum / 255.0, _tone.invGamma) * 255.0 / lum;
            slot.store(known, std::memory_order_relaxed);
        }
        return known;
    }
    // Far wider than the 1.5e-5 the stored factor can be off by, on a 0..255 value.
    static constexpr double kMargin = 1e-4;

    // roundToByte(clamp(v, 0, 255)) for v >= 0, when every value within the
    // margin of v gives the same byte (v + 0.5 is not near a whole number).
    static bool settled(double v, uint8_t& out)
    {
        if (v >= 254.5 + kMargin) {
            out = 255;
            return true;
        }
        const double t = v + 0.5;
        const int n = static_cast<int>(t);
        const double f = t - n;
        out = static_cast<uint8_t>(n);
        return (f > kMargin) & (f < 1.0 - kMargin);
    }

    const ToneSetup& _tone;
    static constexpr int kAnchors = kKeys / kAnchorStep + 2;
    // Row bands share one table: a factor two bands compute for the same k
    // from different pixels may differ in its last bits, which the margin
    // covers, so whichever is kept gives the same bytes.
    std::unique_ptr<std::atomic<float>[]> _factors;  // by k: l / luma above k = 1000, l below; -1 until first needed
    std::unique_ptr<std::atomic<double>[]> _anchors; // F at k = i * kAnchorStep; -1 until first needed
    int _lineFrom;
};

} // namespace

namespace {

void fillRows(const EinkImage& photo, RgbPlanes& planes, const ToneSetup& tone, int firstRow, int endRow,
              GammaByLuma* shared);

} // namespace

void fillToneArrays(const EinkImage& photo, RgbPlanes& planes, const ToneSetup& tone)
{
    fillRows(photo, planes, tone, 0, planes.height, nullptr);
}

void fillToneRows(const EinkImage& photo, RgbPlanes& planes, const ToneSetup& tone, int firstRow, int endRow)
{
    fillRows(photo, planes, tone, firstRow, endRow, nullptr);
}

void fillToneArrays(const EinkImage& photo, RgbPlanes& planes, const ToneSetup& tone, const PanelBands& bands)
{
    // One table of gamma factors for every band, not one each.
    std::optional<GammaByLuma> shared;
    if (GammaByLuma::applies(tone))
        shared.emplace(tone);
    bands.rows(planes.height, kPlaneBandRows, [&](int first, int end) {
        fillRows(photo, planes, tone, first, end, shared ? &*shared : nullptr);
    });
}

namespace {

void fillRows(const EinkImage& photo, RgbPlanes& planes, const ToneSetup& tone, int firstRow, int endRow,
              GammaByLuma* shared)
{
    constexpr int kAhead = 16; // pixels between a factor's prefetch and its use
    const int width = planes.width;
    const int height = planes.height;
    const int channels = photo.channels();
    const bool identity = !tone.whiteBalance && !tone.inlineGamma;
    std::optional<GammaByLuma> own;
    GammaByLuma* byLuma = shared;
    std::optional<ToneCache> cache;
    if (!byLuma && GammaByLuma::applies(tone))
        byLuma = &own.emplace(tone);
    else if (!byLuma && !identity)
        cache.emplace();
    firstRow = std::clamp(firstRow, 0, height);
    endRow = std::clamp(endRow, firstRow, height);
    for (int y = firstRow; y < endRow; ++y) {
        const std::size_t base = static_cast<std::size_t>(y) * width;
        const uint8_t* src = y < photo.height() ? photo.row(y) : nullptr;
        const int available = src ? std::min(width, photo.width()) : 0;
        int x = 0;
#if defined(__SSE2__)
        // Pixel pairs without mouth weight through the shared factors.
        if (byLuma) {
            for (; x + 1 < available; x += 2) {
                const std::size_t pos = base + x;
                if (tone.weights && (tone.weights[pos] != 0 || tone.weights[pos + 1] != 0))
                    break;
                const uint8_t* p = src + static_cast<std::size_t>(x) * channels;
                if (x + kAhead + 1 < available) {
                    byLuma->prefetch(p + kAhead * channels);
                    byLuma->prefetch(p + (kAhead + 1) * channels);
                }
                if (byLuma->lookupPair(p, p + channels, channels, &planes.r[pos], &planes.g[pos], &planes.b[pos]))
                    continue;
                const Rgb outP = byLuma->lookup(p[0], p[1], p[2]);
                const Rgb outQ = byLuma->lookup(p[channels], p[channels + 1], p[channels + 2]);
                planes.r[pos] = outP.r;
                planes.g[pos] = outP.g;
                planes.b[pos] = outP.b;
                planes.r[pos + 1] = outQ.r;
                planes.g[pos + 1] = outQ.g;
                planes.b[pos + 1] = outQ.b;
            }
        }
#endif
        for (; x < width; ++x) {
            const std::size_t pos = base + x;
            uint8_t r = 0, g = 0, b = 0; // a missing pixel reads as black
            if (x < available) {
                const uint8_t* p = src + static_cast<std::size_t>(x) * channels;
                r = p[0];
                g = p[1];
                b = p[2];
            }
            Rgb out{r, g, b};
            if (!identity) {
                const uint8_t m = tone.weights ? tone.weights[pos] : 0;
                if (m != 0)
                    out = tonePixel(r, g, b, m, tone);
                else if (byLuma)
                    out = byLuma->lookup(r, g, b);
                else
                    out = cache->lookup(r, g, b, [&] { return tonePixel(r, g, b, 0, tone); });
            }
            planes.r[pos] = out.r;
            planes.g[pos] = out.g;
            planes.b[pos] = out.b;
        }
    }
}

} // namespace

void checkPlaneSpace(std::string_view name, int planeWidth, int planeHeight, int photoWidth, int photoHeight)
{
    const double planeShape = static_cast<double>(planeWidth) / planeHeight;
    const double photoShape = static_cast<double>(photoWidth) / photoHeight;
    const double d = planeShape / photoShape - 1.0;
    if (std::fabs(d) <= kPlaneShapeTolerance)
        return;
    throw std::invalid_argument(std::string(name) + " is " + std::to_string(planeWidth) + "x"
                                + std::to_string(planeHeight) + ", shape " + fixed(planeShape, 4)
                                + ", but the decoded photo is " + std::to_string(photoWidth) + "x"
                                + std::to_string(photoHeight) + ", shape " + fixed(photoShape, 4)
                                + " — a plane may be any RESOLUTION but must be the same SHAPE as the photo it labels");
}

Bytes skinPlaneAfterResize(const Bytes& plane, int width, int height, int targetWidth, int targetHeight,
                           std::string_view name)
{
    const long long expected = static_cast<long long>(width) * height;
    if (width <= 0 || height <= 0 || expected != static_cast<long long>(plane.size())) {
        throw std::invalid_argument(std::string(name) + " is " + std::to_string(plane.size()) + " bytes, "
                                    + std::to_string(width) + "x" + std::to_string(height) + " needs "
                                    + std::to_string(expected));
    }
    const std::size_t n = checkedPixelCount(targetWidth, targetHeight, "resampled plane");
    if (width == targetWidth && height == targetHeight)
        return plane;

    Bytes out(n);
    const CropRect crop = coverCropFor(width, height, targetWidth, targetHeight);
    std::vector<int> columns(targetWidth);
    for (int j = 0; j < targetWidth; ++j) {
        const int sx = static_cast<int>(std::floor(crop.x + (j + 0.5) * crop.width / targetWidth));
        columns[j] = std::clamp(sx, crop.x, crop.x + crop.width - 1);
    }
    for (int i = 0; i < targetHeight; ++i) {
        const int sy = std::clamp(static_cast<int>(std::floor(crop.y + (i + 0.5) * crop.height / targetHeight)), crop.y,
                                  crop.y + crop.height - 1);
        const uint8_t* src = plane.data() + static_cast<std::size_t>(sy) * width;
        uint8_t* dst = out.data() + static_cast<std::size_t>(i) * targetWidth;
        for (int j = 0; j < targetWidth; ++j)
            dst[j] = src[columns[j]];
    }
    return out;
}

FaceRects faceRectsAfterResize(const FaceRects& rects, int width, int height, int targetWidth, int targetHeight)
{
    const CropRect crop = coverCropFor(width, height, targetWidth, targetHeight);
    const double sx = static_cast<double>(targetWidth) / crop.width;
    const double sy = static_cast<double>(targetHeight) / crop.height;
    FaceRects out;
    out.reserve(rects.size());
    for (const FaceRect& r : rects) {
        out.push_back(
            {(r[0] * width - crop.x) * sx, (r[1] * height - crop.y) * sy, r[2] * width * sx, r[3] * height * sy});
    }
    return out;
}

MaskInputs maskInputsThroughCrop(const EinkProcessParams& params, int photoWidth, int photoHeight)
{
    MaskInputs masks;
    masks.faceRects = params.faceRects;
    masks.skinPlane = params.skinPlane;
    masks.skinWidth = params.skinPlaneWidth.value_or(0);
    masks.skinHeight = params.skinPlaneHeight.value_or(0);
    masks.hairPlane = params.hairPlane;
    masks.hairWidth = params.hairPlaneWidth.value_or(0);
    masks.hairHeight = params.hairPlaneHeight.value_or(0);
    if (masks.skinPlane)
        checkPlaneSpace("skinPlane", masks.skinWidth, masks.skinHeight, photoWidth, photoHeight);
    if (masks.hairPlane)
        checkPlaneSpace("hairPlane", masks.hairWidth, masks.hairHeight, photoWidth, photoHeight);
    return masks;
}

EinkImage preDecodedImage(const EinkProcessParams& params)
{
    const std::size_t n = params.preDecodedRgba.size();
    const long long w = params.preDecodedWidth;
    const long long h = params.preDecodedHeight;
    const long long pixels = w > 0 && h > 0 ? w * h : -1;
    const int channels = pixels > 0 && static_cast<unsigned long long>(pixels) * 3 == n ? 3 : 4;
    if (pixels <= 0 || static_cast<unsigned long long>(pixels) * channels != n) {
        throw std::invalid_argument("preDecodedRgba: " + std::to_string(n) + " bytes is neither " + std::to_string(w)
                                    + "x" + std::to_string(h) + " RGB nor RGBA");
    }
    return EinkImage::wrap(params.preDecodedRgba.data(), n, static_cast<int>(w), static_cast<int>(h), channels);
}

EinkImage prepareSourceImage(const EinkProcessParams& params, int width, int height)
{
    EinkImage photo = preDecodedImage(params);
    if (photo.width() == width && photo.height() == height)
        return photo;
    return resizeAndCrop(photo, width, height);
}

std::optional<RgbStorage> rgbStorage(const EinkImage& image)
{
    if (image.isNull() || !image.isEightBit() || image.channels() < 3 || image.hasPadding())
        return std::nullopt;
    return RgbStorage{image.data(), image.channels(), image.rowStride()};
}

EinkImage asUint8Rgb(const EinkImage& image) { return rgbStorage(image) ? image : image.copy(); }

// ---- EinkProcessorCore ------------------------------------------------------

void EinkProcessorCore::setLogSink(LogSink sink) { gLogSink.store(sink); }

void EinkProcessorCore::log(std::string_view line)
{
    if (LogSink sink = gLogSink.load())
        sink(line);
}

std::pair<double, double> EinkProcessorCore::estimateAutoWhiteBalance(const EinkImage& image)
{
    return tavelo::estimateAutoWhiteBalance(image);
}

std::optional<Bytes> EinkProcessorCore::mouthHoldWeights(const Bytes& skinPlane, int width, int height)
{
    return tavelo::mouthHoldWeights(skinPlane, width, height);
}

double EinkProcessorCore::mouthInverse(double gamma) { return tavelo::mouthInverse(gamma); }

std::set<std::string>& EinkProcessorCore::debugSerialStages() { return tavelo::debugSerialStages(); }

Bytes EinkProcessorCore::processSync(const EinkProcessParams& p, StageTimes* times, int workers)
{
    if (p.useBasicProcessor)
        return EinkProcessorBasic::processSync(p);
    StageTimer timer;
    ProcessingPool& pool = ProcessingPool::shared();
    // This run's own thread counts against the cores the pool lends out.
    const ProcessingPool::Seat seat(pool);
    const PanelBands bands(workers, pool);
    EinkImage decoded = preDecodedImage(p);
    log("[EinkCore] Pre-decoded: " + std::to_string(decoded.width()) + "x" + std::to_string(decoded.height()));

    int W = p.isLandscape ? kPanelHeight : kPanelWidth;
    int H = p.isLandscape ? kPanelWidth : kPanelHeight;

    Prologue prologue =
        runPrologue(p, std::move(decoded), W, H, nullptr, timer,
                    {.resize = "resize", .folds = "folds", .printCurve = "print curve", .logResize = true});
    EinkImage photo = std::move(prologue.photo);
    std::optional<FaceRects> faceRects = std::move(prologue.faceRects);
    std::optional<Bytes> skin = std::move(prologue.skin);
    std::optional<Bytes> hair = std::move(prologue.hair);
    if (p.isWideGamut)
        log("[EinkCore] 🎨 Wide-gamut boost: sat ×1.0 → " + fixed(p.saturation, 2));

    // Unlike the preview, which runs them as image stages, white balance and
    // gamma are folded into the loop that reads the photo into planes.
    RgbPlanes planes(W, H);
    const std::size_t n = planes.pixelCount();

    ToneSetup tone;
    tone.gainR = p.whiteBalanceR;
    tone.gainG = p.whiteBalanceG;
    tone.gainB = p.whiteBalanceB;
    if (p.autoWhiteBalance) {
        const auto [autoR, autoB] = tavelo::estimateAutoWhiteBalance(photo);
        if (!(autoR == 1.0 && autoB == 1.0)) {
            tone.gainR *= autoR;
            tone.gainB *= autoB;
            log("[EinkCore] 🎛 Auto-WB: R×" + fixed(autoR, 3) + " B×" + fixed(autoB, 3));
        }
    }
    tone.whiteBalance = std::fabs(tone.gainR - 1.0) > kWhiteBalanceEpsilon
                        || std::fabs(tone.gainG - 1.0) > kWhiteBalanceEpsilon
                        || std::fabs(tone.gainB - 1.0) > kWhiteBalanceEpsilon;
    const bool gammaActive = std::fabs(p.gamma - 1.0) > kGammaEpsilon;
    tone.invGamma = 1.0 / p.gamma;
    tone.mouthInv = tavelo::mouthInverse(p.gamma, p.mouthGamma);
    std::optional<Bytes> mouthWeights = mouthHoldFor(p, ptr(skin), W, H);
    tone.weights = mouthWeights ? mouthWeights->data() : nullptr;
    tone.inlineGamma = gammaActive && !p.applyAutoLevels;
    fillToneArrays(photo, planes, tone, bands);
    photo = EinkImage(); // the planes carry the picture from here on
    timer.mark("white balance + gamma");

    if (p.applyAutoLevels)
        autoLevelsArrays(planes.r, planes.g, planes.b, W, H);
    // With auto levels the gamma follows the stretch, on the stored bytes.
    if (gammaActive && p.applyAutoLevels)
        gammaArrays(planes.r, planes.g, planes.b, n, ptr(mouthWeights), tone.invGamma, tone.mouthInv);
    mouthWeights.reset();
    timer.mark("levels");

    if (std::fabs(p.clarity) > kFilterActiveThreshold) {
        if (!(p.denoise > kFilterActiveThreshold)) {
            bands.filter(planes, 1, kPlaneBandRows, [](RgbPlanes& slice, const std::vector<const Bytes*>&) {
                denoiseArrays(slice.r, slice.g, slice.b, slice.width, slice.height, kPreClarityDenoise);
            });
        }
        const int radius = clarityRadius(W);
        bands.filter(
            planes, radius, 2 * radius + 2,
            [&p](RgbPlanes& slice, const std::vector<const Bytes*>& masks) {
                clarityArrays(slice.r, slice.g, slice.b, slice.width, slice.height, masks[0], p.clarity);
            },
            {ptr(skin)});
        log("[EinkCore] Clarity applied: " + fixed(p.clarity, 2));
    }
    timer.mark("clarity");

    std::optional<RgbPlanes> snapshot;
    if (p.warmToneV2 && !p.blackAndWhite)
        snapshot.emplace(W, H);
    enhancementsArrays(planes, enhanceArgsFrom(p, faceRects), ptr(skin), ptr(hair), snapshot ? &*snapshot : nullptr,
                       bands);
    if (p.depixel > 0 && (skin || hair)) {
        if (auto line = depixelContrastArrays(planes.r, planes.g, planes.b, n, ptr(skin), ptr(hair), p.depixel))
            log(*line);
    }
    timer.mark("enhance");

    if (p.isLandscape) {
        // Everything after this point sees the panel's portrait layout.
        planes = rotateMinus90(planes);
        if (snapshot)
            snapshot = rotateMinus90(*snapshot);
        if (skin)
            skin = rotateMinus90Plane(*skin, W, H);
        if (hair)
            hair = rotateMinus90Plane(*hair, W, H);
        if (faceRects)
            faceRects = rotateRectsMinus90(*faceRects, W);
        std::swap(W, H);
    }
    timer.mark("rotate");

    if (p.surfaceSmooth > 0.0) {
        bands.surfaceSmooth(planes, ptr(hair), ptr(skin));
        log("[EinkCore] Surface smoothing: " + fixed(p.surfaceSmooth, 2));
    }
    timer.mark("surface smoothing");

    std::optional<Bytes> person;
    if (p.depixel > 0)
        person = depixelDenoisePlane(ptr(skin), ptr(hair), n);
    if (p.denoise > kFilterActiveThreshold || person) {
        bands.filter(
            planes, 1, kPlaneBandRows,
            [&p](RgbPlanes& slice, const std::vector<const Bytes*>& masks) {
                denoiseArrays(slice.r, slice.g, slice.b, slice.width, slice.height, p.denoise, masks[0], p.depixel);
            },
            {ptr(person)});
        log("[EinkCore] Denoise applied: " + fixed(p.denoise, 2)
            + (person ? " + depixel " + fixed(p.depixel, 2) + " on the person" : std::string()));
    }
    person.reset();
    timer.mark("denoise");

    if (p.blackAndWhite) {
        toLuminanceArrays(planes.r, planes.g, planes.b, n);
        log("[EinkCore] ⚫️ Black & white mode");
    }
    timer.mark("black and white");

    const DitherMaps maps =
        assembleDitherMaps(p, planes, snapshot ? &*snapshot : nullptr, ptr(skin), faceRects ? &*faceRects : nullptr);
    if (maps.regionMap)
        log("[EinkCore] 👤 Skin region policy active");
    snapshot.reset();
    timer.mark("bias maps + gates");

    DitherInputs inputs = ditherInputsWith(p, maps, ptr(hair));
    // Linear light is a preview option: the panel image of a photo with that
    // choice is dithered without it.
    inputs.linearLight = false;
    std::vector<uint8_t> indices = jjnDitherArrays(planes, inputs);
    timer.mark("dither");

    Bytes panel = packToBinary(indices);
    timer.mark("pack");
    log("[EinkCore] ✅ Processing complete in " + std::to_string(timer.elapsedMs()) + "ms, "
        + std::to_string(panel.size()) + " bytes");
    if (times)
        times->insert(times->end(), timer.laps().begin(), timer.laps().end());
    requirePanelImageSize(panel.size());
    return panel;
}

} // namespace tavelo
