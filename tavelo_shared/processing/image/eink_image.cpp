/*
 * Implements the shared-buffer image and the plane types, with the size checks they rest on.
 * Factories validate the geometry first, then set the data pointer, owner and writable flag, and
 * finish with _init. Reads go straight through the data pointer, while writes pass through
 * mutableData, which first makes a private copy if the bytes are shared or belong to a caller.
 * Crops, resizes and turns build a new packed image through blankLike, so row padding ends there
 * while the metadata is carried along.
 */
#include "tavelo_shared/processing/image/eink_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace tavelo {

std::size_t checkedByteCount(int width, int height, int channels, std::string_view what)
{
    if (width <= 0 || height <= 0 || channels <= 0) {
        throw std::invalid_argument(std::string(what) + ": size must be positive (got " + std::to_string(width) + "x"
                                    + std::to_string(height) + "x" + std::to_string(channels) + ")");
    }
    // The limit is that of ptrdiff_t, so pointer differences within a buffer stay representable.
    constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t c = static_cast<std::size_t>(channels);
    // Dividing the limit tests the product before it is formed. The second half relies on the
    // first having shown that w * h fits.
    if (w > kMax / h || w * h > kMax / c) {
        throw std::invalid_argument(std::string(what) + ": " + std::to_string(width) + "x" + std::to_string(height)
                                    + "x" + std::to_string(channels) + " is too large");
    }
    return w * h * c;
}

// More bytes than needed are accepted; the surplus is simply not used.
void requirePlaneSize(std::size_t actual, std::size_t needed, std::string_view what)
{
    if (actual < needed) {
        throw std::invalid_argument(std::string(what) + " holds " + std::to_string(actual) + " bytes but needs "
                                    + std::to_string(needed));
    }
}

namespace {

void checkChannels(int channels)
{
    if (channels != 3 && channels != 4) {
        throw std::invalid_argument("image channels must be 3 or 4 (got " + std::to_string(channels) + ")");
    }
}

// Bytes needed for height rows of `stride` where the last row may omit padding.
std::size_t storageNeeded(int width, int height, int channels, int rowStride)
{
    const std::size_t packedRow = checkedByteCount(width, 1, channels, "image");
    if (rowStride < 0 || static_cast<std::size_t>(rowStride) < packedRow) {
        throw std::invalid_argument("image row stride " + std::to_string(rowStride) + " is below "
                                    + std::to_string(packedRow));
    }
    // Called for its checks alone: it rejects a height of 0 or below and a stride * height that
    // does not fit, which the next line relies on.
    checkedByteCount(rowStride, height, 1, "image");
    // Width 10, 3 channels, stride 32 and height 4 need 32 * 3 + 30 = 126 bytes, not 128.
    return static_cast<std::size_t>(rowStride) * static_cast<std::size_t>(height - 1) + packedRow;
}

// Catmull-Rom (a = 0.5) with samples p, c, n, a at offsets -1, 0, +1, +2.
inline double catmullRom(double d, double p, double c, double n, double a)
{
    // Gives exactly c at d = 0 and n at d = 1, so the curve passes through the samples. In between
    // it can overshoot their range, hence the clamp when the result is stored.
    return c + 0.5 * (d * (-p + n) + d * d * (2 * p - 5 * c + 4 * n - a) + d * d * d * (-p + 3 * c - 3 * n + a));
}

} // namespace

// Sets the geometry and byte count. The data pointer, owner and writable flag stay the caller's
// task, and the values must have been checked before.
void EinkImage::_init(int width, int height, int channels, int rowStride, std::size_t size)
{
    _width = width;
    _height = height;
    _channels = channels;
    _rowStride = rowStride;
    _size = size;
}

EinkImage::EinkImage(int width, int height, int channels)
{
    checkChannels(channels);
    const std::size_t n = checkedByteCount(width, height, channels, "image");
    auto buffer = std::make_shared<Bytes>(n, uint8_t{0});
    // The pointer stays valid after the move below, since that moves the shared pointer and not
    // the vector it owns. The vector must never be resized afterwards.
    _data = buffer->data();
    _owner = std::move(buffer);
    _writable = true;
    _init(width, height, channels, width * channels, n);
}

// Surplus bytes at the end stay in the buffer but are not counted in byteCount().
EinkImage EinkImage::fromBytes(Bytes bytes, int width, int height, int channels, int rowStride)
{
    checkChannels(channels);
    checkedByteCount(width, height, channels, "image");
    if (rowStride == 0)
        rowStride = width * channels;
    const std::size_t needed = storageNeeded(width, height, channels, rowStride);
    requirePlaneSize(bytes.size(), needed, "image bytes");
    EinkImage image;
    // The bytes are moved into their final vector before the address is taken.
    auto buffer = std::make_shared<Bytes>(std::move(bytes));
    image._data = buffer->data();
    image._owner = std::move(buffer);
    image._writable = true;
    image._init(width, height, channels, rowStride, needed);
    return image;
}

EinkImage EinkImage::wrap(const uint8_t* data, std::size_t size, int width, int height, int channels, int rowStride)
{
    checkChannels(channels);
    checkedByteCount(width, height, channels, "image");
    if (rowStride == 0)
        rowStride = width * channels;
    const std::size_t needed = storageNeeded(width, height, channels, rowStride);
    // A null pointer counts as 0 bytes, so it is refused here whatever size was passed.
    requirePlaneSize(data ? size : 0, needed, "image bytes");
    EinkImage image;
    image._data = data;
    // No owner is set, so the use count is 0. Both that and this flag make mutableData copy before
    // the first write.
    image._writable = false;
    image._init(width, height, channels, rowStride, needed);
    return image;
}

// A null `like` has no channel count to offer, so 3 is taken.
EinkImage EinkImage::blankLike(const EinkImage& like, int width, int height)
{
    EinkImage image(width, height, like.isNull() ? 3 : like._channels);
    image._hasPalette = like._hasPalette;
    image._exifOrientation = like._exifOrientation;
    return image;
}

EinkImage EinkImage::unsetLike(const EinkImage& like, int width, int height)
{
    const int channels = like.isNull() ? 3 : like._channels;
    checkChannels(channels);
    const std::size_t n = checkedByteCount(width, height, channels, "image");
    // A plain new[] leaves the bytes unset, where a Bytes vector would zero them. The shared_ptr
    // array form releases them with delete[].
    std::shared_ptr<uint8_t[]> buffer(new uint8_t[n]);
    EinkImage image;
    image._data = buffer.get();
    image._owner = std::move(buffer);
    image._writable = true;
    image._init(width, height, channels, width * channels, n);
    image._hasPalette = like._hasPalette;
    image._exifOrientation = like._exifOrientation;
    return image;
}

// Returns a pointer to bytes that this image alone owns. Copying the image afterwards shares them
// again, so fetch the pointer anew before writing after a copy. Pointers from data() taken before
// a detach still refer to the old buffer.
uint8_t* EinkImage::mutableData()
{
    if (isNull())
        return nullptr;
    if (!_writable || _owner.use_count() != 1) {
        // Copies the storage as it lies, row padding included, so the row stride remains valid.
        auto buffer = std::make_shared<Bytes>(_data, _data + _size);
        _data = buffer->data();
        _owner = std::move(buffer);
        _writable = true;
    }
    // Casting const away is allowed because a writable buffer was created as non-const bytes by
    // this class.
    return const_cast<uint8_t*>(_data);
}

Rgb EinkImage::rgb(int x, int y) const
{
    if (!contains(x, y))
        return {};
    const uint8_t* p = row(y) + static_cast<std::size_t>(x) * _channels;
    return {p[0], p[1], p[2]};
}

void EinkImage::setRgb(int x, int y, Rgb value)
{
    if (!contains(x, y))
        return;
    // The first write may detach the buffer, so the pointer is taken from mutableRow and not from
    // row.
    uint8_t* p = mutableRow(y) + static_cast<std::size_t>(x) * _channels;
    p[0] = value.r;
    p[1] = value.g;
    p[2] = value.b;
}

EinkImage EinkImage::copy() const
{
    if (isNull())
        return {};
    EinkImage out = blankLike(*this, _width, _height);
    const std::size_t rowBytes = static_cast<std::size_t>(_width) * _channels;
    uint8_t* dst = out.mutableData();
    // Without padding the rows lie back to back and one memcpy moves them all; otherwise they are
    // packed row by row.
    if (!hasPadding()) {
        std::memcpy(dst, _data, rowBytes * _height);
    } else {
        for (int y = 0; y < _height; ++y)
            std::memcpy(dst + rowBytes * y, row(y), rowBytes);
    }
    return out;
}

EinkImage EinkImage::crop(int x, int y, int width, int height) const
{
    const long long x0 = std::max(0, x);
    const long long y0 = std::max(0, y);
    // The sum is taken in 64 bits because x + width could overflow an int. On a 100 pixel wide
    // image, x = -5 with width 20 gives 0 to 15, so 15 columns remain and not 20.
    const long long x1 = std::min<long long>(_width, static_cast<long long>(x) + width);
    const long long y1 = std::min<long long>(_height, static_cast<long long>(y) + height);
    // A zero or negative width or height also ends up here, since the far edge is then not beyond
    // the near one.
    if (isNull() || x1 <= x0 || y1 <= y0) {
        throw std::invalid_argument("crop " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width)
                                    + "x" + std::to_string(height) + " lies outside the " + std::to_string(_width) + "x"
                                    + std::to_string(_height) + " image");
    }
    const int cw = static_cast<int>(x1 - x0);
    const int ch = static_cast<int>(y1 - y0);
    EinkImage out = blankLike(*this, cw, ch);
    const std::size_t rowBytes = static_cast<std::size_t>(cw) * _channels;
    uint8_t* dst = out.mutableData();
    for (int r = 0; r < ch; ++r) {
        std::memcpy(dst + rowBytes * r, row(static_cast<int>(y0) + r) + x0 * _channels, rowBytes);
    }
    return out;
}

// Separable interpolation over 4 x 4 source pixels: the column offsets and fractions are worked
// out once for all rows, then four horizontal results are combined vertically for an output
// channel. Alpha is treated like the colours.
EinkImage EinkImage::resizeCubic(int width, int height) const
{
    if (isNull())
        throw std::invalid_argument("resize of an empty image");
    // At equal size the pixels would come out unchanged, so a packed copy is enough.
    if (width == _width && height == _height)
        return copy();
    EinkImage out = blankLike(*this, width, height);
    const int ch = _channels;
    const double xScale = static_cast<double>(_width) / width;
    const double yScale = static_cast<double>(_height) / height;
    std::vector<int> cols(static_cast<std::size_t>(width) * 4);
    std::vector<double> dxs(width);
    for (int i = 0; i < width; ++i) {
        const double fx = i * xScale;
        // The cast acts as floor because fx is never negative.
        const int px = static_cast<int>(fx);
        dxs[i] = fx - px;
        // Byte offsets of the four neighbours, with the edge pixel repeated outside. Going from 4
        // to 8 columns, i = 3 gives fx = 1.5 and columns 0, 1, 2, 3; i = 7 gives 3.5 and columns
        // 2, 3, 3, 3.
        for (int k = 0; k < 4; ++k)
            cols[i * 4 + k] = std::clamp(px - 1 + k, 0, _width - 1) * ch;
    }
    uint8_t* dst = out.mutableData();
    for (int h = 0; h < height; ++h) {
        const double fy = h * yScale;
        const int py = static_cast<int>(fy);
        const double dy = fy - py;
        const uint8_t* rows[4];
        for (int k = 0; k < 4; ++k)
            rows[k] = row(std::clamp(py - 1 + k, 0, _height - 1));
        uint8_t* o = dst + static_cast<std::size_t>(h) * width * ch;
        for (int i = 0; i < width; ++i) {
            const int* c = &cols[i * 4];
            for (int k = 0; k < ch; ++k) {
                double v[4];
                // The horizontal results stay in double, so the value is cut to a byte once, after
                // the vertical pass.
                for (int r = 0; r < 4; ++r) {
                    v[r] =
                        catmullRom(dxs[i], rows[r][c[0] + k], rows[r][c[1] + k], rows[r][c[2] + k], rows[r][c[3] + k]);
                }
                o[i * ch + k] = truncToByte(catmullRom(dy, v[0], v[1], v[2], v[3]));
            }
        }
    }
    return out;
}

// Width and height swap. In a 3 x 2 source the top right pixel (2, 0) lands at (0, 0) of the 2 x 3
// result.
EinkImage EinkImage::rotateMinus90() const
{
    if (isNull())
        return {};
    // Source column x becomes row W-1-x, source row y becomes column y.
    EinkImage out = blankLike(*this, _height, _width);
    uint8_t* dst = out.mutableData();
    const int ch = _channels;
    const std::size_t outStride = static_cast<std::size_t>(_height) * ch;
    for (int y = 0; y < _height; ++y) {
        const uint8_t* src = row(y);
        for (int x = 0; x < _width; ++x) {
            std::memcpy(dst + (_width - 1 - x) * outStride + static_cast<std::size_t>(y) * ch, src + x * ch, ch);
        }
    }
    return out;
}

// The opposite turn: in a 3 x 2 source the top left pixel (0, 0) lands at (1, 0), the top right of
// the 2 x 3 result. Following one turn with the other restores the pixel order.
EinkImage EinkImage::rotatePlus90() const
{
    if (isNull())
        return {};
    // Source row y becomes column H-1-y, source column x becomes row x.
    EinkImage out = blankLike(*this, _height, _width);
    uint8_t* dst = out.mutableData();
    const int ch = _channels;
    const std::size_t outStride = static_cast<std::size_t>(_height) * ch;
    for (int y = 0; y < _height; ++y) {
        const uint8_t* src = row(y);
        for (int x = 0; x < _width; ++x) {
            std::memcpy(dst + x * outStride + static_cast<std::size_t>(_height - 1 - y) * ch, src + x * ch, ch);
        }
    }
    return out;
}

EinkImage EinkImage::toRgb() const
{
    if (isNull())
        return {};
    // The returned image shares this buffer; a later write to either one detaches it.
    if (_channels == 3 && !hasPadding())
        return *this;
    // blankLike would keep four channels, so the metadata is carried over by hand. Alpha is
    // dropped without blending the colours.
    EinkImage out(_width, _height, 3);
    out._hasPalette = _hasPalette;
    out._exifOrientation = _exifOrientation;
    uint8_t* dst = out.mutableData();
    for (int y = 0; y < _height; ++y) {
        const uint8_t* src = row(y);
        uint8_t* o = dst + static_cast<std::size_t>(y) * _width * 3;
        for (int x = 0; x < _width; ++x) {
            o[x * 3] = src[x * _channels];
            o[x * 3 + 1] = src[x * _channels + 1];
            o[x * 3 + 2] = src[x * _channels + 2];
        }
    }
    return out;
}

Bytes EinkImage::toRgbaBytes() const
{
    if (isNull())
        return {};
    Bytes out(static_cast<std::size_t>(_width) * _height * 4);
    for (int y = 0; y < _height; ++y) {
        const uint8_t* src = row(y);
        uint8_t* o = out.data() + static_cast<std::size_t>(y) * _width * 4;
        // With four channels the row is already in the wanted layout, and copying width * 4 bytes
        // leaves any padding behind.
        if (_channels == 4) {
            std::memcpy(o, src, static_cast<std::size_t>(_width) * 4);
            continue;
        }
        for (int x = 0; x < _width; ++x) {
            o[x * 4] = src[x * 3];
            o[x * 4 + 1] = src[x * 3 + 1];
            o[x * 4 + 2] = src[x * 3 + 2];
            o[x * 4 + 3] = 255;
        }
    }
    return out;
}

// The size check runs inside the initialiser, so a bad size throws before memory is requested.
BytePlane::BytePlane(int w, int h, uint8_t fill)
    : width(w), height(h), data(checkedPixelCount(w, h, "byte plane"), fill)
{
}

FloatPlane::FloatPlane(int w, int h, float fill)
    : width(w), height(h), data(checkedPixelCount(w, h, "float plane"), fill)
{
}

RgbPlanes::RgbPlanes(int w, int h) : width(w), height(h)
{
    const std::size_t n = checkedPixelCount(w, h, "RGB planes");
    r.assign(n, 0);
    g.assign(n, 0);
    b.assign(n, 0);
}

EinkImage RgbPlanes::toImage() const
{
    const std::size_t n = checkedPixelCount(width, height, "RGB planes");
    // The planes are public and can be resized by anyone, so the shortest one is checked before
    // the loop reads them.
    requirePlaneSize(std::min({r.size(), g.size(), b.size()}), n, "RGB planes");
    Bytes bytes(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i * 3] = r[i];
        bytes[i * 3 + 1] = g[i];
        bytes[i * 3 + 2] = b[i];
    }
    return EinkImage::fromBytes(std::move(bytes), width, height, 3);
}

// Resizing reuses memory the caller's vectors already hold. An empty image throws in the size
// check. The planes come out packed even when the image rows are padded.
void readRgbPlanes(const EinkImage& image, Bytes& r, Bytes& g, Bytes& b)
{
    const std::size_t n = checkedPixelCount(image.width(), image.height(), "image");
    r.resize(n);
    g.resize(n);
    b.resize(n);
    const int ch = image.channels();
    const int w = image.width();
    for (int y = 0; y < image.height(); ++y) {
        const uint8_t* src = image.row(y);
        const std::size_t base = static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            r[base + x] = src[x * ch];
            g[base + x] = src[x * ch + 1];
            b[base + x] = src[x * ch + 2];
        }
    }
}

RgbPlanes readRgbPlanes(const EinkImage& image)
{
    RgbPlanes planes;
    planes.width = image.width();
    planes.height = image.height();
    readRgbPlanes(image, planes.r, planes.g, planes.b);
    return planes;
}

} // namespace tavelo
