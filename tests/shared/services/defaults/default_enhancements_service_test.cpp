/*
 * Checks the JSON form of a set of default enhancements by itself, then the service that loads,
 * holds and saves one such set. Each fixture test starts with its own in-memory preference store,
 * service and captured log. Loading goes from stored text through initialize() to current();
 * saving goes from save() to current(), the change signal and the store. Later tests hand the
 * current set on to new image records and save through stores that fail. Coroutines are run to
 * their end with QCoro::waitFor or runTask, so each check sees a finished operation.
 */
#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/models/json_read.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tests/support/refusing_preferences.h"
#include "tests/support/run_task.h"

#include <QCoroTask>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace tavelo;

namespace {

// A temporary preference store and captured log lines.
class DefaultsService : public ::testing::Test
{
protected:
    // setLogSink() hands back the sink it replaces. It is kept because the sink is shared beyond
    // this fixture and must be put back afterwards.
    void SetUp() override
    {
        _previousSink = setLogSink([this](const QString& line) { logged << line; });
    }
    // The installed lambda holds this, so it has to be gone before the fixture is destroyed; a
    // later log line would otherwise append to a dead list.
    void TearDown() override { setLogSink(_previousSink); }

    // Members are built in declaration order and destroyed in reverse, so the store is there
    // before the service and outlives it.
    ScopedMemoryPreferences prefs;
    DefaultEnhancementsService service;
    QStringList logged;

private:
    LogSink _previousSink;
};

// All twelve values differ from one another, so two fields swapped in only one direction of the
// JSON conversion would break the equality check.
const DefaultEnhancements kOdd{1.3, 0.2, 0.9, 1.05, 0.1, 0.3, 0.05, 0.15, -0.1, 0.5, 0.02, 1.4};

} // namespace

TEST(DefaultEnhancements, JsonOrderDefaultsAndFailures)
{
    // Comparing text rather than parsed values also fixes the key order and the spelling of
    // numbers, such as 1.0 and not 1.
    EXPECT_EQ(dumpJson(DefaultEnhancements{}.toJson()),
              R"({"saturation":1.1,"vibrance":0.1,"contrast":1.1,"brightness":1.0,"sharpness":0.05,)"
              R"("clarity":0.18,"brilliance":0.0,"shadows":0.0,"highlights":0.0,"denoise":0.8,"warmth":0.0,)"
              R"("gamma":1.2})");
    // A null counts as absent, so vibrance stays 0.1; the integer 1 is accepted as 1.0, and an
    // unknown key is dropped.
    const auto d = DefaultEnhancements::fromJson(Json::parse(R"({"saturation": 1.3, "gamma": 1, "vibrance": null,
        "extra": "ignored"})"));
    EXPECT_EQ(d, DefaultEnhancements{}.copyWith({.saturation = 1.3, .gamma = 1.0}));
    EXPECT_EQ(DefaultEnhancements::fromJson(kOdd.toJson()), kOdd);
    // Unlike null, a value of the wrong type is an error and not a reason to fall back to the
    // default.
    EXPECT_THROW(DefaultEnhancements::fromJson(Json::parse(R"({"denoise": true})")), JsonReadError);
    // Different sets may share a hash in principle; this holds for these two values, while equal
    // sets must hash alike.
    EXPECT_NE(kOdd.hashCode(), DefaultEnhancements{}.hashCode());
    EXPECT_EQ(kOdd.hashCode(), DefaultEnhancements(kOdd).hashCode());
}

TEST_F(DefaultsService, NothingStoredKeepsBuiltInsAndWritesNothing)
{
    QCoro::waitFor(service.initialize());
    EXPECT_EQ(service.current(), DefaultEnhancements{});
    EXPECT_FALSE(prefs.store.contains(DefaultEnhancementsService::preferenceKey));
    EXPECT_TRUE(logged.isEmpty());
}

TEST_F(DefaultsService, StoredSetBecomesCurrent)
{
    // Only two of the twelve fields are stored; the other ten have to come from the built-in set.
    prefs.store.setValue("default_photo_enhancements", R"({"saturation": 1.3, "gamma": 1})");
    QCoro::waitFor(service.initialize());
    const auto expected = DefaultEnhancements{}.copyWith({.saturation = 1.3, .gamma = 1.0});
    EXPECT_EQ(service.current(), expected);
    EXPECT_DOUBLE_EQ(ImageEnhancementSettings::fresh(service.current()).gamma, 1.0);
}

TEST_F(DefaultsService, UnreadableStoredTextIsLoggedAndLeftInPlace)
{
    // Three ways to be unreadable: a field of the wrong type, text that is no JSON, and valid JSON
    // that is not an object.
    for (const char* bad : {R"({"saturation": "high"})", "not json", "[1, 2]"}) {
        logged.clear();
        prefs.store.setValue("default_photo_enhancements", bad);
        QCoro::waitFor(service.initialize());
        // Fatal on purpose, since the next check reads logged[0].
        ASSERT_EQ(logged.size(), 1) << bad;
        EXPECT_TRUE(logged[0].startsWith("[DefaultEnhancements] Failed to load: ")) << logged[0].toStdString();
        EXPECT_EQ(service.current(), DefaultEnhancements{});
        EXPECT_EQ(prefs.store.getString("default_photo_enhancements"), bad);
    }
}

TEST_F(DefaultsService, SaveRoundTripsThroughThePreferenceStore)
{
    int notified = 0;
    QObject::connect(&service, &DefaultEnhancementsService::currentChanged, [&] { ++notified; });

    QCoro::waitFor(service.save(kOdd));
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(service.current(), kOdd);
    EXPECT_EQ(prefs.store.getString("default_photo_enhancements").toStdString(), dumpJson(kOdd.toJson()));

    // A second process start reads it back.
    DefaultEnhancementsService restarted;
    // This instance shares nothing with the first but the store, so kOdd can only have come from
    // the stored text.
    QCoro::waitFor(restarted.initialize());
    EXPECT_EQ(restarted.current(), kOdd);

    // An equal set notifies nobody but is still written.
    prefs.store.remove("default_photo_enhancements");
    // With the key removed first, its presence afterwards proves a new write and not the remains
    // of the first one.
    QCoro::waitFor(service.save(kOdd));
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(service.current(), kOdd);
    EXPECT_TRUE(prefs.store.contains("default_photo_enhancements"));
}

TEST_F(DefaultsService, SavedGammaReachesNewRecordsAndGraphicMode)
{
    QCoro::waitFor(service.save(DefaultEnhancements{}.copyWith({.gamma = 1.4})));
    const ImageEnhancementSettings fresh = ImageEnhancementSettings::fresh(service.current());
    EXPECT_DOUBLE_EQ(fresh.gamma, 1.4);
    // Graphic mode gives 1.0 although both the record and the saved defaults hold 1.4.
    EXPECT_DOUBLE_EQ(fresh.copyWith({.processingMode = ImageProcessingMode::graphic}).effectiveGamma(service.current()),
                     1.0);
    EXPECT_DOUBLE_EQ(fresh.effectiveGamma(service.current()), 1.4);
}

TEST_F(DefaultsService, StoreGivesFreshRecordsTheCurrentGamma)
{
    // A store reads the defaults at the time it answers, not when it was made.
    EnhancementStorageService store(service);
    // Nothing is saved yet for this image or for the defaults, so the built-in gamma of 1.2 shows.
    EXPECT_DOUBLE_EQ(store.getSettings("local", "a.jpg").gamma, 1.2);
    QCoro::waitFor(service.save(DefaultEnhancements{}.copyWith({.gamma = 1.4})));
    const ImageEnhancementSettings fresh = store.getSettings("local", "a.jpg");
    EXPECT_DOUBLE_EQ(fresh.gamma, 1.4);
    // A gamma of 1.4 that comes from the defaults does not count as the user's own change to this
    // image.
    EXPECT_FALSE(fresh.hasCustomSettings());
}

TEST_F(DefaultsService, FailingWriteReachesTheCallerAndKeepsTheNewSet)
{
    // A store that throws, and one that refuses the write and says so.
    struct FailingStore : MemoryPreferences {
        bool setValue(const QString&, const QVariant&) override { throw std::runtime_error("disk full"); }
    } failing;
    tavelo::testing::RefusingPreferences refusing;
    refusing.refuse = true;
    // The casts give both entries one type, without which the braced list could not be deduced.
    for (Preferences* store : {static_cast<Preferences*>(&failing), static_cast<Preferences*>(&refusing)}) {
        DefaultEnhancementsService fresh;
        Preferences::setInstance(store);
        // The watchdog of runTask: a throwing task must not hang the test.
        EXPECT_THROW(runTask(fresh.save(kOdd)), std::runtime_error);
        // The instance is global, so it must point back at the fixture's store before the two
        // local stores go out of scope.
        Preferences::setInstance(&prefs.store);
        // The new set stays in effect for this run even though it could not be written.
        EXPECT_EQ(fresh.current(), kOdd);
    }
}
