// The built `tavelo` program stopped by a signal, as a logout or a service
// manager stops it: what waited to be written is on disk afterwards, the
// crash log tells of a clean stop, and a second signal ends a stop that hangs.
// The program runs in a network namespace with loopback only (the test runs
// itself again inside one), so its photo server, on port 8080 of every
// address, is reached by this test and by nothing else, and it reaches nothing.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr char kInsideVariable[] = "TAVELO_TEST_LOOPBACK_NAMESPACE";
constexpr int kWatchdogMs = 60000;
const QString kFrameId = QStringLiteral("tavelo-A1B2C3");

bool insideLoopbackNamespace() { return qEnvironmentVariable(kInsideVariable) == QLatin1String("1"); }

// Runs the current test again in a new network namespace; its result is this one's.
void runInLoopbackNamespace()
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    QStringList arguments;
    if (::geteuid() != 0)
        arguments << QStringLiteral("-r"); // a user namespace of our own makes us root there
    arguments << QStringLiteral("-n") << QCoreApplication::applicationFilePath()
              << QStringLiteral("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name());
    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kInsideVariable, QStringLiteral("1"));
    run.setProcessEnvironment(environment);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QStringLiteral("unshare"), arguments);
    ASSERT_TRUE(run.waitForStarted(kWatchdogMs)) << "unshare: " << run.errorString().toStdString();
    const bool ended = run.waitForFinished(4 * kWatchdogMs);
    const std::string output = run.readAll().toStdString();
    ASSERT_TRUE(ended) << output;
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(run.exitCode(), 0) << output;
}

// A new namespace's loopback starts down.
bool bringLoopbackUp()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return false;
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
    bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    ::close(s);
    return up;
}

struct Answer {
    int status = 0;
    QByteArray body;
};

Answer ask(const QString& pathAndQuery)
{
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    std::unique_ptr<QNetworkReply> reply(
        network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:8080") + pathAndQuery))));
    QTest::qWaitFor([&] { return reply->isFinished(); }, 10000);
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

// The program on a home of its own: a home-mode frame registered and a photo
// folder configured by an earlier run, so the photo server starts for it.
class Program
{
public:
    Program()
    {
        QDir(_home.path()).mkpath(QStringLiteral(".config/Tavelo"));
        const QString photos = _home.filePath(QStringLiteral("Photos"));
        QDir().mkpath(photos);
        QFile::copy(QStringLiteral(TAVELO_TEST_DATA_DIR "/photos/chelsea.png"),
                    photos + QStringLiteral("/chelsea.png"));
        QSettings file(settingsFile(), QSettings::IniFormat);
        const QJsonObject frame{{"id", kFrameId}, {"name", "Hall"}, {"mode", "home"}, {"orientation", "portrait"}};
        file.setValue(QStringLiteral("registered_frames"),
                      QString::fromUtf8(QJsonDocument(QJsonArray{frame}).toJson(QJsonDocument::Compact)));
        const QJsonObject folders{{"folders", QJsonArray{QJsonObject{{"path", photos}}}}};
        file.setValue(QStringLiteral("local_folders_config"),
                      QString::fromUtf8(QJsonDocument(folders).toJson(QJsonDocument::Compact)));
    }

    ~Program()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(kWatchdogMs);
        }
    }

    QString settingsFile() const { return _home.filePath(QStringLiteral(".config/Tavelo/Tavelo.conf")); }

    // Starts it and waits until its photo server answers the frame.
    bool start()
    {
        const QString closed = QStringLiteral("http://127.0.0.1:9");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), _home.path());
        environment.remove(QStringLiteral("USERPROFILE"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), _home.filePath(QStringLiteral(".config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), _home.filePath(QStringLiteral(".local/share")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), _home.filePath(QStringLiteral(".cache")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // No keyring and no Bluetooth: neither bus exists.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
        for (const char* name : {"TAVELO_FRAME_ADDRESS", "TAVELO_CLOUD_ADDRESS", "TAVELO_OPENAI_ADDRESS",
                                 "TAVELO_GEMINI_ADDRESS", "TAVELO_PHOTO_LIBRARY_ADDRESS", "TAVELO_GUIDES_ADDRESS"})
            environment.insert(QLatin1String(name), closed);
        _process.setProcessEnvironment(environment);
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start(QStringLiteral(TAVELO_PROGRAM), {});
        if (!_process.waitForStarted(kWatchdogMs))
            return false;
        return QTest::qWaitFor(
            [&] {
                return _process.state() == QProcess::Running
                       && ask(QStringLiteral("/api/status?frame_id=") + kFrameId).status == 200;
            },
            kWatchdogMs);
    }

    void signal(int sig) { ::kill(pid_t(_process.processId()), sig); }

    bool waitForEnd() { return _process.waitForFinished(kWatchdogMs); }
    QProcess& process() { return _process; }
    std::string output() { return _process.readAll().toStdString(); }

    // The frame's panel as the settings file holds it.
    QString storedPanel() const
    {
        QSettings file(settingsFile(), QSettings::IniFormat);
        const QJsonArray frames =
            QJsonDocument::fromJson(file.value(QStringLiteral("registered_frames")).toString().toUtf8()).array();
        return frames.isEmpty() ? QString() : frames[0].toObject().value(QStringLiteral("displayModelKey")).toString();
    }

    QString crashLog() const
    {
        QFile file(_home.filePath(QStringLiteral(".tavelo_crash.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    bool crashLogSays(const QString& text) const
    {
        return QTest::qWaitFor([&] { return crashLog().contains(text); }, kWatchdogMs);
    }

    // The frame tells its panel twice in a row, as it does after a swap: the
    // second report waits for the registry's interval before it is written.
    void reportPanels()
    {
        const QString poll = QStringLiteral("/api/status?frame_id=") + kFrameId + QStringLiteral("&display_model=");
        EXPECT_EQ(ask(poll + QStringLiteral("10_inch")).status, 200);
        EXPECT_EQ(ask(poll + QStringLiteral("13_inch")).status, 200);
        ASSERT_EQ(storedPanel(), QStringLiteral("10_inch")) << "the second report waits to be written";
    }

private:
    QTemporaryDir _home;
    QProcess _process;
};

// Inside the namespace: its loopback up, the program started, and the frame's
// two reports made, the second waiting to be written.
void startReported(Program& program)
{
    ASSERT_TRUE(bringLoopbackUp());
    ASSERT_TRUE(program.start()) << program.output();
    program.reportPanels();
}

TEST(StopBySignal, WritesWhatWaitedAndRecordsACleanStopThenARestartReadsItBack)
{
    if (!insideLoopbackNamespace())
        return runInLoopbackNamespace();
    Program program;
    ASSERT_NO_FATAL_FAILURE(startReported(program));

    program.signal(SIGTERM);
    ASSERT_TRUE(program.waitForEnd()) << program.output();
    const std::string output = program.output();
    EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(program.process().exitCode(), 0) << output;
    EXPECT_EQ(program.storedPanel(), QStringLiteral("13_inch"));
    const QString log = program.crashLog();
    EXPECT_TRUE(log.contains(QStringLiteral("] Stop requested by SIGTERM\n"))) << log.toStdString();
    EXPECT_TRUE(log.endsWith(QStringLiteral("] Tavelo stopped cleanly\n"))) << log.toStdString();

    // The next start holds the panel the frame reported last.
    ASSERT_TRUE(program.start()) << program.output();
    const QJsonArray frames = QJsonDocument::fromJson(ask(QStringLiteral("/admin/api/frames")).body)
                                  .object()
                                  .value(QStringLiteral("frames"))
                                  .toArray();
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames[0].toObject().value(QStringLiteral("displayModelKey")).toString(), QStringLiteral("13_inch"));
    // Ctrl+C in a terminal stops it the same way.
    program.signal(SIGINT);
    ASSERT_TRUE(program.waitForEnd());
    EXPECT_EQ(program.process().exitCode(), 0) << program.output();
    EXPECT_TRUE(program.crashLog().endsWith(QStringLiteral("] Tavelo stopped cleanly\n")));
}

TEST(StopBySignal, ASecondSignalEndsAStopThatHangsAtOnce)
{
    if (!insideLoopbackNamespace())
        return runInLoopbackNamespace();
    Program program;
    ASSERT_NO_FATAL_FAILURE(startReported(program));

    // Another process holds the settings file: the stop's write waits for it.
    QLockFile held(program.settingsFile() + QStringLiteral(".lock"));
    held.setStaleLockTime(0);
    ASSERT_TRUE(held.tryLock(0));
    program.signal(SIGTERM);
    ASSERT_TRUE(program.crashLogSays(QStringLiteral("Stop requested by SIGTERM"))) << program.output();
    EXPECT_EQ(program.process().state(), QProcess::Running);

    program.signal(SIGTERM);
    ASSERT_TRUE(program.waitForEnd()) << program.output();
    EXPECT_EQ(program.process().exitStatus(), QProcess::CrashExit) << "ended by the signal itself";
    EXPECT_FALSE(program.crashLog().contains(QStringLiteral("Tavelo stopped cleanly")));
    held.unlock();
    EXPECT_NE(program.storedPanel(), QStringLiteral("13_inch"));
}

} // namespace
