#pragma once
// Steps several journeys take on the way to what they show, done as a user
// does them, and the loopback peers several of them talk to.

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/logic/status_marks.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/screens/editor/crop_screen.h"
#include "tavelo_desktop/screens/image_sources/image_sources_screen.h"
#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_shared/services/firmware_files.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/fake_cloud_library/fake_cloud_library.h"
#include "tests/support/fake_frame/fake_frame.h"
#include "tests/support/journey.h"
#include "tests/support/photo_server_fixture.h"
#include "tests/support/test_http_peer.h"

#include <QBuffer>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <sys/resource.h>
#if defined(__SANITIZE_ADDRESS__)
#include <cstddef>
// From AddressSanitizer's runtime (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <functional>

#include <gtest/gtest.h>

namespace tavelo::testing {

// The processor time this process has used, in milliseconds.
inline qint64 processorTimeMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000
           + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// The memory this process holds now (its resident set), in bytes.
inline qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

// The memory the application holds now, in bytes: its resident set, or under
// AddressSanitizer, whose shadow memory and quarantine of freed blocks fill
// the resident set several times over, the heap's blocks in use.
inline qint64 heldBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<qint64>(__sanitizer_get_current_allocated_bytes());
#else
    return residentBytes();
#endif
}

// An earlier run chose the remote server at `address`.
inline void chooseRemoteServer(const Journey& journey, const QUrl& address)
{
    QSettings file(journey.preferencesFile(), QSettings::IniFormat);
    file.setValue(QStringLiteral("server_mode"), QStringLiteral("remote"));
    file.setValue(QStringLiteral("server_remote_url"), address.toString());
}

inline QByteArray preferenceBytes(const Journey& journey)
{
    QFile file(journey.preferencesFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// While the application waits for the remote server, it does nothing a user
// would notice: no loop of requests, log lines or settings writes.
inline void expectQuietFor(Journey& journey, int ms)
{
    journey.settle(500); // the page's own start
    const qsizetype lines = journey.log().size();
    const QByteArray stored = preferenceBytes(journey);
    const qint64 before = processorTimeMs();
    journey.idle(ms);
    const qint64 used = processorTimeMs() - before;
    EXPECT_LT(used, ms / 2) << "a busy loop while the remote server is down";
    EXPECT_LE(journey.log().size() - lines, 2) << journey.log().mid(lines).join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(preferenceBytes(journey), stored) << "the settings file was written while nothing changed";
}

// A frame's record in the preference file, as stored now: the fake frame's
// unless `id` names another.
inline std::optional<Json> storedFrame(const Journey& journey, const QString& id = Journey::kFrameId)
{
    const std::optional<Json> frames = journey.storedJson(QStringLiteral("registered_frames"));
    if (!frames || !frames->is_array())
        return std::nullopt;
    for (const Json& frame : *frames) {
        if (frame.value("id", "") == id.toStdString())
            return frame;
    }
    return std::nullopt;
}

// A text of that record; empty when it has none.
inline std::string storedText(const Journey& journey, const char* key)
{
    const std::optional<Json> frame = storedFrame(journey);
    return frame && frame->contains(key) && (*frame)[key].is_string() ? (*frame)[key].get<std::string>() : "";
}

// What the fake frame's access point says of itself ("transfer_info"), as the
// frame whose Wi-Fi is `wifiName`.
inline Json accessPoint(const QString& wifiName)
{
    Json info = Json::object();
    info["ssid"] = wifiName.toStdString();
    info["binary_size"] = 960000;
    info["display_model"] = "13_inch";
    return info;
}

// The requests the fake frame took after the first `from`, other than reads.
inline QStringList sentTo(FakeFrame& frame, qsizetype from)
{
    QStringList sent;
    const QStringList& all = frame.requestLog();
    for (qsizetype i = from; i < all.size(); ++i) {
        if (!all[i].startsWith(QLatin1String("GET ")))
            sent << all[i];
    }
    return sent;
}

// The cloud publishes `version` for the frame's 13-inch panel; the image's bytes.
inline QByteArray publishFirmware(Journey& journey, const char* version)
{
    const QByteArray image(1'000'000, 'v');
    const std::string path = std::string(version) + "/firmware_13_inch.bin";
    const Json row = {{"version", version},         {"storage_path", path},
                      {"display_model", "13_inch"}, {"is_preview", false},
                      {"is_enabled", true},         {"checksum_sha256", sha256Hex(image).toStdString()}};
    journey.cloud().handle("GET", QStringLiteral("/rest/v1/firmware_updates"), [row](const RecordedRequest& request) {
        const bool thirteenInch = request.query.queryItemValue(QStringLiteral("display_model")) == "eq.13_inch";
        return HttpAnswer::json(QByteArray::fromStdString((thirteenInch ? Json::array({row}) : Json::array()).dump()));
    });
    journey.cloud().answer("GET", QString::fromStdString("/storage/v1/object/public/firmware-binaries/" + path),
                           HttpAnswer::bytes(image, "application/octet-stream"));
    return image;
}

// An earlier run registered the hall frame, in home mode, with no Wi-Fi name
// on record (and `others` after it): the photo server starts for it and it
// polls as "tavelo-A1B2C3". Before start().
inline void registerHomeFrame(const Journey& journey, const QList<FrameConfig>& others = {})
{
    FrameConfig hall;
    hall.id = QStringLiteral("tavelo-A1B2C3");
    hall.name = QStringLiteral("Hall");
    hall.mode = FrameMode::home;
    hall.orientation = QStringLiteral("portrait");
    Json frames = Json::array({hall.toJson()});
    for (const FrameConfig& other : others)
        frames.push_back(other.toJson());
    QSettings file(journey.preferencesFile(), QSettings::IniFormat);
    file.setValue(QStringLiteral("registered_frames"), QString::fromStdString(frames.dump()));
}

// An earlier run registered a standalone frame named `name`, "tavelo-A1B2C3"
// on the access point Journey::kFrameWifiName. Before start().
inline void registerStandaloneFrame(const Journey& journey, const QString& name)
{
    FrameConfig frame;
    frame.id = Journey::kFrameId;
    frame.name = name;
    frame.mode = FrameMode::standalone;
    frame.apSSID = Journey::kFrameWifiName;
    QSettings file(journey.preferencesFile(), QSettings::IniFormat);
    file.setValue(QStringLiteral("registered_frames"), QString::fromStdString(Json::array({frame.toJson()}).dump()));
}

// A note above a frame's tab page stands as one line: waits for the headline of
// `text`, opens the note with "Details" beside it (unless it is open) and waits
// for the rest, as a user reads it whole.
inline bool readNote(Journey& journey, const QString& text)
{
    const NoteWords words = noteWords(text);
    if (!journey.waitForText(words.headline))
        return false;
    if (!journey.find(QStringLiteral("Less"), words.headline))
        journey.click(QStringLiteral("Details"), words.headline);
    return words.details.isEmpty() || journey.waitForText(words.details);
}

// What the photo server answered one request.
struct PhotoServerReply {
    int status = 0;
    QByteArray body;
    QByteArray imageId; // "X-Image-ID"
};

// One request to the application's photo server on loopback, as a frame or a browser sends it.
inline PhotoServerReply askPhotoServer(quint16 port, const QString& pathAndQuery, const QByteArray& method = "GET",
                                       const QList<std::pair<QByteArray, QByteArray>>& headers = {},
                                       const QByteArray& body = QByteArray(""))
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(pathAndQuery)));
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply* reply = network.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(Journey::kWatchdogMs, &loop, &QEventLoop::quit);
    loop.exec();
    PhotoServerReply answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    answer.imageId = reply->rawHeader("X-Image-ID");
    reply->deleteLater();
    return answer;
}

// The hall frame registered by an earlier run (registerHomeFrame) and the
// application started; on the first page Local Folders → Add → `folder`, a
// folder of `photos` photos; then the "Photo server" page, its server started
// there unless the hall frame started it already. `port` is where it listens.
inline void serveFolderToTheHallFrame(Journey& journey, const QString& folder, quint16& port, int photos = 1)
{
    registerHomeFrame(journey);
    journey.start();
    journey.answerFolderPicker(folder);
    journey.click(QStringLiteral("Add"), QStringLiteral("Local Folders"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("%1 images").arg(photos)));
    journey.click(QStringLiteral("Photo server"));
    if (!journey.services().photoServer().isRunning())
        journey.click(QStringLiteral("Start Server"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.services().photoServer().isRunning(); },
                                QStringLiteral("the photo server running")));
    port = journey.services().photoServer().port();
}

// On the "Photos" page (the first page): Local Folders → Add → `folder`,
// until the folder's card row shows.
inline void addFolderOnPhotosPage(Journey& journey, const QString& folder)
{
    journey.click(QStringLiteral("Photos"));
    // Off while the last folder's photos are still being listed, as a user finds it.
    EXPECT_TRUE(journey.waitUntilEnabled(QStringLiteral("Add"), QStringLiteral("Local Folders")));
    journey.answerFolderPicker(folder);
    journey.click(QStringLiteral("Add"), QStringLiteral("Local Folders"));
    EXPECT_TRUE(journey.dialogsAnswered());
    EXPECT_TRUE(journey.waitForText(QFileInfo(folder).fileName()));
}

// On the "Photos" page: the Web Screenshot card's button ("Add", or "Edit"
// once it holds pages), until the web page dialog shows.
inline void openWebPageDialog(Journey& journey)
{
    QPushButton* action = nullptr;
    for (QWidget* card : journey.window()->findChildren<QWidget*>(QStringLiteral("card_web_screenshot"))) {
        if (card->isVisible())
            action = card->findChild<QPushButton*>(QStringLiteral("cardAction"));
    }
    ASSERT_NE(action, nullptr) << "the Web Screenshot card";
    journey.click(action);
    ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("https://dashboard.example.com/kitchen")); },
                                QStringLiteral("the web page dialog")));
}

// In the web page dialog: `address` typed, and `label` unless empty; then
// "Add & Save", until the page is stored.
inline void saveWebPage(Journey& journey, const QString& address, const QString& label = {})
{
    journey.type(journey.field(QStringLiteral("https://dashboard.example.com/kitchen")), address);
    if (!label.isEmpty())
        journey.type(journey.field(QStringLiteral("My Dashboard")), label);
    journey.click(QStringLiteral("Add & Save"));
    const auto stored = [&] {
        const std::optional<Json> web = journey.storedJson(QStringLiteral("web_screenshot_config"));
        if (!web || !web->contains("urls"))
            return false;
        for (const Json& entry : (*web)["urls"]) {
            if (entry.value("url", "") == address.toStdString())
                return true;
        }
        return false;
    };
    ASSERT_TRUE(journey.waitFor(stored, QStringLiteral("the web page stored")));
}

// Both: a web page added on the "Photos" page.
inline void addWebPage(Journey& journey, const QString& address, const QString& label = {})
{
    ASSERT_NO_FATAL_FAILURE(openWebPageDialog(journey));
    saveWebPage(journey, address, label);
}

// The photo's record in its folder's settings file, as stored now.
inline std::optional<Json> storedPhotoRecord(const QString& folder, const std::string& key)
{
    QFile file(QDir(folder).filePath(QStringLiteral(".tavelo-settings.json")));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const std::optional<Json> root = parseJson(file.readAll());
    if (!root || !root->contains("images") || !(*root)["images"].contains(key))
        return std::nullopt;
    return (*root)["images"][key];
}

// The photo whose file is named `fileName` clicked in the shown grid, until
// the photo editor shows it.
inline void openInEditor(Journey& journey, const QString& fileName)
{
    journey.clickPhoto(fileName);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Saturation")));
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Loading image...")));
}

// In the photo editor: `button` ("Portrait Crop" or "Landscape Crop"), until
// the crop page has placed its crop on the photo; `onThePage` does there what
// the user does; then "Done", until the editor is back.
inline void cropInEditor(Journey& journey, const QString& button, const std::function<void(CropScreen&)>& onThePage)
{
    journey.click(button);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Done")));
    CropScreen* page = nullptr;
    ASSERT_TRUE(journey.waitFor(
        [&] {
            QWidget* front = journey.dialog() ? journey.dialog() : journey.window();
            for (CropScreen* shown : front->findChildren<CropScreen*>()) {
                if (shown->isVisible() && shown->geometry().hasCrop())
                    page = shown;
            }
            return page != nullptr;
        },
        QStringLiteral("the crop page's crop on the photo")));
    onThePage(*page);
    if (::testing::Test::HasFatalFailure())
        return;
    journey.click(QStringLiteral("Done"));
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Crop & Enhance")));
}

// Settings, "AI Settings": an OpenAI key typed and saved, then the dialog closed.
inline void storeOpenAiKey(Journey& journey)
{
    journey.click(QStringLiteral("Settings"));
    journey.click(QStringLiteral("AI Settings"));
    ASSERT_TRUE(
        journey.waitFor([&] { return journey.field(QStringLiteral("sk-...")); }, QStringLiteral("the AI settings")));
    journey.type(journey.field(QStringLiteral("sk-...")), QStringLiteral("sk-journey-key"));
    journey.click(QStringLiteral("Save API Keys"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.keyring().peek(QStringLiteral("ai_credentials")).has_value(); },
                                QStringLiteral("the keys in the keyring")));
    journey.pressEscape();
}

// Photos, "AI Generated", "Add": the generated images' key typed and saved.
inline void saveGeneratedImagesKey(Journey& journey, const QString& key)
{
    journey.click(QStringLiteral("Add"), QStringLiteral("AI Generated"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("sk-...")); },
                                QStringLiteral("the generated images dialog")));
    journey.type(journey.field(QStringLiteral("sk-...")), key);
    journey.click(QStringLiteral("Save"));
}

// Settings, "Photo server", "Remote Server": the server's address and the key "journey-key" typed.
inline void fillRemoteServerForm(Journey& journey, const QUrl& address)
{
    journey.click(QStringLiteral("Settings"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Photo server")));
    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Remote Server")));
    journey.click(QStringLiteral("Remote Server"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("Server URL")) != nullptr; },
                                QStringLiteral("the server's address field")));
    journey.type(journey.field(QStringLiteral("Server URL")), address.toString());
    journey.type(journey.field(QStringLiteral("Server key")), QStringLiteral("journey-key"));
}

// The form filled as above, then "Connect".
inline void connectToRemoteServer(Journey& journey, const QUrl& address)
{
    fillRemoteServerForm(journey, address);
    if (::testing::Test::HasFatalFailure())
        return;
    journey.click(QStringLiteral("Connect"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Connected to remote server")));
}

// In the add-frame wizard just opened: the frame typed in on the manual
// set-up by its Wi-Fi name (the fake frame's unless `wifiName` says otherwise)
// and code, on to the frame's settings step.
inline void typeFrameInWizard(Journey& journey, const QString& wifiName = Journey::kFrameWifiName)
{
    ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("Frame Wi-Fi Name")); },
                                QStringLiteral("the wizard's manual set-up")));
    journey.type(journey.field(QStringLiteral("Frame Wi-Fi Name")), wifiName);
    journey.type(journey.field(QStringLiteral("Frame code")), QStringLiteral("K7QX"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("Frame name")); },
                                QStringLiteral("the frame's settings step")));
}

// The add-frame wizard, from "Add your first frame" (or, with frames already
// added, "Add Another Frame" on its last step or "Add a frame" in the
// sidebar) to its last step, for a frame typed in by its Wi-Fi name
// (Bluetooth finds nothing): the fake frame's own unless `wifiName` says
// otherwise, named `name` when one is given. A home frame takes `folder` on
// the photos step and the home Wi-Fi "HomeNet".
inline void addFrameInWizard(Journey& journey, FrameMode mode, const QString& folder = {},
                             const QString& wifiName = Journey::kFrameWifiName, const QString& name = {})
{
    for (const char* start : {"Add your first frame", "Add Another Frame", "Add a frame"}) {
        if (journey.find(QString::fromUtf8(start))) {
            journey.click(QString::fromUtf8(start));
            break;
        }
    }
    ASSERT_NO_FATAL_FAILURE(typeFrameInWizard(journey, wifiName));
    if (!name.isEmpty())
        journey.type(journey.field(QStringLiteral("Frame name")), name);
    if (mode == FrameMode::home) {
        journey.click(QStringLiteral("Get new photos over your home Wi-Fi"));
        journey.click(QStringLiteral("Continue"));
        ASSERT_TRUE(journey.waitForText(QStringLiteral("Add a folder…")));
        journey.answerFolderPicker(folder);
        journey.click(QStringLiteral("Add a folder…"));
        ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Serving 1 folder")); },
                                    QStringLiteral("the wizard to find the folder")));
        journey.click(QStringLiteral("Continue"));
        ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("Your Wi-Fi network name")); },
                                    QStringLiteral("the home Wi-Fi step")));
        journey.type(journey.field(QStringLiteral("Your Wi-Fi network name")), QStringLiteral("HomeNet"));
        journey.type(journey.field(QStringLiteral("Wi-Fi password")), QStringLiteral("home-secret"));
    }
    journey.click(QStringLiteral("Set Up Frame"));
    ASSERT_TRUE(journey.waitFor(
        [&] { return journey.find(QStringLiteral("Go to Frame")) || journey.find(QStringLiteral("Skip for Now")); },
        QStringLiteral("the wizard's last step")));
}

// The wizard's last step: "Go to Frame" (or "Skip for Now" while a standalone
// frame's network is still being joined) opens the new frame's page.
inline void openTheNewFrame(Journey& journey)
{
    journey.click(journey.find(QStringLiteral("Go to Frame")) ? QStringLiteral("Go to Frame")
                                                              : QStringLiteral("Skip for Now"));
    EXPECT_TRUE(journey.waitUntilGone(QStringLiteral("Set Up New Frame")));
}

// On a standalone frame's page just opened: its first read of the photos on the
// frame ends, whose summary would take the status line an answer shows on.
inline void waitForTheFramesListRead(Journey& journey)
{
    ASSERT_TRUE(journey.waitFor(
        [&] {
            return journey.showsContaining(QStringLiteral("Synced: "))
                   || journey.showsContaining(QStringLiteral(" images synced"));
        },
        QStringLiteral("the frame's list read")));
}

// The access point of a second frame, "Office", which the fake frame answers
// as while a journey sets that frame up.
inline const QString kOfficeWifi = QStringLiteral("Tavelo-B4C5D6");

// A standalone frame set up in the wizard while its own access point,
// `wifiName`, answers (and keeps answering); its page opened and the frame
// provisioned by it.
inline void addStandaloneFrame(Journey& journey, const QString& wifiName = Journey::kFrameWifiName,
                               const QString& name = {})
{
    const auto provisioned = [&] { return journey.frame().requestLog().count(QStringLiteral("POST /api/provision")); };
    const qsizetype before = provisioned();
    journey.setFrameFixture(QStringLiteral("transfer_info"), accessPoint(wifiName));
    addFrameInWizard(journey, FrameMode::standalone, {}, wifiName, name);
    openTheNewFrame(journey);
    // Its page provisions it once the keyring gave its key: what follows counts from there.
    journey.waitFor([&] { return provisioned() > before; }, QStringLiteral("the new frame provisioned by its page"));
}

// A remote photo server on loopback that keeps the sources and photos it is sent.
struct RemotePhotoServer {
    RemotePhotoServer()
    {
        peer.setFallback(HttpAnswer::json("{}"));
        peer.answer("GET", "/admin/api/frames", HttpAnswer::json("[]"));
        peer.answer("GET", "/admin/api/smart_albums", HttpAnswer::json(R"({"albums": []})"));
        peer.answer("GET", "/admin/api/smart_import_status",
                    HttpAnswer::json(R"({"running": false, "phase": "idle"})"));
        peer.handle("GET", "/admin/api/sources", [this](const RecordedRequest&) {
            return HttpAnswer::json(dumpJsonBytes(Json{{"sources", sources}}));
        });
        peer.handle("POST", "/admin/api/sources", [this](const RecordedRequest& request) {
            sources.push_back(parseJson(request.body).value_or(Json::object()));
            return HttpAnswer::json("{}");
        });
        peer.handle("GET", "/admin/api/images", [this](const RecordedRequest&) {
            return HttpAnswer::json(dumpJsonBytes(Json{{"images", images}}));
        });
        peer.answer("GET", "/admin/api/browse", HttpAnswer::json(R"({"path": "/srv/photos", "entries": [
            {"name": "2024", "path": "/srv/photos/2024", "type": "directory", "image_count": 120}]})"));
        peer.handle("POST", "/admin/api/upload", [this](const RecordedRequest& request) {
            const QString name = request.query.queryItemValue(QStringLiteral("filename"), QUrl::FullyDecoded);
            images.push_back(Json{{"id", name.toStdString()},
                                  {"source", request.query.queryItemValue(QStringLiteral("source_id")).toStdString()}});
            return HttpAnswer::json(R"({"ok": true})");
        });
        peer.answer("GET", "/admin/api/burst_alternates", HttpAnswer::json(R"({"alternates": [
            {"path": "/srv/photos/2024/b1.jpg", "is_best_pick": true},
            {"path": "/srv/photos/2024/b2.jpg"}, {"path": "/srv/photos/2024/b3.jpg"}]})"));
        peer.answer("GET", "/admin/api/list_burst_groups_by_similarity", HttpAnswer::json(R"({"groups": [
            {"group_id": "g2", "count": 4, "best_pick_path": "/srv/photos/2024/c1.jpg", "similarity": 91}]})"));
        peer.handle("POST", "/admin/api/combine_burst_groups", [this](const RecordedRequest&) {
            images[0]["alternates_count"] = 6; // the merged group
            return HttpAnswer::json(R"({"success": true})");
        });
        peer.answer("GET", "/admin/api/scan_folder", HttpAnswer::json(R"({"count": 120, "images": []})"));
        serveFrame(QStringLiteral("tavelo-A1B2C3")); // the hall frame registerHomeFrame registers
    }

    // The server's record of a frame: none (404) until a PUT of a whole record
    // makes it; a PUT changes only the keys it carries; the pin routes set and clear its pin,
    // DELETE removes it. The frames' list stays as scripted.
    void serveFrame(const QString& id)
    {
        const QString path = QStringLiteral("/admin/api/frames/") + id;
        const std::string key = id.toStdString();
        peer.handle("GET", path, [this, key](const RecordedRequest&) {
            return frames.contains(key) ? HttpAnswer::json(dumpJsonBytes(frames[key]))
                                        : HttpAnswer::json(R"({"error": "not found"})", 404);
        });
        peer.handle("PUT", path, [this, key](const RecordedRequest& request) {
            const Json body = parseJson(request.body).value_or(Json::object());
            // A frame it does not know is made only from a whole record.
            if (!frames.contains(key) && !body.contains("id"))
                return HttpAnswer::json(R"({"error": "not found"})", 404);
            Json& record = frames[key];
            for (auto it = body.begin(); it != body.end(); ++it)
                record[it.key()] = it.value();
            return HttpAnswer::json("{}");
        });
        peer.handle("DELETE", path, [this, key](const RecordedRequest&) {
            frames.erase(key);
            return HttpAnswer::json("{}");
        });
        peer.handle("POST", path + QStringLiteral("/pin"), [this, key](const RecordedRequest& request) {
            frames[key]["pinned_image_path"] =
                parseJson(request.body).value_or(Json::object()).value("image_path", std::string());
            return HttpAnswer::json("{}");
        });
        peer.handle("DELETE", path + QStringLiteral("/pin"), [this, key](const RecordedRequest&) {
            if (frames.contains(key))
                frames[key].erase("pinned_image_path");
            return HttpAnswer::json("{}");
        });
        peer.handle("POST", path + QStringLiteral("/sources"), [this, key](const RecordedRequest& request) {
            Json& list = frames[key]["source_configs"];
            if (!list.is_array())
                list = Json::array();
            list.push_back(parseJson(request.body).value_or(Json::object()));
            return HttpAnswer::json("{}");
        });
    }

    int count(const QString& path) const { return static_cast<int>(peer.requestsTo(path).size()); }

    TestHttpPeer peer;
    Json frames = Json::object(); // by id
    Json sources = Json::array();
    Json images = Json::array({Json{{"id", "b1"},
                                    {"source", "Holiday"},
                                    {"local_path", "/srv/photos/2024/b1.jpg"},
                                    {"burst_group_id", "g1"},
                                    {"alternates_count", 2}}});
};

// A remote server listening on a port no test program's outgoing connection
// takes, so it can stop and come back there.
struct ReturningServer {
    ReturningServer()
    {
        remote.peer.stop();
        EXPECT_TRUE(remote.peer.start(port));
    }
    QUrl address() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)); }
    void stop() { remote.peer.stop(); }
    void comeBack() { ASSERT_TRUE(remote.peer.start(port)); }

    const quint16 port = freeLoopbackPort();
    RemotePhotoServer remote;
};

// The Photos page shown in front: in the dialog in front, else in the window.
inline ImageSourcesScreen* photosPage(const Journey& journey)
{
    QWidget* front = journey.dialog() ? journey.dialog() : journey.window();
    for (ImageSourcesScreen* page : front->findChildren<ImageSourcesScreen*>())
        if (page->isVisible())
            return page;
    return nullptr;
}

// Files dragged from the file manager and dropped on the page.
inline void drop(ImageSourcesScreen* page, const QStringList& paths)
{
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls << QUrl::fromLocalFile(path);
    data.setUrls(urls);
    const QPoint at = page->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(page, &enter);
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(page, &dropped);
}

// A small photo with something in it: a gradient sky over a darker ground.
inline QByteArray labPhoto(QColor sky, QColor ground)
{
    QImage image(240, 320, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 0, 200);
    gradient.setColorAt(0, sky.lighter(140));
    gradient.setColorAt(1, sky);
    painter.fillRect(0, 0, 240, 200, gradient);
    painter.fillRect(0, 200, 240, 120, ground);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The cloud library's album "Summer", of one photo ("harbour-dusk"), which the lab pulls.
inline void addSummerAlbum(FakeCloudLibrary& library)
{
    library.addAlbum(QStringLiteral("a1"), QStringLiteral("Summer"),
                     {{QStringLiteral("harbour-dusk"), labPhoto(QColor(70, 110, 170), QColor(60, 50, 40))}});
}

// On the photo lab's page: signed in to the cloud library as me@example.com.
inline void signInToTheLab(Journey& journey)
{
    journey.type(journey.field(QStringLiteral("Tavelo email")), QStringLiteral("me@example.com"));
    journey.type(journey.field(QStringLiteral("Password")), QStringLiteral("lab-password"));
    journey.click(QStringLiteral("Sign in"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Signed in as me@example.com")));
}

// In the photo lab, signed in: the key typed, the album's photos pulled and rendered.
inline void pullTheLabAlbum(Journey& journey)
{
    journey.type(journey.field(QStringLiteral("UMK (hex or base64)")), FakeCloudLibrary::umkHex());
    journey.click(QStringLiteral("Pull & render"));
    // Three renders at the panel's preview size. Only a last guard: the wait ends on the text, and a
    // busy machine or a sanitizer build takes many times the usual time.
    ASSERT_TRUE(journey.waitForText(QStringLiteral("1 photos rendered · seed 1 · Summer"), 300000));
}

} // namespace tavelo::testing
