#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/models/json_read.h"
#include "tavelo_shared/services/default_enhancements_service.h"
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

// A temporary preference store, captured log lines and built-in baselines
// before and after each test.
class DefaultsService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        DefaultEnhancementsService::applyToBaselines({});
        _previousSink = setLogSink([this](const QString& line) { logged << line; });
    }
    void TearDown() override
    {
        setLogSink(_previousSink);
        DefaultEnhancementsService::applyToBaselines({});
    }

    static void expectBaselines(const DefaultEnhancements& d)
    {
        using S = ImageEnhancementSettings;
        const double baselines[] = {S::baseSaturation, S::baseVibrance, S::baseContrast,   S::baseBrightness,
                                    S::baseSharpness,  S::baseClarity,  S::baseBrilliance, S::baseShadows,
                                    S::baseHighlights, S::baseDenoise,  S::baseWarmth,     S::baseGamma};
        const double expected[] = {d.saturation, d.vibrance, d.contrast,   d.brightness, d.sharpness, d.clarity,
                                   d.brilliance, d.shadows,  d.highlights, d.denoise,    d.warmth,    d.gamma};
        for (int i = 0; i < 12; ++i)
            EXPECT_DOUBLE_EQ(baselines[i], expected[i]) << "baseline " << i;
    }

    ScopedMemoryPreferences prefs;
    DefaultEnhancementsService service;
    QStringList logged;

private:
    LogSink _previousSink;
};

const DefaultEnhancements kOdd{1.3, 0.2, 0.9, 1.05, 0.1, 0.3, 0.05, 0.15, -0.1, 0.5, 0.02, 1.4};

} // namespace

TEST(DefaultEnhancements, JsonOrderDefaultsAndFailures)
{
    EXPECT_EQ(dumpJson(DefaultEnhancements{}.toJson()),
              R"({"saturation":1.1,"vibrance":0.1,"contrast":1.1,"brightness":1.0,"sharpness":0.05,)"
              R"("clarity":0.18,"brilliance":0.0,"shadows":0.0,"highlights":0.0,"denoise":0.8,"warmth":0.0,)"
              R"("gamma":1.2})");
    const auto d = DefaultEnhancements::fromJson(Json::parse(R"({"saturation": 1.3, "gamma": 1, "vibrance": null,
        "extra": "ignored"})"));
    EXPECT_EQ(d, DefaultEnhancements{}.copyWith({.saturation = 1.3, .gamma = 1.0}));
    EXPECT_EQ(DefaultEnhancements::fromJson(kOdd.toJson()), kOdd);
    EXPECT_THROW(DefaultEnhancements::fromJson(Json::parse(R"({"denoise": true})")), JsonReadError);
    EXPECT_NE(kOdd.hashCode(), DefaultEnhancements{}.hashCode());
    EXPECT_EQ(kOdd.hashCode(), DefaultEnhancements(kOdd).hashCode());
}

TEST_F(DefaultsService, NothingStoredAppliesBuiltInsAndWritesNothing)
{
    // Baselines disturbed beforehand: initialize applies the current set anyway.
    DefaultEnhancementsService::applyToBaselines(kOdd);
    QCoro::waitFor(service.initialize());
    expectBaselines({});
    EXPECT_FALSE(prefs.store.contains(DefaultEnhancementsService::preferenceKey));
    EXPECT_TRUE(logged.isEmpty());
}

TEST_F(DefaultsService, StoredSetBecomesCurrentAndReachesTheBaselines)
{
    prefs.store.setValue("default_photo_enhancements", R"({"saturation": 1.3, "gamma": 1})");
    QCoro::waitFor(service.initialize());
    const auto expected = DefaultEnhancements{}.copyWith({.saturation = 1.3, .gamma = 1.0});
    EXPECT_EQ(service.current(), expected);
    expectBaselines(expected);
    EXPECT_DOUBLE_EQ(ImageEnhancementSettings{}.gamma, 1.0);
}

TEST_F(DefaultsService, UnreadableStoredTextIsLoggedAndLeftInPlace)
{
    for (const char* bad : {R"({"saturation": "high"})", "not json", "[1, 2]"}) {
        logged.clear();
        DefaultEnhancementsService::applyToBaselines(kOdd);
        prefs.store.setValue("default_photo_enhancements", bad);
        QCoro::waitFor(service.initialize());
        ASSERT_EQ(logged.size(), 1) << bad;
        EXPECT_TRUE(logged[0].startsWith("[DefaultEnhancements] Failed to load: ")) << logged[0].toStdString();
        EXPECT_EQ(service.current(), DefaultEnhancements{});
        expectBaselines({});
        EXPECT_EQ(prefs.store.getString("default_photo_enhancements"), bad);
    }
}

TEST_F(DefaultsService, SaveRoundTripsThroughThePreferenceStore)
{
    int notified = 0;
    QObject::connect(&service, &DefaultEnhancementsService::currentChanged, [&] { ++notified; });

    QCoro::waitFor(service.save(kOdd));
    EXPECT_EQ(notified, 1);
    expectBaselines(kOdd);
    EXPECT_EQ(prefs.store.getString("default_photo_enhancements").toStdString(), dumpJson(kOdd.toJson()));

    // A second process start reads it back.
    DefaultEnhancementsService restarted;
    DefaultEnhancementsService::applyToBaselines({});
    QCoro::waitFor(restarted.initialize());
    EXPECT_EQ(restarted.current(), kOdd);
    expectBaselines(kOdd);

    // An equal set notifies nobody but is still applied and written.
    DefaultEnhancementsService::applyToBaselines({});
    prefs.store.remove("default_photo_enhancements");
    QCoro::waitFor(service.save(kOdd));
    EXPECT_EQ(notified, 1);
    expectBaselines(kOdd);
    EXPECT_TRUE(prefs.store.contains("default_photo_enhancements"));
}

TEST_F(DefaultsService, SavedGammaReachesNewRecordsAndGraphicMode)
{
    QCoro::waitFor(service.save(DefaultEnhancements{}.copyWith({.gamma = 1.4})));
    const ImageEnhancementSettings fresh;
    EXPECT_DOUBLE_EQ(fresh.gamma, 1.4);
    EXPECT_DOUBLE_EQ(fresh.copyWith({.processingMode = ImageProcessingMode::graphic}).effectiveGamma(), 1.0);
    EXPECT_DOUBLE_EQ(fresh.effectiveGamma(), 1.4);
}

TEST_F(DefaultsService, FailingWriteReachesTheCallerAndKeepsTheNewSet)
{
    // A store that throws, and one that refuses the write and says so.
    struct FailingStore : MemoryPreferences {
        bool setValue(const QString&, const QVariant&) override { throw std::runtime_error("disk full"); }
    } failing;
    tavelo::testing::RefusingPreferences refusing;
    refusing.refuse = true;
    for (Preferences* store : {static_cast<Preferences*>(&failing), static_cast<Preferences*>(&refusing)}) {
        DefaultEnhancementsService fresh;
        Preferences::setInstance(store);
        // The watchdog of runTask: a throwing task must not hang the test.
        EXPECT_THROW(runTask(fresh.save(kOdd)), std::runtime_error);
        Preferences::setInstance(&prefs.store);
        EXPECT_EQ(fresh.current(), kOdd);
        expectBaselines(kOdd);
        DefaultEnhancementsService::applyToBaselines({});
    }
}
