/*
 * Remembers, per frame, which changes still have to reach the remote server, and stores them in
 * the preferences so that they survive a restart. The keep methods record work, sentFields and
 * sent take it off, and refused marks it with a reason, which holds it back from the default list
 * of waiting(). Each of these changes the `_waiting` map first, then saves it, then notifies
 * listeners of the frame. In an entry, absent `fields` means every field, whereas an empty list
 * means no field, so new entries always set it.
 */
#include "tavelo_desktop/services/server_access/remote_frame_changes.h"

#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"

#include <algorithm>

namespace tavelo {

namespace {

void log(const QString& message) { logLine(QStringLiteral("App"), message); }

// get throws when the value is not a string, so callers test is_string() first.
QString textOf(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

} // namespace

// Order counts in both lists. The sizes are compared before std::equal, which is given no end for
// the second range and would read past a shorter one.
bool RemoteFrameChanges::Waiting::operator==(const Waiting& other) const
{
    // A source's own == compares its id alone: the whole entry counts here.
    return fields == other.fields && removed == other.removed && refusal == other.refusal
           && sourcesAdded.size() == other.sourcesAdded.size()
           && std::equal(
               sourcesAdded.cbegin(), sourcesAdded.cend(), other.sourcesAdded.cbegin(),
               [](const FrameSourceConfig& a, const FrameSourceConfig& b) { return a.toJson() == b.toJson(); });
}

// Loads what an earlier run stored, without notifying anyone. Entries lacking a text id are passed
// over, and if an id occurs twice the later entry wins. Unreadable text is left in the preferences
// until the next save replaces it.
RemoteFrameChanges::RemoteFrameChanges()
{
    const QString stored = Preferences::instance().getString(kPreferenceKey);
    if (stored.isEmpty())
        return;
    const std::optional<Json> list = parseJson(stored.toUtf8());
    if (!list || !list->is_array()) {
        log(QStringLiteral("The frames' changes waiting for the remote server are unreadable; none is sent"));
        return;
    }
    int dropped = 0;
    for (const Json& entry : *list) {
        if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string())
            continue;
        if (static_cast<int>(_waiting.size()) >= kMaxFrames) {
            ++dropped;
            continue;
        }
        // `fields` starts out absent and stays so unless the entry has a list; that is how an
        // older entry comes to cover every field.
        Waiting waiting;
        if (entry.contains("refused") && entry["refused"].is_string())
            waiting.refusal = textOf(entry["refused"]);
        if (entry.contains("fields") && entry["fields"].is_array()) {
            QStringList fields;
            for (const Json& field : entry["fields"])
                if (field.is_string())
                    fields << textOf(field);
            waiting.fields = fields;
        }
        if (entry.contains("sources_added") && entry["sources_added"].is_array()) {
            for (const Json& source : entry["sources_added"]) {
                try {
                    waiting.sourcesAdded << FrameSourceConfig::fromJson(source);
                } catch (const std::exception&) {
                    // A source that cannot be read is not sent.
                }
            }
        }
        waiting.removed = entry.value("removed", false) == true;
        _waiting[textOf(entry["id"])] = std::move(waiting);
    }
    // Saved at once so that the dropped entries are gone from the store and not counted again at
    // the next start.
    if (dropped > 0) {
        log(QStringLiteral("%1 frames' changes waiting for the remote server are past the %2 kept; they are not sent")
                .arg(dropped)
                .arg(kMaxFrames));
        _save();
    }
}

// Makes room only for a frame without an entry when the map is full; the first entry in the map's
// order then goes. Callers run this before adding their own entry and end with `_changed`, which
// also saves the eviction.
void RemoteFrameChanges::_makeRoomFor(const QString& frameId)
{
    if (_waiting.count(frameId) || static_cast<int>(_waiting.size()) < kMaxFrames)
        return;
    const auto oldest = _waiting.begin();
    log(QStringLiteral("Changes to frame %1 make way for another frame's: they are not sent").arg(oldest->first));
    _waiting.erase(oldest);
}

// A change to a frame whose removal was waiting replaces the removal. Otherwise the names are
// merged without repeats: A, B waiting and B, C new gives A, B, C.
void RemoteFrameChanges::keepFields(const QString& frameId, const QStringList& fields)
{
    _makeRoomFor(frameId);
    const auto it = _waiting.find(frameId);
    if (it == _waiting.end() || it->second.removed) {
        Waiting fresh;
        fresh.fields = fields;
        _waiting[frameId] = fresh;
    } else {
        Waiting& waiting = it->second;
        // A new change makes a refused entry eligible for sending again.
        waiting.refusal.reset();
        // An older version's entry (no fields) already covers every one.
        if (waiting.fields) {
            for (const QString& field : fields)
                if (!waiting.fields->contains(field))
                    waiting.fields->append(field);
        }
    }
    _changed(frameId);
}

// Like keepFields, this supersedes a waiting removal and lifts a refusal.
void RemoteFrameChanges::keepSourceAdded(const QString& frameId, const FrameSourceConfig& source)
{
    _makeRoomFor(frameId);
    const auto it = _waiting.find(frameId);
    if (it == _waiting.end() || it->second.removed) {
        Waiting fresh;
        // An empty list, not an absent one: only the source waits, not all the fields.
        fresh.fields = QStringList();
        _waiting[frameId] = fresh;
    }
    Waiting& waiting = _waiting[frameId];
    waiting.refusal.reset();
    // One entry per source id, the latest at the end: with s1 and s2 kept, adding s1 again leaves
    // s2, s1.
    waiting.sourcesAdded.removeIf([&](const FrameSourceConfig& kept) { return kept.sourceId == source.sourceId; });
    waiting.sourcesAdded << source;
    _changed(frameId);
}

// Overwrites the whole entry: fields, added sources and an earlier refusal no longer matter once
// the frame is to go.
void RemoteFrameChanges::keepRemoval(const QString& frameId)
{
    _makeRoomFor(frameId);
    Waiting removal;
    removal.fields = QStringList();
    removal.removed = true;
    _waiting[frameId] = removal;
    _changed(frameId);
}

// Settles everything but the pin, which has a route of its own. Fields A and the pin leave an
// entry with the pin alone; A alone, or an entry without a field list, is erased. A waiting
// removal is not touched, since sending fields does not carry it out.
void RemoteFrameChanges::sentFields(const QString& frameId)
{
    const auto it = _waiting.find(frameId);
    if (it == _waiting.end() || it->second.removed)
        return;
    Waiting& waiting = it->second;
    // An older version's entry (no fields) never sent a pin by its route.
    const bool pinWaits = waiting.fields && waiting.fields->contains(kPinField);
    if (!pinWaits) {
        sent(frameId);
        return;
    }
    waiting.fields = QStringList{kPinField};
    waiting.sourcesAdded.clear();
    waiting.refusal.reset();
    _changed(frameId);
}

void RemoteFrameChanges::sent(const QString& frameId)
{
    if (_waiting.erase(frameId) == 0)
        return;
    _changed(frameId);
}

// Keeps the refused work in place, a removal included, and adds only the reason. A frame with
// nothing waiting gets an entry with no fields, just to carry it.
void RemoteFrameChanges::refused(const QString& frameId, const QString& reason)
{
    _makeRoomFor(frameId);
    // Asked before the [] below, which creates the missing entry.
    const bool fresh = !_waiting.count(frameId);
    Waiting& waiting = _waiting[frameId];
    if (fresh)
        waiting.fields = QStringList();
    waiting.refusal = reason;
    _changed(frameId);
}

// Erases all the frames and saves once before the first notification, so no listener sees the list
// half cleared. An id given twice is notified once, as its second erase finds nothing.
void RemoteFrameChanges::forget(const QStringList& frameIds)
{
    QStringList gone;
    for (const QString& id : frameIds)
        if (_waiting.erase(id) > 0)
            gone << id;
    if (gone.isEmpty())
        return;
    _save();
    for (const QString& id : gone)
        changed.notify(id);
}

std::optional<RemoteFrameChanges::Waiting> RemoteFrameChanges::change(const QString& frameId) const
{
    const auto it = _waiting.find(frameId);
    if (it == _waiting.end())
        return std::nullopt;
    return it->second;
}

// None means either that nothing waits for the frame or that what waits was not refused.
std::optional<QString> RemoteFrameChanges::refusal(const QString& frameId) const
{
    const auto it = _waiting.find(frameId);
    return it == _waiting.end() ? std::nullopt : it->second.refusal;
}

QStringList RemoteFrameChanges::waiting(bool refusedToo) const
{
    QStringList ids;
    for (const auto& [id, waiting] : _waiting) {
        if (!waiting.refusal || refusedToo)
            ids << id;
    }
    return ids;
}

// Saves before notifying, so a listener finds the store already up to date.
void RemoteFrameChanges::_changed(const QString& frameId)
{
    _save();
    changed.notify(frameId);
}

void RemoteFrameChanges::_save() const
{
    Preferences& prefs = Preferences::instance();
    // With nothing waiting the key is removed, and the constructor takes the missing text as an
    // empty list.
    if (_waiting.empty()) {
        prefs.remove(kPreferenceKey);
        return;
    }
    // Each entry keeps the "id" and "refused" older versions read; what they do not know they pass over.
    Json list = Json::array();
    for (const auto& [id, waiting] : _waiting) {
        Json entry = Json::object();
        entry["id"] = id.toStdString();
        if (waiting.refusal)
            entry["refused"] = waiting.refusal->toStdString();
        // An absent list is left out and an empty one is written as [], so the difference between
        // "every field" and "no field" survives a reload.
        if (waiting.fields) {
            Json fields = Json::array();
            for (const QString& field : *waiting.fields)
                fields.push_back(field.toStdString());
            entry["fields"] = fields;
        }
        if (!waiting.sourcesAdded.isEmpty()) {
            Json sources = Json::array();
            for (const FrameSourceConfig& source : waiting.sourcesAdded)
                sources.push_back(source.toJson());
            entry["sources_added"] = sources;
        }
        if (waiting.removed)
            entry["removed"] = true;
        list.push_back(entry);
    }
    prefs.setValue(kPreferenceKey, QString::fromStdString(dumpJson(list)));
}

} // namespace tavelo
