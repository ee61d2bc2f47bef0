// Photo sources as a user sets them up on the "Photos" page, the first page
// the window shows, and finds them again after starting the application anew.

#include "journey_steps.h"

#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/test_http_peer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSlider>

#include <gtest/gtest.h>

#include <unistd.h>

namespace tavelo::testing {
namespace {

TEST(PhotoSourcesJourney, AFolderAddedOnTheFirstPageIsThereAfterARestart)
{
    Journey journey;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png", "coffee.png"});
    journey.start();
    ASSERT_TRUE(journey.waitForText(QStringLiteral("No folders added")));

    journey.answerFolderPicker(holiday);
    journey.click(QStringLiteral("Add"), QStringLiteral("Local Folders"));
    EXPECT_TRUE(journey.dialogsAnswered());
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Holiday")));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Local Folders (2)")));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("2 images")));

    const std::optional<Json> stored = journey.storedJson(QStringLiteral("local_folders_config"));
    ASSERT_TRUE(stored && stored->contains("folders"));
    ASSERT_EQ((*stored)["folders"].size(), 1u);
    EXPECT_EQ((*stored)["folders"][0].value("path", ""), holiday.toStdString());

    journey.restart();
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Local Folders (2)")));
    EXPECT_TRUE(journey.shows(QStringLiteral("Holiday")));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("2 images")));
    EXPECT_FALSE(journey.shows(QStringLiteral("No folders added")));
    EXPECT_TRUE(journey.shows(
        QStringLiteral("Photos from every source are available to all your frames, however they receive them.")))
        << "the sources panel's note, under the cards";
}

// A web page, then the generated images' key: the second save keeps the first.
TEST(PhotoSourcesJourney, AWebPageStaysWhenTheGeneratedImagesAreSavedAfterIt)
{
    Journey journey;
    const QString kitchen = journey.openAi().url(QStringLiteral("/kitchen")).toString(); // any loopback page
    journey.start();

    ASSERT_NO_FATAL_FAILURE(addWebPage(journey, kitchen, QStringLiteral("Kitchen")));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Kitchen")));

    journey.click(QStringLiteral("Add"), QStringLiteral("AI Generated"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("sk-...")); },
                                QStringLiteral("the generated images dialog")));
    journey.type(journey.field(QStringLiteral("sk-...")), QStringLiteral("sk-journey-key"));
    journey.click(QStringLiteral("Save"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.keyring().peek(QStringLiteral("ai_source_api_key")).has_value(); },
                                QStringLiteral("the key in the keyring")));

    const auto storedPages = [&journey] {
        const std::optional<Json> web = journey.storedJson(QStringLiteral("web_screenshot_config"));
        QStringList urls;
        if (web && web->contains("urls"))
            for (const Json& entry : (*web)["urls"])
                urls << QString::fromStdString(entry.value("url", ""));
        return urls;
    };
    EXPECT_EQ(storedPages(), QStringList{kitchen});
    EXPECT_EQ(journey.keyring().peek(QStringLiteral("ai_source_api_key")), QStringLiteral("sk-journey-key"));
    QFile preferences(journey.preferencesFile());
    ASSERT_TRUE(preferences.open(QIODevice::ReadOnly));
    EXPECT_FALSE(preferences.readAll().contains("sk-journey-key")) << "the key is kept in the keyring only";

    journey.restart();
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Kitchen")));
    EXPECT_EQ(storedPages(), QStringList{kitchen});
}

TEST(PhotoSourcesJourney, AWebPageWithAZeroWaitIsCapturedAndListed)
{
    Journey journey;
    // Any loopback peer serves the page.
    journey.openAi().answer(
        "GET", QStringLiteral("/board"),
        HttpAnswer::bytes("<!doctype html><body style='margin:0;background:#f00'>Board</body>", "text/html"));
    const QString board = journey.openAi().url(QStringLiteral("/board")).toString();
    journey.start();
    ASSERT_NO_FATAL_FAILURE(openWebPageDialog(journey));
    journey.type(journey.field(QStringLiteral("https://dashboard.example.com/kitchen")), board);
    journey.slide(journey.findNear<QSlider>(QStringLiteral("Wait")), 0);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Wait 0.0s")));
    journey.click(QStringLiteral("Preview"));
    // A browser start and the page's load: the watchdog's time and some more on a busy machine.
    ASSERT_TRUE(journey.waitFor([&] { return journey.shows(QStringLiteral("1600 x 1200 px")); },
                                QStringLiteral("the page's picture"), Journey::kBrowserCaptureMs));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("CDP")));
    journey.click(QStringLiteral("Add & Save"));
    // Saved, the library captures it again with the wait of 0 and lists it.
    EXPECT_TRUE(journey.waitForText(QStringLiteral("1 images"), Journey::kBrowserCaptureMs));
    EXPECT_TRUE(journey.shows(QStringLiteral("(1)")));
    const std::optional<Json> stored = journey.storedJson(QStringLiteral("web_screenshot_config"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value("wait_ms", -1), 0);
}

// An earlier run was killed while a capture waited: its browser's profile
// folder is still there, with a browser (a stand-in) that outlived it in a
// session of its own. The next start ends that browser and removes the
// folder; a page is then captured as ever.
TEST(PhotoSourcesJourney, WhatAKilledRunsBrowserLeftGoesAtTheNextStart)
{
    QProcess gone;
    gone.start(QStringLiteral("true"), {});
    ASSERT_TRUE(gone.waitForFinished(5000));
    const QString leftover =
        QDir(QDir::tempPath()).filePath(QStringLiteral("tavelo_browser_%1-0_Lf9x2Q").arg(gone.processId()));
    QProcess browser;
    browser.setChildProcessModifier([] { ::setsid(); });
    browser.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 60; :"), QStringLiteral("sh"),
                                              QStringLiteral("--user-data-dir=") + leftover});
    ASSERT_TRUE(browser.waitForStarted(5000));
    // The folder after its browser: a start beside this test that sweeps in between finds both.
    ASSERT_TRUE(QDir().mkpath(leftover + QStringLiteral("/Default")));

    Journey journey;
    journey.openAi().answer(
        "GET", QStringLiteral("/board"),
        HttpAnswer::bytes("<!doctype html><body style='margin:0;background:#f00'>Board</body>", "text/html"));
    journey.start();
    EXPECT_TRUE(journey.waitFor([&] { return browser.state() == QProcess::NotRunning; },
                                QStringLiteral("the browser left running to end")));
    // Which start swept it is not asked: tests running beside this one share the
    // temporary folder, and any application's start sweeps what a killed one left.
    EXPECT_FALSE(QFileInfo::exists(leftover)) << "the profile folder left behind";

    ASSERT_NO_FATAL_FAILURE(openWebPageDialog(journey));
    journey.type(journey.field(QStringLiteral("https://dashboard.example.com/kitchen")),
                 journey.openAi().url(QStringLiteral("/board")).toString());
    journey.click(QStringLiteral("Preview"));
    EXPECT_TRUE(journey.waitFor([&] { return journey.shows(QStringLiteral("1600 x 1200 px")); },
                                QStringLiteral("the page's picture"), Journey::kBrowserCaptureMs));
    if (browser.state() != QProcess::NotRunning) {
        browser.kill();
        browser.waitForFinished(5000);
    }
    QDir(leftover).removeRecursively();
}

TEST(PhotoSourcesJourney, AStoredAiKeyIsShownAsSetAndKeptByRestartsAndSaves)
{
    Journey journey;
    journey.start();
    journey.click(QStringLiteral("Add"), QStringLiteral("AI Generated"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("sk-...")); },
                                QStringLiteral("the generated images dialog")));
    journey.type(journey.field(QStringLiteral("sk-...")), QStringLiteral("sk-journey-key"));
    journey.click(QStringLiteral("Save"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("OpenAI GPT Image")));
    const auto storedKey = [&journey] { return journey.keyring().peek(QStringLiteral("ai_source_api_key")); };
    EXPECT_EQ(storedKey(), QStringLiteral("sk-journey-key"));

    // After a restart the card shows the key as set; the dialog shows that, not the key.
    journey.restart();
    ASSERT_TRUE(journey.waitForText(QStringLiteral("OpenAI GPT Image")));
    EXPECT_FALSE(journey.shows(QStringLiteral("API key not set")));
    journey.click(QStringLiteral("Edit"), QStringLiteral("AI Generated"));
    QLineEdit* key = nullptr;
    ASSERT_TRUE(journey.waitFor(
        [&] { return (key = journey.field(QStringLiteral("Key saved — type a new one to replace it"))) != nullptr; },
        QStringLiteral("the dialog to show the key as saved")));
    EXPECT_TRUE(key->text().isEmpty());
    // A new prompt saved with the key field left empty keeps the key.
    journey.type(journey.findNear<QPlainTextEdit>(QStringLiteral("Image Prompt")), QStringLiteral("A lighthouse"));
    journey.click(QStringLiteral("Save"));
    ASSERT_TRUE(journey.waitFor(
        [&] {
            const std::optional<Json> stored = journey.storedJson(QStringLiteral("ai_source_config"));
            return stored && stored->value("prompt", "") == "A lighthouse";
        },
        QStringLiteral("the new prompt stored")));
    EXPECT_EQ(storedKey(), QStringLiteral("sk-journey-key"));
    EXPECT_TRUE(journey.shows(QStringLiteral("OpenAI GPT Image")));

    // While the keyring still asks at the next start, saving another source leaves the key alone.
    journey.holdKeyring();
    journey.restart();
    ASSERT_NO_FATAL_FAILURE(addWebPage(journey, journey.openAi().url(QStringLiteral("/kitchen")).toString()));
    journey.answerKeyring();
    EXPECT_TRUE(journey.waitForText(QStringLiteral("OpenAI GPT Image")));
    EXPECT_EQ(storedKey(), QStringLiteral("sk-journey-key"));
}

// Smart Import offers a folder to browse only where one can be browsed: a
// remote server's folders. With the photos on this computer it offers none.
TEST(PhotoSourcesJourney, SmartImportOnThisComputerOffersNoFolderToBrowse)
{
    Journey journey;
    journey.bluetooth().supported = false;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    journey.start();
    addFolderOnPhotosPage(journey, holiday);
    journey.click(QStringLiteral("Smart Import"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.dialog() != nullptr; }, QStringLiteral("Smart Import")));
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("What Smart Import Does")); },
                                QStringLiteral("its settings")));
    journey.settle(300);
    EXPECT_FALSE(journey.shows(QStringLiteral("Browse Folder")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Browse Folder")));
    journey.pressEscape();
}

} // namespace
} // namespace tavelo::testing
