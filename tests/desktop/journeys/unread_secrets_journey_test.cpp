// Secrets the keyring did not give, on the pages that are not a frame's: the
// keyring is locked and the user declines its unlock prompt. AI Settings
// writes no stored key over with what it could not read; the editor's AI
// tools, the e-paper bench and the photo lab say the AI keys could not be
// read (not "no key") with a "Try again" that asks again, and the lab's
// "Gemini all" asks once for all its photos; the lab's sign-in and its bench
// frame's key are taken again once the keyring opens. Checked on screen, in
// the keyring, at the loopback peers and after a restart.

#include "journey_steps.h"

#include "tavelo_desktop/services/frames_link/frame_provisioning_key.h"
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/fake_cloud_library/fake_cloud_library.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/widget_look.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLineEdit>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

// Each test stores secrets through the fake keyring or an earlier run, switches its prompts to
// declined, works the pages by their visible words, then switches the prompts back and retries.
// The keyring's contents, its count of refused prompts and the request counts of the loopback
// peers tell whether a page asked, sent or overwrote anything. The order of the switches matters:
// a secret must be stored before it can be unreadable, and declining must be set before the start
// or click whose reading is to be refused. Checks that something is absent follow a wait for the
// words that end the step.
const QStringList kLab{QStringLiteral("--bench"), QStringLiteral("lab")};
// The expected words are built from the shared text function and the locked message, so a page
// that gives another reason, such as a missing key, does not match.
const QString kKeysUnread = secretUnreadableText(QStringLiteral("the AI keys"), kKeyringLockedMessage);

// An earlier run saved an OpenAI and a Gemini key.
void storeAiKeys(Journey& journey)
{
    // The call is qualified with MemorySecretStore, so that class's own write runs and not an
    // override in the keyring's class. Both keys go into one JSON entry, which is why saving one
    // of them could lose the other.
    runTask(journey.keyring().MemorySecretStore::write(AiCredentialsStore::key,
                                                       QStringLiteral(R"({"openai_api_key":"sk-stored-openai",)"
                                                                      R"("gemini_api_key":"AIza-stored-gemini"})")));
}

// The AI keys the keyring holds now.
AiCredentials keysInTheKeyring(Journey& journey)
{
    // The tests also call this while prompts are declined, so it peeks at the entry instead of
    // asking for it as a page would. A missing entry or text that is not JSON gives default
    // credentials, and the comparison in the test then fails without an empty optional being read.
    const std::optional<QString> stored = journey.keyring().peek(AiCredentialsStore::key);
    const std::optional<Json> json = stored ? parseJson(stored->toUtf8()) : std::nullopt;
    return json ? AiCredentials::fromJson(*json) : AiCredentials{};
}

void openAiSettingsDialog(Journey& journey)
{
    journey.click(QStringLiteral("Settings"));
    journey.click(QStringLiteral("AI Settings"));
    // The field with the OpenAI placeholder stands for the open dialog. ASSERT_TRUE returns from
    // the function it is in, so this helper has to return void, and a failure here ends the helper
    // and not the test that called it.
    ASSERT_TRUE(
        journey.waitFor([&] { return journey.field(QStringLiteral("sk-...")); }, QStringLiteral("the AI settings")));
}

QString fieldText(Journey& journey, const QString& placeholder)
{
    const QLineEdit* field = journey.field(placeholder);
    return field ? field->text() : QStringLiteral("(no field)");
}

TEST(UnreadSecretsJourney, AiSettingsSavesANewKeyTypedAfterADeclinedUnlockBesideTheKeysItCouldNotRead)
{
    const QString unread = secretUnreadableText(QStringLiteral("the saved API keys"), kKeyringLockedMessage);
    Journey journey;
    storeAiKeys(journey);
    // Set before the start, so the dialog's first reading of the keys already meets the refusal.
    journey.declineKeyringPrompts(true);
    journey.start();
    openAiSettingsDialog(journey);
    ASSERT_TRUE(journey.waitForText(unread));
    EXPECT_TRUE(journey.find(QStringLiteral("Try again"))) << "the words name a control the page has";
    saveScreenShot(*journey.dialog(), QStringLiteral("unread-ai-settings"));

    // Still declined, "Try again" asks the keyring again and says it again.
    const int asked = journey.keyringPromptsRefused();
    journey.click(QStringLiteral("Try again"));
    // Counted from the value just before the click, as opening the dialog may already have been
    // refused: if the count stood at 1, it must reach 2. The unread words alone would prove
    // nothing, because they were on screen before the click.
    ASSERT_TRUE(journey.waitFor([&] { return journey.keyringPromptsRefused() == asked + 1; },
                                QStringLiteral("the keyring asked again")));
    EXPECT_TRUE(journey.waitForText(unread));

    // A new Gemini key typed; saved while the keyring stays locked, nothing is written over.
    journey.type(journey.field(QStringLiteral("AIza...")), QStringLiteral("AIza-new-gemini"));
    journey.click(QStringLiteral("Save API Keys"));
    // Waiting for the refusal's words first makes the checks below look at a save that has ended,
    // not at one still on its way.
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Nothing was saved")); },
                                QStringLiteral("the save held")));
    EXPECT_FALSE(journey.shows(QStringLiteral("API keys saved")));
    EXPECT_EQ(keysInTheKeyring(journey).openaiApiKey, QStringLiteral("sk-stored-openai"));
    // The old Gemini key must still be there too, although a new one was typed: a save that cannot
    // read the entry leaves the whole entry alone.
    EXPECT_EQ(keysInTheKeyring(journey).geminiApiKey, QStringLiteral("AIza-stored-gemini"));

    // Unlocked when the save asks: the new key is saved, the OpenAI key stays.
    journey.declineKeyringPrompts(false);
    // Nothing is typed again, so the new Gemini key can only come from the field, which must have
    // kept its text through the refused save.
    journey.click(QStringLiteral("Save API Keys"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("API keys saved")));
    EXPECT_TRUE(journey.waitUntilGone(unread));
    // The dialog never managed to show this key, so the save has to read the stored entry and
    // change only the Gemini part. Writing the dialog's fields alone would lose it.
    EXPECT_EQ(keysInTheKeyring(journey).openaiApiKey, QStringLiteral("sk-stored-openai"));
    EXPECT_EQ(keysInTheKeyring(journey).geminiApiKey, QStringLiteral("AIza-new-gemini"));
    // The key belongs in the keyring only; finding it in the preference file would mean it was
    // also written there in plain text.
    EXPECT_FALSE(preferenceBytes(journey).contains("AIza-new-gemini"));
    journey.pressEscape();

    journey.restart();
    openAiSettingsDialog(journey);
    // The fields may be filled some time after the dialog opens, hence the wait. Both keys come
    // from one entry, so the Gemini field is read straight after without a wait of its own.
    EXPECT_TRUE(journey.waitFor([&] { return fieldText(journey, QStringLiteral("sk-...")) == "sk-stored-openai"; },
                                QStringLiteral("the OpenAI key kept")));
    EXPECT_EQ(fieldText(journey, QStringLiteral("AIza...")), QStringLiteral("AIza-new-gemini"));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("could not be read")));
}

// What the image analysis service answers: a score and a suggestion.
QByteArray analysisAnswer()
{
    const Json analysis = {{"suitability_score", 8},
                           {"scene_type", "landscape"},
                           {"enhancement_suggestions", Json::array({"Lift the shadows"})}};
    // The analysis is dumped to text first, because a chat completion carries its content as a
    // string: the reader has to parse the outer answer and then the content. The score of 8 is
    // what the editor later shows as 8/10.
    const Json message = {{"role", "assistant"}, {"content", analysis.dump()}};
    return QByteArray::fromStdString(Json{{"choices", Json::array({Json{{"message", message}}})}}.dump());
}

TEST(UnreadSecretsJourney, TheEditorsAiToolsSayTheKeysCouldNotBeReadAndTryAgainAsksAgain)
{
    Journey journey;
    storeAiKeys(journey);
    journey.openAi().answer("POST", QStringLiteral("/v1/chat/completions"), HttpAnswer::json(analysisAnswer()));
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    journey.start();
    addFolderOnPhotosPage(journey, holiday);
    openInEditor(journey, QStringLiteral("chelsea.png"));

    // Declined only now, so adding the folder and opening the photo are not disturbed by refusals.
    journey.declineKeyringPrompts(true);
    journey.click(QStringLiteral("Enhance"));
    ASSERT_TRUE(journey.waitForText(kKeysUnread));
    EXPECT_FALSE(journey.shows(QStringLiteral("Gemini API Key Required"))) << "not sent to add a key";
    journey.click(QStringLiteral("Analyze"));
    // A dialog that must not appear cannot be waited for, so the page gets a moment to show it
    // wrongly.
    journey.settle(200);
    EXPECT_FALSE(journey.shows(QStringLiteral("OpenAI API Key Required")));
    // Enhance and Analyze were both refused for the same reason, and the second refusal must not
    // add a second notice.
    EXPECT_EQ(journey.timesShown(kKeysUnread), 1);
    EXPECT_TRUE(journey.find(QStringLiteral("Try again")));
    // Enhance would go to Gemini and Analyze to OpenAI. Counts cannot be negative, so a sum of 0
    // means that neither service was called.
    EXPECT_EQ(journey.openAi().requestCount() + journey.gemini().requestCount(), 0);
    saveScreenShot(*journey.window(), QStringLiteral("unread-editor-ai-keys"));

    // Unlocked, "Try again" reads the keys and analyses.
    journey.declineKeyringPrompts(false);
    // The retry runs the tool clicked last, Analyze: one OpenAI request follows, and its answer
    // gives the score.
    journey.click(QStringLiteral("Try again"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("8/10")));
    EXPECT_TRUE(journey.waitUntilGone(kKeysUnread));
    EXPECT_EQ(journey.openAi().requestCount(), 1);
    EXPECT_TRUE(journey.openAi().lastRequest().header("Authorization").contains("sk-stored-openai"));
}

// What the image enhancement service answers: a picture.
QByteArray enhancementAnswer()
{
    QImage picture(60, 80, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    QByteArray png;
    // The buffer writes straight into png, so the encoded picture is complete there once save
    // returns.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    // The JSON is put together as text. Base64 uses no quotes or backslashes, so the picture's
    // data needs no escaping.
    return QByteArray(R"({"candidates": [{"content": {"parts": [{"inlineData": {"mimeType": "image/png", "data": ")")
           + png.toBase64() + R"("}}]}}]})";
}

TEST(UnreadSecretsJourney, TheEinkBenchSaysTheGeminiKeyCouldNotBeReadAndTryAgainEnhances)
{
    Journey journey;
    storeAiKeys(journey);
    journey.gemini().setFallback(HttpAnswer::json(enhancementAnswer()));
    const QString photo =
        QDir(journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"})).filePath(QStringLiteral("chelsea.png"));
    journey.start({QStringLiteral("--bench"), QStringLiteral("preview")});
    // The picker's answer is laid ready before the click that asks for it, and it is the photo's
    // own path, not its folder's.
    journey.answerFolderPicker(photo);
    journey.click(QStringLiteral("Select Image"));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Gemini Enhance")));

    journey.declineKeyringPrompts(true);
    journey.click(QStringLiteral("Gemini Enhance"));
    ASSERT_TRUE(journey.waitForText(kKeysUnread));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("No Gemini API key")));
    EXPECT_TRUE(journey.find(QStringLiteral("Try again")));
    EXPECT_EQ(journey.gemini().requestCount(), 0);
    saveScreenShot(*journey.window(), QStringLiteral("unread-eink-bench-ai-keys"));

    journey.declineKeyringPrompts(false);
    journey.click(QStringLiteral("Try again"));
    ASSERT_TRUE(
        journey.waitFor([&] { return journey.gemini().requestCount() == 1; }, QStringLiteral("the enhancement")));
    EXPECT_TRUE(journey.waitUntilGone(kKeysUnread));
    // The stored entry holds two keys; the exact match shows that the Gemini one was sent.
    EXPECT_EQ(journey.gemini().lastRequest().header("x-goog-api-key"), "AIza-stored-gemini");
}

TEST(UnreadSecretsJourney, TheLabsGeminiAllAsksTheKeyringOnceForAllItsPhotosAndTryAgainRewritesThem)
{
    Journey journey;
    FakeCloudLibrary library(journey.cloud(), journey.photoLibrary());
    // Three photos make one prompt for all distinguishable from one prompt for each: the count of
    // refusals would rise by 3 instead of 1.
    library.addAlbum(QStringLiteral("a3"), QStringLiteral("Trio"),
                     {{QStringLiteral("harbour-dusk"), labPhoto(QColor(70, 110, 170), QColor(60, 50, 40))},
                      {QStringLiteral("meadow-noon"), labPhoto(QColor(120, 170, 220), QColor(60, 140, 50))},
                      {QStringLiteral("desert-dawn"), labPhoto(QColor(230, 170, 120), QColor(200, 160, 90))}});
    storeAiKeys(journey);
    journey.gemini().setFallback(HttpAnswer::json(enhancementAnswer()));
    journey.start(kLab);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Photo Lab")));
    ASSERT_NO_FATAL_FAILURE(signInToTheLab(journey));
    journey.type(journey.field(QStringLiteral("UMK (hex or base64)")), FakeCloudLibrary::umkHex());
    journey.click(QStringLiteral("Pull & render"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("3 photos rendered · seed 1 · Trio"), 300000));

    journey.declineKeyringPrompts(true);
    const int asked = journey.keyringPromptsRefused();
    journey.click(QStringLiteral("Gemini all"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Send 3 photos to Gemini?")));
    journey.click(QStringLiteral("Send"));
    ASSERT_TRUE(journey.waitForText(kKeysUnread));
    // Prompts for the second and third photo could come after the notice appears, so the count is
    // taken only after a pause.
    journey.settle(300);
    EXPECT_EQ(journey.keyringPromptsRefused(), asked + 1) << "one click, one prompt";
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("No Gemini key")));
    EXPECT_EQ(journey.gemini().requestCount(), 0);
    saveScreenShot(*journey.window(), QStringLiteral("unread-lab-ai-keys"));

    journey.declineKeyringPrompts(false);
    // The second argument names words near the button, to choose this notice's "Try again". The
    // rewrites then start without the question about sending being answered again, one request for
    // each photo.
    journey.click(QStringLiteral("Try again"), QStringLiteral("The AI keys"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.gemini().requestCount() == 3; },
                                QStringLiteral("the three rewrites"), 120000));
    EXPECT_TRUE(journey.waitUntilGone(kKeysUnread));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Gemini done for photo 3"), 120000));
}

// 64 hex digits, which is 32 bytes. The frame must receive exactly this value, which tells the
// kept key from a newly made one.
const QString kKeptKey = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

qsizetype provisions(Journey& journey)
{
    // The count runs over the whole test and is not reset when the application restarts, so the
    // second provisioning is expected as 2.
    return journey.frame().requestLog().count(QStringLiteral("POST /api/provision"));
}

// The push has ended: the chart is on the frame (a push left running would outlive its program).
bool chartOnTheFrame(Journey& journey)
{
    return journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Ink chart on the frame")); },
                           QStringLiteral("the chart on the frame"));
}

TEST(UnreadSecretsJourney, TheLabTakesItsSignInAndTheFramesKeyAgainOnceTheKeyringOpens)
{
    const QString signInUnread = secretUnreadableText(QStringLiteral("the photo lab's sign-in"), kKeyringLockedMessage);
    const QString keyUnread = secretUnreadableText(QStringLiteral("this frame's key"), kKeyringLockedMessage);
    Journey journey;
    FakeCloudLibrary library(journey.cloud(), journey.photoLibrary());
    addSummerAlbum(library);
    registerStandaloneFrame(journey, QStringLiteral("Bench"));
    // Written straight into the store under the frame's own entry name, as if an earlier run had
    // provisioned the frame.
    runTask(journey.keyring().MemorySecretStore::write(frameProvisioningSecretKey(Journey::kFrameId), kKeptKey));
    journey.setFrameFixture(QStringLiteral("transfer_info"), accessPoint(Journey::kFrameWifiName));
    journey.start(kLab);
    // This first run has a willing keyring, so the sign-in gets stored. Without it the restart
    // below would find nothing to read and show no unread notice.
    ASSERT_NO_FATAL_FAILURE(signInToTheLab(journey));

    // Started again with the keyring locked, its prompt declined.
    journey.declineKeyringPrompts(true);
    journey.restart(kLab);
    ASSERT_TRUE(journey.waitForText(signInUnread));
    EXPECT_TRUE(journey.find(QStringLiteral("Try again"), QStringLiteral("The photo lab's sign-in")));
    EXPECT_TRUE(journey.shows(QStringLiteral("Sign in")));
    const int asked = journey.keyringPromptsRefused();
    journey.click(QStringLiteral("Try again"), QStringLiteral("The photo lab's sign-in"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.keyringPromptsRefused() == asked + 1; },
                                QStringLiteral("the keyring asked again")));
    EXPECT_TRUE(journey.waitForText(signInUnread));

    // The ink chart goes, the frame given no key in place of the kept one.
    journey.click(QStringLiteral("Push ink chart"));
    ASSERT_TRUE(journey.waitForText(keyUnread));
    ASSERT_TRUE(chartOnTheFrame(journey));
    // Checked after the chart has arrived, so the push is over and 0 is final: an unreadable key
    // neither stops the chart nor leads to another key being given.
    EXPECT_EQ(provisions(journey), 0);
    EXPECT_TRUE(journey.find(QStringLiteral("Try again"), QStringLiteral("This frame's key")));
    saveScreenShot(*journey.window(), QStringLiteral("unread-lab-sign-in-and-frame-key"));

    // Unlocked: pushing again reads the key and gives it; the keyring having
    // opened, the lab takes its sign-in too.
    journey.declineKeyringPrompts(false);
    journey.click(QStringLiteral("Push ink chart"));
    ASSERT_TRUE(journey.waitFor([&] { return provisions(journey) == 1; }, QStringLiteral("the frame provisioned")));
    EXPECT_EQ(journey.frame().provisionedKey(), kKeptKey);
    EXPECT_TRUE(journey.waitUntilGone(keyUnread));
    // The lab's own "Try again" was not clicked here; reading the frame's key opened the keyring,
    // and that alone must bring the sign-in back.
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Sign out")));
    EXPECT_TRUE(journey.waitUntilGone(signInUnread));
    ASSERT_TRUE(chartOnTheFrame(journey));

    // Again from a locked start: each "Try again", with the keyring unlocked, takes its secret.
    journey.declineKeyringPrompts(true);
    journey.restart(kLab);
    ASSERT_TRUE(journey.waitForText(signInUnread));
    journey.click(QStringLiteral("Push ink chart"));
    ASSERT_TRUE(journey.waitForText(keyUnread));
    ASSERT_TRUE(chartOnTheFrame(journey));
    journey.declineKeyringPrompts(false);
    // The sign-in is retried first, and the notice about the frame's key has to outlast it, since
    // its own button is clicked next.
    journey.click(QStringLiteral("Try again"), QStringLiteral("The photo lab's sign-in"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Sign out")));
    EXPECT_TRUE(journey.waitUntilGone(signInUnread));
    journey.click(QStringLiteral("Try again"), QStringLiteral("This frame's key"));
    // "Try again" gives the frame its key by itself, with no further click on the push button: the
    // count goes from 1 to 2.
    ASSERT_TRUE(journey.waitFor([&] { return provisions(journey) == 2; }, QStringLiteral("the frame provisioned")));
    EXPECT_EQ(journey.frame().provisionedKey(), kKeptKey);
    EXPECT_TRUE(journey.waitUntilGone(keyUnread));
}

// The lab's sign-in not kept names the button the page has for it.
TEST(UnreadSecretsJourney, TheLabsSignInNotKeptNamesItsSignInButton)
{
    Journey journey;
    FakeCloudLibrary library(journey.cloud(), journey.photoLibrary());
    addSummerAlbum(library);
    journey.start(kLab);
    // Declined after the start, with no sign-in stored yet, so what is refused here is keeping the
    // new sign-in, not reading an old one.
    journey.declineKeyringPrompts(true);
    journey.type(journey.field(QStringLiteral("Tavelo email")), QStringLiteral("me@example.com"));
    journey.type(journey.field(QStringLiteral("Password")), QStringLiteral("lab-password"));
    journey.click(QStringLiteral("Sign in"));
    // The sign-in itself succeeds although the keyring refuses to keep it.
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Signed in as me@example.com")); },
                                QStringLiteral("the sign-in")));
    EXPECT_TRUE(journey.showsContaining(
        QStringLiteral("for this run only. ")
        + secretNotKeptTextFor(QStringLiteral("the sign-in"), kKeyringDeclinedMessage, QStringLiteral("Sign in"))));
    // The words above are built by the shared text function, so they would follow a change in it.
    // This literal pins the part that names the button.
    EXPECT_TRUE(journey.showsContaining(QStringLiteral("Sign in again and unlock the keyring")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Save again"))) << "the page has no Save again";
}

} // namespace
} // namespace tavelo::testing
