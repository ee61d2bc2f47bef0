// The photo server as a user meets it: started from its page, polled by a
// frame and poked at by web pages, with what the page's log, the frame's
// settings and the files on disk show afterwards, and after a restart.

#include "journey_steps.h"

#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/plain_client.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/widget_look.h"

#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace tavelo::testing {
namespace {

int ask(quint16 port, const QString& pathAndQuery, const QByteArray& method = "GET",
        const QList<std::pair<QByteArray, QByteArray>>& headers = {})
{
    return askPhotoServer(port, pathAndQuery, method, headers).status;
}

TEST(PhotoServerJourney, AFrameKeepsItsPanelAndTheLogSaysWhatWasRefused)
{
    Journey journey;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    // A photo whose name is not valid UTF-8: it cannot be opened by its name's text.
    {
        const QByteArray path = QFile::encodeName(holiday) + "/beach\xff.jpg";
        FILE* file = std::fopen(path.constData(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    // An earlier run registered the hall frame for the home network.
    quint16 port = 0;
    ASSERT_NO_FATAL_FAILURE(serveFolderToTheHallFrame(journey, holiday, port));

    // The frame names its panel with invisible characters, then with a huge
    // text, then as it is; a page whose name was pointed at this computer asks
    // for a refresh.
    const QString poll = QStringLiteral("/api/status?frame_id=tavelo-A1B2C3&firmware_version=1.0&display_model=");
    EXPECT_EQ(ask(port, poll + QStringLiteral("13_inch%E2%80%AE")), 200);
    EXPECT_EQ(ask(port, poll + QString(60000, QLatin1Char('x'))), 200);
    EXPECT_EQ(ask(port, poll + QStringLiteral("13_inch")), 200);
    EXPECT_EQ(ask(port, QStringLiteral("/api/refresh"), "POST", {{"Host", "photos.attacker.example"}}), 403);
    // An image on another site's page, which a browser sends without an Origin.
    EXPECT_EQ(ask(port, QStringLiteral("/api/next?frame_id=tavelo-A1B2C3"), "GET", {{"Sec-Fetch-Site", "cross-site"}}),
              403);
    // The frames' own routes answer no page either: one that sets another
    // panel under a rebound name, and an image on another site's page that
    // would take the frame's picture.
    EXPECT_EQ(ask(port, QStringLiteral("/api/status?frame_id=default&display_model=10_inch"), "GET",
                  {{"Host", "photos.attacker.example:8080"}}),
              403);
    EXPECT_EQ(ask(port, QStringLiteral("/api/image?frame_id=default"), "GET", {{"Sec-Fetch-Site", "cross-site"}}), 403);

    EXPECT_TRUE(journey.waitFor(
        [&] { return journey.showsContaining(QStringLiteral("Ignored display model \"13_inch\\u202e\"")); },
        QStringLiteral("the ignored panel in the server's log")));
    EXPECT_TRUE(
        journey.showsContaining(QStringLiteral("⛔ Refused /api/refresh from 127.0.0.1: Host photos.attacker.example")));
    EXPECT_TRUE(
        journey.showsContaining(QStringLiteral("⛔ Refused /api/next from 127.0.0.1: request from a cross-site page")));
    EXPECT_TRUE(journey.showsContaining(QStringLiteral(
        "⛔ Refused /api/status from 127.0.0.1: Host photos.attacker.example:8080 is not this computer")));
    EXPECT_TRUE(
        journey.showsContaining(QStringLiteral("⛔ Refused /api/image from 127.0.0.1: request from a cross-site page")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("13_inch\u202e")));

    // The frame's settings show the panel it really has, also after a restart.
    const auto panelShown = [&journey] {
        journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
        journey.click(QStringLiteral("Settings"), QStringLiteral("Schedule"));
        return journey.waitForText(QStringLiteral("Tavelo 13″"));
    };
    EXPECT_TRUE(panelShown());
    const std::optional<Json> frames = journey.storedJson(QStringLiteral("registered_frames"));
    ASSERT_TRUE(frames && frames->is_array() && frames->size() == 1);
    EXPECT_EQ((*frames)[0].value("displayModelKey", ""), "13_inch");

    // A photo named to forge an entry of the crash log comes into the
    // watched folder, and the sources are listed again and again.
    const QString crashLogPath = journey.home() + QStringLiteral("/.tavelo_crash.log");
    const auto crashLogText = [&crashLogPath] {
        QFile file(crashLogPath);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    QFile::copy(holiday + QStringLiteral("/chelsea.png"),
                holiday + QStringLiteral("/a\n[2026-01-01T00:00:00.000] UNCAUGHT: std::bad_alloc.png"));
    EXPECT_TRUE(journey.waitFor([&] { return crashLogText().contains(QStringLiteral("📁 File add: a\\n[2026")); },
                                QStringLiteral("the new photo in the crash log")));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(ask(port, QStringLiteral("/api/refresh"), "POST"), 200);

    // The sources were listed at start, for the folder and for each refresh:
    // the crash log keeps none of those steps, tells of the unreadable name
    // once and keeps the photo's name on its entry's line.
    const QString written = crashLogText();
    EXPECT_TRUE(written.startsWith(QStringLiteral("=== Tavelo started ")));
    EXPECT_FALSE(written.contains(QStringLiteral("Refreshing all sources")));
    EXPECT_FALSE(written.contains(QStringLiteral("getImages: scanning")));
    EXPECT_EQ(written.count(
                  QStringLiteral("getImages: 1 files in %1 left out: their names are not valid UTF-8").arg(holiday)),
              1);
    for (const QString& line : written.split(QLatin1Char('\n')))
        EXPECT_FALSE(line.startsWith(QStringLiteral("[2026-01-01"))) << line.toStdString();

    journey.restart();
    EXPECT_TRUE(panelShown());
}

// Devices on the home network hold every connection of the photo server, and
// another one names the hall frame's id (no secret: a poll of "default"
// answers it) and asks for its picture as fast as it is answered, while the
// frame's next picture is being made. The frame's polls past the caps are
// still answered, from an address it never used and from its own: the page
// shows the battery they report, also after a restart. A poll with an id
// that only ends like the frame's is not taken for it: its battery never shows.
TEST(PhotoServerJourney, PastEveryConnectionOnlyTheFrameItselfIsAnsweredAsIt)
{
    Journey journey;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    quint16 port = 0;
    ASSERT_NO_FATAL_FAILURE(serveFolderToTheHallFrame(journey, holiday, port));

    // With room, the frame polls and takes its picture: the next one is made now.
    ASSERT_EQ(ask(port, QStringLiteral("/api/status?frame_id=tavelo-A1B2C3&firmware_version=1.0&battery=80")), 200);
    ASSERT_EQ(askPhotoServer(port, QStringLiteral("/api/image?frame_id=tavelo-A1B2C3")).body.size(), 960000);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("80%")));

    // Eight addresses hold every connection with bodies that never end.
    std::vector<std::unique_ptr<PlainClient>> holders;
    for (int a = 0; a < 8; ++a) {
        for (int i = 0; i < 32; ++i) {
            holders.push_back(
                std::make_unique<PlainClient>(port, ("127.0.0." + QByteArray::number(10 + a)).constData()));
            holders.back()->send("POST /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n\r\n"
                                 + QByteArray(4095, 'b'));
        }
        spinEventLoop(20); // the server takes them in: a full backlog would hold up the next connect
    }
    // Eight connections from one more address will ask for the frame's
    // picture, each again as soon as it is answered.
    const QByteArray take = "GET /api/image?frame_id=tavelo-A1B2C3 HTTP/1.1\r\nHost: 10.0.0.2:8080\r\n\r\n";
    std::vector<std::unique_ptr<PlainClient>> takers;
    const auto keepTaking = [&] {
        for (auto& client : takers) {
            client->readNow();
            if (!client->ended)
                continue;
            client = std::make_unique<PlainClient>(port, "127.0.0.30");
            client->send(take);
        }
        spinEventLoop(5);
    };
    // One request past the caps while the takers (if any) go on: its status line.
    const auto pastTheCaps = [&](const char* from, const QByteArray& pathAndQuery) {
        PlainClient client(port, from);
        client.send("GET " + pathAndQuery + " HTTP/1.1\r\nHost: 10.0.0.2:8080\r\n\r\n");
        QElapsedTimer clock;
        clock.start();
        while (!client.ended && clock.elapsed() < Journey::kWatchdogMs) {
            keepTaking();
            client.readNow();
        }
        return client.received.left(client.received.indexOf("\r\n"));
    };
    // An id that only ends like the frame's, past the caps: not the frame's.
    EXPECT_EQ(pastTheCaps("127.0.0.31", "/api/status?frame_id=local-99A1B2C3&firmware_version=1.0&battery=12"),
              "HTTP/1.1 503 Service Unavailable");
    for (int i = 0; i < 8; ++i) {
        takers.push_back(std::make_unique<PlainClient>(port, "127.0.0.30"));
        takers.back()->send(take);
    }
    for (int i = 0; i < 20; ++i)
        keepTaking();
    const QList<std::pair<const char*, const char*>> polls = {
        {"127.0.0.41", "57"}, {"127.0.0.1", "56"}, {"127.0.0.42", "55"}, {"127.0.0.1", "54"}};
    for (const auto& [from, battery] : polls) {
        EXPECT_EQ(
            pastTheCaps(from, "/api/status?frame_id=tavelo-A1B2C3&firmware_version=1.0&battery=" + QByteArray(battery)),
            "HTTP/1.1 200 OK")
            << "from " << from;
    }
    EXPECT_TRUE(journey.waitForText(QStringLiteral("54%")));
    EXPECT_FALSE(journey.shows(QStringLiteral("12%")));
    takers.clear();
    holders.clear();

    journey.restart();
    journey.click(QStringLiteral("Photo server"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("54%")));
    const std::optional<Json> frames = journey.storedJson(QStringLiteral("registered_frames"));
    ASSERT_TRUE(frames && frames->is_array() && frames->size() == 1);
    EXPECT_EQ((*frames)[0].value("battery_percentage", 0), 54);
}

// Beside a photo, a watched folder holds an empty file and one broken off
// within its first bytes, named as photos. The frame gets the photo, and the
// server's log on its page says of each of the others why it is left out.
TEST(PhotoServerJourney, FilesThatAreNoPhotoAreLeftOutAndTheLogSaysWhy)
{
    Journey journey;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    const auto write = [&holiday](const QString& name, const QByteArray& bytes) {
        QFile file(holiday + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write(QStringLiteral("blank.jpg"), {});
    {
        QFile photo(holiday + QStringLiteral("/chelsea.png"));
        ASSERT_TRUE(photo.open(QIODevice::ReadOnly));
        write(QStringLiteral("broken.png"), photo.read(5));
    }
    quint16 port = 0;
    ASSERT_NO_FATAL_FAILURE(serveFolderToTheHallFrame(journey, holiday, port, 3));

    // The frame wakes until both have been tried: each time it gets the photo.
    const QString blankLeftOut =
        QStringLiteral("Cannot decode photo: No image data — blank.jpg is left out until it changes");
    const QString brokenLeftOut = QStringLiteral(
        "Cannot decode photo: The data ends within its header (5 bytes) — broken.png is left out until it changes");
    for (int wake = 0; wake < 3; ++wake) {
        EXPECT_EQ(ask(port, QStringLiteral("/api/status?frame_id=tavelo-A1B2C3")), 200);
        const PhotoServerReply picture = askPhotoServer(port, QStringLiteral("/api/image?frame_id=tavelo-A1B2C3"));
        EXPECT_EQ(picture.status, 200);
        EXPECT_EQ(picture.body.size(), 960000);
        EXPECT_EQ(picture.imageId, "chelsea.png");
        if (journey.showsContaining(blankLeftOut) && journey.showsContaining(brokenLeftOut))
            break;
    }
    EXPECT_TRUE(journey.waitFor([&] { return journey.showsContaining(blankLeftOut); },
                                QStringLiteral("the empty file's reason in the server's log")));
    EXPECT_TRUE(journey.waitFor([&] { return journey.showsContaining(brokenLeftOut); },
                                QStringLiteral("the broken file's reason in the server's log")));
    saveScreenShot(*journey.window(), QStringLiteral("photo-server-files-that-are-no-photo"));
}

// Beside a photo, a watched folder holds two small SVG texts named as JPEG
// photos, each stating a picture of 12000 x 12000. Neither is a photo: the
// frame gets only the photo, the server counts only it, and its log on the
// page says of each SVG why it is left out.
TEST(PhotoServerJourney, SvgTextsNamedAsPhotosAreLeftOutAndTheLogSaysWhy)
{
    Journey journey;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    const QByteArray svg("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"12000\" height=\"12000\">"
                         "<rect width=\"12000\" height=\"12000\" fill=\"red\"/></svg>");
    for (const QString& name : {QStringLiteral("poster.jpg"), QStringLiteral("banner.jpeg")}) {
        QFile file(holiday + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(svg);
    }
    quint16 port = 0;
    ASSERT_NO_FATAL_FAILURE(serveFolderToTheHallFrame(journey, holiday, port, 3));

    const QStringList leftOut = {
        QStringLiteral("Cannot decode photo: SVG is not a photo format — poster.jpg is left out until it changes"),
        QStringLiteral("Cannot decode photo: SVG is not a photo format — banner.jpeg is left out until it changes")};
    const auto bothSaid = [&] { return journey.showsContaining(leftOut[0]) && journey.showsContaining(leftOut[1]); };
    // The frame wakes until both have been tried: each time it gets the photo.
    for (int wake = 0; wake < 4 && !bothSaid(); ++wake) {
        EXPECT_EQ(ask(port, QStringLiteral("/api/status?frame_id=tavelo-A1B2C3")), 200);
        const PhotoServerReply picture = askPhotoServer(port, QStringLiteral("/api/image?frame_id=tavelo-A1B2C3"));
        EXPECT_EQ(picture.status, 200);
        EXPECT_EQ(picture.body.size(), 960000);
        EXPECT_EQ(picture.imageId, "chelsea.png");
    }
    for (const QString& line : leftOut)
        EXPECT_TRUE(journey.waitFor([&] { return journey.showsContaining(line); }, line)) << line.toStdString();
    const PhotoServerReply status = askPhotoServer(port, QStringLiteral("/api/status?frame_id=tavelo-A1B2C3"));
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(parseJson(status.body).value_or(Json()).value("image_count", -1), 1) << "only the photo is counted";
    const PhotoServerReply picture = askPhotoServer(port, QStringLiteral("/api/image?frame_id=tavelo-A1B2C3"));
    EXPECT_EQ(picture.imageId, "chelsea.png");
    saveScreenShot(*journey.window(), QStringLiteral("photo-server-svg-named-as-photos"));
}

// The page of a photo server on another machine opens with the server's log
// history and then follows its live log, whose every answer is the server's
// last lines: each line shows once.
TEST(PhotoServerJourney, ARemoteServersLogShowsEachLineOnce)
{
    QStringList serverLog{QStringLiteral("[09:00:00] Server started"), QStringLiteral("[09:00:01] Frame Hall polled"),
                          QStringLiteral("[09:00:02] Sent photo to Hall")};
    TestHttpPeer remote;
    remote.setFallback(HttpAnswer::json("{}"));
    remote.answer("GET", QStringLiteral("/admin/api/frames"), HttpAnswer::json("[]"));
    remote.handle("GET", QStringLiteral("/admin/api/logs"), [&serverLog](const RecordedRequest& request) {
        const int limit = request.query.queryItemValue(QStringLiteral("limit")).toInt();
        Json lines = Json::array();
        for (qsizetype i = std::max<qsizetype>(0, serverLog.size() - limit); i < serverLog.size(); ++i)
            lines.push_back(serverLog[i].toStdString());
        return HttpAnswer::json(dumpJsonBytes(Json{{"logs", lines}}));
    });
    Journey journey;
    journey.start();
    connectToRemoteServer(journey, remote.baseUrl());
    journey.pressEscape();

    const auto livePolls = [&remote] {
        int polls = 0;
        for (const RecordedRequest& request : remote.requestsTo(QStringLiteral("/admin/api/logs")))
            polls += request.query.queryItemValue(QStringLiteral("limit")) != QStringLiteral("500") ? 1 : 0;
        return polls;
    };
    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(serverLog.last()));
    const int pollsBefore = livePolls();
    serverLog << QStringLiteral("[09:00:03] Frame Study polled");
    ASSERT_TRUE(journey.waitForText(serverLog.last()));
    ASSERT_TRUE(journey.waitFor([&] { return livePolls() >= pollsBefore + 2; }, QStringLiteral("more live polls")));
    for (const QString& line : serverLog)
        EXPECT_EQ(journey.timesShown(line), 1) << line.toStdString();
}

} // namespace
} // namespace tavelo::testing
