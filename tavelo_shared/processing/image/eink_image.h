#pragma once
// The processor's image and plane types. EinkImage is an 8-bit interleaved
// picture (RGB or RGBA) with cheap copies: copies share the pixel buffer and
// the first write detaches it, so wrapping a caller's bytes costs nothing.
// Planes are contiguous row-major arrays, index y * width + x.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tavelo {

using Bytes = std::vector<uint8_t>;

// width * height * channels as a size, or std::invalid_argument naming `what`
// when a size is not positive or the byte count does not fit.
std::size_t checkedByteCount(int width, int height, int channels, std::string_view what);
inline std::size_t checkedPixelCount(int width, int height, std::string_view what)
{
    return checkedByteCount(width, height, 1, what);
}

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

// An 8-bit interleaved image of 3 (R, G, B) or 4 (R, G, B, A) channels.
// Value type: copying shares the bytes until one side writes.
class EinkImage
{
public:
    EinkImage() = default; // empty: 0 x 0, isNull()
    // A zero-filled image (alpha 0 too).
    EinkImage(int width, int height, int channels);

    // Takes the bytes; rowStride 0 means width * channels (no padding).
    static EinkImage fromBytes(Bytes bytes, int width, int height, int channels, int rowStride = 0);
    // A read-only view over the caller's bytes, no copy. The bytes must stay
    // alive and unchanged while this image or a copy of it reads them; the
    // first write copies them out.
    static EinkImage wrap(const uint8_t* data, std::size_t size, int width, int height, int channels,
                          int rowStride = 0);
    // An empty (zero-filled) image of width x height with the channel count
    // and metadata of `like`.
    static EinkImage blankLike(const EinkImage& like, int width, int height);
    // As blankLike, but the bytes are left unset: for a caller that writes
    // every byte before anything reads them (no time spent zeroing).
    static EinkImage unsetLike(const EinkImage& like, int width, int height);

    bool isNull() const { return _width == 0; }
    int width() const { return _width; }
    int height() const { return _height; }
    int channels() const { return _channels; }
    int rowStride() const { return _rowStride; }
    bool hasPadding() const { return _rowStride != _width * _channels; }
    bool isEightBit() const { return true; } // the only storage we hold

    // Metadata carried along: palette flag and EXIF orientation (tag 274,
    // 0 = absent). The processor's own images carry neither.
    bool hasPalette() const { return _hasPalette; }
    void setHasPalette(bool palette) { _hasPalette = palette; }
    int exifOrientation() const { return _exifOrientation; }
    void setExifOrientation(int orientation) { _exifOrientation = orientation; }
    // An orientation other than 1 means the pixels are stored turned.
    bool isTurned() const { return _exifOrientation != 0 && _exifOrientation != 1; }

    // Raw storage: rowStride * height bytes (the last row may omit padding).
    const uint8_t* data() const { return _data; }
    uint8_t* mutableData(); // detaches a shared or wrapped buffer
    std::size_t byteCount() const { return _size; }
    const uint8_t* row(int y) const { return _data + static_cast<std::size_t>(y) * _rowStride; }
    uint8_t* mutableRow(int y) { return mutableData() + static_cast<std::size_t>(y) * _rowStride; }

    // Pixel access; out-of-range coordinates read as black and write nothing.
    Rgb rgb(int x, int y) const;
    void setRgb(int x, int y, Rgb value);
    bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < _width && y < _height; }

    EinkImage copy() const; // deep copy, padding dropped
    // The rectangle clipped to the image; std::invalid_argument when nothing remains.
    EinkImage crop(int x, int y, int width, int height) const;
    // General Catmull-Rom resize; sample positions x * sw / tw with edge clamping.
    EinkImage resizeCubic(int width, int height) const;
    EinkImage rotateMinus90() const; // quarter turn anticlockwise
    EinkImage rotatePlus90() const;  // quarter turn clockwise
    EinkImage toRgb() const;         // 3 channels (itself when already RGB without padding)
    Bytes toRgbaBytes() const;       // width * height * 4, alpha 255 when absent

    // True when the bytes can be used as-is: 8-bit, >= 3 channels.
    bool hasRgbStorage() const { return !isNull(); }

private:
    void _init(int width, int height, int channels, int rowStride, std::size_t size);

    std::shared_ptr<const void> _owner; // keeps the bytes alive (null for a view)
    const uint8_t* _data = nullptr;
    std::size_t _size = 0;
    bool _writable = false; // false for a view over a caller's bytes
    int _width = 0;
    int _height = 0;
    int _channels = 0;
    int _rowStride = 0;
    bool _hasPalette = false;
    int _exifOrientation = 0;
};

// One byte per pixel (skin plane, hair plane, masks, class maps).
struct BytePlane {
    int width = 0;
    int height = 0;
    Bytes data;

    BytePlane() = default;
    BytePlane(int w, int h, uint8_t fill = 0);
    std::size_t size() const { return data.size(); }
    uint8_t at(int x, int y) const { return data[static_cast<std::size_t>(y) * width + x]; }
    uint8_t& at(int x, int y) { return data[static_cast<std::size_t>(y) * width + x]; }
};

// One 32-bit float per pixel (bias maps and similar).
struct FloatPlane {
    int width = 0;
    int height = 0;
    std::vector<float> data;

    FloatPlane() = default;
    FloatPlane(int w, int h, float fill = 0.0f);
    std::size_t size() const { return data.size(); }
};

// The working picture as three byte planes R, G, B of width * height.
struct RgbPlanes {
    int width = 0;
    int height = 0;
    Bytes r;
    Bytes g;
    Bytes b;

    RgbPlanes() = default;
    RgbPlanes(int w, int h); // zero-filled
    std::size_t pixelCount() const { return r.size(); }
    Rgb at(std::size_t i) const { return {r[i], g[i], b[i]}; }
    void set(std::size_t i, Rgb v)
    {
        r[i] = v.r;
        g[i] = v.g;
        b[i] = v.b;
    }
    // Interleaved RGB (3 channels) image of the planes.
    EinkImage toImage() const;
};

// Copies an image's R, G, B into planes (alpha ignored).
RgbPlanes readRgbPlanes(const EinkImage& image);
void readRgbPlanes(const EinkImage& image, Bytes& r, Bytes& g, Bytes& b);

// std::invalid_argument when a plane holds fewer than `needed` bytes.
void requirePlaneSize(std::size_t actual, std::size_t needed, std::string_view what);

// Rounding helpers shared by the stages.
// Nearest integer, halves away from zero, clamped to 0..255.
inline uint8_t roundToByte(double v)
{
    if (!(v > 0.0))
        return 0; // also NaN
    if (v >= 255.0)
        return 255;
    // The double just below one half: v + 0.5 would carry 0.49999999999999994
    // up to 1, and this still carries every true half up.
    return static_cast<uint8_t>(v + 0.49999999999999994);
}
// Integer part (toward zero), clamped to 0..255.
inline uint8_t truncToByte(double v)
{
    if (!(v > 0.0))
        return 0;
    if (v >= 255.0)
        return 255;
    return static_cast<uint8_t>(v);
}

} // namespace tavelo
