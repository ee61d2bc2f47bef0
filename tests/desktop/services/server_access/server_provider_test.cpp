/*
 * Drives the provider that picks between a built-in server and a remote one, and checks its mode,
 * its reach, its error and what it leaves in preferences and in the keyring. A typical test fills
 * in the stored mode, address and key, builds a provider with the fixture's factory and runs
 * initialize(), which has to come before the server is asked for; then it switches, reconnects or
 * lets a request fail. The probe tests need no initialize(). The log sink and the current secret
 * store are shared by the whole process, so whoever replaces one puts the former back.
 */
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/endless_answer_server.h"
#include "tests/support/fake_local_server.h"
#include "tests/support/gzip_bomb.h"
#include "tests/support/held_secret_store.h"
#include "tests/support/locked_secret_store.h"
#include "tests/support/refusing_secret_store.h"
#include "tests/support/run_task.h"
#include "tests/support/server_provider_access.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/trickling_server.h"

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// Gives each test empty in-memory preferences and secrets, a peer to act as the remote server, and
// counters for what the provider does. Providers call back into the fixture through captured
// pointers, so they must not outlive it; as locals of a test body they do not.
class ServerProviderTest : public ::testing::Test
{
protected:
    ServerProviderTest()
    {
        // The constructor's body runs after the members are built, so lines exists before the
        // first log line can arrive.
        _previousSink = setLogSink([this](const QString& line) { lines << line; });
        // A plain "{}" is enough for the provider to count the server as connected. A test that
        // wants a failure overrides the one path it needs.
        peer.setFallback(HttpAnswer::json("{}"));
    }
    // The sink captures this fixture. The destructor's body runs before the members go, so no line
    // is written into a destroyed list.
    ~ServerProviderTest() override { setLogSink(_previousSink); }

    // Builds a provider that is not yet initialized, so a test can still set the stored settings
    // or swap the keyring before the start reads them.
    std::unique_ptr<ServerProvider> makeProvider(bool localFails = false, int retryMs = 0)
    {
        ServerProvider::Options options;
        options.localFactory = [this, localFails](ServerProvider::WakeCallback, FrameManager*) {
            // Counted on each call of the factory, so a test can tell that the standing server was
            // kept and not built anew.
            ++localsCreated;
            return std::make_unique<FakeLocalServer>(&disposed, localFails);
        };
        options.remoteOptions.transferTimeoutMs = 2000;
        // The probe's limit is kept short: the time-out cases below end after 300 ms instead of
        // holding up the run.
        options.probeTimeoutMs = 300;
        // Zero leaves the provider's own retry interval in place. Tests that depend on a retry, or
        // on there being none, pass a value.
        if (retryMs > 0)
            options.fallbackRetryMs = retryMs;
        auto provider = std::make_unique<ServerProvider>(options);
        // The listener is there before initialize(), so notifications sent during the start count
        // too. Tests therefore take a baseline after the start and compare with that.
        provider->addListener([this] { ++notifications; });
        return provider;
    }

    // Compared as it stands with the stored address, so it has to have the very form the provider
    // writes.
    QString peerUrl() const { return peer.baseUrl().toString(); }

    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    TestHttpPeer peer;
    QStringList lines;
    int localsCreated = 0;
    // Handed by pointer to each FakeLocalServer; it shows whether the local server was let go at a
    // switch.
    int disposed = 0;
    int notifications = 0;

private:
    // Kept so the destructor can give the process back the sink it had before this test.
    LogSink _previousSink;
};

TEST_F(ServerProviderTest, StoredModeDecidesTheStart)
{
    // One stored mode and what the start makes of it; a null stored value means the preference is
    // absent.
    struct Case {
        const char* stored;
        ServerMode mode;
        bool fallenBack;
    };
    const Case cases[] = {
        {nullptr, ServerMode::standalone, false},
        {"standalone", ServerMode::standalone, false},
        {"Remote", ServerMode::standalone, false}, // exact word only
        {"remote", ServerMode::remote, true},      // no address stored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "absent");
        // The cases share one set of preferences, so the word from the case before is removed
        // first; otherwise the absent case would depend on its place in the table.
        prefs.store.remove(ServerProvider::kModeKey);
        if (c.stored)
            prefs.store.setValue(ServerProvider::kModeKey, QString::fromLatin1(c.stored));
        auto provider = makeProvider();
        // Before initialize() there is no server to hand out, and asking for one throws instead of
        // returning a null reference.
        EXPECT_THROW(ServerProviderTestAccess::server(*provider), std::logic_error);
        runTask(provider->initialize({}, nullptr));
        EXPECT_TRUE(provider->isInitialized());
        EXPECT_EQ(provider->mode(), c.mode);
        // True in the fallen-back case as well: with "remote" stored and no address, the mode
        // stays remote while a local server stands in and the error names the reason.
        EXPECT_TRUE(provider->hasServer());
        if (c.fallenBack)
            EXPECT_EQ(provider->connectionError(), QStringLiteral("Remote URL not configured"));
        else
            EXPECT_FALSE(provider->connectionError().has_value());
    }
}

TEST_F(ServerProviderTest, RemoteSwitchPersistsAndReconnectsOnlyOnChange)
{
    auto provider = makeProvider();
    runTask(provider->initialize({}, nullptr));
    // Baselines are taken after the start, which itself creates a local server and may notify.
    const int created = localsCreated;
    const int before = notifications;
    // Choosing the mode that is already in force must do nothing: no second local server and no
    // notification.
    runTask(provider->setStandalone());
    EXPECT_EQ(localsCreated, created);
    EXPECT_EQ(notifications, before);

    runTask(provider->setRemoteUrl(peerUrl(), QStringLiteral("k1")));
    EXPECT_EQ(provider->mode(), ServerMode::remote);
    EXPECT_FALSE(provider->connectionError().has_value());
    // The mode alone would not prove the switch, since it is also remote while a local server
    // stands in. The type of the server does.
    EXPECT_NE(dynamic_cast<RemoteServerClient*>(&ServerProviderTestAccess::server(*provider)), nullptr);
    EXPECT_EQ(disposed, 1);
    EXPECT_EQ(prefs.store.getString(ServerProvider::kModeKey), QStringLiteral("remote"));
    EXPECT_EQ(prefs.store.getString(ServerProvider::kRemoteUrlKey), peerUrl());
    EXPECT_EQ(secrets.store.peek(ServerProvider::kApiKeyKey), QStringLiteral("k1"));
    EXPECT_FALSE(prefs.store.contains(ServerProvider::kApiKeyKey)); // never in plain preferences
    // value(0) gives an empty request when none was made, so a missing request fails the
    // comparison instead of reading past the list.
    EXPECT_EQ(peer.requestsTo(QStringLiteral("/admin/api/status")).value(0).header("X-API-Key"), "k1");

    // A later start reconnects from what was stored.
    auto restarted = makeProvider();
    // The second provider shares only the preferences and the keyring with the first, so all it
    // knows of the remote server comes from there.
    runTask(restarted->initialize({}, nullptr));
    EXPECT_EQ(restarted->remoteUrl(), peerUrl());
    EXPECT_EQ(restarted->apiKey(), QStringLiteral("k1"));
    EXPECT_FALSE(restarted->connectionError().has_value());

    // Back to standalone forgets address and key.
    runTask(provider->setStandalone());
    EXPECT_EQ(prefs.store.getString(ServerProvider::kModeKey), QStringLiteral("standalone"));
    EXPECT_FALSE(prefs.store.contains(ServerProvider::kRemoteUrlKey));
    EXPECT_FALSE(secrets.store.peek(ServerProvider::kApiKeyKey).has_value());
    EXPECT_FALSE(provider->remoteUrl().has_value());
}

TEST_F(ServerProviderTest, UnreachableRemoteFallsBackAndKeepsSettings)
{
    // A server that answers 500 is there but not usable, and connecting treats that as a failure.
    peer.answer("GET", QStringLiteral("/admin/api/status"), HttpAnswer::json("{}", 500));
    auto provider = makeProvider();
    runTask(provider->initialize({}, nullptr));
    runTask(provider->setRemoteUrl(peerUrl(), std::nullopt));
    // The failure does not undo the user's choice: mode and address stay, and only the server in
    // use is the local one.
    EXPECT_EQ(provider->mode(), ServerMode::remote);
    ASSERT_TRUE(provider->connectionError().has_value());
    EXPECT_TRUE(provider->connectionError()->startsWith(QStringLiteral("Failed to connect to server at ")));
    EXPECT_NE(dynamic_cast<FakeLocalServer*>(&ServerProviderTestAccess::server(*provider)), nullptr);
    EXPECT_EQ(prefs.store.getString(ServerProvider::kRemoteUrlKey), peerUrl());
    EXPECT_TRUE(lines.contains(QStringLiteral("[ServerProvider] Falling back to standalone mode")));

    // Same address and key again: nothing happens, even after the failure.
    const int before = notifications;
    // Both counts must stand still: the unchanged address and key neither notify nor send a
    // request, so this call is no way to force a retry. That is what reconnect() is for.
    const int requests = peer.requestCount();
    runTask(provider->setRemoteUrl(peerUrl(), std::nullopt));
    EXPECT_EQ(notifications, before);
    EXPECT_EQ(peer.requestCount(), requests);
}

TEST_F(ServerProviderTest, FallenBackItAsksAgainQuietlyAndTakesTheRemoteBackOnceItAnswers)
{
    peer.answer("GET", QStringLiteral("/admin/api/status"), HttpAnswer::json("{}", 503));
    prefs.store.setValue(ServerProvider::kModeKey, QStringLiteral("remote"));
    prefs.store.setValue(ServerProvider::kRemoteUrlKey, peerUrl());
    // The settings are stored before the provider is built, so the fall back happens within
    // initialize(), and 10 ms between retries lets several rounds pass quickly.
    auto provider = makeProvider(false, /*retryMs=*/10);
    runTask(provider->initialize({}, nullptr));
    EXPECT_EQ(provider->reach(), ServerReach::fallback);
    EXPECT_FALSE(provider->isRemoteConnected());

    // Still down: asked again and again, and nobody hears of it.
    const int notified = notifications;
    const qsizetype logged = lines.size();
    const int created = localsCreated;
    // Three further requests show that the retry keeps running. Only then do the unchanged counts
    // mean that it runs quietly.
    ASSERT_TRUE(peer.waitForRequests(peer.requestCount() + 3));
    EXPECT_EQ(notifications, notified);
    // On a failure the lines past the old count are printed, which shows what the retry wrote.
    EXPECT_EQ(lines.size(), logged) << lines.mid(logged).join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(localsCreated, created) << "the server standing in stays";
    EXPECT_EQ(provider->reach(), ServerReach::fallback);

    // Up again: taken back at the next round, and the listeners hear once.
    peer.answer("GET", QStringLiteral("/admin/api/status"), HttpAnswer::json("{}"));
    // A request seen by the peer does not mean the provider has taken in the answer, so the reach
    // itself is checked each round. The loop ends after at most 200 rounds of 50 ms, about ten
    // seconds.
    for (int i = 0; i < 200 && provider->reach() != ServerReach::remote; ++i)
        peer.waitForRequests(peer.requestCount() + 1, 50);
    EXPECT_EQ(provider->reach(), ServerReach::remote);
    EXPECT_NE(dynamic_cast<RemoteServerClient*>(&ServerProviderTestAccess::server(*provider)), nullptr);
    EXPECT_FALSE(provider->connectionError().has_value());
    EXPECT_EQ(notifications, notified + 1);
    // The one local server that stood in is let go when the remote is taken back.
    EXPECT_EQ(disposed, 1);
}

TEST_F(ServerProviderTest, StandaloneFailureLeavesNoServer)
{
    // With the built-in server failing there is nothing left to fall back to, so hasServer() is
    // false and the error carries the local failure's own text.
    auto provider = makeProvider(/*localFails=*/true);
    runTask(provider->initialize({}, nullptr));
    EXPECT_FALSE(provider->hasServer());
    EXPECT_EQ(provider->connectionError(), QStringLiteral("local broke"));
}

TEST_F(ServerProviderTest, PlainStoredKeyStillReadAndMovedAtStart)
{
    // The stored state is that of an older installation: the key lies beside the address in plain
    // preferences, and the keyring holds nothing.
    prefs.store.setValue(ServerProvider::kModeKey, QStringLiteral("remote"));
    prefs.store.setValue(ServerProvider::kRemoteUrlKey, peerUrl());
    prefs.store.setValue(ServerProvider::kApiKeyKey, QStringLiteral("old"));
    auto provider = makeProvider();
    runTask(provider->initialize({}, nullptr));
    EXPECT_EQ(provider->apiKey(), QStringLiteral("old"));
    // The moved key must already be on the first status request, not just on requests after the
    // move.
    EXPECT_EQ(peer.requestsTo(QStringLiteral("/admin/api/status")).value(0).header("X-API-Key"), "old");
    EXPECT_FALSE(prefs.store.contains(ServerProvider::kApiKeyKey));
    EXPECT_EQ(secrets.store.peek(ServerProvider::kApiKeyKey), QStringLiteral("old"));
    // A changed key goes straight to the keyring and must not bring the plain copy back.
    runTask(provider->setRemoteUrl(peerUrl(), QStringLiteral("new")));
    EXPECT_FALSE(prefs.store.contains(ServerProvider::kApiKeyKey));
    EXPECT_EQ(secrets.store.peek(ServerProvider::kApiKeyKey), QStringLiteral("new"));
}

// A keyring that answers at once that it holds no key, and then waits on its
// prompt to take the one an older version kept in clear: the server is asked
// with the clear copy meanwhile, and the copy leaves once the prompt is answered.
TEST_F(ServerProviderTest, APlainStoredKeyIsUsedWhileTheKeyringWaitsToTakeIt)
{
    class TakesOnlyOnceAnswered : public testing::HeldSecretStore
    {
    public:
        // Reads go to the in-memory store and answer at once, while writes keep the base class's
        // behaviour of waiting for answer(). A start that waited for the write would hang here.
        QCoro::Task<SecretRead> read(QString key) override { return MemorySecretStore::read(std::move(key)); }
    } keyring;
    SecretStore::setInstance(&keyring);
    prefs.store.setValue(ServerProvider::kModeKey, QStringLiteral("remote"));
    prefs.store.setValue(ServerProvider::kRemoteUrlKey, peerUrl());
    prefs.store.setValue(ServerProvider::kApiKeyKey, QStringLiteral("old"));
    auto provider = makeProvider();
    // Returns although the write is still pending, which is what lets the connection be checked
    // before the prompt is answered.
    runTask(provider->initialize({}, nullptr));
    EXPECT_TRUE(provider->isRemoteConnected());
    EXPECT_EQ(peer.requestsTo(QStringLiteral("/admin/api/status")).value(0).header("X-API-Key"), "old");
    EXPECT_EQ(keyring.waiting(), 1) << "the keyring was asked to take the key";
    EXPECT_EQ(prefs.store.getString(ServerProvider::kApiKeyKey), QStringLiteral("old")) << "not taken yet: it stays";

    // Lets the pending write finish. The plain copy is removed some time after that, so the loop
    // polls for up to 100 rounds of 10 ms, about a second.
    keyring.answer();
    for (int i = 0; i < 100 && prefs.store.contains(ServerProvider::kApiKeyKey); ++i)
        runTask([]() -> QCoro::Task<> { co_await QCoro::sleepFor(std::chrono::milliseconds(10)); }());
    EXPECT_FALSE(prefs.store.contains(ServerProvider::kApiKeyKey));
    EXPECT_EQ(keyring.peek(ServerProvider::kApiKeyKey), QStringLiteral("old"));
    // The local keyring is about to go out of scope, so the fixture's store is made current again
    // first.
    SecretStore::setInstance(&secrets.store);
}

// A key the keyring refuses: a remote server that needs it could not be
// reached after a restart, so nothing switches, nothing is stored, and the
// result says why; the same key kept later switches as usual.
TEST_F(ServerProviderTest, ARemoteKeyTheKeyringRefusesSwitchesNothing)
{
    testing::RefusingSecretStore refusing;
    // The store is looked up through the process-wide instance, so it is swapped before the
    // provider starts.
    SecretStore::setInstance(&refusing);
    auto provider = makeProvider();
    runTask(provider->initialize({}, nullptr));
    const int before = notifications;
    const int created = localsCreated;

    // The result converts to false when the key was not kept, and its reason is the text for the
    // user. A caller that drops the result would not learn that nothing was switched.
    const SecretWriteResult kept = runTask(provider->setRemoteUrl(peerUrl(), QStringLiteral("k1")));
    EXPECT_FALSE(kept);
    EXPECT_EQ(kept.reason, kNoKeyringMessage);
    EXPECT_EQ(provider->mode(), ServerMode::standalone);
    EXPECT_EQ(provider->remoteUrl(), std::nullopt);
    EXPECT_EQ(provider->apiKey(), std::nullopt);
    EXPECT_NE(dynamic_cast<FakeLocalServer*>(&ServerProviderTestAccess::server(*provider)), nullptr);
    EXPECT_EQ(localsCreated, created);
    EXPECT_EQ(notifications, before);
    EXPECT_FALSE(prefs.store.contains(ServerProvider::kModeKey));
    EXPECT_FALSE(prefs.store.contains(ServerProvider::kRemoteUrlKey));
    // No request at all: the keyring is asked before the server, so a refused key is not sent out
    // either.
    EXPECT_EQ(peer.requestCount(), 0);

    // Connect again with a keyring that keeps it.
    SecretStore::setInstance(&secrets.store);
    // The refused attempt must leave nothing behind that makes this call look like an unchanged
    // setting, which would be skipped.
    EXPECT_TRUE(runTask(provider->setRemoteUrl(peerUrl(), QStringLiteral("k1"))));
    EXPECT_EQ(provider->mode(), ServerMode::remote);
    EXPECT_EQ(secrets.store.peek(ServerProvider::kApiKeyKey), QStringLiteral("k1"));
    EXPECT_EQ(prefs.store.getString(ServerProvider::kModeKey), QStringLiteral("remote"));
}

// A key an older version left in plain preferences, which the keyring did
// not take at start, is written to the secret store before the plain copy
// goes, also when only the address changes.
TEST_F(ServerProviderTest, APlainStoredKeyIsKeptBeforeItsPlainCopyGoes)
{
    // A second address with the same key, so that the switch below changes the address alone.
    TestHttpPeer other;
    other.setFallback(HttpAnswer::json("{}"));
    prefs.store.setValue(ServerProvider::kModeKey, QStringLiteral("remote"));
    prefs.store.setValue(ServerProvider::kRemoteUrlKey, peerUrl());
    prefs.store.setValue(ServerProvider::kApiKeyKey, QStringLiteral("old"));
    testing::RefusingSecretStore refusing;
    SecretStore::setInstance(&refusing);
    auto provider = makeProvider();
    runTask(provider->initialize({}, nullptr));
    EXPECT_EQ(provider->apiKey(), QStringLiteral("old")) << "not taken, the plain copy is used";
    EXPECT_EQ(prefs.store.getString(ServerProvider::kApiKeyKey), QStringLiteral("old"));

    // The key is the same as before, yet it still has to be stored, because the keyring does not
    // hold it so far. The refusal stops the whole switch, address included.
    EXPECT_FALSE(runTask(provider->setRemoteUrl(other.baseUrl().toString(), QStringLiteral("old"))));
    EXPECT_EQ(prefs.store.getString(ServerProvider::kApiKeyKey), QStringLiteral("old")) << "refused: the copy stays";
    EXPECT_EQ(provider->remoteUrl(), peerUrl());

    SecretStore::setInstance(&secrets.store);
    // The same call with a willing keyring: the key is now held there, and only then may the plain
    // copy be gone.
    EXPECT_TRUE(runTask(provider->setRemoteUrl(other.baseUrl().toString(), QStringLiteral("old"))));
    EXPECT_FALSE(prefs.store.contains(ServerProvider::kApiKeyKey));
    EXPECT_EQ(secrets.store.peek(ServerProvider::kApiKeyKey), QStringLiteral("old"));
}

// The remote server's key as the keyring answers at start: held, it is sent;
// none stored, the server is asked without one; not read, the server is not
// asked at all, the problem is named, no quiet retry runs, and a reconnect
// asks the keyring again before the server.
TEST_F(ServerProviderTest, AKeyTheKeyringDidNotGiveIsNoMissingKeyAndReconnectReadsItFirst)
{
    // One answer of the keyring at start and what follows from it. The problem is compared only
    // where the provider has fallen back; in the other rows its value plays no part.
    struct Case {
        const char* story;
        bool stored;
        bool locked;
        int asked;          // status requests at start
        QByteArray keySent; // on the first of them
        bool fallenBack;
        RemoteProblem problem;
    };
    const Case cases[] = {
        {"held", true, false, 1, "k1", false, RemoteProblem::unreachable},
        {"none stored", false, false, 1, "", false, RemoteProblem::unreachable},
        {"not read", true, true, 0, "", true, RemoteProblem::keyUnreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.story);
        // A fresh peer for each case, so its request counts start at zero.
        TestHttpPeer server;
        server.setFallback(HttpAnswer::json("{}"));
        testing::LockedSecretStore keyring;
        SecretStore::setInstance(&keyring);
        // The qualified call goes to the in-memory base class directly, past anything the locking
        // store overrides. The lock is set afterwards, so the key is present but cannot be read.
        if (c.stored)
            runTask(keyring.MemorySecretStore::write(ServerProvider::kApiKeyKey, QStringLiteral("k1")));
        keyring.locked = c.locked;
        prefs.store.setValue(ServerProvider::kModeKey, QStringLiteral("remote"));
        prefs.store.setValue(ServerProvider::kRemoteUrlKey, server.baseUrl().toString());
        lines.clear();
        auto provider = makeProvider(false, /*retryMs=*/10);
        runTask(provider->initialize({}, nullptr));

        EXPECT_EQ(server.requestsTo(QStringLiteral("/admin/api/status")).size(), c.asked);
        // For "none stored" the expected header is empty, so the server is asked but without a
        // key.
        if (c.asked > 0)
            EXPECT_EQ(server.requestsTo(QStringLiteral("/admin/api/status"))[0].header("X-API-Key"), c.keySent);
        EXPECT_EQ(provider->reach() == ServerReach::fallback, c.fallenBack);
        if (!c.fallenBack) {
            // The keyring ends with this round of the loop, so the fixture's store is made current
            // again before leaving it early.
            SecretStore::setInstance(&secrets.store);
            continue;
        }
        EXPECT_EQ(provider->connectionProblem(), c.problem);
        EXPECT_EQ(provider->connectionError(),
                  secretUnreadableText(QStringLiteral("the remote server's key"), kKeyringLockedMessage));
        EXPECT_TRUE(lines.join(QLatin1Char('\n')).contains(QStringLiteral("Remote server not asked")));
        EXPECT_EQ(keyring.peek(ServerProvider::kApiKeyKey), QStringLiteral("k1")) << "the stored key stays";
        // No quiet retry: it would ask the server without its key.
        EXPECT_FALSE(server.waitForRequests(1, 200));

        // Still locked: read again, still not asked.
        const int reads = keyring.reads;
        runTask(provider->reconnect());
        EXPECT_EQ(keyring.reads, reads + 1);
        EXPECT_EQ(provider->connectionProblem(), RemoteProblem::keyUnreadable);
        EXPECT_TRUE(server.requestsTo(QStringLiteral("/admin/api/status")).isEmpty());

        // Unlocked: the keyring gives the key and the server is asked with it.
        keyring.locked = false;
        runTask(provider->reconnect());
        EXPECT_EQ(provider->reach(), ServerReach::remote);
        // Exactly one status request over the whole case: neither the start nor the locked
        // reconnect sent one.
        ASSERT_EQ(server.requestsTo(QStringLiteral("/admin/api/status")).size(), 1);
        EXPECT_EQ(server.requestsTo(QStringLiteral("/admin/api/status"))[0].header("X-API-Key"), "k1");
        EXPECT_EQ(provider->apiKey(), QStringLiteral("k1"));
        // The provider goes while the keyring it read from is still the current store; then the
        // fixture's store takes its place.
        provider.reset();
        SecretStore::setInstance(&secrets.store);
    }
}

// A key not read at start is read again once the keyring answers another reader.
TEST_F(ServerProviderTest, AKeyNotReadIsReadOnceTheKeyringAnswersSomeoneElse)
{
    testing::LockedSecretStore keyring;
    SecretStore::setInstance(&keyring);
    // Written past the lock as above, so that the key exists and the start fails on reading it,
    // not on its absence.
    runTask(keyring.MemorySecretStore::write(ServerProvider::kApiKeyKey, QStringLiteral("k1")));
    keyring.locked = true;
    prefs.store.setValue(ServerProvider::kModeKey, QStringLiteral("remote"));
    prefs.store.setValue(ServerProvider::kRemoteUrlKey, peerUrl());
    auto provider = makeProvider();
    runTask(provider->initialize({}, nullptr));
    ASSERT_EQ(provider->connectionProblem(), RemoteProblem::keyUnreadable);

    keyring.locked = false;
    // The user asks for another secret, which the keyring gives: it is open.
    runTask(keyring.MemorySecretStore::write(QStringLiteral("wifi_password"), QStringLiteral("w")));
    keyring.askAgain();
    // Only this read of an unrelated secret takes place; the test calls neither reconnect() nor a
    // switch. The provider has to notice by itself that the keyring answers again.
    runTask(readSecret(keyring, QStringLiteral("wifi_password"), QStringLiteral("the Wi-Fi password")));
    ASSERT_TRUE(peer.waitForRequests(1));
    // The first status request has arrived, but its answer may still be on the way. Each round
    // gives it up to 50 ms more, for at most 100 rounds.
    for (int i = 0; i < 100 && provider->reach() != ServerReach::remote; ++i)
        peer.waitForRequests(peer.requestCount() + 1, 50);
    EXPECT_EQ(provider->reach(), ServerReach::remote);
    EXPECT_EQ(peer.requestsTo(QStringLiteral("/admin/api/status")).value(0).header("X-API-Key"), "k1");
    provider.reset();
    SecretStore::setInstance(&secrets.store);
}

// A 401 or 403 at connecting is the server refusing the key, not a server out of reach.
TEST_F(ServerProviderTest, A401Or403IsTheServerRefusingTheKey)
{
    for (const int status : {401, 403}) {
        SCOPED_TRACE(status);
        TestHttpPeer server;
        // Set as the fallback answer, so every path of this server refuses the key, as a server
        // with another key would.
        server.setFallback(HttpAnswer::json(R"({"error": "api_key_invalid"})", status));
        prefs.store.setValue(ServerProvider::kModeKey, QStringLiteral("remote"));
        prefs.store.setValue(ServerProvider::kRemoteUrlKey, server.baseUrl().toString());
        runTask(secrets.store.write(ServerProvider::kApiKeyKey, QStringLiteral("stale")));
        auto provider = makeProvider();
        runTask(provider->initialize({}, nullptr));
        // A refused key also leads to the fallback; it is connectionProblem() that separates it
        // from a server that did not answer.
        EXPECT_EQ(provider->reach(), ServerReach::fallback);
        EXPECT_EQ(provider->connectionProblem(), RemoteProblem::keyRefused);
        EXPECT_EQ(provider->connectionError(), QStringLiteral("The remote photo server at %1 refused the key it was "
                                                              "sent (%2).")
                                                   .arg(server.baseUrl().toString())
                                                   .arg(status));
        // The same body and status must read alike in the probe, so the connection test and the
        // real connection do not disagree about the key.
        EXPECT_EQ(ServerProvider::probeOutcomeFrom(R"({"error": "api_key_invalid"})", status), ProbeOutcome::wrongKey);
    }
}

TEST_F(ServerProviderTest, PushesDisplaySettingsOfEveryFrameAndCountsFailures)
{
    FakeClock clock;
    FrameManager frames(clock);
    for (const char* id : {"f1", "f2", "f3"}) {
        FrameConfig frame;
        frame.id = QString::fromLatin1(id);
        runTask(frames.addFrame(frame));
    }
    // Only the second of three frames fails, which shows that the push goes on to f3 after an
    // error.
    peer.answer("PUT", QStringLiteral("/admin/api/frames/f2"), HttpAnswer::json("{}", 500));
    auto provider = makeProvider();
    // The start is standalone, so nothing is pushed yet. The frames handed over here are sent by
    // the switch that follows.
    runTask(provider->initialize({}, &frames));
    runTask(provider->setRemoteUrl(peerUrl(), std::nullopt));
    // A frame that could not be pushed does not spoil the connection. It is only logged, and the
    // summary counts two of three.
    EXPECT_FALSE(provider->connectionError().has_value());
    EXPECT_EQ(peer.requestsTo(QStringLiteral("/admin/api/frames/f1")).size(), 1);
    EXPECT_EQ(peer.requestsTo(QStringLiteral("/admin/api/frames/f3")).size(), 1);
    EXPECT_TRUE(lines.contains(
        QStringLiteral("[ServerProvider] Synced display settings for 2/3 frame(s) to remote on connect")));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& line) {
        return line.startsWith(QStringLiteral("[ServerProvider] Failed to sync frame f2 to remote: "));
    }));
}

TEST_F(ServerProviderTest, OverlappingSwitchesEndOnTheLastChoice)
{
    // The first switch is still waiting for a slow remote when the second one
    // runs; its late answer must not replace what the second one chose.
    TestHttpPeer other;
    other.setFallback(HttpAnswer::json("{}"));
    struct Case {
        const char* name;
        bool secondRemote;
    };
    const Case cases[] = {{"then standalone", false}, {"then another remote", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The delay holds for one status request only, so just the first switch is slow.
        peer.answerOnce("GET", QStringLiteral("/admin/api/status"), HttpAnswer::json("{}").withDelay(300));
        auto provider = makeProvider();
        runTask(provider->initialize({}, nullptr));
        // A QCoro task runs up to its first wait as soon as it is called, so this switch is
        // already under way when the next one starts.
        auto slow = provider->setRemoteUrl(peerUrl(), QStringLiteral("slow"));
        if (c.secondRemote)
            runTask(provider->setRemoteUrl(other.baseUrl().toString(), QStringLiteral("fast")));
        else
            runTask(provider->setStandalone());
        // The overtaken switch is run to its end before anything is checked; otherwise its late
        // answer could arrive after the test and go unseen.
        runTask(std::move(slow));

        ASSERT_TRUE(provider->hasServer());
        EXPECT_FALSE(provider->connectionError().has_value());
        if (c.secondRemote) {
            EXPECT_EQ(provider->mode(), ServerMode::remote);
            EXPECT_EQ(provider->remoteUrl(), other.baseUrl().toString());
            auto* client = dynamic_cast<RemoteServerClient*>(&ServerProviderTestAccess::server(*provider));
            ASSERT_NE(client, nullptr);
            // The mode and the address could be right while the client still talks to the first
            // server, so the client's own address is compared too.
            EXPECT_EQ(client->baseUrl(), other.baseUrl().toString());
        } else {
            EXPECT_EQ(provider->mode(), ServerMode::standalone);
            EXPECT_NE(dynamic_cast<FakeLocalServer*>(&ServerProviderTestAccess::server(*provider)), nullptr);
        }
    }
}

TEST_F(ServerProviderTest, ProbeOutcomesAgainstAPeer)
{
    // One answer to the status request and the outcome the probe has to draw from it.
    struct Case {
        const char* name;
        HttpAnswer answer;
        ProbeOutcome outcome;
    };
    // The body decides between the two key outcomes: "api_key_invalid" with 401 or 403 means a
    // wrong key, and any other body here, even an empty or unreadable one, means that a key is
    // needed. The time-out row answers after 2000 ms, well past the probe's 300 ms.
    const Case cases[] = {
        {"200", HttpAnswer::json(R"({"is_running":true})"), ProbeOutcome::ok},
        {"401 invalid", HttpAnswer::json(R"({"error":"api_key_invalid"})", 401), ProbeOutcome::wrongKey},
        {"401 other", HttpAnswer::json(R"({"error":"api_key_required"})", 401), ProbeOutcome::needsKey},
        {"401 empty", HttpAnswer::text("", 401), ProbeOutcome::needsKey},
        {"401 not json", HttpAnswer::text("nope", 401), ProbeOutcome::needsKey},
        {"403: the key refused as a 401 does", HttpAnswer::json("{}", 403), ProbeOutcome::needsKey},
        {"403 invalid", HttpAnswer::json(R"({"error":"api_key_invalid"})", 403), ProbeOutcome::wrongKey},
        {"500", HttpAnswer::json("{}", 500), ProbeOutcome::unreachable},
        {"time-out", HttpAnswer::json("{}").withDelay(2000), ProbeOutcome::unreachable},
        // 60 MB of zeros in a 60 KB gzip: no whole, empty "ok".
        {"a compressed bomb",
         HttpAnswer::bytes(testing::gzipOfZeros(60LL * 1024 * 1024), "application/json")
             .withHeader("Content-Encoding", "gzip"),
         ProbeOutcome::unreachable},
    };
    // Not initialized on purpose of the checks below: a probe needs neither a current server nor
    // stored settings.
    auto provider = makeProvider();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clearRequests();
        // Answers a single request. A probe that asked twice would get the fallback answer the
        // second time and fail the count below.
        peer.answerOnce("GET", QStringLiteral("/admin/api/status"), c.answer);
        // Blanks and trailing slashes around the address and blanks around the key are dropped.
        // The path must come out as /admin/api/status without doubled slashes, and " key " is sent
        // as "key".
        const ProbeOutcome outcome = runTask(
            provider->probeRemote(QStringLiteral("  ") + peerUrl() + QStringLiteral("///  "), QStringLiteral(" key ")));
        EXPECT_EQ(outcome, c.outcome);
        ASSERT_EQ(peer.requestCount(), 1);
        EXPECT_EQ(peer.lastRequest().path, QStringLiteral("/admin/api/status"));
        EXPECT_EQ(peer.lastRequest().header("X-API-Key"), "key");
    }

    peer.clearRequests();
    peer.answerOnce("GET", QStringLiteral("/admin/api/status"), HttpAnswer::json("{}"));
    // A key of blanks only is trimmed to nothing and counts as no key, so the header is left out
    // or empty.
    runTask(provider->probeRemote(peerUrl(), QStringLiteral("  ")));
    ASSERT_EQ(peer.requestCount(), 1);
    EXPECT_TRUE(peer.lastRequest().header("X-API-Key").isEmpty());

    // Text that is no address gives an ordinary outcome instead of an exception.
    EXPECT_EQ(runTask(provider->probeRemote(QStringLiteral("not a url"), std::nullopt)), ProbeOutcome::unreachable);
}

// The probe (the quiet retry's and Test connection's) reads no more of an
// answer than a status holds, ends at its deadline however the bytes come, and
// sends the key nowhere but the address given.
TEST_F(ServerProviderTest, TheProbeIsBoundedAndKeepsTheKeyToItsAddress)
{
    auto provider = makeProvider();
    // Once without a stated length and once with a huge one, so the limit has to hold both for the
    // bytes counted and for the length announced.
    for (const auto head :
         {testing::EndlessAnswerServer::Head::noLength, testing::EndlessAnswerServer::Head::hugeLength}) {
        testing::EndlessAnswerServer endless(head);
        EXPECT_EQ(runTask(provider->probeRemote(endless.base(), QStringLiteral("k"))), ProbeOutcome::unreachable);
        EXPECT_TRUE(endless.tookNoMoreThan(kJsonAnswerLimit)) << endless.taken();
    }

    // A byte every 20 ms keeps Qt's idle bound from firing; the probe's 300 ms still ends it.
    const testing::TricklingServer trickling("{", 20);
    EXPECT_EQ(runTask(provider->probeRemote(trickling.base(), QStringLiteral("k")), 3000), ProbeOutcome::unreachable);

    TestHttpPeer elsewhere;
    elsewhere.setFallback(HttpAnswer::json(R"({"is_running":true})"));
    // The target would answer with a perfectly good status, so a probe that followed the redirect
    // would report ok and show up in the target's request count.
    peer.answer("GET", QStringLiteral("/admin/api/status"),
                HttpAnswer::text("", 302).withHeader("Location", elsewhere.url("/admin/api/status").toEncoded()));
    EXPECT_EQ(runTask(provider->probeRemote(peerUrl(), QStringLiteral("secret"))), ProbeOutcome::redirected);
    EXPECT_EQ(elsewhere.requestCount(), 0) << "the key reached another host";
    EXPECT_TRUE(ServerProvider::probeOutcomeCopy(ProbeOutcome::redirected).contains(QStringLiteral("another server")));
}

// An answer past its cap or deadline, or sent on to another host, is a server
// not reached: the provider falls back with the reason and asks again later.
TEST_F(ServerProviderTest, ARemoteServerWhoseAnswerHasNoBoundIsNotReached)
{
    // Declared outside the loop, because the bytes it handed out are checked after the provider
    // that read them is gone.
    testing::EndlessAnswerServer endless;
    TestHttpPeer elsewhere;
    elsewhere.setFallback(HttpAnswer::json(R"({"is_running":true})"));
    struct Case {
        const char* name;
        QString address;
        QString reason;
    };
    peer.answer("GET", QStringLiteral("/admin/api/status"),
                HttpAnswer::text("", 302).withHeader("Location", elsewhere.url("/admin/api/status").toEncoded()));
    const Case cases[] = {
        {"endless", endless.base(), QStringLiteral("is larger than 8 MB")},
        {"redirected", peerUrl(), QStringLiteral("Redirected to ") + elsewhere.baseUrl().toString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefs.store.setValue(ServerProvider::kModeKey, QStringLiteral("remote"));
        prefs.store.setValue(ServerProvider::kRemoteUrlKey, c.address);
        runTask(secrets.store.write(ServerProvider::kApiKeyKey, QStringLiteral("secret")));
        lines.clear();
        // The long retry keeps a second attempt out of the test. It would add to the bytes counted
        // for the endless server.
        auto provider = makeProvider(false, /*retryMs=*/60000);
        runTask(provider->initialize({}, nullptr));
        EXPECT_EQ(provider->reach(), ServerReach::fallback);
        ASSERT_TRUE(provider->connectionError().has_value());
        // Only the telling part of the message is compared; the text around it is left open.
        EXPECT_TRUE(provider->connectionError()->contains(c.reason)) << provider->connectionError()->toStdString();
        EXPECT_TRUE(lines.contains(QStringLiteral("[ServerProvider] Falling back to standalone mode")));
    }
    EXPECT_TRUE(endless.tookNoMoreThan(kJsonAnswerLimit)) << endless.taken();
    EXPECT_EQ(elsewhere.requestCount(), 0) << "the key reached another host";
}

// A request of the connected server that finds it gone moves the provider to
// its fallback as a failed start does, once however many requests failed with
// it; a status the server chose moves nothing.
TEST_F(ServerProviderTest, ARequestThatFindsTheServerGoneFallsBackOnceAndAStatusDoesNot)
{
    prefs.store.setValue(ServerProvider::kModeKey, QStringLiteral("remote"));
    prefs.store.setValue(ServerProvider::kRemoteUrlKey, peerUrl());
    auto provider = makeProvider(false, /*retryMs=*/60000);
    runTask(provider->initialize({}, nullptr));
    ASSERT_EQ(provider->reach(), ServerReach::remote);
    // The provider reacts to a failed request outside the request itself. Running the event loop
    // for 50 ms gives that reaction its chance, also where the test expects none.
    const auto settle = [] {
        runTask([]() -> QCoro::Task<> { co_await QCoro::sleepFor(std::chrono::milliseconds(50)); }());
    };

    // A 500 is an answer, so the server is there. The request fails for its caller, and the
    // provider stays connected.
    peer.answer("GET", QStringLiteral("/admin/api/frames"), HttpAnswer::json("{}", 500));
    EXPECT_THROW(runTask(ServerProviderTestAccess::server(*provider).getFrames()), ServerError);
    settle();
    EXPECT_EQ(provider->reach(), ServerReach::remote);

    const int notified = notifications;
    // The address is noted while the peer still runs, since the error text is compared with it
    // after the stop.
    const QString address = peerUrl();
    lines.clear();
    peer.stop();
    ServerInterface& server = ServerProviderTestAccess::server(*provider);
    // Both requests are begun before either is awaited, so they fail against the same client and
    // each could report the loss.
    QCoro::Task<QList<FrameConfig>> first = server.getFrames();
    QCoro::Task<QList<ImageSourceConfig>> second = server.getSources();
    EXPECT_THROW(runTask(std::move(first)), ServerUnreachedError);
    EXPECT_THROW(runTask(std::move(second)), ServerUnreachedError);
    settle();
    EXPECT_EQ(provider->reach(), ServerReach::fallback);
    ASSERT_TRUE(provider->connectionError().has_value());
    EXPECT_TRUE(
        provider->connectionError()->startsWith(QStringLiteral("Lost the connection to the server at ") + address));
    // Two failed requests, yet one error line, one fall back and one notification.
    EXPECT_EQ(lines.filter(QStringLiteral("[ServerProvider] Connection error: Lost the connection")).size(), 1);
    EXPECT_EQ(lines.filter(QStringLiteral("[ServerProvider] Falling back to standalone mode")).size(), 1);
    EXPECT_EQ(notifications, notified + 1);
    // The provider is asked for its server again, because the reference taken above named the
    // remote client that has been replaced.
    EXPECT_NE(dynamic_cast<FakeLocalServer*>(&ServerProviderTestAccess::server(*provider)), nullptr);
}

TEST(ServerProviderCopy, OutcomeTexts)
{
    // These texts are shown to the user, so they are compared word for word where no part of them
    // varies.
    EXPECT_EQ(ServerProvider::probeOutcomeCopy(ProbeOutcome::ok), QStringLiteral("✓ Connected successfully!"));
    EXPECT_EQ(ServerProvider::probeOutcomeCopy(ProbeOutcome::needsKey, 8080),
              QStringLiteral("This server needs its key. Copy it from the server log (the \"Server key\" line) or "
                             "from http://localhost:8080/pair on that machine."));
    // Without a port the text keeps the word PORT in its place, where the call above puts 8080.
    EXPECT_TRUE(
        ServerProvider::probeOutcomeCopy(ProbeOutcome::needsKey).contains(QStringLiteral("localhost:PORT/pair")));
    EXPECT_EQ(ServerProvider::probeOutcomeCopy(ProbeOutcome::wrongKey),
              QStringLiteral("That key doesn't match this server. Check the server log or its /pair page."));
    EXPECT_EQ(ServerProvider::probeOutcomeCopy(ProbeOutcome::unreachable),
              QStringLiteral("Couldn't reach a Tavelo server at that address. Check the URL and that your server "
                             "is running."));
}

} // namespace
} // namespace tavelo
