/*
 * Drives GooglePhotosSource through sign-in, token renewal, picking, paging, downloads and
 * sign-out against local servers, with in-memory stores and a fake clock. The fixture points every
 * service host at one recording peer and gives the source a Browser that plays the user's part in
 * the redirect. A test that needs a token signs in first, and one that needs photos then opens the
 * picker and fetches the selection, because each step uses what the one before it left. Results
 * are judged by return values, by the requests the peer recorded and by what remains in the
 * preferences, the secret store, the log and the cache folder.
 */
#include "tavelo_desktop/services/image_sources/google_photos_source.h"

#include "tavelo_desktop/services/image_sources/oauth_redirect_listener.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/endless_answer_server.h"
#include "tests/support/image_sources_test_support.h"
#include "tests/support/raw_answer_server.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/trickling_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

using testing::failureOf;
using testing::LogRecorder;

const QString kClientSecret = QStringLiteral("GOCSPX-abcdefghijklmnopqrstuvwxyz12");

// Keeps the order of the query and any repeated key, so a comparison with a QStringList pins the
// sequence of the parameters and also fails on one too many.
QStringList queryKeys(const QUrlQuery& query)
{
    QStringList keys;
    for (const auto& [key, value] : query.queryItems())
        keys << key;
    return keys;
}

// A form body has the same key=value&key=value shape as a URL query, so the query parser can read
// it.
QUrlQuery formOf(const RecordedRequest& request) { return QUrlQuery(QString::fromUtf8(request.body)); }

// Full decoding undoes the percent escapes, so a redirect_uri sent as http%3A%2F%2F... compares as
// plain text. A missing key yields an empty string, the same as an empty value; queryKeys tells
// the two apart.
QString formValue(const RecordedRequest& request, const QString& key)
{
    return formOf(request).queryItemValue(key, QUrl::FullyDecoded);
}

// Stands in for the user's browser: records every address it is asked to
// open and, for the sign-in page, makes the visits of its script to the
// loopback listener one after another, as real HTTP requests. "{state}" in a
// visit becomes the state of the sign-in page.
class Browser
{
public:
    struct Page {
        int status = 0;
        QByteArray body;
    };

    // Serves as the source's openUrl callback. Only the sign-in path starts the script; any other
    // address, such as the picker page, is just recorded and reported as opened. An address is
    // recorded even when failOpen makes the call fail.
    bool open(const QUrl& url)
    {
        opened << url;
        if (failOpen)
            return false;
        if (url.path().endsWith(QStringLiteral("/o/oauth2/v2/auth"))) {
            const QUrlQuery query(url);
            // The port and the state must be known before the first visit, because visitNext
            // builds its address from both. Old visits are dropped so that waitForPages counts
            // this sign-in alone.
            redirectUri = QUrl(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
            state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
            visits.clear();
            // This only starts the first request. Its answer needs the event loop, so open returns
            // to the source before any visit has been answered.
            visitNext(0);
        }
        return true;
    }

    // The sign-in may return before the browser has read the last page.
    bool waitForPages()
    {
        QDeadlineTimer deadline(5000);
        // Sending and answering both happen on the event loop, so it has to be kept turning here.
        // An empty script is complete at once; otherwise the loop gives up after five seconds and
        // the size comparison returns false.
        while (visits.size() < script.size() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return visits.size() == script.size();
    }

    QList<QUrl> opened;
    QStringList script{QStringLiteral("/callback?code=code-1&state={state}")};
    QList<Page> visits; // what the listener answered to each visit of the script
    bool failOpen = false;
    QUrl redirectUri;
    QString state;

private:
    // Each visit starts only when the answer to the one before it is stored. So visits[i] always
    // belongs to script[i], and a stray request placed early in the script reaches the listener
    // before the real redirect.
    void visitNext(int index)
    {
        if (index >= script.size())
            return;
        QString target = script[index];
        // Escaping keeps a character such as & or + in the state from changing the meaning of the
        // query.
        target.replace(QStringLiteral("{state}"), QString::fromLatin1(QUrl::toPercentEncoding(state)));
        // The redirect address names localhost, but the visit goes to the IPv4 loopback address
        // directly, so it does not depend on how the name resolves. Only the port is taken from
        // the redirect address.
        const QUrl url(QStringLiteral("http://127.0.0.1:") + QString::number(redirectUri.port()) + target);
        QNetworkReply* reply = _nam.get(QNetworkRequest(url));
        QObject::connect(reply, &QNetworkReply::finished, [this, reply, index] {
            // A failed request is recorded too. It has no status attribute, so toInt gives 0 and
            // the visit still counts for waitForPages.
            visits.append({reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()});
            reply->deleteLater();
            visitNext(index + 1);
        });
    }

    QNetworkAccessManager _nam;
};

// A fake of every Google service the source talks to: the token and
// user-info endpoints, the Picker API and the photo host, on one loopback peer.
class GooglePhotosSourceTest : public ::testing::Test
{
protected:
    GooglePhotosSourceTest()
    {
        // One endpoint serves two grants, told apart by grant_type. The sign-in answer leaves out
        // expires_in and the renewal answer leaves out refresh_token, so the source must assume a
        // lifetime in the first case and keep its old refresh token in the second.
        google.handle("POST", "/token", [this](const RecordedRequest& request) {
            if (tokenServerDown) {
                HttpAnswer drop;
                drop.dropConnection = true;
                return drop;
            }
            if (formValue(request, QStringLiteral("grant_type")) == QStringLiteral("refresh_token"))
                return HttpAnswer::json(R"({"access_token":"at-2","expires_in":1800})");
            return HttpAnswer::json(
                R"({"access_token":"at-1","refresh_token":"rt-1","scope":"photospicker.mediaitems.readonly"})");
        });
        google.answer("GET", "/oauth2/v2/userinfo", HttpAnswer::json(R"({"email":"ann@example.com"})"));
        google.answer("POST", "/v1/sessions",
                      HttpAnswer::json(R"({"id":"s-1","pickerUri":"https://photos.google.com/picker/s-1"})"));
        // By default the user has already finished picking. A test that needs an unfinished pick
        // puts a single other answer in front of this one.
        google.answer("GET", "/v1/sessions/s-1", HttpAnswer::json(R"({"id":"s-1","mediaItemsSet":true})"));
    }

    // Returned by value, so a test can change a field for one source without affecting the next.
    // The callback and the clock point into the fixture, so a source made from these settings must
    // not outlive it.
    GooglePhotosSettings settings()
    {
        GooglePhotosSettings s;
        s.authHost = google.baseUrl();
        s.tokenHost = google.baseUrl();
        s.apiHost = google.baseUrl();
        s.pickerHost = google.baseUrl();
        s.photoHost = google.baseUrl();
        // Port 0 lets the system choose a free port. Tests learn the real one from the
        // redirect_uri that the browser was given.
        s.redirectPort = 0;
        s.clientId = QStringLiteral("client-1");
        s.clientSecret = kClientSecret;
        s.cacheDir = cache.path();
        s.openUrl = [this](const QUrl& url) { return browser.open(url); };
        s.clock = &clock;
        return s;
    }

    // Runs the whole sign-in with the current browser script. This leaves a token request and a
    // user-info request on the peer, so tests that count requests either include them or clear the
    // list afterwards. A failed sign-in is reported, but the source is still returned.
    std::unique_ptr<GooglePhotosSource> signedIn()
    {
        auto source = std::make_unique<GooglePhotosSource>(settings());
        EXPECT_TRUE(runTask(source->authenticate()));
        return source;
    }

    // Media items "m0".."m<count-1>", 100 a page, a video where asked.
    void servePickedItems(int count, int videoAt = -1, int refusePage = -1)
    {
        google.handle("GET", "/v1/mediaItems", [this, count, videoAt, refusePage](const RecordedRequest& request) {
            const QString token = request.query.queryItemValue(QStringLiteral("pageToken"));
            // Page tokens are "p" and the page number, so "p2" reads as page 2 and a missing token
            // as page 0.
            const int page = token.isEmpty() ? 0 : token.mid(1).toInt();
            if (page == refusePage)
                return HttpAnswer::json(R"({"error":"busy"})", 503);
            Json items = Json::array();
            // The last page may be short: with 250 items, page 2 runs from 200 to min(250, 300)
            // and holds 50.
            for (int i = page * 100; i < std::min(count, page * 100 + 100); ++i) {
                Json file = {{"baseUrl", google.url(QStringLiteral("/photo/m%1").arg(i)).toString().toStdString()},
                             {"filename", QStringLiteral("IMG_%1.jpg").arg(i).toStdString()}};
                if (i == videoAt)
                    file["mimeType"] = "video/mp4";
                else if (i % 2 == 0)
                    file["mimeType"] = "image/jpeg"; // odd items carry no type and are listed
                items.push_back({{"id", QStringLiteral("m%1").arg(i).toStdString()},
                                 {"createTime", "2024-05-01T10:20:30Z"},
                                 {"mediaFile", file}});
            }
            Json answer = {{"pickedMediaItems", items}};
            // A token is sent only if items remain. With 250 items, pages 0 and 1 carry one, while
            // page 2 does not because 300 is not below 250. Exactly 100 items make a single page
            // with no empty one after it.
            if ((page + 1) * 100 < count)
                answer["nextPageToken"] = QStringLiteral("p%1").arg(page + 1).toStdString();
            return HttpAnswer::json(dumpJsonBytes(answer));
        });
    }

    // Builds a photo by hand, so a download can be tested without a picker session. The id decides
    // the cache file and the remote address decides where the bytes come from; all other fields
    // keep their defaults.
    static TaveloImageInfo picked(const QString& id, const QUrl& remote)
    {
        TaveloImageInfo info;
        info.id = id;
        info.source = QStringLiteral("google_photos");
        info.remoteUrl = remote.toString();
        return info;
    }

    bool tokenServerDown = false; // every try dropped: the client may retry once
    // Every source made within one test sees the same preferences and secrets. That is how a
    // second source can stand for a restarted program, and why loops over cases sign out at the
    // end of each round.
    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    TestHttpPeer google;
    // A new folder for each test, removed with the fixture, so no download can be answered from a
    // file that another test cached.
    QTemporaryDir cache;
    FakeClock clock;
    Browser browser;
    LogRecorder log;
};

TEST(GooglePhotosPkce, VerifierIsRandomBase64UrlAndChallengeIsItsSha256)
{
    // 32 bytes make 256 bits, which at 6 bits a character fill 43 base64 characters when the
    // padding is left off. That is the length of a SHA-256 challenge and also the shortest
    // verifier that PKCE allows.
    const QRegularExpression unpadded43(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    const QString first = GooglePhotosSource::generateCodeVerifier();
    const QString second = GooglePhotosSource::generateCodeVerifier();
    EXPECT_TRUE(unpadded43.match(first).hasMatch()) << first.toStdString();
    EXPECT_TRUE(unpadded43.match(second).hasMatch()) << second.toStdString();
    EXPECT_NE(first, second);
    EXPECT_TRUE(unpadded43.match(GooglePhotosSource::generateCodeChallenge(first)).hasMatch());
    // Known answer, computed independently of Qt.
    EXPECT_EQ(GooglePhotosSource::generateCodeChallenge(QStringLiteral("dBjftJeZ4CVP-mJ92K27uhbUJU9p1r0Q6ydZF9nuNRw")),
              QStringLiteral("z9NXTiBQFKAAdi01JeTfV1ArsBIJrznrPVM9xRxeobI"));
}

TEST_F(GooglePhotosSourceTest, FullSignInThroughTheLoopbackRedirect)
{
    // The OAuth client comes from the settings stores when the build gives none.
    GooglePhotosSettings s = settings();
    s.clientId.clear();
    s.clientSecret.clear();
    prefs.store.setValue(QStringLiteral("gp_picker_client_id"), QStringLiteral("client-1"));
    runTask(secrets.store.write(QStringLiteral("gp_picker_client_secret"), kClientSecret));
    // Earlier data kept a token in plain preferences.
    prefs.store.setValue(QStringLiteral("gp_picker_access_token"), QStringLiteral("old-plain"));
    GooglePhotosSource source(s);
    EXPECT_EQ(source.description(), QStringLiteral("Not connected"));

    // A stray page and a forged redirect come first: neither ends the sign-in.
    browser.script = {QStringLiteral("/favicon.ico"), QStringLiteral("/callback?code=forged&state=guess"),
                      QStringLiteral("/callback?code=code-1&state={state}")};
    ASSERT_TRUE(runTask(source.authenticate()));

    ASSERT_TRUE(browser.waitForPages());
    // The answers follow the script: an unknown path is 404, a redirect with the wrong state is
    // 400, and only the one that repeats the issued state is 200.
    EXPECT_EQ(browser.visits[0].status, 404);
    EXPECT_EQ(browser.visits[1].status, 400);
    EXPECT_EQ(browser.visits[2].status, 200);
    EXPECT_EQ(browser.visits[2].body, OAuthRedirectListener::successPage());

    ASSERT_EQ(browser.opened.size(), 1);
    const QUrl auth = browser.opened[0];
    EXPECT_EQ(auth.path(), QStringLiteral("/o/oauth2/v2/auth"));
    const QUrlQuery authQuery(auth);
    // The list is exact and ordered, so a parameter that is added, dropped or moved fails here.
    EXPECT_EQ(queryKeys(authQuery),
              (QStringList{"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                           "code_challenge_method", "access_type", "prompt", "state"}));
    const auto authValue = [&](const char* key) { return authQuery.queryItemValue(key, QUrl::FullyDecoded); };
    EXPECT_EQ(authValue("client_id"), QStringLiteral("client-1"));
    // The expected port is read from the same address, so this line pins only the scheme, the host
    // and the path. That the port really is the listener's is shown by the visits above, which
    // were answered there.
    EXPECT_EQ(authValue("redirect_uri"),
              QStringLiteral("http://localhost:%1/callback").arg(browser.redirectUri.port()));
    EXPECT_EQ(authValue("response_type"), QStringLiteral("code"));
    EXPECT_EQ(authValue("scope"), QStringLiteral("https://www.googleapis.com/auth/photospicker.mediaitems.readonly"));
    EXPECT_EQ(authValue("code_challenge_method"), QStringLiteral("S256"));
    // Offline access asks Google for a refresh token, and the consent prompt makes it hand one out
    // again to a user who has agreed before.
    EXPECT_EQ(authValue("access_type"), QStringLiteral("offline"));
    EXPECT_EQ(authValue("prompt"), QStringLiteral("consent"));
    // The test cannot know the value in advance, so it checks only a minimum length. That the
    // state is compared at all is shown by the 400 for the forged redirect.
    EXPECT_GE(authValue("state").size(), 16);

    const QList<RecordedRequest> exchanges = google.requestsTo(QStringLiteral("/token"));
    // Exactly one exchange, and below it carries "code-1": the code that came with the wrong state
    // never reached the token server.
    ASSERT_EQ(exchanges.size(), 1);
    const RecordedRequest& exchange = exchanges[0];
    EXPECT_EQ(exchange.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    EXPECT_EQ(queryKeys(formOf(exchange)),
              (QStringList{"client_id", "client_secret", "code", "code_verifier", "grant_type", "redirect_uri"}));
    EXPECT_EQ(formValue(exchange, "client_secret"), kClientSecret);
    EXPECT_EQ(formValue(exchange, "code"), QStringLiteral("code-1"));
    EXPECT_EQ(formValue(exchange, "grant_type"), QStringLiteral("authorization_code"));
    // OAuth requires the exchange to repeat the redirect address of the authorization request,
    // port included.
    EXPECT_EQ(formValue(exchange, "redirect_uri"), authValue("redirect_uri"));
    // Ties the two requests together: hashing the verifier sent now must give the challenge that
    // was sent through the browser earlier.
    EXPECT_EQ(GooglePhotosSource::generateCodeChallenge(formValue(exchange, "code_verifier")),
              authValue("code_challenge"));
    EXPECT_EQ(google.requestsTo(QStringLiteral("/oauth2/v2/userinfo")).value(0).header("Authorization"),
              QByteArray("Bearer at-1"));

    EXPECT_TRUE(source.isSignedIn());
    EXPECT_EQ(source.userEmail(), QStringLiteral("ann@example.com"));
    // No "expires_in": an hour.
    EXPECT_EQ(source.tokenExpiry(), clock.now().addSecs(3600));
    EXPECT_EQ(source.description(), QStringLiteral("No photos selected - click to pick"));
    // Signing in does not configure the source by itself. It counts as configured only once photos
    // have been selected, as the paging test shows.
    EXPECT_FALSE(source.isConfigured());

    // Tokens in the keychain only; the rest in the preferences.
    EXPECT_EQ(secrets.store.peek(QStringLiteral("gp_picker_access_token")), QStringLiteral("at-1"));
    EXPECT_EQ(secrets.store.peek(QStringLiteral("gp_picker_refresh_token")), QStringLiteral("rt-1"));
    // This key held "old-plain" before the sign-in, so the check proves that the old value was
    // removed and not merely that no new one was written.
    EXPECT_FALSE(prefs.store.contains(QStringLiteral("gp_picker_access_token")));
    EXPECT_FALSE(prefs.store.contains(QStringLiteral("gp_picker_refresh_token")));
    EXPECT_EQ(prefs.store.getString(QStringLiteral("gp_picker_user_email")), QStringLiteral("ann@example.com"));
    // The expiry is stored in milliseconds since the epoch, not in seconds.
    EXPECT_EQ(prefs.store.value(QStringLiteral("gp_picker_token_expiry")).toLongLong(),
              clock.now().addSecs(3600).toMSecsSinceEpoch());
    // The default of -1 separates a stored zero from a key that was never written.
    EXPECT_EQ(prefs.store.getInt(QStringLiteral("gp_picker_image_count"), -1), 0);
    for (const QString& line : log.lines) {
        for (const QString& secret : {QStringLiteral("at-1"), QStringLiteral("rt-1"), kClientSecret})
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    }

    // The listener is gone once the sign-in returned.
    QTcpSocket probe;
    // The port comes from the redirect address of this sign-in, so a listener left open would
    // accept the connection.
    probe.connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(browser.redirectUri.port()));
    EXPECT_FALSE(probe.waitForConnected(1000));
}

TEST_F(GooglePhotosSourceTest, RedirectsThatDoNotSignIn)
{
    // One redirect and its outcome: whether the token server refuses the code, the page the
    // browser must see, and the text that must be logged once.
    struct Case {
        const char* name;
        QString visit;
        bool refuseCode;
        QByteArray page;
        QString logged;
    };
    // The page depends on the redirect alone. Only a redirect that carries an error gets the
    // failure page; one without a code, or with a code that is later refused, still gets the
    // success page although authenticate returns false. The log shows the provider's text as sent,
    // while the page shows it escaped.
    const Case cases[] = {
        {"provider error, escaped on the page", QStringLiteral("/callback?error=%3Cb%3Edenied%3C%2Fb%3E&state={state}"),
         false, OAuthRedirectListener::failurePage(QStringLiteral("<b>denied</b>")),
         QStringLiteral("Auth error: <b>denied</b>")},
        {"neither code nor error", QStringLiteral("/callback?state={state}"), false,
         OAuthRedirectListener::successPage(), QStringLiteral("Auth error: null")},
        {"code refused by the token server", QStringLiteral("/callback?code=bad&state={state}"), true,
         OAuthRedirectListener::successPage(), QStringLiteral(R"(Token exchange failed: {"error":"invalid_grant"})")},
    };
    // The loop compares the served page with the output of this same function and would not notice
    // missing escapes, so the function is checked on its own first.
    EXPECT_TRUE(
        OAuthRedirectListener::failurePage(QStringLiteral("<b>denied</b>")).contains("&lt;b&gt;denied&lt;/b&gt;"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer and the log are shared by all cases, so both are emptied to make the counts
        // below belong to one case.
        google.clearRequests();
        log.lines.clear();
        if (c.refuseCode)
            google.answerOnce("POST", "/token", HttpAnswer::json(R"({"error":"invalid_grant"})", 400));
        browser.script = {c.visit};
        GooglePhotosSource source(settings());
        EXPECT_FALSE(runTask(source.authenticate()));
        ASSERT_TRUE(browser.waitForPages());
        EXPECT_EQ(browser.visits[0].status, 200);
        EXPECT_EQ(browser.visits[0].body, c.page);
        EXPECT_EQ(log.count(c.logged), 1) << log.lines.join('\n').toStdString();
        // Only the case with a code reaches the token server. The other two must end without any
        // exchange.
        EXPECT_EQ(google.requestsTo(QStringLiteral("/token")).size(), c.refuseCode ? 1 : 0);
        EXPECT_FALSE(source.isSignedIn());
        EXPECT_FALSE(secrets.store.peek(QStringLiteral("gp_picker_access_token")));
    }
}

TEST_F(GooglePhotosSourceTest, SignInFailuresBeforeAndWhileWaiting)
{
    // The port is taken: the binding error reaches the caller, no browser opens.
    QTcpServer taken;
    // The socket holds its port until the end of the test, so the source cannot bind it.
    ASSERT_TRUE(taken.listen(QHostAddress(QHostAddress::LocalHost), 0));
    GooglePhotosSettings busy = settings();
    busy.redirectPort = taken.serverPort();
    GooglePhotosSource onBusyPort(busy);
    // A failure to set up the sign-in, here the port and next the browser, is thrown to the
    // caller. A sign-in that starts but does not succeed returns false.
    EXPECT_THROW(runTask(onBusyPort.authenticate()), ImageSourceError);
    EXPECT_TRUE(browser.opened.isEmpty());

    // No browser.
    browser.failOpen = true;
    GooglePhotosSource noBrowser(settings());
    EXPECT_EQ(failureOf(noBrowser.authenticate()), QStringLiteral("Could not open browser for authentication"));

    // Nobody comes back: the wait ends, the listener closes.
    browser.failOpen = false;
    // With an empty script the browser opens the page but never calls back, so only the time limit
    // can end the wait.
    browser.script.clear();
    GooglePhotosSettings quick = settings();
    // The fake clock is not moved in this test, so the limit has to run in real time; 200 ms keeps
    // the test short.
    quick.signInTimeoutMs = 200;
    GooglePhotosSource abandoned(quick);
    EXPECT_FALSE(runTask(abandoned.authenticate()));
    EXPECT_EQ(log.count(QStringLiteral("Auth failed: Authentication timed out")), 1);
    QTcpSocket probe;
    probe.connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(browser.redirectUri.port()));
    EXPECT_FALSE(probe.waitForConnected(1000));
    EXPECT_TRUE(google.requestsTo(QStringLiteral("/token")).isEmpty());
}

TEST_F(GooglePhotosSourceTest, TokenIsRenewedWithinFiveMinutesOfExpiryAndARefusalSignsOut)
{
    auto source = signedIn();
    // Looks up the newest session request at each call, so it must run after the
    // createPickerSession it is meant to check.
    const auto sessionBearer = [&] {
        return google.requestsTo(QStringLiteral("/v1/sessions")).last().header("Authorization");
    };

    // The token lasts 3600 seconds, so 301 remain, one more than five minutes. It is used as it
    // is, and the only token request is still that of the sign-in.
    clock.advanceSeconds(3600 - 301);
    ASSERT_TRUE(runTask(source->createPickerSession()));
    EXPECT_EQ(sessionBearer(), QByteArray("Bearer at-1"));
    EXPECT_EQ(google.requestsTo(QStringLiteral("/token")).size(), 1);

    // Now 299 seconds remain and the token is renewed before the session request goes out. Exactly
    // 300 is not tested.
    clock.advanceSeconds(2);
    ASSERT_TRUE(runTask(source->createPickerSession()));
    EXPECT_EQ(sessionBearer(), QByteArray("Bearer at-2"));
    const RecordedRequest refresh = google.requestsTo(QStringLiteral("/token")).last();
    EXPECT_EQ(queryKeys(formOf(refresh)), (QStringList{"client_id", "client_secret", "refresh_token", "grant_type"}));
    EXPECT_EQ(formValue(refresh, "refresh_token"), QStringLiteral("rt-1"));
    EXPECT_EQ(source->tokenExpiry(), clock.now().addSecs(1800));
    EXPECT_EQ(secrets.store.peek(QStringLiteral("gp_picker_access_token")), QStringLiteral("at-2"));
    // The renewal answer brought no refresh token, so the first one must stay stored or the next
    // renewal would have nothing to send.
    EXPECT_EQ(secrets.store.peek(QStringLiteral("gp_picker_refresh_token")), QStringLiteral("rt-1"));

    // An unreachable token server keeps the tokens.
    clock.advanceSeconds(1800);
    // The clock has just reached the expiry of at-2, so a renewal is tried and its connection
    // dropped. The session is created all the same, because the source goes on with the token it
    // holds and the fake service accepts any bearer.
    tokenServerDown = true;
    EXPECT_TRUE(runTask(source->createPickerSession()));
    tokenServerDown = false;
    EXPECT_TRUE(source->isSignedIn());
    // The failure is logged once, however many times the client tried to connect.
    EXPECT_EQ(log.count(QStringLiteral("Token refresh error: ")), 1);

    // A refusal signs out and forgets what was stored.
    google.answerOnce("POST", "/token", HttpAnswer::json(R"({"error":"invalid_grant"})", 400));
    // The failed renewal did not move the expiry, so this call tries again and receives the
    // refusal. Unlike a lost connection, an answer of 400 means the refresh token is no longer any
    // good.
    EXPECT_FALSE(runTask(source->createPickerSession()));
    EXPECT_FALSE(source->isSignedIn());
    EXPECT_EQ(source->description(), QStringLiteral("Not connected"));
    EXPECT_EQ(log.count(QStringLiteral(R"(Token refresh failed: {"error":"invalid_grant"})")), 1);
    EXPECT_FALSE(secrets.store.peek(QStringLiteral("gp_picker_access_token")));
    EXPECT_FALSE(secrets.store.peek(QStringLiteral("gp_picker_refresh_token")));
    EXPECT_FALSE(prefs.store.contains(QStringLiteral("gp_picker_user_email")));
    EXPECT_FALSE(prefs.store.contains(QStringLiteral("gp_picker_session_id")));
}

TEST_F(GooglePhotosSourceTest, PickerSessionAndPagedSelection)
{
    // A refusePage of -1 matches no page, so every page is served. Pages count from 0, so 2 is the
    // third.
    struct Case {
        const char* name;
        int refusePage;
        int listed;
    };
    // 250 picked items read 100 a page; the video among them is left out.
    const Case cases[] = {{"all three pages", -1, 249}, {"third page refused", 2, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        servePickedItems(250, 210, c.refusePage);
        auto source = signedIn();
        // Signing in has already filled both lists, so they are cleared to let the checks below
        // see only what the picker causes.
        google.clearRequests();
        browser.opened.clear();

        EXPECT_FALSE(runTask(source->checkAndFetchSelection())); // no session yet
        ASSERT_TRUE(runTask(source->openPicker()));
        ASSERT_EQ(browser.opened.size(), 1);
        EXPECT_EQ(browser.opened[0], QUrl(QStringLiteral("https://photos.google.com/picker/s-1")));
        const RecordedRequest created = google.requestsTo(QStringLiteral("/v1/sessions")).value(0);
        EXPECT_EQ(created.body, QByteArray("{}"));
        EXPECT_EQ(created.header("Content-Type"), QByteArray("application/json"));
        EXPECT_EQ(created.header("Authorization"), QByteArray("Bearer at-1"));
        EXPECT_EQ(prefs.store.getString(QStringLiteral("gp_picker_session_id")), QStringLiteral("s-1"));

        // The first check finds the pick unfinished, so it returns false and reads no items. The
        // second falls back to the default answer, which says that the pick is complete.
        google.answerOnce("GET", "/v1/sessions/s-1", HttpAnswer::json(R"({"mediaItemsSet":false})"));
        EXPECT_FALSE(runTask(source->checkAndFetchSelection()));
        EXPECT_TRUE(google.requestsTo(QStringLiteral("/v1/mediaItems")).isEmpty());
        ASSERT_TRUE(runTask(source->checkAndFetchSelection()));

        const QList<RecordedRequest> pages = google.requestsTo(QStringLiteral("/v1/mediaItems"));
        // The count is three in both cases: a refused page is asked for once and not tried again.
        ASSERT_EQ(pages.size(), 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(pages[i].query.queryItemValue("sessionId"), QStringLiteral("s-1"));
            EXPECT_EQ(pages[i].query.queryItemValue("pageSize"), QStringLiteral("100"));
            // The first request carries no token, and a missing parameter reads as an empty
            // string. The later ones repeat the token of the page before, p1 and then p2.
            EXPECT_EQ(pages[i].query.queryItemValue("pageToken"), i == 0 ? QString() : QStringLiteral("p%1").arg(i));
        }

        const QList<TaveloImageInfo> selected = source->selectedImages();
        ASSERT_EQ(selected.size(), c.listed);
        // The video sits on the third page, so nothing is logged about it when that page is
        // refused.
        EXPECT_EQ(log.count(QStringLiteral("Skipping video: video/mp4")), c.refusePage == 2 ? 0 : 1);
        const TaveloImageInfo& first = selected[1]; // an item without a media type
        EXPECT_EQ(first.id, QStringLiteral("m1"));
        EXPECT_EQ(first.source, QStringLiteral("google_photos"));
        EXPECT_EQ(first.remoteUrl, google.url(QStringLiteral("/photo/m1")).toString());
        EXPECT_EQ(first.description, QStringLiteral("IMG_1.jpg"));
        EXPECT_EQ(first.createdAt, QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC));
        EXPECT_FALSE(first.localPath);

        EXPECT_EQ(prefs.store.getInt(QStringLiteral("gp_picker_image_count")), c.listed);
        EXPECT_TRUE(source->isConfigured());
        EXPECT_EQ(source->description(), QStringLiteral("%1 photos selected").arg(c.listed));
        EXPECT_EQ(source->getConfig(), Json({{"photo_count", c.listed}}));
        EXPECT_EQ(runTask(source->getImages()).size(), c.listed);
        // The next case uses the same stores, so the session, the count and the entries of this
        // one are removed first.
        runTask(source->disconnect());
    }
}

TEST_F(GooglePhotosSourceTest, AServiceThatHandsBackTheSamePageTokenDoesNotPageForever)
{
    // The answer does not depend on the request, so every page holds the same item and claims that
    // another page follows.
    google.handle("GET", "/v1/mediaItems", [this](const RecordedRequest&) {
        Json file = {{"baseUrl", google.url(QStringLiteral("/photo/m0")).toString().toStdString()}};
        Json answer = {{"pickedMediaItems", Json::array({{{"id", "m0"}, {"mediaFile", file}}})},
                       {"nextPageToken", "again"}};
        return HttpAnswer::json(dumpJsonBytes(answer));
    });
    auto source = signedIn();
    ASSERT_TRUE(runTask(source->openPicker()));
    EXPECT_TRUE(runTask(source->checkAndFetchSelection(), 3000));
    // The first request has no token and the second sends "again". Receiving "again" in return
    // means no progress, so the paging stops there.
    EXPECT_EQ(google.requestsTo(QStringLiteral("/v1/mediaItems")).size(), 2);
    // The item arrives twice, and the test leaves open whether it is listed once or twice. It only
    // demands that the list is not empty and agrees with the stored count.
    EXPECT_FALSE(source->selectedImages().isEmpty());
    EXPECT_EQ(prefs.store.getInt(QStringLiteral("gp_picker_image_count")), source->selectedImages().size());
}

TEST_F(GooglePhotosSourceTest, SelectionOutlivesTheProcessButNotTheSignIn)
{
    // Five entries from an earlier pick, and one beyond a gap.
    for (int i : {0, 1, 2, 3, 4, 6})
        prefs.store.setValue(
            QStringLiteral("gp_picker_image_%1").arg(i),
            QStringLiteral(R"({"id":"old%1","remoteUrl":"https://x/%1","description":null,"createdAt":null})").arg(i));
    // A count of 5 covers entries 0 to 4. Entry 6 lies beyond it and behind the gap at 5, which
    // matters for the sign-out at the end.
    prefs.store.setValue(QStringLiteral("gp_picker_image_count"), 5);

    servePickedItems(3);
    auto source = signedIn();
    ASSERT_TRUE(runTask(source->openPicker()));
    ASSERT_TRUE(runTask(source->checkAndFetchSelection()));
    // Saving three photos overwrites entries 0 to 2 and lowers the count, but leaves 3 and 4 in
    // place, as old4 shows below. The count therefore decides what is read, not whether an entry
    // exists.
    EXPECT_EQ(prefs.store.getInt(QStringLiteral("gp_picker_image_count")), 3);
    EXPECT_TRUE(prefs.store.getString(QStringLiteral("gp_picker_image_2")).contains(QStringLiteral("\"m2\"")));
    EXPECT_TRUE(prefs.store.getString(QStringLiteral("gp_picker_image_4")).contains(QStringLiteral("old4")));

    // A new run begins signed out.
    GooglePhotosSource restarted(settings());
    EXPECT_EQ(restarted.description(), QStringLiteral("Not connected"));
    EXPECT_FALSE(restarted.isConfigured());
    // The stores still hold three readable entries, but a source that is not signed in returns
    // none of them.
    EXPECT_TRUE(runTask(restarted.getImages()).isEmpty());

    // A fetch that breaks off leaves the selection empty: the stored one is
    // read back, up to its count.
    google.handle("GET", "/v1/mediaItems", [](const RecordedRequest&) {
        HttpAnswer drop; // every try: the client may retry once
        drop.dropConnection = true;
        return drop;
    });
    // The check reports true because the user did finish picking, although no item could be read.
    EXPECT_TRUE(runTask(source->checkAndFetchSelection()));
    EXPECT_TRUE(source->selectedImages().isEmpty());
    const QList<TaveloImageInfo> loaded = runTask(source->getImages());
    // Entries 3 and 4 are still stored, yet only three come back, because reading stops at the
    // count.
    ASSERT_EQ(loaded.size(), 3);
    EXPECT_EQ(loaded[2].id, QStringLiteral("m2"));
    EXPECT_EQ(loaded[2].source, QStringLiteral("google_photos"));
    // The time and the file name survive the way through the stored JSON, which shows that an
    // entry holds more than the id and the address.
    EXPECT_EQ(loaded[2].createdAt, QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC));
    EXPECT_EQ(loaded[2].description, QStringLiteral("IMG_2.jpg"));
    EXPECT_EQ(log.count(QStringLiteral("Loaded 3 cached images")), 1);

    // Unreadable entries are passed over.
    prefs.store.setValue(QStringLiteral("gp_picker_image_1"), QStringLiteral("{not json"));
    // The two entries fail in different ways. Entry 1 does not parse and is logged by its index,
    // while entry 2 parses but has an empty address and goes into a summed count. Only m0 is left.
    prefs.store.setValue(QStringLiteral("gp_picker_image_2"), QStringLiteral(R"({"id":"m2","remoteUrl":""})"));
    // The broken fetch empties the selection again. Without it, getImages could answer from the
    // three photos loaded above and never look at the damaged entries.
    EXPECT_TRUE(runTask(source->checkAndFetchSelection()));
    EXPECT_EQ(runTask(source->getImages()).size(), 1);
    EXPECT_EQ(log.count(QStringLiteral("Failed to load cached image 1: ")), 1);
    EXPECT_EQ(log.count(QStringLiteral("Skipped 1 cached images with invalid URLs")), 1);

    // Sign-out removes the entries up to the first gap.
    runTask(source->disconnect());
    // Removal goes by existence and not by the count of 3: it takes entries 0 to 4 and ends at the
    // missing 5, so entry 6 stays behind.
    for (int i = 0; i <= 4; ++i)
        EXPECT_FALSE(prefs.store.contains(QStringLiteral("gp_picker_image_%1").arg(i))) << i;
    EXPECT_TRUE(prefs.store.contains(QStringLiteral("gp_picker_image_6")));
    for (const char* key :
         {"gp_picker_image_count", "gp_picker_session_id", "gp_picker_user_email", "gp_picker_token_expiry"})
        EXPECT_FALSE(prefs.store.contains(QString::fromLatin1(key))) << key;
    EXPECT_FALSE(secrets.store.peek(QStringLiteral("gp_picker_refresh_token")));
}

TEST_F(GooglePhotosSourceTest, DownloadsAreCachedAndUseTheBearerToken)
{
    auto source = signedIn();
    // The source appends the wanted size to the photo's address, =w1600-h1200 for the picture and
    // =w400-h400 for the thumbnail. The two differ in address and content, so a mix-up of their
    // cache files would show.
    google.answer("GET", "/photo/a=w1600-h1200", HttpAnswer::bytes("full-a", "image/jpeg"));
    google.answer("GET", "/photo/a=w400-h400", HttpAnswer::bytes("thumb-a", "image/jpeg"));
    const TaveloImageInfo photo = picked(QStringLiteral("a"), google.url(QStringLiteral("/photo/a")));

    EXPECT_EQ(runTask(source->fetchImageBytes(photo)), QByteArray("full-a"));
    EXPECT_EQ(runTask(source->fetchThumbnailBytes(photo)), QByteArray("thumb-a"));
    EXPECT_EQ(google.lastRequest().header("Authorization"), QByteArray("Bearer at-1"));
    // Taken after both first downloads. The repeated calls must leave this number unchanged, which
    // proves that their bytes came from the cache.
    const int served = google.requestCount();
    EXPECT_EQ(runTask(source->fetchImageBytes(photo)), QByteArray("full-a"));
    EXPECT_EQ(runTask(source->fetchThumbnailBytes(photo)), QByteArray("thumb-a"));
    EXPECT_EQ(google.requestCount(), served);
    EXPECT_EQ(log.count(QStringLiteral("Using cached: a")), 1);

    const QString hash = GooglePhotosSource::cacheHash(QStringLiteral("a"));
    // The hash is part of a file name, so the same id must give the same text each time. A leading
    // minus sign, as a negative number would print, is ruled out as well.
    EXPECT_EQ(hash, GooglePhotosSource::cacheHash(QStringLiteral("a")));
    EXPECT_FALSE(hash.startsWith(QLatin1Char('-')));
    for (const QString& name : {QStringLiteral("tavelo_gp_%1.jpg"), QStringLiteral("tavelo_gp_thumb_%1.jpg")}) {
        QFile file(QDir(cache.path()).filePath(name.arg(hash)));
        ASSERT_TRUE(file.exists()) << name.toStdString();
        // The mask keeps only the read bits for the group and for others, so an empty result means
        // that neither may read the file.
        EXPECT_EQ(file.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
    }

    // A thumbnail that cannot be had is none, not an error.
    google.answer("GET", "/photo/b=w400-h400", HttpAnswer::text("gone", 404));
    // The same kind of failure makes fetchImageBytes throw. For thumbnails the caller has to test
    // for an empty result instead.
    EXPECT_FALSE(
        runTask(source->fetchThumbnailBytes(picked(QStringLiteral("b"), google.url(QStringLiteral("/photo/b"))))));

    // A cache entry that cannot be read: the thumbnail is none, the picture an error.
    const TaveloImageInfo unreadable = picked(QStringLiteral("u"), google.url(QStringLiteral("/photo/u")));
    // Creates folders under the exact names the cache files would have. The path then exists but
    // cannot be read as a file, whatever rights the test runs with.
    ASSERT_TRUE(QDir().mkpath(source->cachePath(QStringLiteral("u"), true)));
    ASSERT_TRUE(QDir().mkpath(source->cachePath(QStringLiteral("u"), false)));
    EXPECT_FALSE(runTask(source->fetchThumbnailBytes(unreadable)));
    EXPECT_THROW(runTask(source->fetchImageBytes(unreadable)), ImageSourceError);
}

TEST_F(GooglePhotosSourceTest, ExpiredAddressesAreRenewedOnceThroughTheSession)
{
    // This address is answered from the start, but a download can only learn of it when the
    // session hands it out.
    google.answer("GET", "/photo/fresh=w1600-h1200", HttpAnswer::bytes("renewed", "image/jpeg"));
    struct Case {
        const char* name;
        bool session;   // a picker session is held
        int status;     // the first download's answer
        bool renewable; // the session still lists the item
        QString result; // bytes, or the error text
    };
    const Case cases[] = {
        {"403 renewed", true, 403, true, QStringLiteral("renewed")},
        {"401 renewed", true, 401, true, QStringLiteral("renewed")},
        {"403 twice", true, 403, false, QStringLiteral("Failed to download image: 403")},
        {"403 without a session", false, 403, false,
         QStringLiteral(
             "Google Photos URLs expired. Please re-select your photos in the Google Photos source settings.")},
        {"500 is not renewed", true, 500, true, QStringLiteral("Failed to download image: 500")},
    };
    // The session lists one item on its first page, under the address set here.
    QString id;
    QUrl listed;
    // The handler reads id and listed at the time of each request, so changing them between steps
    // changes what the service says. It always offers a second page, so a renewal that paged on
    // would be seen by its pageToken.
    google.handle("GET", "/v1/mediaItems", [&](const RecordedRequest& request) {
        if (request.query.hasQueryItem(QStringLiteral("pageToken")))
            return HttpAnswer::json(R"({"pickedMediaItems":[]})");
        const Json item = {{"id", id.toStdString()}, {"mediaFile", {{"baseUrl", listed.toString().toStdString()}}}};
        const Json page = {{"pickedMediaItems", Json::array({item})}, {"nextPageToken", "p1"}};
        return HttpAnswer::json(dumpJsonBytes(page));
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The position in the table gives the ids x0 to x4. Each case thus has its own address and
        // cache file, and none can be answered with bytes that an earlier case stored.
        id = QStringLiteral("x%1").arg(&c - cases);
        const QUrl stale = google.url(QStringLiteral("/photo/stale-") + id);
        google.answer("GET", QStringLiteral("/photo/stale-%1=w1600-h1200").arg(id),
                      HttpAnswer::text("expired", c.status));
        // The photo is picked while the service still lists the old address, so that is the one
        // the selection holds.
        listed = stale;
        auto source = signedIn();
        if (c.session) {
            ASSERT_TRUE(runTask(source->openPicker()));
            ASSERT_TRUE(runTask(source->checkAndFetchSelection()));
        }
        // Only now does the service list a new address, or the old one again for an item that
        // cannot be renewed.
        listed = c.renewable ? google.url(QStringLiteral("/photo/fresh")) : stale;
        google.clearRequests();

        TaveloImageInfo photo = picked(id, stale);
        if (c.result == QStringLiteral("renewed")) {
            EXPECT_EQ(runTask(source->fetchImageBytes(photo)), QByteArray("renewed"));
            // The renewed address goes back into the selection and into the stored entry, not just
            // into this one download, so later fetches and a reload start from it.
            EXPECT_EQ(source->selectedImages().value(0).remoteUrl,
                      google.url(QStringLiteral("/photo/fresh")).toString());
            EXPECT_TRUE(
                prefs.store.getString(QStringLiteral("gp_picker_image_0")).contains(QStringLiteral("/photo/fresh")));
        } else {
            EXPECT_EQ(failureOf(source->fetchImageBytes(photo)), c.result);
        }
        // Renewal reads the first page only.
        for (const RecordedRequest& request : google.requestsTo(QStringLiteral("/v1/mediaItems")))
            EXPECT_FALSE(request.query.hasQueryItem(QStringLiteral("pageToken")));
        const int attempts =
            static_cast<int>(std::count_if(google.requests().cbegin(), google.requests().cend(),
                                           [](const RecordedRequest& r) { return r.path.startsWith("/photo/"); }));
        // A 500, or a refusal without a session, ends after one attempt. The other cases make two:
        // the old address, then the one the session lists. If that is refused as well, the error
        // is reported and there is no third try.
        EXPECT_EQ(attempts, c.status == 500 || !c.session ? 1 : 2);
        // Error answers must leave no file behind, since the next fetch would take it for the
        // picture.
        EXPECT_FALSE(QFile::exists(source->cachePath(id, false)) && c.result != QStringLiteral("renewed"));
        runTask(source->disconnect());
    }
}

TEST_F(GooglePhotosSourceTest, TokenGoesOnlyToThePhotoHost)
{
    auto source = signedIn();
    TestHttpPeer elsewhere;
    // This peer would answer any request with usable bytes, so the fetches can only fail because
    // the source refuses the address.
    elsewhere.setFallback(HttpAnswer::bytes("stolen", "image/jpeg"));
    const TaveloImageInfo photo = picked(QStringLiteral("e"), elsewhere.url(QStringLiteral("/photo/e")));
    EXPECT_THROW(runTask(source->fetchImageBytes(photo)), ImageSourceError);
    EXPECT_FALSE(runTask(source->fetchThumbnailBytes(photo)));
    // Zero requests means that the foreign address is not even contacted, with or without the
    // token.
    EXPECT_EQ(elsewhere.requestCount(), 0);

    // Nor where the photo host redirects.
    google.answer("GET", "/photo/r=w1600-h1200",
                  HttpAnswer::text("", 302).withHeader("Location", elsewhere.url("/photo/r").toEncoded()));
    // The address itself is on the photo host and passes that check, so here the source has to
    // stop at the 302 and not follow it.
    EXPECT_THROW(runTask(source->fetchImageBytes(picked(QStringLiteral("r"), google.url(QStringLiteral("/photo/r"))))),
                 ImageSourceError);
    EXPECT_EQ(elsewhere.requestCount(), 0);

    // A photo without an address, and a download while signed out.
    TaveloImageInfo bare = photo;
    bare.remoteUrl.reset();
    EXPECT_THROW(runTask(source->fetchImageBytes(bare)), ImageSourceError);
    GooglePhotosSource signedOut(settings());
    // The address is on the photo host, so the missing token is the only reason left for the
    // failure.
    EXPECT_EQ(failureOf(signedOut.fetchImageBytes(picked(QStringLiteral("n"), google.url(QStringLiteral("/photo/n"))))),
              QStringLiteral("No valid access token"));
}

TEST_F(GooglePhotosSourceTest, PicturesAreCachedInThePerUserCacheFolder)
{
    QTemporaryDir userCache;
    const QByteArray previous = qgetenv("XDG_CACHE_HOME");
    // The variable is set only while the source is constructed and restored right after. The later
    // checks still expect its folder, so the source must settle its cache directory in the
    // constructor.
    qputenv("XDG_CACHE_HOME", userCache.path().toUtf8());
    GooglePhotosSettings s = settings();
    // An empty cacheDir makes the source choose its own folder.
    s.cacheDir.clear();
    GooglePhotosSource source(s);
    // qgetenv returns an empty value both for an unset and for an empty variable, so both are
    // restored as unset.
    if (previous.isEmpty())
        qunsetenv("XDG_CACHE_HOME");
    else
        qputenv("XDG_CACHE_HOME", previous);

    EXPECT_TRUE(source.cacheDirectory().startsWith(userCache.path())) << source.cacheDirectory().toStdString();
    EXPECT_NE(QDir(source.cacheDirectory()), QDir(QDir::tempPath()));
    EXPECT_TRUE(runTask(source.authenticate()));
    google.answer("GET", "/photo/c=w1600-h1200", HttpAnswer::bytes("full-c", "image/jpeg"));
    runTask(source.fetchImageBytes(picked(QStringLiteral("c"), google.url(QStringLiteral("/photo/c")))));
    EXPECT_TRUE(QFile::exists(source.cachePath(QStringLiteral("c"), false)));
    EXPECT_TRUE(source.cachePath(QStringLiteral("c"), false).startsWith(userCache.path()));
    // Looks for the same file name directly in the shared temporary folder, where it must not
    // appear.
    EXPECT_FALSE(
        QFile::exists(QDir(QDir::tempPath())
                          .filePath(QStringLiteral("tavelo_gp_") + GooglePhotosSource::cacheHash(QStringLiteral("c"))
                                    + QStringLiteral(".jpg"))));
    // Others may neither list nor enter the folder and the group may not list it, so protection
    // does not rest on the mode of each file alone.
    EXPECT_EQ(QFile::permissions(source.cacheDirectory())
                  & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeOther),
              QFileDevice::Permissions());
}

TEST_F(GooglePhotosSourceTest, APhotoOrTokenAnswerThatNeverEndsIsAFailureAtItsCap)
{
    testing::EndlessAnswerServer endless(testing::EndlessAnswerServer::Head::noLength, "image/jpeg");
    QTemporaryDir dir;
    GooglePhotosSettings s = settings();
    s.cacheDir = dir.path();
    // The photo host must be the endless server itself, or the source would refuse the address
    // before any download began.
    s.photoHost = QUrl(endless.base());
    GooglePhotosSource photos(s);
    ASSERT_TRUE(runTask(photos.authenticate()));
    QUrl address(endless.base());
    address.setPath(QStringLiteral("/photo/t"));
    EXPECT_THROW(runTask(photos.fetchImageBytes(picked(QStringLiteral("t"), address))), ImageSourceError);
    // What arrived before the cap must not stay as a cache file, or the next fetch would return a
    // broken picture.
    EXPECT_FALSE(QFile::exists(photos.cachePath(QStringLiteral("t"), false)));

    // Changes the local settings only; the first source already has its own. The sign-in now meets
    // the endless answer at the token exchange and reports failure by returning false.
    s.tokenHost = QUrl(endless.base());
    GooglePhotosSource signingIn(s);
    EXPECT_FALSE(runTask(signingIn.authenticate()));
    // One bound covers the photo and the token answer together: (64 + 8) * 1024 * 1024 is 75497472
    // bytes.
    EXPECT_TRUE(endless.tookNoMoreThan((64 + 8) * 1024 * 1024)) << endless.taken();
}

TEST_F(GooglePhotosSourceTest, AnswersCutOffOrTrickledAreFailuresAndNeverCached)
{
    // The head promises 1000 bytes; 10 arrive and the peer goes away.
    const testing::RawAnswerServer closing(
        "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 1000\r\n\r\n0123456789");
    // This peer sends the same ten characters but differs in how it delivers them. Both servers go
    // through the same checks below.
    testing::TricklingServer trickling("0123456789");

    for (const QUrl& photoHost : {QUrl(closing.base()), QUrl(trickling.base())}) {
        SCOPED_TRACE(photoHost.toString().toStdString());
        QTemporaryDir dir;
        GooglePhotosSettings s = settings();
        s.cacheDir = dir.path();
        // The shorter limit lets a transfer that does not complete fail quickly.
        s.transferTimeoutMs = 300;
        s.photoHost = photoHost;
        GooglePhotosSource photos(s);
        // The token host is still the working fake here, so the sign-in succeeds and only the
        // photo transfer can fail.
        ASSERT_TRUE(runTask(photos.authenticate()));
        QUrl address = photoHost;
        address.setPath(QStringLiteral("/photo/t"));
        const TaveloImageInfo photo = picked(QStringLiteral("t"), address);
        EXPECT_THROW(runTask(photos.fetchImageBytes(photo), 3000), ImageSourceError);
        EXPECT_FALSE(runTask(photos.fetchThumbnailBytes(photo), 3000));
        EXPECT_FALSE(QFile::exists(photos.cachePath(QStringLiteral("t"), false)));
        // Neither the ten bytes of the picture nor those of the thumbnail may be stored, since a
        // cached file is later returned without asking the server.
        EXPECT_FALSE(QFile::exists(photos.cachePath(QStringLiteral("t"), true)));

        // A token answer cut off or trickled ends the sign-in as failed.
        s.tokenHost = photoHost;
        // Built after tokenHost was changed, so this source meets the same broken peer during the
        // exchange, before it has any token.
        GooglePhotosSource stalled(s);
        EXPECT_FALSE(runTask(stalled.authenticate(), 3000));
        EXPECT_FALSE(stalled.isSignedIn());
    }
}

} // namespace
} // namespace tavelo
