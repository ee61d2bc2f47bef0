#include "tavelo_shared/services/ai_key_check.h"

#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// A key being tried goes to its service only: a redirect to another host is
// no answer, and the key never reaches that host.
TEST(AiKeyCheck, AKeyRedirectedToAnotherHostReachesNoOneThere)
{
    TestHttpPeer elsewhere;
    elsewhere.setFallback(HttpAnswer::json("{}"));
    TestHttpPeer service;
    service.setFallback(HttpAnswer::text("", 302).withHeader("Location", elsewhere.url("/take").toEncoded()));
    AiServiceAddresses addresses;
    addresses.openAiApi = addresses.geminiApi = addresses.replicateApi = addresses.comfyCloudApi = service.baseUrl();
    auto nam = std::make_shared<QNetworkAccessManager>();

    for (const AiService which : {AiService::openAi, AiService::gemini, AiService::replicate, AiService::comfyCloud}) {
        SCOPED_TRACE(static_cast<int>(which));
        const AiKeyCheck check = runTask(checkAiKey(nam, which, QStringLiteral("key-under-test"), addresses, 5000));
        EXPECT_FALSE(check.status);
        EXPECT_TRUE(check.error.startsWith(QStringLiteral("Redirected to "))) << check.error.toStdString();
    }
    EXPECT_EQ(service.requestCount(), 4);
    EXPECT_EQ(elsewhere.requestCount(), 0) << "a key went to another host";
}

} // namespace
} // namespace tavelo
