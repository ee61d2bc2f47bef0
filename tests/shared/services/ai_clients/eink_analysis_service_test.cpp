/*
 * Runs the photo analysis client against a local HTTP peer with scripted answers, from the encoded
 * photo it is given to the analysis or the failure reason it hands back. A test first sets the
 * peer's answer, then drives analyzeImage() to its end with runTask(), and last looks at the
 * result, the request the peer recorded, the log lines and lastFailure(). The fixture gives the
 * peer, the log recorder and the service to each test. Successful analyses are cached under the id
 * passed with the photo, so a test that needs several requests to reach the peer has to change
 * that id between successful calls.
 */
#include "tavelo_shared/services/eink_analysis_service.h"

#include "tavelo_shared/util/json.h"
#include "tests/support/log_recorder.h"
#include "tests/support/oriented_photos.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/test_images.h"

#include <QImage>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// A distinctive text, so that searching the recorded logs for it shows whether the key was written
// there.
const QString kKey = QStringLiteral("sk-test-secret-123");

// A picture of one flat colour: the tests look at the size and encoding of what is sent, not at
// its content.
QByteArray encodedImage(int width, int height, const char* format = "PNG")
{
    return testing::flatPhotoBytes(width, height, QColor(200, 80, 40), format);
}

// Takes an optional so that a test can tell apart no key at all and a key that is present but
// empty.
AiCredentials withKey(std::optional<QString> key)
{
    AiCredentials credentials;
    credentials.openaiApiKey = key;
    return credentials;
}

// Wraps content the way a chat completion does. A good answer carries the analysis as text, so
// callers pass dumpJson(kAnalysis) and the JSON is encoded twice: once as a string, then again
// inside the body. Passing a bare number such as 42 gives an answer whose content is not text.
QByteArray chatAnswer(const Json& content)
{
    Json message = {{"role", "assistant"}, {"content", content}};
    // Json::array() is needed to keep the choices a list, because braces around name and value
    // pairs would make an object.
    Json body = {{"choices", Json::array({Json{{"message", message}}})}};
    return dumpJsonBytes(body);
}

// Leaves out the landscape crop, the lighting issues and the colour analysis, so each test that
// gets a result from it also shows that an answer without them is accepted.
const Json kAnalysis = {{"suitability_score", 8},
                        {"scene_type", "portrait"},
                        {"has_faces", true},
                        {"recommended_adjustments", {{"saturation", 20}, {"shadows", 40}}},
                        {"portrait_crop",
                         {{"x_percent", 10},
                          {"y_percent", 5},
                          {"width_percent", 60},
                          {"height_percent", 80},
                          {"confidence", 0.9},
                          {"reason", "face"}}}};

class EinkAnalysisServiceTest : public ::testing::Test
{
protected:
    // Declared before the service, whose initialiser asks it for its address. Members are
    // destroyed in reverse order, so the peer also outlives the service that talks to it.
    TestHttpPeer peer;
    testing::LogRecorder logs;
    EinkAnalysisService service{withKey(kKey), peer.baseUrl(), 5000};
};

TEST_F(EinkAnalysisServiceTest, RequestCarriesKeyModelPromptAndSmallJpeg)
{
    peer.answer("POST", "/v1/chat/completions", HttpAnswer::json(chatAnswer(dumpJson(kAnalysis))));
    const auto analysis = runTask(service.analyzeImage(encodedImage(300, 400), "img-1", 300, 400));

    ASSERT_TRUE(analysis);
    EXPECT_EQ(analysis->suitabilityScore, 8);
    EXPECT_EQ(analysis->sceneType, "portrait");
    EXPECT_TRUE(analysis->hasFaces);
    ASSERT_TRUE(analysis->recommendedAdjustments);
    EXPECT_EQ(analysis->recommendedAdjustments->shadows, 40);
    ASSERT_TRUE(analysis->portraitCrop);
    EXPECT_DOUBLE_EQ(analysis->portraitCrop->widthPercent, 60.0);

    ASSERT_EQ(peer.requestCount(), 1);
    const RecordedRequest& request = peer.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + kKey.toUtf8());
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const Json body = *parseJson(request.body);
    std::vector<std::string> keys;
    for (const auto& item : body.items())
        keys.push_back(item.key());
    // The order counts here as well as the names, so the body must keep the order in which its
    // fields were added. Sorted by name, "max_tokens" would come first and this would fail.
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "max_tokens", "response_format"}));
    EXPECT_EQ(body["model"], "gpt-4o");
    EXPECT_EQ(body["max_tokens"], 1500);
    EXPECT_EQ(body["response_format"], (Json{{"type", "json_object"}}));
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    const Json& content = body["messages"][0]["content"];
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0]["type"], "text");
    const QString prompt = QString::fromStdString(content[0]["text"].get<std::string>());
    EXPECT_TRUE(prompt.startsWith("Analyze this image for display on a 6-color e-ink photo frame.\n\n"));
    // These fragments reach across the joints between the fixed text, the crop block and the size
    // line, so a lost newline or brace between two pieces fails the test. The 300x400 comes from
    // the last two arguments of the call, not from the picture.
    EXPECT_TRUE(prompt.contains("  }\nAlso suggest optimal crops for e-ink display:\n"));
    EXPECT_TRUE(prompt.contains("Original image is 300x400 pixels.\n}\n\nE-ink displays"));
    EXPECT_TRUE(prompt.endsWith("Be specific with slider recommendations based on what you see in this exact image."));
    EXPECT_EQ(content[1]["type"], "image_url");
    EXPECT_EQ(content[1]["image_url"]["detail"], "low");
    const std::string url = content[1]["image_url"]["url"];
    const std::string prefix = "data:image/jpeg;base64,";
    // rfind() with position 0 can match only at the very start, which makes this a "starts with"
    // check. It has to hold before the prefix is cut off below.
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    const QImage sent =
        QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(url.substr(prefix.size()))), "JPG");
    // Small photos are enlarged: the longer side goes from 400 to 512, a factor of 1.28, and 300 x
    // 1.28 gives 384.
    EXPECT_EQ(sent.size(), QSize(384, 512));

    EXPECT_FALSE(logs.all().contains(kKey));
    EXPECT_TRUE(logs.all().contains("[EinkAnalysis] ✅ Complete in "));
}

TEST_F(EinkAnalysisServiceTest, SentSizeIs512OnTheLongerSide)
{
    struct Case {
        int width, height;
        QSize sent;
    };
    // The first two shrink by 0.256, so 1500 becomes 384 on either side. The square is enlarged on
    // both sides. The last one checks rounding: 30 x 512 / 90 is 170.67, sent as 171.
    const Case cases[] = {
        {1500, 2000, {384, 512}}, {2000, 1500, {512, 384}}, {100, 100, {512, 512}}, {90, 30, {512, 171}}};
    peer.answer("POST", "/v1/chat/completions", HttpAnswer::json(chatAnswer(dumpJson(kAnalysis))));
    int n = 0;
    for (const Case& c : cases) {
        // Each round needs an id of its own. With a repeated one the answer would come from the
        // cache, and lastRequest() would still hold the photo of the round before.
        ASSERT_TRUE(runTask(service.analyzeImage(encodedImage(c.width, c.height, "JPG"), QString::number(n++))));
        const Json body = *parseJson(peer.lastRequest().body);
        const std::string url = body["messages"][0]["content"][1]["image_url"]["url"];
        // 23 is the length of "data:image/jpeg;base64,", the prefix checked in the first test; the
        // Base64 text starts right after it.
        const QImage sent = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(url.substr(23))), "JPG");
        EXPECT_EQ(sent.size(), c.sent) << c.width << "x" << c.height;
    }
}

// The photo goes upright, as the panel processing turns it, so the crop it
// gets back lies on the same picture; PNG and WebP carry the turn in a chunk Qt leaves alone.
TEST_F(EinkAnalysisServiceTest, TurnedPhotosAreSentUpright)
{
    // Stored lying on its side. Orientations 6 and 8 are both quarter turns, so upright it is
    // 1500x2000 and goes out as 384x512; a photo sent without the turn would arrive as 512x384.
    QImage stored(2000, 1500, QImage::Format_RGB32);
    stored.fill(QColor(200, 80, 40));
    peer.answer("POST", "/v1/chat/completions", HttpAnswer::json(chatAnswer(dumpJson(kAnalysis))));
    const std::pair<const char*, QByteArray> photos[] = {{"jpeg", test::jpegWithOrientation(stored, 6)},
                                                         {"png", test::pngOrWebpWithOrientation(stored, 6, "png")},
                                                         {"webp", test::pngOrWebpWithOrientation(stored, 8, "webp")}};
    for (const auto& [format, bytes] : photos) {
        // The format name doubles as the cache id, so each of the three photos makes its own
        // request.
        ASSERT_TRUE(runTask(service.analyzeImage(bytes, format)));
        const Json body = *parseJson(peer.lastRequest().body);
        const std::string url = body["messages"][0]["content"][1]["image_url"]["url"];
        const QImage sent = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(url.substr(23))), "JPG");
        EXPECT_EQ(sent.size(), QSize(384, 512)) << format;
    }
}

// A panorama past Qt's default 256 MB decode limit, which the panel processing takes.
TEST_F(EinkAnalysisServiceTest, LargePanoramaIsAnalysedToo)
{
    peer.answer("POST", "/v1/chat/completions", HttpAnswer::json(chatAnswer(dumpJson(kAnalysis))));
    // At four bytes a pixel, 12000 x 5800 takes 278,400,000 bytes, about 265 MB, just past the
    // limit. Handling a picture of this size is slow, hence the longer limit for runTask().
    ASSERT_TRUE(runTask(service.analyzeImage(encodedImage(12000, 5800, "JPG"), "pano"), 60000));
    const Json body = *parseJson(peer.lastRequest().body);
    const std::string url = body["messages"][0]["content"][1]["image_url"]["url"];
    const QImage sent = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(url.substr(23))), "JPG");
    // 5800 x 512 / 12000 is 247.47, rounded down to 247.
    EXPECT_EQ(sent.size(), QSize(512, 247));
}

// The width and height of the photo are left out of the call, and with them go both the request
// for crops and the line that states the size.
TEST_F(EinkAnalysisServiceTest, PromptWithoutSizeHasNoCropBlock)
{
    peer.answer("POST", "/v1/chat/completions", HttpAnswer::json(chatAnswer(dumpJson(kAnalysis))));
    ASSERT_TRUE(runTask(service.analyzeImage(encodedImage(20, 20), "a")));
    const Json body = *parseJson(peer.lastRequest().body);
    const QString prompt = QString::fromStdString(body["messages"][0]["content"][0]["text"].get<std::string>());
    EXPECT_FALSE(prompt.contains("Also suggest optimal crops"));
    EXPECT_FALSE(prompt.contains("Original image is"));
    // Shows that the text closes up properly where the block was left out: the brace that ends the
    // JSON sample follows the last section directly.
    EXPECT_TRUE(prompt.contains("\"apply_auto_levels\": true/false\n  }\n}\n\nE-ink displays"));
}

TEST_F(EinkAnalysisServiceTest, SecondCallWithSameKeyIsServedFromCacheAndFailuresAreNot)
{
    // Used up by the first call; the standing answer set next serves the calls after it.
    peer.answerOnce("POST", "/v1/chat/completions", HttpAnswer::text("overloaded", 503));
    peer.answer("POST", "/v1/chat/completions", HttpAnswer::json(chatAnswer(dumpJson(kAnalysis))));
    EXPECT_FALSE(runTask(service.analyzeImage(encodedImage(20, 20), "same")));
    EXPECT_TRUE(logs.all().contains("[EinkAnalysis] ❌ API error: 503 - overloaded"));
    EXPECT_EQ(service.lastFailure(), "the AI service answered with status 503");
    EXPECT_TRUE(runTask(service.analyzeImage(encodedImage(20, 20), "same")));
    // A success empties the reason, so the text of an earlier failure doesn't linger.
    EXPECT_EQ(service.lastFailure(), "");
    EXPECT_TRUE(runTask(service.analyzeImage(encodedImage(20, 20), "same")));
    // One request for the failure and one for the success; the third call reaches nobody. Had the
    // failure been cached, the second call would have given no analysis either.
    EXPECT_EQ(peer.requestCount(), 2);
    EXPECT_TRUE(logs.all().contains("[EinkAnalysis] Cache hit for same"));
}

TEST_F(EinkAnalysisServiceTest, BadAnswersGiveNoneWithTheirLogLineAndAReasonForTheUser)
{
    struct Case {
        const char* name;
        HttpAnswer answer;
        const char* logged;
        const char* reason; // how lastFailure() begins
    };
    // Only the beginning can be compared, as the detail after the bracket differs from case to
    // case.
    const char* unreadable = "the AI service's answer could not be read (";
    // The split between the two kinds of failure is finer than it looks. An empty list of choices
    // counts as unreadable, like broken JSON, while null choices or a choice without a message is
    // logged as an API error even though the status is 200, and the user is told that no analysis
    // was sent.
    const Case cases[] = {
        {"content not JSON", HttpAnswer::json(chatAnswer("not json {")), "❌ Analysis failed: ", unreadable},
        {"content a JSON list", HttpAnswer::json(chatAnswer("[1,2]")), "❌ Analysis failed: ", unreadable},
        {"content not text", HttpAnswer::json(chatAnswer(42)), "❌ Analysis failed: ", unreadable},
        {"empty choices", HttpAnswer::json(R"({"choices":[]})"), "❌ Analysis failed: ", unreadable},
        {"body not JSON", HttpAnswer::json("<html>"), "❌ Analysis failed: ", unreadable},
        {"no message", HttpAnswer::json(R"({"choices":[{}]})"), "❌ API error: 200 - ",
         "the AI service sent no analysis"},
        {"null choices", HttpAnswer::json(R"({"choices":null})"), "❌ API error: 200 - {\"choices\":null}",
         "the AI service sent no analysis"},
        {"unauthorised", HttpAnswer::json(R"({"error":"bad key"})", 401), "❌ API error: 401 - {\"error\":\"bad key\"}",
         "the AI service answered with status 401"},
        {"connection dropped",
         [] {
             // The lambda is called on the spot, because a table row needs an expression and this
             // answer is made by setting a field.
             HttpAnswer a;
             a.dropConnection = true;
             return a;
         }(),
         "❌ Analysis failed: ", "the AI service could not be reached ("},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A dropped connection may be retried once by the client: drop every try.
        if (c.answer.dropConnection)
            peer.answer("POST", "/v1/chat/completions", c.answer);
        else
            peer.answerOnce("POST", "/v1/chat/completions", c.answer);
        // Several rows expect the same log text, so lines left from an earlier row would let a
        // later one pass without logging anything.
        logs.lines.clear();
        EXPECT_FALSE(runTask(service.analyzeImage(encodedImage(20, 20), QString::number(n++)))) << c.name;
        EXPECT_TRUE(logs.all().contains(QString::fromUtf8(c.logged))) << c.name << ": " << logs.all().toStdString();
        EXPECT_FALSE(logs.all().contains(kKey)) << c.name;
        EXPECT_TRUE(service.lastFailure().startsWith(QString::fromUtf8(c.reason)))
            << c.name << ": " << service.lastFailure().toStdString();
    }

    // Nothing listening at the address at all.
    peer.stop();
    // A refused connection has to give the user the same reason as one dropped halfway.
    EXPECT_FALSE(runTask(service.analyzeImage(encodedImage(20, 20), QStringLiteral("closed"))));
    EXPECT_TRUE(service.lastFailure().startsWith(QStringLiteral("the AI service could not be reached (")))
        << service.lastFailure().toStdString();
}

TEST_F(EinkAnalysisServiceTest, NoKeyOrUndecodablePhotoSendsNothing)
{
    // An empty key counts as no key: the service reports itself unavailable and stops before
    // sending in both cases.
    for (const auto& key : {std::optional<QString>{}, std::optional<QString>{QString()}}) {
        EinkAnalysisService keyless(withKey(key), peer.baseUrl(), 5000);
        EXPECT_FALSE(keyless.isAvailable());
        EXPECT_FALSE(runTask(keyless.analyzeImage(encodedImage(20, 20), "k")));
        EXPECT_EQ(keyless.lastFailure(), "no OpenAI API key is set");
    }
    EXPECT_TRUE(logs.all().contains("[EinkAnalysis] No OpenAI API key configured"));
    EXPECT_TRUE(service.isAvailable());
    EXPECT_FALSE(runTask(service.analyzeImage("not a picture", "k")));
    EXPECT_EQ(service.lastFailure(), "the photo could not be read");
    EXPECT_TRUE(logs.all().contains("[EinkAnalysis] ❌ Analysis failed: Failed to decode image"));
    // Covers the keyless calls and the unreadable photo together, since all of them use this peer.
    // The photo is therefore decoded before any request is made.
    EXPECT_EQ(peer.requestCount(), 0);
}

TEST_F(EinkAnalysisServiceTest, ARedirectToAnotherHostGetsNoKeyAndNoAnalysis)
{
    TestHttpPeer elsewhere;
    // The other host would give a perfectly good analysis, so a client that followed the redirect
    // would return one and fail the first check below. Status 307 asks for the same method and
    // body again, which means the whole POST would be repeated there.
    elsewhere.setFallback(HttpAnswer::json(chatAnswer(dumpJson(kAnalysis))));
    peer.answer("POST", "/v1/chat/completions",
                HttpAnswer::text("", 307).withHeader("Location", elsewhere.url("/v1/chat/completions").toEncoded()));
    EXPECT_FALSE(runTask(service.analyzeImage(encodedImage(300, 400), "img-1", 300, 400)));
    EXPECT_EQ(elsewhere.requestCount(), 0) << "the key went to another host";
}

} // namespace
} // namespace tavelo
