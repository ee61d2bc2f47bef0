// What the window says before the application has read everything back: the
// sources and frames stored here show from the first paint, photos not yet
// counted read as loading, and what waits on a remote photo server reads as
// connecting, never as an empty library; a button that cannot act then looks
// off and says why beside it.

#include "journey_steps.h"

#include "tavelo_desktop/widgets/theme.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/widget_look.h"

#include <QPushButton>
#include <QSlider>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

// The texts an empty library or an unknown server's says, none of which may show while it is not yet known.
const QStringList kEmptyClaims{QStringLiteral("No folders added"),
                               QStringLiteral("No URLs configured"),
                               QStringLiteral("0 images"),
                               QStringLiteral("All (0)"),
                               QStringLiteral("Add a photo folder to get started"),
                               QStringLiteral("Add your first frame"),
                               QStringLiteral("No images found in this source"),
                               QStringLiteral("Run Smart Import to create")};

void expectNoEmptyClaims(const Journey& journey, const char* when)
{
    for (const QString& claim : kEmptyClaims)
        EXPECT_FALSE(journey.shows(claim)) << when << ": \"" << claim.toStdString() << "\" | "
                                           << journey.shownTexts().join(QStringLiteral(" | ")).toStdString();
}

TEST(FirstPaintJourney, StoredFoldersAndWebPagesShowFromTheFirstPaintAndTheirPhotosLoadAfter)
{
    Journey journey;
    journey.bluetooth().supported = false;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png", "coffee.png"});
    const QString garden = journey.photoFolder(QStringLiteral("Garden"), {"astronaut.png"});
    const QStringList pages{journey.openAi().url(QStringLiteral("/board-1")).toString(),
                            journey.openAi().url(QStringLiteral("/board-2")).toString()};
    // The web pages answer at once, or once `gate` lets them through.
    const auto servePages = [&journey](const std::shared_ptr<AnswerGate>& gate) {
        for (const char* page : {"/board-1", "/board-2"}) {
            HttpAnswer answer =
                HttpAnswer::bytes("<!doctype html><body style='background:#08f'>Board</body>", "text/html");
            if (gate)
                answer.heldBy(gate);
            journey.openAi().answer("GET", QString::fromLatin1(page), answer);
        }
    };
    servePages(nullptr);
    registerHomeFrame(journey);

    // The folders added on the Photos page, the web pages in their dialog (captured without a wait).
    journey.start();
    addFolderOnPhotosPage(journey, holiday);
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Add"), QStringLiteral("Local Folders")));
    addFolderOnPhotosPage(journey, garden);
    // The add ends once the library holds the folder's photos; the page is built anew then.
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Local Folders (3)")));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Add"), QStringLiteral("Local Folders")));
    journey.settle(100);
    ASSERT_NO_FATAL_FAILURE(openWebPageDialog(journey));
    journey.slide(journey.findNear<QSlider>(QStringLiteral("Wait")), 0);
    ASSERT_NO_FATAL_FAILURE(saveWebPage(journey, pages[0], QStringLiteral("Board 1")));
    // The second while the first is still being captured: the library lists it too.
    ASSERT_NO_FATAL_FAILURE(addWebPage(journey, pages[1], QStringLiteral("Board 2")));
    ASSERT_TRUE(journey.waitFor([&] { return journey.shows(QStringLiteral("5 images")); },
                                QStringLiteral("the photos counted"), Journey::kBrowserCaptureMs));

    // At the next start the web pages answer only once let through: their capture keeps the first count going.
    const auto pagesLetThrough = std::make_shared<AnswerGate>();
    servePages(pagesLetThrough);
    journey.restart({}, Journey::Until::windowShown);
    saveScreenShot(*journey.window(), QStringLiteral("first-paint-photos"));
    // What is stored shows at once: the frame, the folders, the web pages.
    EXPECT_TRUE(journey.shows(QStringLiteral("Hall")));
    EXPECT_TRUE(journey.shows(QStringLiteral("2 folders")));
    EXPECT_TRUE(journey.shows(QStringLiteral("Holiday")));
    EXPECT_TRUE(journey.shows(QStringLiteral("Garden")));
    EXPECT_TRUE(journey.shows(QStringLiteral("2 URLs configured")));
    // The photos are not counted yet: loading, never empty.
    EXPECT_TRUE(journey.shows(QStringLiteral("Loading images...")));
    EXPECT_FALSE(journey.shows(QStringLiteral("Local Folders (0)")));
    expectNoEmptyClaims(journey, "at the first paint");

    // The photo server page says so too.
    journey.click(QStringLiteral("Photo server"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("2 source(s) • Loading images...")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("• 0 images")));
    journey.click(QStringLiteral("Photos"), QStringLiteral("Sources, library & editing"));

    // Once the pages are captured, the library counts every photo.
    pagesLetThrough->open();
    ASSERT_TRUE(journey.waitFor([&] { return journey.shows(QStringLiteral("5 images")); },
                                QStringLiteral("the photos counted"), Journey::kBrowserCaptureMs));
    EXPECT_TRUE(journey.shows(QStringLiteral("Local Folders (3)")));
    EXPECT_TRUE(journey.shows(QStringLiteral("All (5)")));
    EXPECT_FALSE(journey.shows(QStringLiteral("Loading images...")));
    saveScreenShot(*journey.window(), QStringLiteral("first-paint-photos-counted"));
}

// The colours a disabled button is drawn in, over what lies behind it.
void expectDrawnDisabled(QWidget& button, const QColor& behind)
{
    const DrawnColours drawn = drawnColours(button);
    const theme::DisabledButtonColours off = theme::disabledButtonColours();
    EXPECT_LE(colourDistance(drawn.fill, seenOver(off.fill, behind)), 6) << drawn.fill.name().toStdString();
    EXPECT_GT(colourDistance(drawn.fill, QColor::fromRgba(theme::kAccent)), 60) << "not the accent's fill";
    EXPECT_LE(colourDistance(drawn.text, seenOver(off.text, seenOver(off.fill, behind))), 24)
        << drawn.text.name().toStdString();
}

// A remote photo server connected in an earlier run, its key behind the
// keyring's unlock prompt at the next start: until it is reached the Photos page and the Photo server page say
// it is being reached, and Smart Import looks off and says why beside it.
TEST(FirstPaintJourney, WhileTheRemoteServerIsConnectingItsLibraryReadsConnectingAndSmartImportOff)
{
    RemotePhotoServer remote;
    remote.sources.push_back(Json{{"id", "holiday"}, {"name", "Holiday"}, {"config", {{"directory", "/srv/holiday"}}}});
    Journey journey;
    journey.bluetooth().supported = false;
    journey.setWindowSize(QSize(1280, 720));
    registerHomeFrame(journey);
    journey.start();
    ASSERT_NO_FATAL_FAILURE(connectToRemoteServer(journey, remote.peer.baseUrl()));
    EXPECT_EQ(journey.keyring().peek(QStringLiteral("server_api_key")), QStringLiteral("journey-key"));

    // At the next start the keyring's unlock prompt waits for the user.
    journey.holdKeyring();
    journey.restart({}, Journey::Until::windowShown);
    journey.click(QStringLiteral("Photos"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Remote Folders")));
    saveScreenShot(*journey.window(), QStringLiteral("first-paint-remote-connecting"));
    EXPECT_TRUE(journey.shows(QStringLiteral("Hall")));
    EXPECT_TRUE(journey.shows(QStringLiteral("Connecting to the remote photo server…")));
    EXPECT_EQ(journey.timesShown(QStringLiteral("Connecting…")), 2) << "the folders and the albums";
    expectNoEmptyClaims(journey, "while connecting");

    // Smart Import cannot start: its fill and text say so, and the reason stands beside it.
    auto* smartImport = qobject_cast<QPushButton*>(journey.find(QStringLiteral("Smart Import")));
    ASSERT_NE(smartImport, nullptr);
    EXPECT_FALSE(smartImport->isEnabled());
    expectDrawnDisabled(*smartImport, QColor::fromRgba(theme::kWindowBackground));
    EXPECT_TRUE(journey.shows(QStringLiteral("Waiting for the remote photo server")));
    EXPECT_EQ(lookProblems(journey.window()), "");

    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Remote Server")));
    EXPECT_TRUE(journey.shows(QStringLiteral("Connecting…")));
    EXPECT_FALSE(journey.shows(QStringLiteral("Remote status unavailable")));
    EXPECT_FALSE(journey.shows(QStringLiteral("No remote sources available yet")));
    saveScreenShot(*journey.window(), QStringLiteral("first-paint-remote-connecting-server-page"));

    // Reached: the server's folders, and Smart Import drawn as a working button.
    journey.answerKeyring();
    journey.click(QStringLiteral("Photos"), QStringLiteral("Sources, library & editing"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("1 folder")));
    EXPECT_TRUE(journey.showsContaining(QStringLiteral("Remote Folders (")));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Smart Import")));
    EXPECT_FALSE(journey.shows(QStringLiteral("Waiting for the remote photo server")));
    // The page is made anew for this visit: its button is found again.
    smartImport = qobject_cast<QPushButton*>(journey.find(QStringLiteral("Smart Import")));
    ASSERT_NE(smartImport, nullptr);
    EXPECT_LE(colourDistance(drawnColours(*smartImport).fill, QColor::fromRgba(theme::kAccent)), 6);
    saveScreenShot(*journey.window(), QStringLiteral("first-paint-remote-reached"));
}

} // namespace
} // namespace tavelo::testing
