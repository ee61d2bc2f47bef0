/*
 * Feeds fixed inputs to the functions that turn folder settings, album JSON, selected ids and
 * connection states into the values and texts the desktop shows, and compares what comes back. The
 * larger tests keep a local table of cases and loop over it, so covering another input means
 * adding a row. Each test builds its own data and shares nothing with the others, so they can run
 * in any order. Times are passed in instead of read from the clock, which keeps the expected
 * values exact.
 */
#include "tavelo_desktop/logic/remote_library.h"

#include "tavelo_desktop/logic/photo_server_state.h"
#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_desktop/services/server_access/server_interface.h"
#include "tavelo_shared/util/json.h"

#include <gtest/gtest.h>

namespace tavelo::remote_library {
namespace {

TEST(RemoteLibrary, AFolderIsThePathElseTheConfiguredDirectory)
{
    // An absent path and an empty one are separate rows because both must fall through to the
    // configured directory. A directory that is not text, here the number 3, gives an empty result
    // and no exception.
    struct Case {
        std::optional<QString> path;
        OptionalJson config;
        QString directory;
    };
    const QList<Case> cases{
        {QStringLiteral("/srv/a"), Json{{"directory", "/srv/b"}}, QStringLiteral("/srv/a")},
        {QString(), Json{{"directory", "/srv/b"}}, QStringLiteral("/srv/b")},
        {std::nullopt, Json{{"directory", 3}}, QString()},
        {QString(), std::nullopt, QString()},
    };
    for (const Case& c : cases) {
        ImageSourceConfig source;
        source.path = c.path;
        source.config = c.config;
        EXPECT_EQ(sourceDirectory(source), c.directory);
    }
}

TEST(RemoteLibrary, AddedFoldersAreNamedByTheDisplayNameElseThePathsLastPart)
{
    // The trailing slash matters: the name must come out as "2024" and not as an empty last part,
    // while the id and the stored directory keep the path exactly as given.
    const ImageSourceConfig unnamed = folderSource(QStringLiteral("/srv/photos/2024/"), QString());
    EXPECT_EQ(unnamed.id, QStringLiteral("/srv/photos/2024/"));
    EXPECT_EQ(unnamed.name, QStringLiteral("2024"));
    EXPECT_EQ(unnamed.type, QStringLiteral("local_folder"));
    EXPECT_EQ(*unnamed.config, (Json{{"directory", "/srv/photos/2024/"}}));
    // With a display name the id follows the name too, so the path no longer appears in the id.
    const ImageSourceConfig named = folderSource(QStringLiteral("D:\\Photos"), QStringLiteral("Family"));
    EXPECT_EQ(named.id, QStringLiteral("Family"));
    EXPECT_EQ(named.name, QStringLiteral("Family"));
}

TEST(RemoteLibrary, AlbumItemsNeedAPathAndWellTypedKeeperFields)
{
    // A fixed moment handed to the parser, so an item without a creation time can be checked
    // against it exactly.
    const QDateTime now(QDate(2026, 1, 2), QTime(3, 4));
    // The first item carries all the keeper fields and the second has just a path, which is the
    // least an item may hold.
    const QList<TaveloImageInfo> photos = albumPhotos(Json::array({Json{{"path", "/a.jpg"},
                                                                        {"filename", "a.jpg"},
                                                                        {"burst_group_id", "g"},
                                                                        {"alternates_count", 2},
                                                                        {"keeper_score", 5},
                                                                        {"keeper_reason", "sharp"}},
                                                                   Json{{"path", "/b.jpg"}}}),
                                                      now);
    // An assertion that ends the test, since the lines below index both entries and a shorter list
    // would be read past its end.
    ASSERT_EQ(photos.size(), 2);
    EXPECT_EQ(photos[0].source, QStringLiteral("smart_album"));
    EXPECT_EQ(photos[0].burstGroupId, QStringLiteral("g"));
    EXPECT_TRUE(isBurst(photos[0]));
    // A missing count reads as 0. Absence is allowed for the optional fields; a wrong type is what
    // makes the parser throw.
    EXPECT_EQ(photos[1].alternatesCount, 0);
    EXPECT_EQ(photos[1].createdAt, now);
    // One fault per row: no path, a path that is a number, a score with a fraction (1.5, where 5
    // is accepted above), and a reason that is a number. The exception leaves the whole call, so
    // one bad item costs the entire list.
    for (const Json& bad : {Json{{"filename", "x"}}, Json{{"path", 3}}, Json{{"path", "/x"}, {"keeper_score", 1.5}},
                            Json{{"path", "/x"}, {"keeper_reason", 2}}})
        EXPECT_THROW(albumPhotos(Json::array({bad}), now), JsonFieldError) << bad.dump();
}

TEST(RemoteLibrary, ShortTexts)
{
    // Twelve characters is the longest text shown whole. With thirteen, the first twelve stay and
    // three dots follow, so "1234567890123" becomes fifteen characters long.
    EXPECT_EQ(reviewBadgeText(QStringLiteral("123456789012")), QStringLiteral("123456789012"));
    EXPECT_EQ(reviewBadgeText(QStringLiteral("1234567890123")), QStringLiteral("123456789012..."));
    // Just the count 1 takes the singular; 0 reads "0 similar images".
    EXPECT_EQ(similarImagesQuestion(1), QStringLiteral("Found 1 similar image. Would you like to reject them too?"));
    EXPECT_EQ(similarImagesQuestion(0), QStringLiteral("Found 0 similar images. Would you like to reject them too?"));
    EXPECT_EQ(albumLabel(QStringLiteral("🐶"), QStringLiteral("Pets")), QStringLiteral("🐶 Pets"));
    // Without an icon the label must not begin with the separating space.
    EXPECT_EQ(albumLabel(std::nullopt, QStringLiteral("Pets")), QStringLiteral("Pets"));
    // The first id is looked at before falling back to the second: "rejected" is a reserved value
    // that opens the review view, another id such as "a1" opens an album, and with no first id a
    // source id decides.
    EXPECT_EQ(viewOf(QStringLiteral("rejected"), std::nullopt), View::review);
    EXPECT_EQ(viewOf(QStringLiteral("a1"), std::nullopt), View::album);
    EXPECT_EQ(viewOf(std::nullopt, QStringLiteral("s1")), View::source);
    EXPECT_EQ(viewOf(std::nullopt, std::nullopt), View::library);
}

// What a frame's page says of its changes waiting for the remote server names
// the cause: the server out of reach, its key unread or refused, a refusal.
TEST(RemoteLibrary, WaitingChangesNameWhyTheyWait)
{
    // The text field holds a fragment that must occur somewhere in the message, while the icon
    // must match exactly.
    struct Case {
        std::optional<QString> refusal;
        ServerReach reach;
        RemoteProblem problem;
        const char* says;
        const char* icon;
    };
    // The problem tells the rows apart while the built-in server stands in. While connecting, the
    // same "unreachable" value yields the connecting text instead, and a stored refusal is quoted
    // word for word under the error icon even though the server is reached.
    const Case cases[] = {
        {std::nullopt, ServerReach::fallback, RemoteProblem::unreachable,
         "Your changes to this frame wait to be sent: the remote photo server can't be reached. Tavelo sends them "
         "once it answers.",
         "cloud_upload"},
        {std::nullopt, ServerReach::fallback, RemoteProblem::keyUnreadable, "key could not be read from the keyring",
         "lock"},
        {std::nullopt, ServerReach::fallback, RemoteProblem::keyRefused, "refused its key", "key_off"},
        {std::nullopt, ServerReach::connecting, RemoteProblem::unreachable, "still connecting", "cloud_upload"},
        {QStringLiteral("disk full (507)"), ServerReach::remote, RemoteProblem::unreachable,
         "did not take your changes to this frame: disk full (507)", "error"},
    };
    for (const Case& c : cases) {
        const WaitingChanges words = waitingChanges(c.refusal, c.reach, c.problem);
        // A containment check lets the wording around the fragment change without breaking the
        // row; the streamed text shows the full message on failure.
        EXPECT_TRUE(words.text.contains(QString::fromUtf8(c.says))) << words.text.toStdString();
        EXPECT_EQ(words.icon, QString::fromLatin1(c.icon)) << c.says;
    }
}

// The sidebar and the Photo server page say one state: a remote server away is not running.
TEST(RemoteLibrary, ThePhotoServersStateIsTheReachInRemoteMode)
{
    struct Case {
        ServerReach reach;
        RemoteProblem problem;
        bool localRunning;
        PhotoServerState::Tone tone;
        const char* text;
    };
    // The first two rows differ in the local flag alone, which decides between running and stopped
    // in local mode. In the connected remote row that flag is false and the tone is still running,
    // so the local server must not influence it.
    const Case cases[] = {
        {ServerReach::local, RemoteProblem::unreachable, true, PhotoServerState::Tone::running, "Running"},
        {ServerReach::local, RemoteProblem::unreachable, false, PhotoServerState::Tone::off, "Stopped"},
        {ServerReach::remote, RemoteProblem::unreachable, false, PhotoServerState::Tone::running, "Remote · Connected"},
        // The built-in server standing in runs, yet the user's photo server is away.
        {ServerReach::fallback, RemoteProblem::unreachable, true, PhotoServerState::Tone::trouble,
         "Remote · Can't reach"},
        {ServerReach::fallback, RemoteProblem::keyUnreadable, true, PhotoServerState::Tone::trouble,
         "Remote · Key not read"},
        {ServerReach::connecting, RemoteProblem::unreachable, true, PhotoServerState::Tone::off,
         "Remote · Connecting…"},
    };
    for (const Case& c : cases) {
        const PhotoServerState state = photoServerState(c.reach, c.problem, c.localRunning, std::nullopt);
        // The labels contain a middle dot and an ellipsis outside ASCII, so they have to be
        // decoded as UTF-8.
        EXPECT_EQ(state.text, QString::fromUtf8(c.text));
        EXPECT_EQ(state.tone, c.tone) << c.text;
    }
    // The same arguments without a failure give "Stopped" in the table above. A recorded start
    // failure must replace that with its cause, including the port number.
    const PhotoServerStartFailure taken{true, 8080, QString()};
    EXPECT_EQ(photoServerState(ServerReach::local, RemoteProblem::unreachable, false, taken).text,
              QStringLiteral("Not running: port 8080 is in use"));
}

} // namespace
} // namespace tavelo::remote_library
