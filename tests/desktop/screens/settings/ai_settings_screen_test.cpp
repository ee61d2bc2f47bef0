/*
 * Runs the AI settings screen against a scripted HTTP peer and in-memory stores, and checks which
 * keys it loads, sends, saves and reports. A test first scripts the peer or fills the secret
 * store, then calls open(), which waits for the screen to load what is stored. From there it sets
 * field texts, starts a key test or a save, and compares the status message with the stored JSON
 * and the requests the peer recorded. The fixture owns the stores, the peer and the list of opened
 * addresses, so they are shared by the screen and the checks within one test.
 */
#include "tavelo_desktop/screens/settings/ai_settings_screen.h"

#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/log_recorder.h"
#include "tests/support/refusing_secret_store.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/widget_look.h"

#include <QAction>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// A credential store that takes nothing, as a desktop without a keyring.
class AiSettingsScreenTest : public ::testing::Test
{
protected:
    // All four services get the same base address, so the peer can tell them apart only by path.
    // The key page is not on the peer, because it is only handed to openUrl and compared there.
    AiSettingsScreenTest()
    {
        for (QUrl* url :
             {&addresses.openAiApi, &addresses.geminiApi, &addresses.replicateApi, &addresses.comfyCloudApi})
            *url = peer.baseUrl();
        addresses.openAiKeyPage = QUrl(QStringLiteral("https://keys.test/openai"));
    }

    // A null keyStore selects the fixture's own secret store. timeoutMs limits the key test only;
    // loading has its own 30 second limit below.
    std::unique_ptr<AiSettingsScreen> open(int timeoutMs = 5000, SecretStore* keyStore = nullptr)
    {
        AiSettingsOptions options;
        options.addresses = addresses;
        options.testTimeoutMs = timeoutMs;
        options.openUrl = [this](const QUrl& url) { opened << url; };
        auto screen = std::make_unique<AiSettingsScreen>(
            AiCredentialsStore(keyStore ? *keyStore : secrets.store, prefs.store), options);
        screen->show();
        // ASSERT needs a function returning void, so a load that takes too long is recorded as a
        // failure and the screen is returned all the same.
        EXPECT_TRUE(QTest::qWaitFor([&] { return screen->isLoaded(); }, 30000));
        return screen;
    }

    // Peeks at the raw record instead of calling store.load(), so a test can see the member names
    // and tell a null from a missing member. Empty when nothing is stored.
    std::optional<Json> storedJson() const
    {
        const std::optional<QString> text = secrets.store.peek(AiCredentialsStore::key);
        return text ? parseJson(text->toUtf8()) : std::nullopt;
    }

    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    // Built from secrets and prefs, so it has to be declared after them: members are initialised
    // in the order of declaration.
    const AiCredentialsStore store{secrets.store, prefs.store};
    TestHttpPeer peer;
    AiServiceAddresses addresses;
    QList<QUrl> opened;
};

TEST_F(AiSettingsScreenTest, KeysStartHiddenAndTheEyeShowsThem)
{
    // Written before open(), since the screen reads the record while it loads. The two null
    // members must show up as empty fields.
    secrets.store.write(AiCredentialsStore::key,
                        QStringLiteral(R"({"openai_api_key":"sk-live","gemini_api_key":null,)"
                                       R"("replicate_api_key":"r8_tok","comfy_cloud_api_key":null})"));
    auto screen = open();
    QLineEdit* openAi = screen->keyField(AiService::openAi);
    EXPECT_EQ(openAi->text(), QStringLiteral("sk-live"));
    EXPECT_EQ(screen->keyField(AiService::replicate)->text(), QStringLiteral("r8_tok"));
    EXPECT_EQ(screen->keyField(AiService::gemini)->text(), QString());
    for (AiService s : {AiService::openAi, AiService::gemini, AiService::replicate, AiService::comfyCloud})
        EXPECT_EQ(screen->keyField(s)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(screen->keyField(AiService::gemini)->placeholderText(), QStringLiteral("AIza..."));
    EXPECT_EQ(screen->keyField(AiService::comfyCloud)->placeholderText(), QStringLiteral("your-api-key"));

    screen->visibilityAction(AiService::openAi)->trigger();
    EXPECT_EQ(openAi->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(screen->keyField(AiService::gemini)->echoMode(), QLineEdit::Password) << "one section at a time";
    screen->visibilityAction(AiService::openAi)->trigger();
    EXPECT_EQ(openAi->echoMode(), QLineEdit::Password);

    // The click ends in the fixture's openUrl lambda, which only notes the address, so no browser
    // starts.
    screen->findChild<QPushButton*>(QStringLiteral("openAiGetKey"))->click();
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://keys.test/openai"))});
    EXPECT_EQ(peer.requestCount(), 0);
}

// One row for each service: the path and header its key test must use, and the status text after
// success. keyPrefix is empty where the header holds the bare key.
struct Accepted {
    AiService service;
    QString path;
    QByteArray keyHeader;
    QByteArray keyPrefix;
    QString savedText;
};

TEST_F(AiSettingsScreenTest, AnAcceptedKeyIsSentInItsHeaderAndStoresAllFour)
{
    const Accepted cases[] = {
        {AiService::openAi, QStringLiteral("/v1/models"), "Authorization", "Bearer ",
         QStringLiteral("✅ OpenAI API key saved")},
        {AiService::gemini, QStringLiteral("/v1beta/models"), "x-goog-api-key", "",
         QStringLiteral("✅ Gemini API key saved")},
        {AiService::replicate, QStringLiteral("/v1/account"), "Authorization", "Bearer ",
         QStringLiteral("✅ Replicate API token saved")},
        {AiService::comfyCloud, QStringLiteral("/api/user"), "X-API-Key", "",
         QStringLiteral("✅ Comfy Cloud API key saved")},
    };
    peer.setFallback(HttpAnswer::json("{}"));
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // Without these two resets the rows would affect each other. The Gemini key saved by the
        // second row, for example, would be loaded again in the third, and two keys would be
        // counted where one is expected.
        peer.clearRequests();
        secrets.store.remove(AiCredentialsStore::key);
        auto screen = open();
        // A key that would change an address if it were put in one.
        const QString key = QStringLiteral("k&x=1#frag");
        // The blanks around the key must be gone both in the header and in the record: "
        // k&x=1#frag " has to arrive as "k&x=1#frag".
        screen->keyField(c.service)->setText(QStringLiteral("  ") + key + QStringLiteral(" "));
        // Picks a field other than the one under test: Gemini for the OpenAI row, OpenAI for the
        // other three.
        screen->keyField(AiService::openAi == c.service ? AiService::gemini : AiService::openAi)
            ->setText(QStringLiteral("   ")); // blanks are no key
        runTask(screen->testKey(c.service));

        // Has to stop the test here on failure, because lastRequest() below needs a recorded
        // request.
        ASSERT_EQ(peer.requestCount(), 1);
        const RecordedRequest& request = peer.lastRequest();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, c.path);
        EXPECT_TRUE(request.query.isEmpty()) << "no key in the address";
        EXPECT_EQ(request.header(c.keyHeader), c.keyPrefix + key.toUtf8());
        if (c.service != AiService::comfyCloud) {
            EXPECT_EQ(request.header("Content-Type"), "application/json");
        }
        EXPECT_EQ(screen->statusMessage(), c.savedText);

        const std::optional<Json> stored = storedJson();
        ASSERT_TRUE(stored && stored->is_object());
        const char* names[] = {"openai_api_key", "gemini_api_key", "replicate_api_key", "comfy_cloud_api_key"};
        int keys = 0;
        for (const char* name : names) {
            // A null member still counts as contained, so this checks that all four names are
            // written. It also has to come before the indexing, which on a const object needs the
            // name to exist.
            ASSERT_TRUE(stored->contains(name)) << name;
            if ((*stored)[name].is_string()) {
                EXPECT_EQ(QString::fromStdString((*stored)[name].get<std::string>()), key);
                ++keys;
            }
        }
        EXPECT_EQ(keys, 1) << "the other three are null, blanks included";
        EXPECT_FALSE(prefs.store.contains(AiCredentialsStore::key));
        // Looks through the other preferences too, in case the key ended up inside a value under
        // another name.
        for (const QString& name : prefs.store.keys())
            EXPECT_FALSE(prefs.store.getString(name).contains(key)) << name.toStdString();
        const WindowNoticeHost* notices = WindowNoticeHost::find(screen.get());
        ASSERT_NE(notices, nullptr);
        EXPECT_EQ(notices->text(), QStringLiteral("API keys saved"));
    }
}

// One row for each service and status. The same status can mean different things: 403 is an
// invalid key for Gemini and Comfy Cloud, but an unexpected response for OpenAI and Replicate.
struct Refused {
    AiService service;
    QString path;
    int status;
    QString message;
};

TEST_F(AiSettingsScreenTest, RefusalsAndOtherAnswersStoreNothing)
{
    const Refused cases[] = {
        {AiService::openAi, QStringLiteral("/v1/models"), 401, QStringLiteral("❌ Invalid API key")},
        {AiService::openAi, QStringLiteral("/v1/models"), 403, QStringLiteral("⚠️ Unexpected response: 403")},
        {AiService::gemini, QStringLiteral("/v1beta/models"), 400, QStringLiteral("❌ Invalid API key")},
        {AiService::gemini, QStringLiteral("/v1beta/models"), 403, QStringLiteral("❌ Invalid API key")},
        {AiService::replicate, QStringLiteral("/v1/account"), 401, QStringLiteral("❌ Invalid API token")},
        {AiService::replicate, QStringLiteral("/v1/account"), 403, QStringLiteral("⚠️ Unexpected response: 403")},
        {AiService::comfyCloud, QStringLiteral("/api/user"), 403, QStringLiteral("❌ Invalid API key")},
        {AiService::comfyCloud, QStringLiteral("/api/user"), 500, QStringLiteral("⚠️ Unexpected response: 500")},
    };
    auto screen = open();
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.message.toStdString() + " " + std::to_string(c.status));
        // Neighbouring rows use the same path with another status, so the previous answer has to
        // go first.
        peer.clearScript();
        // The body is the same in every row, which leaves the service and the status to decide the
        // message.
        peer.answer("GET", c.path, HttpAnswer::json(R"({"error":"no"})", c.status));
        screen->keyField(c.service)->setText(QStringLiteral("some-key"));
        runTask(screen->testKey(c.service));
        EXPECT_EQ(screen->statusMessage(), c.message);
        EXPECT_TRUE(screen->testButton(c.service)->isEnabled());
        EXPECT_FALSE(secrets.store.peek(AiCredentialsStore::key).has_value());
    }
}

TEST_F(AiSettingsScreenTest, AnEmptyFieldAsksForItsKeyAndSendsNothing)
{
    const std::pair<AiService, QString> cases[] = {
        {AiService::openAi, QStringLiteral("Please enter an OpenAI API key first")},
        {AiService::gemini, QStringLiteral("Please enter a Gemini API key first")},
        {AiService::replicate, QStringLiteral("Please enter a Replicate API token first")},
        {AiService::comfyCloud, QStringLiteral("Please enter a Comfy Cloud API key first")},
    };
    auto screen = open();
    for (const auto& [service, text] : cases) {
        screen->keyField(service)->setText(QStringLiteral("  "));
        // The message is read straight after the click, so it has to be set before the click
        // returns.
        screen->testButton(service)->click();
        EXPECT_EQ(screen->statusMessage(), text);
    }
    // Gives the event loop time to send a request that a click might have queued, so that the zero
    // below means something.
    QTest::qWait(20);
    EXPECT_EQ(peer.requestCount(), 0);
}

TEST_F(AiSettingsScreenTest, AServiceThatNeverAnswersEndsInAnErrorAfterTheTimeOut)
{
    // The answer is due after 60 seconds and the screen gives up after 80 ms, so the error must
    // come from the time out.
    peer.answer("GET", QStringLiteral("/v1/models"), HttpAnswer::json("{}").withDelay(60000));
    auto screen = open(80);
    screen->keyField(AiService::openAi)->setText(QStringLiteral("sk-secret-value"));
    const LoopHeartbeat heartbeat;
    // The task is kept and not yet run to its end, so the buttons can be checked midway. Its
    // button must be disabled by the time testKey returns.
    auto testing = screen->testKey(AiService::openAi);
    EXPECT_FALSE(screen->testButton(AiService::openAi)->isEnabled()) << "disabled while the test runs";
    EXPECT_TRUE(screen->testButton(AiService::gemini)->isEnabled()) << "only its own";
    runTask(std::move(testing));
    EXPECT_TRUE(screen->statusMessage().startsWith(QStringLiteral("❌ Error: ")))
        << screen->statusMessage().toStdString();
    EXPECT_TRUE(screen->statusMessage().contains(QStringLiteral("80 ms")));
    EXPECT_FALSE(screen->statusMessage().contains(QStringLiteral("sk-secret-value")));
    EXPECT_TRUE(screen->testButton(AiService::openAi)->isEnabled());
    EXPECT_GT(heartbeat.ticks(), 0) << "the window kept running";
}

TEST_F(AiSettingsScreenTest, ClosingDuringAnAcceptedTestStillStoresTheKeys)
{
    // The delay leaves time to destroy the screen between the arrival of the request and its
    // answer.
    peer.answer("GET", QStringLiteral("/v1/account"), HttpAnswer::json("{}").withDelay(100));
    auto screen = open();
    screen->keyField(AiService::replicate)->setText(QStringLiteral("r8_token"));
    screen->keyField(AiService::comfyCloud)->setText(QStringLiteral("comfy"));
    // Started by a click, so the test holds no task that could keep the work going once the screen
    // is gone.
    screen->testButton(AiService::replicate)->click();
    // Without this wait the screen could be gone before the request was sent.
    ASSERT_TRUE(peer.waitForRequests(1));
    screen.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return secrets.store.peek(AiCredentialsStore::key).has_value(); }, 30000));
    const std::optional<Json> stored = storedJson();
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["replicate_api_key"], "r8_token");
    // This key was never tested itself; an accepted test for one service saves the other fields as
    // well.
    EXPECT_EQ((*stored)["comfy_cloud_api_key"], "comfy");
    EXPECT_TRUE((*stored)["openai_api_key"].is_null());
}

TEST_F(AiSettingsScreenTest, NothingStoredOrUnreadableOpensEmptyFields)
{
    {
        // The inner block ends this recorder and its screen before the second part starts, so its
        // log lines are not mixed with the later counts.
        const testing::LogRecorder log;
        auto screen = open();
        EXPECT_EQ(screen->keyField(AiService::openAi)->text(), QString());
        EXPECT_EQ(runTask(store.load()).toString(), AiCredentials{}.toString());
        EXPECT_TRUE(log.lines.isEmpty()) << log.all().toStdString();
    }
    // The OpenAI key is well formed, but the number 42 is neither a string nor null, and that one
    // member makes the whole record unreadable.
    const QString unreadable = QStringLiteral(R"({"openai_api_key":"sk-kept-secret","gemini_api_key":42})");
    secrets.store.write(AiCredentialsStore::key, unreadable);
    const testing::LogRecorder log;
    auto screen = open();
    EXPECT_EQ(screen->keyField(AiService::openAi)->text(), QString()) << "the whole record counts as unreadable";
    EXPECT_EQ(log.count(QStringLiteral("Failed to load credentials: ")), 1);
    const AiCredentials loaded = runTask(store.load());
    EXPECT_FALSE(loaded.openaiApiKey.has_value());
    // Counted after both the screen's loading and store.load(), so a total of 1 means that only
    // one of them logs this line.
    EXPECT_EQ(log.count(QStringLiteral("Failed to parse AI credentials: ")), 1);
    EXPECT_FALSE(log.all().contains(QStringLiteral("sk-kept-secret")));

    // Saving from the screen replaces the unreadable record.
    screen->keyField(AiService::gemini)->setText(QStringLiteral("AIzaNew"));
    runTask(screen->saveCredentials());
    EXPECT_EQ(runTask(store.load()).geminiApiKey, QStringLiteral("AIzaNew"));
}

TEST_F(AiSettingsScreenTest, ARefusedStoreIsReportedFromSaveAndFromATest)
{
    testing::RefusingSecretStore refusing;
    peer.setFallback(HttpAnswer::json("{}"));
    auto screen = open(5000, &refusing);
    screen->keyField(AiService::openAi)->setText(QStringLiteral("sk-1"));
    runTask(screen->saveCredentials());
    EXPECT_TRUE(screen->statusMessage().startsWith(QStringLiteral("❌ Error: ")))
        << screen->statusMessage().toStdString();
    EXPECT_TRUE(screen->saveButton()->isEnabled());

    // The peer accepts the key, so the error here comes from storing it and not from the service.
    runTask(screen->testKey(AiService::openAi));
    EXPECT_TRUE(screen->statusMessage().startsWith(QStringLiteral("❌ Error: ")));
    EXPECT_FALSE(prefs.store.contains(AiCredentialsStore::key)) << "never falls back to the preferences";
}

// A keyring whose unlock prompt the user declines, until told otherwise.
class DecliningKeyring : public MemorySecretStore
{
public:
    bool declining = true;
    QCoro::Task<SecretWriteResult> write(QString key, QString value) override
    {
        // Declining is returned as a failed result, not thrown, and the base class is not reached,
        // so nothing is stored.
        if (declining)
            co_return SecretWriteResult::failed(kKeyringDeclinedMessage);
        // The qualified name matters: a plain write() would call this override again.
        QCoro::Task<SecretWriteResult> writing = MemorySecretStore::write(key, value);
        co_return co_await std::move(writing);
    }
};

// A declined prompt is reported as declined, and the save that then goes
// through takes that error away; a key test's own verdict stays.
TEST_F(AiSettingsScreenTest, ADeclinedKeyringSaysSoUntilASaveGoesThrough)
{
    DecliningKeyring keyring;
    peer.answer("GET", "/v1/models", HttpAnswer::text("no", 401));
    auto screen = open(5000, &keyring);
    // The box is found by object name so that its visibility can be checked apart from its text.
    // isVisible() also needs the screen itself to be shown, which open() has done.
    auto* statusBox = screen->findChild<QWidget*>(QStringLiteral("status"));
    ASSERT_NE(statusBox, nullptr);
    screen->keyField(AiService::openAi)->setText(QStringLiteral("sk-1"));
    runTask(screen->saveCredentials());
    EXPECT_EQ(screen->statusMessage(), QStringLiteral("❌ Error: ") + kKeyringDeclinedMessage);
    EXPECT_TRUE(statusBox->isVisible());
    testing::saveScreenShot(*screen, QStringLiteral("ai-settings-keyring-declined"));

    keyring.declining = false;
    runTask(screen->saveCredentials());
    // The save that goes through must clear the text and hide the box, not just replace the
    // message.
    EXPECT_EQ(screen->statusMessage(), QString());
    EXPECT_FALSE(statusBox->isVisible());
    EXPECT_TRUE(keyring.peek(AiCredentialsStore::key));

    runTask(screen->testKey(AiService::openAi));
    EXPECT_EQ(screen->statusMessage(), QStringLiteral("❌ Invalid API key"));
    // This save succeeds too, but the message now shown is the verdict of the key test and not a
    // save error, so it has to stay.
    runTask(screen->saveCredentials());
    EXPECT_EQ(screen->statusMessage(), QStringLiteral("❌ Invalid API key"));
}

TEST_F(AiSettingsScreenTest, TheDialogIs600By500)
{
    QWidget window;
    window.show();
    // The options are filled by position: addresses, time out, openUrl. A change in the order of
    // those fields has to be followed here.
    QDialog* dialog = showAiSettingsDialog(&window, store, AiSettingsOptions{addresses, 1000, [](const QUrl&) {}});
    EXPECT_EQ(dialog->size(), QSize(600, 500));
    EXPECT_NE(dialog->findChild<AiSettingsScreen*>(), nullptr);
    dialog->close();
}

} // namespace
} // namespace tavelo
