// The application's own update check, download and hand-over, against a
// loopback release feed and a fake launcher.

#include "tavelo_desktop/services/updates/app_update_service.h"

#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tests/support/endless_answer_server.h"
#include "tests/support/gzip_bomb.h"
#include "tests/support/raw_answer_server.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/trickling_server.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

const QString kFeed = QStringLiteral("/rest/v1/desktop_releases");

// Stands in for the system's launcher: it starts nothing and notes the paths it is given. The two
// flags are read at the time of the call, so a test can change them between two installs.
struct FakeLauncher : UpdateLauncher {
    bool runs = true;
    bool signatureOk = true;
    QStringList shown, verified, started;

    bool canRunInstallers() const override { return runs; }
    // The error text is filled in only on a refusal; the service passes it on behind its own
    // prefix.
    bool verifySignature(const QString& path, QString* error) override
    {
        verified << path;
        if (!signatureOk)
            *error = QStringLiteral("the file's signature is not trusted");
        return signatureOk;
    }
    // Reports success and leaves the error untouched, so a failed install in these tests has its
    // cause before this step.
    bool startInstaller(const QString& path, QString*) override
    {
        started << path;
        return true;
    }
    bool showInFolder(const QString& path, QString*) override
    {
        shown << path;
        return true;
    }
};

// Wires a service to a loopback backend, a temporary downloads folder and the fake launcher, and
// collects what its four signals report.
struct UpdateFixture : ::testing::Test {
    QTemporaryDir downloads;
    TestHttpPeer backend;
    // Owned by the service; this pointer is valid as long as the service lives.
    FakeLauncher* launcher = nullptr;
    std::unique_ptr<AppUpdateService> service;
    std::vector<bool> available;
    std::vector<double> progress;
    QStringList downloaded, errors;
    // Declared last and therefore destroyed first, so the callbacks end before the lists they
    // write to and the service go away.
    std::vector<Subscription> heard;

    void SetUp() override
    {
        AppUpdateSettings s;
        s.backend = {backend.baseUrl().toString(), QStringLiteral("anon")};
        s.downloadsFolder = downloads.path();
        auto fake = std::make_unique<FakeLauncher>();
        // Taken before the move below, after which fake is empty.
        launcher = fake.get();
        service = std::make_unique<AppUpdateService>(s, std::move(fake));
        heard.push_back(service->updateAvailableChanged.subscribe([this](bool a) { available.push_back(a); }));
        heard.push_back(service->progressChanged.subscribe([this](double p) { progress.push_back(p); }));
        heard.push_back(service->downloaded.subscribe([this](const QString& p) { downloaded << p; }));
        heard.push_back(service->failed.subscribe([this](const QString& e) { errors << e; }));
    }

    // Makes the backend offer one enabled Windows release. A later call replaces the earlier row,
    // which is how a test moves on to another version.
    void feed(const std::string& version, const QString& url)
    {
        Json rows = Json::array({{{"version", version},
                                  {"platform", "windows"},
                                  {"download_url", url.toStdString()},
                                  {"release_notes", "notes"},
                                  {"created_at", "2025-06-01T10:00:00Z"},
                                  {"is_enabled", true}}});
        backend.answer("GET", kFeed, HttpAnswer::json(QByteArray::fromStdString(rows.dump())));
    }
};

} // namespace

TEST(AppVersion, AgainstCurrent)
{
    struct Case {
        const char* version;
        bool newer;
    };
    const Case cases[] = {
        {"1.8.0", true},
        {"1.7.7", false},
        {"1.7", false},
        {"1.7.7.9", false},
        {"1.7.10", true},
        {"v1.8.0", true},
        {"v1.0.0", false},
        {"2", true},
        // Each part counts by its leading digits: a pre-release or build
        // suffix does not hide a release, nor make the same one newer.
        {"1.8.0-beta", true},
        {"1.10.0-rc1", true},
        {"1.7.7+2", false},
        {"1.7.8rc", true},
        {"1..8", false},
        // Without leading digits a version is never newer.
        {"", false},
        {"beta", false},
        {"vv2.0.0", false},
        {"latest", false},
        {"99999999999999.0.0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isNewerAppVersion(c.version, "1.7.7"), c.newer) << c.version;
    // Ties the table to the real version. Once that reaches 1.8.0, the tests that offer 1.8.0 as
    // an update need a higher number as well.
    EXPECT_EQ(kAppCurrentVersion, "1.7.7");
}

TEST(AppVersion, FileNames)
{
    // The last part of the address, "latest", has no installer ending, so the name is built from
    // the version.
    EXPECT_EQ(AppUpdateService::fileNameFor({"1.8.0", "https://x.test/releases/latest"}), "TaveloDesktop_1.8.0.exe");
    // The query after the question mark does not become part of the name.
    EXPECT_EQ(AppUpdateService::fileNameFor({"1.8.0", "https://x.test/r/Setup-1.8.0.msi?sig=1"}), "Setup-1.8.0.msi");
    // %20 and %26 stand for a space and an ampersand; each becomes an underscore.
    EXPECT_EQ(AppUpdateService::fileNameFor({"1.8.0", "https://x.test/r/a%20b%26c.exe"}), "a_b_c.exe");
    // The version comes from the feed as well, so its slashes are replaced too: "../../1" turns
    // into ".._.._1".
    EXPECT_EQ(AppUpdateService::fileNameFor({"../../1", "https://x.test/"}), "TaveloDesktop_.._.._1.exe");
    // %2F is an encoded slash. If it came through decoded, the name could point outside the
    // downloads folder.
    EXPECT_FALSE(AppUpdateService::fileNameFor({"1", "https://x.test/r/..%2F..%2Fevil.exe"}).contains('/'));
}

TEST_F(UpdateFixture, CheckFindsANewerRelease)
{
    feed("1.8.0", "https://x.test/Setup.exe");
    EXPECT_TRUE(runTask(service->checkForUpdates()));
    EXPECT_EQ(available, std::vector<bool>{true});
    ASSERT_TRUE(service->latestRelease());
    EXPECT_EQ(service->latestRelease()->displayVersion(), "v1.8.0");
    EXPECT_FALSE(service->isChecking());

    const RecordedRequest r = backend.lastRequest();
    // The backend does the choosing: enabled Windows rows, newest first, one row at most.
    EXPECT_EQ(r.query.queryItemValue("platform"), "eq.windows");
    EXPECT_EQ(r.query.queryItemValue("is_enabled"), "eq.true");
    EXPECT_EQ(r.query.queryItemValue("order"), "created_at.desc");
    EXPECT_EQ(r.query.queryItemValue("limit"), "1");
    EXPECT_EQ(r.header("apikey"), "anon");
    EXPECT_EQ(r.header("Authorization"), "Bearer anon");

    feed("v1.0.0", "https://x.test/Setup.exe");
    EXPECT_FALSE(runTask(service->checkForUpdates()));
    // An older release withdraws the offer, and the change is reported as false.
    EXPECT_EQ(available, (std::vector<bool>{true, false}));
}

// An empty list and a 404 both mean that there is no release, which is no error. A 500 and a
// malformed row are errors, and they leave the release found earlier in place.
TEST_F(UpdateFixture, CheckOutcomesWithoutARelease)
{
    backend.answer("GET", kFeed, HttpAnswer::json("[]"));
    EXPECT_FALSE(runTask(service->checkForUpdates()));
    EXPECT_FALSE(service->lastError());
    // Availability was false before and stays so; the signal reports changes, not the result of
    // each check.
    EXPECT_TRUE(available.empty());

    backend.answer("GET", kFeed, HttpAnswer::text("", 404));
    EXPECT_FALSE(runTask(service->checkForUpdates()));
    EXPECT_FALSE(service->lastError());

    feed("1.8.0", "https://x.test/Setup.exe");
    ASSERT_TRUE(runTask(service->checkForUpdates()));
    backend.answer("GET", kFeed, HttpAnswer::text("", 500));
    EXPECT_FALSE(runTask(service->checkForUpdates()));
    EXPECT_EQ(service->lastError(), "Failed to check for updates: 500");
    EXPECT_TRUE(service->updateAvailable());

    // The row gives is_enabled as text and has no download address, so it is refused although
    // 2.0.0 would be newer.
    backend.answer("GET", kFeed, HttpAnswer::json(R"([{"version":"2.0.0","is_enabled":"yes"}])"));
    EXPECT_FALSE(runTask(service->checkForUpdates()));
    EXPECT_EQ(service->lastError(), "Could not check for updates");
    EXPECT_EQ(service->latestRelease()->version, "1.8.0");
    // One report in all: the failed checks after it did not withdraw the offer.
    EXPECT_EQ(available, std::vector<bool>{true});
}

TEST_F(UpdateFixture, SecondCheckWhileWaitingSendsNothing)
{
    feed("1.8.0", "https://x.test/Setup.exe");
    // Used before the standing answer. A second request would get the 1.8.0 row instead, so a
    // check that did not hold back would return true.
    backend.answerOnce("GET", kFeed, HttpAnswer::json("[]").withDelay(300));
    auto first = service->checkForUpdates();
    // The first request must have reached the backend before the second check is tried, otherwise
    // the count below would prove little.
    ASSERT_TRUE(backend.waitForRequests(1));
    EXPECT_TRUE(service->isChecking());
    EXPECT_FALSE(runTask(service->checkForUpdates()));
    // False because its own answer was the empty list, not because the second check disturbed it.
    EXPECT_FALSE(runTask(std::move(first)));
    EXPECT_EQ(backend.requestCount(), 1);
    EXPECT_FALSE(service->isChecking());
}

TEST_F(UpdateFixture, DownloadReportsProgressAndSavesTheFile)
{
    // Before a check has found a release there is nothing to fetch: the call returns false and not
    // even the starting 0 is reported.
    EXPECT_FALSE(runTask(service->downloadUpdate()));
    EXPECT_TRUE(progress.empty());

    const QByteArray file(256 * 1024, 'i');
    backend.answer("GET", "/files/latest", HttpAnswer::bytes(file, "application/octet-stream"));
    // The address ends in "latest", so the file is saved under a name made from the version.
    feed("1.8.0", backend.url("/files/latest").toString());
    ASSERT_TRUE(runTask(service->checkForUpdates()));
    ASSERT_TRUE(runTask(service->downloadUpdate()));

    const QString path = downloads.filePath("TaveloDesktop_1.8.0.exe");
    EXPECT_EQ(service->downloadedFilePath(), path);
    EXPECT_EQ(downloaded, QStringList{path});
    // Fatal when too short, since front and back need an element; two are the reports for start
    // and end.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0.0);
    EXPECT_EQ(progress.back(), 1.0);
    // Progress may repeat a value but must not go back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), file);
    EXPECT_FALSE(service->isDownloading());
}

TEST_F(UpdateFixture, DownloadWithoutLengthReportsOnlyStartAndEnd)
{
    // A body of unknown length: no Content-Length.
    const tavelo::testing::RawAnswerServer files("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ninstaller");
    feed("1.8.0", files.base() + QStringLiteral("/r/Setup-1.8.0.msi"));
    ASSERT_TRUE(runTask(service->checkForUpdates()));
    ASSERT_TRUE(runTask(service->downloadUpdate()));
    EXPECT_EQ(progress, (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(service->downloadedFilePath(), downloads.filePath("Setup-1.8.0.msi"));
}

TEST_F(UpdateFixture, DownloadFailures)
{
    // The release is found as usual; the failure lies in fetching the installer.
    backend.answer("GET", "/files/Setup.exe", HttpAnswer::text("", 500));
    feed("1.8.0", backend.url("/files/Setup.exe").toString());
    ASSERT_TRUE(runTask(service->checkForUpdates()));
    EXPECT_FALSE(runTask(service->downloadUpdate()));
    EXPECT_EQ(service->lastError(), "Download failed: Download failed: 500");
    // The signal carries the same text as lastError, and it comes once.
    EXPECT_EQ(errors, QStringList{"Download failed: Download failed: 500"});
    EXPECT_FALSE(service->isDownloading());
    EXPECT_TRUE(downloaded.isEmpty());

    // Only web addresses are fetched: a row cannot make the app copy a local file.
    feed("1.9.0", "file:///etc/hostname");
    // The check still succeeds, as the address is judged when the download is asked for.
    ASSERT_TRUE(runTask(service->checkForUpdates()));
    EXPECT_FALSE(runTask(service->downloadUpdate()));
    EXPECT_EQ(service->lastError(), "Download failed: unsupported address file:///etc/hostname");
    // Covers both attempts above: neither may leave a file behind.
    EXPECT_TRUE(QDir(downloads.path()).isEmpty());
}

// An installer that is not whole is never saved, whatever its status said: a
// compressed one past what may be decoded, or one cut off before its length.
TEST_F(UpdateFixture, AnInstallerThatIsNotWholeIsAFailureAndNoFile)
{
    // Small on the wire, this answer unpacks to 60 MiB of zeros, so a limit on the received bytes
    // alone would not stop it.
    backend.answer("GET", "/files/Setup-bomb.exe",
                   HttpAnswer::bytes(tavelo::testing::gzipOfZeros(60LL * 1024 * 1024), "application/octet-stream")
                       .withHeader("Content-Encoding", "gzip"));
    feed("1.8.0", backend.url("/files/Setup-bomb.exe").toString());
    ASSERT_TRUE(runTask(service->checkForUpdates()));
    EXPECT_FALSE(runTask(service->downloadUpdate()));
    EXPECT_TRUE(downloaded.isEmpty());
    ASSERT_EQ(errors.size(), 1);
    // The message must hold a reason after the prefix, not the bare prefix.
    EXPECT_NE(errors.front(), QStringLiteral("Download failed: "));

    // Announces 100,000 bytes, sends 14 and closes. The status is 200, so the missing rest is the
    // one sign of failure.
    const tavelo::testing::RawAnswerServer cut(
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100000\r\n\r\nonly the start");
    feed("1.9.0", cut.base() + QStringLiteral("/r/Setup-1.9.0.exe"));
    ASSERT_TRUE(runTask(service->checkForUpdates()));
    EXPECT_FALSE(runTask(service->downloadUpdate()));
    EXPECT_TRUE(downloaded.isEmpty());
    // A partly written file would show up here too, whatever its name; the entries found are
    // printed when the check fails.
    EXPECT_TRUE(QDir(downloads.path()).isEmpty()) << QDir(downloads.path()).entryList().join(' ').toStdString();
}

TEST_F(UpdateFixture, TheFeedsKeyNeverFollowsARedirectToAnotherHost)
{
    TestHttpPeer elsewhere;
    // An empty list would end the check without an error. The error expected below therefore shows
    // that the redirect was refused, not followed.
    elsewhere.setFallback(HttpAnswer::json("[]"));
    backend.answer("GET", kFeed, HttpAnswer::text("", 302).withHeader("Location", elsewhere.url(kFeed).toEncoded()));
    EXPECT_FALSE(runTask(service->checkForUpdates()));
    EXPECT_EQ(service->lastError(), "Could not check for updates");
    EXPECT_EQ(elsewhere.requestCount(), 0) << "the backend's key went to another host";
}

TEST_F(UpdateFixture, InstallOnlyRunsSignedInstallers)
{
    // With nothing downloaded the call does nothing and sets no error.
    EXPECT_FALSE(runTask(service->installAndRestart()));
    EXPECT_FALSE(service->lastError());

    // Two bytes are enough, because the verdict on the signature comes from the fake launcher and
    // not from the contents.
    backend.answer("GET", "/files/Setup.exe", HttpAnswer::bytes("MZ", "application/octet-stream"));
    feed("1.8.0", backend.url("/files/Setup.exe").toString());
    ASSERT_TRUE(runTask(service->checkForUpdates()));
    ASSERT_TRUE(runTask(service->downloadUpdate()));
    const QString path = *service->downloadedFilePath();

    launcher->signatureOk = false;
    EXPECT_FALSE(runTask(service->installAndRestart()));
    EXPECT_EQ(service->lastError(), "Failed to install update: the file's signature is not trusted");
    // The signature is checked first, and a refusal keeps the installer from being started.
    EXPECT_TRUE(launcher->started.isEmpty());

    launcher->signatureOk = true;
    // Dismissing withdraws the offer but keeps the downloaded file, which can still be installed
    // afterwards.
    service->dismissUpdate();
    EXPECT_EQ(available.back(), false);
    EXPECT_TRUE(runTask(service->installAndRestart()));
    EXPECT_EQ(launcher->verified.last(), path);
    EXPECT_EQ(launcher->started, QStringList{path});

    // Where signatures cannot be checked the download is only shown.
    launcher->runs = false;
    EXPECT_TRUE(runTask(service->installAndRestart()));
    EXPECT_EQ(launcher->shown, QStringList{path});
    // Still the one start from before: this time the file was shown in its folder instead.
    EXPECT_EQ(launcher->started.size(), 1);

    // The file may vanish between download and install, so its presence is checked again; a
    // missing one is an error even where it would only be shown.
    QFile::remove(path);
    EXPECT_FALSE(runTask(service->installAndRestart()));
    EXPECT_EQ(service->lastError(), "Downloaded file not found");
}

// The launcher could run installers here and would accept the signature. The zip is shown all the
// same, without either being asked of it.
TEST_F(UpdateFixture, ZipArchivesAreShownNotStarted)
{
    backend.answer("GET", "/files/Tavelo-1.8.0.zip", HttpAnswer::bytes("PK", "application/zip"));
    feed("1.8.0", backend.url("/files/Tavelo-1.8.0.zip").toString());
    ASSERT_TRUE(runTask(service->checkForUpdates()));
    ASSERT_TRUE(runTask(service->downloadUpdate()));
    EXPECT_TRUE(runTask(service->installAndRestart()));
    EXPECT_EQ(launcher->shown, QStringList{downloads.filePath("Tavelo-1.8.0.zip")});
    EXPECT_TRUE(launcher->verified.isEmpty());
    EXPECT_TRUE(launcher->started.isEmpty());
}

// A feed or installer that never ends is cut at its cap: the check fails as
// offline, the download says why, and neither holds more than the cap.
TEST(AppUpdateCheck, AFeedOrInstallerThatNeverEndsStopsAtItsCap)
{
    tavelo::testing::EndlessAnswerServer endless;
    AppUpdateSettings s;
    s.backend = {endless.base(), QStringLiteral("anon")};
    AppUpdateService checking(s, std::make_unique<FakeLauncher>());
    EXPECT_FALSE(runTask(checking.checkForUpdates()));
    EXPECT_EQ(checking.lastError(), "Could not check for updates");
    // Measures what the server managed to send, so reading everything first and rejecting it
    // afterwards would fail too.
    EXPECT_TRUE(endless.tookNoMoreThan(kJsonAnswerLimit)) << endless.taken();

    TestHttpPeer backend;
    // The row has no release notes, and the check below still accepts it.
    const Json rows = Json::array({{{"version", "9.0.0"},
                                    {"platform", "windows"},
                                    {"download_url", (endless.base() + "/Setup-9.0.0.exe").toStdString()},
                                    {"created_at", "2025-06-01T10:00:00Z"},
                                    {"is_enabled", true}}});
    backend.answer("GET", kFeed, HttpAnswer::json(QByteArray::fromStdString(rows.dump())));
    QTemporaryDir downloads;
    s.backend = {backend.baseUrl().toString(), QStringLiteral("anon")};
    s.downloadsFolder = downloads.path();
    // 1024 x 1024 bytes, which the error message gives as 1 MB. The small cap also keeps the test
    // quick.
    s.downloadLimitBytes = 1024 * 1024;
    AppUpdateService downloading(s, std::make_unique<FakeLauncher>());
    ASSERT_TRUE(runTask(downloading.checkForUpdates()));
    EXPECT_FALSE(runTask(downloading.downloadUpdate()));
    EXPECT_EQ(downloading.lastError(), "Download failed: The answer is larger than 1 MB");
    // What arrived before the cap was reached must not stay behind under the installer's name.
    EXPECT_FALSE(QFile::exists(downloads.filePath("Setup-9.0.0.exe")));
}

TEST(AppUpdateCheck, AFeedThatTricklesEndsWithinTheCheckTimeOut)
{
    tavelo::testing::TricklingServer feed("[");
    AppUpdateSettings s;
    s.backend = {feed.base(), QStringLiteral("anon")};
    // The 300 ms must cover the whole check. A limit on silence alone might not end it, as a
    // trickling answer keeps sending.
    s.checkTimeoutMs = 300;
    AppUpdateService service(s, std::make_unique<FakeLauncher>());
    // The wait of 2,000 ms leaves room above the 300 ms, while a check without a working time-out
    // would overrun it.
    EXPECT_FALSE(runTask(service.checkForUpdates(), 2000));
    EXPECT_FALSE(service.isChecking());
    EXPECT_EQ(service.lastError(), "Could not check for updates");
}
