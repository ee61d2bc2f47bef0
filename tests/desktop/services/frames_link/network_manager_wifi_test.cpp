// Wi-Fi joining through NetworkManager, against python-dbusmock's
// NetworkManager on a private bus: the computer is on its home network, the
// frame's network is in range, and the screens' texts come back as the
// frame links word them.

#include "tavelo_desktop/platform/network_manager_wifi.h"
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"

#include "tests/support/log_recorder.h"
#include "tests/support/network_manager_mock.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

using namespace tavelo;
using tavelo::testing::LogRecorder;
using tavelo::testing::NetworkManagerMock;

namespace {

const QString kFrame = QStringLiteral("Tavelo-ABC123");

// The ending that profileName gives to a frame's profile. The mock gets it to choose which
// activations fail or stall, so that returning to the home profile still works in those tests.
const QString kFrameProfiles = QStringLiteral("(Tavelo frame)");
// The error name for refusals by the manager object. The settings object has a PermissionDenied of
// its own, written out where it is used, and both must lead to the same wording.
const QString kPermissionDenied = QStringLiteral("org.freedesktop.NetworkManager.PermissionDenied");

// The service keeps its timings and its join callback in static state shared by the whole process,
// so SetUp changes them and TearDown must put them back. Used directly, this fixture has no Wi-Fi
// device, which the last fixture test relies on.
struct JoiningFixture : ::testing::Test {
    NetworkManagerMock nm;
    LogRecorder log;
    QStringList joined;

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so a mock that did not start
        // is reported once, with its reason, and not as a string of failed joins.
        ASSERT_EQ(nm.failure(), QString());
        WifiConnectService::timings().settleAfterConnect = 0;
        WifiConnectService::timings().scanWait = 0;
        // The callback captures this fixture. It has to be cleared in TearDown, or a join in a
        // later test would write to a list that no longer exists.
        WifiConnectService::onNetworkJoined = [this](const QString& ssid) { joined << ssid; };
    }
    void TearDown() override
    {
        // Assigning a fresh value resets every timing at once, including the ones that single
        // tests change, such as activationTimeout or scanPoll.
        WifiConnectService::timings() = {};
        WifiConnectService::onNetworkJoined = nullptr;
    }

    static WifiConnectResult join(const QString& ssid, const QString& password)
    {
        return runTask(WifiConnectService::connectToNetwork(ssid, password));
    }
    static WifiConnectResult leave() { return runTask(WifiConnectService::leaveNetwork()); }
    // There are three answers: true on a frame's network, false elsewhere or without a device, and
    // empty when NetworkManager is not there to be asked.
    static std::optional<bool> onFrameSubnet() { return runTask(WifiConnectService::onFrameSubnet()); }

    // The profiles kept for a network, as the network menu would list them.
    QStringList profilesNamed(const QString& ssid) { return nm.profilesNamed(NetworkManagerWifi::profileName(ssid)); }
};

// The computer on its home network, a frame's network in range.
struct NetworkManagerJoining : JoiningFixture {
    // Optional because the device and the home profile are known only once SetUp has built the
    // network on the mock.
    std::optional<NetworkManagerMock::Home> home;
    void SetUp() override
    {
        JoiningFixture::SetUp();
        home = nm.onHomeNetwork({kFrame});
    }
};

} // namespace

TEST_F(NetworkManagerJoining, JoinsWithThePasswordAndGoesBackHomeOnLeaving)
{
    // Joining stores a profile, activates it and then announces the network through
    // onNetworkJoined. The checks below follow these steps on the mock's side.
    const WifiConnectResult result = join(kFrame, QStringLiteral("frame-pass-1"));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Connected to Tavelo-ABC123");
    EXPECT_EQ(joined, QStringList{kFrame});

    const QStringList profiles = profilesNamed(kFrame);
    ASSERT_EQ(profiles.size(), 1);
    EXPECT_EQ(NetworkManagerWifi::profileName(kFrame), "Tavelo-ABC123 (Tavelo frame)");
    const auto settings = nm.profileSettings(profiles[0]);
    EXPECT_EQ(settings.value("connection").value("type").toString(), "802-11-wireless");
    // NetworkManager must not rejoin the frame by itself, as that would pull the computer off its
    // home network. Comparing with QVariant(false) asks for the entry to be there, while toBool()
    // would also read a missing one as false.
    EXPECT_EQ(settings.value("connection").value("autoconnect"), QVariant(false));
    // NetworkManager takes an SSID as bytes and not as text, hence toByteArray.
    EXPECT_EQ(settings.value("802-11-wireless").value("ssid").toByteArray(), "Tavelo-ABC123");
    EXPECT_EQ(settings.value("802-11-wireless-security").value("key-mgmt").toString(), "wpa-psk");
    EXPECT_EQ(settings.value("802-11-wireless-security").value("psk").toString(), "frame-pass-1");
    EXPECT_EQ(nm.activeProfile(home->device), profiles[0]);
    EXPECT_EQ(onFrameSubnet(), true);
    // The password is needed in the profile but must not end up in the log, so the whole recorded
    // log is searched for it.
    EXPECT_FALSE(log.all().contains("frame-pass-1")) << log.all().toStdString();

    const WifiConnectResult left = leave();
    EXPECT_TRUE(left.success);
    EXPECT_EQ(left.message, "Disconnected from frame network");
    // Leaving does more than disconnect: the profile that was active before the join is active
    // again, and the subnet check follows it.
    EXPECT_EQ(nm.activeProfile(home->device), home->homeProfile);
    EXPECT_EQ(onFrameSubnet(), false);

    // On the home network there is nothing to leave: it is never dropped.
    EXPECT_TRUE(leave().success);
    EXPECT_EQ(nm.activeProfile(home->device), home->homeProfile);
    // The count covers both calls of leave. The one deactivation belongs to the first, so the
    // second did not touch the home connection.
    EXPECT_EQ(nm.calls(NetworkManagerMock::kManager).count("DeactivateConnection"), 1);
    EXPECT_EQ(joined, QStringList{kFrame}); // leaving announces no join
}

TEST_F(NetworkManagerJoining, JoiningTheSameFrameAgainUpdatesItsOneProfile)
{
    ASSERT_TRUE(join(kFrame, QStringLiteral("first-pass")).success);
    ASSERT_TRUE(leave().success);
    // Taken after the first join, so the frame's profile is already counted and the second join
    // must leave the number as it is.
    const int profileCount = nm.profiles().size();

    ASSERT_TRUE(join(kFrame, QStringLiteral("second-pass")).success);
    EXPECT_EQ(nm.profiles().size(), profileCount);
    const QStringList profiles = profilesNamed(kFrame);
    ASSERT_EQ(profiles.size(), 1);
    EXPECT_EQ(nm.profileSettings(profiles[0]).value("802-11-wireless-security").value("psk").toString(), "second-pass");
    // One AddConnection over both joins and one Update on the profile show that the second join
    // rewrote the stored profile with the new password instead of adding another beside it.
    EXPECT_EQ(nm.calls(NetworkManagerMock::kSettings).count("AddConnection"), 1);
    EXPECT_EQ(nm.calls(profiles[0]).count("Update"), 1);

    // Asked again while on it (the connect dialog retries): no new activation.
    const int activations = nm.calls(NetworkManagerMock::kManager).count("ActivateConnection");
    // The computer is already on this network, so the join reports success with the usual text but
    // leaves the count of activations unchanged.
    const WifiConnectResult again = join(kFrame, QStringLiteral("second-pass"));
    EXPECT_EQ(again.message, "Connected to Tavelo-ABC123");
    EXPECT_EQ(nm.calls(NetworkManagerMock::kManager).count("ActivateConnection"), activations);

    // Leaving after the repeated join still goes back home.
    ASSERT_TRUE(leave().success);
    // The repeated join must not take the frame's own network for the one to return to, or leaving
    // would lead straight back to the frame.
    EXPECT_EQ(nm.activeProfile(home->device), home->homeProfile);
}

TEST_F(NetworkManagerJoining, FromOneFrameToAnotherLeavingStillGoesBackHome)
{
    nm.addAccessPoint(home->device, QStringLiteral("second"), QStringLiteral("Tavelo-DEF456"),
                      NetworkManagerMock::kPskSecurity);
    ASSERT_TRUE(join(kFrame, QStringLiteral("frame-pass")).success);
    // The second join starts from the first frame's network, not from home. The place to return to
    // must still be the one remembered from before the first join.
    ASSERT_TRUE(join(QStringLiteral("Tavelo-DEF456"), QStringLiteral("other-pass")).success);
    // value(0) gives an empty string when there is no such profile, so a missing one fails the
    // comparison instead of reading past the end of the list.
    EXPECT_EQ(nm.activeProfile(home->device), profilesNamed(QStringLiteral("Tavelo-DEF456")).value(0));
    ASSERT_TRUE(leave().success);
    EXPECT_EQ(nm.activeProfile(home->device), home->homeProfile);
}

TEST_F(NetworkManagerJoining, ANetworkNotInRangeIsLookedForAfterAFreshScan)
{
    const WifiConnectResult missing = join(QStringLiteral("Tavelo-GONE00"), QStringLiteral("pass-word"));
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.message, "Failed to connect to Tavelo-GONE00: network not found");
    // The network is looked for before a profile is stored, so a failed search leaves nothing
    // behind in the user's list and the home connection stays up.
    EXPECT_TRUE(profilesNamed(QStringLiteral("Tavelo-GONE00")).isEmpty());
    EXPECT_EQ(nm.activeProfile(home->device), home->homeProfile);
    EXPECT_TRUE(joined.isEmpty());

    // A frame whose button was just pressed shows up in the next scan.
    nm.replaceMethod(home->device, QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless"),
                     QStringLiteral("RequestScan"), QStringLiteral("a{sv}"), QString(),
                     QStringLiteral("self.AddAccessPoint(self.path, 'late', 'Tavelo-LATE00', '24:0A:C4:00:00:99', "
                                    "dbus.UInt32(2), dbus.UInt32(2437), dbus.UInt32(54000), dbus.Byte(80), "
                                    "dbus.UInt32(0x100))"));
    // The replaced RequestScan adds the access point only when it is called. The wait that SetUp
    // turned off is needed again, so that the join can look repeatedly until the new network
    // appears.
    WifiConnectService::timings().scanWait = 200;
    WifiConnectService::timings().scanPoll = 10;
    const WifiConnectResult late = join(QStringLiteral("Tavelo-LATE00"), QStringLiteral("pass-word"));
    EXPECT_EQ(late.message, "Connected to Tavelo-LATE00");
    EXPECT_EQ(nm.calls(home->device).count("RequestScan"), 1);
}

TEST_F(NetworkManagerJoining, AFailedActivationSaysWhyAndGoesBackHome)
{
    // NetworkManager's reasons, as the screens show them; the wizard stops
    // retrying on a message that mentions the password. A failure before the
    // activation is answered keeps its reason too.
    const struct {
        // The reason decides the ending of the message: 7 is told as a wrong password, 53 as a
        // network not found and 17 as no network address.
        uint reason;
        const char* message;
        // With 20 the activation is answered first and fails afterwards. With 0 it has failed
        // before the answer comes, and reason 53 must still give the same text as in the second
        // row.
        int afterMs;
    } cases[] = {
        {7, "Failed to connect to Tavelo-ABC123: wrong password", 20},
        {53, "Failed to connect to Tavelo-ABC123: network not found", 20},
        {17, "Failed to connect to Tavelo-ABC123: got no network address", 20},
        {53, "Failed to connect to Tavelo-ABC123: network not found", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.reason << " after " << c.afterMs << " ms");
        nm.failActivations(kFrameProfiles, c.reason, c.afterMs);
        // Each round starts from the home network, because the failed join before it went back
        // there.
        const WifiConnectResult result = join(kFrame, QStringLiteral("not-the-key"));
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(nm.activeProfile(home->device), home->homeProfile);
    }
    // The profile outlives a failed activation and is used again in the next round, so four
    // attempts leave one profile and not four.
    EXPECT_EQ(profilesNamed(kFrame).size(), 1);
    EXPECT_TRUE(joined.isEmpty());
}

TEST_F(NetworkManagerJoining, AnActivationThatNeverFinishesIsGivenUp)
{
    nm.stallActivations(kFrameProfiles);
    // A short limit keeps the test quick. In the message it is rounded to whole seconds and reads
    // 1 s, not 0 s.
    WifiConnectService::timings().activationTimeout = 100;
    const WifiConnectResult result = join(kFrame, QStringLiteral("frame-pass"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Failed to connect to Tavelo-ABC123: timed out after 1 s");
    // Giving up has to end the unfinished activation on NetworkManager's side too; otherwise it
    // could still complete after the user was told it had failed.
    EXPECT_EQ(nm.calls(NetworkManagerMock::kManager).count("DeactivateConnection"), 1);
    EXPECT_EQ(nm.activeProfile(home->device), home->homeProfile);
    EXPECT_TRUE(joined.isEmpty());
}

TEST_F(NetworkManagerJoining, PolicyRefusalsSayTheUserMayNotChangeNetworks)
{
    // The three refusals come one after another at three steps: storing the profile, activating it
    // and leaving. Each is lifted before the next, so that the code gets far enough to meet it.
    nm.refuse(NetworkManagerMock::kSettings, NetworkManagerMock::kSettingsIface, QStringLiteral("AddConnection"),
              QStringLiteral("a{sa{sv}}"), QStringLiteral("o"),
              QStringLiteral("org.freedesktop.NetworkManager.Settings.PermissionDenied"),
              QStringLiteral("Insufficient privileges."));
    // The start of the message names the step that failed, and the text in brackets is the one
    // NetworkManager sent with its error.
    EXPECT_EQ(join(kFrame, QStringLiteral("frame-pass")).message,
              "Failed to create Wi-Fi profile: not allowed to change networks (Insufficient privileges.)");
    EXPECT_TRUE(profilesNamed(kFrame).isEmpty());

    // Storing the profile works again from here on, so the next join gets as far as the activation
    // and is refused there.
    nm.replaceMethod(NetworkManagerMock::kSettings, NetworkManagerMock::kSettingsIface, QStringLiteral("AddConnection"),
                     QStringLiteral("a{sa{sv}}"), QStringLiteral("o"),
                     QStringLiteral("ret = self.SettingsAddConnection(args[0])"));
    nm.refuse(NetworkManagerMock::kManager, NetworkManagerMock::kManagerIface, QStringLiteral("ActivateConnection"),
              QStringLiteral("ooo"), QStringLiteral("o"), kPermissionDenied,
              QStringLiteral("Not authorized to control networking."));
    EXPECT_EQ(join(kFrame, QStringLiteral("frame-pass")).message,
              "Failed to connect to Tavelo-ABC123: not allowed to change networks (Not authorized to control "
              "networking.)");
    // The refused activation changed nothing, so the computer must still be on its home network.
    EXPECT_EQ(nm.activeProfile(home->device), home->homeProfile);

    nm.replaceMethod(NetworkManagerMock::kManager, NetworkManagerMock::kManagerIface,
                     QStringLiteral("ActivateConnection"), QStringLiteral("ooo"), QStringLiteral("o"),
                     QStringLiteral("ret = self.activate_connection(self, args[0], args[1], args[2])"));
    // An ASSERT, because the refusal to leave can only be tried from a frame's network; on the
    // home network leave succeeds without asking NetworkManager to deactivate.
    ASSERT_TRUE(join(kFrame, QStringLiteral("frame-pass")).success);
    nm.refuse(NetworkManagerMock::kManager, NetworkManagerMock::kManagerIface, QStringLiteral("DeactivateConnection"),
              QStringLiteral("o"), QString(), kPermissionDenied,
              QStringLiteral("Not authorized to control networking."));
    const WifiConnectResult left = leave();
    EXPECT_FALSE(left.success);
    EXPECT_EQ(left.message, "Failed to disconnect: not allowed to change networks (Not authorized to control "
                            "networking.)");
}

TEST_F(NetworkManagerJoining, AnOpenNetworkGetsNoKeyAndTheProfileIsTheUsersUnlessSystemChangesAreAllowed)
{
    nm.addAccessPoint(home->device, QStringLiteral("open"), QStringLiteral("Tavelo-OPEN00"), NetworkManagerMock::kOpen);
    ASSERT_TRUE(join(QStringLiteral("Tavelo-OPEN00"), QString()).success);
    const auto open = nm.profileSettings(profilesNamed(QStringLiteral("Tavelo-OPEN00")).value(0));
    // The whole security section is left out for an open network. A section with an empty key
    // would describe a protected one.
    EXPECT_FALSE(open.contains("802-11-wireless-security"));
    // A "user:" entry ties the profile to one user, which NetworkManager lets people store without
    // the right to change settings for the whole system.
    const QStringList owners = open.value("connection").value("permissions").toStringList();
    ASSERT_EQ(owners.size(), 1);
    EXPECT_TRUE(owners[0].startsWith("user:")) << owners[0].toStdString();

    nm.replaceMethod(NetworkManagerMock::kManager, NetworkManagerMock::kManagerIface, QStringLiteral("GetPermissions"),
                     QString(), QStringLiteral("a{ss}"),
                     QStringLiteral("ret = {'org.freedesktop.NetworkManager.settings.modify.system': 'yes'}"));
    ASSERT_TRUE(join(kFrame, QStringLiteral("frame-pass")).success);
    // Once the system-wide right is answered with 'yes', the entry is left out, and without it the
    // profile belongs to all users.
    EXPECT_FALSE(nm.profileSettings(profilesNamed(kFrame).value(0)).value("connection").contains("permissions"));
}

TEST_F(JoiningFixture, WithoutAUsableWifiDeviceJoiningSaysSo)
{
    EXPECT_EQ(join(kFrame, QStringLiteral("frame-pass")).message, "Connection error: no Wi-Fi device");
    EXPECT_EQ(leave().message, "Disconnect error: no Wi-Fi device");
    // NetworkManager is running and can be asked, so the answer is a definite no and not an empty
    // one.
    EXPECT_EQ(onFrameSubnet(), false);

    nm.addWifiDevice(QStringLiteral("wlan0"), 20); // unavailable: the radio is off
    nm.setProperty(NetworkManagerMock::kManager, NetworkManagerMock::kManagerIface, QStringLiteral("WirelessEnabled"),
                   false);
    // A device that exists but cannot be used because the radio is off gets its own message, since
    // the user can switch Wi-Fi on but cannot conjure up a missing adapter.
    EXPECT_EQ(join(kFrame, QStringLiteral("frame-pass")).message, "Connection error: Wi-Fi is switched off");
    EXPECT_TRUE(joined.isEmpty());
}

// This one does without the fixture because the fixture's mock brings a NetworkManager with it.
// Here the private bus is there but nobody answers under that name.
TEST(NetworkManagerAbsent, JoiningSaysNetworkManagerIsNeeded)
{
    NetworkManagerMock bus(NetworkManagerMock::Peer::none);
    ASSERT_EQ(bus.failure(), QString());
    const WifiConnectResult joined = runTask(WifiConnectService::connectToNetwork(kFrame, QStringLiteral("pw")));
    EXPECT_FALSE(joined.success);
    EXPECT_EQ(joined.message, "Connection error: Wi-Fi joining needs NetworkManager, which is not running here");
    EXPECT_EQ(runTask(WifiConnectService::leaveNetwork()).message,
              "Disconnect error: Wi-Fi joining needs NetworkManager, which is not running here");
    // Without NetworkManager it is not known which network the computer is on, so the answer is
    // empty. A plain false would claim that it is not on a frame's network.
    EXPECT_EQ(runTask(WifiConnectService::onFrameSubnet()), std::nullopt);
}
