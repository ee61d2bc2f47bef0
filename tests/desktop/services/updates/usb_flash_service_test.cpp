// USB recovery: image checks, choices and texts, the list and the download
// against a loopback backend, and the flashing tool as a fake script.

#include "tavelo_desktop/services/updates/usb_flash_service.h"
#include "tavelo_shared/services/firmware_files.h"

#include "tests/support/endless_answer_server.h"
#include "tests/support/fake_esptool.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tavelo;
using tavelo::testing::mergedRecoveryImage;
using tavelo::testing::zipWith;

namespace {

// Exercises USB recovery from the firmware list to the flashed device, with a local HTTP peer in
// place of the backend and a script in place of esptool. The plain rule tests call free functions
// on hand-built versions, while the fixture tests drive a UsbFlashService through runTask.
// Flashing needs two things done first on the same service: initialize, which fetches and checks
// the tool, and downloadFirmware, which fetches and checks the image. Results are read from the
// return value, from the log and progress lines the fixture collects through callbacks, and from
// the command lines the fake tool records.
UsbFirmwareVersion image(const char* version, const char* model, bool preview = false, const char* path = nullptr)
{
    UsbFirmwareVersion v;
    v.version = version;
    v.displayModel = model;
    v.isPreview = preview;
    // Without a path the name follows the merged pattern: "2.9.4" and "13_inch" give
    // "2.9.4/firmware_merged_13_inch.bin", the same path that downloaded() serves. Pass a path to
    // build a version whose file name carries no model.
    v.storagePath = path
                        ? QString::fromLatin1(path)
                        : QStringLiteral("%1/firmware_merged_%2.bin").arg(QLatin1String(version), QLatin1String(model));
    return v;
}

// Reduces a list to its version strings in their original order, so one comparison checks which
// versions are offered, how many, and in what order.
QStringList versions(const QList<UsbFirmwareVersion>& list)
{
    QStringList out;
    for (const auto& v : list)
        out << v.version;
    return out;
}

// GoogleTest builds a new fixture for each test, so the temporary folder, the backend and the
// collected lines start fresh. The service is declared last and so destroyed first: its callbacks
// hold this fixture and write to logs and progress, which must outlive it.
struct UsbFixture : ::testing::Test {
    QTemporaryDir appSupport;
    TestHttpPeer backend;
    // Both the bytes served and the source of the digest make() expects. A test that swaps it has
    // to register the answer again and then build a new service, or the two no longer agree.
    QByteArray archive = tavelo::testing::fakeEsptoolArchive();
    QStringList logs;
    std::vector<std::pair<double, QString>> progress;
    std::unique_ptr<UsbFlashService> service;

    void SetUp() override
    {
        backend.answer("GET", "/espressif/esptool/releases/download/v4.8.1/esptool-v4.8.1-win64.zip",
                       HttpAnswer::bytes(archive, "application/zip"));
        service = make();
        // The environment belongs to the whole process, so an exit code set by an earlier test
        // would otherwise still steer the fake tool here.
        qunsetenv("FAKE_ESPTOOL_ERASE_EXIT");
        qunsetenv("FAKE_ESPTOOL_WRITE_EXIT");
    }

    // With no digest given, the service expects the digest of the archive as it is at the time of
    // this call, so the download passes. A digest of other bytes forces the mismatch path.
    std::unique_ptr<UsbFlashService> make(std::optional<QString> digest = std::nullopt)
    {
        UsbFlashSettings s;
        s.backend = {backend.baseUrl().toString(), QStringLiteral("anon")};
        // The tool path depends on the fixture's folder and not on the service, so a second
        // service made in the same test finds the tool that the first one installed.
        s.toolPath = appSupport.filePath("esptool/esptool.exe");
        s.toolArchiveUrl = backend.url("/espressif/esptool/releases/download/v4.8.1/esptool-v4.8.1-win64.zip");
        s.toolArchiveSha256 = digest.value_or(sha256Hex(archive));
        auto svc = std::make_unique<UsbFlashService>(s);
        // Lines go to the fixture, so they pile up across services made in one test. Checks on the
        // last line speak of the latest step, and contains() may also match an earlier one.
        svc->onLog = [this](const QString& l) { logs << l; };
        svc->onProgress = [this](double p, const QString& t) { progress.emplace_back(p, t); };
        return svc;
    }

    // Comparing the size of this list before and after a step shows how often the tool was
    // started, including not at all.
    QStringList toolCalls() const { return tavelo::testing::fakeEsptoolCalls(appSupport.filePath("esptool")); }

    // Publishes a recovery image and downloads it through the service.
    std::optional<QString> downloaded(const QByteArray& bytes, std::optional<QString> digest = std::nullopt)
    {
        UsbFirmwareVersion v = image("2.9.4", "13_inch");
        // A digest passed in replaces the right one, which makes good bytes fail the checksum.
        // Left out, the digest matches whatever bytes are given, so a bad image gets past the
        // checksum and meets the image check.
        v.checksum = digest ? digest : std::optional<QString>(sha256Hex(bytes));
        backend.answer("GET", "/storage/v1/object/public/firmware-binaries/2.9.4/firmware_merged_13_inch.bin",
                       HttpAnswer::bytes(bytes, "application/octet-stream"));
        return runTask(service->downloadFirmware(v));
    }
};

} // namespace

TEST(UsbRecoveryRules, MergedImageRecognition)
{
    // The two sizes fix the boundary: 0x10400 bytes is one too few and 0x10401 is the shortest
    // length accepted.
    EXPECT_FALSE(looksLikeMergedRecoveryImage(mergedRecoveryImage(0x10400)));
    EXPECT_TRUE(looksLikeMergedRecoveryImage(mergedRecoveryImage(0x10401)));
    // One byte is cleared at a time in an otherwise good image, so each of these four offsets must
    // be checked by itself. A check that skipped one would accept that round's image.
    for (int offset : {0x0, 0x8000, 0x8001, 0x10000}) {
        QByteArray bytes = mergedRecoveryImage();
        bytes[offset] = 0x00;
        EXPECT_FALSE(looksLikeMergedRecoveryImage(bytes)) << offset;
    }
    // Empty input has to be turned down by its length before a byte at a fixed offset is read.
    EXPECT_FALSE(looksLikeMergedRecoveryImage({}));
}

TEST(UsbRecoveryRules, Choices)
{
    // 2.9.5 is the newest but its file name has no model, and 2.9.0 is below the 2.9.1 minimum, so
    // 2.9.4 is the one choice left.
    const QList<UsbFirmwareVersion> ten = {image("2.9.4", "10_inch"), image("2.9.0", "10_inch"),
                                           image("2.9.5", "10_inch", false, "2.9.5/firmware_merged.bin")};
    EXPECT_EQ(versions(usbRecoveryChoices(ten, "10_inch")), QStringList{"2.9.4"});
    EXPECT_TRUE(usbRecoveryChoices(ten, "13_inch").isEmpty());
    EXPECT_TRUE(usbRecoveryChoices(ten, "7_inch").isEmpty());

    // A preview newer than the stable version is offered as well, but after it, although the input
    // lists the preview first. The next case drops preview 2.9.3 because stable 2.9.4 is already
    // newer.
    EXPECT_EQ(versions(usbRecoveryChoices({image("2.9.5", "13_inch", true), image("2.9.4", "13_inch")}, "13_inch")),
              (QStringList{"2.9.4", "2.9.5"}));
    EXPECT_EQ(versions(usbRecoveryChoices({image("2.9.3", "13_inch", true), image("2.9.4", "13_inch")}, "13_inch")),
              QStringList{"2.9.4"});
    // With no stable version at all, the newest preview is offered by itself: 2.9.6 stays and
    // 2.9.5 goes.
    EXPECT_EQ(
        versions(usbRecoveryChoices({image("2.9.6", "13_inch", true), image("2.9.5", "13_inch", true)}, "13_inch")),
        QStringList{"2.9.6"});
    // 2.9.1 is the lowest version allowed, so 2.9.0 falls out while 2.9.1 itself stays. The build
    // with the "+bench.3" suffix is not offered beside it.
    EXPECT_EQ(
        versions(usbRecoveryChoices(
            {image("2.9.0", "13_inch"), image("2.9.1+bench.3", "13_inch"), image("2.9.1", "13_inch")}, "13_inch")),
        QStringList{"2.9.1"});
    UsbFirmwareVersion disabled = image("3.0.0", "13_inch");
    disabled.isEnabled = false;
    EXPECT_TRUE(usbRecoveryChoices({disabled}, "13_inch").isEmpty());
}

TEST(UsbRecoveryRules, Texts)
{
    EXPECT_EQ(image("2.9.5", "10_inch", true).displayName(), "v2.9.5 (10\", Preview)");
    EXPECT_EQ(image("2.9.4", "13_inch").displayName(), "v2.9.4 (13\")");
    EXPECT_EQ(usbRecoveryInstallLine(image("2.9.5", "10_inch", true)),
              "This installs version 2.9.5 (preview) for a 10\" frame. It erases the frame's software and settings, "
              "so you will set the frame up again afterward.");
    // The flag tells two empty lists apart: true means the list was loaded and held nothing
    // installable, false means it could not be loaded, so the advice changes from contacting
    // support to checking the connection.
    EXPECT_EQ(usbRecoveryNothingToFlash("13_inch", true),
              "No firmware for a 13\" frame can be installed by USB right now. Every version available for it is "
              "older than 2.9.1, and those restart over and over after a USB install. Contact Tavelo support.");
    EXPECT_EQ(usbRecoveryNothingToFlash("10_inch", false),
              "Could not load the firmware list for a 10\" frame. Check your internet connection, then press Refresh.");
    EXPECT_EQ(SerialPortInfo{"COM3"}.toString(), "COM Port (COM3)");
    // Ports are equal when their names are equal, whatever their descriptions say.
    EXPECT_EQ(SerialPortInfo{"COM3"}, (SerialPortInfo{"COM3", "other"}));
}

TEST_F(UsbFixture, FetchedListRewritesPathsToMergedImages)
{
    // Four rows go in and three come out, because the row without a storage path is skipped. The
    // first row has explicit nulls for its flags, and the third has no display_model.
    backend.answer("GET", "/rest/v1/firmware_updates",
                   HttpAnswer::json(R"([
        {"version":"2.9.4","storage_path":"2.9.4/firmware_10_inch.bin","is_preview":null,"is_enabled":null,
         "binary_size":5,"created_at":"2025-01-01","display_model":"10_inch","merged_checksum_sha256":")"
                                    + QByteArray(64, 'A') + R"("},
        {"version":"2.9.0","storage_path":"2.9.0/firmware_10_inch.bin","display_model":"10_inch"},
        {"version":"2.9.5","storage_path":"2.9.5/firmware.bin"},
        {"version":"2.9.6"}
    ])"));
    const auto list = runTask(service->fetchFirmwareVersions("10_inch"));
    ASSERT_EQ(list.size(), 3);
    // The table names the ordinary file, and the service inserts "merged" to get the full image:
    // firmware_10_inch.bin becomes firmware_merged_10_inch.bin.
    EXPECT_EQ(list[0].storagePath, "2.9.4/firmware_merged_10_inch.bin");
    // The row holds the digest in capitals, and it is stored in lower case.
    EXPECT_EQ(list[0].checksum, QString(64, 'a'));
    // A null is_enabled counts as enabled and a null is_preview as not a preview, so a row that
    // leaves the flags open can still be offered.
    EXPECT_TRUE(list[0].isEnabled);
    EXPECT_FALSE(list[0].isPreview);
    EXPECT_EQ(list[2].storagePath, "2.9.5/firmware_merged.bin");
    // A row without a model takes the size that was asked for. Its file name still lacks the
    // model, which is why the choices below leave 2.9.5 out.
    EXPECT_EQ(list[2].displayModel, "10_inch");
    EXPECT_EQ(versions(usbRecoveryChoices(list, "10_inch")), QStringList{"2.9.4"});
    EXPECT_EQ(logs.back(), "Found 3 firmware versions (10_inch)");
    const RecordedRequest request = backend.lastRequest();
    EXPECT_EQ(request.query.queryItemValue("display_model"), "eq.10_inch");
    EXPECT_EQ(request.header("apikey"), "anon");
}

TEST_F(UsbFixture, ListFailures)
{
    // A row without a version makes the whole list fail, unlike a row without a storage path,
    // which is merely skipped. Each answer here serves one request, so the cases can share a path.
    backend.answerOnce("GET", "/rest/v1/firmware_updates",
                       HttpAnswer::json(R"([{"storage_path":"a/firmware_13_inch.bin"}])"));
    EXPECT_TRUE(runTask(service->fetchFirmwareVersions("13_inch")).isEmpty());
    EXPECT_TRUE(logs.back().startsWith("Error fetching versions: "));

    backend.answerOnce("GET", "/rest/v1/firmware_updates", HttpAnswer::text("nope", 503));
    EXPECT_TRUE(runTask(service->fetchFirmwareVersions("13_inch")).isEmpty());
    EXPECT_EQ(logs.mid(logs.size() - 2), (QStringList{"Failed to fetch versions: 503", "Response: nope"}));

    backend.answerOnce("GET", "/rest/v1/firmware_updates", HttpAnswer::json("[]"));
    EXPECT_TRUE(runTask(service->fetchFirmwareVersions("13_inch")).isEmpty());
    EXPECT_TRUE(logs.contains("No rows returned for display_model=13_inch (filter: eq.13_inch)"));

    // An unknown frame size is turned away before the backend is asked, which the unchanged
    // request count shows.
    const int before = backend.requestCount();
    EXPECT_TRUE(runTask(service->fetchFirmwareVersions("7_inch")).isEmpty());
    EXPECT_EQ(logs.back(), "Unknown frame size: no firmware is listed");
    EXPECT_EQ(backend.requestCount(), before);
}

// A list or image that never ends is cut at its cap: nothing listed, nothing kept.
TEST_F(UsbFixture, AListOrImageThatNeverEndsStopsAtItsCap)
{
    tavelo::testing::EndlessAnswerServer endless;
    UsbFlashSettings s;
    s.backend = {endless.base(), QStringLiteral("anon")};
    s.toolPath = appSupport.filePath("esptool/esptool.exe");
    UsbFlashService endlessBackend(s);
    QStringList said;
    endlessBackend.onLog = [&said](const QString& l) { said << l; };
    EXPECT_TRUE(runTask(endlessBackend.fetchFirmwareVersions("13_inch")).isEmpty());
    EXPECT_EQ(said.back(), "Error fetching versions: The answer is larger than 8 MB");

    UsbFirmwareVersion v = image("2.9.4", "13_inch");
    // The version needs a checksum here, since one without it is refused before any request and
    // the size cap would never be reached.
    v.checksum = sha256Hex(mergedRecoveryImage());
    EXPECT_FALSE(runTask(endlessBackend.downloadFirmware(v)));
    EXPECT_EQ(said.back(), "Download error: The answer is larger than 64 MB");
    // The bound covers both transfers together, 8 MB for the list and 64 MB for the image, so 72
    // MB in all. It shows that reading stopped at the cap and that the data was not taken in full
    // and then rejected.
    EXPECT_TRUE(endless.tookNoMoreThan((8 + 64) * 1024 * 1024)) << endless.taken();
}

TEST_F(UsbFixture, DownloadKeepsOnlyVerifiedFullImagesInAPrivateFolder)
{
    const auto path = downloaded(mergedRecoveryImage());
    ASSERT_TRUE(path);
    EXPECT_EQ(QFileInfo(*path).fileName(), "tavelo_firmware_2.9.4_13_inch.bin");
    EXPECT_EQ(QFileInfo(*path).absolutePath(), service->downloadFolder());
    EXPECT_NE(QFileInfo(*path).absolutePath(), QDir::tempPath());
    EXPECT_FALSE(QFileInfo(service->downloadFolder()).permissions() & QFileDevice::ReadOther);
    EXPECT_EQ(progress.back(), (std::pair<double, QString>{0.3, "Firmware downloaded"}));

    // The bytes are a good image and only the digest is wrong, so the checksum alone causes this
    // refusal.
    EXPECT_FALSE(downloaded(mergedRecoveryImage(), sha256Hex("other")));
    EXPECT_EQ(logs.back(), "Refused: the download does not match its published checksum");
    // Here the digest fits the bytes, and 0x20000 is long enough, so the refusal comes from the
    // image check on the content.
    EXPECT_FALSE(downloaded(QByteArray(0x20000, 'x')));
    EXPECT_EQ(logs.back(), "Refused: the download is not a full recovery image");

    // image() sets no checksum. Such a version cannot be verified, so nothing is requested for it.
    UsbFirmwareVersion unsignedImage = image("2.9.4", "13_inch");
    const int before = backend.requestCount();
    EXPECT_FALSE(runTask(service->downloadFirmware(unsignedImage)));
    EXPECT_EQ(backend.requestCount(), before);

    // The version becomes part of the local file name, where "../../" could climb out of the
    // download folder. The storage path stays the served one, so the download succeeds and the
    // place of the file is what gets tested.
    UsbFirmwareVersion hostile = image("../../evil", "13_inch");
    hostile.storagePath = "2.9.4/firmware_merged_13_inch.bin";
    hostile.checksum = sha256Hex(mergedRecoveryImage());
    backend.answer("GET", "/storage/v1/object/public/firmware-binaries/2.9.4/firmware_merged_13_inch.bin",
                   HttpAnswer::bytes(mergedRecoveryImage(), "application/octet-stream"));
    const auto safe = runTask(service->downloadFirmware(hostile));
    ASSERT_TRUE(safe);
    EXPECT_EQ(QFileInfo(*safe).absolutePath(), service->downloadFolder());
}

TEST_F(UsbFixture, ToolIsDownloadedCheckedAndRun)
{
    ASSERT_TRUE(runTask(service->initialize()));
    EXPECT_EQ(service->esptoolPath, appSupport.filePath("esptool/esptool.exe"));
    EXPECT_EQ(service->initFailure, UsbFlashInitFailure::none);
    EXPECT_TRUE(logs.contains("esptool not found locally. Downloading standalone binary..."));
    EXPECT_TRUE(logs.contains("esptool version: esptool.py v4.8.1"));

    const auto info = runTask(service->readDeviceInfo("/dev/ttyUSB0"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->value("chip"), "ESP32-S3");
    EXPECT_EQ(info->value("mac"), "f4:12:fa:0a:bc:de");
    EXPECT_EQ(toolCalls().last(), "--chip esp32s3 --port /dev/ttyUSB0 --baud 115200 chip_id");

    // A second service finds the verified tool without downloading it.
    const int requests = backend.requestCount();
    service = make();
    ASSERT_TRUE(runTask(service->initialize()));
    EXPECT_EQ(backend.requestCount(), requests);

    // A changed tool is never run; initialise fetches a good copy again.
    QFile tool(appSupport.filePath("esptool/esptool.exe"));
    ASSERT_TRUE(tool.open(QIODevice::Append));
    // The added line leaves a script that could still run, so it is the changed content that must
    // stop it. The call count below proves the check happens before the tool is started.
    tool.write("\necho tampered\n");
    tool.close();
    const int calls = toolCalls().size();
    EXPECT_FALSE(runTask(service->readDeviceInfo("/dev/ttyUSB0")));
    EXPECT_EQ(toolCalls().size(), calls);
    ASSERT_TRUE(runTask(service->initialize()));
    EXPECT_TRUE(logs.contains("esptool failed its integrity check. Downloading standalone binary again..."));
}

TEST_F(UsbFixture, ArchiveThatDoesNotMatchItsDigestIsRefused)
{
    service = make(sha256Hex("a different archive"));
    EXPECT_FALSE(runTask(service->initialize()));
    EXPECT_TRUE(logs.contains("Download error: the esptool archive does not match its published checksum"));
    EXPECT_TRUE(logs.contains("ERROR: Failed to download esptool"));
    EXPECT_FALSE(QFile::exists(appSupport.filePath("esptool/esptool.exe")));
    EXPECT_FALSE(service->esptoolPath);
    EXPECT_EQ(service->initFailure, UsbFlashInitFailure::toolNotFetched);

    // make() takes the digest from this new archive, so the checksum passes and the failure comes
    // from finding no esptool.exe inside.
    archive = zipWith("esptool/readme-only.txt", "x");
    backend.answer("GET", "/espressif/esptool/releases/download/v4.8.1/esptool-v4.8.1-win64.zip",
                   HttpAnswer::bytes(archive, "application/zip"));
    service = make();
    EXPECT_FALSE(runTask(service->initialize()));
    EXPECT_TRUE(logs.contains("ERROR: esptool executable not found in archive"));
}

TEST_F(UsbFixture, AWholeToolThatDoesNotRunHereIsToldApartFromAFailedDownload)
{
    // The first tool starts and exits with 3, the second is not a program this system can start.
    // Its length is spelled out because the literal contains a zero byte, which would otherwise
    // end it early.
    for (const QByteArray& tool :
         {QByteArray("#!/bin/sh\nexit 3\n"), QByteArray("MZ\x90\x00\x03", 5) + QByteArray(64, '\0')}) {
        archive = zipWith("esptool-v4.8.1-win64/esptool.exe", tool);
        backend.answer("GET", "/espressif/esptool/releases/download/v4.8.1/esptool-v4.8.1-win64.zip",
                       HttpAnswer::bytes(archive, "application/zip"));
        // Clears the tool left by the round before, so that each round starts with nothing
        // installed and has to fetch its own archive.
        QFile::remove(appSupport.filePath("esptool/esptool.exe"));
        service = make();
        EXPECT_FALSE(runTask(service->initialize()));
        EXPECT_EQ(service->initFailure, UsbFlashInitFailure::toolCannotRun) << tool.left(9).toStdString();
        EXPECT_FALSE(service->esptoolPath);
        EXPECT_EQ(logs.last(), "ERROR: esptool cannot run on this system");
    }
    EXPECT_NE(usbRecoveryInitFailureText(UsbFlashInitFailure::toolCannotRun),
              usbRecoveryInitFailureText(UsbFlashInitFailure::toolNotFetched));
}

TEST_F(UsbFixture, FlashParsesProgressLines)
{
    ASSERT_TRUE(runTask(service->initialize()));
    const auto path = downloaded(mergedRecoveryImage());
    ASSERT_TRUE(path);
    // Drops the entries made by the download, so that front() below is the first step of flashing
    // itself.
    progress.clear();
    ASSERT_TRUE(runTask(service->flashFirmware(*path, "/dev/ttyACM0")));

    const QStringList calls = toolCalls();
    ASSERT_GE(calls.size(), 2);
    // Erase comes right before write. The write starts at 0x0 because the merged image covers the
    // flash from its beginning.
    EXPECT_EQ(calls[calls.size() - 2], "--chip esp32s3 --port /dev/ttyACM0 --baud 921600 --before default_reset "
                                       "--after hard_reset erase_flash");
    EXPECT_EQ(calls.last(), "--chip esp32s3 --port /dev/ttyACM0 --baud 921600 --before default_reset --after "
                            "hard_reset write_flash 0x0 "
                                + *path);

    std::vector<std::pair<double, QString>> writing;
    for (const auto& p : progress)
        if (p.second.startsWith("Writing: "))
            writing.push_back(p);
    ASSERT_EQ(writing.size(), 2u);
    // Write progress fills the range from 0.5 to 0.95: 37% gives 0.5 + 0.37 * 0.45 = 0.6665, and
    // 100% gives 0.95. The value 1.0 is left for the final message.
    EXPECT_NEAR(writing[0].first, 0.6665, 1e-9);
    EXPECT_EQ(writing[0].second, "Writing: 37%");
    EXPECT_NEAR(writing[1].first, 0.95, 1e-9);
    EXPECT_EQ(progress.front(), (std::pair<double, QString>{0.35, "Connecting to device..."}));
    EXPECT_EQ(progress.back(), (std::pair<double, QString>{1.0, "Flash complete!"}));
    EXPECT_TRUE(logs.contains("[stderr] careful"));
    EXPECT_TRUE(logs.contains("Writing at 0x00020000... (100 %)")); // a line split across reads stays one line
    EXPECT_TRUE(logs.contains("✅ FLASH SUCCESSFUL"));
}

TEST_F(UsbFixture, AFailedEraseWarnsAndAFailedWriteFails)
{
    ASSERT_TRUE(runTask(service->initialize()));
    const auto path = downloaded(mergedRecoveryImage());
    ASSERT_TRUE(path);

    // A failed erase only warns: the write that follows covers the whole flash.
    qputenv("FAKE_ESPTOOL_ERASE_EXIT", "2");
    const int calls = toolCalls().size();
    EXPECT_TRUE(runTask(service->flashFirmware(*path, "COM3")));
    // Two more calls, erase and write, show that the write was still attempted after the erase had
    // failed.
    EXPECT_EQ(toolCalls().size(), calls + 2);
    EXPECT_TRUE(logs.contains("Erase warning: erase trouble"));
    EXPECT_FALSE(logs.contains("Flash erased"));
    EXPECT_EQ(progress.back(), (std::pair<double, QString>{1.0, "Flash complete!"}));

    // The erase has to succeed again, so that the write's exit code is the one thing that can fail
    // this run.
    qunsetenv("FAKE_ESPTOOL_ERASE_EXIT");
    qputenv("FAKE_ESPTOOL_WRITE_EXIT", "1");
    EXPECT_FALSE(runTask(service->flashFirmware(*path, "COM3")));
    EXPECT_EQ(logs.back(), "Flash failed with exit code: 1");
    // Progress ends at 1.0 on failure too, so the text and the return value tell the outcome, not
    // the number.
    EXPECT_EQ(progress.back(), (std::pair<double, QString>{1.0, "Flash failed"}));
}

TEST_F(UsbFixture, OnlyVerifiedImagesAreFlashed)
{
    // The missing tool is reported first, whatever the path names, because initialize has not run
    // yet.
    EXPECT_FALSE(runTask(service->flashFirmware("/tmp/x.bin", "COM3")));
    EXPECT_EQ(logs.back(), "ERROR: esptool not available");

    ASSERT_TRUE(runTask(service->initialize()));
    const int calls = toolCalls().size();

    // An image this service did not download.
    QTemporaryDir other;
    QFile stray(other.filePath("stray.bin"));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    // The content is a good image, so the refusal rests on where the file came from and not on
    // what it holds.
    stray.write(mergedRecoveryImage());
    stray.close();
    EXPECT_FALSE(runTask(service->flashFirmware(stray.fileName(), "COM3")));

    // A downloaded image changed afterwards.
    const auto path = downloaded(mergedRecoveryImage());
    ASSERT_TRUE(path);
    QFile changed(*path);
    ASSERT_TRUE(changed.open(QIODevice::ReadWrite));
    // The length stays the same and 0x20 is not among the offsets tested for image recognition, so
    // comparing the content with the verified download is what reveals the change.
    changed.seek(0x20);
    changed.write("\x01");
    changed.close();
    EXPECT_FALSE(runTask(service->flashFirmware(*path, "COM3")));
    EXPECT_EQ(logs.back(), "ERROR: the firmware image is not a verified download");
    // Neither attempt started the tool, not even to erase. A check made after the erase would
    // leave the frame without software.
    EXPECT_EQ(toolCalls().size(), calls);
}

TEST_F(UsbFixture, ToolThatCannotStartEndsEachStep)
{
    // Whole but no longer runnable (its execute bit gone): every step ends
    // with its failure instead of waiting for a process that never ran.
    ASSERT_TRUE(runTask(service->initialize()));
    const auto path = downloaded(mergedRecoveryImage());
    ASSERT_TRUE(path);
    // Changing permissions leaves the bytes alone, so the integrity check still passes and the
    // failure comes from starting the process.
    ASSERT_TRUE(QFile::setPermissions(*service->esptoolPath, QFile::ReadOwner | QFile::WriteOwner));

    EXPECT_FALSE(runTask(service->readDeviceInfo("COM3"), 5000));
    EXPECT_TRUE(logs.last().startsWith("Error reading device info: "));
    EXPECT_FALSE(runTask(service->flashFirmware(*path, "COM3"), 5000));
    EXPECT_TRUE(logs.last().startsWith("Flash error: "));
    EXPECT_EQ(progress.back(), (std::pair<double, QString>{1.0, "Flash failed"}));
}

TEST_F(UsbFixture, ListPortsNeverFails)
{
    // The machine may have no serial ports. The loop then checks nothing and the test passes, so
    // it asks only that listing completes.
    const auto ports = runTask(service->listPorts());
    for (const auto& p : ports)
        EXPECT_EQ(p.description, "COM Port");
}
