/*
 * Joins and leaves Wi-Fi networks and tells whether the current one belongs to a frame. Joining,
 * leaving and asking first call networkManager(); a null pointer sends the work to runNetsh()
 * instead, and both routes end in the same kinds of result. The message in a result is more than
 * display text, because isLastingJoinFailure() searches it for known phrases. The timings, the
 * netsh path and the join callback are static and shared by all calls, so set them before starting
 * an operation.
 */
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"

#include "tavelo_desktop/platform/network_manager_wifi.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include <QCoroProcess>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace tavelo {
namespace {

void log(const QString& message) { logLine(QStringLiteral("WifiConnect"), message); }

// A static inside the function exists from its first use on, whatever the order in which other
// globals are built. The reference lets setNetshPath() and netshPath() work on the same string.
QString& netshPathSetting()
{
    static QString path;
    return path;
}

// A run that times out has started set, an error text and exitCode still at -1. A caller that
// tests only started and exitCode therefore still sees it as a failure, while one that reads the
// output must test error as well.
struct NetshRun {
    bool started = false;
    QString error; // why it did not run to the end
    int exitCode = -1;
    QString out;
    QString err;
};

// isLastingJoinFailure() looks for these two texts too, so they are shared constants and not
// repeated literals.
const QString kNoNetsh = QStringLiteral("Wi-Fi joining needs the Windows netsh tool, which is not available here");
const QString kNoNetworkManager = QStringLiteral("Wi-Fi joining needs NetworkManager, which is not running here");

// What a join is told when there is nothing to join with.
QString cannotJoin()
{
#ifdef Q_OS_WIN
    return kNoNetsh;
#else
    return kNoNetworkManager;
#endif
}

bool netshFound()
{
    // A bare name such as netsh is looked up in PATH. The second test accepts a path to an
    // executable file, including one relative to the working directory.
    const QString program = WifiConnectService::netshPath();
    return !QStandardPaths::findExecutable(program).isEmpty() || QFileInfo(program).isExecutable();
}

// Starts netsh itself with an argument list: no shell, no quoting.
QCoro::Task<NetshRun> runNetsh(QStringList arguments)
{
    NetshRun run;
    auto process = std::make_unique<QProcess>();
    process->setProgram(WifiConnectService::netshPath());
    process->setArguments(arguments);
    if (!netshFound()) {
        run.error = cannotJoin();
        co_return run;
    }
    process->start();
    // start() may already have failed or succeeded when it returns, so the wait is needed only
    // while the state is still Starting.
    bool started = process->state() != QProcess::NotRunning;
    if (started && process->state() == QProcess::Starting)
        started = co_await qCoro(*process).waitForStarted();
    if (!started) {
        // A program that cannot be launched gets the same text as a missing one, so
        // isLastingJoinFailure() recognises both.
        run.error = process->error() == QProcess::FailedToStart ? cannotJoin() : process->errorString();
        co_return run;
    }
    // Set before the timed wait: from here on a failure is told by error or exitCode, no longer by
    // started.
    run.started = true;
    const int timeout = WifiConnectService::timings().runTimeout;
    const bool finished = co_await qCoro(*process).waitForFinished(std::chrono::milliseconds(timeout));
    if (!finished) {
        process->kill();
        // Blocks for at most a second so that the killed process can end before the QProcess is
        // destroyed.
        process->waitForFinished(1000);
        run.error = QStringLiteral("netsh did not finish");
        co_return run;
    }
    run.out = QString::fromLocal8Bit(process->readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process->readAllStandardError());
    // A crashed process has no meaningful exit code; -1 makes it fail the callers' tests for zero.
    run.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    co_return run;
}

QString xmlEscape(QString text)
{
    // The ampersand must go first. Replaced last, it would also hit the entities made by the other
    // lines: a "<" would become "&lt;" and then "&amp;lt;".
    text.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    text.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    text.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    text.replace(QLatin1Char('"'), QStringLiteral("&quot;"));
    text.replace(QLatin1Char('\''), QStringLiteral("&apos;"));
    return text;
}

// The profile holds the pass phrase in plain text: it lives in a folder only
// this user can read and is gone when the attempt ends, whatever happened.
class PrivateProfileFile
{
public:
    // Returns the path of the written file, or an empty string when the folder, the file or the
    // writing failed. The file lives only as long as this object, so the object must outlast the
    // netsh runs that read it.
    QString write(const QByteArray& text)
    {
        if (!_dir.isValid())
            return {};
        // Remembered before the file is opened, so the destructor also removes a file that was
        // only partly written.
        _path = _dir.filePath(WifiConnectService::kProfileFileName);
        QFile file(_path);
        // The permissions are given at creation, not set afterwards, so the file does not exist
        // with wider ones first. NewOnly makes the call fail instead of reusing a file that is
        // already there.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return {};
        if (file.write(text) != text.size())
            return {};
        // The local QFile closes on return and flushes its buffer, so the text is out of this
        // process before netsh is given the path.
        return _path;
    }
    // This body runs before the members are destroyed: first the file goes, then _dir removes its
    // folder.
    ~PrivateProfileFile()
    {
        if (!_path.isEmpty())
            QFile::remove(_path);
    }

private:
    // QTemporaryDir replaces the six X characters, so two attempts at the same time get separate
    // folders although the file name is fixed.
    QTemporaryDir _dir{QDir::tempPath() + QStringLiteral("/tavelo_wifi_XXXXXX")};
    QString _path;
};

// NetworkManager when it answers on the system bus, with this service's timings.
QCoro::Task<std::shared_ptr<NetworkManagerWifi>> networkManager()
{
#ifdef Q_OS_WIN
    // The null pointer is what sends the callers down their netsh branch.
    co_return std::shared_ptr<NetworkManagerWifi>();
#else
    QCoro::Task<std::shared_ptr<NetworkManagerWifi>> finding = NetworkManagerWifi::onSystemBus();
    std::shared_ptr<NetworkManagerWifi> nm = co_await std::move(finding);
    if (nm) {
        const WifiConnectService::Timings& t = WifiConnectService::timings();
        // The values are matched by position alone, so their order must be the one that the
        // timings of NetworkManagerWifi expect.
        nm->timings = {t.activationTimeout, t.scanWait, t.scanPoll, t.authorizationWait};
        nm->frameSsidPrefix = WifiConnectService::kFrameSsidPrefix;
    }
    co_return nm;
#endif
}

// The reason is appended word for word because isLastingJoinFailure() searches for it later. With
// ssid "Tavelo-42", kind failed and reason "wrong password" the message is "Failed to connect to
// Tavelo-42: wrong password".
WifiConnectResult joinResult(const QString& ssid, const NetworkManagerOutcome& outcome)
{
    using Kind = NetworkManagerOutcome::Kind;
    switch (outcome.kind) {
    case Kind::done: return {true, QStringLiteral("Connected to ") + ssid};
    case Kind::profileFailed: return {false, QStringLiteral("Failed to create Wi-Fi profile: ") + outcome.reason};
    case Kind::failed:
        return {false, QStringLiteral("Failed to connect to ") + ssid + QStringLiteral(": ") + outcome.reason};
    // Leaves the switch for the shared return below, which also answers for a value that matches
    // no case.
    case Kind::error: break;
    }
    return {false, QStringLiteral("Connection error: ") + outcome.reason};
}

// The wording follows the netsh branch of leaveNetwork(), so the user reads the same messages on
// either route.
WifiConnectResult leaveResult(const NetworkManagerOutcome& outcome)
{
    using Kind = NetworkManagerOutcome::Kind;
    switch (outcome.kind) {
    case Kind::done: return {true, QStringLiteral("Disconnected from frame network")};
    case Kind::profileFailed:
    case Kind::failed: return {false, QStringLiteral("Failed to disconnect: ") + outcome.reason};
    case Kind::error: break;
    }
    return {false, QStringLiteral("Disconnect error: ") + outcome.reason};
}

} // namespace

// Empty until someone sets it, and calling an empty std::function throws; hence the test before
// each call.
std::function<void(const QString&)> WifiConnectService::onNetworkJoined;

WifiConnectService::Timings& WifiConnectService::timings()
{
    // Callers get a reference and may change the waits. The settling and run limits are read when
    // they are needed, so a change made between two netsh runs counts for the second.
    static Timings t;
    return t;
}

QString WifiConnectService::netshPath()
{
    return netshPathSetting().isEmpty() ? QStringLiteral("netsh") : netshPathSetting();
}

void WifiConnectService::setNetshPath(const QString& path) { netshPathSetting() = path; }

// The order matters: the old profile goes, the new one is added, and only then can connect find it
// by name. connectToNetwork() picks the steps by index, so a step put in between must be matched
// there. Each inner list holds whole arguments, so an SSID with spaces needs no quoting here.
QList<QStringList> WifiConnectService::windowsJoinCommandPlan(const QString& ssid, const QString& profilePath)
{
    return {
        {QStringLiteral("wlan"), QStringLiteral("delete"), QStringLiteral("profile"), QStringLiteral("name=") + ssid},
        {QStringLiteral("wlan"), QStringLiteral("add"), QStringLiteral("profile"),
         QStringLiteral("filename=") + profilePath},
        {QStringLiteral("wlan"), QStringLiteral("connect"), QStringLiteral("name=") + ssid},
    };
}

// The SSID serves as profile name and as network name, which is why the delete and connect steps
// can use "name=" with the SSID. Manual mode keeps Windows from joining the network on its own,
// and protected set to false says that keyMaterial is plain text.
QString WifiConnectService::windowsProfileXml(const QString& ssid, const QString& password)
{
    const QString name = xmlEscape(ssid);
    const QString key = xmlEscape(password);
    // Each line has its own single arg() call, so a "%1" inside a network name or password stays
    // as it is and is not filled in a second time.
    QStringList lines{
        QStringLiteral("<?xml version=\"1.0\"?>"),
        QStringLiteral("<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">"),
        QStringLiteral("  <name>%1</name>").arg(name),
        QStringLiteral("  <SSIDConfig>"),
        QStringLiteral("    <SSID>"),
        QStringLiteral("      <name>%1</name>").arg(name),
        QStringLiteral("    </SSID>"),
        QStringLiteral("  </SSIDConfig>"),
        QStringLiteral("  <connectionType>ESS</connectionType>"),
        QStringLiteral("  <connectionMode>manual</connectionMode>"),
        QStringLiteral("  <MSM>"),
        QStringLiteral("    <security>"),
        QStringLiteral("      <authEncryption>"),
        QStringLiteral("        <authentication>WPA2PSK</authentication>"),
        QStringLiteral("        <encryption>AES</encryption>"),
        QStringLiteral("        <useOneX>false</useOneX>"),
        QStringLiteral("      </authEncryption>"),
        QStringLiteral("      <sharedKey>"),
        QStringLiteral("        <keyType>passPhrase</keyType>"),
        QStringLiteral("        <protected>false</protected>"),
        QStringLiteral("        <keyMaterial>%1</keyMaterial>").arg(key),
        QStringLiteral("      </sharedKey>"),
        QStringLiteral("    </security>"),
        QStringLiteral("  </MSM>"),
        QStringLiteral("</WLANProfile>"),
    };
    return lines.join(QLatin1Char('\n'));
}

// Returns the first non-empty network name in the listing, so with several connected adapters the
// first one counts. The line "    SSID   : Tavelo-42" gives "Tavelo-42"; a name with a colon, as
// in "SSID : a:b", comes back whole as "a:b". A line without a value after the colon is passed
// over.
std::optional<QString> WifiConnectService::parseNetshInterfacesSsid(const QString& output)
{
    static const QRegularExpression pattern(QStringLiteral("SSID\\s*:\\s*(.+)"));
    for (const QString& raw : output.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        // The pattern is not anchored and would also match inside "BSSID : ...", which holds an
        // access point's address. The test of the line's start keeps that out.
        if (!line.startsWith(QLatin1String("SSID")) || line.startsWith(QLatin1String("BSSID")))
            continue;
        const auto match = pattern.match(line);
        if (!match.hasMatch())
            continue;
        const QString name = match.captured(1).trimmed();
        if (!name.isEmpty())
            return name;
    }
    return std::nullopt;
}

// Both strings are taken by value: the coroutine is suspended several times, and a reference could
// outlive the caller's string.
QCoro::Task<WifiConnectResult> WifiConnectService::connectToNetwork(QString ssid, QString password)
{
    log(QStringLiteral("Joining %1").arg(ssid)); // never the pass phrase
    QCoro::Task<std::shared_ptr<NetworkManagerWifi>> finding = networkManager();
    if (const std::shared_ptr<NetworkManagerWifi> nm = co_await std::move(finding)) {
        QCoro::Task<NetworkManagerOutcome> joining = nm->join(ssid, password);
        const NetworkManagerOutcome outcome = co_await std::move(joining);
        const WifiConnectResult result = joinResult(ssid, outcome);
        if (outcome.changed) { // up, but give the frame's server a moment as after netsh
            QCoro::Task<> settling = QCoro::sleepFor(std::chrono::milliseconds(timings().settleAfterConnect));
            co_await std::move(settling);
        }
        log(result.message);
        if (result.success && onNetworkJoined)
            onNetworkJoined(ssid);
        co_return result;
    }
    WifiConnectResult result;
    {
        // The inner scope ends before the settling pause below, so the pass phrase is not left on
        // disk during it. An early co_return from inside destroys the object too.
        PrivateProfileFile profile;
        const QString path = profile.write(windowsProfileXml(ssid, password).toUtf8());
        if (path.isEmpty()) {
            result = {false, QStringLiteral("Connection error: the Wi-Fi profile could not be written")};
            log(result.message);
            co_return result;
        }
        // Qt builds paths with forward slashes; on Windows netsh is given backslashes instead.
        const QList<QStringList> plan = windowsJoinCommandPlan(ssid, QDir::toNativeSeparators(path));

        const QStringList removeStep = plan[0];
        const NetshRun removed = co_await runNetsh(removeStep); // an older profile of that name, if any
        // Only started is tested. Deleting a profile that does not exist ends with an error code,
        // and that is the normal case on a first join.
        if (!removed.started) {
            result = {false, QStringLiteral("Connection error: ") + removed.error};
            log(result.message);
            co_return result;
        }
        const QStringList addStep = plan[1];
        const NetshRun added = co_await runNetsh(addStep);
        // A started run that timed out has exitCode -1 and so ends in the second branch, as a
        // profile that could not be created.
        if (!added.started) {
            result = {false, QStringLiteral("Connection error: ") + added.error};
        } else if (added.exitCode != 0) {
            result = {false, QStringLiteral("Failed to create Wi-Fi profile")};
        } else {
            const QStringList connectStep = plan[2];
            const NetshRun connected = co_await runNetsh(connectStep);
            if (!connected.started)
                result = {false, QStringLiteral("Connection error: ") + connected.error};
            else if (connected.exitCode != 0)
                result = {false, QStringLiteral("Failed to connect to ") + ssid};
            else
                result = {true, QStringLiteral("Connected to ") + ssid};
        }
    } // the profile file is gone from here on
    // netsh can report success before the link is usable. The wait comes before the callback and
    // the return, so that both find a network that has settled.
    if (result.success)
        co_await QCoro::sleepFor(std::chrono::milliseconds(timings().settleAfterConnect));
    log(result.message);
    if (result.success && onNetworkJoined)
        onNetworkJoined(ssid);
    co_return result;
}

QCoro::Task<WifiConnectResult> WifiConnectService::connectToTaveloAP()
{
    const QString ssid = Preferences::instance().getString(QStringLiteral("wifi_ssid"));
    // Tested before the secret store is touched, so a computer that was never set up gets this
    // message and not one about the keyring.
    if (ssid.isEmpty()) {
        co_return WifiConnectResult{
            false, QStringLiteral("No Tavelo AP credentials saved. Go to Direct Transfer to set them.")};
    }
    // The same name is used in the secret store and in the older preferences entry.
    const QString name = QStringLiteral("wifi_password");
    // The user's join needs the password: a keyring that refused is asked again.
    SecretStore::instance().askAgain();
    QCoro::Task<SecretRead> reading = readSecret(SecretStore::instance(), name, QStringLiteral("the Wi-Fi password"));
    const SecretRead read = co_await std::move(reading);
    // The store comes first, then the preferences, and only then does an unreadable store count as
    // a failure. An old entry in the preferences thus still allows the join while the keyring is
    // locked.
    std::optional<QString> password = read.value();
    Preferences& preferences = Preferences::instance();
    if (!password && preferences.contains(name)) // older data kept it in the preferences
        password = preferences.getString(name);
    // Joining without the password would only fail, and say the wrong thing.
    if (!password && read.isUnreadable())
        co_return WifiConnectResult{false, secretUnreadableText(QStringLiteral("the Wi-Fi password"), read.reason())};
    // Reached without a password only when the store answered that it has none and the preferences
    // have no entry either; the join is then tried with an empty one.
    const QString pass = password.value_or(QString());
    WifiConnectResult result = co_await connectToNetwork(ssid, pass);
    co_return result;
}

// Works on the message alone, by a case-sensitive search for fixed phrases. "Failed to connect to
// Tavelo-42: wrong password" is lasting, while a plain "Failed to connect to Tavelo-42" is not and
// may be tried again.
bool WifiConnectService::isLastingJoinFailure(const WifiConnectResult& result)
{
    if (result.success)
        return false;
    // Apart from the two constants, these phrases must agree with the reasons NetworkManagerWifi
    // reports. If one is reworded there, that failure silently stops counting as lasting.
    static const QString lasting[] = {
        kNoNetsh,
        kNoNetworkManager,
        QStringLiteral("NetworkManager is not running"),
        QStringLiteral("wrong password"),
        QStringLiteral("not a valid WPA password"),
        QStringLiteral("not allowed to change networks"),
        QStringLiteral("no Wi-Fi device"),
        QStringLiteral("Wi-Fi is switched off"),
    };
    for (const QString& reason : lasting) {
        if (result.message.contains(reason))
            return true;
    }
    return false;
}

QCoro::Task<WifiConnectResult> WifiConnectService::leaveNetwork()
{
    QCoro::Task<std::shared_ptr<NetworkManagerWifi>> finding = networkManager();
    if (const std::shared_ptr<NetworkManagerWifi> nm = co_await std::move(finding)) {
        QCoro::Task<NetworkManagerOutcome> leaving = nm->leave();
        const WifiConnectResult result = leaveResult(co_await std::move(leaving));
        log(result.message);
        co_return result;
    }
    // Unlike the connect step, this command names no network: it drops the current connection,
    // whether or not it is a frame's.
    const QStringList arguments{QStringLiteral("wlan"), QStringLiteral("disconnect")};
    const NetshRun run = co_await runNetsh(arguments);
    WifiConnectResult result;
    if (!run.started)
        result = {false, QStringLiteral("Disconnect error: ") + run.error};
    else if (run.exitCode == 0)
        result = {true, QStringLiteral("Disconnected from frame network")};
    else
        result = {false, QStringLiteral("Failed to disconnect: ") + run.err.trimmed()};
    log(result.message);
    co_return result;
}

// Judges by the network's name, not by an IP address: "Tavelo-42" gives true and "HomeNet" false.
// An empty optional means that it could not be found out, which callers must keep apart from
// false.
QCoro::Task<std::optional<bool>> WifiConnectService::onFrameSubnet()
{
    QCoro::Task<std::shared_ptr<NetworkManagerWifi>> finding = networkManager();
    if (const std::shared_ptr<NetworkManagerWifi> nm = co_await std::move(finding)) {
        QCoro::Task<std::optional<QString>> asking = nm->currentSsid();
        const std::optional<QString> ssid = co_await std::move(asking);
        if (!ssid)
            co_return std::nullopt;
        co_return ssid->startsWith(kFrameSsidPrefix);
    }
    const QStringList arguments{QStringLiteral("wlan"), QStringLiteral("show"), QStringLiteral("interfaces")};
    const NetshRun run = co_await runNetsh(arguments);
    // error is tested too because a run that timed out has started set and no output; the parser
    // would find no SSID and the answer would be a wrong false.
    if (!run.started || !run.error.isEmpty())
        co_return std::nullopt;
    const auto ssid = parseNetshInterfacesSsid(run.out);
    // netsh ran to its end and listed no network name, so this counts as a definite no.
    if (!ssid)
        co_return false;
    co_return ssid->startsWith(kFrameSsidPrefix);
}

} // namespace tavelo
