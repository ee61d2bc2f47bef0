/*
 * Reads typed values out of JSON records for the model classes and writes optional values back as
 * a value or null. The typed readers go through firstEntry, which picks the value and remembers
 * the key it was found under, so that wrongType can name that key in its exception. Absent and
 * null are treated alike and give an empty result, while a present value of the wrong type throws
 * JsonFieldError.
 */
#include "tavelo_desktop/models/json_fields.h"

#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/text_format.h"

#include <cmath>
#include <limits>

namespace tavelo {
namespace {
[[noreturn]] void wrongType(std::string_view key, const char* expected, const Json& value)
{
    throw JsonFieldError("\"" + std::string(key) + "\" should be " + expected + ", not " + value.type_name());
}

// The key/value pair behind firstJsonValue, so errors can name the key.
std::pair<std::string_view, const Json*> firstEntry(const Json& object, JsonKeys keys)
{
    if (!object.is_object())
        return {{}, nullptr};
    // The caller's order sets the precedence: with keys "a" and "b", the object {"a": null, "b":
    // 3} yields "b".
    for (std::string_view key : keys) {
        auto it = object.find(key);
        // The pointer refers into `object`, so it must not be used after that object is changed or
        // destroyed.
        if (it != object.end() && !it->is_null())
            return {key, &*it};
    }
    return {{}, nullptr};
}
} // namespace

const Json* firstJsonValue(const Json& object, JsonKeys keys) { return firstEntry(object, keys).second; }

std::optional<QString> readJsonText(const Json& object, JsonKeys keys)
{
    auto [key, v] = firstEntry(object, keys);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        wrongType(key, "text", *v);
    return QString::fromStdString(v->get<std::string>());
}

std::optional<int> readJsonInt(const Json& object, JsonKeys keys)
{
    auto [key, v] = firstEntry(object, keys);
    if (!v)
        return std::nullopt;
    if (v->is_number_integer()) {
        const std::optional<int> n = jsonIntegerAsInt(*v);
        // An integer that does not fit an int is an error, never a cut-off value.
        if (!n)
            wrongType(key, "an integer in range", *v);
        return n;
    }
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // 2.0 gives 2, while 2.5 falls through to the error below. The range is tested before the
        // cast because converting an out-of-range double to int is undefined behaviour.
        if (std::isfinite(d) && d == std::trunc(d) && d >= std::numeric_limits<int>::min()
            && d <= std::numeric_limits<int>::max())
            return static_cast<int>(d);
    }
    wrongType(key, "an integer", *v);
}

std::optional<double> readJsonNumber(const Json& object, JsonKeys keys)
{
    auto [key, v] = firstEntry(object, keys);
    if (!v)
        return std::nullopt;
    if (!v->is_number())
        wrongType(key, "a number", *v);
    return v->get<double>();
}

std::optional<bool> readJsonBool(const Json& object, JsonKeys keys)
{
    auto [key, v] = firstEntry(object, keys);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean())
        wrongType(key, "a boolean", *v);
    return v->get<bool>();
}

const Json* readJsonObject(const Json& object, JsonKeys keys)
{
    auto [key, v] = firstEntry(object, keys);
    if (v && !v->is_object())
        wrongType(key, "an object", *v);
    return v;
}

std::optional<QDateTime> readJsonTimeLenient(const Json& object, JsonKeys keys)
{
    // Only unreadable text is forgiven; a value that is not text still throws here.
    const auto text = readJsonText(object, keys);
    if (!text)
        return std::nullopt;
    return parseIsoTime(*text);
}

QString requireJsonText(const Json& object, std::string_view key)
{
    const auto value = readJsonText(object, {key});
    // An empty string counts as present and is returned.
    if (!value)
        throw JsonFieldError("\"" + std::string(key) + "\" is missing");
    return *value;
}

// The key stays in the record with null, which the readers above take as absent.
Json jsonTextOrNull(const std::optional<QString>& value) { return value ? Json(value->toStdString()) : Json(nullptr); }

Json jsonIntOrNull(const std::optional<int>& value) { return value ? Json(*value) : Json(nullptr); }

} // namespace tavelo
