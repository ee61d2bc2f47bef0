#include "tests/support/image_sources_test_support.h"

#include "tavelo_desktop/services/image_sources/web_screenshot_source.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/test_images.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <signal.h>

namespace tavelo {
namespace {

using testing::encodedBytes;
using testing::failureOf;
using testing::LogRecorder;

// Grey levels 0, 15, 16, 128, 200, 255 with alpha 255, 128, 7, 0, 64, 255.
QImage levelStrip()
{
    // 15 and 16 sit on either side of the point where the contrast boost first gives a value above
    // 0, and the ends 0 and 255 must map to themselves.
    const int levels[] = {0, 15, 16, 128, 200, 255};
    const int alphas[] = {255, 128, 7, 0, 64, 255};
    // This format stores colour unmultiplied by alpha, so the 128 under alpha 0 and the 16 under
    // alpha 7 keep their exact values. A premultiplied format would lose them, and the later
    // comparison of every pixel would have nothing to compare with.
    QImage image(6, 1, QImage::Format_RGBA8888);
    for (int x = 0; x < 6; ++x)
        image.setPixel(x, 0, qRgba(levels[x], levels[x], levels[x], alphas[x]));
    return image;
}

// The browser's debugging endpoint: answers each command from a script and
// records it. Every reply is sent twice behind an event, so the client must
// ignore events and replies to ids it no longer waits for. After a navigation
// the page's load event follows, `loadDelayMs` later, unless `fireLoad` is off.
class FakeDevTools
{
public:
    // Fills in the script for a capture that succeeds. Tests change single entries afterwards,
    // which works because onCommand looks the maps up anew for each command.
    FakeDevTools()
    {
        // Port 0 lets the system pick a free one, so several endpoints can live side by side in
        // one test. The port is known only from here on, which is why address() reads it from the
        // server.
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            QWebSocket* socket = server.nextPendingConnection();
            socket->setParent(&server); // the caller owns what the server hands out
            // The socket is also the context of the connection, so the handler goes away with the
            // socket whose pointer it captured.
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                             [this, socket](const QString& text) { onCommand(socket, text); });
        });
        // The service worker comes first on purpose: a client that took the first target instead
        // of the first one of type "page" would attach to "sw" and fail the check for "page-1".
        results["Target.getTargets"] = {{"targetInfos", Json::array({{{"type", "service_worker"}, {"targetId", "sw"}},
                                                                     {{"type", "page"}, {"targetId", "page-1"}}})}};
        results["Target.createTarget"] = {{"targetId", "created-1"}};
        results["Target.attachToTarget"] = {{"sessionId", "session-1"}};
        results["Page.navigate"] = {{"frameId", "f"}};
        results["Page.captureScreenshot"] = {{"data", encodedBytes(levelStrip()).toBase64().toStdString()}};
    }

    QString address() const
    {
        // FakeBrowser announces this either whole or split into port and path, so it needs both
        // parts.
        return QStringLiteral("ws://127.0.0.1:%1/devtools/browser/fake").arg(server.serverPort());
    }
    // Lists commands in order of arrival, including those that were answered with an error, left
    // unanswered or met by a closed socket, because onCommand records before it decides.
    QStringList methods() const
    {
        QStringList names;
        for (const Json& command : commands)
            names << QString::fromStdString(command["method"].get<std::string>());
        return names;
    }
    // Returns the first match, or null when the method was never sent. The pointer goes into
    // `commands`, so it holds only until another command arrives; callers use it once the capture
    // is over.
    const Json* command(const std::string& method) const
    {
        for (const Json& c : commands)
            if (c["method"] == method)
                return &c;
        return nullptr;
    }

    std::map<std::string, Json> results; // method -> "result"; {} when absent
    std::map<std::string, Json> errors;  // method -> "error" instead
    std::set<std::string> closeOn;       // method -> close the socket instead
    std::set<std::string> silentOn;      // method -> never answer
    QList<Json> commands;
    bool fireLoad = true;
    int loadDelayMs = 0;
    bool loadSentBeforeCapture = false; // the load event had gone out when the capture was asked for
    // Set when a load event goes out and never cleared, so loadSentBeforeCapture tells something
    // only about the first navigation of an endpoint. Use a fresh one for another such check.
    bool loadSent = false;

private:
    // Handles one command in a fixed order of precedence: record it, then close, then stay silent,
    // then answer with an error, and only then with a result. A method entered in several
    // containers follows the earliest of these.
    void onCommand(QWebSocket* socket, const QString& text)
    {
        const Json command = *parseJson(text.toUtf8());
        commands << command;
        const std::string method = command["method"];
        // Sampled when the request arrives, before any reply, so a load event that goes out later
        // can't make a capture that came too early look right.
        if (method == "Page.captureScreenshot")
            loadSentBeforeCapture = loadSent;
        if (closeOn.count(method)) {
            socket->close();
            return;
        }
        if (silentOn.count(method))
            return;
        Json reply = {{"id", command["id"]}};
        // An error wins over a result, so a test can make a method fail without removing the
        // result that the constructor scripted for it.
        if (errors.count(method))
            reply["error"] = errors[method];
        else
            reply["result"] = results.count(method) ? results[method] : Json::object();
        // The event carries no "id", so a client that took the next message for its answer would
        // trip here. The second copy of the reply arrives when its id has already been answered.
        socket->sendTextMessage(QStringLiteral(R"({"method":"Page.frameStartedLoading","params":{}})"));
        socket->sendTextMessage(QString::fromStdString(dumpJson(reply)));
        socket->sendTextMessage(QString::fromStdString(dumpJson(reply)));
        // Depends only on the method, so the load event follows a navigation that was answered
        // with an error as well.
        if (method == "Page.navigate" && fireLoad) {
            const Json event{{"method", "Page.loadEventFired"},
                             {"sessionId", command.value("sessionId", "")},
                             {"params", Json::object()}};
            QPointer<QWebSocket> to(socket);
            // The socket is the timer's context and a child of `server`, so when the endpoint is
            // destroyed with an event still due, the timer is dropped and the captured `this` is
            // not used after its end.
            QTimer::singleShot(loadDelayMs, socket, [this, to, event] {
                if (!to)
                    return;
                loadSent = true;
                to->sendTextMessage(QString::fromStdString(dumpJson(event)));
            });
        }
    }

    // Declared last and therefore destroyed first: the sockets and their handlers go while the
    // maps and lists that the handlers use still exist.
    QWebSocketServer server{QStringLiteral("fake"), QWebSocketServer::NonSecureMode};
};

enum class Announce { onStandardError, inPortFile, never };

// A shell script standing in for the browser: records its arguments and pid,
// makes its debugging address known, then waits to be killed.
class FakeBrowser
{
public:
    // Writes the script and makes it the browser for the whole process. With two objects alive the
    // one built last is used, and the end of either clears the path, so keep the one in use alive
    // until its capture is over.
    FakeBrowser(const QString& address, Announce announce)
    {
        const QUrl url(address);
        QString tell;
        if (announce == Announce::onStandardError)
            tell = QStringLiteral("echo 'DevTools listening on %1' >&2\n").arg(address);
        else if (announce == Announce::inPortFile)
            tell = QStringLiteral("printf '%1\\n%2\\n' > \"$profile/DevToolsActivePort\"\n")
                       .arg(url.port())
                       .arg(url.path());
        // The order of the script matters. The arguments are written first, so their file proves a
        // start; the pid file gets the helper's pid, then the shell's own. The unrelated line
        // comes before the address, so the source has to read past it. The final exec keeps the
        // recorded pid, and the 30 seconds bound how long a process could outlive a failed test.
        const QString script =
            QStringLiteral(
                "#!/bin/sh\n"
                "printf '%s\\n' \"$@\" > '%1'\n"
                "sleep 30 & echo $! > '%2'\n"
                "echo $$ >> '%2'\n"
                "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) profile=\"${a#--user-data-dir=}\";; esac; done\n"
                "echo 'some unrelated start-up line' >&2\n")
                .arg(argsPath(), pidPath())
            + tell + QStringLiteral("exec sleep 30\n");
        QFile file(path());
        file.open(QIODevice::WriteOnly);
        file.write(script.toUtf8());
        // Closing writes out the buffered text, so the script is complete before anything can run
        // it.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        WebScreenshotSource::setBrowserPath(path());
    }
    ~FakeBrowser() { WebScreenshotSource::setBrowserPath({}); }

    QString path() const { return dir.filePath(QStringLiteral("browser")); }
    QString argsPath() const { return dir.filePath(QStringLiteral("args")); }
    QString pidPath() const { return dir.filePath(QStringLiteral("pid")); }
    bool started() const { return QFileInfo::exists(argsPath()); }
    // One entry per argument, as the script printed one per line. The list is empty while the
    // browser has not started, since there is no file to read then.
    QStringList arguments() const
    {
        QFile file(argsPath());
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QString profile() const
    {
        // "--user-data-dir=" is 16 characters long, so mid(16) leaves just the folder.
        for (const QString& argument : arguments())
            if (argument.startsWith(QLatin1String("--user-data-dir=")))
                return argument.mid(16);
        return {};
    }
    // The browser and its helper are gone, and the profile folder with them.
    void expectCleanedUp() const
    {
        // A failed ASSERT leaves only this function, not the test that called it, so a caller's
        // loop goes on with its next case.
        ASSERT_TRUE(started());
        QFile file(pidPath());
        file.open(QIODevice::ReadOnly);
        const QList<QByteArray> pids = file.readAll().trimmed().split('\n');
        // The helper's pid and the shell's. With fewer lines a process could survive without being
        // looked for.
        ASSERT_EQ(pids.size(), 2);
        // SIGKILL lands asynchronously; a loaded machine can take a moment.
        for (const QByteArray& pid : pids) {
            // Each process gets its own 5 seconds. The wait sleeps and runs no Qt events, so it
            // gives the source no chance to finish its clean-up late through the event loop.
            QDeadlineTimer deadline(5000);
            while (isRunning(pid.toInt()) && !deadline.hasExpired())
                QThread::msleep(10);
            EXPECT_FALSE(isRunning(pid.toInt())) << "process " << pid.toInt() << " still running";
        }
        // An empty path does not exist either, so without this check the next one would pass
        // without having looked at a folder.
        EXPECT_FALSE(profile().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(profile())) << "profile folder left behind";
    }

private:
    // Killed processes may linger as zombies until they are reaped.
    static bool isRunning(int pid)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = stat.readAll();
        // The line reads like "4711 (sh) S 1 ...". The name in brackets may itself hold blanks or
        // brackets, so the state is looked up after the last ')': two characters on, past the
        // bracket and the blank, stands the "S".
        return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
    }

    QTemporaryDir dir;
};

// Gives each test its own endpoint with the successful script, an empty support folder, and
// sources whose timeouts are short enough for a test that waits for one.
class WebCapture : public ::testing::Test
{
protected:
    WebScreenshotSource makeSource(Json config = Json::object())
    {
        WebScreenshotSource::Options options;
        options.applicationSupportFolder = support.path();
        options.browserStartTimeoutMs = 3000;
        options.browserCommandTimeoutMs = 2000;
        options.sessionCommandTimeoutMs = 2000;
        WebScreenshotSource source(options);
        // Replaces any wait the caller passed, so a capture here waits for the page's load but no
        // longer. A test about the wait itself has to configure its source by hand.
        config["wait_ms"] = 0;
        runTask(source.configure(config));
        return source;
    }

    QImage capture(WebScreenshotSource& source, const QString& url = QStringLiteral("http://127.0.0.1:1/dash"))
    {
        QImage image;
        image.loadFromData(runTask(source.captureScreenshot(url)), "PNG");
        return image;
    }

    FakeDevTools devTools;
    QTemporaryDir support;
};

TEST_F(WebCapture, DrivesTheBrowserCommandByCommandAndBoostsContrast)
{
    FakeBrowser browser(devTools.address(), Announce::onStandardError);
    WebScreenshotSource source = makeSource({{"zoom", 2}});
    const QImage picture = capture(source);

    // The whole list is compared, so an extra, missing or reordered command fails here, not just a
    // wrong one.
    EXPECT_EQ(devTools.methods(),
              (QStringList{"Target.getTargets", "Target.attachToTarget", "Page.enable",
                           "Emulation.setDeviceMetricsOverride", "Page.navigate", "Page.captureScreenshot"}));
    for (int i = 0; i < devTools.commands.size(); ++i) {
        const Json& command = devTools.commands[i];
        // The ids count up from 1 without gaps. The first two commands go to the browser and carry
        // no session; from the third on each names the session that the attach command returned.
        EXPECT_EQ(command["id"], i + 1);
        EXPECT_EQ(command.contains("sessionId"), i >= 2) << command.dump();
        if (i >= 2) {
            EXPECT_EQ(command["sessionId"], "session-1");
        }
    }
    // A command without parameters leaves the key out rather than sending an empty object.
    EXPECT_FALSE(devTools.commands[0].contains("params"));
    EXPECT_FALSE(devTools.commands[2].contains("params"));
    EXPECT_EQ(dumpJson(devTools.commands[1]["params"]), R"({"targetId":"page-1","flatten":true})");
    // The layout shrinks as the zoom grows so that the picture keeps its size: 1600 ÷ 2 = 800 and
    // 1200 ÷ 2 = 600, drawn at scale 2. Comparing the dumped text also fixes the order of the keys
    // and the 2.0.
    EXPECT_EQ(dumpJson(devTools.commands[3]["params"]),
              R"({"width":800,"height":600,"deviceScaleFactor":2.0,"mobile":false})");
    EXPECT_EQ(dumpJson(devTools.commands[4]["params"]), R"({"url":"http://127.0.0.1:1/dash"})");
    EXPECT_EQ(dumpJson(devTools.commands[5]["params"]), R"({"format":"png"})");

    // c × c ÷ 255 on the colour channels, alpha as it was.
    ASSERT_EQ(picture.size(), QSize(6, 1));
    // The division truncates: 15 × 15 = 225 gives 0, 16 × 16 = 256 gives 1, 128 × 128 = 16384
    // gives 64, and 200 × 200 = 40000 gives 156, although 156.86 would round to 157.
    const int boosted[] = {0, 0, 1, 64, 156, 255};
    const QImage original = levelStrip();
    for (int x = 0; x < 6; ++x) {
        const QRgb pixel = picture.pixel(x, 0);
        EXPECT_EQ(qRed(pixel), boosted[x]) << x;
        EXPECT_EQ(qGreen(pixel), boosted[x]) << x;
        EXPECT_EQ(qBlue(pixel), boosted[x]) << x;
        EXPECT_EQ(qAlpha(pixel), qAlpha(original.pixel(x, 0))) << x;
    }

    // A fresh profile, loopback debugging on a free port, no background traffic,
    // and the browser's own password store (the desktop keyring is never asked).
    const QStringList arguments = browser.arguments();
    // The window has the size of the picture, not the 800 × 600 of the zoomed layout.
    EXPECT_EQ(arguments.mid(0, 4), (QStringList{"--headless=new", "--hide-scrollbars", "--window-size=1600,1200",
                                                "--remote-debugging-port=0"}));
    for (const char* flag : {"--remote-debugging-address=127.0.0.1", "--no-first-run",
                             "--disable-background-networking", "--disable-component-update", "--disable-sync",
                             "--disable-quic", "--disable-gpu", "--password-store=basic", "--use-mock-keychain"})
        EXPECT_TRUE(arguments.contains(QString::fromLatin1(flag))) << flag;
    // Chromium does not start as root with its sandbox on, so the flag must be there for root and
    // must be absent for everyone else.
    EXPECT_EQ(arguments.contains(QStringLiteral("--no-sandbox")), ::geteuid() == 0);
    browser.expectCleanedUp();
}

TEST_F(WebCapture, ViewportTargetAndAddressVariants)
{
    struct Case {
        double zoom;
        bool hasPage;
        Announce announce;
        int cssWidth;
        int cssHeight;
    };
    // The layout is the picture size divided by the zoom, rounded to whole pixels: 1600 ÷ 1.5 =
    // 1066.67 becomes 1067, 1200 ÷ 1.5 is exactly 800, and a zoom of 0.5 doubles both sides to
    // 3200 × 2400.
    const Case cases[] = {
        {1.0, true, Announce::inPortFile, 1600, 1200},
        {1.5, false, Announce::onStandardError, 1067, 800},
        {0.5, true, Announce::onStandardError, 3200, 2400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zoom);
        FakeDevTools tools;
        // With only a target of type "browser" there is no page to attach to, so the source must
        // create one.
        if (!c.hasPage)
            tools.results["Target.getTargets"] = {
                {"targetInfos", Json::array({{{"type", "browser"}, {"targetId", "b"}}})}};
        FakeBrowser browser(tools.address(), c.announce);
        WebScreenshotSource source = makeSource({{"zoom", c.zoom}});
        capture(source);

        const Json* metrics = tools.command("Emulation.setDeviceMetricsOverride");
        ASSERT_NE(metrics, nullptr);
        EXPECT_EQ((*metrics)["params"]["width"], c.cssWidth);
        EXPECT_EQ((*metrics)["params"]["height"], c.cssHeight);
        EXPECT_EQ((*metrics)["params"]["deviceScaleFactor"], c.zoom);
        const Json* created = tools.command("Target.createTarget");
        EXPECT_EQ(created != nullptr, !c.hasPage);
        // A created page starts blank, is attached to at once, and is addressed by the id that its
        // creation returned, not by one from the target list.
        if (created) {
            EXPECT_EQ(dumpJson((*created)["params"]), R"({"url":"about:blank"})");
            EXPECT_EQ(tools.methods().indexOf("Target.createTarget") + 1,
                      tools.methods().indexOf("Target.attachToTarget"));
            EXPECT_EQ((*tools.command("Target.attachToTarget"))["params"]["targetId"], "created-1");
        }
        browser.expectCleanedUp();
    }
}

// A wait of 0 still captures only once the page has loaded: right after the
// navigation the page is not there to be captured. A page that never says it
// has loaded is captured as it is once the load's time is up.
TEST_F(WebCapture, ThePictureIsTakenOnceThePageHasLoadedAlsoWithAZeroWait)
{
    FakeBrowser browser(devTools.address(), Announce::onStandardError);
    // The reply to the navigation comes at once and the load event 300 ms later, so a source that
    // captured on the reply alone would be caught with loadSent still false.
    devTools.loadDelayMs = 300;
    WebScreenshotSource source = makeSource();
    EXPECT_FALSE(capture(source).isNull());
    EXPECT_TRUE(devTools.loadSentBeforeCapture);

    FakeDevTools silent;
    silent.fireLoad = false;
    FakeBrowser quiet(silent.address(), Announce::onStandardError);
    // Built by hand because makeSource leaves the load timeout at its default; 200 ms here appear
    // as "0.2 s" in the log line.
    WebScreenshotSource::Options options;
    options.applicationSupportFolder = support.path();
    options.pageLoadTimeoutMs = 200;
    WebScreenshotSource impatient(options);
    runTask(impatient.configure({{"wait_ms", 0}}));
    LogRecorder log;
    EXPECT_FALSE(capture(impatient).isNull());
    EXPECT_EQ(
        log.count(QStringLiteral(
            "[WebScreenshot] Page did not finish loading within 0.2 s, capturing it as it is: http://127.0.0.1:1/dash")),
        1);
    EXPECT_EQ(silent.methods().last(), QStringLiteral("Page.captureScreenshot"));
}

TEST_F(WebCapture, PictureStaysAsItCameWithoutBoostOrWhenItDoesNotDecode)
{
    FakeBrowser browser(devTools.address(), Announce::onStandardError);
    const QByteArray strip = encodedBytes(levelStrip());
    WebScreenshotSource plain = makeSource({{"boost_contrast", false}});
    // Byte for byte the same, so without the boost the picture is not decoded and encoded again.
    EXPECT_EQ(runTask(plain.captureScreenshot(QStringLiteral("https://example.test/"))), strip);

    // With the boost on, bytes that can't be decoded are handed on as they came instead of failing
    // the capture.
    devTools.results["Page.captureScreenshot"] = {{"data", QByteArray("not a picture").toBase64().toStdString()}};
    WebScreenshotSource boosting = makeSource();
    EXPECT_EQ(runTask(boosting.captureScreenshot(QStringLiteral("https://example.test/"))), "not a picture");
}

TEST_F(WebCapture, FailuresReachTheCallerAfterTheBrowserIsKilled)
{
    // The script changes the endpoint before the source connects; the message is the full text the
    // caller must get, including which step failed.
    struct Case {
        const char* name;
        std::function<void(FakeDevTools&)> script;
        Announce announce;
        QString message;
    };
    const std::vector<Case> cases = {
        {"protocol error",
         [](FakeDevTools& t) {
             t.errors["Page.navigate"] = {{"code", -32000}, {"message", "boom"}};
         },
         Announce::onStandardError, "Chrome could not open the page: boom"},
        {"protocol error at the capture",
         [](FakeDevTools& t) {
             t.errors["Page.captureScreenshot"] = {{"code", -32000}, {"message", "Not attached to an active page"}};
         },
         Announce::onStandardError, "Chrome could not take the picture of the page: Not attached to an active page"},
        {"page not loaded",
         [](FakeDevTools& t) {
             // A page that can't be reached is no protocol error: the command succeeds and its
             // result carries "errorText", so the source has to look inside the result.
             t.results["Page.navigate"] = {{"errorText", "net::ERR_CONNECTION_REFUSED"}};
         },
         Announce::onStandardError, "Page could not be loaded: net::ERR_CONNECTION_REFUSED"},
        {"no data", [](FakeDevTools& t) { t.results["Page.captureScreenshot"] = Json::object(); },
         Announce::onStandardError, "CDP screenshot returned no data"},
        {"empty data",
         [](FakeDevTools& t) {
             // An empty string counts as no data, with the same message as a missing key.
             t.results["Page.captureScreenshot"] = {{"data", ""}};
         },
         Announce::onStandardError, "CDP screenshot returned no data"},
        {"socket closed", [](FakeDevTools& t) { t.closeOn.insert("Target.attachToTarget"); }, Announce::onStandardError,
         "Chrome closed its connection while trying to get a page ready"},
        {"unanswered", [](FakeDevTools& t) { t.silentOn.insert("Page.enable"); }, Announce::onStandardError,
         "Chrome did not answer in time while trying to get a page ready"},
        {"silent browser", [](FakeDevTools&) {}, Announce::never, "Timed out waiting for Chrome to start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new endpoint for every case, since the scripted failures and recorded commands would
        // otherwise carry over into the next one.
        FakeDevTools tools;
        c.script(tools);
        FakeBrowser browser(tools.address(), c.announce);
        WebScreenshotSource source = makeSource();
        EXPECT_EQ(failureOf(source.captureScreenshot(QStringLiteral("http://127.0.0.1:1/"))), c.message);
        browser.expectCleanedUp();
    }
}

// The application ends while a capture waits on its browser: the browser,
// its helpers and its profile folder go with the application.
TEST_F(WebCapture, ABrowserStillWaitedOnEndsWithTheApplication)
{
    FakeDevTools tools;
    // Left unanswered, this command holds the capture at a point where the browser already runs
    // and the socket is open.
    tools.silentOn.insert("Page.enable");
    FakeBrowser browser(tools.address(), Announce::onStandardError);
    WebScreenshotSource source = makeSource();
    QCoro::Task<QByteArray> capturing = source.captureScreenshot(QStringLiteral("http://127.0.0.1:1/"));
    QDeadlineTimer deadline(5000);
    // The endpoint and the source both live in this thread, so events must be run by hand for
    // either to make progress. The command times out after 2 seconds, so the browsers have to be
    // ended soon after this loop.
    while (!tools.methods().contains(QStringLiteral("Page.enable")) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(tools.methods().contains(QStringLiteral("Page.enable")));

    WebScreenshotSource::endRunningBrowsers();
    // No Qt events run between the call and this check, so the kill and the removal of the profile
    // folder can't depend on the event loop, which a closing application no longer runs.
    browser.expectCleanedUp();
    // The capture itself ends as a failure, and stops nothing more.
    EXPECT_FALSE(failureOf(std::move(capturing)).isEmpty());
}

TEST_F(WebCapture, RefusedBeforeAnyBrowserStarts)
{
    // There only to notice a start: the script would write its arguments file, and started() below
    // would return true.
    FakeBrowser browser(devTools.address(), Announce::onStandardError);
    WebScreenshotSource source = makeSource();
    for (const char* url : {"file:///etc/passwd", "chrome://settings", "javascript:alert(1)", "not an address"}) {
        EXPECT_EQ(failureOf(source.captureScreenshot(QString::fromLatin1(url))),
                  QStringLiteral("Only http and https pages can be captured: ") + QString::fromLatin1(url));
    }
    EXPECT_FALSE(browser.started());

    WebScreenshotSource::setBrowserPath(support.filePath(QStringLiteral("no-such-browser")));
    EXPECT_FALSE(runTask(WebScreenshotSource::isChromeAvailable()));
    EXPECT_EQ(failureOf(source.captureScreenshot(QStringLiteral("https://example.test/"))),
              QStringLiteral("Google Chrome not found. Install Chrome to use web screenshots."));
}

TEST_F(WebCapture, ListingCachesCapturesAndFallsBackToThem)
{
    FakeBrowser browser(devTools.address(), Announce::onStandardError);
    // With the boost off the cached files hold exactly the bytes the endpoint sent, which lets
    // fetchImageBytes be compared with the strip below.
    WebScreenshotSource source = makeSource({{"boost_contrast", false}});
    source.addUrl(QStringLiteral("http://127.0.0.1:1/a"), QStringLiteral("Weather"));
    source.addUrl(QStringLiteral("http://127.0.0.1:1/b"));

    const QList<TaveloImageInfo> first = runTask(source.getImages());
    ASSERT_EQ(first.size(), 2);
    const QString folder = support.filePath(QStringLiteral("web_screenshots"));
    const TaveloImageInfo& weather = first[0];
    EXPECT_EQ(weather.id, QStringLiteral("web:http://127.0.0.1:1/a"));
    EXPECT_EQ(weather.source, QStringLiteral("web_screenshot"));
    EXPECT_EQ(weather.localPath, QDir(folder).filePath(WebScreenshotSource::cacheFileName("http://127.0.0.1:1/a")));
    EXPECT_EQ(weather.remoteUrl, QStringLiteral("http://127.0.0.1:1/a"));
    EXPECT_EQ(weather.description, QStringLiteral("Weather"));
    // The time of a picture is that of its cached file.
    EXPECT_EQ(weather.createdAt, QFileInfo(*weather.localPath).lastModified());
    EXPECT_FALSE(weather.thumbnailUrl || weather.burstGroupId);
    EXPECT_EQ(first[1].description, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(runTask(source.fetchImageBytes(weather)), encodedBytes(levelStrip()));

    // Every page now fails: a page captured before keeps its file, a new one is left out.
    devTools.errors["Page.navigate"] = {{"message", "down"}};
    source.addUrl(QStringLiteral("http://127.0.0.1:1/c"), QStringLiteral("New"));
    LogRecorder log;
    const QList<TaveloImageInfo> second = runTask(source.getImages());
    // Three pages are listed and all three captures fail, but two had a file from the first
    // listing. Only the page without one is missing.
    ASSERT_EQ(second.size(), 2);
    EXPECT_EQ(second[0].localPath, weather.localPath);
    EXPECT_EQ(log.count(QStringLiteral(
                  "[WebScreenshot] Capture failed for http://127.0.0.1:1/c: Chrome could not open the page: down")),
              1);

    // Has neither an address nor a local file, so there is nothing to read or capture.
    TaveloImageInfo bare;
    bare.id = QStringLiteral("web:x");
    bare.source = QStringLiteral("web_screenshot");
    EXPECT_EQ(failureOf(source.fetchImageBytes(bare)), QStringLiteral("No URL for web screenshot"));

    // Removing a page deletes its own cached picture and leaves the others; disconnecting below
    // drops the list and the whole folder.
    source.removeUrl(0);
    EXPECT_FALSE(QFileInfo::exists(*weather.localPath));
    EXPECT_TRUE(QFileInfo::exists(*first[1].localPath));
    runTask(source.disconnect());
    EXPECT_TRUE(source.urls().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST(WebScreenshotSource, SettingsAndPageList)
{
    WebScreenshotSource source;
    EXPECT_EQ(dumpJson(source.getConfig()),
              R"({"urls":[],"width":1600,"height":1200,"wait_ms":3000,"zoom":1.0,"boost_contrast":true})");
    EXPECT_EQ(source.description(), QStringLiteral("No URLs configured"));
    EXPECT_FALSE(source.isConfigured());

    runTask(source.configure(*parseJson(
        std::string_view(R"({"urls":[{"url":"http://192.168.1.20/dashboard"},{"url":"https://a.test/x","label":"A"}],)"
                         R"("width":800,"height":480,"wait_ms":500,"zoom":5,"boost_contrast":false})"))));
    ASSERT_EQ(source.urls().size(), 2);
    // A page configured without a label gets its full address as the label, whereas addUrl below
    // falls back to the host alone.
    EXPECT_EQ(source.urls()[0].label, QStringLiteral("http://192.168.1.20/dashboard"));
    EXPECT_EQ(source.zoom(), 5.0) << "configure takes the zoom unclamped";
    EXPECT_EQ(
        dumpJson(source.getConfig()),
        R"({"urls":[{"url":"http://192.168.1.20/dashboard","label":"http://192.168.1.20/dashboard"},)"
        R"({"url":"https://a.test/x","label":"A"}],"width":800,"height":480,"wait_ms":500,"zoom":5.0,"boost_contrast":false})");
    EXPECT_EQ(source.description(), QStringLiteral("2 URLs configured"));

    // Only the setter limits the zoom, to 0.5 at the low end and 3.0 at the high end; 0.2 and 5
    // land on those bounds.
    source.setZoomLevel(0.2);
    EXPECT_EQ(source.zoom(), 0.5);
    source.setZoomLevel(5);
    EXPECT_EQ(source.zoom(), 3.0);

    // An empty map keeps the pages and resets everything else; unusable sizes fall back too.
    runTask(source.configure(Json::object()));
    EXPECT_EQ(source.urls().size(), 2);
    EXPECT_EQ(source.width(), 1600);
    EXPECT_EQ(source.height(), 1200);
    EXPECT_EQ(source.waitMs(), 3000);
    EXPECT_EQ(source.zoom(), 1.0);
    EXPECT_TRUE(source.boostContrast());
    // 0 and negative sizes and a zoom of 0 count as not given. The zoom divides the picture size,
    // so 0 could not be used.
    runTask(source.configure({{"width", 0}, {"height", -5}, {"zoom", 0}}));
    EXPECT_EQ(source.width(), 1600);
    EXPECT_EQ(source.height(), 1200);
    EXPECT_EQ(source.zoom(), 1.0);

    // Only http and https addresses join; the label falls back to the host.
    source.addUrl(QStringLiteral("http://192.168.1.20/dashboard"));
    // None of these joins the list and none throws: two pages from the configuration and the one
    // just added make 3. That one repeats an address already listed, so duplicates are kept.
    for (const char* refused : {"file:///etc/passwd", "not an address", "ftp://host/x", "javascript:alert(1)"})
        source.addUrl(QString::fromLatin1(refused), QStringLiteral("x"));
    ASSERT_EQ(source.urls().size(), 3);
    EXPECT_EQ(source.urls()[2].label, QStringLiteral("192.168.1.20"));

    // An index past the end or below 0 is ignored.
    source.removeUrl(5);
    source.removeUrl(-1);
    EXPECT_EQ(source.urls().size(), 3);
    // The list moves up after each removal, so index 0 twice takes the two configured pages and
    // leaves the added one. A single page is described by its label instead of a count.
    source.removeUrl(0);
    source.removeUrl(0);
    EXPECT_EQ(source.description(), QStringLiteral("192.168.1.20"));
}

TEST(WebScreenshotSource, CacheFileNamesAreStableAcrossRuns)
{
    const QString name = WebScreenshotSource::cacheFileName(QStringLiteral("http://192.168.1.20/dashboard"));
    // The host makes the name readable, with its dots turned into underscores, and the 8 hex
    // digits tell pages of one host apart.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^web_192_168_1_20_[0-9a-f]{8}\\.png$")).match(name).hasMatch())
        << name.toStdString();
    // A fixed hash, not the process's seeded one: the files outlive the process.
    EXPECT_EQ(name, QStringLiteral("web_192_168_1_20_174100c6.png"));
    EXPECT_NE(WebScreenshotSource::cacheFileName(QStringLiteral("http://192.168.1.20/other")), name);
    // An address that doesn't parse has no host, so "unknown" takes its place and the page still
    // gets a file name.
    EXPECT_TRUE(
        WebScreenshotSource::cacheFileName(QStringLiteral("http://[bad")).startsWith(QStringLiteral("web_unknown_")));
    // Hyphens become underscores too, and the port stays out of the readable part.
    EXPECT_TRUE(WebScreenshotSource::cacheFileName(QStringLiteral("https://my-site.example.com:8443/x"))
                    .startsWith(QStringLiteral("web_my_site_example_com_")));
}

// --- an application killed while a capture waits ------------------------------

constexpr char kCapturingChild[] = "TAVELO_TEST_CAPTURING_CHILD";
// Must match the names the source gives its profile folders: the tests below find leftover folders
// by it and build folders for the sweep with it.
const QString kProfilePrefix = QStringLiteral("tavelo_browser_");

struct Running {
    qint64 pid = 0;
    qint64 parent = 0;
    qint64 session = 0;
    // When the process started, kept as text because it goes into a folder name unchanged.
    // Together with the pid it tells a process from a later one that got the same pid.
    QByteArray start;
    QByteArray commandLine; // arguments joined by blanks
};

// Reads one process from /proc, or gives nothing when it has ended, including while it is still a
// zombie, so a killed process counts as gone before its parent has collected it.
std::optional<Running> runningProcess(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!stat.open(QIODevice::ReadOnly) || !commandLine.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.value(0) == "Z")
        return std::nullopt; // killed, not reaped yet
    // Counting from the state as 0, the parent is at 1, the session at 3 and the start time at 19.
    // value() gives an empty field instead of failing when the line is shorter.
    return Running{pid, fields.value(1).toLongLong(), fields.value(3).toLongLong(), fields.value(19),
                   commandLine.readAll().replace('\0', ' ')};
}

QList<Running> runningProcesses()
{
    QList<Running> all;
    // Entries that are not pids, such as "self", convert to 0, and as there is no /proc/0 they
    // drop out like a process that ended during the walk.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (const auto process = runningProcess(entry.toLongLong()))
            all.append(*process);
    return all;
}

// Members keep their session id after its leader has died, so this still finds the helpers of a
// browser that is itself gone.
QList<Running> inSession(qint64 session)
{
    QList<Running> members;
    for (const Running& process : runningProcesses())
        if (process.session == session)
            members.append(process);
    return members;
}

QStringList profileFolders(const QString& temp)
{
    return QDir(temp).entryList({kProfilePrefix + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot);
}

// Stands in for the application: starts a capture with the browser named by
// the parent (the stand-in or Chromium), says so once it waits on the page,
// and waits to be killed.
void captureUntilKilled()
{
    // Runs with the parent's TMPDIR, so this folder, which a killed process can't remove, goes
    // with the parent's. Its name lacks the profile prefix, so it isn't counted as a browser's.
    QTemporaryDir support;
    WebScreenshotSource::Options options;
    options.applicationSupportFolder = support.path();
    options.browserStartTimeoutMs = 60000;
    // Ten minutes, far more than the parent waits, so the capture does not end by itself while the
    // page is silent.
    options.pageLoadTimeoutMs = 600000;
    WebScreenshotSource source(options);
    runTask(source.configure(Json{{"wait_ms", 0}}));
    std::function<bool()> waiting;
    std::unique_ptr<FakeDevTools> tools;
    std::unique_ptr<FakeBrowser> standIn;
    QTcpServer page; // accepts and never answers: the capture waits on its load
    QString url = QStringLiteral("http://127.0.0.1:1/");
    if (qEnvironmentVariable(kCapturingChild) == QLatin1String("stand-in")) {
        tools = std::make_unique<FakeDevTools>();
        tools->silentOn.insert("Page.enable");
        standIn = std::make_unique<FakeBrowser>(tools->address(), Announce::onStandardError);
        waiting = [&] { return tools->methods().contains(QStringLiteral("Page.enable")); };
    } else {
        ASSERT_TRUE(page.listen(QHostAddress::LocalHost));
        url = QStringLiteral("http://127.0.0.1:%1/dashboard").arg(page.serverPort());
        waiting = [&] { return page.hasPendingConnections(); };
    }
    QCoro::Task<QByteArray> capturing = source.captureScreenshot(url);
    QDeadlineTimer deadline(60000);
    while (!waiting() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Both sentences contain " the page", on which the parent stops reading, so a failure is
    // reported at once instead of after the parent's deadline.
    std::puts(waiting() ? "waiting on the page" : "never reached the page");
    // Output to a pipe is buffered, so without the flush the parent would not see the line while
    // this process lives.
    std::fflush(stdout);
    // Never returns, so no destructor here gets to clean up: whatever disappears later does so
    // without this process's help. Events keep running so that the capture stays alive.
    for (;;)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
}

// SIGKILL (or a crash) ends the application while a capture waits on its
// page: the browser and every process it started go with it, and the next
// start sweeps the profile folder it left, keeping those of an application
// still running. Run once with the stand-in browser (its helper shares its
// group) and once with Chromium (its zygotes, renderers and utilities).
void expectNothingOutlivesAKilledApplication(const QString& browser)
{
    // The child runs this same test, and the variable tells it to play the application. This has
    // to come first, or the child would start a child of its own.
    if (!qEnvironmentVariableIsEmpty(kCapturingChild)) {
        captureUntilKilled();
        return;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    QTemporaryDir temp;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kCapturingChild), browser);
    // Sends the child's temporary folders, and with them the browser's profile, into a folder
    // where nothing else lies, so they can be counted.
    environment.insert(QStringLiteral("TMPDIR"), temp.path());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name())});
    ASSERT_TRUE(child.waitForStarted(10000));
    QByteArray said;
    QDeadlineTimer deadline(90000);
    // Ends on either sentence, on the deadline, or when the child has already ended. The 90
    // seconds leave room for the 60 the child itself waits.
    while (!said.contains(" the page") && !deadline.hasExpired() && child.state() == QProcess::Running) {
        child.waitForReadyRead(100);
        said += child.readAllStandardOutput();
    }
    if (!said.contains("waiting on the page")) {
        // FAIL returns from this function, so the child has to be ended before it.
        child.kill();
        child.waitForFinished(10000);
        FAIL() << said.toStdString();
    }

    // The browser: the child's child, the leader of a session of its own.
    std::optional<Running> leader;
    for (const Running& process : runningProcesses())
        if (process.parent == child.processId() && process.session == process.pid)
            leader = process;
    if (!leader) {
        child.kill();
        child.waitForFinished(10000);
        FAIL() << "no browser runs";
    }
    EXPECT_GE(inSession(leader->pid).size(), 2) << "the browser started helpers of its own";

    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    ASSERT_TRUE(child.waitForFinished(10000));
    // Looked up by the session rather than by parent, because processes whose parent has died get
    // a new parent but stay in their session.
    QList<Running> left = inSession(leader->pid);
    for (QDeadlineTimer gone(10000); !left.isEmpty() && !gone.hasExpired(); left = inSession(leader->pid))
        QThread::msleep(20);
    for (const Running& process : left)
        ADD_FAILURE() << "still running: " << process.pid << " " << process.commandLine.left(160).toStdString();
    // The killed application could not remove its profile, so exactly one must be left. Without
    // it, the sweep below would have nothing to prove.
    const QStringList leftFolders = profileFolders(temp.path());
    ASSERT_EQ(leftFolders.size(), 1) << "the killed application's profile folder";

    // Beside it, a folder of an application that runs (this test), one of an
    // earlier version nobody uses, and one of an earlier version whose
    // browser (a stand-in) still has its application.
    const auto self = runningProcess(QCoreApplication::applicationPid());
    ASSERT_TRUE(self);
    // The name carries the owner's pid and start time, as in "tavelo_browser_4711-98765_ab12CD",
    // so the sweep can tell that this test still runs. The other two names carry no owner.
    const QString ours =
        kProfilePrefix + QStringLiteral("%1-%2_ab12CD").arg(self->pid).arg(QString::fromLatin1(self->start));
    const QString unused = kProfilePrefix + QStringLiteral("Zq81xk");
    const QString held = kProfilePrefix + QStringLiteral("Hd42pw");
    for (const QString& folder : {ours, unused, held})
        ASSERT_TRUE(QDir(temp.path()).mkdir(folder));
    QProcess holder;
    // The folder is an extra argument that the shell ignores, but it shows in its command line
    // like a browser's. The ":" after the sleep keeps the shell from replacing itself with sleep,
    // which would lose that argument.
    holder.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 30; :"), QStringLiteral("sh"),
                                             QStringLiteral("--user-data-dir=") + temp.filePath(held)});
    ASSERT_TRUE(holder.waitForStarted(5000));

    const QByteArray tmp = qgetenv("TMPDIR");
    // The sweep looks in the temporary folder of this process, so the variable points to the
    // test's folder for just this call and is put back, or unset again, right after.
    qputenv("TMPDIR", temp.path().toUtf8());
    WebScreenshotSource::sweepLeftoverBrowsers();
    if (tmp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", tmp);
    QStringList kept = profileFolders(temp.path());
    kept.sort();
    // Four folders lay there before the sweep. The killed application's and the unused one must be
    // gone; the one owned by this test and the one named in a running command line stay.
    QStringList expected{ours, held};
    expected.sort();
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(holder.state(), QProcess::Running) << "an application's browser is its own";
    holder.kill();
    holder.waitForFinished(5000);
}

TEST(WebCaptureOfAKilledApplication, LeavesNoStandInBrowserRunning)
{
    expectNothingOutlivesAKilledApplication(QStringLiteral("stand-in"));
}

TEST(WebCaptureOfAKilledApplication, LeavesNoChromiumRunning)
{
    ASSERT_TRUE(runTask(WebScreenshotSource::isChromeAvailable()))
        << "scripts/deps installs " << WebScreenshotSource::browserPath().toStdString();
    expectNothingOutlivesAKilledApplication(QStringLiteral("chromium"));
}

// The real browser from scripts/deps, on a page served on loopback.
TEST(WebScreenshotChromium, CapturesALoopbackPageAt1600x1200)
{
    ASSERT_TRUE(runTask(WebScreenshotSource::isChromeAvailable()))
        << "scripts/deps installs " << WebScreenshotSource::browserPath().toStdString();
    TestHttpPeer page;
    // Two halves in viewport units, so the border falls in the middle of the picture whatever the
    // zoom makes of the layout.
    page.answer("GET", QStringLiteral("/dashboard"),
                HttpAnswer::bytes(
                    "<!doctype html><html><body style='margin:0'>"
                    "<div style='position:fixed;left:0;top:0;width:50vw;height:100vh;background:#f00'></div>"
                    "<div style='position:fixed;left:50vw;top:0;width:50vw;height:100vh;background:#808080'></div>"
                    "</body></html>",
                    "text/html"));
    QTemporaryDir support;
    WebScreenshotSource::Options options;
    options.applicationSupportFolder = support.path();
    WebScreenshotSource source(options);
    // Zoom 2: an 800 × 600 layout drawn at twice the size; the boost darkens the grey.
    runTask(source.configure({{"urls", Json::array({{{"url", page.url("/dashboard").toString().toStdString()}}})},
                              {"wait_ms", 500},
                              {"zoom", 2.0}}));

    const QList<TaveloImageInfo> images = runTask(source.getImages(), 90000);
    ASSERT_EQ(images.size(), 1);
    // At least one, as the browser may ask for the page more than once.
    EXPECT_GE(page.requestsTo(QStringLiteral("/dashboard")).size(), 1);
    QImage picture(*images[0].localPath, "PNG");
    ASSERT_EQ(picture.size(), QSize(1600, 1200));
    // Points well inside each half, which are 800 pixels wide, away from the border where colours
    // could mix.
    const QRgb left = picture.pixel(300, 600);
    const QRgb right = picture.pixel(1300, 600);
    EXPECT_GE(qRed(left), 250);
    EXPECT_LE(qGreen(left), 5);
    // The page's #808080 is 128 per channel, and 128 × 128 ÷ 255 gives 64. The red half stays as
    // it is, since 255 and 0 map to themselves; the margins allow for small differences in
    // drawing.
    EXPECT_NEAR(qRed(right), 64, 3);
    EXPECT_NEAR(qGreen(right), 64, 3);
    EXPECT_NEAR(qBlue(right), 64, 3);

    // "0 = instant capture": the page as soon as it has loaded, never the blank one before it.
    for (int run = 0; run < 3; ++run) {
        // Repeated because a capture that came too early would depend on timing and could pass
        // once by luck.
        QImage instant;
        instant.loadFromData(runTask(source.captureScreenshot(page.url("/dashboard").toString(), 0), 90000), "PNG");
        ASSERT_EQ(instant.size(), QSize(1600, 1200)) << run;
        EXPECT_GE(qRed(instant.pixel(300, 600)), 250) << run;
        // A blank white page has a red of 255 as well and would pass the check above; only its
        // green of 255 gives it away here.
        EXPECT_LE(qGreen(instant.pixel(300, 600)), 5) << run;
    }
}

} // namespace
} // namespace tavelo
