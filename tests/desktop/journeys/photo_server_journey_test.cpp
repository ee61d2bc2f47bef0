// The photo server as a user meets it: started from its page, polled by a
// frame and poked at by web pages, with what the page's log, the frame's
// settings and the files on disk show afterwards, and after a restart.

#include "journey_steps.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/test_http_peer.h"

#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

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
    // An earlier run registered the hall frame for the home network.
    registerHomeFrame(journey);
    journey.start();
    journey.answerFolderPicker(holiday);
    journey.click(QStringLiteral("Add"), QStringLiteral("Local Folders"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("1 images")));

    journey.click(QStringLiteral("Photo server"));
    if (!journey.services().photoServer().isRunning())
        journey.click(QStringLiteral("Start Server"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.services().photoServer().isRunning(); },
                                QStringLiteral("the photo server running")));
    const quint16 port = journey.services().photoServer().port();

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

    EXPECT_TRUE(journey.waitFor(
        [&] { return journey.showsContaining(QStringLiteral("Ignored display model \"13_inch\\u202e\"")); },
        QStringLiteral("the ignored panel in the server's log")));
    EXPECT_TRUE(
        journey.showsContaining(QStringLiteral("⛔ Refused /api/refresh from 127.0.0.1: Host photos.attacker.example")));
    EXPECT_TRUE(
        journey.showsContaining(QStringLiteral("⛔ Refused /api/next from 127.0.0.1: request from a cross-site page")));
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

    // The sources were listed at start and again for the folder: the crash
    // log keeps none of those steps.
    QFile crashLog(journey.home() + QStringLiteral("/.tavelo_crash.log"));
    ASSERT_TRUE(crashLog.open(QIODevice::ReadOnly));
    const QByteArray written = crashLog.readAll();
    EXPECT_TRUE(written.startsWith("=== Tavelo started "));
    EXPECT_FALSE(written.contains("Refreshing all sources"));
    EXPECT_FALSE(written.contains("getImages: scanning"));

    journey.restart();
    EXPECT_TRUE(panelShown());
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
