/*
 * Turns a photo server's JSON answers into photo records, and connection states into the titles,
 * texts and icons a page shows. albumPhotos and reviewPhotos read each item through requiredPath
 * and optionalText: a bad path throws and ends the whole call, while a bad optional text is read
 * as absent. The failure texts meet in unreachedFailure, which libraryFailure uses when the server
 * was not reached. Nothing is remembered between calls, and the load time is passed in by the
 * caller.
 */
#include "tavelo_desktop/logic/remote_library.h"

#include "tavelo_desktop/logic/image_library.h"
#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_desktop/services/server_access/server_interface.h"
#include "tavelo_shared/util/json.h"

namespace tavelo::remote_library {

namespace {

// The item's "path", which every album and review photo needs.
QString requiredPath(const Json& item)
{
    // The object test comes first, so an item that is a bare number or text ends in the same
    // JsonFieldError as one without a path.
    const Json* path = item.is_object() ? jsonFind(item, "path") : nullptr;
    if (!path || !path->is_string())
        throw JsonFieldError("an album or review item has no \"path\" text");
    return QString::fromStdString(path->get<std::string>());
}

std::optional<QString> optionalText(const Json& item, std::string_view key)
{
    // A value of another type counts as absent instead of throwing, unlike in requiredPath.
    const Json* value = jsonFind(item, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

const Json& listOf(const Json& answer, const char* key)
{
    // The function returns a reference, so the fallback must outlive the call. Otherwise the
    // result points into `answer`, which the caller has to keep alive while using it.
    static const Json empty = Json::array();
    // The order matters: operator[] on a const object needs the key to exist, so contains has to
    // run before it.
    if (!answer.is_object() || !answer.contains(key) || !answer[key].is_array())
        return empty;
    return answer[key];
}

} // namespace

View viewOf(const std::optional<QString>& selectedAlbum, const std::optional<QString>& selectedSource)
{
    // A selected album wins over a selected source: with both set, the source is not looked at.
    if (selectedAlbum)
        return isReviewView(*selectedAlbum) ? View::review : View::album;
    return selectedSource ? View::source : View::library;
}

// The two view names share the id space of the albums, so an album with one of these ids would be
// shown as a review view.
bool isReviewView(const QString& albumId) { return albumId == kFilteredView || albumId == kRejectedView; }

QString sourceDirectory(const ImageSourceConfig& source)
{
    // An empty path counts as none and lets the configuration's "directory" decide.
    if (source.path && !source.path->isEmpty())
        return *source.path;
    if (source.config && source.config->is_object()) {
        if (std::optional<QString> directory = optionalText(*source.config, "directory"))
            return *directory;
    }
    return QString();
}

ImageSourceConfig folderSource(const QString& path, const QString& displayName)
{
    ImageSourceConfig source;
    // The typed name serves as id and name alike. For /srv/photos with "Trips" both are "Trips";
    // with no name the id is /srv/photos and the name is the label folderLabel makes of it.
    source.id = displayName.isEmpty() ? path : displayName;
    source.type = QStringLiteral("local_folder");
    source.name = displayName.isEmpty() ? library::folderLabel(path) : displayName;
    source.path = path;
    // The folder is written here as well as in `path`, the two places sourceDirectory reads.
    source.config = Json{{"directory", path.toStdString()}};
    return source;
}

QList<TaveloImageInfo> albumPhotos(const Json& items, const QDateTime& now)
{
    QList<TaveloImageInfo> photos;
    // An answer that is no array gives an empty list, but one malformed item inside an array
    // throws, and the photos read before it are lost.
    if (!items.is_array())
        return photos;
    for (const Json& item : items) {
        const QString path = requiredPath(item);
        // Read as the server must send them, though the tile does not show them.
        if (const Json* score = jsonFind(item, "keeper_score");
            score && !score->is_null() && !score->is_number_integer())
            throw JsonFieldError("\"keeper_score\" is not a whole number");
        if (const Json* reason = jsonFind(item, "keeper_reason"); reason && !reason->is_null() && !reason->is_string())
            throw JsonFieldError("\"keeper_reason\" is not a text");
        TaveloImageInfo photo;
        // The server's path doubles as the photo's id, so two items with the same path give two
        // photos with the same id.
        photo.id = path;
        photo.source = QStringLiteral("smart_album");
        photo.localPath = path;
        photo.createdAt = now;
        photo.description = optionalText(item, "filename");
        photo.burstGroupId = optionalText(item, "burst_group_id");
        // A count that is not an integer is skipped without an error, unlike the keeper fields
        // above, and alternatesCount keeps its default.
        if (const Json* count = jsonFind(item, "alternates_count"); count && count->is_number_integer())
            photo.alternatesCount = count->get<int>();
        photos.append(photo);
    }
    return photos;
}

QList<TaveloImageInfo> reviewPhotos(const Json& answer, const QString& view, const QDateTime& now)
{
    // Pointers spare a copy of the lists. They lead into `answer` or to the static empty array of
    // listOf, and both outlive the loops.
    QList<const Json*> lists;
    if (view == kFilteredView)
        lists = {&listOf(answer, "pre_filter"), &listOf(answer, "ai_junk")};
    else
        lists = {&listOf(answer, "user_rejected")};
    QList<TaveloImageInfo> photos;
    for (const Json* list : lists) {
        for (const Json& item : *list) {
            const QString path = requiredPath(item);
            TaveloImageInfo photo;
            photo.id = path;
            // Photos of both review views get this same source, so the record does not tell which
            // list it came from.
            photo.source = kRejectedView;
            photo.localPath = path;
            photo.createdAt = now;
            photo.description = optionalText(item, "reason");
            // "details" is a fallback for a "reason" that is absent or not text; a reason that is
            // an empty text is kept.
            if (!photo.description)
                photo.description = optionalText(item, "details");
            photos.append(photo);
        }
    }
    return photos;
}

bool isBurst(const TaveloImageInfo& image) { return image.burstGroupId.has_value() && image.alternatesCount > 0; }

QString reviewBadgeText(const QString& description)
{
    // "Blurry photo" has exactly 12 characters and stays whole, while "Blurry photos" becomes
    // "Blurry photo...".
    if (description.size() <= kReviewBadgeChars)
        return description;
    return description.left(kReviewBadgeChars) + QStringLiteral("...");
}

QString similarImagesQuestion(int count)
{
    // Only 1 takes the singular; 0 reads "0 similar images".
    return QStringLiteral("Found %1 similar image%2. Would you like to reject them too?")
        .arg(count)
        .arg(count == 1 ? QString() : QStringLiteral("s"));
}

QString albumLabel(const std::optional<QString>& emoji, const QString& name)
{
    return emoji ? *emoji + QLatin1Char(' ') + name : name;
}

LibraryFailure libraryFailure(bool unreachable, const QString& failure)
{
    // The flag cannot tell a key problem from a silent server, so a caller that knows the
    // RemoteProblem gets the fitting text from unreachedFailure itself.
    if (unreachable)
        return unreachedFailure(RemoteProblem::unreachable, failure);
    return {QStringLiteral("Couldn't load the remote library"), failure + QStringLiteral("\n\nRetry in a moment.")};
}

LibraryFailure unreachedFailure(RemoteProblem problem, const QString& failure)
{
    // There is no default case, so a compiler can warn about an enumerator that is not handled.
    // The unreachable case leaves the switch for the general text below.
    switch (problem) {
    case RemoteProblem::keyUnreadable:
        return {QStringLiteral("Can't read the remote photo server's key"),
                failure
                    + QStringLiteral("\n\nThe server is not asked without its key. Try again asks the keyring "
                                     "again, then the server.")};
    case RemoteProblem::keyRefused:
        return {QStringLiteral("The remote photo server refused its key"),
                failure
                    + QStringLiteral("\n\nThe server is running. Enter its key again in Settings → Photo server: "
                                     "copy it from the server log (the \"Server key\" line) or from its /pair "
                                     "page.")};
    case RemoteProblem::unreachable: break;
    }
    return {QStringLiteral("Can't reach the remote photo server"),
            failure
                + QStringLiteral("\n\nCheck that the server is running and that its address in Settings → "
                                 "Photo server is right, then retry. Tavelo also asks again by itself.")};
}

WaitingChanges waitingChanges(const std::optional<QString>& refusal, ServerReach reach, RemoteProblem problem)
{
    // A refusal is tested first and hides the rest: with one present, neither `reach` nor
    // `problem` affects the text.
    if (refusal)
        return {QStringLiteral("The remote photo server did not take your changes to this frame: %1. Tavelo sends them "
                               "again when it next connects, or with your next change.")
                    .arg(*refusal),
                QStringLiteral("error")};
    const QString waits = QStringLiteral("Your changes to this frame wait to be sent: ");
    // The remote and connecting states return here, so `problem` matters only for the local and
    // fallback states, which leave the switch.
    switch (reach) {
    case ServerReach::remote:
        return {QStringLiteral("Sending your changes to this frame to the remote photo server…"),
                QStringLiteral("cloud_upload")};
    case ServerReach::connecting:
        return {waits
                    + QStringLiteral("Tavelo is still connecting to the remote photo server. It sends them once "
                                     "it answers."),
                QStringLiteral("cloud_upload")};
    case ServerReach::local:
    case ServerReach::fallback: break;
    }
    switch (problem) {
    case RemoteProblem::keyUnreadable:
        return {waits
                    + QStringLiteral("the remote photo server's key could not be read from the keyring. Tavelo "
                                     "sends them once the keyring gives it and the server answers."),
                QStringLiteral("lock")};
    case RemoteProblem::keyRefused:
        return {waits
                    + QStringLiteral("the remote photo server refused its key. Tavelo sends them once it takes "
                                     "the key set in Settings → Photo server."),
                QStringLiteral("key_off")};
    case RemoteProblem::unreachable: break;
    }
    return {waits + QStringLiteral("the remote photo server can't be reached. Tavelo sends them once it answers."),
            QStringLiteral("cloud_upload")};
}

} // namespace tavelo::remote_library
