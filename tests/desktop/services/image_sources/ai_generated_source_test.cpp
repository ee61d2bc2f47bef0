/*
 * Tests an image source that asks an image service for a picture and remembers each success as a
 * history entry. The fixture connects the source to a local HTTP peer and a clock moved by hand; a
 * test registers an answer, fetches an entry, then checks the recorded request or the list from
 * getImages. The entry decides the path: with a remote address the picture is downloaded, without
 * one a new picture is generated. A key has to be configured before a generation. The tests
 * outside the fixture build their own source to set a time limit or to start from the defaults.
 */
#include "tests/support/image_sources_test_support.h"

#include "tavelo_desktop/services/image_sources/ai_generated_source.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tests/support/endless_answer_server.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/trickling_server.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

const QString kKey = QStringLiteral("sk-test-secret-123");
const QString kGenerations = QStringLiteral("/v1/images/generations");

using testing::failureOf;

// No remoteUrl is set, and that absence sends fetchImageBytes down the generating path. Tests that
// want a download add an address to the copy returned here.
TaveloImageInfo standingEntry()
{
    TaveloImageInfo image;
    image.id = QStringLiteral("generate_new");
    image.source = QStringLiteral("ai_generated");
    return image;
}

// Wraps the bytes the way the source expects them from the service: "PNG" becomes
// {"created":1,"data":[{"b64_json":"UE5H"}]}. Tests compare the fetched result with the plain
// bytes, so the source has to undo the base64.
QByteArray generated(const QByteArray& png)
{
    return dumpJsonBytes(Json{{"created", 1}, {"data", Json::array({{{"b64_json", png.toBase64().toStdString()}}})}});
}

class AIGeneratedSourceTest : public ::testing::Test
{
protected:
    AIGeneratedSourceTest()
    {
        AIGeneratedSource::Options options;
        options.apiHost = peer.baseUrl();
        options.transferTimeoutMs = 5000;
        options.clock = &clock;
        source = std::make_unique<AIGeneratedSource>(options);
        // Only key and prompt are given; size and provider keep their defaults, which the exact
        // request body in the first test relies on.
        runTask(source->configure({{"api_key", kKey.toStdString()}, {"prompt", "A red fox"}}));
    }

    TestHttpPeer peer;
    // Declared before source because members are destroyed in reverse order: the source was given
    // a pointer to this clock, so it has to go first. The start value, in milliseconds, reappears
    // in the history ids.
    FakeClock clock{QDateTime::fromMSecsSinceEpoch(1735732800000)};
    std::unique_ptr<AIGeneratedSource> source;
};

TEST_F(AIGeneratedSourceTest, GeneratesThroughTheImageServiceAndRemembersIt)
{
    peer.answer("POST", kGenerations, HttpAnswer::json(generated("PNG-BYTES")));
    EXPECT_EQ(runTask(source->fetchImageBytes(standingEntry())), "PNG-BYTES");

    const RecordedRequest& sent = peer.lastRequest();
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + kKey.toUtf8());
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    // Compared as text, so the order of the fields counts as well as their values. The configured
    // style is not among the fields sent.
    EXPECT_EQ(
        sent.body,
        R"({"model":"gpt-image-1","prompt":"A red fox","n":1,"size":"1536x1024","quality":"high","output_format":"png"})");

    const QList<TaveloImageInfo> images = runTask(source->getImages());
    ASSERT_EQ(images.size(), 2);
    EXPECT_EQ(images[0].id, QStringLiteral("generate_new"));
    EXPECT_EQ(images[0].description, QStringLiteral("Generate new image"));
    EXPECT_FALSE(images[0].createdAt);
    // The id is "ai_" followed by the clock's milliseconds. The clock has not moved since the
    // fixture set it, so the start value appears unchanged.
    EXPECT_EQ(images[1].id, QStringLiteral("ai_1735732800000"));
    EXPECT_EQ(images[1].source, QStringLiteral("ai_generated"));
    EXPECT_EQ(images[1].description, QStringLiteral("A red fox"));
    EXPECT_EQ(images[1].createdAt, clock.now());
    // With neither path nor address in it, a history entry gives fetchImageBytes nothing to load,
    // which is why fetching one generates again.
    for (const TaveloImageInfo& image : images)
        EXPECT_FALSE(image.localPath || image.remoteUrl || image.thumbnailUrl || image.burstGroupId);
}

TEST_F(AIGeneratedSourceTest, HistoryKeepsTheTenNewestAndAnEntryGeneratesAnew)
{
    peer.answer("POST", kGenerations, HttpAnswer::json(generated("PNG")));
    for (int i = 0; i < 12; ++i) {
        // Moving the clock before each fetch gives twelve different ids, from ai_1735732801000 to
        // ai_1735732812000. Keeping ten drops the first two, so ai_1735732803000 is the oldest
        // left.
        clock.advanceMs(1000);
        runTask(source->fetchImageBytes(standingEntry()));
    }
    QList<TaveloImageInfo> images = runTask(source->getImages());
    ASSERT_EQ(images.size(), 11);
    EXPECT_EQ(images[0].id, QStringLiteral("generate_new"));
    EXPECT_EQ(images[1].id, QStringLiteral("ai_1735732812000"));
    EXPECT_EQ(images[10].id, QStringLiteral("ai_1735732803000"));

    // A history entry does not give back its picture: a new one is made with today's prompt.
    runTask(source->configure({{"api_key", kKey.toStdString()}, {"prompt", "A blue heron"}}));
    clock.advanceMs(1000);
    // Only the recorded requests are dropped. The answer registered above still serves the next
    // fetch, and the count of 1 covers that fetch alone.
    peer.clearRequests();
    // Index 5 is ai_1735732808000. Fetching it puts a new entry at index 1 and pushes out the
    // oldest, so the size stays 11: ten from the history plus the standing one.
    runTask(source->fetchImageBytes(images[5]));
    ASSERT_EQ(peer.requestCount(), 1);
    EXPECT_EQ(parseJson(peer.lastRequest().body)->at("prompt"), "A blue heron");
    images = runTask(source->getImages());
    EXPECT_EQ(images[1].description, QStringLiteral("A blue heron"));
    EXPECT_EQ(images.size(), 11);

    // Disconnecting drops the history along with the key; the one entry left is the standing one.
    runTask(source->disconnect());
    EXPECT_FALSE(source->isConfigured());
    EXPECT_EQ(runTask(source->getImages()).size(), 1);
}

TEST_F(AIGeneratedSourceTest, FailuresCarryTheServiceMessageButNeverTheKey)
{
    struct Case {
        const char* name;
        HttpAnswer answer;
        QString message;
    };
    // The text comes from error.message when the answer has it, otherwise from the raw body. The
    // key is replaced by *** wherever the service repeats it in that message. The last row sets no
    // error status: an empty data array has to fail as well.
    const Case cases[] = {
        {"error object", HttpAnswer::json(R"({"error":{"message":"Billing hard limit reached","code":null}})", 400),
         "GPT Image error: Billing hard limit reached"},
        {"no error object", HttpAnswer::json(R"({"detail":"busy"})", 503), R"(GPT Image error: {"detail":"busy"})"},
        {"not JSON", HttpAnswer::text("Bad gateway", 502), "GPT Image error: Bad gateway"},
        {"key echoed",
         HttpAnswer::json(R"({"error":{"message":"Incorrect API key provided: sk-test-secret-123"}})", 401),
         "GPT Image error: Incorrect API key provided: ***"},
        {"no picture", HttpAnswer::json(R"({"data":[]})"), "GPT Image error: the answer holds no picture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.answerOnce("POST", kGenerations, c.answer);
        EXPECT_EQ(failureOf(source->fetchImageBytes(standingEntry())), c.message);
    }
    EXPECT_EQ(runTask(source->getImages()).size(), 1) << "failures add no history";

    // These two providers fail before anything is sent, which the request count at the end of the
    // test confirms.
    runTask(source->configure({{"api_key", kKey.toStdString()}, {"provider", "midjourney"}}));
    EXPECT_TRUE(
        failureOf(source->fetchImageBytes(standingEntry()))
            .startsWith(QStringLiteral("Midjourney integration requires a third-party proxy API. Consider using ")));
    runTask(source->configure({{"api_key", kKey.toStdString()}, {"provider", "stability"}}));
    EXPECT_EQ(failureOf(source->fetchImageBytes(standingEntry())),
              QStringLiteral("Stability AI integration coming soon. API endpoint: "
                             "https://api.stability.ai/v1/generation/stable-diffusion-xl-1024-v1-0/text-to-image"));
    // An empty configuration removes the key but leaves stability selected, as ConfigurationRules
    // shows. The message is nevertheless the one about configuration, so the key is checked before
    // the provider.
    runTask(source->configure(Json::object()));
    EXPECT_EQ(failureOf(source->fetchImageBytes(standingEntry())), QStringLiteral("AI source not configured"));
    // One request for each row of the table; the three failures after it add none.
    EXPECT_EQ(peer.requestsTo(kGenerations).size(), 5);
}

TEST_F(AIGeneratedSourceTest, PictureWithAnAddressIsDownloadedWithoutTheKey)
{
    peer.answer("GET", QStringLiteral("/cached.png"), HttpAnswer::bytes("CACHED", "image/png"));
    TaveloImageInfo image = standingEntry();
    image.remoteUrl = peer.url(QStringLiteral("/cached.png")).toString();
    EXPECT_EQ(runTask(source->fetchImageBytes(image)), "CACHED");
    EXPECT_TRUE(peer.lastRequest().header("Authorization").isEmpty());

    // An HTTP address without a picture and an address that is not HTTP end in the same message.
    // Neither falls back to generating, as the last check shows.
    for (const QString& address :
         {peer.url(QStringLiteral("/missing.png")).toString(), QStringLiteral("file:///etc/passwd")}) {
        image.remoteUrl = address;
        EXPECT_EQ(failureOf(source->fetchImageBytes(image)), QStringLiteral("Failed to fetch cached image"));
    }
    EXPECT_TRUE(peer.requestsTo(kGenerations).isEmpty());
}

TEST_F(AIGeneratedSourceTest, AGenerationRedirectedToAnotherHostGetsNoKey)
{
    TestHttpPeer elsewhere;
    // The other host would answer with a good picture, so a source that followed the redirect
    // would succeed and fail both checks below.
    elsewhere.setFallback(HttpAnswer::json(generated("PNG-BYTES")));
    // Status 307 tells a client to repeat the same method and body at the new address, so
    // following it would send the whole POST there.
    peer.answer("POST", kGenerations,
                HttpAnswer::text("", 307).withHeader("Location", elsewhere.url(kGenerations).toEncoded()));
    EXPECT_FALSE(failureOf(source->fetchImageBytes(standingEntry())).isEmpty());
    EXPECT_EQ(elsewhere.requestCount(), 0) << "the key went to another host";
}

TEST(AIGeneratedSourceDownload, APictureTrickledPastTheTimeOutIsAFailureNotAShortPicture)
{
    testing::TricklingServer trickling("\x89PNG");
    AIGeneratedSource::Options options;
    options.transferTimeoutMs = 300;
    AIGeneratedSource source(options);
    runTask(source.configure({{"api_key", kKey.toStdString()}}));
    TaveloImageInfo image = standingEntry();
    image.remoteUrl = trickling.base() + QStringLiteral("/cached.png");
    // The bytes that arrive before the 300 ms limit must not be returned as a picture; running out
    // of time has to surface as an ImageSourceError.
    EXPECT_THROW(runTask(source.fetchImageBytes(image), 3000), ImageSourceError);
}

TEST(AIGeneratedSourceDownload, APictureThatNeverEndsIsAFailurePastItsCap)
{
    // With no length announced, the source cannot refuse the answer from its headers and has to
    // count the bytes as they arrive.
    testing::EndlessAnswerServer endless(testing::EndlessAnswerServer::Head::noLength, "image/png");
    AIGeneratedSource source;
    runTask(source.configure({{"api_key", kKey.toStdString()}}));
    TaveloImageInfo image = standingEntry();
    image.remoteUrl = endless.base() + QStringLiteral("/cached.png");
    EXPECT_THROW(runTask(source.fetchImageBytes(image)), ImageSourceError);
    // The exception alone would not prove that reading stopped early, so the server's own count is
    // compared with the cap.
    EXPECT_TRUE(endless.tookNoMoreThan(kPictureAnswerLimit)) << endless.taken();
}

TEST(AIGeneratedSource, ConfigurationRules)
{
    AIGeneratedSource source;
    EXPECT_FALSE(source.isConfigured());
    EXPECT_EQ(source.description(), QStringLiteral("API key not set"));
    EXPECT_EQ(dumpJson(source.getConfig()),
              R"({"api_key":"","prompt":"A serene landscape photograph, professional quality","style":"natural",)"
              R"("size":"1536x1024","provider":"openai"})");

    runTask(source.configure({{"api_key", "k"}, {"style", "vivid"}, {"size", "1024x1024"}, {"provider", "stability"}}));
    EXPECT_EQ(source.description(), QStringLiteral("Stability AI"));

    // Only a prompt: the key goes, style, size and provider stay.
    runTask(source.configure({{"prompt", "Mountains"}}));
    EXPECT_EQ(dumpJson(source.getConfig()),
              R"({"api_key":"","prompt":"Mountains","style":"vivid","size":"1024x1024","provider":"stability"})");
    EXPECT_EQ(source.description(), QStringLiteral("API key not set"));

    // The order matters: the unknown name follows midjourney, so it has to reset the provider
    // rather than leave the previous one. It is also last, which the provider() check after the
    // loop depends on.
    const std::pair<const char*, const char*> providers[] = {
        {"openai", "OpenAI GPT Image"}, {"midjourney", "Midjourney (Beta)"}, {"dall-e", "OpenAI GPT Image"}};
    for (const auto& [provider, description] : providers) {
        runTask(source.configure({{"api_key", "k"}, {"provider", provider}}));
        EXPECT_EQ(source.description(), QString::fromLatin1(description)) << provider;
    }
    EXPECT_EQ(source.provider(), AIProvider::openai) << "an unknown name selects openai";
}

} // namespace
} // namespace tavelo
