// The editor's AI tools offscreen, with the AI services and the photo server
// as loopback peers and the keys handed in: key dialogs, analysis card and
// its suggestions, enhancement with its crop, cache file and upload, the
// source toggle and discarding the copy.

#include "tavelo_desktop/screens/editor/editor_ai_tools.h"
#include "tavelo_desktop/screens/editor/preview_canvas.h"
#include "tavelo_desktop/services/server_access/remote_enhancement_storage_service.h"
#include "tavelo_desktop/services/server_access/remote_server_client.h"
#include "tavelo_desktop/utils/ai_enhanced_copies.h"
#include "tavelo_desktop/widgets/confirm_dialog.h"
#include "tavelo_desktop/widgets/page_stack.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/models/default_enhancements.h"
#include "tests/desktop/screens/editor/editor_test_support.h"
#include "tests/support/server_clients_for_tests.h"
#include "tests/support/test_http_peer.h"

#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

namespace tavelo::testing {
namespace {

// The tests script their answers for these paths. aiOptions() swaps nothing but the host, so the
// rest of the address, model name included, has to be what the editor's own services build. If a
// service changes its path, the scripted answer no longer applies and these constants must follow.
const QString kGeminiPath = QStringLiteral("/v1beta/models/gemini-3-pro-image-preview:generateContent");
const QString kChatPath = QStringLiteral("/v1/chat/completions");

// The analysis is JSON inside JSON: it is dumped to text first and that text becomes the message's
// content, so the reader has to parse twice. A score of 8 travels as
// "content":"{\"suitability_score\":8,...}", not as a nested object.
QByteArray chatAnswer(const Json& analysis)
{
    Json message = {{"role", "assistant"}, {"content", analysis.dump()}};
    return QByteArray::fromStdString(Json{{"choices", Json::array({Json{{"message", message}}})}}.dump());
}

// The picture is carried as base64 text in the single part of a single candidate. The label stays
// image/png whatever bytes are passed in.
QByteArray geminiAnswer(const QByteArray& image)
{
    Json part = {{"inlineData", {{"mimeType", "image/png"}, {"data", image.toBase64().toStdString()}}}};
    // Json::array spells out the list. A bare brace list would leave it to the library whether an
    // array or an object comes out, depending on what is inside.
    Json candidate = {{"content", {{"parts", Json::array({part})}}}, {"finishReason", "STOP"}};
    return QByteArray::fromStdString(Json{{"candidates", Json::array({candidate})}}.dump());
}

// Without adjustments the key is left out altogether, which is a different answer from an object
// full of zeros. The test of the Apply button needs both forms.
Json analysisWith(int score, Json suggestions, std::optional<Json> adjustments)
{
    Json a = {{"suitability_score", score}, {"scene_type", "landscape"}, {"enhancement_suggestions", suggestions}};
    if (adjustments)
        a["recommended_adjustments"] = *adjustments;
    return a;
}

// A file that is missing or cannot be opened gives empty bytes, so comparing the result with
// non-empty expected bytes also checks that the file exists.
QByteArray readBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ASSERT_TRUE can be used here because the function returns void. It leaves this helper alone, so
// the calling test runs on after a failed open. The QFile closes at the end of the scope, which
// puts the bytes on disk before the caller opens an editor.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Runs the event loop until the editor has a visible dialog, looking the children up afresh at
// each poll because the dialog may appear some time after the click. The last one found is taken
// so that a second dialog is picked even if a dismissed one is still a child of the editor.
// Callers check for null before they use the result.
ConfirmDialog* openDialog(QWidget* editor)
{
    ConfirmDialog* found = nullptr;
    (void)QTest::qWaitFor([&] {
        const auto all = editor->findChildren<ConfirmDialog*>();
        found = all.isEmpty() ? nullptr : all.last();
        return found && found->isVisible();
    });
    return found;
}

// Looks a label up by its object name. The name has to exist in the dialog, since the result of
// findChild is used without a check.
QString dialogText(ConfirmDialog* dialog, const char* name)
{
    return dialog->findChild<QLabel*>(QString::fromLatin1(name))->text();
}

// Adds two loopback peers for the AI services to the photo source, store and processing of
// EditorFixture. A test scripts the peers and stores settings first, then opens the editor,
// clicks, waits until the run has begun and ended, and finally reads the recorded requests, the
// cache file, the store and the preview inputs. Settings and cache files must be in place before
// the opening, because that is when the editor reads them.
class EditorAi : public EditorFixture
{
protected:
    // Builds the fixture's options with the keys and both service hosts replaced. With withKeys
    // false both keys keep their default state, which is what leads to the key dialogs.
    ImageEditorOptions aiOptions(bool withKeys = true)
    {
        ImageEditorOptions o = options();
        AiCredentials keys;
        if (withKeys) {
            keys.openaiApiKey = QStringLiteral("sk-test");
            keys.geminiApiKey = QStringLiteral("gm-test");
        }
        // The keys are captured by value because the editor asks for them after this function has
        // returned. A capture lives in the lambda object and not in the coroutine's frame, so the
        // stored function has to outlive a task it has started.
        o.aiCredentials = [keys]() -> QCoro::Task<AiCredentialsStore::Stored> {
            co_return AiCredentialsStore::Stored{keys, std::nullopt, std::nullopt};
        };
        o.analysisHost = openAi.baseUrl();
        o.enhancementHost = gemini.baseUrl();
        o.smartImportCacheFile = smartImportFile();
        return o;
    }

    QString smartImportFile() const { return settingsFolder.filePath(QStringLiteral("smart_import_data.json")); }
    // Goes through the same naming helper with the fixture's copies folder, so the tests agree
    // with the editor on the file's place without spelling out the name. The default id is
    // evaluated anew at each call.
    QString cacheFile(const QString& id = photo().id) const { return aiEnhancedCacheFile(copiesFolder.path(), id); }

    // Options count as given when they carry a credentials function. Without one they are replaced
    // as a whole by aiOptions(), so a caller who changes a single option should start from
    // aiOptions().
    std::unique_ptr<ImageEditorScreen> openWithAi(TaveloImageInfo info = photo(),
                                                  std::optional<EditorSettingsStore> s = {}, ImageEditorOptions o = {})
    {
        auto editor = open(std::move(info), std::nullopt, false, s, o.aiCredentials ? o : aiOptions());
        // Waits for the opening preview too, so that a preview count taken afterwards grows
        // through the test's own clicks and not through the opening.
        EXPECT_TRUE(waitUntil([&] { return !editor->isLoading() && !editor->isProcessing(); }));
        return editor;
    }

    // Settles what the analysis buttons started.
    static void waitIdle(ImageEditorScreen* editor)
    {
        // Both flags are also false before a run has begun, so this would return at once right
        // after a click. Wait for isAnalyzing(), isEnhancing() or the peer's request count first.
        EXPECT_TRUE(waitUntil([&] { return !editor->isAnalyzing() && !editor->isEnhancing(); }, 20000));
    }

    // The peers belong to the fixture and so outlive the editors, which the tests hold as local
    // variables. Their request counts also run on through a loop inside one test.
    TestHttpPeer openAi;
    TestHttpPeer gemini;
};

// Runs both buttons through both ways out of the dialog: Cancel leaves the editor open and idle,
// and the second click on the same button shows that it can ask again before "Go to Settings"
// leaves.
TEST_F(EditorAi, WithoutAKeyEachButtonAsksForItAndGoToSettingsLeavesTheEditor)
{
    const struct {
        bool analyze;
        QString title;
        QString text;
    } cases[] = {
        {true, QStringLiteral("OpenAI API Key Required"),
         QStringLiteral("To use AI analysis, add your OpenAI API key in Settings → AI Settings.")},
        {false, QStringLiteral("Gemini API Key Required"),
         QStringLiteral("To use AI enhancement, add your Gemini API key in Settings → AI Settings.")},
    };
    for (const auto& c : cases) {
        PageStack stack;
        stack.resize(1400, 900);
        // The editor needs a page beneath it to go back to. The depth is 2 with the editor open
        // and 1 once it has left.
        stack.push(new QWidget);
        auto* editor = new ImageEditorScreen(
            photo(), source, EditorSettingsStore(store), [] {}, std::nullopt, false, processing, aiOptions(false));
        stack.push(editor);
        stack.show();
        ASSERT_TRUE(waitUntil([&] { return !editor->isLoading(); }));
        EditorAiTools* tools = editor->aiTools();
        QPushButton* button = c.analyze ? tools->analyzeButton() : tools->enhanceButton();

        button->click(); // Cancel: nothing happens
        ConfirmDialog* dialog = openDialog(editor);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialogText(dialog, "confirmTitle"), c.title);
        EXPECT_EQ(dialogText(dialog, "confirmBody"), c.text);
        EXPECT_EQ(dialog->cancelButton()->text(), QStringLiteral("Cancel"));
        EXPECT_EQ(dialog->confirmButton()->text(), QStringLiteral("Go to Settings"));
        dialog->cancelButton()->click();
        // Cancel should change nothing, so there is no state to wait for. The short wait lets
        // queued events run, so that a wrongly started run or page change could show up in the
        // checks below.
        QTest::qWait(20);
        EXPECT_EQ(stack.depth(), 2);
        EXPECT_FALSE(editor->isAnalyzing() || editor->isEnhancing());

        button->click();
        dialog = openDialog(editor);
        ASSERT_TRUE(dialog);
        dialog->confirmButton()->click();
        ASSERT_TRUE(waitUntil([&] { return stack.depth() == 1; }));
        // Neither peer is cleared between the cases, so the sum covers all clicks so far: without
        // a key no request goes out, not even after the dialog.
        EXPECT_EQ(openAi.requestCount() + gemini.requestCount(), 0);
        EXPECT_EQ(saved, 0);
    }
}

TEST_F(EditorAi, AnalysisSendsTheWholePhotoAndItsCardAppliesTenSliders)
{
    // Thirteen different values, some of them negative, so that two mixed-up sliders or a lost
    // sign would show. The last three, blacks, whites and denoise, are recommended as well but
    // must not be applied.
    const Json adjustments = {{"saturation", 20}, {"contrast", -10},  {"brightness", 5}, {"clarity", 6},
                              {"sharpness", 7},   {"highlights", -8}, {"shadows", 30},   {"warmth", 9},
                              {"vibrance", 11},   {"brilliance", 12}, {"blacks", 13},    {"whites", 14},
                              {"denoise", 15}};
    openAi.answer("POST", kChatPath,
                  HttpAnswer::json(
                      chatAnswer(analysisWith(8, Json::array({"one", "two", "three", "four", "five"}), adjustments))));
    ImageEnhancementSettings stored;
    // A crop of 30 x 40 within the 120 x 80 photo. If the analysis were given the crop, the size
    // in the request below would differ.
    stored.portraitCrop = CropParameters{10, 10, 30, 40, 120, 80, 0};
    // Set apart from both the default 0 and the recommended 13, so that the check at the end can
    // tell a kept value from a reset or an applied one.
    stored.blacksPercent = 3;
    runTask(store.updateSettings(QStringLiteral("local"), photo().id, stored));
    auto editor = openWithAi();
    EditorAiTools* tools = editor->aiTools();
    EXPECT_EQ(tools->analyzeButton()->text(), QStringLiteral("Analyze"));
    EXPECT_EQ(tools->analyzeButton()->toolTip(), QStringLiteral("GPT-4 Vision suggests optimal settings"));

    tools->analyzeButton()->click();
    // Seeing the run begin comes first: it makes the two disabled buttons worth checking and keeps
    // waitIdle() from returning too early. Both buttons are locked, so an enhancement cannot be
    // started during an analysis.
    EXPECT_TRUE(waitUntil([&] { return editor->isAnalyzing(); }));
    EXPECT_FALSE(tools->analyzeButton()->isEnabled());
    EXPECT_FALSE(tools->enhanceButton()->isEnabled());
    waitIdle(editor.get());
    ASSERT_EQ(openAi.requestCount(), 1);
    // The whole photo with its size, never the crop.
    EXPECT_TRUE(openAi.lastRequest().body.contains("120x80 pixels"));

    ASSERT_TRUE(tools->analysisCard());
    EXPECT_EQ(tools->partText(QStringLiteral("scoreBadge")), QStringLiteral("8/10"));
    // Five suggestions came in and the folded list shows three, so the button counts 5 - 3 = 2
    // more. One click shows all five and turns the button into the way back.
    EXPECT_EQ(tools->parts(QStringLiteral("suggestion")).size(), 3);
    EXPECT_EQ(tools->partText(QStringLiteral("moreSuggestions")), QStringLiteral("+2 more suggestions"));
    qobject_cast<QPushButton*>(tools->part(QStringLiteral("moreSuggestions")))->click();
    EXPECT_EQ(tools->parts(QStringLiteral("suggestion")).size(), 5);
    EXPECT_EQ(tools->partText(QStringLiteral("moreSuggestions")), QStringLiteral("Show less"));

    // openWithAi() has waited for the opening preview, so this count is settled and the next one
    // belongs to the Apply click.
    const size_t before = processing->previews.size();
    ASSERT_TRUE(tools->applyAnalysisButton());
    tools->applyAnalysisButton()->click();
    EXPECT_EQ(processing->previews.size(), before + 1); // at once, no debounce
    const ImageEnhancementSettings& s = editor->settings();
    EXPECT_EQ(s.saturationPercent, 20);
    EXPECT_EQ(s.contrastPercent, -10);
    EXPECT_EQ(s.brightnessPercent, 5);
    EXPECT_EQ(s.clarityPercent, 6);
    EXPECT_EQ(s.sharpnessPercent, 7);
    EXPECT_EQ(s.highlightsPercent, -8);
    EXPECT_EQ(s.shadowsPercent, 30);
    EXPECT_EQ(s.warmthPercent, 9);
    EXPECT_EQ(s.vibrancePercent, 11);
    EXPECT_EQ(s.brilliancePercent, 12);
    // The recommendation was 13, 14 and 15 for these three. Blacks keeps its stored 3, while
    // whites and denoise stay at their default 0.
    EXPECT_EQ(s.blacksPercent, 3);
    EXPECT_EQ(s.whitesPercent, 0);
    EXPECT_EQ(s.denoisePercent, 0);
    EXPECT_EQ(noticeOn(editor.get()), QStringLiteral("AI recommendations applied"));

    // The header folds the card.
    QTest::mouseClick(static_cast<QWidget*>(tools->analysisHeader()), Qt::LeftButton);
    EXPECT_FALSE(tools->analysisExpanded());
}

// The rows separate three outcomes: a card whose recommendation would change nothing, a card
// without any recommendation, and an answer that gives no card but an error.
TEST_F(EditorAi, TheCardOffersApplyOnlyForANonZeroRecommendationAndAnUnreadableAnswerSaysWhy)
{
    // All thirteen keys are present with the value 0, so it is the values and not a missing object
    // that must keep the Apply button away.
    Json zeros = Json::object();
    for (const char* k : {"saturation", "contrast", "brightness", "clarity", "sharpness", "highlights", "shadows",
                          "warmth", "vibrance", "brilliance", "blacks", "whites", "denoise"})
        zeros[k] = 0;
    // The unreadable row is valid JSON on the outside. Its content is not, so the failure comes
    // from the second, inner parse.
    const struct {
        const char* name;
        QByteArray answer;
        bool card;
        QString notice; // how the notice begins; empty when there is none
    } cases[] = {
        {"all zero", chatAnswer(analysisWith(4, Json::array(), zeros)), true, {}},
        {"none", chatAnswer(analysisWith(4, Json::array({"a"}), std::nullopt)), true, {}},
        {"unreadable", QByteArray(R"({"choices":[{"message":{"content":"not json {"}}]})"), false,
         QStringLiteral("Analysis failed: the AI service's answer could not be read")},
    };
    for (const auto& c : cases) {
        // The peer is shared by all rows, so the previous row's answer has to go before the next
        // one is scripted.
        openAi.clearScript();
        openAi.answer("POST", kChatPath, HttpAnswer::json(c.answer));
        auto editor = openWithAi();
        editor->aiTools()->analyzeButton()->click();
        ASSERT_TRUE(waitUntil([&] { return openAi.requestCount() > 0; }));
        waitIdle(editor.get());
        // The wait above asks for a count above 0. Without this reset it would be met at once in
        // the next round by the old request, before the new run has begun.
        openAi.clearRequests();
        EXPECT_EQ(editor->aiTools()->analysisCard() != nullptr, c.card) << c.name;
        EXPECT_EQ(editor->aiTools()->applyAnalysisButton(), nullptr) << c.name;
        // Compares as many characters as the row gives, which leaves open what follows the fixed
        // beginning of the notice.
        EXPECT_EQ(noticeOn(editor.get()).left(c.notice.size()), c.notice) << c.name;
        // isHidden() asks for the label's own state, so the result does not depend on the editor's
        // window being shown. isVisible() would need every parent to be visible too.
        EXPECT_EQ(!editor->aiTools()->analysisError()->isHidden(), !c.notice.isEmpty()) << c.name;
    }
}

// Follows one enhancement from end to end: the stored crop is cut out of the photo and sent, the
// answer is written to the cache file, the store is updated, and the editor switches its preview
// to the new picture.
TEST_F(EditorAi, EnhancementCutsTheCropStoresTheCopyAndPreviewsIt)
{
    source->bytes = flatPhotoBytes(4000, 300, QColor(50, 90, 160), "JPG");
    ImageEnhancementSettings stored;
    // The crop starts 10 pixels before the right edge but asks for 500, which would end at x 4490.
    // The cut has to stop at the photo's edge, leaving 4000 - 3990 = 10 pixels.
    stored.portraitCrop = CropParameters{3990, 0, 500, 300, 4000, 300, 0};
    // Not an AI field: it must come through unchanged when the flag and the path are saved with
    // the other settings.
    stored.contrastPercent = 5;
    runTask(store.updateSettings(QStringLiteral("local"), photo().id, stored));
    // Size and colour differ from the source photo, so comparing bytes tells which of the two
    // pictures was stored or previewed.
    const QByteArray enhanced = flatPhotoBytes(30, 40, QColor(250, 200, 10));
    gemini.answer("POST", kGeminiPath, HttpAnswer::json(geminiAnswer(enhanced)));
    auto editor = openWithAi();
    editor->aiTools()->customField()->setPlainText(QStringLiteral("   "));
    // Three blanks are enough for the clear button, which goes by the field's raw text, while the
    // prompt treats them as empty.
    EXPECT_TRUE(editor->aiTools()->clearCustomButton()->isVisibleTo(editor->aiTools()));

    editor->aiTools()->enhanceButton()->click();
    // The box, the busy state and the amber bar belong to the running enhancement, so they are
    // checked between its start and waitIdle().
    EXPECT_TRUE(waitUntil([&] { return editor->isEnhancing(); }));
    EXPECT_TRUE(editor->previewCanvas()->enhancingBox()->isVisibleTo(editor->previewCanvas()));
    EXPECT_TRUE(editor->previewCanvas()->isBusy());
    EXPECT_EQ(editor->previewCanvas()->progressBar()->color(), QColor::fromRgba(theme::kAmber));
    waitIdle(editor.get());
    ASSERT_EQ(gemini.requestCount(), 1);
    const Json body = Json::parse(gemini.lastRequest().body.toStdString());
    // The picture is the second part of the first content entry. Decoding it and reading its size
    // checks the cut itself and not just the numbers that led to it.
    const QByteArray sent = QByteArray::fromBase64(
        QByteArray::fromStdString(body["contents"][0]["parts"][1]["inlineData"]["data"].get<std::string>()));
    EXPECT_EQ(QImage::fromData(sent).size(), QSize(10, 300));                // cut at x 3990, width 10
    EXPECT_FALSE(gemini.lastRequest().body.contains("CUSTOM INSTRUCTIONS")); // blanks send none

    // The file holds the service's bytes exactly as they came, with no new encoding in between.
    EXPECT_EQ(readBytes(cacheFile()), enhanced);
    // Read back from the store and not from the editor, so this shows that the change was saved
    // and not merely held in memory.
    const ImageEnhancementSettings now = store.getSettings(QStringLiteral("local"), photo().id);
    EXPECT_TRUE(now.isAiEnhanced);
    EXPECT_EQ(now.aiEnhancedPath, cacheFile());
    EXPECT_EQ(now.contrastPercent, 5);
    EXPECT_EQ(editor->aiEnhancedBytes(), enhanced);
    EXPECT_TRUE(editor->usesAiEnhanced());
    // waitIdle() covers the AI run and not the preview that follows it. The last preview input is
    // settled once this flag has dropped as well.
    ASSERT_TRUE(waitUntil([&] { return !editor->isProcessing(); }));
    EXPECT_EQ(processing->previews.back().input, enhanced);
    EXPECT_EQ(noticeOn(editor.get()), QStringLiteral("AI enhancement saved"));
    EXPECT_TRUE(editor->sourceToggle()->isVisibleTo(editor.get()));
    EXPECT_FALSE(editor->previewCanvas()->enhancingBox()->isVisibleTo(editor->previewCanvas()));
}

// A refused request ends the run before the storing steps: there is no cache file, and the stored
// record keeps its flag off.
TEST_F(EditorAi, AFailedEnhancementSaysWhyAndWritesNothing)
{
    Json failed = {{"error", {{"message", "quota exceeded"}}}};
    gemini.answer("POST", kGeminiPath, HttpAnswer::json(QByteArray::fromStdString(failed.dump()), 429));
    auto editor = openWithAi();
    editor->aiTools()->enhanceButton()->click();
    ASSERT_TRUE(waitUntil([&] { return gemini.requestCount() == 1; }));
    waitIdle(editor.get());
    // Just the beginning is fixed. The full notice is printed when the check fails, because the
    // rest depends on the service's answer.
    EXPECT_TRUE(noticeOn(editor.get()).startsWith(QStringLiteral("Enhancement failed: ")))
        << noticeOn(editor.get()).toStdString();
    EXPECT_FALSE(QFileInfo::exists(cacheFile()));
    EXPECT_FALSE(store.getSettings(QStringLiteral("local"), photo().id).isAiEnhanced);
}

// Adds a photo server as a third peer and a settings store that talks to it. The constructor
// scripts what an opening asks for: empty settings, no copy and no analysis. Uploads and deletions
// are scripted by the tests that need them.
class EditorAiRemote : public EditorAi
{
protected:
    EditorAiRemote()
    {
        server.answer("GET", "/admin/api/image_settings", HttpAnswer::json("{}"));
        server.answer("POST", "/admin/api/image_settings", HttpAnswer::json(R"({"success":true})"));
        // With 404 the server has no copy to give, so an editor that opens with one can only have
        // taken it from the local cache file.
        server.answer("GET", "/admin/api/ai_enhanced", HttpAnswer::text("none", 404));
        server.answer("GET", "/admin/api/image_analysis", HttpAnswer::json(R"({"found":false})"));
    }
    // The order of these members matters. The client is built from the peer's address and the
    // storage service from the client, and members are initialised in the order they are declared.
    TestHttpPeer server;
    std::shared_ptr<RemoteServerClient> client =
        ServerClientsForTests::remote(server.baseUrl().toString(), std::nullopt);
    RemoteEnhancementStorageService remote{client};
};

// The order of the two requests is the point. Settings stored first would announce a copy that the
// server does not have if the upload then failed.
TEST_F(EditorAiRemote, TheCopyIsUploadedBeforeTheSettingsAreStored)
{
    server.answer("PUT", "/admin/api/ai_enhanced", HttpAnswer::json(R"({"ai_enhanced_path":"/srv/ai/x.jpg"})"));
    const QByteArray enhanced = flatPhotoBytes(30, 40, QColor(250, 200, 10));
    gemini.answer("POST", kGeminiPath, HttpAnswer::json(geminiAnswer(enhanced)));
    auto editor = openWithAi(photo(), EditorSettingsStore(remote));
    // Drops the requests of the opening, so that index 0 below is the first request the
    // enhancement itself makes.
    server.clearRequests();
    editor->aiTools()->enhanceButton()->click();
    waitUntil([&] { return gemini.requestCount() == 1; });
    waitIdle(editor.get());
    ASSERT_EQ(noticeOn(editor.get()), QStringLiteral("AI enhancement saved"));
    const QList<RecordedRequest>& sent = server.requests();
    // Protects the two index reads. More requests may follow, so the size is a lower bound.
    ASSERT_GE(sent.size(), 2);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].path, QStringLiteral("/admin/api/ai_enhanced"));
    // The photo is named in the query by source and id, which leaves the body free for the plain
    // image bytes.
    EXPECT_EQ(sent[0].query.queryItemValue(QStringLiteral("source_id")), QStringLiteral("local"));
    EXPECT_EQ(sent[0].query.queryItemValue(QStringLiteral("image_path")), photo().id);
    EXPECT_EQ(sent[0].body, enhanced);
    EXPECT_EQ(sent[1].path, QStringLiteral("/admin/api/image_settings"));
    EXPECT_TRUE(sent[1].body.contains("\"is_ai_enhanced\":true"));
}

// The cache file is written before the upload, so an enhancement that was already made survives a
// server error and need not be requested again.
TEST_F(EditorAiRemote, AFailedUploadKeepsTheCacheFileWhichTheNextOpeningRestores)
{
    server.answer("PUT", "/admin/api/ai_enhanced", HttpAnswer::text("disk full", 500));
    const QByteArray enhanced = flatPhotoBytes(30, 40, QColor(250, 200, 10));
    gemini.answer("POST", kGeminiPath, HttpAnswer::json(geminiAnswer(enhanced)));
    {
        // The block closes this editor before the next one opens, so the second cannot get the
        // copy from anything the first held in memory.
        auto editor = openWithAi(photo(), EditorSettingsStore(remote));
        editor->aiTools()->enhanceButton()->click();
        waitUntil([&] { return gemini.requestCount() == 1; });
        waitIdle(editor.get());
        EXPECT_TRUE(noticeOn(editor.get()).startsWith(QStringLiteral("Enhancement error: ")));
        EXPECT_TRUE(noticeOn(editor.get()).contains(QStringLiteral("500")));
        // The failed run leaves the open editor without the copy, even though the file is on disk
        // by now.
        EXPECT_FALSE(editor->aiEnhancedBytes());
    }
    EXPECT_EQ(readBytes(cacheFile()), enhanced);
    auto again = openWithAi(photo(), EditorSettingsStore(remote));
    // The server still answers 404 for the copy, so these bytes come from the cache file.
    EXPECT_EQ(again->aiEnhancedBytes(), enhanced);
}

TEST_F(EditorAiRemote, AFailedRemoteDeletionSaysSoAndKeepsTheAiFields)
{
    const QByteArray copy = flatPhotoBytes(30, 40, QColor(250, 200, 10));
    // The file has to be there before the opening: the server has no copy, and without one there
    // would be nothing to discard.
    writeBytes(cacheFile(), copy);
    server.answer("DELETE", "/admin/api/ai_enhanced", HttpAnswer::text("nope", 500));
    auto editor = openWithAi(photo(), EditorSettingsStore(remote));
    ASSERT_TRUE(editor->aiEnhancedBytes());
    editor->discardAiButton()->click();
    ConfirmDialog* dialog = openDialog(editor.get());
    ASSERT_TRUE(dialog);
    dialog->confirmButton()->click();
    // The notice was empty until now, so any text in it marks the end of the attempt.
    ASSERT_TRUE(waitUntil([&] { return !noticeOn(editor.get()).isEmpty(); }));
    EXPECT_TRUE(noticeOn(editor.get()).startsWith(QStringLiteral("Discard failed: ")));
    EXPECT_FALSE(QFileInfo::exists(cacheFile())); // what was deleted stays deleted
    // The server refused and still has its copy, so the flag stays on, and the open editor goes on
    // holding the bytes although the local file is gone.
    EXPECT_TRUE(editor->settings().isAiEnhanced);
    EXPECT_TRUE(editor->aiEnhancedBytes());
}

// First the toggle is tried in both directions, which changes the preview's input and nothing on
// disk, then the copy is discarded for good from file, store and editor.
TEST_F(EditorAi, TheSourceToggleSwitchesThePreviewInputAndDiscardRemovesTheCopy)
{
    const QByteArray copy = flatPhotoBytes(30, 40, QColor(250, 200, 10));
    writeBytes(cacheFile(), copy);
    ImageEnhancementSettings stored = ImageEnhancementSettings::aiEnhanced(DefaultEnhancements{});
    stored.aiEnhancedPath = cacheFile();
    runTask(store.updateSettings(QStringLiteral("local"), photo().id, stored));
    auto editor = openWithAi();
    ASSERT_TRUE(editor->sourceToggle()->isVisibleTo(editor.get()));
    EXPECT_TRUE(editor->sourceOption(true)->isChecked());
    EXPECT_EQ(editor->discardAiButton()->toolTip(), QStringLiteral("Discard AI enhancement"));

    size_t before = processing->previews.size();
    editor->sourceOption(false)->click();
    // The preview starts within the click itself, so the count is one higher with no wait in
    // between.
    ASSERT_EQ(processing->previews.size(), before + 1);
    EXPECT_EQ(processing->previews.back().input, source->bytes);
    EXPECT_TRUE(editor->sourceOption(false)->isChecked());
    editor->sourceOption(true)->click();
    EXPECT_EQ(processing->previews.back().input, copy);

    editor->discardAiButton()->click();
    ConfirmDialog* dialog = openDialog(editor.get());
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialogText(dialog, "confirmTitle"), QStringLiteral("Discard AI Enhancement?"));
    EXPECT_EQ(dialogText(dialog, "confirmBody"),
              QStringLiteral("This will permanently remove the AI-enhanced version of this image."));
    dialog->confirmButton()->click();
    // The deletion runs on after the dialog has closed. The editor letting go of its bytes is the
    // sign that it went through.
    ASSERT_TRUE(waitUntil([&] { return !editor->aiEnhancedBytes(); }));
    EXPECT_FALSE(QFileInfo::exists(cacheFile()));
    // Flag and path are cleared together, so the next opening does not look for a file that is
    // gone.
    const ImageEnhancementSettings now = store.getSettings(QStringLiteral("local"), photo().id);
    EXPECT_FALSE(now.isAiEnhanced);
    EXPECT_FALSE(now.aiEnhancedPath);
    EXPECT_FALSE(editor->usesAiEnhanced());
    EXPECT_EQ(processing->previews.back().input, source->bytes);
    EXPECT_EQ(noticeOn(editor.get()), QStringLiteral("AI enhancement discarded"));
    EXPECT_FALSE(editor->sourceToggle()->isVisibleTo(editor.get()));
}

// The record names a file outside the copies folder while the real cache file lies inside it.
// Discarding must go by the folder and not by the recorded path, which may point at any file of
// the user.
TEST_F(EditorAi, DiscardNeverDeletesARecordedPathOutsideTheCopiesFolder)
{
    QTemporaryDir elsewhere;
    const QString outside = elsewhere.filePath(QStringLiteral("precious.jpg"));
    writeBytes(outside, "keep me");
    // Gives the editor a copy to discard. The outside file could not serve for this, being no
    // readable picture.
    writeBytes(cacheFile(), flatPhotoBytes(30, 40, Qt::yellow));
    ImageEnhancementSettings stored = ImageEnhancementSettings::aiEnhanced(DefaultEnhancements{});
    stored.aiEnhancedPath = outside;
    runTask(store.updateSettings(QStringLiteral("local"), photo().id, stored));
    auto editor = openWithAi();
    ASSERT_TRUE(editor->aiEnhancedBytes());
    editor->discardAiButton()->click();
    ConfirmDialog* dialog = openDialog(editor.get());
    ASSERT_TRUE(dialog);
    dialog->confirmButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !editor->aiEnhancedBytes(); }));
    EXPECT_FALSE(QFileInfo::exists(cacheFile()));
    // Comparing the content shows that the file was neither deleted nor overwritten.
    EXPECT_EQ(readBytes(outside), QByteArray("keep me"));
    // The record is cleared all the same: the outside path protects the file, not the settings
    // entry.
    EXPECT_FALSE(store.getSettings(QStringLiteral("local"), photo().id).isAiEnhanced);
}

} // namespace
} // namespace tavelo::testing
