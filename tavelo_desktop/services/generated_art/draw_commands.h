#pragma once
// The draw-command list a generated-art sketch records: a JSON array of
// objects such as {"cmd":"setPixel","x":3,"y":4,"c":2}. A full-size render
// carries millions of them, so the list is read as a stream, one command at
// a time, without building a document.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavelo {

enum class DrawOp : std::uint8_t {
    background,
    fill,
    noFill,
    stroke,
    noStroke,
    strokeWeight,
    setPixel,
    line,
    rect,
    ellipse,
    triangle,
    other, // a name the canvas does not know: ignored
};

// The members a command can carry.
enum class DrawSlot : std::uint8_t { c, w, h, x, y, x1, y1, x2, y2, x3, y3, count };

struct DrawValue {
    enum class Kind : std::uint8_t { missing, integer, real, other };
    Kind kind = Kind::missing;
    std::int64_t integer = 0; // Kind::integer (saturated at the 64-bit limits)
    double real = 0.0;        // Kind::real
};

struct DrawCommand {
    DrawOp op = DrawOp::other;
    std::size_t index = 0; // position in the list, for error texts
    std::array<DrawValue, static_cast<std::size_t>(DrawSlot::count)> values{};

    const DrawValue& operator[](DrawSlot slot) const { return values[static_cast<std::size_t>(slot)]; }
    DrawValue& operator[](DrawSlot slot) { return values[static_cast<std::size_t>(slot)]; }
};

// A list that is not JSON, not an array, or holds an element that is not an
// object with a text member "cmd"; also thrown by sinks for mistyped members.
class DrawCommandError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class DrawCommandSink
{
public:
    virtual ~DrawCommandSink() = default;
    virtual void run(const DrawCommand& command) = 0;
};

// Hands every command to the sink in list order; throws DrawCommandError.
// `firstIndex` numbers the list's first command, for a list that continues
// one read before.
void readDrawCommands(std::string_view json, DrawCommandSink& sink, std::size_t firstIndex = 0);

// The command's name as a sketch writes it ("setPixel").
std::string_view drawOpName(DrawOp op);

} // namespace tavelo
