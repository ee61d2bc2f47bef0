// The photo lab opened at start with `--bench lab`, its cloud library on
// loopback: a photo flagged with a note from the contact sheet or from the
// blind pairs is in the lab's flags file and still shown after a restart.

#include "journey_steps.h"

#include "tavelo_shared/util/json.h"
#include "tests/support/fake_cloud_library/fake_cloud_library.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/widget_look.h"

#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

const QStringList kLab{QStringLiteral("--bench"), QStringLiteral("lab")};

// The lab's flags file, in the application's data folder in the journey's home.
std::optional<Json> storedFlags()
{
    QFile file(QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                   .filePath(QStringLiteral("photo_lab/originals/flags.json")));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return parseJson(file.readAll());
}

// The flags file holds one flag, the harbour photo's, with this note and source.
void expectOnlyFlag(const std::string& note, const std::string& source)
{
    std::optional<Json> flags = storedFlags();
    ASSERT_TRUE(flags);
    EXPECT_EQ(flags->size(), 1u);
    ASSERT_TRUE(flags->contains("harbour-dusk"));
    EXPECT_EQ(flags->at("harbour-dusk").at("note"), note);
    EXPECT_EQ(flags->at("harbour-dusk").at("source"), source);
}

// The flag's note dialog, opened by `flag`, answered with `note` and "Flag" or with Escape.
void answerFlagNote(Journey& journey, const QString& flag, const QString& title, std::optional<QString> note)
{
    // A refresh builds the lab's rows anew, shown from the next turn of the event loop.
    ASSERT_TRUE(journey.waitForText(flag));
    journey.click(flag);
    ASSERT_TRUE(journey.waitForText(title));
    auto* box = journey.findNear<QPlainTextEdit>(QStringLiteral("What is wrong?"));
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->hasFocus()) << "the note takes typing at once";
    if (!note) {
        journey.pressEscape();
    } else {
        journey.type(box, *note);
        journey.click(QStringLiteral("Flag"));
    }
    ASSERT_TRUE(journey.waitUntilGone(title));
}

TEST(PhotoLabJourney, AFlagNoteFromTheSheetAndThePairsIsStoredAndShownAfterARestart)
{
    Journey journey;
    FakeCloudLibrary library(journey.cloud(), journey.photoLibrary());
    addSummerAlbum(library);
    journey.start(kLab);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Photo Lab")));
    ASSERT_NO_FATAL_FAILURE(signInToTheLab(journey));
    pullTheLabAlbum(journey);
    EXPECT_TRUE(journey.shows(QStringLiteral("Flagged (0)")));

    // From the contact sheet: Escape flags nothing; a note and "Flag" flag the row.
    const QString title = QStringLiteral("Flag harbour- as off");
    answerFlagNote(journey, QStringLiteral("Flag as off"), title, std::nullopt);
    journey.settle(100);
    EXPECT_FALSE(storedFlags()) << "a dismissed note writes no flags file";
    EXPECT_TRUE(journey.shows(QStringLiteral("Flagged (0)")));
    answerFlagNote(journey, QStringLiteral("Flag as off"), title, QStringLiteral("sky banded "));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Flagged (1)")));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("sky banded")));
    EXPECT_TRUE(journey.shows(QStringLiteral("Flagged — click to clear")));
    expectOnlyFlag("sky banded", "");

    // In the blind pairs the photo shows as flagged; cleared there, it is flagged
    // again with another note, and the note's keys cast no vote.
    journey.click(QStringLiteral("Blind pairs"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Flagged")));
    journey.click(QStringLiteral("Flagged"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Flag as off")));
    EXPECT_EQ(storedFlags().value_or(Json::object()).size(), 0u);
    answerFlagNote(journey, QStringLiteral("Flag as off"), title, std::nullopt);
    journey.settle(100);
    EXPECT_EQ(storedFlags().value_or(Json::object()).size(), 0u);
    answerFlagNote(journey, QStringLiteral("Flag as off"), title, QStringLiteral("too red"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Flagged")));
    EXPECT_FALSE(journey.find(QStringLiteral("Save votes"))) << "no vote was cast";
    expectOnlyFlag("too red", "measured");
    journey.click(QStringLiteral("Contact sheet"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Flagged (1)")));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("too red")));

    // After a restart the session and the flag come back; the same pull shows it.
    journey.restart(kLab);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Sign out")));
    pullTheLabAlbum(journey);
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Flagged (1)")));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("too red")));
    EXPECT_TRUE(journey.shows(QStringLiteral("Flagged — click to clear")));
    journey.click(QStringLiteral("Blind pairs"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Flagged")));
}

// The album chosen in the lab's album list; empty when it lists none.
QString albumShown(const Journey& journey)
{
    for (const QComboBox* list : journey.window()->findChildren<QComboBox*>()) {
        if (list->accessibleName() == QLatin1String("Album") && list->isVisible())
            return list->currentText();
    }
    return QStringLiteral("(no album list shown)");
}

// The album list fails right after the sign-in: the page says both, that
// the sign-in went and why the album list is empty. The session is kept: after
// a restart, with the library answering, the album is there.
TEST(PhotoLabJourney, AnAlbumListThatFailsAfterTheSignInIsSaidBesideIt)
{
    Journey journey;
    FakeCloudLibrary library(journey.cloud(), journey.photoLibrary());
    addSummerAlbum(library);
    journey.photoLibrary().answerOnce("GET", QStringLiteral("/api/collections"), HttpAnswer::text("busy", 503));
    journey.start(kLab);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Photo Lab")));
    journey.type(journey.field(QStringLiteral("Tavelo email")), QStringLiteral("me@example.com"));
    journey.type(journey.field(QStringLiteral("Password")), QStringLiteral("lab-password"));
    journey.click(QStringLiteral("Sign in"));

    const QString said = QStringLiteral("Signed in as me@example.com. Albums: albums [503]");
    ASSERT_TRUE(journey.waitForText(said));
    journey.settle(300);
    EXPECT_TRUE(journey.shows(said)) << "the reason stays";
    EXPECT_TRUE(journey.shows(QStringLiteral("Sign out")));
    EXPECT_EQ(albumShown(journey), QString()) << "no album is listed";
    saveScreenShot(*journey.window(), QStringLiteral("lab-albums-failed-after-sign-in"));

    journey.restart(kLab);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Sign out")));
    ASSERT_TRUE(journey.waitFor([&] { return albumShown(journey) == QStringLiteral("Summer (1)"); },
                                QStringLiteral("the album after the restart")));
}

} // namespace
} // namespace tavelo::testing
