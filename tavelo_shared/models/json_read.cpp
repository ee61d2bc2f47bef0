/*
 * Looks up one key in a JSON object and converts its value to a real, whole number, text, flag or
 * list of whole numbers. Each strict reader gets its value from jsonFindExact, passes a null
 * result on as nullopt, and tests the JSON type before converting. A mismatch goes to wrongType,
 * which throws, so the conversion below each test only sees a value of the tested kind. Single
 * numbers and list elements share wholeOf, and no state is kept between calls.
 */
#include "tavelo_shared/models/json_read.h"
#include "tavelo_shared/util/json.h"

#include <cmath>
#include <limits>
#include <string>

namespace tavelo {
namespace {

[[noreturn]] void wrongType(std::string_view key, const char* expected, const Json& value)
{
    // The message names the primary key even when the value was found under the alias.
    throw JsonReadError(quotedKey(key) + " must be " + expected + ", got " + std::string(value.type_name()));
}

std::int64_t wholeOf(const Json& value)
{
    // Unsigned values also pass is_number_integer(), so they must be handled first: 2^63 would
    // otherwise turn negative instead of stopping at 2^63 - 1.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return u > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return truncateToWhole(value.get<double>());
}

} // namespace

// The returned pointer refers into object, so it must not outlive it.
const Json* jsonFindExact(const Json& object, std::string_view key, std::string_view alias)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    // A null under key does not end the search; the alias still gets its turn.
    if (it != object.end() && !it->is_null())
        return &*it;
    if (!alias.empty()) {
        it = object.find(alias);
        if (it != object.end() && !it->is_null())
            return &*it;
    }
    return nullptr;
}

std::string quotedKey(std::string_view key)
{
    std::string out;
    out.reserve(key.size() + 2);
    out += '"';
    out += key;
    out += '"';
    return out;
}

const Json& requireJsonObject(const Json& value, std::string_view what)
{
    if (!value.is_object())
        throw JsonReadError(std::string(what) + " must be an object, got " + std::string(value.type_name()));
    return value;
}

std::int64_t truncateToWhole(double value)
{
    // NaN fails both range tests below and would reach the cast, where its conversion is
    // undefined.
    if (std::isnan(value))
        return 0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -limit)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::optional<double> strictReal(const Json& object, std::string_view key, std::string_view alias)
{
    const Json* v = jsonFindExact(object, key, alias);
    if (!v)
        return std::nullopt;
    if (!v->is_number())
        wrongType(key, "a number", *v);
    // Whole numbers beyond 2^53 can lose their last digits here.
    return v->get<double>();
}

std::optional<std::int64_t> strictWhole(const Json& object, std::string_view key, std::string_view alias)
{
    const Json* v = jsonFindExact(object, key, alias);
    if (!v)
        return std::nullopt;
    if (!v->is_number())
        wrongType(key, "a number", *v);
    return wholeOf(*v);
}

std::optional<QString> strictText(const Json& object, std::string_view key, std::string_view alias)
{
    const Json* v = jsonFindExact(object, key, alias);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        wrongType(key, "a string", *v);
    return QString::fromStdString(v->get<std::string>());
}

std::optional<bool> strictBool(const Json& object, std::string_view key, std::string_view alias)
{
    const Json* v = jsonFindExact(object, key, alias);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean())
        wrongType(key, "true or false", *v);
    return v->get<bool>();
}

std::optional<std::vector<std::int64_t>> strictWholeList(const Json& object, std::string_view key,
                                                         std::string_view alias)
{
    const Json* v = jsonFindExact(object, key, alias);
    if (!v)
        return std::nullopt;
    if (!v->is_array())
        wrongType(key, "an array", *v);
    std::vector<std::int64_t> out;
    out.reserve(v->size());
    for (const Json& element : *v) {
        // One bad element, null included, rejects the whole list, while an empty array gives an
        // empty list rather than nullopt.
        if (!element.is_number())
            wrongType(key, "an array of numbers; an element", element);
        out.push_back(wholeOf(element));
    }
    return out;
}

} // namespace tavelo
