#include "tavelo_shared/processing/tone/gamma.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace tavelo {

namespace {

inline double luma(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }
inline double clamp255(double v) { return v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v); }

// Applies the new luma to one pixel, truncating.
inline void gammaPixel(uint8_t& r, uint8_t& g, uint8_t& b, const uint8_t* weight, double exponent, double mouthExponent)
{
    const double l = luma(r, g, b);
    const double out = gammaLuma(l / 255.0, exponent, weight ? *weight : 0, mouthExponent);
    if (l >= 1.0) {
        r = truncToByte(clamp255(r * out / l));
        g = truncToByte(clamp255(g * out / l));
        b = truncToByte(clamp255(b * out / l));
    } else {
        r = g = b = truncToByte(clamp255(out)); // a near-black pixel has no hue to keep
    }
}

// Gamma without mouth weight shares one power per luma sum k = 299 r + 587 g
// + 114 b: the luma of byte channels is within a few units in the last place
// of k / 1000, so the power taken for one pixel with sum k stands for every
// pixel with that sum to about 1e-15. Kept as a float it moves a channel
// value below 256 by less than 256 * 2^-24, about 1.5e-5. A pixel takes it
// when every channel's truncation stays the same across a margin of 1e-4, far
// wider than both (a zero channel stays exactly 0); otherwise (a few pixels a
// picture, a weighted mouth pixel, and k = 1000, where luma may fall either
// side of 1) it takes gammaPixel itself. Either way the bytes are
// gammaPixel's.
class SharedPowers
{
public:
    // Pictures smaller than this take gammaPixel for every pixel (the table is not worth it).
    static constexpr std::size_t kMinPixels = 1 << 14;

    static bool applies(double exponent, std::size_t pixels)
    {
        return pixels >= kMinPixels && exponent > 0.0 && std::isfinite(exponent);
    }

    SharedPowers(double exponent, double mouthExponent)
        : _exponent(exponent), _mouthExponent(mouthExponent), _outs(kKeys, -1.0f)
    {
    }

    // Takes the powers of keys [first, end) now, from luma k / 1000 (within
    // a few units in the last place of every luma with that sum); once every
    // key is taken, pixel() only reads the table, so threads may share it.
    void fill(int first, int end)
    {
        for (int key = first; key < end; ++key) {
            _outs[key] = static_cast<float>(std::pow((key / 1000.0) / 255.0, _exponent) * 255.0);
        }
    }

    void pixel(uint8_t& r, uint8_t& g, uint8_t& b)
    {
        const int key = 299 * r + 587 * g + 114 * b;
        if (key != 1000) {
            const double l = luma(r, g, b);
            float& stored = _outs[key];
            if (stored < 0.0f)
                stored = static_cast<float>(std::pow(l / 255.0, _exponent) * 255.0);
            const double out = stored;
            uint8_t nr;
            uint8_t ng;
            uint8_t nb;
            if (key > 1000) {
                if (settled(r, out, l, nr) && settled(g, out, l, ng) && settled(b, out, l, nb)) {
                    r = nr;
                    g = ng;
                    b = nb;
                    return;
                }
            } else if (settledValue(out, nr)) {
                r = g = b = nr;
                return;
            }
        }
        gammaPixel(r, g, b, nullptr, _exponent, _mouthExponent);
    }

private:
    static constexpr int kKeys = GammaBands::kKeys;
    // Far wider than the 1.5e-5 the stored power can be off by, on a 0..255 value.
    static constexpr double kMargin = 1e-4;

    // truncToByte(clamp255(v)) for v >= 0, when every value within the margin
    // of v gives the same byte.
    static bool settledValue(double v, uint8_t& out)
    {
        if (v >= 255.0 + kMargin) {
            out = 255;
            return true;
        }
        const int n = static_cast<int>(v);
        const double f = v - n;
        out = static_cast<uint8_t>(n);
        return (f > kMargin) & (f < 1.0 - kMargin);
    }
    // The channel c * out / l as gammaPixel forms it.
    static bool settled(uint8_t c, double out, double l, uint8_t& result)
    {
        if (c == 0) {
            result = 0;
            return true;
        }
        return settledValue(c * out / l, result);
    }

    double _exponent;
    double _mouthExponent;
    std::vector<float> _outs; // by k: 255 * (luma / 255)^exponent; -1 until first needed
};

} // namespace

double gammaLuma(double t, double exponent, uint8_t weight, double mouthExponent)
{
    double out = std::pow(t, exponent) * 255.0;
    if (weight != 0)
        out = out + (std::pow(t, mouthExponent) * 255.0 - out) * weight / 255.0;
    return out;
}

void gammaArrays(Bytes& r, Bytes& g, Bytes& b, std::size_t pixelCount, const Bytes* weights, double exponent,
                 double mouthExponent)
{
    requirePlaneSize(r.size(), pixelCount, "gamma R plane");
    requirePlaneSize(g.size(), pixelCount, "gamma G plane");
    requirePlaneSize(b.size(), pixelCount, "gamma B plane");
    if (weights)
        requirePlaneSize(weights->size(), pixelCount, "mouth-hold weights");
    const uint8_t* w = weights ? weights->data() : nullptr;
    if (!SharedPowers::applies(exponent, pixelCount)) {
        for (std::size_t i = 0; i < pixelCount; ++i)
            gammaPixel(r[i], g[i], b[i], w ? w + i : nullptr, exponent, mouthExponent);
        return;
    }
    SharedPowers shared(exponent, mouthExponent);
    for (std::size_t i = 0; i < pixelCount; ++i) {
        if (w && w[i] != 0)
            gammaPixel(r[i], g[i], b[i], w + i, exponent, mouthExponent);
        else
            shared.pixel(r[i], g[i], b[i]);
    }
}

namespace {

// Rows [firstRow, endRow) of `source` into the same rows of `target`
// (`targetStride` bytes a row; alpha copied). `weights` covers the picture.
void gammaRows(const EinkImage& source, uint8_t* target, std::size_t targetStride, int firstRow, int endRow,
               const uint8_t* weights, SharedPowers* shared, double exponent, double mouthExponent)
{
    const int width = source.width();
    const int channels = source.channels();
    for (int y = firstRow; y < endRow; ++y) {
        const uint8_t* s = source.row(y);
        uint8_t* p = target + static_cast<std::size_t>(y) * targetStride;
        if (p != s)
            std::memcpy(p, s, static_cast<std::size_t>(width) * channels);
        const uint8_t* wr = weights ? weights + static_cast<std::size_t>(y) * width : nullptr;
        for (int x = 0; x < width; ++x, p += channels) {
            if (shared && !(wr && wr[x] != 0))
                shared->pixel(p[0], p[1], p[2]);
            else
                gammaPixel(p[0], p[1], p[2], wr ? wr + x : nullptr, exponent, mouthExponent);
        }
    }
}

} // namespace

EinkImage applyGamma(EinkImage image, const Bytes* weights, double gamma, double mouthGamma)
{
    if (image.isNull())
        return image;
    const std::size_t n = static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height());
    const uint8_t* w = weights && weights->size() == n ? weights->data() : nullptr;
    const double exponent = 1.0 / gamma;
    const double mouthExponent = mouthInverse(gamma, mouthGamma);
    std::optional<SharedPowers> shared;
    if (SharedPowers::applies(exponent, n))
        shared.emplace(exponent, mouthExponent);
    uint8_t* data = image.mutableData();
    gammaRows(image, data, static_cast<std::size_t>(image.rowStride()), 0, image.height(), w,
              shared ? &*shared : nullptr, exponent, mouthExponent);
    return image;
}

class GammaBands::Powers : public SharedPowers
{
public:
    using SharedPowers::SharedPowers;
};

GammaBands::GammaBands(const uint8_t* weights, double gamma, double mouthGamma)
    : _weights(weights), _exponent(1.0 / gamma), _mouthExponent(mouthInverse(gamma, mouthGamma))
{
    // Without a usable exponent every pixel takes gammaPixel, as in applyGamma.
    if (SharedPowers::applies(_exponent, SharedPowers::kMinPixels))
        _powers = std::make_unique<Powers>(_exponent, _mouthExponent);
}

GammaBands::~GammaBands() = default;

void GammaBands::fill(int firstKey, int endKey)
{
    if (_powers)
        _powers->fill(std::max(0, firstKey), std::min(kKeys, endKey));
}

void GammaBands::rows(const EinkImage& source, uint8_t* target, int firstRow, int endRow) const
{
    const std::size_t stride = static_cast<std::size_t>(source.width()) * source.channels();
    gammaRows(source, target, stride, firstRow, endRow, _weights, _powers.get(), _exponent, _mouthExponent);
}

} // namespace tavelo
