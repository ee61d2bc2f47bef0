// A preference store written by an earlier version, with odd types and
// missing keys: every service starts and keeps what it can read.

#include "scenario_support.h"

#include "tavelo_desktop/services/server_access/server_provider.h"

namespace tavelo {
namespace {

TEST_F(ScenarioTest, ServicesStartOnOldAndDamagedPreferences)
{
    Preferences& store = Preferences::instance();
    store.setValue(FrameManager::kPreferenceKey,
                   QStringLiteral(R"([{"id":"tavelo-A1B2C3","name":"Hallway","mode":"home","unknownKey":[1]},)"
                                  R"({"id":"tavelo-D4E5F6","name":"Kitchen","mode":"home","orientation":7}])"));
    store.setValue(
        ServerTransferService::kStateKey,
        QStringLiteral(
            R"({"frames":{"tavelo-A1B2C3":{"lastServedId":"coffee.png","lastServedAt":"2024-12-31T10:00:00.000",)"
            R"("imageInfo":{"id":"coffee.png","source":"local"}},"tavelo-D4E5F6":{"lastServedId":42}},)"
            R"("aliases":{"local-A1B2C3":"tavelo-A1B2C3"}})"));
    store.setValue(ServerProvider::kModeKey, 1);

    runTask(frames->load());
    // The frame that cannot be read is kept aside as text, also across the next save.
    ASSERT_EQ(frames->frameCount(), 1);
    EXPECT_EQ(frames->getFrame(kScenarioFrame)->name, QStringLiteral("Hallway"));
    const QString keptAside = store.getString(FrameManager::kUnreadableKey);
    EXPECT_TRUE(keptAside.contains(QStringLiteral("Kitchen")));
    runTask(frames->updateFrame(frames->getFrame(kScenarioFrame)->copyWith({.name = QStringLiteral("Hall")})));
    EXPECT_EQ(store.getString(FrameManager::kUnreadableKey), keptAside);

    ServerProvider provider(ServerProvider::Options{});
    runTask(provider.initialize({}, frames.get()));
    EXPECT_EQ(provider.mode(), ServerMode::standalone);
    EXPECT_TRUE(provider.hasServer());

    folders->addFolder(FolderConfig(folder(QStringLiteral("album"), {"chelsea.png", "coffee.png"})));
    startServer();
    runTask(service->loadState());
    // The readable frame's history survives the damaged entry after it.
    EXPECT_EQ(service->lastServedIdOf(kScenarioFrame), QStringLiteral("coffee.png"));

    const QString announced = poll(QStringLiteral("local-A1B2C3")).json().value("image_id", "").c_str();
    EXPECT_EQ(announced, QStringLiteral("chelsea.png"));
    EXPECT_EQ(fetch(QStringLiteral("local-A1B2C3")).imageId, QStringLiteral("chelsea.png"));
}

} // namespace
} // namespace tavelo
