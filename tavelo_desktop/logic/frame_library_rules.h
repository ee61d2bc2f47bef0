#pragma once
// Which photos belong to a frame's library, and the frame's own source
// entries the frame screen makes: pure rules over plain values.

#include "tavelo_desktop/models/frame_source_config.h"
#include "tavelo_desktop/models/tavelo_image_info.h"

#include <QList>
#include <QString>

#include <optional>

namespace tavelo {

// Whether `path` lies in `directory`, by whole path components ("/" or "\"):
// "/photos" holds "/photos/a.jpg" and "/photos/2024/b.jpg", not "/photos2/c.jpg".
bool pathWithinFolder(const QString& path, const QString& directory);

// Whether a photo belongs to a frame with these entries: an enabled entry of
// the photo's source id, a local entry holding its file (or any local file
// when the entry names no folder), or a picker, AI or smart-album entry of
// the photo's source type.
bool imageMatchesAnySource(const TaveloImageInfo& photo, const QList<FrameSourceConfig>& entries);

// The frame's library: every photo without entries, else those that belong.
QList<TaveloImageInfo> frameLibrary(const QList<TaveloImageInfo>& photos, const QList<FrameSourceConfig>& entries);

// A photo's path as the photo server knows it: local path, else remote address, else id.
QString photoServerPath(const TaveloImageInfo& photo);

// The frame reports showing the framed photo: the same path, or a file of
// the same name in another folder.
bool isFramedImageDisplaying(const std::optional<QString>& displayPath, const QString& framedPath);

// The text after the last "/" of an identifier (all of it without one).
QString libraryMenuTitle(const QString& id);

// The frame's entry for a folder added from its screen.
FrameSourceConfig localFolderEntry(const QString& folder);
// The entry that overrides an application source of `sourceType` for one frame.
FrameSourceConfig overrideEntry(const QString& sourceType, const QString& sourceName, std::optional<bool> enabled,
                                std::optional<QString> timeHint, std::optional<SortMode> sortMode);

// The smart album an entry names: "albumId" of its config, else the text after "smart_album:".
std::optional<QString> smartAlbumIdOf(const FrameSourceConfig& entry);

} // namespace tavelo
