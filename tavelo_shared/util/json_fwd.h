#pragma once
// Ordered JSON helpers for the stored and wire formats: keys keep their
// order, readers take the snake_case key or its camelCase alias and fall back
// to a default when the key is missing or of the wrong type.
//
// The light half: headers include this one (the JSON type is only declared);
// .cpp files that read or build values include util/json.h.

#include <nlohmann/json_fwd.hpp>

#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QByteArray;

namespace tavelo {

using Json = nlohmann::ordered_json;

// "image_id" -> "imageId".
std::string camelCaseAlias(std::string_view snakeKey);

// The value under snakeKey, else under its camelCase alias, else nullptr.
// A JSON null counts as missing.
const Json* jsonFind(const Json& object, std::string_view snakeKey);

std::string jsonString(const Json& object, std::string_view key, std::string fallback = {});
QString jsonQString(const Json& object, std::string_view key, const QString& fallback = {});
std::optional<std::string> jsonOptString(const Json& object, std::string_view key);
// Integers also accept whole reals and numeric strings.
long long jsonInt(const Json& object, std::string_view key, long long fallback = 0);
std::optional<long long> jsonOptInt(const Json& object, std::string_view key);
// A JSON integer (not a real) that an int holds; nullopt for anything else,
// so a figure out of range never wraps round to a plausible one.
std::optional<int> jsonIntegerAsInt(const Json& value);
// The whole part of a number when an int holds it (converting one that does
// not is undefined); nullopt otherwise, NaN included.
std::optional<int> wholePartAsInt(double value);
// Reals also accept integers and numeric strings.
double jsonDouble(const Json& object, std::string_view key, double fallback = 0.0);
std::optional<double> jsonOptDouble(const Json& object, std::string_view key);
bool jsonBool(const Json& object, std::string_view key, bool fallback = false);
std::optional<bool> jsonOptBool(const Json& object, std::string_view key);

// Parses text; nullopt (never an exception) when it is not JSON or nests
// deeper than 512 levels.
std::optional<Json> parseJson(std::string_view text);
std::optional<Json> parseJson(const QByteArray& text);
// Parses text, raising the parser's error when it is not JSON and a
// std::runtime_error when it nests deeper than 512 levels.
Json parseJsonOrThrow(std::string_view text);

// Adds a member without looking for one of the same name, which an ordered
// object does one key at a time: for building large objects whose keys are
// already known to differ (a repeated key would be written twice).
void jsonAppendNewMember(Json& object, std::string key, Json value);

// Compact text in the runtime's form: reals in shortest round-trip form with
// ".0" on whole values (nlohmann already writes 1.0 for a whole double).
std::string dumpJson(const Json& value);
QByteArray dumpJsonBytes(const Json& value);

inline std::string toStd(const QString& s) { return s.toStdString(); }
inline QString fromStd(const std::string& s) { return QString::fromStdString(s); }

// A JSON value that a record holds by value while its header sees only the
// declared type. Reads like std::optional<Json>: empty or holding a value,
// copies are deep.
class OptionalJson
{
public:
    OptionalJson() noexcept;
    OptionalJson(std::nullopt_t) noexcept;
    OptionalJson(Json value);
    OptionalJson(const std::optional<Json>& value);
    OptionalJson(const OptionalJson& other);
    OptionalJson(OptionalJson&& other) noexcept;
    OptionalJson& operator=(const OptionalJson& other);
    OptionalJson& operator=(OptionalJson&& other) noexcept;
    ~OptionalJson();
    // Holding an empty JSON object.
    static OptionalJson object();

    bool has_value() const noexcept { return _value != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    void reset() noexcept;
    // Both empty, or both holding equal values.
    bool operator==(const OptionalJson& other) const;

    // Like std::optional, only valid when a value is held.
    Json& operator*() { return *_value; }
    const Json& operator*() const { return *_value; }
    Json* operator->() { return _value.get(); }
    const Json* operator->() const { return _value.get(); }

private:
    std::unique_ptr<Json> _value;
};

} // namespace tavelo
