/*
 * Runs the server settings panel against two loopback HTTP peers: `remote` plays the server a user
 * types in, `backend` the feed of downloadable releases. Tests fill the form, run the panel's
 * tasks and then check the panel's texts, the provider's mode and what reached the in-memory
 * preferences and secret stores. A connect tests the address first, switches the provider after a
 * good answer and a kept key, and then calls the close callback. The deployment guide loads its
 * list when it is opened. The rules for addresses, errors, platforms and container references are
 * tested as plain functions without a panel.
 */
#include "tavelo_desktop/screens/settings/server_settings_content.h"

#include "tavelo_desktop/logic/server_settings_rules.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/widgets/side_sheet.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/fake_local_server.h"
#include "tests/support/log_recorder.h"
#include "tests/support/refusing_secret_store.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// Walks the whole widget tree below `root`. A label is skipped by its own hidden flag, so one
// inside a hidden parent can still be listed.
QStringList labelTexts(const QWidget& root)
{
    QStringList texts;
    for (const QLabel* label : root.findChildren<QLabel*>()) {
        if (!label->isHidden())
            texts << label->text();
    }
    return texts;
}

// A loopback port nothing listens on.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    // listen() without a port lets the system pick a free one. The number is read before close(),
    // because a closed server reports 0.
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// Gives each test its own provider, peers and stores. `provider` is declared after the stores and
// peers, so it is destroyed before them. Closing the panel and opening a link are replaced by
// callbacks that count in `closes` and append to `opened`.
class ServerSettingsTest : public ::testing::Test
{
protected:
    ServerSettingsTest()
    {
        ServerProvider::Options options;
        // The provider gets its local server from this factory, so standalone mode runs on a fake,
        // which is given the address of `disposed`.
        options.localFactory = [this](ServerProvider::WakeCallback, FrameManager*) {
            return std::make_unique<FakeLocalServer>(&disposed, false);
        };
        options.probeTimeoutMs = 2000;
        options.remoteOptions.transferTimeoutMs = 2000;
        provider = std::make_unique<ServerProvider>(options);
        // Answers requests that a test has not scripted. The status probe accepts it as a working
        // server, which is why some tests connect without scripting anything.
        remote.setFallback(HttpAnswer::json("{}"));
    }

    // May be called again in one test: the new panel reads its start state from the same provider,
    // as reopening the settings would.
    std::unique_ptr<ServerSettingsContent> open()
    {
        ServerSettingsOptions options;
        options.backend = {backend.baseUrl().toString(), QStringLiteral("anon-key")};
        options.releaseTimeoutMs = 2000;
        options.openUrl = [this](const QUrl& url) { opened << url; };
        auto panel = std::make_unique<ServerSettingsContent>(
            *provider, [this] { ++closes; }, options);
        panel->resize(460, 900);
        panel->show();
        return panel;
    }

    QString remoteUrl() const { return remote.baseUrl().toString(); }

    // Expands the deployment guide and waits for its list.
    static void expand(ServerSettingsContent& panel)
    {
        // This is a toggle, so calling expand() on an open guide would close it; a test that opens
        // it twice toggles it shut in between.
        panel.toggleDeployment();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.isLoadingReleases(); }, 5000));
    }

    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    TestHttpPeer remote;
    TestHttpPeer backend;
    std::unique_ptr<ServerProvider> provider;
    int disposed = 0;
    int closes = 0;
    QList<QUrl> opened;
};

TEST(ServerSettingsSheet, WidthFollowsTheWindow)
{
    ScopedMemoryPreferences prefs;
    ServerProvider provider{ServerProvider::Options{}};
    // A width of 1200 already gets the widest sheet, and 1201 and 1300 get the same 480; 1000 gets
    // 420 and 800 gets 380.
    const std::pair<int, int> cases[] = {{1000, 420}, {800, 380}, {1300, 480}, {1200, 480}, {1201, 480}};
    for (const auto& [window, sheet] : cases) {
        EXPECT_EQ(SideSheet::standardWidth(window), sheet) << window;
        QWidget frame;
        frame.resize(window, 700);
        frame.show();
        ServerSettingsOptions options;
        options.backend = {QStringLiteral("http://127.0.0.1:9"), QString()};
        SideSheet* opened = showServerSettingsSideSheet(&frame, provider, options);
        EXPECT_EQ(opened->panel()->width(), sheet) << window;
        EXPECT_EQ(opened->panel()->height(), 700);
        EXPECT_NE(opened->findChild<ServerSettingsContent*>(), nullptr);
    }
}

TEST_F(ServerSettingsTest, ABlankAddressAsksForOneAndSendsNothing)
{
    auto panel = open();
    // Three spaces count as blank, so the text is trimmed before it is judged.
    panel->urlField()->setText(QStringLiteral("   "));
    EXPECT_FALSE(runTask(panel->testConnection()));
    EXPECT_EQ(panel->message(), QStringLiteral("Please enter a server URL"));
    EXPECT_FALSE(panel->isTesting());
    runTask(panel->connectToServer());
    EXPECT_EQ(panel->message(), QStringLiteral("Please enter a server URL"));
    EXPECT_EQ(remote.requestCount(), 0);
    EXPECT_EQ(provider->mode(), ServerMode::standalone);
    EXPECT_EQ(closes, 0);
}

// `ok` is expected twice over: as the result of testConnection() and from lastTestSucceeded()
// afterwards.
struct Probe {
    int status;
    QByteArray body;
    bool ok;
    QString message; // "%port" stands for the fake's port
};

TEST_F(ServerSettingsTest, EachAnswerOfTheServerHasItsMessage)
{
    // The two 401 answers differ in their body alone, so the error code in the JSON picks the
    // message. The 404 has the same body as the success, so there the status decides.
    const Probe cases[] = {
        {200, "{}", true, QStringLiteral("✓ Connected successfully!")},
        {401, R"({"error":"api_key_invalid"})", false,
         QStringLiteral("That key doesn't match this server. Check the server log or its /pair page.")},
        {401, R"({"error":"api_key_required"})", false,
         QStringLiteral("This server needs its key. Copy it from the server log (the \"Server key\" line) or from "
                        "http://localhost:%port/pair on that machine.")},
        {404, "{}", false,
         QStringLiteral(
             "Couldn't reach a Tavelo server at that address. Check the URL and that your server is running.")},
    };
    auto panel = open();
    for (const Probe& c : cases) {
        SCOPED_TRACE(c.status);
        // Drops the previous case's answer for the same path. The recorded requests stay, which
        // lets the count after the loop reach 4.
        remote.clearScript();
        remote.answer("GET", QStringLiteral("/admin/api/status"), HttpAnswer::json(c.body, c.status));
        // Spaces around the address and a slash at its end must not reach the request path, which
        // is expected to be exactly /admin/api/status.
        panel->urlField()->setText(QStringLiteral(" ") + remoteUrl() + QStringLiteral("/ "));
        EXPECT_EQ(runTask(panel->testConnection()), c.ok);
        QString expected = c.message;
        expected.replace(QStringLiteral("%port"), QString::number(remote.port()));
        EXPECT_EQ(panel->message(), expected);
        EXPECT_EQ(panel->lastTestSucceeded(), c.ok);
        EXPECT_TRUE(labelTexts(*panel).contains(expected)) << "shown under the form";
    }
    EXPECT_EQ(remote.requestsTo(QStringLiteral("/admin/api/status")).size(), 4);
    EXPECT_EQ(provider->mode(), ServerMode::standalone) << "a test changes nothing";
}

TEST_F(ServerSettingsTest, TheKeyGoesInItsHeaderOnlyWhenGiven)
{
    auto panel = open();
    panel->urlField()->setText(remoteUrl());
    runTask(panel->testConnection());
    ASSERT_EQ(remote.requestCount(), 1);
    EXPECT_TRUE(remote.lastRequest().header("X-API-Key").isEmpty());
    panel->keyField()->setText(QStringLiteral("k-123"));
    runTask(panel->testConnection());
    EXPECT_EQ(remote.lastRequest().header("X-API-Key"), "k-123");
    EXPECT_EQ(panel->keyField()->echoMode(), QLineEdit::Password);
}

TEST_F(ServerSettingsTest, ConnectAfterASuccessfulTestSwitchesAndCloses)
{
    // A server that takes its time: the window keeps running meanwhile.
    remote.answerOnce("GET", QStringLiteral("/admin/api/status"), HttpAnswer::json("{}").withDelay(60));
    auto panel = open();
    QWidget* window = panel->window();
    panel->urlField()->setText(remoteUrl());
    // Counts turns of the event loop; more than 0 ticks at the end means the wait did not block
    // it.
    const LoopHeartbeat heartbeat;
    // The task runs up to its first wait as soon as it is called, so the busy state can be checked
    // here, before runTask() lets the answer arrive.
    auto connecting = panel->connectToServer();
    EXPECT_TRUE(panel->isTesting());
    EXPECT_FALSE(panel->testButton()->isEnabled());
    EXPECT_FALSE(panel->connectButton()->isEnabled());
    runTask(std::move(connecting));

    EXPECT_EQ(provider->mode(), ServerMode::remote);
    EXPECT_EQ(provider->remoteUrl(), remoteUrl());
    EXPECT_EQ(provider->apiKey(), std::nullopt) << "an empty key field stores no key";
    EXPECT_FALSE(secrets.store.peek(ServerProvider::kApiKeyKey).has_value());
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(WindowNoticeHost::find(window)->text(), QStringLiteral("Connected to remote server"));
    EXPECT_TRUE(panel->testButton()->isEnabled());
    EXPECT_GT(heartbeat.ticks(), 0);

    // Reopened: the address comes back, a stored key never shows.
    runTask(provider->setRemoteUrl(remoteUrl(), QStringLiteral("stored-key")));
    auto again = open();
    EXPECT_EQ(again->urlField()->text(), remoteUrl());
    EXPECT_EQ(again->keyField()->text(), QString());
    EXPECT_TRUE(again->isRemoteFormShown());
}

// A key the keyring does not keep: the panel says so in the keyring's words,
// stays open with the key in its field, and nothing switches or is stored;
// Connect again, with a keyring that keeps it, connects.
TEST_F(ServerSettingsTest, AKeyTheKeyringDoesNotKeepIsSaidAndNothingSwitches)
{
    testing::RefusingSecretStore refusing;
    // Replaces the shared store with a local object, so the fixture's store has to be put back
    // before `refusing` goes out of scope and before the retry below.
    SecretStore::setInstance(&refusing);
    auto panel = open();
    QWidget* window = panel->window();
    panel->urlField()->setText(remoteUrl());
    panel->keyField()->setText(QStringLiteral("server-key"));
    runTask(panel->connectToServer());
    SecretStore::setInstance(&secrets.store);

    EXPECT_EQ(provider->mode(), ServerMode::standalone);
    EXPECT_FALSE(prefs.store.contains(ServerProvider::kModeKey));
    EXPECT_FALSE(prefs.store.contains(ServerProvider::kRemoteUrlKey));
    EXPECT_EQ(closes, 0);
    const QStringList shown = labelTexts(*panel);
    EXPECT_TRUE(shown.contains(secretNotKeptText(QStringLiteral("the server key"), kNoKeyringMessage)))
        << shown.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("Standalone Mode")));
    const WindowNoticeHost* notices = WindowNoticeHost::find(window);
    // A notice host need not exist when nothing was announced, so null passes too.
    EXPECT_TRUE(!notices || notices->text() != QStringLiteral("Connected to remote server"));
    EXPECT_EQ(panel->keyField()->text(), QStringLiteral("server-key"));

    runTask(panel->connectToServer());
    EXPECT_EQ(provider->mode(), ServerMode::remote);
    EXPECT_EQ(secrets.store.peek(ServerProvider::kApiKeyKey), QStringLiteral("server-key"));
    EXPECT_EQ(closes, 1);
}

TEST_F(ServerSettingsTest, AFailedOrAbandonedTestStoresNothing)
{
    remote.answer("GET", QStringLiteral("/admin/api/status"), HttpAnswer::json("{}", 401));
    auto panel = open();
    panel->urlField()->setText(remoteUrl());
    panel->keyField()->setText(QStringLiteral("wrong"));
    runTask(panel->connectToServer());
    EXPECT_EQ(provider->mode(), ServerMode::standalone);
    EXPECT_FALSE(prefs.store.contains(ServerProvider::kModeKey));
    EXPECT_FALSE(secrets.store.peek(ServerProvider::kApiKeyKey).has_value());
    EXPECT_EQ(closes, 0);

    // Closed while the test waits for its answer.
    remote.clearScript();
    remote.answer("GET", QStringLiteral("/admin/api/status"), HttpAnswer::json("{}").withDelay(150));
    // Clicked rather than run to its end, because the panel is to be destroyed halfway through.
    panel->connectButton()->click();
    // The count includes the refused attempt above: that was request 1, this is request 2.
    ASSERT_TRUE(remote.waitForRequests(2));
    panel.reset();
    // 300 ms outlasts the 150 ms delay, so the late answer falls due while this waits.
    QTest::qWait(300);
    EXPECT_EQ(provider->mode(), ServerMode::standalone);
    EXPECT_FALSE(prefs.store.contains(ServerProvider::kModeKey));
}

TEST_F(ServerSettingsTest, StandaloneSwitchesAtOnceAndSaysSo)
{
    runTask(provider->setRemoteUrl(remoteUrl(), std::nullopt));
    auto panel = open();
    EXPECT_TRUE(panel->isRemoteFormShown());
    runTask(panel->switchToStandalone());
    EXPECT_EQ(provider->mode(), ServerMode::standalone);
    EXPECT_FALSE(panel->isRemoteFormShown());
    EXPECT_EQ(WindowNoticeHost::find(panel.get())->text(), QStringLiteral("Switched to standalone mode"));
    EXPECT_TRUE(labelTexts(*panel).contains(QStringLiteral("Standalone Mode")));

    // Already standalone: nothing changes on the provider, the notice all the same.
    WindowNoticeHost::find(panel.get())->dismiss();
    // The notice was dismissed first, so the text found below must be a new one. The counter is
    // noted to show that a second switch leaves the provider's local server alone.
    const int created = disposed;
    runTask(panel->switchToStandalone());
    EXPECT_EQ(disposed, created);
    EXPECT_EQ(WindowNoticeHost::find(panel.get())->text(), QStringLiteral("Switched to standalone mode"));

    panel->selectRemoteMode();
    EXPECT_TRUE(panel->isRemoteFormShown());
    EXPECT_EQ(provider->mode(), ServerMode::standalone) << "choosing the card stores nothing";
}

TEST_F(ServerSettingsTest, ARemoteServerThatFailedStillShowsAsTheActiveChoice)
{
    const QString unreachable = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
    // Written as an earlier run would have left them, for initialize() to find.
    prefs.store.setValue(ServerProvider::kModeKey, QStringLiteral("remote"));
    prefs.store.setValue(ServerProvider::kRemoteUrlKey, unreachable);
    secrets.store.write(ServerProvider::kApiKeyKey, QStringLiteral("secret-key"));
    const testing::LogRecorder quiet;
    runTask(provider->initialize({}, nullptr));
    ASSERT_TRUE(provider->connectionError().has_value());

    auto panel = open();
    EXPECT_TRUE(panel->isRemoteFormShown());
    const QStringList texts = labelTexts(*panel);
    EXPECT_TRUE(texts.contains(QStringLiteral("Remote Server")));
    EXPECT_TRUE(texts.contains(unreachable)) << "the status block names the address";
    // Joined into one text, so a key inside a longer label would be found too.
    EXPECT_FALSE(texts.join(QLatin1Char('\n')).contains(QStringLiteral("secret-key")));
    // Both cards hold a label named activeBadge, so the search has to start from the card and not
    // from the panel.
    auto* remoteCard = panel->findChild<QWidget*>(QStringLiteral("remoteCard"));
    auto* standaloneCard = panel->findChild<QWidget*>(QStringLiteral("standaloneCard"));
    // The badge follows the chosen mode, not whether the server answered.
    EXPECT_FALSE(remoteCard->findChild<QLabel*>(QStringLiteral("activeBadge"))->isHidden());
    EXPECT_TRUE(standaloneCard->findChild<QLabel*>(QStringLiteral("activeBadge"))->isHidden());
    EXPECT_EQ(panel->keyField()->text(), QString());
}

TEST(ServerSettingsRules, PortOfATypedAddress)
{
    // Without a port the scheme decides: 80 for http, 443 for https. The ftp address below gives
    // 0, which is distinct from nullopt, the result when no host can be read.
    EXPECT_EQ(addressPort(QStringLiteral("http://host")), 80);
    EXPECT_EQ(addressPort(QStringLiteral("https://host")), 443);
    EXPECT_EQ(addressPort(QStringLiteral("http://host:9000")), 9000);
    EXPECT_EQ(addressPort(QStringLiteral(" http://192.168.1.50:9000/ ")), 9000);
    EXPECT_EQ(addressPort(QStringLiteral("ftp://host")), 0);
    EXPECT_EQ(addressPort(QStringLiteral("no address")), std::nullopt);
    // URL syntax takes "host" here as the scheme and 9000 as the path, so there is no host.
    EXPECT_EQ(addressPort(QStringLiteral("host:9000")), std::nullopt);
    // With no port to name, the text keeps the word PORT in its place.
    EXPECT_TRUE(ServerProvider::probeOutcomeCopy(ProbeOutcome::needsKey, std::nullopt)
                    .contains(QStringLiteral("http://localhost:PORT/pair")));
}

TEST(ServerSettingsRules, ConnectionErrorsInTheUsersWords)
{
    // The result has two lines, a plain sentence and then the raw error. Text that points to a
    // reply of the wrong kind, such as a 404 or a FormatException, gets a different sentence from
    // a refused connection.
    EXPECT_EQ(friendlyConnectionError(QStringLiteral("Error 404 Not Found")),
              QStringLiteral("That address responded, but it doesn't look like a Tavelo server.\nError 404 Not Found"));
    EXPECT_EQ(friendlyConnectionError(QStringLiteral("FormatException: bad")).section(QLatin1Char('\n'), 0, 0),
              QStringLiteral("That address responded, but it doesn't look like a Tavelo server."));
    EXPECT_EQ(friendlyConnectionError(QStringLiteral("Connection refused")),
              QStringLiteral("Couldn't reach that address. Check the URL and that your server is running.\n"
                             "Connection refused"));
    // 130 characters are cut to 100 and an ellipsis follows; exactly 100 pass whole, as the last
    // check shows.
    const QString long_ = QString(130, QLatin1Char('x'));
    EXPECT_EQ(friendlyConnectionError(long_).section(QLatin1Char('\n'), 1),
              QString(100, QLatin1Char('x')) + QStringLiteral("…"));
    EXPECT_EQ(friendlyConnectionError(QString(100, QLatin1Char('y'))).section(QLatin1Char('\n'), 1),
              QString(100, QLatin1Char('y')));
}

TEST(ServerSettingsRules, PlatformsAndContainerReferences)
{
    EXPECT_EQ(platformDisplay(QStringLiteral("linux-headless")).label, QStringLiteral("Linux x64"));
    EXPECT_EQ(platformDisplay(QStringLiteral("linux-arm64-headless")).label, QStringLiteral("Linux ARM64"));
    EXPECT_EQ(platformDisplay(QStringLiteral("macos-headless")).label, QStringLiteral("macOS"));
    EXPECT_EQ(platformDisplay(QStringLiteral("windows-headless")).label, QStringLiteral("Windows"));
    EXPECT_EQ(platformDisplay(QStringLiteral("docker")).label, QStringLiteral("Docker"));
    EXPECT_EQ(platformDisplay(QStringLiteral("riscv")).label, QStringLiteral("riscv"));
    // An accepted reference ends up in a shell command that the user copies, so characters with a
    // meaning to the shell are refused below, along with spaces, line breaks and the empty text.
    for (const char* safe : {"ghcr.io/tavelo/server:1.2.0", "tavelo/server@sha256:abc123", "a_b-c.d"})
        EXPECT_TRUE(isSafeContainerReference(QString::fromLatin1(safe))) << safe;
    for (const char* unsafe : {"", "img; rm -rf ~", "img && curl x", "img $(id)", "img`id`", "img\nx", "img x", "imgé"})
        EXPECT_FALSE(isSafeContainerReference(QString::fromUtf8(unsafe))) << unsafe;
}

// Puts rows on the feed for the panel to load. A test calls feed() before the guide is expanded,
// since that is when the request goes out.
class ReleasesTest : public ServerSettingsTest
{
protected:
    void feed(QByteArray rows, int status = 200)
    {
        backend.clearScript();
        backend.answer("GET", QStringLiteral("/rest/v1/desktop_releases"), HttpAnswer::json(std::move(rows), status));
    }
    static QString noteText() { return QStringLiteral("No headless releases available yet. Use Docker instead."); }
};

TEST_F(ReleasesTest, OneRequestToTheFeedWithTheBackendsKey)
{
    // Two container rows are given: the first, 1.3.0, supplies the command and the latest version.
    // Release notes may be null or absent.
    feed(R"([{"version":"1.3.0","platform":"docker","download_url":"ghcr.io/tavelo/server:1.3.0","release_notes":null},
             {"version":"1.2.0","platform":"docker","download_url":"ghcr.io/tavelo/server:1.2.0"},
             {"version":"1.2.9","platform":"linux-headless","download_url":"https://dl.test/tavelo-1.2.9.tar.gz"}])");
    auto panel = open();
    EXPECT_EQ(backend.requestCount(), 0) << "nothing is asked before the guide opens";
    expand(*panel);
    ASSERT_EQ(backend.requestCount(), 1);
    const RecordedRequest& request = backend.lastRequest();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, QStringLiteral("/rest/v1/desktop_releases"));
    EXPECT_EQ(request.query.queryItemValue(QStringLiteral("select")),
              QStringLiteral("version,platform,download_url,release_notes,created_at"));
    EXPECT_EQ(request.query.queryItemValue(QStringLiteral("platform")), QStringLiteral("in.(linux-headless,docker)"));
    EXPECT_EQ(request.query.queryItemValue(QStringLiteral("is_enabled")), QStringLiteral("eq.true"));
    // Newest first, so the first container row is also the latest one.
    EXPECT_EQ(request.query.queryItemValue(QStringLiteral("order")), QStringLiteral("created_at.desc"));
    EXPECT_EQ(request.header("apikey"), "anon-key");
    EXPECT_EQ(request.header("Authorization"), "Bearer anon-key");

    auto* command = panel->findChild<QLineEdit*>(QStringLiteral("dockerCommand"));
    ASSERT_NE(command, nullptr);
    // Port 9000 on the machine leads to 8080 in the container, and the reference from the row is
    // put at the end.
    EXPECT_EQ(command->text(), QStringLiteral("docker run -d -p 9000:8080 -v ~/tavelo-data:/data -v ~/Photos:/photos "
                                              "ghcr.io/tavelo/server:1.3.0"));
    EXPECT_EQ(panel->latestVersion(), QStringLiteral("1.3.0"));
    panel->findChild<QToolButton*>(QStringLiteral("copyDocker"))->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), command->text());
    EXPECT_EQ(WindowNoticeHost::find(panel.get())->text(), QStringLiteral("Docker command copied to clipboard"));

    // A loaded list is not asked for again.
    panel->toggleDeployment();
    expand(*panel);
    EXPECT_EQ(backend.requestCount(), 1);
}

TEST_F(ReleasesTest, ABinaryAloneGivesItsDownloadButton)
{
    feed(R"([{"version":"1.2.0","platform":"linux-headless","download_url":"https://dl.test/tavelo-1.2.0.tar.gz"}])");
    auto panel = open();
    expand(*panel);
    // With no container row the command field is not created at all, rather than hidden.
    EXPECT_EQ(panel->findChild<QLineEdit*>(QStringLiteral("dockerCommand")), nullptr);
    const QStringList texts = labelTexts(*panel);
    EXPECT_TRUE(texts.contains(QStringLiteral("Download Binary")));
    EXPECT_TRUE(texts.contains(QStringLiteral("v1.2.0")));
    EXPECT_FALSE(texts.contains(QStringLiteral("Docker (Recommended)")));
    // Searched within the release list, because the panel has other push buttons, such as test and
    // connect.
    const QList<QPushButton*> downloads =
        panel->findChild<QWidget*>(QStringLiteral("releases"))->findChildren<QPushButton*>();
    ASSERT_EQ(downloads.size(), 1);
    EXPECT_EQ(downloads.front()->findChild<QLabel*>(QStringLiteral("platformLabel"))->text(),
              QStringLiteral("Linux x64"));
    downloads.front()->click();
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://dl.test/tavelo-1.2.0.tar.gz"))});
}

TEST_F(ReleasesTest, NoListShowsTheNoteAndAsksAgainOnTheNextOpening)
{
    struct Case {
        const char* name;
        QByteArray rows;
        int status;
    };
    // The rows fail at different depths: an empty list, an error status, an object where a list
    // belongs, a number as platform, and a container reference with shell characters. The outcome
    // is the same for the five.
    const Case cases[] = {
        {"no rows", "[]", 200},
        {"refused", R"({"message":"down"})", 500},
        {"not a list", R"({"rows":[]})", 200},
        {"platform not text", R"([{"platform":7}])", 200},
        {"container command with a shell command",
         R"([{"version":"1","platform":"docker","download_url":"img;rm -rf ~"}])", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::LogRecorder log;
        feed(c.rows, c.status);
        // Requests of the previous case are dropped, so the 2 below are this panel's two openings:
        // one by the first expand(), one after the toggle closed the guide.
        backend.clearRequests();
        auto panel = open();
        expand(*panel);
        EXPECT_TRUE(labelTexts(*panel).contains(noteText()));
        EXPECT_EQ(panel->findChild<QLineEdit*>(QStringLiteral("dockerCommand")), nullptr);
        EXPECT_TRUE(labelTexts(*panel).contains(kHealthCheckAddress)) << "the health check stays";
        panel->toggleDeployment();
        expand(*panel);
        EXPECT_EQ(backend.requestCount(), 2) << "an empty list is asked for again";
    }
    // No answer at all.
    backend.stop();
    const testing::LogRecorder log;
    auto panel = open();
    expand(*panel);
    EXPECT_TRUE(labelTexts(*panel).contains(noteText()));
    EXPECT_EQ(log.count(QStringLiteral("Error loading headless releases: ")), 1);
}

TEST_F(ReleasesTest, HealthCheckAndDownloadsOpenOnlyWebAddresses)
{
    // An empty feed is enough, since the health check is shown without any release.
    feed("[]");
    auto panel = open();
    expand(*panel);
    panel->findChild<QToolButton*>(QStringLiteral("copyHealth"))->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("http://your-server:9000/health"));
    const WindowNoticeHost* notices = WindowNoticeHost::find(panel.get());
    EXPECT_EQ(notices->text(), QStringLiteral("Health endpoint copied to clipboard"));
    EXPECT_EQ(notices->dismissAfterMs(), 2000);

    for (const char* address :
         {"javascript:alert(1)", "file:///etc/passwd", "ftp://dl.test/x", "https://", "not a url"})
        panel->openDownloadUrl(QString::fromLatin1(address));
    EXPECT_TRUE(opened.isEmpty());
    panel->openDownloadUrl(QStringLiteral("http://dl.test/tavelo.tar.gz"));
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("http://dl.test/tavelo.tar.gz"))});
}

} // namespace
} // namespace tavelo
