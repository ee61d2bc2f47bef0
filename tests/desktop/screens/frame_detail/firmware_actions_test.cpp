// The firmware actions of a frame's screen: what happens on and off the
// frame's access point, the panel model learned during an install, and the
// messages shown (one at a time; faults red and longer).

#include "tests/desktop/screens/frame_detail/frame_detail_fixture.h"

#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_desktop/widgets/window_notice.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tavelo;
using namespace tavelo::testing;

namespace {

// Runs a frame screen's firmware update and forced re-flash and checks the outcome they return,
// the window notice they leave and the installs they start. openOn() comes first in each test: it
// settles what the access point answers, then starts the services and opens the screen. From there
// installOutcome scripts how an install ends, and installs keeps the requests with their flags, so
// a refusal shows as an empty list.
class FirmwareActionsTest : public FrameDetailFixture
{
protected:
    // An empty list answers whatever a test has not scripted, so opening a screen needs no
    // firmware listing of its own.
    FirmwareActionsTest() { firmwareBackend.setFallback(HttpAnswer::json("[]")); }

    WindowNoticeHost* notice() const { return WindowNoticeHost::find(screen.get()); }

    // A null ssid stands for being off the access point: /transfer_info answers 404. Any other
    // value is the name the access point reports, be it this frame's or another's.
    FrameDetailScreen& openOn(const FrameConfig& f, const char* ssid)
    {
        if (ssid)
            onAccessPoint(QString::fromLatin1(ssid));
        else
            framePeer.answer("GET", "/transfer_info", HttpAnswer::text("", 404));
        // The peer has to be scripted before this, because the connection is already judged while
        // the services start and the screen opens.
        startServices({f});
        return openScreen(f);
    }
};

TEST_F(FirmwareActionsTest, OffTheAccessPointAHomeFrameWaitsForItsCheckIn)
{
    FrameConfig home = standaloneFrame();
    home.mode = FrameMode::home;
    FrameDetailScreen& s = openOn(home, nullptr);
    // Opening the screen may itself have asked the peer something; forgetting that lets the zero
    // count below speak for the update alone.
    framePeer.clearRequests();

    EXPECT_EQ(runTask(s._updateFirmware()), FirmwareUpdateOutcome::queued);
    EXPECT_EQ(notice()->text(), QStringLiteral("Firmware will update on next scheduled check-in"));
    EXPECT_EQ(notice()->current()->kind, Notice::Kind::success);
    EXPECT_TRUE(installs.isEmpty());
    EXPECT_EQ(framePeer.requestCount(), 0);

    // Unlike an update, a forced re-flash is not queued for the check-in, even for a home frame.
    EXPECT_FALSE(runTask(s._forceReflashFirmware()));
    EXPECT_EQ(notice()->text(), QStringLiteral("Force re-flash requires a direct Wi-Fi connection"));
    EXPECT_TRUE(installs.isEmpty());
}

TEST_F(FirmwareActionsTest, OffTheAccessPointAStandaloneFrameIsToldToConnect)
{
    FrameDetailScreen& s = openOn(standaloneFrame(), nullptr);
    EXPECT_EQ(runTask(s._updateFirmware()), FirmwareUpdateOutcome::failed);
    EXPECT_EQ(notice()->text(), QStringLiteral("Connect to the frame's Wi-Fi to update its firmware."));
    EXPECT_EQ(notice()->current()->kind, Notice::Kind::failure);
    // Failures stay up for 8000 ms, twice the 4000 ms of the successful install further down.
    EXPECT_EQ(notice()->current()->durationMs, 8000);
    EXPECT_TRUE(installs.isEmpty());
}

TEST_F(FirmwareActionsTest, OnAnotherFramesAccessPointNothingIsSent)
{
    FrameDetailScreen& s = openOn(standaloneFrame(), "Tavelo-FFFFFF");
    EXPECT_EQ(runTask(s._updateFirmware()), FirmwareUpdateOutcome::failed);
    EXPECT_FALSE(runTask(s._forceReflashFirmware(true)));
    EXPECT_EQ(notice()->text(), QStringLiteral("This computer is connected to a different frame (Tavelo-FFFFFF). "
                                               "Connect to Hall and try again."));
    EXPECT_TRUE(installs.isEmpty());
}

TEST_F(FirmwareActionsTest, AHomeFrameOnAnotherFramesAccessPointIsRefusedNotQueued)
{
    FrameConfig home = standaloneFrame();
    home.mode = FrameMode::home;
    // Off any access point this same home frame would be queued; a different frame's network turns
    // that into a failure.
    FrameDetailScreen& s = openOn(home, "Tavelo-FFFFFF");
    EXPECT_EQ(runTask(s._updateFirmware()), FirmwareUpdateOutcome::failed);
    EXPECT_EQ(notice()->text(), QStringLiteral("This computer is connected to a different frame (Tavelo-FFFFFF). "
                                               "Connect to Hall and try again."));
    EXPECT_EQ(notice()->current()->kind, Notice::Kind::failure);
    EXPECT_TRUE(installs.isEmpty());
}

TEST_F(FirmwareActionsTest, InstallPassesItsFlagsAndLearnsThePanelEvenWhenRefused)
{
    FrameConfig f = standaloneFrame();
    // Starts from a different model than the install reports, so the stored value has to change
    // for the test to pass.
    f.displayModelKey = QStringLiteral("13_inch");
    f.enablePreviewBuilds = true;
    FrameDetailScreen& s = openOn(f, kApSsid);
    // Reports progress and the panel model before refusing, which shows that the model is kept
    // without a successful install. The first text of the result goes to the notice, the second to
    // the log.
    installOutcome = [](FrameDetailScreen::FirmwareInstall& install) {
        install.onStatus(QStringLiteral("Sending firmware to frame..."));
        install.onModel(QStringLiteral("10_inch"));
        return FirmwareUploadResult{false,
                                    QStringLiteral("That firmware is for the other Tavelo size, so nothing was "
                                                   "installed."),
                                    QStringLiteral("wrong panel")};
    };

    // The argument arrives as allowDowngrade, and force comes from the action itself. The preview
    // flag is taken from the frame's configuration.
    EXPECT_FALSE(runTask(s._forceReflashFirmware(true)));
    ASSERT_EQ(installs.size(), 1);
    EXPECT_TRUE(installs[0].force);
    EXPECT_TRUE(installs[0].allowDowngrade);
    EXPECT_TRUE(installs[0].enablePreview);
    // Waited for, since the changed frame may reach the store after the action has returned.
    EXPECT_TRUE(waitFor([&] { return stored(f.id)->displayModelKey == QStringLiteral("10_inch"); }));
    EXPECT_TRUE(logged(QStringLiteral("[Firmware] Frame reports display model: 10_inch")));
    EXPECT_TRUE(logged(QStringLiteral("[Firmware] Frame said: wrong panel")));
    // The result replaced the progress line.
    EXPECT_EQ(notice()->text(),
              QStringLiteral("That firmware is for the other Tavelo size, so nothing was installed."));
    EXPECT_EQ(notice()->current()->kind, Notice::Kind::failure);

    installOutcome = [](FrameDetailScreen::FirmwareInstall&) {
        return FirmwareUploadResult{true, QStringLiteral("Update sent. Your frame is restarting."), {}};
    };
    EXPECT_EQ(runTask(s._updateFirmware()), FirmwareUpdateOutcome::installed);
    // Asserted rather than expected, because installs[1] is read next.
    ASSERT_EQ(installs.size(), 2);
    EXPECT_FALSE(installs[1].force);
    EXPECT_FALSE(installs[1].allowDowngrade);
    EXPECT_EQ(notice()->current()->durationMs, 4000);
}

TEST_F(FirmwareActionsTest, AnUnexpectedFailureSaysNothingWasInstalled)
{
    FrameDetailScreen& s = openOn(standaloneFrame(), kApSsid);
    // A body that only throws would deduce void, so the return type is spelled out.
    installOutcome = [](FrameDetailScreen::FirmwareInstall&) -> FirmwareUploadResult {
        throw std::runtime_error("socket closed");
    };
    // The exception must not escape the action: it becomes a failed outcome, with its text in the
    // log and a general sentence in the notice.
    EXPECT_EQ(runTask(s._updateFirmware()), FirmwareUpdateOutcome::failed);
    EXPECT_EQ(notice()->text(), QStringLiteral("The update could not be sent, and nothing was installed. Try again."));
    EXPECT_TRUE(logged(QStringLiteral("[FrameDetail] Firmware upload error: socket closed")));
}

} // namespace
