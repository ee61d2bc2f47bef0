// Wi-Fi joining through netsh, with a stand-in netsh script that records its
// calls: the exact argument lists, the private profile file and its removal.

#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include "tests/support/run_task.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

// Runs the Wi-Fi service against this shell script in place of netsh and checks what the service
// passed to it. The fixture writes the script to a temporary directory and points the service at
// it, and the environment variables a test sets choose each exit code and the output of show. Each
// call is appended to the log as one line, so order and argument borders can both be compared.
// Adding a profile also saves the file's mode, content and path, because the service deletes the
// file before a test can look. Deleting a profile exits with 1 in each test, so a join has to
// carry on past that failure.
const char* kFakeNetsh = R"(#!/bin/sh
{ printf 'CALL'; for a in "$@"; do printf '|%s' "$a"; done; printf '\n'; } >> "$FAKE_NETSH_LOG"
case "$1 $2" in
  "wlan delete") exit 1 ;;
  "wlan add")
    f="${4#filename=}"
    stat -c '%a' "$f" > "$FAKE_NETSH_LOG.mode"
    cp "$f" "$FAKE_NETSH_LOG.profile"
    echo "$f" > "$FAKE_NETSH_LOG.path"
    exit "${FAKE_NETSH_ADD_EXIT:-0}" ;;
  "wlan connect") exit "${FAKE_NETSH_CONNECT_EXIT:-0}" ;;
  "wlan disconnect") echo "There is no such wireless interface." >&2; exit "${FAKE_NETSH_DISCONNECT_EXIT:-0}" ;;
  "wlan show") printf '%b' "$FAKE_NETSH_SHOW"; exit 0 ;;
esac
exit 0
)";

// The netsh path, timings, join hook, log sink and environment variables are process-wide, so
// SetUp and TearDown must stay in step: whatever one sets, the other has to put back.
struct WifiFixture : ::testing::Test {
    QTemporaryDir dir;
    // Path of the call log, and also the stem of the script's other records: read(".mode") opens
    // calls.log.mode.
    QString log;
    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    QStringList joined;
    QStringList logged;
    LogSink previousSink;

    void SetUp() override
    {
        const QString script = dir.filePath("netsh");
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kFakeNetsh);
        // The script has to be closed before it is run: closing flushes the text, and Linux
        // refuses to execute a file that is still open for writing.
        f.close();
        // Without the owner's execute bit the service could not start the script.
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        log = dir.filePath("calls.log");
        // The script is a child process and inherits this variable, which is how it learns where
        // to write.
        qputenv("FAKE_NETSH_LOG", log.toLocal8Bit());
        WifiConnectService::setNetshPath(script);
        // Zero keeps the successful joins from pausing after the connect step.
        WifiConnectService::timings().settleAfterConnect = 0;
        WifiConnectService::onNetworkJoined = [this](const QString& ssid) { joined << ssid; };
        previousSink = setLogSink([this](const QString& l) { logged << l; });
    }
    void TearDown() override
    {
        // The sink and the join hook both capture this fixture, so they must be gone before it is
        // destroyed.
        setLogSink(previousSink);
        WifiConnectService::setNetshPath({});
        WifiConnectService::timings() = {};
        WifiConnectService::onNetworkJoined = nullptr;
        // A leftover exit code of 1 would make the joins of the next test fail.
        for (const char* v : {"FAKE_NETSH_LOG", "FAKE_NETSH_ADD_EXIT", "FAKE_NETSH_CONNECT_EXIT",
                              "FAKE_NETSH_DISCONNECT_EXIT", "FAKE_NETSH_SHOW"})
            qunsetenv(v);
    }
    // One entry for each netsh call, oldest first. A log that does not exist yet gives an empty
    // list, which is how a test sees that netsh was not run.
    QStringList calls() const
    {
        QFile f(log);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    QString read(const QString& suffix) const
    {
        // A missing record reads as empty text, the same as an empty file, so a test that relies
        // on a path checks first that it is not empty.
        QFile f(log + suffix);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
    }
};

} // namespace

TEST(WifiPlan, EachValueIsOneArgument)
{
    // Both values contain spaces and stay whole inside one list entry, with no quotes added.
    const auto plan =
        WifiConnectService::windowsJoinCommandPlan("My Net", "C:\\Users\\A B\\Temp\\tavelo_wifi_profile.xml");
    ASSERT_EQ(plan.size(), 3);
    EXPECT_EQ(plan[0], (QStringList{"wlan", "delete", "profile", "name=My Net"}));
    EXPECT_EQ(plan[1],
              (QStringList{"wlan", "add", "profile", "filename=C:\\Users\\A B\\Temp\\tavelo_wifi_profile.xml"}));
    EXPECT_EQ(plan[2], (QStringList{"wlan", "connect", "name=My Net"}));
}

TEST(WifiProfile, EscapesNameAndPassPhrase)
{
    const QString xml = WifiConnectService::windowsProfileXml("A&B<C", "p\"w'x>");
    EXPECT_TRUE(xml.startsWith(
        "<?xml version=\"1.0\"?>\n<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">\n  <name>A&amp;B&lt;C</name>\n"));
    // The name occurs twice in the profile, and the deeper indent here tells this one from the
    // name at the top. Both have to be escaped.
    EXPECT_TRUE(xml.contains("      <name>A&amp;B&lt;C</name>\n"));
    EXPECT_TRUE(xml.contains("        <keyMaterial>p&quot;w&apos;x&gt;</keyMaterial>\n"));
    EXPECT_TRUE(xml.contains("<authentication>WPA2PSK</authentication>"));
    EXPECT_TRUE(xml.endsWith("</WLANProfile>"));
}

TEST(WifiInterfaces, SsidLineWins)
{
    // BSSID comes first and ends in the same four letters, so a plain search for "SSID" would pick
    // up aa:bb. The carriage return at the end must not become part of the name.
    EXPECT_EQ(WifiConnectService::parseNetshInterfacesSsid(
                  "    Name : Wi-Fi\r\n    BSSID : aa:bb\r\n    SSID                   : Tavelo-ABC123\r\n"),
              "Tavelo-ABC123");
    // A blank name counts as no network rather than as an empty string, and the value on the next
    // line is not taken in its place.
    EXPECT_EQ(WifiConnectService::parseNetshInterfacesSsid("    SSID   :   \n    BSSID : aa\n"), std::nullopt);
    EXPECT_EQ(WifiConnectService::parseNetshInterfacesSsid("    State : disconnected\n"), std::nullopt);
}

TEST_F(WifiFixture, JoinRunsThePlanWithAPrivateProfileThatIsRemoved)
{
    const auto result = runTask(WifiConnectService::connectToNetwork("Tavelo-ABC123", "s3cret&pw"));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Connected to Tavelo-ABC123");
    const QString path = read(".path");
    // An empty path would let the two checks for removal pass without proving anything.
    ASSERT_FALSE(path.isEmpty());
    EXPECT_TRUE(path.endsWith("/tavelo_wifi_profile.xml"));
    EXPECT_EQ(calls(), (QStringList{"CALL|wlan|delete|profile|name=Tavelo-ABC123",
                                    "CALL|wlan|add|profile|filename=" + path, "CALL|wlan|connect|name=Tavelo-ABC123"}));
    // Read and write for the owner and nothing for anyone else, as the file holds the pass phrase.
    // The script noted the mode while the file still existed.
    EXPECT_EQ(read(".mode"), "600");
    EXPECT_TRUE(read(".profile").contains("<keyMaterial>s3cret&amp;pw</keyMaterial>"));
    EXPECT_FALSE(QFileInfo::exists(path));
    // The directory around the profile goes too, not just the file.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(path).path()));
    EXPECT_EQ(joined, QStringList{"Tavelo-ABC123"});
    for (const QString& line : logged)
        EXPECT_FALSE(line.contains("s3cret")) << line.toStdString();
}

TEST_F(WifiFixture, FailedStepsLeaveNoProfileAndDoNotAnnounceAJoin)
{
    qputenv("FAKE_NETSH_CONNECT_EXIT", "1");
    auto result = runTask(WifiConnectService::connectToNetwork("Tavelo-ABC123", "pw"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Failed to connect to Tavelo-ABC123");
    // The import succeeded here, so the file was written and its path recorded before the connect
    // step failed.
    EXPECT_FALSE(QFileInfo::exists(read(".path")));

    qputenv("FAKE_NETSH_ADD_EXIT", "1");
    // The first join left three lines in the log. Starting afresh lets the count below cover just
    // the second one, which is delete and add.
    QFile::remove(log);
    result = runTask(WifiConnectService::connectToNetwork("Tavelo-ABC123", "pw"));
    EXPECT_EQ(result.message, "Failed to create Wi-Fi profile");
    EXPECT_EQ(calls().size(), 2); // no connect after a failed import
    EXPECT_FALSE(QFileInfo::exists(read(".path")));
    EXPECT_TRUE(joined.isEmpty());
}

TEST_F(WifiFixture, WithoutNetshJoiningFailsClearly)
{
    // Neither netsh nor (on the test's system bus) NetworkManager is there.
    WifiConnectService::setNetshPath(dir.filePath("no-such-netsh"));
    const auto result = runTask(WifiConnectService::connectToNetwork("Tavelo-ABC123", "pw"));
    EXPECT_FALSE(result.success);
#ifdef Q_OS_WIN
    EXPECT_EQ(result.message,
              "Connection error: Wi-Fi joining needs the Windows netsh tool, which is not available here");
#else
    EXPECT_EQ(result.message, "Connection error: Wi-Fi joining needs NetworkManager, which is not running here");
#endif
    // No value means that the network could not be read, which differs from false, a network that
    // is not a frame's.
    EXPECT_EQ(runTask(WifiConnectService::onFrameSubnet()), std::nullopt);
    // The first 18 characters are the fixed part of the message; the reason after them is left
    // open.
    EXPECT_EQ(runTask(WifiConnectService::leaveNetwork()).message.left(18), "Disconnect error: ");
    EXPECT_TRUE(joined.isEmpty());
}

TEST_F(WifiFixture, LeaveAndFrameSubnet)
{
    auto left = runTask(WifiConnectService::leaveNetwork());
    EXPECT_TRUE(left.success);
    EXPECT_EQ(left.message, "Disconnected from frame network");
    EXPECT_EQ(calls().last(), "CALL|wlan|disconnect");
    // The script writes its complaint to the error stream on both calls, so the exit code alone
    // decides success. On failure that text ends up in the message, without its line break.
    qputenv("FAKE_NETSH_DISCONNECT_EXIT", "1");
    left = runTask(WifiConnectService::leaveNetwork());
    EXPECT_EQ(left.message, "Failed to disconnect: There is no such wireless interface.");
    EXPECT_TRUE(joined.isEmpty());

    // The doubled backslashes reach the script as two-character escapes, and its printf '%b' turns
    // them into a real carriage return and line feed.
    qputenv("FAKE_NETSH_SHOW", "    SSID : Tavelo-ABC123\\r\\n");
    EXPECT_EQ(runTask(WifiConnectService::onFrameSubnet()), true);
    EXPECT_EQ(calls().last(), "CALL|wlan|show|interfaces");
    qputenv("FAKE_NETSH_SHOW", "    SSID : Home WiFi\\n");
    EXPECT_EQ(runTask(WifiConnectService::onFrameSubnet()), false);
    qputenv("FAKE_NETSH_SHOW", "    SSID : tavelo-abc\\n");
    EXPECT_EQ(runTask(WifiConnectService::onFrameSubnet()), false); // the prefix is case-sensitive
}

TEST_F(WifiFixture, SavedAccessPointCredentials)
{
    auto result = runTask(WifiConnectService::connectToTaveloAP());
    EXPECT_EQ(result.message, "No Tavelo AP credentials saved. Go to Direct Transfer to set them.");
    EXPECT_TRUE(calls().isEmpty());

    // The name is kept in the preferences but the password in the secret store, so both must be
    // filled before the join can go ahead.
    prefs.store.setValue("wifi_ssid", "Tavelo-ABC123");
    runTask(secrets.store.write("wifi_password", "kept-secret"));
    result = runTask(WifiConnectService::connectToTaveloAP());
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(read(".profile").contains("<keyMaterial>kept-secret</keyMaterial>"));
}
