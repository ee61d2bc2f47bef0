#pragma once
// An indexed raster in the panel's six inks with integer drawing primitives
// and the export to the panel image. Made fresh for every generated-art run
// by the draw-command interpreter; plain C++, safe in a background worker.

#include <QByteArray>

#include <array>
#include <cstdint>
#include <vector>

namespace tavelo {

// Ink indices of the sketch world; the panel image codes differ (blue 5, green 6).
namespace ink {
inline constexpr int black = 0;
inline constexpr int white = 1;
inline constexpr int yellow = 2;
inline constexpr int red = 3;
inline constexpr int blue = 4;
inline constexpr int green = 5;
inline constexpr int count = 6;
} // namespace ink

struct InkRgb {
    std::uint8_t r, g, b;
};

class EinkCanvas
{
public:
    // Panel-image code and preview colour of each ink index.
    static constexpr std::array<std::uint8_t, ink::count> kPanelCodes{0, 1, 2, 3, 5, 6};
    static constexpr std::array<InkRgb, ink::count> kPreviewColors{{
        {25, 30, 33},    // black
        {232, 232, 232}, // white
        {239, 222, 68},  // yellow
        {178, 19, 24},   // red
        {33, 87, 186},   // blue
        {18, 95, 32},    // green
    }};

    // An all-white canvas; a negative size counts as 0.
    EinkCanvas(int width, int height);

    int width() const { return _width; }
    int height() const { return _height; }
    // One ink index per pixel, row-major from the top-left.
    const std::vector<std::uint8_t>& pixels() const { return _pixels; }
    // The ink at (x, y), or -1 outside the canvas.
    int inkAt(std::int64_t x, std::int64_t y) const;

    static std::uint8_t _clampColor(std::int64_t c);

    // Coordinates are 64-bit so sums such as x + w never overflow; pixels
    // outside the canvas are skipped.
    void clear(std::int64_t c);
    void setPixel(std::int64_t x, std::int64_t y, std::int64_t c);
    void fillRect(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::int64_t c);
    void strokeRect(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::int64_t c, std::int64_t t);
    void line(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, std::int64_t c);
    void thickLine(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, std::int64_t c, std::int64_t t);
    void fillEllipse(std::int64_t cx, std::int64_t cy, std::int64_t rx, std::int64_t ry, std::int64_t c);
    void _drawCircleOutline(std::int64_t cx, std::int64_t cy, std::int64_t r, std::int64_t c);
    // The outline of the "ellipse" command: circles of radius r, r − 1, …
    // for `weight` steps while the radius stays positive.
    void circleRing(std::int64_t cx, std::int64_t cy, std::int64_t r, std::int64_t weight, std::int64_t c);
    void fillTriangle(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, std::int64_t x2,
                      std::int64_t y2, std::int64_t c);

    // The panel image: two pixels a byte, the first in the high nibble.
    QByteArray toBinary() const;
    // Preview pixels: red, green, blue, alpha 255 per pixel, row-major.
    QByteArray toRgba() const;

private:
    bool contains(std::int64_t x, std::int64_t y) const { return x >= 0 && y >= 0 && x < _width && y < _height; }
    void plot(std::int64_t x, std::int64_t y, std::uint8_t ink)
    {
        if (contains(x, y))
            _pixels[static_cast<std::size_t>(y) * _width + static_cast<std::size_t>(x)] = ink;
    }
    // False when the box spanned by the two points lies wholly outside.
    bool boxMeetsCanvas(std::int64_t xa, std::int64_t ya, std::int64_t xb, std::int64_t yb) const;

    int _width;
    int _height;
    std::vector<std::uint8_t> _pixels;
};

} // namespace tavelo
