#pragma once

// Mutated copies of a valid JSON document, for checking that a reader of
// stored or received JSON survives a hand-edited file, another version's
// record or a misbehaving peer: every value (at any depth) removed, null,
// of each wrong type and at the numeric extremes; the text cut short; the
// top level of the wrong kind.

#include "tavelo_shared/util/json.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace tavelo::testing {

struct JsonMutation {
    std::string label; // where and what, for the failure message
    std::string text;  // the mutated document as text
};

inline std::vector<Json> jsonOddValues()
{
    return {Json(nullptr),
            Json("x"),
            Json(""),
            Json("1e300"),
            Json("NaN"),
            Json(std::string(100000, 'a')),
            Json(0),
            Json(true),
            Json::array(),
            Json::array({1, "x", nullptr}),
            Json::object(),
            Json::object({{"a", Json::array({Json::object()})}}),
            Json(1e300),
            Json(-1e300),
            Json(-1),
            Json(0.5),
            Json(2147483648LL),
            Json(-2147483649LL),
            Json(9007199254740993LL),
            Json(18446744073709551615ULL),
            Json(-9223372036854775807LL - 1)};
}

namespace detail {
inline void mutateAt(const Json& root, const Json::json_pointer& path, const Json& here, std::vector<JsonMutation>& out)
{
    const std::string where = path.empty() ? std::string("(top)") : path.to_string();
    if (!path.empty()) {
        Json removed = root;
        const Json::json_pointer parent = path.parent_pointer();
        if (removed.at(parent).is_object())
            removed.at(parent).erase(path.back());
        else
            removed.at(parent).erase(static_cast<std::size_t>(std::stoul(path.back())));
        out.push_back({where + " removed", dumpJson(removed)});
    }
    for (const Json& odd : jsonOddValues()) {
        Json changed = root;
        changed[path] = odd;
        std::string shown = dumpJson(odd);
        if (shown.size() > 40)
            shown = shown.substr(0, 40) + "...";
        out.push_back({where + " = " + shown, dumpJson(changed)});
    }
    if (here.is_object()) {
        for (auto it = here.begin(); it != here.end(); ++it)
            mutateAt(root, path / it.key(), it.value(), out);
        // Duplicate key: the text repeats the first member with a wrong type.
        if (!here.empty() && path.empty()) {
            std::string text = dumpJson(root);
            text.insert(1, "\"" + here.begin().key() + "\":[[]],");
            out.push_back({where + " duplicate first key", text});
        }
    } else if (here.is_array()) {
        // The first two elements are enough to reach every record shape.
        for (std::size_t i = 0; i < here.size() && i < 2; ++i)
            mutateAt(root, path / i, here[i], out);
    }
}
} // namespace detail

// Every mutation of valid (which should itself be accepted by the reader).
inline std::vector<JsonMutation> jsonMutations(const Json& valid)
{
    std::vector<JsonMutation> out;
    detail::mutateAt(valid, Json::json_pointer(), valid, out);
    const std::string text = dumpJson(valid);
    for (std::size_t cut : {std::size_t(0), std::size_t(1), text.size() / 3, text.size() / 2, text.size() - 1})
        out.push_back({"cut at " + std::to_string(cut), text.substr(0, cut)});
    out.push_back({"deep nesting", std::string(100000, '[') + std::string(100000, ']')});
    out.push_back({"top level array of it", "[" + text + "]"});
    return out;
}

// Reads a parsed record and gives it written back.
using JsonRecordReader = std::function<Json(const Json&)>;

// Reads and writes back every mutation of `valid` that is still JSON (text
// that is not is refused before any record reader). The reader may refuse a
// record only with `Refusal`, the error its callers catch.
template<typename Refusal>
void expectReadOrRefused(const char* name, const Json& valid, const JsonRecordReader& read)
{
    ASSERT_NO_THROW(read(valid)) << name << ": the valid record itself";
    for (const auto& m : jsonMutations(valid)) {
        const std::optional<Json> parsed = parseJson(m.text);
        if (!parsed)
            continue;
        try {
            dumpJson(read(*parsed));
        } catch (const Refusal&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << name << ", " << m.label << ": " << e.what();
        }
    }
}

} // namespace tavelo::testing
