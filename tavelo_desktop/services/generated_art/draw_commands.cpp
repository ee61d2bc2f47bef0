/*
 * Reads a JSON command list as parser events and hands each command to a sink as soon as its
 * object closes, so commands ahead of a fault have already run when the error is thrown. The
 * reader fills one reused command, choosing the target of each value by nesting depth and the last
 * member name. Parser failures and element faults leave as the same error type.
 */
#include "tavelo_desktop/services/generated_art/draw_commands.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace tavelo {

namespace {

using Json = nlohmann::json;

// The position of a name is the numeric value of its DrawOp, so both lists must keep the same
// order: "setPixel" is at 6, as is DrawOp::setPixel.
constexpr std::array<std::string_view, 11> kOpNames{
    "background", "fill", "noFill", "stroke",  "noStroke", "strokeWeight",
    "setPixel",   "line", "rect",   "ellipse", "triangle",
};

DrawOp opFromName(std::string_view name)
{
    // An unknown name is no error: the command becomes DrawOp::other, still takes an index and
    // still reaches the sink.
    for (std::size_t i = 0; i < kOpNames.size(); ++i) {
        if (kOpNames[i] == name)
            return static_cast<DrawOp>(i);
    }
    return DrawOp::other;
}

// The slot of a member name; -1 for "cmd", -2 for a name no command uses.
int slotOf(std::string_view key)
{
    // Branching on the length first keeps the reads of key[0] and key[1] in range. "y2" has length
    // 2 and isX false, so it gives DrawSlot::y2.
    switch (key.size()) {
    case 1:
        switch (key[0]) {
        case 'c': return static_cast<int>(DrawSlot::c);
        case 'w': return static_cast<int>(DrawSlot::w);
        case 'h': return static_cast<int>(DrawSlot::h);
        case 'x': return static_cast<int>(DrawSlot::x);
        case 'y': return static_cast<int>(DrawSlot::y);
        default: return -2;
        }
    case 2:
        if (key[0] == 'x' || key[0] == 'y') {
            const bool isX = key[0] == 'x';
            switch (key[1]) {
            case '1': return static_cast<int>(isX ? DrawSlot::x1 : DrawSlot::y1);
            case '2': return static_cast<int>(isX ? DrawSlot::x2 : DrawSlot::y2);
            case '3': return static_cast<int>(isX ? DrawSlot::x3 : DrawSlot::y3);
            default: return -2;
            }
        }
        return -2;
    case 3: return key == "cmd" ? -1 : -2;
    default: return -2;
    }
}

// Both are negative because slots start at 0, and must equal the literals slotOf returns.
constexpr int kCmdKey = -1;
constexpr int kIgnoredKey = -2;

// Follows the nesting: 0 outside the list, 1 inside it, 2 inside a command,
// deeper inside a member's nested value (which no command accepts).
class CommandReader
{
public:
    CommandReader(DrawCommandSink& sink, std::size_t firstIndex) : _sink(sink), _count(firstIndex) {}

    // Kind::other rather than missing, so a sink can tell a mistyped member from an absent one.
    bool null() { return scalar(DrawValue{DrawValue::Kind::other}); }
    bool boolean(bool) { return scalar(DrawValue{DrawValue::Kind::other}); }
    bool number_integer(Json::number_integer_t v) { return scalar(DrawValue{DrawValue::Kind::integer, v, 0.0}); }
    bool number_unsigned(Json::number_unsigned_t v)
    {
        // Capped before the cast, which would otherwise turn large values negative:
        // 18446744073709551615 becomes 9223372036854775807.
        const auto limit = static_cast<Json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max());
        return scalar(DrawValue{DrawValue::Kind::integer, static_cast<std::int64_t>(std::min(v, limit)), 0.0});
    }
    bool number_float(Json::number_float_t v, const Json::string_t&)
    {
        return scalar(DrawValue{DrawValue::Kind::real, 0, v});
    }
    bool string(Json::string_t& text)
    {
        if (_depth == 2 && _key == kCmdKey) {
            _command.op = opFromName(text);
            _hasCmd = true;
            return true;
        }
        return scalar(DrawValue{DrawValue::Kind::other});
    }
    bool binary(Json::binary_t&) { return scalar(DrawValue{DrawValue::Kind::other}); }

    bool start_object(std::size_t)
    {
        if (_depth == 0)
            throw DrawCommandError("the command list is not a JSON array");
        if (_depth == 1) {
            // Cleared so that no member of the previous command carries over.
            _command = DrawCommand{};
            _command.index = _count;
            _hasCmd = false;
            _key = kIgnoredKey;
        } else if (_depth == 2) {
            // For {"x":{"y":3}} x is marked as other, and the inner y is ignored because it
            // arrives at depth 3.
            nestedMember();
        }
        ++_depth;
        return true;
    }
    bool key(Json::string_t& name)
    {
        if (_depth == 2)
            _key = slotOf(name);
        return true;
    }
    bool end_object()
    {
        --_depth;
        if (_depth == 1) {
            // Checked only at the closing brace, since "cmd" may follow the other members.
            if (!_hasCmd)
                throw DrawCommandError("element " + std::to_string(_count) + " has no text member \"cmd\"");
            ++_count;
            // The next object overwrites this command, so a sink must copy whatever it keeps.
            _sink.run(_command);
        }
        return true;
    }
    bool start_array(std::size_t)
    {
        if (_depth == 1)
            notAnObject();
        if (_depth == 2)
            nestedMember();
        ++_depth;
        return true;
    }
    bool end_array()
    {
        --_depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error)
    {
        throw DrawCommandError(error.what());
    }

private:
    bool scalar(DrawValue value)
    {
        if (_depth == 0)
            throw DrawCommandError("the command list is not a JSON array");
        if (_depth == 1)
            notAnObject();
        if (_depth == 2)
            assign(value);
        return true;
    }
    void assign(const DrawValue& value)
    {
        // The last "cmd" decides: text followed by a number fails at the closing brace, the
        // reverse order passes.
        if (_key == kCmdKey)
            _hasCmd = false; // "cmd" that is not text
        else if (_key >= 0)
            _command.values[static_cast<std::size_t>(_key)] = value;
    }
    void nestedMember() { assign(DrawValue{DrawValue::Kind::other}); }
    [[noreturn]] void notAnObject()
    {
        throw DrawCommandError("element " + std::to_string(_count) + " is not an object");
    }

    DrawCommandSink& _sink;
    DrawCommand _command;
    std::size_t _count = 0;
    int _depth = 0;
    int _key = kIgnoredKey;
    bool _hasCmd = false;
};

} // namespace

void readDrawCommands(std::string_view json, DrawCommandSink& sink, std::size_t firstIndex)
{
    CommandReader reader(sink, firstIndex);
    try {
        Json::sax_parse(json.begin(), json.end(), &reader);
    } catch (const DrawCommandError&) {
        // Passed on unchanged; the wider handler below would catch it too, as it derives from
        // std::exception.
        throw;
    } catch (const std::exception& e) {
        throw DrawCommandError(e.what());
    }
}

std::string_view drawOpName(DrawOp op)
{
    const auto i = static_cast<std::size_t>(op);
    // DrawOp::other is 11, one past the last name, hence the bounds check.
    return i < kOpNames.size() ? kOpNames[i] : std::string_view("other");
}

} // namespace tavelo
