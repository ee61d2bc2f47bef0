#pragma once
// What the "Photos" page shows of a remote photo server's library: which
// server sources are folders, the photos of a smart album or review view,
// the small texts of tiles and the similar-photos question. Pure functions.

#include "tavelo_desktop/models/image_source_config.h"
#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_shared/util/json_fwd.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace tavelo {
enum class RemoteProblem;
enum class ServerReach;
} // namespace tavelo

namespace tavelo::remote_library {

inline const QString kFilteredView = QStringLiteral("filtered");
inline const QString kRejectedView = QStringLiteral("rejected");
inline constexpr int kAlbumRows = 6;         // album rows the card lists
inline constexpr int kSimilarListed = 10;    // similar photos the question lists
inline constexpr int kReviewBadgeChars = 12; // a review tile's reason, cut after this

// What the library shows, and so which hover action its tiles offer.
enum class View { library, source, album, review };
View viewOf(const std::optional<QString>& selectedAlbum, const std::optional<QString>& selectedSource);
bool isReviewView(const QString& albumId);

// The library's error state: its title and what the user can do.
struct LibraryFailure {
    QString title;
    QString detail;
};
// `unreachable`: the remote server was not reached at all (`failure` says
// why), else a load from it failed.
LibraryFailure libraryFailure(bool unreachable, const QString& failure);
// The remote server not reached, by why (`failure`: the provider's connection
// error): unreachable, its key not read from the keyring, or its key refused.
LibraryFailure unreachedFailure(RemoteProblem problem, const QString& failure);

// A frame's changes that wait for the remote server, or that it refused: the
// line a page shows and its Material Symbols icon, by why they wait.
struct WaitingChanges {
    QString text;
    QString icon;
};
WaitingChanges waitingChanges(const std::optional<QString>& refusal, ServerReach reach, RemoteProblem problem);
// The last known data of a server not reached now, as a tag beside it.
inline const QString kLastKnown = QStringLiteral("Last known");

// A source's folder on the server: its path, else its configuration's
// "directory", else empty. Only sources with a folder are listed as folders.
QString sourceDirectory(const ImageSourceConfig& source);

// The source "Add" sends for a server folder and the display name typed (trimmed).
ImageSourceConfig folderSource(const QString& path, const QString& displayName);

// The photos of an album's items ("path" required: a missing one throws
// JsonFieldError), loaded at `now`.
QList<TaveloImageInfo> albumPhotos(const Json& items, const QDateTime& now);
// The review view's photos of a rejected-images answer: "filtered" lists
// "pre_filter" then "ai_junk", "rejected" lists "user_rejected".
QList<TaveloImageInfo> reviewPhotos(const Json& answer, const QString& view, const QDateTime& now);

// Whether the photo opens a burst group: a group and at least one alternate.
bool isBurst(const TaveloImageInfo& image);
// A review tile's reason: the first 12 characters and "..." when longer.
QString reviewBadgeText(const QString& description);
// "Found 3 similar images. Would you like to reject them too?"
QString similarImagesQuestion(int count);
// A frame source's label for an album: "<emoji> <name>", or the name alone.
QString albumLabel(const std::optional<QString>& emoji, const QString& name);

} // namespace tavelo::remote_library
