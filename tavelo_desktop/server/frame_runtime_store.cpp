/*
 * Keeps the state of each frame in a hash, with order lists beside it that decide what is evicted
 * and in which order things are saved. An entry comes into being on its first use through at();
 * touchUnknown() evicts those of unregistered ids by age and number. A picture enters a slot
 * through fillSlot(), and recordServe() empties the slot and writes the history that save() turns
 * into JSON and load() reads back. A hash and its order list must change together, since eviction
 * and saving walk the lists.
 */
#include "tavelo_desktop/server/frame_runtime_store.h"

#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/text_format.h"

#include <exception>
#include <stdexcept>

namespace tavelo {

namespace {

Json jsonOrNull(const std::optional<QString>& value) { return value ? Json(toStd(*value)) : Json(nullptr); }

Json imageInfoJson(const TaveloImageInfo& image)
{
    Json json = Json::object();
    json["id"] = toStd(image.id);
    json["source"] = toStd(image.source);
    json["localPath"] = jsonOrNull(image.localPath);
    json["remoteUrl"] = jsonOrNull(image.remoteUrl);
    return json;
}

// Only the four saved members; every other field keeps its default.
TaveloImageInfo imageInfoFrom(const Json& info)
{
    TaveloImageInfo image;
    // A missing or mistyped id or source throws here, which ends load() with an error text.
    image.id = fromStd(info.at("id").get<std::string>());
    image.source = fromStd(info.at("source").get<std::string>());
    if (info.contains("localPath") && !info.at("localPath").is_null())
        image.localPath = fromStd(info.at("localPath").get<std::string>());
    if (info.contains("remoteUrl") && !info.at("remoteUrl").is_null())
        image.remoteUrl = fromStd(info.at("remoteUrl").get<std::string>());
    return image;
}

} // namespace

QString pendingActionTypeText(PendingActionType type)
{
    return type == PendingActionType::wake ? QStringLiteral("_PendingActionType.wake")
                                           : QStringLiteral("_PendingActionType.nextImage");
}

bool FrameRuntime::empty() const
{
    // The epoch is left out, so an entry just made by at() still counts as empty. preparedSettings
    // needs no test of its own, as fillSlot() sets it only together with a picture.
    return !rotationIndex && !lastServedId && !lastServedAt && !lastServedImage && !preparedImage && !preparedImageInfo
           && !reportedFirmwareVersion && !reportedDisplayModel && !expectedCheckIn && !scheduledUpdate
           && !pendingAction;
}

// ---------------------------------------------------------------------------
// Per-frame state

FrameRuntime& FrameRuntimeStore::at(const QString& id)
{
    // The reference returned holds only until the next insertion into or removal from _frames,
    // which may move the entries.
    auto it = _frames.find(id);
    if (it == _frames.end()) {
        it = _frames.insert(id, FrameRuntime());
        // Epochs start at 1 and are not reused, so 0 can stand for a missing entry in epochOf().
        // An id made, forgotten and made again gets 1 and then, say, 2.
        it->epoch = ++_nextEpoch;
    }
    return it.value();
}

quint64 FrameRuntimeStore::epochOf(const QString& id) const
{
    const FrameRuntime* rt = find(id);
    return rt ? rt->epoch : 0;
}

void FrameRuntimeStore::touchUnknown(const QString& id, const QDateTime& now)
{
    // Moving the id to the end keeps the list sorted by last use, so the loop below need only look
    // at the front.
    _unknownOrder.removeOne(id);
    _unknownOrder.append(id);
    _unknownSeen[id] = now;
    while (!_unknownOrder.isEmpty()) {
        const QString oldest = _unknownOrder.first();
        const bool expired = _unknownSeen.value(oldest).secsTo(now) > kUnknownFrameLifetimeSecs;
        // With 65 ids the front one goes whatever its age; with 64 or fewer it goes only when last
        // used more than 86400 seconds ago. The id just added has age 0, so the loop stops there
        // at the latest.
        if (_unknownOrder.size() <= kMaxUnknownFrames && !expired)
            break;
        _unknownOrder.removeFirst();
        _unknownSeen.remove(oldest);
        _forget(oldest);
    }
}

void FrameRuntimeStore::keepKnown(const QString& id)
{
    // Only the cache's records go. The entry in _frames stays, and touchUnknown() can no longer
    // evict it.
    if (_unknownSeen.remove(id))
        _unknownOrder.removeOne(id);
}

void FrameRuntimeStore::_forget(const QString& id)
{
    // Clears the frame's state only; the caller has already taken the id out of the cache's list
    // and hash. A frame that comes back later is appended to _servedOrder anew.
    _frames.remove(id);
    _servedOrder.removeAll(id);
}

const FrameRuntime* FrameRuntimeStore::find(const QString& id) const
{
    const auto it = _frames.constFind(id);
    return it == _frames.constEnd() ? nullptr : &it.value();
}

FrameRuntime FrameRuntimeStore::value(const QString& id) const { return _frames.value(id); }

int FrameRuntimeStore::positionedCount() const
{
    int count = 0;
    for (const auto& rt : _frames) {
        if (rt.rotationIndex)
            ++count;
    }
    return count;
}

void FrameRuntimeStore::moveFrameRuntimeState(const QString& from, const QString& to)
{
    if (from == to)
        return;
    const auto it = _frames.find(from);
    if (it == _frames.end())
        return;
    // Copied before the erase, and the target is looked up only after it, because both the erase
    // and an insertion in at() can invalidate iterators and references.
    const FrameRuntime source = it.value();
    _frames.erase(it);
    keepKnown(from);
    // The epoch is not carried over: `to` keeps its own or gets a new one from at().
    FrameRuntime& target = at(to);
    const auto move = [](auto& dst, const auto& src) {
        if (src)
            dst = src;
    };
    move(target.rotationIndex, source.rotationIndex);
    move(target.lastServedId, source.lastServedId);
    move(target.lastServedAt, source.lastServedAt);
    move(target.lastServedImage, source.lastServedImage);
    move(target.preparedImage, source.preparedImage);
    move(target.preparedImageInfo, source.preparedImageInfo);
    move(target.reportedFirmwareVersion, source.reportedFirmwareVersion);
    move(target.reportedDisplayModel, source.reportedDisplayModel);
    move(target.expectedCheckIn, source.expectedCheckIn);
    move(target.scheduledUpdate, source.scheduledUpdate);
    move(target.pendingAction, source.pendingAction);
    if (source.lastServedImage) {
        // If `to` was already listed it keeps its place in the saved order; otherwise it goes to
        // the end.
        _servedOrder.removeAll(from);
        _markServed(to);
    }
}

void FrameRuntimeStore::fillSlot(const QString& id, const TaveloImageInfo& image, const QByteArray& panel,
                                 std::optional<QByteArray> usedSettings)
{
    FrameRuntime& rt = at(id);
    rt.preparedImage = panel;
    rt.preparedImageInfo = image;
    rt.preparedSettings = std::move(usedSettings);
    // Runs after the slot is filled, so that the new picture is counted. Slots of ids outside the
    // unknown cache have no such limit.
    if (_unknownSeen.contains(id))
        _limitUnknownPictures(id);
}

void FrameRuntimeStore::_limitUnknownPictures(const QString& filled)
{
    int held = 0;
    // Walks from the most recently used id backwards, so the first 16 pictures met stay and those
    // further back are dropped.
    for (auto it = _unknownOrder.crbegin(); it != _unknownOrder.crend(); ++it) {
        const auto rt = _frames.find(*it);
        if (rt == _frames.end() || !rt->preparedImage)
            continue;
        // The slot just filled is spared even when it comes 17th in the walk, so 17 pictures can
        // remain. Only the slot is emptied; the history and reported values of the frame stay.
        if (++held > kMaxUnknownPictures && *it != filled) {
            rt->preparedImage.reset();
            rt->preparedImageInfo.reset();
            rt->preparedSettings.reset();
        }
    }
}

void FrameRuntimeStore::emptySlot(const QString& id)
{
    FrameRuntime& rt = at(id);
    rt.preparedImage.reset();
    rt.preparedImageInfo.reset();
    rt.preparedSettings.reset();
}

void FrameRuntimeStore::recordServe(const QString& id, const QString& imageId,
                                    const std::optional<TaveloImageInfo>& image, const QDateTime& when)
{
    FrameRuntime& rt = at(id);
    rt.lastServedId = imageId;
    rt.lastServedAt = when;
    // Assigned even when there is none: a serve without picture info clears the earlier one, and
    // save() then leaves the frame out.
    rt.lastServedImage = image;
    if (image)
        _markServed(id);
    // Comes last because a caller may pass the slot's own preparedImageInfo as `image`, which this
    // clears.
    emptySlot(id);
}

void FrameRuntimeStore::dropPreparedAndPositions()
{
    // History, reported values, pending action and epoch stay. positionedCount() is 0 afterwards.
    for (auto& rt : _frames) {
        rt.preparedImage.reset();
        rt.preparedImageInfo.reset();
        rt.rotationIndex.reset();
    }
}

void FrameRuntimeStore::setPendingAction(const QString& id, PendingAction action)
{
    // Replaces an action that still waits, so a frame holds one at most.
    at(id).pendingAction = std::move(action);
}

std::optional<PendingActionType> FrameRuntimeStore::clearPendingAction(const QString& id)
{
    const auto it = _frames.find(id);
    if (it == _frames.end() || !it->pendingAction)
        return std::nullopt;
    // Read before the reset, which destroys the action.
    const PendingActionType type = it->pendingAction->type;
    it->pendingAction.reset();
    return type;
}

void FrameRuntimeStore::_markServed(const QString& id)
{
    // Appends on the first serve only, so a frame keeps its saved place however often it is
    // served.
    if (!_servedOrder.contains(id))
        _servedOrder.append(id);
}

// ---------------------------------------------------------------------------
// Aliases

void FrameRuntimeStore::setAlias(const QString& incoming, const QString& target)
{
    // Giving a known id a new target does not renew its age: it keeps its place in _aliasOrder and
    // is dropped when its old turn comes. A 65th id pushes out the first.
    if (!_aliases.contains(incoming))
        _aliasOrder.append(incoming);
    _aliases[incoming] = target;
    while (_aliasOrder.size() > kMaxAliases)
        _aliases.remove(_aliasOrder.takeFirst());
}

void FrameRuntimeStore::removeAlias(const QString& incoming)
{
    if (_aliases.remove(incoming))
        _aliasOrder.removeOne(incoming);
}

void FrameRuntimeStore::removeAliasesTo(const QString& target)
{
    for (auto it = _aliases.begin(); it != _aliases.end();) {
        if (it.value() == target) {
            // The key must be used before the erase, which invalidates the iterator; erase()
            // returns the next one to go on with.
            _aliasOrder.removeOne(it.key());
            it = _aliases.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------
// Saved state

std::optional<QString> FrameRuntimeStore::save(Preferences& preferences) const
{
    try {
        Json frames = Json::object();
        // The list gives a repeatable order, which a QHash does not, so that equal state gives
        // equal text for the comparison below.
        for (const QString& id : _servedOrder) {
            const FrameRuntime* rt = find(id);
            // An id stays listed when its latest serve had no picture info, so it has to be
            // skipped here.
            if (!rt || !rt->lastServedImage)
                continue;
            Json member = Json::object();
            member["lastServedId"] = jsonOrNull(rt->lastServedId);
            // Saved in local time, while expectedCheckIn is saved in UTC and turned back into UTC
            // by load().
            member["lastServedAt"] =
                rt->lastServedAt ? Json(toStd(isoTime(rt->lastServedAt->toLocalTime()))) : Json(nullptr);
            member["imageInfo"] = imageInfoJson(*rt->lastServedImage);
            // The check-in the frame announced: after a restart a frame that missed it still reads so.
            if (rt->expectedCheckIn)
                member["expectedCheckIn"] = toStd(isoTime(rt->expectedCheckIn->toUTC()));
            frames[toStd(id)] = member;
        }
        Json state = Json::object();
        state["frames"] = frames;
        if (!_aliases.isEmpty()) {
            Json aliases = Json::object();
            for (const QString& incoming : _aliasOrder)
                aliases[toStd(incoming)] = toStd(_aliases.value(incoming));
            state["aliases"] = aliases;
        }
        // Written only when it changed: the settings file is rewritten whole.
        const QString text = QString::fromStdString(dumpJson(state));
        if (preferences.value(kStateKey).toString() == text)
            return std::nullopt;
        // Thrown so that a refused write takes the same way out as a JSON error: as the returned
        // text.
        if (!preferences.setValue(kStateKey, text))
            throw std::runtime_error("the preference store refused the write");
        return std::nullopt;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

FrameRuntimeStore::Loaded FrameRuntimeStore::load(const Preferences& preferences)
{
    Loaded loaded;
    try {
        if (!preferences.contains(kStateKey))
            return loaded;
        loaded.found = true;
        const auto state = parseJson(preferences.getString(kStateKey).toUtf8());
        if (!state || !state->is_object())
            throw std::invalid_argument("state is not a JSON object");
        // An absent "frames" counts as an empty object and is accepted; one of another type is
        // kept as it is and fails the check below.
        const Json frames = state->value("frames", Json::object());
        if (!frames.is_object())
            throw std::invalid_argument("frames is not an object");
        for (const auto& [key, member] : frames.items()) {
            const QString id = fromStd(key);
            // Values go straight into the store. If the third frame throws, the first two stay and
            // the third may be read in part.
            FrameRuntime& rt = at(id);
            const Json served = member.value("lastServedId", Json());
            // Strict here: a number instead of a string throws and ends the load. The two times
            // below are passed over when they are not strings.
            rt.lastServedId = served.is_null() ? std::nullopt : std::optional(fromStd(served.get<std::string>()));
            if (member.contains("lastServedAt") && member.at("lastServedAt").is_string())
                rt.lastServedAt = parseIsoTime(fromStd(member.at("lastServedAt").get<std::string>()));
            if (member.contains("expectedCheckIn") && member.at("expectedCheckIn").is_string())
                if (const auto at = parseIsoTime(fromStd(member.at("expectedCheckIn").get<std::string>())))
                    rt.expectedCheckIn = at->toUTC();
            if (member.contains("imageInfo") && member.at("imageInfo").is_object()) {
                rt.lastServedImage = imageInfoFrom(member.at("imageInfo"));
                _markServed(id);
            }
        }
        // Read after the frames: a broken alias table keeps what was read.
        const Json aliases = state->value("aliases", Json::object());
        if (!aliases.is_object())
            throw std::invalid_argument("aliases is not an object");
        for (const auto& [key, target] : aliases.items())
            setAlias(fromStd(key), fromStd(target.get<std::string>()));
        // Set only at the end, so after an error both counts are 0 even if frames were read. The
        // alias count can exceed what is kept: 70 in the text leave 64 in the table.
        loaded.frames = static_cast<int>(frames.size());
        loaded.aliases = static_cast<int>(aliases.size());
    } catch (const std::exception& e) {
        loaded.error = QString::fromUtf8(e.what());
    }
    return loaded;
}

} // namespace tavelo
