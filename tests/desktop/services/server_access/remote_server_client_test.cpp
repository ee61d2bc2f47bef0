// The remote photo server client against a loopback stand-in for the server:
// what each operation sends, which answers it accepts, and its failure texts.
#include "tests/support/endless_answer_server.h"
#include "tests/support/json_mutations.h"
#include "tests/support/raw_answer_server.h"
#include "tests/support/run_task.h"
#include "tests/support/server_clients_for_tests.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/trickling_server.h"

#include "tavelo_desktop/services/processing/photo_file.h"
#include "tavelo_desktop/services/server_access/remote_server_client.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/peer_answer.h"

#include <QCoro/QCoroTimer>
#include <QTimeZone>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace tavelo {
namespace {

using Call = std::function<void(RemoteServerClient&)>;
using Items = QList<QPair<QString, QString>>;

// Turns an operation that returns a task into a plain call that waits for it. The result is
// dropped, since the tables check requests and failures. T is spelled out at each use, because a
// lambda does not let the compiler deduce it.
template<typename T>
Call call(std::function<QCoro::Task<T>(RemoteServerClient&)> op)
{
    // The operation is copied into the returned function, which runs long after the table's
    // builder has returned.
    return [op](RemoteServerClient& c) { runTask(op(c)); };
}

// One operation: what it must send, an answer it accepts, and what it raises
// when the server answers 500 with the body "boom" (empty: it does not raise).
struct Row {
    // The last two parameters have defaults, so a row for a JSON operation can end with its
    // failure text. The default content type holds for requests without a body too.
    Row(const char* name, Call run, QByteArray method, QString path, Items query, std::optional<Json> body,
        QByteArray okAnswer, QString failure, QByteArray contentType = "application/json", QByteArray rawBody = {})
        : name(name), run(std::move(run)), method(std::move(method)), path(std::move(path)), query(std::move(query)),
          body(std::move(body)), okAnswer(std::move(okAnswer)), failure(std::move(failure)),
          contentType(std::move(contentType)), rawBody(std::move(rawBody))
    {
    }

    const char* name;
    Call run;
    QByteArray method;
    // Compared with the path as the peer records it, without the query, which has its own field.
    QString path;
    // Pairs in the order they must be sent, in decoded form. An empty list means that the request
    // may carry no query at all.
    Items query;
    std::optional<Json> body; // JSON body, compared key order and all
    QByteArray okAnswer;
    // The whole text of the error, compared exactly. When it is empty, the row's operation must
    // swallow the 500.
    QString failure;
    QByteArray contentType;
    // When this is empty the raw body is not compared, and the same goes for a body left as
    // nullopt.
    QByteArray rawBody; // for raw uploads
};

// The access point password is set on purpose: the secrets test looks for this very text in what
// is sent and logged.
FrameConfig sampleFrame()
{
    FrameConfig f;
    f.id = QStringLiteral("frame-1");
    f.name = QStringLiteral("Hall");
    f.orientation = QStringLiteral("landscape");
    f.blackAndWhite = true;
    f.apPassword = QStringLiteral("ap-secret-123");
    return f;
}

// Sort mode and config are filled in as well, although the row for adding a source expects a body
// without them. The row for replacing the sources expects the full toJson() form.
FrameSourceConfig sampleSource()
{
    FrameSourceConfig s;
    s.sourceId = QStringLiteral("src-1");
    s.sourceType = QStringLiteral("local");
    s.label = QStringLiteral("Holidays");
    s.enabled = false;
    s.weight = 2.0;
    s.timeHint = QStringLiteral("morning");
    s.sortMode = SortMode::random;
    s.config = Json{{"directory", "/photos"}};
    return s;
}

// One value away from the defaults is enough to make the settings count as custom. With none, the
// client would read them back as no settings.
ImageEnhancementSettings customSettings()
{
    ImageEnhancementSettings s;
    s.saturationPercent = 15;
    return s;
}

// Parses strictly and throws on bad input, so a request body that is no JSON fails the test rather
// than passing as an empty value.
Json parse(const QByteArray& bytes) { return Json::parse(bytes.constBegin(), bytes.constEnd()); }

// Builds the table for the general operations on frames, sources, images and logs. Each row goes
// through checkRows twice: once with its accepted answer and once with a 500.
QList<Row> interfaceRows()
{
    // The rows' lambdas capture these by value, as the locals are gone by the time checkRows runs
    // them.
    const FrameConfig frame = sampleFrame();
    const FrameSourceConfig source = sampleSource();
    ImageSourceConfig imageSource;
    imageSource.id = QStringLiteral("s1");
    imageSource.type = QStringLiteral("local");
    imageSource.name = QStringLiteral("Photos");
    imageSource.path = QStringLiteral("/srv/photos");
    // updateFrame must send exactly what toJson() gives, so a field added to that form needs no
    // change in this table.
    Json frameBody = frame.toJson();

    // The failure texts in this table end in the status code. Browsing also appends the server's
    // own words, and syncTimezone has no text because it never raises. Its body is left unchecked
    // here, since it depends on the machine's time zone; the test of initialize covers it.
    return {
        {"getStatus",
         call<ServerStatus>([](auto& c) { return c.getStatus(); }),
         "GET",
         "/admin/api/status",
         {},
         std::nullopt,
         R"({"is_running": true})",
         "Failed to get server status: 500"},
        {"getFrames",
         call<QList<FrameConfig>>([](auto& c) { return c.getFrames(); }),
         "GET",
         "/admin/api/frames",
         {},
         std::nullopt,
         "[]",
         "Failed to get frames: 500"},
        {"getFrame",
         call<std::optional<FrameConfig>>([](auto& c) { return c.getFrame("frame-1"); }),
         "GET",
         "/admin/api/frames/frame-1",
         {},
         std::nullopt,
         R"({"id": "frame-1"})",
         "Failed to get frame: 500"},
        {"updateFrame",
         call<void>([frame](auto& c) { return c.updateFrame(frame); }),
         "PUT",
         "/admin/api/frames/frame-1",
         {},
         frameBody,
         "{}",
         "Failed to update frame: 500"},
        {"deleteFrame",
         call<void>([](auto& c) { return c.deleteFrame("frame-1"); }),
         "DELETE",
         "/admin/api/frames/frame-1",
         {},
         std::nullopt,
         "{}",
         "Failed to delete frame: 500"},
        {"updateFrameSourceConfigs",
         call<void>([source](auto& c) { return c.updateFrameSourceConfigs("frame-1", {source}); }),
         "PUT",
         "/admin/api/frames/frame-1",
         {},
         Json{{"source_configs", Json::array({source.toJson()})}},
         "{}",
         "Failed to update frame sources: 500"},
        {"addFrameSourceConfig",
         call<void>([source](auto& c) { return c.addFrameSourceConfig("frame-1", source); }),
         "POST",
         "/admin/api/frames/frame-1/sources",
         {},
         Json{{"source_id", "src-1"},
              {"source_type", "local"},
              {"label", "Holidays"},
              {"enabled", false},
              {"weight", 2.0},
              {"time_hint", "morning"}},
         "{}",
         "Failed to add frame source: 500"},
        {"pinImage",
         call<void>([](auto& c) { return c.pinImage("frame-1", "/p/a.jpg"); }),
         "POST",
         "/admin/api/frames/frame-1/pin",
         {},
         Json{{"image_path", "/p/a.jpg"}},
         "{}",
         "Failed to pin image: 500"},
        {"unpinImage",
         call<void>([](auto& c) { return c.unpinImage("frame-1"); }),
         "DELETE",
         "/admin/api/frames/frame-1/pin",
         {},
         std::nullopt,
         "{}",
         "Failed to unpin image: 500"},
        {"updateFrameDisplaySettings",
         call<void>([frame](auto& c) { return c.updateFrameDisplaySettings(frame); }),
         "PUT",
         "/admin/api/frames/frame-1",
         {},
         Json{{"orientation", "landscape"}, {"blackAndWhite", true}, {"black_and_white", true}},
         "{}",
         "Failed to update frame display settings: 500"},
        {"getSources",
         call<QList<ImageSourceConfig>>([](auto& c) { return c.getSources(); }),
         "GET",
         "/admin/api/sources",
         {},
         std::nullopt,
         "[]",
         "Failed to get sources: 500"},
        {"addSource",
         call<void>([imageSource](auto& c) { return c.addSource(imageSource); }),
         "POST",
         "/admin/api/sources",
         {},
         imageSource.toJson(),
         "{}",
         "Failed to add source: 500"},
        {"removeSource",
         call<void>([](auto& c) { return c.removeSource("s1"); }),
         "DELETE",
         "/admin/api/sources/s1",
         {},
         std::nullopt,
         "{}",
         "Failed to remove source: 500"},
        {"refreshSources",
         call<void>([](auto& c) { return c.refreshSources(); }),
         "POST",
         "/api/refresh",
         {},
         std::nullopt,
         "{}",
         "Failed to refresh sources: 500"},
        {"browseServerPath",
         call<BrowseResult>([](auto& c) { return c.browseServerPath(QStringLiteral("/srv")); }),
         "GET",
         "/admin/api/browse",
         {{"path", "/srv"}},
         std::nullopt,
         R"({"path": "/srv"})",
         "Failed to browse: 500 - boom"},
        {"browseServerPath default",
         call<BrowseResult>([](auto& c) { return c.browseServerPath(std::nullopt); }),
         "GET",
         "/admin/api/browse",
         {},
         std::nullopt,
         R"({"path": "/"})",
         "Failed to browse: 500 - boom"},
        {"getImages",
         call<QList<TaveloImageInfo>>([](auto& c) { return c.getImages(); }),
         "GET",
         "/admin/api/images",
         {},
         std::nullopt,
         "{}",
         "Failed to get images: 500"},
        {"getImages of a source",
         call<QList<TaveloImageInfo>>([](auto& c) { return c.getImages(QStringLiteral("s1")); }),
         "GET",
         "/admin/api/images",
         {{"source_id", "s1"}},
         std::nullopt,
         "{}",
         "Failed to get images: 500"},
        {"fetchImageBytes",
         call<QByteArray>([](auto& c) { return c.fetchImageBytes("/p/a.jpg"); }),
         "GET",
         "/admin/api/image_bytes",
         {{"path", "/p/a.jpg"}},
         std::nullopt,
         "xx",
         "Failed to fetch image: 500"},
        {"fetchThumbnail",
         call<QByteArray>([](auto& c) { return c.fetchThumbnail("/p/a.jpg"); }),
         "GET",
         "/admin/api/thumbnail",
         {{"path", "/p/a.jpg"}, {"size", "400"}},
         std::nullopt,
         "xx",
         "Failed to fetch thumbnail: 500"},
        {"fetchThumbnail sized",
         call<QByteArray>([](auto& c) { return c.fetchThumbnail("/p/a.jpg", 56); }),
         "GET",
         "/admin/api/thumbnail",
         {{"path", "/p/a.jpg"}, {"size", "56"}},
         std::nullopt,
         "xx",
         "Failed to fetch thumbnail: 500"},
        {"getImageSettings",
         call<std::optional<ImageEnhancementSettings>>([](auto& c) { return c.getImageSettings("s1", "a.jpg"); }),
         "GET",
         "/admin/api/image_settings",
         {{"source_id", "s1"}, {"image_path", "a.jpg"}},
         std::nullopt,
         "{}",
         "Failed to get image settings: 500"},
        {"saveImageSettings",
         call<void>([](auto& c) { return c.saveImageSettings("s1", "a.jpg", customSettings()); }),
         "POST",
         "/admin/api/image_settings",
         {{"source_id", "s1"}, {"image_path", "a.jpg"}},
         customSettings().toJson(),
         "{}",
         "Failed to save image settings: 500"},
        {"removeImageSettings",
         call<void>([](auto& c) { return c.removeImageSettings("s1", "a.jpg"); }),
         "DELETE",
         "/admin/api/image_settings",
         {{"source_id", "s1"}, {"image_path", "a.jpg"}},
         std::nullopt,
         "{}",
         "Failed to remove image settings: 500"},
        {"uploadAiEnhanced",
         call<std::optional<QString>>([](auto& c) { return c.uploadAiEnhanced("JPEGDATA", "a.jpg", "s1"); }),
         "PUT",
         "/admin/api/ai_enhanced",
         {{"source_id", "s1"}, {"image_path", "a.jpg"}},
         std::nullopt,
         R"({"ai_enhanced_path": "/ai/a.jpg"})",
         "Failed to upload AI enhanced image: 500",
         "image/jpeg",
         "JPEGDATA"},
        {"downloadAiEnhanced",
         call<std::optional<QByteArray>>([](auto& c) { return c.downloadAiEnhanced("a.jpg", "s1"); }),
         "GET",
         "/admin/api/ai_enhanced",
         {{"source_id", "s1"}, {"image_path", "a.jpg"}},
         std::nullopt,
         "xx",
         "Failed to download AI enhanced image: 500"},
        {"deleteAiEnhanced",
         call<void>([](auto& c) { return c.deleteAiEnhanced("a.jpg", "s1"); }),
         "DELETE",
         "/admin/api/ai_enhanced",
         {{"source_id", "s1"}, {"image_path", "a.jpg"}},
         std::nullopt,
         "{}",
         "Failed to delete AI enhanced image: 500"},
        {"getLogHistory",
         call<QStringList>([](auto& c) { return c.getLogHistory(); }),
         "GET",
         "/admin/api/logs",
         {{"limit", "500"}},
         std::nullopt,
         R"({"logs": []})",
         "Failed to get logs: 500"},
        {"syncTimezone never raises",
         call<void>([](auto& c) { return c.syncTimezone(); }),
         "POST",
         "/admin/api/timezone",
         {},
         std::nullopt,
         "{}",
         ""},
    };
}

// Failure texts follow another pattern here: operations that change something end in the answer's
// body, most reads give a fixed text with no detail, scanFolder gives the status code, and
// getImageAnalysis raises nothing.
QList<Row> curationRows()
{
    // Every field is set, so its row shows all the keys a smart import can send. The bare row
    // further down is its counterpart.
    RemoteSmartImportRequest full;
    full.minWidth = 800;
    full.minHeight = 600;
    full.blurThreshold = 100.0;
    full.folderPaths = QStringList{"/a", "/b"};
    full.limit = 20;
    full.openaiApiKey = QStringLiteral("sk-test");
    return {
        {"getSmartAlbumsWithCounts",
         call<Json>([](auto& c) { return c.getSmartAlbumsWithCounts(); }),
         "GET",
         "/admin/api/smart_albums",
         {},
         std::nullopt,
         "{}",
         "Failed to get smart albums"},
        {"getSmartAlbumImages",
         call<Json>([](auto& c) { return c.getSmartAlbumImages("album-7"); }),
         "GET",
         "/admin/api/smart_albums/album-7/images",
         {},
         std::nullopt,
         "{}",
         "Failed to get smart album images"},
        {"getRejectedImages",
         call<Json>([](auto& c) { return c.getRejectedImages(); }),
         "GET",
         "/admin/api/rejected",
         {},
         std::nullopt,
         "{}",
         "Failed to get rejected images"},
        {"approveImage",
         call<void>([](auto& c) { return c.approveImage("/p/a.jpg"); }),
         "POST",
         "/admin/api/approve",
         {},
         Json{{"path", "/p/a.jpg"}},
         "{}",
         "Failed to approve image: boom"},
        {"rejectImage",
         call<Json>([](auto& c) { return c.rejectImage("/p/a.jpg", true); }),
         "POST",
         "/admin/api/reject",
         {},
         Json{{"path", "/p/a.jpg"}, {"find_similar", true}},
         "{}",
         "Failed to reject image: boom"},
        {"rejectImage default",
         call<Json>([](auto& c) { return c.rejectImage("/p/a.jpg"); }),
         "POST",
         "/admin/api/reject",
         {},
         Json{{"path", "/p/a.jpg"}, {"find_similar", false}},
         "{}",
         "Failed to reject image: boom"},
        {"rejectSimilarImages",
         call<int>([](auto& c) {
             // Both paths must arrive in one request under the single key "paths", in the order
             // given.
             return c.rejectSimilarImages({"/a", "/b"});
         }),
         "POST",
         "/admin/api/reject_similar",
         {},
         Json{{"paths", {"/a", "/b"}}},
         "{}",
         "Failed to reject similar images: boom"},
        {"startSmartImport",
         call<Json>([full](auto& c) { return c.startSmartImport(full); }),
         "POST",
         "/admin/api/smart_import",
         {},
         Json{{"min_width", 800},
              {"min_height", 600},
              {"blur_threshold", 100.0},
              {"folder_paths", {"/a", "/b"}},
              {"limit", 20},
              {"openai_api_key", "sk-test"}},
         "{}",
         "Failed to start smart import: boom"},
        {"startSmartImport bare",
         call<Json>([](auto& c) {
             // The three empty values at the end are the folders, the limit and the key. Values
             // that are not set have to be missing from the body, not sent as null, and the
             // expected object has just the three numbers.
             return c.startSmartImport(RemoteSmartImportRequest{400, 300, 50.0, {}, {}, {}});
         }),
         "POST",
         "/admin/api/smart_import",
         {},
         Json{{"min_width", 400}, {"min_height", 300}, {"blur_threshold", 50.0}},
         "{}",
         "Failed to start smart import: boom"},
        {"getSmartImportStatus",
         call<Json>([](auto& c) { return c.getSmartImportStatus(); }),
         "GET",
         "/admin/api/smart_import_status",
         {},
         std::nullopt,
         "{}",
         "Failed to get smart import status"},
        {"cancelSmartImport",
         call<void>([](auto& c) { return c.cancelSmartImport(); }),
         "DELETE",
         "/admin/api/smart_import",
         {},
         std::nullopt,
         "{}",
         "Failed to cancel smart import: boom"},
        {"cancelSmartImport both",
         call<void>([](auto& c) { return c.cancelSmartImport(true, true); }),
         "DELETE",
         "/admin/api/smart_import",
         {{"force", "true"}, {"clear_albums", "true"}},
         std::nullopt,
         "{}",
         "Failed to cancel smart import: boom"},
        {"cancelSmartImport clear only",
         call<void>([](auto& c) { return c.cancelSmartImport(false, true); }),
         "DELETE",
         "/admin/api/smart_import",
         {{"clear_albums", "true"}},
         std::nullopt,
         "{}",
         "Failed to cancel smart import: boom"},
        {"resetSmartImport",
         call<void>([](auto& c) { return c.resetSmartImport(); }),
         "DELETE",
         "/admin/api/smart_import",
         {{"force", "true"}},
         std::nullopt,
         "{}",
         "Failed to cancel smart import: boom"},
        {"scanFolder",
         call<RemoteFolderScan>([](auto& c) { return c.scanFolder("/srv/in"); }),
         "GET",
         "/admin/api/scan_folder",
         {{"path", "/srv/in"}},
         std::nullopt,
         "{}",
         "Failed to scan folder: 500"},
        {"getBurstAlternates",
         call<Json>([](auto& c) { return c.getBurstAlternates("g1"); }),
         "GET",
         "/admin/api/burst_alternates",
         {{"group_id", "g1"}},
         std::nullopt,
         "{}",
         "Failed to get burst alternates"},
        {"setBestPick",
         call<void>([](auto& c) { return c.setBestPick("/p/a.jpg"); }),
         "POST",
         "/admin/api/set_best_pick",
         {},
         Json{{"path", "/p/a.jpg"}},
         "{}",
         "Failed to set best pick: boom"},
        {"ungroupImage",
         call<void>([](auto& c) { return c.ungroupImage("/p/a.jpg"); }),
         "POST",
         "/admin/api/ungroup_image",
         {},
         Json{{"path", "/p/a.jpg"}},
         "{}",
         "Failed to ungroup image: boom"},
        {"ungroupBurst",
         call<void>([](auto& c) { return c.ungroupBurst("g1"); }),
         "POST",
         "/admin/api/ungroup_burst",
         {},
         Json{{"group_id", "g1"}},
         "{}",
         "Failed to ungroup: boom"},
        {"listBurstGroupsBySimilarity",
         call<Json>([](auto& c) { return c.listBurstGroupsBySimilarity("g1"); }),
         "GET",
         "/admin/api/list_burst_groups_by_similarity",
         {{"group_id", "g1"}},
         std::nullopt,
         "{}",
         "Failed to list burst groups by similarity"},
        {"combineBurstGroups",
         call<Json>([](auto& c) { return c.combineBurstGroups("g1", "g2"); }),
         "POST",
         "/admin/api/combine_burst_groups",
         {},
         Json{{"source_group_id", "g1"}, {"target_group_id", "g2"}},
         "{}",
         "Failed to combine groups: boom"},
        {"uploadPhoto",
         call<Json>([](auto& c) { return c.uploadPhoto("PHOTO", "a b+c.jpg", "s1"); }),
         "POST",
         "/admin/api/upload",
         {{"source_id", "s1"}, {"filename", "a b+c.jpg"}},
         std::nullopt,
         "{}",
         "Failed to upload photo: boom",
         "application/octet-stream",
         "PHOTO"},
        {"getImageAnalysis is none on failure",
         call<std::optional<Json>>([](auto& c) { return c.getImageAnalysis("/p/a.jpg"); }),
         "GET",
         "/admin/api/image_analysis",
         {{"path", "/p/a.jpg"}},
         std::nullopt,
         R"({"found": true})",
         ""},
    };
}

// Each test gets a fresh peer, so scripted answers and recorded requests do not carry over from
// one test to the next.
class RemoteServerClientTest : public ::testing::Test
{
protected:
    // Without a listening peer every request would fail as unreachable, and tests that expect a
    // ServerError could pass for the wrong reason. The assertion stops the test before its body
    // runs.
    void SetUp() override { ASSERT_TRUE(peer.isListening()); }

    // The default key is the one checkRows expects in each header, so the two must change
    // together.
    std::unique_ptr<RemoteServerClient> client(std::optional<QString> key = QStringLiteral("key-1"),
                                               RemoteServerClientOptions options = {})
    {
        // Replaces a time-out of 30000 ms with 5000, so that a hanging test fails sooner. Other
        // values stay, as the 200 ms of the silent server test does, but an explicit 30000 becomes
        // 5000 as well.
        options.transferTimeoutMs = options.transferTimeoutMs == 30000 ? 5000 : options.transferTimeoutMs;
        return ServerClientsForTests::owned(peer.baseUrl().toString(), key, options);
    }

    // Runs each row twice with one client: first against its accepted answer, comparing the
    // request, then against a 500, comparing the failure. Sharing the client also shows that a
    // failed operation leaves it usable for the next row.
    void checkRows(const QList<Row>& rows)
    {
        auto c = client();
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // The count of one below is meant for this row alone, so the requests of the row
            // before are dropped first.
            peer.clearRequests();
            peer.setFallback(HttpAnswer::json(row.okAnswer));
            EXPECT_NO_THROW(row.run(*c));
            // More than one request would mean a hidden retry or an extra read. The assertion
            // leaves this function at once, so the remaining rows are not run after a mismatch
            // here.
            ASSERT_EQ(peer.requestCount(), 1);
            const RecordedRequest& r = peer.lastRequest();
            EXPECT_EQ(r.method, row.method);
            EXPECT_EQ(r.path, row.path);
            // Decoded pairs are compared in order. The upload row's "a b+c.jpg" has to come back
            // with its space and its plus sign intact.
            EXPECT_EQ(r.query.queryItems(QUrl::FullyDecoded), row.query);
            // The header is expected on GET and DELETE too, where the row's default of
            // application/json applies.
            EXPECT_EQ(r.header("Content-Type"), row.contentType);
            EXPECT_EQ(r.header("X-API-Key"), "key-1");
            // A row without an expected body leaves the sent body unchecked; it does not demand an
            // empty one.
            if (row.body) {
                EXPECT_EQ(parse(r.body), *row.body);
            }
            if (!row.rawBody.isEmpty()) {
                EXPECT_EQ(r.body, row.rawBody);
            }

            // The body "boom" makes visible which texts repeat the server's words and which leave
            // them out.
            peer.setFallback(HttpAnswer::text("boom", 500));
            // Operations without a failure text have to return normally on the same 500. The
            // continue keeps them away from the part that demands an exception.
            if (row.failure.isEmpty()) {
                EXPECT_NO_THROW(row.run(*c));
                continue;
            }
            try {
                row.run(*c);
                // This records a failure without throwing, so the loop goes on to the next row. An
                // exception of another type is not caught and ends the test as failed.
                ADD_FAILURE() << "no failure raised";
            } catch (const ServerError& e) {
                EXPECT_EQ(e.message(), row.failure);
            }
        }
    }

    TestHttpPeer peer;
};

TEST_F(RemoteServerClientTest, EachInterfaceOperationSendsItsRequestAndRaisesItsText) { checkRows(interfaceRows()); }

TEST_F(RemoteServerClientTest, EachCurationOperationSendsItsRequestAndRaisesItsText) { checkRows(curationRows()); }

TEST_F(RemoteServerClientTest, KeyHeaderOnlyWhenAKeyIsSetAndTrimmed)
{
    struct Case {
        std::optional<QString> key;
        QByteArray sent; // empty: no header
    };
    // No key, an empty one and one of blanks all mean that no header is sent. Blanks around a real
    // key are cut, so "  abc \t" goes out as "abc".
    const Case cases[] = {
        {std::nullopt, ""}, {QStringLiteral(""), ""}, {QStringLiteral("   "), ""}, {QStringLiteral("  abc \t"), "abc"}};
    for (const Case& k : cases) {
        peer.clearRequests();
        peer.setFallback(HttpAnswer::json("[]"));
        auto c = client(k.key);
        runTask(c->getFrames());
        // A read and a write are both sent, so the rule is checked for more than one kind of
        // request.
        runTask(c->deleteFrame("f"));
        for (const RecordedRequest& r : peer.requests()) {
            // The header list itself is searched, because a header sent with an empty value would
            // read the same as a missing one in the comparison below. Names are compared in lower
            // case, as HTTP does not tell them apart by case.
            const bool present = std::any_of(r.headers.begin(), r.headers.end(),
                                             [](const auto& h) { return h.first.toLower() == "x-api-key"; });
            EXPECT_EQ(present, !k.sent.isEmpty());
            EXPECT_EQ(r.header("X-API-Key"), k.sent);
            EXPECT_EQ(r.header("Content-Type"), "application/json");
        }
    }
}

TEST_F(RemoteServerClientTest, BaseAddressLosesOneTrailingSlashOnly)
{
    peer.setFallback(HttpAnswer::json(R"({"is_running": true})"));
    const QString base = peer.baseUrl().toString();
    // One slash at the end is dropped, since the paths begin with their own. Otherwise the request
    // would go to //admin/api/status.
    const std::unique_ptr<RemoteServerClient> oneHeld = ServerClientsForTests::owned(base + "/", std::nullopt);
    RemoteServerClient& one = *oneHeld;
    EXPECT_EQ(one.baseUrl(), base);
    runTask(one.getStatus());
    EXPECT_EQ(peer.lastRequest().path, "/admin/api/status");

    const std::unique_ptr<RemoteServerClient> twoHeld = ServerClientsForTests::owned(base + "//", std::nullopt);
    RemoteServerClient& two = *twoHeld;
    // Of two slashes one stays, as part of the address the user gave.
    EXPECT_EQ(two.baseUrl(), base + "/");
    // The remaining slash and the path's own slash stand side by side; joining the two does not
    // tidy them up.
    EXPECT_EQ(RemoteServerClient::buildUrl(two.baseUrl(), "/admin/api/status").path(), "//admin/api/status");
    EXPECT_NO_THROW(runTask(two.getStatus()));
}

TEST_F(RemoteServerClientTest, IdentifiersStayInsideTheirPathSegment)
{
    // An identifier's "/", "?" and "#" are encoded, never read as structure.
    const QUrl url = RemoteServerClient::buildUrl(
        "http://127.0.0.1:9", "/admin/api/frames/" + RemoteServerClient::encodeSegment("../a/b?c=1#d"));
    // Slash, question mark, equals sign and number sign become %2F, %3F, %3D and %23. The dots
    // stay, but without a real slash after them ".." is part of a longer name and not a step up.
    EXPECT_EQ(url.toString(QUrl::FullyEncoded), "http://127.0.0.1:9/admin/api/frames/..%2Fa%2Fb%3Fc%3D1%23d");

    peer.setFallback(HttpAnswer::json(R"({"id": "x"})"));
    auto c = client();
    runTask(c->getFrame("a?b=1#c"));
    // The peer shows the decoded path, so the whole identifier appears in it. Had the question
    // mark gone out bare, the path would end at "a" and the rest would have become the query.
    EXPECT_EQ(peer.lastRequest().path, "/admin/api/frames/a?b=1#c");
    EXPECT_TRUE(peer.lastRequest().query.isEmpty());

    runTask(c->unpinImage("x#frag"));
    // The part after the identifier must survive as well. A bare number sign would begin a
    // fragment, which is not sent, and the request would lose its "/pin".
    EXPECT_EQ(peer.lastRequest().path, "/admin/api/frames/x#frag/pin");
    runTask(c->removeSource("smart_album:trips?all"));
    EXPECT_EQ(peer.lastRequest().path, "/admin/api/sources/smart_album:trips?all");
    // Three dots are an ordinary name with no meaning in a path, so they are sent. The refusal
    // below covers exactly one dot and two.
    runTask(c->getFrame("..."));
    EXPECT_EQ(peer.lastRequest().path, "/admin/api/frames/...");

    // "." and ".." would be read as steps up the path, so they are never sent.
    peer.clearRequests();
    // Encoding does not help with these two, since dots need no escape and a path may be shortened
    // by them. A delete for ".." could otherwise land on the route above.
    for (const QString& id : {QStringLiteral("."), QStringLiteral("..")}) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_THROW(runTask(c->deleteFrame(id)), ServerError);
        EXPECT_THROW(runTask(c->unpinImage(id)), ServerError);
        EXPECT_THROW(runTask(c->removeSource(id)), ServerError);
        EXPECT_THROW(runTask(c->getSmartAlbumImages(id)), ServerError);
    }
    // The refusal comes before sending: eight failed calls have left no request at the peer.
    EXPECT_EQ(peer.requestCount(), 0);
}

TEST_F(RemoteServerClientTest, QueryValuesKeepEveryCharacter)
{
    peer.setFallback(HttpAnswer::json("{}"));
    auto c = client();
    // Holds the characters a query gives a meaning to. The "%20" is three literal characters here
    // and must not turn into a space, and the plus sign must not either.
    const QString path = QStringLiteral("/photos/a b&c=d+e#f%20?g é.jpg");
    runTask(c->getImageSettings("src&x=1", path));
    const RecordedRequest& r = peer.lastRequest();
    // Both values come back whole and as two pairs. An unescaped "&" or "=" would have split them
    // into more.
    EXPECT_EQ(r.query.queryItems(QUrl::FullyDecoded), (Items{{"source_id", "src&x=1"}, {"image_path", path}}));
    EXPECT_EQ(r.path, "/admin/api/image_settings");
}

TEST_F(RemoteServerClientTest, ASilentServerFailsTheRequestWithinItsTimeOut)
{
    // The three times are in step: the client gives up at 200 ms, the test at 2500 ms, and the
    // answer would come at 3000 ms. A client that ignored its time-out would thus be stopped by
    // the test before the answer could rescue it.
    peer.setFallback(HttpAnswer::json("[]").withDelay(3000));
    RemoteServerClientOptions options;
    options.transferTimeoutMs = 200;
    auto c = client(QStringLiteral("k"), options);
    LoopHeartbeat heartbeat;
    try {
        runTask(c->getFrames(), 2500);
        ADD_FAILURE() << "no failure raised";
    } catch (const ServerError& e) {
        EXPECT_TRUE(e.message().contains("within 200 ms")) << e.message().toStdString();
    }
    // The event loop has to keep turning during the wait. A client that blocked the thread for its
    // 200 ms would leave the heartbeat with hardly a tick.
    EXPECT_GT(heartbeat.ticks(), 5);
}

TEST_F(RemoteServerClientTest, UnreachableServerRaisesTheNetworkError)
{
    // The address is taken while the peer still listens; after the stop nothing answers on that
    // port.
    const QString base = peer.baseUrl().toString();
    peer.stop();
    const std::unique_ptr<RemoteServerClient> cHeld = ServerClientsForTests::owned(base, std::nullopt);
    RemoteServerClient& c = *cHeld;
    EXPECT_THROW(runTask(c.getFrames()), ServerError);
}

TEST_F(RemoteServerClientTest, SecretsNeverLeaveInFrameRecordsOrReachTheLog)
{
    QStringList lines;
    // The sink writes into a local list by reference, so the previous one has to be put back
    // before the list goes out of scope.
    LogSink previous = setLogSink([&lines](const QString& line) { lines.append(line); });
    peer.setFallback(HttpAnswer::json(R"({"id": "frame-1", "firmware_version": "1.2.3"})"));
    auto c = client(QStringLiteral("very-secret-key"));
    const FrameConfig frame = sampleFrame();
    runTask(c->updateFrame(frame));
    runTask(c->updateFrameDisplaySettings(frame));
    runTask(c->getStatus());
    runTask(c->getFrame("frame-1"));
    // This key does travel in the body, as the server needs it for the import. What must not
    // happen is that it appears in a log line.
    RemoteSmartImportRequest request;
    request.openaiApiKey = QStringLiteral("sk-openai-secret");
    runTask(c->startSmartImport(request));
    peer.setFallback(HttpAnswer::text("no", 500));
    // The failing path is exercised too, because an error text is an easy place for a key to slip
    // into the log.
    EXPECT_ANY_THROW(runTask(c->initialize()));
    setLogSink(previous);

    for (const RecordedRequest& r : peer.requests())
        EXPECT_FALSE(r.body.contains("ap-secret-123")) << r.path.toStdString();
    // The first recorded request is the updateFrame call. The password's field has to be absent
    // altogether, while the rest of the record, such as the id, is still sent.
    const Json sent = parse(peer.requests().first().body);
    EXPECT_FALSE(sent.contains("apPassword"));
    EXPECT_EQ(sent["id"], "frame-1");
    // With no lines at all the loop below would pass without having checked anything.
    ASSERT_FALSE(lines.isEmpty());
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains("very-secret-key")) << line.toStdString();
        EXPECT_FALSE(line.contains("sk-openai-secret")) << line.toStdString();
        EXPECT_FALSE(line.contains("ap-secret-123")) << line.toStdString();
    }
}

TEST_F(RemoteServerClientTest, LogLinesOfStatusFramesAndTimeZone)
{
    QStringList lines;
    LogSink previous = setLogSink([&lines](const QString& line) { lines.append(line); });
    // A zone with a fixed offset of 7200 seconds makes the logged offset the same on every machine
    // and in every season.
    FakeClock clock(QDateTime(QDate(2025, 6, 1), QTime(9, 30), QTimeZone(7200)));
    RemoteServerClientOptions options;
    options.clock = &clock;
    auto c = client(QStringLiteral("k"), options);
    peer.answer("GET", "/admin/api/status", HttpAnswer::json(R"({"is_running": true})"));
    // The two single answers are used up in order. The sync inside initialize() gets the success
    // and the direct call after it gets the 500, so one run produces both log lines.
    peer.answerOnce("POST", "/admin/api/timezone", HttpAnswer::json("{}"));
    peer.answerOnce("POST", "/admin/api/timezone", HttpAnswer::text("no", 500));
    peer.answer("GET", "/admin/api/frames/f1",
                HttpAnswer::json(R"({"id": "f1", "source_configs": [{"source_id": "a", "source_type": "local"}]})"));
    peer.answer("GET", "/admin/api/frames/f2", HttpAnswer::json(R"({"id": "f2", "firmware_version": "1.2.3"})"));
    runTask(c->initialize());
    runTask(c->syncTimezone());
    runTask(c->getFrame("f1"));
    runTask(c->getFrame("f2"));
    // No answer is scripted for this frame, and the expected line shows that the peer then replies
    // with 404.
    runTask(c->getFrame("ghost"));
    setLogSink(previous);

    // The zone's name is asked of Qt rather than written out, so the test does not depend on how
    // Qt spells it.
    const QString name = QTimeZone(7200).id();
    // Each line has to be present somewhere; order and further lines are left open. The first
    // frame sends no firmware version, which is logged as null, and the second sends no sources,
    // which is logged as 0.
    for (const QString& expected : {
             "[RemoteClient] GET " + peer.baseUrl().toString() + "/admin/api/status",
             QStringLiteral("[RemoteClient] Response: 200"),
             "[RemoteClient] Timezone synced: " + name + " (offset: 7200s)",
             QStringLiteral("[RemoteClient] Timezone sync failed: 500"),
             QStringLiteral("[RemoteClient] Got frame f1: source_configs=1, firmware_version=null"),
             QStringLiteral("[RemoteClient] Got frame f2: source_configs=0, firmware_version=1.2.3"),
             QStringLiteral("[RemoteClient] Frame ghost not found (404)"),
         })
        EXPECT_TRUE(lines.contains(expected)) << expected.toStdString();
}

TEST_F(RemoteServerClientTest, NotFoundMeansNothingThereExceptForPin)
{
    peer.setFallback(HttpAnswer::text("", 404));
    auto c = client();
    EXPECT_EQ(runTask(c->getFrame("ghost")), std::nullopt);
    // Removing the pin of a frame the server does not know leaves things as wanted, so it counts
    // as done.
    EXPECT_NO_THROW(runTask(c->unpinImage("ghost")));
    EXPECT_EQ(runTask(c->getImageSettings("s", "a.jpg")), std::nullopt);
    EXPECT_EQ(runTask(c->downloadAiEnhanced("a.jpg", "s")), std::nullopt);
    EXPECT_EQ(runTask(c->getImageAnalysis("a.jpg")), std::nullopt);
    // Pinning is different: nothing would be shown, so the caller has to hear of it. The status
    // code in the text tells this apart from other failures.
    try {
        runTask(c->pinImage("ghost", "a.jpg"));
        ADD_FAILURE() << "pin on 404 must fail";
    } catch (const ServerError& e) {
        EXPECT_EQ(e.message(), "Failed to pin image: 404");
    }
    // Deleting an unknown frame fails too, so a caller that finds this acceptable has to handle
    // the error itself.
    EXPECT_THROW(runTask(c->deleteFrame("ghost")), ServerError);
}

TEST_F(RemoteServerClientTest, FrameListsComeBareOrWrapped)
{
    auto c = client();
    struct Case {
        QByteArray answer;
        QStringList ids;
    };
    // The list may be the whole answer or stand under "frames". A null or missing list means no
    // frames and is not an error.
    const Case cases[] = {{R"([{"id": "a"}, {"id": "b"}])", {"a", "b"}},
                          {R"({"frames": [{"id": "c", "battery_percentage": 80}]})", {"c"}},
                          {R"({"frames": null})", {}},
                          {R"({})", {}}};
    for (const Case& k : cases) {
        peer.setFallback(HttpAnswer::json(k.answer));
        QStringList ids;
        for (const FrameConfig& f : runTask(c->getFrames()))
            ids.append(f.id);
        EXPECT_EQ(ids, k.ids) << k.answer.constData();
    }
    // This is valid JSON, but a plain text is neither a list nor an object. Reading it as no
    // frames would hide a broken server, so it fails just as unparsable text does.
    peer.setFallback(HttpAnswer::json(R"("frames")"));
    EXPECT_ANY_THROW(runTask(c->getFrames()));
    peer.setFallback(HttpAnswer::json("not json"));
    EXPECT_ANY_THROW(runTask(c->getFrames()));
}

TEST_F(RemoteServerClientTest, FrameReadsTheServerView)
{
    peer.setFallback(HttpAnswer::json(
        R"({"id": "f1", "name": "Hall", "battery_percentage": 55, "source_configs": [], "firmware_version": "2.0.1"})"));
    auto c = client();
    const auto frame = runTask(c->getFrame("f1"));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->name, "Hall");
    // The server writes battery_percentage, and the reading has to bring it into the frame's own
    // field.
    EXPECT_EQ(frame->batteryPercentage, 55);
}

TEST_F(RemoteServerClientTest, ImagesThatCannotBeReadAreSkipped)
{
    peer.setFallback(HttpAnswer::json(R"({"images": [
        {"id": "a", "source": "local", "local_path": "/p/a.jpg", "remote_url": null, "thumbnail_url": "/t/a",
         "burst_group_id": "g1", "alternates_count": 3},
        {"id": "b", "alternates_count": "2"},
        {"id": 7, "source": null, "burst_group_id": null},
        {"id": "d", "burst_group_id": 5},
        "not an object",
        {"id": "e", "alternates_count": null}
    ]})"));
    auto c = client();
    // Three of the six entries survive. Dropped are b, whose count is a text, d, whose group is a
    // number, and the entry that is no object. One bad entry does not cost the caller the others.
    const QList<TaveloImageInfo> images = runTask(c->getImages());
    ASSERT_EQ(images.size(), 3);
    EXPECT_EQ(images[0].id, "a");
    EXPECT_EQ(images[0].source, "local");
    EXPECT_EQ(images[0].localPath, QStringLiteral("/p/a.jpg"));
    EXPECT_EQ(images[0].remoteUrl, std::nullopt);
    EXPECT_EQ(images[0].thumbnailUrl, QStringLiteral("/t/a"));
    EXPECT_EQ(images[0].burstGroupId, QStringLiteral("g1"));
    EXPECT_EQ(images[0].alternatesCount, 3);
    // A numeric id is taken as its text, and a null source becomes an empty one. Neither is a
    // reason to drop the image.
    EXPECT_EQ(images[1].id, "7");
    EXPECT_EQ(images[1].source, "");
    EXPECT_EQ(images[2].id, "e");
    // A null count reads as 0, whereas the count written as a text led to the entry being skipped.
    EXPECT_EQ(images[2].alternatesCount, 0);

    peer.setFallback(HttpAnswer::json(R"({"images": null})"));
    EXPECT_TRUE(runTask(c->getImages()).isEmpty());
}

TEST_F(RemoteServerClientTest, SourcesFallBackToALenientReading)
{
    peer.setFallback(HttpAnswer::json(R"({"sources": [
        {"id": "s1", "type": "local", "name": "Photos", "path": "/srv/photos", "image_count": 4},
        {"id": 12, "path": "/srv/trips", "image_count": "many"},
        {"name": 5}
    ]})"));
    auto c = client();
    const auto sources = runTask(c->getSources());
    // Unlike images, sources that do not fit the strict form are not skipped: all three come back,
    // with gaps filled from what is there.
    ASSERT_EQ(sources.size(), 3);
    EXPECT_EQ(sources[0].imageCount, 4);
    EXPECT_EQ(sources[1].id, "12");
    EXPECT_EQ(sources[1].type, "local_folder");
    // The entry has no name, so the last part of its path /srv/trips serves as one. Its type falls
    // back to local_folder, and a count that is no number is left out.
    EXPECT_EQ(sources[1].name, "trips");
    EXPECT_EQ(sources[1].imageCount, std::nullopt);
    // Without an id the source still appears, under a fixed placeholder. Its name 5 is taken as
    // text, and a missing path stays missing.
    EXPECT_EQ(sources[2].id, "unknown");
    EXPECT_EQ(sources[2].name, "5");
    EXPECT_EQ(sources[2].path, std::nullopt);

    peer.setFallback(HttpAnswer::json(R"({"sources": null})"));
    EXPECT_TRUE(runTask(c->getSources()).isEmpty());
}

TEST_F(RemoteServerClientTest, BrowseFailureCarriesTheBody)
{
    peer.setFallback(HttpAnswer::text("outside the photo root", 403));
    auto c = client();
    try {
        runTask(c->browseServerPath(QStringLiteral("/etc")));
        ADD_FAILURE();
    } catch (const ServerError& e) {
        // The server's explanation is passed on after the status code, so the user can learn why a
        // folder is refused.
        EXPECT_EQ(e.message(), "Failed to browse: 403 - outside the photo root");
    }
    // The entries stand under "items" here, while the test of mutated answers uses "entries". An
    // entry of the type "directory" counts as a folder.
    peer.setFallback(HttpAnswer::json(
        R"({"path": "/srv", "items": [{"name": "a", "path": "/srv/a", "type": "directory", "image_count": 2}]})"));
    const BrowseResult result = runTask(c->browseServerPath(QStringLiteral("/srv")));
    ASSERT_EQ(result.entries.size(), 1);
    EXPECT_TRUE(result.entries[0].isDirectory());
}

TEST_F(RemoteServerClientTest, InitializeSurvivesATimeZoneFailureButNotAStatusFailure)
{
    FakeClock clock(QDateTime(QDate(2025, 6, 1), QTime(9, 30), QTimeZone(7200)));
    RemoteServerClientOptions options;
    options.clock = &clock;
    auto c = client(QStringLiteral("k"), options);
    peer.answer("GET", "/admin/api/status", HttpAnswer::json(R"({"is_running": true})"));
    peer.answer("POST", "/admin/api/timezone", HttpAnswer::text("nope", 500));
    // The status decides whether the server is usable. The time zone is a courtesy to it, so its
    // failure is not passed on.
    EXPECT_NO_THROW(runTask(c->initialize()));
    const auto tz = peer.requestsTo("/admin/api/timezone");
    // One request means that the failed sync was not repeated.
    ASSERT_EQ(tz.size(), 1);
    const Json body = parse(tz[0].body);
    // The offset comes from the clock given in the options, not from the machine, so it is 7200
    // wherever the test runs.
    EXPECT_EQ(body["offset_seconds"], 7200);
    EXPECT_TRUE(body["name"].is_string());
    EXPECT_EQ(tz[0].header("X-API-Key"), "k");

    // The earlier status answer has to go first, so that the server now counts as down.
    peer.clearScript();
    peer.answer("GET", "/admin/api/status", HttpAnswer::text("down", 503));
    try {
        runTask(c->initialize());
        ADD_FAILURE();
    } catch (const ServerError& e) {
        // The text is built in two layers: initialize() puts the address in front of the message
        // that getStatus() raised.
        EXPECT_EQ(e.message(),
                  "Failed to connect to server at " + peer.baseUrl().toString() + ": Failed to get server status: 503");
    }
}

TEST_F(RemoteServerClientTest, AnswersAreReadIntoResults)
{
    auto c = client();
    peer.setFallback(HttpAnswer::json("{}"));
    // An answer without the count reads as 0 rather than as a failure.
    EXPECT_EQ(runTask(c->rejectSimilarImages({"/a"})), 0);
    peer.setFallback(HttpAnswer::json(R"({"rejected_count": 4})"));
    EXPECT_EQ(runTask(c->rejectSimilarImages({"/a"})), 4);

    peer.setFallback(HttpAnswer::json(R"({"count": 3})"));
    const RemoteFolderScan scan = runTask(c->scanFolder("/in"));
    // The count is taken from the answer and not worked out from the list, which is missing here
    // and therefore empty.
    EXPECT_EQ(scan.count, 3);
    EXPECT_TRUE(scan.images.isEmpty());

    peer.setFallback(HttpAnswer::json(R"({"found": false, "scene_type": "x"})"));
    // The flag decides: with found set to false the other fields are ignored and the result is
    // none.
    EXPECT_EQ(runTask(c->getImageAnalysis("/a")), std::nullopt);
    peer.setFallback(HttpAnswer::json(R"({"found": true, "quality_score": 8})"));
    const auto analysis = runTask(c->getImageAnalysis("/a"));
    ASSERT_TRUE(analysis.has_value());
    EXPECT_EQ((*analysis)["quality_score"], 8);

    peer.setFallback(HttpAnswer::json(R"({"images": [{"path": "/a.jpg"}]})"));
    EXPECT_EQ(runTask(c->getSmartAlbumImages("x")).size(), 1u);
    peer.setFallback(HttpAnswer::json(R"({"groups": null})"));
    EXPECT_TRUE(runTask(c->listBurstGroupsBySimilarity("g")).empty());

    peer.setFallback(HttpAnswer::json(R"({"ai_enhanced_path": null})"));
    // The upload itself succeeded, but the server named no path, which the caller sees as an empty
    // result and not as an error.
    EXPECT_EQ(runTask(c->uploadAiEnhanced("J", "a.jpg", "s")), std::nullopt);

    peer.setFallback(HttpAnswer::json(R"({"logs": ["one", "two"]})"));
    EXPECT_EQ(runTask(c->getLogHistory()), (QStringList{"one", "two"}));

    // Settings with nothing custom count as none.
    peer.setFallback(HttpAnswer::json(ImageEnhancementSettings{}.toJson().dump().c_str()));
    EXPECT_EQ(runTask(c->getImageSettings("s", "a.jpg")), std::nullopt);
    // The counterpart of the case above: a single value off its default is enough for the settings
    // to come back.
    peer.setFallback(HttpAnswer::json(customSettings().toJson().dump().c_str()));
    const auto settings = runTask(c->getImageSettings("s", "a.jpg"));
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->saturationPercent, 15);
}

TEST_F(RemoteServerClientTest, PhotoBytesTravelExactlyBothWays)
{
    // Every byte value, NULs and invalid UTF-8 included, and more than one read's worth.
    QByteArray photo;
    // As 7 is odd, each run of 256 steps passes through every byte value once. Adding i / 256
    // shifts each run by one, so a lost or repeated block would show: index 0 gives 0, and index
    // 256 gives 1793 & 0xff, which is 1.
    for (int i = 0; i < 300000; ++i)
        photo.append(static_cast<char>((i * 7 + i / 256) & 0xff));
    auto c = client();
    peer.setFallback(HttpAnswer::bytes(photo, "image/jpeg"));
    // Three download routes are compared byte for byte. A conversion to text on the way would end
    // at a NUL or replace invalid sequences.
    EXPECT_EQ(runTask(c->fetchImageBytes("/p/a.jpg")), photo);
    EXPECT_EQ(runTask(c->fetchThumbnail("/p/a.jpg", 56)), photo);
    EXPECT_EQ(runTask(c->downloadAiEnhanced("a.jpg", "s1")), std::optional<QByteArray>(photo));

    peer.setFallback(HttpAnswer::json(R"({"ai_enhanced_path": "/ai/a.jpg"})"));
    runTask(c->uploadAiEnhanced(photo, "a.jpg", "s1"));
    // The recorded body has to be the photo and nothing else, with no form wrapping or text
    // encoding around it.
    EXPECT_EQ(peer.lastRequest().body, photo);
    runTask(c->uploadPhoto(photo, "a.jpg", "s1"));
    EXPECT_EQ(peer.lastRequest().body, photo);
}

TEST_F(RemoteServerClientTest, BodyFailuresWithAnEmptyBodySayUnknownError)
{
    // The status alone says nothing in this text, because it is built from the body. With an empty
    // body a fixed wording takes its place, so that the message does not end in a bare colon.
    peer.setFallback(HttpAnswer::text("", 409));
    auto c = client();
    try {
        runTask(c->rejectImage("/a"));
        ADD_FAILURE();
    } catch (const ServerError& e) {
        EXPECT_EQ(e.message(), "Failed to reject image: Unknown error");
    }
}

TEST_F(RemoteServerClientTest, LogPollingEmitsEachNewLineOnceAndStopsOnDispose)
{
    // Each answer is a window over the log's last lines. The first brings a and b, the second
    // nothing new, and the third overlaps in b and adds c and d. The failed poll adds nothing and
    // must not stop the polling, so x and y still arrive.
    QList<QByteArray> windows = {R"({"logs": ["a", "b"]})", R"({"logs": ["a", "b"]})", R"({"logs": ["b", "c", "d"]})",
                                 "oops", R"({"logs": ["x", "y"]})"};
    int served = 0;
    peer.handle("GET", "/admin/api/logs", [&](const RecordedRequest&) {
        // After the last window the index stays there, so further polls repeat x and y and must
        // add no line.
        const QByteArray body = windows[std::min<qsizetype>(served, windows.size() - 1)];
        ++served;
        return body == "oops" ? HttpAnswer::text("oops", 500) : HttpAnswer::json(body);
    });
    RemoteServerClientOptions options;
    options.logPollIntervalMs = 30;
    auto c = client(QStringLiteral("k"), options);
    QStringList seen;
    QStringList seenBySecond;
    // The connections hang on this object. It is declared after the two lists, so it is destroyed
    // before them and no line can be delivered to a list that is gone.
    QObject listener;
    LogLineStream* stream = c->logs();
    // A second call gives the same stream, so two listeners share it.
    EXPECT_EQ(c->logs(), stream);
    QObject::connect(stream, &LogLineStream::lineAdded, &listener, [&](const QString& l) { seen.append(l); });
    QObject::connect(stream, &LogLineStream::lineAdded, &listener, [&](const QString& l) { seenBySecond.append(l); });

    // The sixth request goes through the five prepared windows and one repeat of the last, so the
    // check below also covers a repetition after new lines.
    ASSERT_TRUE(peer.waitForRequests(6, 5000));
    // Give the last answer time to arrive.
    runTask([]() -> QCoro::Task<> { co_await QCoro::sleepFor(std::chrono::milliseconds(100)); }());
    EXPECT_EQ(seen, (QStringList{"a", "b", "c", "d", "x", "y"}));
    EXPECT_EQ(seenBySecond, seen);
    // Polling asks for 50 lines at a time, a smaller window than the 500 that getLogHistory()
    // requests.
    for (const RecordedRequest& r : peer.requests())
        EXPECT_EQ(r.query.queryItemValue("limit"), "50");

    bool closed = false;
    QObject::connect(stream, &LogLineStream::closed, &listener, [&] { closed = true; });
    c->dispose();
    // Disposal has to tell the listeners that no more lines will come, and it does so before
    // dispose() returns.
    EXPECT_TRUE(closed);
    const int afterDispose = peer.requestCount();
    // 150 ms is five poll intervals, enough for a timer left running to show itself.
    runTask([]() -> QCoro::Task<> { co_await QCoro::sleepFor(std::chrono::milliseconds(150)); }());
    EXPECT_LE(peer.requestCount(), afterDispose + 1); // one poll may have been on its way
    // A disposed client refuses further work with its usual error, so callers need no special case
    // for it.
    EXPECT_THROW(runTask(c->getFrames()), ServerError);
}

TEST_F(RemoteServerClientTest, ADroppedClientStillFinishesItsRequests)
{
    peer.setFallback(HttpAnswer::json(R"([{"id": "a"}])").withDelay(100));
    auto c = client();
    // A QCoro task begins to run when it is called, so the request is under way before the client
    // is let go in the next step.
    QCoro::Task<QList<FrameConfig>> pending = c->getFrames();
    c.reset();
    // The answer comes 100 ms later, when the client no longer exists. The operation therefore
    // must not depend on the client object after it has begun waiting.
    const QList<FrameConfig> frames = runTask(std::move(pending));
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames[0].id, "a");
}

TEST(RemoteServerClientCutOff, AnAnswerCutOffMidBodyIsAFailureNotAShortAnswer)
{
    // The head promises 1000 bytes; 10 arrive before the server goes away or falls silent.
    const QByteArray cutOff = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 1000\r\n\r\n0123456789";
    // A closed connection and a silent one end the answer in different ways: the first is noticed
    // at once, the second when the 300 ms without data are over.
    for (const bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "silent" : "closed");
        const testing::RawAnswerServer server(cutOff, stall);
        RemoteServerClientOptions options;
        options.transferTimeoutMs = 300;
        const std::unique_ptr<RemoteServerClient> cHeld =
            ServerClientsForTests::owned(server.base(), QStringLiteral("k"), options);
        RemoteServerClient& c = *cHeld;
        // Ten bytes of a promised thousand must not be handed out as a photo, which would be shown
        // or stored broken.
        EXPECT_THROW(runTask(c.fetchImageBytes(QStringLiteral("/p/a.jpg")), 3000), ServerError);
        // This operation can answer with none when the server has no such picture. A cut-off must
        // not be reported that way, or the caller would believe that there is nothing to fetch.
        EXPECT_THROW(runTask(c.downloadAiEnhanced(QStringLiteral("/p/a.jpg"), QStringLiteral("s1")), 3000),
                     ServerError);
    }
}

// Past its cap or its deadline an answer is no answer, and the server counts
// as not reached: a JSON answer takes a JSON answer's cap, a photo the photo
// file limit.
TEST(RemoteServerClientBounds, AnAnswerPastItsCapOrDeadlineIsAServerNotReached)
{
    // Turns each outcome into a text, so one comparison checks both the type and the message. The
    // unreached error is caught first, because the general handler after it would take it as well.
    const auto failureOf = [](const std::function<void()>& run) -> QString {
        try {
            run();
        } catch (const ServerUnreachedError& e) {
            return e.message();
        } catch (const std::exception& e) {
            return QStringLiteral("not a connection failure: ") + QString::fromUtf8(e.what());
        }
        return QStringLiteral("no failure");
    };

    testing::EndlessAnswerServer endless;
    const std::unique_ptr<RemoteServerClient> statusHeld =
        ServerClientsForTests::owned(endless.base(), QStringLiteral("k"));
    RemoteServerClient& status = *statusHeld;
    EXPECT_TRUE(failureOf([&] {
                    runTask(status.getStatus());
                }).endsWith(QStringLiteral("/admin/api/status is larger than 8 MB")));
    // The message alone would not show when the reading stopped. The server's own count proves
    // that the client broke off near the cap instead of taking in everything first.
    EXPECT_TRUE(endless.tookNoMoreThan(kJsonAnswerLimit)) << endless.taken();

    // The limit is shared by the whole process, so it is kept here and put back afterwards for the
    // tests that follow.
    const qint64 limit = photoFileLimit();
    setPhotoFileLimit(1024 * 1024);
    // This head announces no length, so the size cannot be refused in advance and has to be
    // watched while the bytes come in.
    testing::EndlessAnswerServer photo(testing::EndlessAnswerServer::Head::noLength, "image/jpeg");
    const std::unique_ptr<RemoteServerClient> bytesHeld =
        ServerClientsForTests::owned(photo.base(), QStringLiteral("k"));
    RemoteServerClient& bytes = *bytesHeld;
    EXPECT_TRUE(failureOf([&] {
                    runTask(bytes.fetchImageBytes(QStringLiteral("/p/a.jpg")));
                }).endsWith(QStringLiteral("is larger than 1 MB")));
    setPhotoFileLimit(limit);

    // A byte every 20 ms: Qt's idle bound never fires, the whole deadline does.
    const testing::TricklingServer trickling("{", 20);
    RemoteServerClientOptions options;
    // At one byte every 20 ms about 15 bytes arrive before the deadline. Each of them would
    // restart a limit on silence alone, so the time has to be counted from the start of the
    // request.
    options.answerDeadlineMs = 300;
    const std::unique_ptr<RemoteServerClient> lateHeld =
        ServerClientsForTests::owned(trickling.base(), QStringLiteral("k"), options);
    RemoteServerClient& late = *lateHeld;
    EXPECT_EQ(failureOf([&] { runTask(late.getFrames(), 3000); }),
              QStringLiteral("No answer from ") + trickling.base() + QStringLiteral("/admin/api/frames within 300 ms"));
    // The wrapped error keeps its kind: were it some other exception, the text would begin with
    // the helper's own words and not with this prefix.
    EXPECT_TRUE(failureOf([&] {
                    runTask(late.initialize(), 3000);
                }).startsWith(QStringLiteral("Failed to connect to server at ")));
}

TEST(RemoteServerClientBounds, TheKeyGoesToItsOwnServerOnly)
{
    // The second server would answer properly, so a client that followed the redirect would
    // succeed and the test would notice.
    TestHttpPeer elsewhere;
    elsewhere.setFallback(HttpAnswer::json("[]"));
    TestHttpPeer server;
    server.setFallback(
        HttpAnswer::text("", 302).withHeader("Location", elsewhere.url("/admin/api/frames").toEncoded()));
    const std::unique_ptr<RemoteServerClient> cHeld =
        ServerClientsForTests::owned(server.baseUrl().toString(), QStringLiteral("secret"));
    RemoteServerClient& c = *cHeld;
    try {
        runTask(c.getFrames());
        ADD_FAILURE() << "the redirect was followed";
    } catch (const ServerUnreachedError& e) {
        // The error names the address the server pointed to, which helps a user who entered an
        // address that has moved.
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Redirected to ") + elsewhere.baseUrl().toString()))
            << e.message().toStdString();
    }
    // Photo downloads carry the key as well, so they have to refuse the redirect in the same way
    // as the JSON calls.
    EXPECT_THROW(runTask(c.fetchImageBytes(QStringLiteral("/p/a.jpg"))), ServerUnreachedError);
    EXPECT_EQ(elsewhere.requestCount(), 0) << "the key reached another host";
}

TEST_F(RemoteServerClientTest, MutatedAnswersFailTheOperationOrReadWithoutLosingGoodImages)
{
    auto c = client();
    // Sends every mutation of a valid answer through one operation. An exception is an accepted
    // outcome, while a crash or a hang is not. A failed expectation inside run does not throw, so
    // the handler cannot swallow it.
    const auto each = [&](const Json& valid, const std::function<void(const std::string& label)>& run) {
        for (const auto& m : testing::jsonMutations(valid)) {
            peer.setFallback(HttpAnswer::json(QByteArray::fromStdString(m.text)));
            try {
                run(m.label);
            } catch (const std::exception&) {
                // the operation's failure, as its callers expect
            }
        }
    };
    // The answer has every field of the status filled in, since a mutation can only reach fields
    // that are present.
    each(Json::parse(R"({"is_running":true,"server_url":"http://h:8080","frame_count":2,"source_count":1,)"
                     R"("total_image_count":40,"started_at":"2025-01-02T03:04:05Z","version":"1.2",)"
                     R"("timezone_offset_seconds":3600,"timezone_name":"CET"})"),
         [&](const std::string&) { runTask(c->getStatus()); });
    each(Json::parse(R"({"path":"/p","entries":[{"name":"a","path":"/p/a","type":"folder","image_count":3}]})"),
         [&](const std::string&) { runTask(c->browseServerPath(QStringLiteral("/p"))); });
    each(Json::parse(R"({"frames":[{"id":"f1","name":"Hall","battery_percentage":55,"source_configs":[]}]})"),
         [&](const std::string&) { runTask(c->getFrames()); });
    each(Json::parse(R"({"sources":[{"id":"s1","type":"local_folder","name":"P","path":"/p","imageCount":2}]})"),
         [&](const std::string&) { runTask(c->getSources()); });

    // One unreadable image is skipped; the good one after it stays, and a
    // count no int holds is never wrapped round into another.
    const Json images = Json::parse(R"({"images":[{"id":"a","source":"local","local_path":"/p/a.jpg",)"
                                    R"("burst_group_id":"g1","alternates_count":3},{"id":"z","source":"local"}]})");
    // Images need more than survival: what is returned has to be right as well, and the label
    // tells which part of the answer was changed.
    each(images, [&](const std::string& label) {
        const QList<TaveloImageInfo> got = runTask(c->getImages());
        // The label begins with the place of the change. When that lies within the first image,
        // the second is untouched and has to be in the result, whatever became of the first.
        if (label.rfind("/images/0", 0) == 0) {
            EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const TaveloImageInfo& i) { return i.id == "z"; }))
                << label;
        }
        for (const TaveloImageInfo& i : got) {
            if (i.id == "a" && label.find("alternates_count = ") != std::string::npos) {
                // The label ends in the value that was put in, after " = ", and the 3 skips those
                // three characters. A value that is no whole number is passed over, as there is no
                // count to compare.
                const std::optional<Json> sent = parseJson(label.substr(label.find(" = ") + 3));
                if (sent && sent->is_number_integer()) {
                    // If the image was kept, its count has to be the number sent. Comparing as
                    // Json avoids narrowing that number first: 4294967299 cut to 32 bits would be
                    // 3, and the difference would go unseen.
                    EXPECT_EQ(Json(i.alternatesCount), *sent) << label;
                }
            }
        }
    });
}

} // namespace
} // namespace tavelo
