/*
 * Erases a frame over USB and writes a full recovery image to it with the external program
 * esptool. initialize has to succeed first, since it fetches and checks the tool and sets
 * esptoolPath, without which readDeviceInfo and flashFirmware refuse. fetchFirmwareVersions lists
 * images, usbRecoveryChoices narrows them for a model, downloadFirmware saves one and records its
 * digest, and flashFirmware accepts just the paths recorded that way. Tool and image are checked
 * against their published digests again right before the write. Progress and messages go out
 * through onProgress and onLog.
 */
#include "tavelo_desktop/services/updates/usb_flash_service.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/reply_ptr.h"

#include "tavelo_shared/services/firmware_files.h"
#include "tavelo_shared/services/firmware_version.h"
#include "tavelo_shared/services/firmware_version_order.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"

#include <QCoroFuture>
#include <QCoroProcess>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSerialPortInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <zip.h>

namespace tavelo {
namespace {

// Address and digest belong together: a new archive needs its own digest, or _toolIsVerified stays
// false and initialize fails. Both can be replaced through preferences in defaults.
constexpr auto kDefaultArchiveUrl =
    "https://github.com/espressif/esptool/releases/download/v4.8.1/esptool-v4.8.1-win64.zip";
// SHA-256 of that release archive as published (33,608,517 bytes).
constexpr auto kDefaultArchiveSha256 = "2483d409e241d8826ae0ff023eecf31a7d4de6c10ca5ee855b1420cdfd53aaf6";

// The model name is not checked here: whatever is not 10_inch is labelled 13".
QString sizeLabel(const QString& model)
{
    return model == QLatin1String("10_inch") ? QStringLiteral("10\"") : QStringLiteral("13\"");
}

QString mib(qint64 bytes) { return QString::number(static_cast<double>(bytes) / 1024.0 / 1024.0, 'f', 1); }

QString rule() { return QString(50, QChar(0x2550)); }

// The first file entry of a zip archive whose name ends in "esptool.exe".
std::optional<QByteArray> esptoolFromArchive(const QByteArray& archive, QString* error)
{
    zip_error_t zerr;
    zip_error_init(&zerr);
    // The 0 tells libzip not to free the buffer. It reads straight from archive, which therefore
    // has to outlive the opened zip.
    zip_source_t* source = zip_source_buffer_create(archive.constData(), archive.size(), 0, &zerr);
    if (!source) {
        *error = QString::fromUtf8(zip_error_strerror(&zerr));
        zip_error_fini(&zerr);
        return std::nullopt;
    }
    // Once this succeeds the zip owns the source, and zip_close frees it. After a failure the
    // source is still ours to free.
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &zerr);
    if (!zip) {
        *error = QStringLiteral("not a zip archive: ") + QString::fromUtf8(zip_error_strerror(&zerr));
        zip_source_free(source);
        zip_error_fini(&zerr);
        return std::nullopt;
    }
    zip_error_fini(&zerr);
    // Staying empty with error untouched means that no entry matched, which _downloadEsptool
    // reports with a text of its own.
    std::optional<QByteArray> out;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count && !out; ++i) {
        zip_stat_t st;
        // Both facts are needed: the name to match and the size to allocate the buffer. An entry
        // lacking one is passed over.
        if (zip_stat_index(zip, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
            continue;
        const QString name = QString::fromUtf8(st.name);
        // The ending is matched, so the tool is found in a subfolder too: tool/esptool.exe fits,
        // tool/esptool.exe.txt does not.
        if (name.endsWith(QLatin1Char('/')) || !name.endsWith(QLatin1String("esptool.exe")))
            continue;
        zip_file_t* file = zip_fopen_index(zip, i, 0);
        if (!file) {
            *error = QString::fromUtf8(zip_strerror(zip));
            break;
        }
        // The buffer is left unfilled because zip_fread overwrites it. A short read, or -1 on
        // error, differs from the size, so a partly filled buffer is not returned.
        QByteArray bytes(static_cast<qsizetype>(st.size), Qt::Uninitialized);
        const zip_int64_t read = zip_fread(file, bytes.data(), st.size);
        zip_fclose(file);
        if (read != static_cast<zip_int64_t>(st.size)) {
            *error = QStringLiteral("cannot read %1 from the archive").arg(name);
            break;
        }
        out = bytes;
    }
    zip_close(zip);
    return out;
}

} // namespace

// ---- Records and pure rules ----

QString UsbFirmwareVersion::displayName() const
{
    if (isPreview)
        return QStringLiteral("v%1 (%2, Preview)").arg(version, sizeLabel(displayModel));
    return QStringLiteral("v%1 (%2)").arg(version, sizeLabel(displayModel));
}

UsbFlashSettings UsbFlashSettings::defaults()
{
    const Preferences& prefs = Preferences::instance();
    UsbFlashSettings s;
    s.backend = CloudBackendSettings::fromPreferences();
    s.toolPath =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/esptool/esptool.exe");
    s.toolArchiveUrl =
        QUrl(prefs.getString(QStringLiteral("esptool_archive_url"), QString::fromLatin1(kDefaultArchiveUrl)));
    s.toolArchiveSha256 =
        prefs.getString(QStringLiteral("esptool_archive_sha256"), QString::fromLatin1(kDefaultArchiveSha256));
    return s;
}

bool looksLikeMergedRecoveryImage(const QByteArray& bytes)
{
    // Must come first, as the reads below go up to offset 0x10000 and kRecoveryImageHead has to
    // cover them.
    if (bytes.size() < kRecoveryImageHead)
        return false;
    // Without the cast a signed char holding 0xE9 would be -23 and not equal 0xE9, which is 233.
    auto at = [&](int offset) { return static_cast<unsigned char>(bytes[offset]); };
    return at(0x0) == 0xE9 && at(0x8000) == 0xAA && at(0x8001) == 0x50 && at(0x10000) == 0xE9;
}

QList<UsbFirmwareVersion> usbRecoveryChoices(const QList<UsbFirmwareVersion>& images, const QString& model)
{
    if (model != QLatin1String("10_inch") && model != QLatin1String("13_inch"))
        return {};
    // A row stored under the plain name firmware_merged.bin does not end in this, so it is not
    // offered even though fetchFirmwareVersions lists it.
    const QString mergedName = QStringLiteral("firmware_merged_") + model + QStringLiteral(".bin");
    std::optional<UsbFirmwareVersion> stable;
    std::optional<UsbFirmwareVersion> preview;
    for (const UsbFirmwareVersion& image : images) {
        const bool eligible = image.isEnabled && image.displayModel == model && image.storagePath.endsWith(mergedName)
                              && !image.version.contains(QLatin1String("+bench."))
                              && compareFirmwareVersions(image.version, kUsbRecoveryFloor) >= 0;
        if (!eligible)
            continue;
        // The first eligible image of each kind wins without comparing versions, so the list has
        // to come newest first, as fetchFirmwareVersions asks for it.
        if (!image.isPreview && !stable)
            stable = image;
        if (image.isPreview && !preview)
            preview = image;
    }
    QList<UsbFirmwareVersion> out;
    if (stable)
        out.append(*stable);
    // A preview is offered beside a stable release only when its version is higher. With stable
    // 3.0.0, an eligible preview 3.1.0 gives two choices and an eligible 2.9.5 gives one; without
    // a stable release the preview stands alone.
    if (preview && (!stable || compareFirmwareVersions(preview->version, stable->version) > 0))
        out.append(*preview);
    return out;
}

QString usbRecoveryInstallLine(const UsbFirmwareVersion& image)
{
    return QStringLiteral("This installs version %1%2 for a %3 frame. It erases the frame's software and settings, so "
                          "you will set the frame up again afterward.")
        .arg(image.version, image.isPreview ? QStringLiteral(" (preview)") : QString(), sizeLabel(image.displayModel));
}

QString usbRecoveryNothingToFlash(const QString& model, bool listHadRows)
{
    // listHadRows separates a list that had images, none of them eligible, from one that came back
    // empty, as it does after a failed request. Only the second text suggests a refresh.
    if (listHadRows) {
        return QStringLiteral("No firmware for a %1 frame can be installed by USB right now. Every version available "
                              "for it is older than %2, and those restart over and over after a USB install. Contact "
                              "Tavelo support.")
            .arg(sizeLabel(model), kUsbRecoveryFloor);
    }
    return QStringLiteral("Could not load the firmware list for a %1 frame. Check your internet connection, then "
                          "press Refresh.")
        .arg(sizeLabel(model));
}

QString usbRecoveryInitFailureText(UsbFlashInitFailure failure)
{
    // toolCannotRun gets its own text because a retry or a better connection does not cure it. The
    // other values share the general text.
    if (failure == UsbFlashInitFailure::toolCannotRun) {
        return QStringLiteral("The flashing tool (esptool) cannot run on this system, so frames cannot be flashed "
                              "over USB here.");
    }
    return QStringLiteral("Failed to initialize. Please check your internet connection and try again.");
}

// ---- Service ----

UsbFlashService::UsbFlashService(UsbFlashSettings settings, PortLister ports)
    : _settings(std::move(settings)), _ports(std::move(ports))
{
    // Request paths begin with a slash, so all trailing slashes are cut, not just one; otherwise
    // the joined address could hold two in a row.
    while (_settings.backend.baseUrl.endsWith(QLatin1Char('/')))
        _settings.backend.baseUrl.chop(1);
}

UsbFlashService::~UsbFlashService() = default;

void UsbFlashService::_log(const QString& line)
{
    if (onLog)
        onLog(line);
}

void UsbFlashService::_progress(double value, const QString& status)
{
    if (onProgress)
        onProgress(value, status);
}

QNetworkAccessManager& UsbFlashService::_http()
{
    // Created on first use, which also ties the manager to the thread that makes the first
    // request.
    if (!_httpClient)
        _httpClient = std::make_unique<QNetworkAccessManager>();
    return *_httpClient;
}

QString UsbFlashService::downloadFolder() const
{
    return _downloads && _downloads->isValid() ? _downloads->path() : QString();
}

QString UsbFlashService::_archivePath() const
{
    return QFileInfo(_settings.toolPath).absolutePath() + QStringLiteral("/esptool-release.zip");
}

// The tool runs only while it is byte for byte the one inside the release
// archive whose digest matched the published one. Hashing and unpacking the
// archive take a moment, so they run off the event loop.
QCoro::Task<bool> UsbFlashService::_toolIsVerified() const
{
    // No usable digest in the settings becomes an empty string, and the check then fails instead
    // of being skipped.
    const QString expected = cleanSha256(_settings.toolArchiveSha256).value_or(QString());
    const QString archivePath = _archivePath();
    const QString toolPath = _settings.toolPath;
    // The lambda captures copies and not this, so the worker thread touches no member of the
    // service.
    QFuture<bool> checking = QtConcurrent::run([expected, archivePath, toolPath] {
        if (expected.isEmpty())
            return false;
        QFile archiveFile(archivePath);
        QFile toolFile(toolPath);
        if (!archiveFile.open(QIODevice::ReadOnly) || !toolFile.open(QIODevice::ReadOnly))
            return false;
        const QByteArray archive = archiveFile.readAll();
        // The archive is proven before it is unpacked, and the tool is then compared with the
        // unpacked bytes. One changed byte in either file, or a missing archive beside an intact
        // tool, gives false.
        if (sha256Hex(archive) != expected)
            return false;
        QString error;
        const auto packed = esptoolFromArchive(archive, &error);
        return packed && toolFile.readAll() == *packed;
    });
    co_return co_await checking;
}

bool UsbFlashService::_imageIsVerified(const QString& path) const
{
    // Only paths that downloadFirmware recorded are known here; another file is refused even if
    // its content would be right.
    const auto it = _downloadedDigests.constFind(path);
    if (it == _downloadedDigests.constEnd())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The file is read and hashed anew on each call, so a change after the download is noticed.
    const QByteArray bytes = file.readAll();
    return sha256Hex(bytes) == *it && looksLikeMergedRecoveryImage(bytes);
}

QCoro::Task<UsbFlashService::ToolRun> UsbFlashService::_runTool(QStringList arguments)
{
    ToolRun run;
    QProcess process;
    // Precondition: esptoolPath is set. initialize, readDeviceInfo and flashFirmware see to that
    // before they call.
    process.setProgram(*esptoolPath);
    process.setArguments(arguments);
    // A program that never ran emits no finished(): its start is settled
    // first (a brief wait for the exec).
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(-1)) {
        // started is still false here and error is the one field filled, which is how callers tell
        // a program that did not start from one that failed.
        run.error = process.errorString();
        co_return run;
    }
    // No time limit: a run takes as long as the tool needs. The event loop keeps running
    // meanwhile, unlike during waitForStarted.
    co_await qCoro(process).waitForFinished(-1);
    run.started = true;
    run.crashed = process.exitStatus() == QProcess::CrashExit;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    co_return run;
}

QCoro::Task<bool> UsbFlashService::initialize()
{
    _log(QStringLiteral("Initializing USB flash service..."));
    // Path and reason are put in the failed state first, so each early return below leaves no path
    // for the other methods to use and already carries the right reason.
    esptoolPath.reset();
    initFailure = UsbFlashInitFailure::toolNotFetched;
    QCoro::Task<bool> verifying = _toolIsVerified();
    if (!co_await std::move(verifying)) {
        // Both cases download again; the distinction is just for the log. A tool whose archive is
        // gone also counts as failed here.
        if (QFileInfo::exists(_settings.toolPath))
            _log(QStringLiteral("esptool failed its integrity check. Downloading standalone binary again..."));
        else
            _log(QStringLiteral("esptool not found locally. Downloading standalone binary..."));
        QCoro::Task<bool> downloading = _downloadEsptool();
        if (!co_await std::move(downloading)) {
            _log(QStringLiteral("ERROR: Failed to download esptool"));
            co_return false;
        }
    }
    // Runs after a download as well as after a first check that passed, so the path is set only
    // behind a passing check.
    QCoro::Task<bool> checkingDownload = _toolIsVerified();
    if (!co_await std::move(checkingDownload)) {
        _log(QStringLiteral("ERROR: esptool not available"));
        co_return false;
    }
    // Set before the test run because _runTool reads it; taken back below if that run fails.
    esptoolPath = _settings.toolPath;
    _log(QStringLiteral("Using esptool: ") + *esptoolPath);

    // Arguments are named locals: GCC 12 mishandles temporaries inside co_await.
    const QStringList versionArgs = {QStringLiteral("version")};
    const ToolRun run = co_await _runTool(versionArgs);
    // The tool is whole: a failure from here on is this system's, not the network's.
    if (!run.started || run.crashed || run.exitCode != 0) {
        if (!run.started)
            _log(QStringLiteral("Error verifying esptool: ") + run.error);
        else
            _log(QStringLiteral("Error verifying esptool: exit code %1").arg(run.exitCode));
        _log(QStringLiteral("ERROR: esptool cannot run on this system"));
        esptoolPath.reset();
        initFailure = UsbFlashInitFailure::toolCannotRun;
        co_return false;
    }
    initFailure = UsbFlashInitFailure::none;
    _log(QStringLiteral("esptool version: ") + QString::fromUtf8(run.out).split(QLatin1Char('\n')).first());
    co_return true;
}

QCoro::Task<bool> UsbFlashService::_downloadEsptool()
{
    _log(QStringLiteral("Downloading esptool from GitHub..."));
    _progress(0.05, QStringLiteral("Downloading esptool..."));

    const QString folder = QFileInfo(_settings.toolPath).absolutePath();
    if (!QDir().mkpath(folder)) {
        _log(QStringLiteral("Download error: cannot create ") + folder);
        co_return false;
    }
    QNetworkRequest request(_settings.toolArchiveUrl);
    // Ends a download that stops moving; the deadline passed below is a separate limit.
    request.setTransferTimeout(_settings.downloadTimeoutMs);
    ReplyPtr reply(_http().get(request));
    // Written to a file as it comes; it takes the archive's place only once the tool came out of it.
    const QString expected = cleanSha256(_settings.toolArchiveSha256).value_or(QString());
    // A name of its own keeps a broken download from overwriting the archive that a working tool
    // is checked against.
    const QString downloadPath = _archivePath() + QStringLiteral(".download");
    const FileChecks published{std::nullopt, expected};
    const FileDownload download = co_await downloadPeerFile(
        reply.get(), downloadPath, AnswerBounds{kFirmwareAnswerLimit, _settings.downloadDeadlineMs}, published);
    // Runs on every way out from here, success included: the archive is written to its final place
    // from memory, so this copy is no longer needed.
    const auto dropDownload = qScopeGuard([downloadPath] { QFile::remove(downloadPath); });

    switch (download.check) {
    case FileDownload::Check::notWhole:
        _log(QStringLiteral("Download error: ") + download.answer.errorText);
        co_return false;
    case FileDownload::Check::notOk:
        _log(QStringLiteral("Download failed: %1").arg(download.answer.status));
        co_return false;
    case FileDownload::Check::notWritten:
        _log(QStringLiteral("Download error: ") + download.writeError);
        co_return false;
    default: break;
    }
    _log(QStringLiteral("Downloaded %1 bytes").arg(download.size));
    if (!download.saved()) {
        _log(QStringLiteral("Download error: the esptool archive does not match its published checksum"));
        co_return false;
    }
    _progress(0.1, QStringLiteral("Extracting esptool..."));

    QString error;
    QFile archiveFile(downloadPath);
    const QByteArray archive = archiveFile.open(QIODevice::ReadOnly) ? archiveFile.readAll() : QByteArray();
    archiveFile.close();
    const auto tool = esptoolFromArchive(archive, &error);
    if (!tool) {
        if (!error.isEmpty())
            _log(QStringLiteral("Download error: ") + error);
        else
            _log(QStringLiteral("ERROR: esptool executable not found in archive"));
        co_return false;
    }
    // Both files are needed, because _toolIsVerified compares one with the other. If either write
    // fails the step fails, and the next initialize checks the pair again.
    if (!writeFileAtomically(_settings.toolPath, *tool, &error)
        || !writeFileAtomically(_archivePath(), archive, &error)) {
        _log(QStringLiteral("Download error: ") + error);
        co_return false;
    }
    // A newly written file may lack the right to execute, which Unix-like systems require to start
    // it.
    QFile::setPermissions(_settings.toolPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser
                                                  | QFile::WriteUser | QFile::ExeUser);
    _log(QStringLiteral("Extracted esptool to: ") + _settings.toolPath);
    co_return true;
}

QCoro::Task<QList<SerialPortInfo>> UsbFlashService::listPorts()
{
    // Enumerating ports can take a while on some systems: off the event loop.
    PortLister lister = _ports;
    QFuture<QList<SerialPortInfo>> listing = QtConcurrent::run([lister] {
        // A lister given to the constructor replaces the system's enumeration. Its copy runs on a
        // worker thread, so it must not rely on the caller's thread.
        if (lister)
            return lister();
        QList<SerialPortInfo> ports;
        for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
            ports.append(SerialPortInfo{info.portName()});
        return ports;
    });
    co_return co_await listing;
}

QCoro::Task<std::optional<QMap<QString, QString>>> UsbFlashService::readDeviceInfo(QString port)
{
    if (!esptoolPath)
        co_return std::nullopt;
    QCoro::Task<bool> verifying = _toolIsVerified();
    if (!co_await std::move(verifying)) {
        _log(QStringLiteral("ERROR: esptool failed its integrity check"));
        co_return std::nullopt;
    }
    const QStringList chipArgs = {QStringLiteral("--chip"), QStringLiteral("esp32s3"), QStringLiteral("--port"), port,
                                  QStringLiteral("--baud"), QStringLiteral("115200"),  QStringLiteral("chip_id")};
    const ToolRun run = co_await _runTool(chipArgs);
    if (!run.started) {
        _log(QStringLiteral("Error reading device info: ") + run.error);
        co_return std::nullopt;
    }
    // An empty optional means the tool was not run or failed; an empty or partial map means that
    // it ran but its output lacked the expected lines.
    if (run.crashed || run.exitCode != 0)
        co_return std::nullopt;
    const QString output = QString::fromUtf8(run.out + run.err);
    QMap<QString, QString> info;
    // The capture stops at the first space: "Chip is ESP32-S3 (revision v0.1)" gives ESP32-S3.
    static const QRegularExpression chip(QStringLiteral("Chip is (ESP32-\\S+)"));
    static const QRegularExpression mac(QStringLiteral("MAC: ([0-9a-fA-F:]+)"));
    if (const auto m = chip.match(output); m.hasMatch())
        info.insert(QStringLiteral("chip"), m.captured(1));
    if (const auto m = mac.match(output); m.hasMatch())
        info.insert(QStringLiteral("mac"), m.captured(1));
    co_return info;
}

QCoro::Task<QList<UsbFirmwareVersion>> UsbFlashService::fetchFirmwareVersions(QString model)
{
    _log(QStringLiteral("Fetching firmware versions (display_model=%1)...").arg(model));
    // The name goes into the query text, so just these two are let through.
    if (model != QLatin1String("13_inch") && model != QLatin1String("10_inch")) {
        _log(QStringLiteral("Unknown frame size: no firmware is listed"));
        co_return {};
    }
    QNetworkRequest request(_settings.backend.url(
        QStringLiteral("/rest/v1/firmware_updates?select=version,storage_path,is_preview,is_enabled,binary_size,"
                       "created_at,display_model,merged_checksum_sha256&display_model=eq.%1&order=created_at.desc")
            .arg(model)));
    _settings.backend.addRestHeaders(request);
    request.setTransferTimeout(_settings.requestTimeoutMs);
    ReplyPtr reply(_http().get(request));
    const PeerAnswer answer = co_await readPeerAnswer(reply.get());

    const QByteArray body = answer.body;
    // Each failure gives an empty list and differs only in the log, so a caller cannot tell it
    // from a model without rows.
    if (!answer.whole()) {
        _log(QStringLiteral("Error fetching versions: ") + answer.errorText);
        co_return {};
    }
    if (answer.status != 200) {
        _log(QStringLiteral("Failed to fetch versions: %1").arg(answer.status));
        if (!body.isEmpty())
            _log(QStringLiteral("Response: ") + QString::fromUtf8(body).left(500));
        co_return {};
    }
    const auto json = parseJson(body);
    if (!json || !json->is_array()) {
        _log(QStringLiteral("Error fetching versions: the answer is not a list"));
        co_return {};
    }
    if (json->empty())
        _log(QStringLiteral("No rows returned for display_model=%1 (filter: eq.%1)").arg(model));

    auto wrongType = [](const char* key) {
        return QStringLiteral("\"%1\" has the wrong type").arg(QLatin1String(key));
    };
    QList<UsbFirmwareVersion> images;
    for (const Json& row : *json) {
        // A row that is no object voids the whole list, but one without a text storage_path is
        // just skipped, before its other fields are looked at.
        if (!row.is_object()) {
            _log(QStringLiteral("Error fetching versions: a row is not an object"));
            co_return {};
        }
        // Absent and null look the same to the code below. The pointer leads into json, so it
        // holds only while json lives.
        auto field = [&](const char* key) -> const Json* {
            auto it = row.find(key);
            return it == row.end() || it->is_null() ? nullptr : &*it;
        };
        const Json* path = field("storage_path");
        if (!path || !path->is_string())
            continue;
        const Json* rowModel = field("display_model");
        const QString imageModel =
            rowModel && rowModel->is_string() ? QString::fromStdString(rowModel->get<std::string>()) : model;
        QString storagePath = QString::fromStdString(path->get<std::string>());
        // Points the row at the merged image: 3.0.0/firmware_10_inch.bin becomes
        // 3.0.0/firmware_merged_10_inch.bin, and 3.0.0/firmware.bin becomes
        // 3.0.0/firmware_merged.bin. A path that already names a merged file fits neither pattern
        // and stays as it is.
        const QString named = QStringLiteral("firmware_") + imageModel + QStringLiteral(".bin");
        if (storagePath.contains(named))
            storagePath.replace(named, QStringLiteral("firmware_merged_") + imageModel + QStringLiteral(".bin"));
        else
            storagePath.replace(QStringLiteral("/firmware.bin"), QStringLiteral("/firmware_merged.bin"));

        const Json* version = field("version");
        // The first problem found ends the call with an empty list. The typed reads below rely on
        // these checks; binary_size and created_at are checked but not kept.
        QString problem;
        if (!version || !version->is_string())
            problem = QStringLiteral("a row has no version");
        else if (const Json* v = field("is_preview"); v && !v->is_boolean())
            problem = wrongType("is_preview");
        else if (const Json* v = field("is_enabled"); v && !v->is_boolean())
            problem = wrongType("is_enabled");
        else if (const Json* v = field("binary_size"); v && !v->is_number_integer())
            problem = wrongType("binary_size");
        else if (const Json* v = field("created_at"); v && !v->is_string())
            problem = wrongType("created_at");
        if (!problem.isEmpty()) {
            _log(QStringLiteral("Error fetching versions: ") + problem);
            co_return {};
        }
        UsbFirmwareVersion image;
        image.version = QString::fromStdString(version->get<std::string>());
        image.storagePath = storagePath;
        image.displayModel = imageModel;
        // The defaults differ: without is_preview a row is stable, without is_enabled it is
        // enabled.
        image.isPreview = field("is_preview") && field("is_preview")->get<bool>();
        image.isEnabled = !field("is_enabled") || field("is_enabled")->get<bool>();
        // An image without a digest is still listed, but downloadFirmware refuses it.
        if (const Json* digest = field("merged_checksum_sha256"))
            image.checksum = cleanSha256(*digest);
        images.append(image);
    }
    _log(QStringLiteral("Found %1 firmware versions (%2)").arg(images.size()).arg(model));
    co_return images;
}

QCoro::Task<std::optional<QString>> UsbFlashService::downloadFirmware(UsbFirmwareVersion image)
{
    _log(QStringLiteral("Downloading firmware %1...").arg(image.version));
    _progress(0.1, QStringLiteral("Downloading firmware..."));
    // Code for the frame is written only when it is exactly what was published.
    if (!image.checksum) {
        _log(QStringLiteral("Refused: no checksum is published for this recovery image"));
        co_return std::nullopt;
    }
    const QUrl url =
        _settings.backend.url(QStringLiteral("/storage/v1/object/public/firmware-binaries/") + image.storagePath);
    _log(QStringLiteral("Download URL: ") + url.toString());
    QNetworkRequest request(url);
    _settings.backend.addKeyHeader(request);
    // Storage may send the image on to a signed address elsewhere: it goes there without the key.
    sendOnWithoutSecrets(request);
    request.setRawHeader("Cache-Control", "no-cache");
    request.setTransferTimeout(_settings.downloadTimeoutMs);

    // One folder serves all downloads of this service. QTemporaryDir deletes it with its content
    // when destroyed, so a returned path is good only as long as the service lives.
    if (!_downloads)
        _downloads = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tavelo_usb_XXXXXX"));
    if (!_downloads->isValid()) {
        _log(QStringLiteral("Download error: no private temporary folder: ") + _downloads->errorString());
        co_return std::nullopt;
    }
    // Version and model come from the server's list and are made fit for a file name first. The
    // same image gives the same path, so a repeated download writes to the same file.
    const QString path =
        _downloads->filePath(QStringLiteral("tavelo_firmware_") + safeFileNamePart(image.version) + QLatin1Char('_')
                             + safeFileNamePart(image.displayModel) + QStringLiteral(".bin"));
    ReplyPtr reply(_http().get(request));
    // Written to the file as it comes, and kept only when it matches its checksum.
    const FileChecks published{std::nullopt, image.checksum};
    const FileDownload download = co_await downloadPeerFile(
        reply.get(), path, AnswerBounds{kFirmwareAnswerLimit, _settings.downloadDeadlineMs}, published);

    switch (download.check) {
    case FileDownload::Check::notWhole:
        _log(QStringLiteral("Download error: ") + download.answer.errorText);
        co_return std::nullopt;
    case FileDownload::Check::notOk:
        _log(QStringLiteral("Download failed: %1").arg(download.answer.status));
        co_return std::nullopt;
    case FileDownload::Check::notWritten:
        _log(QStringLiteral("Download error: ") + download.writeError);
        co_return std::nullopt;
    default: break;
    }
    _log(QStringLiteral("Downloaded %1 bytes (%2 MB)").arg(download.size).arg(mib(download.size)));
    if (!download.saved()) {
        _log(QStringLiteral("Refused: the download does not match its published checksum"));
        co_return std::nullopt;
    }
    // A matching digest proves the right bytes, not the right kind of image, so the layout is
    // checked too. A file shorter than the head gives a short read and fails.
    QFile saved(path);
    if (!saved.open(QIODevice::ReadOnly) || !looksLikeMergedRecoveryImage(saved.read(kRecoveryImageHead))) {
        saved.close();
        QFile::remove(path);
        _log(QStringLiteral("Refused: the download is not a full recovery image"));
        co_return std::nullopt;
    }

    // Recorded only after both checks. _imageIsVerified knows the file by this entry, so
    // flashFirmware refuses a path that did not get this far.
    _downloadedDigests.insert(path, *image.checksum);
    _log(QStringLiteral("Saved to: ") + path);
    _progress(0.3, QStringLiteral("Firmware downloaded"));
    co_return path;
}

QCoro::Task<bool> UsbFlashService::flashFirmware(QString imagePath, QString port)
{
    if (!esptoolPath) {
        _log(QStringLiteral("ERROR: esptool not available"));
        co_return false;
    }
    // Moves progress to its end even on failure, so a display does not stay stuck midway; the
    // status text and the result tell failure from success.
    auto fail = [this](const QString& line) {
        _log(line);
        _progress(1.0, QStringLiteral("Flash failed"));
        return false;
    };
    // Tested before the erase, while the frame still has its old software.
    if (!_imageIsVerified(imagePath))
        co_return fail(QStringLiteral("ERROR: the firmware image is not a verified download"));

    _log(rule());
    _log(QStringLiteral("FLASHING FIRMWARE"));
    _log(rule());
    _log(QStringLiteral("Port: ") + port);
    _log(QStringLiteral("Firmware: ") + imagePath);
    _log(QStringLiteral("Erase flash: true"));
    _progress(0.35, QStringLiteral("Connecting to device..."));

    const QStringList common = {QStringLiteral("--chip"),   QStringLiteral("esp32s3"),
                                QStringLiteral("--port"),   port,
                                QStringLiteral("--baud"),   QStringLiteral("921600"),
                                QStringLiteral("--before"), QStringLiteral("default_reset"),
                                QStringLiteral("--after"),  QStringLiteral("hard_reset")};

    _log(QStringLiteral("Erasing flash first..."));
    _progress(0.4, QStringLiteral("Erasing flash..."));
    QCoro::Task<bool> verifying = _toolIsVerified();
    if (!co_await std::move(verifying))
        co_return fail(QStringLiteral("ERROR: esptool failed its integrity check"));
    const QStringList eraseArgs = common + QStringList{QStringLiteral("erase_flash")};
    const ToolRun erase = co_await _runTool(eraseArgs);
    if (!erase.started)
        co_return fail(QStringLiteral("Flash error: ") + erase.error);
    // A failed erase only warns: writing the merged image from address 0
    // replaces the whole content anyway.
    if (erase.crashed || erase.exitCode != 0)
        _log(QStringLiteral("Erase warning: ") + QString::fromUtf8(erase.err).trimmed());
    else
        _log(QStringLiteral("Flash erased"));

    _progress(0.5, QStringLiteral("Writing firmware..."));
    _log(QStringLiteral("Writing firmware to flash at 0x0..."));
    // Checked once more right before writing: nothing has changed them since.
    QCoro::Task<bool> checkingBeforeWriting = _toolIsVerified();
    if (!co_await std::move(checkingBeforeWriting))
        co_return fail(QStringLiteral("ERROR: esptool failed its integrity check"));
    // Reads the image from disk again, as the erase may have taken a while.
    if (!_imageIsVerified(imagePath))
        co_return fail(QStringLiteral("ERROR: the firmware image is not a verified download"));

    // Run here and not through _runTool, which hands over output after the end; the progress
    // display needs it while the tool writes.
    QProcess process;
    process.setProgram(*esptoolPath);
    process.setArguments(common + QStringList{QStringLiteral("write_flash"), QStringLiteral("0x0"), imagePath});

    static const QRegularExpression percent(QStringLiteral("(\\d+) %"));
    // Output arrives in pieces that may end in the middle of a line. The rest waits here as bytes,
    // so a character split between two pieces is decoded whole.
    QByteArray outPending;
    QByteArray errPending;
    auto takeLines = [](QByteArray& pending, const QByteArray& piece, bool flush) {
        pending += piece;
        QList<QString> lines;
        qsizetype start = 0;
        // After a piece ab and then a piece of c, newline, de, the line abc comes out and de waits
        // for the next newline or for the flush.
        for (qsizetype nl = pending.indexOf('\n'); nl >= 0; nl = pending.indexOf('\n', start)) {
            lines.append(QString::fromUtf8(pending.mid(start, nl - start)));
            start = nl + 1;
        }
        pending.remove(0, start);
        if (flush && !pending.isEmpty()) {
            lines.append(QString::fromUtf8(pending));
            pending.clear();
        }
        return lines;
    };
    auto onOut = [&](bool flush) {
        for (const QString& line : takeLines(outPending, process.readAllStandardOutput(), flush)) {
            if (line.trimmed().isEmpty())
                continue;
            _log(line);
            if (line.contains(QLatin1String("Writing at"))) {
                if (const auto m = percent.match(line); m.hasMatch()) {
                    const int p = m.captured(1).toInt();
                    // Writing fills the span from 0.5 to 0.95: 40 percent gives 0.4 * 0.45 + 0.5 =
                    // 0.68. The rest is left until the exit code is known.
                    _progress(p / 100.0 * 0.45 + 0.5, QStringLiteral("Writing: %1%").arg(p));
                }
            }
        }
    };
    auto onErr = [&](bool flush) {
        for (const QString& line : takeLines(errPending, process.readAllStandardError(), flush)) {
            if (!line.trimmed().isEmpty())
                _log(QStringLiteral("[stderr] ") + line);
        }
    };
    // Connected before the start, so output is handled from the first piece on.
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [&] { onOut(false); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process, [&] { onErr(false); });
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(-1)) {
        QObject::disconnect(&process, nullptr, &process, nullptr);
        co_return fail(QStringLiteral("Flash error: ") + process.errorString());
    }
    co_await qCoro(process).waitForFinished(-1);
    // The lambdas use locals declared after process, which are destroyed before it, so they are
    // detached before the scope ends. The two flush calls then take what arrived late and a last
    // line without a newline.
    QObject::disconnect(&process, nullptr, &process, nullptr);
    onOut(true);
    onErr(true);

    // The crash is tested first because the exit code says nothing after one.
    if (process.exitStatus() == QProcess::CrashExit || process.exitCode() != 0)
        co_return fail(QStringLiteral("Flash failed with exit code: %1").arg(process.exitCode()));

    _progress(1.0, QStringLiteral("Flash complete!"));
    _log(rule());
    _log(QStringLiteral("✅ FLASH SUCCESSFUL"));
    _log(rule());
    _log(QStringLiteral("Device will reboot with new firmware."));
    _log(QStringLiteral("Use the mobile app to re-provision your Tavelo."));
    co_return true;
}

} // namespace tavelo
