// What the window says before the application has read everything back: the
// sources and frames stored here show from the first paint, photos not yet
// counted read as loading, and what waits on a remote photo server reads as
// connecting, never as an empty library; a button that cannot act then looks
// off and says why beside it.

#include "journey_steps.h"

#include "tavelo_desktop/widgets/theme.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/run_task.h"
#include "tests/support/widget_look.h"

#include <QPushButton>
#include <QSettings>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

// An earlier run stored these folders and web pages (captured without a wait).
void storeSources(const Journey& journey, const QStringList& folders, const QStringList& pages)
{
    Json stored = Json::array();
    for (const QString& folder : folders)
        stored.push_back(Json{{"path", folder.toStdString()},
                              {"label", QFileInfo(folder).fileName().toStdString()},
                              {"includeSubfolders", true},
                              {"subfoldersChosen", false}});
    Json urls = Json::array();
    for (qsizetype i = 0; i < pages.size(); ++i)
        urls.push_back(
            Json{{"url", pages[i].toStdString()}, {"label", QStringLiteral("Board %1").arg(i + 1).toStdString()}});
    QSettings file(journey.preferencesFile(), QSettings::IniFormat);
    file.setValue(QStringLiteral("local_folders_config"), QString::fromStdString(Json{{"folders", stored}}.dump()));
    file.setValue(QStringLiteral("web_screenshot_config"),
                  QString::fromStdString(Json{{"urls", urls}, {"wait_ms", 0}}.dump()));
}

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
    // The web pages answer only once let through: their capture keeps the first count going.
    const auto pagesLetThrough = std::make_shared<AnswerGate>();
    for (const char* page : {"/board-1", "/board-2"})
        journey.openAi().answer(
            "GET", QString::fromLatin1(page),
            HttpAnswer::bytes("<!doctype html><body style='background:#08f'>Board</body>", "text/html")
                .heldBy(pagesLetThrough));
    storeSources(journey, {holiday, garden},
                 {journey.openAi().url(QStringLiteral("/board-1")).toString(),
                  journey.openAi().url(QStringLiteral("/board-2")).toString()});
    registerHomeFrame(journey);

    journey.start({}, Journey::Until::windowShown);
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
                                QStringLiteral("the photos counted"), 120000));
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

// A remote photo server chosen earlier, its key behind the keyring's unlock
// prompt: until it is reached the Photos page and the Photo server page say
// it is being reached, and Smart Import looks off and says why beside it.
TEST(FirstPaintJourney, WhileTheRemoteServerIsConnectingItsLibraryReadsConnectingAndSmartImportOff)
{
    RemotePhotoServer remote;
    remote.sources.push_back(Json{{"id", "holiday"}, {"name", "Holiday"}, {"config", {{"directory", "/srv/holiday"}}}});
    Journey journey;
    journey.bluetooth().supported = false;
    journey.setWindowSize(QSize(1280, 720));
    registerHomeFrame(journey);
    {
        QSettings file(journey.preferencesFile(), QSettings::IniFormat);
        file.setValue(QStringLiteral("server_mode"), QStringLiteral("remote"));
        file.setValue(QStringLiteral("server_remote_url"), remote.peer.baseUrl().toString());
    }
    runTask(
        journey.keyring().MemorySecretStore::write(QStringLiteral("server_api_key"), QStringLiteral("journey-key")));
    journey.holdKeyring();
    journey.start({}, Journey::Until::windowShown);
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
