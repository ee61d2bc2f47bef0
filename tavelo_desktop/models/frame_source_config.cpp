/*
 * Builds, copies and stores the record of one photo source chosen for a frame, and decides whether
 * its time hint applies at a given moment. The factories give each kind of source its sourceId
 * prefix, type and settings object; sourceId alone decides equality, so the way it is composed
 * decides which entries count as the same. Settings are read through settingsOf, which stands in
 * an empty object when there is none. fromJson accepts two spellings for several keys, while
 * toJson writes just one of them.
 */
#include "tavelo_desktop/models/frame_source_config.h"

#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/text_format.h"

namespace tavelo {

QString sortModeJsonText(SortMode mode)
{
    switch (mode) {
    case SortMode::lru: return QStringLiteral("lru");
    case SortMode::random: return QStringLiteral("random");
    case SortMode::newestFirst: return QStringLiteral("newest_first");
    case SortMode::oldestFirst: return QStringLiteral("oldest_first");
    }
    // A value outside the enumerators is stored as the same default that sortModeFromJsonText
    // falls back to.
    return QStringLiteral("lru");
}

SortMode sortModeFromJsonText(const std::optional<QString>& text)
{
    if (!text)
        return SortMode::lru;
    if (*text == QLatin1String("random"))
        return SortMode::random;
    if (*text == QLatin1String("newest_first"))
        return SortMode::newestFirst;
    if (*text == QLatin1String("oldest_first"))
        return SortMode::oldestFirst;
    return SortMode::lru;
}

QString sortModeTitle(SortMode mode)
{
    switch (mode) {
    case SortMode::lru: return QStringLiteral("Rotate All");
    case SortMode::random: return QStringLiteral("Shuffle");
    case SortMode::newestFirst: return QStringLiteral("Newest First");
    case SortMode::oldestFirst: return QStringLiteral("Oldest First");
    }
    return {};
}

QString sortModeDescription(SortMode mode)
{
    switch (mode) {
    case SortMode::lru: return QStringLiteral("Shows each photo before repeating");
    case SortMode::random: return QStringLiteral("Random order, shows all before repeat");
    case SortMode::newestFirst: return QStringLiteral("Most recent photos first");
    case SortMode::oldestFirst: return QStringLiteral("Oldest photos first");
    }
    return {};
}

const QList<TimeHintOption>& timeHintOptions()
{
    // Built once on the first call, so the returned reference stays valid afterwards. Each value
    // other than "anytime" needs a matching test in isActiveNow, or choosing it would have no
    // effect and the source would count as active all day.
    static const QList<TimeHintOption> options{
        {QStringLiteral("anytime"), QStringLiteral("Anytime")},
        {QStringLiteral("morning"), QStringLiteral("Morning (6am-12pm)")},
        {QStringLiteral("daytime"), QStringLiteral("Daytime (6am-6pm)")},
        {QStringLiteral("evening"), QStringLiteral("Evening (6pm-12am)")},
        {QStringLiteral("nighttime"), QStringLiteral("Nighttime (6pm-6am)")},
    };
    return options;
}

FrameSourceConfig FrameSourceConfig::localFolder(const QString& label, const QString& directory)
{
    FrameSourceConfig c;
    // The directory is part of the identity: the same folder added twice under different labels
    // compares equal.
    c.sourceId = QStringLiteral("local:") + directory;
    c.sourceType = QStringLiteral("local");
    c.label = label;
    c.config = Json{{"directory", directory.toStdString()}};
    return c;
}

FrameSourceConfig FrameSourceConfig::googlePhotos(const QString& label, bool enabled, const QString& timeHint)
{
    FrameSourceConfig c;
    // A fixed identifier, so two entries made here compare equal whatever their label, time hint
    // or enabled flag.
    c.sourceId = QStringLiteral("google:all");
    c.sourceType = QStringLiteral("google_photos");
    c.label = label;
    c.enabled = enabled;
    c.timeHint = timeHint;
    return c;
}

FrameSourceConfig FrameSourceConfig::smartAlbum(const QString& albumId, const QString& albumName,
                                                const std::optional<QString>& emoji)
{
    FrameSourceConfig c;
    c.sourceId = QStringLiteral("smart_album:") + albumId;
    c.sourceType = QStringLiteral("smart_album");
    c.label = albumName;
    c.config = Json{{"albumId", albumId.toStdString()}, {"albumName", albumName.toStdString()}};
    // Without an emoji the key is left out altogether rather than written as null. The dereference
    // relies on config having been assigned just above.
    if (emoji)
        (*c.config)["emoji"] = emoji->toStdString();
    return c;
}

FrameSourceConfig FrameSourceConfig::aiGenerated(bool enabled, const QString& timeHint, double weight)
{
    FrameSourceConfig c;
    c.sourceId = QStringLiteral("ai:generated");
    c.sourceType = QStringLiteral("ai_generated");
    c.label = QStringLiteral("AI Generated");
    c.enabled = enabled;
    c.timeHint = timeHint;
    c.weight = weight;
    // The "prompt" key is present from the start but holds JSON null.
    c.config = Json{{"prompt", nullptr}};
    return c;
}

FrameSourceConfig FrameSourceConfig::copyWith(std::optional<bool> newEnabled, std::optional<SortMode> newSortMode,
                                              std::optional<QString> newTimeHint) const
{
    // Starts from a full copy, and an argument left as nullopt keeps the present value. sourceId
    // is not touched, so the result still compares equal to the original.
    FrameSourceConfig c = *this;
    if (newEnabled)
        c.enabled = *newEnabled;
    if (newSortMode)
        c.sortMode = *newSortMode;
    if (newTimeHint)
        c.timeHint = *newTimeHint;
    return c;
}

namespace {
// The settings object; an object-less record (emptied by hand) reads as {}.
const Json& settingsOf(const OptionalJson& config)
{
    // Static because the function returns a reference, which must outlive the call.
    static const Json empty = Json::object();
    return config && config->is_object() ? *config : empty;
}

std::optional<QString> configText(const Json& config, const char* key)
{
    if (!config.is_object())
        return std::nullopt;
    auto it = config.find(key);
    // A value of another type gives none here, whereas readJsonText would throw.
    if (it == config.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}
} // namespace

std::optional<QString> FrameSourceConfig::folderPath() const
{
    if (sourceType != QLatin1String("local"))
        return std::nullopt;
    return configText(settingsOf(config), "directory");
}

std::optional<QString> FrameSourceConfig::albumId() const
{
    // A smart_album source also keeps an "albumId" in its settings, but the type test means that
    // this returns none for it.
    if (sourceType != QLatin1String("google_photos"))
        return std::nullopt;
    return configText(settingsOf(config), "albumId");
}

// Looks at the time hint alone; `enabled` plays no part, so a disabled source can still be active
// by this measure.
bool FrameSourceConfig::isActiveNow(const QDateTime& when) const
{
    const QDateTime now = when.toLocalTime(); // time hints are on the local clock
    const int h = now.time().hour();
    const int weekday = now.date().dayOfWeek(); // 1 Monday … 7 Sunday
    if (timeHint == QLatin1String("daytime"))
        return h >= 6 && h <= 17;
    // Both singular and plural spellings are accepted, though timeHintOptions offers just the
    // singular.
    if (timeHint == QLatin1String("morning") || timeHint == QLatin1String("mornings"))
        return h >= 6 && h <= 11;
    if (timeHint == QLatin1String("evening") || timeHint == QLatin1String("evenings"))
        return h >= 18;
    // The span crosses midnight, so the two ends are joined with "or": 23 and 3 match, 12 does
    // not.
    if (timeHint == QLatin1String("nighttime"))
        return h <= 5 || h >= 18;
    if (timeHint == QLatin1String("weekends"))
        return weekday >= 6;
    if (timeHint == QLatin1String("weekdays"))
        return weekday <= 5;
    return true; // "anytime" and hints this build does not know
}

QString FrameSourceConfig::toString() const
{
    return QStringLiteral("FrameSourceConfig(") + sourceId + QStringLiteral(", weight: ") + formatRealQ(weight)
           + QStringLiteral(", time: ") + timeHint + QLatin1Char(')');
}

Json FrameSourceConfig::toJson() const
{
    Json j = Json::object();
    j["sourceId"] = sourceId.toStdString();
    j["sourceType"] = sourceType.toStdString();
    j["label"] = label.toStdString();
    j["enabled"] = enabled;
    j["weight"] = weight; // a double, so 2 is written as 2.0
    j["timeHint"] = timeHint.toStdString();
    j["sort_mode"] = sortModeJsonText(sortMode).toStdString();
    // Writes {} when the settings are not an object, because readJsonObject in fromJson would
    // reject any other non-null type.
    j["config"] = settingsOf(config);
    return j;
}

FrameSourceConfig FrameSourceConfig::fromJson(const Json& json)
{
    if (!json.is_object())
        throw JsonFieldError("a source configuration should be an object");
    FrameSourceConfig c;
    // The spelling that toJson writes is listed first and wins when both are present. A null under
    // the first spelling falls through to the second.
    const auto id = readJsonText(json, {"sourceId", "source_id"});
    if (!id)
        throw JsonFieldError("\"sourceId\" is missing");
    const auto type = readJsonText(json, {"sourceType", "source_type"});
    if (!type)
        throw JsonFieldError("\"sourceType\" is missing");
    c.sourceId = *id;
    c.sourceType = *type;
    // From here on, absent or null values get defaults, but a value of the wrong type still
    // throws: a weight of "2" in quotes fails the whole record.
    c.label = readJsonText(json, {"label"}).value_or(QString());
    c.enabled = readJsonBool(json, {"enabled"}).value_or(true);
    c.weight = readJsonNumber(json, {"weight"}).value_or(1.0);
    c.timeHint = readJsonText(json, {"timeHint", "time_hint"}).value_or(QStringLiteral("anytime"));
    // For this key the snake_case spelling comes first, matching toJson. An unknown text becomes
    // lru instead of failing.
    c.sortMode = sortModeFromJsonText(readJsonText(json, {"sort_mode", "sortMode"}));
    // Without a "config" the member keeps its default from the struct.
    if (const Json* config = readJsonObject(json, {"config"}))
        c.config = *config;
    return c;
}

} // namespace tavelo
