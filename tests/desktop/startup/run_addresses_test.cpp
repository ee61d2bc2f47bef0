// A run pointed elsewhere: "--frame-address URL" and its variable send the
// application's own traffic to a loopback fake, and nothing else is contacted.
#include "tavelo_desktop/app_entry.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/utils/frame_address.h"
#include "tavelo_shared/services/cloud_backend_settings.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/run_addresses.h"
#include "tavelo_shared/util/secret_store.h"

#include "tests/support/fake_frame/fake_frame.h"
#include "tests/support/test_http_peer.h"

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace tavelo {
namespace {

struct ClearRunAddresses {
    ~ClearRunAddresses() { clearRunAddresses(); }
};

QProcessEnvironment environmentWith(std::initializer_list<std::pair<const char*, const char*>> values)
{
    QProcessEnvironment environment;
    for (const auto& [name, value] : values)
        environment.insert(QLatin1String(name), QLatin1String(value));
    return environment;
}

TEST(RunAddresses, OptionWinsOverVariableAndBadValuesKeepTheDefault)
{
    ClearRunAddresses clear;
    const QStringList warnings =
        setRunAddresses({"--frame-address", "http://127.0.0.1:8123/", "--cloud-address=http://127.0.0.1:9000",
                         "--openai-address", "ftp://example.invalid"},
                        environmentWith({{"TAVELO_FRAME_ADDRESS", "http://127.0.0.1:1"},
                                         {"TAVELO_GEMINI_ADDRESS", "http://127.0.0.1:7000"},
                                         {"TAVELO_PHOTO_LIBRARY_ADDRESS", "not an address"}}));

    EXPECT_EQ(frameAccessPointUrl(), QUrl("http://127.0.0.1:8123")) << "the option wins; no trailing slash";
    EXPECT_EQ(runAddress(RunAddress::cloudBackend, "https://default"), QUrl("http://127.0.0.1:9000"));
    EXPECT_EQ(runAddress(RunAddress::gemini, "https://default"), QUrl("http://127.0.0.1:7000"));
    EXPECT_EQ(runAddress(RunAddress::openAi, "https://default"), QUrl("https://default"));
    EXPECT_EQ(runAddress(RunAddress::photoLibrary, "https://default"), QUrl("https://default"));
    ASSERT_EQ(warnings.size(), 2);
    EXPECT_TRUE(warnings[0].startsWith("Ignoring --openai-address")) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[1].startsWith("Ignoring TAVELO_PHOTO_LIBRARY_ADDRESS")) << warnings[1].toStdString();

    // The run's cloud address wins over the stored setting too.
    ScopedMemoryPreferences prefs;
    prefs.store.setValue(QStringLiteral("cloud_backend_url"), QStringLiteral("https://stored.example"));
    EXPECT_EQ(CloudBackendSettings::fromPreferences().baseUrl, "http://127.0.0.1:9000");

    clearRunAddresses();
    EXPECT_EQ(frameAccessPointUrl(), QUrl("http://192.168.4.1"));
    EXPECT_EQ(CloudBackendSettings::fromPreferences().baseUrl, "https://stored.example");
}

// Qt asks the application's proxy factory for every connection that does not
// go to loopback. This one notes the host and sends the connection to a
// closed loopback port, so nothing leaves the machine even when asked to.
class RecordingProxyFactory : public QNetworkProxyFactory
{
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override
    {
        hosts << (query.peerHostName().isEmpty() ? query.url().host() : query.peerHostName());
        return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9)};
    }
    QStringList hosts;
};

TEST(RunAddresses, TheStartedApplicationProbesTheFakeFrameAndNothingElse)
{
    ClearRunAddresses clear;
    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    FakeFrame frame;
    ASSERT_TRUE(frame.start());
    TestHttpPeer cloud; // the firmware backend and release feed the start-up asks
    cloud.setFallback(HttpAnswer::json("[]"));
    auto* proxies = new RecordingProxyFactory;
    QNetworkProxyFactory::setApplicationProxyFactory(proxies); // owned by Qt from here on
    struct Restore {
        ~Restore() { QNetworkProxyFactory::setApplicationProxyFactory(nullptr); }
    } restore;

    // The recorder sees an address outside the machine.
    {
        QNetworkAccessManager nam;
        std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(QUrl("http://192.0.2.1/"))));
        EXPECT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 5000));
        EXPECT_EQ(proxies->hosts, QStringList{"192.0.2.1"});
        proxies->hosts.clear();
    }

    QTemporaryDir home;
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    EngineContext context;
    context.arguments = {"--frame-address", frame.url().toString(), "--cloud-address", cloud.baseUrl().toString()};
    std::unique_ptr<QWidget> root(appMain(&context));
    qputenv("HOME", oldHome);
    removeEngineErrorHook();
    clearCrashLogHandle();
    ASSERT_NE(root, nullptr);

    // The connection detector's first probe comes at once, then every few seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return frame.requestLog().contains("GET /transfer_info"); }, 10000))
        << frame.requestLog().join(", ").toStdString();
    root.reset();

    EXPECT_EQ(proxies->hosts, QStringList()) << "only loopback was contacted";
    EXPECT_GT(cloud.requestCount(), 0) << "the start-up asks the cloud backend it was pointed at";
}

} // namespace
} // namespace tavelo
