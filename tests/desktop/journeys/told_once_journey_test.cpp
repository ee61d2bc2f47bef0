// What the window tells is what happened, told once and whole: the photo
// server's log keeps why a start failed, also the automatic start's and
// across a change of page; a status shows its mark once, as its icon; the
// generated images' card keeps its last words at the application's size; a
// frame's warning leaves its Quick Actions where they are.

#include "journey_steps.h"

#include "tavelo_desktop/screens/frame_detail/quick_actions_panel.h"
#include "tavelo_desktop/screens/photo_server/server_control_screen.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/widget_look.h"

#include <QLabel>
#include <QSettings>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

// The Photo server page shown now; null when none is.
ServerControlScreen* serverPage(const Journey& journey)
{
    for (ServerControlScreen* page : journey.window()->findChildren<ServerControlScreen*>())
        if (page->isVisible())
            return page;
    return nullptr;
}

qsizetype failedStarts(const Journey& journey)
{
    const ServerControlScreen* page = serverPage(journey);
    return page ? page->logLines().filter(QStringLiteral("Failed to start server: ")).size() : -1;
}

// The hall frame polls this computer and a folder is stored, but another
// program holds the photo server's port: the automatic start fails, and so
// does a Start pressed on the page. The log keeps both, also after a visit
// to another page.
TEST(ToldOnceJourney, ThePhotoServerLogKeepsWhyItsStartsFailed)
{
    Journey journey;
    journey.bluetooth().supported = false;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    {
        QSettings file(journey.preferencesFile(), QSettings::IniFormat);
        const Json folder = {{"path", holiday.toStdString()}, {"label", "Holiday"}};
        file.setValue(QStringLiteral("local_folders_config"),
                      QString::fromStdString(Json{{"folders", Json::array({folder})}}.dump()));
    }
    registerHomeFrame(journey);
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, journey.photoServerPort()));

    journey.start();
    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitFor([&] { return failedStarts(journey) == 1; },
                                QStringLiteral("the automatic start's failure in the log")));
    EXPECT_TRUE(journey.showsContaining(QStringLiteral("address is already in use")));

    journey.click(QStringLiteral("Start Server"));
    ASSERT_TRUE(journey.waitFor([&] { return failedStarts(journey) == 2; },
                                QStringLiteral("the manual start's failure in the log")));
    saveScreenShot(*journey.window(), QStringLiteral("told-once-server-log-failures"));

    journey.click(QStringLiteral("Photos"), QStringLiteral("Sources, library & editing"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Library")));
    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitFor([&] { return serverPage(journey) != nullptr; }, QStringLiteral("the page again")));
    EXPECT_EQ(failedStarts(journey), 2) << "the log, opened again, keeps both failures";
    saveScreenShot(*journey.window(), QStringLiteral("told-once-server-log-after-a-visit"));
}

// The generated images' key the keyring did not keep: at the application's
// own size the card says so in words that are not cut.
TEST(ToldOnceJourney, TheGeneratedImagesCardSaysItsKeyIsNotSavedWhole)
{
    Journey journey;
    journey.bluetooth().supported = false;
    journey.setWindowSize(QSize(1280, 720));
    journey.start();
    journey.cancelKeyringCreatePrompts(true);
    ASSERT_NO_FATAL_FAILURE(saveGeneratedImagesKey(journey, QStringLiteral("sk-generated-key")));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("OpenAI GPT Image · key not saved")));
    journey.settle(200);
    QWidget* card = journey.window()->findChild<QWidget*>(QStringLiteral("card_ai_generated"));
    ASSERT_NE(card, nullptr);
    const auto* description = card->findChild<QLabel*>(QStringLiteral("cardDescription"));
    ASSERT_NE(description, nullptr);
    const QString shown = description->text().simplified();
    EXPECT_EQ(shown, QStringLiteral("OpenAI GPT Image · key not saved")) << "shown: " << shown.toStdString();
    EXPECT_EQ(lookProblems(journey.window()), "");
    saveScreenShot(*journey.window(), QStringLiteral("told-once-generated-images-key-not-saved"));
}

// A photo sent from the editor: the status pill shows its check once, as its icon.
TEST(ToldOnceJourney, TheEditorsStatusShowsItsMarkOnce)
{
    Journey journey;
    journey.bluetooth().supported = false;
    journey.setWindowSize(QSize(1280, 720));
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    journey.start();
    addFolderOnPhotosPage(journey, holiday);
    addFrameInWizard(journey, FrameMode::standalone);
    openTheNewFrame(journey);
    ASSERT_TRUE(journey.waitFor([&] { return journey.find(QStringLiteral("All (1)")); },
                                QStringLiteral("the library's photo")));
    journey.clickPhotoAction(QStringLiteral("chelsea.png"), QStringLiteral("Edit"));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Send to Frame"), {}, 60000));
    journey.click(QStringLiteral("Send to Frame"));
    // The editor's pill, over the frame's page (whose toast has a status text of its own).
    QLabel* status = nullptr;
    ASSERT_TRUE(journey.waitFor(
        [&] {
            for (QLabel* label : journey.window()->findChildren<QLabel*>(QStringLiteral("statusText")))
                if (label->isVisible() && label->text().contains(QStringLiteral("Sent to frame!")))
                    status = label;
            return status != nullptr;
        },
        QStringLiteral("the photo sent"), 60000));
    EXPECT_EQ(status->text(), QStringLiteral("Sent to frame!")) << "the check is the icon's to show";
    EXPECT_TRUE(journey.frame().requestLog().contains("POST /upload"));
    saveScreenShot(*journey.window(), QStringLiteral("told-once-editor-sent"));
}

// A standalone frame whose Wi-Fi password and key the keyring did not keep:
// at the application's own size the warning stands over the frame's tabs and
// pushes nothing of the rail beside them, so its Quick Actions stay where
// they are without it, their title in view.
TEST(ToldOnceJourney, AFramesSecretsWarningLeavesItsQuickActionsInPlace)
{
    Journey journey(Journey::Wifi::networkManager);
    journey.bluetooth().supported = false;
    journey.setWindowSize(QSize(1280, 720));
    journey.start();
    journey.cancelKeyringCreatePrompts(true);
    addFrameInWizard(journey, FrameMode::standalone);
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Set Up New Frame")));
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("were not kept")); },
                                QStringLiteral("the warning")));
    journey.settle(300);
    const auto quickActionsTop = [&] {
        const QuickActionsPanel* actions = journey.window()->findChild<QuickActionsPanel*>();
        return actions ? actions->mapTo(journey.window(), QPoint(0, 0)).y() : -1;
    };
    const int withWarning = quickActionsTop();
    ASSERT_GT(withWarning, 0);
    EXPECT_LT(withWarning + 40, journey.window()->height()) << "the Quick Actions' title is below the fold";
    EXPECT_EQ(lookProblems(journey.window()), "");
    saveScreenShot(*journey.window(), QStringLiteral("told-once-frame-secrets-warning"));

    journey.cancelKeyringCreatePrompts(false);
    journey.click(QStringLiteral("Details"), QStringLiteral("This frame's Wi-Fi password and key were not kept"));
    journey.click(QStringLiteral("Save again"));
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Save again")));
    journey.settle(300);
    EXPECT_EQ(quickActionsTop(), withWarning) << "the warning moved the Quick Actions down";
    saveScreenShot(*journey.window(), QStringLiteral("told-once-frame-secrets-kept"));
}

} // namespace
} // namespace tavelo::testing
