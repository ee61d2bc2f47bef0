/*
 * Decides which picture a frame is taken to show and how fresh that knowledge is. resolveDisplay
 * picks one of two rule sets: standalone frames are judged by the live report and the synced
 * entries, others by the serve history or the stored record. Within a set the sources are tried in
 * a fixed order and the first usable one wins. A verdict may also carry a record to persist;
 * nothing is stored here.
 */
#include "tavelo_desktop/logic/display_truth.h"

namespace tavelo {

namespace {
bool nonEmpty(const std::optional<QString>& s) { return s && !s->isEmpty(); }

DisplayVerdict fromSynced(const SyncedDisplayEntry& entry, DisplaySource source, const StoredDisplayRecord& stored)
{
    DisplayVerdict v;
    v.showCard = true;
    v.source = source;
    v.freshness = DisplayFreshness::live;
    v.path = entry.path;
    v.name = displayFileName(entry.path);
    v.time = entry.time;
    // Only a different path asks for persisting; a new time for the same path does not.
    if (stored.path != entry.path)
        v.persist = DisplayPersist{v.path, v.name, v.time};
    return v;
}

DisplayVerdict fromStored(const StoredDisplayRecord& stored, DisplayFreshness freshness)
{
    DisplayVerdict v;
    v.showCard = true;
    v.source = DisplaySource::storedRecord;
    v.freshness = freshness;
    v.path = stored.path;
    // Dereferences the path, so callers must first check that the record has one.
    v.name = stored.name ? *stored.name : displayFileName(*stored.path);
    v.time = stored.time;
    return v;
}

DisplayVerdict standaloneRules(const DisplayInputs& in)
{
    // A standalone frame is only known while the computer is connected to it.
    if (!in.live)
        return DisplayVerdict::hidden();
    if (nonEmpty(in.currentImageId)) {
        // The entry the report names exactly, before one whose id merely begins it:
        // "IMG_12" is not "IMG_1" when both are on the frame.
        for (const auto& entry : in.synced)
            if (syncedEntryNamesId(entry, *in.currentImageId))
                return fromSynced(entry, DisplaySource::liveReport, in.stored);
        for (const auto& entry : in.synced)
            if (syncedEntryMatchesId(entry, *in.currentImageId))
                return fromSynced(entry, DisplaySource::liveReport, in.stored);
    }
    // A lone synced entry is accepted even when a reported id matched nothing above.
    if (in.synced.size() == 1)
        return fromSynced(in.synced.first(), DisplaySource::singleSynced, in.stored);
    return DisplayVerdict::nothingKnown();
}

DisplayVerdict serverRules(const DisplayInputs& in)
{
    // For a remote server the serve history is not consulted, and the stored record counts as
    // served instead of stale.
    if (in.remoteServer) {
        if (!nonEmpty(in.stored.path))
            return DisplayVerdict::nothingKnown();
        return fromStored(in.stored, DisplayFreshness::served);
    }
    if (in.serve && in.serve->isUsable()) {
        const ServeDisplayRecord& serve = *in.serve;
        DisplayVerdict v;
        v.showCard = true;
        v.source = DisplaySource::serveHistory;
        v.freshness = DisplayFreshness::served;
        v.path = serve.path;
        v.name = serve.name ? serve.name : (serve.path ? std::optional(displayFileName(*serve.path)) : std::nullopt);
        v.time = serve.time;
        // Both name and path must differ from the stored record; agreement in either one leaves it
        // as it is.
        if (serve.path && in.stored.name != v.name && in.stored.path != serve.path)
            v.persist = DisplayPersist{serve.path, v.name, serve.time};
        return v;
    }
    if (in.stored.isUsable())
        return fromStored(in.stored, DisplayFreshness::stale);
    return DisplayVerdict::nothingKnown();
}
} // namespace

bool ServeDisplayRecord::isUsable() const { return nonEmpty(name) || nonEmpty(path); }

bool StoredDisplayRecord::isUsable() const { return nonEmpty(path); }

QString displayFileName(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

bool syncedEntryNamesId(const SyncedDisplayEntry& entry, const QString& id)
{
    if (id.isEmpty())
        return false;
    const QString wanted = id.toLower();
    const QString entryId = entry.id.toLower();
    const QString file = displayFileName(entry.path).toLower();
    // The added dot keeps "img_1" from naming "img_12.jpg" while still accepting "img_1.jpg".
    return file == wanted || file.startsWith(wanted + QLatin1Char('.')) || (!entryId.isEmpty() && entryId == wanted);
}

bool syncedEntryMatchesId(const SyncedDisplayEntry& entry, const QString& id)
{
    // Every text starts with the empty one: a blank id on either side names no photo.
    if (id.isEmpty())
        return false;
    const QString entryId = entry.id.toLower();
    // The looser match runs one way: the id "IMG_12" accepts an entry "IMG_1", but the id "IMG_1"
    // does not accept an entry "IMG_12".
    return syncedEntryNamesId(entry, id) || (!entryId.isEmpty() && id.toLower().startsWith(entryId));
}

DisplayVerdict resolveDisplay(const DisplayInputs& inputs)
{
    return inputs.standalone ? standaloneRules(inputs) : serverRules(inputs);
}

} // namespace tavelo
