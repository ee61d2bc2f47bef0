// What the user sees when something outside the application fails: a remote
// photo server that cannot be reached, an AI service that does not answer,
// a photo file that cannot be decoded. Each says what failed and what to do,
// instead of an empty page.

#include "journey_steps.h"

#include "tavelo_shared/util/secret_store.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/widget_look.h"

#include <QDir>
#include <QFile>
#include <QLabel>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

// Bytes with a photo's name that no decoder reads.
QString writeBrokenPhoto(const QString& folder)
{
    const QString path = QDir(folder).filePath(QStringLiteral("broken.jpg"));
    QFile file(path);
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and so can't be
    // used in a function that returns one.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    // The first three bytes are a JPEG's signature, so the content starts like a photo as well as
    // being named like one. The length counts 4 raw bytes and 25 characters of text, 29 in all,
    // repeated 64 times to 1856 bytes; it must change with the text, or the copy is cut short or
    // reads past the literal. The file is closed, and its buffer written out, when `file` goes out
    // of scope on return.
    file.write(QByteArray("\xFF\xD8\xFF\xE0 not a picture after all ", 29).repeated(64));
    return path;
}

// The sources panel's tinted note: what it says and whether it is shown as an error.
std::pair<QString, bool> sourcesNote(const Journey& journey)
{
    ImageSourcesScreen* page = photosPage(journey);
    QLabel* note = page ? page->findChild<QLabel*>(QStringLiteral("infoText")) : nullptr;
    // A missing page, a missing note and a hidden one all give an empty text and false, so a
    // caller's comparison fails instead of reading through a null pointer.
    if (!note || !note->isVisible())
        return {};
    // A note on which the property was never set reads as false, that is, as no error.
    return {note->text(), note->property("isError").toBool()};
}

// One application profile meets the server in three states: answering, stopped across a restart,
// and answering again with the application still running. The last step shows that Retry alone
// recovers, without another restart.
TEST(ErrorStatesJourney, AnUnreachableRemoteServerSaysSoOnThePhotosPageAndRetries)
{
    TestHttpPeer remote;
    remote.setFallback(HttpAnswer::json("{}"));
    remote.answer("GET", "/admin/api/frames", HttpAnswer::json("[]"));
    remote.answer("GET", "/admin/api/sources", HttpAnswer::json(R"({"sources": [
        {"id": "trips", "name": "Trips", "type": "local", "path": "/srv/photos/trips"}]})"));
    remote.answer("GET", "/admin/api/images", HttpAnswer::json(R"({"images": []})"));
    remote.answer("GET", "/admin/api/smart_albums", HttpAnswer::json(R"({"albums": []})"));
    remote.answer("GET", "/admin/api/smart_import_status", HttpAnswer::json(R"({"running": false})"));
    // Both are taken while the server runs: the address is compared with the messages after the
    // stop, and the port lets the server come back where the application looks for it.
    const quint16 port = remote.port();
    const QUrl address = remote.baseUrl();

    Journey journey;
    journey.start();
    connectToRemoteServer(journey, address);
    journey.click(QStringLiteral("Photos"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Trips")));
    const QString addFolders = QStringLiteral("Add folders from the remote server to display on your frames.");
    // The note's normal state, checked first so that the red one after the restart is seen to be a
    // change.
    EXPECT_EQ(sourcesNote(journey), std::make_pair(addFolders, false));

    // The server is gone when the application starts again.
    remote.stop();
    journey.restart();
    journey.click(QStringLiteral("Photos"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Can't reach the remote photo server")));
    EXPECT_TRUE(journey.showsContaining(address.toString())) << "the detail names the address tried";
    EXPECT_TRUE(journey.showsContaining(QStringLiteral("Settings → Photo server")));
    EXPECT_FALSE(journey.shows(QStringLiteral("Add a remote folder to start showing images.")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Exception: ")));
    // The sources panel's note says why in red, in the note's place.
    const auto [why, inRed] = sourcesNote(journey);
    // A hidden note gives an empty text, which fails here too.
    EXPECT_TRUE(why.contains(address.toString())) << why.toStdString();
    EXPECT_TRUE(inRed);
    saveScreenShot(*journey.window(), QStringLiteral("error-remote-unreachable"));

    // Back again: "Retry" reaches it and shows its library.
    ASSERT_TRUE(remote.start(port));
    journey.click(QStringLiteral("Retry"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Trips")));
    EXPECT_TRUE(journey.waitUntilGone(QStringLiteral("Can't reach the remote photo server")));
    EXPECT_GT(remote.requestsTo(QStringLiteral("/admin/api/sources")).size(), 0);
    // Text and error mark are compared together: a restored text still marked as an error would
    // fail.
    EXPECT_EQ(sourcesNote(journey), std::make_pair(addFolders, false)) << "the next load clears the reason";
}

TEST(ErrorStatesJourney, AnalysisWithTheAiServiceUnreachableSaysWhyInTheEditor)
{
    Journey journey;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    journey.start();
    storeOpenAiKey(journey);
    addFolderOnPhotosPage(journey, holiday);

    ASSERT_TRUE(journey.waitForText(QStringLiteral("1 images")));
    // Stopped only once the folder is counted and before the editor opens, so the request that
    // Analyze makes finds nobody answering.
    journey.openAi().stop();
    journey.clickPhoto(QStringLiteral("chelsea.png"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Analyze")));
    // The Analyze button can be on show while the photo is still loading, so its text alone is not
    // enough to go on.
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Loading image...")));
    journey.click(QStringLiteral("Analyze"));
    EXPECT_TRUE(journey.waitFor(
        [&] { return journey.showsContaining(QStringLiteral("Analysis failed: the AI service could not be reached")); },
        QStringLiteral("the analysis failure")));
    EXPECT_TRUE(journey.showsContaining(QStringLiteral("press Analyze to try again")));
    saveScreenShot(*journey.window(), QStringLiteral("error-analysis-unreachable"));
    EXPECT_TRUE(journey.find(QStringLiteral("Analyze"))->isEnabled()) << "the user can try again";
}

TEST(ErrorStatesJourney, AnUndecodablePhotoSaysSoInTheEditor)
{
    Journey journey;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    // Written before the start, so the file is already in the folder when the folder is added.
    writeBrokenPhoto(holiday);
    journey.start();
    addFolderOnPhotosPage(journey, holiday);
    // chelsea.png and broken.jpg: the unreadable file is counted like the other, and its failure
    // shows only when it is opened.
    ASSERT_TRUE(journey.waitForText(QStringLiteral("2 images")));

    journey.clickPhoto(QStringLiteral("broken.jpg"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Error loading image")));
    EXPECT_TRUE(journey.showsContaining(QStringLiteral("This photo can't be read")));
    EXPECT_TRUE(journey.showsContaining(QStringLiteral("choose another photo")));
    saveScreenShot(*journey.window(), QStringLiteral("error-editor-undecodable"));
}

TEST(ErrorStatesJourney, AnUndecodablePhotoSaysSoOnThePreviewBench)
{
    Journey journey;
    // The folder is made with no photos of its own, so the broken file is the only one in it.
    const QString broken = writeBrokenPhoto(journey.photoFolder(QStringLiteral("Holiday"), {}));
    journey.start({QStringLiteral("--bench"), QStringLiteral("preview")});
    // Set before the click that asks for it; the answer here is the path of a file, not of a
    // folder.
    journey.answerFolderPicker(broken);
    journey.click(QStringLiteral("Select Image"));
    EXPECT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Can't read broken.jpg")); },
                                QStringLiteral("the bench's failure")));
    EXPECT_FALSE(journey.find(QStringLiteral("Process Image"))->isEnabled()) << "no run that can only fail";
    EXPECT_FALSE(journey.find(QStringLiteral("Gemini Enhance"))->isEnabled()) << "no paid call with unreadable bytes";
    // Neither button is pressed in this test, so this shows that choosing the file sends nothing
    // by itself.
    EXPECT_EQ(journey.gemini().requestCount(), 0);
    saveScreenShot(*journey.window(), QStringLiteral("error-bench-undecodable"));
}

} // namespace
} // namespace tavelo::testing
