/*
 * Exercises the picture enhancement client against local servers, from the photo and orientation
 * passed in to the picture or failure message that comes back. Most tests script an answer on the
 * fixture's peer, run enhanceImage() to its end and then look at the EnhancementResult, the last
 * recorded request and the logs. The timeout tests further down build their own servers and
 * services, as they need other limits and answers that stall or never finish. Failures are
 * expected to arrive as a message in the result, and the key must appear neither in the logs nor
 * at another host.
 */
#include "tavelo_shared/services/gemini_enhancement_service.h"

#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tests/support/endless_answer_server.h"
#include "tests/support/log_recorder.h"
#include "tests/support/oriented_photos.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/test_images.h"
#include "tests/support/trickling_server.h"

#include <QImage>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

const QString kKey = QStringLiteral("AIza-test-secret-456");
// The path alone, with no query: the first test compares it with the recorded path and separately
// requires the query to be empty.
const QString kPath = QStringLiteral("/v1beta/models/gemini-3-pro-image-preview:generateContent");

QByteArray encodedImage(int width, int height, const char* format = "PNG")
{
    return testing::flatPhotoBytes(width, height, QColor(30, 120, 200), format);
}

// The optional lets a test pass no key or an empty one, which the service has to treat alike.
AiCredentials withKey(std::optional<QString> key)
{
    AiCredentials credentials;
    credentials.geminiApiKey = key;
    return credentials;
}

// Puts the parts into a single candidate. The finish reason can be changed to stand for a blocked
// generation, where the parts hold no picture.
QByteArray candidateAnswer(const Json& parts, const char* finishReason = "STOP")
{
    Json candidate = {{"content", {{"parts", parts}}}, {"finishReason", finishReason}};
    return dumpJsonBytes(Json{{"candidates", Json::array({candidate})}});
}

class GeminiEnhancementServiceTest : public ::testing::Test
{
protected:
    // Has to come before the service, which is given its address while the fixture is being built.
    TestHttpPeer peer;
    testing::LogRecorder logs;
    GeminiEnhancementService service{withKey(kKey), peer.baseUrl(), 5000};
    // The picture the peer sends back. Its size differs from the photos sent in, so the 12x16 in
    // the log line can only be that of the result.
    const QByteArray returned = encodedImage(12, 16);

    // Parses the latest request afresh on each call, so in a test with several runs the helpers
    // below describe the run that finished last. In the parts list the prompt is entry 0 and the
    // photo entry 1.
    Json sentBody() const { return *parseJson(peer.lastRequest().body); }
    QByteArray sentData() const
    {
        return QByteArray::fromBase64(
            QByteArray::fromStdString(sentBody()["contents"][0]["parts"][1]["inlineData"]["data"].get<std::string>()));
    }
    QString sentPrompt() const
    {
        return QString::fromStdString(sentBody()["contents"][0]["parts"][0]["text"].get<std::string>());
    }
};

TEST_F(GeminiEnhancementServiceTest, RequestCarriesKeyInHeaderAndFixedBody)
{
    peer.answer("POST", kPath,
                HttpAnswer::json(candidateAnswer(Json::array({Json{
                    {"inlineData", {{"mimeType", "image/png"}, {"data", returned.toBase64().toStdString()}}}}}))));
    // A PNG well below 2048 on both sides, so it needs no scaling and the bytes sent can be
    // compared with it directly further down.
    const QByteArray photo = encodedImage(1000, 800);
    const EnhancementResult result = runTask(service.enhanceImage(photo, "portrait"));

    ASSERT_TRUE(result.success) << result.message.value_or("").toStdString();
    EXPECT_EQ(result.imageBytes, returned);
    EXPECT_FALSE(result.message);

    const RecordedRequest& request = peer.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, kPath);
    EXPECT_TRUE(request.query.isEmpty()) << "the key never travels in the address";
    EXPECT_EQ(request.header("x-goog-api-key"), kKey.toUtf8());
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const Json body = sentBody();
    // Comparing the dumped text pins the whole object, including the order of its fields, and
    // would also catch a field added by accident.
    EXPECT_EQ(
        dumpJson(body["generationConfig"]),
        R"({"responseModalities":["TEXT","IMAGE"],"temperature":0,"imageConfig":{"aspectRatio":"3:4","imageSize":"2K"}})");
    EXPECT_EQ(body.begin().key(), "contents");
    EXPECT_EQ(body["contents"][0]["parts"][1]["inlineData"]["mimeType"], "image/png");
    EXPECT_EQ(sentData(), photo);
    const QString prompt = sentPrompt();
    EXPECT_TRUE(prompt.startsWith("CRITICAL: This is a REFERENCE-LOCKED edit."));
    // The custom instructions go in exactly between these two sentences. Here none were given, so
    // the two must follow each other with a single line break.
    EXPECT_TRUE(prompt.contains("The HUE channel must remain UNTOUCHED.\nOUTPUT: Return ONLY"));
    EXPECT_TRUE(prompt.contains("clarity +80. Output as 1200x1600 portrait image. SAFETY REQUIREMENT:"));
    EXPECT_FALSE(prompt.contains("USER'S CUSTOM INSTRUCTIONS"));
    EXPECT_FALSE(logs.all().contains(kKey));
    EXPECT_TRUE(logs.all().contains("[GeminiEnhancement] ✅ Complete in "));
    EXPECT_TRUE(logs.all().contains(" bytes, 12x16"));
}

TEST_F(GeminiEnhancementServiceTest, SentBytesAndMediaType)
{
    struct Case {
        const char* name;
        QByteArray photo;
        QSize sentSize;
        const char* mime;
        bool unchanged;
    };
    // The length is passed because the header holds zero bytes, at which a plain C string would
    // end: 8 bytes of RIFF header and 12 of text make 20. Nothing in it can be decoded, so its
    // media type has to come from the header bytes.
    const QByteArray webp("RIFF\x10\0\0\0"
                          "WEBPVP8 junk",
                          20);
    // Turned upright this is 1575x2100, too tall by 52, and scaling by 2048 / 2100 gives the
    // expected 1536x2048.
    QImage wide(2100, 1575, QImage::Format_RGB32);
    wide.fill(QColor(30, 90, 160));
    // 2048 is the limit for the longer side and still passes unchanged. Above it the photo is
    // scaled and sent as JPEG: 1000x2200 becomes 931 wide, from 1000 x 2048 / 2200 = 930.9. Bytes
    // that can't be decoded go out as they are, declared as JPEG unless the header says otherwise.
    // The HEIC literal is split after \x18 because the f of "ftyp" is a hex digit and would be
    // read as part of the escape.
    const Case cases[] = {
        {"large photo scaled to 2048 as JPEG", encodedImage(2100, 1575), {2048, 1536}, "image/jpeg", false},
        {"tall photo scaled to 2048 high", encodedImage(1000, 2200), {931, 2048}, "image/jpeg", false},
        {"PNG turned by its EXIF chunk sent upright",
         test::pngOrWebpWithOrientation(wide, 6, "png"),
         {1536, 2048},
         "image/jpeg",
         false},
        {"2048 x 1536 goes byte for byte", encodedImage(2048, 1536), {}, "image/png", true},
        {"undecodable HEIC goes as given, declared JPEG",
         QByteArray("\0\0\0\x18"
                    "ftypheic",
                    12)
             + "rest",
         {},
         "image/jpeg",
         true},
        {"WebP header", webp, {}, "image/webp", true},
        {"two bytes", QByteArray("ab"), {}, "image/jpeg", true},
    };
    // The answer uses the inline_data spelling and gives no media type; both have to be accepted.
    peer.answer("POST", kPath,
                HttpAnswer::json(candidateAnswer(
                    Json::array({Json{{"inline_data", {{"data", returned.toBase64().toStdString()}}}}}))));
    for (const Case& c : cases) {
        const EnhancementResult result = runTask(service.enhanceImage(c.photo, "portrait"));
        EXPECT_TRUE(result.success) << c.name;
        EXPECT_EQ(sentBody()["contents"][0]["parts"][1]["inlineData"]["mimeType"], c.mime) << c.name;
        // Unchanged rows compare the bytes and leave sentSize empty. The others were encoded anew,
        // so only the size of the decoded picture can be foretold.
        if (c.unchanged) {
            EXPECT_EQ(sentData(), c.photo) << c.name;
        } else {
            const QImage sent = QImage::fromData(sentData(), "JPG");
            EXPECT_EQ(sent.size(), c.sentSize) << c.name;
        }
    }
    EXPECT_TRUE(logs.all().contains("[GeminiEnhancement] Resizing 2100x1575 → 2048x1536"));
}

// A panorama past Qt's default 256 MB decode limit is scaled down like any large photo.
TEST_F(GeminiEnhancementServiceTest, LargePanoramaIsScaledDown)
{
    peer.answer("POST", kPath,
                HttpAnswer::json(candidateAnswer(
                    Json::array({Json{{"inlineData", {{"data", returned.toBase64().toStdString()}}}}}))));
    ASSERT_TRUE(runTask(service.enhanceImage(encodedImage(12000, 5800, "JPG"), "landscape"), 60000).success);
    // 5800 x 2048 / 12000 is 989.87, rounded to 990.
    EXPECT_EQ(QImage::fromData(sentData(), "JPG").size(), QSize(2048, 990));
}

TEST_F(GeminiEnhancementServiceTest, OrientationAndCustomInstructionsShapeThePrompt)
{
    peer.answer("POST", kPath,
                HttpAnswer::json(candidateAnswer(
                    Json::array({Json{{"inlineData", {{"data", returned.toBase64().toStdString()}}}}}))));
    // The capital L checks that the orientation is matched without regard to case, while the
    // prompt repeats it as given. A null QString for the instructions counts as none.
    ASSERT_TRUE(runTask(service.enhanceImage(encodedImage(8, 8), "Landscape", QString())).success);
    EXPECT_EQ(sentBody()["generationConfig"]["imageConfig"]["aspectRatio"], "4:3");
    EXPECT_TRUE(sentPrompt().contains("Output as 1600x1200 Landscape image. "));
    EXPECT_FALSE(sentPrompt().contains("USER'S CUSTOM INSTRUCTIONS"));

    // An orientation that is neither portrait nor landscape falls back to the portrait shape, 3:4
    // and 1200x1600, though its name still appears in the prompt.
    ASSERT_TRUE(
        runTask(service.enhanceImage(encodedImage(8, 8), "square", QStringLiteral("make the sky bluer"))).success);
    EXPECT_EQ(sentBody()["generationConfig"]["imageConfig"]["aspectRatio"], "3:4");
    const QString prompt = sentPrompt();
    // The user's words are quoted inside their own section, placed after the fixed rules and
    // before the output instruction; the two checks cover the joints at either end.
    EXPECT_TRUE(prompt.contains(
        "UNTOUCHED.\n=== USER'S CUSTOM INSTRUCTIONS ===\nThe user has requested: \"make the sky bluer\"\n\nFollow the user's instructions."));
    EXPECT_TRUE(prompt.contains("unless the user says otherwise.\n\nOUTPUT: Return ONLY"));
    EXPECT_TRUE(prompt.contains("Output as 1200x1600 square image. "));
}

TEST_F(GeminiEnhancementServiceTest, ImagePartIsTakenAfterATextPart)
{
    // The picture isn't the first part here, so a reader that looked only at entry 0 would report
    // that there is no image.
    const Json parts =
        Json::array({Json{{"text", "Here you go"}},
                     Json{{"inline_data", {{"mime_type", "image/png"}, {"data", returned.toBase64().toStdString()}}}}});
    peer.answer("POST", kPath, HttpAnswer::json(candidateAnswer(parts)));
    const EnhancementResult result = runTask(service.enhanceImage(encodedImage(8, 8), "portrait"));
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.imageBytes, returned);
}

TEST_F(GeminiEnhancementServiceTest, FailuresCarryTheirMessage)
{
    const QString noImage = QStringLiteral("No image in response - model may not support image generation");
    const Json textOnly = Json::array({Json{{"text", "I cannot"}}});
    // Kept out of the table because the message for a lost connection isn't fixed; the check after
    // the loop asks only that there is one.
    HttpAnswer dropped;
    dropped.dropConnection = true;
    struct Case {
        const char* name;
        HttpAnswer answer;
        QString message;
    };
    // The rows with picture data fail one step after another: data that isn't text, text that
    // isn't Base64, and valid Base64 that holds no picture. A finish reason other than STOP is
    // reported in place of the general message about a missing image. When the service echoes the
    // key, it must be replaced by *** before the text reaches the result.
    const Case cases[] = {
        {"blocked", HttpAnswer::json(candidateAnswer(textOnly, "IMAGE_SAFETY")), "Generation blocked: IMAGE_SAFETY"},
        {"stopped without image", HttpAnswer::json(candidateAnswer(textOnly, "STOP")), noImage},
        {"no candidates", HttpAnswer::json(R"({"promptFeedback":{}})"), noImage},
        {"error object", HttpAnswer::json(R"({"error":{"message":"quota exceeded"}})"), "quota exceeded"},
        {"error without message", HttpAnswer::json(R"({"error":{}})"), "Unknown error"},
        {"status 400", HttpAnswer::json(R"({"error":"bad"})", 400), R"(API error: 400 - {"error":"bad"})"},
        {"status echoing the key", HttpAnswer::text("key " + kKey.toUtf8() + " invalid", 403),
         "API error: 403 - key *** invalid"},
        {"malformed JSON", HttpAnswer::json("{oops"), "Response is not a JSON object"},
        {"data not text", HttpAnswer::json(candidateAnswer(Json::array({Json{{"inlineData", {{"data", 5}}}}}))),
         "Image data is not text"},
        {"data not Base64", HttpAnswer::json(candidateAnswer(Json::array({Json{{"inlineData", {{"data", "@@@!"}}}}}))),
         "Image data is not valid Base64"},
        {"data not a picture",
         HttpAnswer::json(candidateAnswer(Json::array({Json{{"inlineData", {{"data", "aGVsbG8="}}}}}))),
         "Returned image could not be decoded"},
    };
    for (const Case& c : cases) {
        peer.answerOnce("POST", kPath, c.answer);
        const EnhancementResult result = runTask(service.enhanceImage(encodedImage(8, 8), "portrait"));
        EXPECT_FALSE(result.success) << c.name;
        EXPECT_FALSE(result.imageBytes) << c.name;
        EXPECT_EQ(result.message.value_or("<none>"), c.message) << c.name;
    }
    peer.answer("POST", kPath, dropped); // every retry dropped too
    const EnhancementResult lost = runTask(service.enhanceImage(encodedImage(8, 8), "portrait"));
    EXPECT_FALSE(lost.success);
    EXPECT_TRUE(lost.message && !lost.message->isEmpty());
    // Looks back over all the rows at once, including the 403 that echoed the key, so masking has
    // to cover the log as well as the result.
    EXPECT_FALSE(logs.all().contains(kKey));
    EXPECT_TRUE(logs.all().contains("[GeminiEnhancement] Finish reason: IMAGE_SAFETY"));
    EXPECT_TRUE(logs.all().contains("[GeminiEnhancement] ❌ Enhancement failed: "));
    EXPECT_TRUE(logs.all().contains("[GeminiEnhancement] ❌ API error: 400"));
}

TEST_F(GeminiEnhancementServiceTest, NoKeySendsNothing)
{
    for (const auto& key : {std::optional<QString>{}, std::optional<QString>{QString()}}) {
        GeminiEnhancementService keyless(withKey(key), peer.baseUrl(), 5000);
        EXPECT_FALSE(keyless.isAvailable());
        const EnhancementResult result = runTask(keyless.enhanceImage(encodedImage(8, 8), "portrait"));
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, QStringLiteral("No Gemini API key configured"));
    }
    EXPECT_EQ(peer.requestCount(), 0);
    // The missing key is reported through the result alone; not a single line is logged for it.
    EXPECT_TRUE(logs.lines.isEmpty());
}

} // namespace
} // namespace tavelo

namespace tavelo {
namespace {

// The helpers and kKey come from the unnamed namespace above, which is the same one when reopened
// within a source file. The peer waits 3000 ms against a limit of 200, so the client gives up long
// before an answer exists, and the message names the limit that was set.
TEST(AiClientTimeouts, SilentServiceFailsAfterTheTransferTimeout)
{
    TestHttpPeer peer;
    peer.setFallback(HttpAnswer::json("{}").withDelay(3000));
    GeminiEnhancementService gemini(withKey(kKey), peer.baseUrl(), 200);
    const EnhancementResult result = runTask(gemini.enhanceImage(encodedImage(8, 8), "portrait"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, QStringLiteral("No answer within 200 ms"));
}

TEST(AiClientTimeouts, AnAnswerThatNeverEndsFailsAtItsCap)
{
    testing::EndlessAnswerServer endless;
    // The time limit is set far off at 60 seconds so that the size cap is what ends the call.
    GeminiEnhancementService gemini(withKey(kKey), QUrl(endless.base()), 60000);
    const EnhancementResult result = runTask(gemini.enhanceImage(encodedImage(8, 8), "portrait"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, QStringLiteral("The answer is larger than 64 MB"));
    // The right message isn't enough: the client must also stop taking data at the cap, not read
    // on and complain afterwards.
    EXPECT_TRUE(endless.tookNoMoreThan(kPictureAnswerLimit)) << endless.taken();
}

// Data that keeps arriving in small pieces must not put off the deadline, so the limit has to
// cover the answer as a whole and not merely the silence between pieces. The 3000 given to
// runTask() leaves room for the 200 ms limit to strike first.
TEST(AiClientTimeouts, TrickledAnswerFailsWithinTheTransferTimeout)
{
    testing::TricklingServer trickling("{");
    GeminiEnhancementService gemini(withKey(kKey), QUrl(trickling.base()), 200);
    const EnhancementResult result = runTask(gemini.enhanceImage(encodedImage(8, 8), "portrait"), 3000);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, QStringLiteral("No answer within 200 ms"));
}

TEST_F(GeminiEnhancementServiceTest, ARedirectToAnotherHostGetsNoKey)
{
    TestHttpPeer elsewhere;
    // A complete, valid picture waits at the other host, so following the redirect would turn the
    // result into a success and fail the test even before the requests are counted.
    elsewhere.setFallback(HttpAnswer::json(candidateAnswer(Json::array(
        {Json{{"inlineData", {{"mimeType", "image/png"}, {"data", returned.toBase64().toStdString()}}}}}))));
    peer.answer("POST", kPath, HttpAnswer::text("", 307).withHeader("Location", elsewhere.url(kPath).toEncoded()));
    const EnhancementResult result = runTask(service.enhanceImage(encodedImage(100, 80), "portrait"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(elsewhere.requestCount(), 0) << "the key went to another host";
}

} // namespace
} // namespace tavelo
