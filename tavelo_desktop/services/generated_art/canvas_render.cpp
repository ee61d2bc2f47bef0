/*
 * Plays JSON drawing commands onto an ink canvas and gives the picture back in two pixel forms. A
 * CanvasStream takes the list in chunks through draw(); CanvasPlayer, called by the command
 * reader, keeps inks, weight and switches between chunks, so a split list draws like a whole one.
 * The canvas is made on first need. After a failure or a stop, later chunks are ignored, and
 * finish() reports the reason in place of a picture.
 */
#include "tavelo_desktop/services/generated_art/canvas_render.h"

#include "tavelo_desktop/services/generated_art/draw_commands.h"
#include "tavelo_desktop/services/generated_art/eink_canvas.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace tavelo {

namespace {

using i64 = std::int64_t;

// Coordinates and sizes are held to the 32-bit range, so the canvas's
// 64-bit sums and products never overflow.
constexpr i64 kCoordMin = std::numeric_limits<std::int32_t>::min();
constexpr i64 kCoordMax = std::numeric_limits<std::int32_t>::max();

// Thrown through the command reader when the drawing is to stop.
struct DrawingStopped {};

} // namespace

class CanvasPlayer : public DrawCommandSink
{
public:
    CanvasPlayer(EinkCanvas& canvas, const std::function<bool()>& shouldStop) : _canvas(canvas), _shouldStop(shouldStop)
    {
    }

    std::size_t played() const { return _played; }

    void run(const DrawCommand& cmd) override
    {
        // Asked before each command, so a halt lets the command in progress finish. An empty
        // function means there is no check.
        if (_shouldStop && _shouldStop())
            throw DrawingStopped{};
        ++_played;
        switch (cmd.op) {
        case DrawOp::background: _canvas.clear(integer(cmd, DrawSlot::c)); break;
        case DrawOp::fill:
            _fillInk = integer(cmd, DrawSlot::c);
            _fillOn = true;
            break;
        case DrawOp::noFill: _fillOn = false; break;
        case DrawOp::stroke:
            _strokeInk = integer(cmd, DrawSlot::c);
            _strokeOn = true;
            break;
        case DrawOp::noStroke: _strokeOn = false; break;
        case DrawOp::strokeWeight: _weight = number(cmd, DrawSlot::w); break;
        case DrawOp::setPixel: {
            // Coordinates are read into locals first: C++ leaves the order of evaluating arguments
            // open, and this way the first wrong slot is the one reported. Unlike the inks of fill
            // and stroke, c may have a fraction here: 2.7 becomes 2.
            const i64 x = number(cmd, DrawSlot::x);
            const i64 y = number(cmd, DrawSlot::y);
            _canvas.setPixel(x, y, number(cmd, DrawSlot::c));
            break;
        }
        // A weight of 0 or less gives the thin line as well.
        case DrawOp::line: {
            const i64 x1 = number(cmd, DrawSlot::x1);
            const i64 y1 = number(cmd, DrawSlot::y1);
            const i64 x2 = number(cmd, DrawSlot::x2);
            const i64 y2 = number(cmd, DrawSlot::y2);
            // Lines take the stroke ink even while the stroke is off.
            if (_weight < 2)
                _canvas.line(x1, y1, x2, y2, _strokeInk);
            else
                _canvas.thickLine(x1, y1, x2, y2, _strokeInk, _weight);
            break;
        }
        case DrawOp::rect: {
            const i64 x = number(cmd, DrawSlot::x);
            const i64 y = number(cmd, DrawSlot::y);
            const i64 w = number(cmd, DrawSlot::w);
            const i64 h = number(cmd, DrawSlot::h);
            // The outline comes second, so it lies on top of the fill.
            if (_fillOn)
                _canvas.fillRect(x, y, w, h, _fillInk);
            if (_strokeOn)
                _canvas.strokeRect(x, y, w, h, _strokeInk, _weight);
            break;
        }
        case DrawOp::ellipse: {
            const i64 x = number(cmd, DrawSlot::x);
            const i64 y = number(cmd, DrawSlot::y);
            // w and h are full diameters, halved without remainder: 7 gives a radius of 3.
            const i64 rx = number(cmd, DrawSlot::w) / 2;
            const i64 ry = number(cmd, DrawSlot::h) / 2;
            if (_fillOn)
                _canvas.fillEllipse(x, y, rx, ry, _fillInk);
            // The outline is a circle of the horizontal radius, drawn inwards.
            if (_strokeOn)
                _canvas.circleRing(x, y, rx, _weight, _strokeInk);
            break;
        }
        case DrawOp::triangle:
            // Triangles get no outline, whatever the stroke setting; with the fill off the corners
            // are not even read.
            if (_fillOn) {
                _canvas.fillTriangle(number(cmd, DrawSlot::x1), number(cmd, DrawSlot::y1), number(cmd, DrawSlot::x2),
                                     number(cmd, DrawSlot::y2), number(cmd, DrawSlot::x3), number(cmd, DrawSlot::y3),
                                     _fillInk);
            }
            break;
        case DrawOp::other: break;
        }
    }

private:
    static const char* slotName(DrawSlot slot)
    {
        // In the order of the DrawSlot values, which index this table.
        static constexpr const char* names[] = {"c", "w", "h", "x", "y", "x1", "y1", "x2", "y2", "x3", "y3"};
        return names[static_cast<std::size_t>(slot)];
    }

    [[noreturn]] static void mistyped(const DrawCommand& cmd, DrawSlot slot, const char* what)
    {
        throw DrawCommandError("element " + std::to_string(cmd.index) + " (\"" + std::string(drawOpName(cmd.op))
                               + "\"): \"" + slotName(slot) + "\" must be " + what);
    }

    // An ink: a JSON integer, no fraction.
    static i64 integer(const DrawCommand& cmd, DrawSlot slot)
    {
        const DrawValue& v = cmd[slot];
        if (v.kind != DrawValue::Kind::integer)
            mistyped(cmd, slot, "an integer");
        return v.integer;
    }

    // Any number, truncated towards zero.
    static i64 number(const DrawCommand& cmd, DrawSlot slot)
    {
        const DrawValue& v = cmd[slot];
        if (v.kind == DrawValue::Kind::integer)
            return std::clamp(v.integer, kCoordMin, kCoordMax);
        if (v.kind == DrawValue::Kind::real) {
            // The limits are compared as doubles before the cast, since casting a double beyond
            // the integer's range is undefined. -3.7 becomes -3, and 1e12 becomes 2147483647.
            const double t = std::trunc(v.real);
            return t <= double(kCoordMin) ? kCoordMin : t >= double(kCoordMax) ? kCoordMax : static_cast<i64>(t);
        }
        mistyped(cmd, slot, "a number");
    }

    EinkCanvas& _canvas;
    // Refers to the stream's own member, so a setStopCheck() after the player was made still takes
    // effect.
    const std::function<bool()>& _shouldStop;
    std::size_t _played = 0;
    bool _fillOn = true;
    i64 _fillInk = ink::white;
    bool _strokeOn = true;
    i64 _strokeInk = ink::black;
    i64 _weight = 1;
};

namespace {

CanvasRenderResult failed(const QString& why)
{
    CanvasRenderResult result;
    result.error = QStringLiteral("Command execution error: ") + why;
    return result;
}

} // namespace

CanvasStream::CanvasStream(int width, int height) : _width(width), _height(height) {}

// Defined here, where CanvasPlayer is complete, because deleting it through its smart pointer
// needs the full type.
CanvasStream::~CanvasStream() = default;

void CanvasStream::setStopCheck(std::function<bool()> shouldStop) { _shouldStop = std::move(shouldStop); }

void CanvasStream::fail(const QString& why)
{
    // Only the first reason is kept.
    if (!_error)
        _error = QStringLiteral("Command execution error: ") + why;
}

bool CanvasStream::ready()
{
    if (_error || _stopped)
        return false;
    if (_canvas)
        return true;
    try {
        // The canvas has to exist before the player, which holds a reference to it. Both are made
        // here and not in the constructor, so running out of memory becomes an error text instead
        // of an exception.
        _canvas = std::make_unique<EinkCanvas>(_width, _height);
        _player = std::make_unique<CanvasPlayer>(*_canvas, _shouldStop);
        return true;
    } catch (const std::bad_alloc&) {
        fail(QStringLiteral("out of memory for a %1 × %2 canvas").arg(_width).arg(_height));
        return false;
    }
}

void CanvasStream::draw(std::string_view commandsUtf8)
{
    if (!ready())
        return;
    // DrawingStopped is not a std::exception and needs its own handler; bad_alloc is one and has
    // to be caught before the general case.
    try {
        readDrawCommands(commandsUtf8, *_player, _player->played());
    } catch (const DrawingStopped&) {
        _stopped = true;
    } catch (const std::bad_alloc&) {
        fail(QStringLiteral("out of memory for a %1 × %2 canvas").arg(_width).arg(_height));
    } catch (const std::exception& e) {
        fail(QString::fromUtf8(e.what()));
    }
}

CanvasRenderResult CanvasStream::finish()
{
    if (_stopped)
        fail(QStringLiteral("the drawing was stopped"));
    // Without any draw() before, ready() makes the canvas now and the result is its initial
    // picture.
    if (!ready()) {
        CanvasRenderResult result;
        result.error = _error;
        return result;
    }
    try {
        CanvasRenderResult result;
        result.rgba = _canvas->toRgba();
        result.binary = _canvas->toBinary();
        return result;
    } catch (const std::bad_alloc&) {
        // A fresh result is returned, so an RGBA image without its binary form never gets out.
        return failed(QStringLiteral("out of memory for a %1 × %2 canvas").arg(_width).arg(_height));
    }
}

CanvasRenderResult _renderCanvasInIsolate(std::string_view commandsUtf8, int width, int height)
{
    CanvasStream stream(width, height);
    stream.draw(commandsUtf8);
    return stream.finish();
}

CanvasRenderResult _renderCanvasInIsolate(const QString& commands, int width, int height)
{
    // The view points into utf8, which has to live until the drawing is done.
    const QByteArray utf8 = commands.toUtf8();
    return _renderCanvasInIsolate(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), width,
                                  height);
}

} // namespace tavelo
