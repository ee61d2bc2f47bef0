// The application stopped by a signal, as a logout or a service manager
// stops it: it goes as when its window is closed, keeping what a frame
// reported just before, letting the frames' connections go and saying in its
// crash log that it stopped cleanly; the next start shows what was kept.

#include "journey_steps.h"

#include <QFile>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <csignal>

namespace tavelo::testing {
namespace {

// The hall frame's panel in the preference file; empty while none is written.
std::string storedPanel(const Journey& journey)
{
    const std::optional<Json> hall = storedFrame(journey, QStringLiteral("tavelo-A1B2C3"));
    return hall ? hall->value("displayModelKey", "") : "";
}

TEST(StopJourney, ASignalStopsItAsClosingTheWindowAndThePanelAFrameJustReportedIsKept)
{
    Journey journey;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    quint16 port = 0;
    ASSERT_NO_FATAL_FAILURE(serveFolderToTheHallFrame(journey, holiday, port));

    // The hall frame tells its panel twice in a row, as after a swap: the
    // second report waits for the registry's interval before it is written.
    const QString poll = QStringLiteral("/api/status?frame_id=tavelo-A1B2C3&display_model=");
    EXPECT_EQ(askPhotoServer(port, poll + QStringLiteral("10_inch")).status, 200);
    EXPECT_EQ(askPhotoServer(port, poll + QStringLiteral("13_inch")).status, 200);
    ASSERT_EQ(storedPanel(journey), "10_inch") << "the second report waits to be written";
    // A frame's connection is open when the stop comes.
    QTcpSocket frame;
    frame.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(frame.waitForConnected(Journey::kWatchdogMs));

    journey.stopBySignal(SIGTERM);
    EXPECT_TRUE(journey.waitFor([&] { return frame.state() == QAbstractSocket::UnconnectedState; },
                                QStringLiteral("the frame's connection closed")));
    EXPECT_EQ(storedPanel(journey), "13_inch");
    QFile crashLog(journey.home() + QStringLiteral("/.tavelo_crash.log"));
    ASSERT_TRUE(crashLog.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(crashLog.readAll());
    EXPECT_TRUE(log.contains(QStringLiteral("] Stop requested by SIGTERM\n"))) << log.toStdString();
    EXPECT_TRUE(log.endsWith(QStringLiteral("] Tavelo stopped cleanly\n"))) << log.toStdString();

    // The frame's settings show the panel it reported last.
    journey.start();
    journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
    journey.click(QStringLiteral("Settings"), QStringLiteral("Schedule"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Tavelo 13″")));
}

} // namespace
} // namespace tavelo::testing
