// The application's services from start-up to disposal, on loopback fakes.
#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/services/server_access/server_handle.h"

#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/image_sources/ai_generated_source.h"
#include "tavelo_desktop/services/image_sources/google_photos_source.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/photo_settings_stores.h"
#include "tavelo_desktop/services/image_sources/photo_source_settings.h"
#include "tavelo_desktop/services/image_sources/web_screenshot_source.h"
#include "tavelo_desktop/services/server_access/remote_frame_sync.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tests/support/app_services_fixture.h"
#include "tests/support/held_secret_store.h"
#include "tests/support/photo_server_fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

using testing::ConfiguredSource;
using testing::RecordingSource;
using testing::waitFor;

// GoogleTest builds a new fixture object for each test, but process-wide settings such as the
// SecretStore instance and the browser path live on, so the tests that change them set them again
// at their end.
class AppServicesTest : public testing::AppServicesFixture
{};

// Takes the start rule apart: first a configured source with only a standalone frame, then a home
// frame with no source, and last both together, which starts the server.
TEST_F(AppServicesTest, ServerStaysStoppedWithoutHomeFramesOrSources)
{
    addFrames({frame(QStringLiteral("s"), FrameMode::standalone)});
    {
        // The inner scope ends these services before the second set starts on the same
        // preferences.
        sources.addSource(std::make_shared<ConfiguredSource>());
        auto services = started();
        EXPECT_FALSE(services->photoServer().isRunning());
    }
    // A manager of its own, since the fixture's one already holds a configured source from the
    // first part.
    ImageSourceManager empty;
    addFrames({frame(QStringLiteral("h"))});
    AppServices::Options options = this->options();
    options.imageSources = &empty;
    auto services = started(options);
    EXPECT_FALSE(services->photoServer().isRunning());
    const QString warning =
        QStringLiteral("[App] ⚠️ Home mode frames exist but no image sources configured - server not started");
    // Start-up may log the warning more than once, so the count is taken here and the next check
    // looks only at the increase.
    const int atStart = loggedCount(warning);
    EXPECT_GE(atStart, 1);
    runTask(services->frames().addFrame(frame(QStringLiteral("h2"))));
    EXPECT_EQ(loggedCount(warning), atStart + 1) << "each frames change applies the rule again";

    // A source alone does not start it; the next frames change does.
    empty.addSource(std::make_shared<ConfiguredSource>());
    EXPECT_FALSE(services->photoServer().isRunning());
    runTask(services->frames().addFrame(frame(QStringLiteral("h3"))));
    // The server may still be starting when addFrame has finished, hence the wait.
    EXPECT_TRUE(waitFor([&] { return services->photoServer().isRunning(); }));
    runTask(services->photoServer().stop());
}

// Begins with a source but no frame, so the added home frame is what completes the rule.
TEST_F(AppServicesTest, FramesChangeRechecksTheServerRuleAndIsAnnounced)
{
    sources.addSource(std::make_shared<ConfiguredSource>());
    auto services = started();
    EXPECT_FALSE(services->photoServer().isRunning());
    // The spy is attached after start-up, so it records only what the added frame causes.
    QSignalSpy announced(services.get(), &AppServices::framesChanged);
    runTask(services->frames().addFrame(frame(QStringLiteral("h"))));
    EXPECT_TRUE(waitFor([&] { return services->photoServer().isRunning(); }));
    // More than one announcement is allowed; the last one must carry the full list of one frame.
    ASSERT_GE(announced.size(), 1);
    EXPECT_EQ(announced.last().at(0).value<QList<FrameConfig>>().size(), 1);
    runTask(services->photoServer().stop());
}

// The log line is the evidence that the pin made on the server handle arrived, and a count of one
// shows that it was queued once.
TEST_F(AppServicesTest, TheProvidersWakeReachesThePhotoServer)
{
    addFrames({frame(QStringLiteral("s"), FrameMode::standalone)});
    auto services = started();
    runTask(services->serverHandle()->pinImage(QStringLiteral("s"), QStringLiteral("/p/a.jpg")));
    EXPECT_EQ(lines.filter(QStringLiteral("Queued wake action for s: pin")).size(), 1)
        << lines.join('\n').toStdString();
}

// Starts the services several times on the same preferences, each time with one more key set, so
// every later part also runs with the values left by the earlier ones.
TEST_F(AppServicesTest, FolderSourceFromCurrentOrLegacyPreference)
{
    QTemporaryDir one, two;
    // Each folder's settings file names the folder, so each store shows which file it read.
    for (const QTemporaryDir* dir : {&one, &two}) {
        QFile file(dir->filePath(QString::fromLatin1(EnhancementStorageService::kFileName)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The folder's own name serves as the image id: a folder "abc" holds the single entry
        // "local:abc". An entry found under that name can therefore only come from that folder's
        // file.
        file.write(QStringLiteral(R"({"images":{"local:%1":{}}})").arg(QFileInfo(dir->path()).fileName()).toUtf8());
    }

    // Only the legacy single folder: configured as "Photos", preference left as it was.
    prefs.store.setValue(QStringLiteral("local_folder_path"), one.path());
    {
        auto services = started();
        const QList<FolderConfig> folders = services->folderSource().folders();
        ASSERT_EQ(folders.size(), 1);
        EXPECT_EQ(folders[0].path, one.path());
        EXPECT_EQ(folders[0].label, QStringLiteral("Photos"));
        EXPECT_EQ(services->settingsStore().heldFolders(), QStringList{one.path()});
        EXPECT_EQ(services->settingsStore().storeOf(one.path())->count(), 1);
        // Reading the legacy folder does not migrate it: the old value stays and no current list
        // is written. The next part relies on both keys being present.
        EXPECT_EQ(prefs.store.getString(QStringLiteral("local_folder_path")), one.path());
        EXPECT_FALSE(prefs.store.contains(QStringLiteral("local_folders_config")));
    }

    // The current list wins over the legacy folder; every folder's settings are read, each in its own store.
    prefs.store.setValue(QStringLiteral("local_folders_config"),
                         QStringLiteral(R"({"folders":[{"path":"%1","label":"A"},{"path":"%2","label":"B"}]})")
                             .arg(one.path(), two.path()));
    {
        auto services = started();
        const QList<FolderConfig> folders = services->folderSource().folders();
        ASSERT_EQ(folders.size(), 2);
        EXPECT_EQ(folders[1].path, two.path());
        PhotoSettingsStores& settings = services->settingsStore();
        EXPECT_EQ(settings.heldFolders().size(), 2);
        // Besides the count, the name is looked up in each store; two stores that read the same
        // file would pass the count but fail here.
        for (const QTemporaryDir* dir : {&one, &two}) {
            const QString name = QFileInfo(dir->path()).fileName();
            EXPECT_EQ(settings.storeOf(dir->path())->count(), 1);
            EXPECT_TRUE(settings.storeOf(dir->path())->hasCustomSettings(QStringLiteral("local"), name));
            // A photo of that folder is answered from it.
            TaveloImageInfo photo;
            photo.id = name;
            photo.source = QStringLiteral("local");
            photo.localPath = dir->filePath(QStringLiteral("photo.jpg"));
            EXPECT_TRUE(settings.hasCustomSettings(photo)) << name.toStdString();
        }
    }

    // Unreadable text configures nothing, is reported once, and the web
    // screenshot configuration is still read.
    prefs.store.setValue(QStringLiteral("local_folders_config"), QStringLiteral("{not json"));
    prefs.store.setValue(QStringLiteral("web_screenshot_config"),
                         QStringLiteral(R"({"urls":["https://example.com"]})"));
    // Stands in for the real screenshot source and keeps the configuration it is given, so the
    // test can look at what start-up passed on.
    auto screenshots = std::make_shared<RecordingSource>(QStringLiteral("web_screenshot"));
    AppServices::Options options = this->options();
    options.webScreenshotSource = screenshots;
    // Drops the lines of the earlier starts, so the count below belongs to this one.
    lines.clear();
    auto services = started(options);
    // The legacy folder is still in the preferences, so this also shows that an unreadable current
    // list does not fall back to it.
    EXPECT_FALSE(services->folderSource().isConfigured());
    const QStringList errors = lines.filter(QStringLiteral("[App] ⚠️ Error loading folder config: "));
    EXPECT_EQ(errors.size(), 1) << lines.join('\n').toStdString();
    ASSERT_TRUE(screenshots->config.has_value());
    EXPECT_EQ((*screenshots->config)["urls"][0], "https://example.com");
    EXPECT_EQ(sources.getSource<RecordingSource>(), screenshots) << "registered with the sources";

    // A broken screenshot configuration is reported and start-up goes on.
    prefs.store.setValue(QStringLiteral("web_screenshot_config"), QStringLiteral("["));
    lines.clear();
    // The new services are started before the assignment lets go of the old ones. The folder list
    // is still unreadable here, which is why only the screenshot message is counted.
    services = started(options);
    EXPECT_EQ(lines.filter(QStringLiteral("[App] Warning: Error loading web screenshot config: ")).size(), 1);
}

// A keyring whose unlock prompt nobody answers costs the start-up nothing:
// the photo server listens for the home frame while an older version's plain
// access-point password waits in the stored frames for the keyring to take it.
TEST_F(AppServicesTest, AKeyringThatNeverAnswersHoldsUpNeitherStartUpNorThePhotoServer)
{
    testing::HeldSecretStore keyring;
    // The store has to answer while the stored password is written, or runTask would wait on a
    // held request; it is held again before the services see it.
    keyring.answer();
    runTask(keyring.write(FrameManager::apPasswordSecretKey(QStringLiteral("kept")), QStringLiteral("kept-pw")));
    keyring.hold();
    SecretStore::setInstance(&keyring);
    // The two frames cover both directions: "home" has a plain password that must move into the
    // keyring, "kept" has none here because its password is already there.
    prefs.store.setValue(FrameManager::kPreferenceKey,
                         QStringLiteral(R"([{"id":"home","name":"Hall","mode":"home","apPassword":"plain-pw"},)"
                                        R"({"id":"kept","name":"Study","mode":"standalone"}])"));
    sources.addSource(std::make_shared<ConfiguredSource>());
    AppServices::Options options = this->options();
    // A port known beforehand lets the test send its request to the server.
    options.server.port = freeLoopbackPort();

    // Declared after the keyring, so the services are destroyed first and never outlive the store
    // they were given.
    AppServices services(options);
    runTask(services.start());
    EXPECT_TRUE(services.isInitialized());
    ASSERT_TRUE(services.photoServer().isRunning());
    EXPECT_EQ(requestLoopback(options.server.port, QStringLiteral("/api/time")).status, 200);
    EXPECT_EQ(services.frames().frameCount(), 2);
    // Shows that the keyring was asked and is still silent; without this the test would also pass
    // if start-up never turned to it.
    EXPECT_GT(keyring.waiting(), 0);
    // The plain copy must stay until the keyring has taken the password, or it would be lost if no
    // answer came.
    EXPECT_TRUE(prefs.store.getString(FrameManager::kPreferenceKey).contains("plain-pw"));
    EXPECT_EQ(lines.filter(QStringLiteral("[FrameManager] Moving the access-point passwords")).size(), 1);

    // When the prompt is answered the password moves and the other one comes in.
    keyring.answer();
    // Waits for the plain copy to go and then looks in the keyring at once, so the password must
    // be stored there before it is removed from the preferences.
    EXPECT_TRUE(waitFor([&] { return !prefs.store.getString(FrameManager::kPreferenceKey).contains("plain-pw"); }));
    EXPECT_EQ(keyring.peek(FrameManager::apPasswordSecretKey(QStringLiteral("home"))), QStringLiteral("plain-pw"));
    EXPECT_TRUE(waitFor([&] { return services.frames().getFrame(QStringLiteral("kept"))->apPassword.has_value(); }));
    // No request may be left open when the server stops and the local keyring goes away.
    EXPECT_TRUE(waitFor([&] { return keyring.waiting() == 0; }));
    runTask(services.photoServer().stop());
    // The instance is process-wide and points to a local object, so the fixture's store is put
    // back before that object is gone.
    SecretStore::setInstance(&secrets.store);
}

// The generated images' prompt comes back at start; their key follows once the
// keyring answers, without holding up the start, and is shown as set.
TEST_F(AppServicesTest, TheGeneratedImagesSettingsAndKeyComeBackTheKeyWhenTheKeyringAnswers)
{
    testing::HeldSecretStore keyring;
    keyring.answer();
    // Only the key goes into the keyring; the prompt, style and size below come from the
    // preferences, which is why they can be there before the keyring answers.
    runTask(keyring.write(PhotoSourceSettings::kAiSecretKey, QStringLiteral("sk-stored")));
    keyring.hold();
    SecretStore::setInstance(&keyring);
    prefs.store.setValue(PhotoSourceSettings::kAiKey,
                         QStringLiteral(R"({"prompt":"A lighthouse","style":"vivid","size":"1024x1024"})"));
    // The test keeps its own pointer to watch the source change after start-up has finished.
    auto ai = std::make_shared<AIGeneratedSource>();
    AppServices::Options options = this->options();
    options.aiSource = ai;

    AppServices services(options);
    runTask(services.start());
    EXPECT_TRUE(services.isInitialized());
    EXPECT_EQ(ai->prompt(), QStringLiteral("A lighthouse"));
    EXPECT_EQ(ai->style(), QStringLiteral("vivid"));
    EXPECT_EQ(ai->size(), QStringLiteral("1024x1024"));
    EXPECT_EQ(ai->description(), QStringLiteral("API key not set")) << "the keyring has not answered yet";

    keyring.answer();
    EXPECT_TRUE(waitFor([&] { return ai->apiKey() == QStringLiteral("sk-stored"); }));
    EXPECT_EQ(ai->description(), QStringLiteral("OpenAI GPT Image"));
    // The late key must not overwrite the settings restored earlier.
    EXPECT_EQ(ai->prompt(), QStringLiteral("A lighthouse"));
    // Listing follows the key with some delay, so the library is asked again until an image of
    // this source appears.
    EXPECT_TRUE(waitFor([&] {
        const QList<TaveloImageInfo> listed = sources.allImages();
        return std::any_of(listed.cbegin(), listed.cend(),
                           [](const TaveloImageInfo& image) { return image.source == QStringLiteral("ai_generated"); });
    })) << "the library lists the source once its key is back";
    SecretStore::setInstance(&secrets.store);
}

TEST_F(AppServicesTest, AFailedAutoStartIsTriedOnceAtStartUpAndAgainOnTheNextChange)
{
    sources.addSource(std::make_shared<ConfiguredSource>());
    addFrames({frame(QStringLiteral("h"))});
    // The port is taken, so the first start fails.
    QTcpServer taken;
    // No port is given, so the system picks a free one; it stays taken for as long as this server
    // listens.
    ASSERT_TRUE(taken.listen(QHostAddress(QHostAddress::LocalHost)));
    AppServices::Options options = this->options();
    options.server.port = taken.serverPort();
    auto services = started(options);
    EXPECT_FALSE(services->photoServer().isRunning());
    // Loading the frames is itself a frames change: the start is still tried once.
    const QString failed = QStringLiteral("[App] ⚠️ Failed to auto-start server: ");
    // Exactly one failure, although both loading the frames and start-up itself could apply the
    // rule. The next check makes sure a second try was not merely turned away while the first was
    // running.
    EXPECT_EQ(lines.filter(failed).size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("Server start already in progress")).isEmpty());
    EXPECT_TRUE(lines.filter(QStringLiteral("Auto-started server")).isEmpty());

    taken.close();
    // Freeing the port starts nothing by itself; this frames change makes the next try, and with
    // "h" and "h2" the log line must count two home frames.
    runTask(services->frames().addFrame(frame(QStringLiteral("h2"))));
    EXPECT_TRUE(waitFor([&] { return services->photoServer().isRunning(); }));
    // Waited for separately, as the line may be logged after the server already counts as running.
    EXPECT_TRUE(
        waitFor([&] { return logged(QStringLiteral("[App] ✅ Auto-started server for 2 home mode frame(s)")); }));
    runTask(services->photoServer().stop());
}

TEST_F(AppServicesTest, ApplicationSourcesRegisterInOrderAndTheScreenshotConfigIsRestored)
{
    // No browser: the start-up listing fails fast and leaves the page out.
    WebScreenshotSource::setBrowserPath(QStringLiteral("/nonexistent/browser"));
    // The page is given here as an object with a label, where the folder test above uses a bare
    // address.
    prefs.store.setValue(
        QStringLiteral("web_screenshot_config"),
        QStringLiteral(R"({"urls":[{"url":"https://weather.example/","label":"Weather"}],"zoom":2.0})"));
    auto services = started(AppServices::withApplicationSources(options()));
    QStringList types;
    // Collects the types in the order the manager holds them, so a source that is missing, extra
    // or out of place fails the one comparison.
    for (const auto& source : sources.sources())
        types.append(source->sourceType());
    EXPECT_EQ(types, (QStringList{QStringLiteral("local"), QStringLiteral("google_photos"),
                                  QStringLiteral("ai_generated"), QStringLiteral("web_screenshot")}));
    EXPECT_EQ(sources.getSource<GooglePhotosSource>()->description(), QStringLiteral("Not connected"));
    EXPECT_FALSE(sources.getSource<AIGeneratedSource>()->isConfigured())
        << "the generated-image source starts without a key";
    auto web = sources.getSource<WebScreenshotSource>();
    ASSERT_EQ(web->urls().size(), 1);
    EXPECT_EQ(web->urls()[0].label, QStringLiteral("Weather"));
    // 2.0 has an exact binary form, so comparing for equality is sound.
    EXPECT_EQ(web->zoom(), 2.0);
    WebScreenshotSource::setBrowserPath({});
}

// Eight turn counts, each with dispose() and with plain destruction, make sixteen starts cut off
// at different points; both ways of ending must stop the work equally.
TEST_F(AppServicesTest, DisposedAtAnyStepOfStartUpLeavesNothingRunning)
{
    QTemporaryDir folder;
    prefs.store.setValue(QStringLiteral("local_folder_path"), folder.path());
    addFrames({frame(QStringLiteral("local-only"))});
    useRemoteServer();
    // The delay keeps the server's reply outstanding while some of the rounds are cut off.
    remote.answer("GET", "/admin/api/frames", HttpAnswer::json("[]").withDelay(20));
    // Let go after so many turns of the event loop: each lands at another step.
    for (const int turns : {0, 1, 2, 4, 8, 16, 32, 64}) {
        for (const bool destroy : {false, true}) {
            SCOPED_TRACE(
                QStringLiteral("%1 turns, %2").arg(turns).arg(destroy ? "destroyed" : "disposed").toStdString());
            auto services = std::make_unique<AppServices>(options());
            // The start is deliberately not awaited, so the turns below decide how far it gets.
            services->start();
            for (int i = 0; i < turns; ++i)
                QCoreApplication::processEvents();
            if (destroy)
                services.reset();
            else
                services->dispose();
            // Cleared after the services were let go, so what they log while ending does not
            // count, only what comes later.
            lines.clear();
            const QString registry = prefs.store.getString(QStringLiteral("registered_frames"));
            // Five times the reply's 20 ms delay, so an answer still on its way has time to arrive
            // and show whether anything acts on it.
            QTest::qWait(100);
            EXPECT_EQ(lines.filter(QStringLiteral("[App]")), QStringList()) << "nothing runs on";
            EXPECT_EQ(prefs.store.getString(QStringLiteral("registered_frames")), registry);
            // Only the disposed object still exists to be asked; after destruction the log and the
            // stored frames are the evidence.
            if (services) {
                EXPECT_FALSE(services->remoteFrameSync().isPolling());
            }
        }
    }
}

} // namespace
} // namespace tavelo
