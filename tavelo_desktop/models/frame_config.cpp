/*
 * Converts a registered frame to and from JSON, decides whether it should be awake, and builds
 * changed copies. Reading accepts both the flat camelCase keys that toJson writes and the photo
 * server's snake_case ones, so a new field may need work on both sides. The copying methods return
 * a new value and leave the original as it was, so a caller has to keep the result. Apart from the
 * log line written while reading, nothing here touches state outside the value.
 */
#include "tavelo_desktop/models/frame_config.h"

#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/text_format.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tavelo {

QString frameModeName(FrameMode mode)
{
    return mode == FrameMode::standalone ? QStringLiteral("standalone") : QStringLiteral("home");
}

FrameMode frameModeFromName(const QString& name)
{
    // The comparison is exact, so "Standalone" also gives home.
    return name == QLatin1String("standalone") ? FrameMode::standalone : FrameMode::home;
}

// The enum has one value, so the argument is not looked at.
QString frameSourceName(FrameSource) { return QStringLiteral("local"); }

QList<FrameSourceConfig> FrameConfig::enabledSourceConfigs() const
{
    QList<FrameSourceConfig> out;
    for (const auto& c : sourceConfigs)
        if (c.enabled)
            out.append(c);
    return out;
}

// All sources are judged against the same `now` from the caller, so the list describes one moment
// even if the clock moves on meanwhile.
QList<FrameSourceConfig> FrameConfig::activeSourceConfigs(const QDateTime& now) const
{
    QList<FrameSourceConfig> out;
    for (const auto& c : sourceConfigs)
        if (c.enabled && c.isActiveNow(now))
            out.append(c);
    return out;
}

namespace {
int decimalPart(const QString& part)
{
    // toInt gives 0 on failure, which would pass for midnight or a full hour; `ok` tells a real 0
    // from text that is no number. Base 10 reads "08" as 8.
    bool ok = false;
    const int value = part.toInt(&ok, 10);
    if (!ok)
        throw std::invalid_argument("not a time of day: " + part.toStdString());
    return value;
}
} // namespace

bool FrameConfig::shouldBeAwake(const QDateTime& when) const
{
    const QDateTime now = when.toLocalTime(); // the wake window is on the local clock
    // Listed hours overrule everything below, even schedulingEnabled being false. With 7 and 8
    // listed, the frame is awake from 07:00 to 08:59.
    if (!activeHours.isEmpty())
        return activeHours.contains(now.time().hour());
    // Without a complete schedule the frame counts as awake, so a missing time never puts it to
    // sleep.
    if (!schedulingEnabled || !wakeTime || !sleepTime)
        return true;
    const QStringList wakeParts = wakeTime->split(QLatin1Char(':'));
    const QStringList sleepParts = sleepTime->split(QLatin1Char(':'));
    // A time without exactly two parts, such as "7" or "07:00:00", also means awake; two parts
    // that are not numbers throw in decimalPart instead.
    if (wakeParts.size() != 2 || sleepParts.size() != 2)
        return true;
    // Times become minutes since midnight, so one integer comparison covers hours and minutes:
    // "07:30" is 7 * 60 + 30 = 450.
    const int wake = decimalPart(wakeParts[0]) * 60 + decimalPart(wakeParts[1]);
    const int sleep = decimalPart(sleepParts[0]) * 60 + decimalPart(sleepParts[1]);
    const int current = now.time().hour() * 60 + now.time().minute();
    // The wake minute is inside the window and the sleep minute outside: with 07:00 (420) and
    // 23:00 (1380), 22:59 is awake and 23:00 asleep. With wake 22:00 (1320) and sleep 02:00 (120)
    // the other branch applies: 01:00 (60) is awake, 12:00 (720) asleep.
    if (sleep >= wake)
        return current >= wake && current < sleep;
    // The window runs over midnight: asleep only between sleep and wake.
    return !(current >= sleep && current < wake);
}

bool FrameConfig::shouldBeAwake(const Clock& clock) const { return shouldBeAwake(clock.now()); }

FrameConfig FrameConfig::copyWith(const FrameConfigChanges& c) const
{
    FrameConfig f = *this;
    // Unwraps a given value into the field and leaves the field alone when none was given.
    auto take = [](auto& field, const auto& value) {
        if (value)
            field = *value;
    };
    take(f.name, c.name);
    take(f.orientation, c.orientation);
    take(f.refreshIntervalMinutes, c.refreshIntervalMinutes);
    // Optional fields are assigned only when the change holds a value, so an empty change can't
    // erase what is stored.
    if (c.wakeTime)
        f.wakeTime = c.wakeTime;
    if (c.sleepTime)
        f.sleepTime = c.sleepTime;
    take(f.schedulingEnabled, c.schedulingEnabled);
    if (c.wakeHourStart)
        f.wakeHourStart = c.wakeHourStart;
    if (c.updateIntervalMinutes)
        f.updateIntervalMinutes = c.updateIntervalMinutes;
    // An empty list counts as a given value: it removes the hours and lets shouldBeAwake go back
    // to the wake and sleep times.
    take(f.activeHours, c.activeHours);
    if (c.pendingSchedule)
        f.pendingSchedule = c.pendingSchedule;
    take(f.syncedImages, c.syncedImages);
    take(f.sourceConfigs, c.sourceConfigs);
    if (c.currentImageId)
        f.currentImageId = c.currentImageId;
    take(f.enablePreviewBuilds, c.enablePreviewBuilds);
    if (c.lastKnownFirmwareVersion)
        f.lastKnownFirmwareVersion = c.lastKnownFirmwareVersion;
    if (c.displayModelKey)
        f.displayModelKey = c.displayModelKey;
    take(f.blackAndWhite, c.blackAndWhite);
    if (c.currentDisplayPath)
        f.currentDisplayPath = c.currentDisplayPath;
    if (c.currentDisplayName)
        f.currentDisplayName = c.currentDisplayName;
    if (c.currentDisplayTime)
        f.currentDisplayTime = c.currentDisplayTime;
    if (c.pinnedImagePath)
        f.pinnedImagePath = c.pinnedImagePath;
    if (c.lastSettingsChangedAt)
        f.lastSettingsChangedAt = c.lastSettingsChangedAt;
    if (c.batteryPercentage)
        f.batteryPercentage = c.batteryPercentage;
    if (c.usbPowerConnected)
        f.usbPowerConnected = c.usbPowerConnected;
    // The two clears have to stay after the assignments above, or a value given in the same change
    // would survive them.
    if (c.clearPendingSchedule)
        f.pendingSchedule.reset();
    if (c.clearPinnedImagePath)
        f.pinnedImagePath.reset();
    return f;
}

FrameConfig FrameConfig::withSourceConfig(const FrameSourceConfig& config) const
{
    FrameConfig f = *this;
    QList<FrameSourceConfig> list = sourceConfigs;
    // A config that compares equal is replaced where it stands, which keeps the order of the list;
    // otherwise the new one goes to the end.
    const auto it = std::find(list.begin(), list.end(), config);
    if (it != list.end())
        *it = config;
    else
        list.append(config);
    f.sourceConfigs = list;
    return f;
}

FrameConfig FrameConfig::withoutSourceConfig(const QString& sourceId) const
{
    FrameConfig f = *this;
    QList<FrameSourceConfig> list;
    // Drops every config with this id; an unknown id gives an unchanged copy.
    for (const auto& c : sourceConfigs)
        if (c.sourceId != sourceId)
            list.append(c);
    f.sourceConfigs = list;
    return f;
}

QString FrameConfig::toString() const
{
    // A frame without a name shows its id twice, as in "FrameConfig(f1: f1, portrait)".
    return QStringLiteral("FrameConfig(") + id + QStringLiteral(": ") + displayName() + QStringLiteral(", ")
           + orientation + QLatin1Char(')');
}

Json FrameConfig::toJson() const
{
    // Keys set without a condition are present even when the field is empty, while those under an
    // `if` are left out, so a reader has to cope with both.
    Json j = Json::object();
    j["id"] = id.toStdString();
    j["name"] = name.toStdString();
    j["orientation"] = orientation.toStdString();
    j["source"] = frameSourceName(source).toStdString();
    j["mode"] = frameModeName(mode).toStdString();
    j["apSSID"] = jsonTextOrNull(apSSID);
    // No "apPassword": the password is a secret and this form leaves the machine.
    j["localIP"] = jsonTextOrNull(localIP);
    j["homeSSID"] = jsonTextOrNull(homeSSID);
    j["refreshIntervalMinutes"] = refreshIntervalMinutes;
    j["wakeTime"] = jsonTextOrNull(wakeTime);
    j["sleepTime"] = jsonTextOrNull(sleepTime);
    j["schedulingEnabled"] = schedulingEnabled;
    j["wakeHourStart"] = jsonIntOrNull(wakeHourStart);
    j["updateIntervalMinutes"] = jsonIntOrNull(updateIntervalMinutes);
    if (pendingSchedule)
        j["pendingSchedule"] = pendingSchedule->toJson();
    // Starting from an explicit array makes an empty set come out as [] rather than null.
    Json hours = Json::array();
    for (int h : activeHours)
        hours.push_back(h);
    j["activeHours"] = hours;
    Json synced = Json::array();
    for (const auto& s : syncedImages)
        synced.push_back(s.toJson());
    j["syncedImages"] = synced;
    Json sources = Json::array();
    for (const auto& s : sourceConfigs)
        sources.push_back(s.toJson());
    j["sourceConfigs"] = sources;
    j["cloudId"] = jsonTextOrNull(cloudId);
    j["ownerId"] = jsonTextOrNull(ownerId);
    j["enablePreviewBuilds"] = enablePreviewBuilds;
    j["firmwareOverrideVersion"] = jsonTextOrNull(firmwareOverrideVersion);
    j["lastKnownFirmwareVersion"] = jsonTextOrNull(lastKnownFirmwareVersion);
    if (displayModelKey)
        j["displayModelKey"] = displayModelKey->toStdString();
    // Written under both spellings, the same two that fromJson looks for; change them together so
    // that they can't disagree.
    j["blackAndWhite"] = blackAndWhite;
    j["black_and_white"] = blackAndWhite;
    if (pinnedImagePath)
        j["pinned_image_path"] = pinnedImagePath->toStdString();
    if (batteryPercentage)
        j["battery_percentage"] = *batteryPercentage;
    if (usbPowerConnected)
        j["usb_power_connected"] = *usbPowerConnected;
    // These flat keys are what fromJson falls back on when there is no "current_display" object,
    // which this form doesn't write.
    if (currentDisplayPath)
        j["currentDisplayPath"] = currentDisplayPath->toStdString();
    if (currentDisplayName)
        j["currentDisplayName"] = currentDisplayName->toStdString();
    if (currentDisplayTime)
        j["currentDisplayTime"] = isoTime(*currentDisplayTime).toStdString();
    if (lastSettingsChangedAt)
        j["lastSettingsChangedAt"] = isoTime(*lastSettingsChangedAt).toStdString();
    if (lastSeen)
        j["lastSeen"] = isoTime(*lastSeen).toStdString();
    // isOnline, bleInRange and bleRssi are not written, and fromJson leaves them at their
    // defaults, so they have to be learned again after loading.
    return j;
}

namespace {
// Reads the hours from a list or, failing that, from a map of hour to flag; with neither, the
// result is empty and the wake window applies.
QList<int> readActiveHours(const Json& json)
{
    QList<int> hours;
    // Keeps the first of equal hours, so 7, 8, 7 gives 7, 8 and the field stays a set.
    auto add = [&hours](int h) {
        if (!hours.contains(h))
            hours.append(h);
    };
    auto list = json.find("activeHours");
    if (list != json.end() && list->is_array()) {
        for (const Json& h : *list) {
            // A figure no integer can hold must fail, not wrap round to a real hour.
            const std::optional<int> hour = jsonIntegerAsInt(h);
            if (!hour)
                throw JsonFieldError("\"activeHours\" should hold integers");
            add(*hour);
        }
        // A list settles the matter even when empty; the map forms are then not tried.
        return hours;
    }
    // The photo server's form: {"7": true, "8": false, …}.
    for (const char* key : {"active_hours", "activeHours"}) {
        auto map = json.find(key);
        if (map == json.end() || !map->is_object())
            continue;
        for (auto it = map->begin(); it != map->end(); ++it) {
            // Only a true flag adds its hour, and the key is parsed only after this test: a key
            // that is no number fails the frame when its flag is true and is passed over
            // otherwise.
            if (!(it->is_boolean() && it->get<bool>()))
                continue;
            bool ok = false;
            const int h = QString::fromStdString(it.key()).toInt(&ok, 10);
            if (!ok)
                throw JsonFieldError("\"" + std::string(key) + "\" has a key that is not an hour: " + it.key());
            add(h);
        }
        // The first key that holds an object is the only one used, even if it added no hour, so
        // the two maps are never merged.
        break;
    }
    return hours;
}

QString rawForLog(const Json& json, const char* key)
{
    auto it = json.find(key);
    // A missing key is logged as "null".
    return it == json.end() ? QStringLiteral("null") : QString::fromStdString(dumpJson(*it));
}
} // namespace

FrameConfig FrameConfig::fromJson(const Json& json)
{
    if (!json.is_object())
        throw JsonFieldError("a frame should be an object");
    // Starts from the member defaults, so whatever is not assigned below keeps them.
    FrameConfig f;
    f.id = requireJsonText(json, "id");
    f.name = readJsonText(json, {"name"}).value_or(QString());
    // An orientation text wins over the landscape flag; with neither, the default "portrait"
    // stands.
    if (const auto orientation = readJsonText(json, {"orientation"}))
        f.orientation = *orientation;
    else if (const auto landscape = readJsonBool(json, {"is_landscape", "isLandscape"}))
        f.orientation = *landscape ? QStringLiteral("landscape") : QStringLiteral("portrait");
    // Unknown enum names fall back to the defaults rather than failing the frame.
    if (const Json* mode = firstJsonValue(json, {"mode"}); mode && mode->is_string())
        f.mode = frameModeFromName(QString::fromStdString(mode->get<std::string>()));
    // Set without reading "source", since local is the only kind there is.
    f.source = FrameSource::local;
    f.apSSID = readJsonText(json, {"apSSID"});
    // Accepted on reading although toJson leaves it out, so the secret can be in the value built
    // here.
    f.apPassword = readJsonText(json, {"apPassword"});
    f.localIP = readJsonText(json, {"localIP"});
    f.homeSSID = readJsonText(json, {"homeSSID"});
    f.refreshIntervalMinutes =
        readJsonInt(json, {"refreshIntervalMinutes", "refresh_minutes", "refreshMinutes"}).value_or(120);
    f.wakeTime = readJsonText(json, {"wakeTime"});
    f.sleepTime = readJsonText(json, {"sleepTime"});
    f.schedulingEnabled = readJsonBool(json, {"schedulingEnabled"}).value_or(true);
    f.wakeHourStart = readJsonInt(json, {"wakeHourStart"});
    f.updateIntervalMinutes = readJsonInt(json, {"updateIntervalMinutes"});
    f.activeHours = readActiveHours(json);
    if (const Json* pending = firstJsonValue(json, {"pendingSchedule"}))
        f.pendingSchedule = PendingSchedule::fromJson(*pending);
    if (const Json* synced = firstJsonValue(json, {"syncedImages"})) {
        // Here a wrong type fails the whole frame, whereas a "sourceConfigs" that is no list is
        // skipped below.
        if (!synced->is_array())
            throw JsonFieldError("\"syncedImages\" should be a list");
        for (const Json& s : *synced)
            f.syncedImages.append(SyncedImage::fromJson(s));
    }
    for (const char* key : {"sourceConfigs", "source_configs"}) {
        auto it = json.find(key);
        if (it == json.end() || !it->is_array())
            continue;
        for (const Json& s : *it)
            f.sourceConfigs.append(FrameSourceConfig::fromJson(s));
        // Stops at the first spelling that holds a list, so sources given under both are not added
        // twice.
        break;
    }
    f.cloudId = readJsonText(json, {"cloudId"});
    f.ownerId = readJsonText(json, {"ownerId"});
    f.lastSeen = readJsonTimeLenient(json, {"lastSeen", "last_seen"});
    f.enablePreviewBuilds = readJsonBool(json, {"enablePreviewBuilds"}).value_or(false);
    f.firmwareOverrideVersion = readJsonText(json, {"firmwareOverrideVersion"});
    f.lastKnownFirmwareVersion = readJsonText(json, {"lastKnownFirmwareVersion", "firmware_version"});
    f.displayModelKey = readJsonText(json, {"displayModelKey", "display_model"});
    f.blackAndWhite = readJsonBool(json, {"blackAndWhite", "black_and_white"}).value_or(false);

    // The photo server reports what the frame shows inside "current_display".
    const Json* display = readJsonObject(json, {"current_display"});
    // A named empty object gives `cd` something to refer to for the rest of the function, so the
    // lookups below need no null check and simply find nothing.
    const Json noDisplay = Json::object();
    const Json& cd = display ? *display : noDisplay;
    // Each display field prefers the server's report and falls back on the flat key by itself, so
    // a report with only a path can be joined by a stored name.
    f.currentDisplayPath = readJsonText(cd, {"image_path"});
    if (!f.currentDisplayPath)
        f.currentDisplayPath = readJsonText(json, {"currentDisplayPath"});
    f.currentDisplayName = readJsonText(cd, {"image_name"});
    if (!f.currentDisplayName)
        f.currentDisplayName = readJsonText(json, {"currentDisplayName"});
    // Here the presence of "served_at" decides, not whether it can be read: an unreadable time
    // doesn't bring back the older "currentDisplayTime".
    if (firstJsonValue(cd, {"served_at"}))
        f.currentDisplayTime = readJsonTimeLenient(cd, {"served_at"});
    else
        f.currentDisplayTime = readJsonTimeLenient(json, {"currentDisplayTime"});

    f.pinnedImagePath = readJsonText(json, {"pinned_image_path"});
    f.lastSettingsChangedAt = readJsonTimeLenient(json, {"lastSettingsChangedAt"});
    // A figure beyond what a date can hold is no time at all (and no integer could take it).
    if (const auto seconds = readJsonNumber(json, {"next_check_in"}); seconds && std::abs(*seconds) < 9.0e15)
        f.nextCheckIn = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(*seconds), Qt::UTC);
    f.batteryPercentage = readJsonInt(json, {"battery_percentage", "batteryPercentage"});
    f.usbPowerConnected = readJsonBool(json, {"usb_power_connected", "usbPowerConnected"});

    // Logs just the battery values, raw and resolved, to show which spelling was sent; don't log
    // the whole object, as it may hold "apPassword".
    logLine(QStringLiteral("FrameConfig.fromJson"),
            QStringLiteral("battery_percentage raw: ") + rawForLog(json, "battery_percentage")
                + QStringLiteral(", batteryPercentage raw: ") + rawForLog(json, "batteryPercentage")
                + QStringLiteral(", resolved: ")
                + (f.batteryPercentage ? QString::number(*f.batteryPercentage) : QStringLiteral("null")));
    return f;
}

} // namespace tavelo
