// The analysis cache's photo record and the vision service's answer against
// mutated copies of ones that read: a bad value fails with JsonFieldError
// (the cache load and the analysis loop catch it), never with a crash or
// undefined behaviour, and a failed answer leaves the record as it was.

#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_desktop/services/smart_import/smart_import_records.h"
#include "tavelo_desktop/services/smart_import/smart_import_rules.h"
#include "tests/support/json_mutations.h"

#include <gtest/gtest.h>

#include <exception>

using namespace tavelo;
using tavelo::testing::jsonMutations;

TEST(SmartImportJson, MutatedRecordsAndAnswersFailCleanly)
{
    const Json record = Json::parse(
        R"({"filePath":"/p/a.jpg","fileHash":"ab12","lastModified":1700000000123,"width":4000,"height":3000,)"
        R"("preCleanupDone":true,"blurScore":812.5,"isDuplicate":false,"duplicateOf":"/p/b.jpg","isTooSmall":false,)"
        R"("isBlurry":false,"passedPreCleanup":true,"aiAnalysisDone":true,"description":"hills","sceneType":"landscape",)"
        R"("hasFaces":false,"qualityScore":80,"einkSuitability":7,"embeddingModel":"m","albums":["Trips"]})");
    tavelo::testing::expectReadOrRefused<JsonFieldError>(
        "cache record", record, [](const Json& j) { return PhotoAnalysisData::fromJson(j).toJson(); });

    const PhotoAnalysisData before = PhotoAnalysisData::fromJson(record);
    const Json answer = Json::parse(
        R"({"description":"a dog","scene_type":"pet","has_faces":true,"quality_score":90,"eink_suitability":8})");
    for (const auto& m : jsonMutations(answer)) {
        PhotoAnalysisData target = before;
        try {
            applyVisionAnswer(target, parseVisionContent(QString::fromStdString(m.text)));
        } catch (const JsonFieldError&) {
            EXPECT_EQ(dumpJson(target.toJson()), dumpJson(before.toJson())) << m.label;
        } catch (const std::runtime_error&) {
            // parseVisionContent: not JSON, or not an object
        }
    }
}
