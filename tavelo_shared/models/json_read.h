#pragma once
// Strict readers for the model records: a missing or null key gives nullopt,
// a value of the wrong type throws JsonReadError, so a malformed record fails
// as a whole instead of silently taking defaults. Keys are looked up exactly;
// an alias is tried only when one is passed.

#include "tavelo_shared/util/json_fwd.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tavelo {

class JsonReadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The value under key, else under alias (when given); null counts as missing.
const Json* jsonFindExact(const Json& object, std::string_view key, std::string_view alias = {});

// Throws unless value is a JSON object; what names it in the message.
const Json& requireJsonObject(const Json& value, std::string_view what = "value");
// `key` in double quotes, as the error texts name a key.
std::string quotedKey(std::string_view key);

// A real truncated toward zero, clamped to the 64-bit range.
std::int64_t truncateToWhole(double value);

// Any JSON number as a real / truncated whole number.
std::optional<double> strictReal(const Json& object, std::string_view key, std::string_view alias = {});
std::optional<std::int64_t> strictWhole(const Json& object, std::string_view key, std::string_view alias = {});
std::optional<QString> strictText(const Json& object, std::string_view key, std::string_view alias = {});
std::optional<bool> strictBool(const Json& object, std::string_view key, std::string_view alias = {});
// An array of numbers, each truncated.
std::optional<std::vector<std::int64_t>> strictWholeList(const Json& object, std::string_view key,
                                                         std::string_view alias = {});

} // namespace tavelo
