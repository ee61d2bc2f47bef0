// Each stored-record reader against mutated copies of a record it accepts:
// a bad value fails the read with JsonReadError (its callers catch that and
// fall back), never with another exception, a crash or undefined behaviour,
// and whatever it does accept can be written back.

#include "tavelo_shared/models/ai_credentials.h"
#include "tavelo_shared/models/crop_parameters.h"
#include "tavelo_shared/models/default_enhancements.h"
#include "tavelo_shared/models/eink_analysis.h"
#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/models/json_read.h"
#include "tests/support/json_mutations.h"

#include <gtest/gtest.h>

using namespace tavelo;

TEST(StoredRecordReaders, MutatedRecordsFailCleanlyOrReadBack)
{
    // The crops, quick fixes and picture path are filled in so that the record written from these
    // settings gives the mutations nested values to reach, not just plain numbers and flags.
    ImageEnhancementSettings settings;
    settings.saturationPercent = 12;
    settings.pigmentLook = true;
    settings.depixelPercent = 3;
    settings.shadowLiftPercent = 40;
    settings.editorsEye = false;
    settings.quickFixes = {{QStringLiteral("brighten"), 2}};
    settings.frameLook = QStringLiteral("warm");
    // Must be set before the table below is built: its "crop" row calls toJson() through this
    // member.
    settings.portraitCrop = CropParameters::fromJson(Json::parse(
        R"({"x":120.0,"y":80.25,"width":900.0,"height":1200.0,"original_width":1200.0,"original_height":1600.0,"rotation_degrees":-3.5})"));
    settings.landscapeCrop = settings.portraitCrop;
    settings.aiEnhancedPath = QStringLiteral("/photos/a.png");

    // Written out as text, where the other rows get their record from toJson(). It has to be a
    // record the reader accepts, since the mutations start from it. One crop is an object and the
    // other null, which puts both forms into play.
    const Json analysis = Json::parse(R"({"suitability_score":7,"scene_type":"portrait","has_faces":true,
        "lighting_issues":"dark","recommended_adjustments":{"saturation":10,"denoise":20,"warmth":-5,"clarity":12},
        "enhancement_suggestions":["Brighten"],
        "portrait_crop":{"x_percent":10.0,"y_percent":0.0,"width_percent":100.0,"height_percent":100.0,"confidence":0.5,"reason":"r"},
        "landscape_crop":null,
        "color_analysis":{"detected_cast":"blue","white_balance_r":1.2,"white_balance_g":1.0,"white_balance_b":1.0,"gamma":0.8,"apply_auto_levels":true}})");

    AiCredentials credentials;
    credentials.openaiApiKey = QStringLiteral("sk-a");
    credentials.geminiApiKey = QStringLiteral("gm-b");

    // Each row pairs a valid record with a function that reads a record and writes it back, so a
    // value that gets past fromJson() but trips toJson() shows up as well.
    const struct {
        const char* name;
        Json valid;
        tavelo::testing::JsonRecordReader read;
    } readers[] = {
        {"settings", settings.toJson(), [](const Json& j) { return ImageEnhancementSettings::fromJson(j).toJson(); }},
        {"crop", settings.portraitCrop->toJson(), [](const Json& j) { return CropParameters::fromJson(j).toJson(); }},
        {"defaults", DefaultEnhancements{}.toJson(),
         [](const Json& j) { return DefaultEnhancements::fromJson(j).toJson(); }},
        {"analysis", analysis,
         [](const Json& j) {
             // Both texts are built and dropped: they run only so that an accepted but odd value
             // which breaks them is noticed.
             const EinkAnalysis a = EinkAnalysis::fromJson(j);
             a.toString();
             a.displayLabel();
             return a.toJson();
         }},
        {"credentials", credentials.toJson(), [](const Json& j) { return AiCredentials::fromJson(j).toJson(); }},
    };
    // The name tells which reader a failed expectation belongs to.
    for (const auto& r : readers)
        tavelo::testing::expectReadOrRefused<JsonReadError>(r.name, r.valid, r.read);
}
