#include "tavelo_desktop/services/server_access/remote_frame_changes.h"

#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"

namespace tavelo {

RemoteFrameChanges::RemoteFrameChanges()
{
    const QString stored = Preferences::instance().getString(kPreferenceKey);
    if (stored.isEmpty())
        return;
    const std::optional<Json> list = parseJson(stored.toUtf8());
    if (!list || !list->is_array()) {
        logLine(QStringLiteral("App"), QStringLiteral("The frames' changes waiting for the remote server are "
                                                      "unreadable; none is sent"));
        return;
    }
    for (const Json& entry : *list) {
        if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string())
            continue;
        std::optional<QString> refusal;
        if (entry.contains("refused") && entry["refused"].is_string())
            refusal = QString::fromStdString(entry["refused"].get<std::string>());
        _waiting[QString::fromStdString(entry["id"].get<std::string>())] = refusal;
    }
}

void RemoteFrameChanges::keep(const QString& frameId)
{
    const auto it = _waiting.find(frameId);
    if (it != _waiting.end() && !it->second)
        return;
    _waiting[frameId] = std::nullopt;
    _save();
    changed.notify(frameId);
}

void RemoteFrameChanges::sent(const QString& frameId)
{
    if (_waiting.erase(frameId) == 0)
        return;
    _save();
    changed.notify(frameId);
}

void RemoteFrameChanges::refused(const QString& frameId, const QString& reason)
{
    _waiting[frameId] = reason;
    _save();
    changed.notify(frameId);
}

void RemoteFrameChanges::forget(const QString& frameId) { sent(frameId); }

std::optional<QString> RemoteFrameChanges::refusal(const QString& frameId) const
{
    const auto it = _waiting.find(frameId);
    return it == _waiting.end() ? std::nullopt : it->second;
}

QStringList RemoteFrameChanges::waiting(bool refusedToo) const
{
    QStringList ids;
    for (const auto& [id, refusal] : _waiting) {
        if (!refusal || refusedToo)
            ids << id;
    }
    return ids;
}

void RemoteFrameChanges::_save() const
{
    Preferences& prefs = Preferences::instance();
    if (_waiting.empty()) {
        prefs.remove(kPreferenceKey);
        return;
    }
    Json list = Json::array();
    for (const auto& [id, refusal] : _waiting) {
        Json entry = Json::object();
        entry["id"] = id.toStdString();
        if (refusal)
            entry["refused"] = refusal->toStdString();
        list.push_back(entry);
    }
    prefs.setValue(kPreferenceKey, QString::fromStdString(dumpJson(list)));
}

} // namespace tavelo
