#include "tavelo_desktop/services/generated_art/eink_canvas.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace tavelo {

namespace {

using i64 = std::int64_t;
using i128 = __int128;

// How far a rasterised point may lie from its ideal line or circle, with room
// to spare: loops skip offsets and radii beyond it, which cannot touch the canvas.
constexpr double kRasterSlack = 2.0;

} // namespace

EinkCanvas::EinkCanvas(int width, int height)
    : _width(std::max(width, 0)), _height(std::max(height, 0)),
      _pixels(static_cast<std::size_t>(_width) * static_cast<std::size_t>(_height), ink::white)
{
}

int EinkCanvas::inkAt(i64 x, i64 y) const
{
    if (!contains(x, y))
        return -1;
    return _pixels[static_cast<std::size_t>(y) * _width + static_cast<std::size_t>(x)];
}

std::uint8_t EinkCanvas::_clampColor(i64 c)
{
    return static_cast<std::uint8_t>(std::clamp<i64>(c, ink::black, ink::green));
}

void EinkCanvas::clear(i64 c) { std::fill(_pixels.begin(), _pixels.end(), _clampColor(c)); }

void EinkCanvas::setPixel(i64 x, i64 y, i64 c) { plot(x, y, _clampColor(c)); }

bool EinkCanvas::boxMeetsCanvas(i64 xa, i64 ya, i64 xb, i64 yb) const
{
    return std::max(xa, xb) >= 0 && std::min(xa, xb) < _width && std::max(ya, yb) >= 0 && std::min(ya, yb) < _height;
}

void EinkCanvas::fillRect(i64 x, i64 y, i64 w, i64 h, i64 c)
{
    if (w <= 0 || h <= 0)
        return;
    const i64 left = std::max<i64>(x, 0);
    const i64 right = std::min<i64>(x + w, _width);
    const i64 top = std::max<i64>(y, 0);
    const i64 bottom = std::min<i64>(y + h, _height);
    if (left >= right || top >= bottom)
        return;
    const std::uint8_t v = _clampColor(c);
    for (i64 py = top; py < bottom; ++py)
        std::memset(&_pixels[static_cast<std::size_t>(py) * _width + left], v, static_cast<std::size_t>(right - left));
}

void EinkCanvas::strokeRect(i64 x, i64 y, i64 w, i64 h, i64 c, i64 t)
{
    fillRect(x, y, w, t, c);
    fillRect(x, y + h - t, w, t, c);
    fillRect(x, y, t, h, c);
    fillRect(x + w - t, y, t, h, c);
}

void EinkCanvas::line(i64 x0, i64 y0, i64 x1, i64 y1, i64 c)
{
    if (!boxMeetsCanvas(x0, y0, x1, y1))
        return;
    const std::uint8_t v = _clampColor(c);
    const i64 dx = std::abs(x1 - x0);
    const i64 dy = -std::abs(y1 - y0);
    const i64 sx = x0 < x1 ? 1 : -1;
    const i64 sy = y0 < y1 ? 1 : -1;
    i64 x = x0;
    i64 y = y0;
    i64 err = dx + dy;

    // The walk below steps along the longer axis every turn; after t turns it
    // has stepped (2·shorter·t + longer) / (2·longer) times along the other.
    // So it starts at the first turn that is on the canvas, not at (x0, y0).
    const bool xMajor = dx >= -dy;
    const i64 longer = xMajor ? dx : -dy;
    const i64 shorter = xMajor ? -dy : dx;
    if (longer > 0) {
        const auto stepsAcross = [&](i64 t) {
            return static_cast<i64>((2 * static_cast<i128>(shorter) * t + longer) / (2 * static_cast<i128>(longer)));
        };
        const auto stepsX = [&](i64 t) { return xMajor ? t : stepsAcross(t); };
        const auto stepsY = [&](i64 t) { return xMajor ? stepsAcross(t) : t; };
        // Each coordinate moves one way only, so "short of the canvas on some
        // axis" holds for the turns up to some point and never again.
        const auto shortOf = [&](i64 t) {
            const i64 px = x0 + sx * stepsX(t);
            const i64 py = y0 + sy * stepsY(t);
            return (sx > 0 ? px < 0 : px >= _width) || (sy > 0 ? py < 0 : py >= _height);
        };
        if (shortOf(longer))
            return;
        i64 lo = 0;
        i64 hi = longer;
        while (lo < hi) {
            const i64 mid = lo + (hi - lo) / 2;
            if (shortOf(mid))
                lo = mid + 1;
            else
                hi = mid;
        }
        const i64 ix = stepsX(lo);
        const i64 iy = stepsY(lo);
        x = x0 + sx * ix;
        y = y0 + sy * iy;
        // Every x step adds dy to the error, every y step dx.
        err = static_cast<i64>(static_cast<i128>(dx) * (1 + iy) + static_cast<i128>(dy) * (1 + ix));
        // Past the far edge on some axis already: it never comes back.
        if (!contains(x, y))
            return;
    }
    bool entered = false;
    for (;;) {
        if (contains(x, y)) {
            entered = true;
            _pixels[static_cast<std::size_t>(y) * _width + static_cast<std::size_t>(x)] = v;
        } else if (entered) {
            // The steps only ever move one way along each axis: once out, never back in.
            return;
        }
        if (x == x1 && y == y1)
            return;
        const i64 e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

void EinkCanvas::thickLine(i64 x0, i64 y0, i64 x1, i64 y1, i64 c, i64 t)
{
    if (t <= 1) {
        line(x0, y0, x1, y1, c);
        return;
    }
    const double ddx = static_cast<double>(x1 - x0);
    const double ddy = static_cast<double>(y1 - y0);
    const double length = std::max(1.0, std::sqrt(ddx * ddx + ddy * ddy));
    const double px = static_cast<double>(y0 - y1) / length;
    const double py = static_cast<double>(x1 - x0) / length;
    const i64 n = t / 2;

    if (px == 0.0 && py == 0.0) {
        line(x0, y0, x1, y1, c); // a point: every offset is the same
        return;
    }
    if (_width == 0 || _height == 0)
        return;
    // Offset i moves the line about i pixels across itself: only offsets
    // within the canvas's extent across the line can draw anything.
    i64 first = -n;
    i64 last = n;
    {
        double lo = 0.0;
        double hi = 0.0;
        bool firstCorner = true;
        for (const i64 cx : {i64(0), i64(_width - 1)}) {
            for (const i64 cy : {i64(0), i64(_height - 1)}) {
                const double s = static_cast<double>(cx - x0) * px + static_cast<double>(cy - y0) * py;
                lo = firstCorner ? s : std::min(lo, s);
                hi = firstCorner ? s : std::max(hi, s);
                firstCorner = false;
            }
        }
        first = std::max<i64>(first, static_cast<i64>(std::floor(lo - kRasterSlack)));
        last = std::min<i64>(last, static_cast<i64>(std::ceil(hi + kRasterSlack)));
    }

    bool drawn = false;
    i64 lastOx = 0;
    i64 lastOy = 0;
    for (i64 i = first; i <= last; ++i) {
        const i64 ox = static_cast<i64>(std::round(px * static_cast<double>(i)));
        const i64 oy = static_cast<i64>(std::round(py * static_cast<double>(i)));
        if (drawn && ox == lastOx && oy == lastOy)
            continue; // the same pixels again
        line(x0 + ox, y0 + oy, x1 + ox, y1 + oy, c);
        drawn = true;
        lastOx = ox;
        lastOy = oy;
    }
}

void EinkCanvas::fillEllipse(i64 cx, i64 cy, i64 rx, i64 ry, i64 c)
{
    if (rx <= 0 || ry <= 0)
        return;
    const std::uint8_t v = _clampColor(c);
    const i64 dyFirst = std::max<i64>(-ry, -cy);
    const i64 dyLast = std::min<i64>(ry, i64(_height) - 1 - cy);
    const i64 dxFirst = std::max<i64>(-rx, -cx);
    const i64 dxLast = std::min<i64>(rx, i64(_width) - 1 - cx);
    const double frx = static_cast<double>(rx);
    const double fry = static_cast<double>(ry);
    for (i64 dy = dyFirst; dy <= dyLast; ++dy) {
        const double ny = static_cast<double>(dy) / fry;
        const double rowPart = ny * ny;
        std::uint8_t* row = &_pixels[static_cast<std::size_t>(cy + dy) * _width];
        for (i64 dx = dxFirst; dx <= dxLast; ++dx) {
            const double nx = static_cast<double>(dx) / frx;
            if (nx * nx + rowPart <= 1.0)
                row[cx + dx] = v;
        }
    }
}

void EinkCanvas::_drawCircleOutline(i64 cx, i64 cy, i64 r, i64 c)
{
    if (r < 0 || !boxMeetsCanvas(cx - r, cy - r, cx + r, cy + r))
        return;
    const std::uint8_t v = _clampColor(c);
    // Turn t of the walk plots eight points at y = t; each point has cx ± t or
    // cy ± t as one of its coordinates, so only the turns where one of these
    // lies on the canvas can plot anything: at most four runs of turns.
    std::array<std::pair<i64, i64>, 4> runs{{
        {-cy, i64(_height) - 1 - cy},  // cy + t on the canvas
        {cy - (i64(_height) - 1), cy}, // cy − t
        {-cx, i64(_width) - 1 - cx},   // cx + t
        {cx - (i64(_width) - 1), cx},  // cx − t
    }};
    for (auto& [from, to] : runs)
        from = std::max<i64>(from, 0);
    std::sort(runs.begin(), runs.end());

    // The walk's state at turn t: err = (x − 1)² + (t + 1)² − K with
    // K = r² − r + 1, and x steps down exactly when err ≥ 0 before the step.
    // While the arc drops less than one pixel a turn, x at turn t is the
    // least m with m² ≥ K − t²; beyond that the walk is only a few turns from
    // its end (x < y).
    const i128 k = static_cast<i128>(r) * r - r + 1;
    const auto exactUpTo = [&](i64 t) { // x at turn t is known in closed form
        const i128 lhs = static_cast<i128>(2 * t - 1) * (2 * t - 1);
        return t > 0 && lhs < 4 * (k - static_cast<i128>(t) * t);
    };
    const auto leastRoot = [&](i128 value) -> i64 { // least m ≥ 0 with m² ≥ value
        if (value <= 0)
            return 0;
        i64 m = static_cast<i64>(std::sqrt(static_cast<double>(value)));
        while (static_cast<i128>(m) * m < value)
            ++m;
        while (m > 0 && static_cast<i128>(m - 1) * (m - 1) >= value)
            --m;
        return m;
    };

    i64 x = r;
    i64 y = 0;
    i64 err = 1 - r;
    const auto plotTurn = [&] {
        plot(cx + x, cy + y, v);
        plot(cx + y, cy + x, v);
        plot(cx - y, cy + x, v);
        plot(cx - x, cy + y, v);
        plot(cx - x, cy - y, v);
        plot(cx - y, cy - x, v);
        plot(cx + y, cy - x, v);
        plot(cx + x, cy - y, v);
    };
    const auto step = [&] {
        y += 1;
        if (err < 0) {
            err += 2 * y + 1;
        } else {
            x -= 1;
            err += 2 * (y - x + 1);
        }
    };
    for (const auto& [from, to] : runs) {
        if (from > to || to < y)
            continue;
        if (from > y + 1) {
            // Jump to the start of the run, or as near as the closed form reaches.
            i64 target = from;
            if (!exactUpTo(target)) {
                i64 lo = y, hi = target; // the last turn in (y, target] known exactly, if any
                while (lo < hi) {
                    const i64 mid = lo + (hi - lo + 1) / 2;
                    if (exactUpTo(mid))
                        lo = mid;
                    else
                        hi = mid - 1;
                }
                target = lo;
            }
            if (target > y) {
                y = target;
                x = leastRoot(k - static_cast<i128>(y) * y);
                err = static_cast<i64>(static_cast<i128>(x - 1) * (x - 1) + static_cast<i128>(y + 1) * (y + 1) - k);
            }
        }
        while (x >= y && y < from)
            step();
        while (x >= y && y <= to) {
            plotTurn();
            step();
        }
        if (x < y)
            return;
    }
}

void EinkCanvas::circleRing(i64 cx, i64 cy, i64 r, i64 weight, i64 c)
{
    if (weight <= 0 || r <= 0 || _width == 0 || _height == 0)
        return;
    // Only radii between the nearest and the farthest canvas pixel can draw.
    const double nearX = static_cast<double>(std::clamp<i64>(cx, 0, _width - 1) - cx);
    const double nearY = static_cast<double>(std::clamp<i64>(cy, 0, _height - 1) - cy);
    const double farX = static_cast<double>(std::max(std::abs(cx), std::abs(i64(_width - 1) - cx)));
    const double farY = static_cast<double>(std::max(std::abs(cy), std::abs(i64(_height - 1) - cy)));
    const double nearest = std::sqrt(nearX * nearX + nearY * nearY);
    const double farthest = std::sqrt(farX * farX + farY * farY);
    // Step i draws radius r − i, for i < weight while the radius is positive.
    const i64 lastStep = std::min<i64>(weight - 1, r - 1);
    const i64 firstUseful = std::max<i64>(0, r - static_cast<i64>(std::ceil(farthest + kRasterSlack)));
    const i64 lastUseful = std::min<i64>(lastStep, r - static_cast<i64>(std::floor(nearest - kRasterSlack)));
    for (i64 i = firstUseful; i <= lastUseful; ++i)
        _drawCircleOutline(cx, cy, r - i, c);
}

void EinkCanvas::fillTriangle(i64 x0, i64 y0, i64 x1, i64 y1, i64 x2, i64 y2, i64 c)
{
    if (y1 < y0) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    if (y2 < y0) {
        std::swap(x0, x2);
        std::swap(y0, y2);
    }
    if (y2 < y1) {
        std::swap(x1, x2);
        std::swap(y1, y2);
    }
    if (y0 == y2)
        return;
    const std::uint8_t v = _clampColor(c);
    const i64 top = std::max<i64>(y0, 0);
    const i64 bottom = std::min<i64>(y2, i64(_height) - 1);
    for (i64 y = top; y <= bottom; ++y) {
        const bool secondHalf = y > y1 || y1 == y0;
        const i64 segmentHeight = secondHalf ? y2 - y1 : y1 - y0;
        if (segmentHeight == 0)
            continue;
        const double alpha = static_cast<double>(y - y0) / static_cast<double>(y2 - y0);
        const double beta = secondHalf ? static_cast<double>(y - y1) / static_cast<double>(y2 - y1)
                                       : static_cast<double>(y - y0) / static_cast<double>(y1 - y0);
        const i64 a = static_cast<i64>(std::round(static_cast<double>(x0) + static_cast<double>(x2 - x0) * alpha));
        const i64 b = secondHalf
                          ? static_cast<i64>(std::round(static_cast<double>(x1) + static_cast<double>(x2 - x1) * beta))
                          : static_cast<i64>(std::round(static_cast<double>(x0) + static_cast<double>(x1 - x0) * beta));
        const i64 left = std::max<i64>(std::min(a, b), 0);
        const i64 right = std::min<i64>(std::max(a, b), i64(_width) - 1);
        if (left > right)
            continue;
        std::memset(&_pixels[static_cast<std::size_t>(y) * _width + left], v,
                    static_cast<std::size_t>(right - left + 1));
    }
}

QByteArray EinkCanvas::toBinary() const
{
    const std::size_t n = _pixels.size();
    QByteArray out(static_cast<qsizetype>((n + 1) / 2), Qt::Uninitialized);
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    const std::uint8_t* src = _pixels.data();
    const std::size_t pairs = n / 2;
    for (std::size_t i = 0; i < pairs; ++i)
        dst[i] = static_cast<std::uint8_t>((kPanelCodes[src[2 * i]] << 4) | kPanelCodes[src[2 * i + 1]]);
    if (n % 2 != 0)
        dst[pairs] = static_cast<std::uint8_t>(kPanelCodes[src[n - 1]] << 4);
    return out;
}

QByteArray EinkCanvas::toRgba() const
{
    QByteArray out(static_cast<qsizetype>(_pixels.size() * 4), Qt::Uninitialized);
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    for (std::uint8_t index : _pixels) {
        const InkRgb& rgb = kPreviewColors[index];
        dst[0] = rgb.r;
        dst[1] = rgb.g;
        dst[2] = rgb.b;
        dst[3] = 255;
        dst += 4;
    }
    return out;
}

} // namespace tavelo
