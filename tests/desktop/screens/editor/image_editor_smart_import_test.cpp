// What smart import already found out about a photo, in the editor: from
// the photo server first, else from smart import's own cache file; the
// badge and applying its suggestions.

#include "tavelo_desktop/screens/editor/editor_ai_tools.h"
#include "tavelo_desktop/services/server_access/remote_enhancement_storage_service.h"
#include "tavelo_desktop/services/server_access/remote_server_client.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tests/desktop/screens/editor/editor_test_support.h"
#include "tests/support/remote_server_handle.h"
#include "tests/support/test_http_peer.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>

namespace tavelo::testing {
namespace {

// Writes smart import's cache file and opens the editor on it, so a test describes one photo's
// record and then reads the badge. The file has to be written before openWith(), as the editor
// looks the record up while it opens.
class EditorSmartImport : public EditorFixture
{
protected:
    QString cacheFile() const { return settingsFolder.filePath(QStringLiteral("smart_import_data.json")); }

    // Entries are keyed by the photo's path, and the default is the path of the fixture's photo.
    // Opening for writing empties the file first, so a second call replaces the earlier record
    // instead of adding to it.
    void writeCache(const Json& entry, const QString& path = QStringLiteral("/photos/IMG_0042.jpg"))
    {
        Json root = {{"version", 1}, {"photos", Json::object()}};
        root["photos"][path.toStdString()] = entry;
        QFile file(cacheFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(root.dump()));
    }

    // The remote tests pass a store that leads to the server. The cache file is set in both cases,
    // so it is at hand when the server has no record.
    std::unique_ptr<ImageEditorScreen> openWith(std::optional<EditorSettingsStore> storage = {})
    {
        ImageEditorOptions o = options();
        o.smartImportCacheFile = cacheFile();
        auto editor = open(photo(), std::nullopt, false, storage, o);
        EXPECT_TRUE(waitUntil([&] { return !editor->isLoading() && !editor->isProcessing(); }));
        return editor;
    }

    // Chips carry their readable text in a property, which is read here in place of a label's
    // text.
    static QString chipText(QWidget* chip) { return chip->property("plainText").toString(); }
};

TEST_F(EditorSmartImport, ALocalEntryWithoutScoresShowsTheDefaultsInOrange)
{
    // Has neither a quality nor an e-ink score, so the chips must fall back to 50% and 5/10 and
    // not stay away.
    writeCache({{"aiAnalysisDone", true}, {"sceneType", "pet"}, {"hasFaces", true}, {"description", "A dog."}});
    auto editor = openWith();
    EditorAiTools* tools = editor->aiTools();
    ASSERT_TRUE(tools->smartImportBadge());
    EXPECT_EQ(tools->analyzeButton()->text(), QStringLiteral("Re-Analyze"));
    EXPECT_EQ(tools->analyzeButton()->toolTip(), QStringLiteral("Re-analyze with GPT-4 Vision for optimal settings"));
    EXPECT_EQ(tools->partText(QStringLiteral("sceneTitle")), QStringLiteral("Pet (faces detected)"));
    EXPECT_EQ(tools->partText(QStringLiteral("sceneEmoji")), QString::fromUtf8("\U0001F43E"));
    EXPECT_EQ(tools->partText(QStringLiteral("qualityChip")), QStringLiteral("Quality: 50%"));
    EXPECT_EQ(tools->partText(QStringLiteral("einkChip")), QStringLiteral("E-ink: 5/10"));
    // The tone is kept as a colour name string, so the theme colour is turned into the same form
    // before comparing.
    const QString orange = QColor::fromRgba(theme::kOrange).name();
    EXPECT_EQ(tools->part(QStringLiteral("qualityChip"))->property("toneColor").toString(), orange);
    EXPECT_EQ(tools->part(QStringLiteral("einkChip"))->property("toneColor").toString(), orange);
    EXPECT_EQ(tools->part(QStringLiteral("suggestionsBox")), nullptr); // a local record has none
    EXPECT_EQ(tools->part(QStringLiteral("embeddingTag")), nullptr);
}

TEST_F(EditorSmartImport, NoBadgeUntilSmartImportAnalysedThePhoto)
{
    // A flag that is false and one that is absent count the same: a known scene type alone does
    // not bring up the badge.
    for (const Json& entry : {Json{{"aiAnalysisDone", false}, {"sceneType", "pet"}}, Json{{"sceneType", "pet"}}}) {
        writeCache(entry);
        auto editor = openWith();
        EXPECT_EQ(editor->aiTools()->smartImportBadge(), nullptr);
        EXPECT_EQ(editor->aiTools()->analyzeButton()->text(), QStringLiteral("Analyze"));
    }
    QFile(cacheFile()).open(QIODevice::WriteOnly); // an empty file is no JSON: logged, no badge
    EXPECT_EQ(openWith()->aiTools()->smartImportBadge(), nullptr);
}

TEST_F(EditorSmartImport, OnlyALongDescriptionGetsShowMore)
{
    // Both sides of the limit: 80 characters are shown without the button, 81 bring it up.
    for (int length : {80, 81}) {
        writeCache({{"aiAnalysisDone", true}, {"description", std::string(length, 'a')}});
        auto editor = openWith();
        EditorAiTools* tools = editor->aiTools();
        EXPECT_EQ(tools->part(QStringLiteral("showMore")) != nullptr, length == 81) << length;
        if (length == 81) {
            qobject_cast<QPushButton*>(tools->part(QStringLiteral("showMore")))->click();
            EXPECT_TRUE(tools->smartImportExpanded());
            EXPECT_EQ(tools->partText(QStringLiteral("showMore")), QStringLiteral("Show less"));
            EXPECT_EQ(tools->partText(QStringLiteral("description")), QString(81, 'a'));
        }
    }
}

// Puts a local HTTP server behind the editor's store. The tests add the answer for the image
// analysis themselves, as that is the one they vary.
class EditorSmartImportRemote : public EditorSmartImport
{
protected:
    EditorSmartImportRemote()
    {
        // Empty settings and no enhanced copy, so what the tests see comes from the analysis
        // alone.
        server.answer("GET", "/admin/api/image_settings", HttpAnswer::json("{}"));
        server.answer("GET", "/admin/api/ai_enhanced", HttpAnswer::text("none", 404));
    }
    // The order of these members matters: the reach is built on the server and the storage on the
    // reach, and they are torn down the other way round.
    TestHttpPeer server;
    // As the Photos page and a frame's page make the store: over the way to the server.
    RemoteServerReach reach{server};
    RemoteEnhancementStorageService remote{reach.handle->bound()};
};

TEST_F(EditorSmartImportRemote, TheServersRecordShowsItsSuggestionsAndApplyingSetsTheKnownSliders)
{
    server.answer("GET", "/admin/api/image_analysis", HttpAnswer::json(R"({"found":true,"scene_type":"landscape",
        "quality_score":70,"eink_suitability":3,"has_embedding":true,"lighting_issues":"underexposed",
        "suggested_adjustments":{"brightness":12.7,"contrast":-3.9,"warmth":8,"saturation":1e12,
                                 "shadows":250,"highlights":-6,"clarity":4,"sharpness":2}})"));
    auto editor = openWith(EditorSettingsStore(remote));
    EditorAiTools* tools = editor->aiTools();
    const QList<RecordedRequest> asked = server.requestsTo(QStringLiteral("/admin/api/image_analysis"));
    ASSERT_EQ(asked.size(), 1);
    // Decoded before comparing, so the check holds however the slashes were escaped in the
    // request.
    EXPECT_EQ(asked[0].query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded),
              QStringLiteral("/photos/IMG_0042.jpg"));
    ASSERT_TRUE(tools->smartImportBadge());
    EXPECT_EQ(tools->analyzeButton()->text(), QStringLiteral("Re-Analyze"));
    // With the local test this marks out the tones: a quality of 70 leaves the orange that 50
    // gets, and an e-ink score of 3 turns red where 5 stays orange.
    EXPECT_EQ(tools->part(QStringLiteral("qualityChip"))->property("toneColor").toString(), QColor(0xFF66BB6A).name());
    EXPECT_EQ(tools->part(QStringLiteral("einkChip"))->property("toneColor").toString(),
              QColor::fromRgba(theme::kRed).name());
    ASSERT_TRUE(tools->part(QStringLiteral("embeddingTag")));
    EXPECT_EQ(chipText(tools->part(QStringLiteral("lightingChip"))), QStringLiteral("• Lighting: Too dark"));
    // Values lose their fraction towards zero, so 12.7 reads +12 and -3.9 reads -3. Highlights,
    // clarity and sharpness come after the fourth usable entry and get no chip.
    QStringList chips;
    for (QWidget* chip : tools->parts(QStringLiteral("adjustmentChip")))
        chips << chipText(chip);
    // Four chips; the skipped 1e12 is not one of them.
    EXPECT_EQ(chips, (QStringList{QStringLiteral("• Brightness: +12"), QStringLiteral("• Contrast: -3"),
                                  QStringLiteral("• Warmth: +8"), QStringLiteral("• Shadows: +250")}));

    const size_t before = processing->previews.size();
    tools->applySmartImportButton()->click();
    // One run for the whole set of suggestions, started by the click itself and not one for each
    // slider.
    EXPECT_EQ(processing->previews.size(), before + 1);
    const ImageEnhancementSettings& s = editor->settings();
    EXPECT_EQ(s.brightnessPercent, 12);
    EXPECT_EQ(s.contrastPercent, -3);
    // Taken over as it is, without being limited to 100.
    EXPECT_EQ(s.shadowsPercent, 250);
    EXPECT_EQ(s.highlightsPercent, -6); // beyond the fourth entry
    EXPECT_EQ(s.clarityPercent, 4);
    EXPECT_EQ(s.sharpnessPercent, 2);
    EXPECT_EQ(s.saturationPercent, 0); // 1e12 skipped
    EXPECT_EQ(s.warmthPercent, 0);     // not one of the seven
    // Leaving out the saturation and the warmth is silent: the user gets no notice about it.
    EXPECT_EQ(noticeOn(editor.get()), QString());
}

TEST_F(EditorSmartImportRemote, AnUnreachableServerLeavesTheBadgeAwayEvenWithALocalEntry)
{
    // This entry would bring up the badge by itself, so its absence below is due to the failed
    // request.
    writeCache({{"aiAnalysisDone", true}, {"sceneType", "pet"}});
    HttpAnswer dropped;
    dropped.dropConnection = true;
    server.answer("GET", "/admin/api/image_analysis", dropped);
    auto editor = openWith(EditorSettingsStore(remote));
    EXPECT_EQ(editor->aiTools()->smartImportBadge(), nullptr);

    // Without a record on the server the local file speaks.
    server.answer("GET", "/admin/api/image_analysis", HttpAnswer::json(R"({"found":false})"));
    // The connection was dropped before, so the way to the server is set up again before the
    // second editor asks.
    runTask(reach.provider().reconnect());
    // Counted after reconnecting. Exactly one more request shows that the server was asked first
    // and the local file used only after it had answered that it found nothing.
    const int asked = server.requestsTo(QStringLiteral("/admin/api/image_analysis")).size();
    auto again = openWith(EditorSettingsStore(remote));
    EXPECT_TRUE(again->aiTools()->smartImportBadge());
    EXPECT_EQ(server.requestsTo(QStringLiteral("/admin/api/image_analysis")).size(), asked + 1);
}

} // namespace
} // namespace tavelo::testing
