/*
 * Turns server modes and probe outcomes into names, reads and writes status snapshots and folder
 * listings as JSON, and carries log lines to listeners. The JSON readers check the outer shape
 * first, then pull fields by key, and a listing hands each of its items to the entry reader. The
 * log stream holds one closed flag, which decides whether a line still goes out. The overlap count
 * works on plain line lists and keeps no state.
 */
#include "tavelo_desktop/services/server_access/server_interface.h"

#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/text_format.h"

#include <algorithm>

namespace tavelo {

// ServerProvider saves this name as the mode preference and at startup compares it with "remote",
// taking any other text as standalone. Changing that spelling would lose saved remote choices.
QString serverModeName(ServerMode mode)
{
    switch (mode) {
    case ServerMode::standalone: return QStringLiteral("standalone");
    case ServerMode::remote: return QStringLiteral("remote");
    }
    // Reached only by a value outside the enumerators, which gives a null string.
    return {};
}

QString toString(ServerMode mode) { return QStringLiteral("ServerMode.") + serverModeName(mode); }

QString probeOutcomeName(ProbeOutcome outcome)
{
    switch (outcome) {
    case ProbeOutcome::ok: return QStringLiteral("ok");
    case ProbeOutcome::needsKey: return QStringLiteral("needsKey");
    case ProbeOutcome::wrongKey: return QStringLiteral("wrongKey");
    case ProbeOutcome::unreachable: return QStringLiteral("unreachable");
    case ProbeOutcome::redirected: return QStringLiteral("redirected");
    }
    return {};
}

QString toString(ProbeOutcome outcome) { return QStringLiteral("ProbeOutcome.") + probeOutcomeName(outcome); }

// toStdString() encodes as UTF-8, which message() and failureText() decode again, so non-ASCII
// text survives the trip through what().
ServerError::ServerError(const QString& message) : std::runtime_error(message.toStdString()) {}

QString failureText(const std::exception& error) { return QString::fromUtf8(error.what()); }

ServerStatus ServerStatus::fromJson(const Json& json)
{
    if (!json.is_object())
        throw JsonFieldError("a server status should be an object");
    ServerStatus s;
    // A missing flag or count becomes false or 0, so callers cannot tell it from a reported one;
    // the optional fields keep that difference.
    s.isRunning = readJsonBool(json, {"is_running"}).value_or(false);
    s.serverUrl = readJsonText(json, {"server_url"});
    s.frameCount = readJsonInt(json, {"frame_count", "frames_count"}).value_or(0);
    s.sourceCount = readJsonInt(json, {"source_count", "sources_count"}).value_or(0);
    s.totalImageCount = readJsonInt(json, {"total_image_count", "total_images"}).value_or(0);
    s.startedAt = readJsonTimeLenient(json, {"started_at"});
    s.version = readJsonText(json, {"version"});
    s.timezoneOffsetSeconds = readJsonInt(json, {"timezone_offset_seconds"});
    s.timezoneName = readJsonText(json, {"timezone_name"});
    return s;
}

Json ServerStatus::toJson() const
{
    Json j = Json::object();
    j["is_running"] = isRunning;
    j["server_url"] = jsonTextOrNull(serverUrl);
    j["frame_count"] = frameCount;
    j["source_count"] = sourceCount;
    j["total_image_count"] = totalImageCount;
    j["started_at"] = startedAt ? Json(isoTime(*startedAt).toStdString()) : Json(nullptr);
    j["version"] = jsonTextOrNull(version);
    j["timezone_offset_seconds"] = jsonIntOrNull(timezoneOffsetSeconds);
    j["timezone_name"] = jsonTextOrNull(timezoneName);
    return j;
}

BrowseEntry BrowseEntry::fromJson(const Json& json)
{
    if (!json.is_object())
        throw JsonFieldError("a browse entry should be an object");
    BrowseEntry e;
    e.name = requireJsonText(json, "name");
    e.path = requireJsonText(json, "path");
    e.type = requireJsonText(json, "type");
    e.imageCount = readJsonInt(json, {"image_count"});
    return e;
}

BrowseResult BrowseResult::fromJson(const Json& json)
{
    if (!json.is_object())
        throw JsonFieldError("a folder listing should be an object");
    BrowseResult r;
    r.path = requireJsonText(json, "path");
    // With neither key the listing stays empty without an error.
    if (const Json* list = firstJsonValue(json, {"entries", "items"})) {
        if (!list->is_array())
            throw JsonFieldError("the entries of a folder listing should be a list");
        // One malformed entry throws out of the loop, so no partial listing is returned.
        for (const Json& entry : *list)
            r.entries.append(BrowseEntry::fromJson(entry));
    }
    return r;
}

qsizetype logWindowOverlap(const QStringList& earlier, const QStringList& later)
{
    // Longest candidate first, so repeated lines count as overlap as far as they can. For a,b,c
    // and b,c,d, k=3 fails at a against b, then k=2 matches b,c and gives 2. An empty list skips
    // the loop.
    for (qsizetype k = std::min(earlier.size(), later.size()); k > 0; --k) {
        bool same = true;
        for (qsizetype i = 0; i < k && same; ++i)
            same = earlier[earlier.size() - k + i] == later[i];
        if (same)
            return k;
    }
    return 0;
}

void LogLineStream::add(const QString& line)
{
    if (!_closed)
        emit lineAdded(line);
}

void LogLineStream::close()
{
    if (_closed)
        return;
    // Set before the signal, so a directly connected slot that calls close() or add() finds the
    // stream already closed.
    _closed = true;
    emit closed();
}

} // namespace tavelo
