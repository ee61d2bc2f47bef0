/*
 * Reads loosely typed JSON members into C++ values, turns text into trees and back, and holds an
 * optional tree on the heap. The readers that take a key look it up through jsonFind and then
 * convert; a missing, null or unusable member becomes an empty optional, which the fallback
 * versions replace. Text is scanned for nesting depth first, then the library's event parser
 * drives a builder that assembles the tree in place.
 */
#include "tavelo_shared/util/json.h"

#include <QByteArray>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

namespace tavelo {

// Drops each underscore and capitalises the character after it, so "photo_id" gives "photoId". A
// leading underscore capitalises nothing: "_id" gives "id".
std::string camelCaseAlias(std::string_view snakeKey)
{
    std::string out;
    out.reserve(snakeKey.size());
    bool upper = false;
    for (char c : snakeKey) {
        if (c == '_') {
            upper = !out.empty();
            continue;
        }
        out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        upper = false;
    }
    return out;
}

// The key as given wins over its camelCase alias, but a null under it counts as missing and lets
// the alias answer. The pointer refers into the object, so it must not outlive it or a change to
// its members.
const Json* jsonFind(const Json& object, std::string_view snakeKey)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(snakeKey);
    if (it != object.end() && !it->is_null())
        return &*it;
    const std::string alias = camelCaseAlias(snakeKey);
    // A key without underscores is its own alias; a second search would find the same thing.
    if (alias != snakeKey) {
        it = object.find(alias);
        if (it != object.end() && !it->is_null())
            return &*it;
    }
    return nullptr;
}

std::optional<std::string> jsonOptString(const Json& object, std::string_view key)
{
    const Json* v = jsonFind(object, key);
    if (!v || !v->is_string())
        return std::nullopt;
    return v->get<std::string>();
}

// The fallback also covers a member of another type: a number is not turned into text.
std::string jsonString(const Json& object, std::string_view key, std::string fallback)
{
    return jsonOptString(object, key).value_or(std::move(fallback));
}

QString jsonQString(const Json& object, std::string_view key, const QString& fallback)
{
    auto s = jsonOptString(object, key);
    return s ? QString::fromStdString(*s) : fallback;
}

// Accepts stored integers only; a float such as 3.0 gives nothing here, unlike in jsonOptInt.
std::optional<int> jsonIntegerAsInt(const Json& value)
{
    // Unsigned values come first because is_number_integer is true for them too, and reading a
    // huge one as signed would wrap before the range check.
    if (value.is_number_unsigned())
        return value.get<unsigned long long>() <= static_cast<unsigned long long>(std::numeric_limits<int>::max())
                   ? std::optional<int>(static_cast<int>(value.get<unsigned long long>()))
                   : std::nullopt;
    if (!value.is_number_integer())
        return std::nullopt;
    const long long n = value.get<long long>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(n);
}

std::optional<int> wholePartAsInt(double value)
{
    // The bounds are open and one beyond int's range because the cast drops the fraction:
    // 2147483647.9 still gives 2147483647, while 2147483648.0 is refused. NaN fails both
    // comparisons, so the negated test catches it as well.
    if (!(value > std::numeric_limits<int>::min() - 1.0 && value < std::numeric_limits<int>::max() + 1.0))
        return std::nullopt;
    return static_cast<int>(value);
}

// Takes integers, floats without a fraction (3.0 gives 3, 3.5 nothing) and strings that are
// entirely a decimal number.
std::optional<long long> jsonOptInt(const Json& object, std::string_view key)
{
    const Json* v = jsonFind(object, key);
    if (!v)
        return std::nullopt;
    // A whole number no long long holds reads as missing (a cast would wrap or be undefined).
    if (v->is_number_unsigned())
        return v->get<unsigned long long>() <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                   ? std::optional<long long>(static_cast<long long>(v->get<unsigned long long>()))
                   : std::nullopt;
    if (v->is_number_integer())
        return v->get<long long>();
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // The lower bound is inclusive because a double holds -2^63 exactly; the upper is
        // exclusive because 2^63 is already one past the largest long long.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<long long>(d);
        return std::nullopt;
    }
    if (v->is_string()) {
        const std::string s = v->get<std::string>();
        long long out = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // Requiring the whole string to be consumed refuses "12px"; from_chars itself refuses an
        // empty string, a leading space or a plus sign.
        if (ec == std::errc() && ptr == s.data() + s.size())
            return out;
    }
    return std::nullopt;
}

long long jsonInt(const Json& object, std::string_view key, long long fallback)
{
    return jsonOptInt(object, key).value_or(fallback);
}

std::optional<double> jsonOptDouble(const Json& object, std::string_view key)
{
    const Json* v = jsonFind(object, key);
    if (!v)
        return std::nullopt;
    if (v->is_number())
        return v->get<double>();
    if (v->is_string()) {
        bool ok = false;
        const double d = QString::fromStdString(v->get<std::string>()).toDouble(&ok);
        if (ok)
            return d;
    }
    return std::nullopt;
}

double jsonDouble(const Json& object, std::string_view key, double fallback)
{
    return jsonOptDouble(object, key).value_or(fallback);
}

// Only true and false count; 1 or "true" reads as missing.
std::optional<bool> jsonOptBool(const Json& object, std::string_view key)
{
    const Json* v = jsonFind(object, key);
    if (!v || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}

bool jsonBool(const Json& object, std::string_view key, bool fallback)
{
    return jsonOptBool(object, key).value_or(fallback);
}

namespace {
// Far deeper than any record or answer we read. Copying, comparing or writing
// a tree recurses once a level, so a peer's "[[[[…" a hundred thousand deep
// would overflow the stack long after it parsed.
constexpr int kMaxJsonDepth = 512;

// Counts open brackets without checking the grammar: 512 levels pass, the 513th is refused.
// Brackets inside strings are skipped, and the escape flag keeps the quote in \" from ending the
// string early.
bool nestsTooDeep(std::string_view text)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth)
                return true;
        } else if (c == ']' || c == '}') {
            // A stray closer can take the count below zero, but the parser rejects such text by
            // that point at the latest.
            --depth;
        }
    }
    return false;
}
} // namespace

namespace {
// Builds the tree as the library's own parser does (a repeated key keeps its
// first place and takes the last value), but finds a repeated key through a
// hash: the ordered object searches its keys one by one, which makes reading
// an object of many thousand members (a cache keyed by photo) take seconds.
class OrderedTreeBuilder final : public nlohmann::json_sax<Json>
{
public:
    explicit OrderedTreeBuilder(Json& root) : _root(root) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t&) override { return put(value); }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t& value) override { return put(Json::binary(std::move(value))); }

    bool start_object(std::size_t) override
    {
        // The container goes into the tree before its level is pushed, so the level points at its
        // final place. That pointer holds while the level is open, since the parent gains no
        // member or item until the child ends.
        put(Json::object());
        _stack.push_back({_last, {}});
        return true;
    }

    bool key(string_t& name) override
    {
        Level& level = _stack.back();
        // Viewed as the underlying vector, members are reached by position and appended without
        // the ordered object's key search.
        auto& members = static_cast<Json::object_t::Container&>(level.value->get_ref<Json::object_t&>());
        // For {"a":1,"b":2,"a":3} the second "a" finds position 0, so put overwrites the 1 and the
        // result is a:3, b:2.
        const auto [found, added] = level.index.try_emplace(name, members.size());
        if (added)
            members.emplace_back(std::move(name), nullptr);
        _slot = &members[found->second].second;
        return true;
    }

    bool end_object() override
    {
        _stack.pop_back();
        return true;
    }

    bool start_array(std::size_t) override
    {
        put(Json::array());
        _stack.push_back({_last, {}});
        return true;
    }

    bool end_array() override
    {
        _stack.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Level {
        Json* value;
        std::unordered_map<std::string, std::size_t> index; // objects only
    };

    // Stores a value at the root, at the end of the open array or in the slot key() chose, and
    // leaves _last pointing at it for a container start to use.
    bool put(Json value)
    {
        if (_stack.empty()) {
            _root = std::move(value);
            _last = &_root;
        } else if (_stack.back().value->is_array()) {
            auto& items = _stack.back().value->get_ref<Json::array_t&>();
            items.push_back(std::move(value));
            _last = &items.back();
        } else {
            *_slot = std::move(value);
            _last = _slot;
        }
        return true;
    }

    Json& _root;
    std::vector<Level> _stack;
    Json* _slot = nullptr;
    Json* _last = nullptr;
};

// On failure the output may hold a half-built tree, so callers must discard it.
bool parseInto(std::string_view text, Json& out)
{
    OrderedTreeBuilder builder(out);
    return Json::sax_parse(text.begin(), text.end(), &builder);
}
} // namespace

std::optional<Json> parseJson(std::string_view text)
{
    if (nestsTooDeep(text))
        return std::nullopt;
    Json out;
    if (!parseInto(text, out))
        return std::nullopt;
    return out;
}

// Too deep a text throws std::runtime_error, malformed text the library's own exception type; both
// derive from std::exception. The builder keeps no error details, hence the second parse.
Json parseJsonOrThrow(std::string_view text)
{
    if (nestsTooDeep(text))
        throw std::runtime_error("JSON nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    Json out;
    if (!parseInto(text, out))
        return Json::parse(text.begin(), text.end()); // throws the parser's own error
    return out;
}

// The caller must know the key is absent: a duplicate would be stored twice, and lookups would
// find the first. A value that is not an object is replaced by an empty one, losing its content.
void jsonAppendNewMember(Json& object, std::string key, Json value)
{
    if (!object.is_object())
        object = Json::object();
    static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>())
        .emplace_back(std::move(key), std::move(value));
}

std::optional<Json> parseJson(const QByteArray& text)
{
    // The explicit size keeps a zero byte from cutting the text short.
    return parseJson(std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

std::string dumpJson(const Json& value)
{
    // Invalid UTF-8 is replaced rather than thrown: stored text must never
    // make a save fail.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QByteArray dumpJsonBytes(const Json& value) { return QByteArray::fromStdString(dumpJson(value)); }

} // namespace tavelo

namespace tavelo {

OptionalJson::OptionalJson() noexcept = default;
OptionalJson::OptionalJson(std::nullopt_t) noexcept {}
OptionalJson::OptionalJson(Json value) : _value(std::make_unique<Json>(std::move(value))) {}
OptionalJson::OptionalJson(const std::optional<Json>& value) : _value(value ? std::make_unique<Json>(*value) : nullptr)
{
}
// Copies are deep, so two holders never share a tree; a move hands over the pointer and leaves the
// source empty.
OptionalJson::OptionalJson(const OptionalJson& other)
    : _value(other._value ? std::make_unique<Json>(*other._value) : nullptr)
{
}
OptionalJson::OptionalJson(OptionalJson&& other) noexcept = default;
OptionalJson& OptionalJson::operator=(const OptionalJson& other)
{
    // Spares a needless deep copy on self-assignment.
    if (this != &other)
        _value = other._value ? std::make_unique<Json>(*other._value) : nullptr;
    return *this;
}
OptionalJson& OptionalJson::operator=(OptionalJson&& other) noexcept = default;
OptionalJson::~OptionalJson() = default;

// Holds an empty object, which differs from holding nothing.
OptionalJson OptionalJson::object() { return OptionalJson(Json::object()); }

void OptionalJson::reset() noexcept { _value.reset(); }

// Two empty holders are equal; an empty one differs from one that holds a JSON null.
bool OptionalJson::operator==(const OptionalJson& other) const
{
    if (!_value || !other._value)
        return !_value && !other._value;
    return *_value == *other._value;
}

} // namespace tavelo
