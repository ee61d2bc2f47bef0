#pragma once
// Typed readers for the frame and source record formats: the first of
// several keys that holds a non-null value wins, and a value of the wrong
// JSON type fails the record (JsonFieldError) instead of being defaulted.

#include "tavelo_shared/util/json_fwd.h"

#include <QDateTime>
#include <QString>

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace tavelo {

class JsonFieldError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

using JsonKeys = std::initializer_list<std::string_view>;

// The first key whose value is present and not null; nullptr when none.
const Json* firstJsonValue(const Json& object, JsonKeys keys);

std::optional<QString> readJsonText(const Json& object, JsonKeys keys);
// Integers; a real with no fraction also counts (another writer may say 2.0).
std::optional<int> readJsonInt(const Json& object, JsonKeys keys);
std::optional<double> readJsonNumber(const Json& object, JsonKeys keys);
std::optional<bool> readJsonBool(const Json& object, JsonKeys keys);
// The object under the first present key; fails when it is not an object.
const Json* readJsonObject(const Json& object, JsonKeys keys);
// Lenient time: text that does not read as a time gives none.
std::optional<QDateTime> readJsonTimeLenient(const Json& object, JsonKeys keys);

QString requireJsonText(const Json& object, std::string_view key);

// Text or JSON null.
Json jsonTextOrNull(const std::optional<QString>& value);
Json jsonIntOrNull(const std::optional<int>& value);

} // namespace tavelo
