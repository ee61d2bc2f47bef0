/*
 * Decides which photos a frame's library holds and builds the source entries for one frame.
 * frameLibrary passes each photo to imageMatchesAnySource, which goes through the entries and uses
 * pathWithinFolder for local folders. The entry builders fill in the same ids and types that the
 * matching reads. Nothing here touches the disk: paths are compared as text.
 */
#include "tavelo_desktop/logic/frame_library_rules.h"

#include "tavelo_shared/util/json.h"

namespace tavelo {

namespace {

bool isSeparator(QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); }

QString afterLastSlash(const QString& text)
{
    const qsizetype slash = text.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? text : text.mid(slash + 1);
}

} // namespace

bool pathWithinFolder(const QString& path, const QString& directory)
{
    QString folder = directory;
    // "/photos/" and "/photos" must mean the same folder. The size test keeps a lone "/" from
    // being cut to nothing.
    while (folder.size() > 1 && isSeparator(folder.back()))
        folder.chop(1);
    // An empty folder is refused here because every path starts with an empty text. The prefix
    // test respects case.
    if (folder.isEmpty() || !path.startsWith(folder))
        return false;
    if (path.size() == folder.size())
        return true;
    // A folder that is a root ("/") already ends in its separator.
    return isSeparator(folder.back()) || isSeparator(path.at(folder.size()));
}

bool imageMatchesAnySource(const TaveloImageInfo& photo, const QList<FrameSourceConfig>& entries)
{
    for (const FrameSourceConfig& entry : entries) {
        if (!entry.enabled)
            continue;
        if (photo.source == entry.sourceId)
            return true;
        if (entry.sourceType == QLatin1String("local") && photo.source == QLatin1String("local")) {
            const std::optional<QString> folder = entry.folderPath();
            // A local entry without a folder takes any photo whose source is "local", even one
            // without a path.
            if (!folder || folder->isEmpty())
                return true;
            if (photo.localPath && pathWithinFolder(*photo.localPath, *folder))
                return true;
            // A file outside this folder may still lie in a later entry's folder, so the search
            // goes on.
            continue;
        }
        if ((entry.sourceType == QLatin1String("google_photos") || entry.sourceType == QLatin1String("ai_generated")
             || entry.sourceType == QLatin1String("smart_album"))
            && photo.source == entry.sourceType)
            return true;
    }
    return false;
}

QList<TaveloImageInfo> frameLibrary(const QList<TaveloImageInfo>& photos, const QList<FrameSourceConfig>& entries)
{
    // No entries and no enabled entries differ: an empty list keeps every photo, while a list of
    // disabled entries keeps none.
    if (entries.isEmpty())
        return photos;
    QList<TaveloImageInfo> kept;
    for (const TaveloImageInfo& photo : photos)
        if (imageMatchesAnySource(photo, entries))
            kept << photo;
    return kept;
}

QString photoServerPath(const TaveloImageInfo& photo)
{
    if (photo.localPath)
        return *photo.localPath;
    if (photo.remoteUrl)
        return *photo.remoteUrl;
    return photo.id;
}

bool isFramedImageDisplaying(const std::optional<QString>& displayPath, const QString& framedPath)
{
    if (!displayPath)
        return false;
    if (*displayPath == framedPath)
        return true;
    // Just the file names are compared, so "/a/x.png" and "/b/x.png" count as the same picture.
    return afterLastSlash(*displayPath) == afterLastSlash(framedPath);
}

QString libraryMenuTitle(const QString& id) { return afterLastSlash(id); }

FrameSourceConfig localFolderEntry(const QString& folder)
{
    // A folder ending in "/" has nothing after its last slash, so the whole path becomes the label
    // instead of an empty one.
    const QString label = afterLastSlash(folder);
    return FrameSourceConfig::localFolder(label.isEmpty() ? folder : label, folder);
}

// The known types get fixed source ids, other types get their own name plus ":override". Options
// left empty fall back to enabled, "anytime" and lru.
FrameSourceConfig overrideEntry(const QString& sourceType, const QString& sourceName, std::optional<bool> enabled,
                                std::optional<QString> timeHint, std::optional<SortMode> sortMode)
{
    FrameSourceConfig entry;
    entry.sourceType = sourceType;
    entry.label = sourceName;
    if (sourceType == QLatin1String("local")) {
        entry.sourceId = QStringLiteral("local:override");
    } else if (sourceType == QLatin1String("google_photos")) {
        entry.sourceId = QStringLiteral("google:all");
    } else if (sourceType == QLatin1String("ai_generated")) {
        entry.sourceId = QStringLiteral("ai:generated");
        // Replaces the name passed in: this type has one fixed label.
        entry.label = QStringLiteral("AI Generated");
        entry.config = Json{{"prompt", nullptr}};
    } else {
        entry.sourceId = sourceType + QStringLiteral(":override");
    }
    entry.enabled = enabled.value_or(true);
    entry.weight = 1.0;
    entry.timeHint = timeHint.value_or(QStringLiteral("anytime"));
    entry.sortMode = sortMode.value_or(SortMode::lru);
    return entry;
}

std::optional<QString> smartAlbumIdOf(const FrameSourceConfig& entry)
{
    // The config is checked for being an object, and the id for being a string, before either is
    // read. Anything else falls back to the source id.
    if (entry.config.has_value() && entry.config->is_object()) {
        const auto found = entry.config->find("albumId");
        if (found != entry.config->end() && found->is_string())
            return QString::fromStdString(found->get<std::string>());
    }
    // 12 is the length of "smart_album:". An id of just that prefix gives an empty text, not an
    // empty optional.
    if (entry.sourceId.startsWith(QLatin1String("smart_album:")))
        return entry.sourceId.mid(12);
    return std::nullopt;
}

} // namespace tavelo
